// Fuzzes the TLP downlink deframer on a transfer as the modem might send it, copied into a block of
// exactly its size. Held besides not crashing: every packet found lies inside the transfer and is
// not empty, a packet cut by the end fits the host's carry buffer with the rest still to come, a
// cut header is one or two bytes, and the walk moves forward.
#include <wdm.h>

#include <cstdlib>
#include <vector>

#include "ndis/usb/usbdev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    std::vector<UCHAR> transfer(data, data + size);
    const ULONG length = (ULONG)transfer.size();
    ULONG offset = 0;
    for (;;)
    {
        UsbDownlinkUnit unit;
        USBAGG_ParseTlpHeader(transfer.data(), length, offset, &unit);
        switch (unit.Kind)
        {
        case UsbDownlinkEnd:
        case UsbDownlinkMalformed:
            return 0;
        case UsbDownlinkTlpHeaderCut:
            if (unit.Payload < 1 || unit.Payload > 2 || unit.Offset + unit.Payload != length)
                std::abort();
            return 0;
        case UsbDownlinkTlpCut:
            if (unit.Length == 0 || unit.Offset > length || length - unit.Offset >= unit.Length ||
                length - unit.Offset > kUsbDeaggregationSize)
                std::abort();
            return 0;
        case UsbDownlinkPacket:
            if (unit.Length == 0 || unit.Offset + unit.Length > length || unit.Next <= offset)
                std::abort();
            offset = unit.Next;
            break;
        default:
            std::abort();
        }
    }
}

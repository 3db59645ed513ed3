// Fuzzes the RMUX downlink deframer on a transfer as the modem might send it. The first input byte
// is the host's minimum padding, the rest the transfer, copied into a block of exactly its size so
// the address sanitizer sees any read past it. Held besides not crashing: every frame found lies
// whole inside the transfer, its payload is no longer than the frame, and the walk moves forward.
#include <wdm.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ndis/usb/usbdev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65537)
        return 0;
    const ULONG minPadding = data[0];
    std::vector<UCHAR> transfer(data + 1, data + size);
    const ULONG length = (ULONG)transfer.size();
    ULONG offset = 0;
    for (;;)
    {
        UsbDownlinkUnit unit;
        USBAGG_ParseRmuxFrame(transfer.data(), length, offset, minPadding, &unit);
        if (unit.Kind == UsbDownlinkEnd || unit.Kind == UsbDownlinkMalformed)
            break;
        if (unit.Offset < offset + 4 || unit.Offset + unit.Length > length || unit.Payload > unit.Length ||
            unit.Next <= offset || unit.Next > length)
            std::abort();
        volatile UCHAR sink = 0;
        for (ULONG i = 0; i < unit.Payload; ++i)
            sink = sink + transfer[unit.Offset + i];
        offset = unit.Next;
    }
    return 0;
}

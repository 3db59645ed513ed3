// Fuzzes the NCM/MBIM NTB16 downlink deframer on a block as the modem might send it, copied into a
// buffer of exactly its size. Held besides not crashing: the walk ends (a looping NDP16 chain
// included) within a bound set by the block's size, and every datagram found lies whole inside the
// block and is not empty.
#include <wdm.h>

#include <cstdlib>
#include <vector>

#include "ndis/usb/usbdev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65535)
        return 0;
    std::vector<UCHAR> block(data, data + size);
    const ULONG length = (ULONG)block.size();
    UsbNtbCursor cursor;
    if (!USBAGG_BeginNtbBlock(block.data(), length, &cursor))
        return 0;
    // Every datagram needs its own 4-byte pair; each NDP16 may repeat them at most block/12 times.
    const size_t bound = (size_t)(length / 4 + 1) * (length / 12 + 1);
    for (size_t steps = 0;; ++steps)
    {
        if (steps > bound)
            std::abort();
        UsbDownlinkUnit unit;
        USBAGG_NextNtbDatagram(block.data(), length, &cursor, &unit);
        if (unit.Kind == UsbDownlinkEnd || unit.Kind == UsbDownlinkMalformed)
            return 0;
        if (unit.Kind != UsbDownlinkPacket || unit.Length == 0 || unit.Offset + unit.Length > length)
            std::abort();
    }
}

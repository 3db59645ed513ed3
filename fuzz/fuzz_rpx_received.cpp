// Fuzzes the network driver's readers of RPX messages from the modem: the compound message walk,
// the TLV walk of each message (by index and step by step, with both steppers), the TLV search and
// the result TLV.
//
// Input: one byte, the number of bytes the read is to be shorter than the input (so messages whose
// length field promises more than arrived are walked too), then the received message itself.
//
// Held besides not reading out of bounds (the message lies in a buffer of exactly its size): every
// message handed out ends within the received bytes and its length field, every TLV handed out
// ends within its message, and the result is read only from a TLV of at least four value bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ndis/control/mpreq.h"
#include "ndis/control/mprpx.h"

namespace
{

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_rpx_received: %s\n", what);
    std::abort();
}

void CheckTlvs(const UCHAR* message, const UCHAR* messageEnd)
{
    ULONG remaining = 0;
    LONG index = 0;
    const RpxTlv* byIndex = MPRPX_GetTlvByIndex(nullptr, message, 0, &remaining);
    for (const RpxTlv* tlv = byIndex; tlv != nullptr; ++index)
    {
        const UCHAR* at = reinterpret_cast<const UCHAR*>(tlv);
        if (at < message + kRpxMessageHeaderSize || at + kRpxTlvHeaderSize > messageEnd)
            Fail("TLV header outside its message");
        if (at + kRpxTlvHeaderSize + RpxGet16(at + 1) > messageEnd)
            Fail("TLV value outside its message");
        if (at + remaining != messageEnd)
            Fail("remaining count does not reach the end of the message");
        ULONG again = 0;
        if (MPRPX_GetTlvByIndex(nullptr, message, index, &again) != tlv || again != remaining)
            Fail("index and step walks disagree");
        ULONG other = remaining;
        const RpxTlv* viaReq = MPREQ_NextTlv(nullptr, tlv, &other);
        tlv = MPRPX_NextTlv(nullptr, tlv, &remaining);
        if (viaReq != tlv || (tlv != nullptr && other != remaining))
            Fail("the two TLV steppers disagree");
    }
    USHORT result = 0;
    USHORT error = 0;
    if (MPRPX_GetResult(nullptr, message, &result, &error))
    {
        if (byIndex == nullptr || RpxGet16(reinterpret_cast<const UCHAR*>(byIndex) + 1) < kRpxResultTlvLength)
            Fail("result read without a result TLV");
    }
    else if (result == kRpxResultSuccess)
    {
        Fail("a missing result reads as success");
    }
    for (UCHAR type : {kRpxResultTlv, (UCHAR)0x10, (UCHAR)0x12})
    {
        const RpxTlv* found = MPRPX_FindTlv(nullptr, message, type);
        if (found != nullptr && (found->Type != type || reinterpret_cast<const UCHAR*>(found) >= messageEnd))
            Fail("TLV search returned a wrong TLV");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t shorter = data[0];
    std::vector<UCHAR> bytes(data + 1, data + size);
    size_t received = shorter < bytes.size() ? bytes.size() - shorter : bytes.size();
    // Exactly the received bytes, so any read past them is caught.
    std::vector<UCHAR> buffer(bytes.begin(), bytes.begin() + received);
    if (buffer.empty())
        return 0;
    const UCHAR* packet = buffer.data();
    const UCHAR* end = packet + buffer.size();
    const UCHAR* limit = end;
    if (buffer.size() >= kRpxEnvelopeSize && packet + 1 + RpxGet16(packet + 1) < limit)
        limit = packet + 1 + RpxGet16(packet + 1);

    ULONG position = 0;
    ULONG last = 0;
    int messages = 0;
    for (const UCHAR* m = MPRPX_NextMessage(nullptr, packet, (ULONG)buffer.size(), &position); m != nullptr;
         m = MPRPX_NextMessage(nullptr, packet, (ULONG)buffer.size(), &position))
    {
        if (messages++ > 0 && position <= last)
            Fail("compound walk did not move forward");
        last = position;
        if (m + kRpxMessageHeaderSize > limit)
            Fail("message header past the end");
        const UCHAR* messageEnd = m + kRpxMessageHeaderSize + RpxGet16(m + kRpxMessageTlvLength);
        if (messageEnd > limit)
            Fail("message TLVs past the end");
        CheckTlvs(m, messageEnd);
    }
    return 0;
}

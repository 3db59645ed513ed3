// What the device-identity tests share: an adapter with a device-management client id on a
// modem whose identity the test sets, calling a handler with a message as the dispatcher hands it
// over, and a fake OID record with a prepared device-capabilities indication.
#pragma once

#include "rpx_fixture.h"

#include <algorithm>
#include <string>

#include "ndis/control/mpreq.h"
#include "ndis/control/mprpxdsp.h"
#include "sim/modem/rpxdms.h"

namespace rpxtest
{

inline Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
inline Bytes Result(USHORT result = 0, USHORT error = 0)
{
    return Tlv(0x02, {(UCHAR)result, (UCHAR)(result >> 8), (UCHAR)error, (UCHAR)(error >> 8)});
}

// The identity cache of a slot as a string ("" when empty).
inline std::string Cached(MiniportAdapter* a, MpIdentityText slot)
{
    const char* text = static_cast<const char*>(a->IdentityText[slot]);
    return text != nullptr ? std::string(text) : std::string();
}

// A record of the OID the way a plan leaves it, with a device-capabilities indication prepared.
struct FakeRecord
{
    explicit FakeRecord(NDIS_OID oid, ULONG mode = kMpOidCompleteByIndication)
    {
        RtlZeroMemory(&storage, sizeof(storage));
        record()->Oid = oid;
        record()->ChainOid = oid;
        record()->CompletionMode = mode;
        record()->CompletionStatus = STATUS_PENDING;
        InitializeListHead(&record()->Link);
        InitializeListHead(&record()->RequestQueue);
        RtlZeroMemory(&caps, sizeof(caps));
        record()->IndicationBuffer = &caps;
        record()->IndicationSize = sizeof(caps);
        record()->InformationBuffer = answer;
        record()->BufferLength = sizeof(answer);
        record()->BytesWrittenPointer = &written;
        record()->BytesNeededPointer = &needed;
    }
    ~FakeRecord() { MPREQ_FreeQueuedRequests(record()); }
    OidRequestRecord* record() { return reinterpret_cast<OidRequestRecord*>(storage); }
    // Message ids of the requests queued on the record, in order.
    std::vector<USHORT> Queued()
    {
        std::vector<USHORT> ids;
        for (PLIST_ENTRY l = record()->RequestQueue.Flink; l != &record()->RequestQueue; l = l->Flink)
        {
            RpxRequestRecord* r = CONTAINING_RECORD(l, RpxRequestRecord, Link);
            ids.push_back((USHORT)(r->Message[kRpxMessageIdOffset] | r->Message[kRpxMessageIdOffset + 1] << 8));
        }
        return ids;
    }
    alignas(8) UCHAR storage[sizeof(OidRequestRecord) + 64];
    NDIS_WWAN_DEVICE_CAPS caps;
    UCHAR answer[64];
    ULONG written = 0;
    ULONG needed = 0;
};

inline std::u16string Wide(const WCHAR* text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// The device information block as the wire layout describes it, from plain texts.
inline Bytes InfoBlock(const std::vector<std::string>& entries)
{
    Bytes out;
    for (const std::string& e : entries)
    {
        size_t chars = std::min<size_t>(e.size(), 63);
        USHORT bytes = chars == 0 ? 0 : (USHORT)(chars * 2 + 2);
        out.push_back((UCHAR)bytes);
        out.push_back((UCHAR)(bytes >> 8));
        for (size_t i = 0; i < chars; ++i)
        {
            out.push_back((UCHAR)e[i]);
            out.push_back(0);
        }
        if (chars != 0)
        {
            out.push_back(0);
            out.push_back(0);
        }
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

inline Bytes BlockOf(MiniportAdapter* a)
{
    return Bytes(a->DeviceInfoBlock, a->DeviceInfoBlock + a->DeviceInfoLength);
}

class DmsTest : public RpxTest
{
  protected:
    MiniportAdapter* Ready()
    {
        MiniportAdapter* a = MakeAdapter();
        EXPECT_NE(ObtainClientId(a, RpxServiceDevice), 0);
        return a;
    }

    sim::modem::rpx::DeviceService& Device() { return modem_->device(); }

    // Hands one answer of MessageId with Tlvs to Handler as the dispatcher would: a whole packet
    // and the message within it.
    UCHAR Call(PRPX_MESSAGE_HANDLER handler, MiniportAdapter* a, USHORT messageId, const Bytes& tlvs,
               OidRequestRecord* record = nullptr)
    {
        Bytes packet = Response(RpxServiceDevice, a->ClientId[RpxServiceDevice], 0x4242, {{messageId, tlvs}});
        ULONG position = 0;
        const UCHAR* message = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
        EXPECT_NE(message, nullptr);
        if (message == nullptr)
            return 0xEE;
        RpxDispatchContext context = {packet.data(), (ULONG)packet.size(), nullptr};
        return handler(a, &context, message, record);
    }
};

} // namespace rpxtest

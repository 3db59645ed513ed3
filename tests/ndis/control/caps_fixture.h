// What the capability, ready-state and radio-state tests share: a record prepared the way the plan
// leaves it for OID_WWAN_DEVICE_CAPS, READY_INFO or RADIO_STATE (indication buffer of the plan's
// size and header, set input), the requests a handler queued (on the record, and unbound ones,
// which wait for a client id on an adapter that has none), and answer builders.
#pragma once

#include "dms_fixture.h"

#include <cstring>
#include <utility>
namespace rpxtest
{

// One request as the driver built it: its service and message id.
using Sent = std::pair<UCHAR, USHORT>;

inline Sent SentOf(const Bytes& message)
{
    return {message[kRpxEnvelopeService], (USHORT)(message[kRpxMessageIdOffset] | message[kRpxMessageIdOffset + 1] << 8)};
}

// A record of the OID with the plan's indication buffer (4096 bytes, header and size of the OID's
// indication) and, for a set, its input.
struct PlannedRecord
{
    PlannedRecord(NDIS_OID oid, ULONG indicationSize, bool set = false, const Bytes& input = {})
    {
        RtlZeroMemory(&storage, sizeof(storage));
        RtlZeroMemory(indication, sizeof(indication));
        OidRequestRecord* r = record();
        r->Oid = oid;
        r->ChainOid = oid;
        r->SetFlag = set ? 1 : 0;
        r->CompletionMode = kMpOidCompleteByIndication;
        r->CompletionStatus = STATUS_SUCCESS;
        InitializeListHead(&r->Link);
        InitializeListHead(&r->RequestQueue);
        PNDIS_OBJECT_HEADER header = reinterpret_cast<PNDIS_OBJECT_HEADER>(indication);
        header->Type = 0x80;
        header->Revision = 1;
        header->Size = (USHORT)indicationSize;
        r->IndicationBuffer = indication;
        r->IndicationSize = (LONG)indicationSize;
        if (!input.empty())
            std::memcpy(this->input, input.data(), std::min(input.size(), sizeof(this->input)));
        r->InformationBuffer = this->input;
        r->BufferLength = (ULONG)input.size();
    }
    ~PlannedRecord() { MPREQ_FreeQueuedRequests(record()); }
    PlannedRecord(const PlannedRecord&) = delete;
    PlannedRecord& operator=(const PlannedRecord&) = delete;

    OidRequestRecord* record() { return reinterpret_cast<OidRequestRecord*>(storage); }
    std::vector<Sent> Queued()
    {
        std::vector<Sent> out;
        for (PLIST_ENTRY l = record()->RequestQueue.Flink; l != &record()->RequestQueue; l = l->Flink)
        {
            RpxRequestRecord* r = CONTAINING_RECORD(l, RpxRequestRecord, Link);
            out.push_back(SentOf(Bytes(r->Message, r->Message + r->MessageLength)));
        }
        return out;
    }
    NDIS_WWAN_READY_INFO& ready() { return *reinterpret_cast<NDIS_WWAN_READY_INFO*>(indication); }
    NDIS_WWAN_RADIO_STATE& radio() { return *reinterpret_cast<NDIS_WWAN_RADIO_STATE*>(indication); }
    NDIS_WWAN_DEVICE_CAPS& caps() { return *reinterpret_cast<NDIS_WWAN_DEVICE_CAPS*>(indication); }
    // The first telephone number behind the ready info.
    std::u16string Number() { return Wide(reinterpret_cast<const WCHAR*>(indication + sizeof(NDIS_WWAN_READY_INFO))); }

    alignas(8) UCHAR storage[sizeof(OidRequestRecord) + 64];
    alignas(8) UCHAR indication[kReqIndicationBufferSize];
    alignas(8) UCHAR input[64];
};

inline Bytes U16(USHORT value)
{
    return {(UCHAR)value, (UCHAR)(value >> 8)};
}
inline Bytes U64(ULONG64 value)
{
    Bytes out;
    for (int i = 0; i < 8; ++i)
        out.push_back((UCHAR)(value >> (8 * i)));
    return out;
}

// The value of a device-capabilities TLV 0x01: rates, voice, SIM capability, radio interfaces.
inline Bytes CapsValue(UCHAR voice, UCHAR sim, const Bytes& interfaces)
{
    Bytes v = U32(50000000) + U32(100000000);
    v.push_back(voice);
    v.push_back(sim);
    v.push_back((UCHAR)interfaces.size());
    return v + interfaces;
}

// A radio-state set input: NDIS_WWAN_SET_RADIO_STATE with the action.
inline Bytes RadioSetInput(ULONG action)
{
    return Bytes{0x80, 1, 8, 0} + U32(action);
}

class CapsTest : public DmsTest
{
  protected:
    // An adapter without client ids: every request it queues waits for one, where the test reads
    // it, and nothing reaches the modem.
    MiniportAdapter* Quiet(UCHAR family = kMpNetworkFamily3gpp, UCHAR mark = 0)
    {
        MiniportAdapter* a = MakeAdapter();
        a->NetworkFamily = family;
        a->Cdma3gpp2Mark = mark;
        a->DeviceClass = kMpNetworkFamily3gpp;
        return a;
    }

    // The unbound requests queued so far (and forgets them).
    static std::vector<Sent> Unbound(MiniportAdapter* a)
    {
        std::vector<Sent> out;
        for (const Bytes& m : Queued(a, &a->ClientIdWaitQueue))
            out.push_back(SentOf(m));
        while (!IsListEmpty(&a->ClientIdWaitQueue))
            MPUSB_FreeControlSendItem(CONTAINING_RECORD(RemoveHeadList(&a->ClientIdWaitQueue), ControlSendItem, Link));
        return out;
    }

    // Caches an identity text as the start-up chain leaves it.
    static void CacheText(MiniportAdapter* a, MpIdentityText slot, const std::string& text)
    {
        PCHAR copy = static_cast<PCHAR>(ExAllocatePoolWithTag(NonPagedPool, text.size() + 2, kMpTagGeneral));
        ASSERT_NE(copy, nullptr);
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = copy[text.size() + 1] = 0;
        if (a->IdentityText[slot] != nullptr)
            ExFreePool(a->IdentityText[slot]);
        a->IdentityText[slot] = copy;
    }

    // Stops the deferred registration retry a test armed.
    static void StopTimers(MiniportAdapter* a) { MPMAIN_CancelAdapterTimers(a); }
};

// The event registrations, in their order.
inline const std::vector<Sent> kRegistrations = {{RpxServiceDevice, kRpxDevEventReport}, {RpxServiceCard, 0x2E}};

inline std::vector<Sent> operator+(std::vector<Sent> a, const std::vector<Sent>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace rpxtest

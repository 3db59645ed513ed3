// What the PIN and SIM card tests share: a record of OID_WWAN_PIN or OID_WWAN_PIN_LIST the way the
// plan leaves it (indication of the OID's size, a PIN set input), the PIN set input itself, and
// answers of the device-management PIN messages and of the SIM card service.
#pragma once

#include "caps_fixture.h"
#include "nasind_fixture.h"

#include <cstring>
#include <string>

namespace rpxtest
{

// NDIS_WWAN_SET_PIN with the type, operation and texts (UTF-16, as the operating system sends them).
inline Bytes PinInput(ULONG type, ULONG operation, const std::u16string& pin = u"", const std::u16string& newPin = u"")
{
    Bytes in(sizeof(NDIS_WWAN_SET_PIN), 0);
    in[0] = 0x80;
    in[1] = 1;
    in[2] = (UCHAR)sizeof(NDIS_WWAN_SET_PIN);
    std::memcpy(&in[FIELD_OFFSET(NDIS_WWAN_SET_PIN, PinAction.PinType)], &type, sizeof(type));
    std::memcpy(&in[FIELD_OFFSET(NDIS_WWAN_SET_PIN, PinAction.PinOperation)], &operation, sizeof(operation));
    std::memcpy(&in[FIELD_OFFSET(NDIS_WWAN_SET_PIN, PinAction.Pin)], pin.data(),
                std::min<size_t>(pin.size(), WWAN_PIN_LEN) * 2);
    std::memcpy(&in[FIELD_OFFSET(NDIS_WWAN_SET_PIN, PinAction.NewPin)], newPin.data(),
                std::min<size_t>(newPin.size(), WWAN_PIN_LEN) * 2);
    return in;
}

// A PIN or PIN-list record as its plan prepares it.
struct PinRecord
{
    explicit PinRecord(NDIS_OID oid, bool set = false, const Bytes& setInput = {})
    {
        RtlZeroMemory(&storage, sizeof(storage));
        RtlZeroMemory(indication, sizeof(indication));
        RtlZeroMemory(input, sizeof(input));
        OidRequestRecord* r = record();
        r->Oid = oid;
        r->ChainOid = oid;
        r->SetFlag = set ? 1 : 0;
        r->CompletionMode = kMpOidCompleteByIndication;
        r->CompletionStatus = STATUS_SUCCESS;
        InitializeListHead(&r->Link);
        InitializeListHead(&r->RequestQueue);
        ULONG size = oid == OID_WWAN_PIN_LIST ? kReqSizePinList : kReqSizePinInfo;
        PNDIS_OBJECT_HEADER header = reinterpret_cast<PNDIS_OBJECT_HEADER>(indication);
        header->Type = 0x80;
        header->Revision = 1;
        header->Size = (USHORT)size;
        r->IndicationBuffer = indication;
        r->IndicationSize = (LONG)size;
        if (!setInput.empty())
            std::memcpy(input, setInput.data(), std::min(setInput.size(), sizeof(input)));
        r->InformationBuffer = input;
        r->BufferLength = (ULONG)setInput.size();
    }
    ~PinRecord() { MPREQ_FreeQueuedRequests(record()); }
    PinRecord(const PinRecord&) = delete;
    PinRecord& operator=(const PinRecord&) = delete;

    OidRequestRecord* record() { return reinterpret_cast<OidRequestRecord*>(storage); }
    NDIS_WWAN_PIN_INFO& info() { return *reinterpret_cast<NDIS_WWAN_PIN_INFO*>(indication); }
    NDIS_WWAN_PIN_LIST& list() { return *reinterpret_cast<NDIS_WWAN_PIN_LIST*>(indication); }
    NTSTATUS status() { return record()->CompletionStatus; }
    // The requests queued on the record (service, message id).
    std::vector<Sent> Queued()
    {
        std::vector<Sent> out;
        for (const Bytes& m : Messages())
            out.push_back(SentOf(m));
        return out;
    }
    // The whole requests queued on the record.
    std::vector<Bytes> Messages()
    {
        std::vector<Bytes> out;
        for (PLIST_ENTRY l = record()->RequestQueue.Flink; l != &record()->RequestQueue; l = l->Flink)
        {
            RpxRequestRecord* r = CONTAINING_RECORD(l, RpxRequestRecord, Link);
            out.push_back(Bytes(r->Message, r->Message + r->MessageLength));
        }
        return out;
    }
    // Forgets what was queued so far.
    void Drop() { MPREQ_FreeQueuedRequests(record()); }

    alignas(8) UCHAR storage[sizeof(OidRequestRecord) + 64];
    alignas(8) UCHAR indication[kReqIndicationBufferSize];
    alignas(8) UCHAR input[128];
};

// The TLV area of a request (behind its TLV length field).
inline Bytes TlvsOf(const Bytes& request)
{
    return Bytes(request.begin() + kRpxFirstTlvOffset, request.end());
}

// A PIN status answer (device management 0x2B) with PIN1 and PIN2 {state, PIN attempts, PUK attempts}.
inline Bytes PinStatusAnswer(UCHAR pin1, UCHAR pin2, UCHAR verify = 3, UCHAR unblock = 10)
{
    return Result() + Tlv(0x11, {pin1, verify, unblock}) + Tlv(0x12, {pin2, (UCHAR)(verify - 1), (UCHAR)(unblock - 1)});
}

// A card status TLV 0x10 value: status word, card state, card-level PIN, application id length,
// card-level PIN flag, PIN1 and PIN2 {state, attempts, PUK attempts}.
struct CardStatusFields
{
    USHORT statusWord = 0;
    UCHAR card = 1;
    Bytes cardPin = {0, 0, 0};
    Bytes aid = {};
    UCHAR cardPinIsPin1 = 0;
    Bytes pin1 = {2, 3, 10};
    Bytes pin2 = {2, 3, 10};
};
inline Bytes CardStatusValue(const CardStatusFields& f)
{
    Bytes v(22, 0);
    v[0] = (UCHAR)f.statusWord;
    v[1] = (UCHAR)(f.statusWord >> 8);
    v[9] = f.card;
    std::copy(f.cardPin.begin(), f.cardPin.end(), v.begin() + 10);
    v[21] = (UCHAR)f.aid.size();
    v = v + f.aid;
    v.push_back(f.cardPinIsPin1);
    return v + f.pin1 + f.pin2;
}

// NDIS's seat with a host miniport plugged only for its adapter handle, so the status indications
// of adapters under test (given Handle()) can be read back.
class PinSeat
{
  public:
    PinSeat()
    {
        sim::pnp::RegisterDriverImage(nasseat::kService, nasseat::Entry);
        sim::pnp::DeviceDescription description;
        description.deviceId = u"SORVPINHOST";
        description.deviceDescription = u"PIN indication host";
        sim::pnp::DriverInstall install;
        install.service = nasseat::kService;
        install.classGuid = nasseat::kNetClass;
        install.className = u"Net";
        install.manufacturer = u"Test maker";
        description.install = install;
        node_ = sim::pnp::PlugRootDevice(description);
        seat_ = node_ != nullptr ? sim::ndis::FindAdapter(sim::pnp::Pdo(node_)) : nullptr;
        if (seat_ != nullptr)
            sim::ndis::WaitForState(seat_, sim::ndis::AdapterState::Running, 10 * sim::clock::kSecond);
    }
    ~PinSeat()
    {
        if (node_ != nullptr)
            sim::pnp::UnplugRootDevice(node_);
    }
    PinSeat(const PinSeat&) = delete;
    PinSeat& operator=(const PinSeat&) = delete;

    bool Up() const { return seat_ != nullptr; }
    NDIS_HANDLE Handle() const { return nasseat::Handle(); }

    // The indications of Code since the last call, their buffers.
    std::vector<Bytes> Told(NDIS_STATUS code)
    {
        std::vector<Bytes> out;
        for (const sim::ndis::StatusIndication& s : sim::ndis::Indications(seat_))
        {
            if (s.sequence <= seen_)
                continue;
            seen_ = s.sequence;
            if (s.code == code)
                out.push_back(s.buffer);
        }
        return out;
    }

  private:
    sim::pnp::Node node_ = nullptr;
    sim::ndis::Adapter* seat_ = nullptr;
    ULONG64 seen_ = 0;
};

// A CapsTest whose quiet adapters indicate their status to the seat, so the ready-info
// indications the PIN handlers make can be read.
class PinTest : public CapsTest
{
  protected:
    ~PinTest() override
    {
        for (MiniportAdapter* adapter : adapters_)
            adapter->MiniportAdapterHandle = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(seat_.Up()); }

    MiniportAdapter* Quiet(UCHAR family = kMpNetworkFamily3gpp, UCHAR mark = 0)
    {
        MiniportAdapter* a = CapsTest::Quiet(family, mark);
        a->MiniportAdapterHandle = seat_.Handle();
        return a;
    }

    // The ready states of the ready-info indications since the last call.
    std::vector<ULONG> ReadyIndications()
    {
        std::vector<ULONG> out;
        for (const Bytes& b : seat_.Told(NDIS_STATUS_WWAN_READY_INFO))
            if (b.size() >= sizeof(NDIS_WWAN_READY_INFO))
                out.push_back(reinterpret_cast<const NDIS_WWAN_READY_INFO*>(b.data())->ReadyInfo.ReadyState);
        return out;
    }

    // The unbound requests queued so far (those RunLoop set aside first), without the copies of the requests queued on R (which
    // went to the control queue as well), and forgets them.
    std::vector<Sent> UnboundBeside(MiniportAdapter* a, PinRecord& r)
    {
        std::vector<Sent> all = side_;
        side_.clear();
        for (const Sent& s : Unbound(a))
            all.push_back(s);
        for (const Sent& own : r.Queued())
        {
            auto it = std::find(all.begin(), all.end(), own);
            if (it != all.end())
                all.erase(it);
        }
        return all;
    }

    // A card-service answer handed to Handler as the dispatcher would.
    UCHAR CallCard(PRPX_MESSAGE_HANDLER handler, MiniportAdapter* a, USHORT messageId, const Bytes& tlvs,
                   OidRequestRecord* record = nullptr, USHORT transaction = 0x4242)
    {
        Bytes packet = Response(RpxServiceCard, a->ClientId[RpxServiceCard], transaction, {{messageId, tlvs}});
        ULONG position = 0;
        const UCHAR* message = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
        EXPECT_NE(message, nullptr);
        if (message == nullptr)
            return 0xEE;
        RpxDispatchContext context = {packet.data(), (ULONG)packet.size(), nullptr};
        return handler(a, &context, message, record);
    }

    // Answers the personalization status requests at the head of the record's queue, each with
    // the answer of the facility it asks for, until another request (or none) heads it. Returns
    // how many were answered.
    int RunLoop(MiniportAdapter* a, PinRecord& r, const std::vector<Bytes>& facilities)
    {
        int answered = 0;
        for (int guard = 0; guard < 12; ++guard)
        {
            std::vector<Bytes> queued = r.Messages();
            if (queued.size() != 1 || SentOf(queued[0]) != Sent{RpxServiceDevice, kRpxDevCkStatus})
                break;
            UCHAR facility = TlvsOf(queued[0]).at(kRpxTlvHeaderSize);
            EXPECT_EQ(facility, a->PinFacilityCounter);
            for (const Sent& s : UnboundBeside(a, r))
                side_.push_back(s);
            r.Drop();
            Call(MPRPX_DevCkStatusRsp, a, kRpxDevCkStatus, facilities.at(facility), r.record());
            ++answered;
        }
        return answered;
    }

    PinSeat seat_;
    std::vector<Sent> side_; // unbound requests RunLoop took out of the way
};

} // namespace rpxtest

// What the packet-data tests share: an adapter with a packet-data client id on a modem whose
// packet-data service the test scripts, in IP mode with its SIM ready, and (on
// packet data 1.9) a second data-session client record for the IPv6 session. NDIS 6 is off:
// status indications are not made, and the tests look at the adapter's state and at the records.
//
// Two ways to run an adapter:
// - with its pump (Boot(..., Pumping)): the modem's answers and its unsolicited indications travel
//   through the transport and the real receive dispatcher; the synchronous requests work.
// - without (the default): the test plays the pump. Drain() sends what the adapter queued on its
//   control queue to the modem and routes every answer and indication through the real receive
//   router; an OID record of the test's own (DataRecord) serves the connect and profile chains:
//   Step() answers its oldest request through the modem and hands the answer to the handler the
//   packet-data table names, with the record, the way the dispatcher would. A network query that
//   a handler queues on the record (the dual-IP step) is what the network-access engine would
//   answer with the next start or stop; Engine() plays that part.
// The adapter holds no network-access client id: the network queries the packet-data handlers
// send wait in the client-id queue (NetworkQueries()), so the network-access handlers stay out.
#pragma once

#include "rpx_fixture.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "ndis/control/mpreq.h"
#include "ndis/control/mprpxdsp.h"
#include "ndis/miniport/mpioc.h"
#include "sim/modem/rpxdata.h"

namespace rpxtest
{

namespace pd = sim::modem::rpx;

inline Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
inline Bytes Result(USHORT result = 0, USHORT error = 0)
{
    return Tlv(0x02, {(UCHAR)result, (UCHAR)(result >> 8), (UCHAR)error, (UCHAR)(error >> 8)});
}
inline Bytes U16(USHORT v)
{
    return {(UCHAR)v, (UCHAR)(v >> 8)};
}
inline void PutWide(Bytes& buffer, size_t offset, const std::u16string& text)
{
    std::memcpy(buffer.data() + offset, text.data(), text.size() * sizeof(char16_t));
}
inline std::u16string WideAt(const UCHAR* at, size_t chars)
{
    std::u16string out;
    for (size_t i = 0; i < chars; ++i)
    {
        char16_t c = (char16_t)(at[2 * i] | at[2 * i + 1] << 8);
        if (c == 0)
            break;
        out.push_back(c);
    }
    return out;
}

// The CONNECT set input.
inline Bytes ContextInput(ULONG connectionId, bool activate, ULONG authType = 0, const std::u16string& user = u"",
                          const std::u16string& password = u"", const std::u16string& apn = u"")
{
    Bytes in(sizeof(NDIS_WWAN_SET_CONTEXT_STATE), 0);
    std::memcpy(in.data() + offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.ConnectionId), &connectionId, 4);
    ULONG command = activate ? 1 : 0;
    std::memcpy(in.data() + offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.ActivationCommand), &command, 4);
    PutWide(in, offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.UserName), user);
    PutWide(in, offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.Password), password);
    PutWide(in, offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.AccessString), apn);
    std::memcpy(in.data() + offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.AuthType), &authType, 4);
    return in;
}

// An OID record as the plan leaves it, with an indication buffer and an answer buffer of its own.
struct DataRecord
{
    DataRecord(NDIS_OID oid, ULONG indicationSize, const Bytes& input = {}, ULONG answerLength = 64)
    {
        RtlZeroMemory(&storage, sizeof(storage));
        RtlZeroMemory(indication, sizeof(indication));
        OidRequestRecord* r = record();
        r->Oid = oid;
        r->ChainOid = oid;
        r->SetFlag = input.empty() ? 0 : 1;
        r->SetMark = (LONG)r->SetFlag;
        r->CompletionMode = indicationSize != 0 ? kMpOidCompleteByIndication : kMpOidCompleteWithCall;
        r->CompletionStatus = STATUS_SUCCESS;
        InitializeListHead(&r->Link);
        InitializeListHead(&r->RequestQueue);
        this->input = input.empty() ? Bytes(answerLength, 0) : input;
        r->InformationBuffer = this->input.data();
        r->BufferLength = (ULONG)this->input.size();
        r->BytesWrittenPointer = &written;
        r->BytesNeededPointer = &needed;
        if (indicationSize != 0)
        {
            indication[0] = NDIS_OBJECT_TYPE_DEFAULT;
            indication[1] = 1;
            indication[2] = (UCHAR)indicationSize;
            indication[3] = (UCHAR)(indicationSize >> 8);
            r->IndicationBuffer = indication;
            r->IndicationSize = (LONG)indicationSize;
        }
    }
    ~DataRecord() { MPREQ_FreeQueuedRequests(record()); }
    OidRequestRecord* record() { return reinterpret_cast<OidRequestRecord*>(storage); }
    ULONG U32At(size_t offset) const
    {
        ULONG v;
        std::memcpy(&v, indication + offset, 4);
        return v;
    }
    PNDIS_WWAN_CONTEXT_STATE Context() { return reinterpret_cast<PNDIS_WWAN_CONTEXT_STATE>(indication); }

    alignas(8) UCHAR storage[sizeof(OidRequestRecord) + 64];
    alignas(8) UCHAR indication[4096];
    Bytes input;
    ULONG written = 0;
    ULONG needed = 0;
};

class DataTest : public ChainTest
{
  protected:
    explicit DataTest(sim::modem::Profile profile = sim::modem::BuiltInProfile()) : ChainTest(std::move(profile))
    {
        g_Mp.Ndis6Available = FALSE;
    }
    ~DataTest() override
    {
        modem_->rpx().SetSink(nullptr);
        for (MiniportAdapter* a : adapters_)
        {
            MPMAIN_CancelAdapterTimers(a);
            RemoveSecondClient(a);
        }
    }

    enum RunMode
    {
        Played,  // the test plays the pump (Drain, Step)
        Pumping, // the adapter's pump runs
    };

    // An adapter ready for sessions: client ids of packet data and network access, IP mode, SIM
    // ready, RPX initialised, packet data of the given version; with a second client on 1.9.
    MiniportAdapter* Boot(USHORT dataMinor = 9, bool secondClient = true, RunMode mode = Played)
    {
        AdapterSetup setup;
        setup.oidRecords = 4;
        setup.startPump = mode == Pumping;
        MiniportAdapter* a = MakeAdapter(setup);
        if (a == nullptr)
            return nullptr;
        TransportDeviceExtension* ext = UsbExtension(a->TransportDevice);
        ext->Adapter = a;
        KeInitializeEvent(&ext->DispatchDataOnEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&ext->DispatchDataOffEvent, NotificationEvent, FALSE);
        EXPECT_NE(ObtainClientId(a, RpxServiceData), 0);
        a->ServiceVersion[RpxServiceData] = {1, dataMinor, 0, 0};
        a->RawIpWanted = 1;
        a->RawIpGranted = 1;
        a->NetworkFamily = kMpNetworkFamily3gpp;
        a->SimCondition = MpSimReady;
        a->RadioCondition = kMpRadioOn;
        a->RpxInitialised = 1;
        InterlockedExchange(&a->StateFlags, 0); // the pump may be running
        a->Ipv4ReconfigDelay = 500;
        a->Ipv6ReconfigDelay = 500;
        a->RegisterMode = 1;
        if (mode == Pumping)
        {
            ModemTransport* t = TransportOf(a);
            modem_->rpx().SetSink([t](uint16_t, std::vector<uint8_t> bytes)
                                  { t->Inject(Bytes(bytes.begin(), bytes.end())); });
            pumping_.push_back(a);
        }
        else
            modem_->rpx().SetSink(
                [this](uint16_t, std::vector<uint8_t> bytes)
                {
                    std::lock_guard<std::mutex> guard(unsolicitedLock_);
                    unsolicited_.emplace_back(bytes.begin(), bytes.end());
                });
        if (secondClient && dataMinor >= 9)
            AddSecondClient(a);
        return a;
    }

    // The second data-session client: a kind-4 record with its own packet-data client id, set to
    // IPv6 at the modem, published in the adapter.
    ControlRecord* AddSecondClient(MiniportAdapter* a)
    {
        ControlRecord* record = nullptr;
        EXPECT_EQ(MPIOC_AllocateRecord(&record, MpIocKindSecondClient, a, nullptr, nullptr, nullptr, nullptr),
                  STATUS_SUCCESS);
        if (record == nullptr)
            return nullptr;
        UCHAR own = a->ClientId[RpxServiceData];
        UCHAR second = ObtainClientId(a, RpxServiceData);
        a->ClientId[RpxServiceData] = own;
        EXPECT_NE(second, 0);
        record->ServiceType = RpxServiceData;
        record->ClientId = second;
        pd::Packet family;
        family.service = RpxServiceData;
        family.clientId = second;
        family.transactionId = 0x7000;
        family.messages.push_back({pd::SetIpFamilyMessage, {pd::Tlv::U8(0x01, 6)}});
        modem_->rpx().HandleCommand(UsbExtension(a->TransportDevice)->DataInterface, pd::Build(family));
        KIRQL irql;
        KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
        a->SecondClientRecord = record;
        a->SecondClientId = second;
        KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
        return record;
    }
    void RemoveSecondClient(MiniportAdapter* a)
    {
        KIRQL irql;
        KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
        ControlRecord* record = static_cast<ControlRecord*>(a->SecondClientRecord);
        a->SecondClientRecord = nullptr;
        a->SecondClientId = 0;
        KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
        if (record != nullptr)
            MPIOC_RemoveAdapterRecords(a, record);
    }
    static ControlRecord* Second(MiniportAdapter* a) { return static_cast<ControlRecord*>(a->SecondClientRecord); }

    pd::PacketDataService& Data() { return modem_->packetData(); }

    // ----- Playing the dispatcher for a test-owned record

    static USHORT IdOf(const Bytes& m) { return (USHORT)(m[kRpxMessageIdOffset] | m[kRpxMessageIdOffset + 1] << 8); }

    // The requests queued on the record, oldest first.
    std::vector<Bytes> QueuedOn(MiniportAdapter* a, DataRecord& r)
    {
        std::vector<Bytes> out;
        KIRQL irql;
        KeAcquireSpinLock(&a->OidRecordLock, &irql);
        for (PLIST_ENTRY l = r.record()->RequestQueue.Flink; l != &r.record()->RequestQueue; l = l->Flink)
        {
            RpxRequestRecord* q = CONTAINING_RECORD(l, RpxRequestRecord, Link);
            out.emplace_back(q->Message, q->Message + q->MessageLength);
        }
        KeReleaseSpinLock(&a->OidRecordLock, irql);
        return out;
    }
    std::vector<USHORT> QueuedIds(MiniportAdapter* a, DataRecord& r)
    {
        std::vector<USHORT> ids;
        for (const Bytes& m : QueuedOn(a, r))
            ids.push_back(IdOf(m));
        return ids;
    }
    // Drops the record's oldest request (what answering it would have done).
    void DropOldest(MiniportAdapter* a, DataRecord& r)
    {
        KIRQL irql;
        KeAcquireSpinLock(&a->OidRecordLock, &irql);
        if (!IsListEmpty(&r.record()->RequestQueue))
            MPRPX_FreeRequestRecord(
                CONTAINING_RECORD(RemoveHeadList(&r.record()->RequestQueue), RpxRequestRecord, Link));
        KeReleaseSpinLock(&a->OidRecordLock, irql);
    }

    static PRPX_MESSAGE_HANDLER HandlerOf(USHORT id)
    {
        switch (id)
        {
        case kRpxPdStartNetwork:
            return MPRPX_DataStartNetworkRsp;
        case kRpxPdStopNetwork:
            return MPRPX_DataStopNetworkRsp;
        case kRpxPdChannelRates:
            return MPRPX_DataChannelRatesRsp;
        case kRpxPdPacketStatistics:
            return MPRPX_DataPacketStatisticsRsp;
        case kRpxPdModifyProfile:
            return MPRPX_DataModifyProfileRsp;
        case kRpxPdProfileSettings:
            return MPRPX_DataProfileSettingsRsp;
        case kRpxPdMobileIpMode:
            return MPRPX_DataMobileIpModeRsp;
        default:
            return nullptr;
        }
    }

    // Hands a packet from the modem to the handler of its first message, as the dispatcher would:
    // with the record when it answers one of the record's requests, and with the session owner.
    UCHAR Dispatch(MiniportAdapter* a, const Bytes& packet, DataRecord* r)
    {
        ULONG position = 0;
        const UCHAR* message = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
        EXPECT_NE(message, nullptr);
        if (message == nullptr)
            return 0xEE;
        OidRequestRecord* record = nullptr;
        if (r != nullptr)
        {
            KIRQL irql;
            KeAcquireSpinLock(&a->OidRecordLock, &irql);
            if (MPREQ_MatchQueuedRequest(a, r->record(), packet.data()))
                record = r->record();
            KeReleaseSpinLock(&a->OidRecordLock, irql);
        }
        ControlRecord* second = Second(a);
        ControlRecord* session =
            second != nullptr && packet[kRpxEnvelopeClientId] == second->ClientId ? second : nullptr;
        RpxDispatchContext context = {packet.data(), (ULONG)packet.size(), session};
        PRPX_MESSAGE_HANDLER handler = HandlerOf(RpxGet16(message));
        EXPECT_NE(handler, nullptr) << "no handler for 0x" << std::hex << RpxGet16(message);
        return handler != nullptr ? handler(a, &context, message, record) : 0xEE;
    }

    // Answers the record's oldest request through the modem and hands the response to its
    // handler. The indications the modem raises with it go to the adapter's transport (the pump
    // dispatches them). Returns the handler's result; 0xEE when there was no request or answer.
    UCHAR Step(MiniportAdapter* a, DataRecord& r)
    {
        std::vector<Bytes> queued = QueuedOn(a, r);
        if (queued.empty())
            return 0xEE;
        // A request a handler sent at once also waits on the control queue: it goes out once.
        TakeFromControlQueue(a, queued.front());
        std::vector<std::vector<uint8_t>> answers =
            modem_->rpx().HandleCommand(UsbExtension(a->TransportDevice)->DataInterface, queued.front());
        UCHAR result = 0xEE;
        bool answered = false;
        for (const auto& answer : answers)
        {
            Bytes bytes(answer.begin(), answer.end());
            if (!answered && RpxMessageTypeOf(bytes[kRpxControlFlagsOffset]) == RpxTypeResponse)
            {
                answered = true;
                result = Dispatch(a, bytes, &r);
            }
            else
                Route(a, bytes);
        }
        return result;
    }

    // Removes the control-queue copy of a request (same service, client id and transaction).
    static void TakeFromControlQueue(MiniportAdapter* a, const Bytes& request)
    {
        ControlSendItem* found = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&a->ControlQueueLock, &irql);
        for (PLIST_ENTRY l = a->ControlSendQueue.Flink; l != &a->ControlSendQueue; l = l->Flink)
        {
            ControlSendItem* item = CONTAINING_RECORD(l, ControlSendItem, Link);
            if (item->Length == request.size() && std::memcmp(item->Message, request.data(), request.size()) == 0)
            {
                RemoveEntryList(&item->Link);
                InterlockedDecrement(&a->ControlQueuedCount);
                found = item;
                break;
            }
        }
        KeReleaseSpinLock(&a->ControlQueueLock, irql);
        if (found != nullptr)
            MPUSB_FreeControlSendItem(found);
    }

    // One message from the modem through the receive router, as the pump hands it over.
    static void Route(MiniportAdapter* a, const Bytes& bytes)
    {
        MPRPX_RouteServiceMessage(a, bytes.data(), (ULONG)bytes.size());
    }

    // Plays the pump until nothing is left: sends what waits on the control queue to the modem
    // and routes its answers, and the modem's unsolicited indications, through the router. With a
    // running pump it waits for the pump instead.
    void Drain(MiniportAdapter* a)
    {
        if (std::find(pumping_.begin(), pumping_.end(), a) != pumping_.end())
        {
            Settle(a);
            return;
        }
        for (int round = 0; round < 64; ++round)
        {
            std::vector<Bytes> out = Queued(a, &a->ControlSendQueue);
            for (const Bytes& m : out)
                TakeFromControlQueue(a, m);
            std::vector<Bytes> in;
            {
                std::lock_guard<std::mutex> guard(unsolicitedLock_);
                in.swap(unsolicited_);
            }
            if (out.empty() && in.empty())
                return;
            for (const Bytes& bytes : in)
                Route(a, bytes);
            for (const Bytes& m : out)
            {
                drained_.push_back(m);
                for (const auto& answer :
                     modem_->rpx().HandleCommand(UsbExtension(a->TransportDevice)->DataInterface, m))
                    Route(a, Bytes(answer.begin(), answer.end()));
            }
        }
        ADD_FAILURE() << "the adapter keeps sending";
    }
    // Message ids of the network-access messages waiting for a client id, oldest first.
    static std::vector<USHORT> NetworkQueries(MiniportAdapter* a)
    {
        std::vector<USHORT> ids;
        for (const Bytes& m : Queued(a, &a->ClientIdWaitQueue))
            if (m[kRpxEnvelopeService] == RpxServiceNetwork)
                ids.push_back(IdOf(m));
        return ids;
    }
    static void DropNetworkQueries(MiniportAdapter* a)
    {
        KIRQL irql;
        KeAcquireSpinLock(&a->ControlQueueLock, &irql);
        LIST_ENTRY dropped;
        InitializeListHead(&dropped);
        while (!IsListEmpty(&a->ClientIdWaitQueue))
            InsertTailList(&dropped, RemoveHeadList(&a->ClientIdWaitQueue));
        KeReleaseSpinLock(&a->ControlQueueLock, irql);
        while (!IsListEmpty(&dropped))
            MPUSB_FreeControlSendItem(CONTAINING_RECORD(RemoveHeadList(&dropped), ControlSendItem, Link));
    }
    // Service and message id of every message Drain sent, in order.
    std::vector<std::pair<UCHAR, USHORT>> Drained() const
    {
        std::vector<std::pair<UCHAR, USHORT>> out;
        for (const Bytes& m : drained_)
            out.emplace_back(m[kRpxEnvelopeService], IdOf(m));
        return out;
    }

    // The network-access engine's part after a dual-IP step: the network query on the record is
    // taken as answered and the next packet-data request of the connect family is queued.
    void Engine(MiniportAdapter* a, DataRecord& r, USHORT next)
    {
        std::vector<USHORT> ids = QueuedIds(a, r);
        ASSERT_FALSE(ids.empty());
        EXPECT_TRUE(ids.front() == 0x24 || ids.front() == 0x4D) << ids.front();
        DropOldest(a, r);
        ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceData, next,
                                     next == kRpxPdStartNetwork ? MPRPX_BuildDataStartNetworkTlv
                                                                : MPRPX_BuildDataStopNetworkTlv,
                                     0),
                  0u);
    }

    // A CONNECT record as the network-access engine leaves it after its gate: connect family 4,
    // the authentication selector from the request, the first packet-data request queued.
    void BeginConnect(MiniportAdapter* a, DataRecord& r, bool activate, ULONG connectionId = 7)
    {
        const UCHAR* in = r.input.data();
        ULONG authType = 0;
        std::memcpy(&authType, in + offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.AuthType), 4);
        bool credentials = in[offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.UserName)] != 0 ||
                           in[offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.Password)] != 0;
        a->ConnectFamily = 4;
        if (activate)
        {
            a->AuthSelector = authType == 0 ? (credentials ? 3 : 0) : (UCHAR)authType;
            a->ConnectionId = connectionId;
        }
        r.Context()->ContextState.ConnectionId = connectionId;
        ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceData,
                                     activate ? kRpxPdStartNetwork : kRpxPdStopNetwork,
                                     activate ? MPRPX_BuildDataStartNetworkTlv : MPRPX_BuildDataStopNetworkTlv, 0),
                  0u);
    }

    static bool Signalled(MiniportAdapter* a, MpWorkerEvent slot) { return KeReadStateEvent(&a->WorkerEvents[slot]) != 0; }
    static void ClearEvents(MiniportAdapter* a)
    {
        for (KEVENT& e : a->WorkerEvents)
            KeClearEvent(&e);
    }

    // The packet-data requests the modem received on a client, in order.
    std::vector<USHORT> DataRequestsOf(UCHAR clientId)
    {
        std::vector<USHORT> ids;
        for (const pd::Packet& p : Requests(RpxServiceData))
            if (p.clientId == clientId)
                ids.push_back(p.messages.at(0).id);
        return ids;
    }

    std::vector<MiniportAdapter*> pumping_;
    std::mutex unsolicitedLock_;
    std::vector<Bytes> unsolicited_;
    std::vector<Bytes> drained_;
};

} // namespace rpxtest

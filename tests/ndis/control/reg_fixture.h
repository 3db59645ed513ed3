// What the registration tests share: a modem whose network-access service speaks the dialect of
// the test (version 1.7: serving system, 1.8: system information), an adapter with a
// network-access client id and a ready SIM, and an OID record that the test owns. Step() answers
// the record's oldest queued request through the modem model and hands the answer to the handler
// the dispatch table names, the way the dispatcher would; the modem's unsolicited indications are
// collected for the test to hand on.
#pragma once

#include "rpx_fixture.h"

#include <cstring>
#include <mutex>
#include <string>

#include "ndis/control/mpreq.h"
#include "ndis/control/mprpxdsp.h"
#include "sim/modem/rpxnas.h"

namespace rpxtest
{

enum class Dialect
{
    ServingSystem,
    SystemInfo,
};

inline void PrintTo(Dialect d, std::ostream* os)
{
    *os << (d == Dialect::ServingSystem ? "serving system" : "system information");
}

inline const char* DialectName(const ::testing::TestParamInfo<Dialect>& info)
{
    return info.param == Dialect::ServingSystem ? "ServingSystem" : "SystemInfo";
}

inline sim::modem::Profile NasProfile(Dialect dialect, uint32_t registerDelayMs = 2000, bool reports = true)
{
    sim::modem::Profile p = sim::modem::BuiltInProfile();
    for (auto& v : p.rpx.services)
        if (v.service == RpxServiceNetwork)
            v.minor = dialect == Dialect::SystemInfo ? 8 : 7;
    p.rpx.network.registerDelayMs = registerDelayMs;
    p.rpx.network.registerReports = reports;
    return p;
}

// An OID record as the plan leaves it, with a 4096-byte indication the test owns.
struct RegRecord
{
    RegRecord(NDIS_OID oid, ULONG indicationSize, const Bytes& input = {})
    {
        RtlZeroMemory(&storage, sizeof(storage));
        RtlZeroMemory(indication, sizeof(indication));
        OidRequestRecord* r = record();
        r->Oid = oid;
        r->ChainOid = oid;
        r->SetFlag = input.empty() ? 0 : 1;
        r->SetMark = (LONG)r->SetFlag;
        r->CompletionMode = kMpOidCompleteByIndication;
        r->CompletionStatus = STATUS_PENDING;
        InitializeListHead(&r->Link);
        InitializeListHead(&r->RequestQueue);
        this->input = input;
        this->input.resize(std::max<size_t>(input.size(), 1));
        r->InformationBuffer = this->input.data();
        r->BufferLength = (ULONG)input.size();
        auto* header = reinterpret_cast<PNDIS_OBJECT_HEADER>(indication);
        header->Type = NDIS_OBJECT_TYPE_DEFAULT;
        header->Revision = 1;
        header->Size = (USHORT)indicationSize;
        r->IndicationBuffer = indication;
        r->IndicationSize = (LONG)indicationSize;
    }
    ~RegRecord() { MPREQ_FreeQueuedRequests(record()); }
    OidRequestRecord* record() { return reinterpret_cast<OidRequestRecord*>(storage); }
    template <typename T> T* As() { return reinterpret_cast<T*>(indication); }
    ULONG uStatus() const
    {
        ULONG v;
        memcpy(&v, indication + kReqIndicationStatusOffset, sizeof(v));
        return v;
    }

    alignas(8) UCHAR storage[sizeof(OidRequestRecord) + 64];
    alignas(8) UCHAR indication[kReqIndicationBufferSize];
    Bytes input;
};

// The REGISTER_STATE set input.
inline Bytes RegisterInput(ULONG action, const std::u16string& providerId = u"", ULONG dataClass = 0)
{
    NDIS_WWAN_SET_REGISTER_STATE in = {};
    in.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    in.Header.Revision = 1;
    in.Header.Size = sizeof(in);
    for (size_t i = 0; i < providerId.size() && i < WWAN_PROVIDERID_LEN; ++i)
        in.SetRegisterState.ProviderId[i] = providerId[i];
    in.SetRegisterState.RegisterAction = (WWAN_REGISTER_ACTION)action;
    in.SetRegisterState.WwanDataClass = dataClass;
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&in);
    return Bytes(b, b + sizeof(in));
}

inline std::u16string WideText(const WCHAR* text, size_t chars)
{
    std::u16string out;
    for (size_t i = 0; i < chars && text[i] != 0; ++i)
        out.push_back((char16_t)text[i]);
    return out;
}

class RegTest : public RpxTest
{
  protected:
    ~RegTest() override
    {
        // A record still parked is the test's: the timer must not reach it after the test.
        for (MiniportAdapter* a : adapters_)
            Unpark(a);
        modem_->rpx().SetSink(nullptr);
    }

    // A modem of the dialect and an adapter with a network-access client id, its SIM ready and
    // its radio on. The pump does not run: Step() plays the dispatcher.
    MiniportAdapter* Boot(Dialect dialect, UCHAR family = kMpNetworkFamily3gpp, uint32_t registerDelayMs = 2000,
                          bool reports = true)
    {
        modem_ = std::make_unique<sim::modem::Modem>(NasProfile(dialect, registerDelayMs, reports));
        // These adapters have no NDIS handle: status indications are not made.
        g_Mp.Ndis6Available = FALSE;
        modem_->rpx().SetSink(
            [this](uint16_t, std::vector<uint8_t> bytes)
            {
                std::lock_guard<std::mutex> guard(indicationsLock_);
                indications_.push_back(std::move(bytes));
            });
        dialect_ = dialect;
        AdapterSetup setup;
        setup.startPump = false;
        MiniportAdapter* a = MakeAdapter(setup);
        EXPECT_NE(ObtainClientId(a, RpxServiceNetwork), 0);
        a->SystemInformation = dialect == Dialect::SystemInfo ? 1 : 0;
        a->NetworkFamily = family;
        a->SimCondition = MpSimReady;
        a->RadioCondition = kMpRadioOn;
        a->RegisterMode = WwanRegisterModeAutomatic;
        strcpy(a->ProviderName, "Carrier");
        return a;
    }

    sim::modem::rpx::NetworkAccessService& Nas() { return modem_->networkAccess(); }
    USHORT Query() const { return dialect_ == Dialect::SystemInfo ? kRpxNetSystemInfo : kRpxNetServingSystem; }

    // Message ids of the requests queued on the record, oldest first.
    std::vector<USHORT> QueuedIds(MiniportAdapter* a, RegRecord& r)
    {
        std::vector<USHORT> ids;
        KIRQL irql;
        KeAcquireSpinLock(&a->OidRecordLock, &irql);
        for (PLIST_ENTRY l = r.record()->RequestQueue.Flink; l != &r.record()->RequestQueue; l = l->Flink)
        {
            const UCHAR* m = CONTAINING_RECORD(l, RpxRequestRecord, Link)->Message;
            ids.push_back((USHORT)(m[kRpxMessageIdOffset] | m[kRpxMessageIdOffset + 1] << 8));
        }
        KeReleaseSpinLock(&a->OidRecordLock, irql);
        return ids;
    }

    // The oldest queued request's bytes; empty when none.
    Bytes OldestRequest(MiniportAdapter* a, RegRecord& r)
    {
        Bytes bytes;
        KIRQL irql;
        KeAcquireSpinLock(&a->OidRecordLock, &irql);
        if (!IsListEmpty(&r.record()->RequestQueue))
        {
            RpxRequestRecord* q = CONTAINING_RECORD(r.record()->RequestQueue.Flink, RpxRequestRecord, Link);
            bytes.assign(q->Message, q->Message + q->MessageLength);
        }
        KeReleaseSpinLock(&a->OidRecordLock, irql);
        return bytes;
    }

    // Hands one message from the modem (a whole packet) to the handler of its id in the
    // network-access table, with the record when the packet answers one of its requests.
    UCHAR Dispatch(MiniportAdapter* a, const Bytes& packet, RegRecord* r, bool indication = false)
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
            if (indication || MPREQ_MatchQueuedRequest(a, r->record(), packet.data()))
                record = r->record();
            KeReleaseSpinLock(&a->OidRecordLock, irql);
        }
        RpxDispatchContext context = {packet.data(), (ULONG)packet.size(), nullptr};
        USHORT id = RpxGet16(message);
        lastAnswered_ = id;
        PRPX_MESSAGE_HANDLER handler = HandlerOf(id, indication);
        EXPECT_NE(handler, nullptr) << "no handler for 0x" << std::hex << id;
        if (handler == nullptr)
            return 0xEE;
        return handler(a, &context, message, record);
    }

    // Answers the record's oldest request through the modem model. Returns the handler's result
    // (0xEE when nothing was queued or nothing answered).
    UCHAR Step(MiniportAdapter* a, RegRecord& r)
    {
        Bytes request = OldestRequest(a, r);
        if (request.empty())
            return 0xEE;
        std::vector<std::vector<uint8_t>> answers =
            modem_->rpx().HandleCommand(UsbExtension(a->TransportDevice)->DataInterface, request);
        UCHAR result = 0xEE;
        bool answered = false;
        for (const auto& answer : answers)
        {
            Bytes bytes(answer.begin(), answer.end());
            if (RpxMessageTypeOf(bytes[kRpxControlFlagsOffset]) == RpxTypeResponse && !answered)
            {
                answered = true;
                result = Dispatch(a, bytes, &r);
            }
            else
            {
                std::lock_guard<std::mutex> guard(indicationsLock_);
                indications_.push_back(bytes);
            }
        }
        if (!answered)
        {
            // An answer the modem never gives: the request stays queued; the test decides.
            answeredNothing_ = true;
        }
        return result;
    }

    // Steps until the record has no request left, a handler parks it, or the modem stays silent.
    // Returns the message ids answered, in order; *last is the last handler result.
    std::vector<USHORT> Run(MiniportAdapter* a, RegRecord& r, UCHAR* last = nullptr, int limit = 64)
    {
        std::vector<USHORT> answered;
        UCHAR result = 0xEE;
        answeredNothing_ = false;
        while (limit-- > 0 && !QueuedIds(a, r).empty())
        {
            result = Step(a, r);
            if (answeredNothing_)
                break;
            answered.push_back(lastAnswered_);
            if (result == kRpxHandlerKeepRecord)
                break;
        }
        if (last != nullptr)
            *last = result;
        return answered;
    }

    // Starts the record's chain with its first request (as the plan queues it).
    void Start(MiniportAdapter* a, RegRecord& r, USHORT messageId, UCHAR service = RpxServiceNetwork)
    {
        ASSERT_NE(MPRPX_QueueRequest(a, r.record(), service, messageId, nullptr, 0), 0u);
    }

    // Gives a parked record back as the end of the test would: the timer is cancelled.
    void Unpark(MiniportAdapter* a)
    {
        KIRQL irql;
        KeAcquireSpinLock(&a->ControlTransactionLock, &irql);
        MPMAIN_CancelTimerLocked(a, &a->DeferredNetworkRequestTimer, &a->DeferredNetworkReferenced);
        a->ParkedRequest = nullptr;
        KeReleaseSpinLock(&a->ControlTransactionLock, irql);
    }
    OidRequestRecord* Parked(MiniportAdapter* a)
    {
        KIRQL irql;
        KeAcquireSpinLock(&a->ControlTransactionLock, &irql);
        OidRequestRecord* r = a->ParkedRequest;
        KeReleaseSpinLock(&a->ControlTransactionLock, irql);
        return r;
    }
    // Switches the modem's system-information indications on (message 0x03), as device
    // capabilities do in that dialect.
    void RegisterIndications(MiniportAdapter* a)
    {
        RegRecord r(OID_WWAN_DEVICE_CAPS, kReqSizeDeviceCaps);
        ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceNetwork, kRpxNetRegisterIndications,
                                     MPRPX_BuildNetRegisterIndicationsTlv, 0),
                  0u);
        EXPECT_EQ(Step(a, r), kRpxHandlerDone);
    }

    // Waits in the machine's time, in 50 ms steps, until ready() holds; false after timeout.
    static bool WaitFor(const std::function<bool()>& ready, LONGLONG timeout)
    {
        const LONGLONG step = 50 * sim::clock::kMillisecond;
        for (LONGLONG waited = 0;; waited += step)
        {
            if (ready())
                return true;
            if (waited >= timeout)
                return false;
            sim::clock::SleepFor(step);
        }
    }

    std::vector<Bytes> TakeIndications()
    {
        std::lock_guard<std::mutex> guard(indicationsLock_);
        std::vector<Bytes> out;
        for (auto& i : indications_)
            out.emplace_back(i.begin(), i.end());
        indications_.clear();
        return out;
    }

    static PRPX_MESSAGE_HANDLER HandlerOf(USHORT id, bool indication)
    {
        if (indication)
        {
            switch (id)
            {
            case kRpxNetServingSystem:
                return MPRPX_NetServingSystemInd;
            case kRpxNetSystemInfoIndication:
                return MPRPX_NetSystemInfoInd;
            case kRpxNetEventReport:
                return MPRPX_NetEventReportInd;
            default:
                return nullptr;
            }
        }
        switch (id)
        {
        case kRpxNetRegisterIndications:
            return MPRPX_NetRegisterIndicationsRsp;
        case kRpxNetScan:
            return MPRPX_NetScanRsp;
        case kRpxNetRegister:
            return MPRPX_NetRegisterRsp;
        case kRpxNetServingSystem:
            return MPRPX_NetServingSystemRsp;
        case kRpxNetHomeNetwork:
            return MPRPX_NetHomeNetworkRsp;
        case kRpxNetTechPreference:
            return MPRPX_NetTechPreferenceRsp;
        case kRpxNetRfBandInfo:
            return MPRPX_NetRfBandInfoRsp;
        case kRpxNetSystemSelection:
            return MPRPX_NetSystemSelectionRsp;
        case kRpxNetPlmnName:
            return MPRPX_NetPlmnNameRsp;
        case kRpxNetSystemInfo:
            return MPRPX_NetSystemInfoRsp;
        default:
            return nullptr;
        }
    }

    Dialect dialect_ = Dialect::ServingSystem;
    std::mutex indicationsLock_;
    std::vector<std::vector<uint8_t>> indications_;
    USHORT lastAnswered_ = 0;
    bool answeredNothing_ = false;
};

class RegDialectTest : public RegTest, public ::testing::WithParamInterface<Dialect>
{
};

} // namespace rpxtest

// The OID request plans: the request that opens each chain, the indication a WWAN OID ends with
// and its prepared buffer, the requests sent alongside, and the PIN, packet-service, SMS and
// signal-state rules.
#include "rpx_fixture.h"

#include "ndis/control/mpreq.h"
#include "ndis/control/mprpxdsp.h"
#include "ndis/miniport/mpoid.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace rpxtest
{
namespace
{

constexpr UCHAR kDataId = 0x11;
constexpr UCHAR kDevId = 0x12;
constexpr UCHAR kNetId = 0x13;
constexpr UCHAR kSmsId = 0x15;
constexpr UCHAR kCardId = 0x1B;

struct Expected
{
    UCHAR service;
    USHORT message;
};

class PlanTest : public ChainTest
{
  protected:
    // The device-capabilities plan starts the signal poll; stopping it gives its references back.
    ~PlanTest() override
    {
        for (MiniportAdapter* a : adapters_)
            MPRPX_SetSignalInterval(a, 0);
    }

    MiniportAdapter* Adapter(UCHAR family = kMpNetworkFamily3gpp, bool systemInformation = false,
                             bool cardClient = false)
    {
        AdapterSetup setup;
        setup.startPump = false; // requests sent at once stay on the control queue
        setup.oidRecords = 4;
        MiniportAdapter* a = MakeAdapter(setup);
        a->ClientId[RpxServiceData] = kDataId;
        a->ClientId[RpxServiceDevice] = kDevId;
        a->ClientId[RpxServiceNetwork] = kNetId;
        a->ClientId[RpxServiceSms] = kSmsId;
        a->ClientId[RpxServiceCard] = cardClient ? kCardId : 0;
        a->NetworkFamily = family;
        a->SystemInformation = systemInformation ? 1 : 0;
        return a;
    }

    // The plan's one queued request, checked byte for byte (with the TLVs its builder writes).
    void ExpectFirstRequest(MiniportAdapter* a, OidRequestRecord* r, Expected want, const Bytes& tlvs = {})
    {
        std::vector<Bytes> queued = QueuedOn(a, r);
        ASSERT_EQ(queued.size(), 1u);
        const Bytes& m = queued[0];
        USHORT transaction = (USHORT)(m.at(7) | m.at(8) << 8);
        Bytes expected = {0x01, (UCHAR)(0x0C + tlvs.size()), 0x00, 0x00, want.service, a->ClientId[want.service], 0x00,
                          (UCHAR)transaction, (UCHAR)(transaction >> 8), (UCHAR)want.message,
                          (UCHAR)(want.message >> 8), (UCHAR)tlvs.size(), 0x00};
        expected = expected + tlvs;
        EXPECT_EQ(m, expected);
        EXPECT_EQ(transaction, (USHORT)(tidBefore_ + 1));
    }

    // Runs the plan, remembering the transaction counter the first request is numbered from.
    ULONG Plan(MiniportAdapter* a, NDIS_OID oid, OidRequestRecord* r)
    {
        tidBefore_ = a->RpxTransactionCounter;
        return MPREQ_BuildOidRequestPlan(a, oid, r);
    }
    LONG tidBefore_ = 0;

    static std::vector<Expected> SentAtOnce(MiniportAdapter* a)
    {
        std::vector<Expected> out;
        for (const Bytes& m : Queued(a, &a->ControlSendQueue))
            out.push_back({m.at(4), (USHORT)(m.at(9) | m.at(10) << 8)});
        return out;
    }
};

bool operator==(const Expected& a, const Expected& b)
{
    return a.service == b.service && a.message == b.message;
}
std::ostream& operator<<(std::ostream& os, const Expected& e)
{
    return os << "{service " << int(e.service) << ", message 0x" << std::hex << e.message << std::dec << "}";
}

Bytes SetInput(ULONG atFour, ULONG atEight = 0)
{
    return U32(0) + U32(atFour) + U32(atEight);
}

// Every WWAN OID with a plan: the chain's first request, the indication and its prepared buffer.
TEST_F(PlanTest, EachWwanOidStartsItsChain)
{
    struct Case
    {
        const char* name;
        NDIS_OID oid;
        bool set;
        Bytes input;
        bool systemInformation;
        Expected first;
        NDIS_STATUS code;
        ULONG size;
        std::vector<std::pair<ULONG, ULONG>> initial; // offset, u32
        std::vector<Expected> sentAtOnce;
    } cases[] = {
        {"device caps", OID_WWAN_DEVICE_CAPS, false, {}, false, {2, 0x20}, 0x40041000, 340,
         {{8, 1}, {16, 1}, {336, 1}}, {{1, 0x01}, {1, 0x38}}},
        {"device caps, system information", OID_WWAN_DEVICE_CAPS, false, {}, true, {2, 0x20}, 0x40041000, 340,
         {{8, 1}, {16, 1}, {336, 1}}, {{1, 0x01}, {1, 0x38}, {3, 0x03}}},
        {"ready info", OID_WWAN_READY_INFO, false, {}, false, {2, 0x2D}, 0x40041001, 96, {}, {}},
        {"radio query", OID_WWAN_RADIO_STATE, false, {}, false, {2, 0x2D}, 0x40041002, 16, {}, {}},
        {"radio set", OID_WWAN_RADIO_STATE, true, SetInput(1), false, {2, 0x2E}, 0x40041002, 16, {}, {}},
        {"pin query", OID_WWAN_PIN, false, {}, false, {2, 0x2B}, 0x40041003, 20, {}, {}},
        {"pin list", OID_WWAN_PIN_LIST, false, {}, false, {2, 0x2B}, 0x40041004, 168, {}, {}},
        {"home provider", OID_WWAN_HOME_PROVIDER, false, {}, false, {3, 0x24}, 0x40041005, 76, {}, {}},
        {"home provider, system information", OID_WWAN_HOME_PROVIDER, false, {}, true, {3, 0x4D}, 0x40041005, 76,
         {}, {}},
        {"visible providers", OID_WWAN_VISIBLE_PROVIDERS, false, {}, false, {3, 0x21}, 0x40041007, 16, {{8, 2}}, {}},
        {"register query", OID_WWAN_REGISTER_STATE, false, {}, true, {3, 0x4D}, 0x40041008, 204, {}, {}},
        {"register set", OID_WWAN_REGISTER_STATE, true, SetInput(0), true, {3, 0x31}, 0x40041008, 204, {}, {}},
        {"packet service query", OID_WWAN_PACKET_SERVICE, false, {}, false, {3, 0x24}, 0x40041009, 24, {}, {}},
        {"signal query", OID_WWAN_SIGNAL_STATE, false, {}, false, {3, 0x20}, 0x4004100A, 24, {}, {}},
        {"connect", OID_WWAN_CONNECT, false, {}, false, {3, 0x24}, 0x4004100B, 24, {{20, 0}}, {}},
        {"provisioned contexts", OID_WWAN_PROVISIONED_CONTEXTS, false, {}, true, {3, 0x4D}, 0x4004100C, 16, {{8, 1}},
         {}},
        {"sms configuration", OID_WWAN_SMS_CONFIGURATION, false, {}, false, {5, 0x34}, 0x4004100E, 32, {}, {{5, 0x01}}},
        {"sms read", OID_WWAN_SMS_READ, false, {}, false, {5, 0x34}, 0x4004100F, 16, {{8, 3}}, {}},
        {"sms send", OID_WWAN_SMS_SEND, true, SetInput(0), false, {5, 0x34}, 0x40041010, 12, {}, {}},
        {"sms delete", OID_WWAN_SMS_DELETE, true, SetInput(0), false, {5, 0x34}, 0x40041011, 8, {}, {}},
        {"sms status", OID_WWAN_SMS_STATUS, false, {}, false, {5, 0x34}, 0x40041012, 16, {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Adapter(kMpNetworkFamily3gpp, c.systemInformation);
        OidRequestRecord* r = TakeOidRecord(a, c.oid, c.set, c.input);
        ASSERT_NE(r, nullptr);
        ULONG length = Plan(a, c.oid, r);
        EXPECT_NE(length, 0u);
        EXPECT_EQ(r->CompletionMode, kMpOidCompleteByIndication);
        // The radio set carries its operating mode: 0 for the radio on.
        Bytes tlvs = c.oid == OID_WWAN_RADIO_STATE && c.set ? Tlv(0x01, {0}) : Bytes{};
        ExpectFirstRequest(a, r, c.first, tlvs);
        EXPECT_EQ(r->IndicationStatusCode, c.code);
        EXPECT_EQ((ULONG)r->IndicationSize, c.size);
        ASSERT_NE(r->IndicationBuffer, nullptr);
        auto block = sim::pool::FindBlock(r->IndicationBuffer);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->size, c.oid == OID_WWAN_DEVICE_CAPS ? 340u : 4096u);
        EXPECT_EQ(block->tag, kMpTagGeneral);
        const UCHAR* buffer = static_cast<const UCHAR*>(r->IndicationBuffer);
        Bytes want(block->size, 0);
        want[0] = 0x80;
        want[1] = 1;
        want[2] = (UCHAR)c.size;
        want[3] = (UCHAR)(c.size >> 8);
        for (const auto& [offset, value] : c.initial)
            for (int i = 0; i < 4; ++i)
                want[offset + i] = (UCHAR)(value >> (8 * i));
        EXPECT_EQ(Bytes(buffer, buffer + block->size), want);
        EXPECT_EQ(SentAtOnce(a), c.sentAtOnce);
        size_t decisive =
            c.oid == OID_WWAN_SMS_CONFIGURATION ? Queued(a, &a->ControlSendQueue).back().size() : 13u + tlvs.size();
        EXPECT_EQ(length, decisive);
    }
}

// Only a CONNECT set starts the activation over at IPv4: a CONNECT query during a dual-IP step
// leaves the IPv6 step's family alone, or the IPv6 start's answer would count as IPv4.
TEST_F(PlanTest, OnlyConnectSetResetsConnectFamily)
{
    struct Case
    {
        const char* name;
        bool set;
        UCHAR want;
    } cases[] = {{"query during the IPv6 step", false, 6}, {"set", true, 4}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Adapter();
        a->ConnectFamily = 6;
        OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_CONNECT, c.set, c.set ? SetInput(1) : Bytes{});
        ASSERT_NE(r, nullptr);
        EXPECT_NE(Plan(a, OID_WWAN_CONNECT, r), 0u);
        EXPECT_EQ(a->ConnectFamily, c.want);
    }
}

// The statistics request asks for every counter: TLV 0x01, a u32 mask of the six.
const Bytes kStatisticsMask = {0x01, 0x04, 0x00, 0x3F, 0x00, 0x00, 0x00};

// The general OIDs served through RPX pend and prepare no indication.
TEST_F(PlanTest, GeneralOidsPendWithoutIndication)
{
    struct Case
    {
        NDIS_OID oid;
        Expected first;
        Bytes tlvs;
    } cases[] = {
        {OID_GEN_LINK_SPEED, {1, 0x23}, {}},         {OID_GEN_LINK_STATE, {1, 0x23}, {}},
        {OID_GEN_VENDOR_DESCRIPTION, {2, 0x21}, {}}, {0x00020101, {1, 0x24}, kStatisticsMask},
        {0x00020104, {1, 0x24}, kStatisticsMask},    {0x00020106, {1, 0x24}, kStatisticsMask},
    };
    MiniportAdapter* a = Adapter();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.oid);
        OidRequestRecord* r = TakeOidRecord(a, c.oid);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(Plan(a, c.oid, r), 13u + c.tlvs.size());
        EXPECT_EQ(r->CompletionMode, kMpOidCompleteWithCall);
        ExpectFirstRequest(a, r, c.first, c.tlvs);
        EXPECT_EQ(r->IndicationBuffer, nullptr);
        EXPECT_TRUE(SentAtOnce(a).empty());
        Reclaim(a, r);
    }
}

TEST_F(PlanTest, OidsWithoutPlanBuildNothing)
{
    MiniportAdapter* a = Adapter();
    for (NDIS_OID oid : {(NDIS_OID)OID_WWAN_DRIVER_CAPS, (NDIS_OID)OID_WWAN_PREFERRED_PROVIDERS,
                         (NDIS_OID)OID_WWAN_SERVICE_ACTIVATION, (NDIS_OID)OID_WWAN_VENDOR_SPECIFIC,
                         (NDIS_OID)0x00020107, (NDIS_OID)0xF0000001})
    {
        SCOPED_TRACE(testing::Message() << std::hex << oid);
        OidRequestRecord* r = TakeOidRecord(a, oid);
        EXPECT_EQ(MPREQ_BuildOidRequestPlan(a, oid, r), 0u);
        EXPECT_TRUE(QueuedOn(a, r).empty());
        EXPECT_EQ(r->IndicationBuffer, nullptr);
        Reclaim(a, r);
    }
    EXPECT_TRUE(SentAtOnce(a).empty());
}

// PIN types and operations: the status query, depersonalisation, unblocking, or no plan.
TEST_F(PlanTest, PinRule)
{
    constexpr Expected kStatus{2, 0x2B};
    constexpr Expected kCardStatus{11, 0x2F};
    constexpr Expected kDepersonalize{2, 0x41};
    constexpr Expected kUnblock{2, 0x42};
    constexpr Expected kNone{0, 0};
    struct Case
    {
        ULONG type;
        LONG operation;
        bool cardClient;
        Expected want;
    } cases[] = {
        {2, 0, false, kStatus},         {3, 0, false, kStatus},         {11, 0, false, kStatus},
        {12, 0, false, kStatus},        {2, 0, true, kCardStatus},      {12, 0, true, kCardStatus},
        {2, 1, false, kStatus},         {3, 2, false, kStatus},         {2, 3, true, kCardStatus},
        {4, 0, false, kDepersonalize},  {6, 0, false, kDepersonalize},  {9, 0, false, kDepersonalize},
        {5, 0, false, kUnblock},        {10, 0, false, kUnblock},       {0, 0, false, kUnblock},
        {6, 0, true, kNone},            {5, 0, true, kNone},            {4, 1, false, kNone},
        {11, 2, false, kNone},          {2, 4, false, kNone},           {2, -1, false, kNone},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " operation " << c.operation << " card "
                                        << c.cardClient);
        MiniportAdapter* a = Adapter(kMpNetworkFamily3gpp, false, c.cardClient);
        OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_PIN, true, SetInput(c.type, (ULONG)c.operation));
        ULONG length = Plan(a, OID_WWAN_PIN, r);
        if (c.want.service == 0)
        {
            EXPECT_EQ(length, 0u);
            EXPECT_TRUE(QueuedOn(a, r).empty());
            continue;
        }
        EXPECT_EQ(length, 13u);
        ExpectFirstRequest(a, r, c.want);
    }
    // A PIN query with a SIM-card client asks the SIM-card service.
    MiniportAdapter* a = Adapter(kMpNetworkFamily3gpp, false, true);
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_PIN);
    EXPECT_EQ(Plan(a, OID_WWAN_PIN, r), 13u);
    ExpectFirstRequest(a, r, kCardStatus);
}

// When a packet-service set asks the modem to attach, and when it only reports the state.
TEST_F(PlanTest, PacketServiceRule)
{
    // The adapter's own packet-service state decides whether an attach is asked of the modem; a
    // detach is asked of it on either family.
    const Bytes attachTlv = {0x10, 0x01, 0x00, 0x01};
    const Bytes detachTlv = {0x10, 0x01, 0x00, 0x02};
    struct Case
    {
        const char* name;
        bool set;
        ULONG action;
        UCHAR family;
        bool lte;
        ULONG packetState;
        bool systemInformation;
        Expected first;
        UCHAR mark;
        Bytes tlvs;
    } cases[] = {
        {"attach", true, 0, kMpNetworkFamily3gpp, false, kMpPacketServiceDetached, false, {3, 0x23}, 0, attachTlv},
        {"attach before any answer", true, 0, kMpNetworkFamily3gpp, false, kMpPacketServiceUnknown, false, {3, 0x23}, 0,
         attachTlv},
        {"attach, system information", true, 0, kMpNetworkFamily3gpp, false, kMpPacketServiceDetached, true, {3, 0x4D},
         0, {}},
        {"attach on LTE", true, 0, kMpNetworkFamily3gpp, true, kMpPacketServiceDetached, false, {3, 0x24}, 1, {}},
        {"attach while attached", true, 0, kMpNetworkFamily3gpp, false, kMpPacketServiceAttached, false, {3, 0x24}, 1,
         {}},
        {"attach on 3GPP2", true, 0, kMpNetworkFamily3gpp2, false, kMpPacketServiceDetached, true, {3, 0x4D}, 1, {}},
        {"detach", true, 1, kMpNetworkFamily3gpp, false, kMpPacketServiceAttached, false, {3, 0x23}, 0, detachTlv},
        {"detach, system information", true, 1, kMpNetworkFamily3gpp, false, kMpPacketServiceAttached, true, {3, 0x4D},
         0, {}},
        {"detach on 3GPP2", true, 1, kMpNetworkFamily3gpp2, false, kMpPacketServiceAttached, false, {3, 0x23}, 0,
         detachTlv},
        {"detach, family unknown", true, 1, kMpNetworkFamilyUnknown, false, kMpPacketServiceAttached, false, {3, 0x24},
         1, {}},
        {"query", false, 0, kMpNetworkFamily3gpp, false, kMpPacketServiceDetached, false, {3, 0x24}, 1, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Adapter(c.family, c.systemInformation);
        a->LteFlag = c.lte ? 1 : 0;
        a->PacketServiceState = c.packetState;
        // A stale cached record does not decide.
        a->PacketStateCache.PacketService.PacketServiceState = WwanPacketServiceStateAttached;
        a->PacketAttachMark = 7;
        OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_PACKET_SERVICE, c.set, c.set ? SetInput(c.action) : Bytes{});
        EXPECT_EQ(Plan(a, OID_WWAN_PACKET_SERVICE, r), 13u + c.tlvs.size());
        ExpectFirstRequest(a, r, c.first, c.tlvs);
        EXPECT_EQ(a->PacketAttachMark, c.mark);
    }
}

// Short-message configuration: 3GPP in both forms, 3GPP2 only as a query, never while undecided.
TEST_F(PlanTest, SmsConfigurationNeedsAKnownFamily)
{
    struct Case
    {
        UCHAR family;
        bool set;
        bool plan;
    } cases[] = {
        {kMpNetworkFamily3gpp, false, true},   {kMpNetworkFamily3gpp, true, true},
        {kMpNetworkFamily3gpp2, false, true},  {kMpNetworkFamily3gpp2, true, false},
        {kMpNetworkFamilyUnknown, false, false}, {kMpNetworkFamilyUnknown, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "family " << int(c.family) << " set " << c.set);
        MiniportAdapter* a = Adapter(c.family);
        OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_SMS_CONFIGURATION, c.set, c.set ? SetInput(0) : Bytes{});
        ULONG length = MPREQ_BuildOidRequestPlan(a, OID_WWAN_SMS_CONFIGURATION, r);
        EXPECT_EQ(length != 0, c.plan);
        EXPECT_EQ(SentAtOnce(a).size(), c.plan ? 1u : 0u);
    }
}

// Set inputs come from outside: one too short for the fields a rule reads gets no plan.
TEST_F(PlanTest, ShortSetInputGetsNoPlan)
{
    struct Case
    {
        NDIS_OID oid;
        size_t bytes;
    } cases[] = {
        {OID_WWAN_PIN, 11}, {OID_WWAN_PIN, 0}, {OID_WWAN_PACKET_SERVICE, 7}, {OID_WWAN_SIGNAL_STATE, 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.oid << std::dec << " with " << c.bytes << " bytes");
        MiniportAdapter* a = Adapter();
        Bytes input = SetInput(2, 0);
        input.resize(c.bytes);
        OidRequestRecord* r = TakeOidRecord(a, c.oid, true, input);
        EXPECT_EQ(Plan(a, c.oid, r), 0u);
        EXPECT_TRUE(QueuedOn(a, r).empty());
        EXPECT_EQ(a->SignalPollInterval, 0u);
    }
}

// Without memory for the indication buffer the plan fails; what it queued is freed by the caller.
TEST_F(PlanTest, IndicationBufferAllocationFailure)
{
    MiniportAdapter* a = Adapter();
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
    sim::verifier::FailAllocationsWithTag(kMpTagGeneral, 1);
    EXPECT_EQ(MPREQ_BuildOidRequestPlan(a, OID_WWAN_READY_INFO, r), 0u);
    EXPECT_EQ(r->IndicationBuffer, nullptr);
    EXPECT_EQ(QueuedOn(a, r).size(), 1u);
    Reclaim(a, r);
    EXPECT_TRUE(QueuedOn(a, r).empty());
}

// ---------------------------------------------------------------------------------------------
// Signal-state poll

// Stands in for the adapter's poll routine: counts firings and, like it, re-arms with the stored
// interval or gives the poll's references back.
struct PollProbe
{
    MiniportAdapter* adapter = nullptr;
    std::vector<LONGLONG> firedAt;
};

void PollRoutine(PVOID, PVOID context, PVOID, PVOID)
{
    PollProbe* probe = static_cast<PollProbe*>(context);
    MiniportAdapter* a = probe->adapter;
    KIRQL irql;
    KeAcquireSpinLock(&a->ControlTransactionLock, &irql);
    probe->firedAt.push_back(sim::clock::SinceBoot());
    if (a->SignalPollInterval > 0)
    {
        NdisSetTimer(&a->SignalPollTimer, a->SignalPollInterval);
    }
    else if (a->SignalPollReferenced)
    {
        a->SignalPollReferenced = 0;
        InterlockedDecrement(&a->TimerReferences);
        IoReleaseRemoveLock(a->RemoveLockPointer, &a->SignalPollTimer);
    }
    KeReleaseSpinLock(&a->ControlTransactionLock, irql);
}

class SignalPollTest : public PlanTest
{
  protected:
    MiniportAdapter* PollingAdapter()
    {
        MiniportAdapter* a = Adapter();
        probe_.adapter = a;
        NdisInitializeTimer(&a->SignalPollTimer, PollRoutine, &probe_);
        return a;
    }
    void SetInterval(MiniportAdapter* a, ULONG seconds)
    {
        OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_SIGNAL_STATE, true, SetInput(seconds));
        EXPECT_EQ(MPREQ_BuildOidRequestPlan(a, OID_WWAN_SIGNAL_STATE, r), 13u);
        Reclaim(a, r);
    }
    // Lets simulated time pass on this thread.
    static void Pass(LONGLONG time)
    {
        LARGE_INTEGER wait;
        wait.QuadPart = -time;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    void Stop(MiniportAdapter* a)
    {
        MPRPX_SetSignalInterval(a, 0);
        Pass(sim::clock::kSecond); // a routine already past its cancel gives the references back
        EXPECT_EQ(a->TimerReferences, 0);
        EXPECT_EQ(a->SignalPollReferenced, 0);
    }
    PollProbe probe_;
};

TEST_F(SignalPollTest, DefaultIntervalPollsEveryThirtySeconds)
{
    MiniportAdapter* a = PollingAdapter();
    LONGLONG start = sim::clock::SinceBoot();
    SetInterval(a, 0xFFFFFFFF);
    EXPECT_EQ(a->SignalPollInterval, 30000u);
    EXPECT_EQ(a->TimerReferences, 1);
    Pass(61 * sim::clock::kSecond);
    ASSERT_EQ(probe_.firedAt.size(), 2u);
    EXPECT_EQ(probe_.firedAt[0] - start, 30 * sim::clock::kSecond);
    EXPECT_EQ(probe_.firedAt[1] - start, 60 * sim::clock::kSecond);
    Stop(a);
    Pass(60 * sim::clock::kSecond);
    EXPECT_EQ(probe_.firedAt.size(), 2u);
}

TEST_F(SignalPollTest, ChangingTheIntervalTakesNoSecondReference)
{
    MiniportAdapter* a = PollingAdapter();
    MPRPX_StartSignalTimer(a);
    EXPECT_EQ(a->SignalPollInterval, 30000u);
    EXPECT_EQ(a->RssiReportThreshold, 5u);
    EXPECT_EQ(a->TimerReferences, 1);
    LONGLONG start = sim::clock::SinceBoot();
    SetInterval(a, 5);
    EXPECT_EQ(a->SignalPollInterval, 5000u);
    EXPECT_EQ(a->TimerReferences, 1);
    // Starting again while it runs changes nothing but the threshold.
    a->RssiReportThreshold = 0;
    MPRPX_StartSignalTimer(a);
    EXPECT_EQ(a->SignalPollInterval, 5000u);
    EXPECT_EQ(a->RssiReportThreshold, 5u);
    EXPECT_EQ(a->TimerReferences, 1);
    Pass(11 * sim::clock::kSecond);
    ASSERT_EQ(probe_.firedAt.size(), 2u);
    EXPECT_EQ(probe_.firedAt[0] - start, 5 * sim::clock::kSecond);
    Stop(a);
}

TEST_F(SignalPollTest, ZeroStopsAndHugeIntervalsSaturate)
{
    MiniportAdapter* a = PollingAdapter();
    SetInterval(a, 10);
    SetInterval(a, 0);
    EXPECT_EQ(a->SignalPollInterval, 0u);
    EXPECT_EQ(a->TimerReferences, 0);
    Pass(20 * sim::clock::kSecond);
    EXPECT_TRUE(probe_.firedAt.empty());
    // Seconds whose milliseconds do not fit in 32 signed bits poll at the longest interval, not at
    // a wrapped one.
    SetInterval(a, 3000000);
    EXPECT_EQ(a->SignalPollInterval, 0x7FFFFFFFu);
    SetInterval(a, 0x80000000); // negative: stops
    EXPECT_EQ(a->SignalPollInterval, 0u);
    Stop(a);
}

// A stop that comes while the routine runs leaves the references to the routine; a start right
// after it takes none of its own.
TEST_F(SignalPollTest, StopRacingTheRoutineKeepsOneReference)
{
    MiniportAdapter* a = PollingAdapter();
    SetInterval(a, 1);
    // The routine has fired and re-armed; stop and restart between two firings.
    Pass(1500 * sim::clock::kMillisecond);
    MPRPX_SetSignalInterval(a, 0);
    EXPECT_EQ(a->TimerReferences, 0);
    SetInterval(a, 2);
    EXPECT_EQ(a->TimerReferences, 1);
    Pass(5 * sim::clock::kSecond);
    EXPECT_EQ(a->TimerReferences, 1);
    Stop(a);
}

} // namespace
} // namespace rpxtest

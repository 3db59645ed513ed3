// The worker and the timers on a whole machine: a real adapter initialised by NDIS on the modem
// model, so the status indications the connect path, the link down and the lost-signal timer
// make are seen by the system above NDIS byte for byte.
#include "ini_fixture.h"

#include <algorithm>
#include <cstring>

#include "ndis/control/mprpx.h"
#include "sim/modem/modem.h"
#include "sim/ndis/seat.h"

namespace initest
{
namespace
{

constexpr LONGLONG kTimeout = 5 * sim::clock::kSecond;

class WorkConnectTest : public InitTest
{
  protected:
    MiniportAdapter* Up()
    {
        sim::ndis::Adapter* adapter = Start();
        if (adapter == nullptr || sim::ndis::State(adapter) != sim::ndis::AdapterState::Running)
            return nullptr;
        MiniportAdapter* mp = Miniport();
        for (int i = 0; i < 100 && ReadUCharAcquire(&mp->RpxInitialised) == 0; i++)
            SleepFor(100 * 10000LL);
        return ReadUCharAcquire(&mp->RpxInitialised) ? mp : nullptr;
    }

    std::optional<sim::ndis::StatusIndication> Next(NDIS_STATUS code, ULONG64 after)
    {
        return sim::ndis::WaitForIndication(adapter_, code, std::nullopt, kTimeout, after);
    }

    template <typename T> static T As(const sim::ndis::StatusIndication& indication)
    {
        T value{};
        EXPECT_EQ(indication.buffer.size(), sizeof(T));
        memcpy(&value, indication.buffer.data(), std::min(sizeof(T), indication.buffer.size()));
        return value;
    }

    // The activation states of the context-state indications after the sequence number.
    std::vector<ULONG> ContextStates(ULONG64 after)
    {
        std::vector<ULONG> states;
        for (const sim::ndis::StatusIndication& i : sim::ndis::Indications(adapter_))
        {
            if (i.sequence <= after || i.code != NDIS_STATUS_WWAN_CONTEXT_STATE)
                continue;
            states.push_back((ULONG)As<NDIS_WWAN_CONTEXT_STATE>(i).ContextState.ActivationState);
        }
        return states;
    }

    static void ExpectLink(const NDIS_LINK_STATE& link, NDIS_MEDIA_CONNECT_STATE state, ULONG64 speed, ULONG autoFlags)
    {
        EXPECT_EQ(link.Header.Type, 0x80);
        EXPECT_EQ(link.Header.Revision, 1);
        EXPECT_EQ(link.Header.Size, 40);
        EXPECT_EQ(link.MediaConnectState, state);
        EXPECT_EQ(link.MediaDuplexState, MediaDuplexStateUnknown);
        EXPECT_EQ(link.XmitLinkSpeed, speed);
        EXPECT_EQ(link.RcvLinkSpeed, speed);
        EXPECT_EQ(link.PauseFunctions, NdisPauseFunctionsUnknown);
        EXPECT_EQ(link.AutoNegotiationFlags, autoFlags);
    }
};

TEST_F(WorkConnectTest, ConnectIndicatesContextAndLinkThenDisconnectTakesItDown)
{
    MiniportAdapter* mp = Up();
    ASSERT_NE(mp, nullptr);
    mp->MaxRcvRate = 150000000;
    ULONG64 after = sim::ndis::IndicationCount(adapter_);
    size_t rates = CountOf(Requests(), {0x01, 0x23});
    size_t bearer = CountOf(Requests(), {0x01, 0x37});

    KeSetEvent(&mp->WorkerEvents[MpWorkerConnectV4], IO_NO_INCREMENT, FALSE);
    auto context = Next(NDIS_STATUS_WWAN_CONTEXT_STATE, after);
    ASSERT_TRUE(context.has_value());
    auto state = As<NDIS_WWAN_CONTEXT_STATE>(*context);
    EXPECT_EQ(state.Header.Type, 0x80);
    EXPECT_EQ(state.Header.Revision, 1);
    EXPECT_EQ(state.Header.Size, 24);
    EXPECT_EQ(state.uStatus, 0u);
    EXPECT_EQ(state.ContextState.uNwError, 0u);
    EXPECT_EQ(state.ContextState.ConnectionId, mp->ConnectionId);
    EXPECT_EQ((ULONG)state.ContextState.ActivationState, 1u);
    EXPECT_EQ((ULONG)state.ContextState.VoiceCallState, 0u);

    auto link = Next(NDIS_STATUS_LINK_STATE, context->sequence);
    ASSERT_TRUE(link.has_value());
    ExpectLink(As<NDIS_LINK_STATE>(*link), MediaConnectStateConnected, 150000000, 3);
    EXPECT_EQ(mp->ConnectedCount, 1u);
    // The channel rates and the bearer technology are asked for once the link is up.
    EXPECT_TRUE(WaitForRequests({0x01, 0x23}, rates + 1));
    EXPECT_TRUE(WaitForRequests({0x01, 0x37}, bearer + 1));

    // The channel-rates answer may indicate the connected link again before the disconnect's.
    KeSetEvent(&mp->WorkerEvents[MpWorkerDisconnect], IO_NO_INCREMENT, FALSE);
    auto down = Next(NDIS_STATUS_LINK_STATE, link->sequence);
    while (down.has_value() && As<NDIS_LINK_STATE>(*down).MediaConnectState == MediaConnectStateConnected)
        down = Next(NDIS_STATUS_LINK_STATE, down->sequence);
    ASSERT_TRUE(down.has_value());
    ExpectLink(As<NDIS_LINK_STATE>(*down), MediaConnectStateDisconnected, NDIS_LINK_SPEED_UNKNOWN, 0);
    EXPECT_EQ(mp->ConnectedCount, 0u);
    EXPECT_EQ(mp->MediaState, kMpMediaDisconnected);
}

TEST_F(WorkConnectTest, AReconnectAfter10sIndicatesLinkDownThenUpHalfASecondLater)
{
    MiniportAdapter* mp = Up();
    ASSERT_NE(mp, nullptr);
    KeSetEvent(&mp->WorkerEvents[MpWorkerConnectV4], IO_NO_INCREMENT, FALSE);
    auto first = Next(NDIS_STATUS_LINK_STATE, sim::ndis::IndicationCount(adapter_));
    ASSERT_TRUE(first.has_value());
    SleepFor(11 * sim::clock::kSecond);

    ULONG64 after = sim::ndis::IndicationCount(adapter_);
    KeSetEvent(&mp->WorkerEvents[MpWorkerConnectV4], IO_NO_INCREMENT, FALSE);
    auto down = Next(NDIS_STATUS_LINK_STATE, after);
    ASSERT_TRUE(down.has_value());
    EXPECT_FALSE(down->legacy) << "through the NDIS 6 status indication";
    EXPECT_EQ(As<NDIS_LINK_STATE>(*down).MediaConnectState, MediaConnectStateDisconnected);
    auto up = Next(NDIS_STATUS_LINK_STATE, down->sequence);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(As<NDIS_LINK_STATE>(*up).MediaConnectState, MediaConnectStateConnected);
    EXPECT_GE(up->time - down->time, 500 * 10000LL);
    for (const auto& i : sim::ndis::Indications(adapter_))
        EXPECT_FALSE(i.legacy) << "no NDIS 5 status call";
}

TEST_F(WorkConnectTest, LostSignalTimerIndicatesTheLinkDownAndACancelWhileItRunsFails)
{
    MiniportAdapter* mp = Up();
    ASSERT_NE(mp, nullptr);
    BOOLEAN cancelled = TRUE;
    LONG referencesInside = -1;
    std::optional<sim::ndis::StatusIndication> down;
    KEVENT handled;
    KeInitializeEvent(&handled, NotificationEvent, FALSE);
    sim::ndis::SetIndicationHandler(adapter_, [&](sim::ndis::Adapter*, const sim::ndis::StatusIndication& i) {
        if (i.code != NDIS_STATUS_LINK_STATE || down.has_value() || i.irql != DISPATCH_LEVEL)
            return;
        // Inside the routine, with its control-transaction lock held: the cancel finds nothing
        // queued and must leave the references to the routine.
        down = i;
        NdisCancelTimer(&mp->LostSignalTimer, &cancelled);
        if (cancelled)
            MPMAIN_ReleaseTimerLocked(mp, &mp->LostSignalTimer, &mp->LostSignalReferenced);
        referencesInside = mp->TimerReferences;
        KeSetEvent(&handled, IO_NO_INCREMENT, FALSE);
    });
    LONG before = mp->TimerReferences;
    KIRQL irql;
    KeAcquireSpinLock(&mp->ControlTransactionLock, &irql);
    mp->LostSignalInterval = kMpLostSignalDelay;
    EXPECT_TRUE(MPMAIN_ArmTimerLocked(mp, &mp->LostSignalTimer, kMpLostSignalDelay, &mp->LostSignalReferenced));
    KeReleaseSpinLock(&mp->ControlTransactionLock, irql);
    EXPECT_EQ(mp->TimerReferences, before + 1);

    LARGE_INTEGER timeout;
    timeout.QuadPart = -11 * sim::clock::kSecond;
    ASSERT_EQ(KeWaitForSingleObject(&handled, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    sim::ndis::SetIndicationHandler(adapter_, {});
    ASSERT_TRUE(down.has_value());
    ExpectLink(As<NDIS_LINK_STATE>(*down), MediaConnectStateDisconnected, NDIS_LINK_SPEED_UNKNOWN, 0);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(referencesInside, before + 1) << "still held while the routine runs";
    SleepFor(10 * 10000LL);
    EXPECT_EQ(mp->TimerReferences, before);
    EXPECT_EQ(mp->LostSignalIndicated, 1u);
    EXPECT_EQ(mp->LostSignalInterval, kMpLostSignalDelay);
}

// The RPX state reset (the modem's control side restarted, or its network connection was lost).
// A data call the driver counted as up ends with the reset: the context is reported deactivated
// once, the call and its handles are forgotten, so the next activation starts a new session
// instead of being answered "activated" at once. Without a call nothing is indicated.
TEST_F(WorkConnectTest, AResetEndsTheDataCallTheSystemKnows)
{
    struct Case
    {
        const char* name;
        ULONG callUp;
        bool linkUp;
        std::vector<ULONG> indicated;
    } cases[] = {
        {"call and link up", 1, true, {WwanActivationStateDeactivated}},
        {"call up, link not yet", 1, false, {WwanActivationStateDeactivated}},
        {"call stopped", 2, false, {}},
        {"no call ever", 0, false, {}},
    };
    MiniportAdapter* mp = Up();
    ASSERT_NE(mp, nullptr);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        mp->ConnectionId = 7;
        if (c.linkUp)
        {
            ULONG64 before = sim::ndis::IndicationCount(adapter_);
            KeSetEvent(&mp->WorkerEvents[MpWorkerConnectV4], IO_NO_INCREMENT, FALSE);
            ASSERT_TRUE(sim::ndis::WaitForIndication(adapter_, NDIS_STATUS_LINK_STATE, std::nullopt, kTimeout, before));
        }
        mp->DataCallUp = c.callUp;
        mp->Ipv4DataHandle = c.callUp == 1 ? 0x1001 : 0;
        mp->Ipv6DataHandle = c.callUp == 1 ? 0x1002 : 0;
        const ULONG64 after = sim::ndis::IndicationCount(adapter_);
        MPMAIN_ResetRpxState(mp);
        EXPECT_EQ(ContextStates(after), c.indicated);
        EXPECT_EQ(mp->DataCallUp, c.callUp == 1 ? 2u : c.callUp);
        EXPECT_EQ(mp->Ipv4DataHandle, 0u);
        EXPECT_EQ(mp->Ipv6DataHandle, 0u);
        EXPECT_EQ(mp->ConnectedCount, 0u);
        EXPECT_FALSE(sim::ndis::MediaConnected(adapter_));
        // A second reset finds nothing more to end.
        const ULONG64 again = sim::ndis::IndicationCount(adapter_);
        MPMAIN_ResetRpxState(mp);
        EXPECT_TRUE(ContextStates(again).empty());
        // The tick brings RPX up again on its own (after 5 s, then less often): let it finish
        // before the next case.
        for (int i = 0;
             i < 7000 && (mp->ClientId[RpxServiceData] == 0 || ReadNoFence(&mp->BringUpRunning) != 0); i++)
            SleepFor(100 * 10000LL);
        ASSERT_NE(mp->ClientId[RpxServiceData], 0);
    }
}

// After the modem's control side restarted, the old client ids are numbers the modem may already
// have given to other clients (a sibling adapter that re-synchronised first): the reset forgets
// the second data-session client's id with the others instead of releasing it, which would take
// the id away from its new holder.
TEST_F(WorkConnectTest, AResetReleasesNoStaleClientId)
{
    namespace rpx = sim::modem::rpx;
    MiniportAdapter* mp = Up();
    ASSERT_NE(mp, nullptr);
    // The second client publishes its id, and the reset withdraws it, under the adapter list lock.
    auto secondId = [&] {
        KIRQL irql;
        KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
        const UCHAR id = mp->SecondClientId;
        KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
        return id;
    };
    for (int i = 0; i < 100 && secondId() == 0; i++)
        SleepFor(10 * 10000LL);
    ASSERT_NE(secondId(), 0) << "the built-in modem serves a second data-session client";
    const UCHAR own = mp->ClientId[RpxServiceData];
    const UCHAR second = secondId();

    Modem().control().Restart();
    // Another client of the modem, on another interface, takes packet-data ids before the
    // adapter's worker has seen the restart: it gets the numbers the adapter held.
    constexpr uint16_t kOtherInterface = 0x80;
    std::vector<UCHAR> taken;
    for (uint16_t transaction = 0x70; transaction < 0x72; transaction++)
    {
        rpx::Packet ask;
        ask.transactionId = transaction;
        ask.messages.push_back({rpx::GetClientId, {rpx::Tlv::U8(rpx::kControlTlvMain, RpxServiceData)}});
        for (const std::vector<uint8_t>& reply : Modem().rpx().HandleCommand(kOtherInterface, rpx::Build(ask)))
        {
            const rpx::ParseResult parsed = rpx::Parse(reply);
            ASSERT_TRUE(parsed.ok());
            const rpx::Tlv* pair = parsed.packet.messages.at(0).Find(rpx::kControlTlvMain);
            ASSERT_TRUE(pair != nullptr && pair->value.size() == 2);
            taken.push_back(pair->value[1]);
        }
    }
    ASSERT_EQ(taken.size(), 2u);
    ASSERT_TRUE(std::find(taken.begin(), taken.end(), own) != taken.end() ||
                std::find(taken.begin(), taken.end(), second) != taken.end());

    // The tick resets the adapter's RPX state and brings it up again with two new ids.
    auto up = [&] {
        // The bring-up publishes its mark with release order after it set the ids.
        return ReadUCharAcquire(&mp->RpxInitialised) == 1 && ReadUCharNoFence(&mp->ClientId[RpxServiceData]) != 0 &&
               secondId() != 0 &&
               Modem().control().Clients(RpxServiceData).size() >= taken.size() + 2;
    };
    for (int i = 0; i < 500 && !up(); i++)
        SleepFor(10 * 10000LL);
    for (UCHAR id : taken)
        EXPECT_EQ(Modem().control().InterfaceOf(RpxServiceData, id), kOtherInterface)
            << "id " << (int)id << " stays its new holder's";
    for (UCHAR id : {ReadUCharNoFence(&mp->ClientId[RpxServiceData]), secondId()})
        EXPECT_TRUE(std::find(taken.begin(), taken.end(), id) == taken.end() &&
                    Modem().control().IsClient(RpxServiceData, id))
            << "id " << (int)id;
    EXPECT_EQ(Modem().control().Clients(RpxServiceData).size(), taken.size() + 2);
}

} // namespace
} // namespace initest

// The worker and the timers on a whole machine: a real adapter initialised by NDIS on the modem
// model, so the status indications the connect path, the link down and the lost-signal timer
// make are seen by the system above NDIS byte for byte.
#include "ini_fixture.h"

#include <cstring>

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
        for (int i = 0; i < 100 && mp->RpxInitialised == 0; i++)
            SleepFor(100 * 10000LL);
        return mp->RpxInitialised ? mp : nullptr;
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

} // namespace
} // namespace initest

// The adapter worker: start and stop with its pump, the work of each event, the connect path's
// wait for RPX, the half-second tick and the link-down bookkeeping.
#include "work_fixture.h"

#include "ndis/control/mprpx.h"
#include "sim/kernel/verifier.h"

namespace worktest
{
namespace
{

using WorkerTest = WorkTest;

// Make() hands back an adapter whose worker already runs, so the first explicit start below is a
// second start and has to succeed without changing anything.
TEST_F(WorkerTest, StartsOnceWithItsPumpAndStopsBoth)
{
    MiniportAdapter* a = Make();
    ASSERT_NE(a, nullptr);
    PKTHREAD worker = a->WorkerThread;
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(a->WorkerThreadHandle, nullptr) << "the starter closes the creation handle";
    EXPECT_NE(a->PumpThread, nullptr) << "the worker starts the pump";

    // The thread object is compared as well as the status, since a success code alone would also
    // come from a start that replaced the running thread.
    EXPECT_EQ(MPMAIN_StartWorkerThread(a), STATUS_SUCCESS);
    EXPECT_EQ(a->WorkerThread, worker) << "a running worker is not started twice";

    // The fields below are read without any wait: the stop has to return only after the worker and
    // its pump are gone.
    EXPECT_EQ(MPMAIN_StopWorkerThread(a), STATUS_SUCCESS);
    EXPECT_EQ(a->WorkerThread, nullptr);
    EXPECT_EQ(a->PumpThread, nullptr) << "stopping the worker stops the pump";
    EXPECT_TRUE(Signalled(&a->WorkerGoneEvent));
    EXPECT_EQ(MPMAIN_StopWorkerThread(a), STATUS_SUCCESS) << "no worker: nothing to stop";

    // A stopped worker can be started again.
    EXPECT_EQ(MPMAIN_StartWorkerThread(a), STATUS_SUCCESS);
    EXPECT_NE(a->WorkerThread, nullptr);
    EXPECT_NE(a->PumpThread, nullptr);
}

// Makes the start fail at two depths: in the worker's own set-up, and in the pump that the worker
// starts. Both times the adapter has to end up as if no start had been tried, so that a stop finds
// nothing and a new start succeeds.
TEST_F(WorkerTest, AWorkerThatCannotStartReportsItAndLeavesNothing)
{
    struct Case
    {
        const char* name;
        // Chooses the stage that fails, because the simulated allocator refuses by allocation
        // size.
        SIZE_T failedSize;
        // The worker's own failure reaches the starter as STATUS_NO_MEMORY, while a failed pump is
        // reported as STATUS_UNSUCCESSFUL.
        NTSTATUS expected;
    } cases[] = {
        {"its wait blocks", kMpWorkerWaitBlockSize, STATUS_NO_MEMORY},
        {"the pump's wait blocks", MpPumpEventCount * sizeof(KWAIT_BLOCK), STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Made without a worker, so that the failure can be armed before the first start.
        MiniportAdapter* a = Make(false);
        ASSERT_NE(a, nullptr);
        sim::verifier::FailAllocationsOfSize(c.failedSize, 1);
        EXPECT_EQ(MPMAIN_StartWorkerThread(a), c.expected) << "the starter learns the worker's failure";
        // Cleared before the checks so that the later start in this pass does not meet a failure
        // that is still armed.
        sim::verifier::ClearAllocationFailures();
        EXPECT_EQ(a->WorkerThread, nullptr);
        EXPECT_EQ(a->WorkerThreadHandle, nullptr);
        // In the second case the worker thread already existed when its pump failed, so both
        // threads have to be undone.
        EXPECT_EQ(a->PumpThread, nullptr);
        EXPECT_EQ(MPMAIN_StopWorkerThread(a), STATUS_SUCCESS);
        EXPECT_EQ(MPMAIN_StartWorkerThread(a), STATUS_SUCCESS) << "a later start works";
        EXPECT_NE(a->PumpThread, nullptr);
    }
}

TEST_F(WorkerTest, StopsWithEventsPending)
{
    MiniportAdapter* a = Make();
    ASSERT_NE(a, nullptr);
    // One session and a cleared Disconnected flag make the link look up, which gives the
    // disconnect event something to take down while the stop is waiting.
    a->ConnectedCount = 1;
    InterlockedExchange(&a->Disconnected, 0);
    // Every event but the bring-up and the connects at once, then the stop.
    for (ULONG slot : {MpWorkerTxFlush, MpWorkerTxKick, MpWorkerDisconnect, MpWorkerHousekeeping, MpWorkerMtuV4,
                       MpWorkerMtuV6, MpWorkerRmuxCommand, MpWorkerUserFlowOff, MpWorkerUserFlowOn})
        KeSetEvent(&a->WorkerEvents[slot], IO_NO_INCREMENT, FALSE);
    // The worker may be anywhere in the pending work when this is called. The stop has to finish
    // whatever the order in which the events are taken.
    EXPECT_EQ(MPMAIN_StopWorkerThread(a), STATUS_SUCCESS);
    EXPECT_EQ(a->WorkerThread, nullptr);
    EXPECT_EQ(a->PumpThread, nullptr);
    EXPECT_FALSE(Signalled(&a->WorkerEvents[MpWorkerExit])) << "the worker takes its exit event";
}

TEST_F(WorkerTest, ConcurrentStopsBothReturnOnceTheWorkerIsGone)
{
    MiniportAdapter* a = Make();
    ASSERT_NE(a, nullptr);
    // STATUS_PENDING marks a result not yet written. The check after the scope therefore also
    // shows that the second stop ran to its end.
    NTSTATUS second = STATUS_PENDING;
    {
        // The inner scope destroys the thread object before the second status is read; reading it
        // earlier would race with the lambda that writes it.
        sim::test::Thread other([&] { second = MPMAIN_StopWorkerThread(a); }, "second stopper");
        EXPECT_EQ(MPMAIN_StopWorkerThread(a), STATUS_SUCCESS);
    }
    EXPECT_EQ(second, STATUS_SUCCESS);
    EXPECT_EQ(a->WorkerThread, nullptr);
    // The count of stoppers has to return to zero, whichever of the two found the worker gone
    // first.
    EXPECT_EQ(a->WorkerStopCount, 0);
}

// What each event does, seen on the adapter once the worker has taken the event.
struct SlotCase
{
    const char* name;
    ULONG slot;
    // Sets up a state that differs from the expected result, so that the predicate cannot hold
    // before the worker has acted. It is null where no result is checked.
    std::function<void(MiniportAdapter*)> arrange;
    // Polled from the test thread while the worker runs. When it is null, the case only checks
    // that the worker takes the event.
    std::function<bool(MiniportAdapter*)> done;
};

TEST_F(WorkerTest, EachEventDoesItsWork)
{
    const SlotCase cases[] = {
        {"disconnect ends every session", MpWorkerDisconnect,
         [](MiniportAdapter* a) {
             // Two sessions tell a forced disconnect from an ordinary one: a single event has to
             // bring the count from 2 to 0, not to 1. The MTUs start at 1400 and 1280 so that the
             // return to 1500 can be seen.
             a->ConnectedCount = 2;
             InterlockedExchange(&a->Disconnected, 0);
             a->MediaState = kMpMediaConnected;
             a->Ipv4Mtu = 1400;
             a->Ipv6Mtu = 1280;
         },
         [](MiniportAdapter* a) {
             return Locked(a, a->ConnectedCount) == 0 && ReadNoFence(&a->Disconnected) == 1 &&
                    Locked(a, a->MediaState) == kMpMediaDisconnected &&
                    ReadULongNoFence(&a->Ipv4Mtu) == 1500 && ReadULongNoFence(&a->Ipv6Mtu) == 1500;
         }},
        {"user flow off", MpWorkerUserFlowOff, [](MiniportAdapter* a) { a->UserFlowControl = 0; },
         [](MiniportAdapter* a) { return Locked(a, a->UserFlowControl) == 1; }},
        {"user flow on", MpWorkerUserFlowOn, [](MiniportAdapter* a) { a->UserFlowControl = 1; },
         [](MiniportAdapter* a) { return Locked(a, a->UserFlowControl) == 0; }},
        {"IPv4 connect with RPX up", MpWorkerConnectV4,
         [](MiniportAdapter* a) {
             // With this flag at zero the worker would only note the connect as pending and the
             // count would stay at 0.
             a->RpxInitialised = 1;
             InterlockedExchange(&a->Disconnected, 1);
         },
         [](MiniportAdapter* a) {
             return Locked(a, a->ConnectedCount) == 1 && Locked(a, a->MediaState) == kMpMediaConnected &&
                    ReadNoFence(&a->Disconnected) == 0;
         }},
        {"IPv6 connect with RPX up", MpWorkerConnectV6,
         [](MiniportAdapter* a) {
             a->RpxInitialised = 1;
             InterlockedExchange(&a->Disconnected, 1);
         },
         [](MiniportAdapter* a)
         { return Locked(a, a->ConnectedCount) == 1 && Locked(a, a->MediaState) == kMpMediaConnected; }},
        {"housekeeping", MpWorkerHousekeeping, nullptr, nullptr},
        {"IPv4 MTU", MpWorkerMtuV4, nullptr, nullptr},
        {"IPv6 MTU", MpWorkerMtuV6, nullptr, nullptr},
        {"uplink flush", MpWorkerTxFlush, nullptr, nullptr},
        {"uplink kick", MpWorkerTxKick, nullptr, nullptr},
        {"reserved RMUX slot", MpWorkerRmuxCommand, nullptr, nullptr},
    };
    for (const SlotCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Make();
        ASSERT_NE(a, nullptr);
        if (c.arrange)
            c.arrange(a);
        KeSetEvent(&a->WorkerEvents[c.slot], IO_NO_INCREMENT, FALSE);
        // A cleared event only shows that the worker has taken it, and the work may still be going
        // on. The predicate is therefore polled together with the event rather than checked once
        // afterwards.
        EXPECT_TRUE(WaitUntil([&] { return !Signalled(&a->WorkerEvents[c.slot]) && (!c.done || c.done(a)); }));
        // The stop returns after the worker has gone, so work from this case cannot run on into
        // the next one.
        EXPECT_EQ(MPMAIN_StopWorkerThread(a), STATUS_SUCCESS);
    }
}

TEST_F(WorkerTest, BringUpEventRunsTheRpxBringUp)
{
    MiniportAdapter* a = Make();
    ASSERT_NE(a, nullptr);
    // An empty request log beforehand makes sure that the request seen below was caused by the
    // event.
    ASSERT_TRUE(Requests(0).empty());
    KeSetEvent(&a->WorkerEvents[MpWorkerRpxReinit], IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(WaitUntil([&] { return !Requests(0).empty(); })) << "the version exchange reaches the modem";
    // The first request is only the beginning of the bring-up, so its end gets a much longer limit
    // of 30 s.
    EXPECT_TRUE(WaitUntil([&] { return ReadUCharAcquire(&a->RpxInitialised) == 1; }, 30000));
    // Zero stands for no client id; a finished bring-up has to leave one for the data service.
    EXPECT_NE(a->ClientId[RpxServiceData], 0);
}

TEST_F(WorkerTest, ConnectBeforeRpxRunsWithin50msOfItAndStarvesNothing)
{
    MiniportAdapter* a = Make();
    ASSERT_NE(a, nullptr);
    WriteUCharRelease(&a->RpxInitialised, 0);
    KeSetEvent(&a->WorkerEvents[MpWorkerConnectV4], IO_NO_INCREMENT, FALSE);
    // The worker takes the connect event and remembers it in ConnectPending instead of blocking,
    // which is why the flag is watched here and not the event.
    EXPECT_TRUE(WaitUntil([&] { return ReadUCharNoFence(&a->ConnectPending) == 1; }));
    // 300 ms covers about six of the 50 ms retry intervals, and the connect has to stay pending
    // through them without being run or forgotten.
    Sleep(300);
    EXPECT_EQ(Locked(a, a->ConnectedCount), 0u) << "no link before RPX is up";
    EXPECT_EQ(ReadUCharNoFence(&a->ConnectPending), 1);

    // Other events are served meanwhile.
    KeSetEvent(&a->WorkerEvents[MpWorkerUserFlowOff], IO_NO_INCREMENT, FALSE);
    // The short limit of 100 ms is the point: a worker that slept until RPX came up would not
    // serve this event at all.
    EXPECT_TRUE(WaitUntil([&] { return Locked(a, a->UserFlowControl) == 1; }, 100));

    // Taken before the flag is set, so the measured time includes the whole wait for the next
    // retry.
    LONGLONG up = Now();
    WriteUCharRelease(&a->RpxInitialised, 1);
    EXPECT_TRUE(WaitUntil([&] { return Locked(a, a->ConnectedCount) == 1; }));
    // The bound of 60 ms is the 50 ms interval plus the 5 ms of settling, with 5 ms to spare.
    EXPECT_LE(Now() - up, 60 * kMs) << "the pending connect runs within 50 ms (and 5 ms of data-path settling)";
    EXPECT_EQ(ReadUCharNoFence(&a->ConnectPending), 0);
    EXPECT_EQ(Locked(a, a->MediaState), kMpMediaConnected);
}

TEST_F(WorkerTest, AReconnectAfter10sBouncesTheLinkAndOneWithinDoesNot)
{
    MiniportAdapter* a = Make();
    ASSERT_NE(a, nullptr);
    a->RpxInitialised = 1;
    // Signals one connect and returns the time until the session count reaches the expected value.
    // Nothing disconnects in this test, so the count only grows and the calls have to ask for 1,
    // 2, 3 and 4 in that order.
    auto connect = [&](ULONG expected) {
        LONGLONG start = Now();
        KeSetEvent(&a->WorkerEvents[MpWorkerConnectV4], IO_NO_INCREMENT, FALSE);
        EXPECT_TRUE(WaitUntil([&] { return Locked(a, a->ConnectedCount) == expected; }, 2000));
        return Now() - start;
    };
    EXPECT_LT(connect(1), 100 * kMs) << "first connect";
    Sleep(2000);
    EXPECT_LT(connect(2), 100 * kMs) << "within 10 s: no bounce";
    // The third connect comes about 12 s after the first and at least 10 s after the second, so
    // the bounce is due whichever of them set the connect time.
    Sleep(10000);
    // The count reaches 3 only after the pause with the link down, so the pause shows up in the
    // elapsed time. The bounce itself does not reset the session count.
    EXPECT_GE(connect(3), 500 * kMs) << "after 10 s: link down, 0.5 s, link up";
    // This follows the bounce directly. Had the old connect time been kept, it would take another
    // 500 ms.
    EXPECT_LT(connect(4), 100 * kMs) << "the bounce renewed the connect time";
}

TEST_F(WorkerTest, RawIpConnectWithoutSettingsLeavesTheLinkDown)
{
    MiniportAdapter* a = Make();
    ASSERT_NE(a, nullptr);
    // A client id is obtained first, so that the connect fails on the refused settings and not for
    // want of a client.
    ASSERT_NE(ObtainClientId(a, RpxServiceData), 0);
    a->RpxInitialised = 1;
    // In raw IP mode the connect depends on the address that comes with the runtime settings,
    // unlike the connects in the tests above.
    a->RawIpGranted = 1;
    a->Ipv4Up = 1;
    // The modem refuses the runtime settings: no IPv4 address comes with them.
    modem_->packetData().RefuseMessage(0x2D, 0x0F);
    KeSetEvent(&a->WorkerEvents[MpWorkerConnectV4], IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(WaitUntil([&] { return !Signalled(&a->WorkerEvents[MpWorkerConnectV4]); }));
    // The cleared event does not mark the end of the attempt. Three seconds leave room for the
    // refusal to be handled and for any retry to show itself.
    Sleep(3000);
    EXPECT_EQ(a->ConnectedCount, 0u);
    EXPECT_EQ(ReadNoFence(&a->Disconnected), 1) << "the link stays down";
    // This differs from a connect that arrives before RPX is up, which stays pending and runs
    // later.
    EXPECT_EQ(a->ConnectPending, 0) << "and the connect is not retried by itself";
    EXPECT_EQ(a->Ipv4.Address[0], 0) << "no address was made up";
}

TEST_F(WorkerTest, TickResynchronisesAnOperationalAdapterOnly)
{
    MiniportAdapter* a = Make();
    ASSERT_NE(a, nullptr);
    // The halting flag makes the adapter non-operational while its worker keeps ticking.
    InterlockedExchange(&a->StateFlags, kMpStateHalting);
    // Made-up ids: a resynchronisation would wipe them, so finding 7 unchanged proves that none
    // took place.
    a->ClientId[RpxServiceData] = 7;
    a->ClientId[RpxServiceNetwork] = 8;
    a->ReinitRequestCount = 1;
    // Two seconds span about four ticks of half a second, and none of them may act on the request.
    Sleep(2000);
    EXPECT_EQ(ReadNoFence(&a->ReinitRequestCount), 1) << "not operational: the tick does nothing";
    EXPECT_EQ(a->ClientId[RpxServiceData], 7);

    InterlockedExchange(&a->StateFlags, 0);
    LONGLONG start = Now();
    EXPECT_TRUE(WaitUntil([&] { return ReadNoFence(&a->ReinitRequestCount) == 0; }, 1000));
    // The request was already waiting when the flag was cleared, so one 500 ms tick has to pick it
    // up; 10 ms are allowed on top.
    EXPECT_LE(Now() - start, 510 * kMs) << "within one tick";
    EXPECT_TRUE(WaitUntil([&] { return !Requests(0).empty(); })) << "and the bring-up runs again";
}

TEST_F(WorkerTest, TickRetriesABringUpThatLeftNoClientIdAfterABackOff)
{
    MiniportAdapter* a = Make();
    ASSERT_NE(a, nullptr);
    // The modem never answers: each bring-up fails.
    TransportOf(a)->SetAnswerMode(rpxtest::AnswerMode::Drop);
    // Initialised but without a client id is the state in which the tick starts a bring-up by
    // itself.
    InterlockedExchange(&a->StateFlags, kMpStateInitialised);
    LONGLONG start = Now();
    // BringUpRunning is watched because a bring-up that gets no answers never reaches a finished
    // state to wait for.
    EXPECT_TRUE(WaitUntil([&] { return ReadNoFence(&a->BringUpRunning) == 1; }, 10000));
    LONGLONG first = Now() - start;
    // The lower bound separates the back-off from a retry on the next tick, which would come after
    // about 0.5 s.
    EXPECT_GE(first, 4500 * kMs);
    EXPECT_LE(first, 6000 * kMs) << "the first retry comes after about 5 s";
}

// Calls the link-down routine directly on an adapter without a worker. The MTU events it sets
// therefore stay signalled and can be checked, as no thread takes them.
TEST_F(WorkerTest, LinkDownCountsSessionsAndResetsTheMtus)
{
    MiniportAdapter* a = Make(false);
    ASSERT_NE(a, nullptr);
    // Pretends that the timer resolution has been raised, so that the last link-down has something
    // to give back.
    g_Mp.TimerResolutionMark = 1;
    // The call log is shared by the whole simulation, so the test compares against its length at
    // this point.
    size_t calls = sim::ex::TimerResolutionCalls().size();
    a->ConnectedCount = 2;
    InterlockedExchange(&a->Disconnected, 0);

    // Without force one call ends one session: 2 becomes 1 here and 0 at the next call, and only
    // the step to 0 takes the link down.
    MPMAIN_IndicateLinkDown(a, FALSE);
    EXPECT_EQ(a->ConnectedCount, 1u);
    EXPECT_EQ(ReadNoFence(&a->Disconnected), 0) << "one session is still up";
    EXPECT_TRUE(Signalled(&a->WorkerEvents[MpWorkerMtuV4]));
    EXPECT_TRUE(Signalled(&a->WorkerEvents[MpWorkerMtuV6]));
    EXPECT_EQ(sim::ex::TimerResolutionCalls().size(), calls);

    MPMAIN_IndicateLinkDown(a, FALSE);
    EXPECT_EQ(a->ConnectedCount, 0u);
    EXPECT_EQ(ReadNoFence(&a->Disconnected), 1);
    EXPECT_EQ(a->MediaState, kMpMediaDisconnected);
    auto after = sim::ex::TimerResolutionCalls();
    ASSERT_EQ(after.size(), calls + 1) << "the link that went down gives the resolution back";
    // The resolution is given back by a call with the set flag false and a desired time of 0.
    EXPECT_EQ(after.back().desiredTime, 0u);
    EXPECT_FALSE(after.back().set);

    // A third call without force finds no session: nothing but the MTUs.
    KeClearEvent(&a->WorkerEvents[MpWorkerMtuV4]);
    a->MediaState = kMpMediaConnected; // would be overwritten by a second link-down indication
    a->Ipv4Mtu = 1400;
    MPMAIN_IndicateLinkDown(a, FALSE);
    EXPECT_EQ(a->ConnectedCount, 0u);
    EXPECT_EQ(a->MediaState, kMpMediaConnected) << "no second link down";
    EXPECT_EQ(a->Ipv4Mtu, 1500u);
    EXPECT_TRUE(Signalled(&a->WorkerEvents[MpWorkerMtuV4]));

    // With three sessions an unforced call would leave two, so reaching 0 shows the effect of
    // force.
    a->ConnectedCount = 3;
    InterlockedExchange(&a->Disconnected, 0);
    MPMAIN_IndicateLinkDown(a, TRUE);
    EXPECT_EQ(a->ConnectedCount, 0u) << "force ends every session";
    EXPECT_EQ(ReadNoFence(&a->Disconnected), 1);
    EXPECT_EQ(a->UserFlowControl, 0);
}

TEST_F(WorkerTest, TimerResolutionIsRaisedOnceForAllAdapters)
{
    MiniportAdapter* a = Make(false);
    MiniportAdapter* b = Make(false);
    ASSERT_NE(b, nullptr);
    // The mark is global and not kept per adapter. Zero means not raised, so the first raise below
    // has to reach the system.
    g_Mp.TimerResolutionMark = 0;
    size_t calls = sim::ex::TimerResolutionCalls().size();
    MPMAIN_SetTimerResolution(a, TRUE);
    MPMAIN_SetTimerResolution(b, TRUE);
    auto seen = sim::ex::TimerResolutionCalls();
    ASSERT_EQ(seen.size(), calls + 1);
    // The unit is 100 ns, so 10000 asks for 1 ms.
    EXPECT_EQ(seen.back().desiredTime, 10000u);
    EXPECT_TRUE(seen.back().set);
    MPMAIN_SetTimerResolution(a, FALSE);
    MPMAIN_SetTimerResolution(b, FALSE);
    seen = sim::ex::TimerResolutionCalls();
    // Two raises and two releases make just two system calls. The test does not say which of the
    // two releases gave the resolution back.
    ASSERT_EQ(seen.size(), calls + 2);
    EXPECT_FALSE(seen.back().set);
}

TEST_F(WorkerTest, ConnectRaisesTheResolutionUnlessTheKeywordSaysNo)
{
    for (ULONG disable : {0u, 1u})
    {
        SCOPED_TRACE(disable);
        // The first pass leaves the mark at 1, and without this reset the second pass could not
        // tell a suppressed raise from one already made.
        g_Mp.TimerResolutionMark = 0;
        MiniportAdapter* a = Make();
        ASSERT_NE(a, nullptr);
        a->RpxInitialised = 1;
        a->VTDriverDisableTimerResolution = disable;
        size_t calls = sim::ex::TimerResolutionCalls().size();
        KeSetEvent(&a->WorkerEvents[MpWorkerConnectV4], IO_NO_INCREMENT, FALSE);
        // The resolution is raised between the count and the media state: the state is the end.
        EXPECT_TRUE(WaitUntil([&] { return Locked(a, a->MediaState) == kMpMediaConnected; }));
        EXPECT_EQ(Locked(a, a->ConnectedCount), 1u);
        EXPECT_EQ(sim::ex::TimerResolutionCalls().size(), calls + (disable ? 0 : 1));
        EXPECT_EQ(g_Mp.TimerResolutionMark, disable ? 0 : 1);
        // Stops the worker before the next pass resets the global mark and counts the calls again.
        EXPECT_EQ(MPMAIN_StopWorkerThread(a), STATUS_SUCCESS);
    }
}

TEST_F(WorkerTest, ResetForgetsClientIdsAndEndsSessions)
{
    struct Case
    {
        const char* name;
        LONG disconnected;
        // Ipv4Up and the packet counter are cleared only when the reset really ends a connection.
        // An adapter that was already disconnected keeps both, here 1 and 9.
        ULONG ipv4UpAfter;
    } cases[] = {{"connected", 0, 0}, {"already disconnected", 1, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Make(false);
        ASSERT_NE(a, nullptr);
        InterlockedExchange(&a->Disconnected, c.disconnected);
        a->ConnectedCount = c.disconnected ? 0 : 1;
        a->Ipv4Up = 1;
        a->TransmittedPackets = 9;
        a->ClientId[RpxServiceData] = 5;
        a->ClientId[RpxServiceSms] = 6;
        // Replies to these three requests no longer count once the client ids are gone, so the
        // reset has to zero the number as well.
        InterlockedExchange(&a->OutstandingRequests[RpxServiceData], 3);
        MPMAIN_ResetRpxState(a);
        EXPECT_EQ(a->ClientId[RpxServiceData], 0);
        EXPECT_EQ(a->ClientId[RpxServiceSms], 0);
        EXPECT_EQ(ReadNoFence(&a->OutstandingRequests[RpxServiceData]), 0);
        EXPECT_EQ(ReadNoFence(&a->Disconnected), 1);
        EXPECT_EQ(a->ConnectedCount, 0u);
        EXPECT_EQ(a->Ipv4Up, c.ipv4UpAfter);
        EXPECT_EQ(a->TransmittedPackets, c.disconnected ? 9u : 0u);
    }
}

} // namespace
} // namespace worktest

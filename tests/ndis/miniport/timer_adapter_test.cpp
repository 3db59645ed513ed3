// The adapter's NDIS timers: each armed, fired and cancelled, with its remove-lock reference and
// timer count given back exactly once (the adapter's free waits for the remove lock, so a
// reference left behind hangs the test's teardown and a doubled release trips the verifier).
#include "work_fixture.h"

#include "ndis/control/mprpx.h"
#include "ndis/control/mprpxdsp.h"

namespace worktest
{
namespace
{

// Each armed timer holds one count in TimerReferences and sets its own "referenced" flag. The
// tests read both after every arm, expiry and cancel to see who gave the reference back.
class TimerTest : public WorkTest
{
  protected:
    // An adapter without a worker whose services all have client ids, so requests the timers
    // queue wait on the control send queue (no pump runs).
    MiniportAdapter* MakeIdle()
    {
        MiniportAdapter* a = Make(false);
        if (a == nullptr)
            return nullptr;
        // Adding the service number to 0x20 gives each service a nonzero id that differs from the
        // others. Ids are set by hand because nothing runs here that could obtain them from a
        // modem.
        for (UCHAR service : {RpxServiceData, RpxServiceDevice, RpxServiceNetwork, RpxServiceSms})
            a->ClientId[service] = 0x20 + service;
        return a;
    }

    // Takes ControlTransactionLock around the arm, which the Locked routine expects its caller to
    // hold. The flag behind "referenced" tells the routine whether this timer already owns a
    // reference, so arming a queued timer again returns TRUE without raising the count.
    static BOOLEAN Arm(MiniportAdapter* a, PNDIS_TIMER timer, ULONG ms, PUCHAR referenced)
    {
        KIRQL irql;
        KeAcquireSpinLock(&a->ControlTransactionLock, &irql);
        BOOLEAN armed = MPMAIN_ArmTimerLocked(a, timer, ms, referenced);
        KeReleaseSpinLock(&a->ControlTransactionLock, irql);
        return armed;
    }

    // Returns TRUE only when the expiry was still queued, and the timer's reference is then
    // already given back. FALSE means there was nothing to take off the queue: either the timer
    // was not armed, or its routine has begun and releases the reference itself.
    static BOOLEAN Cancel(MiniportAdapter* a, PNDIS_TIMER timer, PUCHAR referenced)
    {
        KIRQL irql;
        KeAcquireSpinLock(&a->ControlTransactionLock, &irql);
        BOOLEAN cancelled = MPMAIN_CancelTimerLocked(a, timer, referenced);
        KeReleaseSpinLock(&a->ControlTransactionLock, irql);
        return cancelled;
    }

    // A set record parked as the network-access handlers leave one: its first request answered,
    // still on the in-use list, in the slot with the deferred network request timer armed.
    OidRequestRecord* Park(MiniportAdapter* a, ULONG ms)
    {
        OidRequestRecord* record = TakeOidRecord(a, OID_WWAN_REGISTER_STATE, true);
        if (record == nullptr)
            return nullptr;
        // The two locks are taken one after the other and never nested, so this helper sets no
        // lock order. The record is on the in-use list before the timer that will use it can be
        // armed.
        KIRQL irql;
        KeAcquireSpinLock(&a->OidRecordLock, &irql);
        InsertTailList(&a->OidRecordInUseList, &record->Link);
        KeReleaseSpinLock(&a->OidRecordLock, irql);
        KeAcquireSpinLock(&a->ControlTransactionLock, &irql);
        // The slot is filled under the same lock hold as the arm, so no holder of this lock can
        // see a newly armed timer without its record. If the arm fails the slot stays as it was,
        // and the check below reports it.
        if (MPMAIN_ArmTimerLocked(a, &a->DeferredNetworkRequestTimer, ms, &a->DeferredNetworkReferenced))
            a->ParkedRequest = record;
        KeReleaseSpinLock(&a->ControlTransactionLock, irql);
        EXPECT_EQ(a->ParkedRequest, record);
        return record;
    }

    using Sent = std::vector<std::pair<UCHAR, USHORT>>;
};

// The radio state decides only whether an expiry sends a request. With the radio off or unknown
// the timer still re-arms and keeps its reference, so polling can resume without a new start.
TEST_F(TimerTest, SignalPollAsksOnlyWithTheRadioOnAndStopsAtIntervalZero)
{
    for (ULONG radio : {kMpRadioOn, kMpRadioOff, kMpRadioUnknown})
    {
        SCOPED_TRACE(radio);
        MiniportAdapter* a = MakeIdle();
        ASSERT_NE(a, nullptr);
        a->RadioCondition = radio;
        MPRPX_StartSignalTimer(a);
        EXPECT_EQ(a->TimerReferences, 1);
        // The extra 10 ms puts each check just after an expiry: the sleeps end at 30010 and 60010
        // ms, after the expiries at 30000 and 60000. That makes two requests with the radio on.
        Sleep(30000 + 10);
        Sleep(30000);
        size_t polls = radio == kMpRadioOn ? 2 : 0;
        EXPECT_EQ(SendQueue(a), Sent(polls, {RpxServiceNetwork, 0x20})) << "one request per period";
        EXPECT_EQ(a->TimerReferences, 1) << "the poll re-arms with its reference";
        EXPECT_EQ(a->SignalPollReferenced, 1);

        // Interval 0 set while the timer is queued, as a set whose cancel came too late leaves it:
        // the next expiry gives the reference back and the poll ends.
        KIRQL irql;
        // The interval is written directly, not through MPRPX_SetSignalInterval, because that call
        // would also cancel the timer. The expiry due at 90000 ms therefore still runs: it sends a
        // third request if the radio is on, then finds interval 0 and does not re-arm.
        KeAcquireSpinLock(&a->ControlTransactionLock, &irql);
        a->SignalPollInterval = 0;
        KeReleaseSpinLock(&a->ControlTransactionLock, irql);
        Sleep(30000);
        EXPECT_EQ(a->TimerReferences, 0);
        EXPECT_EQ(a->SignalPollReferenced, 0);
        // Two more periods pass, so a poll that had wrongly re-armed would show as extra requests.
        Sleep(60000);
        EXPECT_EQ(SendQueue(a).size(), polls + (radio == kMpRadioOn ? 1 : 0)) << "the last expiry still polls";
    }
}

TEST_F(TimerTest, SignalPollCancelledByASetOfZeroGivesItsReferenceBack)
{
    MiniportAdapter* a = MakeIdle();
    ASSERT_NE(a, nullptr);
    a->RadioCondition = kMpRadioOn;
    MPRPX_StartSignalTimer(a);
    MPRPX_StartSignalTimer(a);
    EXPECT_EQ(a->TimerReferences, 1) << "a running poll is not armed twice";
    // Unlike a bare write of the interval, this call takes the queued expiry back at once, so the
    // count drops to 0 without waiting for the timer to run.
    MPRPX_SetSignalInterval(a, 0);
    EXPECT_EQ(a->TimerReferences, 0);
    // 31 s lies past the 30 s at which the cancelled poll would have expired.
    Sleep(31000);
    EXPECT_TRUE(SendQueue(a).empty());
}

TEST_F(TimerTest, DeferredRegistrationRetriesTheStartUpQueries)
{
    struct Case
    {
        // Selects the SMS query: 0x34 while the address is not known, 0x36 once it is. The device
        // query 0x43 is sent first in both cases.
        UCHAR smscKnown;
        Sent expected;
    } cases[] = {
        {0, {{RpxServiceDevice, 0x43}, {RpxServiceSms, 0x34}}},
        {1, {{RpxServiceDevice, 0x43}, {RpxServiceSms, 0x36}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE((int)c.smscKnown);
        MiniportAdapter* a = MakeIdle();
        ASSERT_NE(a, nullptr);
        a->SmscAddressKnown = c.smscKnown;
        a->DeferredRegistrationInterval = 15000;
        ASSERT_TRUE(Arm(a, &a->DeferredRegistrationTimer, 15000, &a->DeferredRegistrationReferenced));
        ASSERT_TRUE(Arm(a, &a->DeferredRegistrationTimer, 15000, &a->DeferredRegistrationReferenced));
        EXPECT_EQ(a->TimerReferences, 1) << "a re-arm of a queued timer takes no second reference";
        // The two sleeps bracket the 15000 ms expiry: nothing may be queued at 14990, and both
        // queries must be there at 15010.
        Sleep(14990);
        EXPECT_TRUE(SendQueue(a).empty());
        Sleep(20);
        EXPECT_EQ(SendQueue(a), c.expected);
        // The expiry is a single shot: it clears the interval, counts one run and does not arm
        // itself again.
        EXPECT_EQ(a->DeferredRegistrationInterval, 0u);
        EXPECT_EQ(a->DeferredRegistrationRuns, 1u);
        EXPECT_EQ(a->TimerReferences, 0);
        EXPECT_EQ(a->DeferredRegistrationReferenced, 0);
    }
}

TEST_F(TimerTest, DeferredNetworkRequestAsksOnTheParkedRecordOnce)
{
    struct Case
    {
        // Selects the message sent on expiry: 0x24 when the flag is 0, 0x4D when it is 1.
        UCHAR systemInformation;
        USHORT message;
    } cases[] = {{0, 0x24}, {1, 0x4D}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        MiniportAdapter* a = MakeIdle();
        ASSERT_NE(a, nullptr);
        a->SystemInformation = c.systemInformation;
        OidRequestRecord* record = Park(a, 10000);
        ASSERT_NE(record, nullptr);
        Sleep(10010);
        EXPECT_EQ(SendQueue(a), Sent({{RpxServiceNetwork, c.message}}));
        EXPECT_EQ(QueuedOn(a, record).size(), 1u) << "the request belongs to the parked record";
        // The slot is emptied as the request is queued, so a later expiry cannot ask a second time
        // on the same record.
        EXPECT_EQ(a->ParkedRequest, nullptr);
        EXPECT_EQ(a->TimerReferences, 0);
        // Emptying the slot does not finish the record, which still carries its queued request, so
        // the test takes it back itself.
        Reclaim(a, record);
    }
}

// Surprise removal, the recycle after an internal PnP request and halt's drain take every record
// back: the parked slot is emptied and the timer cancelled with its reference, so no request is
// ever appended to a record on the free list.
TEST_F(TimerTest, RecordsTakenBackCancelTheParkedSetsTimer)
{
    struct Case
    {
        const char* name;
        // All three routines share this signature, so one set of checks covers each way of taking
        // the records back.
        void (*takeBack)(MiniportAdapter*);
    } cases[] = {{"abort", MPMAIN_AbortOidRequestRecords},
                 {"recycle", MPMAIN_RecycleOidRequestRecords},
                 {"drain", MPMAIN_DrainAllQueues}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = MakeIdle();
        ASSERT_NE(a, nullptr);
        OidRequestRecord* record = Park(a, 10000);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(a->TimerReferences, 1);
        c.takeBack(a);
        EXPECT_EQ(a->ParkedRequest, nullptr);
        EXPECT_EQ(a->DeferredNetworkReferenced, 0);
        EXPECT_EQ(a->TimerReferences, 0) << "the cancel gives the timer's reference back";
        EXPECT_EQ(a->OidRecordsInUse, 0);
        // Waits past the 10000 ms the timer was armed for, so an expiry that survived the cancel
        // would have run by now.
        Sleep(10010);
        EXPECT_TRUE(SendQueue(a).empty());
        EXPECT_TRUE(QueuedOn(a, record).empty()) << "nothing is appended to a record on the free list";
    }
}

TEST_F(TimerTest, DeferredNetworkRequestAfterTheRecordWasFinishedSendsNothing)
{
    MiniportAdapter* a = MakeIdle();
    ASSERT_NE(a, nullptr);
    a->ParkedRequest = nullptr; // an indication finished it first
    // Armed with an empty slot, the routine has to accept a null record: it sends nothing but must
    // still give its reference back.
    ASSERT_TRUE(Arm(a, &a->DeferredNetworkRequestTimer, 12000, &a->DeferredNetworkReferenced));
    Sleep(12010);
    EXPECT_TRUE(SendQueue(a).empty());
    EXPECT_EQ(a->TimerReferences, 0);
}

TEST_F(TimerTest, LinkDownTimerMarksTheLossOnceAndKeepsItsInterval)
{
    MiniportAdapter* a = MakeIdle();
    ASSERT_NE(a, nullptr);
    a->LostSignalInterval = kMpLostSignalDelay;
    ASSERT_TRUE(Arm(a, &a->LostSignalTimer, kMpLostSignalDelay, &a->LostSignalReferenced));
    EXPECT_EQ(a->TimerReferences, 1);
    // Checks 10 ms before the delay ends and, after the next sleep, 10 ms after it, so the mark
    // can come only from the expiry.
    Sleep(kMpLostSignalDelay - 10);
    EXPECT_EQ(a->LostSignalIndicated, 0u);
    Sleep(20);
    EXPECT_EQ(a->LostSignalIndicated, 1u);
    EXPECT_EQ(a->LostSignalInterval, kMpLostSignalDelay) << "no second link down until the signal returns";
    EXPECT_EQ(a->TimerReferences, 0);
    EXPECT_EQ(a->LostSignalReferenced, 0);
}

// The timers are due at 500 and 800 ms. At 510 only the IPv4 events are set and one reference is
// left; at 810 the IPv6 side has followed and the count is 0. Neither expiry may touch the other
// family's flag or events.
TEST_F(TimerTest, ReconfigurationsOfBothFamiliesRunIndependently)
{
    MiniportAdapter* a = MakeIdle();
    ASSERT_NE(a, nullptr);
    a->Ipv4ReconfigArmed = 1;
    a->Ipv6ReconfigArmed = 1;
    ASSERT_TRUE(Arm(a, &a->Ipv4ReconfigTimer, 500, &a->Ipv4ReconfigReferenced));
    ASSERT_TRUE(Arm(a, &a->Ipv6ReconfigTimer, 800, &a->Ipv6ReconfigReferenced));
    EXPECT_EQ(a->TimerReferences, 2);

    Sleep(510);
    EXPECT_TRUE(Signalled(&a->WorkerEvents[MpWorkerConnectV4]));
    EXPECT_TRUE(Signalled(&a->Ipv4ReconfigDone));
    EXPECT_EQ(a->Ipv4ReconfigArmed, 0u);
    EXPECT_FALSE(Signalled(&a->WorkerEvents[MpWorkerConnectV6]));
    EXPECT_FALSE(Signalled(&a->Ipv6ReconfigDone));
    EXPECT_EQ(a->Ipv6ReconfigArmed, 1u);
    EXPECT_EQ(a->TimerReferences, 1);

    Sleep(300);
    EXPECT_TRUE(Signalled(&a->WorkerEvents[MpWorkerConnectV6]));
    EXPECT_TRUE(Signalled(&a->Ipv6ReconfigDone));
    EXPECT_EQ(a->Ipv6ReconfigArmed, 0u);
    EXPECT_EQ(a->TimerReferences, 0);
}

TEST_F(TimerTest, ReconfigurationSetsOffTheWorkersConnect)
{
    // This adapter has its worker, unlike those from MakeIdle, so the event set by the timer is
    // consumed and leads to a connect instead of staying signalled.
    MiniportAdapter* a = Make();
    ASSERT_NE(a, nullptr);
    a->RpxInitialised = 1;
    ASSERT_TRUE(Arm(a, &a->Ipv6ReconfigTimer, 500, &a->Ipv6ReconfigReferenced));
    LONGLONG start = Now();
    EXPECT_TRUE(WaitUntil([&] { return Locked(a, a->ConnectedCount) == 1; }));
    // Now counts in 100 ns units and kMs converts milliseconds to them. The lower bound shows that
    // the connect came from the expiry and not from the worker's start.
    EXPECT_GE(Now() - start, 500 * kMs);
    EXPECT_EQ(a->TimerReferences, 0);
}

TEST_F(TimerTest, CancelBeforeExpiryGivesTheReferenceBackAndNothingRuns)
{
    MiniportAdapter* a = MakeIdle();
    ASSERT_NE(a, nullptr);
    // The signal poll is not in this table because it is started and stopped through its own
    // calls, which an earlier test covers.
    struct Case
    {
        const char* name;
        PNDIS_TIMER timer;
        PUCHAR referenced;
    } cases[] = {
        {"deferred registration", &a->DeferredRegistrationTimer, &a->DeferredRegistrationReferenced},
        {"deferred network request", &a->DeferredNetworkRequestTimer, &a->DeferredNetworkReferenced},
        {"link down", &a->LostSignalTimer, &a->LostSignalReferenced},
        {"IPv4 reconfiguration", &a->Ipv4ReconfigTimer, &a->Ipv4ReconfigReferenced},
        {"IPv6 reconfiguration", &a->Ipv6ReconfigTimer, &a->Ipv6ReconfigReferenced},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Arm(a, c.timer, 1000, c.referenced));
        EXPECT_EQ(a->TimerReferences, 1);
        // Half of the 1000 ms has passed, so the expiry is certainly still queued when the cancel
        // comes.
        Sleep(500);
        EXPECT_TRUE(Cancel(a, c.timer, c.referenced));
        EXPECT_EQ(a->TimerReferences, 0);
        EXPECT_EQ(*c.referenced, 0);
        // A second cancel finds the flag already clear and must leave the count alone; another
        // release would take it below zero.
        EXPECT_FALSE(Cancel(a, c.timer, c.referenced)) << "nothing left to cancel";
        EXPECT_EQ(a->TimerReferences, 0);
    }
    // The last timer is armed at 2000 ms and would expire at 3000. This sleep ends at 4500, after
    // every deadline in the table, so any routine that escaped its cancel would have left a trace.
    Sleep(2000);
    EXPECT_TRUE(SendQueue(a).empty());
    EXPECT_EQ(a->LostSignalIndicated, 0u);
    EXPECT_EQ(a->DeferredRegistrationRuns, 0u);
    EXPECT_FALSE(Signalled(&a->Ipv4ReconfigDone));
    EXPECT_FALSE(Signalled(&a->Ipv6ReconfigDone));
}

TEST_F(TimerTest, CancelWhileTheRoutineRunsLeavesTheReleaseToIt)
{
    MiniportAdapter* a = MakeIdle();
    ASSERT_NE(a, nullptr);
    a->Ipv4ReconfigArmed = 1;
    ASSERT_TRUE(Arm(a, &a->Ipv4ReconfigTimer, 500, &a->Ipv4ReconfigReferenced));
    // The routine sets the connect event with the control-transaction lock held; the cancel
    // below takes the lock as soon as the routine lets it go, before or after its release.
    LARGE_INTEGER timeout;
    // A negative value is a relative timeout. 1000 ms is twice the timer's 500, so a routine that
    // never runs fails the assertion instead of hanging the test.
    timeout.QuadPart = -1000 * kMs;
    ASSERT_EQ(KeWaitForSingleObject(&a->WorkerEvents[MpWorkerConnectV4], Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    EXPECT_FALSE(Cancel(a, &a->Ipv4ReconfigTimer, &a->Ipv4ReconfigReferenced)) << "the expiry is no longer queued";
    // The routine may still be about to release its reference on another thread, so the count is
    // polled rather than checked once.
    EXPECT_TRUE(WaitUntil([&] { return ReadNoFence(&a->TimerReferences) == 0; }));
    // Leaves time for a wrong second release to show, which would move the count from 0 to -1.
    Sleep(100);
    EXPECT_EQ(a->TimerReferences, 0) << "given back exactly once";
    EXPECT_EQ(a->Ipv4ReconfigArmed, 0u);
}

TEST_F(TimerTest, TheAdaptersEndStopsEveryTimerItFinds)
{
    MiniportAdapter* a = MakeIdle();
    ASSERT_NE(a, nullptr);
    a->RadioCondition = kMpRadioOn;
    MPRPX_StartSignalTimer(a);
    a->Ipv4ReconfigArmed = 1;
    ASSERT_TRUE(Arm(a, &a->DeferredRegistrationTimer, 15000, &a->DeferredRegistrationReferenced));
    ASSERT_TRUE(Arm(a, &a->DeferredNetworkRequestTimer, 12000, &a->DeferredNetworkReferenced));
    ASSERT_TRUE(Arm(a, &a->LostSignalTimer, kMpLostSignalDelay, &a->LostSignalReferenced));
    ASSERT_TRUE(Arm(a, &a->Ipv4ReconfigTimer, 500, &a->Ipv4ReconfigReferenced));
    // One reference each for the signal poll, registration retry, network request, link down and
    // IPv4 timers.
    EXPECT_EQ(a->TimerReferences, 5);

    LONGLONG start = Now();
    MPMAIN_CancelAdapterTimers(a);
    // Simulated time stands still unless something waits, so an unchanged clock proves that the
    // call did not sleep.
    EXPECT_EQ(Now(), start) << "nothing was running: no wait";
    EXPECT_EQ(a->TimerReferences, 0);
    // The interval is cleared along with the timer, because a poll re-arms for as long as its
    // interval is not 0.
    EXPECT_EQ(a->SignalPollInterval, 0u);
    EXPECT_EQ(a->Ipv4ReconfigArmed, 0u);
    // Covers two 30 s poll periods as well as the 15 s, 12 s and 500 ms deadlines.
    Sleep(60000);
    EXPECT_TRUE(SendQueue(a).empty()) << "no routine ran";
    EXPECT_EQ(a->LostSignalIndicated, 0u);
}

} // namespace
} // namespace worktest

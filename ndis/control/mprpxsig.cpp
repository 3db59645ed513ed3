// The signal-state poll as the request plans start, change and stop it. The armed poll holds one
// remove-lock reference and one timer reference of the adapter; SignalPollReferenced says that it
// does, so a set never takes a second one while the timer routine still holds the first.
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "mprpxdsp.h"

namespace
{

#define SIG_TRACE(Adapter, Level, Format, ...)                                                               \
    MP_TRACE((Adapter), kMpFileRpxSig, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kMillisecondsPerSecond = 1000;
constexpr ULONG kLongestInterval = 0x7FFFFFFF; // ms

// The poll's timer exists once the adapter's timers were set up.
BOOLEAN SIG_TimerReady(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter->SignalPollTimer.Dpc.DeferredRoutine != NULL);
}

// Takes the poll's references unless it holds them. Control-transaction lock held.
BOOLEAN SIG_HoldReferenceLocked(_Inout_ MiniportAdapter* Adapter)
{
    if (Adapter->SignalPollReferenced)
        return TRUE;
    if (!NT_SUCCESS(IoAcquireRemoveLock(Adapter->RemoveLockPointer, &Adapter->SignalPollTimer)))
    {
        SIG_TRACE(Adapter, TRACE_LEVEL_WARNING, "signal poll not armed: the adapter is going away");
        return FALSE;
    }
    InterlockedIncrement(&Adapter->TimerReferences);
    Adapter->SignalPollReferenced = 1;
    return TRUE;
}

// Gives the poll's references back. Control-transaction lock held.
void SIG_DropReferenceLocked(_Inout_ MiniportAdapter* Adapter)
{
    if (!Adapter->SignalPollReferenced)
        return;
    Adapter->SignalPollReferenced = 0;
    InterlockedDecrement(&Adapter->TimerReferences);
    IoReleaseRemoveLock(Adapter->RemoveLockPointer, &Adapter->SignalPollTimer);
}

// (Re)arms the poll with Interval ms. Control-transaction lock held.
void SIG_ArmLocked(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Interval)
{
    if (!SIG_TimerReady(Adapter))
    {
        SIG_TRACE(Adapter, TRACE_LEVEL_WARNING, "signal poll timer not set up: not armed");
        return;
    }
    if (!SIG_HoldReferenceLocked(Adapter))
        return;
    Adapter->SignalPollInterval = Interval;
    NdisSetTimer(&Adapter->SignalPollTimer, Interval);
}

} // namespace

// Starts the poll at 30 s unless it runs; RSSI threshold 5. Takes the control-transaction lock.
void MPRPX_StartSignalTimer(_In_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    if (Adapter->SignalPollInterval == 0)
        SIG_ArmLocked(Adapter, kRpxSignalDefaultInterval);
    Adapter->RssiReportThreshold = kRpxRssiReportThreshold;
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
}

// Applies a signal-state set's interval. Takes the control-transaction lock.
void MPRPX_SetSignalInterval(_In_ MiniportAdapter* Adapter, _In_ ULONG RequestedSeconds)
{
    LONG interval;
    if (RequestedSeconds == kRpxSignalDefaultRequest)
        interval = (LONG)kRpxSignalDefaultInterval;
    else if ((LONG)RequestedSeconds <= 0)
        interval = (LONG)RequestedSeconds;
    else if (RequestedSeconds > kLongestInterval / kMillisecondsPerSecond)
        interval = (LONG)kLongestInterval; // the product would not fit in 32 bits
    else
        interval = (LONG)(RequestedSeconds * kMillisecondsPerSecond);

    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    if (interval <= 0)
    {
        Adapter->SignalPollInterval = 0;
        BOOLEAN cancelled = FALSE;
        if (SIG_TimerReady(Adapter))
            NdisCancelTimer(&Adapter->SignalPollTimer, &cancelled);
        if (cancelled)
            SIG_DropReferenceLocked(Adapter);
        else
            // A routine already running sees the interval 0 and gives the references back itself.
            SIG_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "signal poll stopped: its timer was not pending");
    }
    else
    {
        SIG_ArmLocked(Adapter, (ULONG)interval);
    }
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
}

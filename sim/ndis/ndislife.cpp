// The adapter's lifecycle as NDIS runs it: initialisation (MiniportInitializeEx, the attribute
// checks, the IP interface, the restart that follows), pause and restart with their completions,
// halt (paused first, OIDs drained, what is still lent out reported), surprise removal and the
// other PnP events, shutdown, and the hang checks with the resets they ask for.
#include <cinttypes>
#include <stdexcept>

#include "sim/kernel/kernel.h"
#include "sim/ndis/ndis_internal.h"
#include "sim/net/iphlp.h"

namespace sim::ndis {

using verifier::Report;

namespace {

// The cast comes before the division so that parts of a second survive: half of kSecond gives 0.5.
double Seconds(LONGLONG units) { return (double)units / clock::kSecond; }

// A refusal by the IP stack is reported but does not stop the initialisation. The flag then stays
// false, which makes the later RemoveIpInterface do nothing.
void AddIpInterface(Adapter* adapter)
{
    try
    {
        net::AddInterface(net::Interface{adapter->luid, adapter->guid, adapter->ifIndex});
        adapter->interfaceAdded = true;
    }
    catch (const std::exception& error)
    {
        Report(Rule::ContractViolation, adapter, "the IP stack refused the interface of %s: %s",
               Describe(adapter).c_str(), error.what());
    }
}

void RemoveIpInterface(Adapter* adapter)
{
    if (!adapter->interfaceAdded)
        return;
    net::RemoveInterface(adapter->luid);
    adapter->interfaceAdded = false;
}

// NDIS's copy of the supported OID list goes with the initialisation it belongs to.
void FreeAttributeCopies(Adapter* adapter)
{
    PVOID copy;
    {
        // The pointer is taken and cleared in one locked step and freed outside it. A second call
        // finds null, so the failure, halt and initialisation paths can each call this without
        // checking.
        std::lock_guard<std::mutex> guard(adapter->lock);
        copy = adapter->oidListCopy;
        adapter->oidListCopy = nullptr;
    }
    if (copy)
    {
        KernelScope scope;
        ExFreePoolWithTag(copy, kAttrTag);
    }
}

void HangCheckDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* adapter = static_cast<Adapter*>(context);
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // A check can already be queued when the adapter pauses, resets or stops its timer, so the
        // conditions are tested again here. The lock is dropped before the miniport is called, as
        // its handler may call NDIS functions that take it.
        if (adapter->state != AdapterState::Running || adapter->resetInProgress || !adapter->hangTimerArmed)
            return;
        ++adapter->hangChecks;
    }
    BOOLEAN hung = InMiniport(adapter, [&] { return adapter->driver->chars.CheckForHangHandlerEx(adapter->context); });
    // The reset is posted so that it does not run inside the DPC. BeginReset checks the state
    // again, since it may have changed by the time the work runs.
    if (hung)
        PostWork([adapter] { BeginReset(adapter); });
}

// Ends a reset both for a miniport that finished within its handler and for one that called
// NdisMResetComplete. The flag, status and event change under one lock, so a waiter that sees the
// reset over also sees its status.
void FinishReset(Adapter* adapter, NDIS_STATUS status)
{
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        adapter->resetInProgress = false;
        adapter->resetStatus = status;
        KeSetEvent(&adapter->resetDone, IO_NO_INCREMENT, FALSE);
        NotifyLocked(adapter);
    }
    // Queued OIDs are delivered from posted work, so the miniport's OID handler is not entered
    // from inside its own completion call.
    PostWork([adapter] { DeliverQueuedOids(adapter); });
}

} // namespace

// Waiters on this adapter are woken while its lock is held, and those watching the whole system
// after it is released. Assigning the state without both calls could leave a WaitUntil asleep.
void SetState(Adapter* adapter, AdapterState state)
{
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        adapter->state = state;
        NotifyLocked(adapter);
    }
    NotifyGlobal();
}

// The list is empty until the general attributes are set, so nothing counts as supported before
// that.
bool Supports(Adapter* adapter, NDIS_OID oid)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    for (NDIS_OID supported : adapter->supportedOids)
        if (supported == oid)
            return true;
    return false;
}

// The event structure lives on this stack frame and the buffer belongs to the caller, so both are
// good only for the length of the miniport's call.
void SendPnpEvent(Adapter* adapter, NDIS_DEVICE_PNP_EVENT event, PVOID buffer, ULONG length)
{
    NET_DEVICE_PNP_EVENT pnp{};
    pnp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_DEVICE_PNP_EVENT_REVISION_1, NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1};
    pnp.PortNumber = NDIS_DEFAULT_PORT_NUMBER;
    pnp.DevicePnPEvent = event;
    pnp.InformationBuffer = buffer;
    pnp.InformationBufferLength = length;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        adapter->pnpEvents.push_back(event);
    }
    InMiniport(adapter, [&] { adapter->driver->chars.DevicePnPEventNotifyHandler(adapter->context, &pnp); });
}

NTSTATUS InitializeAdapter(Adapter* adapter)
{
    // Whatever an earlier initialisation left is cleared first, because the same adapter block is
    // used again after a stop. The attribute flags in particular must be false, or
    // NdisMSetMiniportAttributes would refuse the new attributes.
    FreeAttributeCopies(adapter);
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        adapter->registrationSet = false;
        adapter->generalSet = false;
        adapter->context = nullptr;
        adapter->supportedOids.clear();
        adapter->closing = false;
        adapter->haltedForPower = false;
        adapter->powerState = NdisDeviceStateD0;
        ++adapter->initializeCount;
    }
    // The state has to change before the miniport is called, since attributes are accepted only
    // while it is Initializing.
    SetState(adapter, AdapterState::Initializing);
    AddIpInterface(adapter);

    NDIS_MINIPORT_INIT_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1,
                         NDIS_SIZEOF_MINIPORT_INIT_PARAMETER_REVISION_1};
    parameters.IfIndex = adapter->ifIndex;
    parameters.NetLuid = adapter->luid;
    // The adapter pointer itself serves as the miniport's handle in its later calls to NDIS.
    NDIS_STATUS status = InMiniport(adapter, [&] {
        return adapter->driver->chars.InitializeHandlerEx(adapter, adapter->driver->context, &parameters);
    });
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        adapter->lastInitializeStatus = status;
    }
    // Some values, such as NDIS_STATUS_PENDING (0x103), pass NT_SUCCESS without being plain
    // success. Returned unchanged, they would make the PnP start look successful, so they become a
    // failure.
    if (status != NDIS_STATUS_SUCCESS && NT_SUCCESS(status))
    {
        Report(Rule::ContractViolation, adapter,
               "MiniportInitializeEx of %s returned 0x%08X: initialisation succeeds or fails, it does not pend",
               Describe(adapter).c_str(), (unsigned)status);
        status = NDIS_STATUS_FAILURE;
    }
    // A failed initialisation is not followed by MiniportHaltEx; the miniport cleans up after
    // itself, and NDIS undoes only its own part.
    if (status != NDIS_STATUS_SUCCESS)
    {
        SetState(adapter, AdapterState::Failed);
        RemoveIpInterface(adapter);
        FreeAttributeCopies(adapter);
        return status;
    }
    // Without registration attributes there is no context to pass to the halt handler, so the
    // miniport is not halted. No OID list can exist either, since general attributes are refused
    // before registration attributes.
    if (!adapter->registrationSet)
    {
        Report(Rule::ContractViolation, adapter,
               "MiniportInitializeEx of %s succeeded without setting its registration attributes",
               Describe(adapter).c_str());
        SetState(adapter, AdapterState::Failed);
        RemoveIpInterface(adapter);
        return STATUS_UNSUCCESSFUL;
    }
    // Here the miniport did initialise and has registered its context, so it must be halted to
    // release what it holds before the start fails.
    if (!adapter->generalSet)
    {
        Report(Rule::ContractViolation, adapter,
               "MiniportInitializeEx of %s succeeded without setting its general attributes",
               Describe(adapter).c_str());
        {
            std::lock_guard<std::mutex> guard(adapter->lock);
            ++adapter->haltCount;
            adapter->lastHaltAction = NdisHaltDeviceInitializationFailed;
        }
        SetState(adapter, AdapterState::Halting);
        InMiniport(adapter, [&] { adapter->driver->chars.HaltHandlerEx(adapter->context, NdisHaltDeviceInitializationFailed); });
        SetState(adapter, AdapterState::Failed);
        RemoveIpInterface(adapter);
        FreeAttributeCopies(adapter);
        return STATUS_UNSUCCESSFUL;
    }

    // A new adapter is Paused first and reaches Running only through RestartAdapter, which accepts
    // no other starting state.
    SetState(adapter, AdapterState::Paused);
    SeatConfig config = Config();
    if (config.powerProfileEvent)
    {
        ULONG profile = NdisPowerProfileAcOnLine;
        SendPnpEvent(adapter, NdisDevicePnPEventPowerProfileChanged, &profile, sizeof profile);
    }
    // The timer may fire before the restart is done. HangCheckDpc ignores it until the state is
    // Running.
    if (config.hangChecks)
        StartHangChecks(adapter);
    // The result is not used: when the restart fails the adapter stays Paused, and the device
    // start still succeeds.
    RestartAdapter(adapter);
    return STATUS_SUCCESS;
}

NDIS_STATUS PauseAdapter(Adapter* adapter, ULONG reason)
{
    {
        // The test and the change to Pausing happen under one lock, so two callers cannot both
        // start a pause. An adapter already paused counts as success, and any state other than
        // Running is refused.
        std::lock_guard<std::mutex> guard(adapter->lock);
        if (adapter->state == AdapterState::Paused)
            return NDIS_STATUS_SUCCESS;
        if (adapter->state != AdapterState::Running)
            return NDIS_STATUS_FAILURE;
        adapter->state = AdapterState::Pausing;
        NotifyLocked(adapter);
    }
    NotifyGlobal();
    LONGLONG drain = Config().drainTimeout;

    // Nothing more is sent, and the protocol gives back what it holds, before the miniport pauses.
    if (!WaitUntil(adapter, [adapter] { return adapter->sendCalls == 0; }, drain))
        Report(Rule::ContractViolation, adapter, "pausing %s: a send call has not returned after %.0f s",
               Describe(adapter).c_str(), Seconds(drain));
    // A timeout here is reported and the pause carries on, so one list that is not returned cannot
    // block a halt for ever.
    if (!WaitUntil(adapter, [adapter] { return adapter->receivesOut.empty(); }, drain))
    {
        size_t held;
        {
            std::lock_guard<std::mutex> guard(adapter->lock);
            held = adapter->receivesOut.size();
        }
        Report(Rule::ContractViolation, adapter,
               "pausing %s: the protocol still holds %zu received lists after %.0f s", Describe(adapter).c_str(), held,
               Seconds(drain));
    }

    NDIS_MINIPORT_PAUSE_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1,
                         NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1};
    parameters.PauseReason = reason;
    {
        // The flag is set and the event cleared before the handler runs, because the miniport may
        // call NdisMPauseComplete before it returns. Clearing the event afterwards would lose that
        // completion.
        std::lock_guard<std::mutex> guard(adapter->lock);
        adapter->pausePending = true;
        KeClearEvent(&adapter->pauseDone);
    }
    NDIS_STATUS status =
        InMiniport(adapter, [&] { return adapter->driver->chars.PauseHandler(adapter->context, &parameters); });
    bool completedByCall;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // NdisMPauseComplete clears the flag, so finding it false here shows that the miniport
        // called it from within the handler or soon after. That is normal with a pending return
        // and reported with a plain success.
        completedByCall = !adapter->pausePending;
    }
    if (status == NDIS_STATUS_PENDING)
    {
        LARGE_INTEGER timeout;
        // A negative timeout is relative to now. If the completion has already come, the event is
        // set and the wait ends at once.
        timeout.QuadPart = -drain;
        if (KeWaitForSingleObject(&adapter->pauseDone, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
            Report(Rule::ContractViolation, adapter, "MiniportPause of %s pended and NdisMPauseComplete did not come in %.0f s",
                   Describe(adapter).c_str(), Seconds(drain));
    }
    else if (status != NDIS_STATUS_SUCCESS)
        Report(Rule::ContractViolation, adapter, "MiniportPause of %s returned 0x%08X: a pause succeeds or pends",
               Describe(adapter).c_str(), (unsigned)status);
    else if (completedByCall)
        Report(Rule::ContractViolation, adapter,
               "MiniportPause of %s returned NDIS_STATUS_SUCCESS and also called NdisMPauseComplete",
               Describe(adapter).c_str());

    size_t sends, receives;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Once this is cleared, a late NdisMPauseComplete is reported as coming from an adapter
        // that is not pausing.
        adapter->pausePending = false;
        sends = adapter->sendsOut.size();
        receives = adapter->receivesOut.size();
    }
    if (sends)
        Report(Rule::ContractViolation, adapter, "%s finished pausing with %zu sent lists not completed",
               Describe(adapter).c_str(), sends);
    if (receives)
        Report(Rule::ContractViolation, adapter, "%s finished pausing with %zu indicated lists not returned",
               Describe(adapter).c_str(), receives);
    // The adapter ends up Paused even when the miniport broke the rules above, so that a halt or a
    // restart can still go on.
    SetState(adapter, AdapterState::Paused);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS RestartAdapter(Adapter* adapter)
{
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        if (adapter->state == AdapterState::Running)
            return NDIS_STATUS_SUCCESS;
        if (adapter->state != AdapterState::Paused)
            return NDIS_STATUS_FAILURE;
        // The state, the pending flag and the event are prepared together before the handler is
        // called, as it may complete the restart before it returns.
        adapter->state = AdapterState::Restarting;
        adapter->restartPending = true;
        KeClearEvent(&adapter->restartDone);
        NotifyLocked(adapter);
    }
    NotifyGlobal();
    NDIS_MINIPORT_RESTART_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1,
                         NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1};
    NDIS_STATUS status =
        InMiniport(adapter, [&] { return adapter->driver->chars.RestartHandler(adapter->context, &parameters); });
    if (status == NDIS_STATUS_PENDING)
    {
        LONGLONG drain = Config().drainTimeout;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -drain;
        if (KeWaitForSingleObject(&adapter->restartDone, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
        {
            Report(Rule::ContractViolation, adapter,
                   "MiniportRestart of %s pended and NdisMRestartComplete did not come in %.0f s",
                   Describe(adapter).c_str(), Seconds(drain));
            status = NDIS_STATUS_FAILURE;
        }
        else
        {
            // For a pended restart the outcome is the status given to NdisMRestartComplete. A
            // timeout counts as failure, and a handler that did not pend is taken at its returned
            // value.
            std::lock_guard<std::mutex> guard(adapter->lock);
            status = adapter->restartStatus;
        }
    }
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        adapter->restartPending = false;
    }
    // A failed restart goes back to Paused, from which it can be tried again. Queued OIDs are
    // delivered in both cases, since a paused adapter also handles them.
    SetState(adapter, status == NDIS_STATUS_SUCCESS ? AdapterState::Running : AdapterState::Paused);
    DeliverQueuedOids(adapter);
    return status;
}

void HaltAdapter(Adapter* adapter, NDIS_HALT_ACTION action)
{
    LONGLONG drain = Config().drainTimeout;
    // A pause or restart the seat started finishes first.
    WaitUntil(
        adapter,
        [adapter] { return adapter->state != AdapterState::Pausing && adapter->state != AdapterState::Restarting; },
        drain);
    // The state is read only after the wait, so that a restart which has just finished is seen as
    // Running and paused before the halt.
    AdapterState state = adapter->state;
    if (state == AdapterState::Running)
        PauseAdapter(adapter, NDIS_PAUSE_MINIPORT_DEVICE_REMOVE);
    // The order keeps new resets out: first no more hang checks, then closing, which makes
    // BeginReset refuse, and only then the wait for a reset already under way.
    StopHangChecks(adapter);
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        adapter->closing = true;
    }
    if (!WaitUntil(adapter, [adapter] { return !adapter->resetInProgress; }, drain))
        Report(Rule::ContractViolation, adapter, "halting %s: its reset has not completed after %.0f s",
               Describe(adapter).c_str(), Seconds(drain));
    // Requests still queued can be ended at once, while those the miniport already has must come
    // back from it. The wait covers all three kinds: the ordinary one, the direct ones and the
    // bypass ones.
    AbortQueuedOids(adapter, NDIS_STATUS_REQUEST_ABORTED);
    if (!WaitUntil(adapter, [adapter] { return !adapter->oidAtMiniport && adapter->directAtMiniport.empty() &&
                                               adapter->bypassAtMiniport.empty(); },
                   drain))
        Report(Rule::ContractViolation, adapter, "halting %s: %zu OID requests still pending at the miniport after %.0f s",
               Describe(adapter).c_str(), OidsAtMiniport(adapter), Seconds(drain));

    // Everything NDIS lent the miniport, and everything the miniport lent NDIS, is back by now.
    size_t sends, receives;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        sends = adapter->sendsOut.size();
        receives = adapter->receivesOut.size();
    }
    if (sends)
    {
        Report(Rule::ContractViolation, adapter, "halting %s with %zu sent lists never completed",
               Describe(adapter).c_str(), sends);
        // Lists still out are dealt with before the halt handler runs, after the report has named
        // their number.
        ReclaimSends(adapter);
    }
    if (receives)
    {
        Report(Rule::ContractViolation, adapter, "halting %s with %zu indicated lists never returned",
               Describe(adapter).c_str(), receives);
        ForgetReceives(adapter);
    }

    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        ++adapter->haltCount;
        adapter->lastHaltAction = action;
    }
    SetState(adapter, AdapterState::Halting);
    InMiniport(adapter, [&] { adapter->driver->chars.HaltHandlerEx(adapter->context, action); });
    SetState(adapter, AdapterState::Halted);
    // Requests the miniport still held after the wait are given up only now, when its halt handler
    // has returned and it should no longer touch them.
    AbandonOids(adapter, NDIS_STATUS_ADAPTER_REMOVED);
    RemoveIpInterface(adapter);
    FreeAttributeCopies(adapter);
}

void SurpriseRemoveAdapter(Adapter* adapter)
{
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Recorded whatever the state, so that the later REMOVE gives the surprise-removal reason
        // to a halt. The event itself goes only to an initialised miniport, which has a context to
        // receive it.
        adapter->surpriseRemoved = true;
    }
    AdapterState state = adapter->state;
    if (state == AdapterState::Running || state == AdapterState::Paused || state == AdapterState::Pausing ||
        state == AdapterState::Restarting)
        SendPnpEvent(adapter, NdisDevicePnPEventSurpriseRemoved, nullptr, 0);
}

// A shutdown neither pauses the adapter nor changes its state; the miniport is simply told.
void ShutdownAdapter(Adapter* adapter, NDIS_SHUTDOWN_ACTION action)
{
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        ++adapter->shutdowns;
    }
    InMiniport(adapter, [&] { adapter->driver->chars.ShutdownHandlerEx(adapter->context, action); });
}

void StartHangChecks(Adapter* adapter)
{
    if (!adapter->driver->chars.CheckForHangHandlerEx)
        return;
    LONG seconds;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Initialising the timer and DPC again while they are in use would corrupt them, so a
        // second start does nothing.
        if (adapter->hangTimerArmed)
            return;
        adapter->hangTimerArmed = true;
        // An interval of zero in the registration attributes selects the default.
        seconds = adapter->registration.CheckForHangTimeInSeconds ? (LONG)adapter->registration.CheckForHangTimeInSeconds
                                                                  : (LONG)kDefaultCheckForHangSeconds;
    }
    KernelScope scope;
    KeInitializeTimer(&adapter->hangTimer);
    KeInitializeDpc(&adapter->hangDpc, HangCheckDpc, adapter);
    LARGE_INTEGER due;
    // The first due time is negative, meaning relative, and in clock units, while the period is in
    // milliseconds. An interval of 2 seconds gives a due time of -2 * kSecond and a period of
    // 2000.
    due.QuadPart = -(LONGLONG)seconds * clock::kSecond;
    KeSetTimerEx(&adapter->hangTimer, due, seconds * 1000, &adapter->hangDpc);
}

void StopHangChecks(Adapter* adapter)
{
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        if (!adapter->hangTimerArmed)
            return;
        // The flag is cleared before the timer is cancelled, so a DPC that slips through returns
        // without calling the miniport.
        adapter->hangTimerArmed = false;
    }
    // Cancelling stops future ticks, removing takes out a DPC that is queued, and flushing waits
    // for one that is running. The flush is allowed only at PASSIVE_LEVEL, hence the test.
    KeCancelTimer(&adapter->hangTimer);
    KeRemoveQueueDpc(&adapter->hangDpc);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        KeFlushQueuedDpcs();
}

NDIS_STATUS BeginReset(Adapter* adapter)
{
    if (!adapter->driver->chars.ResetHandlerEx)
        return NDIS_STATUS_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        AdapterState state = adapter->state;
        // A reset is possible while Running or Paused, but not once a halt has begun. The tests
        // and the flag share one lock, so only one reset runs at a time.
        if (adapter->closing || (state != AdapterState::Running && state != AdapterState::Paused))
            return NDIS_STATUS_ADAPTER_NOT_READY;
        if (adapter->resetInProgress)
            return NDIS_STATUS_RESET_IN_PROGRESS;
        adapter->resetInProgress = true;
        ++adapter->resets;
        // The event is cleared before the handler is called, so a completion made from inside it
        // is kept.
        KeClearEvent(&adapter->resetDone);
    }
    BOOLEAN addressingReset = FALSE;
    NDIS_STATUS status =
        InMiniport(adapter, [&] { return adapter->driver->chars.ResetHandlerEx(adapter->context, &addressingReset); });
    if (status != NDIS_STATUS_PENDING)
    {
        bool stillInProgress;
        {
            std::lock_guard<std::mutex> guard(adapter->lock);
            // A handler that did not pend should leave the flag set for FinishReset to clear. If
            // it is already false, the miniport has called NdisMResetComplete as well, and
            // finishing again would end the same reset twice.
            stillInProgress = adapter->resetInProgress;
        }
        if (stillInProgress)
            FinishReset(adapter, status);
        else
            Report(Rule::ContractViolation, adapter,
                   "MiniportResetEx of %s returned 0x%08X and also called NdisMResetComplete", Describe(adapter).c_str(),
                   (unsigned)status);
    }
    return status;
}

} // namespace sim::ndis

using namespace sim::ndis;
using sim::verifier::Report;

void NdisMPauseComplete(NDIS_HANDLE MiniportAdapterHandle)
{
    Adapter* adapter = AdapterFromHandle(MiniportAdapterHandle, "NdisMPauseComplete");
    if (!adapter)
        return;
    bool pending;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Reading and clearing the flag in one locked step lets only the first completion set the
        // event. A second call, or one after the timeout, finds it false and is reported.
        pending = adapter->pausePending;
        adapter->pausePending = false;
        if (pending)
            KeSetEvent(&adapter->pauseDone, IO_NO_INCREMENT, FALSE);
    }
    if (!pending)
        Report(Rule::ContractViolation, adapter, "NdisMPauseComplete for %s, which is not pausing",
               Describe(adapter).c_str());
}

void NdisMRestartComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status)
{
    Adapter* adapter = AdapterFromHandle(MiniportAdapterHandle, "NdisMRestartComplete");
    if (!adapter)
        return;
    bool pending;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        pending = adapter->restartPending;
        adapter->restartPending = false;
        if (pending)
        {
            // The status is stored before the event is set, because RestartAdapter reads it as
            // soon as it wakes.
            adapter->restartStatus = Status;
            KeSetEvent(&adapter->restartDone, IO_NO_INCREMENT, FALSE);
        }
    }
    if (!pending)
        Report(Rule::ContractViolation, adapter, "NdisMRestartComplete for %s, which is not restarting",
               Describe(adapter).c_str());
}

void NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset)
{
    UNREFERENCED_PARAMETER(AddressingReset);
    Adapter* adapter = AdapterFromHandle(MiniportAdapterHandle, "NdisMResetComplete");
    if (!adapter)
        return;
    bool inProgress;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // The flag is only read here; FinishReset clears it. A completion without a reset must
        // stop at the report, or it would set the event and deliver queued OIDs for nothing.
        inProgress = adapter->resetInProgress;
    }
    if (!inProgress)
    {
        Report(Rule::ContractViolation, adapter, "NdisMResetComplete for %s, which is not resetting",
               Describe(adapter).c_str());
        return;
    }
    FinishReset(adapter, Status);
}

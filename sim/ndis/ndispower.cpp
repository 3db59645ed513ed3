// NDIS's IRP_MJ_POWER handler (the entry a miniport that hooks the table passes IRPs on to). As
// the power policy owner of its FDO it turns system power IRPs into device power requests, and a
// device power change into what the miniport is told: paused and OID_PNP_SET_POWER when the
// miniport stays initialised across a suspend (NO_HALT_ON_SUSPEND), halted and initialised again
// otherwise. OID_PNP_QUERY_POWER asks the miniport before the system sleeps; a failure vetoes.
// Everything here runs at PASSIVE_LEVEL (NDIS's FDO is power-pageable).
#include "sim/ndis/ndis_internal.h"

namespace sim::ndis {

namespace {

// Guards everything here that would call into the miniport; an adapter that is halted or not yet
// up only has its power state tracked and its IRPs passed on.
bool Initialised(Adapter* adapter)
{
    AdapterState state = adapter->state;
    return state == AdapterState::Paused || state == AdapterState::Running || state == AdapterState::Pausing ||
           state == AdapterState::Restarting;
}

NTSTATUS PassDown(Adapter* adapter, PIRP irp)
{
    // Has to come before the stack location is skipped, while the current location is still this
    // driver's. The IRP must not be touched after PoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(adapter->lower, irp);
}

NTSTATUS CompletePower(PIRP irp, NTSTATUS status)
{
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the parameter and not the IRP's field, as the IRP may be gone once it is completed.
    return status;
}

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    // ForwardAndWait waits only if PoCallDriver returned STATUS_PENDING, so the event is needed
    // only then.
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion here and gives the IRP back to ForwardAndWait, whose caller must finish it
    // with CompletePower.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(Adapter* adapter, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Copied and not skipped, because the completion routine is stored in the next stack location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = PoCallDriver(adapter->lower, irp);
    if (status == STATUS_PENDING)
    {
        // The wait has no timeout because the event lives on this stack and the completion routine
        // writes to it.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

void DeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// A device power IRP for the adapter's stack, waited for.
void RequestDevicePower(Adapter* adapter, DEVICE_POWER_STATE state)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    POWER_STATE power;
    power.DeviceState = state;
    // STATUS_PENDING means the IRP was sent and the callback will run. Any other status means no
    // callback, and a wait would never end. The IRP goes to the device's stack and so comes back
    // through DeviceSetPower.
    if (PoRequestPowerIrp(adapter->pdo, IRP_MN_SET_POWER, power, DeviceRequestDone, &event, nullptr) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
}

void SetPowerOid(Adapter* adapter, NDIS_DEVICE_POWER_STATE state)
{
    // Skipped for a miniport that does not support the OID. The answer is ignored, so a failure or
    // timeout does not hold up the power change.
    if (Supports(adapter, OID_PNP_SET_POWER))
        InternalOid(adapter, NdisRequestSetInformation, OID_PNP_SET_POWER, &state, sizeof state, Config().drainTimeout);
}

// The adapter leaves D0: paused, then told (or halted).
void PowerDown(Adapter* adapter, NDIS_DEVICE_POWER_STATE state)
{
    if (Initialised(adapter))
    {
        // Read before PauseAdapter changes the state. An adapter that was already paused must stay
        // paused after the resume, so PowerUp restarts only if this was true.
        bool wasRunning = adapter->state == AdapterState::Running;
        if (wasRunning)
            PauseAdapter(adapter, NDIS_PAUSE_LOW_POWER);
        bool staysInitialised;
        {
            std::lock_guard<std::mutex> guard(adapter->lock);
            adapter->pausedForPower = wasRunning;
            staysInitialised = (adapter->registration.AttributeFlags & NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND) != 0;
        }
        if (staysInitialised)
            SetPowerOid(adapter, state);
        else
        {
            // Noted after the halt, so that PowerUp initialises the adapter again instead of
            // sending OID_PNP_SET_POWER.
            HaltAdapter(adapter, NdisHaltDevicePoweredDown);
            std::lock_guard<std::mutex> guard(adapter->lock);
            adapter->haltedForPower = true;
        }
    }
    // Also reached when the adapter was not initialised, so the tracked state follows the device
    // either way.
    std::lock_guard<std::mutex> guard(adapter->lock);
    adapter->powerState = state;
}

// The adapter is back in D0: told (or initialised again), then restarted.
void PowerUp(Adapter* adapter)
{
    bool reinitialise, restart;
    {
        // The flags are read and cleared together, so a later power-up does not repeat a restart
        // or initialisation.
        std::lock_guard<std::mutex> guard(adapter->lock);
        reinitialise = adapter->haltedForPower;
        restart = adapter->pausedForPower;
        adapter->haltedForPower = false;
        adapter->pausedForPower = false;
        adapter->powerState = NdisDeviceStateD0;
    }
    if (reinitialise)
    {
        InitializeAdapter(adapter);
        return;
    }
    if (!Initialised(adapter))
        return;
    // The miniport learns it is back in D0 before it is restarted. An adapter that was paused
    // before the suspend gets only this.
    SetPowerOid(adapter, NdisDeviceStateD0);
    if (restart)
        RestartAdapter(adapter);
}

NTSTATUS SystemSetPower(Adapter* adapter, PIRP irp, SYSTEM_POWER_STATE state)
{
    if (state == PowerSystemWorking)
    {
        // On wake the lower drivers go first, and D0 is requested only if they succeeded and the
        // device is not in D0 already.
        NTSTATUS status = ForwardAndWait(adapter, irp);
        bool asleep;
        {
            std::lock_guard<std::mutex> guard(adapter->lock);
            asleep = adapter->powerState != NdisDeviceStateD0;
        }
        if (NT_SUCCESS(status) && asleep)
            RequestDevicePower(adapter, PowerDeviceD0);
        return CompletePower(irp, status);
    }
    bool awake;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        awake = adapter->powerState == NdisDeviceStateD0;
    }
    if (Initialised(adapter))
    {
        // Shutdown notice comes first, while the device still has power. On this path the device
        // is powered down before the system IRP is passed on, the reverse of waking.
        if (state == PowerSystemShutdown)
            ShutdownAdapter(adapter, NdisShutdownPowerOff);
        if (awake)
            RequestDevicePower(adapter, PowerDeviceD3);
    }
    return PassDown(adapter, irp);
}

NTSTATUS DeviceSetPower(Adapter* adapter, PIRP irp, DEVICE_POWER_STATE state)
{
    NDIS_DEVICE_POWER_STATE current;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        current = adapter->powerState;
    }
    POWER_STATE power;
    power.DeviceState = state;
    if (state == PowerDeviceD0 && current != NdisDeviceStateD0)
    {
        // The lower drivers must restore power before PowerUp lets the miniport touch its
        // hardware. If they fail, the miniport is not told and the tracked state stays low.
        NTSTATUS status = ForwardAndWait(adapter, irp);
        if (NT_SUCCESS(status))
        {
            PowerUp(adapter);
            PoSetPowerState(adapter->fdo, DevicePowerState, power);
        }
        return CompletePower(irp, status);
    }
    // Only a move out of D0 is acted on. Going from D2 to D3, or to D0 when already there, just
    // passes down. The cast works because both enumerations number D0 to D3 alike.
    if (state > PowerDeviceD0 && state < PowerDeviceMaximum && current == NdisDeviceStateD0)
    {
        PowerDown(adapter, (NDIS_DEVICE_POWER_STATE)state);
        PoSetPowerState(adapter->fdo, DevicePowerState, power);
    }
    return PassDown(adapter, irp);
}

} // namespace

NTSTATUS NdisDispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    Adapter* adapter = AdapterOfFdo(device);
    if (!adapter)
        return CompletePower(irp, STATUS_INVALID_DEVICE_REQUEST);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool system = stack->Parameters.Power.Type == SystemPowerState;
    switch (stack->MinorFunction)
    {
    case IRP_MN_SET_POWER:
        if (system)
            return SystemSetPower(adapter, irp, stack->Parameters.Power.State.SystemState);
        return DeviceSetPower(adapter, irp, stack->Parameters.Power.State.DeviceState);
    case IRP_MN_QUERY_POWER:
        // Asks only about system sleep; device queries, a query for the working state and
        // miniports without the OID go straight down.
        if (system && stack->Parameters.Power.State.SystemState != PowerSystemWorking && Initialised(adapter) &&
            Supports(adapter, OID_PNP_QUERY_POWER))
        {
            // The proposed state is D3 whichever sleep state is queried, matching the D3 that
            // SystemSetPower requests.
            NDIS_DEVICE_POWER_STATE target = NdisDeviceStateD3;
            OidResult answer = InternalOid(adapter, NdisRequestQueryInformation, OID_PNP_QUERY_POWER, &target,
                                           sizeof target, Config().drainTimeout);
            // No answer within the drain timeout counts as a refusal, just as a failure status
            // does.
            if (!answer.completed || answer.status != NDIS_STATUS_SUCCESS)
                return CompletePower(irp, STATUS_UNSUCCESSFUL);
        }
        return PassDown(adapter, irp);
    default:
        return PassDown(adapter, irp);
    }
}

} // namespace sim::ndis

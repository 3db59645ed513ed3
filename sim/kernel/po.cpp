// The power manager: system power transitions sent down every started stack, device power
// requests (PoRequestPowerIrp) delivered at the top of a device's stack with their completion
// callbacks, and the power states devices report. Requests made at raised IRQL are delivered by
// the power manager's own thread at PASSIVE_LEVEL.
#include <wdm.h>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "io_internal.h"
#include "kernel.h"
#include "pnp_internal.h"
#include "po.h"
#include "sched.h"
#include "verifier.h"

using sim::verifier::Report;
using sim::verifier::Rule;

namespace sim::po
{

namespace
{

// One PoRequestPowerIrp in flight.
struct PowerRequest
{
    // Handed back to the callback unchanged; the IRP itself goes to the top of this device's
    // stack, which may be another object.
    PDEVICE_OBJECT device; // as the caller named it
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE callback;
    PVOID context;
    PDRIVER_OBJECT requester; // the callback runs in this driver's scope
    // Index returned by RecordIrp, so RequestCompletion can write the final status into the same
    // log entry.
    size_t record;
};

// A request waiting for DeliveryThread. The reference on top, taken in PoRequestPowerIrp, travels
// with the entry and is dropped after the IRP has been sent.
struct Delivery
{
    PDEVICE_OBJECT top; // referenced
    PIRP irp;
};

// What PoSetPowerState last recorded for one device. The defaults are what a device's first call
// gets back as its previous state.
struct DeviceStates
{
    DEVICE_POWER_STATE device = PowerDeviceD0;
    SYSTEM_POWER_STATE system = PowerSystemWorking;
};

// Two locks split this state: lock guards the fields from systemState to outstanding, queueLock
// guards queue and stopping. They are not nested, and neither is held while a driver is called,
// because drivers call back into routines that take them.
struct PowerManager
{
    std::mutex lock;
    SYSTEM_POWER_STATE systemState = PowerSystemWorking;
    std::map<PDEVICE_OBJECT, DeviceStates> states;
    std::vector<PowerStateRecord> stateLog;
    ULONG64 startNextCount = 0;
    NTSTATUS failStatus = STATUS_SUCCESS;
    ULONG failCount = 0;
    // Raised before a requested IRP is sent and lowered in RequestCompletion, after the callback
    // has returned.
    size_t outstanding = 0;

    std::mutex queueLock;
    std::deque<Delivery> queue;
    // Auto-resetting: several signals that arrive before the thread wakes merge into one.
    KEVENT queueEvent;
    bool stopping = false;
    PKTHREAD thread = nullptr;
};

PowerManager& P()
{
    static PowerManager manager;
    return manager;
}

// Delivers raised-IRQL requests at PASSIVE_LEVEL, in the order they were made.
void DeliveryThread()
{
    for (;;)
    {
        KeWaitForSingleObject(&P().queueEvent, Executive, KernelMode, FALSE, nullptr);
        // One wake may stand for several pushes, so the queue is emptied before the next wait.
        for (;;)
        {
            Delivery delivery;
            {
                std::lock_guard<std::mutex> guard(P().queueLock);
                if (P().queue.empty())
                    break;
                delivery = P().queue.front();
                P().queue.pop_front();
            }
            // Sent with queueLock released: the driver may request another power IRP from its
            // dispatch routine, and that request may need the queue.
            IoCallDriver(delivery.top, delivery.irp);
            ObDereferenceObject(delivery.top);
        }
        // Stopping takes effect only with an empty queue. A request pushed after the loop above
        // sets the event after its push, so the next wait returns and it is still delivered.
        std::lock_guard<std::mutex> guard(P().queueLock);
        if (P().stopping && P().queue.empty())
            return;
    }
}

// Completion of a requested power IRP: the caller's callback, then the IRP is freed.
NTSTATUS RequestCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    // Owns both the request and the IRP: each is released here exactly once, and the callback must
    // not keep the status block it is given, which lies inside the IRP.
    auto* request = static_cast<PowerRequest*>(context);
    if (request->callback)
    {
        // The callback may run on another thread, in the midst of another driver's code, so the
        // requester saved at the call is made current for it.
        verifier::DriverScope scope(request->requester);
        request->callback(request->device, request->minor, request->state, request->context, &irp->IoStatus);
    }
    pnp::CompleteIrpRecord(request->record, irp->IoStatus.Status);
    IoFreeIrp(irp);
    {
        std::lock_guard<std::mutex> guard(P().lock);
        --P().outstanding;
    }
    delete request;
    // The IRP is already freed; this status makes the I/O manager stop completion processing
    // without touching it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

POWER_ACTION ActionFor(SYSTEM_POWER_STATE state)
{
    switch (state)
    {
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
    case PowerSystemSleeping3:
        return PowerActionSleep;
    case PowerSystemHibernate:
        return PowerActionHibernate;
    case PowerSystemShutdown:
        return PowerActionShutdownOff;
    default:
        return PowerActionNone;
    }
}

// One system power IRP to the top of a node's stack, waited for (on the PnP worker).
NTSTATUS SendSystemIrp(pnp::Node node, UCHAR minor, SYSTEM_POWER_STATE target, SYSTEM_POWER_STATE current,
                       POWER_ACTION action)
{
    PDEVICE_OBJECT pdo = pnp::Pdo(node);
    if (!pdo)
        return STATUS_NO_SUCH_DEVICE;
    // The reference keeps the top device alive through the wait and the report below.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    pnp::IrpRecord record;
    record.origin = pnp::IrpOrigin::PowerManager;
    record.pdo = pdo;
    record.detail = SystemPowerState;
    record.powerState.SystemState = target;
    IO_STATUS_BLOCK result = pnp::SendIrpAndWait(
        top, IRP_MJ_POWER, minor,
        [&](PIO_STACK_LOCATION stack)
        {
            // The context is a union of bit fields over a ULONG; clearing the whole word first
            // leaves no stray bits in the fields not set here.
            SYSTEM_POWER_STATE_CONTEXT context;
            context.ContextAsUlong = 0;
            context.TargetSystemState = target;
            context.EffectiveInitialSystemState = current;
            context.CurrentSystemState = current;
            stack->Parameters.Power.SystemPowerStateContext = context;
            stack->Parameters.Power.Type = SystemPowerState;
            stack->Parameters.Power.State.SystemState = target;
            stack->Parameters.Power.ShutdownType = action;
        },
        record, true);
    // Only a failed set is reported, since failing a query is a driver's legitimate veto. The
    // enumeration starts S0 at 1, so PowerSystemSleeping3, which is 4, prints as S3.
    if (minor == IRP_MN_SET_POWER && !NT_SUCCESS(result.Status))
        Report(Rule::ContractViolation, top,
               "a driver failed the system IRP_MN_SET_POWER S%d of %s with 0x%08x", (int)target - 1,
               registry::Narrow(io::DeviceName(top)).c_str(), (unsigned)result.Status);
    ObDereferenceObject(top);
    return result.Status;
}

// On the PnP worker: one transition between S0 and a sleep state.
NTSTATUS Transition(SYSTEM_POWER_STATE target)
{
    SYSTEM_POWER_STATE current;
    {
        // Copied and unlocked before any IRP goes out: drivers handling these IRPs may call
        // PoSetPowerState, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(P().lock);
        current = P().systemState;
    }
    // One list serves the query and the set pass, so both address the same nodes.
    std::vector<pnp::Node> topDown = pnp::StartedNodesTopDown();
    if (target == PowerSystemWorking)
    {
        // On waking the action comes from the state being left: returning from S3 carries
        // PowerActionSleep, where the target S0 would give PowerActionNone.
        POWER_ACTION action = ActionFor(current);
        // Results are not examined: waking cannot be vetoed, and the machine counts as working
        // afterwards whatever a driver returned.
        for (pnp::Node node : topDown)
            SendSystemIrp(node, IRP_MN_SET_POWER, PowerSystemWorking, current, action);
    }
    else
    {
        POWER_ACTION action = ActionFor(target);
        std::vector<pnp::Node> queried;
        for (auto it = topDown.rbegin(); it != topDown.rend(); ++it)
        {
            NTSTATUS status = SendSystemIrp(*it, IRP_MN_QUERY_POWER, target, current, action);
            // Added before the status is checked, so the stack that vetoed is also told to stay.
            // With nodes A, B, C top down and B refusing, C and B were queried; the walk back
            // sends the set to B, then C, and A hears nothing.
            queried.push_back(*it);
            if (!NT_SUCCESS(status))
            {
                // Vetoed: everyone who saw the query hears that the system stays where it is.
                for (auto back = queried.rbegin(); back != queried.rend(); ++back)
                    SendSystemIrp(*back, IRP_MN_SET_POWER, current, current, action);
                return status;
            }
        }
        for (auto it = topDown.rbegin(); it != topDown.rend(); ++it)
            SendSystemIrp(*it, IRP_MN_SET_POWER, target, current, action);
    }
    std::lock_guard<std::mutex> guard(P().lock);
    // Changed only after the last IRP has completed, so SystemState() reports the old state during
    // a transition, and a veto leaves it untouched.
    P().systemState = target;
    return STATUS_SUCCESS;
}

void PoBoot(const KernelConfig&)
{
    // The manager is a static that outlives one boot, so everything a previous run left, including
    // a pending failure injection, is reset here.
    PowerManager& p = P();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        p.systemState = PowerSystemWorking;
        p.states.clear();
        p.stateLog.clear();
        p.startNextCount = 0;
        p.failStatus = STATUS_SUCCESS;
        p.failCount = 0;
        p.outstanding = 0;
    }
    {
        std::lock_guard<std::mutex> guard(p.queueLock);
        p.queue.clear();
        p.stopping = false;
    }
    // Must precede the thread's start, because DeliveryThread waits on this event at once.
    KeInitializeEvent(&p.queueEvent, SynchronizationEvent, FALSE);
    p.thread = ps::StartThread("power", DeliveryThread, nullptr);
}

void PoShutdown()
{
    PowerManager& p = P();
    // No thread means there is nothing to stop; clearing the pointer at the end makes a repeated
    // call harmless.
    if (!p.thread)
        return;
    {
        std::lock_guard<std::mutex> guard(p.queueLock);
        p.stopping = true;
    }
    // Signalled after stopping is set, so the woken thread sees the flag. It drains what is queued
    // before it exits, and the wait below lasts until then.
    KeSetEvent(&p.queueEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(p.thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(p.thread);
    p.thread = nullptr;
}

// Up before the PnP manager and down after it: removing devices at teardown may request power IRPs.
const SubsystemHook g_poHook(order::Pnp - 1, "power manager", PoBoot, PoShutdown);

} // namespace

SYSTEM_POWER_STATE SystemState()
{
    std::lock_guard<std::mutex> guard(P().lock);
    return P().systemState;
}

NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE target)
{
    // Accepts S0 to S5, the values 1 to 6.
    if (target <= PowerSystemUnspecified || target >= PowerSystemMaximum)
        return STATUS_INVALID_PARAMETER_1;
    NTSTATUS status = STATUS_SUCCESS;
    // The lambda refers to this frame's status and target, so it must have finished before
    // RunOnWorker returns.
    pnp::RunOnWorker(
        [&]
        {
            // Read on the worker rather than before the hand-over, so a transition that ran in
            // between is taken into account.
            SYSTEM_POWER_STATE current = SystemState();
            if (current == target)
                return;
            // From S3 to hibernate, for example, the machine first wakes to S0 and then queries
            // for hibernate; a veto at that point leaves it in S0, not back in S3.
            if (current != PowerSystemWorking && target != PowerSystemWorking)
            {
                status = Transition(PowerSystemWorking);
                if (!NT_SUCCESS(status))
                    return;
            }
            status = Transition(target);
        });
    return status;
}

DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(P().lock);
    // Looked up with find, so asking about an unknown device adds no entry.
    auto found = P().states.find(device);
    return found == P().states.end() ? PowerDeviceD0 : found->second.device;
}

std::vector<PowerStateRecord> PowerStateLog()
{
    std::lock_guard<std::mutex> guard(P().lock);
    return P().stateLog;
}

void ClearPowerStateLog()
{
    std::lock_guard<std::mutex> guard(P().lock);
    P().stateLog.clear();
}

ULONG64 StartNextPowerIrpCount()
{
    std::lock_guard<std::mutex> guard(P().lock);
    return P().startNextCount;
}

void FailPowerRequests(NTSTATUS status, ULONG count)
{
    std::lock_guard<std::mutex> guard(P().lock);
    // Replaces any earlier setting; a count of 0 switches the injection off, and kFailForever is
    // never counted down.
    P().failStatus = status;
    P().failCount = count;
}

size_t OutstandingPowerRequests()
{
    std::lock_guard<std::mutex> guard(P().lock);
    return P().outstanding;
}

void ForgetDevice(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(P().lock);
    // States are keyed by address, so a later device object at the same address must not inherit
    // them. Log entries for the device stay.
    P().states.erase(device);
}

} // namespace sim::po

// ---------------------------------------------------------------------------------------------
// The driver-facing routines

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    using namespace sim::po;
    if (Irp)
        *Irp = nullptr;
    if (!DeviceObject)
        return STATUS_INVALID_PARAMETER_1;
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    {
        // Checked after the arguments, so a call with invalid parameters does not use up an
        // injected failure.
        std::lock_guard<std::mutex> guard(P().lock);
        if (P().failCount)
        {
            if (P().failCount != sim::verifier::kFailForever)
                --P().failCount;
            return P().failStatus;
        }
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    // Sized for the top device, so each driver in the stack has a location of its own.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp)
    {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = MinorFunction;
    // Wait-wake has its own parameter layout and carries a system state; the other two minors
    // carry a device state.
    if (MinorFunction == IRP_MN_WAIT_WAKE)
        stack->Parameters.WaitWake.PowerState = PowerState.SystemState;
    else
    {
        stack->Parameters.Power.SystemContext = 0;
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State = PowerState;
        stack->Parameters.Power.ShutdownType = PowerActionNone;
    }

    sim::pnp::IrpRecord record;
    record.origin = sim::pnp::IrpOrigin::PowerRequest;
    record.device = top;
    record.pdo = sim::pnp::StackPdo(top);
    record.major = IRP_MJ_POWER;
    record.minor = MinorFunction;
    record.detail = MinorFunction == IRP_MN_WAIT_WAKE ? SystemPowerState : DevicePowerState;
    record.powerState = PowerState;
    // Freed by RequestCompletion. The current driver is captured now because a queued request is
    // sent from the power manager's thread.
    auto* request = new PowerRequest{DeviceObject,
                                     MinorFunction,
                                     PowerState,
                                     CompletionFunction,
                                     Context,
                                     sim::verifier::CurrentDriver(),
                                     0};
    request->record = sim::pnp::RecordIrp(record);
    {
        // Counted before sending: the IRP can complete inside IoCallDriver, and a decrement that
        // came first would wrap the unsigned count.
        std::lock_guard<std::mutex> guard(P().lock);
        ++P().outstanding;
    }
    // Invoked on success, error and cancel alike; an outcome left out would leak the request and
    // keep it outstanding.
    IoSetCompletionRoutine(irp, RequestCompletion, request, TRUE, TRUE, TRUE);
    // Stored before sending, because the IRP may already be completed and freed when IoCallDriver
    // returns. From there on this function must not touch it.
    if (Irp)
        *Irp = irp;

    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
    {
        IoCallDriver(top, irp);
        ObDereferenceObject(top);
    }
    else
    {
        {
            std::lock_guard<std::mutex> guard(P().queueLock);
            P().queue.push_back(Delivery{top, irp});
        }
        // Set after the push, so the woken thread finds the entry; the reference on top now
        // belongs to the queue.
        KeSetEvent(&P().queueEvent, IO_NO_INCREMENT, FALSE);
    }
    // Returned even if the IRP has already completed; its real outcome reaches the caller through
    // the callback.
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // Everything the log needs is read before the call, since the IRP may be gone afterwards. A
    // wrong major code is reported, yet the IRP is still passed on.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    if (next->MajorFunction != IRP_MJ_POWER)
        Report(Rule::ContractViolation, Irp,
               "PoCallDriver with an IRP whose next location is major 0x%x, not IRP_MJ_POWER",
               next->MajorFunction);
    sim::pnp::IrpRecord record;
    record.origin = sim::pnp::IrpOrigin::PoCallDriver;
    record.device = DeviceObject;
    record.pdo = sim::pnp::StackPdo(DeviceObject);
    record.major = next->MajorFunction;
    record.minor = next->MinorFunction;
    if (next->MinorFunction == IRP_MN_WAIT_WAKE)
    {
        record.detail = SystemPowerState;
        record.powerState.SystemState = next->Parameters.WaitWake.PowerState;
    }
    else
    {
        record.detail = next->Parameters.Power.Type;
        record.powerState = next->Parameters.Power.State;
    }
    size_t index = sim::pnp::RecordIrp(record);
    NTSTATUS status = IoCallDriver(DeviceObject, Irp);
    // This is what the call returned, so a request still in progress is logged as STATUS_PENDING,
    // not with its final status.
    sim::pnp::CompleteIrpRecord(index, status);
    return status;
}

void PoStartNextPowerIrp(PIRP Irp)
{
    using namespace sim::po;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction != IRP_MJ_POWER)
        Report(Rule::ContractViolation, Irp,
               "PoStartNextPowerIrp with an IRP of major 0x%x, not IRP_MJ_POWER", stack->MajorFunction);
    // No IRP is held back or started here; the call is only checked and counted.
    std::lock_guard<std::mutex> guard(P().lock);
    ++P().startNextCount;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    using namespace sim::po;
    POWER_STATE previous{};
    std::lock_guard<std::mutex> guard(P().lock);
    // Creates the entry with its defaults on first use: a first report of D3 returns D0, and a
    // following report of D0 returns D3. Only the half chosen by Type changes.
    DeviceStates& states = P().states[DeviceObject];
    if (Type == DevicePowerState)
    {
        previous.DeviceState = states.device;
        states.device = State.DeviceState;
    }
    else
    {
        previous.SystemState = states.system;
        states.system = State.SystemState;
    }
    // Appended under the same lock as the change, so the log order matches the order in which
    // states changed.
    P().stateLog.push_back(PowerStateRecord{DeviceObject, Type, State, previous});
    return previous;
}

// Cancellation: the global cancel spin lock and IoCancelIrp.
#include <wdm.h>

#include <algorithm>

#include "io_internal.h"
#include "sched.h"
#include "verifier.h"

namespace {

using sim::verifier::Report;
using sim::verifier::Rule;

constexpr const char* kCancelLockKind = "cancel spin lock";

KSPIN_LOCK g_cancelLock = 0;

bool CancelLockHeldHere()
{
    std::vector<const void*> held = sim::verifier::HeldLocks();
    return std::find(held.begin(), held.end(), (const void*)&g_cancelLock) != held.end();
}

} // namespace

namespace sim::io::detail {
void BootCancel() { KeInitializeSpinLock(&g_cancelLock); }
} // namespace sim::io::detail

// Raises to DISPATCH_LEVEL and takes the cancel spin lock.
void IoAcquireCancelSpinLock(PKIRQL Irql) { *Irql = sim::ke::AcquireSpinLock(&g_cancelLock, kCancelLockKind); }

void IoReleaseCancelSpinLock(KIRQL Irql) { sim::ke::ReleaseSpinLock(&g_cancelLock, kCancelLockKind, Irql); }

// Marks the IRP cancelled and, if it has a cancel routine, calls it once with the cancel spin lock
// held (the routine releases it). Any IRQL up to DISPATCH_LEVEL.
BOOLEAN IoCancelIrp(PIRP Irp)
{
    sim::io::IrpState state = sim::io::QueryIrpState(Irp);
    if (state == sim::io::IrpState::Freed)
    {
        Report(Rule::ContractViolation, Irp, "IoCancelIrp of an IRP that was freed");
        return FALSE;
    }
    // Cancel is visible before the routine is taken, so a driver that sets a routine and then
    // tests Cancel sees one or the other.
    __atomic_store_n(&Irp->Cancel, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, NULL);
    if (routine == NULL)
    {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount + 1 || state == sim::io::IrpState::CompletedToTop)
        Report(Rule::ContractViolation, Irp, "IoCancelIrp found a cancel routine on an IRP already completed");
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation >= 1 && Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : NULL;
    {
        sim::verifier::DriverScope scope(device != NULL ? device->DriverObject : sim::verifier::CurrentDriver());
        routine(device, Irp);
    }
    if (CancelLockHeldHere())
    {
        Report(Rule::ContractViolation, Irp, "cancel routine %p returned without releasing the cancel spin lock",
               (void*)routine);
        IoReleaseCancelSpinLock(irql);
    }
    return TRUE;
}

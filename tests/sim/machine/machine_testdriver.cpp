// The machine tests' function driver, written as a kernel driver.
#include "machine_testdriver.h"

namespace machinetest
{

namespace
{

// Written little-endian, these bytes lie in memory as 4d 46 44 4f, which is how the text beside it
// reads in a dump.
constexpr ULONG kFdoMagic = 0x4f44464d; // "MFDO"
// Pool tags are stored low byte first, so the reversed literal shows as "Leak" in a pool listing.
constexpr ULONG kLeakTag = 'kaeL';

// Per-device state, living in the device extension that AddDevice sizes for it. IoCreateDevice
// zeroes the extension, so removed starts FALSE and link.Buffer null, and the PnP code relies on
// both. The structure disappears with IoDeleteDevice, so nothing may use it after that call.
struct Fdo
{
    ULONG magic;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    // Set on surprise removal or removal and not cleared again; from then on creates, reads,
    // writes and controls end with STATUS_DELETE_PENDING.
    BOOLEAN removed;
    // A null Buffer means the interface is not registered yet; otherwise the string is owned here
    // and freed on removal.
    UNICODE_STRING link;
    KSPIN_LOCK lock; // guards heldReads
    LIST_ENTRY heldReads;
};

Fdo* FdoOf(PDEVICE_OBJECT device)
{
    return static_cast<Fdo*>(device->DeviceExtension);
}

// Once IoCompleteRequest runs, the IRP no longer belongs to the driver, so the return value comes
// from the parameter and not from irp->IoStatus.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this driver, so the IRP stays
// valid for ForwardAndWait and its caller, who must complete it again.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    // The event lives on this stack, so the function must not return before SignalEvent has set
    // it. The wait is unconditional for that reason, and KernelMode keeps the stack resident
    // meanwhile.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE flags ask for the callback on success, error and cancel; leaving one out
    // could make the wait below endless.
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    IoCallDriver(lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

void CancelHeldRead(PDEVICE_OBJECT device, PIRP irp)
{
    // A cancel routine is entered with the system cancel lock held and must release it at the IRQL
    // saved in the IRP. Releasing it first also means it is never held together with fdo->lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Fdo* fdo = FdoOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&fdo->lock, &irql);
    // The entry is still linked here: FlushHeldReads and DispatchRead unlink an IRP only when they
    // take its cancel routine away themselves, which they can no longer do once cancellation has
    // claimed it.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&fdo->lock, irql);
    Complete(irp, STATUS_CANCELLED);
}

// Completes every held read with status (their cancel routines no longer run).
void FlushHeldReads(Fdo* fdo, NTSTATUS status)
{
    for (;;)
    {
        KIRQL irql;
        KeAcquireSpinLock(&fdo->lock, &irql);
        PIRP irp = nullptr;
        for (PLIST_ENTRY entry = fdo->heldReads.Flink; entry != &fdo->heldReads; entry = entry->Flink)
        {
            PIRP candidate = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
            // A non-null result means this loop took the IRP from cancellation and now owns it.
            // Null means CancelHeldRead is already on its way for it, so the entry is left for
            // that routine to unlink and complete.
            if (IoSetCancelRoutine(candidate, nullptr))
            {
                RemoveEntryList(entry);
                irp = candidate;
                break;
            }
        }
        KeReleaseSpinLock(&fdo->lock, irql);
        if (!irp)
            return;
        // Completion happens outside the lock because it can run other drivers' completion code.
        // The list may change meanwhile, so the next pass starts again from the head.
        Complete(irp, status);
    }
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // IRP_MJ_CLEANUP is routed here too and just succeeds without being counted.
    if (stack->MajorFunction == IRP_MJ_CREATE)
    {
        // Counted before the removed check, so a refused open is included.
        Record().creates++;
        if (FdoOf(device)->removed)
            return Complete(irp, STATUS_DELETE_PENDING);
    }
    else if (stack->MajorFunction == IRP_MJ_CLOSE)
        Record().closes++;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp)
{
    Fdo* fdo = FdoOf(device);
    if (fdo->removed)
        return Complete(irp, STATUS_DELETE_PENDING);
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    if (Record().holdReads)
    {
        KIRQL irql;
        KeAcquireSpinLock(&fdo->lock, &irql);
        // The IRP must be marked before the cancel routine is set, because from then on another
        // thread may complete it; the mark also obliges every later path here to return
        // STATUS_PENDING.
        IoMarkIrpPending(irp);
        InsertTailList(&fdo->heldReads, &irp->Tail.Overlay.ListEntry);
        IoSetCancelRoutine(irp, CancelHeldRead);
        // A cancel that came before the routine was set found nothing to call, so it is detected
        // here. If IoSetCancelRoutine returns null instead, CancelHeldRead has been claimed and is
        // waiting for the lock, and it will complete the IRP.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr))
        {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            KeReleaseSpinLock(&fdo->lock, irql);
            Complete(irp, STATUS_CANCELLED);
            return STATUS_PENDING;
        }
        KeReleaseSpinLock(&fdo->lock, irql);
        return STATUS_PENDING;
    }
    // A zero-length read has no system buffer. A read of 5 bytes returns five 'R' characters and
    // reports 5.
    if (length && irp->AssociatedIrp.SystemBuffer)
        memset(irp->AssociatedIrp.SystemBuffer, 'R', length);
    return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp)
{
    if (FdoOf(device)->removed)
        return Complete(irp, STATUS_DELETE_PENDING);
    return Complete(irp, STATUS_SUCCESS, IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    if (FdoOf(device)->removed)
        return Complete(irp, STATUS_DELETE_PENDING);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != kEchoIoctl)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // The smaller length is reported as Information, which is the number of bytes copied back: 8
    // bytes in with room for 4 gives 4, and 4 in with room for 8 also gives 4.
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // METHOD_BUFFERED: the input is already in the system buffer the output is copied back from.
    return Complete(irp, STATUS_SUCCESS, in < out ? in : out);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Fdo* fdo = FdoOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
    {
        // The lower drivers must have started the device before the interface is enabled, so start
        // is handled on the way back up.
        NTSTATUS status = ForwardAndWait(fdo->lower, irp);
        if (NT_SUCCESS(status))
        {
            // A start after a stop finds the link already registered and only enables it again.
            if (!fdo->link.Buffer)
                status = IoRegisterDeviceInterface(fdo->pdo, &kMachineTestInterface, nullptr, &fdo->link);
            if (NT_SUCCESS(status))
                IoSetDeviceInterfaceState(&fdo->link, TRUE);
        }
        return Complete(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        // Set before the flush so that reads arriving afterwards are refused rather than held. The
        // device object itself stays until IRP_MN_REMOVE_DEVICE.
        fdo->removed = TRUE;
        if (fdo->link.Buffer)
            IoSetDeviceInterfaceState(&fdo->link, FALSE);
        FlushHeldReads(fdo, STATUS_DELETE_PENDING);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
    {
        fdo->removed = TRUE;
        FlushHeldReads(fdo, STATUS_DELETE_PENDING);
        if (fdo->link.Buffer)
            RtlFreeUnicodeString(&fdo->link);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        // The IRP goes down while still attached, then the device is detached and deleted. The
        // status is kept in a local because both the IRP and the extension may be gone by the
        // return.
        NTSTATUS status = IoCallDriver(fdo->lower, irp);
        IoDetachDevice(fdo->lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    // Unknown minor codes go down with their status untouched, so that the bus driver's answer
    // stands.
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(fdo->lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState)
        Record().systemPowerIrps++;
    // This must come before the stack location is skipped, since it works on this driver's own
    // location.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(FdoOf(device)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Fdo), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    Fdo* fdo = FdoOf(device);
    fdo->magic = kFdoMagic;
    fdo->self = device;
    fdo->pdo = pdo;
    // Lock and list are ready before the device joins the stack, where IRPs can reach it.
    KeInitializeSpinLock(&fdo->lock);
    InitializeListHead(&fdo->heldReads);
    fdo->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // Buffered I/O is what gives DispatchRead a SystemBuffer to fill.
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    // For a device created in AddDevice the driver has to clear this flag itself, and last,
    // because opens are refused while it is set.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT)
{
    Record().unloads++;
}

} // namespace

DriverRecord& Record()
{
    // One record is shared by the driver's routines and the tests; it is constructed on the first
    // call.
    static DriverRecord record;
    return record;
}

void ResetRecord()
{
    // The atomics make DriverRecord non-assignable, so fields are reset singly and a new field
    // needs its own line here.
    DriverRecord& r = Record();
    r.entries = 0;
    r.unloads = 0;
    r.systemPowerIrps = 0;
    r.creates = 0;
    r.closes = 0;
    r.leak = false;
    r.holdReads = false;
}

NTSTATUS MachineTestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    Record().entries++;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    // The returned pointer is dropped, so no later code, Unload included, can free the block.
    if (Record().leak)
        ExAllocatePoolWithTag(NonPagedPoolNx, 40, kLeakTag);
    return STATUS_SUCCESS;
}

std::u16string InterfaceLink(const std::u16string& deviceId)
{
    return u"\\??\\ROOT#" + deviceId + u"#0000#{6a2b8e5c-3c1d-4f7a-9e0b-1d2c3b4a5f60}";
}

} // namespace machinetest

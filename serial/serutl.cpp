// Small services of the serial driver: registry strings, the trace hex dump, draining a completion
// queue at PASSIVE_LEVEL, failing and freeing a port's request contexts, the serial event state
// every producer of events reports to, and the two power switches of the service key.
#include "serdev.h"

namespace
{

#define UTL_TRACE(Port, Flag, Level, Format, ...)                                                          \
    SER_TRACE((Port), kSerFileUtl, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr WCHAR kUtlPowerManagementValue[] = u"VTDriverPowerManagementEnabled";
constexpr WCHAR kUtlWaitWakeValue[] = u"VTDriverWaitWakeEnabled";
constexpr ULONG kUtlWaitWakeLowest = 1;
constexpr ULONG kUtlWaitWakeDeepest = 5;

// Opens the service key named by the registry-path copy. PASSIVE_LEVEL.
NTSTATUS UTL_OpenServiceKey(_In_ ACCESS_MASK Access, _Out_ PHANDLE Key)
{
    *Key = NULL;
    if (g_Ser.RegistryPath.Buffer == NULL)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &g_Ser.RegistryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    return ZwOpenKey(Key, Access, &attributes);
}

// The per-kind count of outstanding IRPs the drain lowers.
PLONG UTL_KindCount(_In_ PortDeviceExtension* Port, _In_ ULONG Kind)
{
    switch (Kind)
    {
    case SerQueueRead:
        return &Port->ReadHolders;
    case SerQueueWrite:
        return &Port->WriteHolders;
    default:
        return &Port->GeneralHolders;
    }
}

ULONG UTL_KindFlag(_In_ ULONG Kind)
{
    switch (Kind)
    {
    case SerQueueRead:
        return kVtTraceRead;
    case SerQueueWrite:
        return kVtTraceWrite;
    default:
        return kVtTraceIrp;
    }
}

// The modem status byte of an event/line state word: the lines that are on.
UCHAR UTL_ModemStatusOf(_In_ ULONG State)
{
    UCHAR status = 0;
    if (State & SERIAL_EV_CTS)
        status |= SERIAL_MSR_CTS;
    if (State & SERIAL_EV_DSR)
        status |= SERIAL_MSR_DSR;
    if (State & SERIAL_EV_RING)
        status |= SERIAL_MSR_RI;
    if (State & SERIAL_EV_RLSD)
        status |= SERIAL_MSR_DCD;
    return status;
}

} // namespace

// Reads a string value into a new buffer of at most 2048 bytes. PASSIVE_LEVEL.
NTSTATUS SERUTL_QueryRegistryString(_In_ HANDLE KeyHandle, _In_z_ PCWSTR ValueName, _Out_ PUNICODE_STRING Value)
{
    RtlZeroMemory(Value, sizeof(*Value));
    PKEY_VALUE_FULL_INFORMATION record = NULL;
    NTSTATUS status = SERUTL_QueryRegistryValue(KeyHandle, ValueName, g_Ser.PoolType, kSerPoolTag, &record);
    if (!NT_SUCCESS(status))
        return status;

    UNICODE_STRING staging;
    RtlZeroMemory(&staging, sizeof(staging));
    if (!NT_SUCCESS(USBUTL_AllocStringBuffer(&staging, (USHORT)kSerRegistryStringSize, "staging", g_Ser.PoolType)))
    {
        ExFreePool(record);
        return STATUS_NO_MEMORY;
    }
    if (!NT_SUCCESS(USBUTL_AllocStringBuffer(Value, (USHORT)kSerRegistryStringSize, "value", g_Ser.PoolType)))
    {
        ExFreePoolWithTag(staging.Buffer, kSerPoolTag);
        ExFreePool(record);
        RtlZeroMemory(Value, sizeof(*Value));
        return STATUS_NO_MEMORY;
    }
    // A longer value is cut to the buffer; only a terminator that is really there is dropped, so
    // a string stored without one keeps its last character.
    ULONG bytes = record->DataLength < kSerRegistryStringSize ? record->DataLength : kSerRegistryStringSize;
    bytes &= ~1UL;
    RtlCopyMemory(staging.Buffer, reinterpret_cast<const UCHAR*>(record) + record->DataOffset, bytes);
    if (bytes >= sizeof(WCHAR) && staging.Buffer[bytes / sizeof(WCHAR) - 1] == 0)
        bytes -= sizeof(WCHAR);
    staging.Length = (USHORT)bytes;
    Value->Length = 0;
    RtlCopyUnicodeString(Value, &staging);
    ExFreePoolWithTag(staging.Buffer, kSerPoolTag);
    ExFreePool(record);
    return status;
}

// The trace hex dump of a port (or of the driver, without one). Any IRQL up to DISPATCH_LEVEL.
void SERUTL_HexDump(_In_reads_bytes_opt_(Total) const VOID* Buffer, _In_ ULONG MostBytes, _In_ ULONG Total,
                    _In_z_ PCSTR Label, _In_opt_ const PortDeviceExtension* Port, _In_ ULONG TraceFlag,
                    _In_ UCHAR TraceLevel)
{
    if (!SerPortTraceOn(Port))
        return;
    USBUTL_EmitHexDump(Buffer, MostBytes, Total, Label, kSerFileUtl, TraceFlag, TraceLevel, g_Ser.PoolType,
                       kSerPoolTag);
}

// Completes every IRP of a completion queue, oldest first, each with the queue lock released.
// PASSIVE_LEVEL (the port's interrupt thread or its teardown); takes QueueLock.
void SERUTL_DrainCompletionList(_Inout_ PortDeviceExtension* Port, _Inout_ PLIST_ENTRY Queue,
                                _Inout_ PKSPIN_LOCK QueueLock, _In_ ULONG Kind)
{
    PLONG kindCount = UTL_KindCount(Port, Kind);
    KIRQL irql;
    KeAcquireSpinLock(QueueLock, &irql);
    while (!IsListEmpty(Queue))
    {
        PLIST_ENTRY entry = RemoveHeadList(Queue);
        const BOOLEAN more = (BOOLEAN)!IsListEmpty(Queue);
        KeReleaseSpinLock(QueueLock, irql);

        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (Kind == SerQueueRead && InterlockedDecrement(&Port->ReadIrpsQueued) < 0)
        {
            UTL_TRACE(Port, kVtTraceRead, TRACE_LEVEL_ERROR, "read completion count below 0: reset");
            InterlockedExchange(&Port->ReadIrpsQueued, 0);
        }
        const NTSTATUS status = irp->IoStatus.Status;
        UTL_TRACE(Port, UTL_KindFlag(Kind), NT_ERROR(status) ? TRACE_LEVEL_ERROR : TRACE_LEVEL_INFORMATION,
                  "complete IRP 0x%p: 0x%08X, %u bytes", irp, (unsigned)status, (unsigned)irp->IoStatus.Information);

        const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        LONG remaining;
        if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE)
        {
            IoReleaseRemoveLock(Port->RemoveLockPointer, NULL);
            InterlockedDecrement(&Port->OpenHolders);
            remaining = ReadNoFence(kindCount);
        }
        else
        {
            IoReleaseRemoveLock(Port->RemoveLockPointer, irp);
            remaining = InterlockedDecrement(kindCount);
        }
        // More work of this kind behind it: a boost keeps the caller's thread moving.
        const BOOLEAN boost = (BOOLEAN)(remaining > 0 && (Kind != SerQueueDispatch || more));
        IoCompleteRequest(irp, boost ? IO_SERIAL_INCREMENT : IO_NO_INCREMENT);

        KeAcquireSpinLock(QueueLock, &irql);
    }
    KeReleaseSpinLock(QueueLock, irql);
    if (Kind == SerQueueRead)
        KeSetEvent(&Port->ReadQueueDrainedEvent, IO_NO_INCREMENT, FALSE);
}

// Fails every pending read, then every pending write, with STATUS_DELETE_PENDING through their
// completion callbacks, and returns their contexts to the free lists. PASSIVE_LEVEL; takes the
// read lock, then the write lock (never both).
void SERUTL_FailPendingRequests(_Inout_ PortDeviceExtension* Port)
{
    struct Side
    {
        PKSPIN_LOCK Lock;
        SerialRequest** Pending;
        PLIST_ENTRY Free;
        PLONG Active;
    } const sides[] = {
        {&Port->ReadLock, &Port->PendingReads, &Port->FreeReadRequests, &Port->ReadRequestsActive},
        {&Port->WriteLock, &Port->PendingWrites, &Port->FreeWriteRequests, &Port->WriteRequestsActive},
    };
    for (const Side& side : sides)
    {
        KIRQL irql;
        KeAcquireSpinLock(side.Lock, &irql);
        while (*side.Pending != NULL)
        {
            SerialRequest* request = *side.Pending;
            *side.Pending = request->Next;
            request->Next = NULL;
            request->Status = STATUS_DELETE_PENDING;
            // The callback only queues the IRP on the completion queue this same lock guards.
            if (request->Done != NULL)
                request->Done(request, FALSE, "fail-pending");
            InsertTailList(side.Free, &request->Link);
            InterlockedDecrement(side.Active);
        }
        KeReleaseSpinLock(side.Lock, irql);
    }
}

// Frees every context of the free read list, then of the free write list. PASSIVE_LEVEL; takes
// the read lock, then the write lock.
void SERUTL_FreeRequestPools(_Inout_ PortDeviceExtension* Port)
{
    struct Side
    {
        PKSPIN_LOCK Lock;
        PLIST_ENTRY Free;
        PLONG Allocated;
    } const sides[] = {
        {&Port->ReadLock, &Port->FreeReadRequests, &Port->ReadRequestsAllocated},
        {&Port->WriteLock, &Port->FreeWriteRequests, &Port->WriteRequestsAllocated},
    };
    for (const Side& side : sides)
    {
        KIRQL irql;
        KeAcquireSpinLock(side.Lock, &irql);
        while (!IsListEmpty(side.Free))
        {
            SerialRequest* request = CONTAINING_RECORD(RemoveHeadList(side.Free), SerialRequest, Link);
            ExFreePoolWithTag(request, kSerPoolTag);
            InterlockedDecrement(side.Allocated);
        }
        KeReleaseSpinLock(side.Lock, irql);
    }
}

// Takes a request off a singly linked pending list. The caller holds the list's lock.
BOOLEAN SERUTL_UnlinkRequest(_In_ SerialRequest* Request, _Inout_ SerialRequest** Head)
{
    for (SerialRequest** link = Head; *link != NULL; link = &(*link)->Next)
    {
        if (*link == Request)
        {
            *link = Request->Next;
            return TRUE;
        }
    }
    return FALSE;
}

// Ends every request of a pending list whose time-out has fired: off the list, STATUS_TIMEOUT,
// its callback, then Recycle. The caller holds the list's lock (the read or the write lock).
void SERUTL_CompleteExpiredLocked(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest** Head,
                                  _In_ SER_RECYCLE_REQUEST* Recycle)
{
    SerialRequest** link = Head;
    while (*link != NULL)
    {
        SerialRequest* request = *link;
        if (!request->Expired)
        {
            link = &request->Next;
            continue;
        }
        *link = request->Next;
        request->Next = NULL;
        request->Status = STATUS_TIMEOUT;
        request->Done(request, FALSE, "expired");
        Recycle(Port, request);
    }
}

// Updates the port's event/line state word with NewBits under Mask (EV_CTS follows EV_DSR), the
// modem status byte when a line changed, and, unless NoCompletion, hands a pending WAIT_ON_MASK
// the events its wait mask matches (any at all when Mask is 0: a forced check) through the control
// completion queue. Returns the events of this update when NoCompletion is set, else 0; *Queued
// tells whether an IRP went onto the queue. DISPATCH_LEVEL, event lock held.
ULONG SERUTL_ProcessSerialEventsLocked(_Inout_ PortDeviceExtension* Port, _In_ ULONG NewBits, _In_ ULONG Mask,
                                       _In_ BOOLEAN NoCompletion, _Out_ PBOOLEAN Queued)
{
    *Queued = FALSE;
    const ULONG old = Port->EventBits;
    ULONG state = ((old & ~Mask) | (NewBits & Mask)) & kSerAllEventMask;
    // The modem signals no CTS of its own.
    if (state & SERIAL_EV_DSR)
        state |= SERIAL_EV_CTS;
    else
        state &= ~(ULONG)SERIAL_EV_CTS;
    const ULONG changed = (old ^ state) & kSerLineBits;
    if (changed != 0)
        WriteUCharNoFence(&Port->ModemStatus, UTL_ModemStatusOf(state));
    ULONG events = changed | (state & kSerEventBits);
    // 80 % full is news for this update only: a later WAIT_ON_MASK must not see it again.
    if (events & SERIAL_EV_RX80FULL)
        state &= ~(ULONG)SERIAL_EV_RX80FULL;
    Port->EventBits = state;
    if (NoCompletion)
        return events;

    PIRP irp = Port->WaitOnMaskIrp;
    const ULONG matched = Port->WaitMask & events;
    if (irp == NULL || (Mask != 0 && matched == 0))
        return 0;
    // A request being cancelled is its cancel routine's; the events stay for the next one.
    if (IoSetCancelRoutine(irp, NULL) == NULL)
        return 0;
    Port->EventBits &= kSerLineBits;
    Port->WaitOnMaskIrp = NULL;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &matched, sizeof(matched)); // checked when parked
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = sizeof(matched);
    InsertTailList(&Port->ControlCompletionQueue, &irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Port->ControlCompletionEvent, IO_NO_INCREMENT, FALSE);
    UTL_TRACE(Port, kVtTraceIrp, TRACE_LEVEL_INFORMATION, "wait on mask 0x%X ends: events 0x%X",
              (unsigned)Port->WaitMask, (unsigned)matched);
    *Queued = TRUE;
    return 0;
}

// SERUTL_ProcessSerialEventsLocked under the event lock. Any IRQL up to DISPATCH_LEVEL; takes the
// event lock. Completes no IRP itself.
ULONG SERUTL_ProcessSerialEvents(_Inout_ PortDeviceExtension* Port, _In_ ULONG NewBits, _In_ ULONG Mask,
                                 _In_ BOOLEAN NoCompletion)
{
    BOOLEAN queued;
    KIRQL irql;
    KeAcquireSpinLock(&Port->EventLock, &irql);
    const ULONG events = SERUTL_ProcessSerialEventsLocked(Port, NewBits, Mask, NoCompletion, &queued);
    KeReleaseSpinLock(&Port->EventLock, irql);
    if (queued)
        SERDSP_PostCompletion(Port, NULL, TRUE);
    return events;
}

// Reads the power-management switch and the wait-wake level from the service key. PASSIVE_LEVEL.
void SERUTL_ReadPowerSettings(_Inout_ PortDeviceExtension* Port)
{
    HANDLE key = NULL;
    NTSTATUS status = UTL_OpenServiceKey(KEY_READ, &key);
    if (!NT_SUCCESS(status))
    {
        UTL_TRACE(Port, kVtTraceControl, TRACE_LEVEL_WARNING, "service key cannot be opened: 0x%08X",
                  (unsigned)status);
        key = NULL;
    }
    ULONG value = 0;
    if (key != NULL &&
        NT_SUCCESS(SERUTL_QueryRegistryDword(key, kUtlPowerManagementValue, g_Ser.PoolType, kSerPoolTag, &value)))
        Port->PowerManagement = (UCHAR)(value != 0);
    else
        Port->PowerManagement = USBUTL_IsUsb2HighSpeedOnly(Port->DeviceFlags);

    Port->IdleTime = 0;
    Port->IdleTimeUnit = 0;
    Port->WaitWakeEnable = 0;
    Port->WaitWakeLevel = kUtlWaitWakeLowest;
    value = 0;
    if (key != NULL &&
        NT_SUCCESS(SERUTL_QueryRegistryDword(key, kUtlWaitWakeValue, g_Ser.PoolType, kSerPoolTag, &value)))
    {
        if (value < kUtlWaitWakeLowest)
            value = kUtlWaitWakeLowest;
        if (value > kUtlWaitWakeDeepest)
            value = kUtlWaitWakeDeepest;
        Port->WaitWakeLevel = value;
    }
    if (key != NULL)
        ZwClose(key);
}

// Writes one power switch into the service key. Returns whether the key opened; the switch is
// best effort. PASSIVE_LEVEL.
NTSTATUS SERUTL_WritePowerSetting(_In_ PortDeviceExtension* Port, _In_ ULONG Selector, _In_ UCHAR Value)
{
    PCWSTR name;
    if (Selector == kSerPowerManagementSetting)
        name = kUtlPowerManagementValue;
    else if (Selector == kSerWaitWakeSetting)
        name = kUtlWaitWakeValue;
    else
        return STATUS_NOT_SUPPORTED;
    HANDLE key = NULL;
    NTSTATUS status = UTL_OpenServiceKey(KEY_WRITE, &key);
    if (!NT_SUCCESS(status))
    {
        UTL_TRACE(Port, kVtTraceControl, TRACE_LEVEL_ERROR, "service key cannot be opened for writing: 0x%08X",
                  (unsigned)status);
        return status;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG data = Value;
    NTSTATUS written = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &data, sizeof(data));
    if (!NT_SUCCESS(written))
        UTL_TRACE(Port, kVtTraceControl, TRACE_LEVEL_ERROR, "power switch not written: 0x%08X", (unsigned)written);
    ZwClose(key);
    return status;
}

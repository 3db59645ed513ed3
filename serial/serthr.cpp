// The thread-slot table: one slot per port device for its dispatch thread's events and the thread,
// and the driver-wide reaper that stops and joins the dispatch threads of destroyed ports, so that
// a port can be destroyed from inside its own dispatch thread.
#include "serdev.h"

SerialSlotTable g_SerSlots;

namespace
{

#define THR_TRACE(Level, Format, ...)                                                                      \
    SER_TRACE(NULL, kSerFileThr, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

BOOLEAN THR_ValidIndex(_In_ LONG SlotIndex)
{
    return (BOOLEAN)(SlotIndex >= 0 && SlotIndex < kSerThreadSlots);
}

void THR_FreeTable(void)
{
    if (g_SerSlots.Slots != NULL)
        ExFreePoolWithTag(g_SerSlots.Slots, kSerPoolTag);
    g_SerSlots.Slots = NULL;
}

// Waits for a system thread to end: on its object when one is kept, else on its handle.
// PASSIVE_LEVEL.
NTSTATUS THR_JoinThread(_In_opt_ PKTHREAD Object, _In_opt_ HANDLE Handle)
{
    if (Object != NULL)
        return KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, NULL);
    return ZwWaitForSingleObject(Handle, FALSE, NULL);
}

// Stops every slot whose terminate request is set. PASSIVE_LEVEL; takes the table lock briefly.
void THR_StopFlaggedSlots(void)
{
    for (LONG i = 0; i < kSerThreadSlots; ++i)
    {
        KIRQL irql;
        KeAcquireSpinLock(&g_SerSlots.Lock, &irql);
        const BOOLEAN flagged = (BOOLEAN)(g_SerSlots.Slots[i].TerminateRequest == 1);
        KeReleaseSpinLock(&g_SerSlots.Lock, irql);
        if (!flagged)
            continue;
        NTSTATUS status = SERTHR_StopSlotThread(i);
        THR_TRACE(TRACE_LEVEL_INFORMATION, "reaper: slot %d joined: 0x%08X", (int)i, (unsigned)status);
    }
}

} // namespace

// Builds the table and starts the reaper. PASSIVE_LEVEL.
NTSTATUS SERTHR_InitSlots(void)
{
    if (g_SerSlots.Slots == NULL)
    {
        g_SerSlots.Slots = static_cast<ThreadSlot*>(
            ExAllocatePoolWithTag(g_Ser.PoolType, sizeof(ThreadSlot) * kSerThreadSlots, kSerPoolTag));
        if (g_SerSlots.Slots == NULL)
        {
            THR_TRACE(TRACE_LEVEL_ERROR, "no memory for the thread-slot table");
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (g_SerSlots.ReaperHandle != NULL || g_SerSlots.ReaperObject != NULL)
        return STATUS_SUCCESS;

    KeInitializeSpinLock(&g_SerSlots.Lock);
    for (LONG i = 0; i < kSerThreadSlots; ++i)
    {
        ThreadSlot& slot = g_SerSlots.Slots[i];
        slot.InUse = 0;
        slot.TerminateRequest = 0;
        KeInitializeEvent(&slot.IrpQueuedEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&slot.DeviceRecoveryEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&slot.BulkInRecoveryEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&slot.BulkOutRecoveryEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&slot.StartIoEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&slot.ResumeEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&slot.ResumeDoneEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&slot.ResumeOnIoEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&slot.PowerUpEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&slot.TerminateEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&slot.TerminatedEvent, NotificationEvent, FALSE);
        slot.ThreadHandle = NULL;
        slot.ThreadObject = NULL;
    }
    g_SerSlots.WaitArray[0] = &g_SerSlots.WorkEvent;
    g_SerSlots.WaitArray[1] = &g_SerSlots.ExitEvent;
    KeInitializeEvent(&g_SerSlots.WorkEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&g_SerSlots.StartedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&g_SerSlots.ExitEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&g_SerSlots.EndedEvent, NotificationEvent, FALSE);

    g_SerSlots.Running = 1;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, SERTHR_ReaperThread,
                                           NULL);
    if (!NT_SUCCESS(status) || handle == NULL)
    {
        g_SerSlots.ReaperHandle = NULL;
        g_SerSlots.ReaperObject = NULL;
        THR_FreeTable();
        g_SerSlots.Running = 0;
        THR_TRACE(TRACE_LEVEL_ERROR, "the reaper cannot be created: 0x%08X", (unsigned)status);
        return STATUS_UNSUCCESSFUL;
    }
    g_SerSlots.ReaperHandle = handle;
    KeWaitForSingleObject(&g_SerSlots.StartedEvent, Executive, KernelMode, FALSE, NULL);

    if (ReadUCharNoFence(&g_SerSlots.Running) == 1)
    {
        PVOID object = NULL;
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
        if (!NT_SUCCESS(status))
        {
            // Joining waits on the handle instead.
            THR_TRACE(TRACE_LEVEL_WARNING, "the reaper's object cannot be referenced: 0x%08X", (unsigned)status);
        }
        else
        {
            g_SerSlots.ReaperObject = static_cast<PKTHREAD>(object);
            ZwClose(handle);
            g_SerSlots.ReaperHandle = NULL;
        }
        g_SerSlots.Running = 0;
        return STATUS_SUCCESS;
    }

    // The reaper could not start. Its creator owns the handle: it waits for the thread to end
    // and closes the handle once.
    ZwWaitForSingleObject(handle, FALSE, NULL);
    ZwClose(handle);
    g_SerSlots.ReaperHandle = NULL;
    g_SerSlots.ReaperObject = NULL;
    THR_FreeTable();
    THR_TRACE(TRACE_LEVEL_ERROR, "the reaper failed to start");
    return STATUS_UNSUCCESSFUL;
}

// Claims the lowest free slot; -1 when there is no table or no free slot. Up to DISPATCH_LEVEL;
// takes the table lock.
LONG SERTHR_AllocateSlot(void)
{
    if (g_SerSlots.Slots == NULL)
    {
        THR_TRACE(TRACE_LEVEL_ERROR, "slot claim: no thread-slot table");
        return kSerNoSlot;
    }
    KIRQL irql;
    KeAcquireSpinLock(&g_SerSlots.Lock, &irql);
    LONG found = kSerNoSlot;
    for (LONG i = 0; i < kSerThreadSlots; ++i)
    {
        if (g_SerSlots.Slots[i].InUse == 0)
        {
            WriteUCharNoFence(&g_SerSlots.Slots[i].InUse, 1);
            found = i;
            break;
        }
    }
    KeReleaseSpinLock(&g_SerSlots.Lock, irql);
    if (found == kSerNoSlot)
        THR_TRACE(TRACE_LEVEL_ERROR, "slot claim: all %d slots are in use", (int)kSerThreadSlots);
    return found;
}

// Flags a slot for the reaper and wakes it; never waits, so the slot's own thread may call it.
// Up to DISPATCH_LEVEL; takes the table lock.
void SERTHR_ReleaseSlot(_In_ LONG SlotIndex)
{
    if (g_SerSlots.Slots == NULL || !THR_ValidIndex(SlotIndex))
    {
        THR_TRACE(TRACE_LEVEL_ERROR, "slot release: no slot %d", (int)SlotIndex);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&g_SerSlots.Lock, &irql);
    g_SerSlots.Slots[SlotIndex].TerminateRequest = 1;
    KeSetEvent(&g_SerSlots.WorkEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&g_SerSlots.Lock, irql);
}

// Stops and joins the slot's thread and frees the slot. PASSIVE_LEVEL only (the reaper); takes
// the table lock at the end.
NTSTATUS SERTHR_StopSlotThread(_In_ LONG SlotIndex)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
    {
        THR_TRACE(TRACE_LEVEL_ERROR, "slot %d cannot be joined above PASSIVE_LEVEL", (int)SlotIndex);
        return STATUS_UNSUCCESSFUL;
    }
    if (g_SerSlots.Slots == NULL || !THR_ValidIndex(SlotIndex))
        return STATUS_UNSUCCESSFUL;
    ThreadSlot& slot = g_SerSlots.Slots[SlotIndex];
    NTSTATUS result = STATUS_SUCCESS;
    if (slot.ThreadHandle != NULL || slot.ThreadObject != NULL)
    {
        KeClearEvent(&slot.TerminatedEvent);
        KeSetEvent(&slot.TerminateEvent, IO_NO_INCREMENT, FALSE);
        // The thread itself is waited for, never an event it may have set before the clear.
        result = THR_JoinThread(slot.ThreadObject, slot.ThreadHandle);
        if (slot.ThreadObject != NULL)
        {
            ObDereferenceObject(slot.ThreadObject);
            slot.ThreadObject = NULL;
        }
        KeClearEvent(&slot.TerminatedEvent);
        KeClearEvent(&slot.TerminateEvent);
        if (slot.ThreadHandle != NULL && NT_SUCCESS(ZwClose(slot.ThreadHandle)))
            slot.ThreadHandle = NULL;
    }
    KIRQL irql;
    KeAcquireSpinLock(&g_SerSlots.Lock, &irql);
    WriteUCharNoFence(&slot.InUse, 0); // read whole by waiters outside the lock
    slot.TerminateRequest = 0;
    KeReleaseSpinLock(&g_SerSlots.Lock, irql);
    return result;
}

// The reaper: joins the threads of flagged slots whenever it is woken, and every still-flagged
// slot before it ends. System thread, PASSIVE_LEVEL.
void SERTHR_ReaperThread(_In_ PVOID StartContext)
{
    UNREFERENCED_PARAMETER(StartContext);
    PKWAIT_BLOCK waitBlocks =
        static_cast<PKWAIT_BLOCK>(ExAllocatePoolWithTag(g_Ser.PoolType, kSerReaperWaitBlockBytes, kSerPoolTag));
    if (waitBlocks == NULL)
    {
        THR_TRACE(TRACE_LEVEL_ERROR, "reaper: no memory for its wait blocks");
        // The flag is cleared before the creator is woken, so it reads the failure; the handle is
        // the creator's to close.
        WriteUCharNoFence(&g_SerSlots.Running, 0);
        KeSetEvent(&g_SerSlots.StartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    KeSetEvent(&g_SerSlots.StartedEvent, IO_NO_INCREMENT, FALSE);

    for (;;)
    {
        NTSTATUS wait = KeWaitForMultipleObjects(kSerReaperWaitObjects, g_SerSlots.WaitArray, WaitAny, Executive,
                                                 KernelMode, FALSE, NULL, waitBlocks);
        if (wait == STATUS_WAIT_0)
        {
            KeClearEvent(&g_SerSlots.WorkEvent);
            THR_StopFlaggedSlots();
        }
        else if (wait == STATUS_WAIT_1)
        {
            break;
        }
        else
        {
            THR_TRACE(TRACE_LEVEL_WARNING, "reaper: unexpected wait result 0x%08X", (unsigned)wait);
        }
    }

    KeClearEvent(&g_SerSlots.ExitEvent);
    THR_StopFlaggedSlots();
    ExFreePoolWithTag(waitBlocks, kSerPoolTag);
    KeSetEvent(&g_SerSlots.EndedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Stops the reaper (it joins every flagged slot first) and frees the table. Returns the wait's
// result. PASSIVE_LEVEL.
NTSTATUS SERTHR_StopReaper(void)
{
    NTSTATUS result = STATUS_SUCCESS;
    if (g_SerSlots.ReaperHandle != NULL || g_SerSlots.ReaperObject != NULL)
    {
        KeClearEvent(&g_SerSlots.EndedEvent);
        KeSetEvent(&g_SerSlots.ExitEvent, IO_NO_INCREMENT, FALSE);
        // The thread is waited for, not the ended event it sets before its last steps; the
        // reaper closes nothing, so the kept handle is closed here once.
        result = THR_JoinThread(g_SerSlots.ReaperObject, g_SerSlots.ReaperHandle);
        if (g_SerSlots.ReaperObject != NULL)
            ObDereferenceObject(g_SerSlots.ReaperObject);
        KeClearEvent(&g_SerSlots.EndedEvent);
        if (g_SerSlots.ReaperHandle != NULL)
            ZwClose(g_SerSlots.ReaperHandle);
        g_SerSlots.ReaperHandle = NULL;
        g_SerSlots.ReaperObject = NULL;
    }
    THR_FreeTable();
    return result;
}

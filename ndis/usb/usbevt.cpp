// The interface event table: per physical modem (keyed by the composite filter's device object)
// one response-available event and one response counter per interface number, shared by every
// function of the modem so that one function's interrupt pipe can serve its mux siblings.
//
// Counters: the interrupt thread of any function raises one (an interlocked increment), the
// dispatch thread of the function that watches it lowers it (interlocked, never below 0), and
// clears go through an interlocked exchange; so no lock guards them and none is taken around a
// lookup, which takes the table lock on its own. Events are notification events.
#include <ndis.h>

#include "../data/mpusb.h"
#include "usbdev.h"
#include "usbtrace.h"

constexpr ULONG kEvtAllInterfaces = kMpEventTableInterfaces; // ClearCounters: every counter

#define EVT_TRACE(Extension, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileEvt, kVtTraceEncapsulated, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

struct InterfaceEventRecord
{
    LIST_ENTRY Link;
    PVOID Key;
    KEVENT Events[kMpEventTableInterfaces];
    volatile LONG Counters[kMpEventTableInterfaces];
};

namespace
{

LIST_ENTRY g_EventTable;
KSPIN_LOCK g_EventTableLock;

// The first record of Key. Table lock held.
InterfaceEventRecord* EVT_FindLocked(_In_ PVOID Key)
{
    for (PLIST_ENTRY link = g_EventTable.Flink; link != &g_EventTable; link = link->Flink)
    {
        InterfaceEventRecord* record = CONTAINING_RECORD(link, InterfaceEventRecord, Link);
        if (record->Key == Key)
            return record;
    }
    return NULL;
}

InterfaceEventRecord* EVT_Find(_In_ PVOID Key)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_EventTableLock, &irql);
    InterfaceEventRecord* record = EVT_FindLocked(Key);
    KeReleaseSpinLock(&g_EventTableLock, irql);
    return record;
}

// The key a device is bound under; a new binding may change it meanwhile. Any IRQL.
PVOID EVT_Key(_In_ const TransportDeviceExtension* ext)
{
    return ReadPointerNoFence((PVOID const volatile*)&ext->EventTableKey);
}

} // namespace

// An empty table. Driver entry, before any adapter exists.
void USBEVT_InitTable(void)
{
    InitializeListHead(&g_EventTable);
    KeInitializeSpinLock(&g_EventTableLock);
}

// The record of Key, made when there is none (NULL without memory). The insert checks again under
// the table lock, so two functions binding at once share one record. Up to DISPATCH_LEVEL.
InterfaceEventRecord* USBEVT_GetOrCreateRecord(_In_ PVOID Key)
{
    InterfaceEventRecord* record = EVT_Find(Key);
    if (record != NULL)
        return record;
    InterfaceEventRecord* fresh = static_cast<InterfaceEventRecord*>(
        ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(InterfaceEventRecord), kUsbPoolTag));
    if (fresh == NULL)
        return NULL;
    RtlZeroMemory(fresh, sizeof(*fresh));
    fresh->Key = Key;
    for (ULONG i = 0; i < kMpEventTableInterfaces; ++i)
        KeInitializeEvent(&fresh->Events[i], NotificationEvent, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&g_EventTableLock, &irql);
    record = EVT_FindLocked(Key);
    if (record == NULL)
    {
        InsertTailList(&g_EventTable, &fresh->Link);
        record = fresh;
        fresh = NULL;
    }
    KeReleaseSpinLock(&g_EventTableLock, irql);
    if (fresh != NULL)
        ExFreePoolWithTag(fresh, kUsbPoolTag);
    return record;
}

// The record of Key, or NULL. Up to DISPATCH_LEVEL.
InterfaceEventRecord* USBEVT_FindRecord(_In_ PVOID Key)
{
    return EVT_Find(Key);
}

// The response event of interface InterfaceNumber for Device: its record's when bound, else its
// own current one. Up to DISPATCH_LEVEL.
PKEVENT USBEVT_GetEvent(_In_ PDEVICE_OBJECT Device, _In_ ULONG InterfaceNumber)
{
    if (InterfaceNumber >= kMpEventTableInterfaces || Device == NULL)
        return NULL;
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (!ReadUCharAcquire(&ext->EventTableBound))
        return UsbResponseEvent(ext);
    InterfaceEventRecord* record = EVT_Find(EVT_Key(ext));
    return record != NULL ? &record->Events[InterfaceNumber] : NULL;
}

// The response counter of interface InterfaceNumber for Device, as USBEVT_GetEvent. Up to
// DISPATCH_LEVEL.
volatile LONG* USBEVT_GetCounter(_In_ PDEVICE_OBJECT Device, _In_ ULONG InterfaceNumber)
{
    if (InterfaceNumber >= kMpEventTableInterfaces || Device == NULL)
        return NULL;
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (!ReadUCharAcquire(&ext->EventTableBound))
        return UsbResponseCounter(ext);
    InterfaceEventRecord* record = EVT_Find(EVT_Key(ext));
    return record != NULL ? &record->Counters[InterfaceNumber] : NULL;
}

// Unlinks and frees one record, or every record when Record is NULL (driver unload).
// PASSIVE_LEVEL.
void USBEVT_FreeRecord(_In_opt_ InterfaceEventRecord* Record)
{
    for (;;)
    {
        InterfaceEventRecord* victim = NULL;
        KIRQL irql;
        KeAcquireSpinLock(&g_EventTableLock, &irql);
        if (Record != NULL)
        {
            RemoveEntryList(&Record->Link);
            victim = Record;
        }
        else if (!IsListEmpty(&g_EventTable))
        {
            victim = CONTAINING_RECORD(RemoveHeadList(&g_EventTable), InterfaceEventRecord, Link);
        }
        KeReleaseSpinLock(&g_EventTableLock, irql);
        if (victim == NULL)
            return;
        ExFreePoolWithTag(victim, kUsbPoolTag);
        if (Record != NULL)
            return;
    }
}

// Sets the response counter of interface InterfaceNumber of Device to 0, or every counter of its
// record when InterfaceNumber is 255 or more; a device not bound clears the counter it watches.
// Up to DISPATCH_LEVEL; takes the table lock for the lookup.
void USBEVT_ClearCounters(_In_ PDEVICE_OBJECT Device, _In_ ULONG InterfaceNumber)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (!ReadUCharAcquire(&ext->EventTableBound))
    {
        volatile LONG* counter = UsbResponseCounter(ext);
        if (counter != NULL)
            InterlockedExchange(counter, 0);
        return;
    }
    InterfaceEventRecord* record = EVT_Find(EVT_Key(ext));
    if (record == NULL)
        return;
    if (InterfaceNumber < kEvtAllInterfaces)
    {
        InterlockedExchange(&record->Counters[InterfaceNumber], 0);
        return;
    }
    for (ULONG i = 0; i < kEvtAllInterfaces; ++i)
        InterlockedExchange(&record->Counters[i], 0);
}

// Binds Device to Key's record: from then on the dispatch side watches the event and counter of
// the interface that carries its encapsulated commands, which is the interface the modem names in
// RESPONSE_AVAILABLE for them. Responses counted on the device's own counter before are carried
// over, and the dispatch thread is woken so that it waits on the new event. PASSIVE_LEVEL.
NTSTATUS USBEVT_BindDevice(_In_ PDEVICE_OBJECT Device, _In_ PDEVICE_OBJECT Key)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    const USHORT channel = UsbControlChannelInterface(ext);
    if (channel >= kMpEventTableInterfaces)
    {
        EVT_TRACE(ext, TRACE_LEVEL_WARNING, "not bound: control channel interface %u", channel);
        return STATUS_INVALID_PARAMETER;
    }
    InterfaceEventRecord* record = USBEVT_GetOrCreateRecord(Key);
    if (record == NULL)
    {
        EVT_TRACE(ext, TRACE_LEVEL_WARNING, "not bound: no event record");
        return STATUS_NO_MEMORY;
    }
    PKEVENT previous = UsbResponseEvent(ext);
    volatile LONG* previousCounter = UsbResponseCounter(ext);
    volatile LONG* counter = &record->Counters[channel];
    PKEVENT event = &record->Events[channel];
    // The key first, then the flag: an interrupt thread that sees the flag finds the record.
    WritePointerRelease((PVOID volatile*)&ext->EventTableKey, Key);
    WritePointerRelease((PVOID volatile*)&ext->ResponseCounter, (PVOID)counter);
    WritePointerRelease((PVOID volatile*)&ext->ResponseEvent, event);
    WritePointerRelease(&ext->DispatchWaitArray[kMpDispatchResponseSlot], event);
    __atomic_store_n(&ext->EventTableBound, (UCHAR)1, __ATOMIC_SEQ_CST);
    const LONG carried =
        previousCounter != NULL && previousCounter != counter ? InterlockedExchange(previousCounter, 0) : 0;
    if (carried > 0)
    {
        InterlockedAdd(counter, carried);
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
    if (previous != NULL && previous != event)
        KeSetEvent(previous, IO_NO_INCREMENT, FALSE);
    EVT_TRACE(ext, TRACE_LEVEL_INFORMATION, "bound to the event table for interface %u (%d carried over)", channel,
              carried);
    return STATUS_SUCCESS;
}

// The interface event table: per physical modem (keyed by the composite filter's device object)
// one response-available event and one response counter per interface number, shared by every
// function of the modem so that one function's interrupt pipe can serve its mux siblings.
//
// Minimal form: the table, its records and the lookups the miniport's binding uses; the counter
// lock, the counter clearing and the interrupt side complete this file.
#include <ndis.h>

#include "../data/mpusb.h"
#include "usbdev.h"
#include "usbtrace.h"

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
    if (!ext->EventTableBound)
        return ext->ResponseEvent;
    InterfaceEventRecord* record = EVT_Find(ext->EventTableKey);
    return record != NULL ? &record->Events[InterfaceNumber] : NULL;
}

// The response counter of interface InterfaceNumber for Device, as USBEVT_GetEvent. Up to
// DISPATCH_LEVEL.
volatile LONG* USBEVT_GetCounter(_In_ PDEVICE_OBJECT Device, _In_ ULONG InterfaceNumber)
{
    if (InterfaceNumber >= kMpEventTableInterfaces || Device == NULL)
        return NULL;
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (!ext->EventTableBound)
        return ext->ResponseCounter;
    InterfaceEventRecord* record = EVT_Find(ext->EventTableKey);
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

// Doubly and singly linked lists threaded through LIST_ENTRY / SINGLE_LIST_ENTRY records.
// Every routine that follows a link first checks that the neighbours point back at the entry: a
// corrupt list stops the machine at once instead of spreading the damage.
#pragma once

#include "../ntdef.h"

// Stops the machine with a list-corruption report naming the entry and the broken link.
// Implemented by the kernel; never returns.
DECLSPEC_NORETURN NTKERNELAPI void RtlpReportListCorruption(_In_ const void* Entry, _In_z_ const char* What);

FORCEINLINE void RtlpCheckListLink(_In_ const LIST_ENTRY* Entry)
{
    if (Entry->Flink == NULL || Entry->Blink == NULL)
        RtlpReportListCorruption(Entry, "null link");
    if (Entry->Flink->Blink != Entry)
        RtlpReportListCorruption(Entry, "Flink->Blink does not point back");
    if (Entry->Blink->Flink != Entry)
        RtlpReportListCorruption(Entry, "Blink->Flink does not point back");
}

FORCEINLINE void InitializeListHead(_Out_ PLIST_ENTRY ListHead)
{
    ListHead->Flink = ListHead;
    ListHead->Blink = ListHead;
}

FORCEINLINE BOOLEAN IsListEmpty(_In_ const LIST_ENTRY* ListHead) { return (BOOLEAN)(ListHead->Flink == ListHead); }

// Unlinks Entry; returns TRUE when the list it was on is now empty.
FORCEINLINE BOOLEAN RemoveEntryList(_In_ PLIST_ENTRY Entry)
{
    RtlpCheckListLink(Entry);
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}

// Unlinks and returns the first entry; an empty list returns its head.
FORCEINLINE PLIST_ENTRY RemoveHeadList(_Inout_ PLIST_ENTRY ListHead)
{
    RtlpCheckListLink(ListHead);
    PLIST_ENTRY Entry = ListHead->Flink;
    RtlpCheckListLink(Entry);
    PLIST_ENTRY Flink = Entry->Flink;
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}

// Unlinks and returns the last entry; an empty list returns its head.
FORCEINLINE PLIST_ENTRY RemoveTailList(_Inout_ PLIST_ENTRY ListHead)
{
    RtlpCheckListLink(ListHead);
    PLIST_ENTRY Entry = ListHead->Blink;
    RtlpCheckListLink(Entry);
    PLIST_ENTRY Blink = Entry->Blink;
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}

FORCEINLINE void InsertTailList(_Inout_ PLIST_ENTRY ListHead, _Out_ PLIST_ENTRY Entry)
{
    RtlpCheckListLink(ListHead);
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}

FORCEINLINE void InsertHeadList(_Inout_ PLIST_ENTRY ListHead, _Out_ PLIST_ENTRY Entry)
{
    RtlpCheckListLink(ListHead);
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

// Splices a headless ring (ListToAppend is its first entry) onto the tail of ListHead.
FORCEINLINE void AppendTailList(_Inout_ PLIST_ENTRY ListHead, _Inout_ PLIST_ENTRY ListToAppend)
{
    RtlpCheckListLink(ListHead);
    RtlpCheckListLink(ListToAppend);
    PLIST_ENTRY ListEnd = ListHead->Blink;
    ListHead->Blink->Flink = ListToAppend;
    ListHead->Blink = ListToAppend->Blink;
    ListToAppend->Blink->Flink = ListHead;
    ListToAppend->Blink = ListEnd;
}

FORCEINLINE void PushEntryList(_Inout_ PSINGLE_LIST_ENTRY ListHead, _Inout_ PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

// Returns the first entry (NULL when the list is empty).
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(_Inout_ PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
    if (FirstEntry != NULL)
        ListHead->Next = FirstEntry->Next;
    return FirstEntry;
}

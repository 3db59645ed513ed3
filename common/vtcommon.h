// Routines linked into more than one driver: the completion routine of synchronous requests, the
// fixed-time sleep, and the registry value readers. Each runs on what its caller passes; none
// keeps state of its own.
#pragma once

#include <wdm.h>

// Completion routine of a request its sender waits for: sets the event passed as Context and
// returns STATUS_MORE_PROCESSING_REQUIRED, so the sender keeps the IRP and completes or frees it
// itself. Any IRQL up to DISPATCH_LEVEL.
IO_COMPLETION_ROUTINE USBREQ_SyncCompletion;

// Sleeps for RelativeTime (100 ns units, negative) on the caller's private sleep event, an event
// of its device extension that nothing else sets: clears it, waits on it with that time-out and
// clears it again. PASSIVE_LEVEL; cannot fail.
void USBUTL_Sleep(_Inout_ PKEVENT SleepEvent, _In_ LONGLONG RelativeTime);

// Reads a registry value as KEY_VALUE_FULL_INFORMATION into a pool block of PoolType (tagged with
// PoolTag, or untagged when PoolTag is 0) that starts at 24 bytes and grows to the size the query
// reports, as often as it asks for more. On success *Information is the record and the caller frees
// it with ExFreePool; on failure it is NULL and nothing stays allocated (STATUS_NO_MEMORY when an
// allocation fails). PASSIVE_LEVEL.
NTSTATUS SERUTL_QueryRegistryValue(_In_ HANDLE KeyHandle, _In_z_ PCWSTR ValueName, _In_ POOL_TYPE PoolType,
                                   _In_ ULONG PoolTag, _Outptr_result_maybenull_ PKEY_VALUE_FULL_INFORMATION* Information);

// Reads a value through SERUTL_QueryRegistryValue and stores its first four data bytes in *Value,
// whatever the value's type (a value of fewer than four bytes is zero-filled behind its data).
// Returns the query's status; *Value is untouched on failure. PASSIVE_LEVEL.
NTSTATUS SERUTL_QueryRegistryDword(_In_ HANDLE KeyHandle, _In_z_ PCWSTR ValueName, _In_ POOL_TYPE PoolType,
                                   _In_ ULONG PoolTag, _Out_ PULONG Value);

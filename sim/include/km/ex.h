// Executive: pool, fast mutexes, system time conversion, timer resolution.
#pragma once

#include "ke.h"

// Declares executive services for drivers: pool memory, fast mutexes, time conversion and lists
// changed under a spin lock. Memory taken from an allocate routine goes back through a free
// routine, and a fast mutex is initialized once, then acquired and released in pairs by the same
// thread.
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    // Equal to NonPagedPool, so a switch cannot have a case for both.
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
    // 516 is 512 + 4, NonPagedPoolNx combined with the cache-aligned value.
    NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;

// Pool blocks carry a four-letter tag; the machine accounts for them by tag and by owning driver.
NTKERNELAPI PVOID ExAllocatePoolWithTag(_In_ POOL_TYPE PoolType, _In_ SIZE_T NumberOfBytes, _In_ ULONG Tag);
NTKERNELAPI PVOID ExAllocatePool(_In_ POOL_TYPE PoolType, _In_ SIZE_T NumberOfBytes);
NTKERNELAPI void ExFreePoolWithTag(_In_ PVOID P, _In_ ULONG Tag);
NTKERNELAPI void ExFreePool(_In_ PVOID P);

typedef struct _FAST_MUTEX {
    LONG Count;
    PKTHREAD Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;
NTKERNELAPI void ExInitializeFastMutex(_Out_ PFAST_MUTEX FastMutex);
NTKERNELAPI void ExAcquireFastMutex(_Inout_ PFAST_MUTEX FastMutex);
NTKERNELAPI void ExReleaseFastMutex(_Inout_ PFAST_MUTEX FastMutex);
// Returns FALSE instead of waiting when the mutex is held; release it after TRUE only.
NTKERNELAPI BOOLEAN ExTryToAcquireFastMutex(_Inout_ PFAST_MUTEX FastMutex);

NTKERNELAPI void ExSystemTimeToLocalTime(_In_ PLARGE_INTEGER SystemTime, _Out_ PLARGE_INTEGER LocalTime);
NTKERNELAPI void ExLocalTimeToSystemTime(_In_ PLARGE_INTEGER LocalTime, _Out_ PLARGE_INTEGER SystemTime);
NTKERNELAPI ULONG ExSetTimerResolution(_In_ ULONG DesiredTime, _In_ BOOLEAN SetResolution);

// Interlocked list helpers (the lock guards the list).
NTKERNELAPI PLIST_ENTRY ExInterlockedInsertHeadList(_Inout_ PLIST_ENTRY ListHead, _Inout_ PLIST_ENTRY ListEntry,
                                                    _Inout_ PKSPIN_LOCK Lock);
NTKERNELAPI PLIST_ENTRY ExInterlockedInsertTailList(_Inout_ PLIST_ENTRY ListHead, _Inout_ PLIST_ENTRY ListEntry,
                                                    _Inout_ PKSPIN_LOCK Lock);
// Returns NULL when the list is empty.
NTKERNELAPI PLIST_ENTRY ExInterlockedRemoveHeadList(_Inout_ PLIST_ENTRY ListHead, _Inout_ PKSPIN_LOCK Lock);

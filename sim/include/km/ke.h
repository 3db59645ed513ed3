// Kernel core: IRQL, spin locks, dispatcher objects (events, mutexes, semaphores, timers,
// threads), waits, DPCs, time and system threads.
#pragma once

#include "../ntdef.h"
#include "../ntstatus.h"

// Declares the kernel core of a simulated Windows machine and defines its atomic helpers inline.
// Callers own the storage of locks, events, timers and DPCs: each is first set up by its
// KeInitialize routine, then set, released or queued, and dispatcher objects are waited on through
// the header they all begin with. A timer can point at a DPC, which ties the clock to deferred
// work. Static asserts pin the sizes of several structures. The interlocked, ordered-access and
// prefetch helpers at the end carry their own bodies over compiler builtins; the routines before
// them are declarations only.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// Priority boosts, given as the Increment argument of calls such as KeSetEvent and
// KeReleaseSemaphore. They are amounts to add, not priorities, unlike the next group.
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1
#define IO_SERIAL_INCREMENT 2
#define IO_NETWORK_INCREMENT 2
#define IO_KEYBOARD_INCREMENT 6
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// One past HIGH_PRIORITY: valid priorities run from 0 to 31, so this is a count or an exclusive
// bound, not a priority to set.
#define MAXIMUM_PRIORITY 32

#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// The lock is one pointer-sized integer, passed by address. It must stay at the same address while
// in use, and a copy of it is a different lock.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

struct _KTHREAD;
// The KTHREAD and ETHREAD names all refer to one struct, so a PETHREAD can be passed where a
// PKTHREAD is expected without a cast. The type is incomplete here, so this header permits
// pointers to it but no member access or sizeof.
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PRKTHREAD;
typedef struct _KTHREAD* PETHREAD;
typedef struct _KTHREAD KTHREAD;
typedef struct _KTHREAD ETHREAD;
struct _KPROCESS;
typedef struct _KPROCESS* PEPROCESS;
typedef struct _KPROCESS* PKPROCESS;

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// Common head of every waitable object. Waiters are linked on WaitListHead by their wait blocks.
typedef struct _DISPATCHER_HEADER {
    // The fields add up to 24 bytes: four UCHARs, a 4-byte LONG, then two 8-byte list pointers.
    // That leaves no padding, and the list head falls on an 8-byte boundary.
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;
static_assert(sizeof(DISPATCHER_HEADER) == 24, "dispatcher header");

typedef struct _KEVENT {
    // An event adds nothing to the header, so its kind and its signalled state both have to live
    // there. In each waitable object the header must remain the first member, because waits take a
    // plain PVOID and can rely only on what lies at offset 0.
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;
static_assert(sizeof(KEVENT) == 24, "KEVENT");

typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    // Identifies the holder, which is what allows a recursive acquire to be told apart from a wait
    // by another thread.
    struct _KTHREAD* OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    // The upper bound for the count. The current count has no field of its own here; SignalState
    // in the header is the only counter.
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

struct _KDPC;
typedef void KDEFERRED_ROUTINE(_In_ struct _KDPC* Dpc, _In_opt_ PVOID DeferredContext,
                               _In_opt_ PVOID SystemArgument1, _In_opt_ PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

// One DPC has one list entry and one pair of SystemArgument slots, so it can stand for only one
// pending call at a time. The memory must stay valid while it is queued, since the queue links
// through the structure itself.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    ULONG Inserted; // non-zero while queued
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;
} KDPC, *PKDPC, *PRKDPC;
// 8 bytes of small fields, 16 of list entry and five 8-byte pointers make 64.
static_assert(sizeof(KDPC) == 64, "KDPC");

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    // Held as an absolute time, so a relative due time has to be added to the current time when
    // the timer is set.
    ULARGE_INTEGER DueTime; // absolute simulated time, 100 ns units
    LIST_ENTRY TimerListEntry;
    struct _KDPC* Dpc;
    ULONG Processor;
    // The unit differs from DueTime: 1 ms is 10,000 units of 100 ns, so a period of 5 advances the
    // due time by 50,000.
    LONG Period; // ms; 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;
static_assert(sizeof(KTIMER) == 64, "KTIMER");

// Links one waiting thread to one object. A thread waiting on several objects needs a block for
// each, because a list entry can sit on only one object's wait list at a time; NextWaitBlock
// chains the blocks.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    struct _KTHREAD* Thread;
    PVOID Object;
    struct _KWAIT_BLOCK* NextWaitBlock;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR BlockState;
    LONG SpareLong;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;
static_assert(sizeof(KWAIT_BLOCK) == 48, "KWAIT_BLOCK");

typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    WrEventPair,
    WrQueue,
    // Set by hand: WrQueue is 15, so the values 16 to 36 have no name in this enum.
    MaximumWaitReason = 37
} KWAIT_REASON;

// IRQL. Each thread has its own; spin locks raise it to DISPATCH_LEVEL.
NTKERNELAPI KIRQL KeGetCurrentIrql(void);
// Hands back the previous level through OldIrql; keep it and pass it to KeLowerIrql. Raise and
// lower calls must nest, with the levels restored in reverse order.
NTKERNELAPI void KeRaiseIrql(_In_ KIRQL NewIrql, _Out_ PKIRQL OldIrql);
NTKERNELAPI void KeLowerIrql(_In_ KIRQL NewIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void);

// Spin locks.
NTKERNELAPI void KeInitializeSpinLock(_Out_ PKSPIN_LOCK SpinLock);
NTKERNELAPI KIRQL KeAcquireSpinLockRaiseToDpc(_Inout_ PKSPIN_LOCK SpinLock);
// Stores through the OldIrql pointer only after the acquire has returned, so the caller already
// holds the lock when the variable is written. Pass the saved value to KeReleaseSpinLock as
// NewIrql.
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))
NTKERNELAPI void KeReleaseSpinLock(_Inout_ PKSPIN_LOCK SpinLock, _In_ KIRQL NewIrql);
// Returns no old level, since it is for callers already at DISPATCH_LEVEL, such as a DPC routine.
// Pair it with KeReleaseSpinLockFromDpcLevel, which likewise takes no level to restore.
NTKERNELAPI void KeAcquireSpinLockAtDpcLevel(_Inout_ PKSPIN_LOCK SpinLock);
NTKERNELAPI void KeReleaseSpinLockFromDpcLevel(_Inout_ PKSPIN_LOCK SpinLock);
NTKERNELAPI BOOLEAN KeTestSpinLock(_In_ PKSPIN_LOCK SpinLock);

// Events.
NTKERNELAPI void KeInitializeEvent(_Out_ PRKEVENT Event, _In_ EVENT_TYPE Type, _In_ BOOLEAN State);
NTKERNELAPI LONG KeSetEvent(_Inout_ PRKEVENT Event, _In_ KPRIORITY Increment, _In_ BOOLEAN Wait);
NTKERNELAPI void KeClearEvent(_Inout_ PRKEVENT Event);
NTKERNELAPI LONG KeResetEvent(_Inout_ PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(_In_ PRKEVENT Event);
NTKERNELAPI LONG KePulseEvent(_Inout_ PRKEVENT Event, _In_ KPRIORITY Increment, _In_ BOOLEAN Wait);

// Mutexes (recursive for their owner) and semaphores.
NTKERNELAPI void KeInitializeMutex(_Out_ PRKMUTEX Mutex, _In_ ULONG Level);
NTKERNELAPI LONG KeReleaseMutex(_Inout_ PRKMUTEX Mutex, _In_ BOOLEAN Wait);
NTKERNELAPI LONG KeReadStateMutex(_In_ PRKMUTEX Mutex);
NTKERNELAPI void KeInitializeSemaphore(_Out_ PRKSEMAPHORE Semaphore, _In_ LONG Count, _In_ LONG Limit);
NTKERNELAPI LONG KeReleaseSemaphore(_Inout_ PRKSEMAPHORE Semaphore, _In_ KPRIORITY Increment,
                                    _In_ LONG Adjustment, _In_ BOOLEAN Wait);
NTKERNELAPI LONG KeReadStateSemaphore(_In_ PRKSEMAPHORE Semaphore);

// Waits. Timeout: NULL waits forever; negative is relative, positive absolute (100 ns units).
NTKERNELAPI NTSTATUS KeWaitForSingleObject(_In_ PVOID Object, _In_ KWAIT_REASON WaitReason,
                                           _In_ KPROCESSOR_MODE WaitMode, _In_ BOOLEAN Alertable,
                                           _In_opt_ PLARGE_INTEGER Timeout);
// Count must match the entries in Object and may not exceed MAXIMUM_WAIT_OBJECTS. WaitType selects
// whether one signalled object is enough or all are needed.
NTKERNELAPI NTSTATUS KeWaitForMultipleObjects(_In_ ULONG Count, _In_reads_(Count) PVOID Object[],
                                              _In_ WAIT_TYPE WaitType, _In_ KWAIT_REASON WaitReason,
                                              _In_ KPROCESSOR_MODE WaitMode, _In_ BOOLEAN Alertable,
                                              _In_opt_ PLARGE_INTEGER Timeout,
                                              _Out_opt_ PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
// Interval follows the sign rule of wait timeouts but is not optional: -10,000 asks for a delay of
// 1 ms from now.
NTKERNELAPI NTSTATUS KeDelayExecutionThread(_In_ KPROCESSOR_MODE WaitMode, _In_ BOOLEAN Alertable,
                                            _In_ PLARGE_INTEGER Interval);
NTKERNELAPI void KeStallExecutionProcessor(_In_ ULONG MicroSeconds);

// DPCs. They run at DISPATCH_LEVEL on the machine's DPC thread.
NTKERNELAPI void KeInitializeDpc(_Out_ PRKDPC Dpc, _In_ PKDEFERRED_ROUTINE DeferredRoutine,
                                 _In_opt_ PVOID DeferredContext);
NTKERNELAPI void KeInitializeThreadedDpc(_Out_ PRKDPC Dpc, _In_ PKDEFERRED_ROUTINE DeferredRoutine,
                                         _In_opt_ PVOID DeferredContext);
// The two arguments are kept in the DPC until the routine runs, so whatever they point to must
// live that long.
NTKERNELAPI BOOLEAN KeInsertQueueDpc(_Inout_ PRKDPC Dpc, _In_opt_ PVOID SystemArgument1,
                                     _In_opt_ PVOID SystemArgument2);
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(_Inout_ PRKDPC Dpc);
NTKERNELAPI void KeSetImportanceDpc(_Inout_ PRKDPC Dpc, _In_ KDPC_IMPORTANCE Importance);
NTKERNELAPI void KeFlushQueuedDpcs(void);

// Timers. Setting a queued timer replaces its due time; cancel returns whether it was queued.
NTKERNELAPI void KeInitializeTimer(_Out_ PKTIMER Timer);
NTKERNELAPI void KeInitializeTimerEx(_Out_ PKTIMER Timer, _In_ TIMER_TYPE Type);
NTKERNELAPI BOOLEAN KeSetTimer(_Inout_ PKTIMER Timer, _In_ LARGE_INTEGER DueTime, _In_opt_ PKDPC Dpc);
// DueTime and Period use different units. For a first expiry in 5 ms and one every 5 ms after it,
// pass -50,000 and 5.
NTKERNELAPI BOOLEAN KeSetTimerEx(_Inout_ PKTIMER Timer, _In_ LARGE_INTEGER DueTime, _In_ LONG Period,
                                 _In_opt_ PKDPC Dpc);
NTKERNELAPI BOOLEAN KeCancelTimer(_Inout_ PKTIMER Timer);
NTKERNELAPI BOOLEAN KeReadStateTimer(_In_ PKTIMER Timer);

// Time, on the machine's clock. System time counts 100 ns units since 1601-01-01.
NTKERNELAPI void KeQuerySystemTime(_Out_ PLARGE_INTEGER CurrentTime);
NTKERNELAPI void KeQueryTickCount(_Out_ PLARGE_INTEGER CurrentCount);
// The number of 100 ns units per tick; multiply a KeQueryTickCount result by it to turn ticks into
// time.
NTKERNELAPI ULONG KeQueryTimeIncrement(void);
NTKERNELAPI ULONGLONG KeQueryInterruptTime(void);
NTKERNELAPI LARGE_INTEGER KeQueryPerformanceCounter(_Out_opt_ PLARGE_INTEGER PerformanceFrequency);

// Threads.
NTKERNELAPI PKTHREAD KeGetCurrentThread(void);
NTKERNELAPI KPRIORITY KeSetPriorityThread(_Inout_ PKTHREAD Thread, _In_ KPRIORITY Priority);
NTKERNELAPI KPRIORITY KeQueryPriorityThread(_In_ PKTHREAD Thread);
// Each call needs a matching KeLeaveCriticalRegion on the same thread, on error paths too.
NTKERNELAPI void KeEnterCriticalRegion(void);
NTKERNELAPI void KeLeaveCriticalRegion(void);
NTKERNELAPI ULONG KeGetCurrentProcessorNumber(void);
NTKERNELAPI ULONG KeQueryActiveProcessorCount(_Out_opt_ KAFFINITY* ActiveProcessors);

// Stops the machine with a report (the verifier names the code and its parameters).
DECLSPEC_NORETURN NTKERNELAPI void KeBugCheckEx(_In_ ULONG BugCheckCode, _In_ ULONG_PTR P1, _In_ ULONG_PTR P2,
                                                _In_ ULONG_PTR P3, _In_ ULONG_PTR P4);
DECLSPEC_NORETURN NTKERNELAPI void KeBugCheck(_In_ ULONG BugCheckCode);

// System threads.
typedef void KSTART_ROUTINE(_In_ PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;
NTKERNELAPI NTSTATUS PsCreateSystemThread(_Out_ PHANDLE ThreadHandle, _In_ ULONG DesiredAccess,
                                          _In_opt_ POBJECT_ATTRIBUTES ObjectAttributes,
                                          _In_opt_ HANDLE ProcessHandle, _Out_opt_ PCLIENT_ID ClientId,
                                          _In_ PKSTART_ROUTINE StartRoutine, _In_opt_ PVOID StartContext);
// Does not return despite its NTSTATUS type. Release locks and memory beforehand, because
// statements after the call and destructors of the caller's locals do not run.
DECLSPEC_NORETURN NTKERNELAPI NTSTATUS PsTerminateSystemThread(_In_ NTSTATUS ExitStatus);
NTKERNELAPI PETHREAD PsGetCurrentThread(void);
NTKERNELAPI HANDLE PsGetCurrentThreadId(void);
NTKERNELAPI HANDLE PsGetCurrentProcessId(void);
NTKERNELAPI BOOLEAN PsIsSystemThread(_In_ PETHREAD Thread);

// Interlocked operations (the kernel's names over the compiler's atomics).
FORCEINLINE LONG InterlockedIncrement(_Inout_ LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Increment and decrement return the new value. When a reference count drops from 1, exactly one
// caller sees 0 and can do the cleanup.
FORCEINLINE LONG InterlockedDecrement(_Inout_ LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedExchange(_Inout_ LONG volatile* p, _In_ LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value before the addition, while InterlockedAdd returns the one after it: with 10
// stored and 5 added, this gives 10 and InterlockedAdd gives 15.
FORCEINLINE LONG InterlockedExchangeAdd(_Inout_ LONG volatile* p, _In_ LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedAdd(_Inout_ LONG volatile* p, _In_ LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedCompareExchange(_Inout_ LONG volatile* p, _In_ LONG exchange, _In_ LONG comparand)
{
    // On a mismatch the builtin writes the value it found into comparand; on a match comparand
    // already equals the old value. Returning comparand therefore yields the prior value either
    // way. With 5 stored, comparand 5 and exchange 9 store 9 and return 5; comparand 4 stores
    // nothing and also returns 5. Callers detect success by comparing the result with the
    // comparand they passed.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Or, And and Xor return the bits as they were before the operation, so a caller can tell whether
// it was the one that set or cleared a flag.
FORCEINLINE LONG InterlockedOr(_Inout_ LONG volatile* p, _In_ LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedAnd(_Inout_ LONG volatile* p, _In_ LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedXor(_Inout_ LONG volatile* p, _In_ LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
// Ordered single reads and writes of a value other threads change with interlocked operations.
FORCEINLINE LONG ReadAcquire(_In_ LONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
FORCEINLINE LONG ReadNoFence(_In_ LONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
FORCEINLINE void WriteRelease(_Out_ LONG volatile* p, _In_ LONG v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
FORCEINLINE void WriteNoFence(_Out_ LONG volatile* p, _In_ LONG v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
FORCEINLINE ULONG ReadULongNoFence(_In_ ULONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
FORCEINLINE void WriteULongNoFence(_Out_ ULONG volatile* p, _In_ ULONG v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
FORCEINLINE USHORT ReadUShortNoFence(_In_ USHORT const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
FORCEINLINE void WriteUShortNoFence(_Out_ USHORT volatile* p, _In_ USHORT v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
FORCEINLINE UCHAR ReadUCharNoFence(_In_ UCHAR const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
FORCEINLINE void WriteUCharNoFence(_Out_ UCHAR volatile* p, _In_ UCHAR v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
FORCEINLINE PVOID ReadPointerNoFence(_In_ PVOID const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
FORCEINLINE void WritePointerNoFence(_Out_ PVOID volatile* p, _In_opt_ PVOID v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
FORCEINLINE PVOID ReadPointerAcquire(_In_ PVOID const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
FORCEINLINE void WritePointerRelease(_Out_ PVOID volatile* p, _In_opt_ PVOID v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
FORCEINLINE UCHAR ReadUCharAcquire(_In_ UCHAR const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
FORCEINLINE void WriteUCharRelease(_Out_ UCHAR volatile* p, _In_ UCHAR v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
// Wraps at 16 bits: incrementing 32767 gives -32768.
FORCEINLINE SHORT InterlockedIncrement16(_Inout_ SHORT volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE SHORT InterlockedDecrement16(_Inout_ SHORT volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE SHORT InterlockedExchange16(_Inout_ SHORT volatile* p, _In_ SHORT v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE SHORT InterlockedCompareExchange16(_Inout_ SHORT volatile* p, _In_ SHORT exchange, _In_ SHORT comparand)
{
    // Relies on the same comparand write-back as the 32-bit version, so the result is the prior
    // value whether or not the swap took place.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
FORCEINLINE LONG64 InterlockedIncrement64(_Inout_ LONG64 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedDecrement64(_Inout_ LONG64 volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedExchange64(_Inout_ LONG64 volatile* p, _In_ LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedExchangeAdd64(_Inout_ LONG64 volatile* p, _In_ LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedAdd64(_Inout_ LONG64 volatile* p, _In_ LONG64 v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedCompareExchange64(_Inout_ LONG64 volatile* p, _In_ LONG64 exchange, _In_ LONG64 comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
FORCEINLINE PVOID InterlockedExchangePointer(_Inout_ PVOID volatile* p, _In_opt_ PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE PVOID InterlockedCompareExchangePointer(_Inout_ PVOID volatile* p, _In_opt_ PVOID exchange, _In_opt_ PVOID comparand)
{
    // Compares the address only, not what it points to. If a block is freed and its address reused
    // in between, the swap still succeeds.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// A full fence for both compiler and processor, needed where a store must become visible before a
// later load of another variable.
FORCEINLINE void KeMemoryBarrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#define MemoryBarrier KeMemoryBarrier
#define YieldProcessor() __builtin_ia32_pause()
// Cache hints: the line holding Address is fetched ahead of its use. A hint never faults and
// changes nothing the program sees, so any address may be given, even one freed since it was read.
#define PF_TEMPORAL_LEVEL_1 0
#define PF_NON_TEMPORAL_LEVEL_ALL 1
FORCEINLINE void PreFetchCacheLine(_In_ ULONG Level, _In_opt_ const volatile void* Address)
{
    // Only the exact non-temporal value selects locality 0, which asks for little cache retention;
    // any other Level falls through to locality 3, the strongest. The cast drops volatile because
    // the builtin takes a plain const pointer.
    if (Level == PF_NON_TEMPORAL_LEVEL_ALL)
        __builtin_prefetch(const_cast<const void*>(Address), 0, 0);
    else
        __builtin_prefetch(const_cast<const void*>(Address), 0, 3);
}
// The line is fetched to be written: a line another processor holds comes over owned at once.
FORCEINLINE void PrefetchForWrite(_In_opt_ const volatile void* Address)
{
#if defined(__x86_64__)
    // The instruction itself, which the compiler emits only for targets it is told have it; the
    // address goes in a register, so the compiler sees no dereference of it.
    __asm__ volatile("prefetchw (%0)" : : "r"(Address));
#else
    // The second argument, 1, marks the fetch as one for writing; 3 asks for the line to be kept
    // in all cache levels.
    __builtin_prefetch(const_cast<const void*>(Address), 1, 3);
#endif
}

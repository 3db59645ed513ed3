// Executive services on top of the kernel core: fast mutexes, system/local time conversion,
// the timer resolution requests, and the interlocked list helpers.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kernel.h"
#include "sched.h"
#include "verifier.h"

using sim::verifier::Report;
using sim::verifier::Rule;

namespace {

constexpr ULONG kDefaultResolution = 156250; // the clock tick, 15.625 ms
constexpr ULONG kMinimumResolution = 5000;   // 0.5 ms
constexpr LONGLONG kUnitsPerMinute = 60LL * 10000000;

std::mutex g_resolutionLock;
std::vector<sim::ex::TimerResolutionCall> g_resolutionCalls;

void ExBoot(const sim::KernelConfig&)
{
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    g_resolutionCalls.clear();
}

const sim::SubsystemHook g_exHook(sim::order::Clock + 1, "executive", ExBoot, nullptr);

PKTHREAD FastMutexOwner(PFAST_MUTEX FastMutex) { return __atomic_load_n(&FastMutex->Owner, __ATOMIC_ACQUIRE); }

} // namespace

namespace sim::ex {
std::vector<TimerResolutionCall> TimerResolutionCalls()
{
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    return g_resolutionCalls;
}
} // namespace sim::ex

// ---- Fast mutexes -------------------------------------------------------------------------------
// Count is 1 when free; an acquirer that takes it below 0 waits on the synchronization event,
// which the releaser sets when someone is waiting. The owner runs at APC_LEVEL.

void ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
    FastMutex->OldIrql = PASSIVE_LEVEL;
}

static bool FastMutexCallerOk(PFAST_MUTEX FastMutex, const char* api)
{
    if (KeGetCurrentIrql() > APC_LEVEL)
        Report(Rule::ContractViolation, FastMutex, "%s at IRQL %u, above APC_LEVEL", api, (unsigned)KeGetCurrentIrql());
    PKTHREAD self = KeGetCurrentThread();
    if (self && FastMutexOwner(FastMutex) == self)
    {
        Report(Rule::ContractViolation, FastMutex, "%s of fast mutex %p by %s, which already owns it (not recursive)",
               api, (void*)FastMutex, sim::CurrentThreadName().c_str());
        return false;
    }
    return true;
}

static void FastMutexTaken(PFAST_MUTEX FastMutex, KIRQL oldIrql)
{
    __atomic_store_n(&FastMutex->Owner, KeGetCurrentThread(), __ATOMIC_RELEASE);
    FastMutex->OldIrql = oldIrql;
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    if (!FastMutexCallerOk(FastMutex, "ExAcquireFastMutex"))
        return;
    KIRQL old = KeGetCurrentIrql();
    if (old < APC_LEVEL)
        KeRaiseIrql(APC_LEVEL, &old);
    if (InterlockedDecrement(&FastMutex->Count) != 0)
    {
        InterlockedIncrement((LONG volatile*)&FastMutex->Contention);
        KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    }
    FastMutexTaken(FastMutex, old);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    if (!FastMutexCallerOk(FastMutex, "ExTryToAcquireFastMutex"))
        return FALSE;
    KIRQL old = KeGetCurrentIrql();
    if (old < APC_LEVEL)
        KeRaiseIrql(APC_LEVEL, &old);
    if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1)
    {
        KeLowerIrql(old);
        return FALSE;
    }
    FastMutexTaken(FastMutex, old);
    return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    PKTHREAD self = KeGetCurrentThread();
    if (FastMutexOwner(FastMutex) != self)
    {
        Report(Rule::ContractViolation, FastMutex, "ExReleaseFastMutex of fast mutex %p by %s, which does not own it",
               (void*)FastMutex, sim::CurrentThreadName().c_str());
        return;
    }
    KIRQL old = (KIRQL)FastMutex->OldIrql;
    __atomic_store_n(&FastMutex->Owner, (PKTHREAD) nullptr, __ATOMIC_RELEASE);
    if (InterlockedIncrement(&FastMutex->Count) != 1)
        KeSetEvent(&FastMutex->Event, IO_NO_INCREMENT, FALSE);
    KeLowerIrql(old);
}

// ---- Time conversion and resolution -------------------------------------------------------------

void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime)
{
    LocalTime->QuadPart = SystemTime->QuadPart + (LONGLONG)sim::CurrentConfig().timeZoneBiasMinutes * kUnitsPerMinute;
}

void ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime)
{
    SystemTime->QuadPart = LocalTime->QuadPart - (LONGLONG)sim::CurrentConfig().timeZoneBiasMinutes * kUnitsPerMinute;
}

// The machine's clock is exact at any resolution; the requests are recorded for tests and the
// resolution they would give is returned.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution)
{
    ULONG result = kDefaultResolution;
    if (SetResolution)
        result = DesiredTime < kMinimumResolution ? kMinimumResolution
                                                  : (DesiredTime > kDefaultResolution ? kDefaultResolution : DesiredTime);
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    g_resolutionCalls.push_back({DesiredTime, SetResolution != FALSE, result});
    return result;
}

// ---- Interlocked lists --------------------------------------------------------------------------
// Callable at any IRQL up to DISPATCH_LEVEL and above: the lock is taken at the caller's IRQL
// or DISPATCH_LEVEL, whichever is higher.

namespace {
struct ListLockGuard {
    explicit ListLockGuard(PKSPIN_LOCK lock) : lock_(lock), old_(KeGetCurrentIrql())
    {
        if (old_ < DISPATCH_LEVEL)
            KeRaiseIrql(DISPATCH_LEVEL, &old_);
        sim::ke::AcquireSpinLockAtDpcLevel(lock_, "spin lock");
    }
    ~ListLockGuard()
    {
        sim::ke::ReleaseSpinLockFromDpcLevel(lock_, "spin lock");
        if (old_ < DISPATCH_LEVEL)
            KeLowerIrql(old_);
    }
    PKSPIN_LOCK lock_;
    KIRQL old_;
};
} // namespace

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    ListLockGuard guard(Lock);
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    ListLockGuard guard(Lock);
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    ListLockGuard guard(Lock);
    if (IsListEmpty(ListHead))
        return nullptr;
    return RemoveHeadList(ListHead);
}

// The list routines' corruption stop. Weak: the runtime library may provide its own.
__attribute__((weak)) void RtlpReportListCorruption(const void* Entry, const char* What)
{
    Report(Rule::ListCorruption, Entry, "list entry %p: %s", Entry, What);
    fprintf(stderr, "*** list corruption at %p: stopping\n", Entry);
    abort();
}

// The verifier: always on. Every rule violation stops the run with a report naming the rule, the
// thread and the object. Tests of the verifier itself may install a recording handler.
#pragma once

#include <wdm.h>

#include <functional>
#include <string>
#include <vector>

struct _DRIVER_OBJECT;

namespace sim::verifier {

enum class Rule {
    BugCheck,
    PoolLeak,
    PoolOverrun,       // guard bytes past a block's end overwritten
    PoolDoubleFree,
    PoolBadFree,       // pointer not from the pool, or tag mismatch
    IrqlWaitAtDispatch, // a blocking wait at DISPATCH_LEVEL or above
    IrqlPagedAtDispatch,
    IrqlBadLower,
    SpinLockRecursion,
    SpinLockWrongThread, // released by a thread that does not hold it
    SpinLockNotHeld,
    LockHeldAcrossWait,
    LockOrderInversion,
    IrpDoubleCompletion,
    IrpCompletedWhileQueued,
    IrpFreedWhilePending,
    IrpCompletedPastTop, // a driver-allocated IRP completed beyond its top location
    IrpStackUnderflow,
    IrpCancelRoutineOnCompletion,
    RemoveLockOverRelease,
    HandleDoubleClose,
    HandleInvalid,
    TimerAliveAtUnload,
    DpcAliveAtUnload,
    ThreadAliveAtUnload,
    WorkItemAliveAtUnload,
    DeviceAliveAtUnload,
    ObjectReferenceUnderflow,
    ListCorruption,
    Deadlock,
    MutexNotOwned,
    ContractViolation, // a platform contract the rules above do not name
};

struct Violation {
    Rule rule;
    std::string thread;
    const void* object;
    std::string message;
};

const char* RuleName(Rule rule);

// Reports a violation. The default handler prints the report to stderr and aborts. With a
// recording handler installed, Report returns and the caller carries on as safely as it can.
void Report(Rule rule, const void* object, const char* format, ...) __attribute__((format(printf, 3, 4)));

using Handler = std::function<void(const Violation&)>;
// Installs a handler; returns the previous one. An empty handler restores the default.
Handler SetHandler(Handler handler);

// Records violations instead of aborting while it lives (tests of the verifier's rules).
class Recorder {
public:
    Recorder();
    ~Recorder();
    const std::vector<Violation>& Violations() const { return seen_; }
    bool Saw(Rule rule) const;
    void Clear() { seen_.clear(); }

private:
    std::vector<Violation> seen_;
    Handler previous_;
};

// Driver attribution: the kernel pushes the driver it calls into (DriverEntry, dispatch routines,
// completion routines, DPCs, work items, system threads inherit their creator's), and pool blocks,
// timers, DPCs and threads created meanwhile belong to that driver for the unload checks.
struct _DRIVER_OBJECT* CurrentDriver();
class DriverScope {
public:
    explicit DriverScope(struct _DRIVER_OBJECT* driver);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    struct _DRIVER_OBJECT* previous_;
};
// Sets the calling thread's base driver (a new system thread starts with its creator's).
void SetThreadDriver(struct _DRIVER_OBJECT* driver);

// Unload checks: each kernel area registers one; CheckDriverUnload runs them all for a driver
// after its DriverUnload returned (pool blocks, timers, DPCs, threads, work items, devices).
using UnloadCheck = void (*)(struct _DRIVER_OBJECT* driver);
void RegisterUnloadCheck(const char* area, UnloadCheck check);
void CheckDriverUnload(struct _DRIVER_OBJECT* driver);

// Spin-lock bookkeeping the kernel calls on every acquire and release: recursion, release by
// another thread, locks held across a wait, and lock-order inversions between two paths.
void OnLockAcquire(const void* lock, const char* kind);
void OnLockAcquired(const void* lock, const char* kind);
void OnLockRelease(const void* lock, const char* kind);
// Called before a thread blocks: reports any spin lock it still holds.
void OnBeforeWait(const char* what);
// Locks the calling thread holds now (innermost last).
std::vector<const void*> HeldLocks();

// Low-resource simulation: pool allocations fail on demand.
void FailAllocationNumber(ULONG64 nth);        // the nth allocation from now (1 = the next)
void FailAllocationsWithTag(ULONG tag, ULONG count); // the next count allocations of a tag
void FailAllPoolAllocations(bool fail);
void ClearAllocationFailures();
// Consulted by the pool before each allocation.
bool ShouldFailAllocation(ULONG tag);

} // namespace sim::verifier

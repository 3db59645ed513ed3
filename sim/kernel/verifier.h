// The verifier: always on. Every rule violation stops the run with a report naming the rule, the
// thread and the object. Tests of the verifier itself may install a recording handler.
#pragma once

#include <wdm.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct _DRIVER_OBJECT;

namespace sim::verifier {

enum class Rule {
    BugCheck,
    PoolLeak,
    PoolOverrun,       // guard bytes before or after a block overwritten
    PoolDoubleFree,
    PoolBadFree,       // pointer not from the pool, or tag mismatch
    PoolUseAfterFree,  // a freed block's poison was overwritten while it sat in quarantine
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
    IrpPendingNotMarked,         // STATUS_PENDING returned, the IRP not marked pending
    IrpMarkedPendingNotReturned, // marked pending, another status returned
    IrpStatusMismatch,           // a non-pending return that differs from the IRP's final status
    IrqlChangedOnReturn,         // a dispatch or completion routine returned at another IRQL
    SpinLockHeldOnReturn,        // a dispatch or completion routine returned holding a spin lock
    IrpPendingAtUnload,          // an IRP still in a driver at its unload or its device's deletion
    PoolFreedWhileInUse,         // freed memory holds a set timer, a queued DPC or a waited-on object
    DpcRunningAtUnload,
    RemoveLockHeldAtUnload,      // at unload or at IoDeleteDevice
    ThreadObjectFreedWhileRunning,
    ContractViolation, // a platform contract the rules above do not name
};

struct Violation {
    Rule rule;
    std::string thread;
    const void* object;
    std::string message;
    struct _DRIVER_OBJECT* driver = nullptr; // the driver the reporting thread was running
};

// A readable name for every rule ("IRP completed twice").
const char* RuleName(Rule rule);

// Reports a violation. The default handler prints the report to stderr as one block beginning
// "*** VERIFIER STOP: <rule name>" and aborts. With a recording handler installed, Report returns
// and the caller carries on as safely as it can. Callable from any thread; never call it while
// holding a lock the handler might need.
void Report(Rule rule, const void* object, const char* format, ...) __attribute__((format(printf, 3, 4)));

using Handler = std::function<void(const Violation&)>;
// Installs a handler; returns the previous one. An empty handler restores the default.
Handler SetHandler(Handler handler);

// Records violations instead of aborting while it lives (tests of the verifier's rules).
// Violations() is for reading once the threads that report have finished; Saw and Count may be
// used at any time.
class Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    const std::vector<Violation>& Violations() const { return seen_; }
    bool Saw(Rule rule) const;
    size_t Count(Rule rule) const;
    // The first recorded violation of a rule, or nullptr.
    const Violation* First(Rule rule) const;
    void Clear();

private:
    mutable std::mutex lock_;
    std::vector<Violation> seen_;
    Handler previous_;
};

// Driver attribution: the kernel pushes the driver it calls into (DriverEntry, dispatch routines,
// completion routines, DPCs, work items, system threads inherit their creator's), and pool blocks,
// timers, DPCs and threads created meanwhile belong to that driver for the unload checks.
// CurrentDriver is the innermost DriverScope's driver (which may be nullptr: the kernel's own
// code), or the thread's base driver outside every scope.
// Both inline, defined below with the thread's records they read.
inline struct _DRIVER_OBJECT* CurrentDriver();
class DriverScope {
public:
    inline explicit DriverScope(struct _DRIVER_OBJECT* driver);
    inline ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    struct _DRIVER_OBJECT* previous_;
};
// Sets the calling thread's base driver (a new system thread starts with its creator's).
void SetThreadDriver(struct _DRIVER_OBJECT* driver);
// How reports name a driver: "driver \Driver\sorvwwan" (its DriverName), "driver 0x..." when it
// has no name yet, "the kernel" for nullptr.
std::string DriverLabel(struct _DRIVER_OBJECT* driver);
// The I/O manager tells the verifier when a driver object is created and when it is finally
// deleted, so that later reports of what the driver left behind name it without reading it.
void NoteDriverObjectCreated(struct _DRIVER_OBJECT* driver);
void NoteDriverObjectDeleted(struct _DRIVER_OBJECT* driver);

// Unload checks: each kernel area registers one; CheckDriverUnload runs them all for a driver
// after its DriverUnload returned (pool blocks, timers, DPCs, threads, work items, devices).
// Registering an area again replaces its check (each boot registers afresh).
using UnloadCheck = void (*)(struct _DRIVER_OBJECT* driver);
void RegisterUnloadCheck(const char* area, UnloadCheck check);
void CheckDriverUnload(struct _DRIVER_OBJECT* driver);

// Spin-lock bookkeeping the kernel calls on every acquire and release: recursion, release by
// another thread, locks held across a wait, and lock-order inversions between two paths.
// kind names the lock in reports ("spin lock", "cancel spin lock") and must be a string literal.
// OnLockAcquire runs before spinning, so a recursion or an inversion is reported before it could
// hang the machine; after a recursion report the caller must not take the lock again.
void OnLockAcquire(const void* lock, const char* kind);
// The lock is now held: pushed on the thread's stack, its ordering against the held ones recorded.
void OnLockAcquired(const void* lock, const char* kind);
// OnLockAcquire and OnLockAcquired in one, for a lock taken at the first attempt (no spinning, so
// nothing could hang before the reports): what both would report, in one call.
void OnLockTaken(const void* lock, const char* kind);
// Release in any order is legal; releasing a lock the thread does not hold is reported.
void OnLockRelease(const void* lock, const char* kind);

// The bookkeeping of the common cases in a few of the thread's own loads and stores, for the
// kernel's spin-lock routines: a lock taken while the thread holds none (nothing to check for
// recursion or order) and the release of the innermost held lock. Each answers false when the
// case is not the common one; the caller then makes the full call above, which checks everything.
namespace detail {

struct HeldLock {
    const void* lock;
    const char* kind;
};

// The spin locks a thread holds, innermost last. Only the owning thread changes the list; other
// threads (naming the holder of a lock released by the wrong thread) read it without stopping the
// owner, so every slot is atomic and what they read may be a moment old. Taking a lock then costs
// two stores, not a mutex.
class HeldList {
public:
    static constexpr size_t kCapacity = 64;

    class Iterator {
    public:
        Iterator(const HeldList* list, size_t index) : list_(list), index_(index) {}
        HeldLock operator*() const { return list_->at(index_); }
        Iterator& operator++()
        {
            ++index_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return index_ != other.index_; }

    private:
        const HeldList* list_;
        size_t index_;
    };

    // Owner's view.
    size_t size() const { return count_.load(std::memory_order_relaxed); }
    bool empty() const { return size() == 0; }
    HeldLock at(size_t i) const
    {
        return {locks_[i].load(std::memory_order_relaxed), kinds_[i].load(std::memory_order_relaxed)};
    }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }
    // False when the list is full (the caller reports it).
    bool push(HeldLock held)
    {
        size_t n = size();
        if (n == kCapacity)
            return false;
        locks_[n].store(held.lock, std::memory_order_relaxed);
        kinds_[n].store(held.kind, std::memory_order_relaxed);
        count_.store(n + 1, std::memory_order_release);
        return true;
    }
    // push on an empty list (the caller has just seen it empty): no count to read again, no room
    // to check.
    void pushFirst(HeldLock held)
    {
        locks_[0].store(held.lock, std::memory_order_relaxed);
        kinds_[0].store(held.kind, std::memory_order_relaxed);
        count_.store(1, std::memory_order_release);
    }
    // Drops the innermost entry when it is lock; false otherwise.
    bool pop(const void* lock)
    {
        size_t n = size();
        if (n == 0 || locks_[n - 1].load(std::memory_order_relaxed) != lock)
            return false;
        count_.store(n - 1, std::memory_order_release);
        return true;
    }
    void erase(size_t i)
    {
        size_t n = size();
        for (size_t j = i; j + 1 < n; ++j)
        {
            locks_[j].store(locks_[j + 1].load(std::memory_order_relaxed), std::memory_order_relaxed);
            kinds_[j].store(kinds_[j + 1].load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
        count_.store(n - 1, std::memory_order_release);
    }
    // Any thread's view.
    std::vector<HeldLock> Snapshot() const
    {
        size_t n = count_.load(std::memory_order_acquire);
        std::vector<HeldLock> out;
        out.reserve(n);
        for (size_t i = 0; i < n && i < kCapacity; ++i)
            out.push_back(at(i));
        return out;
    }

private:
    std::atomic<const void*> locks_[kCapacity] = {};
    std::atomic<const char*> kinds_[kCapacity] = {};
    std::atomic<size_t> count_{0};
};

// What of a thread's verifier state the fast paths use; the rest stays in the verifier. The
// driver attribution is here too: every dispatch and completion routine runs inside a DriverScope.
struct LockBook {
    HeldList held;
    ULONG64 nameGeneration = 0;    // of the name recorded when the outermost lock was taken
    const void* ordered = nullptr; // OnLockAcquire already recorded this lock's ordering
    struct _DRIVER_OBJECT* baseDriver = nullptr;
    struct _DRIVER_OBJECT* scopeDriver = nullptr;
    unsigned scopeDepth = 0;
};

// The calling thread's book; before its first call into the verifier (and after it ends) the
// shared empty book, whose generation (0) is never current: the fast paths then take the full
// routines, which make the thread's own. Initial-exec: one thread-pointer-relative load.
extern __thread LockBook* t_book __attribute__((tls_model("initial-exec")));
// Bumped at boot and teardown: thread names change when a kernel attaches its threads.
extern std::atomic<ULONG64> g_nameGeneration;
// The shared empty book (never written).
extern LockBook g_noBook;
// The calling thread's own book, made on its first call.
LockBook& CreateBook();
inline LockBook& OwnBook()
{
    LockBook* book = t_book;
    if (__builtin_expect(book != &g_noBook, 1))
        return *book;
    return CreateBook();
}

} // namespace detail

// Inline: the I/O manager enters a scope around every dispatch and completion routine.
inline struct _DRIVER_OBJECT* CurrentDriver()
{
    const detail::LockBook* book = detail::t_book; // the empty book names no driver, as a fresh thread's
    return book->scopeDepth ? book->scopeDriver : book->baseDriver;
}
inline DriverScope::DriverScope(struct _DRIVER_OBJECT* driver)
{
    detail::LockBook& book = detail::OwnBook();
    previous_ = book.scopeDriver;
    book.scopeDriver = driver;
    ++book.scopeDepth;
}
inline DriverScope::~DriverScope()
{
    detail::LockBook& book = *detail::t_book; // the thread's own since the constructor
    book.scopeDriver = previous_;
    --book.scopeDepth;
}

// OnLockTaken when the thread holds no lock and its recorded name is current.
inline bool OnFirstLockTaken(const void* lock, const char* kind)
{
    detail::LockBook* book = detail::t_book;
    if (!book->held.empty() || book->nameGeneration != detail::g_nameGeneration.load(std::memory_order_relaxed))
        return false;
    book->ordered = nullptr;
    book->held.pushFirst({lock, kind});
    return true;
}

// OnLockRelease of the innermost lock the thread holds.
inline bool OnInnermostLockRelease(const void* lock)
{
    return detail::t_book->held.pop(lock);
}
// Called before a thread blocks: reports any spin lock it still holds, and runs (once) the hook
// the thread has set, if any.
void OnBeforeWait(const char* what);
// Sets (or, with nullptr, clears) the calling thread's one-shot hook for its next blocking wait.
void SetBeforeWaitHook(void (*hook)());
// Locks the calling thread holds now (innermost last).
std::vector<const void*> HeldLocks();
// How many locks the calling thread holds now (cheap: for checks around every driver call).
inline size_t HeldLockCount() { return detail::t_book->held.size(); }
// Forgets the ordering recorded for locks inside [base, base + size): the memory is being freed
// and its addresses will be reused for other locks. The pool calls it on every free.
void ForgetLocks(const void* base, SIZE_T size);
// Forgets every recorded lock ordering (kernel boot and teardown; tests).
void ResetLockOrder();

// Kernel objects in driver memory that the kernel is using now: a set timer, a queued DPC, an
// object a thread waits on. The scheduler notes each use as it begins and ends (dispatcher lock
// held; the records have locks of their own, spread by address); the pool asks, at every free,
// whether the block still holds one, so that freeing it is reported at once instead of the
// kernel touching freed memory later.
enum class ObjectUse : UCHAR { TimerSet, DpcQueued, Waited };
void NoteObjectInUse(const void* object, ObjectUse use, const void* routine = nullptr);
void NoteObjectDone(const void* object, ObjectUse use);
// The objects of a wait's blocks as waited on, and done with: one use per block, as the calls
// above note them, with each shard's lock taken once for all the blocks whose objects it keeps (a
// thread's wait array holds events of one device extension, mostly one page).
void NoteWaitBlocksInUse(const KWAIT_BLOCK* blocks, ULONG count);
void NoteWaitBlocksDone(const KWAIT_BLOCK* blocks, ULONG count);
// One line naming the first object in use inside [base, base + size) ("timer 0x... (set, DPC
// routine 0x...) at offset 0x10"), or empty when there is none.
std::string ObjectInUseWithin(const void* base, SIZE_T size);
// Forgets every use (kernel boot and teardown).
void ForgetObjectsInUse();

// Low-resource simulation: pool allocations fail on demand. Every area that allocates goes
// through the pool, which is the only caller of ShouldFailAllocation.
void FailAllocationNumber(ULONG64 nth);        // the nth allocation from now (1 = the next)
void FailAllocationsWithTag(ULONG tag, ULONG count); // the next count allocations of a tag
void FailAllocationsOfSize(SIZE_T size, ULONG count); // the next count allocations of a size
constexpr ULONG kFailForever = MAXULONG;       // as a count: until ClearAllocationFailures
void FailAllPoolAllocations(bool fail);
void ClearAllocationFailures();                // also done at kernel teardown
// Consulted by the pool before each allocation (each call counts as one allocation).
bool ShouldFailAllocation(ULONG tag);
bool ShouldFailAllocation(ULONG tag, SIZE_T size);

} // namespace sim::verifier

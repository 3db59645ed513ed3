// Verifier: violation reports, driver attribution, unload checks, spin-lock bookkeeping (each
// thread's held locks, the lock-order graph) and the low-resource simulation.
#include "verifier.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "hostmutex.h"
#include "kernel.h"
#include "pool.h"

namespace sim::verifier {

namespace {

std::string FormatV(const char* format, va_list args)
{
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0)
        return format;
    if ((size_t)n < sizeof(small))
        return std::string(small, (size_t)n);
    std::string text((size_t)n, '\0');
    vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

// ---- Per-thread state -------------------------------------------------------------------------

using detail::HeldList;
using detail::HeldLock;

// Lock orderings a thread has seen recorded: a small direct-mapped cache in front of the shared
// graph, so that a path that takes the same nested locks again reads nothing shared. Each entry
// holds the order generation it was seen in, so a forget (which bumps the generation) empties the
// cache without touching it; a collision only evicts (the next look-up asks the graph again).
class KnownOrders {
public:
    bool Contains(uintptr_t held, uintptr_t acquired, ULONG64 generation) const
    {
        const Slot& slot = slots_[Index(held, acquired)];
        return slot.held == held && slot.acquired == acquired && slot.generation == generation;
    }
    void Insert(uintptr_t held, uintptr_t acquired, ULONG64 generation)
    {
        slots_[Index(held, acquired)] = {held, acquired, generation};
    }

private:
    static constexpr size_t kSlots = 512; // a power of two
    struct Slot {
        uintptr_t held = 0;
        uintptr_t acquired = 0;
        ULONG64 generation = 0; // the order generation starts at 1: an empty slot matches nothing
    };
    static size_t Index(uintptr_t held, uintptr_t acquired)
    {
        ULONG64 mixed = ((ULONG64)held * 0x9E3779B97F4A7C15ull) ^ ((ULONG64)acquired * 0xBF58476D1CE4E5B9ull);
        return (size_t)(mixed >> 40) & (kSlots - 1);
    }
    Slot slots_[kSlots];
};

// A thread's verifier state. Only the thread itself changes it; other threads read held and
// name (under lock) when a release by the wrong thread needs to name the holder.
// The held list, the name's generation and the ordered mark are its LockBook, which the lock
// fast paths (verifier.h) reach through t_book.
struct ThreadState : detail::LockBook {
    std::mutex lock;            // guards name
    std::string name;           // as it was when the thread last took its outermost lock
    void (*beforeWait)() = nullptr; // SetBeforeWaitHook
    // Orderings this thread has seen recorded (each valid in the generation it was seen in).
    KnownOrders known;
};

// Every thread that has touched the verifier, for the wrong-thread search. Never destroyed.
std::mutex& ThreadsLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<ThreadState*>& Threads()
{
    static auto* threads = new std::vector<ThreadState*>;
    return *threads;
}

// The state is created on a thread's first call and retired when the thread ends.
struct ThreadSlot {
    ThreadState* state = nullptr;
    ~ThreadSlot();
};
// Trivially initialised and initial-exec: one thread-pointer-relative load, and no call the
// compiler must save registers around.
thread_local ThreadState* t_state __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local ThreadSlot t_slot;

} // namespace

namespace detail {
// Never written: its list stays empty and its generation is never current.
constinit LockBook g_noBook;
__thread LockBook* t_book __attribute__((tls_model("initial-exec"))) = &g_noBook;
std::atomic<ULONG64> g_nameGeneration{1};
} // namespace detail

namespace {

using detail::g_nameGeneration;

ThreadSlot::~ThreadSlot()
{
    if (!state)
        return;
    {
        std::lock_guard<std::mutex> guard(ThreadsLock());
        auto& threads = Threads();
        threads.erase(std::find(threads.begin(), threads.end(), state));
    }
    detail::t_book = &detail::g_noBook;
    delete state;
    t_state = nullptr;
}

// The first call on a thread: creates its state and enters it in the list of threads.
__attribute__((noinline)) ThreadState& CreateSelf()
{
    auto* state = new ThreadState;
    {
        std::lock_guard<std::mutex> guard(ThreadsLock());
        Threads().push_back(state);
    }
    t_slot.state = state;
    t_state = state;
    detail::t_book = state;
    return *state;
}

// Every spin-lock acquire and release comes here twice: one thread-local load on the common path.
inline ThreadState& Self()
{
    if (ThreadState* state = t_state; __builtin_expect(state != nullptr, 1))
        return *state;
    return CreateSelf();
}

__attribute__((noinline)) void StoreThreadName(ThreadState& state, ULONG64 generation)
{
    std::string name = CurrentThreadName();
    std::lock_guard<std::mutex> guard(state.lock);
    state.name = std::move(name);
    state.nameGeneration = generation;
}

inline void RefreshThreadName(ThreadState& state)
{
    ULONG64 generation = g_nameGeneration.load(std::memory_order_relaxed);
    if (__builtin_expect(state.nameGeneration != generation, 0))
        StoreThreadName(state, generation);
}

// The name of another thread that holds lock, or empty if none does.
std::string HolderOf(const void* lock, const ThreadState* except)
{
    std::lock_guard<std::mutex> guard(ThreadsLock());
    for (ThreadState* other : Threads())
    {
        if (other == except)
            continue;
        for (const HeldLock& h : other->held.Snapshot())
            if (h.lock == lock)
            {
                std::lock_guard<std::mutex> otherGuard(other->lock);
                return other->name.empty() ? std::string("an unnamed thread") : other->name;
            }
    }
    return {};
}

// ---- Reports ----------------------------------------------------------------------------------

std::mutex g_handlerLock;
Handler g_handler;
std::mutex g_printLock;

std::string LockLabel(const void* lock, const char* kind)
{
    std::string label = Format("%s %p", kind ? kind : "lock", lock);
    if (auto block = pool::FindBlockContaining(lock))
        label += Format(" (in pool block %s+0x%zx, allocation #%llu)", pool::TagName(block->tag).c_str(),
                        (size_t)((const char*)lock - (const char*)block->address),
                        (unsigned long long)block->number);
    return label;
}

// ---- Unload checks ----------------------------------------------------------------------------

std::mutex g_unloadLock;
std::vector<std::pair<std::string, UnloadCheck>> g_unloadChecks;

// ---- Lock order -------------------------------------------------------------------------------

// An edge "from held while to acquired", with the first thread that took that path.
struct OrderEdge {
    std::string thread;
    const char* heldKind;
    const char* acquiredKind;
};
struct OrderNode {
    std::unordered_map<uintptr_t, OrderEdge> out; // locks acquired while this one was held
    std::unordered_set<uintptr_t> in;             // locks held while this one was acquired
};
// Ordered by address so that a freed block's locks are one range.
std::shared_mutex g_orderLock;
std::map<uintptr_t, OrderNode> g_order;
std::atomic<size_t> g_orderNodes{0};
// Bumped whenever an ordering is forgotten, so threads drop their caches of known orderings.
std::atomic<ULONG64> g_orderGeneration{1};

struct OrderStep {
    uintptr_t held;
    uintptr_t acquired;
    OrderEdge edge;
};

// The recorded path from one lock to another (breadth first: the shortest), or empty.
// Called with g_orderLock held.
std::vector<OrderStep> FindOrderPath(uintptr_t from, uintptr_t to)
{
    std::unordered_map<uintptr_t, uintptr_t> parent;
    std::vector<uintptr_t> frontier{from};
    parent.emplace(from, from);
    for (size_t next = 0; next < frontier.size(); ++next)
    {
        uintptr_t at = frontier[next];
        auto node = g_order.find(at);
        if (node == g_order.end())
            continue;
        for (const auto& [target, edge] : node->second.out)
        {
            if (!parent.emplace(target, at).second)
                continue;
            if (target == to)
            {
                std::vector<OrderStep> path;
                for (uintptr_t step = to; step != from; step = parent[step])
                {
                    uintptr_t held = parent[step];
                    path.push_back({held, step, g_order[held].out.at(step)});
                }
                std::reverse(path.begin(), path.end());
                return path;
            }
            frontier.push_back(target);
        }
    }
    return {};
}

// Records that every lock the thread holds was held while lock was acquired, and reports an
// acquisition that closes a cycle in the recorded order (the opposite order seen before, directly
// or through other locks).
void RecordOrder(ThreadState& state, const void* lock, const char* kind)
{
    if (state.held.empty())
        return;
    uintptr_t acquired = (uintptr_t)lock;
    const ULONG64 generation = g_orderGeneration.load(std::memory_order_acquire);
    // The common case: this thread has taken these locks in this order before.
    bool allKnown = true;
    for (const HeldLock& h : state.held)
        if (h.lock != lock && !state.known.Contains((uintptr_t)h.lock, acquired, generation))
        {
            allKnown = false;
            break;
        }
    if (allKnown)
        return;

    std::vector<HeldLock> unknown;
    {
        std::shared_lock<std::shared_mutex> reader(g_orderLock);
        for (const HeldLock& h : state.held)
        {
            if (h.lock == lock)
                continue;
            auto node = g_order.find((uintptr_t)h.lock);
            if (node == g_order.end() || !node->second.out.count(acquired))
                unknown.push_back(h);
            else
                state.known.Insert((uintptr_t)h.lock, acquired, generation);
        }
    }
    if (unknown.empty())
        return;

    std::string thread = CurrentThreadName();
    struct Inversion {
        HeldLock held;
        std::vector<OrderStep> path;
    };
    std::vector<Inversion> inversions;
    {
        std::unique_lock<std::shared_mutex> writer(g_orderLock);
        for (const HeldLock& h : unknown)
        {
            OrderNode& from = g_order[(uintptr_t)h.lock];
            if (from.out.count(acquired))
                continue;
            std::vector<OrderStep> path = FindOrderPath(acquired, (uintptr_t)h.lock);
            if (!path.empty())
                inversions.push_back({h, std::move(path)});
            from.out.emplace(acquired, OrderEdge{thread, h.kind, kind});
            g_order[acquired].in.insert((uintptr_t)h.lock);
        }
        g_orderNodes.store(g_order.size(), std::memory_order_relaxed);
        // Only cached while the generation holds: a concurrent forget must not be missed.
        if (g_orderGeneration.load(std::memory_order_relaxed) == generation)
            for (const HeldLock& h : unknown)
                state.known.Insert((uintptr_t)h.lock, acquired, generation);
    }

    for (const Inversion& inv : inversions)
    {
        std::string text = Format("%s acquired while holding %s (thread %s), but the opposite order was seen "
                                  "before:",
                                  LockLabel(lock, kind).c_str(), LockLabel(inv.held.lock, inv.held.kind).c_str(),
                                  thread.c_str());
        const char* separator = " ";
        for (const OrderStep& step : inv.path)
        {
            text += Format("%s%s acquired while holding %s (thread %s)", separator,
                           LockLabel((const void*)step.acquired, step.edge.acquiredKind).c_str(),
                           LockLabel((const void*)step.held, step.edge.heldKind).c_str(), step.edge.thread.c_str());
            separator = "; then ";
        }
        Report(Rule::LockOrderInversion, lock, "%s", text.c_str());
    }
}

// ---- Objects in use ---------------------------------------------------------------------------

// The uses are kept in shards by the object's page, each with its own lock and a count that a
// free reads first: most frees find the shards of their pages empty and take no lock.
struct ObjectUseEntry {
    uintptr_t object;
    const void* routine;
    ObjectUse use;
};
struct ObjectUseShard {
    SpinThenBlockMutex lock;
    std::atomic<size_t> count{0};
    std::vector<ObjectUseEntry> entries;
};
constexpr size_t kUseShards = 256;
constexpr unsigned kUsePageShift = 12;

ObjectUseShard* UseShards()
{
    static auto* shards = new ObjectUseShard[kUseShards];
    return shards;
}

size_t UseShardOfPage(uintptr_t page) { return (page ^ (page >> 8)) & (kUseShards - 1); }

std::string DescribeUse(const ObjectUseEntry& entry)
{
    std::string routine = entry.routine ? Format(", routine %p", entry.routine) : std::string();
    const void* object = (const void*)entry.object;
    switch (entry.use)
    {
    case ObjectUse::TimerSet: return Format("timer %p (still set%s)", object, routine.c_str());
    case ObjectUse::DpcQueued: return Format("DPC %p (still queued%s)", object, routine.c_str());
    case ObjectUse::Waited: return Format("dispatcher object %p (a thread still waits on it)", object);
    }
    return Format("object %p", object);
}

// ---- Low-resource simulation ------------------------------------------------------------------

// Allocations are counted only while some failure is armed, under g_failureLock. A number is
// armed relative to the count at that moment, so what passed while nothing was armed never
// matters, and an allocation with nothing armed only reads a flag that nobody is writing.
std::atomic<bool> g_failuresArmed{false};
std::mutex g_failureLock;
ULONG64 g_allocationCalls = 0;                   // under g_failureLock
bool g_failAll = false;
std::vector<ULONG64> g_failAtCall;               // call numbers to fail
std::unordered_map<ULONG, ULONG> g_failTag;       // tag -> allocations still to fail
std::unordered_map<SIZE_T, ULONG> g_failSize;     // size -> allocations still to fail

// Called with g_failureLock held.
void UpdateArmed()
{
    g_failuresArmed.store(g_failAll || !g_failAtCall.empty() || !g_failTag.empty() || !g_failSize.empty(),
                          std::memory_order_release);
}

// Takes one from a countdown; true if this allocation is one of those to fail.
template <typename Key>
bool TakeCountdown(std::unordered_map<Key, ULONG>& countdowns, Key key)
{
    auto it = countdowns.find(key);
    if (it == countdowns.end())
        return false;
    if (it->second != kFailForever && --it->second == 0)
        countdowns.erase(it);
    return true;
}

// ---- Boot and teardown ------------------------------------------------------------------------

void VerifierBoot(const KernelConfig&)
{
    g_nameGeneration.fetch_add(1, std::memory_order_relaxed);
    ResetLockOrder();
}

void VerifierShutdown()
{
    ResetLockOrder();
    ClearAllocationFailures();
    g_nameGeneration.fetch_add(1, std::memory_order_relaxed);
}

const SubsystemHook g_verifierHook(order::Verifier, "verifier", VerifierBoot, VerifierShutdown);

// A driver's DriverName as UTF-8 ("\Driver\sorvwwan"), or empty if it has none.
std::string NameOf(const DRIVER_OBJECT* driver)
{
    const UNICODE_STRING& name = driver->DriverName;
    std::string text;
    if (!name.Buffer)
        return text;
    for (size_t i = 0; i < name.Length / sizeof(WCHAR); ++i)
    {
        char32_t c = (char32_t)name.Buffer[i];
        if (c < 0x80)
            text += (char)c;
        else if (c < 0x800)
        {
            text += (char)(0xC0 | (c >> 6));
            text += (char)(0x80 | (c & 0x3F));
        }
        else
        {
            text += (char)(0xE0 | (c >> 12));
            text += (char)(0x80 | ((c >> 6) & 0x3F));
            text += (char)(0x80 | (c & 0x3F));
        }
    }
    return text;
}

} // namespace

const char* RuleName(Rule rule)
{
    switch (rule)
    {
    case Rule::BugCheck: return "bug check";
    case Rule::PoolLeak: return "pool blocks leaked";
    case Rule::PoolOverrun: return "pool block overrun";
    case Rule::PoolDoubleFree: return "pool block freed twice";
    case Rule::PoolBadFree: return "bad pool free";
    case Rule::PoolUseAfterFree: return "pool block written after free";
    case Rule::IrqlWaitAtDispatch: return "blocking wait at DISPATCH_LEVEL";
    case Rule::IrqlPagedAtDispatch: return "paged pool used at DISPATCH_LEVEL";
    case Rule::IrqlBadLower: return "IRQL lowered to a higher level";
    case Rule::SpinLockRecursion: return "spin lock acquired recursively";
    case Rule::SpinLockWrongThread: return "spin lock released by another thread";
    case Rule::SpinLockNotHeld: return "spin lock released but not held";
    case Rule::LockHeldAcrossWait: return "spin lock held across a wait";
    case Rule::LockOrderInversion: return "lock order inversion";
    case Rule::IrpDoubleCompletion: return "IRP completed twice";
    case Rule::IrpCompletedWhileQueued: return "IRP completed while still queued";
    case Rule::IrpFreedWhilePending: return "IRP freed while pending";
    case Rule::IrpCompletedPastTop: return "IRP completed past its top stack location";
    case Rule::IrpStackUnderflow: return "IRP has no stack location left";
    case Rule::IrpCancelRoutineOnCompletion: return "IRP completed with its cancel routine set";
    case Rule::RemoveLockOverRelease: return "remove lock released more often than acquired";
    case Rule::HandleDoubleClose: return "handle closed twice";
    case Rule::HandleInvalid: return "invalid handle";
    case Rule::TimerAliveAtUnload: return "timer still set at driver unload";
    case Rule::DpcAliveAtUnload: return "DPC still queued at driver unload";
    case Rule::ThreadAliveAtUnload: return "system thread still running at driver unload";
    case Rule::WorkItemAliveAtUnload: return "work item still queued at driver unload";
    case Rule::DeviceAliveAtUnload: return "device object still present at driver unload";
    case Rule::ObjectReferenceUnderflow: return "object dereferenced below zero";
    case Rule::ListCorruption: return "list corruption";
    case Rule::Deadlock: return "deadlock";
    case Rule::MutexNotOwned: return "mutex released by a thread that does not own it";
    case Rule::IrpPendingNotMarked: return "STATUS_PENDING returned for an IRP not marked pending";
    case Rule::IrpMarkedPendingNotReturned: return "IRP marked pending but STATUS_PENDING not returned";
    case Rule::IrpStatusMismatch: return "returned status differs from the IRP's final status";
    case Rule::IrqlChangedOnReturn: return "routine returned at another IRQL than it was called at";
    case Rule::SpinLockHeldOnReturn: return "routine returned holding a spin lock";
    case Rule::IrpPendingAtUnload: return "IRP still pending at driver unload or device deletion";
    case Rule::PoolFreedWhileInUse: return "pool freed while the kernel still uses an object in it";
    case Rule::DpcRunningAtUnload: return "DPC still running at driver unload";
    case Rule::RemoveLockHeldAtUnload: return "remove lock still held at unload or device deletion";
    case Rule::ThreadObjectFreedWhileRunning: return "thread object dereferenced to zero while its thread runs";
    case Rule::ContractViolation: return "platform contract violated";
    }
    return "unknown rule";
}

void Report(Rule rule, const void* object, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);

    Violation v{rule, CurrentThreadName(), object, std::move(text), CurrentDriver()};
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(g_handlerLock);
        handler = g_handler;
    }
    if (handler)
    {
        handler(v);
        return;
    }

    std::string block = Format("*** VERIFIER STOP: %s\n    %s\n    thread: %s\n    object: %p\n", RuleName(rule),
                               v.message.c_str(), v.thread.c_str(), object);
    block += "    running: " + DriverLabel(v.driver) + "\n";
    const std::vector<HeldLock> held = Self().held.Snapshot();
    if (!held.empty())
    {
        block += "    holding:";
        for (const HeldLock& h : held)
            block += Format(" %s %p;", h.kind, h.lock);
        block += "\n";
    }
    {
        std::lock_guard<std::mutex> guard(g_printLock);
        fputs(block.c_str(), stderr);
        fflush(stderr);
    }
    abort();
}

Handler SetHandler(Handler handler)
{
    std::lock_guard<std::mutex> guard(g_handlerLock);
    Handler old = std::move(g_handler);
    g_handler = std::move(handler);
    return old;
}

Recorder::Recorder()
{
    previous_ = SetHandler([this](const Violation& v) {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(v);
    });
}

Recorder::~Recorder() { SetHandler(std::move(previous_)); }

bool Recorder::Saw(Rule rule) const { return Count(rule) != 0; }

size_t Recorder::Count(Rule rule) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return (size_t)std::count_if(seen_.begin(), seen_.end(), [rule](const Violation& v) { return v.rule == rule; });
}

const Violation* Recorder::First(Rule rule) const
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const Violation& v : seen_)
        if (v.rule == rule)
            return &v;
    return nullptr;
}

void Recorder::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    seen_.clear();
}

// ---- Driver attribution -----------------------------------------------------------------------

namespace detail {
LockBook& CreateBook() { return Self(); }
} // namespace detail

void SetThreadDriver(struct _DRIVER_OBJECT* driver) { Self().baseDriver = driver; }

// Labels of driver objects that are gone: blocks and records they owned may outlive them, and
// their reports must not read the freed object.
std::mutex g_goneDriversLock;
std::unordered_map<const void*, std::string> g_goneDrivers;

void NoteDriverObjectCreated(struct _DRIVER_OBJECT* driver)
{
    std::lock_guard<std::mutex> guard(g_goneDriversLock);
    g_goneDrivers.erase(driver);
}

void NoteDriverObjectDeleted(struct _DRIVER_OBJECT* driver)
{
    std::string label = DriverLabel(driver) + " (deleted)";
    std::lock_guard<std::mutex> guard(g_goneDriversLock);
    g_goneDrivers[driver] = std::move(label);
}

std::string DriverLabel(struct _DRIVER_OBJECT* driver)
{
    if (!driver)
        return "the kernel";
    {
        std::lock_guard<std::mutex> guard(g_goneDriversLock);
        auto gone = g_goneDrivers.find(driver);
        if (gone != g_goneDrivers.end())
            return gone->second;
    }
    std::string name = NameOf(driver);
    return name.empty() ? Format("driver %p", (const void*)driver) : "driver " + name;
}

// ---- Unload checks ----------------------------------------------------------------------------

void RegisterUnloadCheck(const char* area, UnloadCheck check)
{
    std::lock_guard<std::mutex> guard(g_unloadLock);
    for (auto& entry : g_unloadChecks)
        if (entry.first == area)
        {
            entry.second = check;
            return;
        }
    g_unloadChecks.emplace_back(area, check);
}

void CheckDriverUnload(struct _DRIVER_OBJECT* driver)
{
    std::vector<std::pair<std::string, UnloadCheck>> checks;
    {
        std::lock_guard<std::mutex> guard(g_unloadLock);
        checks = g_unloadChecks;
    }
    for (const auto& entry : checks)
        if (entry.second)
            entry.second(driver);
    pool::CheckDriverLeaks(driver);
}

// ---- Spin-lock bookkeeping --------------------------------------------------------------------

namespace {

// Reports an acquisition of a lock the thread holds already; true if it did.
bool ReportRecursion(const ThreadState& state, const void* lock, const char* kind)
{
    for (const HeldLock& h : state.held)
        if (h.lock == lock)
        {
            Report(Rule::SpinLockRecursion, lock, "%s acquired again by the thread that already holds it",
                   LockLabel(lock, kind).c_str());
            return true;
        }
    return false;
}

// The lock is now held: pushed on the thread's list.
inline void PushHeld(ThreadState& state, const void* lock, const char* kind)
{
    if (state.held.empty())
        RefreshThreadName(state);
    if (__builtin_expect(!state.held.push({lock, kind}), 0))
        Report(Rule::ContractViolation, lock, "%s acquired while %zu spin locks are held already",
               LockLabel(lock, kind).c_str(), HeldList::kCapacity);
}

} // namespace

void OnLockAcquire(const void* lock, const char* kind)
{
    ThreadState& state = Self();
    if (state.held.empty())
    {
        state.ordered = lock; // nothing held: no recursion, no ordering
        return;
    }
    if (ReportRecursion(state, lock, kind))
        return;
    RecordOrder(state, lock, kind);
    state.ordered = lock;
}

void OnLockAcquired(const void* lock, const char* kind)
{
    ThreadState& state = Self();
    if (state.ordered != lock && !state.held.empty())
        RecordOrder(state, lock, kind);
    state.ordered = nullptr;
    PushHeld(state, lock, kind);
}

void OnLockTaken(const void* lock, const char* kind)
{
    ThreadState& state = Self();
    if (!state.held.empty())
    {
        ReportRecursion(state, lock, kind);
        RecordOrder(state, lock, kind);
    }
    state.ordered = nullptr;
    PushHeld(state, lock, kind);
}

void OnLockRelease(const void* lock, const char* kind)
{
    ThreadState& state = Self();
    for (size_t i = state.held.size(); i-- > 0;)
    {
        if (state.held.at(i).lock != lock)
            continue;
        state.held.erase(i);
        return;
    }

    std::string holder = HolderOf(lock, &state);
    if (!holder.empty())
        Report(Rule::SpinLockWrongThread, lock, "%s released by a thread that does not hold it; it is held by %s",
               LockLabel(lock, kind).c_str(), holder.c_str());
    else
        Report(Rule::SpinLockNotHeld, lock, "%s released but no thread holds it", LockLabel(lock, kind).c_str());
}

void SetBeforeWaitHook(void (*hook)()) { Self().beforeWait = hook; }

void OnBeforeWait(const char* what)
{
    ThreadState& state = Self();
    if (auto hook = state.beforeWait)
    {
        state.beforeWait = nullptr;
        hook();
    }
    if (state.held.empty())
        return;
    for (const HeldLock& h : state.held.Snapshot())
        Report(Rule::LockHeldAcrossWait, h.lock, "%s while holding %s", what ? what : "a wait",
               LockLabel(h.lock, h.kind).c_str());
}

std::vector<const void*> HeldLocks()
{
    const ThreadState& state = Self();
    std::vector<const void*> locks;
    locks.reserve(state.held.size());
    for (const HeldLock& h : state.held)
        locks.push_back(h.lock);
    return locks;
}

void ForgetLocks(const void* base, SIZE_T size)
{
    if (g_orderNodes.load(std::memory_order_relaxed) == 0 || size == 0)
        return;
    uintptr_t low = (uintptr_t)base;
    uintptr_t high = low + size;
    {
        std::shared_lock<std::shared_mutex> reader(g_orderLock);
        auto first = g_order.lower_bound(low);
        if (first == g_order.end() || first->first >= high)
            return;
    }
    std::unique_lock<std::shared_mutex> writer(g_orderLock);
    std::vector<uintptr_t> gone;
    for (auto it = g_order.lower_bound(low); it != g_order.end() && it->first < high; ++it)
        gone.push_back(it->first);
    for (uintptr_t lock : gone)
    {
        auto node = g_order.find(lock);
        for (const auto& edge : node->second.out)
            if (auto target = g_order.find(edge.first); target != g_order.end())
                target->second.in.erase(lock);
        for (uintptr_t source : node->second.in)
            if (auto from = g_order.find(source); from != g_order.end())
                from->second.out.erase(lock);
        g_order.erase(node);
    }
    g_orderNodes.store(g_order.size(), std::memory_order_relaxed);
    g_orderGeneration.fetch_add(1, std::memory_order_release);
}

void ResetLockOrder()
{
    std::unique_lock<std::shared_mutex> writer(g_orderLock);
    g_order.clear();
    g_orderNodes.store(0, std::memory_order_relaxed);
    g_orderGeneration.fetch_add(1, std::memory_order_release);
}

// ---- Objects in use ---------------------------------------------------------------------------

void NoteObjectInUse(const void* object, ObjectUse use, const void* routine)
{
    ObjectUseShard& shard = UseShards()[UseShardOfPage((uintptr_t)object >> kUsePageShift)];
    std::lock_guard<SpinThenBlockMutex> guard(shard.lock);
    shard.entries.push_back({(uintptr_t)object, routine, use});
    shard.count.store(shard.entries.size(), std::memory_order_release);
}

namespace {

// Ends the latest use of object as use (shard lock held).
void RemoveUseLocked(std::vector<ObjectUseEntry>& entries, uintptr_t object, ObjectUse use)
{
    for (size_t i = entries.size(); i-- > 0;)
        if (entries[i].object == object && entries[i].use == use)
        {
            entries[i] = entries.back();
            entries.pop_back();
            return;
        }
}

} // namespace

void NoteObjectDone(const void* object, ObjectUse use)
{
    ObjectUseShard& shard = UseShards()[UseShardOfPage((uintptr_t)object >> kUsePageShift)];
    std::lock_guard<SpinThenBlockMutex> guard(shard.lock);
    RemoveUseLocked(shard.entries, (uintptr_t)object, use);
    shard.count.store(shard.entries.size(), std::memory_order_release);
}

namespace {

// Adds (inUse) or removes a Waited use per block, a shard at a time: one pass chains the blocks of
// each shard (a wait's objects fall in few shards, they often share a page), so each shard's lock
// is taken once and no block is looked at twice.
void NoteWaitBlocks(const KWAIT_BLOCK* blocks, ULONG count, bool inUse)
{
    if (count > MAXIMUM_WAIT_OBJECTS)
    {
        for (ULONG i = 0; i < count; ++i)
            if (inUse)
                NoteObjectInUse(blocks[i].Object, ObjectUse::Waited);
            else
                NoteObjectDone(blocks[i].Object, ObjectUse::Waited);
        return;
    }
    static_assert(MAXIMUM_WAIT_OBJECTS < 255, "block indices fit a byte, with one to spare for the chain's end");
    constexpr UCHAR kEnd = 0xFF;
    size_t groupShard[MAXIMUM_WAIT_OBJECTS];
    UCHAR groupFirst[MAXIMUM_WAIT_OBJECTS];
    UCHAR groupLast[MAXIMUM_WAIT_OBJECTS];
    UCHAR next[MAXIMUM_WAIT_OBJECTS];
    ULONG groups = 0;
    for (ULONG i = 0; i < count; ++i)
    {
        const size_t shard = UseShardOfPage((uintptr_t)blocks[i].Object >> kUsePageShift);
        next[i] = kEnd;
        ULONG g = 0;
        while (g < groups && groupShard[g] != shard)
            ++g;
        if (g == groups)
        {
            groupShard[groups] = shard;
            groupFirst[groups++] = (UCHAR)i;
        }
        else
            next[groupLast[g]] = (UCHAR)i;
        groupLast[g] = (UCHAR)i;
    }
    ObjectUseShard* const shards = UseShards();
    for (ULONG g = 0; g < groups; ++g)
    {
        ObjectUseShard& shard = shards[groupShard[g]];
        std::lock_guard<SpinThenBlockMutex> guard(shard.lock);
        auto& entries = shard.entries;
        for (UCHAR i = groupFirst[g]; i != kEnd; i = next[i])
        {
            const uintptr_t object = (uintptr_t)blocks[i].Object;
            if (inUse)
                entries.push_back({object, nullptr, ObjectUse::Waited});
            else
                RemoveUseLocked(entries, object, ObjectUse::Waited);
        }
        shard.count.store(entries.size(), std::memory_order_release);
    }
}

} // namespace

void NoteWaitBlocksInUse(const KWAIT_BLOCK* blocks, ULONG count) { NoteWaitBlocks(blocks, count, true); }

void NoteWaitBlocksDone(const KWAIT_BLOCK* blocks, ULONG count) { NoteWaitBlocks(blocks, count, false); }

std::string ObjectInUseWithin(const void* base, SIZE_T size)
{
    if (size == 0)
        return {};
    const uintptr_t low = (uintptr_t)base;
    const uintptr_t high = low + size;
    const uintptr_t firstPage = low >> kUsePageShift;
    const uintptr_t lastPage = (high - 1) >> kUsePageShift;
    // A block over more pages than there are shards looks at each shard once.
    const bool everyShard = lastPage - firstPage >= kUseShards;
    const uintptr_t pages = everyShard ? kUseShards : lastPage - firstPage + 1;
    for (uintptr_t i = 0; i < pages; ++i)
    {
        ObjectUseShard& shard = UseShards()[everyShard ? i : UseShardOfPage(firstPage + i)];
        if (shard.count.load(std::memory_order_acquire) == 0)
            continue;
        std::lock_guard<SpinThenBlockMutex> guard(shard.lock);
        for (const ObjectUseEntry& entry : shard.entries)
            if (entry.object >= low && entry.object < high)
            {
                return DescribeUse(entry) + Format(" at offset 0x%zx", (size_t)(entry.object - low));
            }
    }
    return {};
}

void ForgetObjectsInUse()
{
    for (size_t i = 0; i < kUseShards; ++i)
    {
        ObjectUseShard& shard = UseShards()[i];
        std::lock_guard<SpinThenBlockMutex> guard(shard.lock);
        shard.entries.clear();
        shard.count.store(0, std::memory_order_release);
    }
}

// ---- Low-resource simulation ------------------------------------------------------------------

void FailAllocationNumber(ULONG64 nth)
{
    if (nth == 0)
        return;
    std::lock_guard<std::mutex> guard(g_failureLock);
    g_failAtCall.push_back(g_allocationCalls + nth);
    UpdateArmed();
}

void FailAllocationsWithTag(ULONG tag, ULONG count)
{
    std::lock_guard<std::mutex> guard(g_failureLock);
    if (count)
        g_failTag[tag] = count;
    else
        g_failTag.erase(tag);
    UpdateArmed();
}

void FailAllocationsOfSize(SIZE_T size, ULONG count)
{
    std::lock_guard<std::mutex> guard(g_failureLock);
    if (count)
        g_failSize[size] = count;
    else
        g_failSize.erase(size);
    UpdateArmed();
}

void FailAllPoolAllocations(bool fail)
{
    std::lock_guard<std::mutex> guard(g_failureLock);
    g_failAll = fail;
    UpdateArmed();
}

void ClearAllocationFailures()
{
    std::lock_guard<std::mutex> guard(g_failureLock);
    g_failAll = false;
    g_failAtCall.clear();
    g_failTag.clear();
    g_failSize.clear();
    UpdateArmed();
}

bool ShouldFailAllocation(ULONG tag, SIZE_T size)
{
    if (!g_failuresArmed.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> guard(g_failureLock);
    const ULONG64 call = ++g_allocationCalls;
    bool fail = g_failAll;
    auto nth = std::find(g_failAtCall.begin(), g_failAtCall.end(), call);
    if (nth != g_failAtCall.end())
    {
        g_failAtCall.erase(nth);
        fail = true;
    }
    // Each rule that matches takes its share, so overlapping rules count down together.
    fail |= TakeCountdown(g_failTag, tag);
    fail |= TakeCountdown(g_failSize, size);
    UpdateArmed();
    return fail;
}

bool ShouldFailAllocation(ULONG tag) { return ShouldFailAllocation(tag, ~(SIZE_T)0); }

} // namespace sim::verifier

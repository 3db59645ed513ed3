// The kernel core as the other sim areas see it: machine threads, the dispatcher lock and the
// blocking primitive every wait goes through, the DPC queue, spin locks with a named kind, and
// thread attribution. Drivers never include this header.
#pragma once

#include <wdm.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _DRIVER_OBJECT;

// Dispatcher object types (DISPATCHER_HEADER.Type).
enum KOBJECTS : UCHAR {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    GateObject = 7,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
    DpcObject = 19,
    ThreadedDpcObject = 24,
};

// A machine thread: a host thread the scheduler accounts for. It is an object of type
// PsThreadType (waitable: signalled when the thread ends). Fields below Header are the machine's
// own; unless noted they are guarded by the dispatcher lock.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    KWAIT_BLOCK WaitBlock[THREAD_WAIT_OBJECTS]; // used when a wait passes no wait-block array

    // Set at creation, then read-only.
    ULONG number = 0;
    std::string name;
    bool system = false; // a system thread (PsCreateSystemThread or sim::ps::StartThread)
    struct _DRIVER_OBJECT* driver = nullptr; // creator's driver, the thread's base attribution

    std::atomic<KPRIORITY> priority{8};
    LONG criticalRegion = 0; // touched by the thread itself only

    // Scheduler state.
    bool alive = false;   // counted among the machine's threads
    bool blocked = false; // waiting for Wake or its deadline
    NTSTATUS waitStatus = STATUS_SUCCESS;
    PKWAIT_BLOCK waitBlocks = nullptr; // linked on their objects while blocked
    ULONG waitCount = 0;
    WAIT_TYPE waitType = WaitAny;
    const char* waitWhat = nullptr; // the waiting routine or purpose, for deadlock reports
    bool hasDeadline = false;
    std::multimap<LONGLONG, struct _KTHREAD*>::iterator deadline;
    // The thread's entry from its last timed wait, kept for its next one: a thread that waits
    // with a time-out on every pass would otherwise allocate and free an entry for each.
    std::multimap<LONGLONG, struct _KTHREAD*>::node_type spareDeadline;
    PKEVENT firstRunGate = nullptr; // signalled when the thread first blocks or ends
    std::condition_variable wake;
    bool sleeping = false;          // in the wait on its condition variable: a wake must signal it
    std::atomic<bool> woken{false}; // set by Wake; a real-time waiter spins on it before sleeping
    std::atomic<bool> watching{false}; // counted among the threads watching for their wake
    std::atomic<int> watchProcessor{-1}; // the host processor it last watched on
    LONGLONG recentWait = 0;        // real-time mode: the thread's recent waits, averaged (ns; its own)
    // A started system thread holds a reference on its own object until it has ended; a
    // dereference to zero before then is a caller's over-release.
    std::atomic<bool> holdsOwnReference{false};
    bool dpcThread = false; // the DPC thread: its wakes are the kernel's, not progress
    std::thread host; // system threads: the host thread, joined after it ends
};

namespace sim::sched {

// The thread sanitizer sees only the orderings it is shown. Every set and wait used to take the
// dispatcher lock, which made each an ordering point for every thread, as the real kernel's are;
// drivers rely on it (a flag written before a set is seen by a thread a later wait returns to).
// The sets and wakes that skip the lock keep that under the sanitizer with one shared
// read-modify-write, which every taking of the lock makes too. Elsewhere the locked instructions
// of those paths order the host's memory already.
#if defined(__SANITIZE_THREAD__)
inline std::atomic<unsigned long> g_dispatcherOrder{0};
inline void OrderAsTheDispatcherLock() { g_dispatcherOrder.fetch_add(1, std::memory_order_acq_rel); }
#else
inline void OrderAsTheDispatcherLock() {}
#endif

// The dispatcher lock's guard. Every wait, set and timer of every machine thread meets on the
// one lock for a few hundred nanoseconds, so a thread that finds it held spins on it for about a
// microsecond before it sleeps: a host futex sleep and wake-up per meeting costs far more than the
// sections it guards. Condition variables take it as the unique_lock it is.
class Lock : public std::unique_lock<std::mutex> {
public:
    explicit Lock(std::mutex& mutex) : std::unique_lock<std::mutex>(mutex, std::defer_lock) { lock(); }
    void lock()
    {
        for (unsigned spins = 0; spins < kSpins; ++spins)
        {
            if (try_lock())
            {
                OrderAsTheDispatcherLock();
                return;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::unique_lock<std::mutex>::lock();
        OrderAsTheDispatcherLock();
    }

private:
    static constexpr unsigned kSpins = 100;
};

// The dispatcher lock: guards every dispatcher object's state and wait list, the scheduler and
// the timer and DPC queues. Never held while calling out to driver code or the verifier.
std::mutex& DispatcherLock();

// The calling host thread's machine thread, or nullptr for a host thread the machine does not know.
// Inline: every spin-lock acquire and release names its owner by it. Initial-exec: one
// thread-pointer-relative load, where the default model's look-up is a call as far as the compiler
// knows (the linker makes it a load, but the caller has saved its registers for the call by then).
namespace detail {
extern __thread PKTHREAD t_current __attribute__((tls_model("initial-exec")));
}
inline PKTHREAD CurrentThread() { return detail::t_current; }
void SetCurrentThread(PKTHREAD thread);

// Counts a thread among the machine's running threads (creation, attach). Lock held.
void AddThread(PKTHREAD thread);
// The thread has ended: it is signalled, stops counting, and the clock may move. Lock held.
void RemoveThread(Lock& lock, PKTHREAD thread);

// Real-time mode: how long a blocked thread watches for its wake before it sleeps, from the
// average of its recent waits (ns), and that average after one more wait of wait ns. A thread
// that is handed work every few tens of microseconds watches long enough to catch the next
// hand-off (a host sleep and wake-up costs more than such a wait); one whose waits are long
// watches only briefly.
LONGLONG WakeSpinFor(LONGLONG recentWait);
LONGLONG AverageWait(LONGLONG recentWait, LONGLONG wait);

// Blocks the calling machine thread until Wake (or, with deadline, until the clock reaches it:
// the status is then STATUS_TIMEOUT). Its waitBlocks/waitCount/waitType, if any, must already be
// linked on their objects. When it is the last running thread the clock jumps first. Lock held
// through lock; returns the status Wake gave, with the lock held again unless relock is false: a
// caller that has nothing left to do under the lock passes false, and a wake the thread caught
// while watching for it in real-time mode then returns without the lock (lock.owns_lock() tells),
// instead of queueing behind its waker for it.
NTSTATUS Block(Lock& lock, PKTHREAD self, const LONGLONG* deadline, const char* what, bool relock = true);
// Makes a blocked thread runnable with status: unlinks its wait blocks, drops its deadline and
// counts it running before it runs. Lock held.
void Wake(PKTHREAD thread, NTSTATUS status);

// While one lives on a thread, the host threads of the wakes it makes are signalled only when it
// ends: declared before the dispatcher lock's Lock, that is after the lock is released, so that a
// wakee does not run only to block on the lock its waker still holds (two more host switches per
// hand-off). The wakes themselves happen at once; the scope must not block. Scopes nest: the
// outermost signals.
class DeferredWakes {
  public:
    DeferredWakes();
    ~DeferredWakes();
    DeferredWakes(const DeferredWakes&) = delete;
    DeferredWakes& operator=(const DeferredWakes&) = delete;

    // Wake's: the thread is signalled when the scope ends (Wake holds a reference for it).
    void Defer(PKTHREAD thread);

  private:
    // A set wakes one thread, or a few: they are kept in the scope, and a list is made only past
    // those (a list per set would be allocated and freed for each).
    static constexpr size_t kKept = 4;
    PKTHREAD kept_[kKept];
    size_t count_ = 0;
    std::vector<PKTHREAD> more_;
};

// A timer's record: the driver it belongs to (for the unload checks and its DPC) and its place in
// the timer queue. One per timer address, made when the timer is first initialised or set and
// kept in place until the kernel's object records are reset, so that setting, re-arming and
// cancelling a timer allocate nothing. Guarded by the dispatcher lock.
struct TimerRecord {
    static constexpr size_t kNotQueued = ~(size_t)0;
    PKTIMER timer = nullptr;
    struct _DRIVER_OBJECT* owner = nullptr;
    // When it expires (since boot), and the order of the setting among timers due together.
    LONGLONG due = 0;
    ULONG64 order = 0;
    // Where it sits in the queue, never after (due, order): a queued timer set again for later
    // stays where it is and is moved only when it comes to the front.
    LONGLONG key = 0;
    ULONG64 keyOrder = 0;
    size_t slot = kNotQueued;            // in the queue's heap
    const void* notedRoutine = nullptr;  // the DPC routine the verifier was told of
};
// The timer's record, made on first use; FindTimerRecord answers nullptr for a timer never seen.
// Lock held.
TimerRecord& TimerRecordOf(PKTIMER timer);
TimerRecord* FindTimerRecord(PKTIMER timer);
// Forgets every record and empties the queue (kernel boot and teardown).
void ForgetTimerRecords();
// Timer queue (absolute since-boot due times). QueueTimer queues the timer or, if it is queued,
// moves its due time; DequeueTimer answers whether it was queued. Lock held.
void QueueTimer(TimerRecord& record, LONGLONG due);
bool DequeueTimer(TimerRecord& record);
// Expires a due timer (no longer queued): signals it, queues its DPC, re-arms a periodic one.
// Lock held (ke.cpp). The wakes it makes are the timer's own: they do not count as the machine
// making progress.
void ExpireTimer(TimerRecord& record, LONGLONG now);
// Simulated time since boot; lock held or not.
LONGLONG SinceBoot();
// Moves the simulated clock forward by a busy interval and fires what fell due (stalls).
void AdvanceBusy(Lock& lock, LONGLONG units);
// The machine is stopping: no more clock jumps or deadlock reports.
void Freeze();

// Wait lists. Waiters are linked and unlinked with the lock held, and every store to a forward
// link is atomic, so that a thread may ask without the lock whether anyone waits (a notification
// event nobody waits for is cleared without the lock).
inline bool HasWaiters(DISPATCHER_HEADER* header)
{
    return __atomic_load_n(&header->WaitListHead.Flink, __ATOMIC_SEQ_CST) != &header->WaitListHead;
}
inline void LinkWaiter(DISPATCHER_HEADER* header, PKWAIT_BLOCK block)
{
    PLIST_ENTRY head = &header->WaitListHead;
    PLIST_ENTRY entry = &block->WaitListEntry;
    RtlpCheckListLink(head);
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    __atomic_store_n(&last->Flink, entry, __ATOMIC_RELAXED);
    head->Blink = entry;
}
inline void UnlinkWaiter(PKWAIT_BLOCK block)
{
    PLIST_ENTRY entry = &block->WaitListEntry;
    RtlpCheckListLink(entry);
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY previous = entry->Blink;
    __atomic_store_n(&previous->Flink, next, __ATOMIC_RELAXED);
    next->Blink = previous;
}

// An event's SignalState carries, beside its state (0 or 1), a mark that someone waits on it: a
// waiter sets it (lock held) before it looks at the state, and it is cleared when the event's last
// waiter leaves. A set that finds the word 0 (not signalled, nobody waiting) signals the event with
// one compare-exchange and no lock: a waiter that marks it afterwards then sees the state, and the
// setter touches the event no more, so a waiter that sees it signalled may free it at once.
constexpr LONG kEventWaited = 0x40000000;
inline bool IsEventHeader(const DISPATCHER_HEADER* header)
{
    return header->Type == EventNotificationObject || header->Type == EventSynchronizationObject;
}
// The object's state from its SignalState word: an event's without the mark.
inline LONG StateOf(const DISPATCHER_HEADER* header, LONG word)
{
    return IsEventHeader(header) ? (word & ~kEventWaited) : word;
}
// Lock held. A wait marks each event it is about to look at; Unmark clears it once nobody waits.
inline void MarkWaited(DISPATCHER_HEADER* header)
{
    if (IsEventHeader(header))
        __atomic_fetch_or(&header->SignalState, kEventWaited, __ATOMIC_SEQ_CST);
}
inline void UnmarkIfUnwaited(DISPATCHER_HEADER* header)
{
    if (IsEventHeader(header) && !HasWaiters(header))
        __atomic_fetch_and(&header->SignalState, ~kEventWaited, __ATOMIC_RELAXED);
}

// Dispatcher-object semantics (ke.cpp), lock held.
bool IsSignalled(DISPATCHER_HEADER* header, PKTHREAD thread);
// Satisfies as many waiters of a just-signalled object as its state allows, in arrival order.
void SatisfyWaiters(DISPATCHER_HEADER* header);
LONG SetEventLocked(PKEVENT event);
// One line naming an object for reports ("synchronization event 0x...").
std::string DescribeObject(PVOID object);
// Waits with the lock held: satisfied at once, polls (deadline == now), or blocks (relock as for
// Block).
NTSTATUS WaitLocked(Lock& lock, PKTHREAD self, ULONG count, PVOID objects[], WAIT_TYPE type,
                    const LONGLONG* deadline, PKWAIT_BLOCK blocks, const char* what, bool relock = true);

// A new thread object (refcount 1), not yet counted. A system thread's name is
// "system thread <number> (<name>)"; another thread's is name itself.
PKTHREAD NewThreadObject(const std::string& name, bool system, struct _DRIVER_OBJECT* driver);
// Boot: thread numbers start again at 1; the system-thread unload check is registered.
void BootThreads();

// DPC thread (ke.cpp): started at boot, drained and stopped at teardown.
void StartDpcThread();
void StopDpcThread();
bool IsDpcThread(PKTHREAD thread);

// Scheduler boot and teardown (clock.cpp).
// idleTimersBound: KernelConfig::idleTimersDeadlockAfter.
void BootScheduler(bool realTime, LONGLONG idleTimersBound);
void ShutdownScheduler();
// Joins the host threads of system threads that have ended.
void ReapEndedThreads();
// An ending system thread hands over its host thread to be joined later. Lock held.
void RetireHostThread(std::thread&& host);
// The records of the timers queued now, earliest first. Lock held.
std::vector<TimerRecord*> QueuedTimers();
// Every thread counted now, for teardown checks. Lock held.
std::vector<PKTHREAD> Threads();

// Per-object driver records for the unload checks (ke.cpp, ps.cpp).
void CheckTimersAndDpcsAtUnload(struct _DRIVER_OBJECT* driver);
void ResetObjectRecords();

} // namespace sim::sched

namespace sim::ke {
// Spin-lock primitives with the lock's kind named in reports ("cancel spin lock"); kind must be a
// string literal. Acquire raises to DISPATCH_LEVEL and returns the previous IRQL.
KIRQL AcquireSpinLock(PKSPIN_LOCK lock, const char* kind);
void ReleaseSpinLock(PKSPIN_LOCK lock, const char* kind, KIRQL newIrql);
// At DISPATCH_LEVEL already (reported otherwise); the IRQL is left as it is.
void AcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock, const char* kind);
void ReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock, const char* kind);
// Sets the calling thread's IRQL outright (a thread attaching to a new machine starts at PASSIVE).
void SetIrql(KIRQL irql);
// The calling thread's IRQL, for the kernel's own checks around every driver call (what
// KeGetCurrentIrql returns, without the call). Initial-exec: one thread-pointer-relative load.
namespace detail {
extern __thread KIRQL t_irql __attribute__((tls_model("initial-exec")));
}
inline KIRQL CurrentIrql() { return detail::t_irql; }
} // namespace sim::ke

namespace sim::ps {
// Starts a system thread of the machine running body, counted as running from this call on and
// attributed to driver. Returns the referenced thread object (wait on it, then
// ObDereferenceObject it). label appears in its name: "system thread 3 (worker)".
PKTHREAD StartThread(const std::string& label, std::function<void()> body, struct _DRIVER_OBJECT* driver);
// Test hook: PsCreateSystemThread returns only once the new thread has first blocked or ended,
// so the thread is known to have started running before its creator continues.
void SetNewThreadsRunFirst(bool first);
} // namespace sim::ps

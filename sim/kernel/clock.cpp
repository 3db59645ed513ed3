// The machine's clock and scheduler: which machine threads are running, which are blocked and
// until when, the timer queue, and the rule that moves simulated time: when the last running
// thread blocks, the clock jumps to the earliest deadline and that deadline fires. With nothing
// left to fire and every thread blocked, the machine has deadlocked and says so.
// In real-time mode the clock follows the host's monotonic clock and a host thread fires
// deadlines as they fall due.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>

#include <sched.h>
#include <unistd.h>

#include "kernel.h"
#include "sched.h"
#include "verifier.h"

namespace sim::sched {

namespace {

using HostClock = std::chrono::steady_clock;
using Units = std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>; // 100 ns

std::mutex g_dispatcher;
thread_local DeferredWakes* t_deferredWakes = nullptr; // the outermost scope on this thread

// Guarded by g_dispatcher unless noted.
std::atomic<bool> g_realTime{false}; // read without the lock by time queries
std::atomic<LONGLONG> g_now{0}; // simulated time since boot; written under the lock
HostClock::time_point g_hostBoot; // written at boot only
// Read without the lock by a real-time waiter deciding whether to watch for its wake.
std::atomic<ULONG> g_running{0};
bool g_frozen = false;
std::vector<PKTHREAD> g_threads;
std::multimap<LONGLONG, PKTHREAD> g_deadlines;
std::unordered_map<PKTIMER, TimerRecord> g_timerRecords; // nodes stay put: the queue points at them
// The timer queue: a binary heap of records by (key, keyOrder). A record's key is never after its
// due time, so the front, once its key is corrected to its due time, is the earliest timer.
std::vector<TimerRecord*> g_timerHeap;
ULONG64 g_timerOrder = 0; // the last setting's number
std::vector<std::thread> g_ended; // host threads of ended system threads, to be joined
// When a thread last woke for something other than a timer of its own (simulated time), and how
// long the clock may run on with every thread blocked and only timers firing before that is a
// deadlock (0: never).
LONGLONG g_lastProgress = 0;
LONGLONG g_idleTimersBound = 0;
bool g_expiringTimer = false; // inside ExpireTimer: its wakes are the timer's own

// Real-time mode: the host thread that fires deadlines when they fall due.
std::thread g_clockThread;
std::condition_variable g_clockWake;
bool g_clockStop = false;
constexpr LONGLONG kClockIdle = std::numeric_limits<LONGLONG>::max();
LONGLONG g_clockPlanned = kClockIdle; // while the clock thread waits: when it wakes by itself

bool Before(const TimerRecord* a, const TimerRecord* b)
{
    return a->key < b->key || (a->key == b->key && a->keyOrder < b->keyOrder);
}

void Place(size_t slot, TimerRecord* record)
{
    g_timerHeap[slot] = record;
    record->slot = slot;
}

void SiftUp(size_t slot)
{
    TimerRecord* record = g_timerHeap[slot];
    while (slot > 0)
    {
        size_t parent = (slot - 1) / 2;
        if (!Before(record, g_timerHeap[parent]))
            break;
        Place(slot, g_timerHeap[parent]);
        slot = parent;
    }
    Place(slot, record);
}

void SiftDown(size_t slot)
{
    TimerRecord* record = g_timerHeap[slot];
    const size_t count = g_timerHeap.size();
    for (;;)
    {
        size_t child = 2 * slot + 1;
        if (child >= count)
            break;
        if (child + 1 < count && Before(g_timerHeap[child + 1], g_timerHeap[child]))
            ++child;
        if (!Before(g_timerHeap[child], record))
            break;
        Place(slot, g_timerHeap[child]);
        slot = child;
    }
    Place(slot, record);
}

void HeapRemove(TimerRecord* record)
{
    const size_t slot = record->slot;
    TimerRecord* last = g_timerHeap.back();
    g_timerHeap.pop_back();
    record->slot = TimerRecord::kNotQueued;
    if (last == record)
        return;
    Place(slot, last);
    SiftUp(slot);
    SiftDown(last->slot);
}

// The earliest queued timer, or nullptr. Fronts set again for later since they were queued move
// to their place first.
TimerRecord* EarliestTimer()
{
    while (!g_timerHeap.empty())
    {
        TimerRecord* front = g_timerHeap[0];
        if (front->key == front->due && front->keyOrder == front->order)
            return front;
        front->key = front->due;
        front->keyOrder = front->order;
        SiftDown(0);
    }
    return nullptr;
}

void ClearTimerQueue()
{
    for (TimerRecord* record : g_timerHeap)
        record->slot = TimerRecord::kNotQueued;
    g_timerHeap.clear();
}

// The queued timers' records, earliest first.
std::vector<TimerRecord*> TimersInOrder()
{
    std::vector<TimerRecord*> records(g_timerHeap);
    std::sort(records.begin(), records.end(), [](const TimerRecord* a, const TimerRecord* b) {
        return a->due < b->due || (a->due == b->due && a->order < b->order);
    });
    return records;
}

std::optional<LONGLONG> EarliestDeadline()
{
    std::optional<LONGLONG> next;
    if (TimerRecord* timer = EarliestTimer())
        next = timer->due;
    if (!g_deadlines.empty() && (!next || g_deadlines.begin()->first < *next))
        next = g_deadlines.begin()->first;
    return next;
}

// Fires everything due at now: timers first (their DPCs run later on the DPC thread), then the
// time-outs of waits.
void FireDue(LONGLONG now)
{
    for (TimerRecord* record = EarliestTimer(); record && record->due <= now; record = EarliestTimer())
    {
        DequeueTimer(*record); // queued: it is the front
        g_expiringTimer = true;
        ExpireTimer(*record, now);
        g_expiringTimer = false;
    }
    while (!g_deadlines.empty() && g_deadlines.begin()->first <= now)
        Wake(g_deadlines.begin()->second, STATUS_TIMEOUT);
}

std::string FormatUnits(LONGLONG units)
{
    char text[64];
    snprintf(text, sizeof(text), "%" PRId64 ".%04" PRId64 " ms", units / 10000, units % 10000);
    return text;
}

std::string DescribeWait(PKTHREAD thread)
{
    std::string text = thread->name + ": ";
    if (!thread->blocked)
        return text + "running";
    text += thread->waitWhat ? thread->waitWhat : "a wait";
    if (thread->hasDeadline)
        text += ", until +" + FormatUnits(thread->deadline->first);
    else
        text += ", no time-out";
    if (thread->waitCount == 0)
        return text;
    text += thread->waitCount == 1 ? ", on " : (thread->waitType == WaitAny ? ", on any of " : ", on all of ");
    for (ULONG i = 0; i < thread->waitCount; ++i)
    {
        if (i)
            text += "; ";
        if (thread->waitCount > 1)
            text += "[" + std::to_string(i) + "] ";
        text += DescribeObject(thread->waitBlocks[i].Object);
    }
    return text;
}

// Every machine thread is blocked with nothing pending that could wake one. Names each thread's
// wait and stops the run: no thread can ever make progress again.
[[noreturn]] void ReportDeadlock(Lock& lock)
{
    g_frozen = true;
    std::string text = "every machine thread is blocked and no time-out or timer is pending (simulated time +" +
                       FormatUnits(g_now.load()) + "):";
    for (PKTHREAD thread : g_threads)
        text += "\n      " + DescribeWait(thread);
    lock.unlock();
    verifier::Report(verifier::Rule::Deadlock, nullptr, "%s", text.c_str());
    // A recording handler returns, but nothing can run again: stop here as the default would.
    fprintf(stderr, "*** machine deadlocked; stopping\n");
    abort();
}

// Every machine thread waits with no time-out of its own, and for longer than the bound only
// timers have fired, their DPCs waking no thread: the clock would run on for ever. Lock held.
[[noreturn]] void ReportTimerDeadlock(Lock& lock)
{
    g_frozen = true;
    std::string text = "every machine thread is blocked with no time-out of its own, and since +" +
                       FormatUnits(g_lastProgress) + " only timers have fired, waking no thread (simulated time +" +
                       FormatUnits(g_now.load()) + "):";
    for (PKTHREAD thread : g_threads)
        text += "\n      " + DescribeWait(thread);
    text += "\n      timers set:";
    for (const TimerRecord* record : TimersInOrder())
        text += " " + DescribeObject(record->timer) + (record->timer->Period > 0 ? " (periodic)" : "") + " due +" +
                FormatUnits(record->due) + ";";
    lock.unlock();
    verifier::Report(verifier::Rule::Deadlock, nullptr, "%s", text.c_str());
    fprintf(stderr, "*** machine deadlocked; stopping\n");
    abort();
}

// The last running thread has just blocked (or ended): move the clock to the next deadline and
// fire it, until some thread runs again.
void OnIdle(Lock& lock)
{
    while (g_running == 0 && !g_frozen && !g_threads.empty())
    {
        std::optional<LONGLONG> next = EarliestDeadline();
        if (!next)
            ReportDeadlock(lock);
        if (!g_realTime && g_idleTimersBound > 0 && g_deadlines.empty() && *next - g_lastProgress > g_idleTimersBound)
            ReportTimerDeadlock(lock);
        if (g_realTime)
            return; // the clock thread fires it when it falls due
        if (*next > g_now.load(std::memory_order_relaxed))
            g_now.store(*next, std::memory_order_relaxed);
        FireDue(g_now.load(std::memory_order_relaxed));
    }
}

// Real-time mode: a new deadline at due. The clock thread is woken only when due comes before
// the time it sleeps until: a busy machine sets a time-out or re-arms a timer at every step, and
// waking the clock thread for each one that falls due later costs a host thread switch apiece.
void NotifyClockThread(LONGLONG due)
{
    if (g_realTime && due < g_clockPlanned)
    {
        g_clockPlanned = due;
        g_clockWake.notify_one();
    }
}

void ClockThreadMain()
{
    Lock lock(g_dispatcher);
    while (!g_clockStop)
    {
        std::optional<LONGLONG> next = EarliestDeadline();
        g_clockPlanned = next ? *next : kClockIdle;
        if (!next)
            g_clockWake.wait(lock);
        else
            g_clockWake.wait_until(lock, g_hostBoot + Units(*next));
        g_clockPlanned = kClockIdle; // awake: what it fires and plans next is seen below
        if (g_clockStop)
            break;
        FireDue(SinceBoot());
        if (g_running == 0 && !g_frozen && !g_threads.empty() && !EarliestDeadline())
            ReportDeadlock(lock);
    }
}

void Fatal(const char* what)
{
    fprintf(stderr, "*** scheduler: %s\n", what);
    abort();
}

} // namespace

std::mutex& DispatcherLock() { return g_dispatcher; }

namespace detail {
__thread PKTHREAD t_current = nullptr;
}
void SetCurrentThread(PKTHREAD thread) { detail::t_current = thread; }

LONGLONG SinceBoot()
{
    if (g_realTime)
        return std::chrono::duration_cast<Units>(HostClock::now() - g_hostBoot).count();
    return g_now.load(std::memory_order_relaxed);
}

void AddThread(PKTHREAD thread)
{
    thread->alive = true;
    g_threads.push_back(thread);
    ++g_running;
}

void RemoveThread(Lock& lock, PKTHREAD thread)
{
    if (!thread->alive || thread->blocked)
        Fatal("a thread ended that is not running");
    thread->alive = false;
    std::erase(g_threads, thread);
    if (thread->firstRunGate)
    {
        SetEventLocked(thread->firstRunGate);
        thread->firstRunGate = nullptr;
    }
    thread->Header.SignalState = 1;
    SatisfyWaiters(&thread->Header);
    --g_running;
    OnIdle(lock);
}

void RetireHostThread(std::thread&& host) { g_ended.push_back(std::move(host)); }

// Real-time mode: a blocked thread first watches for its wake for a while with the lock
// released, and sleeps on its condition variable only when none came. The threads of a busy
// data path or of a control round trip hand work to each other every few microseconds; a host
// sleep and wake-up for each hand-off (20-50 us on a busy host) costs more than the work, and
// once one hand-off sleeps the waits of every thread in the chain grow past a fixed watch. So
// the watch follows the thread's own recent waits: three times their average, at least the base
// and at most the ceiling; a thread whose waits are long watches only the base, and so does every
// thread while the host has no processor to spare. Simulated time never spins: tests stay as
// they are.
//
// A watcher holds a processor, and a runnable thread queued for that processor waits for it: the
// very thread the watcher waits for, or the one before it in the chain, until the host's time
// slice or the watch ends (a hand-off on one processor took a whole watch each way). So a thread
// watches only while the machine's running threads and the other watchers leave a processor of
// the process's own free, and sleeps at once otherwise; a watcher gives its processor to the host
// whenever a thread woken since may be queued for it (more running and watching than processors),
// as its watch begins when it has woken a thread that was watching on its own processor, and every
// kYieldEvery besides (the host may have put a wakee beside it).
namespace {

constexpr LONGLONG kWakeSpinBase = 30'000;     // ns
constexpr LONGLONG kWakeSpinCeiling = 250'000; // ns
constexpr LONGLONG kWakeSpinFactor = 3;
// How often a watcher offers its processor to the host when no thread seems to need it.
constexpr auto kYieldEvery = std::chrono::microseconds(20);
// One wait counts at most this much in the average, so that a long sleep is forgotten after a
// few short waits.
constexpr LONGLONG kWaitCountedAtMost = 2 * kWakeSpinCeiling;

// The processors this process may run on (its affinity, set at boot), and whether that is fewer
// than the host has: a process confined to some of them learns nothing from the host's load.
long g_processors = 1;
bool g_confined = false;
std::atomic<long> g_watchers{0}; // threads watching for their wake now

// Whether fewer host threads are ready to run than the host has processors, from the kernel's
// count of runnable tasks (/proc/loadavg), read again at most every kHostSample; the machine's own
// watchers are not counted, as they would give their processors up at once. A watch longer than
// the base is worth it only then: on a full host the watcher takes a processor that the thread it
// waits for, or another program, is queued for.
constexpr auto kHostSample = std::chrono::milliseconds(20);
std::atomic<HostClock::rep> g_hostSampled{0};
std::atomic<bool> g_hostSpare{true};

bool HostHasSpareProcessor(HostClock::time_point now)
{
    if (g_confined)
        return true;
    const HostClock::rep at = now.time_since_epoch().count();
    HostClock::rep sampled = g_hostSampled.load(std::memory_order_relaxed);
    if (at - sampled < std::chrono::duration_cast<HostClock::duration>(kHostSample).count() ||
        !g_hostSampled.compare_exchange_strong(sampled, at, std::memory_order_relaxed))
        return g_hostSpare.load(std::memory_order_relaxed);
    bool spare = true;
    if (FILE* f = fopen("/proc/loadavg", "r"))
    {
        long runnable = 0; // the fourth field: runnable/total
        if (fscanf(f, "%*f %*f %*f %ld/", &runnable) == 1)
            spare = runnable - g_watchers.load(std::memory_order_relaxed) < g_processors; // all the host's
        fclose(f);
    }
    g_hostSpare.store(spare, std::memory_order_relaxed);
    return spare;
}

// The processors the machine's threads may use: its affinity, once at boot.
void CountProcessors()
{
    const long online = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    cpu_set_t set;
    long allowed = online;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        allowed = std::max(1, CPU_COUNT(&set));
    g_processors = std::min(allowed, online);
    g_confined = g_processors < online;
}

// The machine's threads that hold a processor now: the running ones and the watchers.
long RunningAndWatching()
{
    return (long)g_running.load(std::memory_order_relaxed) + g_watchers.load(std::memory_order_relaxed);
}

// Whether the machine's running threads and watchers (the caller not among either) leave a
// processor free for the caller to watch on.
bool ProcessorFree() { return RunningAndWatching() < g_processors; }

// The thread stops counting as a watcher: Wake or the watcher itself, whichever comes first.
// Answers whether it was watching.
bool StopWatching(PKTHREAD thread)
{
    if (!thread->watching.exchange(false, std::memory_order_relaxed))
        return false;
    g_watchers.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

// Set by Wake when the thread it woke was watching on the waker's own processor: it is queued
// behind the waker, and the waker's next watch gives the processor up at once.
thread_local bool t_wokeBeside = false;

// Answers whether the wake came while watching; false at once, the lock still held, when no
// processor is free to watch on. With relock false a wake caught here returns without the lock:
// the waker set the status before it marked the wake, and touches the thread no more after it, so
// the woken thread need not queue behind its waker for a lock it has no use for.
bool SpinForWake(Lock& lock, PKTHREAD self, bool relock)
{
    if (!ProcessorFree())
        return false;
    self->woken.store(false, std::memory_order_relaxed);
    self->watching.store(true, std::memory_order_relaxed);
    g_watchers.fetch_add(1, std::memory_order_relaxed);
    self->watchProcessor.store(sched_getcpu(), std::memory_order_relaxed);
    lock.unlock();
    if (t_wokeBeside)
    {
        t_wokeBeside = false;
        std::this_thread::yield();
    }
    const auto start = HostClock::now();
    const LONGLONG watch = HostHasSpareProcessor(start) ? WakeSpinFor(self->recentWait) : kWakeSpinBase;
    const auto until = start + std::chrono::nanoseconds(watch);
    auto yieldAt = start + kYieldEvery;
    for (unsigned i = 0; !self->woken.load(std::memory_order_acquire); ++i)
    {
        __builtin_ia32_pause();
        if ((i & 63) != 63)
            continue;
        const auto now = HostClock::now();
        if (now >= until)
            break;
        // A thread woken since may be queued for this processor, and so may one the host put
        // here beside the watcher (a wakee goes to its waker's processor, the waker watching
        // on): the host runs it now if so, and the watch goes on at once if not.
        if (now >= yieldAt || RunningAndWatching() > g_processors)
        {
            std::this_thread::yield();
            yieldAt = HostClock::now() + kYieldEvery;
        }
    }
    StopWatching(self);
    const bool caught = self->woken.load(std::memory_order_acquire);
    if (relock || !caught)
        lock.lock();
    return caught;
}

} // namespace

LONGLONG WakeSpinFor(LONGLONG recentWait)
{
    return std::clamp(kWakeSpinFactor * recentWait, kWakeSpinBase, kWakeSpinCeiling);
}

LONGLONG AverageWait(LONGLONG recentWait, LONGLONG wait)
{
    // Three parts history, one part the new wait.
    return (3 * recentWait + std::clamp<LONGLONG>(wait, 0, kWaitCountedAtMost)) / 4;
}

namespace {
// Sleeps on the thread's condition variable until Wake; lock held.
void SleepUntilWoken(Lock& lock, PKTHREAD self)
{
    self->sleeping = true;
    while (self->blocked)
        self->wake.wait(lock);
    self->sleeping = false;
}
} // namespace

NTSTATUS Block(Lock& lock, PKTHREAD self, const LONGLONG* deadline, const char* what, bool relock)
{
    if (!self->alive || self->blocked)
        Fatal("a thread blocked that is not running");
    self->blocked = true;
    self->waitStatus = STATUS_PENDING;
    self->waitWhat = what;
    if (deadline)
    {
        if (self->spareDeadline.empty())
            self->deadline = g_deadlines.emplace(*deadline, self);
        else
        {
            self->spareDeadline.key() = *deadline;
            self->deadline = g_deadlines.insert(std::move(self->spareDeadline));
        }
        self->hasDeadline = true;
        NotifyClockThread(*deadline);
    }
    if (self->firstRunGate)
    {
        SetEventLocked(self->firstRunGate);
        self->firstRunGate = nullptr;
    }
    if (g_running == 0)
        Fatal("running-thread count underflow");
    --g_running;
    OnIdle(lock);
    if (!g_realTime)
    {
        SleepUntilWoken(lock, self);
        return self->waitStatus;
    }
    const auto start = HostClock::now();
    if (self->blocked && SpinForWake(lock, self, relock) && !relock)
    {
        OrderAsTheDispatcherLock();
        self->recentWait = AverageWait(self->recentWait, (HostClock::now() - start) / std::chrono::nanoseconds(1));
        return self->waitStatus;
    }
    SleepUntilWoken(lock, self);
    self->recentWait = AverageWait(self->recentWait, (HostClock::now() - start) / std::chrono::nanoseconds(1));
    return self->waitStatus;
}

void Wake(PKTHREAD thread, NTSTATUS status)
{
    for (ULONG i = 0; i < thread->waitCount; ++i)
    {
        UnlinkWaiter(&thread->waitBlocks[i]);
        UnmarkIfUnwaited((DISPATCHER_HEADER*)thread->waitBlocks[i].Object);
    }
    verifier::NoteWaitBlocksDone(thread->waitBlocks, thread->waitCount);
    thread->waitCount = 0;
    thread->waitBlocks = nullptr;
    if (thread->hasDeadline)
    {
        thread->spareDeadline = g_deadlines.extract(thread->deadline);
        thread->hasDeadline = false;
    }
    thread->waitStatus = status;
    thread->blocked = false;
    if (!thread->dpcThread && !g_expiringTimer)
        g_lastProgress = g_now.load(std::memory_order_relaxed);
    // A watching thread stops counting as a watcher now, not when it sees the wake: the processor
    // it watches on is the one it runs on, and the others' watches must not count it twice.
    if (StopWatching(thread) && thread->watchProcessor.load(std::memory_order_relaxed) == sched_getcpu())
        t_wokeBeside = true;
    ++g_running;
    // Only a thread asleep on its condition variable is signalled (the wait checks blocked under
    // the lock, so one that has not gone to sleep yet cannot miss the wake). The mark comes last:
    // a thread that sees it while watching may return without the lock and end, so nothing here
    // may touch the thread after it (a deferred signal holds a reference).
    if (thread->sleeping)
    {
        if (t_deferredWakes)
        {
            ObfReferenceObject(thread); // kept alive until DeferredWakes signals it
            t_deferredWakes->Defer(thread);
        }
        else
            thread->wake.notify_one();
    }
    thread->woken.store(true, std::memory_order_release);
}

DeferredWakes::DeferredWakes()
{
    if (!t_deferredWakes)
        t_deferredWakes = this;
}

void DeferredWakes::Defer(PKTHREAD thread)
{
    if (count_ < kKept)
        kept_[count_++] = thread;
    else
        more_.push_back(thread);
}

DeferredWakes::~DeferredWakes()
{
    if (t_deferredWakes != this)
        return;
    t_deferredWakes = nullptr;
    for (size_t i = 0; i < count_; ++i)
    {
        kept_[i]->wake.notify_one();
        ObfDereferenceObject(kept_[i]);
    }
    for (PKTHREAD thread : more_)
    {
        thread->wake.notify_one();
        ObfDereferenceObject(thread);
    }
}

TimerRecord& TimerRecordOf(PKTIMER timer)
{
    TimerRecord& record = g_timerRecords.try_emplace(timer).first->second;
    record.timer = timer;
    return record;
}

TimerRecord* FindTimerRecord(PKTIMER timer)
{
    auto it = g_timerRecords.find(timer);
    return it == g_timerRecords.end() ? nullptr : &it->second;
}

void ForgetTimerRecords()
{
    ClearTimerQueue();
    g_timerRecords.clear();
}

// A driver that re-arms a pending timer at every step of its data path (an idle time-out pushed
// back at each completion) moves only the record's due time: the queue is put right when the
// timer comes to its front. Timers due together expire in the order they were set.
void QueueTimer(TimerRecord& record, LONGLONG due)
{
    PKTIMER timer = record.timer;
    timer->DueTime.QuadPart = (ULONGLONG)due;
    __atomic_store_n(&timer->Header.Inserted, TRUE, __ATOMIC_RELEASE); // KeCancelTimer reads it unlocked
    record.due = due;
    record.order = ++g_timerOrder;
    const void* routine = timer->Dpc ? (const void*)timer->Dpc->DeferredRoutine : nullptr;
    if (record.slot == TimerRecord::kNotQueued)
    {
        record.key = due;
        record.keyOrder = record.order;
        g_timerHeap.push_back(&record);
        SiftUp(g_timerHeap.size() - 1);
        verifier::NoteObjectInUse(timer, verifier::ObjectUse::TimerSet, routine);
        record.notedRoutine = routine;
    }
    else
    {
        // A setting is the newest: it comes before its queue place only with an earlier due time.
        if (due < record.key)
        {
            record.key = due;
            record.keyOrder = record.order;
            SiftUp(record.slot);
        }
        if (routine != record.notedRoutine)
        {
            verifier::NoteObjectDone(timer, verifier::ObjectUse::TimerSet);
            verifier::NoteObjectInUse(timer, verifier::ObjectUse::TimerSet, routine);
            record.notedRoutine = routine;
        }
    }
    NotifyClockThread(due);
}

bool DequeueTimer(TimerRecord& record)
{
    if (record.slot == TimerRecord::kNotQueued)
        return false;
    HeapRemove(&record);
    verifier::NoteObjectDone(record.timer, verifier::ObjectUse::TimerSet);
    __atomic_store_n(&record.timer->Header.Inserted, FALSE, __ATOMIC_RELEASE);
    return true;
}

std::vector<TimerRecord*> QueuedTimers() { return TimersInOrder(); }

void AdvanceBusy(Lock&, LONGLONG units)
{
    if (g_realTime || units <= 0)
        return;
    g_now.store(g_now.load(std::memory_order_relaxed) + units, std::memory_order_relaxed);
    FireDue(g_now.load(std::memory_order_relaxed));
}

void Freeze() { g_frozen = true; }

std::vector<PKTHREAD> Threads() { return g_threads; }

void BootScheduler(bool realTime, LONGLONG idleTimersBound)
{
    Lock lock(g_dispatcher);
    if (!g_threads.empty())
        Fatal("booted with machine threads still counted");
    g_realTime = realTime;
    g_now.store(0);
    g_lastProgress = 0;
    g_idleTimersBound = idleTimersBound;
    g_expiringTimer = false;
    g_hostBoot = HostClock::now();
    g_running = 0;
    CountProcessors();
    g_frozen = false;
    g_deadlines.clear();
    ClearTimerQueue();
    verifier::ForgetObjectsInUse();
    g_clockStop = false;
    if (realTime)
        g_clockThread = std::thread(ClockThreadMain);
}

void ShutdownScheduler()
{
    {
        Lock lock(g_dispatcher);
        g_frozen = true;
        g_clockStop = true;
        g_clockWake.notify_all();
    }
    if (g_clockThread.joinable())
        g_clockThread.join();
    ReapEndedThreads();
    Lock lock(g_dispatcher);
    // Threads still counted here were reported at teardown; they stay blocked for good.
    for (PKTHREAD thread : g_threads)
        if (thread->host.joinable())
            thread->host.detach();
    g_threads.clear();
    g_running = 0;
    g_deadlines.clear();
    ClearTimerQueue();
    verifier::ForgetObjectsInUse();
    g_realTime = false;
}

void ReapEndedThreads()
{
    std::vector<std::thread> ended;
    {
        Lock lock(g_dispatcher);
        ended.swap(g_ended);
    }
    for (std::thread& host : ended)
        host.join();
}

} // namespace sim::sched

namespace sim::clock {

LONGLONG SinceBoot() { return sched::SinceBoot(); }

LONGLONG Now() { return CurrentConfig().bootSystemTime + sched::SinceBoot(); }

} // namespace sim::clock

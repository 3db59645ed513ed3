// Kernel core: IRQL, spin locks, dispatcher objects (events, mutexes, semaphores, timers,
// threads) and waits on them, DPCs and the DPC thread, time queries and the bug check.
// Dispatcher objects keep the real layout: SignalState in the header, waiters linked on
// WaitListHead through their KWAIT_BLOCKs; state changes happen under the dispatcher lock, but
// for the clear of a notification event nobody waits for.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "kernel.h"
#include "ob_internal.h"
#include "sched.h"
#include "verifier.h"

using sim::sched::Lock;
using sim::verifier::Report;
using sim::verifier::Rule;

namespace sim::ke::detail {
__thread KIRQL t_irql __attribute__((tls_model("initial-exec"))) = PASSIVE_LEVEL;
} // namespace sim::ke::detail

namespace {

using sim::ke::detail::t_irql;

// Bug-check codes the machine raises or names.
constexpr ULONG kIrqlNotGreaterOrEqual = 0x09;
constexpr ULONG kMaximumWaitObjectsExceeded = 0x0C;

// Identifies the caller in a spin lock: its machine thread, or a per-host-thread token for a
// host thread the machine does not know.
thread_local char t_hostToken __attribute__((tls_model("initial-exec")));
ULONG_PTR OwnerToken()
{
    PKTHREAD self = sim::sched::CurrentThread();
    return self ? (ULONG_PTR)self : (ULONG_PTR)&t_hostToken;
}

// The driver each DPC belongs to, for the unload checks; it also decides whose code its routine
// runs as (a timer's is in its TimerRecord). Guarded by the dispatcher lock.
struct DpcRecord {
    struct _DRIVER_OBJECT* initDriver = nullptr;
    struct _DRIVER_OBJECT* queueDriver = nullptr;
    bool queued = false;
};
std::unordered_map<PKDPC, DpcRecord> g_dpcRecords;

// The DPC queue and its thread. Guarded by the dispatcher lock.
LIST_ENTRY g_dpcQueue;
KEVENT g_dpcWork;  // synchronization: set when a DPC is queued
KEVENT g_dpcIdle;  // notification: set while nothing is queued or running
bool g_dpcStop = false;
bool g_dpcBusy = false;
// The DPC whose routine runs now, and its driver; g_dpcRoutineDone (notification) is set each
// time a routine has returned.
PKDPC g_runningDpc = nullptr;
PKDEFERRED_ROUTINE g_runningDpcRoutine = nullptr;
struct _DRIVER_OBJECT* g_runningDpcDriver = nullptr;
KEVENT g_dpcRoutineDone;
// How long (simulated) an unload check waits for a DPC routine of the driver to return before
// it reports it still running: a routine that has just signalled its driver is on its way out.
constexpr LONGLONG kDpcReturnWait = 1 * 10000000LL;
PKTHREAD g_dpcThread = nullptr;

LONGLONG BootSystemTime() { return sim::CurrentConfig().bootSystemTime; }

// A mutex owner's name for reports; the owner may have ended (and its object gone) since.
std::string OwnerName(PKTHREAD owner)
{
    if (!owner)
        return "no thread";
    if (sim::ob::TypeOf(owner) != sim::ob::ThreadType())
        return "a thread that has ended";
    return owner->name;
}

// A wait's deadline on the since-boot clock: relative (negative) or absolute system time
// (positive); zero polls. nullptr for no time-out.
const LONGLONG* DeadlineOf(const PLARGE_INTEGER timeout, LONGLONG* storage)
{
    if (!timeout)
        return nullptr;
    LONGLONG now = sim::sched::SinceBoot();
    LONGLONG value = timeout->QuadPart;
    if (value < 0)
        *storage = (value == INT64_MIN || -value > MAXLONGLONG - now) ? MAXLONGLONG : now - value;
    else if (value == 0)
        *storage = now;
    else
        *storage = value - BootSystemTime();
    return storage;
}

void InitHeader(DISPATCHER_HEADER* header, UCHAR type, UCHAR sizeInBytes, LONG state)
{
    header->Type = type;
    header->Absolute = 0;
    header->Size = (UCHAR)(sizeInBytes / sizeof(LONG));
    __atomic_store_n(&header->Inserted, 0, __ATOMIC_RELAXED); // a timer's: KeCancelTimer reads it unlocked
    __atomic_store_n(&header->SignalState, state, __ATOMIC_RELAXED);
    InitializeListHead(&header->WaitListHead);
}

// Takes what a satisfied wait takes from an object. Lock held.
void Consume(DISPATCHER_HEADER* header, PKTHREAD thread)
{
    switch (header->Type)
    {
    case EventSynchronizationObject:
        // Read and written whole: KeSetEvent and KeClearEvent look at an event without the lock.
        // The read-modify-write acquires what a setter that found the event signalled released;
        // the waited mark stays.
        __atomic_fetch_and(&header->SignalState, sim::sched::kEventWaited, __ATOMIC_ACQ_REL);
        break;
    case TimerSynchronizationObject:
        __atomic_store_n(&header->SignalState, 0, __ATOMIC_RELAXED); // KeReadStateTimer reads it without the lock
        break;
    case SemaphoreObject:
        --header->SignalState;
        break;
    case MutantObject:
        --header->SignalState;
        ((PKMUTEX)header)->OwnerThread = thread;
        break;
    default:
        break;
    }
}

// The index that satisfies a wait (WaitAny: the lowest signalled; WaitAll: 0 once every object
// is signalled), taking what it takes; -1 if the wait cannot be satisfied now. Lock held.
LONG TrySatisfy(PKTHREAD thread, PKWAIT_BLOCK blocks, ULONG count, WAIT_TYPE type)
{
    if (type == WaitAny)
    {
        for (ULONG i = 0; i < count; ++i)
        {
            auto* header = (DISPATCHER_HEADER*)blocks[i].Object;
            if (sim::sched::IsSignalled(header, thread))
            {
                Consume(header, thread);
                return (LONG)i;
            }
        }
        return -1;
    }
    if (count == 0)
        return -1;
    for (ULONG i = 0; i < count; ++i)
        if (!sim::sched::IsSignalled((DISPATCHER_HEADER*)blocks[i].Object, thread))
            return -1;
    for (ULONG i = 0; i < count; ++i)
        Consume((DISPATCHER_HEADER*)blocks[i].Object, thread);
    return 0;
}

// Checks common to every blocking wait, before it takes the dispatcher lock.
bool CheckBlockingWait(const char* api, PVOID object, bool hasTimeout)
{
    sim::verifier::OnBeforeWait(api);
    if (t_irql >= DISPATCH_LEVEL)
        Report(Rule::IrqlWaitAtDispatch, object, "%s (%s) at IRQL %u", api,
               hasTimeout ? "non-zero time-out" : "no time-out", (unsigned)t_irql);
    if (!sim::sched::CurrentThread())
    {
        Report(Rule::ContractViolation, object,
               "%s: a blocking wait from a host thread that is not one of the machine's threads (attach it with "
               "sim::AttachedThread); the wait only polls",
               api);
        return false;
    }
    return true;
}

constexpr LONG kWaitNeedsLock = -2;
constexpr LONG kWaitNoneSignalled = -1;

// A WaitAny on events only, looked at without the dispatcher lock: the index of the lowest event
// found signalled (a synchronization event consumed), kWaitNoneSignalled when each was found
// clear, or kWaitNeedsLock. The data path's threads wait once per packet, mostly on an event set
// already, and each of those waits met every other thread's on the lock only to read a word. An
// event whose word carries the waited mark may have a set waking its waiters under the lock, and
// that set still touches the event: such a wait, like one on any other object, takes the lock.
LONG TrySatisfyEventsUnlocked(ULONG count, PVOID objects[])
{
    using sim::sched::kEventWaited;
    for (ULONG i = 0; i < count; ++i)
    {
        auto* header = (DISPATCHER_HEADER*)__atomic_load_n(&objects[i], __ATOMIC_ACQUIRE);
        if (header == nullptr || !sim::sched::IsEventHeader(header))
            return kWaitNeedsLock;
        // Acquire: pairs with the setter's release, as the wait under the lock does.
        LONG word = __atomic_load_n(&header->SignalState, __ATOMIC_ACQUIRE);
        if ((word & ~kEventWaited) == 0)
            continue;
        if (word != 1)
            return kWaitNeedsLock;
        if (header->Type == EventNotificationObject)
            return (LONG)i;
        if (__atomic_compare_exchange_n(&header->SignalState, &word, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return (LONG)i;
        return kWaitNeedsLock;
    }
    return kWaitNoneSignalled;
}

NTSTATUS WaitCore(const char* api, ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout,
                  PKWAIT_BLOCK waitBlockArray)
{
    PKTHREAD self = sim::sched::CurrentThread();
    bool blocking = !timeout || timeout->QuadPart != 0;
    LARGE_INTEGER poll{};
    if (blocking && !CheckBlockingWait(api, count ? objects[0] : nullptr, timeout != nullptr))
        timeout = &poll;
    if (type == WaitAny && count > 0)
    {
        // A wait is an ordering point for every thread, as one under the lock is.
        sim::sched::OrderAsTheDispatcherLock();
        const LONG index = TrySatisfyEventsUnlocked(count, objects);
        if (index >= 0)
            return STATUS_WAIT_0 + index;
        // A poll that found every event clear answers as the lock would: nothing blocks.
        if (index == kWaitNoneSignalled && timeout && timeout->QuadPart == 0)
            return STATUS_TIMEOUT;
    }
    KWAIT_BLOCK local[THREAD_WAIT_OBJECTS];
    PKWAIT_BLOCK blocks = waitBlockArray ? waitBlockArray : (self ? self->WaitBlock : local);
    Lock lock(sim::sched::DispatcherLock());
    LONGLONG storage;
    const LONGLONG* deadline = DeadlineOf(timeout, &storage);
    return sim::sched::WaitLocked(lock, self, count, objects, type, deadline, blocks, api, false);
}

// Queues a DPC (not already queued). Lock held.
void QueueDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2, struct _DRIVER_OBJECT* queueDriver)
{
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->Inserted = 1;
    dpc->DpcData = &g_dpcQueue;
    if (dpc->Importance == HighImportance)
        InsertHeadList(&g_dpcQueue, &dpc->DpcListEntry);
    else
        InsertTailList(&g_dpcQueue, &dpc->DpcListEntry);
    DpcRecord& record = g_dpcRecords[dpc];
    record.queued = true;
    record.queueDriver = queueDriver;
    sim::verifier::NoteObjectInUse(dpc, sim::verifier::ObjectUse::DpcQueued, (const void*)dpc->DeferredRoutine);
    __atomic_fetch_and(&g_dpcIdle.Header.SignalState, sim::sched::kEventWaited, __ATOMIC_RELAXED);
    sim::sched::SetEventLocked(&g_dpcWork);
}

void UnlinkDpcLocked(PKDPC dpc)
{
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->Inserted = 0;
    dpc->DpcData = nullptr;
    g_dpcRecords[dpc].queued = false;
    sim::verifier::NoteObjectDone(dpc, sim::verifier::ObjectUse::DpcQueued);
    if (IsListEmpty(&g_dpcQueue) && !g_dpcBusy)
        sim::sched::SetEventLocked(&g_dpcIdle);
}

// Runs one DPC routine at DISPATCH_LEVEL as the driver it belongs to.
void RunDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context, PVOID argument1, PVOID argument2,
            struct _DRIVER_OBJECT* driver)
{
    KIRQL old = t_irql;
    t_irql = DISPATCH_LEVEL;
    {
        sim::verifier::DriverScope scope(driver);
        routine(dpc, context, argument1, argument2);
        if (t_irql != DISPATCH_LEVEL)
            Report(Rule::ContractViolation, dpc, "DPC routine %p returned at IRQL %u instead of DISPATCH_LEVEL",
                   (void*)routine, (unsigned)t_irql);
        if (!sim::verifier::HeldLocks().empty())
            Report(Rule::ContractViolation, dpc, "DPC routine %p returned holding a spin lock", (void*)routine);
    }
    t_irql = old;
}

void DpcThreadMain()
{
    PKTHREAD self = sim::sched::CurrentThread();
    Lock lock(sim::sched::DispatcherLock());
    self->dpcThread = true;
    for (;;)
    {
        if (IsListEmpty(&g_dpcQueue))
        {
            g_dpcBusy = false;
            if (KeReadStateEvent(&g_dpcIdle) == 0)
                sim::sched::SetEventLocked(&g_dpcIdle);
            if (g_dpcStop)
                break;
            PVOID work = &g_dpcWork;
            sim::sched::WaitLocked(lock, self, 1, &work, WaitAny, nullptr, self->WaitBlock, "waiting for DPCs");
            continue;
        }
        PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&g_dpcQueue), KDPC, DpcListEntry);
        dpc->Inserted = 0;
        dpc->DpcData = nullptr;
        DpcRecord& record = g_dpcRecords[dpc];
        record.queued = false;
        sim::verifier::NoteObjectDone(dpc, sim::verifier::ObjectUse::DpcQueued);
        struct _DRIVER_OBJECT* driver = record.initDriver ? record.initDriver : record.queueDriver;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID argument1 = dpc->SystemArgument1;
        PVOID argument2 = dpc->SystemArgument2;
        g_dpcBusy = true;
        g_runningDpc = dpc;
        g_runningDpcRoutine = routine;
        g_runningDpcDriver = driver;
        lock.unlock();
        RunDpc(dpc, routine, context, argument1, argument2, driver);
        lock.lock();
        g_runningDpc = nullptr;
        g_runningDpcRoutine = nullptr;
        g_runningDpcDriver = nullptr;
        sim::sched::SetEventLocked(&g_dpcRoutineDone);
    }
}

const char* BugCheckName(ULONG code)
{
    switch (code)
    {
    case 0x01: return "APC_INDEX_MISMATCH";
    case 0x08: return "IRQL_NOT_DISPATCH_LEVEL";
    case 0x09: return "IRQL_NOT_GREATER_OR_EQUAL";
    case 0x0A: return "IRQL_NOT_LESS_OR_EQUAL";
    case 0x0C: return "MAXIMUM_WAIT_OBJECTS_EXCEEDED";
    case 0x0F: return "SPIN_LOCK_ALREADY_OWNED";
    case 0x10: return "SPIN_LOCK_NOT_OWNED";
    case 0x18: return "REFERENCE_BY_POINTER";
    case 0x19: return "BAD_POOL_HEADER";
    case 0x35: return "NO_MORE_IRP_STACK_LOCATIONS";
    case 0x44: return "MULTIPLE_IRP_COMPLETE_REQUESTS";
    case 0x4A: return "IRQL_GT_ZERO_AT_SYSTEM_SERVICE";
    case 0x7E: return "SYSTEM_THREAD_EXCEPTION_NOT_HANDLED";
    case 0x93: return "INVALID_KERNEL_HANDLE";
    case 0x9F: return "DRIVER_POWER_STATE_FAILURE";
    case 0xC2: return "BAD_POOL_CALLER";
    case 0xC4: return "DRIVER_VERIFIER_DETECTED_VIOLATION";
    case 0xD1: return "DRIVER_IRQL_NOT_LESS_OR_EQUAL";
    case 0xE2: return "MANUALLY_INITIATED_CRASH";
    case 0x139: return "KERNEL_SECURITY_CHECK_FAILURE";
    default: return "unnamed";
    }
}

} // namespace

// ---- What other kernel files use ----------------------------------------------------------------

namespace sim::sched {

bool IsSignalled(DISPATCHER_HEADER* header, PKTHREAD thread)
{
    // Acquire: a setter that found the event signalled and left without the lock released its
    // writes on the state.
    if (StateOf(header, __atomic_load_n(&header->SignalState, __ATOMIC_ACQUIRE)) > 0)
        return true;
    return header->Type == MutantObject && thread && ((PKMUTEX)header)->OwnerThread == thread;
}

void SatisfyWaiters(DISPATCHER_HEADER* header)
{
    while (StateOf(header, __atomic_load_n(&header->SignalState, __ATOMIC_RELAXED)) > 0)
    {
        PKTHREAD chosen = nullptr;
        LONG index = -1;
        for (PLIST_ENTRY entry = header->WaitListHead.Flink; entry != &header->WaitListHead; entry = entry->Flink)
        {
            PKTHREAD waiter = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry)->Thread;
            index = TrySatisfy(waiter, waiter->waitBlocks, waiter->waitCount, waiter->waitType);
            if (index >= 0)
            {
                chosen = waiter;
                break;
            }
        }
        if (!chosen)
            return;
        Wake(chosen, STATUS_WAIT_0 + index);
    }
}

LONG SetEventLocked(PKEVENT event)
{
    LONG previous = __atomic_load_n(&event->Header.SignalState, __ATOMIC_RELAXED) & ~kEventWaited;
    if (previous == 0)
    {
        __atomic_fetch_or(&event->Header.SignalState, 1, __ATOMIC_RELEASE);
        SatisfyWaiters(&event->Header);
    }
    return previous;
}

NTSTATUS WaitLocked(Lock& lock, PKTHREAD self, ULONG count, PVOID objects[], WAIT_TYPE type,
                    const LONGLONG* deadline, PKWAIT_BLOCK blocks, const char* what, bool relock)
{
    for (ULONG i = 0; i < count; ++i)
    {
        PKWAIT_BLOCK block = &blocks[i];
        block->Thread = self;
        // Each pointer is read whole: a driver may replace an entry of its wait array from another
        // thread (and wake the waiter to look again), as a pointer store on the real machine allows.
        block->Object = __atomic_load_n(&objects[i], __ATOMIC_ACQUIRE);
        block->NextWaitBlock = &blocks[(i + 1) % count];
        block->WaitKey = (USHORT)i;
        block->WaitType = (UCHAR)type;
        block->BlockState = 0;
        block->SpareLong = 0;
    }
    // Marked before the state is read: a set that signals an event without the lock either comes
    // before the mark, and the state read below sees it, or finds the mark and takes the lock.
    for (ULONG i = 0; i < count; ++i)
        MarkWaited((DISPATCHER_HEADER*)blocks[i].Object);
    LONG index = TrySatisfy(self, blocks, count, type);
    if (index >= 0 || (deadline && *deadline <= SinceBoot()) || !self)
    {
        for (ULONG i = 0; i < count; ++i)
            UnmarkIfUnwaited((DISPATCHER_HEADER*)blocks[i].Object);
        return index >= 0 ? STATUS_WAIT_0 + index : STATUS_TIMEOUT;
    }
    for (ULONG i = 0; i < count; ++i)
        LinkWaiter((DISPATCHER_HEADER*)blocks[i].Object, &blocks[i]);
    verifier::NoteWaitBlocksInUse(blocks, count);
    self->waitBlocks = blocks;
    self->waitCount = count;
    self->waitType = type;
    return Block(lock, self, deadline, what, relock);
}

std::string DescribeObject(PVOID object)
{
    char address[32];
    snprintf(address, sizeof(address), "%p", object);
    if (object == &g_dpcWork)
        return std::string("the DPC queue ") + address;
    if (object == &g_dpcIdle)
        return std::string("the DPC queue's idle event ") + address;
    auto* header = (DISPATCHER_HEADER*)object;
    switch (header->Type)
    {
    case EventNotificationObject: return std::string("notification event ") + address;
    case EventSynchronizationObject: return std::string("synchronization event ") + address;
    case SemaphoreObject: return std::string("semaphore ") + address;
    case TimerNotificationObject: return std::string("notification timer ") + address;
    case TimerSynchronizationObject: return std::string("synchronization timer ") + address;
    case MutantObject:
    {
        PKTHREAD owner = ((PKMUTEX)object)->OwnerThread;
        return std::string("mutex ") + address + (owner ? " owned by " + OwnerName(owner) : std::string(" (free)"));
    }
    case ThreadObject: return "thread object of " + ((PKTHREAD)object)->name;
    default: return std::string("object ") + address;
    }
}

void ExpireTimer(TimerRecord& record, LONGLONG now)
{
    PKTIMER timer = record.timer;
    __atomic_store_n(&timer->Header.SignalState, 1, __ATOMIC_RELEASE);
    SatisfyWaiters(&timer->Header);
    if (timer->Dpc && !timer->Dpc->Inserted)
    {
        LARGE_INTEGER systemTime;
        systemTime.QuadPart = BootSystemTime() + now;
        QueueDpcLocked(timer->Dpc, (PVOID)(ULONG_PTR)systemTime.LowPart, (PVOID)(LONG_PTR)systemTime.HighPart,
                       record.owner);
    }
    if (timer->Period > 0)
    {
        LONGLONG period = (LONGLONG)timer->Period * 10000;
        LONGLONG next = (LONGLONG)timer->DueTime.QuadPart + period;
        if (next <= now)
            next = now + period;
        QueueTimer(record, next);
    }
}

void StartDpcThread()
{
    {
        Lock lock(DispatcherLock());
        InitializeListHead(&g_dpcQueue);
        KeInitializeEvent(&g_dpcWork, SynchronizationEvent, FALSE);
        KeInitializeEvent(&g_dpcIdle, NotificationEvent, TRUE);
        KeInitializeEvent(&g_dpcRoutineDone, NotificationEvent, FALSE);
        g_dpcStop = false;
        g_dpcBusy = false;
        g_runningDpc = nullptr;
        g_runningDpcRoutine = nullptr;
        g_runningDpcDriver = nullptr;
    }
    g_dpcThread = sim::ps::StartThread("DPC thread", DpcThreadMain, nullptr);
}

void StopDpcThread()
{
    if (!g_dpcThread)
        return;
    {
        Lock lock(DispatcherLock());
        g_dpcStop = true;
        SetEventLocked(&g_dpcWork);
    }
    KeWaitForSingleObject(g_dpcThread, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(g_dpcThread);
    g_dpcThread = nullptr;
}

bool IsDpcThread(PKTHREAD thread) { return thread && thread == g_dpcThread; }

void CheckTimersAndDpcsAtUnload(struct _DRIVER_OBJECT* driver)
{
    std::vector<PKTIMER> timers;
    std::vector<PKDPC> dpcs;
    {
        Lock lock(DispatcherLock());
        for (const TimerRecord* record : QueuedTimers())
            if (record->owner == driver)
                timers.push_back(record->timer);
        for (PLIST_ENTRY entry = g_dpcQueue.Flink; entry && entry != &g_dpcQueue; entry = entry->Flink)
        {
            PKDPC dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
            const DpcRecord& record = g_dpcRecords[dpc];
            if ((record.initDriver ? record.initDriver : record.queueDriver) == driver)
                dpcs.push_back(dpc);
        }
    }
    std::string label = sim::verifier::DriverLabel(driver);
    for (PKTIMER timer : timers)
        Report(Rule::TimerAliveAtUnload, timer, "timer %p of %s is still set", (void*)timer, label.c_str());

    // A routine of the driver still running: waited for briefly (one that has just signalled its
    // driver is returning), then reported.
    PKDPC running = nullptr;
    PKDEFERRED_ROUTINE routine = nullptr;
    const bool canWait = CurrentThread() != nullptr && !IsDpcThread(CurrentThread()) && t_irql == PASSIVE_LEVEL;
    LONGLONG deadline = SinceBoot() + kDpcReturnWait;
    {
        Lock lock(DispatcherLock());
        while (g_runningDpcDriver == driver && g_runningDpc != nullptr)
        {
            running = g_runningDpc;
            routine = g_runningDpcRoutine;
            if (!canWait || SinceBoot() >= deadline)
                break;
            __atomic_fetch_and(&g_dpcRoutineDone.Header.SignalState, kEventWaited, __ATOMIC_RELAXED);
            PVOID done = &g_dpcRoutineDone;
            if (WaitLocked(lock, CurrentThread(), 1, &done, WaitAny, &deadline, CurrentThread()->WaitBlock,
                           "waiting for a DPC routine of an unloading driver") == STATUS_TIMEOUT)
                break;
            running = nullptr;
        }
        if (g_runningDpcDriver != driver || g_runningDpc != running)
            running = nullptr;
    }
    if (running != nullptr)
        Report(Rule::DpcRunningAtUnload, running, "DPC %p (routine %p) of %s is still running after its unload returned",
               (void*)running, (void*)routine, label.c_str());
    for (PKDPC dpc : dpcs)
        Report(Rule::DpcAliveAtUnload, dpc, "DPC %p (routine %p) of %s is still queued", (void*)dpc,
               (void*)dpc->DeferredRoutine, label.c_str());
}

void ResetObjectRecords()
{
    Lock lock(DispatcherLock());
    ForgetTimerRecords();
    g_dpcRecords.clear();
}

} // namespace sim::sched

// ---- IRQL ---------------------------------------------------------------------------------------

namespace sim::ke {
void SetIrql(KIRQL irql) { t_irql = irql; }
} // namespace sim::ke

KIRQL KeGetCurrentIrql(void) { return t_irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    if (NewIrql < t_irql)
        Report(Rule::ContractViolation, nullptr, "KeRaiseIrql to %u from the higher IRQL %u (bug check 0x%X, %s)",
               (unsigned)NewIrql, (unsigned)t_irql, kIrqlNotGreaterOrEqual, BugCheckName(kIrqlNotGreaterOrEqual));
    *OldIrql = t_irql;
    t_irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > t_irql)
        Report(Rule::IrqlBadLower, nullptr, "KeLowerIrql to %u from the lower IRQL %u", (unsigned)NewIrql,
               (unsigned)t_irql);
    t_irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---- Spin locks ---------------------------------------------------------------------------------

namespace sim::ke {

constexpr unsigned kSpinsBeforeYield = 4096;

// The lock is taken: spin, then give the host the core, until it is free. Critical sections are
// short (a copy into a request, a list move), so a holder that runs is out long before the budget
// is spent; yielding early hands the core away for a host time slice.
__attribute__((noinline)) void SpinUntilAcquired(PKSPIN_LOCK lock, ULONG_PTR me)
{
    for (unsigned spins = 0;; ++spins)
    {
        if (spins < kSpinsBeforeYield)
            __builtin_ia32_pause();
        else
            std::this_thread::yield();
        ULONG_PTR expected = 0;
        if (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
    }
}

// The lock was found taken (holder seen): report recursion and ordering before spinning, where
// they could hang the machine, then spin. Out of line, so that the uncontended take saves and
// restores no registers for it.
__attribute__((noinline, cold)) void TakeTakenLock(PKSPIN_LOCK lock, const char* kind, ULONG_PTR me, ULONG_PTR seen)
{
    verifier::OnLockAcquire(lock, kind);
    // A recursive acquisition was reported above; spinning on it would hang the machine.
    if (seen == me)
        return;
    SpinUntilAcquired(lock, me);
    verifier::OnLockAcquired(lock, kind);
}

// The slow ends of an acquire, each finishing it and handing back the IRQL the caller had: the
// fast path reaches them by a jump, so it keeps nothing across a call and saves no registers.
__attribute__((noinline)) KIRQL TakeTakenLockFrom(PKSPIN_LOCK lock, const char* kind, ULONG_PTR me,
                                                  ULONG_PTR seen, KIRQL old)
{
    TakeTakenLock(lock, kind, me, seen);
    return old;
}

// Taken at the first attempt while the thread holds other locks (or its name is stale): the
// recursion and order checks.
__attribute__((noinline)) KIRQL TakenBesideOthers(PKSPIN_LOCK lock, const char* kind, KIRQL old)
{
    verifier::OnLockTaken(lock, kind);
    return old;
}

// Uncontended, one atomic compare-exchange and the verifier's bookkeeping, which is the calling
// thread's own records (inline while it holds no other lock). A lock that is taken reports
// recursion and ordering before spinning, where they could hang the machine. Returns old, the
// IRQL the caller had (for the raising entry points; the others ignore it).
__attribute__((always_inline)) inline KIRQL TakeLock(PKSPIN_LOCK lock, const char* kind, KIRQL old = 0)
{
    const ULONG_PTR me = OwnerToken();
    ULONG_PTR expected = 0;
    if (__builtin_expect(__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                         1))
    {
        if (__builtin_expect(verifier::OnFirstLockTaken(lock, kind), 1))
            return old;
        return TakenBesideOthers(lock, kind, old);
    }
    return TakeTakenLockFrom(lock, kind, me, expected, old);
}

// A release of a lock that is not the thread's innermost (or not its own): the full check.
__attribute__((noinline, cold)) void FreeLockNotInnermost(PKSPIN_LOCK lock, const char* kind)
{
    verifier::OnLockRelease(lock, kind);
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == OwnerToken())
        __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// The verifier reports a release by a thread that does not hold the lock; the lock then stays
// with its holder. Only the holder changes a held lock, so a plain release store (no atomic
// read-modify-write) frees it. True when the lock was the thread's innermost (the common case).
__attribute__((always_inline)) inline bool FreeInnermostLock(PKSPIN_LOCK lock)
{
    if (__builtin_expect(!verifier::OnInnermostLockRelease(lock), 0))
        return false;
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == OwnerToken())
        __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    return true;
}

__attribute__((always_inline)) inline void FreeLock(PKSPIN_LOCK lock, const char* kind)
{
    if (__builtin_expect(FreeInnermostLock(lock), 1))
        return;
    FreeLockNotInnermost(lock, kind);
}

void AcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock, const char* kind) { TakeLock(lock, kind); }

void ReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock, const char* kind) { FreeLock(lock, kind); }

// Out of line: the common acquire carries no report call. Finishes the acquire.
__attribute__((noinline)) KIRQL AcquireAboveDispatch(PKSPIN_LOCK lock, const char* kind, KIRQL irql)
{
    Report(Rule::ContractViolation, lock, "%s acquired at IRQL %u, above DISPATCH_LEVEL", kind, (unsigned)irql);
    TakeLock(lock, kind);
    return irql;
}

// The raise and the take in one, inlined into the entry points: the driver's acquire is one call.
__attribute__((always_inline)) inline KIRQL RaiseAndTake(PKSPIN_LOCK lock, const char* kind)
{
    KIRQL old = t_irql;
    if (__builtin_expect(old > DISPATCH_LEVEL, 0))
        return AcquireAboveDispatch(lock, kind, old);
    t_irql = DISPATCH_LEVEL;
    return TakeLock(lock, kind, old);
}

// The slow ends of a release: not the innermost lock, or a lower that raises (KeLowerIrql reports
// it). Out of line, reached by a jump.
__attribute__((noinline)) void FreeAndLowerSlow(PKSPIN_LOCK lock, const char* kind, KIRQL newIrql)
{
    FreeLockNotInnermost(lock, kind);
    if (newIrql <= t_irql)
        t_irql = newIrql;
    else
        KeLowerIrql(newIrql);
}

// KeLowerIrql out of line (inlined, its report would make the release save registers).
__attribute__((noinline)) void LowerAfterRelease(KIRQL newIrql) { KeLowerIrql(newIrql); }

__attribute__((always_inline)) inline void FreeAndLower(PKSPIN_LOCK lock, const char* kind, KIRQL newIrql)
{
    if (__builtin_expect(!FreeInnermostLock(lock), 0))
        return FreeAndLowerSlow(lock, kind, newIrql);
    if (__builtin_expect(newIrql <= t_irql, 1))
        t_irql = newIrql;
    else
        LowerAfterRelease(newIrql); // reports the raise
}

KIRQL AcquireSpinLock(PKSPIN_LOCK lock, const char* kind) { return RaiseAndTake(lock, kind); }

void ReleaseSpinLock(PKSPIN_LOCK lock, const char* kind, KIRQL newIrql) { FreeAndLower(lock, kind, newIrql); }

} // namespace sim::ke

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) { return sim::ke::RaiseAndTake(SpinLock, "spin lock"); }

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) { sim::ke::FreeAndLower(SpinLock, "spin lock", NewIrql); }

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (t_irql < DISPATCH_LEVEL)
        Report(Rule::ContractViolation, SpinLock, "KeAcquireSpinLockAtDpcLevel at IRQL %u, below DISPATCH_LEVEL",
               (unsigned)t_irql);
    sim::ke::TakeLock(SpinLock, "spin lock");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { sim::ke::FreeLock(SpinLock, "spin lock"); }

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0; }

// ---- Events -------------------------------------------------------------------------------------

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    InitHeader(&Event->Header, Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
               sizeof(KEVENT), State ? 1 : 0);
}

namespace {

// KeSetEvent of an event that a thread waits for: signalled under the dispatcher lock. Out of
// line, so that a set that finds the event signalled already, or nobody waiting, sets up nothing.
__attribute__((noinline)) LONG SetWaitedEvent(PRKEVENT Event)
{
    sim::sched::DeferredWakes wakes; // signalled once the lock below is released
    Lock lock(sim::sched::DispatcherLock());
    return sim::sched::SetEventLocked(Event);
}

} // namespace

// An event that is signalled already changes nothing and wakes nobody: a data path sets its
// kick events far more often than its threads sleep, and taking the dispatcher lock for each set
// would make every setter meet every waiter there. The release-ordered read-modify-write keeps
// the set's meaning for the waiter, whose acquiring consume or check reads it (or a later value).
// A set that signals the event takes the lock: once a waiter can see the event signalled it may
// return and free it, so the setter must be done with it by then, and every wait that can see
// it looks under the lock.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    using sim::sched::kEventWaited;
    sim::sched::OrderAsTheDispatcherLock();
    // The read-modify-write that writes back what it read: one locked add, where an or whose
    // result is used is a compare-exchange loop.
    LONG word = __atomic_fetch_add(&Event->Header.SignalState, 0, __ATOMIC_ACQ_REL);
    // Not signalled and nobody waiting: signalled at once (the compare-exchange is the setter's
    // last touch of the event).
    while (word == 0)
        if (__atomic_compare_exchange_n(&Event->Header.SignalState, &word, 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return 0;
    if (LONG previous = word & ~kEventWaited; previous != 0)
        return previous;
    return SetWaitedEvent(Event);
}

// An event that is not signalled stays so without the dispatcher lock: threads clear their kick
// events at the top of every pass. A notification event nobody waits for is cleared without it
// too: a wait does not change its state, so the clear cannot undo a wait's consuming it, and with
// no waiter no set is in the middle of waking waiters.
LONG KeResetEvent(PRKEVENT Event)
{
    using sim::sched::kEventWaited;
    if ((__atomic_load_n(&Event->Header.SignalState, __ATOMIC_RELAXED) & ~kEventWaited) == 0)
        return 0;
    if (Event->Header.Type == EventNotificationObject && !sim::sched::HasWaiters(&Event->Header))
        return __atomic_fetch_and(&Event->Header.SignalState, kEventWaited, __ATOMIC_ACQ_REL) & ~kEventWaited;
    Lock lock(sim::sched::DispatcherLock());
    return __atomic_fetch_and(&Event->Header.SignalState, kEventWaited, __ATOMIC_ACQ_REL) & ~kEventWaited;
}

void KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event)
{
    return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_ACQUIRE) & ~sim::sched::kEventWaited;
}

LONG KePulseEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    Lock lock(sim::sched::DispatcherLock());
    LONG previous = sim::sched::SetEventLocked(Event);
    __atomic_fetch_and(&Event->Header.SignalState, sim::sched::kEventWaited, __ATOMIC_RELAXED);
    return previous;
}

// ---- Mutexes and semaphores ---------------------------------------------------------------------

void KeInitializeMutex(PRKMUTEX Mutex, ULONG)
{
    InitHeader(&Mutex->Header, MutantObject, sizeof(KMUTEX), 1);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN)
{
    PKTHREAD self = sim::sched::CurrentThread();
    Lock lock(sim::sched::DispatcherLock());
    LONG previous = Mutex->Header.SignalState;
    if (previous > 0 || Mutex->OwnerThread != self)
    {
        std::string owner = OwnerName(Mutex->OwnerThread);
        lock.unlock();
        Report(Rule::MutexNotOwned, Mutex, "KeReleaseMutex of mutex %p by %s; it is owned by %s", (void*)Mutex,
               sim::CurrentThreadName().c_str(), owner.c_str());
        return previous;
    }
    if (++Mutex->Header.SignalState == 1)
    {
        Mutex->OwnerThread = nullptr;
        sim::sched::SatisfyWaiters(&Mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    Lock lock(sim::sched::DispatcherLock());
    return Mutex->Header.SignalState;
}

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    InitHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE), Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN)
{
    Lock lock(sim::sched::DispatcherLock());
    LONG previous = Semaphore->Header.SignalState;
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment)
    {
        LONG limit = Semaphore->Limit;
        lock.unlock();
        Report(Rule::ContractViolation, Semaphore,
               "KeReleaseSemaphore of %p by %d would pass its limit %d (count %d): STATUS_SEMAPHORE_LIMIT_EXCEEDED",
               (void*)Semaphore, (int)Adjustment, (int)limit, (int)previous);
        return previous;
    }
    Semaphore->Header.SignalState += Adjustment;
    sim::sched::SatisfyWaiters(&Semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    Lock lock(sim::sched::DispatcherLock());
    return Semaphore->Header.SignalState;
}

// ---- Waits --------------------------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    return WaitCore("KeWaitForSingleObject", 1, &Object, WaitAny, Timeout, nullptr);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray)
{
    if (Count > MAXIMUM_WAIT_OBJECTS)
        KeBugCheckEx(kMaximumWaitObjectsExceeded, Count, MAXIMUM_WAIT_OBJECTS, 0, 0);
    if (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray)
        KeBugCheckEx(kMaximumWaitObjectsExceeded, Count, THREAD_WAIT_OBJECTS, 0, 0);
    if (Count == 0)
    {
        Report(Rule::ContractViolation, nullptr, "KeWaitForMultipleObjects with no objects");
        return STATUS_INVALID_PARAMETER;
    }
    return WaitCore("KeWaitForMultipleObjects", Count, Object, WaitType, Timeout, WaitBlockArray);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval)
{
    if (Interval->QuadPart == 0)
    {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    if (!CheckBlockingWait("KeDelayExecutionThread", nullptr, true))
        return STATUS_SUCCESS;
    PKTHREAD self = sim::sched::CurrentThread();
    Lock lock(sim::sched::DispatcherLock());
    LONGLONG storage;
    const LONGLONG* deadline = DeadlineOf(Interval, &storage);
    sim::sched::WaitLocked(lock, self, 0, nullptr, WaitAny, deadline, nullptr, "KeDelayExecutionThread", false);
    return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG MicroSeconds)
{
    if (sim::CurrentConfig().realTime || !sim::KernelRunning())
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
        while (std::chrono::steady_clock::now() < until)
            __builtin_ia32_pause();
        return;
    }
    // The processor is busy for the interval: simulated time passes by as much.
    Lock lock(sim::sched::DispatcherLock());
    sim::sched::AdvanceBusy(lock, (LONGLONG)MicroSeconds * 10);
}

// ---- DPCs ---------------------------------------------------------------------------------------

static void InitializeDpc(PRKDPC Dpc, UCHAR type, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Lock lock(sim::sched::DispatcherLock());
    auto record = g_dpcRecords.find(Dpc);
    if (record != g_dpcRecords.end() && record->second.queued)
        UnlinkDpcLocked(Dpc); // initialised again while queued: forget the old queue entry
    Dpc->Type = type;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->Inserted = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
    g_dpcRecords[Dpc] = DpcRecord{sim::verifier::CurrentDriver(), nullptr, false};
}

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    InitializeDpc(Dpc, DpcObject, DeferredRoutine, DeferredContext);
}

void KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    InitializeDpc(Dpc, ThreadedDpcObject, DeferredRoutine, DeferredContext);
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    Lock lock(sim::sched::DispatcherLock());
    if (Dpc->Inserted)
        return FALSE;
    QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2, sim::verifier::CurrentDriver());
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    Lock lock(sim::sched::DispatcherLock());
    if (!Dpc->Inserted)
        return FALSE;
    UnlinkDpcLocked(Dpc);
    return TRUE;
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = (UCHAR)Importance; }

void KeFlushQueuedDpcs(void)
{
    PKTHREAD self = sim::sched::CurrentThread();
    if (!g_dpcThread)
        return;
    if (sim::sched::IsDpcThread(self))
    {
        Report(Rule::IrqlWaitAtDispatch, nullptr, "KeFlushQueuedDpcs called from a DPC routine");
        return;
    }
    KeWaitForSingleObject(&g_dpcIdle, Executive, KernelMode, FALSE, nullptr);
}

// ---- Timers -------------------------------------------------------------------------------------

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    Lock lock(sim::sched::DispatcherLock());
    sim::sched::TimerRecord& record = sim::sched::TimerRecordOf(Timer);
    sim::sched::DequeueTimer(record); // initialised again while set: forget the old setting
    InitHeader(&Timer->Header, Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject,
               sizeof(KTIMER), 0);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
    record.owner = sim::verifier::CurrentDriver();
}

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    if (Period < 0)
    {
        Report(Rule::ContractViolation, Timer, "KeSetTimerEx with a negative period %d", (int)Period);
        Period = 0;
    }
    Lock lock(sim::sched::DispatcherLock());
    sim::sched::TimerRecord& record = sim::sched::TimerRecordOf(Timer);
    BOOLEAN wasQueued = record.slot != sim::sched::TimerRecord::kNotQueued;
    LONGLONG now = sim::sched::SinceBoot();
    LONGLONG due = DueTime.QuadPart < 0 ? now - DueTime.QuadPart : DueTime.QuadPart - BootSystemTime();
    Timer->Header.Absolute = DueTime.QuadPart >= 0;
    __atomic_store_n(&Timer->Header.SignalState, 0, __ATOMIC_RELAXED);
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    if (struct _DRIVER_OBJECT* driver = sim::verifier::CurrentDriver())
        record.owner = driver;
    if (due <= now)
    {
        sim::sched::DequeueTimer(record);
        Timer->DueTime.QuadPart = (ULONGLONG)now;
        sim::sched::ExpireTimer(record, now);
    }
    else
        sim::sched::QueueTimer(record, due); // a queued timer keeps its place until it is due
    return wasQueued;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

// A timer that is not queued is left without the dispatcher lock: its queued flag is written whole
// under the lock as it goes in and out of the queue, so a cancel that finds it clear comes after
// the timer's expiry or before a setting that the caller has not seen happen. Drivers cancel idle
// and flush timers under their own locks on every transfer, mostly with none pending.
BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    if (!__atomic_load_n(&Timer->Header.Inserted, __ATOMIC_ACQUIRE))
        return FALSE;
    Lock lock(sim::sched::DispatcherLock());
    sim::sched::TimerRecord* record = sim::sched::FindTimerRecord(Timer);
    return record && sim::sched::DequeueTimer(*record);
}

// Without the dispatcher lock, as KeReadStateEvent: the state is one word, written whole under the
// lock, and the answer is a snapshot either way. Drivers read it under their own locks on every
// re-arm of an idle timer, where taking the dispatcher lock made every re-arm meet every wait.
BOOLEAN KeReadStateTimer(PKTIMER Timer) { return __atomic_load_n(&Timer->Header.SignalState, __ATOMIC_ACQUIRE) > 0; }

// ---- Time ---------------------------------------------------------------------------------------

namespace {
constexpr ULONG kTimeIncrement = 156250; // 15.625 ms per tick
constexpr LONGLONG kPerformanceFrequency = 10000000;
} // namespace

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = sim::clock::Now(); }

void KeQueryTickCount(PLARGE_INTEGER CurrentCount) { CurrentCount->QuadPart = sim::sched::SinceBoot() / kTimeIncrement; }

ULONG KeQueryTimeIncrement(void) { return kTimeIncrement; }

ULONGLONG KeQueryInterruptTime(void) { return (ULONGLONG)sim::sched::SinceBoot(); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency)
        PerformanceFrequency->QuadPart = kPerformanceFrequency;
    LARGE_INTEGER counter;
    counter.QuadPart = sim::sched::SinceBoot(); // 100 ns units are 10 MHz ticks
    return counter;
}

// ---- Bug check ----------------------------------------------------------------------------------

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    Report(Rule::BugCheck, nullptr, "bug check 0x%08X (%s), parameters 0x%" PRIxPTR ", 0x%" PRIxPTR ", 0x%" PRIxPTR
                                    ", 0x%" PRIxPTR,
           BugCheckCode, BugCheckName(BugCheckCode), P1, P2, P3, P4);
    // Even a recording handler does not make a bug check return.
    fprintf(stderr, "*** bug check 0x%08X: stopping\n", BugCheckCode);
    abort();
}

void KeBugCheck(ULONG BugCheckCode) { KeBugCheckEx(BugCheckCode, 0, 0, 0, 0); }

// ---- Threads ------------------------------------------------------------------------------------

PKTHREAD KeGetCurrentThread(void) { return sim::sched::CurrentThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    if (Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY)
        Report(Rule::ContractViolation, Thread, "KeSetPriorityThread to %d, outside %d..%d", (int)Priority,
               LOW_PRIORITY, HIGH_PRIORITY);
    return Thread->priority.exchange(Priority);
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return Thread->priority.load(); }

void KeEnterCriticalRegion(void)
{
    if (PKTHREAD self = sim::sched::CurrentThread())
        ++self->criticalRegion;
}

void KeLeaveCriticalRegion(void)
{
    PKTHREAD self = sim::sched::CurrentThread();
    if (!self)
        return;
    if (self->criticalRegion <= 0)
        Report(Rule::ContractViolation, self, "KeLeaveCriticalRegion without KeEnterCriticalRegion");
    else
        --self->criticalRegion;
}

ULONG KeGetCurrentProcessorNumber(void) { return 0; }

ULONG KeQueryActiveProcessorCount(KAFFINITY* ActiveProcessors)
{
    if (ActiveProcessors)
        *ActiveProcessors = 1;
    return 1;
}

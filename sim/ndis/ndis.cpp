// NDIS's core: boot and teardown, the tables of miniport drivers and adapters with handle
// checks, injected failures, waiting on the machine's clock, NDIS's worker thread, and the small
// library routines (version, memory, spin locks, events, time, delays, the error log).
#include <algorithm>

#include "sim/kernel/kernel.h"
#include "sim/kernel/sched.h"
#include "sim/ndis/ndis_internal.h"

namespace sim::ndis {

using verifier::Report;

// Built on first use, so static objects such as g_ndisHook can reach it whatever order they are
// constructed in. It outlives a boot, which is why ResetGlobals clears it at both boot and
// shutdown.
Globals& G()
{
    static Globals globals;
    return globals;
}

namespace {

// ---- the worker ---------------------------------------------------------------------------------

struct Worker {
    // Guards jobs and stop.
    std::mutex lock;
    std::deque<std::function<void()>> jobs;
    KEVENT work;
    bool stop = false;
    PKTHREAD thread = nullptr;
};

Worker& W()
{
    static Worker worker;
    return worker;
}

// Each wake drains the whole queue, because the event does not count signals: three PostWork calls
// made before the worker runs may leave it signalled just once.
void WorkerBody()
{
    Worker& w = W();
    for (;;)
    {
        KeWaitForSingleObject(&w.work, Executive, KernelMode, FALSE, nullptr);
        for (;;)
        {
            std::function<void()> job;
            {
                std::lock_guard<std::mutex> guard(w.lock);
                if (w.jobs.empty())
                {
                    // Looked at only once the queue is empty, so jobs accepted before StopWorker
                    // still run before the thread ends.
                    if (w.stop)
                        return;
                    break;
                }
                job = std::move(w.jobs.front());
                w.jobs.pop_front();
            }
            // Runs with the lock released, so a job may itself call PostWork.
            job();
        }
    }
}

void ResetGlobals()
{
    Globals& g = G();
    std::lock_guard<std::mutex> guard(g.lock);
    g.drivers.clear();
    g.adapters.clear();
    // Makes the adapter cached by each thread stale. Otherwise FindAdapterHandle could go on
    // returning a pointer to an adapter destroyed by the clear above.
    g.adapterGeneration.fetch_add(1, std::memory_order_release);
    g.nextAdapterNumber = 1;
    g.nextIfIndex = 2;
    g.errorLog.clear();
    g.config = SeatConfig{};
    g.failures.clear();
    g.waiters.clear();
    g.seatNblPool = nullptr;
    g.seatNbPool = nullptr;
    g.nextCancelId = 1;
}

void NdisBoot(const KernelConfig&)
{
    // ResetGlobals nulls the seat pool pointers, so it comes before CreateSeatPools here and after
    // FreeSeatPools at shutdown.
    ResetGlobals();
    ResetNblState();
    CreateSeatPools();
    StartWorker();
}

// Runs after the PnP manager has removed every device (and halted every adapter).
void NdisShutdown()
{
    // First, so that jobs still queued finish while the pools and tables exist.
    StopWorker();
    FreeSeatPools();
    ResetGlobals();
    ResetNblState();
}

// After the registry and before the PnP manager, so adapters are halted before NDIS goes.
const SubsystemHook g_ndisHook(order::Pnp - 5, "NDIS", NdisBoot, NdisShutdown);

} // namespace

// The queue, the stop flag and the event are all set up before the thread exists, since WorkerBody
// uses them at once.
void StartWorker()
{
    Worker& w = W();
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.jobs.clear();
        w.stop = false;
    }
    KeInitializeEvent(&w.work, SynchronizationEvent, FALSE);
    KernelScope scope;
    w.thread = ps::StartThread("NDIS worker", WorkerBody, nullptr);
}

// Returns only after the worker has drained its queue and exited, so a job must not call it: it
// would wait for its own thread. Does nothing when no worker is running.
void StopWorker()
{
    Worker& w = W();
    if (!w.thread)
        return;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.stop = true;
    }
    // Needed even with an empty queue: the worker waits without a timeout and would not otherwise
    // notice stop.
    KeSetEvent(&w.work, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(w.thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(w.thread);
    w.thread = nullptr;
}

// Queues a job for the worker thread. Before StartWorker, or once stop is set, the job is silently
// dropped, and the caller is not told.
void PostWork(std::function<void()> job)
{
    Worker& w = W();
    {
        std::lock_guard<std::mutex> guard(w.lock);
        if (w.stop || !w.thread)
            return;
        w.jobs.push_back(std::move(job));
    }
    // Signalled after the push; the other way round, the worker could find the queue empty and go
    // back to sleep with the job left behind. If a running drain has already taken the job, the
    // signal costs one empty pass.
    KeSetEvent(&w.work, IO_NO_INCREMENT, FALSE);
}

// ---- handles ------------------------------------------------------------------------------------

namespace {
// The adapter the calling thread found last, and under which generation: a miniport's threads
// call in with the same handle again and again (every indication and send completion), and the
// global lock per call made them queue on one another.
struct FoundAdapter {
    NDIS_HANDLE handle = nullptr;
    // The value of Globals::adapterGeneration when the handle was found; the entry holds only
    // while the two are equal.
    ULONG64 generation = 0;
};
thread_local FoundAdapter t_foundAdapter;
} // namespace

// Returns null for a null or unknown handle and reports nothing. The handle is only compared with
// known addresses, never dereferenced, so a garbage value does no harm here. The table keeps
// ownership of the adapter.
Adapter* FindAdapterHandle(NDIS_HANDLE handle)
{
    if (!handle)
        return nullptr;
    Globals& g = G();
    // Lock-free path for a repeated handle. An entry cached at generation 7 stops matching once
    // the count is 8, and the table is searched again. Whatever removes an adapter must therefore
    // advance the generation.
    if (t_foundAdapter.handle == handle &&
        t_foundAdapter.generation == g.adapterGeneration.load(std::memory_order_acquire))
        return static_cast<Adapter*>(handle);
    std::lock_guard<std::mutex> guard(g.lock);
    for (const auto& adapter : g.adapters)
        if (adapter.get() == handle)
        {
            // Relaxed order is enough because the lock is held, and ResetGlobals advances the
            // generation under that lock. Failed lookups are not cached.
            t_foundAdapter = {handle, g.adapterGeneration.load(std::memory_order_relaxed)};
            return adapter.get();
        }
    return nullptr;
}

// As FindAdapterHandle, but a miss, a null handle included, is reported as a contract violation in
// the name of the calling routine. Callers still have to handle the null result.
Adapter* AdapterFromHandle(NDIS_HANDLE handle, const char* routine)
{
    Adapter* adapter = FindAdapterHandle(handle);
    if (!adapter)
        Report(Rule::ContractViolation, handle, "%s: %p is not a miniport adapter handle", routine, handle);
    return adapter;
}

// An entry whose registered flag is off counts as unknown, even while it is still in the table.
DriverBlock* DriverFromHandle(NDIS_HANDLE handle)
{
    if (!handle)
        return nullptr;
    Globals& g = G();
    std::lock_guard<std::mutex> guard(g.lock);
    for (const auto& driver : g.drivers)
        if (driver.get() == handle && driver->registered)
            return driver.get();
    return nullptr;
}

DriverBlock* DriverOfObject(PDRIVER_OBJECT driverObject)
{
    Globals& g = G();
    std::lock_guard<std::mutex> guard(g.lock);
    for (const auto& driver : g.drivers)
        if (driver->driverObject == driverObject && driver->registered)
            return driver.get();
    return nullptr;
}

Adapter* AdapterOfFdo(PDEVICE_OBJECT device)
{
    if (!device || !device->DeviceExtension)
        return nullptr;
    auto* extension = static_cast<FdoExtension*>(device->DeviceExtension);
    // The extension's layout depends on who created the device, so adapter is read only after the
    // magic shows that it is an FdoExtension.
    if (extension->magic != kFdoMagic)
        return nullptr;
    return extension->adapter;
}

// Uses up one failure armed by FailNext. After FailNext(call, status, 2) the next two calls here
// return status, the second erases the entry, and the third returns NDIS_STATUS_SUCCESS.
NDIS_STATUS TakeInjectedFailure(Call call)
{
    Globals& g = G();
    std::lock_guard<std::mutex> guard(g.lock);
    auto it = g.failures.find(call);
    if (it == g.failures.end() || it->second.second == 0)
        return NDIS_STATUS_SUCCESS;
    NDIS_STATUS status = it->second.first;
    if (--it->second.second == 0)
        g.failures.erase(it);
    return status;
}

// ---- waiting ------------------------------------------------------------------------------------

bool WaitUntil(Adapter* adapter, const std::function<bool()>& ready, LONGLONG timeout)
{
    // A null adapter means waiting on global state. The caller must not hold the chosen lock;
    // ready runs with it held, on this thread and on notifying threads, so it must not take that
    // lock either.
    std::mutex& lock = adapter ? adapter->lock : G().lock;
    std::vector<Waiter>& waiters = adapter ? adapter->waiters : G().waiters;
    // Lives on this stack frame, so the Waiter pointing to it has to be gone before the function
    // returns.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // An absolute time, so wake-ups that find the condition false do not extend the wait; -1 means
    // no limit. A timeout of 0, or a negative one other than kForever, tests the condition once
    // and returns.
    LONGLONG deadline = timeout == kForever ? -1 : clock::SinceBoot() + std::max<LONGLONG>(timeout, 0);
    bool registered = false;
    for (;;)
    {
        LONGLONG remaining = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Tested before the deadline is considered, so a condition that holds just as time
            // runs out still counts as success.
            bool done = ready();
            LONGLONG now = clock::SinceBoot();
            if (done || (deadline >= 0 && now >= deadline))
            {
                // Removed under the lock that notifiers hold while walking the list, so none of
                // them can touch the event or ready afterwards.
                if (registered)
                    waiters.erase(std::find_if(waiters.begin(), waiters.end(),
                                               [&](const Waiter& w) { return w.event == &event; }));
                return done;
            }
            if (!registered)
            {
                waiters.push_back(Waiter{&event, &ready});
                registered = true;
            }
            // Cleared under the lock, after ready was found false. A notifier needs the same lock,
            // so its signal can only come later, and it then stays set until the wait below sees
            // it; no wake-up is lost.
            KeClearEvent(&event);
            remaining = deadline >= 0 ? deadline - now : 0;
        }
        LARGE_INTEGER interval;
        // Negative means relative to now: with the deadline at 500 and the time at 200, the
        // interval is -300.
        interval.QuadPart = -remaining;
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, deadline >= 0 ? &interval : nullptr);
    }
}

namespace
{
// Evaluates each waiter's condition on the notifying thread and wakes only those whose condition
// holds. The caller holds the lock that guards the list; a woken waiter tests its condition again
// under it.
void WakeReady(const std::vector<Waiter>& waiters)
{
    for (const Waiter& waiter : waiters)
        if ((*waiter.ready)())
            KeSetEvent(waiter.event, IO_NO_INCREMENT, FALSE);
}
} // namespace

// The caller holds adapter->lock, after changing state that a waiter's condition may read.
void NotifyLocked(Adapter* adapter) { WakeReady(adapter->waiters); }

// Takes the global lock itself, so it must be called without it.
void NotifyGlobal()
{
    Globals& g = G();
    std::lock_guard<std::mutex> guard(g.lock);
    WakeReady(g.waiters);
}

// ---- misc ---------------------------------------------------------------------------------------

std::string Describe(Adapter* adapter)
{
    return adapter ? adapter->label : "no adapter";
}

// The failure status lets the calling routine give up after the report instead of going on at
// raised IRQL.
NTSTATUS CheckPassive(const char* routine)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql == PASSIVE_LEVEL)
        return STATUS_SUCCESS;
    Report(Rule::IrqlPagedAtDispatch, nullptr, "%s called at IRQL %u; it runs at PASSIVE_LEVEL only", routine,
           (unsigned)irql);
    return STATUS_INVALID_DEVICE_STATE;
}

const char* HaltActionName(NDIS_HALT_ACTION action)
{
    switch (action)
    {
    case NdisHaltDeviceDisabled: return "NdisHaltDeviceDisabled";
    case NdisHaltDeviceInstanceDeInitialized: return "NdisHaltDeviceInstanceDeInitialized";
    case NdisHaltDevicePoweredDown: return "NdisHaltDevicePoweredDown";
    case NdisHaltDeviceSurpriseRemoved: return "NdisHaltDeviceSurpriseRemoved";
    case NdisHaltDeviceFailed: return "NdisHaltDeviceFailed";
    case NdisHaltDeviceInitializationFailed: return "NdisHaltDeviceInitializationFailed";
    case NdisHaltDeviceStopped: return "NdisHaltDeviceStopped";
    }
    return "unknown halt action";
}

// ---- the seat's view of the system --------------------------------------------------------------

UCHAR SystemNdisMinorVersion()
{
    // Maps the configured OS version to the minor number of NDIS 6.x: OS 6.1 gives 20, so
    // NdisGetVersion returns 0x00060014. Anything after 6.3 gives 50, anything before 6.1 gives 0.
    const KernelConfig& config = CurrentConfig();
    if (config.osMajor < 6 || (config.osMajor == 6 && config.osMinor == 0))
        return 0;
    if (config.osMajor == 6 && config.osMinor == 1)
        return 20;
    if (config.osMajor == 6 && config.osMinor == 2)
        return 30;
    if (config.osMajor == 6 && config.osMinor == 3)
        return 40;
    return 50;
}

SeatConfig Config()
{
    std::lock_guard<std::mutex> guard(G().lock);
    return G().config;
}

void SetConfig(const SeatConfig& config)
{
    // Copied out so that the adapters are visited without the global lock held.
    bool hangChecks;
    {
        std::lock_guard<std::mutex> guard(G().lock);
        G().config = config;
        hangChecks = config.hangChecks;
    }
    for (Adapter* adapter : Adapters())
    {
        AdapterState state = adapter->state;
        // Hang checks are switched at once only on running or paused adapters; for the others just
        // the stored configuration changes.
        if (state != AdapterState::Running && state != AdapterState::Paused)
            continue;
        if (hangChecks)
            StartHangChecks(adapter);
        else
            StopHangChecks(adapter);
    }
}

// Replaces what was armed for the call before, rather than adding to it; a count of 0 disarms it.
void FailNext(Call call, NDIS_STATUS status, ULONG count)
{
    std::lock_guard<std::mutex> guard(G().lock);
    if (count == 0)
        G().failures.erase(call);
    else
        G().failures[call] = {status, count};
}

void ClearInjectedFailures()
{
    std::lock_guard<std::mutex> guard(G().lock);
    G().failures.clear();
}

std::vector<ErrorLogEntry> ErrorLog()
{
    std::lock_guard<std::mutex> guard(G().lock);
    return G().errorLog;
}

NDIS_HANDLE DriverHandle(const std::u16string& service)
{
    std::lock_guard<std::mutex> guard(G().lock);
    for (const auto& driver : G().drivers)
        if (driver->registered && driver->service == service)
            return driver.get();
    return nullptr;
}

} // namespace sim::ndis

using namespace sim::ndis;

// ---- version, time and delays -------------------------------------------------------------------

UINT NdisGetVersion(void) { return (6u << 16) | SystemNdisMinorVersion(); }

void NdisMSleep(ULONG MicrosecondsToSleep)
{
    LARGE_INTEGER interval;
    // Negative makes the delay relative. The cast comes first because negating the unsigned 32-bit
    // argument would wrap to a large positive number.
    interval.QuadPart = -(LONGLONG)MicrosecondsToSleep * sim::clock::kMicrosecond;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void NdisStallExecution(UINT MicrosecondsToStall) { KeStallExecutionProcessor(MicrosecondsToStall); }

void NdisGetCurrentSystemTime(PLARGE_INTEGER pSystemTime) { KeQuerySystemTime(pSystemTime); }

// The 32-bit millisecond count wraps after about 49.7 days; NdisGetSystemUpTimeEx keeps all 64
// bits.
void NdisGetSystemUpTime(PULONG pSystemUpTime)
{
    *pSystemUpTime = (ULONG)(sim::clock::SinceBoot() / sim::clock::kMillisecond);
}

void NdisGetSystemUpTimeEx(PLARGE_INTEGER pSystemUpTime)
{
    pSystemUpTime->QuadPart = sim::clock::SinceBoot() / sim::clock::kMillisecond;
}

// ---- memory -------------------------------------------------------------------------------------

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG Tag)
{
    *VirtualAddress = ExAllocatePoolWithTag(NonPagedPool, Length, Tag);
    return *VirtualAddress ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// Handle and priority have no effect. The block comes from the no-execute pool, unlike that of
// NdisAllocateMemoryWithTag, and failure is a null result rather than a status.
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag, EX_POOL_PRIORITY Priority)
{
    UNREFERENCED_PARAMETER(NdisHandle);
    UNREFERENCED_PARAMETER(Priority);
    return ExAllocatePoolWithTag(NonPagedPoolNx, Length, Tag);
}

// Frees blocks from either allocation routine above; the length is not compared with the allocated
// size.
void NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags)
{
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(MemoryFlags);
    ExFreePool(VirtualAddress);
}

// ---- spin locks, events, interlocked ------------------------------------------------------------

void NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    KeInitializeSpinLock(&SpinLock->SpinLock);
    SpinLock->OldIrql = PASSIVE_LEVEL;
}

// The lock owns no resources, so there is nothing to release.
void NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock) { UNREFERENCED_PARAMETER(SpinLock); }

void NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    KIRQL old = sim::ke::AcquireSpinLock(&SpinLock->SpinLock, "NDIS spin lock");
    // Stored only once the lock is owned: the field is shared by all users of the lock, and an
    // earlier write would overwrite the IRQL the current holder has to restore.
    SpinLock->OldIrql = old;
}

void NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    sim::ke::ReleaseSpinLock(&SpinLock->SpinLock, "NDIS spin lock", SpinLock->OldIrql);
}

// For callers already at DISPATCH_LEVEL. OldIrql is left alone, so pair this with
// NdisDprReleaseSpinLock; the plain release would restore an IRQL saved by some earlier acquire.
void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    sim::ke::AcquireSpinLockAtDpcLevel(&SpinLock->SpinLock, "NDIS spin lock");
}

void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    sim::ke::ReleaseSpinLockFromDpcLevel(&SpinLock->SpinLock, "NDIS spin lock");
}

// Returns the value before the addition: 5 plus 3 stores 8 and returns 5. It is atomic only
// towards code that takes the same spin lock.
ULONG NdisInterlockedAddUlong(PULONG Addend, ULONG Increment, PNDIS_SPIN_LOCK SpinLock)
{
    NdisAcquireSpinLock(SpinLock);
    ULONG old = *Addend;
    *Addend = old + Increment;
    NdisReleaseSpinLock(SpinLock);
    return old;
}

// A notification event stays set, releasing every waiter, until NdisResetEvent.
void NdisInitializeEvent(PNDIS_EVENT Event) { KeInitializeEvent(&Event->Event, NotificationEvent, FALSE); }
void NdisSetEvent(PNDIS_EVENT Event) { KeSetEvent(&Event->Event, IO_NO_INCREMENT, FALSE); }
void NdisResetEvent(PNDIS_EVENT Event) { KeClearEvent(&Event->Event); }

// Returns TRUE when the event was set and FALSE on timeout. An MsToWait of 0 waits without limit;
// it is not a poll.
BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -(LONGLONG)MsToWait * sim::clock::kMillisecond;
    NTSTATUS status = KeWaitForSingleObject(&Event->Event, Executive, KernelMode, FALSE, MsToWait ? &timeout : nullptr);
    return status == STATUS_SUCCESS;
}

UCHAR NdisGeneratePartialCancelId(void)
{
    std::lock_guard<std::mutex> guard(G().lock);
    UCHAR id = G().nextCancelId++;
    // Zero is skipped when the 8-bit counter wraps: after 255 comes 1, so an id repeats after 255
    // calls.
    if (G().nextCancelId == 0)
        G().nextCancelId = 1;
    return id;
}

// ---- the error log ------------------------------------------------------------------------------

void NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode, ULONG NumberOfErrorValues, ...)
{
    ErrorLogEntry entry;
    // An unknown handle leaves this null, and the entry is logged all the same. The lookup may
    // take the global lock, which is not recursive, so the lock below is taken only afterwards.
    entry.adapter = FindAdapterHandle(NdisAdapterHandle);
    entry.code = ErrorCode;
    entry.time = sim::clock::SinceBoot();
    va_list values;
    va_start(values, NumberOfErrorValues);
    // The count must match the arguments passed, each a ULONG, since va_arg cannot check either.
    for (ULONG i = 0; i < NumberOfErrorValues; ++i)
        entry.values.push_back(va_arg(values, ULONG));
    va_end(values);
    std::lock_guard<std::mutex> guard(G().lock);
    G().errorLog.push_back(std::move(entry));
}

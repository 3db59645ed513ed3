// System threads: each is a host thread that is one of the machine's threads, with a thread
// object (waitable, signalled when it ends) reached through a kernel handle.
//
// PsTerminateSystemThread unwinds the calling thread to its base by throwing a private exception
// that only the base catches. The frames in between are the start routine's: driver code built
// without exceptions still carries unwind tables on the hosts we build for, and has no cleanups
// to skip, so the unwind is clean and the thread ends like one whose start routine returned.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include <pthread.h>

#include "kernel.h"
#include "ob_internal.h"
#include "sched.h"
#include "verifier.h"

using sim::sched::Lock;
using sim::verifier::Report;
using sim::verifier::Rule;

namespace {

struct ThreadExit {
    NTSTATUS status;
};

std::atomic<ULONG> g_threadNumber{0};
std::atomic<bool> g_newThreadsRunFirst{false};

void DeleteThreadObject(PVOID body)
{
    auto* thread = (PKTHREAD)body;
    if (thread->host.joinable())
        thread->host.detach();
    thread->~_KTHREAD();
}

// The thread's base: runs the body as the creator's driver, then ends the thread.
// The host thread carries the machine thread's number and label (the host keeps 15 characters),
// so that per-thread profiles and debuggers tell the machine's threads apart.
void NameHostThread(const _KTHREAD& thread)
{
    std::string_view label = thread.name;
    const size_t open = label.find('('), close = label.rfind(')');
    if (thread.system && open != std::string_view::npos && close != std::string_view::npos && close > open)
        label = label.substr(open + 1, close - open - 1);
    if (const size_t slash = label.rfind('\\'); slash != std::string_view::npos)
        label = label.substr(slash + 1); // a driver's threads: by the driver's own name
    char host[16];
    snprintf(host, sizeof(host), "t%u %.*s", thread.number, (int)label.size(), label.data());
    pthread_setname_np(pthread_self(), host);
}

void ThreadBase(PKTHREAD thread, const std::function<void()>& body)
{
    NameHostThread(*thread);
    sim::sched::SetCurrentThread(thread);
    sim::ke::SetIrql(PASSIVE_LEVEL);
    sim::verifier::SetThreadDriver(thread->driver);
    try
    {
        body();
    }
    catch (const ThreadExit&)
    {
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Report(Rule::ContractViolation, thread, "%s ended at IRQL %u", thread->name.c_str(),
               (unsigned)KeGetCurrentIrql());
    if (!sim::verifier::HeldLocks().empty())
        Report(Rule::ContractViolation, thread, "%s ended holding a spin lock", thread->name.c_str());
    {
        Lock lock(sim::sched::DispatcherLock());
        sim::sched::RetireHostThread(std::move(thread->host));
        sim::sched::RemoveThread(lock, thread);
    }
    sim::sched::SetCurrentThread(nullptr);
    sim::verifier::SetThreadDriver(nullptr);
    thread->holdsOwnReference.store(false, std::memory_order_release);
    ObfDereferenceObject(thread); // the thread's own reference
}

// Starts the host thread of a thread object whose creation reference becomes the thread's own.
void Launch(PKTHREAD thread, std::function<void()> body, PKEVENT gate)
{
    Lock lock(sim::sched::DispatcherLock());
    thread->firstRunGate = gate;
    thread->holdsOwnReference.store(true, std::memory_order_relaxed);
    // Counted as running before it starts, so the clock cannot jump while it is being born.
    sim::sched::AddThread(thread);
    thread->host = std::thread([thread, body = std::move(body)] { ThreadBase(thread, body); });
}

void CheckThreadsAtUnload(struct _DRIVER_OBJECT* driver)
{
    std::vector<std::pair<PKTHREAD, std::string>> alive;
    {
        Lock lock(sim::sched::DispatcherLock());
        for (PKTHREAD thread : sim::sched::Threads())
            if (thread->system && thread->driver == driver)
                alive.emplace_back(thread, thread->name);
    }
    for (const auto& [thread, name] : alive)
        Report(Rule::ThreadAliveAtUnload, thread, "%s is still running", name.c_str());
}

} // namespace

namespace sim::sched {

PKTHREAD NewThreadObject(const std::string& name, bool system, struct _DRIVER_OBJECT* driver)
{
    PVOID body = ob::CreateObject(ob::ThreadType(), sizeof(KTHREAD), DeleteThreadObject);
    auto* thread = new (body) _KTHREAD();
    thread->Header.Type = ThreadObject;
    thread->Header.Size = (UCHAR)(sizeof(DISPATCHER_HEADER) / sizeof(LONG));
    thread->Header.SignalState = 0;
    InitializeListHead(&thread->Header.WaitListHead);
    thread->number = ++g_threadNumber;
    thread->name = system ? "system thread " + std::to_string(thread->number) + " (" + name + ")" : name;
    thread->system = system;
    thread->driver = driver;
    return thread;
}

void BootThreads()
{
    g_threadNumber = 0;
    verifier::RegisterUnloadCheck("system threads", CheckThreadsAtUnload);
}

} // namespace sim::sched

namespace sim::ps {

PKTHREAD StartThread(const std::string& label, std::function<void()> body, struct _DRIVER_OBJECT* driver)
{
    sched::ReapEndedThreads();
    PKTHREAD thread = sched::NewThreadObject(label, true, driver);
    ObfReferenceObject(thread); // the caller's
    Launch(thread, std::move(body), nullptr);
    return thread;
}

void SetNewThreadsRunFirst(bool first) { g_newThreadsRunFirst = first; }

} // namespace sim::ps

KPRIORITY sim::ThreadPriority(PKTHREAD thread) { return thread->priority.load(); }

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID ClientId,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        Report(Rule::ContractViolation, (void*)StartRoutine, "PsCreateSystemThread at IRQL %u, above PASSIVE_LEVEL",
               (unsigned)KeGetCurrentIrql());
    if (!ThreadHandle || !StartRoutine)
        return STATUS_INVALID_PARAMETER;
    if (!sim::KernelRunning())
        return STATUS_UNSUCCESSFUL;
    sim::sched::ReapEndedThreads();

    struct _DRIVER_OBJECT* driver = sim::verifier::CurrentDriver();
    PKTHREAD thread = sim::sched::NewThreadObject(sim::verifier::DriverLabel(driver), true, driver);
    NTSTATUS status = sim::ob::InsertHandle(thread, DesiredAccess, ThreadHandle);
    if (!NT_SUCCESS(status))
    {
        ObfDereferenceObject(thread);
        return status;
    }
    if (ClientId)
    {
        ClientId->UniqueProcess = PsGetCurrentProcessId();
        ClientId->UniqueThread = (HANDLE)(ULONG_PTR)(thread->number * 4);
    }
    KEVENT gate;
    bool runFirst = g_newThreadsRunFirst.load();
    if (runFirst)
        KeInitializeEvent(&gate, NotificationEvent, FALSE);
    Launch(thread, [StartRoutine, StartContext] { StartRoutine(StartContext); }, runFirst ? &gate : nullptr);
    if (runFirst)
        KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    PKTHREAD self = sim::sched::CurrentThread();
    if (!self || !self->system || sim::sched::IsDpcThread(self))
    {
        Report(Rule::ContractViolation, self, "PsTerminateSystemThread called by %s, which is not a system thread",
               sim::CurrentThreadName().c_str());
        fprintf(stderr, "*** PsTerminateSystemThread outside a system thread: stopping\n");
        abort();
    }
    throw ThreadExit{ExitStatus};
}

PETHREAD PsGetCurrentThread(void) { return sim::sched::CurrentThread(); }

HANDLE PsGetCurrentThreadId(void)
{
    PKTHREAD self = sim::sched::CurrentThread();
    return self ? (HANDLE)(ULONG_PTR)(self->number * 4) : nullptr;
}

// Every thread of the machine belongs to the System process.
HANDLE PsGetCurrentProcessId(void) { return (HANDLE)(ULONG_PTR)4; }

BOOLEAN PsIsSystemThread(PETHREAD Thread) { return Thread && Thread->system; }

// The machine's kernel as the rest of sim/ and the tests see it: boot and teardown, the clock,
// and thread attachment. Drivers never include this header.
#pragma once

#include <wdm.h>

#include <functional>
#include <string>
#include <vector>

struct _DRIVER_OBJECT;

namespace sim {

struct KernelConfig {
    // Simulated time (the clock jumps when every thread is blocked) unless realTime is set.
    bool realTime = false;
    // Version RtlGetVersion reports; RtlIsNtDdiVersionAvailable follows it.
    ULONG osMajor = 6;
    ULONG osMinor = 1;
    ULONG osBuild = 7601;
    // System time at boot, 100 ns units since 1601 (default: 2026-01-01 00:00:00 UTC).
    LONGLONG bootSystemTime = 134116992000000000LL;
    // Local time offset from UTC, in minutes (ExSystemTimeToLocalTime).
    LONG timeZoneBiasMinutes = 0;
    // Number of system worker threads serving work items.
    ULONG workerThreads = 2;
    // Simulated time, in 100 ns units, that may pass with every thread blocked without a time-out
    // of its own while only timers fire and wake no thread but the DPC thread, before the machine
    // reports a deadlock (its clock would otherwise run on for ever). 0: never.
    LONGLONG idleTimersDeadlockAfter = 3LL * 60 * 10000000;
};

// One kernel per process at a time. Construction boots it (the calling thread becomes one of
// the machine's threads), destruction stops its threads and runs the verifier's final checks.
class Kernel {
public:
    explicit Kernel(const KernelConfig& config = {});
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    const KernelConfig& Config() const { return config_; }

private:
    KernelConfig config_;
};

// The running kernel's configuration (valid between boot and teardown).
const KernelConfig& CurrentConfig();
bool KernelRunning();

// A kernel area's boot and teardown, run in ascending order at boot and descending at teardown.
// Areas register one with a static SubsystemHook.
struct SubsystemHook {
    SubsystemHook(int order, const char* name, void (*boot)(const KernelConfig&), void (*shutdown)());
};
namespace order {
constexpr int Verifier = 10;
constexpr int Pool = 20;
constexpr int Object = 30;
constexpr int Clock = 40;   // scheduler, DPC thread
constexpr int Io = 50;      // object namespace, work item threads
constexpr int Registry = 60;
constexpr int Pnp = 70;
constexpr int Other = 80;
} // namespace order

namespace clock {
constexpr LONGLONG kMicrosecond = 10; // the clock counts 100 ns units
constexpr LONGLONG kMillisecond = 10000;
constexpr LONGLONG kSecond = 10000000;
// Simulated system time now, 100 ns units since 1601.
LONGLONG Now();
// Time since boot, 100 ns units.
LONGLONG SinceBoot();
// The calling machine thread sleeps for units of the machine's time (the others run meanwhile;
// in simulated time this costs no host time once they are all blocked).
void SleepFor(LONGLONG units);
} // namespace clock

// Makes a host thread one of the machine's threads for as long as the object lives (the clock
// only moves when every attached thread is blocked). The thread that boots the kernel is attached
// by the Kernel object itself. The thread counts from the moment it attaches, not from the moment
// its host thread was started: a thread that must count from its creation is started with
// sim::ps::StartThread (sim/kernel/sched.h) instead. Only a machine thread may block in a wait.
class AttachedThread {
public:
    explicit AttachedThread(const char* name);
    ~AttachedThread();
    AttachedThread(const AttachedThread&) = delete;
    AttachedThread& operator=(const AttachedThread&) = delete;

private:
    PKTHREAD thread_;
};

// The name of the calling thread as reports show it ("system thread 3 (worker)", "test").
std::string CurrentThreadName();

// Recorded priority of a thread (KeSetPriorityThread), for tests.
KPRIORITY ThreadPriority(PKTHREAD thread);

namespace ex {
// ExSetTimerResolution calls since boot, in order, with the resolution each returned.
struct TimerResolutionCall {
    ULONG desiredTime;
    bool set;
    ULONG result;
};
std::vector<TimerResolutionCall> TimerResolutionCalls();
} // namespace ex

} // namespace sim

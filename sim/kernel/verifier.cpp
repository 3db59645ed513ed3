// Verifier: reports and the hooks the kernel calls. (First cut: reports abort; hooks record nothing.)
#include "verifier.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kernel.h"

namespace sim::verifier {

namespace {
std::mutex g_handlerLock;
Handler g_handler;
thread_local struct _DRIVER_OBJECT* t_driver = nullptr;
} // namespace

const char* RuleName(Rule rule)
{
    switch (rule)
    {
    case Rule::BugCheck: return "bug check";
    case Rule::Deadlock: return "deadlock";
    default: return "rule";
    }
}

void Report(Rule rule, const void* object, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    Violation v{rule, CurrentThreadName(), object, text};
    Handler h;
    {
        std::lock_guard<std::mutex> guard(g_handlerLock);
        h = g_handler;
    }
    if (h)
    {
        h(v);
        return;
    }
    fprintf(stderr, "*** verifier: %s: %s (thread %s, object %p)\n", RuleName(rule), text, v.thread.c_str(), object);
    fflush(stderr);
    abort();
}

Handler SetHandler(Handler handler)
{
    std::lock_guard<std::mutex> guard(g_handlerLock);
    Handler old = g_handler;
    g_handler = std::move(handler);
    return old;
}

Recorder::Recorder()
{
    previous_ = SetHandler([this](const Violation& v) { seen_.push_back(v); });
}
Recorder::~Recorder() { SetHandler(previous_); }
bool Recorder::Saw(Rule rule) const
{
    for (const auto& v : seen_)
        if (v.rule == rule)
            return true;
    return false;
}

struct _DRIVER_OBJECT* CurrentDriver() { return t_driver; }
DriverScope::DriverScope(struct _DRIVER_OBJECT* driver) : previous_(t_driver) { t_driver = driver; }
DriverScope::~DriverScope() { t_driver = previous_; }
void SetThreadDriver(struct _DRIVER_OBJECT* driver) { t_driver = driver; }

void RegisterUnloadCheck(const char*, UnloadCheck) {}
void CheckDriverUnload(struct _DRIVER_OBJECT*) {}
void OnLockAcquire(const void*, const char*) {}
void OnLockAcquired(const void*, const char*) {}
void OnLockRelease(const void*, const char*) {}
void OnBeforeWait(const char*) {}
std::vector<const void*> HeldLocks() { return {}; }
void FailAllocationNumber(ULONG64) {}
void FailAllocationsWithTag(ULONG, ULONG) {}
void FailAllPoolAllocations(bool) {}
void ClearAllocationFailures() {}
bool ShouldFailAllocation(ULONG) { return false; }

} // namespace sim::verifier

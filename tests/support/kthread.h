// Test helpers shared by the kernel-level suites: a machine thread running a test body, and
// forever-waits on dispatcher objects.
#pragma once

#include <wdm.h>

#include <functional>
#include <utility>

#include "sim/kernel/sched.h"

namespace sim::test {

inline NTSTATUS WaitForever(PVOID object)
{
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

// A machine thread running body, counted as running from construction. Join (or the
// destructor) waits until it has ended.
class Thread {
public:
    explicit Thread(std::function<void()> body, const char* label = "test")
        : thread_(sim::ps::StartThread(label, std::move(body), nullptr))
    {
    }
    ~Thread()
    {
        if (thread_)
            Join();
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    void Join()
    {
        WaitForever(thread_);
        ObDereferenceObject(thread_);
        thread_ = nullptr;
    }
    PKTHREAD Get() const { return thread_; }

private:
    PKTHREAD thread_;
};

} // namespace sim::test

// Shared fixture for the kernel core's tests: a booted kernel per test, machine threads that
// run a lambda, and time-out helpers in the machine's 100 ns units.
#pragma once

#include <gtest/gtest.h>
#include <wdm.h>

#include <functional>

#include "sim/kernel/kernel.h"
#include "sim/kernel/ob_internal.h"
#include "sim/kernel/sched.h"
#include "sim/kernel/verifier.h"

namespace ketest {

using sim::clock::kMillisecond;
using sim::clock::kSecond;

// A relative time-out or interval of units.
inline LARGE_INTEGER Relative(LONGLONG units)
{
    LARGE_INTEGER value;
    value.QuadPart = -units;
    return value;
}

inline NTSTATUS WaitFor(PVOID object, LONGLONG timeoutUnits)
{
    LARGE_INTEGER timeout = Relative(timeoutUnits);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

inline NTSTATUS WaitForever(PVOID object) { return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }

inline NTSTATUS Poll(PVOID object)
{
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

class KernelTest : public ::testing::Test {
protected:
    sim::Kernel kernel_;
};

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

// A zeroed stand-in for a driver object: attribution only compares its address.
struct FakeDriver {
    alignas(16) unsigned char bytes[4096] = {};
    struct _DRIVER_OBJECT* get() { return reinterpret_cast<struct _DRIVER_OBJECT*>(bytes); }
};

} // namespace ketest

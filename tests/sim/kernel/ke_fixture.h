// Shared fixture for the kernel core's tests: a booted kernel per test, machine threads that
// run a lambda, and time-out helpers in the machine's 100 ns units.
#pragma once

#include "support/kthread.h"

#include <gtest/gtest.h>
#include <wdm.h>

#include <functional>

#include "sim/kernel/kernel.h"
#include "sim/kernel/ob_internal.h"
#include "sim/kernel/sched.h"
#include "sim/kernel/verifier.h"

namespace ketest {

using sim::test::Thread;
using sim::test::WaitForever;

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


inline NTSTATUS Poll(PVOID object)
{
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

class KernelTest : public ::testing::Test {
protected:
    sim::Kernel kernel_;
};


// A zeroed stand-in for a driver object: attribution only compares its address.
struct FakeDriver {
    alignas(16) unsigned char bytes[4096] = {};
    struct _DRIVER_OBJECT* get() { return reinterpret_cast<struct _DRIVER_OBJECT*>(bytes); }
};

} // namespace ketest

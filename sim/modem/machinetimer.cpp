// A kernel timer of the modem model.
#include "sim/modem/machinetimer.h"

#include <algorithm>

#include "sim/kernel/verifier.h"

namespace sim::modem
{

// Runs a callback from a kernel timer's DPC, whose context is this object; if no kernel runs at
// construction, the timer stays uninitialised and live_ false, which Arm and the destructor check
// first.
MachineTimer::MachineTimer(std::function<void()> expired) : expired_(std::move(expired))
{
    if (!sim::KernelRunning())
        return;
    sim::verifier::DriverScope scope(nullptr);
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&dpc_, Expired, this);
    live_ = true;
}

MachineTimer::~MachineTimer()
{
    if (!live_ || !sim::KernelRunning())
        return;
    // Cancelled before the flush, so no further expiry can queue a DPC behind it.
    KeCancelTimer(&timer_);
    KeFlushQueuedDpcs();
}

bool MachineTimer::Live() const
{
    return live_ && sim::KernelRunning();
}

bool MachineTimer::Arm(int64_t units)
{
    if (!Live())
        return false;
    sim::verifier::DriverScope scope(nullptr);
    LARGE_INTEGER due;
    // Negative means relative to now; 0 or less is raised to 1 to keep it so.
    due.QuadPart = -LONGLONG(std::max<int64_t>(units, 1));
    KeSetTimer(&timer_, due, &dpc_);
    return true;
}

void MachineTimer::Expired(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<MachineTimer*>(context)->expired_();
}

} // namespace sim::modem

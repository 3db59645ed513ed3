// A kernel timer of the modem model: its DPC calls back when the machine's time is up, so the
// model's delayed behaviour runs in simulated time. The timer belongs to the machine, not to the
// driver whose request armed it. Without a running kernel it is not live and never fires.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/kernel/kernel.h"

namespace sim::modem
{

class MachineTimer
{
  public:
    // `expired` runs on the DPC thread at DISPATCH_LEVEL.
    explicit MachineTimer(std::function<void()> expired);
    // Cancels the timer and waits for a DPC that is running.
    ~MachineTimer();
    MachineTimer(const MachineTimer&) = delete;
    MachineTimer& operator=(const MachineTimer&) = delete;

    bool Live() const;
    // Fires `units` (100 ns, at least 1) from now, replacing an earlier arming. False when not live.
    bool Arm(int64_t units);

  private:
    static void Expired(PKDPC, PVOID context, PVOID, PVOID);

    std::function<void()> expired_;
    KTIMER timer_{};
    KDPC dpc_{};
    bool live_ = false;
};

} // namespace sim::modem

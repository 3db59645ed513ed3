// Shared fixture for the miniport core's tests: a machine whose kernel reports a chosen system
// version, with the network driver's entry point at hand.
#pragma once

#include <gtest/gtest.h>
#include <ndis.h>

#include <string>

#include "ndis/miniport/mpadapter.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"

namespace mptest
{

constexpr char16_t kService[] = u"sorvwwan";

inline sim::MachineConfig OnSystem(ULONG major, ULONG minor)
{
    sim::MachineConfig config;
    config.kernel.osMajor = major;
    config.kernel.osMinor = minor;
    config.kernel.osBuild = major == 6 && minor == 0 ? 6002 : major == 6 && minor == 1 ? 7601 : 9200;
    return config;
}

class MiniportTest : public ::testing::Test
{
  protected:
    explicit MiniportTest(const sim::MachineConfig& config = OnSystem(6, 1)) : machine_(config) {}

    NTSTATUS Load() { return machine_.LoadDriver(kService, DriverEntry); }
    PDRIVER_OBJECT Driver() { return machine_.Driver(kService); }

    sim::Machine machine_;
};

} // namespace mptest

// The power manager as the rest of sim/ and the tests see it: system power transitions, the
// power states devices reported, and test hooks. Drivers never include this header.
#pragma once

#include <wdm.h>

#include <vector>

namespace sim::po
{

// The machine's system power state (PowerSystemWorking after boot).
SYSTEM_POWER_STATE SystemState();

// Moves the machine to target. Going to sleep (S1 to S5): QUERY_POWER to every started stack,
// children before parents; one failure vetoes the transition: SET_POWER for the current state
// goes to every stack that saw the query (parents first) and the failing status is returned.
// Otherwise SET_POWER target, children before parents. Waking (to S0): SET_POWER S0, parents
// before children. Every system IRP is sent through the drivers' own IRP_MJ_POWER entries and
// waited for on the PnP worker. A system SET_POWER a driver fails is reported to the verifier.
// Sleep to another sleep state goes through S0. Call from a machine thread at PASSIVE_LEVEL.
NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE target);

// The device power state last given to PoSetPowerState for the device (PowerDeviceD0 when none).
DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT device);

struct PowerStateRecord
{
    PDEVICE_OBJECT device = nullptr;
    POWER_STATE_TYPE type = ::DevicePowerState;
    POWER_STATE state{};
    POWER_STATE previous{};
};
// Every PoSetPowerState call, in order.
std::vector<PowerStateRecord> PowerStateLog();
void ClearPowerStateLog();

// PoStartNextPowerIrp calls since boot.
ULONG64 StartNextPowerIrpCount();

// The next count PoRequestPowerIrp calls fail at once with status (no IRP, no callback).
void FailPowerRequests(NTSTATUS status, ULONG count = 1);

// Power IRPs built by PoRequestPowerIrp and not yet completed.
size_t OutstandingPowerRequests();

// For the PnP manager: a device is gone, forget its recorded states.
void ForgetDevice(PDEVICE_OBJECT device);

} // namespace sim::po

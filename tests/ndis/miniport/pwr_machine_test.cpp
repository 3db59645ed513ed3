// Selective suspend on the whole machine: the real network driver with its power hook, NDIS, the
// composite parent and filter, and the modem. An adapter left idle after its bring-up suspends
// its function; a control request queued by the miniport wakes it and reaches the modem, and the
// machine unloads clean afterwards.
#include <gtest/gtest.h>

#include "ini_fixture.h"
#include "ndis/control/mprpx.h"
#include "ndis/usb/usbdev.h"
#include "sim/modem/rpx.h"
#include "sim/modem/usbdevice.h"

namespace {

using initest::InitTest;

// Sleeps on a machine thread in 10 ms steps until the condition holds or the limit passes.
bool WaitOnMachine(const std::function<bool()>& condition, LONGLONG seconds)
{
    bool reached = false;
    initest::OnMachineThread([&] {
        for (LONGLONG step = 0; step < seconds * 100 && !(reached = condition()); ++step)
            initest::SleepFor(10 * 10000LL);
    });
    return reached;
}

TEST_F(InitTest, IdleAdapterSuspendsItsFunctionAndAControlRequestWakesIt)
{
    sim::ndis::Adapter* adapter = Start();
    ASSERT_NE(adapter, nullptr);
    MiniportAdapter* mp = Miniport();
    ASSERT_NE(mp->TransportDevice, nullptr);
    TransportDeviceExtension* ext = UsbExtension(mp->TransportDevice);
    ASSERT_TRUE(WaitOnMachine([&] { return Modem().usb().IsSuspended() && ext->Suspended && ext->IdleSuspended; }, 60))
        << "the idle adapter never suspended its function: modem suspended " << Modem().usb().IsSuspended()
        << ", suspended " << (int)ext->Suspended << ", idle-suspended " << (int)ext->IdleSuspended << ", D"
        << ext->LastDevicePowerState - 1 << ", idle IRP " << (ext->IdleIrp != nullptr) << ", armed "
        << (int)ext->IdleTimerArmed << ", busy 0x" << std::hex << ext->IdleBusyBits << ", state 0x" << ext->DeviceState
        << std::dec << ", S" << ext->LastSystemPowerState - 1 << ", wake S" << (int)ext->Capabilities.SystemWake - 1
        << ", WDM " << ext->WdmLevel;
    EXPECT_EQ(ext->LastDevicePowerState, ext->IdleDeviceState);

    constexpr uint8_t kNetworkAccess = 0x03;
    constexpr USHORT kSignalQuery = 0x20;
    const size_t before = initest::CountOf(Requests(), {kNetworkAccess, kSignalQuery});
    initest::OnMachineThread(
        [&] { EXPECT_NE(MPRPX_QueueRequest(mp, NULL, kNetworkAccess, kSignalQuery, NULL, TRUE), 0u); });
    ASSERT_TRUE(WaitForRequests({kNetworkAccess, kSignalQuery}, before + 1)) << "the request never reached the modem";
    EXPECT_TRUE(WaitOnMachine([&] { return ext->LastDevicePowerState == kUsbDeviceD0 || ext->Suspended; }, 10));
    Stop();
}

} // namespace

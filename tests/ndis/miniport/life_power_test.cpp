// Device power changes the transport reports to the miniport, and the transport's own device power
// state requests.
#include <gtest/gtest.h>

#include "life_fixture.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/kernel.h"

namespace lifetest
{
namespace
{

// These follow the kernel's power enumerations, where 0 means unspecified, so each number is one
// above the state's name: D0 is 1 and D3 is 4.
constexpr ULONG kD0 = 1, kD2 = 3, kD3 = 4;
constexpr ULONG kS0 = 1, kS3 = 4;

// Plays the transport's report without a real power transition. The system state is stored before
// the call because it decides how a D3 is taken: with kS0 the RPX state survives, with kS3 it is
// dropped.
void Report(MiniportAdapter* mp, ULONG systemState, ULONG deviceState)
{
    initest::OnMachineThread([=] {
        mp->SystemPowerState = systemState;
        MPMAIN_DevicePowerStateChanged(mp, deviceState);
    });
}

TEST_F(LifeTest, D3WhileTheSystemWorksKeepsTheClientsAndTheRpxState)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    // The table has one entry for each possible service byte, so comparing all 256 bytes also
    // catches a change in a service the adapter does not use.
    UCHAR ids[256];
    memcpy(ids, mp->ClientId, sizeof(ids));
    const size_t versionQueries = initest::CountOf(Requests(), {0x00, 0x21});

    Report(mp, kS0, kD3);
    EXPECT_EQ(memcmp(ids, mp->ClientId, sizeof(ids)), 0);
    EXPECT_EQ(mp->RpxInitialised, 1);
    Report(mp, kS0, kD0);
    // A second bring-up would run on the worker after Report has returned, so it gets a simulated
    // second to show itself in the request count.
    initest::SleepFor(sim::clock::kSecond);
    // No second bring-up: the modem kept the clients the adapter still holds.
    EXPECT_EQ(initest::CountOf(Requests(), {0x00, 0x21}), versionQueries);
    EXPECT_TRUE(ModemKnowsTheAdapter());
    Stop();
}

TEST_F(LifeTest, D3ForASleepForgetsTheRpxStateAndD0BringsItUpAgain)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    // The same D3 as in the test before, but on the way into a sleep: the ids and flags are
    // already cleared when Report returns.
    Report(mp, kS3, kD3);
    for (uint8_t service : initest::kAdapterServices)
        EXPECT_EQ(mp->ClientId[service], 0) << "service " << int(service);
    EXPECT_EQ(mp->RpxInitialised, 0);
    EXPECT_EQ(mp->VersionObtained, 0);
    EXPECT_EQ(mp->DevicePowerState, kD3);

    // Counted after the D3 and before the D0, so a higher count later can come only from the
    // bring-up that follows the wake.
    const size_t versionQueries = initest::CountOf(Requests(), {0x00, 0x21});
    Report(mp, kS0, kD0);
    EXPECT_TRUE(WaitUntil([this] { return ModemKnowsTheAdapter(); }));
    EXPECT_GT(initest::CountOf(Requests(), {0x00, 0x21}), versionQueries);
    Stop();
}

// A bring-up asked for before the sleep (the tick's retry, the one initialisation leaves behind) and
// served in D3 would talk to the sleeping device; it waits for the D0.
TEST_F(LifeTest, ABringUpAskedForInD3WaitsForD0)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    Report(mp, kS3, kD3);
    const size_t versionQueries = initest::CountOf(Requests(), {0x00, 0x21});

    // Sets the worker's event directly, as a request for a bring-up would. The second that follows
    // lets the worker wake and decide; an unchanged query count and a zero client id show that it
    // did not start.
    initest::OnMachineThread([mp] { KeSetEvent(&mp->WorkerEvents[MpWorkerRpxReinit], IO_NO_INCREMENT, FALSE); });
    initest::SleepFor(sim::clock::kSecond);
    EXPECT_EQ(initest::CountOf(Requests(), {0x00, 0x21}), versionQueries);
    EXPECT_EQ(ReadUCharAcquire(&mp->RpxInitialised), 0);
    EXPECT_EQ(mp->ClientId[initest::kAdapterServices[0]], 0);

    // The event is not set again here: the D0 report by itself must lead to the bring-up.
    Report(mp, kS0, kD0);
    EXPECT_TRUE(WaitUntil([this] { return ModemKnowsTheAdapter(); }));
    EXPECT_GT(initest::CountOf(Requests(), {0x00, 0x21}), versionQueries);
    Stop();
}

// D2 is not treated as a loss of the modem's state, so the return to D0 sends no new version
// query.
TEST_F(LifeTest, D0AfterD2DoesNotBringRpxUpAgain)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    const size_t versionQueries = initest::CountOf(Requests(), {0x00, 0x21});
    Report(mp, kS0, kD2);
    Report(mp, kS0, kD0);
    initest::SleepFor(sim::clock::kSecond);
    EXPECT_EQ(initest::CountOf(Requests(), {0x00, 0x21}), versionQueries);
    EXPECT_EQ(mp->DevicePowerState, kD0);
    Stop();
}

TEST_F(LifeTest, TransportPowerRequestsRecordTheStateAndTellTheMiniport)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    PDEVICE_OBJECT device = mp->TransportDevice;
    TransportDeviceExtension* ext = UsbExtension(device);
    // Starts as a value that none of the checks expects, so a status that was not written would be
    // noticed.
    NTSTATUS status = STATUS_PENDING;

    // Not a device power state: nothing changes.
    initest::OnMachineThread([&] { status = USBMAIN_SetDevicePowerState(device, 7); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(mp->ReportedDevicePowerState, 0u);
    initest::OnMachineThread([&] { status = USBMAIN_SetDevicePowerState(nullptr, kD0); });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);

    // A valid state is recorded in the transport, holds back the fetching of responses while the
    // device is below D0, and is passed on to the miniport. The D0 request further down reverses
    // the hold.
    initest::OnMachineThread([&] { status = USBMAIN_SetDevicePowerState(device, kD2); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(ext->RequestedDevicePowerState, kD2);
    EXPECT_EQ(ext->LastDevicePowerState, kD2);
    EXPECT_EQ(ext->ResponseFetchHold, 1);
    EXPECT_EQ(mp->DevicePowerState, kD2);

    initest::OnMachineThread([&] { status = USBMAIN_SetDevicePowerState(device, kD0); });
    EXPECT_EQ(ext->RequestedDevicePowerState, kD0);
    EXPECT_EQ(ext->ResponseFetchHold, 0);
    EXPECT_EQ(mp->DevicePowerState, kD0);
    Stop();
}

} // namespace
} // namespace lifetest

namespace lifetest
{
namespace
{

// Requests are counted by service and message id, here the service byte followed by a 16-bit id.
constexpr uint8_t kDeviceService = 0x02;
constexpr uint16_t kLowPowerMode = 0x2E;
constexpr uint16_t kHostPowerState = 0x6010;

// A whole system sleep: the hook sees the S-IRPs in front of NDIS, the modem learns the coming
// state, goes to low-power mode once, and the adapter is brought up again after the wake.
TEST_F(LifeTest, SystemSleepPassesThePowerHookAndTheAdapterComesBack)
{
    initest::MachineSetup setup;
    setup.driverKey.push_back(initest::Dword(u"VTDriverDeregister", 1));
    MiniportAdapter* mp = StartRunning(setup);
    ASSERT_NE(mp, nullptr);
    // The bring-up may already have sent such requests, so the checks compare against these counts
    // and not against zero.
    const size_t lowPower = initest::CountOf(Requests(), {kDeviceService, kLowPowerMode});
    const size_t hostPower = initest::CountOf(Requests(), {kDeviceService, kHostPowerState});

    // Unlike Report, this takes the whole machine through the transition, and the miniport's
    // fields are checked as soon as it returns.
    ASSERT_EQ(machine_->SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(mp->SystemPowerState, (ULONG)PowerSystemSleeping3);
    EXPECT_EQ(mp->SystemSleeping, 1);
    EXPECT_EQ(mp->LowPower, 1);
    // Low-power mode must be requested exactly once, while the host's power state may be reported
    // more than once and needs only a higher count.
    EXPECT_EQ(initest::CountOf(Requests(), {kDeviceService, kLowPowerMode}), lowPower + 1);
    EXPECT_GT(initest::CountOf(Requests(), {kDeviceService, kHostPowerState}), hostPower);

    ASSERT_EQ(machine_->SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(mp->SystemPowerState, (ULONG)PowerSystemWorking);
    EXPECT_EQ(mp->SystemSleeping, 0);
    EXPECT_EQ(mp->LowPower, 0);
    // The wake itself clears the sleep flags, but the client ids return with the bring-up, which
    // gets up to 10 simulated seconds.
    EXPECT_TRUE(WaitUntil([this] { return ModemKnowsTheAdapter(); }, 10));
    Stop();
}

} // namespace
} // namespace lifetest

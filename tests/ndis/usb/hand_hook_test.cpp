// The power hook in front of NDIS's IRP_MJ_POWER handler: the table it saves, and which power IRPs
// it leaves to NDIS (those of devices it does not know, NDIS's own wait-wake, a device IRP that
// only shares its state with a request of the transport device).
#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/kernel.h"
#include "t1_fixture.h"

namespace {

std::vector<PIRP> g_ndisSaw;
std::vector<UCHAR> g_ndisMajors;

// Stands in for NDIS's handlers: records and completes.
NTSTATUS RecordingNdis(PDEVICE_OBJECT, PIRP Irp)
{
    g_ndisSaw.push_back(Irp);
    g_ndisMajors.push_back(IoGetCurrentIrpStackLocation(Irp)->MajorFunction);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A fake NDIS driver object whose table is the recorder, hooked.
struct HookedDriver {
    DRIVER_OBJECT object{};
    HookedDriver()
    {
        g_ndisSaw.clear();
        g_ndisMajors.clear();
        for (auto& entry : object.MajorFunction)
            entry = RecordingNdis;
        object.MajorFunction[IRP_MJ_SYSTEM_CONTROL] = nullptr;
        USBMAIN_HookDriverDispatch(&object);
    }
};

// A power IRP with its location current, kept by the sender after completion.
PIRP PowerIrp(UCHAR minor, POWER_STATE_TYPE type, ULONG state, UCHAR major = IRP_MJ_POWER)
{
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = major;
    location->MinorFunction = minor;
    location->Parameters.Power.Type = type;
    if (type == SystemPowerState)
        location->Parameters.Power.State.SystemState = (SYSTEM_POWER_STATE)state;
    else
        location->Parameters.Power.State.DeviceState = (DEVICE_POWER_STATE)state;
    return irp;
}

TEST(PowerHook, OnlyThePowerEntryIsReplacedAndAHookTwiceStillReachesNdis)
{
    t1test::TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    HookedDriver driver;
    EXPECT_EQ(driver.object.MajorFunction[IRP_MJ_POWER], USBMAIN_DispatchPowerHook);
    EXPECT_EQ(driver.object.MajorFunction[IRP_MJ_PNP], RecordingNdis);
    USBMAIN_HookDriverDispatch(&driver.object);
    EXPECT_EQ(driver.object.MajorFunction[IRP_MJ_POWER], USBMAIN_DispatchPowerHook);

    // A device the layer does not know: NDIS gets the IRP once, unchanged; a system SET_POWER is
    // noted on the way.
    PDEVICE_OBJECT stranger = m.adapter()->PhysicalDevice;
    PIRP irp = PowerIrp(IRP_MN_SET_POWER, SystemPowerState, 4);
    EXPECT_EQ(USBMAIN_DispatchPowerHook(stranger, irp), STATUS_SUCCESS);
    EXPECT_EQ(g_ndisSaw, std::vector<PIRP>{irp});
    EXPECT_EQ(g_Usb.LastSystemPowerState, 4u);
    IoFreeIrp(irp);

    irp = PowerIrp(IRP_MN_SET_POWER, SystemPowerState, 1);
    USBMAIN_DispatchPowerHook(stranger, irp);
    EXPECT_EQ(g_Usb.LastSystemPowerState, 1u);
    IoFreeIrp(irp);

    // A major code NDIS has no handler for is refused.
    irp = PowerIrp(0, SystemPowerState, 0, IRP_MJ_SYSTEM_CONTROL);
    EXPECT_EQ(USBMAIN_DispatchPowerHook(stranger, irp), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_IMPLEMENTED);
    IoFreeIrp(irp);
    g_Usb.LastSystemPowerState = 0;
}

TEST(PowerHook, NdisKeepsItsOwnWaitWakeAndDeviceIrps)
{
    t1test::TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    MiniportAdapter* adapter = m.adapter();
    TransportDeviceExtension* ext = UsbExtension(device);
    USBMAIN_RegisterFdo(adapter->FunctionalDevice, adapter);
    HookedDriver driver;

    // The transport device armed no wait-wake of its own: this one is NDIS's.
    PIRP wake = PowerIrp(IRP_MN_WAIT_WAKE, SystemPowerState, 4);
    USBMAIN_DispatchPowerHook(adapter->FunctionalDevice, wake);
    EXPECT_EQ(g_ndisSaw, std::vector<PIRP>{wake});

    // A pending D3 request of the transport device, whose IRP is another one: a D3 IRP that only
    // shares the state is NDIS's, and the request stays pending.
    PendingDevicePowerRequest* request = nullptr;
    PIRP other = IoAllocateIrp(1, FALSE);
    {
        KIRQL irql;
        KeAcquireSpinLock(&ext->PowerLock, &irql);
        ASSERT_FALSE(IsListEmpty(&ext->PendingPowerFree));
        request = CONTAINING_RECORD(RemoveHeadList(&ext->PendingPowerFree), PendingDevicePowerRequest, Link);
        request->RequestedState = 4;
        request->Irp = other;
        InsertTailList(&ext->PendingPowerInFlight, &request->Link);
        KeReleaseSpinLock(&ext->PowerLock, irql);
    }
    PIRP d3 = PowerIrp(IRP_MN_SET_POWER, DevicePowerState, 4);
    EXPECT_FALSE(USBMAIN_IsOwnDevicePowerIrp(device, d3));
    USBMAIN_DispatchPowerHook(adapter->FunctionalDevice, d3);
    EXPECT_EQ(g_ndisSaw, (std::vector<PIRP>{wake, d3}));
    EXPECT_EQ(adapter->DevicePowerState, 4u) << "the adapter notes the device state";
    // The request's own IRP is recognised, and the request retired.
    PIRP own = PowerIrp(IRP_MN_SET_POWER, DevicePowerState, 4);
    request->Irp = own;
    EXPECT_TRUE(USBMAIN_IsOwnDevicePowerIrp(device, own));
    EXPECT_FALSE(USBMAIN_IsOwnDevicePowerIrp(device, own)) << "retired once";

    IoFreeIrp(wake);
    IoFreeIrp(d3);
    IoFreeIrp(own);
    IoFreeIrp(other);
    adapter->DevicePowerState = 1;
    USBMAIN_UnregisterFdo(adapter->FunctionalDevice);
    m.Stop(device);
}

} // namespace

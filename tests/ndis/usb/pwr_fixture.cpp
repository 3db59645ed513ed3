/*
 * Starts a transport device over the simulated modem, replaces the driver object's IRP_MJ_POWER
 * entry with a hook, and sends the device hand-built write, control and power IRPs. The hook
 * either gives a power IRP to the transport device or passes it to the saved handler, counting
 * what it hands over. An IRP sent from here lives in a Sent record that SentDone fills in and the
 * test polls. Hook state is one static object, so only one machine may be alive at a time.
 * Teardown has a fixed order: idle path at rest, hook removed, device stopped, records freed.
 */
#include "pwr_fixture.h"

#include <ndis.h>

#include "sim/kernel/registry.h"
#include "sim/kernel/verifier.h"
#include "sim/modem/usbdevice.h"
#include "vtioctl.h"

namespace pwrtest {

namespace {

// While transport is null the hook passes everything to saved. It is atomic because power IRPs may
// arrive on other threads while a machine is being set up or stopped.
struct HookState {
    std::atomic<PDEVICE_OBJECT> transport{nullptr};
    bool routeSystem = false;
    PDRIVER_DISPATCH saved = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    HookLog log;
};

HookState& Hook()
{
    static HookState state;
    return state;
}

// The stand-in for the miniport's power hook, on the stand-in miniport's driver object.
NTSTATUS StandInPowerHook(PDEVICE_OBJECT device, PIRP irp)
{
    HookState& h = Hook();
    PDEVICE_OBJECT transport = h.transport.load();
    // The dispatch entry serves every device of this driver object, so IRPs for a device other
    // than the transport's Fdo must go on to the saved handler.
    if (transport != nullptr && device == t1test::Ext(transport).Fdo)
    {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        const bool system = location->Parameters.Power.Type == SystemPowerState;
        bool own = false;
        if (location->MinorFunction == IRP_MN_WAIT_WAKE)
        {
            own = true;
            ++h.log.waitWake;
        }
        else if (location->MinorFunction == IRP_MN_SET_POWER && !system)
        {
            // This call also retires the matching request, so it may be made only once per IRP; a
            // second call would find nothing and count the IRP as foreign.
            own = TakeOwnRequest(t1test::Ext(transport), irp);
            ++(own ? h.log.ownDevice : h.log.foreignDevice);
        }
        else if (system && h.routeSystem &&
                 (location->MinorFunction == IRP_MN_SET_POWER || location->MinorFunction == IRP_MN_QUERY_POWER))
        {
            own = true;
            ++h.log.system;
        }
        if (own)
            return USBMAIN_CallDeviceTable(transport, irp);
    }
    // Device QUERY_POWER always ends up here, as do system IRPs when routeSystem is off.
    return h.saved(device, irp);
}

NTSTATUS SentDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* sent = static_cast<Sent*>(context);
    sent->status = irp->IoStatus.Status;
    sent->information = irp->IoStatus.Information;
    sent->completedAtMs = NowMs();
    // Only Power() sets watch, so writes and control requests leave deviceStateAtCompletion at 0.
    if (sent->watch != nullptr)
        sent->deviceStateAtCompletion = ReadULongNoFence(&sent->watch->LastDevicePowerState);
    // Incremented last, because done() tests this count: once it is nonzero, the fields above are
    // filled in.
    ++sent->completions;
    // Stops the I/O manager from finishing the IRP, which stays owned by its Sent record and is
    // freed by the destructor.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// Matches by IRP pointer and not by power state, since another driver may request the same
// D-state. The record moves from the in-flight to the free list under PowerLock, so no other
// holder of the lock sees it on neither list.
bool TakeOwnRequest(TransportDeviceExtension& ext, PIRP irp)
{
    bool found = false;
    KIRQL irql;
    KeAcquireSpinLock(&ext.PowerLock, &irql);
    for (PLIST_ENTRY link = ext.PendingPowerInFlight.Flink; link != &ext.PendingPowerInFlight; link = link->Flink)
    {
        auto* request = CONTAINING_RECORD(link, PendingDevicePowerRequest, Link);
        if (request->Irp == irp)
        {
            RemoveEntryList(link);
            InsertTailList(&ext.PendingPowerFree, link);
            found = true;
            // The walk must end here: link now sits in the free list, and following its Flink
            // would never meet the in-flight list head.
            break;
        }
    }
    KeReleaseSpinLock(&ext.PowerLock, irql);
    return found;
}

// Interrupt time counts 100 ns units, 10000 to the millisecond: 25000000 gives 2500.
LONGLONG NowMs() { return (LONGLONG)(KeQueryInterruptTime() / 10000); }

Sent::Sent() = default;
Sent::~Sent()
{
    if (irp != nullptr)
        IoFreeIrp(irp);
}

HookLog& PowerMachine::hook() { return Hook().log; }

PowerMachine::PowerMachine(Options options)
{
    const std::u16string service =
        std::u16string(sim::registry::kServices) + u"\\" + std::u16string(t1test::kMiniportService);
    if (options.idleTime)
    {
        // The value goes into the service key before the device starts. Without the option nothing
        // is written.
        const ULONG value = *options.idleTime;
        EXPECT_EQ(sim::registry::SetValue(service, kIdleTimeName, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
    }
    m_.Plug(t1test::NetworkProfile());
    device_ = m_.Start();
    if (device_ == nullptr)
    {
        ADD_FAILURE() << "no transport device";
        // device_ stays null, which makes Stop() return at once; ext() must not be used on such a
        // machine.
        return;
    }
    HookState& h = Hook();
    // The hook state outlives each machine, so counts left by an earlier one are cleared.
    h.log.ownDevice = 0;
    h.log.foreignDevice = 0;
    h.log.waitWake = 0;
    h.log.system = 0;
    h.routeSystem = options.routeSystem;
    h.driver = ext().DriverObject;
    h.saved = h.driver->MajorFunction[IRP_MJ_POWER];
    h.driver->MajorFunction[IRP_MJ_POWER] = StandInPowerHook;
    // Published last, when saved is already valid: a power IRP arriving earlier finds a null
    // transport and takes the normal path.
    h.transport = device_;
    // A closed device gets no first write, whatever kick says, and kickedAtMs() stays -1.
    if (!options.openDevice)
        USBMAIN_CloseDevice(device_);
    else if (options.kick)
    {
        Sent& first = Write(60);
        EXPECT_TRUE(WaitUntil([&] { return first.done(); })) << "the first write never completed";
        kickedAtMs_ = first.completedAtMs;
    }
}

PowerMachine::~PowerMachine() { Stop(); }

void PowerMachine::Stop()
{
    // Makes a second call harmless, such as the destructor's after an explicit Stop().
    if (device_ == nullptr)
        return;
    TransportDeviceExtension& e = ext();
    {
        // The idle path stops first: nothing of it may outlive the device.
        sim::verifier::DriverScope scope(e.DriverObject);
        WriteUCharNoFence(&e.PowerManagementOn, 0);
        USBPWR_CancelIdleTimer(&e, 0, TRUE, "test stop");
        // The hook is still installed during this wait, because a suspended device returns to D0
        // through its own device IRP, which the hook must recognise. A device in the removed state
        // may stay suspended.
        EXPECT_TRUE(WaitUntil([&] {
            return IdleIrp() == nullptr && ReadNoFence(&e.IdleTimerReferences) == 0 &&
                   ReadNoFence(&e.IdleIrpReferences) == 0 &&
                   (ReadUCharNoFence(&e.Suspended) == 0 || (ReadUShortNoFence(&e.DeviceState) & kUsbStateRemoved));
        })) << "the idle path did not come to rest: idle IRP " << (e.IdleIrp != nullptr) << ", timer refs "
            << e.IdleTimerReferences << ", idle refs " << e.IdleIrpReferences << ", cancellers " << e.IdleIrpCancellers
            << ", suspended " << (int)e.Suspended << ", D" << e.LastDevicePowerState - 1 << ", own D-IRPs "
            << hook().ownDevice.load() << ", outstanding " << ReadNoFence(&e.OutstandingIrps);
    }
    HookState& h = Hook();
    // Cleared before the entry is restored, so a call already inside the hook's entry falls
    // through to saved.
    h.transport = nullptr;
    h.driver->MajorFunction[IRP_MJ_POWER] = h.saved;
    m_.Stop(device_);
    device_ = nullptr;
    // Checked after the device has stopped, when a late second completion would have been counted.
    for (auto& sent : sent_)
        EXPECT_LE(sent->completions.load(), 1) << "an IRP completed twice";
    sent_.clear();
}

Sent& PowerMachine::Write(ULONG length)
{
    // Each record is allocated separately, so its address holds while the vector grows; the
    // completion context and the references returned to tests depend on that.
    sent_.push_back(std::make_unique<Sent>());
    Sent& w = *sent_.back();
    w.buffer.assign(length, 0);
    // 0x45 is IPv4 with a header of five 32-bit words, 20 bytes. Bytes 2 and 3 hold the total
    // length, high byte first: 300 becomes 0x01, 0x2C. The length must therefore be at least 4.
    w.buffer[0] = 0x45;
    w.buffer[2] = UCHAR(length >> 8);
    w.buffer[3] = UCHAR(length);
    for (ULONG i = 20; i < length; ++i)
        w.buffer[i] = UCHAR(i);
    w.irp = IoAllocateIrp((CCHAR)(device_->StackSize + 1), FALSE);
    w.irp->AssociatedIrp.SystemBuffer = w.buffer.data();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(w.irp);
    next->MajorFunction = IRP_MJ_WRITE;
    next->Parameters.Write.Length = length;
    IoSetCompletionRoutine(w.irp, SentDone, &w, TRUE, TRUE, TRUE);
    USBMAIN_CallTransportDevice(device_, w.irp);
    return w;
}

Sent& PowerMachine::SendControl(std::vector<UCHAR> bytes)
{
    sent_.push_back(std::make_unique<Sent>());
    Sent& c = *sent_.back();
    c.buffer = std::move(bytes);
    c.irp = IoAllocateIrp((CCHAR)(device_->StackSize + 1), FALSE);
    // The IRP only borrows the buffer; the bytes were moved into the record so that they last
    // until completion.
    c.irp->AssociatedIrp.SystemBuffer = c.buffer.data();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(c.irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_VTDEV_SEND_CONTROL;
    next->Parameters.DeviceIoControl.InputBufferLength = (ULONG)c.buffer.size();
    IoSetCompletionRoutine(c.irp, SentDone, &c, TRUE, TRUE, TRUE);
    USBMAIN_CallTransportDevice(device_, c.irp);
    return c;
}

Sent& PowerMachine::Power(UCHAR minor, POWER_STATE_TYPE type, ULONG state)
{
    sent_.push_back(std::make_unique<Sent>());
    Sent& p = *sent_.back();
    p.watch = &ext();
    p.irp = IoAllocateIrp((CCHAR)(device_->StackSize + 1), FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(p.irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    next->Parameters.Power.Type = type;
    // State is a union, so type decides which member the number is stored in.
    if (type == SystemPowerState)
        next->Parameters.Power.State.SystemState = (SYSTEM_POWER_STATE)state;
    else
        next->Parameters.Power.State.DeviceState = (DEVICE_POWER_STATE)state;
    IoSetCompletionRoutine(p.irp, SentDone, &p, TRUE, TRUE, TRUE);
    USBMAIN_CallTransportDevice(device_, p.irp);
    return p;
}

PIRP PowerMachine::IdleIrp() const
{
    TransportDeviceExtension& e = ext();
    KIRQL irql;
    KeAcquireSpinLock(&e.PowerLock, &irql);
    // Another thread may end the request once the lock is released, so callers should compare the
    // pointer with null and not follow it.
    PIRP irp = e.IdleIrp;
    KeReleaseSpinLock(&e.PowerLock, irql);
    return irp;
}

bool PowerMachine::WaitIdleSuspended(LONGLONG milliseconds)
{
    TransportDeviceExtension& e = ext();
    const bool reached = WaitUntil(
        [&] {
            // All conditions must hold in the same poll, since the modem, the flags and the
            // D-state need not change together.
            return usb().IsSuspended() && ReadUCharNoFence(&e.Suspended) == 1 &&
                   ReadUCharNoFence(&e.IdleSuspended) == 1 &&
                   ReadULongNoFence(&e.LastDevicePowerState) == e.IdleDeviceState && IdleIrp() != nullptr;
        },
        milliseconds);
    // The enumerations count from 1 for D0 and S0, hence the minus 1: PowerDeviceD2 is 3 and
    // prints as D2. The fields are read anew here and may differ from what the last poll saw.
    if (!reached)
        ADD_FAILURE() << "idle state: modem suspended " << usb().IsSuspended() << ", suspended " << (int)e.Suspended
                      << ", idle-suspended " << (int)e.IdleSuspended << ", D" << e.LastDevicePowerState - 1
                      << " (idle D" << e.IdleDeviceState - 1 << "), idle IRP " << (e.IdleIrp != nullptr)
                      << ", timer armed " << (int)e.IdleTimerArmed << " refs " << e.IdleTimerReferences << ", busy 0x"
                      << std::hex << e.IdleBusyBits << std::dec << ", WDM " << e.WdmLevel << ", state 0x" << std::hex
                      << e.DeviceState << std::dec << ", S" << e.LastSystemPowerState - 1 << " wake S"
                      << (int)e.Capabilities.SystemWake - 1 << ", idle " << e.IdleTime
                      << (e.IdleTimeInMilliseconds ? " ms" : " s") << ", own D-IRPs " << hook().ownDevice.load()
                      << ", foreign " << hook().foreignDevice.load();
    return reached;
}

bool PowerMachine::WaitResumed(LONGLONG milliseconds)
{
    TransportDeviceExtension& e = ext();
    // Unlike WaitIdleSuspended, a timeout adds no test failure here, so the caller has to check
    // the result.
    return WaitUntil(
        [&] {
            return !usb().IsSuspended() && ReadUCharNoFence(&e.Suspended) == 0 &&
                   ReadUCharNoFence(&e.SuspendDone) == 0 && ReadULongNoFence(&e.LastDevicePowerState) == kUsbDeviceD0 &&
                   IdleIrp() == nullptr;
        },
        milliseconds);
}

} // namespace pwrtest

// The composite parent driver ("simcomposite"): the function driver of a composite USB device.
// At START it reads the device and configuration descriptors down its own stack (so a lower
// filter's rewrite is what it sees), groups the interfaces into functions (interface association
// descriptors; else one function per interface, a CDC control interface with its data interface
// as one) and reports one child PDO per function. A function's requests go down the composite
// device's stack; the parent answers itself what must not reach the device once per function:
// the configuration (a function selects its own interfaces only, and sees a configuration
// descriptor of its own interfaces), the remote wake-up feature, device power, the idle
// notification (the device idles when every function does) and wait-wake.
//
// Locking: one mutex per composite device guards the parent record and its functions. IRPs are
// sent and completed with it released.
#include <wdm.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/kernel/pnp.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"
#include "sim/usb/usbhost.h"

namespace sim::usb::detail
{

namespace
{

constexpr ULONG kTag = pool::MakeTag("UsbC");
constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr size_t kConfigurationHeaderSize = sizeof(USB_CONFIGURATION_DESCRIPTOR);
constexpr size_t kInterfaceDescriptorSize = sizeof(USB_INTERFACE_DESCRIPTOR);
constexpr size_t kAssociationDescriptorSize = sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR);
constexpr uint8_t kClassSpecificInterface = 0x24;
constexpr uint8_t kUnionSubtype = 0x06;
constexpr size_t kUnionMinimumSize = 5;

enum class CompositeObject : ULONG
{
    Parent = 0x50435355,
    Function = 0x46435355
}; // "USCP", "USCF"

struct Parent;

struct Function
{
    Parent* parent = nullptr;
    std::vector<uint8_t> interfaces; // interface numbers, in descriptor order
    uint8_t functionClass = 0, functionSubClass = 0, functionProtocol = 0;
    uint8_t stringIndex = 0;
    std::u16string name;
    std::vector<uint8_t> descriptor; // the configuration descriptor the function sees
    PDEVICE_OBJECT pdo = nullptr;
    bool present = true; // still reported by the parent
    bool started = false;
    DEVICE_POWER_STATE power = PowerDeviceD0;
    PIRP idleIrp = nullptr;
    USB_IDLE_CALLBACK_INFO idleInfo{};
    PIRP waitWakeIrp = nullptr;
    bool wantsRemoteWake = false;
    uint8_t first() const { return interfaces.empty() ? 0 : interfaces.front(); }
};

// An IRP of the parent's own (the device's idle request, its wait-wake) with the holders that
// keep it from being freed: the completion routine, and anyone about to cancel it.
struct OwnIrp
{
    PIRP irp = nullptr;
    LONG holders = 0;
};

struct Parent
{
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT driver = nullptr;

    std::mutex lock;
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configuration; // as read down the stack
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    std::u16string instance;
    std::vector<std::unique_ptr<Function>> functions;
    bool surpriseRemoved = false;

    // Device power: the state last reached, a request in flight and the one to make after it.
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    bool powerInFlight = false;
    bool reconcileAgain = false;    // the functions' states changed while a request was in flight
    KEVENT powerSettled;            // set while no request is in flight
    std::vector<PIRP> waitingForD0; // functions' D0 IRPs waiting for the device

    OwnIrp idle;
    bool idleCallbacksRun = false;
    LONG callbacksRunning = 0; // functions' idle callbacks being called now
    KEVENT callbacksDone;      // signalled while callbacksRunning is 0
    USB_IDLE_CALLBACK_INFO idleInfo{};
    OwnIrp wake;
    LONG ownOutstanding = 0;             // own IRPs not freed yet
    KEVENT ownReleased;                  // signalled while ownOutstanding is 0
    std::optional<bool> remoteWakeArmed; // the device's feature as last sent
};

struct FdoExtension
{
    CompositeObject kind;
    Parent* parent;
};

struct FunctionExtension
{
    CompositeObject kind;
    Function* function;
};

CompositeObject KindOf(PDEVICE_OBJECT device)
{
    return *static_cast<CompositeObject*>(device->DeviceExtension);
}
Parent* ParentOf(PDEVICE_OBJECT fdo)
{
    return static_cast<FdoExtension*>(fdo->DeviceExtension)->parent;
}
Function* FunctionOf(PDEVICE_OBJECT pdo)
{
    return static_cast<FunctionExtension*>(pdo->DeviceExtension)->function;
}

std::u16string Widen(const char* text)
{
    return std::u16string(text, text + strlen(text));
}

NTSTATUS PassDown(Parent& parent, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(parent.lower, irp);
}

// A URB down the composite device's stack, waited for. PASSIVE_LEVEL.
NTSTATUS CallUrb(Parent& parent, PURB urb)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, parent.lower, nullptr, 0, nullptr,
                                             0, TRUE, &done, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    if (IoCallDriver(parent.lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

// GET_DESCRIPTOR_FROM_DEVICE down the stack into a pool buffer of length bytes; the bytes the
// answer carried (TransferBufferLength), or nothing on failure. PASSIVE_LEVEL.
std::optional<std::vector<uint8_t>> ReadDescriptor(Parent& parent, UCHAR type, UCHAR index, USHORT language,
                                                   ULONG length, NTSTATUS* status)
{
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), kTag));
    auto* buffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, std::max<ULONG>(length, 1), kTag));
    std::optional<std::vector<uint8_t>> result;
    *status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb && buffer)
    {
        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index,
                                     language, buffer, nullptr, length, nullptr);
        *status = CallUrb(parent, urb);
        if (NT_SUCCESS(*status))
        {
            ULONG got = std::min(urb->UrbControlDescriptorRequest.TransferBufferLength, length);
            result.emplace(buffer, buffer + got);
        }
    }
    if (urb)
        ExFreePoolWithTag(urb, kTag);
    if (buffer)
        ExFreePoolWithTag(buffer, kTag);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Functions from the configuration descriptor

struct InterfaceEntry
{
    uint8_t number, cls, sub, proto, stringIndex;
    std::vector<uint8_t> unionMembers; // a CDC union descriptor's control and subordinates
};

struct AssociationEntry
{
    uint8_t first, count, cls, sub, proto, stringIndex;
};

// Groups the interfaces of a configuration descriptor set into functions. The walk is bounded
// by the set's size and each bLength; a descriptor that runs past the end ends it.
std::vector<std::unique_ptr<Function>> GroupFunctions(const std::vector<uint8_t>& set)
{
    std::vector<InterfaceEntry> interfaces; // the default setting of each interface, in order
    std::vector<AssociationEntry> associations;
    InterfaceEntry* current = nullptr;
    for (size_t p = kConfigurationHeaderSize; p + 2 <= set.size();)
    {
        const uint8_t length = set[p], type = set[p + 1];
        if (length < 2 || p + length > set.size())
            break;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= kInterfaceDescriptorSize)
        {
            current = nullptr;
            const uint8_t number = set[p + 2];
            auto known = std::find_if(interfaces.begin(), interfaces.end(),
                                      [&](const InterfaceEntry& e) { return e.number == number; });
            if (known == interfaces.end())
            {
                interfaces.push_back({number, set[p + 5], set[p + 6], set[p + 7], set[p + 8], {}});
                current = &interfaces.back();
            }
        }
        else if (type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE && length >= kAssociationDescriptorSize)
        {
            current = nullptr;
            associations.push_back({set[p + 2], set[p + 3], set[p + 4], set[p + 5], set[p + 6], set[p + 7]});
        }
        else if (current && type == kClassSpecificInterface && length >= kUnionMinimumSize &&
                 set[p + 2] == kUnionSubtype)
        {
            current->unionMembers.assign(set.begin() + p + 3, set.begin() + p + length);
        }
        p += length;
    }

    std::vector<std::unique_ptr<Function>> functions;
    std::vector<bool> taken(interfaces.size(), false);
    auto indexOf = [&](uint8_t number) -> int
    {
        for (size_t i = 0; i < interfaces.size(); ++i)
            if (interfaces[i].number == number)
                return int(i);
        return -1;
    };
    auto take = [&](Function& f, int i)
    {
        if (i >= 0 && !taken[i])
        {
            taken[i] = true;
            f.interfaces.push_back(interfaces[i].number);
        }
    };
    // Interface associations first; then, in order, a CDC control interface with the members of
    // its union (or, without one, the data interface right after it), and every other interface
    // on its own.
    std::vector<std::pair<size_t, std::unique_ptr<Function>>> ordered;
    for (const AssociationEntry& a : associations)
    {
        auto f = std::make_unique<Function>();
        for (unsigned n = a.first; n < unsigned(a.first) + a.count && n <= 0xFF; ++n)
            take(*f, indexOf(uint8_t(n)));
        if (f->interfaces.empty())
            continue;
        f->functionClass = a.cls;
        f->functionSubClass = a.sub;
        f->functionProtocol = a.proto;
        f->stringIndex = a.stringIndex;
        ordered.emplace_back(size_t(indexOf(f->first())), std::move(f));
    }
    for (size_t i = 0; i < interfaces.size(); ++i)
    {
        if (taken[i])
            continue;
        const InterfaceEntry& e = interfaces[i];
        auto f = std::make_unique<Function>();
        take(*f, int(i));
        if (e.cls == USB_DEVICE_CLASS_COMMUNICATIONS)
        {
            if (!e.unionMembers.empty())
                for (uint8_t member : e.unionMembers)
                    take(*f, indexOf(member));
            else if (i + 1 < interfaces.size() && interfaces[i + 1].cls == USB_DEVICE_CLASS_CDC_DATA)
                take(*f, int(i + 1));
        }
        f->functionClass = e.cls;
        f->functionSubClass = e.sub;
        f->functionProtocol = e.proto;
        f->stringIndex = e.stringIndex;
        ordered.emplace_back(i, std::move(f));
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, f] : ordered)
        functions.push_back(std::move(f));
    return functions;
}

// The configuration descriptor a function sees: the header with its own counts, whatever
// precedes the first interface, and its own associations and interfaces with the descriptors
// that follow them.
std::vector<uint8_t> FunctionDescriptor(const std::vector<uint8_t>& set, const Function& f)
{
    std::vector<uint8_t> out(set.begin(), set.begin() + std::min(set.size(), kConfigurationHeaderSize));
    out.resize(kConfigurationHeaderSize, 0);
    bool include = true;
    auto mine = [&](uint8_t number)
    { return std::find(f.interfaces.begin(), f.interfaces.end(), number) != f.interfaces.end(); };
    for (size_t p = kConfigurationHeaderSize; p + 2 <= set.size();)
    {
        const uint8_t length = set[p], type = set[p + 1];
        if (length < 2 || p + length > set.size())
            break;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 3)
            include = mine(set[p + 2]);
        else if (type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE && length >= 3)
            include = mine(set[p + 2]);
        if (include)
            out.insert(out.end(), set.begin() + p, set.begin() + p + length);
        p += length;
    }
    out[2] = uint8_t(out.size());
    out[3] = uint8_t(out.size() >> 8);
    out[4] = uint8_t(f.interfaces.size());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Device power, on behalf of the functions

void DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK status);

// The state the device should be in for its functions: D0 while a started function is in D0
// (or none is started), else the lightest state they sleep in. Lock held.
DEVICE_POWER_STATE DesiredPowerLocked(const Parent& parent)
{
    std::optional<DEVICE_POWER_STATE> lightest;
    for (const auto& f : parent.functions)
    {
        if (!f->started)
            continue;
        if (f->power == PowerDeviceD0)
            return PowerDeviceD0;
        if (!lightest || f->power < *lightest)
            lightest = f->power;
    }
    return lightest.value_or(PowerDeviceD0);
}

// The device power request that must go down now, if any: the device is not where its functions
// want it and no request is in flight (with one in flight, the state is looked at again once it
// is done). Lock held.
std::optional<DEVICE_POWER_STATE> BeginDevicePowerLocked(Parent& parent)
{
    if (parent.powerInFlight)
    {
        parent.reconcileAgain = true;
        return std::nullopt;
    }
    const DEVICE_POWER_STATE want = DesiredPowerLocked(parent);
    if (want == parent.devicePower)
        return std::nullopt;
    parent.powerInFlight = true;
    KeClearEvent(&parent.powerSettled);
    return want;
}

// Sends the device power request down the composite device's stack (to its top). No lock held.
void IssueDevicePower(Parent& parent, DEVICE_POWER_STATE target)
{
    POWER_STATE state;
    state.DeviceState = target;
    NTSTATUS status =
        PoRequestPowerIrp(parent.pdo, IRP_MN_SET_POWER, state, DevicePowerDone, &parent, nullptr);
    if (!NT_SUCCESS(status))
    {
        IO_STATUS_BLOCK failed{};
        failed.Status = status;
        DevicePowerDone(parent.pdo, IRP_MN_SET_POWER, state, &parent, &failed);
    }
}

// Brings the device to the state its functions want; with wait, returns once no request is in
// flight (PASSIVE_LEVEL). No lock held.
void ReconcileDevicePower(Parent& parent, bool wait)
{
    std::optional<DEVICE_POWER_STATE> target;
    {
        std::lock_guard guard(parent.lock);
        target = BeginDevicePowerLocked(parent);
    }
    if (target)
        IssueDevicePower(parent, *target);
    if (wait)
        KeWaitForSingleObject(&parent.powerSettled, Executive, KernelMode, FALSE, nullptr);
}

void CompletePowerIrp(PIRP irp, NTSTATUS status)
{
    PoStartNextPowerIrp(irp);
    Complete(irp, status);
}

// A device power request is done: the next one goes down if the functions want the device
// elsewhere by now; once it settles in D0, the functions waiting for it complete their D0 IRPs.
void DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK status)
{
    auto& parent = *static_cast<Parent*>(context);
    std::vector<PIRP> waiters;
    std::optional<DEVICE_POWER_STATE> next;
    const NTSTATUS result = status->Status;
    NTSTATUS waitersStatus = STATUS_SUCCESS;
    {
        std::lock_guard guard(parent.lock);
        parent.powerInFlight = false;
        parent.reconcileAgain = false;
        if (NT_SUCCESS(result))
            parent.devicePower = state.DeviceState;
        next = BeginDevicePowerLocked(parent);
        if (!NT_SUCCESS(result) && next && *next == state.DeviceState)
        {
            // The device refused this state: no retry; whoever waits for it hears the failure.
            next.reset();
            parent.powerInFlight = false;
            if (state.DeviceState == PowerDeviceD0)
                waitersStatus = result;
        }
        if (!next)
        {
            KeSetEvent(&parent.powerSettled, IO_NO_INCREMENT, FALSE);
            if (parent.devicePower == PowerDeviceD0 || !NT_SUCCESS(waitersStatus))
                waiters.swap(parent.waitingForD0);
        }
    }
    for (PIRP irp : waiters)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (NT_SUCCESS(waitersStatus))
            PoSetPowerState(FunctionOf(stack->DeviceObject)->pdo, DevicePowerState,
                            stack->Parameters.Power.State);
        CompletePowerIrp(irp, waitersStatus);
    }
    if (next)
        IssueDevicePower(parent, *next);
}

NTSTATUS FunctionSetPower(Function& f, PIRP irp)
{
    Parent& parent = *f.parent;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Power.Type != DevicePowerState)
    {
        CompletePowerIrp(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    if (state == PowerDeviceD0)
    {
        bool now;
        std::optional<DEVICE_POWER_STATE> target;
        {
            std::lock_guard guard(parent.lock);
            f.power = PowerDeviceD0;
            now = parent.devicePower == PowerDeviceD0 && !parent.powerInFlight;
            if (!now)
            {
                // The device comes back first; the function's IRP completes once it is in D0.
                IoMarkIrpPending(irp);
                parent.waitingForD0.push_back(irp);
                target = BeginDevicePowerLocked(parent);
            }
        }
        if (now)
        {
            PoSetPowerState(f.pdo, DevicePowerState, stack->Parameters.Power.State);
            CompletePowerIrp(irp, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        }
        if (target)
            IssueDevicePower(parent, *target);
        return STATUS_PENDING;
    }
    {
        std::lock_guard guard(parent.lock);
        f.power = state;
    }
    PoSetPowerState(f.pdo, DevicePowerState, stack->Parameters.Power.State);
    CompletePowerIrp(irp, STATUS_SUCCESS);
    // Every function sleeps: so does the device.
    ReconcileDevicePower(parent, false);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Own IRPs: the device's idle request and wait-wake

// An own IRP goes out: it counts until it is freed. Lock held.
void TakeOwnLocked(Parent& parent, OwnIrp& own, PIRP irp)
{
    own.irp = irp;
    own.holders = 1;
    if (parent.ownOutstanding++ == 0)
        KeClearEvent(&parent.ownReleased);
}

// Drops one holder of an own IRP; the last one frees it. Lock not held.
void ReleaseOwn(Parent& parent, OwnIrp& own, PIRP irp)
{
    bool free;
    {
        std::lock_guard guard(parent.lock);
        free = --own.holders == 0;
        if (free && own.irp == irp)
            own.irp = nullptr;
    }
    if (!free)
        return;
    IoFreeIrp(irp);
    std::lock_guard guard(parent.lock);
    if (--parent.ownOutstanding == 0)
        KeSetEvent(&parent.ownReleased, IO_NO_INCREMENT, FALSE);
}

// Cancels the own IRP if one is out, holding it meanwhile so that it cannot be freed under us.
void CancelOwn(Parent& parent, OwnIrp& own)
{
    PIRP irp;
    {
        std::lock_guard guard(parent.lock);
        irp = own.irp;
        if (irp)
            ++own.holders;
    }
    if (!irp)
        return;
    IoCancelIrp(irp);
    ReleaseOwn(parent, own, irp);
}

// Takes a function's pending request off it, unless IoCancelIrp already owns it. Lock held.
PIRP TakeLocked(PIRP& slot)
{
    PIRP irp = slot;
    if (!irp || IoSetCancelRoutine(irp, nullptr) == nullptr)
        return nullptr;
    slot = nullptr;
    return irp;
}

// Whether every started function waits with an idle request (and one is started). Lock held.
bool AllIdleLocked(Parent& parent)
{
    bool any = false;
    for (const auto& f : parent.functions)
    {
        if (!f->started)
            continue;
        if (!f->idleIrp)
            return false;
        any = true;
    }
    return any;
}

void ParentIdleCallback(PVOID context);

NTSTATUS DeviceIdleDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto& parent = *static_cast<Parent*>(context);
    const NTSTATUS status = irp->IoStatus.Status;
    std::vector<PIRP> ended;
    {
        std::lock_guard guard(parent.lock);
        const bool suspended = parent.idleCallbacksRun;
        parent.idleCallbacksRun = false;
        // The device resumes (or its request failed): every function's request ends. A request
        // cancelled before the device suspended leaves the functions that still idle waiting.
        if (suspended || status != STATUS_CANCELLED)
            for (const auto& f : parent.functions)
                if (PIRP taken = TakeLocked(f->idleIrp))
                    ended.push_back(taken);
    }
    for (PIRP taken : ended)
        Complete(taken, status);
    ReleaseOwn(parent, parent.idle, irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// When every started function waits in an idle request, the device's own goes down the stack.
// Any IRQL up to DISPATCH_LEVEL; no lock held.
void SubmitDeviceIdleIfAllIdle(Parent& parent)
{
    PIRP irp = IoAllocateIrp(parent.lower->StackSize, FALSE);
    if (!irp)
        return;
    {
        std::lock_guard guard(parent.lock);
        if (parent.idle.irp || parent.surpriseRemoved || !AllIdleLocked(parent))
        {
            IoFreeIrp(irp);
            return;
        }
        TakeOwnLocked(parent, parent.idle, irp);
        parent.idleCallbacksRun = false;
        parent.idleInfo.IdleCallback = ParentIdleCallback;
        parent.idleInfo.IdleContext = &parent;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    next->Parameters.DeviceIoControl.Type3InputBuffer = &parent.idleInfo;
    IoSetCompletionRoutine(irp, DeviceIdleDone, &parent, TRUE, TRUE, TRUE);
    IoCallDriver(parent.lower, irp);
}

// The device may suspend (PASSIVE_LEVEL, the hub's work item): each idle function's callback
// powers it down, then the device follows.
void ParentIdleCallback(PVOID context)
{
    auto& parent = *static_cast<Parent*>(context);
    {
        std::lock_guard guard(parent.lock);
        parent.idleCallbacksRun = true;
    }
    // Each function still waiting in its idle request is called; a function being removed
    // waits until its callback has returned.
    for (size_t i = 0;; ++i)
    {
        USB_IDLE_CALLBACK_INFO info;
        PDRIVER_OBJECT driver;
        {
            std::lock_guard guard(parent.lock);
            if (i >= parent.functions.size())
                break;
            Function& f = *parent.functions[i];
            if (!f.idleIrp || !f.started)
                continue;
            info = f.idleInfo;
            PDEVICE_OBJECT above = f.pdo ? f.pdo->AttachedDevice : nullptr;
            driver = above ? above->DriverObject : nullptr;
            if (parent.callbacksRunning++ == 0)
                KeClearEvent(&parent.callbacksDone);
        }
        {
            verifier::DriverScope scope(driver);
            info.IdleCallback(info.IdleContext);
        }
        std::lock_guard guard(parent.lock);
        if (--parent.callbacksRunning == 0)
            KeSetEvent(&parent.callbacksDone, IO_NO_INCREMENT, FALSE);
    }
    // The functions are down now (unless one wants D0 again already): the device follows.
    ReconcileDevicePower(parent, true);
}

void CancelFunctionIdle(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Function& f = *FunctionOf(device);
    {
        std::lock_guard guard(f.parent->lock);
        if (f.idleIrp == irp)
            f.idleIrp = nullptr;
    }
    Complete(irp, STATUS_CANCELLED);
    // The device is no longer idle as a whole.
    CancelOwn(*f.parent, f.parent->idle);
}

// The record travels in Argument1 or, as documented, in Type3InputBuffer.
PUSB_IDLE_CALLBACK_INFO IdleInfoOf(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.Others.Argument1);
    if (!info)
        info = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    return info;
}

NTSTATUS FunctionIdle(Function& f, PIRP irp)
{
    Parent& parent = *f.parent;
    PUSB_IDLE_CALLBACK_INFO info = IdleInfoOf(irp);
    NTSTATUS status = STATUS_PENDING;
    {
        std::lock_guard guard(parent.lock);
        if (!info || !info->IdleCallback)
            status = STATUS_INVALID_PARAMETER;
        else if (!f.present || parent.surpriseRemoved)
            status = STATUS_DEVICE_NOT_CONNECTED;
        else if (f.idleIrp)
            status = STATUS_DEVICE_BUSY;
        else
        {
            f.idleIrp = irp;
            f.idleInfo = *info;
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, CancelFunctionIdle);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr))
            {
                f.idleIrp = nullptr;
                status = STATUS_CANCELLED;
            }
        }
    }
    if (status == STATUS_CANCELLED)
    {
        Complete(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    if (status != STATUS_PENDING)
        return Complete(irp, status);
    SubmitDeviceIdleIfAllIdle(parent);
    return STATUS_PENDING;
}

NTSTATUS DeviceWakeDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto& parent = *static_cast<Parent*>(context);
    const NTSTATUS status = irp->IoStatus.Status;
    std::vector<PIRP> ended;
    {
        std::lock_guard guard(parent.lock);
        for (const auto& f : parent.functions)
            if (PIRP taken = TakeLocked(f->waitWakeIrp))
                ended.push_back(taken);
    }
    for (PIRP taken : ended)
        CompletePowerIrp(taken, status);
    ReleaseOwn(parent, parent.wake, irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The device's own wait-wake, sent down while a function waits for wake-up. No lock held.
void ArmDeviceWake(Parent& parent, SYSTEM_POWER_STATE wakeState)
{
    PIRP irp = IoAllocateIrp(parent.lower->StackSize, FALSE);
    if (!irp)
        return;
    {
        std::lock_guard guard(parent.lock);
        if (parent.wake.irp)
        {
            IoFreeIrp(irp);
            return;
        }
        TakeOwnLocked(parent, parent.wake, irp);
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = IRP_MN_WAIT_WAKE;
    next->Parameters.WaitWake.PowerState = wakeState;
    IoSetCompletionRoutine(irp, DeviceWakeDone, &parent, TRUE, TRUE, TRUE);
    PoCallDriver(parent.lower, irp);
}

void CancelFunctionWake(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Function& f = *FunctionOf(device);
    bool last;
    {
        std::lock_guard guard(f.parent->lock);
        if (f.waitWakeIrp == irp)
            f.waitWakeIrp = nullptr;
        last = std::none_of(f.parent->functions.begin(), f.parent->functions.end(),
                            [](const auto& other) { return other->waitWakeIrp != nullptr; });
    }
    CompletePowerIrp(irp, STATUS_CANCELLED);
    if (last)
        CancelOwn(*f.parent, f.parent->wake);
}

NTSTATUS FunctionWaitWake(Function& f, PIRP irp)
{
    Parent& parent = *f.parent;
    NTSTATUS status = STATUS_PENDING;
    {
        std::lock_guard guard(parent.lock);
        if (!f.present || parent.surpriseRemoved)
            status = STATUS_NO_SUCH_DEVICE;
        else if (f.waitWakeIrp)
            status = STATUS_DEVICE_BUSY;
        else
        {
            f.waitWakeIrp = irp;
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, CancelFunctionWake);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr))
            {
                f.waitWakeIrp = nullptr;
                status = STATUS_CANCELLED;
            }
        }
    }
    if (status == STATUS_CANCELLED)
    {
        CompletePowerIrp(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    if (status != STATUS_PENDING)
    {
        CompletePowerIrp(irp, status);
        return status;
    }
    ArmDeviceWake(parent, IoGetCurrentIrpStackLocation(irp)->Parameters.WaitWake.PowerState);
    return STATUS_PENDING;
}

// Ends what a function still waits in (idle request, wait-wake) with status. No lock held.
void EndFunctionWaits(Function& f, NTSTATUS status)
{
    PIRP idle, wake;
    {
        std::lock_guard guard(f.parent->lock);
        idle = TakeLocked(f.idleIrp);
        wake = TakeLocked(f.waitWakeIrp);
    }
    if (idle)
        Complete(idle, status);
    if (wake)
        CompletePowerIrp(wake, status);
}

// ---------------------------------------------------------------------------------------------
// A function's URBs

// Copies bytes into a URB's transfer buffer (or its MDL chain), at most TransferBufferLength.
ULONG CopyToTransferBuffer(PURB urb, const std::vector<uint8_t>& bytes)
{
    auto& c = urb->UrbControlTransfer;
    ULONG n = std::min<ULONG>(c.TransferBufferLength, ULONG(bytes.size()));
    if (!c.TransferBufferMDL)
    {
        if (c.TransferBuffer && n)
            memcpy(c.TransferBuffer, bytes.data(), n);
        return c.TransferBuffer ? n : 0;
    }
    ULONG at = 0;
    for (PMDL mdl = c.TransferBufferMDL; mdl && at < n; mdl = mdl->Next)
    {
        auto* va =
            static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
        if (!va)
            break;
        ULONG take = std::min(n - at, MmGetMdlByteCount(mdl));
        memcpy(va, bytes.data() + at, take);
        at += take;
    }
    return at;
}

NTSTATUS UrbDone(PURB urb, USBD_STATUS status)
{
    urb->UrbHeader.Status = status;
    return NtStatusFor(status);
}

// The interface (number, alternate) of the parent's configuration: its endpoint count.
std::optional<uint8_t> EndpointsOf(const std::vector<uint8_t>& set, uint8_t number, uint8_t alternate)
{
    for (size_t p = 0; p + 2 <= set.size();)
    {
        const uint8_t length = set[p];
        if (length < 2 || p + length > set.size())
            break;
        if (set[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= kInterfaceDescriptorSize &&
            set[p + 2] == number && set[p + 3] == alternate)
            return set[p + 4];
        p += length;
    }
    return std::nullopt;
}

// SELECT_INTERFACE for one interface of the composite's configuration, down its stack; copies
// the result into info (which has room for the interface's pipes) when given. PASSIVE_LEVEL.
NTSTATUS SelectInterfaceDown(Parent& parent, uint8_t number, uint8_t alternate,
                             PUSBD_INTERFACE_INFORMATION info, USBD_STATUS* usbd)
{
    std::optional<uint8_t> endpoints;
    USBD_CONFIGURATION_HANDLE handle;
    {
        std::lock_guard guard(parent.lock);
        endpoints = EndpointsOf(parent.configuration, number, alternate);
        handle = parent.configurationHandle;
    }
    if (!endpoints)
    {
        *usbd = USBD_STATUS_INTERFACE_NOT_FOUND;
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT size = USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(std::max<ULONG>(*endpoints, 1)));
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
    if (!urb)
    {
        *usbd = USBD_STATUS_INSUFFICIENT_RESOURCES;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, size);
    UsbBuildSelectInterfaceRequest(urb, size, handle, number, alternate);
    if (info)
        for (ULONG i = 0; i < *endpoints && i < info->NumberOfPipes; ++i)
        {
            urb->UrbSelectInterface.Interface.Pipes[i].MaximumTransferSize =
                info->Pipes[i].MaximumTransferSize;
            urb->UrbSelectInterface.Interface.Pipes[i].PipeFlags = info->Pipes[i].PipeFlags;
        }
    NTSTATUS status = CallUrb(parent, urb);
    *usbd = urb->UrbHeader.Status;
    if (NT_SUCCESS(status) && info)
    {
        const USBD_INTERFACE_INFORMATION& got = urb->UrbSelectInterface.Interface;
        info->Class = got.Class;
        info->SubClass = got.SubClass;
        info->Protocol = got.Protocol;
        info->InterfaceHandle = got.InterfaceHandle;
        info->NumberOfPipes = got.NumberOfPipes;
        for (ULONG i = 0; i < got.NumberOfPipes; ++i)
            info->Pipes[i] = got.Pipes[i];
    }
    ExFreePoolWithTag(urb, kTag);
    return status;
}

// SELECT_CONFIGURATION from a function selects the function's interfaces (the device keeps its
// configuration); without a descriptor it unconfigures the function: its interfaces go back to
// their default settings and every pipe handle it held is invalid. PASSIVE_LEVEL.
NTSTATUS SelectForFunction(Function& f, PURB urb)
{
    Parent& parent = *f.parent;
    auto& select = urb->UrbSelectConfiguration;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    if (!select.ConfigurationDescriptor)
    {
        for (uint8_t number : f.interfaces)
            SelectInterfaceDown(parent, number, 0, nullptr, &usbd);
        select.ConfigurationHandle = nullptr;
        return UrbDone(urb, USBD_STATUS_SUCCESS);
    }
    auto* base = reinterpret_cast<PUCHAR>(urb);
    const size_t end = urb->UrbHeader.Length;
    size_t count = 0;
    for (size_t offset = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
         offset + GET_USBD_INTERFACE_SIZE(0) <= end; ++count)
    {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
        if (info->Length < GET_USBD_INTERFACE_SIZE(0) || offset + info->Length > end)
            return UrbDone(urb, USBD_STATUS_INVALID_PARAMETER);
        if (std::find(f.interfaces.begin(), f.interfaces.end(), info->InterfaceNumber) == f.interfaces.end())
            return UrbDone(urb, USBD_STATUS_INTERFACE_NOT_FOUND);
        std::optional<uint8_t> endpoints;
        {
            std::lock_guard guard(parent.lock);
            endpoints = EndpointsOf(parent.configuration, info->InterfaceNumber, info->AlternateSetting);
        }
        if (!endpoints)
            return UrbDone(urb, USBD_STATUS_INTERFACE_NOT_FOUND);
        if (info->Length < GET_USBD_INTERFACE_SIZE(*endpoints))
            return UrbDone(urb, USBD_STATUS_BUFFER_TOO_SMALL);
        info->NumberOfPipes = std::min<ULONG>(info->NumberOfPipes, *endpoints);
        NTSTATUS status =
            SelectInterfaceDown(parent, info->InterfaceNumber, info->AlternateSetting, info, &usbd);
        if (!NT_SUCCESS(status))
        {
            urb->UrbHeader.Status = usbd;
            return status;
        }
        offset += info->Length;
    }
    if (count == 0)
        return UrbDone(urb, USBD_STATUS_INVALID_PARAMETER);
    {
        std::lock_guard guard(parent.lock);
        select.ConfigurationHandle = parent.configurationHandle;
    }
    return UrbDone(urb, USBD_STATUS_SUCCESS);
}

struct SelectWork
{
    Function* function;
    PIRP irp;
    PIO_WORKITEM item;
};

void SelectWorkItem(PDEVICE_OBJECT, PVOID context)
{
    std::unique_ptr<SelectWork> work(static_cast<SelectWork*>(context));
    PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(work->irp)->Parameters.Others.Argument1);
    Complete(work->irp, SelectForFunction(*work->function, urb));
    IoFreeWorkItem(work->item);
}

// SET_FEATURE / CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP) from a function: the device's feature is on
// while any function wants it; only a change reaches the device.
NTSTATUS RemoteWakeFeature(Function& f, PIRP irp, PURB urb, bool set)
{
    Parent& parent = *f.parent;
    bool send;
    {
        std::lock_guard guard(parent.lock);
        f.wantsRemoteWake = set;
        bool want = std::any_of(parent.functions.begin(), parent.functions.end(),
                                [](const auto& other) { return other->wantsRemoteWake; });
        send = !parent.remoteWakeArmed || *parent.remoteWakeArmed != want;
        if (send)
            parent.remoteWakeArmed = want;
    }
    if (send)
        return PassDown(parent, irp);
    return Complete(irp, UrbDone(urb, USBD_STATUS_SUCCESS));
}

NTSTATUS FunctionUrb(Function& f, PIRP irp)
{
    Parent& parent = *f.parent;
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (!urb)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    switch (urb->UrbHeader.Function)
    {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        if (urb->UrbHeader.Length < FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface))
            return Complete(irp, UrbDone(urb, USBD_STATUS_INVALID_PARAMETER));
        if (KeGetCurrentIrql() == PASSIVE_LEVEL)
            return Complete(irp, SelectForFunction(f, urb));
        if (PIO_WORKITEM item = IoAllocateWorkItem(f.pdo))
        {
            IoMarkIrpPending(irp);
            IoQueueWorkItem(item, SelectWorkItem, DelayedWorkQueue, new SelectWork{&f, irp, item});
            return STATUS_PENDING;
        }
        return Complete(irp, UrbDone(urb, USBD_STATUS_INSUFFICIENT_RESOURCES));
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    {
        auto& d = urb->UrbControlDescriptorRequest;
        if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) ||
            d.DescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
            break;
        if (d.Index != 0)
            return Complete(irp, UrbDone(urb, USBD_STATUS_STALL_PID));
        d.TransferBufferLength = CopyToTransferBuffer(urb, f.descriptor);
        return Complete(irp, UrbDone(urb, USBD_STATUS_SUCCESS));
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        if (urb->UrbHeader.Length >= sizeof(struct _URB_CONTROL_FEATURE_REQUEST) &&
            urb->UrbControlFeatureRequest.FeatureSelector == USB_FEATURE_REMOTE_WAKEUP)
            return RemoteWakeFeature(f, irp, urb,
                                     urb->UrbHeader.Function == URB_FUNCTION_SET_FEATURE_TO_DEVICE);
        break;
    default:
        break;
    }
    return PassDown(parent, irp);
}

// ---------------------------------------------------------------------------------------------
// Function PDOs

std::u16string HexId(const char* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char buffer[96];
    snprintf(buffer, sizeof(buffer), format, a, b, c);
    return Widen(buffer);
}

struct DeviceIds
{
    uint16_t vendor = 0, product = 0, revision = 0;
};

DeviceIds IdsOf(const Parent& parent)
{
    DeviceIds ids;
    const auto& d = parent.deviceDescriptor;
    if (d.size() >= 14)
    {
        ids.vendor = uint16_t(d[8] | d[9] << 8);
        ids.product = uint16_t(d[10] | d[11] << 8);
        ids.revision = uint16_t(d[12] | d[13] << 8);
    }
    return ids;
}

// What a function's PDO says of itself: the parent's ids with the function's first interface.
PdoIdentity FunctionIdentity(const Parent& parent, const Function& f)
{
    const DeviceIds ids = IdsOf(parent);
    const std::u16string base = HexId("USB\\VID_%04X&PID_%04X", ids.vendor, ids.product);
    const std::u16string mi = HexId("&MI_%02X", f.first());
    PdoIdentity id;
    id.deviceId = base + mi;
    id.instanceId = parent.instance + HexId("&%02X", f.first());
    id.hardwareIds = {base + HexId("&REV_%04X", ids.revision) + mi, base + mi};
    id.compatibleIds = {HexId("USB\\Class_%02x&SubClass_%02x&Prot_%02x", f.functionClass, f.functionSubClass,
                              f.functionProtocol),
                        HexId("USB\\Class_%02x&SubClass_%02x", f.functionClass, f.functionSubClass),
                        HexId("USB\\Class_%02x", f.functionClass)};
    id.description = f.name.empty() ? HexId("USB function (interface %02X)", f.first()) : f.name;
    id.location = HexId("Interface %02X", f.first());
    return id;
}

// The parent's capabilities, asked down the composite device's stack. PASSIVE_LEVEL.
NTSTATUS ParentCapabilities(Parent& parent, DEVICE_CAPABILITIES* caps)
{
    PIRP irp = IoAllocateIrp(parent.lower->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = caps;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(parent.lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS FunctionPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Function& f = *FunctionOf(device);
    Parent& parent = *f.parent;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    bool deleteAfter = false;
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
    {
        {
            std::lock_guard guard(parent.lock);
            f.started = true;
            f.power = PowerDeviceD0;
        }
        ReconcileDevicePower(parent, false); // a sleeping device wakes for a new function
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
    {
        {
            std::lock_guard guard(parent.lock);
            f.started = false;
        }
        EndFunctionWaits(f, STATUS_NO_SUCH_DEVICE);
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_REMOVE_DEVICE:
    {
        bool wasStarted, gone;
        {
            std::lock_guard guard(parent.lock);
            wasStarted = f.started;
            f.started = false;
            gone = parent.surpriseRemoved;
            deleteAfter = !f.present;
        }
        EndFunctionWaits(f, STATUS_NO_SUCH_DEVICE);
        KeWaitForSingleObject(&parent.callbacksDone, Executive, KernelMode, FALSE, nullptr);
        // A function removed on its own gives its interfaces back: its pipes end.
        if (wasStarted && !gone)
        {
            USBD_STATUS usbd;
            for (uint8_t number : f.interfaces)
                SelectInterfaceDown(parent, number, 0, nullptr, &usbd);
        }
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES:
    {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (!caps || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
        {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // A function has its parent's power capabilities; its address is its first interface.
        DEVICE_CAPABILITIES mine = *caps;
        status = ParentCapabilities(parent, &mine);
        if (!NT_SUCCESS(status))
            break;
        mine.Size = caps->Size;
        mine.Version = caps->Version;
        mine.Address = f.first();
        mine.RawDeviceOK = 0;
        mine.EjectSupported = 0;
        *caps = mine;
        break;
    }
    case IRP_MN_QUERY_ID:
    case IRP_MN_QUERY_DEVICE_TEXT:
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        AnswerPdoIdentityQuery(
            device, stack, [&] { return FunctionIdentity(parent, f); }, kTag, kTag, status, information);
        break;
    default:
        break;
    }
    Complete(irp, status, information);
    if (deleteAfter)
    {
        {
            std::lock_guard guard(parent.lock);
            f.pdo = nullptr;
        }
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS FunctionPower(PDEVICE_OBJECT device, PIRP irp)
{
    Function& f = *FunctionOf(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction)
    {
    case IRP_MN_SET_POWER:
        return FunctionSetPower(f, irp);
    case IRP_MN_QUERY_POWER:
        CompletePowerIrp(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    case IRP_MN_WAIT_WAKE:
        return FunctionWaitWake(f, irp);
    default:
    {
        NTSTATUS status = irp->IoStatus.Status;
        CompletePowerIrp(irp, status);
        return status;
    }
    }
}

NTSTATUS FunctionInternal(PDEVICE_OBJECT device, PIRP irp)
{
    Function& f = *FunctionOf(device);
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode)
    {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return FunctionUrb(f, irp);
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return FunctionIdle(f, irp);
    default:
        return PassDown(*f.parent, irp);
    }
}

// ---------------------------------------------------------------------------------------------
// The composite FDO

// Builds the functions of the device: descriptors read down the stack, the configuration
// selected with every interface in its default setting, one PDO per function. PASSIVE_LEVEL.
NTSTATUS StartParent(Parent& parent)
{
    if (pnp::Node node = pnp::NodeOf(parent.pdo))
    {
        std::u16string path = pnp::InstancePath(node);
        size_t slash = path.rfind(u'\\');
        parent.instance = slash == std::u16string::npos ? path : path.substr(slash + 1);
    }
    NTSTATUS status;
    std::optional<std::vector<uint8_t>> device =
        ReadDescriptor(parent, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, sizeof(USB_DEVICE_DESCRIPTOR), &status);
    if (!device)
        return status;
    std::optional<std::vector<uint8_t>> header =
        ReadDescriptor(parent, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, kConfigurationHeaderSize, &status);
    if (!header)
        return status;
    if (header->size() < kConfigurationHeaderSize)
        return STATUS_DEVICE_DATA_ERROR;
    const ULONG total = USHORT((*header)[2] | (*header)[3] << 8);
    if (total < kConfigurationHeaderSize)
        return STATUS_DEVICE_DATA_ERROR;
    // The header's wTotalLength (as a filter may have raised it) sizes the full request.
    std::optional<std::vector<uint8_t>> set =
        ReadDescriptor(parent, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, total, &status);
    if (!set)
        return status;
    if (set->size() < kConfigurationHeaderSize)
        return STATUS_DEVICE_DATA_ERROR;

    std::vector<std::unique_ptr<Function>> functions = GroupFunctions(*set);
    if (functions.empty())
        return STATUS_DEVICE_DATA_ERROR;

    // Select the configuration: every interface in its default setting.
    const size_t size = set->size();
    auto* copy =
        static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
    if (!copy)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(copy, set->data(), size);
    copy->wTotalLength = USHORT(size);
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (const auto& f : functions)
        for (uint8_t number : f->interfaces)
            if (PUSB_INTERFACE_DESCRIPTOR d =
                    USBD_ParseConfigurationDescriptorEx(copy, copy, number, 0, -1, -1, -1))
                list.push_back({d, nullptr});
    list.push_back({nullptr, nullptr});
    PURB select = USBD_CreateConfigurationRequestEx(copy, list.data());
    if (!select)
    {
        ExFreePoolWithTag(copy, kTag);
        return STATUS_DEVICE_DATA_ERROR;
    }
    status = CallUrb(parent, select);
    USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(select);
    ExFreePoolWithTag(copy, kTag);
    if (!NT_SUCCESS(status))
        return status;

    for (const auto& f : functions)
    {
        f->parent = &parent;
        f->descriptor = FunctionDescriptor(*set, *f);
        if (f->stringIndex)
        {
            NTSTATUS ignored;
            if (auto text = ReadDescriptor(parent, USB_STRING_DESCRIPTOR_TYPE, f->stringIndex,
                                           kLanguageEnglishUs, MAXIMUM_USB_STRING_LENGTH, &ignored))
                for (size_t i = 2; i + 1 < std::min<size_t>(text->size(), (*text)[0]); i += 2)
                    f->name.push_back(char16_t((*text)[i] | (*text)[i + 1] << 8));
        }
    }
    {
        std::lock_guard guard(parent.lock);
        parent.deviceDescriptor = std::move(*device);
        parent.configuration = std::move(*set);
        parent.configurationHandle = handle;
        parent.devicePower = PowerDeviceD0;
        if (!parent.functions.empty())
            return STATUS_SUCCESS; // restarted: the functions and their PDOs stay
        parent.functions = std::move(functions);
    }
    for (const auto& f : parent.functions)
    {
        PDEVICE_OBJECT pdo = nullptr;
        if (!NT_SUCCESS(IoCreateDevice(parent.driver, sizeof(FunctionExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE,
                                       &pdo)))
            continue;
        auto* ext = static_cast<FunctionExtension*>(pdo->DeviceExtension);
        ext->kind = CompositeObject::Function;
        ext->function = f.get();
        // A function's requests continue down the composite device's stack.
        pdo->StackSize = parent.fdo->StackSize;
        pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        std::lock_guard guard(parent.lock);
        f->pdo = pdo;
    }
    return STATUS_SUCCESS;
}

PDEVICE_RELATIONS FunctionRelations(Parent& parent)
{
    std::vector<PDEVICE_OBJECT> present;
    {
        std::lock_guard guard(parent.lock);
        for (const auto& f : parent.functions)
            if (f->present && f->pdo)
                present.push_back(f->pdo);
    }
    size_t size = FIELD_OFFSET(DEVICE_RELATIONS, Objects) +
                  std::max<size_t>(present.size(), 1) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kTag));
    if (!relations)
        return nullptr;
    relations->Count = ULONG(present.size());
    for (size_t i = 0; i < present.size(); ++i)
    {
        ObReferenceObject(present[i]);
        relations->Objects[i] = present[i];
    }
    return relations;
}

NTSTATUS ParentPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Parent& parent = *ParentOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
    {
        NTSTATUS status = ForwardAndWait(parent.lower, irp);
        if (NT_SUCCESS(status))
            status = StartParent(parent);
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
        {
            PDEVICE_RELATIONS relations = FunctionRelations(parent);
            if (!relations)
                return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_SURPRISE_REMOVAL:
    {
        std::lock_guard guard(parent.lock);
        parent.surpriseRemoved = true;
        for (const auto& f : parent.functions)
            f->present = false;
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_REMOVE_DEVICE:
    {
        irp->IoStatus.Status = STATUS_SUCCESS;
        {
            std::lock_guard guard(parent.lock);
            for (const auto& f : parent.functions)
                f->present = false;
        }
        CancelOwn(parent, parent.idle);
        CancelOwn(parent, parent.wake);
        NTSTATUS status = PassDown(parent, irp);
        // The parent record goes once nothing of its own is still under way on another thread:
        // its idle and wait-wake IRPs freed, no device power request in flight.
        KeWaitForSingleObject(&parent.ownReleased, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&parent.powerSettled, Executive, KernelMode, FALSE, nullptr);
        // The functions leave with their parent.
        std::vector<PDEVICE_OBJECT> pdos;
        {
            std::lock_guard guard(parent.lock);
            for (const auto& f : parent.functions)
                if (f->pdo)
                {
                    pdos.push_back(f->pdo);
                    f->pdo = nullptr;
                }
        }
        for (PDEVICE_OBJECT pdo : pdos)
            IoDeleteDevice(pdo);
        IoDetachDevice(parent.lower);
        IoDeleteDevice(device);
        delete &parent;
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    return PassDown(parent, irp);
}

// ---------------------------------------------------------------------------------------------
// Dispatch of the driver

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    return KindOf(device) == CompositeObject::Parent ? ParentPnp(device, irp) : FunctionPnp(device, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    if (KindOf(device) == CompositeObject::Function)
        return FunctionPower(device, irp);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ParentOf(device)->lower, irp);
}

NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp)
{
    if (KindOf(device) == CompositeObject::Function)
        return FunctionInternal(device, irp);
    return PassDown(*ParentOf(device), irp);
}

// A function's private device I/O control requests go to whatever answers them on the composite
// device's stack (the composite-level filter).
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    if (KindOf(device) == CompositeObject::Function)
        return PassDown(*FunctionOf(device)->parent, irp);
    return PassDown(*ParentOf(device), irp);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp)
{
    if (KindOf(device) == CompositeObject::Parent)
        return PassDown(*ParentOf(device), irp);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction)
    {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    auto* parent = new Parent;
    parent->fdo = fdo;
    parent->pdo = pdo;
    parent->driver = driver;
    KeInitializeEvent(&parent->powerSettled, NotificationEvent, TRUE);
    KeInitializeEvent(&parent->callbacksDone, NotificationEvent, TRUE);
    KeInitializeEvent(&parent->ownReleased, NotificationEvent, TRUE);
    parent->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!parent->lower)
    {
        delete parent;
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
    ext->kind = CompositeObject::Parent;
    ext->parent = parent;
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}

} // namespace

NTSTATUS CompositeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction)
        entry = DispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

} // namespace sim::usb::detail

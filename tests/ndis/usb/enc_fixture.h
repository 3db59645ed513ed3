// Helpers of the control-channel tests: a modem control handler that answers each command with one
// response of a chosen shape, control requests sent to a transport device as the pump sends them
// (with a record of their completion and its order), a mux sibling transport device on the same
// function, and waits on machine time.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ndis/data/mpusb.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/verifier.h"
#include "sim/modem/usbdevice.h"
#include "t1_fixture.h"
#include "vtioctl.h"

namespace enctest {

inline constexpr LONGLONG kMillisecond = 10'000;

// Answers every command with one response: the command itself, or ReplySize bytes that begin
// with the command (the rest a counting pattern); NoReply: nothing.
class EchoHandler : public sim::modem::ControlChannelHandler {
public:
    void OnEncapsulatedCommand(uint16_t interfaceNumber, std::span<const uint8_t> command,
                               std::vector<std::vector<uint8_t>>& replies) override
    {
        {
            std::lock_guard lock(mutex_);
            interfaces.push_back(interfaceNumber);
        }
        if (noReply)
            return;
        std::vector<uint8_t> reply(command.begin(), command.end());
        if (replySize != 0)
        {
            reply.resize(replySize);
            for (size_t i = command.size(); i < reply.size(); ++i)
                reply[i] = uint8_t(i);
        }
        replies.push_back(std::move(reply));
    }
    std::vector<uint16_t> Interfaces()
    {
        std::lock_guard lock(mutex_);
        return interfaces;
    }
    std::atomic<size_t> replySize{0};
    std::atomic<bool> noReply{false};

private:
    std::mutex mutex_;
    std::vector<uint16_t> interfaces;
};

// Completion order across every request of a test.
inline std::atomic<int>& CompletionClock()
{
    static std::atomic<int> clock{0};
    return clock;
}

// One control request to a transport device and what its completion saw.
struct Request {
    PIRP irp = nullptr;
    std::vector<UCHAR> buffer;
    std::atomic<int> completions{0};
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    int order = -1;
    KEVENT done;
    std::vector<UCHAR> Received() const
    {
        return std::vector<UCHAR>(buffer.begin(), buffer.begin() + (information <= buffer.size() ? information : 0));
    }
};

inline NTSTATUS OnRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* r = static_cast<Request*>(context);
    r->status = irp->IoStatus.Status;
    r->information = irp->IoStatus.Information;
    r->order = CompletionClock()++;
    ++r->completions;
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED; // the test frees it
}

// A SEND_CONTROL (the message as its input) or READ_CONTROL (Room bytes of output) request.
inline std::unique_ptr<Request> BuildControl(PDEVICE_OBJECT device, ULONG code, std::vector<UCHAR> bytes)
{
    auto r = std::make_unique<Request>();
    KeInitializeEvent(&r->done, NotificationEvent, FALSE);
    r->irp = IoAllocateIrp((CCHAR)(device->StackSize + 1), FALSE);
    r->buffer = std::move(bytes);
    r->irp->AssociatedIrp.SystemBuffer = r->buffer.empty() ? nullptr : r->buffer.data();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    const ULONG length = (ULONG)r->buffer.size();
    next->Parameters.DeviceIoControl.InputBufferLength = code == IOCTL_VTDEV_SEND_CONTROL ? length : 0;
    next->Parameters.DeviceIoControl.OutputBufferLength = code == IOCTL_VTDEV_READ_CONTROL ? length : 0;
    IoSetCompletionRoutine(r->irp, OnRequestDone, r.get(), TRUE, TRUE, TRUE);
    return r;
}

inline NTSTATUS Call(PDEVICE_OBJECT device, Request& r) { return USBMAIN_CallTransportDevice(device, r.irp); }

// Posts a READ_CONTROL request of Room bytes; it must stay pending.
inline std::unique_ptr<Request> PostRead(PDEVICE_OBJECT device, ULONG room = 4096)
{
    auto r = BuildControl(device, IOCTL_VTDEV_READ_CONTROL, std::vector<UCHAR>(room, 0xEE));
    EXPECT_EQ(Call(device, *r), STATUS_PENDING);
    return r;
}

inline bool WaitDone(Request& r, LONGLONG milliseconds = 30000)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -milliseconds * kMillisecond;
    return KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// Sends a message with SEND_CONTROL and waits for its completion; the completion status.
inline NTSTATUS SendMessage(PDEVICE_OBJECT device, std::vector<UCHAR> message)
{
    auto r = BuildControl(device, IOCTL_VTDEV_SEND_CONTROL, std::move(message));
    Call(device, *r);
    EXPECT_TRUE(WaitDone(*r));
    EXPECT_EQ(r->completions.load(), 1);
    EXPECT_EQ(r->information, 0u);
    const NTSTATUS status = r->status;
    IoFreeIrp(r->irp);
    return status;
}

inline void Free(Request& r)
{
    IoFreeIrp(r.irp);
    r.irp = nullptr;
}

// A message of Length bytes whose first two bytes say which one it is.
inline std::vector<UCHAR> Message(USHORT id, size_t length = 24)
{
    std::vector<UCHAR> m(length < 2 ? 2 : length);
    m[0] = UCHAR(id & 0xFF);
    m[1] = UCHAR(id >> 8);
    for (size_t i = 2; i < m.size(); ++i)
        m[i] = UCHAR(id + i);
    return m;
}

// Polls a condition every millisecond of machine time, at most Milliseconds.
inline bool WaitUntil(const std::function<bool()>& condition, LONGLONG milliseconds = 30000)
{
    LARGE_INTEGER step;
    step.QuadPart = -kMillisecond;
    for (LONGLONG waited = 0; waited <= milliseconds; ++waited)
    {
        if (condition())
            return true;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    return condition();
}

// Lets machine time pass (every thread gets to run out what it is doing).
inline void Pass(LONGLONG milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -milliseconds * kMillisecond;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

inline LONG Counter(PDEVICE_OBJECT device)
{
    return __atomic_load_n(UsbResponseCounter(UsbExtension(device)), __ATOMIC_SEQ_CST);
}

// A transport device for mux interface Interface of the function the adapter's device drives: it
// shares the function's control endpoint and, through the event table, its interrupt pipe. It runs
// its own dispatch thread and its (pipe-less) interrupt thread for its completion list.
inline PDEVICE_OBJECT StartMuxSibling(MiniportAdapter* adapter, UCHAR interfaceNumber, UCHAR base, ULONG64 key)
{
    sim::verifier::DriverScope scope(g_Mp.DriverObject);
    PDEVICE_OBJECT device = USBMAIN_CreateTransportDevice(adapter, adapter->PhysicalDevice, adapter->FunctionalDevice,
                                                          adapter->NextLowerDevice, 0);
    if (device == nullptr)
        return nullptr;
    TransportDeviceExtension* ext = UsbExtension(device);
    ext->Adapter = adapter;
    ext->DriverObject = g_Mp.DriverObject;
    for (PDRIVER_DISPATCH& entry : ext->DispatchTable.Major)
        entry = USBDSP_DispatchDefault;
    ext->DispatchTable.Major[IRP_MJ_DEVICE_CONTROL] = USBDSP_DispatchQueued;
    ext->DataInterface = interfaceNumber;
    ext->ControlInterface = interfaceNumber;
    ext->EcmControlInterface = 0;
    ext->InterruptPipe = kUsbNoPipe;
    ext->Mux.InterfaceNumber = interfaceNumber;
    ext->Mux.BaseInterface = base;
    ext->Mux.MuxFlag = 1;
    ext->Mux.DeviceKey = key;
    USBMAIN_ChangeDeviceState(ext, kUsbStateUsable, 0);
    EXPECT_EQ(USBINT_StartInterruptThread(device), STATUS_SUCCESS);
    EXPECT_EQ(USBDSP_StartDispatchThread(device), STATUS_SUCCESS);
    return device;
}

inline void StopMuxSibling(PDEVICE_OBJECT device)
{
    sim::verifier::DriverScope scope(g_Mp.DriverObject);
    TransportDeviceExtension* ext = UsbExtension(device);
    USBDSP_StopDispatchThread(ext, "test");
    USBINT_StopInterruptThread(ext, "test");
    USBUTL_FreeDeviceResources(device);
    IoDeleteDevice(device);
}

// A transport machine with the echo handler on the network function, a started transport device,
// and the event table emptied at the end.
class ChannelTest : public ::testing::Test {
protected:
    void Start(sim::modem::Profile profile = t1test::NetworkProfile())
    {
        m.Plug(std::move(profile));
        echo = std::make_shared<EchoHandler>();
        m.usb().SetControlHandler(0, echo);
        device = m.Start();
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override
    {
        for (PDEVICE_OBJECT sibling : siblings)
            StopMuxSibling(sibling);
        if (device != nullptr)
            m.Stop(device);
        sim::verifier::DriverScope scope(g_Mp.DriverObject);
        USBEVT_FreeRecord(nullptr);
    }
    NTSTATUS Bind(PDEVICE_OBJECT target, ULONG64 key)
    {
        sim::verifier::DriverScope scope(g_Mp.DriverObject);
        return USBEVT_BindDevice(target, reinterpret_cast<PDEVICE_OBJECT>(key));
    }

    t1test::TransportMachine m;
    std::shared_ptr<EchoHandler> echo;
    PDEVICE_OBJECT device = nullptr;
    std::vector<PDEVICE_OBJECT> siblings;
};

} // namespace enctest

// The interrupt pipe as the modem drives it: notifications of any shape through the real pipe, a
// device that stalls or fails the pipe (three failures pause the reading, a resume allows one
// more, a disconnected device pauses at once), and the recorded transfer status.
#include <gtest/gtest.h>

#include <vector>

#include "../../../common/vtcommon.h"
#include "int_support.h"
#include "ndis/data/mpusb.h"
#include "sim/kernel/verifier.h"
#include "t1_fixture.h"

namespace {

using inttest::Barrier;
using inttest::WaitUntil;
using t1test::Ext;
using t1test::TransportMachine;

class InterruptPipe : public ::testing::Test {
protected:
    void SetUp() override { m_.Plug(t1test::NetworkProfile()); }
    void Start()
    {
        TransportMachine::Configured c = m_.Configure();
        device_ = c.device;
        ASSERT_NE(device_, nullptr);
        ASSERT_EQ(c.status, STATUS_SUCCESS);
        // As the layer's initialisation leaves it: started and ready.
        USBMAIN_ChangeDeviceState(&ext(), kUsbStateUsable, 0);
        interrupt_ = *m_.usb().layout().functions[0].interruptIn;
        resetsAtStart_ = m_.usb().counters().pipeResets;
    }
    void TearDown() override
    {
        // The record goes after the device: until its interrupt thread has ended, a notification
        // may still be setting one of the record's events.
        InterfaceEventRecord* record = key_bound_ ? USBEVT_FindRecord(&key_) : nullptr;
        if (device_ != nullptr)
        {
            sim::verifier::DriverScope scope(g_Mp.DriverObject);
            USBMAIN_DeleteTransportDevice(device_);
        }
        if (record != nullptr)
            USBEVT_FreeRecord(record);
    }
    // Binds the device to an event-table record, so that responses counted there are not fetched
    // by its dispatch thread, which watches its own counter.
    void Bind()
    {
        ASSERT_NE(USBEVT_GetOrCreateRecord(&key_), nullptr);
        key_bound_ = true;
        ext().EventTableKey = reinterpret_cast<PDEVICE_OBJECT>(&key_);
        ext().EventTableBound = 1;
    }
    TransportDeviceExtension& ext() { return Ext(device_); }
    size_t Pending() { return m_.bus().PendingTransfers(m_.port()); }
    uint64_t Resets() { return m_.usb().counters().pipeResets - resetsAtStart_; }
    // The interrupt thread counts with interlocked operations: read whole.
    LONG Counter(ULONG interfaceNumber) { return ReadNoFence(USBEVT_GetCounter(device_, interfaceNumber)); }

    TransportMachine m_;
    PDEVICE_OBJECT device_ = nullptr;
    uint8_t interrupt_ = 0;
    uint64_t resetsAtStart_ = 0;
    int key_ = 0;
    bool key_bound_ = false;
};

TEST_F(InterruptPipe, NotificationsOfAnyShapeAreReadOneTransferAtATime)
{
    Start();
    Bind();
    const std::vector<std::vector<uint8_t>> odd = {
        {},                                       // a zero-length packet
        {0xA1, 0x01, 0x00},                       // cut in the header
        {0xA1, 0x01, 0, 0, 0x80, 0, 0},           // one byte short
        {0xA1, 0x2A, 0, 0, 0x80, 0, 8, 0, 0, 0},  // speed change without its rates
        std::vector<uint8_t>(40, 0x5A),           // longer than a packet: three transfers of junk
        {0xA1, 0x01, 0, 0, 0xFF, 0, 0, 0},        // interface 255
    };
    for (const auto& bytes : odd)
        ASSERT_TRUE(m_.usb().QueueRawNotification(0, bytes));
    // Two well-formed announcements naming a mux interface, one with data bytes.
    ASSERT_TRUE(m_.usb().QueueRawNotification(0, std::vector<uint8_t>{0xA1, 0x01, 0, 0, 0x80, 0, 0, 0}));
    ASSERT_TRUE(m_.usb().QueueRawNotification(0, std::vector<uint8_t>{0xA1, 0x01, 0, 0, 0x80, 0, 2, 0, 7, 7}));
    ASSERT_TRUE(WaitUntil([&] { return m_.usb().QueuedInBytes(interrupt_) == 0 && Counter(0x80) == 2; }));
    ASSERT_TRUE(Barrier(ext()));
    EXPECT_EQ(Counter(0x80), 2);
    EXPECT_EQ(KeReadStateEvent(USBEVT_GetEvent(device_, 0x80)), 1);
    EXPECT_EQ(Counter(0), 0);
    EXPECT_EQ(ext().InterruptStatus, STATUS_SUCCESS);
    EXPECT_EQ(Resets(), 0u) << "short and junk transfers are no failures";
    EXPECT_EQ(ReadUCharNoFence(&ext().InterruptIrpPending), 1) << "reading goes on";
}

TEST_F(InterruptPipe, ThreeFailuresPauseTheReadingAndAResumeAllowsOneMore)
{
    sim::modem::EndpointFault stall;
    stall.action = sim::modem::FaultAction::Stall;
    stall.whenIdle = true;
    stall.count = 0; // every transfer
    Start();
    // The transfer already posted is cancelled first: had the stall reached it before the pause,
    // it would count as one more failure. The transfers after the resume meet the stall.
    USBINT_PauseInterruptReading(&ext(), TRUE, FALSE, "test");
    stall.endpoint = interrupt_;
    m_.usb().AddFault(stall);
    USBINT_ResumeInterruptReading(&ext(), "test");

    // Each failure on the started and ready device resets the pipe; the third pauses the reading.
    ASSERT_TRUE(WaitUntil([&] { return Resets() >= 3; }));
    ASSERT_TRUE(Barrier(ext()));
    EXPECT_EQ(Resets(), 3u);
    EXPECT_EQ(ReadUCharNoFence(&ext().InterruptIrpPending), 0);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_NE(ext().InterruptStatus, STATUS_SUCCESS);

    // The counts survive a resume: the next failure pauses again at once.
    USBINT_ResumeInterruptReading(&ext(), "test");
    ASSERT_TRUE(WaitUntil([&] { return Resets() >= 4; }));
    ASSERT_TRUE(Barrier(ext()));
    EXPECT_EQ(Resets(), 4u);
    EXPECT_EQ(Pending(), 0u);

    // A device that answers again: after a resume the reading goes on.
    m_.usb().ClearFaults();
    USBINT_ResumeInterruptReading(&ext(), "test");
    ASSERT_TRUE(WaitUntil([&] { return Pending() == 1; })) << "resets " << Resets();
    EXPECT_EQ(ext().InterruptStatus, STATUS_SUCCESS) << "a resume clears the recorded status";
    Bind();
    ASSERT_TRUE(m_.usb().QueueRawNotification(0, std::vector<uint8_t>{0xA1, 0x01, 0, 0, 0x80, 0, 0, 0}));
    ASSERT_TRUE(WaitUntil([&] { return Counter(0x80) == 1; }));
}

TEST_F(InterruptPipe, ADisconnectedDevicePausesTheReadingAtTheFirstFailure)
{
    sim::usb::UrbFault fault;
    fault.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    fault.irpStatus = STATUS_DEVICE_NOT_CONNECTED;
    fault.usbdStatus = USBD_STATUS_DEVICE_GONE;
    fault.synchronous = false;
    m_.bus().AddUrbFault(m_.port(), fault);
    Start();
    // The first transfer ends with the fault when the device answers it.
    ASSERT_TRUE(m_.usb().NotifyNetworkConnection(0, true));
    ASSERT_TRUE(WaitUntil([&] { return Resets() >= 1; }));
    ASSERT_TRUE(Barrier(ext()));
    EXPECT_EQ(Resets(), 1u);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(ext().InterruptStatus, STATUS_NO_SUCH_DEVICE) << "a device-gone URB status is recorded as gone";
    EXPECT_TRUE(USBMAIN_IsDeviceGone(device_));
}

TEST_F(InterruptPipe, ADisconnectNotificationTakesTheControlLinkDown)
{
    Start();
    m_.adapter()->ControlLinkDown = 0;
    ASSERT_TRUE(m_.usb().NotifyNetworkConnection(0, true));
    ASSERT_TRUE(WaitUntil([&] { return m_.usb().QueuedInBytes(interrupt_) == 0; }));
    ASSERT_TRUE(Barrier(ext()));
    EXPECT_EQ(m_.adapter()->ControlLinkDown, 0);
    ASSERT_TRUE(m_.usb().NotifyNetworkConnection(0, false));
    // The flag is the interrupt thread's plain write: the first look comes after a delay, which
    // ends only once every machine thread has blocked, so it never meets the write half-way.
    LARGE_INTEGER settle;
    settle.QuadPart = -10000LL; // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    ASSERT_TRUE(WaitUntil([&] { return m_.adapter()->ControlLinkDown == 1; }));
}

} // namespace

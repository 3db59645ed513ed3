// The interrupt thread and the serial events: the event/line state word and the modem status byte
// as producers report to them, notifications from the modem turned into WAIT_ON_MASK results and
// GET_MODEMSTATUS, malformed notifications, the error limit of the interrupt pipe, the completion
// queues completed by the thread, and the thread's and pipe's stop.
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/verifier.h"
#include "sim/modem/cdc.h"
#include "sim/modem/serialfn.h"
#include "support/kthread.h"
#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::FakePort;
using sertest::SerialPortTest;
using sertest::SerialUsbTest;
namespace cdc = sim::modem::cdc;

constexpr uint16_t kAtControlInterface = 0;

void SleepMs(LONGLONG ms)
{
    sim::clock::SleepFor(ms * sim::clock::kMillisecond);
}

// Waits (in simulated time, 10 ms a step, up to 20 s) until the condition holds.
template <typename Condition>
bool WaitFor(Condition condition)
{
    // 2000 steps of 10 ms make the 20 s. Unlike sertest::WaitUntil the outcome is returned, so a
    // timeout can fail the test.
    for (int i = 0; i < 2000; ++i)
    {
        if (condition())
            return true;
        SleepMs(10);
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return condition();
}

ULONG StateOf(PortDeviceExtension& port)
{
    KIRQL irql;
    KeAcquireSpinLock(&port.EventLock, &irql);
    // Read under EventLock so that an update made under that lock is seen either whole or not at
    // all.
    const ULONG state = port.EventBits;
    KeReleaseSpinLock(&port.EventLock, irql);
    return state;
}

// ---- The event/line state word, without completions.

struct EventCase
{
    const char* what;
    ULONG before; // state word
    ULONG bits;
    ULONG mask;
    ULONG events;  // returned
    ULONG after;   // state word
    UCHAR modem;   // modem status byte after (0xFF: unchanged from 0xEE)
};

class SerialEventStateTest : public ::testing::TestWithParam<EventCase>
{
  protected:
    // Not named in the test body, but as a member it exists before the body creates its FakePort
    // and outlives it.
    sim::Kernel kernel_;
};

TEST_P(SerialEventStateTest, UpdatesTheWordAndTheModemStatus)
{
    // Each row starts from its own word and makes one call, then checks the three results: the
    // events returned, the word left behind and the modem status byte. 0xEE is a marker no row
    // expects to be computed, so a needless rebuild shows up.
    const EventCase& c = GetParam();
    FakePort port;
    port->EventBits = c.before;
    port->ModemStatus = 0xEE; // rebuilt only when a line changed
    EXPECT_EQ(SERUTL_ProcessSerialEvents(port.get(), c.bits, c.mask, TRUE), c.events) << c.what;
    EXPECT_EQ(port->EventBits, c.after) << c.what;
    EXPECT_EQ(port->ModemStatus, c.modem == 0xFF ? 0xEE : c.modem) << c.what;
}

// Line bits are returned when they change, while other kept bits are returned again at each
// update. Row 3: 0x38 has DCD, DSR and CTS on; reporting DCD alone returns the change 0x18 (DSR
// and CTS), leaves 0x20 and gives status 0x80. Row 7: 0x19 already holds a received character;
// adding TXEMPTY (0x04) returns 0x05 and leaves 0x1D, and the unchanged line bits 0x18 are not
// returned. The 80 % event, 0x400, is returned but not stored.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialEventStateTest,
    ::testing::Values(
        EventCase{"DSR on, DCD off: CTS follows", 0, SERIAL_EV_DSR, kSerSerialStateMask, 0x18, 0x18, 0x30},
        EventCase{"DCD and DSR on", 0, SERIAL_EV_DSR | SERIAL_EV_RLSD, kSerSerialStateMask, 0x38, 0x38, 0xB0},
        EventCase{"DSR drops with CTS", 0x38, SERIAL_EV_RLSD, kSerSerialStateMask, 0x18, 0x20, 0x80},
        EventCase{"ring is a line", 0x18, SERIAL_EV_DSR | SERIAL_EV_RING, kSerSerialStateMask, 0x100, 0x118, 0x70},
        EventCase{"framing only changes nothing", 0x18, SERIAL_EV_DSR | SERIAL_EV_ERR, kSerSerialStateMask, 0, 0x18,
                  0xFF},
        EventCase{"a received character is kept for later", 0x18, SERIAL_EV_RXCHAR, SERIAL_EV_RXCHAR, 0x01, 0x19,
                  0xFF},
        EventCase{"kept events come with the next update", 0x19, SERIAL_EV_TXEMPTY, SERIAL_EV_TXEMPTY, 0x05, 0x1D,
                  0xFF},
        EventCase{"80 % full is reported once", 0x18, SERIAL_EV_RX80FULL, SERIAL_EV_RX80FULL, 0x400, 0x18, 0xFF},
        EventCase{"a forced check changes nothing", 0x19, 0, 0, 0x01, 0x19, 0xFF},
        EventCase{"bits above the word are dropped", 0, 0x10000 | SERIAL_EV_RXFLAG, 0xFFFFFFFF, 0x02, 0x02,
                  0xFF}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Producers on several threads at once (read engine, write completion, interrupt thread): every
// update lands, none overwrites another's.
TEST(SerialEventProducers, ConcurrentProducersLoseNoEvent)
{
    sim::Kernel kernel;
    FakePort port;
    // One bit per producer, each updated by one thread alone, so a bit that goes missing can only
    // have been overwritten by another thread's update.
    constexpr std::array<ULONG, 4> kBits = {SERIAL_EV_RXCHAR, SERIAL_EV_TXEMPTY, SERIAL_EV_RXFLAG, SERIAL_EV_EVENT1};
    constexpr int kRounds = 2000;
    std::atomic<int> missing{0};
    {
        std::vector<std::unique_ptr<sim::test::Thread>> threads;
        for (ULONG bit : kBits)
        {
            threads.push_back(std::make_unique<sim::test::Thread>([&port, bit, &missing] {
                for (int i = 0; i < kRounds; ++i)
                {
                    // The returned events must contain the bit just set, whatever the other
                    // threads did to the word in between.
                    if ((SERUTL_ProcessSerialEvents(port.get(), bit, bit, TRUE) & bit) == 0)
                        ++missing;
                    // Offers the bit as off, under a mask that covers only this bit, so the word
                    // keeps being written while the neighbours update theirs.
                    SERUTL_ProcessSerialEvents(port.get(), 0, bit, TRUE);
                }
                // Ends with the bit on, which the final check of the whole word relies on.
                SERUTL_ProcessSerialEvents(port.get(), bit, bit, TRUE);
            }));
        }
        // A line producer at the same time: the line bits must end as it left them.
        threads.push_back(std::make_unique<sim::test::Thread>([&port] {
            // Even rounds report DCD, odd ones DSR. With 2000 rounds the last index is 1999, so
            // DSR and the CTS that follows it remain: 0x30 in the status byte. An odd kRounds
            // would end on DCD and break the checks below.
            for (int i = 0; i < kRounds; ++i)
                SERUTL_ProcessSerialEvents(port.get(), (i & 1) ? SERIAL_EV_DSR : SERIAL_EV_RLSD, kSerSerialStateMask,
                                           TRUE);
        }));
        // The word is judged only when no producer is running any more.
        for (auto& thread : threads)
            thread->Join();
    }
    EXPECT_EQ(missing.load(), 0) << "an update that set a bit did not report it";
    EXPECT_EQ(StateOf(*port), ULONG(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY | SERIAL_EV_RXFLAG | SERIAL_EV_EVENT1 |
                                    SERIAL_EV_DSR | SERIAL_EV_CTS));
    EXPECT_EQ(port->ModemStatus, SERIAL_MSR_DSR | SERIAL_MSR_CTS);
}

// ---- Whole machine: the AT port (CDC, with an interrupt pipe) and what the modem signals.

class SerialInterruptTest : public SerialPortTest
{
  protected:
    void Install(std::vector<sim::registry::Value> driverKey = {})
    {
        std::vector<sertest::SerialInstall> installs = sertest::DefaultSerialInstalls();
        // The values go to the first entry, the AT port on COM3; the other two ports keep their
        // defaults.
        installs[0].driverKey = std::move(driverKey);
        SerialPortTest::Install(installs);
        usb_ = Plug();
        // Looked up after the plug, because the index comes from the plugged modem's own model.
        // Tests pass it to SetLines, SetConnectionSpeed and Deliver.
        at_ = *Serial().FunctionOf(sim::modem::FunctionRole::AtPort);
    }

    HANDLE Open()
    {
        HANDLE handle = nullptr;
        EXPECT_EQ(machine_->OpenComPort(u"COM3", &handle), STATUS_SUCCESS);
        return handle;
    }

    // Searches the port list at each call and follows the result unchecked, so Install must have
    // brought up COM3 first.
    PortDeviceExtension& Port() { return *SerPortExtension(PortDevice(u"COM3")); }
    sim::modem::UsbDevice& Usb() { return bus_->ModemOf(usb_).usb(); }
    sim::modem::SerialModel& Serial() { return bus_->ModemOf(usb_).UseSerial(); }

    NTSTATUS Ioctl(HANDLE handle, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength)
    {
        ULONG returned = 0;
        return machine_->DeviceIoControl(handle, code, in, inLength, out, outLength, &returned);
    }

    ULONG ModemStatus(HANDLE handle)
    {
        // Starts with all bits set, so a request that wrote nothing cannot pass for "all lines
        // off", which is 0.
        ULONG value = 0xFFFFFFFF;
        EXPECT_EQ(Ioctl(handle, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &value, sizeof(value)), STATUS_SUCCESS);
        return value;
    }

    void SetWaitMask(HANDLE handle, ULONG mask)
    {
        EXPECT_EQ(Ioctl(handle, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), nullptr, 0), STATUS_SUCCESS);
    }

    // A WAIT_ON_MASK on a machine thread of its own, parked once Park returns.
    struct MaskWait
    {
        // Atomic because Park and the tests read it while the thread may still be running.
        // returned and value are plain and must wait for the join.
        std::atomic<NTSTATUS> status{STATUS_PENDING};
        ULONG returned = 0;
        ULONG value = 0xFFFFFFFF;
        std::optional<sim::test::Thread> thread;
    };
    // Returns once the request is parked (or already ended).
    void Park(HANDLE handle, MaskWait& wait)
    {
        // The thread writes through a reference to wait, so that object has to live until the
        // thread has ended.
        wait.thread.emplace([this, handle, &wait] {
            wait.status = machine_->DeviceIoControl(handle, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &wait.value,
                                                    sizeof(wait.value), &wait.returned);
        });
        PortDeviceExtension& port = Port();
        EXPECT_TRUE(WaitFor([&port, &wait] {
            KIRQL irql;
            KeAcquireSpinLock(&port.EventLock, &irql);
            const bool parked = port.WaitOnMaskIrp != nullptr;
            KeReleaseSpinLock(&port.EventLock, irql);
            // The second condition covers a wait that is answered at once: it might never be seen
            // in the slot, and the loop would run into its 20 s limit.
            return parked || wait.status != STATUS_PENDING;
        }));
    }
    // Waits until the interrupt thread has decoded (or dropped) this many notifications in all.
    void WaitNotifications(LONG count)
    {
        PortDeviceExtension& port = Port();
        ASSERT_TRUE(WaitFor([&port, count] {
            // The count is a total since the port came up, not an increase, so tests add what they
            // expect to the values they read before.
            return ReadNoFence(&port.InterruptNotifications) + ReadNoFence(&port.InterruptDiscarded) >= count;
        }));
    }

    // A SERIAL_STATE with this UART bitmap on the AT port's interrupt endpoint.
    void SerialState(uint16_t bits) { ASSERT_TRUE(Usb().NotifySerialState(kAtControlInterface, bits)); }

    sim::usb::Port usb_ = 0;
    size_t at_ = 0;
};

struct NotificationCase
{
    const char* what;
    std::vector<uint16_t> states; // SERIAL_STATE bitmaps, in order
    ULONG waitMask;
    ULONG value;  // the WAIT_ON_MASK result
    ULONG modem;  // GET_MODEMSTATUS afterwards
};

class SerialNotificationTable : public SerialInterruptTest, public ::testing::WithParamInterface<NotificationCase>
{
};

TEST_P(SerialNotificationTable, SerialStateBecomesWaitOnMaskResultAndModemStatus)
{
    const NotificationCase& c = GetParam();
    Install();
    HANDLE at = Open();
    // Gives the starting point: the changes seen later come from this test's notifications.
    EXPECT_EQ(ModemStatus(at), 0u) << "all lines off after open";
    SetWaitMask(at, c.waitMask);
    MaskWait wait;
    // Parked before the first notification, so the result comes from a completion by the interrupt
    // thread and not from state found when the request arrived.
    Park(at, wait);
    for (uint16_t bits : c.states)
        SerialState(bits);
    wait.thread->Join();
    EXPECT_EQ(wait.status, STATUS_SUCCESS) << c.what;
    // Four bytes, one ULONG of events.
    EXPECT_EQ(wait.returned, 4u) << c.what;
    EXPECT_EQ(wait.value, c.value) << c.what;
    EXPECT_EQ(ModemStatus(at), c.modem) << c.what;
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
}

// Value and status use different bits: DSR alone gives events 0x18 (DSR 0x10, CTS 0x08) and status
// 0x30 (0x20 and 0x10). In the framing row the first notification must not end the wait although
// the mask contains ERR; only DSR does. In the last row DCD updates the lines but leaves the
// request parked; DSR then ends it with 0x10 alone, as CTS is outside the mask, while the status
// shows all three lines, 0xB0.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialNotificationTable,
    ::testing::Values(
        NotificationCase{"DSR on, DCD off", {cdc::kSerialStateDsr}, 0x38, 0x18, 0x30},
        NotificationCase{"DCD and DSR", {cdc::kSerialStateDcd | cdc::kSerialStateDsr}, 0x38, 0x38, 0xB0},
        NotificationCase{"DCD alone, only DCD asked for", {cdc::kSerialStateDcd}, SERIAL_EV_RLSD, SERIAL_EV_RLSD,
                         0x80},
        NotificationCase{"ring", {cdc::kSerialStateRing}, SERIAL_EV_RING, SERIAL_EV_RING, 0x40},
        NotificationCase{"break is no modem line", {cdc::kSerialStateBreak}, SERIAL_EV_BREAK, SERIAL_EV_BREAK, 0},
        NotificationCase{"framing and parity are masked out",
                         {cdc::kSerialStateFraming | cdc::kSerialStateParity, cdc::kSerialStateDsr},
                         SERIAL_EV_ERR | SERIAL_EV_DSR, SERIAL_EV_DSR, 0x30},
        NotificationCase{"a change outside the mask waits for one inside",
                         {cdc::kSerialStateDcd, cdc::kSerialStateDcd | cdc::kSerialStateDsr}, SERIAL_EV_DSR,
                         SERIAL_EV_DSR, 0xB0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(SerialInterruptTest, AfterOpenTheLineStateIsDerivedAfreshAndALaterWaitNeedsARealChange)
{
    Install();
    HANDLE at = Open();
    SetWaitMask(at, SERIAL_EV_DSR);
    MaskWait first;
    Park(at, first);
    ASSERT_TRUE(Serial().SetLines(at_, cdc::kSerialStateDsr));
    first.thread->Join();
    EXPECT_EQ(first.value, ULONG(SERIAL_EV_DSR));
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
    // The port may see the close a little later than the application, so the second open waits
    // until the port itself reads as closed.
    ASSERT_TRUE(WaitFor([this] { return ReadUCharNoFence(&Port().Open) == 0; }));

    // DSR is still on: the new handle's first look sees it as a change.
    at = Open();
    // Must be read before the modem status is asked for, since that request is what clears the
    // flag.
    EXPECT_NE(ReadUShortNoFence(&Port().State) & kSerStateFirstOpen, 0);
    EXPECT_EQ(ModemStatus(at), 0x30u);
    EXPECT_EQ(ReadUShortNoFence(&Port().State) & kSerStateFirstOpen, 0) << "derived once";
    SetWaitMask(at, SERIAL_EV_DSR);
    MaskWait later;
    Park(at, later);
    SerialState(cdc::kSerialStateDsr | cdc::kSerialStateDcd); // DSR unchanged
    // Waits for DCD in the state word as proof that the notification was handled. Without it the
    // pending check below could pass merely because it ran too early.
    ASSERT_TRUE(WaitFor([this] { return (StateOf(Port()) & SERIAL_EV_RLSD) != 0; }));
    EXPECT_EQ(later.status, STATUS_PENDING) << "no change of a line in the mask yet";
    // DSR goes off while DCD stays on. A line that drops counts as a change too, and CTS goes with
    // it, which leaves 0x80.
    SerialState(cdc::kSerialStateDcd);
    later.thread->Join();
    EXPECT_EQ(later.status, STATUS_SUCCESS);
    EXPECT_EQ(later.value, ULONG(SERIAL_EV_DSR));
    EXPECT_EQ(ModemStatus(at), 0x80u);
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
}

TEST_F(SerialInterruptTest, TruncatedAndUnknownNotificationsAreIgnored)
{
    Install();
    HANDLE at = Open();
    // DSR on, then off again: the notification buffer still holds the bitmap 0x0002.
    SerialState(cdc::kSerialStateDsr);
    SerialState(0);
    // Both changes must be decoded before the mask is set; otherwise a late one could end the wait
    // that is meant for the last notification.
    WaitNotifications(2);
    SetWaitMask(at, SERIAL_EV_DSR | SERIAL_EV_RLSD);
    MaskWait wait;
    Park(at, wait);
    // Base values for the counts below, taken once the earlier notifications are known to be done.
    const LONG discarded = ReadNoFence(&Port().InterruptDiscarded);
    const LONG handled = ReadNoFence(&Port().InterruptNotifications);
    // A notification starts with 8 bytes, the last two giving the length of the data. The rows
    // bring 8 and 9 of 10 bytes, 12 of 16, and 3 of the 8 header bytes; the fifth is complete at
    // 10 bytes but has a code the driver does not know.
    const std::vector<std::vector<uint8_t>> bad = {
        {0xA1, cdc::SerialState, 0, 0, 0, 0, 2, 0},                        // header only
        {0xA1, cdc::SerialState, 0, 0, 0, 0, 2, 0, 0x02},                  // one byte of the bitmap
        {0xA1, cdc::ConnectionSpeedChange, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0},  // half the rates
        {0xA1, cdc::SerialState, 0},                                       // a broken header
        {0xA1, 0x55, 0, 0, 0, 0, 2, 0, 0x02, 0},                           // unknown
    };
    for (const auto& bytes : bad)
        ASSERT_TRUE(Usb().QueueRawNotification(kAtControlInterface, bytes));
    // A good notification behind the bad ones. Had one of those been decoded with the old bitmap,
    // DSR would have ended the wait first and the value would differ.
    SerialState(cdc::kSerialStateDcd);
    wait.thread->Join();
    EXPECT_EQ(wait.status, STATUS_SUCCESS);
    EXPECT_EQ(wait.value, ULONG(SERIAL_EV_RLSD)) << "DSR was not read from stale bytes";
    // Each transfer counts once: the dropped ones as discarded, only the last as handled.
    WaitNotifications(handled + discarded + LONG(bad.size()) + 1);
    EXPECT_EQ(ReadNoFence(&Port().InterruptDiscarded), discarded + LONG(bad.size()));
    EXPECT_EQ(ReadNoFence(&Port().InterruptNotifications), handled + 1);
    EXPECT_EQ(ModemStatus(at), 0x80u);
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
}

TEST_F(SerialInterruptTest, TransferErrorsUpToTheLimitPauseThePipeUntilTheNextOpen)
{
    constexpr ULONG kLimit = 6;
    // Sets the error limit through the driver key, where the port reads it at start, and turns on
    // the trace output whose lines are counted below.
    Install({sertest::DwordValue(u"VTDriverRetriesOnError", kLimit), sertest::DwordValue(u"VTDriverDebugMask", 0xFF)});
    // Opened before the faults, so that no warning about a failed transfer is missed.
    sim::trace::Session session(kVtTraceUsb, TRACE_LEVEL_WARNING);
    PortDeviceExtension& port = Port();
    const USBD_INTERFACE_INFORMATION* control = port.Interfaces[port.ControlInterface];
    ASSERT_NE(control, nullptr);
    HANDLE at = Open();
    // The open's resumes are served (they start the counts afresh) and a transfer waits.
    ASSERT_TRUE(WaitFor([&port] {
        return ReadUCharNoFence(&port.InterruptIrpOutstanding) != 0 && KeReadStateEvent(&port.ResumePipeEvent) == 0;
    }));
    sim::modem::EndpointFault fault;
    // Takes the address from the port's own pipe information, so the fault hits the endpoint the
    // interrupt thread reads.
    fault.endpoint = control->Pipes[port.InterruptPipeIndex].EndpointAddress;
    // Exactly as many faults as the limit allows. One transfer more would succeed and deliver the
    // queued DSR, so a pipe that failed to pause would show in the status check after the long
    // sleep.
    fault.count = kLimit;
    Usb().AddFault(fault);
    // The notification meets every failing transfer and stays queued.
    SerialState(cdc::kSerialStateDsr);
    ASSERT_TRUE(WaitFor([] { return sim::trace::Contains("interrupt pipe paused: transfer error limit"); }));
    EXPECT_NE(ReadUCharNoFence(&port.InterruptPipePaused), 0);
    EXPECT_EQ(sim::trace::CountContaining("interrupt transfer failed"), kLimit);
    SleepMs(2000);
    EXPECT_EQ(ModemStatus(at), 0u) << "a paused pipe submits nothing";
    EXPECT_EQ(ReadUCharNoFence(&port.InterruptIrpOutstanding), 0);

    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
    // The port must have seen the close, or the open that follows would not count as a new one.
    ASSERT_TRUE(WaitFor([&port] { return ReadUCharNoFence(&port.Open) == 0; }));
    at = Open();
    // The faults are used up, so the first transfer after the resume fetches the notification
    // still queued in the modem: DSR and CTS, 0x30.
    EXPECT_TRUE(WaitFor([this, at] { return ModemStatus(at) == 0x30u; })) << "the next open resumes the pipe";
    EXPECT_EQ(ReadUCharNoFence(&port.InterruptPipePaused), 0);
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
}

TEST_F(SerialInterruptTest, DownlinkRateZeroHoldsReadsUntilARateComesBack)
{
    Install();
    HANDLE at = Open();
    // Reads return at once with what the port holds.
    const ULONG timeouts[5] = {0xFFFFFFFF, 0, 0, 0, 0};
    ASSERT_EQ(Ioctl(at, IOCTL_SERIAL_SET_TIMEOUTS, timeouts, sizeof(timeouts), nullptr, 0), STATUS_SUCCESS);
    auto read = [this, at] {
        char buffer[16] = {};
        ULONG got = 0;
        EXPECT_EQ(machine_->ReadFile(at, buffer, sizeof(buffer), &got), STATUS_SUCCESS);
        return std::string(buffer, got);
    };
    // Read before the rate changes, so the wait below is for precisely that notification.
    const LONG handled = ReadNoFence(&Port().InterruptNotifications);
    ASSERT_TRUE(Serial().SetConnectionSpeed(at_, 0, 0));
    // The zero rate must have reached the driver before data is delivered, or a bulk transfer
    // could still pick the data up.
    WaitNotifications(handled + 1);
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    Serial().Deliver(at_, hello);
    SleepMs(500);
    EXPECT_EQ(read(), "") << "no transfer reads the modem's data while its downlink is off";
    ASSERT_TRUE(Serial().SetConnectionSpeed(at_, 9600, 9600));
    std::string got;
    // Adds up the pieces, since a read returns whatever has arrived and the five bytes may take
    // more than one.
    EXPECT_TRUE(WaitFor([&] { return (got += read()) == "hello"; })) << got;
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
}

// ---- The thread on a port device of a stand-in driver: its queues, its pipe and its stop.

class SerialInterruptThreadTest : public SerialUsbTest
{
  protected:
    void SetUp() override
    {
        Plug();
        Configure();
        Ext().Settings.RetriesOnError = 6;
        ASSERT_EQ(SERINT_StartInterruptThread(&Ext()), STATUS_SUCCESS);
        ASSERT_TRUE(SERINT_HasInterruptThread(&Ext()));
    }
    void TearDown() override
    {
        // Some tests stop the thread themselves and leave no thread object. Stopping it here,
        // before the fixture's destructor shuts the machine down, keeps it from outliving the
        // extension it works on.
        if (Ext().InterruptThreadObject != nullptr)
        {
            EXPECT_EQ(SERINT_StopInterruptThread(&Ext(), 0), STATUS_SUCCESS);
        }
        EXPECT_FALSE(SERINT_HasInterruptThread(&Ext()));
    }
};

struct Completed
{
    KEVENT done;
    PKTHREAD thread = nullptr;
    // Starts at a level no completion is expected at, so a routine that never ran cannot look like
    // one at PASSIVE_LEVEL.
    KIRQL irql = HIGH_LEVEL;
};

// Stopping the completion here leaves the IRP with the test, which frees it itself after its
// checks.
NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    Completed* completed = static_cast<Completed*>(context);
    completed->thread = KeGetCurrentThread();
    completed->irql = KeGetCurrentIrql();
    // Set last: once it is signalled the waiting test reads the other fields and may let the whole
    // object go.
    KeSetEvent(&completed->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// An IRP as a finished request reaches a completion queue: its hold on the remove lock taken.
PIRP FinishedIrp(PortDeviceExtension& port, Completed& completed, PLONG holders)
{
    PIRP irp = IoAllocateIrp(2, FALSE);
    KeInitializeEvent(&completed.done, NotificationEvent, FALSE);
    // Stored while the location is still the next one; the step after it makes that location
    // current, and completing the IRP calls the routine held there.
    IoSetCompletionRoutine(irp, RecordCompletion, &completed, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    // The IRP itself is the tag of this hold, so the release must name the same IRP. The holder
    // count raised after it is the second thing the completing thread has to give back.
    EXPECT_EQ(IoAcquireRemoveLock(port.RemoveLockPointer, irp), STATUS_SUCCESS);
    InterlockedIncrement(holders);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return irp;
}

TEST_F(SerialInterruptThreadTest, EveryCompletionQueueIsCompletedByTheThreadAtPassiveLevel)
{
    PortDeviceExtension& port = Ext();
    struct Queue
    {
        PLIST_ENTRY list;
        PKSPIN_LOCK lock;
        PKEVENT event;
        PLONG holders;
    } const queues[] = {
        {&port.ReadCompletionQueue, &port.ReadLock, &port.ReadCompletionEvent, &port.ReadHolders},
        {&port.WriteCompletionQueue, &port.WriteLock, &port.WriteCompletionEvent, &port.WriteHolders},
        {&port.DispatchCompletionQueue, &port.PortLock, &port.DispatchCompletionEvent, &port.GeneralHolders},
        {&port.ControlCompletionQueue, &port.EventLock, &port.ControlCompletionEvent, &port.GeneralHolders},
    };
    for (const Queue& queue : queues)
    {
        Completed completed;
        PIRP irp = FinishedIrp(port, completed, queue.holders);
        // Reads carry an additional count of queued IRPs; it must be back at 0 at the end of the
        // test.
        if (queue.list == &port.ReadCompletionQueue)
            InterlockedIncrement(&port.ReadIrpsQueued);
        // Producers queue at DISPATCH_LEVEL under the queue's lock.
        KIRQL irql;
        KeAcquireSpinLock(queue.lock, &irql);
        InsertTailList(queue.list, &irp->Tail.Overlay.ListEntry);
        // Signalled after the insert and still under the lock, so a thread that wakes up and takes
        // the lock finds the IRP in the list.
        KeSetEvent(queue.event, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(queue.lock, irql);
        ASSERT_EQ(sim::test::WaitForever(&completed.done), STATUS_SUCCESS);
        EXPECT_EQ(completed.thread, port.InterruptThreadObject);
        EXPECT_EQ(completed.irql, PASSIVE_LEVEL);
        // Checked right after the completion event without any wait, so the thread has to give up
        // its count before it completes the IRP, not after.
        EXPECT_EQ(ReadNoFence(queue.holders), 0);
        IoFreeIrp(irp);
    }
    EXPECT_EQ(ReadNoFence(&port.ReadIrpsQueued), 0);
}

TEST_F(SerialInterruptThreadTest, SyncReturnsAfterWhatWasQueuedBeforeIt)
{
    PortDeviceExtension& port = Ext();
    Completed completed;
    PIRP irp = FinishedIrp(port, completed, &port.GeneralHolders);
    SERDSP_PostCompletion(&port, irp, FALSE);
    // Nothing waits for the completion itself. Only this call lies between posting and checking,
    // so the event can be relied on to be set only if the thread worked off the queue before
    // answering.
    SERINT_SyncInterruptThread(&port);
    EXPECT_EQ(KeReadStateEvent(&completed.done), 1) << "completed before the sync acknowledgement";
    IoFreeIrp(irp);
}

TEST_F(SerialInterruptThreadTest, StoppingThePipeReturnsOnlyAfterTheCancelledTransferCameBack)
{
    PortDeviceExtension& port = Ext();
    WriteUCharNoFence(&port.Open, 1);
    port.State |= kSerStateStarted;
    SERINT_ResumeInterruptPipe(&port);
    // A transfer must really be waiting at the modem, otherwise the stop would have nothing to
    // cancel.
    ASSERT_TRUE(WaitFor([&port] { return ReadUCharNoFence(&port.InterruptIrpOutstanding) != 0; }));
    EXPECT_EQ(SERINT_StopInterruptPipe(&port, TRUE, FALSE), STATUS_SUCCESS);
    // Read at once, without polling: the stop may return only when the IRP is back, and the
    // cancelled status below is its final one.
    EXPECT_EQ(ReadUCharNoFence(&port.InterruptIrpOutstanding), 0);
    EXPECT_EQ(ReadUCharNoFence(&port.InterruptPipe), kSerNoPipe);
    EXPECT_EQ(port.InterruptIrp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(port.InterruptTransferErrors, 0u) << "a cancel at a stop is no error";

    // Resumed, the pipe reads again and the modem's notification arrives.
    SERINT_ResumeInterruptPipe(&port);
    ASSERT_TRUE(Usb().NotifySerialState(kAtControlInterface, cdc::kSerialStateDsr));
    EXPECT_TRUE(WaitFor([&port] { return ReadUCharNoFence(&port.ModemStatus) == 0x30; }));
    // Takes back the faked open before TearDown stops the thread.
    WriteUCharNoFence(&port.Open, 0);
}

TEST_F(SerialInterruptThreadTest, ASecondStopperReturnsOnceTheThreadIsGone)
{
    PortDeviceExtension& port = Ext();
    // Both start as pending, so a stopper that never returned a status cannot pass as successful.
    NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
    {
        sim::test::Thread a([&] { first = SERINT_StopInterruptThread(&port, 1); });
        sim::test::Thread b([&] { second = SERINT_StopInterruptThread(&port, 2); });
    }
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_SUCCESS);
    EXPECT_EQ(port.InterruptThreadObject, nullptr);
    EXPECT_EQ(KeReadStateEvent(&port.InterruptExitedEvent), 1);
    EXPECT_EQ(SERINT_StopInterruptThread(&port, 3), STATUS_SUCCESS) << "nothing left to stop";
}

TEST_F(SerialInterruptThreadTest, AStartWhileTheThreadRunsOnlyResumesThePipe)
{
    PortDeviceExtension& port = Ext();
    // Kept to compare after the second start: a new thread would have a different object, and the
    // first one would be left without an owner.
    PKTHREAD thread = port.InterruptThreadObject;
    WriteUCharNoFence(&port.Open, 1);
    port.State |= kSerStateStarted;
    EXPECT_EQ(SERINT_StartInterruptThread(&port), STATUS_SUCCESS);
    EXPECT_EQ(port.InterruptThreadObject, thread);
    // Shows that the second start still did something: a transfer is now waiting for the modem.
    EXPECT_TRUE(WaitFor([&port] { return ReadUCharNoFence(&port.InterruptIrpOutstanding) != 0; }));
    // The stop has to bring that transfer back before the thread can end. TearDown then finds no
    // thread object and skips its own stop.
    EXPECT_EQ(SERINT_StopInterruptThread(&port, 0), STATUS_SUCCESS) << "the outstanding transfer is cancelled";
    WriteUCharNoFence(&port.Open, 0);
}

// Has no SetUp that starts the thread, so the test can arrange the failure before the first start.
class SerialInterruptStartTest : public SerialUsbTest
{
};

TEST_F(SerialInterruptStartTest, AThreadWithoutMemoryForItsWaitEndsAndTheNextStartCreatesOne)
{
    Plug();
    Configure();
    PortDeviceExtension& port = Ext();
    // Fails just the requests of this size, the wait block array, so the thread is created and
    // then ends by itself. A wait on more than three objects needs such an array from the caller.
    // The failure lasts until it is cleared, which must happen before the second start.
    sim::verifier::FailAllocationsOfSize(sizeof(KWAIT_BLOCK) * kSerInterruptWaitObjects, sim::verifier::kFailForever);
    // The start reports what became of the thread, not merely that it was created.
    EXPECT_EQ(SERINT_StartInterruptThread(&port), STATUS_UNSUCCESSFUL);
    sim::verifier::ClearAllocationFailures();
    EXPECT_FALSE(SERINT_HasInterruptThread(&port));
    EXPECT_EQ(port.InterruptThreadObject, nullptr);
    EXPECT_EQ(port.InterruptThreadHandle, nullptr) << "the starter closed the handle of the thread that ended";
    EXPECT_EQ(port.InterruptUrb, nullptr);
    EXPECT_EQ(SERINT_StopInterruptThread(&port, 0), STATUS_SUCCESS) << "nothing to stop";

    // Proves that the failed attempt left nothing behind that blocks a new thread.
    ASSERT_EQ(SERINT_StartInterruptThread(&port), STATUS_SUCCESS);
    EXPECT_TRUE(SERINT_HasInterruptThread(&port));
    // Stopped by the test itself, because this fixture has no TearDown that would do it.
    EXPECT_EQ(SERINT_StopInterruptThread(&port, 0), STATUS_SUCCESS);
    EXPECT_FALSE(SERINT_HasInterruptThread(&port));
}

} // namespace

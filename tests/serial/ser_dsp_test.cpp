// Serial ports on a whole machine through their dispatch thread: the serial I/O controls an
// application sends (buffer sizes, status, Information, what the modem sees), line coding round
// trips, the single-slot requests and what removal does to them, and PnP scripts.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/pnp.h"
#include "sim/kernel/verifier.h"
#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::SerialPortTest;

// These are CDC class request codes, matched against the requests the simulated modem has
// recorded.
constexpr uint8_t kSetLineCoding = 0x20;
constexpr uint8_t kSetControlLineState = 0x22;
constexpr uint8_t kSendBreak = 0x23;
constexpr uint16_t kAtControlInterface = 0;

// Each test starts with the driver installed and one modem plugged in. COM3 is its AT port, which
// speaks CDC, and COM4 its diagnostics port, which has bulk pipes only and sends no class
// requests.
class SerialDispatchTest : public SerialPortTest
{
  protected:
    void SetUp() override
    {
        Install();
        usb_ = Plug();
    }

    // The modem is looked up through its port on each call, so no reference is kept across an
    // unplug.
    sim::modem::UsbDevice& Modem() { return bus_->ModemOf(usb_).usb(); }

    sim::usb::Port usb_ = 0;
};

// One row of the I/O control table.
struct IoctlCase
{
    // Goes into the trace, so a failure names the row and the port kind.
    const char* what;
    ULONG code;
    std::vector<uint8_t> input;
    ULONG outLength;
    NTSTATUS cdc;       // on the AT port (CDC)
    NTSTATUS bulkOnly;  // on the diagnostics port (bulk-only)
    ULONG information;  // on success
    uint8_t request;    // a class request the CDC port sends on success, 0 for none
};

// Lays out 32-bit values in little-endian order as the I/O controls take them: 9600, which is
// 0x2580, becomes 80 25 00 00.
std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t word : words)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(word >> (8 * i)));
    return bytes;
}

using sertest::Parked;
using sertest::PendingIoctl;
using sertest::StartPending;
using sertest::WaitClosed;
using sertest::WaitParked;

// Each row runs on both port kinds through the same two handles, so settings made by one row are
// still in force for the next. Sizes just below the need are paired with sufficient ones to pin
// the exact limit: 19 and 20 bytes for timeouts, 63 and 64 for properties.
TEST_F(SerialDispatchTest, IoControlTableByPortKindAndBufferSize)
{
    // Five values make the 20 bytes of SERIAL_TIMEOUTS: read interval, multiplier and constant,
    // then the two write values.
    const std::vector<uint8_t> timeouts = Bytes({0xFFFFFFFF, 0xFFFFFFFF, 500, 0, 0});
    // The status for a bad size depends on the control. A baud rate with two bytes is too small
    // but with none is an invalid parameter, while short timeouts are invalid at any length below
    // 20 tried here. The driver id needs 43 bytes: 42 fail, and 64 return 43.
    const std::vector<IoctlCase> cases = {
        {"baud rate", IOCTL_SERIAL_SET_BAUD_RATE, Bytes({9600}), 0, STATUS_SUCCESS, STATUS_SUCCESS, 0, kSetLineCoding},
        {"baud rate short", IOCTL_SERIAL_SET_BAUD_RATE, {1, 2}, 0, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"baud rate none", IOCTL_SERIAL_SET_BAUD_RATE, {}, 0, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, 0, 0},
        {"get baud", IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, STATUS_SUCCESS, 4, 0},
        {"get baud short", IOCTL_SERIAL_GET_BAUD_RATE, {}, 3, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"line control 6 bits", IOCTL_SERIAL_SET_LINE_CONTROL, {0, 0, 6}, 0, STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER, 0, 0},
        {"timeouts", IOCTL_SERIAL_SET_TIMEOUTS, timeouts, 0, STATUS_SUCCESS, STATUS_SUCCESS, 0, 0},
        {"timeouts 16 bytes", IOCTL_SERIAL_SET_TIMEOUTS, std::vector<uint8_t>(16), 0, STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER, 0, 0},
        {"get timeouts", IOCTL_SERIAL_GET_TIMEOUTS, {}, 20, STATUS_SUCCESS, STATUS_SUCCESS, 20, 0},
        {"get timeouts short", IOCTL_SERIAL_GET_TIMEOUTS, {}, 19, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"set dtr", IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_SUCCESS, STATUS_SUCCESS, 0, kSetControlLineState},
        {"break on", IOCTL_SERIAL_SET_BREAK_ON, {}, 0, STATUS_SUCCESS, STATUS_SUCCESS, 0, kSendBreak},
        {"xon", IOCTL_SERIAL_SET_XON, {}, 0, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, 0, 0},
        {"handflow invalid", IOCTL_SERIAL_SET_HANDFLOW, Bytes({0x04, 0, 0, 0}), 0, STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER, 0, 0},
        {"handflow short", IOCTL_SERIAL_SET_HANDFLOW, Bytes({0x02, 0, 0}), 0, STATUS_BUFFER_TOO_SMALL,
         STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"modem status short", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 2, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER,
         0, 0},
        {"comm status", IOCTL_SERIAL_GET_COMMSTATUS, {}, 20, STATUS_SUCCESS, STATUS_SUCCESS, 20, 0},
        {"properties", IOCTL_SERIAL_GET_PROPERTIES, {}, 64, STATUS_SUCCESS, STATUS_SUCCESS, 64, 0},
        {"properties short", IOCTL_SERIAL_GET_PROPERTIES, {}, 63, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"stats", IOCTL_SERIAL_GET_STATS, {}, 24, STATUS_SUCCESS, STATUS_SUCCESS, 24, 0},
        {"dtr rts", IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, STATUS_SUCCESS, 4, 0},
        {"escape char without input", IOCTL_SERIAL_LSRMST_INSERT, {}, 4, STATUS_BUFFER_TOO_SMALL,
         STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"purge mask 16", IOCTL_SERIAL_PURGE, Bytes({16}), 0, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, 0, 0},
        {"purge rx clear", IOCTL_SERIAL_PURGE, Bytes({SERIAL_PURGE_RXCLEAR}), 0, STATUS_SUCCESS, STATUS_SUCCESS, 0, 0},
        {"wait mask", IOCTL_SERIAL_SET_WAIT_MASK, Bytes({0x1}), 0, STATUS_SUCCESS, STATUS_SUCCESS, 0, 0},
        {"get wait mask short", IOCTL_SERIAL_GET_WAIT_MASK, {}, 2, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"driver id short", IOCTL_VTOMSER_DRIVER_ID, {}, 42, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"driver id", IOCTL_VTOMSER_DRIVER_ID, {}, 64, STATUS_SUCCESS, STATUS_SUCCESS, 43, 0},
        {"dial-up query", WIN2K_DUN_IOCTL, {}, 0, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED, 0, 0},
        {"commconfig", IOCTL_SERIAL_GET_COMMCONFIG, {}, 64, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, 0, 0},
        {"debug mask short", IOCTL_VTSER_SET_DEBUG_MASK, {1, 0}, 0, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER,
         0, 0},
        {"device power short", IOCTL_VTUSB_DEVICE_POWER, {}, 3, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, 0, 0},
        {"device power", IOCTL_VTUSB_DEVICE_POWER, {}, 4, STATUS_SUCCESS, STATUS_SUCCESS, 4, 0},
        {"encapsulated empty", IOCTL_VTDEV_SEND_ENCAPSULATED, {}, 0, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER,
         0, 0},
        {"method neither", CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_NEITHER, FILE_ANY_ACCESS), {}, 0,
         STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, 0, 0},
    };
    HANDLE at = Open(u"COM3");
    HANDLE diag = Open(u"COM4");
    for (const IoctlCase& c : cases)
    {
        for (bool cdc : {true, false})
        {
            SCOPED_TRACE(std::string(c.what) + (cdc ? " on the CDC port" : " on the bulk-only port"));
            const size_t before = sertest::RequestsSeen(Modem(), c.request).size();
            // Eight guard bytes follow the part the driver is told about, so a write past the end
            // shows up and the check at index outLength stays in bounds even for length 0.
            std::vector<uint8_t> out(c.outLength + 8, 0xCC);
            Result r = Ioctl(cdc ? at : diag, c.code, c.input.empty() ? nullptr : c.input.data(), ULONG(c.input.size()),
                             c.outLength ? out.data() : nullptr, c.outLength);
            const NTSTATUS want = cdc ? c.cdc : c.bulkOnly;
            EXPECT_EQ(r.status, want);
            if (NT_SUCCESS(want))
            {
                EXPECT_EQ(r.information, c.information);
            }
            EXPECT_LE(r.information == 0xDEAD ? 0 : r.information, c.outLength) << "more output than the buffer";
            EXPECT_EQ(out[c.outLength], 0xCC) << "written past the output buffer";
            const size_t after = sertest::RequestsSeen(Modem(), c.request).size();
            if (c.request != 0)
            {
                // A successful control on the CDC port must reach the modem exactly once. The
                // bulk-only port and refused requests must send nothing, which catches a driver
                // that validates after sending.
                EXPECT_EQ(after - before, (cdc && NT_SUCCESS(want)) ? 1u : 0u) << "class requests the modem saw";
            }
        }
    }
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
}

TEST_F(SerialDispatchTest, LineCodingRoundTrips)
{
    HANDLE at = Open(u"COM3");
    // 7E1 reaches the device; the port reports 8N1 at the device's rate whatever it was given.
    const uint8_t sevenEvenOne[3] = {0, 2, 7};
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_SET_LINE_CONTROL, sevenEvenOne, 3, nullptr, 0).status, STATUS_SUCCESS);
    // CDC line coding holds the rate in bytes 0 to 3, then stop bits, parity and data bits. The
    // input has the same order, so 0, 2, 7 should appear unchanged from byte 4.
    const auto line = Modem().LineStateOf(kAtControlInterface).lineCoding;
    EXPECT_EQ(line[4], 0);
    EXPECT_EQ(line[5], 2);
    EXPECT_EQ(line[6], 7);
    // Filled with 0xFF so that a byte left unwritten cannot pass for the expected zero.
    uint8_t reported[3] = {0xFF, 0xFF, 0xFF};
    Result r = Ioctl(at, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, reported, 3);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 3u);
    EXPECT_EQ(reported[0], 0);
    EXPECT_EQ(reported[1], 0);
    EXPECT_EQ(reported[2], 8);
    const ULONG rate = 57600;
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_SET_BAUD_RATE, &rate, 4, nullptr, 0).status, STATUS_SUCCESS);
    ULONG got = 0;
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &got, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(got, rate);

    // A device that stalls GET_LINE_CODING: the port reports 2097152 bits per second.
    sim::modem::ControlFault stall;
    stall.match.request = 0x21;
    // The high count covers repeats: with a single stall, a second attempt could succeed and hide
    // the fallback.
    stall.count = 100;
    Modem().AddFault(stall);
    // The request still succeeds although the device refused. The caller gets the substitute rate
    // and not the 57600 set before, so the driver did not answer from a remembered value.
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &got, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(got, 2097152u);
    Modem().ClearFaults();

    // The bulk-only port keeps the line coding itself until RESET_DEVICE.
    HANDLE diag = Open(u"COM4");
    // The rate differs from the 115200 expected after the reset, so the reset's effect is visible.
    const ULONG slow = 9600;
    EXPECT_EQ(Ioctl(diag, IOCTL_SERIAL_SET_BAUD_RATE, &slow, 4, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(diag, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &got, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(got, slow);
    EXPECT_EQ(Ioctl(diag, IOCTL_SERIAL_RESET_DEVICE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(diag, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &got, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(got, 115200u);
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
}

TEST_F(SerialDispatchTest, ControlLinesFollowTheHandflowAndDropAtClose)
{
    HANDLE at = Open(u"COM3");
    // The words 0x02 and 0x80 select DTR and RTS handshake in SERIAL_HANDFLOW. The remaining eight
    // bytes, the XON and XOFF limits, are zero.
    const uint8_t flow[16] = {0x02, 0, 0, 0, 0x80, 0, 0, 0};
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_SET_HANDFLOW, flow, 16, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_TRUE(Modem().LineStateOf(kAtControlInterface).dtr);
    EXPECT_TRUE(Modem().LineStateOf(kAtControlInterface).rts);
    ULONG lines = 0;
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, 4).status, STATUS_SUCCESS);
    // DTR is bit 0 and RTS is bit 1, so both lines on give 1 + 2 = 3.
    EXPECT_EQ(lines, 3u);
    // One class request carries the state of both lines, so clearing RTS must send DTR again as it
    // was. That is why DTR is checked afterwards.
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_CLR_RTS, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_FALSE(Modem().LineStateOf(kAtControlInterface).rts);
    EXPECT_TRUE(Modem().LineStateOf(kAtControlInterface).dtr);
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
    // Closing the handle can return before the port has finished its own close, so the line state
    // is read after this wait.
    WaitClosed(*SerPortExtension(PortDevice(u"COM3")));
    EXPECT_FALSE(Modem().LineStateOf(kAtControlInterface).dtr) << "close drops DTR";
}

// Sets the three read timeouts and checks the mode the port derives from them. The mode and its
// flags are read straight from the port extension, since no control used here reports them.
TEST_F(SerialDispatchTest, TimeoutsChooseTheReadMode)
{
    struct Case
    {
        ULONG interval, multiplier, constant;
        UCHAR mode;
    };
    // Zero and 0xFFFFFFFF are special values, so the rows combine them with ordinary ones. All
    // zero gives mode 1. An interval of 10 alone gives mode 9, but with a multiplier and constant
    // of 5 it gives mode 17.
    const Case cases[] = {{0, 0, 0, 1},          {0xFFFFFFFF, 0xFFFFFFFF, 500, 5}, {0xFFFFFFFF, 0, 0, 4},
                          {10, 0, 0, 9},         {0, 0xFFFFFFFF, 0, 2},            {10, 5, 5, 17},
                          {0xFFFFFFFF, 1, 0xFFFFFFFF, 7}};
    HANDLE diag = Open(u"COM4");
    const PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM4"));
    for (const Case& c : cases)
    {
        const ULONG t[5] = {c.interval, c.multiplier, c.constant, 0, 0};
        EXPECT_EQ(Ioctl(diag, IOCTL_SERIAL_SET_TIMEOUTS, t, 20, nullptr, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(port.ReadTimeoutMode, c.mode) << c.interval << "/" << c.multiplier << "/" << c.constant;
        // Of these rows, only the one with both interval and multiplier at 0xFFFFFFFF and a
        // constant of 500 raises this flag.
        EXPECT_EQ(port.ReadFirstByteFlag, c.mode == 5 ? 1 : 0);
        // An interval of 10 does not raise this flag by itself: the row 10/0/0 has mode 9 and sets
        // it, while 10/5/5 has mode 17 and leaves it clear.
        EXPECT_EQ(port.ReadIntervalFlag, (c.mode == 9 || c.mode == 16) ? 1 : 0);
    }
    ULONG back[5] = {};
    EXPECT_EQ(Ioctl(diag, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, back, 20).status, STATUS_SUCCESS);
    // The values read back are those of the last row, so the table's final entry must keep both of
    // these at 0xFFFFFFFF.
    EXPECT_EQ(back[0], 0xFFFFFFFFu);
    EXPECT_EQ(back[2], 0xFFFFFFFFu);
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
}

// The mask wait and the notification wait have separate slots, so one of each can be parked
// together, but a second of the same kind is refused at once. A new mask completes the first with
// success, and the close cancels the other.
TEST_F(SerialDispatchTest, SingleSlotRequestsOneAtATimeAndCancelledAtClose)
{
    HANDLE at = Open(u"COM3");
    PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM3"));
    ULONG value = 0;
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &value, 4).status, STATUS_INVALID_PARAMETER)
        << "no wait mask";
    const ULONG mask = 0x80;
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4, nullptr, 0).status, STATUS_SUCCESS);

    PendingIoctl wait, notify;
    StartPending(*machine_, at, IOCTL_SERIAL_WAIT_ON_MASK, wait);
    // The request is sent from another thread, so the test waits until it is in its slot.
    // Otherwise the second request below could be the one that parks, and block the test.
    WaitParked(port, &port.WaitOnMaskIrp);
    ASSERT_NE(Parked(port, &port.WaitOnMaskIrp), nullptr);
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &value, 4).status, STATUS_INVALID_PARAMETER)
        << "a second mask wait";
    StartPending(*machine_, at, IOCTL_VTOMSER_WAIT_NOTIFY, notify);
    WaitParked(port, &port.WaitNotifyIrp);
    ASSERT_NE(Parked(port, &port.WaitNotifyIrp), nullptr);
    EXPECT_EQ(Ioctl(at, IOCTL_VTOMSER_WAIT_NOTIFY, nullptr, 0, &value, 4).status, STATUS_UNSUCCESSFUL)
        << "one notification request per port";

    // A new mask ends the wait with no events.
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4, nullptr, 0).status, STATUS_SUCCESS);
    // Joining first makes the results readable, since the other thread fills them in when its call
    // returns.
    wait.thread->Join();
    EXPECT_EQ(wait.status, STATUS_SUCCESS);
    // Four bytes are returned even though no event occurred: the value zero is itself the answer.
    EXPECT_EQ(wait.returned, 4u);
    EXPECT_EQ(wait.value, 0u);

    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
    notify.thread->Join();
    EXPECT_EQ(notify.status, STATUS_CANCELLED);
    EXPECT_EQ(Parked(port, &port.WaitNotifyIrp), nullptr);
}

// Unplugging ends both waits with success and a value, unlike a close, which cancels the
// notification. The port device outlives the removal while the handle is open and is taken up
// again when COM3 returns.
TEST_F(SerialDispatchTest, SurpriseRemovalEndsTheParkedRequestsAndTheHandleStillCloses)
{
    HANDLE at = Open(u"COM3");
    PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM3"));
    // This mask does not contain DSR, which is 0x10, yet the removal reports DSR below: the waiter
    // is woken whatever events it asked for.
    const ULONG mask = 0x80;
    EXPECT_EQ(Ioctl(at, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4, nullptr, 0).status, STATUS_SUCCESS);
    PendingIoctl wait, notify;
    StartPending(*machine_, at, IOCTL_SERIAL_WAIT_ON_MASK, wait);
    WaitParked(port, &port.WaitOnMaskIrp);
    StartPending(*machine_, at, IOCTL_VTOMSER_WAIT_NOTIFY, notify);
    WaitParked(port, &port.WaitNotifyIrp);
    ASSERT_NE(Parked(port, &port.WaitNotifyIrp), nullptr);

    bus_->Unplug(usb_);
    wait.thread->Join();
    notify.thread->Join();
    EXPECT_EQ(notify.status, STATUS_SUCCESS);
    EXPECT_EQ(notify.returned, 4u);
    EXPECT_EQ(notify.value, 1u) << "removed";
    EXPECT_EQ(wait.status, STATUS_SUCCESS);
    EXPECT_EQ(wait.value & SERIAL_EV_DSR, ULONG(SERIAL_EV_DSR)) << "the waiting application sees DSR change";
    ULONG value = 0;
    // With the device gone, a new notification request must finish at once, because nothing would
    // be left to end it.
    EXPECT_NE(Ioctl(at, IOCTL_VTOMSER_WAIT_NOTIFY, nullptr, 0, &value, 4).status, STATUS_PENDING);
    PDEVICE_OBJECT kept = PortDevice(u"COM3");
    EXPECT_NE(kept, nullptr) << "a handle was open: the port device waits for the next arrival";
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
    WaitClosed(port);
    // The device object also survives the close, so the pointer taken while the handle was open
    // can be compared after the next arrival.
    EXPECT_EQ(PortDevice(u"COM3"), kept);
    Plug();
    EXPECT_EQ(PortDevice(u"COM3"), kept) << "the same name arriving again reuses it";
    // The masked state is compared with the whole mask, not with zero, so a port with just part of
    // these bits set fails.
    EXPECT_EQ(port.State & kSerStateWorking, kSerStateWorking);
}

// The wait is parked before the removal starts. A remove that waited for outstanding requests
// without ending this one would not return, and the test would hang here.
TEST_F(SerialDispatchTest, OrderlyRemovalWithAParkedMaskWaitDoesNotHang)
{
    HANDLE diag = Open(u"COM4");
    PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM4"));
    const ULONG mask = 0x1;
    EXPECT_EQ(Ioctl(diag, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4, nullptr, 0).status, STATUS_SUCCESS);
    PendingIoctl wait;
    StartPending(*machine_, diag, IOCTL_SERIAL_WAIT_ON_MASK, wait);
    WaitParked(port, &port.WaitOnMaskIrp);
    ASSERT_NE(Parked(port, &port.WaitOnMaskIrp), nullptr);
    // The PnP node belongs to the physical device object, so it is reached from the port through
    // its current function device object.
    sim::pnp::Node node = sim::pnp::NodeOf(static_cast<PortFdoExtension*>(port.CurrentFdo->DeviceExtension)->Pdo);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(sim::pnp::RemoveDevice(node), STATUS_SUCCESS);
    wait.thread->Join();
    EXPECT_EQ(wait.status, STATUS_SUCCESS) << "REMOVE ends the parked mask wait";
    EXPECT_EQ(sim::pnp::State(node), sim::pnp::NodeState::Removed);
    // The handle is older than the removal and must still close after the node is gone.
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
}

// Stops the port and starts it again with no handle open, then opens it to show that requests are
// served after the restart.
TEST_F(SerialDispatchTest, StopAndStartAgainKeepThePortWorking)
{
    PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM4"));
    sim::pnp::Node node = sim::pnp::NodeOf(static_cast<PortFdoExtension*>(port.CurrentFdo->DeviceExtension)->Pdo);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(sim::pnp::StopDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(port.State & kSerStateStarted, 0);
    EXPECT_NE(port.State & kSerStateStopped, 0);
    EXPECT_EQ(sim::pnp::StartDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(port.State & kSerStateWorking, kSerStateWorking);
    EXPECT_EQ(port.State & kSerStateStopped, 0);
    HANDLE diag = Open(u"COM4");
    ULONG got = 0;
    EXPECT_EQ(Ioctl(diag, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &got, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);

    // QUERY_CAPABILITIES: surprise removal is fine, the port is not removable.
    const DEVICE_CAPABILITIES caps = sim::pnp::Capabilities(node);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    EXPECT_EQ(caps.Removable, 0u);
    // Latencies count in units of 100 microseconds, so 4000 is 400 ms and 5000 is 500 ms.
    EXPECT_EQ(caps.D1Latency, 4000u);
    EXPECT_EQ(caps.D2Latency, 5000u);
}

// One request keeps the dispatch thread busy while two more queue behind it. Cancelling the first
// of these must complete it without running it, and the second must still run once the busy one
// has failed.
TEST_F(SerialDispatchTest, QueuedRequestsRunInOrderAndACancelledOneCompletesOnce)
{
    HANDLE at = Open(u"COM3");
    PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM3"));
    // The modem never answers the next control-line request: the dispatch thread is busy with it
    // until the request times out, and what arrives meanwhile waits in the queue.
    sim::modem::ControlFault hang;
    hang.match.request = kSetControlLineState;
    hang.action = sim::modem::FaultAction::Never;
    Modem().AddFault(hang);
    PendingIoctl busy, queued, behind;
    busy.thread.emplace([&] { busy.status = machine_->DeviceIoControl(at, IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0, &busy.returned); });
    // The modem having seen the request proves that the dispatch thread has taken it, so anything
    // sent from now on has to queue.
    for (int i = 0; i < 1000 && sertest::RequestsSeen(Modem(), kSetControlLineState).empty(); ++i)
    {
        LARGE_INTEGER wait;
        // A negative value is a relative time in units of 100 ns: 100000 units are 10 ms, so the
        // loop gives up after about 10 seconds.
        wait.QuadPart = -10 * 1000 * 10;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    StartPending(*machine_, at, IOCTL_SERIAL_GET_DTRRTS, queued);
    // Copies the queued IRPs under the port lock, because the dispatch thread and new requests
    // change the same list.
    auto queuedIrps = [&] {
        std::vector<PIRP> irps;
        KIRQL irql;
        KeAcquireSpinLock(&port.PortLock, &irql);
        for (PLIST_ENTRY link = port.DispatchQueue.Flink; link != &port.DispatchQueue; link = link->Flink)
            irps.push_back(CONTAINING_RECORD(link, DispatchQueueEntry, Links)->Irp);
        KeReleaseSpinLock(&port.PortLock, irql);
        return irps;
    };
    // The first request has to be in the queue before the second is sent, since the two come from
    // different threads. This fixes irps[0] as the one called queued.
    for (int i = 0; i < 1000 && queuedIrps().size() < 1; ++i)
    {
        LARGE_INTEGER wait;
        wait.QuadPart = -10 * 1000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    StartPending(*machine_, at, IOCTL_SERIAL_GET_WAIT_MASK, behind);
    for (int i = 0; i < 1000 && queuedIrps().size() < 2; ++i)
    {
        LARGE_INTEGER wait;
        wait.QuadPart = -10 * 1000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    std::vector<PIRP> irps = queuedIrps();
    ASSERT_EQ(irps.size(), 2u) << "both wait behind the busy request";
    // The pointer is still valid because the dispatch thread is stuck on the unanswered request
    // and cannot have completed this IRP meanwhile.
    IoCancelIrp(irps[0]);
    queued.thread->Join();
    EXPECT_EQ(queued.status, STATUS_CANCELLED);
    EXPECT_EQ(queued.returned, 0u);
    behind.thread->Join();
    busy.thread->Join();
    EXPECT_FALSE(NT_SUCCESS(busy.status)) << "the unanswered request timed out";
    EXPECT_EQ(behind.status, STATUS_SUCCESS) << "the next one ran after it";
    EXPECT_EQ(behind.returned, 4u);
    // The cancelled entry must have left the queue too, or its IRP would be handled a second time.
    EXPECT_TRUE(queuedIrps().empty());
    Modem().ClearFaults();
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
}

// The stop query is sent alone and then cancelled, with a handle open throughout. The port has
// already stopped at the query, so the cancel has to bring back the working state without a new
// open.
TEST_F(SerialDispatchTest, CancelledStopRestartsAnOpenPort)
{
    HANDLE diag = Open(u"COM4");
    PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM4"));
    sim::pnp::Node node = sim::pnp::NodeOf(static_cast<PortFdoExtension*>(port.CurrentFdo->DeviceExtension)->Pdo);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(sim::pnp::SendPnpIrp(node, IRP_MN_QUERY_STOP_DEVICE).Status, STATUS_SUCCESS);
    EXPECT_EQ(port.State & kSerStateStarted, 0) << "the port really stops at QUERY_STOP";
    EXPECT_NE(port.State & kSerStateStopped, 0);
    EXPECT_EQ(sim::pnp::SendPnpIrp(node, IRP_MN_CANCEL_STOP_DEVICE).Status, STATUS_SUCCESS);
    EXPECT_EQ(port.State & kSerStateWorking, kSerStateWorking);
    EXPECT_EQ(port.State & kSerStateStopped, 0);
    EXPECT_EQ(port.Open, 1);
    // A control that reaches the device shows that the old handle works again, beyond what the
    // state bits say.
    const ULONG rate = 19200;
    EXPECT_EQ(Ioctl(diag, IOCTL_SERIAL_SET_BAUD_RATE, &rate, 4, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
}

TEST_F(SerialDispatchTest, AHandleClosesWithoutMemoryForQueueEntries)
{
    HANDLE diag = Open(u"COM4");
    PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM4"));
    // No recycled entry left and none to allocate: cleanup and close still reach the port. The
    // open's entry goes back to the free list after the open completed: it is taken too.
    KIRQL irql;
    // Taking the entries too early would leave the one used by the open to come back later, and
    // the request below could then use it and succeed.
    sertest::WaitUntil([&] {
        KeAcquireSpinLock(&port.PortLock, &irql);
        const bool back = !IsListEmpty(&port.DispatchFreeList);
        KeReleaseSpinLock(&port.PortLock, irql);
        return back;
    });
    // The list is emptied under the lock, and the entries are freed after it is released. By then
    // they are unlinked, so the port can no longer reach them.
    KeAcquireSpinLock(&port.PortLock, &irql);
    std::vector<DispatchQueueEntry*> spare;
    while (!IsListEmpty(&port.DispatchFreeList))
        spare.push_back(CONTAINING_RECORD(RemoveHeadList(&port.DispatchFreeList), DispatchQueueEntry, Links));
    KeReleaseSpinLock(&port.PortLock, irql);
    for (DispatchQueueEntry* entry : spare)
        ExFreePoolWithTag(entry, kSerPoolTag);
    // Failing by size hits the queue entries and leaves allocations of other sizes alone.
    sim::verifier::FailAllocationsOfSize(sizeof(DispatchQueueEntry), sim::verifier::kFailForever);
    ULONG value = 0;
    EXPECT_EQ(Ioctl(diag, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &value, 4).status, STATUS_NO_MEMORY)
        << "other requests may fail for want of memory";
    // Cleanup and close have no way to report failure usefully to an application, so they must get
    // through where the request above was refused.
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
    WaitClosed(port);
    EXPECT_EQ(port.Open, 0);
    EXPECT_EQ(port.State & kSerStateOpen, 0);
    // Allocations are allowed again before the reopen, because an open needs a queue entry and the
    // free list was emptied.
    sim::verifier::ClearAllocationFailures();
    diag = Open(u"COM4");
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
}

// Two bytes are refused and must leave the switch as it was, so a partial value is not stored.
// Four bytes set it, here to zero.
TEST_F(SerialDispatchTest, DebugMaskSetsTheTraceSwitchOnlyFromAWholeValue)
{
    HANDLE diag = Open(u"COM4");
    PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM4"));
    const ULONG before = port.TraceSwitch;
    const uint8_t half[2] = {0x34, 0x12};
    EXPECT_EQ(Ioctl(diag, IOCTL_VTSER_SET_DEBUG_MASK, half, 2, nullptr, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port.TraceSwitch, before);
    const ULONG mask = 0;
    Result r = Ioctl(diag, IOCTL_VTSER_SET_DEBUG_MASK, &mask, 4, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u) << "no output buffer: nothing reported back";
    EXPECT_EQ(port.TraceSwitch, 0u);
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
}

} // namespace

namespace
{

// Needs no plugged modem: the test works on a stand-alone port object and calls the queueing
// function directly.
class SerialQueueOrderTest : public sertest::SerialMachineTest
{
};

// A power IRP goes behind the power IRPs at the head of the queue, ahead of everything else.
TEST_F(SerialQueueOrderTest, PowerIrpsQueueFirstInTheirOwnOrder)
{
    sertest::FakePort port;
    const UCHAR majors[] = {IRP_MJ_DEVICE_CONTROL, IRP_MJ_POWER, IRP_MJ_CREATE, IRP_MJ_POWER, IRP_MJ_CLOSE};
    std::vector<PIRP> irps;
    std::vector<DispatchQueueEntry> entries(std::size(majors));
    KIRQL irql;
    // The port lock guards the dispatch queue, so it is held while the queue is filled and
    // emptied, and the results are compared after its release.
    KeAcquireSpinLock(&port->PortLock, &irql);
    for (size_t i = 0; i < std::size(majors); ++i)
    {
        PIRP irp = IoAllocateIrp(1, FALSE);
        // A newly allocated IRP has no current stack location, so one is made current before its
        // major function is set.
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->MajorFunction = majors[i];
        irps.push_back(irp);
        entries[i].Irp = irp;
        if (majors[i] == IRP_MJ_POWER)
            SERPWR_QueuePowerIrpFirst(port.get(), &entries[i]);
        else
            InsertTailList(&port->DispatchQueue, &entries[i].Links);
    }
    std::vector<PIRP> order;
    while (!IsListEmpty(&port->DispatchQueue))
        order.push_back(CONTAINING_RECORD(RemoveHeadList(&port->DispatchQueue), DispatchQueueEntry, Links)->Irp);
    KeReleaseSpinLock(&port->PortLock, irql);
    // The power IRPs are at 1 and 3. The first goes ahead of 0, and the second goes behind 1 but
    // ahead of 0 and 2, while 4 joins the tail, which gives 1, 3, 0, 2, 4.
    EXPECT_EQ(order, (std::vector<PIRP>{irps[1], irps[3], irps[0], irps[2], irps[4]}));
    for (PIRP irp : irps)
        IoFreeIrp(irp);
}

} // namespace

// The IRP trace line and the trace hex dump of the serial driver.
#include <string>
#include <vector>

#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::FakePort;
using sertest::SerialMachineTest;

// Loads the driver without plugging in a device. The tests hand the formatter and the dump routine
// IRPs, stack locations and a FakePort they built themselves.
class SerialTraceTest : public SerialMachineTest
{
  protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // driver that did not load.
    void SetUp() override { ASSERT_EQ(Load(), STATUS_SUCCESS); }

    // The name part of the line of an IRP with this stack location.
    std::string NameOf(UCHAR major, UCHAR minor, ULONG code = 0, PVOID argument = nullptr, ULONG relations = 0)
    {
        // The IRP's own stack location is not filled in; the formatter is given the separate local
        // one.
        PIRP irp = IoAllocateIrp(1, FALSE);
        IO_STACK_LOCATION location = {};
        location.MajorFunction = major;
        location.MinorFunction = minor;
        // Parameters is a union, so only the member that belongs to this major and minor function
        // is written. Writing another one afterwards would overwrite it.
        if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL)
            location.Parameters.DeviceIoControl.IoControlCode = code;
        else if (major == IRP_MJ_PNP && minor == IRP_MN_QUERY_DEVICE_RELATIONS)
            location.Parameters.QueryDeviceRelations.Type = DEVICE_RELATION_TYPE(relations);
        else
            location.Parameters.Others.Argument1 = argument;
        CHAR line[256];
        // The device address is made up and serves only to be printed, and there is no port
        // device.
        SERMAIN_FormatIrpLine(line, sizeof(line), irp, &location, reinterpret_cast<PDEVICE_OBJECT>(0x1000), nullptr,
                              PASSIVE_LEVEL);
        IoFreeIrp(irp);
        std::string text(line);
        // Cuts everything up to the first "> ", because that part holds an IRP address that
        // changes from run to run. The line's final newline stays, so callers have to expect it.
        const size_t prefix = text.find("> ");
        return prefix == std::string::npos ? text : text.substr(prefix + 2);
    }
};

// The name is stored without the newline that ends each trace line; the loop adds it.
struct NameCase
{
    UCHAR major;
    UCHAR minor;
    ULONG code;
    const char* name;
};

// The digit after "m" is the low two bits of the control code, the transfer method: 0x220003 gives
// m3, 0x1B004C gives m0. Internal controls carry no such suffix, and the same code 0x1B0004 has
// another name there. Text is compared exactly, so the expected strings must copy the driver's
// spelling.
TEST_F(SerialTraceTest, IrpNamesFollowTheTable)
{
    const NameCase cases[] = {
        {IRP_MJ_CREATE, 0, 0, "IRP_MJ_CREATE"},
        {IRP_MJ_CLOSE, 0, 0, "IRP_MJ_CLOSE"},
        {IRP_MJ_QUERY_INFORMATION, 0, 0, "IRP_MJ_QUERY_INFORMATION"},
        {IRP_MJ_SET_INFORMATION, 0, 0, "IRP_MJ_SET_INFORMATION"},
        {IRP_MJ_FLUSH_BUFFERS, 0, 0, "IRP_MJ_FLUSH_BUFFERS"},
        {IRP_MJ_CLEANUP, 0, 0, "IRP_MJ_CLEANUP"},
        {IRP_MJ_DEVICE_CONTROL, 0, 0x1B004C, "IRP_MJ_DEVICE_CONTROL/IOCTL_SERIAL_PURGE m0"},
        {IRP_MJ_DEVICE_CONTROL, 0, 0x1B0004, "IRP_MJ_DEVICE_CONTROL/IOCTL_SERIAL_SET_BAUD_RATE m0"},
        {IRP_MJ_DEVICE_CONTROL, 0, 0x1B009C, "IRP_MJ_DEVICE_CONTROL/IOCTL_SERIAL_SET_FIFO_CONTROL m0"},
        {IRP_MJ_DEVICE_CONTROL, 0, 0x1B3E80, "IRP_MJ_DEVICE_CONTROL/WIN2K_DUN_IOCTL m0"},
        {IRP_MJ_DEVICE_CONTROL, 0, 0x223414, "IRP_MJ_DEVICE_CONTROL/IOCTL_VTOMSER_DRIVER_ID m0"},
        {IRP_MJ_DEVICE_CONTROL, 0, 0x37020C, "IRP_MJ_DEVICE_CONTROL/IOCTL_SERENUM_GET_PORT_NAME m0"},
        {IRP_MJ_DEVICE_CONTROL, 0, 0x222078, "IRP_MJ_DEVICE_CONTROL/ControlCode_0x222078 m0"},
        {IRP_MJ_DEVICE_CONTROL, 0, 0x22341C, "IRP_MJ_DEVICE_CONTROL/ControlCode_0x22341c m0"},
        {IRP_MJ_DEVICE_CONTROL, 0, 0x220003, "IRP_MJ_DEVICE_CONTROL/ControlCode_0x220003 m3"},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, 0x1B0004,
         "IRP_MJ_INTERNAL_DEVICE_CONTROL/IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE"},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, 0x1B0010,
         "IRP_MJ_INTERNAL_DEVICE_CONTROL/IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS"},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, 0x220003, "IRP_MJ_INTERNAL_DEVICE_CONTROL/ControlCode_0x220003"},
        {IRP_MJ_POWER, IRP_MN_SET_POWER, 0, "IRP_MJ_POWER/IRP_MN_SET_POWER"},
        {IRP_MJ_POWER, IRP_MN_WAIT_WAKE, 0, "IRP_MJ_POWER/IRP_MN_WAIT_WAKE"},
        {IRP_MJ_POWER, 7, 0, "IRP_MJ_POWER/MinorFunc_0x7"},
        {IRP_MJ_SYSTEM_CONTROL, 0, 0, "IRP_MJ_SYSTEM_CONTROL/IRP_MN_QUERY_ALL_DATA"},
        {IRP_MJ_SYSTEM_CONTROL, 9, 0, "IRP_MJ_SYSTEM_CONTROL/IRP_MN_EXECUTE_METHOD"},
        {IRP_MJ_SYSTEM_CONTROL, 10, 0, "IRP_MJ_SYSTEM_CONTROL/0xa"},
        {IRP_MJ_PNP, IRP_MN_START_DEVICE, 0, "IRP_MJ_PNP/IRP_MN_START_DEVICE"},
        {IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, 0, "IRP_MJ_PNP/IRP_MN_SURPRISE_REMOVAL"},
        {IRP_MJ_PNP, IRP_MN_QUERY_LEGACY_BUS_INFORMATION, 0, "IRP_MJ_PNP/IRP_MN_QUERY_LEGACY_BUS_INFORMATION"},
        {IRP_MJ_PNP, IRP_MN_DEVICE_USAGE_NOTIFICATION, 0, "IRP_MJ_PNP/MINOR_FUNCTION_0x16"},
        {IRP_MJ_PNP, 0x0A, 0, "IRP_MJ_PNP/MINOR_FUNCTION_0xa"},
        {IRP_MJ_READ, 0, 0, "MAJOR_FUNCTIN: 0x3"},
        {IRP_MJ_SHUTDOWN, 0, 0, "MAJOR_FUNCTIN: 0x10"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(NameOf(c.major, c.minor, c.code), std::string(c.name) + "\n") << c.name;
    // The relation type is printed in parentheses after the name, so this case needs its own call.
    EXPECT_EQ(NameOf(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, 0, nullptr, 4),
              "IRP_MJ_PNP/IRP_MN_QUERY_DEVICE_RELATIONS(0x4)\n");
    // For this minor function the first argument is printed as a pointer with 16 digits, which
    // assumes a 64-bit build.
    EXPECT_EQ(NameOf(IRP_MJ_SYSTEM_CONTROL, 11, 0, reinterpret_cast<PVOID>(0xABCD)),
              "IRP_MJ_SYSTEM_CONTROL/IRP_MN_REGINFO_EX: 0x000000000000ABCD\n");
}

TEST_F(SerialTraceTest, LineCarriesTheLabelDevicesIrqlAndStatus)
{
    FakePort port;
    PIRP irp = IoAllocateIrp(1, FALSE);
    irp->IoStatus.Status = STATUS_PENDING;
    IO_STACK_LOCATION location = {};
    location.MajorFunction = IRP_MJ_CREATE;
    DEVICE_OBJECT device = {};
    // The port is found through the device extension, and it supplies the COM7 label.
    device.DeviceExtension = port.get();
    CHAR line[256];
    SERMAIN_FormatIrpLine(line, sizeof(line), irp, &location, reinterpret_cast<PDEVICE_OBJECT>(0x10), &device,
                          DISPATCH_LEVEL);
    char expected[256];
    // STATUS_PENDING prints as 0x00000103 and DISPATCH_LEVEL as 2. The first device address has an
    // upper-case 0X prefix, the other two a lower-case one.
    snprintf(expected, sizeof(expected), "<COM7 0X0000000000000010::0x%016llX:IRQL-2:0x%016llX(0x00000103)> IRP_MJ_CREATE\n",
             (unsigned long long)(uintptr_t)&device, (unsigned long long)(uintptr_t)irp);
    EXPECT_STREQ(line, expected);

    // Emitted behind the port's switch; without a port behind the driver's switch and level.
    // The capture outlives a test: the lines of an earlier one in this process go first.
    sim::trace::Clear();
    sim::trace::Session session(kVtTraceControl, TRACE_LEVEL_INFORMATION);
    // Of the four calls two must leave a line: this one, with the port's switch on, and the last,
    // without a port but with the driver's level raised to 3. The two between them add nothing to
    // the counts.
    SERMAIN_TraceIrp(irp, &location, reinterpret_cast<PDEVICE_OBJECT>(0x10), &device, PASSIVE_LEVEL);
    port->TraceSwitch = 0;
    SERMAIN_TraceIrp(irp, &location, reinterpret_cast<PDEVICE_OBJECT>(0x10), &device, PASSIVE_LEVEL);
    SERMAIN_TraceIrp(irp, &location, reinterpret_cast<PDEVICE_OBJECT>(0x10), nullptr, PASSIVE_LEVEL);
    g_Ser.TraceLevel = 3;
    SERMAIN_TraceIrp(irp, &location, reinterpret_cast<PDEVICE_OBJECT>(0x10), nullptr, PASSIVE_LEVEL);
    EXPECT_EQ(sim::trace::CountContaining("<COM7 "), 1u);
    EXPECT_EQ(sim::trace::CountContaining("<sorvusbser "), 1u);
    IoFreeIrp(irp);
}

// ----- Hex dump

class SerialHexDumpTest : public SerialTraceTest
{
  protected:
    // Returns one string for each trace message of a single dump. The smaller of "most" and
    // "total" is how many bytes are shown, so "bytes" must hold at least that many; "total" also
    // appears in the header and end line.
    std::vector<std::string> Dump(const std::vector<UCHAR>& bytes, ULONG most, ULONG total)
    {
        sim::trace::Clear();
        sim::trace::Session session(kVtTraceRxData, TRACE_LEVEL_VERBOSE);
        SERUTL_HexDump(bytes.data(), most, total, "RX", port_.get(), kVtTraceRxData, TRACE_LEVEL_VERBOSE);
        std::vector<std::string> texts;
        for (const auto& message : sim::trace::Captured())
            texts.push_back(message.text);
        return texts;
    }
    FakePort port_;
};

// The header shares a message with the first data line, while a full last line leaves the end line
// to a message of its own. The text column has seven dots: for CR, LF, 0, 1, 0x7F, 0x80 and also
// the space.
TEST_F(SerialHexDumpTest, SixteenBytesGiveTheHeaderWithTheLineAndAnEndMessage)
{
    std::vector<UCHAR> bytes = {'A', 'T', '+', 'C', 'S', 'Q', '\r', '\n', 0, 1, 0x7F, 0x80, ' ', '~', '0', 'z'};
    auto texts = Dump(bytes, 16, 16);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "\r\n\t   --- <RX> DATA 16/16 BYTES ---\r\n"
                        "  0000:  41 54 2B 43 53 51 0D 0A   00 01 7F 80 20 7E 30 7A  |  AT+CSQ.......~0z\r\n");
    EXPECT_EQ(texts[1], "\r\n\t   --- <RX> END OF DATA BYTES(16/16B) ---\n");
}

// With no bytes to show the header is dropped, and the counts read 0/0 although up to 16 were
// allowed.
TEST_F(SerialHexDumpTest, NothingShownGivesOnlyTheEndLine)
{
    auto texts = Dump({}, 16, 0);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "\r\n\t   --- <RX> END OF DATA BYTES(0/0B) ---\n");
}

TEST_F(SerialHexDumpTest, PartialLinesArePaddedSoTheColumnLinesUp)
{
    std::vector<UCHAR> bytes(300);
    // The letters repeat every 26 bytes, so the byte at offset 16 is 'q', which starts the second
    // line below.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = UCHAR('a' + i % 26);
    auto texts = Dump(bytes, 20, 300);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "\r\n\t   --- <RX> DATA 20/300 BYTES ---\r\n"
                        "  0000:  61 62 63 64 65 66 67 68   69 6A 6B 6C 6D 6E 6F 70  |  abcdefghijklmnop\r\n");
    // Four of 16 bytes leave 12 empty columns of 3 characters, plus the 2 extra characters of the
    // gap after the eighth byte: 38 spaces. The offset is decimal, and the end line joins the
    // partial line's message.
    EXPECT_EQ(texts[1], "  0016:  71 72 73 74 " + std::string(3 * 12 + 2, ' ') +
                            " |  qrst\r\n\t   --- <RX> END OF DATA BYTES(20/300B) ---\n");

    // Nine bytes already reach past the middle gap, so the padding is just 7 columns of 3, or 21
    // spaces. Header, line and end all fit in one message.
    texts = Dump(bytes, 9, 300);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "\r\n\t   --- <RX> DATA 9/300 BYTES ---\r\n"
                        "  0000:  61 62 63 64 65 66 67 68   69 " +
                            std::string(3 * 7, ' ') + " |  abcdefghi\r\n\t   --- <RX> END OF DATA BYTES(9/300B) ---\n");
}

// Four lines and the end message make five. The fourth line, at decimal offset 48, completes the
// 64 bytes and carries the extra line break; the third must end with a single one.
TEST_F(SerialHexDumpTest, EverySixtyFourBytesAnEmptyLineFollows)
{
    std::vector<UCHAR> bytes(64, 'x');
    auto texts = Dump(bytes, 64, 64);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_TRUE(texts[3].starts_with("  0048:  ")) << texts[3];
    EXPECT_TRUE(texts[3].ends_with("|  xxxxxxxxxxxxxxxx\r\n\r\n")) << texts[3];
    EXPECT_TRUE(texts[2].ends_with("|  xxxxxxxxxxxxxxxx\r\n")) << texts[2];
}

TEST_F(SerialHexDumpTest, SwitchOffOrFlagOffDumpsNothing)
{
    // The session opened by Dump does enable the flag here, so only the port's switch can suppress
    // the output.
    port_->TraceSwitch = 0;
    EXPECT_TRUE(Dump({1, 2, 3}, 3, 3).empty());
    port_->TraceSwitch = 1;
    sim::trace::Clear();
    // Now the switch is on, but the session enables just the transmit flag while the dump is made
    // under the receive flag. Dump cannot be used for this, as it opens its session with the
    // receive flag.
    sim::trace::Session session(kVtTraceTxData, TRACE_LEVEL_VERBOSE);
    const UCHAR byte = 1;
    SERUTL_HexDump(&byte, 1, 1, "RX", port_.get(), kVtTraceRxData, TRACE_LEVEL_VERBOSE);
    EXPECT_TRUE(sim::trace::Captured().empty());
}

} // namespace

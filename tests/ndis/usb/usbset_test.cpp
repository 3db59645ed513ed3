// The transport's configuration values: defaults, ranges and clamps of the driver-wide settings and
// the copy each device keeps, the VTDriverConfig bits, the logging directory, the selective-suspend
// idle time from the service key, and the configuration helpers over the adapter's NDIS
// configuration.
#include <gtest/gtest.h>

#include <cstring>

#include "../../../common/vtcommon.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/registry.h"
#include "sim/ndis/seat.h"
#include "t1_fixture.h"

namespace {

using t1test::Dword;
using t1test::Ext;
using t1test::TransportMachine;

// One row of the table: the registry values given to the adapter, then the numbers expected once a
// device has started. Rows are filled by position, so a new member in the middle would shift every
// expectation after it.
struct SettingsCase {
    const char* name;
    std::vector<sim::registry::Value> values;
    ULONG retries, transferSize, ringSize, priority, debugMask;
    UCHAR debugLevel;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// SettingsCase. Failure messages then show the row's name instead of its raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class DriverSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(DriverSettings, TakeDefaultsAndClampsAndAreCopiedIntoTheDevice)
{
    const SettingsCase& c = GetParam();
    TransportMachine m;
    // The values go in with the adapter, before Start, so that they are in place when the device
    // is created.
    m.Plug(t1test::NetworkProfile(), c.values);
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    const TransportDriverSettings& s = g_Usb.Settings;
    EXPECT_EQ(s.RetriesOnError, c.retries);
    EXPECT_EQ(s.MaxTransferSize, c.transferSize);
    EXPECT_EQ(s.RingSize, c.ringSize);
    EXPECT_EQ(s.ReadThreadPriority, c.priority);
    EXPECT_EQ(s.DebugMask, c.debugMask);
    EXPECT_EQ(s.DebugLevel, c.debugLevel);
    // The extension holds its own copy of these numbers, so they are checked a second time. The
    // thread priority is compared in the driver-wide settings alone.
    const TransportDeviceExtension& ext = Ext(device);
    EXPECT_EQ(ext.RetriesOnError, c.retries);
    EXPECT_EQ(ext.MaxTransferSize, c.transferSize);
    EXPECT_EQ(ext.RingSize, c.ringSize);
    EXPECT_EQ(ext.DebugMask, c.debugMask);
    EXPECT_EQ(ext.DebugLevel, c.debugLevel);
    // The pipes were selected with the transfer size as it stood.
    const USBD_INTERFACE_INFORMATION* data = ext.InterfaceCopy[ext.DataInterface];
    ASSERT_NE(data, nullptr);
    // Each pipe must carry the clamped size and not the registry one: with 200000 configured,
    // 65536 is expected here.
    for (ULONG p = 0; p < data->NumberOfPipes; ++p)
        EXPECT_EQ(data->Pipes[p].MaximumTransferSize, c.transferSize);
    m.Stop(device);
}

// With nothing set the defaults are 500, 4146, 8 and 26. Too low a value moves to the lower bound,
// as 0 retries to 6 and priority 5 to 10; too high a one moves to the upper, as 5000 retries to
// 1000 and 500 buffers to 100. The lower bound of the transfer size equals its default, so 1000
// gives 4146. Debug mask 0x35 is kept whole while the level is its low hex digit, 5. A binary
// value that was read after all would show: a lone 9 is a legal ring size, yet 8 is expected.
INSTANTIATE_TEST_SUITE_P(
    Values, DriverSettings,
    ::testing::Values(
        SettingsCase{"Absent", {}, 500, 4146, 8, 26, 0, 0},
        SettingsCase{"InRange",
                     {Dword(u"VTDriverRetriesOnError", 100), Dword(u"VTDriverMaxPipeXferSize", 8192),
                      Dword(u"VTDriverL2Buffers", 16), Dword(u"VTDriverThreadPriority", 20),
                      Dword(u"VTDriverDebugMask", 0x35)},
                     100, 8192, 16, 20, 0x35, 5},
        SettingsCase{"BelowTheRange",
                     {Dword(u"VTDriverRetriesOnError", 0), Dword(u"VTDriverMaxPipeXferSize", 1000),
                      Dword(u"VTDriverL2Buffers", 1), Dword(u"VTDriverThreadPriority", 5)},
                     6, 4146, 2, 10, 0, 0},
        SettingsCase{"AboveTheRange",
                     {Dword(u"VTDriverRetriesOnError", 5000), Dword(u"VTDriverMaxPipeXferSize", 200000),
                      Dword(u"VTDriverL2Buffers", 500), Dword(u"VTDriverThreadPriority", 40)},
                     1000, 65536, 100, 31, 0, 0},
        SettingsCase{"TransferSizeIsClampedWhateverTheConfigHolds",
                     {Dword(u"VTDriverMaxPipeXferSize", 200000), Dword(u"VTDriverConfig", 0xFFFFFFFF)},
                     500, 65536, 8, 26, 0, 0},
        SettingsCase{"DecimalTextReadsAsItsNumber",
                     {t1test::String(u"VTDriverRetriesOnError", u"77")}, 77, 4146, 8, 26, 0, 0},
        SettingsCase{"BinaryValueReadsAsAbsent",
                     {sim::registry::Value{u"VTDriverRetriesOnError", REG_BINARY, {1, 2, 3, 4}},
                      sim::registry::Value{u"VTDriverL2Buffers", REG_BINARY, {9}}},
                     500, 4146, 8, 26, 0, 0}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// The flags are compared as exact 0 or 1. A flag stored as its masked bit would fail: 0x1000 cut
// down to a UCHAR is 0.
struct ConfigBitsCase {
    ULONG config;
    UCHAR errorTolerance, noTimeout, logging;
};

class ConfigBits : public ::testing::TestWithParam<ConfigBitsCase> {};

TEST_P(ConfigBits, SetTheFlagsTheyStandFor)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile(), {Dword(u"VTDriverConfig", GetParam().config)});
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Ext(device).ErrorTolerance, GetParam().errorTolerance);
    EXPECT_EQ(Ext(device).NoTimeout, GetParam().noTimeout);
    EXPECT_EQ(Ext(device).Logging, GetParam().logging);
    // The configured number is kept whole, including bits that set none of the three flags, as in
    // the 0xC071 row.
    EXPECT_EQ(g_Usb.Settings.Config, GetParam().config);
    m.Stop(device);
}

// The first three rows set one bit each: 0x2 for ErrorTolerance, 0x1000 for NoTimeout and
// 0x80000000 for Logging. 0xC071 holds none of these bits and must leave the flags at 0, while
// 0x80001002 is their sum and must set all three.
INSTANTIATE_TEST_SUITE_P(Bits, ConfigBits,
                         ::testing::Values(ConfigBitsCase{0x00000002, 1, 0, 0}, ConfigBitsCase{0x00001000, 0, 1, 0},
                                           ConfigBitsCase{0x80000000, 0, 0, 1},
                                           ConfigBitsCase{0x0000C071, 0, 0, 0},
                                           ConfigBitsCase{0x80001002, 1, 1, 1}));

TEST(DriverSettingsText, VersionIsKeptAsEightBitTextOfAtMost32Characters)
{
    // The first version has 7 characters and must come back whole; the second has 40 and must be
    // cut.
    for (const std::u16string& version : {std::u16string(u"5.1.2.3"), std::u16string(40, u'x')})
    {
        TransportMachine m;
        m.Plug(t1test::NetworkProfile(), {t1test::String(u"DriverVersion", version)});
        PDEVICE_OBJECT device = m.Start();
        ASSERT_NE(device, nullptr);
        std::string expected(version.begin(), version.end());
        // Taking the smaller size matters for the short text, which a plain resize to the limit
        // would pad with NULs.
        expected.resize(std::min<size_t>(expected.size(), kUsbVersionTextChars));
        // Building a std::string from VersionText stops at the terminator, so the cut text must
        // also have a NUL right after its last kept character.
        EXPECT_EQ(std::string(g_Usb.Settings.VersionText), expected);
        m.Stop(device);
    }
}

TEST(DeviceSettings, LoggingDirectoryIsKeptWhenPresent)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile(),
           {t1test::String(u"VTDriverLoggingDirectory", u"\\??\\C:\\logs\\"), Dword(u"VTDriverConfig", 0x80000000)});
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    const TransportDeviceExtension& ext = Ext(device);
    EXPECT_EQ(ext.LoggingDirPresent, 1);
    // The Length of a UNICODE_STRING is in bytes and its buffer need not end in a NUL, so the text
    // is taken by count, after dividing by the size of a WCHAR.
    EXPECT_EQ(std::u16string(ext.ucLoggingDir.Buffer, ext.ucLoggingDir.Length / sizeof(WCHAR)), u"\\??\\C:\\logs\\");
    m.Stop(device);
}

TEST(DeviceSettings, AMissingLoggingDirectoryLeavesItEmptyEvenWithLoggingOn)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile(), {Dword(u"VTDriverConfig", 0x80000000)});
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    // Logging follows its config bit even when there is no directory, so a value of 1 does not
    // promise a usable path; LoggingDirPresent tells that.
    EXPECT_EQ(Ext(device).Logging, 1);
    EXPECT_EQ(Ext(device).LoggingDirPresent, 0);
    EXPECT_EQ(Ext(device).ucLoggingDir.Length, 0);
    EXPECT_EQ(Ext(device).ucLoggingDir.Buffer, nullptr);
    m.Stop(device);
}

TEST(DeviceSettings, NoTransportDeviceWithoutNdis6OrAConfiguration)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    // The driver may already own devices after Plug, so the count is taken as a base and not
    // expected to be zero.
    const size_t devices = sim::io::DriverDevices(g_Mp.DriverObject).size();
    g_Mp.Ndis6Available = FALSE;
    EXPECT_EQ(m.Start(), nullptr);
    // Put back before the next failure is armed, so that the second Start fails because of the
    // configuration open alone.
    g_Mp.Ndis6Available = TRUE;
    sim::ndis::FailNext(sim::ndis::Call::OpenConfiguration, NDIS_STATUS_FAILURE);
    EXPECT_EQ(m.Start(), nullptr);
    EXPECT_EQ(sim::io::DriverDevices(g_Mp.DriverObject).size(), devices);
    // The failed starts must leave this event signalled as well as no extra device behind. The
    // last Start then checks that a later device can still be created.
    EXPECT_EQ(KeReadStateEvent(&g_Usb.CreateRemoveGate), 1);
    PDEVICE_OBJECT device = m.Start();
    EXPECT_NE(device, nullptr);
    m.Stop(device);
}

// ----- Selective-suspend idle time (service key)

struct IdleCase {
    const char* name;
    std::optional<sim::registry::Value> value;
    // The unit depends on the next member: milliseconds when that is 1, seconds when it is 0.
    ULONG time;
    UCHAR milliseconds;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleTime : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleTime, IsReadFromTheServiceKeyWithinItsRange)
{
    const IdleCase& c = GetParam();
    TransportMachine m;
    // This setting is read from the service's key and not from the adapter's values, so the test
    // writes it to the registry itself instead of handing it to Plug.
    const std::u16string service = std::u16string(sim::registry::kServices) + u"\\" + std::u16string(t1test::kMiniportService);
    if (c.value)
    {
        // The type comes from the row too, so the text row really is stored as text.
        ASSERT_EQ(sim::registry::SetValue(service, c.value->name, c.value->type, c.value->data.data(), c.value->data.size()),
                  STATUS_SUCCESS);
    }
    m.Plug(t1test::NetworkProfile());
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Ext(device).IdleTime, c.time);
    EXPECT_EQ(Ext(device).IdleTimeInMilliseconds, c.milliseconds);
    m.Stop(device);
}

constexpr char16_t kIdleName[] = u"VTDriverSelectiveSuspendIdleTime";

// Bit 0x40000000 selects milliseconds and the low bits give the number. 0x40000000 + 1500 stays
// 1500, a bare 0x40000000 means 0 and rises to 200, and 500000 drops to 120000. Without that bit
// the range is 3 to 120 seconds, so 2 becomes 3 and 121 becomes 120. 0x80000005 reads as 5. The
// text "40" gives the default 3, unlike the adapter settings, where text is converted.
INSTANTIATE_TEST_SUITE_P(
    Values, IdleTime,
    ::testing::Values(IdleCase{"Absent", std::nullopt, 3, 0},
                      IdleCase{"MillisecondsBelowTheRange", Dword(kIdleName, 0x40000000), 200, 1},
                      IdleCase{"MillisecondsAboveTheRange", Dword(kIdleName, 0x40000000 + 500000), 120000, 1},
                      IdleCase{"MillisecondsInRange", Dword(kIdleName, 0x40000000 + 1500), 1500, 1},
                      IdleCase{"SecondsBelowTheRange", Dword(kIdleName, 2), 3, 0},
                      IdleCase{"SecondsAboveTheRange", Dword(kIdleName, 121), 120, 0},
                      IdleCase{"OtherBitsIgnored", Dword(kIdleName, 0x80000005), 5, 0},
                      IdleCase{"TextValueIsRefused", t1test::String(kIdleName, u"40"), 3, 0}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// ----- The configuration helpers over the adapter's NDIS configuration

class ConfigHelpers : public ::testing::Test {
protected:
    // The helpers need just an open configuration handle, so the adapter is plugged but no
    // transport device is started.
    void SetUp() override
    {
        m_.Plug(t1test::NetworkProfile(), {sim::registry::Value{u"CdmaContext", REG_BINARY, {1, 2, 3, 4, 5, 6}}});
        NDIS_CONFIGURATION_OBJECT object{};
        // NDIS tells the layout of the structure from this type, revision and size, so the three
        // have to match each other.
        object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                         NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        object.NdisHandle = m_.adapter()->MiniportAdapterHandle;
        ASSERT_EQ(NdisOpenConfigurationEx(&object, &configuration_), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override { NdisCloseConfiguration(configuration_); }

    TransportMachine m_;
    NDIS_HANDLE configuration_ = nullptr;
};

TEST_F(ConfigHelpers, WritesTheControlFileKeywordAsText)
{
    EXPECT_EQ(USBUTL_WriteConfigString(configuration_, TransportKeywordControlFile, "\\DosDevices\\Global\\net_1", "test"),
              STATUS_SUCCESS);
    auto value = m_.DriverValue(u"VTDeviceControlFile");
    ASSERT_TRUE(value.has_value());
    std::vector<UCHAR> expected = t1test::Utf16(u"\\DosDevices\\Global\\net_1");
    // resize also pads a shorter value with zeros, so text that was cut short still fails the
    // comparison.
    value->data.resize(expected.size()); // the terminator NDIS may store is not part of the text
    EXPECT_EQ(value->data, expected);
}

TEST_F(ConfigHelpers, BinaryValuesAreCopiedOnlyIntoRoomEnoughForThem)
{
    UCHAR room[16];
    std::memset(room, 0xAA, sizeof(room));
    ULONG copied = 0;
    EXPECT_EQ(USBUTL_ReadConfigBinary(configuration_, u"CdmaContext", room, sizeof(room), &copied), STATUS_SUCCESS);
    EXPECT_EQ(copied, 6u);
    // Seven bytes are compared for a value of six: the seventh must still hold the 0xAA fill,
    // which shows that the copy stopped in time.
    EXPECT_EQ(std::vector<UCHAR>(room, room + 7), (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 0xAA}));

    UCHAR small[4];
    std::memset(small, 0xAA, sizeof(small));
    EXPECT_EQ(USBUTL_ReadConfigBinary(configuration_, u"CdmaContext", small, sizeof(small), &copied),
              STATUS_BUFFER_OVERFLOW);
    // copied still held 6 from the first read, so the 0 is written by the failing call. It is not
    // the size needed, and a caller cannot size a new buffer from it.
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(std::vector<UCHAR>(small, small + 4), (std::vector<UCHAR>(4, 0xAA)));
    EXPECT_EQ(USBUTL_ReadConfigBinary(configuration_, u"NoSuchValue", room, sizeof(room), &copied), STATUS_UNSUCCESSFUL);

    const UCHAR written[] = {7, 8, 9};
    // The new value is shorter than the old one. Reading back 3 bytes shows that it replaced the
    // six and left no tail of them.
    EXPECT_EQ(USBUTL_WriteConfigBinary(configuration_, u"CdmaContext", written, sizeof(written), "test"), STATUS_SUCCESS);
    EXPECT_EQ(USBUTL_ReadConfigBinary(configuration_, u"CdmaContext", room, sizeof(room), &copied), STATUS_SUCCESS);
    EXPECT_EQ(copied, 3u);
    EXPECT_EQ(std::vector<UCHAR>(room, room + 3), (std::vector<UCHAR>{7, 8, 9}));
}

TEST_F(ConfigHelpers, AbsentOrUnknownKeywordsFail)
{
    ULONG value = 123;
    EXPECT_EQ(USBUTL_ReadConfigDword(configuration_, TransportKeywordRetriesOnError, &value), STATUS_UNSUCCESSFUL);
    // The count is not itself a keyword and must fail just as an absent value does.
    EXPECT_EQ(USBUTL_ReadConfigDword(configuration_, TransportKeywordCount, &value), STATUS_UNSUCCESSFUL);
    // Left uninitialised on purpose: the null Buffer checked below has to come from the failing
    // call, so callers can test or free it without setting it first.
    UNICODE_STRING text;
    EXPECT_EQ(USBUTL_ReadConfigString(configuration_, nullptr, TransportKeywordLoggingDirectory, &text),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(text.Buffer, nullptr);
}

} // namespace

// The filter driver and its filter device: driver entry and names, settings, the PnP state table,
// usage notifications, power and removal, and the trace hex dump.
#include "flt_fixture.h"

#include "sim/trace/trace.h"
#include "vttrace.h"

namespace flttest
{
namespace
{

using sim::pnp::Node;

TEST_F(FilterTest, FilterDeviceSitsBetweenTheUsbDeviceAndTheCompositeDriver)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    // Ordered from the bottom up, so index 1 is the device the filter attached to and index 3 the
    // one above it.
    std::vector<PDEVICE_OBJECT> stack = sim::pnp::Stack(node);
    ASSERT_EQ(stack.size(), 4u); // PDO, fake USB, filter, composite
    EXPECT_EQ(stack[2], FilterDeviceOf(node));
    FilterDeviceExtension* extension = ExtensionOf(node);
    EXPECT_EQ(extension->Type, (ULONG)FltExtensionFilter);
    EXPECT_EQ(extension->LowerDevice, stack[1]);
    EXPECT_EQ(extension->PnpState, (ULONG)FltPnpStarted);
    EXPECT_EQ(extension->TraceSwitch, 1u);
    // The name is the last component of the service's registry path followed by the device's
    // number, which starts at 0.
    EXPECT_STREQ(extension->TraceName, "sorvfilter0");
    // Flags and type follow the device below.
    EXPECT_TRUE(stack[2]->Flags & DO_BUFFERED_IO);
    EXPECT_TRUE(stack[2]->Flags & DO_POWER_PAGABLE);
    // A driver that creates a device in AddDevice must clear this flag itself; while it is set,
    // the I/O manager refuses to open the device or attach to it.
    EXPECT_FALSE(stack[2]->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(stack[2]->DeviceType, stack[1]->DeviceType);
}

TEST_F(FilterTest, EachFilterDeviceGetsTheNextTraceNumber)
{
    // The device IDs differ so that both nodes can exist side by side, each with its own filter
    // device.
    Node first = Plug({.deviceId = u"FLTMODEMA"});
    Node second = Plug({.deviceId = u"FLTMODEMB"});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(ExtensionOf(first)->TraceName, "sorvfilter0");
    EXPECT_STREQ(ExtensionOf(second)->TraceName, "sorvfilter1");
}

// Driver entry run again with another registry path, before any device exists.
struct ServiceNameCase
{
    const char* what;
    std::u16string path;
    std::string traceName;
};

class ServiceNameTest : public FilterTest, public ::testing::WithParamInterface<ServiceNameCase>
{
};

TEST_P(ServiceNameTest, TraceNameComesFromTheLastPathComponent)
{
    UNICODE_STRING path = Counted(GetParam().path);
    // Has to run before Plug: the trace name is built when the filter device is added, so a later
    // change of the service name would not show in it.
    ASSERT_EQ(FLT_DriverEntry(filterDriver_, &path), STATUS_SUCCESS);
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::string(ExtensionOf(node)->TraceName), GetParam().traceName);
}

// Ends in a backslash, so used by itself it has an empty last component and the filter falls back
// to its default name.
const std::u16string kServices = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

// In the 254-character case the 31 kept letters fill the whole trace name, so the device number
// that ends the other names is cut off.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServiceNameTest,
    ::testing::Values(
        ServiceNameCase{"service key", kServices + u"sorvfilter", "sorvfilter0"},
        ServiceNameCase{"no backslash", u"plainname", "plainname0"},
        ServiceNameCase{"trailing backslash", kServices, "filter_unknown0"},
        // 254 characters are kept (the trace name holds only the first 31); 255 are too many.
        ServiceNameCase{"254 characters", kServices + std::u16string(254, u'a'), std::string(31, 'a')},
        ServiceNameCase{"255 characters", kServices + std::u16string(255, u'a'), "filter_unknown0"}),
    [](const ::testing::TestParamInfo<ServiceNameCase>& info)
    {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so the
        // spaces of the readable case names are replaced. The results must remain distinct within
        // the suite.
        std::string name = info.param.what;
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

// ----- Settings

struct SettingsCase
{
    const char* what;
    ModemSettings settings;
    // Expected MuxEnable and AddedCount of the extension. AddedCount is numIf * numMuxIf, the
    // number of interface descriptors the filter will append.
    ULONG muxEnable, added;
};

class SettingsTest : public FilterTest, public ::testing::WithParamInterface<SettingsCase>
{
};

TEST_P(SettingsTest, DriverKeyValuesGiveTheMuxSettings)
{
    // Plug puts the settings in place before the device starts, so the extension already holds the
    // parsed values when it returns.
    Node node = Plug(GetParam().settings);
    ASSERT_NE(node, nullptr);
    FilterDeviceExtension* extension = ExtensionOf(node);
    EXPECT_EQ(extension->MuxEnable, GetParam().muxEnable);
    EXPECT_EQ(extension->AddedCount, GetParam().added);
}

// The sum is bounded by the numbers 0x80 to 0xFF: 8 * 16 = 128 uses each of them, 9 * 15 = 135
// would need more. The two cases with a 17 would add just 17 interfaces, so they are refused for
// the single count. An enable value of 2 is kept as read, while settings out of range force it to
// 0.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingsTest,
    ::testing::Values(SettingsCase{"none", {}, 0, 0},
                      SettingsCase{
                          "example", {.muxEnable = 1, .startIf = 4, .numIf = 1, .numMuxIf = 3}, 1, 3},
                      SettingsCase{"no data interfaces", {.muxEnable = 1, .numIf = 0, .numMuxIf = 4}, 1, 0},
                      SettingsCase{"enable not exactly 1", {.muxEnable = 2, .numIf = 1, .numMuxIf = 2}, 2, 2},
                      SettingsCase{"largest", {.muxEnable = 1, .numIf = 8, .numMuxIf = 16}, 1, 128},
                      // Beyond the table or the distinct interface numbers: mux interfaces off.
                      SettingsCase{"17 mux interfaces", {.muxEnable = 1, .numIf = 1, .numMuxIf = 17}, 0, 0},
                      SettingsCase{"17 data interfaces", {.muxEnable = 1, .numIf = 17, .numMuxIf = 1}, 0, 0},
                      SettingsCase{"129 added", {.muxEnable = 1, .numIf = 9, .numMuxIf = 15}, 0, 0}),
    [](const ::testing::TestParamInfo<SettingsCase>& info)
    {
        std::string name = info.param.what;
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

// ----- PnP states

struct PnpCase
{
    const char* what;
    std::vector<UCHAR> minors; // sent after START, in order
    // Both are checked because a cancel request goes back to the previous state, so a wrong
    // previous value would show up only later.
    ULONG state, previous;
};

class PnpStateTest : public FilterTest, public ::testing::WithParamInterface<PnpCase>
{
};

TEST_P(PnpStateTest, StateFollowsTheTable)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    // The sequences contain no REMOVE, so the filter device and its extension still exist when the
    // states are read below.
    for (UCHAR minor : GetParam().minors)
        sim::pnp::SendPnpIrp(node, minor);
    FilterDeviceExtension* extension = ExtensionOf(node);
    EXPECT_EQ(extension->PnpState, GetParam().state);
    EXPECT_EQ(extension->PreviousPnpState, GetParam().previous);
}

// Query stop moves Started to StopPending and remembers Started; cancel stop then restores it,
// which leaves both fields at Started. A cancel counts only in the matching pending state: after a
// completed stop it changes nothing, and while started it leaves the previous state at NotStarted.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PnpStateTest,
    ::testing::Values(
        PnpCase{"started", {}, FltPnpStarted, FltPnpNotStarted},
        PnpCase{"query stop", {IRP_MN_QUERY_STOP_DEVICE}, FltPnpStopPending, FltPnpStarted},
        PnpCase{"stop", {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE}, FltPnpStopped, FltPnpStopPending},
        PnpCase{"cancel stop",
                {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
                FltPnpStarted,
                FltPnpStarted},
        PnpCase{"cancel stop after stop",
                {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
                FltPnpStopped,
                FltPnpStopPending},
        PnpCase{"query remove", {IRP_MN_QUERY_REMOVE_DEVICE}, FltPnpRemovePending, FltPnpStarted},
        PnpCase{"cancel remove",
                {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
                FltPnpStarted,
                FltPnpStarted},
        PnpCase{
            "cancel remove while started", {IRP_MN_CANCEL_REMOVE_DEVICE}, FltPnpStarted, FltPnpNotStarted},
        PnpCase{"surprise removal", {IRP_MN_SURPRISE_REMOVAL}, FltPnpSurpriseRemoved, FltPnpStarted},
        PnpCase{"other minor", {IRP_MN_QUERY_BUS_INFORMATION}, FltPnpStarted, FltPnpNotStarted}),
    [](const ::testing::TestParamInfo<PnpCase>& info)
    {
        std::string name = info.param.what;
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

TEST_F(FilterTest, PassedPnpIrpsCarryTheStatusTheTableGives)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    {
        std::lock_guard<std::mutex> guard(ScriptLock());
        // Plugging has already sent PnP requests down the stack. Without this clear they would
        // stand ahead of the three expected entries.
        Script().seen.clear();
    }
    sim::pnp::SendPnpIrp(node, IRP_MN_QUERY_STOP_DEVICE);
    sim::pnp::SendPnpIrp(node, IRP_MN_CANCEL_STOP_DEVICE);
    sim::pnp::SendPnpIrp(node, IRP_MN_QUERY_BUS_INFORMATION);
    std::lock_guard<std::mutex> guard(ScriptLock());
    std::vector<std::pair<UCHAR, NTSTATUS>> arrived;
    for (const UsbScript::Seen& seen : Script().seen)
        if (seen.major == IRP_MJ_PNP)
            arrived.emplace_back(seen.minor, seen.statusOnArrival);
    // The PnP manager sends every IRP with STATUS_NOT_SUPPORTED; the filter sets success where the
    // table says so and leaves other minors alone.
    std::vector<std::pair<UCHAR, NTSTATUS>> expected = {{IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS},
                                                        {IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS},
                                                        {IRP_MN_QUERY_BUS_INFORMATION, STATUS_NOT_SUPPORTED}};
    EXPECT_EQ(arrived, expected);
}

struct StartFailureCase
{
    const char* what;
    bool pend;
};

class StartFailureTest : public FilterTest, public ::testing::WithParamInterface<StartFailureCase>
{
};

TEST_P(StartFailureTest, FailedStartLeavesTheStateNotStarted)
{
    {
        // The script has to be ready before the device is plugged, because START is sent as part
        // of plugging.
        std::lock_guard<std::mutex> guard(ScriptLock());
        Script().failStart = STATUS_DEVICE_DATA_ERROR;
        Script().pendStart = GetParam().pend;
    }
    // A failed start still yields a node, and its state and problem code tell how the start ended.
    Node node = sim::pnp::PlugRootDevice(Description({}));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(sim::pnp::State(node), sim::pnp::NodeState::Failed);
    EXPECT_EQ(sim::pnp::Problem(node), STATUS_DEVICE_DATA_ERROR);
    // The REMOVE that followed found the filter still not started.
    std::lock_guard<std::mutex> guard(ScriptLock());
    // Without this flag the test would also pass if no REMOVE ever reached the fake device, as the
    // check inside the loop would never run.
    bool sawRemove = false;
    for (const UsbScript::Seen& seen : Script().seen)
        if (seen.major == IRP_MJ_PNP && seen.minor == IRP_MN_REMOVE_DEVICE)
        {
            sawRemove = true;
            // The state was recorded when REMOVE arrived below the filter. It is taken from the
            // record because removal is what ends the life of the filter device and its extension.
            EXPECT_EQ(seen.filterState, (ULONG)FltPnpNotStarted);
        }
    EXPECT_TRUE(sawRemove);
}

// The failure reaches the filter in two ways: as the direct result of the call down, or later
// through completion after STATUS_PENDING. Neither may move the state to started.
INSTANTIATE_TEST_SUITE_P(Modes, StartFailureTest,
                         ::testing::Values(StartFailureCase{"at_once", false},
                                           StartFailureCase{"after_pending", true}),
                         [](const ::testing::TestParamInfo<StartFailureCase>& info)
                         { return info.param.what; });

TEST_F(FilterTest, PendedStartCompletesWithTheFinalStatus)
{
    {
        std::lock_guard<std::mutex> guard(ScriptLock());
        // STATUS_PENDING is itself a success code, so a filter that judged START by the immediate
        // return value would mark itself started too early.
        Script().pendStart = true;
    }
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(ExtensionOf(node)->PnpState, (ULONG)FltPnpStarted);
}

// ----- Usage notification

struct UsageCase
{
    const char* what;
    // The first two are set on the neighbouring devices before the notification; the third is what
    // the filter's own flag must be afterwards.
    bool abovePagable, belowPagable, filterPagable;
};

class UsageTest : public FilterTest, public ::testing::WithParamInterface<UsageCase>
{
};

TEST_P(UsageTest, PagableFlagFollowsTheDevicesAroundTheFilter)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    std::vector<PDEVICE_OBJECT> stack = sim::pnp::Stack(node);
    PDEVICE_OBJECT filter = stack[2];
    auto setPagable = [](PDEVICE_OBJECT device, bool on)
    {
        if (on)
            device->Flags |= DO_POWER_PAGABLE;
        else
            device->Flags &= ~DO_POWER_PAGABLE;
    };
    // Index 3 is the composite driver's device above the filter, index 1 the fake USB device below
    // it.
    setPagable(stack[3], GetParam().abovePagable);
    setPagable(stack[1], GetParam().belowPagable);
    // Cleared first, so a flag found set afterwards can come only from handling the notification.
    setPagable(filter, false);
    sim::pnp::SendUsageNotification(node, DeviceUsageTypePaging, true);
    EXPECT_EQ((filter->Flags & DO_POWER_PAGABLE) != 0, GetParam().filterPagable);
}

// The four combinations form an AND: the filter may be pagable only if both neighbours are. A
// non-pagable device must not depend on a pagable one below it, since paging I/O may need the
// stack while pageable code cannot be brought in.
INSTANTIATE_TEST_SUITE_P(Flags, UsageTest,
                         ::testing::Values(UsageCase{"both_pagable", true, true, true},
                                           UsageCase{"below_not_pagable", true, false, false},
                                           UsageCase{"above_not_pagable", false, true, false},
                                           UsageCase{"neither", false, false, false}),
                         [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.what; });

// ----- Removal

TEST_F(FilterTest, RequestsDuringRemovalGetTheRemoveLockFailure)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    {
        // Set once the node is running, so that the probes are tied to the REMOVE sent next.
        std::lock_guard<std::mutex> guard(ScriptLock());
        Script().probeOnRemove = true;
    }
    ASSERT_EQ(sim::pnp::RemoveDevice(node), STATUS_SUCCESS);
    std::lock_guard<std::mutex> guard(ScriptLock());
    // Sent from below while REMOVE travelled down, after the filter's remove lock had closed.
    EXPECT_EQ(Script().probePowerStatus, STATUS_DELETE_PENDING);
    EXPECT_EQ(Script().probeIoStatus, STATUS_DELETE_PENDING);
    EXPECT_EQ(Script().probePnpStatus, STATUS_DELETE_PENDING);
    // The PnP manager sends requests with STATUS_NOT_SUPPORTED, so success on arrival shows that
    // the filter set it before passing REMOVE down.
    EXPECT_EQ(Script().removeStatusOnArrival, STATUS_SUCCESS);
}

TEST_F(FilterTest, WorkerThreadThatCannotStartFailsAddDevice)
{
    // Opened before plugging, because the message checked below is written while AddDevice runs.
    sim::trace::Session session(kVtTraceFilter, TRACE_LEVEL_ERROR);
    // The worker's wait blocks are its first allocation of that size.
    sim::verifier::FailAllocationsOfSize(kFltWorkerWaitObjects * sizeof(KWAIT_BLOCK), 1);
    Node node = sim::pnp::PlugRootDevice(Description({}));
    // Cleared before the first ASSERT, which returns from the test when it fails and would
    // otherwise leave the allocation failure armed.
    sim::verifier::ClearAllocationFailures();
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(sim::trace::Contains("no memory for the worker's wait blocks"));
    EXPECT_EQ(sim::pnp::State(node), sim::pnp::NodeState::Failed);
    // A failing AddDevice must delete the device it created, so none may be left in the stack.
    EXPECT_EQ(FilterDeviceOf(node), nullptr);
}

// ----- Driver entry

struct PoolTypeCase
{
    ULONG major, minor;
    // Text that the driver's trace must contain: the numeric pool type it chose at driver entry.
    const char* expected;
};

// Does not use FilterTest, because each case needs a kernel that reports its own version from the
// moment the driver is loaded.
class PoolTypeTest : public ::testing::TestWithParam<PoolTypeCase>
{
};

TEST_P(PoolTypeTest, NoExecutePoolAboveVersion61)
{
    sim::KernelConfig config;
    config.osMajor = GetParam().major;
    config.osMinor = GetParam().minor;
    sim::Kernel kernel(config);
    // The pool type is traced from driver entry, so the session has to be open before LoadDriver.
    sim::trace::Session session(kVtTraceFilter, TRACE_LEVEL_INFORMATION);
    ASSERT_EQ(sim::pnp::LoadDriver(kFilterService, FLT_DriverEntry), STATUS_SUCCESS);
    EXPECT_TRUE(sim::trace::Contains(GetParam().expected));
}

// Type 0 is NonPagedPool and 512 is NonPagedPoolNx. Version 10.0 is there because its minor number
// is lower than that of 6.1: a comparison that looked at the minor alone would choose the wrong
// pool.
INSTANTIATE_TEST_SUITE_P(Versions, PoolTypeTest,
                         ::testing::Values(PoolTypeCase{6, 1, "pool type 0"},
                                           PoolTypeCase{6, 2, "pool type 512"},
                                           PoolTypeCase{10, 0, "pool type 512"}));

// ----- Hex dump

class HexDumpTest : public FilterTest
{
  protected:
    std::vector<std::string> Dump(const std::vector<UCHAR>& data, ULONG length, ULONG total, UCHAR level = 6)
    {
        // Drops what earlier calls captured, so the result holds the messages of this one dump and
        // tests can call Dump repeatedly.
        sim::trace::Clear();
        FLT_HexDump(data.data(), length, total, "L", &extension_, level);
        std::vector<std::string> texts;
        for (const sim::trace::Message& message : sim::trace::CapturedWithFlag(kVtTraceFilter))
            texts.push_back(message.text);
        return texts;
    }
    // Zeroed, so its TraceSwitch is off until a test turns it on. No device is plugged; the dump
    // gets this extension directly.
    FilterDeviceExtension extension_{};
    // Level 6, the same as Dump's default, so by default the session lets the dump through.
    sim::trace::Session session_{kVtTraceFilter, TRACE_LEVEL_RESERVED6};
};

TEST_F(HexDumpTest, OneMessagePerLineWithHeaderAndEnd)
{
    extension_.TraceSwitch = 1;
    std::vector<UCHAR> data = {'0', '1', '2', '3', '4', '5', '6', '7', '8',  '9',
                               'A', 'B', 'C', 'D', 'E', 'F', 'g', ' ', 0x01, 'h'};
    // A full line: the header shares a message with the first data line, and the end marker comes
    // as a message of its own.
    std::vector<std::string> sixteen = Dump(data, 16, 16);
    ASSERT_EQ(sixteen.size(), 2u);
    EXPECT_EQ(sixteen[0],
              "\r\n\t   --- <L> DATA 16/16 BYTES ---\r\n"
              "  0000:  30 31 32 33 34 35 36 37   38 39 41 42 43 44 45 46  |  0123456789ABCDEF\r\n");
    EXPECT_EQ(sixteen[1], "\r\n\t   --- <L> END OF DATA BYTES(16/16B) ---\n");

    // 20 bytes make one full line and one of 4 bytes. The end marker is joined to the short line,
    // so there are again two messages. The header shows the dumped length next to the larger
    // total.
    std::vector<std::string> partial = Dump(data, 20, 300);
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial[0].substr(0, 38), "\r\n\t   --- <L> DATA 20/300 BYTES ---\r\n ");
    // The 12 missing bytes are padded with 3 columns each, plus 2 for the wider gap in the middle,
    // so the text column stays aligned. The space and 0x01 both appear as dots.
    EXPECT_EQ(partial[1], "  0016:  67 20 01 68 " + std::string(3 * 12 + 2, ' ') +
                              " |  g..h\r\n\t   --- <L> END OF DATA BYTES(20/300B) ---\n");

    // With no data there is neither header nor data line, just the end marker.
    EXPECT_EQ(Dump(data, 0, 0), std::vector<std::string>{"\r\n\t   --- <L> END OF DATA BYTES(0/0B) ---\n"});
}

TEST_F(HexDumpTest, LinesAfterEvery64BytesEndWithABlankLine)
{
    extension_.TraceSwitch = 1;
    std::vector<UCHAR> data(64, 'x');
    std::vector<std::string> texts = Dump(data, 64, 64);
    // 64 bytes give four full data lines, the first sharing its message with the header, and then
    // the end marker.
    ASSERT_EQ(texts.size(), 5u);
    // The fourth line reaches byte 64 and carries an extra line break; the third, at byte 48, ends
    // with a single one.
    EXPECT_EQ(texts[3].substr(texts[3].size() - 4), "\r\n\r\n");
    EXPECT_EQ(texts[2].substr(texts[2].size() - 4), "xx\r\n");
}

TEST_F(HexDumpTest, NothingBelowTheLevelOrWithTheSwitchOff)
{
    extension_.TraceSwitch = 1;
    std::vector<UCHAR> data(8, 'x');
    {
        // TRACE_LEVEL_VERBOSE is 5, one below the dump's level. The session ends with this block,
        // so the check after it runs at level 6 again and only the switch can silence the dump.
        sim::trace::Session quieter(kVtTraceFilter, TRACE_LEVEL_VERBOSE);
        EXPECT_TRUE(Dump(data, 8, 8).empty());
    }
    extension_.TraceSwitch = 0;
    EXPECT_TRUE(Dump(data, 8, 8).empty());
}

} // namespace
} // namespace flttest

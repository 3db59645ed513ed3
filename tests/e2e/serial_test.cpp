// The serial ports in a whole session: the modem's serial functions appear as COM ports, the
// diagnostics port's record, which the serial driver leaves in the composite filter, reaches a
// user program through the network adapter's control device unchanged, a terminal talks to the AT
// port, a program reads the GPS port's NMEA sentences, and a port held open with a read pending
// when the modem goes is let go cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ndis/miniport/mpadapter.h"
#include "sim/kernel/iouser.h"
#include "tests/e2e/timeline.h"
#include "tools/sorvsim/session.h"
#include "vtioctl.h"

namespace
{

using e2etest::Contains;
using e2etest::Find;
using e2etest::Timeline;

// The record the diagnostics port of the session (COM4, named by sorvsim's install) leaves.
std::vector<UCHAR> ExpectedPeerRecord()
{
    const std::u16string name = u"Sorv Mobile Broadband Diagnostics Port (COM4)";
    const USHORT nameBytes = USHORT((name.size() + 1) * 2);
    std::vector<UCHAR> record = {1, UCHAR(nameBytes), UCHAR(nameBytes >> 8), 4, 0};
    for (char16_t c : name)
    {
        record.push_back(UCHAR(c));
        record.push_back(UCHAR(c >> 8));
    }
    record.insert(record.end(), {0, 0, 'C', 'O', 'M', '4'});
    return record;
}

TEST(SerialSession, PortsAppearAndThePeerRecordReachesTheControlDevice)
{
    std::vector<UCHAR> answer;
    NTSTATUS status = STATUS_PENDING;
    sorvsim::Options options;
    options.whileConnected = [&](const sorvsim::Connected&, std::string& text) {
        MiniportAdapter* adapter = CONTAINING_RECORD(g_Mp.AdapterList.Flink, MiniportAdapter, AdapterListLink);
        std::u16string path = u"\\\\.\\";
        path.append(reinterpret_cast<const char16_t*>(adapter->NetCfgInstanceId.Buffer),
                    adapter->NetCfgInstanceId.Length / 2);
        path += u"_1";
        sim::user::Process& user = sim::user::DefaultProcess();
        HANDLE handle = nullptr;
        status = user.CreateFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 sim::user::Disposition::OpenExisting, &handle);
        if (!NT_SUCCESS(status))
        {
            text = "control device not opened";
            return false;
        }
        answer.resize(4096);
        ULONG bytes = 0;
        status = user.DeviceIoControl(handle, IOCTL_VTDEV_GET_PEER_INFO, nullptr, 0, answer.data(),
                                      ULONG(answer.size()), &bytes);
        answer.resize(bytes);
        user.CloseHandle(handle);
        text = "peer record of " + std::to_string(bytes) + " bytes";
        return true;
    };
    sorvsim::Result result = sorvsim::Run(options);
    ASSERT_TRUE(result.ok) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "plug"), "COM ports COM3 COM4 COM5")) << Timeline(result);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(answer, ExpectedPeerRecord());
}

// The identity lines of the modem's AT port as the session prints them.
std::string IdentityAnswer(const sim::modem::Profile& profile)
{
    const auto& dms = profile.rpx.device;
    return "\"" + dms.manufacturer + "\", \"" + dms.model + "\", \"" + dms.revision + "\", OK";
}

TEST(SerialSession, TheAtPortAnswersAndTheGpsPortGivesSentences)
{
    const sorvsim::Options options;
    const sorvsim::Result result = sorvsim::Run(options);
    ASSERT_TRUE(result.ok) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "at port"), "COM3: \"ATI\" answered " + IdentityAnswer(options.profile)))
        << Timeline(result);
    const sorvsim::Event* gps = Find(result, "gps");
    EXPECT_TRUE(Contains(gps, "COM5: 3 NMEA sentences")) << Timeline(result);
    EXPECT_TRUE(Contains(gps, "first \"$GP")) << Timeline(result);
    EXPECT_FALSE(Contains(gps, "bad checksum")) << Timeline(result);
}

// The options that choose the ports and what is said to them.
TEST(SerialSession, OptionsChooseThePortsAndTheCommand)
{
    struct Case
    {
        const char* what;
        std::string atPort, atCommand, gpsPort;
        unsigned sentences;
        std::string failedStep; // empty: the session passes
        std::string step, text;  // a timeline line that must hold text
    };
    const sim::modem::Profile profile = sim::modem::BuiltInProfile();
    const Case cases[] = {
        {"another command", "", "AT+CGMI", "", 3, "", "at port", "\"AT+CGMI\" answered \"" + profile.rpx.device.manufacturer + "\", OK"},
        {"a bare AT", "COM3", "AT", "", 3, "", "at port", "COM3: \"AT\" answered OK"},
        {"more sentences", "", "ATI", "COM5", 6, "", "gps", "COM5: 6 NMEA sentences"},
        {"an unknown command", "", "AT+NOSUCH", "", 3, "at port", "at port", "answered ERROR"},
        {"no such port", "COM9", "ATI", "", 3, "at port", "at port", "COM9 not opened"},
        {"a port without a receiver", "", "ATI", "COM4", 2, "gps", "gps", "COM4: 0 NMEA sentences"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        sorvsim::Options options;
        options.shortMessages = false;
        options.echoCount = 1;
        options.atPort = c.atPort;
        options.atCommand = c.atCommand;
        options.gpsPort = c.gpsPort;
        options.nmeaSentences = c.sentences;
        const sorvsim::Result result = sorvsim::Run(options);
        EXPECT_EQ(result.failedStep, c.failedStep) << Timeline(result);
        EXPECT_TRUE(Contains(Find(result, c.step), c.text)) << Timeline(result);
        EXPECT_EQ(result.verifierViolations, 0u) << Timeline(result);
    }
}

TEST(SerialSession, UnplugWithAPortOpenAndAReadPending)
{
    sorvsim::Options options;
    options.shortMessages = false;
    options.unplugWithOpenPort = true;
    const sorvsim::Result result = sorvsim::Run(options);
    ASSERT_TRUE(result.ok) << Timeline(result);
    const sorvsim::Event* unplug = Find(result, "unplug");
    EXPECT_TRUE(Contains(unplug, "COM3 open with a read pending: the read ended 0xC")) << Timeline(result);
    EXPECT_TRUE(Contains(unplug, "the handle closed")) << Timeline(result);
    EXPECT_EQ(result.verifierViolations, 0u) << "nothing is left at unload" << Timeline(result);
}

TEST(SerialSession, SkippedOnRequest)
{
    sorvsim::Options options;
    options.shortMessages = false;
    options.serialPorts = false;
    const sorvsim::Result result = sorvsim::Run(options);
    ASSERT_TRUE(result.ok) << Timeline(result);
    EXPECT_EQ(Find(result, "at port"), nullptr);
    EXPECT_EQ(Find(result, "gps"), nullptr);
}

} // namespace

// Whole sessions with a user-mode RPX client and the traffic log files: a program's raw
// device-management query through the adapter's control device and its answer, and the Rx/Tx log
// files the driver keeps, copied out at the end: whole records, the session's traffic in them,
// and no PIN in the clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/e2e/timeline.h"
#include "tools/sorvsim/session.h"

namespace
{

using e2etest::Contains;
using e2etest::Find;
using e2etest::Steps;
using e2etest::Timeline;

struct LogRecord
{
    unsigned type;
    std::vector<unsigned char> data;
};

// The records of a log file; false when the bytes do not divide into whole records.
bool ReadRecords(const std::filesystem::path& path, std::vector<LogRecord>& records)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at + 13 <= bytes.size())
    {
        size_t length = bytes[at + 9] | bytes[at + 10] << 8 | bytes[at + 11] << 16 | (size_t)bytes[at + 12] << 24;
        if (at + 13 + length > bytes.size())
            return false;
        records.push_back({bytes[at + 8], std::vector<unsigned char>(bytes.begin() + (ptrdiff_t)(at + 13),
                                                                     bytes.begin() + (ptrdiff_t)(at + 13 + length))});
        at += 13 + length;
    }
    return at == bytes.size();
}

class ClientLogSession : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Named for this process as well: other runs of the suite on the machine use the same folder.
        folder_ = std::filesystem::temp_directory_path() /
                  ("sorv-logs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                   std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
};

TEST_F(ClientLogSession, AProgramsRawQueryIsAnsweredAndTheTrafficIsLoggedWithoutThePin)
{
    sorvsim::Options options;
    options.clientExchange = true;
    options.logFolder = folder_.string();
    // A PIN that the session's traffic does not carry by chance.
    options.profile.rpx.sim.pin1 = "9731";
    const sorvsim::Result result = sorvsim::Run(options);
    ASSERT_TRUE(result.ok) << Timeline(result);
    const std::vector<std::string> steps = {"boot",     "plug",     "adapter",    "device caps", "client",
                                            "ready",    "radio",    "register",   "connect",     "addresses",
                                            "traffic",  "signal",   "sms send",   "sms receive", "at port", "gps", "disconnect",
                                            "unplug",   "logs",     "shutdown"};
    EXPECT_EQ(Steps(result), steps) << Timeline(result);
    const sorvsim::Event* client = Find(result, "client");
    EXPECT_TRUE(Contains(client, "response, transaction 0x5a17, message 0x0022, result 0, model \"" +
                                     options.profile.rpx.device.model + "\""))
        << Timeline(result);
    EXPECT_EQ(result.verifierViolations, 0u);

    size_t rxData = 0, txData = 0, files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
    {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        ++files;
        const bool rx = name.rfind("NetRx", 0) == 0;
        EXPECT_TRUE(rx || name.rfind("NetTx", 0) == 0);
        EXPECT_EQ(name.size(), std::string("NetRx0101000000000.log").size());
        std::vector<LogRecord> records;
        ASSERT_TRUE(ReadRecords(entry.path(), records));
        ASSERT_FALSE(records.empty());
        // The thread that owns the file was asked to stop, then ended: the last two records.
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[records.size() - 2].type, 10u);
        EXPECT_EQ(records.back().type, 9u);
        for (const LogRecord& r : records)
        {
            if (r.type == (rx ? 0u : 1u))
                (rx ? rxData : txData) += r.data.size();
            const std::string text(r.data.begin(), r.data.end());
            EXPECT_EQ(text.find("9731"), std::string::npos);
        }
    }
    EXPECT_EQ(files, 2u);
    // The echo traffic went both ways through the files (each packet at least as sent).
    EXPECT_GE(rxData, result.totals.bytesDown);
    EXPECT_GE(txData, result.totals.bytesUp);
}

TEST_F(ClientLogSession, ASessionWithAFirmwareResetStillLogsAndExchanges)
{
    sorvsim::Options options;
    options.clientExchange = true;
    options.logFolder = folder_.string();
    options.resetMidSession = sorvsim::ResetMode::Firmware;
    const sorvsim::Result result = sorvsim::Run(options);
    EXPECT_TRUE(result.ok) << Timeline(result);
    EXPECT_NE(Find(result, "logs"), nullptr) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "client"), "result 0")) << Timeline(result);
}

} // namespace

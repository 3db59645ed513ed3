// Traffic log files and the trace hex dump: file names from the local time, files created new in
// the logging folder for the system and administrators only, the record bytes, and the dump text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../../common/vtcommon.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/file.h"
#include "sim/kernel/iouser.h"
#include "sim/kernel/kernel.h"
#include "sim/trace/trace.h"
#include "vttrace.h"

namespace {

using Bytes = std::vector<UCHAR>;

// 3 March 2026, 13:05:09.007 UTC: 14:05:09.007 local one hour east of UTC.
sim::KernelConfig March3()
{
    sim::KernelConfig config;
    // The first number is 1 January 2026, 00:00 UTC, in 100 ns units since 1601. The 61 days are
    // 31 for January, 28 for February and 2 of March, which lands on 3 March.
    config.bootSystemTime = 134116992000000000LL + (61LL * 86400 + 13 * 3600 + 5 * 60 + 9) * sim::clock::kSecond +
                            7 * sim::clock::kMillisecond;
    // Positive minutes mean east here, the opposite sign to Bias in Windows'
    // TIME_ZONE_INFORMATION. 13:05 UTC therefore appears as 1405 in the expected file names.
    config.timeZoneBiasMinutes = 60;
    return config;
}

class LogTest : public ::testing::Test {
protected:
    LogTest()
    {
        // Besides putting something into the logs folder, this file is a witness: its content is
        // compared again after log files were created beside it.
        EXPECT_EQ(sim::files::WriteHostFile(u"\\??\\C:\\logs\\keep.txt", {'k'}), STATUS_SUCCESS);
    }
    ~LogTest() override
    {
        // The destructor body runs before the members are destroyed, so the handles are closed
        // while kernel_ still exists. The folder buffers need freeing by hand because the
        // extension holds only a raw pointer to them.
        for (auto& ext : exts_)
        {
            for (HANDLE h : {ext->TxLogFile, ext->RxLogFile})
                if (h != NULL)
                    ZwClose(h);
            if (ext->ucLoggingDir.Buffer != NULL)
                delete[] ext->ucLoggingDir.Buffer;
        }
    }

    // The fixture owns the extension. Holding it through unique_ptr keeps the returned pointer
    // valid when a later call makes the vector grow. An empty folder leaves Buffer NULL and
    // LoggingDirPresent 0.
    TransportDeviceExtension* Extension(const std::u16string& folder)
    {
        exts_.push_back(std::make_unique<TransportDeviceExtension>());
        TransportDeviceExtension* ext = exts_.back().get();
        std::memset(ext, 0, sizeof(*ext));
        ext->Logging = 1;
        if (!folder.empty())
        {
            // The buffer has no terminating zero, as a UNICODE_STRING does not promise one: code
            // under test has to go by Length.
            auto* buffer = new WCHAR[folder.size()];
            std::memcpy(buffer, folder.data(), folder.size() * sizeof(WCHAR));
            ext->ucLoggingDir.Buffer = buffer;
            ext->ucLoggingDir.Length = ext->ucLoggingDir.MaximumLength = (USHORT)(folder.size() * sizeof(WCHAR));
            ext->LoggingDirPresent = 1;
        }
        return ext;
    }

    static std::vector<UCHAR> File(const std::u16string& path)
    {
        // A missing file reads as the single byte 0xEE, so a comparison with an empty Bytes passes
        // only if the file exists and is empty.
        return sim::files::ReadHostFile(path).value_or(std::vector<UCHAR>{0xEE});
    }

    // Declared before exts_, so the simulated kernel is built first and destroyed last.
    sim::Kernel kernel_{March3()};
    std::vector<std::unique_ptr<TransportDeviceExtension>> exts_;
};

TEST_F(LogTest, FilesAreNamedByTheLocalTimeAndCreatedNewForTheSystemAndAdministratorsOnly)
{
    // The folder is given once with and once without a closing backslash; both spellings must lead
    // to the same directory.
    TransportDeviceExtension* trailing = Extension(u"\\??\\C:\\logs\\");
    TransportDeviceExtension* plain = Extension(u"\\??\\C:\\logs");
    ASSERT_EQ(VTUSB_CreateLogFile(trailing, kUsbLogTx), STATUS_SUCCESS);
    ASSERT_EQ(VTUSB_CreateLogFile(trailing, kUsbLogRx), STATUS_SUCCESS);
    ASSERT_NE(trailing->TxLogFile, nullptr);
    EXPECT_EQ(File(u"\\??\\C:\\logs\\NetTx0303140509007.log"), Bytes{});
    EXPECT_EQ(File(u"\\??\\C:\\logs\\NetRx0303140509007.log"), Bytes{});
    // The same name a second time is another file, not the first one written over.
    UCHAR payload[] = {1, 2, 3};
    // Gives the first file some content, so that a second creation which truncated it would show
    // in the size check below.
    ASSERT_EQ(USBUTL_WriteLogRecord(trailing, trailing->TxLogFile, payload, sizeof(payload), UsbLogTxData),
              STATUS_SUCCESS);
    // The name is built from the same millisecond as before, so it is already taken and the new
    // file gets the suffix _1.
    ASSERT_EQ(VTUSB_CreateLogFile(plain, kUsbLogTx), STATUS_SUCCESS);
    EXPECT_EQ(File(u"\\??\\C:\\logs\\NetTx0303140509007.log").size(), kUsbLogRecordHeaderSize + sizeof(payload));
    EXPECT_EQ(File(u"\\??\\C:\\logs\\NetTx0303140509007_1.log"), Bytes{});
    EXPECT_EQ(File(u"\\??\\C:\\logs\\keep.txt"), Bytes{'k'});

    sim::se::SecurityDescriptor expected;
    // P protects the list from inherited entries; SY is the local system and BA the built-in
    // administrators, each with full access. The comparison below is of whole self-relative
    // descriptors, so an extra entry would fail it too.
    ASSERT_EQ(sim::se::ParseSddl(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", &expected), STATUS_SUCCESS);
    for (const char16_t* name : {u"\\??\\C:\\logs\\NetTx0303140509007.log", u"\\??\\C:\\logs\\NetRx0303140509007.log",
                                 u"\\??\\C:\\logs\\NetTx0303140509007_1.log"})
    {
        std::optional<std::vector<UCHAR>> security = sim::files::FileSecurity(name);
        ASSERT_TRUE(security.has_value());
        EXPECT_EQ(*security, expected.ToSelfRelative());
    }
    // A handle once made is kept.
    HANDLE before = trailing->TxLogFile;
    EXPECT_EQ(VTUSB_CreateLogFile(trailing, kUsbLogTx), STATUS_SUCCESS);
    EXPECT_EQ(trailing->TxLogFile, before);
}

TEST_F(LogTest, AFolderThatIsNotAPlainAbsolutePathOrTooLongGetsNoFile)
{
    struct {
        std::u16string folder;
        NTSTATUS status;
    } cases[] = {
        {u"", STATUS_UNSUCCESSFUL},
        {u"logs", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:\\logs\\..\\Windows", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:\\logs\\.", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:\\" + std::u16string(600, u'a'), STATUS_NAME_TOO_LONG},
        {u"\\??\\C:\\missing", STATUS_OBJECT_PATH_NOT_FOUND},
    };
    // The dot cases fail as bad syntax although the logs folder exists, whereas the well-formed
    // missing folder fails as not found: it is not created on demand.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.folder.begin(), c.folder.end()).substr(0, 40));
        TransportDeviceExtension* ext = Extension(c.folder);
        EXPECT_EQ(VTUSB_CreateLogFile(ext, kUsbLogRx), c.status);
        EXPECT_EQ(ext->RxLogFile, nullptr);
        // Records for a file that was not made are skipped without a failure.
        UCHAR byte = 0;
        EXPECT_EQ(USBUTL_WriteLogRecord(ext, ext->RxLogFile, &byte, 1, UsbLogRxData), STATUS_SUCCESS);
    }
}

TEST_F(LogTest, RecordsCarryTimeTypeLengthAndDataAndMarkOverlaps)
{
    TransportDeviceExtension* ext = Extension(u"\\??\\C:\\logs");
    ASSERT_EQ(VTUSB_CreateLogFile(ext, kUsbLogTx), STATUS_SUCCESS);
    LARGE_INTEGER now;
    // Read once for all records: the exact comparison at the end relies on simulated time standing
    // still during the writes.
    KeQuerySystemTime(&now);
    UCHAR data[] = {0xDE, 0xAD};
    NTSTATUS failed = STATUS_IO_TIMEOUT;
    // The status as four little-endian bytes: STATUS_IO_TIMEOUT, 0xC00000B5, becomes B5 00 00 C0.
    const Bytes failure = {(UCHAR)failed, (UCHAR)(failed >> 8), (UCHAR)(failed >> 16), (UCHAR)((ULONG)failed >> 24)};
    ASSERT_EQ(USBUTL_WriteLogRecord(ext, ext->TxLogFile, data, sizeof(data), UsbLogTxData), STATUS_SUCCESS);
    // Another data record of the file is still being written: this one is marked.
    ext->TxLogCounters.Begun = ext->TxLogCounters.Finished + 1;
    // With Begun ahead of Finished the record comes out as type 6 instead of type 1; its layout
    // stays the same.
    USBUTL_WriteLogRecord(ext, ext->TxLogFile, data, 1, UsbLogTxData);
    ++ext->TxLogCounters.Finished; // the other one is done: plain again
    USBUTL_WriteLogRecord(ext, ext->TxLogFile, data, 1, UsbLogTxData);
    USBUTL_WriteLogRecord(ext, ext->TxLogFile, &failed, sizeof(failed), UsbLogTxFailure);
    USBUTL_WriteLogRecord(ext, ext->TxLogFile, NULL, 0, UsbLogStopRequested);
    // Log files off: nothing is written.
    ext->Logging = 0;
    USBUTL_WriteLogRecord(ext, ext->TxLogFile, data, sizeof(data), UsbLogTxData);

    Bytes file = File(u"\\??\\C:\\logs\\NetTx0303140509007.log");
    Bytes time(8);
    for (int i = 0; i < 8; ++i)
        time[i] = (UCHAR)((ULONG64)now.QuadPart >> (8 * i));
    // Builds the expected bytes: 8 of time, 1 of type, 4 of length, then the data, numbers
    // little-endian. For DE AD as type 1 that is the time, 01, 02 00 00 00, DE AD: 15 bytes.
    auto record = [&](UCHAR type, const Bytes& value) {
        Bytes r = time;
        r.push_back(type);
        for (int i = 0; i < 4; ++i)
            r.push_back((UCHAR)(value.size() >> (8 * i)));
        r.insert(r.end(), value.begin(), value.end());
        return r;
    };
    Bytes want;
    // Five records of 15, 14, 14, 17 and 13 bytes, 73 in all. The write made with Logging at 0
    // would show up as a sixth.
    for (const Bytes& r : {record(1, {0xDE, 0xAD}), record(6, {0xDE}), record(1, {0xDE}),
                           record(4, failure), record(10, {})})
        want.insert(want.end(), r.begin(), r.end());
    EXPECT_EQ(file, want);
    EXPECT_EQ(record(10, {}).size(), 13u);
}

TEST_F(LogTest, TheHexDumpTextHasItsLinesColumnsAndEndText)
{
    TransportDeviceExtension* ext = Extension(u"");
    ext->DebugMask = 1;
    // Messages come only from a driver that registered with the provider.
    DRIVER_OBJECT driver = {};
    WppInitTracing(&driver, NULL);
    std::vector<UCHAR> bytes;
    for (int i = 0; i < 40; ++i)
        bytes.push_back((UCHAR)('A' + i));
    bytes[17] = ' '; // white space and bytes outside the printable range show as '.'
    bytes[18] = 0x7F;
    const std::string header = "\r\n\t   --- <LBL> DATA ";
    const std::string first = "  0000:  41 42 43 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50  |  ABCDEFGHIJKLMNOP\r\n";
    // The offset is decimal: the second line starts at 0016, not 0010. The hex column keeps the
    // true values 20 and 7F; only the text column replaces them.
    const std::string second = "  0016:  51 20 7F 54 55 56 57 58   59 5A 5B 5C 5D 5E 5F 60  |  Q..TUVWXYZ[\\]^_`\r\n";
    // A short last line carries the end text in its own message at level 6; after a whole last
    // line the end text is a separate message at level 4. Padding keeps the bar in its column: 4
    // bytes take 11 characters plus 39 spaces, 9 bytes take 28 plus 22, both 50. With 40 bytes and
    // a second length of 32, only 32 are dumped and both printed counts say 32.
    struct Case {
        const char* what;
        ULONG length, second;
        std::vector<std::pair<UCHAR, std::string>> messages;
    } cases[] = {
        {"a short last line",
         20,
         20,
         {{6, header + "20/20 BYTES ---\r\n" + first},
          {6, "  0016:  51 20 7F 54" + std::string(39, ' ') + " |  Q..T\r\n\t   --- <LBL> END OF DATA BYTES(20/20B) ---\n"}}},
        {"whole lines",
         32,
         32,
         {{6, header + "32/32 BYTES ---\r\n" + first},
          {6, second},
          {4, "\r\n\t   --- <LBL> END OF DATA BYTES(32/32B) ---\n"}}},
        {"more bytes than the second length",
         40,
         32,
         {{6, header + "32/32 BYTES ---\r\n" + first},
          {6, second},
          {4, "\r\n\t   --- <LBL> END OF DATA BYTES(32/32B) ---\n"}}},
        {"nine bytes",
         9,
         9,
         {{6, header + "9/9 BYTES ---\r\n  0000:  41 42 43 44 45 46 47 48   49" + std::string(22, ' ') +
                  " |  ABCDEFGHI\r\n\t   --- <LBL> END OF DATA BYTES(9/9B) ---\n"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The session must admit level 6, since the dump lines come out there even though the call
        // passes 4.
        sim::trace::Session session(kVtTraceRxData, TRACE_LEVEL_RESERVED6);
        sim::trace::Clear();
        USBUTL_HexDump(bytes.data(), c.length, c.second, "LBL", ext, kVtTraceRxData, 4);
        std::vector<sim::trace::Message> got = sim::trace::Captured();
        // Stops on a wrong count, so the loop below cannot index past either list.
        ASSERT_EQ(got.size(), c.messages.size());
        for (size_t i = 0; i < got.size(); ++i)
        {
            EXPECT_EQ(got[i].level, c.messages[i].first);
            EXPECT_EQ(got[i].text, c.messages[i].second);
        }
    }
    // Tracing off for the device, or the flag not enabled at the level: nothing at all.
    sim::trace::Session session(kVtTraceTxData, TRACE_LEVEL_RESERVED6);
    sim::trace::Clear();
    // Each of the two calls lacks one condition: here the device mask is set but the session
    // enables only the Tx flag; in the next the flag matches but the mask is 0.
    USBUTL_HexDump(bytes.data(), 20, 20, "LBL", ext, kVtTraceRxData, 4);
    ext->DebugMask = 0;
    USBUTL_HexDump(bytes.data(), 20, 20, "LBL", ext, kVtTraceTxData, 4);
    EXPECT_TRUE(sim::trace::Captured().empty());
    WppCleanupTracing(&driver);
}

} // namespace

// The Rx and Tx log files of a serial port: names, how they are opened, record bytes, and the
// masking of secrets.
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/file.h"
#include "sim/kernel/verifier.h"
#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::FakePort;
using sertest::SerialMachineTest;

// 3 March 2026, 14:05:09.042 UTC.
constexpr LONGLONG kLogBootTime = 134116992000000000LL + (61LL * 86400 + 14 * 3600 + 5 * 60 + 9) * 10000000LL +
                                  42 * 10000LL;

// Starts the simulated clock at a fixed instant, because log file names are built from the current
// time and the tests compare whole paths. The digits 0303140509042 in those paths come from this
// value, so changing it means changing the expected names as well.
sim::KernelConfig LogKernel()
{
    sim::KernelConfig config;
    config.bootSystemTime = kLogBootTime;
    return config;
}

struct Record
{
    LONGLONG time;
    UCHAR type;
    std::string data;
};

// Splits a log file into records by walking it: a fixed LogFileRecord header, then Length bytes of
// data, then the next header. A trailing piece too short for a header, or a Length that runs past
// the end, stops the walk and is dropped without an error. Tests that care about stray bytes
// therefore have to check the file size themselves.
std::vector<Record> ParseRecords(const std::vector<UCHAR>& bytes)
{
    std::vector<Record> records;
    size_t at = 0;
    while (at + sizeof(LogFileRecord) <= bytes.size())
    {
        LogFileRecord head;
        // The header is copied out rather than read through a cast pointer, since a record can
        // start at any byte offset; after a 4-byte payload the second header begins at offset 17.
        std::memcpy(&head, bytes.data() + at, sizeof(head));
        at += sizeof(head);
        if (at + head.Length > bytes.size())
            break;
        // The explicit length keeps zero bytes inside the data and gives an empty string for a
        // record without data.
        records.push_back({head.SystemTime, head.RecordType,
                           std::string(reinterpret_cast<const char*>(bytes.data() + at), head.Length)});
        at += head.Length;
    }
    return records;
}

// Fixture with a loaded driver and one port ready to log. The base class is built first with the
// fixed clock, and port_ is destroyed before the base is torn down.
class SerialLogTest : public SerialMachineTest
{
  protected:
    SerialLogTest() : SerialMachineTest(LogKernel()) {}
    void SetUp() override
    {
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        // Puts a file in C:\Logs before any log is created there. It is not held open, so
        // LogFiles() does not count it.
        ASSERT_EQ(sim::files::WriteHostFile(u"\\??\\C:\\Logs\\keep", {}), STATUS_SUCCESS);
        port_.SetLoggingDirectory(u"\\??\\C:\\Logs");
        port_->PortKind = SerPortCdc;
        port_->LoggingOn = 1;
    }
    // The one open file under the logging directory, by its NT path.
    static std::vector<sim::files::OpenFile> LogFiles()
    {
        // Results keep the order of OpenFiles(), and tests that open both directions rely on that
        // order being the order of creation: index 0 is the first file opened.
        std::vector<sim::files::OpenFile> found;
        for (const auto& file : sim::files::OpenFiles())
            if (file.ntPath.find(u"\\Logs\\") != std::u16string::npos)
                found.push_back(file);
        return found;
    }
    FakePort port_;
};

TEST_F(SerialLogTest, NamesCarryPortDirectionAndLocalTime)
{
    ASSERT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogTx), STATUS_SUCCESS);
    auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    // The name is the port name, the direction, then month and day, hour, minute, second and three
    // digits of milliseconds: COM7, Tx, 0303, 14, 05, 09, 042. The year is not part of it.
    EXPECT_EQ(files[0].ntPath, u"\\??\\C:\\Logs\\COM7Tx0303140509042.log");
    EXPECT_EQ(port_->RxLogFile, nullptr) << "only the direction asked for is opened";

    ASSERT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogRx), STATUS_SUCCESS);
    files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].ntPath, u"\\??\\C:\\Logs\\COM7Rx0303140509042.log");
    // Written by this driver alone, never appended to another file.
    EXPECT_EQ(files[0].access, 0x120116u);
    EXPECT_EQ(files[0].shareAccess, ULONG(FILE_SHARE_READ));
    // The mask picks out three option bits, so write-through must be clear here while any other
    // option bit is ignored.
    EXPECT_EQ(files[0].options & (FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH),
              ULONG(FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE));
}

// The directory is given with its trailing backslash, and the expected path has a single separator
// before COM12, so one is added only where it is lacking.
TEST_F(SerialLogTest, DirectoryEndingInABackslashIsFollowedByThePortName)
{
    FakePort port;
    port.SetLoggingDirectory(u"\\??\\C:\\Logs\\");
    port->PortKind = SerPortBulkOnly;
    std::strcpy(port->PortNameA, "COM12");
    ASSERT_EQ(VTSER_CreateLogFile(port.get(), kSerLogRx), STATUS_SUCCESS);
    auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].ntPath, u"\\??\\C:\\Logs\\COM12Rx0303140509042.log");
}

TEST_F(SerialLogTest, WriteThroughDropsAppendAccess)
{
    port_->WriteThrough = 1;
    ASSERT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogTx), STATUS_SUCCESS);
    auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    // Compared with 0x120116 for an ordinary log, this mask lacks 0x14: FILE_APPEND_DATA (0x4) and
    // FILE_WRITE_EA (0x10). FILE_WRITE_DATA (0x2) remains.
    EXPECT_EQ(files[0].access, 0x120102u);
    EXPECT_NE(files[0].options & FILE_WRITE_THROUGH, 0u);
}

TEST_F(SerialLogTest, SecondCreationKeepsTheOpenFileAndItsCounters)
{
    ASSERT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogTx), STATUS_SUCCESS);
    HANDLE first = port_->TxLogFile;
    // One complete record moves both counters to 1, so a second creation that reset them would
    // show up in the checks below.
    ASSERT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogTx, "AT\r", 3, LogRecordTxData), STATUS_SUCCESS);
    VTSER_CreateLogFile(port_.get(), kSerLogTx);
    EXPECT_EQ(port_->TxLogFile, first);
    EXPECT_EQ(port_->TxLogCounters.Begun, 1);
    EXPECT_EQ(port_->TxLogCounters.Finished, 1);
    EXPECT_EQ(LogFiles().size(), 1u);
}

// Depends on the clock still reading the boot time when the driver builds the name, so that the
// name collides with the file written beforehand.
TEST_F(SerialLogTest, AnExistingFileIsNeverOpenedOrOverwritten)
{
    const std::u16string name = u"\\??\\C:\\Logs\\COM7Tx0303140509042.log";
    const std::vector<UCHAR> content = {'k', 'e', 'e', 'p'};
    ASSERT_EQ(sim::files::WriteHostFile(name, content), STATUS_SUCCESS);
    EXPECT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogTx), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(port_->TxLogFile, nullptr);
    EXPECT_EQ(sim::files::ReadHostFile(name), content);
    // Nothing is written for that direction then.
    EXPECT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogTx, "AT\r", 3, LogRecordTxData), STATUS_SUCCESS);
}

struct RefusedCase
{
    const char* portName;
    UCHAR kind;
    bool directory;
    NTSTATUS status;
};

// Each case runs after the normal SetUp and overrides the port name, kind and directory flag, so a
// case differs from a working port in just one respect.
class SerialLogRefusalTest : public SerialLogTest, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(SerialLogRefusalTest, NoFileIsOpened)
{
    const RefusedCase& c = GetParam();
    std::strcpy(port_->PortNameA, c.portName);
    port_->PortKind = c.kind;
    port_->LoggingDirectoryPresent = c.directory;
    EXPECT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogTx), c.status);
    EXPECT_EQ(port_->TxLogFile, nullptr);
    EXPECT_TRUE(LogFiles().empty());
}

// A missing directory or an unsuitable port kind gives STATUS_UNSUCCESSFUL. A port name that is
// empty or holds a backslash, slash or colon gives STATUS_OBJECT_NAME_INVALID, as it could not
// serve as a plain file name prefix.
INSTANTIATE_TEST_SUITE_P(Cases, SerialLogRefusalTest,
                         ::testing::Values(RefusedCase{"COM7", SerPortCdc, false, STATUS_UNSUCCESSFUL},
                                           RefusedCase{"COM7", SerPortUnknown, true, STATUS_UNSUCCESSFUL},
                                           RefusedCase{"COM7", SerPortUnusable, true, STATUS_UNSUCCESSFUL},
                                           RefusedCase{"..\\x", SerPortCdc, true, STATUS_OBJECT_NAME_INVALID},
                                           RefusedCase{"a/b", SerPortCdc, true, STATUS_OBJECT_NAME_INVALID},
                                           RefusedCase{"C:x", SerPortCdc, true, STATUS_OBJECT_NAME_INVALID},
                                           RefusedCase{"", SerPortCdc, true, STATUS_OBJECT_NAME_INVALID}));

TEST_F(SerialLogTest, FileCreationFailureIsReturned)
{
    sim::files::FailNextCreates(1, STATUS_ACCESS_DENIED);
    EXPECT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogRx), STATUS_ACCESS_DENIED);
    EXPECT_EQ(port_->RxLogFile, nullptr);
    // The single create failure armed above is used up by now, so this call fails for its own
    // reason: the next allocation is refused. The handle stays null after both failures.
    sim::verifier::FailAllocationNumber(1);
    EXPECT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogRx), STATUS_NO_MEMORY);
    EXPECT_EQ(port_->RxLogFile, nullptr);
}

TEST_F(SerialLogTest, RecordsAreTimeTypeLengthAndData)
{
    ASSERT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogRx), STATUS_SUCCESS);
    // The path is taken while the file is open, because LogFiles() no longer lists it after the
    // close.
    const std::u16string name = LogFiles()[0].ntPath;
    const ULONG status = 0xC0000001;
    EXPECT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogRx, "OK\r\n", 4, LogRecordRxData), STATUS_SUCCESS);
    EXPECT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogRx, &status, sizeof(status), LogRecordRxStatus),
              STATUS_SUCCESS);
    EXPECT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogRx, nullptr, 0, LogRecordClosed), STATUS_SUCCESS);
    VTSER_CloseLogFile(port_.get(), kSerLogRx);
    EXPECT_EQ(port_->RxLogFile, nullptr);

    auto bytes = sim::files::ReadHostFile(name);
    ASSERT_TRUE(bytes.has_value());
    // Each header takes 13 bytes: 8 for the time, 1 for the type and 4 for the length, with no
    // padding. Three headers with 4, 4 and 0 bytes of data make 47.
    ASSERT_EQ(bytes->size(), 13u + 4 + 13 + 4 + 13);
    auto records = ParseRecords(*bytes);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, LogRecordRxData);
    EXPECT_EQ(records[0].data, "OK\r\n");
    // A lower bound, since the clock may have moved on between boot and the write.
    EXPECT_GE(records[0].time, kLogBootTime);
    EXPECT_EQ(records[1].type, LogRecordRxStatus);
    // The status 0xC0000001 is stored as raw little-endian bytes. The length of 4 is needed
    // because the literal contains zero bytes.
    EXPECT_EQ(records[1].data, std::string("\x01\x00\x00\xC0", 4));
    EXPECT_EQ(records[2].type, LogRecordClosed);
    EXPECT_EQ(records[2].data, "");
}

// Switching logging off after creation leaves the file open, and a write then reports success
// without adding a byte, so callers need not treat it as an error.
TEST_F(SerialLogTest, LoggingOffWritesNothing)
{
    ASSERT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogTx), STATUS_SUCCESS);
    const std::u16string name = LogFiles()[0].ntPath;
    port_->LoggingOn = 0;
    EXPECT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogTx, "AT\r", 3, LogRecordTxData), STATUS_SUCCESS);
    VTSER_CloseLogFile(port_.get(), kSerLogTx);
    EXPECT_EQ(sim::files::ReadHostFile(name)->size(), 0u);
}

TEST_F(SerialLogTest, SecretsOfAtCommandsAreMaskedAcrossRecords)
{
    ASSERT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogTx), STATUS_SUCCESS);
    ASSERT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogRx), STATUS_SUCCESS);
    const std::u16string tx = LogFiles()[0].ntPath;
    const std::u16string rx = LogFiles()[1].ntPath;
    // The cgauth command is cut in the middle of its user name, so masking has to carry over from
    // one record to the next. Its lower case letters check that commands are matched regardless of
    // case.
    const char* writes[] = {"AT+CPIN=\"1234\"\r", "AT+cgauth=1,1,\"us", "er\",\"pw\"\r\nAT+CSQ\r",
                            "AT+CLCK=\"SC\",1,\"0000\"\r", "AT+CPWD=\"SC\",\"1\",\"2\"\r", "AT+CGDCONT=1,\"IP\",\"apn\"\r"};
    for (const char* text : writes)
        ASSERT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogTx, text, ULONG(strlen(text)), LogRecordTxData),
                  STATUS_SUCCESS);
    // The modem echoes what it was sent.
    const char* echo = "AT+CPIN=\"1234\"\r\r\nOK\r\n";
    ASSERT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogRx, echo, ULONG(strlen(echo)), LogRecordRxData), STATUS_SUCCESS);
    VTSER_CloseLogFile(port_.get(), kSerLogTx);
    VTSER_CloseLogFile(port_.get(), kSerLogRx);

    auto txRecords = ParseRecords(*sim::files::ReadHostFile(tx));
    ASSERT_EQ(txRecords.size(), 6u);
    EXPECT_EQ(txRecords[0].data, "AT+CPIN=******\r");
    // Everything after the equals sign is replaced one star per character, so lengths do not
    // change: 1,1,"us is 7 characters and gives 7 stars. The rest of the command, er","pw", gives
    // 8 in the next record, and masking ends at the carriage return, leaving AT+CSQ readable.
    EXPECT_EQ(txRecords[1].data, "AT+cgauth=*******");
    EXPECT_EQ(txRecords[2].data, "********\r\nAT+CSQ\r");
    EXPECT_EQ(txRecords[3].data, "AT+CLCK=*************\r");
    EXPECT_EQ(txRecords[4].data, "AT+CPWD=************\r");
    // CGDCONT is not among the masked commands, so its parameters stay as sent.
    EXPECT_EQ(txRecords[5].data, "AT+CGDCONT=1,\"IP\",\"apn\"\r");
    auto rxRecords = ParseRecords(*sim::files::ReadHostFile(rx));
    ASSERT_EQ(rxRecords.size(), 1u);
    EXPECT_EQ(rxRecords[0].data, "AT+CPIN=******\r\r\nOK\r\n");
}

TEST_F(SerialLogTest, ARecordThatCannotBeMaskedIsNotWritten)
{
    ASSERT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogTx), STATUS_SUCCESS);
    const std::u16string tx = LogFiles()[0].ntPath;
    // Armed after the file is created, because creation allocates too and would otherwise take the
    // failure. The write then returns an error and leaves the file empty instead of logging the
    // PIN in clear.
    sim::verifier::FailAllocationNumber(1);
    EXPECT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogTx, "AT+CPIN=1234\r", 13, LogRecordTxData),
              STATUS_INSUFFICIENT_RESOURCES);
    VTSER_CloseLogFile(port_.get(), kSerLogTx);
    EXPECT_EQ(sim::files::ReadHostFile(tx)->size(), 0u);
}

TEST_F(SerialLogTest, ARecordBegunWhileAnotherRunsIsMarked)
{
    ASSERT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogTx), STATUS_SUCCESS);
    const std::u16string tx = LogFiles()[0].ntPath;
    // Another record of this direction has begun and not finished.
    port_->TxLogCounters.Begun = 1;
    // With Begun at 1 and Finished at 0, this write starts while another appears to be running, so
    // its type becomes 6 instead of LogRecordTxData. Afterwards the counters are 2 and 1, still
    // one apart, which is why the MDL record below is marked too, as 7.
    EXPECT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogTx, "A", 1, LogRecordTxData), STATUS_SUCCESS);
    EXPECT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogTx, "B", 1, LogRecordTxMdlData), STATUS_SUCCESS);
    // The one that ran finishes: later records are plain again.
    InterlockedIncrement(&port_->TxLogCounters.Finished);
    // Finished has now caught up with Begun at 3, so this record keeps its ordinary type.
    EXPECT_EQ(VTSER_WriteLogRecord(port_.get(), kSerLogTx, "C", 1, LogRecordTxData), STATUS_SUCCESS);
    VTSER_CloseLogFile(port_.get(), kSerLogTx);
    auto records = ParseRecords(*sim::files::ReadHostFile(tx));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, 6);
    EXPECT_EQ(records[1].type, 7);
    EXPECT_EQ(records[2].type, LogRecordTxData);
}

TEST_F(SerialLogTest, RecordsAbovePassiveLevelAreRefused)
{
    ASSERT_EQ(VTSER_CreateLogFile(port_.get(), kSerLogTx), STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Calls the lower-level writer directly with the port's own handle and counters. The status is
    // kept in a local so that the checks run after the IRQL is lowered again.
    const NTSTATUS status = USBUTL_WriteLogRecord(1, port_->TxLogFile, &port_->TxLogCounters, "A", 1, LogRecordTxData);
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_CANCELLED);
    // A refused record must not count as begun; otherwise Begun would stay ahead of Finished and
    // later records would be marked as overlapping.
    EXPECT_EQ(port_->TxLogCounters.Begun, 0);
}

} // namespace

// The Zw file routines over the machine's sandbox: create dispositions, reads and writes at the
// current position, share modes, paths that must not leave the sandbox, failure injection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>

#include <unistd.h>

#include <fstream>

#include "sim/kernel/file.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/registry.h"
#include "sim/kernel/verifier.h"

namespace {

namespace files = sim::files;
using sim::verifier::Recorder;
using sim::verifier::Rule;
namespace fs = std::filesystem;

// The access a driver's log writer asks for (FILE_GENERIC_WRITE) and a reader's.
constexpr ACCESS_MASK kWriter = FILE_GENERIC_WRITE;
constexpr ACCESS_MASK kReader = FILE_GENERIC_READ;
constexpr ULONG kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The synchronous flag makes a handle keep a current position, which the calls without an offset
// rely on. It also needs SYNCHRONIZE in the access mask; both generic masks above include it.
constexpr ULONG kSync = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;

std::vector<UCHAR> Bytes(std::string_view s) { return std::vector<UCHAR>(s.begin(), s.end()); }

// Fixture for the tests that need one booted machine. Each test gets its own kernel_, and with it
// its own sandbox, so file names can repeat between tests. Handles opened through Create are
// collected in open_ and closed at the end, so a test need not close them even when an assertion
// ends it early.
class Files : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs before the members are destroyed, so the handles are closed while kernel_ is still
        // up. A test that wants to close one sooner goes through Close, which also takes it off
        // this list.
        for (HANDLE h : open_)
            EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }

    // Opens a path through ZwCreateFile and records the handle if that succeeds. The defaults are
    // a writer that creates the file when it is missing and shares reading and writing. With a
    // root handle, the path is taken relative to that folder.
    NTSTATUS Create(std::u16string_view path, HANDLE* handle, ACCESS_MASK access = kWriter,
                    ULONG disposition = FILE_OPEN_IF, ULONG share = kShareReadWrite, ULONG options = kSync,
                    ULONG_PTR* information = nullptr, HANDLE root = nullptr)
    {
        // Lengths count bytes, not characters: a path of 10 characters gives 20. The name points
        // straight into the caller's text, with no terminator counted, so that text must outlive
        // the call.
        UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), const_cast<PWSTR>(path.data())};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        IO_STATUS_BLOCK iosb{};
        // A marker no disposition result uses. Starting from zero would hide a create that never
        // fills the field in, because zero is FILE_SUPERSEDED.
        iosb.Information = 0xBAD;
        NTSTATUS status = ZwCreateFile(handle, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                       options, nullptr, 0);
        if (NT_SUCCESS(status))
        {
            open_.push_back(*handle);
            EXPECT_EQ(iosb.Status, status);
        }
        // Handed out on failure too: a refused create still reports FILE_EXISTS or
        // FILE_DOES_NOT_EXIST here, and the disposition test compares those.
        if (information)
            *information = iosb.Information;
        return status;
    }

    void Close(HANDLE handle)
    {
        // Removed from the list first, so that TearDown does not close it a second time. The
        // handle must be in open_: erasing the end iterator, which find returns for an unknown
        // one, is undefined.
        open_.erase(std::find(open_.begin(), open_.end(), handle));
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }

    // Writes at the given offset or, with none, passes null so that the handle's current position
    // is used. The block starts zeroed, so the count reads 0 if a refused write leaves it alone.
    static NTSTATUS Write(HANDLE h, std::string_view data, ULONG_PTR* written = nullptr, PLARGE_INTEGER offset = nullptr)
    {
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status =
            ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<char*>(data.data()), (ULONG)data.size(), offset,
                        nullptr);
        if (written)
            *written = iosb.Information;
        return status;
    }

    static NTSTATUS Read(HANDLE h, std::string* out, ULONG length, PLARGE_INTEGER offset = nullptr)
    {
        IO_STATUS_BLOCK iosb{};
        // The buffer is made as large as the request, then cut to the count the call reports.
        // Asking for 100 bytes with 6 left gives a string of 6, and a read that transfers nothing
        // gives an empty one.
        out->assign(length, '\0');
        NTSTATUS status = ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, out->data(), length, offset, nullptr);
        out->resize(iosb.Information);
        return status;
    }

    // Asks the handle for its position instead of counting bytes in the test, so it shows what the
    // previous read, write or open really left behind.
    static LONGLONG Position(HANDLE h)
    {
        FILE_POSITION_INFORMATION info{};
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof(info), FilePositionInformation), STATUS_SUCCESS);
        return info.CurrentByteOffset.QuadPart;
    }

    sim::Kernel kernel_;
    std::vector<HANDLE> open_;
};

TEST_F(Files, WritesGoAtTheCurrentPositionAndReadBack)
{
    HANDLE w, r;
    ULONG_PTR information;
    // The sandbox is new, so FILE_OPEN_IF finds nothing and has to create the file.
    ASSERT_EQ(Create(u"\\??\\C:\\rx.log", &w, kWriter, FILE_OPEN_IF, kShareReadWrite, kSync, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, (ULONG_PTR)FILE_CREATED);
    ULONG_PTR written;
    ASSERT_EQ(Write(w, "hello", &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 5u);
    ASSERT_EQ(Write(w, " world", &written), STATUS_SUCCESS);
    // 5 bytes of "hello" and 6 of " world": the second write continued where the first one
    // stopped.
    EXPECT_EQ(Position(w), 11);
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK iosb;
    ASSERT_EQ(ZwQueryInformationFile(w, &iosb, &standard, sizeof(standard), FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, sizeof(standard));
    EXPECT_EQ(standard.EndOfFile.QuadPart, 11);
    // Allocation is counted in whole units of 4096 bytes, so 11 bytes of data take one unit.
    EXPECT_EQ(standard.AllocationSize.QuadPart, 4096);
    EXPECT_FALSE(standard.Directory);
    // One byte less than the structure is refused as a whole rather than filled in part.
    EXPECT_EQ(ZwQueryInformationFile(w, &iosb, &standard, sizeof(standard) - 1, FileStandardInformation),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(files::ReadHostFile(u"\\??\\C:\\rx.log"), Bytes("hello world"));

    // A second handle on the file while the writer is still open. It has its own position,
    // starting at 0, so the reads below begin with "hello" although the writer stands at 11.
    ASSERT_EQ(Create(u"\\??\\C:\\rx.log", &r, kReader, FILE_OPEN), STATUS_SUCCESS);
    std::string got;
    ASSERT_EQ(Read(r, &got, 5), STATUS_SUCCESS);
    EXPECT_EQ(got, "hello");
    ASSERT_EQ(Read(r, &got, 100), STATUS_SUCCESS); // short read at the end
    EXPECT_EQ(got, " world");
    // The position is now 11, the end of the file. With nothing left the read fails, unlike the
    // one before, which succeeded with fewer bytes than asked.
    EXPECT_EQ(Read(r, &got, 100), STATUS_END_OF_FILE);
    EXPECT_EQ(got, "");
    LARGE_INTEGER at;
    at.QuadPart = 6;
    ASSERT_EQ(Read(r, &got, 3, &at), STATUS_SUCCESS); // an explicit offset, which becomes the position
    EXPECT_EQ(got, "wor");
    // Offset 6 plus the 3 bytes read. Without the update the position would still be 11 from the
    // earlier reads.
    EXPECT_EQ(Position(r), 9);
}

TEST_F(Files, DispositionsOnExistingAndMissingFiles)
{
    struct Case {
        ULONG disposition;
        bool exists;
        NTSTATUS status;
        ULONG_PTR information;
        // No value means that no file may exist afterwards, while an empty string means a file of
        // length zero. The two must stay apart: FILE_OPEN on nothing leaves nothing, FILE_CREATE
        // leaves an empty file.
        std::optional<std::string> content; // afterwards
    } cases[] = {
        {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
        {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, "old!"},
        {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS, "old!"},
        {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, "old!"},
        {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, std::nullopt},
        {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, std::nullopt},
        {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        // A new name for each row, case0 to case11. The rows that need a missing file would
        // otherwise find the one an earlier row left.
        std::u16string path = u"\\??\\C:\\case" + sim::registry::Widen(std::to_string(n++));
        if (c.exists)
        {
            ASSERT_EQ(files::WriteHostFile(path, Bytes("old!")), STATUS_SUCCESS);
        }
        HANDLE h;
        ULONG_PTR information = 0;
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " on a file" : " on nothing"));
        // The write access matters for the rows that replace content; the "old!" rows show that
        // merely opening, or failing to create, leaves the four bytes alone.
        EXPECT_EQ(Create(path, &h, kWriter, c.disposition, kShareReadWrite, kSync, &information), c.status);
        EXPECT_EQ(information, c.information);
        auto content = files::ReadHostFile(path);
        EXPECT_EQ(content, c.content ? std::optional(Bytes(*c.content)) : std::nullopt);
    }
    HANDLE h;
    // FILE_MAXIMUM_DISPOSITION is itself the last valid value, so one more is the first that must
    // be refused.
    EXPECT_EQ(Create(u"\\??\\C:\\x", &h, kWriter, FILE_MAXIMUM_DISPOSITION + 1), STATUS_INVALID_PARAMETER);
}

TEST_F(Files, OpenIfKeepsTheContentAndStartsAtTheBeginning)
{
    // This helper makes the missing logs folder as well. A create through ZwCreateFile does not:
    // it fails with STATUS_OBJECT_PATH_NOT_FOUND when a parent is missing.
    ASSERT_EQ(files::WriteHostFile(u"\\??\\C:\\logs\\tx.log", Bytes("0123456789")), STATUS_SUCCESS);
    HANDLE h;
    ASSERT_EQ(Create(u"\\??\\C:\\LOGS\\TX.LOG", &h), STATUS_SUCCESS); // matched without regard to case
    EXPECT_EQ(Position(h), 0);
    ASSERT_EQ(Write(h, "ab"), STATUS_SUCCESS);
    // Two bytes written at position 0 replace "01" and leave the other eight: opening neither
    // truncated the file nor moved to its end.
    EXPECT_EQ(files::ReadHostFile(u"\\??\\C:\\logs\\tx.log"), Bytes("ab23456789"));
    ASSERT_EQ(files::OpenFiles().size(), 1u);
    // The host path carries the lower-case names found on disk, not the spelling used in the open.
    // On a case-sensitive host the upper-case path would be a different file.
    EXPECT_EQ(files::OpenFiles()[0].hostPath, files::SandboxRoot() / "logs" / "tx.log");
    EXPECT_EQ(files::OpenFiles()[0].position, 2);
}

TEST_F(Files, TheVolumeAnswersToEveryAlias)
{
    struct Case {
        std::u16string_view path;
        fs::path host; // below the sandbox root
    } cases[] = {
        {u"\\??\\C:\\a.txt", "a.txt"},
        {u"\\DosDevices\\C:\\b.txt", "b.txt"},
        {u"\\GLOBAL??\\c:\\c.txt", "c.txt"},
        {u"\\SystemRoot\\d.txt", "Windows/d.txt"},
        {u"\\SystemRoot\\System32\\e.txt", "Windows/System32/e.txt"},
        {u"\\Device\\HarddiskVolume1\\f.txt", "f.txt"},
    };
    for (const auto& c : cases)
    {
        HANDLE h;
        // FILE_OPEN_IF creates the file, so the check on the host side shows where the alias
        // really led. The System32 row also needs that folder to exist from boot, since a create
        // makes no parents.
        ASSERT_EQ(Create(c.path, &h), STATUS_SUCCESS) << sim::registry::Narrow(c.path);
        EXPECT_TRUE(fs::is_regular_file(files::SandboxRoot() / c.host)) << c.host;
        fs::path host;
        // The translation on its own must agree with where the create put the file.
        ASSERT_EQ(files::HostPath(c.path, &host), STATUS_SUCCESS);
        EXPECT_EQ(host, files::SandboxRoot() / c.host);
    }
}

TEST_F(Files, PathsThatWouldLeaveTheSandboxAreRefused)
{
    // A sibling of the sandbox, where a path that got out could land. The process id keeps test
    // runs at the same time from sharing it.
    fs::path outside = fs::path(files::SandboxRoot()).parent_path() / ("outside-" + std::to_string(getpid()));
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, files::SandboxRoot() / "link");
    // The target does not exist, so following this link with FILE_OPEN_IF would create a file in
    // the outside folder.
    fs::create_symlink(outside / "target", files::SandboxRoot() / "filelink");
    // Two kinds of refusal. Dot components, forward slashes and names without a leading backslash
    // are bad syntax, decided from the text. Links out of the sandbox, in either letter case, and
    // the bare volume are well formed but denied.
    struct Case {
        std::u16string_view path;
        NTSTATUS status;
    } cases[] = {
        {u"\\??\\C:\\..\\escape", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:\\Windows\\..\\..\\escape", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:\\.\\x", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\SystemRoot\\..\\..\\escape", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"/tmp/escape", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:\\/tmp/escape", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:\\a/../../escape", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"C:\\escape", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"escape", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:\\link\\escape", STATUS_ACCESS_DENIED},
        {u"\\??\\C:\\LINK\\escape", STATUS_ACCESS_DENIED},
        {u"\\??\\C:\\filelink", STATUS_ACCESS_DENIED},
        {u"\\??\\C:", STATUS_ACCESS_DENIED},
        {u"\\Device\\HarddiskVolume1", STATUS_ACCESS_DENIED},
    };
    for (const auto& c : cases)
    {
        HANDLE h;
        EXPECT_EQ(Create(c.path, &h), c.status) << sim::registry::Narrow(c.path);
        fs::path host;
        EXPECT_EQ(files::HostPath(c.path, &host), c.status) << sim::registry::Narrow(c.path);
    }
    // A status alone would not show that nothing was touched. The creates above would have made a
    // file on success, so the link targets and the place a ".." path leads to, next to the
    // sandbox, are looked at directly.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(fs::path(files::SandboxRoot()).parent_path() / "escape"));
    fs::remove_all(outside);
}

TEST_F(Files, OtherBadPaths)
{
    struct Case {
        std::u16string_view path;
        NTSTATUS status;
    } cases[] = {
        {u"\\??\\D:\\x", STATUS_OBJECT_PATH_NOT_FOUND}, // one volume only
        {u"\\??\\UNC\\host\\share\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Device\\HarddiskVolume2\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\etc\\passwd", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\??\\C:\\a\\\\b", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\a:stream", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\what?", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\tab\there", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\missing\\x.log", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\??\\C:\\missing\\deeper\\x.log", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\??\\C:\\plain.txt\\x.log", STATUS_OBJECT_PATH_NOT_FOUND}, // a file is no folder
        {u"\\??\\C:\\plain.txt\\", STATUS_OBJECT_NAME_INVALID},
    };
    // The last two rows need this to be a file: one uses it as a folder, the other puts a
    // backslash after it.
    ASSERT_EQ(files::WriteHostFile(u"\\??\\C:\\plain.txt", Bytes("x")), STATUS_SUCCESS);
    for (const auto& c : cases)
    {
        HANDLE h;
        EXPECT_EQ(Create(c.path, &h), c.status) << sim::registry::Narrow(c.path);
    }
    // The missing handle pointer is noticed before the name is judged: the same 256-character name
    // gives STATUS_OBJECT_NAME_INVALID on the next create, which has a handle.
    EXPECT_EQ(Create(std::u16string(u"\\??\\C:\\") + std::u16string(256, u'n'), nullptr), STATUS_INVALID_PARAMETER);
    HANDLE h;
    EXPECT_EQ(Create(std::u16string(u"\\??\\C:\\") + std::u16string(256, u'n'), &h), STATUS_OBJECT_NAME_INVALID);
    // A single component may have 255 characters; 256, just above, is one too many.
    EXPECT_EQ(Create(std::u16string(u"\\??\\C:\\") + std::u16string(255, u'n'), &h), STATUS_SUCCESS);
}

TEST_F(Files, FoldersAndNamesRelativeToThem)
{
    HANDLE folder, file, again;
    ULONG_PTR information;
    // With FILE_DIRECTORY_FILE, the same FILE_OPEN_IF makes a folder instead of a file. The handle
    // then serves as the root for the relative names below.
    ASSERT_EQ(Create(u"\\??\\C:\\Logs", &folder, kReader, FILE_OPEN_IF, kShareReadWrite, FILE_DIRECTORY_FILE,
                     &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, (ULONG_PTR)FILE_CREATED);
    EXPECT_TRUE(fs::is_directory(files::SandboxRoot() / "Logs"));
    ASSERT_EQ(Create(u"rx.bin", &file, kWriter, FILE_CREATE, kShareReadWrite, kSync, nullptr, folder), STATUS_SUCCESS);
    ASSERT_EQ(Write(file, "data"), STATUS_SUCCESS);
    EXPECT_EQ(files::ReadHostFile(u"\\??\\C:\\logs\\rx.bin"), Bytes("data"));
    // A name under a root handle must not begin with a backslash, and going up with ".." is no
    // more allowed than in a full path.
    EXPECT_EQ(Create(u"\\rx.bin", &again, kWriter, FILE_OPEN, kShareReadWrite, kSync, nullptr, folder),
              STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(Create(u"..\\rx.bin", &again, kWriter, FILE_OPEN, kShareReadWrite, kSync, nullptr, folder),
              STATUS_OBJECT_PATH_SYNTAX_BAD);

    // The default options include FILE_NON_DIRECTORY_FILE, which a folder cannot meet. The next
    // call is the reverse, asking for a folder where there is a file.
    EXPECT_EQ(Create(u"\\??\\C:\\Logs", &again, kWriter, FILE_OPEN_IF), STATUS_FILE_IS_A_DIRECTORY);
    EXPECT_EQ(Create(u"\\??\\C:\\Logs\\rx.bin", &again, kReader, FILE_OPEN, kShareReadWrite, FILE_DIRECTORY_FILE),
              STATUS_NOT_A_DIRECTORY);
    std::string got;
    EXPECT_EQ(Read(folder, &got, 4), STATUS_INVALID_DEVICE_REQUEST);
    // Overwriting has no meaning for a folder, so the combination itself is invalid, even though
    // the folder exists.
    EXPECT_EQ(Create(u"\\??\\C:\\Logs", &again, kReader, FILE_OVERWRITE_IF, kShareReadWrite, FILE_DIRECTORY_FILE),
              STATUS_INVALID_PARAMETER);
}

TEST_F(Files, ShareModesAreRecordedAndEnforced)
{
    HANDLE a, b;
    // The first handle writes and shares only reading. It stays open through all the cases, and
    // sharing is checked both ways: what the newcomer wants against what this one shares, and the
    // reverse.
    ASSERT_EQ(Create(u"\\??\\C:\\shared.log", &a, kWriter, FILE_OPEN_IF, FILE_SHARE_READ), STATUS_SUCCESS);
    struct Case {
        ACCESS_MASK access;
        ULONG share;
        NTSTATUS status;
    } cases[] = {
        {kWriter, kShareReadWrite, STATUS_SHARING_VIOLATION}, // the first does not share writing
        {kReader, FILE_SHARE_READ, STATUS_SHARING_VIOLATION}, // the second would not let the first write
        {kReader, kShareReadWrite, STATUS_SUCCESS},
        {FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, STATUS_SUCCESS}, // no data access: no sharing involved
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Create(u"\\??\\C:\\shared.log", &b, c.access, FILE_OPEN, c.share), c.status)
            << std::hex << c.access << " share " << c.share;
    }
    // The access asked for is only reading, which the first handle shares. Overwriting changes the
    // content, though, so it counts as writing and conflicts.
    EXPECT_EQ(Create(u"\\??\\C:\\shared.log", &b, kReader, FILE_OVERWRITE_IF, kShareReadWrite), STATUS_SHARING_VIOLATION);
    auto open = files::OpenFiles();
    // The first handle and the two cases that succeeded; refused creates leave no entry. The first
    // entry is the oldest open.
    ASSERT_EQ(open.size(), 3u);
    EXPECT_EQ(open[0].shareAccess, (ULONG)FILE_SHARE_READ);
    EXPECT_EQ(open[0].access, (ACCESS_MASK)FILE_GENERIC_WRITE);
    EXPECT_EQ(open[0].options, kSync);
    EXPECT_EQ(open[0].ntPath, u"\\??\\C:\\shared.log");

    Close(a);
    // With the first handle gone, the reader still open shares writing and the attributes-only
    // handle takes no part, so a writer gets in.
    EXPECT_EQ(Create(u"\\??\\C:\\shared.log", &b, kWriter, FILE_OPEN, kShareReadWrite), STATUS_SUCCESS);
}

TEST_F(Files, OffsetsAppendOnlyHandlesAndAccess)
{
    HANDLE rw, append, reader, async;
    ASSERT_EQ(Create(u"\\??\\C:\\f.bin", &rw, kWriter | kReader), STATUS_SUCCESS);
    ASSERT_EQ(Write(rw, "0123456789"), STATUS_SUCCESS);
    LARGE_INTEGER at;
    at.QuadPart = 2;
    ASSERT_EQ(Write(rw, "ab", nullptr, &at), STATUS_SUCCESS);
    EXPECT_EQ(Position(rw), 4);
    // A high part of -1 marks the special offsets, and the low part chooses which. It stays set
    // for both writes below: "END" goes to offset 10, the end, and moves the position to 13, where
    // "cd" follows.
    at.HighPart = -1;
    at.LowPart = FILE_WRITE_TO_END_OF_FILE;
    ASSERT_EQ(Write(rw, "END", nullptr, &at), STATUS_SUCCESS);
    at.LowPart = FILE_USE_FILE_POINTER_POSITION;
    ASSERT_EQ(Write(rw, "cd", nullptr, &at), STATUS_SUCCESS);
    EXPECT_EQ(files::ReadHostFile(u"\\??\\C:\\f.bin"), Bytes("01ab456789ENDcd"));
    // Negative, but neither of the two special values, so it is an invalid offset.
    at.QuadPart = -5;
    EXPECT_EQ(Write(rw, "x", nullptr, &at), STATUS_INVALID_PARAMETER);

    // Appending without FILE_WRITE_DATA: every write lands at the end, whatever the offset.
    ASSERT_EQ(Create(u"\\??\\C:\\f.bin", &append, FILE_APPEND_DATA | SYNCHRONIZE), STATUS_SUCCESS);
    // Offset 0 would overwrite "01" on an ordinary handle; here the "++" still goes after the 15
    // bytes already there.
    at.QuadPart = 0;
    ASSERT_EQ(Write(append, "++", nullptr, &at), STATUS_SUCCESS);
    EXPECT_EQ(files::ReadHostFile(u"\\??\\C:\\f.bin"), Bytes("01ab456789ENDcd++"));

    ASSERT_EQ(Create(u"\\??\\C:\\f.bin", &reader, kReader, FILE_OPEN), STATUS_SUCCESS);
    EXPECT_EQ(Write(reader, "no"), STATUS_ACCESS_DENIED);
    std::string got;
    EXPECT_EQ(Read(append, &got, 1), STATUS_ACCESS_DENIED);
    IO_STATUS_BLOCK iosb;
    // Flushing needs write access too, so the reader is refused and the read-write handle is not.
    EXPECT_EQ(ZwFlushBuffersFile(reader, &iosb), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwFlushBuffersFile(rw, &iosb), STATUS_SUCCESS);

    // An asynchronous handle keeps no position: every call says where.
    ASSERT_EQ(Create(u"\\??\\C:\\f.bin", &async, kReader, FILE_OPEN, kShareReadWrite, FILE_NON_DIRECTORY_FILE),
              STATUS_SUCCESS);
    EXPECT_EQ(Read(async, &got, 2), STATUS_INVALID_PARAMETER);
    // "cd" starts at 13: ten digits' worth of data and the three bytes of "END" come before it.
    at.QuadPart = 13;
    ASSERT_EQ(Read(async, &got, 2, &at), STATUS_SUCCESS);
    EXPECT_EQ(got, "cd");

    // A synchronous open must be able to wait on the file.
    HANDLE noSync;
    // FILE_WRITE_DATA alone lacks SYNCHRONIZE, while the default options ask for synchronous use.
    EXPECT_EQ(Create(u"\\??\\C:\\f.bin", &noSync, FILE_WRITE_DATA), STATUS_INVALID_PARAMETER);

    // Position and end of file can be set.
    FILE_POSITION_INFORMATION position{};
    position.CurrentByteOffset.QuadPart = 1;
    ASSERT_EQ(ZwSetInformationFile(rw, &iosb, &position, sizeof(position), FilePositionInformation), STATUS_SUCCESS);
    // Reading three bytes from position 1 of "01ab..." skips the "0", which shows that the new
    // position was used.
    ASSERT_EQ(Read(rw, &got, 3), STATUS_SUCCESS);
    EXPECT_EQ(got, "1ab");
    FILE_END_OF_FILE_INFORMATION eof{};
    // Cuts the 17 bytes down to the first 4. It needs write access to the data, as the same call
    // through the reader shows.
    eof.EndOfFile.QuadPart = 4;
    ASSERT_EQ(ZwSetInformationFile(rw, &iosb, &eof, sizeof(eof), FileEndOfFileInformation), STATUS_SUCCESS);
    EXPECT_EQ(files::ReadHostFile(u"\\??\\C:\\f.bin"), Bytes("01ab"));
    EXPECT_EQ(ZwSetInformationFile(reader, &iosb, &eof, sizeof(eof), FileEndOfFileInformation), STATUS_ACCESS_DENIED);
}

TEST_F(Files, HandlesOfOtherTypesAreRefused)
{
    HANDLE key;
    ASSERT_EQ(sim::registry::OpenKeyHandle(sim::registry::kServices, KEY_READ, &key), STATUS_SUCCESS);
    // This handle did not come from Create, so it is put on the list by hand for TearDown to
    // close.
    open_.push_back(key);
    std::string got;
    EXPECT_EQ(Read(key, &got, 4), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(Write(key, "x"), STATUS_OBJECT_TYPE_MISMATCH);
}

TEST_F(Files, CreatesCanBeMadeToFail)
{
    HANDLE h;
    files::FailNextCreates(1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Create(u"\\??\\C:\\rx.log", &h), STATUS_INSUFFICIENT_RESOURCES);
    // The injected failure comes before anything reaches the disk: no empty file is left behind.
    EXPECT_FALSE(files::ReadHostFile(u"\\??\\C:\\rx.log"));
    EXPECT_EQ(Create(u"\\??\\C:\\rx.log", &h), STATUS_SUCCESS); // only the next one

    std::vector<std::u16string> seen;
    // The hook sees the path and arguments of a create and decides its fate: a failure status
    // becomes the result, success lets the create go on. It holds a reference to seen, so it must
    // be removed before seen goes out of scope.
    files::SetCreateHook([&](std::u16string_view path, ACCESS_MASK access, ULONG disposition, ULONG options) {
        seen.emplace_back(path);
        EXPECT_EQ(access, (ACCESS_MASK)FILE_GENERIC_WRITE);
        EXPECT_EQ(disposition, (ULONG)FILE_OPEN_IF);
        EXPECT_EQ(options, kSync);
        return path.ends_with(u"tx.log") ? STATUS_DISK_FULL : STATUS_SUCCESS;
    });
    EXPECT_EQ(Create(u"\\??\\C:\\tx.log", &h), STATUS_DISK_FULL);
    EXPECT_EQ(Create(u"\\??\\C:\\other.log", &h), STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"\\??\\C:\\tx.log", u"\\??\\C:\\other.log"}));
    files::SetCreateHook(nullptr);
}

TEST_F(Files, CallsAbovePassiveLevelAreReported)
{
    HANDLE h;
    // Opened while still at passive level, so that the write is the call that breaks the rule.
    ASSERT_EQ(Create(u"\\??\\C:\\rx.log", &h), STATUS_SUCCESS);
    Recorder recorder;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The status is ignored; what counts is the report, which must name the routine.
    Write(h, "late");
    // Lowered before the checks, and before TearDown closes the handle, which is another Zw call.
    KeLowerIrql(old);
    ASSERT_TRUE(recorder.Saw(Rule::IrqlPagedAtDispatch));
    EXPECT_THAT(recorder.First(Rule::IrqlPagedAtDispatch)->message, testing::HasSubstr("ZwWriteFile"));
}

// No fixture here: these tests follow kernels from boot to teardown, one after another, and the
// fixture's own kernel would be alive throughout.
TEST(FilesSandbox, EachKernelGetsAFreshFolderRemovedAtTeardown)
{
    fs::path first;
    {
        sim::Kernel kernel;
        // Copied while the kernel is up, since the root reads as empty once it is gone.
        first = files::SandboxRoot();
        ASSERT_FALSE(first.empty());
        EXPECT_TRUE(fs::is_directory(first / "Windows" / "System32"));
        EXPECT_EQ(files::WriteHostFile(u"\\SystemRoot\\x.txt", Bytes("x")), STATUS_SUCCESS);
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(files::SandboxRoot().empty());

    fs::path kept;
    {
        sim::Kernel kernel;
        EXPECT_NE(files::SandboxRoot(), first);
        files::KeepSandbox(true);
        kept = files::SandboxRoot();
    }
    // Switched off only after the kernel has been torn down; inside the block, the folder would
    // have been removed with it.
    files::KeepSandbox(false);
    EXPECT_TRUE(fs::is_directory(kept));
    fs::remove_all(kept);

    fs::path chosen = fs::temp_directory_path() / ("sorv-chosen-" + std::to_string(getpid()));
    // Must be set before the kernel is constructed, because the sandbox is laid out at boot: the
    // Windows folder is there as soon as the kernel is.
    files::SetSandboxRoot(chosen);
    {
        sim::Kernel kernel;
        EXPECT_EQ(files::SandboxRoot(), chosen);
        EXPECT_TRUE(fs::is_directory(chosen / "Windows"));
    }
    files::SetSandboxRoot({});
    EXPECT_TRUE(fs::is_directory(chosen)); // a chosen folder is the caller's
    fs::remove_all(chosen);
}

} // namespace

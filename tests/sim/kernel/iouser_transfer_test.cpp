// User-mode reads, writes and I/O controls: the buffers each method gives the driver, what is
// copied back for which status and byte count, requests that pend (waited for in simulated time
// or left overlapped), and cancellation by request, by CancelIo and by destroying the request.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <tuple>

#include "iouser_fixture.h"

namespace {

using sim::clock::kSecond;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using usertest::Disposition;
using usertest::kReadWrite;
using usertest::kShareNone;
using usertest::UserIoTest;

// Marks bytes that nobody has written. The pattern below starts at 0x40 and runs to 0x47 over 8
// bytes, so a written byte cannot be mistaken for this value.
constexpr UCHAR kUntouched = 0xEE;
constexpr UCHAR kPatternBase = 0x40;

// Where the driver finds a request's output (or read) buffer for a method.
PUCHAR OutputOf(PIRP irp, ULONG method)
{
    // Both direct methods describe the buffer with an MDL, which is absent when the length is
    // zero, hence the null result. In the last case the address is the caller's own, usable
    // because the handlers here run in the caller's thread.
    switch (method)
    {
    case METHOD_BUFFERED:
        return (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        return irp->MdlAddress ? (PUCHAR)MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                               : nullptr;
    default:
        return (PUCHAR)irp->UserBuffer;
    }
}

// What the driver saw of an I/O control.
struct ControlSeen {
    // Everything is captured during dispatch. The pointers are kept for comparison alone, because
    // the system buffer does not outlast the request; the input bytes are copied for the same
    // reason.
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    std::vector<UCHAR> input;
    PVOID systemBuffer = nullptr;
    PVOID userBuffer = nullptr;
    PVOID type3Input = nullptr;
    bool hasMdl = false;
    KPROCESSOR_MODE mode = KernelMode;
    // The thread recorded in the IRP as its issuer, compared later with the thread that made the
    // call.
    PETHREAD thread = nullptr;
};

// A device whose I/O controls write `writes` pattern bytes to the output and complete with the
// status and Information the test sets.
class UserControlTest : public UserIoTest {
protected:
    UserControlTest()
    {
        // The handler reads writes_, status_ and information_ afresh on each request, so a test
        // sets them before its call and needs no device of its own.
        MakeNamedDevice(u"\\Device\\UserTestControl", [this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            // CREATE, CLEANUP and CLOSE always succeed, whatever error a test has stored in
            // status_. Otherwise the handle could not be opened and closed reliably.
            if (sp->MajorFunction != IRP_MJ_DEVICE_CONTROL)
                return Answer(irp, STATUS_SUCCESS, 0);
            ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
            ULONG method = METHOD_FROM_CTL_CODE(code);
            control_.inputLength = sp->Parameters.DeviceIoControl.InputBufferLength;
            control_.outputLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
            control_.systemBuffer = irp->AssociatedIrp.SystemBuffer;
            control_.userBuffer = irp->UserBuffer;
            control_.type3Input = sp->Parameters.DeviceIoControl.Type3InputBuffer;
            control_.hasMdl = irp->MdlAddress != nullptr;
            control_.mode = irp->RequestorMode;
            control_.thread = irp->Tail.Overlay.Thread;
            // With the neither method the input is the caller's raw pointer. The direct methods,
            // like the buffered one, bring their input in the system buffer.
            PUCHAR input =
                method == METHOD_NEITHER ? (PUCHAR)control_.type3Input : (PUCHAR)control_.systemBuffer;
            // The input has to be copied before any output is written, because a buffered request
            // uses one system buffer for both. A null pointer gives an empty range even with a
            // non-zero length, as when a neither request passes null and 4.
            control_.input.assign(input, input + (input ? control_.inputLength : 0));
            PUCHAR output = OutputOf(irp, method);
            // Writes stop at the smaller of the test's setting and the caller's buffer. With 8
            // requested and an output length of 0 nothing is written.
            for (ULONG i = 0; output != nullptr && i < std::min(writes_, control_.outputLength); ++i)
                output[i] = (UCHAR)(kPatternBase + i);
            return Answer(irp, status_, information_);
        });
        // A non-fatal check, since gtest's fatal assertions return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(admin_.CreateFile(u"\\Device\\UserTestControl", kReadWrite, kShareNone,
                                    Disposition::OpenExisting, &handle_),
                  STATUS_SUCCESS);
    }
    // Closing here sends CLEANUP and CLOSE through the handler while the members of this class
    // still exist.
    ~UserControlTest() override { admin_.CloseHandle(handle_); }

    static NTSTATUS Answer(PIRP irp, NTSTATUS status, ULONG_PTR information)
    {
        // Both fields must be set before completion, because they are what the caller is told. The
        // status is returned from the parameter, since the IRP must not be touched after
        // IoCompleteRequest.
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    // The caller's output buffer with guard bytes after it.
    struct Output {
        // Both arrays hold plain bytes, so the guard follows directly and a write past the 8 bytes
        // given to the call lands in it.
        std::array<UCHAR, 8> bytes;
        std::array<UCHAR, 8> guard;
    };
    static Output Untouched()
    {
        Output output;
        output.bytes.fill(kUntouched);
        output.guard.fill(kUntouched);
        return output;
    }

    HANDLE handle_ = nullptr;
    ControlSeen control_;
    // How many pattern bytes the driver writes. This is independent of information_, the count it
    // reports, so that tests can make the two disagree.
    ULONG writes_ = 8;
    NTSTATUS status_ = STATUS_SUCCESS;
    ULONG_PTR information_ = 0;
};

// One control code for each of the four transfer methods, so suites built from this table cover
// them all.
constexpr ULONG kCodes[] = {usertest::kIoctlBuffered, usertest::kIoctlInDirect, usertest::kIoctlOutDirect,
                            usertest::kIoctlNeither};

// The parameters are the control code, the completion status and the reported byte count.
class UserCopyRuleTest : public UserControlTest,
                         public ::testing::WithParamInterface<std::tuple<ULONG, NTSTATUS, ULONG>> {};

// Buffered output comes back by Information unless the status is an error; direct and neither
// output is the caller's own memory, written by the driver whatever it then reports.
TEST_P(UserCopyRuleTest, OutputReachesTheCallerByTheMethodsRules)
{
    auto [code, status, information] = GetParam();
    ULONG method = METHOD_FROM_CTL_CODE(code);
    status_ = status;
    information_ = information;
    const std::array<UCHAR, 4> input = {1, 2, 3, 4};
    Output output = Untouched();
    // Starts at a value that no case reports, so a call that left it alone would be noticed.
    ULONG bytes = 0xFFFF;
    EXPECT_EQ(admin_.DeviceIoControl(handle_, code, input.data(), (ULONG)input.size(), output.bytes.data(),
                                     (ULONG)output.bytes.size(), &bytes),
              status);
    // The count is handed back as the driver gave it even when the status is an error and no data
    // was copied.
    EXPECT_EQ(bytes, information);

    // Take a buffered request reporting 5 bytes. With STATUS_BUFFER_OVERFLOW, a warning, bytes 0
    // to 4 become 0x40 to 0x44 and the last three stay 0xEE; with STATUS_INVALID_PARAMETER, an
    // error, nothing is copied. The other methods show all 8 bytes in either case.
    ULONG copied = method != METHOD_BUFFERED ? (ULONG)output.bytes.size()
                   : NT_ERROR(status)        ? 0
                                             : information;
    for (ULONG i = 0; i < output.bytes.size(); ++i)
        EXPECT_EQ(output.bytes[i], i < copied ? kPatternBase + i : kUntouched) << "byte " << i;
    EXPECT_EQ(output.guard, Untouched().guard);

    // What each method handed the driver.
    EXPECT_EQ(control_.mode, UserMode);
    // The IRP names the calling thread as its issuer. CancelIo depends on the same ownership when
    // it picks the requests of one thread.
    EXPECT_EQ(control_.thread, KeGetCurrentThread());
    EXPECT_EQ(control_.inputLength, input.size());
    EXPECT_EQ(control_.outputLength, output.bytes.size());
    EXPECT_EQ(control_.input, std::vector<UCHAR>(input.begin(), input.end()));
    // The caller's two addresses are present in the IRP for all four methods, even where the
    // driver should work with the system buffer or the MDL.
    EXPECT_EQ(control_.userBuffer, output.bytes.data());
    EXPECT_EQ(control_.type3Input, input.data());
    EXPECT_EQ(control_.hasMdl, method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT);
    if (method == METHOD_NEITHER)
        EXPECT_EQ(control_.systemBuffer, nullptr);
    else
        EXPECT_NE(control_.systemBuffer, (PVOID)input.data()); // a copy, never the caller's memory
}

// Four codes, three statuses and three counts make 36 cases. The counts stay within the 8-byte
// buffer; larger ones are tested separately.
INSTANTIATE_TEST_SUITE_P(MethodStatusInformation, UserCopyRuleTest,
                         ::testing::Combine(::testing::ValuesIn(kCodes),
                                            ::testing::Values(STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW,
                                                              STATUS_INVALID_PARAMETER),
                                            ::testing::Values(0u, 5u, 8u)));

// The parameter is the control code. All four methods must apply the same limit, even those where
// no data is copied back.
class UserOverreportTest : public UserControlTest, public ::testing::WithParamInterface<ULONG> {};

// Information beyond the caller's buffer is the driver's fault: reported, and nothing is written
// or reported past the buffer.
TEST_P(UserOverreportTest, InformationBeyondTheBufferIsReportedAndCut)
{
    // Has to exist before the call, since it collects the rule violations reported from then on.
    Recorder recorder;
    // Four more than the 8 bytes the caller offers. The driver still writes just 8, so it is the
    // reported count that is wrong.
    information_ = 12;
    Output output = Untouched();
    ULONG bytes = 0;
    EXPECT_EQ(admin_.DeviceIoControl(handle_, GetParam(), nullptr, 0, output.bytes.data(),
                                     (ULONG)output.bytes.size(), &bytes),
              STATUS_SUCCESS);
    // Exactly one report is expected for one bad completion. The call itself still succeeds, with
    // the count reduced from 12 to 8.
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 1u);
    EXPECT_EQ(bytes, output.bytes.size());
    for (ULONG i = 0; i < output.bytes.size(); ++i)
        EXPECT_EQ(output.bytes[i], kPatternBase + i);
    EXPECT_EQ(output.guard, Untouched().guard);
}

INSTANTIATE_TEST_SUITE_P(Methods, UserOverreportTest, ::testing::ValuesIn(kCodes));

TEST_F(UserControlTest, AnErrorMayReportAnyByteCountWithoutAFault)
{
    Recorder recorder;
    // Error severity is what makes the large count acceptable: nothing is copied back for an
    // error, so 64 cannot run past the 8-byte buffer.
    status_ = STATUS_BUFFER_TOO_SMALL;
    information_ = 64; // the size the caller should have passed
    Output output = Untouched();
    ULONG bytes = 0;
    EXPECT_EQ(admin_.DeviceIoControl(handle_, usertest::kIoctlBuffered, nullptr, 0, output.bytes.data(),
                                     (ULONG)output.bytes.size(), &bytes),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_FALSE(recorder.Saw(Rule::ContractViolation));
    // The driver did write its pattern, but into the system buffer, and that never reaches the
    // caller.
    EXPECT_EQ(output.bytes, Untouched().bytes);
}

// Bytes the driver reports without writing them are the system buffer's own: input first, then
// the fill, never stale memory.
TEST_F(UserControlTest, UnwrittenBufferedOutputIsInputThenFill)
{
    // The driver writes nothing yet claims 8 bytes, so the caller receives the system buffer
    // exactly as it was prepared.
    writes_ = 0;
    information_ = 8;
    const UCHAR input[2] = {0x11, 0x22};
    Output output = Untouched();
    ULONG bytes;
    ASSERT_EQ(admin_.DeviceIoControl(handle_, usertest::kIoctlBuffered, input, sizeof(input),
                                     output.bytes.data(), (ULONG)output.bytes.size(), &bytes),
              STATUS_SUCCESS);
    std::array<UCHAR, 8> expected;
    // The buffer is as long as the larger of input and output, here 8 bytes. The 2 input bytes
    // stay at the front and the fill covers the other 6.
    expected.fill(sim::user::kSystemBufferFill);
    expected[0] = 0x11;
    expected[1] = 0x22;
    EXPECT_EQ(output.bytes, expected);
}

TEST_F(UserControlTest, BufferedWithNoBuffersHasNoSystemBuffer)
{
    ULONG bytes;
    ASSERT_EQ(admin_.DeviceIoControl(handle_, usertest::kIoctlBuffered, nullptr, 0, nullptr, 0, &bytes),
              STATUS_SUCCESS);
    // With both lengths zero nothing is allocated, so a driver's handler has to expect a null
    // pointer here.
    EXPECT_EQ(control_.systemBuffer, nullptr);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(UserControlTest, BuffersThatCannotBeReadAreRefusedBeforeTheDriver)
{
    // Removes the CREATE sent by the fixture's constructor, so that the emptiness check covers the
    // refused calls alone.
    ClearSeen();
    ULONG bytes;
    // A null pointer with a length of 4 cannot be copied into a system buffer. The next call fails
    // in the same way because its output cannot be described by an MDL.
    EXPECT_EQ(admin_.DeviceIoControl(handle_, usertest::kIoctlBuffered, nullptr, 4, nullptr, 0, &bytes),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(admin_.DeviceIoControl(handle_, usertest::kIoctlOutDirect, nullptr, 0, nullptr, 4, &bytes),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(admin_.ReadFile(handle_, nullptr, 4, &bytes), STATUS_ACCESS_VIOLATION);
    EXPECT_TRUE(Majors().empty());
    // Neither-method pointers are passed on as they are.
    EXPECT_EQ(admin_.DeviceIoControl(handle_, usertest::kIoctlNeither, nullptr, 4, nullptr, 4, &bytes),
              STATUS_SUCCESS);
    // Exactly one request arrived, the neither one. The handler copes with its null pointers by
    // copying and writing nothing.
    EXPECT_EQ(Majors(), std::vector<UCHAR>{IRP_MJ_DEVICE_CONTROL});
}

TEST_F(UserControlTest, NoMemoryForTheSystemBufferFailsTheCall)
{
    // With 4 bytes of input a system buffer is needed, and its allocation now fails. The switch
    // affects every pool allocation, so it is turned off again before the checks and the fixture's
    // cleanup.
    sim::verifier::FailAllPoolAllocations(true);
    // Non-zero so that the zero below shows the failing call wrote it.
    ULONG bytes = 5;
    UCHAR input[4] = {};
    NTSTATUS status =
        admin_.DeviceIoControl(handle_, usertest::kIoctlBuffered, input, sizeof(input), nullptr, 0, &bytes);
    sim::verifier::FailAllPoolAllocations(false);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(bytes, 0u);
}

// ---------------------------------------------------------------------------------------------
// Reads and writes by the top device's flags

struct TransferSeen {
    ULONG length = 0;
    // Starts at -1, so the zero expected for a write without an offset can come from nowhere but
    // the request.
    LONGLONG offset = -1;
    std::vector<UCHAR> written;
    bool hasSystemBuffer = false;
    bool hasMdl = false;
};

// The parameter is the device's buffering flag: buffered, direct, or 0 for neither.
class UserTransferTest : public UserIoTest, public ::testing::WithParamInterface<ULONG> {
protected:
    UserTransferTest()
    {
        ULONG flags = GetParam();
        MakeNamedDevice(u"\\Device\\UserTestTransfer",
                        [this, flags](PDEVICE_OBJECT, PIRP irp) {
                            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
                            // Maps the device flag to the matching control method so that OutputOf
                            // can locate the buffer. Reads and writes on a direct device both use
                            // an MDL, so METHOD_OUT_DIRECT serves for the two.
                            ULONG method = (flags & DO_BUFFERED_IO) ? METHOD_BUFFERED
                                           : (flags & DO_DIRECT_IO) ? METHOD_OUT_DIRECT
                                                                    : METHOD_NEITHER;
                            ULONG_PTR information = 0;
                            if (sp->MajorFunction == IRP_MJ_READ || sp->MajorFunction == IRP_MJ_WRITE)
                            {
                                // The Read and Write parameters share one layout in the stack
                                // location, so the Read member gives the length and offset of a
                                // write as well.
                                seen_.length = sp->Parameters.Read.Length;
                                seen_.offset = sp->Parameters.Read.ByteOffset.QuadPart;
                                seen_.hasSystemBuffer = irp->AssociatedIrp.SystemBuffer != nullptr;
                                seen_.hasMdl = irp->MdlAddress != nullptr;
                                PUCHAR buffer = OutputOf(irp, method);
                                if (sp->MajorFunction == IRP_MJ_READ)
                                {
                                    for (ULONG i = 0; i < seen_.length; ++i)
                                        buffer[i] = (UCHAR)(kPatternBase + i);
                                    // An 8-byte read fills all 8 bytes but reports 6. The length
                                    // must be at least 2, or this unsigned subtraction would wrap.
                                    information = seen_.length - 2; // a short read
                                }
                                else
                                {
                                    // Copied during dispatch because a buffered write's data goes
                                    // away with the request.
                                    seen_.written.assign(buffer, buffer + seen_.length);
                                    information = seen_.length;
                                }
                            }
                            irp->IoStatus.Status = STATUS_SUCCESS;
                            irp->IoStatus.Information = information;
                            IoCompleteRequest(irp, IO_NO_INCREMENT);
                            return STATUS_SUCCESS;
                        },
                        {nullptr, 0, false, flags});
        EXPECT_EQ(admin_.CreateFile(u"\\Device\\UserTestTransfer", kReadWrite, kShareNone,
                                    Disposition::OpenExisting, &handle_),
                  STATUS_SUCCESS);
    }
    ~UserTransferTest() override { admin_.CloseHandle(handle_); }

    HANDLE handle_ = nullptr;
    TransferSeen seen_;
};

TEST_P(UserTransferTest, ReadCopiesBackWhatTheDriverReports)
{
    std::array<UCHAR, 8> buffer;
    buffer.fill(kUntouched);
    ULONG bytes = 0;
    const LONGLONG offset = 0x1234;
    ASSERT_EQ(admin_.ReadFile(handle_, buffer.data(), (ULONG)buffer.size(), &bytes, &offset), STATUS_SUCCESS);
    // The driver reports two bytes fewer than were requested, and the caller must receive that
    // count and not the requested length.
    EXPECT_EQ(bytes, buffer.size() - 2);
    EXPECT_EQ(seen_.length, buffer.size());
    EXPECT_EQ(seen_.offset, offset);
    bool buffered = GetParam() & DO_BUFFERED_IO;
    EXPECT_EQ(seen_.hasSystemBuffer, buffered);
    EXPECT_EQ(seen_.hasMdl, (GetParam() & DO_DIRECT_IO) != 0);
    // Buffered: only the reported bytes come back. Otherwise the driver wrote the caller's memory.
    ULONG copied = buffered ? bytes : (ULONG)buffer.size();
    // On a buffered device bytes 0 to 5 hold 0x40 to 0x45 and the last two stay 0xEE. On the other
    // devices all 8 hold the pattern, although the reported count is still 6.
    for (ULONG i = 0; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], i < copied ? kPatternBase + i : kUntouched) << "byte " << i;
}

TEST_P(UserTransferTest, WriteHandsTheDataToTheDriver)
{
    const std::array<UCHAR, 5> data = {9, 8, 7, 6, 5};
    ULONG bytes = 0;
    ASSERT_EQ(admin_.WriteFile(handle_, data.data(), (ULONG)data.size(), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, data.size());
    // The comparison uses the copy made by the handler, so it shows what was readable at the
    // address the driver was given for each flag.
    EXPECT_EQ(seen_.written, std::vector<UCHAR>(data.begin(), data.end()));
    EXPECT_EQ(seen_.offset, 0); // no offset given: the file's current position
}

// The lambda turns each flag into a readable test name; the value 0 has no flag to name it by.
INSTANTIATE_TEST_SUITE_P(DeviceFlags, UserTransferTest, ::testing::Values(DO_BUFFERED_IO, DO_DIRECT_IO, 0u),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                             return info.param == DO_BUFFERED_IO ? "Buffered"
                                    : info.param == DO_DIRECT_IO ? "Direct"
                                                                 : "Neither";
                         });

TEST_F(UserIoTest, FlushNeedsWriteAccessAndReachesTheDriver)
{
    MakeNamedDevice(u"\\Device\\UserTestFlush");
    HANDLE readOnly, readWrite;
    ASSERT_EQ(admin_.CreateFile(u"\\Device\\UserTestFlush", GENERIC_READ, kShareNone,
                                Disposition::OpenExisting, &readOnly),
              STATUS_SUCCESS);
    ASSERT_EQ(admin_.CreateFile(u"\\Device\\UserTestFlush", kReadWrite, kShareNone, Disposition::OpenExisting,
                                &readWrite),
              STATUS_SUCCESS);
    ClearSeen();
    // The handle was opened with GENERIC_READ alone, so the flush is refused before the driver is
    // asked. The single FLUSH_BUFFERS checked below belongs to the second handle.
    EXPECT_EQ(admin_.FlushFileBuffers(readOnly), STATUS_ACCESS_DENIED);
    EXPECT_EQ(admin_.FlushFileBuffers(readWrite), STATUS_SUCCESS);
    EXPECT_EQ(Majors(), std::vector<UCHAR>{IRP_MJ_FLUSH_BUFFERS});
}

// ---------------------------------------------------------------------------------------------
// Pending requests

class UserPendingTest : public UserIoTest {
protected:
    UserPendingTest()
    {
        // Reads and controls are parked until a test takes them. Buffered I/O matters here because
        // CompleteWithData writes through the system buffer.
        MakeNamedDevice(u"\\Device\\UserTestPending", ParkTransfers(), {nullptr, 0, false, DO_BUFFERED_IO});
        EXPECT_EQ(admin_.CreateFile(u"\\Device\\UserTestPending", kReadWrite, kShareNone,
                                    Disposition::OpenExisting, &handle_),
                  STATUS_SUCCESS);
        // A second open of the same device, which lets a test show that cancelling by handle
        // leaves the requests of another handle alone.
        EXPECT_EQ(admin_.CreateFile(u"\\Device\\UserTestPending", kReadWrite, kShareNone,
                                    Disposition::OpenExisting, &other_),
                  STATUS_SUCCESS);
    }
    // Request objects are locals of the test body, so they are destroyed before this runs and none
    // is left pending on either handle.
    ~UserPendingTest() override
    {
        admin_.CloseHandle(handle_);
        admin_.CloseHandle(other_);
    }

    // Takes the oldest parked IRP, writes text into its system buffer and completes it.
    void CompleteWithData(const char* text)
    {
        // Taking the IRP out of the queue makes this thread the one that has to complete it. The
        // text must fit the request's system buffer, because the copy below has no limit of its
        // own.
        PIRP irp = parked_.Take();
        ASSERT_NE(irp, nullptr);
        // The terminator is not counted or copied. The readers that compare strings start with
        // zeroed buffers, which supply it.
        size_t length = strlen(text);
        memcpy(irp->AssociatedIrp.SystemBuffer, text, length);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = length;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    std::unique_ptr<sim::user::IoRequest> PendControl(HANDLE handle)
    {
        // The request has no buffers, so whoever completes it must report zero bytes. The caller
        // owns the returned object, and destroying it while it is pending cancels the request.
        auto request = admin_.DeviceIoControlAsync(handle, usertest::kIoctlBuffered, nullptr, 0, nullptr, 0);
        EXPECT_EQ(request->DispatchStatus(), STATUS_PENDING);
        return request;
    }

    HANDLE handle_ = nullptr;
    HANDLE other_ = nullptr;
};

// The caller blocks in a kernel wait, so the clock runs to the completer's deadline at once.
TEST_F(UserPendingTest, ASynchronousCallWaitsInSimulatedTime)
{
    iotest::Thread completer([this] {
        LARGE_INTEGER delay;
        // A negative value means a delay relative to now. The 5 seconds pass on the simulated
        // clock and not in real time.
        delay.QuadPart = -5 * kSecond;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        CompleteWithData("abc");
    });
    LONGLONG before = sim::clock::SinceBoot();
    char buffer[8] = {};
    ULONG bytes = 0;
    ASSERT_EQ(admin_.ReadFile(handle_, buffer, sizeof(buffer), &bytes), STATUS_SUCCESS);
    LONGLONG waited = sim::clock::SinceBoot() - before;
    // The lower bound shows that the read really waited for the completer. The upper bound leaves
    // under a second for anything else that moves the clock.
    EXPECT_GE(waited, 5 * kSecond);
    EXPECT_LT(waited, 6 * kSecond);
    EXPECT_EQ(bytes, 3u);
    EXPECT_STREQ(buffer, "abc");
}

// A synchronous request that outlives its handle: the driver thread that completes it does not
// run the CLOSE (it might be waiting on itself there); the caller's thread does, before its call
// returns, as the real I/O manager drops the last reference in the requester's context.
TEST_F(UserPendingTest, TheCloseAfterASynchronousRequestRunsInTheCallersThread)
{
    // Stays null until the driver receives a CLOSE, so it tells whether one has come as well as
    // which thread ran it.
    PKTHREAD closer = nullptr;
    PKTHREAD completerThread = nullptr;
    // Needs its own handler to record the closing thread, but parks reads in the fixture's queue
    // so that CompleteWithData can finish them.
    PDEVICE_OBJECT device = MakeNamedDevice(u"\\Device\\UserTestLateClose", [&](PDEVICE_OBJECT, PIRP irp) {
        const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        if (major == IRP_MJ_READ)
            return parked_.Park(irp);
        if (major == IRP_MJ_CLOSE)
            closer = KeGetCurrentThread();
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }, {nullptr, 0, false, DO_BUFFERED_IO});
    ASSERT_NE(device, nullptr);
    HANDLE handle = nullptr;
    ASSERT_EQ(admin_.CreateFile(u"\\Device\\UserTestLateClose", kReadWrite, kShareNone, Disposition::OpenExisting,
                                &handle),
              STATUS_SUCCESS);
    PKTHREAD readerThread = nullptr;
    NTSTATUS readStatus = STATUS_PENDING;
    // Neither null nor a real thread, so it shows whether the reader got as far as taking its
    // snapshot.
    PKTHREAD closerWhenReturned = reinterpret_cast<PKTHREAD>(1);
    iotest::Thread reader([&] {
        readerThread = KeGetCurrentThread();
        char buffer[4];
        ULONG bytes = 0;
        readStatus = admin_.ReadFile(handle, buffer, sizeof(buffer), &bytes);
        // Taken straight after the read returns. A CLOSE sent any later would leave null here and
        // fail the comparison below.
        closerWhenReturned = closer;
    });
    // The handle must not be closed before the read has been parked, or the read would fail on an
    // invalid handle. Each step sleeps 1 ms of simulated time so that the reader can run.
    while (parked_.Count() == 0)
    {
        LARGE_INTEGER step;
        step.QuadPart = -sim::clock::kMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    EXPECT_EQ(admin_.CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_EQ(closer, nullptr) << "the pending read keeps the file";
    iotest::Thread completer([&] {
        completerThread = KeGetCurrentThread();
        CompleteWithData("ab");
    });
    completer.Join();
    // Both threads are joined before the checks, since the variables they set are plain and not
    // atomic.
    reader.Join();
    EXPECT_EQ(readStatus, STATUS_SUCCESS);
    EXPECT_EQ(closerWhenReturned, readerThread) << "the CLOSE came before the read returned, in its thread";
    EXPECT_NE(closer, completerThread);
}

TEST_F(UserPendingTest, AnOverlappedRequestFinishesWhenTheDriverCompletesIt)
{
    char buffer[8] = {};
    auto request = admin_.ReadFileAsync(handle_, buffer, sizeof(buffer));
    EXPECT_EQ(request->DispatchStatus(), STATUS_PENDING);
    EXPECT_TRUE(request->Pending());
    EXPECT_EQ(request->Status(), STATUS_PENDING);
    // The IRP can be reached through the request while it is pending. Once the request has
    // finished the same call returns null, as checked below.
    ASSERT_NE(request->Irp(), nullptr);
    EXPECT_EQ(request->Irp()->RequestorMode, UserMode);

    LONGLONG before = sim::clock::SinceBoot();
    // A timeout ends the wait and nothing else: the request stays pending and can be waited for
    // again.
    EXPECT_EQ(request->Wait(kSecond), STATUS_TIMEOUT);
    EXPECT_GE(sim::clock::SinceBoot() - before, kSecond);
    EXPECT_TRUE(request->Pending());
    EXPECT_EQ(buffer[0], 0); // nothing copied while it is pending

    CompleteWithData("hello");
    // This wait returns the status set by the driver. By then the 5 bytes have been copied into
    // the caller's buffer, whose zeroed tail ends the string.
    EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
    EXPECT_FALSE(request->Pending());
    EXPECT_EQ(request->Status(), STATUS_SUCCESS);
    EXPECT_EQ(request->Information(), 5u);
    EXPECT_EQ(request->Irp(), nullptr);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_FALSE(request->Cancel()); // finished: nothing to cancel
}

TEST_F(UserPendingTest, CancellingOneRequestLeavesTheOthers)
{
    auto first = PendControl(handle_);
    auto second = PendControl(handle_);
    // True means that the cancel found the request still pending. The second attempt on the same
    // request returns false because there is nothing left to cancel.
    EXPECT_TRUE(first->Cancel());
    EXPECT_EQ(first->Wait(), STATUS_CANCELLED);
    EXPECT_TRUE(second->Pending());
    // The cancelled IRP has left the queue, so the one still parked belongs to the second request
    // and is the one CompleteNext finishes.
    EXPECT_EQ(parked_.Count(), 1u);
    EXPECT_FALSE(first->Cancel());
    parked_.CompleteNext(STATUS_SUCCESS);
    EXPECT_EQ(second->Wait(), STATUS_SUCCESS);
}

// CancelIo takes the calling thread's requests on that handle: not another handle's, not another
// thread's.
TEST_F(UserPendingTest, CancelIoCancelsTheCallingThreadsRequestsOnTheHandle)
{
    auto mine = PendControl(handle_);
    auto otherHandle = PendControl(other_);
    // Notification events stay signalled once set, so neither thread can miss a signal by arriving
    // late at its wait.
    KEVENT issued, go;
    KeInitializeEvent(&issued, NotificationEvent, FALSE);
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    std::unique_ptr<sim::user::IoRequest> theirs;
    // Both counters start at 99 so that the expected 1 must have been written by CancelIo.
    ULONG cancelledThere = 99;
    iotest::Thread thread([&] {
        // Has to be issued here and not in the test's thread, because the issuing thread decides
        // which CancelIo call covers the request.
        theirs = PendControl(handle_);
        KeSetEvent(&issued, IO_NO_INCREMENT, FALSE);
        // Keeps the issuing thread alive while the other one cancels, so a request still pending
        // afterwards was spared by the thread rule.
        iotest::WaitForever(&go);
        EXPECT_EQ(admin_.CancelIo(handle_, &cancelledThere), STATUS_SUCCESS);
    });
    iotest::WaitForever(&issued);
    ULONG cancelled = 99;
    EXPECT_EQ(admin_.CancelIo(handle_, &cancelled), STATUS_SUCCESS);
    // Three requests are pending at this point, and just one has both this handle and this thread.
    EXPECT_EQ(cancelled, 1u);
    EXPECT_EQ(mine->Wait(), STATUS_CANCELLED);
    EXPECT_TRUE(theirs->Pending());
    EXPECT_TRUE(otherHandle->Pending());

    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    // The join comes before the read of cancelledThere, which is a plain variable written by that
    // thread.
    thread.Join();
    EXPECT_EQ(cancelledThere, 1u);
    EXPECT_EQ(theirs->Wait(), STATUS_CANCELLED);
    // Two cancels on the first handle have left this one alone. It is still pending when the test
    // ends, and destroying its request object cancels it.
    EXPECT_TRUE(otherHandle->Pending());
    EXPECT_EQ(admin_.CancelIo((HANDLE)0x999), STATUS_INVALID_HANDLE);
}

TEST_F(UserPendingTest, DestroyingAPendingRequestCancelsIt)
{
    {
        // The inner scope destroys the request while its IRP is still parked. The checks that
        // follow then see the queue after the destructor has done its work.
        auto request = PendControl(handle_);
        EXPECT_EQ(parked_.Count(), 1u);
    }
    EXPECT_EQ(parked_.Cancelled(), 1);
    EXPECT_EQ(parked_.Count(), 0u);
}

// A completion that races the cancel of the same request on another thread: exactly one of them
// finishes the IRP, and the cancel never touches it after it is freed.
TEST_F(UserPendingTest, ACancelRacingTheCompletionFinishesTheRequestOnce)
{
    // The order of the two threads differs from run to run, so many rounds are needed to give both
    // outcomes a chance.
    for (int round = 0; round < 50; ++round)
    {
        auto request = PendControl(handle_);
        // The canceller spins on this flag so that both sides start as close together as possible.
        // Without it, the time taken to start the thread would mostly let the completion win.
        std::atomic<bool> start{false};
        iotest::Thread canceller([&] {
            while (!start.load())
            {
            }
            request->Cancel();
        });
        start.store(true);
        // Whoever removes the IRP from the queue finishes it. Null means that the cancel came
        // first, and this thread then has nothing to complete.
        PIRP irp = parked_.Take();
        if (irp != nullptr)
        {
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        // The lambda uses the request and the flag by reference, so the thread must end before
        // either goes out of scope.
        canceller.Join();
        NTSTATUS status = request->Wait();
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
        // The final status must agree with who got the IRP: cancelled exactly when Take found
        // nothing, success when this thread completed it.
        EXPECT_EQ(status == STATUS_CANCELLED, irp == nullptr);
        EXPECT_EQ(parked_.Count(), 0u);
    }
}

// A driver thread that completes an overlapped request of a closed handle does not run the CLOSE
// the file's last reference sends: that goes in another context, as the requester's would (the
// driver may wait on that very thread in its CLOSE).
TEST_F(UserIoTest, TheCloseAfterAnOverlappedCompletionIsNotSentOnTheCompletingThread)
{
    usertest::ParkedIrps parked;
    // Atomic because the CLOSE can run on one thread while the completer polls the value from
    // another.
    std::atomic<PKTHREAD> closedOn{nullptr};
    MakeNamedDevice(
        u"\\Device\\UserTestLateClose",
        [&](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            if (sp->MajorFunction == IRP_MJ_READ)
                return parked.Park(irp);
            if (sp->MajorFunction == IRP_MJ_CLOSE)
                closedOn = KeGetCurrentThread();
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        },
        {nullptr, 0, false, DO_BUFFERED_IO});
    HANDLE handle = nullptr;
    ASSERT_EQ(admin_.CreateFile(u"\\Device\\UserTestLateClose", kReadWrite, kShareNone, Disposition::OpenExisting,
                                &handle),
              STATUS_SUCCESS);
    char buffer[8] = {};
    auto request = admin_.ReadFileAsync(handle, buffer, sizeof(buffer));
    ASSERT_EQ(request->DispatchStatus(), STATUS_PENDING);
    // Sends the CLEANUP, but the parked read keeps the file alive, so the CLOSE cannot come before
    // the completion below.
    ASSERT_EQ(admin_.CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_EQ(closedOn.load(), nullptr) << "the pending read holds the file";
    PKTHREAD completer = nullptr;
    PKTHREAD seenClose = nullptr;
    {
        // The completer lives until the CLOSE has come, so its thread cannot be taken for another.
        iotest::Thread thread([&] {
            completer = KeGetCurrentThread();
            parked.CompleteNext(STATUS_SUCCESS);
            LARGE_INTEGER poll;
            // In units of 100 ns, so -10000 is a relative delay of 1 ms. With at most 1000 rounds
            // the poll gives up after about a second of simulated time if no CLOSE arrives.
            poll.QuadPart = -10000;
            for (int i = 0; i < 1000 && closedOn.load() == nullptr; ++i)
                KeDelayExecutionThread(KernelMode, FALSE, &poll);
            // Copied on the completing thread, so a CLOSE that turned up after the poll had ended
            // would still leave null and fail the test.
            seenClose = closedOn.load();
        });
    }
    EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
    // Without this check a CLOSE that never arrived would pass the next one, because null also
    // differs from the completer.
    ASSERT_NE(seenClose, nullptr);
    EXPECT_NE(seenClose, completer);
}

} // namespace

// ---- The end of a completion that a driver's own thread runs

class UserCompletionEndTest : public usertest::UserIoTest {
protected:
    UserCompletionEndTest()
    {
        MakeNamedDevice(
            u"\\Device\\UserTestCompletionEnd",
            [this](PDEVICE_OBJECT, PIRP irp) {
                // Read before the request is parked or completed, since another thread may own the
                // IRP after that.
                const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
                if (major == IRP_MJ_READ)
                    return parked_.Park(irp);
                if (major == IRP_MJ_CLOSE)
                    closer_ = KeGetCurrentThread();
                irp->IoStatus.Status = STATUS_SUCCESS;
                irp->IoStatus.Information = 0;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return STATUS_SUCCESS;
            },
            {nullptr, 0, false, DO_BUFFERED_IO});
    }

    // A thread of the driver that completes the parked read, as a driver's completion thread does.
    static void Completer(PVOID context)
    {
        // A system thread's start routine gets a single untyped pointer, so the fixture is passed
        // through it. The fixture must stay alive until the thread has ended.
        auto* self = static_cast<UserCompletionEndTest*>(context);
        // Stored before the completion, so that the value is in place by the time the waiting test
        // compares it with the closing thread.
        self->completer_ = KeGetCurrentThread();
        PIRP irp = self->parked_.Take();
        // Take gives null if the read is no longer parked, for example after a cancel, and then
        // there is nothing to complete.
        if (irp != nullptr) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        // Ends the thread from inside its own routine; the call does not return.
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    // Both are atomic because they are written on other threads while the test reads them without
    // a lock.
    std::atomic<PKTHREAD> closer_{nullptr};
    std::atomic<PKTHREAD> completer_{nullptr};
};

// The driver's CLOSE may wait for the thread that completed the last request on the file: that
// thread never runs the CLOSE itself, and the sender sees its request done only after it.
TEST_F(UserCompletionEndTest, ADriverThreadCompletingTheLastReferenceLeavesTheCloseToAWorker)
{
    HANDLE handle = nullptr;
    ASSERT_EQ(admin_.CreateFile(u"\\Device\\UserTestCompletionEnd", kReadWrite, kShareNone, Disposition::OpenExisting,
                                &handle),
              STATUS_SUCCESS);
    char buffer[8] = {};
    auto request = admin_.ReadFileAsync(handle, buffer, sizeof(buffer));
    ASSERT_EQ(request->DispatchStatus(), STATUS_PENDING);
    EXPECT_EQ(admin_.CloseHandle(handle), STATUS_SUCCESS);
    // Checked before the completing thread exists, so at this point nothing can have released the
    // read's reference.
    EXPECT_EQ(closer_.load(), nullptr) << "the read still holds the file";

    HANDLE thread = nullptr;
    {
        // The thread is created within the driver's scope so that it counts as the driver's own
        // and not the test's. The scope ends as soon as the thread exists.
        sim::verifier::DriverScope scope(driver_);
        ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Completer, this),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
    // There is no polling here: once Wait returns, the CLOSE must already have been delivered.
    EXPECT_NE(closer_.load(), nullptr) << "the CLOSE came before the sender saw its read done";
    EXPECT_NE(closer_.load(), completer_.load());
    // Waits for the thread to end, because its routine works on this fixture through a raw
    // pointer. Closing the handle alone would not wait for it.
    EXPECT_EQ(ZwWaitForSingleObject(thread, FALSE, nullptr), STATUS_SUCCESS);
    ZwClose(thread);
}

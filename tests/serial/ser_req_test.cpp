// The serial driver's USB requests against the modem model: synchronous URBs and their time-out,
// the class and vendor control requests, pipe aborts and resets.
#include <atomic>
#include <cstring>

#include "sim/kernel/kernel.h"
#include "support/kthread.h"
#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::RequestsSeen;
using sertest::SerialUsbTest;
namespace modem = sim::modem;

// These are matched against the request byte of a setup packet, both to pick entries out of the
// control log and to aim an injected fault at one request.
constexpr uint8_t kVendorOn = 0xFE;
constexpr uint8_t kVendorOff = 0xFF;
constexpr uint8_t kTrailerQuery = 0x81;
constexpr uint8_t kSetCommFeature = 0x02;

// Each test starts on a plugged and configured modem. It then writes fields of the port's
// extension directly to fake a condition, calls one of the SERREQ functions, and checks the
// returned status together with what reached the model.
class SerialRequestTest : public SerialUsbTest
{
  protected:
    // Plug takes profile_ before the test body runs, so a fixture that wants a different device
    // has to change the profile in its constructor.
    void SetUp() override
    {
        Plug(profile_);
        Configure();
    }
    // Turns the driver's interface number and pipe index into the endpoint address, which is what
    // the model's FailPipeResets expects. The interface must be configured, and neither index is
    // checked.
    UCHAR EndpointOf(UCHAR interfaceNumber, UCHAR pipe)
    {
        return Ext().Interfaces[interfaceNumber]->Pipes[pipe].EndpointAddress;
    }
    // A vendor request URB sent straight through the submitter, so its status can be read.
    NTSTATUS SubmitVendor(PURB urb, UCHAR* answer)
    {
        // Callers pass an uninitialised URB, so the part used by a vendor request is cleared
        // before its fields are filled in.
        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        auto& r = urb->UrbControlVendorClassRequest;
        r.Hdr.Length = sizeof(r);
        r.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
        r.TransferFlags = USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN;
        r.TransferBuffer = answer;
        // The answer buffer must hold at least 4 bytes, because the device is allowed to fill all
        // of them.
        r.TransferBufferLength = 4;
        r.Request = kVendorOn;
        return SERREQ_SubmitUrbSync(Port(), urb);
    }
    static LONGLONG Now() { return sim::clock::SinceBoot(); }

    modem::Profile profile_ = modem::BuiltInProfile();
};

// A synchronous submit has to wait, which is not possible at DISPATCH_LEVEL. The refusal must show
// in the return value and in the URB header, and the control log must not grow.
TEST_F(SerialRequestTest, SubmissionAboveIrqlPassiveIsCancelledUnsent)
{
    const size_t before = Usb().ControlLog().size();
    URB urb = {};
    UCHAR answer[4];
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    RtlZeroMemory(&urb, sizeof(urb));
    NTSTATUS status = SERREQ_SubmitUrbSync(Port(), &urb);
    // The IRQL goes back down before the expectations, so that a failing one does not do its
    // reporting at DISPATCH_LEVEL.
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_CANCELLED);
    EXPECT_EQ(urb.UrbHeader.Status, (USBD_STATUS)0xC0010000);
    EXPECT_EQ(Usb().ControlLog().size(), before);
    (void)answer;
}

// Each reason for refusal is set alone and cleared before the next, so a status can be traced to
// one field. With State at 0 the answer depends on the call: a control request reports a pending
// delete, a read pipe reset plain failure.
TEST_F(SerialRequestTest, GonePortsRefuseEveryRequestUnsent)
{
    const size_t before = Usb().ControlLog().size();
    Ext().DeviceLost = 1;
    EXPECT_EQ(SERREQ_ResetWritePipe(Port(), SerResetPipe), STATUS_DELETE_PENDING);
    Ext().DeviceLost = 0;
    Ext().SurpriseRemoved = 1;
    EXPECT_EQ(SERREQ_SetVendorFeature(Port(), TRUE), STATUS_DELETE_PENDING);
    Ext().SurpriseRemoved = 0;
    Ext().State = 0;
    // The first 8 bytes are the setup packet, with the length in bytes 6 and 7, low byte first,
    // here 4. The other 8 bytes are room for the data stage.
    UCHAR record[16] = {0xC0, kVendorOn, 0, 0, 0, 0, 4, 0};
    // Starts at a non-zero value so that the later check for 0 proves the call wrote it even
    // though it refused the request.
    ULONG transferred = 7;
    EXPECT_EQ(SERREQ_SendControlRequest(Port(), reinterpret_cast<SerialControlRequest*>(record), 16, &transferred),
              STATUS_DELETE_PENDING);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(SERREQ_ResetReadPipe(Port(), SerResetPipe), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Usb().ControlLog().size(), before);
    Ext().State = kSerStatePresent | kSerStateConfigured;
}

TEST_F(SerialRequestTest, BadSetupPacketsAreRefused)
{
    // The 16-byte buffer includes the 8-byte setup packet, which leaves 8 bytes for data: a length
    // of 9 is one too many. A buffer of 7 cannot even hold the packet.
    struct Case
    {
        UCHAR type;
        USHORT length;
        ULONG buffer;
    } const cases[] = {
        {0x80, 4, 16}, // standard
        {0xE0, 4, 16}, // reserved type
        {0xC3, 4, 16}, // recipient "other"
        {0xC0, 9, 16}, // data stage past the buffer
        {0xC0, 0, 7},  // no room for the setup packet
    };
    for (const Case& c : cases)
    {
        // Only the low byte of the length is stored and the high byte stays 0, so a case needs a
        // length below 256.
        UCHAR record[16] = {c.type, kVendorOn, 0, 0, 0, 0, UCHAR(c.length), 0};
        ULONG transferred = 7;
        EXPECT_EQ(SERREQ_SendControlRequest(Port(), reinterpret_cast<SerialControlRequest*>(record), c.buffer,
                                            &transferred),
                  STATUS_INVALID_PARAMETER)
            << int(c.type);
        EXPECT_EQ(transferred, 0u);
    }
    EXPECT_TRUE(RequestsSeen(Usb(), kVendorOn).empty());
}

// The request must be a class request to an interface (0x21) with the data interface as its index.
// The state itself travels in the two data bytes, and the model's line state shows that they
// arrived.
TEST_F(SerialRequestTest, AbstractStateGoesToTheDataInterfaceOfACdcPort)
{
    EXPECT_EQ(SERREQ_SetAbstractState(Port(), Ext().DataInterface, 1, "close"), STATUS_SUCCESS);
    EXPECT_EQ(Usb().LineStateOf(1).abstractState, std::optional<uint16_t>(1));
    EXPECT_EQ(SERREQ_SetAbstractState(Port(), Ext().DataInterface, 0, "open"), STATUS_SUCCESS);
    EXPECT_EQ(Usb().LineStateOf(1).abstractState, std::optional<uint16_t>(0));
    auto seen = RequestsSeen(Usb(), kSetCommFeature);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].requestType, 0x21);
    // The value field selects the feature and is not the state being set.
    EXPECT_EQ(seen[0].value, 1);
    EXPECT_EQ(seen[0].index, 1);
    EXPECT_EQ(seen[0].length, 2);

    // Ports without the ACM feature, or of another kind, keep the state to themselves.
    Ext().AcmCapability = 0;
    EXPECT_EQ(SERREQ_SetAbstractState(Port(), 1, 1, "close"), STATUS_SUCCESS);
    // The capability is put back first, so that in the next call only the port kind can hold the
    // request back. The log still holding 2 entries covers both calls.
    Ext().AcmCapability = 1;
    Ext().PortKind = SerPortBulkOnly;
    EXPECT_EQ(SERREQ_SetAbstractState(Port(), 1, 1, "close"), STATUS_SUCCESS);
    EXPECT_EQ(RequestsSeen(Usb(), kSetCommFeature).size(), 2u);
}

TEST_F(SerialRequestTest, AbstractStateThatStallsIsReportedAsAFailure)
{
    modem::ControlFault fault;
    fault.match.request = kSetCommFeature;
    fault.action = modem::FaultAction::Stall;
    Usb().AddFault(fault);
    EXPECT_FALSE(NT_SUCCESS(SERREQ_SetAbstractState(Port(), 1, 1, "close")));
}

// Switching on reads a 4-byte answer, while switching off uses its own request code. That is why
// one entry of each code is expected after the pair of calls.
TEST_F(SerialRequestTest, VendorFeatureFollowsTheWholeAnswer)
{
    EXPECT_EQ(SERREQ_SetVendorFeature(Port(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Ext().VendorFeatureState, 1);
    EXPECT_TRUE(Usb().SerialVendorFeature());
    EXPECT_EQ(SERREQ_SetVendorFeature(Port(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Ext().VendorFeatureState, 0);
    auto seen = RequestsSeen(Usb(), kVendorOn);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestType, 0xC0);
    EXPECT_EQ(seen[0].length, 4);
    EXPECT_EQ(RequestsSeen(Usb(), kVendorOff).size(), 1u);

    // Without the capability the call fails before anything is sent, so the count stays at the 1
    // entry logged above.
    Ext().VendorFeatureCapability = 0;
    EXPECT_EQ(SERREQ_SetVendorFeature(Port(), TRUE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(RequestsSeen(Usb(), kVendorOn).size(), 1u) << "no request without the capability";
}

TEST_F(SerialRequestTest, VendorFeatureThatStallsOrFailsIsOff)
{
    for (modem::FaultAction action : {modem::FaultAction::Stall, modem::FaultAction::Fail})
    {
        // Preset to on, so that the 0 below shows the failed request cleared it.
        Ext().VendorFeatureState = 1;
        modem::ControlFault fault;
        fault.match.request = kVendorOn;
        fault.action = action;
        fault.status = USBD_STATUS_XACT_ERROR;
        Usb().AddFault(fault);
        EXPECT_FALSE(NT_SUCCESS(SERREQ_SetVendorFeature(Port(), TRUE)));
        EXPECT_EQ(Ext().VendorFeatureState, 0) << "a device that no longer proves the feature leaves it off";
    }
}

// The bytes the device answers with, and the feature state the driver must hold afterwards.
struct AnswerCase
{
    std::vector<uint8_t> signature;
    UCHAR state;
};

class SerialVendorAnswerTest : public SerialRequestTest, public ::testing::WithParamInterface<AnswerCase>
{
  protected:
    // Set in the constructor because the inherited SetUp plugs the device with this profile.
    SerialVendorAnswerTest() { profile_.vendor.signature = GetParam().signature; }
};

// The call succeeds whatever the device answers; only VendorFeatureState tells whether the answer
// was accepted.
TEST_P(SerialVendorAnswerTest, OnlyTheFourExpectedBytesTurnItOn)
{
    Ext().VendorFeatureState = 1;
    EXPECT_EQ(SERREQ_SetVendorFeature(Port(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Ext().VendorFeatureState, GetParam().state);
}

// The request asks for 4 bytes, so of the five-byte answer only S, O, R, V count and it still
// matches. Three bytes, a wrong last byte or an empty answer leave the state at 0.
INSTANTIATE_TEST_SUITE_P(Answers, SerialVendorAnswerTest,
                         ::testing::Values(AnswerCase{{'S', 'O', 'R', 'V'}, 1}, AnswerCase{{'S', 'O', 'R'}, 0},
                                           AnswerCase{{'S', 'O', 'R', 'X'}, 0}, AnswerCase{{}, 0},
                                           AnswerCase{{'S', 'O', 'R', 'V', 'X'}, 1}));

struct TrailerCase
{
    uint8_t answer;
    UCHAR before;
    UCHAR after;
};

class SerialTrailerTest : public SerialRequestTest, public ::testing::WithParamInterface<TrailerCase>
{
  protected:
    SerialTrailerTest() { profile_.vendor.trailerAnswer = GetParam().answer; }
};

// An answer of 1 sets the state, and other answers leave it as it was: the case {0, 1, 1} starts
// on, is answered with 0 and stays on.
TEST_P(SerialTrailerTest, AnswerOneTurnsTheTrailerOnAndNothingTurnsItOff)
{
    Ext().TrailerState = GetParam().before;
    EXPECT_EQ(SERREQ_QueryTrailerFeature(Port()), STATUS_SUCCESS);
    EXPECT_EQ(Ext().TrailerState, GetParam().after);
    auto seen = RequestsSeen(Usb(), kTrailerQuery);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestType, 0xC0);
    EXPECT_EQ(seen[0].value, 1);
    EXPECT_EQ(seen[0].index, Ext().DataInterface);
    EXPECT_EQ(seen[0].length, 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, SerialTrailerTest,
                         ::testing::Values(TrailerCase{1, 0, 1}, TrailerCase{2, 0, 0}, TrailerCase{0, 0, 0},
                                           TrailerCase{0, 1, 1}));

TEST_F(SerialRequestTest, TrailerQueryNeedsTheCapability)
{
    Ext().TrailerCapability = 0;
    EXPECT_EQ(SERREQ_QueryTrailerFeature(Port()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(RequestsSeen(Usb(), kTrailerQuery).empty());
}

// The time-out is measured on the simulated clock and must fall from 2 up to, but not including, 3
// seconds.
TEST_F(SerialRequestTest, UnansweredRequestTimesOutAfterTwoSeconds)
{
    modem::ControlFault fault;
    fault.match.request = kVendorOn;
    fault.action = modem::FaultAction::Never;
    // The fault catches one request only: the call at the end of the test sends the same code and
    // succeeds.
    Usb().AddFault(fault);
    URB urb;
    UCHAR answer[4];
    const LONGLONG start = Now();
    EXPECT_EQ(SubmitVendor(&urb, answer), STATUS_UNSUCCESSFUL);
    EXPECT_GE(Now() - start, 2 * sim::clock::kSecond);
    EXPECT_LT(Now() - start, 3 * sim::clock::kSecond);
    EXPECT_EQ(urb.UrbHeader.Status, (USBD_STATUS)0x80000500);
    // The URB and the answer buffer are on this stack, so no transfer may still be pending when
    // the submitter returns.
    EXPECT_EQ(Bus().PendingTransfers(UsbPort()), 0u) << "the cancelled IRP is gone";
    // The port still works.
    EXPECT_EQ(SERREQ_SetVendorFeature(Port(), TRUE), STATUS_SUCCESS);
}

// The device's own error must come through in the URB header, distinct from the status a time-out
// leaves there.
TEST_F(SerialRequestTest, PendedFailureIsReportedAsThatFailure)
{
    modem::ControlFault fault;
    fault.match.request = kVendorOn;
    fault.action = modem::FaultAction::Fail;
    fault.status = USBD_STATUS_XACT_ERROR;
    Usb().AddFault(fault);
    URB urb;
    UCHAR answer[4];
    EXPECT_FALSE(NT_SUCCESS(SubmitVendor(&urb, answer)));
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_XACT_ERROR);
}

TEST_F(SerialRequestTest, WaitForeverBlocksUntilTheDeviceGoesAway)
{
    Ext().WaitForever = 1;
    modem::ControlFault fault;
    fault.match.request = kVendorOn;
    fault.action = modem::FaultAction::Never;
    Usb().AddFault(fault);
    // Atomic because this thread reads it while the caller may still be running. The plain status
    // is read only after Join.
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    PDEVICE_OBJECT port = Port();
    // The caller's request ends after the device is deleted: its object stays until the caller is done.
    ObReferenceObject(port);
    sim::test::Thread caller([&] {
        status = SERREQ_SetVendorFeature(port, TRUE);
        done = true;
    });
    LARGE_INTEGER wait;
    // A negative value is a relative wait. Ten seconds is five times the normal time-out, so a
    // request that still timed out would have ended by then.
    wait.QuadPart = -10 * sim::clock::kSecond;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_FALSE(done) << "no time-out while waiting forever";
    Bus().Unplug(UsbPort());
    caller.Join();
    ObDereferenceObject(port);
    EXPECT_TRUE(done);
    EXPECT_FALSE(NT_SUCCESS(status));
}

// Each failed try costs a 5 ms wait, the last one included: three failures take at least 15 ms,
// two failures and a success at least 10 ms.
TEST_F(SerialRequestTest, ReadPipeResetTriesThreeTimesFiveMillisecondsApart)
{
    const UCHAR in = EndpointOf(Ext().DataInterface, Ext().BulkInPipe);
    // The counter is global, so only its growth is compared: 3 after the first call, 3 + 2 = 5
    // after the second. The cast to USHORT keeps the difference right if the counter wraps.
    const USHORT failuresBefore = g_Ser.ResetFailuresCdc;
    Usb().FailPipeResets(in, 3);
    LONGLONG start = Now();
    EXPECT_FALSE(NT_SUCCESS(SERREQ_ResetReadPipe(Port(), SerResetAndClearStall)));
    EXPECT_GE(Now() - start, 15 * sim::clock::kMillisecond);
    EXPECT_EQ(USHORT(g_Ser.ResetFailuresCdc - failuresBefore), 3);

    Usb().FailPipeResets(in, 2);
    start = Now();
    EXPECT_EQ(SERREQ_ResetReadPipe(Port(), SerResetAndClearStall), STATUS_SUCCESS) << "the third try succeeds";
    EXPECT_GE(Now() - start, 10 * sim::clock::kMillisecond);
    EXPECT_EQ(USHORT(g_Ser.ResetFailuresCdc - failuresBefore), 5);
}

// One armed failure is enough to fail the first write reset, and the second call then succeeds.
// With a retry the first call would have succeeded already.
TEST_F(SerialRequestTest, WriteAndInterruptResetsTryOnce)
{
    const UCHAR out = EndpointOf(Ext().DataInterface, Ext().BulkOutPipe);
    Usb().FailPipeResets(out, 1);
    EXPECT_FALSE(NT_SUCCESS(SERREQ_ResetWritePipe(Port(), SerClearStall)));
    EXPECT_EQ(SERREQ_ResetWritePipe(Port(), SerClearStall), STATUS_SUCCESS);
    EXPECT_EQ(SERREQ_ResetInterruptPipe(Port(), SerResetPipe), STATUS_SUCCESS);
}

// A missing pipe counts as nothing to do, not as an error, and the model's reset counter proves
// that nothing was sent.
TEST_F(SerialRequestTest, PortsWithoutThePipeSucceedWithoutARequest)
{
    const uint64_t resets = Usb().counters().pipeResets;
    Ext().InterruptPipe = kSerNoPipe;
    EXPECT_EQ(SERREQ_ResetInterruptPipe(Port(), SerResetPipe), STATUS_SUCCESS);
    Ext().PortKind = SerPortNoPipes;
    EXPECT_EQ(SERREQ_ResetReadPipe(Port(), SerResetPipe), STATUS_SUCCESS);
    EXPECT_EQ(SERREQ_ResetWritePipe(Port(), SerResetPipe), STATUS_SUCCESS);
    EXPECT_EQ(Usb().counters().pipeResets, resets);
    EXPECT_EQ(SERREQ_AbortPipe(Port(), kSerNoPipe, 1), STATUS_SUCCESS);
}

// Pipe 9 and interface 15 do not exist on this port and are rejected as parameters. An
// unconfigured port fails instead, even though its write pipe is still set, while a configured
// port without a write pipe succeeds.
TEST_F(SerialRequestTest, AbortsNeedAConfiguredPortAndAKnownPipe)
{
    EXPECT_EQ(SERREQ_AbortWritePipe(Port()), STATUS_SUCCESS);
    EXPECT_EQ(SERREQ_AbortPipe(Port(), Ext().BulkInPipe, Ext().DataInterface), STATUS_SUCCESS);
    EXPECT_EQ(SERREQ_AbortPipe(Port(), 9, Ext().DataInterface), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SERREQ_AbortPipe(Port(), 0, 15), STATUS_INVALID_PARAMETER);
    Ext().State = kSerStatePresent;
    EXPECT_EQ(SERREQ_AbortWritePipe(Port()), STATUS_UNSUCCESSFUL);
    Ext().State = kSerStatePresent | kSerStateConfigured;
    Ext().BulkOutPipe = kSerNoPipe;
    EXPECT_EQ(SERREQ_AbortWritePipe(Port()), STATUS_SUCCESS);
}

TEST_F(SerialRequestTest, RemoteWakeupIsCleared)
{
    EXPECT_EQ(SERREQ_ClearRemoteWakeup(Port()), STATUS_SUCCESS);
    EXPECT_FALSE(Usb().RemoteWakeArmed());
}

} // namespace

// USB request helpers against a device that answers, stalls, fails or never answers (in simulated
// time), the refusals that keep a request off the bus, the mux instance's silence, the vendor
// feature query and the setup-packet builder.
#include <gtest/gtest.h>

#include <array>

#include "../../../common/vtcommon.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/sched.h"
#include "t1_fixture.h"

namespace {

using sim::modem::ControlFault;
using sim::modem::FaultAction;
using t1test::Ext;
using t1test::TransportMachine;

// Used both to build the request and to match the fault, so the faults below hit LineStateUrb as
// well as the DTR helpers, which send the same request.
constexpr UCHAR kSetControlLineState = 0x22;

// A started transport device on a vendor-interface modem.
class UsbRequests : public ::testing::Test {
protected:
    // The profile and the registry values must be complete before this call: the modem is plugged
    // with them first, and the start then reads what it finds.
    void StartWith(sim::modem::Profile profile, std::vector<sim::registry::Value> driverKey = {})
    {
        m_.Plug(std::move(profile), std::move(driverKey));
        device_ = m_.Start();
        ASSERT_NE(device_, nullptr);
    }
    void SetUp() override
    {
        // Derived fixtures set skipStart_ in their constructor, which Google Test runs before
        // SetUp. They then call StartWith themselves with their own profile or registry values.
        if (!skipStart_)
            StartWith(t1test::NetworkProfile());
    }
    void TearDown() override { m_.Stop(device_); }

    // A SET_CONTROL_LINE_STATE URB for the data interface, in pool memory.
    struct LineStateUrb {
        LineStateUrb()
        {
            // UsbBuildVendorRequest does not write the header's status. Zeroing gives it a known
            // value, and since zero means success, a failure status seen later must have been
            // written during the request.
            RtlZeroMemory(&urb, sizeof(urb));
            // The arguments after the reserved bits are request 0x22, value 1 (the DTR bit) and
            // index 0 (the interface), with no data stage.
            UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE,
                                  (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_SHORT_TRANSFER_OK,
                                  0, kSetControlLineState, 1, 0, nullptr, nullptr, 0, nullptr);
        }
        URB urb;
    };

    ULONG64 Requests() { return m_.usb().counters().controlRequests; }
    TransportDeviceExtension& ext() { return Ext(device_); }

    TransportMachine m_;
    PDEVICE_OBJECT device_ = nullptr;
    bool skipStart_ = false;
};

TEST_F(UsbRequests, DtrFollowsClearAndSet)
{
    // The exact count matters as well as the line state: one clear and one set must give two
    // requests, so a helper that skipped or repeated its request would be noticed.
    const ULONG before = m_.usb().LineStateOf(0).lineStateRequests;
    EXPECT_EQ(USBREQ_ClearDtr(device_), STATUS_SUCCESS);
    EXPECT_FALSE(m_.usb().LineStateOf(0).dtr);
    EXPECT_EQ(USBREQ_SetDtr(device_), STATUS_SUCCESS);
    EXPECT_TRUE(m_.usb().LineStateOf(0).dtr);
    EXPECT_EQ(m_.usb().LineStateOf(0).lineStateRequests, before + 2);
}

struct OutcomeCase {
    const char* name;
    FaultAction action;
    USBD_STATUS usbd;
    bool gone; // the device counts as gone afterwards
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class RequestOutcome : public UsbRequests, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(RequestOutcome, AFailedTransferIsReportedAsAFailure)
{
    const OutcomeCase& c = GetParam();
    // The match names the request code, so other control traffic does not use up the fault.
    ControlFault fault;
    fault.match.request = kSetControlLineState;
    fault.action = c.action;
    fault.status = c.usbd;
    m_.usb().AddFault(fault);
    LineStateUrb request;
    NTSTATUS status = USBREQ_SubmitUrbSync(device_, &request.urb);
    EXPECT_FALSE(NT_SUCCESS(status)) << "status 0x" << std::hex << status;
    // The failure has to show in both places, because a caller may look at the returned status or
    // at the URB.
    EXPECT_FALSE(USBD_SUCCESS(request.urb.UrbHeader.Status));
    EXPECT_EQ(USBMAIN_IsDeviceGone(device_), c.gone);
    // The next request goes through again and clears the mark.
    EXPECT_EQ(USBREQ_SetDtr(device_), STATUS_SUCCESS);
    EXPECT_FALSE(USBMAIN_IsDeviceGone(device_));
}

// A stall or a failed request comes from a device that is still there, so it is not marked as
// gone. A device-gone or transaction error means the device no longer answers on the bus, and that
// does set the mark.
INSTANTIATE_TEST_SUITE_P(Answers, RequestOutcome,
                         ::testing::Values(OutcomeCase{"Stall", FaultAction::Stall, USBD_STATUS_STALL_PID, false},
                                           OutcomeCase{"RequestFailed", FaultAction::Fail, USBD_STATUS_REQUEST_FAILED, false},
                                           OutcomeCase{"DeviceGone", FaultAction::Fail, USBD_STATUS_DEVICE_GONE, true},
                                           OutcomeCase{"TransactionError", FaultAction::Fail, USBD_STATUS_XACT_ERROR, true}),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST_F(UsbRequests, AnUnansweredRequestIsCancelledAfterOneAndAHalfSeconds)
{
    ControlFault fault;
    fault.match.request = kSetControlLineState;
    fault.action = FaultAction::Never;
    m_.usb().AddFault(fault);
    LineStateUrb request;
    // The interrupt transfer the interrupt thread keeps posted stays; only the request must go.
    const size_t pending = m_.bus().PendingTransfers(m_.port());
    // Measured on the simulated clock, so the test does not really wait and the bounds can be
    // tight: at least 1.5 seconds, and less than 2.
    const LONGLONG before = sim::clock::SinceBoot();
    NTSTATUS status = USBREQ_SubmitUrbSync(device_, &request.urb);
    const LONGLONG elapsed = sim::clock::SinceBoot() - before;
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    // The caller sees a device that does not respond, not a cancelled transfer, although
    // cancelling is how the wait ends.
    EXPECT_EQ(request.urb.UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_GE(elapsed, 1500 * sim::clock::kMillisecond);
    EXPECT_LT(elapsed, 2 * sim::clock::kSecond);
    // The transfer must be off the port when the call returns. The URB is a local variable here,
    // and a transfer still pending would later write to memory that is no longer valid.
    EXPECT_EQ(m_.bus().PendingTransfers(m_.port()), pending);
}

class UsbRequestsWithoutTimeout : public UsbRequests {
protected:
    UsbRequestsWithoutTimeout() { skipStart_ = true; }
    void SetUp() override
    {
        // The setting goes into the driver key before the start, since the start turns it into the
        // extension's NoTimeout flag, which the test asserts first.
        StartWith(t1test::NetworkProfile(), {t1test::Dword(u"VTDriverConfig", 0x1000)});
    }
};

TEST_F(UsbRequestsWithoutTimeout, ARequestWaitsAsLongAsTheDeviceTakes)
{
    // Fatal on purpose: without the flag the request would be cancelled after 1.5 seconds and the
    // rest of the test would say nothing about waiting.
    ASSERT_EQ(ext().NoTimeout, 1);
    m_.usb().Suspend(); // the device answers nothing until it resumes
    sim::modem::UsbDevice& usb = m_.usb();
    PKTHREAD waker = sim::ps::StartThread("waker", [&usb] {
        // Ten seconds is far beyond the usual limit of 1.5, so a timeout that was still active
        // would end the request long before the device resumes.
        sim::clock::SleepFor(10 * sim::clock::kSecond);
        usb.Resume();
    }, nullptr);
    const LONGLONG before = sim::clock::SinceBoot();
    NTSTATUS status = USBREQ_SetDtr(device_);
    const LONGLONG elapsed = sim::clock::SinceBoot() - before;
    // The waker uses a reference held by this test, so it must have ended before the test returns.
    KeWaitForSingleObject(waker, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(waker);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_GE(elapsed, 10 * sim::clock::kSecond);
}

// ----- Refusals: none of them reaches the device

struct RefusalCase {
    const char* name;
    std::function<void(TransportDeviceExtension&)> apply;
    NTSTATUS status;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RequestRefusal : public UsbRequests, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RequestRefusal, KeepsTheRequestOffTheBus)
{
    // The cases overwrite these fields directly. They are saved here and restored at the end,
    // because TearDown stops the same device and would otherwise meet the refusing state.
    const USHORT state = ext().DeviceState;
    const ULONG system = ext().LastSystemPowerState;
    const ULONG device = ext().LastDevicePowerState;
    GetParam().apply(ext());
    // Read after the state is applied and compared after the call: the refusal has to come before
    // the request reaches the device, not as an error from it.
    const ULONG64 before = Requests();
    LineStateUrb request;
    EXPECT_EQ(USBREQ_SubmitUrbSync(device_, &request.urb), GetParam().status);
    EXPECT_EQ(Requests(), before);
    ext().DeviceState = state;
    ext().RemovedMark = 0;
    ext().RemovingMark = 0;
    ext().LastSystemPowerState = system;
    ext().LastDevicePowerState = device;
}

// A device not started, being removed or removed gives STATUS_DELETE_PENDING; a sleeping system or
// device gives STATUS_POWER_STATE_INVALID. The value 4 is S3 in the system power enumeration and
// D3 in the device one.
INSTANTIATE_TEST_SUITE_P(
    States, RequestRefusal,
    ::testing::Values(
        RefusalCase{"NotStarted", [](TransportDeviceExtension& e) { e.DeviceState = (USHORT)(e.DeviceState & ~kUsbStateStarted); },
                    STATUS_DELETE_PENDING},
        RefusalCase{"Removing", [](TransportDeviceExtension& e) { e.RemovingMark = 1; }, STATUS_DELETE_PENDING},
        RefusalCase{"Removed", [](TransportDeviceExtension& e) { e.RemovedMark = 1; }, STATUS_DELETE_PENDING},
        RefusalCase{"SystemInS3", [](TransportDeviceExtension& e) { e.LastSystemPowerState = 4; },
                    STATUS_POWER_STATE_INVALID},
        RefusalCase{"DeviceInD3", [](TransportDeviceExtension& e) { e.LastDevicePowerState = 4; },
                    STATUS_POWER_STATE_INVALID}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(UsbRequests, NothingIsSentAboveThePassiveLevel)
{
    const ULONG64 before = Requests();
    LineStateUrb request;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = USBREQ_SubmitUrbSync(device_, &request.urb);
    // The level is lowered before any check runs, so that the expectations and the teardown work
    // at the passive level again. A synchronous request has to wait for its answer, which is not
    // allowed at DISPATCH_LEVEL.
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_CANCELLED);
    // The URB gets a status of its own even though it was not sent; it was zeroed before, which
    // would read as success.
    EXPECT_EQ(request.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(Requests(), before);
}

TEST_F(UsbRequests, ASynchronousNoSuchDeviceMarksTheDeviceGoneWhileTheSystemWorks)
{
    sim::usb::UrbFault fault;
    // This fault sits in the USB stack and not in the modem, so the request fails with the given
    // IRP status before the device can answer.
    fault.function = URB_FUNCTION_CLASS_INTERFACE;
    fault.irpStatus = STATUS_NO_SUCH_DEVICE;
    fault.usbdStatus = USBD_STATUS_DEVICE_GONE;
    m_.bus().AddUrbFault(m_.port(), fault);
    EXPECT_FALSE(NT_SUCCESS(USBREQ_SetDtr(device_)));
    // The IRP's status is what gets recorded, and the device-gone test reads it from there.
    EXPECT_EQ(ext().SyncUrbStatus, STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(USBMAIN_IsDeviceGone(device_));
    // The recorded status stays as it was; just the driver-wide power state changes, and that
    // alone turns the answer to false. It is reset below because it is shared state.
    g_Usb.LastSystemPowerState = 4;
    EXPECT_FALSE(USBMAIN_IsDeviceGone(device_)) << "a sleeping system says nothing about the device";
    g_Usb.LastSystemPowerState = 0;
}

TEST_F(UsbRequests, PipeHelpersOfADeviceNotStartedFail)
{
    // Clears just the started bit and keeps the others. The helpers answer STATUS_UNSUCCESSFUL
    // here, not the STATUS_DELETE_PENDING that USBREQ_SubmitUrbSync gives for the same state.
    ext().DeviceState = (USHORT)(ext().DeviceState & ~kUsbStateStarted);
    const ULONG64 resets = m_.usb().counters().pipeResets;
    EXPECT_EQ(USBREQ_AbortPipe(device_, ext().BulkInPipe, ext().DataInterface), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(USBREQ_AbortBulkOutPipe(device_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(USBREQ_ResetBulkInPipe(device_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(USBREQ_ResetBulkOutPipe(device_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(USBREQ_ResetInterruptPipe(device_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_.usb().counters().pipeResets, resets);
    // TearDown needs the device to count as started again.
    ext().DeviceState = (USHORT)(ext().DeviceState | kUsbStateStarted);
}

// ----- Pipes

TEST_F(UsbRequests, PipeResetsReachTheDeviceAndFailedBulkInResetsAreCounted)
{
    const ULONG64 resets = m_.usb().counters().pipeResets;
    EXPECT_EQ(USBREQ_ResetBulkInPipe(device_), STATUS_SUCCESS);
    EXPECT_EQ(USBREQ_ResetBulkOutPipe(device_), STATUS_SUCCESS);
    EXPECT_EQ(USBREQ_ResetInterruptPipe(device_), STATUS_SUCCESS);
    // One reset for each of the three helpers. The count is checked before the aborts, so they do
    // not enter into it.
    EXPECT_EQ(m_.usb().counters().pipeResets, resets + 3);
    EXPECT_EQ(USBREQ_AbortPipe(device_, ext().BulkInPipe, ext().DataInterface), STATUS_SUCCESS);
    EXPECT_EQ(USBREQ_AbortBulkOutPipe(device_), STATUS_SUCCESS);

    // The counter is driver-wide and may already be above zero, so the test looks at the
    // difference.
    const SHORT failures = g_Usb.BulkInResetFailures;
    m_.usb().FailPipeResets(*m_.usb().layout().functions[0].bulkIn, 1);
    EXPECT_FALSE(NT_SUCCESS(USBREQ_ResetBulkInPipe(device_)));
    EXPECT_EQ(g_Usb.BulkInResetFailures, failures + 1);
}

TEST_F(UsbRequests, APipeTheInterfaceDoesNotHaveIsRefused)
{
    const ULONG64 requests = Requests();
    // Two ways to miss: a pipe index the data interface does not have, and an interface that does
    // not exist. Both must be caught before a pipe handle is looked up and used.
    EXPECT_EQ(USBREQ_AbortPipe(device_, 7, ext().DataInterface), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(USBREQ_AbortPipe(device_, 0, 9), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Requests(), requests);
}

TEST_F(UsbRequests, MuxInstanceSendsNoPipeDtrOrWakeupRequest)
{
    ext().Mux.InterfaceNumber = 0x80;
    ext().Mux.BaseInterface = 0;
    ext().Mux.MuxFlag = 1;
    // Read after the mux fields are set. Each helper below reports success without doing anything,
    // so callers need no special case for a mux instance; the unchanged counters prove that
    // nothing was sent.
    const ULONG64 requests = Requests();
    const ULONG64 resets = m_.usb().counters().pipeResets;
    EXPECT_EQ(USBREQ_ClearDtr(device_), STATUS_SUCCESS);
    EXPECT_EQ(USBREQ_SetDtr(device_), STATUS_SUCCESS);
    EXPECT_EQ(USBREQ_AbortPipe(device_, ext().BulkInPipe, ext().DataInterface), STATUS_SUCCESS);
    EXPECT_EQ(USBREQ_AbortBulkOutPipe(device_), STATUS_SUCCESS);
    EXPECT_EQ(USBREQ_ResetBulkInPipe(device_), STATUS_SUCCESS);
    EXPECT_EQ(USBREQ_ResetBulkOutPipe(device_), STATUS_SUCCESS);
    EXPECT_EQ(USBREQ_ResetInterruptPipe(device_), STATUS_SUCCESS);
    EXPECT_EQ(USBREQ_ClearRemoteWakeup(device_), STATUS_SUCCESS);
    EXPECT_EQ(Requests(), requests);
    EXPECT_EQ(m_.usb().counters().pipeResets, resets);
    // Back to an ordinary instance, so that TearDown stops it as one.
    ext().Mux = {};
}

// ----- Control requests from a setup packet

TEST_F(UsbRequests, SetupPacketsOfOtherTypesOrRecipientsAreRefused)
{
    // Bits 5 and 6 of bmRequestType give the type and the low five bits the recipient. 0x00 and
    // 0x80 are standard requests, 0x60 is the reserved type, 0x23 and 0x43 are class and vendor
    // requests to recipient 3, and 0x3F is a class request to recipient 31.
    for (UCHAR requestType : {UCHAR(0x00), UCHAR(0x80), UCHAR(0x23), UCHAR(0x43), UCHAR(0x60), UCHAR(0x3F)})
    {
        std::array<UCHAR, 8> setup = {requestType, 1, 0, 0, 0, 0, 0, 0};
        // Starts at a value other than zero, so the check below proves that a refused call sets
        // the count to 0 instead of leaving it alone.
        ULONG transferred = 99;
        const ULONG64 requests = Requests();
        EXPECT_EQ(USBREQ_SendControlRequest(device_, setup.data(), &transferred), STATUS_INVALID_PARAMETER)
            << "bmRequestType 0x" << std::hex << (int)requestType;
        EXPECT_EQ(transferred, 0u);
        EXPECT_EQ(Requests(), requests);
    }
}

TEST_F(UsbRequests, AClassInRequestReturnsTheBytesReceived)
{
    // GET_LINE_CODING on the data interface: seven bytes.
    std::array<UCHAR, 8 + 7> setup = {0xA1, 0x21, 0, 0, 0, 0, 7, 0};
    ULONG transferred = 0;
    // The buffer holds the 8-byte packet with room for the data right behind it. 0xA1 means IN,
    // class, interface, and the length field in bytes 6 and 7 is 7, so the caller must provide 15
    // bytes in all. The answer is written from offset 8, where the comparison below starts.
    EXPECT_EQ(USBREQ_SendControlRequest(device_, setup.data(), &transferred), STATUS_SUCCESS);
    EXPECT_EQ(transferred, 7u);
    const std::array<UCHAR, 7> coding = m_.usb().LineStateOf(0).lineCoding;
    EXPECT_TRUE(std::equal(coding.begin(), coding.end(), setup.begin() + 8));
}

TEST_F(UsbRequests, AFeatureAboveTwoIsRefusedWithoutARequest)
{
    const ULONG64 requests = Requests();
    // The features are 0, 1 and 2, so 3 is the first number out of range.
    EXPECT_EQ(USBREQ_EnableTlpFeature(device_, 0, 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Requests(), requests);
}

// ----- The vendor feature query

struct FeatureCase {
    const char* name;
    std::array<UCHAR, 2> detail;
    std::array<uint8_t, 2> answers; // features 0 and 1/2
    UCHAR feature;
    NTSTATUS status;
    UCHAR flag;
    bool asked;
};

void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

class VendorFeature : public UsbRequests, public ::testing::WithParamInterface<FeatureCase> {
protected:
    VendorFeature() { skipStart_ = true; }
};

TEST_P(VendorFeature, FlagFollowsTheAnswer)
{
    const FeatureCase& c = GetParam();
    // The profile is changed before StartWith, because the modem is plugged with it there.
    sim::modem::Profile profile = t1test::NetworkProfile();
    profile.functions[0].detailBytes = c.detail;
    profile.vendor.featureAnswer = c.answers;
    StartWith(profile);
    // Feature 0 is asked with request 2, features 1 and 2 share request 3. The profile's two
    // answers are split in the same way.
    const UCHAR request = c.feature == 0 ? 2 : 3;
    auto asked = [&] {
        size_t count = 0;
        // 0xC0 is an IN vendor request to the device. Each comparison adds 0 or 1, so the sum is
        // the number of matching packets in the log.
        for (const sim::modem::SetupPacket& s : m_.usb().ControlLog())
            count += s.requestType == 0xC0 && s.request == request;
        return count;
    };
    // Queries already logged during the start are subtracted, so just the call below is judged.
    const size_t before = asked();
    EXPECT_EQ(USBREQ_EnableTlpFeature(device_, ext().DataInterface, c.feature), c.status);
    EXPECT_EQ(ext().FeatureFlag[c.feature], c.flag);
    EXPECT_EQ(asked() - before, c.asked ? 1u : 0u);
}

// A feature that is not allowed returns STATUS_SUCCESS without asking the device, and so does an
// answer of 0 after asking. Callers must therefore read FeatureFlag to learn whether a feature is
// on; the status does not tell them. An answer of 2 is an error and leaves the flag at 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, VendorFeature,
    ::testing::Values(FeatureCase{"AnswerOneGrants", {0x01, 0x0C}, {1, 1}, 0, STATUS_SUCCESS, 1, true},
                      // 0 is the firmware's "off": answered, and the feature stays off.
                      FeatureCase{"AnswerZeroLeavesItOff", {0x01, 0x0C}, {0, 1}, 0, STATUS_SUCCESS, 0, true},
                      FeatureCase{"AnswerTwoRefuses", {0x01, 0x0C}, {2, 1}, 0, STATUS_UNSUCCESSFUL, 0, true},
                      FeatureCase{"FeatureOneUsesRequestThree", {0x01, 0x08}, {1, 1}, 1, STATUS_SUCCESS, 1, true},
                      FeatureCase{"VendorRequestsNotAllowed", {0x00, 0x0C}, {1, 1}, 0, STATUS_SUCCESS, 0, false},
                      FeatureCase{"FeatureNotAllowed", {0x01, 0x04}, {1, 1}, 2, STATUS_SUCCESS, 0, false}),
    [](const ::testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

TEST_F(UsbRequests, AStalledFeatureQueryReturnsItsFailure)
{
    ControlFault fault;
    // Matching by request type alone catches the query whichever request code it uses.
    fault.match.requestType = 0xC0;
    fault.action = FaultAction::Stall;
    m_.usb().AddFault(fault);
    EXPECT_FALSE(NT_SUCCESS(USBREQ_EnableTlpFeature(device_, ext().DataInterface, 0)));
    EXPECT_EQ(ext().FeatureFlag[0], 0);
}

} // namespace

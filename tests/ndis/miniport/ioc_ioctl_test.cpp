// The control device's I/O control table: every code with a good buffer, a short buffer and no
// buffer, on the main record and on a user client, as a program sends them.
#include "ioc_fixture.h"

#include <cstring>

namespace ioctest
{
namespace
{

using Bytes = std::vector<UCHAR>;

// Picks the handle a case is sent on, because the same code can answer differently by record: a
// pending count with 4 bytes of room succeeds on the client and is refused on the main record.
enum class On
{
    Main,
    Client,
};

// One request with its expected answer. An empty input is sent as a null pointer with length 0,
// and an output length of 0 likewise sends no buffer. The byte count is what the request must
// report, which may be less than the room offered: the good device name case offers 64 and expects
// 10.
struct Case
{
    const char* what;
    ULONG code;
    On on;
    Bytes in;
    ULONG out;
    NTSTATUS status;
    ULONG bytes;
};

// Used for the allocated client, the version queries and the outstanding-request counter, so they
// all concern the same slot of the adapter's per-service arrays.
constexpr UCHAR kService = 5;
constexpr char kMeid[] = "A1000012345678";
// Five UTF-16 units, low byte first, without a terminator: 10 bytes. The driver wants more room
// than that, so an output of exactly 10 bytes is refused.
constexpr UCHAR kDeviceName[] = {'m', 0, 'o', 0, 'd', 0, 'e', 0, 'm', 0};

// Leaves out the terminating zero, so the input length alone tells the driver where an event name
// ends.
Bytes Text(const char* text)
{
    return Bytes(text, text + strlen(text));
}

// Writes each unit low byte first, so u"I" (0x0049) becomes 0x49, 0x00. As in the narrow helper,
// no terminator is added.
Bytes WideText(const char16_t* text)
{
    Bytes out;
    for (; *text != 0; ++text)
    {
        out.push_back((UCHAR)*text);
        out.push_back((UCHAR)(*text >> 8));
    }
    return out;
}

class IocIoctlTest : public IocTest
{
  protected:
    // The order matters: the adapter's control device must exist before the main handle can be
    // opened, and the client's name comes from an allocation sent through that main handle. A
    // failed ASSERT here keeps the test body from running with null handles.
    void SetUp() override
    {
        adapter_ = MakeControlAdapter();
        strcpy(adapter_->Meid, kMeid);
        memcpy(adapter_->RawDeviceName, kDeviceName, sizeof(kDeviceName));
        adapter_->RawDeviceNameLength = sizeof(kDeviceName);
        WriteUCharRelease(&adapter_->VersionObtained, 1); // the pump already runs
        ASSERT_EQ(Open(admin_, OpenPath(), &main_), STATUS_SUCCESS);
        std::string name = Allocate(main_, kService);
        ASSERT_FALSE(name.empty());
        // The allocation returns a bare name, so the device prefix is put in front before opening.
        // This second handle reaches the client's record, not the main one.
        ASSERT_EQ(Open(admin_, u"\\\\.\\" + Wide(name), &client_), STATUS_SUCCESS);
        // Planted after the allocation and the open, so whatever they did to the counter is
        // overwritten and the pending count starts at exactly 3.
        InterlockedExchange(&adapter_->OutstandingRequests[kService], 3);
    }

    MiniportAdapter* adapter_ = nullptr;
    // No test closes the two handles. The base fixture's destructor ends the owning process before
    // it removes the adapter's records.
    HANDLE main_ = nullptr;
    HANDLE client_ = nullptr;
};

// Runs the rows in order against one adapter and one pair of handles, so state changed by a row,
// such as the debug mask or a created event, is still there for the rows after it. Only status and
// byte count are checked here; the contents of the answers are compared in the next test.
TEST_F(IocIoctlTest, EveryCodeChecksItsBuffersBeforeReadingThem)
{
    // 14 characters. The driver needs room for the terminating zero but does not count it: 15
    // bytes of output succeed and report 14, while 14 bytes are refused.
    const ULONG meid = (ULONG)strlen(kMeid);
    // Fills all 256 bytes without a zero, to reach the limit on narrow names. The wide counterpart
    // below is 512 bytes, which is 256 units of 0x7777.
    const Bytes name256(256, 'n');
    const Bytes longWide(512, 'w');
    // Each refusal expects 0 bytes, and the wait codes appear just with requests that are refused
    // at once, so no row is left pending. Version information is an 8-byte head followed by label
    // bytes: 300 bytes of output leave room for 292, yet 255 is the most that is returned, giving
    // 263. The debug mask succeeds on a client too, but reports no old mask there.
    const Case cases[] = {
        // code                                 good / short / none
        {"wait notify, short", IOCTL_VTDEV_WAIT_NOTIFY, On::Client, {}, 2, STATUS_BUFFER_TOO_SMALL, 0},
        {"wait notify, none", IOCTL_VTDEV_WAIT_NOTIFY, On::Client, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {"wait notify, main, no V4/V6 waiter", IOCTL_VTDEV_WAIT_NOTIFY, On::Main, {}, 4, STATUS_UNSUCCESSFUL, 0},
        {"version info, 8", IOCTL_VTDEV_GET_VERSION_INFO, On::Main, {kService}, 8, STATUS_SUCCESS, 8},
        {"version info, 300", IOCTL_VTDEV_GET_VERSION_INFO, On::Client, {kService}, 300, STATUS_SUCCESS, 8 + 255},
        {"version info, short", IOCTL_VTDEV_GET_VERSION_INFO, On::Main, {kService}, 7, STATUS_INVALID_PARAMETER, 0},
        {"version info, none", IOCTL_VTDEV_GET_VERSION_INFO, On::Main, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {"version info, service 255", IOCTL_VTDEV_GET_VERSION_INFO, On::Main, {0xFF}, 8, STATUS_INVALID_PARAMETER, 0},
        {"flow off", IOCTL_VTDEV_FLOW_OFF, On::Main, {}, 0, STATUS_SUCCESS, 0},
        {"flow on", IOCTL_VTDEV_FLOW_ON, On::Client, {}, 0, STATUS_SUCCESS, 0},
        {"send raw, none", IOCTL_VTDEV_SEND_RAW, On::Main, {}, 0, STATUS_UNSUCCESSFUL, 0},
        {"device name, good", IOCTL_VTDEV_GET_DEVICE_NAME, On::Main, {}, 64, STATUS_SUCCESS, sizeof(kDeviceName)},
        {"device name, exactly the name", IOCTL_VTDEV_GET_DEVICE_NAME, On::Main, {}, sizeof(kDeviceName),
         STATUS_BUFFER_TOO_SMALL, 0},
        {"device name, none", IOCTL_VTDEV_GET_DEVICE_NAME, On::Client, {}, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"wait V4, client", IOCTL_VTDEV_WAIT_V4_NOTIFY, On::Client, {}, 4, STATUS_UNSUCCESSFUL, 0},
        {"wait V4, short", IOCTL_VTDEV_WAIT_V4_NOTIFY, On::Main, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"wait V6, none", IOCTL_VTDEV_WAIT_V6_NOTIFY, On::Main, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {"version state", IOCTL_VTDEV_GET_VERSION_STATE, On::Main, {}, 0, STATUS_SUCCESS, 0},
        {"pending count, good", IOCTL_VTDEV_GET_PENDING_COUNT, On::Client, {}, 4, STATUS_SUCCESS, 4},
        {"pending count, short", IOCTL_VTDEV_GET_PENDING_COUNT, On::Client, {}, 3, STATUS_UNSUCCESSFUL, 0},
        {"pending count, none", IOCTL_VTDEV_GET_PENDING_COUNT, On::Client, {}, 0, STATUS_UNSUCCESSFUL, 0},
        {"pending count, main", IOCTL_VTDEV_GET_PENDING_COUNT, On::Main, {}, 4, STATUS_UNSUCCESSFUL, 0},
        {"debug mask, good", IOCTL_VTDEV_SET_DEBUG_MASK, On::Main, {1, 0, 0, 0}, 4, STATUS_SUCCESS, 4},
        {"debug mask, no room for the old mask", IOCTL_VTDEV_SET_DEBUG_MASK, On::Main, {1, 0, 0, 0}, 0,
         STATUS_SUCCESS, 0},
        {"debug mask, short", IOCTL_VTDEV_SET_DEBUG_MASK, On::Main, {1, 0, 0}, 4, STATUS_UNSUCCESSFUL, 0},
        {"debug mask, none", IOCTL_VTDEV_SET_DEBUG_MASK, On::Main, {}, 0, STATUS_UNSUCCESSFUL, 0},
        {"debug mask, client", IOCTL_VTDEV_SET_DEBUG_MASK, On::Client, {1, 0, 0, 0}, 4, STATUS_SUCCESS, 0},
        {"allocate, none", IOCTL_VTDEV_ALLOCATE_CLIENT, On::Main, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {"allocate, client", IOCTL_VTDEV_ALLOCATE_CLIENT, On::Client, {kService}, 64, STATUS_UNSUCCESSFUL, 0},
        {"client id, good", IOCTL_VTDEV_GET_CLIENT_ID, On::Client, {}, 1, STATUS_SUCCESS, 1},
        {"client id, none", IOCTL_VTDEV_GET_CLIENT_ID, On::Client, {}, 0, STATUS_UNSUCCESSFUL, 0},
        {"client id, main", IOCTL_VTDEV_GET_CLIENT_ID, On::Main, {}, 1, STATUS_UNSUCCESSFUL, 0},
        {"service version, good", IOCTL_VTDEV_GET_SERVICE_VERSION, On::Main, {kService}, 4, STATUS_SUCCESS, 4},
        {"service version, short", IOCTL_VTDEV_GET_SERVICE_VERSION, On::Main, {kService}, 3,
         STATUS_INVALID_PARAMETER, 0},
        {"service version, none", IOCTL_VTDEV_GET_SERVICE_VERSION, On::Main, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {"service version, 255", IOCTL_VTDEV_GET_SERVICE_VERSION, On::Main, {0xFF}, 4, STATUS_INVALID_PARAMETER, 0},
        {"meid, good", IOCTL_VTDEV_GET_MEID, On::Main, {}, meid + 1, STATUS_SUCCESS, meid},
        {"meid, no room for the zero", IOCTL_VTDEV_GET_MEID, On::Main, {}, meid, STATUS_UNSUCCESSFUL, 0},
        {"meid, none", IOCTL_VTDEV_GET_MEID, On::Main, {}, 0, STATUS_UNSUCCESSFUL, 0},
        {"event, good", IOCTL_VTDEV_CREATE_EVENT, On::Main, Text("IocTableEvent"), 8, STATUS_SUCCESS, 8},
        {"event, short", IOCTL_VTDEV_CREATE_EVENT, On::Main, Text("IocTableEvent"), 7, STATUS_UNSUCCESSFUL, 0},
        {"event, none", IOCTL_VTDEV_CREATE_EVENT, On::Main, {}, 0, STATUS_UNSUCCESSFUL, 0},
        {"event, name without room for its zero", IOCTL_VTDEV_CREATE_EVENT, On::Main, name256, 8,
         STATUS_UNSUCCESSFUL, 0},
        {"wide event, good", IOCTL_VTDEV_CREATE_EVENT_WIDE, On::Client, WideText(u"IocWideEvent"), 8, STATUS_SUCCESS,
         8},
        {"wide event, short", IOCTL_VTDEV_CREATE_EVENT_WIDE, On::Main, WideText(u"IocWideEvent"), 7,
         STATUS_UNSUCCESSFUL, 0},
        {"wide event, none", IOCTL_VTDEV_CREATE_EVENT_WIDE, On::Main, {}, 0, STATUS_UNSUCCESSFUL, 0},
        {"wide event, name too long", IOCTL_VTDEV_CREATE_EVENT_WIDE, On::Main, longWide, 8, STATUS_UNSUCCESSFUL, 0},
        {"close event, short", IOCTL_VTDEV_CLOSE_EVENT, On::Main, Bytes(7, 0), 0, STATUS_UNSUCCESSFUL, 0},
        {"close event, none", IOCTL_VTDEV_CLOSE_EVENT, On::Main, {}, 0, STATUS_UNSUCCESSFUL, 0},
        {"close event, unknown handle", IOCTL_VTDEV_CLOSE_EVENT, On::Main, Bytes(8, 0x42), 0, STATUS_UNSUCCESSFUL,
         0},
        {"filter device, good", IOCTL_VTDEV_QUERY_FILTER_DEVICE, On::Client, {}, 8, STATUS_SUCCESS, 8},
        {"filter device, short", IOCTL_VTDEV_QUERY_FILTER_DEVICE, On::Main, {}, 7, STATUS_UNSUCCESSFUL, 0},
        {"filter device, none", IOCTL_VTDEV_QUERY_FILTER_DEVICE, On::Main, {}, 0, STATUS_UNSUCCESSFUL, 0},
        {"unknown code", VT_IOCTL(0xBFF), On::Main, {1, 2, 3, 4}, 4, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases)
    {
        // Names the row in a failure message; the EXPECT checks let the loop go on, so one run can
        // report several rows.
        SCOPED_TRACE(c.what);
        Answer a = Ioctl(admin_, c.on == On::Main ? main_ : client_, c.code, c.in, c.out);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.bytes, c.bytes);
    }
}

// Compares the returned bytes with the adapter's own fields, which the table test leaves out. The
// steps share the adapter, so their order counts: the pending count has to be read before the
// purge clears it.
TEST_F(IocIoctlTest, AnswersCarryTheAdapterValues)
{
    // 12 bytes hold the 8-byte head and the first 4 bytes of the label, hence the comparison at
    // offset 8 below.
    Answer version = Ioctl(admin_, main_, IOCTL_VTDEV_GET_VERSION_INFO, {kService}, 12);
    ASSERT_EQ(version.status, STATUS_SUCCESS);
    const MpServiceVersion& v = adapter_->ServiceVersion[kService];
    // Major and minor are 16-bit values, low byte first, at offsets 0 and 2. The shift binds
    // tighter than the OR, so no brackets are needed.
    EXPECT_EQ(version.out[0] | version.out[1] << 8, v.Major);
    EXPECT_EQ(version.out[2] | version.out[3] << 8, v.Minor);
    EXPECT_EQ(version.bytes, 12u);
    EXPECT_EQ(0, memcmp(version.out.data() + 8, adapter_->VersionLabel, 4));

    Answer service = Ioctl(admin_, main_, IOCTL_VTDEV_GET_SERVICE_VERSION, {kService}, 4);
    EXPECT_EQ(service.out[0] | service.out[1] << 8, v.Major);
    EXPECT_EQ(service.out[2] | service.out[3] << 8, v.Minor);

    Answer pending = Ioctl(admin_, client_, IOCTL_VTDEV_GET_PENDING_COUNT, {}, 4);
    EXPECT_EQ(pending.out[0], 3);
    EXPECT_EQ(Ioctl(admin_, client_, IOCTL_VTDEV_PURGE_CLIENT, {}, 0).status, STATUS_SUCCESS);
    // Purging through the client's handle resets the counter of its whole service from 3 to 0.
    EXPECT_EQ(ReadNoFence(&adapter_->OutstandingRequests[kService]), 0);

    Answer id = Ioctl(admin_, client_, IOCTL_VTDEV_GET_CLIENT_ID, {}, 1);
    // Relies on list order: the client was allocated after the main record was opened, and the
    // helper leaves out the second data-session kinds, so the last entry is this client.
    ControlRecord* client = Records(adapter_).back();
    EXPECT_EQ(id.out[0], client->ClientId);
    // Without this check an id that was never assigned would pass, as a zero in the record would
    // match a zero in the answer.
    EXPECT_NE(id.out[0], 0);

    Answer meid = Ioctl(admin_, main_, IOCTL_VTDEV_GET_MEID, {}, 32);
    // Cut to the reported length, because the rest of the 32 bytes still holds the helper's 0xEE
    // fill.
    EXPECT_EQ(std::string(meid.out.begin(), meid.out.begin() + meid.bytes), kMeid);

    Answer name = Ioctl(admin_, main_, IOCTL_VTDEV_GET_DEVICE_NAME, {}, 16);
    ASSERT_EQ(name.bytes, sizeof(kDeviceName));
    EXPECT_EQ(0, memcmp(name.out.data(), kDeviceName, sizeof(kDeviceName)));

    Answer filter = Ioctl(admin_, main_, IOCTL_VTDEV_QUERY_FILTER_DEVICE, {}, 8);
    // The answer is 8 bytes wide whatever the pointer size, so the expected device pointer is
    // widened to 64 bits before comparing.
    ULONG64 pointer = 0;
    memcpy(&pointer, filter.out.data(), 8);
    EXPECT_EQ(pointer, (ULONG64)(ULONG_PTR)FilterDevice());

    // The debug mask swaps with the transport's and switches the adapter's tracing.
    UsbExtension(adapter_->TransportDevice)->DebugMask = 0x77;
    // The new mask is 0 and there is room for the old one, so the answer must be the 0x77 just
    // planted in the transport, while transport and adapter both end at 0.
    Answer mask = Ioctl(admin_, main_, IOCTL_VTDEV_SET_DEBUG_MASK, {0, 0, 0, 0}, 4);
    EXPECT_EQ(mask.out[0], 0x77);
    EXPECT_EQ(UsbExtension(adapter_->TransportDevice)->DebugMask, 0u);
    EXPECT_EQ(adapter_->TraceSwitch, 0u);
}

// The results of the requests are ignored; the evidence is the state of the worker events.
TEST_F(IocIoctlTest, FlowRequestsSignalTheWorker)
{
    // Both events start clear, so a signal seen below comes from the requests sent here and not
    // from the set-up.
    KeClearEvent(&adapter_->WorkerEvents[MpWorkerUserFlowOff]);
    KeClearEvent(&adapter_->WorkerEvents[MpWorkerUserFlowOn]);
    Ioctl(admin_, main_, IOCTL_VTDEV_FLOW_OFF, {}, 0);
    EXPECT_EQ(KeReadStateEvent(&adapter_->WorkerEvents[MpWorkerUserFlowOff]), 1);
    // Looking at the other event as well shows that the two codes do not signal the same one.
    EXPECT_EQ(KeReadStateEvent(&adapter_->WorkerEvents[MpWorkerUserFlowOn]), 0);
    Ioctl(admin_, main_, IOCTL_VTDEV_FLOW_ON, {}, 0);
    EXPECT_EQ(KeReadStateEvent(&adapter_->WorkerEvents[MpWorkerUserFlowOn]), 1);
}

// The record goes in through the filter's own device and comes out through the control device, so
// a match shows that the request was passed down and the answer carried back unchanged.
TEST_F(IocIoctlTest, PeerInformationIsTheFiltersAnswer)
{
    // The diagnostics port's record as the serial driver stores it in the filter.
    Bytes record = {kPeerInfoKindDiagnostics, 4, 0, 2, 0, 'a', 0, 0, 0, 'C', '3'};
    // The helper is handed a copy, so the original stays untouched as the reference for the
    // comparison.
    Bytes stored = record;
    flttest::IoctlResult set = flttest::Ioctl(FilterDevice(), IOCTL_VTDEV_SET_PEER_INFO, stored.data(),
                                              (ULONG)stored.size(), 0);
    ASSERT_EQ(set.status, STATUS_SUCCESS);
    Answer peer = Ioctl(admin_, main_, IOCTL_VTDEV_GET_PEER_INFO, {}, 64);
    ASSERT_EQ(peer.status, STATUS_SUCCESS);
    // Fatal on mismatch, because the next line cuts the answer at this count. 11 of the 64 bytes
    // offered are expected.
    ASSERT_EQ(peer.bytes, record.size());
    EXPECT_EQ(Bytes(peer.out.begin(), peer.out.begin() + peer.bytes), record);
    // Too small for the record: the filter's refusal is the answer, nothing is written past it.
    Answer small = Ioctl(admin_, main_, IOCTL_VTDEV_GET_PEER_INFO, {}, 4);
    // Any failure status will do, since the choice belongs to the filter; what is fixed is that
    // the count stays within the 4 bytes offered.
    EXPECT_FALSE(NT_SUCCESS(small.status));
    EXPECT_LE(small.bytes, 4u);
}

} // namespace
} // namespace ioctest

// User-mode RPX clients as a program uses them: raw service payloads written on a client handle go
// out behind the client's own envelope, and the answers, indications and broadcasts the control
// plane routes to the client are read back; two clients of a service, a close with requests
// outstanding, reads too small, and ids that are not the client's.
#include "ioc_fixture.h"

#include <cstring>

#include "ndis/control/mprpx.h"

namespace ioctest
{
namespace
{

using Bytes = std::vector<UCHAR>;

constexpr UCHAR kDevice = RpxServiceDevice;
constexpr USHORT kManufacturer = 0x21;
constexpr USHORT kModel = 0x22;

// A request payload as a program writes it: control flags 0, its own transaction id, the
// message id, no TLVs.
Bytes Query(USHORT transaction, USHORT messageId)
{
    return {0x00, (UCHAR)transaction, (UCHAR)(transaction >> 8), (UCHAR)messageId, (UCHAR)(messageId >> 8), 0, 0};
}

// An indication from the modem: envelope, control flags 0x04, transaction id 0, one message.
Bytes Indication(UCHAR service, UCHAR clientId, USHORT messageId, const Bytes& tlvs)
{
    Bytes out = {0x01, 0, 0, 0x80, service, clientId, 0x04, 0, 0, (UCHAR)messageId, (UCHAR)(messageId >> 8),
                 (UCHAR)tlvs.size(), (UCHAR)(tlvs.size() >> 8)};
    out.insert(out.end(), tlvs.begin(), tlvs.end());
    out[1] = (UCHAR)(out.size() - 1);
    out[2] = (UCHAR)((out.size() - 1) >> 8);
    return out;
}

USHORT Get16(const Bytes& b, size_t at)
{
    return (USHORT)(b.at(at) | b.at(at + 1) << 8);
}

class IocClientTest : public IocTest
{
  protected:
    void SetUp() override
    {
        adapter_ = MakeControlAdapter();
        ASSERT_EQ(Open(admin_, OpenPath(), &main_), STATUS_SUCCESS);
    }

    // Allocates and opens a client of service; its record is the last one listed.
    HANDLE OpenClient(UCHAR service, ControlRecord** record = nullptr)
    {
        std::string name = Allocate(main_, service);
        EXPECT_FALSE(name.empty());
        HANDLE handle = nullptr;
        EXPECT_EQ(Open(admin_, u"\\\\.\\" + Wide(name), &handle), STATUS_SUCCESS);
        if (record != nullptr)
            *record = Records(adapter_).back();
        return handle;
    }

    NTSTATUS Write(HANDLE handle, const Bytes& bytes, ULONG* written = nullptr)
    {
        ULONG n = 0;
        NTSTATUS status = admin_.WriteFile(handle, bytes.data(), (ULONG)bytes.size(), &n);
        if (written != nullptr)
            *written = n;
        return status;
    }

    // A read of up to size bytes that must finish within the machine's 10 s.
    Bytes Read(HANDLE handle, NTSTATUS expect = STATUS_SUCCESS, ULONG size = 512)
    {
        Bytes out(size);
        std::unique_ptr<sim::user::IoRequest> read = admin_.ReadFileAsync(handle, out.data(), size);
        EXPECT_EQ(read->Wait(10 * sim::clock::kSecond), expect);
        out.resize(read->Information());
        return out;
    }

    // Whether messages wait on the record (read under its lock, as the driver writes them).
    static bool HasMessages(ControlRecord* record)
    {
        KIRQL irql;
        KeAcquireSpinLock(&record->Lock, &irql);
        bool queued = !IsListEmpty(&record->MessageQueue);
        KeReleaseSpinLock(&record->Lock, irql);
        return queued;
    }

    // How many messages wait on the record.
    static size_t MessageCount(ControlRecord* record)
    {
        KIRQL irql;
        KeAcquireSpinLock(&record->Lock, &irql);
        size_t n = 0;
        for (PLIST_ENTRY e = record->MessageQueue.Flink; e != &record->MessageQueue; e = e->Flink)
            ++n;
        KeReleaseSpinLock(&record->Lock, irql);
        return n;
    }

    static LONG Outstanding(MiniportAdapter* adapter, UCHAR service)
    {
        return ReadNoFence(&adapter->OutstandingRequests[service]);
    }

    MiniportAdapter* adapter_ = nullptr;
    HANDLE main_ = nullptr;
};

TEST_F(IocClientTest, AWrittenQueryGoesOutBehindTheClientsEnvelopeAndItsAnswerIsRead)
{
    ControlRecord* record = nullptr;
    HANDLE client = OpenClient(kDevice, &record);
    ASSERT_NE(record->ClientId, 0);
    size_t before = TransportOf(adapter_)->SentCount();

    ULONG written = 0;
    ASSERT_EQ(Write(client, Query(0x1234, kModel), &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 7u);
    // Seven bytes make a 13-byte message whose length field is 12.
    std::vector<Bytes> sent = TransportOf(adapter_)->Sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), (Bytes{0x01, 0x0C, 0x00, 0x00, kDevice, record->ClientId, 0x00, 0x34, 0x12, 0x22, 0x00,
                                  0x00, 0x00}));

    Bytes answer = Read(client);
    ASSERT_GE(answer.size(), 14u);
    EXPECT_EQ(answer[0], 0x02); // a response
    EXPECT_EQ(Get16(answer, 1), 0x1234);
    EXPECT_EQ(Get16(answer, 3), kModel);
    EXPECT_EQ(Get16(answer, 5), answer.size() - 7);
    EXPECT_EQ(answer[7], 0x02); // the result TLV, success
    EXPECT_EQ(Get16(answer, 10), 0);
    // The answer gave the request's slot back.
    EXPECT_EQ(Outstanding(adapter_, kDevice), 0);
    EXPECT_EQ(record->Outstanding, 0);
    EXPECT_EQ(admin_.CloseHandle(client), STATUS_SUCCESS);
}

TEST_F(IocClientTest, WritesAndReadsAreCheckedBeforeTheyQueue)
{
    HANDLE client = OpenClient(kDevice);
    struct
    {
        const char* what;
        HANDLE handle;
        ULONG length;
        NTSTATUS status;
    } writes[] = {
        {"empty", client, 0, STATUS_SUCCESS},
        {"six bytes", client, 6, STATUS_UNSUCCESSFUL},
        {"longer than the length field", client, 65530, STATUS_UNSUCCESSFUL},
        {"on the main handle", main_, 7, STATUS_UNSUCCESSFUL},
    };
    Bytes big(65530, 0);
    for (const auto& w : writes)
    {
        SCOPED_TRACE(w.what);
        ULONG n = 1;
        EXPECT_EQ(admin_.WriteFile(w.handle, big.data(), w.length, &n), w.status);
        EXPECT_EQ(n, 0u);
    }
    UCHAR byte = 0;
    ULONG n = 1;
    EXPECT_EQ(admin_.ReadFile(main_, &byte, 1, &n), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(admin_.ReadFile(client, &byte, 0, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 0u);

    // A read waits; cancelling it ends it once.
    Bytes out(64);
    std::unique_ptr<sim::user::IoRequest> read = admin_.ReadFileAsync(client, out.data(), 64);
    EXPECT_TRUE(read->Pending());
    EXPECT_TRUE(read->Cancel());
    EXPECT_EQ(read->Wait(sim::clock::kSecond), STATUS_CANCELLED);
    EXPECT_EQ(admin_.CloseHandle(client), STATUS_SUCCESS);
}

TEST_F(IocClientTest, TwoClientsOfOneServiceEachReadTheirOwnAnswer)
{
    ControlRecord* a = nullptr;
    ControlRecord* b = nullptr;
    HANDLE ha = OpenClient(kDevice, &a);
    HANDLE hb = OpenClient(kDevice, &b);
    ASSERT_NE(a->ClientId, b->ClientId);
    // Both programs choose the same transaction id; only the client id tells the answers apart.
    ASSERT_EQ(Write(ha, Query(7, kManufacturer)), STATUS_SUCCESS);
    ASSERT_EQ(Write(hb, Query(7, kModel)), STATUS_SUCCESS);
    Bytes forB = Read(hb);
    Bytes forA = Read(ha);
    ASSERT_GE(forA.size(), 7u);
    ASSERT_GE(forB.size(), 7u);
    EXPECT_EQ(Get16(forA, 3), kManufacturer);
    EXPECT_EQ(Get16(forB, 3), kModel);
    std::vector<sim::modem::rpx::Packet> asked = Requests(kDevice);
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[asked.size() - 2].clientId, a->ClientId);
    EXPECT_EQ(asked.back().clientId, b->ClientId);
    EXPECT_EQ(Outstanding(adapter_, kDevice), 0);
    admin_.CloseHandle(ha);
    admin_.CloseHandle(hb);
}

TEST_F(IocClientTest, AReadTooSmallFailsAndTheNextReadGetsTheMessage)
{
    HANDLE client = OpenClient(kDevice);
    Bytes small(8), large(512);
    std::unique_ptr<sim::user::IoRequest> first = admin_.ReadFileAsync(client, small.data(), (ULONG)small.size());
    std::unique_ptr<sim::user::IoRequest> second = admin_.ReadFileAsync(client, large.data(), (ULONG)large.size());
    ASSERT_EQ(Write(client, Query(3, kModel)), STATUS_SUCCESS);
    EXPECT_EQ(first->Wait(10 * sim::clock::kSecond), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(first->Information(), 0u);
    ASSERT_EQ(second->Wait(10 * sim::clock::kSecond), STATUS_SUCCESS);
    EXPECT_GT(second->Information(), small.size());
    EXPECT_EQ(Get16(large, 3), kModel);

    // A queued message stays first when the read is too small for it.
    ASSERT_EQ(Write(client, Query(4, kModel)), STATUS_SUCCESS);
    ASSERT_TRUE(TransportOf(adapter_)->WaitUntil([&] { return HasMessages(Records(adapter_).back()); }));
    Read(client, STATUS_BUFFER_TOO_SMALL, 8);
    Bytes again = Read(client);
    EXPECT_EQ(Get16(again, 1), 4);
    admin_.CloseHandle(client);
}

TEST_F(IocClientTest, AClientClosedWithRequestsOutstandingGivesBackItsSlotsAndTakesNothingOfOthers)
{
    ControlRecord* a = nullptr;
    HANDLE ha = OpenClient(kDevice, &a);
    HANDLE hb = OpenClient(kDevice);
    // The modem never answers the model query.
    modem_->device().Script(kModel, sim::modem::rpx::DeviceScript{true});
    ASSERT_EQ(Write(ha, Query(1, kModel)), STATUS_SUCCESS);
    ASSERT_EQ(Write(ha, Query(2, kModel)), STATUS_SUCCESS);
    EXPECT_EQ(Outstanding(adapter_, kDevice), 2);
    EXPECT_EQ(a->Outstanding, 2);
    Bytes out(64);
    std::unique_ptr<sim::user::IoRequest> waiting = admin_.ReadFileAsync(ha, out.data(), 64);
    // B has an answer queued and a request of its own out when A goes.
    ASSERT_EQ(Write(hb, Query(3, kManufacturer)), STATUS_SUCCESS);
    ASSERT_TRUE(TransportOf(adapter_)->WaitUntil([&] { return Outstanding(adapter_, kDevice) == 2; }));

    ASSERT_EQ(admin_.CloseHandle(ha), STATUS_SUCCESS);
    EXPECT_EQ(waiting->Wait(sim::clock::kSecond), STATUS_CANCELLED);
    // The read held the file object: the close comes once it is gone.
    waiting.reset();
    EXPECT_TRUE(TransportOf(adapter_)->WaitUntil(
        [&] { return Records(adapter_).size() == 2 && Outstanding(adapter_, kDevice) == 0; }));
    Bytes forB = Read(hb);
    ASSERT_GE(forB.size(), 7u);
    EXPECT_EQ(Get16(forB, 1), 3);
    EXPECT_EQ(Get16(forB, 3), kManufacturer);

    // A late answer for the closed client finds no record and the count does not wrap.
    modem_->device().ClearScripts();
    TransportOf(adapter_)->Inject(rpxtest::Response(kDevice, 0x7E, 1, {{kModel, ctltest::ResultTlv()}}));
    Settle(adapter_);
    EXPECT_EQ(Outstanding(adapter_, kDevice), 0);
    admin_.CloseHandle(hb);
}

TEST_F(IocClientTest, AtTheOutstandingLimitAWriteWaitsUntilAPurgeFreesTheService)
{
    ControlRecord* record = nullptr;
    HANDLE client = OpenClient(kDevice, &record);
    modem_->device().Script(kModel, sim::modem::rpx::DeviceScript{true});
    const ULONG limit = adapter_->VTMPMaxPendingRPXReqs;
    for (ULONG i = 0; i < limit; ++i)
        ASSERT_EQ(Write(client, Query((USHORT)(0x100 + i), kModel)), STATUS_SUCCESS);
    EXPECT_EQ(Outstanding(adapter_, kDevice), (LONG)limit);
    const Bytes held = Query(0x200, kModel);
    std::unique_ptr<sim::user::IoRequest> waiting = admin_.WriteFileAsync(client, held.data(), (ULONG)held.size());
    // Several of the thread's 1.5 s wake-ups pass: the write stays queued.
    EXPECT_EQ(waiting->Wait(5 * sim::clock::kSecond), STATUS_TIMEOUT);
    Answer count = Ioctl(admin_, client, IOCTL_VTDEV_GET_PENDING_COUNT, {}, 4);
    EXPECT_EQ(count.out[0], limit);

    // The purge cancels the queued write and frees the service: the next write goes at once.
    EXPECT_EQ(Ioctl(admin_, client, IOCTL_VTDEV_PURGE_CLIENT, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(waiting->Wait(sim::clock::kSecond), STATUS_CANCELLED);
    EXPECT_EQ(Outstanding(adapter_, kDevice), 0);
    EXPECT_EQ(record->Outstanding, 0);
    modem_->device().ClearScripts();
    ASSERT_EQ(Write(client, Query(0x300, kModel)), STATUS_SUCCESS);
    EXPECT_EQ(Get16(Read(client), 1), 0x300);
    admin_.CloseHandle(client);
}

TEST_F(IocClientTest, RepeatedSendFailuresStopAClientUnlessTheyAreToBeIgnored)
{
    struct
    {
        const char* what;
        NTSTATUS failure;
        UCHAR ignore;
        bool stops;
    } cases[] = {
        {"a device error", STATUS_IO_DEVICE_ERROR, 0, true},
        {"ignored errors", STATUS_IO_DEVICE_ERROR, 1, false},
        {"refused parameters", STATUS_INVALID_PARAMETER, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        adapter_->KeepRunning = c.ignore;
        ControlRecord* record = nullptr;
        HANDLE client = OpenClient(kDevice, &record);
        TransportOf(adapter_)->SetSendStatus(c.failure);
        // Six failures in a row are survived; a success in between starts the count again.
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(Write(client, Query(1, kModel)), c.failure);
        TransportOf(adapter_)->SetSendStatus(STATUS_SUCCESS);
        EXPECT_EQ(Write(client, Query(2, kModel)), STATUS_SUCCESS);
        Read(client);
        TransportOf(adapter_)->SetSendStatus(c.failure);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(Write(client, Query(3, kModel)), c.failure);
        // Failed sends reached no modem: they hold no slot of the service.
        EXPECT_EQ(Outstanding(adapter_, kDevice), 0);
        EXPECT_EQ(record->Outstanding, 0);
        TransportOf(adapter_)->SetSendStatus(STATUS_SUCCESS);
        EXPECT_EQ(Write(client, Query(4, kModel)), c.stops ? STATUS_CANCELLED : STATUS_SUCCESS);
        if (!c.stops)
            Read(client);
        EXPECT_EQ(admin_.CloseHandle(client), STATUS_SUCCESS);
    }
    adapter_->KeepRunning = 0;
}

TEST_F(IocClientTest, NoClientReadsWhatIsAddressedToAnotherIdOrToNone)
{
    ControlRecord* a = nullptr;
    ControlRecord* b = nullptr;
    HANDLE ha = OpenClient(kDevice, &a);
    HANDLE hb = OpenClient(kDevice, &b);
    Bytes out(64);
    std::unique_ptr<sim::user::IoRequest> readA = admin_.ReadFileAsync(ha, out.data(), 64);
    // Client id 0 and an id no client holds reach nobody; B's id reaches only B.
    TransportOf(adapter_)->Inject(rpxtest::Response(kDevice, 0x00, 9, {{kModel, ctltest::ResultTlv()}}));
    TransportOf(adapter_)->Inject(rpxtest::Response(kDevice, 0x7D, 9, {{kModel, ctltest::ResultTlv()}}));
    TransportOf(adapter_)->Inject(rpxtest::Response(kDevice, b->ClientId, 9, {{kModel, ctltest::ResultTlv()}}));
    Bytes forB = Read(hb);
    EXPECT_EQ(Get16(forB, 1), 9);
    Settle(adapter_);
    EXPECT_TRUE(readA->Pending());
    EXPECT_FALSE(HasMessages(a));
    EXPECT_FALSE(HasMessages(b));

    // The modem revokes A's id: its handle keeps its record and can no longer write with it.
    WriteUCharNoFence(&a->ClientId, 0);
    EXPECT_EQ(Write(ha, Query(1, kModel)), STATUS_UNSUCCESSFUL);
    readA->Cancel();
    EXPECT_EQ(readA->Wait(sim::clock::kSecond), STATUS_CANCELLED);
    readA.reset();
    EXPECT_EQ(admin_.CloseHandle(ha), STATUS_SUCCESS);
    EXPECT_TRUE(TransportOf(adapter_)->WaitUntil([&] { return Records(adapter_).size() == 2u; }));
    admin_.CloseHandle(hb);
}

TEST_F(IocClientTest, AResetBroadcastsTheSessionsEndToPacketDataClientsAndForgetsTheirIds)
{
    ControlRecord* a = nullptr;
    ControlRecord* b = nullptr;
    ControlRecord* dms = nullptr;
    HANDLE ha = OpenClient(RpxServiceData, &a);
    HANDLE hb = OpenClient(RpxServiceData, &b);
    HANDLE hd = OpenClient(kDevice, &dms);
    // A broadcast indication from the modem reaches every packet-data client once; a broadcast
    // response reaches none.
    TransportOf(adapter_)->Inject(rpxtest::Response(RpxServiceData, 0xFF, 0, {{0x55, ctltest::ResultTlv()}}));
    TransportOf(adapter_)->Inject(Indication(RpxServiceData, 0xFF, 0x55, {}));
    Settle(adapter_);
    for (ControlRecord* r : {a, b})
        EXPECT_EQ(MessageCount(r), 1u);
    for (HANDLE h : {ha, hb})
        EXPECT_EQ(Read(h), (Bytes{0x04, 0x00, 0x00, 0x55, 0x00, 0x00, 0x00}));
    // The reset takes the data path down as well: only recorded here.
    TransportDeviceExtension* ext = UsbExtension(adapter_->TransportDevice);
    KeInitializeEvent(&ext->DispatchDataOnEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&ext->DispatchDataOffEvent, NotificationEvent, FALSE);
    size_t releases = ControlRequests(MpRpxCtlReleaseClientId);
    InterlockedExchange(&adapter_->Disconnected, 0); // a session was up

    MPMAIN_ResetRpxState(adapter_);
    for (HANDLE h : {ha, hb})
    {
        for (UCHAR family : {4, 6})
        {
            SCOPED_TRACE(family);
            Bytes indication = Read(h);
            EXPECT_EQ(indication, (Bytes{0x04, 0x00, 0x00, 0x22, 0x00, 0x09, 0x00, 0x01, 0x02, 0x00, 0x01, 0x00, 0x12,
                                         0x01, 0x00, family}));
        }
        // Nothing more will come for the forgotten id.
        Read(h, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Write(h, Query(1, 0x20)), STATUS_UNSUCCESSFUL);
    }
    EXPECT_FALSE(HasMessages(dms));
    EXPECT_EQ(a->ClientId, 0);
    EXPECT_EQ(dms->ClientId, 0);
    // Closing releases no stale id.
    for (HANDLE h : {ha, hb, hd})
        EXPECT_EQ(admin_.CloseHandle(h), STATUS_SUCCESS);
    EXPECT_EQ(ControlRequests(MpRpxCtlReleaseClientId), releases);
}

} // namespace
} // namespace ioctest

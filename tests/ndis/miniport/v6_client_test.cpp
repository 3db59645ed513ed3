// The second data-session client on a whole machine: the bring-up starts its thread, which
// obtains a second packet-data client id, binds it to the data endpoint, sets its IP family to 6
// and registers it for indications at the modem model, then serves the messages queued on its
// record until it is stopped; the stop gives the id back and leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ini_fixture.h"
#include "ndis/miniport/mpioc.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/sched.h"
#include "sim/kernel/verifier.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/rpxdata.h"
#include "sim/trace/trace.h"

NTSTATUS MPV6_StartClientThread(_In_ MiniportAdapter* Adapter);
NTSTATUS MPV6_StopClientThread(_In_ MiniportAdapter* Adapter);

namespace initest
{
namespace
{

namespace rpx = sim::modem::rpx;

constexpr uint8_t kPacketData = 0x01;
constexpr uint8_t kControl = 0x00;
constexpr uint16_t kReleaseClientId = 0x23;
constexpr uint16_t kGetClientId = 0x22;
constexpr LONGLONG kStep = 10 * 10000LL; // 10 ms

// Packet data at a version.
MachineSetup WithPacketData(uint16_t major, uint16_t minor)
{
    MachineSetup setup;
    for (sim::modem::ServiceVersion& version : setup.profile.rpx.services)
        if (version.service == kPacketData)
            version = {kPacketData, major, minor};
    return setup;
}

// The packet-data requests of one client id the modem received, with their message ids.
std::vector<rpx::Message> DataRequestsOf(const std::vector<rpx::LoggedRequest>& log, uint8_t clientId)
{
    std::vector<rpx::Message> out;
    for (const rpx::LoggedRequest& entry : log)
        if (entry.packet.service == kPacketData && entry.packet.clientId == clientId)
            out.insert(out.end(), entry.packet.messages.begin(), entry.packet.messages.end());
    return out;
}

class V6Test : public InitTest
{
  protected:
    ~V6Test() override
    {
        sim::trace::StopCapture();
        sim::trace::DisableProvider();
    }

    // A machine whose adapter came up; the second client started with the bring-up.
    MiniportAdapter* Up(MachineSetup setup = {})
    {
        sim::ndis::Adapter* adapter = Start(std::move(setup));
        EXPECT_NE(adapter, nullptr);
        if (adapter == nullptr || sim::ndis::State(adapter) != sim::ndis::AdapterState::Running)
            return nullptr;
        // The packet-service query is queued after the second client started.
        EXPECT_TRUE(WaitForRequests({kPacketData, 0x22}, 1));
        return Miniport();
    }

    static ControlRecord* Second(MiniportAdapter* mp) { return static_cast<ControlRecord*>(mp->SecondClientRecord); }

    static NTSTATUS StartOnMachine(MiniportAdapter* mp)
    {
        NTSTATUS status = STATUS_PENDING;
        OnMachineThread([&] { status = MPV6_StartClientThread(mp); });
        return status;
    }

    static NTSTATUS StopOnMachine(MiniportAdapter* mp)
    {
        NTSTATUS status = STATUS_PENDING;
        OnMachineThread([&] { status = MPV6_StopClientThread(mp); });
        return status;
    }

    // The records of the adapter of a kind.
    static size_t RecordsOfKind(MiniportAdapter* mp, UCHAR kind)
    {
        size_t n = 0;
        KIRQL irql;
        KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
        for (PLIST_ENTRY e = g_Mp.ControlRecordList.Flink; e != &g_Mp.ControlRecordList; e = e->Flink)
        {
            ControlRecord* r = CONTAINING_RECORD(e, ControlRecord, Link);
            n += r->Owner == mp && r->Kind == kind;
        }
        KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
        return n;
    }

    // Queues a service payload on the record as the control plane's delivery does and sets its
    // message-arrival event.
    static void Deliver(ControlRecord* record, const std::vector<UCHAR>& payload)
    {
        OnMachineThread([&] {
            auto* node = static_cast<ClientRpxMessage*>(
                ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ClientRpxMessage), kMpTagGeneral));
            ASSERT_NE(node, nullptr);
            node->Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, payload.size(), kMpTagGeneral));
            ASSERT_NE(node->Buffer, nullptr);
            std::memcpy(node->Buffer, payload.data(), payload.size());
            node->Length = (ULONG)payload.size();
            KIRQL irql;
            KeAcquireSpinLock(&record->Lock, &irql);
            InsertTailList(&record->MessageQueue, &node->Link);
            KeReleaseSpinLock(&record->Lock, irql);
            KeSetEvent(&record->MessageArrivalEvent, IO_NO_INCREMENT, FALSE);
        });
    }

    static bool QueueEmpty(ControlRecord* record)
    {
        KIRQL irql;
        KeAcquireSpinLock(&record->Lock, &irql);
        bool empty = IsListEmpty(&record->MessageQueue);
        KeReleaseSpinLock(&record->Lock, irql);
        return empty;
    }

    // Every IP-family request (0x4D) on the client asked for this family.
    void ExpectFamilyRequests(uint8_t clientId, uint8_t family)
    {
        size_t seen = 0;
        for (const rpx::Message& m : DataRequestsOf(Modem().rpx().RequestLog(), clientId))
            if (m.id == 0x4D)
            {
                ++seen;
                ASSERT_NE(m.Find(0x01), nullptr);
                EXPECT_EQ(m.Find(0x01)->value, (std::vector<uint8_t>{family}));
            }
        EXPECT_EQ(seen, 1u) << "client " << (int)clientId;
    }

    // Waits (simulated time, up to 1 s) until the trace holds text.
    static bool WaitForTrace(const std::string& text)
    {
        for (int i = 0; i < 100; ++i)
        {
            if (sim::trace::Contains(text))
                return true;
            SleepFor(kStep);
        }
        return false;
    }
};

// Packet data 1.9: the record and its id are published; the modem knows the id as a packet-data
// client; it is bound to the data endpoint like the adapter's own client, its family is set to 6
// and it registered for indications, each on the second client id.
TEST_F(V6Test, StartPublishesBindsSetsFamilySixAndRegisters)
{
    MiniportAdapter* mp = Up();
    ASSERT_NE(mp, nullptr);
    ControlRecord* second = Second(mp);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Kind, MpIocKindSecondClient);
    EXPECT_EQ(second->ServiceType, kPacketData);
    EXPECT_EQ(second->Owner, mp);
    EXPECT_NE(mp->SecondClientId, 0);
    EXPECT_EQ(mp->SecondClientId, second->ClientId);
    EXPECT_NE(mp->SecondClientId, mp->ClientId[kPacketData]);
    EXPECT_TRUE(Modem().control().IsClient(kPacketData, mp->SecondClientId));
    EXPECT_NE(mp->SecondClientThread, nullptr);
    EXPECT_EQ(mp->SecondClientThreadHandle, nullptr);

    // Both packet-data clients are bound, to the same endpoint.
    std::vector<rpx::PacketDataBinding> bindings = Modem().packetData().Bindings();
    const rpx::PacketDataBinding* own = nullptr;
    const rpx::PacketDataBinding* secondBinding = nullptr;
    for (const rpx::PacketDataBinding& b : bindings)
    {
        if (b.clientId == mp->ClientId[kPacketData])
            own = &b;
        if (b.clientId == mp->SecondClientId)
            secondBinding = &b;
    }
    ASSERT_NE(own, nullptr);
    ASSERT_NE(secondBinding, nullptr);
    EXPECT_EQ(secondBinding->endpointType, own->endpointType);
    EXPECT_EQ(secondBinding->interfaceId, own->interfaceId);

    ASSERT_TRUE(WaitForRequests({kPacketData, 0x03}, 2));
    std::vector<rpx::Message> onSecond = DataRequestsOf(Modem().rpx().RequestLog(), mp->SecondClientId);
    std::vector<uint16_t> ids;
    for (const rpx::Message& m : onSecond)
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<uint16_t>{0xA2, 0x4D, 0x03}));
    ASSERT_EQ(onSecond.size(), 3u);
    const rpx::Tlv* family = onSecond[1].Find(0x01);
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(family->value, (std::vector<uint8_t>{6}));
    // The adapter's own client keeps family 4.
    ExpectFamilyRequests(mp->ClientId[kPacketData], 4);
}

// A start while the thread runs changes nothing: same record, same thread, no new client id.
TEST_F(V6Test, ASecondStartIsANoOp)
{
    MiniportAdapter* mp = Up();
    ASSERT_NE(mp, nullptr);
    ControlRecord* second = Second(mp);
    PKTHREAD thread = mp->SecondClientThread;
    ASSERT_NE(second, nullptr);
    const size_t requests = RequestCount();
    EXPECT_EQ(StartOnMachine(mp), STATUS_SUCCESS);
    SleepFor(100 * kStep);
    EXPECT_EQ(Second(mp), second);
    EXPECT_EQ(mp->SecondClientThread, thread);
    EXPECT_EQ(RequestsFrom(requests), std::vector<Seen>{});
    EXPECT_EQ(RecordsOfKind(mp, MpIocKindSecondClient), 1u);
}

// The stop gives the id back at the modem, unpublishes and removes the record; a stop without a
// thread succeeds and sends nothing; a start after it makes a new client.
TEST_F(V6Test, StopReleasesTheIdAndClearsTheRecord)
{
    MiniportAdapter* mp = Up();
    ASSERT_NE(mp, nullptr);
    const UCHAR id = mp->SecondClientId;
    ASSERT_NE(id, 0);
    const size_t requests = RequestCount();
    EXPECT_EQ(StopOnMachine(mp), STATUS_SUCCESS);
    EXPECT_EQ(mp->SecondClientRecord, nullptr);
    EXPECT_EQ(mp->SecondClientId, 0);
    EXPECT_EQ(mp->SecondClientThread, nullptr);
    EXPECT_EQ(mp->SecondClientThreadHandle, nullptr);
    EXPECT_EQ(RecordsOfKind(mp, MpIocKindSecondClient), 0u);
    EXPECT_FALSE(Modem().control().IsClient(kPacketData, id));
    EXPECT_TRUE(Modem().control().IsClient(kPacketData, mp->ClientId[kPacketData]));
    EXPECT_EQ(RequestsFrom(requests), (std::vector<Seen>{{kControl, kReleaseClientId}}));

    const size_t afterStop = RequestCount();
    EXPECT_EQ(StopOnMachine(mp), STATUS_SUCCESS);
    EXPECT_EQ(RequestCount(), afterStop);

    EXPECT_EQ(StartOnMachine(mp), STATUS_SUCCESS);
    ASSERT_NE(Second(mp), nullptr);
    EXPECT_NE(mp->SecondClientId, 0);
    EXPECT_TRUE(Modem().control().IsClient(kPacketData, mp->SecondClientId));
    EXPECT_EQ(RecordsOfKind(mp, MpIocKindSecondClient), 1u);
    // The machine's halt ends this one; its unload checks find nothing left.
}

// Two stops at once: the release answer is held so the first stop is still waiting for the
// thread when the second comes; the second returns only once thread object and handle are gone.
TEST_F(V6Test, TwoConcurrentStopsEndTheThreadOnce)
{
    MiniportAdapter* mp = Up();
    ASSERT_NE(mp, nullptr);
    SleepFor(100 * kStep); // every answer of the bring-up delivered
    sim::modem::ResponseFault hold;
    hold.action = sim::modem::ResponseAction::Hold;
    Modem().usb().AddFault(hold);
    const size_t requests = RequestCount();

    std::atomic<int> done{0};
    NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
    bool goneWhenSecondReturned = false;
    PKTHREAD a = sim::ps::StartThread("stop a", [&] {
        first = MPV6_StopClientThread(mp);
        done++;
    }, nullptr);
    ASSERT_TRUE(WaitForRequests({kControl, kReleaseClientId}, 1));
    PKTHREAD b = sim::ps::StartThread("stop b", [&] {
        second = MPV6_StopClientThread(mp);
        goneWhenSecondReturned = mp->SecondClientThread == nullptr && mp->SecondClientThreadHandle == nullptr;
        done++;
    }, nullptr);
    SleepFor(100 * kStep); // the second stopper polls meanwhile
    EXPECT_EQ(done.load(), 0);
    Modem().usb().ReleaseHeldResponses();
    for (PKTHREAD t : {a, b})
    {
        KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(t);
    }
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_SUCCESS);
    EXPECT_TRUE(goneWhenSecondReturned);
    EXPECT_EQ(mp->SecondClientRecord, nullptr);
    EXPECT_EQ(mp->SecondClientStoppers, 0);
    EXPECT_EQ(CountOf(RequestsFrom(requests), {kControl, kReleaseClientId}), 1u);
    EXPECT_EQ(RecordsOfKind(mp, MpIocKindSecondClient), 0u);
}

// Packet data older than 1.9, or 2.0 (the parts are compared on their own): no second client at
// all, and a direct start is refused.
TEST_F(V6Test, PacketDataBefore19HasNoSecondClient)
{
    struct Case
    {
        uint16_t major, minor;
    };
    for (Case c : {Case{1, 8}, Case{2, 0}})
    {
        SCOPED_TRACE(::testing::Message() << "packet data " << c.major << "." << c.minor);
        MiniportAdapter* mp = Up(WithPacketData(c.major, c.minor));
        ASSERT_NE(mp, nullptr);
        EXPECT_EQ(mp->SecondClientRecord, nullptr);
        EXPECT_EQ(mp->SecondClientId, 0);
        EXPECT_EQ(Modem().control().Clients(kPacketData).size(), 1u);
        EXPECT_EQ(StartOnMachine(mp), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(mp->SecondClientThread, nullptr);
        EXPECT_EQ(RecordsOfKind(mp, MpIocKindSecondClient), 0u);
        EXPECT_EQ(CountOf(Requests(), {kPacketData, 0xA2}), 1u);
        Stop();
    }
}

// The modem has no second packet-data id to give (one client per service): the refusal ends the
// client. Nothing is published (the IPv6 requests would otherwise go out on the adapter's own
// client), no record stays behind, and the family stays 4 at the modem.
TEST_F(V6Test, ARefusedSecondIdLeavesNoClientAndNoRecord)
{
    MachineSetup setup;
    setup.profile.rpx.clientLimit = 1;
    MiniportAdapter* mp = Up(std::move(setup));
    ASSERT_NE(mp, nullptr);
    EXPECT_NE(mp->ClientId[kPacketData], 0);
    EXPECT_EQ(mp->SecondClientRecord, nullptr);
    EXPECT_EQ(mp->SecondClientId, 0);
    EXPECT_EQ(mp->SecondClientThread, nullptr);
    EXPECT_EQ(RecordsOfKind(mp, MpIocKindSecondClient), 0u);
    std::vector<Seen> seen = Requests();
    EXPECT_EQ(CountOf(seen, {kPacketData, 0xA2}), 1u);
    EXPECT_EQ(CountOf(seen, {kPacketData, 0x4D}), 1u);
    ExpectFamilyRequests(mp->ClientId[kPacketData], 4);

    // A direct start asks again, is refused again, and reports it.
    const size_t requests = RequestCount();
    EXPECT_EQ(StartOnMachine(mp), STATUS_NO_MEMORY);
    EXPECT_EQ(RequestsFrom(requests), (std::vector<Seen>{{kControl, kGetClientId}}));
    EXPECT_EQ(RecordsOfKind(mp, MpIocKindSecondClient), 0u);
    EXPECT_EQ(mp->SecondClientThread, nullptr);
}

// Messages queued on the record reach the thread's handler one by one: a registration answer
// with an error is reported, the other known messages are traced, a payload shorter than its
// header or its TLVs is dropped with its sizes; each is taken off the queue and freed.
TEST_F(V6Test, QueuedMessagesReachTheHandler)
{
    sim::trace::EnableProvider(0xFFFFFFFF, TRACE_LEVEL_VERBOSE);
    sim::trace::StartCapture();
    MachineSetup setup;
    setup.driverKey.push_back(Dword(u"VtDriverDebugMask", 0xFFFFFFFF));
    MiniportAdapter* mp = Up(std::move(setup));
    ASSERT_NE(mp, nullptr);
    ControlRecord* second = Second(mp);
    ASSERT_NE(second, nullptr);

    struct Case
    {
        const char* name;
        std::vector<UCHAR> payload; // control flags, u16 transaction, u16 message id, u16 TLV length, TLVs
        const char* trace;
    };
    const Case cases[] = {
        {"registration refused",
         {0x02, 0x01, 0x00, 0x03, 0x00, 0x07, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x34, 0x12},
         "second client: indication registration failed"},
        {"family answer",
         {0x02, 0x02, 0x00, 0x4D, 0x00, 0x07, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
         "second client: response 0x4d result 0 error 0"},
        {"status indication", {0x04, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00}, "second client: packet-service status indication"},
        {"other message", {0x02, 0x03, 0x00, 0x55, 0x00, 0x00, 0x00}, "second client: message 0x0055 of type 1 ignored"},
        {"short header", {0x02, 0x01, 0x00, 0x03, 0x00}, "discard truncated second-client message: want 7, got 5"},
        {"TLVs past the end",
         {0x02, 0x01, 0x00, 0x03, 0x00, 0x20, 0x00, 0x02, 0x04, 0x00},
         "discard truncated second-client message: want 39, got 10"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sim::trace::Clear(); // a line left from before would end the wait early
        Deliver(second, c.payload);
        EXPECT_TRUE(WaitForTrace(c.trace));
        EXPECT_TRUE(QueueEmpty(second));
    }
    // Two at once are both handled, in order.
    sim::trace::Clear();
    Deliver(second, cases[3].payload);
    Deliver(second, cases[1].payload);
    EXPECT_TRUE(WaitForTrace("second client: response 0x4d"));
    EXPECT_TRUE(sim::trace::Contains("message 0x0055 of type 1 ignored"));
    EXPECT_TRUE(QueueEmpty(second));
}

} // namespace
} // namespace initest

namespace initest
{
namespace
{

// The last step of initialisation fails (NDIS cannot keep its copy of the supported OID list, so
// the general attributes are refused) after the bring-up started the second client: the adapter
// fails to start, and the client ends with it; the machine's unload finds nothing left behind.
TEST_F(V6Test, AFailureAfterTheBringUpEndsTheSecondClient)
{
    MachineSetup setup;
    setup.beforePlug = [] { sim::verifier::FailAllocationsWithTag(sim::pool::MakeTag("NDat"), 1); };
    sim::ndis::Adapter* adapter = Start(std::move(setup));
    ASSERT_NE(adapter, nullptr);
    const sim::ndis::AdapterState state = sim::ndis::State(adapter);
    EXPECT_TRUE(state == sim::ndis::AdapterState::Failed || state == sim::ndis::AdapterState::Removed)
        << sim::ndis::StateName(state);
    EXPECT_NE(sim::ndis::Info(adapter).lastInitializeStatus, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(sim::ndis::Info(adapter).generalAttributesSet);
    // The second client was made and gave its id back.
    EXPECT_GE(CountOf(Requests(), {kControl, kReleaseClientId}), 2u);
    Stop();
}

} // namespace
} // namespace initest

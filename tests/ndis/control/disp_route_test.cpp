// The receive dispatcher: the checks on a read, the owner of a message among the adapters of one
// modem, the outstanding counts, and unknown services, types and messages.
#include "rpx_fixture.h"

#include <cstring>

#include "ndis/control/mpreq.h"
#include "ndis/control/mprpxdsp.h"
#include "ndis/miniport/mpioc.h"
#include "ndis/usb/usbdev.h"

namespace rpxtest
{
namespace
{

const Bytes kSuccess = Tlv(0x02, {0, 0, 0, 0});
constexpr ULONG64 kModemKey = 0xC0FFEE;
constexpr ULONG64 kOtherModemKey = 0xBEEF;

USHORT TransactionOf(const Bytes& m)
{
    return (USHORT)(m.at(7) | m.at(8) << 8);
}

class DispatchTest : public ChainTest
{
  protected:
    // An adapter on data interface own; with a base other than own it is a mux sibling of it.
    MiniportAdapter* Adapter(UCHAR own, UCHAR base, ULONG64 key, bool mux)
    {
        AdapterSetup setup;
        setup.oidRecords = 2;
        MiniportAdapter* a = MakeAdapter(setup, own);
        MuxInterfaceInfo& info = UsbExtension(a->TransportDevice)->Mux;
        info.BaseInterface = base;
        info.MuxFlag = mux ? 1 : 0;
        info.DeviceKey = key;
        TransportOf(a)->SetAnswerMode(AnswerMode::Drop);
        return a;
    }

    void Deliver(MiniportAdapter* reader, const Bytes& answer)
    {
        TransportOf(reader)->Inject(answer);
        Settle(reader);
    }

    // A client record as the control device keeps it, listed while the test runs.
    ControlRecord* ListClient(MiniportAdapter* owner, UCHAR service, UCHAR clientId, UCHAR kind)
    {
        clients_.push_back(std::make_unique<ControlRecord>());
        ControlRecord* record = clients_.back().get();
        std::memset(record, 0, sizeof(*record));
        record->Kind = kind;
        record->InUse = 1;
        record->ServiceType = service;
        record->ClientId = clientId;
        record->Owner = owner;
        // Messages no adapter owns are delivered to the record's queues.
        for (PLIST_ENTRY queue : {&record->ReadQueue, &record->WriteQueue, &record->MessageQueue,
                                  &record->CompletionQueue})
            InitializeListHead(queue);
        KeInitializeSpinLock(&record->Lock);
        KeInitializeEvent(&record->MessageArrivalEvent, NotificationEvent, FALSE);
        for (KEVENT& event : record->TxEvents)
            KeInitializeEvent(&event, NotificationEvent, FALSE);
        KIRQL irql;
        KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
        InsertTailList(&g_Mp.ControlRecordList, &record->Link);
        KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
        return record;
    }

    ~DispatchTest() override
    {
        for (auto& record : clients_)
            MPIOC_PurgeRecordQueues(record.get(), "test");
        KIRQL irql;
        KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
        for (auto& record : clients_)
            RemoveEntryList(&record->Link);
        KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
        for (auto& record : clients_)
            MPIOC_PurgeRecordQueues(record.get(), "test");
        for (MiniportAdapter* adapter : adapters_)
            adapter->SecondClientRecord = nullptr;
    }

    std::vector<std::unique_ptr<ControlRecord>> clients_;
};

// A read that failed, or that holds less than its length field or a header, is dropped untouched.
TEST_F(DispatchTest, FailedAndShortReadsAreDropped)
{
    MiniportAdapter* a = Adapter(4, 4, kModemKey, false);
    a->ClientId[2] = 0x12;
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
    ASSERT_NE(StartChain(a, r), 0u);
    ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return TransportOf(a)->SentCount() == 1; }));
    // An online operating mode: on an adapter of no known network family it ends the chain.
    Bytes answer = AnswerTo(TransportOf(a)->Sent().back(), {{0x2D, kSuccess + Tlv(0x01, {0})}});
    Bytes tiny = Response(2, 0x12, TransactionOf(answer), {});
    tiny.resize(12);
    tiny[1] = 11; // a length field that leaves no room for the message id and TLV length
    struct Case
    {
        const char* name;
        Bytes bytes;
        ULONG received;
        NTSTATUS status;
    } cases[] = {
        {"failed read", answer, (ULONG)answer.size(), STATUS_BUFFER_TOO_SMALL},
        {"cancelled read", answer, (ULONG)answer.size(), STATUS_CANCELLED},
        {"fewer bytes than the length field", answer, (ULONG)answer.size() - 1, STATUS_SUCCESS},
        {"no envelope", answer, 5, STATUS_SUCCESS},
        {"length field below the header", tiny, (ULONG)tiny.size(), STATUS_SUCCESS},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        a->OutstandingRequests[2] = 1;
        std::vector<UCHAR> storage(sizeof(ControlReadBuffer) + c.bytes.size(), 0xA5);
        ControlReadBuffer* buffer = reinterpret_cast<ControlReadBuffer*>(storage.data());
        buffer->ReceivedLength = c.received;
        buffer->Status = c.status;
        std::memcpy(buffer->Data, c.bytes.data(), c.bytes.size());
        MPREQ_ReceiveRpxMessage(a, buffer);
        EXPECT_EQ(a->OutstandingRequests[2], 1);
        EXPECT_TRUE(InUse(a, r));
    }
    // The same answer whole is taken.
    Deliver(a, answer);
    EXPECT_FALSE(InUse(a, r));
    EXPECT_EQ(a->OutstandingRequests[2], 0);
}

// Which responses give an outstanding slot back: owned ones, never below zero; not broadcasts,
// not indications, not answers for an id nobody holds.
TEST_F(DispatchTest, OutstandingCountFollowsOwnedResponses)
{
    MiniportAdapter* a = Adapter(4, 4, kModemKey, false);
    a->ClientId[3] = 0x13;
    Bytes indication = Response(3, 0x13, 0, {{0x02, {}}});
    indication[6] = 2 << 1;
    struct Case
    {
        const char* name;
        Bytes message;
        LONG before;
        LONG after;
    } cases[] = {
        {"own response", Response(3, 0x13, 7, {{0x20, kSuccess}}), 3, 2},
        {"own response at zero", Response(3, 0x13, 7, {{0x20, kSuccess}}), 0, 0},
        {"broadcast response", Response(3, 0xFF, 7, {{0x20, kSuccess}}), 3, 3},
        {"indication", indication, 3, 3},
        {"id nobody holds", Response(3, 0x14, 7, {{0x20, kSuccess}}), 3, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        a->OutstandingRequests[3] = c.before;
        Deliver(a, c.message);
        EXPECT_EQ(a->OutstandingRequests[3], c.after);
    }
}

// A sibling's answer read on the owner's pump is the sibling's: its count, its record; an adapter
// of another modem with the same id is never chosen.
TEST_F(DispatchTest, MuxSiblingAnswerIsRoutedToTheSibling)
{
    MiniportAdapter* owner = Adapter(4, 4, kModemKey, true);
    MiniportAdapter* stranger = Adapter(4, 4, kOtherModemKey, true);
    MiniportAdapter* sibling = Adapter(5, 4, kModemKey, true);
    owner->ClientId[2] = 0x21;
    stranger->ClientId[2] = 0x22;
    sibling->ClientId[2] = 0x22;
    OidRequestRecord* ownerRecord = TakeOidRecord(owner, OID_WWAN_READY_INFO);
    OidRequestRecord* strangerRecord = TakeOidRecord(stranger, OID_WWAN_READY_INFO);
    OidRequestRecord* siblingRecord = TakeOidRecord(sibling, OID_WWAN_READY_INFO);
    ASSERT_NE(StartChain(owner, ownerRecord), 0u);
    ASSERT_NE(StartChain(stranger, strangerRecord), 0u);
    ASSERT_NE(StartChain(sibling, siblingRecord), 0u);
    // The sibling's request goes out through the owner's transport device.
    ModemTransport* t = TransportOf(owner);
    ASSERT_TRUE(t->WaitUntil([&] { return t->SentCount() == 2; }));
    // The stranger's request is out too before the counts are set.
    ASSERT_TRUE(TransportOf(stranger)->WaitUntil([&] { return TransportOf(stranger)->SentCount() == 1; }));
    Bytes siblingSent;
    for (const Bytes& m : t->Sent())
        if (m[5] == 0x22)
            siblingSent = m;
    ASSERT_FALSE(siblingSent.empty());
    // The stranger's request on its own transport has the same id and (first adapter ids) the
    // same transaction number: only the device decides.
    for (MiniportAdapter* x : {owner, stranger, sibling})
        x->OutstandingRequests[2] = 2;

    Deliver(owner, AnswerTo(siblingSent, {{0x2D, kSuccess + Tlv(0x01, {0})}}));
    EXPECT_FALSE(InUse(sibling, siblingRecord));
    EXPECT_TRUE(InUse(owner, ownerRecord));
    EXPECT_TRUE(InUse(stranger, strangerRecord));
    EXPECT_EQ(sibling->OutstandingRequests[2], 1);
    EXPECT_EQ(owner->OutstandingRequests[2], 2);
    EXPECT_EQ(stranger->OutstandingRequests[2], 2);
}

// A data-port binding answer for a client id no adapter holds (a QoS client's) belongs to the
// adapter of the client record that holds it.
TEST_F(DispatchTest, BindingAnswerGoesToTheClientRecordsAdapter)
{
    MiniportAdapter* owner = Adapter(4, 4, kModemKey, true);
    MiniportAdapter* sibling = Adapter(5, 4, kModemKey, true);
    ListClient(sibling, RpxServiceQos, 0x35, MpIocKindQosClient);
    owner->OutstandingRequests[4] = 1;
    sibling->OutstandingRequests[4] = 1;
    Deliver(owner, Response(4, 0x35, 9, {{0x2B, kSuccess}}));
    EXPECT_EQ(sibling->OutstandingRequests[4], 0);
    EXPECT_EQ(owner->OutstandingRequests[4], 1);
    // Another message of the same id is not a binding answer: no adapter owns it, and it goes to
    // the client record, whose answer gives its adapter's slot back.
    sibling->OutstandingRequests[4] = 1;
    owner->OutstandingRequests[4] = 1;
    Deliver(owner, Response(4, 0x35, 10, {{0x20, kSuccess}}));
    EXPECT_EQ(sibling->OutstandingRequests[4], 0);
    EXPECT_EQ(owner->OutstandingRequests[4], 1);
    EXPECT_FALSE(IsListEmpty(&clients_.back()->MessageQueue));
    // A binding answer whose client record is gone stays with the reading adapter.
    owner->OutstandingRequests[0x30] = 1;
    Deliver(owner, Response(0x30, 0x36, 12, {{0x21, kSuccess}}));
    EXPECT_EQ(owner->OutstandingRequests[0x30], 0);
}

// The second data-session client's messages belong to its adapter on packet data 1.9 or later.
TEST_F(DispatchTest, SecondDataClientOwnsItsMessagesFromVersionOneNine)
{
    MiniportAdapter* owner = Adapter(4, 4, kModemKey, true);
    MiniportAdapter* sibling = Adapter(5, 4, kModemKey, true);
    ControlRecord* ownSecond = ListClient(owner, RpxServiceData, 0x44, MpIocKindSecondClient);
    ControlRecord* siblingSecond = ListClient(sibling, RpxServiceData, 0x45, MpIocKindSecondClient);
    owner->SecondClientRecord = ownSecond;
    sibling->SecondClientRecord = siblingSecond;
    struct Case
    {
        const char* name;
        USHORT minor;
        UCHAR clientId;
        LONG ownerAfter;
        LONG siblingAfter;
    } cases[] = {
        {"own second client, 1.9", 9, 0x44, 0, 1},
        {"sibling's second client, 1.9", 9, 0x45, 1, 0},
        // Before 1.9 no adapter owns them: the client record of the id gets the answer, which
        // gives its own adapter's slot back.
        {"own second client, 1.8", 8, 0x44, 0, 1},
        {"sibling's second client, 1.8", 8, 0x45, 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (MiniportAdapter* x : {owner, sibling})
        {
            x->ServiceVersion[RpxServiceData] = {1, c.minor, 0, 0};
            x->OutstandingRequests[1] = 1;
        }
        Deliver(owner, Response(1, c.clientId, 3, {{0x22, kSuccess}}));
        EXPECT_EQ(owner->OutstandingRequests[1], c.ownerAfter);
        EXPECT_EQ(sibling->OutstandingRequests[1], c.siblingAfter);
    }
}

// Unknown services, message types and message ids change nothing.
TEST_F(DispatchTest, UnknownMessagesHaveNoEffect)
{
    MiniportAdapter* a = Adapter(4, 4, kModemKey, false);
    a->ClientId[2] = 0x12;
    a->ClientId[0x77] = 0x12;
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
    ASSERT_NE(StartChain(a, r), 0u);
    ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return TransportOf(a)->SentCount() == 1; }));
    USHORT tid = TransactionOf(TransportOf(a)->Sent().back());
    Bytes requestType = Response(2, 0x12, tid, {{0x2D, kSuccess}});
    requestType[6] = 0; // a request, as only the host sends
    Bytes typeThree = Response(2, 0x12, tid, {{0x2D, kSuccess}});
    typeThree[6] = 3 << 1;
    Bytes indication = Response(0x77, 0x12, 0, {{0x01, {}}});
    indication[6] = 2 << 1;
    for (const Bytes& m : {Response(0x77, 0x12, tid, {{0x2D, kSuccess}}), indication, requestType, typeThree,
                           Response(0x11, 0xFF, tid, {{0x2D, kSuccess}})})
    {
        Deliver(a, m);
        EXPECT_TRUE(InUse(a, r));
    }
    // An unknown message id in the answer itself: no handler runs, the chain still ends.
    Deliver(a, Response(2, 0x12, tid, {{0x7777, kSuccess}}));
    EXPECT_FALSE(InUse(a, r));
}

// Compound answers are handled whole and end their record once.
TEST_F(DispatchTest, CompoundAnswerEndsItsRecordOnce)
{
    MiniportAdapter* a = Adapter(4, 4, kModemKey, false);
    a->ClientId[2] = 0x12;
    OidRequestRecord* first = TakeOidRecord(a, OID_WWAN_RADIO_STATE);
    OidRequestRecord* second = TakeOidRecord(a, OID_WWAN_READY_INFO);
    ASSERT_NE(StartChain(a, first), 0u);
    ASSERT_NE(StartChain(a, second), 0u);
    ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return TransportOf(a)->SentCount() == 2; }));
    Bytes sent = TransportOf(a)->Sent()[0];
    // The operating-mode answer ends the radio query; the identity answers behind it in the same
    // compound answer must not end it a second time.
    Deliver(a, AnswerTo(sent, {{0x2D, kSuccess + Tlv(0x01, {0})}, {0x21, kSuccess}, {0x22, kSuccess}}, true));
    EXPECT_NE(InUse(a, first), InUse(a, second));
    EXPECT_EQ(FreeRecords(a), 1u);
    EXPECT_EQ(a->OidRecordsInUse, 1);
}

// Each message of a compound answer reaches its own handler, in order; without the compound bit
// only the first one counts.
TEST_F(DispatchTest, CompoundAnswerRunsEveryHandler)
{
    const Bytes maker = {'M', 'a', 'k', 'e', 'r'};
    const Bytes model = {'M', 'o', 'd', 'e', 'l'};
    struct Case
    {
        bool compound;
        bool modelCached;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.compound ? "compound" : "single");
        MiniportAdapter* a = Adapter(4, 4, kModemKey, false);
        a->ClientId[2] = 0x12;
        Deliver(a, Response(2, 0x12, 40, {{0x21, kSuccess + Tlv(0x01, maker)}, {0x22, kSuccess + Tlv(0x01, model)}},
                            c.compound));
        CHAR text[16] = {};
        EXPECT_EQ(MPRPX_CopyIdentityText(a, MpIdentityManufacturer, text, sizeof(text)), 5u);
        EXPECT_STREQ(text, "Maker");
        EXPECT_EQ(MPRPX_CopyIdentityText(a, MpIdentityModel, text, sizeof(text)), c.modelCached ? 5u : 0u);
    }
}

} // namespace
} // namespace rpxtest

// Data-port binding, the low-power message, the packet-data registrations and the registration
// TLV builders.
#include "rpx_fixture.h"

#include "sim/modem/rpxdataformat.h"

namespace rpxtest
{
namespace
{

namespace rpx = sim::modem::rpx;

// Extends the built-in service list with service 0x30, for which the round-trip test below obtains
// a client id from the modem model.
sim::modem::Profile WithDataPortService()
{
    sim::modem::Profile p = sim::modem::BuiltInProfile();
    p.rpx.services.push_back({0x30, 1, 0});
    return p;
}

class RawRequestTest : public RpxTest
{
  protected:
    RawRequestTest() : RpxTest(WithDataPortService()) {}

    // The TLV bytes (behind the TLV length) of a sent message.
    static Bytes TlvsOf(const Bytes& m) { return Bytes(m.begin() + 13, m.end()); }

    // Runs a binding on a machine thread.
    NTSTATUS BindAnswered(MiniportAdapter* a, const UCHAR* clientId, UCHAR service, USHORT id, Bytes result,
                          Bytes* sentOut = nullptr)
    {
        ModemTransport* t = TransportOf(a);
        // With the modem's own answers dropped, the answer injected below is the one that ends the
        // wait, so each test chooses its result.
        t->SetAnswerMode(AnswerMode::Drop);
        // Taken before the thread starts, because tests call this helper several times on one
        // adapter; waiting for a fixed count of 1 would pass at once on the second call.
        size_t before = t->SentCount();
        NTSTATUS status = STATUS_PENDING;
        sim::test::Thread binder([&] { status = MPRPX_BindClientToDataPortSync(a, clientId, service, id); });
        EXPECT_TRUE(t->WaitUntil([&] { return t->SentCount() == before + 1; }));
        Bytes sent = t->Sent().back();
        // The answer is built from the captured request. Its result TLV 0x02 holds four bytes: all
        // zero accepts the binding, {1, 0, 0x30, 0} refuses it.
        t->Inject(AnswerTo(sent, {{id, Tlv(0x02, result)}}));
        // The thread writes status through a reference to this frame, so it must end before status
        // is read or the frame is left.
        binder.Join();
        Settle(a);
        if (sentOut != nullptr)
            *sentOut = sent;
        return status;
    }
};

TEST_F(RawRequestTest, BindingRequestPerService)
{
    // Service 0x30 carries the endpoint in TLV 0x12 and the mux id in 0x13, where the other two
    // use 0x10 and 0x11. In service 1's request 0x13 is a separate 32-bit value. Each TLV has a
    // three-byte head, so the TLVs take 11 + 4 + 7 = 22 bytes for service 1 and 15 for the others.
    struct Case
    {
        UCHAR service;
        USHORT id;
        Bytes tlvs;
    } cases[] = {
        {1, 0xA2, Tlv(0x10, U32(2) + U32(4)) + Tlv(0x11, {0}) + Tlv(0x13, U32(1))},
        {4, 0x2B, Tlv(0x10, U32(2) + U32(4)) + Tlv(0x11, {0})},
        {0x30, 0x21, Tlv(0x12, U32(2) + U32(4)) + Tlv(0x13, {0})},
    };
    MiniportAdapter* a = MakeAdapter();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "service " << int(c.service));
        // Gives a different id per service (0x41, 0x44, 0x70), so a request that took the id of
        // another service would show at byte 5.
        a->ClientId[c.service] = 0x40 + c.service;
        Bytes sent;
        EXPECT_EQ(BindAnswered(a, &a->ClientId[c.service], c.service, c.id, {0, 0, 0, 0}, &sent), STATUS_SUCCESS);
        EXPECT_EQ(sent[4], c.service);
        EXPECT_EQ(sent[5], 0x40 + c.service);
        EXPECT_EQ(RpxGet16(sent.data() + 9), c.id);
        EXPECT_EQ(RpxGet16(sent.data() + 11), c.tlvs.size());
        EXPECT_EQ(TlvsOf(sent), c.tlvs);
    }
}

// The values 5 and 7 differ from the 2 and 4 expected in the previous test, so a request with
// fixed endpoint numbers would fail here.
TEST_F(RawRequestTest, BindingUsesTheConfiguredEndpoint)
{
    MiniportAdapter* a = MakeAdapter();
    a->ClientId[4] = 9;
    a->VTMPBindEPType = 5;
    a->VTMPBindIFId = 7;
    Bytes sent;
    EXPECT_EQ(BindAnswered(a, &a->ClientId[4], 4, 0x2B, {0, 0, 0, 0}, &sent), STATUS_SUCCESS);
    EXPECT_EQ(TlvsOf(sent), Tlv(0x10, U32(5) + U32(7)) + Tlv(0x11, {0}));
}

// Two adapters show that assigned ids are distinct between adapters: the first gets 0x81 and keeps
// it when it binds again, the second gets 0x82.
TEST_F(RawRequestTest, MuxIdIsAssignedOnceWithRmuxAndDroppedWithout)
{
    MiniportAdapter* a = MakeAdapter();
    MiniportAdapter* b = MakeAdapter({}, 5);
    a->ClientId[1] = 0x21;
    b->ClientId[1] = 0x22;
    a->RmuxGranted = b->RmuxGranted = 1;
    Bytes sent;
    EXPECT_EQ(BindAnswered(a, &a->ClientId[1], 1, 0xA2, {0, 0, 0, 0}, &sent), STATUS_SUCCESS);
    EXPECT_EQ(a->VTMPMuxId, 0x81u);
    // Offset 14 is the mux id: the endpoint TLV takes bytes 0 to 10, and the head of TLV 0x11
    // takes 11 to 13.
    EXPECT_EQ(TlvsOf(sent)[14], 0x81);
    EXPECT_EQ(BindAnswered(a, &a->ClientId[1], 1, 0xA2, {0, 0, 0, 0}, &sent), STATUS_SUCCESS);
    EXPECT_EQ(a->VTMPMuxId, 0x81u);
    EXPECT_EQ(BindAnswered(b, &b->ClientId[1], 1, 0xA2, {0, 0, 0, 0}, &sent), STATUS_SUCCESS);
    EXPECT_EQ(b->VTMPMuxId, 0x82u);
    // Other services use the adapter's id but never assign one.
    b->VTMPMuxId = 0;
    b->ClientId[4] = 0x23;
    EXPECT_EQ(BindAnswered(b, &b->ClientId[4], 4, 0x2B, {0, 0, 0, 0}, &sent), STATUS_SUCCESS);
    EXPECT_EQ(b->VTMPMuxId, 0u);
    // Without RMUX no mux id is sent, and the one assigned is forgotten.
    a->RmuxGranted = 0;
    // The adapter still holds 0x81 from the earlier bindings, so the zero checked below comes from
    // this call clearing it.
    EXPECT_EQ(BindAnswered(a, &a->ClientId[1], 1, 0xA2, {0, 0, 0, 0}, &sent), STATUS_SUCCESS);
    EXPECT_EQ(a->VTMPMuxId, 0u);
    EXPECT_EQ(TlvsOf(sent)[14], 0);
}

// The return value tells only that an answer came: a refused binding still gives STATUS_SUCCESS.
// The adapter shows its own refusal by a mux id of 0, while a refusal for another client of the
// same service must leave the adapter's working id alone.
TEST_F(RawRequestTest, RefusedBindingOfTheAdapterClearsItsMuxIdAnotherClientsDoesNot)
{
    MiniportAdapter* a = MakeAdapter();
    a->ClientId[1] = 0x21;
    a->RmuxGranted = 1;
    a->VTMPMuxId = 0x81;
    UCHAR userClient = 0x35;
    EXPECT_EQ(BindAnswered(a, &userClient, 1, 0xA2, {1, 0, 0x30, 0}), STATUS_SUCCESS);
    EXPECT_EQ(a->VTMPMuxId, 0x81u);
    EXPECT_EQ(BindAnswered(a, &a->ClientId[1], 1, 0xA2, {1, 0, 0x30, 0}), STATUS_SUCCESS);
    EXPECT_EQ(a->VTMPMuxId, 0u);
}

// A null client pointer and a client id of 0 both fail before anything is sent, so neither case
// has to wait for an answer.
TEST_F(RawRequestTest, BindingWithoutClientOrIdSendsNothing)
{
    MiniportAdapter* a = MakeAdapter();
    UCHAR none = 0;
    EXPECT_EQ(MPRPX_BindClientToDataPortSync(a, nullptr, 1, 0xA2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(MPRPX_BindClientToDataPortSync(a, &none, 1, 0xA2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TransportOf(a)->SentCount(), 0u);
}

TEST_F(RawRequestTest, UnansweredBindingFailsAfterTwoSeconds)
{
    MiniportAdapter* a = MakeAdapter();
    a->ClientId[4] = 7;
    // Hold keeps the answer for ReleaseHeld, where Drop would lose it, so it can be delivered
    // after the caller has given up.
    TransportOf(a)->SetAnswerMode(AnswerMode::Hold);
    LONGLONG start = sim::clock::SinceBoot();
    EXPECT_EQ(MPRPX_BindClientToDataPortSync(a, &a->ClientId[4], 4, 0x2B), STATUS_UNSUCCESSFUL);
    LONGLONG waited = sim::clock::SinceBoot() - start;
    EXPECT_GE(waited, 2 * sim::clock::kSecond);
    // The upper bound leaves a second of slack but rules out a second full wait, such as a retry
    // would add.
    EXPECT_LT(waited, 3 * sim::clock::kSecond);
    // The late answer finds nobody waiting and is dropped quietly.
    TransportOf(a)->ReleaseHeld();
    Settle(a);
}

// The modem model answers here instead of the test, so this checks that the request means to the
// modem what the driver intended, not just that its bytes match.
TEST_F(RawRequestTest, DataPortBindingRoundTripWithTheModem)
{
    MiniportAdapter* a = MakeAdapter();
    UCHAR id = ObtainClientId(a, 0x30);
    ASSERT_NE(id, 0);
    a->RmuxGranted = 1;
    // Set by hand because a binding of a service other than 1 uses the adapter's mux id without
    // assigning one.
    a->VTMPMuxId = 0x83;
    EXPECT_EQ(MPRPX_BindClientToDataPortSync(a, &a->ClientId[0x30], 0x30, 0x21), STATUS_SUCCESS);
    Settle(a);
    std::optional<rpx::DataPortBinding> binding = modem_->dataFormat().Binding(id);
    ASSERT_TRUE(binding.has_value());
    // The modem has stored endpoint type 2, interface 4 and the mux id under the client id that
    // sent the request.
    EXPECT_EQ(*binding, (rpx::DataPortBinding{2, 4, 0x83}));
}

TEST_F(RawRequestTest, LowPowerMessageIsAnswered)
{
    MiniportAdapter* a = MakeAdapter();
    UCHAR id = ObtainClientId(a, 2);
    ASSERT_NE(id, 0);
    LONGLONG start = sim::clock::SinceBoot();
    MPRPX_SetLowPowerModeSync(a);
    EXPECT_LT(sim::clock::SinceBoot() - start, sim::clock::kSecond);
    EXPECT_EQ(modem_->dataFormat().OperatingMode(), std::optional<uint8_t>(7));
    std::vector<Bytes> sent = TransportOf(a)->Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The length at byte 1 is 0x10 = 16, the 17 bytes of the message without the leading 0x01. The
    // transaction bytes are copied from the message itself, since their value is not fixed here.
    // The last four bytes are TLV 0x01 with the one-byte mode 7.
    Bytes expected = {0x01, 0x10, 0x00, 0x00, 0x02, id, 0x00, sent[0][7], sent[0][8], 0x2E, 0x00, 0x04, 0x00,
                      0x01, 0x01, 0x00, 0x07};
    EXPECT_EQ(sent[0], expected);
    Settle(a);
}

TEST_F(RawRequestTest, LowPowerMessageWithoutClientIdIsNotSent)
{
    MiniportAdapter* a = MakeAdapter();
    LONGLONG start = sim::clock::SinceBoot();
    MPRPX_SetLowPowerModeSync(a);
    // Exact equality holds because the simulated clock must not move at all: without a client id
    // the call returns without waiting.
    EXPECT_EQ(sim::clock::SinceBoot(), start);
    EXPECT_EQ(TransportOf(a)->SentCount(), 0u);
}

class SilentLowPowerTest : public RpxTest
{
  protected:
    // Static because the profile is needed to construct the base class, before this object's own
    // part exists.
    static sim::modem::Profile Silent()
    {
        sim::modem::Profile p = sim::modem::BuiltInProfile();
        p.rpx.dataFormat.lowPowerAnswer = false;
        return p;
    }
    SilentLowPowerTest() : RpxTest(Silent()) {}
};

TEST_F(SilentLowPowerTest, LowPowerMessageWithoutAnswerReturnsAfterFourSeconds)
{
    MiniportAdapter* a = MakeAdapter();
    ASSERT_NE(ObtainClientId(a, 2), 0);
    LONGLONG start = sim::clock::SinceBoot();
    MPRPX_SetLowPowerModeSync(a);
    // The call's outcome shows only in the time it takes: it gives up between four and five
    // seconds after the start.
    LONGLONG waited = sim::clock::SinceBoot() - start;
    EXPECT_GE(waited, 4 * sim::clock::kSecond);
    EXPECT_LT(waited, 5 * sim::clock::kSecond);
    // Shows that the request did reach the modem, so the time was spent waiting for an answer and
    // not on a failed send.
    EXPECT_EQ(modem_->dataFormat().counters().lowPowerRequests, 1u);
}

TEST_F(RawRequestTest, ReleasedWaitersReturnAtOnce)
{
    MiniportAdapter* a = MakeAdapter();
    a->ClientId[0x1A] = 3;
    ModemTransport* t = TransportOf(a);
    t->SetAnswerMode(AnswerMode::Drop);
    NTSTATUS status = STATUS_PENDING;
    LONGLONG start = sim::clock::SinceBoot();
    sim::test::Thread waiter([&] { status = MPRPX_SetDataFormatSync(a); });
    // The release must not come before the request is out, or the test would not exercise a caller
    // that is waiting for its answer.
    ASSERT_TRUE(t->WaitUntil([&] { return t->SentCount() == 1; }));
    MPRPX_ReleaseSyncWaiters(a);
    waiter.Join();
    // A released waiter reports success although no answer came, so callers cannot take this
    // status as proof that the modem accepted the format.
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_LT(sim::clock::SinceBoot() - start, sim::clock::kSecond);
}

TEST_F(RawRequestTest, EventReportAndIndicationRegistrationBytes)
{
    AdapterSetup quiet;
    // Without the pump the messages stay in the queue, where their bytes can be read.
    quiet.startPump = false;
    MiniportAdapter* a = MakeAdapter(quiet);
    a->ClientId[1] = 0x12;
    a->RpxTransactionCounter = 0x40;
    // A null client pointer stands for the adapter's own client, here 0x12; a pointer to a
    // record's id sends under that id instead.
    MPRPX_SendDataEventReport(a, nullptr, 1);
    EXPECT_EQ(a->ChannelRateRequested, 1);
    UCHAR record = 0x44;
    MPRPX_SendDataEventReport(a, &record, 0);
    EXPECT_EQ(a->ChannelRateRequested, 1) << "a client record's report leaves the adapter's setting";
    MPRPX_SendDataRegisterIndications(a, nullptr, 1);
    MPRPX_SendDataRegisterIndications(a, &record, 0);
    std::vector<Bytes> q = Queued(a, &a->ControlSendQueue);
    ASSERT_EQ(q.size(), 4u);
    // The counter starts at 0x40 and is raised before use, so this message carries 0x41, and the
    // third one 0x43. TLV length 0x14 = 20 is 4 + 8 + 4 + 4, and the outer length 0x20 = 32 leaves
    // out the first of the 33 bytes.
    EXPECT_EQ(q[0], (Bytes{0x01, 0x20, 0x00, 0x00, 0x01, 0x12, 0x00, 0x41, 0x00, 0x01, 0x00, 0x14, 0x00, 0x10, 0x01,
                           0x00, 0x01, 0x11, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x01, 0x00, 0x01, 0x13,
                           0x01, 0x00, 0x01}));
    EXPECT_EQ(q[1][5], 0x44);
    // Byte 16 is the value of the first TLV (13 bytes of header and 3 of TLV head), which follows
    // the on/off argument.
    EXPECT_EQ(q[1][16], 0x00);
    EXPECT_EQ(q[2], (Bytes{0x01, 0x10, 0x00, 0x00, 0x01, 0x12, 0x00, 0x43, 0x00, 0x03, 0x00, 0x04, 0x00, 0x12, 0x01,
                           0x00, 0x01}));
    EXPECT_EQ(q[3][5], 0x44);
    EXPECT_EQ(q[3][16], 0x00);
}

TEST_F(RawRequestTest, RegistrationOfARecordWithoutIdIsNotQueued)
{
    AdapterSetup quiet;
    quiet.startPump = false;
    MiniportAdapter* a = MakeAdapter(quiet);
    a->ClientId[1] = 0x12;
    UCHAR none = 0;
    MPRPX_SendDataEventReport(a, &none, 1);
    MPRPX_SendDataRegisterIndications(a, &none, 1);
    // The adapter does have an id for service 1, so this also shows that a record without one does
    // not borrow it.
    EXPECT_EQ(a->ControlQueuedCount, 0);
    // The adapter's own registration without an id waits in the client-id queue.
    a->ClientId[1] = 0;
    MPRPX_SendDataRegisterIndications(a, nullptr, 1);
    EXPECT_EQ(Queued(a, &a->ClientIdWaitQueue).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Registration builders

Bytes Build(RPX_TLV_BUILDER* builder, MiniportAdapter* a, OidRequestRecord* record = nullptr)
{
    UCHAR message[64];
    // The filler makes the length check strict: a builder that returns 0 without storing a length
    // leaves 0xEEEE at offset 2 and fails. Offset 4 is where the TLVs begin.
    memset(message, 0xEE, sizeof(message));
    USHORT n = builder(a, record, message);
    EXPECT_EQ(RpxGet16(message + 2), n);
    return Bytes(message + 4, message + 4 + n);
}

TEST_F(RawRequestTest, DeviceEventReportDependsOnFamilyAndSimClient)
{
    // A SIM client in ClientId[11] drops TLVs 0x12 and 0x15 in every family. Without it family 2
    // always has them and family 1 only with the mark; family 0 gives the same bytes as family 1
    // without the mark.
    struct Case
    {
        const char* what;
        UCHAR family;
        UCHAR card;
        UCHAR mark;
        Bytes tlvs;
    } cases[] = {
        {"3gpp without sim client", 2, 0, 0, Tlv(0x14, {1}) + Tlv(0x12, {1}) + Tlv(0x15, {1})},
        {"3gpp with sim client", 2, 5, 0, Tlv(0x14, {1})},
        {"3gpp2 without mark", 1, 0, 0, Tlv(0x14, {1}) + Tlv(0x13, {1})},
        {"3gpp2 with mark", 1, 0, 1, Tlv(0x14, {1}) + Tlv(0x13, {1}) + Tlv(0x12, {1}) + Tlv(0x15, {1})},
        {"3gpp2 with mark and sim client", 1, 5, 1, Tlv(0x14, {1}) + Tlv(0x13, {1})},
        {"unknown family", 0, 0, 0, Tlv(0x14, {1}) + Tlv(0x13, {1})},
    };
    AdapterSetup quiet;
    quiet.startPump = false;
    MiniportAdapter* a = MakeAdapter(quiet);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // One adapter serves all cases, so all three inputs are set each time and nothing carries
        // over.
        a->NetworkFamily = c.family;
        a->ClientId[11] = c.card;
        a->Cdma3gpp2Mark = c.mark;
        EXPECT_EQ(Build(MPRPX_BuildDevEventReportTlv, a), c.tlvs);
    }
}

TEST_F(RawRequestTest, FixedRegistrationBuilders)
{
    AdapterSetup quiet;
    quiet.startPump = false;
    MiniportAdapter* a = MakeAdapter(quiet);
    EXPECT_EQ(Build(MPRPX_BuildNetRegisterIndicationsTlv, a), Tlv(0x13, {0}) + Tlv(0x18, {1}));
    EXPECT_EQ(Build(MPRPX_BuildCardRegisterEventsTlv, a), Tlv(0x01, U32(1)));
    EXPECT_EQ(Build(MPRPX_BuildSmsEventReportTlv, a), Tlv(0x10, {1}));
    EXPECT_EQ(Build(MPRPX_BuildDataMsg38Tlv, a), Tlv(0x01, U32(1)) + Tlv(0x10, {1}));
    EXPECT_EQ(Build(MPRPX_BuildModeOnlyLowPowerTlv, a), Tlv(0x01, {7}));
}

TEST_F(RawRequestTest, SetTagTakesTheIndexDirectlyOrFromTheListedTable)
{
    AdapterSetup quiet;
    quiet.startPump = false;
    MiniportAdapter* a = MakeAdapter(quiet);
    UCHAR input[16] = {};
    OidRequestRecord record;
    RtlZeroMemory(&record, sizeof(record));
    record.InformationBuffer = input;
    record.BufferLength = sizeof(input);
    a->SmsCurrentStorage = 1;
    a->SmsListedCount = 2;
    // Listed entries are five bytes apart, with the 32-bit message index first. Position 1
    // therefore reads offset 5 and gives 0x0B.
    RpxPut32(a->SmsListedTable + 0, 0x0A);
    RpxPut32(a->SmsListedTable + 5, 0x0B);
    // Flag 1 uses the value as the message index, flag 2 as a position in the listed table. Mode
    // 0xFF adds TLV 0x10, with 1 for family 2 and 0 for family 1. Position 2 in a list of two and
    // an input that ends inside the flag both give no TLVs.
    struct Case
    {
        const char* what;
        ULONG flag;
        ULONG value;
        UCHAR mode;
        UCHAR family;
        ULONG length;
        Bytes tlvs;
    } cases[] = {
        {"by index", 1, 0x33, 0, 2, 16, Tlv(0x01, Bytes{1} + U32(0x33) + Bytes{0})},
        {"by position", 2, 1, 0, 2, 16, Tlv(0x01, Bytes{1} + U32(0x0B) + Bytes{0})},
        {"mode tlv, 3gpp", 2, 0, 0xFF, 2, 16, Tlv(0x01, Bytes{1} + U32(0x0A) + Bytes{0}) + Tlv(0x10, {1})},
        {"mode tlv, 3gpp2", 1, 7, 0xFF, 1, 16, Tlv(0x01, Bytes{1} + U32(7) + Bytes{0}) + Tlv(0x10, {0})},
        {"position past the list", 2, 2, 0, 2, 16, {}},
        {"input too short for the flag", 1, 7, 0, 2, 11, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The flag is written in the short case too, so only BufferLength can make the builder
        // refuse it.
        RpxPut32(input + kRpxSmsReadFlagOffset, c.flag);
        a->SmsIndexValue = c.value;
        a->SmsMessageMode = c.mode;
        a->NetworkFamily = c.family;
        record.BufferLength = c.length;
        EXPECT_EQ(Build(MPRPX_BuildSmsSetTagTlv, a, &record), c.tlvs);
    }
    EXPECT_EQ(Build(MPRPX_BuildSmsSetTagTlv, a, nullptr), Bytes{});
}

} // namespace
} // namespace rpxtest

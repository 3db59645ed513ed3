// Data-format negotiation: the request's TLVs for the adapter's settings, what each answer grants,
// round trips through the modem model for each framing it may grant or refuse, time-outs and late
// answers.
#include "rpx_fixture.h"

#include <optional>

#include "sim/modem/rpxdataformat.h"

namespace rpxtest
{
namespace
{

namespace rpx = sim::modem::rpx;

// The settings that shape the request.
struct Settings
{
    // Every field starts at zero, so a case names just the settings it turns on, and Apply writes
    // the zeros for the rest.
    UCHAR qos = 0;
    UCHAR rawIp = 0;
    ULONG rmux = 0;
    ULONG mbimUl = 0;
    ULONG mbimDl = 0;
    ULONG mbim = 0;
    ULONG tlp = 0;
    ULONG dlTlp = 0;
    ULONG dlMaxPackets = 0;
    ULONG dlAggregationSize = 0;
    ULONG padding = 0;
    UCHAR epType = 0;
    UCHAR ifId = 0;
};

// Writes each field, zeros included. The table tests reuse one adapter for all their cases, so a
// setting skipped here would leak from one case into the next, such as the padding of 16 into a
// case that expects no padding TLV.
void Apply(MiniportAdapter* a, const Settings& s)
{
    a->QosWanted = s.qos;
    a->RawIpWanted = s.rawIp;
    a->VTMPEnableRMUXV1 = s.rmux;
    a->VTMPEnableMBIMUL = s.mbimUl;
    a->VTMPEnableMBIMDL = s.mbimDl;
    a->VTDriverEnableMBIM = s.mbim;
    a->VTMPEnableTLP = s.tlp;
    a->VTMPEnableDLTLP = s.dlTlp;
    a->VTDriverDLMaxPackets = s.dlMaxPackets;
    a->VTDriverDLAggregationSize = s.dlAggregationSize;
    a->VTMPRMUXDLMinPadding = s.padding;
    a->VTMPBindEPType = s.epType;
    a->VTMPBindIFId = s.ifId;
}

class DataFormatTest : public RpxTest
{
  protected:
    // The modem model is built from the profile inside the RpxTest constructor, so a derived
    // fixture that wants a different modem has to pass its profile here and cannot change it in
    // its own constructor body.
    explicit DataFormatTest(sim::modem::Profile profile = sim::modem::BuiltInProfile()) : RpxTest(std::move(profile))
    {
    }

    // Gives an adapter that may negotiate: without a client id for the data-format service both
    // request functions fail before sending. The id is fetched straight from the modem model, so
    // the transport's count of sent messages is still 0 afterwards.
    MiniportAdapter* Ready()
    {
        MiniportAdapter* a = MakeAdapter();
        EXPECT_NE(ObtainClientId(a, RpxServiceDataFormat), 0);
        return a;
    }

    // Runs the negotiation on a machine thread; the modem's answers are scripted by the test.
    struct Pending
    {
        // Stays STATUS_PENDING until the negotiation returns, which lets a test see that the call
        // is still waiting. The final value may be relied on after Join.
        NTSTATUS status = STATUS_PENDING;
        std::unique_ptr<sim::test::Thread> thread;
        void Join() { thread->Join(); }
    };
    // Starts the negotiation and returns once its request went out (*sent: that request).
    std::unique_ptr<Pending> Start(MiniportAdapter* a, Bytes* sent)
    {
        // The count is taken before the thread starts. Taken later, it could already include the
        // new request, and the wait below for before + 1 would run out.
        ModemTransport* t = TransportOf(a);
        size_t before = t->SentCount();
        auto p = std::make_unique<Pending>();
        // The thread writes through this raw pointer because ownership of the object passes to the
        // caller while the thread is still running. The object lives on the heap, so its address
        // survives that move.
        Pending* raw = p.get();
        // The lambda captures by value, since this function returns while the negotiation is still
        // waiting for its answer and references to its locals would dangle.
        p->thread = std::make_unique<sim::test::Thread>([=] { raw->status = MPRPX_SetDataFormatSync(a); });
        EXPECT_TRUE(t->WaitUntil([&] { return t->SentCount() == before + 1; }));
        *sent = t->Sent().back();
        return p;
    }
};

// Request bytes for each combination of settings: what follows the message id.
TEST_F(DataFormatTest, RequestCarriesTheTlvsOfTheSettings)
{
    // Expected TLVs in the order they are sent. 0x12 carries the uplink framing and is left out
    // when none is wanted, while 0x13 for the downlink is sent even as 0. With epType and ifId at
    // zero, 0x17 carries 2 and 4; set to 4 and 9, it carries those instead.
    struct Case
    {
        const char* what;
        Settings s;
        Bytes tlvs;
    } cases[] = {
        {"nothing enabled", {}, Tlv(0x10, {0}) + Tlv(0x13, U32(0)) + Tlv(0x17, U32(2) + U32(4))},
        {"rmux and mbim ul: rmux wins both ways", {.rmux = 1, .mbimUl = 1, .mbimDl = 1, .mbim = 1},
         Tlv(0x10, {0}) + Tlv(0x12, U32(5)) + Tlv(0x13, U32(5)) + Tlv(0x17, U32(2) + U32(4))},
        {"tlp only", {.tlp = 1},
         Tlv(0x10, {0}) + Tlv(0x12, U32(1)) + Tlv(0x13, U32(0)) + Tlv(0x17, U32(2) + U32(4))},
        {"tlp both ways", {.tlp = 1, .dlTlp = 1},
         Tlv(0x10, {0}) + Tlv(0x12, U32(1)) + Tlv(0x13, U32(1)) + Tlv(0x17, U32(2) + U32(4))},
        {"ncm", {.mbimUl = 1, .mbimDl = 1},
         Tlv(0x10, {0}) + Tlv(0x12, U32(2)) + Tlv(0x13, U32(2)) + Tlv(0x17, U32(2) + U32(4))},
        {"mbim downlink only", {.mbimDl = 1, .mbim = 1},
         Tlv(0x10, {0}) + Tlv(0x13, U32(3)) + Tlv(0x17, U32(2) + U32(4))},
        {"qos, raw ip, limits and endpoint", {.qos = 1, .rawIp = 1, .dlMaxPackets = 10, .dlAggregationSize = 8192,
                                              .epType = 4, .ifId = 9},
         Tlv(0x10, {1}) + Tlv(0x11, U32(2)) + Tlv(0x13, U32(0)) + Tlv(0x15, U32(10)) + Tlv(0x16, U32(8192)) +
             Tlv(0x17, U32(4) + U32(9)) + Tlv(0x18, U32(2))},
        {"rmux padding", {.rmux = 1, .padding = 16},
         Tlv(0x10, {0}) + Tlv(0x12, U32(5)) + Tlv(0x13, U32(5)) + Tlv(0x17, U32(2) + U32(4)) + Tlv(0x19, U32(16))},
        {"padding without rmux is not sent", {.padding = 16},
         Tlv(0x10, {0}) + Tlv(0x13, U32(0)) + Tlv(0x17, U32(2) + U32(4))},
    };
    MiniportAdapter* a = Ready();
    ModemTransport* t = TransportOf(a);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Apply(a, c.s);
        // The adapter and its transport are shared by all cases, so the sent list keeps growing
        // and each case compares with the count at its own start.
        size_t before = t->SentCount();
        EXPECT_EQ(MPRPX_SetDataFormatSync(a), STATUS_SUCCESS);
        std::vector<Bytes> sent = t->Sent();
        ASSERT_EQ(sent.size(), before + 1);
        const Bytes& m = sent.back();
        // 13 bytes come before the TLVs: one leading byte, a 2-byte length, flags, service, client
        // id, control byte, a 2-byte transaction id, then the message id and TLV length of 2 bytes
        // each. The reads below would run past a shorter message.
        ASSERT_GE(m.size(), 13u);
        EXPECT_EQ(m[4], 0x1A);
        EXPECT_EQ(m[5], a->ClientId[0x1A]);
        EXPECT_EQ(RpxGet16(m.data() + 9), 0x20);
        EXPECT_EQ(RpxGet16(m.data() + 11), c.tlvs.size());
        EXPECT_EQ(Bytes(m.begin() + 13, m.end()), c.tlvs);
        // The length field leaves out the leading byte. With nothing enabled the TLVs take 4 + 7 +
        // 11 = 22 bytes, so the message has 35 bytes and the field says 34.
        EXPECT_EQ(RpxGet16(m.data() + 1), m.size() - 1);
        // Lets the pump finish with this answer and post its reads again before the next case
        // changes the settings under it.
        Settle(a);
    }
}

TEST_F(DataFormatTest, NoClientIdSendsNothing)
{
    // MakeAdapter alone leaves the client id at zero. Both calls have to fail at once instead of
    // waiting for an answer, and nothing may reach the transport.
    MiniportAdapter* a = MakeAdapter();
    EXPECT_EQ(MPRPX_SetDataFormatSync(a), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(MPRPX_SendDataFormat2BSync(a), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TransportOf(a)->SentCount(), 0u);
}

// What one answer grants, applied to an adapter in a known state.
TEST_F(DataFormatTest, AnswerTlvsSetTheGrants)
{
    // Cases near a limit come in pairs: a TLP size of 1500 or 131071 is taken, 1499 and 131072
    // leave the 32768 in place. Values that arrive unasked, such as QoS without the setting, must
    // leave the adapter as it was.
    struct Case
    {
        const char* what;
        Settings s;
        Bytes answer; // TLVs behind the result
        // Optional, and run after the common reset, so what it sets is what the answer meets. It
        // builds states the reset cannot, such as a packet limit already changed from its default.
        std::function<void(MiniportAdapter*)> before;
        std::function<void(MiniportAdapter*)> check;
    } cases[] = {
        {"qos granted only when wanted", {.qos = 1}, Tlv(0x10, {1}), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->QosHeaderGranted, 1); }},
        {"qos not wanted", {}, Tlv(0x10, {1}), nullptr, [](MiniportAdapter* a) { EXPECT_EQ(a->QosHeaderGranted, 0); }},
        {"raw ip", {.rawIp = 1}, Tlv(0x11, U32(2)), nullptr, [](MiniportAdapter* a) { EXPECT_EQ(a->RawIpGranted, 1); }},
        {"ethernet", {.rawIp = 1}, Tlv(0x11, U32(1)), [](MiniportAdapter* a) { a->RawIpGranted = 1; },
         [](MiniportAdapter* a) { EXPECT_EQ(a->RawIpGranted, 0); }},
        {"rmux both ways", {.rmux = 1}, Tlv(0x12, U32(5)) + Tlv(0x13, U32(5)), nullptr,
         [](MiniportAdapter* a)
         {
             // A granted RMUX uplink also switches PerPacketSend on, so the two fields are checked
             // together here and in the refused case.
             EXPECT_EQ(a->RmuxGranted, 1);
             EXPECT_EQ(a->PerPacketSend, 1u);
         }},
        {"rmux refused uplink", {.rmux = 1}, Tlv(0x12, U32(0)) + Tlv(0x13, U32(0)), nullptr,
         [](MiniportAdapter* a)
         {
             EXPECT_EQ(a->RmuxGranted, 0);
             EXPECT_EQ(a->PerPacketSend, 0u);
         }},
        {"tlp uplink and downlink", {.tlp = 1, .dlTlp = 1}, Tlv(0x12, U32(1)) + Tlv(0x13, U32(1)), nullptr,
         [](MiniportAdapter* a)
         {
             EXPECT_EQ(a->TlpUplinkGranted, 1);
             EXPECT_EQ(a->TlpDownlinkGranted, 1);
         }},
        {"mbim answer counts only with mbim", {.mbimUl = 1, .mbimDl = 1}, Tlv(0x12, U32(3)) + Tlv(0x13, U32(3)),
         nullptr,
         [](MiniportAdapter* a)
         {
             // Without the MBIM switch these settings ask for framing 2, so an answer of 3 names a
             // framing that was not requested and must grant nothing in either direction.
             EXPECT_EQ(a->NcmUplinkGranted, 0);
             EXPECT_EQ(a->NcmDownlinkGranted, 0);
         }},
        {"mbim with mbim", {.mbimUl = 1, .mbimDl = 1, .mbim = 1}, Tlv(0x12, U32(3)) + Tlv(0x13, U32(3)), nullptr,
         [](MiniportAdapter* a)
         {
             // The same two Ncm fields record a grant of framing 2 or of framing 3; there is no
             // separate MBIM field to look at.
             EXPECT_EQ(a->NcmUplinkGranted, 1);
             EXPECT_EQ(a->NcmDownlinkGranted, 1);
         }},
        {"signature", {}, Tlv(0x14, U32(0x12345678)), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->NdpSignature, 0x12345678u); }},
        {"zero signature ignored", {}, Tlv(0x14, U32(0)), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->NdpSignature, kMpNdpSignatureMbim); }},
        {"max packets while default", {}, Tlv(0x17, U32(40)), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->VTDriverTLPMaxPackets, 40u); }},
        {"max packets configured", {}, Tlv(0x17, U32(40)), [](MiniportAdapter* a) { a->VTDriverTLPMaxPackets = 20; },
         [](MiniportAdapter* a) { EXPECT_EQ(a->VTDriverTLPMaxPackets, 20u); }},
        {"tlp size 1499", {}, Tlv(0x18, U32(1499)), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->VTDriverTLPSize, 32768u); }},
        {"tlp size 131072", {}, Tlv(0x18, U32(131072)), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->VTDriverTLPSize, 32768u); }},
        {"tlp size 1500", {}, Tlv(0x18, U32(1500)), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->VTDriverTLPSize, 1500u); }},
        {"tlp size 131071", {}, Tlv(0x18, U32(131071)), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->VTDriverTLPSize, 131071u); }},
        {"tlp size 4096 only from the default", {}, Tlv(0x18, U32(4096)),
         [](MiniportAdapter* a) { a->VTDriverTLPSize = 16384; },
         [](MiniportAdapter* a) { EXPECT_EQ(a->VTDriverTLPSize, 16384u); }},
        {"qos header format when wanted", {.qos = 1}, Tlv(0x19, U32(2)), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->QosHeaderFormat, 2u); }},
        {"qos header format not wanted", {}, Tlv(0x19, U32(2)), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->QosHeaderFormat, 0u); }},
        {"rmux padding", {.rmux = 1}, Tlv(0x1A, U32(32)), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->VTMPRMUXDLMinPadding, 32u); }},
        {"rmux padding past its range", {.rmux = 1, .padding = 8}, Tlv(0x1A, U32(65)), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->VTMPRMUXDLMinPadding, 8u); }},
        {"short values are ignored", {.rmux = 1}, Tlv(0x12, {5}) + Tlv(0x18, {0x00, 0x10}), nullptr,
         [](MiniportAdapter* a)
         {
             // Both values would count at full width: 5 grants RMUX, and the bytes 00 10 read as
             // 4096, a size the default gives way to. So it is their length of one and two bytes,
             // not their content, that has to make them ignored.
             EXPECT_EQ(a->RmuxGranted, 0);
             EXPECT_EQ(a->VTDriverTLPSize, 32768u);
         }},
        {"unknown tlvs ignored", {.qos = 1}, Tlv(0x30, U32(7)) + Tlv(0x10, {1}), nullptr,
         [](MiniportAdapter* a) { EXPECT_EQ(a->QosHeaderGranted, 1); }},
    };
    MiniportAdapter* a = Ready();
    ModemTransport* t = TransportOf(a);
    // The model still handles each request, but its own answer is thrown away, so the injected
    // answer is the one that decides the grants.
    t->SetAnswerMode(AnswerMode::Drop);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Apply(a, c.s);
        // One adapter serves all cases, so grants left by the previous case are cleared first.
        // Otherwise a case that expects 1 could pass without its answer having done anything.
        a->QosHeaderGranted = a->RawIpGranted = a->RmuxGranted = 0;
        a->NcmUplinkGranted = a->NcmDownlinkGranted = a->TlpUplinkGranted = a->TlpDownlinkGranted = 0;
        a->PerPacketSend = 0;
        a->NdpSignature = kMpNdpSignatureMbim;
        // These two are the defaults MakeAdapter sets, and some answers count just against them:
        // 40 packets replace 15 but not a configured 20, and a size of 4096 replaces 32768 but not
        // 16384.
        a->VTDriverTLPMaxPackets = 15;
        a->VTDriverTLPSize = 32768;
        a->QosHeaderFormat = 0;
        if (c.before)
            c.before(a);
        Bytes sent;
        auto p = Start(a, &sent);
        // The answer copies client id and transaction from the captured request, as the wait ends
        // on a match of both. The result TLV of four zero bytes reports success.
        t->Inject(AnswerTo(sent, {{0x20, Tlv(0x02, {0, 0, 0, 0}) + c.answer}}));
        p->Join();
        EXPECT_EQ(p->status, STATUS_SUCCESS);
        // Runs before Settle on purpose: the grants have to be in place by the time the
        // negotiation returns, because its caller reads them right away.
        c.check(a);
        Settle(a);
    }
}

// STATUS_SUCCESS from the negotiation means that an answer came, not that anything was granted.
// Callers have to look at the grant fields to learn the outcome.
TEST_F(DataFormatTest, ErrorAnswerGrantsNothingButEndsTheWait)
{
    MiniportAdapter* a = Ready();
    ModemTransport* t = TransportOf(a);
    t->SetAnswerMode(AnswerMode::Drop);
    Apply(a, {.rmux = 1});
    Bytes sent;
    auto p = Start(a, &sent);
    // The RMUX grants sit behind a result whose first 16-bit value is 1. They are well formed, so
    // the failed result alone has to keep them from being applied.
    t->Inject(AnswerTo(sent, {{0x20, Tlv(0x02, {1, 0, 0x47, 0}) + Tlv(0x12, U32(5)) + Tlv(0x13, U32(5))}}));
    p->Join();
    EXPECT_EQ(p->status, STATUS_SUCCESS);
    EXPECT_EQ(a->RmuxGranted, 0);
}

TEST_F(DataFormatTest, AnswerOfAnotherTransactionOrClientDoesNotEndTheWait)
{
    MiniportAdapter* a = Ready();
    ModemTransport* t = TransportOf(a);
    t->SetAnswerMode(AnswerMode::Drop);
    Apply(a, {.rmux = 1});
    Bytes sent;
    auto p = Start(a, &sent);
    // Bytes 7 and 8 hold the transaction id, low byte first, and byte 5 the client id. The three
    // answers below each get exactly one of the two wrong.
    USHORT tid = RpxGet16(sent.data() + 7);
    Bytes grant = Tlv(0x02, {0, 0, 0, 0}) + Tlv(0x12, U32(5));
    t->Inject(Response(0x1A, sent[5], (USHORT)(tid + 1), {{0x20, grant}}));
    t->Inject(Response(0x1A, (UCHAR)(sent[5] + 1), tid, {{0x20, grant}}));
    // 0xFF is the broadcast client id: such a message may reach every client, yet it does not
    // answer this request even with the right transaction.
    t->Inject(Response(0x1A, 0xFF, tid, {{0x20, grant}}));
    // Waits until the pump has dispatched all three messages; checked earlier, RmuxGranted could
    // be 0 simply because nothing had been read yet.
    Settle(a);
    EXPECT_EQ(a->RmuxGranted, 0);
    p->Join(); // the 5 s run out
    EXPECT_EQ(p->status, STATUS_TIMEOUT);
}

TEST_F(DataFormatTest, NoAnswerTimesOutAfterFiveSecondsAndALateAnswerChangesNothing)
{
    MiniportAdapter* a = Ready();
    ModemTransport* t = TransportOf(a);
    Apply(a, {.rmux = 1, .tlp = 1});
    // Hold keeps the model's real answer to this request back, so that it can be delivered after
    // the request was given up.
    t->SetAnswerMode(AnswerMode::Hold);
    LONGLONG start = sim::clock::SinceBoot();
    EXPECT_EQ(MPRPX_SetDataFormatSync(a), STATUS_TIMEOUT);
    LONGLONG waited = sim::clock::SinceBoot() - start;
    // The lower bound proves that the full five seconds were waited, and the upper one leaves a
    // second for scheduling.
    EXPECT_GE(waited, 5 * sim::clock::kSecond);
    EXPECT_LT(waited, 6 * sim::clock::kSecond);
    ASSERT_EQ(t->HeldCount(), 1u);
    // The bring-up retries without RMUX and is answered; then the first answer arrives.
    Apply(a, {.tlp = 1});
    // Changing the mode does not release what is already held, so the answer to the second request
    // overtakes the answer to the first.
    t->SetAnswerMode(AnswerMode::Deliver);
    Bytes late;
    {
        EXPECT_EQ(MPRPX_SetDataFormatSync(a), STATUS_SUCCESS);
        Settle(a);
        EXPECT_EQ(a->TlpUplinkGranted, 1);
        EXPECT_EQ(a->RmuxGranted, 0);
    }
    // It grants RMUX (5) on the uplink, which would take the TLP grant of the answered request away.
    t->ReleaseHeld();
    // ReleaseHeld just hands the bytes to a pending read. The pump dispatches them on its own
    // thread, so the unchanged grants prove something only after this wait.
    Settle(a);
    EXPECT_EQ(a->TlpUplinkGranted, 1) << "a late answer to an abandoned request must not change the grants";
    EXPECT_EQ(a->RmuxGranted, 0);
}

TEST_F(DataFormatTest, ConcurrentSynchronousRequestsEachWaitForTheirOwnAnswer)
{
    MiniportAdapter* a = Ready();
    ModemTransport* t = TransportOf(a);
    // Service 1 gets a made-up client id, which is enough here because the test writes the
    // binding's answer itself and the model's answer is dropped.
    a->ClientId[1] = 0x31;
    Apply(a, {.rmux = 1});
    t->SetAnswerMode(AnswerMode::Drop);
    Bytes request;
    auto format = Start(a, &request);
    NTSTATUS bind = STATUS_PENDING;
    sim::test::Thread binder([&] { bind = MPRPX_BindClientToDataPortSync(a, &a->ClientId[1], 1, 0xA2); });
    // The second message must be the binding request: the first was sent in Start, and the client
    // id was obtained without the transport. The next line takes the last message sent and depends
    // on this order.
    ASSERT_TRUE(t->WaitUntil([&] { return t->SentCount() == 2; }));
    // The binding is answered first: the data-format request keeps waiting.
    t->Inject(AnswerTo(t->Sent().back(), {{0xA2, Tlv(0x02, {0, 0, 0, 0})}}));
    binder.Join();
    EXPECT_EQ(bind, STATUS_SUCCESS);
    Settle(a);
    // The binding's answer has been dispatched by now, so a status still pending shows that it did
    // not wake the other waiter.
    EXPECT_EQ(format->status, STATUS_PENDING);
    // Uses the request saved by Start, since the last message sent is now the binding request with
    // another client id and transaction.
    t->Inject(AnswerTo(request, {{0x20, Tlv(0x02, {0, 0, 0, 0}) + Tlv(0x12, U32(5)) + Tlv(0x13, U32(5))}}));
    format->Join();
    EXPECT_EQ(format->status, STATUS_SUCCESS);
    EXPECT_EQ(a->RmuxGranted, 1);
}

TEST_F(DataFormatTest, LargerAggregateSizeIsRefusedOnceBuffersExist)
{
    MiniportAdapter* a = Ready();
    ModemTransport* t = TransportOf(a);
    t->SetAnswerMode(AnswerMode::Drop);
    // A bare list entry is enough to make the aggregation list non-empty, which stands for buffers
    // already allocated at the current size. It is not a real buffer and must not be used as one.
    LIST_ENTRY fakeBuffer;
    InsertTailList(&a->AggregationList, &fakeBuffer);
    for (ULONG granted : {65536u, 4096u})
    {
        SCOPED_TRACE(granted);
        // Restored for each round, because the size is compared with the one in force and each
        // round is meant to start from 32768.
        a->VTDriverTLPSize = 32768;
        Bytes sent;
        auto p = Start(a, &sent);
        t->Inject(AnswerTo(sent, {{0x20, Tlv(0x02, {0, 0, 0, 0}) + Tlv(0x18, U32(granted))}}));
        p->Join();
        // 65536 lies inside the accepted range but is above 32768, so the size stays. 4096 still
        // fits the existing buffers and is taken.
        EXPECT_EQ(a->VTDriverTLPSize, granted < 32768 ? granted : 32768u);
        Settle(a);
    }
    // The entry lives on this function's stack while the adapter lives until the fixture ends, so
    // it has to leave the list before teardown walks it.
    RemoveEntryList(&fakeBuffer);
}

TEST_F(DataFormatTest, FlowControlMessageIsAnsweredAndOnlyTraced)
{
    MiniportAdapter* a = Ready();
    Apply(a, {.rmux = 1});
    ASSERT_EQ(MPRPX_SetDataFormatSync(a), STATUS_SUCCESS);
    Settle(a);
    // RMUX is granted first so that the last check can show the flow-control exchange leaves an
    // existing grant alone.
    ASSERT_EQ(a->RmuxGranted, 1);
    EXPECT_EQ(MPRPX_SendDataFormat2BSync(a), STATUS_SUCCESS);
    Settle(a);
    EXPECT_TRUE(modem_->dataFormat().FlowControlOn());
    std::vector<Bytes> sent = TransportOf(a)->Sent();
    // From offset 9 on: message id 0x002B, a TLV length of 4, then TLV 0x10 with length 1 and
    // value 1. The bytes before it hold the client id and transaction, which vary.
    EXPECT_EQ(Bytes(sent.back().begin() + 9, sent.back().end()),
              (Bytes{0x2B, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x01}));
    EXPECT_EQ(a->RmuxGranted, 1);
}

TEST_F(DataFormatTest, CompoundAnswerIsReadMessageByMessage)
{
    MiniportAdapter* a = Ready();
    ModemTransport* t = TransportOf(a);
    t->SetAnswerMode(AnswerMode::Drop);
    Apply(a, {.qos = 1, .rmux = 1});
    Bytes sent;
    auto p = Start(a, &sent);
    Bytes ok = Tlv(0x02, {0, 0, 0, 0});
    // One packet with three messages for the same transaction. The RMUX grant is in the first and
    // the QoS grant in the last, with another message id between them, so a reader that stops
    // early or gives up at 0x2B misses the QoS grant.
    t->Inject(AnswerTo(sent, {{0x20, ok + Tlv(0x12, U32(5))}, {0x2B, ok}, {0x20, ok + Tlv(0x10, {1})}}, true));
    p->Join();
    EXPECT_EQ(a->RmuxGranted, 1);
    EXPECT_EQ(a->QosHeaderGranted, 1);
}

// ---------------------------------------------------------------------------------------------
// Round trips through the modem model, per framing policy.

struct Negotiation
{
    // Also the source of the test's name, so two entries must differ in more than spaces and
    // punctuation.
    const char* what;
    // Changes a copy of the built-in profile before the modem is built from it. It may be left
    // empty to use the profile unchanged.
    std::function<void(sim::modem::Profile&)> profile;
    Settings s;
    std::function<void(MiniportAdapter*)> check;
};

class DataFormatModemTest : public DataFormatTest, public ::testing::WithParamInterface<Negotiation>
{
  protected:
    static sim::modem::Profile ProfileFor(const Negotiation& n)
    {
        sim::modem::Profile p = sim::modem::BuiltInProfile();
        // Calling an empty std::function throws, hence the test.
        if (n.profile)
            n.profile(p);
        return p;
    }
    // GetParam is static and GoogleTest sets the parameter before it constructs the fixture, so it
    // can be used here although the parameter base is not constructed yet.
    DataFormatModemTest() : DataFormatTest(ProfileFor(GetParam())) {}
};

TEST_P(DataFormatModemTest, NegotiatesWithTheModem)
{
    const Negotiation& n = GetParam();
    MiniportAdapter* a = Ready();
    a->NdpSignature = kMpNdpSignatureMbim;
    Apply(a, n.s);
    // A refusal, even one reported as an error, is still an answer, so success is expected for
    // every entry and the entry's own check tells them apart.
    EXPECT_EQ(MPRPX_SetDataFormatSync(a), STATUS_SUCCESS);
    Settle(a);
    n.check(a);
    std::optional<rpx::DataFormatGrant> g = modem_->dataFormat().Granted();
    // The model need not hold a grant after the exchange, so the interface is compared just when
    // there is one. 4 is the number the request carries while ifId is zero.
    if (g)
    {
        EXPECT_EQ(g->interfaceId, 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Framings, DataFormatModemTest,
    ::testing::Values(
        Negotiation{"rmux granted",
                    [](sim::modem::Profile& p) { p.rpx.dataFormat.rmuxPadding = 24; },
                    {.rmux = 1},
                    [](MiniportAdapter* a)
                    {
                        EXPECT_EQ(a->RmuxGranted, 1);
                        // The settings ask for no padding, so 24 can have come from the modem's
                        // answer alone.
                        EXPECT_EQ(a->VTMPRMUXDLMinPadding, 24u);
                    }},
        Negotiation{"rmux refused",
                    [](sim::modem::Profile& p) { p.rpx.framings.rmux = false; },
                    {.rmux = 1},
                    [](MiniportAdapter* a) { EXPECT_EQ(a->RmuxGranted, 0); }},
        Negotiation{"rmux refused with an error",
                    [](sim::modem::Profile& p)
                    {
                        // Both lines are needed: the first makes the modem refuse RMUX, the second
                        // makes it refuse with an error result instead of a successful answer.
                        p.rpx.framings.rmux = false;
                        p.rpx.dataFormat.refusal = sim::modem::DataFormatRefusal::Error;
                    },
                    {.rmux = 1},
                    [](MiniportAdapter* a) { EXPECT_EQ(a->RmuxGranted, 0); }},
        Negotiation{"ncm both ways with signature",
                    [](sim::modem::Profile& p) { p.rpx.dataFormat.ndpSignature = 0x50444E56; },
                    {.mbimUl = 1, .mbimDl = 1},
                    [](MiniportAdapter* a)
                    {
                        EXPECT_EQ(a->NcmUplinkGranted, 1);
                        EXPECT_EQ(a->NcmDownlinkGranted, 1);
                        EXPECT_EQ(a->NdpSignature, 0x50444E56u);
                    }},
        Negotiation{"mbim not offered",
                    [](sim::modem::Profile& p) { p.rpx.dataFormat.mbim = false; },
                    {.mbimUl = 1, .mbimDl = 1, .mbim = 1},
                    [](MiniportAdapter* a)
                    {
                        // With the MBIM switch on, the request asks for framing 3 both ways. The
                        // modem does not offer it, and the driver must not take the similar
                        // framing 2 as granted instead.
                        EXPECT_EQ(a->NcmUplinkGranted, 0);
                        EXPECT_EQ(a->NcmDownlinkGranted, 0);
                    }},
        Negotiation{"ntb refused",
                    [](sim::modem::Profile& p) { p.rpx.framings.ntb16 = false; },
                    {.mbimUl = 1, .mbimDl = 1},
                    [](MiniportAdapter* a) { EXPECT_EQ(a->NcmUplinkGranted, 0); }},
        Negotiation{"tlp both ways with sizes",
                    [](sim::modem::Profile& p)
                    {
                        p.rpx.dataFormat.tlpMaxPackets = 30;
                        p.rpx.dataFormat.tlpSize = 16384;
                    },
                    {.tlp = 1, .dlTlp = 1},
                    [](MiniportAdapter* a)
                    {
                        EXPECT_EQ(a->TlpUplinkGranted, 1);
                        EXPECT_EQ(a->TlpDownlinkGranted, 1);
                        // 30 and 16384 replace the defaults of 15 and 32768 that MakeAdapter sets;
                        // had the adapter held other values, the answer might have been ignored.
                        EXPECT_EQ(a->VTDriverTLPMaxPackets, 30u);
                        EXPECT_EQ(a->VTDriverTLPSize, 16384u);
                    }},
        Negotiation{"tlp downlink refused",
                    [](sim::modem::Profile& p) { p.rpx.framings.downlinkTlp = false; },
                    {.tlp = 1, .dlTlp = 1},
                    [](MiniportAdapter* a)
                    {
                        // The two directions are granted separately, so a refused downlink leaves
                        // the uplink grant standing.
                        EXPECT_EQ(a->TlpUplinkGranted, 1);
                        EXPECT_EQ(a->TlpDownlinkGranted, 0);
                    }},
        Negotiation{"raw ip and qos header",
                    [](sim::modem::Profile& p) { p.rpx.dataFormat.qosHeaderFormat = 2; },
                    {.qos = 1, .rawIp = 1},
                    [](MiniportAdapter* a)
                    {
                        EXPECT_EQ(a->RawIpGranted, 1);
                        EXPECT_EQ(a->QosHeaderGranted, 1);
                        EXPECT_EQ(a->QosHeaderFormat, 2u);
                    }},
        Negotiation{"ethernet only, no qos",
                    [](sim::modem::Profile& p)
                    {
                        p.rpx.framings.rawIp = false;
                        p.rpx.framings.qosHeader = false;
                    },
                    {.qos = 1, .rawIp = 1},
                    [](MiniportAdapter* a)
                    {
                        EXPECT_EQ(a->RawIpGranted, 0);
                        EXPECT_EQ(a->QosHeaderGranted, 0);
                    }}),
    [](const ::testing::TestParamInfo<Negotiation>& info)
    {
        std::string name = info.param.what;
        // GoogleTest allows just letters, digits and underscores in these names: "ethernet only,
        // no qos" becomes ethernet_only__no_qos. The cast keeps a negative char from reaching
        // isalnum, which is undefined for it.
        for (char& c : name)
            if (!isalnum((unsigned char)c))
                c = '_';
        return name;
    });

class SilentModemTest : public DataFormatTest
{
  protected:
    // Static, because it runs while the base class is still waiting for its constructor argument.
    static sim::modem::Profile Silent()
    {
        sim::modem::Profile p = sim::modem::BuiltInProfile();
        p.rpx.dataFormat.answer = false;
        return p;
    }
    SilentModemTest() : DataFormatTest(Silent()) {}
};

TEST_F(SilentModemTest, ModemThatNeverAnswersTimesOut)
{
    MiniportAdapter* a = Ready();
    EXPECT_EQ(MPRPX_SetDataFormatSync(a), STATUS_TIMEOUT);
    EXPECT_EQ(MPRPX_SendDataFormat2BSync(a), STATUS_TIMEOUT);
    // The counters show that both requests reached the modem, so the time-outs come from missing
    // answers and not from failed sends. A count of exactly one also rules out a hidden resend.
    EXPECT_EQ(modem_->dataFormat().counters().setRequests, 1u);
    EXPECT_EQ(modem_->dataFormat().counters().flowControlRequests, 1u);
}

} // namespace
} // namespace rpxtest

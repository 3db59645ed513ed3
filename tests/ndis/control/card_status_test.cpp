// The SIM card service: the card status parse, the transparent read requests, the ICCID and IMSI
// conversions of the file contents, and the card status answer and indication for the ready-state
// chain, PIN queries and lists and the modem's own reports.
#include "pin_fixture.h"

#include <cstring>

namespace rpxtest
{
namespace
{

// Both reads are the same message, 0x20, so this constant equals kIccidRead and comparing sent
// requests cannot tell which file was asked for. The name tells the reader which one a row means;
// TransparentReadRequestsAreExact is where the two are told apart, by their TLVs.
const Sent kImsiRead = {RpxServiceCard, 0x20};
const Sent kIccidRead = {RpxServiceCard, 0x20};

// The fields stand in the order of the output arguments of MPRPX_ParseCardStatus, and the test
// rows fill them by position. Reordering them would silently change what each row expects.
struct Parsed
{
    // As the expected rows show, card is 0xFF when the answer gave no card state, while the PIN
    // fields are 0 when they could not be read.
    UCHAR card, pin1, pin1Left, puk1Left, pin2, pin2Left, puk2Left;
    bool operator==(const Parsed&) const = default;
};

// Wraps the TLVs in a whole packet and finds the message with MPRPX_NextMessage, so that the
// parser gets a message pointer just as it would from a received packet.
Parsed Parse(MiniportAdapter* a, PinTest& t, const Bytes& tlvs)
{
    Bytes packet = Response(RpxServiceCard, 1, 7, {{0x2F, tlvs}});
    ULONG position = 0;
    const UCHAR* m = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
    // No row expects 0x55, so an output that the parser leaves unwritten fails the comparison
    // instead of passing as a zero. The same happens when no message is found.
    Parsed p = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    EXPECT_NE(m, nullptr);
    if (m != nullptr)
    {
        // The parser is expected to return true even for a missing or cut TLV; what it could not
        // read shows only in the output values.
        EXPECT_TRUE(MPRPX_ParseCardStatus(a, m, &p.card, &p.pin1, &p.pin1Left, &p.puk1Left, &p.pin2, &p.pin2Left,
                                          &p.puk2Left));
    }
    return p;
}

TEST_F(PinTest, CardStatusParse)
{
    // Each PIN is {state, PIN attempts left, PUK attempts left}: {1, 3, 10} comes back as pin1 =
    // 1, pin1Left = 3, puk1Left = 10. PIN1 and PIN2 get different numbers so that a mix-up shows.
    CardStatusFields plain;
    plain.pin1 = {1, 3, 10};
    plain.pin2 = {3, 2, 9};
    CardStatusFields cardPin = plain;
    cardPin.cardPin = {4, 0, 8};
    // With this flag set, PIN1 is taken from the card-level entry {4, 0, 8} instead of the
    // application's {1, 3, 10}. PIN2 still comes from the application, {3, 2, 9}.
    cardPin.cardPinIsPin1 = 1;
    CardStatusFields aid = plain;
    // The seven id bytes sit before the PIN fields and push them back. The expected PINs equal
    // those of the plain row, so the parser has to add the id's length to its offsets.
    aid.aid = {0xA0, 0x00, 0x00, 0x00, 0x87, 0x10, 0x02};
    aid.statusWord = 2;
    CardStatusFields absent = plain;
    // Only the card state differs from the plain value. In the "last TLV wins" row it follows a
    // value with status word 2, and the expected result, card 0 and word 0, comes wholly from this
    // later one.
    absent.card = 0;
    Bytes whole = CardStatusValue(plain);
    struct Case
    {
        const char* name;
        Bytes tlvs;
        Parsed want;
        // The value of CardStatusWord after the parse. It is stored even when the rest is cut off:
        // the value {2, 0, 1} gives word 2 with no card state.
        USHORT statusWord;
    } cases[] = {
        {"application PINs", Result() + Tlv(0x10, whole), {1, 1, 3, 10, 3, 2, 9}, 0},
        {"card-level PIN stands for PIN1", Result() + Tlv(0x10, CardStatusValue(cardPin)), {1, 4, 0, 8, 3, 2, 9}, 0},
        {"application id shifts the PINs", Result() + Tlv(0x10, CardStatusValue(aid)), {1, 1, 3, 10, 3, 2, 9}, 2},
        {"last TLV wins", Result() + Tlv(0x10, CardStatusValue(aid)) + Tlv(0x10, CardStatusValue(absent)),
         {0, 1, 3, 10, 3, 2, 9}, 0},
        {"no card status TLV", Result() + Tlv(0x11, whole), {0xFF, 0, 0, 0, 0, 0, 0}, 0x1234},
        {"too short for the PINs", Result() + Tlv(0x10, Bytes(whole.begin(), whole.end() - 1)), {1, 0, 0, 0, 0, 0, 0},
         0},
        {"application id past the end",
         Result() + Tlv(0x10, [&] {
             Bytes v = whole;
             // Byte 21 is the length of the application id in this layout. With 0xFF the id would
             // run past the value, so the PIN fields after it cannot be located: they stay 0,
             // while the card state before it is still 1.
             v[21] = 0xFF;
             return v;
         }()),
         {1, 0, 0, 0, 0, 0, 0}, 0},
        {"status word only", Result() + Tlv(0x10, {2, 0, 1}), {0xFF, 0, 0, 0, 0, 0, 0}, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        // A starting value that no TLV here carries. It must survive when there is no card status
        // TLV, and be overwritten in the other rows, also by 0.
        a->CardStatusWord = 0x1234;
        EXPECT_EQ(Parse(a, *this, c.tlvs), c.want);
        EXPECT_EQ(a->CardStatusWord, c.statusWord);
    }
}

TEST_F(PinTest, TransparentReadRequestsAreExact)
{
    MiniportAdapter* a = Quiet();
    PinRecord r(OID_WWAN_READY_INFO);
    // The builder runs inside MPRPX_QueueRequest, so its effects on the adapter can be checked
    // right after the call. The ICCID builder sets CardIccidReadMark to 1 and the IMSI builder
    // clears it, so the mark describes only the read built last.
    ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceCard, 0x20, MPRPX_BuildCardReadIccidTlv, 0), 0u);
    EXPECT_EQ(a->CardIccidReadMark, 1);
    a->CardStatusWord = 0;
    ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceCard, 0x20, MPRPX_BuildCardReadImsiTlv, 0), 0u);
    EXPECT_EQ(a->CardIccidReadMark, 0);
    // The status word kept from the last card status picks the path of the IMSI file. Words 0 and
    // 2 give requests that differ in a single byte, 0xFF against 0x20 in front of 0x7F.
    a->CardStatusWord = 2;
    ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceCard, 0x20, MPRPX_BuildCardReadImsiTlv, 0), 0u);
    std::vector<Bytes> sent = r.Messages();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(TlvsOf(sent[0]), (Bytes{0x01, 0x02, 0x00, 0x06, 0x00, 0x02, 0x05, 0x00, 0xE2, 0x2F, 0x02, 0x00, 0x3F,
                                      0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(TlvsOf(sent[1]), (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x02, 0x07, 0x00, 0x07, 0x6F, 0x04, 0x00, 0x3F,
                                      0xFF, 0x7F, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(TlvsOf(sent[2]), (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x02, 0x07, 0x00, 0x07, 0x6F, 0x04, 0x00, 0x3F,
                                      0x20, 0x7F, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // Each read remembers its transaction id for the answer.
    EXPECT_EQ(a->CardIccidReadTransaction, RpxGet16(sent[0].data() + kRpxTransactionOffset));
    // Two IMSI reads went out, and the adapter holds the id of the later one, sent[2], not that of
    // sent[1].
    EXPECT_EQ(a->CardImsiReadTransaction, RpxGet16(sent[2].data() + kRpxTransactionOffset));
}

// The file bytes follow their own 16-bit little-endian count inside TLV 0x11: 20 bytes are
// preceded by 0x14 0x00, so the TLV is 22 bytes long. Rows that need a wrong count build the TLV
// by hand instead.
Bytes Content(const Bytes& bytes)
{
    return Result() + Tlv(0x11, Bytes{(UCHAR)bytes.size(), (UCHAR)(bytes.size() >> 8)} + bytes);
}

TEST_F(PinTest, FileContentConversions)
{
    struct Case
    {
        const char* name;
        // Picks the conversion: 1 treats the content as an ICCID, 0 as an IMSI.
        UCHAR iccidMark;
        Bytes tlvs;
        // Each byte gives its low half first: 0x98 becomes "89", and 0xF1 becomes "1F", as an
        // ICCID does not stop at the filler. Twenty bytes of 0x11 would give 40 digits, of which
        // the cache keeps 30.
        std::string iccid; // IccidText after
        // The first byte counts the bytes that follow, and the low half of the second is no digit:
        // 0x08 0x29 0x80 0x01 starts "20810". Eight bytes thus give 15 digits, or 14 if the last
        // high half is F. If fewer bytes follow than counted, the content is cached unconverted.
        // "\x08" stands apart from "34" because a hex escape would swallow those digits.
        std::string imsi;  // IMSI cache after
    } cases[] = {
        {"ICCID", 1, Content({0x98, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32, 0x54, 0x76}), "89012345678901234567",
         "old"},
        {"ICCID with hex digits", 1, Content({0x98, 0xF1, 0xAB}), "891FBA", "old"},
        {"ICCID longer than its cache is cut", 1, Content(Bytes(20, 0x11)), std::string(30, '1'), "old"},
        {"IMSI of 15 digits", 0, Content({0x08, 0x29, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10}), "", "208100000000001"},
        {"IMSI of 14 digits ends at the filler", 0, Content({0x08, 0x29, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF0}), "",
         "20810000000000"},
        {"IMSI shorter than announced is taken raw", 0, Content({0x08, 0x33, 0x34}), "", "\x08" "34"},
        {"IMSI one byte short is taken raw", 0, Content({0x03, 0x29, 0x80}), "", "\x03\x29\x80"},
        {"content longer than its TLV", 0, Result() + Tlv(0x11, Bytes{0x20, 0x00, 0x08, 0x29}), "", "old"},
        {"content length cut", 1, Result() + Tlv(0x11, Bytes{0x04}), "", "old"},
        {"empty content", 1, Content({}), "", "old"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        // A known old value shows which cache the parse touched: it must stay for an ICCID and for
        // content that is cut or empty.
        CacheText(a, MpIdentityImsi, "old");
        a->CardIccidReadMark = c.iccidMark;
        Bytes packet = Response(RpxServiceCard, 1, 7, {{0x20, c.tlvs}});
        ULONG position = 0;
        const UCHAR* m = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
        ASSERT_NE(m, nullptr);
        // Cut and empty content also returns true, so only the two caches checked below show
        // whether anything was taken.
        EXPECT_TRUE(MPRPX_ParseCardFileContent(a, m));
        EXPECT_EQ(std::string(a->IccidText), c.iccid);
        EXPECT_EQ(Cached(a, MpIdentityImsi), c.imsi);
    }
}

TEST_F(PinTest, ReadAnswerIsConvertedByTheFileItsRequestRead)
{
    MiniportAdapter* a = Quiet();
    PinRecord ready(OID_WWAN_READY_INFO);
    ready.record()->IndicationSize = kReqSizeReadyInfo;
    ASSERT_NE(MPRPX_QueueRequest(a, ready.record(), RpxServiceCard, 0x20, MPRPX_BuildCardReadIccidTlv, 0), 0u);
    // Kept because the answer has to name the request it belongs to once a second read has been
    // sent.
    USHORT iccidTransaction = a->CardIccidReadTransaction;
    // An IMSI read of an indication goes out before the ICCID's answer arrives.
    ASSERT_NE(MPRPX_QueueRequest(a, nullptr, RpxServiceCard, 0x20, MPRPX_BuildCardReadImsiTlv, 1), 0u);
    // The mark now speaks for the IMSI read. Going by the mark alone, the ICCID answer below would
    // be converted as an IMSI and overwrite the cached one.
    ASSERT_EQ(a->CardIccidReadMark, 0);
    CacheText(a, MpIdentityImsi, "208100000000001");
    // The answer carries the ICCID request's transaction id, which must outweigh the mark. The
    // ICCID then reaches both the text cache and the record's indication, and the IMSI cache stays
    // as it was.
    CallCard(MPRPX_CardReadTransparentRsp, a, 0x20,
             Content({0x98, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32, 0x54, 0x76}), ready.record(), iccidTransaction);
    EXPECT_EQ(std::string(a->IccidText), "89012345678901234567");
    EXPECT_EQ(Cached(a, MpIdentityImsi), "208100000000001");
    EXPECT_EQ(Wide(reinterpret_cast<NDIS_WWAN_READY_INFO*>(ready.indication)->ReadyInfo.SimIccId),
              u"89012345678901234567");
    Unbound(a);
}

// One card status answer to a ready-info record. The queued requests, ready state and SIM
// condition are those expected after the handler has run.
struct StatusCase
{
    const char* name;
    // Family 2 is used for the 3GPP rows and 1 for the 3GPP2 rows. Family and mark go straight to
    // Quiet().
    UCHAR family;
    UCHAR mark;
    Bytes answer;
    // Requests that continue the chain on the record itself, as opposed to the registrations,
    // which are sent beside it without a record.
    std::vector<Sent> queued;
    ULONG readyState;
    ULONG sim;
    bool registrations;
};

// The attempts are fixed at 3 for the PIN and 10 for the PUK, so a test can tell from the number
// reported which of the two counters was used.
Bytes Status(UCHAR card, UCHAR pin1)
{
    CardStatusFields f;
    f.card = card;
    f.pin1 = {pin1, 3, 10};
    return Result() + Tlv(0x10, CardStatusValue(f));
}

TEST_F(PinTest, ReadyChainCardStatus)
{
    // PIN1 states 2 and 3 lead to the IMSI, or to the activation query on a 3GPP2 card, while 1
    // and 4 lead to the ICCID and a locked device. State 5 is a bad SIM. Card states 0 and 2 and
    // an error result all count as no SIM. Where nothing more is read because the SIM is bad or
    // missing, the registrations go out at once.
    const StatusCase cases[] = {
        {"verified reads the IMSI", 2, 0, Status(1, 2), {kImsiRead}, WwanReadyStateInitialized, MpSimReady, false},
        {"disabled reads the IMSI", 2, 0, Status(1, 3), {kImsiRead}, WwanReadyStateInitialized, MpSimReady, false},
        {"3GPP2 card asks the activation", 1, 1, Status(1, 2), {{RpxServiceDevice, 0x31}}, WwanReadyStateInitialized,
         MpSimReady, false},
        {"unknown PIN state reads the IMSI", 1, 1, Status(1, 0), {kImsiRead}, WwanReadyStateInitialized, MpSimReady,
         false},
        {"PIN needed reads the ICCID", 2, 0, Status(1, 1), {kIccidRead}, WwanReadyStateDeviceLocked, MpSimPinRequired,
         false},
        {"PUK needed reads the ICCID", 2, 0, Status(1, 4), {kIccidRead}, WwanReadyStateDeviceLocked, MpSimPinRequired,
         false},
        {"blocked", 2, 0, Status(1, 5), {}, WwanReadyStateBadSim, MpSimBad, true},
        {"other PIN state completes", 2, 0, Status(1, 9), {}, WwanReadyStateInitialized, MpSimReady, false},
        {"absent", 2, 0, Status(0, 2), {}, WwanReadyStateSimNotInserted, MpSimNotInserted, true},
        {"unusable", 2, 0, Status(2, 2), {}, WwanReadyStateSimNotInserted, MpSimNotInserted, true},
        {"error", 2, 0, Result(1, 3), {}, WwanReadyStateSimNotInserted, MpSimNotInserted, true},
        {"no card status completes", 2, 0, Result(), {}, WwanReadyStateInitialized, MpSimReady, false},
    };
    for (const StatusCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family, c.mark);
        // The SIM condition, and the ready state below, start at their good values. The locked,
        // bad and missing rows therefore prove a change, and the others prove that nothing was
        // spoilt.
        a->SimCondition = MpSimReady;
        PinRecord r(OID_WWAN_READY_INFO);
        r.record()->IndicationSize = kReqSizeReadyInfo;
        auto* info = reinterpret_cast<NDIS_WWAN_READY_INFO*>(r.indication);
        info->ReadyInfo.ReadyState = WwanReadyStateInitialized;
        CallCard(MPRPX_CardStatusRsp, a, 0x2F, c.answer, r.record());
        EXPECT_EQ(r.Queued(), c.queued);
        EXPECT_EQ(info->ReadyInfo.ReadyState, (WWAN_READY_STATE)c.readyState);
        EXPECT_EQ(a->SimCondition, c.sim);
        // Without registrations the list must be empty, so a stray request outside the record
        // fails the row as well.
        EXPECT_EQ(UnboundBeside(a, r), c.registrations ? kRegistrations : std::vector<Sent>{});
    }
}

TEST_F(PinTest, PinQueryAndListFromTheCardStatus)
{
    struct Case
    {
        const char* name;
        Bytes answer;
        // The SIM condition before the call, unlike in StatusCase, where it is the expected
        // result. The blocked row starts from a ready SIM, so its bad-SIM status has to come from
        // the answer.
        ULONG sim;
        NTSTATUS status;
        ULONG pinType;
        // Taken from the counter that matches the PIN type: Status() gives 3 for PIN1 and 10 for
        // PUK1.
        ULONG attempts;
    } cases[] = {
        {"PIN1 needed", Status(1, 1), MpSimPinRequired, STATUS_SUCCESS, WwanPinTypePin1, 3},
        {"PUK1 needed", Status(1, 4), MpSimPinRequired, STATUS_SUCCESS, WwanPinTypePuk1, 10},
        {"blocked", Status(1, 5), MpSimReady, WWAN_STATUS_BAD_SIM, WwanPinTypeNone, 0},
        {"nothing needed", Status(1, 2), MpSimReady, STATUS_SUCCESS, WwanPinTypeNone, 0},
        {"error", Result(1, 3), MpSimReady, STATUS_SUCCESS, WwanPinTypeNone, 0},
        {"not inserted", Status(0, 0), MpSimNotInserted, WWAN_STATUS_SIM_NOT_INSERTED, WwanPinTypeNone, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        a->SimCondition = c.sim;
        PinRecord r(OID_WWAN_PIN);
        CallCard(MPRPX_CardStatusRsp, a, 0x2F, c.answer, r.record());
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ((ULONG)r.info().PinInfo.PinType, c.pinType);
        EXPECT_EQ(r.info().PinInfo.AttemptsRemaining, c.attempts);
        // The card status alone answers the query, so no further request may be queued on the
        // record.
        EXPECT_TRUE(r.Queued().empty());
    }

    struct ListCase
    {
        const char* name;
        UCHAR pin1;
        UCHAR pin2;
        ULONG sim;
        NTSTATUS status;
        // States 1, 2 and 4 count as enabled, since a PIN waiting for entry or its PUK is still in
        // use. State 3 is disabled, and a blocked or unknown state leaves the mode 0.
        LONG mode1;
        LONG mode2;
    } lists[] = {
        {"enabled and disabled", 2, 3, MpSimReady, STATUS_SUCCESS, WwanPinModeEnabled, WwanPinModeDisabled},
        {"entry and PUK", 1, 4, MpSimReady, STATUS_SUCCESS, WwanPinModeEnabled, WwanPinModeEnabled},
        {"blocked has no mode", 5, 0, MpSimBad, WWAN_STATUS_BAD_SIM, 0, 0},
    };
    for (const auto& c : lists)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        a->SimCondition = c.sim;
        PinRecord r(OID_WWAN_PIN_LIST);
        CardStatusFields f;
        f.pin1 = {c.pin1, 3, 10};
        f.pin2 = {c.pin2, 3, 10};
        CallCard(MPRPX_CardStatusRsp, a, 0x2F, Result() + Tlv(0x10, CardStatusValue(f)), r.record());
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.list().PinList.PinDescPin1.PinMode, c.mode1);
        EXPECT_EQ(r.list().PinList.PinDescPin2.PinMode, c.mode2);
        // The length limit is filled in for each row, also for the blocked one, whose modes stay
        // 0.
        EXPECT_EQ(r.list().PinList.PinDescPin2.PinLengthMax, 8u);
        EXPECT_EQ(r.list().PinList.PinDescNetworkPin.PinMode, 0) << "no personalization with a SIM card client";
        EXPECT_TRUE(r.Queued().empty());
    }
}

// The same handler logic when no OID waits for the answer. Unlike in the ready chain, an error
// result here changes nothing: it neither marks the SIM as missing nor sends the registrations.
TEST_F(PinTest, CardStatusWithoutARecord)
{
    struct Case
    {
        const char* name;
        bool indication;
        UCHAR cardClient;
        UCHAR family;
        UCHAR mark;
        Bytes tlvs;
        // With no record to carry them, the follow-up requests are queued unbound and are looked
        // for there.
        std::vector<Sent> unbound;
        // The SIM condition after the call. For "PIN needed" the answer sets it to PIN required,
        // but the indication leaves it alone and asks the device service for the PIN status first.
        ULONG sim;
    } cases[] = {
        {"answer: verified reads the IMSI", false, 0, 2, 0, Status(1, 2), {kImsiRead}, MpSimReady},
        {"answer: PIN needed reads the ICCID", false, 0, 2, 0, Status(1, 1), {kIccidRead}, MpSimPinRequired},
        {"answer: blocked", false, 0, 2, 0, Status(1, 5), kRegistrations, MpSimBad},
        {"answer: absent", false, 0, 2, 0, Status(0, 0), kRegistrations, MpSimNotInserted},
        {"answer: error does nothing", false, 0, 2, 0, Result(1, 3), {}, MpSimReady},
        {"indication: absent", true, 0, 2, 0, Status(0, 0), kRegistrations, MpSimNotInserted},
        {"indication: verified reads the IMSI", true, 0, 2, 0, Status(1, 2), {kImsiRead}, MpSimReady},
        {"indication: 3GPP2 card asks the activation", true, 0, 1, 1, Status(1, 3), {{RpxServiceDevice, 0x31}},
         MpSimReady},
        {"indication: PIN needed without a card client asks the PIN status", true, 0, 2, 0, Status(1, 1),
         {{RpxServiceDevice, 0x2B}}, MpSimReady},
        {"indication: other card state does nothing", true, 0, 2, 0, Status(7, 1), {}, MpSimReady},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family, c.mark);
        a->SimCondition = MpSimReady;
        Bytes tlvs = c.tlvs;
        // The seven bytes are one of type, two of length and four of value. This relies on
        // Result() being the first TLV in each indication row.
        if (c.indication)
            tlvs.erase(tlvs.begin(), tlvs.begin() + 7); // an indication has no result TLV
        CallCard(c.indication ? MPRPX_CardStatusInd : MPRPX_CardStatusRsp, a, c.indication ? 0x32 : 0x2F, tlvs);
        EXPECT_EQ(Unbound(a), c.unbound);
        EXPECT_EQ(a->SimCondition, c.sim);
    }
}

struct ReadCase
{
    const char* name;
    UCHAR family;
    // Whether the answer belongs to an ICCID read, set through the mark, because this test queues
    // no read whose builder would do it.
    bool iccid;
    Bytes answer;
    ULONG lock;
    bool special;
    std::vector<Sent> queued;
    // The subscriber id expected in the indication. After a failed IMSI read a locked device gets
    // fifteen zeros and the special carrier a fixed number, and both go on as if the read had
    // worked; otherwise it stays empty.
    std::u16string subscriber;
    ULONG readyState;
    bool registrations;
};

// An ICCID ends the chain and sends the registrations. An IMSI on 3GPP goes on to request 0x24 of
// the device service, while on 3GPP2 it completes the record. An error without a substitute id
// turns the ready state off, except for an ICCID on 3GPP2, where the state is kept.
TEST_F(PinTest, ReadyChainReadAnswers)
{
    const Bytes iccid = Content({0x98, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32, 0x54, 0x76});
    const Bytes imsi = Content({0x08, 0x29, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10});
    const Sent msisdn = {RpxServiceDevice, 0x24};
    const ReadCase cases[] = {
        {"ICCID", 2, true, iccid, 0, false, {}, u"", WwanReadyStateInitialized, true},
        {"ICCID error on 3GPP", 2, true, Result(1, 3), 0, false, {}, u"", WwanReadyStateOff, true},
        {"ICCID error on 3GPP2", 1, true, Result(1, 3), 0, false, {}, u"", WwanReadyStateInitialized, true},
        {"IMSI", 2, false, imsi, 0, false, {msisdn}, u"208100000000001", WwanReadyStateInitialized, false},
        {"IMSI on 3GPP2 completes", 1, false, imsi, 0, false, {}, u"", WwanReadyStateInitialized, false},
        {"IMSI error while locked", 2, false, Result(1, 3), kMpPersonalizationLocked, false, {msisdn},
         u"000000000000000", WwanReadyStateInitialized, false},
        {"IMSI error on the special carrier", 2, false, Result(1, 3), 0, true, {msisdn}, u"440100123456789",
         WwanReadyStateInitialized, false},
        {"IMSI error", 2, false, Result(1, 3), 0, false, {}, u"", WwanReadyStateOff, true},
    };
    for (const ReadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family);
        a->SimCondition = MpSimReady;
        a->PersonalizationLock = c.lock;
        // The driver recognizes the special carrier by the provider name on the adapter, so
        // setting the name is all this case needs.
        if (c.special)
            strcpy(a->ProviderName, "DoCoMo");
        a->CardIccidReadMark = c.iccid ? 1 : 0;
        PinRecord r(OID_WWAN_READY_INFO);
        r.record()->IndicationSize = kReqSizeReadyInfo;
        auto* info = reinterpret_cast<NDIS_WWAN_READY_INFO*>(r.indication);
        info->ReadyInfo.ReadyState = WwanReadyStateInitialized;
        CallCard(MPRPX_CardReadTransparentRsp, a, 0x20, c.answer, r.record(), 0);
        EXPECT_EQ(r.Queued(), c.queued);
        EXPECT_EQ(Wide(info->ReadyInfo.SubscriberId), c.subscriber);
        EXPECT_EQ(info->ReadyInfo.ReadyState, (WWAN_READY_STATE)c.readyState);
        EXPECT_EQ(UnboundBeside(a, r), c.registrations ? kRegistrations : std::vector<Sent>{});
        // Comparing the answer keeps the ICCID error rows out, as they have no number to check.
        if (c.iccid && c.answer == iccid)
        {
            EXPECT_EQ(Wide(info->ReadyInfo.SimIccId), u"89012345678901234567");
        }
    }
}

TEST_F(PinTest, ReadAnswersWithoutARecord)
{
    const Bytes iccid = Content({0x98, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32, 0x54, 0x76});
    const Bytes imsi = Content({0x08, 0x29, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10});
    // ICCID with a ready SIM and no OID under way: indicated, then the registrations.
    MiniportAdapter* a = Quiet();
    // The ICCID answer says nothing about a lock. The DeviceLocked state expected below matches
    // this condition, which was set before the call.
    a->SimCondition = MpSimPinRequired;
    a->CardIccidReadMark = 1;
    CallCard(MPRPX_CardReadTransparentRsp, a, 0x20, iccid, nullptr, 0);
    EXPECT_EQ(Wide(a->ReadyInfo.ReadyInfo.SimIccId), u"89012345678901234567");
    EXPECT_EQ(a->ReadyInfo.ReadyInfo.ReadyState, WwanReadyStateDeviceLocked);
    EXPECT_EQ(Unbound(a), kRegistrations);

    // IMSI on 3GPP: the cached subscriber id, then the numbers.
    MiniportAdapter* b = Quiet();
    b->CardIccidReadMark = 0;
    CallCard(MPRPX_CardReadTransparentRsp, b, 0x20, imsi, nullptr, 0);
    EXPECT_EQ(Wide(b->ReadyInfo.ReadyInfo.SubscriberId), u"208100000000001");
    EXPECT_EQ(Unbound(b), (std::vector<Sent>{{RpxServiceDevice, 0x24}}));

    // IMSI error: only the special carrier goes on.
    MiniportAdapter* c = Quiet();
    // The same adapter takes the failed read twice, so the provider name set in between is the
    // only thing that can account for the different outcome.
    CallCard(MPRPX_CardReadTransparentRsp, c, 0x20, Result(1, 3), nullptr, 0);
    EXPECT_TRUE(Unbound(c).empty());
    strcpy(c->ProviderName, "DoCoMo");
    CallCard(MPRPX_CardReadTransparentRsp, c, 0x20, Result(1, 3), nullptr, 0);
    EXPECT_EQ(Wide(c->ReadyInfo.ReadyInfo.SubscriberId), u"440100123456789");
    EXPECT_EQ(Unbound(c), (std::vector<Sent>{{RpxServiceDevice, 0x24}}));

    // Other OIDs are not served.
    MiniportAdapter* d = Quiet();
    // A file read belongs to the ready-info chain. A PIN record that receives one is failed, even
    // though the IMSI content itself is valid.
    PinRecord pin(OID_WWAN_PIN);
    CallCard(MPRPX_CardReadTransparentRsp, d, 0x20, imsi, pin.record(), 0);
    EXPECT_EQ(pin.status(), STATUS_UNSUCCESSFUL);
    Unbound(d);
}

} // namespace
} // namespace rpxtest

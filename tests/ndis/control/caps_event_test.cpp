// The modem's own reports: the device-management event report indication walked TLV by TLV, and
// the answers that arrive without a record (start-up chain, reports, retries) keeping the cached
// ready-info block and the SIM condition.
#include "caps_fixture.h"

namespace rpxtest
{
namespace
{

// Feeds the handlers what the modem sends without a request record, first report indications and
// then the answers to the queries they start, and checks the requests that follow, the cached
// ready state and the SIM condition. The small builders each make one TLV of a report, and the
// cases join them in the order they are walked. Unbound returns the requests sent without a record
// and empties that list, so a second call shows only what came in between. State passes from call
// to call through the adapter, which Quiet prepares.
Bytes ModeTlv(UCHAR mode)
{
    return Tlv(0x14, {mode});
}
Bytes CardTlv(UCHAR state)
{
    return Tlv(0x15, {state});
}
Bytes ActivationTlv(USHORT state)
{
    return Tlv(0x13, U16(state));
}
Bytes Pin1Tlv(UCHAR state)
{
    return Tlv(0x11, {state, 3, 10});
}

struct ReportCase
{
    const char* name;
    UCHAR family;
    // On 3GPP2 an online report makes a marked device query the card and an unmarked one the
    // activation. A card-ready report makes the marked one ask the activation and the unmarked one
    // nothing.
    UCHAR mark;
    ULONG radio;       // radio condition
    ULONG cachedReady; // cached ready state before
    // The unknown 0x30 TLV is filled with 0x15, the type of the card TLV, so a walk that looked
    // inside it would find false card states. The cut-off TLV claims nine bytes and has one; the
    // card removal in front of it still counts.
    Bytes tlvs;
    std::vector<Sent> sent;
    ULONG readyAfter;
    ULONG simCondition;
};

// Service and message number of the expected requests. An answer carries the number of its
// request, so the reply to 0x31 comes back to the activation handler as 0x31.
constexpr Sent kModeQuery = {RpxServiceDevice, 0x2D};
constexpr Sent kActivation = {RpxServiceDevice, 0x31};
constexpr Sent kCard = {RpxServiceDevice, 0x44};
constexpr Sent kImsiQuery = {RpxServiceDevice, 0x43};
constexpr Sent kNumbersQuery = {RpxServiceDevice, 0x24};
constexpr Sent kPinStatus = {RpxServiceDevice, 0x2B};
constexpr Sent kIccidQuery = {RpxServiceDevice, 0x3C};

// The TLVs of a report are weighed together. An online mode outranks the card state beside it,
// activation outranks the card on 3GPP2 but is ignored on 3GPP, and a PIN1 state outranks the card
// state. An unusable radio does not hide a removed card: mode 2 with card state 2 ends as not
// inserted.
TEST_F(CapsTest, EventReportWalk)
{
    const ULONG off = WwanReadyStateOff;
    const ULONG init = WwanReadyStateInitialized;
    // Modes 0 and 7 count as online, 2 and 3 as unusable. Card state 0 is ready, 1 wants the PIN
    // and 2 is removed. Mode 0 on 3GPP with a cached Off sets Initialized and queues the card
    // query; with Initialized already cached it starts no chain and at most asks the mode.
    const ReportCase cases[] = {
        {"online again with the radio known: at most a mode query", 2, 0, 2, init, ModeTlv(0) + CardTlv(2),
         {kModeQuery}, init, MpSimUndecided},
        {"online again, radio not known: nothing", 2, 0, 0, init, ModeTlv(0) + CardTlv(0), {}, init,
         MpSimUndecided},
        {"online starts the card query", 2, 0, 0, off, ModeTlv(0), {kCard}, init, MpSimReady},
        {"online with a card state: nothing more", 2, 0, 1, off, ModeTlv(0) + CardTlv(0), {kModeQuery}, init,
         MpSimReady},
        {"online on 3GPP2 asks the activation", 1, 0, 0, off, ModeTlv(0), {kActivation}, init, MpSimReady},
        {"online on 3GPP2 with the activation in it", 1, 0, 0, off, ModeTlv(0) + ActivationTlv(0), {}, init,
         MpSimReady},
        {"online on marked 3GPP2 reads the card", 1, 1, 0, off, ModeTlv(7), {kCard}, init, MpSimReady},
        {"online, unknown family", 0, 0, 0, off, ModeTlv(0), {}, init, MpSimReady},
        {"radio unusable", 2, 0, 2, init, ModeTlv(3), {}, off, MpSimNotInitialised},
        {"radio unusable and the card gone", 2, 0, 2, init, ModeTlv(2) + CardTlv(2), {},
         WwanReadyStateSimNotInserted, MpSimNotInserted},
        {"wireless switch with the radio known", 2, 0, 2, init, Tlv(0x16, {1}), {kModeQuery}, init, MpSimUndecided},
        {"wireless switch, radio not known", 2, 0, 0, init, Tlv(0x16, {1}), {}, init, MpSimUndecided},
        {"not activated", 1, 0, 0, init, ActivationTlv(0), {}, WwanReadyStateNotActivated, MpSimNotActivated},
        {"activated asks the numbers", 1, 0, 0, init, ActivationTlv(1), {kNumbersQuery}, init, MpSimUndecided},
        {"activation on 3GPP is ignored", 2, 0, 0, init, ActivationTlv(0) + CardTlv(0), {kImsiQuery}, init,
         MpSimReady},
        {"activation wins over the card state", 1, 0, 0, init, ActivationTlv(1) + CardTlv(2), {kNumbersQuery}, init,
         MpSimUndecided},
        {"card removed", 2, 0, 0, init, CardTlv(2), {}, WwanReadyStateSimNotInserted, MpSimNotInserted},
        {"card ready on 3GPP", 2, 0, 0, off, CardTlv(0), {kImsiQuery}, off, MpSimReady},
        {"card ready on marked 3GPP2", 1, 1, 0, off, CardTlv(0), {kActivation}, off, MpSimReady},
        {"card ready on unmarked 3GPP2", 1, 0, 0, off, CardTlv(0), {}, off, MpSimReady},
        {"card wants its PIN", 2, 0, 0, off, CardTlv(1), {kPinStatus}, off, MpSimUndecided},
        {"card state with a PIN1 state", 2, 0, 0, off, CardTlv(1) + Pin1Tlv(2), {kCard}, off, MpSimUndecided},
        {"PIN1 needs entry", 2, 0, 0, off, Pin1Tlv(1), {kIccidQuery}, off, MpSimPinRequired},
        {"PUK1 needed", 2, 0, 0, off, Pin1Tlv(4), {kIccidQuery}, off, MpSimPinRequired},
        {"PIN1 verified restarts the personalization loop", 2, 0, 0, off, Pin1Tlv(2), {kCard}, off, MpSimUndecided},
        {"unknown TLVs are skipped by their length", 2, 0, 0, off, Tlv(0x10, {1, 2}) + Tlv(0x30, Bytes(40, 0x15)) +
                                                                       Tlv(0x12, {1, 2, 3}) + CardTlv(2),
         {}, WwanReadyStateSimNotInserted, MpSimNotInserted},
        // Each TLV is stepped over by its own length: a longer mode value does not make its bytes
        // read as TLVs.
        {"longer values keep the walk in step", 2, 0, 0, init, Tlv(0x14, {3, 0x15, 1, 0}) + CardTlv(2), {},
         WwanReadyStateSimNotInserted, MpSimNotInserted},
        {"values too short are left out", 2, 0, 2, init, Tlv(0x14, {}) + Tlv(0x13, {1}) + Tlv(0x15, {}), {}, init,
         MpSimUndecided},
        {"a TLV past the end stops the walk", 2, 0, 2, init, CardTlv(2) + Bytes{0x14, 0x09, 0x00, 0x03}, {},
         WwanReadyStateSimNotInserted, MpSimNotInserted},
        {"empty report", 2, 0, 2, init, {}, {}, init, MpSimUndecided},
    };
    for (const ReportCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family, c.mark);
        a->RadioCondition = c.radio;
        a->ReadyInfo.ReadyInfo.ReadyState = (WWAN_READY_STATE)c.cachedReady;
        a->PinFacilityCounter = 3;
        EXPECT_EQ(Call(MPRPX_DevEventReportInd, a, 0x01, c.tlvs), kRpxHandlerDone);
        EXPECT_EQ(Unbound(a), c.sent);
        EXPECT_EQ((ULONG)a->ReadyInfo.ReadyInfo.ReadyState, c.readyAfter);
        EXPECT_EQ(a->SimCondition, c.simCondition);
        // The counter is reset when a PIN1 state leads to the card query, but not when an online
        // report does. The case name tells the two apart, so renaming a case can change what is
        // expected here.
        bool restarted = std::find(c.sent.begin(), c.sent.end(), kCard) != c.sent.end() &&
                         std::string(c.name).find("PIN1") != std::string::npos;
        EXPECT_EQ(a->PinFacilityCounter, restarted ? 0 : 3);
    }
}

TEST_F(CapsTest, SecondOnlineReportStartsNoSecondChain)
{
    MiniportAdapter* a = Quiet(kMpNetworkFamily3gpp);
    Call(MPRPX_DevEventReportInd, a, 0x01, ModeTlv(0));
    EXPECT_EQ(Unbound(a), (std::vector<Sent>{kCard}));
    // The first report left the cached ready state at Initialized, so this one is taken as a
    // repeat.
    Call(MPRPX_DevEventReportInd, a, 0x01, ModeTlv(0));
    EXPECT_TRUE(Unbound(a).empty());
    // Once the radio went away the next online report starts the queries again.
    Call(MPRPX_DevEventReportInd, a, 0x01, ModeTlv(5));
    // The report before this one took the cached state away from Initialized and queued nothing
    // itself, so the card query below comes from this call.
    Call(MPRPX_DevEventReportInd, a, 0x01, ModeTlv(0));
    EXPECT_EQ(Unbound(a), (std::vector<Sent>{kCard}));
}

// Answers do less than reports: card ready queues the next query but leaves the SIM condition
// undecided, where a report sets it to ready. Card state 2 differs too: as an answer it asks for
// the PIN status, in a report it means removed.
TEST_F(CapsTest, UnboundCardActivationAndImsiAnswers)
{
    struct Case
    {
        const char* name;
        UCHAR family;
        UCHAR mark;
        PRPX_MESSAGE_HANDLER handler;
        USHORT id;
        Bytes answer;
        bool specialCarrier;
        std::vector<Sent> sent;
        ULONG simCondition;
        ULONG ready;
        std::u16string subscriber;
    };
    const Bytes imsi = Result() + Tlv(0x01, Text("310410123456789"));
    const Case cases[] = {
        {"card ready on 3GPP", 2, 0, MPRPX_DevCardStateRsp, 0x44, Result() + Tlv(0x01, {0}), false, {kImsiQuery},
         MpSimUndecided, 0, u""},
        {"card ready on marked 3GPP2", 1, 1, MPRPX_DevCardStateRsp, 0x44, Result() + Tlv(0x01, {0}), false,
         {kActivation}, MpSimUndecided, 0, u""},
        {"card not ready", 2, 0, MPRPX_DevCardStateRsp, 0x44, Result() + Tlv(0x01, {2}), false, {kPinStatus},
         MpSimUndecided, 0, u""},
        {"card error does nothing", 2, 0, MPRPX_DevCardStateRsp, 0x44, Result(1, 3), false, {}, MpSimUndecided, 0,
         u""},
        {"activated", 1, 0, MPRPX_DevActivationStateRsp, 0x31, Result() + Tlv(0x01, U16(1)), false, {kNumbersQuery},
         MpSimUndecided, 0, u""},
        {"not activated", 1, 0, MPRPX_DevActivationStateRsp, 0x31, Result() + Tlv(0x01, U16(0)), false, {},
         MpSimNotActivated, WwanReadyStateNotActivated, u""},
        {"activation state 2", 1, 0, MPRPX_DevActivationStateRsp, 0x31, Result() + Tlv(0x01, U16(2)), false, {},
         MpSimUndecided, 0, u""},
        {"activation error", 1, 0, MPRPX_DevActivationStateRsp, 0x31, Result(1, 3), false, {}, MpSimUndecided, 0,
         u""},
        {"IMSI on 3GPP", 2, 0, MPRPX_DevImsiRsp, 0x43, imsi, false, {kNumbersQuery}, MpSimUndecided, 0,
         u"310410123456789"},
        {"IMSI on 3GPP2", 1, 0, MPRPX_DevImsiRsp, 0x43, imsi, false, {}, MpSimUndecided, 0, u""},
        {"IMSI failure", 2, 0, MPRPX_DevImsiRsp, 0x43, Result(1, 3), false, {}, MpSimUndecided, 0, u""},
        {"IMSI failure on the special carrier", 2, 0, MPRPX_DevImsiRsp, 0x43, Result(1, 3), true, {kNumbersQuery},
         MpSimUndecided, 0, u"440100123456789"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family, c.mark);
        // With this provider name a failed IMSI read does not stop the chain: a substitute
        // subscriber id is stored and the numbers are asked next.
        if (c.specialCarrier)
            strcpy(a->ProviderName, "DoCoMo");
        Call(c.handler, a, c.id, c.answer);
        EXPECT_EQ(Unbound(a), c.sent);
        EXPECT_EQ(a->SimCondition, c.simCondition);
        EXPECT_EQ((ULONG)a->ReadyInfo.ReadyInfo.ReadyState, c.ready);
        EXPECT_EQ(Wide(a->ReadyInfo.ReadyInfo.SubscriberId), c.subscriber);
    }
}

// A good answer needs a subscriber id for the chain to go on to the ICCID. On 3GPP that is the
// IMSI read earlier, on 3GPP2 the number in TLV 0x10 of this same answer. The telephone number in
// TLV 0x01 is cached even when the id is missing.
TEST_F(CapsTest, UnboundSubscriberNumbers)
{
    struct Case
    {
        const char* name;
        UCHAR family;
        UCHAR mark;
        Bytes answer;
        bool imsiCached;
        std::vector<Sent> sent;
        ULONG simCondition;
        std::u16string subscriber;
        ULONG numbers;
        // A failed read arms the retry on 3GPP and on marked 3GPP2, not on unmarked 3GPP2. 3GPP
        // also goes on to the ICCID at once.
        bool armed;
    };
    const Bytes numbers = Result() + Tlv(0x01, Text("15550100123")) + Tlv(0x10, Text("5550100123"));
    const Case cases[] = {
        {"3GPP with IMSI", 2, 0, numbers, true, {kIccidQuery}, MpSimReady, u"310410123456789", 1, false},
        {"3GPP without IMSI stops", 2, 0, numbers, false, {}, MpSimUndecided, u"", 1, false},
        {"3GPP2 with MIN", 1, 0, numbers, false, {kIccidQuery}, MpSimReady, u"5550100123", 1, false},
        {"3GPP2 without MIN stops", 1, 0, Result() + Tlv(0x01, Text("1555")), false, {}, MpSimUndecided, u"", 1,
         false},
        {"unknown family", 0, 0, numbers, true, {}, MpSimUndecided, u"", 0, false},
        {"3GPP failure still reads the ICCID", 2, 0, Result(1, 3), true, {kIccidQuery}, MpSimReady, u"", 0, true},
        {"marked 3GPP2 failure arms the retry only", 1, 1, Result(1, 3), false, {}, MpSimUndecided, u"", 0, true},
        {"3GPP2 failure", 1, 0, Result(1, 3), false, {}, MpSimUndecided, u"", 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family, c.mark);
        // This fills the cache alone. The ready-info block gets its subscriber id when the numbers
        // arrive, so it stays empty if that read fails.
        if (c.imsiCached)
            CacheText(a, MpIdentityImsi, "310410123456789");
        Call(MPRPX_DevMsisdnRsp, a, 0x24, c.answer);
        EXPECT_EQ(Unbound(a), c.sent);
        EXPECT_EQ(a->SimCondition, c.simCondition);
        EXPECT_EQ(Wide(a->ReadyInfo.ReadyInfo.SubscriberId), c.subscriber);
        EXPECT_EQ(a->ReadyInfo.ReadyInfo.TNListHeader.ElementCount, c.numbers);
        if (c.numbers != 0)
        {
            EXPECT_EQ(Wide(a->ReadyInfoTelephoneNumber[0]), c.family == 1 && c.subscriber.empty() ? u"1555" : u"15550100123");
        }
        EXPECT_EQ(a->DeferredRegistrationInterval, c.armed ? 15000u : 0u);
        EXPECT_EQ(a->ReadyInfo.ReadyInfo.CdmaShortMsgSize, c.family == 1 && !c.subscriber.empty() ? 159 : 0);
        // A retry armed by this case must not run on into the next one.
        StopTimers(a);
    }
}

// An ICCID leads to the registrations and to a ready-info report. The report needs a SIM condition
// of ready or PIN required, which become Initialized and DeviceLocked, and is held back while an
// OID record is in use. The registrations depend on neither.
TEST_F(CapsTest, UnboundIccid)
{
    struct Case
    {
        const char* name;
        UCHAR family;
        ULONG simCondition;
        LONG recordsInUse;
        Bytes answer;
        bool registrations;
        ULONG ready; // cached ready state afterwards (the indicated one)
    };
    const Bytes iccid = Result() + Tlv(0x01, Text("89014103211118510720"));
    const ULONG before = WwanReadyStateOff;
    // A failed answer on 3GPP2 still registers and reports, even with a record in use, and the
    // ICCID stays empty. On 3GPP a failure, or an answer without an ICCID, stops both.
    const Case cases[] = {
        {"ready SIM", 2, MpSimReady, 0, iccid, true, WwanReadyStateInitialized},
        {"SIM waiting for its PIN", 2, MpSimPinRequired, 0, iccid, true, WwanReadyStateDeviceLocked},
        {"an OID under way reports itself", 2, MpSimReady, 1, iccid, true, before},
        {"other condition: no report", 2, MpSimNotInserted, 0, iccid, true, before},
        {"no ICCID stops", 2, MpSimReady, 0, Result(), false, before},
        {"failure on 3GPP2 reports anyway", 1, MpSimReady, 1, Result(1, 3), true, WwanReadyStateInitialized},
        {"failure on 3GPP stops", 2, MpSimReady, 0, Result(1, 3), false, before},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family);
        a->SimCondition = c.simCondition;
        a->OidRecordsInUse = c.recordsInUse;
        Call(MPRPX_DevIccidRsp, a, 0x3C, c.answer);
        // The count was raised by hand with no record behind it, so it goes back to 0 before the
        // adapter is used again.
        a->OidRecordsInUse = 0;
        EXPECT_EQ(Unbound(a), c.registrations ? kRegistrations : std::vector<Sent>{});
        EXPECT_EQ((ULONG)a->ReadyInfo.ReadyInfo.ReadyState, c.ready);
        // Compares the bytes with the good answer; the other rows carry no ICCID and must leave
        // both texts empty.
        bool read = c.answer == iccid;
        EXPECT_EQ(Wide(a->ReadyInfo.ReadyInfo.SimIccId), read ? u"89014103211118510720" : u"");
        EXPECT_STREQ(a->IccidText, read ? "89014103211118510720" : "");
    }
}

TEST_F(CapsTest, IccidIsCutToItsField)
{
    MiniportAdapter* a = Quiet();
    a->SimCondition = MpSimReady;
    // The answer has 28 digits and 20 are kept, so the last eight, 99887766, are dropped from both
    // the field and the cached text.
    Call(MPRPX_DevIccidRsp, a, 0x3C, Result() + Tlv(0x01, Text("8901410321111851072099887766")));
    EXPECT_EQ(Wide(a->ReadyInfo.ReadyInfo.SimIccId), u"89014103211118510720");
    EXPECT_STREQ(a->IccidText, "89014103211118510720");
    // The first ICCID stays cached; the field follows what the modem says now.
    Call(MPRPX_DevIccidRsp, a, 0x3C, Result() + Tlv(0x01, Text("8944")));
    EXPECT_STREQ(a->IccidText, "89014103211118510720");
    EXPECT_EQ(Wide(a->ReadyInfo.ReadyInfo.SimIccId), u"8944");
    // Takes off the requests the two answers queued, which this test does not look at.
    Unbound(a);
}

} // namespace
} // namespace rpxtest

// The answers of the PIN operations (device management 0x27-0x2A, 0x41, 0x42 and SIM card
// 0x25-0x28): the family gate, the error table per message, the attempts taken from the answer or
// the cache, and the records and families they do not serve.
#include "pin_fixture.h"

namespace rpxtest
{
namespace
{

// Calls the PIN answer handlers directly with hand-built answers and checks everything an answer
// may touch: the record's completion status, the PIN info in its indication buffer, the requests
// it queues, the adapter's SIM condition and the ready-info indications. A PinRecord stands in for
// the OID record, and requests stay on its queue to be inspected. The large table covers the error
// mapping, the second test keeps the error fixed and varies the network family, and the last one
// gives every handler a record of another OID and then none at all.
constexpr NTSTATUS kFailure = (NTSTATUS)0xC0040003L;
constexpr NTSTATUS kNoSupport = (NTSTATUS)0xC004000AL;
constexpr NTSTATUS kDisabled = (NTSTATUS)0x40040007L;
// Differs from every count the answers carry (2, 7, 4, 5 and 6), so a 9 in the result can only
// have come from the adapter's cache.
constexpr UCHAR kCached = 9;

// One answer and its full expected outcome. The handler is named apart from the message number,
// because one handler may serve several numbers and the test does no dispatching.
struct AnswerCase
{
    const char* name;
    PRPX_MESSAGE_HANDLER handler;
    USHORT message;
    ULONG type; // requested PinType
    ULONG operation;
    Bytes answer;
    NTSTATUS status;
    // Type, state and attempts are all 0 in the rows whose outcome names no PIN, such as a success
    // or an error without an attempt count.
    ULONG pinType;
    ULONG pinState;
    ULONG attempts;
    std::vector<Sent> queued;
    // Comes last with a default, so only the two rows with error 36, a blocked PIN or key, have to
    // give it.
    bool badSim = false;
};

// Attempts TLV behind the result: PIN attempts 2, PUK attempts 7 (area 12).
Bytes Err(USHORT error)
{
    // The two counts differ, so a row also proves which one was read: error 12 on PIN1 must give
    // 2, error 35 on the same request must give 7 together with type PUK1.
    return Result(1, error) + Tlv(0x10, {2, 7});
}

const std::vector<Sent> kCkAgain = {{RpxServiceDevice, 0x40}};

TEST_F(PinTest, OperationAnswersFollowTheErrorTable)
{
    const ULONG pin1 = WwanPinTypePin1, pin2 = WwanPinTypePin2, puk1 = WwanPinTypePuk1, puk2 = WwanPinTypePuk2;
    const ULONG net = WwanPinTypeNetworkPin, netPuk = WwanPinTypeNetworkPuk;
    const ULONG enter = WwanPinOperationEnter, enable = WwanPinOperationEnable, change = WwanPinOperationChange;
    // The result takes 7 bytes and this TLV 3 + 1, so the area is 11. That is enough for the one
    // count a key answer needs; with an empty TLV the area is 10 and the cached 9 is used.
    const Bytes ckErr12 = Result(1, 12) + Tlv(0x10, {2}); // area 11
    // The requested type decides what a PIN turns into: error 35 moves PIN1 to PUK1 and PIN2 to
    // PUK2, while an unblock stays on its PUK. Card protection looks for TLV 0x10 by its type:
    // behind a TLV 0x11 with {5, 6} it still reads 4. When the area is long enough but has no 0x10
    // the count is 0, and only the short area of 7 bytes falls back on the cached 9.
    const AnswerCase cases[] = {
        {"verify success", MPRPX_DevVerifyPinRsp, 0x28, pin1, enter, Result(), STATUS_SUCCESS, 0, 0, 0, {}},
        {"verify wrong PIN", MPRPX_DevVerifyPinRsp, 0x28, pin1, enter, Err(12), kFailure, pin1, 1, 2, {}},
        {"verify wrong PIN 19", MPRPX_DevVerifyPinRsp, 0x28, pin2, enter, Err(19), kFailure, pin2, 1, 2, {}},
        {"verify wrong PIN, short area", MPRPX_DevVerifyPinRsp, 0x28, pin1, enter, Result(1, 12) + Tlv(0x10, {}),
         kFailure, pin1, 1, kCached, {}},
        {"verify not supported", MPRPX_DevVerifyPinRsp, 0x28, pin1, enter, Err(25), kNoSupport, 0, 0, 0, {}},
        {"verify no effect", MPRPX_DevVerifyPinRsp, 0x28, pin1, enter, Err(26), STATUS_SUCCESS, 0, 0, 0, {}},
        {"verify needs the PUK", MPRPX_DevVerifyPinRsp, 0x28, pin1, enter, Err(35), kFailure, puk1, 1, 7, {}},
        {"verify PIN2 needs PUK2", MPRPX_DevVerifyPinRsp, 0x28, pin2, enter, Err(35), kFailure, puk2, 1, 7, {}},
        {"verify blocked", MPRPX_DevVerifyPinRsp, 0x28, pin1, enter, Err(36), kFailure, 0, 0, 0, {}, true},
        {"verify 82", MPRPX_DevVerifyPinRsp, 0x28, pin1, enter, Err(82), kFailure, 0, 0, 0, {}},
        {"verify other", MPRPX_DevVerifyPinRsp, 0x28, pin1, enter, Err(99), kFailure, 0, 0, 0, {}},
        {"unblock wrong PUK", MPRPX_DevUnblockPinRsp, 0x29, puk1, enter, Err(12), kFailure, puk1, 1, 7, {}},
        {"unblock other error", MPRPX_DevUnblockPinRsp, 0x29, puk2, enter, Err(99), kFailure, puk2, 1, 7, {}},
        {"unblock needs PUK", MPRPX_DevUnblockPinRsp, 0x29, puk1, enter, Err(35), kFailure, puk1, 1, 7, {}},
        {"unblock PUK2 needs PUK2", MPRPX_DevUnblockPinRsp, 0x29, puk2, enter, Err(35), kFailure, puk2, 1, 7, {}},
        {"unblock success", MPRPX_DevUnblockPinRsp, 0x29, puk1, enter, Result(), STATUS_SUCCESS, 0, 0, 0, {}},
        {"protection wrong PIN", MPRPX_DevPinProtectionRsp, 0x27, pin2, enable, Err(12), kFailure, pin2, 0, 2, {}},
        {"protection needs PUK", MPRPX_DevPinProtectionRsp, 0x27, pin2, enable, Err(35), kFailure, puk2, 1, 7, {}},
        {"protection other", MPRPX_DevPinProtectionRsp, 0x27, pin1, enable, Err(99), kFailure, 0, 0, 0, {}},
        {"change wrong PIN", MPRPX_DevChangePinRsp, 0x2A, pin1, change, Err(19), kFailure, pin1, 0, 2, {}},
        {"change refused", MPRPX_DevChangePinRsp, 0x2A, pin1, change, Err(82), kDisabled, 0, 0, 0, {}},
        {"change not supported", MPRPX_DevChangePinRsp, 0x2A, pin1, change, Err(25), kNoSupport, 0, 0, 0, {}},
        {"depersonalize success asks again", MPRPX_DevDepersonalizeRsp, 0x41, net, enter, Result(), STATUS_SUCCESS,
         0, 0, 0, kCkAgain},
        {"depersonalize wrong key", MPRPX_DevDepersonalizeRsp, 0x41, net, enter, ckErr12, kFailure, net, 1, 2, {}},
        {"depersonalize no effect", MPRPX_DevDepersonalizeRsp, 0x41, net, enter, Err(26), STATUS_SUCCESS, 0, 0, 0,
         kCkAgain},
        {"depersonalize 35 asks again", MPRPX_DevDepersonalizeRsp, 0x41, net, enter, Err(35), kFailure, 0, 0, 0,
         kCkAgain},
        {"depersonalize 82", MPRPX_DevDepersonalizeRsp, 0x41, net, enter, Err(82), kFailure, 0, 0, 0, {}},
        {"unblock key wrong", MPRPX_DevUnblockCkRsp, 0x42, netPuk, enter, Result(1, 12) + Tlv(0x10, {}), kFailure,
         netPuk, 1, kCached, {}},
        {"unblock key blocked", MPRPX_DevUnblockCkRsp, 0x42, netPuk, enter, Err(36), kFailure, 0, 0, 0, {}, true},
        {"card verify wrong PIN", MPRPX_CardVerifyPinRsp, 0x26, pin1, enter, Err(12), kFailure, pin1, 1, 2, {}},
        {"card unblock 0x29", MPRPX_CardUnblockPinRsp, 0x29, puk1, enter, Err(12), kFailure, puk1, 1, 7, {}},
        {"card change refused", MPRPX_CardChangePinRsp, 0x28, pin2, change, Err(82), kDisabled, 0, 0, 0, {}},
        {"card protection wrong PIN reads TLV 0x10", MPRPX_CardPinProtectionRsp, 0x25, pin1, enable,
         Result(1, 12) + Tlv(0x11, {5, 6}) + Tlv(0x10, {4}), kFailure, pin1, 0, 4, {}},
        {"card protection wrong PIN without TLV 0x10", MPRPX_CardPinProtectionRsp, 0x25, pin1, enable,
         Result(1, 12) + Tlv(0x11, {5, 6}), kFailure, pin1, 0, 0, {}},
        {"card protection short area", MPRPX_CardPinProtectionRsp, 0x25, pin1, enable, Result(1, 12), kFailure, pin1,
         0, kCached, {}},
        {"card protection needs PUK", MPRPX_CardPinProtectionRsp, 0x25, pin1, enable, Err(35), kFailure, puk1, 1, 7,
         {}},
    };
    for (const AnswerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(kMpNetworkFamily3gpp);
        a->PinCachedAttempts = kCached;
        // Any personalization request the handler queues must ask for this facility, which the
        // message loop below checks as TLV 0x01 with value 2.
        a->PinFacilityCounter = 2;
        // Neither ready nor bad, so a handler that marks the SIM bad, or wrongly changes it
        // otherwise, shows up in the comparison.
        a->SimCondition = MpSimPinRequired;
        PinRecord r(OID_WWAN_PIN, true, PinInput(c.type, c.operation, u"1234"));
        // A value no row expects. A handler that leaves the type alone therefore fails, even where
        // the expected type is 0.
        r.info().PinInfo.PinType = WwanPinTypeCustom;
        // Device-management handlers go through the card-service wrapper too. The handler is given
        // by pointer, so the service in the packet does not choose it.
        UCHAR result = CallCard(c.handler, a, c.message, c.answer, r.record());
        // The return value follows the modem's result word and not the final status: error 26 is
        // turned into STATUS_SUCCESS, yet the handler still returns kRpxHandlerError.
        EXPECT_EQ(result, RpxGet16(c.answer.data() + kRpxTlvHeaderSize) == 0 ? kRpxHandlerDone : kRpxHandlerError);
        EXPECT_EQ(r.status(), c.status);
        // The status is kept twice, in the record and in the indication, and the two must agree.
        EXPECT_EQ(r.info().uStatus, c.status);
        EXPECT_EQ((ULONG)r.info().PinInfo.PinType, c.pinType);
        EXPECT_EQ((ULONG)r.info().PinInfo.PinState, c.pinState);
        EXPECT_EQ(r.info().PinInfo.AttemptsRemaining, c.attempts);
        EXPECT_EQ(r.Queued(), c.queued);
        for (const Bytes& m : r.Messages())
            EXPECT_EQ(TlvsOf(m), Tlv(0x01, {2})) << "the current facility is asked again";
        EXPECT_EQ(a->SimCondition, c.badSim ? (ULONG)MpSimBad : (ULONG)MpSimPinRequired);
        // Reading also uses the indications up, so one case's bad-SIM indication cannot be counted
        // for the next.
        EXPECT_EQ(ReadyIndications(), c.badSim ? std::vector<ULONG>{WwanReadyStateBadSim} : std::vector<ULONG>{});
    }
}

// The same wrong-PIN answer in each case, so a difference in the outcome comes from the family and
// the mark alone. Only the first two cases may fill in a PIN type.
TEST_F(PinTest, OperationAnswersByFamily)
{
    struct Case
    {
        const char* name;
        UCHAR family;
        UCHAR mark;
        NTSTATUS status;
        ULONG pinType;
    } cases[] = {
        {"3GPP maps the error", kMpNetworkFamily3gpp, 0, kFailure, WwanPinTypePin1},
        {"3GPP2 with a card maps the error", kMpNetworkFamily3gpp2, 1, kFailure, WwanPinTypePin1},
        {"3GPP2 without a card", kMpNetworkFamily3gpp2, 0, kNoSupport, WwanPinTypeNone},
        // A refusal is never a success, whatever the family.
        {"family unknown", kMpNetworkFamilyUnknown, 0, kFailure, WwanPinTypeNone},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The mark matters only for 3GPP2 here: with 1 the error is mapped as for 3GPP, with 0 the
        // operation is not supported.
        MiniportAdapter* a = Quiet(c.family, c.mark);
        PinRecord r(OID_WWAN_PIN, true, PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"1234"));
        Call(MPRPX_DevVerifyPinRsp, a, 0x28, Err(12), r.record());
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ((ULONG)r.info().PinInfo.PinType, c.pinType);
    }
}

TEST_F(PinTest, OperationAnswersOfOtherRecordsOrNone)
{
    // All ten handlers of the table above; a new one belongs here too, since the checks below hold
    // for each.
    const PRPX_MESSAGE_HANDLER handlers[] = {MPRPX_DevVerifyPinRsp,     MPRPX_DevUnblockPinRsp,
                                             MPRPX_DevPinProtectionRsp, MPRPX_DevChangePinRsp,
                                             MPRPX_DevDepersonalizeRsp, MPRPX_DevUnblockCkRsp,
                                             MPRPX_CardVerifyPinRsp,    MPRPX_CardUnblockPinRsp,
                                             MPRPX_CardPinProtectionRsp, MPRPX_CardChangePinRsp};
    for (PRPX_MESSAGE_HANDLER handler : handlers)
    {
        MiniportAdapter* a = Quiet();
        a->SimCondition = MpSimReady;
        // A PIN-list record is a valid record of the wrong OID, with a buffer laid out differently
        // from the PIN info.
        PinRecord list(OID_WWAN_PIN_LIST);
        EXPECT_EQ(Call(handler, a, 0x28, Result(), list.record()), kRpxHandlerDone);
        // The record starts with STATUS_SUCCESS and the answer reports success, so this status
        // must have been set by the handler on seeing the other OID.
        EXPECT_EQ(list.status(), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(list.Queued().empty());
        // Error 36 is used because with a matching record it marks the SIM bad. Without a record
        // the handler still reports the error but must leave the adapter as it is.
        EXPECT_EQ(Call(handler, a, 0x28, Err(36), nullptr), kRpxHandlerError);
        EXPECT_EQ(a->SimCondition, (ULONG)MpSimReady) << "an answer without a record changes nothing";
        // Requests could also go out without a record to hang on, so the adapter's own queue is
        // checked as well.
        EXPECT_TRUE(Unbound(a).empty());
    }
}

} // namespace
} // namespace rpxtest

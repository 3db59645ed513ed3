// The PIN set: the decision a PIN status answer leads to (device management 0x2B and SIM card
// 0x2F) per operation, PIN type and state, and the wire layouts of the PIN requests built from
// the operating system's input.
#include "pin_fixture.h"

namespace rpxtest
{
namespace
{

// Expected when the PIN's state rules out the operation, and also when the status query itself
// reports an error. The top bits mark an NTSTATUS error, so NT_SUCCESS fails on it.
constexpr NTSTATUS kFailure = (NTSTATUS)0xC0040003L;
constexpr NTSTATUS kDisabled = (NTSTATUS)0x40040007L;

// One decision to check. Each row runs twice, once through each service: only the request number
// may differ between the two, so status and cached attempts have a single column.
struct SetCase
{
    const char* name;
    ULONG type;
    ULONG operation;
    // State bytes as the status answer carries them. The rows use 0 for unknown, 1 for needing
    // entry, 2 for verified, 3 for disabled, 4 for PUK needed and 5 for blocked.
    UCHAR pin1;
    UCHAR pin2;
    USHORT devRequest;  // device-management request sent (0: none)
    USHORT cardRequest; // SIM card request sent (0: none)
    NTSTATUS status;
    UCHAR cached; // cached attempts after the step (0xFF: unchanged)
};

// PIN1 attempts 3/10, PIN2 2/9 in every answer below.
const SetCase kSetCases[] = {
    {"enter PIN1 needing entry", WwanPinTypePin1, WwanPinOperationEnter, 1, 2, 0x28, 0x26, STATUS_SUCCESS, 3},
    {"enter PIN1 already verified", WwanPinTypePin1, WwanPinOperationEnter, 2, 2, 0x28, 0x26, STATUS_SUCCESS, 3},
    {"enter PIN1 while disabled", WwanPinTypePin1, WwanPinOperationEnter, 3, 2, 0, 0, kFailure, 0xFF},
    {"enter PIN1 while PUK needed", WwanPinTypePin1, WwanPinOperationEnter, 4, 2, 0, 0, kFailure, 0xFF},
    {"enter PIN2 takes PIN2's state", WwanPinTypePin2, WwanPinOperationEnter, 3, 1, 0x28, 0x26, STATUS_SUCCESS, 2},
    {"enter PUK1 while PUK needed", WwanPinTypePuk1, WwanPinOperationEnter, 4, 2, 0x29, 0x27, STATUS_SUCCESS, 10},
    {"enter PUK2 while PUK needed", WwanPinTypePuk2, WwanPinOperationEnter, 2, 4, 0x29, 0x27, STATUS_SUCCESS, 9},
    {"enter PUK2 without need", WwanPinTypePuk2, WwanPinOperationEnter, 4, 1, 0, 0, kFailure, 0xFF},
    {"enable PIN1 already enabled", WwanPinTypePin1, WwanPinOperationEnable, 2, 2, 0, 0, STATUS_SUCCESS, 0xFF},
    {"enable PIN1 needing entry", WwanPinTypePin1, WwanPinOperationEnable, 1, 2, 0, 0, STATUS_SUCCESS, 0xFF},
    {"enable PIN1 disabled", WwanPinTypePin1, WwanPinOperationEnable, 3, 2, 0x27, 0x25, STATUS_SUCCESS, 3},
    {"enable PIN1 state unknown", WwanPinTypePin1, WwanPinOperationEnable, 0, 2, 0x27, 0x25, STATUS_SUCCESS, 3},
    {"disable PIN2 enabled", WwanPinTypePin2, WwanPinOperationDisable, 2, 2, 0x27, 0x25, STATUS_SUCCESS, 2},
    {"disable PIN1 already disabled", WwanPinTypePin1, WwanPinOperationDisable, 3, 2, 0, 0, STATUS_SUCCESS, 0xFF},
    {"change PIN1 verified", WwanPinTypePin1, WwanPinOperationChange, 2, 2, 0x2A, 0x28, STATUS_SUCCESS, 3},
    {"change PIN2 disabled", WwanPinTypePin2, WwanPinOperationChange, 2, 3, 0, 0, kDisabled, 0xFF},
    {"change PIN1 blocked", WwanPinTypePin1, WwanPinOperationChange, 5, 2, 0, 0, kFailure, 0xFF},
    {"enable of a PUK does nothing", WwanPinTypePuk1, WwanPinOperationEnable, 4, 2, 0, 0, STATUS_SUCCESS, 0xFF},
};

// The state is taken from the PIN that the type names, and a PUK type reads the state of its own
// PIN. Entering PUK2 with states 2 and 4 looks at the 4, sends 0x29 (0x27 on the SIM card) and
// caches 9, PIN2's unblock count. With states 4 and 1 it looks at the 1, sends nothing and fails.
TEST_F(PinTest, SetDecisionPerOperationTypeAndState)
{
    for (const SetCase& c : kSetCases)
    {
        for (bool card : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (card ? " (SIM card)" : " (device management)"));
            MiniportAdapter* a = Quiet();
            // A marker equal to none of the counts in the answers (3, 10, 2, 9), so a cache that
            // was left alone can be told from one that was rewritten.
            a->PinCachedAttempts = 0x77;
            PinRecord r(OID_WWAN_PIN, true, PinInput(c.type, c.operation, u"1234", u"4321"));
            // Both fields start with values other than None; otherwise the checks for None further
            // down would pass even if the step cleared nothing.
            r.info().PinInfo.PinType = WwanPinTypeCorporatePin; // cleared by the step
            r.info().PinInfo.PinState = WwanPinStateEnter;
            UCHAR result;
            if (!card)
            {
                result = Call(MPRPX_DevPinStatusRsp, a, 0x2B, PinStatusAnswer(c.pin1, c.pin2), r.record());
            }
            else
            {
                CardStatusFields f;
                f.pin1 = {c.pin1, 3, 10};
                f.pin2 = {c.pin2, 2, 9};
                result = CallCard(MPRPX_CardStatusRsp, a, 0x2F, Result() + Tlv(0x10, CardStatusValue(f)), r.record());
            }
            EXPECT_EQ(result, kRpxHandlerDone);
            USHORT want = card ? c.cardRequest : c.devRequest;
            std::vector<Sent> queued = r.Queued();
            if (want == 0)
                EXPECT_TRUE(queued.empty());
            else
                EXPECT_EQ(queued, (std::vector<Sent>{{card ? RpxServiceCard : RpxServiceDevice, want}}));
            // Where a request was queued, its answer has not arrived yet, and the record already
            // holds STATUS_SUCCESS at this point. The copy in uStatus must agree with it.
            EXPECT_EQ(r.status(), c.status);
            EXPECT_EQ(r.info().uStatus, c.status);
            EXPECT_EQ(r.info().PinInfo.PinType, WwanPinTypeNone);
            EXPECT_EQ(r.info().PinInfo.PinState, WwanPinStateNone);
            EXPECT_EQ(a->PinCachedAttempts, c.cached == 0xFF ? 0x77 : c.cached);
            EXPECT_TRUE(UnboundBeside(a, r).empty());
        }
    }
}

// Two separate reasons to stop before a request is queued. An error from the status query gives
// the general failure; an unusable PIN text gives the invalid-parameter status, even though state
// 1 would allow a verify. The limit is 16 characters: 17 are refused here, while 16 pass in the
// layout test below.
TEST_F(PinTest, SetFailsWhenTheStatusQueryFailsOrTheInputIsUnusable)
{
    struct Case
    {
        const char* name;
        Bytes answer;
        Bytes input;
        NTSTATUS status;
    } cases[] = {
        {"PIN status error", Result(1, 3), PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"1234"), kFailure},
        {"PIN outside 8 bits", PinStatusAnswer(1, 2), PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"12\u04113"),
         WWAN_STATUS_INVALID_PARAMETERS},
        {"PIN without terminator", PinStatusAnswer(1, 2),
         PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"12345678901234567"), WWAN_STATUS_INVALID_PARAMETERS},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        PinRecord r(OID_WWAN_PIN, true, c.input);
        Call(MPRPX_DevPinStatusRsp, a, 0x2B, c.answer, r.record());
        EXPECT_TRUE(r.Queued().empty());
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.info().uStatus, c.status);
    }
}

struct LayoutCase
{
    const char* name;
    UCHAR service;
    USHORT message;
    PRPX_TLV_BUILDER builder;
    Bytes input;
    Bytes tlvs;
};

// Each text goes out as a length byte followed by its characters. Changing PIN1 from 1234 to 98765
// gives 1, 4, the four characters, 5, the five characters: 12 bytes of value in TLV 0x01.
TEST_F(PinTest, RequestLayoutsCarryTheTextsWithoutTerminator)
{
    const Bytes pin = Text("1234");
    const Bytes puk = Text("12345678");
    const Bytes fresh = Text("98765");
    // The SIM card requests put this TLV first and move the PIN data to TLV 0x02; device
    // management has the PIN data in TLV 0x01 and nothing before it.
    const Bytes session = Tlv(0x01, {0, 0});
    // The leading value bytes depend on the request. Verify, unblock and change have 1 or 2 for
    // the PIN, and protection adds 1 for enable or 0 for disable. Depersonalize has the facility
    // and a zero byte, its unblock the facility alone. That facility is cut to one byte: type 5
    // gives 0xF7, the low byte of -9.
    const LayoutCase cases[] = {
        {"verify PIN1", RpxServiceDevice, 0x28, MPRPX_BuildDevVerifyPinTlv,
         PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"1234"), Tlv(0x01, Bytes{1, 4} + pin)},
        {"verify PIN2", RpxServiceDevice, 0x28, MPRPX_BuildDevVerifyPinTlv,
         PinInput(WwanPinTypePin2, WwanPinOperationEnter, u"1234"), Tlv(0x01, Bytes{2, 4} + pin)},
        {"unblock PUK1", RpxServiceDevice, 0x29, MPRPX_BuildDevUnblockPinTlv,
         PinInput(WwanPinTypePuk1, WwanPinOperationEnter, u"12345678", u"98765"),
         Tlv(0x01, Bytes{1, 8} + puk + Bytes{5} + fresh)},
        {"unblock PUK2", RpxServiceDevice, 0x29, MPRPX_BuildDevUnblockPinTlv,
         PinInput(WwanPinTypePuk2, WwanPinOperationEnter, u"12345678", u"98765"),
         Tlv(0x01, Bytes{2, 8} + puk + Bytes{5} + fresh)},
        {"enable PIN1", RpxServiceDevice, 0x27, MPRPX_BuildDevPinProtectionTlv,
         PinInput(WwanPinTypePin1, WwanPinOperationEnable, u"1234"), Tlv(0x01, Bytes{1, 1, 4} + pin)},
        {"disable PIN2", RpxServiceDevice, 0x27, MPRPX_BuildDevPinProtectionTlv,
         PinInput(WwanPinTypePin2, WwanPinOperationDisable, u"1234"), Tlv(0x01, Bytes{2, 0, 4} + pin)},
        {"change PIN1", RpxServiceDevice, 0x2A, MPRPX_BuildDevChangePinTlv,
         PinInput(WwanPinTypePin1, WwanPinOperationChange, u"1234", u"98765"),
         Tlv(0x01, Bytes{1, 4} + pin + Bytes{5} + fresh)},
        {"depersonalize network", RpxServiceDevice, 0x41, MPRPX_BuildDevDepersonalizeTlv,
         PinInput(WwanPinTypeNetworkPin, WwanPinOperationEnter, u"12345678"), Tlv(0x01, Bytes{0, 0, 8} + puk)},
        {"depersonalize corporate", RpxServiceDevice, 0x41, MPRPX_BuildDevDepersonalizeTlv,
         PinInput(WwanPinTypeCorporatePin, WwanPinOperationEnter, u"12345678"), Tlv(0x01, Bytes{3, 0, 8} + puk)},
        {"depersonalize device SIM", RpxServiceDevice, 0x41, MPRPX_BuildDevDepersonalizeTlv,
         PinInput(WwanPinTypeDeviceSimPin, WwanPinOperationEnter, u"12345678"), Tlv(0x01, Bytes{4, 0, 8} + puk)},
        {"unblock network key", RpxServiceDevice, 0x42, MPRPX_BuildDevUnblockCkTlv,
         PinInput(WwanPinTypeNetworkPuk, WwanPinOperationEnter, u"12345678"), Tlv(0x01, Bytes{0, 8} + puk)},
        {"unblock corporate key", RpxServiceDevice, 0x42, MPRPX_BuildDevUnblockCkTlv,
         PinInput(WwanPinTypeCorporatePuk, WwanPinOperationEnter, u"12345678"), Tlv(0x01, Bytes{3, 8} + puk)},
        {"unblock of type 5 as a byte", RpxServiceDevice, 0x42, MPRPX_BuildDevUnblockCkTlv,
         PinInput(5, WwanPinOperationEnter, u"12345678"), Tlv(0x01, Bytes{0xF7, 8} + puk)},
        {"SIM card verify PIN1", RpxServiceCard, 0x26, MPRPX_BuildCardVerifyPinTlv,
         PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"1234"), session + Tlv(0x02, Bytes{1, 4} + pin)},
        {"SIM card unblock PUK2", RpxServiceCard, 0x27, MPRPX_BuildCardUnblockPinTlv,
         PinInput(WwanPinTypePuk2, WwanPinOperationEnter, u"12345678", u"98765"),
         session + Tlv(0x02, Bytes{2, 8} + puk + Bytes{5} + fresh)},
        {"SIM card enable PIN2", RpxServiceCard, 0x25, MPRPX_BuildCardPinProtectionTlv,
         PinInput(WwanPinTypePin2, WwanPinOperationEnable, u"1234"), session + Tlv(0x02, Bytes{2, 1, 4} + pin)},
        {"SIM card change PIN1", RpxServiceCard, 0x28, MPRPX_BuildCardChangePinTlv,
         PinInput(WwanPinTypePin1, WwanPinOperationChange, u"1234", u"98765"),
         session + Tlv(0x02, Bytes{1, 4} + pin + Bytes{5} + fresh)},
        {"sixteen characters", RpxServiceDevice, 0x28, MPRPX_BuildDevVerifyPinTlv,
         PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"1234567890123456"),
         Tlv(0x01, Bytes{1, 16} + Text("1234567890123456"))},
        {"no usable input writes nothing", RpxServiceDevice, 0x28, MPRPX_BuildDevVerifyPinTlv,
         PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"12345678901234567"), {}},
    };
    for (const LayoutCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        PinRecord r(OID_WWAN_PIN, true, c.input);
        ASSERT_NE(MPRPX_QueueRequest(a, r.record(), c.service, c.message, c.builder, 0), 0u);
        std::vector<Bytes> sent = r.Messages();
        // One message is expected even when the input is unusable: the builder then writes no TLV
        // and the request is queued with an empty TLV area. Callers have to check the input before
        // queuing, as the PIN status step does.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(TlvsOf(sent[0]), c.tlvs);
        // The length field in the header must match the bytes present. Verify PIN1 gives 9: a
        // three-byte TLV header, then the PIN number, the length byte and four characters.
        EXPECT_EQ(RpxGet16(sent[0].data() + kRpxTlvLengthOffset), c.tlvs.size());
    }
}

// The builder takes the facility from the adapter's counter and not from the record, so the
// counter has to be set before the request is queued. With the counter at 3 the request carries
// TLV 0x01 holding the single byte 3.
TEST_F(PinTest, PersonalizationStatusRequestAsksTheCurrentFacility)
{
    MiniportAdapter* a = Quiet();
    for (UCHAR facility = 0; facility <= 4; ++facility)
    {
        a->PinFacilityCounter = facility;
        PinRecord r(OID_WWAN_PIN_LIST);
        ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceDevice, 0x40, MPRPX_BuildDevCkStatusTlv, 0), 0u);
        EXPECT_EQ(TlvsOf(r.Messages().at(0)), Tlv(0x01, {facility}));
    }
}

} // namespace
} // namespace rpxtest

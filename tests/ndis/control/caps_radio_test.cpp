// OID_WWAN_RADIO_STATE: the query's table by radio condition, mode and hardware switch, the set
// request and its answers (accepted, "no effect" answered by a fresh query, refused), the modem's
// own operating-mode answers, and the low-power answer.
#include "caps_fixture.h"

namespace rpxtest
{
namespace
{

// Builds a successful 0x2D answer: the result, the mode byte in TLV 0x01, a two-byte TLV 0x10, and
// TLV 0x11 only when hardwareFlag is 0 or more. TLV 0x10 sits between the other two, so a handler
// has to find the switch flag by its type and not by its place. Mode(7, 1) means low power with
// the hardware switch off; Mode(0) leaves the switch TLV out altogether.
Bytes Mode(UCHAR mode, int hardwareFlag = -1)
{
    Bytes tlvs = Result() + Tlv(0x01, {mode}) + Tlv(0x10, {9, 9});
    if (hardwareFlag >= 0)
        tlvs = tlvs + Tlv(0x11, {(UCHAR)hardwareFlag});
    return tlvs;
}

// One row: the adapter's state before the call, the answer fed in, and the state expected
// afterwards. Indicated and cached states are separate columns because they can differ: the
// offline row indicates Off/Off while the cache keeps On/On.
struct QueryCase
{
    const char* name;
    ULONG conditionBefore;
    WWAN_RADIO cachedHw;
    WWAN_RADIO cachedSw;
    bool set; // the fresh query of a set
    Bytes answer;
    NTSTATUS status;
    WWAN_RADIO hw; // indicated
    WWAN_RADIO sw;
    WWAN_RADIO cacheHw; // cached afterwards
    WWAN_RADIO cacheSw;
    ULONG conditionAfter;
};

constexpr WWAN_RADIO Off = WwanRadioOff;
constexpr WWAN_RADIO On = WwanRadioOn;

// With condition 0 the software state comes from the answer: mode 0 gives On, mode 1 gives Off.
// Once the condition is known, a plain query keeps the cached software state, so "known, low
// power" still indicates software On although the condition becomes kMpRadioOff. Only the hardware
// state then follows the switch flag.
TEST_F(CapsTest, RadioQueryTable)
{
    const NTSTATUS ok = STATUS_SUCCESS;
    const NTSTATUS notInit = (NTSTATUS)WWAN_STATUS_NOT_INITIALIZED;
    const QueryCase cases[] = {
        {"first report, online", 0, Off, Off, false, Mode(0, 0), ok, On, On, On, On, kMpRadioOn},
        {"first report, online, no switch TLV", 0, Off, Off, false, Mode(0), ok, On, On, On, On, kMpRadioOn},
        {"first report, low power, switch off", 0, On, On, false, Mode(7, 1), ok, Off, On, Off, On, kMpRadioOff},
        {"first report, low power", 0, On, On, false, Mode(1, 0), ok, On, Off, On, Off, kMpRadioOff},
        {"known, online", 1, Off, Off, false, Mode(0, 0), ok, On, Off, Off, Off, kMpRadioOn},
        {"known, online keeps the software state", 2, On, On, false, Mode(0, 0), ok, On, On, On, On, kMpRadioOn},
        {"known, low power, switch off", 2, On, On, false, Mode(7, 1), ok, Off, On, Off, On, kMpRadioOff},
        {"set, low power, switch off", 2, On, On, true, Mode(7, 1), ok, Off, Off, Off, Off, kMpRadioOff},
        {"known, low power", 2, Off, On, false, Mode(7, 0), ok, On, On, On, On, kMpRadioOff},
        // The switch means the hardware radio is off in every mode, online included.
        {"first report, online, switch off", 0, On, On, false, Mode(0, 1), ok, Off, On, Off, On, kMpRadioOff},
        {"known, online, switch off", 2, On, On, false, Mode(0, 1), ok, Off, On, Off, On, kMpRadioOff},
        {"offline", 2, On, On, false, Mode(6, 0), ok, Off, Off, On, On, kMpRadioUnknown},
        {"unusable mode", 2, On, On, false, Mode(4, 0), notInit, Off, Off, On, On, kMpRadioUnknown},
        {"mode 255", 1, On, On, false, Mode(0xFF, 0), notInit, Off, Off, On, On, kMpRadioUnknown},
        {"error", 2, On, On, false, Result(1, 3) + Tlv(0x01, {0}), notInit, Off, Off, On, On, kMpRadioUnknown},
        {"no mode", 2, On, On, false, Result(), notInit, Off, Off, On, On, kMpRadioUnknown},
    };
    for (const QueryCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh adapter for each row keeps the cache, the condition and the wait queue of one
        // row out of the next.
        MiniportAdapter* a = Quiet();
        a->RadioCondition = c.conditionBefore;
        a->RadioStateCache.RadioState.HwRadioState = c.cachedHw;
        a->RadioStateCache.RadioState.SwRadioState = c.cachedSw;
        // A set row carries an "off" input, since the answer then completes a set: with the same
        // cache and Mode(7, 1), the query row reports software On and the set row reports software
        // Off.
        PlannedRecord r(OID_WWAN_RADIO_STATE, kReqSizeRadioState, c.set, c.set ? RadioSetInput(WwanRadioOff) : Bytes{});
        Call(MPRPX_DevOperatingModeRsp, a, 0x2D, c.answer, r.record());
        EXPECT_EQ(r.record()->CompletionStatus, c.status);
        // The status goes out twice, on the record and in the indication's uStatus, and the two
        // have to agree.
        EXPECT_EQ((NTSTATUS)r.radio().uStatus, c.status);
        EXPECT_EQ(r.radio().RadioState.HwRadioState, c.hw);
        EXPECT_EQ(r.radio().RadioState.SwRadioState, c.sw);
        EXPECT_EQ(a->RadioStateCache.RadioState.HwRadioState, c.cacheHw);
        EXPECT_EQ(a->RadioStateCache.RadioState.SwRadioState, c.cacheSw);
        EXPECT_EQ(a->RadioCondition, c.conditionAfter);
        // The operating-mode answer is the last step for this OID, so it may not leave a follow-up
        // request on the record.
        EXPECT_TRUE(r.Queued().empty());
        // A radio that cannot be used re-registers for the modem's reports.
        EXPECT_EQ(Unbound(a), c.conditionAfter == kMpRadioUnknown ? kRegistrations : std::vector<Sent>{});
    }
}

// Runs the request builder alone. "On" becomes mode 0 and "off" becomes mode 6, not the low-power
// mode 7. An action other than these two, or an input that ends inside the action (5 bytes where 8
// are needed), yields no TLV and a return value of 0.
TEST_F(CapsTest, RadioSetRequestBytes)
{
    struct Case
    {
        const char* name;
        Bytes input;
        Bytes tlvs; // "" when the builder refuses
    };
    const Case cases[] = {
        {"on", RadioSetInput(WwanRadioOn), Tlv(0x01, {0})},
        {"off", RadioSetInput(WwanRadioOff), Tlv(0x01, {6})},
        {"unknown action", RadioSetInput(2), {}},
        {"short input", Bytes{0x80, 1, 8, 0, 1}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        PlannedRecord r(OID_WWAN_RADIO_STATE, kReqSizeRadioState, true, c.input);
        // The length field at offset 2 starts as 0xEEEE, so the later check proves that the
        // builder wrote it, even when it refuses and the length is 0.
        UCHAR message[64] = {0x2E, 0x00, 0xEE, 0xEE};
        USHORT bytes = MPRPX_BuildDevSetOperatingModeTlv(a, r.record(), message);
        // This has to stop the test on a mismatch, because the lines below use the returned count
        // to read from the message array.
        ASSERT_EQ(bytes, c.tlvs.size());
        EXPECT_EQ(RpxGet16(message + 2), bytes);
        EXPECT_EQ(Bytes(message + 4, message + 4 + bytes), c.tlvs);
        // The cached software state waits for the modem's answer.
        EXPECT_EQ(a->RadioStateCache.RadioState.SwRadioState, WwanRadioOff);
    }
}

// The action is taken from the record's input, not from the answer. Success stores it as software
// state and condition. Error 83 with a valid action stores only the software state and queues
// 0x2D, so "off without effect" still has condition kMpRadioOn here. Other errors, or error 83
// with action 5, fail the request.
TEST_F(CapsTest, RadioSetAnswers)
{
    struct Case
    {
        const char* name;
        ULONG action;
        Bytes answer;
        NTSTATUS status;
        bool requery;
        WWAN_RADIO sw; // cached afterwards
        ULONG condition;
    };
    const Case cases[] = {
        {"on accepted", WwanRadioOn, Result(), STATUS_SUCCESS, false, On, kMpRadioOn},
        {"off accepted", WwanRadioOff, Result(), STATUS_SUCCESS, false, Off, kMpRadioOff},
        {"off without effect asks afresh", WwanRadioOff, Result(1, 83), STATUS_SUCCESS, true, Off, kMpRadioOn},
        {"on without effect asks afresh", WwanRadioOn, Result(1, 83), STATUS_SUCCESS, true, On, kMpRadioOn},
        // A refused set leaves the cache as it was.
        {"off refused", WwanRadioOff, Result(1, 3), (NTSTATUS)WWAN_STATUS_FAILURE, false, On, kMpRadioOn},
        {"invalid action", 5, Result(1, 83), (NTSTATUS)WWAN_STATUS_FAILURE, false, On, kMpRadioOn},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        a->RadioCondition = kMpRadioOn;
        a->RadioStateCache.RadioState.HwRadioState = WwanRadioOn;
        a->RadioStateCache.RadioState.SwRadioState = WwanRadioOn;
        PlannedRecord r(OID_WWAN_RADIO_STATE, kReqSizeRadioState, true, RadioSetInput(c.action));
        Call(MPRPX_DevSetOperatingModeRsp, a, 0x2E, c.answer, r.record());
        EXPECT_EQ(r.Queued(), (c.requery ? std::vector<Sent>{{RpxServiceDevice, 0x2D}} : std::vector<Sent>{}));
        EXPECT_EQ(a->RadioStateCache.RadioState.SwRadioState, c.sw);
        EXPECT_EQ(a->RadioCondition, c.condition);
        EXPECT_EQ(r.record()->CompletionStatus, c.status);
        // After a requery the indication is not final yet; the coming 0x2D answer fills it. A
        // refused set indicates Off/Off even though the cache still holds On/On.
        if (!c.requery)
        {
            EXPECT_EQ((NTSTATUS)r.radio().uStatus, c.status);
            EXPECT_EQ(r.radio().RadioState.SwRadioState, c.status == STATUS_SUCCESS ? c.sw : Off);
            EXPECT_EQ(r.radio().RadioState.HwRadioState, c.status == STATUS_SUCCESS ? On : Off);
        }
    }
}

TEST_F(CapsTest, RadioSetOffWithoutEffectCompletesFromTheFreshQuery)
{
    // Off, answered "no effect": the same record asks 0x2D, whose low-power answer completes it.
    MiniportAdapter* a = Quiet();
    a->RadioCondition = kMpRadioOn;
    a->RadioStateCache.RadioState = {WwanRadioOn, WwanRadioOn};
    PlannedRecord r(OID_WWAN_RADIO_STATE, kReqSizeRadioState, true, RadioSetInput(WwanRadioOff));
    Call(MPRPX_DevSetOperatingModeRsp, a, 0x2E, Result(1, 83), r.record());
    ASSERT_EQ(r.Queued(), (std::vector<Sent>{{RpxServiceDevice, 0x2D}}));
    // The test answers 0x2D by hand, so the queued request is freed first. Otherwise the
    // empty-queue check below would see this old request instead of proving that the second answer
    // queued none.
    MPREQ_FreeQueuedRequests(r.record());
    Call(MPRPX_DevOperatingModeRsp, a, 0x2D, Mode(7, 0), r.record());
    EXPECT_TRUE(r.Queued().empty());
    EXPECT_EQ(r.record()->CompletionStatus, STATUS_SUCCESS);
    EXPECT_EQ(r.radio().RadioState.HwRadioState, WwanRadioOn);
    // The cache began at On/On. The "no effect" answer already turned the cached software state
    // Off, and Mode(7, 0) then supplies hardware On, which gives the On/Off pair.
    EXPECT_EQ(r.radio().RadioState.SwRadioState, WwanRadioOff);
    EXPECT_EQ(a->RadioCondition, kMpRadioOff);
}

// Without a record the handler works on the adapter's cache alone. Here the software state does
// follow the modem: Mode(7, 0) turns it Off, while the OID query keeps it. Before the radio is
// known, and for unusable modes or errors, the cached states stay as they were.
TEST_F(CapsTest, ModemOperatingModeOutsideAnOid)
{
    struct Case
    {
        const char* name;
        ULONG condition;
        Bytes answer;
        WWAN_RADIO hw;
        WWAN_RADIO sw;
        ULONG conditionAfter;
        ULONG simCondition;
        bool refreshed;
    };
    const Case cases[] = {
        {"radio not known yet", 0, Mode(0, 0), Off, Off, kMpRadioUnknown, MpSimReady, false},
        {"online", 1, Mode(0, 0), On, On, kMpRadioOn, MpSimReady, true},
        {"online with the switch off", 2, Mode(0, 1), Off, On, kMpRadioOff, MpSimReady, true},
        {"low power", 2, Mode(7, 0), On, Off, kMpRadioOff, MpSimReady, true},
        {"low power, switch off", 2, Mode(7, 1), Off, On, kMpRadioOff, MpSimReady, true},
        {"unusable mode", 2, Mode(3, 0), Off, On, kMpRadioOn, MpSimReady, false},
        {"mode 255 only marks the SIM unusable", 2, Mode(0xFF, 0), Off, On, kMpRadioOn, MpSimNotInitialised, false},
        {"error", 2, Result(1, 3), Off, On, kMpRadioOn, MpSimReady, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        a->SimCondition = MpSimReady;
        a->RadioCondition = c.condition;
        // A known radio starts at hardware Off and software On, so a cache left alone reads
        // Off/On. The "low power, switch off" row ends with the same pair, and only the header
        // size checked below tells its refresh from no change.
        a->RadioStateCache.RadioState = {WwanRadioOff, c.condition == 0 ? WwanRadioOff : WwanRadioOn};
        Call(MPRPX_DevOperatingModeRsp, a, 0x2D, c.answer);
        EXPECT_EQ(a->RadioStateCache.RadioState.HwRadioState, c.hw);
        EXPECT_EQ(a->RadioStateCache.RadioState.SwRadioState, c.sw);
        EXPECT_EQ(a->RadioCondition, c.conditionAfter);
        EXPECT_EQ(a->SimCondition, c.simCondition);
        // A refresh fills the block's header for its indication.
        EXPECT_EQ(a->RadioStateCache.Header.Size, c.refreshed ? 16 : 0);
        // Mode 255 does not register again on this path, unlike the same answer given to an OID
        // record.
        EXPECT_TRUE(Unbound(a).empty());
    }
}

TEST_F(CapsTest, LowPowerAnswerLeavesTheReleaseSignalAlone)
{
    // The answer of the host's low-power message has no record; the adapter's release signal is
    // not touched (its own waiter ends through the dispatcher).
    MiniportAdapter* a = Quiet();
    a->RadioCondition = kMpRadioOn;
    EXPECT_EQ(Call(MPRPX_DevSetOperatingModeRsp, a, 0x2E, Result()), kRpxHandlerDone);
    EXPECT_EQ(KeReadStateEvent(&a->SyncRawRequestEvent), 0);
    // Error 83 has no record here on which a fresh query could be queued, so it counts as a plain
    // error.
    EXPECT_EQ(Call(MPRPX_DevSetOperatingModeRsp, a, 0x2E, Result(1, 83)), kRpxHandlerError);
    EXPECT_EQ(a->RadioCondition, kMpRadioOn);
    EXPECT_TRUE(Unbound(a).empty());
    // A record of another OID is refused even though the modem's answer itself is a success.
    PlannedRecord other(OID_WWAN_READY_INFO, kReqSizeReadyInfo);
    Call(MPRPX_DevSetOperatingModeRsp, a, 0x2E, Result(), other.record());
    EXPECT_EQ(other.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
}

} // namespace
} // namespace rpxtest

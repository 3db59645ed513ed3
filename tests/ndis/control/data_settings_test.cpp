// The runtime settings of the sessions: the synchronous read the connect path makes for each
// family, what lands in Ipv4Settings and Ipv6Settings, and answers that are refused, late,
// truncated or carry the other family.
#include "data_fixture.h"

namespace rpxtest
{
namespace
{

namespace rpx = sim::modem::rpx;

// Sixteen zero bytes serve both families: the IPv4 checks compare the first 4 and the IPv6 check
// all 16. A block compares equal to this as long as no address has been stored in it.
const UCHAR kNoAddress[16] = {};

// The prefix lengths 56 and 60 differ on purpose from 64, the length the driver falls back to. A
// test that reads 56 therefore knows the value came from the modem's answer, and one that reads 64
// knows it did not.
sim::modem::Profile SettingsProfile(bool oneClientBothFamilies = false, bool ipv6Marker = false)
{
    sim::modem::Profile p = sim::modem::BuiltInProfile();
    p.rpx.packetData.ipv6Prefix = 56;
    p.rpx.packetData.ipv6GatewayPrefix = 60;
    p.rpx.packetData.mtu = 1430;
    p.rpx.packetData.bothFamiliesOnOneClient = oneClientBothFamilies;
    p.rpx.packetData.ipv6OnlyMarker = ipv6Marker;
    return p;
}

// These tests go the whole way: a session is started at the simulated modem, the driver sends its
// own settings request, and the stored fields are compared with the profile the modem answers
// from.
class DataSettingsTest : public DataTest
{
  protected:
    explicit DataSettingsTest(sim::modem::Profile p = SettingsProfile()) : DataTest(std::move(p)) {}

    // A session of the client at the modem; its connected indication goes to the transport.
    void StartAtModem(MiniportAdapter* a, UCHAR clientId, std::optional<UCHAR> family = std::nullopt)
    {
        // The start request is handed straight to the modem and never passes through the driver's
        // queue. The driver therefore has no pending request for it, and of the modem's answers
        // only the indications are passed on below.
        rpx::Packet start;
        start.service = RpxServiceData;
        start.clientId = clientId;
        start.transactionId = 0x6100 + clientId;
        start.messages.push_back({rpx::StartNetworkMessage, {}});
        // Without a family the TLV is left out altogether, so the request does not say which
        // family it wants. The parameterised cases pass 4 or 6 to fix it.
        if (family)
            start.messages[0].tlvs.push_back(rpx::Tlv::U8(0x19, *family));
        for (const auto& answer :
             modem_->rpx().HandleCommand(UsbExtension(a->TransportDevice)->DataInterface, rpx::Build(start)))
            if (RpxMessageTypeOf(answer[kRpxControlFlagsOffset]) == RpxTypeIndication)
                TransportOf(a)->Inject(Bytes(answer.begin(), answer.end()));
        // The injected indication has to be handled before the caller goes on, because tests check
        // flags such as Ipv6Up directly after this call.
        Drain(a);
    }

    // The driver keeps addresses as raw bytes in network order, so a plain byte comparison is
    // enough; a swapped address would fail here.
    static bool Same(const UCHAR* field, const std::array<uint8_t, 4>& expected)
    {
        return std::memcmp(field, expected.data(), 4) == 0;
    }
    static bool Same16(const UCHAR* field, const std::array<uint8_t, 16>& expected)
    {
        return std::memcmp(field, expected.data(), 16) == 0;
    }
    const sim::modem::PacketDataSettings& Network() { return modem_->profile().rpx.packetData; }
};

TEST_F(DataSettingsTest, Ipv4SettingsAreReadInNetworkByteOrder)
{
    MiniportAdapter* a = Boot(9, true, Pumping);
    StartAtModem(a, a->ClientId[RpxServiceData]);
    // The connected indication may already have raised worker events. Clearing them here ties the
    // MTU event checked further down to the settings read itself.
    ClearEvents(a);
    EXPECT_EQ(MPRPX_GetRuntimeSettingsSync(a, a), STATUS_SUCCESS);
    EXPECT_EQ((ULONG)a->Ipv4.Valid, 1u);
    EXPECT_TRUE(Same(a->Ipv4.Address, Network().ipv4Address));
    EXPECT_TRUE(Same(a->Ipv4.Gateway, Network().ipv4Gateway));
    EXPECT_TRUE(Same(a->Ipv4.SubnetMask, Network().ipv4Mask));
    EXPECT_TRUE(Same(a->Ipv4.Dns1, Network().ipv4Dns1));
    EXPECT_TRUE(Same(a->Ipv4.Dns2, Network().ipv4Dns2));
    EXPECT_EQ(a->Ipv4Mtu, 1430u);
    EXPECT_TRUE(Signalled(a, MpWorkerMtuV4));
    EXPECT_EQ((ULONG)a->Ipv6.Valid, 0u);
    // The request asked for everything the connect path needs.
    std::vector<rpx::Packet> requests = Requests(RpxServiceData);
    ASSERT_FALSE(requests.empty());
    const rpx::Message& last = requests.back().messages.at(0);
    EXPECT_EQ(last.id, kRpxPdRuntimeSettings);
    ASSERT_NE(last.Find(0x10), nullptr);
    // The mask travels in little-endian order, so these bytes are 0x00002310. Its bit 0x2000 is
    // the MTU bit, the same one the IP-configuration change indication uses; dropping it would
    // leave the MTU checks above without a value.
    EXPECT_EQ(last.Find(0x10)->value, (std::vector<uint8_t>{0x10, 0x23, 0, 0}));
    // The read must leave its event unsignalled when it returns. A signal left over would let the
    // next read return at once, before its own answer had arrived.
    EXPECT_FALSE(KeReadStateEvent(&a->RuntimeSettingsEvent));
}

TEST_F(DataSettingsTest, Ipv6SettingsComeFromTheSecondClient)
{
    MiniportAdapter* a = Boot(9, true, Pumping);
    StartAtModem(a, a->ClientId[RpxServiceData]);
    StartAtModem(a, Second(a)->ClientId);
    ASSERT_EQ(a->Ipv6Up, 1u);
    ClearEvents(a);
    // The second argument selects the session. Passing the second client's record sends the
    // request under that client's ID and makes the read succeed or fail on the IPv6 block; passing
    // the adapter does the same for IPv4.
    EXPECT_EQ(MPRPX_GetRuntimeSettingsSync(a, Second(a)), STATUS_SUCCESS);
    EXPECT_EQ((ULONG)a->Ipv6.Valid, 1u);
    EXPECT_TRUE(Same16(a->Ipv6.Address, Network().ipv6Address));
    EXPECT_TRUE(Same16(a->Ipv6.Gateway, Network().ipv6Gateway));
    EXPECT_TRUE(Same16(a->Ipv6.Dns1, Network().ipv6Dns1));
    EXPECT_TRUE(Same16(a->Ipv6.Dns2, Network().ipv6Dns2));
    EXPECT_EQ(a->Ipv6.PrefixLength, 56); // 1.9 and later: as the modem says
    EXPECT_EQ(a->Ipv6.GatewayPrefixLength, 60);
    EXPECT_EQ(a->Ipv6Mtu, 1430u);
    EXPECT_TRUE(Signalled(a, MpWorkerMtuV6));
    EXPECT_EQ(Requests(RpxServiceData).back().clientId, Second(a)->ClientId);
    // The IPv4 block was not touched by the IPv6 session's read.
    EXPECT_EQ((ULONG)a->Ipv4.Valid, 0u);

    // Both families read one after the other, as the connect path does.
    EXPECT_EQ(MPRPX_GetRuntimeSettingsSync(a, a), STATUS_SUCCESS);
    EXPECT_EQ((ULONG)a->Ipv4.Valid, 1u);
    EXPECT_EQ((ULONG)a->Ipv6.Valid, 1u);
}

TEST_F(DataSettingsTest, AFailedIpv4ReadIsNotMaskedByAGoodIpv6One)
{
    MiniportAdapter* a = Boot(9, true, Pumping);
    StartAtModem(a, a->ClientId[RpxServiceData]);
    StartAtModem(a, Second(a)->ClientId);
    ASSERT_EQ(MPRPX_GetRuntimeSettingsSync(a, Second(a)), STATUS_SUCCESS);
    ASSERT_EQ((ULONG)a->Ipv6.Valid, 1u);
    // The simulated modem now refuses settings requests for family 4 only, with error 0x0F. The
    // IPv6 block was filled just before, so a read that looked at any valid block would wrongly
    // report success.
    Data().RefuseRuntimeSettings(4, uint16_t(0x0F));
    LONGLONG before = sim::clock::SinceBoot();
    EXPECT_EQ(MPRPX_GetRuntimeSettingsSync(a, a), STATUS_UNSUCCESSFUL);
    EXPECT_LT(sim::clock::SinceBoot() - before, 2 * sim::clock::kSecond); // the refusal woke the waiter
    EXPECT_EQ((ULONG)a->Ipv4.Valid, 0u);
    EXPECT_EQ(std::memcmp(a->Ipv4.Address, kNoAddress, 4), 0);
    EXPECT_EQ((ULONG)a->Ipv6.Valid, 1u);
    // And the other way round.
    Data().RefuseRuntimeSettings(4, std::nullopt);
    Data().RefuseRuntimeSettings(6, uint16_t(0x0F));
    EXPECT_EQ(MPRPX_GetRuntimeSettingsSync(a, a), STATUS_SUCCESS);
    EXPECT_EQ(MPRPX_GetRuntimeSettingsSync(a, Second(a)), STATUS_UNSUCCESSFUL);
    // This block was valid before the refused read, so the zero shows that a refusal clears old
    // settings and does not merely fail to store new ones.
    EXPECT_EQ((ULONG)a->Ipv6.Valid, 0u);
    EXPECT_EQ((ULONG)a->Ipv4.Valid, 1u);
}

TEST_F(DataSettingsTest, ANeverAnsweredReadFailsAfterTwoSeconds)
{
    MiniportAdapter* a = Boot(9, true, Pumping);
    StartAtModem(a, a->ClientId[RpxServiceData]);
    // The transport keeps the modem's answer back, so nothing signals the event and the read can
    // end only by its own timeout.
    TransportOf(a)->SetAnswerMode(AnswerMode::Hold);
    LONGLONG before = sim::clock::SinceBoot();
    EXPECT_EQ(MPRPX_GetRuntimeSettingsSync(a, a), STATUS_UNSUCCESSFUL);
    EXPECT_GE(sim::clock::SinceBoot() - before, 2 * sim::clock::kSecond);
    // The late answer fills the block but wakes nobody that is gone.
    TransportOf(a)->SetAnswerMode(AnswerMode::Deliver);
    // The answer arrives after the read has given up. It is still parsed into the adapter's block,
    // which makes Valid 1 although the read itself returned a failure.
    TransportOf(a)->ReleaseHeld();
    Drain(a);
    EXPECT_EQ((ULONG)a->Ipv4.Valid, 1u);
}

TEST_F(DataSettingsTest, NoClientNoRequest)
{
    // Booted without a second client, so a context other than the adapter has no session to stand
    // for. The call must fail before a request is queued, both for the settings and for the MTU.
    MiniportAdapter* a = Boot(9, false, Pumping);
    size_t before = Requests(RpxServiceData).size();
    EXPECT_EQ(MPRPX_GetRuntimeSettingsSync(a, nullptr), STATUS_UNSUCCESSFUL);
    int stranger = 0;
    EXPECT_EQ(MPRPX_GetRuntimeSettingsSync(a, &stranger), STATUS_UNSUCCESSFUL); // no second client
    EXPECT_EQ(MPRPX_GetMtuAsync(a, &stranger), STATUS_UNSUCCESSFUL);
    // A client ID of zero means the adapter holds no client of the data service, so even the
    // adapter's own read has nothing to send on.
    a->ClientId[RpxServiceData] = 0;
    EXPECT_EQ(MPRPX_GetRuntimeSettingsSync(a, a), STATUS_UNSUCCESSFUL);
    // Requests that were queued but not yet sent would escape the count, so the queue is drained
    // before the two sizes are compared.
    Drain(a);
    EXPECT_EQ(Requests(RpxServiceData).size(), before);
}

// What one client's session answer counts for, by modem kind.
struct FamilyCase
{
    const char* name;
    USHORT dataMinor;
    bool secondClient;
    bool bothFamilies;
    bool marker;
    UCHAR sessionFamily;
    NTSTATUS status;
    ULONG ipv4Valid;
    ULONG ipv6Valid;
};

class DataFamilyTest : public DataSettingsTest, public ::testing::WithParamInterface<FamilyCase>
{
  protected:
    // The profile depends on the test parameter and must be complete before the base class gets
    // it. GoogleTest sets the parameter before it constructs the fixture, so GetParam() is usable
    // this early.
    DataFamilyTest() : DataSettingsTest(SettingsProfile(GetParam().bothFamilies, GetParam().marker)) {}
};

TEST_P(DataFamilyTest, TheAdaptersReadCountsItsOwnSessionsFamily)
{
    const FamilyCase& c = GetParam();
    MiniportAdapter* a = Boot(c.dataMinor, c.secondClient, Pumping);
    StartAtModem(a, a->ClientId[RpxServiceData], c.sessionFamily);
    EXPECT_EQ(MPRPX_GetRuntimeSettingsSync(a, a), c.status);
    EXPECT_EQ((ULONG)a->Ipv4.Valid, c.ipv4Valid);
    EXPECT_EQ((ULONG)a->Ipv6.Valid, c.ipv6Valid);
    // Before 1.9 the prefix the modem sends is not read: 64.
    if (c.ipv6Valid != 0 && c.dataMinor < 9 && std::memcmp(a->Ipv6.Address, kNoAddress, 16) != 0)
    {
        EXPECT_EQ(a->Ipv6.PrefixLength, 64);
    }
}

// The lambda turns each case's name into part of the test name. GoogleTest accepts only letters,
// digits and underscores there, so a new case must not have spaces or punctuation in its name.
INSTANTIATE_TEST_SUITE_P(
    Modems, DataFamilyTest,
    ::testing::Values(
        // One client carries both families (before 1.9): one answer fills both blocks.
        FamilyCase{"OneClientBoth", 8, false, true, false, 4, STATUS_SUCCESS, 1, 1},
        // One client, an IPv6-only session marked by the all-ones IPv4 address.
        FamilyCase{"OneClientIpv6Only", 8, false, false, true, 6, STATUS_SUCCESS, 0, 1},
        // With a second client the adapter's session must bring an IPv4 address of its own.
        FamilyCase{"SecondClientIpv6OnAdapter", 9, true, false, true, 6, STATUS_UNSUCCESSFUL, 0, 1},
        FamilyCase{"SecondClientIpv4", 9, true, false, false, 4, STATUS_SUCCESS, 1, 0}),
    [](const ::testing::TestParamInfo<FamilyCase>& info) { return std::string(info.param.name); });

// ----- The answer's TLVs, handed to the handler directly

class DataSettingsAnswerTest : public DataTest
{
  protected:
    // Wraps the TLVs in a one-message response and calls the handler without the transport or the
    // dispatcher. A null session stands for the adapter's own client, and 0xEE is returned if the
    // packet holds no message.
    UCHAR Answer(MiniportAdapter* a, const Bytes& tlvs, ControlRecord* session = nullptr)
    {
        // The header carries the adapter's client ID even when a second session is passed. The
        // handler can thus learn of the second client only through the context.
        Bytes packet = Response(RpxServiceData, a->ClientId[RpxServiceData], 0x4242, {{0x2D, tlvs}});
        ULONG position = 0;
        const UCHAR* message = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
        EXPECT_NE(message, nullptr);
        if (message == nullptr)
            return 0xEE;
        RpxDispatchContext context = {packet.data(), (ULONG)packet.size(), session};
        return MPRPX_DataRuntimeSettingsRsp(a, &context, message, nullptr);
    }
    // Builds 2001:db8::last. With a prefix the value is 17 bytes long, without one 16, which lets
    // a test leave the prefix length out of an otherwise good address.
    static Bytes V6(UCHAR last, std::optional<UCHAR> prefix)
    {
        Bytes b = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
        if (prefix)
            b.push_back(*prefix);
        return b;
    }
};

TEST_F(DataSettingsAnswerTest, EachValueIsTakenOnlyWhenItsTlvHoldsIt)
{
    struct Case
    {
        const char* name;
        USHORT dataMinor;
        Bytes tlvs;
        ULONG v4Valid;
        Bytes v4Address;
        ULONG v6Valid;
        UCHAR prefix;
        bool eventSet;
    };
    // In every row the event is expected exactly when a block becomes valid. 0x0A400C22 must be
    // stored as 10, 64, 12, 34, high byte first. A TLV that is too short is skipped, and one that
    // is too long gives up only its leading bytes.
    const Case cases[] = {
        {"IPv4 set", 9,
         Result() + Tlv(0x1E, U32(0x0A400C22)) + Tlv(0x20, U32(0x0A400C21)) + Tlv(0x21, U32(0xFFFFFFFC)) +
             Tlv(0x15, U32(0x01020304)),
         1, {10, 64, 12, 34}, 0, 0, true},
        {"IPv4 address too short", 9, Result() + Tlv(0x1E, {1, 2, 3}), 0, {0, 0, 0, 0}, 0, 0, false},
        {"IPv4 address longer than its value", 9, Result() + Tlv(0x1E, U32(0x0A000001) + Bytes{9, 9}), 1,
         {10, 0, 0, 1}, 0, 0, true},
        {"IPv6 only marker", 9, Result() + Tlv(0x1E, U32(0xFFFFFFFF)), 0, {0, 0, 0, 0}, 1, 0, true},
        {"IPv6 with prefix, 1.9", 9, Result() + Tlv(0x25, V6(1, 48)), 0, {0, 0, 0, 0}, 1, 48, true},
        {"IPv6 with prefix, 1.8", 8, Result() + Tlv(0x25, V6(1, 48)), 0, {0, 0, 0, 0}, 1, 64, true},
        {"IPv6 without prefix", 9, Result() + Tlv(0x25, V6(1, std::nullopt)), 0, {0, 0, 0, 0}, 1, 64, true},
        {"IPv6 address too short", 9, Result() + Tlv(0x25, Bytes(15, 1)), 0, {0, 0, 0, 0}, 0, 0, false},
        {"unknown and gateway only", 9, Result() + Tlv(0x77, Bytes(30, 7)) + Tlv(0x20, U32(1)), 0, {0, 0, 0, 0}, 0, 0,
         false},
    };
    MiniportAdapter* a = Boot(9, false);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        a->ServiceVersion[RpxServiceData].Minor = c.dataMinor;
        // All rows share one adapter, and the handler does not touch a block its answer says
        // nothing about. Without this reset a valid block from one row would still be there in the
        // next.
        RtlZeroMemory(&a->Ipv4, sizeof(a->Ipv4));
        RtlZeroMemory(&a->Ipv6, sizeof(a->Ipv6));
        KeClearEvent(&a->RuntimeSettingsEvent);
        // The handler reports success even for rows that store nothing: a malformed or unknown TLV
        // is passed over and does not make the answer an error.
        EXPECT_EQ(Answer(a, c.tlvs), kRpxHandlerDone);
        EXPECT_EQ((ULONG)a->Ipv4.Valid, c.v4Valid);
        EXPECT_EQ(Bytes(a->Ipv4.Address, a->Ipv4.Address + 4), c.v4Address);
        EXPECT_EQ((ULONG)a->Ipv6.Valid, c.v6Valid);
        EXPECT_EQ(a->Ipv6.PrefixLength, c.prefix);
        EXPECT_EQ(KeReadStateEvent(&a->RuntimeSettingsEvent) != 0, c.eventSet);
    }
}

TEST_F(DataSettingsAnswerTest, SettingsLandByTheirTypeAndTheMtuByTheSession)
{
    MiniportAdapter* a = Boot();
    Bytes both = Result() + Tlv(0x1E, U32(0x0A000002)) + Tlv(0x25, V6(2, 64)) + Tlv(0x29, U32(1280));
    // The second client's answer: both blocks are filled, the MTU is the IPv6 session's.
    EXPECT_EQ(Answer(a, both, Second(a)), kRpxHandlerDone);
    EXPECT_EQ((ULONG)a->Ipv4.Valid, 1u);
    EXPECT_EQ((ULONG)a->Ipv6.Valid, 1u);
    EXPECT_EQ(a->Ipv6Mtu, 1280u);
    EXPECT_TRUE(Signalled(a, MpWorkerMtuV6));
    EXPECT_FALSE(Signalled(a, MpWorkerMtuV4));
    EXPECT_TRUE(KeReadStateEvent(&a->RuntimeSettingsEvent) == 0); // the IPv4 waiter is not woken
    // An answer with an MTU and no address is still used. With no session given it counts as the
    // adapter's, so 1400 goes to the IPv4 MTU.
    EXPECT_EQ(Answer(a, Result() + Tlv(0x29, U32(1400))), kRpxHandlerDone);
    EXPECT_EQ(a->Ipv4Mtu, 1400u);
    EXPECT_TRUE(Signalled(a, MpWorkerMtuV4));
}

TEST_F(DataSettingsAnswerTest, ARefusedAnswerClearsItsFamilyAndWakesTheWaiter)
{
    MiniportAdapter* a = Boot();
    EXPECT_EQ(Answer(a, Result() + Tlv(0x1E, U32(0x0A000002)) + Tlv(0x25, V6(2, 64))), kRpxHandlerDone);
    // The good answer has just set the event. It must be cleared here, or the check after the
    // refusal would pass without the refusal having woken anyone.
    KeClearEvent(&a->RuntimeSettingsEvent);
    // A refusal carries no address that could show its family, so the session decides which block
    // is cleared: IPv4 for the adapter here, IPv6 for the second client below.
    EXPECT_EQ(Answer(a, Result(1, 15)), kRpxHandlerError);
    EXPECT_EQ((ULONG)a->Ipv4.Valid, 0u);
    EXPECT_EQ(std::memcmp(a->Ipv4.Address, kNoAddress, 4), 0);
    EXPECT_EQ((ULONG)a->Ipv6.Valid, 1u); // the other family's block stays
    EXPECT_TRUE(KeReadStateEvent(&a->RuntimeSettingsEvent) != 0);
    EXPECT_EQ(Answer(a, Result(1, 15), Second(a)), kRpxHandlerError);
    EXPECT_EQ((ULONG)a->Ipv6.Valid, 0u);
}

TEST_F(DataSettingsAnswerTest, OutsideIpModeTheSettingsAreIgnored)
{
    MiniportAdapter* a = Boot();
    // With this flag off the handler still accepts the message and returns done, but it stores no
    // address and wakes no waiter.
    a->RawIpWanted = 0;
    KeClearEvent(&a->RuntimeSettingsEvent);
    EXPECT_EQ(Answer(a, Result() + Tlv(0x1E, U32(0x0A000002))), kRpxHandlerDone);
    EXPECT_EQ((ULONG)a->Ipv4.Valid, 0u);
    EXPECT_TRUE(KeReadStateEvent(&a->RuntimeSettingsEvent) == 0);
}

} // namespace
} // namespace rpxtest

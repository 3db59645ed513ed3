// The packet-service status of the sessions: the modem's indications (connected, reconfigured,
// gone, IP-configuration change) and status answers through the real receive dispatcher, the
// family of each message, the reconfiguration timers, and what is asked of the other session.
#include "data_fixture.h"

namespace rpxtest
{
namespace
{

namespace rpx = sim::modem::rpx;

// Messages reach the driver in two ways here: hand-built indications go through Route, and the
// simulated modem sends its own when a test ends, reconfigures or changes a session. Up gives both
// a connected starting point.
class DataStatusTest : public DataTest
{
  protected:
    // An indication of the packet-data service to a client.
    static Bytes Indication(UCHAR clientId, USHORT messageId, const std::vector<rpx::Tlv>& tlvs)
    {
        std::vector<uint8_t> bytes = rpx::BuildIndication(RpxServiceData, clientId, messageId, tlvs);
        return Bytes(bytes.begin(), bytes.end());
    }
    // The value is two bytes, the connection status and then the reconfiguration flag. In these
    // tests 2 means connected and 4 authenticating.
    static rpx::Tlv Status(UCHAR status, UCHAR reconfiguration = 0) { return rpx::Tlv{0x01, {status, reconfiguration}}; }

    // Starts a session of the client at the modem and hands its connected indication on.
    void Up(MiniportAdapter* a, UCHAR clientId, UCHAR family)
    {
        rpx::Packet start;
        start.service = RpxServiceData;
        start.clientId = clientId;
        start.transactionId = 0x6000 + clientId;
        start.messages.push_back({rpx::StartNetworkMessage, {rpx::Tlv::U8(0x19, family)}});
        for (const auto& answer :
             modem_->rpx().HandleCommand(UsbExtension(a->TransportDevice)->DataInterface, rpx::Build(start)))
        {
            Bytes bytes(answer.begin(), answer.end());
            // The response to the start request is dropped, because the driver never sent that
            // request; only the connected indication is routed.
            if (RpxMessageTypeOf(bytes[kRpxControlFlagsOffset]) == RpxTypeIndication)
                Route(a, bytes);
        }
        Drain(a);
        // Drain handles the indication first, and then the link state the worker would have
        // produced is written by hand. The tests for a lost session need these values so that they
        // can see them undone.
        InterlockedExchange(&a->Disconnected, 0); // the worker brought the link up
        a->MediaState = kMpMediaConnected;
        a->ConnectedCount = 1;
        a->DataCallUp = 1;
    }
};

TEST_F(DataStatusTest, ConnectedIndicationsWakeTheConnectPathOfTheirFamily)
{
    MiniportAdapter* a = Boot();
    UCHAR first = a->ClientId[RpxServiceData];
    UCHAR second = Second(a)->ClientId;
    struct Case
    {
        const char* name;
        UCHAR client;
        std::vector<rpx::Tlv> tlvs;
        MpWorkerEvent event;
        // A pointer to member lets one table name the flag each row expects, whether that is the
        // IPv4 or the IPv6 one.
        ULONG MiniportAdapter::*flag;
    };
    const Case cases[] = {
        {"adapter, no family", first, {Status(2)}, MpWorkerConnectV4, &MiniportAdapter::Ipv4Up},
        {"adapter, family 6", first, {Status(2), rpx::Tlv::U8(0x12, 6)}, MpWorkerConnectV6, &MiniportAdapter::Ipv6Up},
        // The second client's session is IPv6 whatever its TLVs say.
        {"second client, no family", second, {Status(2)}, MpWorkerConnectV6, &MiniportAdapter::Ipv6Up},
        {"second client, family 4", second, {Status(2), rpx::Tlv::U8(0x12, 4)}, MpWorkerConnectV6,
         &MiniportAdapter::Ipv6Up},
        {"broadcast", kRpxBroadcastClientId, {Status(2)}, MpWorkerConnectV4, &MiniportAdapter::Ipv4Up},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both flags start at zero, so the sum of 1 checked below proves that the expected flag
        // was set and the other family's was not.
        a->Ipv4Up = a->Ipv6Up = 0;
        ClearEvents(a);
        Route(a, Indication(c.client, 0x22, c.tlvs));
        EXPECT_EQ(a->*c.flag, 1u);
        EXPECT_EQ(a->Ipv4Up + a->Ipv6Up, 1u);
        EXPECT_TRUE(Signalled(a, c.event));
        EXPECT_FALSE(Signalled(a, c.event == MpWorkerConnectV4 ? MpWorkerConnectV6 : MpWorkerConnectV4));
        EXPECT_TRUE(Signalled(a, MpWorkerRpxReinit));
        // Authenticating changes nothing.
        ClearEvents(a);
        // This message carries no family TLV, not even for the row that connected with family 6.
        // Neither the flag nor the connect event may react to status 4.
        Route(a, Indication(c.client, 0x22, {Status(4)}));
        EXPECT_EQ(a->*c.flag, 1u);
        EXPECT_FALSE(Signalled(a, c.event));
    }
}

TEST_F(DataStatusTest, AStatusWithoutItsStatusTlvIsDiscarded)
{
    MiniportAdapter* a = Boot(8, false);
    Up(a, a->ClientId[RpxServiceData], 4);
    ASSERT_EQ(a->Ipv4Up, 1u);
    ClearEvents(a);
    // The first two rows carry other valid TLVs, a family or a reason, which must not be enough on
    // their own. If a missing status were taken as zero, the session could be torn down by
    // mistake.
    const std::vector<rpx::Tlv> broken[] = {
        {rpx::Tlv::U8(0x12, 4)},
        {rpx::Tlv::U16(0x10, 1005)},
        {rpx::Tlv{0x01, {1}}}, // too short for status and reconfiguration
        {},
    };
    for (const auto& tlvs : broken)
        Route(a, Indication(a->ClientId[RpxServiceData], 0x22, tlvs));
    Drain(a);
    EXPECT_EQ(a->Ipv4Up, 1u);
    EXPECT_EQ(ReadNoFence(&a->Disconnected), 0);
    EXPECT_EQ(a->DataCallUp, 1u);
    EXPECT_FALSE(Signalled(a, MpWorkerRpxReinit));
}

TEST_F(DataStatusTest, TheModemEndingTheSessionTakesTheLinkDown)
{
    MiniportAdapter* a = Boot(8, false);
    UCHAR client = a->ClientId[RpxServiceData];
    Up(a, client, 4);
    ASSERT_EQ(a->Ipv4Up, 1u);
    // A count other than zero makes the reset visible when the link goes down.
    a->TransmittedPackets = 42;
    size_t before = Drained().size();

    ASSERT_TRUE(Data().EndSession(client, 1005));
    Drain(a);
    EXPECT_EQ(a->Ipv4Up, 0u);
    EXPECT_EQ(ReadNoFence(&a->Disconnected), 1);
    // DataCallUp is not a plain flag: it is 1 while the call is up and becomes 2 when the modem
    // ends the session, so testing it for non-zero does not tell the two apart.
    EXPECT_EQ(a->DataCallUp, 2u);
    EXPECT_EQ(a->MediaState, kMpMediaDisconnected);
    EXPECT_EQ(a->ConnectedCount, 0u);
    EXPECT_EQ(a->TransmittedPackets, 0u);
    EXPECT_TRUE(Signalled(a, MpWorkerMtuV4));
    EXPECT_TRUE(KeReadStateEvent(&UsbExtension(a->TransportDevice)->DispatchDataOffEvent) != 0);
    // No second client: nothing else to ask.
    EXPECT_EQ(Drained().size(), before);
}

TEST_F(DataStatusTest, ANetworkLostDuringTheCallAsksForTheNetworkAgain)
{
    MiniportAdapter* a = Boot(8, false);
    UCHAR client = a->ClientId[RpxServiceData];
    Up(a, client, 4);
    // Both halves of this test end the session in the same way with the same reason, so this flag
    // alone decides whether message 0x24 is sent.
    a->NetworkLostInCall = 1;
    ASSERT_TRUE(Data().EndSession(client, 1016));
    Drain(a);
    EXPECT_EQ(NetworkQueries(a), std::vector<USHORT>{0x24});
    a->NetworkLostInCall = 0;
    Up(a, client, 4);
    ASSERT_TRUE(Data().EndSession(client, 1016));
    Drain(a);
    // The list covers the whole test, so the single entry is the one from the first half. A second
    // entry would mean that the query was sent with the flag off.
    EXPECT_EQ(NetworkQueries(a), std::vector<USHORT>{0x24});
}

TEST_F(DataStatusTest, OneFamilyGoneAsksForTheOtherFamilysStatus)
{
    MiniportAdapter* a = Boot();
    UCHAR first = a->ClientId[RpxServiceData];
    UCHAR second = Second(a)->ClientId;
    Up(a, first, 4);
    Up(a, second, 6);
    ASSERT_EQ(a->Ipv4Up, 1u);
    ASSERT_EQ(a->Ipv6Up, 1u);

    // The IPv4 session ends: the IPv6 session's status is asked on the second client; it is up.
    ClearEvents(a);
    // The requests are counted per client before the session ends. One more afterwards shows both
    // that a single query was sent and that it went out on the other session's client.
    std::vector<USHORT> onSecond = DataRequestsOf(second);
    ASSERT_TRUE(Data().EndSession(first, 1005));
    Drain(a);
    EXPECT_EQ(a->Ipv4Up, 0u);
    EXPECT_EQ(a->Ipv6Up, 1u);
    std::vector<USHORT> now = DataRequestsOf(second);
    ASSERT_EQ(now.size(), onSecond.size() + 1);
    EXPECT_EQ(now.back(), kRpxPdPacketServiceStatus);
    // The events were cleared before the IPv4 session ended, and no IPv6 indication followed. This
    // signal therefore comes from the answer to the status query.
    EXPECT_TRUE(Signalled(a, MpWorkerConnectV6)); // the worker brings the IPv6 link up again

    // The IPv6 session ends too: the IPv4 session's status is asked on the adapter's client.
    std::vector<USHORT> onFirst = DataRequestsOf(first);
    ASSERT_TRUE(Data().EndSession(second, 1012));
    Drain(a);
    EXPECT_EQ(a->Ipv6Up, 0u);
    // The adapter's client was asked as well, but its session had already ended at the modem, so
    // the answer leaves the IPv4 flag at zero.
    EXPECT_EQ(a->Ipv4Up, 0u);
    now = DataRequestsOf(first);
    ASSERT_EQ(now.size(), onFirst.size() + 1);
    EXPECT_EQ(now.back(), kRpxPdPacketServiceStatus);
}

TEST_F(DataStatusTest, AReconfiguredSessionComesBackAfterTheDelay)
{
    MiniportAdapter* a = Boot(8, false);
    UCHAR client = a->ClientId[RpxServiceData];
    Up(a, client, 4);
    ClearEvents(a);
    // Other timers may hold references already, so the tests compare with this starting value and
    // do not expect a fixed number.
    LONG timers = a->TimerReferences;
    ASSERT_TRUE(Data().ReconfigureSession(client));
    Drain(a);
    // The link went down and the IPv4 reconfiguration timer holds its references.
    EXPECT_EQ(ReadNoFence(&a->Disconnected), 1);
    EXPECT_EQ(a->Ipv4ReconfigArmed, 1u);
    EXPECT_EQ(a->Ipv6ReconfigArmed, 0u);
    // An armed reconfiguration timer adds exactly one reference. It must be given back when the
    // timer fires, or the count would never return to its starting value.
    EXPECT_EQ(a->TimerReferences, timers + 1);
    EXPECT_FALSE(Signalled(a, MpWorkerConnectV4));
    EXPECT_EQ(a->Ipv4Up, 1u); // the session itself stays

    LARGE_INTEGER delay;
    // A negative due time is relative and counts in units of 100 ns, so milliseconds are
    // multiplied by 10000. A delay of 500 ms would give -(600) * 10000 = -6000000, which includes
    // 100 ms of margin for the timer to run.
    delay.QuadPart = -(LONGLONG)(a->Ipv4ReconfigDelay + 100) * 10000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    EXPECT_TRUE(Signalled(a, MpWorkerConnectV4));
    EXPECT_EQ(a->Ipv4ReconfigArmed, 0u);
    EXPECT_EQ(a->TimerReferences, timers);
}

TEST_F(DataStatusTest, AStatusDuringTheDelayCancelsTheReconfigurationTimer)
{
    MiniportAdapter* a = Boot(8, false);
    UCHAR client = a->ClientId[RpxServiceData];
    Up(a, client, 4);
    LONG timers = a->TimerReferences;
    ASSERT_TRUE(Data().ReconfigureSession(client));
    Drain(a);
    ASSERT_EQ(a->Ipv4ReconfigArmed, 1u);
    ClearEvents(a);
    // A connected status during the delay makes the timer pointless. It must be disarmed and its
    // reference released at once, while the connect event is raised straight away.
    Route(a, Indication(client, 0x22, {Status(2), rpx::Tlv::U8(0x12, 4)}));
    EXPECT_EQ(a->Ipv4ReconfigArmed, 0u);
    EXPECT_EQ(a->TimerReferences, timers);
    EXPECT_TRUE(Signalled(a, MpWorkerConnectV4)); // from the indication, not the timer
    ClearEvents(a);
    LARGE_INTEGER delay;
    delay.QuadPart = -(LONGLONG)(a->Ipv4ReconfigDelay + 100) * 10000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    // The wait outlasts the full delay, so a timer that had only been marked as disarmed but still
    // fired would raise the event here.
    EXPECT_FALSE(Signalled(a, MpWorkerConnectV4));
}

TEST_F(DataStatusTest, IpConfigurationChangesReconfigureOrAskForTheMtu)
{
    MiniportAdapter* a = Boot();
    UCHAR first = a->ClientId[RpxServiceData];
    UCHAR second = Second(a)->ClientId;
    Up(a, first, 4);
    Up(a, second, 6);

    // An MTU change alone: the session's MTU is asked on its own client.
    std::vector<USHORT> onSecond = DataRequestsOf(second);
    // 0x2000 is the MTU bit. Alone it needs no reconfiguration, only a new read, and the request's
    // mask must then ask for that one value: 00 20 00 00 in little-endian order.
    Data().IndicateIpConfigChange(second, 0x2000);
    Drain(a);
    std::vector<USHORT> now = DataRequestsOf(second);
    ASSERT_EQ(now.size(), onSecond.size() + 1);
    EXPECT_EQ(now.back(), kRpxPdRuntimeSettings);
    std::vector<uint8_t> mask;
    // Each match overwrites the one before, so the mask left at the end belongs to the latest
    // settings request of the second client. Requests without TLV 0x10 are passed over.
    for (const rpx::Packet& p : Requests(RpxServiceData))
        if (p.clientId == second && p.messages.at(0).id == kRpxPdRuntimeSettings && p.messages.at(0).Find(0x10))
            mask = p.messages.at(0).Find(0x10)->value;
    EXPECT_EQ(mask, (std::vector<uint8_t>{0x00, 0x20, 0x00, 0x00}));
    EXPECT_EQ(a->Ipv6Mtu, modem_->profile().rpx.packetData.mtu);
    EXPECT_TRUE(Signalled(a, MpWorkerMtuV6));
    EXPECT_EQ(a->Ipv6ReconfigArmed, 0u);

    // A change that needs a reconfiguration: the IPv6 session goes through the delay.
    Data().IndicateIpConfigChange(second, 0x0010);
    Drain(a);
    // Bit 0x0010 changes the addressing, so the IPv6 timer is armed. The IPv4 timer stays idle
    // because the indication came for the second client.
    EXPECT_EQ(a->Ipv6ReconfigArmed, 1u);
    EXPECT_EQ(a->Ipv4ReconfigArmed, 0u);
    EXPECT_EQ(ReadNoFence(&a->Disconnected), 1);

    // A change of no interest, or a message without its mask, does nothing.
    size_t sent = Drained().size();
    Data().IndicateIpConfigChange(first, 0x0001);
    Route(a, Indication(first, 0x8C, {}));
    // The mask is cut to two bytes. Read as a number it would be 0x4010 and contain bit 0x0010,
    // which triggers a reconfiguration, so a handler that ignored the length would arm the timer
    // here.
    Route(a, Indication(first, 0x8C, {rpx::Tlv{0x10, {0x10, 0x40}}}));
    Drain(a);
    EXPECT_EQ(Drained().size(), sent);
    EXPECT_EQ(a->Ipv4ReconfigArmed, 0u);
}

TEST_F(DataStatusTest, StatusAnswersSetOrClearTheFamilysFlag)
{
    MiniportAdapter* a = Boot();
    UCHAR first = a->ClientId[RpxServiceData];
    UCHAR second = Second(a)->ClientId;
    Up(a, second, 6);
    a->Ipv4Up = 1; // left over: the modem says the IPv4 session is down
    a->ConnectFamily = 4;
    ClearEvents(a);
    // The first query has no build routine and goes out on the adapter's client; the second one
    // uses the routine that puts it on the second client. Each answer then updates only the flag
    // of its own session's family.
    ASSERT_NE(MPRPX_QueueRequest(a, nullptr, RpxServiceData, kRpxPdPacketServiceStatus, nullptr, 1), 0u);
    ASSERT_NE(MPRPX_QueueRequest(a, nullptr, RpxServiceData, kRpxPdPacketServiceStatus,
                                 MPRPX_BuildDataStatusOnSecondClient, 1),
              0u);
    Drain(a);
    EXPECT_EQ(a->Ipv4Up, 0u);
    EXPECT_EQ(a->Ipv6Up, 1u);
    EXPECT_TRUE(Signalled(a, MpWorkerConnectV6));
    EXPECT_FALSE(Signalled(a, MpWorkerConnectV4));
    EXPECT_EQ(DataRequestsOf(first).back(), kRpxPdPacketServiceStatus);
    EXPECT_EQ(DataRequestsOf(second).back(), kRpxPdPacketServiceStatus);
    // A refused status query changes nothing.
    Data().RefuseMessage(rpx::PacketServiceStatusMessage, uint16_t(3));
    // The refused query must not look like a lost session: the IPv6 flag keeps its value and the
    // worker gets no reinitialisation event.
    ClearEvents(a);
    ASSERT_NE(MPRPX_QueueRequest(a, nullptr, RpxServiceData, kRpxPdPacketServiceStatus,
                                 MPRPX_BuildDataStatusOnSecondClient, 1),
              0u);
    Drain(a);
    EXPECT_EQ(a->Ipv6Up, 1u);
    EXPECT_FALSE(Signalled(a, MpWorkerRpxReinit));
}

TEST_F(DataStatusTest, ParseReadsTheStatusTlvsByTheirLengths)
{
    MiniportAdapter* a = Boot(8, false);
    struct Case
    {
        const char* name;
        Bytes tlvs;
        bool complete;
        UCHAR status, reconfiguration, family;
        USHORT reason, verbose;
    };
    // The result is true only if all four TLVs were read. Values found before that are still
    // handed out: the third row reports status 2 and family 6 with a false result. Absent fields
    // read as zero, except the family, which defaults to 4.
    const Case cases[] = {
        {"all four", Tlv(0x01, {2, 1}) + Tlv(0x10, U16(1005)) + Tlv(0x11, U16(3) + U16(77)) + Tlv(0x12, {6}), true,
         2, 1, 6, 1005, 3},
        {"status only", Tlv(0x01, {1, 0}), false, 1, 0, 4, 0, 0},
        // Longer TLVs than the standard ones are stepped over by their lengths.
        {"wide TLVs", Tlv(0x01, {2, 0, 9, 9}) + Tlv(0x33, Bytes(40, 0xAA)) + Tlv(0x12, {6, 0}), false, 2, 0, 6, 0, 0},
        {"short values ignored", Tlv(0x10, {5}) + Tlv(0x11, U16(1)) + Tlv(0x12, {}), false, 0, 0, 4, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes packet = Response(RpxServiceData, 0xFF, 0, {{0x22, c.tlvs}});
        ULONG position = 0;
        const UCHAR* message = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
        ASSERT_NE(message, nullptr);
        // The outputs start with values no row expects. A field the parser left unwritten would
        // keep its 0xEE and fail, so the defaults are proved to be set by the parser itself.
        UCHAR status = 0xEE, reconfiguration = 0xEE, family = 0xEE;
        USHORT reason = 0xEEEE, verbose = 0xEEEE;
        EXPECT_EQ(MPRPX_ParsePacketServiceStatus(a, message, &status, &reconfiguration, &reason, &verbose, &family),
                  (BOOLEAN)c.complete);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(reconfiguration, c.reconfiguration);
        EXPECT_EQ(family, c.family);
        EXPECT_EQ(reason, c.reason);
        // TLV 0x11 holds two 16-bit numbers, and only the first is returned here: 3 in the first
        // row, not the 77 that follows it.
        EXPECT_EQ(verbose, c.verbose);
    }
}

} // namespace
} // namespace rpxtest

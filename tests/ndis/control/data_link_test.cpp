// Rates, link speed and state, the statistics OIDs answered through the modem, the event reports
// and the network-service changes of the packet-data service.
#include "data_fixture.h"

namespace rpxtest
{
namespace
{

namespace rpx = sim::modem::rpx;

// These tests run without the pump. An OID query sits on a record the test owns and is answered in
// one step by the modem model, while event reports are built by hand and routed straight into the
// receive router. Both ways end in the same adapter fields, so each test sets modem values or
// markers first, then reads the adapter and the record's answer buffer.
class DataLinkTest : public DataTest
{
  protected:
    // A query record of a general OID with the first request of its plan queued, answered.
    UCHAR Query(MiniportAdapter* a, DataRecord& r, USHORT messageId, PRPX_TLV_BUILDER builder = nullptr)
    {
        // The request must be on the record before Step runs, because Step answers the oldest one
        // queued there and returns 0xEE when the record is empty.
        EXPECT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceData, messageId, builder, 0), 0u);
        return Step(a, r);
    }
    static Bytes Indication(UCHAR clientId, USHORT messageId, const std::vector<rpx::Tlv>& tlvs)
    {
        std::vector<uint8_t> bytes = rpx::BuildIndication(RpxServiceData, clientId, messageId, tlvs);
        return Bytes(bytes.begin(), bytes.end());
    }
    // Builds the event report's rate value: eight bytes, transmit rate first, each rate
    // little-endian. A receive rate of 1234 (0x04D2) becomes D2 04 00 00 in the last four bytes.
    static rpx::Tlv Rates(ULONG tx, ULONG rx)
    {
        rpx::Tlv t{0x16, {}};
        for (ULONG v : {tx, rx})
            for (int i = 0; i < 4; ++i)
                t.value.push_back((uint8_t)(v >> (8 * i)));
        return t;
    }
};

TEST_F(DataLinkTest, LinkSpeedIsTheLargerMaximumRateInHundredsOfBits)
{
    MiniportAdapter* a = Boot();
    struct Case
    {
        // The rates are in the order SetRates takes them: current transmit, current receive,
        // maximum transmit, maximum receive.
        const char* name;
        ULONG rates[4];
        ULONG speed;
        ULONG currentTx;
    };
    // The speed is the larger maximum divided by 100, whichever direction it belongs to: 42000000
    // gives 420000 and 90000000 gives 900000. A current rate of all ones means unknown and is
    // replaced by the maximum of the same direction, so the last case expects 5760000 for
    // transmit.
    const Case cases[] = {
        {"receive faster", {1000, 2000, 5760000, 42000000}, 420000, 1000},
        {"transmit faster", {1000, 2000, 90000000, 42000000}, 900000, 1000},
        {"current unknown", {0xFFFFFFFF, 0xFFFFFFFF, 5760000, 7200000}, 72000, 5760000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Data().SetRates(c.rates[0], c.rates[1], c.rates[2], c.rates[3]);
        // An indication size of 0 makes the record complete with the call, so the answer lands in
        // the record's own four-byte buffer, r.input.
        DataRecord r(OID_GEN_LINK_SPEED, 0, {}, 4);
        EXPECT_EQ(Query(a, r, kRpxPdChannelRates), kRpxHandlerDone);
        EXPECT_EQ(r.record()->CompletionStatus, NDIS_STATUS_SUCCESS);
        ULONG speed = 0;
        std::memcpy(&speed, r.input.data(), 4);
        EXPECT_EQ(speed, c.speed);
        EXPECT_EQ(r.written, 4u);
        EXPECT_EQ(a->MaxXmitRate, c.rates[2]);
        EXPECT_EQ(a->MaxRcvRate, c.rates[3]);
        EXPECT_EQ(a->CurrentXmitRate, c.currentTx);
        EXPECT_EQ(a->CurrentRcvRate, c.rates[1] == 0xFFFFFFFF ? c.rates[3] : c.rates[1]);
    }
}

TEST_F(DataLinkTest, LinkStateIsFortyBytesAndNeedsRoomForThem)
{
    MiniportAdapter* a = Boot();
    Data().SetRates(1, 2, 3000000, 21000000);
    // The connect state in the answer comes from this adapter flag and not from the modem's rates;
    // it is flipped further down to get the disconnected answer.
    InterlockedExchange(&a->Disconnected, 0);
    DataRecord r(OID_GEN_LINK_STATE, 0, {}, 40);
    EXPECT_EQ(Query(a, r, kRpxPdChannelRates), kRpxHandlerDone);
    EXPECT_EQ(r.record()->CompletionStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.written, 40u);
    NDIS_LINK_STATE link;
    std::memcpy(&link, r.input.data(), sizeof(link));
    EXPECT_EQ(link.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(link.Header.Revision, 1);
    EXPECT_EQ(link.Header.Size, 40);
    EXPECT_EQ(link.MediaConnectState, MediaConnectStateConnected);
    EXPECT_EQ(link.MediaDuplexState, MediaDuplexStateUnknown);
    // Both directions report the larger maximum, 21000000, although the transmit maximum is only
    // 3000000. Unlike the link speed OID, the value stays in bits per second.
    EXPECT_EQ(link.XmitLinkSpeed, 21000000u);
    EXPECT_EQ(link.RcvLinkSpeed, 21000000u);
    EXPECT_EQ(link.PauseFunctions, NdisPauseFunctionsUnknown);
    EXPECT_EQ(link.AutoNegotiationFlags, 3u);

    InterlockedExchange(&a->Disconnected, 1);
    // Four bytes would do for a link speed but not for this structure. The query has to fail with
    // the needed size of 40 and write nothing, so that the caller can retry with a larger buffer.
    DataRecord small(OID_GEN_LINK_STATE, 0, {}, 4);
    Query(a, small, kRpxPdChannelRates);
    EXPECT_EQ(small.record()->CompletionStatus, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(small.needed, 40u);
    EXPECT_EQ(small.written, 0u);
    DataRecord down(OID_GEN_LINK_STATE, 0, {}, 40);
    Query(a, down, kRpxPdChannelRates);
    std::memcpy(&link, down.input.data(), sizeof(link));
    EXPECT_EQ(link.MediaConnectState, MediaConnectStateDisconnected);
}

TEST_F(DataLinkTest, RefusedRatesAreZeroAndOtherOidsFail)
{
    MiniportAdapter* a = Boot();
    Data().RefuseMessage(rpx::ChannelRatesMessage, uint16_t(3));
    DataRecord r(OID_GEN_LINK_SPEED, 0, {}, 4);
    EXPECT_EQ(Query(a, r, kRpxPdChannelRates), kRpxHandlerError);
    EXPECT_EQ(a->MaxRcvRate, 0u);
    EXPECT_EQ(a->MaxXmitRate, 0u);
    EXPECT_EQ(a->CurrentXmitRate, 0u);
    // An empty optional lifts the refusal, so the next query fails because of its OID and not
    // because of the modem.
    Data().RefuseMessage(rpx::ChannelRatesMessage, std::nullopt);
    DataRecord other(OID_GEN_XMIT_OK, 0, {}, 8);
    Query(a, other, kRpxPdChannelRates);
    EXPECT_EQ(other.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
    // A short rates value is not read.
    Bytes packet = Response(RpxServiceData, a->ClientId[RpxServiceData], 1, {{0x23, Result() + Tlv(0x01, U32(5))}});
    // The marker tells a skipped value from a cleared one: the packet reports success but carries
    // only four bytes, room for a single rate, and 77 must survive it.
    a->MaxRcvRate = 77;
    Route(a, packet);
    EXPECT_EQ(a->MaxRcvRate, 77u);
}

TEST_F(DataLinkTest, StatisticsOidsAreAnsweredFromTheCounters)
{
    MiniportAdapter* a = Boot();
    // The counters are packets sent, packets received, transmit errors and receive errors, in that
    // order.
    Data().SetCounters({100, 200, 3, 4});
    // Differs from the modem's 3 on purpose: the transmit error OID must return the adapter's own
    // count, 9, while the receive error OID returns the modem's 4.
    a->TransmitErrors = 9;
    a->ReceivedBytes = 5000;
    a->TransmittedBytes = 6000;
    a->ReceivedPackets = 50;
    a->TransmittedPackets = 60;
    struct Case
    {
        NDIS_OID oid;
        ULONG value;
    };
    const Case cases[] = {
        {OID_GEN_XMIT_OK, 100},   {OID_GEN_RCV_OK, 200},     {OID_GEN_XMIT_ERROR, 9},
        {OID_GEN_RCV_ERROR, 4},   {OID_GEN_RCV_NO_BUFFER, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.oid);
        DataRecord r(c.oid, 0, {}, 4);
        EXPECT_EQ(Query(a, r, kRpxPdPacketStatistics, MPRPX_BuildDataStatsMaskTlv), kRpxHandlerDone);
        EXPECT_EQ(r.record()->CompletionStatus, NDIS_STATUS_SUCCESS);
        ULONG value = 0xEEEEEEEE;
        std::memcpy(&value, r.input.data(), 4);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(a->ModemTxPackets, 100u);
    EXPECT_EQ(a->ModemRxErrors, 4u);
    // The request asked for every statistic.
    EXPECT_EQ(Requests(RpxServiceData).back().messages.at(0).Find(0x01)->value, (std::vector<uint8_t>{0x3F, 0, 0, 0}));

    DataRecord s(OID_GEN_STATISTICS, 0, {}, sizeof(NDIS_STATISTICS_INFO));
    Query(a, s, kRpxPdPacketStatistics, MPRPX_BuildDataStatsMaskTlv);
    EXPECT_EQ(s.record()->CompletionStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.written, 152u);
    NDIS_STATISTICS_INFO info;
    std::memcpy(&info, s.input.data(), sizeof(info));
    EXPECT_EQ(info.Header.Size, 152);
    EXPECT_EQ(info.SupportedStatistics, 0x003F87FFu);
    // The full structure takes its octet and packet counts from the adapter, so 50 and 60 are
    // expected here and not the modem's 200 and 100.
    EXPECT_EQ(info.ifHCInOctets, 5000u);
    EXPECT_EQ(info.ifHCOutOctets, 6000u);
    EXPECT_EQ(info.ifHCInUcastPkts, 50u);
    EXPECT_EQ(info.ifHCOutUcastPkts, 60u);

    DataRecord small(OID_GEN_STATISTICS, 0, {}, 8);
    Query(a, small, kRpxPdPacketStatistics, MPRPX_BuildDataStatsMaskTlv);
    EXPECT_EQ(small.record()->CompletionStatus, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(small.needed, 152u);

    Data().RefuseMessage(rpx::PacketStatisticsMessage, uint16_t(3));
    DataRecord refused(OID_GEN_XMIT_OK, 0, {}, 4);
    EXPECT_EQ(Query(a, refused, kRpxPdPacketStatistics, MPRPX_BuildDataStatsMaskTlv), kRpxHandlerError);
    EXPECT_EQ(refused.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
}

TEST_F(DataLinkTest, StatisticsTlvsAreReadByTheirLengths)
{
    MiniportAdapter* a = Boot();
    // With 0xEE in every counter, one that keeps it was not written by the answer.
    a->ModemTxPackets = a->ModemRxPackets = a->ModemTxErrors = a->ModemRxErrors = 0xEE;
    // A wider TLV between standard ones, a short one, and a longer one that still holds its value.
    Bytes tlvs = Result() + Tlv(0x10, U32(11)) + Tlv(0x40, Bytes(9, 0x55)) + Tlv(0x11, U32(22)) + Tlv(0x12, {1, 2}) +
                 Tlv(0x13, U32(44) + Bytes{0, 0});
    // The nine-byte TLV of type 0x40 has to be stepped over by its length, or the 22 behind it
    // would be missed. Type 0x12 has two bytes and leaves its marker alone; type 0x13 has six, of
    // which the first four give 44.
    Route(a, Response(RpxServiceData, a->ClientId[RpxServiceData], 2, {{0x24, tlvs}}));
    EXPECT_EQ(a->ModemTxPackets, 11u);
    EXPECT_EQ(a->ModemRxPackets, 22u);
    EXPECT_EQ(a->ModemTxErrors, 0xEEu);
    EXPECT_EQ(a->ModemRxErrors, 44u);
    Route(a, Response(RpxServiceData, a->ClientId[RpxServiceData], 3, {{0x24, Result() + Tlv(0x10, {1})}}));
    EXPECT_EQ(a->ModemTxPackets, 11u);
}

TEST_F(DataLinkTest, EventReportsSetCountersRatesAndBearer)
{
    MiniportAdapter* a = Boot();
    UCHAR client = a->ClientId[RpxServiceData];
    a->MaxXmitRate = 7000;
    a->MaxRcvRate = 8000;
    // The last TLV repeats type 0x10 with only two bytes. It must not replace the 1 read from the
    // full-sized one before it.
    Route(a, Indication(client, 0x01,
                        {rpx::Tlv::U32(0x10, 1), rpx::Tlv::U32(0x11, 2), rpx::Tlv::U32(0x12, 3), rpx::Tlv::U32(0x13, 4),
                         rpx::Tlv::U32(0x14, 5), rpx::Tlv::U32(0x15, 6), rpx::Tlv::U16(0x10, 9)}));
    EXPECT_EQ(a->ModemTxPackets, 1u);
    EXPECT_EQ(a->ModemRxPackets, 2u);
    EXPECT_EQ(a->ModemTxErrors, 3u);
    EXPECT_EQ(a->ModemRxErrors, 4u);

    size_t before = Drained().size();
    // The transmit rate is unknown, so the current rate falls back to the maximum of 7000 set
    // above; the receive rate is known and is taken as it is.
    Route(a, Indication(client, 0x01, {Rates(0xFFFFFFFF, 1234)}));
    EXPECT_EQ(a->CurrentXmitRate, 7000u);
    EXPECT_EQ(a->CurrentRcvRate, 1234u);
    Drain(a); // the rates are asked for again: their answer sets the maximum rates
    std::vector<std::pair<UCHAR, USHORT>> sent = Drained();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), (std::pair<UCHAR, USHORT>{RpxServiceData, kRpxPdChannelRates}));
    EXPECT_EQ(a->MaxRcvRate, modem_->profile().rpx.packetData.maxRxRate);

    Route(a, Indication(client, 0x01, {rpx::Tlv::U8(0x17, 9)}));
    EXPECT_EQ(a->BearerTechnology, 9);
    // The bearer change queues a network query, which stays in the client-id queue because the
    // adapter has no network-access client id.
    EXPECT_EQ(NetworkQueries(a), std::vector<USHORT>{0x24});

    // Dormancy: active again asks for the bearer and the rates; other values nothing.
    before = Drained().size();
    Route(a, Indication(client, 0x01, {rpx::Tlv::U8(0x18, 1)}));
    Drain(a);
    EXPECT_EQ(Drained().size(), before);
    Route(a, Indication(client, 0x01, {rpx::Tlv::U8(0x18, 2)}));
    Drain(a);
    sent = Drained();
    // Guards the two indexed reads below. More messages may follow, but the bearer request has to
    // come first and the rates request second.
    ASSERT_GE(sent.size(), before + 2);
    EXPECT_EQ(sent[before], (std::pair<UCHAR, USHORT>{RpxServiceData, kRpxPdBearerTechnology}));
    EXPECT_EQ(sent[before + 1], (std::pair<UCHAR, USHORT>{RpxServiceData, kRpxPdChannelRates}));
    // The bearer answer asks for the network once more.
    EXPECT_EQ(a->BearerTechnology, modem_->profile().rpx.packetData.bearerTechnology);
    // One query is left from the bearer report above, the other comes from the bearer answer that
    // Drain routed.
    EXPECT_EQ(NetworkQueries(a), (std::vector<USHORT>{0x24, 0x24}));

    // Short values are not read.
    a->CurrentRcvRate = 5;
    Route(a, Indication(client, 0x01, {rpx::Tlv{0x16, {1, 2, 3, 4}}, rpx::Tlv{0x10, {1}}}));
    EXPECT_EQ(a->CurrentRcvRate, 5u);
    EXPECT_EQ(a->ModemTxPackets, 1u);
}

TEST_F(DataLinkTest, ARefusedBearerAnswerClearsTheBearer)
{
    // Starts from a nonzero value so that the 0 at the end can only come from the refused answer.
    MiniportAdapter* a = Boot();
    a->BearerTechnology = 5;
    Data().RefuseMessage(rpx::BearerTechnologyMessage, uint16_t(3));
    // No OID record takes part: the request goes out by way of the control queue, where Drain
    // picks it up.
    ASSERT_NE(MPRPX_QueueRequest(a, nullptr, RpxServiceData, kRpxPdBearerTechnology, nullptr, 1), 0u);
    Drain(a);
    EXPECT_EQ(a->BearerTechnology, 0);
    EXPECT_TRUE(NetworkQueries(a).empty()); // no network query follows
}

TEST_F(DataLinkTest, NetworkServiceChangesSuspendAndDetach)
{
    struct Case
    {
        const char* name;
        UCHAR value;
        ULONG simCondition;
        ULONG suspended;
        ULONG packetState;
        ULONG registration;
        bool query;
    };
    // Losing service always suspends, but it detaches and clears the registration only while the
    // SIM is ready. With a locked SIM both states stay as they were. Only the return of service
    // asks for the network again, and a value that is neither 1 nor 2 changes nothing.
    const Case cases[] = {
        {"service lost, SIM ready", 2, MpSimReady, 1, kMpPacketServiceDetached, kMpRegistrationNone, false},
        {"service lost, SIM locked", 2, MpSimPinRequired, 1, kMpPacketServiceAttached, kMpRegistrationRegistered,
         false},
        {"service back", 1, MpSimReady, 0, kMpPacketServiceAttached, kMpRegistrationRegistered, true},
        {"other value", 7, MpSimReady, 0, kMpPacketServiceAttached, kMpRegistrationRegistered, false},
    };
    MiniportAdapter* a = Boot();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        a->SimCondition = c.simCondition;
        // Starts values 1 and 2 from the opposite of the expected result, so that the change is
        // visible; value 7 starts at 0 and must stay there.
        a->ServingNetworkSuspended = c.value == 1 ? 1 : 0;
        a->PacketServiceState = kMpPacketServiceAttached;
        a->RegistrationCode = kMpRegistrationRegistered;
        Data().IndicateNetworkService(c.value);
        Drain(a);
        EXPECT_EQ(a->ServingNetworkSuspended, c.suspended);
        EXPECT_EQ(a->PacketServiceState, c.packetState);
        EXPECT_EQ(a->RegistrationCode, c.registration);
        EXPECT_EQ(NetworkQueries(a), c.query ? std::vector<USHORT>{0x24} : std::vector<USHORT>{});
        // The cases share one adapter, so a query left waiting here would be counted in the next
        // case.
        DropNetworkQueries(a);
    }
}

TEST_F(DataLinkTest, TheAppliedReportSettingFollowsTheAdaptersAnswer)
{
    MiniportAdapter* a = Boot();
    // Sending only records the wanted setting. The applied one stays 0 until the modem's success
    // answer has been routed by Drain.
    MPRPX_SendDataEventReport(a, nullptr, 1);
    EXPECT_EQ(a->ChannelRateRequested, 1);
    EXPECT_EQ(a->ChannelRateReport, 0u);
    Drain(a);
    EXPECT_EQ(a->ChannelRateReport, 1u);
    // The second client's answer applies nothing.
    a->ChannelRateRequested = 0;
    // The wanted setting is now 0, so an answer wrongly applied for the second client would turn
    // the applied setting from 1 to 0.
    MPRPX_SendDataEventReport(a, &Second(a)->ClientId, 0);
    Drain(a);
    EXPECT_EQ(a->ChannelRateReport, 1u);
    // A refusal neither.
    Data().RefuseMessage(rpx::DataEventReportMessage, uint16_t(3));
    MPRPX_SendDataEventReport(a, nullptr, 0);
    Drain(a);
    EXPECT_EQ(a->ChannelRateReport, 1u);
}

} // namespace
} // namespace rpxtest

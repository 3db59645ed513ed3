// Queries the OID layer answers from adapter data at once: each OID's bytes and width rule, the
// size a short buffer is told it needs, the supported OID and GUID lists, and the state gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oid_fixture.h"

namespace oidtest
{
namespace
{

using ::testing::ElementsAreArray;

// Most of these tests write known values straight into the adapter, send a request through NDIS,
// and compare the exact bytes and lengths that come back. A table row pairs one OID and buffer
// size with the expected result, and a single checking function applies the same rules to each
// row. The later tests set the adapter's sleep, connection and state flags by hand to show when a
// request has an effect or is refused. Those flags are shared with the running driver, so the
// tests that change the state bits put them back.
struct QueryCase
{
    NDIS_OID oid;
    ULONG bufferLength;
    NDIS_STATUS status;
    Bytes answer;      // on success: exactly these bytes
    ULONG bytesNeeded; // on failure
};

// The buffer size is part of the text because several rows ask for the same OID and differ only in
// size.
std::string Describe(const QueryCase& c)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%s with %u bytes", MPOID_OidName(c.oid), c.bufferLength);
    return text;
}

// Success and failure report lengths in opposite ways. A success gives the bytes written and needs
// nothing more; a failure writes nothing and gives the size the caller should come back with.
void Expect(const sim::ndis::OidResult& result, const QueryCase& c)
{
    SCOPED_TRACE(Describe(c));
    ASSERT_TRUE(result.completed);
    // Finishing within the call shows that the answer did not wait for the modem.
    EXPECT_TRUE(result.synchronous);
    EXPECT_EQ(result.status, c.status);
    if (c.status == NDIS_STATUS_SUCCESS)
    {
        // The count follows the answer and not the buffer: the driver version writes 2 bytes into
        // a buffer of 4, and the current address writes 6 into 16.
        EXPECT_EQ(result.bytesWritten, c.answer.size());
        EXPECT_THAT(result.data, ElementsAreArray(c.answer));
        EXPECT_EQ(result.bytesNeeded, 0u);
    }
    else
    {
        EXPECT_EQ(result.bytesWritten, 0u);
        EXPECT_EQ(result.bytesNeeded, c.bytesNeeded);
    }
}

constexpr NDIS_STATUS kShort = NDIS_STATUS_BUFFER_TOO_SHORT;
constexpr NDIS_STATUS kOk = NDIS_STATUS_SUCCESS;

// One pass over the plain queries, with good and short buffers side by side, so that a change to
// an OID's width shows up in its own row.
TEST_F(OidTest, GeneralQueriesAreAnsweredFromAdapterData)
{
    // Known counters, so each answer's bytes are plain.
    mp_->TransmittedPackets = 0x1111222233334444ull;
    // The upper and lower halves differ, so a four-byte answer shows which half was kept:
    // 0x77778888, the lower one.
    mp_->ReceivedPackets = 0x5555666677778888ull;
    mp_->TransmitErrors = 7;
    // The two receive error counters are given different values so that their sum, 5 + 6 = 11,
    // cannot be mistaken for either one.
    mp_->ReceiveErrors1 = 5;
    mp_->ReceiveErrors2 = 6;
    // Only the maximum frame size follows this value. The lookahead stays at 1500 and the total
    // size at 1514.
    mp_->VTDriverMTUSize = 1428;
    mp_->MPMaxDataSends = 77;
    mp_->RawIpGranted = 1;

    // Starts with the NDIS object header: type 0x80, revision 1, and the size 12 as two bytes, low
    // byte first. The capabilities below begin the same way with size 16.
    Bytes moderation = {0x80, 1, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    Bytes driverCaps = {0x80, 1, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The addresses are taken from the running adapter, so the rows check that each OID returns
    // its own field and not a fixed address.
    Bytes permanent(mp_->PermanentMacAddress, mp_->PermanentMacAddress + 6);
    Bytes current(mp_->CurrentMacAddress, mp_->CurrentMacAddress + 6);
    std::string name(mp_->DeviceName);
    ASSERT_FALSE(name.empty());
    // Built from the characters alone, so the expected answer and the size asked for on a short
    // buffer both leave out the terminating zero.
    Bytes description(name.begin(), name.end());

    // Rows with a buffer one byte too small, such as 11 against 12 or 151 against 152, pin the
    // exact limit. For the counters, a buffer of 2 bytes is told to come back with 4, but an empty
    // one is told 8.
    const QueryCase cases[] = {
        {OID_GEN_HARDWARE_STATUS, 4, kOk, U32(0), 0},
        {OID_GEN_MEDIA_SUPPORTED, 4, kOk, U32(9), 0}, // NDIS 6.20 and raw IP granted
        {OID_GEN_MEDIA_IN_USE, 4, kOk, U32(9), 0},
        {OID_GEN_MAXIMUM_LOOKAHEAD, 4, kOk, U32(1500), 0},
        {OID_GEN_CURRENT_LOOKAHEAD, 4, kOk, U32(1500), 0},
        {OID_GEN_MAXIMUM_FRAME_SIZE, 4, kOk, U32(1428), 0},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, 4, kOk, U32(1514), 0}, // nothing being sent
        {OID_GEN_RECEIVE_BUFFER_SPACE, 4, kOk, U32(1514), 0},
        {OID_GEN_TRANSMIT_BLOCK_SIZE, 4, kOk, U32(1514), 0},
        {OID_GEN_RECEIVE_BLOCK_SIZE, 4, kOk, U32(1514), 0},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, 4, kOk, U32(1514), 0},
        {OID_GEN_VENDOR_ID, 4, kOk, U32(0x02565400), 0},
        {OID_GEN_VENDOR_DESCRIPTION, 256, kOk, description, 0},
        {OID_GEN_VENDOR_DESCRIPTION, 2, kShort, {}, (ULONG)description.size()},
        {OID_GEN_DRIVER_VERSION, 4, kOk, U16(0x0614), 0},
        {OID_GEN_PROTOCOL_OPTIONS, 4, kOk, U32(3), 0},
        {OID_GEN_MAC_OPTIONS, 4, kOk, U32(0x24D), 0},
        {OID_GEN_MEDIA_CONNECT_STATUS, 4, kOk, U32(1), 0}, // never connected
        {OID_GEN_MAXIMUM_SEND_PACKETS, 4, kOk, U32(77), 0},
        {OID_GEN_VENDOR_DRIVER_VERSION, 4, kOk, U32(0x00010000), 0},
        {OID_GEN_PHYSICAL_MEDIUM, 4, kOk, U32(8), 0},
        {OID_GEN_INTERRUPT_MODERATION, 12, kOk, moderation, 0},
        {OID_GEN_INTERRUPT_MODERATION, 11, kShort, {}, 12},
        // Counters: 4 bytes for a buffer of 1 to 7 bytes, else 8.
        {OID_GEN_XMIT_OK, 2, kShort, {}, 4},
        {OID_GEN_XMIT_OK, 4, kOk, U32(0x33334444), 0},
        {OID_GEN_XMIT_OK, 7, kOk, U32(0x33334444), 0},
        {OID_GEN_XMIT_OK, 16, kOk, U64(0x1111222233334444ull), 0},
        {OID_GEN_XMIT_OK, 0, kShort, {}, 8},
        {OID_GEN_BROADCAST_FRAMES_XMIT, 8, kOk, U64(0x1111222233334444ull), 0},
        {OID_GEN_RCV_OK, 4, kOk, U32(0x77778888), 0},
        {OID_GEN_RCV_OK, 8, kOk, U64(0x5555666677778888ull), 0},
        {OID_GEN_BROADCAST_FRAMES_RCV, 3, kShort, {}, 4},
        {OID_GEN_XMIT_ERROR, 4, kOk, U32(7), 0},
        {OID_GEN_RCV_ERROR, 4, kOk, U32(11), 0}, // both receive error counters
        {OID_GEN_RCV_NO_BUFFER, 4, kOk, U32(0), 0},
        {OID_802_3_MAC_OPTIONS, 4, kOk, U32(0), 0},
        {OID_802_3_RCV_ERROR_ALIGNMENT, 4, kOk, U32(0), 0},
        {OID_802_3_XMIT_ONE_COLLISION, 4, kOk, U32(0), 0},
        {OID_802_3_XMIT_MORE_COLLISIONS, 4, kOk, U32(0), 0},
        {OID_802_3_PERMANENT_ADDRESS, 6, kOk, permanent, 0},
        {OID_802_3_CURRENT_ADDRESS, 16, kOk, current, 0},
        {OID_802_3_CURRENT_ADDRESS, 5, kShort, {}, 6},
        {OID_802_3_MAXIMUM_LIST_SIZE, 4, kOk, U32(32), 0},
        {OID_802_3_MULTICAST_LIST, 0, kOk, {}, 0}, // none stored
        {OID_WWAN_DRIVER_CAPS, 16, kOk, driverCaps, 0},
        {OID_WWAN_DRIVER_CAPS, 15, kShort, {}, 16},
        {OID_PNP_CAPABILITIES, 16, kOk, Bytes(16, 0), 0},
        {OID_PNP_CAPABILITIES, 8, kShort, {}, 16},
        {OID_PNP_CAPABILITIES, 0, kShort, {}, 16},
        {OID_GEN_SUPPORTED_GUIDS, 27, kShort, {}, 28},
        {OID_GEN_SUPPORTED_LIST, 259, kShort, {}, 260},
        {OID_GEN_STATISTICS, 151, kShort, {}, 152},
    };
    for (const QueryCase& c : cases)
        Expect(Query(c.oid, c.bufferLength), c);

    // Withdrawing the grant changes the answer from 9 to 0 without a restart, so the medium is
    // worked out when the query arrives.
    mp_->RawIpGranted = 0;
    Expect(Query(OID_GEN_MEDIA_IN_USE, 4), {OID_GEN_MEDIA_IN_USE, 4, kOk, U32(0), 0});
}

// Gives each counter its own value, so that a field filled from the wrong counter is noticed.
TEST_F(OidTest, StatisticsCarryTheTrafficCounters)
{
    mp_->ReceiveErrors1 = 5;
    mp_->ReceiveErrors2 = 6;
    mp_->ReceivedBytes = 2000;
    mp_->ReceivedPackets = 20;
    mp_->TransmittedBytes = 1000;
    mp_->TransmittedPackets = 10;
    mp_->OutputErrors = 3;
    mp_->OutputDiscards = 4;

    // The buffer is larger than the structure, so the 152 bytes written are the structure's own
    // size.
    sim::ndis::OidResult result = Query(OID_GEN_STATISTICS, 200);
    ASSERT_EQ(result.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(result.bytesWritten, 152u);
    NDIS_STATISTICS_INFO info;
    std::memcpy(&info, result.data.data(), sizeof(info));
    EXPECT_EQ(info.Header.Type, 0x80);
    EXPECT_EQ(info.Header.Revision, 1);
    EXPECT_EQ(info.Header.Size, 152);
    EXPECT_EQ(info.SupportedStatistics, 0x003F87FFu);
    // Discards take both receive error counters, 5 + 6 = 11, while the errors field takes only the
    // first.
    EXPECT_EQ(info.ifInDiscards, 11u);
    EXPECT_EQ(info.ifInErrors, 5u);
    // The driver keeps one total for each direction and repeats it in the unicast, multicast and
    // broadcast fields, so these fields must not be added together.
    for (ULONG64 v : {info.ifHCInOctets, info.ifHCInUcastOctets, info.ifHCInMulticastOctets, info.ifHCInBroadcastOctets})
        EXPECT_EQ(v, 2000u);
    for (ULONG64 v : {info.ifHCInUcastPkts, info.ifHCInMulticastPkts, info.ifHCInBroadcastPkts})
        EXPECT_EQ(v, 20u);
    for (ULONG64 v :
         {info.ifHCOutOctets, info.ifHCOutUcastOctets, info.ifHCOutMulticastOctets, info.ifHCOutBroadcastOctets})
        EXPECT_EQ(v, 1000u);
    for (ULONG64 v : {info.ifHCOutUcastPkts, info.ifHCOutMulticastPkts, info.ifHCOutBroadcastPkts})
        EXPECT_EQ(v, 10u);
    EXPECT_EQ(info.ifOutErrors, 3u);
    EXPECT_EQ(info.ifOutDiscards, 4u);
}

TEST_F(OidTest, SupportedListAndGuidList)
{
    // The list has 65 entries of 4 bytes, which makes 260. The table above shows that 259 is
    // refused.
    sim::ndis::OidResult list = Query(OID_GEN_SUPPORTED_LIST, 260);
    ASSERT_EQ(list.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(list.data.size(), 260u);
    std::vector<NDIS_OID> oids(65);
    std::memcpy(oids.data(), list.data.data(), 260);
    // The order NDIS is given, first, middle and last entries.
    EXPECT_EQ(oids[0], 0x00010101u);
    EXPECT_EQ(oids[4], 0x0001010Fu);
    EXPECT_EQ(oids[16], 0xFD010100u);
    EXPECT_EQ(oids[42], 0x0E010100u);
    EXPECT_EQ(oids[64], 0xF0000001u);
    // The same list NDIS learned with the general attributes.
    EXPECT_THAT(oids, ElementsAreArray(sim::ndis::Info(adapter_).supportedOids));

    sim::ndis::OidResult guids = Query(OID_GEN_SUPPORTED_GUIDS, 64);
    ASSERT_EQ(guids.status, NDIS_STATUS_SUCCESS);
    // One entry only: 16 bytes of GUID and three 4-byte fields make 28, although the buffer had
    // room for two.
    ASSERT_EQ(guids.data.size(), 28u);
    NDIS_GUID guid;
    std::memcpy(&guid, guids.data.data(), sizeof(guid));
    EXPECT_EQ(guid.Guid.Data1, 0xDE81837Eu);
    EXPECT_EQ(guid.Guid.Data2, 0xBD78);
    EXPECT_EQ(guid.Guid.Data3, 0x4EC8);
    EXPECT_THAT(guid.Guid.Data4, ElementsAreArray({0xAB, 0xA8, 0x89, 0xB7, 0xD0, 0x26, 0xC1, 0xCF}));
    // The same code closes the supported list, which ties the GUID to an OID the driver really
    // serves.
    EXPECT_EQ(guid.Oid, 0xF0000001u);
    EXPECT_EQ(guid.Size, 256u);
    // Mapped to the OID as an ANSI string array; readable by administrators only (the block holds
    // subscriber identifiers).
    EXPECT_EQ(guid.Flags, (ULONG)(fNDIS_GUID_TO_OID | fNDIS_GUID_ANSI_STRING | fNDIS_GUID_ARRAY));
    EXPECT_EQ(guid.Flags & fNDIS_GUID_ALLOW_READ, 0u);
}

// The block's length is read from the adapter, because it depends on what the driver stored at
// start.
TEST_F(OidTest, DeviceInfoOidReturnsTheStoredBlock)
{
    ULONG stored = mp_->DeviceInfoLength;
    // Also keeps the length minus one below from wrapping round to a huge buffer size.
    ASSERT_GT(stored, 0u);
    Bytes block(mp_->DeviceInfoBlock, mp_->DeviceInfoBlock + stored);
    Expect(Query(0xF0000001, 1300), {0xF0000001, 1300, kOk, block, 0});
    Expect(Query(0xF0000001, stored - 1), {0xF0000001, stored - 1, kShort, {}, stored});
}

// The speed is the larger of the two rates in units of 100 bits a second. First the receive rate
// wins, 21000000 / 100 = 210000; after the change the transmit rate does, 50000000 / 100 = 500000.
TEST_F(OidTest, LinkSpeedFromTheReportedMaximumRates)
{
    mp_->ChannelRateReport = 1;
    mp_->MaxXmitRate = 5000000;
    mp_->MaxRcvRate = 21000000;
    Expect(Query(OID_GEN_LINK_SPEED, 4), {OID_GEN_LINK_SPEED, 4, kOk, U32(210000), 0});
    mp_->MaxXmitRate = 50000000;
    Expect(Query(OID_GEN_LINK_SPEED, 4), {OID_GEN_LINK_SPEED, 4, kOk, U32(500000), 0});
    Expect(Query(OID_GEN_LINK_SPEED, 3), {OID_GEN_LINK_SPEED, 3, kShort, {}, 4});
}

// The link is taken down only when the system is going to sleep, the adapter is connected, and the
// new device state is not D0. The first three requests each leave one condition out, and the
// fourth meets all three.
TEST_F(OidTest, QueryPowerBeforeSleepTakesTheConnectedLinkDown)
{
    // The counters serve as the visible trace: they are cleared when the link goes down and keep
    // their values otherwise.
    mp_->TransmittedPackets = 9;
    mp_->ReceiveErrors1 = 99;
    sim::ndis::OidRequest request;
    request.type = NdisRequestQueryInformation;
    request.oid = OID_PNP_QUERY_POWER;
    // For this OID the buffer carries the proposed device state into the driver, so it is filled
    // as input although the request is a query.
    request.input = U32(NdisDeviceStateD3);

    // Not connected, or not going to sleep: nothing happens.
    mp_->SystemSleeping = 1;
    sim::ndis::OidResult idle = Run(request);
    EXPECT_EQ(idle.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(idle.bytesWritten, 0u);
    EXPECT_EQ(mp_->TransmittedPackets, 9u);

    InterlockedExchange(&mp_->Disconnected, 0);
    // Now connected but not going to sleep, with D3 still requested.
    mp_->SystemSleeping = 0;
    EXPECT_EQ(Run(request).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mp_->TransmittedPackets, 9u);

    // D0 while sleeping and connected: still nothing.
    mp_->SystemSleeping = 1;
    request.input = U32(NdisDeviceStateD0);
    EXPECT_EQ(Run(request).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mp_->TransmittedPackets, 9u);

    // D1, the lightest sleep state, is already enough. The request is otherwise the same as the
    // last one, so the state alone makes the difference.
    request.input = U32(NdisDeviceStateD1);
    EXPECT_EQ(Run(request).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mp_->TransmittedPackets, 0u);
    EXPECT_EQ(mp_->ReceiveErrors1, 0u);

    // A buffer too short for a device state.
    request.input = U16(4);
    // Two bytes cannot hold a device state, so the request fails and asks for 4.
    sim::ndis::OidResult shortBuffer = Run(request);
    EXPECT_EQ(shortBuffer.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(shortBuffer.bytesNeeded, 4u);
    mp_->SystemSleeping = 0;
}

// Each flag is tried alone, using a query that succeeds on a running adapter, so the abort can
// only come from the flag.
TEST_F(OidTest, NothingIsServedOnceHaltOrRemovalBegan)
{
    for (LONG flag : {kMpStateHalting, kMpStateSurpriseRemoved, kMpStateResetInProgress})
    {
        // Exchanging 0 for 0 never changes the value, so this is an atomic read of the flags.
        LONG before = InterlockedCompareExchange(&mp_->StateFlags, 0, 0);
        InterlockedOr(&mp_->StateFlags, flag);
        sim::ndis::OidResult result = Query(OID_GEN_HARDWARE_STATUS, 4);
        // The flags are put back before the result is checked, so the next round starts from a
        // running adapter whatever the checks find.
        InterlockedExchange(&mp_->StateFlags, before);
        EXPECT_EQ(result.status, NDIS_STATUS_REQUEST_ABORTED) << "state bit 0x" << std::hex << flag;
        EXPECT_EQ(result.bytesWritten, 0u);
    }
    // Pausing does not count.
    InterlockedOr(&mp_->StateFlags, kMpStatePaused);
    EXPECT_EQ(Query(OID_GEN_HARDWARE_STATUS, 4).status, NDIS_STATUS_SUCCESS);
    // Clears only the paused bit and leaves the others as they are.
    InterlockedAnd(&mp_->StateFlags, ~kMpStatePaused);
}

// Both requests name OIDs that an ordinary query answers, so the refusal comes from the kind of
// request and not from the OID.
TEST_F(OidTest, MethodsAndDirectRequestsAreNotSupported)
{
    sim::ndis::OidRequest method;
    method.type = NdisRequestMethod;
    method.oid = OID_GEN_STATISTICS;
    method.bufferLength = 16;
    sim::ndis::OidResult m = Run(method);
    EXPECT_EQ(m.status, NDIS_STATUS_NOT_SUPPORTED);
    // No size is suggested, since a larger buffer would not make the request succeed.
    EXPECT_EQ(m.bytesNeeded, 0u);

    // A direct request is refused rather than answered with success and nothing written.
    sim::ndis::OidRequest direct;
    direct.oid = OID_GEN_HARDWARE_STATUS;
    direct.bufferLength = 4;
    direct.direct = true;
    sim::ndis::OidResult d = Run(direct);
    EXPECT_EQ(d.status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(d.bytesWritten, 0u);
}

// Needs no machine, because the lookup works on the code alone.
TEST(OidNames, KnownAndUnknownCodes)
{
    EXPECT_STREQ(MPOID_OidName(OID_GEN_XMIT_OK), "OID_GEN_XMIT_OK");
    EXPECT_STREQ(MPOID_OidName(OID_WWAN_CONNECT), "OID_WWAN_CONNECT");
    EXPECT_STREQ(MPOID_OidName(0xF0000001), "OID_ORVO_DEVICE_INFO");
    EXPECT_STREQ(MPOID_OidName(0x12345678), "<** UNKNOWN OID **>");
    // An OID added to the supported list without a name fails here, and the message gives its code
    // in hex.
    for (NDIS_OID oid : SupportedOidList)
        EXPECT_STRNE(MPOID_OidName(oid), "<** UNKNOWN OID **>") << std::hex << oid;
}

} // namespace
} // namespace oidtest

// Sets the OID layer handles at once: what each stores, the lengths it takes, and the status and
// BytesNeeded of every refused input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oid_fixture.h"

namespace oidtest
{
namespace
{

using ::testing::ElementsAreArray;

// One refused set and the outcome it must have. bytesNeeded is 0 where the refusal isn't about the
// length.
struct SetCase
{
    NDIS_OID oid;
    Bytes input;
    NDIS_STATUS status;
    ULONG bytesNeeded;
};

// Builds a list of six-byte multicast addresses that differ only in the last byte, which runs from
// 1 to count. No last byte is zero for the counts used here, so a cleared slot can be told from a
// stored address.
Bytes Macs(size_t count)
{
    Bytes b;
    for (size_t i = 0; i < count; ++i)
        b.insert(b.end(), {0x01, 0x00, 0x5E, 0x00, 0x00, (UCHAR)(i + 1)});
    return b;
}

TEST_F(OidTest, SetsCheckTheirLengthAndValue)
{
    // Distinct nonzero values are stored first, so that the checks after the loop notice a refused
    // set that overwrote or cleared a field.
    mp_->PacketFilter = 0x0B;
    mp_->VlanId = 3;
    mp_->CurrentLookahead = 1500;
    // Fixed-size values are tried with lengths that miss the exact size, for link parameters one
    // byte on each side of 32. In the filter cases one unsupported bit refuses the whole value:
    // 0x2F | 0x100 isn't reduced to 0x2F. For multicast, 7 is no multiple of 6, and 33 addresses
    // exceed the limit of 32, so BytesNeeded is 32 * 6 = 192.
    const SetCase cases[] = {
        {OID_GEN_CURRENT_PACKET_FILTER, Bytes(3, 0), NDIS_STATUS_INVALID_LENGTH, 4},
        {OID_GEN_CURRENT_PACKET_FILTER, Bytes(5, 0), NDIS_STATUS_INVALID_LENGTH, 4},
        {OID_GEN_CURRENT_PACKET_FILTER, U32(0x40), NDIS_STATUS_NOT_SUPPORTED, 0}, // outside 0x2F
        {OID_GEN_CURRENT_PACKET_FILTER, U32(0x2F | 0x100), NDIS_STATUS_NOT_SUPPORTED, 0},
        {OID_GEN_TRANSPORT_HEADER_OFFSET, Bytes(2, 0), NDIS_STATUS_INVALID_LENGTH, 4},
        {OID_GEN_CURRENT_LOOKAHEAD, Bytes(8, 0), NDIS_STATUS_INVALID_LENGTH, 4},
        {OID_GEN_LINK_PARAMETERS, Bytes(31, 0), NDIS_STATUS_INVALID_LENGTH, 32},
        {OID_GEN_LINK_PARAMETERS, Bytes(33, 0), NDIS_STATUS_INVALID_LENGTH, 32},
        {OID_GEN_VLAN_ID, Bytes(2, 0), NDIS_STATUS_INVALID_LENGTH, 4},
        {OID_GEN_INTERRUPT_MODERATION, Bytes(12, 0), NDIS_STATUS_INVALID_DATA, 0},
        {OID_GEN_MACHINE_NAME, Bytes(8, 'a'), NDIS_STATUS_INVALID_OID, 0},
        {OID_802_3_MULTICAST_LIST, Bytes(7, 0), NDIS_STATUS_INVALID_LENGTH, 6},
        {OID_802_3_MULTICAST_LIST, Macs(33), NDIS_STATUS_MULTICAST_FULL, 192}, // 198 bytes
    };
    for (const SetCase& c : cases)
    {
        sim::ndis::OidResult result = Set(c.oid, c.input);
        SCOPED_TRACE(MPOID_OidName(c.oid));
        // The same OID appears with several lengths, so the name alone wouldn't identify the
        // failing case.
        SCOPED_TRACE(c.input.size());
        ASSERT_TRUE(result.completed);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.bytesNeeded, c.bytesNeeded);
    }
    // Refused inputs changed nothing.
    EXPECT_EQ(mp_->PacketFilter, 0x0Bu);
    EXPECT_EQ(mp_->VlanId, 3u);
    EXPECT_EQ(mp_->CurrentLookahead, 1500u);
    EXPECT_EQ(mp_->MulticastCount, 0u);
}

TEST_F(OidTest, AcceptedSetsAreStoredAndQueriedBack)
{
    // 0x2F has every supported filter bit set, the largest value that the check in the previous
    // test lets through.
    sim::ndis::OidResult filter = Set(OID_GEN_CURRENT_PACKET_FILTER, U32(0x2F));
    EXPECT_EQ(filter.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(filter.bytesRead, 4u);
    EXPECT_THAT(Query(OID_GEN_CURRENT_PACKET_FILTER, 4).data, ElementsAreArray(U32(0x2F)));

    EXPECT_EQ(Set(OID_GEN_VLAN_ID, U32(42)).status, NDIS_STATUS_SUCCESS);
    EXPECT_THAT(Query(OID_GEN_VLAN_ID, 4).data, ElementsAreArray(U32(42)));

    // The four bytes are two little-endian 16-bit values: 00 08 reads as 0x0800 and 0E 00 as 14.
    EXPECT_EQ(Set(OID_GEN_TRANSPORT_HEADER_OFFSET, {0x00, 0x08, 14, 0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mp_->TransportHeaderOffset[0], 0x0800);
    EXPECT_EQ(mp_->TransportHeaderOffset[1], 14);

    EXPECT_EQ(Set(OID_GEN_CURRENT_LOOKAHEAD, U32(256)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mp_->CurrentLookahead, 256u);
    EXPECT_EQ(Set(OID_GEN_LINK_PARAMETERS, Bytes(32, 0)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Set(OID_GEN_PROTOCOL_OPTIONS, U32(7)).status, NDIS_STATUS_SUCCESS);
    // Protocol options are accepted even with no data at all, unlike the fixed-size values above.
    EXPECT_EQ(Set(OID_GEN_PROTOCOL_OPTIONS, {}).status, NDIS_STATUS_SUCCESS);
}

TEST_F(OidTest, MulticastListReplacesTheStoredAddresses)
{
    sim::ndis::OidResult three = Set(OID_802_3_MULTICAST_LIST, Macs(3));
    EXPECT_EQ(three.status, NDIS_STATUS_SUCCESS);
    // Three addresses of six bytes each. The query below offers 64 bytes and must return only
    // these 18.
    EXPECT_EQ(three.bytesRead, 18u);
    EXPECT_EQ(mp_->MulticastCount, 3u);
    EXPECT_THAT(Query(OID_802_3_MULTICAST_LIST, 64).data, ElementsAreArray(Macs(3)));

    // A full list, then a shorter one: nothing of the longer list is left behind.
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, Macs(32)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, Macs(1)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mp_->MulticastCount, 1u);
    // In the full list the second address ended in 2, so a zero here shows that the slots beyond
    // the new count were cleared and not merely left out of the count.
    EXPECT_EQ(mp_->MulticastAddresses[1][5], 0);
    sim::ndis::OidResult query = Query(OID_802_3_MULTICAST_LIST, 3);
    EXPECT_EQ(query.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    // One address is stored, so 6 bytes are needed. A 3-byte buffer isn't filled in part.
    EXPECT_EQ(query.bytesNeeded, 6u);

    // An empty list is a valid set that removes all addresses; it isn't refused for its length.
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mp_->MulticastCount, 0u);
}

TEST_F(OidTest, SetPowerAlwaysSucceeds)
{
    // Covers two real power states, a value that is neither of them, an input too short for a
    // ULONG and no input at all. Even the malformed ones must succeed.
    for (const Bytes& input : {U32(NdisDeviceStateD0), U32(NdisDeviceStateD3), U32(0x77), Bytes(2, 0), Bytes{}})
    {
        sim::ndis::OidResult result = Set(OID_PNP_SET_POWER, input);
        EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS) << input.size() << " bytes";
    }
}

} // namespace
} // namespace oidtest

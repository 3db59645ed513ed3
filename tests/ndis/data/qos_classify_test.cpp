// QoS classification: the IPv4 and IPv6 filter tests as tables of packets against filters
// (protocols, TCP or UDP, TOS under its mask, addresses and prefixes, port ranges, ICMP, traffic
// class, flow label, extension-header chains, short and cut packets), fragments kept together,
// and the classification step (precedence order, the bucket walk, the default flow, a packet
// longer than the classification buffer, an adapter that is not operational).
#include "qos_fixture.h"

namespace mpdata
{
namespace
{

// The tests run Classify() by hand and then read the queues. None of them runs a scheduler pass,
// so whatever a step puts on a flow stays there, and the counts add up over a test.
class QosClassify : public QosTest
{
  protected:
    void SetUp() override { StartQos(); }
};

// One row of a filter table. The spec is turned into a driver filter only inside the loop, so each
// row starts with an empty fragment list and no row can influence the next. The name is printed
// when the row fails, as the loop's line number alone would not tell the rows apart.
struct MatchCase
{
    const char* name;
    QosFilterSpec filter;
    Bytes packet;
    bool match;
};

// Keeps the first length bytes and leaves the length fields in the headers as they were, so the
// packet claims more than it holds. Cut(QosV4({}), 22) still says 64 bytes but ends behind the
// source port. The length must not exceed the packet's size, because the end iterator is computed
// without a check.
Bytes Cut(const Bytes& packet, size_t length)
{
    return Bytes(packet.begin(), packet.begin() + length);
}

// The version is set before fill runs, so a fill that does nothing gives the version-only filter
// of the tables, and a fill could still replace the version.
QosFilterSpec Spec(std::function<void(QosFilterSpec&)> fill, UCHAR version = 4)
{
    QosFilterSpec s;
    s.ipVersion = version;
    fill(s);
    return s;
}

TEST_F(QosClassify, Ipv4FiltersMatchTheConditionsTheyCarry)
{
    // The ports matter to the transport rows: 40000 lies within 39990+20, which ends at 40010,
    // while the UDP packet's 5000 lies outside 6000+0.
    const Bytes tcp = QosV4({.protocol = 6, .sourcePort = 40000, .destinationPort = 443});
    const Bytes udp = QosV4({.protocol = 17, .destinationPort = 5000});
    const Bytes icmpEcho = QosV4({.protocol = 1, .sourcePort = 8, .destinationPort = 0});
    const Bytes esp = QosV4({.protocol = 50});
    // A port range is a first port and the number of ports behind it, so {5000, 10} covers 5000 to
    // 5010 and {2000, 0} covers 2000 alone. The TOS is compared under its mask: 0x29 & 0xFC is
    // 0x28 and holds, 0x30 & 0xFC stays 0x30 and does not. One word of options makes the header 24
    // bytes and moves the destination port from byte 22 to byte 26. Four words make it 36 bytes,
    // so a packet cut at 30 ends inside its own header and even the version-only filter refuses
    // it.
    const MatchCase cases[] = {
        {"253 takes TCP", Spec([](auto& s) { s.protocol = 253; }), tcp, true},
        {"253 takes UDP", Spec([](auto& s) { s.protocol = 253; }), udp, true},
        {"253 refuses ICMP", Spec([](auto& s) { s.protocol = 253; }), icmpEcho, false},
        {"version only takes anything of IPv4", Spec([](auto&) {}), icmpEcho, true},
        {"IPv4 filter refuses IPv6", Spec([](auto&) {}), QosV6({}), false},
        {"TOS 0x28/0xFC holds for ECN-marked 0x29", Spec([](auto& s) { s.tos = {{0x28, 0xFC}}; }),
         QosV4({.tos = 0x29}), true},
        {"TOS 0x28/0xFC refuses 0x30", Spec([](auto& s) { s.tos = {{0x28, 0xFC}}; }), QosV4({.tos = 0x30}), false},
        {"source 10/8 holds", Spec([](auto& s) { s.ipv4Source = {{0x0A000000, 0xFF000000}}; }), udp, true},
        {"source 11/8 refuses", Spec([](auto& s) { s.ipv4Source = {{0x0B000000, 0xFF000000}}; }), udp, false},
        {"destination 192.168.1.0/24 holds",
         Spec([](auto& s) { s.ipv4Destination = {{0xC0A80100, 0xFFFFFF00}}; }), udp, true},
        {"a mask of 0 turns the address off", Spec([](auto& s) { s.ipv4Source = {{0x7F000001, 0}}; }), udp, true},
        {"ports 5000+10 hold 5000", Spec([](auto& s) { s.protocol = 17; s.udpDestination = QosPortRange{5000, 10}; }),
         udp, true},
        {"ports 5000+10 hold 5010",
         Spec([](auto& s) { s.protocol = 17; s.udpDestination = QosPortRange{5000, 10}; }),
         QosV4({.destinationPort = 5010}), true},
        {"ports 5000+10 refuse 5011",
         Spec([](auto& s) { s.protocol = 17; s.udpDestination = QosPortRange{5000, 10}; }),
         QosV4({.destinationPort = 5011}), false},
        {"ports 5000+10 refuse 4999",
         Spec([](auto& s) { s.protocol = 17; s.udpDestination = QosPortRange{5000, 10}; }),
         QosV4({.destinationPort = 4999}), false},
        {"a TCP range is not tested on UDP",
         Spec([](auto& s) { s.protocol = 253; s.tcpDestination = QosPortRange{1, 0}; }), udp, true},
        {"transport source range on TCP",
         Spec([](auto& s) { s.protocol = 6; s.transportSource = QosPortRange{39990, 20}; }), tcp, true},
        {"transport destination range on UDP refuses",
         Spec([](auto& s) { s.protocol = 17; s.transportDestination = QosPortRange{6000, 0}; }), udp, false},
        {"ICMP type 8 code 0", Spec([](auto& s) { s.protocol = 1; s.icmpType = 8; s.icmpCode = 0; }), icmpEcho, true},
        {"ICMP type 0 refuses an echo request", Spec([](auto& s) { s.protocol = 1; s.icmpType = 0; }), icmpEcho, false},
        {"protocol 50 alone holds for ESP", Spec([](auto& s) { s.protocol = 50; }), esp, true},
        {"protocol 50 with a port range never holds",
         Spec([](auto& s) { s.protocol = 50; s.udpDestination = QosPortRange{0, 65535}; }), esp, false},
        {"ports behind IPv4 options",
         Spec([](auto& s) { s.protocol = 17; s.udpDestination = QosPortRange{2000, 0}; }),
         QosV4({.options = 1}), true},
        {"a packet cut before its ports refuses a port filter",
         Spec([](auto& s) { s.protocol = 17; s.udpDestination = QosPortRange{2000, 0}; }),
         Cut(QosV4({}), 22), false},
        {"a packet cut before its ports holds a protocol filter", Spec([](auto& s) { s.protocol = 17; }),
         Cut(QosV4({}), 22), true},
        {"a header shorter than IHL says refuses", Spec([](auto&) {}),
         Cut(QosV4({.options = 4}), 30), false},
    };
    // Filter() parses a new driver filter for each row, and the fixture's destructor frees them
    // all after the test.
    for (const MatchCase& c : cases)
        EXPECT_EQ(Match(Filter(c.filter), c.packet), c.match) << c.name;
}

TEST_F(QosClassify, Ipv6FiltersMatchWhenEveryConditionTheyCarryHolds)
{
    // Differs from net48 only behind the first 48 bits, in bytes 6 and 7, so a /48 comparison must
    // not see the difference.
    const Address6 inside = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 1};
    // Byte 5 is 2 where net48 has 1. That byte holds bits 40 to 47, the last ones a /48 comparison
    // covers.
    const Address6 outside = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Address6 net48 = {0x20, 0x01, 0x0d, 0xb8, 0, 1};
    const Bytes tcp = QosV6({.upper = 6});
    const Bytes udp = QosV6({.upper = 17, .destinationPort = 5000});
    // QosV6 writes ports only for TCP and UDP, so the bytes behind this header are plain filler.
    const Bytes icmp6 = QosV6({.upper = 58});
    // The traffic class follows the TOS rule: 0xB9 & 0xFC is 0xB8 and holds, 0x20 does not. A
    // prefix length of 200 is more than the 128 bits of an address and counts as no condition,
    // which is why even the outside address passes. The chain of types 0, 43 and 44 takes 24 bytes
    // and puts the UDP header at byte 64; its fragment header has offset 0 and no more fragments,
    // so the ports are really in the packet. The last row is one byte short of the 40-byte fixed
    // header.
    const MatchCase cases[] = {
        {"version only takes TCP", Spec([](auto&) {}, 6), tcp, true},
        {"version only takes UDP", Spec([](auto&) {}, 6), udp, true},
        {"version only takes ICMPv6", Spec([](auto&) {}, 6), icmp6, true},
        {"253 takes TCP", Spec([](auto& s) { s.protocol = 253; }, 6), tcp, true},
        {"253 refuses ICMPv6", Spec([](auto& s) { s.protocol = 253; }, 6), icmp6, false},
        {"IPv6 filter refuses IPv4", Spec([](auto&) {}, 6), QosV4({}), false},
        {"/48 holds inside", Spec([&](auto& s) { s.ipv6Source = {{net48, 48}}; }, 6), QosV6({.source = inside}), true},
        {"/48 refuses outside", Spec([&](auto& s) { s.ipv6Source = {{net48, 48}}; }, 6), QosV6({.source = outside}),
         false},
        {"a prefix length of 200 turns the condition off", Spec([&](auto& s) { s.ipv6Source = {{net48, 200}}; }, 6),
         QosV6({.source = outside}), true},
        {"destination prefix", Spec([&](auto& s) { s.ipv6Destination = {{net48, 48}}; }, 6),
         QosV6({.destination = inside}), true},
        {"next header 17 refuses TCP", Spec([](auto& s) { s.protocol = 17; }, 6), tcp, false},
        {"traffic class 0xB8/0xFC holds for 0xB9", Spec([](auto& s) { s.trafficClass = {{0xB8, 0xFC}}; }, 6),
         QosV6({.trafficClass = 0xB9}), true},
        {"traffic class 0xB8/0xFC refuses 0x20", Spec([](auto& s) { s.trafficClass = {{0xB8, 0xFC}}; }, 6),
         QosV6({.trafficClass = 0x20}), false},
        {"flow label", Spec([](auto& s) { s.flowLabel = 0xABCDE; }, 6), QosV6({.flowLabel = 0xABCDE}), true},
        {"another flow label", Spec([](auto& s) { s.flowLabel = 0xABCDE; }, 6), QosV6({.flowLabel = 0x12345}), false},
        {"UDP port", Spec([](auto& s) { s.udpDestination = QosPortRange{5000, 0}; }, 6), udp, true},
        {"ports behind hop-by-hop, routing and fragment headers",
         Spec([](auto& s) { s.udpDestination = QosPortRange{5000, 0}; }, 6),
         QosV6({.upper = 17, .destinationPort = 5000, .extensions = {0, 43, 44}}), true},
        {"a destination-options header ends the walk: no ports",
         Spec([](auto& s) { s.udpDestination = QosPortRange{5000, 0}; }, 6),
         QosV6({.upper = 17, .destinationPort = 5000, .extensions = {60}}), false},
        {"a destination-options header leaves a version-only filter holding", Spec([](auto&) {}, 6),
         QosV6({.upper = 17, .extensions = {60}}), true},
        {"a port filter refuses ICMPv6", Spec([](auto& s) { s.udpDestination = QosPortRange{0, 65535}; }, 6), icmp6,
         false},
        {"a fixed header cut short refuses", Spec([](auto&) {}, 6), Cut(tcp, 39), false},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(Match(Filter(c.filter), c.packet), c.match) << c.name;
}

TEST_F(QosClassify, ExtensionHeaderChainsAreWalkedWithinThePacket)
{
    // The range takes every UDP port, so the result depends only on whether the walk reaches the
    // UDP header.
    QosFilter* ports = Filter(Spec([](auto& s) { s.udpDestination = QosPortRange{0, 65535}; }, 6));
    // Forty hop-by-hop headers, the last of which claims 2 KB more than the packet holds.
    V6Shape shape{.upper = 17};
    // Each header is 8 bytes with a length byte of 0, so the chain runs from byte 40 to byte 360,
    // where the UDP header starts.
    shape.extensions.assign(40, 0);
    Bytes chain = QosV6(shape);
    EXPECT_TRUE(Match(ports, chain)) << "the whole chain lies within the packet";
    // 40 + 39 * 8 + 2 is 354: 39 whole headers and the first two bytes of the fortieth, its
    // next-header and length bytes.
    chain.resize(40 + 39 * 8 + 2);
    // The length byte counts 8-byte units behind the first one, so 255 claims (255 + 1) * 8 = 2048
    // bytes, far past the end at 354.
    chain[40 + 39 * 8 + 1] = 255;
    EXPECT_FALSE(Match(ports, chain)) << "a header that passes the end stops the walk";
    // The cuts run from no extension byte at all (40) to one whole header and seven bytes of the
    // second (55). Each one ends before a UDP header, so a match would mean that the walk read
    // past the packet.
    for (size_t cut = 40; cut < 40 + 16; ++cut)
        EXPECT_FALSE(Match(ports, Bytes(chain.begin(), chain.begin() + cut))) << cut;
}

TEST_F(QosClassify, FragmentsOfAMatchedDatagramFollowItsFirstFragment)
{
    // The order of the checks matters, since each call may add or remove a fragment record on this
    // filter.
    QosFilter* filter = Filter(UdpToPort(2000));
    const Bytes first = QosV4({.moreFragments = true, .fragmentOffset = 0, .size = 64});
    // Has no ports: QosV4 writes them only at offset 0. Bytes 22 and 23 hold the filler 66 and 69,
    // which read as port 16965 and not 2000, so this fragment can match only through the record
    // its first fragment left.
    const Bytes middle = QosV4({.moreFragments = true, .fragmentOffset = 6, .size = 64});
    const Bytes last = QosV4({.moreFragments = false, .fragmentOffset = 12, .size = 40});
    // The addresses and the protocol are those of the matched datagram; only the identification
    // tells it apart.
    const Bytes otherLast = QosV4({.moreFragments = false, .fragmentOffset = 12, .identification = 0x9999, .size = 40});
    EXPECT_FALSE(Match(filter, middle)) << "no first fragment seen yet";
    EXPECT_TRUE(Match(filter, first));
    EXPECT_EQ(filter->FragmentCount, 1u);
    EXPECT_TRUE(Match(filter, middle));
    EXPECT_FALSE(Match(filter, otherLast)) << "another datagram";
    EXPECT_TRUE(Match(filter, last));
    EXPECT_EQ(filter->FragmentCount, 0u) << "the last fragment ends the record";
    EXPECT_TRUE(IsListEmpty(&filter->FragmentList));
    // The same bytes matched a moment ago; with the record gone nothing ties them to the datagram
    // any more.
    EXPECT_FALSE(Match(filter, last));

    QosFilter* v6 = Filter(Spec([](auto& s) { s.udpDestination = QosPortRange{2000, 0}; }, 6));
    EXPECT_TRUE(Match(v6, QosV6({.extensions = {44}, .moreFragments = true})));
    EXPECT_TRUE(Match(v6, QosV6({.extensions = {44}, .moreFragments = true, .fragmentOffset = 3})));
    EXPECT_TRUE(Match(v6, QosV6({.extensions = {44}, .moreFragments = false, .fragmentOffset = 6})));
    EXPECT_EQ(v6->FragmentCount, 0u);

    // First fragments whose last ones never come: the records stay bounded.
    for (USHORT id = 0; id < 200; ++id)
        EXPECT_TRUE(Match(filter, QosV4({.moreFragments = true, .identification = id})));
    // Every first fragment still matches by its own ports once the limit is reached; only the
    // number of records stops growing. The 200 ids must be at least kMpQosMaxFragmentRecords for
    // the count to get there, so a larger limit needs a longer loop.
    EXPECT_EQ(filter->FragmentCount, kMpQosMaxFragmentRecords);
}

TEST_F(QosClassify, PrecedenceFiltersComeBeforeTheBucketsAndNoMatchGoesToTheDefaultFlow)
{
    AddFlow(1, {UdpToPort(5000)});               // no precedence: the bucket walk
    AddFlow(2, {UdpToPort(5000, 10)});           // precedence 10 beats flow 1
    AddFlow(3, {UdpToPort(5000, 10)});           // equal precedence: attached later, tried later
    AddFlow(4, {UdpToPort(6000, 300)});          // 256 or more: bucket walk only
    // Stops the test here if the flow was not made, because the next line dereferences it.
    ASSERT_NE(Flow(1), nullptr);
    EXPECT_EQ(Flow(1)->State, (ULONG)MpQosFlowIdle);
    // Port 5000 satisfies the filters of flows 1, 2 and 3, port 6000 only that of flow 4, and port
    // 7000 none, which leaves the default flow.
    SendPacket(QosV4({.destinationPort = 5000}));
    SendPacket(QosV4({.destinationPort = 6000}));
    SendPacket(QosV4({.destinationPort = 7000}));
    Classify();
    EXPECT_EQ(QueueLength(Flow(2)), 1u);
    EXPECT_EQ(Flow(2)->State, (ULONG)MpQosFlowActive) << "a packet makes an idle flow active";
    EXPECT_EQ(QueueLength(Flow(1)), 0u);
    EXPECT_EQ(QueueLength(Flow(3)), 0u);
    EXPECT_EQ(QueueLength(Flow(4)), 1u);
    EXPECT_EQ(ListLength(&adapter_->QosDefaultFlow.Queue, &adapter_->SendLock), 1u);
    // The filters of flows 2 and 3. Flow 1 has no precedence, and 300 is too high for the list.
    EXPECT_EQ(ListLength(&adapter_->QosPrecedenceList, &adapter_->SendLock), 2u);

    // With VTDevDisableQoS set only the precedence filters are tried.
    adapter_->VTDevDisableQoS = 1;
    SendPacket(QosV4({.destinationPort = 5000}));
    SendPacket(QosV4({.destinationPort = 6000}));
    Classify();
    // Flow 2 goes from one packet to two through its precedence filter. Flow 4 stays at one, as
    // only the bucket walk reaches its filter, and its packet raises the default flow from one to
    // two.
    EXPECT_EQ(QueueLength(Flow(2)), 2u);
    EXPECT_EQ(QueueLength(Flow(4)), 1u);
    EXPECT_EQ(ListLength(&adapter_->QosDefaultFlow.Queue, &adapter_->SendLock), 2u);
}

TEST_F(QosClassify, APacketLongerThanTheBufferIsClassifiedByItsLeadingBytes)
{
    AddFlow(7, {UdpToPort(2000)});
    const ULONG after = adapter_->VTDriverEnableMBIM; // the field behind the classification buffer
    sim::ndis::SendId id = SendPacket(QosV4({.size = 9000}));
    Classify();
    // The filter needs only the UDP header at bytes 20 to 27, which the leading part of the 9000
    // bytes contains.
    EXPECT_EQ(QueueLength(Flow(7)), 1u);
    EXPECT_EQ(adapter_->VTDriverEnableMBIM, after) << "nothing written past the buffer";
    EXPECT_FALSE(Done(id).has_value()) << "queued, not completed";
}

TEST_F(QosClassify, AnAdapterThatIsNotOperationalFailsWhatIsPending)
{
    // Both packets below go to port 2000 by default, so this flow would take them if they were
    // classified.
    AddFlow(7, {UdpToPort(2000)});
    sim::ndis::SendId a = SendPacket(QosV4({}));
    sim::ndis::SendId b = SendPacket(QosV4({}));
    // Sets the state bit directly, without running a halt, so that the classification step alone
    // decides what becomes of the two packets.
    InterlockedOr(&adapter_->StateFlags, (LONG)kMpStateHalting);
    Classify();
    // Cleared before the ASSERT lines: a failing one returns from the test and would leave the bit
    // set for the teardown.
    InterlockedAnd(&adapter_->StateFlags, ~(LONG)kMpStateHalting);
    ASSERT_TRUE(Done(a).has_value());
    ASSERT_TRUE(Done(b).has_value());
    EXPECT_EQ(Done(a)->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(Done(b)->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(QueueLength(Flow(7)), 0u);
    EXPECT_TRUE(KeReadStateEvent(&adapter_->PumpKickEvent) != 0) << "the pump is kicked";
}

} // namespace
} // namespace mpdata

// Fixture of the QoS tests: the aggregation fixture's host adapter on the WirelessWan medium with
// the 6-byte QoS header granted and TLP framing (each write decoded by the modem's uplink decoder,
// which reads every packet's flow id), flows made by the driver's own flow-event parser from the
// modem model's encoding, and IPv4 and IPv6 packet builders.
#pragma once

#include "agg_fixture.h"

#include <array>

#include "ndis/data/mpqos.h"
#include "sim/modem/rpxqos.h"

namespace mpdata
{

using sim::modem::rpx::QosFilterSpec;
using sim::modem::rpx::QosFlowEvent;
using sim::modem::rpx::QosPortRange;
using Address6 = std::array<UCHAR, 16>;

struct V4Shape
{
    UCHAR protocol = 17;
    ULONG source = 0x0A000001;      // 10.0.0.1
    ULONG destination = 0xC0A80101; // 192.168.1.1
    USHORT sourcePort = 1000;
    USHORT destinationPort = 2000;
    UCHAR tos = 0;
    bool moreFragments = false;
    USHORT fragmentOffset = 0; // 8-byte units
    USHORT identification = 0x1234;
    UCHAR options = 0; // 32-bit words of IPv4 options
    size_t size = 64;  // total bytes, at least the header and 8 more
};
Bytes QosV4(const V4Shape& shape);

struct V6Shape
{
    UCHAR upper = 17;
    Address6 source = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Address6 destination = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    USHORT sourcePort = 1000;
    USHORT destinationPort = 2000;
    UCHAR trafficClass = 0;
    ULONG flowLabel = 0;
    std::vector<UCHAR> extensions; // header types in front of the upper layer: 0, 43, 44, 60
    bool moreFragments = false;    // of a fragment header among them
    USHORT fragmentOffset = 0;
    ULONG identification = 0x55;
    size_t payload = 16; // bytes behind the extension headers
};
Bytes QosV6(const V6Shape& shape);

class QosTest : public AggTest
{
  protected:
    ~QosTest() override;
    void StartQos(ULONG tlpSize = 32768);

    // One flow event through the driver's parser (the modem model's encoding).
    void Event(const QosFlowEvent& event);
    void AddFlow(ULONG id, std::vector<QosFilterSpec> filters) { Event({id, 1, 0, std::move(filters)}); }

    // A filter of the test's own, parsed by the driver's filter-rule parser.
    QosFilter* Filter(const QosFilterSpec& spec);
    // The filter test on an IP packet, behind the QoS header room.
    bool Match(QosFilter* filter, const Bytes& ip);

    // The classifier's step and one scheduler pass.
    void Classify() { MPQOS_ClassifyPendingSends(adapter_); }
    void Pass() { MPQOS_DrainFlowsAggregated(adapter_); }
    QosFlow* Flow(ULONG id) { return MPQOS_FindFlowById(adapter_, MpQosBucketActive, MpQosBucketDisabled, id); }
    size_t QueueLength(QosFlow* flow);
    // Every packet written so far with its flow id, in order; payload byte 20 (the seed) names it.
    std::vector<std::pair<ULONG, UCHAR>> Sent();
    static Bytes Tagged(UCHAR tag, USHORT destinationPort);

    std::vector<QosFilter*> filters_;
};

QosFilterSpec UdpToPort(USHORT port, std::optional<USHORT> precedence = std::nullopt);

} // namespace mpdata

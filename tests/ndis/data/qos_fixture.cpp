/*
 * Builds IPv4 and IPv6 packets byte by byte and drives the driver's QoS code with them. Flow
 * events and filter specs are encoded by the modem model and read by the driver's own parsers, so
 * tests state conditions and not bytes. Filters made through Filter() belong to the fixture and
 * are attached to no flow; flows made through Event() belong to the adapter, and the destructor
 * releases both kinds. StartQos() must come first, because the other fixture methods that reach
 * the driver use adapter_.
 */
#include "qos_fixture.h"

namespace mpdata
{

namespace
{

// Writes the low 16 bits of v, high byte first, and drops the rest. Both bytes must already exist
// in p.
void Put16Be(Bytes& p, size_t at, ULONG v)
{
    p[at] = (UCHAR)(v >> 8);
    p[at + 1] = (UCHAR)v;
}

void Put32Be(Bytes& p, size_t at, ULONG v)
{
    Put16Be(p, at, v >> 16);
    Put16Be(p, at + 2, v & 0xFFFF);
}

} // namespace

Bytes QosV4(const V4Shape& s)
{
    // The header length goes into a 4-bit field as 5 + options, so options may be at most 10. One
    // word gives 24 bytes and a first byte of 0x46.
    const size_t header = 20 + 4 * (size_t)s.options;
    Bytes p(s.size < header ? header : s.size, 0);
    for (size_t i = header; i < p.size(); ++i)
        p[i] = (UCHAR)(i * 3);
    p[0] = (UCHAR)(0x40 | (5 + s.options));
    p[1] = s.tos;
    Put16Be(p, 2, (ULONG)p.size());
    p[4] = (UCHAR)s.identification;
    p[5] = (UCHAR)(s.identification >> 8);
    // Bit 13 is the more-fragments flag and the low 13 bits are the offset: offset 6 with more to
    // come gives 0x2006, which is byte 48 of the datagram.
    Put16Be(p, 6, (s.moreFragments ? 0x2000 : 0) | (s.fragmentOffset & 0x1FFF));
    p[8] = 64;
    p[9] = s.protocol;
    Put32Be(p, 12, s.source);
    Put32Be(p, 16, s.destination);
    // A later fragment carries data where the first one has its ports, so the filler stays there.
    if (p.size() >= header + 4 && s.fragmentOffset == 0)
    {
        if (s.protocol == 1)
        {
            p[header] = (UCHAR)s.sourcePort; // ICMP type and code ride in the port fields
            p[header + 1] = (UCHAR)s.destinationPort;
        }
        else
        {
            Put16Be(p, header, s.sourcePort);
            Put16Be(p, header + 2, s.destinationPort);
        }
    }
    return p;
}

Bytes QosV6(const V6Shape& s)
{
    Bytes p(40, 0);
    // The traffic class and the flow label straddle byte borders: class 0xB8 with label 0xABCDE
    // gives 6B 8A BC DE.
    p[0] = (UCHAR)(0x60 | (s.trafficClass >> 4));
    p[1] = (UCHAR)(((s.trafficClass & 0x0F) << 4) | ((s.flowLabel >> 16) & 0x0F));
    p[2] = (UCHAR)(s.flowLabel >> 8);
    p[3] = (UCHAR)s.flowLabel;
    p[7] = 64;
    std::copy(s.source.begin(), s.source.end(), p.begin() + 8);
    std::copy(s.destination.begin(), s.destination.end(), p.begin() + 24);
    // Position of the byte that names the following header: byte 6 of the fixed header, then the
    // first byte of each extension. Extensions {0, 44} before UDP give p[6] = 0, p[40] = 44 and
    // p[48] = 17.
    size_t nextAt = 6;
    for (UCHAR type : s.extensions)
    {
        p[nextAt] = type;
        const size_t at = p.size();
        p.resize(at + 8, 0);
        if (type == 44)
        {
            // The offset sits above three low bits, the lowest of which is the more-fragments
            // flag: offset 3 with more to come gives 0x0019.
            Put16Be(p, at + 2, ((ULONG)s.fragmentOffset << 3) | (s.moreFragments ? 1 : 0));
            Put32Be(p, at + 4, s.identification);
        }
        nextAt = at;
    }
    p[nextAt] = s.upper;
    const size_t at = p.size();
    p.resize(at + s.payload, 0x5A);
    if ((s.upper == 6 || s.upper == 17) && s.payload >= 4)
    {
        Put16Be(p, at, s.sourcePort);
        Put16Be(p, at + 2, s.destinationPort);
    }
    // The payload length counts the extension headers too, so it is written once the size is
    // final: one extension and 16 bytes give 24.
    Put16Be(p, 4, (ULONG)(p.size() - 40));
    return p;
}

QosFilterSpec UdpToPort(USHORT port, std::optional<USHORT> precedence)
{
    QosFilterSpec spec;
    spec.protocol = 17;
    spec.udpDestination = QosPortRange{port, 0};
    spec.precedence = precedence;
    return spec;
}

QosTest::~QosTest()
{
    for (QosFilter* filter : filters_)
    {
        // The list head lies inside the filter, so its records must go before the filter does.
        MPQOS_FreeFragmentList(&filter->FragmentList);
        ExFreePoolWithTag(filter, kMpTagGeneral);
    }
    if (adapter_ != nullptr)
        MPQOS_FlushAllFlows(adapter_);
}

void QosTest::StartQos(ULONG tlpSize)
{
    HostShape host;
    host.medium = NdisMediumWirelessWan;
    Start({.framing = sim::modem::UplinkFraming::Tlp, .tlpSize = tlpSize, .maxPackets = 0, .qosHeaderSize = 6}, host);
}

void QosTest::Event(const QosFlowEvent& event)
{
    sim::modem::rpx::Tlv tlv = sim::modem::rpx::FlowInfoTlv(event);
    MPQOS_ProcessFlowEvent(adapter_, tlv.value.data(), (ULONG)tlv.value.size());
}

QosFilter* QosTest::Filter(const QosFilterSpec& spec)
{
    Bytes bytes = sim::modem::rpx::EncodeFilterSpec(spec);
    QosFilter* filter = static_cast<QosFilter*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(QosFilter), kMpTagGeneral));
    // Pool memory arrives with undefined contents, so the filter is cleared and its lists set up
    // before the parser reads or fills it.
    RtlZeroMemory(filter, sizeof(*filter));
    filter->Precedence = kMpQosNoPrecedence;
    InitializeListHead(&filter->FragmentList);
    InitializeListHead(&filter->PrecedenceLink);
    // The parser returns how far it moved; anything but the full size means that it and the
    // encoder disagree about the format.
    EXPECT_EQ(MPQOS_ParseFilterSpec(adapter_, filter, bytes.data(), (ULONG)bytes.size(), (ULONG)bytes.size(), TRUE),
              bytes.size());
    filters_.push_back(filter);
    return filter;
}

bool QosTest::Match(QosFilter* filter, const Bytes& ip)
{
    Bytes buffer(MPUSB_QosHeaderSize(adapter_), 0);
    buffer.insert(buffer.end(), ip.begin(), ip.end());
    KIRQL irql;
    KeAcquireSpinLock(&adapter_->SendLock, &irql);
    // Serves both IP versions despite its name. The lock is held because a match can change the
    // filter's fragment list.
    BOOLEAN match = MPQOS_MatchIpv4Filter(adapter_, filter, buffer.data(), (ULONG)buffer.size());
    KeReleaseSpinLock(&adapter_->SendLock, irql);
    return match != FALSE;
}

size_t QosTest::QueueLength(QosFlow* flow)
{
    // A missing flow and an empty queue both give 0, so a test that must tell them apart checks
    // the flow itself.
    return flow == nullptr ? 0 : ListLength(&flow->Queue, &adapter_->SendLock);
}

std::vector<std::pair<ULONG, UCHAR>> QosTest::Sent()
{
    std::vector<std::pair<ULONG, UCHAR>> out;
    for (const Bytes& write : Writes())
    {
        sim::modem::UplinkDecoded decoded = Decode(write);
        EXPECT_FALSE(decoded.error.has_value()) << decoded.error->Describe();
        // A packet without a flow id shows as 0xFFFFFFFF, which keeps it distinct from flow id 0.
        // Byte 28 is the tag written by Tagged().
        for (const sim::modem::UplinkPacket& packet : decoded.packets)
            out.emplace_back(packet.qosFlowId.value_or(0xFFFFFFFF), packet.ip.size() > 28 ? packet.ip[28] : 0);
    }
    return out;
}

Bytes QosTest::Tagged(UCHAR tag, USHORT destinationPort)
{
    Bytes p = QosV4({.destinationPort = destinationPort, .size = 60});
    p[28] = tag; // the first byte behind the UDP header
    return p;
}

} // namespace mpdata

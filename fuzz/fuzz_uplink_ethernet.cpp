// Fuzzes the IP-only Ethernet emulation with uplink frames as a host protocol might send them:
// the uplink check (header strip, EtherType verdict) and the ARP request handling with its
// looped-back reply.
//
// Input: byte 0 chooses the QoS header (bits 0-1: none, 6 or 8 bytes) and the families that are up
// (bit 2 IPv4 address assigned, bit 3 IPv6 settings valid); the rest is the frame, after room for
// the QoS header, in a buffer of exactly its size, so a read or write past it is caught.
//
// Held besides staying in bounds: a frame sent has lost exactly the 14 header bytes and kept its
// QoS room, a frame refused keeps its length, only IPv4 and IPv6 frames are ever sent, and the
// reply's buffer and IRP are gone afterwards.
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ndis/data/mpusb.h"
#include "ndis/miniport/mpadapter.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "fuzz/fuzz_machine.h"

namespace
{

sim::Kernel* g_kernel;
MiniportAdapter* g_adapter;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_uplink_ethernet: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_Mp.PoolType = NonPagedPool;
    InitializeListHead(&g_Mp.AdapterList);
    KeInitializeSpinLock(&g_Mp.AdapterListLock);
    if (MPINI_AllocateAdapter(&g_adapter) != STATUS_SUCCESS)
        Fail("no adapter");
    // No transport device: every reply is refused at once and completed through its routine.
    g_adapter->RawIpGranted = 1;
    g_adapter->Medium = NdisMedium802_3;
    static const UCHAR peer[kMpMacLength] = {0x02, 0x50, 0xF3, 0x00, 0x00, 0x01};
    memcpy(g_adapter->PeerMacAddress, peer, sizeof(peer));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    const UCHAR control = data[0];
    g_adapter->QosHeaderGranted = (control & 3) != 0 ? 1 : 0;
    g_adapter->QosHeaderFormat = (control & 3) == 2 ? 2 : 1;
    static const UCHAR address[4] = {10, 0, 0, 2};
    memset(&g_adapter->Ipv4, 0, sizeof(g_adapter->Ipv4));
    if (control & 4)
        memcpy(g_adapter->Ipv4.Address, address, sizeof(address));
    g_adapter->Ipv6.Valid = (control & 8) != 0 ? 1 : 0;

    const ULONG qos = MPUSB_QosHeaderSize(g_adapter);
    std::vector<UCHAR> buffer(qos, 0xA5);
    buffer.insert(buffer.end(), data + 1, data + size);
    const std::vector<UCHAR> before = buffer;
    const ULONG64 replies = sim::pool::OutstandingByTag(kMpTagArpReply).blocks;

    ULONG length = (ULONG)buffer.size();
    BOOLEAN send = MPUSB_StripEthernetHeader(g_adapter, buffer.data(), &length);

    if (sim::pool::OutstandingByTag(kMpTagArpReply).blocks != replies)
        Fail("a reply buffer was left behind");
    if (!send)
    {
        if (length != before.size())
            Fail("a refused frame changed its length");
        return 0;
    }
    if (before.size() < qos + kMpEthHeaderSize || length != before.size() - kMpEthHeaderSize)
        Fail("a sent frame did not lose exactly its Ethernet header");
    if (memcmp(buffer.data(), before.data(), qos) != 0)
        Fail("the QoS room changed");
    const USHORT etherType = (USHORT)(before[qos + kMpEthTypeOffset] << 8 | before[qos + kMpEthTypeOffset + 1]);
    if (etherType != kMpEthTypeIpv4 && etherType != kMpEthTypeIpv6)
        Fail("a frame other than IPv4 or IPv6 was sent");
    if (memcmp(buffer.data() + qos, before.data() + qos + kMpEthHeaderSize, length - qos) != 0)
        Fail("the packet after the header moved wrongly");
    return 0;
}

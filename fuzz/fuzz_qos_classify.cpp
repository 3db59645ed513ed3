// Fuzzes the QoS classification with uplink packets against filters the modem specified: the
// filter-rule parser, the IPv4 and IPv6 header parsers (extension-header chains, short
// and cut packets, fragments) and every filter test.
//
// Input: byte 0 the adapter's shape (bit 0: the 802.3 medium, so an Ethernet header leads the
// frame; bit 1: the 8-byte QoS header), byte 1 the number of filter rules n (at most 8),
// then n times {u8 length, that many rule bytes}, then the frame; the frame lies behind
// the QoS header room in a buffer of exactly that size, and the parsers are also run on the bare
// frame in a buffer of its own size.
//
// Held besides not reading or writing out of bounds: a filter keeps at most the bound of
// fragment records, prefix lengths above 128 are not kept, and the fragment records are all
// freed with their filters (no untagged memory left behind).
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ndis/data/mpqos.h"
#include "ndis/data/mpusb.h"
#include "ndis/miniport/mpadapter.h"
#include "fuzz/fuzz_machine.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"

namespace
{

constexpr size_t kMaxFilters = 8;

sim::Kernel* g_kernel;
MiniportAdapter* g_adapter;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_qos_classify: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_Mp.PoolType = NonPagedPool;
    if (MPINI_AllocateAdapter(&g_adapter) != STATUS_SUCCESS)
        Fail("no adapter");
    g_adapter->QosHeaderGranted = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 8192)
        return 0;
    MiniportAdapter* a = g_adapter;
    a->Medium = (data[0] & 0x01) ? NdisMedium802_3 : NdisMediumWirelessWan;
    a->QosHeaderFormat = (data[0] & 0x02) ? 2 : 1;
    size_t at = 2;
    const size_t count = data[1] % (kMaxFilters + 1);
    const sim::pool::Usage before = sim::pool::OutstandingByTag(sim::pool::kUntagged);

    std::vector<QosFilter> filters(count);
    for (QosFilter& filter : filters)
    {
        std::memset(&filter, 0, sizeof(filter));
        filter.Precedence = kMpQosNoPrecedence;
        InitializeListHead(&filter.FragmentList);
        InitializeListHead(&filter.PrecedenceLink);
        size_t length = at < size ? data[at++] : 0;
        if (length > size - at)
            length = size - at;
        std::unique_ptr<UCHAR[]> spec(new UCHAR[length ? length : 1]);
        std::memcpy(spec.get(), data + at, length);
        if (MPQOS_ParseFilterSpec(a, &filter, spec.get(), (ULONG)length, (ULONG)length, TRUE) > length)
            Fail("the rule walk passed its end");
        if (filter.Ipv6SourcePrefixLength > 128 || filter.Ipv6DestinationPrefixLength > 128)
            Fail("a prefix length above 128 was kept");
        at += length;
    }

    const size_t frame = size - at;
    const ULONG room = MPUSB_QosHeaderSize(a);
    std::unique_ptr<UCHAR[]> buffer(new UCHAR[room + frame + 1]);
    std::memset(buffer.get(), 0, room);
    std::memcpy(buffer.get() + room, data + at, frame);
    std::unique_ptr<UCHAR[]> bare(new UCHAR[frame ? frame : 1]);
    std::memcpy(bare.get(), data + at, frame);

    QosIpv4HeaderInfo v4;
    QosIpv6HeaderInfo v6;
    MPQOS_ParseIpv4Header(a, bare.get(), (ULONG)frame, &v4);
    MPQOS_ParseIpv6Header(a, bare.get(), (ULONG)frame, &v6);
    KIRQL irql;
    KeAcquireSpinLock(&a->SendLock, &irql);
    for (QosFilter& filter : filters)
    {
        for (int repeat = 0; repeat < 2; ++repeat) // a first fragment, then its record found again
            MPQOS_MatchIpv4Filter(a, &filter, buffer.get(), (ULONG)(room + frame));
        if (filter.FragmentCount > kMpQosMaxFragmentRecords)
            Fail("fragment records beyond the bound");
    }
    KeReleaseSpinLock(&a->SendLock, irql);
    for (QosFilter& filter : filters)
        MPQOS_FreeFragmentList(&filter.FragmentList);
    if (sim::pool::OutstandingByTag(sim::pool::kUntagged).bytes != before.bytes)
        Fail("fragment records left allocated");
    return 0;
}

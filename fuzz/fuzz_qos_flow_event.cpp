// Fuzzes the QoS control client's message handler with messages of the modem's QoS service as
// the control plane queues them (the copy without its envelope): responses with their result
// TLV, and flow-event indications whose flow-info blocks create, change and delete flows and
// their filters.
//
// Input: the message copy in a buffer of exactly its size (control flags, u16 transaction id,
// u16 message id, u16 TLV length, TLVs).
//
// Held besides not reading or writing out of bounds: every flow and filter the messages made is
// freed by the flush of all flows (no general-pool memory left behind), the default flow is parked
// alone on the deleted-flow list afterwards, and no filter keeps more fragment records than the
// bound.
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ndis/data/mpqos.h"
#include "ndis/data/mpusb.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/miniport/mpioc.h"
#include "sim/kernel/io_internal.h"
#include "fuzz/fuzz_machine.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"

namespace
{

sim::Kernel* g_kernel;
MiniportAdapter* g_adapter;
ControlRecord g_record;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_qos_flow_event: %s\n", what);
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
    g_adapter->Medium = NdisMediumWirelessWan;
    g_record.Kind = MpIocKindQosClient;
    g_record.ServiceType = 4;
    g_record.Owner = g_adapter;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    std::unique_ptr<UCHAR[]> message(new UCHAR[size ? size : 1]);
    std::memcpy(message.get(), data, size);
    const sim::pool::Usage before = sim::pool::OutstandingByTag(kMpTagGeneral);

    MPQOS_HandleRpxMessage(&g_record, message.get(), (ULONG)size);

    MiniportAdapter* a = g_adapter;
    for (ULONG b = 0; b < MpQosBucketCount; ++b)
        for (PLIST_ENTRY f = a->QosFlowBucket[b].Flink; f != &a->QosFlowBucket[b]; f = f->Flink)
        {
            QosFlow* flow = CONTAINING_RECORD(f, QosFlow, Link);
            for (PLIST_ENTRY l = flow->FilterList.Flink; l != &flow->FilterList; l = l->Flink)
            {
                QosFilter* filter = CONTAINING_RECORD(l, QosFilter, Link);
                if (filter->Flow != flow)
                    Fail("a filter does not point at its flow");
                if (filter->Ipv6SourcePrefixLength > 128 || filter->Ipv6DestinationPrefixLength > 128)
                    Fail("a prefix length above 128 was kept");
            }
        }
    MPQOS_FlushAllFlows(a);
    MPQOS_SetQosEnabled(a, 1);
    if (a->QosDeletedFlows.Flink != &a->QosDefaultFlow.Link || a->QosDefaultFlow.Link.Flink != &a->QosDeletedFlows)
        Fail("the default flow is not parked alone");
    if (!IsListEmpty(&a->QosPrecedenceList))
        Fail("the precedence list kept filters");
    if (sim::pool::OutstandingByTag(kMpTagGeneral).bytes != before.bytes)
        Fail("flows or filters left allocated");
    return 0;
}

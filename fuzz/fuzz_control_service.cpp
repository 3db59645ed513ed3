// Fuzzes the network driver's client of the modem's control service with received messages: the
// frame checks, the response checks, every response handler (a pending transaction with the
// message's transaction id waits for it, so each answer reaches its handler) and the indication
// handlers.
//
// Input: the received message itself, in a buffer of exactly its size, so a read past it is
// caught.
//
// Held besides not reading out of bounds: a message is handled at most once (the waiting
// transaction is taken or stays), nothing is left allocated, and the version label and tables
// stay inside the adapter record.
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/miniport/mprpxctl.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"

namespace
{

sim::Kernel* g_kernel;
MiniportAdapter* g_adapter;
KSPIN_LOCK g_recordListLock;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_control_service: %s\n", what);
    std::abort();
}

ULONG PendingCount()
{
    ULONG n = 0;
    for (PLIST_ENTRY l = g_adapter->PendingControlTransactions.Flink; l != &g_adapter->PendingControlTransactions;
         l = l->Flink)
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_Mp.PoolType = NonPagedPool;
    InitializeListHead(&g_Mp.AdapterList);
    KeInitializeSpinLock(&g_Mp.AdapterListLock);
    // The control device's record list as driver entry leaves it: empty.
    InitializeListHead(&g_Mp.ControlRecordList);
    KeInitializeSpinLock(&g_recordListLock);
    g_Mp.ControlRecordListLock = &g_recordListLock;
    if (MPINI_AllocateAdapter(&g_adapter) != STATUS_SUCCESS)
        Fail("no adapter");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<UCHAR> message(data, data + size);
    const ULONG64 before = sim::pool::OutstandingByTag(kMpTagGeneral).blocks;

    // A request of the message's transaction id waits for its answer.
    PendingControlTransaction* waiting = static_cast<PendingControlTransaction*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PendingControlTransaction), kMpTagGeneral));
    if (waiting == nullptr)
        Fail("no transaction");
    waiting->TransactionId = size > kMpRpxCtlTransactionOffset ? message[kMpRpxCtlTransactionOffset] : 1;
    waiting->Requester = g_adapter;
    waiting->SendIrp = nullptr;
    InsertTailList(&g_adapter->PendingControlTransactions, &waiting->Link);

    MPRPXCTL_HandleMessage(g_adapter, message.empty() ? nullptr : message.data(), (ULONG)message.size());

    ULONG left = PendingCount();
    if (left > 1)
        Fail("the pending list grew");
    if (left == 1)
        MPRPXCTL_DropPendingRequest(g_adapter, waiting->TransactionId);
    if (sim::pool::OutstandingByTag(kMpTagGeneral).blocks != before)
        Fail("handling left pool blocks behind");

    // Every exchange starts from a clean adapter state for its events.
    for (PKEVENT event : {&g_adapter->SetInstanceEvent, &g_adapter->VersionInfoEvent, &g_adapter->ClientIdEvent,
                          &g_adapter->ReleaseEvent, &g_adapter->DataFormatEvent, &g_adapter->ControlServiceSyncEvent})
        KeClearEvent(event);
    return 0;
}

// Fuzzes the network driver's client of the modem's control service with runs of received
// messages: the frame checks, the response checks, every response handler (a pending transaction
// with the message's transaction id waits for it when the record asks, so each answer reaches its
// handler) and the indication handlers, with the adapter state one message leaves for the next
// (version tables, client ids, the data format, the instance), so the exchanges of a session are
// explored in order.
//
// Input: up to 16 records {u8 flags (bit 0: a transaction waits for this message), u16 length
// (little-endian), the message}; a record running past the end takes what is left. Each message
// sits in a buffer of exactly its size, so a read past it is caught. The adapter is put back as
// it was before the input once the run is over.
//
// Held besides not reading out of bounds: a message is handled at most once (the waiting
// transaction is taken or stays), nothing is left allocated, and the version label and tables
// stay inside the adapter record.
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
std::vector<UCHAR>* g_pristine; // the adapter as made, put back after each input
constexpr size_t kMaxMessages = 16;
constexpr size_t kRecordHeader = 3;
constexpr UCHAR kWaitFlag = 0x01;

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
    const UCHAR* made = reinterpret_cast<const UCHAR*>(g_adapter);
    g_pristine = new std::vector<UCHAR>(made, made + sizeof(MiniportAdapter));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ULONG64 before = sim::pool::OutstandingByTag(kMpTagGeneral).blocks;
    size_t at = 0;
    for (size_t n = 0; n < kMaxMessages && size - at >= kRecordHeader; ++n)
    {
        const UCHAR flags = data[at];
        size_t length = (size_t)data[at + 1] | (size_t)data[at + 2] << 8;
        at += kRecordHeader;
        if (length > size - at)
            length = size - at;
        std::vector<UCHAR> message(data + at, data + at + length);
        at += length;

        PendingControlTransaction* waiting = nullptr;
        if ((flags & kWaitFlag) != 0)
        {
            // A request of the message's transaction id waits for its answer.
            waiting = static_cast<PendingControlTransaction*>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(PendingControlTransaction), kMpTagGeneral));
            if (waiting == nullptr)
                Fail("no transaction");
            waiting->TransactionId = length > kMpRpxCtlTransactionOffset ? message[kMpRpxCtlTransactionOffset] : 1;
            waiting->Requester = g_adapter;
            waiting->SendIrp = nullptr;
            InsertTailList(&g_adapter->PendingControlTransactions, &waiting->Link);
        }
        MPRPXCTL_HandleMessage(g_adapter, message.empty() ? nullptr : message.data(), (ULONG)message.size());

        const ULONG left = PendingCount();
        if (left > (waiting != nullptr ? 1u : 0u))
            Fail("the pending list grew");
        if (left == 1)
            MPRPXCTL_DropPendingRequest(g_adapter, waiting->TransactionId);
    }
    if (sim::pool::OutstandingByTag(kMpTagGeneral).blocks != before)
        Fail("handling left pool blocks behind");
    // The next input meets the adapter as it was made (its lists are empty again, as they were).
    std::memcpy(static_cast<void*>(g_adapter), g_pristine->data(), sizeof(MiniportAdapter));
    return 0;
}

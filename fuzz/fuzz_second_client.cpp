// Fuzzes the second data-session client's message handler (MPV6_HandleMessage) with the service
// payloads the control plane queues on its record: the header and TLV-length checks, the
// indication-registration answer, the result of the packet-service and IP-family answers, and
// the indications and messages it ignores.
//
// Input: up to 16 records {u16 length (little-endian), payload}; a record running past the end
// takes what is left. Each payload sits in a buffer of exactly its size, so a read past it is
// caught. The adapter and its second client's record live for the whole run.
//
// Held besides not reading out of bounds: handling leaves no pool block behind, and queues no
// message for the modem (the handler only reads what it is given).
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/miniport/mpioc.h"

// The second client's handler: mpv6.cpp declares its routines itself, having no header.
void MPV6_HandleMessage(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Message, _In_ ULONG Length);

namespace {

constexpr size_t kMaxMessages = 16;
constexpr size_t kRecordHeader = 2;

sim::Kernel* g_kernel;
MiniportAdapter* g_adapter;
ControlRecord* g_record;
KSPIN_LOCK g_recordListLock;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_second_client: %s\n", what);
    std::abort();
}

bool Empty(const LIST_ENTRY& list) { return list.Flink == &list; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_Mp.PoolType = NonPagedPool;
    MPMAIN_InitDriverGlobals();
    KeInitializeSpinLock(&g_recordListLock);
    g_Mp.ControlRecordListLock = &g_recordListLock;
    InitializeListHead(&g_Mp.ControlRecordList);
    if (!NT_SUCCESS(MPINI_AllocateAdapter(&g_adapter)))
        Fail("no adapter");
    g_adapter->VersionObtained = 1;
    if (!NT_SUCCESS(MPIOC_AllocateRecord(&g_record, MpIocKindSecondClient, g_adapter, nullptr, nullptr, nullptr,
                                         "second")))
        Fail("no record");
    g_record->InUse = 1;
    g_record->ClientId = 0x22;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ULONG64 before = sim::pool::OutstandingByTag(kMpTagGeneral).blocks;
    size_t at = 0;
    for (size_t n = 0; n < kMaxMessages && size - at >= kRecordHeader; ++n)
    {
        size_t length = (size_t)data[at] | (size_t)data[at + 1] << 8;
        at += kRecordHeader;
        if (length > size - at)
            length = size - at;
        std::vector<UCHAR> payload(data + at, data + at + length);
        at += length;
        MPV6_HandleMessage(g_record, payload.empty() ? nullptr : payload.data(), (ULONG)payload.size());
    }
    if (sim::pool::OutstandingByTag(kMpTagGeneral).blocks != before)
        Fail("handling left pool blocks behind");
    if (!Empty(g_adapter->ControlSendQueue) || !Empty(g_adapter->ClientIdWaitQueue))
        Fail("handling queued a message for the modem");
    return 0;
}

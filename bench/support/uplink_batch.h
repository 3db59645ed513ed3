// What the uplink benchmarks share: an adapter with just what the uplink uses (no transport
// device: writes complete at once) and one batch of packets behind NET_BUFFERs of one
// never-finishing send record, so that the entries can be framed again and again without NDIS.
#pragma once

#include <ndis.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "ndis/data/mpusb.h"

namespace bench {

// The benchmark thread's own CPU time: a path and its baseline are compared on a shared machine,
// where the wall clock also counts the time the thread waited for a core.
struct ThreadCpuClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadCpuClock, duration>;
    static time_point now()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return time_point(duration((int64_t)t.tv_sec * 1000000000 + t.tv_nsec));
    }
};

// Zeroes the adapter and sets up the locks, lists, events, remove lock and flush timer the
// uplink touches.
inline void InitUplinkAdapter(MiniportAdapter* a, ULONG removeLockTag)
{
    std::memset(static_cast<void*>(a), 0, sizeof(*a));
    KeInitializeSpinLock(&a->SendLock);
    InitializeListHead(&a->PendingSendList);
    InitializeListHead(&a->AggregationList);
    for (KEVENT& e : a->WorkerEvents)
        KeInitializeEvent(&e, NotificationEvent, FALSE);
    KeInitializeEvent(&a->PumpKickEvent, NotificationEvent, FALSE);
    IoInitializeRemoveLock(&a->RemoveLock, removeLockTag, 0, 0);
    a->RemoveLockPointer = &a->RemoveLock;
    IoAcquireRemoveLock(a->RemoveLockPointer, a);
    KeInitializeTimer(&a->FlushTimer);
}

// The packets of one batch, each behind its MDL and NET_BUFFER, as the entries of one record.
struct UplinkBatch {
    std::vector<std::vector<UCHAR>> packets;
    std::vector<PMDL> mdls;
    std::vector<NET_BUFFER> nbs;
    SendRecord* record = nullptr;

    UplinkBatch(MiniportAdapter* a, std::vector<std::vector<UCHAR>> bytes) : packets(std::move(bytes))
    {
        const size_t count = packets.size();
        record = static_cast<SendRecord*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, MpSendRecordSize((ULONG)count), kMpTagSendRecord));
        std::memset(record, 0, MpSendRecordSize((ULONG)count));
        record->Adapter = a;
        record->EntryCount = MAXULONG; // never all done: no NDIS completion
        nbs.resize(count);
        for (size_t i = 0; i < count; ++i)
        {
            PMDL mdl = IoAllocateMdl(packets[i].data(), (ULONG)packets[i].size(), FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            mdls.push_back(mdl);
            NET_BUFFER& nb = nbs[i];
            std::memset(&nb, 0, sizeof(nb));
            NET_BUFFER_FIRST_MDL(&nb) = mdl;
            NET_BUFFER_CURRENT_MDL(&nb) = mdl;
            NET_BUFFER_DATA_LENGTH(&nb) = (ULONG)packets[i].size();
            record->Entries[i].NetBuffer = &nb;
            record->Entries[i].Record = record;
            record->Entries[i].Index = (ULONG)i;
        }
    }
    ~UplinkBatch()
    {
        for (PMDL m : mdls)
            IoFreeMdl(m);
        ExFreePoolWithTag(record, kMpTagSendRecord);
    }
    UplinkBatch(const UplinkBatch&) = delete;
    UplinkBatch& operator=(const UplinkBatch&) = delete;
};

} // namespace bench

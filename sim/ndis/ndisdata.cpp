// The data path between the seat and a miniport. Sends: the seat builds NET_BUFFER_LISTs from
// bytes (from NDIS's own pools), NDIS hands them to the miniport only while the adapter runs, and
// every list must come back exactly once through NdisMSendNetBufferListsComplete with a real
// status. Receives: every indicated list is copied and recorded, then returned at once, later by
// NDIS's worker, or when the test says; the miniport must not change a list it has not got back.
#include <algorithm>

#include "sim/kernel/kernel.h"
#include "sim/ndis/ndis_internal.h"

namespace sim::ndis {

using verifier::Report;

namespace {

constexpr ULONG kSeatNblTag = 0x6C73444E; // "NDsl": the seat's lists
constexpr ULONG kSeatNbTag = 0x6273444E;  // "NDsb": the seat's NET_BUFFERs

// The handle the seat's lists carry as SourceHandle.
char g_seatSource;

// Most spare lists NDIS keeps for bulk sends.
constexpr size_t kMaxSpareLists = 4096;

// The bytes a list built for `list` holds in its one buffer.
ULONG SpareSize(const SendList& list)
{
    // The minimum of 1 matches the size BuildList allocates, so a spare's MDL byte count can be
    // compared with this directly. Back fill 16 with 60 bytes gives 76; back fill 0 with an empty
    // buffer gives 1.
    return std::max<ULONG>(list.backFill + (ULONG)(list.buffers.empty() ? 0 : list.buffers[0].size()), 1);
}

// For each of `lists` that BuildList may build from a spare (a bulk send of one buffer), the
// spare list whose buffer holds exactly as many bytes, when the last kept one does, else nullptr;
// all taken in one hold of the spare lock.
std::vector<PNET_BUFFER_LIST> TakeSpares(const std::vector<SendList>& lists)
{
    // Entry i belongs to lists[i]. A nullptr tells BuildList to allocate, so running out of spares
    // is not an error.
    std::vector<PNET_BUFFER_LIST> taken(lists.size(), nullptr);
    Globals& g = G();
    std::lock_guard<std::mutex> guard(g.spareLock);
    for (size_t i = 0; i < lists.size() && !g.spareLists.empty(); ++i)
    {
        // Just the last spare is looked at, which keeps the lock hold short. On a mismatch it
        // stays for the next list: if the kept spares hold 76 bytes and the lists need 76, 100 and
        // 76, the first and third get spares and the second gets nullptr.
        if (lists[i].buffers.size() != 1 ||
            MmGetMdlByteCount(static_cast<PMDL>(g.spareLists.back()->FirstNetBuffer->ProtocolReserved[1])) !=
                SpareSize(lists[i]))
            continue;
        taken[i] = g.spareLists.back();
        g.spareLists.pop_back();
    }
    return taken;
}

// A spare list reset to what BuildList makes of a fresh one (everything zero but the pool
// handles, the MDL and the data).
PNET_BUFFER_LIST ResetSpare(PNET_BUFFER_LIST nbl)
{
    PNET_BUFFER nb = nbl->FirstNetBuffer;
    // The pool handles, the data pointer and the MDL must be read before the memsets. They are the
    // parts of the spare that cannot be rebuilt, and freeing the list later depends on them.
    PVOID listPool = nbl->NdisPoolHandle;
    memset(nbl, 0, sizeof *nbl);
    nbl->NdisPoolHandle = listPool;
    nbl->FirstNetBuffer = nb;
    PVOID data = nb->ProtocolReserved[0];
    PVOID mdl = nb->ProtocolReserved[1];
    PVOID bufferPool = nb->NdisPoolHandle;
    // This also clears the offsets and the length, so the caller has to set DataOffset,
    // CurrentMdlOffset and DataLength again, as BuildList does.
    memset(nb, 0, sizeof *nb);
    nb->NdisPoolHandle = bufferPool;
    nb->MdlChain = static_cast<PMDL>(mdl);
    nb->CurrentMdl = nb->MdlChain;
    nb->ProtocolReserved[0] = data;
    nb->ProtocolReserved[1] = mdl;
    return nbl;
}

// Whether a completed list is still as BuildList made it (one NET_BUFFER on its own MDL, no
// context), so TakeSpares may hand it out again.
bool IsSimpleSeatNbl(PNET_BUFFER_LIST nbl)
{
    PNET_BUFFER nb = nbl->FirstNetBuffer;
    PMDL mdl = nb ? static_cast<PMDL>(nb->ProtocolReserved[1]) : nullptr;
    // The chain is compared with the MDL remembered in ProtocolReserved[1], so a list that still
    // has another MDL in front or behind fails here. The offsets and length are not checked
    // because ResetSpare clears them anyway.
    return nb && !nb->Next && mdl && nb->MdlChain == mdl && !mdl->Next && nbl->Context == nullptr &&
           nb->ProtocolReserved[0] && !(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_PARTIAL));
}

// Keeps completed bulk lists for TakeSpares, in one hold of the spare lock; frees those that are
// not simple any more, or when enough are kept.
void KeepOrFreeSeatNbls(PNET_BUFFER_LIST* lists, size_t count)
{
    size_t toFree = 0; // lists[0, toFree) are freed after the lock is dropped
    {
        Globals& g = G();
        std::lock_guard<std::mutex> guard(g.spareLock);
        // The lists to free are packed to the front of the caller's own array. toFree cannot pass
        // i, so no entry is overwritten before it has been looked at, but the caller must not use
        // the array's contents afterwards.
        for (size_t i = 0; i < count; ++i)
            if (IsSimpleSeatNbl(lists[i]) && g.spareLists.size() < kMaxSpareLists)
                g.spareLists.push_back(lists[i]);
            else
                lists[toFree++] = lists[i];
    }
    for (size_t i = 0; i < toFree; ++i)
        FreeSeatNbl(lists[i]);
}

// What the seat writes into every list it sends: its id, its source, and `list`'s flags and info.
void StampList(PNET_BUFFER_LIST nbl, const SendList& list, SendId id)
{
    // This is the list's own ProtocolReserved, not that of its NET_BUFFERs, which hold the data
    // and MDL pointers. Completion takes the id from sendsOut, not from here.
    nbl->ProtocolReserved[0] = (PVOID)(ULONG_PTR)id;
    nbl->SourceHandle = &g_seatSource;
    nbl->NblFlags = list.nblFlags;
    NET_BUFFER_LIST_INFO(nbl, NetBufferListCancelId) = list.cancelId;
    NET_BUFFER_LIST_INFO(nbl, NetBufferListFrameType) = list.frameType;
    // The caller's info goes in last, so an entry for the cancel id or frame type slot replaces
    // the value written just above. Slots outside the info array are skipped.
    for (const auto& [slot, value] : list.info)
        if (slot < MaxNetBufferListInfo)
            NET_BUFFER_LIST_INFO(nbl, slot) = value;
}

// A list of `list`'s bytes: `spare` (from TakeSpares) filled in, or a new one.
PNET_BUFFER_LIST BuildList(const SendList& list, SendId id, PNET_BUFFER_LIST spare)
{
    KernelScope scope;
    Globals& g = G();
    // The spare's buffer must hold exactly SpareSize(list) bytes and the list must have one
    // buffer, because the copy below has no bounds check of its own. TakeSpares picks spares by
    // that rule, and Send passes each one with the list it was picked for.
    if (spare)
    {
        PNET_BUFFER_LIST nbl = ResetSpare(spare);
        const std::vector<UCHAR>& bytes = list.buffers[0];
        PNET_BUFFER nb = nbl->FirstNetBuffer;
        auto* data = static_cast<PUCHAR>(nb->ProtocolReserved[0]);
        // There is one MDL and the data starts after the back fill, so the offset within the chain
        // and the offset within the current MDL are the same number.
        nb->DataOffset = list.backFill;
        nb->CurrentMdlOffset = list.backFill;
        nb->DataLength = (ULONG)bytes.size();
        // The buffer still holds the bytes of an earlier send. The payload is copied over the part
        // after the back fill, so the back fill is what has to be cleared.
        memset(data, 0, list.backFill);
        if (!bytes.empty())
            memcpy(data + list.backFill, bytes.data(), bytes.size());
        StampList(nbl, list, id);
        return nbl;
    }
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(g.seatNblPool, 0, 0);
    if (!nbl)
        return nullptr;
    StampList(nbl, list, id);
    // tail points at the link to fill next, so the NET_BUFFERs end up in the order of
    // list.buffers. A list without buffers keeps a null FirstNetBuffer.
    PNET_BUFFER* tail = &nbl->FirstNetBuffer;
    for (const std::vector<UCHAR>& bytes : list.buffers)
    {
        // Must stay the same formula as SpareSize, or a list kept as a spare would no longer match
        // later sends of the same size.
        ULONG size = std::max<ULONG>(list.backFill + (ULONG)bytes.size(), 1);
        // Each allocation is tried only if the one before it worked, so a null nb stands for a
        // failure of any of the three.
        auto* data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kSendTag));
        PMDL mdl = data ? IoAllocateMdl(data, size, FALSE, FALSE, nullptr) : nullptr;
        PNET_BUFFER nb = mdl ? NdisAllocateNetBuffer(g.seatNbPool, mdl, list.backFill, bytes.size()) : nullptr;
        if (!nb)
        {
            // The pieces of this buffer are not linked to the list yet, so they are freed here.
            // FreeSeatNbl then frees the list together with the buffers linked in earlier rounds.
            if (mdl)
                IoFreeMdl(mdl);
            if (data)
                ExFreePoolWithTag(data, kSendTag);
            FreeSeatNbl(nbl);
            return nullptr;
        }
        // Fills in the MDL's page entries, which IoAllocateMdl leaves unset. The memory is
        // nonpaged pool, so the pages need no locking.
        MmBuildMdlForNonPagedPool(mdl);
        memset(data, 0, size);
        if (!bytes.empty())
            memcpy(data + list.backFill, bytes.data(), bytes.size());
        // The two slots remember what the seat allocated even if the miniport changes the MDL
        // chain. FreeSeatNbl, IsSimpleSeatNbl and ResetSpare all rely on them.
        nb->ProtocolReserved[0] = data;
        nb->ProtocolReserved[1] = mdl;
        *tail = nb;
        // A buffer is linked only once both slots are set, so the failure path above never hands
        // FreeSeatNbl a half-built one.
        tail = &nb->Next;
    }
    return nbl;
}

using SendCompleteHandlerRef = std::shared_ptr<const std::function<void(Adapter*, const SendCompletion&)>>;

// Returns a shared reference taken under the lock. The caller can then run the handler without the
// lock, and the handler stays alive even if SetSendCompleteHandler replaces it meanwhile.
SendCompleteHandlerRef SendCompleteHandler(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    return adapter->sendCompleteHandler;
}

// Adapter lock held. The caller wakes the waiters (once for several completions).
void RecordCompletionLocked(Adapter* adapter, const SendCompletion& completion)
{
    // The totals count in both recording modes. The record by id is kept only in Full mode, so
    // Completion and WaitSendComplete find nothing for sends completed in CountsOnly mode.
    ++adapter->sendTotals.completed;
    if (completion.status != NDIS_STATUS_SUCCESS)
        ++adapter->sendTotals.failed;
    if (adapter->sendRecording == SendRecording::Full)
    {
        // The map and the order list are written together; SendCompletions looks up each id of the
        // order list with at() and would throw if one were missing.
        adapter->completions[completion.id] = completion;
        adapter->completionOrder.push_back(completion.id);
    }
}

void RecordCompletion(Adapter* adapter, const SendCompletion& completion)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    RecordCompletionLocked(adapter, completion);
    NotifyLocked(adapter);
}

// The lists NDIS completes itself, without the miniport.
void CompleteLocally(Adapter* adapter, const std::vector<std::pair<PNET_BUFFER_LIST, SendId>>& lists, NDIS_STATUS status)
{
    // The completions are collected so that the handler runs after all lists are recorded and
    // freed, and without the adapter lock.
    std::vector<SendCompletion> done;
    for (const auto& [nbl, id] : lists)
    {
        // The completion flags are 0 because no miniport call supplied any.
        SendCompletion completion{id, status, KeGetCurrentIrql(), 0, clock::SinceBoot()};
        RecordCompletion(adapter, completion);
        // The list is null when BuildList failed; such a send still gets an id and a completion,
        // but there is nothing to free.
        if (nbl)
            FreeSeatNbl(nbl);
        done.push_back(completion);
    }
    if (auto handler = SendCompleteHandler(adapter))
        for (const SendCompletion& completion : done)
            (*handler)(adapter, completion);
}

// What an indicated list looks like, to see later whether the miniport changed it.
void Snapshot(ReceiveRecord& record, PNET_BUFFER_LIST nbl)
{
    // Pointers, lengths and offsets are kept here; the data bytes are already in
    // record.seen.buffers, and Unchanged compares both.
    record.firstNetBuffer = nbl->FirstNetBuffer;
    record.lengthsAndOffsets.clear();
    for (PNET_BUFFER nb = nbl->FirstNetBuffer; nb; nb = nb->Next)
        record.lengthsAndOffsets.emplace_back(nb->DataLength, nb->DataOffset);
}

bool Unchanged(const ReceiveRecord& record, PNET_BUFFER_LIST nbl)
{
    if (nbl->FirstNetBuffer != record.firstNetBuffer)
        return false;
    size_t i = 0;
    for (PNET_BUFFER nb = nbl->FirstNetBuffer; nb; nb = nb->Next, ++i)
    {
        // Length and offset are compared before the bytes, so CopyNetBuffer runs only on a buffer
        // whose length and offset are still as recorded.
        if (i >= record.lengthsAndOffsets.size() || record.lengthsAndOffsets[i] != std::make_pair(nb->DataLength, nb->DataOffset))
            return false;
        if (i >= record.seen.buffers.size() || CopyNetBuffer(nb) != record.seen.buffers[i])
            return false;
    }
    // Catches a chain that became shorter: with three buffers recorded and two left, i ends at 2
    // and the result is false. A longer chain already failed in the loop.
    return i == record.lengthsAndOffsets.size();
}

void GiveBack(Adapter* adapter, std::vector<PNET_BUFFER_LIST>& back, bool atDispatch);

// Gives lists back to the miniport in one chained call.
void ReturnLists(Adapter* adapter, const std::vector<PNET_BUFFER_LIST>& lists, bool atDispatch)
{
    std::vector<PNET_BUFFER_LIST> back;
    std::vector<ReceiveRecord> taken;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        for (PNET_BUFFER_LIST nbl : lists)
        {
            // A list no longer in receivesOut was returned or forgotten already and is skipped.
            // Lookup and erase share one lock hold, so two callers racing for the same list cannot
            // both give it back.
            auto it = adapter->receivesOut.find(nbl);
            if (it == adapter->receivesOut.end())
                continue;
            ReceiveRecord& record = adapter->receives[it->second];
            // The record is copied because the comparison below runs without the lock, while other
            // indications may be adding to receives.
            taken.push_back(record);
            record.seen.returned = true;
            record.nbl = nullptr;
            adapter->receivesOut.erase(it);
            back.push_back(nbl);
        }
        // Waiters are woken before the miniport's return handler has run, so a list that no longer
        // counts as outstanding may still be on its way back to the miniport.
        NotifyLocked(adapter);
    }
    // The check has to come before GiveBack. Once the handler is called the miniport owns the
    // lists again and may reuse or free them.
    for (size_t i = 0; i < back.size(); ++i)
        if (!Unchanged(taken[i], back[i]))
            Report(Rule::ContractViolation, back[i], "%s changed the indicated list %p before NDIS returned it",
                   Describe(adapter).c_str(), (void*)back[i]);
    GiveBack(adapter, back, atDispatch);
}

void GiveBackChain(Adapter* adapter, PNET_BUFFER_LIST chain, bool atDispatch);

// Hands lists to the miniport's return handler in one chain (unless it is halted).
void GiveBack(Adapter* adapter, std::vector<PNET_BUFFER_LIST>& back, bool atDispatch)
{
    if (back.empty())
        return;
    // The Next links are rebuilt because the lists may come from several indications, or be only
    // some of one chain. The last one must end in nullptr so the miniport does not walk into lists
    // it was not given.
    for (size_t i = 0; i < back.size(); ++i)
        back[i]->Next = i + 1 < back.size() ? back[i + 1] : nullptr;
    GiveBackChain(adapter, back[0], atDispatch);
}

// Hands a linked chain of lists to the miniport's return handler in one call (unless it is halted).
void GiveBackChain(Adapter* adapter, PNET_BUFFER_LIST chain, bool atDispatch)
{
    AdapterState state = adapter->state;
    if (state == AdapterState::Halted || state == AdapterState::Removed || state == AdapterState::Failed)
        return;
    KIRQL old = KeGetCurrentIrql();
    // The IRQL is raised only from below DISPATCH_LEVEL and lowered again only if it was raised
    // here. A caller already at DISPATCH_LEVEL stays there.
    bool raise = atDispatch && old < DISPATCH_LEVEL;
    if (raise)
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The flag follows the actual IRQL, not atDispatch, so it is also set when the caller was at
    // DISPATCH_LEVEL to begin with.
    ULONG flags = KeGetCurrentIrql() >= DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0;
    InMiniport(adapter, [&] { adapter->driver->chars.ReturnNetBufferListsHandler(adapter->context, chain, flags); });
    if (raise)
        KeLowerIrql(old);
}

// NDIS's worker returns the lists indicated with ReturnMode::Later, oldest first, in one chain.
void ReturnLater(Adapter* adapter)
{
    std::vector<std::pair<ULONG64, PNET_BUFFER_LIST>> due;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Cleared in the same hold that collects the lists. A list indicated after this hold finds
        // the flag false and queues a new work item, so it is not left behind.
        adapter->laterReturnQueued = false;
        for (const auto& [nbl, index] : adapter->receivesOut)
            if (adapter->receives[index].seen.mode == ReturnMode::Later)
                due.emplace_back(adapter->receives[index].seen.sequence, nbl);
    }
    // receivesOut is keyed by list pointer, so its order says nothing about age. The sequence
    // comes first in each pair and sorting puts the oldest list first.
    std::sort(due.begin(), due.end());
    std::vector<PNET_BUFFER_LIST> lists;
    for (const auto& entry : due)
        lists.push_back(entry.second);
    if (!lists.empty())
        ReturnLists(adapter, lists, true);
}

} // namespace

void CreateSeatPools()
{
    KernelScope scope;
    // The zeroed fields ask for lists without context space and without a NET_BUFFER of their own;
    // BuildList takes each NET_BUFFER from the second pool.
    NET_BUFFER_LIST_POOL_PARAMETERS lists{};
    lists.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                    NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    lists.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    lists.PoolTag = kSeatNblTag;
    NET_BUFFER_POOL_PARAMETERS buffers{};
    buffers.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1,
                      NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1};
    buffers.PoolTag = kSeatNbTag;
    Globals& g = G();
    g.seatNblPool = NdisAllocateNetBufferListPool(nullptr, &lists);
    g.seatNbPool = NdisAllocateNetBufferPool(nullptr, &buffers);
}

void FreeSeatPools()
{
    KernelScope scope;
    Globals& g = G();
    std::vector<PNET_BUFFER_LIST> spares;
    {
        std::lock_guard<std::mutex> guard(g.spareLock);
        // The spares are swapped out under the lock and freed without it. They must be gone before
        // the pools are freed, since their lists and NET_BUFFERs came from those pools.
        spares.swap(g.spareLists);
    }
    for (PNET_BUFFER_LIST nbl : spares)
        FreeSeatNbl(nbl);
    if (g.seatNblPool)
        NdisFreeNetBufferListPool(g.seatNblPool);
    if (g.seatNbPool)
        NdisFreeNetBufferPool(g.seatNbPool);
    // Clearing the handles lets a second call skip the pools and keeps it from freeing them twice.
    g.seatNblPool = nullptr;
    g.seatNbPool = nullptr;
}

void FreeSeatNbl(PNET_BUFFER_LIST nbl)
{
    KernelScope scope;
    for (PNET_BUFFER nb = nbl->FirstNetBuffer; nb;)
    {
        // Both loops read the next pointer before freeing the current element, which cannot be
        // read afterwards.
        PNET_BUFFER next = nb->Next;
        for (PMDL mdl = nb->MdlChain; mdl;)
        {
            PMDL nextMdl = mdl->Next;
            // An MDL added by a retreat has its own free routine, and the seat's MDL is recognised
            // by the pointer in ProtocolReserved[1]. An MDL that is neither is left alone.
            if (IsRetreatMdlOf(mdl))
                FreeRetreatMdl(mdl);
            else if (mdl == nb->ProtocolReserved[1])
                IoFreeMdl(mdl);
            mdl = nextMdl;
        }
        if (nb->ProtocolReserved[0])
            ExFreePoolWithTag(nb->ProtocolReserved[0], kSendTag);
        NdisFreeNetBuffer(nb);
        nb = next;
    }
    // The NET_BUFFERs are freed already, so the list must not point at them any more when it goes
    // back to its pool.
    nbl->FirstNetBuffer = nullptr;
    NdisFreeNetBufferList(nbl);
}

void ReclaimSends(Adapter* adapter)
{
    std::vector<std::pair<PNET_BUFFER_LIST, SendId>> lists;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Collecting and clearing share one hold. If the miniport completes one of these lists
        // later, it is no longer in sendsOut and is reported as unknown rather than completed
        // twice.
        adapter->sendsOut.forEach([&](PNET_BUFFER_LIST nbl, SendId id) { lists.emplace_back(nbl, id); });
        adapter->sendsOut.clear();
    }
    // Ids are handed out in send order, so sorting by id completes the lists in the order they
    // were sent, whatever order sendsOut yields them in.
    std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // Called after the lock is dropped, because CompleteLocally takes the same non-recursive mutex
    // for each completion.
    CompleteLocally(adapter, lists, NDIS_STATUS_ADAPTER_REMOVED);
}

void ForgetReceives(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    // The records stay in receives with their copied data and with returned still false; only the
    // pointers to the miniport's lists are dropped. The return handler is not called for them.
    for (const auto& [nbl, index] : adapter->receivesOut)
        adapter->receives[index].nbl = nullptr;
    adapter->receivesOut.clear();
    NotifyLocked(adapter);
}

bool IsLentOut(PNET_BUFFER_LIST nbl, std::string* what)
{
    // Each adapter is locked in turn, not all at once. The text in what is written only when the
    // result is true.
    for (Adapter* adapter : Adapters())
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        if (adapter->sendsOut.contains(nbl))
        {
            *what = "NDIS sent to " + Describe(adapter) + " and it has not completed";
            return true;
        }
        if (adapter->receivesOut.count(nbl))
        {
            *what = Describe(adapter) + " indicated and has not got back";
            return true;
        }
    }
    return false;
}

// ---- the seat's sends ---------------------------------------------------------------------------

std::vector<SendId> Send(Adapter* adapter, const std::vector<SendList>& lists, const SendOptions& options)
{
    std::vector<SendId> ids;
    std::vector<std::pair<PNET_BUFFER_LIST, SendId>> built;
    std::vector<std::pair<PNET_BUFFER_LIST, SendId>> failed;
    SendId firstId;
    bool bulk;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // The whole block of ids is reserved in one hold, so concurrent sends get separate ranges.
        // With nextSendId 10 and three lists, this call uses 10, 11 and 12 and the next one starts
        // at 13.
        firstId = adapter->nextSendId;
        adapter->nextSendId += lists.size();
        bulk = adapter->sendRecording == SendRecording::CountsOnly;
    }
    ids.reserve(lists.size());
    built.reserve(lists.size());
    const std::vector<PNET_BUFFER_LIST> spares = bulk ? TakeSpares(lists) : std::vector<PNET_BUFFER_LIST>(lists.size());
    for (size_t i = 0; i < lists.size(); ++i)
    {
        const SendList& list = lists[i];
        // ids has i entries here, so the id is firstId + i and the returned ids line up with
        // lists, including those that fail to build.
        SendId id = firstId + ids.size();
        ids.push_back(id);
        if (PNET_BUFFER_LIST nbl = BuildList(list, id, spares[i]))
            built.emplace_back(nbl, id);
        else
            failed.emplace_back(nullptr, id);
    }
    // Lists that could not be built are completed before the rest is sent, so one failed
    // allocation does not hold back the others.
    if (!failed.empty())
        CompleteLocally(adapter, failed, NDIS_STATUS_RESOURCES);
    if (built.empty())
        return ids;

    AdapterState state;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        state = adapter->state;
        // The lists enter sendsOut in the same hold that checks the state, and before the miniport
        // is called, because it may complete them from inside its send handler. An entry made
        // later would turn such a completion into an unknown list.
        if (state == AdapterState::Running)
        {
            // Counts calls currently inside the send handler; the matching decrement follows the
            // call. Lists can all be complete while the handler itself is still running.
            ++adapter->sendCalls;
            for (const auto& [nbl, id] : built)
                adapter->sendsOut.set(nbl, id);
        }
    }
    if (state != AdapterState::Running)
    {
        // The default covers every state not named below, such as pausing. States before the
        // adapter is ready, and those from halting on, get their own status.
        NDIS_STATUS status = NDIS_STATUS_PAUSED;
        if (state == AdapterState::Added || state == AdapterState::Initializing)
            status = NDIS_STATUS_ADAPTER_NOT_READY;
        else if (state == AdapterState::Halting || state == AdapterState::Halted || state == AdapterState::Failed ||
                 state == AdapterState::Removed)
            status = NDIS_STATUS_ADAPTER_REMOVED;
        Report(Rule::ContractViolation, adapter,
               "%zu lists sent to %s while it is %s: NDIS completes them with 0x%08X without the miniport",
               built.size(), Describe(adapter).c_str(), StateName(state), (unsigned)status);
        CompleteLocally(adapter, built, status);
        return ids;
    }

    // Links only the lists that were built, in id order, and ends the chain with nullptr.
    for (size_t i = 0; i < built.size(); ++i)
        built[i].first->Next = i + 1 < built.size() ? built[i + 1].first : nullptr;
    KIRQL old = KeGetCurrentIrql();
    bool raise = options.atDispatch && old < DISPATCH_LEVEL;
    if (raise)
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    ULONG flags = options.extraFlags | (KeGetCurrentIrql() >= DISPATCH_LEVEL ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
    // The head is read before the call. Once the handler runs, any list may be completed and
    // freed, so the pointers in built must not be followed afterwards.
    PNET_BUFFER_LIST head = built[0].first;
    InMiniport(adapter,
               [&] { adapter->driver->chars.SendNetBufferListsHandler(adapter->context, head, options.port, flags); });
    if (raise)
        KeLowerIrql(old);
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        --adapter->sendCalls;
        NotifyLocked(adapter);
    }
    return ids;
}

SendId SendPacket(Adapter* adapter, std::vector<UCHAR> bytes, const SendOptions& options)
{
    // Send returns one id for each list even when the send fails, so front() always has an element
    // here.
    return Send(adapter, {Packet(std::move(bytes))}, options).front();
}

std::optional<SendCompletion> Completion(Adapter* adapter, SendId id)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    // Nothing is found both while the send is still out and when it completed in CountsOnly mode;
    // the result does not tell the two apart.
    auto it = adapter->completions.find(id);
    if (it == adapter->completions.end())
        return std::nullopt;
    return it->second;
}

std::optional<SendCompletion> WaitSendComplete(Adapter* adapter, SendId id, LONGLONG timeout)
{
    // Filled by the condition while waiting and left empty on a timeout. A send completed in
    // CountsOnly mode has no record, so waiting for its id runs into the timeout.
    std::optional<SendCompletion> found;
    WaitUntil(
        adapter,
        [&] {
            auto it = adapter->completions.find(id);
            if (it != adapter->completions.end())
                found = it->second;
            return found.has_value();
        },
        timeout);
    return found;
}

std::vector<SendCompletion> SendCompletions(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    // The result is in the order of completion, which may differ from the order of sending.
    std::vector<SendCompletion> all;
    for (SendId id : adapter->completionOrder)
        all.push_back(adapter->completions.at(id));
    return all;
}

size_t SendsOutstanding(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    return adapter->sendsOut.size();
}

bool WaitSendsIdle(Adapter* adapter, LONGLONG timeout)
{
    // When the miniport completes a list, it leaves sendsOut in the same hold that records it, so
    // the totals already include it. This does not wait for send handler calls still in progress.
    return WaitUntil(adapter, [adapter] { return adapter->sendsOut.empty(); }, timeout);
}

bool WaitSendsAtMost(Adapter* adapter, size_t limit, LONGLONG timeout)
{
    // Lets a sender limit how much is in flight; with limit 0 it waits for the same thing as
    // WaitSendsIdle.
    return WaitUntil(adapter, [adapter, limit] { return adapter->sendsOut.size() <= limit; }, timeout);
}

void CancelSends(Adapter* adapter, PVOID cancelId)
{
    // Only passes the request on: sendsOut is untouched, and cancelled lists still have to come
    // back through NdisMSendNetBufferListsComplete. The id is matched against the one StampList
    // put in the list.
    InMiniport(adapter, [&] { adapter->driver->chars.CancelSendHandler(adapter->context, cancelId); });
}

void SetSendCompleteHandler(Adapter* adapter, std::function<void(Adapter*, const SendCompletion&)> handler)
{
    // An empty function is stored as a null pointer, so callers need to test only the pointer
    // before calling.
    auto shared = handler ? std::make_shared<const std::function<void(Adapter*, const SendCompletion&)>>(std::move(handler))
                          : nullptr;
    std::lock_guard<std::mutex> guard(adapter->lock);
    // A completion that has already fetched the old handler may still call it after this returns.
    adapter->sendCompleteHandler = std::move(shared);
}

void SetSendRecording(Adapter* adapter, SendRecording recording)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    // The mode is read again when lists complete, so it applies to sends already out as well.
    // Completions recorded earlier are kept.
    adapter->sendRecording = recording;
}

SendTotals SendTotalsOf(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    return adapter->sendTotals;
}

// ---- the seat's receives ------------------------------------------------------------------------

void SetReturnMode(Adapter* adapter, ReturnMode mode)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    adapter->returnMode = mode;
    // A policy takes precedence over the mode, so it has to go for the new mode to have any
    // effect.
    adapter->returnPolicy = nullptr;
}

void SetReturnPolicy(Adapter* adapter, std::function<ReturnMode(const Received&)> policy)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    // While a policy is set it chooses for each recorded list; an empty one brings back the mode
    // last given to SetReturnMode.
    adapter->returnPolicy = std::move(policy);
}

std::vector<Received> Receives(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    std::vector<Received> all;
    for (const ReceiveRecord& record : adapter->receives)
        all.push_back(record.seen);
    return all;
}

void SetReceiveRecording(Adapter* adapter, ReceiveRecording recording)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    // In any mode but Full only the totals grow and lists go straight back to the miniport, so the
    // return mode and policy are not consulted.
    adapter->recording = recording;
}

ReceiveTotals ReceiveTotalsOf(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    return adapter->receiveTotals;
}

bool WaitForReceivedBuffers(Adapter* adapter, ULONG64 buffers, LONGLONG timeout)
{
    // The total is cumulative and is not reset by waiting. To wait for 100 more when 500 have
    // already arrived, pass 600.
    return WaitUntil(adapter, [adapter, buffers] { return adapter->receiveTotals.buffers >= buffers; }, timeout);
}

ULONG64 ReceiveCount(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    return adapter->receives.size();
}

std::optional<Received> WaitForReceive(Adapter* adapter, LONGLONG timeout, ULONG64 after)
{
    std::optional<Received> found;
    WaitUntil(
        adapter,
        [&] {
            // after is the number of receives to skip: 0 gives the first one, and 3 gives the
            // fourth, whose sequence is 4. Passing an earlier ReceiveCount waits for the next new
            // one.
            if (adapter->receives.size() > after)
                found = adapter->receives[after].seen;
            return found.has_value();
        },
        timeout);
    return found;
}

size_t ReceivesOutstanding(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    return adapter->receivesOut.size();
}

size_t HeldReceives(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    size_t held = 0;
    for (const auto& [nbl, index] : adapter->receivesOut)
        held += adapter->receives[index].seen.mode == ReturnMode::Hold;
    return held;
}

size_t ReturnHeld(Adapter* adapter, size_t count, bool atDispatch)
{
    std::vector<std::pair<ULONG64, PNET_BUFFER_LIST>> held;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        for (const auto& [nbl, index] : adapter->receivesOut)
            if (adapter->receives[index].seen.mode == ReturnMode::Hold)
                held.emplace_back(adapter->receives[index].seen.sequence, nbl);
    }
    // Sorting by sequence before cutting makes the oldest lists go first. With 7, 3 and 5 held and
    // a count of 2, lists 3 and 5 are returned and 7 stays held.
    std::sort(held.begin(), held.end());
    if (held.size() > count)
        held.resize(count);
    std::vector<PNET_BUFFER_LIST> lists;
    for (const auto& entry : held)
        lists.push_back(entry.second);
    if (!lists.empty())
        ReturnLists(adapter, lists, atDispatch);
    return lists.size();
}

} // namespace sim::ndis

using namespace sim::ndis;
using sim::verifier::Report;

void NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                     ULONG SendCompleteFlags)
{
    Adapter* adapter = AdapterFromHandle(MiniportAdapterHandle, "NdisMSendNetBufferListsComplete");
    if (!adapter)
        return;
    KIRQL irql = KeGetCurrentIrql();
    if (NDIS_TEST_SEND_COMPLETE_AT_DISPATCH_LEVEL(SendCompleteFlags) && irql < DISPATCH_LEVEL)
        Report(Rule::ContractViolation, adapter,
               "NdisMSendNetBufferListsComplete from %s says DISPATCH_LEVEL at IRQL %u", Describe(adapter).c_str(),
               (unsigned)irql);
    AdapterState state = adapter->state;
    if (state == AdapterState::Halted || state == AdapterState::Removed)
        Report(Rule::ContractViolation, adapter, "NdisMSendNetBufferListsComplete from %s after it was halted",
               Describe(adapter).c_str());

    // The chain is taken back and recorded in one hold, so a waiter never sees a list taken back
    // without its completion, and waiters are woken once for it; the checks, reports and frees
    // follow without the lock. The records are kept only for a handler that wants them.
    size_t taken = 0;
    // The first list in the chain that was not out, or null when all were taken back.
    PNET_BUFFER_LIST stranger = nullptr;
    bool bulk;
    SendCompleteHandlerRef handler;
    std::vector<SendCompletion> done;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        bulk = adapter->sendRecording == SendRecording::CountsOnly;
        handler = adapter->sendCompleteHandler;
        // One timestamp serves the whole chain, so all its completions carry the same time.
        const LONGLONG now = sim::clock::SinceBoot();
        for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl; nbl = nbl->Next)
        {
            SendId id;
            // Removing the entry is also the check: it fails for a list that was never sent to
            // this adapter or was completed already, and otherwise yields the id.
            if (!adapter->sendsOut.erase(nbl, &id))
            {
                // The rest of the chain cannot be trusted: the list may be freed memory already.
                stranger = nbl;
                break;
            }
            SendCompletion completion{id, nbl->Status, irql, SendCompleteFlags, now};
            RecordCompletionLocked(adapter, completion);
            // Copied only when a handler is set, so a bulk run without one builds no vector.
            if (handler)
                done.push_back(completion);
            ++taken;
        }
        NotifyLocked(adapter);
    }
    // Kept lists go back to the spares a batch at a time.
    constexpr size_t kKeepBatch = 64;
    // A fixed array on the stack avoids an allocation, and each full batch costs one hold of the
    // spare lock. A chain of 130 lists goes back as 64, 64 and 2.
    PNET_BUFFER_LIST keep[kKeepBatch];
    size_t kept = 0;
    PNET_BUFFER_LIST nbl = NetBufferLists;
    // Walks only the part of the chain that was taken back. If the third of five lists is unknown,
    // taken is 2: two lists are handled and nothing from the third on is read or freed.
    for (size_t i = 0; i < taken; ++i)
    {
        // Read before the list is freed or kept; after that its Next may no longer be used.
        PNET_BUFFER_LIST next = nbl->Next;
        NDIS_STATUS status = nbl->Status;
        if (status == NDIS_STATUS_PENDING || status == NDIS_STATUS_INDICATION_REQUIRED)
            Report(Rule::ContractViolation, nbl, "%s completed list %p with status 0x%08X, which is no completion status",
                   Describe(adapter).c_str(), (void*)nbl, (unsigned)status);
        // The mode at completion decides, not the one at sending, so a list sent in Full mode can
        // still end up as a spare. IsSimpleSeatNbl sorts out the unsuitable ones.
        if (!bulk)
            FreeSeatNbl(nbl);
        else
        {
            keep[kept++] = nbl;
            if (kept == kKeepBatch)
            {
                KeepOrFreeSeatNbls(keep, kept);
                kept = 0;
            }
        }
        nbl = next;
    }
    if (kept)
        KeepOrFreeSeatNbls(keep, kept);
    if (stranger)
        Report(Rule::ContractViolation, stranger,
               "NdisMSendNetBufferListsComplete from %s: list %p is not one NDIS sent it, or was completed already",
               Describe(adapter).c_str(), (void*)stranger);
    // Runs last and without the adapter lock, so a handler may call functions such as Send that
    // take it.
    if (handler)
        for (const SendCompletion& completion : done)
            (*handler)(adapter, completion);
}

void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                        NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists, ULONG ReceiveFlags)
{
    Adapter* adapter = AdapterFromHandle(MiniportAdapterHandle, "NdisMIndicateReceiveNetBufferLists");
    if (!adapter)
        return;
    KIRQL irql = KeGetCurrentIrql();
    if (NDIS_TEST_RECEIVE_AT_DISPATCH_LEVEL(ReceiveFlags) && irql < DISPATCH_LEVEL)
        Report(Rule::ContractViolation, adapter,
               "NdisMIndicateReceiveNetBufferLists from %s says DISPATCH_LEVEL at IRQL %u", Describe(adapter).c_str(),
               (unsigned)irql);
    AdapterState state = adapter->state;
    bool halted = state == AdapterState::Halted || state == AdapterState::Removed || state == AdapterState::Failed;
    // Lists may still arrive while the adapter is pausing or restarting. In other states the
    // indication is reported but still counted and processed.
    bool allowed = state == AdapterState::Running || state == AdapterState::Pausing || state == AdapterState::Restarting;
    if (!allowed)
        Report(Rule::ContractViolation, adapter, "%s indicated receives while %s%s", Describe(adapter).c_str(),
               StateName(state), halted ? " (after it was halted)" : "");
    // The chain is counted rather than trusting the parameter, and this count goes into the totals
    // even when the two differ.
    ULONG chained = 0;
    for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl; nbl = nbl->Next)
        ++chained;
    if (chained != NumberOfNetBufferLists)
        Report(Rule::ContractViolation, adapter,
               "NdisMIndicateReceiveNetBufferLists from %s: NumberOfNetBufferLists %u for a chain of %u",
               Describe(adapter).c_str(), NumberOfNetBufferLists, chained);

    bool resources = NDIS_TEST_RECEIVE_CANNOT_PEND(ReceiveFlags);
    std::vector<PNET_BUFFER_LIST> now;
    // The sums are made before the lock is taken, so walking a long chain does not hold up other
    // users of the adapter.
    ReceiveTotals chain{chained, 0, 0};
    for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl; nbl = nbl->Next)
        for (PNET_BUFFER nb = nbl->FirstNetBuffer; nb; nb = nb->Next)
        {
            ++chain.buffers;
            chain.bytes += nb->DataLength;
        }
    bool full;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        full = adapter->recording == ReceiveRecording::Full;
        adapter->receiveTotals.lists += chain.lists;
        adapter->receiveTotals.buffers += chain.buffers;
        adapter->receiveTotals.bytes += chain.bytes;
        // In Full mode the wake-up is left to the loop below, which notifies after each recorded
        // list, so a waiter wakes to find a record.
        if (!full)
            NotifyLocked(adapter);
    }
    if (!full)
    {
        // Bulk traffic: nothing recorded, the chain back as it came in one call (the checks above
        // still ran), with nothing allocated per indication.
        if (!resources && !halted && NetBufferLists != nullptr)
            GiveBackChain(adapter, NetBufferLists, irql >= DISPATCH_LEVEL);
        return;
    }
    bool later = false;
    for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl;)
    {
        // Read before the list is entered in receivesOut. From then on another thread may return
        // it, and GiveBack rewrites its Next.
        PNET_BUFFER_LIST next = nbl->Next;
        ReceiveRecord record;
        for (PNET_BUFFER nb = nbl->FirstNetBuffer; nb; nb = nb->Next)
            record.seen.buffers.push_back(CopyNetBuffer(nb));
        record.seen.frameType = NET_BUFFER_LIST_INFO(nbl, NetBufferListFrameType);
        record.seen.ieee8021q = NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo);
        record.seen.nblFlags = nbl->NblFlags;
        record.seen.receiveFlags = ReceiveFlags;
        record.seen.port = PortNumber;
        record.seen.sourceHandle = nbl->SourceHandle;
        record.seen.irql = irql;
        record.seen.time = sim::clock::SinceBoot();
        Snapshot(record, nbl);
        // A list indicated with NDIS_RECEIVE_FLAGS_RESOURCES is the miniport's again once the
        // call returns; one from a halted adapter NDIS never takes.
        bool kept = !resources && !halted;
        // A list that is not kept stays with this value but is marked returned and never enters
        // receivesOut, so nothing gives it back a second time.
        ReturnMode mode = ReturnMode::Immediately;
        if (kept)
        {
            // The policy is copied under the lock and called without it, so it may itself use
            // functions that lock the adapter.
            std::function<ReturnMode(const Received&)> policy;
            {
                std::lock_guard<std::mutex> guard(adapter->lock);
                policy = adapter->returnPolicy;
                mode = adapter->returnMode;
                // A provisional number for the policy to see. It is set again below, because
                // another indication may add a record while the lock is free.
                record.seen.sequence = adapter->receives.size() + 1;
            }
            if (policy)
                mode = policy(record.seen);
        }
        record.seen.mode = mode;
        record.seen.returned = !kept;
        record.nbl = kept ? nbl : nullptr;
        {
            std::lock_guard<std::mutex> guard(adapter->lock);
            record.seen.sequence = adapter->receives.size() + 1;
            // The index is the size before push_back, one less than the sequence: the third record
            // has sequence 3 and index 2.
            if (kept)
                adapter->receivesOut[nbl] = adapter->receives.size();
            adapter->receives.push_back(std::move(record));
            // One queued work item serves all lists waiting for the worker, so a new one is posted
            // only if none is pending.
            if (kept && mode == ReturnMode::Later && !adapter->laterReturnQueued)
            {
                adapter->laterReturnQueued = true;
                later = true;
            }
            NotifyLocked(adapter);
        }
        // Collected and returned after the loop in one call, still on this thread and before the
        // indication returns to the miniport.
        if (kept && mode == ReturnMode::Immediately)
            now.push_back(nbl);
        nbl = next;
    }
    if (!now.empty())
        ReturnLists(adapter, now, irql >= DISPATCH_LEVEL);
    // The work item carries no lists. ReturnLater looks up what is still out when it runs, so
    // lists returned or forgotten by then are left out.
    if (later)
        PostWork([adapter] { ReturnLater(adapter); });
}

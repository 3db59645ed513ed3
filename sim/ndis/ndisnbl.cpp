// NET_BUFFER_LISTs, NET_BUFFERs, their pools and contexts, NDIS's MDL routines, and moving a
// NET_BUFFER's data start (retreat and advance) and reading its first bytes. Lists and buffers
// come from the pool with the pool's tag, owned by the driver that allocates them, so a leak shows
// at that driver's unload and a write past a list shows as a pool overrun.
#include <algorithm>
#include <new>
#include <unordered_map>

#include "sim/ndis/ndis_internal.h"

namespace sim::ndis {

using verifier::Report;

namespace {

// Member initialisers stamp this value into a new list pool, and NdisFreeNetBufferListPool zeroes
// it before freeing the block. It must differ from the NET_BUFFER pool's value, because the
// comparison is what keeps one kind of pool handle from passing as the other.
constexpr ULONG kNblPoolMagic = 0x4C50444E; // "NDPL"
constexpr ULONG kNbPoolMagic = 0x4250444E;  // "NDPB"
// NET_BUFFER::NdisReserved[0] of a buffer allocated with its list.
PVOID const kEmbeddedBuffer = (PVOID)(ULONG_PTR)0x4E4442454D424544ULL;

// The driver holds this as an opaque NDIS_HANDLE. Keep magic as the first member here and in
// NbPool, since NblPoolOf and NbPoolOf each read it before knowing which kind of pool they were
// given.
struct NblPool {
    ULONG magic = kNblPoolMagic;
    NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
    // Counts lists allocated and not yet freed; an embedded buffer or a context adds nothing. It
    // changes only through interlocked calls, as no lock guards the pool.
    LONG outstanding = 0;
};

struct NbPool {
    ULONG magic = kNbPoolMagic;
    ULONG tag = 0;
    ULONG dataSize = 0;
    LONG outstanding = 0;
};

// The list has to stay first: NewList returns the block's address as the list, the buffer is found
// by casting back, and NdisFreeNetBufferList releases both with one free of that address.
struct ListWithBuffer {
    NET_BUFFER_LIST list;
    NET_BUFFER buffer;
};

// The MDLs NDIS made when a retreat needed room: with the buffer NDIS allocated for each (none
// when the caller's allocate handler made it).
struct RetreatMdls {
    std::mutex lock;
    // Being a key is what marks an MDL as made by a retreat. A null value is still an entry, so
    // test for presence and not for the value.
    std::unordered_map<PMDL, PVOID> buffers;
};
RetreatMdls& R()
{
    static RetreatMdls mdls;
    return mdls;
}

// Null or a block with another magic gives nullptr, which the callers turn into a report. The
// check reads through the handle, so a non-null handle must point at readable memory.
NblPool* NblPoolOf(NDIS_HANDLE handle)
{
    auto* pool = static_cast<NblPool*>(handle);
    return pool && pool->magic == kNblPoolMagic ? pool : nullptr;
}

NbPool* NbPoolOf(NDIS_HANDLE handle)
{
    auto* pool = static_cast<NbPool*>(handle);
    return pool && pool->magic == kNbPoolMagic ? pool : nullptr;
}

// Points CurrentMdl and CurrentMdlOffset at the MDL the data starts in.
void LocateDataStart(PNET_BUFFER nb)
{
    PMDL mdl = nb->MdlChain;
    ULONG offset = nb->DataOffset;
    // Walks from the head of the chain, since MDLs link forward only. With MDLs of 10 and 50
    // bytes, a DataOffset of 14 lands in the second at 4, and 10 lands in the second at 0. The
    // last MDL is never passed, so a start at or beyond its end stays there with an offset no
    // smaller than its byte count. An empty chain leaves CurrentMdl null.
    while (mdl && offset >= MmGetMdlByteCount(mdl) && mdl->Next)
    {
        offset -= MmGetMdlByteCount(mdl);
        mdl = mdl->Next;
    }
    nb->CurrentMdl = mdl;
    nb->CurrentMdlOffset = offset;
}

PNET_BUFFER_LIST_CONTEXT NewContext(USHORT size, USHORT backFill, ULONG tag)
{
    // The back fill shares the allocation with the context data. A size of 16 with a back fill of
    // 8 takes 24 bytes after the header, with Offset starting at 8.
    SIZE_T bytes = offsetof(NET_BUFFER_LIST_CONTEXT, ContextData) + size + backFill;
    auto* context = static_cast<PNET_BUFFER_LIST_CONTEXT>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, tag));
    if (!context)
        return nullptr;
    memset(context, 0, bytes);
    context->Size = size;
    context->Offset = backFill;
    return context;
}

void FreeMdlOfRetreat(PMDL mdl, NET_BUFFER_FREE_MDL_HANDLER freeHandler)
{
    PVOID buffer = nullptr;
    {
        std::lock_guard<std::mutex> guard(R().lock);
        // The record goes before the MDL is freed. Otherwise a new MDL at the same address could
        // be taken for one a retreat made.
        auto it = R().buffers.find(mdl);
        if (it != R().buffers.end())
        {
            buffer = it->second;
            R().buffers.erase(it);
        }
    }
    // By now the lock is released, so a handler may call back into routines that take it.
    if (freeHandler)
    {
        freeHandler(mdl);
        return;
    }
    IoFreeMdl(mdl);
    if (buffer)
        ExFreePoolWithTag(buffer, kMdlTag);
}

bool IsRetreatMdl(PMDL mdl)
{
    std::lock_guard<std::mutex> guard(R().lock);
    return R().buffers.count(mdl) != 0;
}

PNET_BUFFER_LIST NewList(NblPool* pool, USHORT contextSize, USHORT contextBackFill, bool withBuffer)
{
    // Both layouts begin with the list, so the rest of the method need not know which one it
    // allocated.
    SIZE_T bytes = withBuffer ? sizeof(ListWithBuffer) : sizeof(NET_BUFFER_LIST);
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, pool->parameters.PoolTag);
    if (!block)
        return nullptr;
    memset(block, 0, bytes);
    auto* nbl = static_cast<PNET_BUFFER_LIST>(block);
    nbl->NdisPoolHandle = pool;
    // A context size of 0 means the pool's default. If that is 0 too and there is no back fill,
    // the list gets no context at all.
    USHORT size = (USHORT)(contextSize ? contextSize : pool->parameters.ContextSize);
    if (size || contextBackFill)
    {
        nbl->Context = NewContext(size, contextBackFill, pool->parameters.PoolTag);
        if (!nbl->Context)
        {
            ExFreePoolWithTag(block, pool->parameters.PoolTag);
            return nullptr;
        }
    }
    // Counting comes last, so a failed list or context allocation leaves the pool's count
    // untouched.
    InterlockedIncrement(&pool->outstanding);
    return nbl;
}

} // namespace

void FreeRetreatMdl(PMDL mdl) { FreeMdlOfRetreat(mdl, nullptr); }
bool IsRetreatMdlOf(PMDL mdl) { return IsRetreatMdl(mdl); }

// Drops the records only: neither the MDLs nor their buffers are freed here, and IsRetreatMdl no
// longer recognises those MDLs afterwards.
void ResetNblState()
{
    std::lock_guard<std::mutex> guard(R().lock);
    R().buffers.clear();
}

std::vector<UCHAR> CopyNetBuffer(PNET_BUFFER nb)
{
    std::vector<UCHAR> bytes;
    ULONG left = nb->DataLength;
    // Only the first MDL is entered part way; the loop resets the offset to 0 for each later one.
    ULONG offset = nb->CurrentMdlOffset;
    for (PMDL mdl = nb->CurrentMdl; mdl && left; mdl = mdl->Next, offset = 0)
    {
        ULONG count = MmGetMdlByteCount(mdl);
        // Skips an MDL with nothing to give, such as one of zero bytes or one whose end is exactly
        // where the data starts.
        if (offset >= count)
            continue;
        auto* va = static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
        // A failed mapping returns an empty vector without a report, so empty does not always mean
        // a zero DataLength.
        if (!va)
            return {};
        ULONG take = std::min(left, count - offset);
        bytes.insert(bytes.end(), va + offset, va + offset + take);
        left -= take;
    }
    // A chain that ends early is reported, and the bytes gathered so far are still returned.
    if (left)
        Report(Rule::ContractViolation, nb, "NET_BUFFER %p claims %u bytes but its MDL chain holds %zu from its data start",
               (void*)nb, nb->DataLength, bytes.size());
    return bytes;
}

} // namespace sim::ndis

using namespace sim::ndis;
using sim::verifier::Report;

// ---- MDLs ---------------------------------------------------------------------------------------

PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length)
{
    // The MDL only describes the caller's memory, which must be nonpaged for
    // MmBuildMdlForNonPagedPool. NdisFreeMdl releases the MDL and leaves that memory to its owner.
    UNREFERENCED_PARAMETER(NdisHandle);
    PMDL mdl = IoAllocateMdl(VirtualAddress, Length, FALSE, FALSE, nullptr);
    if (mdl)
        MmBuildMdlForNonPagedPool(mdl);
    return mdl;
}

void NdisFreeMdl(PMDL Mdl) { IoFreeMdl(Mdl); }

// ---- pools --------------------------------------------------------------------------------------

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters)
{
    UNREFERENCED_PARAMETER(NdisHandle);
    // Revision and size are lower bounds, so a larger, later form of the structure is accepted. A
    // call rejected here never reaches TakeInjectedFailure.
    if (!Parameters || Parameters->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        Parameters->Header.Revision < NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 ||
        Parameters->Header.Size < NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1)
        return nullptr;
    if (TakeInjectedFailure(Call::AllocateNetBufferListPool) != NDIS_STATUS_SUCCESS)
        return nullptr;
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NblPool), kPoolTag);
    if (!block)
        return nullptr;
    // Placement new runs the member initialisers on the raw block. Without it magic would be unset
    // and NblPoolOf would refuse the handle.
    auto* pool = new (block) NblPool;
    pool->parameters = *Parameters;
    return pool;
}

void NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle)
{
    NblPool* pool = NblPoolOf(PoolHandle);
    if (!pool)
    {
        Report(Rule::ContractViolation, PoolHandle, "NdisFreeNetBufferListPool: %p is not a list pool", PoolHandle);
        return;
    }
    // Outstanding lists are reported, but the pool is freed all the same. Lists must be freed
    // before their pool, because freeing one reads the pool's tag and count.
    if (pool->outstanding)
        Report(Rule::ContractViolation, pool, "NdisFreeNetBufferListPool with %d lists of the pool not freed",
               (int)pool->outstanding);
    pool->magic = 0;
    ExFreePoolWithTag(pool, kPoolTag);
}

NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_POOL_PARAMETERS Parameters)
{
    UNREFERENCED_PARAMETER(NdisHandle);
    if (!Parameters || Parameters->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        Parameters->Header.Revision < NET_BUFFER_POOL_PARAMETERS_REVISION_1 ||
        Parameters->Header.Size < NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1)
        return nullptr;
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NbPool), kPoolTag);
    if (!block)
        return nullptr;
    auto* pool = new (block) NbPool;
    pool->tag = Parameters->PoolTag;
    pool->dataSize = Parameters->DataSize;
    return pool;
}

void NdisFreeNetBufferPool(NDIS_HANDLE PoolHandle)
{
    NbPool* pool = NbPoolOf(PoolHandle);
    if (!pool)
    {
        Report(Rule::ContractViolation, PoolHandle, "NdisFreeNetBufferPool: %p is not a NET_BUFFER pool", PoolHandle);
        return;
    }
    // As with list pools, the report does not stop the free, and each NET_BUFFER needs its pool's
    // tag when it is freed.
    if (pool->outstanding)
        Report(Rule::ContractViolation, pool, "NdisFreeNetBufferPool with %d NET_BUFFERs of the pool not freed",
               (int)pool->outstanding);
    pool->magic = 0;
    ExFreePoolWithTag(pool, kPoolTag);
}

// ---- lists and buffers --------------------------------------------------------------------------

PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill)
{
    NblPool* pool = NblPoolOf(PoolHandle);
    if (!pool)
    {
        Report(Rule::ContractViolation, PoolHandle, "NdisAllocateNetBufferList: %p is not a list pool", PoolHandle);
        return nullptr;
    }
    return NewList(pool, ContextSize, ContextBackFill, false);
}

PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                       SIZE_T DataLength)
{
    NblPool* pool = NblPoolOf(PoolHandle);
    if (!pool)
    {
        Report(Rule::ContractViolation, PoolHandle, "NdisAllocateNetBufferAndNetBufferList: %p is not a list pool",
               PoolHandle);
        return nullptr;
    }
    // The pool must have been created for lists with buffers; otherwise the call is reported and
    // nothing is allocated.
    if (!pool->parameters.fAllocateNetBuffer)
    {
        Report(Rule::ContractViolation, pool,
               "NdisAllocateNetBufferAndNetBufferList from a pool made without fAllocateNetBuffer");
        return nullptr;
    }
    PNET_BUFFER_LIST nbl = NewList(pool, ContextSize, ContextBackFill, true);
    if (!nbl)
        return nullptr;
    PNET_BUFFER nb = &reinterpret_cast<ListWithBuffer*>(nbl)->buffer;
    // This is the list pool, not a NET_BUFFER pool, so NbPoolOf would reject it. The mark set next
    // lets NdisFreeNetBuffer recognise the case first and give a more exact report.
    nb->NdisPoolHandle = pool;
    nb->NdisReserved[0] = kEmbeddedBuffer;
    nb->MdlChain = MdlChain;
    nb->DataOffset = DataOffset;
    nb->DataLength = (ULONG)DataLength;
    LocateDataStart(nb);
    nbl->FirstNetBuffer = nb;
    return nbl;
}

void NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList)
{
    if (!NetBufferList)
        return;
    NblPool* pool = NblPoolOf(NetBufferList->NdisPoolHandle);
    if (!pool)
    {
        Report(Rule::ContractViolation, NetBufferList, "NdisFreeNetBufferList: %p was not allocated from a list pool",
               (void*)NetBufferList);
        return;
    }
    std::string lender;
    // Freeing a list that is lent out is reported, yet the free still goes ahead.
    if (IsLentOut(NetBufferList, &lender))
        Report(Rule::ContractViolation, NetBufferList, "NdisFreeNetBufferList of %p, which %s", (void*)NetBufferList,
               lender.c_str());
    // Only the contexts and the list's own block are released. MDL chains and separately allocated
    // NET_BUFFERs linked to the list are not touched, so their owner must free them.
    for (PNET_BUFFER_LIST_CONTEXT context = NetBufferList->Context; context;)
    {
        PNET_BUFFER_LIST_CONTEXT next = context->Next;
        ExFreePoolWithTag(context, pool->parameters.PoolTag);
        context = next;
    }
    InterlockedDecrement(&pool->outstanding);
    ExFreePoolWithTag(NetBufferList, pool->parameters.PoolTag);
}

PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE PoolHandle, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength)
{
    NbPool* pool = NbPoolOf(PoolHandle);
    if (!pool)
    {
        Report(Rule::ContractViolation, PoolHandle, "NdisAllocateNetBuffer: %p is not a NET_BUFFER pool", PoolHandle);
        return nullptr;
    }
    auto* nb = static_cast<PNET_BUFFER>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NET_BUFFER), pool->tag));
    if (!nb)
        return nullptr;
    memset(nb, 0, sizeof *nb);
    nb->NdisPoolHandle = pool;
    nb->MdlChain = MdlChain;
    nb->DataOffset = DataOffset;
    nb->DataLength = (ULONG)DataLength;
    // Needs MdlChain and DataOffset already set, as it derives CurrentMdl and CurrentMdlOffset
    // from them.
    LocateDataStart(nb);
    InterlockedIncrement(&pool->outstanding);
    return nb;
}

void NdisFreeNetBuffer(PNET_BUFFER NetBuffer)
{
    if (!NetBuffer)
        return;
    // An embedded buffer lies inside its list's block and has no allocation of its own to free.
    if (NetBuffer->NdisReserved[0] == kEmbeddedBuffer)
    {
        Report(Rule::ContractViolation, NetBuffer,
               "NdisFreeNetBuffer of %p, which was allocated with its list (NdisFreeNetBufferList frees it)",
               (void*)NetBuffer);
        return;
    }
    NbPool* pool = NbPoolOf(NetBuffer->NdisPoolHandle);
    if (!pool)
    {
        Report(Rule::ContractViolation, NetBuffer, "NdisFreeNetBuffer: %p was not allocated from a NET_BUFFER pool",
               (void*)NetBuffer);
        return;
    }
    InterlockedDecrement(&pool->outstanding);
    ExFreePoolWithTag(NetBuffer, pool->tag);
}

NDIS_STATUS NdisAllocateNetBufferListContext(PNET_BUFFER_LIST NetBufferList, USHORT ContextSize,
                                             USHORT ContextBackFill, ULONG PoolTag)
{
    PNET_BUFFER_LIST_CONTEXT context = NewContext(ContextSize, ContextBackFill, PoolTag);
    if (!context)
        return NDIS_STATUS_RESOURCES;
    // Contexts form a stack: the newest goes on top, and NdisFreeNetBufferListContext takes from
    // the top.
    context->Next = NetBufferList->Context;
    NetBufferList->Context = context;
    return NDIS_STATUS_SUCCESS;
}

void NdisFreeNetBufferListContext(PNET_BUFFER_LIST NetBufferList, USHORT ContextSize)
{
    PNET_BUFFER_LIST_CONTEXT context = NetBufferList->Context;
    // Contexts must come off in reverse order of allocation, each with the size it was given. A
    // mismatch is reported and the list stays as it was.
    if (!context || context->Size != ContextSize)
    {
        Report(Rule::ContractViolation, NetBufferList,
               "NdisFreeNetBufferListContext of %u bytes from list %p, whose top context %s", ContextSize,
               (void*)NetBufferList, context ? "has another size" : "does not exist");
        return;
    }
    NetBufferList->Context = context->Next;
    // Freed without a tag because the context may carry the list pool's tag or one passed by the
    // caller, and it does not record which.
    ExFreePool(context);
}

// ---- the data start -----------------------------------------------------------------------------

NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, ULONG DataBackFill,
                                          NET_BUFFER_ALLOCATE_MDL_HANDLER AllocateMdlHandler)
{
    PNET_BUFFER nb = NetBuffer;
    // Enough room lies before the data in the current MDL, so CurrentMdl stays and no walk is
    // needed. All three counts must move together.
    if (DataOffsetDelta <= nb->CurrentMdlOffset)
    {
        nb->CurrentMdlOffset -= DataOffsetDelta;
        nb->DataOffset -= DataOffsetDelta;
        nb->DataLength += DataOffsetDelta;
        return NDIS_STATUS_SUCCESS;
    }
    if (DataOffsetDelta <= nb->DataOffset)
    {
        // The room is in earlier MDLs of the chain.
        nb->DataOffset -= DataOffsetDelta;
        // For example, with MDLs of 10 and 50 bytes and DataOffset 14, a retreat of 8 exceeds the
        // 4 bytes free in the second MDL but not the 14 in all. DataOffset becomes 6, in the first
        // MDL.
        nb->DataLength += DataOffsetDelta;
        LocateDataStart(nb);
        return NDIS_STATUS_SUCCESS;
    }
    // A new MDL in front of the chain holds the bytes the chain has no room for; the data then
    // runs on into the chain's unused front.
    ULONG missing = DataOffsetDelta - nb->DataOffset;
    // With DataOffset 10, a retreat of 30 and a back fill of 20, missing is 20 and size is 40.
    ULONG size = missing + DataBackFill;
    PMDL mdl;
    PVOID buffer = nullptr;
    if (AllocateMdlHandler)
    {
        ULONG given = size;
        // The handler receives a copy of the size that it may change. What counts is the byte
        // count of the MDL it returns, which must cover at least the missing bytes.
        mdl = AllocateMdlHandler(&given);
        if (!mdl)
            return NDIS_STATUS_RESOURCES;
        if (MmGetMdlByteCount(mdl) < missing)
        {
            Report(Rule::ContractViolation, mdl, "a retreat's allocate-MDL handler gave %u bytes, %u needed",
                   MmGetMdlByteCount(mdl), missing);
            return NDIS_STATUS_RESOURCES;
        }
    }
    else
    {
        buffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kMdlTag);
        // Each failure return comes before the NET_BUFFER is changed, so after
        // NDIS_STATUS_RESOURCES its chain, offsets and length are as they were.
        if (!buffer)
            return NDIS_STATUS_RESOURCES;
        mdl = IoAllocateMdl(buffer, size, FALSE, FALSE, nullptr);
        if (!mdl)
        {
            ExFreePoolWithTag(buffer, kMdlTag);
            return NDIS_STATUS_RESOURCES;
        }
        MmBuildMdlForNonPagedPool(mdl);
    }
    {
        std::lock_guard<std::mutex> guard(R().lock);
        // Handler-made MDLs are recorded too, with a null buffer, so that
        // NdisAdvanceNetBufferDataStart can find and remove them.
        R().buffers[mdl] = buffer;
    }
    mdl->Next = nb->MdlChain;
    nb->MdlChain = mdl;
    // The missing bytes sit at the end of the new MDL, next to the old chain, and any spare room
    // lies in front. With 40 bytes and 20 missing, the data starts at 20; a handler's 64-byte MDL
    // would put it at 44.
    nb->DataOffset = MmGetMdlByteCount(mdl) - missing;
    // Grows by the whole retreat, not just the missing part: in the same example 20 bytes are in
    // the new MDL and 10 in the old chain's front.
    nb->DataLength += DataOffsetDelta;
    nb->CurrentMdl = mdl;
    nb->CurrentMdlOffset = nb->DataOffset;
    return NDIS_STATUS_SUCCESS;
}

void NdisAdvanceNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, BOOLEAN FreeMdl,
                                   NET_BUFFER_FREE_MDL_HANDLER FreeMdlHandler)
{
    PNET_BUFFER nb = NetBuffer;
    // Advancing past the data is reported and then cut to DataLength, leaving an empty buffer
    // instead of a wrapped length.
    if (DataOffsetDelta > nb->DataLength)
    {
        Report(Rule::ContractViolation, nb, "NdisAdvanceNetBufferDataStart by %u bytes of a %u-byte NET_BUFFER",
               DataOffsetDelta, nb->DataLength);
        DataOffsetDelta = nb->DataLength;
    }
    nb->DataOffset += DataOffsetDelta;
    nb->DataLength -= DataOffsetDelta;
    // Has to run before the loop below, which uses CurrentMdl as its stopping point.
    LocateDataStart(nb);
    // Without FreeMdl, a passed retreat MDL stays in the chain, and a later retreat can use its
    // room again.
    if (!FreeMdl)
        return;
    // MDLs NDIS added on retreat that now hold no data go.
    while (nb->MdlChain && nb->MdlChain != nb->CurrentMdl && IsRetreatMdl(nb->MdlChain))
    {
        PMDL mdl = nb->MdlChain;
        nb->MdlChain = mdl->Next;
        // DataOffset counts from the head of the chain, so removing an MDL takes its bytes off.
        // After advancing 30 from offset 20 over a 40-byte retreat MDL, 50 becomes 10. The byte
        // count and Next are read before the MDL is freed.
        nb->DataOffset -= MmGetMdlByteCount(mdl);
        FreeMdlOfRetreat(mdl, FreeMdlHandler);
    }
    LocateDataStart(nb);
}

PVOID NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage, UINT AlignMultiple, UINT AlignOffset)
{
    PNET_BUFFER nb = NetBuffer;
    // Zero bytes, or more than the buffer holds, gives null even when Storage is supplied.
    if (BytesNeeded == 0 || BytesNeeded > nb->DataLength || !nb->CurrentMdl)
        return nullptr;
    PMDL mdl = nb->CurrentMdl;
    auto* va = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
    if (!va)
        return nullptr;
    PUCHAR start = va + nb->CurrentMdlOffset;
    // A multiple of 0 or 1 asks for no alignment. With multiple 4 and offset 2, an address ending
    // in 6 passes, since 6 % 4 is 2.
    bool aligned = AlignMultiple <= 1 || ((ULONG_PTR)start % AlignMultiple) == AlignOffset;
    // When the bytes lie in one MDL and are aligned, the caller gets a pointer into the packet
    // itself, so writes through it change the packet. Otherwise it gets a copy in Storage, which
    // must hold BytesNeeded bytes.
    if (MmGetMdlByteCount(mdl) - nb->CurrentMdlOffset >= BytesNeeded && aligned)
        return start;
    if (!Storage)
        return nullptr;
    auto* out = static_cast<PUCHAR>(Storage);
    ULONG left = BytesNeeded;
    ULONG offset = nb->CurrentMdlOffset;
    for (; mdl && left; mdl = mdl->Next, offset = 0)
    {
        auto* mapped = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
        // A mapping that fails part way returns null, though Storage may already hold some of the
        // bytes.
        if (!mapped)
            return nullptr;
        ULONG count = MmGetMdlByteCount(mdl);
        if (offset >= count)
            continue;
        ULONG take = std::min(left, count - offset);
        memcpy(out, mapped + offset, take);
        out += take;
        left -= take;
    }
    // Bytes still owed mean the chain is shorter than DataLength claims, so the partial copy is
    // not passed off as complete.
    return left ? nullptr : Storage;
}


// Memory descriptor lists. The machine has one flat address space: a buffer's system address is
// its own address and its page frames are the page numbers of that address. Mapping can be made
// to fail on request, so drivers' "no system address" paths can be driven.
#include <wdm.h>

#include "io_internal.h"
#include "pool.h"
#include "verifier.h"

namespace {

using sim::verifier::Report;
using sim::verifier::Rule;

constexpr ULONG kMdlTag = sim::pool::MakeTag("Mdl ");

bool MappingFails()
{
    ULONG pending = __atomic_load_n(&MmSimMappingFailuresPending, __ATOMIC_SEQ_CST);
    while (pending > 0)
    {
        if (__atomic_compare_exchange_n(&MmSimMappingFailuresPending, &pending, pending - 1, true, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

// Page frames of the described range: the page numbers of its addresses.
void FillPageFrames(PMDL mdl)
{
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    SIZE_T room = ((SIZE_T)(USHORT)mdl->Size - sizeof(MDL)) / sizeof(PFN_NUMBER);
    if (pages > room)
    {
        Report(Rule::ContractViolation, mdl, "MDL of %u bytes has room for %zu page frames, its buffer spans %u",
               (unsigned)mdl->Size, room, pages);
        pages = (ULONG)room;
    }
    PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
    ULONG_PTR first = (ULONG_PTR)mdl->StartVa >> PAGE_SHIFT;
    for (ULONG i = 0; i < pages; ++i)
        frames[i] = first + i;
}

// Maps an MDL (identity), honouring injected failures. NULL when the mapping fails.
PVOID MapMdl(PMDL mdl)
{
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
    {
        if (MappingFails())
            return NULL;
        return mdl->MappedSystemVa;
    }
    if (MappingFails())
        return NULL;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= (mdl->MdlFlags & MDL_PARTIAL) ? MDL_PARTIAL_HAS_BEEN_MAPPED : MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

} // namespace

// Mapping attempts still to refuse; only atomic operations touch it.
ULONG MmSimMappingFailuresPending = 0;

namespace sim::io {
void FailMdlMappings(ULONG count) { __atomic_store_n(&MmSimMappingFailuresPending, count, __ATOMIC_SEQ_CST); }
void ClearMdlMappingFailures() { __atomic_store_n(&MmSimMappingFailuresPending, 0, __ATOMIC_SEQ_CST); }
} // namespace sim::io

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length)
{
    return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length);
}

// Allocates an MDL for Length bytes at VirtualAddress; with Irp it becomes the IRP's MDL or the
// last of its chain. Up to DISPATCH_LEVEL.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    // A record's Size is a SHORT: the largest describable buffer is what its frame array can hold.
    constexpr SIZE_T kMaxMdlBytes = 0x7fff;
    SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    if (size > kMaxMdlBytes)
        return NULL;
    PMDL mdl = (PMDL)ExAllocatePoolWithTag(NonPagedPoolNx, size, kMdlTag);
    if (mdl == NULL)
        return NULL;
    MmInitializeMdl(mdl, VirtualAddress, Length);
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    if (Irp != NULL)
    {
        if (!SecondaryBuffer || Irp->MdlAddress == NULL)
        {
            if (Irp->MdlAddress != NULL && !SecondaryBuffer)
                Report(Rule::ContractViolation, Irp, "IoAllocateMdl replaces the IRP's MDL %p", Irp->MdlAddress);
            Irp->MdlAddress = mdl;
        }
        else
        {
            PMDL last = Irp->MdlAddress;
            while (last->Next != NULL)
                last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL Mdl)
{
    if (Mdl == NULL)
        return;
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED)
        Report(Rule::ContractViolation, Mdl, "IoFreeMdl of an MDL whose pages are still locked");
    ExFreePoolWithTag(Mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL | MDL_PAGES_LOCKED))
        Report(Rule::ContractViolation, mdl, "MmBuildMdlForNonPagedPool on an MDL already built (flags 0x%x)",
               (unsigned)(USHORT)mdl->MdlFlags);
    FillPageFrames(mdl);
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    PMDL mdl = MemoryDescriptorList;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED)
        Report(Rule::ContractViolation, mdl, "MmProbeAndLockPages on an MDL already locked");
    FillPageFrames(mdl);
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess)
        mdl->MdlFlags |= MDL_WRITE_OPERATION;
}

void MmUnlockPages(PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
        Report(Rule::ContractViolation, mdl, "MmUnlockPages on an MDL that is not locked");
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
        mdl->MappedSystemVa = NULL;
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority)
{
    PMDL mdl = MemoryDescriptorList;
    if (AccessMode != KernelMode)
    {
        Report(Rule::ContractViolation, mdl, "user-mode mappings are not supported");
        return NULL;
    }
    PVOID va = MapMdl(mdl);
    if (va == NULL && BugCheckOnFailure)
        KeBugCheckEx(0x41 /* MUST_SUCCEED_POOL_EMPTY */, (ULONG_PTR)mdl, 0, 0, 0);
    return va;
}

PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode)
{
    return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, MmCached, NULL, TRUE, NormalPagePriority);
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    if (BaseAddress != mdl->MappedSystemVa)
        Report(Rule::ContractViolation, mdl, "MmUnmapLockedPages of %p, the MDL is mapped at %p", BaseAddress,
               mdl->MappedSystemVa);
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED))
    {
        mdl->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
        mdl->MappedSystemVa = NULL;
    }
}

PVOID MmSimMapMdl(PMDL Mdl) { return MapMdl(Mdl); }

PVOID MmGetSystemAddressForMdl(PMDL Mdl)
{
    PVOID va = MapMdl(Mdl);
    if (va == NULL)
        KeBugCheckEx(0x41 /* MUST_SUCCEED_POOL_EMPTY */, (ULONG_PTR)Mdl, 0, 0, 0);
    return va;
}

// The machine has no paging and no unmapped kernel range: every non-null address above the
// first 64 KB (never handed out) counts as resident.
BOOLEAN MmIsAddressValid(PVOID VirtualAddress) { return (ULONG_PTR)VirtualAddress >= 0x10000; }

// Describes a subrange of SourceMdl's buffer in TargetMdl; Length 0 means up to the end.
void IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length)
{
    PCHAR sourceStart = (PCHAR)MmGetMdlVirtualAddress(SourceMdl);
    PCHAR sourceEnd = sourceStart + SourceMdl->ByteCount;
    PCHAR start = (PCHAR)VirtualAddress;
    if (start < sourceStart || start > sourceEnd)
    {
        Report(Rule::ContractViolation, TargetMdl, "IoBuildPartialMdl at %p outside the source buffer %p..%p", start,
               sourceStart, sourceEnd);
        return;
    }
    if (Length == 0)
        Length = (ULONG)(sourceEnd - start);
    if (start + Length > sourceEnd)
    {
        Report(Rule::ContractViolation, TargetMdl, "IoBuildPartialMdl of %u bytes runs past the source buffer", Length);
        Length = (ULONG)(sourceEnd - start);
    }
    if ((SIZE_T)(USHORT)TargetMdl->Size < MmSizeOfMdl(start, Length))
    {
        Report(Rule::ContractViolation, TargetMdl, "IoBuildPartialMdl: target MDL of %u bytes is too small for %u bytes",
               (unsigned)(USHORT)TargetMdl->Size, Length);
        return;
    }
    SHORT keep = TargetMdl->MdlFlags & (MDL_ALLOCATED_FIXED_SIZE | MDL_ALLOCATED_MUST_SUCCEED);
    TargetMdl->StartVa = PAGE_ALIGN(start);
    TargetMdl->ByteOffset = BYTE_OFFSET(start);
    TargetMdl->ByteCount = Length;
    TargetMdl->Process = SourceMdl->Process;
    TargetMdl->MdlFlags = keep | MDL_PARTIAL | (SourceMdl->MdlFlags & MDL_IO_SPACE);
    TargetMdl->MappedSystemVa = NULL;
    // A part of a mapped or non-paged buffer has its system address already.
    if (SourceMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
    {
        TargetMdl->MappedSystemVa = (PCHAR)SourceMdl->MappedSystemVa + (start - sourceStart);
        TargetMdl->MdlFlags |= (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) ? MDL_SOURCE_IS_NONPAGED_POOL
                                                                                 : MDL_MAPPED_TO_SYSTEM_VA;
    }
    FillPageFrames(TargetMdl);
}

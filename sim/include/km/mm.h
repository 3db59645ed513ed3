// Memory descriptor lists: a buffer described page by page, so that it can be handed down a device
// stack and mapped by whoever needs a system address for it. The machine has one flat address
// space, so a mapping is the buffer's own address; the page-frame array holds page numbers of that
// address.
#pragma once

#include "ke.h"

#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12L

typedef ULONG64 PFN_NUMBER, *PPFN_NUMBER;

// Pages spanned by Length bytes starting at Va.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
    ((ULONG)((((ULONG_PTR)(Va) & (PAGE_SIZE - 1)) + (Size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~((ULONG_PTR)PAGE_SIZE - 1)))
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~((ULONG_PTR)PAGE_SIZE - 1))
#define BYTES_TO_PAGES(Size) (((Size) >> PAGE_SHIFT) + (((Size) & (PAGE_SIZE - 1)) != 0))

typedef struct _MDL {
    struct _MDL* Next;
    SHORT Size; // bytes of this record with its page-frame array
    SHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa; // page-aligned start of the buffer
    ULONG ByteCount;
    ULONG ByteOffset; // offset of the buffer in its first page
} MDL, *PMDL;
typedef MDL* PMDLX;
static_assert(sizeof(MDL) == 0x30, "MDL");
static_assert(offsetof(MDL, MappedSystemVa) == 0x18 && offsetof(MDL, ByteCount) == 0x28, "MDL layout");

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_LOCKED_PAGE_TABLES 0x0100
#define MDL_PARENT_MAPPED_SYSTEM_VA MDL_LOCKED_PAGE_TABLES
#define MDL_FREE_EXTRA_PTES 0x0200
#define MDL_DESCRIBES_AWE 0x0400
#define MDL_IO_SPACE 0x0800
#define MDL_NETWORK_HEADER 0x1000
#define MDL_MAPPING_CAN_FAIL 0x2000
#define MDL_ALLOCATED_MUST_SUCCEED 0x4000
#define MDL_INTERNAL 0x8000

typedef enum _LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached = 3,
    MmNonCachedUnordered = 4,
    MmUSWCCached = 5,
    MmMaximumCacheType = 6
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;
// Flags or-ed into a mapping priority.
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

// Bytes needed for an MDL describing Length bytes at Base (record plus page-frame array).
NTKERNELAPI SIZE_T MmSizeOfMdl(_In_opt_ PVOID Base, _In_ SIZE_T Length);

// Fills in an MDL record the caller allocated (MmSizeOfMdl bytes) for Length bytes at BaseVa.
FORCEINLINE void MmInitializeMdl(_Out_ PMDL MemoryDescriptorList, _In_opt_ PVOID BaseVa, _In_ SIZE_T Length)
{
    MemoryDescriptorList->Next = NULL;
    MemoryDescriptorList->Size =
        (SHORT)(sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(BaseVa, Length));
    MemoryDescriptorList->MdlFlags = 0;
    MemoryDescriptorList->Process = NULL;
    MemoryDescriptorList->MappedSystemVa = NULL;
    MemoryDescriptorList->StartVa = PAGE_ALIGN(BaseVa);
    MemoryDescriptorList->ByteOffset = BYTE_OFFSET(BaseVa);
    MemoryDescriptorList->ByteCount = (ULONG)Length;
}

FORCEINLINE PVOID MmGetMdlVirtualAddress(_In_ const MDL* Mdl) { return (PVOID)((PCHAR)Mdl->StartVa + Mdl->ByteOffset); }
FORCEINLINE ULONG MmGetMdlByteCount(_In_ const MDL* Mdl) { return Mdl->ByteCount; }
FORCEINLINE ULONG MmGetMdlByteOffset(_In_ const MDL* Mdl) { return Mdl->ByteOffset; }
FORCEINLINE PPFN_NUMBER MmGetMdlPfnArray(_In_ PMDL Mdl) { return (PPFN_NUMBER)(Mdl + 1); }
FORCEINLINE void MmPrepareMdlForReuse(_Inout_ PMDL Mdl)
{
    if (Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED)
        Mdl->MdlFlags &= ~MDL_PARTIAL_HAS_BEEN_MAPPED;
}

// Completes an MDL over non-paged memory: page frames filled, system address = the buffer.
NTKERNELAPI void MmBuildMdlForNonPagedPool(_Inout_ PMDL MemoryDescriptorList);
// Locks the described pages (here: records it and fills the page frames).
NTKERNELAPI void MmProbeAndLockPages(_Inout_ PMDL MemoryDescriptorList, _In_ KPROCESSOR_MODE AccessMode,
                                     _In_ LOCK_OPERATION Operation);
NTKERNELAPI void MmUnlockPages(_Inout_ PMDL MemoryDescriptorList);
// Maps the described pages into system space; NULL when the mapping fails (it can, on request).
NTKERNELAPI PVOID MmMapLockedPagesSpecifyCache(_Inout_ PMDL MemoryDescriptorList, _In_ KPROCESSOR_MODE AccessMode,
                                               _In_ MEMORY_CACHING_TYPE CacheType, _In_opt_ PVOID RequestedAddress,
                                               _In_ ULONG BugCheckOnFailure, _In_ ULONG Priority);
NTKERNELAPI PVOID MmMapLockedPages(_Inout_ PMDL MemoryDescriptorList, _In_ KPROCESSOR_MODE AccessMode);
NTKERNELAPI void MmUnmapLockedPages(_In_ PVOID BaseAddress, _Inout_ PMDL MemoryDescriptorList);
// Mapping attempts the machine is still to refuse (set on request, sim/kernel/mm.cpp). Read here
// so that an MDL whose system address is set already is answered without a call.
extern ULONG MmSimMappingFailuresPending;
// The mapping behind MmGetSystemAddressForMdlSafe: maps an MDL not mapped yet and consumes a
// refusal asked for; NULL when it refuses.
NTKERNELAPI PVOID MmSimMapMdl(_Inout_ PMDL Mdl);
// System address of the described buffer (mapping it first when needed); NULL when the mapping
// fails. Priority is an MM_PAGE_PRIORITY, optionally or-ed with MdlMappingNoExecute/NoWrite.
// A mapped or non-paged MDL gives its address at once unless a refusal is pending.
FORCEINLINE PVOID MmGetSystemAddressForMdlSafe(_Inout_ PMDL Mdl, _In_ ULONG Priority)
{
    UNREFERENCED_PARAMETER(Priority);
    if ((Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0 &&
        __atomic_load_n(&MmSimMappingFailuresPending, __ATOMIC_RELAXED) == 0)
        return Mdl->MappedSystemVa;
    return MmSimMapMdl(Mdl);
}
// The old form: a failed mapping stops the machine instead of returning NULL.
NTKERNELAPI PVOID MmGetSystemAddressForMdl(_Inout_ PMDL Mdl);
NTKERNELAPI BOOLEAN MmIsAddressValid(_In_ PVOID VirtualAddress);

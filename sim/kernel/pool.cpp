// Executive pool. (First cut: host heap, no accounting.)
#include <wdm.h>

#include <cstdlib>

#include "verifier.h"

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T NumberOfBytes, ULONG Tag)
{
    if (sim::verifier::ShouldFailAllocation(Tag))
        return nullptr;
    return malloc(NumberOfBytes ? NumberOfBytes : 1);
}
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) { return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 'enoN'); }
void ExFreePoolWithTag(PVOID P, ULONG) { free(P); }
void ExFreePool(PVOID P) { free(P); }

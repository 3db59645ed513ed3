// MDLs: the description of a buffer (offset, count, pages), building and mapping, chains on an
// IRP, partial MDLs, and mappings that fail on request.
#include <gtest/gtest.h>

#include <cstring>

#include "io_fixture.h"

namespace {

using sim::verifier::Recorder;
using sim::verifier::Rule;

// Takes memory descriptor lists through their life: allocate one over part of a pool block, fill
// in its pages by the nonpaged build or by probe and lock, ask for a system address, then unlock
// if it was locked and free it. The block belongs to the fixture and not to the MDLs, so freeing
// an MDL leaves the buffer alone. It is allocated after the kernel member is built and freed
// before that member is destroyed. Tests can also ask for a number of mapping refusals, which
// later mapping requests use up one by one.
class IoMdlTest : public ::testing::Test {
protected:
    IoMdlTest() { buffer_ = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, kBytes, 'tsTM'); }
    ~IoMdlTest() override { ExFreePoolWithTag(buffer_, 'tsTM'); }

    // Three pages leave room for rounding the start up to a page boundary: that skips at most
    // PAGE_SIZE - 1 bytes, and the longest span in the table ends PAGE_SIZE + 48 bytes after the
    // boundary.
    static constexpr ULONG kBytes = 3 * PAGE_SIZE;
    sim::Kernel kernel_;
    PUCHAR buffer_ = nullptr;
};

struct SpanCase {
    ULONG offset; // from the start of a page
    ULONG length;
    // Pages touched, not pages' worth of bytes: offset + length rounded up to whole pages. Two
    // bytes at offset PAGE_SIZE - 1 touch 2 pages.
    ULONG pages;
};

class IoMdlSpanTest : public IoMdlTest, public ::testing::WithParamInterface<SpanCase> {};

TEST_P(IoMdlSpanTest, DescribesTheBufferPageByPage)
{
    const SpanCase& c = GetParam();
    // PAGE_ALIGN rounds down, so PAGE_SIZE - 1 is added first to round up; a block that is aligned
    // already keeps its start.
    PUCHAR start = (PUCHAR)PAGE_ALIGN(buffer_ + PAGE_SIZE - 1) + c.offset; // inside the block
    PMDL mdl = IoAllocateMdl(start, c.length, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmSizeOfMdl(start, c.length), sizeof(MDL) + c.pages * sizeof(PFN_NUMBER));
    // Size is a signed short in the MDL, so it goes through USHORT to keep a large value from
    // being sign-extended.
    EXPECT_EQ((SIZE_T)(USHORT)mdl->Size, MmSizeOfMdl(start, c.length));
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
    EXPECT_EQ(MmGetMdlByteCount(mdl), c.length);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), c.offset);
    EXPECT_EQ(mdl->StartVa, PAGE_ALIGN(start));
    EXPECT_EQ(mdl->Next, nullptr);

    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(mdl->MappedSystemVa, start);
    // The frame numbers are the virtual page numbers here, so a buffer that is contiguous in
    // address space has consecutive frames.
    PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
    for (ULONG i = 0; i < c.pages; ++i)
        EXPECT_EQ(frames[i], ((ULONG_PTR)start >> PAGE_SHIFT) + i);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute), start);
    IoFreeMdl(mdl);
}

// The rows sit around page boundaries: a full page from offset 0 fits in one page, the same length
// from offset 1 spills one byte into a second, and 16 + PAGE_SIZE + 32 ends 48 bytes into the
// second.
INSTANTIATE_TEST_SUITE_P(Table, IoMdlSpanTest,
                         ::testing::Values(SpanCase{0, 1, 1}, SpanCase{0, PAGE_SIZE, 1}, SpanCase{1, PAGE_SIZE, 2},
                                           SpanCase{100, 200, 1}, SpanCase{PAGE_SIZE - 1, 2, 2},
                                           SpanCase{16, PAGE_SIZE + 32, 2}));

TEST_F(IoMdlTest, InjectedMappingFailuresGiveNullThenMappingsWorkAgain)
{
    PMDL mdl = IoAllocateMdl(buffer_, 64, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    // Both refusals are used up by the next two requests, whichever of the two mapping calls makes
    // them. They apply even though the build has already given this MDL its system address, and
    // the third request gets that address.
    sim::io::FailMdlMappings(2);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority | MdlMappingNoExecute), nullptr);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, HighPagePriority), nullptr);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer_);
    sim::io::FailMdlMappings(5);
    // Drops all five refusals before any is used; one left over would make the next request return
    // null.
    sim::io::ClearMdlMappingFailures();
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer_);
    IoFreeMdl(mdl);
}

TEST_F(IoMdlTest, LockedPagesAreMappedOnDemandAndUnlocked)
{
    PMDL mdl = IoAllocateMdl(buffer_ + 8, 100, FALSE, FALSE, nullptr);
    // Locking fills in the pages but gives no system address yet. The first request for one makes
    // the mapping and sets the mapped flag.
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    EXPECT_FALSE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer_ + 8);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    // Unlocking also undoes the mapping, so no separate unmap call is needed before the MDL is
    // freed.
    MmUnlockPages(mdl);
    EXPECT_FALSE(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
    IoFreeMdl(mdl);
}

// An MDL mapped already answers without mapping again, but a refusal asked for still comes first.
TEST_F(IoMdlTest, AMappedMdlStillMeetsARefusalAskedFor)
{
    PMDL mdl = IoAllocateMdl(buffer_ + 8, 100, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    ASSERT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer_ + 8);
    sim::io::FailMdlMappings(1);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
    // The refusal costs that one request its answer but leaves the existing mapping in place, so
    // the next request gets the same address.
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer_ + 8);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

TEST_F(IoMdlTest, IrpGetsThePrimaryMdlAndSecondaryOnesChainAfterIt)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    // With the secondary argument FALSE the MDL becomes the IRP's MdlAddress; with TRUE it is
    // added at the end of the chain that starts there.
    PMDL first = IoAllocateMdl(buffer_, 10, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(buffer_ + 100, 20, TRUE, FALSE, irp);
    PMDL third = IoAllocateMdl(buffer_ + 200, 30, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(second->Next, third);
    EXPECT_EQ(third->Next, nullptr);
    // IoFreeMdl frees one MDL and not those chained after it, so each is freed by itself, before
    // the IRP.
    IoFreeMdl(third);
    IoFreeMdl(second);
    IoFreeMdl(first);
    IoFreeIrp(irp);
}

TEST_F(IoMdlTest, PartialMdlDescribesAPartOfItsSource)
{
    PMDL source = IoAllocateMdl(buffer_, kBytes, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(source);
    // The same target is built twice, the second time for kBytes - 50 bytes, so its page array has
    // to be sized for the larger range.
    PMDL part = IoAllocateMdl(buffer_, kBytes, FALSE, FALSE, nullptr); // room for the whole buffer
    IoBuildPartialMdl(source, part, buffer_ + PAGE_SIZE + 10, 300);
    EXPECT_TRUE(part->MdlFlags & MDL_PARTIAL);
    EXPECT_EQ(MmGetMdlVirtualAddress(part), buffer_ + PAGE_SIZE + 10);
    EXPECT_EQ(MmGetMdlByteCount(part), 300u);
    // The source has a system address already, so the part's address is that one moved on by
    // PAGE_SIZE + 10.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), buffer_ + PAGE_SIZE + 10);

    IoBuildPartialMdl(source, part, buffer_ + 50, 0); // 0: to the end of the source
    EXPECT_EQ(MmGetMdlByteCount(part), kBytes - 50);
    IoFreeMdl(part);
    IoFreeMdl(source);
}

TEST_F(IoMdlTest, PartialMdlOutsideItsSourceIsRefused)
{
    Recorder recorder;
    PMDL source = IoAllocateMdl(buffer_ + 64, 64, FALSE, FALSE, nullptr);
    PMDL part = IoAllocateMdl(buffer_, 64, FALSE, FALSE, nullptr);
    // The source covers bytes 64 to 127 of the buffer and the request is for bytes 0 to 15. The
    // target was allocated over those bytes, so it is the source's range alone that is broken.
    IoBuildPartialMdl(source, part, buffer_, 16);
    EXPECT_TRUE(recorder.Saw(Rule::ContractViolation));
    EXPECT_FALSE(part->MdlFlags & MDL_PARTIAL);
    IoFreeMdl(part);
    IoFreeMdl(source);
}

TEST_F(IoMdlTest, AddressValidityFollowsTheMachinesFlatSpace)
{
    EXPECT_TRUE(MmIsAddressValid(buffer_));
    EXPECT_FALSE(MmIsAddressValid(nullptr));
}

} // namespace

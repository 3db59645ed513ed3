// NET_BUFFER_LISTs and NET_BUFFERs: pools and their accounting, a list with its NET_BUFFER over an
// MDL chain (where its data starts), reading the first bytes (in place, copied, refused), moving
// the data start back (in place, into earlier MDLs, into a new MDL) and forward again, contexts,
// and the misuses NDIS reports.
#include <gmock/gmock.h>

#include "ndis_fixture.h"
#include "sim/kernel/pool.h"

namespace {

using namespace ndistest;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::ElementsAre;

constexpr ULONG kListTag = sim::pool::MakeTag("TTnl");
constexpr ULONG kRetreatTag = sim::pool::MakeTag("NDmd");

class NblTest : public NdisTest {
protected:
    NblTest()
    {
        NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
        parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                             NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
        parameters.fAllocateNetBuffer = TRUE;
        parameters.PoolTag = kListTag;
        pool_ = NdisAllocateNetBufferListPool(nullptr, &parameters);
        // Two buffers of 16 and 32 bytes, chained: bytes 0..47.
        for (int i = 0; i < 48; ++i)
            (i < 16 ? first_ : second_)[i < 16 ? i : i - 16] = (UCHAR)i;
        mdl1_ = NdisAllocateMdl(nullptr, first_, sizeof first_);
        mdl2_ = NdisAllocateMdl(nullptr, second_, sizeof second_);
        mdl1_->Next = mdl2_;
    }
    ~NblTest() override
    {
        NdisFreeMdl(mdl1_);
        NdisFreeMdl(mdl2_);
        if (pool_)
            NdisFreeNetBufferListPool(pool_);
    }

    // The bytes a NET_BUFFER describes, through NdisGetDataBuffer into storage.
    static std::vector<UCHAR> Read(PNET_BUFFER nb)
    {
        std::vector<UCHAR> storage(NET_BUFFER_DATA_LENGTH(nb));
        auto* bytes = static_cast<PUCHAR>(NdisGetDataBuffer(nb, (ULONG)storage.size(), storage.data(), 1, 0));
        return bytes ? std::vector<UCHAR>(bytes, bytes + storage.size()) : std::vector<UCHAR>{};
    }

    NDIS_HANDLE pool_ = nullptr;
    DECLSPEC_ALIGN(16) UCHAR first_[16];
    DECLSPEC_ALIGN(16) UCHAR second_[32];
    PMDL mdl1_ = nullptr;
    PMDL mdl2_ = nullptr;
};

TEST_F(NblTest, ListWithItsBufferStartsWhereTheOffsetPoints)
{
    ASSERT_NE(pool_, nullptr);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool_, 0, 0, mdl1_, 20, 10);
    ASSERT_NE(nbl, nullptr);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    EXPECT_EQ(NET_BUFFER_NEXT_NB(nb), nullptr);
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), mdl1_);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), mdl2_);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), 4u);
    EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 20u);
    EXPECT_EQ(NdisGetPoolFromNetBufferList(nbl), pool_);
    EXPECT_THAT(Read(nb), ElementsAre(20, 21, 22, 23, 24, 25, 26, 27, 28, 29));
    // Every list is one block of the pool's tag, the caller's.
    EXPECT_EQ(sim::pool::OutstandingByTag(kListTag).blocks, 1u);
    NdisFreeNetBufferList(nbl);
    EXPECT_EQ(sim::pool::OutstandingByTag(kListTag).blocks, 0u);
}

TEST_F(NblTest, DataBufferIsInPlaceWhenContiguousElseCopied)
{
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool_, 0, 0, mdl1_, 4, 40);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    UCHAR storage[40];
    // The first 12 bytes lie in the first MDL: a pointer into it.
    EXPECT_EQ(NdisGetDataBuffer(nb, 12, storage, 1, 0), first_ + 4);
    EXPECT_EQ(NdisGetDataBuffer(nb, 12, nullptr, 1, 0), first_ + 4);
    // 20 bytes span both: copied, or refused without storage.
    EXPECT_EQ(NdisGetDataBuffer(nb, 20, storage, 1, 0), storage);
    EXPECT_EQ(storage[0], 4);
    EXPECT_EQ(storage[19], 23);
    EXPECT_EQ(NdisGetDataBuffer(nb, 20, nullptr, 1, 0), nullptr);
    // More than the NET_BUFFER holds: nothing.
    EXPECT_EQ(NdisGetDataBuffer(nb, 41, storage, 1, 0), nullptr);
    // An alignment the data does not have: copied.
    EXPECT_EQ(NdisGetDataBuffer(nb, 8, storage, 8, 0), storage);
    NdisFreeNetBufferList(nbl);
}

TEST_F(NblTest, RetreatUsesUnusedSpaceThenAddsAnMdlAndAdvanceFreesIt)
{
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool_, 0, 0, mdl1_, 20, 8);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    // Within the current MDL.
    ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, 2, 0, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 18u);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), mdl2_);
    // Into the earlier MDL of the chain.
    ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, 10, 0, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 8u);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), mdl1_);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 20u);
    // Further than the chain has room for: NDIS puts an MDL in front.
    ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, 14, 2, nullptr), NDIS_STATUS_SUCCESS);
    PMDL added = NET_BUFFER_FIRST_MDL(nb);
    EXPECT_NE(added, mdl1_);
    EXPECT_EQ(added->Next, mdl1_);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 34u);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), added);
    EXPECT_EQ(MmGetMdlByteCount(added) - NET_BUFFER_CURRENT_MDL_OFFSET(nb), 6u);
    EXPECT_EQ(sim::pool::OutstandingByTag(kRetreatTag).blocks, 1u);
    // The header written in front, then the original bytes 0..27.
    PUCHAR header = static_cast<PUCHAR>(NdisGetDataBuffer(nb, 6, nullptr, 1, 0));
    ASSERT_NE(header, nullptr);
    memset(header, 0xEE, 6);
    std::vector<UCHAR> bytes = Read(nb);
    ASSERT_EQ(bytes.size(), 34u);
    EXPECT_EQ(bytes[5], 0xEE);
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[33], 27);

    // Advancing past the added MDL gives it back.
    NdisAdvanceNetBufferDataStart(nb, 26, TRUE, nullptr);
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), mdl1_);
    EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 20u);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), mdl2_);
    EXPECT_EQ(sim::pool::OutstandingByTag(kRetreatTag).blocks, 0u);
    EXPECT_THAT(Read(nb), ElementsAre(20, 21, 22, 23, 24, 25, 26, 27));
    NdisFreeNetBufferList(nbl);
}

TEST_F(NblTest, RetreatFailsWithoutMemory)
{
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool_, 0, 0, mdl1_, 0, 8);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    sim::verifier::FailAllocationsWithTag(kRetreatTag, 1);
    EXPECT_EQ(NdisRetreatNetBufferDataStart(nb, 4, 0, nullptr), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 8u);
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), mdl1_);
    NdisFreeNetBufferList(nbl);
}

TEST_F(NblTest, SeparateBuffersAndContexts)
{
    NET_BUFFER_POOL_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1,
                         NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1};
    parameters.PoolTag = sim::pool::MakeTag("TTnb");
    NDIS_HANDLE buffers = NdisAllocateNetBufferPool(nullptr, &parameters);
    ASSERT_NE(buffers, nullptr);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(pool_, 32, 16);
    ASSERT_NE(nbl, nullptr);
    EXPECT_EQ(NET_BUFFER_LIST_FIRST_NB(nbl), nullptr);
    EXPECT_EQ(NET_BUFFER_LIST_CONTEXT_DATA_SIZE(nbl), 32u);
    memset(NET_BUFFER_LIST_CONTEXT_DATA_START(nbl), 0xAB, 32);
    ASSERT_EQ(NdisAllocateNetBufferListContext(nbl, 8, 0, kListTag), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NET_BUFFER_LIST_CONTEXT_DATA_SIZE(nbl), 8u);
    NdisFreeNetBufferListContext(nbl, 8);
    EXPECT_EQ(*static_cast<PUCHAR>(NET_BUFFER_LIST_CONTEXT_DATA_START(nbl)), 0xAB);

    PNET_BUFFER a = NdisAllocateNetBuffer(buffers, mdl1_, 0, 16);
    PNET_BUFFER b = NdisAllocateNetBuffer(buffers, mdl2_, 0, 32);
    NET_BUFFER_LIST_FIRST_NB(nbl) = a;
    NET_BUFFER_NEXT_NB(a) = b;
    EXPECT_EQ(Read(b).size(), 32u);
    NdisFreeNetBuffer(a);
    NdisFreeNetBuffer(b);
    NdisFreeNetBufferList(nbl);
    NdisFreeNetBufferPool(buffers);
}

TEST_F(NblTest, MisusesAreReported)
{
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool_, 0, 0, mdl1_, 0, 16);
    Recorder recorder;
    // The NET_BUFFER allocated with its list is freed with the list.
    NdisFreeNetBuffer(NET_BUFFER_LIST_FIRST_NB(nbl));
    // A pool with a list still allocated.
    NdisFreeNetBufferListPool(pool_);
    pool_ = nullptr;
    // A list and a NET_BUFFER from a pool made without fAllocateNetBuffer.
    NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                         NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    parameters.PoolTag = kListTag;
    NDIS_HANDLE plain = NdisAllocateNetBufferListPool(nullptr, &parameters);
    EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(plain, 0, 0, mdl1_, 0, 16), nullptr);
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 3u);
    std::vector<std::string> messages;
    for (const auto& violation : recorder.Violations())
        messages.push_back(violation.message);
    EXPECT_THAT(messages[0], ::testing::HasSubstr("allocated with its list"));
    EXPECT_THAT(messages[1], ::testing::HasSubstr("1 lists of the pool not freed"));
    EXPECT_THAT(messages[2], ::testing::HasSubstr("without fAllocateNetBuffer"));
    NdisFreeNetBufferListPool(plain);
    // The list outlived its pool (as the fault above left it); its memory goes with the test.
    sim::pool::BlockInfo info = *sim::pool::FindBlock(nbl);
    ExFreePoolWithTag(nbl, info.tag);
}

TEST_F(NblTest, PoolParametersAreChecked)
{
    NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, 8};
    EXPECT_EQ(NdisAllocateNetBufferListPool(nullptr, &parameters), nullptr);
    parameters.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    sim::ndis::FailNext(sim::ndis::Call::AllocateNetBufferListPool, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(NdisAllocateNetBufferListPool(nullptr, &parameters), nullptr);
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &parameters);
    EXPECT_NE(pool, nullptr);
    NdisFreeNetBufferListPool(pool);
}

} // namespace

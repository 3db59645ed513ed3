// The shared routines the filter links: the registry value readers, the completion routine of
// synchronous requests and the fixed-time sleep; and AddDevice when the driver key is out of reach.
#include "flt_fixture.h"

#include "common/vtcommon.h"

namespace flttest
{
namespace
{

using sim::pnp::Node;

// Each test gets a simulated kernel with one registry key, opened through the handle that the
// shared routines read from. Set writes to the same key by path, so a value can change while the
// handle stays open.
class SharedRoutineTest : public ::testing::Test
{
  protected:
    SharedRoutineTest()
    {
        sim::registry::CreateKey(kKey);
        UNICODE_STRING path = Counted(keyPath_);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                                   nullptr);
        EXPECT_EQ(ZwOpenKey(&key_, KEY_READ, &attributes), STATUS_SUCCESS);
    }
    ~SharedRoutineTest() override { ZwClose(key_); }
    void Set(const char16_t* name, ULONG type, std::vector<UCHAR> data)
    {
        sim::registry::SetValue(kKey, name, type, data.data(), data.size());
    }
    static constexpr std::u16string_view kKey = u"\\REGISTRY\\MACHINE\\SOFTWARE\\FilterTest";
    // Declared first so that it exists before the constructor creates the key and is still there
    // when the destructor closes the handle.
    sim::Kernel kernel_;
    std::u16string keyPath_{kKey};
    HANDLE key_ = nullptr;
};

struct DwordCase
{
    const char* what;
    ULONG type;
    std::vector<UCHAR> data;
    ULONG expected;
};

class DwordTest : public SharedRoutineTest, public ::testing::WithParamInterface<DwordCase>
{
};

TEST_P(DwordTest, FirstFourDataBytesWhateverTheType)
{
    Set(u"Value", GetParam().type, GetParam().data);
    // A marker that no case expects, so a reader that reports success without storing a number is
    // caught, the empty value included.
    ULONG value = 0xDEADBEEF;
    for (ULONG tag : {0u, (ULONG)'MDTV'})
    {
        EXPECT_EQ(SERUTL_QueryRegistryDword(key_, u"Value", NonPagedPoolNx, tag, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, GetParam().expected);
    }
}

// The bytes are read in little-endian order: the string "12" is stored as 31 00 32 00 and gives
// 0x00320031. Two bytes are filled up with zeros to 0x0201, no data gives 0 with success, and of
// 3000 bytes the first four count.
INSTANTIATE_TEST_SUITE_P(
    Types, DwordTest,
    ::testing::Values(DwordCase{"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
                      DwordCase{"string", REG_SZ, {'1', 0, '2', 0, 0, 0}, 0x00320031},
                      DwordCase{"two_bytes", REG_BINARY, {0x01, 0x02}, 0x0201},
                      DwordCase{"empty", REG_BINARY, {}, 0},
                      DwordCase{"long_binary", REG_BINARY, std::vector<UCHAR>(3000, 0x11), 0x11111111}),
    [](const ::testing::TestParamInfo<DwordCase>& info) { return info.param.what; });

TEST_F(SharedRoutineTest, MissingValueLeavesTheDefault)
{
    ULONG value = 7;
    EXPECT_EQ(SERUTL_QueryRegistryDword(key_, u"Missing", NonPagedPool, 0, &value),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 7u);
    // Starts as a pointer that is not null, to show that the failing query itself clears it; the
    // number reader instead leaves the caller's value alone.
    PKEY_VALUE_FULL_INFORMATION record = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(1);
    EXPECT_EQ(SERUTL_QueryRegistryValue(key_, u"Missing", NonPagedPool, 0, &record),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(record, nullptr);
}

TEST_F(SharedRoutineTest, ValueThatGrowsBetweenQueriesIsReadAgain)
{
    Set(u"Value", REG_BINARY, std::vector<UCHAR>(100, 0x22));
    int queries = 0;
    // The hook lengthens the value just before the second query is answered. A buffer sized for
    // the 100 bytes of the first answer is then too small for 500, so a third query is needed.
    sim::registry::SetOperationHook(
        [&](sim::registry::Operation op, std::u16string_view, std::u16string_view name)
        {
            if (op == sim::registry::Operation::QueryValue && name == u"Value" && ++queries == 2)
            {
                std::vector<UCHAR> longer(500, 0x33);
                sim::registry::SetValue(kKey, u"Value", REG_BINARY, longer.data(), longer.size());
            }
            return STATUS_SUCCESS;
        });
    PKEY_VALUE_FULL_INFORMATION record = nullptr;
    EXPECT_EQ(SERUTL_QueryRegistryValue(key_, u"Value", NonPagedPool, 0, &record), STATUS_SUCCESS);
    // The hook refers to the local counter, so it is taken off before the test returns.
    sim::registry::SetOperationHook({});
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(queries, 3);
    EXPECT_EQ(record->DataLength, 500u);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(record)[record->DataOffset + 499], 0x33);
    ExFreePool(record);
}

TEST_F(SharedRoutineTest, NoMemoryLeavesNothingAllocated)
{
    Set(u"Value", REG_DWORD, {1, 0, 0, 0});
    sim::verifier::FailAllocationsWithTag('MDTV', 1);
    PKEY_VALUE_FULL_INFORMATION record = nullptr;
    EXPECT_EQ(SERUTL_QueryRegistryValue(key_, u"Value", NonPagedPool, 'MDTV', &record), STATUS_NO_MEMORY);
    EXPECT_EQ(record, nullptr);
}

TEST_F(SharedRoutineTest, SleepLastsItsTimeOnTheMachineClock)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE); // created signalled, as devices keep it
    LONGLONG start = sim::clock::SinceBoot();
    // A negative time is relative: three tenths of a second from now. The event starts signalled,
    // so the sleep has to reset it before waiting or it would return at once.
    USBUTL_Sleep(&event, -3 * sim::clock::kSecond / 10);
    EXPECT_EQ(sim::clock::SinceBoot() - start, 3 * sim::clock::kSecond / 10);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(SharedRoutineTest, SyncCompletionHandsTheIrpBackToItsSender)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // This status stops further completion, so the request stays with its sender, which the event
    // wakes. Device and request are null here: the routine may use its context alone.
    EXPECT_EQ(USBREQ_SyncCompletion(nullptr, nullptr, &event), STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

// ----- AddDevice without its driver key

TEST_F(FilterTest, DeviceWithoutDriverKeyFailsAddDevice)
{
    // Set up by hand with its drivers but no setup class, so it never got a driver key.
    std::u16string key = std::u16string(sim::registry::kEnum) + u"\\ROOT\\FLTMODEM\\0000";
    sim::registry::CreateKey(key);
    sim::registry::SetString(key, u"Service", kCompositeService);
    sim::registry::SetMultiString(key, u"LowerFilters", {kUsbService, kFilterService});
    Node node = sim::pnp::PlugRootDevice(Description({}));
    // Plugging still returns a node; the failure shows in its state, and the status of AddDevice
    // becomes its problem code.
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(sim::pnp::DriverKeyPath(node), u"");
    EXPECT_EQ(sim::pnp::State(node), sim::pnp::NodeState::Failed);
    EXPECT_EQ(sim::pnp::Problem(node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(FilterDeviceOf(node), nullptr);
}

} // namespace
} // namespace flttest

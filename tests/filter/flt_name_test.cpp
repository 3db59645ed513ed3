// Friendly name of the composite device: kept, composed and written into the device's instance
// key, and answered as the parent name.
#include "flt_fixture.h"

#include <memory>

namespace flttest
{
namespace
{

using sim::pnp::Node;

// The tests compare two views of the name: what the filter answers to a request sent to the top of
// the stack, and what the registry holds under the device's instance key. The helpers keep no
// state, so a test can call them again after a restart or a registry change.
class NameTest : public FilterTest
{
  protected:
    // The parent-name answer, as the function drivers ask for it (1024 bytes of output).
    static std::pair<NTSTATUS, std::u16string> ParentName(PDEVICE_OBJECT target, ULONG outputLength = 1024)
    {
        // At least two bytes are allocated so that data() is a real pointer even for an output
        // length of 0; the request still carries the caller's length.
        std::vector<UCHAR> buffer(std::max<ULONG>(outputLength, 2), 0);
        IoctlResult result = Ioctl(target, IOCTL_VTDEV_GET_PARENT_NAME, buffer.data(), 0, outputLength);
        // The length comes from the byte count of the answer, not from a zero in the buffer, so a
        // terminating zero in the answer would show as an extra character. A count of 0 gives an
        // empty name.
        std::u16string name((const char16_t*)buffer.data(), result.information / sizeof(char16_t));
        return {result.status, name};
    }
    static std::optional<std::u16string> RegistryName(Node node)
    {
        return sim::registry::GetString(sim::pnp::EnumKeyPath(node), u"FriendlyName");
    }
    static std::u16string DriverKeyNumber(Node node)
    {
        std::u16string path = sim::pnp::DriverKeyPath(node);
        // Keeps what follows the last backslash of the path, the part that a composed name shows
        // in parentheses.
        return path.substr(path.rfind(u'\\') + 1);
    }
    // The raw value of FriendlyName: written with its terminating zero.
    static std::vector<UCHAR> RawName(Node node)
    {
        std::optional<sim::registry::Value> value =
            sim::registry::GetValue(sim::pnp::EnumKeyPath(node), u"FriendlyName");
        return value ? value->data : std::vector<UCHAR>{};
    }
};

TEST_F(NameTest, ExistingFriendlyNameIsKeptAndAnswered)
{
    Node node = Plug({.friendlyName = u"My Modem"});
    ASSERT_NE(node, nullptr);
    auto [status, name] = ParentName(TopOf(node));
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(name, u"My Modem");
    EXPECT_EQ(RegistryName(node), u"My Modem");
}

TEST_F(NameTest, MissingFriendlyNameIsComposedAndWritten)
{
    Node node = Plug({.description = u"USB Composite Device"});
    ASSERT_NE(node, nullptr);
    std::u16string expected = u"USB Composite Device (" + DriverKeyNumber(node) + u")";
    auto [status, name] = ParentName(TopOf(node));
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(name, expected);
    std::vector<UCHAR> raw = RawName(node);
    // The size is asserted first because an absent value gives an empty vector, and the checks
    // below index back from its end.
    ASSERT_EQ(raw.size(), (expected.size() + 1) * sizeof(char16_t));
    EXPECT_EQ(raw[raw.size() - 1], 0);
    EXPECT_EQ(raw[raw.size() - 2], 0);
    EXPECT_EQ(RegistryName(node), expected);

    // The next arrival finds the name and leaves it alone.
    ASSERT_EQ(sim::pnp::RemoveDevice(node), STATUS_SUCCESS);
    // With the description changed, a name composed afresh would differ from the stored one.
    sim::registry::SetString(sim::pnp::EnumKeyPath(node), u"DeviceDesc", u"Another Description");
    ASSERT_EQ(sim::pnp::StartDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(ParentName(TopOf(node)).second, expected);
    EXPECT_EQ(RegistryName(node), expected);
}

TEST_F(NameTest, ShortOutputIsRefused)
{
    Node node = Plug({.friendlyName = u"My Modem"});
    ASSERT_NE(node, nullptr);
    // "My Modem" is 8 characters or 16 bytes: 15 is one byte short and 16 is enough, because the
    // answer carries no terminating zero.
    auto [status, name] = ParentName(TopOf(node), 15);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(name.empty());
    EXPECT_EQ(ParentName(TopOf(node), 16).first, STATUS_SUCCESS);
}

TEST_F(NameTest, OnlyRevisionIdsWriteNothing)
{
    Node node = Plug({.hardwareIds = {u"ROOT\\FLTMODEM&REV_0318", u"ROOT\\FLTMODEM&REV_0001"}});
    ASSERT_NE(node, nullptr);
    // The missing registry value does not mean a missing name: the composed one is still answered
    // from memory.
    EXPECT_EQ(RegistryName(node), std::nullopt);
    EXPECT_EQ(ParentName(TopOf(node)).second, u"USB Composite Device (" + DriverKeyNumber(node) + u")");
}

TEST_F(NameTest, InstanceWithoutDriverValueIsSkipped)
{
    // Another instance of the same model, never installed, enumerates first.
    std::u16string enumerator = std::u16string(sim::registry::kEnum) + u"\\ROOT\\FLTMODEM";
    // This key has a description but no Driver value, so the name has to go past it to instance
    // 0001.
    sim::registry::CreateKey(enumerator + u"\\0000");
    sim::registry::SetString(enumerator + u"\\0000", u"DeviceDesc", u"Never installed");
    Node node = Plug({.instanceId = u"0001"});
    ASSERT_NE(node, nullptr);
    std::u16string expected = u"USB Composite Device (" + DriverKeyNumber(node) + u")";
    EXPECT_EQ(RegistryName(node), expected);
    EXPECT_EQ(sim::registry::GetString(enumerator + u"\\0000", u"FriendlyName"), std::nullopt);
}

TEST_F(NameTest, LongExistingNameIsCutInTheAnswerAndKeptInTheRegistry)
{
    std::u16string longName(600, u'n');
    Node node = Plug({.friendlyName = longName});
    ASSERT_NE(node, nullptr);
    auto [status, name] = ParentName(TopOf(node));
    EXPECT_EQ(status, STATUS_SUCCESS);
    // 511 characters take 1022 bytes and the output has room for 1024, so the cut does not come
    // from the request's length.
    EXPECT_EQ(name, std::u16string(511, u'n'));
    EXPECT_EQ(RegistryName(node), longName);
}

TEST_F(NameTest, LongDescriptionIsCutToTheArea)
{
    std::u16string description(510, u'd');
    Node node = Plug({.description = description});
    ASSERT_NE(node, nullptr);
    auto [status, name] = ParentName(TopOf(node));
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(name.size(), 511u);
    // 510 characters and the space make 511, so the parentheses and the number are lost.
    EXPECT_EQ(name, description + u" ");
}

// Direct calls on a scratch extension, for what a plugged device cannot show.
TEST_F(NameTest, UnreadableDriverKeyNameGivesEmptyParenthesesAndWritesNothing)
{
    Node node = Plug({.friendlyName = u"Kept"});
    ASSERT_NE(node, nullptr);
    std::u16string key = sim::pnp::EnumKeyPath(node);
    // The values go only after the start, which had a name to keep; the direct call then meets a
    // key without name or driver.
    sim::registry::DeleteValue(key, u"FriendlyName");
    sim::registry::DeleteValue(key, u"Driver");
    auto scratch = std::make_unique<FilterDeviceExtension>();
    FLT_EnsureFriendlyName(scratch.get(), sim::pnp::Pdo(node));
    EXPECT_EQ(std::u16string((const char16_t*)scratch->FriendlyName), u"USB Composite Device ()");
    EXPECT_EQ(RegistryName(node), std::nullopt);
}

TEST_F(NameTest, UnreadableDescriptionLeavesNoName)
{
    Node node = Plug({.friendlyName = u"Kept"});
    ASSERT_NE(node, nullptr);
    std::u16string key = sim::pnp::EnumKeyPath(node);
    sim::registry::DeleteValue(key, u"FriendlyName");
    sim::registry::DeleteValue(key, u"DeviceDesc");
    auto scratch = std::make_unique<FilterDeviceExtension>();
    FLT_EnsureFriendlyName(scratch.get(), sim::pnp::Pdo(node));
    // A missing driver key only empties the parentheses, but without a description nothing is
    // composed at all.
    EXPECT_EQ(scratch->FriendlyName[0], 0);
    EXPECT_EQ(RegistryName(node), std::nullopt);
}

} // namespace
} // namespace flttest

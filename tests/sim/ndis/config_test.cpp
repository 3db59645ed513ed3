// NDIS configuration over the adapter's driver key: every parameter type read from values that
// are present, absent and of the wrong type (integers also from decimal and hexadecimal text),
// writes read back, the parameters owned by the handle and freed when it closes, the network
// address, the driver's Parameters key, and the ways an open fails.
#include <gmock/gmock.h>

#include "ndis_fixture.h"
#include "sim/kernel/pool.h"

namespace {

using namespace ndistest;
using ::testing::ElementsAre;

// The ownership test counts pool blocks by this tag and the out-of-memory test fails an allocation
// made with it, so it has to equal the tag the configuration code allocates under.
constexpr ULONG kConfigTag = sim::pool::MakeTag("NDcf");

// The handle picks the key that opens: a miniport handle gives the adapter's driver key, a driver
// handle the service's Parameters key. Everything not set here stays zero, Flags included, so the
// open cases can start from a good object and spoil a single field.
NDIS_CONFIGURATION_OBJECT ConfigObject(NDIS_HANDLE handle)
{
    NDIS_CONFIGURATION_OBJECT object{};
    object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                     NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
    object.NdisHandle = handle;
    return object;
}

// Values past the room a read keeps in place (256 bytes with the record's header): read in full.
std::u16string LongText() { return std::u16string(300, u'x') + u"end"; }
// The product is cut to a byte: index 36 gives 252, index 37 gives 259 - 256 = 3. As 7 is odd, the
// pattern repeats after 256 bytes and not sooner, so a read that is cut short or shifted by a
// smaller distance compares unequal.
std::vector<UCHAR> LongBlob()
{
    std::vector<UCHAR> blob(1000);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = (UCHAR)(i * 7);
    return blob;
}

// Plugs an adapter whose driver key already holds the values the tests read. A constructor cannot
// use ASSERT, so a failed plug leaves miniport_ null and every test checks it before doing
// anything else.
class ConfigTest : public NdisTest {
protected:
    ConfigTest()
    {
        // Built piece by piece because a literal with an inner NUL would convert only up to that
        // NUL. The result is 3 + 1 + 3 + 1 = 8 characters and has to stay equal to MultiText().
        std::u16string multi = u"one";
        multi.push_back(u'\0');
        multi += u"two";
        multi.push_back(u'\0');
        adapter_ = Plug(u"ndis620", u"NDISTEST",
                        {Dword(u"Dword", 42), Text(u"Decimal", u"1234"), Text(u"Hex", u"1F"), Text(u"HexPrefixed", u"0x2a"),
                         Text(u"Words", u"hello"), Text(u"Expand", u"%SystemRoot%", REG_EXPAND_SZ),
                         Binary(u"Blob", {1, 2, 3}), Text(u"Multi", multi, REG_MULTI_SZ),
                         Text(u"NetworkAddress", u"02-50-F3-00-00-07"), Text(u"Long", LongText()),
                         Binary(u"LongBlob", LongBlob())});
        miniport_ = adapter_ ? MiniportOf(adapter_) : nullptr;
        // The scope needs the driver object, which is known only after the plug, hence an optional
        // filled here. It then covers the whole test body, which is what lets the ownership test
        // count blocks by driver.
        if (miniport_)
            scope_.emplace(miniport_->fdo->DriverObject);
    }

    // The caller closes the handle. EXPECT is used because ASSERT needs a function that returns
    // void; after a failure the caller gets null, as long as the open cleared it.
    NDIS_HANDLE Open()
    {
        NDIS_CONFIGURATION_OBJECT object = ConfigObject(miniport_->handle);
        NDIS_HANDLE handle = nullptr;
        EXPECT_EQ(NdisOpenConfigurationEx(&object, &handle), NDIS_STATUS_SUCCESS);
        return handle;
    }

    sim::ndis::Adapter* adapter_;
    Miniport* miniport_;
    // The calls are the miniport's.
    std::optional<sim::verifier::DriverScope> scope_;
};

// Trailing fields a case leaves out are zero or empty. The field that matches returnedType is the
// one compared; in a failing case neither returnedType nor the data is looked at.
struct ReadCase {
    const char* name;
    const char16_t* keyword;
    NDIS_PARAMETER_TYPE type;
    NDIS_STATUS status;
    // May differ from the type asked for: a REG_DWORD read as NdisParameterHexInteger comes back
    // as NdisParameterInteger, while text read that way keeps the hexadecimal type.
    NDIS_PARAMETER_TYPE returnedType;
    ULONG integer;             // integer reads
    std::u16string text;       // string reads
    std::vector<UCHAR> binary; // binary reads
};

class ConfigReadTest : public ConfigTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ConfigReadTest, ReadsEachTypeAsNdisDoes)
{
    ASSERT_NE(miniport_, nullptr);
    const ReadCase& c = GetParam();
    NDIS_HANDLE config = Open();
    ASSERT_NE(config, nullptr);
    UNICODE_STRING keyword;
    RtlInitUnicodeString(&keyword, c.keyword);
    // Starts as a value no case expects, so a read that left the status unwritten would fail the
    // comparison.
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
    NdisReadConfiguration(&status, &parameter, config, &keyword, c.type);
    EXPECT_EQ(status, c.status);
    if (c.status == NDIS_STATUS_SUCCESS)
    {
        ASSERT_NE(parameter, nullptr);
        EXPECT_EQ(parameter->ParameterType, c.returnedType);
        if (c.returnedType == NdisParameterInteger || c.returnedType == NdisParameterHexInteger)
        {
            EXPECT_EQ(parameter->ParameterData.IntegerData, c.integer);
        }
        else if (c.returnedType == NdisParameterBinary)
        {
            auto* bytes = static_cast<PUCHAR>(parameter->ParameterData.BinaryData.Buffer);
            // Length counts bytes, so it serves directly as the end of the range. For LongBlob
            // this compares all 1000 of them.
            EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + parameter->ParameterData.BinaryData.Length), c.binary);
        }
        else
        {
            // Length is in bytes and leaves out the terminator: "hello" has Length 10, so 5
            // characters are compared and Buffer[5] must be NUL. The multi-string has Length 16,
            // its own NULs included, and still needs one more NUL at index 8.
            const NDIS_STRING& string = parameter->ParameterData.StringData;
            EXPECT_EQ(std::u16string(string.Buffer, string.Length / sizeof(WCHAR)), c.text);
            EXPECT_EQ(string.Buffer[string.Length / sizeof(WCHAR)], u'\0');
        }
    }
    else
    {
        // A failed read must not hand out a record along with the status.
        EXPECT_EQ(parameter, nullptr);
    }
    // The parameter's memory goes with the handle, so the close comes after the last look at it.
    NdisCloseConfiguration(config);
}

// The eight characters the fixture stores under Multi. The NUL after each string counts as data,
// so the expected value is built with explicit NULs instead of one literal.
std::u16string MultiText()
{
    std::u16string text = u"one";
    text.push_back(u'\0');
    return text + u"two" + std::u16string(1, u'\0');
}

// Text is read in the base that was asked for: "1234" gives 1234 as an integer but 0x1234 (4660)
// as hexadecimal, with or without a 0x prefix on the text. "1F" read as decimal stops at the F and
// gives 1 with success, not a failure. REG_EXPAND_SZ counts as a string and comes back unexpanded.
// A value of an unsuitable type and an absent value fail with the same status, so a caller cannot
// tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigReadTest,
    ::testing::Values(
        ReadCase{"DwordAsInteger", u"Dword", NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 42},
        ReadCase{"DwordAsHex", u"Dword", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 42},
        ReadCase{"DecimalText", u"Decimal", NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 1234},
        ReadCase{"DecimalTextAsHex", u"Decimal", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger,
                 0x1234},
        ReadCase{"HexText", u"Hex", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0x1F},
        ReadCase{"HexTextWithPrefix", u"HexPrefixed", NdisParameterHexInteger, NDIS_STATUS_SUCCESS,
                 NdisParameterHexInteger, 0x2A},
        ReadCase{"HexTextAsDecimalStopsAtTheLetter", u"Hex", NdisParameterInteger, NDIS_STATUS_SUCCESS,
                 NdisParameterInteger, 1},
        ReadCase{"String", u"Words", NdisParameterString, NDIS_STATUS_SUCCESS, NdisParameterString, 0, u"hello"},
        ReadCase{"ExpandString", u"Expand", NdisParameterString, NDIS_STATUS_SUCCESS, NdisParameterString, 0,
                 u"%SystemRoot%"},
        ReadCase{"MultiString", u"Multi", NdisParameterMultiString, NDIS_STATUS_SUCCESS, NdisParameterMultiString, 0,
                 MultiText()},
        ReadCase{"Binary", u"Blob", NdisParameterBinary, NDIS_STATUS_SUCCESS, NdisParameterBinary, 0, {}, {1, 2, 3}},
        ReadCase{"LongString", u"Long", NdisParameterString, NDIS_STATUS_SUCCESS, NdisParameterString, 0, LongText()},
        ReadCase{"LongBinary", u"LongBlob", NdisParameterBinary, NDIS_STATUS_SUCCESS, NdisParameterBinary, 0, {},
                 LongBlob()},
        ReadCase{"BinaryAsInteger", u"Blob", NdisParameterInteger, NDIS_STATUS_FAILURE},
        ReadCase{"DwordAsString", u"Dword", NdisParameterString, NDIS_STATUS_FAILURE},
        ReadCase{"DwordAsBinary", u"Dword", NdisParameterBinary, NDIS_STATUS_FAILURE},
        ReadCase{"StringAsMultiString", u"Words", NdisParameterMultiString, NDIS_STATUS_FAILURE},
        ReadCase{"StringAsBinary", u"Words", NdisParameterBinary, NDIS_STATUS_FAILURE},
        ReadCase{"AbsentInteger", u"Missing", NdisParameterInteger, NDIS_STATUS_FAILURE},
        ReadCase{"AbsentString", u"Missing", NdisParameterString, NDIS_STATUS_FAILURE},
        ReadCase{"AbsentBinary", u"Missing", NdisParameterBinary, NDIS_STATUS_FAILURE}),
    [](const auto& info) { return info.param.name; });

// Three types are written through one handle, then checked twice: in the registry directly, and
// for the binary value through the same handle.
TEST_F(ConfigTest, WritesReadBackAndLandInTheDriverKey)
{
    ASSERT_NE(miniport_, nullptr);
    NDIS_HANDLE config = Open();
    UNICODE_STRING number = RTL_CONSTANT_STRING(u"Written"), text = RTL_CONSTANT_STRING(u"WrittenText"),
                   blob = RTL_CONSTANT_STRING(u"WrittenBlob");
    NDIS_CONFIGURATION_PARAMETER value{};
    NDIS_STATUS status;
    value.ParameterType = NdisParameterInteger;
    value.ParameterData.IntegerData = 77;
    NdisWriteConfiguration(&status, config, &number, &value);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    // One parameter structure serves all three writes. ParameterData is a union, so the type and
    // its matching member have to be set together before each call.
    value.ParameterType = NdisParameterString;
    value.ParameterData.StringData = RTL_CONSTANT_STRING(u"control file");
    NdisWriteConfiguration(&status, config, &text, &value);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    UCHAR bytes[] = {9, 8, 7, 6};
    value.ParameterType = NdisParameterBinary;
    value.ParameterData.BinaryData = {sizeof bytes, bytes};
    NdisWriteConfiguration(&status, config, &blob, &value);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);

    // Looked up while the handle is still open, which shows that a write reaches the key at once
    // and does not wait for the close.
    std::u16string key = sim::pnp::DriverKeyPath(node_);
    EXPECT_EQ(sim::registry::GetDword(key, u"Written"), 77u);
    EXPECT_EQ(sim::registry::GetString(key, u"WrittenText"), u"control file");
    EXPECT_EQ(sim::registry::GetValue(key, u"WrittenBlob")->data, std::vector<UCHAR>(bytes, bytes + 4));

    // Reading through the handle that wrote the value shows it does not work from a copy of the
    // key taken at the open.
    PNDIS_CONFIGURATION_PARAMETER read = nullptr;
    NdisReadConfiguration(&status, &read, config, &blob, NdisParameterBinary);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read->ParameterData.BinaryData.Length, 4u);
    NdisCloseConfiguration(config);
}

TEST_F(ConfigTest, ParametersBelongToTheHandleAndGoWithIt)
{
    ASSERT_NE(miniport_, nullptr);
    // Starting from zero makes the later counts absolute, and shows that plugging the adapter left
    // no configuration handle open.
    EXPECT_EQ(sim::pool::OutstandingByTag(kConfigTag).blocks, 0u);
    NDIS_HANDLE config = Open();
    UNICODE_STRING keyword = RTL_CONSTANT_STRING(u"Words");
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER parameter;
    // The same keyword is read three times on purpose: each read allocates a record of its own, so
    // the earlier pointers are not reused.
    for (int i = 0; i < 3; ++i)
        NdisReadConfiguration(&status, &parameter, config, &keyword, NdisParameterString);
    EXPECT_EQ(sim::pool::OutstandingByTag(kConfigTag).blocks, 4u); // the handle and three parameters
    // At least 4, not exactly 4, because the driver may hold blocks of its own under other tags.
    EXPECT_EQ(sim::pool::OutstandingByDriver(miniport_->fdo->DriverObject).blocks >= 4, true);
    // The one close has to free the handle's block and all three parameters; nothing in the test
    // frees a parameter by itself.
    NdisCloseConfiguration(config);
    EXPECT_EQ(sim::pool::OutstandingByTag(kConfigTag).blocks, 0u);
}

TEST_F(ConfigTest, NoMemoryForAParameterIsResources)
{
    ASSERT_NE(miniport_, nullptr);
    NDIS_HANDLE config = Open();
    UNICODE_STRING keyword = RTL_CONSTANT_STRING(u"Blob");
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER parameter;
    // Armed after the open, since the handle's own block has the same tag and would otherwise be
    // the one to fail. The count of 1 is used up by the first read, so the second succeeds and
    // shows that the handle survives a failed allocation.
    sim::verifier::FailAllocationsWithTag(kConfigTag, 1);
    NdisReadConfiguration(&status, &parameter, config, &keyword, NdisParameterBinary);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    NdisReadConfiguration(&status, &parameter, config, &keyword, NdisParameterBinary);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    NdisCloseConfiguration(config);
}

// The text "02-50-F3-00-00-07" becomes six bytes, one for each pair of hexadecimal digits, with
// the dashes dropped.
TEST_F(ConfigTest, NetworkAddressIsReadAsBytes)
{
    ASSERT_NE(miniport_, nullptr);
    NDIS_HANDLE config = Open();
    NDIS_STATUS status;
    PVOID address = nullptr;
    UINT length = 0;
    NdisReadNetworkAddress(&status, &address, &length, config);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    auto* bytes = static_cast<PUCHAR>(address);
    EXPECT_THAT(std::vector<UCHAR>(bytes, bytes + length), ElementsAre(0x02, 0x50, 0xF3, 0x00, 0x00, 0x07));
    NdisCloseConfiguration(config);

    // A malformed address is refused.
    sim::registry::SetString(sim::pnp::DriverKeyPath(node_), u"NetworkAddress", u"02-5");
    // Opened afresh after the value was changed. length still holds 6 from the first read, so the
    // 0 expected below shows that a failing read writes it.
    config = Open();
    NdisReadNetworkAddress(&status, &address, &length, config);
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(length, 0u);
    NdisCloseConfiguration(config);
}

// The same open call with the driver's handle in place of the miniport's leads to the service's
// Parameters key.
TEST_F(ConfigTest, DriverHandleOpensTheParametersKey)
{
    ASSERT_NE(miniport_, nullptr);
    NDIS_CONFIGURATION_OBJECT object = ConfigObject(sim::ndis::DriverHandle(u"ndis620"));
    NDIS_HANDLE config = nullptr;
    ASSERT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_SUCCESS);
    UNICODE_STRING keyword = RTL_CONSTANT_STRING(u"DriverWide");
    NDIS_CONFIGURATION_PARAMETER value{};
    value.ParameterType = NdisParameterInteger;
    value.ParameterData.IntegerData = 5;
    NDIS_STATUS status;
    NdisWriteConfiguration(&status, config, &keyword, &value);
    NdisCloseConfiguration(config);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    // Checked after the close, so the value must outlive the handle that wrote it.
    EXPECT_EQ(sim::registry::GetDword(std::u16string(sim::registry::kServices) + u"\\ndis620\\Parameters", u"DriverWide"),
              5u);
}

// edit spoils the object before the open and may be empty. An injected status of
// NDIS_STATUS_SUCCESS means nothing is injected, so the failure has to come from the object
// itself.
struct OpenCase {
    const char* name;
    std::function<void(NDIS_CONFIGURATION_OBJECT&)> edit;
    NDIS_STATUS injected;
    NDIS_STATUS expected;
};

class ConfigOpenTest : public ConfigTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ConfigOpenTest, OpenFails)
{
    ASSERT_NE(miniport_, nullptr);
    const OpenCase& c = GetParam();
    NDIS_CONFIGURATION_OBJECT object = ConfigObject(miniport_->handle);
    if (c.edit)
        c.edit(object);
    // Armed right before the open under test, once the fixture has plugged its adapter, so no
    // earlier open can use up the injected failure.
    if (c.injected != NDIS_STATUS_SUCCESS)
        sim::ndis::FailNext(sim::ndis::Call::OpenConfiguration, c.injected);
    // A non-null start value, so the null expected below proves that a failed open clears the
    // caller's handle.
    NDIS_HANDLE config = (NDIS_HANDLE)1;
    EXPECT_EQ(NdisOpenConfigurationEx(&object, &config), c.expected);
    EXPECT_EQ(config, nullptr);
}

// The first three cases each spoil one field of a good object. A size of 16 ends before Flags on a
// 64-bit build, where the 4-byte header is padded to 8 and the handle takes the next 8. Injected
// leaves the object alone and expects its own status back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigOpenTest,
    ::testing::Values(
        OpenCase{"WrongType", [](auto& o) { o.Header.Type = NDIS_OBJECT_TYPE_DEFAULT; }, NDIS_STATUS_SUCCESS,
                 NDIS_STATUS_FAILURE},
        OpenCase{"TooSmall", [](auto& o) { o.Header.Size = 16; }, NDIS_STATUS_SUCCESS, NDIS_STATUS_FAILURE},
        OpenCase{"FilterInstance", [](auto& o) { o.Flags = NDIS_CONFIG_FLAG_FILTER_INSTANCE_CONFIGURATION; },
                 NDIS_STATUS_SUCCESS, NDIS_STATUS_FAILURE},
        OpenCase{"Injected", nullptr, NDIS_STATUS_RESOURCES, NDIS_STATUS_RESOURCES}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigTest, AnUnknownHandleIsReported)
{
    ASSERT_NE(miniport_, nullptr);
    // Created before the calls because it has to see both violations: one from the open given the
    // address of a local variable as its handle, one from the read given that address as a
    // configuration handle. Both calls also have to return a failure.
    sim::verifier::Recorder recorder;
    int bogus = 0;
    NDIS_CONFIGURATION_OBJECT object = ConfigObject(&bogus);
    NDIS_HANDLE config = nullptr;
    EXPECT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_FAILURE);
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER parameter;
    UNICODE_STRING keyword = RTL_CONSTANT_STRING(u"Dword");
    NdisReadConfiguration(&status, &parameter, &bogus, &keyword, NdisParameterInteger);
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(recorder.Count(sim::verifier::Rule::ContractViolation), 2u);
}

} // namespace

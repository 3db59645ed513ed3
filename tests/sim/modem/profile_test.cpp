// The built-in profile and the profile text format: a full file, changes on top of the built-in
// modem, and errors that name their line.
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/modem/profile.h"

namespace sim::modem
{
namespace
{

TEST(Profile, BuiltInIsSound)
{
    const Profile p = BuiltInProfile();
    EXPECT_EQ(ValidateProfile(p), "");
    // The count is asserted, not just expected, because the lines below index the vector. Position
    // matters too: the test that changes the built-in modem finds the network function at index 3
    // again.
    ASSERT_EQ(p.functions.size(), 4u);
    EXPECT_EQ(p.functions[0].role, FunctionRole::AtPort);
    EXPECT_EQ(p.functions[1].role, FunctionRole::Diagnostics);
    EXPECT_EQ(p.functions[2].role, FunctionRole::Nmea);
    EXPECT_EQ(p.functions[3].role, FunctionRole::Network);
    EXPECT_EQ(p.functions[3].firstInterface, 4);
    EXPECT_EQ(p.functions[3].muxInterfaces, 3);
    EXPECT_FALSE(p.faults.any());
}

TEST(ProfileText, FullFile)
{
    // The text mixes the forms the parser has to accept: hex and decimal numbers, comments after
    // '#' and ';', lists split by commas or by spaces, and quoted and bare strings. There is no
    // base line, so the result holds just what is written here.
    const char* text = R"(
# a modem with an ECM network function and one port
name = test-modem
[device]
vendor_id = 0x1234
product_id = 4660      ; decimal
bcd_usb = 0x0300
max_packet_size0 = 9
speed = super
product = "Test #1_SN:00C0FFEE_X"
remote_wakeup = no
[function net]
role = network
shape = cdc-ecm
interface = 2
interrupt_packet = 8
mdlm = yes
mdlm_detail = 0x01, 0x04
mux_interfaces = 2
[function diag]
role = diagnostics
shape = vendor
interface = 0
interrupt = off
string = Diagnostics
[rpx]
service = 0 1.6
service = 1 2.0
malformed = drop
client_limit = 4
error_invalid_client = 0x30
framings = raw-ip rmux
[vendor]
feature0 = 2
signature = 0x41 0x42 0x43
[faults]
configuration = 0
num_interfaces = 255
omit_class = 0x13
)";
    std::string error;
    auto p = ParseProfile(text, &error);
    ASSERT_TRUE(p.has_value()) << error;
    EXPECT_EQ(p->name, "test-modem");
    EXPECT_EQ(p->device.vendorId, 0x1234);
    EXPECT_EQ(p->device.productId, 4660);
    EXPECT_EQ(p->device.bcdUsb, 0x0300);
    EXPECT_EQ(p->device.maxPacketSize0, 9);
    EXPECT_EQ(p->device.speed, UsbSpeed::Super);
    // Inside quotes a '#' is part of the value and does not start a comment.
    EXPECT_EQ(p->device.product, "Test #1_SN:00C0FFEE_X");
    EXPECT_FALSE(p->device.remoteWakeup);
    // Functions keep the order of the text and are not sorted by interface: net on interface 2
    // comes before diag on interface 0.
    ASSERT_EQ(p->functions.size(), 2u);
    const FunctionSpec& net = p->functions[0];
    EXPECT_EQ(net.shape, FunctionShape::CdcEcm);
    EXPECT_EQ(net.firstInterface, 2);
    EXPECT_EQ(net.interruptPacketSize, 8);
    EXPECT_TRUE(net.mdlm);
    // The single key mdlm_detail has two effects: it switches the detail on and stores its two
    // bytes.
    EXPECT_TRUE(net.mdlmDetail);
    EXPECT_EQ(net.detailBytes, (std::array<uint8_t, 2>{0x01, 0x04}));
    EXPECT_EQ(net.muxInterfaces, 2);
    const FunctionSpec& diag = p->functions[1];
    EXPECT_EQ(diag.role, FunctionRole::Diagnostics);
    EXPECT_FALSE(diag.interruptEndpoint);
    EXPECT_EQ(diag.interfaceName, "Diagnostics");
    // Each service line adds one entry, and "0 1.6" is split into service 0, major 1, minor 6.
    EXPECT_EQ(p->rpx.services, (std::vector<ServiceVersion>{{0, 1, 6}, {1, 2, 0}}));
    EXPECT_EQ(p->rpx.malformed, MalformedPolicy::Drop);
    EXPECT_EQ(p->rpx.clientLimit, 4);
    EXPECT_EQ(p->rpx.errors.invalidClientId, 0x30);
    // The flags are positional: raw-ip sets the first and rmux the fourth. A framing that is not
    // listed is off, since the key replaces the whole set.
    EXPECT_EQ(p->rpx.framings, (Framings{true, false, false, true, false, false}));
    // The digit in the key feature0 is the index into the answers.
    EXPECT_EQ(p->vendor.featureAnswer[0], 2);
    EXPECT_EQ(p->vendor.signature, (std::vector<uint8_t>{0x41, 0x42, 0x43}));
    EXPECT_EQ(p->faults.configuration, 0);
    EXPECT_EQ(p->faults.numInterfaces, 255);
    EXPECT_EQ(p->faults.omitClassSubtypes, (std::vector<uint8_t>{0x13}));
}

TEST(ProfileText, ChangesOnTopOfTheBuiltInModem)
{
    std::string error;
    // A section that names an existing function edits it in place, while a new name appends a
    // function. So [function network] changes one value of the built-in entry, and [function gps2]
    // makes the fifth entry, after the four built-in ones.
    auto p = ParseProfile("base = built-in\nname = no-mux\n[function network]\nmux_interfaces = 0\n"
                          "[function gps2]\nrole = nmea\ninterface = 5\ninterrupt = no\n",
                          &error);
    ASSERT_TRUE(p.has_value()) << error;
    EXPECT_EQ(p->name, "no-mux");
    ASSERT_EQ(p->functions.size(), 5u);
    EXPECT_EQ(p->functions[3].muxInterfaces, 0);
    EXPECT_EQ(p->functions[3].firstInterface, 4); // the rest of the function is kept
    EXPECT_EQ(p->functions[4].role, FunctionRole::Nmea);
    // The text has no [rpx] section, so the services of the base must come through unchanged.
    EXPECT_EQ(p->rpx.services, BuiltInProfile().rpx.services);
}

TEST(ProfileText, CustomInterfaces)
{
    std::string error;
    // Endpoints and descriptors have no interface number of their own. They attach to the
    // custom_interface line above them, so the order of these lines carries meaning.
    auto p = ParseProfile("[function odd]\nrole = other\nshape = custom\n"
                          "custom_interface = 9 0 0xff 0 0\ncustom_endpoint = 0x81 bulk 512\n"
                          "custom_endpoint = 0x82 interrupt 8 5\ncustom_descriptor = 4 0x24 0x02 0x0f\n",
                          &error);
    ASSERT_TRUE(p.has_value()) << error;
    const InterfaceSpec& i = p->functions[0].custom.at(0);
    EXPECT_EQ(i.number, 9);
    ASSERT_EQ(i.endpoints.size(), 2u);
    // The second endpoint has a fourth value, its interval. The bulk endpoint leaves it out, which
    // shows that the value is optional.
    EXPECT_EQ(i.endpoints[1].kind, EndpointKind::Interrupt);
    EXPECT_EQ(i.endpoints[1].maxPacketSize, 8);
    EXPECT_EQ(i.endpoints[1].interval, 5);
    // The descriptor is stored byte for byte as listed, and its leading 4 is its own length, not a
    // count the parser strips.
    EXPECT_EQ(i.classDescriptors.at(0), (std::vector<uint8_t>{4, 0x24, 0x02, 0x0f}));
}

struct BadText
{
    // Becomes part of the generated test's name, so it must be unique in the table and consist of
    // letters and digits.
    const char* name;
    const char* text;
    const char* error;
};

class ProfileTextErrors : public ::testing::TestWithParam<BadText>
{
};

TEST_P(ProfileTextErrors, NameTheLine)
{
    std::string error;
    EXPECT_FALSE(ParseProfile(GetParam().text, &error).has_value());
    // The full message is compared, so rewording an error in the parser means changing the table
    // below as well.
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileTextErrors,
    ::testing::Values(
        BadText{"UnknownKey", "[device]\n\nspeeed = high\n", "line 3: unknown key 'speeed' in [device]"},
        BadText{"UnknownSection", "[modem]\n", "line 1: unknown section [modem]"},
        BadText{"MissingEquals", "[device]\nvendor_id 5\n", "line 2: expected 'key = value' or a [section]"},
        BadText{"NotANumber", "[device]\nvendor_id = 0xZZ\n", "line 2: '0xZZ' is not a number"},
        BadText{"TooLarge", "[device]\nmax_packet_size0 = 300\n", "line 2: value 300 is larger than 255"},
        BadText{"BadBool", "[device]\nremote_wakeup = maybe\n", "line 2: 'maybe' is not yes or no"},
        BadText{"UnclosedHeader", "[device\n", "line 1: section header without ']'"},
        BadText{"FunctionWithoutName", "[function]\n", "line 1: expected [function NAME]"},
        BadText{"BadShape", "[function x]\nshape = round\n", "line 2: unknown shape 'round'"},
        BadText{"DetailNeedsTwoBytes", "[function x]\nmdlm_detail = 1\n",
                "line 2: mdlm_detail takes two bytes"},
        BadText{"EndpointWithoutInterface", "[function x]\ncustom_endpoint = 0x81 bulk 64\n",
                "line 2: custom_endpoint before any custom_interface"},
        BadText{"BadVersion", "[rpx]\nservice = 1 19\n", "line 2: version '19' is not MAJOR.MINOR"},
        BadText{"ServiceTwice", "[rpx]\nservice = 1 1.0\nservice = 1 1.1\n",
                "line 3: service 1 listed twice"},
        BadText{"UnknownFraming", "[rpx]\nframings = raw-ip carrier-pigeon\n",
                "line 2: unknown framing 'carrier-pigeon'"},
        BadText{"Unterminated", "[device]\nproduct = \"abc\n", "line 2: unterminated quoted string"},
        BadText{"BadBase", "base = other\n", "line 1: base must be built-in or empty"},
        BadText{"Contradiction", "[function a]\ninterface = 1\n[function b]\ninterface = 1\n",
                "profile: function 'b': interface 1 is used twice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileText, NoInputCrashesTheParser)
{
    // Every prefix of a valid file either parses or fails with a message.
    const std::string text = "base = built-in\n[device]\nvendor_id = 0x1234\n[function network]\n"
                             "mdlm_detail = 1 2\n[rpx]\nservice = 1 1.9\n[faults]\nomit_class = 0x12\n";
    // The bound is inclusive, so both the empty text and the whole text are tried.
    for (size_t n = 0; n <= text.size(); ++n)
    {
        std::string error;
        auto p = ParseProfile(text.substr(0, n), &error);
        // A cut may still be valid, for example after "vendor_id = 0x12", so success is allowed.
        // What is forbidden is a failure that leaves the message empty.
        EXPECT_TRUE(p.has_value() || !error.empty()) << n;
    }
}

TEST(ProfileText, LoadsFromAFile)
{
    // Named for this process: other runs of the suite on the machine write the same folder.
    const std::string path = ::testing::TempDir() + "/modem-profile-" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream out(path);
        // The stream closes at the end of this block, which puts the text on disk before
        // LoadProfileFile opens it.
        out << "base = built-in\n[device]\nproduct_id = 0x0999\n";
    }
    std::string error;
    auto p = LoadProfileFile(path, &error);
    ASSERT_TRUE(p.has_value()) << error;
    EXPECT_EQ(p->device.productId, 0x0999);
    // The suffix is added to a name that already holds the process id, so no other run can have
    // created this file.
    EXPECT_FALSE(LoadProfileFile(path + ".missing", &error).has_value());
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(ProfileText, TheDocumentedExampleParses)
{
    // The format is documented in profile.h as a commented example; keep it true.
    std::string header = std::string(SORV_SOURCE_DIR) + "/sim/modem/profile.h";
    std::ifstream in(header);
    ASSERT_TRUE(in) << header;
    std::string text, line;
    bool inside = false;
    while (std::getline(in, line))
    {
        // Comparing with 0 means the line has to begin with the marker. The flag is set before the
        // append below, so the marker line itself is copied; it is a '#' comment in the profile
        // format and does no harm.
        if (line.find("//   # A comment runs") == 0)
            inside = true;
        // The end marker is tested before the append, so the prose that follows the example never
        // reaches the parser. Rewording either marker line in profile.h breaks this extraction.
        if (line.find("// Errors name the line") == 0)
            break;
        if (inside)
            text += (line.size() > 5 ? line.substr(5) : std::string()) + "\n";
    }
    // Without this check, a start marker that was not found would show up only as a confusing
    // failure further down.
    ASSERT_FALSE(text.empty());
    std::string error;
    auto p = ParseProfile(text, &error);
    ASSERT_TRUE(p.has_value()) << error;
    EXPECT_EQ(p->name, "my-modem");
    EXPECT_EQ(p->functions.size(), 4u);
}

TEST(ProfileValidate, Contradictions)
{
    Profile p;
    FunctionSpec f;
    f.name = "many";
    f.shape = FunctionShape::Vendor;
    for (uint8_t i = 0; i < 16; ++i)
    {
        // Each function gets its own interface number, so the duplicate-interface check cannot
        // fire first and hide the endpoint limit. The loop makes 16 functions, one more than the
        // 15 endpoints a direction can have.
        f.firstInterface = i;
        p.functions.push_back(f);
    }
    EXPECT_EQ(ValidateProfile(p), "more than 15 endpoints in one direction");

    Profile usb3;
    // Only the version is raised and the control packet size keeps its default. The full-file test
    // shows the valid pair, 0x0300 with 9.
    usb3.device.bcdUsb = 0x0300;
    EXPECT_NE(ValidateProfile(usb3).find("bMaxPacketSize0 9"), std::string::npos);

    Profile mux;
    FunctionSpec port;
    port.name = "port";
    // The same mux setting is valid on a network function, so it is the role that makes this
    // profile contradictory. The message lacks the "profile: " prefix, which ParseProfile adds.
    port.role = FunctionRole::AtPort;
    port.muxInterfaces = 1;
    mux.functions = {port};
    EXPECT_EQ(ValidateProfile(mux), "function 'port': only network functions carry mux interfaces");
}

} // namespace
} // namespace sim::modem

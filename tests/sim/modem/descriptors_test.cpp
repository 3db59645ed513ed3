// Descriptors built from profiles: they walk cleanly and describe the profile's functions; the
// malformed-descriptor knobs change exactly the bytes they name; string descriptors.
#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "sim/modem/cdc.h"
#include "sim/modem/descriptors.h"
#include "sim/modem/modem_test_util.h"

namespace sim::modem
{
namespace
{

using test::Summary;
using test::WalkConfiguration;

// Builds descriptors from profiles and compares them with literal bytes or with what the
// independent walker in the test utilities finds. A profile goes through BuildLayout, which
// assigns interface, endpoint and string numbers, and then through a Build function that turns
// both into bytes. The parameterised suites hold one profile shape or one fault knob per case, and
// the plain tests pin the built-in profile's exact values. Faults are set on the profile before
// the bytes are built, so a broken descriptor comes out of the same path as a clean one.
std::vector<uint8_t> Config(const Profile& p, uint8_t index = 0)
{
    return BuildConfigurationDescriptor(p, BuildLayout(p), index);
}

// Sets only what the cases vary and leaves the other fields at their FunctionSpec defaults. The
// name comes from the first interface, so functions starting at 0 and 2 are called "f0" and "f2".
FunctionSpec Function(FunctionShape shape, uint8_t first, FunctionRole role = FunctionRole::Network)
{
    FunctionSpec f;
    f.name = "f" + std::to_string(first);
    f.shape = shape;
    f.firstInterface = first;
    f.role = role;
    return f;
}

struct ShapeCase
{
    const char* name;
    // A factory rather than a Profile, so the profile is built inside the running test and not
    // while the suite is being registered.
    std::function<Profile()> make;
    // The expected text in the format of test::Summary, with one entry for each interface and
    // alternate setting.
    const char* summary;
};

class ShapeTest : public ::testing::TestWithParam<ShapeCase>
{
};

TEST_P(ShapeTest, WalksCleanlyAndDescribesTheProfile)
{
    const Profile p = GetParam().make();
    ASSERT_EQ(ValidateProfile(p), "");
    const std::vector<uint8_t> bytes = Config(p);
    const test::WalkedConfiguration walked = WalkConfiguration(bytes);
    EXPECT_TRUE(walked.problems.empty()) << ::testing::PrintToString(walked.problems);
    EXPECT_EQ(Summary(walked), GetParam().summary);
    EXPECT_EQ(walked.value, 1);
}

// The summaries also pin how endpoint addresses are handed out. IN and OUT numbers count up
// separately: in the built-in profile the AT port's interrupt endpoint takes 0x81, so its bulk
// pair is 0x82 and 0x01, and the two directions stay one apart from there on.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ShapeTest,
    ::testing::Values(
        ShapeCase{"BuiltIn", [] { return BuiltInProfile(); },
                  "0/0 02:02:01 [I81:16] | 1/0 0a:00:00 [B82:512 B01:512] | 2/0 ff:ff:ff [B83:512 B02:512] | "
                  "3/0 ff:ff:ff [B84:512 B03:512] | 4/0 ff:ff:ff [B85:512 B04:512 I86:16]"},
        ShapeCase{"EcmAtFullSpeed",
                  []
                  {
                      Profile p;
                      // Full speed brings the bulk packet size down to 64. The ECM data interface
                      // has an empty alternate 0 and carries its bulk pair in alternate 1, so one
                      // function yields three summary entries.
                      p.device.speed = UsbSpeed::Full;
                      p.functions = {Function(FunctionShape::CdcEcm, 0)};
                      return p;
                  },
                  "0/0 02:06:00 [I81:16] | 1/0 0a:00:00 [] | 1/1 0a:00:00 [B82:64 B01:64]"},
        ShapeCase{"DataAlternateAtSuperSpeed",
                  []
                  {
                      Profile p;
                      p.device.speed = UsbSpeed::Super;
                      FunctionSpec f = Function(FunctionShape::CdcDataAlternate, 2, FunctionRole::AtPort);
                      // Without the interrupt endpoint the control interface 2 has no endpoints at
                      // all, and the data interface 3 gets the first IN number, 0x81. SuperSpeed
                      // sets the bulk packet size to 1024.
                      f.interruptEndpoint = false;
                      p.functions = {f};
                      return p;
                  },
                  "2/0 02:0b:00 [] | 3/0 0a:00:00 [] | 3/1 0a:00:00 [B81:1024 B01:1024]"},
        ShapeCase{"BulkOnlyPortsAndUnusablePorts",
                  []
                  {
                      Profile p;
                      FunctionSpec diag = Function(FunctionShape::Vendor, 0, FunctionRole::Diagnostics);
                      diag.interruptEndpoint = false;
                      // An explicit size replaces the 512 that the other functions get, and it
                      // applies to this function alone: interface 2 below still shows 512.
                      diag.bulkPacketSize = 64;
                      // A function without endpoints still occupies its interface but uses up no
                      // address, so the bulk-IN port after it gets 0x82, the next after the
                      // diagnostics port's 0x81.
                      p.functions = {diag, Function(FunctionShape::NoEndpoints, 1, FunctionRole::Other),
                                     Function(FunctionShape::BulkInOnly, 2, FunctionRole::Other)};
                      return p;
                  },
                  "0/0 ff:ff:ff [B81:64 B01:64] | 1/0 ff:ff:ff [] | 2/0 ff:ff:ff [B82:512]"},
        ShapeCase{"CustomInterfaceKeepsItsAddresses",
                  []
                  {
                      Profile p;
                      FunctionSpec custom = Function(FunctionShape::Custom, 0, FunctionRole::Other);
                      // The custom interface states its own number 7 and address 0x81, and both
                      // are kept. The vendor function is listed first but has to work around them:
                      // its IN endpoints become 0x82 and 0x83, while OUT 0x01 is still free for
                      // it.
                      custom.custom = {
                          InterfaceSpec{7, 0, 2, 2, 1, {}, {}, {{0x81, EndpointKind::Interrupt, 8, 4}}}};
                      p.functions = {Function(FunctionShape::Vendor, 0), custom};
                      return p;
                  },
                  "0/0 ff:ff:ff [B82:512 B01:512 I83:16] | 7/0 02:02:01 [I81:8]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Descriptors, BuiltInConfigurationHeaderAndTotals)
{
    const test::WalkedConfiguration c = WalkConfiguration(Config(BuiltInProfile()));
    // The sum is 9 for the header, 62 for the AT control interface (9 + 46 of class descriptors +
    // 7), 3 * 23 for the interfaces with just a bulk pair, and 57 for the network interface (9 +
    // 27 + 21), which makes 197.
    EXPECT_EQ(c.totalLength, 197);
    EXPECT_EQ(c.numInterfaces, 5);
    EXPECT_EQ(c.attributes, 0x80 | 0x20); // bus powered, remote wake-up
    // USB 2 counts bMaxPower in units of 2 mA, so 250 stands for 500 mA.
    EXPECT_EQ(c.maxPower, 250);
}

TEST(Descriptors, BuiltInNetworkFunctionCarriesTheVendorMdlm)
{
    const test::WalkedConfiguration c = WalkConfiguration(Config(BuiltInProfile()));
    const test::WalkedInterface& net = c.interfaces.back();
    ASSERT_EQ(net.number, 4);
    ASSERT_EQ(net.classDescriptors.size(), 2u);
    const std::vector<uint8_t>& mdlm = net.classDescriptors[0];
    // 21 bytes are length, type and subtype, a two-byte version and the 16-byte GUID, which is why
    // the GUID is compared from offset 5.
    ASSERT_EQ(mdlm.size(), 21u);
    EXPECT_EQ(mdlm[1], 0x24);
    EXPECT_EQ(mdlm[2], 0x12);
    EXPECT_TRUE(std::equal(cdc::kMdlmGuid.begin(), cdc::kMdlmGuid.end(), mdlm.begin() + 5));
    EXPECT_EQ(net.classDescriptors[1], (std::vector<uint8_t>{6, 0x24, 0x13, 0x00, 0x01, 0x0C}));
}

TEST(Descriptors, BuiltInAtPortHasAcmFunctionalDescriptors)
{
    const test::WalkedConfiguration c = WalkConfiguration(Config(BuiltInProfile()));
    const test::WalkedInterface& at = c.interfaces.front();
    std::vector<uint8_t> subtypes;
    for (const auto& d : at.classDescriptors)
        subtypes.push_back(d[2]);
    // Byte 2 of a class descriptor is its subtype. The list fixes the order as well as the set,
    // and CDC wants the header, subtype 0x00, in front of the others.
    EXPECT_EQ(subtypes, (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x06, 0x12, 0x13}));
    EXPECT_EQ(at.classDescriptors[2], (std::vector<uint8_t>{4, 0x24, 0x02, 0x02})); // ACM, line coding
    EXPECT_EQ(at.classDescriptors[3], (std::vector<uint8_t>{5, 0x24, 0x06, 0, 1})); // union 0 -> 1
    EXPECT_EQ(at.classDescriptors[5], (std::vector<uint8_t>{6, 0x24, 0x13, 0, 0x01, 0x01}));
}

TEST(Descriptors, BuiltInDeviceDescriptorBytes)
{
    const Profile p = BuiltInProfile();
    // Multi-byte fields are little-endian, so 0x00, 0x02 is USB 2.00. The last four bytes are the
    // string indices 1, 2 and 3 and the number of configurations.
    EXPECT_EQ(BuildDeviceDescriptor(p, BuildLayout(p)),
              (std::vector<uint8_t>{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x0A, 0x5E, 0x10, 0x04, 0x00, 0x01, 1, 2,
                                    3, 1}));
}

TEST(Descriptors, MuxInterfacesAreNumberedFrom0x80AcrossNetworkFunctions)
{
    Profile p;
    FunctionSpec a = Function(FunctionShape::Vendor, 0);
    a.muxInterfaces = 2;
    FunctionSpec b = Function(FunctionShape::Vendor, 1);
    b.muxInterfaces = 3;
    p.functions = {a, b};
    const DeviceLayout layout = BuildLayout(p);
    // Numbering carries on from one function to the next: the first takes 0x80 and 0x81, the
    // second 0x82 to 0x84. So 0x83 belongs to function 1, and 0x85 is the first number with no
    // owner.
    EXPECT_EQ(layout.functions[0].muxInterfaces, (std::vector<uint16_t>{0x80, 0x81}));
    EXPECT_EQ(layout.functions[1].muxInterfaces, (std::vector<uint16_t>{0x82, 0x83, 0x84}));
    EXPECT_EQ(layout.FunctionOfInterface(0x83), 1u);
    EXPECT_FALSE(layout.FunctionOfInterface(0x85).has_value());
    // The device offers only its own interfaces; the mux ones are added above it.
    EXPECT_EQ(WalkConfiguration(Config(p)).interfaces.size(), 2u);
}

// ---- Malformed-descriptor knobs: each changes exactly what it names.

struct KnobCase
{
    const char* name;
    std::function<void(DescriptorFaults&)> set;
    // Receives both byte strings, so a case can state the new value and also that the rest is
    // unchanged.
    std::function<void(const std::vector<uint8_t>& clean, const std::vector<uint8_t>& broken)> check;
};

class KnobTest : public ::testing::TestWithParam<KnobCase>
{
};

// The bytes of `broken` equal `clean` except at the listed offsets.
void ExpectSameExcept(const std::vector<uint8_t>& clean, const std::vector<uint8_t>& broken,
                      std::set<size_t> except)
{
    // Ends only this helper, not the calling test, and keeps the loop from indexing past the
    // shorter vector.
    ASSERT_EQ(clean.size(), broken.size());
    for (size_t i = 0; i < clean.size(); ++i)
    {
        // A listed offset is merely skipped. It isn't required to differ, so each case checks the
        // new value there itself.
        if (!except.count(i))
        {
            EXPECT_EQ(clean[i], broken[i]) << "offset " << i;
        }
    }
}

TEST_P(KnobTest, ProducesExactlyTheBrokenBytes)
{
    Profile p = BuiltInProfile();
    // Built before the knob is set, from the same profile, so the knob is the only difference
    // between the two results.
    const std::vector<uint8_t> clean = Config(p);
    GetParam().set(p.faults);
    // any() has to notice each knob in the suite; one it overlooked would fail here even if the
    // bytes came out right.
    EXPECT_TRUE(p.faults.any());
    GetParam().check(clean, Config(p));
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, KnobTest,
    ::testing::Values(KnobCase{"ConfigLength", [](DescriptorFaults& f) { f.configLength = 10; },
                               [](const auto& clean, const auto& broken)
                               {
                                   EXPECT_EQ(broken[0], 10);
                                   ExpectSameExcept(clean, broken, {0});
                               }},
                      KnobCase{"ConfigType", [](DescriptorFaults& f) { f.configType = 3; },
                               [](const auto& clean, const auto& broken)
                               {
                                   EXPECT_EQ(broken[1], 3);
                                   ExpectSameExcept(clean, broken, {1});
                               }},
                      KnobCase{"TotalLengthLies", [](DescriptorFaults& f) { f.totalLength = 300; },
                               [](const auto& clean, const auto& broken)
                               {
                                   // 300 is 0x012C, stored as 2C 01, while the clean 197 is C5 00.
                                   // Both bytes of the field change, so both offsets are listed.
                                   EXPECT_EQ(broken[2] | broken[3] << 8, 300);
                                   ExpectSameExcept(clean, broken, {2, 3});
                               }},
                      KnobCase{"NumInterfaces", [](DescriptorFaults& f) { f.numInterfaces = 255; },
                               [](const auto& clean, const auto& broken)
                               {
                                   EXPECT_EQ(broken[4], 255);
                                   ExpectSameExcept(clean, broken, {4});
                               }},
                      KnobCase{
                          "TruncatedLastEndpoint", [](DescriptorFaults& f) { f.truncateLastEndpoint = 3; },
                          [](const auto& clean, const auto& broken)
                          {
                              // Three of the endpoint's seven bytes stay, so the block is 4
                              // shorter: 197 becomes 193.
                              ASSERT_EQ(broken.size(), clean.size() - 4);
                              // The announced total follows the cut, so the fault lies in the last
                              // descriptor alone and not in the header as well.
                              EXPECT_EQ(broken[2] | broken[3] << 8, int(broken.size()));
                              // The comparison starts at 4 to step over the total length in bytes
                              // 2 and 3, which rightly differs.
                              EXPECT_TRUE(std::equal(broken.begin() + 4, broken.end(), clean.begin() + 4));
                              EXPECT_EQ(broken[broken.size() - 3], 7); // the endpoint still claims 7 bytes
                              EXPECT_FALSE(WalkConfiguration(broken).problems.empty());
                          }},
                      KnobCase{"MissingMdlm", [](DescriptorFaults& f) { f.omitClassSubtypes = {0x12}; },
                               [](const auto& clean, const auto& broken)
                               {
                                   // The AT port and the network function each carry a 21-byte
                                   // MDLM descriptor, so leaving out the subtype removes 42 bytes
                                   // and gives 155.
                                   ASSERT_EQ(broken.size(), clean.size() - 2 * 21);
                                   const auto walked = WalkConfiguration(broken);
                                   // The totals are recomputed, so the result is well formed and
                                   // only lacks the descriptor.
                                   EXPECT_TRUE(walked.problems.empty());
                                   for (const auto& i : walked.interfaces)
                                   {
                                       for (const auto& d : i.classDescriptors)
                                           EXPECT_NE(d[2], 0x12);
                                   }
                               }},
                      KnobCase{"ShortMdlmDetail", [](DescriptorFaults& f) { f.mdlmDetailLength = 5; },
                               [](const auto& clean, const auto& broken)
                               {
                                   // The detail descriptor occurs in two functions and shrinks
                                   // from 6 to 5 bytes in each, hence 2 fewer. Its own bLength
                                   // follows, so the walker still gets through.
                                   ASSERT_EQ(broken.size(), clean.size() - 2);
                                   const auto walked = WalkConfiguration(broken);
                                   EXPECT_TRUE(walked.problems.empty());
                                   EXPECT_EQ(walked.interfaces.back().classDescriptors[1],
                                             (std::vector<uint8_t>{5, 0x24, 0x13, 0x00, 0x01}));
                               }},
                      KnobCase{"ZeroLengthInterface", [](DescriptorFaults& f) { f.zeroLengthAt = 1; },
                               [](const auto& clean, const auto& broken)
                               {
                                   // Index 1 lands on offset 9, the length byte of the first
                                   // descriptor after the 9-byte header. A parser that advances by
                                   // bLength would stay there for good.
                                   EXPECT_EQ(broken[9], 0);
                                   ExpectSameExcept(clean, broken, {9});
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Descriptors, HeaderOnlyLieShowsInNineByteAnswersOnly)
{
    Profile p = BuiltInProfile();
    p.faults.headerTotalLength = 0x0123;
    const DeviceLayout layout = BuildLayout(p);
    // The last argument is the length the host asks for. Hosts commonly read 9 bytes first to
    // learn the total and then ask for all of it, so this knob makes the two answers disagree: 291
    // in the header, 197 in the full read.
    const std::vector<uint8_t> header = BuildConfigurationDescriptor(p, layout, 0, 9);
    ASSERT_EQ(header.size(), 9u);
    EXPECT_EQ(header[2] | header[3] << 8, 0x0123);
    const std::vector<uint8_t> full = BuildConfigurationDescriptor(p, layout, 0, 197);
    EXPECT_EQ(full[2] | full[3] << 8, 197);
}

TEST(Descriptors, ConfigurationFaultsApplyToTheChosenIndexOnly)
{
    Profile p = BuiltInProfile();
    p.device.configurations = 2;
    // Ties the faults to index 0, so the second configuration has to come out with its true count
    // of 5 interfaces.
    p.faults.configuration = 0;
    p.faults.numInterfaces = 255;
    EXPECT_EQ(Config(p, 0)[4], 255);
    const std::vector<uint8_t> second = Config(p, 1);
    EXPECT_EQ(second[4], 5);
    // The value is the index plus one, because value 0 in SET_CONFIGURATION means unconfigured.
    EXPECT_EQ(second[5], 2); // bConfigurationValue
    EXPECT_TRUE(WalkConfiguration(second).problems.empty());
}

TEST(Descriptors, DeviceDescriptorKnobs)
{
    Profile p = BuiltInProfile();
    p.faults.deviceLength = 0;
    p.faults.maxPacketSize0 = 64;
    p.device.bcdUsb = 0x0300;
    // For USB 3 this field is an exponent: 9 means 2^9 = 512 bytes. The profile is therefore
    // consistent, and the fault knob puts the 64 into the descriptor.
    p.device.maxPacketSize0 = 9;
    ASSERT_EQ(ValidateProfile(p), "");
    const std::vector<uint8_t> d = BuildDeviceDescriptor(p, BuildLayout(p));
    // The zero goes only into the bLength byte; the answer keeps all its 18 bytes.
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[2] | d[3] << 8, 0x0300);
    EXPECT_EQ(d[7], 64); // wrong for USB 3 on purpose
}

// ---- Strings.

std::string Decode(const std::vector<uint8_t>& d)
{
    std::string s;
    // Skips the length and type bytes and keeps the low byte of each UTF-16LE unit, which is
    // enough for ASCII text. The `i + 1` bound drops an odd byte at the end.
    for (size_t i = 2; i + 1 < d.size(); i += 2)
        s.push_back(char(d[i]));
    return s;
}

TEST(Strings, LanguageTableAndDeviceStrings)
{
    const Profile p = BuiltInProfile();
    const DeviceLayout layout = BuildLayout(p);
    // Index 0 is the language table and not a text: length 4, type 3 and the one language id
    // 0x0409, US English.
    EXPECT_EQ(*BuildStringDescriptor(layout, 0), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    struct
    {
        uint8_t index;
        std::string text;
    } cases[] = {{layout.iManufacturer, p.device.manufacturer},
                 {layout.iProduct, p.device.product},
                 {layout.iSerialNumber, p.device.serialNumber}};
    for (const auto& c : cases)
    {
        auto d = BuildStringDescriptor(layout, c.index);
        ASSERT_TRUE(d.has_value()) << int(c.index);
        // Two header bytes plus two for each character, so a four-letter ASCII string takes 10.
        EXPECT_EQ((*d)[0], 2 + 2 * c.text.size());
        EXPECT_EQ((*d)[1], 3);
        EXPECT_EQ(Decode(*d), c.text);
    }
    // This index lies beyond the string table, and the lookup must answer with an empty optional.
    EXPECT_FALSE(BuildStringDescriptor(layout, uint8_t(layout.strings.size() + 1)).has_value());
}

TEST(Strings, ProductStringCarriesTheBoardSerialNumber)
{
    const std::string product = Decode(*BuildStringDescriptor(BuildLayout(BuiltInProfile()), 2));
    const size_t at = product.find("_SN:");
    ASSERT_NE(at, std::string::npos);
    // The marker is four characters long. The nine after it are the eight of the serial number and
    // the underscore that closes it.
    EXPECT_EQ(product.substr(at + 4, 9), "1A2B3C4D_");
}

TEST(Strings, InterfaceStringsAreReferenced)
{
    const Profile p = BuiltInProfile();
    const DeviceLayout layout = BuildLayout(p);
    const test::WalkedConfiguration c = WalkConfiguration(Config(p));
    std::vector<std::string> names;
    for (const auto& i : c.interfaces)
    {
        // Index 0 means that the interface has no string. One of the five built-in interfaces is
        // like that, so four names are expected.
        if (i.iInterface)
            names.push_back(Decode(*BuildStringDescriptor(layout, i.iInterface)));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Modem", "Diagnostics", "NMEA", "Network"}));
}

} // namespace
} // namespace sim::modem

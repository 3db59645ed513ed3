// The client library routines: interface search with wildcards, the descriptor walk, the
// selection request's layout, and their behaviour on descriptors that are broken in every way a
// device can break them (the walk must end inside the buffer, never past it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>
#include <usbdlib.h>

#include <vector>

#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "sim/modem/descriptors.h"

namespace
{

using ::testing::ElementsAre;

// The bytes in a pool block of exactly their size, as a driver holds a descriptor it read.
class PoolBytes
{
  public:
    // The pool size asked for is the vector's own length and not wTotalLength, so a descriptor
    // that lies about its length still sits in a block of its real size.
    explicit PoolBytes(const std::vector<uint8_t>& bytes)
        : size_(bytes.size()),
          data_(static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes.size(), 'tdUU')))
    {
        memcpy(data_, bytes.data(), bytes.size());
    }
    ~PoolBytes() { ExFreePool(data_); }
    // Copying is off because each object frees data_ once; a second owner would free the same
    // block again.
    PoolBytes(const PoolBytes&) = delete;
    PoolBytes& operator=(const PoolBytes&) = delete;
    PUSB_CONFIGURATION_DESCRIPTOR config() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(data_); }
    PUCHAR at(size_t offset) { return data_ + offset; }
    PUCHAR end() { return data_ + size_; }

  private:
    size_t size_;
    PUCHAR data_;
};

std::vector<uint8_t> Header(uint16_t total, uint8_t interfaces)
{
    return {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, uint8_t(total), uint8_t(total >> 8), interfaces, 1, 0, 0x80,
            50};
}

std::vector<uint8_t> Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls)
{
    return {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, 0, 0, 0};
}

std::vector<uint8_t> Endpoint(uint8_t address, uint8_t type)
{
    return {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, type, 0x00, 0x02, 0};
}

// A configuration built from pieces; wTotalLength is the real length unless given.
std::vector<uint8_t> Configuration(std::vector<std::vector<uint8_t>> pieces, int total = -1,
                                   uint8_t interfaces = 2)
{
    // The header starts with length 0 because the total is known only once the pieces are
    // appended; bytes 2 and 3 are patched below, low byte first.
    std::vector<uint8_t> out = Header(0, interfaces);
    for (const auto& p : pieces)
        out.insert(out.end(), p.begin(), p.end());
    // Any negative total means the real size. One interface and one endpoint give 9 + 9 + 7 = 25,
    // while an explicit 18 is written even if the buffer is longer.
    const uint16_t length = uint16_t(total < 0 ? out.size() : total);
    out[2] = uint8_t(length);
    out[3] = uint8_t(length >> 8);
    return out;
}

class UsbdLibTest : public ::testing::Test
{
  protected:
    sim::Kernel kernel_;
};

// Collects (number, alternate) pairs in descriptor order; -1 leaves a criterion open. Each search
// resumes bLength bytes after the last match, since starting at the match itself would find it
// again. The loop relies on no match having length 0.
std::vector<std::pair<int, int>> Interfaces(PUSB_CONFIGURATION_DESCRIPTOR config, LONG number = -1,
                                            LONG alternate = -1, LONG cls = -1)
{
    std::vector<std::pair<int, int>> found;
    for (PVOID at = config;
         auto* d = USBD_ParseConfigurationDescriptorEx(config, at, number, alternate, cls, -1, -1);
         at = PUCHAR(d) + d->bLength)
        found.emplace_back(d->bInterfaceNumber, d->bAlternateSetting);
    return found;
}

TEST_F(UsbdLibTest, InterfacesAreFoundByEveryCriterionOrNone)
{
    // Offsets here: header 0, interface 0 at 9, its endpoint at 18, interface 1 at 25, its
    // alternate 1 at 34, endpoints at 43 and 50, end at 57.
    PoolBytes bytes(Configuration({Interface(0, 0, 1, 2), Endpoint(0x81, 3), Interface(1, 0, 0, 0x0A),
                                   Interface(1, 1, 2, 0x0A), Endpoint(0x82, 2), Endpoint(0x02, 2)}));
    PUSB_CONFIGURATION_DESCRIPTOR config = bytes.config();
    EXPECT_THAT(Interfaces(config), ElementsAre(std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}));
    EXPECT_THAT(Interfaces(config, 1), ElementsAre(std::pair{1, 0}, std::pair{1, 1}));
    EXPECT_THAT(Interfaces(config, -1, 1), ElementsAre(std::pair{1, 1}));
    EXPECT_THAT(Interfaces(config, -1, -1, 2), ElementsAre(std::pair{0, 0}));
    EXPECT_TRUE(Interfaces(config, 7).empty());
    PUSB_INTERFACE_DESCRIPTOR older = USBD_ParseConfigurationDescriptor(config, 1, 1);
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(older->bNumEndpoints, 2);
    // The walk starts where it is told to, and nowhere outside the descriptor.
    EXPECT_EQ(Interfaces(config, -1, -1, -1).size(), 3u);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, bytes.end(), -1, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, PUCHAR(config) - 1, -1, -1, -1, -1, -1), nullptr);
    // The walk starts on the endpoint at 18, which is not of the wanted type, and steps over its 7
    // bytes to the interface at 25.
    EXPECT_EQ(
        USBD_ParseDescriptors(config, config->wTotalLength, bytes.at(9 + 9), USB_INTERFACE_DESCRIPTOR_TYPE),
        reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(bytes.at(9 + 9 + 7)));
}

TEST_F(UsbdLibTest, TheSelectionRequestHasARecordPerInterfaceWithRoomForItsPipes)
{
    PoolBytes bytes(Configuration({Interface(0, 0, 1, 2), Endpoint(0x81, 3), Interface(1, 0, 0, 0x0A),
                                   Interface(1, 1, 2, 0x0A), Endpoint(0x82, 2), Endpoint(0x02, 2)}));
    PUSB_CONFIGURATION_DESCRIPTOR config = bytes.config();
    // Alternate 1 is listed ahead of alternate 0, unlike in the descriptor, so the checks show
    // that records follow the list's order. The null descriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptor(config, 0, 0), nullptr},
                                        {USBD_ParseConfigurationDescriptor(config, 1, 1), nullptr},
                                        {USBD_ParseConfigurationDescriptor(config, 1, 0), nullptr},
                                        {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // A 40-byte front part, then per interface 24 bytes plus 24 for each pipe: 40 + 48 + 72 + 24 =
    // 184. The size macro reaches the same sum from 3 interfaces and 3 pipes.
    EXPECT_EQ(urb->UrbHeader.Length, 40 + (24 + 24) + (24 + 48) + 24);
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 3));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
    // The call fills in each entry's Interface with a pointer into the request itself, so these
    // pointers die with the ExFreePool below.
    EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(PUCHAR(list[1].Interface), PUCHAR(list[0].Interface) + 48);
    EXPECT_EQ(PUCHAR(list[2].Interface), PUCHAR(list[1].Interface) + 72);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(list[1].Interface->Length, GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(list[1].Interface->Pipes[1].MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
    EXPECT_EQ(list[2].Interface->Length, GET_USBD_INTERFACE_SIZE(0));
    EXPECT_EQ(sim::pool::FindBlock(urb)->tag, sim::pool::MakeTag("USBD"));
    ExFreePool(urb);
}

TEST_F(UsbdLibTest, NoRequestForAnEmptyListOrADescriptorFromElsewhere)
{
    PoolBytes bytes(Configuration({Interface(0, 0, 0, 0xFF)}));
    // Same bytes in another block: only the address can tell the two descriptors apart.
    PoolBytes other(Configuration({Interface(0, 0, 0, 0xFF)}));
    USBD_INTERFACE_LIST_ENTRY empty[] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(bytes.config(), empty), nullptr);
    USBD_INTERFACE_LIST_ENTRY foreign[] = {{USBD_ParseConfigurationDescriptor(other.config(), 0, 0), nullptr},
                                           {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(bytes.config(), foreign), nullptr);
    EXPECT_EQ(foreign[0].Interface, nullptr);
    // This entry points inside the right buffer, but at the configuration header, whose type is
    // not interface.
    USBD_INTERFACE_LIST_ENTRY header[] = {
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.config()), nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(bytes.config(), header), nullptr);
}

struct Broken
{
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<int, int>> interfaces; // what the interface search finds
    // Counts the configuration header too, so an intact buffer with two interfaces and an endpoint
    // gives 4.
    size_t descriptors;                          // what the descriptor walk finds
};

class BrokenDescriptorTest : public UsbdLibTest, public ::testing::WithParamInterface<Broken>
{
};

TEST_P(BrokenDescriptorTest, TheWalksEndInsideTheBuffer)
{
    PoolBytes bytes(GetParam().bytes);
    PUSB_CONFIGURATION_DESCRIPTOR config = bytes.config();
    EXPECT_EQ(Interfaces(config), GetParam().interfaces);
    size_t descriptors = 0;
    for (PVOID at = config; auto* d = USBD_ParseDescriptors(config, config->wTotalLength, at, -1);
         at = PUCHAR(d) + d->bLength)
    {
        // ASSERT rather than EXPECT, because going on from a descriptor that crosses the end would
        // read outside the block.
        ASSERT_LE(PUCHAR(d) + d->bLength, bytes.end());
        ++descriptors;
    }
    EXPECT_EQ(descriptors, GetParam().descriptors);
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (PVOID at = config; auto* d = USBD_ParseConfigurationDescriptorEx(config, at, -1, -1, -1, -1, -1);
         at = PUCHAR(d) + d->bLength)
        list.push_back({d, nullptr});
    list.push_back({nullptr, nullptr});
    // A null answer is accepted, as when no interface was found and the list holds only its
    // terminator; what counts is that damaged input can be handed in at all.
    if (PURB urb = USBD_CreateConfigurationRequestEx(config, list.data()))
        ExFreePool(urb);
}

std::vector<uint8_t> With(std::vector<uint8_t> bytes, size_t offset, uint8_t value)
{
    bytes[offset] = value;
    return bytes;
}

// 34 bytes: header at 0, interface 0 at 9, endpoint at 18, interface 1 at 25. Cases below
// overwrite the length bytes at 18 and 25.
const std::vector<uint8_t> kGood =
    Configuration({Interface(0, 0, 1, 0xFF), Endpoint(0x81, 2), Interface(1, 0, 0, 0xFF)});

// A length of 0 or 1 at 18 stops both walks after the header and first interface. A length of 40
// at 25 would reach 65 in a 34-byte block, so three descriptors remain. The 5-byte interface is
// counted by the descriptor walk but is too short for the interface search. A claimed total of 18
// hides the interface starting there; 4000 still ends at the real 27 bytes; 4 is less than the
// header and yields nothing. Cutting at 15 leaves 6 of an interface's 9 bytes.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, BrokenDescriptorTest,
    ::testing::Values(
        Broken{"Intact", kGood, {{0, 0}, {1, 0}}, 4},
        Broken{"ZeroLengthInTheMiddle", With(kGood, 18, 0), {{0, 0}}, 2},
        Broken{"OneByteLength", With(kGood, 18, 1), {{0, 0}}, 2},
        Broken{"LengthRunsPastTheEnd", With(kGood, 25, 40), {{0, 0}}, 3},
        Broken{"ShortInterfaceDescriptor",
               Configuration({{5, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0}, Interface(1, 0, 0, 0xFF)}),
               {{1, 0}},
               3},
        Broken{"TotalLengthShort",
               Configuration({Interface(0, 0, 0, 0xFF), Interface(1, 0, 0, 0xFF)}, 18),
               {{0, 0}},
               2},
        Broken{"TotalLengthBeyondTheBuffer",
               Configuration({Interface(0, 0, 0, 0xFF), Interface(1, 0, 0, 0xFF)}, 4000),
               {{0, 0}, {1, 0}},
               3},
        Broken{"TotalLengthBelowTheHeader", Configuration({Interface(0, 0, 0, 0xFF)}, 4), {}, 0},
        Broken{"CutInsideAnInterface", std::vector<uint8_t>(kGood.begin(), kGood.begin() + 15), {}, 1},
        Broken{"OnlyAHeader", Configuration({}, -1, 0), {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbdLibTest, TheBuiltInModemsDescriptorHasEveryInterfaceTheProfileGives)
{
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    sim::modem::DeviceLayout layout = sim::modem::BuildLayout(profile);
    PoolBytes bytes(sim::modem::BuildConfigurationDescriptor(profile, layout, 0));
    // Alternate 0 lists each interface once; the class search below leaves the alternate open, so
    // it also shows that 2, 3 and 4 have no further 0xFF settings.
    EXPECT_THAT(
        Interfaces(bytes.config(), -1, 0),
        ElementsAre(std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 0}, std::pair{3, 0}, std::pair{4, 0}));
    EXPECT_THAT(Interfaces(bytes.config(), -1, -1, 0xFF),
                ElementsAre(std::pair{2, 0}, std::pair{3, 0}, std::pair{4, 0}));
}

} // namespace

// The descriptors a profile describes: the profile's functions expanded into interfaces and
// endpoints with their numbers and addresses (the layout), and the device, configuration and
// string descriptors built from it, with the profile's malformed-descriptor knobs applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/modem/profile.h"

namespace sim::modem
{

constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr uint8_t kFirstMuxInterface = 0x80;

struct EndpointLayout
{
    uint8_t address = 0;
    EndpointKind kind = EndpointKind::Bulk;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
    size_t function = 0;
    uint8_t interfaceNumber = 0;
    uint8_t alternate = 0;
    bool in() const { return (address & 0x80) != 0; }
};

struct InterfaceLayout
{
    InterfaceSpec spec; // endpoints with their final addresses
    uint8_t stringIndex = 0;
    size_t function = 0;
};

struct FunctionLayout
{
    size_t index = 0;
    FunctionRole role = FunctionRole::Network;
    std::string name;
    std::vector<uint8_t> interfaces;     // distinct interface numbers, in descriptor order
    std::optional<uint8_t> interruptIn;  // first interrupt IN endpoint of the function
    std::optional<uint8_t> bulkIn;       // first bulk IN endpoint
    std::optional<uint8_t> bulkOut;      // first bulk OUT endpoint
    std::vector<uint16_t> muxInterfaces; // mux interface numbers served by this function
};

struct DeviceLayout
{
    std::vector<InterfaceLayout> interfaces; // in descriptor order, alternates included
    std::vector<FunctionLayout> functions;
    std::vector<EndpointLayout> endpoints;
    std::vector<std::string> strings; // strings[i] is string descriptor index i + 1
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t numInterfaces = 0; // distinct interface numbers

    const EndpointLayout* FindEndpoint(uint8_t address) const;
    // The function an interface number (or mux interface number) belongs to.
    std::optional<size_t> FunctionOfInterface(uint16_t interfaceNumber) const;
    bool HasInterface(uint16_t interfaceNumber, uint8_t alternate) const;
};

// Expands the profile. The profile must be valid (ValidateProfile).
DeviceLayout BuildLayout(const Profile& profile);

// The device descriptor as the device reports it (faults applied), 18 bytes.
std::vector<uint8_t> BuildDeviceDescriptor(const Profile& profile, const DeviceLayout& layout);

// The whole configuration descriptor set of configuration `index` as the device holds it, with
// the profile's faults for that configuration applied. `requested` is the wLength of the request:
// the answer is cut to it, and wTotalLength shows the header-only lie for requests of 9 bytes or
// fewer.
std::vector<uint8_t> BuildConfigurationDescriptor(const Profile& profile, const DeviceLayout& layout,
                                                  uint8_t index, size_t requested = SIZE_MAX);

// String descriptor `index` (0: the language table). Nothing for an unknown index.
std::optional<std::vector<uint8_t>> BuildStringDescriptor(const DeviceLayout& layout, uint8_t index);

// UTF-16LE bytes of an 8-bit string (each byte becomes one code unit).
std::vector<uint8_t> Utf16Bytes(const std::string& text);

} // namespace sim::modem

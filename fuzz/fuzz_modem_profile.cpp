// Fuzzes the modem profile's text parser and, for every profile it accepts, the descriptor
// builder behind it. The parser must refuse with a message or hand back a sound profile; the
// builder must then produce descriptors whose lengths agree with their bytes wherever the
// profile asks for no broken ones.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/modem/descriptors.h"
#include "sim/modem/profile.h"

namespace {

namespace modem = sim::modem;

constexpr size_t kDeviceDescriptorSize = 18;
constexpr size_t kConfigurationHeaderSize = 9;
constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kStringType = 3;
// Configuration indexes built per profile: enough to reach the per-configuration fault knob.
constexpr unsigned kMaxConfigurations = 4;
// wLength values a host asks with: the header alone, a short first read, and everything.
constexpr size_t kRequests[] = {kConfigurationHeaderSize, 64, SIZE_MAX};

[[noreturn]] void Fail(const char* what, std::string_view input)
{
    std::fprintf(stderr, "fuzz_modem_profile: %s\n--- profile:\n%.*s\n", what, (int)input.size(), input.data());
    std::abort();
}

size_t TotalLength(const std::vector<uint8_t>& descriptor)
{
    return size_t(descriptor[2]) | size_t(descriptor[3]) << 8;
}

void CheckDescriptors(const modem::Profile& profile, std::string_view input)
{
    const modem::DeviceLayout layout = modem::BuildLayout(profile);
    const bool wellFormed = !profile.faults.any();

    const std::vector<uint8_t> device = modem::BuildDeviceDescriptor(profile, layout);
    if (device.size() != kDeviceDescriptorSize)
        Fail("device descriptor is not 18 bytes", input);

    const unsigned configurations = std::min<unsigned>(profile.device.configurations, kMaxConfigurations);
    for (unsigned index = 0; index < configurations; ++index)
    {
        for (size_t requested : kRequests)
        {
            const std::vector<uint8_t> config =
                modem::BuildConfigurationDescriptor(profile, layout, uint8_t(index), requested);
            if (config.size() > requested)
                Fail("configuration answer longer than requested", input);
            if (!wellFormed || requested != SIZE_MAX)
                continue;
            if (config.size() < kConfigurationHeaderSize || size_t(config[0]) != kConfigurationHeaderSize ||
                config[1] != kConfigurationType)
                Fail("configuration header malformed without a fault", input);
            if (TotalLength(config) != config.size())
                Fail("wTotalLength disagrees with the configuration's size without a fault", input);
            if (config[4] != layout.numInterfaces)
                Fail("bNumInterfaces disagrees with the layout without a fault", input);
        }
    }

    for (size_t index = 0; index <= layout.strings.size() && index <= 0xFF; ++index)
    {
        const auto string = modem::BuildStringDescriptor(layout, uint8_t(index));
        if (!string)
            Fail("a string the layout lists has no descriptor", input);
        if (string->size() < 2 || string->size() > 0xFF || size_t((*string)[0]) != string->size() || (*string)[1] != kStringType)
            Fail("string descriptor length or type wrong", input);
    }
    if (layout.strings.size() < 0xFF && modem::BuildStringDescriptor(layout, uint8_t(layout.strings.size() + 1)))
        Fail("a string past the layout's has a descriptor", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<modem::Profile> profile = modem::ParseProfile(text, &error);
    if (!profile)
    {
        if (error.empty())
            Fail("a refused profile gives no message", text);
        return 0;
    }
    if (!modem::ValidateProfile(*profile).empty())
        Fail("an accepted profile does not validate", text);
    CheckDescriptors(*profile, text);
    return 0;
}

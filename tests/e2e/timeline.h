// Reading a session's timeline in the whole-machine tests: the steps it ran, the first line of a
// step, whether a line says something, the whole timeline for a failure message; and the downlink
// framings a session can be run in.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/modem/profile.h"
#include "tools/sorvsim/session.h"

namespace e2etest
{

inline std::vector<std::string> Steps(const sorvsim::Result& result)
{
    std::vector<std::string> steps;
    for (const sorvsim::Event& event : result.timeline)
        steps.push_back(event.step);
    return steps;
}

inline const sorvsim::Event* Find(const sorvsim::Result& result, const std::string& step)
{
    for (const sorvsim::Event& event : result.timeline)
        if (event.step == step)
            return &event;
    return nullptr;
}

inline std::string Timeline(const sorvsim::Result& result)
{
    std::string out;
    for (const sorvsim::Event& event : result.timeline)
        out += sorvsim::Format(event) + "\n";
    return out;
}

inline bool Contains(const sorvsim::Event* event, const std::string& text)
{
    return event != nullptr && event->text.find(text) != std::string::npos;
}

// A downlink framing: what the profile grants, the adapter's settings, and what the timeline's
// traffic line then names.
struct FramingCase
{
    const char* name;
    bool rmux, ntb16, downlinkTlp;
    std::vector<std::pair<std::u16string, unsigned long>> settings;
    const char* framing;
    std::string ndpSignature; // NTB16: the signature of the NDP16s of the downlink blocks
};

inline std::vector<FramingCase> DownlinkFramings()
{
    using namespace std::string_literals;
    return {
        {"RMUX", true, true, true, {}, "downlink RMUX", ""},
        {"NCM", false, true, true, {}, "downlink NTB16, NDP signature VNDP", "VNDP"},
        {"MBIM", false, true, true, {{u"VTDriverEnableMBIM", 1}}, "downlink NTB16, NDP signature IPS + 0x00",
         "IPS\0"s},
        {"TLP", false, false, true, {}, "downlink TLP", ""},
        {"raw IP", false, false, false, {}, "downlink raw IP", ""},
    };
}

inline void UseFraming(sorvsim::Options& options, const FramingCase& c)
{
    sim::modem::Framings& framings = options.profile.rpx.framings;
    framings.rmux = c.rmux;
    framings.ntb16 = c.ntb16;
    framings.downlinkTlp = c.downlinkTlp;
    // Without downlink TLP the firmware also answers its vendor TLP feature with "off".
    if (!c.downlinkTlp)
        options.profile.vendor.featureAnswer[0] = 0;
    options.adapterSettings = c.settings;
}

} // namespace e2etest

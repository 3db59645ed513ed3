// Helpers for the modem model tests: a descriptor walker that checks a configuration descriptor
// independently of the builder, setup packets, and a recorder of device callbacks.
#pragma once

#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/modem/usbdevice.h"

namespace sim::modem::test
{

// Gives the modem tests an independent reading of configuration descriptors and short wrappers
// around the device's transfers. WalkConfiguration parses raw bytes into the Walked structs and
// gathers every disagreement as text, and Summary turns the result into one line that a test can
// compare. The transfer helpers size their buffers and return just the bytes moved, with the full
// result available through an optional pointer. Most endpoint traffic needs Configure to be called
// first.
struct WalkedEndpoint
{
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
};

// One entry for each interface descriptor, so alternate settings of the same interface are
// separate entries. Endpoints and class descriptors belong to the interface descriptor they
// follow.
struct WalkedInterface
{
    uint8_t number = 0, alternate = 0, numEndpoints = 0, cls = 0, sub = 0, protocol = 0, iInterface = 0;
    std::vector<std::vector<uint8_t>> classDescriptors;
    std::vector<WalkedEndpoint> endpoints;
};

struct WalkedConfiguration
{
    // The total as the header announces it, which may differ from the number of bytes walked.
    uint16_t totalLength = 0;
    uint8_t numInterfaces = 0, value = 0, attributes = 0, maxPower = 0;
    std::vector<WalkedInterface> interfaces;
    std::vector<std::string> problems; // empty: every length and count agrees
};

// Walks descriptor by descriptor, checking each length before reading it.
inline WalkedConfiguration WalkConfiguration(std::span<const uint8_t> b)
{
    WalkedConfiguration c;
    // Problems are collected and the walk goes on where it can, so a single pass may report
    // several. It stops early only when the next descriptor can't be located.
    auto problem = [&](std::string p) { c.problems.push_back(std::move(p)); };
    if (b.size() < 9)
    {
        problem("shorter than the 9-byte header");
        return c;
    }
    if (b[0] != 9)
        problem("header bLength " + std::to_string(b[0]));
    if (b[1] != 2)
        problem("header type " + std::to_string(b[1]));
    c.totalLength = uint16_t(b[2] | b[3] << 8);
    c.numInterfaces = b[4];
    c.value = b[5];
    c.attributes = b[7];
    c.maxPower = b[8];
    if (c.totalLength != b.size())
    {
        problem("wTotalLength " + std::to_string(c.totalLength) + " but " + std::to_string(b.size()) +
                " bytes");
    }
    // Steps over the header by its own length, so a wrong bLength shifts the whole walk just as it
    // would for a host. Below 2 the length is useless, and the standard 9 is taken instead.
    size_t at = b[0] >= 2 ? b[0] : 9;
    while (at < b.size())
    {
        if (b.size() - at < 2)
        {
            problem("descriptor header cut at " + std::to_string(at));
            break;
        }
        const uint8_t len = b[at], type = b[at + 1];
        // A length of 0 would never advance `at`, and 1 doesn't even cover the type byte.
        if (len < 2)
        {
            problem("bLength " + std::to_string(len) + " at " + std::to_string(at));
            break;
        }
        // Catches a cut last descriptor: one that claims 7 bytes with 3 left ends the walk here.
        if (b.size() - at < len)
        {
            problem("descriptor at " + std::to_string(at) + " runs past the end");
            break;
        }
        if (type == 4)
        {
            if (len != 9)
                problem("interface bLength " + std::to_string(len));
            WalkedInterface i;
            i.number = b[at + 2];
            i.alternate = b[at + 3];
            i.numEndpoints = b[at + 4];
            i.cls = b[at + 5];
            i.sub = b[at + 6];
            i.protocol = b[at + 7];
            i.iInterface = b[at + 8];
            c.interfaces.push_back(i);
        }
        else if (type == 5)
        {
            if (len != 7)
                problem("endpoint bLength " + std::to_string(len));
            if (c.interfaces.empty())
            {
                problem("endpoint before any interface");
            }
            else
            {
                c.interfaces.back().endpoints.push_back(
                    {b[at + 2], b[at + 3], uint16_t(b[at + 4] | b[at + 5] << 8), b[at + 6]});
            }
        }
        else if (type == 0x24)
        {
            if (c.interfaces.empty())
            {
                problem("class descriptor before any interface");
            }
            else
            {
                // Copies the whole descriptor, length and type included, so the subtype is at
                // index 2 and the copy doesn't depend on the caller's buffer.
                c.interfaces.back().classDescriptors.emplace_back(b.begin() + at, b.begin() + at + len);
            }
        }
        // Types not handled above are passed over by their length, without a problem being noted.
        at += len;
    }
    // A set, because bNumInterfaces counts interfaces and not alternate settings: 0/0, 1/0 and 1/1
    // make two.
    std::set<uint8_t> numbers;
    for (const WalkedInterface& i : c.interfaces)
    {
        numbers.insert(i.number);
        if (i.endpoints.size() != i.numEndpoints)
        {
            problem("interface " + std::to_string(i.number) + " announces " + std::to_string(i.numEndpoints) +
                    " endpoints, has " + std::to_string(i.endpoints.size()));
        }
    }
    if (numbers.size() != c.numInterfaces)
    {
        problem("bNumInterfaces " + std::to_string(c.numInterfaces) + " but " +
                std::to_string(numbers.size()) + " interfaces");
    }
    return c;
}

// "4/0 ff:ff:ff [B85:512 B04:512 I86:16]" per interface, joined by " | ".
inline std::string Summary(const WalkedConfiguration& c)
{
    std::string out;
    char buf[64];
    for (const WalkedInterface& i : c.interfaces)
    {
        if (!out.empty())
            out += " | ";
        std::snprintf(buf, sizeof buf, "%u/%u %02x:%02x:%02x [", i.number, i.alternate, i.cls, i.sub,
                      i.protocol);
        out += buf;
        for (size_t k = 0; k < i.endpoints.size(); ++k)
        {
            const WalkedEndpoint& e = i.endpoints[k];
            // The low two attribute bits give the transfer type, and 3 is interrupt. Every other
            // type prints as B, and the size is in decimal.
            std::snprintf(buf, sizeof buf, "%s%c%02X:%u", k ? " " : "", (e.attributes & 3) == 3 ? 'I' : 'B',
                          e.address, e.maxPacketSize);
            out += buf;
        }
        out += "]";
    }
    return out;
}

inline SetupPacket Req(uint8_t type, uint8_t request, uint16_t value = 0, uint16_t index = 0,
                       uint16_t length = 0)
{
    return {type, request, value, index, length};
}

// Records the device's callbacks.
struct EventLog
{
    std::vector<uint8_t> ready;
    int wakes = 0;
    int removed = 0;
    DeviceEvents Events()
    {
        // The callbacks capture `this`, so the log must not move or be destroyed while the device
        // can still call them.
        return {[this](uint8_t ep) { ready.push_back(ep); }, [this] { ++wakes; }, [this] { ++removed; }};
    }
};

// Control transfer with an IN data stage; the answer, cut to what was moved.
inline std::vector<uint8_t> ControlIn(UsbDevice& dev, const SetupPacket& s, TransferResult* result = nullptr)
{
    std::vector<uint8_t> data(s.length);
    TransferResult r = dev.Control(s, data);
    // A transfer that isn't Done gives an empty vector; pass `result` to tell a failure from an
    // empty answer.
    data.resize(r.outcome == Outcome::Done ? r.length : 0);
    if (result)
        *result = r;
    return data;
}

inline TransferResult ControlOut(UsbDevice& dev, const SetupPacket& s, std::vector<uint8_t> data = {})
{
    SetupPacket sized = s;
    // The length always comes from the data, replacing whatever the caller put in the packet.
    sized.length = uint16_t(data.size());
    return dev.Control(sized, data);
}

inline std::vector<uint8_t> Read(UsbDevice& dev, uint8_t ep, size_t max, TransferResult* result = nullptr)
{
    std::vector<uint8_t> data(max);
    TransferResult r = dev.ReadIn(ep, data);
    // Unlike ControlIn, this keeps the reported length whatever the outcome.
    data.resize(r.length);
    if (result)
        *result = r;
    return data;
}

inline void Configure(UsbDevice& dev)
{
    // Standard request 0x09 is SET_CONFIGURATION, here choosing configuration value 1.
    dev.Control(Req(0x00, 0x09, 1), {});
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

} // namespace sim::modem::test

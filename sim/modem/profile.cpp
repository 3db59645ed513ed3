// The built-in modem and the profile checks.
#include "sim/modem/profile.h"

#include <set>
#include <utility>

#include "sim/modem/cdc.h"
#include "sim/modem/descriptors.h"

namespace sim::modem
{

// Supplies the default modem description and checks any description for conflicts before
// descriptors are built from it. BuiltInProfile fills in what differs from the struct defaults.
// ValidateProfile walks the functions once to check each and collect interface numbers, endpoint
// addresses and the mux total, then tests those totals across the device. It stops at the first
// problem and returns its text, so the order of checks decides which message a bad profile gets.
uint16_t BulkPacketSize(UsbSpeed speed)
{
    switch (speed)
    {
    case UsbSpeed::Full:
        return 64;
    case UsbSpeed::High:
        return 512;
    case UsbSpeed::Super:
        return 1024;
    }
    // Reached only by a value outside the enumeration, which gets the full-speed size.
    return 64;
}

// Tests whether a knob is set, not its value, so a length knob set to 0 still counts. The
// configuration index is left out because it only selects where other knobs apply and breaks
// nothing alone.
bool DescriptorFaults::any() const
{
    return deviceLength || deviceType || maxPacketSize0 || configLength || configType || totalLength ||
           headerTotalLength || numInterfaces || truncateLastEndpoint || !omitClassSubtypes.empty() ||
           mdlmDetailLength || zeroLengthAt;
}

Profile BuiltInProfile()
{
    Profile p;
    p.name = "built-in";

    FunctionSpec at;
    at.name = "at";
    at.role = FunctionRole::AtPort;
    at.shape = FunctionShape::CdcAcm;
    // The ACM shape takes two interfaces, 0 and 1, so the next function starts at 2. Changing a
    // shape here means renumbering the functions after it.
    at.firstInterface = 0;
    at.interfaceName = "Modem";
    at.mdlm = true;
    at.mdlmDetail = true;
    at.detailBytes = {cdc::kDetailVendorRequests, cdc::kDetailVendorFeature};
    at.reflectDtr = true;

    FunctionSpec diag;
    diag.name = "diagnostics";
    diag.role = FunctionRole::Diagnostics;
    diag.shape = FunctionShape::Vendor;
    diag.firstInterface = 2;
    // The default is true, so a bulk-only port has to clear it.
    diag.interruptEndpoint = false;
    diag.interfaceName = "Diagnostics";

    FunctionSpec nmea;
    nmea.name = "nmea";
    nmea.role = FunctionRole::Nmea;
    nmea.shape = FunctionShape::Vendor;
    nmea.firstInterface = 3;
    nmea.interruptEndpoint = false;
    nmea.interfaceName = "NMEA";

    FunctionSpec net;
    net.name = "network";
    net.role = FunctionRole::Network;
    net.shape = FunctionShape::Vendor;
    net.firstInterface = 4;
    net.interfaceName = "Network";
    net.mdlm = true;
    net.mdlmDetail = true;
    net.detailBytes = {cdc::kDetailVendorRequests, cdc::kDetailFeature0 | cdc::kDetailFeatures12};
    // Mux interfaces are numbered apart from the ordinary ones, so these three don't affect
    // firstInterface of any function.
    net.muxInterfaces = 3;

    // The order matters: mux numbers are handed out across the device in function order.
    p.functions = {at, diag, nmea, net};

    // Each entry is service, major version, minor version.
    p.rpx.services = {
        {0x00, 1, 6},  // control
        {0x01, 1, 9},  // packet data
        {0x02, 1, 5},  // device management
        {0x03, 1, 8},  // network access
        {0x04, 1, 2},  // QoS
        {0x05, 1, 3},  // short messages
        {0x0B, 1, 2},  // SIM card
        {0x1A, 1, 11}, // data format
    };
    return p;
}

namespace
{

// Counts interface numbers, not alternate settings, so a data interface with two alternates counts
// once. Custom gives 0 because its interfaces carry their own numbers and are checked separately.
size_t InterfaceCountOf(const FunctionSpec& f)
{
    switch (f.shape)
    {
    case FunctionShape::Vendor:
    case FunctionShape::NoEndpoints:
    case FunctionShape::BulkInOnly:
        return 1;
    case FunctionShape::CdcEcm:
    case FunctionShape::CdcAcm:
    case FunctionShape::CdcDataAlternate:
        return 2;
    case FunctionShape::Custom:
        return 0;
    }
    return 0;
}

} // namespace

std::string ValidateProfile(const Profile& profile)
{
    // A string descriptor stores its length in one byte: 2 header bytes plus 2 per UTF-16 unit.
    // 126 characters need 254 bytes, while 127 would need 256.
    auto tooLong = [](const std::string& s) { return s.size() > 126; };
    if (tooLong(profile.device.manufacturer) || tooLong(profile.device.product) ||
        tooLong(profile.device.serialNumber))
    {
        return "a device string is longer than 126 characters";
    }
    // The device-capabilities answer counts its radio interfaces in one byte.
    if (profile.rpx.device.radioInterfaces.size() > 255)
        return "rpx: more than 255 radio interfaces";
    // Applies to every function whatever its role, so even a network function must keep a non-zero
    // interval.
    for (const FunctionSpec& f : profile.functions)
        if (f.serial.nmeaIntervalMs == 0)
            return "function " + f.name + ": nmea_interval must be at least 1 ms";
    const DeviceIdentity& d = profile.device;
    // From USB 3.0 on the field holds an exponent, and 9 stands for 2^9 = 512 bytes; below that it
    // is the size itself.
    if (d.bcdUsb >= 0x0300 && d.maxPacketSize0 != 9)
    {
        return "bcdUSB 3.00 and up needs bMaxPacketSize0 9 (a wrong one is a descriptor fault)";
    }
    if (d.bcdUsb < 0x0300 && d.maxPacketSize0 != 8 && d.maxPacketSize0 != 16 && d.maxPacketSize0 != 32 &&
        d.maxPacketSize0 != 64)
    {
        return "bMaxPacketSize0 must be 8, 16, 32 or 64 below bcdUSB 3.00 (a wrong one is a descriptor "
               "fault)";
    }
    // Keyed by interface number and alternate setting, so the alternates of one interface can
    // coexist while an exact repeat is caught. The set is shared by all functions.
    std::set<std::pair<uint8_t, uint8_t>> settings;
    std::set<uint8_t> explicitAddresses;
    size_t muxTotal = 0;
    for (const FunctionSpec& f : profile.functions)
    {
        const std::string who = "function '" + f.name + "'";
        if (tooLong(f.interfaceName))
            return who + ": interface name longer than 126 characters";
        // The ECM and ACM shapes have an interrupt endpoint whatever the interruptEndpoint flag
        // says, so their packet size is checked regardless.
        if (f.interruptPacketSize == 0 &&
            (f.interruptEndpoint || f.shape == FunctionShape::CdcEcm || f.shape == FunctionShape::CdcAcm))
        {
            return who + ": interrupt packet size 0";
        }
        if (f.muxInterfaces != 0 && f.role != FunctionRole::Network)
        {
            return who + ": only network functions carry mux interfaces";
        }
        muxTotal += f.muxInterfaces;
        if (f.shape == FunctionShape::Custom)
        {
            for (const InterfaceSpec& i : f.custom)
            {
                if (!settings.insert({i.number, i.alternate}).second)
                {
                    return who + ": interface " + std::to_string(i.number) + " alternate " +
                           std::to_string(i.alternate) + " appears twice";
                }
                if (tooLong(i.name))
                    return who + ": interface name longer than 126 characters";
                for (const EndpointSpec& e : i.endpoints)
                {
                    // The low four bits are the endpoint number, where 0 belongs to the control
                    // pipe; bits 4 to 6 are reserved and bit 7 is the direction. So 0x81 passes,
                    // while 0x80 and 0x91 are refused.
                    if ((e.address & 0x0F) == 0 || (e.address & 0x70) != 0)
                    {
                        return who + ": endpoint address " + std::to_string(e.address) + " is not valid";
                    }
                    // The direction bit is part of the key, so 0x01 and 0x81 may both appear.
                    // Repeating an address in another alternate setting or function is refused.
                    if (!explicitAddresses.insert(e.address).second)
                    {
                        return who + ": endpoint address " + std::to_string(e.address) + " used twice";
                    }
                }
                for (const auto& d : i.classDescriptors)
                {
                    // A descriptor needs at least its length and type bytes, and its one-byte
                    // length can't exceed 255.
                    if (d.size() < 2 || d.size() > 255)
                        return who + ": class descriptor of bad size";
                }
            }
            // Custom interfaces are already recorded, and firstInterface has no part in their
            // numbering.
            continue;
        }
        size_t count = InterfaceCountOf(f);
        for (size_t k = 0; k < count; ++k)
        {
            // Held wider than a byte so that 255 + 1 is seen as 256 and refused instead of
            // wrapping to interface 0.
            unsigned number = f.firstInterface + k;
            if (number > 255)
                return who + ": interface numbers run past 255";
            // Only alternate 0 is recorded, which is enough to catch two functions claiming the
            // same number.
            if (!settings.insert({uint8_t(number), 0}).second)
            {
                return who + ": interface " + std::to_string(number) + " is used twice";
            }
        }
    }
    // Numbers 0x80 to 0xFF leave room for 128 mux interfaces.
    if (muxTotal > 0x80)
        return "more than 128 mux interfaces";
    for (const auto& [number, alternate] : settings)
    {
        // Runs after the loop because the mux total must be final. With three mux interfaces from
        // 0x80, interface 0x82 collides (3 > 2) and 0x83 does not (3 > 3 fails). The first test
        // keeps the subtraction from going negative.
        if (number >= kFirstMuxInterface && muxTotal > size_t(number - kFirstMuxInterface))
        {
            return "interface " + std::to_string(number) + " collides with a mux interface";
        }
    }
    // Endpoint numbers: count what the layout would need per direction.
    size_t in = 0, out = 0;
    for (const FunctionSpec& f : profile.functions)
    {
        switch (f.shape)
        {
        case FunctionShape::Vendor:
        case FunctionShape::CdcDataAlternate:
            in += 1 + (f.interruptEndpoint ? 1 : 0);
            out += 1;
            break;
        // One interrupt IN and one bulk IN, whatever interruptEndpoint says, matching the packet
        // size check above.
        case FunctionShape::CdcEcm:
        case FunctionShape::CdcAcm:
            in += 2;
            out += 1;
            break;
        case FunctionShape::BulkInOnly:
            in += 1;
            break;
        case FunctionShape::NoEndpoints:
            break;
        case FunctionShape::Custom:
            // Endpoints of every alternate setting are added up, in line with the rule that no
            // address is used twice.
            for (const InterfaceSpec& i : f.custom)
            {
                for (const EndpointSpec& e : i.endpoints)
                    ((e.address & 0x80) ? in : out) += 1;
            }
            break;
        }
    }
    // Endpoint numbers have four bits and 0 is the control pipe, leaving 1 to 15 for each
    // direction. The built-in modem needs 6 IN and 4 OUT.
    if (in > 15 || out > 15)
        return "more than 15 endpoints in one direction";
    return {};
}

} // namespace sim::modem

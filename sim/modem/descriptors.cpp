// Descriptor building: profile functions to interfaces and endpoints, then to the bytes the device
// answers GET_DESCRIPTOR with.
#include "sim/modem/descriptors.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <usbdesc.h>

#include "sim/modem/cdc.h"

namespace sim::modem
{

namespace
{

// Low byte first, the order USB uses for multi-byte fields: 0x0110 goes out as 10 01.
void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Five leading bytes (length, type, subtype, version 1.00 low byte first) plus the 16-byte GUID
// make the 21 that the first byte announces; the GUID therefore starts at kMdlmGuidOffset.
std::vector<uint8_t> MdlmDescriptor()
{
    std::vector<uint8_t> d = {uint8_t(cdc::kMdlmDescriptorSize), cdc::kCsInterface, cdc::Mdlm, 0x00, 0x01};
    d.insert(d.end(), cdc::kMdlmGuid.begin(), cdc::kMdlmGuid.end());
    return d;
}

// The two profile bytes land at offsets 4 and 5, where the kDetail bits in cdc.h are defined.
std::vector<uint8_t> MdlmDetailDescriptor(const std::array<uint8_t, 2>& bytes)
{
    return {
        uint8_t(cdc::kMdlmDetailMinimumSize), cdc::kCsInterface, cdc::MdlmDetail, 0x00, bytes[0], bytes[1]};
}

std::vector<uint8_t> HeaderDescriptor()
{
    return {5, cdc::kCsInterface, cdc::Header, uint8_t(cdc::kCdcRelease), uint8_t(cdc::kCdcRelease >> 8)};
}

// Length 5 leaves room for exactly one subordinate interface after the controlling one.
std::vector<uint8_t> UnionDescriptor(uint8_t control, uint8_t data)
{
    return {5, cdc::kCsInterface, cdc::Union, control, data};
}

// The two flags are independent, so a profile can give either descriptor alone; when both are set,
// the detail follows the MDLM descriptor.
void AddMdlm(const FunctionSpec& f, InterfaceSpec& i)
{
    if (f.mdlm)
        i.classDescriptors.push_back(MdlmDescriptor());
    if (f.mdlmDetail)
        i.classDescriptors.push_back(MdlmDetailDescriptor(f.detailBytes));
}

// The function's interfaces with endpoint addresses left 0 (assigned by the layout).
std::vector<InterfaceSpec> Expand(const FunctionSpec& f, UsbSpeed speed)
{
    // A packet size of 0 in the profile means the usual bulk size for the device's speed.
    const uint16_t bulkSize = f.bulkPacketSize ? f.bulkPacketSize : BulkPacketSize(speed);
    // In these templates only the direction bit of the address counts: BuildLayout reads it, then
    // replaces the whole address with a numbered one.
    const EndpointSpec bulkIn{0x80, EndpointKind::Bulk, bulkSize, f.bulkInterval};
    const EndpointSpec bulkOut{0x00, EndpointKind::Bulk, bulkSize, f.bulkInterval};
    const EndpointSpec interrupt{0x80, EndpointKind::Interrupt, f.interruptPacketSize, f.interruptInterval};
    const uint8_t first = f.firstInterface;
    const uint8_t second = uint8_t(first + 1);

    std::vector<InterfaceSpec> out;
    switch (f.shape)
    {
    case FunctionShape::Vendor:
    {
        InterfaceSpec i{first, 0, cdc::kClassVendor, 0xFF, 0xFF, f.interfaceName, {}, {bulkIn, bulkOut}};
        // Coming after the bulk pair, the interrupt endpoint takes the later IN number: as the
        // first function with nothing reserved, this shape gets 0x81 and 0x01 for bulk and 0x82
        // for interrupt.
        if (f.interruptEndpoint)
            i.endpoints.push_back(interrupt);
        AddMdlm(f, i);
        out.push_back(i);
        break;
    }
    case FunctionShape::NoEndpoints:
    {
        InterfaceSpec i{first, 0, cdc::kClassVendor, 0xFF, 0xFF, f.interfaceName, {}, {}};
        AddMdlm(f, i);
        out.push_back(i);
        break;
    }
    case FunctionShape::BulkInOnly:
    {
        InterfaceSpec i{first, 0, cdc::kClassVendor, 0xFF, 0xFF, f.interfaceName, {}, {bulkIn}};
        AddMdlm(f, i);
        out.push_back(i);
        break;
    }
    case FunctionShape::CdcAcm:
    {
        InterfaceSpec control{first,
                              0,
                              cdc::kClassCommunications,
                              cdc::kSubclassAcm,
                              cdc::kProtocolAtCommands,
                              f.interfaceName,
                              {},
                              {interrupt}};
        control.classDescriptors.push_back(HeaderDescriptor());
        // Capabilities 0x03 say that the device handles call management itself and can also take
        // it over the data interface, which the last byte names.
        control.classDescriptors.push_back({5, cdc::kCsInterface, cdc::CallManagement, 0x03, second});
        control.classDescriptors.push_back({4, cdc::kCsInterface, cdc::AbstractControl, f.acmCapabilities});
        control.classDescriptors.push_back(UnionDescriptor(first, second));
        AddMdlm(f, control);
        out.push_back(control);
        out.push_back(InterfaceSpec{second, 0, cdc::kClassData, 0, 0, {}, {}, {bulkIn, bulkOut}});
        break;
    }
    case FunctionShape::CdcEcm:
    {
        InterfaceSpec control{
            first, 0, cdc::kClassCommunications, cdc::kSubclassEcm, 0, f.interfaceName, {}, {interrupt}};
        control.classDescriptors.push_back(HeaderDescriptor());
        // In the Ethernet descriptor added next, EA 05 is the maximum segment size, 0x05EA = 1514
        // bytes, an Ethernet frame without its checksum.
        control.classDescriptors.push_back(UnionDescriptor(first, second));
        // The Ethernet descriptor's iMACAddress (byte 3) is filled in by the layout.
        control.classDescriptors.push_back(
            {13, cdc::kCsInterface, cdc::EthernetNetworking, 0, 0, 0, 0, 0, 0xEA, 0x05, 0, 0, 0});
        AddMdlm(f, control);
        out.push_back(control);
        // Alternate 0 has no endpoints, so the bulk pair exists only once the host selects
        // alternate 1. Both entries carry the same interface number and count as one interface.
        out.push_back(InterfaceSpec{second, 0, cdc::kClassData, 0, 0, {}, {}, {}});
        out.push_back(InterfaceSpec{second, 1, cdc::kClassData, 0, 0, {}, {}, {bulkIn, bulkOut}});
        break;
    }
    case FunctionShape::CdcDataAlternate:
    {
        // Unlike the ACM and ECM shapes, the control interface has no endpoint here; the optional
        // interrupt pipe sits with the bulk pair in alternate 1 of the data interface.
        InterfaceSpec control{
            first, 0, cdc::kClassCommunications, cdc::kSubclassDataAlternate, 0, f.interfaceName, {}, {}};
        AddMdlm(f, control);
        out.push_back(control);
        out.push_back(InterfaceSpec{second, 0, cdc::kClassData, 0, 0, {}, {}, {}});
        InterfaceSpec data{second, 1, cdc::kClassData, 0, 0, {}, {}, {bulkIn, bulkOut}};
        if (f.interruptEndpoint)
            data.endpoints.push_back(interrupt);
        out.push_back(data);
        break;
    }
    case FunctionShape::Custom:
        // Custom interfaces are taken as written, with their own numbers and endpoint addresses;
        // the function's MDLM flags are not applied to them.
        out = f.custom;
        break;
    }
    return out;
}

} // namespace

// The address is compared with its direction bit, so 0x81 and 0x01 are different endpoints. The
// result points into the layout's vector and lasts only as long as that vector is left unchanged.
const EndpointLayout* DeviceLayout::FindEndpoint(uint8_t address) const
{
    for (const EndpointLayout& e : endpoints)
    {
        if (e.address == address)
            return &e;
    }
    return nullptr;
}

// Interfaces that have descriptors are searched first, so one of them wins should its number also
// occur as a mux number. Mux numbers appear in no descriptor and are found only through the
// function lists.
std::optional<size_t> DeviceLayout::FunctionOfInterface(uint16_t interfaceNumber) const
{
    for (const InterfaceLayout& i : interfaces)
    {
        if (i.spec.number == interfaceNumber)
            return i.function;
    }
    for (const FunctionLayout& f : functions)
    {
        if (std::find(f.muxInterfaces.begin(), f.muxInterfaces.end(), interfaceNumber) !=
            f.muxInterfaces.end())
        {
            return f.index;
        }
    }
    return std::nullopt;
}

bool DeviceLayout::HasInterface(uint16_t interfaceNumber, uint8_t alternate) const
{
    for (const InterfaceLayout& i : interfaces)
    {
        if (i.spec.number == interfaceNumber && i.spec.alternate == alternate)
            return true;
    }
    return false;
}

// Works in passes: device strings first, then the addresses custom functions claim, then each
// function in profile order. String indexes, endpoint numbers and mux numbers are all handed out
// in that order, so reordering the profile's functions renumbers them.
DeviceLayout BuildLayout(const Profile& profile)
{
    DeviceLayout layout;
    // Returns the size after the push, which makes indexes start at 1; 0 is USB's value for "no
    // string" and is what an empty text gets. Equal texts are not merged, each call takes a new
    // index.
    auto addString = [&](const std::string& s) -> uint8_t
    {
        if (s.empty())
            return 0;
        layout.strings.push_back(s);
        return uint8_t(layout.strings.size());
    };
    layout.iManufacturer = addString(profile.device.manufacturer);
    layout.iProduct = addString(profile.device.product);
    layout.iSerialNumber = addString(profile.device.serialNumber);

    // Custom addresses are collected before anything is assigned, because a custom function may
    // come after an automatic one that would otherwise take the same address.
    std::set<uint8_t> used;
    for (const FunctionSpec& f : profile.functions)
    {
        if (f.shape != FunctionShape::Custom)
            continue;
        for (const InterfaceSpec& i : f.custom)
        {
            for (const EndpointSpec& e : i.endpoints)
                used.insert(e.address);
        }
    }
    uint8_t nextIn = 1, nextOut = 1;
    // IN and OUT are numbered separately, each from 1, skipping what is taken: with 0x81 reserved,
    // the first automatic IN endpoint becomes 0x82 while the first OUT is still 0x01.
    auto assign = [&](bool in) -> uint8_t
    {
        uint8_t& next = in ? nextIn : nextOut;
        while (next <= 15 && used.count(uint8_t(next | (in ? 0x80 : 0))))
            ++next;
        uint8_t address = uint8_t((next & 0x0F) | (in ? 0x80 : 0));
        ++next;
        used.insert(address);
        return address;
    };

    std::set<uint8_t> numbers;
    // Runs on across functions: if the first serves two mux interfaces and the second one, they
    // get 0x80, 0x81 and 0x82.
    uint16_t nextMux = kFirstMuxInterface;
    for (size_t fi = 0; fi < profile.functions.size(); ++fi)
    {
        const FunctionSpec& f = profile.functions[fi];
        FunctionLayout fl;
        fl.index = fi;
        fl.role = f.role;
        fl.name = f.name;
        std::vector<InterfaceSpec> expanded = Expand(f, profile.device.speed);
        for (InterfaceSpec& spec : expanded)
        {
            if (f.shape != FunctionShape::Custom)
            {
                for (EndpointSpec& e : spec.endpoints)
                    e.address = assign((e.address & 0x80) != 0);
            }
            InterfaceLayout il;
            il.function = fi;
            il.stringIndex = addString(spec.name);
            // Edited in place, before the spec is moved into the layout. A descriptor whose index
            // byte is already set keeps it. The last two digits are the function's position plus
            // one, so the first function gets "0250F2000001".
            for (auto& d : spec.classDescriptors)
            {
                // iMACAddress of an Ethernet networking descriptor names a string of 12 hex digits.
                if (d.size() >= 4 && d[1] == cdc::kCsInterface && d[2] == cdc::EthernetNetworking &&
                    d[3] == 0)
                {
                    char mac[16];
                    std::snprintf(mac, sizeof mac, "0250F20000%02X", unsigned(fi + 1) & 0xFF);
                    d[3] = addString(mac);
                }
            }
            // Alternates of one interface repeat its number, which must be listed only once.
            if (std::find(fl.interfaces.begin(), fl.interfaces.end(), spec.number) == fl.interfaces.end())
            {
                fl.interfaces.push_back(spec.number);
            }
            numbers.insert(spec.number);
            for (const EndpointSpec& e : spec.endpoints)
            {
                EndpointLayout el{e.address, e.kind,      e.maxPacketSize, e.interval,
                                  fi,        spec.number, spec.alternate};
                layout.endpoints.push_back(el);
                const bool in = (e.address & 0x80) != 0;
                // The first endpoint of each kind wins; later ones, possible in a custom function,
                // are found only in layout.endpoints. A function without such an endpoint leaves
                // the field empty.
                if (e.kind == EndpointKind::Interrupt && in && !fl.interruptIn)
                    fl.interruptIn = e.address;
                if (e.kind == EndpointKind::Bulk && in && !fl.bulkIn)
                    fl.bulkIn = e.address;
                if (e.kind == EndpointKind::Bulk && !in && !fl.bulkOut)
                    fl.bulkOut = e.address;
            }
            // Must stay last in the loop body, since everything above still reads the spec that is
            // moved from here.
            il.spec = std::move(spec);
            layout.interfaces.push_back(std::move(il));
        }
        for (unsigned k = 0; k < f.muxInterfaces; ++k)
            fl.muxInterfaces.push_back(nextMux++);
        layout.functions.push_back(std::move(fl));
    }
    // Counted from a set over the whole device, so alternates add nothing; mux interfaces are left
    // out as well.
    layout.numInterfaces = uint8_t(numbers.size());
    return layout;
}

// Faults replace the values of the length, type and packet-size bytes only. The descriptor is
// still 18 bytes long when its length byte says otherwise.
std::vector<uint8_t> BuildDeviceDescriptor(const Profile& profile, const DeviceLayout& layout)
{
    const DeviceIdentity& d = profile.device;
    const DescriptorFaults& faults = profile.faults;
    std::vector<uint8_t> out;
    out.push_back(faults.deviceLength.value_or(uint8_t(sizeof(USB_DEVICE_DESCRIPTOR))));
    out.push_back(faults.deviceType.value_or(USB_DEVICE_DESCRIPTOR_TYPE));
    Put16(out, d.bcdUsb);
    out.push_back(0); // class given per interface
    out.push_back(0);
    out.push_back(0);
    out.push_back(faults.maxPacketSize0.value_or(d.maxPacketSize0));
    Put16(out, d.vendorId);
    Put16(out, d.productId);
    Put16(out, d.bcdDevice);
    out.push_back(layout.iManufacturer);
    out.push_back(layout.iProduct);
    out.push_back(layout.iSerialNumber);
    out.push_back(d.configurations);
    return out;
}

// Builds a correct set first and then damages it, in an order that matters: truncation, zeroed
// length, total length, header bytes, and last the cut to the requested size.
std::vector<uint8_t> BuildConfigurationDescriptor(const Profile& profile, const DeviceLayout& layout,
                                                  uint8_t index, size_t requested)
{
    const DescriptorFaults& faults = profile.faults;
    // Without a configuration named in the faults they apply to every index; otherwise the other
    // indexes are built from a default-constructed set, which has to mean no faults.
    const bool faulty = !faults.configuration || *faults.configuration == index;
    const DescriptorFaults none;
    const DescriptorFaults& f = faulty ? faults : none;

    std::vector<uint8_t> out;
    std::vector<size_t> offsets; // start of each descriptor, header first
    size_t lastEndpoint = SIZE_MAX;

    // The header's nine bytes are reserved now, but its total length can only be filled in once
    // everything after it is there.
    offsets.push_back(0);
    out.resize(sizeof(USB_CONFIGURATION_DESCRIPTOR));
    uint8_t attributes = USB_CONFIG_BUS_POWERED;
    if (profile.device.selfPowered)
        attributes |= USB_CONFIG_SELF_POWERED;
    if (profile.device.remoteWakeup)
        attributes |= USB_CONFIG_REMOTE_WAKEUP;
    out[0] = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    out[1] = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    out[4] = layout.numInterfaces;
    // The configuration value is the index plus one, because selecting value 0 means the
    // unconfigured state.
    out[5] = uint8_t(index + 1);
    out[6] = 0;
    out[7] = attributes;
    // The field counts in 2 mA steps: 500 mA gives 250, and anything above 510 mA is held at 255.
    out[8] = uint8_t(std::min<unsigned>(profile.device.maxPowerMilliamps / 2, 255));

    for (const InterfaceLayout& il : layout.interfaces)
    {
        const InterfaceSpec& s = il.spec;
        offsets.push_back(out.size());
        out.insert(out.end(), {uint8_t(sizeof(USB_INTERFACE_DESCRIPTOR)), USB_INTERFACE_DESCRIPTOR_TYPE,
                               s.number, s.alternate, uint8_t(s.endpoints.size()), s.interfaceClass,
                               s.subClass, s.protocol, il.stringIndex});
        // Taken by copy, so that resizing the detail descriptor below leaves the layout untouched.
        for (std::vector<uint8_t> d : s.classDescriptors)
        {
            const bool functional = d.size() >= 3 && d[1] == cdc::kCsInterface;
            // Skipped descriptors get no entry in offsets, so zeroLengthAt counts only those
            // really present: 0 is the header, 1 the first interface.
            if (functional && std::find(f.omitClassSubtypes.begin(), f.omitClassSubtypes.end(), d[2]) !=
                                  f.omitClassSubtypes.end())
            {
                continue;
            }
            // The length byte and the real size change together: 4 cuts the descriptor to four
            // bytes, 8 pads it with zeros. With 0 no bytes are sent, yet an offset is still
            // recorded, equal to that of whatever follows.
            if (functional && d[2] == cdc::MdlmDetail && f.mdlmDetailLength)
            {
                d.resize(*f.mdlmDetailLength, 0);
                if (!d.empty())
                    d[0] = *f.mdlmDetailLength;
            }
            offsets.push_back(out.size());
            out.insert(out.end(), d.begin(), d.end());
        }
        for (const EndpointSpec& e : s.endpoints)
        {
            offsets.push_back(out.size());
            lastEndpoint = out.size();
            // The kind's numeric value is sent as bmAttributes, so the EndpointKind enumerators
            // have to match USB's transfer type codes.
            out.insert(out.end(), {uint8_t(sizeof(USB_ENDPOINT_DESCRIPTOR)), USB_ENDPOINT_DESCRIPTOR_TYPE,
                                   e.address, uint8_t(e.kind), uint8_t(e.maxPacketSize),
                                   uint8_t(e.maxPacketSize >> 8), e.interval});
        }
    }

    // Applies only when an endpoint descriptor ends the set. A value of 4 leaves four of its seven
    // bytes, while its length byte still says 7.
    if (f.truncateLastEndpoint && lastEndpoint != SIZE_MAX && lastEndpoint + 7 == out.size())
    {
        out.resize(lastEndpoint + std::min<size_t>(*f.truncateLastEndpoint, 7));
    }
    // The second bound matters after a truncation to 0 bytes, when the last recorded offset lies
    // just past the end.
    if (f.zeroLengthAt && *f.zeroLengthAt < offsets.size() && offsets[*f.zeroLengthAt] < out.size())
    {
        out[offsets[*f.zeroLengthAt]] = 0;
    }
    // Taken after the truncation, so unless overridden the total matches the bytes that remain.
    const uint16_t total = f.totalLength.value_or(uint16_t(out.size()));
    out[2] = uint8_t(total);
    out[3] = uint8_t(total >> 8);
    if (f.numInterfaces)
        out[4] = *f.numInterfaces;
    if (f.configLength)
        out[0] = *f.configLength;
    if (f.configType)
        out[1] = *f.configType;

    // The cut comes after the total is written, so a host that reads only the 9-byte header still
    // learns the size to ask for next.
    if (requested < out.size())
        out.resize(requested);
    // Short reads can thus report another total than the full read does. The size checks cover
    // requests under four bytes, where one or both length bytes were cut off.
    if (requested <= sizeof(USB_CONFIGURATION_DESCRIPTOR) && f.headerTotalLength)
    {
        if (out.size() > 2)
            out[2] = uint8_t(*f.headerTotalLength);
        if (out.size() > 3)
            out[3] = uint8_t(*f.headerTotalLength >> 8);
    }
    return out;
}

// The input is not decoded as UTF-8: a character stored in two bytes comes out as two code units.
// "A5" becomes 41 00 35 00.
std::vector<uint8_t> Utf16Bytes(const std::string& text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text)
    {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

std::optional<std::vector<uint8_t>> BuildStringDescriptor(const DeviceLayout& layout, uint8_t index)
{
    if (index == 0)
    {
        return std::vector<uint8_t>{4, USB_STRING_DESCRIPTOR_TYPE, uint8_t(kLanguageEnglishUs),
                                    uint8_t(kLanguageEnglishUs >> 8)};
    }
    // Indexes start at 1, so one equal to the number of strings is still valid and names the last.
    if (index > layout.strings.size())
        return std::nullopt;
    std::vector<uint8_t> text = Utf16Bytes(layout.strings[index - 1]);
    // The length covers these two bytes plus two per character, 6 for "AB"; a single byte can
    // state it for at most 126 characters.
    std::vector<uint8_t> out = {uint8_t(2 + text.size()), USB_STRING_DESCRIPTOR_TYPE};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

} // namespace sim::modem

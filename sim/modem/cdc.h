// Communications-device-class numbers the modem speaks on its control endpoint and interrupt
// pipes, and the modem's own vendor requests and functional-descriptor identity.
#pragma once

#include <array>
#include <cstdint>

namespace sim::modem::cdc
{

// bmRequestType of the class requests the host sends to an interface.
constexpr uint8_t kClassOut = 0x21; // host to device, class, interface
constexpr uint8_t kClassIn = 0xA1;  // device to host, class, interface

// Class requests (bRequest).
enum Request : uint8_t
{
    SendEncapsulatedCommand = 0x00,
    GetEncapsulatedResponse = 0x01,
    SetCommFeature = 0x02,
    GetCommFeature = 0x03,
    ClearCommFeature = 0x04,
    SetLineCoding = 0x20,
    GetLineCoding = 0x21,
    SetControlLineState = 0x22,
    SendBreak = 0x23,
};

// Notifications on the interrupt pipe (bNotification); each begins with an 8-byte header
// {bmRequestType 0xA1, bNotification, wValue, wIndex, wLength} followed by wLength data bytes.
enum Notification : uint8_t
{
    NetworkConnection = 0x00,
    ResponseAvailable = 0x01,
    SerialState = 0x20,
    ConnectionSpeedChange = 0x2A,
};
constexpr uint8_t kNotificationRequestType = 0xA1;
constexpr size_t kNotificationHeaderSize = 8;
constexpr size_t kConnectionSpeedDataSize = 8; // u32 downlink bit rate, u32 uplink bit rate
constexpr size_t kSerialStateDataSize = 2;

// SET_CONTROL_LINE_STATE wValue bits.
constexpr uint16_t kLineStateDtr = 0x0001;
constexpr uint16_t kLineStateRts = 0x0002;

// SERIAL_STATE bitmap.
constexpr uint16_t kSerialStateDcd = 0x0001;
constexpr uint16_t kSerialStateDsr = 0x0002;
constexpr uint16_t kSerialStateBreak = 0x0004;
constexpr uint16_t kSerialStateRing = 0x0008;
constexpr uint16_t kSerialStateFraming = 0x0010;
constexpr uint16_t kSerialStateParity = 0x0020;
constexpr uint16_t kSerialStateOverrun = 0x0040;

// SET_COMM_FEATURE selectors.
constexpr uint16_t kFeatureAbstractState = 0x0001;
constexpr uint16_t kFeatureCountrySetting = 0x0002;

// Line coding: u32 rate, stop bits (0 one, 1 one and a half, 2 two), parity (0 none .. 4 space),
// data bits.
constexpr size_t kLineCodingSize = 7;

// Interface classes, subclasses and protocols.
constexpr uint8_t kClassCommunications = 0x02;
constexpr uint8_t kClassData = 0x0A;
constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kSubclassAcm = 0x02;
constexpr uint8_t kSubclassEcm = 0x06;
constexpr uint8_t kSubclassMdlm = 0x0A;
constexpr uint8_t kSubclassDataAlternate = 0x0B;
constexpr uint8_t kProtocolAtCommands = 0x01;

// Functional (class-specific interface) descriptors: bDescriptorType 0x24, then a subtype.
constexpr uint8_t kCsInterface = 0x24;
enum Subtype : uint8_t
{
    Header = 0x00,
    CallManagement = 0x01,
    AbstractControl = 0x02,
    Union = 0x06,
    EthernetNetworking = 0x0F,
    Mdlm = 0x12,
    MdlmDetail = 0x13,
};
constexpr uint16_t kCdcRelease = 0x0110;
constexpr size_t kMdlmDescriptorSize = 21; // bLength, type, subtype, bcdVersion, 16-byte GUID
constexpr size_t kMdlmGuidOffset = 5;
constexpr size_t kMdlmDetailMinimumSize = 6; // bLength, type, subtype, guid type, two detail bytes

// The identifier the modem's firmware places in its MDLM functional descriptor; the drivers
// recognise the vendor's functions by it.
constexpr std::array<uint8_t, 16> kMdlmGuid = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                               0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};

// MDLM detail bytes (descriptor offsets 4 and 5).
constexpr uint8_t kDetailVendorRequests = 0x01; // byte 4: vendor requests allowed
constexpr uint8_t kDetailVendorFeature = 0x01;  // byte 5: the serial vendor feature (0xFE/0xFF)
constexpr uint8_t kDetailFeature0 = 0x04;       // byte 5: downlink framing feature 0
constexpr uint8_t kDetailFeatures12 = 0x08;     // byte 5: features 1 and 2
constexpr uint8_t kDetailTrailer = 0x10;        // byte 5: the serial transfer trailer

// Vendor requests (bmRequestType 0xC0: device to host, vendor, device).
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorInInterface = 0xC1;
constexpr uint8_t kVendorOut = 0x40;
enum VendorRequest : uint8_t
{
    QueryFeature0 = 0x02,   // wValue 1, wIndex the data interface, one answer byte
    QueryFeatures12 = 0x03, // same form, features 1 and 2
    QueryTrailer = 0x81,    // wValue 1, wIndex the data interface, one answer byte
    VendorFeatureOn = 0xFE, // four answer bytes: the firmware's signature
    VendorFeatureOff = 0xFF,
};

} // namespace sim::modem::cdc

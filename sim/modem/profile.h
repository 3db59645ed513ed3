// A modem described as data: its USB identity and strings, its functions (network data functions
// and serial ports) with their interfaces and endpoints, mux support, the RPX service versions and
// data framings its firmware grants, its vendor-request answers, and knobs that deliver broken
// descriptors on purpose. The USB device model (usbdevice.h) builds its descriptors from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::modem
{

enum class UsbSpeed : uint8_t
{
    Full,
    High,
    Super
};

// Default bulk wMaxPacketSize at a speed: 64, 512, 1024.
uint16_t BulkPacketSize(UsbSpeed speed);

enum class FunctionRole : uint8_t
{
    Network,     // RPX control channel, bulk data plane: served by the network driver
    AtPort,      // AT-command modem port
    Diagnostics, // diagnostics port
    Nmea,        // NMEA/GPS port
    Other,
};

// How a function's interfaces look in the configuration descriptor.
enum class FunctionShape : uint8_t
{
    // One vendor-specific interface with bulk IN and bulk OUT and, when interruptEndpoint is set,
    // an interrupt IN endpoint.
    Vendor,
    // A CDC Ethernet control interface (class 2, subclass 6, alternate 0, one interrupt IN) and a
    // CDC data interface (class 0x0A) whose alternate 0 is empty and alternate 1 has bulk IN/OUT.
    CdcEcm,
    // A CDC abstract-control interface (class 2, subclass 2, protocol 1) with header, call
    // management, ACM and union descriptors and an interrupt IN endpoint, and a data interface
    // (class 0x0A) with bulk IN and bulk OUT.
    CdcAcm,
    // A control interface of class 2, subclass 0x0B, alternate 0 without endpoints, then a data
    // interface (class 0x0A) whose alternate 0 is empty and alternate 1 carries the pipes.
    CdcDataAlternate,
    // One vendor interface without endpoints.
    NoEndpoints,
    // One vendor interface with bulk IN only (an unusable port).
    BulkInOnly,
    // The interfaces listed in FunctionSpec::custom, as they stand.
    Custom,
};

enum class EndpointKind : uint8_t
{
    Bulk = 2,
    Interrupt = 3
};

struct EndpointSpec
{
    uint8_t address = 0; // with the direction bit (0x80 IN)
    EndpointKind kind = EndpointKind::Bulk;
    uint16_t maxPacketSize = 64;
    uint8_t interval = 0;
};

struct InterfaceSpec
{
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0xFF;
    uint8_t subClass = 0xFF;
    uint8_t protocol = 0xFF;
    std::string name;                                   // iInterface text; empty: no string
    std::vector<std::vector<uint8_t>> classDescriptors; // raw class-specific descriptors, in order
    std::vector<EndpointSpec> endpoints;
};

// What the firmware behind a serial function (AT, diagnostics, NMEA port) does with the bytes the
// host writes (the serial model, serialfn.h, runs it).
enum class DiagnosticsAnswer : uint8_t
{
    Echo, // every frame (one bulk OUT transfer as the device delimits it) comes back as it stands
    None, // frames are taken and never answered
};

struct SerialFunctionSettings
{
    bool atEcho = true;         // AT port: characters are echoed at power-on (ATE1)
    uint32_t answerDelayMs = 0; // AT results and diagnostics answers follow their command after this
    DiagnosticsAnswer diagnostics = DiagnosticsAnswer::Echo;
    uint32_t nmeaIntervalMs = 1000; // NMEA port: one fix ($GPGGA and $GPRMC) per interval while started
    bool operator==(const SerialFunctionSettings&) const = default;
};

struct FunctionSpec
{
    std::string name;
    FunctionRole role = FunctionRole::Network;
    FunctionShape shape = FunctionShape::Vendor;
    uint8_t firstInterface = 0; // the function's interfaces are numbered from here
    bool interruptEndpoint = true;
    uint16_t bulkPacketSize = 0; // 0: by the device's speed
    uint16_t interruptPacketSize = 16;
    uint8_t interruptInterval = 9;
    uint8_t bulkInterval = 0;
    // The vendor MDLM functional descriptor (subtype 0x12 with the vendor GUID) and its detail
    // descriptor (subtype 0x13) with the two detail bytes at offsets 4 and 5.
    bool mdlm = false;
    bool mdlmDetail = false;
    std::array<uint8_t, 2> detailBytes = {0, 0};
    uint8_t acmCapabilities = 0x02; // CdcAcm: bmCapabilities of the ACM descriptor
    // Network functions: how many mux interfaces (numbered from 0x80 across the device, in
    // function order) may carry this function's control channel.
    uint8_t muxInterfaces = 0;
    // Serial functions: SET_CONTROL_LINE_STATE raises DCD and DSR in a SERIAL_STATE notification
    // that follows DTR.
    bool reflectDtr = false;
    SerialFunctionSettings serial;
    std::string interfaceName;         // iInterface text of the function's first interface
    std::vector<InterfaceSpec> custom; // FunctionShape::Custom
};

struct ServiceVersion
{
    uint8_t service = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
    bool operator==(const ServiceVersion&) const = default;
};

// The data formats the firmware is willing to grant.
struct Framings
{
    bool rawIp = true;       // raw-IP link mode (else Ethernet frames)
    bool uplinkTlp = true;   // TLP on the uplink
    bool downlinkTlp = true; // TLP on the downlink
    bool rmux = true;
    bool ntb16 = true;
    bool qosHeader = true;
    bool operator==(const Framings&) const = default;
};

// What the data-format service (0x1A) does with a request it cannot grant in full.
enum class DataFormatRefusal : uint8_t
{
    Partial, // grants what the framings offer and answers code 0 (none) for the rest
    Error,   // answers an error result (error_unsupported) and grants nothing
};

// The data-format service and the data-port binding as the firmware runs them. Which framings it
// grants comes from Framings; these are the answer's extra values and the service's manners.
struct DataFormatSettings
{
    DataFormatRefusal refusal = DataFormatRefusal::Partial;
    bool mbim = true;                        // aggregation code 3 (MBIM) besides 2 (NCM), with ntb16
    std::optional<uint32_t> tlpMaxPackets;   // answer TLV 0x17
    std::optional<uint32_t> tlpSize;         // answer TLV 0x18
    std::optional<uint32_t> ndpSignature;    // answer TLV 0x14, with an NCM or MBIM grant
    std::optional<uint32_t> qosHeaderFormat; // answer TLV 0x19, with the QoS header
    std::optional<uint32_t> rmuxPadding;     // answer TLV 0x1A, with RMUX
    bool rmuxFlowControl = true;             // message 0x2B is accepted
    bool answer = true;                      // data-format requests are answered at all
    bool bindPort = true;                    // service 0x30 binding 0x21 is accepted
    bool lowPowerAnswer = true;              // device management 0x2E (operating mode) is answered
    bool operator==(const DataFormatSettings&) const = default;
};

// The device-management service's identity answers (service 2). An empty text leaves its TLV out
// of the answer; texts go out as they stand (8-bit, no terminator), of any length.
struct DeviceManagementSettings
{
    std::string manufacturer = "Sorv Devices"; // 0x21, the TLV behind the result (type 0x01)
    std::string model = "SV410";               // 0x22, as the manufacturer
    std::string revision = "SV410-01.04 build 22"; // 0x23 TLV 0x01
    std::string carrierId = "00030000";        // 0x23 TLV 0x11: bits 16-23 index the carrier
    std::string hardwareRevision = "HW-2";     // 0x2C TLV 0x01
    std::string msisdn = "15550100123";        // 0x24 TLV 0x01
    std::string min = "5550100123";            // 0x24 TLV 0x10
    std::string imsi = "310410123456789";      // 0x24 TLV 0x11 and 0x43
    std::string esn = "";                      // 0x25 TLV 0x10
    std::string imei = "358240051111110";      // 0x25 TLV 0x11
    std::string meid = "";                     // 0x25 TLV 0x12
    bool hostStateAnswer = true;               // 0x6010 (host power state) is answered
    // Capabilities, ready state and radio (0x20, 0x45, 0x2D, 0x31, 0x3C, 0x44).
    uint32_t maxTxRate = 50000000;                 // 0x20 TLV 0x01 bytes 0-3
    uint32_t maxRxRate = 100000000;                // 0x20 TLV 0x01 bytes 4-7
    uint8_t voice = 1;                             // 0x20 byte 8: 1 separate, 3 simultaneous
    uint8_t simCapability = 2;                     // 0x20 byte 9: 1 logical, 2 removable
    std::vector<uint8_t> radioInterfaces = {4, 5, 8}; // 0x20 bytes 11..: 1, 2 3GPP2; 4, 5, 8 3GPP
    uint64_t bandMask = 0x0002000000080004;        // 0x45: the u64 band mask
    uint8_t operatingMode = 0;                     // 0x2D at power-on: 0 online, 6 offline, 7 low power
    bool hardwareRadioOff = false;                 // 0x2D TLV 0x11: the radio switch is off
    uint16_t activationState = 1;                  // 0x31: 0 not activated (3GPP2)
    std::string iccid = "89014103211118510720";    // 0x3C text
    uint8_t cardState = 0;                         // 0x44: 0 ready, 1 PIN, 2 absent, 0xFF error
    bool operator==(const DeviceManagementSettings&) const = default;
};

// How a network's name is encoded in the network-name answer (0x44).
enum class NameEncoding : uint8_t
{
    Text8 = 2,    // 8-bit text
    Gsm7 = 0,     // unpacked GSM 7-bit, one character a byte
    Ucs2 = 1,     // UCS-2, little-endian
};

// One network the firmware can see (network-access service, service 3).
struct NetworkEntry
{
    uint16_t mcc = 310;
    uint16_t mnc = 260;
    bool threeDigitMnc = false;      // the MNC is written with three digits
    std::string name = "Sorv Net";   // long name (8-bit source text)
    std::string shortName;           // short name of 0x44; empty: left out
    std::string spn;                 // service provider name of 0x44 (its first name); empty: none
    NameEncoding encoding = NameEncoding::Text8;
    bool home = false;
    bool forbidden = false;
    bool preferred = false;
    std::vector<uint8_t> radios = {5}; // radio interfaces it offers: 4 GSM, 5 UMTS, 8 LTE (1, 2: 3GPP2)
    bool operator==(const NetworkEntry&) const = default;
};

// The network-access service (service 3): what the firmware sees and how it registers.
struct NetworkAccessSettings
{
    std::vector<NetworkEntry> networks = {
        {310, 260, false, "Sorv Net", "Sorv", "", NameEncoding::Text8, true, false, true, {4, 5}},
        {310, 410, false, "Other Mobile", "Other", "", NameEncoding::Text8, false, false, false, {4}},
    };
    bool registered = true;           // registered on the home network at power-on
    bool roaming = false;
    uint8_t radio = 5;                // radio interface of the power-on registration
    uint16_t systemId = 4183;         // 3GPP2 system id of the home network
    uint32_t registerDelayMs = 2000;  // from an accepted register / attach request to the change
    bool registerReports = true;      // the change is reported by indication (else only asked)
    uint16_t rejectCause = 0;         // non-zero: a manual registration is refused with it
    uint16_t errorNotFound = 0x0010;  // 0x44 for an unknown network
    uint16_t errorNoEffect = 26;      // register request for the state already in place
    uint16_t errorInvalidArgument = 32;
    uint16_t errorNotVisible = 13;    // manual registration on a network not in the list
    int8_t signalDbm = -71;
    bool operator==(const NetworkAccessSettings&) const = default;
};

// The packet-data service (service 1): the session the network grants, its rates and counters,
// and the profile stored in the firmware. Addresses are in network byte order.
struct PacketDataSettings
{
    std::array<uint8_t, 4> ipv4Address = {10, 64, 12, 34};
    std::array<uint8_t, 4> ipv4Gateway = {10, 64, 12, 33};
    std::array<uint8_t, 4> ipv4Mask = {255, 255, 255, 252};
    std::array<uint8_t, 4> ipv4Dns1 = {10, 11, 12, 13};
    std::array<uint8_t, 4> ipv4Dns2 = {10, 11, 12, 14};
    std::array<uint8_t, 16> ipv6Address = {0x20, 0x01, 0x0d, 0xb8, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x21};
    uint8_t ipv6Prefix = 64;
    std::array<uint8_t, 16> ipv6Gateway = {0x20, 0x01, 0x0d, 0xb8, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    uint8_t ipv6GatewayPrefix = 64;
    std::array<uint8_t, 16> ipv6Dns1 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
    std::array<uint8_t, 16> ipv6Dns2 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x53};
    uint32_t mtu = 1500;                 // runtime settings TLV 0x29
    // A session of the adapter's one client carries both families (firmware before 1.9): its
    // runtime settings hold the IPv4 and the IPv6 values.
    bool bothFamiliesOnOneClient = false;
    // An IPv6 session's runtime settings also carry the IPv4 address 255.255.255.255.
    bool ipv6OnlyMarker = false;
    uint32_t currentTxRate = 5760000;    // 0x23 and the event report's TLV 0x16 (bit/s)
    uint32_t currentRxRate = 14400000;
    uint32_t maxTxRate = 5760000;
    uint32_t maxRxRate = 42000000;
    std::array<uint32_t, 4> counters = {0, 0, 0, 0}; // 0x24: packets out, in, errors out, in
    uint8_t mobileIpMode = 0;            // 0x2F: 0 simple IP only, 1 mobile IP preferred, 2 only
    uint8_t bearerTechnology = 5;        // 0x37
    std::string profileName = "profile1"; // 0x2C / 0x28 profile 1 (8-bit texts)
    std::string profileAccessString = "internet";
    std::string profileUserName;
    std::string profilePassword;
    uint8_t profileAuth = 0;             // 0 none, 1 PAP, 2 CHAP
    bool operator==(const PacketDataSettings&) const = default;
};

// The short-message service (service 5): the service centre, the two storages and the answers
// of the message-protocol query.
struct ShortMessageSettings
{
    std::string serviceCentre = "+15550000100";     // 0x34 / 0x35
    std::array<uint8_t, 3> addressType = {'1', '4', '5'}; // the 3 type bytes of 0x34
    std::array<uint32_t, 2> storageSize = {10, 20}; // messages per storage (0x36)
    uint8_t protocolMode = 1;                       // 0x30: 0 3GPP2, 1 3GPP
    bool wantModeTlv = false;                       // 0x30 answers error 25: the host adds the mode TLV
    bool operator==(const ShortMessageSettings&) const = default;
};

enum class MalformedPolicy : uint8_t
{
    Answer, // answer with an error result when the envelope and service header can be read
    Drop,   // drop it silently (it is still counted)
};

// Error codes of the modem's RPX answers (the value of the result TLV's error field).
struct RpxErrors
{
    uint16_t malformed = 0x0001;
    uint16_t noClientIds = 0x0002;
    uint16_t unsupported = 0x0003;
    uint16_t invalidService = 0x0004;
    uint16_t invalidClientId = 0x0005;
    bool operator==(const RpxErrors&) const = default;
};

// The SIM card behind the SIM card service and the device-management PIN messages (simcard.h);
// its ICCID and IMSI files hold DeviceManagementSettings' iccid and imsi.
struct SimCardProfile
{
    std::string pin1 = "1234";
    std::string puk1 = "12345678";
    bool pin1Enabled = true;
    std::string pin2 = "5678";
    std::string puk2 = "87654321";
    bool pin2Enabled = true;
    uint16_t statusWord = 0;        // the card status word (2 selects the second IMSI path)
    uint8_t lockedFacility = 0xFF;  // personalization facility (0..4) active at power-on; 0xFF none
    bool operator==(const SimCardProfile&) const = default;
};

struct RpxSettings
{
    std::vector<ServiceVersion> services; // what the version information lists, in order
    std::string versionLabel;             // TLV 0x10 of the version information; empty: none
    // Addendum versions listed in TLV 0x10 ({service, addendum major, addendum minor}); TLV 0x10
    // is sent when there is a label or an addendum.
    std::vector<ServiceVersion> addenda;
    uint16_t instanceIdBase = 0; // set instance answers this plus the index it was given
    uint16_t syncError = 0;      // non-zero: sync requests are refused with this error
    MalformedPolicy malformed = MalformedPolicy::Answer;
    RpxErrors errors;
    uint8_t clientLimit = 8; // live client ids per service
    Framings framings;
    DataFormatSettings dataFormat;
    DeviceManagementSettings device;
    NetworkAccessSettings network;
    PacketDataSettings packetData;
    SimCardProfile sim;
    ShortMessageSettings sms;
};

struct VendorSettings
{
    // Answer byte of the vendor feature queries: [0] for feature 0 (request 2), [1] for features 1
    // and 2 (request 3). An answer of 1 turns the feature on in the firmware.
    std::array<uint8_t, 2> featureAnswer = {1, 1};
    // Answer of the serial vendor feature requests 0xFE/0xFF (a short value gives a short answer).
    std::vector<uint8_t> signature = {'S', 'O', 'R', 'V'};
    uint8_t trailerAnswer = 0; // answer byte of the trailer query
};

// Knobs that make the device deliver broken descriptors exactly as set. Unset means correct.
struct DescriptorFaults
{
    std::optional<uint8_t> deviceLength;   // bLength of the device descriptor
    std::optional<uint8_t> deviceType;     // bDescriptorType of the device descriptor
    std::optional<uint8_t> maxPacketSize0; // bMaxPacketSize0 as reported
    // The configuration-level knobs apply to this configuration index only (unset: all).
    std::optional<uint8_t> configuration;
    std::optional<uint8_t> configLength;         // bLength of the configuration header
    std::optional<uint8_t> configType;           // bDescriptorType of the configuration header
    std::optional<uint16_t> totalLength;         // wTotalLength in every answer (a lie)
    std::optional<uint16_t> headerTotalLength;   // wTotalLength in answers of 9 bytes or fewer
    std::optional<uint8_t> numInterfaces;        // bNumInterfaces as reported
    std::optional<uint8_t> truncateLastEndpoint; // keep only this many bytes of the last endpoint
    std::vector<uint8_t> omitClassSubtypes;      // leave out functional descriptors of these subtypes
    std::optional<uint8_t> mdlmDetailLength;     // bLength of every MDLM detail descriptor (cut or padded)
    std::optional<uint8_t> zeroLengthAt;         // the descriptor with this index (0 = header) gets bLength 0
    bool any() const;
};

struct DeviceIdentity
{
    uint16_t vendorId = 0x5E0A;
    uint16_t productId = 0x0410;
    uint16_t bcdDevice = 0x0100;
    uint16_t bcdUsb = 0x0200;
    uint8_t maxPacketSize0 = 64; // 9 for bcdUSB 3.00 and up
    UsbSpeed speed = UsbSpeed::High;
    std::string manufacturer = "Sorv Devices";
    // The product string carries the board serial number in the form the drivers parse:
    // "<text>_SN:<8 hex digits>_<text>".
    std::string product = "Sorv Mobile Broadband_SN:1A2B3C4D_M";
    std::string serialNumber = "358240051111110";
    uint8_t configurations = 1;
    bool remoteWakeup = true;
    bool selfPowered = false;
    uint16_t maxPowerMilliamps = 500;
};

struct Profile
{
    std::string name = "built-in";
    DeviceIdentity device;
    std::vector<FunctionSpec> functions;
    RpxSettings rpx;
    VendorSettings vendor;
    DescriptorFaults faults;
};

// The built-in modem: an AT port (CDC ACM, interfaces 0 and 1), a diagnostics port (2) and an
// NMEA port (3), both bulk-only, and one network data function (vendor interface 4 with bulk IN,
// bulk OUT and interrupt IN, the vendor MDLM descriptors, three mux interfaces).
Profile BuiltInProfile();

// Checks a profile for contradictions the descriptor builder cannot express (duplicate interface
// numbers, more than 15 endpoints in one direction, ...). Returns an empty string when it is sound.
std::string ValidateProfile(const Profile& profile);

// Reads a profile from its text form. On failure returns nothing and sets *error to "line N: what
// is wrong" (or "profile: ..." when the whole profile is unsound); it never throws on bad input.
//
//   # A comment runs from '#' or ';' to the end of the line; blank lines are ignored.
//   base = built-in            # before any section: start from the built-in modem (default: empty)
//   name = my-modem
//
//   [device]
//   vendor_id = 0x5e0a         # numbers are decimal or 0x hex
//   product_id = 0x0410
//   bcd_device = 0x0100
//   bcd_usb = 0x0200
//   max_packet_size0 = 64
//   speed = high               # full | high | super (default bulk packet sizes 64, 512, 1024)
//   manufacturer = Sorv Devices # text runs to the end of the line; "quote it" to keep # or ;
//   product = Sorv Mobile Broadband_SN:1A2B3C4D_M
//   serial_number = 358240051111110
//   configurations = 1
//   remote_wakeup = yes        # yes/no, true/false, on/off, 1/0
//   self_powered = no
//   max_power = 500            # mA
//
//   [function network]         # one section per function, in interface order; a section
//   role = network             #   naming a function of the base profile changes that function
//   shape = vendor             # vendor | cdc-ecm | cdc-acm | cdc-data-alternate | no-endpoints |
//                              #   bulk-in-only | custom
//   interface = 4              # number of the function's first interface
//   interrupt = yes            # vendor and cdc-data-alternate shapes: an interrupt IN endpoint
//   bulk_packet = 512          # 0: by speed
//   interrupt_packet = 16
//   interrupt_interval = 9
//   bulk_interval = 0
//   mdlm = yes                 # the vendor MDLM functional descriptor
//   mdlm_detail = 0x01 0x0c    # the MDLM detail descriptor with these two detail bytes
//   acm_capabilities = 0x02    # cdc-acm: bmCapabilities of the ACM descriptor
//   mux_interfaces = 3         # network functions: mux interfaces it serves (from 0x80)
//   reflect_dtr = no           # DTR changes come back as SERIAL_STATE DCD/DSR
//   at_echo = yes              # AT port: echo at power-on (ATE1)
//   answer_delay = 0           # ms from an AT command line or diagnostics frame to its answer
//   diagnostics = echo         # echo | none: what a diagnostics frame gets back
//   nmea_interval = 1000       # NMEA port: ms between fixes once "$GPS_START" came (at least 1)
//   string = Network           # iInterface text
//   custom_interface = 6 0 0xff 0xff 0xff # shape custom: number alternate class subclass protocol
//   custom_endpoint = 0x8f bulk 512 0     # ... an endpoint of the last custom interface:
//                                         #   address, bulk | interrupt, packet size, [interval]
//   custom_descriptor = 5 0x24 0 0x10 1   # ... a class-specific descriptor of it
//
//   [rpx]
//   service = 1 1.9            # service version; the first line replaces the base's list
//   version_label = FW 1.0
//   addendum = 1 2.3           # addendum version of a service in the label TLV (repeatable)
//   instance_id_base = 0       # set instance answers this plus the index it was given
//   sync_error = 0             # non-zero: sync requests are refused with this error
//   malformed = answer         # answer | drop
//   client_limit = 8
//   error_malformed = 1        # also error_no_client_ids, error_unsupported,
//                              #   error_invalid_service, error_invalid_client
//   framings = raw-ip uplink-tlp downlink-tlp rmux ntb16 qos   # or none
//   data_format_refusal = partial # partial | error: what a request it cannot grant in full gets
//   data_format_mbim = yes     # aggregation code 3 (MBIM) is granted besides 2 (NCM)
//   data_format_tlp_max_packets = 32 # answer values, left out unless set: also
//                              #   data_format_tlp_size, data_format_ndp_signature,
//                              #   data_format_qos_format, data_format_rmux_padding
//   data_format_flow_control = yes # message 0x2B accepted
//   data_format_answer = yes   # no: data-format requests are never answered
//   data_port_bind = yes       # service 0x30 binding accepted
//   low_power_answer = yes     # no: the low-power operating mode is never answered
//   dms_manufacturer = "Sorv Devices"  # device-management identity texts; empty leaves the
//   dms_model = SV410                  # TLV out: dms_revision, dms_carrier_id,
//   dms_imsi = 310410123456789         # dms_hardware_revision, dms_msisdn, dms_min, dms_esn,
//                                      # dms_imei, dms_meid likewise
//   host_state_answer = yes    # no: the host power state message (0x6010) is never answered
//   dms_radio_interfaces = 4 5 8  # device capabilities: radio-interface codes; also dms_voice,
//                              #   dms_sim_capability, dms_max_tx_rate, dms_max_rx_rate
//   dms_band_mask = 0x80004    # 64-bit band capability mask
//   dms_operating_mode = 0     # at power-on; dms_hardware_radio_off = no
//   dms_activation_state = 1   # dms_iccid = 8901...; dms_card_state = 0 (1 PIN, 2 absent, 255)
//   sim_pin1 = 1234            # SIM card: PINs and PUKs (sim_puk1, sim_pin2, sim_puk2) and
//   sim_pin1_enabled = yes     #   whether each PIN is asked for (sim_pin2_enabled)
//   sim_status_word = 0        # card status word; sim_locked_facility = 0..4 (255 none)
//   nas_registered = yes       # network access: registered on the home network at power-on
//   nas_roaming = no
//   nas_radio = 5              # radio interface of that registration (4, 5, 8; 1, 2 for 3GPP2)
//   nas_system_id = 4183       # 3GPP2 system id of the home network
//   nas_register_delay = 2000  # ms from an accepted registration to the change
//   nas_register_reports = yes # no: changes are not indicated, only answered when asked
//   nas_reject_cause = 0       # non-zero: manual registrations are refused with this cause
//
//   pd_ipv4_address = 10.64.12.34  # packet data: the session's IPv4 values (dotted); also
//                              #   pd_ipv4_gateway, pd_ipv4_mask, pd_ipv4_dns1, pd_ipv4_dns2
//   pd_ipv6_address = 2001:db8:100::21/64 # IPv6 values (address/prefix): pd_ipv6_gateway
//                              #   likewise; pd_ipv6_dns1 and pd_ipv6_dns2 without a prefix
//   pd_mtu = 1500
//   pd_both_families = no      # one client's session carries IPv4 and IPv6 (before 1.9)
//   pd_ipv6_marker = no        # IPv6 runtime settings also carry IPv4 address 255.255.255.255
//   pd_rates = 5760000 14400000 5760000 42000000 # current tx, rx, maximum tx, rx (bit/s)
//   pd_counters = 0 0 0 0      # packets out, in, errors out, in
//   pd_mobile_ip = 0           # 0 simple IP only, 1 mobile IP preferred, 2 mobile IP only
//   pd_bearer = 5
//   pd_profile_name = profile1 # the stored profile: also pd_profile_apn, pd_profile_user,
//   pd_profile_auth = 0        #   pd_profile_password; auth 0 none, 1 PAP, 2 CHAP
//
//   [vendor]
//   feature0 = 1               # answer byte of vendor request 2 (feature 0)
//   features12 = 1             # answer byte of vendor request 3 (features 1 and 2)
//   signature = 0x53 0x4f 0x52 0x56  # answer of requests 0xFE/0xFF (may be short)
//   trailer = 0                # answer byte of request 0x81
//
//   [faults]                   # broken descriptors, delivered as set
//   device_length = 0          # also device_type, max_packet_size0
//   configuration = 0          # the configuration index the knobs below apply to (default: all)
//   config_length = 10         # also config_type, total_length, header_total_length,
//                              #   num_interfaces, truncate_last_endpoint, mdlm_detail_length,
//                              #   zero_length_at (descriptor index, 0 = header)
//   omit_class = 0x12 0x13     # functional descriptor subtypes left out
//
// Errors name the line ("line 12: unknown key 'speeed' in [device]"); the finished profile is
// also checked with ValidateProfile.
std::optional<Profile> ParseProfile(std::string_view text, std::string* error);
std::optional<Profile> LoadProfileFile(const std::string& path, std::string* error);

} // namespace sim::modem

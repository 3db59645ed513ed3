// USB wire-format structures and constants as the bus standard defines them: descriptor
// layouts, descriptor types, standard request codes, the setup packet and feature selectors.
// Every structure is packed to its documented size; the static_asserts at the end hold them.
#pragma once

#include "ntdef.h"

#pragma pack(push, 1)

// Descriptor types (bDescriptorType).
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
// Requesting this type returns the whole configuration block, with its interface and endpoint
// descriptors, up to the length asked for.
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05
#define USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE 0x06
// Has the layout of a configuration descriptor but describes the device at the speed it is not
// running at.
#define USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE 0x07
#define USB_INTERFACE_POWER_DESCRIPTOR_TYPE 0x08
#define USB_OTG_DESCRIPTOR_TYPE 0x09
#define USB_DEBUG_DESCRIPTOR_TYPE 0x0A
#define USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE 0x0B
#define USB_BOS_DESCRIPTOR_TYPE 0x0F
#define USB_DEVICE_CAPABILITY_DESCRIPTOR_TYPE 0x10
#define USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE 0x30

// wValue of GET_DESCRIPTOR: type in the high byte, index in the low byte.
#define USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d, i) ((USHORT)((USHORT)(d) << 8 | (i)))

// Standard request codes (bRequest).
#define USB_REQUEST_GET_STATUS 0x00
#define USB_REQUEST_CLEAR_FEATURE 0x01
// The codes are not contiguous: 0x02 and 0x04 are reserved, so a table indexed by bRequest needs
// gaps there.
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_SET_ADDRESS 0x05
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_DESCRIPTOR 0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE 0x0A
#define USB_REQUEST_SET_INTERFACE 0x0B
#define USB_REQUEST_SYNC_FRAME 0x0C

// Standard feature selectors.
#define USB_FEATURE_ENDPOINT_STALL 0x0000
#define USB_FEATURE_REMOTE_WAKEUP 0x0001
#define USB_FEATURE_TEST_MODE 0x0002

// GET_STATUS answer bits.
#define USB_GETSTATUS_SELF_POWERED 0x01
#define USB_GETSTATUS_REMOTE_WAKEUP_ENABLED 0x02

// bmRequestType fields: direction (bit 7), type (bits 5-6), recipient (bits 0-4).
#define BMREQUEST_HOST_TO_DEVICE 0
// This and the values below are unshifted, meant for the bit fields of BM_REQUEST_TYPE. A class
// request to an interface, host to device, has Dir 0, Type 1 and Recipient 1, which makes B = 1 <<
// 5 | 1 = 0x21.
#define BMREQUEST_DEVICE_TO_HOST 1
#define BMREQUEST_STANDARD 0
#define BMREQUEST_CLASS 1
#define BMREQUEST_VENDOR 2
#define BMREQUEST_TO_DEVICE 0
#define BMREQUEST_TO_INTERFACE 1
#define BMREQUEST_TO_ENDPOINT 2
#define BMREQUEST_TO_OTHER 3

// Configuration bmAttributes.
#define USB_CONFIG_POWERED_MASK 0xC0
// The standard keeps bit 7 set in every configuration, so a self-powered device reports 0xC0 under
// USB_CONFIG_POWERED_MASK. Test the 0x40 bit instead of comparing the masked value with
// USB_CONFIG_SELF_POWERED.
#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0x40
#define USB_CONFIG_REMOTE_WAKEUP 0x20
#define USB_CONFIG_RESERVED 0x1F

// Endpoint bEndpointAddress and bmAttributes.
#define USB_ENDPOINT_DIRECTION_MASK 0x80
// Address 0x81 splits into endpoint number 1 and the direction bit 0x80, so 0x01 and 0x81 are two
// different endpoints.
#define USB_ENDPOINT_ADDRESS_MASK 0x0F
// clang-format off
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
// Yields 0x80 rather than 1 for an IN endpoint, so test it for non-zero and do not compare it with
// TRUE. The OUT form above does yield a plain true or false.
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr) & USB_ENDPOINT_DIRECTION_MASK)
// clang-format on
#define USB_ENDPOINT_TYPE_MASK 0x03
// Compare these after masking with USB_ENDPOINT_TYPE_MASK, since isochronous endpoints use higher
// bits of bmAttributes too. Control is 0 and cannot be found with a bit test.
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

// Class codes used in device and interface descriptors.
#define USB_DEVICE_CLASS_RESERVED 0x00
#define USB_DEVICE_CLASS_AUDIO 0x01
#define USB_DEVICE_CLASS_COMMUNICATIONS 0x02
#define USB_DEVICE_CLASS_HUMAN_INTERFACE 0x03
#define USB_DEVICE_CLASS_STORAGE 0x08
#define USB_DEVICE_CLASS_HUB 0x09
#define USB_DEVICE_CLASS_CDC_DATA 0x0A
#define USB_DEVICE_CLASS_MISCELLANEOUS 0xEF
#define USB_DEVICE_CLASS_APPLICATION_SPECIFIC 0xFE
#define USB_DEVICE_CLASS_VENDOR_SPECIFIC 0xFF

// USB release numbers (bcdUSB).
#define USB_100 0x0100
// Binary-coded decimal, major number in the high byte: 0x0210 is 2.10. The values therefore order
// correctly as plain integers.
#define USB_110 0x0110
#define USB_200 0x0200
#define USB_210 0x0210
#define USB_300 0x0300

// The two bytes that begin each descriptor. A walk over a descriptor block reads them to identify
// an entry and moves on by bLength, so it must check that bLength is at least 2 and within the
// bytes left; a zero would never advance.
typedef struct _USB_COMMON_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    // Lies at offset 7, so the first 8 bytes of the descriptor are enough to learn the packet size
    // of endpoint 0 before reading the rest.
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    // This and the next two fields are string descriptor indexes, not text; 0 means the device has
    // no such string.
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_DEVICE_QUALIFIER_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    UCHAR bNumConfigurations;
    UCHAR bReserved;
} USB_DEVICE_QUALIFIER_DESCRIPTOR, *PUSB_DEVICE_QUALIFIER_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Counts this descriptor and all those that follow it in the block. One interface with two
    // endpoints and nothing else gives 9 + 9 + 7 + 7 = 32. A host usually reads the 9 bytes first,
    // then asks again with this length.
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    // The value to pass to SET_CONFIGURATION, not an index. 0 is no valid choice, as it puts the
    // device back in the unconfigured state.
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower; // in 2 mA units
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_ASSOCIATION_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    // With bInterfaceCount this names a contiguous run of interfaces that form one function: first
    // 1 and count 2 cover interfaces 1 and 2.
    UCHAR bFirstInterface;
    UCHAR bInterfaceCount;
    UCHAR bFunctionClass;
    UCHAR bFunctionSubClass;
    UCHAR bFunctionProtocol;
    UCHAR iFunction;
} USB_INTERFACE_ASSOCIATION_DESCRIPTOR, *PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    // Alternates of one interface repeat bInterfaceNumber and differ here, so a block can hold
    // more interface descriptors than bNumInterfaces.
    UCHAR bAlternateSetting;
    // Leaves out endpoint 0, so an interface that uses just the default pipe has 0 here.
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    // Bits 0 to 10 are the size. For high-speed periodic endpoints bits 11 and 12 add transactions
    // per microframe: 0x1400 means 1024 bytes, three times. Mask before using it as a size.
    USHORT wMaxPacketSize;
    // The unit depends on bus speed and transfer type: a count of frames for low-speed interrupt
    // endpoints, an exponent for high-speed ones.
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// bString holds bLength - 2 bytes of UTF-16LE text, not terminated. String 0 holds the table of
// supported language ids instead.
typedef struct _USB_STRING_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    // The array is a placeholder for text of variable length, so sizeof is 4 whatever the string
    // holds. The character count is (bLength - 2) / 2: a bLength of 6 means two characters.
    WCHAR bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

// The limit comes from bLength being one byte and counts the header too, leaving room for at most
// 126 whole UTF-16 units.
#define MAXIMUM_USB_STRING_LENGTH 255

// The 8-byte setup packet of a control transfer, as it travels on the bus.
typedef union _BM_REQUEST_TYPE
{
    // Relies on bit fields being allocated from the lowest bit up, so that Dir lands in bit 7 of
    // B. Recipient is two bits wide, enough for the four values defined above.
    struct _BM
    {
        UCHAR Recipient : 2;
        UCHAR Reserved : 3;
        UCHAR Type : 2;
        UCHAR Dir : 1;
    } s;
    UCHAR B;
} BM_REQUEST_TYPE, *PBM_REQUEST_TYPE;

typedef struct _USB_DEFAULT_PIPE_SETUP_PACKET
{
    BM_REQUEST_TYPE bmRequestType;
    UCHAR bRequest;
    // LowByte comes first to match the little-endian order on the bus. For GET_DESCRIPTOR of the
    // device descriptor, W is 0x0100, so HiByte holds type 1 and LowByte index 0.
    union _wValue
    {
        struct
        {
            UCHAR LowByte;
            UCHAR HiByte;
        };
        USHORT W;
    } wValue;
    // Its meaning follows the request: an interface number, an endpoint address, or the language
    // id when a string descriptor is read.
    union _wIndex
    {
        struct
        {
            UCHAR LowByte;
            UCHAR HiByte;
        };
        USHORT W;
    } wIndex;
    // For a read this is the most the host accepts, and the device may send less. Zero means the
    // transfer has no data stage.
    USHORT wLength;
} USB_DEFAULT_PIPE_SETUP_PACKET, *PUSB_DEFAULT_PIPE_SETUP_PACKET;

#pragma pack(pop)

// These checks fail the build if a field is added or packing is lost. Without packing, for
// example, the 9-byte configuration descriptor would grow to 10 because its USHORT needs even
// alignment.
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2, "USB_COMMON_DESCRIPTOR is 2 bytes");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "USB_DEVICE_DESCRIPTOR is 18 bytes");
static_assert(sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR) == 10, "USB_DEVICE_QUALIFIER_DESCRIPTOR is 10 bytes");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "USB_CONFIGURATION_DESCRIPTOR is 9 bytes");
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8,
              "USB_INTERFACE_ASSOCIATION_DESCRIPTOR is 8 bytes");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "USB_INTERFACE_DESCRIPTOR is 9 bytes");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "USB_ENDPOINT_DESCRIPTOR is 7 bytes");
// Two header bytes plus the one-element placeholder array; real descriptors are as long as their
// bLength says.
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4, "USB_STRING_DESCRIPTOR is 4 bytes");
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8, "the setup packet is 8 bytes");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8, "idVendor at offset 8");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, iProduct) == 15, "iProduct at offset 15");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2, "wTotalLength at offset 2");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bmAttributes) == 7, "bmAttributes at offset 7");
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4, "wMaxPacketSize at offset 4");
static_assert(offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wLength) == 6, "wLength at offset 6");

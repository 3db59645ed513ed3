// USB request blocks: the records a client driver hands to the USB stack with
// IOCTL_INTERNAL_USB_SUBMIT_URB (the URB in Parameters.Others.Argument1 of the stack location),
// the URB function codes, transfer flags and the pipe and interface records a configuration
// selection fills in. Every record keeps its 64-bit layout; the static_asserts at the end hold the
// sizes and offsets drivers rely on.
#pragma once

#include "usb.h"
#include "km/mm.h"

// ---------------------------------------------------------------------------------------------
// Handles: opaque to the client, valid from the selection that returned them until the next
// selection of the same interface (or of the configuration) or an unconfigure.

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// ---------------------------------------------------------------------------------------------
// URB function codes (UrbHeader.Function)

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL 0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL 0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH 0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH 0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_RESERVED_0X0016 0x0016
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_RESERVE_0X001D 0x001D
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER 0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER 0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT 0x0025
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE 0x0029
#define URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR 0x002A
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031
#define URB_FUNCTION_CONTROL_TRANSFER_EX 0x0032
// The older name of the reset request.
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

// ---------------------------------------------------------------------------------------------
// Transfer flags (TransferFlags)

#define USBD_TRANSFER_DIRECTION 0x00000001
#define USBD_SHORT_TRANSFER_OK 0x00000002
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008

#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_TRANSFER_DIRECTION_FLAG(flags) ((flags)&USBD_TRANSFER_DIRECTION)

// Pipe flags (USBD_PIPE_INFORMATION.PipeFlags) and the transfer size a new request asks for.
#define USBD_PF_CHANGE_MAX_PACKET 0x00000001
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE PAGE_SIZE

// ---------------------------------------------------------------------------------------------
// Pipes and interfaces

typedef enum _USBD_PIPE_TYPE
{
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3
} USBD_PIPE_TYPE;

// One endpoint of a selected interface. The client sets MaximumTransferSize and PipeFlags before
// the selection; the stack fills in the rest.
typedef struct _USBD_PIPE_INFORMATION
{
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress; // with the direction bit (0x80 IN)
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// One interface of a selection request, followed in memory by its further pipes. The client sets
// Length, InterfaceNumber and AlternateSetting; the stack fills in the rest.
typedef struct _USBD_INTERFACE_INFORMATION
{
    USHORT Length; // bytes of this record with all its pipes
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// ---------------------------------------------------------------------------------------------
// URB records

struct _URB_HEADER
{
    USHORT Length;   // bytes of the whole URB
    USHORT Function; // URB_FUNCTION_*
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle; // the stack's own
    ULONG UsbdFlags;        // the stack's own
};

// The host controller's private area of transfer URBs.
struct _URB_HCD_AREA
{
    PVOID Reserved8[8];
};

// A NULL ConfigurationDescriptor unconfigures the device (the URB is then only this header part).
struct _URB_SELECT_CONFIGURATION
{
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface; // followed by the further interfaces
};

struct _URB_SELECT_INTERFACE
{
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// ABORT_PIPE, SYNC_RESET_PIPE_AND_CLEAR_STALL, SYNC_RESET_PIPE, SYNC_CLEAR_STALL.
struct _URB_PIPE_REQUEST
{
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL
{
    struct _URB_HEADER Hdr;
};

struct _URB_GET_CURRENT_FRAME_NUMBER
{
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// A control transfer with a setup packet the client builds itself. PipeHandle NULL with
// USBD_DEFAULT_PIPE_TRANSFER names the default pipe.
struct _URB_CONTROL_TRANSFER
{
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

// As the control transfer, with a time-out in milliseconds (0: none).
struct _URB_CONTROL_TRANSFER_EX
{
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    ULONG Timeout;
    ULONG Pad;
    struct _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

// GET_DESCRIPTOR_FROM_DEVICE / _INTERFACE / _ENDPOINT and the SET_DESCRIPTOR forms.
struct _URB_CONTROL_DESCRIPTOR_REQUEST
{
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

// GET_STATUS_FROM_DEVICE / _INTERFACE / _ENDPOINT / _OTHER: two bytes of status.
struct _URB_CONTROL_GET_STATUS_REQUEST
{
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

// SET_FEATURE_TO_* and CLEAR_FEATURE_TO_*.
struct _URB_CONTROL_FEATURE_REQUEST
{
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

// VENDOR_* and CLASS_* requests: the stack builds the setup packet from the function (type and
// recipient), the direction flag, RequestTypeReservedBits, Request, Value, Index and the length.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST
{
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// GET_CONFIGURATION: one byte, bConfigurationValue (0 when unconfigured).
struct _URB_CONTROL_GET_CONFIGURATION_REQUEST
{
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[8];
};

// GET_INTERFACE: one byte, the interface's current alternate setting.
struct _URB_CONTROL_GET_INTERFACE_REQUEST
{
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Interface;
    USHORT Reserved2;
};

// A bulk or interrupt transfer on PipeHandle, from TransferBuffer or the MDL chain
// TransferBufferMDL (which takes precedence). TransferBufferLength comes back as the bytes moved.
struct _URB_BULK_OR_INTERRUPT_TRANSFER
{
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

typedef union _URB
{
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_INTERFACE UrbSelectInterface;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
    struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    struct _URB_CONTROL_TRANSFER UrbControlTransfer;
    struct _URB_CONTROL_TRANSFER_EX UrbControlTransferEx;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
    struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    struct _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
} URB, *PURB;

// ---------------------------------------------------------------------------------------------
// Layouts drivers allocate by hand

static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "USBD_PIPE_INFORMATION is 24 bytes");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4 &&
                  offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8 &&
                  offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16,
              "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8 &&
                  offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16 &&
                  offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24,
              "USBD_INTERFACE_INFORMATION: 24 bytes, then 24 per pipe");
static_assert(sizeof(struct _URB_HEADER) == 24, "_URB_HEADER is 24 bytes");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationDescriptor) == 24 &&
                  offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationHandle) == 32 &&
                  offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 40,
              "_URB_SELECT_CONFIGURATION layout");
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == 32, "_URB_SELECT_INTERFACE layout");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "_URB_PIPE_REQUEST is 40 bytes");
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136 &&
                  offsetof(struct _URB_CONTROL_TRANSFER, SetupPacket) == 128,
              "_URB_CONTROL_TRANSFER is 136 bytes");
static_assert(sizeof(struct _URB_CONTROL_TRANSFER_EX) == 136 &&
                  offsetof(struct _URB_CONTROL_TRANSFER_EX, Timeout) == 56,
              "_URB_CONTROL_TRANSFER_EX is 136 bytes");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136 &&
                  offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 36 &&
                  offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130 &&
                  offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == 132,
              "_URB_CONTROL_DESCRIPTOR_REQUEST is 136 bytes");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136 &&
                  offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) == 32 &&
                  offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits) == 128 &&
                  offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == 130 &&
                  offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == 132,
              "_URB_CONTROL_VENDOR_OR_CLASS_REQUEST is 136 bytes");
static_assert(sizeof(struct _URB_CONTROL_FEATURE_REQUEST) == 136 &&
                  offsetof(struct _URB_CONTROL_FEATURE_REQUEST, FeatureSelector) == 130,
              "_URB_CONTROL_FEATURE_REQUEST is 136 bytes");
static_assert(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) == 136,
              "_URB_CONTROL_GET_STATUS_REQUEST is 136 bytes");
static_assert(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST) == 136,
              "_URB_CONTROL_GET_CONFIGURATION_REQUEST is 136 bytes");
static_assert(sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST) == 136,
              "_URB_CONTROL_GET_INTERFACE_REQUEST is 136 bytes");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128 &&
                  offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 36 &&
                  offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL) == 48,
              "_URB_BULK_OR_INTERRUPT_TRANSFER is 128 bytes");
static_assert(sizeof(URB) == 136, "URB is 136 bytes");

// The USB client library: routines a client driver links to walk a configuration descriptor and to
// build the URB that selects a configuration, the size macros of selection requests, and the
// macros that fill in the common URBs. The routines bound every read by wTotalLength and by each
// descriptor's bLength, so a malformed descriptor yields "not found", never a read past its end.
#pragma once

#include "wdm.h"
#include "usb.h"

// One interface to select: the descriptor of the setting wanted, and the place in the selection
// URB where the stack reports it (filled in by USBD_CreateConfigurationRequestEx).
typedef struct _USBD_INTERFACE_LIST_ENTRY
{
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16, "USBD_INTERFACE_LIST_ENTRY is 16 bytes");

// Bytes of a USBD_INTERFACE_INFORMATION with room for numEndpoints pipes (at least the record).
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                                                \
    ((USHORT)(sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) -          \
              sizeof(USBD_PIPE_INFORMATION)))
// Bytes of a SELECT_CONFIGURATION URB for totalInterfaces interfaces with totalPipes pipes in all
// (every interface counts at least its one built-in pipe record).
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                                   \
    (sizeof(struct _URB_SELECT_CONFIGURATION) + ((totalInterfaces)-1) * sizeof(USBD_INTERFACE_INFORMATION) + \
     ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))
// Bytes of a SELECT_INTERFACE URB for an interface with totalPipes pipes.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes)                                                        \
    (sizeof(struct _URB_SELECT_INTERFACE) + ((totalPipes)-1) * sizeof(USBD_PIPE_INFORMATION))

// The first interface descriptor at or after StartPosition (inside the configuration) that
// matches every criterion that is not -1; NULL when there is none.
NTKERNELAPI PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    _In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, _In_ PVOID StartPosition,
    _In_ LONG InterfaceNumber, _In_ LONG AlternateSetting, _In_ LONG InterfaceClass,
    _In_ LONG InterfaceSubClass, _In_ LONG InterfaceProtocol);
// The older form: interface InterfaceNumber, setting AlternateSetting, from the start.
NTKERNELAPI PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptor(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  _In_ UCHAR InterfaceNumber, _In_ UCHAR AlternateSetting);
// The first descriptor of DescriptorType (-1: any) at or after StartPosition inside the
// TotalLength bytes at DescriptorBuffer; NULL when there is none.
NTKERNELAPI PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(_In_reads_bytes_(TotalLength) PVOID DescriptorBuffer,
                                                         _In_ ULONG TotalLength, _In_ PVOID StartPosition,
                                                         _In_ LONG DescriptorType);
// A SELECT_CONFIGURATION URB for the interfaces of InterfaceList (ended by an entry whose
// InterfaceDescriptor is NULL), from non-paged pool: each entry's Interface points at its record
// in the URB (Length, InterfaceNumber, AlternateSetting, NumberOfPipes and every pipe's
// MaximumTransferSize set). The caller frees it with ExFreePool. NULL when the list is empty or
// names a descriptor outside the configuration, or memory runs out.
NTKERNELAPI PURB USBD_CreateConfigurationRequestEx(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                   _In_ PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// ---------------------------------------------------------------------------------------------
// URB builders

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL,   \
                                               transferBufferLength, transferFlags, link)                    \
    {                                                                                                        \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                 \
        (urb)->UrbHeader.Length = (length);                                                                  \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                         \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                     \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                           \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                 \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                   \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                  \
    }

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId,               \
                                     transferBuffer, transferBufferMDL, transferBufferLength, link)          \
    {                                                                                                        \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                 \
        (urb)->UrbHeader.Length = (length);                                                                  \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                    \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                          \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                        \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                        \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                 \
    }

// op: URB_FUNCTION_GET_STATUS_FROM_DEVICE / _INTERFACE / _ENDPOINT / _OTHER.
#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link)                    \
    {                                                                                                        \
        (urb)->UrbHeader.Function = (op);                                                                    \
        (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);                            \
        (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);                             \
        (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);                           \
        (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);                                 \
        (urb)->UrbControlGetStatusRequest.Index = (index);                                                   \
        (urb)->UrbControlGetStatusRequest.UrbLink = (link);                                                  \
    }

// op: URB_FUNCTION_SET_FEATURE_TO_* or URB_FUNCTION_CLEAR_FEATURE_TO_*.
#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)                                        \
    {                                                                                                        \
        (urb)->UrbHeader.Function = (op);                                                                    \
        (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);                               \
        (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector);                                 \
        (urb)->UrbControlFeatureRequest.Index = (index);                                                     \
        (urb)->UrbControlFeatureRequest.UrbLink = (link);                                                    \
    }

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)                             \
    {                                                                                                        \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                                       \
        (urb)->UrbHeader.Length = (length);                                                                  \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor);                   \
    }

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting)  \
    {                                                                                                        \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                                           \
        (urb)->UrbHeader.Length = (length);                                                                  \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);                           \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);                             \
        (urb)->UrbSelectInterface.Interface.Length =                                                         \
            (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE));             \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                               \
    }

// cmd: URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_*.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index,          \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)                 \
    {                                                                                                        \
        (urb)->UrbHeader.Function = (cmd);                                                                   \
        (urb)->UrbHeader.Length = (length);                                                                  \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);                   \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                         \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                               \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);                        \
        (urb)->UrbControlVendorClassRequest.Request = (request);                                             \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                                 \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                                 \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                                 \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                                \
    }

static_assert(GET_USBD_INTERFACE_SIZE(0) == 24 && GET_USBD_INTERFACE_SIZE(3) == 96,
              "interface information: 24 bytes, then 24 per pipe");
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 32 + 24 + 2 * 24, "select-interface request size");
static_assert(GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3) == 40 + 2 * 24 + 3 * 24,
              "select-configuration request size");

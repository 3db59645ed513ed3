// The internal I/O control requests a USB client driver sends down its device stack
// (IRP_MJ_INTERNAL_DEVICE_CONTROL): URB submission, port status and reset, and the selective-
// suspend idle notification with its callback record.
#pragma once

#include "wdm.h"
#include "usb.h"

// USB requests use the unknown device type and METHOD_NEITHER: their arguments travel in the
// stack location, not in buffers.
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_ROOTHUB_PDO 3
#define USB_GET_PORT_STATUS 4
#define USB_ENABLE_PORT 5
#define USB_GET_HUB_COUNT 6
#define USB_CYCLE_PORT 7
#define USB_GET_HUB_NAME 8
#define USB_IDLE_NOTIFICATION 9

// Parameters.Others.Argument1: the URB. Completes with an NTSTATUS; the URB's header holds the
// USBD status of the request.
#define IOCTL_INTERNAL_USB_SUBMIT_URB                                                                        \
    CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
// Resets the device's port; the device keeps its address and configuration.
#define IOCTL_INTERNAL_USB_RESET_PORT                                                                        \
    CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO                                                                   \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_ROOTHUB_PDO, METHOD_NEITHER, FILE_ANY_ACCESS)
// Parameters.Others.Argument1: a ULONG that receives the USBD_PORT_* bits.
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS                                                                   \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_ENABLE_PORT                                                                       \
    CTL_CODE(FILE_DEVICE_USB, USB_ENABLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_CYCLE_PORT                                                                        \
    CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
// Parameters.DeviceIoControl.Type3InputBuffer: the USB_IDLE_CALLBACK_INFO, InputBufferLength its
// size. Stays pending while the device may be (or is) suspended; completes when the device
// resumes, when it is cancelled (STATUS_CANCELLED), or at once with STATUS_DEVICE_BUSY when the
// device already has one pending.
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION                                                          \
    CTL_CODE(FILE_DEVICE_USB, USB_IDLE_NOTIFICATION, METHOD_NEITHER, FILE_ANY_ACCESS)

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "IOCTL_INTERNAL_USB_SUBMIT_URB");
static_assert(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION == 0x220027,
              "IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION");

// Port status bits of IOCTL_INTERNAL_USB_GET_PORT_STATUS.
#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// Called at PASSIVE_LEVEL when the whole device may be suspended: the client powers its function
// down (a device power request for its idle D-state) before it returns.
typedef void (*USB_IDLE_CALLBACK)(_In_ PVOID Context);

typedef struct _USB_IDLE_CALLBACK_INFO
{
    USB_IDLE_CALLBACK IdleCallback;
    PVOID IdleContext;
} USB_IDLE_CALLBACK_INFO, *PUSB_IDLE_CALLBACK_INFO;
static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == 16, "USB_IDLE_CALLBACK_INFO is 16 bytes");

// The power manager as a driver sees it: device power requests, passing power IRPs down, and
// telling the system about a device's new power state. The power types and minor codes are in
// potypes.h and io.h.
#pragma once

#include "io.h"
#include "potypes.h"

// Called once a power IRP requested with PoRequestPowerIrp has completed, with its final status
// block. DeviceObject is the device the request named; the IRP is freed after the call returns.
typedef void REQUEST_POWER_COMPLETE(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction,
                                    _In_ POWER_STATE PowerState, _In_opt_ PVOID Context,
                                    _In_ PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

// Builds a power IRP (IRP_MN_SET_POWER, IRP_MN_QUERY_POWER or IRP_MN_WAIT_WAKE) and sends it to the
// top of DeviceObject's stack. Returns STATUS_PENDING once the IRP is on its way (it may already
// have completed), or a failure when no IRP could be sent (the callback is then not called).
// *Irp, when given, is set before the IRP is sent. IRQL <= DISPATCH_LEVEL; raised callers have the
// IRP delivered from a system thread at PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS PoRequestPowerIrp(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction,
                                       _In_ POWER_STATE PowerState,
                                       _In_opt_ PREQUEST_POWER_COMPLETE CompletionFunction,
                                       _In_opt_ PVOID Context, _Outptr_opt_ PIRP* Irp);

// Passes a power IRP to DeviceObject's driver (its IRP_MJ_POWER entry), as IoCallDriver does.
// IRQL <= DISPATCH_LEVEL.
NTKERNELAPI NTSTATUS PoCallDriver(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);

// Tells the power manager the driver is ready for the next power IRP of the device. Any IRQL up
// to DISPATCH_LEVEL.
NTKERNELAPI void PoStartNextPowerIrp(_Inout_ PIRP Irp);

// Records the device's new system or device power state; returns the state it had before.
// IRQL <= DISPATCH_LEVEL.
NTKERNELAPI POWER_STATE PoSetPowerState(_In_ PDEVICE_OBJECT DeviceObject, _In_ POWER_STATE_TYPE Type,
                                        _In_ POWER_STATE State);

// Plug and Play services for bus and function drivers: bus relations, device interface lists and
// the values some properties return. The property, registry-key and interface routines themselves
// (IoGetDeviceProperty, IoOpenDeviceRegistryKey, IoRegisterDeviceInterface,
// IoSetDeviceInterfaceState) and the records PnP IRPs carry are declared in io.h.
#pragma once

#include "io.h"

// Bits a driver returns for IRP_MN_QUERY_PNP_DEVICE_STATE.
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;

// DevicePropertyInstallState.
typedef enum _DEVICE_INSTALL_STATE
{
    InstallStateInstalled = 0,
    InstallStateNeedsReinstall = 1,
    InstallStateFailedInstall = 2,
    InstallStateFinishInstall = 3
} DEVICE_INSTALL_STATE,
    *PDEVICE_INSTALL_STATE;

// DevicePropertyRemovalPolicy.
typedef enum _DEVICE_REMOVAL_POLICY
{
    RemovalPolicyExpectNoRemoval = 1,
    RemovalPolicyExpectOrderlyRemoval = 2,
    RemovalPolicyExpectSurpriseRemoval = 3
} DEVICE_REMOVAL_POLICY,
    *PDEVICE_REMOVAL_POLICY;

// IoGetDeviceInterfaces: list disabled interfaces as well.
#define DEVICE_INTERFACE_INCLUDE_NONACTIVE 0x00000001

// A bus driver's children changed (Type BusRelations): the PnP manager asks the bus again with
// IRP_MN_QUERY_DEVICE_RELATIONS, starts the new children and removes the missing ones. Returns at
// once; the work is done later on the PnP manager's thread. IRQL <= DISPATCH_LEVEL.
NTKERNELAPI void IoInvalidateDeviceRelations(_In_ PDEVICE_OBJECT DeviceObject,
                                             _In_ DEVICE_RELATION_TYPE Type);

// The symbolic link names of the interfaces of one class, as a list of NUL-terminated strings
// ending with an empty one, allocated from paged pool (the caller frees it with ExFreePool). Only
// enabled interfaces unless Flags has DEVICE_INTERFACE_INCLUDE_NONACTIVE; only those of
// PhysicalDeviceObject when it is given. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS IoGetDeviceInterfaces(_In_ const GUID* InterfaceClassGuid,
                                           _In_opt_ PDEVICE_OBJECT PhysicalDeviceObject, _In_ ULONG Flags,
                                           _Outptr_ PWSTR* SymbolicLinkList);

// Secure device creation: IoCreateDeviceSecure with a default security descriptor given in the
// security descriptor definition language, the descriptors devices commonly use, and the access
// check a driver makes for an I/O control code that its code itself does not restrict.
#pragma once

#include "wdm.h"

// Kernel-mode callers only: no access for anybody opening from user mode.
DECLARE_CONST_UNICODE_STRING(SDDL_DEVOBJ_KERNEL_ONLY, u"D:P");
// Local system: all access.
DECLARE_CONST_UNICODE_STRING(SDDL_DEVOBJ_SYS_ALL, u"D:P(A;;GA;;;SY)");
// Local system and administrators: all access.
DECLARE_CONST_UNICODE_STRING(SDDL_DEVOBJ_SYS_ALL_ADM_ALL, u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
// Local system all; administrators read and execute.
DECLARE_CONST_UNICODE_STRING(SDDL_DEVOBJ_SYS_ALL_ADM_RX, u"D:P(A;;GA;;;SY)(A;;GRGX;;;BA)");
// Local system all; administrators read, write and execute; everyone read.
DECLARE_CONST_UNICODE_STRING(SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_R, u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GR;;;WD)");
// As above, and restricted code read.
DECLARE_CONST_UNICODE_STRING(SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_R_RES_R,
                             u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GR;;;WD)(A;;GR;;;RC)");
// Local system all; administrators read, write and execute; everyone read and write; restricted
// code read.
DECLARE_CONST_UNICODE_STRING(SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_RW_RES_R,
                             u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)");
// Local system all; administrators, everyone and restricted code read, write and execute.
DECLARE_CONST_UNICODE_STRING(SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_RWX_RES_RWX,
                             u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGWGX;;;RC)");

// IoCreateDevice with DefaultSDDLString as the device's security descriptor. A string that is
// not a valid descriptor fails with STATUS_INVALID_PARAMETER before any device is created.
// DeviceClassGuid is recorded with the device (no per-class override is read). PASSIVE_LEVEL.
NTSTATUS IoCreateDeviceSecure(_In_ PDRIVER_OBJECT DriverObject, _In_ ULONG DeviceExtensionSize,
                              _In_opt_ PUNICODE_STRING DeviceName, _In_ DEVICE_TYPE DeviceType,
                              _In_ ULONG DeviceCharacteristics, _In_ BOOLEAN Exclusive,
                              _In_ PCUNICODE_STRING DefaultSDDLString, _In_opt_ LPCGUID DeviceClassGuid,
                              _Out_ PDEVICE_OBJECT* DeviceObject);

// Whether the requestor of an IRP_MJ_DEVICE_CONTROL holds RequiredAccess (FILE_READ_ACCESS and/or
// FILE_WRITE_ACCESS) on the file it sent it through: STATUS_SUCCESS for kernel-mode requestors,
// STATUS_ACCESS_DENIED when the open did not grant it, STATUS_INVALID_PARAMETER for another bit.
// Up to DISPATCH_LEVEL.
NTSTATUS IoValidateDeviceIoControlAccess(_In_ PIRP Irp, _In_ ULONG RequiredAccess);

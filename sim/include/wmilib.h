// The WMI library a driver links to answer IRP_MJ_SYSTEM_CONTROL: the driver describes its data
// blocks and callbacks in a WMILIB_CONTEXT, hands each system-control IRP to WmiSystemControl and
// finishes the queries and changes it is called for with WmiCompleteRequest.
#pragma once

#include <wdm.h>
#include <wmistr.h>

// One data block the driver offers. Its position in GuidList is the GuidIndex that the callbacks
// receive, so reordering the list means changing every callback that switches on the index.
typedef struct _WMIGUIDREGINFO {
    LPCGUID Guid;
    // Instance indexes run from 0 to InstanceCount - 1; with 2 instances a callback sees
    // InstanceIndex 0 or 1.
    ULONG InstanceCount;
    ULONG Flags;
} WMIGUIDREGINFO, *PWMIGUIDREGINFO;

// Tells a function-control callback whether events or data collection are being switched; the
// direction, on or off, comes separately in its Enable argument.
typedef enum {
    WmiFunctionControlEvent = 0,
    WmiFunctionControlCollection = 1,
} WMIENABLEDISABLECONTROL;

// Supplies the naming and registry details for registration. RegFlags decides which outputs count:
// with WMIREG_FLAG_INSTANCE_PDO the instance names derive from Pdo, with
// WMIREG_FLAG_INSTANCE_BASENAME from InstanceName.
typedef NTSTATUS WMI_QUERY_REGINFO_CALLBACK(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PULONG RegFlags,
                                             _Inout_ PUNICODE_STRING InstanceName,
                                             _Outptr_result_maybenull_ PUNICODE_STRING* RegistryPath,
                                             _Inout_ PUNICODE_STRING MofResourceName,
                                             _Outptr_result_maybenull_ PDEVICE_OBJECT* Pdo);
typedef WMI_QUERY_REGINFO_CALLBACK* PWMI_QUERY_REGINFO;
// InstanceLengthArray and Buffer are both optional, so a callback has to test them before writing.
// When BufferAvail is too small it finishes with STATUS_BUFFER_TOO_SMALL and passes the size it
// needs as BufferUsed.
typedef NTSTATUS WMI_QUERY_DATABLOCK_CALLBACK(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp,
                                               _In_ ULONG GuidIndex, _In_ ULONG InstanceIndex,
                                               _In_ ULONG InstanceCount, _Out_writes_opt_(InstanceCount)
                                                                             PULONG InstanceLengthArray,
                                               _In_ ULONG BufferAvail, _Out_writes_bytes_opt_(BufferAvail) PUCHAR Buffer);
typedef WMI_QUERY_DATABLOCK_CALLBACK* PWMI_QUERY_DATABLOCK;
typedef NTSTATUS WMI_SET_DATABLOCK_CALLBACK(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp,
                                             _In_ ULONG GuidIndex, _In_ ULONG InstanceIndex, _In_ ULONG BufferSize,
                                             _In_reads_bytes_(BufferSize) PUCHAR Buffer);
typedef WMI_SET_DATABLOCK_CALLBACK* PWMI_SET_DATABLOCK;
// Changes one item inside a block, chosen by DataItemId, where WMI_SET_DATABLOCK_CALLBACK replaces
// the whole instance.
typedef NTSTATUS WMI_SET_DATAITEM_CALLBACK(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp,
                                            _In_ ULONG GuidIndex, _In_ ULONG InstanceIndex, _In_ ULONG DataItemId,
                                            _In_ ULONG BufferSize, _In_reads_bytes_(BufferSize) PUCHAR Buffer);
typedef WMI_SET_DATAITEM_CALLBACK* PWMI_SET_DATAITEM;
// Input and output share Buffer: InBufferSize bytes arrive in it and up to OutBufferSize may be
// left in it. Read the arguments out before writing results, or the results overwrite them.
typedef NTSTATUS WMI_EXECUTE_METHOD_CALLBACK(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp,
                                              _In_ ULONG GuidIndex, _In_ ULONG InstanceIndex, _In_ ULONG MethodId,
                                              _In_ ULONG InBufferSize, _In_ ULONG OutBufferSize,
                                              _Inout_updates_bytes_(OutBufferSize) PUCHAR Buffer);
typedef WMI_EXECUTE_METHOD_CALLBACK* PWMI_EXECUTE_METHOD;
typedef NTSTATUS WMI_FUNCTION_CONTROL_CALLBACK(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp,
                                                _In_ ULONG GuidIndex, _In_ WMIENABLEDISABLECONTROL Function,
                                                _In_ BOOLEAN Enable);
typedef WMI_FUNCTION_CONTROL_CALLBACK* PWMI_FUNCTION_CONTROL;

// GuidCount must match the number of entries in GuidList, since the pointer carries no length of
// its own.
typedef struct _WMILIB_CONTEXT {
    ULONG GuidCount;
    PWMIGUIDREGINFO GuidList;
    PWMI_QUERY_REGINFO QueryWmiRegInfo;
    PWMI_QUERY_DATABLOCK QueryWmiDataBlock;
    PWMI_SET_DATABLOCK SetWmiDataBlock;
    PWMI_SET_DATAITEM SetWmiDataItem;
    PWMI_EXECUTE_METHOD ExecuteWmiMethod;
    PWMI_FUNCTION_CONTROL WmiFunctionControl;
} WMILIB_CONTEXT, *PWMILIB_CONTEXT;

typedef enum {
    IrpProcessed,    // the library or a callback completed it (or will)
    IrpNotCompleted, // processed, the driver completes it
    IrpNotWmi,       // not a WMI request
    IrpForward,      // for another provider: pass it down
} SYSCTL_IRP_DISPOSITION, *PSYSCTL_IRP_DISPOSITION;

// The caller acts on IrpDisposition, not just on the returned status: after IrpProcessed it must
// leave the IRP alone, after IrpNotCompleted it completes it, and the other two values mean
// passing it down the stack.
NTSTATUS WmiSystemControl(_In_ PWMILIB_CONTEXT WmiLibInfo, _In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp,
                          _Out_ PSYSCTL_IRP_DISPOSITION IrpDisposition);
// Called from a callback to finish the request, which completes the IRP; the callback must not
// touch the IRP afterwards and returns this routine's status.
NTSTATUS WmiCompleteRequest(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp, _In_ NTSTATUS Status,
                            _In_ ULONG BufferUsed, _In_ CCHAR PriorityBoost);

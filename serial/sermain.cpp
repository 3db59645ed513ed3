// sorvusbser: driver entry and unload, and the trace line every IRP the dispatch routine sees
// gets, with the names of IRPs and I/O controls.
#include <ntstrsafe.h>

#include "serdev.h"

SerialDriverGlobals g_Ser;

namespace
{

constexpr CHAR kMainUnknownServiceName[] = "vt_unknown";
constexpr ULONG kMainTraceLineSize = 256;
constexpr ULONG kMainMethodMask = 3;

struct MainControlName
{
    ULONG Code;
    PCSTR Name;
};

#define MAIN_NAME(code) {code, #code}
const MainControlName kMainControlNames[] = {
    MAIN_NAME(IOCTL_SERIAL_SET_BAUD_RATE),
    MAIN_NAME(IOCTL_SERIAL_SET_QUEUE_SIZE),
    MAIN_NAME(IOCTL_SERIAL_SET_LINE_CONTROL),
    MAIN_NAME(IOCTL_SERIAL_SET_BREAK_ON),
    MAIN_NAME(IOCTL_SERIAL_SET_BREAK_OFF),
    MAIN_NAME(IOCTL_SERIAL_IMMEDIATE_CHAR),
    MAIN_NAME(IOCTL_SERIAL_SET_TIMEOUTS),
    MAIN_NAME(IOCTL_SERIAL_GET_TIMEOUTS),
    MAIN_NAME(IOCTL_SERIAL_SET_DTR),
    MAIN_NAME(IOCTL_SERIAL_CLR_DTR),
    MAIN_NAME(IOCTL_SERIAL_RESET_DEVICE),
    MAIN_NAME(IOCTL_SERIAL_SET_RTS),
    MAIN_NAME(IOCTL_SERIAL_CLR_RTS),
    MAIN_NAME(IOCTL_SERIAL_SET_XOFF),
    MAIN_NAME(IOCTL_SERIAL_SET_XON),
    MAIN_NAME(IOCTL_SERIAL_GET_WAIT_MASK),
    MAIN_NAME(IOCTL_SERIAL_SET_WAIT_MASK),
    MAIN_NAME(IOCTL_SERIAL_WAIT_ON_MASK),
    MAIN_NAME(IOCTL_SERIAL_PURGE),
    MAIN_NAME(IOCTL_SERIAL_GET_BAUD_RATE),
    MAIN_NAME(IOCTL_SERIAL_GET_LINE_CONTROL),
    MAIN_NAME(IOCTL_SERIAL_GET_CHARS),
    MAIN_NAME(IOCTL_SERIAL_SET_CHARS),
    MAIN_NAME(IOCTL_SERIAL_GET_HANDFLOW),
    MAIN_NAME(IOCTL_SERIAL_SET_HANDFLOW),
    MAIN_NAME(IOCTL_SERIAL_GET_MODEMSTATUS),
    MAIN_NAME(IOCTL_SERIAL_GET_COMMSTATUS),
    MAIN_NAME(IOCTL_SERIAL_XOFF_COUNTER),
    MAIN_NAME(IOCTL_SERIAL_GET_PROPERTIES),
    MAIN_NAME(IOCTL_SERIAL_GET_DTRRTS),
    MAIN_NAME(IOCTL_SERIAL_LSRMST_INSERT),
    MAIN_NAME(IOCTL_SERIAL_CONFIG_SIZE),
    MAIN_NAME(IOCTL_SERIAL_GET_COMMCONFIG),
    MAIN_NAME(IOCTL_SERIAL_SET_COMMCONFIG),
    MAIN_NAME(IOCTL_SERIAL_GET_STATS),
    MAIN_NAME(IOCTL_SERIAL_CLEAR_STATS),
    MAIN_NAME(IOCTL_SERIAL_GET_MODEM_CONTROL),
    MAIN_NAME(IOCTL_SERIAL_SET_MODEM_CONTROL),
    MAIN_NAME(IOCTL_SERIAL_SET_FIFO_CONTROL),
    MAIN_NAME(WIN2K_DUN_IOCTL),
    MAIN_NAME(IOCTL_VTOMSER_WAIT_NOTIFY),
    MAIN_NAME(IOCTL_VTUSB_SYSTEM_POWER),
    MAIN_NAME(IOCTL_VTUSB_DEVICE_POWER),
    MAIN_NAME(IOCTL_VTUSB_VTDEV_NOTIFY),
    MAIN_NAME(IOCTL_VTOMSER_DRIVER_ID),
    MAIN_NAME(IOCTL_VTSER_GET_SERVICE_KEY),
    MAIN_NAME(IOCTL_SERENUM_EXPOSE_HARDWARE),
    MAIN_NAME(IOCTL_SERENUM_REMOVE_HARDWARE),
    MAIN_NAME(IOCTL_SERENUM_PORT_DESC),
    MAIN_NAME(IOCTL_SERENUM_GET_PORT_NAME),
};
const MainControlName kMainInternalNames[] = {
    MAIN_NAME(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE),
    MAIN_NAME(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE),
    MAIN_NAME(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS),
    MAIN_NAME(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS),
};
#undef MAIN_NAME

// Majors named by their own name alone (NULL: "MAJOR_FUNCTIN").
PCSTR MAIN_SimpleMajorName(_In_ UCHAR Major)
{
    switch (Major)
    {
    case IRP_MJ_CREATE:
        return "IRP_MJ_CREATE";
    case IRP_MJ_CLOSE:
        return "IRP_MJ_CLOSE";
    case IRP_MJ_QUERY_INFORMATION:
        return "IRP_MJ_QUERY_INFORMATION";
    case IRP_MJ_SET_INFORMATION:
        return "IRP_MJ_SET_INFORMATION";
    case IRP_MJ_FLUSH_BUFFERS:
        return "IRP_MJ_FLUSH_BUFFERS";
    case IRP_MJ_CLEANUP:
        return "IRP_MJ_CLEANUP";
    default:
        return NULL;
    }
}

const PCSTR kMainPowerNames[] = {"IRP_MN_WAIT_WAKE", "IRP_MN_POWER_SEQUENCE", "IRP_MN_SET_POWER",
                                 "IRP_MN_QUERY_POWER"};

const PCSTR kMainWmiNames[] = {"IRP_MN_QUERY_ALL_DATA",     "IRP_MN_QUERY_SINGLE_INSTANCE",
                               "IRP_MN_CHANGE_SINGLE_INSTANCE", "IRP_MN_CHANGE_SINGLE_ITEM",
                               "IRP_MN_ENABLE_EVENTS",      "IRP_MN_DISABLE_EVENTS",
                               "IRP_MN_ENABLE_COLLECTION",  "IRP_MN_DISABLE_COLLECTION",
                               "IRP_MN_REGINFO",            "IRP_MN_EXECUTE_METHOD"};
constexpr UCHAR kMainWmiRegInfoEx = 11;

// PnP minors the line names (the others print their number).
const PCSTR kMainPnpNames[] = {
    "IRP_MN_START_DEVICE",                // 0x00
    "IRP_MN_QUERY_REMOVE_DEVICE",         // 0x01
    "IRP_MN_REMOVE_DEVICE",               // 0x02
    "IRP_MN_CANCEL_REMOVE_DEVICE",        // 0x03
    "IRP_MN_STOP_DEVICE",                 // 0x04
    "IRP_MN_QUERY_STOP_DEVICE",           // 0x05
    "IRP_MN_CANCEL_STOP_DEVICE",          // 0x06
    NULL,                                 // 0x07 relations: with their type
    "IRP_MN_QUERY_INTERFACE",             // 0x08
    "IRP_MN_QUERY_CAPABILITIES",          // 0x09
    NULL,                                 // 0x0A
    "IRP_MN_QUERY_RESOURCE_REQUIREMENTS", // 0x0B
    "IRP_MN_QUERY_DEVICE_TEXT",           // 0x0C
    "IRP_MN_FILTER_RESOURCE_REQUIREMENTS", // 0x0D
    NULL,                                 // 0x0E
    NULL,                                 // 0x0F
    NULL,                                 // 0x10
    NULL,                                 // 0x11
    NULL,                                 // 0x12
    "IRP_MN_QUERY_ID",                    // 0x13
    "IRP_MN_QUERY_PNP_DEVICE_STATE",      // 0x14
    NULL,                                 // 0x15
    NULL,                                 // 0x16
    "IRP_MN_SURPRISE_REMOVAL",            // 0x17
    "IRP_MN_QUERY_LEGACY_BUS_INFORMATION", // 0x18
};

PCSTR MAIN_FindControlName(_In_reads_(Count) const MainControlName* Table, _In_ ULONG Count, _In_ ULONG Code)
{
    for (ULONG i = 0; i < Count; ++i)
        if (Table[i].Code == Code)
            return Table[i].Name;
    return NULL;
}

// Appends formatted text to the NUL-terminated text in Buffer (cut at the buffer's end). Any IRQL.
void MAIN_Append(_Inout_updates_bytes_(Size) PCHAR Buffer, _In_ SIZE_T Size, _In_z_ _Printf_format_string_ PCSTR Format,
                 ...)
{
    const SIZE_T used = strlen(Buffer);
    if (used + 1 >= Size)
        return;
    va_list arguments;
    va_start(arguments, Format);
    RtlStringCbVPrintfA(Buffer + used, Size - used, Format, arguments);
    va_end(arguments);
}

// Appends the IRP's name to Buffer. Any IRQL.
void MAIN_AppendIrpName(_Inout_updates_bytes_(Size) PCHAR Buffer, _In_ SIZE_T Size, _In_ PIO_STACK_LOCATION Location)
{
    const UCHAR major = Location->MajorFunction;
    const UCHAR minor = Location->MinorFunction;
    PCSTR simple = MAIN_SimpleMajorName(major);
    if (simple != NULL)
    {
        RtlStringCbCatA(Buffer, Size, simple);
        return;
    }
    switch (major)
    {
    case IRP_MJ_DEVICE_CONTROL:
    {
        const ULONG code = Location->Parameters.DeviceIoControl.IoControlCode;
        PCSTR name = MAIN_FindControlName(kMainControlNames, RTL_NUMBER_OF(kMainControlNames), code);
        if (name != NULL)
            MAIN_Append(Buffer, Size,
                                 "IRP_MJ_DEVICE_CONTROL/%s m%u", name, (unsigned)(code & kMainMethodMask));
        else
            MAIN_Append(Buffer, Size,
                                 "IRP_MJ_DEVICE_CONTROL/ControlCode_0x%llx m%u", (unsigned long long)code,
                                 (unsigned)(code & kMainMethodMask));
        return;
    }
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    {
        const ULONG code = Location->Parameters.DeviceIoControl.IoControlCode;
        PCSTR name = MAIN_FindControlName(kMainInternalNames, RTL_NUMBER_OF(kMainInternalNames), code);
        if (name != NULL)
            MAIN_Append(Buffer, Size,
                                 "IRP_MJ_INTERNAL_DEVICE_CONTROL/%s", name);
        else
            MAIN_Append(Buffer, Size,
                                 "IRP_MJ_INTERNAL_DEVICE_CONTROL/ControlCode_0x%llx", (unsigned long long)code);
        return;
    }
    case IRP_MJ_POWER:
        if (minor < RTL_NUMBER_OF(kMainPowerNames))
            MAIN_Append(Buffer, Size, "IRP_MJ_POWER/%s",
                                 kMainPowerNames[minor]);
        else
            MAIN_Append(Buffer, Size,
                                 "IRP_MJ_POWER/MinorFunc_0x%x", (unsigned)minor);
        return;
    case IRP_MJ_SYSTEM_CONTROL:
        if (minor < RTL_NUMBER_OF(kMainWmiNames))
            MAIN_Append(Buffer, Size,
                                 "IRP_MJ_SYSTEM_CONTROL/%s", kMainWmiNames[minor]);
        else if (minor == kMainWmiRegInfoEx)
            MAIN_Append(Buffer, Size,
                                 "IRP_MJ_SYSTEM_CONTROL/IRP_MN_REGINFO_EX: 0x%p", Location->Parameters.Others.Argument1);
        else
            MAIN_Append(Buffer, Size,
                                 "IRP_MJ_SYSTEM_CONTROL/0x%x", (unsigned)minor);
        return;
    case IRP_MJ_PNP:
        if (minor == IRP_MN_QUERY_DEVICE_RELATIONS)
            MAIN_Append(Buffer, Size,
                                 "IRP_MJ_PNP/IRP_MN_QUERY_DEVICE_RELATIONS(0x%x)",
                                 (unsigned)Location->Parameters.QueryDeviceRelations.Type);
        else if (minor < RTL_NUMBER_OF(kMainPnpNames) && kMainPnpNames[minor] != NULL)
            MAIN_Append(Buffer, Size, "IRP_MJ_PNP/%s",
                                 kMainPnpNames[minor]);
        else
            MAIN_Append(Buffer, Size,
                                 "IRP_MJ_PNP/MINOR_FUNCTION_0x%x", (unsigned)minor);
        return;
    default:
        // The spelling is the one trace readers search for.
        MAIN_Append(Buffer, Size, "MAJOR_FUNCTIN: 0x%x",
                             (unsigned)major);
        return;
    }
}

// The service name: the last component of the registry path; "vt_unknown" when it is empty or
// too long for its buffer. PASSIVE_LEVEL.
void MAIN_StoreServiceName(_In_ const ANSI_STRING* Path)
{
    USHORT start = 0;
    for (USHORT i = 0; i < Path->Length; ++i)
        if (Path->Buffer[i] == '\\')
            start = (USHORT)(i + 1);
    const USHORT length = (USHORT)(Path->Length - start);
    RtlZeroMemory(g_Ser.ServiceName, sizeof(g_Ser.ServiceName));
    RtlZeroMemory(&g_Ser.Settings, sizeof(g_Ser.Settings));
    if (length == 0 || length >= kSerServiceNameSize)
    {
        RtlStringCbCopyA(g_Ser.ServiceName, sizeof(g_Ser.ServiceName), kMainUnknownServiceName);
        return;
    }
    RtlCopyMemory(g_Ser.ServiceName, Path->Buffer + start, length);
    g_Ser.ServiceName[length] = '\0';
}

void MAIN_FreeRegistryPath(void)
{
    if (g_Ser.RegistryPath.Buffer != NULL)
        ExFreePoolWithTag(g_Ser.RegistryPath.Buffer, kSerPoolTag);
    RtlZeroMemory(&g_Ser.RegistryPath, sizeof(g_Ser.RegistryPath));
}

} // namespace

// The driver's entry: pool type, service name, the registry-path copy, dispatch routines and the
// thread-slot table with its reaper. PASSIVE_LEVEL.
NTSTATUS SERMAIN_DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath)
{
    WPP_INIT_TRACING(DriverObject, RegistryPath);

    RtlZeroMemory(&g_Ser, sizeof(g_Ser));
    SERNTF_InitPowerRecord();
    g_Ser.DriverObject = DriverObject;
    g_Ser.PoolType = NonPagedPool;
    g_Ser.MdlMappingFlag = 0;
    RTL_OSVERSIONINFOW version;
    RtlZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    if (NT_SUCCESS(RtlGetVersion(&version)) &&
        (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2)))
    {
        g_Ser.PoolType = NonPagedPoolNx;
        g_Ser.MdlMappingFlag = kSerMdlMappingNoExecute;
    }
    KeInitializeSpinLock(&g_Ser.AddStateLock);
    g_Ser.AddState = SerAddIdle;
    g_Ser.Resident = 0;
    g_Ser.PortListHead = NULL;

    ANSI_STRING path;
    RtlZeroMemory(&path, sizeof(path));
    if (RegistryPath == NULL || !NT_SUCCESS(RtlUnicodeStringToAnsiString(&path, RegistryPath, TRUE)))
    {
        WPP_TRACE(kSerFileMain, kVtTraceControl, TRACE_LEVEL_ERROR, "DriverEntry: registry path cannot be converted");
        WPP_CLEANUP(DriverObject);
        return STATUS_UNSUCCESSFUL;
    }
    KeInitializeEvent(&g_Ser.AddRemoveEvent, SynchronizationEvent, TRUE);
    MAIN_StoreServiceName(&path);
    g_Ser.TraceSwitch = kSerDriverTraceSwitch;
    g_Ser.TraceLevel = kSerDriverTraceLevel;
    SER_TRACE(NULL, kSerFileMain, kVtTraceControl, TRACE_LEVEL_INFORMATION, "DriverEntry: service %s, pool type %u",
              g_Ser.ServiceName, (unsigned)g_Ser.PoolType);
    RtlFreeAnsiString(&path);

    if (NT_SUCCESS(USBUTL_AllocStringBuffer(&g_Ser.RegistryPath, RegistryPath->Length, "RegistryPath", g_Ser.PoolType)))
    {
        g_Ser.RegistryPath.Length = 0;
        RtlCopyUnicodeString(&g_Ser.RegistryPath, RegistryPath);
    }
    else
    {
        SER_TRACE(NULL, kSerFileMain, kVtTraceControl, TRACE_LEVEL_ERROR,
                  "DriverEntry: no memory for the registry path copy; going on without it");
        RtlZeroMemory(&g_Ser.RegistryPath, sizeof(g_Ser.RegistryPath));
    }

    DriverObject->MajorFunction[IRP_MJ_CREATE] = SERDSP_DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = SERDSP_DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = SERDSP_DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = SERDSP_DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = SERDSP_DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = SERDSP_DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = SERDSP_DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = SERDSP_DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = SERDSP_DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_PNP] = SERDSP_DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_READ] = SERRD_DispatchRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = SERWT_DispatchWrite;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = SERWT_DispatchWrite;
    DriverObject->DriverUnload = SERMAIN_DriverUnload;
    DriverObject->DriverExtension->AddDevice = SERPNP_AddDevice;

    if (!NT_SUCCESS(SERTHR_InitSlots()))
    {
        SER_TRACE(NULL, kSerFileMain, kVtTraceControl, TRACE_LEVEL_ERROR,
                  "DriverEntry: the thread-slot table cannot be set up");
        // Unload does not run after a failed entry: the copy goes here.
        MAIN_FreeRegistryPath();
        WPP_CLEANUP(DriverObject);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Undoes driver entry: the reaper and the table, the registry-path copy, tracing. Ports are gone
// by now. PASSIVE_LEVEL.
void SERMAIN_DriverUnload(_In_ PDRIVER_OBJECT DriverObject)
{
    // Port devices kept idle (VTDriverResident, or a handle that was open at their removal) have
    // no stack left to remove them: they go with the driver.
    while (g_Ser.PortListLockReady && g_Ser.PortListHead != NULL)
    {
        PDEVICE_OBJECT portDevice = g_Ser.PortListHead->PortDevice;
        PortDeviceExtension* port = SerPortExtension(portDevice);
        KeWaitForSingleObject(&g_Ser.AddRemoveEvent, Executive, KernelMode, FALSE, NULL);
        // The port's dispatch thread reads the port whenever it wakes, and the reaper would join
        // it only after the port is freed: it is joined first. No request reaches an idle port.
        const LONG slot = port->SlotIndex;
        port->SlotIndex = kSerNoSlot;
        SERTHR_StopSlotThread(slot);
        IoAcquireRemoveLock(port->RemoveLockPointer, DriverObject);
        InterlockedIncrement(&port->GeneralHolders);
        SERMAIN_DeleteComPortName(portDevice);
        SERNAME_DestroyPortDevice(portDevice, DriverObject);
    }
    SERTHR_StopReaper();
    MAIN_FreeRegistryPath();
    SER_TRACE(NULL, kSerFileMain, kVtTraceControl, TRACE_LEVEL_INFORMATION, "DriverUnload: service %s",
              g_Ser.ServiceName);
    WPP_CLEANUP(DriverObject);
}

// Formats the IRP trace line. Any IRQL; no lock.
void SERMAIN_FormatIrpLine(_Out_writes_bytes_(BufferSize) PCHAR Buffer, _In_ SIZE_T BufferSize, _In_ PIRP Irp,
                           _In_ PIO_STACK_LOCATION Location, _In_ PDEVICE_OBJECT Device,
                           _In_opt_ PDEVICE_OBJECT PortDevice, _In_ KIRQL Irql)
{
    const PortDeviceExtension* port = PortDevice != NULL ? SerPortExtension(PortDevice) : NULL;
    RtlStringCbPrintfA(Buffer, BufferSize, "<%s 0X%p::0x%p:IRQL-%d:0x%p(0x%08X)> ", SerTraceLabel(port), Device,
                       PortDevice, (int)Irql, Irp, (unsigned)Irp->IoStatus.Status);
    MAIN_AppendIrpName(Buffer, BufferSize, Location);
    RtlStringCbCatA(Buffer, BufferSize, "\n");
}

// Emits the IRP trace line: a port's line behind its trace switch, a line without a port behind
// the driver's switch and only at driver trace level 4 or more. Any IRQL up to DISPATCH_LEVEL.
void SERMAIN_TraceIrp(_In_ PIRP Irp, _In_ PIO_STACK_LOCATION Location, _In_ PDEVICE_OBJECT Device,
                      _In_opt_ PDEVICE_OBJECT PortDevice, _In_ KIRQL Irql)
{
    const PortDeviceExtension* port = PortDevice != NULL ? SerPortExtension(PortDevice) : NULL;
    if (port == NULL && ReadUCharNoFence(&g_Ser.TraceLevel) < TRACE_LEVEL_INFORMATION)
        return;
    if (!SerPortTraceOn(port) || !WppIsTraceEnabled(kVtTraceControl, TRACE_LEVEL_INFORMATION))
        return;
    CHAR line[kMainTraceLineSize];
    SERMAIN_FormatIrpLine(line, sizeof(line), Irp, Location, Device, PortDevice, Irql);
    WppTraceMessage(kSerFileMain, __LINE__, kVtTraceControl, TRACE_LEVEL_INFORMATION, "%s", line);
}

// ---------------------------------------------------------------------------------------------
// The port's FDO list, resources and COM name

// Appends an FDO to the port's FDO list. PASSIVE_LEVEL; takes the port lock.
NTSTATUS SERMAIN_AddFdoToPort(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Fdo)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    PortFdoNode* node = static_cast<PortFdoNode*>(ExAllocatePoolWithTag(g_Ser.PoolType, sizeof(PortFdoNode), kSerPoolTag));
    if (node == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    node->Fdo = Fdo;
    node->Next = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    PortFdoNode** tail = &port->FdoList;
    while (*tail != NULL)
        tail = &(*tail)->Next;
    *tail = node;
    KeReleaseSpinLock(&port->PortLock, irql);
    return STATUS_SUCCESS;
}

// Takes an FDO off the port's FDO list and lowers the FDO count; FALSE when it was not on it.
// PASSIVE_LEVEL; takes the port lock.
BOOLEAN SERMAIN_RemoveFdoFromPort(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Fdo)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    PortFdoNode* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    for (PortFdoNode** link = &port->FdoList; *link != NULL; link = &(*link)->Next)
    {
        if ((*link)->Fdo == Fdo)
        {
            found = *link;
            *link = found->Next;
            break;
        }
    }
    if (found != NULL && port->CurrentFdo == Fdo)
        WritePointerNoFence((PVOID volatile*)&port->CurrentFdo, NULL);
    KeReleaseSpinLock(&port->PortLock, irql);
    if (found == NULL)
        return FALSE;
    ExFreePoolWithTag(found, kSerPoolTag);
    InterlockedDecrement(&port->FdoCount);
    return TRUE;
}

// Frees the port's copies of its selected interfaces. PASSIVE_LEVEL.
void SERMAIN_FreeInterfaces(_Inout_ PortDeviceExtension* Port)
{
    for (PUSBD_INTERFACE_INFORMATION& info : Port->Interfaces)
    {
        if (info != NULL)
            ExFreePoolWithTag(info, kSerPoolTag);
        info = NULL;
    }
}

// Frees the port's device and configuration descriptors and its interface copies. PASSIVE_LEVEL.
void SERMAIN_FreeDescriptors(_Inout_ PortDeviceExtension* Port)
{
    if (Port->DeviceDescriptor != NULL)
        ExFreePoolWithTag(Port->DeviceDescriptor, kSerPoolTag);
    Port->DeviceDescriptor = NULL;
    if (Port->ConfigurationDescriptor != NULL)
        ExFreePoolWithTag(Port->ConfigurationDescriptor, kSerPoolTag);
    Port->ConfigurationDescriptor = NULL;
    SERMAIN_FreeInterfaces(Port);
}

// Frees what a port device holds besides its COM name: descriptors, interface copies, buffers,
// request contexts, log files, the device interface name and any FDO nodes left. PASSIVE_LEVEL.
void SERMAIN_FreePortResources(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    SERMAIN_FreeDescriptors(port);
    if (port->L1Buffer != NULL)
        ExFreePoolWithTag(port->L1Buffer, kSerPoolTag);
    port->L1Buffer = NULL;
    if (port->LoggingDirectory.Buffer != NULL)
        ExFreePool(port->LoggingDirectory.Buffer);
    RtlZeroMemory(&port->LoggingDirectory, sizeof(port->LoggingDirectory));
    if (port->InterfaceLinkName.Buffer != NULL)
        RtlFreeUnicodeString(&port->InterfaceLinkName);
    VTSER_CloseLogFile(port, kSerLogTx);
    VTSER_CloseLogFile(port, kSerLogRx);
    if (port->FreeReadRequests.Flink != NULL)
        SERUTL_FreeRequestPools(port);
    while (port->FdoList != NULL)
    {
        PortFdoNode* node = port->FdoList;
        port->FdoList = node->Next;
        ExFreePoolWithTag(node, kSerPoolTag);
    }
    SERAPI_FreeSerialState(port);
    SERPWR_FreePowerRequests(port);
    SERWT_FreeWriteEngine(port);
    SERRD_FreeL2Buffers(port);
    // A port whose creation failed after its dispatch thread started has its reserve still.
    if (port->ReservedDispatchEntry != NULL)
        ExFreePoolWithTag(port->ReservedDispatchEntry, kSerPoolTag);
    port->ReservedDispatchEntry = NULL;
    if (port->ReadCompletionQueue.Flink != NULL)
    {
        SERUTL_DrainCompletionList(port, &port->ReadCompletionQueue, &port->ReadLock, SerQueueRead);
        SERUTL_DrainCompletionList(port, &port->WriteCompletionQueue, &port->WriteLock, SerQueueWrite);
        SERDSP_DrainCompletions(port);
    }
}

// Deletes the COM link and the SERIALCOMM value and frees the three name buffers. PASSIVE_LEVEL.
void SERMAIN_DeleteComPortName(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (!port->ComNameAllocated)
        return;
    if (port->LinkCreated)
        IoDeleteSymbolicLink(&port->ucUnprotectedLink);
    port->LinkCreated = 0;
    if (port->ucDeviceMapEntry.Buffer != NULL)
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", port->ucDeviceMapEntry.Buffer);
    PUNICODE_STRING names[] = {&port->ucUnprotectedLink, &port->ucDeviceMapEntry};
    for (PUNICODE_STRING name : names)
    {
        if (name->Buffer != NULL)
            ExFreePoolWithTag(name->Buffer, kSerPoolTag);
        RtlZeroMemory(name, sizeof(*name));
    }
    if (port->PortName.Buffer != NULL)
        ExFreePool(port->PortName.Buffer);
    RtlZeroMemory(&port->PortName, sizeof(port->PortName));
    port->ComNameAllocated = 0;
}

// Completion of an IRP its sender waits for: sets the event and keeps the IRP. Any IRQL up to
// DISPATCH_LEVEL.
NTSTATUS SERMAIN_SyncIrpComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    // No pending mark: the sender completes the IRP again itself.
    return USBREQ_SyncCompletion(DeviceObject, Irp, Context);
}

namespace
{

// Takes a single-slot request back from its cancel routine and queues it for completion with
// Status. Event lock held by the caller for the slot; returns FALSE when a cancel owns it.
BOOLEAN MAIN_TakeSlotIrp(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP* Slot, _In_ NTSTATUS Status)
{
    PIRP irp = *Slot;
    if (irp == NULL || IoSetCancelRoutine(irp, NULL) == NULL)
        return FALSE;
    *Slot = NULL;
    irp->IoStatus.Status = Status;
    irp->IoStatus.Information = 0;
    InsertTailList(&Port->ControlCompletionQueue, &irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Port->ControlCompletionEvent, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

void MAIN_CancelSlot(_In_ PDEVICE_OBJECT PortDevice, _In_ BOOLEAN Notify)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    KIRQL irql;
    KeAcquireSpinLock(&port->EventLock, &irql);
    const BOOLEAN queued =
        MAIN_TakeSlotIrp(port, Notify ? &port->WaitNotifyIrp : &port->WaitOnMaskIrp, STATUS_CANCELLED);
    KeReleaseSpinLock(&port->EventLock, irql);
    if (queued)
        SERDSP_PostCompletion(port, NULL, TRUE);
}

void MAIN_SlotCancelRoutine(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp, _In_ BOOLEAN Notify)
{
    PDEVICE_OBJECT portDevice = SERNAME_LookupPortDevice(DeviceObject, DISPATCH_LEVEL);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    if (portDevice == NULL)
        return;
    PortDeviceExtension* port = SerPortExtension(portDevice);
    KIRQL irql;
    KeAcquireSpinLock(&port->EventLock, &irql);
    IoSetCancelRoutine(Irp, NULL);
    PIRP* slot = Notify ? &port->WaitNotifyIrp : &port->WaitOnMaskIrp;
    if (*slot == Irp)
        *slot = NULL;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    KeReleaseSpinLock(&port->EventLock, irql);
    SERDSP_PostCompletion(port, Irp, TRUE);
}

} // namespace

// Stops the port's I/O at STOP, QUERY_STOP and surprise removal; a waiting mask request learns
// of the DSR change first: the line drops as the device stops. PASSIVE_LEVEL.
void SERMAIN_StopPortIo(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    BOOLEAN queued = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&port->EventLock, &irql);
    if ((ReadUShortNoFence(&port->State) & kSerStateOpen) && port->WaitOnMaskIrp != NULL)
    {
        port->EventBits |= SERIAL_EV_DSR;
        port->WaitMask |= SERIAL_EV_DSR;
        SERUTL_ProcessSerialEventsLocked(port, 0, SERIAL_EV_DSR, FALSE, &queued);
    }
    KeReleaseSpinLock(&port->EventLock, irql);
    if (queued)
        SERDSP_PostCompletion(port, NULL, TRUE);
    SERRD_StopReadThread(port);
    SERWT_StopWriteThread(port);
}

// Completes the pending notification request with WaitNotifyCode 1 (removed). Up to
// DISPATCH_LEVEL; takes the event lock.
void SERMAIN_SignalRemovalToWaitNotify(_Inout_ PortDeviceExtension* Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->EventLock, &irql);
    PIRP irp = Port->WaitNotifyIrp;
    Port->WaitNotifyIrp = NULL;
    BOOLEAN queued = FALSE;
    if (irp != NULL && NT_SUCCESS(SERAPI_FillNotifyIrp(irp, kSerNotifyRemoved)))
    {
        InsertTailList(&Port->ControlCompletionQueue, &irp->Tail.Overlay.ListEntry);
        KeSetEvent(&Port->ControlCompletionEvent, IO_NO_INCREMENT, FALSE);
        queued = TRUE;
    }
    KeReleaseSpinLock(&Port->EventLock, irql);
    if (queued)
        SERDSP_PostCompletion(Port, NULL, TRUE);
}

// Cancels the pending notification request. Up to DISPATCH_LEVEL; takes the event lock.
void SERMAIN_CancelWaitNotify(_In_ PDEVICE_OBJECT PortDevice)
{
    MAIN_CancelSlot(PortDevice, TRUE);
}

// Cancels the pending WAIT_ON_MASK. Up to DISPATCH_LEVEL; takes the event lock.
void SERMAIN_CancelWaitOnMask(_In_ PDEVICE_OBJECT PortDevice)
{
    MAIN_CancelSlot(PortDevice, FALSE);
}

// Cancel routine of a parked notification request. DISPATCH_LEVEL; releases the cancel lock.
void SERMAIN_WaitNotifyCancelRoutine(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    MAIN_SlotCancelRoutine(DeviceObject, Irp, TRUE);
}

// Cancel routine of a parked WAIT_ON_MASK. DISPATCH_LEVEL; releases the cancel lock.
void SERMAIN_WaitOnMaskCancelRoutine(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    MAIN_SlotCancelRoutine(DeviceObject, Irp, FALSE);
}

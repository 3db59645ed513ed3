// Port devices by name: the driver-wide port list, the port device that serves a PDO's PortName
// (reused or new), the lookup from any device object of the driver, the COM number list of the
// traces, and the destruction of a port device.
#include <ntstrsafe.h>

#include "serdev.h"

namespace
{

#define NAME_TRACE(Port, Level, Format, ...)                                                                  \
    SER_TRACE((Port), kSerFilePnp, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr WCHAR kNamePortNameValue[] = u"PortName";
constexpr ULONG kNameComPrefixLength = 3; // "COM"
constexpr ULONG kNameComNumberLength = 3;
constexpr ULONG kNameComListLimit = 220;
constexpr LONGLONG kNameInterlockRetry = -200 * 10000LL; // 200 ms

// The port-list lock is set up by its first user.
void NAME_EnsureListLock(void)
{
    if (ReadUCharNoFence(&g_Ser.PortListLockReady))
        return;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (!g_Ser.PortListLockReady)
    {
        KeInitializeSpinLock(&g_Ser.PortListLock);
        WriteUCharNoFence(&g_Ser.PortListLockReady, 1);
    }
    IoReleaseCancelSpinLock(irql);
}

// Takes the close/reuse interlock, backing off 200 ms while the other side holds it. PASSIVE_LEVEL.
void NAME_TakeInterlock(_Inout_ PortDeviceExtension* Port)
{
    while (InterlockedIncrement(&Port->CloseReuseInterlock) != 1)
    {
        InterlockedDecrement(&Port->CloseReuseInterlock);
        USBUTL_Sleep(&Port->SleepEvent, kNameInterlockRetry);
    }
}

// Deletes a port device that never went into service (creation failed half-way). PASSIVE_LEVEL.
void NAME_DiscardNewPort(_In_ PDEVICE_OBJECT PortDevice)
{
    SERMAIN_DeleteComPortName(PortDevice);
    SERMAIN_FreePortResources(PortDevice);
    IoDeleteDevice(PortDevice);
}

} // namespace

// TRUE for a PortName that can name a link and a log file: not empty, no path separator, drive
// mark, control character or "..". Any IRQL.
BOOLEAN SERNAME_IsValidPortName(_In_ PCUNICODE_STRING Name)
{
    const USHORT units = Name->Length / sizeof(WCHAR);
    if (Name->Buffer == NULL || units == 0)
        return FALSE;
    for (USHORT i = 0; i < units; ++i)
    {
        const WCHAR c = Name->Buffer[i];
        if (c < 0x20 || c == u'\\' || c == u'/' || c == u':')
            return FALSE;
        if (c == u'.' && i + 1 < units && Name->Buffer[i + 1] == u'.')
            return FALSE;
    }
    return TRUE;
}

// TRUE when two port names are the same: equal length and equal low bytes. Any IRQL.
BOOLEAN SERNAME_ComparePortNames(_In_ PCUNICODE_STRING First, _In_ PCUNICODE_STRING Second)
{
    if (First->Length != Second->Length)
        return FALSE;
    // Names of any length are compared whole, so a long name is reused like a short one.
    for (USHORT i = 0; i < First->Length / sizeof(WCHAR); ++i)
        if ((UCHAR)First->Buffer[i] != (UCHAR)Second->Buffer[i])
            return FALSE;
    return TRUE;
}

// Adds the number of a COM name to the traced list ("COM3,4,12"). PASSIVE_LEVEL; the AddDevice
// event is held.
void SERNAME_AddComNumberToList(_In_z_ PCSTR PortName)
{
    const size_t length = strlen(PortName);
    if (length < kNameComPrefixLength + 1)
        return;
    CHAR number[kNameComNumberLength + 1] = {};
    RtlStringCbCopyNA(number, sizeof(number), PortName + kNameComPrefixLength, kNameComNumberLength);
    if (strstr(g_Ser.ComNumbers, number) != NULL)
        return;
    if (g_Ser.ComNumbers[0] == '\0')
        RtlStringCbPrintfA(g_Ser.ComNumbers, sizeof(g_Ser.ComNumbers), "COM%s", number);
    else if (strlen(g_Ser.ComNumbers) < kNameComListLimit)
        RtlStringCbPrintfA(g_Ser.ComNumbers + strlen(g_Ser.ComNumbers),
                           sizeof(g_Ser.ComNumbers) - strlen(g_Ser.ComNumbers), ",%s", number);
}

// The first port device on the list with this port name, or NULL. Up to DISPATCH_LEVEL; takes
// the port-list lock.
PDEVICE_OBJECT SERNAME_FindPortByName(_In_ PCUNICODE_STRING Name)
{
    NAME_EnsureListLock();
    PDEVICE_OBJECT found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_Ser.PortListLock, &irql);
    for (PortListNode* node = g_Ser.PortListHead; node != NULL; node = node->Next)
    {
        if (SERNAME_ComparePortNames(&SerPortExtension(node->PortDevice)->PortName, Name))
        {
            found = node->PortDevice;
            break;
        }
    }
    KeReleaseSpinLock(&g_Ser.PortListLock, irql);
    return found;
}

// Takes a port device off the list; FALSE when it was not on it. Up to DISPATCH_LEVEL; takes the
// port-list lock.
BOOLEAN SERNAME_UnlinkPort(_In_ PDEVICE_OBJECT PortDevice)
{
    NAME_EnsureListLock();
    PortListNode* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_Ser.PortListLock, &irql);
    for (PortListNode** link = &g_Ser.PortListHead; *link != NULL; link = &(*link)->Next)
    {
        if ((*link)->PortDevice == PortDevice)
        {
            found = *link;
            *link = found->Next;
            --g_Ser.PortCount;
            break;
        }
    }
    KeReleaseSpinLock(&g_Ser.PortListLock, irql);
    if (found != NULL)
        ExFreePoolWithTag(found, kSerPoolTag);
    return (BOOLEAN)(found != NULL);
}

// The port device that serves Pdo's PortName: an idle one of that name taken over, or a new one.
// NULL when the name is missing or unusable, in use by a present port, or no port can be made.
// PASSIVE_LEVEL; the AddDevice event is held.
PDEVICE_OBJECT SERNAME_GetPortDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT Pdo)
{
    NAME_EnsureListLock();
    HANDLE key = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    if (!NT_SUCCESS(status))
    {
        NAME_TRACE(NULL, TRACE_LEVEL_ERROR, "AddDevice: hardware key cannot be opened: 0x%08X", (unsigned)status);
        return NULL;
    }
    UNICODE_STRING name;
    status = SERUTL_QueryRegistryString(key, kNamePortNameValue, &name);
    ZwClose(key);
    if (!NT_SUCCESS(status) || name.Length == 0)
    {
        NAME_TRACE(NULL, TRACE_LEVEL_ERROR, "AddDevice: no PortName: 0x%08X", (unsigned)status);
        if (name.Buffer != NULL)
            ExFreePool(name.Buffer);
        return NULL;
    }
    // The name becomes a link in the object namespace and part of log file names.
    if (!SERNAME_IsValidPortName(&name))
    {
        NAME_TRACE(NULL, TRACE_LEVEL_ERROR, "AddDevice: PortName %wZ refused", &name);
        ExFreePool(name.Buffer);
        return NULL;
    }
    CHAR nameA[kSerPortNameSize];
    ULONG i = 0;
    for (; i < name.Length / sizeof(WCHAR) && i + 1 < kSerPortNameSize; ++i)
        nameA[i] = (CHAR)(UCHAR)name.Buffer[i];
    nameA[i] = '\0';
    SERNAME_AddComNumberToList(nameA);

    PDEVICE_OBJECT portDevice = SERNAME_FindPortByName(&name);
    if (portDevice != NULL)
    {
        PortDeviceExtension* port = SerPortExtension(portDevice);
        ExFreePool(name.Buffer);
        if (ReadUShortNoFence(&port->State) & kSerStatePresent)
        {
            NAME_TRACE(port, TRACE_LEVEL_ERROR, "AddDevice: %s is in use by another device", nameA);
            return NULL;
        }
        InterlockedIncrement(&port->FdoCount);
        port->OpenedThroughCurrentFdo = 0;
        WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) & ~kSerStateRemoved));
        port->Reused = 1;
        port->Pdo = Pdo;
        // The engines' events are cleared for the threads of the new stack by their own start.
        NAME_TakeInterlock(port);
        InterlockedDecrement(&port->CloseReuseInterlock);
        NAME_TRACE(port, TRACE_LEVEL_INFORMATION, "AddDevice: port device reused, %ld FDOs", (long)port->FdoCount);
        return portDevice;
    }

    portDevice = PnPAddDevice(DriverObject, Pdo, &name, nameA);
    if (name.Buffer != NULL)
        ExFreePool(name.Buffer);
    if (portDevice == NULL)
        return NULL;
    PortListNode* node = static_cast<PortListNode*>(ExAllocatePoolWithTag(g_Ser.PoolType, sizeof(PortListNode), kSerPoolTag));
    if (node == NULL)
    {
        NAME_DiscardNewPort(portDevice);
        return NULL;
    }
    node->PortDevice = portDevice;
    node->Next = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_Ser.PortListLock, &irql);
    PortListNode** tail = &g_Ser.PortListHead;
    while (*tail != NULL)
        tail = &(*tail)->Next;
    *tail = node;
    ++g_Ser.PortCount;
    KeReleaseSpinLock(&g_Ser.PortListLock, irql);

    PortDeviceExtension* port = SerPortExtension(portDevice);
    port->SlotIndex = SERTHR_AllocateSlot();
    if (port->SlotIndex == kSerNoSlot)
    {
        SERNAME_UnlinkPort(portDevice);
        NAME_DiscardNewPort(portDevice);
        return NULL;
    }
    return portDevice;
}

// The port device of a device object of the driver: the port device itself or its current FDO
// (by the list), an older FDO (by its extension); NULL for anything else. IrqlHint 2 or more: the
// caller runs at DISPATCH_LEVEL. Up to DISPATCH_LEVEL; takes the port-list lock.
PDEVICE_OBJECT SERNAME_LookupPortDevice(_In_ PDEVICE_OBJECT Device, _In_ KIRQL IrqlHint)
{
    NAME_EnsureListLock();
    PDEVICE_OBJECT found = NULL;
    KIRQL irql = DISPATCH_LEVEL;
    if (IrqlHint >= DISPATCH_LEVEL)
        KeAcquireSpinLockAtDpcLevel(&g_Ser.PortListLock);
    else
        KeAcquireSpinLock(&g_Ser.PortListLock, &irql);
    for (PortListNode* node = g_Ser.PortListHead; node != NULL; node = node->Next)
    {
        // The current FDO changes under the port's own lock: it is read whole here.
        if (node->PortDevice == Device ||
            ReadPointerNoFence((PVOID const volatile*)&SerPortExtension(node->PortDevice)->CurrentFdo) == Device)
        {
            found = node->PortDevice;
            break;
        }
    }
    if (IrqlHint >= DISPATCH_LEVEL)
        KeReleaseSpinLockFromDpcLevel(&g_Ser.PortListLock);
    else
        KeReleaseSpinLock(&g_Ser.PortListLock, irql);
    if (found == NULL && SerExtensionKindOf(Device) == SerExtensionFdo)
        found = static_cast<PortFdoExtension*>(Device->DeviceExtension)->PortDevice;
    return found;
}

// Traces every port device on the list. PASSIVE_LEVEL.
void SERNAME_TracePortList(void)
{
    NAME_EnsureListLock();
    KIRQL irql;
    KeAcquireSpinLock(&g_Ser.PortListLock, &irql);
    for (PortListNode* node = g_Ser.PortListHead; node != NULL; node = node->Next)
    {
        const PortDeviceExtension* port = SerPortExtension(node->PortDevice);
        NAME_TRACE(port, TRACE_LEVEL_INFORMATION, "port device 0x%p: state 0x%04X, %ld FDOs, numbers %s",
                   node->PortDevice, (unsigned)ReadUShortNoFence(&port->State), (long)port->FdoCount, g_Ser.ComNumbers);
    }
    KeReleaseSpinLock(&g_Ser.PortListLock, irql);
}

// Destroys a port device: off the list, its slot released, its queued work flushed, every holder
// of its remove lock waited for (Tag is the caller's own hold), then its threads stopped, its
// resources freed and the device deleted. Returns TRUE. PASSIVE_LEVEL; the caller took the
// AddDevice event, which is given back here.
BOOLEAN SERNAME_DestroyPortDevice(_In_ PDEVICE_OBJECT PortDevice, _In_opt_ PVOID Tag)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    SERNAME_UnlinkPort(PortDevice);
    if (port->SlotIndex != kSerNoSlot) // unload joins the slot's thread itself
        SERTHR_ReleaseSlot(port->SlotIndex);
    port->SlotIndex = kSerNoSlot;

    KIRQL irql;
    KeAcquireSpinLock(&g_Ser.AddStateLock, &irql);
    if (g_Ser.PortListHead == NULL && g_Ser.AddState == SerAddIdle)
        g_Ser.AddState = SerAddDestroyingLast;
    KeReleaseSpinLock(&g_Ser.AddStateLock, irql);

    // Queued IRPs hold the lock: they are flushed before the wait, and the wait comes for every
    // port, so no timer, completion or IRP still holds it when the port is freed.
    SERDSP_FlushDispatchQueue(PortDevice);
    IoReleaseRemoveLockAndWait(port->RemoveLockPointer, Tag);
    InterlockedDecrement(&port->GeneralHolders);
    KeSetEvent(&g_Ser.AddRemoveEvent, IO_NO_INCREMENT, FALSE);

    SERINT_StopInterruptThread(port, 9);
    SERMAIN_FreePortResources(PortDevice);
    NAME_TRACE(NULL, TRACE_LEVEL_INFORMATION, "port device 0x%p destroyed", PortDevice);
    IoDeleteDevice(PortDevice);
    return TRUE;
}

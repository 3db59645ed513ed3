// USB device routines shared by the function drivers: the parent-name request to the composite
// filter, the values written into a function's driver key, and the descriptor checks.
#include "vtcommon.h"
#include "vtioctl.h"

namespace {

constexpr ULONG kCfgPoolTag = 'MDTV'; // "VTDM"
constexpr ULONG kCfgParentNameBufferSize = 1024;
constexpr CCHAR kCfgParentIrpExtraLocations = 2;

constexpr WCHAR kCfgValueParent[] = u"VTDeviceParent";
constexpr WCHAR kCfgValueStamp[] = u"VTDeviceStamp";
constexpr WCHAR kCfgValueProtocol[] = u"VTDeviceProtocol";

constexpr UCHAR kCfgUsb3MaxPacketSize0 = 9;
constexpr ULONG kCfgConfigHeaderSize = sizeof(USB_CONFIGURATION_DESCRIPTOR);

// Opens Pdo's driver key for writing. PASSIVE_LEVEL.
NTSTATUS USBCFG_OpenDriverKey(_In_ PDEVICE_OBJECT Pdo, _Out_ PHANDLE Key)
{
    *Key = NULL;
    return IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, Key);
}

NTSTATUS USBCFG_WriteDword(_In_ HANDLE Key, _In_z_ PCWSTR Name, _In_ ULONG Value)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return ZwSetValueKey(Key, &name, 0, REG_DWORD, &Value, sizeof(Value));
}

} // namespace

// Sets the event the sender stored in the IRP. Any IRQL up to DISPATCH_LEVEL; no lock.
NTSTATUS USBCFG_LowerIrpComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Context);
    if (Irp->UserEvent != NULL)
        KeSetEvent(Irp->UserEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a buffered I/O control down to LowerDevice and waits for it without time-out. PASSIVE_LEVEL;
// no lock.
NTSTATUS USBCFG_SendLowerIoctl(_In_ PDEVICE_OBJECT LowerDevice, _In_ ULONG IoControlCode, _Inout_opt_ PVOID Buffer,
                               _In_ ULONG InputLength, _In_ ULONG OutputLength, _Out_ PULONG_PTR Information,
                               _Out_opt_ PBOOLEAN Sent)
{
    *Information = 0;
    if (Sent != NULL)
        *Sent = FALSE;
    PIRP irp = IoAllocateIrp((CCHAR)(LowerDevice->StackSize + kCfgParentIrpExtraLocations), FALSE);
    if (irp == NULL)
        return STATUS_UNSUCCESSFUL;
    if (Sent != NULL)
        *Sent = TRUE;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->UserEvent = &done;
    irp->AssociatedIrp.SystemBuffer = Buffer;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputLength;
    IoSetCompletionRoutine(irp, USBCFG_LowerIrpComplete, NULL, TRUE, TRUE, TRUE);
    if (IoCallDriver(LowerDevice, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    const NTSTATUS status = irp->IoStatus.Status;
    *Information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

// Asks the filter for the composite device's name and stores it. PASSIVE_LEVEL; no lock.
NTSTATUS USBCFG_QueryParentInfo(_In_ PDEVICE_OBJECT LowerDevice, _In_ PDEVICE_OBJECT Pdo, _In_ POOL_TYPE PoolType)
{
    PVOID buffer = ExAllocatePoolWithTag(PoolType, kCfgParentNameBufferSize, kCfgPoolTag);
    if (buffer == NULL)
        return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(buffer, kCfgParentNameBufferSize);
    ULONG_PTR information = 0;
    BOOLEAN sent = FALSE;
    NTSTATUS status = USBCFG_SendLowerIoctl(LowerDevice, IOCTL_VTDEV_GET_PARENT_NAME, buffer, 0,
                                            kCfgParentNameBufferSize, &information, &sent);
    // Only a successful answer that fits the buffer counts; anything else reads as "no name", so
    // no stale value stays behind. Without an IRP nothing is written.
    if (sent)
    {
        ULONG count = 0;
        if (NT_SUCCESS(status) && information <= kCfgParentNameBufferSize)
            count = (ULONG)information;
        USBCFG_StoreParentInfo(Pdo, buffer, count);
    }
    ExFreePoolWithTag(buffer, kCfgPoolTag);
    return status;
}

// Writes or deletes VTDeviceParent. PASSIVE_LEVEL; no lock.
NTSTATUS USBCFG_StoreParentInfo(_In_ PDEVICE_OBJECT Pdo, _In_reads_bytes_opt_(ByteCount) const VOID* Buffer,
                                _In_ ULONG ByteCount)
{
    HANDLE key;
    NTSTATUS status = USBCFG_OpenDriverKey(Pdo, &key);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kCfgValueParent);
    if (ByteCount == 0 || Buffer == NULL)
    {
        status = ZwDeleteValueKey(key, &name);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND)
            status = STATUS_SUCCESS;
    }
    else
    {
        status = ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<PVOID>(Buffer), ByteCount);
    }
    ZwClose(key);
    return status;
}

// Writes VTDeviceStamp. PASSIVE_LEVEL; no lock.
NTSTATUS USBCFG_StampDevice(_In_ PDEVICE_OBJECT Pdo, _In_opt_ HANDLE KeyHandle, _In_ ULONG Flag)
{
    HANDLE key = KeyHandle;
    if (key == NULL)
    {
        NTSTATUS status = USBCFG_OpenDriverKey(Pdo, &key);
        if (!NT_SUCCESS(status))
            return status;
    }
    // The write's own status does not matter to the callers: the stamp is advisory.
    USBCFG_WriteDword(key, kCfgValueStamp, Flag == 1 ? 1 : 0);
    if (KeyHandle == NULL)
        ZwClose(key);
    return STATUS_SUCCESS;
}

// Writes VTDeviceProtocol. PASSIVE_LEVEL; no lock.
NTSTATUS USBCFG_StoreDeviceProtocol(_In_ PDEVICE_OBJECT Pdo, _In_ ULONG Value)
{
    HANDLE key;
    NTSTATUS status = USBCFG_OpenDriverKey(Pdo, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = USBCFG_WriteDword(key, kCfgValueProtocol, Value);
    ZwClose(key);
    return status;
}

// Checks a device descriptor. Any IRQL; no lock.
BOOLEAN USBCFG_ValidateDeviceDescriptor(_In_ const USB_DEVICE_DESCRIPTOR* Descriptor)
{
    if (Descriptor->bLength == 0 || Descriptor->bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE)
        return FALSE;
    const UCHAR size = Descriptor->bMaxPacketSize0;
    if (Descriptor->bcdUSB >= USB_300)
        return (BOOLEAN)(size == kCfgUsb3MaxPacketSize0);
    return (BOOLEAN)(size == 8 || size == 16 || size == 32 || size == 64);
}

// Checks the 9-byte head of a configuration descriptor. Any IRQL; no lock.
BOOLEAN USBCFG_ValidateConfigDescriptor(_In_ const USB_CONFIGURATION_DESCRIPTOR* Header, _In_ ULONG InterfaceLimit)
{
    return (BOOLEAN)(Header->bLength >= 1 && Header->bLength <= kCfgConfigHeaderSize &&
                     Header->wTotalLength >= kCfgConfigHeaderSize && Header->bNumInterfaces < InterfaceLimit &&
                     Header->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE);
}

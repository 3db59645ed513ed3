// USB configuration of the transport device: the extension's constructor, device start (device
// descriptor, parent name and serial numbers, configuration choice, interfaces and pipes, pipe
// resets, the vendor feature, read ring and interrupt thread), the capabilities query and the
// deconfiguration. Everything here runs at PASSIVE_LEVEL in the thread that initialises the adapter.
//
// Every descriptor comes from the device: each is read within the bytes that arrived and a
// malformed one fails the start with one trace line and nothing left allocated.
#include "../../common/vtcommon.h"
#include "usbdev.h"
#include "usbtrace.h"

namespace {

// The trace file and category are fixed here, so a call names only extension, level, format and
// arguments. __VA_OPT__ drops the comma when a format has no arguments, as in the idle-time
// warning.
#define CFG_TRACE(Extension, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileCfg, kVtTraceUsb, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Passed to USBCFG_ValidateConfigDescriptor for the header alone and again for the complete set.
constexpr ULONG kCfgInterfaceLimit = 255; // bNumInterfaces must be below it
// Lists are allocated with one entry more than this, 256 in all. The build fails once 255 entries
// are in use, so the terminating entry always has room.
constexpr ULONG kCfgMaxListEntries = 255; // interface list entries before the selection fails
constexpr ULONG kCfgMaxPipes = 32;        // pipes of all selected interfaces together
constexpr ULONG kCfgConfigHeaderSize = sizeof(USB_CONFIGURATION_DESCRIPTOR);
constexpr ULONG kCfgInterfaceSize = sizeof(USB_INTERFACE_DESCRIPTOR);
constexpr ULONG kCfgEndpointSize = sizeof(USB_ENDPOINT_DESCRIPTOR);
constexpr USHORT kCfgLanguageEnglishUs = 0x0409;

// Pipe resets at start.
constexpr ULONG kCfgResetTries = 10;
// Negative due times are relative and count 100 ns units: 4,000,000 x 100 ns = 400 ms. Ten tries
// have nine waits between them, so a pipe that keeps failing can hold the start for about 3.6 s in
// waits alone.
constexpr LONGLONG kCfgResetInterval = -4000000LL; // 400 ms

// Class-specific interface descriptors the selection looks for.
constexpr UCHAR kCfgCsInterface = 0x24;
constexpr UCHAR kCfgSubtypeMdlm = 0x12;
constexpr UCHAR kCfgSubtypeMdlmDetail = 0x13;
// The identifier starts at offset 5 and is 16 bytes long, so 21 bytes is the least that holds it
// whole. A shorter descriptor is passed over without being compared.
constexpr ULONG kCfgMdlmSize = 21;
constexpr ULONG kCfgMdlmGuidOffset = 5;
// Two detail bytes are read at offsets 4 and 5, which takes at least 6 bytes.
constexpr ULONG kCfgMdlmDetailMinimumSize = 6;
constexpr ULONG kCfgMdlmDetailOffset = 4;
// The identifier the modem's firmware puts into its MDLM functional descriptor.
constexpr UCHAR kCfgVendorMdlmGuid[16] = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                          0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};

// Interfaces the selection treats specially.
constexpr UCHAR kCfgClassCommunications = 0x02;
constexpr UCHAR kCfgSubclassEthernet = 0x06;
constexpr UCHAR kCfgClassData = 0x0A;

// Serial numbers.
constexpr ULONG kCfgStringHeaderSize = 2;
constexpr ULONG kCfgStringProbeSize = 4;
constexpr WCHAR kCfgSerialMark[] = u"_SN:";
// The mark has 4 characters without its terminator, which makes 8 bytes. The search compares raw
// descriptor bytes, so the length is kept in bytes, not characters.
constexpr ULONG kCfgSerialMarkBytes = (sizeof(kCfgSerialMark) / sizeof(WCHAR) - 1) * sizeof(WCHAR);
constexpr WCHAR kCfgValueSerial[] = u"VTDeviceSerialNumber";
constexpr WCHAR kCfgValueBsbSerial[] = u"VTDeviceBsbSerialNumber";

// Capabilities.
constexpr ULONG kCfgD1Latency = 4000; // 100 us units
constexpr ULONG kCfgD2Latency = 5000;
constexpr ULONG kCfgUnknownAddress = 0xFFFFFFFF;

constexpr WCHAR kCfgValueIdleTime[] = u"VTDriverSelectiveSuspendIdleTime";
// Counts the terminator, so the longest service name that fits has 255 characters.
constexpr ULONG kCfgServiceNameChars = 256;

// Returns zeroed memory, or NULL when the pool is exhausted. Callers rely on the zeroes: a
// descriptor that arrives short shows 0 in its missing fields. Release the block with CFG_Free,
// which uses the same tag.
PVOID CFG_Allocate(_In_ SIZE_T Bytes)
{
    PVOID block = ExAllocatePoolWithTag(g_Mp.PoolType, Bytes, kUsbPoolTag);
    if (block != NULL)
        RtlZeroMemory(block, Bytes);
    return block;
}

// Accepts NULL, so cleanup paths can release fields that were not filled yet. Memory allocated by
// the USB library does not carry this tag and must not come through here.
void CFG_Free(_In_opt_ PVOID Block)
{
    if (Block != NULL)
        ExFreePoolWithTag(Block, kUsbPoolTag);
}

// Low must not be above High. A value inside the range comes back unchanged.
ULONG CFG_Clamp(_In_ ULONG Value, _In_ ULONG Low, _In_ ULONG High)
{
    return Value < Low ? Low : (Value > High ? High : Value);
}

void CFG_CopyLabel(_Out_writes_(kUsbTraceLabelSize) PCHAR Destination, _In_z_ PCSTR Source)
{
    ULONG i = 0;
    // The bound leaves one place for the terminator, so a label that is too long is cut instead of
    // overrunning the field.
    for (; i + 1 < kUsbTraceLabelSize && Source[i] != '\0'; ++i)
        Destination[i] = Source[i];
    Destination[i] = '\0';
}

// GET_DESCRIPTOR_FROM_DEVICE into Buffer; *Transferred is the number of bytes that arrived.
NTSTATUS CFG_GetDescriptor(_In_ PDEVICE_OBJECT Device, _In_ UCHAR Type, _In_ UCHAR Index, _In_ USHORT LanguageId,
                           _Out_writes_bytes_(Length) PVOID Buffer, _In_ ULONG Length, _Out_ PULONG Transferred)
{
    *Transferred = 0;
    PURB urb = static_cast<PURB>(CFG_Allocate(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    // The buffer is passed by address, so the MDL argument is NULL, and no further URB is linked
    // behind this one.
    UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, Index, LanguageId,
                                 Buffer, NULL, Length, NULL);
    // The request is synchronous, which is why the URB can be freed right after it and the
    // caller's buffer is needed no longer than this call.
    NTSTATUS status = USBREQ_SubmitUrbSync(Device, urb);
    // The completed URB holds the count that arrived. It is capped at Length so that callers can
    // use it as a bound on their buffer. After a failure the count stays 0.
    if (NT_SUCCESS(status))
        *Transferred = urb->UrbControlDescriptorRequest.TransferBufferLength > Length
                           ? Length
                           : urb->UrbControlDescriptorRequest.TransferBufferLength;
    CFG_Free(urb);
    return status;
}

// The part of the driver's registry path after its last backslash, as a terminated string.
BOOLEAN CFG_ServiceName(_Out_writes_(kCfgServiceNameChars) PWCHAR Name)
{
    const UNICODE_STRING& path = g_Mp.ServicePath;
    // The path is a counted string, so its end comes from Length and not from a terminator. A
    // missing buffer counts as 0 characters and ends in the failure branch below.
    const ULONG chars = path.Buffer != NULL ? path.Length / sizeof(WCHAR) : 0;
    ULONG start = 0;
    for (ULONG i = 0; i < chars; ++i)
    {
        // Each backslash moves the start behind it, so the last one decides. For "\Services\abc"
        // the start ends at 10 and the name is "abc"; a path without a backslash is taken whole.
        if (path.Buffer[i] == u'\\')
            start = i + 1;
    }
    // Refuses an empty path, one that ends in a backslash, and a name that would leave no room for
    // the terminator. The output is still a valid empty string then.
    if (start >= chars || chars - start >= kCfgServiceNameChars)
    {
        Name[0] = u'\0';
        return FALSE;
    }
    RtlCopyMemory(Name, path.Buffer + start, (chars - start) * sizeof(WCHAR));
    Name[chars - start] = u'\0';
    return TRUE;
}

// Reads the selective-suspend idle time from the service key into the extension; a failed read
// leaves 3 seconds.
void CFG_ReadIdleTime(_Inout_ TransportDeviceExtension* Extension)
{
    // The default goes in first, so the early return below leaves a usable time and unit behind.
    Extension->IdleTime = kUsbDefaultIdleSeconds;
    Extension->IdleTimeInMilliseconds = 0;
    WCHAR service[kCfgServiceNameChars];
    ULONG raw = 0;
    if (!CFG_ServiceName(service) || !NT_SUCCESS(USBUTL_QueryServiceDword(service, kCfgValueIdleTime, &raw)))
    {
        CFG_TRACE(Extension, TRACE_LEVEL_WARNING, "selective-suspend idle time not read: 3 s");
        return;
    }
    // One registry value carries both the time and its unit: the mask takes out the time and a
    // separate flag bit selects milliseconds. The flag must not reach the clamp as part of the
    // number.
    const ULONG time = raw & kUsbIdleTimeMask;
    if (raw & kUsbIdleTimeMilliseconds)
    {
        Extension->IdleTimeInMilliseconds = 1;
        Extension->IdleTime = CFG_Clamp(time, kUsbMinIdleMilliseconds, kUsbMaxIdleMilliseconds);
    }
    else
    {
        // Each unit has its own limits, so the clamp must follow the unit test. Readers of
        // IdleTime have to look at IdleTimeInMilliseconds to know what the number means.
        Extension->IdleTime = CFG_Clamp(time, kUsbMinIdleSeconds, kUsbMaxIdleSeconds);
    }
}

// A notification event stays signalled until it is cleared and releases all waiters, unlike the
// synchronisation events below, which release one waiter per signal.
void CFG_InitNotification(_Out_ PKEVENT Event) { KeInitializeEvent(Event, NotificationEvent, FALSE); }

// Lists, locks and events of a fresh extension. Nothing here allocates, so it comes first: the
// release of a half-built extension finds every list valid.
void CFG_InitObjects(_Inout_ TransportDeviceExtension* ext)
{
    KeInitializeMutex(&ext->CreateCloseMutex, 0);
    KeInitializeSpinLock(&ext->ControlLock);
    KeInitializeSpinLock(&ext->ReadLock);
    KeInitializeSpinLock(&ext->WriteLock);
    KeInitializeSpinLock(&ext->PowerLock);
    InitializeListHead(&ext->ReadCompletionList);
    InitializeListHead(&ext->WriteCompletionList);
    InitializeListHead(&ext->ControlCompletionList);
    InitializeListHead(&ext->NotifyCompletionList);
    InitializeListHead(&ext->ReadQueue);
    InitializeListHead(&ext->WriteQueue);
    InitializeListHead(&ext->ControlReadQueue);
    InitializeListHead(&ext->DispatchQueue);
    InitializeListHead(&ext->PendingPowerInFlight);
    InitializeListHead(&ext->PendingPowerFree);

    // This event starts signalled, so the first waiter passes at once and takes the signal with
    // it. Later waiters block until the event is set again.
    KeInitializeEvent(&ext->StateEvent, SynchronizationEvent, TRUE);
    CFG_InitNotification(&ext->SleepEvent);
    KeInitializeEvent(&ext->DispatchStartedEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ext->InterruptStartedEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ext->ReadStartedEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ext->WriteStartedEvent, SynchronizationEvent, FALSE);
    PKEVENT notification[] = {&ext->DefaultResponseEvent,   &ext->DispatchStopEvent,      &ext->DispatchIrpQueuedEvent,
                              &ext->DispatchPurgeEvent,     &ext->DispatchSuspendEvent,   &ext->DispatchResumeEvent,
                              &ext->DispatchResumeResetEvent, &ext->DispatchWakeCheckEvent, &ext->DispatchDataOnEvent,
                              &ext->DispatchDataOffEvent,   &ext->DispatchExitedEvent,    &ext->ReadListEvent,
                              &ext->WriteListEvent,         &ext->ControlListEvent,       &ext->NotifyListEvent,
                              &ext->InterruptStopEvent};
    for (PKEVENT event : notification)
        CFG_InitNotification(event);
    // The interrupt thread's events and those of the idle path and the uplink switch it drives.
    PKEVENT interrupt[] = {&ext->InterruptIrpDoneEvent,  &ext->InterruptPauseEvent,  &ext->InterruptPauseAckEvent,
                           &ext->InterruptResumeEvent,   &ext->InterruptExitedEvent, &ext->IdleRecordEvent,
                           &ext->IdleDeferralEndEvent,   &ext->IdleTimerEvent,       &ext->IdleDeferralStartEvent,
                           &ext->UplinkOnEvent,          &ext->UplinkOffEvent,       &ext->UplinkOffAckEvent};
    for (PKEVENT event : interrupt)
        CFG_InitNotification(event);

    IoInitializeRemoveLock(&ext->RemoveLock, 0, 0, 0);
    // These pointers refer to members of the same extension, so the extension must stay at its
    // address. A byte copy of it would still point at the original's lock, event and counter.
    ext->RemoveLockPointer = &ext->RemoveLock;
    ext->ResponseEvent = &ext->DefaultResponseEvent;
    ext->ResponseCounter = &ext->DefaultResponseCounter;
    USBAGG_InitReadObjects(ext);
}

// Resets the outcome of a previous selection attempt.
void CFG_ResetChoice(_Inout_ TransportDeviceExtension* ext)
{
    // Runs at the start of each selection and again when one fails. Everything a selection derives
    // must be cleared here, or a second configuration would inherit pipes or flags from the first.
    ext->EcmControlInterface = 0;
    ext->BulkOutPipe = kUsbNoPipe;
    ext->BulkInPipe = kUsbNoPipe;
    ext->InterruptPipe = kUsbNoPipe;
    ext->DataInterface = 0;
    ext->ControlInterface = 0;
    ext->BulkOutPacketSize = 0;
    ext->DeviceType = UsbDeviceUnusable;
    ext->VendorFeatureFlag = 0;
    ext->MdlmDetail[0] = 0;
    ext->MdlmDetail[1] = 0;
    // Only the bits a selection sets are cleared. The USB 2 and USB 3 bits come from the device
    // descriptor and must survive several configuration attempts.
    ext->SpeedFlags &= (UCHAR) ~(kUsbSpeedAlternate | kUsbSpeedBulkOut512);
    for (ULONG i = 0; i < kUsbInterfaceSlots; ++i)
    {
        // The copies belong to the extension, and this loop is where a selection's copies are
        // released. Setting the slot to NULL matters, since CFG_KeepInterfaces takes a filled slot
        // for an interface selected twice.
        CFG_Free(ext->InterfaceCopy[i]);
        ext->InterfaceCopy[i] = NULL;
    }
    // The URB was allocated by USBD_CreateConfigurationRequestEx, so it goes back through
    // ExFreePool without this driver's tag.
    if (ext->SelectionUrb != NULL)
        ExFreePool(ext->SelectionUrb);
    ext->SelectionUrb = NULL;
    ext->ConfigurationHandle = NULL;
}

// Walks every descriptor of the configuration within Length bytes: records the vendor MDLM
// descriptor and the MDLM detail bytes, and refuses a set that cannot be walked safely.
NTSTATUS CFG_WalkDescriptors(_Inout_ TransportDeviceExtension* ext, _In_reads_bytes_(Length) const UCHAR* Base,
                             _In_ ULONG Length)
{
    // Offset never passes Length, because a descriptor is accepted only when it fits into the
    // bytes that are left. The subtractions below therefore cannot wrap.
    ULONG offset = 0;
    while (offset < Length)
    {
        // Every descriptor starts with a length and a type byte, and both must be present before
        // they are read.
        if (Length - offset < 2)
        {
            CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard configuration: %u stray bytes at offset %u", Length - offset,
                      offset);
            return STATUS_UNSUCCESSFUL;
        }
        const UCHAR length = Base[offset];
        const UCHAR type = Base[offset + 1];
        // A length of 0 would keep the loop on the same descriptor for ever, and one above the
        // remaining bytes would lead past the buffer. With 32 bytes in all and offset 25, a
        // descriptor may be at most 7 bytes long.
        if (length < 2 || length > Length - offset)
        {
            CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard configuration: descriptor at offset %u has bLength %u, %u bytes left",
                      offset, length, Length - offset);
            return STATUS_UNSUCCESSFUL;
        }
        // Later steps read the fields of these two types directly through their structures, so a
        // short one is refused here. Longer ones are accepted and stepped over by their own
        // length.
        if ((type == USB_INTERFACE_DESCRIPTOR_TYPE && length < kCfgInterfaceSize) ||
            (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length < kCfgEndpointSize))
        {
            CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard configuration: type %u descriptor at offset %u is %u bytes long",
                      type, offset, length);
            return STATUS_UNSUCCESSFUL;
        }
        const UCHAR* d = Base + offset;
        if (type == kCfgCsInterface && length >= 3)
        {
            // RtlCompareMemory returns the number of equal leading bytes, so only a result of all
            // 16 is a match. A descriptor with another identifier is ignored and does not fail the
            // walk.
            if (d[2] == kCfgSubtypeMdlm && length >= kCfgMdlmSize &&
                RtlCompareMemory(d + kCfgMdlmGuidOffset, kCfgVendorMdlmGuid, sizeof(kCfgVendorMdlmGuid)) ==
                    sizeof(kCfgVendorMdlmGuid))
                ext->VendorFeatureFlag = 1;
            else if (d[2] == kCfgSubtypeMdlmDetail && length >= kCfgMdlmDetailMinimumSize)
            {
                // When several detail descriptors occur, the last one wins. The vendor flag, once
                // set, stays set for the rest of the walk.
                ext->MdlmDetail[0] = d[kCfgMdlmDetailOffset];
                ext->MdlmDetail[1] = d[kCfgMdlmDetailOffset + 1];
            }
        }
        offset += length;
    }
    return STATUS_SUCCESS;
}

ULONG CFG_ProtocolValue(_In_ const USB_INTERFACE_DESCRIPTOR* d)
{
    // One byte each for number, alternate setting, class and protocol, from high to low. Interface
    // 2 in setting 1 with class 0x0A and protocol 1 gives 0x02010A01. The subclass is not part of
    // the value.
    return (ULONG)d->bInterfaceNumber << 24 | (ULONG)d->bAlternateSetting << 16 | (ULONG)d->bInterfaceClass << 8 |
           d->bInterfaceProtocol;
}

void CFG_StoreProtocol(_Inout_ TransportDeviceExtension* ext, _In_ ULONG Value)
{
    // The extension gets the value even when the registry write fails, which costs only a warning.
    // The list builder calls this for one interface after another, so the last value stands.
    ext->DeviceProtocol = Value;
    NTSTATUS status = USBCFG_StoreDeviceProtocol(ext->Pdo, Value);
    if (!NT_SUCCESS(status))
        CFG_TRACE(ext, TRACE_LEVEL_WARNING, "VTDeviceProtocol 0x%08x not written: 0x%08x", Value, (ULONG)status);
}

// Where a taken setting goes in the interface list: the entry of its interface when one is listed
// (one interface is never selected in two settings), else a new entry.
LONG CFG_ListSlot(_In_reads_(Count) const USBD_INTERFACE_LIST_ENTRY* List, _In_ ULONG Count,
                  _In_ const USB_INTERFACE_DESCRIPTOR* Descriptor)
{
    // Compares interface numbers only and ignores the setting. With interfaces 0 and 1 listed, a
    // setting of interface 1 gets slot 1, and one of interface 3 gets slot 2, which equals Count
    // and means a new entry.
    for (ULONG i = 0; i < Count; ++i)
    {
        if (List[i].InterfaceDescriptor->bInterfaceNumber == Descriptor->bInterfaceNumber)
            return (LONG)i;
    }
    return (LONG)Count;
}

// Builds the interface list of a walked configuration; *Count entries, *LastInterface the number
// of the last one.
NTSTATUS CFG_BuildInterfaceList(_Inout_ TransportDeviceExtension* ext, _In_ PUSB_CONFIGURATION_DESCRIPTOR Config,
                                _Out_writes_(kCfgMaxListEntries + 1) PUSBD_INTERFACE_LIST_ENTRY List,
                                _Out_ PULONG Count)
{
    ULONG n = 0;
    *Count = 0;
    // The search starts behind the configuration header. CFG_WalkDescriptors must have accepted
    // the set before, because the steps from here on trust each bLength.
    PUCHAR position = reinterpret_cast<PUCHAR>(Config) + Config->bLength;
    for (;;)
    {
        // A -1 matches anything, so this returns the next interface descriptor at or behind the
        // position, whatever its number, setting or class. NULL ends the list.
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(Config, position, -1, -1, -1, -1, -1);
        if (d == NULL)
            break;
        // The walk guaranteed at least the size of an interface descriptor, so the position moves
        // forward with every round.
        position = reinterpret_cast<PUCHAR>(d) + d->bLength;

        // Only asked while the list is empty, so the first interface decides how the rest is
        // treated. The control interface itself still goes through the else branch below and
        // becomes entry 0.
        if (n == 0 && d->bInterfaceClass == kCfgClassCommunications && d->bInterfaceSubClass == kCfgSubclassEthernet &&
            d->bAlternateSetting == 0 && d->bNumEndpoints == 1)
            ext->EcmControlInterface = 1;

        LONG slot = -1; // where the descriptor goes; -1: skipped
        if (ext->EcmControlInterface && n > 0)
        {
            // Behind an Ethernet control interface only the data interface's working setting counts.
            if (d->bAlternateSetting != 0 && d->bInterfaceClass == kCfgClassData && d->bInterfaceSubClass == 0 &&
                d->bInterfaceProtocol == 0)
            {
                // Example: control interface 0 takes entry 0. Data interface 1 in setting 0 is
                // skipped, and its setting 1 becomes entry 1, which gives a list of two.
                slot = CFG_ListSlot(List, n, d);
                ext->SpeedFlags |= kUsbSpeedAlternate;
            }
        }
        else
        {
            // The default is a new entry at the end; the test below may redirect it to an existing
            // one.
            slot = (LONG)n;
            if (d->bAlternateSetting != 0 && d->bNumEndpoints > 1)
            {
                // A working alternate setting replaces the entry of its own interface; with none
                // listed yet it becomes an entry of its own.
                slot = CFG_ListSlot(List, n, d);
                ext->SpeedFlags |= kUsbSpeedAlternate;
            }
            CFG_StoreProtocol(ext, CFG_ProtocolValue(d));
        }
        if (slot < 0)
            continue;
        // The number later indexes InterfaceCopy, so it must be below the slot count. Skipped
        // descriptors are not checked, as they are not put into the list.
        if (d->bInterfaceNumber >= kUsbInterfaceSlots)
        {
            CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard configuration: interface number %u is out of range",
                      d->bInterfaceNumber);
            return STATUS_UNSUCCESSFUL;
        }
        // The entry points into the configuration buffer and does not copy the descriptor. That
        // buffer must outlive the list.
        List[slot].InterfaceDescriptor = d;
        List[slot].Interface = NULL;
        // Only an entry appended at the end raises the count. A replaced one keeps its place and
        // the order of the list.
        if ((ULONG)slot == n)
        {
            ++n;
            if (n >= kCfgMaxListEntries)
            {
                CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard configuration: more than %u interfaces", kCfgMaxListEntries - 1);
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    // USBD_CreateConfigurationRequestEx finds the end of the list by a NULL descriptor, not by a
    // count.
    List[n].InterfaceDescriptor = NULL;
    List[n].Interface = NULL;
    *Count = n;
    return STATUS_SUCCESS;
}

// Keeps a copy of each selected interface and picks the pipes: the first bulk-OUT pipe names the
// data interface, whose first bulk-IN pipe is taken with it; the first interrupt pipe names the
// control interface.
NTSTATUS CFG_KeepInterfaces(_Inout_ TransportDeviceExtension* ext, _In_ PUSBD_INTERFACE_LIST_ENTRY List,
                            _In_ ULONG Count, _In_ ULONG Interfaces, _Inout_ PUCHAR LastInterface)
{
    // Bounded by both the entries built and the interface count in the configuration header.
    for (ULONG i = 0; i < Count && i < Interfaces; ++i)
    {
        // This points into the selection URB, where the USB stack has filled in the pipes. It is
        // valid only after the selection request has succeeded.
        PUSBD_INTERFACE_INFORMATION info = List[i].Interface;
        const UCHAR number = info->InterfaceNumber;
        *LastInterface = number;
        PUSBD_INTERFACE_INFORMATION copy = static_cast<PUSBD_INTERFACE_INFORMATION>(CFG_Allocate(info->Length));
        if (copy == NULL)
            return STATUS_NO_MEMORY;
        RtlCopyMemory(copy, info, info->Length);
        if (ext->InterfaceCopy[number] != NULL)
        {
            // The pipes chosen so far point into the copy already kept.
            CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard configuration: interface %u selected twice", number);
            CFG_Free(copy);
            return STATUS_UNSUCCESSFUL;
        }
        // From here on the extension owns the copy. If a later interface fails, the caller's
        // CFG_ResetChoice releases the ones kept so far.
        ext->InterfaceCopy[number] = copy;

        for (ULONG p = 0; p < copy->NumberOfPipes; ++p)
        {
            const USBD_PIPE_INFORMATION& pipe = copy->Pipes[p];
            // The test for kUsbNoPipe makes the first match win. A second bulk-OUT pipe, on this
            // or a later interface, changes nothing.
            if (pipe.PipeType == UsbdPipeTypeBulk && USB_ENDPOINT_DIRECTION_OUT(pipe.EndpointAddress) &&
                ext->BulkOutPipe == kUsbNoPipe)
            {
                ext->DataInterface = number;
                // Stored is the index into the Pipes array of the interface copy, not the endpoint
                // address. It has a meaning only together with DataInterface, as the interrupt
                // pipe's index has with ControlInterface.
                ext->BulkOutPipe = (UCHAR)p;
                ext->BulkOutPacketSize = pipe.MaximumPacketSize;
            }
            else if (pipe.PipeType == UsbdPipeTypeInterrupt && ext->InterruptPipe == kUsbNoPipe)
            {
                ext->ControlInterface = number;
                ext->InterruptPipe = (UCHAR)p;
            }
        }
    }
    // A second pass is needed because a bulk-IN pipe can stand before the bulk-OUT pipe that names
    // its interface. With pipes IN, OUT and interrupt at 0, 1 and 2, the result is OUT 1, IN 0 and
    // interrupt 2.
    if (ext->BulkOutPipe != kUsbNoPipe)
    {
        const USBD_INTERFACE_INFORMATION* data = ext->InterfaceCopy[ext->DataInterface];
        for (ULONG p = 0; p < data->NumberOfPipes; ++p)
        {
            if (data->Pipes[p].PipeType == UsbdPipeTypeBulk && USB_ENDPOINT_DIRECTION_IN(data->Pipes[p].EndpointAddress))
            {
                ext->BulkInPipe = (UCHAR)p;
                break;
            }
        }
    }
    return STATUS_SUCCESS;
}

// The failure path of the device start: the device is no longer started or ready and every
// thread that may have run is stopped.
NTSTATUS CFG_FailStart(_Inout_ TransportDeviceExtension* ext, _In_ NTSTATUS Status, _In_z_ PCSTR CallerTag)
{
    // The state bits are cleared before the threads are stopped. Start failures from before the
    // interrupt thread's launch also come this way, so the stop calls run whether or not this
    // start created a thread.
    USBMAIN_ChangeDeviceState(ext, 0, kUsbStateUsable);
    USBRD_StopReadThread(ext, CallerTag);
    USBWT_StopWriteThread(ext, CallerTag);
    USBDSP_StopDispatchThread(ext, CallerTag);
    USBINT_StopInterruptThread(ext, CallerTag);
    CFG_TRACE(ext, TRACE_LEVEL_ERROR, "%s: device start failed: 0x%08x", CallerTag, (ULONG)Status);
    // Handing the status back lets callers fail with a single return statement.
    return Status;
}

// Deletes a value of the driver key (a missing value is no failure).
void CFG_DeleteValue(_In_ HANDLE Key, _In_z_ PCWSTR Name)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    ZwDeleteValueKey(Key, &name);
}

} // namespace

// Builds a transport device's extension from the driver-wide settings. PASSIVE_LEVEL; no lock.
NTSTATUS USBCFG_InitDeviceExtension(_In_ ULONG QosLevel, _In_ PDEVICE_OBJECT Pdo, _In_ PDEVICE_OBJECT Device,
                                    _In_z_ PCSTR Label)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    // Must come before all other assignments, as it wipes the whole extension.
    RtlZeroMemory(ext, sizeof(*ext));
    ext->Pdo = Pdo;
    ext->Self = Device;
    CFG_CopyLabel(ext->TraceLabel, Label);
    CFG_InitObjects(ext);

    const TransportDriverSettings& settings = g_Usb.Settings;
    ext->VendorFeatureFlag = 0;
    ext->ErrorTolerance = settings.ErrorTolerance;
    ext->Logging = settings.Logging;
    ext->NoTimeout = settings.NoTimeout;
    ext->RetriesOnError = settings.RetriesOnError;
    ext->MaxTransferSize = settings.MaxTransferSize;
    ext->RingSize = settings.RingSize;
    ext->DebugMask = settings.DebugMask;
    ext->DebugLevel = settings.DebugLevel;
    ext->VTDevDisableQoS = QosLevel;
    // Zero is a valid pipe index, so the zeroed extension would name pipe 0 as chosen. The
    // explicit marker avoids that.
    ext->BulkOutPipe = kUsbNoPipe;
    ext->BulkInPipe = kUsbNoPipe;
    ext->InterruptPipe = kUsbNoPipe;

    // A failure here or in the next step returns without releasing anything. The extension is
    // already in a state that the caller's cleanup can handle.
    ext->DeaggregationBuffer = static_cast<PUCHAR>(CFG_Allocate(kUsbDeaggregationSize));
    if (ext->DeaggregationBuffer == NULL)
        return STATUS_NO_MEMORY;
    NTSTATUS status = USBMWT_InitTransferDescriptors(ext);
    if (!NT_SUCCESS(status))
        return status;

    ext->LastSystemPowerState = kUsbSystemWorking;
    ext->LastDevicePowerState = kUsbDeviceD0;
    ext->IdleTime = kUsbDefaultIdleSeconds;
    ext->WdmLevel = USBPWR_DetectWdmLevel();
    KeInitializeTimer(&ext->IdleTimer);
    USBPWR_InitExtension(ext);
    // A failure costs only a warning, because the query fills in the idle state and the power
    // mapping even when the bus driver gives no answer.
    status = USBCFG_QueryCapabilities(ext);
    if (!NT_SUCCESS(status))
        CFG_TRACE(ext, TRACE_LEVEL_WARNING, "capabilities query: 0x%08x", (ULONG)status);
    // The records live inside the extension, so moving one between the free and the in-flight list
    // needs no allocation. The list heads must be initialised before this loop.
    for (ULONG i = 0; i < kUsbPendingPowerRecords; ++i)
        InsertTailList(&ext->PendingPowerFree, &ext->PendingPowerRecord[i].Link);

    CFG_ReadIdleTime(ext);
    return STATUS_SUCCESS;
}

// Starts the USB function under the transport device. PASSIVE_LEVEL; takes the control lock for
// the state word.
NTSTATUS USBCFG_ConfigureDevice(_In_ PDEVICE_OBJECT Device, _In_z_ PCSTR CallerTag)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    // The started bit is set before the first request goes out, and each failure exit below clears
    // it again through CFG_FailStart.
    USBMAIN_ChangeDeviceState(ext, kUsbStateStarted, 0);

    // The device descriptor, checked before anything is taken from it.
    if (ext->DeviceDescriptor == NULL)
    {
        ext->DeviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(CFG_Allocate(sizeof(USB_DEVICE_DESCRIPTOR)));
        if (ext->DeviceDescriptor == NULL)
            return CFG_FailStart(ext, STATUS_NO_MEMORY, CallerTag);
    }
    ULONG transferred;
    NTSTATUS status = CFG_GetDescriptor(Device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, ext->DeviceDescriptor,
                                        sizeof(USB_DEVICE_DESCRIPTOR), &transferred);
    if (!NT_SUCCESS(status))
        return CFG_FailStart(ext, status, CallerTag);
    const USB_DEVICE_DESCRIPTOR& device = *ext->DeviceDescriptor;
    // A request can succeed and still deliver fewer bytes. Without this test the fields behind the
    // last byte received would be taken for the device's answers.
    if (transferred < sizeof(USB_DEVICE_DESCRIPTOR))
    {
        CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard device descriptor: want %u bytes, got %u",
                  (ULONG)sizeof(USB_DEVICE_DESCRIPTOR), transferred);
        return CFG_FailStart(ext, STATUS_UNSUCCESSFUL, CallerTag);
    }
    ext->VendorId = device.idVendor;
    ext->ProductId = device.idProduct;
    // Cleared here once per start. The selection later adds its own bits without touching the two
    // speed bits set below.
    ext->SpeedFlags = 0;
    if (device.bcdUSB == USB_200)
        ext->SpeedFlags |= kUsbSpeedUsb2;
    if (device.bcdUSB >= USB_300)
        ext->SpeedFlags |= kUsbSpeedUsb3;
    if (!USBCFG_ValidateDeviceDescriptor(&device))
    {
        CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard device descriptor: bLength %u, type %u, bcdUSB 0x%04x, "
                                          "bMaxPacketSize0 %u",
                  device.bLength, device.bDescriptorType, device.bcdUSB, device.bMaxPacketSize0);
        return CFG_FailStart(ext, STATUS_UNSUCCESSFUL, CallerTag);
    }

    USBCFG_QueryParentInfo(ext->LowerDevice, ext->Pdo, g_Mp.PoolType);
    // The product string is searched for a marked serial number, and the second call stores the
    // serial string as it is. Both results are ignored: a device without them still starts.
    USBCFG_ReadSerialNumber(Device, device.iProduct, kCfgLanguageEnglishUs, TRUE);
    USBCFG_ReadSerialNumber(Device, device.iSerialNumber, kCfgLanguageEnglishUs, FALSE);

    // This status is what the caller sees when the device announces no configuration and the loop
    // does not run.
    status = STATUS_UNSUCCESSFUL;
    BOOLEAN configured = FALSE;
    // Configurations are tried in index order and the first that can be read and selected is used.
    // If all fail, the status of the last one is reported.
    for (ULONG index = 0; index < device.bNumConfigurations && !configured; ++index)
    {
        status = USBCFG_ReadConfiguration(Device, (UCHAR)index);
        configured = NT_SUCCESS(status);
    }
    if (!configured)
        return CFG_FailStart(ext, status, CallerTag);

    ext->RemovedMark = 0;
    ext->RemovingMark = 0;

    // A secondary mux device has no pipes of its own to reset, so it passes over this step and
    // over the vendor feature below.
    if (!UsbIsSecondaryMux(ext))
    {
        for (ULONG attempt = 0; attempt < kCfgResetTries; ++attempt)
        {
            if (attempt > 0)
                USBUTL_Sleep(&ext->SleepEvent, kCfgResetInterval);
            // The result of the interrupt pipe's reset is not looked at; only the two bulk pipes
            // decide whether a try succeeded. If the IN reset fails, the OUT reset is left for the
            // next round.
            USBREQ_ResetInterruptPipe(Device);
            status = USBREQ_ResetBulkInPipe(Device);
            if (NT_SUCCESS(status))
                status = USBREQ_ResetBulkOutPipe(Device);
            if (NT_SUCCESS(status))
                break;
        }
        if (!NT_SUCCESS(status))
            return CFG_FailStart(ext, status, CallerTag);
    }

    // The resets and their waits can take seconds, so removal is checked again before buffers and
    // a thread are set up.
    if (USBMAIN_IsDeviceGone(Device))
        return CFG_FailStart(ext, STATUS_DELETE_PENDING, CallerTag);

    if (!UsbIsSecondaryMux(ext))
    {
        // The feature is optional: a refusal leaves a warning and the start goes on.
        status = USBREQ_EnableTlpFeature(Device, ext->DataInterface, 0);
        if (!NT_SUCCESS(status))
            CFG_TRACE(ext, TRACE_LEVEL_WARNING, "downlink framing feature not granted: 0x%08x", (ULONG)status);
    }

    // The read buffers are set up before the interrupt thread runs, so a failure here has no new
    // thread to deal with.
    status = USBRD_AllocateReadBuffers(ext);
    if (!NT_SUCCESS(status))
        return CFG_FailStart(ext, status, CallerTag);

    // The interrupt thread also completes every finished IRP of the device, so the device cannot
    // run without it, interrupt pipe or not.
    KeClearEvent(&ext->InterruptStopEvent);
    // The stop event is a notification event and would keep a signal from an earlier stop, hence
    // the clearing just before the launch.
    status = USBINT_StartInterruptThread(Device);
    if (!NT_SUCCESS(status))
        return CFG_FailStart(ext, status, CallerTag);

    USBCFG_StampDevice(ext->Pdo, NULL, 1);
    CFG_TRACE(ext, TRACE_LEVEL_INFORMATION, "%s: started %04x:%04x, data interface %u, pipes out %u in %u int %u, "
                                            "type %u, speed 0x%x",
              CallerTag, ext->VendorId, ext->ProductId, ext->DataInterface, ext->BulkOutPipe, ext->BulkInPipe,
              ext->InterruptPipe, ext->DeviceType, ext->SpeedFlags);
    return STATUS_SUCCESS;
}

// Reads configuration n, checks it, keeps it and selects it. PASSIVE_LEVEL; no lock.
NTSTATUS USBCFG_ReadConfiguration(_In_ PDEVICE_OBJECT Device, _In_ UCHAR ConfigurationIndex)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    // The set is read in two steps, since its size is known only from wTotalLength in the header:
    // first the 9 header bytes, then a buffer of exactly the announced size.
    PUSB_CONFIGURATION_DESCRIPTOR header =
        static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(CFG_Allocate(kCfgConfigHeaderSize));
    if (header == NULL)
        return STATUS_NO_MEMORY;
    ULONG transferred;
    NTSTATUS status = CFG_GetDescriptor(Device, USB_CONFIGURATION_DESCRIPTOR_TYPE, ConfigurationIndex, 0, header,
                                        kCfgConfigHeaderSize, &transferred);
    if (!NT_SUCCESS(status))
    {
        CFG_Free(header);
        return status;
    }
    // The short-circuit matters: the header is validated only when all of it arrived. The trace
    // may still read every field, because bytes that did not arrive are zero.
    if (transferred < kCfgConfigHeaderSize || !USBCFG_ValidateConfigDescriptor(header, kCfgInterfaceLimit))
    {
        CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard configuration %u: header of %u bytes, bLength %u, type %u, "
                                          "wTotalLength %u, %u interfaces",
                  ConfigurationIndex, transferred, header->bLength, header->bDescriptorType, header->wTotalLength,
                  header->bNumInterfaces);
        CFG_Free(header);
        return STATUS_UNSUCCESSFUL;
    }
    // Taken out before the header is freed, and compared later with what the second read delivers.
    const ULONG total = header->wTotalLength;
    CFG_Free(header);

    PUSB_CONFIGURATION_DESCRIPTOR config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(CFG_Allocate(total));
    if (config == NULL)
        return STATUS_NO_MEMORY;
    status = CFG_GetDescriptor(Device, USB_CONFIGURATION_DESCRIPTOR_TYPE, ConfigurationIndex, 0, config, total,
                               &transferred);
    if (!NT_SUCCESS(status))
    {
        CFG_Free(config);
        return status;
    }
    // The whole set must arrive as the header announced it: a shorter answer or another total
    // leaves parts of the set unknown.
    if (transferred != total || config->wTotalLength != total ||
        !USBCFG_ValidateConfigDescriptor(config, kCfgInterfaceLimit))
    {
        CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard configuration %u: want %u bytes, got %u with wTotalLength %u",
                  ConfigurationIndex, total, transferred, config->wTotalLength);
        CFG_Free(config);
        return STATUS_UNSUCCESSFUL;
    }
    // Releases the set of an earlier start or attempt. From here the extension owns the new one,
    // and config remains only a second name for it.
    CFG_Free(ext->ConfigDescriptor);
    ext->ConfigDescriptor = config;

    status = USBCFG_SelectConfiguration(Device, config, total);
    if (!NT_SUCCESS(status))
    {
        // On failure the set must not stay behind as if it were the active configuration. The
        // selection has cleared its own results by then.
        CFG_Free(ext->ConfigDescriptor);
        ext->ConfigDescriptor = NULL;
        return status;
    }
    // Runs only after a successful selection. A failed clearing is traced and does not change the
    // result.
    if ((config->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) && !UsbIsSecondaryMux(ext))
    {
        NTSTATUS cleared = USBREQ_ClearRemoteWakeup(Device);
        if (!NT_SUCCESS(cleared))
            CFG_TRACE(ext, TRACE_LEVEL_WARNING, "remote wake-up not cleared: 0x%08x", (ULONG)cleared);
    }
    return status;
}

// Sorts the interfaces and pipes of a configuration and selects it. PASSIVE_LEVEL; no lock.
NTSTATUS USBCFG_SelectConfiguration(_In_ PDEVICE_OBJECT Device, _In_ PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                                    _In_ ULONG Length)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    CFG_ResetChoice(ext);
    // The order counts: wTotalLength may be read only when Length covers the header.
    if (Length < kCfgConfigHeaderSize || Descriptor->wTotalLength > Length)
    {
        CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard configuration: wTotalLength %u, %u bytes held",
                  Length >= kCfgConfigHeaderSize ? Descriptor->wTotalLength : 0, Length);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG total = Descriptor->wTotalLength;
    // The walk comes before the list is built, because the list builder follows the lengths
    // without checking them.
    NTSTATUS status = CFG_WalkDescriptors(ext, reinterpret_cast<const UCHAR*>(Descriptor), total);
    if (!NT_SUCCESS(status))
        return status;

    PUSBD_INTERFACE_LIST_ENTRY list =
        static_cast<PUSBD_INTERFACE_LIST_ENTRY>(CFG_Allocate((kCfgMaxListEntries + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY)));
    if (list == NULL)
        return STATUS_NO_MEMORY;
    ULONG count = 0;
    // Count stays 0 when the build fails, so lastInterface below falls back to 0 and reads no list
    // entry.
    status = CFG_BuildInterfaceList(ext, Descriptor, list, &count);
    if (NT_SUCCESS(status) && count == 0)
    {
        CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard configuration: no interface to select");
        status = STATUS_UNSUCCESSFUL;
    }
    // Taken now because the mux query needs it after the list is gone, also when the selection
    // fails before any interface is kept.
    UCHAR lastInterface = count > 0 ? list[count - 1].InterfaceDescriptor->bInterfaceNumber : 0;

    if (NT_SUCCESS(status))
    {
        // Besides building the URB, this sets the Interface field of each list entry to that
        // interface's part of the URB. The entries are therefore usable only as long as
        // SelectionUrb exists.
        ext->SelectionUrb = USBD_CreateConfigurationRequestEx(Descriptor, list);
        if (ext->SelectionUrb == NULL)
            status = STATUS_NO_MEMORY;
    }
    if (NT_SUCCESS(status))
    {
        ULONG pipes = 0;
        for (ULONG i = 0; i < count; ++i)
        {
            PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
            // An entry without an interface part cannot be prepared, so the selection ends before
            // anything is sent to the device.
            if (info == NULL)
            {
                status = STATUS_NO_MEMORY;
                break;
            }
            const USB_INTERFACE_DESCRIPTOR* d = list[i].InterfaceDescriptor;
            // The transfer limit must be in the URB before it is submitted, as it is part of what
            // the selection request asks for.
            for (ULONG p = 0; p < info->NumberOfPipes; ++p)
                info->Pipes[p].MaximumTransferSize = ext->MaxTransferSize;
            // The length has to match the number of pipes, since it is also the size
            // CFG_KeepInterfaces allocates and copies.
            info->Length = GET_USBD_INTERFACE_SIZE(info->NumberOfPipes);
            info->InterfaceNumber = d->bInterfaceNumber;
            info->AlternateSetting = d->bAlternateSetting;
            pipes += info->NumberOfPipes;
        }
        // The limit holds for all interfaces together: three with 11 pipes each make 33 and are
        // refused, though each alone would pass.
        if (NT_SUCCESS(status) && pipes > kCfgMaxPipes)
        {
            CFG_TRACE(ext, TRACE_LEVEL_ERROR, "discard configuration: %u pipes, at most %u", pipes, kCfgMaxPipes);
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status))
    {
        status = USBREQ_SubmitUrbSync(Device, ext->SelectionUrb);
        if (NT_SUCCESS(status))
        {
            // The handle is in the URB only after the request has completed successfully.
            ext->ConfigurationHandle = ext->SelectionUrb->UrbSelectConfiguration.ConfigurationHandle;
            status = CFG_KeepInterfaces(ext, list, count, Descriptor->bNumInterfaces, &lastInterface);
        }
        // Safe to test after a failed request too, because the packet size was reset to 0 at the
        // start of this function.
        if (ext->BulkOutPacketSize == 512)
            ext->SpeedFlags |= kUsbSpeedBulkOut512;
        if (NT_SUCCESS(status))
        {
            // Both bulk directions are required. The interrupt pipe is optional and only decides
            // between the two usable device types.
            if (ext->BulkInPipe == kUsbNoPipe || ext->BulkOutPipe == kUsbNoPipe)
            {
                ext->DeviceType = UsbDeviceUnusable;
                status = STATUS_INSUFFICIENT_RESOURCES;
            }
            else
            {
                ext->DeviceType = ext->InterruptPipe != kUsbNoPipe ? UsbDeviceBulkAndInterrupt : UsbDeviceBulkOnly;
            }
        }
    }
    // Only the list goes. The interface copies and the selection URB stay with the extension.
    CFG_Free(list);

    // A mux interface has no endpoints of its own: it runs on its base interface's pipes.
    USBDSP_QueryMuxInfo(ext, lastInterface);
    if (UsbIsSecondaryMux(ext))
    {
        // A secondary mux without bulk pipes would have failed above with
        // STATUS_INSUFFICIENT_RESOURCES. That result is overruled here and the device counts as
        // bulk only.
        status = STATUS_SUCCESS;
        ext->DeviceType = UsbDeviceBulkOnly;
    }
    if (NT_SUCCESS(status) && ext->DeviceType == UsbDeviceUnusable)
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status))
    {
        CFG_TRACE(ext, TRACE_LEVEL_ERROR, "selection failed: 0x%08x", (ULONG)status);
        // Clears partial results, such as copies kept before a later interface failed, so the next
        // configuration starts clean.
        CFG_ResetChoice(ext);
    }
    return status;
}

// Reads string descriptor StringIndex and stores it (or the serial number it carries) in the
// driver key, deleting the value when the device gives nothing. Returns the status of opening the
// key. PASSIVE_LEVEL; no lock.
NTSTATUS USBCFG_ReadSerialNumber(_In_ PDEVICE_OBJECT Device, _In_ UCHAR StringIndex, _In_ USHORT LanguageId,
                                 _In_ BOOLEAN ProductFlag)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    // The flag selects both the value name and the way the text is used further down.
    PCWSTR valueName = ProductFlag ? kCfgValueBsbSerial : kCfgValueSerial;
    HANDLE key;
    NTSTATUS status = IoOpenDeviceRegistryKey(ext->Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
    {
        CFG_TRACE(ext, TRACE_LEVEL_WARNING, "driver key not opened: 0x%08x", (ULONG)status);
        return status;
    }

    ULONG textLength = 0;
    BOOLEAN read = FALSE;
    // Index 0 means the device has no such string. Nothing is requested then, and the value is
    // deleted at the end.
    if (StringIndex != 0)
    {
        RtlZeroMemory(ext->StringBuffer, sizeof(ext->StringBuffer));
        ULONG transferred;
        // A short probe comes first to learn the full length, which the descriptor carries in its
        // first byte. The second request then asks for just that many bytes.
        NTSTATUS got = CFG_GetDescriptor(Device, USB_STRING_DESCRIPTOR_TYPE, StringIndex, LanguageId, ext->StringBuffer,
                                         kCfgStringProbeSize, &transferred);
        const UCHAR length = ext->StringBuffer[0];
        if (NT_SUCCESS(got) && transferred >= kCfgStringHeaderSize && length >= kCfgStringHeaderSize &&
            ext->StringBuffer[1] == USB_STRING_DESCRIPTOR_TYPE)
        {
            // Cleared again so that no byte of the probe can pass for part of the second answer.
            RtlZeroMemory(ext->StringBuffer, sizeof(ext->StringBuffer));
            got = CFG_GetDescriptor(Device, USB_STRING_DESCRIPTOR_TYPE, StringIndex, LanguageId, ext->StringBuffer, length,
                                    &transferred);
            if (NT_SUCCESS(got) && transferred >= kCfgStringHeaderSize)
            {
                // The smaller of the bytes received and the length the descriptor claims is used.
                // For "AB12" both are 10, which leaves 8 bytes of text; if only 6 bytes arrive, 4
                // are used.
                const ULONG valid = transferred < ext->StringBuffer[0] ? transferred : ext->StringBuffer[0];
                textLength = valid > kCfgStringHeaderSize ? valid - kCfgStringHeaderSize : 0;
                read = TRUE;
                CFG_TRACE(ext, TRACE_LEVEL_VERBOSE, "SerialNumber: string %u, %u bytes of text", StringIndex, textLength);
            }
        }
        if (!read)
            CFG_TRACE(ext, TRACE_LEVEL_WARNING, "string %u not read", StringIndex);
    }

    const UCHAR* text = ext->StringBuffer + kCfgStringHeaderSize;
    const UCHAR* value = NULL;
    ULONG valueLength = 0;
    if (read && !ProductFlag)
    {
        value = text;
        valueLength = textLength;
    }
    else if (read && ProductFlag)
    {
        const UCHAR* mark = reinterpret_cast<const UCHAR*>(kCfgSerialMark);
        // For "X_SN:1F2E_Z" the mark is found at byte 2 and the value starts at byte 10. It ends
        // at the next underscore with 8 bytes, "1F2E". The loop condition keeps every comparison
        // inside the text.
        for (ULONG at = 0; at + kCfgSerialMarkBytes <= textLength; ++at)
        {
            if (RtlCompareMemory(text + at, mark, kCfgSerialMarkBytes) != kCfgSerialMarkBytes)
                continue;
            value = text + at + kCfgSerialMarkBytes;
            const ULONG rest = textLength - at - kCfgSerialMarkBytes;
            // A character is read only when both of its bytes are left, so an odd byte at the end
            // is ignored.
            while (valueLength + sizeof(WCHAR) <= rest)
            {
                // The character is put together from two bytes, low byte first as USB strings
                // store it, so the text needs no particular alignment.
                const WCHAR ch = (WCHAR)(value[valueLength] | value[valueLength + 1] << 8);
                if (ch == u' ' || ch == u'_')
                    break;
                valueLength += sizeof(WCHAR);
            }
            // Only the first mark counts, even if nothing follows it.
            break;
        }
    }

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    // A found mark with no characters behind it writes a value of length 0. Without a mark, or
    // after a failed read, value is NULL and an old entry is removed, so the key does not keep
    // another device's number.
    if (value != NULL)
        ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<UCHAR*>(value), valueLength);
    else
        CFG_DeleteValue(key, valueName);
    ZwClose(key);
    // This is still the status of opening the key. Results of the string requests and of the
    // registry write do not reach the caller.
    return status;
}

// Puts the USB device into the unconfigured state. PASSIVE_LEVEL; no lock.
NTSTATUS USBCFG_UnconfigureDevice(_In_ PDEVICE_OBJECT Device)
{
    PURB urb = static_cast<PURB>(CFG_Allocate(sizeof(struct _URB_SELECT_CONFIGURATION)));
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    // A select-configuration request without a descriptor is how the USB stack is told to leave
    // the device unconfigured.
    UsbBuildSelectConfigurationRequest(urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
    NTSTATUS status = USBREQ_SubmitUrbSync(Device, urb);
    CFG_Free(urb);
    return status;
}

// Asks the PDO for the device's capabilities and derives the idle D-state and the power mapping.
// PASSIVE_LEVEL; no lock.
NTSTATUS USBCFG_QueryCapabilities(_Inout_ TransportDeviceExtension* Extension)
{
    // A reference into the extension, so the bus driver writes its answer straight into the stored
    // capabilities.
    DEVICE_CAPABILITIES& caps = Extension->Capabilities;
    RtlZeroMemory(&caps, sizeof(caps));
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    // The query expects fields to which the bus driver has no answer to hold a marker, and here 0
    // could be taken for a real address or number.
    caps.Address = kCfgUnknownAddress;
    caps.UINumber = kCfgUnknownAddress;

    // Stands when there is no PDO or no IRP. The code behind the request still runs and derives
    // its values from the zeroed structure.
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = Extension->Pdo != NULL ? IoAllocateIrp(Extension->Pdo->StackSize, FALSE) : NULL;
    if (irp != NULL)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // A PnP request must start with this status, so that it is returned when no driver handles
        // the request.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        next->Parameters.DeviceCapabilities.Capabilities = &caps;
        // The event is on this function's stack and is passed as context, so the function must not
        // return while the request is pending.
        IoSetCompletionRoutine(irp, USBREQ_SyncCompletion, &done, TRUE, TRUE, TRUE);
        status = IoCallDriver(Extension->Pdo, irp);
        if (status == STATUS_PENDING)
        {
            // Waits without a timeout. The final status is in the IRP then, since the value
            // returned by the call only said that it was pending.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            status = irp->IoStatus.Status;
        }
        IoFreeIrp(irp);
    }

    // The deepest sleeping state that still keeps the device above D3 gives the idle state; one
    // that names no state or D0 gives D2.
    DEVICE_POWER_STATE idle = PowerDeviceUnspecified;
    // Later states overwrite earlier ones. With S0 at D0, S1 at D1, S3 at D2 and S4 at D3, the
    // result is D2. If only S0 lies above D3, the result is D0 and the test below turns it into
    // D2.
    for (ULONG state = PowerSystemUnspecified; state < PowerSystemMaximum; ++state)
    {
        if (caps.DeviceState[state] < PowerDeviceD3)
            idle = caps.DeviceState[state];
    }
    if (idle == PowerDeviceUnspecified || idle == PowerDeviceD0)
        idle = PowerDeviceD2;
    // Stored before USBPWR_FixPowerMapping gets the structure, so the idle state rests on the
    // mapping as reported.
    Extension->IdleDeviceState = (ULONG)idle;
    caps.D1Latency = kCfgD1Latency;
    caps.D2Latency = kCfgD2Latency;
    USBPWR_FixPowerMapping(&caps);
    return status;
}

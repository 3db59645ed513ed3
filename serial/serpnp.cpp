// AddDevice of the serial driver and what it builds: the FDO on the PnP stack, the named port
// device with its COM link; the registry values of the driver key, the port and the service key;
// the device type and capabilities; the USB configuration at start (descriptors, serial numbers,
// interfaces and pipes, the port kind, the device interface); and the peer record a diagnostics
// port leaves in the composite filter.
#include <ntstrsafe.h>

#include "serdev.h"

namespace
{

// Callers here pass NULL for Port while no port device exists. __VA_OPT__ drops the comma when a
// format has no arguments, so plain texts compile too.
#define PNP_TRACE(Port, Level, Format, ...)                                                                   \
    SER_TRACE((Port), kSerFilePnp, kVtTraceUsb, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// ----- Registry values

constexpr WCHAR kPnpDriverVersion[] = u"DriverVersion";
// The names from the driver version down to VTDriverConfig are read by SERPNP_ReadDriverParameters
// into g_Ser.Settings, which a new port then copies.
constexpr WCHAR kPnpRetriesOnError[] = u"VTDriverRetriesOnError";
constexpr WCHAR kPnpMaxPipeXferSize[] = u"VTDriverMaxPipeXferSize";
constexpr WCHAR kPnpL2Buffers[] = u"VTDriverL2Buffers";
constexpr WCHAR kPnpDebugMask[] = u"VTDriverDebugMask";
constexpr WCHAR kPnpWriteUnit[] = u"VTDriverWriteUnit";
constexpr WCHAR kPnpConfig[] = u"VTDriverConfig";
// From here to VTDriverResolutionTime the names belong to SERPNP_ReadPortParameters, which uses
// the same driver key but stores into one port. AssignedPortForVTDevice is written there, not
// read.
constexpr WCHAR kPnpLoggingDirectory[] = u"VTDriverLoggingDirectory";
constexpr WCHAR kPnpAssignedPort[] = u"AssignedPortForVTDevice";
constexpr WCHAR kPnpDeviceFunction[] = u"VTDeviceFunction";
constexpr WCHAR kPnpAggregationEnabled[] = u"VTDriverAggregationEnabled";
constexpr WCHAR kPnpAggregationTime[] = u"VTDriverAggregationTime";
constexpr WCHAR kPnpAggregationSize[] = u"VTDriverAggregationSize";
constexpr WCHAR kPnpResolutionTime[] = u"VTDriverResolutionTime";
// This value and the idle time come from the service key, through SERPNP_ReadServiceParameters,
// not from the device's driver key.
constexpr WCHAR kPnpResident[] = u"VTDriverResident";
constexpr WCHAR kPnpIdleTime[] = u"VTDriverSelectiveSuspendIdleTime";
// The two serial-number values are outputs: SERPNP_ReadSerialNumber writes them, or deletes them
// when the device has no such number.
constexpr WCHAR kPnpBsbSerialNumber[] = u"VTDeviceBsbSerialNumber";
constexpr WCHAR kPnpSerialNumber[] = u"VTDeviceSerialNumber";
constexpr WCHAR kPnpSerialComm[] = u"SERIALCOMM";

// Low and High are both allowed values. Default is stored before the registry read, so it is what
// remains when the value is absent.
struct Range
{
    ULONG Default, Low, High;
};
// A registry value of 3 becomes 6 and one of 5000 becomes 1000; with no value the setting is 500.
constexpr Range kPnpRetries = {500, 6, 1000};
constexpr Range kPnpL2 = {6, 2, 16};
constexpr Range kPnpAggTime = {2000, 1000, 5000};
constexpr Range kPnpAggSize = {20480, 4096, 30720};
constexpr Range kPnpResolution = {1, 1, 5};
// Serves as both the default and the upper limit of the transfer size, so the registry can lower
// the size but not raise it.
constexpr ULONG kPnpTransferDefault = 32768;
constexpr ULONG kPnpTransferLow = 1024;
constexpr ULONG kPnpTransferUnit = 64;
// Has three uses: a registry write unit must be above it to count, is rounded down to a multiple
// of it, and is not allowed to end up below it.
constexpr ULONG kPnpWriteUnitFloor = 64;
constexpr USHORT kPnpSmallReadDefault = 64;
constexpr ULONG kPnpWriteUnitDefault = 256;
// Replaces the default write unit of 256 on a port with both bulk pipes and no interrupt pipe; a
// write unit configured to another size is kept.
constexpr ULONG kPnpBulkOnlyWriteUnit = 2048;
constexpr ULONG kPnpL1Default = 524288;
constexpr ULONG kPnpL1Small = 131072;
constexpr ULONG kPnpL1Medium = 262144;
// Bits of VTDriverConfig. When both are set, the medium size wins because it is tested first.
constexpr ULONG kPnpConfigL1Small = 0x400;
constexpr ULONG kPnpConfigL1Medium = 0x800;
// Keeps the error limit at least 8 above the number of L2 buffers, however small the retry count
// is.
constexpr ULONG kPnpErrorLimitMargin = 8;
constexpr ULONG kPnpDebugLevelMask = 0xF;
// Stored in DeviceFunction before the registry is read, so a port without the value can be told
// from one whose value is 0.
constexpr ULONG kPnpDeviceFunctionAbsent = 0xFFFFFFFF;

// Small read sizes by VTDriverConfig bits 2..6, write units by bits 7..9; the highest bit wins.
const struct
{
    // The loop that uses this table runs to its end without a break, so the rows must stay in
    // ascending bit order. Config 0x14 picks 128 first and then 512, and 512 stays.
    ULONG Bit;
    USHORT Size;
} kPnpSmallReadSizes[] = {{0x4, 128}, {0x8, 256}, {0x10, 512}, {0x20, 1024}, {0x40, 2048}};
const struct
{
    // Scanned like the small read sizes, so here too a later row overrides an earlier one: Config
    // 0x180 gives 2048.
    ULONG Bit;
    ULONG Size;
} kPnpWriteUnits[] = {{0x80, 1024}, {0x100, 2048}, {0x200, 4096}};

// Selective-suspend idle time.
constexpr ULONG kPnpIdleTimeMask = 0x00FFFFFF;
// The two top bits of the idle value are flags, which the 24-bit mask keeps out of the time
// itself. This one says the time is in milliseconds; without it the time is in seconds.
constexpr ULONG kPnpIdleMilliseconds = 0x40000000;
constexpr ULONG kPnpIdleWhileOpen = 0x80000000;
// The millisecond range (200 to 120000) and the second range (3 to 120) do not overlap.
// SERPNP_ReadServiceParameters depends on that: a change of unit always changes a nonzero number
// as well, so comparing the numbers is enough to notice it.
constexpr ULONG kPnpIdleMsLow = 200, kPnpIdleMsHigh = 120000;
constexpr ULONG kPnpIdleSecLow = 3, kPnpIdleSecHigh = 120;

// ----- Devices and names

constexpr ULONG kPnpClassNameBytes = 128;
// Twelve bytes are the five letters of "Ports" or "Modem" and the terminator, two bytes each.
// Because the terminator is compared too, a longer class name that merely starts with one of these
// words does not match.
constexpr ULONG kPnpClassCompareBytes = 12;
constexpr ULONG kPnpClassScanBytes = 30;
// This is the UTF-16 class name with its zero bytes turned into spaces, the form
// SERPNP_GetDeviceType brings the property into. The three spaces at the end are the high byte of
// the last letter and the two bytes of the terminator.
constexpr CHAR kPnpClassPorts[] = "P o r t s   ";
constexpr CHAR kPnpClassModem[] = "M o d e m   ";
constexpr ULONG kPnpDeviceTypeUnknown = FILE_DEVICE_UNKNOWN; // 34
constexpr ULONG kPnpDeviceTypeModem = 43;                   // FILE_DEVICE_MODEM
constexpr ULONG kPnpNameChars = 512;                        // the 1024-byte name buffers

// Registered for a port of type FILE_DEVICE_SERIAL_PORT; the modem GUID below is for type 43.
// Other device types get no interface.
DEFINE_GUID(kPnpComPortInterface, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73);
DEFINE_GUID(kPnpModemInterface, 0x2C7089AA, 0x2E0E, 0x11D1, 0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4);

// ----- Configuration

constexpr ULONG kPnpDeviceDescriptorSize = sizeof(USB_DEVICE_DESCRIPTOR); // 18
constexpr ULONG kPnpConfigHeaderSize = sizeof(USB_CONFIGURATION_DESCRIPTOR); // 9
constexpr ULONG kPnpSerialInterfaceLimit = kSerInterfaceSlots;               // fewer than 16
// Limit on the endpoints of all selected interfaces together, not of a single interface.
constexpr ULONG kPnpMaxPipes = 8;
constexpr ULONG kPnpPipeTransferSize = 4096;
// Ten attempts have nine pauses between them, so a device that keeps failing the resets holds up
// the start for about 3.6 seconds plus the time of the requests.
constexpr ULONG kPnpResetAttempts = 10;
// Negative means relative to now, in units of 100 ns: 400 ms is 400 * 10000 units.
constexpr LONGLONG kPnpResetRetryDelay = -400 * 10000LL; // 400 ms
constexpr USHORT kPnpEnglish = 0x0409;
constexpr UCHAR kPnpRemoteWakeup = 0x20;
constexpr USHORT kPnpUsb2 = 0x0200;
constexpr USHORT kPnpUsb3 = 0x0300;
// Bits of DeviceFlags. SERPNP_ConfigureDevice clears the word and sets the two USB version bits;
// SERPNP_SelectConfiguration adds the alternate-setting and 512-byte packet bits.
constexpr UCHAR kPnpFlagUsb2 = 0x1, kPnpFlagAlternate = 0x2, kPnpFlagBulkOut512 = 0x4, kPnpFlagUsb3 = 0x8;
constexpr USHORT kPnpHighSpeedPacket = 512;

constexpr UCHAR kPnpCsInterface = 0x24;
constexpr UCHAR kPnpSubtypeAcm = 0x02;
constexpr UCHAR kPnpSubtypeMdlm = 0x12;
constexpr UCHAR kPnpSubtypeMdlmDetail = 0x13;
constexpr UCHAR kPnpAcmMinimum = 4;         // bmCapabilities at byte 3
constexpr UCHAR kPnpMdlmMinimum = 21;       // bGUID at bytes 5..20
// The detail bytes tested are at offsets 4 and 5, so the descriptor must be at least 6 bytes long.
constexpr UCHAR kPnpMdlmDetailMinimum = 6;  // detail bytes 4 and 5
constexpr ULONG kPnpMdlmGuidOffset = 5;
constexpr UCHAR kPnpMdlmGuid[16] = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                    0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};
constexpr UCHAR kPnpDetailVendor = 0x01;
constexpr UCHAR kPnpDetailTrailer = 0x10;
constexpr UCHAR kPnpClassComm = 0x02, kPnpSubclassDataAlternate = 0x0B, kPnpClassData = 0x0A;

// The first request for a string descriptor needs just its first byte, bLength; the second request
// then asks for exactly that many bytes.
constexpr ULONG kPnpStringBytesFirst = 4;
constexpr UCHAR kPnpStringDescriptorType = 3;
// "_SN:" as UTF-16 little-endian, 8 bytes without a terminator, so sizeof gives the number of
// bytes to compare and to skip.
constexpr CHAR kPnpSerialMark[] = {'_', 0, 'S', 0, 'N', 0, ':', 0};

// ----- Diagnostics peer record

constexpr ULONG kPnpPeerBufferSize = 4096;
constexpr ULONG kPnpPeerNameSize = 1024;
// One less than the name size, which leaves a byte for the terminator that is put behind the
// examined text.
constexpr ULONG kPnpPeerExamined = 1023;
constexpr UCHAR kPnpPeerKind = 1;
// "Diagnostics" in UTF-16 with each zero high byte turned into a space: 11 letters, 22 bytes.
// sizeof counts one more for the literal's own terminator, which the search subtracts.
constexpr CHAR kPnpDiagnosticsMark[] = "D i a g n o s t i c s ";

// Units of a NUL-terminated wide text.
USHORT PNP_WideLength(_In_z_ PCWSTR Text)
{
    // The terminator is not counted, and the text must have one, since nothing else ends the loop.
    USHORT units = 0;
    while (Text[units] != 0)
        ++units;
    return units;
}

ULONG PNP_Clamp(_In_ ULONG Value, _In_ const Range& R)
{
    // Values inside the range pass unchanged. Low must not be above High, which holds for the
    // ranges defined above.
    return Value < R.Low ? R.Low : (Value > R.High ? R.High : Value);
}

// Reads a word into *Value when the value is there; *Value keeps its default otherwise.
BOOLEAN PNP_ReadDword(_In_ HANDLE Key, _In_z_ PCWSTR Name, _Inout_ PULONG Value)
{
    // The query writes to a local, so a failed read cannot disturb the default in *Value. Most
    // callers ignore the result for that reason and clamp whatever is there afterwards.
    ULONG read = 0;
    if (!NT_SUCCESS(SERUTL_QueryRegistryDword(Key, Name, g_Ser.PoolType, kSerPoolTag, &read)))
        return FALSE;
    *Value = read;
    return TRUE;
}

// A name buffer of 1024 bytes holding Text (NUL-terminated). PASSIVE_LEVEL.
NTSTATUS PNP_NameBuffer(_Out_ PUNICODE_STRING Name, _In_z_ PCWSTR Text)
{
    // Cleared before anything can fail, so the caller can hand the name to PNP_FreeName whatever
    // status comes back.
    RtlZeroMemory(Name, sizeof(*Name));
    NTSTATUS status = USBUTL_AllocStringBuffer(Name, (USHORT)kSerLinkNameSize, "name", g_Ser.PoolType);
    if (!NT_SUCCESS(status))
        return status;
    // The whole buffer is zeroed and the copy is told it has one character less, so the last
    // character stays zero and the text is terminated in every case.
    RtlZeroMemory(Name->Buffer, kSerLinkNameSize);
    status = RtlStringCbCopyW(Name->Buffer, kSerLinkNameSize - sizeof(WCHAR), Text);
    // Length is taken from what was really copied. A text that is too long is cut and reported as
    // a failure, with the buffer still allocated; the caller frees it.
    Name->Length = (USHORT)(PNP_WideLength(Name->Buffer) * sizeof(WCHAR));
    return status;
}

void PNP_FreeName(_Inout_ PUNICODE_STRING Name)
{
    // Clearing the structure after the free makes a second call harmless, and a name that was
    // never allocated passes through as well.
    if (Name->Buffer != NULL)
        ExFreePoolWithTag(Name->Buffer, kSerPoolTag);
    RtlZeroMemory(Name, sizeof(*Name));
}

// Sends a descriptor request (type, index, language) for Length bytes into Buffer; *Received is
// what came. PASSIVE_LEVEL.
NTSTATUS PNP_GetDescriptor(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR Type, _In_ UCHAR Index, _In_ USHORT Language,
                           _Out_writes_bytes_(Length) PVOID Buffer, _In_ ULONG Length, _Out_ PULONG Received)
{
    *Received = 0;
    // The request block lives only for this call. That works because SERREQ_SubmitUrbSync is used
    // synchronously: the block is read after it returns and then freed.
    PURB urb = static_cast<PURB>(
        ExAllocatePoolWithTag(g_Ser.PoolType, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), kSerPoolTag));
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, Index, Language,
                                 Buffer, NULL, Length, NULL);
    NTSTATUS status = SERREQ_SubmitUrbSync(PortDevice, urb);
    // A transfer can fail in the URB although the request itself succeeded, so both results have
    // to be good.
    if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status))
        status = STATUS_UNSUCCESSFUL;
    // *Received stays 0 on failure. On success it can be less than Length, because a device may
    // send a short descriptor; callers compare it with what they need.
    if (NT_SUCCESS(status))
        *Received = urb->UrbControlDescriptorRequest.TransferBufferLength;
    ExFreePoolWithTag(urb, kSerPoolTag);
    return status;
}

// The functional descriptors of a configuration, each read only when its length covers the field.
void PNP_ReadFunctionalDescriptors(_Inout_ PortDeviceExtension* Port, _In_ const USB_CONFIGURATION_DESCRIPTOR* Descriptor)
{
    // Walks the descriptors by their length bytes and only ever sets capability flags, so
    // SERPNP_SelectConfiguration clears them first. It follows wTotalLength, which
    // SERPNP_ReadConfiguration has checked against the bytes received and the size of the buffer.
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(Descriptor);
    const ULONG total = Descriptor->wTotalLength;
    // At least two bytes must be left, because the length and the type are read before anything
    // else is known about the descriptor.
    for (ULONG offset = 0; offset + 2 <= total;)
    {
        const UCHAR length = bytes[offset];
        // A length of 0 would keep the loop on the same offset for good, and a length past the end
        // would have the fields below read outside the buffer. Either one ends the walk, and the
        // flags found so far stay.
        if (length == 0 || offset + length > total)
        {
            if (length != 0)
                PNP_TRACE(Port, TRACE_LEVEL_WARNING, "descriptor at %u runs past the configuration's end",
                          (unsigned)offset);
            break;
        }
        // The subtype is the third byte, hence the minimum of 3. Descriptors of other types, such
        // as interfaces and endpoints, are stepped over.
        if (bytes[offset + 1] == kPnpCsInterface && length >= 3)
        {
            const UCHAR* d = bytes + offset;
            switch (d[2])
            {
            case kPnpSubtypeMdlm:
                // RtlCompareMemory returns the number of matching bytes, so equality means the
                // full 16. The length test comes first because the GUID reaches up to byte 20.
                if (length >= kPnpMdlmMinimum &&
                    RtlCompareMemory(d + kPnpMdlmGuidOffset, kPnpMdlmGuid, sizeof(kPnpMdlmGuid)) == sizeof(kPnpMdlmGuid))
                    Port->MdlmFunction = 1;
                break;
            case kPnpSubtypeMdlmDetail:
                if (length >= kPnpMdlmDetailMinimum)
                {
                    // Both capabilities need bit 0x01 in byte 4, and byte 5 then decides. With
                    // 0x01 and 0x11 the vendor capability is taken and the trailer one is not,
                    // since the first test wins.
                    if ((d[4] & kPnpDetailVendor) && (d[5] & kPnpDetailVendor))
                        Port->VendorFeatureCapability = 1;
                    else if ((d[4] & kPnpDetailVendor) && (d[5] & kPnpDetailTrailer))
                        Port->TrailerCapability = 1;
                }
                break;
            case kPnpSubtypeAcm:
                // Bit 0 of the ACM capabilities byte sets the flag. Unlike the two detail flags,
                // it does not depend on the MDLM descriptor.
                if (length >= kPnpAcmMinimum && (d[3] & 0x1))
                    Port->AcmCapability = 1;
                break;
            default:
                break;
            }
        }
        offset += length;
    }
    // The detail descriptor counts only together with the matching MDLM descriptor. This is
    // decided after the walk because the two may come in either order.
    if (!Port->MdlmFunction)
    {
        Port->VendorFeatureCapability = 0;
        Port->TrailerCapability = 0;
    }
}

// Takes the port device back to idle or destroys it when this AddDevice made it. PASSIVE_LEVEL;
// the AddDevice event is held.
void PNP_UndoAddDevice(_In_ PDEVICE_OBJECT PortDevice, _In_ BOOLEAN CreatedHere, _In_opt_ PDEVICE_OBJECT Fdo,
                       _In_opt_ PDEVICE_OBJECT Lower, _In_opt_ PDEVICE_OBJECT PreviousFdo,
                       _In_opt_ PDEVICE_OBJECT PreviousPdo, _In_opt_ PDEVICE_OBJECT PreviousLower)
{
    // Works backwards through AddDevice and copes with a failure at any point after the port
    // device was obtained: Fdo and Lower are NULL when that step was not reached.
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    // The FDO count was raised for this stack; taking its FDO off the list lowers it again.
    BOOLEAN counted = FALSE;
    if (Fdo != NULL)
    {
        // The result says whether this FDO was on the port's list, which is the case only once
        // AddDevice got past attaching it. The reused-port path below needs it to lower the count
        // exactly once.
        counted = SERMAIN_RemoveFdoFromPort(PortDevice, Fdo);
        // The FDO must leave the stack before it is deleted, or the device below would still point
        // to it as the one attached above.
        if (Lower != NULL)
            IoDetachDevice(Lower);
        IoDeleteDevice(Fdo);
    }
    if (CreatedHere)
    {
        // The port is taken out of reach first, then its slot, COM name and buffers are given up,
        // and the device object goes last because the extension the earlier calls work on is part
        // of it.
        SERNAME_UnlinkPort(PortDevice);
        SERTHR_ReleaseSlot(port->SlotIndex);
        SERMAIN_DeleteComPortName(PortDevice);
        SERMAIN_FreePortResources(PortDevice);
        IoDeleteDevice(PortDevice);
        return;
    }
    // An idle port taken over goes back to idle as it was; whoever held it still does.
    if (!counted)
        InterlockedDecrement(&port->FdoCount);
    // The previous values were saved before AddDevice changed them. Leaving the new ones would
    // keep the port pointing at the FDO deleted above.
    WritePointerNoFence((PVOID volatile*)&port->CurrentFdo, PreviousFdo);
    port->Pdo = PreviousPdo;
    port->LowerDevice = PreviousLower;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// AddDevice and port devices

// AddDevice: the FDO for Pdo and the port device of its PortName. PASSIVE_LEVEL; takes the
// AddDevice event for the part that changes port devices.
NTSTATUS SERPNP_AddDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT PhysicalDeviceObject)
{
    // AddState is announced under its own spin lock before the wait on the event, so it already
    // reads as running while this call still waits for another one to finish.
    KIRQL irql;
    KeAcquireSpinLock(&g_Ser.AddStateLock, &irql);
    if (g_Ser.AddState == SerAddDestroyingLast)
        PNP_TRACE(NULL, TRACE_LEVEL_WARNING, "AddDevice while the last port is being destroyed");
    g_Ser.AddState = SerAddRunning;
    KeReleaseSpinLock(&g_Ser.AddStateLock, irql);
    // From here to the KeSetEvent below there is no early return. Each step is guarded by status
    // instead, so the event is released on every path; a return added in between would block the
    // next AddDevice for good.
    KeWaitForSingleObject(&g_Ser.AddRemoveEvent, Executive, KernelMode, FALSE, NULL);

    PDEVICE_OBJECT portDevice = NULL;
    PDEVICE_OBJECT fdo = NULL;
    PDEVICE_OBJECT lower = NULL;
    PDEVICE_OBJECT previousFdo = NULL, previousPdo = NULL, previousLower = NULL;
    BOOLEAN createdHere = FALSE;
    PortDeviceExtension* port = NULL;
    // Runs inside the event because it rewrites the shared g_Ser.Settings, which PnPAddDevice
    // copies into a new port. A failure here means no port device is looked up at all.
    NTSTATUS status = SERPNP_ReadDriverParameters(DriverObject, PhysicalDeviceObject);
    if (NT_SUCCESS(status))
    {
        portDevice = SERNAME_GetPortDevice(DriverObject, PhysicalDeviceObject);
        status = portDevice != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status))
    {
        port = SerPortExtension(portDevice);
        // PnPAddDevice leaves Reused at 0, so a nonzero value marks a port that existed before.
        // PNP_UndoAddDevice uses the distinction to choose between destroying the port and giving
        // it back.
        createdHere = (BOOLEAN)(port->Reused == 0);
        previousFdo = port->CurrentFdo;
        // A port made just now already carries the new PDO from PnPAddDevice, so there is no
        // earlier one to go back to.
        previousPdo = createdHere ? NULL : port->Pdo;
        previousLower = port->LowerDevice;
        port->DeviceType = SERPNP_GetDeviceType(portDevice);
        // The FDO has no name of its own; the named object that applications open is the port
        // device.
        status = IoCreateDevice(DriverObject, sizeof(PortFdoExtension), NULL, port->DeviceType, 0, FALSE, &fdo);
        if (!NT_SUCCESS(status))
            fdo = NULL;
    }
    if (NT_SUCCESS(status))
    {
        fdo->Flags |= DO_BUFFERED_IO;
        fdo->Flags &= ~DO_EXCLUSIVE;
        // The device returned is the one directly below the FDO, and requests for the stack go
        // there. NULL means the attach failed and the FDO has to be deleted without a detach.
        lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
        status = lower != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status))
    {
        // Raises the bookkeeping that PNP_UndoAddDevice takes back through
        // SERMAIN_RemoveFdoFromPort, so from here on a failure must go through that function.
        SERMAIN_AddFdoToPort(portDevice, fdo);
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(fdo);
        // The port device is not attached to this stack, so its stack size is not derived by the
        // I/O manager and is set by hand. With 5 locations at the top of the stack the port device
        // gets 7. The reference taken by IoGetAttachedDeviceReference is dropped right after.
        portDevice->StackSize = (CCHAR)(top->StackSize + 2);
        ObDereferenceObject(top);
        PortFdoExtension* fdoExt = static_cast<PortFdoExtension*>(fdo->DeviceExtension);
        fdoExt->Kind = SerExtensionFdo;
        fdoExt->Pdo = PhysicalDeviceObject;
        fdoExt->LowerDevice = lower;
        fdoExt->Self = fdo;
        fdoExt->PortDevice = portDevice;
        port->Pdo = PhysicalDeviceObject;
        port->LowerDevice = lower;
        WritePointerNoFence((PVOID volatile*)&port->CurrentFdo, fdo);
        port->DeviceLost = 0;
        port->SurpriseRemoved = 0;
        // Whole-word reset, the open bit kept: a handle may be open on a reused port.
        WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) & kSerStateOpen));
        // Needs port->Pdo, set just above. Its status is ignored, so a device that does not report
        // its capabilities is still added.
        SERPNP_QueryCapabilities(port);
        // The power-pageable flag follows the device below, as the power manager expects along a
        // device stack.
        if (PhysicalDeviceObject->Flags & DO_POWER_PAGABLE)
            fdo->Flags |= DO_POWER_PAGABLE;
        // For a device made in AddDevice the driver has to clear this flag itself; while it is
        // set, the I/O manager refuses opens and further attachments.
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        status = SERRD_AllocateL2Buffers(portDevice);
        if (NT_SUCCESS(status))
            status = SERWT_InitWriteEngine(portDevice);
    }
    if (NT_SUCCESS(status))
    {
        // The port's own record and the state reported to the power manager are set to D0
        // together, before the dispatch thread starts.
        port->SystemPowerState = PowerSystemWorking;
        port->DevicePowerState = PowerDeviceD0;
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        PoSetPowerState(fdo, DevicePowerState, state);
        // The last step that can fail. Nothing after it would have to stop the thread again, and
        // PNP_UndoAddDevice has no call for that.
        status = SERDSP_StartDispatchThread(portDevice);
    }
    if (NT_SUCCESS(status))
        USBCFG_StampDevice(PhysicalDeviceObject, NULL, 1);
    else if (portDevice != NULL)
        PNP_UndoAddDevice(portDevice, createdHere, fdo, lower, previousFdo, previousPdo, previousLower);
    else if (fdo != NULL)
        IoDeleteDevice(fdo);

    // Another AddDevice may go on from here, so the changes to the port that need the event are
    // finished or undone by now.
    KeSetEvent(&g_Ser.AddRemoveEvent, IO_NO_INCREMENT, FALSE);
    KeAcquireSpinLock(&g_Ser.AddStateLock, &irql);
    g_Ser.AddState = SerAddIdle;
    KeReleaseSpinLock(&g_Ser.AddStateLock, irql);

    if (!NT_SUCCESS(status))
    {
        PNP_TRACE(NULL, TRACE_LEVEL_ERROR, "AddDevice failed: 0x%08X", (unsigned)status);
        return status;
    }
    // Set only after success, added to whatever bits the word holds. On the failure path the bit
    // stays clear and the function has already returned.
    WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) | kSerStatePresent));
    // Only ports of the Ports setup class are examined. The result is ignored: a peer record that
    // cannot be sent does not fail AddDevice.
    if (port->DeviceType == FILE_DEVICE_SERIAL_PORT)
        SERPNP_CheckDiagnosticsPort(port);
    PNP_TRACE(port, TRACE_LEVEL_INFORMATION, "AddDevice: FDO 0x%p, port device 0x%p (%wZ), type %u", fdo, portDevice,
              &port->ucDeviceMapEntry, (unsigned)port->DeviceType);
    return STATUS_SUCCESS;
}

// Creates the named port device for a port name ("\Device\VTUSB_<name>_<n>"), takes over the
// name's buffer and reads the port's registry values. NULL when it cannot be made. PASSIVE_LEVEL;
// the AddDevice event is held.
PDEVICE_OBJECT PnPAddDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT Pdo, _Inout_ PUNICODE_STRING PortName,
                            _In_z_ PCSTR PortNameA)
{
    // Both names are cleared first because the allocation check below stops at the first failure.
    // PNP_FreeName then gets an empty second name rather than an undefined one.
    UNICODE_STRING link;
    UNICODE_STRING deviceName;
    RtlZeroMemory(&link, sizeof(link));
    RtlZeroMemory(&deviceName, sizeof(deviceName));
    WCHAR text[kPnpNameChars];
    RtlStringCbPrintfW(text, sizeof(text), u"\\??\\%wZ", PortName);
    if (!NT_SUCCESS(PNP_NameBuffer(&link, text)) || !NT_SUCCESS(PNP_NameBuffer(&deviceName, u"")))
    {
        PNP_FreeName(&link);
        PNP_FreeName(&deviceName);
        return NULL;
    }

    PDEVICE_OBJECT device = NULL;
    for (;;)
    {
        // A shared counter supplies the number, and a collision simply takes the next one. With
        // name COM5 and number 12 the device is "\Device\VTUSB_COM5_12".
        const LONG number = InterlockedIncrement(&g_Ser.DeviceNameCounter);
        RtlStringCbPrintfW(deviceName.Buffer, kSerLinkNameSize - sizeof(WCHAR), u"\\Device\\VTUSB_%S_%ld", PortNameA,
                           (long)number);
        // Worked out again on each pass, because the number can gain a digit between tries. The
        // example above has 21 characters, so Length is 42.
        deviceName.Length = (USHORT)(PNP_WideLength(deviceName.Buffer) * sizeof(WCHAR));
        // Secure open: an open of a name below the device is checked against the device's own
        // descriptor too.
        NTSTATUS status = IoCreateDevice(DriverObject, sizeof(PortDeviceExtension), &deviceName,
                                         FILE_DEVICE_SERIAL_PORT, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
        if (status == STATUS_OBJECT_NAME_COLLISION)
            continue;
        if (!NT_SUCCESS(status))
        {
            PNP_TRACE(NULL, TRACE_LEVEL_ERROR, "port device %wZ not created: 0x%08X", &deviceName, (unsigned)status);
            PNP_FreeName(&link);
            PNP_FreeName(&deviceName);
            return NULL;
        }
        break;
    }
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_EXCLUSIVE;

    PortDeviceExtension* port = SerPortExtension(device);
    // Fields not set below therefore start as 0 or NULL, including those that
    // SERPNP_ReadPortParameters tests before freeing.
    RtlZeroMemory(port, sizeof(*port));
    port->Kind = SerExtensionPort;
    // The first FDO is counted here already, before AddDevice has created it.
    port->FdoCount = 1;
    port->Pdo = Pdo;
    port->Self = device;
    RtlStringCbCopyA(port->PortNameA, sizeof(port->PortNameA), PortNameA);
    port->TraceSwitch = g_Ser.Settings.DebugMask;
    port->TraceLevel = (UCHAR)(g_Ser.Settings.DebugMask & kPnpDebugLevelMask);
    // Marks the port as new for SERPNP_AddDevice, which reads this right after it gets the port
    // device.
    port->Reused = 0;
    port->ComNameAllocated = 1;
    // The port keeps its own copy, because the driver-wide settings are reset and read again at
    // the next AddDevice. The sizes copied separately below can then change for this port alone:
    // L1Size when memory is short, SmallReadSize and WriteUnit when the pipes are known.
    port->Settings = g_Ser.Settings;
    port->WaitForever = (UCHAR)((g_Ser.Settings.Config & kSerConfigWaitForever) != 0);
    port->WriteThrough = (UCHAR)((g_Ser.Settings.Config & kSerConfigWriteThrough) != 0);
    port->LoggingOn = (UCHAR)((g_Ser.Settings.Config & kSerConfigLogging) != 0);
    port->SmallReadSize = g_Ser.Settings.SmallReadSize;
    port->WriteUnit = g_Ser.Settings.WriteUnit;
    port->TransferSize = g_Ser.Settings.MaxPipeTransferSize;
    port->L1Size = g_Ser.Settings.L1Size;
    // Both name buffers belong to the port from here on. Later failures therefore release them
    // with SERMAIN_FreePortResources and not with PNP_FreeName.
    port->ucUnprotectedLink = link;
    port->ucDeviceMapEntry = deviceName;
    // The port name's buffer is taken over, kept NUL-terminated.
    port->PortName = *PortName;
    // The caller's string is emptied so that the buffer has one owner and is not freed twice.
    RtlZeroMemory(PortName, sizeof(*PortName));
    // Makes sure the terminator written below lands inside the buffer. If the name fills the
    // buffer completely, its last character gives way to the terminator.
    if (port->PortName.Length + sizeof(WCHAR) > port->PortName.MaximumLength)
        port->PortName.Length = (USHORT)(port->PortName.MaximumLength - sizeof(WCHAR));
    port->PortName.Buffer[port->PortName.Length / sizeof(WCHAR)] = 0;

    // Two bytes more than L1Size are allocated; L1Size itself stays the configured size.
    port->L1Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Ser.PoolType, port->L1Size + 2, kSerPoolTag));
    if (port->L1Buffer == NULL)
    {
        // One more try with half the size, for example 262144 instead of 524288. L1Size is changed
        // along with it, so it matches the buffer that really exists.
        port->L1Size /= 2;
        port->L1Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Ser.PoolType, port->L1Size + 2, kSerPoolTag));
    }
    // The serial state is allocated only when the buffer exists, and both failures share one way
    // out that releases what the port has taken over.
    if (port->L1Buffer == NULL || !NT_SUCCESS(SERAPI_AllocSerialState(device)))
    {
        PNP_TRACE(NULL, TRACE_LEVEL_ERROR, "port device %s: no memory for its buffers", PortNameA);
        SERMAIN_DeleteComPortName(device);
        SERMAIN_FreePortResources(device);
        IoDeleteDevice(device);
        return NULL;
    }

    // The extension is only zeroed up to now, and a zeroed list head is not an empty list: its
    // links must point to itself before anything is queued or tested.
    PLIST_ENTRY lists[] = {&port->ReadCompletionQueue, &port->WriteCompletionQueue, &port->DispatchCompletionQueue,
                           &port->ControlCompletionQueue, &port->FreeReadRequests, &port->FreeWriteRequests,
                           &port->DispatchQueue, &port->DispatchFreeList};
    for (PLIST_ENTRY list : lists)
        InitializeListHead(list);
    PKEVENT events[] = {&port->ReadCompletionEvent, &port->WriteCompletionEvent, &port->DispatchCompletionEvent,
                        &port->ControlCompletionEvent, &port->ReadQueueDrainedEvent, &port->SleepEvent,
                        &port->GpsCommandEvent[0], &port->GpsCommandEvent[1], &port->DispatchStartedEvent};
    // Notification events stay signalled until they are reset and release every waiter, so code
    // that waits in a loop has to clear them. All of them start unsignalled.
    for (PKEVENT event : events)
        KeInitializeEvent(event, NotificationEvent, FALSE);
    PKSPIN_LOCK locks[] = {&port->PortLock, &port->ReadLock, &port->WriteLock, &port->EventLock};
    for (PKSPIN_LOCK lock : locks)
        KeInitializeSpinLock(lock);
    SERINT_InitInterruptThread(port);
    // Starts without any state bit. SERPNP_AddDevice adds the present bit, and
    // SERPNP_ConfigureDevice the configured one.
    WriteUShortNoFence(&port->State, 0);
    SERPWR_InitPort(port);
    port->ReadBatch = 3;
    // These markers are needed because the extension was zeroed and 0 is a valid pipe index:
    // without them an unconfigured port would seem to have pipe 0.
    port->SlotIndex = kSerNoSlot;
    port->BulkInPipe = port->BulkOutPipe = port->InterruptPipe = port->InterruptPipeIndex = kSerNoPipe;
    port->DeviceFunction = kPnpDeviceFunctionAbsent;
    IoInitializeRemoveLock(&port->RemoveLock, 0, 0, 0);
    port->RemoveLockPointer = &port->RemoveLock;
    SERRD_InitReadEngine(port);
    device->Flags |= DO_POWER_PAGABLE;
    // The I/O manager refuses opens of the named device until this flag is cleared, so the locks,
    // lists, events and remove lock above have to be ready before this line.
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    // The result is ignored. If the driver key cannot be opened, the port works with the defaults
    // that the function stores first.
    SERPNP_ReadPortParameters(DriverObject, Pdo, device);
    return device;
}

// Passes a REMOVE down the FDO's stack, then detaches and deletes the FDO. Returns the wait's
// status. PASSIVE_LEVEL.
NTSTATUS SERPNP_RemoveFdo(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Fdo, _Inout_ PIRP Irp,
                          _In_ BOOLEAN KeepInterface)
{
    // Done before the test for a missing FDO, so it does not depend on one.
    if (!KeepInterface)
        SERNTF_DisableSelectedInterface(SerPortExtension(PortDevice));
    // Without an FDO there is no lower device to send the IRP to, so it is not passed down here.
    if (Fdo == NULL)
        return STATUS_UNSUCCESSFUL;
    PortFdoExtension* fdoExt = static_cast<PortFdoExtension*>(Fdo->DeviceExtension);
    KEVENT done;
    // The event is on this stack and is handed to the completion routine, so the function must not
    // return before the wait below is over.
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    // The completion routine goes into the next stack location, so that location must be filled
    // with a copy of the current one first; skipping it would not do here.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SERMAIN_SyncIrpComplete, &done, TRUE, TRUE, TRUE);
    // Both branches wait, so the event must be set also when the lower driver finishes at once.
    // The status returned is that of the wait and not what the lower driver answered.
    NTSTATUS status = IoCallDriver(fdoExt->LowerDevice, Irp);
    if (status == STATUS_PENDING)
        status = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    else
        status = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    // Only now have the lower drivers finished with the REMOVE, so the FDO can leave the stack; it
    // is detached first and deleted after.
    IoDetachDevice(fdoExt->LowerDevice);
    IoDeleteDevice(Fdo);
    // The IRP is still used here, after the lower drivers completed it, so this relies on the
    // completion routine having stopped the completion.
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return status;
}

// The COM link "\??\<PortName>" to the port device and its SERIALCOMM value. A link of that name
// that does not belong to this port is a failure. PASSIVE_LEVEL.
BOOLEAN SERPNP_CreateComPortName(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    // A second call skips the link and only writes the SERIALCOMM value again, since creating the
    // same link twice would fail.
    if (!port->LinkCreated)
    {
        NTSTATUS status = IoCreateUnprotectedSymbolicLink(&port->ucUnprotectedLink, &port->ucDeviceMapEntry);
        if (!NT_SUCCESS(status))
        {
            // Another device's link of that name would have the port's name open that device.
            PNP_TRACE(port, TRACE_LEVEL_ERROR, "COM link %wZ not created: 0x%08X", &port->ucUnprotectedLink,
                      (unsigned)status);
            return FALSE;
        }
        port->LinkCreated = 1;
    }
    // The value is named after the device and its data is the port name. The extra two bytes are
    // the terminator that PnPAddDevice keeps behind the name: "COM5" is written as 10 bytes.
    NTSTATUS status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, kPnpSerialComm, port->ucDeviceMapEntry.Buffer, REG_SZ,
                                            port->PortName.Buffer, port->PortName.Length + sizeof(WCHAR));
    if (!NT_SUCCESS(status))
    {
        // The link stays and LinkCreated keeps its 1, so a later call tries just the registry
        // value again.
        PNP_TRACE(port, TRACE_LEVEL_ERROR, "SERIALCOMM value not written: 0x%08X", (unsigned)status);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Registry values

// Resets the driver-wide values and reads them from the device's driver key. PASSIVE_LEVEL.
NTSTATUS SERPNP_ReadDriverParameters(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT Pdo)
{
    UNREFERENCED_PARAMETER(DriverObject);
    SerialDriverSettings& s = g_Ser.Settings;
    // Everything is reset before the key is opened, so no value of the previous device carries
    // over to this one, even if the open fails.
    RtlZeroMemory(&s, sizeof(s));
    s.RetriesOnError = kPnpRetries.Default;
    s.MaxPipeTransferSize = kPnpTransferDefault;
    s.L2Buffers = kPnpL2.Default;
    s.SmallReadSize = kPnpSmallReadDefault;
    s.WriteUnit = kPnpWriteUnitDefault;
    s.L1Size = kPnpL1Default;

    HANDLE key = NULL;
    // The driver key belongs to the one device instance, so two devices can have different values
    // although they pass through the same g_Ser.Settings.
    NTSTATUS status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
    {
        PNP_TRACE(NULL, TRACE_LEVEL_ERROR, "driver key cannot be opened: 0x%08X", (unsigned)status);
        return status;
    }
    UNICODE_STRING version;
    if (NT_SUCCESS(SERUTL_QueryRegistryString(key, kPnpDriverVersion, &version)))
    {
        // Keeps the low byte of each character and stops one short of the array, so a long version
        // text is cut and still terminated.
        ULONG i = 0;
        for (; i < version.Length / sizeof(WCHAR) && i + 1 < sizeof(s.DriverVersion); ++i)
            s.DriverVersion[i] = (CHAR)(UCHAR)version.Buffer[i];
        s.DriverVersion[i] = '\0';
    }
    // Freed whether the query succeeded or not, so the query has to set version.Buffer in both
    // cases.
    if (version.Buffer != NULL)
        ExFreePool(version.Buffer);
    PNP_ReadDword(key, kPnpRetriesOnError, &s.RetriesOnError);
    s.RetriesOnError = PNP_Clamp(s.RetriesOnError, kPnpRetries);
    // Not clamped yet: the lower limit also depends on the small read size, which is known only
    // after VTDriverConfig has been read.
    PNP_ReadDword(key, kPnpMaxPipeXferSize, &s.MaxPipeTransferSize);
    PNP_ReadDword(key, kPnpL2Buffers, &s.L2Buffers);
    s.L2Buffers = PNP_Clamp(s.L2Buffers, kPnpL2);
    PNP_ReadDword(key, kPnpDebugMask, &s.DebugMask);
    // Kept apart from s.WriteUnit so that an absent value leaves 0, which the test further down
    // ignores in favour of the Config bits.
    ULONG writeUnit = 0;
    PNP_ReadDword(key, kPnpWriteUnit, &writeUnit);
    PNP_ReadDword(key, kPnpConfig, &s.Config);
    ZwClose(key);

    for (const auto& size : kPnpSmallReadSizes)
        if (s.Config & size.Bit)
            s.SmallReadSize = size.Size;
    for (const auto& unit : kPnpWriteUnits)
        if (s.Config & unit.Bit)
            s.WriteUnit = unit.Size;
    // An explicit write unit above 64 overrides what the Config bits chose; 64 or less is ignored
    // and leaves that choice alone.
    if (writeUnit > kPnpWriteUnitFloor)
    {
        // Only the low 16 bits count, rounded down to a multiple of 64: 1000 becomes 960. A value
        // such as 0x10020 leaves 0x20, which rounds to 0 and is raised to 64 below.
        s.WriteUnit = (writeUnit & 0xFFFF) / kPnpWriteUnitFloor * kPnpWriteUnitFloor;
        if (s.WriteUnit < kPnpWriteUnitFloor)
            s.WriteUnit = kPnpWriteUnitFloor;
    }
    if (s.Config & kPnpConfigL1Medium)
        s.L1Size = kPnpL1Medium;
    else if (s.Config & kPnpConfigL1Small)
        s.L1Size = kPnpL1Small;
    // Rounding comes first and the limits after it. A value of 5000 becomes 4992, and one of 1000
    // becomes 960 and is then raised to 1024.
    s.MaxPipeTransferSize = s.MaxPipeTransferSize / kPnpTransferUnit * kPnpTransferUnit;
    if (s.MaxPipeTransferSize > kPnpTransferDefault)
        s.MaxPipeTransferSize = kPnpTransferDefault;
    if (s.MaxPipeTransferSize < kPnpTransferLow)
        s.MaxPipeTransferSize = kPnpTransferLow;
    // Comes last so that a small read always fits into one transfer. With a transfer size of 1024
    // and a small read size of 2048, the transfer size becomes 2048.
    if (s.MaxPipeTransferSize < s.SmallReadSize)
        s.MaxPipeTransferSize = s.SmallReadSize;
    // With the defaults the choice is between 500 and 6 + 8 = 14, so the limit is 500. With 6
    // retries and 16 buffers it is 24.
    s.ErrorLimit = s.RetriesOnError > s.L2Buffers + kPnpErrorLimitMargin ? s.RetriesOnError
                                                                         : s.L2Buffers + kPnpErrorLimitMargin;
    // Every port's threads read the driver's trace switches meanwhile: each is written whole.
    WriteULongNoFence(&g_Ser.TraceSwitch, s.DebugMask);
    // The level is the low four bits of the mask, the same split PnPAddDevice makes for a port.
    WriteUCharNoFence(&g_Ser.TraceLevel, (UCHAR)(s.DebugMask & kPnpDebugLevelMask));
    PNP_TRACE(NULL, TRACE_LEVEL_INFORMATION,
              "driver values: version %s, retries %u, transfer %u, L2 %u, mask 0x%08X, write unit %u, config 0x%08X",
              s.DriverVersion, (unsigned)s.RetriesOnError, (unsigned)s.MaxPipeTransferSize, (unsigned)s.L2Buffers,
              (unsigned)s.DebugMask, (unsigned)s.WriteUnit, (unsigned)s.Config);
    return STATUS_SUCCESS;
}

// Reads the per-port values and records the port name in the driver key. PASSIVE_LEVEL.
NTSTATUS SERPNP_ReadPortParameters(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT Pdo,
                                   _In_ PDEVICE_OBJECT PortDevice)
{
    UNREFERENCED_PARAMETER(DriverObject);
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    // The function may run again for the same port, so the old directory text is released before
    // its pointer is cleared.
    if (port->LoggingDirectory.Buffer != NULL)
        ExFreePool(port->LoggingDirectory.Buffer);
    RtlZeroMemory(&port->LoggingDirectory, sizeof(port->LoggingDirectory));
    port->LoggingDirectoryPresent = 0;
    // Set before the key is opened, so a failure to open it leaves usable values.
    port->AggregationTime = kPnpAggTime.Default;
    port->AggregationSize = kPnpAggSize.Default;
    port->ResolutionTime = kPnpResolution.Default;

    HANDLE key = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING directory;
    // On success the port takes over the string's buffer, which must therefore not be freed here.
    // On failure a buffer that was allocated all the same is released.
    if (NT_SUCCESS(SERUTL_QueryRegistryString(key, kPnpLoggingDirectory, &directory)))
    {
        port->LoggingDirectory = directory;
        port->LoggingDirectoryPresent = 1;
    }
    else if (directory.Buffer != NULL)
    {
        ExFreePool(directory.Buffer);
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kPnpAssignedPort);
    // Length does not include the terminator, so two bytes are added for it; PnPAddDevice made
    // sure that it is there.
    if (port->PortName.Buffer != NULL)
        ZwSetValueKey(key, &name, 0, REG_SZ, port->PortName.Buffer, port->PortName.Length + sizeof(WCHAR));
    // No default is set in this function: an absent value leaves the marker from PnPAddDevice or
    // the value of an earlier read.
    PNP_ReadDword(key, kPnpDeviceFunction, &port->DeviceFunction);
    ULONG aggregation = 0;
    PNP_ReadDword(key, kPnpAggregationEnabled, &aggregation);
    // Exactly 1 turns aggregation on. Other nonzero values leave it off.
    port->AggregationEnabled = (UCHAR)(aggregation == 1);
    // Out of range values are clamped, like the driver-wide ones.
    PNP_ReadDword(key, kPnpAggregationTime, &port->AggregationTime);
    // A time of 500 becomes 1000 and one of 9000 becomes 5000.
    port->AggregationTime = PNP_Clamp(port->AggregationTime, kPnpAggTime);
    PNP_ReadDword(key, kPnpAggregationSize, &port->AggregationSize);
    port->AggregationSize = PNP_Clamp(port->AggregationSize, kPnpAggSize);
    PNP_ReadDword(key, kPnpResolutionTime, &port->ResolutionTime);
    port->ResolutionTime = PNP_Clamp(port->ResolutionTime, kPnpResolution);
    ZwClose(key);
    return STATUS_SUCCESS;
}

// Reads the service-key values at START. PASSIVE_LEVEL.
void SERPNP_ReadServiceParameters(_Inout_ PortDeviceExtension* Port)
{
    if (g_Ser.RegistryPath.Buffer == NULL)
        return;
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle cannot be reached from user mode, which matters when this runs in the
    // context of some process.
    InitializeObjectAttributes(&attributes, &g_Ser.RegistryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status))
    {
        PNP_TRACE(Port, TRACE_LEVEL_WARNING, "service key cannot be opened: 0x%08X", (unsigned)status);
        return;
    }
    // Resident is shared by all ports, and it is written only when the registry holds a different
    // value.
    ULONG resident = g_Ser.Resident;
    if (PNP_ReadDword(key, kPnpResident, &resident) && resident != g_Ser.Resident)
        g_Ser.Resident = resident;
    ULONG idle = 0;
    // If the value is absent, the port's idle settings stay as they are.
    if (PNP_ReadDword(key, kPnpIdleTime, &idle))
    {
        // For a device that USBUTL_IsUsb2HighSpeedOnly accepts, the registry bit is overruled and
        // suspending while open is on.
        Port->SuspendWhileOpen =
            USBUTL_IsUsb2HighSpeedOnly(Port->DeviceFlags) ? 1 : (UCHAR)((idle & kPnpIdleWhileOpen) != 0);
        ULONG time = idle & kPnpIdleTimeMask;
        const BOOLEAN milliseconds = (BOOLEAN)((idle & kPnpIdleMilliseconds) != 0);
        Port->IdleTimeUnit = milliseconds ? 1 : 0;
        // A time of 0 is kept as 0 and not raised to the lower limit. Otherwise 0x40000064 means
        // 100 ms and becomes 200, while 0x80000005 means 5 seconds with suspending while open.
        if (time != 0)
        {
            const ULONG low = milliseconds ? kPnpIdleMsLow : kPnpIdleSecLow;
            const ULONG high = milliseconds ? kPnpIdleMsHigh : kPnpIdleSecHigh;
            time = time < low ? low : (time > high ? high : time);
        }
        // An unchanged time leaves the timer alone. Comparing the numbers also catches a change of
        // unit, since the two ranges have no value in common.
        if (time != Port->IdleTime)
        {
            Port->IdleTime = time;
            SERPWR_UpdateWaitWakeEnable(Port);
            SERPWR_ArmIdleTimer(Port, 0);
        }
    }
    ZwClose(key);
}

// ---------------------------------------------------------------------------------------------
// Device type and capabilities

// 27 for the Ports setup class, 43 for Modem, 34 for any other. PASSIVE_LEVEL.
ULONG SERPNP_GetDeviceType(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    // One byte more than the property call may fill, which leaves room for a terminator behind the
    // text.
    UCHAR name[kPnpClassNameBytes + 1];
    RtlZeroMemory(name, sizeof(name));
    ULONG length = 0;
    NTSTATUS status = IoGetDeviceProperty(port->Pdo, DevicePropertyClassName, kPnpClassNameBytes, name, &length);
    if (!NT_SUCCESS(status))
        return kPnpDeviceTypeUnknown;
    // No more than 30 bytes are converted, and no more than the property returned. That covers the
    // 12 bytes compared below.
    const ULONG scan = length < kPnpClassScanBytes ? length : kPnpClassScanBytes;
    for (ULONG i = 0; i < scan; ++i)
        if (name[i] == 0)
            name[i] = ' ';
    name[scan] = 0;
    // The property is UTF-16, and with its zero bytes turned into spaces it can be compared with a
    // plain byte string. "Ports" returns 12 bytes with its terminator, all of them converted, so
    // the full 12 match.
    if (RtlCompareMemory(name, kPnpClassPorts, kPnpClassCompareBytes) == kPnpClassCompareBytes)
        return FILE_DEVICE_SERIAL_PORT;
    if (RtlCompareMemory(name, kPnpClassModem, kPnpClassCompareBytes) == kPnpClassCompareBytes)
        return kPnpDeviceTypeModem;
    return kPnpDeviceTypeUnknown;
}

// Asks the PDO for its capabilities and derives the idle D-state. PASSIVE_LEVEL.
NTSTATUS SERPNP_QueryCapabilities(_Inout_ PortDeviceExtension* Port)
{
    DEVICE_CAPABILITIES& caps = Port->Capabilities;
    RtlZeroMemory(&caps, sizeof(caps));
    // Size and Version have to be filled in by the sender of this request. Address and UINumber
    // start as all ones, which stands for unknown, so a driver that leaves them alone does not
    // seem to report 0.
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    caps.Address = MAXULONG;
    caps.UINumber = MAXULONG;
    caps.SurpriseRemovalOK = 1;
    caps.Removable = 0;
    // The request goes straight to the PDO and not to the top of the stack, so the PDO's stack
    // size is enough.
    PIRP irp = IoAllocateIrp(Port->Pdo->StackSize, FALSE);
    if (irp == NULL)
        return STATUS_NO_MEMORY;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // A PnP IRP starts with this status, so one that no driver handles comes back as not supported
    // and not as a success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
    // The IRP is freed by this function further down, so the completion routine must keep the I/O
    // manager from finishing it.
    IoSetCompletionRoutine(irp, USBREQ_SyncCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Port->Pdo, irp);
    if (status == STATUS_PENDING)
        status = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    // The last system state that maps to something lighter than D3 decides. With S0 on D0, S1 to
    // S3 on D2 and the rest on D3, the result is D2.
    ULONG idle = PowerDeviceUnspecified;
    for (ULONG i = 0; i < PowerSystemMaximum; ++i)
        if (caps.DeviceState[i] < PowerDeviceD3)
            idle = caps.DeviceState[i];
    // Unspecified and D0 are both below D1 and cannot serve as an idle state, so D2 is used
    // instead.
    Port->IdleDeviceState = idle < (ULONG)PowerDeviceD1 ? (ULONG)PowerDeviceD2 : idle;
    // Fixed values; the latencies that the device reported in caps are not used for these fields.
    Port->D1Latency = 4000;
    Port->D2Latency = 5000;
    // Done after the idle state has been worked out, so that choice rests on the mapping exactly
    // as the PDO reported it.
    USBPWR_FixPowerMapping(&caps);
    IoFreeIrp(irp);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Configuration at start

// The USB bring-up: device descriptor, parent name, serial numbers, a configuration, the feature
// queries, the pipe resets, power settings, the interrupt thread and the device interface.
// PASSIVE_LEVEL.
NTSTATUS SERPNP_ConfigureDevice(_In_ PDEVICE_OBJECT PortDevice, _In_z_ PCSTR Tag)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    // Whole-word reset, the open bit kept: a handle may be open across a restart.
    WriteUShortNoFence(&port->State, (USHORT)(kSerStatePresent | (ReadUShortNoFence(&port->State) & kSerStateOpen)));
    // A restart reads the descriptors again, so those of the previous run are released before
    // their pointers are replaced.
    SERMAIN_FreeDescriptors(port);

    NTSTATUS status = STATUS_SUCCESS;
    port->DeviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(
        ExAllocatePoolWithTag(g_Ser.PoolType, kPnpDeviceDescriptorSize, kSerPoolTag));
    ULONG received = 0;
    if (port->DeviceDescriptor == NULL)
        status = STATUS_NO_MEMORY;
    else
    {
        RtlZeroMemory(port->DeviceDescriptor, kPnpDeviceDescriptorSize);
        status = PNP_GetDescriptor(PortDevice, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, port->DeviceDescriptor,
                                   kPnpDeviceDescriptorSize, &received);
        if (status == STATUS_DEVICE_NOT_READY)
            PNP_TRACE(port, TRACE_LEVEL_ERROR, "%s: the device is not ready", Tag);
        // The fields used below reach to the end of the 18 bytes, so a shorter answer counts as a
        // failure even though the transfer succeeded.
        if (NT_SUCCESS(status) && received < kPnpDeviceDescriptorSize)
            status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status))
    {
        const USB_DEVICE_DESCRIPTOR* device = port->DeviceDescriptor;
        USBCFG_QueryParentInfo(port->LowerDevice, port->Pdo, g_Ser.PoolType);
        // Both calls need the string indexes from the device descriptor. Their results are
        // ignored, so a device without readable strings is still configured.
        SERPNP_ReadSerialNumber(PortDevice, device->iProduct, kPnpEnglish, 1);
        SERPNP_ReadSerialNumber(PortDevice, device->iSerialNumber, kPnpEnglish, 0);
        port->VendorId = device->idVendor;
        port->ProductId = device->idProduct;
        // Cleared here because SERPNP_SelectConfiguration only adds bits; flags of an earlier
        // device would otherwise stay.
        port->DeviceFlags = 0;
        // The version tests add up: 0x0210 sets only the USB 2 bit, while 0x0300 sets both and
        // gives 0x9.
        if (device->bcdUSB >= kPnpUsb2)
            port->DeviceFlags |= kPnpFlagUsb2;
        if (device->bcdUSB >= kPnpUsb3)
            port->DeviceFlags |= kPnpFlagUsb3;
        if (!USBCFG_ValidateDeviceDescriptor(device))
            status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status))
    {
        // Preset to a failure so that a device reporting no configurations does not count as
        // configured.
        status = STATUS_UNSUCCESSFUL;
        // The first configuration that can be read and selected is used. If none can, the status
        // of the last one tried is returned.
        for (UCHAR index = 0; index < port->DeviceDescriptor->bNumConfigurations; ++index)
        {
            status = SERPNP_ReadConfiguration(PortDevice, index);
            if (NT_SUCCESS(status))
                break;
        }
    }
    if (NT_SUCCESS(status))
    {
        port->DeviceLost = 0;
        port->SurpriseRemoved = 0;
        // The configured bit is set before the feature requests and pipe resets below, and taken
        // back if the resets fail.
        WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) | kSerStateConfigured));
        // The outcome of the two feature requests is not checked here, so a device that refuses
        // them can still start.
        SERREQ_SetVendorFeature(PortDevice, TRUE);
        SERREQ_QueryTrailerFeature(PortDevice);
        for (ULONG attempt = 0; attempt < kPnpResetAttempts; ++attempt)
        {
            // Both pipes must succeed within the same attempt. When the write pipe fails, the next
            // attempt resets the read pipe again as well.
            status = SERREQ_ResetReadPipe(PortDevice, SerResetAndClearStall);
            if (NT_SUCCESS(status))
                status = SERREQ_ResetWritePipe(PortDevice, SerResetAndClearStall);
            if (NT_SUCCESS(status))
                break;
            // There is no pause after the last attempt, as nothing follows it but the failure.
            if (attempt + 1 < kPnpResetAttempts)
            {
                LARGE_INTEGER delay;
                delay.QuadPart = kPnpResetRetryDelay;
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
            }
        }
    }
    if (!NT_SUCCESS(status))
    {
        // The open bit is left alone, because a handle may still be open and its cleanup has to
        // find it.
        WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) & ~(kSerStatePresent | kSerStateConfigured | kSerStateStarted)));
        PNP_TRACE(port, TRACE_LEVEL_ERROR, "%s: configuration failed: 0x%08X", Tag, (unsigned)status);
        return status;
    }
    // These steps run only for a configured device. The interface is enabled last, so whoever is
    // notified of it finds the port set up. The registration result is ignored, since device types
    // other than port and modem get no interface.
    SERUTL_ReadPowerSettings(port);
    SERINT_StartInterruptThread(port);
    SERPNP_RegisterPortInterface(PortDevice);
    return STATUS_SUCCESS;
}

// Reads configuration Index (its head, then the whole of it, both of the same length) and
// selects it. PASSIVE_LEVEL.
NTSTATUS SERPNP_ReadConfiguration(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR Index)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    // The head is read on its own because only its wTotalLength tells how large the buffer for the
    // whole set has to be.
    UCHAR head[kPnpConfigHeaderSize];
    RtlZeroMemory(head, sizeof(head));
    ULONG received = 0;
    NTSTATUS status = PNP_GetDescriptor(PortDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, Index, 0, head, sizeof(head),
                                        &received);
    if (!NT_SUCCESS(status))
        return status;
    const USB_CONFIGURATION_DESCRIPTOR* header = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(head);
    // The count is tested first: fewer than 9 bytes would leave zeros in the head that the device
    // did not send.
    if (received < kPnpConfigHeaderSize || !USBCFG_ValidateConfigDescriptor(header, kPnpSerialInterfaceLimit))
    {
        PNP_TRACE(port, TRACE_LEVEL_ERROR, "configuration %u refused: its head is not valid", (unsigned)Index);
        return STATUS_UNSUCCESSFUL;
    }
    // Saved from the first read. The second read brings its own wTotalLength, and the two are
    // compared below so that a device that changes its answer cannot lead the parsers past the
    // buffer.
    const USHORT total = header->wTotalLength;
    PUSB_CONFIGURATION_DESCRIPTOR descriptor =
        static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(g_Ser.PoolType, total, kSerPoolTag));
    if (descriptor == NULL)
        return STATUS_NO_MEMORY;
    RtlZeroMemory(descriptor, total);
    status = PNP_GetDescriptor(PortDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, Index, 0, descriptor, total, &received);
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(descriptor, kSerPoolTag);
        return status;
    }
    // The whole set must be exactly what its head announced: the parsers follow wTotalLength.
    if (received != total || descriptor->wTotalLength != total ||
        !USBCFG_ValidateConfigDescriptor(descriptor, kPnpSerialInterfaceLimit))
    {
        PNP_TRACE(port, TRACE_LEVEL_ERROR, "configuration %u refused: %u of %u bytes, wTotalLength %u", (unsigned)Index,
                  (unsigned)received, (unsigned)total, (unsigned)descriptor->wTotalLength);
        ExFreePoolWithTag(descriptor, kSerPoolTag);
        return STATUS_UNSUCCESSFUL;
    }
    port->ConfigurationDescriptor = descriptor;
    status = SERPNP_SelectConfiguration(PortDevice, descriptor);
    port->RemoteWakeCapable = 0;
    // Bit 0x20 of bmAttributes announces remote wakeup. The feature is switched off on the device,
    // and RemoteWakeCapable only records that it could be turned on.
    if (NT_SUCCESS(status) && (descriptor->bmAttributes & kPnpRemoteWakeup))
    {
        SERREQ_ClearRemoteWakeup(PortDevice);
        port->RemoteWakeCapable = 1;
    }
    return status;
}

// Chooses the function's interfaces, selects them and takes the pipes, the port kind and the
// feature bytes from them. PASSIVE_LEVEL.
NTSTATUS SERPNP_SelectConfiguration(_In_ PDEVICE_OBJECT PortDevice, _In_ PUSB_CONFIGURATION_DESCRIPTOR Descriptor)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    // Pipe numbers of an earlier configuration must not survive: the code below takes the first
    // matching pipe by testing for kSerNoPipe.
    port->BulkOutPipe = port->BulkInPipe = port->InterruptPipe = port->InterruptPipeIndex = kSerNoPipe;
    port->DataInterface = 0;
    port->TrailerCapability = port->TrailerState = 0;
    // A reused port serves whatever device comes now: no feature of the last one stays.
    port->MdlmFunction = 0;
    port->VendorFeatureCapability = port->VendorFeatureState = 0;
    port->AcmCapability = 0;
    // Frees the interface copies of the last configuration. The duplicate test below also needs
    // the table empty, or an old entry would look like an interface selected twice.
    SERMAIN_FreeInterfaces(port);
    PNP_ReadFunctionalDescriptors(port, Descriptor);

    // One entry more than there are slots. USBD_CreateConfigurationRequestEx takes an entry with a
    // NULL descriptor as the end, and zeroing the list provides it.
    USBD_INTERFACE_LIST_ENTRY list[kSerInterfaceSlots + 1];
    RtlZeroMemory(list, sizeof(list));
    ULONG count = 0;
    BOOLEAN dataAlternate = FALSE;
    PVOID start = Descriptor;
    for (ULONG found = 0;; ++found)
    {
        // With -1 for each criterion, this returns the next interface descriptor from start on,
        // whatever its number, alternate setting or class.
        PUSB_INTERFACE_DESCRIPTOR iface = USBD_ParseConfigurationDescriptorEx(Descriptor, start, -1, -1, -1, -1, -1);
        if (iface == NULL)
            break;
        // The next search begins behind this descriptor. At least one byte is added, or a length
        // of 0 would find the same descriptor for ever.
        start = reinterpret_cast<PUCHAR>(iface) + (iface->bLength != 0 ? iface->bLength : 1);
        if (iface->bInterfaceNumber >= kSerInterfaceSlots)
        {
            // The interface table holds interface numbers 0 to 15 only.
            PNP_TRACE(port, TRACE_LEVEL_ERROR, "interface %u is beyond the table", (unsigned)iface->bInterfaceNumber);
            return STATUS_UNSUCCESSFUL;
        }
        BOOLEAN record = TRUE;
        BOOLEAN replace = FALSE;
        if (found == 0 && iface->bInterfaceClass == kPnpClassComm && iface->bInterfaceSubClass == kPnpSubclassDataAlternate &&
            iface->bAlternateSetting == 0 && iface->bNumEndpoints == 0)
        {
            // This first interface is itself recorded and changes how the rest are chosen.
            // Example: interface 0 with class 0x02, subclass 0x0B; interface 1 setting 0, skipped;
            // interface 1 setting 1 with class 0x0A, recorded. The list then holds two entries.
            dataAlternate = TRUE;
        }
        else if (dataAlternate)
        {
            // In this mode setting 0 is passed over, and an accepted alternate setting is
            // appended. It replaces nothing, because the entry before it is a different interface.
            record = (BOOLEAN)(iface->bAlternateSetting != 0 && iface->bInterfaceClass == kPnpClassData &&
                               iface->bInterfaceSubClass == 0 && iface->bInterfaceProtocol == 0);
            if (record)
                port->DeviceFlags |= kPnpFlagAlternate;
        }
        else if (iface->bAlternateSetting != 0 && iface->bNumEndpoints >= 1)
        {
            // An alternate setting with endpoints takes the place of the entry recorded last,
            // which relies on settings following their interface in the descriptor. Interface 0
            // setting 0 and then setting 1 with three endpoints leave one entry, for setting 1.
            replace = (BOOLEAN)(count > 0);
            port->DeviceFlags |= kPnpFlagAlternate;
        }
        if (!record)
            continue;
        if (replace)
        {
            list[count - 1].InterfaceDescriptor = iface;
        }
        else
        {
            // At most one entry fewer than there are slots is accepted, which leaves the
            // terminating entry untouched.
            if (count + 1 >= kSerInterfaceSlots)
                return STATUS_UNSUCCESSFUL;
            list[count++].InterfaceDescriptor = iface;
        }
        // Number, setting, class and protocol take one byte each: interface 1, setting 0, class
        // 0xFF, protocol 0x10 gives 0x0100FF10. Each recorded interface overwrites the value, so
        // the last one remains.
        port->DeviceProtocol = (ULONG)iface->bInterfaceNumber << 24 | (ULONG)iface->bAlternateSetting << 16 |
                               (ULONG)iface->bInterfaceClass << 8 | iface->bInterfaceProtocol;
        USBCFG_StoreDeviceProtocol(port->Pdo, port->DeviceProtocol);
    }

    PURB urb = USBD_CreateConfigurationRequestEx(Descriptor, list);
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    ULONG pipes = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i)
    {
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        // The call above fills in Interface for each list entry, pointing into the URB. The
        // pointers are therefore valid only until the URB is freed.
        if (info == NULL)
        {
            status = STATUS_NO_MEMORY;
            break;
        }
        const PUSB_INTERFACE_DESCRIPTOR iface = list[i].InterfaceDescriptor;
        // The URB arrives with a default transfer size for each pipe; it is replaced before the
        // URB is sent, since the bus driver reads it while selecting.
        for (ULONG p = 0; p < info->NumberOfPipes; ++p)
            info->Pipes[p].MaximumTransferSize = kPnpPipeTransferSize;
        info->Length = (USHORT)GET_USBD_INTERFACE_SIZE(iface->bNumEndpoints);
        info->InterfaceNumber = iface->bInterfaceNumber;
        info->AlternateSetting = iface->bAlternateSetting;
        pipes += iface->bNumEndpoints;
        // The loop ends through its status test, so nothing is sent to the device. Interfaces with
        // 3, 2 and 4 endpoints add up to 9 and are refused.
        if (pipes > kPnpMaxPipes)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
    {
        status = SERREQ_SubmitUrbSync(PortDevice, urb);
        if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status))
            status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status))
    {
        port->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        // Bounded by the number of interfaces the configuration announces as well as by the list.
        const ULONG copies = count < Descriptor->bNumInterfaces ? count : Descriptor->bNumInterfaces;
        for (ULONG i = 0; i < copies && NT_SUCCESS(status); ++i)
        {
            const PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
            if (port->Interfaces[info->InterfaceNumber] != NULL)
            {
                // One interface selected twice: the pipes of the two would be mixed up.
                PNP_TRACE(port, TRACE_LEVEL_ERROR, "interface %u selected twice", (unsigned)info->InterfaceNumber);
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            // The port needs its own copy, with the pipe handles the bus driver filled in, because
            // the URB is freed at the end of this function.
            PUSBD_INTERFACE_INFORMATION copy =
                static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(g_Ser.PoolType, info->Length, kSerPoolTag));
            if (copy == NULL)
            {
                status = STATUS_NO_MEMORY;
                break;
            }
            RtlCopyMemory(copy, info, info->Length);
            // Stored at once, so SERMAIN_FreeInterfaces finds the copy if a later interface fails.
            port->Interfaces[info->InterfaceNumber] = copy;
            for (UCHAR p = 0; p < copy->NumberOfPipes; ++p)
            {
                const USBD_PIPE_INFORMATION& pipe = copy->Pipes[p];
                const BOOLEAN in = (BOOLEAN)USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress);
                if (pipe.PipeType == UsbdPipeTypeBulk && !in)
                {
                    port->WriteUnit = port->Settings.WriteUnit;
                    port->BulkOutPacketSize = pipe.MaximumPacketSize;
                    // A small read must hold at least one packet, so a size of 64 becomes 512 when
                    // the packets are 512 bytes. A larger configured size is kept.
                    if (port->SmallReadSize < pipe.MaximumPacketSize)
                        port->SmallReadSize = pipe.MaximumPacketSize;
                    // The first bulk-OUT pipe found decides which interface carries the data. The
                    // number stored is the pipe's index within that interface and not its endpoint
                    // address.
                    if (port->BulkOutPipe == kSerNoPipe)
                    {
                        port->DataInterface = copy->InterfaceNumber;
                        port->BulkOutPipe = p;
                    }
                }
                else if (pipe.PipeType == UsbdPipeTypeInterrupt && in && port->InterruptPipeIndex == kSerNoPipe)
                {
                    // Only the first interrupt-IN pipe is taken, and its interface becomes the
                    // control interface, which may differ from the data interface.
                    port->ControlInterface = copy->InterfaceNumber;
                    port->InterruptPipeIndex = p;
                    port->InterruptPipe = p;
                }
            }
        }
        // The engines use the bulk-IN pipe inside the data interface, beside its bulk-OUT pipe.
        const PUSBD_INTERFACE_INFORMATION data =
            port->BulkOutPipe != kSerNoPipe ? port->Interfaces[port->DataInterface] : NULL;
        // The search is limited to the data interface because BulkInPipe is an index into that
        // interface's pipes; an index from another interface would name the wrong pipe.
        for (UCHAR p = 0; data != NULL && p < data->NumberOfPipes; ++p)
        {
            if (data->Pipes[p].PipeType == UsbdPipeTypeBulk && USB_ENDPOINT_DIRECTION_IN(data->Pipes[p].EndpointAddress))
            {
                port->BulkInPipe = p;
                break;
            }
        }
        if (port->BulkOutPipe == kSerNoPipe)
        {
            // Without a bulk-OUT pipe, a bulk-IN pipe anywhere still makes the port unusable.
            for (const PUSBD_INTERFACE_INFORMATION info : port->Interfaces)
                for (UCHAR p = 0; info != NULL && p < info->NumberOfPipes; ++p)
                    if (info->Pipes[p].PipeType == UsbdPipeTypeBulk && port->BulkInPipe == kSerNoPipe &&
                        USB_ENDPOINT_DIRECTION_IN(info->Pipes[p].EndpointAddress))
                        port->BulkInPipe = p;
        }
    }
    // The USB library allocated the URB without this driver's tag, hence the untagged free. The
    // interface information in the list is gone with it.
    ExFreePool(urb);
    if (port->BulkOutPacketSize == kPnpHighSpeedPacket)
        port->DeviceFlags |= kPnpFlagBulkOut512;
    if (!NT_SUCCESS(status))
    {
        // Copies stored before the failure are released, so a failed selection leaves no
        // interfaces behind.
        SERMAIN_FreeInterfaces(port);
        return status;
    }

    // From here on the port kind depends on these three facts alone: both bulk pipes make a usable
    // port, no pipes at all are accepted, and every other mix is refused.
    const BOOLEAN in = (BOOLEAN)(port->BulkInPipe != kSerNoPipe);
    const BOOLEAN out = (BOOLEAN)(port->BulkOutPipe != kSerNoPipe);
    const BOOLEAN interrupt = (BOOLEAN)(port->InterruptPipe != kSerNoPipe);
    if (in && out)
    {
        port->PortKind = interrupt ? SerPortCdc : SerPortBulkOnly;
        // Only a write unit still at 256 is raised to 2048. A registry choice such as 1024 stays,
        // but one that happens to equal 256 is raised as well.
        if (!interrupt && port->WriteUnit == kPnpWriteUnitDefault)
            port->WriteUnit = kPnpBulkOnlyWriteUnit;
        port->SuspendWhileOpen = USBUTL_IsUsb2HighSpeedOnly(port->DeviceFlags);
        // A packet size of 0 describes a pipe that cannot carry data, so the selection is refused
        // although both pipes exist.
        if (port->BulkOutPacketSize == 0)
        {
            SERMAIN_FreeInterfaces(port);
            return STATUS_UNSUCCESSFUL;
        }
    }
    else if (!in && !out && !interrupt)
    {
        // A configuration without such pipes still counts as success, and the caller goes on with
        // the start.
        port->PortKind = SerPortNoPipes;
    }
    else
    {
        // Examples are a bulk-IN pipe without a bulk-OUT pipe, or an interrupt pipe alone.
        port->PortKind = SerPortUnusable;
        SERMAIN_FreeInterfaces(port);
        PNP_TRACE(port, TRACE_LEVEL_ERROR, "unusable pipes: bulk IN %u, bulk OUT %u, interrupt %u", (unsigned)in,
                  (unsigned)out, (unsigned)interrupt);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PNP_TRACE(port, TRACE_LEVEL_INFORMATION,
              "configured: version %s, driver 2.1.3.1, kind %u, data interface %u, control interface %u, pipes "
              "out %u in %u interrupt %u, flags 0x%02X, transfer %u, write unit %u, aggregation %u/%u/%u",
              port->Settings.DriverVersion, (unsigned)port->PortKind, (unsigned)port->DataInterface,
              (unsigned)port->ControlInterface, (unsigned)port->BulkOutPipe, (unsigned)port->BulkInPipe,
              (unsigned)port->InterruptPipe, (unsigned)port->DeviceFlags, (unsigned)port->TransferSize,
              (unsigned)port->WriteUnit, (unsigned)port->AggregationEnabled, (unsigned)port->AggregationTime,
              (unsigned)port->AggregationSize);
    return STATUS_SUCCESS;
}

// Reads a string descriptor and stores the serial number it holds (mode 1: the "_SN:" part of
// the product string; mode 0: the whole serial-number string), or deletes the value when there is
// none. Returns the status of opening the driver key. PASSIVE_LEVEL.
NTSTATUS SERPNP_ReadSerialNumber(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR Index, _In_ USHORT Language, _In_ ULONG Mode)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    // Stays NULL unless a number is found. It later points into port->StringDescriptor, so it has
    // to be written to the registry before the next call reuses that buffer.
    const UCHAR* value = NULL;
    ULONG valueLength = 0;
    // Index 0 means that the device has no such string. Nothing is requested then, and the
    // registry value is deleted below.
    if (Index != 0)
    {
        RtlZeroMemory(port->StringDescriptor, sizeof(port->StringDescriptor));
        ULONG received = 0;
        NTSTATUS status = PNP_GetDescriptor(PortDevice, kPnpStringDescriptorType, Index, Language, port->StringDescriptor,
                                            kPnpStringBytesFirst, &received);
        // Two bytes are the descriptor's header, and only its first byte is needed here. Nothing
        // shorter can give the length for the second request.
        if (NT_SUCCESS(status) && received >= 2)
        {
            const UCHAR length = port->StringDescriptor[0];
            status = PNP_GetDescriptor(PortDevice, kPnpStringDescriptorType, Index, Language, port->StringDescriptor,
                                       length, &received);
            // Clears what the first request left, so no half-read descriptor stays in the port.
            if (!NT_SUCCESS(status))
                RtlZeroMemory(port->StringDescriptor, sizeof(port->StringDescriptor));
        }
        else
        {
            status = STATUS_UNSUCCESSFUL;
        }
        if (NT_SUCCESS(status))
        {
            // The text is what both bLength and the transfer cover.
            ULONG length = port->StringDescriptor[0] < received ? port->StringDescriptor[0] : received;
            // The two header bytes are not text. A descriptor of 2 bytes or less gives an empty
            // text, which ends in deleting the value.
            const ULONG textLength = length >= 3 ? length - 2 : 0;
            const UCHAR* text = port->StringDescriptor + 2;
            SERUTL_HexDump(text, textLength, textLength, "SerialNumber", port, kVtTraceUsb, TRACE_LEVEL_VERBOSE);
            if (Mode == 1)
            {
                // The bound keeps the whole 8-byte mark inside the text, so the comparison does
                // not read past what was received.
                for (ULONG i = 0; i + sizeof(kPnpSerialMark) <= textLength; ++i)
                {
                    if (RtlCompareMemory(text + i, kPnpSerialMark, sizeof(kPnpSerialMark)) != sizeof(kPnpSerialMark))
                        continue;
                    value = text + i + sizeof(kPnpSerialMark);
                    const ULONG rest = textLength - i - (ULONG)sizeof(kPnpSerialMark);
                    // The number ends at a space, an underscore or the end of the text. In
                    // "Modem_SN:12AB_X" the mark starts at byte 10, the value at byte 18, and 8
                    // bytes are taken.
                    while (valueLength + 2 <= rest)
                    {
                        const WCHAR c = (WCHAR)(value[valueLength] | value[valueLength + 1] << 8);
                        if (c == u' ' || c == u'_')
                            break;
                        valueLength += 2;
                    }
                    // Only the first mark counts. If nothing follows it, the length stays 0 and
                    // the registry value is deleted.
                    break;
                }
            }
            else
            {
                value = text;
                valueLength = textLength;
            }
        }
    }
    // Reached also when the string could not be read. That failure is not returned; it shows only
    // as a deleted value.
    HANDLE key = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(port->Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Mode == 1 ? kPnpBsbSerialNumber : kPnpSerialNumber);
    // Deleting matters as much as writing: a number stored by an earlier start would otherwise be
    // taken for that of the present device.
    if (value != NULL && valueLength > 0)
        ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<UCHAR*>(value), valueLength);
    else
        ZwDeleteValueKey(key, &name);
    ZwClose(key);
    return status;
}

// Registers and enables the COM-port or modem device interface. PASSIVE_LEVEL.
NTSTATUS SERPNP_RegisterPortInterface(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const GUID* guid = NULL;
    if (port->DeviceType == FILE_DEVICE_SERIAL_PORT)
        guid = &kPnpComPortInterface;
    else if (port->DeviceType == kPnpDeviceTypeModem)
        guid = &kPnpModemInterface;
    else
        return STATUS_UNSUCCESSFUL;
    // Registering allocates a new link name, so the one from an earlier start is released first.
    if (port->InterfaceLinkName.Buffer != NULL)
        RtlFreeUnicodeString(&port->InterfaceLinkName);
    NTSTATUS status = IoRegisterDeviceInterface(port->Pdo, guid, NULL, &port->InterfaceLinkName);
    if (!NT_SUCCESS(status))
        return status;
    // Until it is enabled, the interface is registered but not announced. The link name is kept in
    // the port for later calls.
    return IoSetDeviceInterfaceState(&port->InterfaceLinkName, TRUE);
}

// ---------------------------------------------------------------------------------------------
// Diagnostics peer record

// Sends the peer record when the port's friendly name (or description) names it a diagnostics
// port. PASSIVE_LEVEL.
NTSTATUS SERPNP_CheckDiagnosticsPort(_Inout_ PortDeviceExtension* Port)
{
    // One block holds two areas: the name as the system returned it and, 1024 bytes further on,
    // the copy that is changed for the search. The two extra bytes leave room behind the copy.
    UCHAR* name = static_cast<UCHAR*>(ExAllocatePoolWithTag(g_Ser.PoolType, 2 * kPnpPeerNameSize + 2, kSerPoolTag));
    if (name == NULL)
        return STATUS_NO_MEMORY;
    RtlZeroMemory(name, 2 * kPnpPeerNameSize + 2);
    UCHAR* copy = name + kPnpPeerNameSize;
    ULONG length = 0;
    NTSTATUS status = IoGetDeviceProperty(Port->Pdo, DevicePropertyFriendlyName, kPnpPeerNameSize, name, &length);
    if (!NT_SUCCESS(status))
    {
        // The first call may have left part of a name behind, so the area is cleared before the
        // description is read into it.
        RtlZeroMemory(name, kPnpPeerNameSize);
        status = IoGetDeviceProperty(Port->Pdo, DevicePropertyDeviceDescription, kPnpPeerNameSize, name, &length);
    }
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(name, kSerPoolTag);
        return status;
    }
    if (length > kPnpPeerNameSize)
        length = kPnpPeerNameSize;
    const ULONG examined = length < kPnpPeerExamined ? length : kPnpPeerExamined;
    // The search works on a copy because the record has to carry the name with its zero bytes
    // intact.
    RtlCopyMemory(copy, name, examined);
    for (ULONG i = 0; i < examined; ++i)
        if (copy[i] == 0)
            copy[i] = ' ';
    copy[examined] = 0;
    const ULONG markLength = sizeof(kPnpDiagnosticsMark) - 1;
    BOOLEAN found = FALSE;
    // Moves on byte by byte and stops at the first match. The mark may stand anywhere in the name,
    // so "USB Diagnostics (COM5)" is found, with the match at byte 8.
    for (ULONG i = 0; i + markLength <= examined && !found; ++i)
        found = (BOOLEAN)(RtlCompareMemory(copy + i, kPnpDiagnosticsMark, markLength) == markLength);
    // A port that is not a diagnostics port is a success with nothing sent.
    status = found ? SERPNP_SendPeerInfo(Port, IOCTL_VTDEV_SET_PEER_INFO, name, length) : STATUS_SUCCESS;
    ExFreePoolWithTag(name, kSerPoolTag);
    return status;
}

// Builds the peer record {1, N, P, name, port name} and sends it down the port's stack to the
// filter; waits for it. PASSIVE_LEVEL.
NTSTATUS SERPNP_SendPeerInfo(_Inout_ PortDeviceExtension* Port, _In_ ULONG IoControlCode,
                             _In_reads_bytes_(NameLength) const VOID* Name, _In_ ULONG NameLength)
{
    // The port name goes into the record without its terminator; the receiver has to use the
    // lengths in the head to tell the two names apart.
    const ULONG portLength = (ULONG)strlen(Port->PortNameA);
    const ULONG recordLength = (ULONG)sizeof(PeerInfo) + NameLength + portLength;
    // Checked before anything is allocated or copied, so the three copies below stay within the
    // 4096 bytes.
    if (recordLength > kPnpPeerBufferSize)
        return STATUS_BUFFER_OVERFLOW;
    PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Ser.PoolType, kPnpPeerBufferSize, kSerPoolTag));
    if (buffer == NULL)
        return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(buffer, kPnpPeerBufferSize);
    PeerInfo head;
    head.Kind = kPnpPeerKind;
    head.NameLength = (USHORT)NameLength;
    head.PortNameLength = (USHORT)portLength;
    // The record is packed without gaps: the head, the name directly behind it, and then the port
    // name at sizeof(head) + NameLength.
    RtlCopyMemory(buffer, &head, sizeof(head));
    RtlCopyMemory(buffer + sizeof(head), Name, NameLength);
    RtlCopyMemory(buffer + sizeof(head) + NameLength, Port->PortNameA, portLength);
    SERUTL_HexDump(buffer, recordLength, recordLength, "PeerInfo", Port, kVtTraceControl, TRACE_LEVEL_VERBOSE);
    ULONG_PTR information = 0;
    // Only recordLength bytes are passed, not the whole buffer. The buffer is freed right after,
    // so the call must have finished with it when it returns.
    NTSTATUS status =
        USBCFG_SendLowerIoctl(Port->LowerDevice, IoControlCode, buffer, recordLength, 0, &information, NULL);
    ExFreePoolWithTag(buffer, kSerPoolTag);
    PNP_TRACE(Port, TRACE_LEVEL_INFORMATION, "peer record of %u bytes sent: 0x%08X", (unsigned)recordLength,
              (unsigned)status);
    return status;
}

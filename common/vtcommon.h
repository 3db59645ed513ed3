// Routines linked into more than one driver: the completion routine of synchronous requests, the
// fixed-time sleep, and the registry value readers. Each runs on what its caller passes; none
// keeps state of its own.
#pragma once

#include <usb.h>
#include <wdm.h>
#include <wpptrace.h>

// Completion routine of a request its sender waits for: sets the event passed as Context and
// returns STATUS_MORE_PROCESSING_REQUIRED, so the sender keeps the IRP and completes or frees it
// itself. Any IRQL up to DISPATCH_LEVEL.
IO_COMPLETION_ROUTINE USBREQ_SyncCompletion;

// Sleeps for RelativeTime (100 ns units, negative) on the caller's private sleep event, an event
// of its device extension that nothing else sets: clears it, waits on it with that time-out and
// clears it again. PASSIVE_LEVEL; cannot fail.
void USBUTL_Sleep(_Inout_ PKEVENT SleepEvent, _In_ LONGLONG RelativeTime);

// Reads a registry value as KEY_VALUE_FULL_INFORMATION into a pool block of PoolType (tagged with
// PoolTag, or untagged when PoolTag is 0) that starts at 24 bytes and grows to the size the query
// reports, as often as it asks for more. On success *Information is the record and the caller frees
// it with ExFreePool; on failure it is NULL and nothing stays allocated (STATUS_NO_MEMORY when an
// allocation fails). PASSIVE_LEVEL.
NTSTATUS SERUTL_QueryRegistryValue(_In_ HANDLE KeyHandle, _In_z_ PCWSTR ValueName, _In_ POOL_TYPE PoolType,
                                   _In_ ULONG PoolTag,
                                   _Outptr_result_maybenull_ PKEY_VALUE_FULL_INFORMATION* Information);

// Reads a value through SERUTL_QueryRegistryValue and stores its first four data bytes in *Value,
// whatever the value's type (a value of fewer than four bytes is zero-filled behind its data).
// Returns the query's status; *Value is untouched on failure. PASSIVE_LEVEL.
NTSTATUS SERUTL_QueryRegistryDword(_In_ HANDLE KeyHandle, _In_z_ PCWSTR ValueName, _In_ POOL_TYPE PoolType,
                                   _In_ ULONG PoolTag, _Out_ PULONG Value);

// ---------------------------------------------------------------------------------------------
// USB device routines the network and serial drivers share. Each works on what its caller passes
// (the function's PDO, its lower device, the descriptors it read); none keeps state of its own.

// Completion routine of a request sent to the lower driver with the IRP's UserEvent set: sets that
// event and returns STATUS_MORE_PROCESSING_REQUIRED; the sender frees the IRP. Any IRQL up to
// DISPATCH_LEVEL.
IO_COMPLETION_ROUTINE USBCFG_LowerIrpComplete;

// Asks the composite filter below LowerDevice for the composite device's friendly name
// (IOCTL_VTDEV_GET_PARENT_NAME, 1024-byte answer buffer from PoolType, waited for without
// time-out) and stores it as VTDeviceParent in Pdo's driver key, or deletes that value when the
// answer has no bytes. Returns the request's status; STATUS_UNSUCCESSFUL when no IRP or buffer
// can be allocated (then nothing is written). PASSIVE_LEVEL.
NTSTATUS USBCFG_QueryParentInfo(_In_ PDEVICE_OBJECT LowerDevice, _In_ PDEVICE_OBJECT Pdo,
                                _In_ POOL_TYPE PoolType);

// Sends a METHOD_BUFFERED I/O control with Buffer as its system buffer down to LowerDevice (an
// IRP of its stack size + 2, completed through USBCFG_LowerIrpComplete) and waits for it without
// time-out. Returns the IRP's status and *Information its byte count; STATUS_UNSUCCESSFUL with
// *Sent FALSE when no IRP can be allocated. PASSIVE_LEVEL.
NTSTATUS USBCFG_SendLowerIoctl(_In_ PDEVICE_OBJECT LowerDevice, _In_ ULONG IoControlCode, _Inout_opt_ PVOID Buffer,
                               _In_ ULONG InputLength, _In_ ULONG OutputLength, _Out_ PULONG_PTR Information,
                               _Out_opt_ PBOOLEAN Sent);

// Writes ByteCount bytes of Buffer as the REG_SZ VTDeviceParent of Pdo's driver key (as given, no
// terminator added), or deletes the value when ByteCount is 0. Returns the open or write status.
// PASSIVE_LEVEL.
NTSTATUS USBCFG_StoreParentInfo(_In_ PDEVICE_OBJECT Pdo, _In_reads_bytes_opt_(ByteCount) const VOID* Buffer,
                                _In_ ULONG ByteCount);

// Writes the REG_DWORD VTDeviceStamp (1 when Flag is 1, else 0) into Pdo's driver key, opened and
// closed here when KeyHandle is NULL. Fails only when the key cannot be opened. PASSIVE_LEVEL.
NTSTATUS USBCFG_StampDevice(_In_ PDEVICE_OBJECT Pdo, _In_opt_ HANDLE KeyHandle, _In_ ULONG Flag);

// Writes the REG_DWORD VTDeviceProtocol into Pdo's driver key. Returns the open or write status.
// PASSIVE_LEVEL.
NTSTATUS USBCFG_StoreDeviceProtocol(_In_ PDEVICE_OBJECT Pdo, _In_ ULONG Value);

// TRUE for a device descriptor with bLength not 0, bDescriptorType 1 and a bMaxPacketSize0 the
// bus allows: 9 from bcdUSB 3.00 on, else 8, 16, 32 or 64. Any IRQL.
BOOLEAN USBCFG_ValidateDeviceDescriptor(_In_ const USB_DEVICE_DESCRIPTOR* Descriptor);

// TRUE for a 9-byte configuration header with bLength 1 to 9, wTotalLength of at least 9,
// bNumInterfaces below InterfaceLimit (255 for the network driver, 16 for the serial driver) and
// bDescriptorType 2. Any IRQL.
BOOLEAN USBCFG_ValidateConfigDescriptor(_In_ const USB_CONFIGURATION_DESCRIPTOR* Header,
                                        _In_ ULONG InterfaceLimit);

// In a kept DEVICE_CAPABILITIES: S0 maps to D0, and when S1, S2 or S3 maps to no state or to D0,
// S1 to S5 all map to D3. Any IRQL.
void USBPWR_FixPowerMapping(_Inout_ PDEVICE_CAPABILITIES Capabilities);

// 3 when WDM 6.0 is available, 2 for 1.32, 1 for 1.16, else 0. PASSIVE_LEVEL.
USHORT USBPWR_DetectWdmLevel(void);

// Gives String a buffer of ByteCount bytes from PoolType (tag "VTDM", not zeroed) and sets its
// MaximumLength, leaving Length alone. STATUS_NO_MEMORY when none (the buffer stays empty); Label
// names the string in traces. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBUTL_AllocStringBuffer(_Inout_ PUNICODE_STRING String, _In_ USHORT ByteCount, _In_z_ PCSTR Label,
                                  _In_ POOL_TYPE PoolType);

// Stores Status and Information in the IRP and completes it without a priority boost; returns
// Status. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBUTL_CompleteIrpStatusNoTrace(_Inout_ PIRP Irp, _In_ NTSTATUS Status, _In_ ULONG_PTR Information);

// TRUE when the speed flags are exactly 3, 5 or 7: a USB 2.0 device (bcdUSB 0x0200) that took an
// alternate setting or moves 512-byte bulk-OUT packets, and nothing else. Any IRQL.
BOOLEAN USBUTL_IsUsb2HighSpeedOnly(_In_ UCHAR SpeedFlags);

// ---------------------------------------------------------------------------------------------
// Trace hex dump and traffic log records, one format in every driver.

// Takes one finished message of a hex dump: Text at Level under TraceFlag.
typedef void USBUTL_DUMP_EMIT(_In_opt_ PVOID Context, _In_ ULONG TraceFlag, _In_ UCHAR Level, _In_z_ PCSTR Text);

// Builds the hex dump of min(Length, SecondLength) bytes of Data under Label and hands it to Emit
// message by message: "\r\n\t   --- <Label> DATA shown/SecondLength BYTES ---\r\n" with the first
// line, then each further line of 16 bytes ("  %04u:  ", "%02X " with two extra spaces after the
// eighth, " |  " and the printable image, CR LF; an extra CR LF after every 64th byte), all at
// level 6; a short last line is padded to the '|' column and carries the end text
// "\t   --- <Label> END OF DATA BYTES(shown/SecondLengthB) ---\n" (level 6); after whole lines, or
// when nothing is shown, the end text "\r\n\t   --- <Label> END OF DATA BYTES(...) ---\n" comes
// alone, at TraceLevel. The work buffer (5 x shown + 360 bytes, at least 1280) comes from PoolType
// with PoolTag (untagged when 0); without it nothing is written. Data may be NULL only when
// nothing is shown. Any IRQL up to DISPATCH_LEVEL; no lock.
void USBUTL_FormatHexDump(_In_reads_bytes_opt_(Length) const VOID* Data, _In_ ULONG Length, _In_ ULONG SecondLength,
                          _In_z_ PCSTR Label, _In_ ULONG TraceFlag, _In_ UCHAR TraceLevel, _In_ POOL_TYPE PoolType,
                          _In_ ULONG PoolTag, _In_ USBUTL_DUMP_EMIT* Emit, _In_opt_ PVOID Context);
constexpr ULONG kUsbDumpPoolTag = 'MDTV'; // "VTDM"

// The same dump written straight into the trace under FileId, every message at TraceFlag and
// TraceLevel: the smaller of MostBytes and Total bytes of Data (none when Data is NULL) are shown.
// The caller has checked its own trace switch. Any IRQL up to DISPATCH_LEVEL.
void USBUTL_EmitHexDump(_In_reads_bytes_opt_(Total) const VOID* Data, _In_ ULONG MostBytes, _In_ ULONG Total,
                        _In_z_ PCSTR Label, _In_ ULONG FileId, _In_ ULONG TraceFlag, _In_ UCHAR TraceLevel,
                        _In_ POOL_TYPE PoolType, _In_ ULONG PoolTag);

// Record types of an Rx/Tx log file.
enum LogRecordType : UCHAR
{
    LogRecordRxData = 0,
    LogRecordTxData = 1,
    LogRecordTxMdlData = 2,
    LogRecordRxStatus = 3,
    LogRecordTxStatus = 4,
    LogRecordOverlapBase = 5, // data types 0..2 written while another record of the direction runs
    LogRecordClosed = 9,
    LogRecordStopRequested = 10,
};
constexpr ULONG kUsbLogRecordHeaderSize = 13; // 64-bit time, type, 32-bit length

// One direction's record counters: records begun and records finished.
struct LogRecordCounters
{
    LONG Begun;
    LONG Finished;
};

// Appends one LogFileRecord (8-byte system time, 1-byte type, 4-byte length, the data) at the
// file's current position. Nothing, and success, when LoggingOn is 0 or File is NULL;
// STATUS_CANCELLED above PASSIVE_LEVEL. A data record (type 0..2) that starts while another record
// of the same direction has begun and not finished is written as type 5..7. Returns the status of
// the last write. PASSIVE_LEVEL.
NTSTATUS USBUTL_WriteLogRecord(_In_ UCHAR LoggingOn, _In_opt_ HANDLE File, _Inout_ LogRecordCounters* Counters,
                               _In_reads_bytes_opt_(Length) const VOID* Data, _In_ ULONG Length,
                               _In_ UCHAR RecordType);

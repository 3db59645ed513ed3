// The network driver's transport device: the unnamed device object each adapter reaches the modem's
// USB data function through, its extension record (the one record of the USB transport), its
// private dispatch table, the driver-wide transport state and settings, and the routines of the
// transport layer that other files and the miniport call.
//
// Other areas of the transport (dispatch thread, control channel, interrupt pipe, power, log files,
// read and write engines) add their fields to the groups below; only the groups, the widths and the
// sizes asserted here are fixed.
#pragma once

#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <wdm.h>

#include "../miniport/mpadapter.h"
#include "vtrecords.h"

// ---------------------------------------------------------------------------------------------
// Constants

// Pool tags, as they read in memory.
constexpr ULONG kUsbPoolTag = 'MDTV';     // "VTDM": descriptors, URBs, buffers of the layer
constexpr ULONG kUsbRawPoolTag = 'XUMR';  // "RMUX": FDO list nodes, raw write buffers

constexpr UCHAR kUsbNoPipe = 255;            // pipe index or interface number: none
constexpr ULONG kUsbInterfaceSlots = 255;    // interface copies, indexed by bInterfaceNumber 0..254
constexpr ULONG kUsbStringBufferSize = 256;
constexpr ULONG kUsbTraceLabelSize = 16;     // 15 characters and the terminator
constexpr ULONG kUsbTransportLabelSize = 255;
constexpr ULONG kUsbDeaggregationSize = 4146;
constexpr ULONG kUsbMaxFrameSize = 1514;
constexpr ULONG kUsbPendingPowerRecords = 4;
constexpr ULONG kUsbInterruptWaitSlots = 13;
constexpr ULONG kUsbDispatchWaitSlots = 17;
constexpr ULONG kUsbFeatureCount = 3;        // vendor features 0 (downlink TLP), 1 and 2

// Device state word.
constexpr USHORT kUsbStateStarted = 0x0001;
constexpr USHORT kUsbStateReady = 0x0004;
constexpr USHORT kUsbStateRemovalPending = 0x0010;
constexpr USHORT kUsbStateOpen = 0x0040;
constexpr USHORT kUsbStateRemoved = 0x0100;
constexpr USHORT kUsbStateUsable = kUsbStateStarted | kUsbStateReady;

// Device type: how the function's pipes can be used.
enum UsbDeviceType : UCHAR {
    UsbDeviceUnusable = 0,
    UsbDeviceBulkAndInterrupt = 1,
    UsbDeviceBulkOnly = 2,
};

// Speed flags.
constexpr UCHAR kUsbSpeedUsb2 = 0x1;          // bcdUSB is exactly 0x0200
constexpr UCHAR kUsbSpeedAlternate = 0x2;     // an alternate setting was taken
constexpr UCHAR kUsbSpeedBulkOut512 = 0x4;    // the bulk-OUT pipe moves 512-byte packets
constexpr UCHAR kUsbSpeedUsb3 = 0x8;          // bcdUSB is 0x0300 or higher

// VTDriverConfig bits that the transport acts on.
constexpr ULONG kUsbConfigErrorTolerance = 0x00000002;
constexpr ULONG kUsbConfigNoTimeout = 0x00001000;
constexpr ULONG kUsbConfigLogging = 0x80000000;

// Power states as the layer numbers them.
constexpr ULONG kUsbSystemWorking = 1; // S0 .. 6 = S5
constexpr ULONG kUsbDeviceD0 = 1;      // D0 .. 4 = D3
constexpr ULONG kUsbSleepingState = 3; // above this: S3 or deeper, or D3

// ---------------------------------------------------------------------------------------------
// Transport settings

// The transport's registry values, read by index through the adapter's NDIS configuration.
enum TransportKeyword : ULONG {
    TransportKeywordDriverVersion = 0,
    TransportKeywordConfig = 1,
    TransportKeywordLoggingDirectory = 2,
    TransportKeywordRetriesOnError = 3,
    TransportKeywordMaxPipeXferSize = 4,
    TransportKeywordL2Buffers = 5,
    TransportKeywordDebugMask = 6,
    TransportKeywordResident = 7,
    TransportKeywordWriteUnit = 8,
    TransportKeywordControlFile = 9,
    TransportKeywordThreadPriority = 10,
    TransportKeywordCount = 11,
};

inline constexpr PCWSTR TransportKeywordTable[TransportKeywordCount] = {
    u"DriverVersion",        u"VTDriverConfig",      u"VTDriverLoggingDirectory", u"VTDriverRetriesOnError",
    u"VTDriverMaxPipeXferSize", u"VTDriverL2Buffers", u"VTDriverDebugMask",       u"VTDriverResident",
    u"VTDriverWriteUnit",    u"VTDeviceControlFile", u"VTDriverThreadPriority",
};

// Defaults and ranges of the values.
constexpr ULONG kUsbDefaultRetries = 500;
constexpr ULONG kUsbMinRetries = 6;
constexpr ULONG kUsbMaxRetries = 1000;
constexpr ULONG kUsbDefaultTransferSize = 4146;
constexpr ULONG kUsbMinTransferSize = 4146;
constexpr ULONG kUsbMaxTransferSize = 65536;
constexpr ULONG kUsbDefaultRingSize = 8;
constexpr ULONG kUsbMinRingSize = 2;
constexpr ULONG kUsbMaxRingSize = 100;
constexpr ULONG kUsbDefaultThreadPriority = 26;
constexpr ULONG kUsbMinThreadPriority = 10;
constexpr ULONG kUsbMaxThreadPriority = 31;
constexpr ULONG kUsbVersionTextChars = 32;

// Selective-suspend idle time (service key value): bits 0-23 the time, bit 30 milliseconds.
constexpr ULONG kUsbIdleTimeMask = 0x00FFFFFF;
constexpr ULONG kUsbIdleTimeMilliseconds = 0x40000000;
constexpr ULONG kUsbMinIdleMilliseconds = 200;
constexpr ULONG kUsbMaxIdleMilliseconds = 120000;
constexpr ULONG kUsbMinIdleSeconds = 3;
constexpr ULONG kUsbMaxIdleSeconds = 120;
constexpr ULONG kUsbDefaultIdleSeconds = 3;

// Driver-wide settings; each extension keeps the copy it was constructed with.
struct TransportDriverSettings {
    CHAR VersionText[kUsbVersionTextChars + 1]; // "DriverVersion" as 8-bit text, cut at 32
    UCHAR ErrorTolerance;                       // VTDriverConfig 0x2
    UCHAR NoTimeout;                            // VTDriverConfig 0x1000
    UCHAR Logging;                              // VTDriverConfig 0x80000000
    ULONG Config;                               // VTDriverConfig as read (0 when absent)
    ULONG RetriesOnError;
    ULONG MaxTransferSize;
    ULONG RingSize;
    ULONG DebugMask;
    UCHAR DebugLevel; // DebugMask & 0xF
    ULONG ReadThreadPriority;
    UCHAR Reserved[264];
};
static_assert(sizeof(TransportDriverSettings) == 328, "the transport settings block is 328 bytes");

// ---------------------------------------------------------------------------------------------
// Records

struct TransportDeviceExtension;

// The private dispatch table: one handler per IRP major function 0..27, then the driver-globals
// release, which is never called through the table.
struct TransportDispatchTable {
    PDRIVER_DISPATCH Major[IRP_MJ_MAXIMUM_FUNCTION + 1];
    void (*FreeDriverGlobals)(void);
};
static_assert(sizeof(TransportDispatchTable) == 29 * sizeof(PVOID), "29 handler pointers");

// A device power request the layer itself asked for, matched when its D-IRP arrives.
struct PendingDevicePowerRequest {
    LIST_ENTRY Link;
    LONG RequestedState;
};

// One node of the driver-wide FDO list.
struct FdoListEntry {
    LIST_ENTRY Link;
    PDEVICE_OBJECT Fdo;
    MiniportAdapter* Adapter;
};
static_assert(sizeof(FdoListEntry) == 32, "FdoListEntry is 32 bytes");

// The extension of a transport device, zero-initialised by its constructor.
struct TransportDeviceExtension {
    // ----- Identity and back pointers
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT Pdo;         // the USB function's physical device object
    PDEVICE_OBJECT LowerDevice; // target of every URB and forwarded request
    PDEVICE_OBJECT Self;        // the transport device
    PDEVICE_OBJECT Fdo;         // the adapter's NDIS functional device object
    MiniportAdapter* Adapter;
    IO_REMOVE_LOCK RemoveLock;
    PIO_REMOVE_LOCK RemoveLockPointer;
    TransportDispatchTable DispatchTable;

    // ----- USB description and pipe choice
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;      // 18 bytes, pool
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor; // wTotalLength bytes, pool
    PUSBD_INTERFACE_INFORMATION InterfaceCopy[kUsbInterfaceSlots]; // by bInterfaceNumber
    PURB SelectionUrb;
    UCHAR EcmControlInterface; // the function begins with a CDC Ethernet control interface
    USHORT ControlInterface;   // the interface that holds the interrupt pipe
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    UCHAR StringBuffer[kUsbStringBufferSize]; // the string descriptor last read
    ULONG DeviceProtocol;                     // the value last written as VTDeviceProtocol

    // ----- Queues and locks
    KMUTEX CreateCloseMutex;
    UCHAR OpenFlag;
    USHORT PurgeState;
    LIST_ENTRY ReadCompletionList;
    LIST_ENTRY WriteCompletionList;
    LIST_ENTRY ControlCompletionList;
    LIST_ENTRY NotifyCompletionList;
    LIST_ENTRY ReadQueue;
    LIST_ENTRY WriteQueue;
    LIST_ENTRY ControlReadQueue;
    LIST_ENTRY DispatchQueue;
    PIRP CurrentDispatchIrp;
    PVOID InterruptBuffer;
    USHORT BulkOutPacketSize;
    UCHAR BulkOutPipe;
    UCHAR BulkInPipe;
    UCHAR InterruptPipe;
    UCHAR DataInterface;
    PIRP ParkedCleanupIrp;
    KEVENT SleepEvent; // nothing sets it: waiting on it with a time-out is a sleep
    UCHAR DeviceType;  // UsbDeviceType
    KSPIN_LOCK ControlLock; // dispatch queue, control read queue, control list, device state
    KSPIN_LOCK ReadLock;    // read queue, read list
    KSPIN_LOCK WriteLock;   // write queue, write list, write descriptors
    KSPIN_LOCK PowerLock;   // notify list, idle and wait-wake state, pending power requests
    volatile USHORT DeviceState;
    CHAR TraceLabel[kUsbTraceLabelSize];
    USHORT VendorId;
    USHORT ProductId;

    // ----- Power
    DEVICE_CAPABILITIES Capabilities;
    ULONG SuspendFlags;
    ULONG LastSystemPowerState; // 1 working .. 6 shutdown
    ULONG LastDevicePowerState; // 1 D0 .. 4 D3
    PIRP WaitWakeIrp;
    ULONG IdleDeviceState; // 1 D0 .. 4 D3
    ULONG IdleBusyBits;
    KTIMER IdleTimer;
    KDPC IdleDpc;
    PIRP IdleIrp;
    USHORT WdmLevel;
    ULONG IdleTime;
    UCHAR IdleTimeInMilliseconds; // 1: IdleTime counts milliseconds, 0: seconds
    UCHAR SleepPending;
    LIST_ENTRY PendingPowerInFlight;
    LIST_ENTRY PendingPowerFree;
    PendingDevicePowerRequest PendingPowerRecord[kUsbPendingPowerRecords];

    // ----- Processing gate: PnP work never overlaps
    KEVENT StateEvent;

    // ----- Thread control
    PVOID InterruptWaitArray[kUsbInterruptWaitSlots];
    PVOID DispatchWaitArray[kUsbDispatchWaitSlots];
    PKEVENT ResponseEvent;             // the response-available event watched by the dispatch side
    volatile LONG* ResponseCounter;    // announced, not yet fetched responses
    LONG DefaultResponseCounter;
    KEVENT DefaultResponseEvent;
    // Thread-started events (synchronization events).
    KEVENT DispatchStartedEvent;
    KEVENT InterruptStartedEvent;
    KEVENT ReadStartedEvent;
    KEVENT WriteStartedEvent;
    // The dispatch thread's events.
    KEVENT DispatchStopEvent;
    KEVENT DispatchIrpQueuedEvent;
    KEVENT DispatchPurgeEvent;
    KEVENT DispatchSuspendEvent;
    KEVENT DispatchResumeEvent;
    KEVENT DispatchResumeResetEvent;
    KEVENT DispatchWakeCheckEvent;
    KEVENT DispatchDataOnEvent;
    KEVENT DispatchDataOffEvent;
    KEVENT DispatchExitedEvent;
    // Events of the four completion lists, set when an IRP is put on a list.
    KEVENT ReadListEvent;
    KEVENT WriteListEvent;
    KEVENT ControlListEvent;
    KEVENT NotifyListEvent;
    KEVENT InterruptStopEvent;
    // Removal marks and the recorded transfer statuses.
    UCHAR RemovedMark;
    UCHAR RemovingMark;
    NTSTATUS SyncUrbStatus;
    NTSTATUS InterruptStatus;
    NTSTATUS ReadStatus;
    NTSTATUS TargetStatus;
    HANDLE DispatchThreadHandle;
    PKTHREAD DispatchThread;
    LONG DispatchStopCount;

    // ----- Log files and the rest of the data path
    HANDLE TxLogFile;
    HANDLE RxLogFile;
    UNICODE_STRING ucLoggingDir;
    UCHAR LoggingDirPresent;

    // ----- Settings copy (from TransportDriverSettings at construction)
    UCHAR VendorFeatureFlag; // the configuration carries the vendor MDLM descriptor
    UCHAR ErrorTolerance;
    UCHAR Logging;
    UCHAR NoTimeout;
    ULONG RetriesOnError;
    ULONG MaxTransferSize;
    ULONG RingSize;
    ULONG DebugMask; // non-zero turns the device's tracing on
    UCHAR DebugLevel;

    // ----- Counters
    volatile LONG OutstandingIrps; // IRPs holding the remove lock
    volatile LONG ReadIrps;
    volatile LONG WriteIrps;
    volatile LONG IdleCount;

    // ----- Tail
    ULONG RequestedDevicePowerState;
    UCHAR MdlmDetail[2]; // detail bytes at offsets 4 and 5 of the MDLM detail descriptor
    PDEVICE_OBJECT EventTableKey; // the composite filter's device object
    UCHAR EventTableBound;
    UCHAR FeatureFlag[kUsbFeatureCount]; // vendor features granted: 0 downlink TLP, 1, 2
    PUCHAR DeaggregationBuffer;          // kUsbDeaggregationSize bytes, pool
    ULONG DeaggregationLength;
    UCHAR SpeedFlags;
    ULONG VTDevDisableQoS; // the adapter's QoS level, copied at construction
    ULONG MaxFrameSize;
    MuxInterfaceInfo Mux; // the filter's answer for the interface
    ULONG RmuxMinPadding;
};
static_assert(sizeof(IO_REMOVE_LOCK) == 32, "the remove lock is 32 bytes");
static_assert(sizeof(((TransportDeviceExtension*)0)->Capabilities) == 64, "DEVICE_CAPABILITIES is 64 bytes");
static_assert(sizeof(((TransportDeviceExtension*)0)->Mux) == 16, "MuxInterfaceInfo is 16 bytes");
static_assert(RTL_NUMBER_OF(((TransportDeviceExtension*)0)->InterfaceCopy) == 255, "255 interface copies");

// Driver-wide state of the transport layer.
struct TransportGlobals {
    CHAR Label[kUsbTransportLabelSize]; // the transport label (base name), default "vtusbnet"
    // Gate between the creation of a transport device and the removal of any: a synchronization
    // event, created signalled, so the wait itself takes it.
    KEVENT CreateRemoveGate;
    UCHAR Creating;                       // 1 while a device is being created
    volatile SHORT BulkInResetFailures;   // failed bulk-IN pipe resets, for the trace
    ULONG LastSystemPowerState;           // recorded by the power hook; 0 or 1: working
    TransportDriverSettings Settings;
    LIST_ENTRY FdoList;                   // FdoListEntry nodes, under g_Mp.AdapterListLock
};
extern TransportGlobals g_Usb;

inline TransportDeviceExtension* UsbExtension(_In_ PDEVICE_OBJECT Device)
{
    return static_cast<TransportDeviceExtension*>(Device->DeviceExtension);
}

// A transport device whose interface is a mux interface of another base interface: it shares the
// base's pipes and sends no pipe, DTR or wake-up request of its own.
inline BOOLEAN UsbIsSecondaryMux(_In_ const TransportDeviceExtension* Extension)
{
    return (BOOLEAN)(Extension->Mux.MuxFlag == 1 && Extension->Mux.InterfaceNumber != Extension->Mux.BaseInterface);
}

inline BOOLEAN UsbIsUsable(_In_ const TransportDeviceExtension* Extension)
{
    return (BOOLEAN)((Extension->DeviceState & kUsbStateUsable) == kUsbStateUsable);
}

// Sets and clears bits of the device state under the control lock. Any IRQL up to DISPATCH_LEVEL.
void USBMAIN_ChangeDeviceState(_Inout_ TransportDeviceExtension* Extension, _In_ USHORT Set, _In_ USHORT Clear);

// ---------------------------------------------------------------------------------------------
// Transport device, dispatch table, FDO list (usbmain.cpp)

PDEVICE_OBJECT USBMAIN_InitTransportLayer(_In_ MiniportAdapter* Adapter, _In_ PDRIVER_OBJECT DriverObject,
                                          _In_ PDEVICE_OBJECT Pdo, _In_ PDEVICE_OBJECT Fdo,
                                          _In_ PDEVICE_OBJECT LowerDevice, _In_opt_z_ PCSTR Label);
PDEVICE_OBJECT USBMAIN_CreateTransportDevice(_In_ MiniportAdapter* Adapter, _In_ PDEVICE_OBJECT Pdo,
                                             _In_ PDEVICE_OBJECT Fdo, _In_ PDEVICE_OBJECT LowerDevice,
                                             _In_ ULONG QosLevel);
void USBMAIN_DeleteTransportDevice(_In_opt_ PDEVICE_OBJECT Device);
NTSTATUS USBMAIN_CallTransportDevice(_In_opt_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp);
NTSTATUS USBMAIN_CallDeviceTable(_In_opt_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp);
NTSTATUS USBMAIN_OpenDevice(_In_ PDEVICE_OBJECT Device);
NTSTATUS USBMAIN_CloseDevice(_In_ PDEVICE_OBJECT Device);
void USBMAIN_SetDataPath(_In_opt_ PDEVICE_OBJECT Device, _In_ BOOLEAN On);
void USBMAIN_RegisterFdo(_In_ PDEVICE_OBJECT Fdo, _In_ MiniportAdapter* Adapter);
void USBMAIN_UnregisterFdo(_In_opt_ PDEVICE_OBJECT Fdo);
MiniportAdapter* USBMAIN_FindAdapterByFdo(_In_ PDEVICE_OBJECT Fdo);
UCHAR USBMAIN_GetDataInterface(_In_opt_ PDEVICE_OBJECT Device);
BOOLEAN USBMAIN_IsDeviceGone(_In_opt_ PDEVICE_OBJECT Device);
BOOLEAN USBMAIN_SendRawWrite(_In_ PDEVICE_OBJECT Device, _In_reads_bytes_(Length) const VOID* Buffer, _In_ ULONG Length);
IO_COMPLETION_ROUTINE USBMAIN_FreeIrpAndBuffer;
NTSTATUS USBMAIN_ReadDriverSettings(_In_ MiniportAdapter* Adapter);
NTSTATUS USBMAIN_ReadDeviceSettings(_In_ MiniportAdapter* Adapter, _In_ PDEVICE_OBJECT Device);

// ---------------------------------------------------------------------------------------------
// USB configuration and device start (usbcfg.cpp; the shared checks are in common/)

NTSTATUS USBCFG_InitDeviceExtension(_In_ ULONG QosLevel, _In_ PDEVICE_OBJECT Pdo, _In_ PDEVICE_OBJECT Device,
                                    _In_z_ PCSTR Label);
NTSTATUS USBCFG_ConfigureDevice(_In_ PDEVICE_OBJECT Device, _In_z_ PCSTR CallerTag);
NTSTATUS USBCFG_ReadConfiguration(_In_ PDEVICE_OBJECT Device, _In_ UCHAR ConfigurationIndex);
// Sorts the interfaces and pipes of a kept configuration descriptor of Length valid bytes and
// selects it.
NTSTATUS USBCFG_SelectConfiguration(_In_ PDEVICE_OBJECT Device, _In_ PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                                    _In_ ULONG Length);
NTSTATUS USBCFG_ReadSerialNumber(_In_ PDEVICE_OBJECT Device, _In_ UCHAR StringIndex, _In_ USHORT LanguageId,
                                 _In_ BOOLEAN ProductFlag);
NTSTATUS USBCFG_UnconfigureDevice(_In_ PDEVICE_OBJECT Device);
NTSTATUS USBCFG_QueryCapabilities(_Inout_ TransportDeviceExtension* Extension);

// ---------------------------------------------------------------------------------------------
// USB request helpers (usbreq.cpp; USBREQ_SyncCompletion is in common/)

NTSTATUS USBREQ_SubmitUrbSync(_In_ PDEVICE_OBJECT Device, _Inout_ PURB Urb);
// Setup is the 8-byte setup packet followed by wLength bytes of data (to send, or room for them).
NTSTATUS USBREQ_SendControlRequest(_In_ PDEVICE_OBJECT Device, _Inout_ PUCHAR Setup, _Out_ PULONG Transferred);
NTSTATUS USBREQ_AbortPipe(_In_ PDEVICE_OBJECT Device, _In_ UCHAR PipeIndex, _In_ UCHAR InterfaceNumber);
NTSTATUS USBREQ_AbortBulkOutPipe(_In_ PDEVICE_OBJECT Device);
NTSTATUS USBREQ_ResetBulkInPipe(_In_ PDEVICE_OBJECT Device);
NTSTATUS USBREQ_ResetBulkOutPipe(_In_ PDEVICE_OBJECT Device);
NTSTATUS USBREQ_ResetInterruptPipe(_In_ PDEVICE_OBJECT Device);
NTSTATUS USBREQ_ClearDtr(_In_ PDEVICE_OBJECT Device);
NTSTATUS USBREQ_SetDtr(_In_ PDEVICE_OBJECT Device);
NTSTATUS USBREQ_EnableTlpFeature(_In_ PDEVICE_OBJECT Device, _In_ UCHAR InterfaceNumber, _In_ UCHAR Feature);
NTSTATUS USBREQ_ClearRemoteWakeup(_In_ PDEVICE_OBJECT Device);

// ---------------------------------------------------------------------------------------------
// Transport utilities and registry helpers (usbutl.cpp; the shared ones are in common/)

// Queue kinds: which completion list a cancelled IRP goes to.
enum UsbQueueKind : ULONG {
    UsbQueueControl = 0, // "CIRP": dispatch and read-control queues, control list
    UsbQueueRead = 1,    // "RIRP"
    UsbQueueWrite = 2,   // "WIRP"
};

// Purge-done bits: the read side reports both of its bits, the write side its one.
constexpr USHORT kUsbPurgeRead = 0x1;
constexpr USHORT kUsbPurgeWrite = 0x2;
constexpr USHORT kUsbPurgeReadRing = 0x8;
constexpr USHORT kUsbPurgeAll = kUsbPurgeRead | kUsbPurgeWrite | kUsbPurgeReadRing;

NTSTATUS USBUTL_ReadConfigDword(_In_ NDIS_HANDLE Configuration, _In_ ULONG Keyword, _Out_ PULONG Value);
NTSTATUS USBUTL_ReadConfigString(_In_ NDIS_HANDLE Configuration, _In_opt_ TransportDeviceExtension* Extension,
                                 _In_ ULONG Keyword, _Out_ PUNICODE_STRING Value);
NTSTATUS USBUTL_WriteConfigString(_In_ NDIS_HANDLE Configuration, _In_ ULONG Keyword, _In_z_ PCSTR Text,
                                  _In_z_ PCSTR CallerTag);
// Copies a binary value of at most DestinationSize bytes; a longer one is refused with
// STATUS_BUFFER_OVERFLOW and nothing is copied.
NTSTATUS USBUTL_ReadConfigBinary(_In_ NDIS_HANDLE Configuration, _In_z_ PCWSTR ValueName,
                                 _Out_writes_bytes_to_(DestinationSize, *Copied) PVOID Destination,
                                 _In_ ULONG DestinationSize, _Out_opt_ PULONG Copied);
NTSTATUS USBUTL_WriteConfigBinary(_In_ NDIS_HANDLE Configuration, _In_z_ PCWSTR ValueName,
                                  _In_reads_bytes_(Length) const VOID* Data, _In_ ULONG Length, _In_z_ PCSTR CallerTag);
NTSTATUS USBUTL_QueryServiceDword(_In_opt_z_ PCWSTR Path, _In_opt_z_ PCWSTR ValueName, _Inout_opt_ PULONG Value);
void USBUTL_CancelQueue(_Inout_ TransportDeviceExtension* Extension, _Inout_ PLIST_ENTRY Queue,
                        _Inout_ PKSPIN_LOCK QueueLock, _In_ ULONG Kind, _In_z_ PCSTR CallerTag);
void USBUTL_PurgeAllQueues(_Inout_ TransportDeviceExtension* Extension);
void USBUTL_PurgeDone(_Inout_ TransportDeviceExtension* Extension, _In_ USHORT Bits);
BOOLEAN USBUTL_IsIrpInQueue(_In_ TransportDeviceExtension* Extension, _In_ PLIST_ENTRY Queue, _In_ PIRP Irp,
                            _In_ ULONG Kind, _In_z_ PCSTR CallerTag);
ULONG USBUTL_MdlChainLength(_In_opt_ PMDL Mdl);
void USBUTL_FixIpv6EtherType(_Inout_updates_bytes_(15) PUCHAR Frame);
void USBUTL_FreeDeviceResources(_In_ PDEVICE_OBJECT Device);
void USBUTL_FreeDriverGlobals(void);

// ---------------------------------------------------------------------------------------------
// Dispatch thread, control channel, interrupt pipe, read and write engines

DRIVER_DISPATCH USBDSP_DispatchDefault;
DRIVER_DISPATCH USBDSP_DispatchQueued;
NTSTATUS USBDSP_StartDispatchThread(_In_ PDEVICE_OBJECT Device);
NTSTATUS USBDSP_StopDispatchThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag);
void USBDSP_QueryMuxInfo(_Inout_ TransportDeviceExtension* Extension, _In_ UCHAR InterfaceNumber);
IO_COMPLETION_ROUTINE USBDSP_IoctlCompletion;
NTSTATUS USBINT_StartInterruptThread(_In_ PDEVICE_OBJECT Device);
NTSTATUS USBINT_StopInterruptThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag);
DRIVER_DISPATCH USBRD_DispatchRead;
NTSTATUS USBRD_StartReadAndQueue(_Inout_ TransportDeviceExtension* Extension, _In_opt_ PIRP Irp);
NTSTATUS USBRD_StopReadThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR Reason);
NTSTATUS USBRD_AllocateReadBuffers(_Inout_ TransportDeviceExtension* Extension);
DRIVER_DISPATCH USBWT_DispatchWrite;
NTSTATUS USBWT_StartWriteAndQueue(_Inout_ TransportDeviceExtension* Extension, _In_opt_ PIRP Irp);
NTSTATUS USBWT_StopWriteThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR Reason);
NTSTATUS USBMWT_InitTransferDescriptors(_Inout_ TransportDeviceExtension* Extension);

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
#include "../../common/vtcommon.h"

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
constexpr ULONG kUsbIpModeHeaderSize = 14;    // the emulated Ethernet header of IP mode
constexpr ULONG kUsbL1WaitSlots = 8;
constexpr ULONG kUsbL2WaitSlots = 7;
constexpr ULONG kUsbRmuxCommandCopy = 32;      // room for a received RMUX command payload (16 bytes)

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
    // The D-IRP the power manager built for the request, filled before the IRP is sent: a device
    // power IRP is the layer's own only when it is this very IRP, not merely one in the same state.
    PIRP Irp;
};

// The context of the device power request made for a system power IRP (the system IRP is none
// when it was completed at once). InUse keeps a context from being taken twice.
struct SystemPowerContext {
    struct TransportDeviceExtension* Extension;
    PIRP SystemIrp;
    volatile LONG InUse;
};
constexpr ULONG kUsbSystemPowerContexts = 4;

// An ended idle request waiting for the interrupt thread (pool "VTDM").
struct IdleCompletionRecord {
    LIST_ENTRY Link;
    PDEVICE_OBJECT Device;
    PIRP Irp;
    PVOID Context;
};
static_assert(sizeof(IdleCompletionRecord) == 40, "an idle completion record is 40 bytes");

// One node of the driver-wide FDO list.
struct FdoListEntry {
    LIST_ENTRY Link;
    PDEVICE_OBJECT Fdo;
    MiniportAdapter* Adapter;
};
static_assert(sizeof(FdoListEntry) == 32, "FdoListEntry is 32 bytes");

// ---------------------------------------------------------------------------------------------
// Write path records (usbwt.cpp: requests, the thread's start and stop; usbmwt.cpp: descriptors,
// the write thread and its completion routine)

constexpr ULONG kUsbWriteDescriptors = 4;     // transfers in flight at most
constexpr ULONG kUsbWriteDescriptorsQos = 50; // the same with VTDevDisableQoS 3 or more
constexpr ULONG kUsbWriteQosLevel = 3;
constexpr ULONG kUsbWriteSlots = 52;          // request slots and cancel slots
constexpr ULONG kUsbWriteFixedWaits = 10;     // wait array entries before the descriptors' events
constexpr ULONG kUsbWriteWaitSlots = kUsbWriteFixedWaits + kUsbWriteDescriptorsQos;
constexpr ULONG kUsbWriteBusyBit = 0x1;       // the write path's selective-suspend busy bit
static_assert(kUsbWriteWaitSlots <= MAXIMUM_WAIT_OBJECTS, "one wait covers the whole write wait array");

// Who owns a write transfer descriptor: idle (the write thread may use it), active (with the USB
// stack), done (completed, not yet processed by the write thread).
enum UsbWriteDescriptorState : ULONG {
    UsbWriteIdle = 0,
    UsbWriteActive = 1,
    UsbWriteDone = 2,
};

// One bulk-OUT transfer that can be in flight, built with the extension and kept for its life.
struct WriteTransferDescriptor {
    LIST_ENTRY Link; // on the idle, active or completed list
    struct TransportDeviceExtension* Owner;
    PIRP TransferIrp; // stack size of the transport device, reused for every transfer
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    PIRP WriteRequest; // the request carried; NULL for a zero-length transfer
    KEVENT CompletionEvent; // notification; set by the completion routine
    ULONG ByteCount;        // bytes asked for
    LONG Index;             // position in the descriptor table
    volatile ULONG State;   // UsbWriteDescriptorState
};

// The write thread's record of one transfer sent: the request, the bytes it had sent before this
// transfer (Base) and will have sent after it (Total), the descriptor, and the outcome.
struct WriteRequestSlot {
    PIRP WriteRequest;
    ULONG Total;
    WriteTransferDescriptor* Descriptor;
    UCHAR Done;
    LIST_ENTRY Link; // on the free or the active request list
    ULONG Base;
    ULONG Transferred; // bytes the transfer moved, once done
    UCHAR Cancelled;   // the request's cancel routine ran while the slot held it
};

// A cancel routine's request to the write thread to cancel the transfer of a descriptor.
struct WriteCancelSlot {
    LIST_ENTRY Link;
    LONG DescriptorIndex; // -1 when free
};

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
    // Selective suspend and the power IRPs of the transport device (usbpwr.cpp; power lock).
    UCHAR SystemSleeping;     // a system QUERY_POWER for S3 or deeper succeeded; 0 again at S0
    UCHAR PowerManagementOn;  // selective suspend and the query-power answers depend on it
    UCHAR SuspendWhileOpen;   // the idle timer may run while the device is open
    UCHAR WaitWakeSwitch;     // the layer requests wait-wake itself (never the network driver)
    UCHAR IdleTimerArmed;     // the idle timer was armed and holds (or held until it fired) a reference
    volatile LONG IdleTimerReferences; // remove-lock references held for the idle timer: 0 or 1
    volatile LONG IdleIrpReferences;   // remove-lock references held for the idle IRP: 0 or 1
    LONG IdleIrpCancellers;            // callers inside IoCancelIrp of the idle IRP (power lock)
    PIRP IdleIrpToFree;                // an ended idle IRP the last canceller frees (power lock)
    KEVENT IdleRequestSubmittedEvent;  // notification: the idle IRP was passed down
    LIST_ENTRY IdleCompletionList;     // IdleCompletionRecords for the interrupt thread
    SystemPowerContext SystemPowerContexts[kUsbSystemPowerContexts];
    volatile LONG SystemPowerPosition;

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
    KEVENT DispatchPurgeAckEvent; // set by the dispatch thread once it purged its queue for a cleanup
    // Set by a cleanup: the read and the write engine purge their queues and report the purge as
    // done (USBUTL_PurgeDone). Notification events.
    KEVENT ReadPurgeEvent;
    KEVENT WritePurgeEvent;
    // Events of the four completion lists, set when an IRP is put on a list.
    KEVENT ReadListEvent;
    KEVENT WriteListEvent;
    KEVENT ControlListEvent;
    KEVENT NotifyListEvent;
    KEVENT InterruptStopEvent;
    // The interrupt thread's other events (usbint.cpp), notification events.
    KEVENT InterruptIrpDoneEvent;  // set by USBINT_InterruptComplete
    KEVENT InterruptPauseEvent;
    KEVENT InterruptPauseAckEvent; // the thread stopped posting for a pause
    KEVENT InterruptResumeEvent;
    KEVENT InterruptExitedEvent;
    PKEVENT InterruptStateTraceEvent; // the thread's own, set every 5 s while events keep coming
    ULONG InterruptBufferSize;        // bytes of InterruptBuffer: the pipe's MaximumPacketSize
    PIRP InterruptIrp;                // allocated by the thread and reused for every transfer
    volatile UCHAR InterruptIrpPending; // 1 while the interrupt IRP is with the lower driver
    HANDLE InterruptThreadHandle;
    PKTHREAD InterruptThread;
    volatile LONG InterruptStopUsers; // callers inside USBINT_StopInterruptThread
    NTSTATUS InterruptThreadStatus;   // why the interrupt thread gave up before its first wait
    // Events of the idle path that the interrupt thread serves (power), notification events.
    KEVENT IdleRecordEvent;         // an idle completion record was queued
    KEVENT IdleDeferralEndEvent;    // the idle callback finished powering down
    KEVENT IdleTimerEvent;          // the idle timer expired
    KEVENT IdleDeferralStartEvent;  // the idle callback starts powering down
    // The write thread's uplink switch, driven by CONNECTION_SPEED_CHANGE (notification events).
    KEVENT UplinkOnEvent;
    KEVENT UplinkOffEvent;
    KEVENT UplinkOffAckEvent;       // set by the write thread once an uplink-off is carried out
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
    NTSTATUS DispatchThreadStatus; // why the dispatch thread gave up before its first wait
    UCHAR DispatchStopping;        // under the control lock: the thread stops, nothing more is queued
    UCHAR ResponseFetchHold;       // no response fetch: surprise removal, or the device leaves D0
    UCHAR Suspended;               // the data path is suspended (the device left D0)
    UCHAR SuspendDone;             // the suspend work ran once for this suspend
    UCHAR DataRunning;             // the data path is switched on
    UCHAR IdleSuspended;           // the suspend came from the selective-suspend idle path

    // ----- Log files and the rest of the data path
    HANDLE TxLogFile;
    HANDLE RxLogFile;
    UNICODE_STRING ucLoggingDir;
    UCHAR LoggingDirPresent;
    LogRecordCounters RxLogCounters; // data records of the Rx file begun and finished (the L2 thread)
    LogRecordCounters TxLogCounters; // the same for the Tx file (the write thread)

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
    // Every read and write changes them, from the thread that posts it and the one that completes
    // it; the settings above (the debug mask of every trace check) and the feature flags below are
    // read per packet by the read threads. A line's width of bytes on each side keeps them off the
    // lines of those, wherever the extension starts.
    UCHAR CountersLeadingGap[kMpCacheLineSize];
    volatile LONG OutstandingIrps; // IRPs holding the remove lock
    volatile LONG ReadIrps;
    volatile LONG WriteIrps;
    volatile LONG IdleCount;
    UCHAR CountersTrailingGap[kMpCacheLineSize];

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

    // ----- Downlink modes handed over by the miniport (copied from the negotiated data format)
    UCHAR DownlinkNtb;         // NCM/MBIM NTB16 downlink granted
    UCHAR DownlinkRmux;        // RMUX downlink granted
    UCHAR IpMode;              // downlink packets get the emulated Ethernet header
    UCHAR RawIpMedium;         // IP packets are indicated without an Ethernet header
    UCHAR QosHeader;           // the QoS header was granted
    UCHAR IpModeHeader[kUsbIpModeHeaderSize]; // destination MAC, source MAC, EtherType (big-endian)

    // ----- Read ring and the two read threads (usbrd.cpp: requests and ring; usbagg.cpp: threads)
    struct ReadRingSlot* Ring;
    ULONG RingCount;
    ULONG TransferSize;
    volatile LONG L1Index;      // next slot handed to requests
    volatile LONG SubmitIndex;  // next slot the L2 thread submits
    HANDLE L1ThreadHandle;
    PKTHREAD L1Thread;
    HANDLE L2ThreadHandle;
    PKTHREAD L2Thread;
    NTSTATUS L1ThreadStatus;    // why the L1 thread gave up before its first wait
    NTSTATUS L2ThreadStatus;    // why the L2 thread gave up before its first wait
    KEVENT L2StartedEvent;      // synchronization; ReadStartedEvent is the L1 thread's
    KEVENT L1ExitedEvent;
    KEVENT L2ExitedEvent;
    volatile LONG ReadStartCount;
    volatile LONG ReadStopCount;
    PVOID L2WaitArray[kUsbL2WaitSlots];
    PVOID L1WaitArray[kUsbL1WaitSlots];
    KEVENT L1PrivateEvent;
    KEVENT L1StopEvent;
    KEVENT L1ReadQueuedEvent;
    KEVENT L1SlotFilledEvent;
    KEVENT L1NeverEvent;        // nothing sets it
    KEVENT L1PauseEvent;
    KEVENT L1ResumeEvent;
    KEVENT L2PrivateEvent;
    KEVENT L2StopEvent;
    KEVENT L2KickEvent;
    KEVENT L2TransferDoneEvent;
    KEVENT L2PauseEvent;
    KEVENT L2ResumeEvent;
    KEVENT L2CompletedListEvent; // set by the completion routine
    KEVENT ReadPauseAckEvent;    // set by the L1 thread for USBRD_PauseResumeRead
    KEVENT ReadResumeAckEvent;
    KEVENT L2PauseAckEvent;      // set by the L2 thread for the L1 thread
    KEVENT L2ResumeAckEvent;
    volatile UCHAR TransferPending; // a bulk-IN transfer is with the USB stack
    volatile UCHAR ReadStopping;    // the L1 thread was told to stop; new reads are refused
    volatile UCHAR L1Paused;        // nothing is handed to requests
    volatile UCHAR StopReading;     // no bulk-IN transfer is submitted
    ULONG ReadErrorCount;           // consecutive failed transfers seen on the request side
    KSPIN_LOCK RingLock;            // pending and completed lists
    LIST_ENTRY RingPendingList;     // slots with the USB stack, in submit order
    LIST_ENTRY RingCompletedList;   // slots completed, not yet examined by the L2 thread
    ULONG DeaggState;               // UsbDeaggState
    USHORT HeldBytes;               // carried bytes in DeaggregationBuffer
    USHORT NeededBytes;             // bytes still expected from the next transfer
    ULONG NtbNdpCount;              // NDP16s walked in the block being parsed
    ULONG RmuxTargetWaits;          // 1-ms waits so far for the RMUX target at the cursor
    // While the L1 thread parses with the read lock held, the events its steps set are noted and
    // set once the lock is released (UsbL1Set bits); guarded by the read lock.
    UCHAR L1DeferSets;
    UCHAR L1PendingSets;
    // An RMUX command frame taken from the ring, handed to its instance once no lock is held.
    TransportDeviceExtension* RmuxCommandTarget;
    ULONG RmuxCommandLength;
    UCHAR RmuxCommand[kUsbRmuxCommandCopy];
    // Downlink counters, for the trace.
    ULONG DlUnknownMuxDrops;
    ULONG64 DlUnknownMuxBytes;
    ULONG DlOversizeDrops;
    ULONG DlMalformedDrops;
    ULONG DlLastInFlightCompletions;

    // ----- Write path (usbwt.cpp, usbmwt.cpp). The write queue, lock and completion list, the
    // started and purge events, the uplink events and the Tx log handle are above.
    WriteTransferDescriptor* WriteDescriptor[kUsbWriteDescriptorsQos];
    ULONG WriteDescriptorCount;
    LIST_ENTRY WriteIdleList;
    LIST_ENTRY WriteActiveList;
    LIST_ENTRY WriteCompletedList; // oldest first
    LIST_ENTRY WriteCancelList;
    WriteCancelSlot WriteCancel[kUsbWriteSlots];
    WriteRequestSlot WriteRequestSlots[kUsbWriteSlots]; // the write thread's
    LIST_ENTRY WriteSlotFreeList;
    LIST_ENTRY WriteSlotActiveList; // oldest first
    volatile LONG WritesInFlight;
    HANDLE WriteThreadHandle;
    PKTHREAD WriteThread;
    NTSTATUS WriteThreadStatus; // why the write thread gave up before its first wait
    volatile LONG WriteStartCount;
    volatile LONG WriteStopCount;
    PVOID WriteWaitArray[kUsbWriteWaitSlots];
    KEVENT WriteExitedEvent;
    KEVENT WritePrivateEvent;
    KEVENT WriteStopEvent;
    KEVENT WriteCancelEvent;
    KEVENT WriteQueuedEvent;
    KEVENT WriteNeverEvent; // nothing sets it
    KEVENT WritePauseEvent;
    KEVENT WriteResumeEvent;
    volatile UCHAR WriteStopped; // no transfer is started while 1
    volatile UCHAR WritePending; // a transfer is in flight
    UCHAR WriteErrorLimitHit;    // the error limit was reached; the write thread acts on it
    PIRP CurrentWriteIrp;
    ULONG WriteErrorCount;       // consecutive failed write requests
    ULONG WriteZlpBuffer;        // the buffer named by zero-length transfers
};
static_assert(sizeof(IO_REMOVE_LOCK) == 32, "the remove lock is 32 bytes");
static_assert(sizeof(((TransportDeviceExtension*)0)->Capabilities) == 64, "DEVICE_CAPABILITIES is 64 bytes");
static_assert(sizeof(((TransportDeviceExtension*)0)->Mux) == 16, "MuxInterfaceInfo is 16 bytes");
static_assert(RTL_NUMBER_OF(((TransportDeviceExtension*)0)->InterfaceCopy) == 255, "255 interface copies");

// Deaggregation states of the downlink deframer.
enum UsbDeaggState : ULONG {
    UsbDeaggAtHeader = 0,   // at a header or an NTB16 datagram pair
    UsbDeaggTlpCut = 1,     // a TLP packet is cut: HeldBytes carried, NeededBytes follow
    UsbDeaggTlpHalfHeader = 2, // one byte of a TLP header is carried
    UsbDeaggTlpHeader = 3,  // a whole TLP header is carried; its packet starts the next transfer
    UsbDeaggSkipping = 4,   // drop every transfer up to and including the next short one
};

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

// The response counter and event the dispatch thread watches. A binding to the event table
// changes them while the dispatch thread and request paths run, so they are read and written whole,
// and published with release order: a reader sees the record's event initialised.
// Any IRQL.
inline volatile LONG* UsbResponseCounter(_In_ const TransportDeviceExtension* Extension)
{
    return (volatile LONG*)ReadPointerAcquire((PVOID const volatile*)&Extension->ResponseCounter);
}

inline PKEVENT UsbResponseEvent(_In_ const TransportDeviceExtension* Extension)
{
    return (PKEVENT)ReadPointerAcquire((PVOID const volatile*)&Extension->ResponseEvent);
}

inline BOOLEAN UsbIsUsable(_In_ const TransportDeviceExtension* Extension)
{
    return (BOOLEAN)((ReadUShortNoFence(&Extension->DeviceState) & kUsbStateUsable) == kUsbStateUsable);
}

// A suspend lowers DTR when the device goes to D3 for a system sleep.
inline BOOLEAN UsbSuspendLowersDtr(_In_ const TransportDeviceExtension* Extension)
{
    constexpr ULONG kDeviceD3 = 4;
    return (BOOLEAN)(ReadULongNoFence(&Extension->RequestedDevicePowerState) == kDeviceD3 &&
                     (Extension->LastSystemPowerState != kUsbSystemWorking || Extension->SleepPending));
}

// Asks for every line of an IRP another processor wrote last, to be written here soon. Only a
// hint: a prefetch never faults. Any IRQL.
inline void UsbPrefetchIrp(_In_ const void* Irp)
{
    for (ULONG offset = 0; offset < sizeof(IRP); offset += kMpCacheLineSize)
        PrefetchForWrite((const UCHAR*)Irp + offset);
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
// The modem reported the network connection lost: the adapter's control link is down.
// PASSIVE_LEVEL (the interrupt thread).
NTSTATUS USBMAIN_IndicateDisconnect(_Inout_ TransportDeviceExtension* Extension);
BOOLEAN USBMAIN_SendRawWrite(_In_ PDEVICE_OBJECT Device, _In_reads_bytes_(Length) const VOID* Buffer, _In_ ULONG Length);
IO_COMPLETION_ROUTINE USBMAIN_FreeIrpAndBuffer;
NTSTATUS USBMAIN_ReadDriverSettings(_In_ MiniportAdapter* Adapter);
NTSTATUS USBMAIN_ReadDeviceSettings(_In_ MiniportAdapter* Adapter, _In_ PDEVICE_OBJECT Device);
// Hand-over to and from the miniport (usbmain.cpp).
// The modem's RMUX flow-control command (16-byte payload): flow control and the reply. The read
// thread (PASSIVE_LEVEL).
// (USBMAIN_HandleRmuxCommand is declared with the read-side routines.)
// Sends an RMUX flow-control command: a new request (TransactionId 0, no Payload) or the reply to
// Payload. TRUE when handed to the owner's transport device. Up to DISPATCH_LEVEL.
constexpr ULONG kUsbRmuxCommandPayloadSize = 16; // a received RMUX command's payload
BOOLEAN USBMAIN_SendRmuxCommand(_In_opt_ PDEVICE_OBJECT Device, _In_ ULONG TransactionId, _In_ UCHAR Command,
                                _In_reads_bytes_opt_(kUsbRmuxCommandPayloadSize) const UCHAR* Payload);
// Copies the adapter's negotiated downlink framing into the extension. PASSIVE_LEVEL.
void USBMAIN_CopyAdapterDataModes(_In_opt_ PDEVICE_OBJECT Device);
// The largest frame the read side delivers; 0 gives 1514. Any IRQL.
void USBMAIN_SetMaxFrameSize(_In_opt_ PDEVICE_OBJECT Device, _In_ ULONG Size);
// IP-mode flags and the emulated Ethernet header of downlink packets. PASSIVE_LEVEL.
void USBMAIN_BuildIpModeHeader(_In_opt_ PDEVICE_OBJECT Device);
// Swaps *Mask with the device's debug mask (also the driver-wide one). Any IRQL.
void USBMAIN_SetDebugMask(_In_opt_ PDEVICE_OBJECT Device, _Inout_ PULONG Mask);
// Requests a device power state (0 unspecified, 1 D0 .. 4 D3) of the dispatch thread and tells the
// miniport. STATUS_UNSUCCESSFUL without a device. PASSIVE_LEVEL.
NTSTATUS USBMAIN_SetDevicePowerState(_In_opt_ PDEVICE_OBJECT Device, _In_ ULONG State);
// The device leaves D0: D2 below D3, else D3. PASSIVE_LEVEL.
void USBMAIN_SuspendDevice(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG State);
// An idle request ended while the system goes to sleep. PASSIVE_LEVEL.
void USBMAIN_ReportLowPower(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG State);
// Puts the layer's power handler in front of NDIS's in the driver object. PASSIVE_LEVEL, at entry.
void USBMAIN_HookDriverDispatch(_In_ PDRIVER_OBJECT DriverObject);
// IRP_MJ_POWER of the NDIS driver object. PASSIVE_LEVEL (power manager context).
DRIVER_DISPATCH USBMAIN_DispatchPowerHook;
// TRUE when Irp answers a device power request of the transport device itself (the request is
// retired). Takes the power lock.
BOOLEAN USBMAIN_IsOwnDevicePowerIrp(_In_ PDEVICE_OBJECT Device, _In_ PIRP Irp);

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
void USBUTL_FreeConfiguration(_Inout_ TransportDeviceExtension* Extension);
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
// Queues an IRP (its remove-lock reference taken) for the dispatch thread: STATUS_PENDING, or
// STATUS_CANCELLED (completed) when it was cancelled already or the thread stops. CallerIrql is the
// IRQL the caller runs at (DISPATCH_LEVEL: the control lock is taken without raising).
NTSTATUS USBDSP_QueueIrp(_In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp, _In_ KIRQL CallerIrql);
DRIVER_CANCEL USBDSP_CancelQueuedIrp;
KSTART_ROUTINE USBDSP_DispatchThread; // context: the TransportDeviceExtension
BOOLEAN USBDSP_MayDispatchIrp(_Inout_ TransportDeviceExtension* Extension, _In_ PIRP Irp);
// Processes one IRP holding a remove-lock reference. EntryDevice is Device when called from the
// immediate entry, NULL from the dispatch thread; *Removed becomes 1 after IRP_MN_REMOVE_DEVICE.
NTSTATUS USBDSP_ProcessIrp(_In_ PDEVICE_OBJECT Device, _In_opt_ PDEVICE_OBJECT EntryDevice, _Inout_ PIRP Irp,
                           _Out_ PBOOLEAN Removed);
NTSTATUS USBDSP_BeginCleanup(_In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp, _In_ BOOLEAN Park);
// The service registry path as 8-bit text with a NUL into SystemBuffer; Information = its length.
NTSTATUS USBIOC_GetServiceKey(_In_ PDEVICE_OBJECT Device, _Out_opt_ PVOID SystemBuffer, _Inout_ PIRP Irp);

// IRP helpers of the layer (usbutl.cpp).
NTSTATUS USBUTL_CompleteIrp(_Inout_ PIRP Irp);
NTSTATUS USBUTL_CompleteIrpStatus(_Inout_ PIRP Irp, _In_ NTSTATUS Status, _In_ ULONG_PTR Information);
void USBUTL_LogIrpName(_In_ PIRP Irp, _In_ PIO_STACK_LOCATION Location, _In_opt_ PDEVICE_OBJECT EntryDevice,
                       _In_opt_ PDEVICE_OBJECT Device, _In_ KIRQL Irql);
void USBUTL_ClearInterfaceFlags(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG InterfaceNumber,
                                _In_z_ PCSTR Label, _In_z_ PCSTR CallerTag);
void USBUTL_EnterSuspend(_Inout_ TransportDeviceExtension* Extension, _In_ BOOLEAN Pause);
void USBUTL_StopReadWrite(_In_ PDEVICE_OBJECT Device);

// Called by the dispatch thread and the IRP processor in the control channel, the interrupt thread,
// the read and write engines and the power code.
NTSTATUS USBENC_SendEncapsulatedCommand(_In_ PDEVICE_OBJECT Device, _In_ USHORT InterfaceIndex, _Inout_ PIRP Irp);
NTSTATUS USBENC_GetEncapsulatedResponse(_In_ PDEVICE_OBJECT Device, _In_ USHORT InterfaceIndex);
NTSTATUS USBENC_QueueReadControl(_In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp, _In_ KIRQL CallerIrql);
void USBENC_PurgeControlQueue(_Inout_ TransportDeviceExtension* Extension, _Inout_ PLIST_ENTRY Queue,
                              _In_ BOOLEAN Keep, _In_z_ PCSTR CallerTag);
void USBEVT_ClearCounters(_In_ PDEVICE_OBJECT Device, _In_ ULONG InterfaceNumber);
// Control channel (usbenc.cpp): the cancel routine of a queued READ_CONTROL request, and the first
// queued read request of the mux instance MuxId beside Extension (left queued; *Found is that
// instance, or Extension when there is none; *Empty: its read queue is empty). The caller of the
// lookup holds no read lock.
DRIVER_CANCEL USBENC_ReadControlCancelRoutine;
PIRP USBENC_FindMuxReadIrp(_In_ TransportDeviceExtension* Extension, _In_ ULONG MuxId,
                           _Out_ TransportDeviceExtension** Found, _Out_ PBOOLEAN Empty);
// Interface event table (usbevt.cpp): binds Device to the record of Key (made when there is none),
// its dispatch side watching the event and counter of the interface its encapsulated commands and
// responses use (the ECM control interface, else the data interface). STATUS_NO_MEMORY leaves the
// device on its own event and counter. PASSIVE_LEVEL, before the dispatch thread fetches.
NTSTATUS USBEVT_BindDevice(_In_ PDEVICE_OBJECT Device, _In_ PDEVICE_OBJECT Key);
// The interface whose response counter the dispatch side of a device watches once bound.
inline USHORT UsbControlChannelInterface(_In_ const TransportDeviceExtension* Extension)
{
    return Extension->EcmControlInterface ? Extension->ControlInterface : Extension->DataInterface;
}
NTSTATUS USBRD_CompleteReadWithData(_In_ PDEVICE_OBJECT Device, _In_reads_bytes_opt_(Length) PVOID Bytes,
                                    _In_ ULONG Length);
void USBRD_PauseResumeRead(_Inout_ TransportDeviceExtension* Extension, _In_ BOOLEAN Pause);
void USBWT_PauseResumeWrite(_Inout_ TransportDeviceExtension* Extension, _In_ BOOLEAN Pause);
void USBPWR_QueuePowerIrpFirst(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp); // control lock held
BOOLEAN USBPWR_CheckIoWhileSuspended(_Inout_ TransportDeviceExtension* Extension, _In_opt_ PIRP Irp,
                                     _In_ ULONG BusyBits, _In_z_ PCSTR CallerTag);
void USBPWR_ArmIdleTimer(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG BusyBits,
                         _In_ BOOLEAN OnlyIfNotRunning, _In_z_ PCSTR CallerTag);
void USBPWR_CancelIdleTimer(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG BusyBits,
                            _In_ BOOLEAN CancelIdleIrp, _In_z_ PCSTR CallerTag);
void USBPWR_CancelIdleIrp(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag);
void USBPWR_CancelWaitWake(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag);
NTSTATUS USBPWR_DispatchPower(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp,
                              _In_ PIO_STACK_LOCATION Location);
NTSTATUS USBINT_StartInterruptThread(_In_ PDEVICE_OBJECT Device);
NTSTATUS USBINT_StopInterruptThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag);
void USBINT_PauseInterruptReading(_Inout_ TransportDeviceExtension* Extension, _In_ BOOLEAN Wait,
                                  _In_ BOOLEAN CancelIdle, _In_z_ PCSTR CallerTag);
void USBINT_ResumeInterruptReading(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag);
IO_COMPLETION_ROUTINE USBINT_InterruptComplete;
// Acts on one CDC notification of Length bytes as read from the interrupt pipe; a short or
// malformed one is traced and dropped. PASSIVE_LEVEL (the interrupt thread); takes no lock itself.
void USBINT_ProcessNotification(_Inout_ TransportDeviceExtension* Extension,
                                _In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length);
// Completes every IRP of a completion list (Kind: UsbQueueRead, UsbQueueWrite, or UsbQueueControl
// for the control and notify lists) with the status its producer set. PASSIVE_LEVEL; takes Lock.
void USBUTL_DrainCompletionList(_Inout_ TransportDeviceExtension* Extension, _Inout_ PLIST_ENTRY List,
                                _Inout_ PKSPIN_LOCK Lock, _In_ ULONG Kind);
DRIVER_DISPATCH USBRD_DispatchRead;
NTSTATUS USBRD_StartReadAndQueue(_Inout_ TransportDeviceExtension* Extension, _In_opt_ PIRP Irp);
NTSTATUS USBRD_StopReadThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR Reason);
NTSTATUS USBRD_AllocateReadBuffers(_Inout_ TransportDeviceExtension* Extension);
DRIVER_DISPATCH USBWT_DispatchWrite;
NTSTATUS USBWT_StartWriteAndQueue(_Inout_ TransportDeviceExtension* Extension, _In_opt_ PIRP Irp);
NTSTATUS USBWT_StopWriteThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR Reason);
NTSTATUS USBMWT_InitTransferDescriptors(_Inout_ TransportDeviceExtension* Extension);
// Write path routines (usbwt.cpp, usbmwt.cpp); the write lock is named where a routine expects it.
DRIVER_CANCEL USBWT_WriteCancelRoutine;
void USBMWT_CancelRoutine(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp);
KSTART_ROUTINE USBMWT_WriteThread; // context: the TransportDeviceExtension
IO_COMPLETION_ROUTINE USBMWT_WriteComplete; // context: the WriteTransferDescriptor
WriteTransferDescriptor* USBMWT_FindActiveDescriptor(_In_ TransportDeviceExtension* Extension, _In_ PIRP Irp);
BOOLEAN USBMWT_FinishDescriptorRequests(_Inout_ TransportDeviceExtension* Extension,
                                        _Inout_ WriteTransferDescriptor* Descriptor, _In_ BOOLEAN RetireOnly,
                                        _In_ NTSTATUS Status, _In_ const struct _URB_BULK_OR_INTERRUPT_TRANSFER* Urb);
NTSTATUS USBMWT_CompleteWriteIrp(_Inout_ TransportDeviceExtension* Extension,
                                 _Inout_ WriteTransferDescriptor* Descriptor, _In_ ULONG Bytes, _In_ NTSTATUS Status,
                                 _In_z_ PCSTR CallerTag);
// Frees the descriptors and their IRPs when the extension's resources are released. PASSIVE_LEVEL;
// takes the write lock. No transfer may be in flight any more (the write thread has ended).
void USBMWT_FreeTransferDescriptors(_Inout_ TransportDeviceExtension* Extension);

// Traffic log files (vtusb.cpp, the records in usbutl.cpp) and the MDL dump.
constexpr ULONG kUsbLogTx = 0; // VTUSB_CreateLogFile direction
constexpr ULONG kUsbLogRx = 1;
enum UsbLogRecordType : UCHAR {
    UsbLogRxData = 0,
    UsbLogTxData = 1,
    UsbLogRxFailure = 3,
    UsbLogTxFailure = 4,
    UsbLogRxDataOverlap = 5, // written for a data record begun while another was being written
    UsbLogTxDataOverlap = 6,
    UsbLogClosed = 9,
    UsbLogStopRequested = 10,
};
NTSTATUS VTUSB_CreateLogFile(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG Direction);
NTSTATUS USBUTL_WriteLogRecord(_Inout_ TransportDeviceExtension* Extension, _In_opt_ HANDLE File,
                               _In_reads_bytes_opt_(Length) const VOID* Data, _In_ ULONG Length, _In_ UCHAR RecordType);
// Hex-dumps each MDL of a chain, Length bytes in all, under Label.
void USBUTL_DumpMdlChain(_In_opt_ PMDL Mdl, _In_ ULONG Length, _In_z_ PCSTR Label,
                         _In_opt_ const TransportDeviceExtension* Extension, _In_ ULONG TraceFlag, _In_ UCHAR TraceLevel);

// ---------------------------------------------------------------------------------------------
// Read ring (usbrd.cpp allocates it; the read threads in usbagg.cpp fill and parse it)

constexpr ULONG kUsbMinRingTransferSize = 65536; // every bulk-IN transfer asks for at least this
constexpr ULONG kUsbHighSpeedRingSize = 64;      // ring slots on a bus with 1024-byte bulk packets
constexpr USHORT kUsbHighSpeedPacketSize = 1024;
static_assert(kUsbMaxRingSize <= 255 && kUsbHighSpeedRingSize <= 255, "a slot's index is one byte");

// Who owns a ring slot, as its state says.
enum UsbRingSlotState : ULONG {
    UsbSlotFree = 0,      // the L2 thread may submit it
    UsbSlotSubmitted = 1, // with the USB stack
    UsbSlotFilled = 2,    // the L1 thread may parse it
};
// One entry of the read ring: a bulk-IN transfer of its own with its buffer, IRP and URB, all
// allocated once with the ring.
struct ReadRingSlot {
    LIST_ENTRY CompletedLink; // on the ring's completed list
    LIST_ENTRY PendingLink;   // on the ring's pending list
    NTSTATUS Status;          // result of the transfer held; STATUS_PENDING while the slot is empty
    PUCHAR NextNdp;           // the next NDP16 of the NTB16 block being parsed, or NULL
    PUCHAR Buffer;            // TransferSize bytes, pool "VTDM"
    ULONG Length;             // bytes received
    UCHAR Filled;             // holds a finished transfer not yet released
    PUCHAR Cursor;            // parse position inside Buffer; Buffer after a reset
    TransportDeviceExtension* Owner;
    UCHAR Index;              // position in the ring
    PIRP Irp;                 // stack size of the transport device
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    volatile ULONG State;     // UsbRingSlotState
};
static_assert(offsetof(ReadRingSlot, CompletedLink) == 0 && offsetof(ReadRingSlot, PendingLink) == 16,
              "the two list links lead the slot");

// Read-side routines other files call (usbrd.cpp).
void USBRD_FreeReadBuffers(_Inout_ TransportDeviceExtension* Extension);

// ---------------------------------------------------------------------------------------------
// Read threads and downlink deframing (usbagg.cpp)

// The private status of USBAGG_Deaggregate: the RMUX target instance has no read request queued.
constexpr NTSTATUS kUsbAggTargetNotReading = (NTSTATUS)0x3F;

// One unit found by a downlink deframer in a transfer of Length bytes.
enum UsbDownlinkKind : ULONG {
    UsbDownlinkPacket = 0,     // a packet: Offset, Length (with padding), Payload bytes
    UsbDownlinkCommand = 1,    // an RMUX command frame: its payload at Offset, Payload bytes
    UsbDownlinkSkip = 2,       // nothing to deliver here (an RMUX frame of padding only); go on at Next
    UsbDownlinkEnd = 3,        // the transfer holds nothing more
    UsbDownlinkMalformed = 4,  // the framing is broken: the rest of the transfer is dropped
    UsbDownlinkTlpCut = 5,     // a TLP packet runs past the end: Length is its full length
    UsbDownlinkTlpHeaderCut = 6, // a TLP header is cut: Payload header bytes (1 or 2) at Offset
};
struct UsbDownlinkUnit {
    ULONG Kind;    // UsbDownlinkKind
    ULONG Offset;  // start of the packet (RMUX: of its payload) in the transfer
    ULONG Length;  // bytes the unit occupies after its header (RMUX: payload and padding)
    ULONG Payload; // bytes to deliver
    ULONG Next;    // where the next header or datagram pair begins
    UCHAR MuxId;   // RMUX only
};
// Position of an NTB16 walk in a block: the datagram pair to read and the NDP16 chain.
struct UsbNtbCursor {
    ULONG Pair;     // offset of the next datagram pair
    ULONG NextNdp;  // offset of the next NDP16 of the chain, 0: none
    ULONG NdpCount; // NDP16s entered so far
};

// Deframers over a received transfer; each reads only inside Buffer[0, Length). Any IRQL.
void USBAGG_ParseRmuxFrame(_In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length, _In_ ULONG Offset,
                           _In_ ULONG MinPadding, _Out_ UsbDownlinkUnit* Unit);
void USBAGG_ParseTlpHeader(_In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length, _In_ ULONG Offset,
                           _Out_ UsbDownlinkUnit* Unit);
// Checks the NTH16 and enters the first NDP16: FALSE when the block is malformed.
BOOLEAN USBAGG_BeginNtbBlock(_In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length,
                             _Out_ UsbNtbCursor* Cursor);
void USBAGG_NextNtbDatagram(_In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length,
                            _Inout_ UsbNtbCursor* Cursor, _Out_ UsbDownlinkUnit* Unit);

KSTART_ROUTINE USBAGG_L1ReadThread; // context: the TransportDeviceExtension
KSTART_ROUTINE USBAGG_L2ReadThread;
IO_COMPLETION_ROUTINE USBAGG_L2ReadComplete; // context: the ReadRingSlot
void USBAGG_InitReadObjects(_Inout_ TransportDeviceExtension* Extension);
void USBAGG_ProcessL1Slot(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag);
NTSTATUS USBAGG_Deaggregate(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag);
NTSTATUS USBAGG_CopyPacketToIrp(_In_ TransportDeviceExtension* Extension,
                                _Out_writes_bytes_(Capacity) PUCHAR RequestBuffer, _In_ ULONG Capacity,
                                _In_reads_bytes_(Length) const UCHAR* Packet, _In_ ULONG Length);
void USBAGG_InitReadRing(_Inout_ TransportDeviceExtension* Extension);
void USBAGG_ResetDeaggState(_Inout_ TransportDeviceExtension* Extension);
void USBAGG_ReleaseL1Slot(_Inout_ TransportDeviceExtension* Extension, _In_ LONG Index, _In_z_ PCSTR CallerTag);
// The events the L1 thread's parsing steps set, noted while it holds the read lock.
enum UsbL1Set : UCHAR {
    UsbL1SetReadList = 0x01,   // ReadListEvent
    UsbL1SetSlotFilled = 0x02, // L1SlotFilledEvent
    UsbL1SetL2Kick = 0x04,     // L2KickEvent
};
void USBAGG_SetReadEvent(_Inout_ TransportDeviceExtension* Extension, _In_ UCHAR Which);
ReadRingSlot* USBAGG_FirstPendingL2(_Inout_ TransportDeviceExtension* Extension);

// Read-side routines the read threads call (usbrd.cpp, usbenc.cpp, usbmain.cpp).
DRIVER_CANCEL USBRD_ReadCancelRoutine;
NTSTATUS USBRD_FillReadIrps(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag);
BOOLEAN USBRD_IsReadThreadGone(_In_ TransportDeviceExtension* Extension);
BOOLEAN USBENC_AllMuxReadQueuesEmpty(_In_ TransportDeviceExtension* Extension);
void USBMAIN_HandleRmuxCommand(_Inout_ TransportDeviceExtension* Extension, _In_reads_bytes_(Length) const UCHAR* Payload,
                               _In_ ULONG Length);

// ---------------------------------------------------------------------------------------------
// Selective suspend and the hex dump of traced data, as the interrupt thread calls them

// (USBPWR_ArmIdleTimer, USBPWR_CancelIdleTimer and USBPWR_CancelWaitWake are declared above; their
// stand-ins, with these, are at the end of usbint.cpp until the power module lands.)
// Submits the idle notification after the idle timer expired; clears the idle-timer event.
// PASSIVE_LEVEL (the interrupt thread).
NTSTATUS USBPWR_SubmitIdleRequest(_Inout_ TransportDeviceExtension* Extension);
// Processes one queued idle completion record. PASSIVE_LEVEL (the interrupt thread).
void USBPWR_ProcessIdleCompletion(_Inout_ TransportDeviceExtension* Extension);
// Initialises the power fields of a fresh extension (power management and suspend-while-open on,
// the idle DPC, the idle record list). PASSIVE_LEVEL, at construction.
void USBPWR_InitExtension(_Inout_ TransportDeviceExtension* Extension);
// Ends the idle path of a device being freed: no more arming, the timer stopped, the idle request
// cancelled and its end processed, until nothing of it holds the device. PASSIVE_LEVEL, after the
// dispatch and interrupt threads have stopped.
void USBPWR_StopIdlePath(_Inout_ TransportDeviceExtension* Extension);
// The rest of the power module (usbpwr.cpp). Completion routines and callbacks run at any IRQL up
// to DISPATCH_LEVEL unless noted; each takes the power lock where it touches the idle state.
KDEFERRED_ROUTINE USBPWR_IdleTimerDpc;                    // context: the extension
void USBPWR_IdleCallback(_In_ PVOID Context);             // USB_IDLE_CALLBACK; PASSIVE_LEVEL
void USBPWR_RequestIdlePowerDown(_Inout_ TransportDeviceExtension* Extension); // PASSIVE_LEVEL
REQUEST_POWER_COMPLETE USBPWR_IdlePowerDownDone;
IO_COMPLETION_ROUTINE USBPWR_IdleIrpComplete;             // context: the idle callback information
void USBPWR_HandleIdleIrpDone(_In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp, _In_opt_ PVOID Context);
REQUEST_POWER_COMPLETE USBPWR_IdleD0Done;
NTSTATUS USBPWR_SetDevicePower(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp,
                               _In_ PIO_STACK_LOCATION Location);
NTSTATUS USBPWR_SetDevicePowerDown(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp,
                                   _In_ PIO_STACK_LOCATION Location);
IO_COMPLETION_ROUTINE USBPWR_DevicePowerComplete;         // context: the extension
IO_COMPLETION_ROUTINE USBPWR_DevicePowerUpComplete;       // context: the extension
NTSTATUS USBPWR_QueueResumeWorkItem(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp);
IO_WORKITEM_ROUTINE USBPWR_ResumeWorkItem;                // context: the resume work context
void USBPWR_NotifyResume(_Inout_ TransportDeviceExtension* Extension);
void USBPWR_SetSystemPower(_Inout_ TransportDeviceExtension* Extension, _In_ PIO_STACK_LOCATION Location);
IO_COMPLETION_ROUTINE USBPWR_SystemPowerComplete;         // context: the extension
NTSTATUS USBPWR_RequestDevicePowerForSystem(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP SystemIrp);
REQUEST_POWER_COMPLETE USBPWR_DevicePowerForSystemDone;   // context: the SystemPowerContext
NTSTATUS USBPWR_QueryDevicePower(_Inout_ TransportDeviceExtension* Extension, _In_ PIO_STACK_LOCATION Location);
NTSTATUS USBPWR_QuerySystemPower(_Inout_ TransportDeviceExtension* Extension, _In_ PIO_STACK_LOCATION Location);
NTSTATUS USBPWR_PassWaitWake(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp);
IO_COMPLETION_ROUTINE USBPWR_WaitWakeComplete;            // context: the extension
void USBPWR_PrepareSystemSleep(_Inout_ TransportDeviceExtension* Extension); // PASSIVE_LEVEL
// Writes min(Length, SecondLength) bytes of Data to the trace as a hex dump under Label.
void USBUTL_HexDump(_In_reads_bytes_(Length) const VOID* Data, _In_ ULONG Length, _In_ ULONG SecondLength,
                    _In_z_ PCSTR Label, _In_opt_ const TransportDeviceExtension* Extension, _In_ ULONG TraceFlag,
                    _In_ UCHAR TraceLevel);

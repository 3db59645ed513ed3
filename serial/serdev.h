// sorvusbser: the serial port driver. Its records (the driver-wide state, the thread-slot table,
// the request record of reads and writes, the FDO and port-device extensions), the constants its
// files share, and the routines one file calls in another.
//
// The port device's extension keeps its groups in the order the driver documents them; the areas
// that own a group (port devices, configuration, dispatch, I/O controls, interrupt thread, read
// and write engines, power) add their fields inside that group. Only the groups, their order and
// the sizes asserted here are fixed.
#pragma once

#include <ntddser.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <wdm.h>
#include <wmilib.h>

#include "../common/vtcommon.h"
#include "vtioctl.h"
#include "vtrecords.h"
#include "vttrace.h"

// ---------------------------------------------------------------------------------------------
// Constants

constexpr ULONG kSerPoolTag = 'MDTV'; // "VTDM" as it reads in memory

constexpr ULONG kSerServiceNameSize = 255; // 254 characters and the terminator
constexpr ULONG kSerDriverTraceSwitch = 0x70000074;
constexpr UCHAR kSerDriverTraceLevel = TRACE_LEVEL_INFORMATION;
constexpr ULONG kSerMdlMappingNoExecute = 0x40000000;

constexpr LONG kSerThreadSlots = 2048;
constexpr LONG kSerNoSlot = -1;
constexpr ULONG kSerReaperWaitObjects = 2;     // work, exit
constexpr ULONG kSerReaperWaitBlockBytes = 144; // three wait blocks

constexpr ULONG kSerInterfaceSlots = 16; // interface numbers 0..15
constexpr UCHAR kSerNoPipe = 255;        // pipe index or interface number: none
constexpr ULONG kSerStringBufferSize = 256;
constexpr ULONG kSerPortNameSize = 16; // 15 characters and the terminator
constexpr ULONG kSerInterruptBufferSize = 4096;
constexpr ULONG kSerLinkNameSize = 1024;      // bytes of the COM link and device-map names
constexpr ULONG kSerPortNameBufferSize = 2048; // bytes of the PortName text
constexpr ULONG kSerLogNameSize = 1024;        // bytes of a log file's full name
constexpr ULONG kSerRegistryStringSize = 2048; // bytes a string value keeps at most
constexpr ULONG kSerDriverVersionSize = 17;    // 16 characters and the terminator
constexpr ULONG kSerComListSize = 255;

// Port state word.
constexpr USHORT kSerStatePresent = 0x0001;
constexpr USHORT kSerStateConfigured = 0x0002;
constexpr USHORT kSerStateStarted = 0x0004;
constexpr USHORT kSerStateStopped = 0x0008;
constexpr USHORT kSerStateSurpriseRemoved = 0x0010;
constexpr USHORT kSerStateFirstOpen = 0x0020;
constexpr USHORT kSerStateOpen = 0x0040;
constexpr USHORT kSerStateRemoved = 0x0100;
constexpr USHORT kSerStateQueryRemovePending = 0x0400;
constexpr USHORT kSerStateWorking = kSerStatePresent | kSerStateStarted;

// Port kind, known once the configuration is.
enum SerPortKind : UCHAR
{
    SerPortUnknown = 0,
    SerPortCdc = 1,      // interrupt and bulk pipes
    SerPortBulkOnly = 3, // bulk pipes only
    SerPortNoPipes = 4,
    SerPortUnusable = 255,
};

// First field of both extensions of the driver: tells an FDO from a port device even when the
// port device is off the port list.
enum SerExtensionKind : ULONG
{
    SerExtensionFdo = 0x4F44467F,  // FDO
    SerExtensionPort = 0x54524F50, // PORT
};

// Add state of the driver.
enum SerAddState : LONG
{
    SerAddIdle = 0,
    SerAddRunning = 1,
    SerAddDestroyingLast = 2,
};

// Kinds of a completion queue, as the drain counts them.
enum SerQueueKind : ULONG
{
    SerQueueDispatch = 0, // dispatch and control queues
    SerQueueRead = 1,
    SerQueueWrite = 2,
};

// The event/line state word of a port, in the layout of the serial wait mask: the line bits hold
// the current line state, the event bits the events no WAIT_ON_MASK has taken yet.
constexpr ULONG kSerLineBits = 0x01F8;
constexpr ULONG kSerEventBits = 0xFE07;
constexpr ULONG kSerAllEventMask = 0xFFFF;
// The lines a SERIAL_STATE notification carries (DSR, RLSD, BREAK, RING).
constexpr ULONG kSerSerialStateMask = SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_BREAK | SERIAL_EV_RING;
static_assert(kSerSerialStateMask == 0x0170 && (kSerLineBits & kSerEventBits) == 0 &&
                  (kSerLineBits | kSerEventBits) == kSerAllEventMask,
              "event state word layout");

// The interrupt thread's wait array, one slot per event in this order: when several are set the
// lowest slot is served first.
enum SerInterruptSlot : ULONG
{
    SerIntSlotStatus = 0,
    SerIntSlotStop,
    SerIntSlotIrpDone,
    SerIntSlotStopPipe,
    SerIntSlotResumePipe,
    SerIntSlotReadQueue,
    SerIntSlotWriteQueue,
    SerIntSlotDispatchQueue,
    SerIntSlotControlQueue,
    SerIntSlotIdleRequest,
    SerIntSlotSync,
    SerIntSlotIdleDeferOn,
    SerIntSlotIdleQueued,
    SerIntSlotIdleRelease,
    SerIntSlotCount,
};
constexpr ULONG kSerInterruptWaitObjects = SerIntSlotCount;
static_assert(kSerInterruptWaitObjects == 14, "interrupt thread wait array");

// Log file directions.
constexpr ULONG kSerLogTx = 0;
constexpr ULONG kSerLogRx = 1;

// VTDriverConfig bits copied into a port.
constexpr ULONG kSerConfigNoErrorRemoval = 0x00000002; // errors never mark the device lost
constexpr ULONG kSerConfigWaitForever = 0x00001000;
constexpr ULONG kSerConfigWriteThrough = 0x10000000;
constexpr ULONG kSerConfigLogging = 0x80000000;

// Selectors of SERUTL_WritePowerSetting.
constexpr ULONG kSerPowerManagementSetting = 0;
constexpr ULONG kSerWaitWakeSetting = 1;

// Idle-state busy bit of a synchronous USB request (and of dispatched IRPs).
constexpr ULONG kSerIdleBusyRequest = 0x2;

// Selective suspend.
constexpr ULONG kSerSystemPowerContexts = 4;
constexpr USHORT kSerWdmLevelSelectiveSuspend = 2; // idle requests are available
constexpr USHORT kSerWdmLevelEarlyS0 = 3;          // a system S0 need not wait for D0
constexpr USHORT kSerWdmLevelLeaveRemoved = 4;     // a surprise-removed port is left alone

// One D-state request made with PoRequestPowerIrp whose callback has not run yet (pool "VTDM").
struct PendingPowerRequest
{
    LIST_ENTRY Link;
    ULONG DeviceState;
};

struct PortDeviceExtension;

// A system power IRP waiting for the D-state it maps to.
struct SerSystemPowerContext
{
    PortDeviceExtension* Port;
    PIRP SystemIrp; // none for a system S0 completed at once
};

// An ended idle request waiting for the interrupt thread (pool "VTDM").
struct SerIdleCompletionRecord
{
    LIST_ENTRY Link;
    PDEVICE_OBJECT Device;
    PIRP Irp;
    PVOID Context;
};

// Control-line byte of a port.
constexpr UCHAR kSerLineDtr = 0x1;
constexpr UCHAR kSerLineRts = 0x2;

// Answer of a notification request (WaitNotifyCode).
constexpr ULONG kSerNotifyRemoved = 1;
constexpr ULONG kSerNotifyAlreadyPending = 2;

// One queued IRP of a port's dispatch thread.
struct DispatchQueueEntry
{
    LIST_ENTRY Links;
    PIRP Irp;
    PDEVICE_OBJECT TargetDevice;
    UCHAR WaitingForPower;
    UCHAR DownloadServiceMark;
};

// Pipe reset modes.
enum SerPipeResetMode : ULONG
{
    SerResetPipe = 0,
    SerClearStall = 1,
    SerResetAndClearStall = 2,
};

// ---------------------------------------------------------------------------------------------
// Records

// A USB control request as the serial driver builds it: the setup packet as on the wire, then the
// data (sent for host-to-device requests, filled for device-to-host requests).
#pragma pack(push, 1)
struct SerialControlRequest
{
    UCHAR RequestType; // bit 7 direction (1 device to host), bits 5-6 type, bits 0-4 recipient
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length; // data bytes
    UCHAR Data[1];
};
#pragma pack(pop)
constexpr ULONG kSerSetupSize = 8;
static_assert(offsetof(SerialControlRequest, Value) == 2 && offsetof(SerialControlRequest, Index) == 4 &&
                  offsetof(SerialControlRequest, Length) == 6 && offsetof(SerialControlRequest, Data) == kSerSetupSize,
              "setup packet layout");

// One entry of the thread-slot table: the events of a port's dispatch thread and the thread.
struct ThreadSlot
{
    UCHAR InUse;
    KEVENT IrpQueuedEvent;
    KEVENT DeviceRecoveryEvent; // nothing in the driver sets it
    KEVENT BulkInRecoveryEvent;
    KEVENT BulkOutRecoveryEvent;
    KEVENT StartIoEvent;
    KEVENT ResumeEvent;
    KEVENT ResumeDoneEvent;
    KEVENT ResumeOnIoEvent;
    KEVENT PowerUpEvent;
    UCHAR TerminateRequest;
    KEVENT TerminateEvent;
    KEVENT TerminatedEvent;
    HANDLE ThreadHandle;
    PKTHREAD ThreadObject;
};

// The table and the reaper that joins the dispatch threads of destroyed ports.
struct SerialSlotTable
{
    ThreadSlot* Slots; // kSerThreadSlots entries, or none
    KSPIN_LOCK Lock;   // the in-use and terminate-request bytes of every slot
    HANDLE ReaperHandle;
    PKTHREAD ReaperObject;
    KEVENT WorkEvent;
    KEVENT StartedEvent;
    KEVENT ExitEvent;
    KEVENT EndedEvent;
    PVOID WaitArray[kSerReaperWaitObjects];
    UCHAR Running; // the reaper tells its creator that it started
};

// Driver-wide values read from the device's driver key at every AddDevice (each port copies them
// when it is created).
struct SerialDriverSettings
{
    CHAR DriverVersion[kSerDriverVersionSize];
    ULONG RetriesOnError;
    ULONG MaxPipeTransferSize;
    ULONG L2Buffers;
    ULONG DebugMask;
    ULONG WriteUnit; // the unit chosen by VTDriverConfig, replaced by VTDriverWriteUnit above 64
    ULONG Config;
    // Derived from the values above.
    USHORT SmallReadSize;
    ULONG L1Size;
    ULONG ErrorLimit; // the larger of RetriesOnError and L2Buffers + 8
};

// One node of the driver-wide port list.
struct PortListNode
{
    PDEVICE_OBJECT PortDevice;
    PortListNode* Next;
};

// Driver-wide state, set up by driver entry.
struct SerialDriverGlobals
{
    PDRIVER_OBJECT DriverObject;
    POOL_TYPE PoolType;
    ULONG MdlMappingFlag;
    CHAR ServiceName[kSerServiceNameSize];
    UNICODE_STRING RegistryPath; // copy of the service key path, no terminator
    ULONG TraceSwitch;
    UCHAR TraceLevel;
    KEVENT AddRemoveEvent; // synchronization event, signalled while no AddDevice or removal runs
    LONG AddState;         // SerAddState
    KSPIN_LOCK AddStateLock;
    ULONG Resident; // VTDriverResident
    PortListNode* PortListHead;
    SerialDriverSettings Settings;
    // Port devices: the AddDevice event is AddRemoveEvent; the port list is guarded by its lock.
    KSPIN_LOCK PortListLock;
    UCHAR PortListLockReady;
    USHORT PortCount;
    LONG DeviceNameCounter;
    CHAR ComNumbers[kSerComListSize];
    // Failed pipe resets by port kind (CDC, bulk-only), traced only.
    USHORT ResetFailuresCdc;
    USHORT ResetFailuresBulkOnly;
};
extern SerialDriverGlobals g_Ser;
extern SerialSlotTable g_SerSlots;

// The last power states the driver saw, for all ports (IOCTL_VTUSB_SYSTEM_POWER and
// IOCTL_VTUSB_DEVICE_POWER answer them).
struct SerialPowerRecord
{
    ULONG DeviceState; // DEVICE_POWER_STATE, D0 = 1
    ULONG SystemState; // SYSTEM_POWER_STATE, S0 = 1; answered as its low byte
    UCHAR SystemSleeping;
};
extern SerialPowerRecord g_SerPower;
// The file name that marks a download-service handle (empty: none is marked).
extern UNICODE_STRING g_SerDownloadMarkName;

struct SerialRequest;

// Completion callback of a request: (request, take-lock flag, trace tag) -> the request's status.
typedef NTSTATUS SERIAL_REQUEST_DONE(_Inout_ SerialRequest* Request, _In_ BOOLEAN TakeLock, _In_z_ PCSTR Tag);
typedef SERIAL_REQUEST_DONE* PSERIAL_REQUEST_DONE;

// The request record of a read, write, flush or immediate character.
struct SerialRequest
{
    LIST_ENTRY Link; // on the free list while the context is free
    PDEVICE_OBJECT Port;
    ULONG PurgeStamp;
    PUCHAR TransferBuffer; // read: the bulk-IN transfer handed over
    ULONG TransferSize;    // read
    PUCHAR DataBuffer;     // write: the caller's data
    ULONG Length;          // write: bytes to write
    ULONG Count;           // read: bytes handed over; write: bytes not yet accepted
    NTSTATUS Status;
    PSERIAL_REQUEST_DONE Done;
    PIRP Irp;
    KTIMER Timer;
    KDPC TimerDpc;
    UCHAR Expired;
    ULONG CurrentTimeout;  // ms
    ULONG IntervalTimeout; // ms; read
    UCHAR IntervalTimer;   // read
    UCHAR Purged;
    UCHAR FirstByte; // read
    SerialRequest* Next; // pending list, oldest first
    UCHAR TimerPending; // write: the armed timer's DPC may still run; the record is not reused before
    ULONG FlushMark;    // write: a flush completes once the transfers submitted before this mark ended
    UCHAR TimerArmed;      // read: the timer holds its remove-lock reference; its DPC may still run
    UCHAR TimerStopped;    // read: stopped after it fired; the DPC only releases the reference
    UCHAR RecycleDeferred; // read: retired while its DPC could run; the DPC frees it
};

// One bulk-IN transfer of a port's read ring. Its state word says who owns it: the L2 thread
// while free (0) and submitted (1, then the USB stack holds the IRP), the L1 thread once completed
// (2) until it recycles the record to 0.
enum L2RecordState : LONG
{
    L2RecordFree = 0,
    L2RecordSubmitted = 1,
    L2RecordCompleted = 2,
};
struct PortDeviceExtension;
struct L2ReadRecord
{
    LIST_ENTRY Link; // completed-transfer list (ring lock)
    NTSTATUS Status; // STATUS_PENDING while free or in flight
    PUCHAR Buffer;   // the port's transfer size, non-paged, VTDM
    ULONG Length;    // bytes received
    UCHAR HasContent;
    UCHAR Reportable;
    UCHAR Queued; // on the completed-transfer list (ring lock)
    PortDeviceExtension* Port;
    UCHAR Index;
    PIRP Irp; // reused for every transfer
    URB Urb;
    LONG State; // L2RecordState, written whole
    KEVENT CompletionEvent;
};

constexpr ULONG kSerL2MaxRecords = 16;
constexpr ULONG kSerL2FixedWaitObjects = 5; // stop, resubmit, cancel-all, pause, resume
constexpr ULONG kSerL1WaitObjects = 6;      // stop, request queued, transfer completed, purge, data, expired

// The read engine's state of a port besides the L1 buffer's storage and sizes, which the
// extension keeps with the port's other sizes. The read lock guards the L1 buffer positions, the
// report mark and every request hand-over; the ring lock the completed-transfer list.
struct SerialReadEngine
{
    // L1 buffer (read lock).
    LONG Mark80; // 4J/5
    LONG Mark90; // 9J/10
    LONG Count;  // tells full from empty when both positions are equal
    PUCHAR Start;
    PUCHAR ReadPos;
    PUCHAR WritePos;
    UCHAR ResetMark;
    // L2 ring.
    L2ReadRecord* Records; // kSerL2MaxRecords entries
    ULONG RecordCount;
    LIST_ENTRY CompletedList;
    KSPIN_LOCK RingLock;
    UCHAR RingReady;
    LONG Oldest;
    LONG Fill;
    LONG Consume;
    PVOID L2WaitTable[kSerL2FixedWaitObjects + kSerL2MaxRecords];
    PVOID L1WaitTable[kSerL1WaitObjects];
    // Events (notification).
    KEVENT L1Stop, L1Started, L1ExitAck, L2Stop, L2Started, L2Exited, Resubmit, CancelAll, CancelAllAck, Pause,
        PauseAck, Resume, RequestQueued, TransferCompleted, Purge, PurgeAck, DataForNewRequest, ExpiredQueued;
    HANDLE L1Handle;
    PKTHREAD L1Thread;
    HANDLE L2Handle;
    PKTHREAD L2Thread;
    UCHAR L1Starting;
    UCHAR L2Starting;
    LONG L1Stopping;
    UCHAR StopInProgress;
    UCHAR ReadsRefused;
    UCHAR L1Busy;
    UCHAR L2Halted;
    UCHAR SuspendingMark; // 0 only while the port's I/O is suspended for a power-down
    UCHAR RxReported;     // the receive events of buffered data were reported (read lock)
    UCHAR Ready;          // events and wait tables initialised
};

// Extension of each FDO, zero-filled at creation.
struct PortFdoExtension
{
    ULONG Kind; // SerExtensionFdo
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT PortDevice;
};

// One FDO that belongs to a port.
struct PortFdoNode
{
    PDEVICE_OBJECT Fdo;
    PortFdoNode* Next;
};

// State of the credential masking of one log direction: a command's name is collected from its
// '+' and its arguments are masked to the end of the line when the command carries a secret.
struct SerialLogMask
{
    UCHAR State; // SerMaskScanning, SerMaskName, SerMaskSecret
    UCHAR NameLength;
    CHAR Name[8];
};

// ---- The write engine: bulk-OUT transfer records, their links to what they carry, and the
// engine's state inside the port device.

constexpr ULONG kSerWriteTransfers = 8;
constexpr ULONG kSerWriteSegments = 16;
constexpr ULONG kSerWriteCancelEntries = 16;
constexpr ULONG kSerWriteFixedSlots = 13; // wait slots before the transfers' completion events
constexpr ULONG kSerWriteWaitObjects = kSerWriteFixedSlots + kSerWriteTransfers;

// Wait slots of the write thread.
enum SerWriteSlot : ULONG
{
    SerWtSlotPrivate = 0,
    SerWtSlotStop = 1,
    SerWtSlotKick = 2,
    SerWtSlotReserved3 = 3,
    SerWtSlotReserved4 = 4,
    SerWtSlotCancelTransfer = 5,
    SerWtSlotTimeout = 6,
    SerWtSlotPause = 7,
    SerWtSlotResume = 8,
    SerWtSlotTransmitOn = 9,
    SerWtSlotTransmitOff = 10,
    SerWtSlotReleaseExpired = 11,
    SerWtSlotAggregationTimer = 12,
    SerWtSlotFirstTransfer = 13,
};

// States of a write transfer record.
enum SerWriteTransferState : ULONG
{
    SerWtIdle = 0,
    SerWtInFlight = 1,
    SerWtCompleted = 2,
};

struct PortDeviceExtension;

// One bulk-OUT transfer record of a port.
struct WriteTransfer
{
    LIST_ENTRY Link; // on exactly one of the idle, in-flight and completed lists
    PortDeviceExtension* Port;
    SerialRequest* Request; // none: aggregated, zero-length or borrowed
    PIRP Irp;               // reused for every transfer
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    KEVENT Event; // set by the completion routine
    ULONG ByteCount;
    LONG Index; // 0..7; wait slot 13 + Index
    ULONG State; // SerWriteTransferState
};

// One link between a transfer in flight and what it carries.
struct WriteSegment
{
    SerialRequest* Request;
    PIRP RequestIrp;
    ULONG EndOffset;
    WriteTransfer* Transfer;
    UCHAR Done;
    LIST_ENTRY Link; // free or in-use list of the port, in submission order
};

// A pending cancellation of one transfer.
struct WriteCancelEntry
{
    LIST_ENTRY Link;
    LONG TransferIndex; // -1: none scheduled
};

// The write engine's fields of a port device; the write lock guards them.
struct SerialWriteEngine
{
    PVOID WaitTable[kSerWriteWaitObjects];
    KEVENT ThreadExitEvent;
    KEVENT SlotEvents[kSerWriteFixedSlots]; // slots 1..11 and 12 (aggregation timer); 0 is the thread's
    KEVENT PauseAckEvent;
    KEVENT TransmitOffAckEvent;
    KEVENT StartedEvent; // synchronization event
    LIST_ENTRY SegmentsInUse;
    LIST_ENTRY SegmentsFree;
    HANDLE ThreadHandle;
    PKTHREAD ThreadObject;
    UCHAR Stopping;
    UCHAR Starting;
    UCHAR Ready; // the events and lists above are initialised
    WriteTransfer* Transfers[kSerWriteTransfers];
    WriteCancelEntry Cancels[kSerWriteCancelEntries];
    ULONG TransferCount; // J
    ULONG TransferStackSize; // stack locations of the transfers' IRPs
    LIST_ENTRY Idle;
    LIST_ENTRY InFlight;
    LIST_ENTRY Completed;
    LIST_ENTRY CancelList;
    // Aggregation.
    UCHAR FlushNow;
    PUCHAR AggregationBuffer;
    ULONG AggregationBufferSize;
    ULONG Fill;
    LONG AggregateInFlight;
    UCHAR Overflow;
    KTIMER AggregationTimer;
    KDPC AggregationDpc;
    ULONG ResolutionRaised;
    UCHAR Paused;
    // Completed flushes wait here until the data queued before them has left.
    SerialRequest* Flushes;
    ULONG ZlpFailures; // consecutive failed zero-length packets
};

// Extension of the named port device: all state of one COM port, zero-filled at creation.
struct PortDeviceExtension
{
    ULONG Kind; // SerExtensionPort

    // The current PnP stack.
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice; // every URB goes here
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT CurrentFdo;
    PDEVICE_OBJECT StackTop;
    PortFdoNode* FdoList;
    LONG FdoCount;
    LONG CloseReuseInterlock;

    // Remove lock, its holders by kind (general IRPs, reads, writes, timers, open handles).
    IO_REMOVE_LOCK RemoveLock;
    PIO_REMOVE_LOCK RemoveLockPointer;
    LONG GeneralHolders;
    LONG ReadHolders;
    LONG WriteHolders;
    LONG TimerHolders;
    LONG OpenHolders;

    // USB descriptors and interfaces.
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    PUSBD_INTERFACE_INFORMATION Interfaces[kSerInterfaceSlots];
    UCHAR StringDescriptor[kSerStringBufferSize];
    UCHAR ControlInterface;
    ULONG DeviceProtocol;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;

    UCHAR Closing;
    UCHAR Open;
    UCHAR OpenedThroughCurrentFdo;

    ULONG DeviceFunction; // VTDeviceFunction, 0xFFFFFFFF when absent

    KEVENT GpsCommandEvent[2];

    // Completion queues of the interrupt thread (IRPs linked through Tail.Overlay.ListEntry) and
    // the request queues.
    LIST_ENTRY ReadCompletionQueue;  // read lock
    LIST_ENTRY WriteCompletionQueue; // write lock
    LIST_ENTRY DispatchCompletionQueue; // port lock
    LIST_ENTRY ControlCompletionQueue;  // event lock
    KEVENT ReadCompletionEvent;
    KEVENT WriteCompletionEvent;
    KEVENT DispatchCompletionEvent;
    KEVENT ControlCompletionEvent;
    LONG ReadIrpsQueued; // read IRPs waiting on the read completion queue
    KEVENT ReadQueueDrainedEvent;
    LIST_ENTRY FreeReadRequests;
    SerialRequest* PendingReads;
    SerialRequest* CurrentRead;
    LONG ReadRequestsAllocated;
    LONG ReadRequestsActive;
    LIST_ENTRY FreeWriteRequests;
    SerialRequest* PendingWrites;
    SerialRequest* CurrentWrite;
    LONG WriteRequestsAllocated;
    LONG WriteRequestsActive;
    SerialWriteEngine Wt; // the write engine (serwt.cpp)
    LIST_ENTRY DispatchQueue;
    LIST_ENTRY DispatchFreeList;
    PVOID DispatchCurrent;
    struct DispatchQueueEntry* ReservedDispatchEntry; // kept for a CLOSE or CLEANUP without memory
    LONG PurgeInProgress;
    KEVENT DispatchStartedEvent;
    UCHAR DispatchStartPending;
    PKTHREAD DispatchThread; // the thread itself, for IRPs it sends to its own port
    UCHAR CleanupInProgress;

    UCHAR InterruptBuffer[kSerInterruptBufferSize];

    // Pipe choice.
    USHORT BulkOutPacketSize;
    UCHAR BulkOutPipe;
    UCHAR BulkInPipe;
    UCHAR InterruptPipe; // the active interrupt pipe; kSerNoPipe while it is stopped
    UCHAR DataInterface;

    // Serial events and pending serial IRPs (event lock).
    ULONG WaitMask;
    PIRP WaitOnMaskIrp;
    PIRP WaitNotifyIrp;

    // Interrupt thread. The handle is kept only when the thread object could not be referenced;
    // its one owner then is the stopper. The events are set up with the port device.
    HANDLE InterruptThreadHandle;
    PKTHREAD InterruptThreadObject;
    LONG InterruptStartGuard;
    LONG InterruptStopInProgress;
    UCHAR InterruptStartFailed; // the thread ended during its start
    LONG InterruptThreadRunning; // interlocked
    KEVENT InterruptStartedEvent; // synchronization event
    KEVENT InterruptExitedEvent;
    KEVENT InterruptStopEvent;
    KEVENT InterruptIrpDoneEvent;
    KEVENT StopPipeEvent;
    KEVENT StopPipeAckEvent;
    KEVENT ResumePipeEvent;
    KEVENT IdleRequestEvent;
    KEVENT SyncRequestEvent;
    KEVENT SyncAckEvent;
    KEVENT IdleDeferOnEvent;
    KEVENT IdleCompletionQueuedEvent;
    KEVENT IdleReleaseEvent;
    PVOID InterruptWaitArray[kSerInterruptWaitObjects];
    PIRP InterruptIrp; // reused for every transfer of the interrupt pipe
    PURB InterruptUrb;
    UCHAR InterruptIrpOutstanding;
    UCHAR InterruptPipePaused;
    UCHAR WmiRegistered;
    ULONG InterruptSubmitFailures;
    ULONG InterruptTransferErrors;
    LONG InterruptNotifications; // notifications handled (interlocked)
    LONG InterruptDiscarded;     // short or unknown notifications dropped (interlocked)

    // Serial state blocks and the line state kept for the application.
    SERIALPERF_STATS* PerfStats;
    SERIAL_COMMPROP* CommProp;
    SERIAL_STATUS* CommStatus;
    SERIAL_HANDFLOW* Handflow;
    SERIAL_TIMEOUTS* Timeouts;
    SERIAL_CHARS* Chars;
    ULONG CachedRate; // line coding of a port without a control interface
    UCHAR CachedCharFormat;
    UCHAR CachedParity;
    UCHAR CachedDataCode;
    UCHAR CachedValid;
    UCHAR ControlLines; // kSerLineDtr, kSerLineRts
    UCHAR EscapeChar;
    UCHAR ReadTimeoutMode;
    UCHAR ReadIntervalFlag;
    UCHAR ReadFirstByteFlag;

    KEVENT SleepEvent; // USBUTL_Sleep

    UCHAR PortKind; // SerPortKind
    UCHAR InterruptPipeIndex; // the interrupt pipe found at configuration

    UCHAR ModemStatus; // SERIAL_MSR_* of the lines that are on (event lock)
    ULONG EventBits;   // the event/line state word (event lock)

    KSPIN_LOCK PortLock;
    KSPIN_LOCK ReadLock;
    KSPIN_LOCK WriteLock;
    KSPIN_LOCK EventLock;

    USHORT State; // kSerState*

    UNICODE_STRING ucUnprotectedLink;
    UNICODE_STRING ucDeviceMapEntry;
    UNICODE_STRING PortName;
    UNICODE_STRING InterfaceLinkName;

    ULONG DeviceType;

    CHAR PortNameA[kSerPortNameSize];

    UCHAR ComNameAllocated;
    UCHAR LinkCreated; // the COM link names this port device

    USHORT VendorId;
    USHORT ProductId;
    ULONG WriteUnit;
    USHORT SmallReadSize;
    ULONG TransferSize; // bulk-IN transfer size of the read ring
    PUCHAR L1Buffer;
    ULONG L1Size;
    SerialReadEngine Rd;

    // Capabilities and power.
    DEVICE_CAPABILITIES Capabilities;
    ULONG SystemPowerState;
    ULONG DevicePowerState;
    UCHAR PowerManagement;
    ULONG WaitWakeLevel; // deepest system state (1..5) for wait-wake and idle power-down
    UCHAR WaitWakeEnable;
    ULONG IdleTime;
    UCHAR IdleTimeUnit;
    ULONG IdleState; // busy bits of selective suspend
    UCHAR RemoteWakeCapable;
    ULONG IdleDeviceState;
    ULONG D1Latency;
    ULONG D2Latency;
    UCHAR SuspendWhileOpen;
    USHORT WdmLevel;
    UCHAR Suspended; // not in D0
    // Selective suspend and power requests; the event lock guards the idle request, the wait-wake
    // IRP, the busy bits, the armed flag with the timer, the request list and the WMI flag.
    UCHAR PowerReady; // the power objects below are initialised (set once at creation)
    LIST_ENTRY PendingPowerRequests; // PendingPowerRequest, oldest first
    PIRP WaitWakeIrp;
    PIRP WaitWakeCancelIrp;     // taken out by a canceller still inside IoCancelIrp
    UCHAR WaitWakeCancelling;
    UCHAR WaitWakeDeferred;     // its completion waits for that canceller
    UCHAR WaitWakeCancelAsked;  // a cancel came while the request was being made
    UCHAR IdleTimerArmed;
    LONG IdleTimerHolds; // remove-lock holds of the idle timer: 1 while it runs
    KTIMER IdleTimer;
    KDPC IdleDpc;
    PIRP IdleIrp;
    LONG IdleIrpCancellers; // callers inside IoCancelIrp of the idle IRP
    PIRP IdleIrpToFree;     // an ended idle IRP the last canceller frees
    SerSystemPowerContext SystemPowerContexts[kSerSystemPowerContexts];
    LONG SystemPowerIndex;
    UCHAR SystemSleeping;
    // The ended idle requests the interrupt thread finishes (its idle events are in its group).
    LIST_ENTRY IdleCompletionList;
    // WMI (the registered flag is in the interrupt thread's group).
    WMIGUIDREGINFO WmiGuid;
    WMILIB_CONTEXT WmiLibContext;

    UCHAR DeviceLost;
    UCHAR SurpriseRemoved;

    // Logging.
    UNICODE_STRING LoggingDirectory;
    UCHAR LoggingDirectoryPresent;
    HANDLE TxLogFile;
    HANDLE RxLogFile;
    UCHAR LoggingOn;    // VTDriverConfig bit 31
    UCHAR WriteThrough; // VTDriverConfig bit 28
    LogRecordCounters TxLogCounters;
    LogRecordCounters RxLogCounters;
    SerialLogMask TxLogMask;
    SerialLogMask RxLogMask;

    // Per-port values of the driver key.
    UCHAR AggregationEnabled;
    ULONG AggregationTime; // microseconds
    ULONG AggregationSize;
    ULONG ResolutionTime; // milliseconds

    // CDC and vendor feature bytes.
    UCHAR MdlmFunction;
    UCHAR AcmCapability;
    UCHAR VendorFeatureCapability;
    UCHAR VendorFeatureState;
    UCHAR TrailerCapability;
    UCHAR TrailerState;

    UCHAR Reused;

    // Copies of the driver-wide settings and the trace switch.
    SerialDriverSettings Settings;
    UCHAR WaitForever; // VTDriverConfig bit 12
    ULONG TraceSwitch;
    UCHAR TraceLevel;

    ULONG ReadErrors;
    ULONG WriteErrors;
    ULONG ReadBatch;

    LONG SlotIndex; // kSerNoSlot when none

    PIRP NotifyIrp; // the parked IOCTL_VTUSB_VTDEV_NOTIFY, under the event lock
    UCHAR DeviceFlags;
};

// ---------------------------------------------------------------------------------------------
// Small helpers

inline PortDeviceExtension* SerPortExtension(_In_ PDEVICE_OBJECT PortDevice)
{
    return static_cast<PortDeviceExtension*>(PortDevice->DeviceExtension);
}

// The kind of a device object of this driver (its extension's first field); 0 for any other.
inline ULONG SerExtensionKindOf(_In_ PDEVICE_OBJECT Device)
{
    if (Device == NULL || Device->DriverObject != g_Ser.DriverObject || Device->DeviceExtension == NULL)
        return 0;
    return *static_cast<const ULONG*>(Device->DeviceExtension);
}

inline BOOLEAN SerPortTraceOn(_In_opt_ const PortDeviceExtension* Port)
{
    // The driver's switch is rewritten by each AddDevice while other ports trace: read whole.
    return (BOOLEAN)(Port != NULL ? Port->TraceSwitch != 0 : ReadULongNoFence(&g_Ser.TraceSwitch) != 0);
}

inline PCSTR SerTraceLabel(_In_opt_ const PortDeviceExtension* Port)
{
    return Port != NULL ? Port->PortNameA : g_Ser.ServiceName;
}

// A trace line of a port (or, without one, of the driver) behind that one's trace switch.
#define SER_TRACE(Port, FileId, Flag, Level, Format, ...)                                                      \
    VT_TRACE(SerPortTraceOn(Port), SerTraceLabel(Port), (FileId), (Flag), (Level), Format __VA_OPT__(, )        \
                 __VA_ARGS__)

// Source file identifiers.
constexpr ULONG kSerFileMain = kVtTraceFileSerialBase + 1;
constexpr ULONG kSerFileThr = kVtTraceFileSerialBase + 2;
constexpr ULONG kSerFileUtl = kVtTraceFileSerialBase + 3;
constexpr ULONG kSerFileLog = kVtTraceFileSerialBase + 4;
constexpr ULONG kSerFileReq = kVtTraceFileSerialBase + 5;
constexpr ULONG kSerFileDsp = kVtTraceFileSerialBase + 6;
constexpr ULONG kSerFileRd = kVtTraceFileSerialBase + 7;
constexpr ULONG kSerFileWt = kVtTraceFileSerialBase + 8;
constexpr ULONG kSerFilePnp = kVtTraceFileSerialBase + 9;
constexpr ULONG kSerFilePwr = kVtTraceFileSerialBase + 10;
constexpr ULONG kSerFileInt = kVtTraceFileSerialBase + 11;
constexpr ULONG kSerFileNtf = kVtTraceFileSerialBase + 12;

// ---------------------------------------------------------------------------------------------
// Routines

// sermain.cpp: entry, unload and the IRP trace line.
DRIVER_INITIALIZE SERMAIN_DriverEntry;
DRIVER_UNLOAD SERMAIN_DriverUnload;
void SERMAIN_TraceIrp(_In_ PIRP Irp, _In_ PIO_STACK_LOCATION Location, _In_ PDEVICE_OBJECT Device,
                      _In_opt_ PDEVICE_OBJECT PortDevice, _In_ KIRQL Irql);
// Formats the IRP trace line of SERMAIN_TraceIrp into Buffer (the prefix, the IRP's name, "\n").
void SERMAIN_FormatIrpLine(_Out_writes_bytes_(BufferSize) PCHAR Buffer, _In_ SIZE_T BufferSize, _In_ PIRP Irp,
                           _In_ PIO_STACK_LOCATION Location, _In_ PDEVICE_OBJECT Device,
                           _In_opt_ PDEVICE_OBJECT PortDevice, _In_ KIRQL Irql);

// serthr.cpp: the thread-slot table and its reaper.
NTSTATUS SERTHR_InitSlots(void);
NTSTATUS SERTHR_StopReaper(void);
LONG SERTHR_AllocateSlot(void);
void SERTHR_ReleaseSlot(_In_ LONG SlotIndex);
NTSTATUS SERTHR_StopSlotThread(_In_ LONG SlotIndex);
KSTART_ROUTINE SERTHR_ReaperThread;

// serutl.cpp: registry strings, hex dump, completion queues, request contexts, power switches.
NTSTATUS SERUTL_QueryRegistryString(_In_ HANDLE KeyHandle, _In_z_ PCWSTR ValueName, _Out_ PUNICODE_STRING Value);
void SERUTL_HexDump(_In_reads_bytes_opt_(Total) const VOID* Buffer, _In_ ULONG MostBytes, _In_ ULONG Total,
                    _In_z_ PCSTR Label, _In_opt_ const PortDeviceExtension* Port, _In_ ULONG TraceFlag,
                    _In_ UCHAR TraceLevel);
void SERUTL_DrainCompletionList(_Inout_ PortDeviceExtension* Port, _Inout_ PLIST_ENTRY Queue,
                                _Inout_ PKSPIN_LOCK QueueLock, _In_ ULONG Kind);
void SERUTL_FailPendingRequests(_Inout_ PortDeviceExtension* Port);
void SERUTL_FreeRequestPools(_Inout_ PortDeviceExtension* Port);
BOOLEAN SERUTL_UnlinkRequest(_In_ SerialRequest* Request, _Inout_ SerialRequest** Head);
typedef void SER_RECYCLE_REQUEST(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest* Request);
void SERUTL_CompleteExpiredLocked(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest** Head,
                                  _In_ SER_RECYCLE_REQUEST* Recycle);
ULONG SERUTL_ProcessSerialEvents(_Inout_ PortDeviceExtension* Port, _In_ ULONG NewBits, _In_ ULONG Mask,
                                 _In_ BOOLEAN NoCompletion);
ULONG SERUTL_ProcessSerialEventsLocked(_Inout_ PortDeviceExtension* Port, _In_ ULONG NewBits, _In_ ULONG Mask,
                                       _In_ BOOLEAN NoCompletion, _Out_ PBOOLEAN Queued);
void SERUTL_ReadPowerSettings(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERUTL_WritePowerSetting(_In_ PortDeviceExtension* Port, _In_ ULONG Selector, _In_ UCHAR Value);

// vtser.cpp: the Rx and Tx log files.
NTSTATUS VTSER_CreateLogFile(_Inout_ PortDeviceExtension* Port, _In_ ULONG Direction);
NTSTATUS VTSER_WriteLogRecord(_Inout_ PortDeviceExtension* Port, _In_ ULONG Direction,
                              _In_reads_bytes_opt_(Length) const VOID* Data, _In_ ULONG Length,
                              _In_ UCHAR RecordType);
void VTSER_CloseLogFile(_Inout_ PortDeviceExtension* Port, _In_ ULONG Direction);
BOOLEAN VTSER_IsSafePortName(_In_z_ PCSTR Name);

// serreq.cpp: synchronous URBs and the control requests.
NTSTATUS SERREQ_SubmitUrbSync(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PURB Urb);
NTSTATUS SERREQ_SendControlRequest(_In_ PDEVICE_OBJECT PortDevice,
                                   _Inout_updates_bytes_(BufferLength) SerialControlRequest* Request,
                                   _In_ ULONG BufferLength, _Out_ PULONG Transferred);
NTSTATUS SERREQ_SetAbstractState(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR InterfaceNumber, _In_ UCHAR Idle,
                                 _In_z_ PCSTR Tag);
NTSTATUS SERREQ_SetVendorFeature(_In_ PDEVICE_OBJECT PortDevice, _In_ BOOLEAN Enable);
NTSTATUS SERREQ_QueryTrailerFeature(_In_ PDEVICE_OBJECT PortDevice);
NTSTATUS SERREQ_ClearRemoteWakeup(_In_ PDEVICE_OBJECT PortDevice);
NTSTATUS SERREQ_AbortPipe(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR PipeIndex, _In_ UCHAR InterfaceNumber);
NTSTATUS SERREQ_AbortWritePipe(_In_ PDEVICE_OBJECT PortDevice);
NTSTATUS SERREQ_ResetReadPipe(_In_ PDEVICE_OBJECT PortDevice, _In_ ULONG Mode);
NTSTATUS SERREQ_ResetWritePipe(_In_ PDEVICE_OBJECT PortDevice, _In_ ULONG Mode);
NTSTATUS SERREQ_ResetInterruptPipe(_In_ PDEVICE_OBJECT PortDevice, _In_ ULONG Mode);

// The four-byte answer that proves the serial vendor feature.
constexpr UCHAR kSerVendorAnswer[4] = {'S', 'O', 'R', 'V'};

// sername.cpp: the port list, port names and the port devices' lookup and destruction.
PDEVICE_OBJECT SERNAME_GetPortDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT Pdo);
PDEVICE_OBJECT SERNAME_FindPortByName(_In_ PCUNICODE_STRING Name);
BOOLEAN SERNAME_ComparePortNames(_In_ PCUNICODE_STRING First, _In_ PCUNICODE_STRING Second);
void SERNAME_AddComNumberToList(_In_z_ PCSTR PortName);
PDEVICE_OBJECT SERNAME_LookupPortDevice(_In_ PDEVICE_OBJECT Device, _In_ KIRQL IrqlHint);
void SERNAME_TracePortList(void);
BOOLEAN SERNAME_DestroyPortDevice(_In_ PDEVICE_OBJECT PortDevice, _In_opt_ PVOID Tag);
BOOLEAN SERNAME_IsValidPortName(_In_ PCUNICODE_STRING Name);
BOOLEAN SERNAME_UnlinkPort(_In_ PDEVICE_OBJECT PortDevice);

// serpnp.cpp: AddDevice, port device creation, the COM link, the configuration at start and the
// diagnostics port's peer record.
PDEVICE_OBJECT PnPAddDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT Pdo, _Inout_ PUNICODE_STRING PortName,
                            _In_z_ PCSTR PortNameA);
NTSTATUS SERPNP_RemoveFdo(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Fdo, _Inout_ PIRP Irp,
                          _In_ BOOLEAN KeepInterface);
BOOLEAN SERPNP_CreateComPortName(_In_ PDEVICE_OBJECT PortDevice);
NTSTATUS SERPNP_ReadDriverParameters(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT Pdo);
NTSTATUS SERPNP_ReadPortParameters(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT Pdo,
                                   _In_ PDEVICE_OBJECT PortDevice);
void SERPNP_ReadServiceParameters(_Inout_ PortDeviceExtension* Port);
ULONG SERPNP_GetDeviceType(_In_ PDEVICE_OBJECT PortDevice);
NTSTATUS SERPNP_QueryCapabilities(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERPNP_ConfigureDevice(_In_ PDEVICE_OBJECT PortDevice, _In_z_ PCSTR Tag);
NTSTATUS SERPNP_ReadConfiguration(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR Index);
NTSTATUS SERPNP_SelectConfiguration(_In_ PDEVICE_OBJECT PortDevice, _In_ PUSB_CONFIGURATION_DESCRIPTOR Descriptor);
NTSTATUS SERPNP_ReadSerialNumber(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR Index, _In_ USHORT Language, _In_ ULONG Mode);
NTSTATUS SERPNP_RegisterPortInterface(_In_ PDEVICE_OBJECT PortDevice);
NTSTATUS SERPNP_CheckDiagnosticsPort(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERPNP_SendPeerInfo(_Inout_ PortDeviceExtension* Port, _In_ ULONG IoControlCode,
                             _In_reads_bytes_(NameLength) const VOID* Name, _In_ ULONG NameLength);

// sermain.cpp: the port's FDO list, its resources and COM name.
NTSTATUS SERMAIN_AddFdoToPort(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Fdo);
BOOLEAN SERMAIN_RemoveFdoFromPort(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Fdo);
void SERMAIN_FreePortResources(_In_ PDEVICE_OBJECT PortDevice);
void SERMAIN_FreeInterfaces(_Inout_ PortDeviceExtension* Port);
void SERMAIN_FreeDescriptors(_Inout_ PortDeviceExtension* Port);
void SERMAIN_DeleteComPortName(_In_ PDEVICE_OBJECT PortDevice);
IO_COMPLETION_ROUTINE SERMAIN_SyncIrpComplete;

// The port's threads and engines (serdsp.cpp, serapi.cpp, serint.cpp, serrd.cpp, serwt.cpp,
// serntf.cpp, serpwr.cpp).
NTSTATUS SERDSP_StartDispatchThread(_In_ PDEVICE_OBJECT PortDevice);
void SERDSP_FlushDispatchQueue(_In_ PDEVICE_OBJECT PortDevice);
NTSTATUS SERAPI_AllocSerialState(_In_ PDEVICE_OBJECT PortDevice);
NTSTATUS SERINT_StartInterruptThread(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERINT_StopInterruptThread(_Inout_ PortDeviceExtension* Port, _In_ ULONG Caller);
NTSTATUS SERRD_AllocateL2Buffers(_In_ PDEVICE_OBJECT PortDevice);
void SERRD_ResetL1Buffer(_Inout_ PortDeviceExtension* Port);
void SERRD_InitReadEngine(_Inout_ PortDeviceExtension* Port);
void SERRD_FreeL2Buffers(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERWT_InitWriteEngine(_In_ PDEVICE_OBJECT PortDevice);
void SERWT_FreeWriteEngine(_Inout_ PortDeviceExtension* Port);
void SERNTF_DisableSelectedInterface(_Inout_ PortDeviceExtension* Port);
void SERPWR_UpdateWaitWakeEnable(_Inout_ PortDeviceExtension* Port);

// Dispatch routines and AddDevice (serdsp.cpp, serrd.cpp, serwt.cpp, serpnp.cpp).
DRIVER_DISPATCH SERDSP_DispatchIrp;
DRIVER_DISPATCH SERRD_DispatchRead;
DRIVER_DISPATCH SERWT_DispatchWrite;
DRIVER_ADD_DEVICE SERPNP_AddDevice;

// serpwr.cpp: power IRPs, selective suspend, wait-wake and the WMI power control.
void SERPWR_InitPort(_Inout_ PortDeviceExtension* Port);
void SERPWR_DetectWdmLevel(_Inout_ PortDeviceExtension* Port);
void SERPWR_ArmIdleTimer(_Inout_ PortDeviceExtension* Port, _In_ ULONG ClearBusyBits, _In_ BOOLEAN KeepRunning = FALSE,
                         _In_z_ PCSTR Tag = "arm");
void SERPWR_CancelIdleTimer(_Inout_ PortDeviceExtension* Port, _In_ ULONG BusyBits, _In_ BOOLEAN CancelRequest = TRUE,
                            _In_z_ PCSTR Tag = "busy");
void SERPWR_CancelIdleIrp(_Inout_ PortDeviceExtension* Port, _In_z_ PCSTR Tag);
void SERPWR_AbortIdleIrp(_Inout_ PortDeviceExtension* Port, _In_z_ PCSTR Tag);
KDEFERRED_ROUTINE SERPWR_IdleTimerDpc;
NTSTATUS SERPWR_SubmitIdleRequest(_Inout_ PortDeviceExtension* Port);
void SERPWR_RequestIdlePowerDown(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERPWR_HandleIdleIrpDone(_In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp, _In_opt_ PVOID Context);
void USBPWR_ProcessIdleCompletion(_Inout_ PortDeviceExtension* Port);
void SERPWR_StopIdlePath(_Inout_ PortDeviceExtension* Port);
void SERPWR_RequestWaitWake(_Inout_ PortDeviceExtension* Port, _In_z_ PCSTR Tag);
void SERPWR_CancelWaitWake(_Inout_ PortDeviceExtension* Port, _In_z_ PCSTR Tag = "cancel");
PendingPowerRequest* SERPWR_AddPowerRequest(_Inout_ PortDeviceExtension* Port, _In_ ULONG DeviceState);
void SERPWR_PopPowerRequest(_Inout_ PortDeviceExtension* Port);
BOOLEAN SERPWR_IsPowerRequestLast(_In_ PortDeviceExtension* Port, _In_ ULONG DeviceState);
void SERPWR_FreePowerRequests(_Inout_ PortDeviceExtension* Port);
BOOLEAN SERPWR_PowerRequestsPending(_Inout_ PortDeviceExtension* Port);
BOOLEAN SERPWR_PrefilterPowerIrp(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp,
                                 _Out_ NTSTATUS* Status);
void SERPWR_QueuePowerIrpFirst(_Inout_ PortDeviceExtension* Port, _Inout_ DispatchQueueEntry* Entry);
BOOLEAN SERPWR_CheckIoWhileSuspended(_Inout_ PortDeviceExtension* Port, _In_opt_ PIRP Irp,
                                     _In_ ULONG BusyBits = kSerIdleBusyRequest, _In_z_ PCSTR Tag = "io");
NTSTATUS SERPWR_DispatchPower(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp);
NTSTATUS SERPWR_SetDevicePowerDown(_Inout_ PortDeviceExtension* Port, _In_ PDEVICE_OBJECT Lower, _Inout_ PIRP Irp,
                                   _In_ ULONG DeviceState);
IO_COMPLETION_ROUTINE SERPWR_DevicePowerComplete;
IO_WORKITEM_ROUTINE SERPWR_ResumeWorkItem;
void SERPWR_SetSystemPower(_Inout_ PortDeviceExtension* Port, _In_ ULONG SystemState);
NTSTATUS SERPWR_RequestDevicePowerForSystem(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP SystemIrp);
REQUEST_POWER_COMPLETE SERPWR_DevicePowerForSystemDone;
REQUEST_POWER_COMPLETE SERPWR_WaitWakeDone;
void SERPWR_NotifyResume(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN Wait);
void SERPWR_WmiRegister(_Inout_ PortDeviceExtension* Port);
void SERPWR_WmiDeregister(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERPWR_DispatchSystemControl(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp);
NTSTATUS SERPWR_SetPowerManagementEnable(_Inout_ PortDeviceExtension* Port, _In_ UCHAR Value);
void SERPWR_SetWaitWakeEnable(_Inout_ PortDeviceExtension* Port, _In_ UCHAR Value);

// serdsp.cpp: the dispatch routine, the dispatch thread and the IRP processor.
NTSTATUS SERDSP_QueueIrp(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT TargetDevice, _Inout_ PIRP Irp,
                         _In_ KIRQL DispatchIrql);
DRIVER_CANCEL SERDSP_QueuedIrpCancelRoutine;
KSTART_ROUTINE SERDSP_DispatchThread;
BOOLEAN SERDSP_CanProcessPnpIrp(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp);
NTSTATUS SERDSP_ForwardToStackTop(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp, _In_z_ PCSTR Tag);
void SERDSP_RefreshStackTop(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERDSP_ProcessIrp(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT TargetDevice, _Inout_ PIRP Irp,
                           _Inout_ PUCHAR StopFlag, _In_ UCHAR DownloadServiceMark);
NTSTATUS SERDSP_CleanupPort(_In_ PDEVICE_OBJECT PortDevice, _Inout_opt_ PIRP Irp);
void SERDSP_RequestPowerUp(_Inout_ PortDeviceExtension* Port);
REQUEST_POWER_COMPLETE SERDSP_PowerUpComplete;
NTSTATUS SERDSP_RestartAfterCancelStop(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp);
void SERDSP_PostCompletion(_Inout_ PortDeviceExtension* Port, _Inout_opt_ PIRP Irp, _In_ BOOLEAN Control);
void SERDSP_DrainCompletions(_Inout_ PortDeviceExtension* Port);

// sermain.cpp: removal signals and the single-slot requests.
void SERMAIN_StopPortIo(_In_ PDEVICE_OBJECT PortDevice);
void SERMAIN_SignalRemovalToWaitNotify(_Inout_ PortDeviceExtension* Port);
void SERMAIN_CancelWaitNotify(_In_ PDEVICE_OBJECT PortDevice);
void SERMAIN_CancelWaitOnMask(_In_ PDEVICE_OBJECT PortDevice);
DRIVER_CANCEL SERMAIN_WaitNotifyCancelRoutine;
DRIVER_CANCEL SERMAIN_WaitOnMaskCancelRoutine;

// serapi.cpp: open, close and the serial I/O controls.
NTSTATUS SERAPI_Open(_In_ PDEVICE_OBJECT PortDevice);
NTSTATUS SERAPI_Close(_In_ PDEVICE_OBJECT PortDevice);
NTSTATUS SERAPI_StartIo(_In_ PDEVICE_OBJECT PortDevice);
NTSTATUS SERAPI_DeviceControl(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp);
NTSTATUS SERAPI_QueryInformation(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp);
NTSTATUS SERAPI_SetInformation(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp);
void SERAPI_CompleteWaitOnMask(_Inout_ PortDeviceExtension* Port);
void SERAPI_ReportPendingEvents(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN NoCompletion);
NTSTATUS SERAPI_FillNotifyIrp(_Inout_ PIRP Irp, _In_ ULONG Value);
void SERAPI_FreeSerialState(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERAPI_ClearDtrRts(_In_ PDEVICE_OBJECT PortDevice, _In_ BOOLEAN SkipRequest);
NTSTATUS SERAPI_SuspendIo(_In_ PDEVICE_OBJECT PortDevice, _In_ BOOLEAN CancelIdle, _In_ BOOLEAN Wait);
// The handlers of the serial I/O controls, one per code (serapi.cpp).
typedef NTSTATUS SERAPI_IOCTL_HANDLER(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp);
SERAPI_IOCTL_HANDLER SERAPI_SetBaudRate, SERAPI_SetQueueSize, SERAPI_SetLineControl, SERAPI_SetBreakOn,
    SERAPI_SetBreakOff, SERAPI_SetTimeouts, SERAPI_GetTimeouts, SERAPI_SetDtr, SERAPI_ClrDtr, SERAPI_SetRts,
    SERAPI_ClrRts, SERAPI_ResetDevice, SERAPI_RejectXonXoff, SERAPI_GetWaitMask, SERAPI_SetWaitMask,
    SERAPI_WaitOnMask, SERAPI_Purge, SERAPI_GetBaudRate, SERAPI_GetLineControl, SERAPI_GetChars,
    SERAPI_SetChars, SERAPI_GetHandflow, SERAPI_SetHandflow, SERAPI_GetModemStatus, SERAPI_GetCommStatus,
    SERAPI_XoffCounter, SERAPI_GetProperties, SERAPI_GetDtrRts, SERAPI_LsrMstInsert, SERAPI_GetStats,
    SERAPI_ClearStats, SERAPI_WaitNotify, SERAPI_SendEncapsulatedCommand, SERAPI_GetDriverId;

// The read, write and interrupt engines' controls used by dispatch (serrd.cpp, serwt.cpp,
// serint.cpp, serntf.cpp).
NTSTATUS SERRD_StopReadThread(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERRD_StartReadThread(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERRD_PauseReadThread(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERRD_ResumeReadThread(_Inout_ PortDeviceExtension* Port);
void SERRD_ResetL2Ring(_Inout_ PortDeviceExtension* Port);
LONG SERRD_GetL1Count(_In_ const PortDeviceExtension* Port);
LONG SERRD_GetInQueueCount(_In_ const PortDeviceExtension* Port);
void SERRD_PutL1Data(_Inout_ PortDeviceExtension* Port, _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length);
BOOLEAN SERRD_CopyToReadIrp(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP Irp, _Inout_opt_ SerialRequest* Request);
void SERRD_CheckRxEvents(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN TakeLock, _In_ ULONG Tag);
BOOLEAN SERRD_StripTrailer(_Inout_ SerialRequest* Request);
IO_COMPLETION_ROUTINE SERRD_L2ReadComplete;
ULONG SERRD_CountPendingL2(_Inout_ PortDeviceExtension* Port);
L2ReadRecord* SERRD_NextPendingL2(_Inout_ PortDeviceExtension* Port);
KSTART_ROUTINE SERRD_L1ReadThread;
KSTART_ROUTINE SERRD_L2ReadThread;
NTSTATUS SERRD_StartReadRequest(_Inout_ PortDeviceExtension* Port, _Inout_opt_ PIRP Irp, _In_ ULONG Tag);
NTSTATUS SERRD_QueueRequest(_Inout_ SerialRequest* Request);
BOOLEAN SERRD_ArmTotalTimer(_Inout_ SerialRequest* Request);
BOOLEAN SERRD_ArmIntervalTimer(_Inout_ SerialRequest* Request, _In_ ULONG Tag);
KDEFERRED_ROUTINE SERRD_RequestTimerDpc;
void SERRD_RequestTimedOut(_Inout_ SerialRequest* Request);
void SERRD_StopRequestTimer(_Inout_ SerialRequest* Request);
DRIVER_CANCEL SERRD_ReadCancelRoutine;
SerialRequest* SERRD_FindReadRequest(_In_ PortDeviceExtension* Port, _In_opt_ PIRP Irp);
SERIAL_REQUEST_DONE SERRD_RequestDone;
NTSTATUS SERRD_RetireRequest(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest* Request, _In_ NTSTATUS Status);
void SERRD_CompleteExpiredRequests(_Inout_ PortDeviceExtension* Port);
// The completion batch size for n outstanding read IRPs.
ULONG SERRD_BatchSize(_In_ LONG Outstanding);
// Read time-out in milliseconds of a total rule: Multiplier x Remaining + Constant, saturated.
ULONG SERRD_TotalTimeout(_In_ ULONG Multiplier, _In_ ULONG Remaining, _In_ ULONG Constant);
NTSTATUS SERWT_StartWriteThread(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERWT_StopWriteThread(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERWT_PauseWriteThread(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERWT_ResumeWriteThread(_Inout_ PortDeviceExtension* Port);
void SERWT_KickWriteThread(_Inout_ PortDeviceExtension* Port);
void SERWT_TransmitOn(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERWT_TransmitOff(_Inout_ PortDeviceExtension* Port, _In_opt_ PLARGE_INTEGER Timeout);
KSTART_ROUTINE SERWT_WriteThread;
IO_COMPLETION_ROUTINE SERWT_WriteComplete;
KDEFERRED_ROUTINE SERWT_AggregationTimerDpc;
NTSTATUS SERWT_AggregateWrite(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest* Request);
BOOLEAN SERWT_CompleteSegments(_Inout_ PortDeviceExtension* Port, _In_ WriteTransfer* Transfer, _In_ BOOLEAN Complete,
                               _In_ ULONG PendingOperation, _In_ NTSTATUS TransferStatus);
WriteTransfer* SERWT_FindPendingTransfer(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp, _In_ BOOLEAN Schedule);
WriteTransfer* SERWT_FindDoneTransfer(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp);
void SERWT_ReleaseExpiredWrites(_Inout_ PortDeviceExtension* Port);
NTSTATUS SERWT_QueueRequest(_Inout_ SerialRequest* Request);
BOOLEAN SERWT_ArmTotalTimer(_Inout_ SerialRequest* Request);
KDEFERRED_ROUTINE SERWT_RequestTimerDpc;
void SERWT_RequestTimedOut(_Inout_ SerialRequest* Request);
void SERWT_WriteTimedOut(_Inout_ SerialRequest* Request);
void SERWT_StopRequestTimer(_Inout_ SerialRequest* Request);
DRIVER_CANCEL SERWT_WriteIrpCancelRoutine;
DRIVER_CANCEL SERWT_CancelWriteIrp;
void SERWT_CompleteExpiredRequests(_Inout_ PortDeviceExtension* Port);
SERIAL_REQUEST_DONE SERWT_RequestDone;
NTSTATUS SERWT_ImmediateChar(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
NTSTATUS SERWT_QueueImmediateRequest(_Inout_ SerialRequest* Request);
ULONG SERWT_GetOutQueueCount(_Inout_ PortDeviceExtension* Port);
SerialRequest* SERWT_FindWriteRequest(_Inout_ PortDeviceExtension* Port, _In_opt_ PIRP Irp);
void SERWT_GpsControl(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN Start);
struct SerialGpsCommand;
BOOLEAN SERWT_SendGpsCommand(_Inout_ PortDeviceExtension* Port, _In_ ULONG Command,
                             _Outptr_result_maybenull_ SerialGpsCommand** Sent);
IO_COMPLETION_ROUTINE SERWT_GpsWriteComplete;
NTSTATUS SERAPI_ImmediateChar(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp);
NTSTATUS SERAPI_SuspendIo(_In_ PDEVICE_OBJECT PortDevice, _In_ BOOLEAN CancelIdleRequest, _In_ BOOLEAN Wait);
NTSTATUS SERINT_StopInterruptPipe(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN Wait, _In_ BOOLEAN CancelIdle);
NTSTATUS SERINT_ResumeInterruptPipe(_Inout_ PortDeviceExtension* Port);

// serint.cpp: the interrupt thread. Init sets up its events with the port device; Sync returns
// once the thread has served every event set before the call (up to 20 s).
void SERINT_InitInterruptThread(_Inout_ PortDeviceExtension* Port);
void SERINT_SyncInterruptThread(_Inout_ PortDeviceExtension* Port);
// The interrupt thread is running: the completion queues have their completer.
BOOLEAN SERINT_HasInterruptThread(_In_ const PortDeviceExtension* Port);
KSTART_ROUTINE SERINT_InterruptThread;
IO_COMPLETION_ROUTINE SERINT_InterruptComplete;
void SERINT_OnSerialState(_Inout_ PortDeviceExtension* Port, _In_reads_bytes_(Length) const UCHAR* Notification,
                          _In_ ULONG Length);
void SERINT_OnConnectionSpeedChange(_Inout_ PortDeviceExtension* Port,
                                    _In_reads_bytes_(Length) const UCHAR* Notification, _In_ ULONG Length);
void SERINT_OnNetworkConnection(_Inout_ PortDeviceExtension* Port, _In_reads_bytes_(Length) const UCHAR* Notification,
                                _In_ ULONG Length);
void SERINT_DispatchNotification(_Inout_ PortDeviceExtension* Port, _In_ ULONG Length);
void SERINT_OnResponseAvailable(_Inout_ PortDeviceExtension* Port, _In_reads_bytes_(Length) const UCHAR* Notification,
                                _In_ ULONG Length);
UCHAR SERNTF_TrackDownloadServiceHandle(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp);

// serntf.cpp: the driver-wide power record, the device-notify request and the download-service
// name.
void SERNTF_InitPowerRecord(void);
void SERNTF_SetDevicePowerState(_In_ ULONG State);
void SERNTF_SetSystemPowerState(_In_ ULONG State);
void SERNTF_SetSystemSleeping(_In_ UCHAR Value);
void SERNTF_GetSystemPowerState(_Inout_updates_bytes_(2) PVOID SystemBuffer);
void SERNTF_GetDevicePowerState(_Out_writes_bytes_(4) PVOID SystemBuffer);
NTSTATUS SERNTF_WaitDeviceNotify(_In_ PDEVICE_OBJECT PortDevice, _Inout_opt_ PVOID SystemBuffer, _Inout_ PIRP Irp);
void SERNTF_CancelDeviceNotify(_In_ PDEVICE_OBJECT PortDevice);
void SERNTF_CancelDeviceNotifyOfFile(_In_ PDEVICE_OBJECT PortDevice, _In_opt_ PFILE_OBJECT File);
DRIVER_CANCEL SERNTF_DeviceNotifyCancelRoutine;
BOOLEAN SERNTF_CompareNames(_In_ PCUNICODE_STRING First, _In_ PCUNICODE_STRING Second);
BOOLEAN SERNTF_IsDownloadServiceName(_In_ PortDeviceExtension* Port, _In_opt_ PIRP Irp);

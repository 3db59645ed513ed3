// The adapter's user-mode control device: the composite filter owns the device object and hands
// every CREATE, CLOSE, READ, WRITE, DEVICE_CONTROL and CLEANUP to the table built here. Behind the
// device stand ControlRecords on the driver-wide ControlRecordList: the adapter's main record
// (opened without a file name), user RPX clients (opened as "<link>\<service>" once
// IOCTL_VTDEV_ALLOCATE_CLIENT obtained a client id for them) and the driver's internal clients (QoS
// control, second data session). The control plane finds the record a received message belongs
// to with MPIOC_FindRecord.
//
// Locks: the ControlRecordList lock guards the list, the open counts' changes at CREATE, the
// allocation mark and the housekeeping marks; each record's lock guards its four queues, its
// notification slots and its TX thread fields. A record lock is never held while the list lock
// is taken. The adapter's named-event mutex guards the named-event table (PASSIVE_LEVEL).
#pragma once

#include <ndis.h>

#include "mpadapter.h"
#include "vtrecords.h"

// ---------------------------------------------------------------------------------------------
// Constants

// Kinds of record.
enum MpIocRecordKind : UCHAR
{
    MpIocKindMain = 0,         // the control device's own record
    MpIocKindUserClient = 1,   // a program's RPX client
    MpIocKindQosClient = 2,    // the QoS control thread's client
    MpIocKindSecondClient = 4, // the second data-session client
};

// Notification slots of a record.
enum MpIocNotifySlot : ULONG
{
    MpIocSlotRemoval = 0, // "RM": IOCTL_VTDEV_WAIT_NOTIFY
    MpIocSlotV4 = 1,      // "V4": IOCTL_VTDEV_WAIT_V4_NOTIFY
    MpIocSlotV6 = 2,      // "V6": IOCTL_VTDEV_WAIT_V6_NOTIFY
    MpIocSlotCount = 3,
};

// Values a notification IRP is completed with (32-bit, Information 4).
constexpr ULONG kMpIocNotifyRemoved = 1;   // RM: the adapter went away
constexpr ULONG kMpIocNotifySlotTaken = 2; // a second wait on a taken slot
constexpr ULONG kMpIocNotifyGoneMtu = 0;   // V4/V6: the adapter went away
constexpr ULONG kMpIocNotifyValueSize = sizeof(ULONG);

constexpr ULONG kMpIocNameSize = 256;       // 8-bit record name ("%s\%d" for a user client)
constexpr ULONG kMpIocWorkBufferSize = 1024; // two 256-byte 8-bit name areas and room to spare
constexpr ULONG kMpIocNameAreaSize = 256;    // one 8-bit name in the work buffer
constexpr ULONG kMpIocWideNameBufferSize = 1024; // bytes of each UTF-16 name buffer
constexpr ULONG kMpIocDeviceNumber = 1;      // "\Device\<NetCfgInstanceId>_1"
constexpr USHORT kMpIocErrorLimit = 6;       // consecutive send failures a client survives
constexpr ULONG kMpIocTxEventCount = 5;      // send done, cancel, complete, write queued, terminate

// The file number of an open without a file name: the main record.
constexpr ULONG kMpIocMainFileNumber = 0;

// Services whose clients are bound to the data endpoint at their first open, and the message.
constexpr UCHAR kMpIocServicePacketData = 0x01;
constexpr UCHAR kMpIocServiceQos = 0x04;
constexpr UCHAR kMpIocServiceData30 = 0x30;
constexpr USHORT kMpIocBindPacketData = 0xA2;
constexpr USHORT kMpIocBindQos = 0x2B;
constexpr USHORT kMpIocBindData30 = 0x21;

// Client allocation: a second allocation waits in these steps while one is served.
constexpr ULONG kMpIocAllocationRetries = 10;
constexpr LONGLONG kMpIocAllocationRetryWait = -200 * 10000LL; // 200 ms
constexpr ULONG kMpIocBringUpAttempts = 40;
// Record removal waits for the in-flight IRPs in these steps; the device deletion then settles.
constexpr LONGLONG kMpIocRemovalPoll = -300 * 10000LL;    // 300 ms
constexpr LONGLONG kMpIocDeleteSettle = -500 * 10000LL;   // 500 ms

// Named events of an adapter.
constexpr ULONG kMpIocMaxNamedEvents = 512;
constexpr ULONG kMpIocEventNameArea = 256;     // bytes of the 8-bit input copy and of the object name
constexpr ULONG kMpIocEventWideNameArea = 512; // bytes of the UTF-16 input copy
constexpr ULONG kMpIocEventWideObjectChars = 256; // characters of the UTF-16 object name
constexpr ULONG kMpIocEventHandleSize = 8;

// Answers of the I/O control requests.
constexpr ULONG kMpIocVersionInfoHeader = 8;  // four 16-bit versions
constexpr ULONG kMpIocVersionLabelMax = 255;  // label bytes after them at most
constexpr ULONG kMpIocServiceVersionSize = 4; // 16-bit major and minor
constexpr ULONG kMpIocPendingCountSize = 4;
constexpr ULONG kMpIocDebugMaskSize = 4;
constexpr ULONG kMpIocFilterDeviceSize = 8;
constexpr UCHAR kMpIocNoService = 0xFF;       // the service number no request may name
constexpr UCHAR kMpIocBroadcastClient = 0xFF; // a message client id that reaches every holder

// State flags of an adapter whose control device serves opens: initialised, nothing else.
constexpr ULONG kMpIocOpenStateMask = 0x1F;
constexpr ULONG kMpIocOpenState = kMpStateInitialised;

// ---------------------------------------------------------------------------------------------
// Records

// A received RPX message waiting on a client record for a READ (created by the control plane's
// delivery, freed when read or purged). Node and buffer: non-paged pool, tag "VTDM".
struct ClientRpxMessage
{
    LIST_ENTRY Link;
    PUCHAR Buffer; // the message without its 6-byte envelope
    ULONG Length;
};

// One record behind the control device. Non-paged pool, tag "VTDM", zeroed.
struct ControlRecord
{
    UCHAR InUse;      // a client record holds the id ALLOCATE_CLIENT obtained for it
    UCHAR OrphanMark; // a housekeeping pass found it unopened
    volatile LONG OpenCount;
    LIST_ENTRY Link; // on g_Mp.ControlRecordList, appended at the tail
    UCHAR Kind;      // MpIocRecordKind
    UCHAR ClientId;  // 0 = none (the control-service client sets and clears it)
    UCHAR SecondClientId; // 0; matched like the client id
    UCHAR ServiceType;
    ULONG64 OpenedId; // client id under which the record was opened; non-zero: no second open
    KEVENT ClientIdEvent;
    KEVENT ReleaseEvent;
    KEVENT DataFormatEvent;
    MiniportAdapter* Owner;
    UCHAR Stopped; // the adapter went away: only CLOSE, CLEANUP and SET_DEBUG_MASK are served; written whole
    ControlDeviceRequest Request; // as the filter answered it; holds the control and filter devices
    UNICODE_STRING LinkName;      // buffers belong to the main record; clients hold copies
    UNICODE_STRING DeviceName;
    CHAR Name[kMpIocNameSize];
    LIST_ENTRY ReadQueue;       // pending READ IRPs
    LIST_ENTRY WriteQueue;      // pending WRITE IRPs
    LIST_ENTRY MessageQueue;    // ClientRpxMessage not yet read
    LIST_ENTRY CompletionQueue; // finished IRPs (status and Information set) to complete
    KSPIN_LOCK Lock;
    KEVENT MessageArrivalEvent;
    PIRP AllocationIrp; // main record: the IOCTL_VTDEV_ALLOCATE_CLIENT being served

    // Client TX thread (the client read/write module).
    PKTHREAD TxThread;
    HANDLE TxThreadHandle;
    UCHAR TxStarting;
    KEVENT TxStartEvent;
    UCHAR TxSending;
    UCHAR TxStop;
    PIRP TxCurrentWrite;
    KEVENT TxEvents[kMpIocTxEventCount];
    KEVENT TxGoneEvent;
    volatile LONG TxStopperCount;
    PUCHAR TxMessage; // the reused message buffer
    ULONG TxMessageSize;

    USHORT ErrorLimit; // kMpIocErrorLimit
    LONG ErrorCount;
    PIRP NotifySlot[MpIocSlotCount];
    volatile LONG InFlightCount; // IRPs dispatched and not yet completed

    // Client TX thread, continued.
    PIRP TxIrp;               // the thread's send IRP, reused for every message
    NTSTATUS TxStartStatus;   // why the thread gave up before its first wait
    MiniportAdapter* TxOwner; // the owner adapter the send IRP went to, held until it completes
    ULONG TxLength;           // bytes of the current write
    // Requests of this client sent and not yet answered: given back to the owner adapter's count
    // of the service when the record goes, so a client closed with requests outstanding does not
    // keep their slots. Changed with atomic operations, never below 0.
    volatile LONG Outstanding;
    UCHAR TxService; // the service the client was opened with: the release at CLOSE clears ServiceType
    // The CLOSE came on the TX thread itself (its completion of the last request released the file
    // object): the thread removes the record as it ends, since it cannot wait for itself.
    UCHAR TxRemoveOnExit;
};
static_assert(offsetof(ControlRecord, OpenCount) == 4 && offsetof(ControlRecord, Link) == 8,
              "ControlRecord head layout");

// ---------------------------------------------------------------------------------------------
// Creation and removal (PASSIVE_LEVEL)

// Registers the adapter's control device; on failure removes whatever records the adapter has.
NTSTATUS MPIOC_CreateControlDevice(_Inout_ MiniportAdapter* Adapter);
// Names, filter request, main record, registry value, filter device binding.
NTSTATUS MPIOC_RegisterControlDevice(_Inout_ MiniportAdapter* Adapter);
// Creates a zeroed record of Kind and lists it at the tail. With Request, the request block, the
// two name descriptors and the 256-byte name are copied in. STATUS_UNSUCCESSFUL when the pool is
// exhausted. Up to DISPATCH_LEVEL; takes the list lock.
NTSTATUS MPIOC_AllocateRecord(_Out_opt_ ControlRecord** Record, _In_ UCHAR Kind, _In_ MiniportAdapter* Adapter,
                              _In_opt_ const ControlDeviceRequest* Request, _In_opt_ PCUNICODE_STRING LinkName,
                              _In_opt_ PCUNICODE_STRING DeviceName, _In_reads_opt_(kMpIocNameSize) PCSTR Name);
// Removes Record of the adapter, or all of the adapter's records when Record is NULL.
void MPIOC_RemoveAdapterRecords(_In_ MiniportAdapter* Adapter, _In_opt_ ControlRecord* Record);
// As MPIOC_RemoveAdapterRecords; for the main record the filter also deletes the device.
void MPIOC_RemoveRecordsAndDevice(_In_ MiniportAdapter* Adapter, _In_opt_ ControlRecord* Record);
// Halt: every record of the adapter, and the device.
void MPIOC_RemoveAllRecords(_In_ MiniportAdapter* Adapter);

// ---------------------------------------------------------------------------------------------
// Lookup

// With a ControlDevice: the record an IRP belongs to (FileNumber parsed from its file name).
// With a Message (its envelope at least): the record of that service and client id on Adapter
// (or its physical device when multiplexing is on); with Cursor, the next holder after it.
// NULL when none. Up to DISPATCH_LEVEL; takes the list lock.
ControlRecord* MPIOC_FindRecord(_In_opt_ MiniportAdapter* Adapter, _In_opt_ PDEVICE_OBJECT ControlDevice,
                                _In_opt_ const UCHAR* Message, _In_opt_ ControlRecord* Cursor, _In_opt_ PIRP Irp,
                                _In_ ULONG FileNumber);
// TRUE when the IRP belongs to the record. The caller holds the list lock.
BOOLEAN MPIOC_MatchRecord(_In_ ControlRecord* Record, _In_ PIRP Irp, _In_ ULONG FileNumber);
// The file number of an IRP's file name: 0 for none, else the decimal number after its first
// character. FALSE when the name does not parse. PASSIVE_LEVEL (the name is converted).
BOOLEAN MPIOC_ParseFileNumber(_In_ PIRP Irp, _Out_ PULONG FileNumber);
// The record an IRP of the control device belongs to: the record of its file object when one was
// bound at open, else the lookup by file name. NULL when none. PASSIVE_LEVEL.
ControlRecord* MPIOC_RecordOfIrp(_In_ PDEVICE_OBJECT ControlDevice, _In_ PIRP Irp);

// ---------------------------------------------------------------------------------------------
// Dispatch

// CREATE, CLOSE, CLEANUP and DEVICE_CONTROL of the control device. PASSIVE_LEVEL.
DRIVER_DISPATCH MPIOC_DispatchIrp;
// TRUE for CLOSE, CLEANUP and IOCTL_VTDEV_SET_DEBUG_MASK. Any IRQL.
BOOLEAN MPIOC_IsAllowedWhenStopped(_In_ PIRP Irp);

// ---------------------------------------------------------------------------------------------
// Notification slots

// Parks a WAIT_NOTIFY / WAIT_V4_NOTIFY / WAIT_V6_NOTIFY IRP in its slot. STATUS_PENDING, or the
// failure with which the caller completes it. Up to DISPATCH_LEVEL; takes the record lock.
NTSTATUS MPIOC_PendNotifyIrp(_In_ ControlRecord* Record, _Inout_ PIRP Irp, _In_ ULONG IoControlCode);
// Finishes the slot's IRP with STATUS_CANCELLED. Up to DISPATCH_LEVEL; takes the record lock.
void MPIOC_CancelPendingNotify(_In_ ControlRecord* Record, _In_ ULONG IoControlCode);
DRIVER_CANCEL MPIOC_NotifyCancelRoutine;
// Finishes the V4 (Family 4) or V6 (Family 6) slot's IRP with Value. TakeLock FALSE: the caller
// holds the record lock (the queue is then not drained here). Up to DISPATCH_LEVEL.
void MPIOC_CompleteMtuNotify(_In_ ControlRecord* Record, _In_ ULONG Family, _In_ ULONG Value, _In_ BOOLEAN TakeLock);
// Finishes the RM slot's IRP with the value 1 (queued; the caller drains). The caller holds the
// record lock.
void MPIOC_CompleteRemovalNotify(_In_ ControlRecord* Record);
// Worker step of the MTU events: the transport's frame size, then every record's slot.
// PASSIVE_LEVEL.
void MPIOC_NotifyMtuChange(_In_ MiniportAdapter* Adapter, _In_ ULONG Family, _In_ ULONG Mtu);
// Halt (Purge 1) and surprise removal (Purge 0): notifications completed, records stopped.
// PASSIVE_LEVEL.
void MPIOC_NotifyAdapterGone(_In_ MiniportAdapter* Adapter, _In_ BOOLEAN Purge);
// Housekeeping: an unopened client that holds an id loses it on the second pass. PASSIVE_LEVEL.
void MPIOC_ReleaseOrphanClients(_In_ MiniportAdapter* Adapter);
// Completes every IRP on the record's completion queue outside the record lock and lowers the
// in-flight count once for each. Up to DISPATCH_LEVEL; takes the record lock.
void MPIOC_CompleteQueuedIrps(_In_ ControlRecord* Record);
// Puts a finished IRP on the completion queue. The caller holds the record lock.
void MPIOC_QueueFinishedIrp(_In_ ControlRecord* Record, _Inout_ PIRP Irp, _In_ NTSTATUS Status,
                            _In_ ULONG_PTR Information);

// ---------------------------------------------------------------------------------------------
// Requests served for the I/O control table (PASSIVE_LEVEL)

NTSTATUS MPIOC_GetPeerInfo(_In_ MiniportAdapter* Adapter, _Inout_ PIRP Irp, _In_ ULONG OutputLength);
IO_COMPLETION_ROUTINE MPIOC_PeerInfoComplete;
NTSTATUS MPIOC_GetDeviceName(_In_ MiniportAdapter* Adapter, _Inout_ PIRP Irp, _In_ ULONG OutputLength);

// At Halt: every named event is signalled, closed and dereferenced. PASSIVE_LEVEL.
void MPIOC_ReleaseNamedEvents(_Inout_ MiniportAdapter* Adapter);

// ---------------------------------------------------------------------------------------------
// Client reads and writes (the client read/write module)

DRIVER_DISPATCH MPIOC_Read;
DRIVER_DISPATCH MPIOC_Write;
// Starts the record's TX thread once. PASSIVE_LEVEL.
NTSTATUS MPIOC_StartClientThread(_Inout_ ControlRecord* Record);
// Ends the record's TX thread. PASSIVE_LEVEL (nothing happens above it).
void MPIOC_StopClientThread(_Inout_ ControlRecord* Record);
// Cancels every queued read and write and drops every received message. Up to DISPATCH_LEVEL.
void MPIOC_PurgeRecordQueues(_Inout_ ControlRecord* Record, _In_z_ PCSTR Tag);
// Cancels the IRPs of one queue of the record (an IRP whose cancel routine already runs is left
// to it), then drains the completion queue. Up to DISPATCH_LEVEL; takes the record lock.
void MPIOC_CancelIrpQueue(_Inout_ ControlRecord* Record, _Inout_ PLIST_ENTRY Queue, _In_z_ PCSTR Tag);
DRIVER_CANCEL MPIOC_ReadCancelRoutine;
DRIVER_CANCEL MPIOC_WriteCancelRoutine;
// The client TX thread (context: the record). PASSIVE_LEVEL.
KSTART_ROUTINE MPIOC_ClientTxThread;
// Completion routine of the TX thread's send IRP (context: the record): sets the send-done
// event. Any IRQL up to DISPATCH_LEVEL.
IO_COMPLETION_ROUTINE MPIOC_ClientTxComplete;
// Finishes the current write with Information and Status and counts consecutive failures. The
// caller holds the record lock.
void MPIOC_CompleteClientWrite(_Inout_ ControlRecord* Record, _In_ ULONG_PTR Information, _In_ NTSTATUS Status);

// ---------------------------------------------------------------------------------------------
// Delivery of received messages to client records (the control plane's client delivery)

// As MPIOC_FindRecord with a message, and the record found is held by one in-flight count, so it
// stays allocated until MPIOC_ReleaseRecord. A message client id of 0 matches no record. Up to
// DISPATCH_LEVEL; takes the list lock.
ControlRecord* MPIOC_HoldRecordOfMessage(_In_opt_ MiniportAdapter* Adapter,
                                         _In_ const UCHAR* Message, // its envelope at least
                                         _In_opt_ ControlRecord* Cursor);
// Gives back a hold of MPIOC_HoldRecordOfMessage. Any IRQL up to DISPATCH_LEVEL.
void MPIOC_ReleaseRecord(_In_ ControlRecord* Record);
// Hands one service payload (the message without its envelope) to a client record: a response
// first lowers the owner adapter's outstanding count of the record's service; then the oldest
// waiting READ that can be claimed and holds it gets it (shorter ones fail with
// STATUS_BUFFER_TOO_SMALL), or a copy is queued and the message-arrival event set; Lost when the
// copy could not be allocated (the payload is lost for this record). Up to DISPATCH_LEVEL;
// takes the record lock.
enum class MpIocOffer : UCHAR
{
    Read,   // a waiting READ took it
    Queued, // queued for the next READ
    Lost,   // no memory for the copy
};
MpIocOffer MPIOC_OfferMessage(_Inout_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Payload,
                           _In_ ULONG Length, _In_ BOOLEAN Response);
// The modem has forgotten its client ids (RPX state reset): every user client of the adapter
// loses its id and its outstanding requests, so that neither a write nor the release at CLOSE
// nor housekeeping uses the stale number, which the modem may have given to another client
// since, and messages for that number no longer reach it. PASSIVE_LEVEL; takes the list lock.
void MPIOC_ForgetClientIds(_In_ MiniportAdapter* Adapter);

// The data path's services across the adapters of one physical modem and its control messages:
// the owner adapter whose transport device holds the shared data pipes and control channel, the
// transaction-id allocators, the sibling re-initialisation request, the synchronous request to the
// composite filter and the binding to the shared response event table, the control send queues,
// control sends and control reads.
//
// A group is the real data interface's adapter and its mux siblings (same base interface number
// and physical-device key). Control sends of every adapter of a group go to the owner's transport
// device; control reads go to the adapter's own.
#pragma once

#include <wdm.h>

#include "../miniport/mpadapter.h"

// One queued control message, allocated with room for the message (NdisAllocateMemoryWithTag,
// tag "VTOM"). Byte 4 of the message is its service, byte 5 its client id.
struct ControlSendItem
{
    LIST_ENTRY Link; // on the control send queue or the client-id wait queue
    ULONG Length;
    ULONG Reserved;
    UCHAR Message[1]; // Length bytes, the RpxMessage from its envelope on
};
static_assert(offsetof(ControlSendItem, Message) == 24, "a ControlSendItem is the message and 24 bytes");

// RPX envelope: interface type, u16 length of what follows, flags, service, client id.
constexpr ULONG kRpxEnvelopeSize = 6;
constexpr ULONG kRpxEnvelopeService = 4;
constexpr ULONG kRpxEnvelopeClientId = 5;
constexpr UCHAR kRpxControlService = 0;

// The synchronous filter request's bounce buffer.
constexpr ULONG kMpSyncIoctlBufferSize = 4096;
// The filter's device object as it answers IOCTL_VTDEV_GET_FILTER_DEVICE.
constexpr ULONG kMpFilterDeviceAnswerSize = 8;
// Response events and counters of the shared table: one per interface number below this.
constexpr ULONG kMpEventTableInterfaces = 255;
// The dispatch thread's wait slot of the response-available event.
constexpr ULONG kMpDispatchResponseSlot = 3;

// ---------------------------------------------------------------------------------------------
// Owner adapter, transaction ids, sibling re-initialisation

// The adapter whose transport device owns the physical data pipes for Adapter: the adapter itself
// unless its transport device is a mux interface of another base interface; then the first listed
// adapter of the same physical device whose own interface is that base. NULL when none is listed.
// The lookup takes no reference. Any IRQL up to DISPATCH_LEVEL; takes the adapter list lock.
MiniportAdapter* MPUSB_GetOwnerAdapter(_In_opt_ MiniportAdapter* Adapter);

// As MPUSB_GetOwnerAdapter, and the owner's remove lock is acquired under the adapter list lock
// (NULL as well when the owner is being freed). Release it with MPUSB_ReleaseOwnerAdapter. Any
// IRQL up to DISPATCH_LEVEL.
MiniportAdapter* MPUSB_ReferenceOwnerAdapter(_In_ MiniportAdapter* Adapter);
void MPUSB_ReleaseOwnerAdapter(_In_ MiniportAdapter* Adapter, _In_ MiniportAdapter* Owner);

// TRUE when no adapter of Adapter's group is connected. *Owner: the adapter itself, or with
// multiplexing on the last listed adapter of the physical device whose own interface is the base.
// Any IRQL up to DISPATCH_LEVEL; takes the adapter list lock.
BOOLEAN MPUSB_FindOwnerAdapter(_In_ MiniportAdapter* Adapter, _Out_ MiniportAdapter** Owner);

// The next control-service transaction id, 1..255, from the group owner's counter (the
// adapter's own when it is its own owner or no owner is listed). Any IRQL up to DISPATCH_LEVEL.
UCHAR MPUSB_NextCtlTransactionId(_In_ MiniportAdapter* Adapter);

// The next RPX transaction id, 1..65535, from the adapter's own counter. Any IRQL.
USHORT MPUSB_NextRpxTransactionId(_In_ MiniportAdapter* Adapter);

// Raises the re-initialisation request count of every adapter of the group (Adapter included)
// from 0 to 1. Any IRQL up to DISPATCH_LEVEL; takes the adapter list lock.
void MPUSB_RequestSiblingReinit(_In_ MiniportAdapter* Adapter);

// ---------------------------------------------------------------------------------------------
// Requests to the composite filter

// Sends IoControlCode with Length bytes of Buffer (at most 4096) down the adapter's own device
// stack and waits for the answer, which is copied back over Buffer. STATUS_BUFFER_TOO_SMALL when
// the answer is longer than Length (nothing copied). PASSIVE_LEVEL.
NTSTATUS MPUSB_SyncDeviceIoctl(_In_ MiniportAdapter* Adapter, _In_ ULONG IoControlCode,
                               _Inout_updates_bytes_(Length) PVOID Buffer, _In_ ULONG Length,
                               _Out_ PULONG ReturnedLength);
IO_COMPLETION_ROUTINE MPUSB_SyncIoctlComplete;

// Asks the filter for its device object and binds the adapter's transport device to the shared
// response event record of that key. Success also when nothing was bound. PASSIVE_LEVEL.
NTSTATUS MPUSB_GetFilterDevice(_In_ MiniportAdapter* Adapter);

// ---------------------------------------------------------------------------------------------
// Control queues, control sends and control reads

// Copies the message into a new ControlSendItem and queues it: on the client-id wait queue when
// its service is not 0 and its client id is 0, else on the control send queue; kicks the pump.
// STATUS_PENDING, or STATUS_UNSUCCESSFUL (nothing queued). Any IRQL up to DISPATCH_LEVEL.
NTSTATUS MPUSB_QueueControlMessage(_In_ MiniportAdapter* Adapter,
                                   _In_reads_bytes_(Length) const VOID* Message, _In_ ULONG Length);

// As MPUSB_QueueControlMessage, and Record goes on the adapter's in-use OID record list unless it
// is on it already (a record off every list has its link pointing at itself). The caller holds
// the OID record lock. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS MPUSB_QueueRequestMessage(_In_ MiniportAdapter* Adapter,
                                   _In_reads_bytes_(Length) const VOID* Message, _In_ ULONG Length,
                                   _Inout_ OidRequestRecord* Record);

// Frees a ControlSendItem that is on no queue. Any IRQL up to DISPATCH_LEVEL.
void MPUSB_FreeControlSendItem(_In_ ControlSendItem* Item);

// Sends one message at once as IOCTL_VTDEV_SEND_CONTROL through the owner's transport device,
// counting it as outstanding for its service. STATUS_PENDING (handed over, or failed through the
// completion routine), STATUS_UNSUCCESSFUL when nothing could be sent. Any IRQL up to
// DISPATCH_LEVEL.
NTSTATUS MPUSB_SendControlMessage(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const VOID* Message,
                                  _In_ ULONG Length);
IO_COMPLETION_ROUTINE MPUSB_ControlSendComplete;

// Lowers the adapter's outstanding count of Service by one, never below 0. Any IRQL.
void MPUSB_ReleaseOutstanding(_In_ MiniportAdapter* Adapter, _In_ UCHAR Service);

// Posts one IOCTL_VTDEV_READ_CONTROL into Buffer's data area on the adapter's own transport
// device. Returns the hand-over's status (STATUS_INSUFFICIENT_RESOURCES when no IRP could be
// allocated: nothing was sent). Any IRQL up to DISPATCH_LEVEL.
NTSTATUS MPUSB_PostControlRead(_In_ MiniportAdapter* Adapter, _Inout_ ControlReadBuffer* Buffer);
IO_COMPLETION_ROUTINE MPUSB_ControlReadComplete;

// ---------------------------------------------------------------------------------------------
// Routines of the transport layer used here that its header does not declare (yet).

// The driver-wide interface event table: per physical device (keyed by the composite filter's
// device object) a response-available event and counter per interface number.
struct InterfaceEventRecord;
void USBEVT_InitTable(void);
InterfaceEventRecord* USBEVT_GetOrCreateRecord(_In_ PVOID Key);
InterfaceEventRecord* USBEVT_FindRecord(_In_ PVOID Key);
// Frees one record, or every record when Record is NULL.
void USBEVT_FreeRecord(_In_opt_ InterfaceEventRecord* Record);
// The event and counter of interface InterfaceNumber for Device: its bound record's, or its own
// default ones while unbound. NULL for an interface number of 255 or more.
PKEVENT USBEVT_GetEvent(_In_ PDEVICE_OBJECT Device, _In_ ULONG InterfaceNumber);
volatile LONG* USBEVT_GetCounter(_In_ PDEVICE_OBJECT Device, _In_ ULONG InterfaceNumber);

// The transport layer takes over the NDIS driver object's power dispatch (after registration).
void USBMAIN_HookDriverDispatch(_In_ PDRIVER_OBJECT DriverObject);

// The driver's client of RPX service 0, the control service: version information of the modem's
// services, client ids per service (get and release), the data format of the data pipe, the modem
// instance id and synchronisation, and the control service's indications (client revoked, invalid
// client, control side restarted).
//
// Every request is built here, recorded as a PendingControlTransaction on the sending adapter and
// sent straight to the owner's transport device as IOCTL_VTDEV_SEND_CONTROL, past the control
// queue (which sends nothing before the version information is known). The caller then blocks on
// one event of the requester (the adapter itself, or a ControlRecord of the control device) until
// the response handler sets it or a fixed time-out expires.
//
// Control-service message (little-endian):
//   0 interface type 0x01, 1 u16 length (total - 1), 3 envelope flags, 4 service 0, 5 client id 0,
//   6 control flags (received: bits 0-1 type, 1 response, 2 indication), 7 u8 transaction id,
//   8 u16 message id, 10 u16 TLV length, 12 TLVs.
// Responses start with the result TLV at 12 (result at 15, error at 17); their TLV 0x01 is at 19
// with its value at 22. Indications carry TLV 0x01 at 12, its value at 15.
#pragma once

#include <ndis.h>

#include "mpadapter.h"

struct ControlRecord; // mpioc.h

// ---------------------------------------------------------------------------------------------
// Messages, layout, time-outs

enum MpRpxCtlMessage : USHORT
{
    MpRpxCtlSetInstance = 0x20,
    MpRpxCtlGetVersionInfo = 0x21,
    MpRpxCtlGetClientId = 0x22,
    MpRpxCtlReleaseClientId = 0x23,
    MpRpxCtlClientRevoked = 0x24,   // indication
    MpRpxCtlInvalidClient = 0x25,   // indication
    MpRpxCtlSetDataFormat = 0x26,
    MpRpxCtlSync = 0x27,            // request, response and indication
};

constexpr ULONG kMpRpxCtlEnvelopeSize = 6;       // the running length of a builder starts here
constexpr ULONG kMpRpxCtlControlFlagsOffset = 6;
constexpr ULONG kMpRpxCtlTransactionOffset = 7;
constexpr ULONG kMpRpxCtlMessageIdOffset = 8;
constexpr ULONG kMpRpxCtlTlvLengthOffset = 10;
constexpr ULONG kMpRpxCtlFirstTlvOffset = 12;
constexpr ULONG kMpRpxCtlHeaderSize = kMpRpxCtlFirstTlvOffset; // a message without TLVs
constexpr ULONG kMpRpxCtlResultOffset = 15;     // u16 result of the result TLV
constexpr ULONG kMpRpxCtlErrorOffset = 17;      // u16 error of the result TLV
constexpr ULONG kMpRpxCtlResponseTlvOffset = 19; // TLV 0x01 of a response
constexpr ULONG kMpRpxCtlResponseValueOffset = 22;
constexpr ULONG kMpRpxCtlIndicationValueOffset = 15;

constexpr UCHAR kMpRpxCtlTypeMask = 0x03;
constexpr UCHAR kMpRpxCtlTypeResponse = 1;
constexpr UCHAR kMpRpxCtlTypeIndication = 2;

constexpr UCHAR kMpRpxCtlMainTlv = 0x01;
constexpr UCHAR kMpRpxCtlVersionLabelTlv = 0x10;
constexpr UCHAR kMpRpxCtlAllServices = 0xFF; // value of the version request's TLV
constexpr UCHAR kMpRpxCtlFormatLinkTlv = 0x10;
constexpr UCHAR kMpRpxCtlFormatUplinkTlpTlv = 0x11;
constexpr UCHAR kMpRpxCtlFormatQosTlv = 0x12;
constexpr UCHAR kMpRpxCtlFormatDownlinkTlpTlv = 0x13;
constexpr USHORT kMpRpxCtlLinkRawIpWanted = 3; // asked for in the data-format request
constexpr USHORT kMpRpxCtlLinkRawIp = 2;       // granted
constexpr ULONG kMpRpxCtlVersionEntrySize = 5; // u8 service, u16 major, u16 minor

// Service numbers the control service's client tests.
constexpr UCHAR kMpRpxCtlServiceControl = 0x00;
constexpr UCHAR kMpRpxCtlServiceNetwork = 0x03;
constexpr UCHAR kMpRpxCtlServiceQos = 0x04;
constexpr UCHAR kMpRpxCtlServiceDataFormat = 0x1A;

// Waits, in 100-ns units (negative: relative).
constexpr LONGLONG kMpRpxCtlMs = 10000;
constexpr LONGLONG kMpRpxCtlVersionTimeout = -10000 * kMpRpxCtlMs;   // 10 s per version try
constexpr LONGLONG kMpRpxCtlRequestTimeout = -3000 * kMpRpxCtlMs;    // 3 s for every other request
constexpr LONGLONG kMpRpxCtlOwnerVersionWait = -3000 * kMpRpxCtlMs;  // a mux sibling's wait for its owner

// ---------------------------------------------------------------------------------------------
// Records

// One sent control-service request that waits for its response. Non-paged pool, tag "VTDM";
// linked on the pending list of the adapter that sent it, under its control-transaction lock.
struct PendingControlTransaction
{
    LIST_ENTRY Link;
    UCHAR TransactionId; // byte 7 of the request
    PVOID Requester;     // the MiniportAdapter or the ControlRecord whose event the handler sets
    PIRP SendIrp;        // the IRP carrying the request; NULL before it exists and after it succeeded
};

// ---------------------------------------------------------------------------------------------
// Exchanges (PASSIVE_LEVEL; they block the caller and take no lock across the wait)

// Version exchange; with Full, up to the adapter's attempts and then synchronisation (or, on a
// mux sibling, the owner's version-information-done event). One exchange per adapter at a time.
NTSTATUS MPRPXCTL_GetVersionInfo(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Full);
// Sync exchange (control service 1.4 or later; success without a request below that).
NTSTATUS MPRPXCTL_Synchronize(_Inout_ MiniportAdapter* Adapter);
// Obtains a client id of Service for Requester (the adapter or one of its ControlRecords). Success
// once the modem answered, whatever it answered: the requester's slot then holds the id, or 0.
NTSTATUS MPRPXCTL_AllocateClientId(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Service, _Inout_ PVOID Requester);
// Gives the requester's client id of Service back; the response handler clears the slot.
NTSTATUS MPRPXCTL_ReleaseClientId(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Service, _Inout_ PVOID Requester);
// Data-format exchange of the control service (Requester is always the adapter).
NTSTATUS MPRPXCTL_SetDataFormat(_Inout_ MiniportAdapter* Adapter, _Inout_ PVOID Requester);
// Instance-id exchange, then the MAC addresses from the instance id when no instance number is valid.
NTSTATUS MPRPXCTL_SetInstanceAndMac(_Inout_ MiniportAdapter* Adapter);

// ---------------------------------------------------------------------------------------------
// Receiving

// Entry for every received control-service message (Length bytes as read); the message stays the
// caller's. A malformed message is dropped with a trace line. PASSIVE_LEVEL (pump thread); takes
// the adapter list lock and control-transaction locks inside.
void MPRPXCTL_HandleMessage(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Message,
                            _In_ ULONG Length);

// Response handlers: Owner is the adapter that held the transaction; the message has passed the
// checks of MPRPXCTL_HandleMessage (header, TLV area within Length, result TLV, fixed values of a
// successful answer). Each applies the answer and sets the requester's event. PASSIVE_LEVEL.
void MPRPXCTL_OnSetInstanceId(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                              _In_ ULONG Length);
void MPRPXCTL_OnGetVersionInfo(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                               _In_ ULONG Length);
void MPRPXCTL_OnGetClientId(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                            _In_ ULONG Length, _In_ PendingControlTransaction* Transaction);
void MPRPXCTL_OnReleaseClientId(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                                _In_ ULONG Length, _In_ PendingControlTransaction* Transaction);
void MPRPXCTL_OnSetDataFormat(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                              _In_ ULONG Length, _In_ PendingControlTransaction* Transaction);
void MPRPXCTL_OnSync(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                     _In_ ULONG Length, _In_ PendingControlTransaction* Transaction);

// Indication handlers, with the receiving adapter. PASSIVE_LEVEL.
void MPRPXCTL_OnClientRevoked(_Inout_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Message,
                              _In_ ULONG Length);
void MPRPXCTL_OnInvalidClientIndication(_In_ MiniportAdapter* Adapter,
                                        _In_reads_bytes_(Length) const UCHAR* Message, _In_ ULONG Length);
void MPRPXCTL_OnSyncIndication(_Inout_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Message,
                               _In_ ULONG Length);

// ---------------------------------------------------------------------------------------------
// Sending, matching

// Builds, records and sends one request; *TransactionId gets its id. STATUS_UNSUCCESSFUL when the
// control service's major version is above 1 or the send failed, NDIS_STATUS_ADAPTER_REMOVED when
// the device is gone, STATUS_INSUFFICIENT_RESOURCES when the pool is exhausted (nothing stays
// allocated). PASSIVE_LEVEL.
NTSTATUS MPRPXCTL_SendRequest(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Service, _In_ UCHAR ClientId,
                              _In_ USHORT MessageId, _Out_ PUCHAR TransactionId, _In_ PVOID Requester);
// Sends Message (from the pool, tag "VTDM") as IOCTL_VTDEV_SEND_CONTROL to the owner's transport
// device; the transaction goes on the adapter's pending list first. Message and IRP are freed at
// completion; a failed send frees the transaction as well. STATUS_UNSUCCESSFUL when the send failed
// at once or there was no owner. Up to DISPATCH_LEVEL; takes the control-transaction lock.
NTSTATUS MPRPXCTL_SendIrp(_Inout_ MiniportAdapter* Adapter, _In_ PUCHAR Message, _In_ ULONG MessageLength,
                          _In_ PendingControlTransaction* Transaction);
// Completion of a send (Context: the sending adapter). Up to DISPATCH_LEVEL.
IO_COMPLETION_ROUTINE MPRPXCTL_SendComplete;

// Unlinks the first pending transaction of Adapter's physical device whose IRP is Irp (when given)
// or whose id is TransactionId; *Holder gets the adapter that held it (Adapter when none matched).
// Up to DISPATCH_LEVEL; takes the adapter list lock, then one control-transaction lock at a time.
PendingControlTransaction* MPRPXCTL_TakePendingRequest(_In_ MiniportAdapter* Adapter, _In_ UCHAR TransactionId,
                                                       _In_opt_ PIRP Irp, _Out_ MiniportAdapter** Holder);
// Unlinks and frees the adapter's transaction of a request that timed out; STATUS_UNSUCCESSFUL
// when there is none (its response is being handled). Up to DISPATCH_LEVEL.
NTSTATUS MPRPXCTL_DropPendingRequest(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR TransactionId);

// Builders: each allocates (tag "VTDM") and fills one request and draws its transaction id;
// *RunningLength starts at 6 and ends as the message's total length. NULL when the pool is
// exhausted. Up to DISPATCH_LEVEL.
PUCHAR MPRPXCTL_BuildSetInstanceId(_In_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength,
                                   _Out_ PUCHAR TransactionId);
PUCHAR MPRPXCTL_BuildGetVersionInfo(_In_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength,
                                    _Out_ PUCHAR TransactionId);
PUCHAR MPRPXCTL_BuildGetClientId(_In_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength,
                                 _Out_ PUCHAR TransactionId, _In_ UCHAR Service);
PUCHAR MPRPXCTL_BuildReleaseClientId(_In_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength,
                                     _Out_ PUCHAR TransactionId, _In_ UCHAR Service, _In_ UCHAR ClientId);
// Also clears the adapter's uplink-TLP and downlink-TLP grants; the response sets them again.
PUCHAR MPRPXCTL_BuildSetDataFormat(_Inout_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength,
                                   _Out_ PUCHAR TransactionId);
PUCHAR MPRPXCTL_BuildSync(_In_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength,
                          _Out_ PUCHAR TransactionId);
// Frees a message a builder returned. Up to DISPATCH_LEVEL.
void MPRPXCTL_FreeMessage(_In_ PUCHAR Message);

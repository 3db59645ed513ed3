// The receive dispatcher of the control plane: owner routing among the adapters of one physical
// modem, the per-service outstanding counts, hand-over to the user-mode clients, and the dispatch
// of responses and indications by service and message id to the service handlers through the
// tables in mprpxdsp.cpp. Also the signal-state poll arming that the plans start (mprpxsig.cpp).
//
// A service module adds its handlers by putting them into the table rows of its message ids; a row
// without a handler is answered like an unknown message id (traced, no effect).
//
// Locks: the owner walks hold the AdapterList lock only while they walk, and reference the owner
// they found (its remove lock) before they let go of it; the outstanding count is lowered inside
// the owner's control-queue lock.
#pragma once

#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "../miniport/mpioc.h"
#include "mpreq.h"
#include "mprpx.h"

// ---------------------------------------------------------------------------------------------
// Handlers

// What a handler is given beside the message: the whole received packet and its byte count, and
// for the packet-data session messages the session it belongs to (NULL: the adapter's own IPv4
// session; else the second data-session client's record).
struct RpxDispatchContext
{
    const UCHAR* Packet;
    ULONG Received;
    ControlRecord* Session;
};

// Handler results.
constexpr UCHAR kRpxHandlerDone = 0;
constexpr UCHAR kRpxHandlerKeepRecord = 1; // a network-access handler keeps the record pending
constexpr UCHAR kRpxHandlerError = 255;    // the response's result TLV reported an error

// A response or indication handler: Message is at its message id and its TLVs lie within the
// received bytes; Record is the OID record the message answers, or NULL. PASSIVE_LEVEL (pump).
typedef UCHAR RPX_MESSAGE_HANDLER(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                  _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
typedef RPX_MESSAGE_HANDLER* PRPX_MESSAGE_HANDLER;

// Row flags of a dispatch table.
constexpr UCHAR kRpxRowReturnsValue = 0x01; // the result decides whether the record is kept
constexpr UCHAR kRpxRowNoRecord = 0x02;     // the handler is called without the record
constexpr UCHAR kRpxRowSilent = 0x04;       // ignored without a trace
constexpr UCHAR kRpxRowSession = 0x08;      // the handler is given the session owner

struct RpxDispatchRow
{
    USHORT MessageId;
    UCHAR Flags;
    PRPX_MESSAGE_HANDLER Handler; // NULL until the service's handler exists: traced like an unknown id
};

// ---------------------------------------------------------------------------------------------
// Routing and dispatch (mprpxdsp.cpp)

// Routes one checked message of a service other than the control service (Received bytes, its
// length field within them) to its owner adapter, its clients and its handlers. PASSIVE_LEVEL
// (pump thread).
void MPRPX_RouteServiceMessage(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received);

// TRUE when another adapter of Adapter's physical device and base interface holds the message's
// client id for its service; *Owner is that adapter, referenced unless it is Adapter (release it
// with MPRPX_ReleaseOwner). Up to DISPATCH_LEVEL; takes the AdapterList lock.
BOOLEAN MPRPX_FindOwnerByClientId(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(kRpxEnvelopeSize) const UCHAR* Packet,
                                  _Out_ MiniportAdapter** Owner);
// TRUE when an adapter of the same device and base interface (Adapter included) has a second
// data-session client of the message's service and client id on packet-data 1.9 or later; *Owner
// is that adapter, referenced. Up to DISPATCH_LEVEL; takes the AdapterList lock.
BOOLEAN MPRPX_FindOwnerBySecondClient(_In_ MiniportAdapter* Adapter,
                                      _In_reads_bytes_(kRpxEnvelopeSize) const UCHAR* Packet,
                                      _Out_ MiniportAdapter** Owner);
// Gives back an owner reference the searches took (none when Owner is Adapter itself). Tag is the
// packet the search was made for. Any IRQL up to DISPATCH_LEVEL.
void MPRPX_ReleaseOwner(_In_ MiniportAdapter* Adapter, _In_ MiniportAdapter* Owner, _In_ const VOID* Tag);

// Response and indication dispatch of the owner adapter, by service. PASSIVE_LEVEL (pump thread).
void MPRPX_DispatchResponse(_In_ MiniportAdapter* Owner, _In_reads_bytes_(Received) const UCHAR* Packet,
                            _In_ ULONG Received);
void MPRPX_DispatchIndication(_In_ MiniportAdapter* Owner, _In_reads_bytes_(Received) const UCHAR* Packet,
                              _In_ ULONG Received);

// Per-service dispatchers. PASSIVE_LEVEL (pump thread).
void MPRPX_DispatchDataResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                _In_ ULONG Received);
void MPRPX_DispatchDevResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received);
void MPRPX_DispatchNetResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received);
void MPRPX_DispatchQosResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received);
void MPRPX_DispatchSmsResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received);
void MPRPX_DispatchCardResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                _In_ ULONG Received);
void MPRPX_DispatchSvc48Response(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                 _In_ ULONG Received);
void MPRPX_DispatchDataIndication(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                  _In_ ULONG Received);
void MPRPX_DispatchDevIndication(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                 _In_ ULONG Received);
void MPRPX_DispatchNetIndication(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                 _In_ ULONG Received);
void MPRPX_DispatchSmsIndication(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                 _In_ ULONG Received);
void MPRPX_DispatchCardIndication(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                  _In_ ULONG Received);

// ---------------------------------------------------------------------------------------------
// Signal-state poll (mprpxsig.cpp)

constexpr ULONG kRpxSignalDefaultInterval = 30000; // ms
constexpr ULONG kRpxSignalDefaultRequest = 0xFFFFFFFF;
constexpr ULONG kRpxRssiReportThreshold = 5;

// Starts the signal poll at 30 s unless it runs, and sets the RSSI report threshold to 5. Any IRQL
// up to DISPATCH_LEVEL; takes the control-transaction lock.
void MPRPX_StartSignalTimer(_In_ MiniportAdapter* Adapter);
// Applies a signal-state set's RSSI interval (seconds; 0xFFFFFFFF the default): a positive
// interval (re)arms the poll with it, otherwise the poll stops. Any IRQL up to DISPATCH_LEVEL;
// takes the control-transaction lock.
void MPRPX_SetSignalInterval(_In_ MiniportAdapter* Adapter, _In_ ULONG RequestedSeconds);

// ---------------------------------------------------------------------------------------------
// Routines of later modules that the plans and the dispatcher call

// Hands a message to the user-mode RPX clients of Adapter's device. PASSIVE_LEVEL.
void MPRPX_DeliverToClients(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                            _In_ ULONG Received);
// The set record of the OID that waits for the indication MessageId (network access 0x24, 0x4E;
// short messages 0x01), or NULL. Up to DISPATCH_LEVEL.
OidRequestRecord* MPRPX_FindSetRecordAwaitingIndication(_In_ MiniportAdapter* Adapter, _In_ USHORT MessageId);

// Request builders of the service modules that open chains.
RPX_TLV_BUILDER MPRPX_BuildDataStatsMaskTlv;       // packet data 0x24
RPX_TLV_BUILDER MPRPX_BuildDevSetOperatingModeTlv; // device management 0x2E
RPX_TLV_BUILDER MPRPX_BuildDevDepersonalizeTlv;    // device management 0x41
RPX_TLV_BUILDER MPRPX_BuildDevUnblockCkTlv;        // device management 0x42
RPX_TLV_BUILDER MPRPX_BuildNetAttachTlv;           // network access 0x23

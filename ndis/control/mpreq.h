// The control plane's OID request plans and request chains, and its receive entry.
//
// A plan decides, per OID, how the OID is answered (pending and completed later, or answered at
// once with NDIS_STATUS_INDICATION_REQUIRED and finished by a WWAN status indication), builds the
// request that opens its chain on the OidRequestRecord and prepares the indication buffer. Every
// response then finds its record by service, client id and transaction id; the dispatcher ends
// the chain when the record's request queue is empty after a response.
//
// Locks: the adapter's OidRequestRecord lock guards the in-use list and every record's request
// queue (taken before the control-queue lock); the control-transaction lock guards the signal
// poll interval and its timer.
#pragma once

#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "mprpx.h"

// ---------------------------------------------------------------------------------------------
// Constants of the plans

// Indication buffers: pool tag "VTDM", zero-filled, an NDIS object header first.
constexpr ULONG kReqIndicationBufferSize = 4096;
constexpr ULONG kReqDeviceCapsBufferSize = 340;
constexpr UCHAR kReqIndicationHeaderType = NDIS_OBJECT_TYPE_DEFAULT; // 0x80
constexpr UCHAR kReqIndicationHeaderRevision = 1;
constexpr ULONG kReqIndicationStatusOffset = 4; // uStatus of every WWAN indication

// Sizes of the WWAN indications the plans prepare.
constexpr ULONG kReqSizeDeviceCaps = 340;
constexpr ULONG kReqSizeReadyInfo = 96;
constexpr ULONG kReqSizeRadioState = 16;
constexpr ULONG kReqSizePinInfo = 20;
constexpr ULONG kReqSizePinList = 168;
constexpr ULONG kReqSizeHomeProvider = 76;
constexpr ULONG kReqSizeVisibleProviders = 16;
constexpr ULONG kReqSizeRegisterState = 204;
constexpr ULONG kReqSizePacketService = 24;
constexpr ULONG kReqSizeSignalState = 24;
constexpr ULONG kReqSizeContextState = 24;
constexpr ULONG kReqSizeProvisionedContexts = 16;
constexpr ULONG kReqSizeSmsConfiguration = 32;
constexpr ULONG kReqSizeSmsReceive = 16;
constexpr ULONG kReqSizeSmsSend = 12;
constexpr ULONG kReqSizeSmsDelete = 8;
constexpr ULONG kReqSizeSmsStatus = 16;

// Initial values written into indication buffers.
constexpr ULONG kReqDeviceCapsDeviceTypeOffset = 8;
constexpr ULONG kReqDeviceCapsVoiceClassOffset = 16;
constexpr ULONG kReqDeviceCapsMaxContextsOffset = 336;
constexpr ULONG kReqListElementTypeOffset = 8;
constexpr ULONG kReqListElementProvider = 2;
constexpr ULONG kReqListElementContext = 1;
constexpr ULONG kReqListElementSmsPdu = 3;
constexpr ULONG kReqContextStateLastOffset = 20;

// Set inputs as the record's copy holds them.
constexpr ULONG kReqSetPinTypeOffset = 4;
constexpr ULONG kReqSetPinOperationOffset = 8;
constexpr ULONG kReqSetPacketActionOffset = 4;
constexpr ULONG kReqSetSignalIntervalOffset = 4;
constexpr ULONG kReqPacketActionAttach = 0;
constexpr ULONG kReqPacketStateAttached = 2;

// The OID range of the statistics OIDs served through the packet-data service.
constexpr NDIS_OID kReqFirstStatisticsOid = 0x00020101;
constexpr NDIS_OID kReqLastStatisticsOid = 0x00020106;

// ---------------------------------------------------------------------------------------------
// Request plans and chains (mpreq.cpp)

// Builds the OID's plan on Record (taken from the free list, not yet on the in-use list): the
// completion mode, the first request on its queue (not sent), the indication buffer of a WWAN OID
// and the requests that go out at once. Returns the length of the request that decides the plan
// (non-zero), or 0 when the OID has no plan, its input is refused or memory ran out (what was
// queued stays on Record for the OID layer to free). PASSIVE_LEVEL or DISPATCH_LEVEL; no lock
// held (takes the control-transaction lock for the signal timer).
ULONG MPREQ_BuildOidRequestPlan(_In_ MiniportAdapter* Adapter, _In_ NDIS_OID Oid, _Inout_ OidRequestRecord* Record);

// The in-use record whose request queue held the request that Packet answers; that request is
// unlinked and freed. NULL when none matches. Adapter is the owner the router chose. Up to
// DISPATCH_LEVEL; takes the OidRequestRecord lock.
OidRequestRecord* MPREQ_FindRecordForResponse(_In_ MiniportAdapter* Adapter,
                                              _In_reads_bytes_(kRpxMinimumMessage) const UCHAR* Packet);

// As MPREQ_FindRecordForResponse, and *Sequence receives the record's sequence number as it was
// when the request was taken, for MPREQ_EndRecordChain. Up to DISPATCH_LEVEL; takes the
// OidRequestRecord lock.
OidRequestRecord* MPREQ_TakeRecordForResponse(_In_ MiniportAdapter* Adapter,
                                              _In_reads_bytes_(kRpxMinimumMessage) const UCHAR* Packet,
                                              _Out_ PULONG Sequence);

// TRUE when a queued request of Record is the one Packet answers (it is unlinked and freed). The
// caller holds the OidRequestRecord lock.
BOOLEAN MPREQ_MatchQueuedRequest(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                                 _In_reads_bytes_(kRpxMinimumMessage) const UCHAR* Packet);

// Frees every request still on Record's queue. The caller owns the record (or holds the
// OidRequestRecord lock). Up to DISPATCH_LEVEL.
void MPREQ_FreeQueuedRequests(_Inout_ OidRequestRecord* Record);

// Ends Record's chain after a response or indication was handled, unless a handler queued the next
// request: completes the OID or indicates the prepared status, then frees the record's buffers and
// puts it back on the free list. A record that is no longer in use as Sequence (reclaimed by an
// abort or reset, or already ended) is left alone, so a record finishes exactly once.
// PASSIVE_LEVEL (pump thread); takes the OidRequestRecord lock.
void MPREQ_EndRecordChain(_In_ MiniportAdapter* Adapter, _In_ OidRequestRecord* Record, _In_ ULONG Sequence);

// The sequence number of a record found outside MPREQ_TakeRecordForResponse (a parked set
// record). Up to DISPATCH_LEVEL; takes the OidRequestRecord lock.
ULONG MPREQ_RecordSequence(_In_ MiniportAdapter* Adapter, _In_ OidRequestRecord* Record);

// Copies an answer of Length bytes into Record's InformationBuffer and sets BytesWritten and
// BytesNeeded (BytesRead for a set). NDIS_STATUS_SUCCESS, NDIS_STATUS_BUFFER_TOO_SHORT, or
// NDIS_STATUS_FAILURE when there is no answer. The OID is not completed. Up to DISPATCH_LEVEL.
NDIS_STATUS MPREQ_CopyOidResult(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                                _In_reads_bytes_opt_(Length) const VOID* Data, _In_ ULONG Length);

// ---------------------------------------------------------------------------------------------
// Receive entry (mpreq.cpp)

// Handles one received control message (the buffer's received length, status and data) and
// returns when it is done with it; the buffer is then free for reuse. Called on the thread that
// runs the pump pass, one message of an adapter at a time. PASSIVE_LEVEL.
void MPREQ_ReceiveRpxMessage(_In_ MiniportAdapter* Adapter, _In_ ControlReadBuffer* Buffer);

// One step of the control-service parser's TLV walk: the TLV after Current when its header and
// value fit in *Remaining (which covers Current and what follows), else NULL. Any IRQL.
const RpxTlv* MPREQ_NextTlv(_In_opt_ MiniportAdapter* Adapter, _In_ const RpxTlv* Current, _Inout_ PULONG Remaining);

// The receive entry of the control plane.
//
// Minimal form: messages are checked and dropped when short or failed, a response owned by the
// adapter gives its service's outstanding slot back and kicks the pump; routing to handlers, to
// sibling adapters and to user-mode clients completes this file.
#include <ndis.h>

#include "../data/mpusb.h"
#include "../miniport/mprpxctl.h"
#include "../miniport/mptrace.h"
#include "mpreq.h"

namespace
{

#define REQ_TRACE(Adapter, Flag, Level, Format, ...)                                                         \
    MP_TRACE((Adapter), kMpFileReq, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Envelope, then control flags and a 16-bit transaction id (8-bit for the control service),
// message id and TLV length.
constexpr ULONG kServiceHeaderSize = 3;
constexpr ULONG kControlServiceHeaderSize = 2;
constexpr ULONG kMessageIdAndLengthSize = 4;
constexpr ULONG kControlFlagsOffset = kRpxEnvelopeSize;
constexpr UCHAR kMessageTypeShift = 1;
constexpr UCHAR kMessageTypeMask = 0x3;
constexpr UCHAR kMessageTypeResponse = 1;
constexpr UCHAR kBroadcastClientId = 0xFF;

} // namespace

// Checks one received message and, for a response of a service other than the control service
// that belongs to this adapter, gives its outstanding slot back. PASSIVE_LEVEL.
void MPREQ_ReceiveRpxMessage(_In_ MiniportAdapter* Adapter, _In_ ControlReadBuffer* Buffer)
{
    if (!NT_SUCCESS(Buffer->Status))
    {
        REQ_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_WARNING, "discard control read: status 0x%08x",
                  (ULONG)Buffer->Status);
        return;
    }
    const UCHAR* message = Buffer->Data;
    ULONG received = Buffer->ReceivedLength;
    if (received < kRpxEnvelopeSize)
    {
        REQ_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_WARNING,
                  "discard truncated envelope: want %u, got %u", kRpxEnvelopeSize, received);
        return;
    }
    ULONG declared = (ULONG)(message[1] | (message[2] << 8)) + 1;
    UCHAR service = message[kRpxEnvelopeService];
    UCHAR clientId = message[kRpxEnvelopeClientId];
    ULONG headers = kRpxEnvelopeSize +
                    (service == kRpxControlService ? kControlServiceHeaderSize : kServiceHeaderSize) +
                    kMessageIdAndLengthSize;
    if (received < declared || declared < headers)
    {
        REQ_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_WARNING,
                  "discard service 0x%02x message: declared %u, headers %u, got %u", service, declared,
                  headers, received);
        return;
    }
    if (service == kRpxControlService)
    {
        MPRPXCTL_HandleMessage(Adapter, message, declared);
        return;
    }
    UCHAR type = (UCHAR)((message[kControlFlagsOffset] >> kMessageTypeShift) & kMessageTypeMask);
    if (type == kMessageTypeResponse && clientId != kBroadcastClientId &&
        clientId == Adapter->ClientId[service])
    {
        MPUSB_ReleaseOutstanding(Adapter, service);
        MPMAIN_KickPump(Adapter);
    }
    // Until the service dispatchers exist, the raw requests' answers go straight to their handlers.
    if (type == kMessageTypeResponse)
        MPRPX_DispatchSyncResponse(Adapter, message, declared);
}

// The control-service parser's TLV step. Any IRQL.
const RpxTlv* MPREQ_NextTlv(_In_opt_ MiniportAdapter* Adapter, _In_ const RpxTlv* Current, _Inout_ PULONG Remaining)
{
    return MPRPX_StepTlv(Adapter, kMpFileReq, Current, Remaining);
}

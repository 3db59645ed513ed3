// The short-message service.
//
// Minimal form: the service's requests and handlers complete this file. What is here is the
// message-protocol answer of the device-capabilities chain and the store-size builder.
#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "../miniport/mptrace.h"
#include "mprpx.h"
#include "mpreq.h"
#include "mprpxdsp.h"

namespace
{

constexpr ULONG kMpFileRpxSms = kVtTraceFileNdisBase + 0x68;

#define SMS_TRACE(Adapter, Level, Format, ...)                                                              \
    MP_TRACE((Adapter), kMpFileRpxSms, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// The TLV behind the result TLV.
constexpr LONG kAfterResultTlvIndex = 1;
// The modem's "not supported" error of 0x30: it wants the mode TLV in every request.
constexpr USHORT kProtocolNotSupportedError = 25;
// What the driver reports it can do with short messages: PDU receive and PDU send.
constexpr ULONG kSmsPduCaps = WWAN_SMS_CAPS_PDU_RECEIVE | WWAN_SMS_CAPS_PDU_SEND;
static_assert(kSmsPduCaps == 3, "PDU receive and send");

} // namespace

// Message protocol (0x30), the short-message step of the device-capabilities chain: the message
// mode and WwanSmsCaps, then the manufacturer (device management 0x21) on the same record.
// PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsGetProtocolRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT result = 0;
    USHORT error = 0;
    BOOLEAN ok = (BOOLEAN)(MPRPX_GetResult(Adapter, Message, &result, &error) && result == kRpxResultSuccess);
    if (!ok)
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "short-message 0x30 answered result %u error %u", (ULONG)result,
                  (ULONG)error);
    UCHAR outcome = ok ? kRpxHandlerDone : kRpxHandlerError;
    if (Record == NULL)
        return outcome;
    if (Record->Oid != OID_WWAN_DEVICE_CAPS)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return outcome;
    }
    ULONG smsCaps = WWAN_SMS_CAPS_NONE;
    if (ok)
    {
        ULONG remaining = 0;
        const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, kAfterResultTlvIndex, &remaining);
        if (tlv != NULL && RpxGet16(reinterpret_cast<const UCHAR*>(tlv) + kRpxLengthOffset) >= 1)
        {
            Adapter->SmsMessageMode = tlv->Value[0];
            smsCaps = kSmsPduCaps;
            SMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "short-message mode %u", (ULONG)Adapter->SmsMessageMode);
        }
        else
        {
            SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard 0x30 answer: no protocol mode behind the result");
        }
    }
    else if (error == kProtocolNotSupportedError)
    {
        Adapter->SmsMessageMode = kMpSmsModeTlvWanted;
        smsCaps = kSmsPduCaps;
    }
    Record->CompletionStatus = STATUS_SUCCESS;
    if (Record->IndicationBuffer != NULL && Record->IndicationSize >= (LONG)sizeof(NDIS_WWAN_DEVICE_CAPS))
    {
        PNDIS_WWAN_DEVICE_CAPS caps = static_cast<PNDIS_WWAN_DEVICE_CAPS>(Record->IndicationBuffer);
        caps->DeviceCaps.WwanSmsCaps = smsCaps;
        caps->uStatus = (WWAN_STATUS)Record->CompletionStatus;
    }
    if (MPRPX_QueueRequest(Adapter, Record, RpxServiceDevice, kRpxDevManufacturer, NULL, 1) == 0)
        SMS_TRACE(Adapter, TRACE_LEVEL_ERROR, "device capabilities: manufacturer step not queued");
    return outcome;
}

USHORT MPRPX_BuildSmsStoreSizeTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                  _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Record);
    UNREFERENCED_PARAMETER(Message);
    return 0;
}

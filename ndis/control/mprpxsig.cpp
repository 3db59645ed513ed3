// The signal state: the poll as the request plans start, change and stop it, the signal answers
// (OID_WWAN_SIGNAL_STATE and the unsolicited NDIS_STATUS_WWAN_SIGNAL_STATE), the report thresholds
// and the lost-signal link down. The armed poll holds one remove-lock reference and one timer
// reference of the adapter; SignalPollReferenced says that it does, so a set never takes a second
// one while the timer routine still holds the first.
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "mprpx.h"
#include "mprpxdsp.h"

namespace
{

#define SIG_TRACE(Adapter, Level, Format, ...)                                                               \
    MP_TRACE((Adapter), kMpFileRpxSig, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kMillisecondsPerSecond = 1000;
constexpr ULONG kLongestInterval = 0x7FFFFFFF; // ms

// The poll's timer exists once the adapter's timers were set up.
BOOLEAN SIG_TimerReady(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter->SignalPollTimer.Dpc.DeferredRoutine != NULL);
}

// Takes the poll's references unless it holds them. Control-transaction lock held.
BOOLEAN SIG_HoldReferenceLocked(_Inout_ MiniportAdapter* Adapter)
{
    if (Adapter->SignalPollReferenced)
        return TRUE;
    if (!NT_SUCCESS(IoAcquireRemoveLock(Adapter->RemoveLockPointer, &Adapter->SignalPollTimer)))
    {
        SIG_TRACE(Adapter, TRACE_LEVEL_WARNING, "signal poll not armed: the adapter is going away");
        return FALSE;
    }
    InterlockedIncrement(&Adapter->TimerReferences);
    Adapter->SignalPollReferenced = 1;
    return TRUE;
}

// Gives the poll's references back. Control-transaction lock held.
void SIG_DropReferenceLocked(_Inout_ MiniportAdapter* Adapter)
{
    if (!Adapter->SignalPollReferenced)
        return;
    Adapter->SignalPollReferenced = 0;
    InterlockedDecrement(&Adapter->TimerReferences);
    IoReleaseRemoveLock(Adapter->RemoveLockPointer, &Adapter->SignalPollTimer);
}

// (Re)arms the poll with Interval ms. Control-transaction lock held.
void SIG_ArmLocked(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Interval)
{
    if (!SIG_TimerReady(Adapter))
    {
        SIG_TRACE(Adapter, TRACE_LEVEL_WARNING, "signal poll timer not set up: not armed");
        return;
    }
    if (!SIG_HoldReferenceLocked(Adapter))
        return;
    Adapter->SignalPollInterval = Interval;
    NdisSetTimer(&Adapter->SignalPollTimer, Interval);
}

} // namespace

// Starts the poll at 30 s unless it runs; RSSI threshold 5. Takes the control-transaction lock.
void MPRPX_StartSignalTimer(_In_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    if (Adapter->SignalPollInterval == 0)
        SIG_ArmLocked(Adapter, kRpxSignalDefaultInterval);
    Adapter->RssiReportThreshold = kRpxRssiReportThreshold;
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
}

// Applies a signal-state set's interval. Takes the control-transaction lock.
void MPRPX_SetSignalInterval(_In_ MiniportAdapter* Adapter, _In_ ULONG RequestedSeconds)
{
    LONG interval;
    if (RequestedSeconds == kRpxSignalDefaultRequest)
        interval = (LONG)kRpxSignalDefaultInterval;
    else if ((LONG)RequestedSeconds <= 0)
        interval = (LONG)RequestedSeconds;
    else if (RequestedSeconds > kLongestInterval / kMillisecondsPerSecond)
        interval = (LONG)kLongestInterval; // the product would not fit in 32 bits
    else
        interval = (LONG)(RequestedSeconds * kMillisecondsPerSecond);

    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    if (interval <= 0)
    {
        Adapter->SignalPollInterval = 0;
        BOOLEAN cancelled = FALSE;
        if (SIG_TimerReady(Adapter))
            NdisCancelTimer(&Adapter->SignalPollTimer, &cancelled);
        if (cancelled)
            SIG_DropReferenceLocked(Adapter);
        else
            // A routine already running sees the interval 0 and gives the references back itself.
            SIG_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "signal poll stopped: its timer was not pending");
    }
    else
    {
        SIG_ArmLocked(Adapter, (ULONG)interval);
    }
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
}

// ---------------------------------------------------------------------------------------------
// Signal reports and thresholds (OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE)

namespace
{

constexpr UCHAR kSigThresholdTlv = 0x10;   // 0x02 {report flag, count 2, s8 low dBm, s8 high dBm}
constexpr USHORT kSigThresholdTlvLength = 7;
constexpr UCHAR kSigThresholdCount = 2;
constexpr ULONG kSigThresholdAny = 0xFFFFFFFF; // "the device's choice", taken as 5
constexpr ULONG kSigErrorRateUnknown = 99;
constexpr ULONG kSigErrorRateReport = 0;
constexpr ULONG kSigCodeSum = 32;           // a threshold that equals the code and reaches this is refused
constexpr ULONG kSigSetThresholdOffset = offsetof(NDIS_WWAN_SET_SIGNAL_INDICATION, SignalIndication.RssiThreshold);
constexpr LONGLONG kSigCodeLow = (LONGLONG)kRpxRssiMin - 1;  // the converter gives its floor below 0
constexpr LONGLONG kSigCodeHigh = (LONGLONG)kRpxRssiMax + 1; // and its ceiling above 31
static_assert(kSigSetThresholdOffset == 8, "NDIS_WWAN_SET_SIGNAL_INDICATION layout");
static_assert(sizeof(NDIS_WWAN_SIGNAL_STATE) == kReqSizeSignalState, "NDIS_WWAN_SIGNAL_STATE is 24 bytes");
static_assert(sizeof(NDIS_LINK_STATE) == 40, "NDIS_LINK_STATE is 40 bytes");

void SIG_SetStatus(_Inout_ OidRequestRecord* Record, _In_ NTSTATUS Status)
{
    Record->CompletionStatus = Status;
    if (Record->IndicationBuffer != NULL && Record->IndicationSize >= (LONG)(kReqIndicationStatusOffset + sizeof(ULONG)))
        RpxPut32(static_cast<PUCHAR>(Record->IndicationBuffer) + kReqIndicationStatusOffset, (ULONG)Status);
}

// A code +/- threshold as the converter takes it: kept just outside 0..31 at worst, so a large
// threshold from the operating system gives the floor or ceiling instead of wrapping.
LONG SIG_Clamp(_In_ LONGLONG Code)
{
    if (Code < kSigCodeLow)
        return (LONG)kSigCodeLow;
    if (Code > kSigCodeHigh)
        return (LONG)kSigCodeHigh;
    return (LONG)Code;
}

// The code the answer stands for: unknown (99) on a 3GPP modem that is not registered and, for an
// OID, while the radio is off.
ULONG SIG_Code(_In_ const MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ BOOLEAN RadioRule)
{
    ULONG code = MPRPX_SelectSignalStrength(Adapter, Message);
    if (Adapter->NetworkFamily == kMpNetworkFamily3gpp && !MPRPX_IsRegistered(Adapter))
        code = kRpxRssiUnknown;
    if (RadioRule && Adapter->RadioCondition == kMpRadioOff)
        code = kRpxRssiUnknown;
    return code;
}

// A threshold that would equal the code and reach 32 with it is not taken.
BOOLEAN SIG_ThresholdRefused(_In_ ULONG Threshold, _In_ ULONG Code)
{
    return (BOOLEAN)(Threshold == Code && (ULONGLONG)Threshold + Code >= kSigCodeSum);
}

// The lost-signal rule: codes 0 and 99 arm the link-down timer once; the first usable code
// cancels it and, after a link down it caused, tells the stack the link is back. Takes the
// control-transaction lock.
void SIG_LostSignal(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Code)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    if (Adapter->LostSignalTimerSwitch != 1)
    {
        KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
        return;
    }
    if (Code != kRpxRssiMin && Code != kRpxRssiUnknown)
    {
        Adapter->LostSignalInterval = 0;
        MPMAIN_CancelTimerLocked(Adapter, &Adapter->LostSignalTimer, &Adapter->LostSignalReferenced);
        if (Adapter->LostSignalIndicated != 0)
        {
            Adapter->LostSignalIndicated = 0;
            if (ReadAcquire(&Adapter->Disconnected) == 0)
            {
                NDIS_LINK_STATE link = {};
                link.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
                link.Header.Revision = NDIS_LINK_STATE_REVISION_1;
                link.Header.Size = (USHORT)sizeof(link);
                link.MediaConnectState = MediaConnectStateConnected;
                link.MediaDuplexState = MediaDuplexStateUnknown;
                link.XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
                link.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
                link.PauseFunctions = NdisPauseFunctionsUnknown;
                link.AutoNegotiationFlags = 0;
                SIG_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "signal back: link connected");
                MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_LINK_STATE, &link, sizeof(link));
            }
        }
    }
    else if (Adapter->LostSignalInterval == 0 &&
             MPMAIN_ArmTimerLocked(Adapter, &Adapter->LostSignalTimer, kMpLostSignalDelay, &Adapter->LostSignalReferenced))
    {
        Adapter->LostSignalInterval = kMpLostSignalDelay;
        SIG_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "signal lost: link down in %u ms unless it returns",
                  kMpLostSignalDelay);
    }
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
}

// A signal answer no OID waits for (the poll or an event report): NDIS_STATUS_WWAN_SIGNAL_STATE
// while the SIM is ready, the radio on and no OID in progress; then the lost-signal rule and the
// thresholds around the new code.
void SIG_Unsolicited(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    ULONG code = SIG_Code(Adapter, Message, FALSE);
    if (Adapter->SimCondition != MpSimReady || Adapter->RadioCondition != kMpRadioOn ||
        ReadAcquire(&Adapter->OidRecordsInUse) != 0)
    {
        SIG_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "signal code %u not indicated", code);
        return;
    }
    NDIS_WWAN_SIGNAL_STATE state = {};
    state.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    state.Header.Revision = NDIS_WWAN_SIGNAL_STATE_REVISION_1;
    state.Header.Size = (USHORT)sizeof(state);
    state.uStatus = WWAN_STATUS_SUCCESS;
    state.SignalState.Rssi = code;
    state.SignalState.ErrorRate = kSigErrorRateReport;
    state.SignalState.RssiInterval = Adapter->SignalPollInterval / kMillisecondsPerSecond;
    state.SignalState.RssiThreshold = Adapter->RssiReportThreshold;
    SIG_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "signal code %u indicated", code);
    if (Adapter->MiniportAdapterHandle != NULL)
        MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_WWAN_SIGNAL_STATE, &state, sizeof(state));
    SIG_LostSignal(Adapter, code);
    // No limits are set around an unknown code: they would stand for no signal level at all.
    ULONG threshold = Adapter->RssiReportThreshold;
    if (threshold != 0 && code != kRpxRssiUnknown && !SIG_ThresholdRefused(threshold, code))
        (void)MPRPX_SendNetSignalThresholds(Adapter, 0, NULL, code, 1);
}

} // namespace

// 0x02: TLV 0x10 {report flag, 2, dBm of code - threshold, dBm of code + threshold} around
// SignalThresholdCode. Any IRQL.
USHORT MPRPX_BuildNetSignalThresholdsTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                         _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Record);
    const ULONG threshold = Adapter->RssiReportThreshold;
    const LONGLONG code = (LONGLONG)Adapter->SignalThresholdCode;
    PUCHAR tlv = Message + kRpxMessageHeaderSize;
    tlv[0] = kSigThresholdTlv;
    RpxPut16(tlv + 1, kSigThresholdTlvLength - kRpxTlvHeaderSize);
    tlv[3] = (UCHAR)(threshold != 0 && threshold != kSigThresholdAny ? 1 : 0);
    tlv[4] = kSigThresholdCount;
    tlv[5] = (UCHAR)MPRPX_RssiCodeToDbm(SIG_Clamp(code - (LONGLONG)threshold));
    tlv[6] = (UCHAR)MPRPX_RssiCodeToDbm(SIG_Clamp(code + (LONGLONG)threshold));
    RpxPut16(Message + kRpxMessageTlvLength, kSigThresholdTlvLength);
    return kSigThresholdTlvLength;
}

// Builds the threshold request around Code; on Record it is sent at once, without one only with
// SendNow. PASSIVE_LEVEL or DISPATCH_LEVEL.
ULONG MPRPX_SendNetSignalThresholds(_In_ MiniportAdapter* Adapter, _In_ NDIS_OID Oid, _Inout_opt_ OidRequestRecord* Record,
                                    _In_ ULONG Code, _In_ UCHAR SendNow)
{
    UNREFERENCED_PARAMETER(Oid);
    if (Record == NULL && SendNow == 0)
        return 0;
    Adapter->SignalThresholdCode = Code;
    ULONG length = MPRPX_QueueRequest(Adapter, Record, RpxServiceNetwork, kRpxNetEventReport,
                                      MPRPX_BuildNetSignalThresholdsTlv, 1);
    if (length == 0)
        SIG_TRACE(Adapter, TRACE_LEVEL_WARNING, "signal thresholds not sent");
    return length;
}

// Signal strength 0x20: the OID's answer, or an unsolicited report. PASSIVE_LEVEL (pump thread);
// takes the control-transaction lock for the lost-signal rule.
UCHAR MPRPX_NetSignalStrengthRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT result = 0, error = 0;
    BOOLEAN good = (BOOLEAN)(MPRPX_GetResult(Adapter, Message, &result, &error) && result == kRpxResultSuccess);
    if (Record == NULL)
    {
        if (good)
            SIG_Unsolicited(Adapter, Message);
        else
            SIG_TRACE(Adapter, TRACE_LEVEL_WARNING, "signal query refused: error %u", error);
        return good ? kRpxHandlerDone : kRpxHandlerError;
    }
    NDIS_WWAN_SIGNAL_STATE* state = NULL;
    if (Record->IndicationBuffer != NULL && Record->IndicationSize >= (LONG)sizeof(NDIS_WWAN_SIGNAL_STATE))
        state = static_cast<NDIS_WWAN_SIGNAL_STATE*>(Record->IndicationBuffer);
    if (Record->Oid != OID_WWAN_SIGNAL_STATE || state == NULL)
    {
        SIG_SetStatus(Record, STATUS_UNSUCCESSFUL);
        return good ? kRpxHandlerDone : kRpxHandlerError;
    }
    if (!good)
    {
        SIG_SetStatus(Record, WWAN_STATUS_FAILURE);
        return kRpxHandlerError;
    }
    SIG_SetStatus(Record, STATUS_SUCCESS);
    ULONG code = SIG_Code(Adapter, Message, TRUE);
    state->SignalState.Rssi = code;
    state->SignalState.ErrorRate = kSigErrorRateUnknown;
    state->SignalState.RssiInterval = Adapter->SignalPollInterval / kMillisecondsPerSecond;
    state->SignalState.RssiThreshold = Adapter->RssiReportThreshold;
    if (Record->SetFlag == 0)
        return kRpxHandlerDone;
    ULONG requested = Adapter->RssiReportThreshold;
    if (Record->InformationBuffer != NULL && Record->BufferLength >= kSigSetThresholdOffset + sizeof(ULONG))
        requested = RpxGet32(static_cast<const UCHAR*>(Record->InformationBuffer) + kSigSetThresholdOffset);
    if (requested == kSigThresholdAny)
        requested = kRpxRssiReportThreshold;
    if (!SIG_ThresholdRefused(requested, code))
        Adapter->RssiReportThreshold = requested;
    state->SignalState.RssiThreshold = Adapter->RssiReportThreshold;
    // Without memory for the request the set still answers the threshold.
    (void)MPRPX_SendNetSignalThresholds(Adapter, Record->Oid, Record, code, 1);
    return kRpxHandlerDone;
}

// Threshold answer 0x02. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetSetEventReportRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT result = 0, error = 0;
    BOOLEAN good = (BOOLEAN)(MPRPX_GetResult(Adapter, Message, &result, &error) && result == kRpxResultSuccess);
    if (!good)
        SIG_TRACE(Adapter, TRACE_LEVEL_WARNING, "signal thresholds refused: error %u", error);
    if (Record == NULL)
        return good ? kRpxHandlerDone : kRpxHandlerError;
    if (Record->Oid != OID_WWAN_SIGNAL_STATE || Record->IndicationBuffer == NULL ||
        Record->IndicationSize < (LONG)sizeof(NDIS_WWAN_SIGNAL_STATE))
    {
        SIG_SetStatus(Record, STATUS_UNSUCCESSFUL);
        return good ? kRpxHandlerDone : kRpxHandlerError;
    }
    SIG_SetStatus(Record, good ? STATUS_SUCCESS : WWAN_STATUS_FAILURE);
    if (good)
        static_cast<NDIS_WWAN_SIGNAL_STATE*>(Record->IndicationBuffer)->SignalState.RssiThreshold =
            Adapter->RssiReportThreshold;
    return good ? kRpxHandlerDone : kRpxHandlerError;
}

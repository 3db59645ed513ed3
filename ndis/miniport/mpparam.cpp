// The adapter's registry keywords: the keyword table, the integer and string readers, and the
// reader of the whole configuration with its defaults, ranges, derived values and the two TCP/IP
// interface key paths.
#include <ndis.h>

#include "mpadapter.h"
#include "mptrace.h"

// A keyword's index is its position here, and the MpKey constants passed to the readers are those
// positions. An entry added, removed or moved without the same change to the constants makes a
// setting read under another keyword's name. An array size larger than the list would leave empty
// names at the end.
const NDIS_STRING AdapterKeywordTable[MpKeywordCount] = {
    NDIS_STRING_CONST("MPMaxDataSends"),
    NDIS_STRING_CONST("MPMaxDataReceives"),
    NDIS_STRING_CONST("MPMaxCtrlSends"),
    NDIS_STRING_CONST("MPCtrlSendSize"),
    NDIS_STRING_CONST("MPMaxCtrlReceives"),
    NDIS_STRING_CONST("MPCtrlReceiveSize"),
    NDIS_STRING_CONST("MPLLHeaderBytes"),
    NDIS_STRING_CONST("VtDriverDebugMask"),
    NDIS_STRING_CONST("MPNumClients"),
    NDIS_STRING_CONST("MPReconfigDelay"),
    NDIS_STRING_CONST("NetCfgInstanceId"),
    NDIS_STRING_CONST("VlanId"),
    NDIS_STRING_CONST("MPQosPendingPackets"),
    NDIS_STRING_CONST("NetLuidIndex"),
    NDIS_STRING_CONST("MPModelId"),
    NDIS_STRING_CONST("VTDevDisableQoS"),
    NDIS_STRING_CONST("VTDevDisableIPMode"),
    NDIS_STRING_CONST("VTDriverNumTLPBuffers"),
    NDIS_STRING_CONST("VTDriverTLPSize"),
    NDIS_STRING_CONST("VTMPEnableTLP"),
    NDIS_STRING_CONST("VTMPQuickTx"),
    NDIS_STRING_CONST("VTMPEnableMBIMUL"),
    NDIS_STRING_CONST("VTMPEnableMBIMDL"),
    NDIS_STRING_CONST("VTMPEnableDLTLP"),
    NDIS_STRING_CONST("VTRuntimeDeviceClass"),
    NDIS_STRING_CONST("VTIgnoreErrors"),
    NDIS_STRING_CONST("VTDriverMTUSize"),
    NDIS_STRING_CONST("VTDriverTransmitTimer"),
    NDIS_STRING_CONST("VTMPEnableVTDualIpFc"),
    NDIS_STRING_CONST("VTDriverTLPMaxPackets"),
    NDIS_STRING_CONST("VTDriverDeregister"),
    NDIS_STRING_CONST("VTDriverDisableTimerResolution"),
    NDIS_STRING_CONST("VTMPEnableRMUXV1"),
    NDIS_STRING_CONST("VTMPNDPSignature"),
    NDIS_STRING_CONST("VTMPMuxId"),
    NDIS_STRING_CONST("VTDriverDLMaxPackets"),
    NDIS_STRING_CONST("VTDriverDLAggregationSize"),
    NDIS_STRING_CONST("VTDriverEnableMBIM"),
    NDIS_STRING_CONST("VTMPRMUXDLMinPadding"),
    NDIS_STRING_CONST("VTMPBindIFId"),
    NDIS_STRING_CONST("VTMPBindEPType"),
    NDIS_STRING_CONST("VTMPDisableRMUXFC"),
    NDIS_STRING_CONST("VTMPMaxPendingRPXReqs"),
    NDIS_STRING_CONST("VTMPMaxPendingRPXReqs"),
    NDIS_STRING_CONST("VTMPEnableSigStrDisconnectTimer"),
};

namespace
{

// Stamps each trace with this source's id. __VA_OPT__ drops the comma when a message has no
// arguments, so plain strings and formatted ones both compile.
#define PARAM_TRACE(Adapter, Flag, Level, Format, ...)                                                       \
    MP_TRACE((Adapter), kMpFileParam, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// The error-log entry when the configuration cannot be opened: the failing status, this
// location's number and "VTER".
constexpr ULONG kErrorLogLocation = 340;
constexpr ULONG kErrorLogMarker = 0x52455456; // "VTER" read as a little-endian u32
// The one bit of VTIgnoreErrors that is kept, ending up in Adapter->KeepRunning.
constexpr ULONG kKeepRunningBit = 0x1;

// The closing backslash matters, because the instance id is appended directly after it. The prefix
// is 28 characters, so a braced GUID of 38 characters gives 66 characters, or 132 bytes, well
// inside the 1024-byte buffer.
constexpr WCHAR kTcpipPrefix[] = u"Tcpip\\Parameters\\Interfaces\\";
constexpr WCHAR kTcpip6Prefix[] = u"Tcpip6\\Parameters\\Interfaces\\";

// Default and accepted range of an integer keyword.
struct IntegerKeyword
{
    // Stored as it stands when the keyword is missing. The reader clamps only values it found, so
    // a default outside Minimum and Maximum would go through unchecked.
    ULONG Default;
    // Lower values are raised to this and still count as present. The comparison is unsigned, so a
    // Minimum of 0 sets no lower limit.
    ULONG Minimum;
    ULONG Maximum;
};

constexpr IntegerKeyword kMaxDataSends = {5, 1, 100};
constexpr IntegerKeyword kMaxDataReceives = {200, 1, 2000};
constexpr IntegerKeyword kMaxCtrlSends = {20, 1, 100};
constexpr IntegerKeyword kCtrlSendSize = {1024, 1, 65535};
constexpr IntegerKeyword kMaxCtrlReceives = {20, 1, 100};
constexpr IntegerKeyword kCtrlReceiveSize = {4096, 1, 65535};
constexpr IntegerKeyword kLLHeaderBytes = {0, 0, 1024};
// A bit mask, so the full 32-bit range is accepted; a narrower maximum would replace the
// configured bits with the limit's own.
constexpr IntegerKeyword kDebugMask = {0, 0, MAXULONG};
constexpr IntegerKeyword kNumClients = {16, 1, 255};
// A configured 0 does not switch the delay off: it is raised to 200.
constexpr IntegerKeyword kReconfigDelay = {500, 200, 5000};
constexpr IntegerKeyword kVlanId = {0, 0, MAXULONG};
// The maximum is the largest positive signed 32-bit number, so 0xFFFFFFFF in the registry comes
// out as 0x7FFFFFFF.
constexpr IntegerKeyword kQosPendingPackets = {8, 3, 0x7FFFFFFF};
constexpr IntegerKeyword kNetLuidIndex = {0, 0, MAXULONG};
constexpr IntegerKeyword kDisableQos = {0, 0, 3};
constexpr IntegerKeyword kDisableIpMode = {0, 0, 1};
constexpr IntegerKeyword kNumTlpBuffers = {10, 2, 64};
constexpr IntegerKeyword kTlpSize = {32768, 0, 131072};
// With a maximum of 1, any non-zero setting reads as 1, so later code can compare such a switch
// with 1. The other 0 to 1 keywords work the same way.
constexpr IntegerKeyword kEnableTlp = {1, 0, 1};
constexpr IntegerKeyword kEnableMbimUl = {1, 0, 1};
constexpr IntegerKeyword kEnableMbimDl = {1, 0, 1};
constexpr IntegerKeyword kEnableDlTlp = {1, 0, 1};
// A missing keyword gives 2, a configured 0 gives 1, and anything above 2 gives 2.
constexpr IntegerKeyword kDeviceClass = {2, 1, 2};
// Left unclamped because a single bit is masked out of it later. With a maximum of 1, a value of 2
// would become 1 and set a bit that was never configured.
constexpr IntegerKeyword kIgnoreErrors = {0, 0, MAXULONG};
constexpr IntegerKeyword kMtuSize = {1500, 576, 4096};
constexpr IntegerKeyword kTransmitTimer = {2, 1, 1000};
constexpr IntegerKeyword kTlpMaxPackets = {15, 0, 1024};
constexpr IntegerKeyword kDeregister = {0, 0, 1};
constexpr IntegerKeyword kDisableTimerResolution = {0, 0, 1};
constexpr IntegerKeyword kEnableRmuxV1 = {1, 0, 1};
constexpr IntegerKeyword kNdpSignature = {kMpNdpSignatureMbim, 0, MAXULONG};
constexpr IntegerKeyword kMuxId = {0, 0, 255};
constexpr IntegerKeyword kDlMaxPackets = {0, 0, 1024};
constexpr IntegerKeyword kDlAggregationSize = {0, 0, 131072};
constexpr IntegerKeyword kEnableMbim = {0, 0, 1};
constexpr IntegerKeyword kRmuxDlMinPadding = {0, 0, 64};
// The limit of 255 is what lets the result be cast to UCHAR without losing bits; raising it would
// also need a wider adapter field. The same holds for the endpoint type below.
constexpr IntegerKeyword kBindIfId = {0, 0, 255};
constexpr IntegerKeyword kBindEpType = {0, 0, 255};
constexpr IntegerKeyword kDisableRmuxFc = {0, 0, 1};
constexpr IntegerKeyword kMaxPendingRpxReqs = {12, 3, 65535};
constexpr IntegerKeyword kLostSignalSwitch = {0, 0, 1};

// Passes the reader's status on, for a caller that has to tell a configured value from a default.
// PARAM_Value is the form for callers that need only the number.
NTSTATUS PARAM_Read(_In_ NDIS_HANDLE Configuration, _In_ ULONG Index, _Out_ PULONG Value,
                    _In_ const IntegerKeyword& Keyword)
{
    return MPPARAM_ReadInteger(Configuration, Index, Value, Keyword.Default, Keyword.Minimum,
                               Keyword.Maximum);
}

ULONG PARAM_Value(_In_ NDIS_HANDLE Configuration, _In_ ULONG Index, _In_ const IntegerKeyword& Keyword)
{
    ULONG value = Keyword.Default;
    // The status can be ignored because the reader stores the default before it does anything that
    // can fail, so value is usable either way.
    PARAM_Read(Configuration, Index, &value, Keyword);
    return value;
}

// A key path: the fixed prefix and the instance id in a 1024-byte buffer; empty when the buffer
// cannot be had or the text does not fit.
void PARAM_BuildKeyPath(_In_ MiniportAdapter* Adapter, _In_z_ PCWSTR Prefix, _Out_ PUNICODE_STRING Path)
{
    // Cleared first, so each early return leaves an empty path with no buffer. The caller gets no
    // status; an empty path is the only sign of failure.
    RtlZeroMemory(Path, sizeof(*Path));
    PWSTR buffer =
        static_cast<PWSTR>(ExAllocatePoolWithTag(g_Mp.PoolType, kMpTcpipKeyPathSize, kMpTagGeneral));
    if (buffer == NULL)
    {
        PARAM_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "no memory for a TCP/IP interface key path");
        return;
    }
    // Built in a local string, so Path never shows a half-made key. Length starts at 0 for the
    // appends to begin at the front, and MaximumLength makes them fail instead of running past the
    // buffer.
    UNICODE_STRING path = {0, (USHORT)kMpTcpipKeyPathSize, buffer};
    if (!NT_SUCCESS(RtlAppendUnicodeToString(&path, Prefix)) ||
        !NT_SUCCESS(RtlAppendUnicodeStringToString(&path, &Adapter->NetCfgInstanceId)))
    {
        PARAM_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "TCP/IP interface key path does not fit");
        // Path has not received the buffer yet, so it is released here. After the assignment
        // below, the adapter's string owns it and it must be freed with this same tag.
        ExFreePoolWithTag(buffer, kMpTagGeneral);
        return;
    }
    *Path = path;
}

} // namespace

// NdisReadConfiguration of keyword Index as an integer: missing (or not an integer) gives Default
// and STATUS_UNSUCCESSFUL; present is clamped as an unsigned number. PASSIVE_LEVEL.
NTSTATUS MPPARAM_ReadInteger(_In_ NDIS_HANDLE Configuration, _In_ ULONG Index, _Out_ PULONG Value,
                             _In_ ULONG Default, _In_ ULONG Minimum, _In_ ULONG Maximum)
{
    *Value = Default;
    // Checked before the table is indexed; the default is already stored, so an unknown index acts
    // like a missing keyword.
    if (Index >= MpKeywordCount)
        return STATUS_UNSUCCESSFUL;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    // NDIS reports the result through status rather than a return value. The cast is there only
    // because the parameter is declared non-const.
    NdisReadConfiguration(&status, &parameter, Configuration,
                          const_cast<PNDIS_STRING>(&AdapterKeywordTable[Index]), NdisParameterInteger);
    // Both integer types are accepted because they carry the number in the same IntegerData member
    // and differ only in the notation of the registry text.
    if (status != NDIS_STATUS_SUCCESS || parameter == NULL ||
        (parameter->ParameterType != NdisParameterInteger &&
         parameter->ParameterType != NdisParameterHexInteger))
        return STATUS_UNSUCCESSFUL;
    ULONG value = parameter->ParameterData.IntegerData;
    // Unsigned comparison decides where a negative entry lands. For the MTU range 576 to 4096, 100
    // becomes 576 and 9000 becomes 4096, while -1 is read as 0xFFFFFFFF and also becomes 4096.
    if (value < Minimum)
        value = Minimum;
    if (value > Maximum)
        value = Maximum;
    *Value = value;
    // Success means the keyword was present, even if its value had to be clamped.
    return STATUS_SUCCESS;
}

// NdisReadConfiguration of keyword Index as a string, copied into a pool buffer of the string's
// maximum length (tag "VTDM"). Missing, empty or not a string: STATUS_UNSUCCESSFUL. PASSIVE_LEVEL.
NTSTATUS MPPARAM_ReadString(_In_ NDIS_HANDLE Configuration, _In_ ULONG Index, _Out_ PUNICODE_STRING Value)
{
    // Cleared first, so on every failure the caller holds an empty string with nothing to free.
    RtlZeroMemory(Value, sizeof(*Value));
    if (Index >= MpKeywordCount)
        return STATUS_UNSUCCESSFUL;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NdisReadConfiguration(&status, &parameter, Configuration,
                          const_cast<PNDIS_STRING>(&AdapterKeywordTable[Index]), NdisParameterString);
    if (status != NDIS_STATUS_SUCCESS || parameter == NULL || parameter->ParameterType != NdisParameterString)
        return STATUS_UNSUCCESSFUL;
    const NDIS_STRING& text = parameter->ParameterData.StringData;
    // The larger of the two lengths, so the copy below fits even if MaximumLength is reported
    // smaller than Length.
    USHORT size = text.MaximumLength >= text.Length ? text.MaximumLength : text.Length;
    if (text.Length == 0 || text.Buffer == NULL || size == 0)
        return STATUS_UNSUCCESSFUL;
    // A copy is needed because the parameter's memory belongs to the configuration handle and goes
    // away when that is closed, while the adapter keeps the string.
    PWSTR buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(g_Mp.PoolType, size, kMpTagGeneral));
    if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroes the tail beyond the text. With Length 76 and MaximumLength 78, the last two bytes
    // form a terminator; when the lengths are equal there is none, so users must go by Length.
    RtlZeroMemory(buffer, size);
    RtlCopyMemory(buffer, text.Buffer, text.Length);
    // Ownership passes to the caller, who frees the buffer with kMpTagGeneral.
    Value->Buffer = buffer;
    Value->Length = text.Length;
    Value->MaximumLength = size;
    return STATUS_SUCCESS;
}

// Reads every keyword into the adapter. Success, or STATUS_UNSUCCESSFUL (with an error-log entry)
// when the configuration cannot be opened. PASSIVE_LEVEL.
NTSTATUS MPPARAM_ReadAdapterConfig(_In_ NDIS_HANDLE MiniportAdapterHandle, _Inout_ MiniportAdapter* Adapter)
{
    // These defaults are set before the open so that the fields listed here hold usable values
    // even when the function returns early. Fields not listed are left untouched on that path.
    Adapter->MPMaxDataSends = kMaxDataSends.Default;
    Adapter->MPCtrlSendSize = kCtrlSendSize.Default;
    Adapter->MPCtrlReceiveSize = kCtrlReceiveSize.Default;
    Adapter->MPLLHeaderBytes = kLLHeaderBytes.Default;
    Adapter->MPMaxDataReceives = kMaxDataReceives.Default;
    Adapter->TraceSwitch = kDebugMask.Default;
    Adapter->MPNumClients = kNumClients.Default;
    Adapter->MPMaxCtrlSends = kMaxCtrlSends.Default;
    Adapter->MPMaxCtrlReceives = kMaxCtrlReceives.Default;
    Adapter->Ipv4ReconfigDelay = kReconfigDelay.Default;
    Adapter->VlanId = kVlanId.Default;
    Adapter->KeepRunning = 0;

    NDIS_CONFIGURATION_OBJECT object = {};
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = MiniportAdapterHandle;
    object.Flags = 0;
    NDIS_HANDLE config = NULL;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &config);
    if (status != NDIS_STATUS_SUCCESS)
    {
        PARAM_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_CRITICAL,
                    "adapter configuration not opened: 0x%08x", (ULONG)status);
        // The 3 is the number of ULONG values that follow and has to change with them.
        NdisWriteErrorLogEntry(MiniportAdapterHandle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 3,
                               (ULONG)status, kErrorLogLocation, kErrorLogMarker);
        return STATUS_UNSUCCESSFUL;
    }

    Adapter->MPMaxDataSends = PARAM_Value(config, MpKeyMaxDataSends, kMaxDataSends);
    Adapter->MPMaxDataReceives = PARAM_Value(config, MpKeyMaxDataReceives, kMaxDataReceives);
    Adapter->MPMaxCtrlSends = PARAM_Value(config, MpKeyMaxCtrlSends, kMaxCtrlSends);
    Adapter->MPCtrlSendSize = PARAM_Value(config, MpKeyCtrlSendSize, kCtrlSendSize);
    Adapter->MPMaxCtrlReceives = PARAM_Value(config, MpKeyMaxCtrlReceives, kMaxCtrlReceives);
    Adapter->MPCtrlReceiveSize = PARAM_Value(config, MpKeyCtrlReceiveSize, kCtrlReceiveSize);
    Adapter->MPLLHeaderBytes = PARAM_Value(config, MpKeyLLHeaderBytes, kLLHeaderBytes);
    Adapter->TraceSwitch = PARAM_Value(config, MpKeyDebugMask, kDebugMask);
    Adapter->MPNumClients = PARAM_Value(config, MpKeyNumClients, kNumClients);
    Adapter->Ipv4ReconfigDelay = PARAM_Value(config, MpKeyReconfigDelay, kReconfigDelay);
    // One keyword sets both delays, so IPv4 and IPv6 start out equal.
    Adapter->Ipv6ReconfigDelay = Adapter->Ipv4ReconfigDelay;
    Adapter->VlanId = PARAM_Value(config, MpKeyVlanId, kVlanId);
    Adapter->MPQosPendingPackets = PARAM_Value(config, MpKeyQosPendingPackets, kQosPendingPackets);
    Adapter->VTDevDisableQoS = PARAM_Value(config, MpKeyDisableQos, kDisableQos);
    Adapter->VTDevDisableIPMode = PARAM_Value(config, MpKeyDisableIpMode, kDisableIpMode);
    // Uses PARAM_Read to record whether the keyword was configured as well as its value. Missing
    // gives 10 buffers and a flag of 0; a configured 10 gives the same count with a flag of 1, and
    // a configured 1 is raised to 2, also with a flag of 1.
    Adapter->NumTlpBuffersPresent = (UCHAR)NT_SUCCESS(
        PARAM_Read(config, MpKeyNumTlpBuffers, &Adapter->VTDriverNumTLPBuffers, kNumTlpBuffers));
    Adapter->VTDriverTLPSize = PARAM_Value(config, MpKeyTlpSize, kTlpSize);
    Adapter->VTMPEnableTLP = PARAM_Value(config, MpKeyEnableTlp, kEnableTlp);
    Adapter->VTDriverTLPMaxPackets = PARAM_Value(config, MpKeyTlpMaxPackets, kTlpMaxPackets);
    Adapter->VTMPEnableDLTLP = PARAM_Value(config, MpKeyEnableDlTlp, kEnableDlTlp);
    Adapter->VTMPEnableMBIMUL = PARAM_Value(config, MpKeyEnableMbimUl, kEnableMbimUl);
    Adapter->VTMPEnableMBIMDL = PARAM_Value(config, MpKeyEnableMbimDl, kEnableMbimDl);
    Adapter->VTMPEnableRMUXV1 = PARAM_Value(config, MpKeyEnableRmuxV1, kEnableRmuxV1);
    Adapter->VTMPRMUXDLMinPadding = PARAM_Value(config, MpKeyRmuxDlMinPadding, kRmuxDlMinPadding);
    Adapter->VTMPBindIFId = (UCHAR)PARAM_Value(config, MpKeyBindIfId, kBindIfId);
    Adapter->VTMPBindEPType = (UCHAR)PARAM_Value(config, MpKeyBindEpType, kBindEpType);
    Adapter->VTMPDisableRMUXFC = PARAM_Value(config, MpKeyDisableRmuxFc, kDisableRmuxFc);
    Adapter->VTMPMaxPendingRPXReqs = PARAM_Value(config, MpKeyMaxPendingRpxReqs, kMaxPendingRpxReqs);
    // The lost-signal link-down switch has a name of its own, so that configuring the outstanding
    // limit does not also turn the timer on.
    Adapter->LostSignalTimerSwitch = PARAM_Value(config, MpKeySigStrDisconnectTimer, kLostSignalSwitch);

    // Fixed here, not read from a keyword.
    Adapter->PerPacketSend = 1;

    Adapter->DeviceClass = PARAM_Value(config, MpKeyDeviceClass, kDeviceClass);
    // Only bit 0 counts: a setting of 3 gives 1, and a setting of 2 gives 0.
    Adapter->KeepRunning = (UCHAR)(PARAM_Value(config, MpKeyIgnoreErrors, kIgnoreErrors) & kKeepRunningBit);
    Adapter->VTDriverMTUSize = PARAM_Value(config, MpKeyMtuSize, kMtuSize);
    Adapter->VTDriverTransmitTimer = PARAM_Value(config, MpKeyTransmitTimer, kTransmitTimer);
    Adapter->VTDriverDeregister = PARAM_Value(config, MpKeyDeregister, kDeregister);
    Adapter->VTDriverDisableTimerResolution =
        PARAM_Value(config, MpKeyDisableTimerResolution, kDisableTimerResolution);
    Adapter->NdpSignature = PARAM_Value(config, MpKeyNdpSignature, kNdpSignature);
    Adapter->VTMPMuxId = PARAM_Value(config, MpKeyMuxId, kMuxId);
    Adapter->VTDriverDLAggregationSize = PARAM_Value(config, MpKeyDlAggregationSize, kDlAggregationSize);
    Adapter->VTDriverDLMaxPackets = PARAM_Value(config, MpKeyDlMaxPackets, kDlMaxPackets);
    Adapter->VTDriverEnableMBIM = PARAM_Value(config, MpKeyEnableMbim, kEnableMbim);
    // The signature follows the MBIM switch: 1 selects the MBIM one, and 0, which is also the
    // result of a missing keyword, selects the vendor one.
    Adapter->NdpSignature = Adapter->VTDriverEnableMBIM == 1 ? kMpNdpSignatureMbim : kMpNdpSignatureVendor;

    // The instance id has to be read before the key paths, which append it. Without it the paths
    // are not built, but the configuration still succeeds.
    if (NT_SUCCESS(MPPARAM_ReadString(config, MpKeyNetCfgInstanceId, &Adapter->NetCfgInstanceId)))
    {
        // TRUE makes the routine allocate the ANSI buffer, which is to be released with
        // RtlFreeAnsiString. If the conversion fails, only the ANSI form is emptied; the Unicode
        // id stays and the paths are still built from it.
        if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&Adapter->NetCfgInstanceIdAnsi,
                                                     &Adapter->NetCfgInstanceId, TRUE)))
            RtlZeroMemory(&Adapter->NetCfgInstanceIdAnsi, sizeof(Adapter->NetCfgInstanceIdAnsi));
        PARAM_BuildKeyPath(Adapter, kTcpipPrefix, &Adapter->TcpipInterfaceKey);
        PARAM_BuildKeyPath(Adapter, kTcpip6Prefix, &Adapter->Tcpip6InterfaceKey);
    }
    else
    {
        PARAM_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "no NetCfgInstanceId");
    }

    // Without NDIS 6.20 neither field is written, so both keep what they held before the call.
    if (g_Mp.Ndis620Available)
    {
        Adapter->NetLuidIndex = PARAM_Value(config, MpKeyNetLuidIndex, kNetLuidIndex);
        // The model id is optional. On failure the reader leaves the string empty, which is how
        // its absence shows.
        MPPARAM_ReadString(config, MpKeyModelId, &Adapter->MPModelId);
    }

    // Must come after the last read, since it ends the life of the handle and of the parameter
    // memory NDIS returned. What the adapter keeps are plain numbers and its own string copies.
    NdisCloseConfiguration(config);
    PARAM_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION,
                "keywords: MTU %u, outstanding limit %u, TLP size %u, mux id %u", Adapter->VTDriverMTUSize,
                Adapter->VTMPMaxPendingRPXReqs, Adapter->VTDriverTLPSize, Adapter->VTMPMuxId);
    // Missing keywords, a missing instance id and failed path allocations do not change this
    // result; only a failed open does.
    return STATUS_SUCCESS;
}

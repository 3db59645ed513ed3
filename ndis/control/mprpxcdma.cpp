// The provisioned context (OID_WWAN_PROVISIONED_CONTEXTS) of a 3GPP2 modem, which keeps none of
// its own: one context per adapter in the binary value "CDMAContext" of the adapter's
// configuration, created with the default the first time it is asked for. A 3GPP modem's context
// is its profile 1 (packet data 0x2C and 0x28, mprpxdata.cpp).
//
// The default's user name and password are settings of the adapter ("VTMPCdmaUserName",
// "VTMPCdmaPassword"), whose defaults are the values the network expects of a new device. The
// stored value is the platform's WWAN_CONTEXT as the operating system connects with it, password
// included; no password is ever traced.
#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "../miniport/mptrace.h"
#include "../usb/usbdev.h"
#include "mprpx.h"
#include "mpreq.h"

namespace
{

constexpr ULONG kMpFileRpxCdma = kVtTraceFileNdisBase + 0x75;

#define CDMA_TRACE(Adapter, Level, Format, ...)                                                             \
    MP_TRACE((Adapter), kMpFileRpxCdma, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr WCHAR kCdmaContextValue[] = u"CDMAContext";
constexpr WCHAR kCdmaUserNameSetting[] = u"VTMPCdmaUserName";
constexpr WCHAR kCdmaPasswordSetting[] = u"VTMPCdmaPassword";

// The default context, and the defaults of its two settings.
constexpr ULONG kCdmaContextId = 1;
constexpr ULONG kCdmaContextIdAny = 0xFFFFFFFF;
constexpr WCHAR kCdmaDefaultAccessString[] = u"#777";
constexpr WCHAR kCdmaDefaultUserName[] = u"username";
constexpr WCHAR kCdmaDefaultPassword[] = u"lanterns";

// Packet-data messages of a 3GPP modem's profile.
constexpr USHORT kCdmaDataModifyProfile = 0x28;
constexpr USHORT kCdmaDataProfileSettings = 0x2C;

constexpr ULONG kCdmaContextOffset = sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS);
constexpr ULONG kCdmaSetContextOffset = offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext);
static_assert(sizeof(WWAN_CONTEXT) == kRpxCdmaContextSize, "WWAN_CONTEXT is 1244 bytes");
static_assert(offsetof(WWAN_CONTEXT, UserName) == 210 && offsetof(WWAN_CONTEXT, Password) == 722 &&
                  offsetof(WWAN_CONTEXT, Compression) == 1236 && offsetof(WWAN_CONTEXT, AuthType) == 1240,
              "WWAN_CONTEXT layout");
static_assert(kCdmaContextOffset == kReqSizeProvisionedContexts, "contexts follow the 16-byte list header");
static_assert(offsetof(WWAN_SET_CONTEXT, AuthType) == offsetof(WWAN_CONTEXT, AuthType),
              "a set context begins with a context");
static_assert(kCdmaContextOffset + sizeof(WWAN_CONTEXT) <= kReqIndicationBufferSize, "one context fits the answer");

void CDMA_SetStatus(_Inout_ OidRequestRecord* Record, _In_ NTSTATUS Status)
{
    Record->CompletionStatus = Status;
    if (Record->IndicationBuffer != NULL && Record->IndicationSize >= (LONG)(kReqIndicationStatusOffset + sizeof(ULONG)))
        RpxPut32(static_cast<PUCHAR>(Record->IndicationBuffer) + kReqIndicationStatusOffset, (ULONG)Status);
}

// Copies a wide text into a field of Chars characters, always terminated.
void CDMA_CopyText(_Out_writes_(Chars) PWCHAR Field, _In_ ULONG Chars, _In_reads_(Length) const WCHAR* Text,
                   _In_ ULONG Length)
{
    ULONG i = 0;
    for (; i + 1 < Chars && i < Length && Text[i] != 0; i++)
        Field[i] = Text[i];
    for (; i < Chars; i++)
        Field[i] = 0;
}

// Every text of a context ends within its field.
void CDMA_Terminate(_Inout_ WWAN_CONTEXT* Context)
{
    Context->AccessString[WWAN_ACCESSSTRING_LEN - 1] = 0;
    Context->UserName[WWAN_USERNAME_LEN - 1] = 0;
    Context->Password[WWAN_PASSWORD_LEN - 1] = 0;
}

// Opens the adapter's configuration. NULL when it cannot be opened.
NDIS_HANDLE CDMA_OpenConfiguration(_In_ MiniportAdapter* Adapter)
{
    NDIS_CONFIGURATION_OBJECT object = {};
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = Adapter->MiniportAdapterHandle;
    object.Flags = 0;
    NDIS_HANDLE configuration = NULL;
    if (Adapter->MiniportAdapterHandle == NULL || NdisOpenConfigurationEx(&object, &configuration) != NDIS_STATUS_SUCCESS)
    {
        CDMA_TRACE(Adapter, TRACE_LEVEL_ERROR, "adapter configuration not opened");
        return NULL;
    }
    return configuration;
}

// A string setting into Field, or Default when the configuration holds none.
void CDMA_ReadSetting(_In_opt_ NDIS_HANDLE Configuration, _In_z_ PCWSTR Name, _In_z_ PCWSTR Default,
                      _Out_writes_(Chars) PWCHAR Field, _In_ ULONG Chars)
{
    if (Configuration != NULL)
    {
        NDIS_STRING keyword;
        RtlInitUnicodeString(&keyword, Name);
        PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
        NDIS_STATUS status;
        NdisReadConfiguration(&status, &parameter, Configuration, &keyword, NdisParameterString);
        if (status == NDIS_STATUS_SUCCESS && parameter != NULL && parameter->ParameterType == NdisParameterString)
        {
            const NDIS_STRING& text = parameter->ParameterData.StringData;
            CDMA_CopyText(Field, Chars, text.Buffer, text.Length / sizeof(WCHAR));
            return;
        }
    }
    ULONG length = 0;
    while (Default[length] != 0)
        length++;
    CDMA_CopyText(Field, Chars, Default, length);
}

// The default context, its credentials from the adapter's settings.
void CDMA_DefaultContext(_In_ MiniportAdapter* Adapter, _Out_ WWAN_CONTEXT* Context)
{
    RtlZeroMemory(Context, sizeof(*Context));
    Context->ContextId = kCdmaContextId;
    Context->ContextType = WwanContextTypeInternet;
    CDMA_CopyText(Context->AccessString, WWAN_ACCESSSTRING_LEN, kCdmaDefaultAccessString,
                  RTL_NUMBER_OF(kCdmaDefaultAccessString));
    NDIS_HANDLE configuration = CDMA_OpenConfiguration(Adapter);
    CDMA_ReadSetting(configuration, kCdmaUserNameSetting, kCdmaDefaultUserName, Context->UserName, WWAN_USERNAME_LEN);
    CDMA_ReadSetting(configuration, kCdmaPasswordSetting, kCdmaDefaultPassword, Context->Password, WWAN_PASSWORD_LEN);
    if (configuration != NULL)
        NdisCloseConfiguration(configuration);
    Context->Compression = WwanCompressionNone;
    Context->AuthType = WwanAuthProtocolNone;
}

// The set's context if it is acceptable (ContextId 1 or any, internet, no compression, AuthType
// up to MaxAuth): copied with ContextId 1. FALSE otherwise.
BOOLEAN CDMA_AcceptSet(_In_ const OidRequestRecord* Record, _In_ ULONG MaxAuth, _Out_ WWAN_CONTEXT* Context)
{
    RtlZeroMemory(Context, sizeof(*Context));
    if (Record->InformationBuffer == NULL || Record->BufferLength < kCdmaSetContextOffset + sizeof(WWAN_CONTEXT))
        return FALSE;
    RtlCopyMemory(Context, static_cast<const UCHAR*>(Record->InformationBuffer) + kCdmaSetContextOffset,
                  sizeof(*Context));
    if ((Context->ContextId != kCdmaContextId && Context->ContextId != kCdmaContextIdAny) ||
        Context->ContextType != WwanContextTypeInternet || Context->Compression != WwanCompressionNone ||
        (ULONG)Context->AuthType > MaxAuth)
        return FALSE;
    Context->ContextId = kCdmaContextId;
    CDMA_Terminate(Context);
    return TRUE;
}

} // namespace

// Reads a binary value of the adapter's configuration. PASSIVE_LEVEL.
NTSTATUS MPRPX_ReadBinaryParameter(_In_ MiniportAdapter* Adapter, _Out_writes_bytes_(Size) PVOID Buffer, _In_ ULONG Size,
                                   _In_z_ PCWSTR ValueName, _Out_opt_ PULONG Copied)
{
    if (Copied != NULL)
        *Copied = 0;
    NDIS_HANDLE configuration = CDMA_OpenConfiguration(Adapter);
    if (configuration == NULL)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = USBUTL_ReadConfigBinary(configuration, ValueName, Buffer, Size, Copied);
    NdisCloseConfiguration(configuration);
    if (status == STATUS_INSUFFICIENT_RESOURCES || NT_SUCCESS(status))
        return status;
    return STATUS_UNSUCCESSFUL;
}

// Writes a binary value of the adapter's configuration. PASSIVE_LEVEL.
NTSTATUS MPRPX_WriteBinaryParameter(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Size) const VOID* Data, _In_ ULONG Size,
                                    _In_z_ PCWSTR ValueName)
{
    NDIS_HANDLE configuration = CDMA_OpenConfiguration(Adapter);
    if (configuration == NULL)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = USBUTL_WriteConfigBinary(configuration, ValueName, Data, Size, "CDMA context");
    NdisCloseConfiguration(configuration);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Reads CDMAContext: only a value of exactly one context is one; its texts are terminated.
// PASSIVE_LEVEL.
NTSTATUS MPRPX_ReadCdmaContext(_In_ MiniportAdapter* Adapter, _Out_writes_bytes_(Size) PVOID Buffer, _In_ ULONG Size)
{
    if (Size != kRpxCdmaContextSize)
        return STATUS_INVALID_PARAMETER;
    ULONG copied = 0;
    NTSTATUS status = MPRPX_ReadBinaryParameter(Adapter, Buffer, Size, kCdmaContextValue, &copied);
    if (!NT_SUCCESS(status))
        return status;
    if (copied != kRpxCdmaContextSize)
    {
        CDMA_TRACE(Adapter, TRACE_LEVEL_WARNING, "stored context of %u bytes is no context", copied);
        RtlSecureZeroMemory(Buffer, Size);
        return STATUS_UNSUCCESSFUL;
    }
    CDMA_Terminate(static_cast<WWAN_CONTEXT*>(Buffer));
    return STATUS_SUCCESS;
}

// Writes CDMAContext. PASSIVE_LEVEL.
NTSTATUS MPRPX_WriteCdmaContext(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Size) const VOID* Context, _In_ ULONG Size)
{
    if (Size != kRpxCdmaContextSize)
        return STATUS_UNSUCCESSFUL;
    return MPRPX_WriteBinaryParameter(Adapter, Context, Size, kCdmaContextValue);
}

// The provisioned-context branch: the stored (or default) context of a 3GPP2 modem, profile 1 of
// a 3GPP modem. PASSIVE_LEVEL (pump thread).
void MPRPX_CdmaContextBranch(_Inout_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record)
{
    CDMA_SetStatus(Record, STATUS_SUCCESS);
    NTSTATUS status = MPRPX_SimConditionStatus(Adapter, kRpxSimCheckStandard);
    if (status != STATUS_SUCCESS)
    {
        CDMA_SetStatus(Record, status);
        return;
    }
    const BOOLEAN cdma = (BOOLEAN)(Adapter->NetworkFamily == kMpNetworkFamily3gpp2);
    auto* list = static_cast<PNDIS_WWAN_PROVISIONED_CONTEXTS>(Record->IndicationBuffer);
    if (Record->SetFlag == 0)
    {
        if (!cdma)
        {
            if (MPRPX_QueueRequest(Adapter, Record, RpxServiceData, kCdmaDataProfileSettings,
                                   MPRPX_BuildDataProfileTypeTlv, 1) == 0)
                CDMA_SetStatus(Record, WWAN_STATUS_READ_FAILURE);
            return;
        }
        if (list == NULL || Record->IndicationSize < (LONG)kCdmaContextOffset)
        {
            CDMA_SetStatus(Record, WWAN_STATUS_READ_FAILURE);
            return;
        }
        WWAN_CONTEXT* context = reinterpret_cast<WWAN_CONTEXT*>(static_cast<PUCHAR>(Record->IndicationBuffer) +
                                                                kCdmaContextOffset);
        if (!NT_SUCCESS(MPRPX_ReadCdmaContext(Adapter, context, sizeof(*context))))
        {
            CDMA_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "no stored context: the default is stored");
            CDMA_DefaultContext(Adapter, context);
            if (!NT_SUCCESS(MPRPX_WriteCdmaContext(Adapter, context, sizeof(*context))))
            {
                RtlSecureZeroMemory(context, sizeof(*context));
                CDMA_SetStatus(Record, WWAN_STATUS_READ_FAILURE);
                return;
            }
        }
        list->ContextListHeader.ElementCount = 1;
        Record->IndicationSize = (LONG)(kCdmaContextOffset + sizeof(WWAN_CONTEXT));
        list->Header.Size = (USHORT)Record->IndicationSize;
        return;
    }
    if (Adapter->NetworkFamily == kMpNetworkFamilyUnknown)
    {
        // Nothing could be stored yet: the family decides where the context lives.
        CDMA_SetStatus(Record, WWAN_STATUS_NOT_INITIALIZED);
        return;
    }
    WWAN_CONTEXT context;
    if (!CDMA_AcceptSet(Record, cdma ? (ULONG)WwanAuthProtocolMsChapV2 : (ULONG)WwanAuthProtocolChap, &context))
    {
        RtlSecureZeroMemory(&context, sizeof(context));
        CDMA_SetStatus(Record, WWAN_STATUS_INVALID_PARAMETERS);
        return;
    }
    if (cdma)
    {
        if (!NT_SUCCESS(MPRPX_WriteCdmaContext(Adapter, &context, sizeof(context))))
            CDMA_SetStatus(Record, WWAN_STATUS_WRITE_FAILURE);
        RtlSecureZeroMemory(&context, sizeof(context));
        return;
    }
    RtlSecureZeroMemory(&context, sizeof(context));
    // The profile's request reads the set input itself, with ContextId 1.
    RpxPut32(static_cast<PUCHAR>(Record->InformationBuffer) + kCdmaSetContextOffset, kCdmaContextId);
    if (MPRPX_QueueRequest(Adapter, Record, RpxServiceData, kCdmaDataModifyProfile, MPRPX_BuildDataModifyProfileTlv, 1) == 0)
        CDMA_SetStatus(Record, WWAN_STATUS_WRITE_FAILURE);
}

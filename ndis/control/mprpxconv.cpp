// Network-access converters and parsers: signal codes and dBm, data classes, the modem's network
// family, and the serving-system, system-information, home-network and network-name messages
// turned into plain outputs. They keep the last serving network's identity in the adapter so
// that later answers can repeat it; none sends a message, completes a request or takes a lock.
#include <ndis.h>
#include <ntstrsafe.h>

#include "../miniport/mptrace.h"
#include "mprpx.h"

namespace
{

constexpr ULONG kMpFileRpxConv = kVtTraceFileNdisBase + 0x70;

#define CONV_TRACE(Adapter, Level, Format, ...)                                                              \
    MP_TRACE((Adapter), kMpFileRpxConv, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Signal codes.
constexpr LONG kConvDbmAtCodeZero = -113;
constexpr LONG kConvDbmPerCode = 2;
constexpr LONG kConvDbmCodeMax = -50;          // what code 31 stands for
constexpr LONG kConvDbmFloor = -113;           // this or less: code 0
constexpr LONG kConvDbmCeiling = -52;          // this or more: code 31
constexpr signed char kConvDbmNoSignal = -125; // an entry of the signal list without a reading

// Signal response 0x20 (fixed offsets from the message id).
constexpr ULONG kConvSignalTlvOffset = 11;
constexpr ULONG kConvSignalListTlvOffset = 16;
constexpr ULONG kConvSignalListMinTlvLength = 12; // the list is looked at only past this TLV length
constexpr UCHAR kConvSignalListTlv = 0x10;
constexpr ULONG kConvSignalEntrySize = 2;

// Serving-system TLVs.
constexpr UCHAR kConvSsServingSystem = 0x01;
constexpr UCHAR kConvSsRoaming = 0x10;
constexpr UCHAR kConvSsDataCaps = 0x11;
constexpr UCHAR kConvSsCurrentPlmn = 0x12;
constexpr UCHAR kConvSsRoamingList = 0x15;
constexpr UCHAR kConvSsHighSpeedResponse = 0x28;
constexpr UCHAR kConvSsHighSpeedIndication = 0x2A;
constexpr ULONG kConvSsServingFixed = 5; // registration, CS, PS, selected network, count
constexpr ULONG kConvSsPlmnFixed = 5;    // MCC, MNC, name length
constexpr ULONG kConvRoamingEntrySize = 2;

// System-information TLVs.
constexpr UCHAR kConvSiFirstStatus = 0x10;
constexpr UCHAR kConvSiLastStatus = 0x14;
constexpr UCHAR kConvSiLteStatus = 0x14;
constexpr UCHAR kConvSiServiceAvailable = 2;
constexpr UCHAR kConvSiCdmaSystem = 0x15;
constexpr UCHAR kConvSiHdrSystem = 0x16;
constexpr UCHAR kConvSiLteSystem = 0x24;
constexpr ULONG kConvSiDomainValid = 0;
constexpr ULONG kConvSiDomain = 1;
constexpr ULONG kConvSiRoamingValid = 4;
constexpr ULONG kConvSiRoaming = 5;
constexpr UCHAR kConvSiDomainCs = 0x1;
constexpr UCHAR kConvSiDomainPs = 0x2;
constexpr ULONG kConvSiCdmaIdValid = 35; // TLV 0x15
constexpr ULONG kConvSiCdmaMcc = 36;
constexpr ULONG kConvSiCdmaMnc = 39;
constexpr ULONG kConvSiIdValid = 19; // TLVs 0x17, 0x18, 0x19, 0x24
constexpr ULONG kConvSiMcc = 20;
constexpr ULONG kConvSiMnc = 23;
constexpr ULONG kConvSiHdrIdValid = 14; // TLV 0x16
constexpr ULONG kConvSiHdrId = 15;
constexpr ULONG kConvCodeChars = 3;
constexpr UCHAR kConvCodePad = 0xFF;

// Home network TLVs.
constexpr UCHAR kConvHnHome = 0x01;
constexpr UCHAR kConvHnSystemId = 0x10;
constexpr UCHAR kConvHnExtended = 0x11;
constexpr ULONG kConvHnHomeFixed = 5;
constexpr ULONG kConvHnExtendedFixed = 7; // u16, u16, unused, encoding, length
constexpr UCHAR kConvHnGsm7Packed = 2;
constexpr UCHAR kConvHnUcs2 = 4;

// Network-name response 0x44.
constexpr ULONG kConvPnResultOffset = 7;
constexpr ULONG kConvPnTlvOffset = 11;
constexpr UCHAR kConvPnUcs2 = 1;
constexpr UCHAR kConvPnGsm7 = 0;
constexpr ULONG kConvPnNames = 3;

// Name sizes.
constexpr ULONG kConvNameMax = kMpProviderNameSize - 1; // 20 characters
constexpr ULONG kConvUcs2Max = (kConvNameMax + 1) * 2;  // a mark and 20 characters
constexpr UCHAR kConvWindowsEuro = 0x80;
constexpr WCHAR kConvEuroSign = 0x20AC;

// Radio interfaces and family codes.
constexpr UCHAR kConvRadioCdma1x = 1;
constexpr UCHAR kConvRadioCdmaHdr = 2;
constexpr UCHAR kConvRadioGsm = 4;
constexpr UCHAR kConvRadioUmts = 5;
constexpr UCHAR kConvRadioLte = 8;
constexpr UCHAR kConvFamilyCode3gpp2 = 1;
constexpr UCHAR kConvFamilyCode3gpp = 2;

// High-speed capabilities that stand for a custom data class.
constexpr UCHAR kConvHighSpeedCustomFirst = 4;
constexpr UCHAR kConvHighSpeedCustomLast = 9;

// Data classes of the data-capability codes 1..13 (index 0 and 14 on add nothing).
constexpr ULONG kConvDataCapClass[] = {
    0,
    kRpxDataClassGprs,       // 1
    kRpxDataClassEdge,       // 2
    kRpxDataClassHsdpa,      // 3
    kRpxDataClassHsupa,      // 4
    kRpxDataClassUmts,       // 5
    kRpxDataClass1xRtt,      // 6
    kRpxDataClass1xEvdo,     // 7
    kRpxDataClass1xEvdoRevA, // 8
    kRpxDataClassGprs,       // 9
    kRpxDataClass1xEvdoRevA, // 10
    kRpxDataClassLte,        // 11
    kRpxDataClassHsdpa,      // 12
    kRpxDataClassHsdpa,      // 13
};
static_assert(RTL_NUMBER_OF(kConvDataCapClass) == 14, "data-capability codes 0..13");

// Data classes of the data-bearer technologies 1..11.
constexpr ULONG kConvBearerClass[] = {
    0,
    kRpxDataClass1xRtt,                      // 1
    kRpxDataClass1xEvdo,                     // 2
    kRpxDataClassGprs,                       // 3
    kRpxDataClassUmts,                       // 4
    kRpxDataClass1xEvdoRevA,                 // 5
    kRpxDataClassEdge,                       // 6
    kRpxDataClassHsdpa,                      // 7
    kRpxDataClassUmts,                       // 8
    kRpxDataClassHsdpa | kRpxDataClassHsupa, // 9
    kRpxDataClassLte,                        // 10
    kRpxDataClass1xEvdoRevA,                 // 11
};
static_assert(RTL_NUMBER_OF(kConvBearerClass) == 12, "bearer technologies 0..11");

// The value length of a TLV the walker handed out.
USHORT CONV_TlvLength(_In_ const RpxTlv* Tlv)
{
    return RpxGet16(reinterpret_cast<const UCHAR*>(Tlv) + kRpxLengthOffset);
}

// TRUE when a TLV's value has Need bytes; else the TLV is traced as skipped.
BOOLEAN CONV_HasValue(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ const RpxTlv* Tlv,
                      _In_ ULONG Need)
{
    if (CONV_TlvLength(Tlv) >= Need)
        return TRUE;
    CONV_TRACE(Adapter, TRACE_LEVEL_WARNING, "skip truncated TLV 0x%02x of message 0x%04x: want %u, got %u",
               Tlv->Type, RpxGet16(Message), Need, CONV_TlvLength(Tlv));
    return FALSE;
}

// Copies a counted list whose count byte is at Value[0] and whose codes follow, within Length
// value bytes; a count running past the value keeps the codes present (traced).
void CONV_CopyCountedList(_In_opt_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Value,
                          _In_ ULONG Length, _Out_ RpxCountedList* List)
{
    ULONG count = Length > 0 ? Value[0] : 0;
    if (Length > 0 && count > Length - 1)
    {
        CONV_TRACE(Adapter, TRACE_LEVEL_WARNING, "list of %u codes holds only %u", count, Length - 1);
        count = Length - 1;
    }
    List->Count = (UCHAR)count;
    if (count > 0)
        RtlCopyMemory(List->Codes, Value + 1, count);
}

// A three-character MCC or MNC field: copied and terminated, a pad byte ends it early; the
// leading digits give its number.
USHORT CONV_ReadCodeField(_In_reads_bytes_(kConvCodeChars) const UCHAR* Field,
                          _Out_writes_z_(kConvCodeChars + 1) PCHAR Text)
{
    ULONG value = 0;
    BOOLEAN digits = TRUE;
    ULONG i = 0;
    for (; i < kConvCodeChars && Field[i] != kConvCodePad && Field[i] != 0; ++i)
    {
        Text[i] = (CHAR)Field[i];
        if (digits && Field[i] >= '0' && Field[i] <= '9')
            value = value * 10 + (Field[i] - '0');
        else
            digits = FALSE;
    }
    Text[i] = 0;
    return (USHORT)value;
}

// Appends a family code; a full list keeps its last slot for the latest code, so the last
// recognised family still wins.
void CONV_AppendFamily(_Inout_ RpxSystemInfo* Out, _In_ UCHAR Code)
{
    if (Out->FamilyCount < kRpxFamilyListMax)
        Out->Families[Out->FamilyCount++] = Code;
    else
        Out->Families[kRpxFamilyListMax - 1] = Code;
}

// 8-bit text (at most Length bytes, up to its terminator) into a wide name of kRpxNameChars.
void CONV_NarrowToWide(_In_reads_bytes_(Length) const UCHAR* Text, _In_ ULONG Length,
                       _Out_writes_(kRpxNameChars) PWCHAR Name)
{
    ULONG i = 0;
    for (; i < Length && i < kConvNameMax && Text[i] != 0; ++i)
        Name[i] = Text[i] == kConvWindowsEuro ? kConvEuroSign : (WCHAR)Text[i];
    Name[i] = 0;
}

// Little-endian UCS-2 bytes into a wide name of kRpxNameChars.
void CONV_Ucs2ToWide(_In_reads_bytes_(Length) const UCHAR* Text, _In_ ULONG Length,
                     _Out_writes_(kRpxNameChars) PWCHAR Name)
{
    ULONG i = 0;
    for (; (i + 1) * 2 <= Length && i < kConvNameMax; ++i)
    {
        WCHAR c = (WCHAR)(Text[2 * i] | (Text[2 * i + 1] << 8));
        if (c == 0)
            break;
        Name[i] = c;
    }
    Name[i] = 0;
}

// A UCS-2 name cut to a mark and 20 characters, normalised in a copy and widened.
void CONV_Ucs2NameToWide(_In_reads_bytes_(Length) const UCHAR* Text, _In_ ULONG Length, _In_ BOOLEAN Swap,
                         _Out_writes_(kRpxNameChars) PWCHAR Name)
{
    UCHAR copy[kConvUcs2Max];
    UCHAR length = (UCHAR)(Length < kConvUcs2Max ? Length : kConvUcs2Max);
    RtlCopyMemory(copy, Text, length);
    MPRPX_NormalizeUcs2(copy, &length, Swap);
    CONV_Ucs2ToWide(copy, length, Name);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Converters

// Signal code -> dBm; codes outside 0..31 are clamped. Any IRQL.
signed char MPRPX_RssiCodeToDbm(_In_ LONG Code)
{
    if (Code <= (LONG)kRpxRssiMin)
        return (signed char)kConvDbmAtCodeZero;
    if (Code >= (LONG)kRpxRssiMax)
        return (signed char)kConvDbmCodeMax;
    return (signed char)(kConvDbmAtCodeZero + kConvDbmPerCode * Code);
}

// dBm -> signal code 0..31. Any IRQL.
UCHAR MPRPX_DbmToRssiCode(_In_ signed char Dbm)
{
    LONG dbm = Dbm;
    if (dbm <= kConvDbmFloor)
        return kRpxRssiMin;
    if (dbm >= kConvDbmCeiling)
        return kRpxRssiMax;
    return (UCHAR)((dbm - kConvDbmFloor + 1) / kConvDbmPerCode);
}

// ORs the data class of each data-capability code into *DataClass. Any IRQL; no lock.
void MPRPX_DataCapsToDataClass(_In_opt_ MiniportAdapter* Adapter, _In_ const RpxCountedList* List,
                               _Inout_ PULONG DataClass)
{
    if (List == NULL || DataClass == NULL)
        return;
    for (ULONG i = 0; i < List->Count; ++i)
    {
        UCHAR code = List->Codes[i];
        ULONG bit = code < RTL_NUMBER_OF(kConvDataCapClass) ? kConvDataCapClass[code] : 0;
        CONV_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "data capability %u: class 0x%x", code, bit);
        *DataClass |= bit;
    }
}

// The data class of the current data-bearer technology. Any IRQL; no lock.
ULONG MPRPX_BearerToDataClass(_In_ const MiniportAdapter* Adapter)
{
    UCHAR bearer = Adapter->BearerTechnology;
    return bearer < RTL_NUMBER_OF(kConvBearerClass) ? kConvBearerClass[bearer] : 0;
}

// Network family of a radio-interface list; stored with the LTE flag. Pump thread; no lock.
UCHAR MPRPX_RadioIfToNetworkFamily(_Inout_ MiniportAdapter* Adapter, _In_ const RpxCountedList* List)
{
    UCHAR family = Adapter->NetworkFamily;
    Adapter->LteFlag = 0;
    for (ULONG i = 0; List != NULL && i < List->Count; ++i)
    {
        switch (List->Codes[i])
        {
        case kConvRadioCdma1x:
        case kConvRadioCdmaHdr:
            family = kMpNetworkFamily3gpp2;
            break;
        case kConvRadioLte:
            Adapter->LteFlag = 1;
            family = kMpNetworkFamily3gpp;
            break;
        case kConvRadioGsm:
        case kConvRadioUmts:
            family = kMpNetworkFamily3gpp;
            break;
        default:
            break;
        }
    }
    Adapter->NetworkFamily = family;
    return family;
}

// Network family of the system-information family codes; stored. Pump thread; no lock.
UCHAR MPRPX_SysInfoRatsToNetworkFamily(_Inout_ MiniportAdapter* Adapter,
                                       _In_reads_(Count) const UCHAR* Families, _In_ ULONG Count)
{
    UCHAR family = Adapter->NetworkFamily;
    for (ULONG i = 0; Families != NULL && i < Count; ++i)
    {
        if (Families[i] == kConvFamilyCode3gpp2)
            family = kMpNetworkFamily3gpp2;
        else if (Families[i] == kConvFamilyCode3gpp)
            family = kMpNetworkFamily3gpp;
    }
    Adapter->NetworkFamily = family;
    return family;
}

// The signal code of a signal response: the current reading, or on a 3GPP2 modem the first usable
// entry of the signal list. Any IRQL; no lock.
UCHAR MPRPX_SelectSignalStrength(_In_ const MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    MiniportAdapter* traceAdapter = const_cast<MiniportAdapter*>(Adapter);
    ULONG end = kRpxMessageHeaderSize + RpxGet16(Message + kRpxMessageTlvLength);
    if (end < kConvSignalTlvOffset + kRpxTlvHeaderSize + 2 ||
        RpxGet16(Message + kConvSignalTlvOffset + kRpxLengthOffset) < 2)
    {
        CONV_TRACE(traceAdapter, TRACE_LEVEL_WARNING, "signal answer without a reading: %u bytes", end);
        return kRpxRssiUnknown;
    }
    const UCHAR* current = Message + kConvSignalTlvOffset + kRpxTlvHeaderSize;
    UCHAR candidate = current[1] != 0 ? MPRPX_DbmToRssiCode((signed char)current[0]) : kRpxRssiMin;
    if (Adapter->NetworkFamily == kMpNetworkFamily3gpp)
        return candidate;
    if (Adapter->DataCallUp == 1 && current[1] == kConvRadioCdma1x && Adapter->BearerTechnology == 1)
        return candidate;
    ULONG tlvLength = RpxGet16(Message + kRpxMessageTlvLength);
    const ULONG listHeader = kConvSignalListTlvOffset + kRpxTlvHeaderSize + 2;
    if (tlvLength <= kConvSignalListMinTlvLength || end < listHeader ||
        Message[kConvSignalListTlvOffset] != kConvSignalListTlv)
        return candidate;
    // The list's entries stay inside both its own TLV and the message.
    ULONG listEnd = kConvSignalListTlvOffset + kRpxTlvHeaderSize +
                    RpxGet16(Message + kConvSignalListTlvOffset + kRpxLengthOffset);
    if (listEnd > end)
        listEnd = end;
    ULONG count = RpxGet16(Message + kConvSignalListTlvOffset + kRpxTlvHeaderSize);
    ULONG at = listHeader;
    for (ULONG i = 0; i < count && at + kConvSignalEntrySize <= listEnd; ++i, at += kConvSignalEntrySize)
    {
        if ((signed char)Message[at] != kConvDbmNoSignal && Message[at + 1] != 0)
            return MPRPX_DbmToRssiCode((signed char)Message[at]);
    }
    return candidate;
}

// Provider id text of MCC and MNC. Any IRQL.
void MPRPX_FormatProviderId(_In_ USHORT Mcc, _In_ USHORT Mnc, _Out_writes_z_(Size) PCHAR Text,
                            _In_ ULONG Size)
{
    if (Text == NULL || Size == 0)
        return;
    Text[0] = 0;
    RtlStringCbPrintfA(Text, Size, Mnc < 100 ? "%03d%02d" : "%03d%03d", (int)Mcc, (int)Mnc);
}

// The current data class of an available class. Any IRQL; reads the adapter's high-speed
// capability without a lock.
ULONG MPRPX_CurrentDataClass(_In_ const MiniportAdapter* Adapter, _In_ ULONG Available,
                             _In_ BOOLEAN WithHighSpeed)
{
    if (Adapter->NetworkFamily == kMpNetworkFamily3gpp2)
    {
        if (Available & kRpxDataClass1xEvdoRevB)
            return kRpxDataClass1xEvdoRevB;
        if (Available & kRpxDataClass1xEvdoRevA)
            return kRpxDataClass1xEvdoRevA;
        if (Available & kRpxDataClass1xEvdo)
            return kRpxDataClass1xEvdo;
        return kRpxDataClass1xRtt;
    }
    const ULONG hs = kRpxDataClassHsdpa | kRpxDataClassHsupa;
    UCHAR capability = Adapter->HighSpeedCapability;
    BOOLEAN custom = (BOOLEAN)(WithHighSpeed && capability >= kConvHighSpeedCustomFirst &&
                               capability <= kConvHighSpeedCustomLast);
    if (Available & kRpxDataClassLte)
        return kRpxDataClassLte;
    ULONG high = 0;
    if ((Available & hs) == hs)
        high = hs;
    else if (Available & kRpxDataClassHsdpa)
        high = kRpxDataClassHsdpa;
    else if (Available & kRpxDataClassHsupa)
        high = kRpxDataClassHsupa;
    if (high != 0)
        return custom ? kRpxDataClassCustom : high;
    if (Available & kRpxDataClassUmts)
    {
        if (!WithHighSpeed)
            return kRpxDataClassUmts;
        if (custom)
            return kRpxDataClassCustom;
        switch (capability)
        {
        case 1:
            return kRpxDataClassHsdpa;
        case 2:
            return kRpxDataClassHsupa;
        case 3:
            return hs;
        default:
            return kRpxDataClassUmts;
        }
    }
    if (Available & kRpxDataClassEdge)
        return kRpxDataClassEdge;
    return kRpxDataClassGprs;
}

// ---------------------------------------------------------------------------------------------
// Parsers

// Serving-system response or indication 0x24. Pump thread; writes the adapter's serving network
// fields and its high-speed capability.
BOOLEAN MPRPX_ParseServingSystem(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                 _Out_ RpxServingSystem* Out, _In_ BOOLEAN WantMccMnc, _In_ UCHAR Indication)
{
    if (Out == NULL)
        return FALSE;
    RtlZeroMemory(Out, sizeof(*Out));
    if (Adapter == NULL || Message == NULL)
        return FALSE;
    Out->Roaming = kRpxRoamingNone;
    Adapter->HighSpeedCapability = kRpxHighSpeedNone;

    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        const UCHAR* v = tlv->Value;
        ULONG length = CONV_TlvLength(tlv);
        switch (tlv->Type)
        {
        case kConvSsServingSystem:
            if (!CONV_HasValue(Adapter, Message, tlv, kConvSsServingFixed))
                break;
            Out->RegistrationCode = v[0];
            Out->CsAttach = v[1];
            Out->PsAttach = v[2];
            Out->SelectedNetwork = v[3];
            CONV_CopyCountedList(Adapter, v + 4, length - 4, &Out->RadioIf);
            MPRPX_RadioIfToNetworkFamily(Adapter, &Out->RadioIf);
            break;
        case kConvSsRoaming:
            if (CONV_HasValue(Adapter, Message, tlv, 1))
                Out->Roaming = v[0];
            break;
        case kConvSsDataCaps:
            if (!CONV_HasValue(Adapter, Message, tlv, 1))
                break;
            CONV_CopyCountedList(Adapter, v, length, &Out->DataCaps);
            Out->DataCapsPresent = 1;
            break;
        case kConvSsCurrentPlmn:
        {
            if (Adapter->NetworkFamily != kMpNetworkFamily3gpp)
                break; // the 3GPP2 modems' identity comes from the home network
            if (!CONV_HasValue(Adapter, Message, tlv, kConvSsPlmnFixed))
                break;
            USHORT mcc = RpxGet16(v);
            USHORT mnc = RpxGet16(v + 2);
            ULONG nameLength = v[4];
            MPRPX_FormatProviderId(mcc, mnc, Out->ProviderId, sizeof(Out->ProviderId));
            if (WantMccMnc)
            {
                Out->Mcc = mcc;
                Out->Mnc = mnc;
            }
            // A different network without a name of its own must not go on under the old one's.
            BOOLEAN moved = (BOOLEAN)(mcc != Adapter->ServingMcc || mnc != Adapter->ServingMnc);
            BOOLEAN named = (BOOLEAN)(nameLength >= 1 && nameLength <= kConvNameMax &&
                                      nameLength <= length - kConvSsPlmnFixed);
            if (moved && !named)
            {
                RtlZeroMemory(Adapter->ServingName, sizeof(Adapter->ServingName));
                Adapter->ServingNameLength = 0;
            }
            Adapter->ServingMcc = mcc;
            Adapter->ServingMnc = mnc;
            if (nameLength > length - kConvSsPlmnFixed)
            {
                CONV_TRACE(Adapter, TRACE_LEVEL_WARNING, "serving network name of %u bytes holds only %u",
                           nameLength, length - kConvSsPlmnFixed);
                break;
            }
            if (nameLength >= 1 && nameLength <= kConvNameMax)
            {
                RtlZeroMemory(Out->ProviderName, sizeof(Out->ProviderName));
                RtlCopyMemory(Out->ProviderName, v + kConvSsPlmnFixed, nameLength);
                RtlZeroMemory(Adapter->ServingName, sizeof(Adapter->ServingName));
                RtlCopyMemory(Adapter->ServingName, v + kConvSsPlmnFixed, nameLength);
                Adapter->ServingNameLength = (UCHAR)nameLength;
            }
            break;
        }
        case kConvSsRoamingList:
            if (!CONV_HasValue(Adapter, Message, tlv, 1))
                break;
            if (v[0] == 1 && length >= 1 + kConvRoamingEntrySize)
                Out->Roaming = v[2];
            break;
        case kConvSsHighSpeedResponse:
            if (Indication == 0 && CONV_HasValue(Adapter, Message, tlv, 1))
                Adapter->HighSpeedCapability = v[0];
            break;
        case kConvSsHighSpeedIndication:
            if (Indication != 0 && CONV_HasValue(Adapter, Message, tlv, 1))
                Adapter->HighSpeedCapability = v[0];
            break;
        default:
            break;
        }
    }

    if (WantMccMnc)
    {
        Out->Mcc = Adapter->ServingMcc;
        Out->Mnc = Adapter->ServingMnc;
        // No network identity was ever received: there is no id to repeat.
        if (Out->Mcc != 0 || Out->Mnc != 0)
            MPRPX_FormatProviderId(Out->Mcc, Out->Mnc, Out->ProviderId, sizeof(Out->ProviderId));
    }
    if (Adapter->ServingNameLength >= 1 && Adapter->ServingNameLength <= kConvNameMax)
    {
        RtlZeroMemory(Out->ProviderName, sizeof(Out->ProviderName));
        RtlCopyMemory(Out->ProviderName, Adapter->ServingName, Adapter->ServingNameLength);
        RtlZeroMemory(Adapter->ProviderName, sizeof(Adapter->ProviderName));
        RtlCopyMemory(Adapter->ProviderName, Adapter->ServingName, Adapter->ServingNameLength);
    }
    if (Out->RegistrationCode != kMpRegistrationRegistered)
    {
        RtlZeroMemory(Out->ProviderId, sizeof(Out->ProviderId));
        RtlZeroMemory(Out->ProviderName, sizeof(Out->ProviderName));
    }
    return TRUE;
}

// System-information response 0x4D or indication 0x4E. Pump thread; writes the adapter's LTE flag,
// network family and (with WantMccMnc) serving MCC and MNC.
BOOLEAN MPRPX_ParseSystemInfo(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                              _Out_ RpxSystemInfo* Out, _In_ BOOLEAN WantMccMnc)
{
    static constexpr ULONG kStatusClass[] = {
        kRpxDataClass1xRtt | kRpxDataClass1xEvdo | kRpxDataClass1xEvdoRevA | kRpxDataClass1xEvdv |
            kRpxDataClass1xEvdoRevB,           // 0x10
        kRpxDataClassUmb | kRpxDataClass3xRtt, // 0x11
        kRpxDataClassGprs | kRpxDataClassEdge, // 0x12
        kRpxDataClassUmts,                     // 0x13
        kRpxDataClassLte,                      // 0x14
    };
    static constexpr UCHAR kStatusFamily[] = {kConvFamilyCode3gpp2, kConvFamilyCode3gpp2, kConvFamilyCode3gpp,
                                              kConvFamilyCode3gpp, kConvFamilyCode3gpp};
    static_assert(kStatusClass[0] == 0x2F0000 && kStatusClass[1] == 0x500000, "3GPP2 service classes");

    if (Out == NULL)
        return FALSE;
    RtlZeroMemory(Out, sizeof(*Out));
    if (Adapter == NULL || Message == NULL)
        return FALSE;
    Out->Roaming = kRpxRoamingNone;
    Adapter->LteFlag = 0;

    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        const UCHAR* v = tlv->Value;
        ULONG length = CONV_TlvLength(tlv);
        UCHAR type = tlv->Type;
        if (type >= kConvSiFirstStatus && type <= kConvSiLastStatus)
        {
            if (!CONV_HasValue(Adapter, Message, tlv, 1) || v[0] != kConvSiServiceAvailable)
                continue;
            Out->ServiceAvailable = 1;
            Out->AvailableDataClass = kStatusClass[type - kConvSiFirstStatus];
            CONV_AppendFamily(Out, kStatusFamily[type - kConvSiFirstStatus]);
            if (type == kConvSiLteStatus)
                Adapter->LteFlag = 1;
            continue;
        }
        BOOLEAN system = (BOOLEAN)((type >= kConvSiCdmaSystem && type <= 0x19) || type == kConvSiLteSystem);
        if (!system)
            continue;
        if (length > kConvSiDomain && v[kConvSiDomainValid] == 1)
        {
            Out->CsAttached = (UCHAR)((v[kConvSiDomain] & kConvSiDomainCs) != 0);
            Out->PsAttached = (UCHAR)((v[kConvSiDomain] & kConvSiDomainPs) != 0);
        }
        if (length > kConvSiRoaming && v[kConvSiRoamingValid] == 1)
            Out->Roaming = v[kConvSiRoaming];

        ULONG idValid = 0, mccAt = 0, mncAt = 0;
        if (type == kConvSiHdrSystem)
        {
            if (length > kConvSiHdrIdValid && v[kConvSiHdrIdValid] == 1)
            {
                // At most 31 characters, and never past the TLV.
                ULONG i = 0;
                for (; i < kRpxProviderIdSize - 1 && kConvSiHdrId + i < length && v[kConvSiHdrId + i] != 0;
                     ++i)
                    Out->ProviderId[i] = (CHAR)v[kConvSiHdrId + i];
                Out->ProviderId[i] = 0;
            }
            continue;
        }
        if (type == kConvSiCdmaSystem)
        {
            idValid = kConvSiCdmaIdValid;
            mccAt = kConvSiCdmaMcc;
            mncAt = kConvSiCdmaMnc;
        }
        else
        {
            idValid = kConvSiIdValid;
            mccAt = kConvSiMcc;
            mncAt = kConvSiMnc;
        }
        if (length <= idValid || v[idValid] != 1)
            continue;
        if (length < mncAt + kConvCodeChars)
        {
            CONV_TRACE(Adapter, TRACE_LEVEL_WARNING, "skip network id of TLV 0x%02x: want %u, got %u", type,
                       mncAt + kConvCodeChars, length);
            continue;
        }
        CHAR mccText[kConvCodeChars + 1];
        CHAR mncText[kConvCodeChars + 1];
        USHORT mcc = CONV_ReadCodeField(v + mccAt, mccText);
        USHORT mnc = CONV_ReadCodeField(v + mncAt, mncText);
        if (WantMccMnc)
        {
            Out->Mcc = mcc;
            Out->Mnc = mnc;
            Adapter->ServingMcc = mcc;
            Adapter->ServingMnc = mnc;
        }
        RtlStringCbPrintfA(Out->ProviderId, sizeof(Out->ProviderId), "%s%s", mccText, mncText);
    }

    if (WantMccMnc)
    {
        Out->Mcc = Adapter->ServingMcc;
        Out->Mnc = Adapter->ServingMnc;
    }
    MPRPX_SysInfoRatsToNetworkFamily(Adapter, Out->Families, Out->FamilyCount);
    return TRUE;
}

// Home-network response 0x25: MCC, MNC, system id and the home network's name. Any IRQL.
BOOLEAN MPRPX_ParseHomeNetwork(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                               _Out_ RpxHomeNetwork* Out)
{
    if (Out == NULL)
        return FALSE;
    RtlZeroMemory(Out, sizeof(*Out));
    if (Message == NULL)
        return FALSE;
    ULONG remaining = 0;
    // The result TLV comes first; the walk starts behind it.
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 1, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        const UCHAR* v = tlv->Value;
        ULONG length = CONV_TlvLength(tlv);
        switch (tlv->Type)
        {
        case kConvHnHome:
        {
            if (!CONV_HasValue(Adapter, Message, tlv, kConvHnHomeFixed))
                break;
            Out->Mcc = RpxGet16(v);
            Out->Mnc = RpxGet16(v + 2);
            ULONG nameLength = v[4];
            if (nameLength > length - kConvHnHomeFixed)
                nameLength = length - kConvHnHomeFixed;
            if (nameLength != 0)
                CONV_NarrowToWide(v + kConvHnHomeFixed, nameLength, Out->Name);
            break;
        }
        case kConvHnSystemId:
            if (CONV_HasValue(Adapter, Message, tlv, 2))
                Out->SystemId = RpxGet16(v);
            break;
        case kConvHnExtended:
        {
            if (!CONV_HasValue(Adapter, Message, tlv, kConvHnExtendedFixed))
                break;
            Out->Mcc = RpxGet16(v);
            Out->Mnc = RpxGet16(v + 2);
            UCHAR encoding = v[5];
            ULONG textLength = v[6];
            if (textLength > length - kConvHnExtendedFixed)
            {
                CONV_TRACE(Adapter, TRACE_LEVEL_WARNING, "home network name of %u bytes holds only %u",
                           textLength, length - kConvHnExtendedFixed);
                textLength = length - kConvHnExtendedFixed;
            }
            if (textLength == 0)
                break;
            const UCHAR* text = v + kConvHnExtendedFixed;
            if (encoding == kConvHnGsm7Packed)
            {
                UCHAR unpacked[kConvNameMax + 1] = {};
                MPRPX_UnpackGsm7(text, textLength, unpacked, kConvNameMax);
                CONV_NarrowToWide(unpacked, kConvNameMax, Out->Name);
            }
            else if (encoding == kConvHnUcs2)
            {
                CONV_Ucs2NameToWide(text, textLength, TRUE, Out->Name);
            }
            else
            {
                CONV_NarrowToWide(text, textLength, Out->Name);
            }
            break;
        }
        default:
            break;
        }
    }
    return TRUE;
}

// Network-name response 0x44: one of its three candidate names (fixed offsets). Any IRQL.
BOOLEAN MPRPX_ParsePlmnName(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                            _In_ BOOLEAN AllowFirst, _Out_writes_(kRpxNameChars) PWCHAR Name)
{
    if (Name == NULL)
        return FALSE;
    Name[0] = 0;
    if (Message == NULL)
        return FALSE;
    ULONG end = kRpxMessageHeaderSize + RpxGet16(Message + kRpxMessageTlvLength);
    if (end < kConvPnResultOffset + 2 || RpxGet16(Message + kConvPnResultOffset) != kRpxResultSuccess)
        return FALSE;
    if (end < kConvPnTlvOffset + kRpxTlvHeaderSize)
    {
        CONV_TRACE(Adapter, TRACE_LEVEL_WARNING, "network name answer without names: %u bytes", end);
        return FALSE;
    }
    // The names stay inside both their TLV and the message.
    ULONG valueAt = kConvPnTlvOffset + kRpxTlvHeaderSize;
    ULONG valueEnd = valueAt + RpxGet16(Message + kConvPnTlvOffset + kRpxLengthOffset);
    if (valueEnd > end)
    {
        CONV_TRACE(Adapter, TRACE_LEVEL_WARNING, "network name TLV runs %u bytes past the message",
                   valueEnd - end);
        valueEnd = end;
    }
    // {encoding, length, name}, then twice {encoding, two unused bytes, length, name}.
    UCHAR encoding[kConvPnNames] = {};
    ULONG length[kConvPnNames] = {};
    ULONG nameAt[kConvPnNames] = {};
    ULONG at = valueAt;
    for (ULONG n = 0; n < kConvPnNames; ++n)
    {
        ULONG header = n == 0 ? 2 : 4;
        if (at + header > valueEnd)
            break;
        encoding[n] = Message[at];
        nameAt[n] = at + header;
        length[n] = Message[at + header - 1];
        if (nameAt[n] + length[n] > valueEnd)
        {
            CONV_TRACE(Adapter, TRACE_LEVEL_WARNING, "network name %u of %u bytes holds only %u", n + 1,
                       length[n], valueEnd - nameAt[n]);
            length[n] = valueEnd - nameAt[n];
            break;
        }
        at = nameAt[n] + length[n];
    }
    ULONG chosen = kConvPnNames;
    if (length[0] != 0 && AllowFirst)
        chosen = 0;
    else if (length[1] != 0)
        chosen = 1;
    else if (length[2] != 0)
        chosen = 2;
    if (chosen == kConvPnNames)
        return FALSE;

    const UCHAR* text = Message + nameAt[chosen];
    ULONG textLength = length[chosen];
    if (encoding[chosen] == kConvPnUcs2)
    {
        CONV_Ucs2NameToWide(text, textLength, FALSE, Name);
    }
    else if (encoding[chosen] == kConvPnGsm7)
    {
        UCHAR codes[kConvNameMax];
        UCHAR codeCount = (UCHAR)(textLength < kConvNameMax ? textLength : kConvNameMax);
        RtlCopyMemory(codes, text, codeCount);
        MPRPX_Gsm7ToText(codes, &codeCount);
        CONV_NarrowToWide(codes, codeCount, Name);
    }
    else
    {
        CONV_NarrowToWide(text, textLength, Name);
    }
    return (BOOLEAN)(Name[0] != 0);
}

// Mobile-broadband (WWAN) records as the operating system's mobile-broadband service exchanges them
// with a miniport: status values, string lengths, capability bits, enumerations and the records
// that the NDIS_WWAN_ wrappers of ndiswwan.h carry. Layouts are those of 64-bit Windows: ULONG and
// every enumeration are 32 bits, WCHAR is 16 bits; strings are fixed arrays, zero-terminated.
//
// Enumerations have a fixed 32-bit underlying type: their fields arrive in set buffers from the
// system above, and a value outside the named ones must still be a value the driver can read,
// compare and reject.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

// ---------------------------------------------------------------------------------------------
// Status values carried in the uStatus field of every answer and indication. They share the
// NTSTATUS space (and type), so a handler can keep one status for the OID and the record.

typedef NTSTATUS WWAN_STATUS, *PWWAN_STATUS;

#define WWAN_STATUS_SUCCESS ((WWAN_STATUS)STATUS_SUCCESS)
// The top digit is the NTSTATUS severity. Codes starting with 0xC are errors and fail NT_SUCCESS;
// those starting with 0x4 are informational and pass it. Testing NT_SUCCESS alone therefore treats
// WWAN_STATUS_NOT_REGISTERED (0x40040008) like success, so compare with the exact code where the
// difference matters.
#define WWAN_STATUS_BUSY ((WWAN_STATUS)0xC0040002L)
#define WWAN_STATUS_FAILURE ((WWAN_STATUS)0xC0040003L)
#define WWAN_STATUS_SIM_NOT_INSERTED ((WWAN_STATUS)0xC0040004L)
#define WWAN_STATUS_BAD_SIM ((WWAN_STATUS)0xC0040005L)
#define WWAN_STATUS_PIN_REQUIRED ((WWAN_STATUS)0xC0040006L)
#define WWAN_STATUS_PIN_DISABLED ((WWAN_STATUS)0xC0040007L)
#define WWAN_STATUS_NOT_REGISTERED ((WWAN_STATUS)0x40040008L)
#define WWAN_STATUS_PROVIDERS_NOT_FOUND ((WWAN_STATUS)0x40040009L)
#define WWAN_STATUS_NO_DEVICE_SUPPORT ((WWAN_STATUS)0xC004000AL)
#define WWAN_STATUS_PROVIDER_NOT_VISIBLE ((WWAN_STATUS)0x4004000BL)
#define WWAN_STATUS_DATA_CLASS_NOT_AVAILABLE ((WWAN_STATUS)0x4004000CL)
#define WWAN_STATUS_PACKET_SVC_DETACHED ((WWAN_STATUS)0xC004000DL)
#define WWAN_STATUS_MAX_ACTIVATED_CONTEXTS ((WWAN_STATUS)0xC004000EL)
#define WWAN_STATUS_NOT_INITIALIZED ((WWAN_STATUS)0xC004000FL)
#define WWAN_STATUS_VOICE_CALL_IN_PROGRESS ((WWAN_STATUS)0x40040010L)
#define WWAN_STATUS_CONTEXT_NOT_ACTIVATED ((WWAN_STATUS)0xC0040011L)
#define WWAN_STATUS_SERVICE_NOT_ACTIVATED ((WWAN_STATUS)0xC0040012L)
#define WWAN_STATUS_INVALID_ACCESS_STRING ((WWAN_STATUS)0xC0040013L)
#define WWAN_STATUS_INVALID_USER_NAME_PWD ((WWAN_STATUS)0xC0040014L)
#define WWAN_STATUS_RADIO_POWER_OFF ((WWAN_STATUS)0xC0040015L)
#define WWAN_STATUS_INVALID_PARAMETERS ((WWAN_STATUS)0xC0040016L)
#define WWAN_STATUS_READ_FAILURE ((WWAN_STATUS)0xC0040017L)
#define WWAN_STATUS_WRITE_FAILURE ((WWAN_STATUS)0xC0040018L)

// Short-message status values.
#define WWAN_STATUS_SMS_OPERATION_NOT_ALLOWED ((WWAN_STATUS)0xC0040100L)
#define WWAN_STATUS_SMS_MEMORY_FAILURE ((WWAN_STATUS)0xC0040101L)
#define WWAN_STATUS_SMS_INVALID_MEMORY_INDEX ((WWAN_STATUS)0xC0040102L)
#define WWAN_STATUS_SMS_UNKNOWN_SMSC_ADDRESS ((WWAN_STATUS)0xC0040103L)
#define WWAN_STATUS_SMS_NETWORK_TIMEOUT ((WWAN_STATUS)0xC0040104L)
#define WWAN_STATUS_SMS_MEMORY_FULL ((WWAN_STATUS)0xC0040105L)
#define WWAN_STATUS_SMS_UNKNOWN_ERROR ((WWAN_STATUS)0xC0040106L)
#define WWAN_STATUS_SMS_FILTER_NOT_SUPPORTED ((WWAN_STATUS)0xC0040107L)
// Informational, unlike its neighbours: NT_SUCCESS accepts it, which suits an answer that carries
// valid messages with more still to come.
#define WWAN_STATUS_SMS_MORE_DATA ((WWAN_STATUS)0x40040108L)
#define WWAN_STATUS_SMS_LANG_NOT_SUPPORTED ((WWAN_STATUS)0xC0040109L)
#define WWAN_STATUS_SMS_ENCODING_NOT_SUPPORTED ((WWAN_STATUS)0xC004010AL)
#define WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED ((WWAN_STATUS)0xC004010BL)

// ---------------------------------------------------------------------------------------------
// String lengths, in characters including the terminating zero

#define WWAN_MANUFACTURER_LEN 32
// Fields of these lengths are WCHAR arrays unless declared otherwise, so the byte size is twice
// the number: 32 characters take 64 bytes and hold at most 31 before the zero. Changing a length
// moves the fields behind it and breaks the layout assertions at the end.
#define WWAN_MODEL_LEN 32
#define WWAN_FIRMWAREINFO_LEN 32
#define WWAN_DEVICEID_LEN 18
#define WWAN_CUSTOM_DATA_CLASS_LEN 16
#define WWAN_CUSTOM_BAND_CLASS_LEN 16
#define WWAN_SUBSCRIBERID_LEN 16
#define WWAN_SIMICCID_LEN 21
#define WWAN_TELNUM_LEN 16
#define WWAN_PIN_LEN 17
// Room for six digits and the zero, enough for a three-digit country code followed by a two- or
// three-digit network code.
#define WWAN_PROVIDERID_LEN 7
#define WWAN_PROVIDERNAME_LEN 21
#define WWAN_ROAMTEXT_LEN 64
#define WWAN_ACCESSSTRING_LEN 101
#define WWAN_USERNAME_LEN 256
#define WWAN_PASSWORD_LEN 256

// Short messages: the service-centre address is 8-bit text; a PDU travels as hexadecimal text,
// two digits per byte: the longest PDU (183 bytes) fills PduData without a terminating zero.
#define WWAN_SMS_ADDRESS_MAX_LEN 16
// 183 bytes at two digits each give 366, which leaves no room for a zero. String routines that
// look for a terminator can run past a full buffer.
#define WWAN_SMS_PDU_HEX_BUF_LEN 366
#define WWAN_SMS_CDMA_ADDR_MAX_LEN 49
#define WWAN_SMS_CDMA_TIMESTAMP_MAX_LEN 21
#define WWAN_SMS_CDMA_MAX_BUF_LEN 160

// CdmaShortMsgSize of the ready information: the longest message the 3GPP2 network takes.
#define WWAN_CDMA_SHORT_MSG_SIZE_UNKNOWN 0
// Fits the one-byte CdmaShortMsgSize field and equals WWAN_SMS_CDMA_MAX_BUF_LEN.
#define WWAN_CDMA_SHORT_MSG_SIZE_MAX 160

// Version of the WWAN interface a driver reports in its driver capabilities.
#define WWAN_MAJOR_VERSION 1
#define WWAN_MINOR_VERSION 0
#define WWAN_DRIVER_CAPS_NONE 0x00000000

// ---------------------------------------------------------------------------------------------
// Capability and state bits

// Data classes (WwanDataClass, AvailableDataClass, CurrentDataClass).
#define WWAN_DATA_CLASS_NONE 0x00000000
// Each class is one bit, so a field holds a set: GPRS, EDGE and UMTS together are 0x00000007. The
// 3GPP classes use the low half and the 3GPP2 classes start at bit 16. Test with a mask, not with
// equality.
#define WWAN_DATA_CLASS_GPRS 0x00000001
#define WWAN_DATA_CLASS_EDGE 0x00000002
#define WWAN_DATA_CLASS_UMTS 0x00000004
#define WWAN_DATA_CLASS_HSDPA 0x00000008
#define WWAN_DATA_CLASS_HSUPA 0x00000010
#define WWAN_DATA_CLASS_LTE 0x00000020
#define WWAN_DATA_CLASS_1XRTT 0x00010000
#define WWAN_DATA_CLASS_1XEVDO 0x00020000
#define WWAN_DATA_CLASS_1XEVDO_REVA 0x00040000
#define WWAN_DATA_CLASS_1XEVDV 0x00080000
#define WWAN_DATA_CLASS_3XRTT 0x00100000
#define WWAN_DATA_CLASS_1XEVDO_REVB 0x00200000
#define WWAN_DATA_CLASS_UMB 0x00400000
// Bit 31, apart from the standard classes. The class it stands for is named by text in
// CustomDataClass of the device capabilities.
#define WWAN_DATA_CLASS_CUSTOM 0x80000000

// Band classes (WwanGsmBandClass, WwanCdmaBandClass).
#define WWAN_BAND_CLASS_UNKNOWN 0x00000000
// Band class N is bit N, so class V is 1 shifted left by 5, 0x00000020, and class XVII is
// 0x00020000. The same bits serve both the GSM and the CDMA field; which family is meant follows
// from the field, not from the value.
#define WWAN_BAND_CLASS_0 0x00000001
#define WWAN_BAND_CLASS_I 0x00000002
#define WWAN_BAND_CLASS_II 0x00000004
#define WWAN_BAND_CLASS_III 0x00000008
#define WWAN_BAND_CLASS_IV 0x00000010
#define WWAN_BAND_CLASS_V 0x00000020
#define WWAN_BAND_CLASS_VI 0x00000040
#define WWAN_BAND_CLASS_VII 0x00000080
#define WWAN_BAND_CLASS_VIII 0x00000100
#define WWAN_BAND_CLASS_IX 0x00000200
#define WWAN_BAND_CLASS_X 0x00000400
#define WWAN_BAND_CLASS_XI 0x00000800
#define WWAN_BAND_CLASS_XII 0x00001000
#define WWAN_BAND_CLASS_XIII 0x00002000
#define WWAN_BAND_CLASS_XIV 0x00004000
#define WWAN_BAND_CLASS_XV 0x00008000
#define WWAN_BAND_CLASS_XVI 0x00010000
#define WWAN_BAND_CLASS_XVII 0x00020000
#define WWAN_BAND_CLASS_CUSTOM 0x80000000

// Short-message capabilities (WwanSmsCaps).
#define WWAN_SMS_CAPS_NONE 0x00000000
// Receiving and sending are separate bits for PDU and for text mode, so a device that does both in
// PDU mode alone reports 0x00000003.
#define WWAN_SMS_CAPS_PDU_RECEIVE 0x00000001
#define WWAN_SMS_CAPS_PDU_SEND 0x00000002
#define WWAN_SMS_CAPS_TEXT_RECEIVE 0x00000004
#define WWAN_SMS_CAPS_TEXT_SEND 0x00000008

// Control capabilities (WwanControlCaps).
#define WWAN_CTRL_CAPS_NONE 0x00000000
#define WWAN_CTRL_CAPS_REG_MANUAL 0x00000001
#define WWAN_CTRL_CAPS_HW_RADIO_SWITCH 0x00000002
#define WWAN_CTRL_CAPS_CDMA_MOBILE_IP 0x00000004
#define WWAN_CTRL_CAPS_CDMA_SIMPLE_IP 0x00000008
#define WWAN_CTRL_CAPS_PROTECT_UNIQUEID 0x00000010

// Provider states (ProviderState), combined.
#define WWAN_PROVIDER_STATE_UNKNOWN 0x00000000
// A home network that is in range and in use combines HOME, VISIBLE and REGISTERED: 0x01 + 0x08 +
// 0x10 = 0x19. UNKNOWN is the absence of all bits and can't be tested with a mask.
#define WWAN_PROVIDER_STATE_HOME 0x00000001
#define WWAN_PROVIDER_STATE_FORBIDDEN 0x00000002
#define WWAN_PROVIDER_STATE_PREFERRED 0x00000004
#define WWAN_PROVIDER_STATE_VISIBLE 0x00000008
#define WWAN_PROVIDER_STATE_REGISTERED 0x00000010

// Signal: Rssi is a code 0..31 (-113 dBm + 2 dBm per step); RssiInterval and RssiThreshold take
// WWAN_RSSI_DEFAULT (the driver's own choice) and WWAN_RSSI_DISABLE (no reports).
#define WWAN_RSSI_UNKNOWN 99
// 99 lies outside the 0..31 signal codes, so it can't be confused with a measurement; the
// strongest code, 31, is -113 + 62 = -51 dBm. Check for 99 before converting.
#define WWAN_ERROR_RATE_UNKNOWN 99
// As an unsigned value this is the largest possible, so test for it before any range check or
// multiplication of the interval.
#define WWAN_RSSI_DEFAULT 0xFFFFFFFF
#define WWAN_RSSI_DISABLE 0

// Short-message status flags (WWAN_SMS_STATUS.uFlag).
#define WWAN_SMS_FLAG_NONE 0x00000000
// Bits, not a sequence: one status can report a full store and a new message together as
// 0x00000003.
#define WWAN_SMS_FLAG_MESSAGE_STORE_FULL 0x00000001
#define WWAN_SMS_FLAG_NEW_MESSAGE 0x00000002

// ---------------------------------------------------------------------------------------------
// Enumerations

// Element type of a WWAN_LIST_HEADER: what the list that follows the header holds.
typedef enum _WWAN_STRUCT_TYPE : LONG {
    // The values go out in list headers, so their numbers are fixed. The three reserved names keep
    // WwanStructSmsCdma at 7; removing them would renumber it to 4.
    WwanStructTN = 0,
    WwanStructContext,
    WwanStructProvider,
    WwanStructSmsPdu,
    WwanStructReserved0,
    WwanStructReserved1,
    WwanStructReserved2,
    WwanStructSmsCdma,
    // Like the other Max names below, one past the last value and itself not valid. The underlying
    // type is signed, so a range check needs a lower bound too: -1 is less than Max.
    WwanStructMax
} WWAN_STRUCT_TYPE, *PWWAN_STRUCT_TYPE;

typedef enum _WWAN_DEVICE_TYPE : LONG {
    WwanDeviceTypeUnknown = 0,
    WwanDeviceTypeEmbedded,
    WwanDeviceTypeRemote,
    WwanDeviceTypeMax
} WWAN_DEVICE_TYPE, *PWWAN_DEVICE_TYPE;

typedef enum _WWAN_CELLULAR_CLASS : LONG {
    WwanCellularClassUnknown = 0,
    WwanCellularClassGsm,
    WwanCellularClassCdma,
    WwanCellularClassMax
} WWAN_CELLULAR_CLASS, *PWWAN_CELLULAR_CLASS;

typedef enum _WWAN_VOICE_CLASS : LONG {
    WwanVoiceClassUnknown = 0,
    WwanVoiceClassNoVoice,
    WwanVoiceClassSeparateVoiceData,
    WwanVoiceClassSimultaneousVoiceData,
    WwanVoiceClassMax
} WWAN_VOICE_CLASS, *PWWAN_VOICE_CLASS;

typedef enum _WWAN_SIM_CLASS : LONG {
    WwanSimClassUnknown = 0,
    WwanSimClassSimLogical,
    WwanSimClassSimRemovable,
    WwanSimClassSimRemote,
    WwanSimClassMax
} WWAN_SIM_CLASS, *PWWAN_SIM_CLASS;

// The numbers are not a scale of progress. Initialized is 1 and the failure and locked states are
// larger, so a test such as "at least Initialized" would accept a missing or bad SIM.
typedef enum _WWAN_READY_STATE : LONG {
    WwanReadyStateOff = 0,
    WwanReadyStateInitialized,
    WwanReadyStateSimNotInserted,
    WwanReadyStateBadSim,
    WwanReadyStateFailure,
    WwanReadyStateNotActivated,
    WwanReadyStateDeviceLocked,
    WwanReadyStateMax
} WWAN_READY_STATE, *PWWAN_READY_STATE;

typedef enum _WWAN_EMERGENCY_MODE : LONG {
    WwanEmergencyModeOff = 0,
    WwanEmergencyModeOn,
    WwanEmergencyModeMax
} WWAN_EMERGENCY_MODE, *PWWAN_EMERGENCY_MODE;

typedef enum _WWAN_RADIO : LONG {
    WwanRadioOff = 0,
    WwanRadioOn,
    WwanRadioMax
} WWAN_RADIO, *PWWAN_RADIO;

// The unblocking keys (PUKs) start at 11, but DeviceSimPin and SubsidyLock have none here, so no
// fixed offset leads from a PIN to its PUK: Pin1 to Puk1 is 2 to 11, a step of 9, while NetworkPin
// to NetworkPuk is 6 to 14, a step of 8. Map the pairs explicitly.
typedef enum _WWAN_PIN_TYPE : LONG {
    WwanPinTypeNone = 0,
    WwanPinTypeCustom,
    WwanPinTypePin1,
    WwanPinTypePin2,
    WwanPinTypeDeviceSimPin,
    WwanPinTypeDeviceFirstSimPin,
    WwanPinTypeNetworkPin,
    WwanPinTypeNetworkSubsetPin,
    WwanPinTypeSvcProviderPin,
    WwanPinTypeCorporatePin,
    WwanPinTypeSubsidyLock,
    WwanPinTypePuk1,
    WwanPinTypePuk2,
    WwanPinTypeDeviceFirstSimPuk,
    WwanPinTypeNetworkPuk,
    WwanPinTypeNetworkSubsetPuk,
    WwanPinTypeSvcProviderPuk,
    WwanPinTypeCorporatePuk,
    WwanPinTypeMax
} WWAN_PIN_TYPE, *PWWAN_PIN_TYPE;

// Says whether the device is waiting for a code. Which code it waits for is in PinType of the same
// WWAN_PIN_INFO.
typedef enum _WWAN_PIN_STATE : LONG {
    WwanPinStateNone = 0,
    WwanPinStateEnter,
    WwanPinStateMax
} WWAN_PIN_STATE, *PWWAN_PIN_STATE;

// Enter is 0, so a zeroed request asks to enter a PIN; there is no neutral value to reject.
typedef enum _WWAN_PIN_OPERATION : LONG {
    WwanPinOperationEnter = 0,
    WwanPinOperationEnable,
    WwanPinOperationDisable,
    WwanPinOperationChange,
    WwanPinOperationMax
} WWAN_PIN_OPERATION, *PWWAN_PIN_OPERATION;

// PinMode 0 in a descriptor means the PIN does not exist on the device.
typedef enum _WWAN_PIN_MODE : LONG {
    // Unlike the other enumerations here this one starts at 1, so a descriptor cleared to zero
    // already says that its PIN is absent.
    WwanPinModeEnabled = 1,
    WwanPinModeDisabled,
    WwanPinModeMax
} WWAN_PIN_MODE, *PWWAN_PIN_MODE;

typedef enum _WWAN_PIN_FORMAT : LONG {
    WwanPinFormatUnknown = 0,
    WwanPinFormatNumeric,
    WwanPinFormatAlphaNumeric,
    WwanPinFormatMax
} WWAN_PIN_FORMAT, *PWWAN_PIN_FORMAT;

// Automatic is 0 here but 1 in WWAN_REGISTER_MODE, which has Unknown in front. Copying a requested
// action into the reported mode needs a mapping: Manual is 1 as an action and 2 as a mode.
typedef enum _WWAN_REGISTER_ACTION : LONG {
    WwanRegisterActionAutomatic = 0,
    WwanRegisterActionManual,
    WwanRegisterActionMax
} WWAN_REGISTER_ACTION, *PWWAN_REGISTER_ACTION;

// Home, Roaming and Partner (3 to 5) are the registered states. Denied is 6, so "greater than
// Searching" is not a test for being registered.
typedef enum _WWAN_REGISTER_STATE : LONG {
    WwanRegisterStateUnknown = 0,
    WwanRegisterStateDeregistered,
    WwanRegisterStateSearching,
    WwanRegisterStateHome,
    WwanRegisterStateRoaming,
    WwanRegisterStatePartner,
    WwanRegisterStateDenied,
    WwanRegisterStateMax
} WWAN_REGISTER_STATE, *PWWAN_REGISTER_STATE;

typedef enum _WWAN_REGISTER_MODE : LONG {
    WwanRegisterModeUnknown = 0,
    WwanRegisterModeAutomatic,
    WwanRegisterModeManual,
    WwanRegisterModeMax
} WWAN_REGISTER_MODE, *PWWAN_REGISTER_MODE;

// Attach is 0, the opposite of the activation command below, where 0 deactivates. A zeroed
// packet-service request therefore attaches.
typedef enum _WWAN_PACKET_SERVICE_ACTION : LONG {
    WwanPacketServiceActionAttach = 0,
    WwanPacketServiceActionDetach,
    WwanPacketServiceActionMax
} WWAN_PACKET_SERVICE_ACTION, *PWWAN_PACKET_SERVICE_ACTION;

// The passing state comes before its result here: Attaching is 1 and Attached 2.
// WWAN_ACTIVATION_STATE has it the other way round, with Activated 1 and Activating 2, so the two
// can't share conversion code based on the numbers.
typedef enum _WWAN_PACKET_SERVICE_STATE : LONG {
    WwanPacketServiceStateUnknown = 0,
    WwanPacketServiceStateAttaching,
    WwanPacketServiceStateAttached,
    WwanPacketServiceStateDetaching,
    WwanPacketServiceStateDetached,
    WwanPacketServiceStateMax
} WWAN_PACKET_SERVICE_STATE, *PWWAN_PACKET_SERVICE_STATE;

// The order is the reverse of the usual on/off reading of an action list: a zeroed request
// deactivates.
typedef enum _WWAN_ACTIVATION_COMMAND : LONG {
    WwanActivationCommandDeactivate = 0,
    WwanActivationCommandActivate,
    WwanActivationCommandMax
} WWAN_ACTIVATION_COMMAND, *PWWAN_ACTIVATION_COMMAND;

typedef enum _WWAN_ACTIVATION_STATE : LONG {
    WwanActivationStateUnknown = 0,
    WwanActivationStateActivated,
    WwanActivationStateActivating,
    WwanActivationStateDeactivated,
    WwanActivationStateDeactivating,
    WwanActivationStateMax
} WWAN_ACTIVATION_STATE, *PWWAN_ACTIVATION_STATE;

typedef enum _WWAN_VOICE_CALL_STATE : LONG {
    WwanVoiceCallStateNone = 0,
    WwanVoiceCallStateInProgress,
    WwanVoiceCallStateHangUp,
    WwanVoiceCallStateMaximum
} WWAN_VOICE_CALL_STATE, *PWWAN_VOICE_CALL_STATE;

typedef enum _WWAN_COMPRESSION : LONG {
    WwanCompressionNone = 0,
    WwanCompressionEnable,
    WwanCompressionMax
} WWAN_COMPRESSION, *PWWAN_COMPRESSION;

typedef enum _WWAN_AUTH_PROTOCOL : LONG {
    WwanAuthProtocolNone = 0,
    WwanAuthProtocolPap,
    WwanAuthProtocolChap,
    WwanAuthProtocolMsChapV2,
    WwanAuthProtocolMax
} WWAN_AUTH_PROTOCOL, *PWWAN_AUTH_PROTOCOL;

// Says what a context is for, not how it connects; the access string and credentials are separate
// fields of the context records.
typedef enum _WWAN_CONTEXT_TYPE : LONG {
    WwanContextTypeNone = 0,
    WwanContextTypeInternet,
    WwanContextTypeVpn,
    WwanContextTypeVoice,
    WwanContextTypeVideoShare,
    WwanContextTypeCustom,
    WwanContextTypeMax
} WWAN_CONTEXT_TYPE, *PWWAN_CONTEXT_TYPE;

// IP family of a context. The first revision of the context records has no field of this type.
typedef enum _WWAN_IP_TYPE : LONG {
    WwanIPTypeDefault = 0,
    WwanIPTypeIPv4,
    WwanIPTypeIPv6,
    WwanIPTypeIpv4v6,
    WwanIPTypeMax
} WWAN_IP_TYPE, *PWWAN_IP_TYPE;

// Also selects the union member in WWAN_SMS_SEND: WwanSmsFormatPdu goes with u.Pdu and
// WwanSmsFormatCdma with u.Cdma.
typedef enum _WWAN_SMS_FORMAT : LONG {
    WwanSmsFormatPdu = 0,
    WwanSmsFormatCdma,
    WwanSmsFormatMax
} WWAN_SMS_FORMAT, *PWWAN_SMS_FORMAT;

// Which messages a read or delete selects; WwanSmsFlagIndex selects the one at MessageIndex.
typedef enum _WWAN_SMS_FLAG : LONG {
    // These values select messages and are not those of WWAN_MSG_STATUS. New and Old are 2 and 3
    // here but 0 and 1 there, and Sent and Draft are in swapped order: 4 and 5 here, 3 and 2
    // there. Subtracting 2 from a filter would turn Sent into Draft.
    WwanSmsFlagAll = 0,
    WwanSmsFlagIndex,
    WwanSmsFlagNew,
    WwanSmsFlagOld,
    WwanSmsFlagSent,
    WwanSmsFlagDraft,
    WwanSmsFlagMax
} WWAN_SMS_FLAG, *PWWAN_SMS_FLAG;

typedef enum _WWAN_MSG_STATUS : LONG {
    WwanMsgStatusNew = 0,
    WwanMsgStatusOld,
    WwanMsgStatusDraft,
    WwanMsgStatusSent,
    WwanMsgStatusMax
} WWAN_MSG_STATUS, *PWWAN_MSG_STATUS;

typedef enum _WWAN_SMS_CDMA_LANG : LONG {
    WwanSmsCdmaLangUnknown = 0,
    WwanSmsCdmaLangEnglish,
    WwanSmsCdmaLangFrench,
    WwanSmsCdmaLangSpanish,
    WwanSmsCdmaLangJapanese,
    WwanSmsCdmaLangKorean,
    WwanSmsCdmaLangChinese,
    WwanSmsCdmaLangHebrew,
    WwanSmsCdmaLangMax
} WWAN_SMS_CDMA_LANG, *PWWAN_SMS_CDMA_LANG;

// Decides how EncodedMsg is read, and so how its byte and character counts relate: 20 characters
// in Unicode take 40 bytes, while 7-bit text packed into octets takes fewer bytes than characters.
typedef enum _WWAN_SMS_CDMA_ENCODING : LONG {
    WwanSmsCdmaEncodingOctet = 0,
    WwanSmsCdmaEncodingEpm,
    WwanSmsCdmaEncoding7BitAscii,
    WwanSmsCdmaEncodingIa5,
    WwanSmsCdmaEncodingUnicode,
    WwanSmsCdmaEncodingShiftJis,
    WwanSmsCdmaEncodingKorean,
    WwanSmsCdmaEncodingLatinHebrew,
    WwanSmsCdmaEncodingLatin,
    WwanSmsCdmaEncodingGsm7Bit,
    WwanSmsCdmaEncodingMax
} WWAN_SMS_CDMA_ENCODING, *PWWAN_SMS_CDMA_ENCODING;

// ---------------------------------------------------------------------------------------------
// Lists: a header followed directly by ElementCount elements of the ElementType's record.

typedef struct _WWAN_LIST_HEADER
{
    WWAN_STRUCT_TYPE ElementType;
    // Counts elements, not bytes. Three providers need 8 + 3 * 68 = 212 bytes including the
    // header; a count of 0 leaves the header alone.
    ULONG ElementCount;
} WWAN_LIST_HEADER, *PWWAN_LIST_HEADER;

// Locates a variable part inside a buffer: offset from the buffer's start, and size, in bytes.
typedef struct _WWAN_OFFSET_SIZE_ELEMENT
{
    // Both are ULONG and their sum can wrap. Check that Offset does not exceed the buffer length
    // first, then that Size fits in the length minus Offset.
    ULONG Offset;
    ULONG Size;
} WWAN_OFFSET_SIZE_ELEMENT, *PWWAN_OFFSET_SIZE_ELEMENT;

// ---------------------------------------------------------------------------------------------
// Device: driver and device capabilities, ready information, radio

typedef struct _WWAN_DRIVER_CAPS
{
    ULONG ulMajorVersion;
    ULONG ulMinorVersion;
    ULONG ulDriverCaps;
} WWAN_DRIVER_CAPS, *PWWAN_DRIVER_CAPS;

typedef struct _WWAN_DEVICE_CAPS
{
    WWAN_DEVICE_TYPE WwanDeviceType;
    WWAN_CELLULAR_CLASS WwanCellularClass;
    WWAN_VOICE_CLASS WwanVoiceClass;
    WWAN_SIM_CLASS WwanSimClass;
    ULONG WwanDataClass;
    // Text that goes with WWAN_DATA_CLASS_CUSTOM in WwanDataClass, as CustomBandClass does with
    // WWAN_BAND_CLASS_CUSTOM in the band masks.
    WCHAR CustomDataClass[WWAN_CUSTOM_DATA_CLASS_LEN];
    ULONG WwanGsmBandClass;
    ULONG WwanCdmaBandClass;
    WCHAR CustomBandClass[WWAN_CUSTOM_BAND_CLASS_LEN];
    ULONG WwanSmsCaps;
    ULONG WwanControlCaps;
    WCHAR DeviceId[WWAN_DEVICEID_LEN];
    WCHAR Manufacturer[WWAN_MANUFACTURER_LEN];
    WCHAR Model[WWAN_MODEL_LEN];
    WCHAR FirmwareInfo[WWAN_FIRMWAREINFO_LEN];
    // How many contexts can be active at once. An activation beyond it has its own status,
    // WWAN_STATUS_MAX_ACTIVATED_CONTEXTS.
    ULONG MaxActivatedContexts;
} WWAN_DEVICE_CAPS, *PWWAN_DEVICE_CAPS;

// The telephone-number list (TNListHeader, element type WwanStructTN) follows the record: each
// element is WCHAR[WWAN_TELNUM_LEN].
typedef struct _WWAN_READY_INFO
{
    // The buffer must be sized for the numbers behind the record: two of them take 92 + 2 * 32 =
    // 156 bytes. ElementCount in TNListHeader has to agree with what was written.
    WWAN_READY_STATE ReadyState;
    WWAN_EMERGENCY_MODE EmergencyMode;
    WCHAR SubscriberId[WWAN_SUBSCRIBERID_LEN];
    WCHAR SimIccId[WWAN_SIMICCID_LEN];
    BYTE CdmaShortMsgSize;
    WWAN_LIST_HEADER TNListHeader;
} WWAN_READY_INFO, *PWWAN_READY_INFO;

// Service activation and vendor-specific requests: the given number of bytes follows the record.
typedef struct _WWAN_SERVICE_ACTIVATION
{
    // Excludes this field itself, so 100 bytes of data make a request of 104 bytes. The size comes
    // from the sender; compare it with the received length before reading the data.
    ULONG VendorSpecificBufferSize;
} WWAN_SERVICE_ACTIVATION, *PWWAN_SERVICE_ACTIVATION;

typedef struct _WWAN_SERVICE_ACTIVATION_STATUS
{
    // An error code from the network, separate from the uStatus value that travels with the
    // record.
    ULONG uNwError;
    ULONG uVendorSpecificBufferSize;
} WWAN_SERVICE_ACTIVATION_STATUS, *PWWAN_SERVICE_ACTIVATION_STATUS;

typedef struct _WWAN_VENDOR_SPECIFIC
{
    ULONG VendorSpecificBufferSize;
} WWAN_VENDOR_SPECIFIC, *PWWAN_VENDOR_SPECIFIC;

typedef struct _WWAN_RADIO_STATE
{
    // The hardware and software switches are kept apart because both must be on for the radio to
    // work: with HwRadioState off, turning SwRadioState on does not bring it up.
    WWAN_RADIO HwRadioState;
    WWAN_RADIO SwRadioState;
} WWAN_RADIO_STATE, *PWWAN_RADIO_STATE;

// ---------------------------------------------------------------------------------------------
// PINs

typedef struct _WWAN_PIN_INFO
{
    WWAN_PIN_TYPE PinType;
    WWAN_PIN_STATE PinState;
    // Tries left for the PIN in PinType. It belongs to that PIN alone and says nothing about the
    // others.
    ULONG AttemptsRemaining;
} WWAN_PIN_INFO, *PWWAN_PIN_INFO;

typedef struct _WWAN_PIN_ACTION
{
    WWAN_PIN_TYPE PinType;
    WWAN_PIN_OPERATION PinOperation;
    // Holds the current code, or the PUK when PinType names one. NewPin matters when a code is
    // replaced: in a change, or when a PUK sets a new PIN.
    WCHAR Pin[WWAN_PIN_LEN];
    WCHAR NewPin[WWAN_PIN_LEN];
} WWAN_PIN_ACTION, *PWWAN_PIN_ACTION;

typedef struct _WWAN_PIN_DESC
{
    WWAN_PIN_MODE PinMode;
    WWAN_PIN_FORMAT PinFormat;
    // The limits count characters and must stay within WWAN_PIN_LEN - 1, that is 16, since Pin and
    // NewPin also hold the zero.
    ULONG PinLengthMin;
    ULONG PinLengthMax;
} WWAN_PIN_DESC, *PWWAN_PIN_DESC;

typedef struct _WWAN_PIN_LIST
{
    // The order follows WWAN_PIN_TYPE from Pin1 (2) to SubsidyLock (10), so the position is the
    // type minus 2: NetworkPin, type 6, is the fifth descriptor, at position 4. Custom breaks the
    // pattern: its type is 1 but its descriptor is last.
    WWAN_PIN_DESC PinDescPin1;
    WWAN_PIN_DESC PinDescPin2;
    WWAN_PIN_DESC PinDescDeviceSimPin;
    WWAN_PIN_DESC PinDescDeviceFirstSimPin;
    WWAN_PIN_DESC PinDescNetworkPin;
    WWAN_PIN_DESC PinDescNetworkSubsetPin;
    WWAN_PIN_DESC PinDescSvcProviderPin;
    WWAN_PIN_DESC PinDescCorporatePin;
    WWAN_PIN_DESC PinDescSubsidyLock;
    WWAN_PIN_DESC PinDescCustom;
} WWAN_PIN_LIST, *PWWAN_PIN_LIST;

// ---------------------------------------------------------------------------------------------
// Providers and registration

typedef struct _WWAN_PROVIDER
{
    WCHAR ProviderId[WWAN_PROVIDERID_LEN];
    // WWAN_PROVIDER_STATE_ bits. It starts at 16 because the 14 bytes of ProviderId are padded to
    // a multiple of four; clear a record before filling it so the padding carries no old memory.
    ULONG ProviderState;
    WCHAR ProviderName[WWAN_PROVIDERNAME_LEN];
    ULONG WwanDataClass;
} WWAN_PROVIDER, *PWWAN_PROVIDER;

// A provider list is a WWAN_LIST_HEADER (WwanStructProvider) followed by WWAN_PROVIDER entries.
typedef struct _WWAN_PROVIDER_LIST
{
    WWAN_LIST_HEADER ProviderListHeader;
    // One element stands for a list of any length, so sizeof counts a provider that may not be
    // there. Compute the size from the offset of Providers: two entries take 8 + 2 * 68 = 144
    // bytes and none takes 8.
    WWAN_PROVIDER Providers[1];
} WWAN_PROVIDER_LIST, *PWWAN_PROVIDER_LIST;

typedef struct _WWAN_REGISTRATION_STATE
{
    ULONG uNwError;
    WWAN_REGISTER_STATE RegisterState;
    WWAN_REGISTER_MODE RegisterMode;
    WCHAR ProviderId[WWAN_PROVIDERID_LEN];
    WCHAR ProviderName[WWAN_PROVIDERNAME_LEN];
    WCHAR RoamingText[WWAN_ROAMTEXT_LEN];
} WWAN_REGISTRATION_STATE, *PWWAN_REGISTRATION_STATE;

typedef struct _WWAN_SET_REGISTER_STATE
{
    // Names the network for WwanRegisterActionManual; an automatic registration leaves the choice
    // to the device.
    WCHAR ProviderId[WWAN_PROVIDERID_LEN];
    WWAN_REGISTER_ACTION RegisterAction;
    ULONG WwanDataClass;
} WWAN_SET_REGISTER_STATE, *PWWAN_SET_REGISTER_STATE;

// ---------------------------------------------------------------------------------------------
// Packet service and signal

typedef struct _WWAN_PACKET_SERVICE
{
    ULONG uNwError;
    WWAN_PACKET_SERVICE_STATE PacketServiceState;
    // AvailableDataClass is the set the network offers at this place, CurrentDataClass what is in
    // use now. The first can have bits that the second lacks.
    ULONG AvailableDataClass;
    ULONG CurrentDataClass;
} WWAN_PACKET_SERVICE, *PWWAN_PACKET_SERVICE;

typedef struct _WWAN_SIGNAL_STATE
{
    ULONG Rssi;
    ULONG ErrorRate;
    // Interval and threshold are echoed here next to the measurement, so the reader sees the
    // reporting settings that apply as well as the signal.
    ULONG RssiInterval;  // seconds
    ULONG RssiThreshold; // RSSI code steps
} WWAN_SIGNAL_STATE, *PWWAN_SIGNAL_STATE;

typedef struct _WWAN_SET_SIGNAL_INDICATION
{
    ULONG RssiInterval;
    ULONG RssiThreshold;
} WWAN_SET_SIGNAL_INDICATION, *PWWAN_SET_SIGNAL_INDICATION;

// ---------------------------------------------------------------------------------------------
// Contexts (data sessions and the stored access contexts)

typedef struct _WWAN_CONTEXT_STATE
{
    ULONG uNwError;
    // The same identifier as in the WWAN_SET_CONTEXT_STATE request, which is how an answer or a
    // later indication is matched with its session.
    ULONG ConnectionId;
    WWAN_ACTIVATION_STATE ActivationState;
    WWAN_VOICE_CALL_STATE VoiceCallState;
} WWAN_CONTEXT_STATE, *PWWAN_CONTEXT_STATE;

typedef struct _WWAN_SET_CONTEXT_STATE
{
    // Laid out like WWAN_CONTEXT, field for field and 1244 bytes long, but the first two fields
    // mean something else: a connection and a command in place of a stored context's number and
    // type. A cast between the two compiles and misreads them.
    ULONG ConnectionId;
    WWAN_ACTIVATION_COMMAND ActivationCommand;
    WCHAR AccessString[WWAN_ACCESSSTRING_LEN];
    WCHAR UserName[WWAN_USERNAME_LEN];
    WCHAR Password[WWAN_PASSWORD_LEN];
    WWAN_COMPRESSION Compression;
    WWAN_AUTH_PROTOCOL AuthType;
} WWAN_SET_CONTEXT_STATE, *PWWAN_SET_CONTEXT_STATE;

typedef struct _WWAN_CONTEXT
{
    // Identifies a stored context, not a running session; those go by ConnectionId.
    ULONG ContextId;
    WWAN_CONTEXT_TYPE ContextType;
    WCHAR AccessString[WWAN_ACCESSSTRING_LEN];
    WCHAR UserName[WWAN_USERNAME_LEN];
    WCHAR Password[WWAN_PASSWORD_LEN];
    WWAN_COMPRESSION Compression;
    WWAN_AUTH_PROTOCOL AuthType;
} WWAN_CONTEXT, *PWWAN_CONTEXT;

typedef struct _WWAN_SET_CONTEXT
{
    ULONG ContextId;
    WWAN_CONTEXT_TYPE ContextType;
    WCHAR AccessString[WWAN_ACCESSSTRING_LEN];
    WCHAR UserName[WWAN_USERNAME_LEN];
    WCHAR Password[WWAN_PASSWORD_LEN];
    WWAN_COMPRESSION Compression;
    WWAN_AUTH_PROTOCOL AuthType;
    // The one field WWAN_CONTEXT lacks. It is appended at the end, so the first 1244 bytes have
    // the same layout in both records.
    WCHAR ProviderId[WWAN_PROVIDERID_LEN];
} WWAN_SET_CONTEXT, *PWWAN_SET_CONTEXT;

// ---------------------------------------------------------------------------------------------
// Short messages

typedef struct _WWAN_SMS_CONFIGURATION
{
    // CHAR, not WCHAR as in most strings of these records: 16 bytes hold 15 characters and the
    // zero. Text from a wide string must be converted, not copied.
    CHAR ScAddress[WWAN_SMS_ADDRESS_MAX_LEN];
    WWAN_SMS_FORMAT SmsFormat;
    // The highest message index, counted from 1. It is missing from WWAN_SET_SMS_CONFIGURATION
    // because the size of the store is reported and can't be set.
    ULONG ulMaxMessageIndex;
} WWAN_SMS_CONFIGURATION, *PWWAN_SMS_CONFIGURATION;

typedef struct _WWAN_SET_SMS_CONFIGURATION
{
    CHAR ScAddress[WWAN_SMS_ADDRESS_MAX_LEN];
    WWAN_SMS_FORMAT SmsFormat;
} WWAN_SET_SMS_CONFIGURATION, *PWWAN_SET_SMS_CONFIGURATION;

// MessageIndex counts from 1 and is used only with WwanSmsFlagIndex.
typedef struct _WWAN_SMS_FILTER
{
    WWAN_SMS_FLAG Flag;
    ULONG MessageIndex;
} WWAN_SMS_FILTER, *PWWAN_SMS_FILTER;

typedef struct _WWAN_SMS_READ
{
    WWAN_SMS_FORMAT SmsFormat;
    WWAN_SMS_FILTER ReadFilter;
} WWAN_SMS_READ, *PWWAN_SMS_READ;

// A received message in PDU format. PduData is the PDU as hexadecimal text on 3GPP networks (Size
// counts the PDU's bytes without the service-centre address) and the raw bytes on 3GPP2.
typedef struct _WWAN_SMS_PDU_RECORD
{
    ULONG MessageIndex;
    WWAN_MSG_STATUS MsgStatus;
    // CHAR is signed with the usual compilers, so a size above 127 reads as negative: 150 becomes
    // -106. Convert it through UCHAR before computing with it.
    CHAR Size;
    // On 3GPP networks the text length is not twice Size, because the service-centre address at
    // the front is left out of Size. With 8 bytes of address part and a Size of 20, the text has 2
    // * (8 + 20) = 56 digits.
    CHAR PduData[WWAN_SMS_PDU_HEX_BUF_LEN];
} WWAN_SMS_PDU_RECORD, *PWWAN_SMS_PDU_RECORD;

typedef struct _WWAN_SMS_CDMA_RECORD
{
    ULONG MessageIndex;
    WWAN_MSG_STATUS MsgStatus;
    CHAR Address[WWAN_SMS_CDMA_ADDR_MAX_LEN];
    CHAR ScTimeStamp[WWAN_SMS_CDMA_TIMESTAMP_MAX_LEN];
    WWAN_SMS_CDMA_ENCODING EncodingId;
    WWAN_SMS_CDMA_LANG LanguageId;
    // The number of valid bytes in EncodedMsg, at most 160. The message is not a zero-terminated
    // string, and SizeInCharacters can't replace this count because the ratio depends on
    // EncodingId.
    USHORT SizeInBytes;
    BYTE SizeInCharacters;
    BYTE EncodedMsg[WWAN_SMS_CDMA_MAX_BUF_LEN];
} WWAN_SMS_CDMA_RECORD, *PWWAN_SMS_CDMA_RECORD;

// A message to send in PDU format, Size and PduData as in WWAN_SMS_PDU_RECORD: the size is one
// byte and the text follows it directly.
typedef struct _WWAN_SMS_SEND_PDU
{
    CHAR Size;
    CHAR PduData[WWAN_SMS_PDU_HEX_BUF_LEN];
} WWAN_SMS_SEND_PDU, *PWWAN_SMS_SEND_PDU;

typedef struct _WWAN_SMS_SEND_CDMA
{
    // The fields are those of WWAN_SMS_CDMA_RECORD without index, status and time stamp, but in
    // another order: encoding and language come before the address. Copy field by field, not as a
    // block.
    WWAN_SMS_CDMA_ENCODING EncodingId;
    WWAN_SMS_CDMA_LANG LanguageId;
    CHAR Address[WWAN_SMS_CDMA_ADDR_MAX_LEN];
    USHORT SizeInBytes;
    BYTE SizeInCharacters;
    BYTE EncodedMsg[WWAN_SMS_CDMA_MAX_BUF_LEN];
} WWAN_SMS_SEND_CDMA, *PWWAN_SMS_SEND_CDMA;

typedef struct _WWAN_SMS_SEND
{
    WWAN_SMS_FORMAT SmsFormat;
    // SmsFormat must be checked before either member is read. Pdu holds only bytes, but Cdma has
    // 32-bit fields and gives the union its four-byte alignment.
    union
    {
        WWAN_SMS_SEND_PDU Pdu;
        WWAN_SMS_SEND_CDMA Cdma;
    } u;
} WWAN_SMS_SEND, *PWWAN_SMS_SEND;

typedef struct _WWAN_SMS_STATUS
{
    ULONG uFlag; // WWAN_SMS_FLAG_ bits
    // Refers to the message that uFlag reports as new, and can be passed to a read through
    // WwanSmsFlagIndex.
    ULONG MessageIndex;
} WWAN_SMS_STATUS, *PWWAN_SMS_STATUS;

// ---------------------------------------------------------------------------------------------
// Layouts the driver relies on

static_assert(sizeof(WWAN_STRUCT_TYPE) == 4 && sizeof(WWAN_SMS_CDMA_ENCODING) == 4,
              "WWAN enumerations are 32 bits");
static_assert(sizeof(WWAN_LIST_HEADER) == 8, "WWAN_LIST_HEADER");
// The sum: four enumerations and the data class make 20, the custom class text 32, two band masks
// 8, the custom band text 32, two capability masks 8, the device id 36 and three 64-byte strings
// 192. That gives 328, where the last ULONG begins.
static_assert(sizeof(WWAN_DEVICE_CAPS) == 332 && offsetof(WWAN_DEVICE_CAPS, MaxActivatedContexts) == 328,
              "WWAN_DEVICE_CAPS");
// 8 + 32 + 42 + 1 = 83, so one padding byte follows CdmaShortMsgSize and the list header starts at
// 84. The numbers follow the header directly, at 92.
static_assert(sizeof(WWAN_READY_INFO) == 92 && offsetof(WWAN_READY_INFO, TNListHeader) == 84,
              "WWAN_READY_INFO");
static_assert(sizeof(WWAN_PIN_ACTION) == 76, "WWAN_PIN_ACTION");
static_assert(sizeof(WWAN_PIN_LIST) == 160, "WWAN_PIN_LIST");
// Two gaps are pinned here: the id ends at 14 and the state starts at 16; the name ends at 20 + 42
// = 62 and the data class starts at 64.
static_assert(sizeof(WWAN_PROVIDER) == 68 && offsetof(WWAN_PROVIDER, ProviderState) == 16 &&
                  offsetof(WWAN_PROVIDER, ProviderName) == 20 && offsetof(WWAN_PROVIDER, WwanDataClass) == 64,
              "WWAN_PROVIDER");
static_assert(offsetof(WWAN_PROVIDER_LIST, Providers) == sizeof(WWAN_LIST_HEADER), "WWAN_PROVIDER_LIST");
static_assert(sizeof(WWAN_REGISTRATION_STATE) == 196, "WWAN_REGISTRATION_STATE");
static_assert(sizeof(WWAN_SET_REGISTER_STATE) == 24 &&
                  offsetof(WWAN_SET_REGISTER_STATE, RegisterAction) == 16,
              "WWAN_SET_REGISTER_STATE");
// The strings are packed without gaps: 8 + 202 = 210 and 210 + 512 = 722. The password ends at
// 1234, so two padding bytes precede Compression. A changed string length would make values
// already stored unreadable in this layout.
static_assert(sizeof(WWAN_CONTEXT) == 1244 && offsetof(WWAN_CONTEXT, AccessString) == 8 &&
                  offsetof(WWAN_CONTEXT, UserName) == 210 && offsetof(WWAN_CONTEXT, Password) == 722 &&
                  offsetof(WWAN_CONTEXT, Compression) == 1236 && offsetof(WWAN_CONTEXT, AuthType) == 1240,
              "WWAN_CONTEXT: the stored CDMAContext value is exactly one of these");
static_assert(sizeof(WWAN_SET_CONTEXT_STATE) == 1244, "WWAN_SET_CONTEXT_STATE");
static_assert(sizeof(WWAN_SET_CONTEXT) == 1260 && offsetof(WWAN_SET_CONTEXT, ProviderId) == 1244,
              "WWAN_SET_CONTEXT");
static_assert(sizeof(WWAN_SMS_CONFIGURATION) == 24, "WWAN_SMS_CONFIGURATION");
// The text starts at the odd offset 9, straight after the one-byte Size. It ends at 9 + 366 = 375,
// and one byte of padding makes 376.
static_assert(sizeof(WWAN_SMS_PDU_RECORD) == 376 && offsetof(WWAN_SMS_PDU_RECORD, PduData) == 9,
              "WWAN_SMS_PDU_RECORD");
// Size and text sit side by side at 4 and 5. Widening Size to a ULONG would move the text to 8,
// away from where the sender put it.
static_assert(offsetof(WWAN_SMS_SEND, u.Pdu.Size) == 4 && offsetof(WWAN_SMS_SEND, u.Pdu.PduData) == 5,
              "WWAN_SMS_SEND");

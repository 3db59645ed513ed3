// Run-time library: counted strings and their conversions (the ANSI code page is 1252), integer
// and GUID text, memory comparison, the version queries and time fields.
// Counted strings are not NUL-terminated by contract: every routine here reads at most Length
// bytes of a source, and writes a terminator only where the routine documents one and room is left.
#pragma once

#include "ke.h"

typedef SHORT CSHORT;
typedef const GUID& REFGUID;

// Sizes in bytes of the largest counted strings.
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)
#define UNICODE_STRING_MAX_CHARS (32767)

// ----- Initialisation. Any IRQL when the buffers are resident. -----

// Points Destination at a NUL-terminated Source (Length without, MaximumLength with the NUL);
// a NULL Source gives an empty string with a NULL Buffer.
NTSYSAPI void NTAPI RtlInitUnicodeString(_Out_ PUNICODE_STRING DestinationString, _In_opt_z_ PCWSTR SourceString);
NTSYSAPI void NTAPI RtlInitAnsiString(_Out_ PANSI_STRING DestinationString, _In_opt_z_ PCSZ SourceString);
NTSYSAPI void NTAPI RtlInitString(_Out_ PSTRING DestinationString, _In_opt_z_ PCSZ SourceString);

inline void RtlInitEmptyUnicodeString(_Out_ PUNICODE_STRING UnicodeString,
                                      PWCHAR Buffer, _In_ USHORT BufferSize)
{
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = BufferSize;
    UnicodeString->Buffer = Buffer;
}
inline void RtlInitEmptyAnsiString(_Out_ PANSI_STRING AnsiString, PCHAR Buffer,
                                   _In_ USHORT BufferSize)
{
    AnsiString->Length = 0;
    AnsiString->MaximumLength = BufferSize;
    AnsiString->Buffer = Buffer;
}

// ----- Copy, append, compare, case. Any IRQL when the buffers are resident. -----

// Copies as much of Source as fits MaximumLength (a NULL Source empties Destination) and adds a
// NUL when room is left.
NTSYSAPI void NTAPI RtlCopyUnicodeString(_Inout_ PUNICODE_STRING DestinationString,
                                         _In_opt_ PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL (Destination unchanged) when the result would not fit MaximumLength;
// a NUL follows the result when room is left.
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(_Inout_ PUNICODE_STRING Destination, _In_opt_z_ PCWSTR Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(_Inout_ PUNICODE_STRING Destination,
                                                       _In_ PCUNICODE_STRING Source);
// < 0, 0 or > 0 as String1 sorts before, equal to or after String2.
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(_In_ PCUNICODE_STRING String1, _In_ PCUNICODE_STRING String2,
                                            _In_ BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(_In_ PCUNICODE_STRING String1, _In_ PCUNICODE_STRING String2,
                                             _In_ BOOLEAN CaseInSensitive);
// TRUE when String1 is a prefix of String2.
NTSYSAPI BOOLEAN NTAPI RtlPrefixUnicodeString(_In_ PCUNICODE_STRING String1, _In_ PCUNICODE_STRING String2,
                                              _In_ BOOLEAN CaseInSensitive);
NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(_In_ WCHAR SourceCharacter);
NTSYSAPI WCHAR NTAPI RtlDowncaseUnicodeChar(_In_ WCHAR SourceCharacter);
NTSYSAPI CHAR NTAPI RtlUpperChar(_In_ CHAR Character);
// With Allocate, the result's buffer comes from paged pool (PASSIVE_LEVEL) and is released by
// RtlFreeUnicodeString; else STATUS_BUFFER_OVERFLOW when Source does not fit Destination.
// Destination may be Source.
NTSYSAPI NTSTATUS NTAPI RtlUpcaseUnicodeString(_Inout_ PUNICODE_STRING DestinationString,
                                               _In_ PCUNICODE_STRING SourceString,
                                               _In_ BOOLEAN AllocateDestinationString);
NTSYSAPI NTSTATUS NTAPI RtlDowncaseUnicodeString(_Inout_ PUNICODE_STRING DestinationString,
                                                 _In_ PCUNICODE_STRING SourceString,
                                                 _In_ BOOLEAN AllocateDestinationString);
NTSYSAPI LONG NTAPI RtlCompareString(_In_ const STRING* String1, _In_ const STRING* String2,
                                     _In_ BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN NTAPI RtlEqualString(_In_ const STRING* String1, _In_ const STRING* String2,
                                      _In_ BOOLEAN CaseInSensitive);

// ----- Code page conversions (the ANSI code page is 1252; a character it lacks becomes '?'). -----

// The result is NUL-terminated. With Allocate its buffer comes from paged pool (PASSIVE_LEVEL) and
// is released by RtlFreeAnsiString. Without, a Destination too small for the text and its NUL gets
// as much as fits, NUL-terminated, and STATUS_BUFFER_OVERFLOW. STATUS_INVALID_PARAMETER_2 when the
// result would exceed a counted string's limit; STATUS_NO_MEMORY when the pool refuses.
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToAnsiString(_When_(AllocateDestinationString, _Out_)
                                                     _When_(!AllocateDestinationString, _Inout_) PANSI_STRING
                                                         DestinationString,
                                                     _In_ PCUNICODE_STRING SourceString,
                                                     _In_ BOOLEAN AllocateDestinationString);
// As above in the other direction, except that a Destination too small is left unchanged
// (STATUS_BUFFER_OVERFLOW). Released by RtlFreeUnicodeString.
NTSYSAPI NTSTATUS NTAPI RtlAnsiStringToUnicodeString(_When_(AllocateDestinationString, _Out_)
                                                     _When_(!AllocateDestinationString, _Inout_) PUNICODE_STRING
                                                         DestinationString,
                                                     _In_ PCANSI_STRING SourceString,
                                                     _In_ BOOLEAN AllocateDestinationString);
// Releases a buffer an allocating Rtl routine gave the string, and empties the string.
NTSYSAPI void NTAPI RtlFreeUnicodeString(_Inout_ PUNICODE_STRING UnicodeString);
NTSYSAPI void NTAPI RtlFreeAnsiString(_Inout_ PANSI_STRING AnsiString);

// Raw conversions: as many characters as fit the destination, no terminator; always success.
NTSYSAPI NTSTATUS NTAPI RtlUnicodeToMultiByteN(_Out_writes_bytes_to_(MaxBytesInMultiByteString, *BytesInMultiByteString)
                                               PCHAR MultiByteString,
                                               _In_ ULONG MaxBytesInMultiByteString,
                                               _Out_opt_ PULONG BytesInMultiByteString,
                                               _In_reads_bytes_(BytesInUnicodeString) PCWCH UnicodeString,
                                               _In_ ULONG BytesInUnicodeString);
NTSYSAPI NTSTATUS NTAPI RtlMultiByteToUnicodeN(_Out_writes_bytes_to_(MaxBytesInUnicodeString, *BytesInUnicodeString)
                                               PWCH UnicodeString,
                                               _In_ ULONG MaxBytesInUnicodeString,
                                               _Out_opt_ PULONG BytesInUnicodeString,
                                               _In_reads_bytes_(BytesInMultiByteString) const CHAR* MultiByteString,
                                               _In_ ULONG BytesInMultiByteString);
NTSYSAPI NTSTATUS NTAPI RtlUnicodeToMultiByteSize(_Out_ PULONG BytesInMultiByteString,
                                                  _In_reads_bytes_(BytesInUnicodeString) PCWCH UnicodeString,
                                                  _In_ ULONG BytesInUnicodeString);
NTSYSAPI NTSTATUS NTAPI RtlMultiByteToUnicodeSize(_Out_ PULONG BytesInUnicodeString,
                                                  _In_reads_bytes_(BytesInMultiByteString) const CHAR* MultiByteString,
                                                  _In_ ULONG BytesInMultiByteString);
// Bytes the conversion needs, counting the NUL.
NTSYSAPI ULONG NTAPI RtlxUnicodeStringToAnsiSize(_In_ PCUNICODE_STRING UnicodeString);
NTSYSAPI ULONG NTAPI RtlxAnsiStringToUnicodeSize(_In_ PCANSI_STRING AnsiString);
inline ULONG RtlUnicodeStringToAnsiSize(_In_ PCUNICODE_STRING UnicodeString)
{
    return RtlxUnicodeStringToAnsiSize(UnicodeString);
}
inline ULONG RtlAnsiStringToUnicodeSize(_In_ PCANSI_STRING AnsiString) { return RtlxAnsiStringToUnicodeSize(AnsiString); }

// ----- Integers. -----

// Base 0 means 10; 2, 8, 10 and 16 are accepted (hex digits upper case), anything else is
// STATUS_INVALID_PARAMETER. The text is NUL-terminated: STATUS_BUFFER_OVERFLOW (String unchanged)
// when the digits and the NUL do not fit MaximumLength.
NTSYSAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(_In_ ULONG Value, _In_opt_ ULONG Base, _Inout_ PUNICODE_STRING String);
// As above into a byte buffer of Length bytes; the NUL is written only when room is left.
NTSYSAPI NTSTATUS NTAPI RtlIntegerToChar(_In_ ULONG Value, _In_opt_ ULONG Base, _In_ LONG OutputLength,
                                         _Out_writes_bytes_(OutputLength) PSZ String);
// Skips leading blanks (every character up to the space), takes an optional '+' or '-', then with
// Base 0 a prefix "0x", "0o" or "0b" (else base 10), and reads digits up to the first that is not
// one of the base: no digits gives 0. The value wraps modulo 2^32; '-' negates it.
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(_In_ PCUNICODE_STRING String, _In_opt_ ULONG Base, _Out_ PULONG Value);
NTSYSAPI NTSTATUS NTAPI RtlCharToInteger(_In_z_ PCSZ String, _In_opt_ ULONG Base, _Out_ PULONG Value);

// ----- GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". -----

// Allocates the text from paged pool (PASSIVE_LEVEL; NUL-terminated, upper case); released by
// RtlFreeUnicodeString.
NTSYSAPI NTSTATUS NTAPI RtlStringFromGUID(_In_ REFGUID Guid, _Out_ PUNICODE_STRING GuidString);
// STATUS_INVALID_PARAMETER unless the string is exactly that form (hex digits of either case).
NTSYSAPI NTSTATUS NTAPI RtlGUIDFromString(_In_ PCUNICODE_STRING GuidString, _Out_ GUID* Guid);

// ----- Memory. -----

// The length of the prefix the two blocks share.
NTSYSAPI SIZE_T NTAPI RtlCompareMemory(_In_reads_bytes_(Length) const VOID* Source1,
                                       _In_reads_bytes_(Length) const VOID* Source2, _In_ SIZE_T Length);

// ----- Version. -----

typedef struct _OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276, "RTL_OSVERSIONINFOW");

typedef struct _OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284, "RTL_OSVERSIONINFOEXW");
static_assert(offsetof(RTL_OSVERSIONINFOEXW, wServicePackMajor) == 276, "RTL_OSVERSIONINFOEXW layout");

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

#define NTDDI_VISTA 0x06000000
#define NTDDI_VISTASP1 0x06000100
#define NTDDI_WS08 0x06000100
#define NTDDI_VISTASP2 0x06000200
#define NTDDI_WIN7 0x06010000
#define NTDDI_WIN8 0x06020000
#define NTDDI_WINBLUE 0x06030000
#define NTDDI_WIN10 0x0A000000

// Fills the record from the running system. dwOSVersionInfoSize must be the size of one of the
// two records (else STATUS_INVALID_PARAMETER); the extended fields are filled for the larger.
NTSYSAPI NTSTATUS NTAPI RtlGetVersion(_Inout_ PRTL_OSVERSIONINFOW lpVersionInformation);
// TRUE when the running system is at least the given NTDDI version (major, minor, service pack).
NTSYSAPI BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(_In_ ULONG Version);

// ----- Time: 100 ns units since 1601-01-01 00:00:00 (Gregorian calendar). -----

typedef struct _TIME_FIELDS {
    CSHORT Year;         // 1601 ...
    CSHORT Month;        // 1 .. 12
    CSHORT Day;          // 1 .. 31
    CSHORT Hour;         // 0 .. 23
    CSHORT Minute;       // 0 .. 59
    CSHORT Second;       // 0 .. 59
    CSHORT Milliseconds; // 0 .. 999
    CSHORT Weekday;      // 0 (Sunday) .. 6 (Saturday)
} TIME_FIELDS, *PTIME_FIELDS;
static_assert(sizeof(TIME_FIELDS) == 16, "TIME_FIELDS");

// A negative time is taken as 0 (1601-01-01).
NTSYSAPI void NTAPI RtlTimeToTimeFields(_In_ PLARGE_INTEGER Time, _Out_ PTIME_FIELDS TimeFields);
// FALSE when a field is out of range (Weekday is ignored).
NTSYSAPI BOOLEAN NTAPI RtlTimeFieldsToTime(_In_ PTIME_FIELDS TimeFields, _Out_ PLARGE_INTEGER Time);
// FALSE when the time is before 1970 or beyond what 32 bits of seconds hold.
NTSYSAPI BOOLEAN NTAPI RtlTimeToSecondsSince1970(_In_ PLARGE_INTEGER Time, _Out_ PULONG ElapsedSeconds);
NTSYSAPI void NTAPI RtlSecondsSince1970ToTime(_In_ ULONG ElapsedSeconds, _Out_ PLARGE_INTEGER Time);

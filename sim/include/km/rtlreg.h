// Run-time library registry helpers: table-driven queries and one-call writes relative to the
// well-known roots. PASSIVE_LEVEL only.
#pragma once

#include "zw.h"

// RelativeTo: a root (the Path is appended to it), optionally marked optional, or a key handle.
#define RTL_REGISTRY_ABSOLUTE 0   // Path is a full path (\Registry\...)
#define RTL_REGISTRY_SERVICES 1   // \Registry\Machine\System\CurrentControlSet\Services
#define RTL_REGISTRY_CONTROL 2    // \Registry\Machine\System\CurrentControlSet\Control
#define RTL_REGISTRY_WINDOWS_NT 3 // \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion
#define RTL_REGISTRY_DEVICEMAP 4  // \Registry\Machine\Hardware\DeviceMap
#define RTL_REGISTRY_USER 5       // the current user's key (\Registry\User\.Default on this machine)
#define RTL_REGISTRY_MAXIMUM 6
#define RTL_REGISTRY_HANDLE 0x40000000   // Path is a HANDLE to an open key
#define RTL_REGISTRY_OPTIONAL 0x80000000 // the key may be missing: the call then does nothing

// Called by RtlQueryRegistryValues for each value an entry selects (and once for a NOVALUE entry).
// String values arrive NUL-terminated, their length counting the terminator.
typedef NTSTATUS NTAPI RTL_QUERY_REGISTRY_ROUTINE(_In_z_ PWSTR ValueName, _In_ ULONG ValueType,
                                                  _In_reads_bytes_opt_(ValueLength) PVOID ValueData,
                                                  _In_ ULONG ValueLength, _In_opt_ PVOID Context,
                                                  _In_opt_ PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType; // with RTL_QUERY_REGISTRY_TYPECHECK, the expected type sits in the high byte
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;
static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == 56, "RTL_QUERY_REGISTRY_TABLE");

// Table entry flags.
#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001   // Name is a subkey; the following entries read it
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002   // the following entries read the Path key again
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004 // a missing value fails the call
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008  // call the routine once, with no value
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010 // pass REG_EXPAND_SZ and REG_MULTI_SZ whole
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020   // store into EntryContext instead of calling a routine
#define RTL_QUERY_REGISTRY_DELETE 0x00000040   // delete the value once it has been read
#define RTL_QUERY_REGISTRY_NOSTRING 0x00000080
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100 // DIRECT: refuse a value of another type
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#define RTL_QUERY_REGISTRY_TYPECHECK_MASK (0xff << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)

// Walks the table; the table ends with an entry whose QueryRoutine and Name are both NULL.
// DIRECT stores: a string into the UNICODE_STRING at EntryContext (allocated from paged pool when
// its Buffer is NULL, which RtlFreeUnicodeString frees; else STATUS_BUFFER_TOO_SMALL when it does
// not fit MaximumLength); other data of at most 4 bytes straight into EntryContext; longer data
// after the LONG at EntryContext that gives the buffer's size (negative: data only; positive: the
// length and type as two ULONGs, then the data).
NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValues(_In_ ULONG RelativeTo, _In_ PCWSTR Path,
                                               _Inout_ PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                               _In_opt_ PVOID Context, _In_opt_ PVOID Environment);
// Creates the key's last component if it is missing (a missing parent fails), then sets the value.
NTSYSAPI NTSTATUS NTAPI RtlWriteRegistryValue(_In_ ULONG RelativeTo, _In_ PCWSTR Path, _In_z_ PCWSTR ValueName,
                                              _In_ ULONG ValueType,
                                              _In_reads_bytes_opt_(ValueLength) PVOID ValueData,
                                              _In_ ULONG ValueLength);
NTSYSAPI NTSTATUS NTAPI RtlDeleteRegistryValue(_In_ ULONG RelativeTo, _In_ PCWSTR Path, _In_z_ PCWSTR ValueName);
// STATUS_SUCCESS when the key exists.
NTSYSAPI NTSTATUS NTAPI RtlCheckRegistryKey(_In_ ULONG RelativeTo, _In_ PWSTR Path);
// Creates the key's last component (an existing key is success; a missing parent fails).
NTSYSAPI NTSTATUS NTAPI RtlCreateRegistryKey(_In_ ULONG RelativeTo, _In_ PWSTR Path);

// Zw routines for registry keys and files, with their access rights, options and records.
// Every routine here runs at PASSIVE_LEVEL and works on kernel handles closed by ZwClose.
#pragma once

#include "ke.h"
#include "iosb.h"
#include "ob.h"

// ---------------------------------------------------------------------------------------------
// Registry keys
// ---------------------------------------------------------------------------------------------

// Key access rights.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
// The two WOW64 bits lie outside KEY_ALL_ACCESS (0xF003F), so asking for full access does not
// select a registry view; a caller that wants one ORs the bit in as well.
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
// Works out as 0x20000 | 0x1 | 0x8 | 0x10 = 0x20019. Key masks strip SYNCHRONIZE because a key is
// not an object a thread waits on, unlike the file masks further down, which add it.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
// Same value as KEY_READ, so a granted mask cannot tell the two requests apart.
#define KEY_EXECUTE ((KEY_READ) & (~SYNCHRONIZE))
// The strip matters here: STANDARD_RIGHTS_ALL (0x1F0000) contains SYNCHRONIZE (0x100000), so
// without the final AND the result would be 0x1F003F instead of 0xF003F.
#define KEY_ALL_ACCESS                                                                                          \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS |    \
      KEY_NOTIFY | KEY_CREATE_LINK) &                                                                           \
     (~SYNCHRONIZE))
// Ties the composed masks to their binary values, so a change to a STANDARD_RIGHTS_ constant or to
// one of the KEY_ bits used above stops the build instead of silently altering access checks.
static_assert(KEY_READ == 0x20019 && KEY_WRITE == 0x20006 && KEY_ALL_ACCESS == 0xF003F, "key access masks");

// Key creation options.
#define REG_OPTION_RESERVED 0x00000000L
// Zero, so it cannot be tested with a bitwise AND; a key is non-volatile when REG_OPTION_VOLATILE
// is clear.
#define REG_OPTION_NON_VOLATILE 0x00000000L // kept across boots (the machine keeps it until reset)
#define REG_OPTION_VOLATILE 0x00000001L     // lost when the system restarts
#define REG_OPTION_CREATE_LINK 0x00000002L
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK 0x00000008L
// Mask of the defined option bits: 0x1 | 0x2 | 0x4 | 0x8 = 0xF. CreateOptions & ~REG_LEGAL_OPTION
// is nonzero when an undefined bit was passed, for example 0x10.
#define REG_LEGAL_OPTION                                                                                        \
    (REG_OPTION_RESERVED | REG_OPTION_NON_VOLATILE | REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK |            \
     REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK)

// ZwCreateKey dispositions.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// Value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// Another name for REG_DWORD with the same number, so a switch over value types can have a case
// for one of them but not both. The two REG_QWORD names below share 11 in the same way.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// Information classes come from callers unchecked: a fixed underlying type keeps any value defined.
typedef enum _KEY_INFORMATION_CLASS : int {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
    KeyNameInformation = 3,
    KeyCachedInformation = 4,
    KeyFlagsInformation = 5,
    KeyVirtualizationInformation = 6,
    KeyHandleTagsInformation = 7,
    // Takes the value 8, one past the last class, so a range check is Class < MaxKeyInfoClass.
    // Since the underlying type is int, such a check must also turn away negative values.
    MaxKeyInfoClass
} KEY_INFORMATION_CLASS;

// Header of a variable-length record: the name runs on past Name[1], so a record takes
// offsetof(Name) + NameLength bytes. An eight-character name is 16 bytes and needs 16 + 16 = 32.
// Adding NameLength to sizeof instead would count the tail padding and the first character too.
typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength; // bytes
    WCHAR Name[1];    // not NUL-terminated
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;
// The fields end at 18, but LARGE_INTEGER forces 8-byte alignment and rounds sizeof up to 24.
// Hence the fixed part to compare a buffer length with is the offset 16, not the size.
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16 && sizeof(KEY_BASIC_INFORMATION) == 24,
              "KEY_BASIC_INFORMATION");

// Holds two variable parts. The name starts at Name, while the class string has no member of its
// own and is reached by adding ClassOffset to the record's address.
typedef struct _KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset; // from the start of the record
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24, "KEY_NODE_INFORMATION");

// Describes the key's contents rather than its name, which makes it the record to query before
// enumerating: the counts bound the indexes and the Max fields size one buffer for all entries, as
// long as nobody changes the key in between.
typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    // Valid ZwEnumerateKey indexes run from 0 to SubKeys - 1; zero means the first call already
    // reports no more entries.
    ULONG SubKeys;
    // Sizes a basic record for any subkey: with MaxNameLen 40, offsetof(KEY_BASIC_INFORMATION,
    // Name) + 40 = 56 bytes. No terminator is included, so a caller that wants one must reserve
    // another WCHAR.
    ULONG MaxNameLen;   // bytes, longest subkey name
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen; // bytes
    // Together with MaxValueNameLen this bounds a KEY_VALUE_FULL_INFORMATION record, but the
    // alignment gap between name and data has to be allowed for as well.
    ULONG MaxValueDataLen; // bytes
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;
// One LARGE_INTEGER and nine ULONGs give 8 + 36 = 44 for Class; its single WCHAR ends at 46, and
// alignment rounds the size to 48.
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44 && sizeof(KEY_FULL_INFORMATION) == 48,
              "KEY_FULL_INFORMATION");

typedef struct _KEY_NAME_INFORMATION {
    ULONG NameLength; // bytes, the key's full path
    WCHAR Name[1];
} KEY_NAME_INFORMATION, *PKEY_NAME_INFORMATION;
static_assert(offsetof(KEY_NAME_INFORMATION, Name) == 4, "KEY_NAME_INFORMATION");

// Each class selects a different record layout, so the class passed to a query must match the
// structure the buffer is read as.
typedef enum _KEY_VALUE_INFORMATION_CLASS : int {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
    KeyValueFullInformationAlign64 = 3,
    KeyValuePartialInformationAlign64 = 4,
    MaxKeyValueInfoClass
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength; // bytes
    WCHAR Name[1];    // not NUL-terminated
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12 && sizeof(KEY_VALUE_BASIC_INFORMATION) == 16,
              "KEY_VALUE_BASIC_INFORMATION");

// Carries both name and data. With a 10-byte name, the name ends at 20 + 10 = 30, the data is
// aligned up to DataOffset 32, and 6 bytes of data make a 38-byte record. Use DataOffset to find
// the data rather than adding NameLength to Name, which would give 30 here.
typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset; // from the start of the record; the data follows the name, ULONG-aligned
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20 && sizeof(KEY_VALUE_FULL_INFORMATION) == 24,
              "KEY_VALUE_FULL_INFORMATION");

// Leaves out the name, which the caller of ZwQueryValueKey already has. A REG_DWORD needs 12 + 4 =
// 16 bytes, exactly sizeof this structure, so one on the stack can receive it; longer data needs a
// larger buffer. Check Type and DataLength before reading Data as a number or a string.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12 && sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16,
              "KEY_VALUE_PARTIAL_INFORMATION");

// Without TitleIndex the data starts at offset 8 instead of 12, so in an 8-byte aligned buffer a
// REG_QWORD can be read in place. The record is then 8 + 8 = 16 bytes.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION_ALIGN64 {
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, *PKEY_VALUE_PARTIAL_INFORMATION_ALIGN64;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Data) == 8, "KEY_VALUE_PARTIAL_INFORMATION_ALIGN64");

// Opens or creates one key: only the last component of the name may be new. Disposition says which.
NTSYSAPI NTSTATUS NTAPI ZwCreateKey(_Out_ PHANDLE KeyHandle, _In_ ACCESS_MASK DesiredAccess,
                                    _In_ POBJECT_ATTRIBUTES ObjectAttributes, _Reserved_ ULONG TitleIndex,
                                    _In_opt_ PUNICODE_STRING Class, _In_ ULONG CreateOptions,
                                    _Out_opt_ PULONG Disposition);
// Has no Disposition or CreateOptions because it does not create: a missing key is a failure here,
// where ZwCreateKey could add the last component.
NTSYSAPI NTSTATUS NTAPI ZwOpenKey(_Out_ PHANDLE KeyHandle, _In_ ACCESS_MASK DesiredAccess,
                                  _In_ POBJECT_ATTRIBUTES ObjectAttributes);
// Deletes a key that has no subkeys; handles still open on it then fail with STATUS_KEY_DELETED.
NTSYSAPI NTSTATUS NTAPI ZwDeleteKey(_In_ HANDLE KeyHandle);
NTSYSAPI NTSTATUS NTAPI ZwFlushKey(_In_ HANDLE KeyHandle);
// KeyInformation may be NULL but ResultLength may not, so a caller can ask for the size first,
// allocate, and query again. The key can grow between the two calls, so the second status needs
// checking too.
NTSYSAPI NTSTATUS NTAPI ZwQueryKey(_In_ HANDLE KeyHandle, _In_ KEY_INFORMATION_CLASS KeyInformationClass,
                                   _Out_writes_bytes_opt_(Length) PVOID KeyInformation, _In_ ULONG Length,
                                   _Out_ PULONG ResultLength);
// Subkeys are enumerated in name order (case-insensitive); STATUS_NO_MORE_ENTRIES past the last.
NTSYSAPI NTSTATUS NTAPI ZwEnumerateKey(_In_ HANDLE KeyHandle, _In_ ULONG Index,
                                       _In_ KEY_INFORMATION_CLASS KeyInformationClass,
                                       _Out_writes_bytes_opt_(Length) PVOID KeyInformation, _In_ ULONG Length,
                                       _Out_ PULONG ResultLength);
// Stores exactly DataSize bytes (a REG_SZ is not given a terminator it was not passed).
NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(_In_ HANDLE KeyHandle, _In_ PUNICODE_STRING ValueName,
                                      _In_opt_ ULONG TitleIndex, _In_ ULONG Type,
                                      _In_reads_bytes_opt_(DataSize) PVOID Data, _In_ ULONG DataSize);
// A buffer shorter than the record's fixed part: STATUS_BUFFER_TOO_SMALL. Long enough for the fixed
// part but not the rest: the fixed part is filled and STATUS_BUFFER_OVERFLOW returned. Either way
// ResultLength is the size the whole record needs.
NTSYSAPI NTSTATUS NTAPI ZwQueryValueKey(_In_ HANDLE KeyHandle, _In_ PUNICODE_STRING ValueName,
                                        _In_ KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        _Out_writes_bytes_opt_(Length) PVOID KeyValueInformation,
                                        _In_ ULONG Length, _Out_ PULONG ResultLength);
// Values are enumerated in the order they were first set; STATUS_NO_MORE_ENTRIES past the last.
NTSYSAPI NTSTATUS NTAPI ZwEnumerateValueKey(_In_ HANDLE KeyHandle, _In_ ULONG Index,
                                            _In_ KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            _Out_writes_bytes_opt_(Length) PVOID KeyValueInformation,
                                            _In_ ULONG Length, _Out_ PULONG ResultLength);
// Enumeration indexes are positions, not stable identifiers: deleting the value at index 0 moves
// the next one into its place, so a loop that deletes while counting upwards skips entries.
NTSYSAPI NTSTATUS NTAPI ZwDeleteValueKey(_In_ HANDLE KeyHandle, _In_ PUNICODE_STRING ValueName);

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------

// File access rights.
#define FILE_READ_DATA 0x0001
// From here to FILE_TRAVERSE some bits have two names, one for files and one for directories. The
// number is the same, so its meaning depends on what the handle refers to.
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ADD_FILE 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_ADD_SUBDIRECTORY 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_TRAVERSE 0x0020
#define FILE_DELETE_CHILD 0x0040
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
// 0x1FF covers the nine specific bits from FILE_READ_DATA to FILE_WRITE_ATTRIBUTES; with 0xF0000
// and SYNCHRONIZE (0x100000) that makes 0x1F01FF.
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
// Works out as 0x20000 | 0x1 | 0x80 | 0x8 | 0x100000 = 0x120089. SYNCHRONIZE is included because
// file handles can be waited on and synchronous opens require it.
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE                                                                                      \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA |      \
     SYNCHRONIZE)
// Equals 0x1200A0, a value the assertion below does not cover.
#define FILE_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)
static_assert(FILE_GENERIC_READ == 0x120089 && FILE_GENERIC_WRITE == 0x120116 && FILE_ALL_ACCESS == 0x1F01FF,
              "file access masks");

// Share modes.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
// Union of the three share bits. A ShareAccess of 0 is also valid and means exclusive use.
#define FILE_SHARE_VALID_FLAGS 0x00000007

// File attributes.
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
// Stands for the absence of other attributes, so it has meaning when used alone.
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100

// Create dispositions.
#define FILE_SUPERSEDE 0x00000000
// Dispositions are consecutive numbers, not flags: FILE_OPEN_IF (3) equals FILE_OPEN | FILE_CREATE
// by coincidence of bits, so compare with == rather than masking.
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
// Highest valid disposition, inclusive: the range check is > FILE_MAXIMUM_DISPOSITION, unlike the
// Max members of the key enumerations, which are one past the end.
#define FILE_MAXIMUM_DISPOSITION 0x00000005

// Create options.
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
// Either this or FILE_SYNCHRONOUS_IO_ALERT makes the handle synchronous, with a current position
// that a NULL ByteOffset can use. They exclude each other and need SYNCHRONIZE in DesiredAccess.
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
// Contradicts FILE_DIRECTORY_FILE, so a request should carry at most one of the two; with neither,
// the open accepts a file or a directory.
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_CREATE_TREE_CONNECTION 0x00000080
#define FILE_COMPLETE_IF_OPLOCKED 0x00000100
#define FILE_NO_EA_KNOWLEDGE 0x00000200
#define FILE_OPEN_REMOTE_INSTANCE 0x00000400
#define FILE_RANDOM_ACCESS 0x00000800
#define FILE_DELETE_ON_CLOSE 0x00001000
#define FILE_OPEN_BY_FILE_ID 0x00002000
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000
#define FILE_NO_COMPRESSION 0x00008000
#define FILE_RESERVE_OPFILTER 0x00100000
#define FILE_OPEN_REPARSE_POINT 0x00200000
#define FILE_OPEN_NO_RECALL 0x00400000
#define FILE_OPEN_FOR_FREE_SPACE_QUERY 0x00800000
// Covers the low 24 bits, including 0x00010000 to 0x00080000, which have no name above. Passing
// this mask therefore does not prove that every bit set is a named option.
#define FILE_VALID_OPTION_FLAGS 0x00FFFFFF

// IoStatusBlock->Information after a create.
#define FILE_SUPERSEDED 0x00000000
// Outcomes are numbered apart from dispositions: FILE_OVERWRITTEN is 3 while FILE_OVERWRITE is 4.
// An open with FILE_OPEN_IF, for instance, reports FILE_OPENED or FILE_CREATED. Since
// FILE_SUPERSEDED is 0, a zeroed status block looks like a result, so test the returned status
// first.
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// ByteOffset values for reads and writes: the handle's current position, or the end of the file.
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffe
// Goes in LowPart with HighPart set to -1, making the 64-bit offset -1 (-2 for the current
// position). With HighPart 0 the same low part is an ordinary offset just under 4 GiB.
#define FILE_WRITE_TO_END_OF_FILE 0xffffffff

// Numbering starts at 1, so a zeroed class names nothing, and 21 to 75 have no enumerators here; a
// switch over the class needs a default branch.
typedef enum _FILE_INFORMATION_CLASS : int {
    FileDirectoryInformation = 1,
    FileFullDirectoryInformation = 2,
    FileBothDirectoryInformation = 3,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileInternalInformation = 6,
    FileEaInformation = 7,
    FileAccessInformation = 8,
    FileNameInformation = 9,
    FileRenameInformation = 10,
    FileLinkInformation = 11,
    FileNamesInformation = 12,
    FileDispositionInformation = 13,
    FilePositionInformation = 14,
    FileFullEaInformation = 15,
    FileModeInformation = 16,
    FileAlignmentInformation = 17,
    FileAllInformation = 18,
    FileAllocationInformation = 19,
    FileEndOfFileInformation = 20,
    FileMaximumInformation = 76
} FILE_INFORMATION_CLASS, *PFILE_INFORMATION_CLASS;

// The fields take 8 + 8 + 4 + 1 + 1 = 22 bytes and are padded to 24. EndOfFile is the length in
// bytes to use when sizing a read; AllocationSize is the space reserved on disk and can differ.
typedef struct _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24, "FILE_STANDARD_INFORMATION");

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8, "FILE_POSITION_INFORMATION");

// Same layout and size as FILE_POSITION_INFORMATION, so neither the compiler nor a length check
// notices a mix-up; the class passed to ZwSetInformationFile decides whether the 8 bytes move the
// position or change the file's length.
typedef struct _FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;
static_assert(sizeof(FILE_END_OF_FILE_INFORMATION) == 8, "FILE_END_OF_FILE_INFORMATION");

// Called when an asynchronous read or write completes (the machine's files complete synchronously).
typedef void(NTAPI* PIO_APC_ROUTINE)(_In_ PVOID ApcContext, _In_ PIO_STATUS_BLOCK IoStatusBlock, _In_ ULONG Reserved);

// Creates or opens a file on the system volume (\??\C:\..., \DosDevices\C:\..., \SystemRoot\...,
// \Device\HarddiskVolume1\...). IoStatusBlock->Information says what was done (FILE_CREATED, ...).
NTSYSAPI NTSTATUS NTAPI ZwCreateFile(_Out_ PHANDLE FileHandle, _In_ ACCESS_MASK DesiredAccess,
                                     _In_ POBJECT_ATTRIBUTES ObjectAttributes,
                                     _Out_ PIO_STATUS_BLOCK IoStatusBlock, _In_opt_ PLARGE_INTEGER AllocationSize,
                                     _In_ ULONG FileAttributes, _In_ ULONG ShareAccess,
                                     _In_ ULONG CreateDisposition, _In_ ULONG CreateOptions,
                                     _In_reads_bytes_opt_(EaLength) PVOID EaBuffer, _In_ ULONG EaLength);
// Takes no disposition, attributes or allocation size: it opens an existing file, as ZwCreateFile
// does with FILE_OPEN.
NTSYSAPI NTSTATUS NTAPI ZwOpenFile(_Out_ PHANDLE FileHandle, _In_ ACCESS_MASK DesiredAccess,
                                   _In_ POBJECT_ATTRIBUTES ObjectAttributes, _Out_ PIO_STATUS_BLOCK IoStatusBlock,
                                   _In_ ULONG ShareAccess, _In_ ULONG OpenOptions);
// ByteOffset NULL: at the handle's current position (synchronous handles). Reading at or past the
// end returns STATUS_END_OF_FILE.
NTSYSAPI NTSTATUS NTAPI ZwReadFile(_In_ HANDLE FileHandle, _In_opt_ HANDLE Event, _In_opt_ PIO_APC_ROUTINE ApcRoutine,
                                   _In_opt_ PVOID ApcContext, _Out_ PIO_STATUS_BLOCK IoStatusBlock,
                                   _Out_writes_bytes_(Length) PVOID Buffer, _In_ ULONG Length,
                                   _In_opt_ PLARGE_INTEGER ByteOffset, _In_opt_ PULONG Key);
// ByteOffset can also hold the two special values above, for the current position or the end of
// the file. On success IoStatusBlock->Information holds the number of bytes written.
NTSYSAPI NTSTATUS NTAPI ZwWriteFile(_In_ HANDLE FileHandle, _In_opt_ HANDLE Event,
                                    _In_opt_ PIO_APC_ROUTINE ApcRoutine, _In_opt_ PVOID ApcContext,
                                    _Out_ PIO_STATUS_BLOCK IoStatusBlock, _In_reads_bytes_(Length) PVOID Buffer,
                                    _In_ ULONG Length, _In_opt_ PLARGE_INTEGER ByteOffset, _In_opt_ PULONG Key);
// The class comes last, after buffer and length, whereas ZwQueryKey takes it before the buffer.
NTSYSAPI NTSTATUS NTAPI ZwQueryInformationFile(_In_ HANDLE FileHandle, _Out_ PIO_STATUS_BLOCK IoStatusBlock,
                                               _Out_writes_bytes_(Length) PVOID FileInformation, _In_ ULONG Length,
                                               _In_ FILE_INFORMATION_CLASS FileInformationClass);
NTSYSAPI NTSTATUS NTAPI ZwSetInformationFile(_In_ HANDLE FileHandle, _Out_ PIO_STATUS_BLOCK IoStatusBlock,
                                             _In_reads_bytes_(Length) PVOID FileInformation, _In_ ULONG Length,
                                             _In_ FILE_INFORMATION_CLASS FileInformationClass);
NTSYSAPI NTSTATUS NTAPI ZwFlushBuffersFile(_In_ HANDLE FileHandle, _Out_ PIO_STATUS_BLOCK IoStatusBlock);

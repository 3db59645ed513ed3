// Base types of the 64-bit kernel-mode platform: sizes are those of 64-bit Windows (LLP64), so
// ULONG is 32 bits and WCHAR 16 bits on every host.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "sal.h"

#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define NTHALAPI
#define FASTCALL
// The attribute spelling here and in FORCEINLINE is that of GCC and Clang, so a compiler without
// these extensions needs other definitions.
#define DECLSPEC_NOINLINE __attribute__((noinline))
#define DECLSPEC_NORETURN [[noreturn]]
#define DECLSPEC_ALIGN(x) alignas(x)
#define FORCEINLINE inline __attribute__((always_inline))
#define CONST const
#define VOID void
#define EXTERN_C extern "C"

typedef void* PVOID;
typedef const void* PCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;

typedef char CHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
// Built on uint32_t because unsigned long is 64 bits on LP64 hosts, which would change the layout
// of the structures that use ULONG.
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int32_t LONG32;
typedef uint32_t ULONG32;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
// char16_t keeps the 16-bit width and matches u"..." literals. L"..." literals are made of
// wchar_t, a distinct type, and do not convert to PCWSTR.
typedef char16_t WCHAR;
// One byte, unlike the four-byte BOOL. Storing a flag test such as x & 0x100 here keeps only the
// low byte and gives 0, so compare with zero first.
typedef UCHAR BOOLEAN;
typedef int32_t BOOL;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR DWORD_PTR;
typedef ULONG_PTR KAFFINITY;
// Signed on purpose: the top bit marks warnings and errors, which lets NT_SUCCESS test the sign.
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
typedef ULONG LOGICAL;
typedef LONG KPRIORITY;

typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef CHAR* PSZ;
typedef const CHAR* PCSTR;
typedef const CHAR* PCSZ;
typedef CHAR CCHAR;
typedef UCHAR* PUCHAR;
typedef SHORT* PSHORT;
typedef USHORT* PUSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG64* PULONG64;
typedef LONG64* PLONG64;
typedef DWORD* PDWORD;
typedef BYTE* PBYTE;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWCH;
typedef WCHAR* PWCH;
typedef const CHAR* PCCH;
typedef BOOLEAN* PBOOLEAN;
typedef SIZE_T* PSIZE_T;
typedef ULONG_PTR* PULONG_PTR;
typedef LONG_PTR* PLONG_PTR;
typedef NTSTATUS* PNTSTATUS;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CCHAR KPROCESSOR_MODE;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL nullptr
#endif

#define MAXUCHAR 0xff
#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffffu
#define MAXLONG 0x7fffffff
// Written as a subtraction because the literal 0x80000000 has an unsigned type and would not be
// negative.
#define MINLONG (-MAXLONG - 1)
#define MAXLONGLONG 0x7fffffffffffffffLL
#define MAXULONG_PTR (~(ULONG_PTR)0)

// True for success and informational codes, not for zero alone: 0x00000103 passes, while the
// warning 0x80000005 and the error 0xC0000001 are negative and fail.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// Bits 30 and 31 hold the severity. The cast to ULONG makes the shift bring in zeros; 0xC0000001
// >> 30 gives 3, which NT_ERROR matches.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define ARGUMENT_PRESENT(ArgumentPointer) ((CHAR*)((ULONG_PTR)(ArgumentPointer)) != (CHAR*)NULL)
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// The operand of sizeof is not evaluated, so the null pointer is never dereferenced.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Gives the bytes from the start of the type to the end of the field, without later padding. For
// MaximumLength in UNICODE_STRING this is 2 + 2 = 4.
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
// Works on real arrays. Given a pointer it divides the pointer's size by the element's size, so a
// PWSTR would yield 8 / 2 = 4 whatever it points at.
#define RTL_NUMBER_OF(A) (sizeof(A) / sizeof((A)[0]))
#define ARRAYSIZE(A) RTL_NUMBER_OF(A)
#define C_ASSERT(e) static_assert(e, #e)
// Steps back from a field's address to the record that embeds it. The PCHAR cast makes the
// subtraction count bytes, and the result is meaningful only if address really points at that
// field of that type.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address) - offsetof(type, field)))
// The mask works only when alignment is a power of two: 0x1234 by 0x1000 gives 0x1000.
#define ALIGN_DOWN_BY(length, alignment) ((ULONG_PTR)(length) & ~((ULONG_PTR)(alignment) - 1))
// Adds alignment - 1 before rounding down, so an aligned value stays as it is: 0x1234 by 0x1000
// becomes 0x2233, then 0x2000. A length within alignment - 1 of the top of the range wraps to 0.
#define ALIGN_UP_BY(length, alignment) (ALIGN_DOWN_BY(((ULONG_PTR)(length) + (alignment) - 1), alignment))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
// The first argument becomes the low byte: MAKEWORD(0x34, 0x12) is 0x1234. MAKELONG orders its
// 16-bit halves the same way.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
#ifndef NOMINMAX // the machine's own code uses the standard library, which these would break
// The chosen argument is evaluated twice, here and in max, so arguments with side effects such as
// i++ must not be passed.
#define min(a, b) (((a) < (b)) ? (a) : (b))
#define max(a, b) (((a) > (b)) ? (a) : (b))
#endif

#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
// Accepts overlapping ranges, which RtlCopyMemory does not because it maps to memcpy.
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// Length comes before Fill, the reverse of memset, so the arguments are swapped in the expansion.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// Yields true on equality, the opposite sense of memcmp. A Length of 0 compares equal.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
#define RtlSecureZeroMemory(Destination, Length) memset((Destination), 0, (Length))

// The halves overlay QuadPart, low half first as on a little-endian machine: 0x100000002 reads as
// HighPart 1 and LowPart 2. Only HighPart carries the sign, so -1 has LowPart 0xffffffff and
// HighPart -1.
typedef union _LARGE_INTEGER {
    struct
    {
        ULONG LowPart;
        LONG HighPart;
    };
    struct
    {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct
    {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct
    {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// A link embedded in a larger record. Flink and Blink point at other links, not at the start of
// their records; CONTAINING_RECORD gets from one to the other.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY, *PRLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes, without a terminator
    USHORT MaximumLength; // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING, OEM_STRING, *POEM_STRING;
typedef const STRING* PCANSI_STRING;
typedef const STRING* PCSTRING;

// A counted-string literal: RTL_CONSTANT_STRING(u"\\Device\\X").
template <class T, size_t N>
constexpr T* RtlpUnconstLiteral(const T (&s)[N]) { return const_cast<T*>(s); }
// sizeof counts the terminator, so Length leaves it out and MaximumLength includes it: u"AB" gives
// 4 and 6. Buffer points at the literal itself with const cast away, so the text must not be
// written through it.
#define RTL_CONSTANT_STRING(s) {(USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), RtlpUnconstLiteral(s)}
#define DECLARE_CONST_UNICODE_STRING(n, s) const UNICODE_STRING n = RTL_CONSTANT_STRING(s)
// Expands to two declarations, so it cannot be the sole statement of an if. With z = 16 the string
// starts empty with MaximumLength 32. A local buffer ends with its scope, and so must every use of
// the string. Above 32767 characters the byte size no longer fits a USHORT.
#define DECLARE_UNICODE_STRING_SIZE(n, z) \
    WCHAR n##_buffer[z];                  \
    UNICODE_STRING n = {0, (USHORT)((z) * sizeof(WCHAR)), n##_buffer}

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID, *LPGUID;
typedef const GUID* PCGUID;
typedef const GUID* LPCGUID;
// inline lets several source files include the same definition without a duplicate symbol at link
// time.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
// A bytewise compare is valid because the fields fill the 16 bytes (4 + 2 + 2 + 8) with no padding
// between them.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    struct _UNICODE_STRING* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

// Sets all six fields, so the structure needs no clearing first. The name and descriptor are
// stored as pointers and must outlive its use. p is expanded six times and should have no side
// effects; the do/while (0) makes the macro one statement, usable in an unbraced if/else.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do                                            \
    {                                             \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;

#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)

static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2, "LLP64 sizes");
// Other definitions here rely on this, for example the pointer arithmetic done in ULONG_PTR, so a
// 32-bit build stops at this point.
static_assert(sizeof(PVOID) == 8 && sizeof(ULONG_PTR) == 8, "64-bit pointers");
static_assert(sizeof(LIST_ENTRY) == 16 && sizeof(LARGE_INTEGER) == 8, "base record sizes");

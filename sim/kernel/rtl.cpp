// Run-time library strings: counted-string initialisation, copy, append, comparison and case,
// the 1252 ANSI code page, integer text and GUID text. No routine reads a source beyond its
// Length; allocating routines take paged pool with the string tag.
#include <wdm.h>

#include "sim/kernel/not_traced.h"

namespace {

// Pool tag passed by AllocateString, the one place in this code that allocates. The free routines
// release without naming it.
constexpr ULONG kStringTag = 'rtsU';
// The largest even value a USHORT holds, so a byte count capped here still ends on a whole WCHAR.
constexpr USHORT kMaxUnicodeBytes = UNICODE_STRING_MAX_BYTES; // 65534
constexpr USHORT kMaxAnsiBytes = MAXUSHORT;

// Code page 1252: 0x80..0x9F carry typographic characters; the five bytes the code page leaves
// undefined map to the C1 controls of the same value, so every byte survives a round trip.
// Every other byte is its Latin-1 code point.
constexpr WCHAR kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98..9F
};
// Stands in for a character with no byte in the code page, so a conversion never fails on its text
// but cannot be reversed for that character.
constexpr CHAR kUnmappable = '?';

// The code page's per-character mapping runs on every conversion: untraced in the fuzz build.
SIM_NOT_TRACED_BEGIN

constexpr WCHAR kHighestMapped = 0x2122; // the highest code point the code page holds

// The inverse of WideToAnsi for all 256 bytes: 0x80 becomes 0x20AC through the table, while 0xE9
// stays 0xE9.
WCHAR AnsiToWide(CHAR c)
{
    // CHAR may be signed, and a byte such as 0x80 would then be negative, failing the range test
    // and widening to 0xFF80.
    UCHAR b = (UCHAR)c;
    return (b >= 0x80 && b <= 0x9F) ? kHighControls[b - 0x80] : (WCHAR)b;
}

// Tries the cheap ranges first and searches the table only for what is left. 0x20AC is found at
// index 0 and gives 0x80; 0x0100 is in no range or slot and gives the question mark.
CHAR WideToAnsi(WCHAR w)
{
    if (w < 0x80 || (w >= 0xA0 && w <= 0xFF))
        return (CHAR)w;
    // Spares the 32-step search for scripts that lie wholly above the table's highest entry.
    if (w > kHighestMapped)
        return kUnmappable;
    for (int i = 0; i < 32; ++i)
        if (kHighControls[i] == w)
            return (CHAR)(0x80 + i);
    return kUnmappable;
}

SIM_NOT_TRACED_END

// Case mapping and comparison run per character on every name lookup: the fuzz build traces
// none of it (see not_traced.h).
SIM_NOT_TRACED_BEGIN

// Simple case mapping for the scripts a device or registry name may use: Latin-1, Latin
// Extended-A, Greek, Cyrillic and the full-width Latin letters. Other characters map to
// themselves.
constexpr WCHAR MapUpper(WCHAR c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? (WCHAR)(c - 0x20) : c;
    // 0xF7 is the division sign, which sits among the small letters but has no case. 0xDF has no
    // single-character capital and falls through unchanged.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return (WCHAR)(c - 0x20);
    // The capital of 0xFF lies outside Latin-1, so the fixed offset of 0x20 cannot reach it.
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x100 && c <= 0x17F)
    {
        // Pairs: upper case on even code points, except 0x139..0x148 and 0x179..0x17E (odd).
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c % 2 == 0) ? (WCHAR)(c - 1) : c;
        // The dotless i would otherwise follow the pair rule to 0x130, the dotted capital I, which
        // is a different letter.
        if (c == 0x131)
            return u'I';
        // These have no partner in the block. Without this line the pair rule would turn 0x149
        // into 0x148 and 0x17F into 0x17E, making unrelated names compare equal.
        if (c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        return (c % 2 == 1) ? (WCHAR)(c - 1) : c;
    }
    // 0x3C2, the final sigma, is left alone because 0x20 below it is 0x3A2, which is no letter. It
    // therefore does not compare equal to the ordinary sigma 0x3C3.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2)
        return (WCHAR)(c - 0x20);
    if (c >= 0x430 && c <= 0x44F)
        return (WCHAR)(c - 0x20);
    // This Cyrillic row has its capitals 0x50 below, not 0x20: 0x451 maps to 0x401.
    if (c >= 0x450 && c <= 0x45F)
        return (WCHAR)(c - 0x50);
    // Here capitals are even and small letters odd, so 0x461 maps to 0x460. The gap from 0x482 to
    // 0x489 holds signs and combining marks without case.
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF))
        return (c % 2 == 1) ? (WCHAR)(c - 1) : c;
    if (c >= 0xFF41 && c <= 0xFF5A)
        return (WCHAR)(c - 0x20);
    return c;
}

// Below the table's end a character's capital is looked up (names are mostly ASCII and Latin);
// the table is MapUpper's own result, made at compile time.
constexpr size_t kUpperTableSize = 0x500;
// Wraps the array because a function cannot return a bare one, and MakeUpperTable has to return
// it.
struct UpperTable
{
    WCHAR capital[kUpperTableSize];
};
constexpr UpperTable MakeUpperTable()
{
    // The empty initialiser matters: a constant expression may not read or, before C++20, even
    // declare uninitialised storage.
    UpperTable table = {};
    for (size_t c = 0; c < kUpperTableSize; ++c)
        table.capital[c] = MapUpper((WCHAR)c);
    return table;
}
constexpr UpperTable kUpper = MakeUpperTable();
static_assert(kUpper.capital[u'a'] == u'A' && kUpper.capital[0xFF] == 0x178 && kUpper.capital[0x44F] == 0x42F);

// The one upper-case mapping behind comparison, prefix tests and upcasing, so these agree on which
// characters match. Characters from 0x500 up, such as the full-width letters, take the MapUpper
// path.
inline WCHAR Upcase(WCHAR c) { return c < kUpperTableSize ? kUpper.capital[c] : MapUpper(c); }

// Mirrors MapUpper range by range, and a script added to one needs adding to the other. The two
// are not exact inverses: 0x131 goes up to I, which comes down as a plain i.
WCHAR Downcase(WCHAR c)
{
    if (c < 0x80)
        return (c >= u'A' && c <= u'Z') ? (WCHAR)(c + 0x20) : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return (WCHAR)(c + 0x20);
    // Must come before the Latin Extended-A block, where the even 0x178 would count as a capital
    // and become 0x179.
    if (c == 0x178)
        return 0xFF;
    if (c >= 0x100 && c <= 0x17F)
    {
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c % 2 == 1) ? (WCHAR)(c + 1) : c;
        if (c == 0x130)
            return u'i';
        // 0x138 is even but no capital; the pair rule below would move it to 0x139.
        if (c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        return (c % 2 == 0) ? (WCHAR)(c + 1) : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
        return (WCHAR)(c + 0x20);
    if (c >= 0x410 && c <= 0x42F)
        return (WCHAR)(c + 0x20);
    if (c >= 0x400 && c <= 0x40F)
        return (WCHAR)(c + 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF))
        return (c % 2 == 0) ? (WCHAR)(c + 1) : c;
    if (c >= 0xFF21 && c <= 0xFF3A)
        return (WCHAR)(c + 0x20);
    return c;
}

SIM_NOT_TRACED_END

size_t WideLength(PCWSTR s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

PVOID AllocateString(SIZE_T bytes) { return ExAllocatePoolWithTag(PagedPool, bytes, kStringTag); }

// Shared by the upcase and downcase routines, with map choosing the direction. Each result unit
// depends on the source unit at the same index alone, so without allocation dest and src may be
// the same string. On failure dest is left as it was.
NTSTATUS ChangeCase(PUNICODE_STRING dest, PCUNICODE_STRING src, BOOLEAN allocate, WCHAR (*map)(WCHAR))
{
    // Drops a stray odd byte, so a Length of 5 is handled as two characters and the result has an
    // even Length.
    USHORT length = src->Length & (USHORT)~1u;
    if (allocate)
    {
        // An empty source still gets a one-character block, so the pool is never asked for zero
        // bytes and dest ends up with a buffer to free.
        auto* buffer = (PWCH)AllocateString(length ? length : sizeof(WCHAR));
        if (!buffer)
            return STATUS_NO_MEMORY;
        for (USHORT i = 0; i < length / sizeof(WCHAR); ++i)
            buffer[i] = map(src->Buffer[i]);
        dest->Buffer = buffer;
        // The block holds the text and no terminator, so the caller must go by Length and not
        // treat Buffer as a C string.
        dest->MaximumLength = length;
    }
    else
    {
        if (length > dest->MaximumLength)
            return STATUS_BUFFER_OVERFLOW;
        for (USHORT i = 0; i < length / sizeof(WCHAR); ++i)
            dest->Buffer[i] = map(src->Buffer[i]);
    }
    dest->Length = length;
    return STATUS_SUCCESS;
}

// Covers every letter and not just A to F, leaving the caller to reject a digit too large for its
// base: g gives 16, which fails even in base 16. The 99 for other characters is above any base in
// use.
int DigitValue(ULONG c)
{
    if (c >= '0' && c <= '9')
        return (int)(c - '0');
    if (c >= 'a' && c <= 'z')
        return (int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z')
        return (int)(c - 'A' + 10);
    return 99;
}

bool ValidBase(ULONG base) { return base == 2 || base == 8 || base == 10 || base == 16; }

// The parse shared by the wide and the narrow text-to-integer routines; at(i) is the i-th
// character, count how many there are.
template <class At>
NTSTATUS ParseInteger(At at, size_t count, ULONG base, PULONG value)
{
    // Skips every character up to and including the space, so tabs, line ends and NULs before the
    // number are passed over too.
    size_t i = 0;
    while (i < count && at(i) <= ' ')
        ++i;
    bool negative = false;
    // One sign at most is taken, and it must touch the digits: "- 5" stops at the space and yields
    // 0.
    if (i < count && (at(i) == '+' || at(i) == '-'))
        negative = at(i++) == '-';
    if (base == 0)
    {
        base = 10;
        // Prefixes count only when the caller passes base 0, and only in lower case. With base 16
        // given, "0x1F" stops at the x and yields 0.
        if (i + 1 < count && at(i) == '0')
        {
            switch (at(i + 1))
            {
            case 'x': base = 16; i += 2; break;
            case 'o': base = 8; i += 2; break;
            case 'b': base = 2; i += 2; break;
            default: break;
            }
        }
    }
    else if (!ValidBase(base))
        return STATUS_INVALID_PARAMETER;
    if (!value)
        return STATUS_ACCESS_VIOLATION;

    ULONG result = 0;
    // Stops at the first character that is no digit of the base and still succeeds: "12ab" in base
    // 10 gives 12, and text without digits gives 0. There is no overflow check, so the result
    // wraps modulo 2^32: "4294967297" gives 1.
    for (; i < count; ++i)
    {
        int digit = DigitValue(at(i));
        if (digit >= (int)base)
            break;
        result = result * base + (ULONG)digit;
    }
    *value = negative ? (ULONG)(0u - result) : result;
    return STATUS_SUCCESS;
}

// Digits of value in base, most significant first, into a 33-byte buffer; returns the count.
ULONG FormatInteger(ULONG value, ULONG base, CHAR (&digits)[33])
{
    CHAR reversed[33];
    ULONG n = 0;
    // The body runs before the test so that zero yields the one digit "0". For 255 in base 16 it
    // collects F and F, least significant first, and the loop below reverses them.
    do
    {
        ULONG d = value % base;
        reversed[n++] = (CHAR)(d < 10 ? '0' + d : 'A' + d - 10);
        value /= base;
    } while (value);
    for (ULONG i = 0; i < n; ++i)
        digits[i] = reversed[n - 1 - i];
    digits[n] = 0;
    return n;
}

constexpr WCHAR kHexDigits[] = u"0123456789ABCDEF";
// Braces, four hyphens and 32 digits, without the terminator. Both GUID routines rely on it for
// their sizes.
constexpr size_t kGuidChars = 38; // {8-4-4-4-12}

} // namespace

// ----- Initialisation -----

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    DestinationString->Buffer = (PWSTR)SourceString;
    if (!SourceString)
    {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
    // Keeps both lengths within a USHORT: longer text is cut to 65532 bytes, which leaves
    // MaximumLength at 65534 with the terminator's place counted.
    if (bytes > kMaxUnicodeBytes - sizeof(WCHAR))
        bytes = kMaxUnicodeBytes - sizeof(WCHAR);
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString)
{
    DestinationString->Buffer = (PCHAR)SourceString;
    if (!SourceString)
    {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = strlen(SourceString);
    // Same reasoning in single bytes: at most 65534 characters, so that MaximumLength can reach
    // 65535 without wrapping to 0.
    if (bytes > kMaxAnsiBytes - 1u)
        bytes = kMaxAnsiBytes - 1u;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + 1);
}

void RtlInitString(PSTRING DestinationString, PCSZ SourceString) { RtlInitAnsiString(DestinationString, SourceString); }

// ----- Copy and append -----

void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!SourceString)
    {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                       : DestinationString->MaximumLength;
    // Avoids half a character when MaximumLength is odd: 8 source bytes into a maximum of 5 copy
    // 4.
    n &= (USHORT)~1u;
    memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    // The terminator is a courtesy when there is room. A string that fills its buffer gets none.
    if (n + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

// All or nothing, unlike the copy above: text that does not fit leaves the destination unchanged.
// The sum is made in size_t, so a long source cannot wrap past the check.
static NTSTATUS AppendUnits(PUNICODE_STRING Destination, PCWCH units, size_t bytes)
{
    if (bytes == 0)
        return STATUS_SUCCESS;
    if (Destination->Length + bytes > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    // The source may lie in the destination's own buffer, as when a string is appended to itself,
    // and memmove tolerates any overlap.
    memmove((PUCHAR)Destination->Buffer + Destination->Length, units, bytes);
    Destination->Length = (USHORT)(Destination->Length + bytes);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (!Source)
        return STATUS_SUCCESS;
    return AppendUnits(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    return AppendUnits(Destination, Source->Buffer, Source->Length & ~1u);
}

// ----- Comparison and case -----

SIM_NOT_TRACED_BEGIN

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i)
    {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (a == b)
            continue; // equal units are equal in either case
        if (CaseInSensitive)
        {
            a = Upcase(a);
            b = Upcase(b);
        }
        if (a != b)
            return (LONG)a - (LONG)b;
    }
    return (LONG)n1 - (LONG)n2;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // Unequal lengths settle it before any character is read. This holds with case ignored too, as
    // the mapping is one unit to one unit.
    if (String1->Length / sizeof(WCHAR) != String2->Length / sizeof(WCHAR))
        return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// String1 is the prefix looked for in String2. An empty String1 matches everything.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    size_t n = String1->Length / sizeof(WCHAR);
    if (n > String2->Length / sizeof(WCHAR))
        return FALSE;
    for (size_t i = 0; i < n; ++i)
    {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (a != b && (!CaseInSensitive || Upcase(a) != Upcase(b)))
            return FALSE;
    }
    return TRUE;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) { return Upcase(SourceCharacter); }
WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter) { return Downcase(SourceCharacter); }
// Goes through Unicode so that accented bytes change too: 0x9A widens to 0x161, upcases to 0x160
// and returns as 0x8A.
CHAR RtlUpperChar(CHAR Character) { return WideToAnsi(Upcase(AnsiToWide(Character))); }

SIM_NOT_TRACED_END

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString)
{
    return ChangeCase(DestinationString, SourceString, AllocateDestinationString, Upcase);
}

NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                  BOOLEAN AllocateDestinationString)
{
    return ChangeCase(DestinationString, SourceString, AllocateDestinationString, Downcase);
}

LONG RtlCompareString(const STRING* String1, const STRING* String2, BOOLEAN CaseInSensitive)
{
    size_t n = String1->Length < String2->Length ? String1->Length : String2->Length;
    for (size_t i = 0; i < n; ++i)
    {
        CHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive)
        {
            a = RtlUpperChar(a);
            b = RtlUpperChar(b);
        }
        // Compares as unsigned bytes, so 0x80 and above sort after ASCII even where CHAR is
        // signed. The order is that of the code page bytes, not of the Unicode values behind them.
        if (a != b)
            return (LONG)(UCHAR)a - (LONG)(UCHAR)b;
    }
    return (LONG)String1->Length - (LONG)String2->Length;
}

BOOLEAN RtlEqualString(const STRING* String1, const STRING* String2, BOOLEAN CaseInSensitive)
{
    return String1->Length == String2->Length && RtlCompareString(String1, String2, CaseInSensitive) == 0;
}

// ----- Code page 1252 -----

SIM_NOT_TRACED_BEGIN // per character, as the mapping itself

NTSTATUS RtlUnicodeToMultiByteN(PCHAR MultiByteString, ULONG MaxBytesInMultiByteString,
                                PULONG BytesInMultiByteString, PCWCH UnicodeString, ULONG BytesInUnicodeString)
{
    // One character makes one byte, so the count of characters is also the count of bytes. Output
    // beyond the maximum is cut without a failure status, and no terminator is written; callers
    // add their own.
    ULONG n = BytesInUnicodeString / sizeof(WCHAR);
    if (n > MaxBytesInMultiByteString)
        n = MaxBytesInMultiByteString;
    for (ULONG i = 0; i < n; ++i)
        MultiByteString[i] = WideToAnsi(UnicodeString[i]);
    if (BytesInMultiByteString)
        *BytesInMultiByteString = n;
    return STATUS_SUCCESS;
}

NTSTATUS RtlMultiByteToUnicodeN(PWCH UnicodeString, ULONG MaxBytesInUnicodeString, PULONG BytesInUnicodeString,
                                const CHAR* MultiByteString, ULONG BytesInMultiByteString)
{
    // The output limit is in bytes and is rounded down to whole characters: a limit of 5 allows
    // two.
    ULONG n = MaxBytesInUnicodeString / sizeof(WCHAR);
    if (n > BytesInMultiByteString)
        n = BytesInMultiByteString;
    for (ULONG i = 0; i < n; ++i)
        UnicodeString[i] = AnsiToWide(MultiByteString[i]);
    if (BytesInUnicodeString)
        *BytesInUnicodeString = n * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

SIM_NOT_TRACED_END

NTSTATUS RtlUnicodeToMultiByteSize(PULONG BytesInMultiByteString, PCWCH UnicodeString, ULONG BytesInUnicodeString)
{
    UNREFERENCED_PARAMETER(UnicodeString);
    *BytesInMultiByteString = BytesInUnicodeString / sizeof(WCHAR); // one byte per character
    return STATUS_SUCCESS;
}

NTSTATUS RtlMultiByteToUnicodeSize(PULONG BytesInUnicodeString, const CHAR* MultiByteString,
                                   ULONG BytesInMultiByteString)
{
    UNREFERENCED_PARAMETER(MultiByteString);
    *BytesInUnicodeString = BytesInMultiByteString * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

ULONG RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING UnicodeString)
{
    return UnicodeString->Length / sizeof(WCHAR) + 1;
}

// Adds the terminator before doubling, so 3 characters need 8 bytes.
ULONG RtlxAnsiStringToUnicodeSize(PCANSI_STRING AnsiString) { return (AnsiString->Length + 1u) * sizeof(WCHAR); }

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    ULONG needed = RtlxUnicodeStringToAnsiSize(SourceString);
    if (needed > kMaxAnsiBytes)
        return STATUS_INVALID_PARAMETER_2;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG length = needed - 1;
    if (AllocateDestinationString)
    {
        auto* buffer = (PCHAR)AllocateString(needed);
        if (!buffer)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = (USHORT)needed;
    }
    else if (length >= DestinationString->MaximumLength)
    {
        // Translate as much as fits, and still terminate it.
        if (DestinationString->MaximumLength == 0)
            return STATUS_BUFFER_OVERFLOW;
        status = STATUS_BUFFER_OVERFLOW;
        length = DestinationString->MaximumLength - 1u;
    }
    ULONG written = 0;
    RtlUnicodeToMultiByteN(DestinationString->Buffer, length, &written, SourceString->Buffer, SourceString->Length);
    // There is room for this on every path: either needed bytes were allocated or length was held
    // below MaximumLength.
    DestinationString->Buffer[written] = 0;
    DestinationString->Length = (USHORT)written;
    return status;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    ULONG needed = RtlxAnsiStringToUnicodeSize(SourceString);
    // The doubled size has to fit a USHORT: 32766 characters need 65534 bytes and pass, one more
    // is refused before anything is allocated or written.
    if (needed > kMaxUnicodeBytes)
        return STATUS_INVALID_PARAMETER_2;
    ULONG length = needed - sizeof(WCHAR);
    if (AllocateDestinationString)
    {
        auto* buffer = (PWCH)AllocateString(needed);
        if (!buffer)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = (USHORT)needed;
    }
    else if (length >= DestinationString->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    ULONG written = 0;
    RtlMultiByteToUnicodeN(DestinationString->Buffer, length, &written, SourceString->Buffer, SourceString->Length);
    DestinationString->Length = (USHORT)written;
    // A caller's buffer with an odd MaximumLength can pass the check above and still lack room: 4
    // bytes of text in a maximum of 5 go unterminated.
    if (written + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[written / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    // Untagged free: registry queries hand out strings for this routine to release too.
    if (UnicodeString->Buffer)
        ExFreePool(UnicodeString->Buffer);
    // Cleared so that freeing the same descriptor again does nothing. Other copies of the
    // descriptor still hold the old pointer.
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    if (AnsiString->Buffer)
        ExFreePool(AnsiString->Buffer);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

// ----- Integers -----

NTSTATUS RtlIntegerToChar(ULONG Value, ULONG Base, LONG OutputLength, PSZ String)
{
    if (Base == 0)
        Base = 10;
    if (!ValidBase(Base))
        return STATUS_INVALID_PARAMETER;
    CHAR digits[33];
    ULONG n = FormatInteger(Value, Base, digits);
    // The sign is tested first, since a negative length cast to ULONG would look enormous.
    if (OutputLength < 0 || (ULONG)OutputLength < n)
        return STATUS_BUFFER_OVERFLOW;
    memcpy(String, digits, n);
    // Digits that exactly fill the output are accepted without a terminator: 255 in base 16 fits 2
    // bytes as "FF".
    if ((ULONG)OutputLength > n)
        String[n] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0)
        Base = 10;
    if (!ValidBase(Base))
        return STATUS_INVALID_PARAMETER;
    CHAR digits[33];
    ULONG n = FormatInteger(Value, Base, digits);
    // Here the terminator is required: 42 in base 10 needs 6 bytes, though Length is then set to
    // 4.
    if ((n + 1) * sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (ULONG i = 0; i <= n; ++i)
        String->Buffer[i] = (WCHAR)digits[i];
    String->Length = (USHORT)(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    PCWCH s = String->Buffer;
    return ParseInteger([s](size_t i) { return (ULONG)s[i]; }, String->Length / sizeof(WCHAR), Base, Value);
}

NTSTATUS RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value)
{
    // The cast through UCHAR keeps bytes from 0x80 up at 128 to 255 instead of sign-extending
    // them.
    return ParseInteger([String](size_t i) { return (ULONG)(UCHAR)String[i]; }, strlen(String), Base, Value);
}

// ----- GUID text -----

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    auto* text = (PWCH)AllocateString((kGuidChars + 1) * sizeof(WCHAR));
    if (!text)
        return STATUS_NO_MEMORY;
    size_t at = 0;
    // Writes a fixed number of digits from the highest nibble down, so leading zeros stay: 0xAB
    // with 4 digits gives 00AB.
    auto hex = [&](ULONG value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            text[at++] = kHexDigits[(value >> shift) & 0xF];
    };
    text[at++] = u'{';
    hex(Guid.Data1, 8);
    text[at++] = u'-';
    hex(Guid.Data2, 4);
    text[at++] = u'-';
    hex(Guid.Data3, 4);
    text[at++] = u'-';
    for (int i = 0; i < 8; ++i)
    {
        // The hyphen falls after the second of the eight bytes, splitting them into the groups of
        // 4 and 12 digits.
        if (i == 2)
            text[at++] = u'-';
        hex(Guid.Data4[i], 2);
    }
    text[at++] = u'}';
    text[at] = 0;
    GuidString->Buffer = text;
    // Length leaves out the terminator, which MaximumLength counts. The caller owns the buffer and
    // releases it with RtlFreeUnicodeString.
    GuidString->Length = (USHORT)(kGuidChars * sizeof(WCHAR));
    GuidString->MaximumLength = (USHORT)((kGuidChars + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid)
{
    // The exact length is what lets the parsing below read without bounds checks. Surrounding
    // spaces or a NUL counted in Length are refused.
    if (GuidString->Length != kGuidChars * sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;
    PCWCH s = GuidString->Buffer;
    size_t at = 0;
    bool ok = true;
    // After a failure this neither reads nor advances, while hex still advances. The position can
    // therefore only fall behind, and no read passes the 38 characters.
    auto expect = [&](WCHAR c) { ok = ok && s[at++] == c; };
    auto hex = [&](int digits) {
        ULONG value = 0;
        for (int i = 0; i < digits; ++i)
        {
            int d = DigitValue(s[at++]);
            // Either case of A to F is accepted. A bad digit is only noted here; parsing runs on
            // and the value is thrown away at the end.
            ok = ok && d < 16;
            value = value << 4 | (ULONG)(d & 0xF);
        }
        return value;
    };
    // Parsed into a local so that the caller's GUID stays untouched when the text is malformed.
    GUID g;
    expect(u'{');
    g.Data1 = hex(8);
    expect(u'-');
    g.Data2 = (USHORT)hex(4);
    expect(u'-');
    g.Data3 = (USHORT)hex(4);
    expect(u'-');
    for (int i = 0; i < 8; ++i)
    {
        if (i == 2)
            expect(u'-');
        g.Data4[i] = (UCHAR)hex(2);
    }
    expect(u'}');
    if (!ok)
        return STATUS_INVALID_PARAMETER;
    *Guid = g;
    return STATUS_SUCCESS;
}

// ----- Memory -----

SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    auto* a = (const UCHAR*)Source1;
    auto* b = (const UCHAR*)Source2;
    SIZE_T n = 0;
    while (n < Length && a[n] == b[n])
        ++n;
    return n;
}

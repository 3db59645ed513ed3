// Bounded string routines and the printf engine behind them, with the platform's semantics on
// this LLP64 machine: %l is 32 bits, %I64 and %ll 64, %I and %z pointer-sized; %s follows the
// width of the routine (narrow in A, wide in W) and %S the other; %Z / %wZ read counted strings
// by their Length only. Arguments are fetched here, never by the host's printf, so that the sizes
// are the platform's and not the host's.
#include <ntstrsafe.h>
#include <wdm.h>

#include <climits>
#include <string>
#include <type_traits>

#include "not_traced.h"
#include "verifier.h"

// The engine below formats what the drivers trace and print, a character at a time.
SIM_NOT_TRACED_BEGIN
namespace {

// A va_list in a struct, so that it can be passed by reference whatever the host's va_list is.
struct ArgList {
    // Filled with va_copy and released with va_end by whoever declares the ArgList. The fetch
    // functions advance it in place, so it has to travel by reference for the next conversion to
    // see the new position.
    va_list ap;
};

// Writes what fits into buf[0, cap) and counts everything the format produces.
template <class C>
struct Sink {
    // Not owned. It may be null when cap is 0, because nothing is stored then.
    C* buf;
    size_t cap;
    // Characters stored so far, never more than cap. Callers use it as the length of the result.
    size_t pos = 0;
    // Characters produced, stored or not. It keeps growing after the buffer is full, which is how
    // truncation is detected.
    size_t total = 0;

    // Once pos reaches cap, further characters are counted and dropped, so the buffer keeps a
    // clean prefix of the full output.
    void Put(C c)
    {
        if (pos < cap)
            buf[pos++] = c;
        ++total;
    }
    // Loops over the stored part and adds the rest to total in one step. A width near INT_MAX
    // therefore costs no more than the room left in the buffer.
    void Repeat(C c, size_t n)
    {
        size_t room = cap - pos;
        size_t w = n < room ? n : room;
        for (size_t i = 0; i < w; ++i)
            buf[pos + i] = c;
        pos += w;
        total += n;
    }
    // A result that fills the buffer exactly is not an overflow: with cap 3, "123" gives total 3
    // and fits, while "12345" gives total 5 and does not.
    bool Overflowed() const { return total > cap; }
};

// Length modifiers as written in the format. The fetch functions turn them into argument sizes,
// and for text conversions h, l and w choose the character width instead.
enum class Len { None, hh, h, l, ll, I32, I64, I, z, j, t, w };

// Flags, width, precision and length modifier of one conversion. Format builds a fresh one at each
// '%', so nothing carries over to the next.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    size_t width = 0;
    // Kept apart from 0, which has a meaning of its own: "%.0d" prints nothing for the value 0 and
    // "%.0s" prints no characters.
    int precision = -1; // none
    Len len = Len::None;
};

// True in the W instantiation. It picks the conversion direction at compile time and decides the
// default width of %c and %s arguments.
template <class C>
constexpr bool kWide = std::is_same_v<C, WCHAR>;

// Converts one unit to one byte, so a converted text keeps its count and the padding worked out
// from that count stays right.
CHAR ToNarrow(WCHAR w)
{
    CHAR c;
    RtlUnicodeToMultiByteN(&c, 1, nullptr, &w, sizeof w);
    return c;
}

WCHAR ToWide(CHAR c)
{
    WCHAR w;
    RtlMultiByteToUnicodeN(&w, sizeof w, nullptr, &c, 1);
    return w;
}

// Brings a narrow argument character to the width of the output. The if constexpr leaves out the
// conversion call when both are already the same.
template <class C>
C FromNarrow(CHAR c)
{
    if constexpr (kWide<C>)
        return ToWide(c);
    else
        return c;
}

template <class C>
C FromWide(WCHAR w)
{
    if constexpr (kWide<C>)
        return w;
    else
        return ToNarrow(w);
}

// Text of one conversion: count characters, narrow or wide.
struct Text {
    // One of narrow and wide is set and EmitText reads through that one. The pointer is borrowed,
    // so what it points to has to outlive the EmitText call.
    const CHAR* narrow = nullptr;
    const WCHAR* wide = nullptr;
    // In characters, not bytes. It alone ends the text, which lets counted strings without a NUL,
    // and a %c whose value is 0, be emitted.
    size_t count = 0;
};

constexpr CHAR kNullText[] = "(null)";

// With no precision the limit is SIZE_MAX, so callers can compare against it without a special
// case.
size_t PrecisionLimit(int precision) { return precision < 0 ? SIZE_MAX : (size_t)precision; }

// The limit is tested before s[n] is read, so nothing at or beyond s[limit] is touched. A return
// value equal to limit means no NUL was found within it.
template <class T>
size_t BoundedLength(const T* s, size_t limit)
{
    size_t n = 0;
    while (n < limit && s[n])
        ++n;
    return n;
}

// Stands in for a null string argument and obeys the precision like any other text: "%.3s" with a
// null pointer prints "(nu".
Text NullText(int precision)
{
    Text t;
    t.narrow = kNullText;
    t.count = BoundedLength(kNullText, PrecisionLimit(precision));
    return t;
}

// Precision has already been applied to t.count by the caller, so what is left is padding and
// conversion. "%5s" with "abc" gives two pad characters and then the text. The 0 flag pads with
// zeros on the left, while right-hand padding is made of spaces.
template <class C>
void EmitText(Sink<C>& out, const Spec& s, const Text& t)
{
    size_t pad = s.width > t.count ? s.width - t.count : 0;
    if (!s.left)
        out.Repeat(s.zero ? C('0') : C(' '), pad);
    for (size_t i = 0; i < t.count; ++i)
        out.Put(t.narrow ? FromNarrow<C>(t.narrow[i]) : FromWide<C>(t.wide[i]));
    if (s.left)
        out.Repeat(C(' '), pad);
}

// Builds the number as padding, prefix, zeros and digits. The spec is taken by value because the 0
// flag may be cleared here. "%08d" with -42 has one sign and two digits, so five zeros go between
// them: "-0000042". "%8.3d" has one precision zero and four leading spaces: "    -042".
template <class C>
void EmitInteger(Sink<C>& out, Spec s, ULONGLONG magnitude, bool negative, bool isSigned, unsigned base, bool upper)
{
    size_t precision;
    // A default precision of 1 is what makes the value 0 print as "0", since the digit loop below
    // produces no digits for it.
    if (s.precision < 0)
        precision = 1;
    else
    {
        precision = (size_t)s.precision;
        s.zero = false; // an explicit precision turns the 0 flag off
    }
    bool nonZero = magnitude != 0;
    // The longest case is a 64-bit value in octal, which takes 22 digits.
    CHAR digits[24]; // least significant first
    size_t n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (magnitude)
    {
        digits[n++] = set[magnitude % base];
        magnitude /= base;
    }

    // Two places are enough: a sign comes with signed conversions, which are decimal, and 0x with
    // hexadecimal ones, which are unsigned, so the two never meet.
    CHAR prefix[2];
    size_t np = 0;
    if (isSigned)
    {
        if (negative)
            prefix[np++] = '-';
        else if (s.plus)
            prefix[np++] = '+';
        else if (s.space)
            prefix[np++] = ' ';
    }
    size_t zeros = precision > n ? precision - n : 0;
    // Zero gets no 0x prefix, so "%#x" prints plain "0" for it.
    if (s.alt && base == 16 && nonZero)
    {
        prefix[np++] = '0';
        prefix[np++] = upper ? 'X' : 'x';
    }
    // If precision already supplies a leading zero, none is added. "%#o" with 8 gives "010", and
    // "%#.0o" with 0 gives "0" rather than nothing.
    if (s.alt && base == 8 && zeros == 0)
        zeros = 1; // the alternate form of octal begins with 0

    size_t length = np + zeros + n;
    size_t pad = s.width > length ? s.width - length : 0;
    // Spaces go before the sign or 0x, whereas zero padding goes after it. With both '-' and '0'
    // given neither left branch runs, and the field is filled with spaces on the right.
    if (!s.left && !s.zero)
        out.Repeat(C(' '), pad);
    for (size_t i = 0; i < np; ++i)
        out.Put(C(prefix[i]));
    if (!s.left && s.zero)
        out.Repeat(C('0'), pad);
    out.Repeat(C('0'), zeros);
    // The digits were stored in reverse, so they are emitted from the end.
    while (n)
        out.Put(C(digits[--n]));
    if (s.left)
        out.Repeat(C(' '), pad);
}

// For text conversions l and w both mean wide characters, so %wZ and %lZ read the same kind of
// argument.
bool IsWideLength(Len len) { return len == Len::l || len == Len::w; }

// Types smaller than int arrive promoted, so they are fetched as int and then cut to size. Plain l
// is fetched as a 32-bit int whatever the host's long is. The default branch covers the 64-bit
// modifiers; w never gets here because Format rejects it for integers.
LONGLONG FetchSigned(ArgList& a, Len len)
{
    switch (len)
    {
    case Len::hh: return (signed char)va_arg(a.ap, int);
    case Len::h: return (SHORT)va_arg(a.ap, int);
    case Len::None:
    case Len::l:
    case Len::I32: return (LONG)va_arg(a.ap, int);
    default: return va_arg(a.ap, long long);
    }
}

// Must agree with FetchSigned on the size taken for each modifier. The casts drop the upper bits,
// so "%hhx" with 0x1FF prints "ff".
ULONGLONG FetchUnsigned(ArgList& a, Len len)
{
    switch (len)
    {
    case Len::hh: return (UCHAR)va_arg(a.ap, unsigned int);
    case Len::h: return (USHORT)va_arg(a.ap, unsigned int);
    case Len::None:
    case Len::l:
    case Len::I32: return (ULONG)va_arg(a.ap, unsigned int);
    default: return va_arg(a.ap, unsigned long long);
    }
}

// Compares against the ASCII range in either width, independent of any locale.
template <class C>
bool IsDigit(C c)
{
    return c >= C('0') && c <= C('9');
}

// Reads decimal digits, saturating at INT_MAX.
template <class C>
size_t ParseNumber(const C*& f)
{
    // With no digits the result is 0 and f does not move, so "%.d" means precision 0. Capping v on
    // each round keeps the next multiplication from overflowing and makes the cast to int for the
    // precision lossless.
    size_t v = 0;
    while (IsDigit(*f))
    {
        v = v * 10 + (size_t)(*f++ - C('0'));
        if (v > INT_MAX)
            v = INT_MAX;
    }
    return v;
}

// The format as text for a report (narrow, shortened).
template <class C>
std::string Printable(const C* p, size_t limit)
{
    // Stops at the limit or at the NUL, whichever comes first, so it can be given a fragment of a
    // format as well as a whole one.
    std::string s;
    for (size_t i = 0; i < limit && p[i]; ++i)
    {
        if constexpr (kWide<C>)
            s += ToNarrow(p[i]);
        else
            s += p[i];
    }
    return s;
}

// Formats fmt into out. On a conversion it does not support, returns false and says which.
template <class C>
bool Format(Sink<C>& out, const C* f, ArgList& args, std::string& error)
{
    while (*f)
    {
        if (*f != C('%'))
        {
            out.Put(*f++);
            continue;
        }
        // Remembers the '%' so that an unsupported conversion can be quoted whole in the error.
        const C* start = f++;
        Spec s;
        // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so in
        // "%08d" the width parsed afterwards is 8.
        for (bool more = true; more;)
        {
            switch (*f)
            {
            case C('-'): s.left = true; ++f; break;
            case C('+'): s.plus = true; ++f; break;
            case C(' '): s.space = true; ++f; break;
            case C('#'): s.alt = true; ++f; break;
            case C('0'): s.zero = true; ++f; break;
            default: more = false; break;
            }
        }
        if (*f == C('*'))
        {
            ++f;
            // The width argument precedes the precision argument and the value in the list, so the
            // fetches have to stay in this order.
            int w = va_arg(args.ap, int);
            if (w < 0)
            {
                // A negative width means left alignment with its absolute value. INT_MIN has no
                // positive int counterpart and is replaced by INT_MAX instead of being negated.
                s.left = true;
                s.width = w == INT_MIN ? (size_t)INT_MAX : (size_t)-w;
            }
            else
                s.width = (size_t)w;
        }
        else
            s.width = ParseNumber(f);
        if (*f == C('.'))
        {
            ++f;
            if (*f == C('*'))
            {
                ++f;
                int p = va_arg(args.ap, int);
                // A negative precision argument counts as no precision at all.
                s.precision = p < 0 ? -1 : p;
            }
            else
                s.precision = (int)ParseNumber(f);
        }
        switch (*f)
        {
        case C('h'):
            // Looking at f[1] is within the string, since *f is not the NUL here.
            s.len = f[1] == C('h') ? Len::hh : Len::h;
            f += s.len == Len::hh ? 2 : 1;
            break;
        case C('l'):
            s.len = f[1] == C('l') ? Len::ll : Len::l;
            f += s.len == Len::ll ? 2 : 1;
            break;
        case C('I'):
            if (f[1] == C('6') && f[2] == C('4'))
            {
                s.len = Len::I64;
                f += 3;
            }
            else if (f[1] == C('3') && f[2] == C('2'))
            {
                s.len = Len::I32;
                f += 3;
            }
            else
            {
                s.len = Len::I;
                f += 1;
            }
            break;
        case C('z'): s.len = Len::z; ++f; break;
        case C('j'): s.len = Len::j; ++f; break;
        case C('t'): s.len = Len::t; ++f; break;
        case C('w'): s.len = Len::w; ++f; break;
        default: break;
        }

        C conv = *f;
        // A format that ends inside a conversion, such as "%5", leaves f on the NUL. The switch
        // then treats it as unsupported, and the error quotes "%5".
        if (conv)
            ++f;
        // The modifiers that make sense for characters and strings. Others, such as ll or z, are
        // rejected there before an argument is fetched.
        bool textLength = s.len == Len::None || s.len == Len::h || IsWideLength(s.len);
        switch (conv)
        {
        case C('d'):
        case C('i'):
        {
            if (s.len == Len::w)
                goto unsupported;
            LONGLONG v = FetchSigned(args, s.len);
            // Negating in unsigned arithmetic is defined for the most negative value too, whose
            // magnitude does not fit in LONGLONG.
            ULONGLONG magnitude = v < 0 ? 0ull - (ULONGLONG)v : (ULONGLONG)v;
            EmitInteger(out, s, magnitude, v < 0, true, 10, false);
            break;
        }
        case C('u'):
        case C('x'):
        case C('X'):
        case C('o'):
        {
            if (s.len == Len::w)
                goto unsupported;
            ULONGLONG v = FetchUnsigned(args, s.len);
            unsigned base = conv == C('u') ? 10 : conv == C('o') ? 8 : 16;
            EmitInteger(out, s, v, false, false, base, conv == C('X'));
            break;
        }
        case C('p'):
        {
            // Always the full width of a pointer, upper case.
            auto v = (ULONGLONG)(ULONG_PTR)va_arg(args.ap, void*);
            // Replaces any precision given in the format. With 8-byte pointers this is 16 digits,
            // and a null pointer prints as 16 zeros.
            s.precision = 2 * sizeof(void*);
            EmitInteger(out, s, v, false, false, 16, true);
            break;
        }
        case C('c'):
        case C('C'):
        {
            if (!textLength)
                goto unsupported;
            // Lower case follows the routine and upper case is the opposite: %c is wide in W and
            // narrow in A, %C narrow in W and wide in A. An explicit h, l or w then overrides
            // this.
            bool wideArg = (conv == C('c')) == kWide<C>;
            if (s.len == Len::h)
                wideArg = false;
            else if (IsWideLength(s.len))
                wideArg = true;
            // Either kind of character is promoted to int when passed, so one fetch serves both.
            // The locals below live until EmitText has read them through t.
            int v = va_arg(args.ap, int);
            CHAR narrow = (CHAR)v;
            WCHAR wide = (WCHAR)v;
            Text t;
            if (wideArg)
                t.wide = &wide;
            else
                t.narrow = &narrow;
            t.count = 1;
            EmitText(out, s, t);
            break;
        }
        case C('s'):
        case C('S'):
        {
            if (!textLength)
                goto unsupported;
            // Same rule as for %c: the letter gives the default and the modifier has the last
            // word.
            bool wideArg = (conv == C('s')) == kWide<C>;
            if (s.len == Len::h)
                wideArg = false;
            else if (IsWideLength(s.len))
                wideArg = true;
            const void* p = va_arg(args.ap, const void*);
            Text t;
            if (!p)
                t = NullText(s.precision);
            else if (wideArg)
            {
                t.wide = (const WCHAR*)p;
                // The precision bounds the search for the NUL, so "%.*s" can print from a buffer
                // that has no terminator as long as the precision stays inside it.
                t.count = BoundedLength(t.wide, PrecisionLimit(s.precision));
            }
            else
            {
                t.narrow = (const CHAR*)p;
                t.count = BoundedLength(t.narrow, PrecisionLimit(s.precision));
            }
            EmitText(out, s, t);
            break;
        }
        case C('Z'):
        {
            if (!textLength)
                goto unsupported;
            // Unlike %s, the default here does not depend on the routine: plain %Z reads a STRING
            // in both A and W, and l or w selects a UNICODE_STRING.
            bool wideArg = IsWideLength(s.len);
            Text t;
            size_t limit = PrecisionLimit(s.precision);
            if (wideArg)
            {
                auto* u = va_arg(args.ap, const UNICODE_STRING*);
                // A missing structure and a null Buffer both print as "(null)". A string with a
                // Buffer and Length 0 prints as empty.
                if (!u || !u->Buffer)
                    t = NullText(s.precision);
                else
                {
                    t.wide = u->Buffer;
                    // Length is in bytes, so a UNICODE_STRING with Length 6 gives 3 characters.
                    t.count = u->Length / sizeof(WCHAR);
                }
            }
            else
            {
                auto* a = va_arg(args.ap, const STRING*);
                if (!a || !a->Buffer)
                    t = NullText(s.precision);
                else
                {
                    t.narrow = a->Buffer;
                    t.count = a->Length;
                }
            }
            // Precision can shorten a counted string but never extends it past its Length.
            if (t.count > limit)
                t.count = limit;
            EmitText(out, s, t);
            break;
        }
        case C('%'): out.Put(C('%')); break;
        default:
        unsupported:
            // Reached by goto for a bad modifier and by default for an unknown letter,
            // floating-point conversions and %n among them. Formatting stops because the size of
            // the argument is not known, so the ones after it could not be located. What was
            // already written stays in out, and the callers discard it.
            error = "unsupported conversion \"" + Printable(start, (size_t)(f - start)) + "\"";
            return false;
        }
    }
    return true;
}

template <class C>
void ReportBadFormat(const C* fmt, const std::string& error)
{
    // The temporary strings live until the end of this full expression, so the c_str pointers are
    // valid throughout the call. The format is quoted up to 200 characters.
    sim::verifier::Report(sim::verifier::Rule::ContractViolation, fmt, "string format: %s in \"%s\"", error.c_str(),
                          Printable(fmt, 200).c_str());
}

// A count of 0 is refused because there would be no room for the NUL.
bool ValidCch(size_t cch) { return cch != 0 && cch <= NTSTRSAFE_MAX_CCH; }

// Formats into dest[0, cchDest) (cchDest already valid), always NUL-terminated.
template <class C>
NTSTATUS PrintfWorker(C* dest, size_t cchDest, const C* fmt, va_list ap, size_t* length)
{
    *length = 0;
    // An empty string is left in dest and length stays 0 on this and the other failure path, which
    // VPrintfEx relies on when it computes the end pointer.
    if (!fmt)
    {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // One character is held back for the NUL. With cchDest 4 and "%d" of 12345, "123" is stored
    // and the overflow status is returned.
    Sink<C> out{dest, cchDest - 1};
    std::string error;
    ArgList args;
    // Works on a copy, so the caller's list is left for the caller to end.
    va_copy(args.ap, ap);
    bool ok = Format(out, fmt, args, error);
    va_end(args.ap);
    if (!ok)
    {
        dest[0] = 0;
        ReportBadFormat(fmt, error);
        return STATUS_INVALID_PARAMETER;
    }
    dest[out.pos] = 0;
    *length = out.pos;
    // Truncated text is kept and terminated. STATUS_BUFFER_OVERFLOW is a warning code, so
    // NT_SUCCESS is false for it.
    return out.Overflowed() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Common path of the plain printf routines, with the size in characters. A count above the maximum
// is refused, yet dest is still emptied, since a nonzero count promises at least one character.
template <class C>
NTSTATUS VPrintfCch(C* dest, size_t cchDest, const C* fmt, va_list ap)
{
    if (!dest || !ValidCch(cchDest))
    {
        if (dest && cchDest)
            dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t length;
    return PrintfWorker(dest, cchDest, fmt, ap, &length);
}

// The Ex variant adds an end pointer, the remaining count and the fill flags on top of
// PrintfWorker. Both outputs are optional, and they are left untouched when the result is
// STATUS_INVALID_PARAMETER.
template <class C>
NTSTATUS VPrintfEx(C* dest, size_t cchDest, C** end, size_t* remaining, ULONG flags, const C* fmt, va_list ap)
{
    if (flags & ~(ULONG)STRSAFE_VALID_FLAGS)
    {
        if (dest && ValidCch(cchDest))
            dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    bool ignoreNulls = (flags & STRSAFE_IGNORE_NULLS) != 0;
    static constexpr C kEmpty[1] = {0};
    // With STRSAFE_IGNORE_NULLS a null format behaves as an empty one. This comes before the size
    // check below, which looks at the first format character.
    if (!fmt && ignoreNulls)
        fmt = kEmpty;
    if (cchDest == 0 && ignoreNulls)
    {
        // Nothing can be written; only an empty result succeeds.
        if (fmt && *fmt == 0)
        {
            if (end)
                *end = dest;
            if (remaining)
                *remaining = 0;
            return STATUS_SUCCESS;
        }
        return dest ? STATUS_BUFFER_OVERFLOW : STATUS_INVALID_PARAMETER;
    }
    if (!dest || !ValidCch(cchDest))
    {
        if (dest && cchDest)
            dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }

    size_t length;
    NTSTATUS status = PrintfWorker(dest, cchDest, fmt, ap, &length);
    // last points at the NUL and left includes it. With cchDest 10 and "abc", last is dest + 3 and
    // left is 7.
    C* last = dest + length;
    size_t left = cchDest - length;
    // The low byte of the flags is the fill value. It is applied per byte, so in the wide routines
    // both halves of a character receive it.
    auto fill = (UCHAR)(flags & 0xFF);
    if (NT_SUCCESS(status))
    {
        // Starts one past the NUL so the string survives; left == 1 means there is nothing behind
        // it.
        if ((flags & STRSAFE_FILL_BEHIND_NULL) && left > 1)
            memset(last + 1, fill, (left - 1) * sizeof(C));
    }
    else
    {
        // Truncation comes through here as well, so the fill flag overwrites the truncated text. A
        // zero fill yields an empty string with the whole buffer remaining. Any other value yields
        // a full-length string with its NUL in the last place and 1 remaining.
        if (flags & STRSAFE_FILL_ON_FAILURE)
        {
            memset(dest, fill, cchDest * sizeof(C));
            if (fill == 0)
            {
                last = dest;
                left = cchDest;
            }
            else
            {
                last = dest + cchDest - 1;
                left = 1;
                *last = 0;
            }
        }
        // Runs after the fill, so if both are asked for the string ends up empty and the rest of
        // the buffer keeps the fill. STRSAFE_NO_TRUNCATION acts on overflow alone, while
        // STRSAFE_NULL_ON_FAILURE acts on any failure.
        if ((flags & STRSAFE_NULL_ON_FAILURE) || ((flags & STRSAFE_NO_TRUNCATION) && status == STATUS_BUFFER_OVERFLOW))
        {
            dest[0] = 0;
            last = dest;
            left = cchDest;
        }
    }
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
    {
        if (end)
            *end = last;
        if (remaining)
            *remaining = left;
    }
    return status;
}

// Byte-sized front of VPrintfEx. The end pointer needs no conversion, but the remaining count
// does.
template <class C>
NTSTATUS VPrintfCbEx(C* dest, size_t cbDest, C** end, size_t* remaining, ULONG flags, const C* fmt, va_list ap)
{
    size_t cch = cbDest / sizeof(C);
    size_t left = 0;
    NTSTATUS status = VPrintfEx(dest, cch, end, &left, flags, fmt, ap);
    // Bytes that do not make up a whole character are added back. A wide buffer of 11 bytes is 5
    // characters; after "ab" 3 remain, which gives 3 * 2 + 1 = 7. The condition matches the one
    // under which VPrintfEx fills in left.
    if (remaining && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW))
        *remaining = left * sizeof(C) + cbDest % sizeof(C);
    return status;
}

// Copies src (at most maxCopy characters, stopping at its NUL) into dest[0, cchDest), NUL-terminated.
template <class C>
NTSTATUS CopyWorker(C* dest, size_t cchDest, const C* src, size_t maxCopy)
{
    // Needs cchDest of at least 1, which both callers ensure. The i + 1 keeps the last place for
    // the NUL, and maxCopy is tested before src[i] so that a source without a NUL is not read past
    // it.
    size_t i = 0;
    while (i + 1 < cchDest && i < maxCopy && src[i])
    {
        dest[i] = src[i];
        ++i;
    }
    dest[i] = 0;
    // Tells why the loop ended. With cchDest 4, "abc" stops on its NUL and succeeds, while "abcd"
    // stops with 'd' still unread and reports overflow. Reaching maxCopy counts as success.
    return (i < maxCopy && src[i]) ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Checks the arguments for CopyWorker. On failure a usable destination is emptied, so old contents
// are not mistaken for the copy.
template <class C>
NTSTATUS Copy(C* dest, size_t cchDest, const C* src, size_t maxCopy)
{
    if (!dest || !ValidCch(cchDest) || !src || maxCopy > NTSTRSAFE_MAX_LENGTH)
    {
        if (dest && ValidCch(cchDest))
            dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return CopyWorker(dest, cchDest, src, maxCopy);
}

// Unlike Copy, a parameter error leaves the destination as it was, since it already holds a string
// of the caller's.
template <class C>
NTSTATUS Cat(C* dest, size_t cchDest, const C* src, size_t maxAppend)
{
    if (!dest || !ValidCch(cchDest) || !src || maxAppend > NTSTRSAFE_MAX_LENGTH)
        return STATUS_INVALID_PARAMETER;
    size_t length = BoundedLength(dest, cchDest);
    if (length == cchDest)
        return STATUS_INVALID_PARAMETER; // the destination holds no NUL
    // Writing starts on the old NUL. With cchDest 8 and "abc" in place, 5 characters are left,
    // enough for 4 more and the new NUL.
    return CopyWorker(dest + length, cchDest - length, src, maxAppend);
}

// The NUL has to lie within cchMax: "abc" fails with 3 and gives 3 with 4. A cchMax of 0 therefore
// always fails. On failure the reported length is 0.
template <class C>
NTSTATUS Length(const C* s, size_t cchMax, size_t* length)
{
    size_t n = 0;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (s && cchMax <= NTSTRSAFE_MAX_CCH)
    {
        n = BoundedLength(s, cchMax);
        if (n < cchMax)
            status = STATUS_SUCCESS;
        else
            n = 0;
    }
    if (length)
        *length = n;
    return status;
}

// In bytes, to be compared directly with MaximumLength.
constexpr size_t kMaxUnicodeBytes = NTSTRSAFE_UNICODE_STRING_MAX_CCH * sizeof(WCHAR);

// Establishes what the append helpers count on: even byte counts, and Length not above
// MaximumLength, so that their subtraction cannot go negative. A null Buffer is accepted when
// MaximumLength is 0, which forces Length to 0 as well.
bool ValidUnicode(PCUNICODE_STRING s)
{
    if (!s || (s->Length % 2) || (s->MaximumLength % 2) || s->Length > s->MaximumLength ||
        s->MaximumLength > kMaxUnicodeBytes)
        return false;
    return s->Buffer || s->MaximumLength == 0;
}

// Appends count characters of src to dest (valid) as far as room allows.
NTSTATUS AppendCounted(PUNICODE_STRING dest, PCWCH src, size_t count)
{
    size_t room = (dest->MaximumLength - dest->Length) / sizeof(WCHAR);
    size_t n = count < room ? count : room;
    // memmove rather than memcpy tolerates a source that overlaps the destination buffer. No NUL
    // is added; Length alone marks the end.
    memmove((PUCHAR)dest->Buffer + dest->Length, src, n * sizeof(WCHAR));
    dest->Length = (USHORT)(dest->Length + n * sizeof(WCHAR));
    return n < count ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Appends a NUL-terminated string, reading no further than needed to know whether it fits.
NTSTATUS AppendString(PUNICODE_STRING dest, PCWSTR src)
{
    size_t room = (dest->MaximumLength - dest->Length) / sizeof(WCHAR);
    // One character beyond the room is enough to detect overflow. With room for 3 and "abcdef", n
    // is 4, so AppendCounted copies 3 and reports the overflow without the rest being read.
    size_t n = BoundedLength(src, room + 1);
    return AppendCounted(dest, src, n);
}

} // namespace
SIM_NOT_TRACED_END

// ----- Formatting -----

NTSTATUS RtlStringCchVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    // The character type is deduced from the pointers, which is what selects the narrow or wide
    // engine here and in the wrappers below.
    return VPrintfCch(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCchVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    return VPrintfCch(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    return VPrintfCch(pszDest, cbDest / sizeof(CHAR), pszFormat, argList);
}

NTSTATUS RtlStringCbVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    // An odd byte at the end is ignored by the division. A size of 1 becomes 0 characters and is
    // rejected without writing.
    return VPrintfCch(pszDest, cbDest / sizeof(WCHAR), pszFormat, argList);
}

NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS status = VPrintfCch(pszDest, cchDest, pszFormat, ap);
    va_end(ap);
    return status;
}

NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS status = VPrintfCch(pszDest, cchDest, pszFormat, ap);
    va_end(ap);
    return status;
}

NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS status = VPrintfCch(pszDest, cbDest / sizeof(CHAR), pszFormat, ap);
    va_end(ap);
    return status;
}

NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS status = VPrintfCch(pszDest, cbDest / sizeof(WCHAR), pszFormat, ap);
    va_end(ap);
    return status;
}

NTSTATUS RtlStringCbVPrintfExA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PSTR* ppszDestEnd, size_t* pcbRemaining,
                               STRSAFE_DWORD dwFlags, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    return VPrintfCbEx(pszDest, cbDest, ppszDestEnd, pcbRemaining, dwFlags, pszFormat, argList);
}

NTSTATUS RtlStringCbVPrintfExW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PWSTR* ppszDestEnd,
                               size_t* pcbRemaining, STRSAFE_DWORD dwFlags, NTSTRSAFE_PCWSTR pszFormat,
                               va_list argList)
{
    // Passes bytes on undivided, because VPrintfCbEx needs the odd byte for the remaining count.
    return VPrintfCbEx(pszDest, cbDest, ppszDestEnd, pcbRemaining, dwFlags, pszFormat, argList);
}

NTSTATUS RtlStringCbPrintfExA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PSTR* ppszDestEnd, size_t* pcbRemaining,
                              STRSAFE_DWORD dwFlags, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS status = VPrintfCbEx(pszDest, cbDest, ppszDestEnd, pcbRemaining, dwFlags, pszFormat, ap);
    va_end(ap);
    return status;
}

NTSTATUS RtlStringCbPrintfExW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PWSTR* ppszDestEnd,
                              size_t* pcbRemaining, STRSAFE_DWORD dwFlags, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS status = VPrintfCbEx(pszDest, cbDest, ppszDestEnd, pcbRemaining, dwFlags, pszFormat, ap);
    va_end(ap);
    return status;
}

NTSTATUS RtlStringCchPrintfExA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PSTR* ppszDestEnd,
                               size_t* pcchRemaining, STRSAFE_DWORD dwFlags, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS status = VPrintfEx(pszDest, cchDest, ppszDestEnd, pcchRemaining, dwFlags, pszFormat, ap);
    va_end(ap);
    return status;
}

NTSTATUS RtlStringCchPrintfExW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PWSTR* ppszDestEnd,
                               size_t* pcchRemaining, STRSAFE_DWORD dwFlags, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS status = VPrintfEx(pszDest, cchDest, ppszDestEnd, pcchRemaining, dwFlags, pszFormat, ap);
    va_end(ap);
    return status;
}

// ----- Copy and concatenation -----

NTSTATUS RtlStringCchCopyA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc)
{
    // The maximum length as the copy limit passes the check in Copy and leaves the destination
    // size and the source's NUL to end the copy.
    return Copy(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_LENGTH);
}

NTSTATUS RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return Copy(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_LENGTH);
}

NTSTATUS RtlStringCbCopyA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc)
{
    return Copy(pszDest, cbDest / sizeof(CHAR), pszSrc, NTSTRSAFE_MAX_LENGTH);
}

NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return Copy(pszDest, cbDest / sizeof(WCHAR), pszSrc, NTSTRSAFE_MAX_LENGTH);
}

NTSTATUS RtlStringCchCopyNA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc, size_t cchToCopy)
{
    return Copy(pszDest, cchDest, pszSrc, cchToCopy);
}

NTSTATUS RtlStringCchCopyNW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc, size_t cchToCopy)
{
    return Copy(pszDest, cchDest, pszSrc, cchToCopy);
}

NTSTATUS RtlStringCbCopyNA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc, size_t cbToCopy)
{
    return Copy(pszDest, cbDest / sizeof(CHAR), pszSrc, cbToCopy / sizeof(CHAR));
}

NTSTATUS RtlStringCbCopyNW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc, size_t cbToCopy)
{
    // Both sizes are rounded down to whole characters, so a cbToCopy of 5 copies at most 2.
    return Copy(pszDest, cbDest / sizeof(WCHAR), pszSrc, cbToCopy / sizeof(WCHAR));
}

NTSTATUS RtlStringCchCatA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc)
{
    return Cat(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_LENGTH);
}

NTSTATUS RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return Cat(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_LENGTH);
}

NTSTATUS RtlStringCbCatA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc)
{
    return Cat(pszDest, cbDest / sizeof(CHAR), pszSrc, NTSTRSAFE_MAX_LENGTH);
}

NTSTATUS RtlStringCbCatW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return Cat(pszDest, cbDest / sizeof(WCHAR), pszSrc, NTSTRSAFE_MAX_LENGTH);
}

NTSTATUS RtlStringCchCatNA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc, size_t cchToAppend)
{
    return Cat(pszDest, cchDest, pszSrc, cchToAppend);
}

NTSTATUS RtlStringCchCatNW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc, size_t cchToAppend)
{
    // The limit applies to the appended characters, not to the total length of the result.
    return Cat(pszDest, cchDest, pszSrc, cchToAppend);
}

NTSTATUS RtlStringCbCatNA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc, size_t cbToAppend)
{
    return Cat(pszDest, cbDest / sizeof(CHAR), pszSrc, cbToAppend / sizeof(CHAR));
}

NTSTATUS RtlStringCbCatNW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc, size_t cbToAppend)
{
    return Cat(pszDest, cbDest / sizeof(WCHAR), pszSrc, cbToAppend / sizeof(WCHAR));
}

// ----- Length -----

NTSTATUS RtlStringCchLengthA(NTSTRSAFE_PCSTR psz, size_t cchMax, size_t* pcchLength)
{
    return Length(psz, cchMax, pcchLength);
}

NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength)
{
    return Length(psz, cchMax, pcchLength);
}

NTSTATUS RtlStringCbLengthA(NTSTRSAFE_PCSTR psz, size_t cbMax, size_t* pcbLength)
{
    return Length(psz, cbMax / sizeof(CHAR), pcbLength);
}

NTSTATUS RtlStringCbLengthW(NTSTRSAFE_PCWSTR psz, size_t cbMax, size_t* pcbLength)
{
    // A local takes the count so that it can be scaled to bytes, whether or not the caller wants
    // it. Length sets it to 0 on failure, so the caller then gets 0 too.
    size_t cch = 0;
    NTSTATUS status = Length(psz, cbMax / sizeof(WCHAR), &cch);
    if (pcbLength)
        *pcbLength = cch * sizeof(WCHAR);
    return status;
}

// ----- Counted strings -----

NTSTATUS RtlUnicodeStringInit(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszSrc)
{
    // Cleared first, so a null or overlong source leaves a valid empty string behind.
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    if (!pszSrc)
        return STATUS_SUCCESS;
    size_t n = BoundedLength(pszSrc, NTSTRSAFE_UNICODE_STRING_MAX_CCH);
    // Reaching the limit means no NUL was found in time, and MaximumLength has to count the NUL as
    // well.
    if (n == NTSTRSAFE_UNICODE_STRING_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    // Nothing is copied: the result points into pszSrc, which must outlive it. For "abc" Length is
    // 6 and MaximumLength 8, the NUL included.
    DestinationString->Buffer = (PWSTR)pszSrc;
    DestinationString->Length = (USHORT)(n * sizeof(WCHAR));
    DestinationString->MaximumLength = (USHORT)((n + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, NTSTRSAFE_PCUNICODE_STRING SourceString)
{
    if (!ValidUnicode(DestinationString) || !ValidUnicode(SourceString))
        return STATUS_INVALID_PARAMETER;
    // Emptying the destination turns the copy into an append at offset 0. It follows the checks,
    // so a rejected call changes nothing.
    DestinationString->Length = 0;
    return AppendCounted(DestinationString, SourceString->Buffer, SourceString->Length / sizeof(WCHAR));
}

NTSTATUS RtlUnicodeStringCopyString(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszSrc)
{
    if (!ValidUnicode(DestinationString) || !pszSrc)
        return STATUS_INVALID_PARAMETER;
    DestinationString->Length = 0;
    return AppendString(DestinationString, pszSrc);
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, NTSTRSAFE_PCUNICODE_STRING SourceString)
{
    if (!ValidUnicode(DestinationString) || !ValidUnicode(SourceString))
        return STATUS_INVALID_PARAMETER;
    // The existing Length is kept, and if the room runs out the part that fits is still appended.
    return AppendCounted(DestinationString, SourceString->Buffer, SourceString->Length / sizeof(WCHAR));
}

NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszSrc)
{
    if (!ValidUnicode(DestinationString) || !pszSrc)
        return STATUS_INVALID_PARAMETER;
    return AppendString(DestinationString, pszSrc);
}

NTSTATUS RtlUnicodeStringVPrintf(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    if (!ValidUnicode(DestinationString) || !pszFormat)
        return STATUS_INVALID_PARAMETER;
    // The whole of MaximumLength is usable, as no place is reserved for a NUL and none is written.
    // With a null Buffer the capacity is 0 and the output is merely counted.
    Sink<WCHAR> out{DestinationString->Buffer, DestinationString->MaximumLength / sizeof(WCHAR)};
    std::string error;
    ArgList args;
    va_copy(args.ap, argList);
    bool ok = Format(out, pszFormat, args, error);
    va_end(args.ap);
    if (!ok)
    {
        // Text from before the bad conversion may already be in the buffer, so Length is set to 0
        // to hide it.
        DestinationString->Length = 0;
        ReportBadFormat(pszFormat, error);
        return STATUS_INVALID_PARAMETER;
    }
    // Cannot exceed MaximumLength, because pos is bounded by the capacity above. On overflow the
    // string keeps the part that fitted.
    DestinationString->Length = (USHORT)(out.pos * sizeof(WCHAR));
    return out.Overflowed() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS status = RtlUnicodeStringVPrintf(DestinationString, pszFormat, ap);
    va_end(ap);
    return status;
}

// Network-name text: the GSM 7-bit default alphabet (packed or one code per byte) and UCS-2, turned
// into 8-bit or wide text for the network-name parsers. In place or into the caller's buffer;
// nothing is allocated and no state is kept.
#include <ndis.h>

#include "mprpx.h"

namespace
{

constexpr ULONG kTextSeptetBits = 7;
constexpr UCHAR kTextSeptetMask = 0x7F;
constexpr UCHAR kTextBlank = 0x20;
constexpr ULONG kTextUcs2CharSize = 2;
constexpr UCHAR kTextBomFirstLittle = 0xFF; // FF FE: little-endian mark
constexpr UCHAR kTextBomFirstBig = 0xFE;    // FE FF: big-endian mark

// TRUE for the codes the default alphabet shares with 8-bit text (and the Greek capitals, which
// pass through as their control bytes).
BOOLEAN TEXT_IsPassThrough(_In_ UCHAR Code)
{
    return (BOOLEAN)(Code == 0x0A || Code == 0x0D || Code == 0x10 || (Code >= 0x12 && Code <= 0x1A) ||
                     (Code >= 0x20 && Code <= 0x23) || (Code >= 0x25 && Code <= 0x3F) ||
                     (Code >= 0x41 && Code <= 0x5A) || (Code >= 0x61 && Code <= 0x7A));
}

} // namespace

// The default alphabet in Latin-1; codes without a Latin-1 character (the Greek capitals) are
// blanks, and the escape is a no-break space.
// clang-format off
const ULONG Gsm7DefaultTable[kRpxGsm7Codes] = {
    0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5, 0xE5, // 0x00
    kTextBlank, 0x5F, kTextBlank, kTextBlank, kTextBlank, kTextBlank, kTextBlank, kTextBlank,       // 0x10
    kTextBlank, kTextBlank, kTextBlank, 0xA0, 0xC6, 0xE6, 0xDF, 0xC9,                               // 0x18
    0x20, 0x21, 0x22, 0x23, 0xA4, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, // 0x20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, // 0x30
    0xA1, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, // 0x40
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7, // 0x50
    0xBF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, // 0x60
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0, // 0x70
};
static_assert(sizeof(Gsm7DefaultTable) == kRpxGsm7Codes * sizeof(ULONG), "128 default-alphabet entries");

// The extension table behind the escape, in 8-bit form (the euro at its code page 1252 place).
const UCHAR Gsm7ExtensionTable[kRpxGsm7Codes] = {
    0,    0, 0, 0, 0,    0,    0, 0, 0,    0,    0x0C, 0, 0,    0,    0,    0,    // 0x00: 0x0A form feed
    0,    0, 0, 0, 0x5E, 0,    0, 0, 0,    0,    0,    0, 0,    0,    0,    0,    // 0x10: 0x14 '^'
    0,    0, 0, 0, 0,    0,    0, 0, 0x7B, 0x7D, 0,    0, 0,    0,    0,    0x5C, // 0x20: '{' '}' '\\'
    0,    0, 0, 0, 0,    0,    0, 0, 0,    0,    0,    0, 0x5B, 0x7E, 0x5D, 0,    // 0x30: '[' '~' ']'
    0x7C, 0, 0, 0, 0,    0,    0, 0, 0,    0,    0,    0, 0,    0,    0,    0,    // 0x40: '|'
    0,    0, 0, 0, 0,    0,    0, 0, 0,    0,    0,    0, 0,    0,    0,    0,    // 0x50
    0,    0, 0, 0, 0,    0x80, 0, 0, 0,    0,    0,    0, 0,    0,    0,    0,    // 0x60: 0x65 euro
    0,    0, 0, 0, 0,    0,    0, 0, 0,    0,    0,    0, 0,    0,    0,    0,    // 0x70
};
// clang-format on
static_assert(sizeof(Gsm7ExtensionTable) == kRpxGsm7Codes, "128 extension entries");

// Unpacks septets packed least significant bits first: every 7 octets give 8 codes. Stops at
// OutputSize. Any IRQL; no lock.
ULONG MPRPX_UnpackGsm7(_In_reads_bytes_opt_(OctetCount) const UCHAR* Packed, _In_ ULONG OctetCount,
                       _Out_writes_bytes_opt_(OutputSize) PUCHAR Output, _In_ ULONG OutputSize)
{
    if (Packed == NULL || Output == NULL || OctetCount == 0 || OutputSize == 0)
        return 0;
    ULONG written = 0;
    ULONG significant = 0; // written up to the last code that is not 0
    for (ULONG i = 0; i < OctetCount && written < OutputSize; ++i)
    {
        ULONG shift = i % kTextSeptetBits;
        UCHAR code = (UCHAR)((Packed[i] << shift) & kTextSeptetMask);
        if (i > 0 && shift > 0)
            code |= (UCHAR)(Packed[i - 1] >> (8 - shift));
        Output[written++] = code;
        if (code != 0)
            significant = written;
        // The seventh octet of a group also holds a whole eighth septet in its top bits.
        if (shift == kTextSeptetBits - 1 && written < OutputSize)
        {
            code = (UCHAR)(Packed[i] >> 1);
            Output[written++] = code;
            if (code != 0)
                significant = written;
        }
    }
    return significant;
}

// One GSM code per byte -> 8-bit text, written from the front in place. Any IRQL; no lock.
void MPRPX_Gsm7ToText(_Inout_updates_bytes_(*Length) PUCHAR Text, _Inout_ PUCHAR Length)
{
    if (Text == NULL || Length == NULL)
        return;
    ULONG length = *Length;
    ULONG out = 0;
    for (ULONG in = 0; in < length; ++in)
    {
        UCHAR code = Text[in];
        if (code == kRpxGsm7Escape)
        {
            if (in + 1 >= length)
                break; // an escape with nothing behind it is dropped
            UCHAR next = Text[++in];
            // Only the 128 codes of the alphabet have an extension; anything above has none.
            Text[out++] = next < kRpxGsm7Codes ? Gsm7ExtensionTable[next] : 0;
        }
        else if (code >= kRpxGsm7Codes || TEXT_IsPassThrough(code))
        {
            Text[out++] = code;
        }
        else
        {
            Text[out++] = (UCHAR)Gsm7DefaultTable[code];
        }
    }
    // One less per escape; a trailing escape that had nothing to take is gone as well.
    *Length = (UCHAR)out;
}

// Drops a leading byte-order mark and makes big-endian characters little-endian, in place: a mark
// decides the order, else Swap does. Any IRQL; no lock.
BOOLEAN MPRPX_NormalizeUcs2(_Inout_updates_bytes_(*Length) PUCHAR Text, _Inout_ PUCHAR Length,
                            _In_ BOOLEAN Swap)
{
    if (Text == NULL || Length == NULL || *Length <= kTextUcs2CharSize)
        return FALSE;
    ULONG length = *Length;
    if ((Text[0] == kTextBomFirstLittle && Text[1] == kTextBomFirstBig) ||
        (Text[0] == kTextBomFirstBig && Text[1] == kTextBomFirstLittle))
    {
        // The mark says which way round the text is, whatever the caller assumed.
        Swap = (BOOLEAN)(Text[0] == kTextBomFirstBig);
        RtlMoveMemory(Text, Text + kTextUcs2CharSize, length - kTextUcs2CharSize);
        length -= kTextUcs2CharSize;
    }
    if (Swap)
    {
        for (ULONG i = 0; i + 1 < length; i += kTextUcs2CharSize)
        {
            UCHAR first = Text[i];
            Text[i] = Text[i + 1];
            Text[i + 1] = first;
        }
    }
    *Length = (UCHAR)length;
    return TRUE;
}

// GSM 7-bit unpacking (whole groups, odd lengths, the output bound), GSM codes to 8-bit text
// (the default and extension tables, escapes), and UCS-2 normalisation.
#include <gtest/gtest.h>
#include <ndis.h>

#include <string>
#include <vector>

#include "ndis/control/mprpx.h"

namespace
{

using Bytes = std::vector<UCHAR>;

// Packs septets least significant bits first (the inverse of the unpacker, written out bit by bit).
Bytes Pack(const Bytes& septets)
{
    // Rounds up to whole octets: 8 septets are 56 bits and take 7 octets, 9 septets are 63 bits
    // and take 8.
    Bytes out((septets.size() * 7 + 7) / 8, 0);
    // Septet i starts at bit 7 * i of the stream, so the lowest bit of septet 1 lands in bit 7 of
    // octet 0.
    for (size_t i = 0; i < septets.size(); ++i)
        for (size_t b = 0; b < 7; ++b)
            if (septets[i] & (1u << b))
                out[(i * 7 + b) / 8] |= (UCHAR)(1u << ((i * 7 + b) % 8));
    return out;
}

Bytes Unpack(const Bytes& packed, ULONG outputSize, ULONG* result)
{
    Bytes out(outputSize + 8, 0xEE); // a tail the unpacker must not touch
    *result = MPRPX_UnpackGsm7(packed.data(), (ULONG)packed.size(), out.data(), outputSize);
    return out;
}

TEST(Gsm7Unpack, SeptetGroupsAndOddLengths)
{
    ULONG result = 0;
    // Seven letters need 49 bits, which also take 7 octets. The 7 spare bits look like an eighth
    // code of 0, and the unpacker stores it but leaves it out of the count.
    Bytes letters = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 0};
    Bytes out = Unpack(Pack(letters), 16, &result);
    EXPECT_EQ(Pack(letters).size(), 7u);
    EXPECT_EQ(result, 7u) << "the trailing zero septet is not counted";
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), letters);

    // Nine octets hold 72 bits: ten septets and two spare bits.
    Bytes known = {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9, 0xEC, 0x37};
    out = Unpack(known, 16, &result);
    EXPECT_EQ(result, 10u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 10), "hellohello");

    // The counts lie around the group limits of 8 and 16. Fifteen septets, for example, pack into
    // 14 octets, from which 14 + 14 / 7 = 16 codes come out, the last one spare.
    for (size_t n : {1u, 2u, 6u, 8u, 9u, 13u, 14u, 15u})
    {
        Bytes septets;
        // The codes run from 0x41 to 0x7C, so none is 0 and the last real septet cannot be
        // mistaken for a spare one.
        for (size_t i = 0; i < n; ++i)
            septets.push_back((UCHAR)(0x41 + (i * 11) % 60));
        Bytes packed = Pack(septets);
        out = Unpack(packed, 64, &result);
        // Octets + octets / 7 codes come out; a group's spare bits give one code more (0 here).
        size_t produced = packed.size() + packed.size() / 7;
        EXPECT_EQ(result, n) << n << " septets";
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), septets) << n << " septets";
        for (size_t i = n; i < produced; ++i)
            EXPECT_EQ(out[i], 0) << "spare code " << i;
        EXPECT_EQ(out[produced], 0xEE) << "nothing beyond the produced codes";
    }
}

TEST(Gsm7Unpack, StopsAtTheOutputSizeAndRefusesMissingArguments)
{
    Bytes septets(16, 'x');
    Bytes packed = Pack(septets);
    // The 14 packed octets could give 16 codes, so each size here cuts the output short, within
    // the first group, at its end or just behind it.
    for (ULONG size : {1u, 5u, 7u, 8u, 9u})
    {
        ULONG result = 0;
        Bytes out = Unpack(packed, size, &result);
        EXPECT_EQ(result, size);
        for (size_t i = size; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "written past " << size << " at " << i;
    }
    UCHAR out[4] = {};
    // A null input, a null output, an empty input and an output size of 0 all give a count of 0.
    EXPECT_EQ(MPRPX_UnpackGsm7(nullptr, 4, out, sizeof(out)), 0u);
    EXPECT_EQ(MPRPX_UnpackGsm7(packed.data(), (ULONG)packed.size(), nullptr, 4), 0u);
    EXPECT_EQ(MPRPX_UnpackGsm7(packed.data(), 0, out, sizeof(out)), 0u);
    EXPECT_EQ(MPRPX_UnpackGsm7(packed.data(), (ULONG)packed.size(), out, 0), 0u);
}

// The conversion works in place and updates the length, so the codes are taken by value and the
// text is read back from the same buffer.
std::pair<Bytes, UCHAR> ToText(Bytes codes)
{
    UCHAR length = (UCHAR)codes.size();
    MPRPX_Gsm7ToText(codes.data(), &length);
    return {Bytes(codes.begin(), codes.begin() + length), length};
}

TEST(Gsm7Text, CodesAndEscapes)
{
    // An escape and its code become one byte, so six codes with two escapes give four bytes. An
    // escape with an unlisted code still gives a 0 byte and is not dropped, and codes from 0x80 up
    // pass unchanged.
    struct
    {
        Bytes codes;
        Bytes text;
    } cases[] = {
        {{0x1B, 0x65}, {0x80}},
        {{0x1B, 0x41}, {0x00}},
        {{0x00, 0x11, 0x24}, {0x40, 0x5F, 0xA4}},
        {{0x13, 0x10, 0x1A}, {0x13, 0x10, 0x1A}}, // Greek capitals pass as their bytes
        {{0x01, 0x03, 0x1C, 0x1F, 0x40, 0x5B, 0x60, 0x7F}, {0xA3, 0xA5, 0xC6, 0xC9, 0xA1, 0xC4, 0xBF, 0xE0}},
        {{'H', 'i', ' ', '!', 0x0A, 0x0D}, {'H', 'i', ' ', '!', 0x0A, 0x0D}},
        {{0x90, 0xFF}, {0x90, 0xFF}},
        {{'a', 0x1B, 0x28, 0x1B, 0x29, 'b'}, {'a', '{', '}', 'b'}},
        {{0x1B, 0x0A, 0x1B, 0x14, 0x1B, 0x2F, 0x1B, 0x3C, 0x1B, 0x3D, 0x1B, 0x3E, 0x1B, 0x40},
         {0x0C, '^', '\\', '[', '~', ']', '|'}},
        {{'a', 0x1B}, {'a'}},             // an escape with nothing behind it is dropped
        {{0x1B, 0xC1, 'z'}, {0x00, 'z'}}, // no extension above the alphabet
        {{}, {}},
    };
    for (const auto& c : cases)
    {
        auto [text, length] = ToText(c.codes);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(length, c.text.size());
    }
}

TEST(Gsm7Text, Tables)
{
    EXPECT_EQ(Gsm7DefaultTable[0x00], 0x40u);
    EXPECT_EQ(Gsm7DefaultTable[0x1B], 0xA0u);
    // The table has a space for these codes, but MPRPX_Gsm7ToText leaves 0x10 and 0x1A as they
    // are, as the cases above show. The table alone does not describe the conversion.
    for (UCHAR greek : {0x10, 0x12, 0x15, 0x1A})
        EXPECT_EQ(Gsm7DefaultTable[greek], 0x20u);
    for (UCHAR c = 'A'; c <= 'Z'; ++c)
        EXPECT_EQ(Gsm7DefaultTable[c], c);
    int mapped = 0;
    for (ULONG i = 0; i < kRpxGsm7Codes; ++i)
        mapped += Gsm7ExtensionTable[i] != 0;
    // These ten are the nine extension codes with a character in the cases above besides 0x28 and
    // 0x29 counted once each, 0x65 included.
    EXPECT_EQ(mapped, 10);
    EXPECT_EQ(Gsm7ExtensionTable[0x65], 0x80);
}

TEST(Ucs2, Normalize)
{
    // A byte order mark is removed and overrides the swap argument; without one the argument
    // decides. The result is low byte first. Inputs of two bytes or fewer are refused and left
    // unchanged, even when they are just a mark.
    struct
    {
        Bytes in;
        BOOLEAN swap;
        BOOLEAN result;
        Bytes out;
    } cases[] = {
        {{0xFF, 0xFE, 0x41, 0x00}, TRUE, TRUE, {0x41, 0x00}},
        {{0xFE, 0xFF, 0x00, 0x41}, TRUE, TRUE, {0x41, 0x00}},
        {{0xFE, 0xFF, 0x00, 0x41}, FALSE, TRUE, {0x41, 0x00}}, // the mark decides
        {{0xFF, 0xFE, 0x41, 0x00}, FALSE, TRUE, {0x41, 0x00}},
        {{0x00, 0x41, 0x00, 0x42}, TRUE, TRUE, {0x41, 0x00, 0x42, 0x00}},
        {{0x00, 0x41, 0x00}, TRUE, TRUE, {0x41, 0x00, 0x00}}, // an odd byte is left alone
        {{0x00, 0x41}, TRUE, FALSE, {0x00, 0x41}},
        {{0xFF, 0xFE}, TRUE, FALSE, {0xFF, 0xFE}},
        {{}, TRUE, FALSE, {}},
    };
    for (const auto& c : cases)
    {
        Bytes text = c.in;
        text.resize(text.size() + 2, 0xEE);
        UCHAR length = (UCHAR)c.in.size();
        EXPECT_EQ(MPRPX_NormalizeUcs2(text.data(), &length, c.swap), c.result);
        // Stops the test on a wrong length, because the next line uses it to build a range over
        // the buffer.
        ASSERT_EQ(length, c.out.size());
        EXPECT_EQ(Bytes(text.begin(), text.begin() + length), c.out);
        EXPECT_EQ(text[c.in.size()], 0xEE) << "nothing written past the text";
    }
}

} // namespace

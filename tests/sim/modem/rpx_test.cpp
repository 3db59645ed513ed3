// RPX codec: exact layouts of built messages, round trips, and rejection of malformed input.
#include <gtest/gtest.h>

#include "sim/modem/rpx.h"

namespace sim::modem::rpx
{
namespace
{

// Builds a packet whose remaining fields keep their defaults. Flags of 0 mean a single-message
// request; a packet with several messages needs kCompoundFlag, or Parse will not read past the
// first.
Packet Make(uint8_t service, uint8_t client, uint16_t txn, std::vector<Message> messages, uint8_t flags = 0)
{
    Packet p;
    p.service = service;
    p.clientId = client;
    p.transactionId = txn;
    p.controlFlags = flags;
    p.messages = std::move(messages);
    return p;
}

TEST(RpxBuild, RequestWithoutTlvsIsThirteenBytes)
{
    // The length field is 0x0C = 12 for 13 bytes, because it does not count the leading type byte.
    // After it come flags, service 2, client 5, control flags, the transaction id as 34 12, the
    // message id as 22 00 and a TLV length of zero.
    EXPECT_EQ(
        Build(Make(2, 5, 0x1234, {{0x0022, {}}})),
        (std::vector<uint8_t>{0x01, 0x0C, 0x00, 0x00, 0x02, 0x05, 0x00, 0x34, 0x12, 0x22, 0x00, 0x00, 0x00}));
}

TEST(RpxBuild, ControlServiceUsesAOneByteTransactionId)
{
    // Only the low byte of transaction id 0x0107 is written, as 07. The single TLV takes 4 bytes,
    // three of header and one of value, which makes 16 bytes in all and a length field of 0x0F.
    EXPECT_EQ(Build(Make(0, 0, 0x0107, {{0x0021, {Tlv::U8(1, 0xFF)}}})),
              (std::vector<uint8_t>{0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x21, 0x00, 0x04, 0x00,
                                    0x01, 0x01, 0x00, 0xFF}));
    // One byte of control flags plus the transaction id: 1 + 1 for the control service, 1 + 2 for
    // the others. Every later offset in a packet depends on this difference.
    EXPECT_EQ(ServiceHeaderSize(0), 2u);
    EXPECT_EQ(ServiceHeaderSize(1), 3u);
}

TEST(RpxBuild, ResultTlvLayout)
{
    // The result TLV has type 2 and a 4-byte value: result 1 as 01 00, then error 0x0105 as 05 01.
    // With its 3-byte header it makes the message's TLV length 7.
    EXPECT_EQ(Build(Make(1, 9, 1, {{0x20, {Tlv::Result(1, 0x0105)}}}, ControlFlags(MessageType::Response))),
              (std::vector<uint8_t>{0x01, 0x13, 0x00, 0x00, 0x01, 0x09, 0x02, 0x01, 0x00, 0x20,
                                    0x00, 0x07, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x05, 0x01}));
}

TEST(RpxParse, RoundTrips)
{
    // The cases cover both transaction id widths, an empty TLV, a value of 300 bytes that needs
    // both length bytes, and a compound packet. The control service's id is kept to one byte
    // (0xFE), since a larger one would lose its high byte in Build and compare unequal.
    const Packet cases[] = {
        Make(0, 0, 0xFE, {{0x22, {Tlv::U8(1, 5)}}}),
        Make(0x1A, 3, 0xFFFF,
             {{0x20, {Tlv::U32(0x10, 7), Tlv{0x11, {}}, Tlv{0x12, std::vector<uint8_t>(300, 0xAB)}}}}),
        Make(1, 2, 9, {{0x20, {Tlv::U8(1, 1)}}, {0x21, {}}, {0x22, {Tlv::U16(2, 0x0102)}}}, kCompoundFlag),
    };
    for (const Packet& p : cases)
    {
        const ParseResult r = Parse(Build(p));
        ASSERT_TRUE(r.ok()) << Describe(r.error) << " " << r.detail;
        EXPECT_EQ(r.packet, p);
    }
}

TEST(RpxParse, WithoutTheCompoundFlagOnlyOneMessageIsRead)
{
    std::vector<uint8_t> b = Build(Make(1, 2, 9, {{0x20, {}}, {0x21, {}}}, kCompoundFlag));
    // Byte 6 holds the control flags, right after the 6-byte envelope. The length field still
    // covers both messages, so the envelope passes and the 4 bytes of the second message are what
    // gets refused.
    b[6] = 0; // clear the compound flag: the second message becomes stray bytes
    EXPECT_EQ(Parse(b).error, ParseError::TrailingBytes);
}

// A refusal names the TLV by its type in hexadecimal, as its "0x" says (it printed 26 as "0x26").
TEST(RpxRefusalText, NamesTheTlvTypeInHex)
{
    // The message announces 5 bytes of TLVs and holds them, but the TLV inside claims a value of 5
    // bytes where only AA and BB remain.
    const ParseResult r = Parse(std::vector<uint8_t>{0x01, 0x11, 0x00, 0x00, 0x01, 0x05, 0x00, 0x34, 0x12, 0x22, 0x00,
                                                     0x05, 0x00, 0x1A, 0x05, 0x00, 0xAA, 0xBB});
    ASSERT_EQ(r.error, ParseError::TlvValuePastEnd);
    EXPECT_NE(r.detail.find("TLV 0x1A:"), std::string::npos) << r.detail;
}

struct BadInput
{
    const char* name;
    std::vector<uint8_t> bytes;
    ParseError error;
    // True once the envelope and the service header have been read. In the table it is false up to
    // ServiceHeaderCut and true for each fault found later, in the messages or their TLVs.
    bool headerValid;
};

class RpxRejects : public ::testing::TestWithParam<BadInput>
{
};

TEST_P(RpxRejects, WithTheRightReason)
{
    const ParseResult r = Parse(GetParam().bytes);
    EXPECT_EQ(r.error, GetParam().error) << Describe(r.error) << " " << r.detail;
    EXPECT_EQ(r.headerValid, GetParam().headerValid);
    // Checked for every case, so a refusal has to explain itself even when the input is empty.
    EXPECT_FALSE(r.detail.empty());
}

// Apart from the envelope cases, each length field agrees with the byte count, so the check under
// test is the one reached. TlvOverrunsIntoTheNextMessage is the subtle one: its TLV claims 5
// bytes, its message has only AA left, and the next message supplies exactly 4 more. The value
// would fit the packet, so the bound has to be the end of the message. The names in the first
// column become test names and must stay alphanumeric and unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpxRejects,
    ::testing::Values(
        BadInput{"Empty", {}, ParseError::TruncatedEnvelope, false},
        BadInput{"FiveBytes", {0x01, 0x04, 0x00, 0x00, 0x01}, ParseError::TruncatedEnvelope, false},
        BadInput{"WrongInterfaceType",
                 {0x02, 0x0C, 0x00, 0x00, 0x02, 0x05, 0x00, 0x34, 0x12, 0x22, 0x00, 0x00, 0x00},
                 ParseError::BadInterfaceType,
                 false},
        BadInput{"LengthTooLarge",
                 {0x01, 0x0D, 0x00, 0x00, 0x02, 0x05, 0x00, 0x34, 0x12, 0x22, 0x00, 0x00, 0x00},
                 ParseError::LengthMismatch,
                 false},
        BadInput{"LengthTooSmall",
                 {0x01, 0x0B, 0x00, 0x00, 0x02, 0x05, 0x00, 0x34, 0x12, 0x22, 0x00, 0x00, 0x00},
                 ParseError::LengthMismatch,
                 false},
        BadInput{"ServiceHeaderCut",
                 {0x01, 0x07, 0x00, 0x00, 0x01, 0x05, 0x00, 0x34},
                 ParseError::TruncatedServiceHeader,
                 false},
        BadInput{"MessageHeaderCut",
                 {0x01, 0x0A, 0x00, 0x00, 0x01, 0x05, 0x00, 0x34, 0x12, 0x22, 0x00},
                 ParseError::TruncatedMessageHeader,
                 true},
        BadInput{"TlvsPastTheEnd",
                 {0x01, 0x0C, 0x00, 0x00, 0x01, 0x05, 0x00, 0x34, 0x12, 0x22, 0x00, 0x01, 0x00},
                 ParseError::TlvsPastEnd,
                 true},
        BadInput{"TlvHeaderCut",
                 {0x01, 0x0E, 0x00, 0x00, 0x01, 0x05, 0x00, 0x34, 0x12, 0x22, 0x00, 0x02, 0x00, 0x01, 0x05},
                 ParseError::TruncatedTlvHeader,
                 true},
        BadInput{"TlvValuePastItsMessage",
                 {0x01, 0x11, 0x00, 0x00, 0x01, 0x05, 0x00, 0x34, 0x12, 0x22, 0x00, 0x05, 0x00, 0x01, 0x05,
                  0x00, 0xAA, 0xBB},
                 ParseError::TlvValuePastEnd,
                 true},
        BadInput{"TlvOverrunsIntoTheNextMessage",
                 {0x01, 0x14, 0x00, 0x00, 0x01, 0x05, 0x01, 0x34, 0x12, 0x22, 0x00,
                  0x04, 0x00, 0x01, 0x05, 0x00, 0xAA, 0x23, 0x00, 0x00, 0x00},
                 ParseError::TlvValuePastEnd,
                 true},
        BadInput{
            "SecondCompoundMessageCut",
            {0x01, 0x0F, 0x00, 0x00, 0x01, 0x05, 0x01, 0x34, 0x12, 0x22, 0x00, 0x00, 0x00, 0x23, 0x00, 0x00},
            ParseError::TruncatedMessageHeader,
            true},
        BadInput{"TrailingBytes",
                 {0x01, 0x0D, 0x00, 0x00, 0x01, 0x05, 0x00, 0x34, 0x12, 0x22, 0x00, 0x00, 0x00, 0x99},
                 ParseError::TrailingBytes,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RpxParse, EveryCutOfAValidMessageIsRejectedSafely)
{
    const std::vector<uint8_t> whole = Build(
        Make(1, 2, 9, {{0x20, {Tlv::U8(1, 1), Tlv::U32(2, 5)}}, {0x21, {Tlv{3, {1, 2, 3}}}}}, kCompoundFlag));
    // This is 24: 6 bytes of envelope and 3 of service header, 4 of message header, then TLVs of 3
    // + 1 and 3 + 4 bytes.
    const size_t firstEnd = 9 + 4 + 4 + 7; // header, message header, two TLVs
    for (size_t n = 0; n < whole.size(); ++n)
    {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + n);
        // The length field still describes the whole packet here, so every cut is refused,
        // including the one at firstEnd.
        EXPECT_FALSE(Parse(cut).ok()) << n;
        // Bytes 1 and 2 hold the length, so a cut shorter than three bytes has no complete field
        // to correct.
        if (n >= 3)
        { // make the length field agree so the inner checks are reached
            cut[1] = uint8_t(n - 1);
            cut[2] = uint8_t((n - 1) >> 8);
            const ParseResult r = Parse(cut);
            // The one cut that falls on a message boundary. The compound flag permits more
            // messages but does not demand them, so this prefix is valid.
            if (n == firstEnd)
            {
                ASSERT_TRUE(r.ok()) << "a compound message cut after its first message is one message";
                EXPECT_EQ(r.packet.messages.size(), 1u);
            }
            else
            {
                EXPECT_FALSE(r.ok()) << "consistent length, " << n;
            }
        }
    }
    EXPECT_TRUE(Parse(whole).ok());
}

TEST(RpxBuild, RefusesMessagesThatDoNotFitTheLengthField)
{
    // The value has 65536 bytes, one more than a 16-bit length can state. Build reports this with
    // an empty vector, which callers have to check for.
    EXPECT_TRUE(Build(Make(1, 1, 1, {{0x20, {Tlv{1, std::vector<uint8_t>(0x10000)}}}})).empty());
}

} // namespace
} // namespace sim::modem::rpx

// The short-message handlers on answers the modem model does not give: lists longer than their
// TLV or the listed table, messages whose lengths do not fit their TLV or the PDU record, and
// truncated new-message reports; and the hexadecimal conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "caps_fixture.h"

namespace rpxtest
{
namespace
{

constexpr USHORT kList = 0x31;
constexpr USHORT kRead = 0x22;

Bytes U32Bytes(ULONG v)
{
    // Low byte first: 5000 (0x1388) becomes 88 13 00 00.
    return {(UCHAR)v, (UCHAR)(v >> 8), (UCHAR)(v >> 16), (UCHAR)(v >> 24)};
}

Bytes ReadInput(ULONG flag, ULONG index)
{
    NDIS_WWAN_SMS_READ read = {};
    read.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    read.Header.Size = sizeof(read);
    read.SmsRead.SmsFormat = WwanSmsFormatPdu;
    read.SmsRead.ReadFilter.Flag = (WWAN_SMS_FLAG)flag;
    read.SmsRead.ReadFilter.MessageIndex = index;
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&read);
    return Bytes(b, b + sizeof(read));
}

// A 0x22 answer value: tag, format, u16 length as declared, then the bytes.
Bytes ReadValue(USHORT declared, const Bytes& bytes, UCHAR tag = 0)
{
    // The declared length is independent of the bytes that follow, so a case can claim more than
    // it carries: 300 (0x012C) is written as 2C 01 even before two bytes.
    Bytes v = {tag, 6, (UCHAR)declared, (UCHAR)(declared >> 8)};
    return v + bytes;
}

class SmsHandlerTest : public DmsTest
{
  protected:
    MiniportAdapter* Adapter(UCHAR family = kMpNetworkFamily3gpp)
    {
        MiniportAdapter* a = Ready();
        a->NetworkFamily = family;
        a->SimCondition = MpSimReady;
        // The sizes matter for message indexes: storage 1 is numbered after the 10 places of
        // storage 0.
        a->SmsStorageSize[0] = 10;
        a->SmsStorageSize[1] = 20;
        return a;
    }
    const NDIS_WWAN_SMS_RECEIVE& Receive(PlannedRecord& r) { return *reinterpret_cast<NDIS_WWAN_SMS_RECEIVE*>(r.indication); }
    const WWAN_SMS_PDU_RECORD& Pdu(PlannedRecord& r)
    {
        // The PDU record lies directly behind the fixed receive structure, so it is only
        // meaningful when ElementCount is 1.
        return *reinterpret_cast<WWAN_SMS_PDU_RECORD*>(r.indication + sizeof(NDIS_WWAN_SMS_RECEIVE));
    }
};

TEST_F(SmsHandlerTest, HexConversions)
{
    UCHAR bytes[4] = {};
    ULONG count = 99;
    EXPECT_TRUE(MPRPX_HexToBytes("0aFf10", 6, bytes, sizeof(bytes), &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Bytes(bytes, bytes + 3), (Bytes{0x0A, 0xFF, 0x10}));
    // An odd digit count, a letter past F, a space, and five bytes for a buffer of four. Each must
    // also reset the count, which still holds 3 from the good conversion.
    struct Bad
    {
        const char* text;
        ULONG chars;
        ULONG capacity;
    } bad[] = {{"0aF", 3, 4}, {"0G", 2, 4}, {" 1", 2, 4}, {"0011223344", 10, 4}};
    for (const Bad& b : bad)
    {
        SCOPED_TRACE(b.text);
        EXPECT_FALSE(MPRPX_HexToBytes(b.text, b.chars, bytes, b.capacity, &count));
        EXPECT_EQ(count, 0u);
    }
    // Six digits and a terminating zero fill the seven bytes exactly.
    CHAR text[7];
    std::memset(text, 'x', sizeof(text));
    const UCHAR three[] = {0x00, 0xAB, 0x9F};
    EXPECT_TRUE(MPRPX_BytesToHex(three, 3, text, sizeof(text)));
    EXPECT_STREQ(text, "00AB9F");
    // Exactly the digits fit: no zero is written past them.
    std::memset(text, 'x', sizeof(text));
    EXPECT_TRUE(MPRPX_BytesToHex(three, 3, text, 6));
    EXPECT_EQ(std::string(text, 7), "00AB9Fx");
    EXPECT_FALSE(MPRPX_BytesToHex(three, 3, text, 5));
}

TEST_F(SmsHandlerTest, AListCountIsCappedAtItsTlvAndAtTheTable)
{
    MiniportAdapter* a = Adapter();
    // The kept count is the smallest of the declared count, the entries really present and the
    // 1024 places of the table. A claim of 5000 with three entries keeps 3.
    struct Case
    {
        const char* name;
        ULONG declared;
        ULONG entries;
        ULONG kept;
    } cases[] = {
        {"count beyond the TLV", 5000, 3, 3},
        {"more entries than the table", 1100, 1100, 1024},
        {"exact", 2, 2, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlannedRecord r(OID_WWAN_SMS_READ, kReqSizeSmsReceive, false, ReadInput(WwanSmsFlagAll, 0));
        a->SmsCurrentStorage = 0;
        // The value is a 32-bit count followed by five-byte entries: a 32-bit index and one more
        // byte.
        Bytes value = U32Bytes(c.declared);
        for (ULONG i = 0; i < c.entries; ++i)
            value = value + U32Bytes(i) + Bytes{0};
        Call(MPRPX_SmsListMessagesRsp, a, kList, Result() + Tlv(0x01, value), r.record());
        EXPECT_EQ(a->SmsListedCount, c.kept);
        EXPECT_EQ(a->SmsStorageListed[0], c.kept);
        // The walk starts at the first entry.
        EXPECT_EQ(r.Queued(), (std::vector<Sent>{{RpxServiceSms, kRead}}));
    }
}

TEST_F(SmsHandlerTest, AMessageMustFitItsTlvAndThePduRecord)
{
    // A 3GPP message begins with the length of its service-centre part, which Size leaves out: {01
    // 91 AA BB} skips 1 + 1 bytes and gives 2, and 183 zero bytes give 182. {05 91} claims five
    // bytes where one is left. A 3GPP2 message has no such part, so Size is the whole length and
    // 255 is the largest accepted.
    struct Case
    {
        const char* name;
        UCHAR family;
        USHORT declared;
        Bytes bytes;
        bool ok;
        ULONG size;
    } cases[] = {
        {"fits", kMpNetworkFamily3gpp, 4, {0x01, 0x91, 0xAA, 0xBB}, true, 2},
        {"longer than its TLV", kMpNetworkFamily3gpp, 300, {0x00, 0x11}, false, 0},
        {"service centre past the end", kMpNetworkFamily3gpp, 2, {0x05, 0x91}, false, 0},
        {"empty", kMpNetworkFamily3gpp, 0, {}, false, 0},
        {"183 bytes fill the text", kMpNetworkFamily3gpp, 183, Bytes(183, 0x00), true, 182},
        {"184 bytes do not fit", kMpNetworkFamily3gpp, 184, Bytes(184, 0x00), false, 0},
        {"a 3GPP2 message of 255 bytes", kMpNetworkFamily3gpp2, 255, Bytes(255, 0x41), true, 255},
        {"a 3GPP2 message of 256 bytes", kMpNetworkFamily3gpp2, 256, Bytes(256, 0x41), false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Adapter(c.family);
        PlannedRecord r(OID_WWAN_SMS_READ, kReqSizeSmsReceive, false, ReadInput(WwanSmsFlagIndex, 3));
        a->SmsCurrentStorage = 0;
        // SmsIndexValue counts from 0 while the request and the returned MessageIndex count from
        // 1, hence 2 here beside 3.
        a->SmsIndexValue = 2;
        Call(MPRPX_SmsRawReadRsp, a, kRead, Result() + Tlv(0x01, ReadValue(c.declared, c.bytes)), r.record());
        if (!c.ok)
        {
            EXPECT_EQ(Receive(r).uStatus, (WWAN_STATUS)WWAN_STATUS_SMS_MEMORY_FAILURE);
            EXPECT_EQ(Receive(r).SmsListHeader.ElementCount, 0u);
            // A failed read still completes with the fixed structure, just without a PDU record
            // behind it.
            EXPECT_EQ(r.record()->IndicationSize, (LONG)kReqSizeSmsReceive);
            continue;
        }
        EXPECT_EQ(Receive(r).uStatus, (WWAN_STATUS)WWAN_STATUS_SUCCESS);
        EXPECT_EQ(Receive(r).SmsListHeader.ElementCount, 1u);
        EXPECT_EQ(r.record()->IndicationSize, 392);
        // Read as an unsigned byte so that 182 and 255 are not taken as negative numbers.
        EXPECT_EQ((ULONG)(UCHAR)Pdu(r).Size, c.size);
        EXPECT_EQ(Pdu(r).MessageIndex, 3u);
        if (c.family == kMpNetworkFamily3gpp)
        {
            // The text has two hexadecimal digits for each byte, the service-centre part included:
            // 8 digits for the four-byte message whose Size is 2.
            EXPECT_EQ(strnlen(Pdu(r).PduData, sizeof(Pdu(r).PduData)), 2 * c.bytes.size());
        }
        // Nothing is written past the record.
        EXPECT_EQ(r.indication[392], 0);
    }
}

TEST_F(SmsHandlerTest, NewMessageReportsAreBoundedAndMappedToTheIndexSpace)
{
    MiniportAdapter* a = Adapter();
    Bytes storage1 = Bytes{1} + U32Bytes(4);
    // The storage byte is there but only two of the four index bytes, so the report must change
    // nothing.
    Bytes truncated = {0, 1, 0};
    Call(MPRPX_SmsEventReportInd, a, 0x01, Tlv(0x10, truncated));
    EXPECT_EQ(a->SmsNewestIndex, 0u);
    Call(MPRPX_SmsEventReportInd, a, 0x01, Tlv(0x10, storage1));
    // The sum is 10 + 4 + 1, as reported indexes start at 1.
    EXPECT_EQ(a->SmsNewestIndex, 15u); // S0 = 10: storage 1, modem index 4
    // The report names storage 1, yet the storage in use for listing and reading stays as it was.
    EXPECT_EQ(a->SmsCurrentStorage, 0);
}

} // namespace
} // namespace rpxtest

// The mobile-broadband records as both sides use them: the driver fills indications by byte offset
// and grows list records element by element; the system above reads them through the record
// types. Fixed sizes and offsets are static_asserts in the headers; these cases cover what those
// cannot: lists that run past the fixed part, set inputs carrying values outside the named ones,
// and the byte image of the stored context.
#include <ndis.h> // a driver includes only this; the WWAN declarations come with it

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

ULONG ReadU32(const Bytes& b, size_t offset)
{
    ULONG v;
    memcpy(&v, b.data() + offset, sizeof(v));
    return v;
}

void WriteU32(Bytes& b, size_t offset, ULONG v)
{
    memcpy(b.data() + offset, &v, sizeof(v));
}

void WriteHeader(Bytes& b, UCHAR revision, USHORT size)
{
    const NDIS_OBJECT_HEADER header = {NDIS_OBJECT_TYPE_DEFAULT, revision, size};
    memcpy(b.data(), &header, sizeof(header));
}

std::u16string WideAt(const Bytes& b, size_t offset, size_t maxChars)
{
    std::u16string s;
    for (size_t i = 0; i < maxChars; ++i)
    {
        char16_t c;
        memcpy(&c, b.data() + offset + i * sizeof(c), sizeof(c));
        if (c == 0)
        {
            break;
        }
        s.push_back(c);
    }
    return s;
}

template <size_t N> void CopyWide(WCHAR (&dst)[N], const char16_t* src)
{
    size_t i = 0;
    for (; src[i] != 0 && i + 1 < N; ++i)
    {
        dst[i] = src[i];
    }
    dst[i] = 0;
}

// ---------------------------------------------------------------------------------------------
// Lists

struct ListCase
{
    const char* record;
    size_t fixedSize;         // the record's fixed part (what its object header's Size says)
    size_t elementTypeOffset; // where the WWAN_LIST_HEADER's ElementType sits
    size_t elementSize;
    size_t elementAlign;
    size_t sizeWithOneElement; // as the indication grows by one element
};

TEST(WwanListRecords, ElementsFollowTheFixedPartWithoutPaddingAndStayAligned)
{
    const ListCase cases[] = {
        {"visible providers", sizeof(NDIS_WWAN_VISIBLE_PROVIDERS),
         offsetof(NDIS_WWAN_VISIBLE_PROVIDERS, VisibleListHeader.ElementType), sizeof(WWAN_PROVIDER),
         alignof(WWAN_PROVIDER), 16 + 68},
        {"preferred providers", sizeof(NDIS_WWAN_PREFERRED_PROVIDERS),
         offsetof(NDIS_WWAN_PREFERRED_PROVIDERS, PreferredListHeader.ElementType), sizeof(WWAN_PROVIDER),
         alignof(WWAN_PROVIDER), 16 + 68},
        {"provisioned contexts", sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS),
         offsetof(NDIS_WWAN_PROVISIONED_CONTEXTS, ContextListHeader.ElementType), sizeof(WWAN_CONTEXT),
         alignof(WWAN_CONTEXT), 16 + 1244},
        {"received messages", sizeof(NDIS_WWAN_SMS_RECEIVE),
         offsetof(NDIS_WWAN_SMS_RECEIVE, SmsListHeader.ElementType), sizeof(WWAN_SMS_PDU_RECORD),
         alignof(WWAN_SMS_PDU_RECORD), 392},
        {"ready information", sizeof(NDIS_WWAN_READY_INFO),
         offsetof(NDIS_WWAN_READY_INFO, ReadyInfo.TNListHeader.ElementType), sizeof(WCHAR) * WWAN_TELNUM_LEN,
         alignof(WCHAR), 96 + 32},
    };
    for (const ListCase& c : cases)
    {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(c.fixedSize + c.elementSize, c.sizeWithOneElement);
        // Elements are read in place: the first must start aligned, and so must every next one.
        EXPECT_EQ(c.fixedSize % c.elementAlign, 0u);
        EXPECT_EQ(c.elementSize % c.elementAlign, 0u);
        // The list header closes the fixed part, so the elements begin where it ends.
        EXPECT_EQ(c.elementTypeOffset + sizeof(WWAN_LIST_HEADER), c.fixedSize);
    }
}

TEST(WwanListRecords, VisibleProvidersBuiltByOffsetReadBackThroughTheRecordTypes)
{
    // The driver's way: a zeroed fixed part, then each entry appended, the size growing by 68.
    struct Entry
    {
        const char16_t* id;
        ULONG state;
        const char16_t* name;
        ULONG dataClass;
    };
    const Entry entries[] = {
        {u"310410", WWAN_PROVIDER_STATE_VISIBLE | WWAN_PROVIDER_STATE_REGISTERED | WWAN_PROVIDER_STATE_HOME,
         u"Home Net", WWAN_DATA_CLASS_GPRS | WWAN_DATA_CLASS_EDGE},
        {u"31026", WWAN_PROVIDER_STATE_VISIBLE | WWAN_PROVIDER_STATE_FORBIDDEN, u"Twenty Characters!!!",
         WWAN_DATA_CLASS_LTE},
    };
    const size_t count = sizeof(entries) / sizeof(entries[0]);
    // Exactly the indication's size, so that a read past the last entry is caught.
    Bytes buffer(16);
    WriteHeader(buffer, NDIS_WWAN_VISIBLE_PROVIDERS_REVISION_1, 16);
    WriteU32(buffer, 8, WwanStructProvider);
    for (size_t i = 0; i < count; ++i)
    {
        WWAN_PROVIDER p{};
        CopyWide(p.ProviderId, entries[i].id);
        p.ProviderState = entries[i].state;
        CopyWide(p.ProviderName, entries[i].name);
        p.WwanDataClass = entries[i].dataClass;
        const size_t at = buffer.size();
        buffer.resize(at + 68);
        memcpy(buffer.data() + at, &p, sizeof(p));
        WriteU32(buffer, 12, ULONG(i + 1));
    }
    ASSERT_EQ(buffer.size(), 16u + 68u * count);

    // The reader's way.
    const auto* list = reinterpret_cast<const NDIS_WWAN_VISIBLE_PROVIDERS*>(buffer.data());
    EXPECT_EQ(list->Header.Size, 16);
    EXPECT_EQ(list->VisibleListHeader.ElementType, WwanStructProvider);
    ASSERT_EQ(list->VisibleListHeader.ElementCount, count);
    const auto* providers = reinterpret_cast<const WWAN_PROVIDER*>(list + 1);
    for (size_t i = 0; i < count; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(providers[i].ProviderId)), entries[i].id);
        EXPECT_EQ(providers[i].ProviderState, entries[i].state);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(providers[i].ProviderName)),
                  entries[i].name);
        EXPECT_EQ(providers[i].WwanDataClass, entries[i].dataClass);
        // And at the offsets inside the entry that the raw writers use.
        const size_t at = 16 + 68 * i;
        EXPECT_EQ(ReadU32(buffer, at + 16), entries[i].state);
        EXPECT_EQ(WideAt(buffer, at + 20, WWAN_PROVIDERNAME_LEN), entries[i].name);
        EXPECT_EQ(ReadU32(buffer, at + 64), entries[i].dataClass);
    }
}

TEST(WwanListRecords, ReceivedMessageOfTheLongestPduFitsTheIndication)
{
    // One message read by index: the receive record and one PDU record, 392 bytes in all.
    Bytes buffer(392);
    auto* receive = reinterpret_cast<NDIS_WWAN_SMS_RECEIVE*>(buffer.data());
    receive->Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_WWAN_SMS_RECEIVE_REVISION_1,
                       SIZEOF_NDIS_WWAN_SMS_RECEIVE_1};
    receive->SmsListHeader.ElementType = WwanStructSmsPdu;
    receive->SmsListHeader.ElementCount = 1;
    auto* record = reinterpret_cast<WWAN_SMS_PDU_RECORD*>(receive + 1);
    record->MessageIndex = 11;
    record->MsgStatus = WwanMsgStatusOld;
    record->Size = 120;
    // The longest PDU: two digits per byte fill PduData to its last character.
    const std::string hex(WWAN_SMS_PDU_HEX_BUF_LEN, 'F');
    memcpy(record->PduData, hex.data(), hex.size());

    EXPECT_EQ(ReadU32(buffer, 8), ULONG(WwanStructSmsPdu));
    EXPECT_EQ(ReadU32(buffer, 16), 11u);
    EXPECT_EQ(ReadU32(buffer, 20), ULONG(WwanMsgStatusOld));
    EXPECT_EQ(buffer[24], 120);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()) + 25, hex.size()), hex);
    EXPECT_LE(sizeof(NDIS_WWAN_SMS_RECEIVE) + offsetof(WWAN_SMS_PDU_RECORD, PduData) + hex.size(),
              buffer.size());
}

// ---------------------------------------------------------------------------------------------
// Set inputs

TEST(WwanSetInputs, UnnamedEnumerationValuesReadBackUnchanged)
{
    // The system above may send any 32-bit value where an enumeration is declared; the driver
    // must be able to read it (and refuse it) without undefined behaviour.
    struct Case
    {
        const char* field;
        size_t offset;
        ULONG raw;
        LONG (*read)(const Bytes&);
    };
    const Case cases[] = {
        {"PinOperation", offsetof(NDIS_WWAN_SET_PIN, PinAction.PinOperation), 0xFFFFFFFF,
         [](const Bytes& b)
         { return LONG(reinterpret_cast<const NDIS_WWAN_SET_PIN*>(b.data())->PinAction.PinOperation); }},
        {"PinType", offsetof(NDIS_WWAN_SET_PIN, PinAction.PinType), 0x12345678,
         [](const Bytes& b)
         { return LONG(reinterpret_cast<const NDIS_WWAN_SET_PIN*>(b.data())->PinAction.PinType); }},
        {"PacketServiceAction", offsetof(NDIS_WWAN_SET_PACKET_SERVICE, PacketServiceAction), 7,
         [](const Bytes& b) {
             return LONG(
                 reinterpret_cast<const NDIS_WWAN_SET_PACKET_SERVICE*>(b.data())->PacketServiceAction);
         }},
        {"RadioAction", offsetof(NDIS_WWAN_SET_RADIO_STATE, RadioAction), 2,
         [](const Bytes& b)
         { return LONG(reinterpret_cast<const NDIS_WWAN_SET_RADIO_STATE*>(b.data())->RadioAction); }},
        {"ActivationCommand", offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.ActivationCommand),
         0x80000000,
         [](const Bytes& b)
         {
             return LONG(reinterpret_cast<const NDIS_WWAN_SET_CONTEXT_STATE*>(b.data())
                             ->SetContextState.ActivationCommand);
         }},
        {"AuthType", offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.AuthType), 4,
         [](const Bytes& b)
         {
             return LONG(reinterpret_cast<const NDIS_WWAN_SET_PROVISIONED_CONTEXT*>(b.data())
                             ->ProvisionedContext.AuthType);
         }},
        {"SmsFlag", offsetof(NDIS_WWAN_SMS_DELETE, SmsFilter.Flag), 6,
         [](const Bytes& b)
         { return LONG(reinterpret_cast<const NDIS_WWAN_SMS_DELETE*>(b.data())->SmsFilter.Flag); }},
        {"SmsFormat", offsetof(NDIS_WWAN_SMS_READ, SmsRead.SmsFormat), 0xFFFFFFFE,
         [](const Bytes& b)
         { return LONG(reinterpret_cast<const NDIS_WWAN_SMS_READ*>(b.data())->SmsRead.SmsFormat); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.field);
        Bytes buffer(sizeof(NDIS_WWAN_SET_PROVISIONED_CONTEXT)); // the largest of these inputs
        WriteU32(buffer, c.offset, c.raw);
        EXPECT_EQ(c.read(buffer), LONG(c.raw));
    }
}

TEST(WwanSetInputs, ShortMessageToSendIsASizeByteFollowedByItsText)
{
    NDIS_WWAN_SMS_SEND send{};
    send.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_WWAN_SMS_SEND_REVISION_1, SIZEOF_NDIS_WWAN_SMS_SEND_1};
    send.SmsSend.SmsFormat = WwanSmsFormatPdu;
    const char text[] = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    send.SmsSend.u.Pdu.Size = 23;
    memcpy(send.SmsSend.u.Pdu.PduData, text, sizeof(text));

    Bytes buffer(sizeof(send));
    memcpy(buffer.data(), &send, sizeof(send));
    EXPECT_EQ(ReadU32(buffer, 4), ULONG(WwanSmsFormatPdu));
    EXPECT_EQ(buffer[8], 23);
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()) + 9, text);
}

// ---------------------------------------------------------------------------------------------
// Records filled by offset

TEST(WwanRecords, DeviceCapsPreparedByOffsetReadsAsTheirFields)
{
    // The request plan prepares the device capabilities this way before the chain fills the rest.
    Bytes buffer(340);
    WriteHeader(buffer, NDIS_WWAN_DEVICE_CAPS_REVISION_1, 340);
    WriteU32(buffer, 8, 1);
    WriteU32(buffer, 16, 1);
    WriteU32(buffer, 336, 1);

    const auto* caps = reinterpret_cast<const NDIS_WWAN_DEVICE_CAPS*>(buffer.data());
    EXPECT_EQ(caps->Header.Size, SIZEOF_NDIS_WWAN_DEVICE_CAPS_1);
    EXPECT_EQ(caps->uStatus, WWAN_STATUS_SUCCESS);
    EXPECT_EQ(caps->DeviceCaps.WwanDeviceType, WwanDeviceTypeEmbedded);
    EXPECT_EQ(caps->DeviceCaps.WwanCellularClass, WwanCellularClassUnknown);
    EXPECT_EQ(caps->DeviceCaps.WwanVoiceClass, WwanVoiceClassNoVoice);
    EXPECT_EQ(caps->DeviceCaps.MaxActivatedContexts, 1u);
}

TEST(WwanRecords, StoredContextIsTheLittleEndianImageOfOneContext)
{
    // The default 3GPP2 access context, as the registry value keeps it.
    WWAN_CONTEXT context{};
    context.ContextId = 1;
    context.ContextType = WwanContextTypeInternet;
    CopyWide(context.AccessString, u"#777");
    CopyWide(context.UserName, u"username");
    CopyWide(context.Password, u"lanterns");
    context.Compression = WwanCompressionNone;
    context.AuthType = WwanAuthProtocolMsChapV2;

    Bytes blob(sizeof(context));
    memcpy(blob.data(), &context, sizeof(context));
    ASSERT_EQ(blob.size(), 1244u);
    EXPECT_EQ(ReadU32(blob, 0), 1u);
    EXPECT_EQ(ReadU32(blob, 4), 1u);
    const uint8_t accessString[] = {'#', 0, '7', 0, '7', 0, '7', 0, 0, 0};
    EXPECT_EQ(memcmp(blob.data() + 8, accessString, sizeof(accessString)), 0);
    EXPECT_EQ(WideAt(blob, 210, WWAN_USERNAME_LEN), u"username");
    EXPECT_EQ(WideAt(blob, 722, WWAN_PASSWORD_LEN), u"lanterns");
    EXPECT_EQ(blob[1234] | blob[1235], 0); // padding before Compression
    EXPECT_EQ(ReadU32(blob, 1236), 0u);
    EXPECT_EQ(ReadU32(blob, 1240), 3u);
}

} // namespace

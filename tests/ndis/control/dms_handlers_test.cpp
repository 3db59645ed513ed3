// The identity answer handlers on their own: malformed and short answers, the write-once caches
// and the IMSI replacement, the device-capabilities identity fields and the chain steps they queue,
// the vendor description, and records of OIDs a handler does not serve.
#include "dms_fixture.h"

#include "sim/kernel/verifier.h"

namespace rpxtest
{
namespace
{

// A TLV whose declared length runs past what follows it.
Bytes Overrun(UCHAR type, USHORT declared, const Bytes& value)
{
    // The declared length goes in low byte first and is independent of the bytes that follow.
    // Overrun(0x01, 40, "Sorv") gives 01 28 00 and four characters, so a reader that believed the
    // length would run 36 bytes past the end.
    Bytes out;
    out.reserve(kRpxTlvHeaderSize + value.size());
    out.push_back(type);
    out.push_back((UCHAR)declared);
    out.push_back((UCHAR)(declared >> 8));
    for (UCHAR byte : value)
        out.push_back(byte);
    return out;
}

// One answer and the value its handler must return. In the table below, a missing, short or
// failing result TLV gives kRpxHandlerError, while a good result followed by an unusable text
// still gives kRpxHandlerDone.
struct MalformedCase
{
    const char* name;
    USHORT messageId;
    PRPX_MESSAGE_HANDLER handler;
    // The message body only. Call puts it into a packet with Response, so the broken part stays
    // inside the TLV area.
    Bytes tlvs;
    UCHAR outcome;
};

TEST_F(DmsTest, MalformedAnswersFillNothing)
{
    // Declared lengths range from a few bytes too long up to 0xFFFF, where adding a header size in
    // 16 bits would wrap to a small number and pass a bounds check. In "IMSI area of ten bytes"
    // the result TLV takes 3 + 4 bytes and the empty text TLV 3, so the area holds two complete
    // TLVs but not one digit.
    const MalformedCase cases[] = {
        {"manufacturer without TLVs", 0x21, MPRPX_DevManufacturerRsp, {}, kRpxHandlerError},
        {"manufacturer short result", 0x21, MPRPX_DevManufacturerRsp, Tlv(0x02, {0, 0}) + Tlv(0x01, Text("X")),
         kRpxHandlerError},
        {"manufacturer result only", 0x21, MPRPX_DevManufacturerRsp, Result(), kRpxHandlerDone},
        {"manufacturer text past the end", 0x21, MPRPX_DevManufacturerRsp, Result() + Overrun(0x01, 40, Text("Sorv")),
         kRpxHandlerDone},
        {"manufacturer cut TLV header", 0x21, MPRPX_DevManufacturerRsp, Result() + Bytes{0x01, 0x04},
         kRpxHandlerDone},
        {"manufacturer empty text", 0x21, MPRPX_DevManufacturerRsp, Result() + Tlv(0x01, {}), kRpxHandlerDone},
        {"numbers empty texts", 0x24, MPRPX_DevMsisdnRsp, Result() + Tlv(0x01, {}) + Tlv(0x11, {}), kRpxHandlerDone},
        {"manufacturer error result", 0x21, MPRPX_DevManufacturerRsp, Result(1, 3) + Tlv(0x01, Text("Sorv")),
         kRpxHandlerError},
        {"model text past the end", 0x22, MPRPX_DevModelRsp, Result() + Overrun(0x01, 0xFFFF, Text("SV")),
         kRpxHandlerDone},
        {"model error result", 0x22, MPRPX_DevModelRsp, Result(1, 3) + Tlv(0x01, Text("SV")), kRpxHandlerError},
        {"revision past the end", 0x23, MPRPX_DevRevisionRsp, Result() + Overrun(0x01, 9, Text("R1")),
         kRpxHandlerDone},
        {"revision error result", 0x23, MPRPX_DevRevisionRsp,
         Result(1, 3) + Tlv(0x01, Text("R1")) + Tlv(0x11, Text("000D0000")), kRpxHandlerError},
        {"numbers error result", 0x24, MPRPX_DevMsisdnRsp,
         Result(1, 3) + Tlv(0x01, Text("1555")) + Tlv(0x11, Text("3104")), kRpxHandlerError},
        {"numbers past the end", 0x24, MPRPX_DevMsisdnRsp, Result() + Overrun(0x11, 16, Text("31041012")),
         kRpxHandlerDone},
        {"serials past the end", 0x25, MPRPX_DevSerialNumbersRsp, Result() + Overrun(0x11, 15, Text("3582")),
         kRpxHandlerDone},
        {"hardware revision error", 0x2C, MPRPX_DevHardwareRevisionRsp, Result(1, 3) + Tlv(0x01, Text("HW")),
         kRpxHandlerError},
        {"hardware revision past the end", 0x2C, MPRPX_DevHardwareRevisionRsp, Result() + Overrun(0x01, 3, Text("H")),
         kRpxHandlerDone},
        {"IMSI error result", 0x43, MPRPX_DevImsiRsp, Result(1, 3) + Tlv(0x01, Text("310410123456789")),
         kRpxHandlerError},
        {"IMSI area of ten bytes", 0x43, MPRPX_DevImsiRsp, Result() + Tlv(0x01, {}), kRpxHandlerDone},
        {"IMSI past the end", 0x43, MPRPX_DevImsiRsp, Result() + Overrun(0x01, 20, Text("3104101234")),
         kRpxHandlerDone},
    };
    for (const MalformedCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Texts are cached on the adapter, so each case gets its own; otherwise one wrongly stored
        // text would make the later cases fail too. No record is passed, which leaves the return
        // value and the caches as the things to check.
        MiniportAdapter* a = MakeAdapter();
        EXPECT_EQ(Call(c.handler, a, c.messageId, c.tlvs), c.outcome);
        // All slots are checked, not just the one the handler serves, so a text stored in the
        // wrong slot is caught as well. Cached gives "" both for a null slot and for an empty
        // string, so the two are not told apart here.
        for (ULONG slot = 0; slot < kMpIdentityTexts; ++slot)
            EXPECT_EQ(Cached(a, (MpIdentityText)slot), "") << "slot " << slot;
        EXPECT_STREQ(a->Esn, "");
        EXPECT_STREQ(a->Imei, "");
        EXPECT_STREQ(a->Meid, "");
    }
}

TEST_F(DmsTest, CachesAreWrittenOnceExceptTheImsi)
{
    MiniportAdapter* a = MakeAdapter();
    Call(MPRPX_DevManufacturerRsp, a, 0x21, Result() + Tlv(0x07, Text("First")));
    Call(MPRPX_DevManufacturerRsp, a, 0x21, Result() + Tlv(0x01, Text("Second")));
    EXPECT_EQ(Cached(a, MpIdentityManufacturer), "First"); // the TLV's type is not checked
    // TLV 0x11 of the 0x24 answer lands in the IMSI slot, and there the first text wins. Only the
    // 0x43 answer below may replace it.
    Call(MPRPX_DevMsisdnRsp, a, 0x24, Result() + Tlv(0x11, Text("310410000000001")));
    Call(MPRPX_DevMsisdnRsp, a, 0x24, Result() + Tlv(0x11, Text("310410000000002")));
    EXPECT_EQ(Cached(a, MpIdentityImsi), "310410000000001");
    // 0x43 replaces it, longer or shorter, with the TLV's own length only.
    Call(MPRPX_DevImsiRsp, a, 0x43, Result() + Tlv(0x01, Text("4401001234567890")) + Tlv(0x10, Text("junk")));
    EXPECT_EQ(Cached(a, MpIdentityImsi), "4401001234567890");
    // Five digits after sixteen show that the old text is really gone: overwriting in place
    // without a new terminator would leave 1234501234567890.
    Call(MPRPX_DevImsiRsp, a, 0x43, Result() + Tlv(0x01, Text("12345")));
    EXPECT_EQ(Cached(a, MpIdentityImsi), "12345");
    char copy[8];
    // The return value counts characters without the terminator. A buffer of 4 therefore takes 3
    // digits and the zero, and the call returns 3, the length copied rather than the length
    // cached.
    EXPECT_EQ(MPRPX_CopyIdentityText(a, MpIdentityImsi, copy, sizeof(copy)), 5u);
    EXPECT_STREQ(copy, "12345");
    EXPECT_EQ(MPRPX_CopyIdentityText(a, MpIdentityImsi, copy, 4), 3u);
    EXPECT_STREQ(copy, "123");
    // The block follows every IMSI change.
    EXPECT_EQ(BlockOf(a), InfoBlock({"", "", "", "", "", "12345", "", "", "First", ""}));
}

TEST_F(DmsTest, LongIdentityTextIsBounded)
{
    // The receive size is set well above the 1000-byte text and its headers, so that the identity
    // limit is what cuts the text and not the size of the message.
    MiniportAdapter* a = MakeAdapter({.controlReceiveSize = 2048});
    std::string model(1000, 'Z');
    Call(MPRPX_DevModelRsp, a, 0x22, Result() + Tlv(0x01, Text(model)));
    EXPECT_EQ(Cached(a, MpIdentityModel), std::string(kRpxIdentityTextLimit, 'Z'));
}

// Unlike the model text above, which is cut at its limit, a serial number that is too long is
// dropped whole. 23 characters are the longest accepted and 24 the shortest refused, and each of
// the three TLVs is judged on its own, so a refused ESN does not stop the IMEI or MEID behind it.
TEST_F(DmsTest, SerialNumbersOfMoreThanTwentyThreeCharactersAreIgnored)
{
    MiniportAdapter* a = MakeAdapter();
    std::string imei23(23, '3');
    Call(MPRPX_DevSerialNumbersRsp, a, 0x25,
         Result() + Tlv(0x10, Text(std::string(24, '1'))) + Tlv(0x11, Text(imei23)) + Tlv(0x12, Text("A1")));
    EXPECT_STREQ(a->Esn, "");
    EXPECT_EQ(std::string(a->Imei), imei23);
    EXPECT_STREQ(a->Meid, "A1");
    // Read even from an error answer; a 24-byte IMEI leaves the field as it was.
    Call(MPRPX_DevSerialNumbersRsp, a, 0x25,
         Result(1, 2) + Tlv(0x10, Text("E5")) + Tlv(0x11, Text(std::string(24, '9'))));
    // The error result does not keep the ESN from being stored, which differs from the
    // manufacturer, model and revision handlers, where an error result leaves the caches empty.
    EXPECT_STREQ(a->Esn, "E5");
    EXPECT_EQ(std::string(a->Imei), imei23);
}

TEST_F(DmsTest, FirmwareInfoFromTheRevisions)
{
    // With a second revision, "R1.02 build 7" is reported as "R1.02 ", trailing space included,
    // while plain "R1.02" gives way to the second text. Without one the first text is reported as
    // it is, cut to 31 characters: the 40 digits end at the fourth 0.
    struct Case
    {
        const char* revision;
        const char* second; // nullptr: none
        const char16_t* firmware;
    } cases[] = {
        {"R1.02 build 7", "00010000", u"R1.02 "},
        {"R1.02 build 7", nullptr, u"R1.02 build 7"},
        {"R1.02", "00010000", u"00010000"},
        {"0123456789012345678901234567890123456789", nullptr, u"0123456789012345678901234567890"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.revision);
        MiniportAdapter* a = MakeAdapter();
        FakeRecord r(OID_WWAN_DEVICE_CAPS);
        Bytes tlvs = Result() + Tlv(0x01, Text(c.revision));
        if (c.second != nullptr)
            tlvs = tlvs + Tlv(0x11, Text(c.second));
        Call(MPRPX_DevRevisionRsp, a, 0x23, tlvs, r.record());
        EXPECT_EQ(Wide(r.caps.DeviceCaps.FirmwareInfo), c.firmware);
        // FakeRecord starts at STATUS_PENDING, so success here can only have been set by the
        // handler.
        EXPECT_EQ(r.record()->CompletionStatus, STATUS_SUCCESS);
        EXPECT_EQ(r.caps.uStatus, 0u);
        EXPECT_TRUE(r.Queued().empty()); // the last identity step
    }
}

TEST_F(DmsTest, ModelIdStandsInOnlyForItsModels)
{
    // The configured name replaces "88" and "12" on a match of the whole text: "880" begins with
    // 88 and is still reported as it is. A model that is missing is not replaced either, even with
    // a name configured.
    struct Case
    {
        const char* model;
        bool configured;
        const char16_t* reported;
    } cases[] = {
        {"88", true, u"Custom-Model"}, {"12", true, u"Custom-Model"}, {"880", true, u"880"},
        {"88", false, u"88"},          {"", true, u""},
    };
    // RtlInitUnicodeString stores a pointer to this array and copies nothing, so the array has to
    // outlive the adapter's use of it.
    static WCHAR modelId[] = u"Custom-Model";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.model);
        MiniportAdapter* a = MakeAdapter();
        UNICODE_STRING saved = a->MPModelId;
        if (c.configured)
            RtlInitUnicodeString(&a->MPModelId, modelId);
        FakeRecord r(OID_WWAN_DEVICE_CAPS);
        Bytes tlvs = Result();
        if (*c.model != 0)
            tlvs = tlvs + Tlv(0x01, Text(c.model));
        Call(MPRPX_DevModelRsp, a, 0x22, tlvs, r.record());
        // The adapter's own string goes back before the checks, so that teardown does not meet a
        // string whose buffer is this test's static array.
        a->MPModelId = saved;
        EXPECT_EQ(Wide(r.caps.DeviceCaps.Model), c.reported);
        EXPECT_EQ(r.Queued(), std::vector<USHORT>{0x23});
    }
}

// The device-capabilities chain as these tests see it: 0x21 queues 0x22, 0x22 queues 0x23, and
// 0x23 queues nothing. 0x25 queues 0x30. A handler fills its own field in the prepared indication
// and then queues the next request on the record.
TEST_F(DmsTest, DeviceCapsStepsFillTheirFieldsAndQueueTheNext)
{
    MiniportAdapter* a = Ready();
    FakeRecord r(OID_WWAN_DEVICE_CAPS);
    // An error answer still moves the chain on with what is cached.
    EXPECT_EQ(Call(MPRPX_DevManufacturerRsp, a, 0x21, Result(1, 3), r.record()), kRpxHandlerError);
    EXPECT_EQ(Wide(r.caps.DeviceCaps.Manufacturer), u"");
    EXPECT_EQ(r.record()->CompletionStatus, STATUS_SUCCESS);
    EXPECT_EQ(r.Queued(), std::vector<USHORT>{0x22});

    // The same adapter can be used again because the error answer cached nothing; a stored text
    // would have blocked this one. The 40 characters are cut to 31, and Wide stops at the
    // terminator behind them.
    FakeRecord r2(OID_WWAN_DEVICE_CAPS);
    Call(MPRPX_DevManufacturerRsp, a, 0x21, Result() + Tlv(0x01, Text(std::string(40, 'S'))), r2.record());
    EXPECT_EQ(Wide(r2.caps.DeviceCaps.Manufacturer), std::u16string(31, u'S'));

    // The family picks the serial number: 3GPP2 takes the MEID and falls back to the ESN when
    // there is none, 3GPP takes the IMEI even though a MEID came too, and an unknown family
    // reports an empty id.
    struct Case
    {
        UCHAR family;
        const char* meid;
        const char16_t* deviceId;
    } cases[] = {
        {kMpNetworkFamily3gpp2, "A1000012345678", u"A1000012345678"},
        {kMpNetworkFamily3gpp2, "", u"80A1B2C3"},
        {kMpNetworkFamily3gpp, "A1000012345678", u"35824005111111012"}, // cut to 17 characters
        {kMpNetworkFamilyUnknown, "A1000012345678", u""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.family);
        MiniportAdapter* b = MakeAdapter();
        b->NetworkFamily = c.family;
        FakeRecord caps(OID_WWAN_DEVICE_CAPS);
        Bytes tlvs = Result() + Tlv(0x10, Text("80A1B2C3")) + Tlv(0x11, Text("358240051111110123"));
        if (*c.meid != 0)
            tlvs = tlvs + Tlv(0x12, Text(c.meid));
        Call(MPRPX_DevSerialNumbersRsp, b, 0x25, tlvs, caps.record());
        EXPECT_EQ(Wide(caps.caps.DeviceCaps.DeviceId), c.deviceId);
        // This holds for the unknown family as well: an empty device id does not stop the chain.
        EXPECT_EQ(caps.Queued(), std::vector<USHORT>{0x30}); // the short-message step
    }
}

TEST_F(DmsTest, RecordOfAnUnservedOidFailsAndQueuesNothing)
{
    // The pairing of handler and OID decides. The vendor description is served by 0x21 and 0x24
    // but not by 0x22, and device capabilities are not served by 0x24 or 0x43. The answers carry a
    // good result, so the failure comes from the OID alone.
    struct Case
    {
        USHORT messageId;
        PRPX_MESSAGE_HANDLER handler;
        NDIS_OID oid;
    } cases[] = {
        {0x21, MPRPX_DevManufacturerRsp, OID_WWAN_RADIO_STATE}, {0x22, MPRPX_DevModelRsp, OID_GEN_VENDOR_DESCRIPTION},
        {0x23, MPRPX_DevRevisionRsp, OID_WWAN_PIN},             {0x24, MPRPX_DevMsisdnRsp, OID_WWAN_DEVICE_CAPS},
        {0x25, MPRPX_DevSerialNumbersRsp, OID_WWAN_CONNECT},    {0x43, MPRPX_DevImsiRsp, OID_WWAN_DEVICE_CAPS},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.messageId);
        MiniportAdapter* a = MakeAdapter();
        FakeRecord r(c.oid, kMpOidCompleteWithCall);
        Call(c.handler, a, c.messageId, Result() + Tlv(0x01, Text("X")), r.record());
        EXPECT_EQ(r.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(r.Queued().empty());
    }
    // The hardware revision ignores any record.
    MiniportAdapter* a = MakeAdapter();
    FakeRecord r(OID_WWAN_DEVICE_CAPS);
    Call(MPRPX_DevHardwareRevisionRsp, a, 0x2C, Result() + Tlv(0x01, Text("HW")), r.record());
    // The status is still the one FakeRecord set, so the handler left the record alone, yet the
    // text was cached.
    EXPECT_EQ(r.record()->CompletionStatus, STATUS_PENDING);
    EXPECT_EQ(Cached(a, MpIdentityHardwareRevision), "HW");
}

TEST_F(DmsTest, VendorDescriptionCarriesTheManufacturerOnly)
{
    MiniportAdapter* a = Ready();
    // A telephone number is cached first, so that the six bytes expected below prove it is left
    // out of the description.
    Call(MPRPX_DevMsisdnRsp, a, 0x24, Result() + Tlv(0x01, Text("15550100123")));
    FakeRecord r(OID_GEN_VENDOR_DESCRIPTION, kMpOidCompleteWithCall);
    r.record()->CompletionStatus = STATUS_PENDING;
    Call(MPRPX_DevManufacturerRsp, a, 0x21, Result() + Tlv(0x01, Text("Sorv")), r.record());
    EXPECT_EQ(r.record()->CompletionStatus, NDIS_STATUS_SUCCESS);
    // The next line reads r.written bytes of the answer, so a wrong count has to end the test
    // here. Six is four letters, the colon and the terminating zero; the explicit length given to
    // std::string keeps that zero, which a plain literal would lose.
    ASSERT_EQ(r.written, 6u);
    EXPECT_EQ(Bytes(r.answer, r.answer + r.written), Text(std::string("Sorv:\0", 6)));
    EXPECT_EQ(r.Queued(), std::vector<USHORT>{0x24});

    // The 0x24 answer ends it; an error answer fails it.
    FakeRecord ok(OID_GEN_VENDOR_DESCRIPTION, kMpOidCompleteWithCall);
    // This record is new, so its six bytes were written by the 0x24 handler itself, from the
    // manufacturer cached earlier.
    Call(MPRPX_DevMsisdnRsp, a, 0x24, Result() + Tlv(0x01, Text("15550100123")), ok.record());
    EXPECT_EQ(ok.record()->CompletionStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ok.written, 6u);
    EXPECT_TRUE(ok.Queued().empty());
    FakeRecord failed(OID_GEN_VENDOR_DESCRIPTION, kMpOidCompleteWithCall);
    // The manufacturer is still cached, but the error result fails the query all the same. The
    // device-capabilities chain above goes on after an error answer instead.
    Call(MPRPX_DevMsisdnRsp, a, 0x24, Result(1, 3), failed.record());
    EXPECT_EQ(failed.record()->CompletionStatus, STATUS_UNSUCCESSFUL);

    // Not pending, or without a manufacturer: no answer.
    FakeRecord indicated(OID_GEN_VENDOR_DESCRIPTION, kMpOidCompleteByIndication);
    // The manufacturer is cached on this adapter, so only the completion mode of the record
    // differs from the query that succeeded.
    Call(MPRPX_DevManufacturerRsp, a, 0x21, Result(), indicated.record());
    EXPECT_EQ(indicated.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
    MiniportAdapter* empty = MakeAdapter();
    FakeRecord none(OID_GEN_VENDOR_DESCRIPTION, kMpOidCompleteWithCall);
    Call(MPRPX_DevManufacturerRsp, empty, 0x21, Result(), none.record());
    EXPECT_EQ(none.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(none.written, 0u);
}

TEST_F(DmsTest, CacheCopyWithoutMemoryLeavesItEmptyAndTheNextAnswerTries)
{
    MiniportAdapter* a = MakeAdapter();
    // The failure is armed only after the adapter exists and is cleared right after the one call,
    // so neither the setup nor the retry is affected.
    sim::verifier::FailAllocationsWithTag(kMpTagGeneral, 1);
    Call(MPRPX_DevHardwareRevisionRsp, a, 0x2C, Result() + Tlv(0x01, Text("HW-2")));
    sim::verifier::ClearAllocationFailures();
    // The slot must stay empty after a failed copy: a slot that counted as filled would turn the
    // next answer away, because these texts are written once.
    EXPECT_EQ(Cached(a, MpIdentityHardwareRevision), "");
    Call(MPRPX_DevHardwareRevisionRsp, a, 0x2C, Result() + Tlv(0x01, Text("HW-2")));
    EXPECT_EQ(Cached(a, MpIdentityHardwareRevision), "HW-2");
    // An IMSI that cannot be copied keeps the old one.
    Call(MPRPX_DevImsiRsp, a, 0x43, Result() + Tlv(0x01, Text("310410000000001")));
    sim::verifier::FailAllocationsWithTag(kMpTagGeneral, 1);
    Call(MPRPX_DevImsiRsp, a, 0x43, Result() + Tlv(0x01, Text("310410000000002")));
    sim::verifier::ClearAllocationFailures();
    // Keeping the old number requires that the new copy is obtained before the old one is
    // released.
    EXPECT_EQ(Cached(a, MpIdentityImsi), "310410000000001");
}

} // namespace
} // namespace rpxtest

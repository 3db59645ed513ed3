// The device-capabilities chain: the family decision, voice and SIM classes, the band map, the
// short-message protocol step, the whole indication a 3GPP and a 3GPP2 modem end with, and the
// answers that end the chain early.
#include "caps_fixture.h"

namespace rpxtest
{
namespace
{

// Plays modem answers to the response handlers and checks what each leaves behind: the indication
// held by the planned record, fields of the adapter, and the request queued next. Quiet supplies
// the adapter, PlannedRecord the OID and its buffer, and Call passes the message id, the TLVs and,
// where there is one, the record. The last test takes one record through seven handlers, where the
// family found by the first steers later ones. Field reads a little-endian ULONG at a byte offset
// of the indication.
ULONG Field(NDIS_WWAN_DEVICE_CAPS& caps, ULONG offset)
{
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&caps) + offset;
    return (ULONG)b[0] | (ULONG)b[1] << 8 | (ULONG)b[2] << 16 | (ULONG)b[3] << 24;
}

// Codes 1 and 2 count as 3GPP2, codes 4, 5 and 8 as 3GPP, and the others in the table are ignored.
// One kind alone decides the family; with both or neither, the configured class does. So {3, 6, 7,
// 9, 8} with 1 configured gives family 2, because 8 is the one code that counts.
TEST_F(CapsTest, NetworkFamilyFromRadioInterfaces)
{
    struct Case
    {
        const char* name;
        Bytes codes;
        // Goes into DeviceClass before the call. Rows whose codes decide alone configure the other
        // family, so a wrong fall-back shows.
        ULONG configured;
        UCHAR family;
        ULONG cellular;
    };
    const Case cases[] = {
        {"3GPP2 and 3GPP codes take the configured family", {1, 4}, 2, 2, WwanCellularClassGsm},
        {"both kinds, configured 3GPP2", {4, 1}, 1, 1, WwanCellularClassCdma},
        {"LTE alone is 3GPP", {8}, 1, 2, WwanCellularClassGsm},
        {"no interface takes the configured family", {}, 1, 1, WwanCellularClassCdma},
        {"3GPP2 codes", {1, 2}, 2, 1, WwanCellularClassCdma},
        {"3GPP codes", {4, 5}, 1, 2, WwanCellularClassGsm},
        {"unknown codes are not counted", {3, 6, 7, 9, 8}, 1, 2, WwanCellularClassGsm},
        {"only unknown codes", {3, 0xFF}, 2, 2, WwanCellularClassGsm},
        {"configured value outside the families", {}, 0, 0, WwanCellularClassUnknown},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(kMpNetworkFamilyUnknown);
        a->DeviceClass = c.configured;
        PlannedRecord r(OID_WWAN_DEVICE_CAPS, kReqSizeDeviceCaps);
        EXPECT_EQ(Call(MPRPX_DevDeviceCapRsp, a, 0x20, Result() + Tlv(0x01, CapsValue(1, 2, c.codes)), r.record()),
                  kRpxHandlerDone);
        EXPECT_EQ(a->NetworkFamily, c.family);
        EXPECT_EQ(a->Cdma3gpp2Mark, c.family == 1 ? 1 : 0);
        EXPECT_EQ((ULONG)r.caps().DeviceCaps.WwanCellularClass, c.cellular);
        // The packet-data request follows whatever the family, even an unknown one.
        EXPECT_EQ(r.Queued(), (std::vector<Sent>{{RpxServiceData, 0x2F}}));
    }
}

// Voice byte 1 gives separate voice and data, 3 simultaneous, 0 and 2 no voice. On 3GPP, SIM byte
// 1 is logical while 0 and 2 are removable. DeviceClass is not set, since each row's codes are of
// one kind and settle the family themselves.
TEST_F(CapsTest, VoiceAndSimClasses)
{
    struct Case
    {
        UCHAR voice;
        UCHAR sim;
        Bytes codes;
        ULONG voiceClass;
        ULONG simClass;
    };
    const Case cases[] = {
        {1, 2, {4}, WwanVoiceClassSeparateVoiceData, WwanSimClassSimRemovable},
        {3, 1, {4}, WwanVoiceClassSimultaneousVoiceData, WwanSimClassSimLogical},
        {0, 2, {4}, WwanVoiceClassNoVoice, WwanSimClassSimRemovable},
        {2, 0, {4}, WwanVoiceClassNoVoice, WwanSimClassSimRemovable},
        // A 3GPP2 device's card is removable whatever the capability byte says.
        {1, 1, {1}, WwanVoiceClassSeparateVoiceData, WwanSimClassSimRemovable},
        {1, 2, {2}, WwanVoiceClassSeparateVoiceData, WwanSimClassSimRemovable},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "voice " << (int)c.voice << " sim " << (int)c.sim);
        MiniportAdapter* a = Quiet(kMpNetworkFamilyUnknown);
        PlannedRecord r(OID_WWAN_DEVICE_CAPS, kReqSizeDeviceCaps);
        Call(MPRPX_DevDeviceCapRsp, a, 0x20, Result() + Tlv(0x01, CapsValue(c.voice, c.sim, c.codes)), r.record());
        EXPECT_EQ((ULONG)r.caps().DeviceCaps.WwanVoiceClass, c.voiceClass);
        EXPECT_EQ((ULONG)r.caps().DeviceCaps.WwanSimClass, c.simClass);
        // The adapter keeps the raw byte, not the class derived from it: the 3GPP2 row with SIM
        // byte 1 reports a removable card and still stores 1.
        EXPECT_EQ(a->SimCapability, c.sim);
    }
}

TEST_F(CapsTest, DeviceCapAnswersThatEndTheChain)
{
    struct Case
    {
        const char* name;
        // The count of codes is byte 10 of the value, so the ten zero bytes of the last row,
        // indexes 0 to 9, end just before it.
        Bytes tlvs;
        UCHAR outcome;
    };
    const Case cases[] = {
        {"error result", Result(1, 3) + Tlv(0x01, CapsValue(1, 2, {4})), kRpxHandlerError},
        {"no TLV behind the result", Result(), kRpxHandlerError},
        {"value too short for the count", Result() + Tlv(0x01, Bytes(10, 0)), kRpxHandlerError},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(kMpNetworkFamilyUnknown);
        PlannedRecord r(OID_WWAN_DEVICE_CAPS, kReqSizeDeviceCaps);
        EXPECT_EQ(Call(MPRPX_DevDeviceCapRsp, a, 0x20, c.tlvs, r.record()), c.outcome);
        // No request follows, so the record has to carry its final status already.
        EXPECT_TRUE(r.Queued().empty());
        // The indication goes up saying the capabilities are not known.
        EXPECT_EQ(r.record()->CompletionStatus, (NDIS_STATUS)WWAN_STATUS_FAILURE);
        EXPECT_EQ(r.caps().uStatus, (WWAN_STATUS)WWAN_STATUS_FAILURE);
        EXPECT_EQ(a->NetworkFamily, kMpNetworkFamilyUnknown);
    }
}

TEST_F(CapsTest, RadioInterfaceCountIsBoundedByTheValue)
{
    // The count claims 200 codes; the two that are there decide (both kinds: configured 3GPP2).
    MiniportAdapter* a = Quiet(kMpNetworkFamilyUnknown);
    // A mix of both kinds falls back to this value. With just the 4 counted, the result would have
    // been 3GPP.
    a->DeviceClass = kMpNetworkFamily3gpp2;
    Bytes value = CapsValue(1, 2, {4, 1});
    value[10] = 200;
    PlannedRecord r(OID_WWAN_DEVICE_CAPS, kReqSizeDeviceCaps);
    EXPECT_EQ(Call(MPRPX_DevDeviceCapRsp, a, 0x20, Result() + Tlv(0x01, value) + Tlv(0x05, {5, 5, 5}), r.record()),
              kRpxHandlerDone);
    EXPECT_EQ(a->NetworkFamily, kMpNetworkFamily3gpp2);
}

TEST_F(CapsTest, DeviceCapWithoutItsRecord)
{
    // Unbound: only the SIM capability is kept. Another OID's record fails and nothing follows.
    MiniportAdapter* a = Quiet(kMpNetworkFamilyUnknown);
    EXPECT_EQ(Call(MPRPX_DevDeviceCapRsp, a, 0x20, Result() + Tlv(0x01, CapsValue(1, 1, {1}))), kRpxHandlerDone);
    EXPECT_EQ(a->SimCapability, 1);
    EXPECT_EQ(a->NetworkFamily, kMpNetworkFamilyUnknown);
    EXPECT_TRUE(Unbound(a).empty());

    // The SIM byte is stored whichever record comes along, so it goes from 1 to 2 here even though
    // this record is failed.
    PlannedRecord other(OID_WWAN_READY_INFO, kReqSizeReadyInfo);
    Call(MPRPX_DevDeviceCapRsp, a, 0x20, Result() + Tlv(0x01, CapsValue(1, 2, {1})), other.record());
    EXPECT_EQ(a->SimCapability, 2);
    EXPECT_EQ(other.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(other.Queued().empty());
    EXPECT_EQ(a->Cdma3gpp2Mark, 0);
}

// Several input bits may share a class, and the classes are OR-ed: bits 6, 19 and 26 each give
// 0x20, and bits 0 and 1 together still give 0x1. Bits 16, 30 and 63 have no class and add
// nothing. All 64 bits give 0x3DFFF, which is bits 0 to 17 without 0x2000, so no input reaches
// that class.
TEST(CapsBandMap, InputBitsToBandClasses)
{
    struct Case
    {
        ULONG64 mask;
        ULONG classes;
    };
    const Case cases[] = {
        {1ull << 9, 0x100},
        {(1ull << 0) | (1ull << 1), 0x1},
        {1ull << 6, 0x20},
        {1ull << 19, 0x20},
        {1ull << 26, 0x20},
        {(1ull << 27) | (1ull << 10), 0x40},
        {1ull << 48, 0x80},
        {1ull << 50, 0x200},
        {1ull << 28, 0x1000},
        {1ull << 29, 0x4000},
        {1ull << 31, 0x8000},
        {1ull << 56, 0x10000},
        {1ull << 57, 0x20000},
        {(1ull << 16) | (1ull << 30) | (1ull << 63), 0},
        {0, 0},
        {~0ull, 0x3DFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MPRPX_MapBandMask(c.mask), c.classes) << std::hex << c.mask;
}

// The mapped mask goes into the GSM field for family 2 and the CDMA field for family 1, and the
// other field stays 0. Bits 9 and 2 give 0x100 and 0x2, so 0x102.
TEST_F(CapsTest, BandCapabilityStep)
{
    struct Case
    {
        const char* name;
        UCHAR family;
        // The mask is the first eight bytes of the value: extra bytes behind it are ignored, and
        // seven are not enough.
        Bytes tlvs;
        ULONG gsm;
        ULONG cdma;
        bool next;
    };
    const Case cases[] = {
        {"3GPP", 2, Result() + Tlv(0x01, U64((1ull << 9) | (1ull << 2))), 0x102, 0, true},
        {"3GPP2", 1, Result() + Tlv(0x01, U64(1ull << 0)), 0, 0x1, true},
        {"mask in a longer value", 2, Result() + Tlv(0x01, U64(1ull << 57) + Bytes{1, 2}), 0x20000, 0, true},
        {"error ends the chain", 2, Result(1, 3) + Tlv(0x01, U64(1)), 0, 0, false},
        {"short mask ends the chain", 2, Result() + Tlv(0x01, Bytes(7, 0xFF)), 0, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family);
        PlannedRecord r(OID_WWAN_DEVICE_CAPS, kReqSizeDeviceCaps);
        Call(MPRPX_DevBandCapabilityRsp, a, 0x45, c.tlvs, r.record());
        EXPECT_EQ(r.caps().DeviceCaps.WwanGsmBandClass, c.gsm);
        EXPECT_EQ(r.caps().DeviceCaps.WwanCdmaBandClass, c.cdma);
        EXPECT_EQ(r.Queued(), (c.next ? std::vector<Sent>{{RpxServiceDevice, 0x25}} : std::vector<Sent>{}));
        EXPECT_EQ(r.record()->CompletionStatus, c.next ? STATUS_SUCCESS : (NDIS_STATUS)WWAN_STATUS_FAILURE);
    }
    MiniportAdapter* a = Quiet();
    PlannedRecord other(OID_WWAN_RADIO_STATE, kReqSizeRadioState);
    Call(MPRPX_DevBandCapabilityRsp, a, 0x45, Result() + Tlv(0x01, U64(1)), other.record());
    EXPECT_EQ(other.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(other.Queued().empty());
}

// Unlike in the device-capability and band steps, an error here does not end the chain. It costs
// the indication its short-message capability, except for the not-supported error, which still
// reports 3.
TEST_F(CapsTest, ShortMessageProtocolStep)
{
    struct Case
    {
        const char* name;
        Bytes tlvs;
        ULONG smsCaps;
        UCHAR mode;
    };
    const Case cases[] = {
        {"3GPP protocol", Result() + Tlv(0x01, {1}), 3, 1},
        {"3GPP2 protocol", Result() + Tlv(0x01, {0}), 3, 0},
        {"not supported: the mode goes into every request", Result(1, 25), 3, 0xFF},
        {"another error", Result(1, 3), 0, 0x55},
        {"no protocol behind the result", Result(), 0, 0x55},
        {"empty protocol value", Result() + Tlv(0x01, {}), 0, 0x55},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        // 0x55 here and 0x77 below are start values that tell a write from no write: a capability
        // of 0 was really written, while a mode still at 0x55 was left alone.
        a->SmsMessageMode = 0x55;
        PlannedRecord r(OID_WWAN_DEVICE_CAPS, kReqSizeDeviceCaps);
        r.caps().DeviceCaps.WwanSmsCaps = 0x77;
        Call(MPRPX_SmsGetProtocolRsp, a, 0x30, c.tlvs, r.record());
        EXPECT_EQ(r.caps().DeviceCaps.WwanSmsCaps, c.smsCaps);
        EXPECT_EQ(a->SmsMessageMode, c.mode);
        // Every answer goes on to the manufacturer.
        EXPECT_EQ(r.Queued(), (std::vector<Sent>{{RpxServiceDevice, 0x21}}));
    }
    MiniportAdapter* a = Quiet();
    PlannedRecord other(OID_WWAN_SMS_CONFIGURATION, kReqSizeSmsConfiguration);
    Call(MPRPX_SmsGetProtocolRsp, a, 0x30, Result() + Tlv(0x01, {1}), other.record());
    EXPECT_EQ(other.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(other.Queued().empty());
    // The answer carries protocol 1, yet the mode is still 0: nothing is stored for a record of
    // another OID.
    EXPECT_EQ(a->SmsMessageMode, 0);
}

// The whole chain on one record, each answer as the modem of the profile gives it, with the
// packet-data step left out: what the indication holds at the end.
struct ChainCase
{
    const char* name;
    Bytes codes;
    UCHAR sim;
    // Bits 2, 19 and 49 give 0x2 | 0x20 | 0x100 = 0x122 for 3GPP; bits 0 and 14 give 0x1 | 0x400 =
    // 0x401 for 3GPP2.
    ULONG64 bands;
    ULONG cellular;
    ULONG simClass;
    ULONG gsm;
    ULONG cdma;
    const char16_t* deviceId;
};

TEST_F(CapsTest, WholeIndicationFor3gppAnd3gpp2Modems)
{
    const ChainCase cases[] = {
        {"3GPP", {4, 5, 8}, 2, (1ull << 2) | (1ull << 19) | (1ull << 49), WwanCellularClassGsm,
         WwanSimClassSimRemovable, 0x122, 0, u"358240051111110"},
        {"3GPP2", {1, 2}, 1, (1ull << 0) | (1ull << 14), WwanCellularClassCdma, WwanSimClassSimRemovable, 0, 0x401,
         u"A1000012345678"},
    };
    for (const ChainCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The family starts unknown because the first answer must decide it; the band and
        // serial-number steps depend on the result.
        MiniportAdapter* a = Quiet(kMpNetworkFamilyUnknown);
        PlannedRecord r(OID_WWAN_DEVICE_CAPS, kReqSizeDeviceCaps);
        // Seeds three fields. Device type and maximum contexts must come through all the steps
        // unchanged, whereas voice byte 3 in the first answer replaces the voice class.
        RpxPut32(r.indication + kReqDeviceCapsDeviceTypeOffset, 1);
        RpxPut32(r.indication + kReqDeviceCapsVoiceClassOffset, 1);
        RpxPut32(r.indication + kReqDeviceCapsMaxContextsOffset, 1);
        // Runs one handler and compares the request it queued. A message id of 0 in next stands
        // for the end of the chain, where nothing may be queued.
        auto step = [&](PRPX_MESSAGE_HANDLER h, USHORT id, const Bytes& tlvs, Sent next)
        {
            Call(h, a, id, tlvs, r.record());
            std::vector<Sent> queued = r.Queued();
            EXPECT_EQ(queued, next.second == 0 ? std::vector<Sent>{} : std::vector<Sent>{next}) << std::hex << id;
            // Drops what this step queued, so that the next comparison sees the request of its own
            // step alone.
            MPREQ_FreeQueuedRequests(r.record());
        };
        // The calls must keep this order: each handler queues the request that the next call
        // answers. The exception is 0x2F, for which no answer is played.
        step(MPRPX_DevDeviceCapRsp, 0x20, Result() + Tlv(0x01, CapsValue(3, c.sim, c.codes)), {RpxServiceData, 0x2F});
        step(MPRPX_DevBandCapabilityRsp, 0x45, Result() + Tlv(0x01, U64(c.bands)), {RpxServiceDevice, 0x25});
        // Both modems send all three numbers, and the family picks the device id: TLV 0x11 on
        // 3GPP, TLV 0x12 on 3GPP2.
        step(MPRPX_DevSerialNumbersRsp, 0x25,
             Result() + Tlv(0x10, Text("80ABCDEF")) + Tlv(0x11, Text("358240051111110")) +
                 Tlv(0x12, Text("A1000012345678")),
             {RpxServiceSms, 0x30});
        step(MPRPX_SmsGetProtocolRsp, 0x30, Result() + Tlv(0x01, {1}), {RpxServiceDevice, 0x21});
        step(MPRPX_DevManufacturerRsp, 0x21, Result() + Tlv(0x01, Text("Sorv Devices")), {RpxServiceDevice, 0x22});
        step(MPRPX_DevModelRsp, 0x22, Result() + Tlv(0x01, Text("SV410")), {RpxServiceDevice, 0x23});
        step(MPRPX_DevRevisionRsp, 0x23, Result() + Tlv(0x01, Text("SV410-01.04")), {0, 0});

        NDIS_WWAN_DEVICE_CAPS& caps = r.caps();
        EXPECT_EQ(caps.Header.Size, kReqSizeDeviceCaps);
        EXPECT_EQ(caps.uStatus, (WWAN_STATUS)WWAN_STATUS_SUCCESS);
        EXPECT_EQ(Field(caps, kReqDeviceCapsDeviceTypeOffset), 1u);
        EXPECT_EQ(Field(caps, kReqDeviceCapsVoiceClassOffset), (ULONG)WwanVoiceClassSimultaneousVoiceData);
        EXPECT_EQ((ULONG)caps.DeviceCaps.WwanCellularClass, c.cellular);
        EXPECT_EQ((ULONG)caps.DeviceCaps.WwanSimClass, c.simClass);
        EXPECT_EQ(caps.DeviceCaps.WwanGsmBandClass, c.gsm);
        EXPECT_EQ(caps.DeviceCaps.WwanCdmaBandClass, c.cdma);
        EXPECT_EQ(caps.DeviceCaps.WwanSmsCaps, 3u);
        EXPECT_EQ(Wide(caps.DeviceCaps.DeviceId), c.deviceId);
        EXPECT_EQ(Wide(caps.DeviceCaps.Manufacturer), u"Sorv Devices");
        EXPECT_EQ(Wide(caps.DeviceCaps.Model), u"SV410");
        EXPECT_EQ(Wide(caps.DeviceCaps.FirmwareInfo), u"SV410-01.04");
        EXPECT_EQ(Field(caps, kReqDeviceCapsMaxContextsOffset), 1u);
        EXPECT_EQ(a->SmsMessageMode, 1);
    }
}

} // namespace
} // namespace rpxtest

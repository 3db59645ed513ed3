// The stored profile as the provisioned context (query and write), the packet-data step of the
// device capabilities, and the request builders of the profile and statistics requests.
#include "data_fixture.h"

namespace rpxtest
{
namespace
{

namespace rpx = sim::modem::rpx;

// Runs the driver's stored-profile code and the mobile-IP step of the device capabilities against
// a simulated modem. A test boots an adapter, queues a request on an OID record and lets Step
// carry out the exchange. The outcome is then read from the record's completion status, its
// indication buffer and the modem's own state. Where an answer needs an unusual shape, Answer
// bypasses the queue and hands a built packet straight to the response handler. Buffer checks use
// byte offsets from the start of the indication, with the status at 4 and the element count at 12.
constexpr ULONG kContext = 16; // the provisioned context follows the list header

class DataProfileTest : public DataTest
{
  protected:
    // A PROVISIONED_CONTEXTS query answered with the modem's stored profile.
    void QueryProfile(MiniportAdapter* a, DataRecord& r)
    {
        ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceData, kRpxPdProfileSettings, MPRPX_BuildDataProfileTypeTlv,
                                     0),
                  0u);
        // The handler's return code is dropped, so callers judge the outcome by the record. That
        // lets the same helper serve the query the modem refuses.
        Step(a, r);
    }
    // The handler given a hand-made profile answer.
    UCHAR Answer(MiniportAdapter* a, DataRecord& r, const Bytes& tlvs)
    {
        Bytes packet = Response(RpxServiceData, a->ClientId[RpxServiceData], 0x4343, {{0x2C, tlvs}});
        ULONG position = 0;
        const UCHAR* message = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
        EXPECT_NE(message, nullptr);
        // The context points into the local packet, which stays alive until the handler has
        // returned.
        RpxDispatchContext context = {packet.data(), (ULONG)packet.size(), nullptr};
        // ASSERT macros need a void function, so a missing message is recorded with EXPECT above
        // and 0xEE is returned to mark that the handler was not called.
        return message != nullptr ? MPRPX_DataProfileSettingsRsp(a, &context, message, r.record()) : 0xEE;
    }
    static void SetImsi(MiniportAdapter* a, const std::string& imsi)
    {
        // A failing ASSERT leaves this helper but not the calling test, which goes on with the
        // IMSI it had before.
        ASSERT_TRUE(MPRPX_ReplaceImsiText(a, imsi.data(), (ULONG)imsi.size()));
    }
    static void SetProfileInput(Bytes& in, const std::u16string& apn, const std::u16string& user,
                                const std::u16string& password, ULONG auth, const std::u16string& provider)
    {
        PutWide(in, offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.AccessString), apn);
        PutWide(in, offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.UserName), user);
        PutWide(in, offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.Password), password);
        PutWide(in, offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.ProviderId), provider);
        // This copy does not grow the buffer, so the caller must pass one already sized for the
        // whole structure. Fields not written here keep the caller's bytes, which are zero in the
        // tests below.
        std::memcpy(in.data() + offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.AuthType), &auth, 4);
    }
};

TEST_F(DataProfileTest, TheStoredProfileIsTheProvisionedContext)
{
    MiniportAdapter* a = Boot();
    DataRecord r(OID_WWAN_PROVISIONED_CONTEXTS, kReqSizeProvisionedContexts);
    QueryProfile(a, r);
    EXPECT_EQ(Requests(RpxServiceData).back().messages.at(0).Find(0x01)->value, std::vector<uint8_t>{0});
    EXPECT_EQ(r.U32At(4), 0u);
    EXPECT_EQ(r.U32At(12), 1u); // one element
    // The fixed part is followed by one context of 1244 bytes, so the indicated size grows with
    // the element count.
    EXPECT_EQ(r.record()->IndicationSize, (LONG)(kReqSizeProvisionedContexts + 1244));
    EXPECT_EQ(r.U32At(kContext), 1u);     // ContextId
    EXPECT_EQ(r.U32At(kContext + 4), 1u); // ContextType internet
    // The context starts at 16 and its two ULONGs take it to 24. The access string holds 101
    // UTF-16 units, so it ends at 24 + 202 = 226, where the user name begins.
    EXPECT_EQ(WideAt(r.indication + 24, WWAN_ACCESSSTRING_LEN), u"internet");
    EXPECT_EQ(WideAt(r.indication + 226, WWAN_USERNAME_LEN), u"");
    // User name and password take 512 bytes each, from 226 to 738 and on to 1250, and alignment
    // moves the next ULONG to 1252. AuthType at 1256 ends the context at 1260, which is 16 + 1244.
    EXPECT_EQ(r.U32At(1252), 0u); // Compression
    EXPECT_EQ(r.U32At(1256), 0u); // AuthType none
}

TEST_F(DataProfileTest, AProfileIsReportedOnlyWhenItIsTheSubscribers)
{
    struct Case
    {
        const char* name;
        std::string profile;
        std::string imsi;
        bool reported;
    };
    // The first case must stay first: the cases share one adapter, and an IMSI once set is not
    // cleared by the loop. "0123" matches at the sixth digit of the IMSI, so a match need not
    // start at the front. The last name agrees with all 15 digits but has one more, so it is no
    // part of the IMSI.
    const Case cases[] = {
        {"no IMSI known", "work", "", true},
        {"no name", "", "310410123456789", true},
        {"default name", "profile1", "310410123456789", true},
        {"first digits of the IMSI", "31041", "310410123456789", true},
        {"inside the IMSI", "0123", "310410123456789", true},
        {"another name", "work", "310410123456789", false},
        {"longer than the IMSI", "3104101234567890", "310410123456789", false},
    };
    MiniportAdapter* a = Boot(9, false);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!c.imsi.empty())
            SetImsi(a, c.imsi);
        DataRecord r(OID_WWAN_PROVISIONED_CONTEXTS, kReqSizeProvisionedContexts);
        EXPECT_EQ(Answer(a, r, Result() + Tlv(0x10, Text(c.profile)) + Tlv(0x14, Text("apn"))), kRpxHandlerDone);
        // A profile that is held back is still a successful query: the list is empty, the status
        // stays 0 and the size covers just the fixed part.
        EXPECT_EQ(r.U32At(12), c.reported ? 1u : 0u);
        EXPECT_EQ(r.record()->IndicationSize, (LONG)(kReqSizeProvisionedContexts + (c.reported ? 1244 : 0)));
        EXPECT_EQ(r.U32At(4), 0u);
    }
}

TEST_F(DataProfileTest, ProfileTextsAreBoundedByTheirFields)
{
    MiniportAdapter* a = Boot();
    DataRecord r(OID_WWAN_PROVISIONED_CONTEXTS, kReqSizeProvisionedContexts);
    // Texts longer than any field, and a profile name longer than the working buffer.
    std::string apn(300, 'a'), user(600, 'u'), password(1000, 'p');
    Bytes tlvs = Result() + Tlv(0x10, Text(std::string(400, 'n'))) + Tlv(0x14, Text(apn)) + Tlv(0x1B, Text(user)) +
                 Tlv(0x1C, Text(password)) + Tlv(0x1D, {2});
    // Past the context the buffer must stay as it was.
    std::memset(r.indication + kContext + 1244, 0x5A, 64);
    EXPECT_EQ(Answer(a, r, tlvs), kRpxHandlerDone);
    ASSERT_EQ(r.U32At(12), 1u); // no IMSI cached: reported
    // One unit is kept for the terminator, so 300 characters are cut to 100. The user name and
    // password are cut from 600 and 1000 to 255 in the same way.
    EXPECT_EQ(WideAt(r.indication + 24, WWAN_ACCESSSTRING_LEN), std::u16string(WWAN_ACCESSSTRING_LEN - 1, u'a'));
    EXPECT_EQ(WideAt(r.indication + 226, WWAN_USERNAME_LEN), std::u16string(WWAN_USERNAME_LEN - 1, u'u'));
    EXPECT_EQ(WideAt(r.indication + 738, WWAN_PASSWORD_LEN), std::u16string(WWAN_PASSWORD_LEN - 1, u'p'));
    // Each field keeps its terminator.
    EXPECT_EQ(r.indication[24 + 2 * (WWAN_ACCESSSTRING_LEN - 1)], 0);
    EXPECT_EQ(r.indication[226 + 2 * (WWAN_USERNAME_LEN - 1)], 0);
    EXPECT_EQ(r.U32At(1256), 2u); // CHAP
    // These are the first and last of the 64 guard bytes, at 1260 and 1323. A context written too
    // long, or a second one appended after the first, would change the first of them.
    EXPECT_EQ(r.indication[kContext + 1244], 0x5A);
    EXPECT_EQ(r.indication[kContext + 1244 + 63], 0x5A);
    // A second profile answer on the record (a compound message) replaces the one context.
    EXPECT_EQ(Answer(a, r, Result() + Tlv(0x14, Text("second"))), kRpxHandlerDone);
    EXPECT_EQ(r.U32At(12), 1u);
    EXPECT_EQ(r.record()->IndicationSize, (LONG)(kReqSizeProvisionedContexts + 1244));
    EXPECT_EQ(WideAt(r.indication + 24, WWAN_ACCESSSTRING_LEN), u"second");
    EXPECT_EQ(r.indication[kContext + 1244], 0x5A);
}

TEST_F(DataProfileTest, UnknownAuthValuesLeaveTheAuthTypeAndARefusalIsAReadFailure)
{
    MiniportAdapter* a = Boot();
    DataRecord r(OID_WWAN_PROVISIONED_CONTEXTS, kReqSizeProvisionedContexts);
    // The two auth TLVs are taken in order: 1 is stored, then 7 is not recognised and must not
    // overwrite it.
    EXPECT_EQ(Answer(a, r, Result() + Tlv(0x1D, {1}) + Tlv(0x1D, {7})), kRpxHandlerDone);
    EXPECT_EQ(r.U32At(1256), 1u);

    DataRecord refused(OID_WWAN_PROVISIONED_CONTEXTS, kReqSizeProvisionedContexts);
    Data().RefuseMessage(rpx::ProfileSettingsMessage, uint16_t(3));
    QueryProfile(a, refused);
    // The refusal is reported twice, as the record's completion status and as the status inside
    // the indication, and the element count stays 0.
    EXPECT_EQ(refused.record()->CompletionStatus, WWAN_STATUS_READ_FAILURE);
    EXPECT_EQ(refused.U32At(4), (ULONG)WWAN_STATUS_READ_FAILURE);
    EXPECT_EQ(refused.U32At(12), 0u);

    // The same handler on a record of another OID still returns done, because the message was
    // dealt with. The failure shows in the completion status alone.
    DataRecord other(OID_WWAN_CONNECT, kReqSizeContextState);
    EXPECT_EQ(Answer(a, other, Result()), kRpxHandlerDone);
    EXPECT_EQ(other.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
}

TEST_F(DataProfileTest, AProfileWriteCarriesTheContextToTheModem)
{
    MiniportAdapter* a = Boot();
    struct Case
    {
        ULONG auth;
        UCHAR sent;
    };
    // Auth type 3 has no counterpart in the request and goes out as 0. The case with auth 0 and no
    // user name follows one that stored "bob", so it also shows that an empty name replaces the
    // stored one.
    for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{0, 0}, Case{3, 0}})
    {
        SCOPED_TRACE(c.auth);
        Bytes in(sizeof(NDIS_WWAN_SET_PROVISIONED_CONTEXT), 0);
        SetProfileInput(in, u"apn.two", c.auth == 0 ? u"" : u"bob", u"pw", c.auth, u"31041");
        DataRecord r(OID_WWAN_PROVISIONED_CONTEXTS, kReqSizeProvisionedContexts, in);
        ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceData, kRpxPdModifyProfile, MPRPX_BuildDataModifyProfileTlv,
                                     0),
                  0u);
        // The builder has already run when the request is queued, so the bytes can be compared
        // before Step sends them.
        std::vector<Bytes> queued = QueuedOn(a, r);
        ASSERT_EQ(queued.size(), 1u);
        // The TLVs in order: profile id, auth, user name, password, access string, name.
        Bytes expected = Tlv(0x01, {0, 1}) + Tlv(0x1D, {c.sent}) + Tlv(0x1B, Text(c.auth == 0 ? "" : "bob")) +
                         Tlv(0x1C, Text("pw")) + Tlv(0x14, Text("apn.two")) + Tlv(0x10, Text("31041"));
        // The comparison starts behind the headers and is exact, so the order of the TLVs counts,
        // and an empty user name must still appear as a TLV of length zero.
        EXPECT_EQ(Bytes(queued[0].begin() + kRpxFirstTlvOffset, queued[0].end()), expected);
        EXPECT_EQ(Step(a, r), kRpxHandlerDone);
        EXPECT_EQ(r.record()->CompletionStatus, STATUS_SUCCESS);
        EXPECT_EQ(Data().Profile(), (pd::StoredProfile{"31041", "apn.two", c.auth == 0 ? "" : "bob", "pw", c.sent}));
    }
    Data().RefuseMessage(rpx::ModifyProfileMessage, uint16_t(3));
    // A zeroed input of full size still builds a request, so the failure below comes from the
    // modem's refusal.
    Bytes in(sizeof(NDIS_WWAN_SET_PROVISIONED_CONTEXT), 0);
    DataRecord r(OID_WWAN_PROVISIONED_CONTEXTS, kReqSizeProvisionedContexts, in);
    ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceData, kRpxPdModifyProfile, MPRPX_BuildDataModifyProfileTlv, 0),
              0u);
    EXPECT_EQ(Step(a, r), kRpxHandlerError);
    EXPECT_EQ(r.record()->CompletionStatus, WWAN_STATUS_WRITE_FAILURE);
    EXPECT_EQ(r.U32At(4), (ULONG)WWAN_STATUS_WRITE_FAILURE);
    // A short input builds nothing.
    DataRecord shortInput(OID_WWAN_PROVISIONED_CONTEXTS, kReqSizeProvisionedContexts, Bytes(100, 1));
    UCHAR message[kRpxMessageArea] = {};
    // The 100 bytes are fewer than the set structure needs, and a return of 0 means that no TLV
    // bytes were written.
    EXPECT_EQ(MPRPX_BuildDataModifyProfileTlv(a, shortInput.record(), message + kRpxMessageIdOffset), 0);
}

// The packet-data part of the device capabilities.
struct CapsCase
{
    const char* name;
    UCHAR family;
    USHORT dataMinor;
    UCHAR mobileIp;
    UCHAR mark3gpp2;
    // Expected WwanControlCaps, compared as a whole, so an extra bit fails the test as much as a
    // missing one.
    ULONG controlCaps;
    ULONG dataClass;
};

class DataCapsTest : public DataProfileTest, public ::testing::WithParamInterface<CapsCase>
{
  protected:
    static sim::modem::Profile WithMobileIp(UCHAR mode)
    {
        // Changes a local copy, so the built-in profile that other tests start from keeps its
        // mode.
        sim::modem::Profile p = sim::modem::BuiltInProfile();
        p.rpx.packetData.mobileIpMode = mode;
        return p;
    }
    // The modem is replaced in the constructor because the test body boots the adapter against it,
    // and the mode has to be in place by then.
    DataCapsTest() { modem_ = std::make_unique<sim::modem::Modem>(WithMobileIp(GetParam().mobileIp)); }
};

TEST_P(DataCapsTest, TheMobileIpStepFillsTheCapabilities)
{
    const CapsCase& c = GetParam();
    MiniportAdapter* a = Boot(c.dataMinor, false);
    // Family and mark are set by hand after the boot, so the step sees the values of the case
    // whatever the boot found.
    a->NetworkFamily = c.family;
    a->Cdma3gpp2Mark = c.mark3gpp2;
    DataRecord r(OID_WWAN_DEVICE_CAPS, kReqSizeDeviceCaps);
    // This request carries no TLVs, hence the null builder.
    ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceData, kRpxPdMobileIpMode, nullptr, 0), 0u);
    EXPECT_EQ(Step(a, r), kRpxHandlerDone);
    EXPECT_EQ(a->MobileIpMode, c.mobileIp);
    const NDIS_WWAN_DEVICE_CAPS* caps = reinterpret_cast<const NDIS_WWAN_DEVICE_CAPS*>(r.indication);
    EXPECT_EQ(caps->DeviceCaps.WwanControlCaps, c.controlCaps);
    EXPECT_EQ(caps->DeviceCaps.WwanDataClass, c.dataClass);
    if (c.family == kMpNetworkFamily3gpp)
    {
        EXPECT_EQ(WideAt(reinterpret_cast<const UCHAR*>(caps->DeviceCaps.CustomDataClass), WWAN_CUSTOM_DATA_CLASS_LEN),
                  u"HSPA+");
    }
    // Then the band capabilities of the device-management service.
    std::vector<Bytes> next = QueuedOn(a, r);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0][kRpxEnvelopeService], RpxServiceDevice);
    EXPECT_EQ(IdOf(next[0]), 0x45);
}

// On the 3GPP2 rows mode 0 gives 0x8, mode 2 gives 0x4 and mode 1 gives both, 0xC. The mark takes
// 0x4 away from mode 1, and data minor version 9 turns the 0x4 of mode 2 into 0xC. On the 3GPP
// rows version 9 adds 0x20 to the data class. The names become test names, so they must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Families, DataCapsTest,
    ::testing::Values(CapsCase{"Gsm", kMpNetworkFamily3gpp, 8, 0, 0, 0x1, 0x8000001F},
                      CapsCase{"GsmV19", kMpNetworkFamily3gpp, 9, 0, 0, 0x1, 0x8000003F},
                      CapsCase{"CdmaSimpleOnly", kMpNetworkFamily3gpp2, 8, 0, 0, 0x8, 0x70000},
                      CapsCase{"CdmaPreferred", kMpNetworkFamily3gpp2, 8, 1, 0, 0xC, 0x70000},
                      CapsCase{"CdmaPreferredMarked", kMpNetworkFamily3gpp2, 8, 1, 1, 0x8, 0x70000},
                      CapsCase{"CdmaMobileOnly", kMpNetworkFamily3gpp2, 8, 2, 0, 0x4, 0x70000},
                      CapsCase{"CdmaMobileOnlyV19", kMpNetworkFamily3gpp2, 9, 2, 0, 0xC, 0x70000}),
    [](const ::testing::TestParamInfo<CapsCase>& info) { return std::string(info.param.name); });

TEST_F(DataProfileTest, RequestBuildersWriteTheirTlvs)
{
    MiniportAdapter* a = Boot();
    struct Case
    {
        const char* name;
        PRPX_TLV_BUILDER builder;
        Bytes tlvs;
    };
    const Case cases[] = {
        {"statistics mask", MPRPX_BuildDataStatsMaskTlv, Tlv(0x01, U32(0x3F))},
        {"profile type", MPRPX_BuildDataProfileTypeTlv, Tlv(0x01, {0})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        UCHAR message[kRpxMessageArea] = {};
        // Neither builder needs a record, so null is passed. The return value must equal both the
        // bytes written and the length stored in the message header.
        USHORT n = c.builder(a, nullptr, message + kRpxMessageIdOffset);
        EXPECT_EQ(n, c.tlvs.size());
        EXPECT_EQ(RpxGet16(message + kRpxTlvLengthOffset), c.tlvs.size());
        EXPECT_EQ(Bytes(message + kRpxFirstTlvOffset, message + kRpxFirstTlvOffset + n), c.tlvs);
    }
}

} // namespace
} // namespace rpxtest

// Network-access converters and parsers: signal codes and dBm, data classes, the network family,
// the serving-system, system-information, home-network and network-name messages, and what each
// parser does with truncated and over-long TLVs.
#include "conv_fixture.h"

#include <cstring>

namespace rpxtest
{
namespace
{

// Holds one adapter made with startPump off, so each test hands its messages straight to the
// parsers. The parsers keep state in a_ (family, serving identity, LTE flag, high-speed
// capability), and that state carries over from one call to the next within a test, so the order
// of calls in a test often matters.
class ConvTest : public RpxTest
{
  protected:
    // Each test starts as a 3GPP modem with no high-speed capability. A test that needs another
    // family must set it before parsing, because the family decides which TLVs are used.
    ConvTest()
    {
        AdapterSetup setup;
        setup.startPump = false;
        a_ = MakeAdapter(setup);
        a_->NetworkFamily = kMpNetworkFamily3gpp;
        a_->HighSpeedCapability = kRpxHighSpeedNone;
    }
    // The defaults are an indication with the network identity wanted. Pass indication 0 to parse
    // the same bytes as a response, which takes the high-speed capability from another TLV. The
    // result is returned by value, so an earlier one stays comparable while later calls change a_.
    RpxServingSystem Serving(const Bytes& message, UCHAR indication = 1, BOOLEAN wantMccMnc = TRUE)
    {
        RpxServingSystem out;
        EXPECT_TRUE(MPRPX_ParseServingSystem(a_, message.data(), &out, wantMccMnc, indication));
        return out;
    }
    // A parse that fails is recorded but does not stop the test, since EXPECT_TRUE is used in a
    // helper that returns a value.
    RpxSystemInfo SystemInfo(const Bytes& message)
    {
        RpxSystemInfo out;
        EXPECT_TRUE(MPRPX_ParseSystemInfo(a_, message.data(), &out, TRUE));
        return out;
    }
    // Builds a counted list as the parsers would fill it. Nothing here checks the length against
    // the Codes array, so callers pass short lists. An empty list skips the copy, because data()
    // of an empty vector may be null.
    static RpxCountedList List(const Bytes& codes)
    {
        RpxCountedList list{};
        list.Count = (UCHAR)codes.size();
        if (!codes.empty())
            std::memcpy(list.Codes, codes.data(), codes.size());
        return list;
    }
    MiniportAdapter* a_ = nullptr;
};

TEST_F(ConvTest, SignalCodesAndDbm)
{
    // From 0 to 30 the value is -113 + 2 * code, so 15 gives -83 and 30 gives -53. Code 31 breaks
    // the pattern: it gives -50, not -51. Codes above 31 stay at -50 and negative ones at -113.
    struct
    {
        LONG code;
        int dbm;
    } toDbm[] = {{0, -113}, {1, -111}, {15, -83}, {30, -53}, {31, -50}, {32, -50}, {99, -50}, {-1, -113}};
    for (const auto& c : toDbm)
        EXPECT_EQ(MPRPX_RssiCodeToDbm(c.code), c.dbm) << "code " << c.code;

    // The way back rounds an odd distance up: -112 is 1 above -113 and gives code 1, -110 is 3
    // above and gives 2. The result is held to 0..31, checked at both ends of signed char, -128
    // and 127.
    struct
    {
        int dbm;
        UCHAR code;
    } toCode[] = {{-128, 0}, {-113, 0}, {-112, 1}, {-111, 1}, {-110, 2}, {-109, 2}, {-54, 30},
                  {-53, 30}, {-52, 31}, {-51, 31}, {-50, 31}, {0, 31},   {127, 31}};
    for (const auto& c : toCode)
        EXPECT_EQ(MPRPX_DbmToRssiCode((signed char)c.dbm), c.code) << c.dbm << " dBm";

    // Code 31 is the one to watch: it becomes -50, which lies 63 above -113 and would round to 32
    // without the upper limit.
    for (LONG k = 0; k <= 31; ++k)
        EXPECT_EQ(MPRPX_DbmToRssiCode(MPRPX_RssiCodeToDbm(k)), k) << "round trip of code " << k;
}

TEST_F(ConvTest, DataCapabilitiesAndBearersToDataClass)
{
    // Indexed by capability code. Several codes share a bit, such as 3, 12 and 13 for 0x8, so a
    // data class cannot be turned back into one code. Codes 0, 14 and 15 add nothing.
    const ULONG capBit[] = {0,       0x1, 0x2,     0x8,  0x10, 0x4, 0x10000, 0x20000,
                            0x40000, 0x1, 0x40000, 0x20, 0x8,  0x8, 0,       0};
    for (UCHAR code = 0; code < 16; ++code)
    {
        // The preset top bit must survive: the converter ORs into the caller's value and does not
        // clear it, so a caller has to start from a value it means to keep.
        ULONG dataClass = 0x80000000;
        RpxCountedList list = List({code});
        MPRPX_DataCapsToDataClass(a_, &list, &dataClass);
        EXPECT_EQ(dataClass, 0x80000000 | capBit[code]) << "capability " << (int)code;
    }
    ULONG combined = 0;
    // 1 adds 0x1, 5 adds 0x4 and 11 adds 0x20, together 0x25. The unknown code 200 is skipped
    // without ending the walk.
    RpxCountedList several = List({1, 5, 11, 200});
    MPRPX_DataCapsToDataClass(a_, &several, &combined);
    EXPECT_EQ(combined, 0x25u);

    // Bearer numbers are not capability codes: 1 is 0x10000 here but 0x1 in the table above.
    // Bearer 9 is the one that yields two bits, 0x8 and 0x10 together.
    const ULONG bearerClass[] = {0,   0x10000, 0x20000, 0x1,  0x4,     0x40000, 0x2,
                                 0x8, 0x4,     0x18,    0x20, 0x40000, 0,       0};
    for (UCHAR bearer = 0; bearer < 14; ++bearer)
    {
        a_->BearerTechnology = bearer;
        EXPECT_EQ(MPRPX_BearerToDataClass(a_), bearerClass[bearer]) << "bearer " << (int)bearer;
    }
    // A bearer far beyond the table gives no class instead of reading past its end.
    a_->BearerTechnology = 0xFF;
    EXPECT_EQ(MPRPX_BearerToDataClass(a_), 0u);
}

TEST_F(ConvTest, NetworkFamilyFromRadioInterfacesAndFamilyCodes)
{
    // The later known entry decides: {4, 1} ends as 3GPP2, {1, 8} as 3GPP. An empty list keeps the
    // family the adapter had. Of the lists here, only the one holding 8 sets the LTE flag.
    struct
    {
        UCHAR before;
        Bytes radios;
        UCHAR family;
        UCHAR lte;
    } cases[] = {
        {kMpNetworkFamilyUnknown, {4, 1}, kMpNetworkFamily3gpp2, 0},
        {kMpNetworkFamilyUnknown, {1, 8}, kMpNetworkFamily3gpp, 1},
        {kMpNetworkFamily3gpp2, {}, kMpNetworkFamily3gpp2, 0},
        {kMpNetworkFamily3gpp, {3, 6, 7}, kMpNetworkFamily3gpp, 0},
        {kMpNetworkFamilyUnknown, {2}, kMpNetworkFamily3gpp2, 0},
        {kMpNetworkFamily3gpp2, {5}, kMpNetworkFamily3gpp, 0},
    };
    for (const auto& c : cases)
    {
        a_->NetworkFamily = c.before;
        a_->LteFlag = 1; // every walk clears it first
        RpxCountedList list = List(c.radios);
        // The family is both returned and stored in the adapter, and the two must agree.
        EXPECT_EQ(MPRPX_RadioIfToNetworkFamily(a_, &list), c.family);
        EXPECT_EQ(a_->NetworkFamily, c.family);
        EXPECT_EQ(a_->LteFlag, c.lte);
    }

    // These codes are numbered differently from the radio interfaces: 2 alone makes a radio list
    // 3GPP2, but here it leaves 3GPP. With all three codes the final 1 selects 3GPP2; with two,
    // the unknown 9 does not undo the result.
    const UCHAR codes[] = {2, 9, 1};
    a_->NetworkFamily = kMpNetworkFamily3gpp;
    EXPECT_EQ(MPRPX_SysInfoRatsToNetworkFamily(a_, codes, 3), kMpNetworkFamily3gpp2);
    EXPECT_EQ(MPRPX_SysInfoRatsToNetworkFamily(a_, codes, 2), kMpNetworkFamily3gpp);
    EXPECT_EQ(MPRPX_SysInfoRatsToNetworkFamily(a_, codes + 1, 1), kMpNetworkFamily3gpp)
        << "nothing known keeps it";
    // A count of zero means the pointer is not read, so null is accepted.
    EXPECT_EQ(MPRPX_SysInfoRatsToNetworkFamily(a_, nullptr, 0), kMpNetworkFamily3gpp);
}

TEST_F(ConvTest, SignalStrengthSelection)
{
    // TLV 0x01 holds the reading as one signed byte followed by the radio; -73 travels as 0xB7.
    auto signal = [](signed char dbm, UCHAR radio, const Bytes& rest = {}) {
        return Message(0x20, ResultTlv() + Tlv(0x01, {(UCHAR)dbm, radio}) + rest);
    };
    // TLV 0x10 is a 16-bit little-endian entry count followed by pairs of reading and radio.
    auto list = [](std::vector<std::pair<int, UCHAR>> entries)
    {
        Bytes v = Le16((USHORT)entries.size());
        for (auto& e : entries)
            v = v + Bytes{(UCHAR)(signed char)e.first, e.second};
        return Tlv(0x10, v);
    };
    a_->NetworkFamily = kMpNetworkFamily3gpp;
    // -73 lies 40 above -113, which gives code 20. The checks below use 20 to recognise the
    // reading of TLV 0x01, and 11 for a list entry of -91.
    EXPECT_EQ(MPRPX_SelectSignalStrength(a_, signal(-73, 5).data()), 20);
    EXPECT_EQ(MPRPX_SelectSignalStrength(a_, signal(-73, 0).data()), 0) << "no radio: no signal";
    EXPECT_EQ(MPRPX_SelectSignalStrength(a_, signal(-73, 5, list({{-51, 1}})).data()), 20)
        << "3GPP ignores the list";

    a_->NetworkFamily = kMpNetworkFamily3gpp2;
    // The first entry is passed over for its reading of -125, the second for its radio of 0, so
    // the third decides: -91 is 22 above -113, code 11.
    EXPECT_EQ(MPRPX_SelectSignalStrength(a_, signal(-73, 1, list({{-125, 1}, {-91, 0}, {-91, 2}})).data()),
              11)
        << "first entry with a reading and a radio";
    EXPECT_EQ(MPRPX_SelectSignalStrength(a_, signal(-73, 1, list({{-125, 2}})).data()), 20) << "none usable";
    EXPECT_EQ(MPRPX_SelectSignalStrength(a_, signal(-73, 1).data()), 20) << "no list";

    // With a data call up on bearer 1, even a usable list entry is passed over. The result is 20
    // from TLV 0x01, where the list would have given 11.
    a_->DataCallUp = 1;
    a_->BearerTechnology = 1;
    EXPECT_EQ(MPRPX_SelectSignalStrength(a_, signal(-73, 1, list({{-91, 2}})).data()), 20) << "1x data call";
    // The call must be marked down again, or the next check would pass without the list being
    // looked at.
    a_->DataCallUp = 0;

    // A list whose count claims more entries than its TLV holds reads only what is there.
    Bytes overlong = signal(-73, 1, Tlv(0x10, Le16(40) + Bytes{(UCHAR)-125, 1}));
    // The one entry present is unusable, so the walk must stop there and fall back to TLV 0x01.
    // Trusting the count of 40 would go on into bytes beyond the message.
    EXPECT_EQ(MPRPX_SelectSignalStrength(a_, overlong.data()), 20);
    // A message that stops inside its reading has no signal to offer.
    Bytes shortMessage = Message(0x20, ResultTlv() + Bytes{0x01, 0x01, 0x00, 0xB7});
    // The TLV's length of 1 agrees with its content, but the radio byte is missing, so the 0xB7 is
    // not used on its own.
    EXPECT_EQ(MPRPX_SelectSignalStrength(a_, shortMessage.data()), kRpxRssiUnknown);
}

TEST_F(ConvTest, ServingSystemKeepsTheLastNetworkIdentity)
{
    // The steps below build on each other through the identity stored in a_ and cannot be
    // reordered. MNC 26 is written with two digits, giving 31026.
    RpxServingSystem first = Serving(Message(0x24, ServingTlv(1, 1, 1, {5}) + PlmnTlv(310, 26, "Carrier")));
    EXPECT_EQ(first.RegistrationCode, 1);
    EXPECT_STREQ(first.ProviderId, "31026");
    EXPECT_STREQ(first.ProviderName, "Carrier");
    EXPECT_EQ(first.Mcc, 310);
    EXPECT_EQ(first.Mnc, 26);
    EXPECT_STREQ(a_->ProviderName, "Carrier");

    // This message has no TLV 0x12, so the id and name come from what the first message left in
    // the adapter.
    RpxServingSystem again = Serving(Message(0x24, ServingTlv(1, 1, 1, {5})));
    EXPECT_STREQ(again.ProviderId, "31026") << "the last network's id is repeated";
    EXPECT_STREQ(again.ProviderName, "Carrier");

    // An empty name is not taken as a new name while MCC and MNC match the stored pair.
    RpxServingSystem sameNetwork = Serving(Message(0x24, ServingTlv(1, 1, 1, {5}) + PlmnTlv(310, 26, "")));
    EXPECT_STREQ(sameNetwork.ProviderName, "Carrier") << "the same network without a name keeps its name";

    // 260 is a different network from 26, although both ids begin with the same five digits. The
    // comparison goes by number, and the change clears the stored name with its length.
    RpxServingSystem threeDigits = Serving(Message(0x24, ServingTlv(1, 1, 1, {5}) + PlmnTlv(310, 260, "")));
    EXPECT_STREQ(threeDigits.ProviderId, "310260");
    EXPECT_STREQ(threeDigits.ProviderName, "") << "another network without a name drops the old name";
    EXPECT_EQ(a_->ServingNameLength, 0);

    // With registration code 2 the caller gets no provider, yet the adapter stores 262/1 and its
    // name. What is reported and what is remembered therefore have to be checked separately.
    RpxServingSystem searching = Serving(Message(0x24, ServingTlv(2, 2, 2, {5}) + PlmnTlv(262, 1, "Other")));
    EXPECT_STREQ(searching.ProviderId, "");
    EXPECT_STREQ(searching.ProviderName, "");
    EXPECT_EQ(a_->ServingMcc, 262) << "the identity is still kept";
    EXPECT_STREQ(a_->ServingName, "Other");
}

TEST_F(ConvTest, ServingSystemWithoutAnyNetworkIdentity)
{
    // This needs a fresh adapter: after an earlier message with an identity, the parser would
    // repeat that one. A stored MCC of 0 gives an empty id, not a string of zeros.
    RpxServingSystem out = Serving(Message(0x24, ServingTlv(1, 1, 1, {5})));
    EXPECT_STREQ(out.ProviderId, "") << "no id is made up before a network identity arrived";
    EXPECT_EQ(out.Mcc, 0);
}

TEST_F(ConvTest, ServingSystemTlvRules)
{
    // The family has to be set before the call, since the parser looks at the adapter and not at
    // the radio in the message.
    a_->NetworkFamily = kMpNetworkFamily3gpp2;
    RpxServingSystem cdma = Serving(Message(0x24, ServingTlv(1, 1, 1, {1}) + PlmnTlv(310, 26, "Carrier")));
    EXPECT_EQ(a_->ServingMcc, 0) << "TLV 0x12 of a 3GPP2 modem is ignored";
    EXPECT_EQ(a_->ServingNameLength, 0);
    EXPECT_STREQ(cdma.ProviderName, "");

    a_->NetworkFamily = kMpNetworkFamily3gpp;
    // The list says two entries, {4, 0} and {5, 2}. Only a list of exactly one entry is shown to
    // replace TLV 0x10, so Roaming stays 1 here.
    Bytes two = Message(0x24, ServingTlv(1, 1, 1, {4}) + Tlv(0x10, {1}) + Tlv(0x15, {2, 4, 0, 5, 2}));
    EXPECT_EQ(Serving(two).Roaming, 1) << "a roaming list of two entries leaves TLV 0x10";
    // With the single entry {4, 2}, the list's 2 replaces the 1 from TLV 0x10.
    Bytes one = Message(0x24, ServingTlv(1, 1, 1, {4}) + Tlv(0x10, {1}) + Tlv(0x15, {1, 4, 2}));
    EXPECT_EQ(Serving(one).Roaming, 2);
    EXPECT_EQ(Serving(Message(0x24, ServingTlv(1, 1, 1, {4}))).Roaming, kRpxRoamingNone);

    // Both capability TLVs are present with different values, so the stored value shows which one
    // the indication argument selected.
    Bytes caps =
        Message(0x24, ServingTlv(1, 1, 1, {5}) + CapsTlv({5, 3, 4}) + Tlv(0x28, {3}) + Tlv(0x2A, {7}));
    RpxServingSystem response = Serving(caps, 0);
    EXPECT_EQ(a_->HighSpeedCapability, 3) << "a response takes TLV 0x28";
    EXPECT_EQ(response.DataCapsPresent, 1);
    // An ASSERT, because the next line indexes the list.
    ASSERT_EQ(response.DataCaps.Count, 3);
    EXPECT_EQ(response.DataCaps.Codes[2], 4);
    Serving(caps, 1);
    EXPECT_EQ(a_->HighSpeedCapability, 7) << "an indication takes TLV 0x2A";
    // Unlike the network identity, the capability is not remembered: a message without its TLV
    // resets it.
    Serving(Message(0x24, ServingTlv(1, 1, 1, {5})), 1);
    EXPECT_EQ(a_->HighSpeedCapability, kRpxHighSpeedNone);
}

// Each modem keeps its own high-speed capability: another adapter's serving-system message leaves
// this adapter's data class as it was.
TEST_F(ConvTest, HighSpeedCapabilityIsPerAdapter)
{
    AdapterSetup setup;
    setup.startPump = false;
    MiniportAdapter* other = MakeAdapter(setup);
    other->NetworkFamily = kMpNetworkFamily3gpp;
    // a_ is parsed first and the other adapter second, so storage shared between them would leave
    // 2 in both.
    Serving(Message(0x24, ServingTlv(1, 1, 1, {5}) + Tlv(0x2A, {1})), 1);
    RpxServingSystem out;
    ASSERT_TRUE(MPRPX_ParseServingSystem(other, Message(0x24, ServingTlv(1, 1, 1, {5}) + Tlv(0x2A, {2})).data(),
                                         &out, TRUE, 1));
    EXPECT_EQ(a_->HighSpeedCapability, 1);
    EXPECT_EQ(other->HighSpeedCapability, 2);
    // The same available classes, 0x07, give 0x8 for capability 1 and 0x10 for capability 2, so
    // the adapter's own field alone makes the difference.
    EXPECT_EQ(MPRPX_CurrentDataClass(a_, 0x07, TRUE), 0x8u) << "HSDPA from this modem's own capability";
    EXPECT_EQ(MPRPX_CurrentDataClass(other, 0x07, TRUE), 0x10u);
}

TEST_F(ConvTest, ServingSystemTruncatedAndOverlongTlvs)
{
    // The radio list claims five codes, two are there.
    Bytes shortList = Message(0x24, Tlv(0x01, {1, 1, 1, 0, 5, 4, 8}));
    RpxServingSystem out = Serving(shortList);
    EXPECT_EQ(out.RegistrationCode, 1);
    EXPECT_EQ(out.RadioIf.Count, 2);
    EXPECT_EQ(a_->LteFlag, 1);
    // A serving-system TLV too short for its fixed part is skipped.
    out = Serving(Message(0x24, Tlv(0x01, {1, 1})));
    EXPECT_EQ(out.RegistrationCode, 0);
    // A name longer than its TLV is not taken; the identity still is.
    a_->ServingNameLength = 0;
    // The name claims 12 characters and the TLV ends after two. A partial name is refused as a
    // whole, unlike the name parsers further down, which use the part present.
    Bytes longName =
        Message(0x24, ServingTlv(1, 1, 1, {5}) + Tlv(0x12, Le16(234) + Le16(15) + Bytes{12, 'V', 'o'}));
    out = Serving(longName);
    EXPECT_STREQ(out.ProviderId, "23415");
    EXPECT_EQ(a_->ServingNameLength, 0);
    // A name of 21 bytes does not fit the provider name and is not kept.
    out = Serving(Message(0x24, ServingTlv(1, 1, 1, {5}) + PlmnTlv(234, 15, std::string(21, 'x'))));
    EXPECT_EQ(a_->ServingNameLength, 0);
    // A TLV whose length runs past the message ends the walk; what came before stays.
    Bytes tail = ServingTlv(1, 1, 1, {5}) + Bytes{0x10, 0x40, 0x00, 0x01};
    out = Serving(Message(0x24, tail));
    EXPECT_EQ(out.RegistrationCode, 1);
    EXPECT_EQ(out.Roaming, kRpxRoamingNone);
}

TEST_F(ConvTest, SystemInfoServiceAndIdentity)
{
    // Status 2 counts as available. The checks below show that 1 and 0 do not: a trailing TLV 0x13
    // with status 1 leaves the class of the TLV before it in place.
    Bytes gsmThenLte = Message(0x4E, Tlv(0x12, {2}) + Tlv(0x14, {2}));
    RpxSystemInfo out = SystemInfo(gsmThenLte);
    EXPECT_EQ(out.AvailableDataClass, 0x20u);
    EXPECT_EQ(out.ServiceAvailable, 1);
    EXPECT_EQ(a_->LteFlag, 1);
    ASSERT_EQ(out.FamilyCount, 2);
    EXPECT_EQ(a_->NetworkFamily, kMpNetworkFamily3gpp);

    // The same two TLVs in the other order: the class now comes from TLV 0x12, so the order in the
    // message decides it, while the LTE flag does not depend on the order.
    out = SystemInfo(Message(0x4E, Tlv(0x14, {2}) + Tlv(0x12, {2})));
    EXPECT_EQ(out.AvailableDataClass, 0x3u) << "the last available technology wins";
    EXPECT_EQ(a_->LteFlag, 1) << "the flag stays once an LTE service was seen";

    out = SystemInfo(Message(0x4E, Tlv(0x10, {2}) + Tlv(0x13, {1})));
    EXPECT_EQ(out.AvailableDataClass, 0x2F0000u);
    // The flag is worked out anew for each message; this one has no TLV 0x14, so the 1 from before
    // is gone.
    EXPECT_EQ(a_->LteFlag, 0);
    EXPECT_EQ(a_->NetworkFamily, kMpNetworkFamily3gpp2);

    out = SystemInfo(Message(0x4E, Tlv(0x13, {0})));
    EXPECT_EQ(out.ServiceAvailable, 0);
    EXPECT_EQ(out.FamilyCount, 0);
    EXPECT_EQ(a_->NetworkFamily, kMpNetworkFamily3gpp2) << "nothing available keeps the family";

    // A two-digit MNC is filled up with 0xFF, which must not reach the id: "26" and the filler
    // give 31026. Attach value 3 sets both domains, while 2 in the next message sets only the
    // packet one.
    Bytes gsm = Message(0x4E, Tlv(0x12, {2}) + SystemTlv(0x18, 3, 1, Chars("310"), Bytes{'2', '6', 0xFF}));
    out = SystemInfo(gsm);
    EXPECT_EQ(out.Mcc, 310);
    EXPECT_EQ(out.Mnc, 26);
    EXPECT_STREQ(out.ProviderId, "31026");
    EXPECT_EQ(out.CsAttached, 1);
    EXPECT_EQ(out.PsAttached, 1);
    EXPECT_EQ(out.Roaming, 1);
    EXPECT_EQ(a_->ServingMnc, 26);

    // All three MNC digits are real here, so the trailing zero of 150 stays in the id. The roaming
    // argument -1 gives a TLV that reports no roaming state.
    out = SystemInfo(Message(0x4E, SystemTlv(0x24, 2, -1, Chars("234"), Chars("150"))));
    EXPECT_STREQ(out.ProviderId, "234150");
    EXPECT_EQ(out.CsAttached, 0);
    EXPECT_EQ(out.PsAttached, 1);
    EXPECT_EQ(out.Roaming, kRpxRoamingNone);

    // The 3GPP2 system TLV carries its id further in; the HDR TLV carries a text id.
    Bytes cdma(42, 0);
    cdma[35] = 1;
    std::memcpy(&cdma[36], "310004", 6);
    out = SystemInfo(Message(0x4E, Tlv(0x15, cdma)));
    EXPECT_STREQ(out.ProviderId, "310004");
    // Byte 14 is the id-valid flag and the text starts at 15. Its length is not stored; it runs to
    // the end of the TLV.
    Bytes hdr(15, 0);
    hdr[14] = 1;
    hdr = hdr + Chars("HDR-SECTOR");
    out = SystemInfo(Message(0x4E, Tlv(0x16, hdr)));
    EXPECT_STREQ(out.ProviderId, "HDR-SECTOR");
    EXPECT_STREQ(out.ProviderName, "");
}

TEST_F(ConvTest, SystemInfoTruncatedTlvs)
{
    // A recognisable stored identity: 1 in the result means the parser fell back to it and took no
    // part of 310.
    a_->ServingMcc = 1;
    a_->ServingMnc = 2;
    // The id-valid flag is set but the MNC field is cut off: no identity is read.
    Bytes cut = SystemTlv(0x18, 3, 0, Chars("310"), Chars("260"));
    cut.pop_back();
    cut.pop_back();
    // The length byte is rewritten to match the shortened value, not counting the 3 header bytes.
    // Otherwise the TLV would run past the message and end the walk before its fields were looked
    // at.
    cut[1] = (UCHAR)(cut.size() - 3);
    RpxSystemInfo out = SystemInfo(Message(0x4E, cut));
    EXPECT_EQ(out.Mcc, 1);
    EXPECT_STREQ(out.ProviderId, "");
    EXPECT_EQ(out.Roaming, 0) << "the fields before the cut are read";
    // Bare TLVs of each kind: nothing is read past their value.
    for (UCHAR type : {0x10, 0x14, 0x15, 0x16, 0x17, 0x24})
    {
        // Not even a status byte is there, which counts as no service. The adapter still holds
        // identity 1/2, but this parser does not repeat it as a provider id the way the
        // serving-system parser does.
        out = SystemInfo(Message(0x4E, Tlv(type, {})));
        EXPECT_EQ(out.ServiceAvailable, 0);
        EXPECT_STREQ(out.ProviderId, "");
    }
    // An HDR id without a terminator stops at its TLV's end.
    Bytes hdr(15, 0);
    hdr[14] = 1;
    hdr = hdr + Chars("ABC");
    out = SystemInfo(Message(0x4E, Tlv(0x16, hdr)));
    EXPECT_STREQ(out.ProviderId, "ABC");
}

TEST_F(ConvTest, HomeNetworkNames)
{
    // One result object serves every call below, so each parse has to replace the name of the one
    // before it.
    RpxHomeNetwork out;
    Bytes plain = Message(0x25, ResultTlv() + Tlv(0x01, Le16(310) + Le16(410) + Bytes{4} + Chars("Home")) +
                                    Tlv(0x10, Le16(4139)));
    ASSERT_TRUE(MPRPX_ParseHomeNetwork(a_, plain.data(), &out));
    EXPECT_EQ(out.Mcc, 310);
    EXPECT_EQ(out.Mnc, 410);
    EXPECT_EQ(out.SystemId, 4139);
    EXPECT_EQ(WideOf(out.Name), u"Home");

    // Builds TLV 0x11 with a chosen encoding. The length byte counts octets, not characters, so
    // packed and two-byte text differ from their character count.
    auto extended = [](UCHAR encoding, const Bytes& text)
    {
        return Message(0x25, ResultTlv() + Tlv(0x11, Le16(262) + Le16(2) +
                                                         Bytes{0, encoding, (UCHAR)text.size()} + text));
    };
    // "hellohello" packed into nine octets.
    Bytes packed = {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9, 0xEC, 0x37};
    ASSERT_TRUE(MPRPX_ParseHomeNetwork(a_, extended(2, packed).data(), &out));
    EXPECT_EQ(WideOf(out.Name), u"hellohello");
    EXPECT_EQ(out.Mcc, 262);
    ASSERT_TRUE(MPRPX_ParseHomeNetwork(a_, extended(4, {0xFE, 0xFF, 0x00, 'O', 0x00, 'K'}).data(), &out));
    EXPECT_EQ(WideOf(out.Name), u"OK") << "big-endian after its mark";
    ASSERT_TRUE(MPRPX_ParseHomeNetwork(a_, extended(4, {0x00, 'O', 0x00, 'K'}).data(), &out));
    EXPECT_EQ(WideOf(out.Name), u"OK") << "big-endian without a mark";
    ASSERT_TRUE(MPRPX_ParseHomeNetwork(a_, extended(4, {0xFF, 0xFE, 'O', 0x00, 'K', 0x00}).data(), &out));
    EXPECT_EQ(WideOf(out.Name), u"OK") << "a little-endian mark cancels the swap";
    // The name holds at most 20 characters. The limit counts characters after decoding, so the 80
    // octets of two-byte text below, 40 characters, are cut to 20 as well.
    ASSERT_TRUE(MPRPX_ParseHomeNetwork(a_, extended(1, Chars(std::string(30, 'n'))).data(), &out));
    EXPECT_EQ(WideOf(out.Name), std::u16string(20, u'n')) << "8-bit text is cut to 20";

    Bytes longUcs2;
    for (int i = 0; i < 40; ++i)
        longUcs2 = longUcs2 + Bytes{0x00, (UCHAR)('a' + i % 26)};
    ASSERT_TRUE(MPRPX_ParseHomeNetwork(a_, extended(4, longUcs2).data(), &out));
    EXPECT_EQ(WideOf(out.Name).size(), 20u);

    // The text length claims more than the TLV holds: only what is there is read.
    Bytes overlong =
        Message(0x25, ResultTlv() + Tlv(0x11, Le16(1) + Le16(1) + Bytes{0, 8, 200} + Chars("Net")));
    ASSERT_TRUE(MPRPX_ParseHomeNetwork(a_, overlong.data(), &out));
    EXPECT_EQ(WideOf(out.Name), u"Net");
    // A null result is refused, even with a message that parsed well above.
    EXPECT_FALSE(MPRPX_ParseHomeNetwork(a_, plain.data(), nullptr));
}

TEST_F(ConvTest, NetworkNameCandidates)
{
    // Builds the three candidates of TLV 0x10. The first has an encoding and a length before its
    // text; the second and third have two more bytes between those. A non-zero result makes the
    // whole message an error answer.
    auto names = [](const Bytes& first, UCHAR enc1, const Bytes& second, UCHAR enc2, const Bytes& third = {},
                    UCHAR enc3 = 8, USHORT result = 0)
    {
        Bytes v = Bytes{enc1, (UCHAR)first.size()} + first + Bytes{enc2, 0, 0, (UCHAR)second.size()} +
                  second + Bytes{enc3, 0, 0, (UCHAR)third.size()} + third;
        return Message(0x44, ResultTlv(result, result ? 16 : 0) + Tlv(0x10, v));
    };
    WCHAR name[kRpxNameChars];
    Bytes both = names(Chars("Long Name"), 8, Chars("Short"), 8);
    ASSERT_TRUE(MPRPX_ParsePlmnName(a_, both.data(), TRUE, name));
    EXPECT_EQ(WideOf(name), u"Long Name");
    ASSERT_TRUE(MPRPX_ParsePlmnName(a_, both.data(), FALSE, name));
    EXPECT_EQ(WideOf(name), u"Short") << "a first name not allowed falls back to the second";

    // Candidates are tried in order and empty ones are skipped, so the third is reached only after
    // two empty names.
    Bytes thirdOnly = names({}, 8, {}, 8, Chars("Third"));
    ASSERT_TRUE(MPRPX_ParsePlmnName(a_, thirdOnly.data(), TRUE, name));
    EXPECT_EQ(WideOf(name), u"Third");
    EXPECT_FALSE(MPRPX_ParsePlmnName(a_, names({}, 8, {}, 8).data(), TRUE, name));
    // The buffer still held "Third" from the call before, so a failed parse has to clear it.
    EXPECT_EQ(name[0], 0);
    EXPECT_FALSE(MPRPX_ParsePlmnName(a_, names(Chars("X"), 8, {}, 8, {}, 8, 1).data(), TRUE, name))
        << "an error result names nothing";

    // Encoding numbers differ from the home-network message: 1 is two-byte text here and 8-bit
    // text there.
    Bytes ucs2 = names({0xFF, 0xFE, 'A', 0, 'B', 0}, 1, {}, 8);
    ASSERT_TRUE(MPRPX_ParsePlmnName(a_, ucs2.data(), TRUE, name));
    EXPECT_EQ(WideOf(name), u"AB");
    Bytes bigEndian = names({0xFE, 0xFF, 0, 'A', 0, 'B'}, 1, {}, 8);
    ASSERT_TRUE(MPRPX_ParsePlmnName(a_, bigEndian.data(), TRUE, name));
    EXPECT_EQ(WideOf(name), u"AB") << "a big-endian mark is honoured";
    // Six codes give five characters, because 0x1B and 0x65 form one. The final 0x00 is '@' and
    // not a terminator, so the length alone ends the text.
    Bytes gsm = names({'E', 'U', 0x1B, 0x65, 0x11, 0x00}, 0, {}, 8);
    ASSERT_TRUE(MPRPX_ParsePlmnName(a_, gsm.data(), TRUE, name));
    EXPECT_EQ(WideOf(name), u"EU\u20AC_@") << "GSM codes through the tables, euro from the extension";

    // A first name longer than its TLV: the part present is used, nothing is read beyond.
    Bytes cut = Message(0x44, ResultTlv() + Tlv(0x10, Bytes{8, 40} + Chars("Trunc")));
    ASSERT_TRUE(MPRPX_ParsePlmnName(a_, cut.data(), TRUE, name));
    EXPECT_EQ(WideOf(name), u"Trunc");
    Bytes noNames = Message(0x44, ResultTlv());
    EXPECT_FALSE(MPRPX_ParsePlmnName(a_, noNames.data(), TRUE, name));
}

TEST_F(ConvTest, CurrentDataClassRules)
{
    struct
    {
        // For 3GPP2 the highest available class wins, and 0x10000 is given when nothing is
        // available. For 3GPP, 0x20 comes first; 0x8 and 0x10 together give 0x18.
        UCHAR family;
        ULONG available;
        // For 3GPP the capability refines the result only with the flag set and at least 0x4
        // available: 0x07 with 3 gives 0x18, without the flag 0x4, and 0x03 with 3 stays at 0x2.
        // Some values, such as 5 and 9, give 0x80000000, while 10 falls back to 0x4.
        UCHAR capability;
        BOOLEAN withHighSpeed;
        ULONG current;
    } cases[] = {
        {kMpNetworkFamily3gpp2, 0x2F0000, 0xFF, FALSE, 0x200000},
        {kMpNetworkFamily3gpp2, 0x70000, 0xFF, FALSE, 0x40000},
        {kMpNetworkFamily3gpp2, 0x30000, 0xFF, FALSE, 0x20000},
        {kMpNetworkFamily3gpp2, 0, 0xFF, FALSE, 0x10000},
        {kMpNetworkFamily3gpp, 0x3F, 0xFF, TRUE, 0x20},
        {kMpNetworkFamily3gpp, 0x1F, 0xFF, TRUE, 0x18},
        {kMpNetworkFamily3gpp, 0x1F, 5, TRUE, 0x80000000},
        {kMpNetworkFamily3gpp, 0x1F, 5, FALSE, 0x18},
        {kMpNetworkFamily3gpp, 0x0F, 0xFF, TRUE, 0x8},
        {kMpNetworkFamily3gpp, 0x17, 0xFF, TRUE, 0x10},
        {kMpNetworkFamily3gpp, 0x07, 1, TRUE, 0x8},
        {kMpNetworkFamily3gpp, 0x07, 2, TRUE, 0x10},
        {kMpNetworkFamily3gpp, 0x07, 3, TRUE, 0x18},
        {kMpNetworkFamily3gpp, 0x07, 9, TRUE, 0x80000000},
        {kMpNetworkFamily3gpp, 0x07, 10, TRUE, 0x4},
        {kMpNetworkFamily3gpp, 0x07, 3, FALSE, 0x4},
        {kMpNetworkFamily3gpp, 0x03, 3, TRUE, 0x2},
        {kMpNetworkFamily3gpp, 0x01, 3, TRUE, 0x1},
        {kMpNetworkFamily3gpp, 0, 0xFF, FALSE, 0x1},
    };
    for (const auto& c : cases)
    {
        // Family and capability are read from the adapter and not passed in, so both are set for
        // every row to keep the rows independent.
        a_->NetworkFamily = c.family;
        a_->HighSpeedCapability = c.capability;
        EXPECT_EQ(MPRPX_CurrentDataClass(a_, c.available, c.withHighSpeed), c.current)
            << "family " << (int)c.family << " available 0x" << std::hex << c.available << " capability "
            << std::dec << (int)c.capability;
    }
}

} // namespace
} // namespace rpxtest

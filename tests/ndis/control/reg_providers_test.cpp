// OID_WWAN_VISIBLE_PROVIDERS on a 3GPP modem: the scan, the radios per network and the name walk.
#include "reg_fixture.h"

namespace rpxtest
{
namespace
{

namespace nas = sim::modem::rpx;

// Runs the visible-providers request from the scan answer to the last name lookup and reads the
// resulting list out of the record's indication. The scan is answered either by the modem model,
// through Run(), or by hand-built TLVs, through AnswerScan(), where a test needs a list the model
// would not send. The handler turns the scan into provider entries, and the lookups that follow
// replace their names. The entries lie directly behind the fixed structure, so they are found by
// plain indexing, and an index must stay below the element count to mean anything.
WWAN_PROVIDER* EntryOf(RegRecord& r, ULONG index)
{
    return reinterpret_cast<WWAN_PROVIDER*>(r.As<NDIS_WWAN_VISIBLE_PROVIDERS>() + 1) + index;
}

// Low byte first: 310 is 0x0136 and becomes 0x36, 0x01.
Bytes Put16(USHORT v)
{
    return {(UCHAR)v, (UCHAR)(v >> 8)};
}

// A scan answer TLV 0x10 with Count announced and the given entries {MCC, MNC, status, name}.
struct ScanEntry
{
    USHORT mcc;
    USHORT mnc;
    UCHAR status;
    std::string name;
};
// The count is passed apart from the entries so that a test can announce more than it sends. Each
// entry takes six bytes plus its name: two entries with one-letter names give 2 + 7 + 7 = 16
// bytes.
Bytes ScanList(USHORT count, const std::vector<ScanEntry>& entries)
{
    Bytes v = Put16(count);
    for (const ScanEntry& e : entries)
    {
        // The name's length has one byte, so names must stay below 256 characters.
        v = v + Put16(e.mcc) + Put16(e.mnc) + Bytes{e.status, (UCHAR)e.name.size()};
        v.insert(v.end(), e.name.begin(), e.name.end());
    }
    return Tlv(0x10, v);
}

class RegScanTest : public RegTest
{
  protected:
    // Starts the scan and answers it with the TLVs given (behind a good result).
    void AnswerScan(MiniportAdapter* a, RegRecord& r, const Bytes& tlvs)
    {
        Start(a, r, kRpxNetScan);
        // The answer is built from the queued request so that Dispatch() can match the two;
        // without a match the handler would be given no record. Four zero bytes in TLV 0x02 are
        // the good result.
        Bytes answer = AnswerTo(OldestRequest(a, r), {{kRpxNetScan, Tlv(0x02, {0, 0, 0, 0}) + tlvs}});
        // Name lookups that the handler queues stay on the record, for the test to run or for its
        // destructor to free.
        Dispatch(a, answer, &r);
    }
};

TEST_F(RegScanTest, ScanListsEveryNetworkWithItsStateRadioAndName)
{
    MiniportAdapter* a = Boot(Dialect::SystemInfo);
    std::vector<sim::modem::NetworkEntry> networks = Nas().networks();
    networks[0].name = "Sorv Net";
    networks[0].radios = {5, 4};
    networks[1].forbidden = true;
    networks[1].radios = {8};
    Nas().SetNetworks(networks);
    RegRecord r(OID_WWAN_VISIBLE_PROVIDERS, kReqSizeVisibleProviders);
    Start(a, r, kRpxNetScan);
    // One scan, then one name lookup for each of the two networks.
    EXPECT_EQ(Run(a, r), (std::vector<USHORT>{kRpxNetScan, kRpxNetPlmnName, kRpxNetPlmnName}));
    auto* list = r.As<NDIS_WWAN_VISIBLE_PROVIDERS>();
    ASSERT_EQ(list->VisibleListHeader.ElementCount, 2u);
    // The size follows the number of entries: a 16-byte head and two entries of 68 bytes, 152 in
    // all.
    EXPECT_EQ(r.record()->IndicationSize, (LONG)(16 + 2 * 68));
    EXPECT_EQ(r.uStatus(), 0u);
    // Registered on the home network, which is preferred; the other one is forbidden.
    EXPECT_EQ(WideText(EntryOf(r, 0)->ProviderId, WWAN_PROVIDERID_LEN), u"310260");
    // Home 0x01, preferred 0x04, visible 0x08 and registered 0x10 add up to 0x1D.
    EXPECT_EQ(EntryOf(r, 0)->ProviderState, 0x1Du);
    EXPECT_EQ(EntryOf(r, 0)->WwanDataClass, 0x1Cu); // its first radio: UMTS
    EXPECT_EQ(WideText(EntryOf(r, 0)->ProviderName, WWAN_PROVIDERNAME_LEN), u"Sorv Net");
    EXPECT_EQ(WideText(EntryOf(r, 1)->ProviderId, WWAN_PROVIDERID_LEN), u"310410");
    // Forbidden 0x02 and visible 0x08.
    EXPECT_EQ(EntryOf(r, 1)->ProviderState, 0x0Au);
    EXPECT_EQ(EntryOf(r, 1)->WwanDataClass, 0x20u);
    EXPECT_EQ(WideText(EntryOf(r, 1)->ProviderName, WWAN_PROVIDERNAME_LEN), u"Other Mobile");
}

TEST_F(RegScanTest, ListsAreBoundedByTheirTlvAndTheIndication)
{
    MiniportAdapter* a = Boot(Dialect::ServingSystem);
    {
        // 300 announced, 2 present: the two that are there.
        RegRecord r(OID_WWAN_VISIBLE_PROVIDERS, kReqSizeVisibleProviders);
        AnswerScan(a, r, ScanList(300, {{310, 26, 0, "A"}, {310, 27, 0, "B"}}));
        EXPECT_EQ(r.As<NDIS_WWAN_VISIBLE_PROVIDERS>()->VisibleListHeader.ElementCount, 2u);
    }
    {
        // 70 present: the indication holds 60.
        std::vector<ScanEntry> many;
        // The network codes run from 10 to 79, so no two entries share an id.
        for (USHORT i = 0; i < 70; i++)
            many.push_back({310, (USHORT)(10 + i), 0, "N"});
        RegRecord r(OID_WWAN_VISIBLE_PROVIDERS, kReqSizeVisibleProviders);
        AnswerScan(a, r, ScanList(70, many));
        // 16 + 60 * 68 is exactly 4096, the size of the indication buffer; a 61st entry would be
        // written past its end.
        EXPECT_EQ(r.As<NDIS_WWAN_VISIBLE_PROVIDERS>()->VisibleListHeader.ElementCount, 60u);
        EXPECT_EQ(r.record()->IndicationSize, (LONG)kReqIndicationBufferSize);
    }
    {
        // A name running past its TLV ends the list before it.
        Bytes cut = Tlv(0x10, Put16(1) + Put16(310) + Put16(26) + Bytes{0, 40, 'x'});
        // The entry claims a name of 40 bytes and only one follows.
        RegRecord r(OID_WWAN_VISIBLE_PROVIDERS, kReqSizeVisibleProviders);
        AnswerScan(a, r, cut);
        EXPECT_EQ(r.As<NDIS_WWAN_VISIBLE_PROVIDERS>()->VisibleListHeader.ElementCount, 0u);
        // A list left empty by a cut entry is reported like a scan that found nothing.
        EXPECT_EQ(r.uStatus(), (ULONG)WWAN_STATUS_PROVIDERS_NOT_FOUND);
    }
}

TEST_F(RegScanTest, RadioEntriesGoToTheFirstEntryOfTheirIdStillWithoutOne)
{
    MiniportAdapter* a = Boot(Dialect::ServingSystem);
    // A count, then five bytes for each radio entry: the two network codes and the radio. All
    // three name network 310/26, with radios 4, 8 and 5, so only their order can decide which
    // entry gets which.
    Bytes radios = Tlv(0x11, Put16(3) + Put16(310) + Put16(26) + Bytes{4} + Put16(310) + Put16(26) + Bytes{8} +
                                 Put16(310) + Put16(26) + Bytes{5});
    RegRecord r(OID_WWAN_VISIBLE_PROVIDERS, kReqSizeVisibleProviders);
    AnswerScan(a, r, ScanList(2, {{310, 26, 0, "A"}, {310, 26, 0, "B"}}) + radios);
    EXPECT_EQ(EntryOf(r, 0)->WwanDataClass, 0x3u);  // the first radio entry
    EXPECT_EQ(EntryOf(r, 1)->WwanDataClass, 0x20u); // the second; the third finds none left
}

TEST_F(RegScanTest, NameWalkVisitsEveryEntryAndKeepsScanNamesOnFailures)
{
    MiniportAdapter* a = Boot(Dialect::ServingSystem);
    RegRecord r(OID_WWAN_VISIBLE_PROVIDERS, kReqSizeVisibleProviders);
    // The modem does not know entry 1's network; the first lookup fails as well.
    AnswerScan(a, r, ScanList(3, {{310, 260, 0x05, "scan home"}, {310, 999, 0, "odd"}, {310, 410, 0, "scan other"}}));
    // Set after the scan has been answered and before Run(), so the single failure falls on the
    // lookup for entry 0.
    Nas().Script(kRpxNetPlmnName, {false, 16, {}, 1});
    std::vector<USHORT> ids = Run(a, r);
    // Three lookups show that neither failure ends the walk.
    EXPECT_EQ(ids, (std::vector<USHORT>{kRpxNetPlmnName, kRpxNetPlmnName, kRpxNetPlmnName}));
    EXPECT_EQ(WideText(EntryOf(r, 0)->ProviderName, WWAN_PROVIDERNAME_LEN), u"scan home");
    EXPECT_EQ(WideText(EntryOf(r, 1)->ProviderName, WWAN_PROVIDERNAME_LEN), u"odd");
    // The lookup that succeeds replaces the scan's name "scan other".
    EXPECT_EQ(WideText(EntryOf(r, 2)->ProviderName, WWAN_PROVIDERNAME_LEN), u"Other Mobile");
    // Failed lookups do not spoil the request: the scan's result stands.
    EXPECT_EQ(r.uStatus(), 0u);
    EXPECT_EQ(r.As<NDIS_WWAN_VISIBLE_PROVIDERS>()->VisibleListHeader.ElementCount, 3u);
}

TEST_F(RegScanTest, EmptyAndFailedScans)
{
    struct Case
    {
        const char* name;
        bool fail;
        USHORT error;
        ULONG dataCall;
        ULONG radio;
        ULONG status;
    };
    // WWAN_STATUS_BUSY needs a data call together with an empty list or error 23. Error 40 gives
    // "not found" even in a data call, and a radio that is off takes precedence over the data
    // call.
    const Case cases[] = {
        {"empty list", false, 0, 0, kMpRadioOn, (ULONG)WWAN_STATUS_PROVIDERS_NOT_FOUND},
        {"empty list in a data call", false, 0, 1, kMpRadioOn, (ULONG)WWAN_STATUS_BUSY},
        {"busy modem", true, 23, 0, kMpRadioOn, (ULONG)WWAN_STATUS_PROVIDERS_NOT_FOUND},
        {"busy modem in a data call", true, 23, 1, kMpRadioOn, (ULONG)WWAN_STATUS_BUSY},
        {"radio off", true, 23, 1, kMpRadioOff, (ULONG)WWAN_STATUS_RADIO_POWER_OFF},
        {"other error", true, 40, 1, kMpRadioOn, (ULONG)WWAN_STATUS_PROVIDERS_NOT_FOUND},
    };
    MiniportAdapter* a = Boot(Dialect::ServingSystem);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        a->DataCallUp = c.dataCall;
        a->RadioCondition = c.radio;
        RegRecord r(OID_WWAN_VISIBLE_PROVIDERS, kReqSizeVisibleProviders);
        if (c.fail)
        {
            // Scripted for one answer only, so the failure is used up within its own case.
            Nas().Script(kRpxNetScan, {false, c.error, {}, 1});
            Start(a, r, kRpxNetScan);
            Run(a, r);
        }
        else
        {
            AnswerScan(a, r, ScanList(0, {}));
        }
        EXPECT_EQ(r.uStatus(), c.status);
        // With no entries there are no names to look up, so the request ends with the scan.
        EXPECT_TRUE(QueuedIds(a, r).empty());
    }
}

} // namespace
} // namespace rpxtest

// Serving-network indications end to end through the pump: the unsolicited decision as a table
// (state before, indication, state and indications after), the name lookup of a registered 3GPP
// modem, the answers without a record, the event report, and parked register and packet-service
// sets that only their own indication finishes.
#include "nasind_fixture.h"

#include <cstring>

namespace rpxtest
{
namespace
{

// Serving-system (0x24), system-information (0x4E) and event-report (0x02) messages are built as
// raw TLV bytes and handed to the adapter through Indicate or Inject. The tests then read back
// three things: the status indications made since the last look, the requests sent to the modem,
// and the fields of the adapter. The adapter fields a decision depends on are written by hand
// first, because the same message gives different results depending on the stored registration
// code, the radio, the SIM and the records in use. Indications() moves a cursor forward, so a test
// calls it before a step to drop earlier indications and after the step to see only that step's.
// Records taken by hand are given back with Reclaim; parked ones are expected to be finished by a
// message.
constexpr ULONG kAttached = WwanPacketServiceStateAttached;
constexpr ULONG kDetached = WwanPacketServiceStateDetached;

// Builds the TLVs of one serving-system message. A roaming value of -1 and an empty caps list
// leave their TLVs out altogether, which differs from sending a zero or an empty list; more is
// appended last, for instance a network TLV.
Bytes ServingInd(UCHAR code, UCHAR ps, const Bytes& radios, int roaming, const Bytes& caps,
                 const Bytes& more = {})
{
    Bytes tlvs = ServingTlv(code, 1, ps, radios);
    // Zero is a real indicator value that one table row depends on, so only a negative number can
    // mean absent.
    if (roaming >= 0)
        tlvs = tlvs + Tlv(0x10, {(UCHAR)roaming});
    if (!caps.empty())
        tlvs = tlvs + CapsTlv(caps);
    return tlvs + more;
}

struct Before
{
    ULONG sim = MpSimReady;
    ULONG radio = kMpRadioOn;
    ULONG suspended = 0;
    bool recordInUse = false;
    ULONG code = kMpRegistrationNone;
};

// What must be seen afterwards. The class fields are compared only when packetState is not -1,
// while code and adapterPacketState are compared in every row, also when nothing is told.
struct After
{
    int registerState = -1; // -1: no register indication
    int packetState = -1;   // -1: no packet-service indication
    ULONG available = 0;
    ULONG current = 0;
    // The registration code left in the adapter. It can change without an indication: with the
    // network suspended, a home message tells nothing and still leaves 1 here.
    ULONG code = 0;
    ULONG adapterPacketState = kMpPacketServiceUnknown;
};

struct Row
{
    const char* name;
    Before before;
    USHORT messageId;
    Bytes tlvs;
    After after;
};

class NasIndDecisionTest : public NasIndTest
{
  protected:
    // Plays one row: sets the state, sends the message, compares the indications in order, then
    // the adapter fields. Only the fields assigned here are put back between rows, so any other
    // state carries over from the row before.
    void Run(const Row& row)
    {
        SCOPED_TRACE(row.name);
        a_->SimCondition = row.before.sim;
        a_->RadioCondition = row.before.radio;
        a_->ServingNetworkSuspended = row.before.suspended;
        a_->RegistrationCode = row.before.code;
        a_->PacketServiceState = kMpPacketServiceUnknown;
        // Holding a record makes the adapter look busy with an OID while the message is handled.
        // It is given back at the end so that the next row starts without it.
        OidRequestRecord* busy = row.before.recordInUse ? TakeOidRecord(a_, OID_WWAN_SIGNAL_STATE) : nullptr;
        // Drops whatever is still unread from before, so the count below covers this row's message
        // alone.
        Indications();

        Indicate(row.messageId, row.tlvs);

        std::vector<Told> told = Indications();
        // Each comparison adds 0 or 1. A row with registerState -1 and packetState attached gives
        // 0 + 1 = 1, and its packet indication is then told[0].
        size_t expected = (row.after.registerState >= 0) + (row.after.packetState >= 0);
        // Has to stop the row on a mismatch, because the checks below index told without testing
        // its size.
        ASSERT_EQ(told.size(), expected);
        size_t i = 0;
        // The register indication comes before the packet-service one when both are told; i moves
        // on only if the first was expected.
        if (row.after.registerState >= 0)
        {
            EXPECT_EQ(told[i].code, NDIS_STATUS_WWAN_REGISTER_STATE);
            EXPECT_EQ(told[i].reg.Header.Size, 204);
            EXPECT_EQ((int)told[i].reg.RegistrationState.RegisterState, row.after.registerState);
            EXPECT_EQ(told[i].reg.RegistrationState.RegisterMode, WwanRegisterModeAutomatic);
            EXPECT_EQ(told[i].reg.uStatus, WWAN_STATUS_SUCCESS);
            ++i;
        }
        if (row.after.packetState >= 0)
        {
            EXPECT_EQ(told[i].code, NDIS_STATUS_WWAN_PACKET_SERVICE);
            EXPECT_EQ(told[i].packet.Header.Size, 24);
            EXPECT_EQ((int)told[i].packet.PacketService.PacketServiceState, row.after.packetState);
            EXPECT_EQ(told[i].packet.PacketService.AvailableDataClass, row.after.available);
            EXPECT_EQ(told[i].packet.PacketService.CurrentDataClass, row.after.current);
        }
        EXPECT_EQ(a_->RegistrationCode, row.after.code);
        EXPECT_EQ(a_->PacketServiceState, row.after.adapterPacketState);
        if (busy != nullptr)
            Reclaim(a_, busy);
    }
};

TEST_F(NasIndDecisionTest, ServingSystemIndicationsOfA3gpp2Modem)
{
    // Code 1, attached, roaming indicator 1 and capability 6. On a fresh adapter this gives
    // register state 3 and class 0x10000 as both available and current; capability 7 in a later
    // row gives 0x20000 instead.
    const Bytes home = ServingInd(1, 1, {1}, 1, {6});
    // The three packet outcomes are easy to mix up. Attached tells its classes; a denied or
    // switched-off modem tells detached with both classes 0 although the message carries
    // capability 6; a registered modem that reports detached together with a class tells nothing
    // and leaves the packet state untouched. The busy rows differ by direction: losing the
    // registration is put back to code 1, gaining it is told.
    const Row rows[] = {
        {"registers", {}, 0x24, home, {3, (int)kAttached, 0x10000, 0x10000, 1, kMpPacketServiceAttached}},
        {"same code again tells the packet state only",
         {.code = 1},
         0x24,
         home,
         {-1, (int)kAttached, 0x10000, 0x10000, 1, kMpPacketServiceAttached}},
        {"roaming indicator 0 is roaming in this dialect",
         {},
         0x24,
         ServingInd(1, 1, {1}, 0, {7}),
         {4, (int)kAttached, 0x20000, 0x20000, 1, kMpPacketServiceAttached}},
        {"serving network suspended tells nothing", {.suspended = 1}, 0x24, home, {-1, -1, 0, 0, 1, 0}},
        {"SIM not ready tells nothing", {.sim = MpSimPinRequired}, 0x24, home, {-1, -1, 0, 0, 1, 0}},
        {"a subscription not activated counts as registered",
         {.sim = MpSimNotActivated},
         0x24,
         ServingInd(0, 2, {1}, 1, {}),
         {-1, -1, 0, 0, 1, 0}},
        {"deregistration while an OID runs is put back",
         {.recordInUse = true, .code = 1},
         0x24,
         ServingInd(0, 2, {1}, 1, {}),
         {-1, -1, 0, 0, 1, 0}},
        {"registration while an OID runs is told",
         {.recordInUse = true},
         0x24,
         home,
         {3, (int)kAttached, 0x10000, 0x10000, 1, kMpPacketServiceAttached}},
        {"radio off deregisters and detaches",
         {.radio = kMpRadioOff},
         0x24,
         home,
         {1, (int)kDetached, 0, 0, 1, kMpPacketServiceDetached}},
        {"denied clears the classes",
         {},
         0x24,
         ServingInd(3, 2, {1}, 1, {6}),
         {6, (int)kDetached, 0, 0, 3, kMpPacketServiceDetached}},
        {"detached with a class tells no packet state",
         {.code = 1},
         0x24,
         ServingInd(1, 2, {1}, 1, {6}),
         {-1, -1, 0, 0, 1, 0}},
        {"system information registers",
         {},
         0x4E,
         Tlv(0x10, {2}) + SystemTlv(0x15, 3, 0),
         {3, (int)kAttached, 0x2F0000, 0x200000, 1, kMpPacketServiceAttached}},
        {"system information, same code again",
         {.code = 1},
         0x4E,
         Tlv(0x10, {2}) + SystemTlv(0x15, 3, 1),
         {-1, (int)kAttached, 0x2F0000, 0x200000, 1, kMpPacketServiceAttached}},
        {"system information without service",
         {.code = 1},
         0x4E,
         Tlv(0x10, {1}) + SystemTlv(0x15, 0, 0),
         {1, (int)kDetached, 0, 0, 0, kMpPacketServiceDetached}},
    };
    for (const Row& row : rows)
        Run(row);
    // Sent requests pile up over the whole test, so this one check after the loop covers every
    // row.
    EXPECT_TRUE(SentOf(0x44).empty()) << "a 3GPP2 modem looks no name up";
}

// The last indicator is kept in the global g_Mp and not in the adapter, and a message without the
// roaming TLV falls back on it. Here 2 comes from the first message and makes the second
// registration a partner one.
TEST_F(NasIndTest, RoamingIndicatorIsSharedWhenAMessageHasNone)
{
    Indicate(0x24, ServingInd(1, 1, {1}, 2, {6}));
    ASSERT_EQ(g_Mp.LastRoamingIndicator, 2);
    // Without this the second message would repeat code 1 and tell only the packet state, and
    // told[0] would hold no register state.
    a_->RegistrationCode = kMpRegistrationNone;
    Indications();
    Indicate(0x24, ServingInd(1, 1, {1}, -1, {6}));
    std::vector<Told> told = Indications();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told[0].reg.RegistrationState.RegisterState, WwanRegisterStatePartner);
}

// Tests of a 3GPP adapter, where a new registration is held back while request 0x44 asks for the
// network's name. They share one registration message and answer the lookup in different ways, or
// change the adapter before the answer arrives.
class NasIndLookupTest : public NasIndTest
{
  protected:
    NasIndLookupTest() { a_->NetworkFamily = kMpNetworkFamily3gpp; }
    // Builds a successful 0x44 answer. The length goes into a single byte in front of the
    // characters, so a name must stay within 255 of them; "Late" gives 8, 4, the four characters
    // and the eight closing bytes.
    static Bytes NameAnswer(const std::string& name)
    {
        return ResultTlv() +
               Tlv(0x10, Bytes{8, (UCHAR)name.size()} + Chars(name) + Bytes{8, 0, 0, 0, 8, 0, 0, 0});
    }
    // The name "Srv" inside the message differs from each name the lookups return, so the provider
    // name that is told shows which source was used.
    const Bytes registered = ServingInd(1, 1, {5}, 1, {5, 3}, PlmnTlv(310, 26, "Srv"));
};

TEST_F(NasIndLookupTest, RegistrationWaitsForTheNetworkName)
{
    Indicate(0x24, registered);
    EXPECT_TRUE(Indications().empty()) << "held back until the name is known";
    ASSERT_TRUE(WaitForSent(0x44, 1));
    std::vector<Bytes> lookups = SentOf(0x44);
    ASSERT_EQ(lookups.size(), 1u);
    const Bytes& request = lookups[0];
    // The request's first TLV needs 3 header bytes and two 16-bit numbers, 7 in all. The country
    // code is read at offset 3 and the network code at offset 5.
    ASSERT_GE(request.size(), kRpxFirstTlvOffset + 7u);
    EXPECT_EQ(RpxGet16(&request[kRpxFirstTlvOffset + 3]), 310);
    EXPECT_EQ(RpxGet16(&request[kRpxFirstTlvOffset + 5]), 26);
    // The adapter's code must not run ahead of what was told: it stays at none until the answer
    // comes.
    EXPECT_EQ(a_->RegistrationCode, kMpRegistrationNone);

    ASSERT_TRUE(Answer(0x44, NameAnswer("Looked Up")));
    std::vector<Told> told = Indications();
    ASSERT_EQ(told.size(), 2u);
    ASSERT_EQ(told[0].code, NDIS_STATUS_WWAN_REGISTER_STATE);
    EXPECT_EQ(told[0].reg.RegistrationState.RegisterState, WwanRegisterStateHome);
    EXPECT_EQ(NameOf(told[0].reg.RegistrationState.ProviderName), u"Looked Up");
    // The identifier joins the two numbers of the message, 310 and 26, and does not come from the
    // lookup.
    EXPECT_EQ(NameOf(told[0].reg.RegistrationState.ProviderId), u"31026");
    ASSERT_EQ(told[1].code, NDIS_STATUS_WWAN_PACKET_SERVICE);
    EXPECT_EQ(told[1].packet.PacketService.PacketServiceState, WwanPacketServiceStateAttached);
    // Capabilities 5 and 3 become two class bits, 0x4 | 0x8 = 0xC, and the higher of them is
    // reported as current.
    EXPECT_EQ(told[1].packet.PacketService.AvailableDataClass, 0xCu);
    EXPECT_EQ(told[1].packet.PacketService.CurrentDataClass, 0x8u);
    EXPECT_EQ(a_->RegistrationCode, kMpRegistrationRegistered);

    // The same network again is not told again, and looks nothing up.
    Indicate(0x24, registered);
    told = Indications();
    // A second lookup would hold this message back as well; the packet state arriving at once and
    // the count staying at 1 show that the known name is reused.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].code, NDIS_STATUS_WWAN_PACKET_SERVICE);
    EXPECT_EQ(SentOf(0x44).size(), 1u);
}

// An error answer must not swallow the registration. The name falls back to the "Srv" that came
// with the indication, and the code is stored as after a good lookup.
TEST_F(NasIndLookupTest, FailedLookupStillTellsTheHeldBackRegistration)
{
    Indicate(0x24, registered);
    ASSERT_TRUE(Answer(0x44, ResultTlv(1, 0x10)));
    std::vector<Told> told = Indications();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(NameOf(told[0].reg.RegistrationState.ProviderName), u"Srv");
    EXPECT_EQ(a_->RegistrationCode, kMpRegistrationRegistered);
}

TEST_F(NasIndLookupTest, LookupAnswerAfterTheSimWentAwayRestoresTheCodeSilently)
{
    Indicate(0x24, registered);
    // Changed between request and answer, so the conditions are judged again when the answer
    // arrives and not when the registration was held back.
    a_->SimCondition = MpSimNotInserted;
    ASSERT_TRUE(Answer(0x44, NameAnswer("Late")));
    EXPECT_TRUE(Indications().empty());
    EXPECT_EQ(a_->RegistrationCode, kMpRegistrationRegistered);
}

// A registration held back for its network name is still a registration: a signal query answered
// meanwhile gets the modem's code, not "unknown"; a later report that the network is gone counts.
TEST_F(NasIndLookupTest, SignalQueryDuringTheLookupSeesTheRegistration)
{
    // -73 travels as the byte 0xB7, since 256 - 73 = 183.
    const Bytes signal = ResultTlv() + Tlv(0x01, {(UCHAR)(signed char)-73, 5}); // code 20
    // A signal query answered with code 20: the code the adapter indicates (~0 for none).
    auto query = [&]() -> ULONG {
        // Requests are counted from the start of the test, so the wait must ask for one more than
        // before. The second query finds 1 already sent and waits for 2; a fixed count would be
        // met by the first query's request.
        const size_t asked = SentOf(0x20).size();
        OidRequestRecord* r = TakeOidRecord(a_, OID_WWAN_SIGNAL_STATE);
        if (r == nullptr || StartChain(a_, r) == 0 || !WaitForSent(0x20, asked + 1) || !Answer(0x20, signal))
            return ~0u;
        // Register and packet indications may lie between, so the search passes over them and
        // takes the first unseen signal state. Moving seen_ to it also hides the earlier ones from
        // the next Indications().
        for (const sim::ndis::StatusIndication& s : sim::ndis::Indications(seat_))
            if (s.sequence > seen_ && s.code == NDIS_STATUS_WWAN_SIGNAL_STATE &&
                s.buffer.size() >= sizeof(NDIS_WWAN_SIGNAL_STATE))
            {
                seen_ = s.sequence;
                NDIS_WWAN_SIGNAL_STATE state;
                std::memcpy(&state, s.buffer.data(), sizeof(state));
                // A failed status counts as no answer, so the caller never compares an Rssi that
                // was not filled in.
                return state.uStatus == WWAN_STATUS_SUCCESS ? state.SignalState.Rssi : ~0u;
            }
        return ~0u;
    };
    // Sets the baseline: a registered adapter passes the modem's code 20 on. The same query is
    // repeated below while the registration is held back.
    a_->RegistrationCode = kMpRegistrationRegistered;
    EXPECT_EQ(query(), 20u);

    Indicate(0x24, registered);
    ASSERT_TRUE(WaitForSent(0x44, 1));
    EXPECT_EQ(query(), 20u) << "the name lookup is under way";
    ASSERT_TRUE(Answer(0x44, NameAnswer("Looked Up")));
    std::vector<Told> told = Indications();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told[0].reg.RegistrationState.RegisterState, WwanRegisterStateHome);
    EXPECT_EQ(query(), 20u);

    // Held back again, then the network is gone before the name comes back.
    Indicate(0x24, ServingInd(1, 1, {5}, 1, {5, 3}, PlmnTlv(310, 27, "Other")));
    ASSERT_TRUE(WaitForSent(0x44, 2));
    Indicate(0x24, ServingInd(0, 2, {}, -1, {}));
    // The modem still answers with 20. Unknown can only come from the lost registration replacing
    // the one held back.
    EXPECT_EQ(query(), (ULONG)kRpxRssiUnknown) << "not registered any more";
}

TEST_F(NasIndLookupTest, NetworkLostInADataCallIsMarkedNotTold)
{
    Indicate(0x24, registered);
    // Set after the message, so the registration is already held back when the call appears. With
    // the radio off as well, the answer finds a lost network and a running call together.
    a_->DataCallUp = 1;
    a_->RadioCondition = kMpRadioOff; // deregistered by the time the name comes back
    ASSERT_TRUE(Answer(0x44, NameAnswer("Gone")));
    EXPECT_TRUE(Indications().empty()) << "no register state, and no detached state while the call is up";
    EXPECT_EQ(a_->NetworkLostInCall, 1);
    // No call was really started, so the flag set by hand is taken back before the adapter goes
    // away.
    a_->DataCallUp = 0;
}

TEST_F(NasIndTest, AnswersWithoutARecordAreToldAlways)
{
    // Equal to the code in the answer below. An unsolicited message would tell only the packet
    // state here, while an answer tells the registration too.
    a_->RegistrationCode = kMpRegistrationRegistered;
    // A serving-system answer of a query nobody waits for: the same code is still told.
    Bytes answer =
        Response(RpxServiceNetwork, clientId_, 0x4321, {{0x24, ResultTlv() + ServingInd(1, 1, {1}, 1, {6})}});
    // Injected at the transport with a transaction number of its own, so no record is matched to
    // it. Settle must run before the results are read.
    TransportOf(a_)->Inject(answer);
    Settle(a_);
    std::vector<Told> told = Indications();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].reg.RegistrationState.RegisterState, WwanRegisterStateHome);
    // The answer carries no network TLV, and the identifier is then five zeros and not empty.
    EXPECT_EQ(NameOf(told[0].reg.RegistrationState.ProviderId), u"00000");

    // With an OID in progress the answer tells nothing and leaves the code as it was.
    OidRequestRecord* busy = TakeOidRecord(a_, OID_WWAN_SIGNAL_STATE);
    TransportOf(a_)->Inject(
        Response(RpxServiceNetwork, clientId_, 0x4322, {{0x24, ResultTlv() + ServingInd(0, 2, {1}, 1, {})}}));
    Settle(a_);
    EXPECT_TRUE(Indications().empty());
    EXPECT_EQ(a_->RegistrationCode, kMpRegistrationRegistered);
    // Released before the next answer, so that its silence is due to the failed result and not to
    // a busy OID.
    Reclaim(a_, busy);

    // A failed answer changes nothing.
    TransportOf(a_)->Inject(Response(RpxServiceNetwork, clientId_, 0x4323, {{0x24, ResultTlv(1, 74)}}));
    Settle(a_);
    EXPECT_TRUE(Indications().empty());
    EXPECT_EQ(a_->RegistrationCode, kMpRegistrationRegistered);
}

TEST_F(NasIndTest, EventReportAsksForTheSignalAndKeepsTheRejectCause)
{
    Indicate(0x02, Tlv(0x12, {0, 17, 0}));
    // The cause is the 16-bit number behind the first byte, low byte first: {0, 17, 0} gives 17.
    EXPECT_EQ(a_->NetworkRejectCause, 17u);
    EXPECT_TRUE(SentOf(0x20).empty());
    // This cause TLV holds one byte of the two needed. Reading it anyway would replace 17 with 3.
    Indicate(0x02, Tlv(0x10, {0xB0, 5}) + Tlv(0x12, {0, 3}));
    EXPECT_TRUE(WaitForSent(0x20, 1)) << "a signal report asks for the signal state";
    EXPECT_EQ(SentOf(0x20).size(), 1u);
    EXPECT_EQ(a_->NetworkRejectCause, 17u) << "a truncated cause is not taken";
}

// ---- Parked sets.

Bytes RegisterInput(ULONG action, ULONG dataClass)
{
    // Zeroed first, so the fields not set here reach the driver as zero. The result is a byte copy
    // that outlives this local structure.
    NDIS_WWAN_SET_REGISTER_STATE set{};
    set.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(set)};
    set.SetRegisterState.RegisterAction = (WWAN_REGISTER_ACTION)action;
    set.SetRegisterState.WwanDataClass = dataClass;
    const UCHAR* p = reinterpret_cast<const UCHAR*>(&set);
    return Bytes(p, p + sizeof(set));
}
Bytes PacketInput(ULONG action)
{
    NDIS_WWAN_SET_PACKET_SERVICE set{};
    set.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(set)};
    set.PacketServiceAction = (WWAN_PACKET_SERVICE_ACTION)action;
    const UCHAR* p = reinterpret_cast<const UCHAR*>(&set);
    return Bytes(p, p + sizeof(set));
}

TEST_F(NasIndTest, ParkedRegisterSetCompletesWhenRegistered)
{
    OidRequestRecord* record =
        ParkedSet(OID_WWAN_REGISTER_STATE, RegisterInput(WwanRegisterActionAutomatic, 0));
    ASSERT_NE(record, nullptr);
    // Read after parking, so the count includes the reference held for the parked record's timer.
    LONG timers = a_->TimerReferences;

    // Code 2 is neither a registration nor a refusal; finishing the set here would report a result
    // too early.
    Indicate(0x24, ServingInd(2, 2, {1}, 1, {}));
    EXPECT_TRUE(InUse(a_, record)) << "searching keeps it parked";
    EXPECT_EQ(Parked(), record);
    EXPECT_TRUE(Indications().empty());

    Indicate(0x24, ServingInd(1, 1, {1}, 1, {6}));
    EXPECT_FALSE(InUse(a_, record));
    EXPECT_EQ(Parked(), nullptr);
    EXPECT_EQ(a_->DeferredNetworkReferenced, 0);
    EXPECT_EQ(a_->TimerReferences, timers - 1) << "the cancelled timer gave its reference back";
    std::vector<Told> told = Indications();
    ASSERT_EQ(told.size(), 2u);
    // The order is the reverse of an unsolicited registration: the packet state is told while the
    // message is handled, the register state when the record completes.
    EXPECT_EQ(told[0].code, NDIS_STATUS_WWAN_PACKET_SERVICE);
    EXPECT_EQ(told[1].code, NDIS_STATUS_WWAN_REGISTER_STATE) << "the record's own indication";
    EXPECT_EQ(told[1].reg.RegistrationState.RegisterState, WwanRegisterStateHome);
}

// Class mask 0x3 is GPRS (0x1) and EDGE (0x2). Being registered is not enough to finish such a
// set: radio 5 leaves it parked, radio 4 completes it.
TEST_F(NasIndTest, ParkedGsmOnlyRegistrationWaitsForAGsmServingSystem)
{
    a_->NetworkFamily = kMpNetworkFamily3gpp;
    OidRequestRecord* record =
        ParkedSet(OID_WWAN_REGISTER_STATE, RegisterInput(WwanRegisterActionAutomatic, 0x3));
    ASSERT_NE(record, nullptr);
    Indicate(0x24, ServingInd(1, 1, {5}, 1, {5}, PlmnTlv(262, 1, "Net")));
    EXPECT_TRUE(InUse(a_, record)) << "UMTS is not what it asked for";
    Indicate(0x24, ServingInd(1, 1, {4}, 1, {2}, PlmnTlv(262, 1, "Net")));
    EXPECT_FALSE(InUse(a_, record));
}

TEST_F(NasIndTest, DetachSetCompletesWithTheFirstDetachedIndication)
{
    a_->RegistrationCode = kMpRegistrationRegistered;
    OidRequestRecord* record = ParkedSet(OID_WWAN_PACKET_SERVICE, PacketInput(WwanPacketServiceActionDetach));
    ASSERT_NE(record, nullptr);
    Indicate(0x24, ServingInd(1, 1, {1}, 1, {6}));
    EXPECT_TRUE(InUse(a_, record)) << "still attached";
    EXPECT_EQ(a_->PacketServiceState, kMpPacketServiceAttached);
    // Unsolicited, detached together with a capability tells nothing. A waiting detach set takes
    // the same message as its result and reports class 0 despite capability 6.
    Indicate(0x24, ServingInd(1, 2, {1}, 1, {6}));
    EXPECT_FALSE(InUse(a_, record));
    EXPECT_EQ(a_->PacketServiceState, kMpPacketServiceDetached);
    std::vector<Told> told = Indications();
    ASSERT_FALSE(told.empty());
    // The attached message may have been told as well, so the record's own indication is looked
    // for at the end.
    const Told& last = told.back();
    EXPECT_EQ(last.code, NDIS_STATUS_WWAN_PACKET_SERVICE);
    EXPECT_EQ(last.packet.PacketService.PacketServiceState, WwanPacketServiceStateDetached);
    EXPECT_EQ(last.packet.PacketService.AvailableDataClass, 0u);
}

TEST_F(NasIndTest, OnlyTheParkedSetIsFinished)
{
    // A packet-service set still running its own chain comes first on the in-use list.
    OidRequestRecord* running =
        TakeOidRecord(a_, OID_WWAN_PACKET_SERVICE, true, PacketInput(WwanPacketServiceActionAttach));
    ASSERT_NE(running, nullptr);
    ASSERT_NE(MPREQ_BuildOidRequestPlan(a_, OID_WWAN_PACKET_SERVICE, running), 0u);
    KIRQL irql;
    // Inserted before ParkedSet makes its record, which puts the running set nearer to the head.
    // The list may only be changed under this lock.
    KeAcquireSpinLock(&a_->OidRecordLock, &irql);
    InsertTailList(&a_->OidRecordInUseList, &running->Link);
    KeReleaseSpinLock(&a_->OidRecordLock, irql);
    size_t queued = QueuedOn(a_, running).size();
    OidRequestRecord* parked =
        ParkedSet(OID_WWAN_REGISTER_STATE, RegisterInput(WwanRegisterActionAutomatic, 0));
    ASSERT_NE(parked, nullptr);
    // Proves the trap is set: a search by message alone finds the running set, so the handler must
    // also compare with the parked slot.
    ASSERT_EQ(MPRPX_FindSetRecordAwaitingIndication(a_, 0x24), running);

    Indicate(0x24, ServingInd(1, 1, {1}, 1, {6}));
    EXPECT_FALSE(InUse(a_, parked)) << "the parked register set is finished";
    EXPECT_TRUE(InUse(a_, running)) << "the running set is left to its chain";
    // An unchanged queue shows that the running set's remaining requests were neither sent on nor
    // dropped.
    EXPECT_EQ(QueuedOn(a_, running).size(), queued);
    EXPECT_EQ(Parked(), nullptr);
    Reclaim(a_, running);
}

TEST_F(NasIndTest, SetWhoseTimerFiredIsLeftToItsQuery)
{
    OidRequestRecord* record = ParkedSet(OID_WWAN_PACKET_SERVICE, PacketInput(WwanPacketServiceActionAttach));
    ASSERT_NE(record, nullptr);
    // The timer routine took the record out of the slot and its query now owns it.
    KIRQL irql;
    // The timer is cancelled and the slot emptied in one hold of the lock, so a message cannot
    // find the record parked without a timer.
    KeAcquireSpinLock(&a_->ControlTransactionLock, &irql);
    MPMAIN_CancelTimerLocked(a_, &a_->DeferredNetworkRequestTimer, &a_->DeferredNetworkReferenced);
    a_->ParkedRequest = nullptr;
    KeReleaseSpinLock(&a_->ControlTransactionLock, irql);

    Indicate(0x24, ServingInd(1, 1, {1}, 1, {6}));
    // The record is still in use but no longer in the slot, and the slot decides. Finishing it
    // here would complete it a second time when its query ends.
    EXPECT_TRUE(InUse(a_, record));
    EXPECT_TRUE(Indications().empty()) << "nothing is told for a record's indication";
    Reclaim(a_, record);
}

} // namespace
} // namespace rpxtest

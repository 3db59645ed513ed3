// The version exchange: modems offering different service versions, the flags that follow from
// them, synchronisation, the version label, malformed answers, time-outs and mux siblings.
#include "ctl_fixture.h"

namespace ctltest
{
namespace
{

using sim::modem::ServiceVersion;

// Runs MPRPXCTL_GetVersionInfo and MPRPXCTL_Synchronize against the modem model and checks what
// the answers leave in the adapter. The modem is shaped by a profile, by a script that builds the
// answer, or by a transport mode that drops or holds answers. In most tests the adapter's pump is
// running: it matches an answer to its pending transaction, fills the service table and lets the
// waiting exchange go on. Time-outs are measured on the simulated clock. The last tests put two or
// more adapters into mux groups, where one sends through another and waits for it.
struct VersionCase
{
    const char* name;
    // Used twice: as the modem's offer and as the service table expected afterwards.
    std::vector<ServiceVersion> services;
    ULONG disableQos = 0;
    ULONG disableIpMode = 0;
    // From here on the defaults describe a modem that enables nothing. The cases are initialised
    // by position, so a case lists values up to the last one that differs, and moving a field
    // changes the meaning of the whole table.
    NTSTATUS status = STATUS_SUCCESS;
    UCHAR rawIpWanted = 0;
    UCHAR downlinkTlp = 0;
    UCHAR qosWanted = 0;
    UCHAR systemInformation = 0;
    ULONG rmuxAfter = 1; // VTMPEnableRMUXV1 starts at 1
    UCHAR dataFormatService = 0;
    // Sync requests expected at the modem, which is also the number it should have carried out.
    size_t syncs = 0;
};

class VersionExchange : public CtlTest, public ::testing::WithParamInterface<VersionCase>
{
  protected:
    // The parameter is already set when the fixture is constructed, so the modem can be built from
    // it here.
    VersionExchange() : CtlTest(WithServices(GetParam().services)) {}
};

TEST_P(VersionExchange, DerivesFlagsAndSynchronisesByVersion)
{
    const VersionCase& c = GetParam();
    MiniportAdapter* adapter = MakeAdapter();
    // One try is enough, because the modem answers. The second argument of MPRPXCTL_GetVersionInfo
    // decides whether this count applies: with 1 the exchange is repeated up to it and a sync may
    // follow, with 0 there is one try and no sync.
    adapter->BringUpAttempts = 1;
    adapter->VTDevDisableQoS = c.disableQos;
    adapter->VTDevDisableIPMode = c.disableIpMode;
    // The flag starts set so that a case which clears it can be told from one that leaves it
    // alone.
    adapter->VTMPEnableRMUXV1 = 1;
    adapter->ControlLinkDown = 1;

    EXPECT_EQ(MPRPXCTL_GetVersionInfo(adapter, 1), c.status);
    // Also holds for the refused control service 2.0: its version is stored although the exchange
    // fails.
    for (const ServiceVersion& v : c.services)
    {
        EXPECT_EQ(adapter->ServiceVersion[v.service].Major, v.major) << "service " << int(v.service);
        EXPECT_EQ(adapter->ServiceVersion[v.service].Minor, v.minor) << "service " << int(v.service);
    }
    EXPECT_EQ(adapter->RawIpWanted, c.rawIpWanted);
    EXPECT_EQ(adapter->DownlinkTlpNegotiable, c.downlinkTlp);
    EXPECT_EQ(adapter->QosWanted, c.qosWanted);
    EXPECT_EQ(adapter->SystemInformation, c.systemInformation);
    EXPECT_EQ(adapter->VTMPEnableRMUXV1, c.rmuxAfter);
    EXPECT_EQ(adapter->DataFormatServicePresent, c.dataFormatService);
    EXPECT_EQ(ControlRequests(MpRpxCtlSync), c.syncs);
    EXPECT_EQ(Control().Syncs(), c.syncs);
    EXPECT_EQ(adapter->ControlLinkDown, c.syncs != 0 ? 0 : 1) << "the sync answer brings the control link up";
    // The done event is signalled exactly when the exchange succeeds; mux siblings wait for their
    // primary's.
    EXPECT_EQ(KeReadStateEvent(&adapter->VersionInfoDoneEvent) != 0, NT_SUCCESS(c.status));
    EXPECT_EQ(PendingCount(adapter), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modems, VersionExchange,
    ::testing::Values(
        VersionCase{"Control12", {{0, 1, 2}}},
        VersionCase{"Control13", {{0, 1, 3}}, 0, 0, STATUS_SUCCESS, 1},
        VersionCase{"Control13IpModeDisabled", {{0, 1, 3}}, 0, 1, STATUS_SUCCESS, 0},
        VersionCase{"Control14", {{0, 1, 4}}, 0, 0, STATUS_SUCCESS, 1, 0, 0, 0, 1, 0, 1},
        VersionCase{"Control16", {{0, 1, 6}}, 0, 0, STATUS_SUCCESS, 1, 1, 0, 0, 1, 0, 1},
        VersionCase{"Control20Refused", {{0, 2, 0}}, 0, 0, STATUS_UNSUCCESSFUL},
        VersionCase{"QosService", {{0, 1, 2}, {4, 1, 0}}, 0, 0, STATUS_SUCCESS, 0, 0, 1},
        VersionCase{"QosServiceDisabled", {{0, 1, 2}, {4, 1, 0}}, 2, 0, STATUS_SUCCESS, 0, 0, 0},
        VersionCase{"DataFormat110", {{0, 1, 2}, {0x1A, 1, 10}}, 0, 0, STATUS_SUCCESS, 0, 0, 0, 0, 0, 1},
        VersionCase{"DataFormat111", {{0, 1, 2}, {0x1A, 1, 11}}, 0, 0, STATUS_SUCCESS, 0, 0, 0, 0, 1, 1},
        VersionCase{"Network18", {{0, 1, 2}, {3, 1, 8}}, 0, 0, STATUS_SUCCESS, 0, 0, 0, 1},
        VersionCase{"Network17", {{0, 1, 2}, {3, 1, 7}}},
        VersionCase{"Network20ComparedByParts", {{0, 1, 2}, {3, 2, 0}}},
        VersionCase{"NoServices", {}}),
    [](const auto& info) { return std::string(info.param.name); });

class ControlServiceTwo : public CtlTest
{
  protected:
    ControlServiceTwo() : CtlTest(WithServices({{0, 2, 0}, {1, 1, 9}})) {}
};

// The first exchange can go out because the table of a new adapter holds version 0. Its answer
// stores major version 2, and from then on requests are refused before they reach the transport.
TEST_F(ControlServiceTwo, EveryRequestIsRefusedAfterTheExchange)
{
    MiniportAdapter* adapter = MakeAdapter();
    EXPECT_EQ(MPRPXCTL_GetVersionInfo(adapter, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->ServiceVersion[0].Major, 2);
    // Taken after the first exchange, so an unchanged count shows that neither later call sent
    // anything.
    size_t sent = TransportOf(adapter)->SentCount();
    EXPECT_EQ(MPRPXCTL_AllocateClientId(adapter, 1, adapter), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(MPRPXCTL_GetVersionInfo(adapter, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TransportOf(adapter)->SentCount(), sent);
}

class VersionLabel : public CtlTest
{
  protected:
    // Static because it runs before the fixture object exists, to supply the profile for the base
    // class. An addendum is {service, major, minor}, so {1, 2, 3} ends up as addendum 2.3 of
    // service 1.
    static sim::modem::Profile Labelled()
    {
        sim::modem::Profile p = WithServices({{0, 1, 2}, {1, 1, 9}});
        p.rpx.versionLabel = "FW 3.1";
        p.rpx.addenda = {{1, 2, 3}, {0, 0, 7}};
        return p;
    }
    VersionLabel() : CtlTest(Labelled()) {}
};

TEST_F(VersionLabel, LabelAndAddendaAreStored)
{
    MiniportAdapter* adapter = MakeAdapter();
    // The filler shows how far the label is written: six characters, then an untouched x where a
    // terminator would be.
    RtlFillMemory(adapter->VersionLabel, sizeof(adapter->VersionLabel), 'x');
    ASSERT_EQ(MPRPXCTL_GetVersionInfo(adapter, 0), STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(adapter->VersionLabel), 7), "FW 3.1x") << "no terminator";
    EXPECT_EQ(adapter->ServiceVersion[1].AddendumMajor, 2);
    EXPECT_EQ(adapter->ServiceVersion[1].AddendumMinor, 3);
    EXPECT_EQ(adapter->ServiceVersion[0].AddendumMinor, 7);
    // The addendum 2.3 must not replace the service's own minor version.
    EXPECT_EQ(adapter->ServiceVersion[1].Minor, 9);
}

// Malformed version answers: the table keeps what it had where the answer cannot be trusted.
struct MalformedVersion
{
    const char* name;
    // Gets the request's transaction id, so the answer matches the waiting transaction and is
    // judged by its content alone.
    std::function<Bytes(UCHAR tid)> answer;
    NTSTATUS status;       // of the one-try exchange
    USHORT controlMinor;   // the control service's minor afterwards (it was 1.6)
    USHORT dataMinor;      // packet data's minor afterwards (it was 0)
    const char* label;     // the label's first bytes afterwards
};

// The result comes first, then the version list as TLV 1, then any further TLVs such as the label,
// type 0x10.
Bytes VersionAnswer(UCHAR tid, const Bytes& list, const Bytes& more = {})
{
    return ControlMessage(1, tid, 0x21, Concat({ResultTlv(), rpxtest::Tlv(1, list), more}));
}

class MalformedVersionAnswer : public CtlTest, public ::testing::WithParamInterface<MalformedVersion>
{
};

TEST_P(MalformedVersionAnswer, IsBoundedAndTraced)
{
    const MalformedVersion& c = GetParam();
    // Capturing the case by reference is fine: the parameter lives as long as the test, and the
    // fixture's destructor removes the script.
    Script(MpRpxCtlGetVersionInfo, [&](UCHAR tid) { return c.answer(tid); });
    MiniportAdapter* adapter = MakeAdapter();
    // Values that no answer below contains, so a kept entry differs from a stored one: minor 6
    // means the list was refused, 4 means it was taken.
    adapter->ServiceVersion[0] = {1, 6, 0, 0};
    memcpy(adapter->VersionLabel, "old", 3);
    LONGLONG before = Now();
    EXPECT_EQ(MPRPXCTL_GetVersionInfo(adapter, 0), c.status);
    // An answer that cannot be parsed or has no usable result does not wake the waiter, so the
    // single try lasts its full ten seconds.
    if (!NT_SUCCESS(c.status))
    {
        EXPECT_GE(Now() - before, 10 * sim::clock::kSecond) << "a dropped answer leaves its waiter to time out";
    }
    EXPECT_EQ(adapter->ServiceVersion[0].Minor, c.controlMinor);
    EXPECT_EQ(adapter->ServiceVersion[1].Minor, c.dataMinor);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(adapter->VersionLabel), 3), c.label);
    if (NT_SUCCESS(c.status))
    {
        // The flag follows the version now in the table. A refused list leaves 1.6 and gives 1; an
        // accepted 1.4 gives 0.
        EXPECT_EQ(adapter->DownlinkTlpNegotiable, c.controlMinor >= 6 ? 1 : 0) << "flags are derived in any case";
    }
    EXPECT_EQ(PendingCount(adapter), 0u);
}

const ServiceVersion kControl14 = {0, 1, 4};
const ServiceVersion kData19 = {1, 1, 9};

// The cases fall into two groups. When the framing and the result TLV are sound, the exchange
// succeeds and a bad list or label is skipped, leaving the old values. When the header, a length
// or the result TLV is broken, the whole answer is dropped and the exchange fails.
INSTANTIATE_TEST_SUITE_P(
    Answers, MalformedVersionAnswer,
    ::testing::Values(
        MalformedVersion{"Good", [](UCHAR t) { return VersionAnswer(t, VersionList({kControl14, kData19})); },
                         STATUS_SUCCESS, 4, 9, "old"},
        MalformedVersion{"CountRunsPastItsTlv",
                         [](UCHAR t)
                         {
                             Bytes list = VersionList({kControl14, kData19});
                             // Three entries would need 1 + 3 x 5 = 16 bytes, but the list has 11.
                             // The two complete entries are not stored either: a list is taken
                             // whole or not at all.
                             list[0] = 3;
                             return VersionAnswer(t, list);
                         },
                         STATUS_SUCCESS, 6, 0, "old"},
        MalformedVersion{"EmptyList", [](UCHAR t) { return VersionAnswer(t, {0}); }, STATUS_SUCCESS, 6, 0, "old"},
        MalformedVersion{"ListTlvWithoutCount", [](UCHAR t) { return VersionAnswer(t, {}); }, STATUS_SUCCESS, 6, 0,
                         "old"},
        MalformedVersion{"ErrorResult",
                         [](UCHAR t)
                         {
                             // The answer reports an error, so its list is ignored although it is
                             // well formed. It still ends the wait, and the exchange counts as
                             // successful.
                             return ControlMessage(1, t, 0x21,
                                                   Concat({ResultTlv(1, 3), rpxtest::Tlv(1, VersionList({kControl14}))}));
                         },
                         STATUS_SUCCESS, 6, 0, "old"},
        MalformedVersion{"LabelRunsPastTheMessage",
                         [](UCHAR t)
                         {
                             // The list stands before the broken label and is still applied, which
                             // is why minor 4 is expected.
                             Bytes label = rpxtest::Tlv(0x10, {3, 'n', 'e', 'w', 0});
                             label[1] = 40; // declared 40 value bytes, 5 present
                             return VersionAnswer(t, VersionList({kControl14}), label);
                         },
                         STATUS_SUCCESS, 4, 0, "old"},
        MalformedVersion{"AddendaRunPastTheLabelTlv",
                         [](UCHAR t)
                         {
                             // Announces two addenda, but just five bytes follow the count. The
                             // label text itself is complete and yet is not stored, so the TLV is
                             // checked to its end before anything is copied.
                             Bytes label = rpxtest::Tlv(0x10, {3, 'n', 'e', 'w', 2, 1, 1, 0, 1, 0});
                             return VersionAnswer(t, VersionList({kControl14}), label);
                         },
                         STATUS_SUCCESS, 4, 0, "old"},
        MalformedVersion{"LabelLongerThanItsTlv",
                         [](UCHAR t)
                         { return VersionAnswer(t, VersionList({kControl14}), rpxtest::Tlv(0x10, {9, 'n', 'e'})); },
                         STATUS_SUCCESS, 4, 0, "old"},
        MalformedVersion{"GoodLabel",
                         [](UCHAR t)
                         {
                             // The same label with an addenda count of 0 fits its TLV and replaces
                             // the old text.
                             return VersionAnswer(t, VersionList({kControl14}),
                                                  rpxtest::Tlv(0x10, {3, 'n', 'e', 'w', 0}));
                         },
                         STATUS_SUCCESS, 4, 0, "new"},
        MalformedVersion{"NoResultTlv", [](UCHAR t) { return ControlMessage(1, t, 0x21, {}); },
                         STATUS_UNSUCCESSFUL, 6, 0, "old"},
        MalformedVersion{"ShortResultTlv",
                         [](UCHAR t) { return ControlMessage(1, t, 0x21, rpxtest::Tlv(2, {0, 0})); },
                         STATUS_UNSUCCESSFUL, 6, 0, "old"},
        MalformedVersion{"TlvLengthPastTheMessage",
                         [](UCHAR t)
                         {
                             Bytes m = VersionAnswer(t, VersionList({kControl14}));
                             // Byte 10 is the low byte of the TLV area's length. It goes from 16
                             // to 24 while 16 bytes are there.
                             m[10] = (UCHAR)(m[10] + 8);
                             return m;
                         },
                         STATUS_UNSUCCESSFUL, 6, 0, "old"},
        MalformedVersion{"LengthFieldPastTheBytes",
                         [](UCHAR t)
                         {
                             Bytes m = VersionAnswer(t, VersionList({kControl14}));
                             // Byte 1 is the low byte of the envelope length, which counts all
                             // bytes but the first. It goes from 27 to 31 in a message of 28
                             // bytes.
                             m[1] = (UCHAR)(m[1] + 4);
                             return m;
                         },
                         STATUS_UNSUCCESSFUL, 6, 0, "old"},
        MalformedVersion{"TruncatedHeader", [](UCHAR t) { return Bytes{0x01, 0x07, 0x00, 0x80, 0, 0, 1, t}; },
                         STATUS_UNSUCCESSFUL, 6, 0, "old"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CtlTest, VersionTimeOutsRepeatUpToTheAttemptsInSimulatedTime)
{
    MiniportAdapter* adapter = MakeAdapter();
    adapter->BringUpAttempts = 3;
    // The requests still reach the modem and are counted there; its answers are lost.
    TransportOf(adapter)->SetAnswerMode(rpxtest::AnswerMode::Drop);
    LONGLONG before = Now();
    EXPECT_EQ(MPRPXCTL_GetVersionInfo(adapter, 1), STATUS_UNSUCCESSFUL);
    LONGLONG elapsed = Now() - before;
    // Three tries of ten seconds each. The upper bound rules out a fourth try or a long pause
    // between them.
    EXPECT_GE(elapsed, 30 * sim::clock::kSecond);
    EXPECT_LT(elapsed, 31 * sim::clock::kSecond);
    EXPECT_EQ(ControlRequests(MpRpxCtlGetVersionInfo), 3u);
    EXPECT_EQ(PendingCount(adapter), 0u);
    EXPECT_EQ(KeReadStateEvent(&adapter->VersionInfoDoneEvent), 0);
}

TEST_F(CtlTest, VersionAnswerAfterTheTimeOutChangesNothing)
{
    MiniportAdapter* adapter = MakeAdapter();
    // The answer is kept back until ReleaseHeld, which comes after the exchange has given up and
    // removed its transaction.
    TransportOf(adapter)->SetAnswerMode(rpxtest::AnswerMode::Hold);
    EXPECT_EQ(MPRPXCTL_GetVersionInfo(adapter, 0), STATUS_UNSUCCESSFUL);
    TransportOf(adapter)->ReleaseHeld();
    // Lets the pump work through the late answer first; otherwise the checks could pass merely
    // because it had not been handled yet.
    Settle(adapter);
    EXPECT_EQ(adapter->ServiceVersion[0].Major, 0) << "the late answer found no transaction";
    // A signal left behind by the stale answer could be mistaken for the answer to a later
    // exchange.
    EXPECT_EQ(KeReadStateEvent(&adapter->VersionInfoEvent), 0);
}

TEST_F(CtlTest, SyncIsRetriedUntilTheAttemptsRunOut)
{
    MiniportAdapter* adapter = MakeAdapter();
    adapter->BringUpAttempts = 2;
    // Passing 0 fills in the versions without a sync, so the sync count below starts from zero.
    ASSERT_EQ(MPRPXCTL_GetVersionInfo(adapter, 0), STATUS_SUCCESS); // the built-in modem: control 1.6
    // A well-formed answer with the right transaction id but an error result.
    Script(MpRpxCtlSync, [](UCHAR t) { return ControlMessage(1, t, 0x27, ResultTlv(1, 0x0E)); });
    adapter->ReinitRequestCount = 1;
    LONGLONG before = Now();
    EXPECT_EQ(MPRPXCTL_Synchronize(adapter), STATUS_UNSUCCESSFUL);
    EXPECT_GE(Now() - before, 6 * sim::clock::kSecond) << "a refused sync leaves its waiter to time out";
    EXPECT_EQ(ControlRequests(MpRpxCtlSync), 2u);
    EXPECT_EQ(adapter->ReinitRequestCount, 1) << "only a successful sync clears it";

    // Gives the sync back to the modem's own handling, which answers with success.
    Control().SetScript({});
    EXPECT_EQ(MPRPXCTL_Synchronize(adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->ReinitRequestCount, 0);
}

TEST_F(CtlTest, ConcurrentVersionExchangesOfOneAdapterTakeTurns)
{
    MiniportAdapter* adapter = MakeAdapter();
    // Held answers keep the first exchange waiting, so the second would show up as another held
    // answer or pending transaction if it did not wait its turn.
    TransportOf(adapter)->SetAnswerMode(rpxtest::AnswerMode::Hold);
    NTSTATUS first = STATUS_PENDING;
    NTSTATUS second = STATUS_PENDING;
    {
        // The results are read after this block, once both thread objects are gone. Which thread
        // goes first does not matter.
        sim::test::Thread a([&] { first = MPRPXCTL_GetVersionInfo(adapter, 0); });
        sim::test::Thread b([&] { second = MPRPXCTL_GetVersionInfo(adapter, 0); });
        rpxtest::ModemTransport* t = TransportOf(adapter);
        // Only one request is out at a time; each is answered as it comes.
        for (size_t answered = 0; answered < 2; ++answered)
        {
            // In the second round this waits for the other exchange, which sends its request after
            // the first answer has been released.
            ASSERT_TRUE(t->WaitUntil([&] { return t->HeldCount() == 1; }));
            EXPECT_EQ(PendingCount(adapter), 1u);
            t->ReleaseHeld();
        }
    }
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_SUCCESS);
    EXPECT_EQ(ControlRequests(MpRpxCtlGetVersionInfo), 2u);
}

// Mux groups: the real data interface's adapter and a sibling on one physical device.
class MuxVersion : public CtlTest
{
  protected:
    // Both adapters share a device key and the sibling names interface 4 as its base. Without a
    // primary, the first adapter becomes interface 5 with base 5, so it is on the same device but
    // does not own interface 4.
    void MakeGroup(bool withPrimary)
    {
        primary = MakeAdapter({}, 4);
        SetMux(primary, withPrimary ? 4 : 5, withPrimary ? 4 : 5, 0x4242);
        sibling = MakeAdapter({}, 0x80);
        SetMux(sibling, 0x80, 4, 0x4242);
        primary->BringUpAttempts = 1;
        sibling->BringUpAttempts = 1;
    }
    // Null until MakeGroup has run.
    MiniportAdapter* primary = nullptr;
    MiniportAdapter* sibling = nullptr;
};

TEST_F(MuxVersion, SiblingSucceedsOnceItsPrimaryIsDone)
{
    MakeGroup(true);
    // Must come first: it signals the primary's done event, which the sibling's exchange waits
    // for.
    ASSERT_EQ(MPRPXCTL_GetVersionInfo(primary, 1), STATUS_SUCCESS);
    size_t sentByPrimaryTransport = TransportOf(primary)->SentCount();
    LONGLONG before = Now();
    EXPECT_EQ(MPRPXCTL_GetVersionInfo(sibling, 1), STATUS_SUCCESS);
    EXPECT_LT(Now() - before, sim::clock::kSecond);
    EXPECT_EQ(TransportOf(primary)->SentCount(), sentByPrimaryTransport + 1) << "sent through the owner";
    EXPECT_EQ(TransportOf(sibling)->SentCount(), 0u);
    EXPECT_EQ(sibling->ServiceVersion[0].Minor, 6) << "the owner's pump handled it for the sibling";
    EXPECT_EQ(ControlRequests(MpRpxCtlSync), 1u) << "only the primary synchronises";
}

TEST_F(MuxVersion, SiblingWithoutAnyPrimaryAdapterFailsAtOnce)
{
    MakeGroup(false);
    // No adapter owns interface 4: the sibling's request has nowhere to go.
    LONGLONG before = Now();
    // Fails in the send itself, so neither the answer time-out nor the wait for a primary begins.
    EXPECT_EQ(MPRPXCTL_GetVersionInfo(sibling, 1), STATUS_UNSUCCESSFUL);
    EXPECT_LT(Now() - before, sim::clock::kSecond) << "without an owner the send fails at once";
    EXPECT_EQ(PendingCount(sibling), 0u);
}

TEST_F(MuxVersion, SiblingWaitsForItsPrimaryUpToThreeSeconds)
{
    MakeGroup(true);
    LONGLONG before = Now();
    // The primary has not run its own exchange, so its done event stays unsignalled. The sibling
    // gets its answer, then waits three seconds for the primary and reports failure.
    EXPECT_EQ(MPRPXCTL_GetVersionInfo(sibling, 1), STATUS_UNSUCCESSFUL);
    LONGLONG elapsed = Now() - before;
    EXPECT_GE(elapsed, 3 * sim::clock::kSecond);
    EXPECT_LT(elapsed, 4 * sim::clock::kSecond);
    EXPECT_EQ(sibling->ServiceVersion[0].Minor, 6) << "the exchange itself succeeded";
}

TEST_F(MuxVersion, ResponsesAreMatchedWithinOnePhysicalDeviceOnly)
{
    rpxtest::AdapterSetup quiet;
    // Without pumps no answer is consumed, so the transaction stays queued for the calls below.
    quiet.startPump = false;
    MiniportAdapter* base = MakeAdapter(quiet, 4);
    SetMux(base, 4, 4, 0x1111);
    MiniportAdapter* sibling = MakeAdapter(quiet, 0x80);
    SetMux(sibling, 0x80, 4, 0x1111);
    MiniportAdapter* stranger = MakeAdapter(quiet, 4);
    // Has the same interface and base numbers as the first adapter; the device key alone tells the
    // two apart.
    SetMux(stranger, 4, 4, 0x2222);

    UCHAR tid = 0;
    // The request leaves through the base interface's adapter, but its transaction is queued on
    // the sibling that asked for it.
    ASSERT_EQ(MPRPXCTL_SendRequest(sibling, 0, 0, MpRpxCtlSync, &tid, sibling), STATUS_SUCCESS);
    MiniportAdapter* holder = nullptr;
    // A lookup by id, with no IRP given. When nothing matches, holder names the adapter that was
    // asked.
    EXPECT_EQ(MPRPXCTL_TakePendingRequest(stranger, tid, nullptr, &holder), nullptr);
    EXPECT_EQ(holder, stranger);
    // Asked through the base adapter, the search covers its mux group and reports the sibling as
    // the holder.
    PendingControlTransaction* t = MPRPXCTL_TakePendingRequest(base, tid, nullptr, &holder);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(holder, sibling);
    EXPECT_EQ(t->Requester, sibling);
    EXPECT_EQ(t->TransactionId, tid);
    // Taking a transaction unlinks it and hands it to the caller, who has to free it.
    ExFreePoolWithTag(t, kMpTagGeneral);
    EXPECT_EQ(PendingCount(sibling), 0u);
}

} // namespace
} // namespace ctltest

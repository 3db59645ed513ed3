// The NDIS rules a real NDIS enforces, each broken on purpose with the verifier recording: what
// the protocol above may not do (send while paused or before initialisation, an OID before
// initialisation, overlapping OIDs), and what the miniport may not do (complete an OID twice or
// after answering it, complete a list twice or with a pending status, indicate after halt or while
// paused, keep sends past its pause, change a list it lent out, NDIS 5 status calls, attributes
// out of order, a malformed indication). Each test ends its fault inside its own body.
#include <gmock/gmock.h>

#include "ndis_fixture.h"

namespace {

using namespace ndistest;
using sim::ndis::Adapter;
using sim::ndis::AdapterState;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::HasSubstr;

class RulesTest : public NdisTest {
protected:
    // The adapter is plugged here and not in a constructor, so that a test can first change Behave
    // and have the miniport start with those settings.
    void Start(const std::u16string& service = u"ndis620")
    {
        adapter_ = Plug(service);
        ASSERT_NE(adapter_, nullptr);
        miniport_ = MiniportOf(adapter_);
        ASSERT_NE(miniport_, nullptr);
    }

    // The messages of every ContractViolation recorded, joined, for matching.
    static std::string Messages(const Recorder& recorder)
    {
        // Joining the messages lets a test look for a phrase whatever the number or order of the
        // violations. Those of other rules are left out; tests that care about the number use
        // Count.
        std::string all;
        for (const auto& violation : recorder.Violations())
            if (violation.rule == Rule::ContractViolation)
                all += violation.message + "\n";
        return all;
    }

    Adapter* adapter_ = nullptr;
    Miniport* miniport_ = nullptr;
};

// ---- the protocol's side ------------------------------------------------------------------------

TEST_F(RulesTest, SendWhilePausedIsRefusedByNdis)
{
    Start();
    ASSERT_EQ(sim::ndis::Pause(adapter_), NDIS_STATUS_SUCCESS);
    World::Get().ClearLog();
    // The recorder is created after the setup, so it holds just what the faulty step causes. The
    // tests below follow the same order.
    Recorder recorder;
    sim::ndis::SendId id = sim::ndis::SendPacket(adapter_, Bytes(20));
    EXPECT_THAT(Messages(recorder), HasSubstr("while it is paused"));
    // A refused send still gets an id and a completion, so the sender learns its fate from the
    // status.
    EXPECT_EQ(sim::ndis::Completion(adapter_, id)->status, NDIS_STATUS_PAUSED);
    EXPECT_TRUE(World::Get().Logged("send").empty());
}

TEST_F(RulesTest, NoSendAndNoOidBeforeInitialisationCompletes)
{
    // The miniport waits on this event of the test's own stack, so the plugging thread must be
    // joined before the function returns.
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    Behave(u"ndis620").initGate = &gate;
    // Plug does not return while the gate is shut, so it needs a thread of its own.
    Thread plugger([this] { Plug(); });
    Adapter* adapter = nullptr;
    // NDIS's adapter exists from AddDevice on; it stays initialising while the gate is shut.
    for (int i = 0; i < 100 && !adapter; ++i)
    {
        // Each sleep lets the plugging thread get on. The adapter is looked up by its state, since
        // Plug has not yet returned it; after 100 tries of a millisecond the test gives up.
        sim::clock::SleepFor(sim::clock::kMillisecond);
        for (Adapter* candidate : sim::ndis::Adapters())
            if (sim::ndis::State(candidate) == AdapterState::Initializing)
                adapter = candidate;
    }
    ASSERT_NE(adapter, nullptr);
    {
        // This block ends before the gate opens, so the recorder covers the two refused calls and
        // not the rest of the start.
        Recorder recorder;
        sim::ndis::SendId id = sim::ndis::SendPacket(adapter, Bytes(20));
        sim::ndis::OidResult oid = sim::ndis::QueryOid(adapter, OID_GEN_SUPPORTED_LIST, 64, kSecond);
        // One violation belongs to the send and one to the OID; both are also answered with
        // NDIS_STATUS_ADAPTER_NOT_READY.
        EXPECT_EQ(recorder.Count(Rule::ContractViolation), 2u);
        EXPECT_THAT(Messages(recorder), HasSubstr("while it is initializing"));
        EXPECT_THAT(Messages(recorder), HasSubstr("before it finished initialising"));
        EXPECT_EQ(sim::ndis::Completion(adapter, id)->status, NDIS_STATUS_ADAPTER_NOT_READY);
        EXPECT_EQ(oid.status, NDIS_STATUS_ADAPTER_NOT_READY);
    }
    // From here the start runs to its end on the other thread.
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    plugger.Join();
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Running);
    // The early calls were refused, not put aside: nothing reaches the miniport even once it is
    // running.
    EXPECT_TRUE(World::Get().Logged("send").empty());
    EXPECT_TRUE(World::Get().Logged("oid").empty());
}

TEST_F(RulesTest, TwoSerialisedOidsAtOnceAreFlagged)
{
    Behave(u"ndis620").oids[0xFF000001] = {OidAnswer::Kind::Pend};
    Start();
    sim::ndis::OidRequest pended;
    pended.oid = 0xFF000001;
    // This request occupies the miniport for the whole of the faulty step.
    sim::ndis::OidTicket first = sim::ndis::StartOid(adapter_, pended);
    Recorder recorder;
    sim::ndis::OidRequest overlapping;
    overlapping.oid = OID_GEN_MEDIA_CONNECT_STATUS;
    overlapping.bufferLength = 4;
    // Without this flag the request would wait in NDIS's queue until the first one is done, and
    // the two could not overlap.
    overlapping.bypassQueue = true;
    // The violation is reported but does not stop the request, which the miniport still answers
    // normally.
    EXPECT_EQ(sim::ndis::Oid(adapter_, overlapping, kSecond).status, NDIS_STATUS_SUCCESS);
    EXPECT_THAT(Messages(recorder), HasSubstr("one request at a time"));
    // The pended request is completed so that nothing is left outstanding when the test ends.
    CompletePendingOid(miniport_, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(sim::ndis::WaitOid(first, kSecond).completed);
}

// ---- the miniport's OID completions -------------------------------------------------------------

TEST_F(RulesTest, OidCompletedTwiceIsFlaggedOnce)
{
    Behave(u"ndis620").oids[0xFF000001] = {OidAnswer::Kind::Pend};
    Start();
    sim::ndis::OidRequest request;
    request.oid = 0xFF000001;
    sim::ndis::OidTicket ticket = sim::ndis::StartOid(adapter_, request);
    CompletePendingOid(miniport_, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis::WaitOid(ticket, 0).status, NDIS_STATUS_SUCCESS);
    Recorder recorder;
    // lastCompleted is the request the miniport has just completed. The second completion carries
    // a different status, so that the last check would notice if it replaced the first result.
    NdisMOidRequestComplete(miniport_->handle, miniport_->lastCompleted, NDIS_STATUS_FAILURE);
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 1u);
    EXPECT_THAT(Messages(recorder), HasSubstr("does not have pending"));
    EXPECT_EQ(sim::ndis::Peek(ticket).status, NDIS_STATUS_SUCCESS);
}

TEST_F(RulesTest, OidAnsweredByItsReturnValueMustNotBeCompletedToo)
{
    // With this kind the miniport completes the request and also returns a final status from its
    // handler, so NDIS gets two answers to one request.
    Behave(u"ndis620").oids[0xFF000001] = {OidAnswer::Kind::CompleteAndReturn, NDIS_STATUS_FAILURE};
    Start();
    Recorder recorder;
    sim::ndis::OidRequest request;
    request.oid = 0xFF000001;
    sim::ndis::OidResult result = sim::ndis::Oid(adapter_, request, kSecond);
    EXPECT_THAT(Messages(recorder), HasSubstr("and also completed it with NdisMOidRequestComplete"));
    // The caller still gets a finished request despite the double answer.
    EXPECT_TRUE(result.completed);
}

TEST_F(RulesTest, OidAnsweredWithIndicationRequiredMustNotBeCompleted)
{
    Behave(u"ndis620").oids[0xFF000002] = {OidAnswer::Kind::Indicate};
    Start();
    sim::ndis::OidRequest request;
    request.oid = 0xFF000002;
    // For NDIS the request is over with this status, although the miniport keeps it in
    // indicationDue for the later answer.
    EXPECT_EQ(sim::ndis::Oid(adapter_, request, kSecond).status, NDIS_STATUS_INDICATION_REQUIRED);
    // The check is fatal because the completion below uses entry 0.
    ASSERT_EQ(AnswersDue(miniport_), 1u);
    Recorder recorder;
    NdisMOidRequestComplete(miniport_->handle, miniport_->indicationDue[0].request, NDIS_STATUS_SUCCESS);
    EXPECT_THAT(Messages(recorder), HasSubstr("NDIS_STATUS_INDICATION_REQUIRED included"));
}

// ---- the miniport's send completions ------------------------------------------------------------

TEST_F(RulesTest, ListCompletedTwiceOrNeverSentIsFlagged)
{
    // Sends now stay in the miniport's queuedSends until the test completes them, which gives the
    // test a list to get hold of.
    Behave(u"ndis620").completeSendsAtOnce = false;
    Start();
    sim::ndis::SendPacket(adapter_, Bytes(10));
    ASSERT_EQ(QueuedSends(miniport_), 1u);
    // The pointer is taken while the list is still queued, before CompleteSends hands it back.
    PNET_BUFFER_LIST sent = miniport_->queuedSends[0];
    CompleteSends(miniport_, NDIS_STATUS_SUCCESS);
    Recorder recorder;
    NdisMSendNetBufferListsComplete(miniport_->handle, sent, 0);
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 1u);
    EXPECT_THAT(Messages(recorder), HasSubstr("is not one NDIS sent it, or was completed already"));
    // The second completion is ignored for the sender: one send has one completion.
    EXPECT_EQ(sim::ndis::SendCompletions(adapter_).size(), 1u);
}

TEST_F(RulesTest, ListCompletedWithAPendingStatusIsFlagged)
{
    Behave(u"ndis620").completeSendsAtOnce = false;
    Start();
    sim::ndis::SendId id = sim::ndis::SendPacket(adapter_, Bytes(10));
    Recorder recorder;
    // A pending status says that the work goes on, which contradicts handing the list back.
    CompleteSends(miniport_, NDIS_STATUS_PENDING);
    EXPECT_THAT(Messages(recorder), HasSubstr("which is no completion status"));
    // NDIS takes the list back all the same, so the send does not stay open.
    EXPECT_TRUE(sim::ndis::Completion(adapter_, id).has_value());
}

TEST_F(RulesTest, PauseThatLeavesSendsOutstandingIsFlaggedAndHaltReclaimsThem)
{
    Behave(u"ndis620").completeSendsAtOnce = false;
    // Together with the setting above, this makes the miniport report its pause as done while it
    // still holds a send.
    Behave(u"ndis620").pauseFlushesSends = false;
    Start();
    sim::ndis::SendId id = sim::ndis::SendPacket(adapter_, Bytes(10));
    Recorder recorder;
    // The pause itself succeeds; the send left behind shows up only as a violation.
    EXPECT_EQ(sim::ndis::Pause(adapter_), NDIS_STATUS_SUCCESS);
    EXPECT_THAT(Messages(recorder), HasSubstr("finished pausing with 1 sent lists not completed"));
    EXPECT_EQ(sim::pnp::RemoveDevice(node_), STATUS_SUCCESS);
    EXPECT_THAT(Messages(recorder), HasSubstr("halting adapter 1"));
    EXPECT_THAT(Messages(recorder), HasSubstr("1 sent lists never completed"));
    // The halt ends the send in the miniport's place, so the sender gets a completion even though
    // the miniport never gave one.
    EXPECT_EQ(sim::ndis::Completion(adapter_, id)->status, NDIS_STATUS_ADAPTER_REMOVED);
}

// ---- the miniport's indications -----------------------------------------------------------------

TEST_F(RulesTest, NothingIsIndicatedAfterHalt)
{
    Start();
    // The handle is copied while the adapter is running and used on its own after the removal.
    NDIS_HANDLE handle = miniport_->handle;
    ASSERT_EQ(sim::pnp::RemoveDevice(node_), STATUS_SUCCESS);

    // A list of the test's own, as a miniport that forgot it was halted would indicate.
    NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                         NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    // NdisAllocateNetBufferAndNetBufferList needs a pool that was created with this flag, because
    // it takes the list and its buffer in one step.
    parameters.fAllocateNetBuffer = TRUE;
    parameters.PoolTag = 0x74736554;
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &parameters);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
    ASSERT_NE(nbl, nullptr);

    Recorder recorder;
    NDIS_STATUS_INDICATION indication{};
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                         NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.SourceHandle = handle;
    indication.StatusCode = NDIS_STATUS_LINK_STATE;
    // The status and the receive are separate entry points, so each is tried with the old handle.
    NdisMIndicateStatusEx(handle, &indication);
    NdisMIndicateReceiveNetBufferLists(handle, nbl, 0, 1, 0);
    EXPECT_THAT(Messages(recorder), HasSubstr("indicated by adapter 1"));
    EXPECT_THAT(Messages(recorder), HasSubstr("after it was halted"));
    EXPECT_THAT(Messages(recorder), HasSubstr("indicated receives while removed (after it was halted)"));
    // The test allocated the list and still owns it, so it frees the list first and then the pool
    // it came from.
    NdisFreeNetBufferList(nbl);
    NdisFreeNetBufferListPool(pool);
}

TEST_F(RulesTest, ReceiveWhilePausedIsFlagged)
{
    Start();
    ASSERT_EQ(sim::ndis::Pause(adapter_), NDIS_STATUS_SUCCESS);
    Recorder recorder;
    // The indication is the fault here: a paused miniport must not pass receives up.
    IndicateReceive(miniport_, {Bytes(10)});
    EXPECT_THAT(Messages(recorder), HasSubstr("indicated receives while paused"));
}

TEST_F(RulesTest, ListsHeldPastTheDrainTimeAreFlaggedAtPauseAndHalt)
{
    Start();
    // The configuration is copied, changed and set again, so all its other values stay as they
    // were.
    sim::ndis::SeatConfig config = sim::ndis::Config();
    config.drainTimeout = 5 * kSecond;
    sim::ndis::SetConfig(config);
    // The protocol side now keeps the received lists, so the removal cannot get them back and has
    // to wait.
    sim::ndis::SetReturnMode(adapter_, sim::ndis::ReturnMode::Hold);
    IndicateReceive(miniport_, {Bytes(10)});
    Recorder recorder;
    LONGLONG before = sim::clock::SinceBoot();
    EXPECT_EQ(sim::pnp::RemoveDevice(node_), STATUS_SUCCESS);
    // The removal reports the held list at the pause and again at the halt, but waits for it just
    // once: 5 s in all, not 10.
    EXPECT_EQ(sim::clock::SinceBoot() - before, 5 * kSecond);
    std::string messages = Messages(recorder);
    EXPECT_THAT(messages, HasSubstr("the protocol still holds 1 received lists after 5 s"));
    EXPECT_THAT(messages, HasSubstr("1 indicated lists never returned"));
    // The halt writes the held list off, so it no longer counts as outstanding.
    EXPECT_EQ(sim::ndis::ReceivesOutstanding(adapter_), 0u);
}

TEST_F(RulesTest, ChangingAListBeforeItIsReturnedIsFlagged)
{
    Start();
    sim::ndis::SetReturnMode(adapter_, sim::ndis::ReturnMode::Hold);
    // The helper returns the lists it indicated, which gives the test access to one that is still
    // on loan.
    std::vector<PNET_BUFFER_LIST> lent = IndicateReceive(miniport_, {Bytes(100)});
    ASSERT_EQ(lent.size(), 1u);
    // A faulty miniport reuses the record before NDIS gave it back.
    NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(lent[0])) = 40;
    Recorder recorder;
    // The list is compared with what was indicated when it goes back, so the change made above is
    // noticed here and not when it happens.
    EXPECT_EQ(sim::ndis::ReturnHeld(adapter_), 1u);
    EXPECT_THAT(Messages(recorder), HasSubstr("changed the indicated list"));
    // The changed list still reaches the miniport, so the fault does not lose it.
    EXPECT_EQ(miniport_->returnedLists, 1u);
}

TEST_F(RulesTest, Ndis5StatusCallsAreRecordedAndFlagged)
{
    Start();
    Recorder recorder;
    ULONG value = 1;
    {
        sim::verifier::DriverScope scope(miniport_->fdo->DriverObject);
        NdisMIndicateStatus(miniport_->handle, NDIS_STATUS_MEDIA_DISCONNECT, &value, sizeof value);
        NdisMIndicateStatusComplete(miniport_->handle);
    }
    // The status call and the complete call are each reported.
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 2u);
    EXPECT_THAT(Messages(recorder), HasSubstr("NdisMIndicateStatus (status 0x4001000C)"));
    std::vector<sim::ndis::StatusIndication> all = sim::ndis::Indications(adapter_);
    ASSERT_FALSE(all.empty());
    // The old call is recorded next to the newer indications and told apart by this flag.
    EXPECT_TRUE(all.back().legacy);
    EXPECT_EQ(all.back().code, NDIS_STATUS_MEDIA_DISCONNECT);
}

TEST_F(RulesTest, MalformedIndicationsAreFlaggedAndDropped)
{
    Start();
    ULONG64 before = sim::ndis::IndicationCount(adapter_);
    Recorder recorder;
    NDIS_STATUS_INDICATION indication{};
    // The type and revision are right; the size of 0x40, 64 bytes, is the fault, and the message
    // below prints it in decimal.
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1, 0x40};
    indication.SourceHandle = miniport_->handle;
    indication.StatusCode = 0x40041001;
    NdisMIndicateStatusEx(miniport_->handle, &indication);
    EXPECT_THAT(Messages(recorder), HasSubstr("header type 0x98 revision 1 size 64"));
    // An indication with a bad header is dropped before it is recorded, so the count does not
    // move.
    EXPECT_EQ(sim::ndis::IndicationCount(adapter_), before);
    // A link state without its record is recorded, but leaves the link alone.
    IndicateStatus(miniport_, NDIS_STATUS_LINK_STATE, {1, 2});
    EXPECT_THAT(Messages(recorder), HasSubstr("without a valid NDIS_LINK_STATE"));
    // Two bytes are too few for a link state, so the link stays as it was before the indication.
    EXPECT_EQ(sim::ndis::LinkState(adapter_).MediaConnectState, MediaConnectStateDisconnected);
}

TEST_F(RulesTest, GeneralAttributesBeforeRegistrationFailTheStart)
{
    // The miniport sets its general attributes before the registration attributes, and its
    // initialisation still reports success.
    Behave(u"ndis620").generalBeforeRegistration = true;
    Recorder recorder;
    Adapter* adapter = Plug();
    // A failed start still leaves an adapter object, which the test uses to look at the outcome.
    ASSERT_NE(adapter, nullptr);
    std::string messages = Messages(recorder);
    EXPECT_THAT(messages, HasSubstr("before its registration attributes"));
    // The attributes given too early do not count, so NDIS finds them missing at the end of the
    // initialisation. One mistake thus leads to two messages.
    EXPECT_THAT(messages, HasSubstr("succeeded without setting its general attributes"));
    EXPECT_EQ(sim::pnp::State(node_), sim::pnp::NodeState::Failed);
    // The registration attributes did arrive, so NDIS has a context to halt the miniport with.
    EXPECT_EQ(sim::ndis::Info(adapter).lastHaltAction, NdisHaltDeviceInitializationFailed);
}

TEST_F(RulesTest, InitialisationWithoutRegistrationAttributesIsRefused)
{
    Behave(u"ndis620").registrationAttributes = false;
    Recorder recorder;
    Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    // Success from the initialise handler is not enough: NDIS checks afterwards what was set, and
    // fails the start.
    EXPECT_THAT(Messages(recorder), HasSubstr("succeeded without setting its registration attributes"));
    EXPECT_EQ(sim::pnp::State(node_), sim::pnp::NodeState::Failed);
    // Without a context NDIS has no adapter to halt.
    EXPECT_EQ(sim::ndis::Info(adapter).haltCount, 0u);
}

TEST_F(RulesTest, AttributesOutsideInitialisationAreRefused)
{
    Start();
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration{};
    // The header is well formed, so that the time of the call is what gets it refused.
    registration.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                           NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1, sizeof registration};
    Recorder recorder;
    // The call takes a union of attribute records and tells them apart by the header, hence the
    // cast. The adapter is already running at this point.
    EXPECT_EQ(NdisMSetMiniportAttributes(miniport_->handle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&registration),
              NDIS_STATUS_FAILURE);
    EXPECT_THAT(Messages(recorder), HasSubstr("outside MiniportInitializeEx"));
}

} // namespace

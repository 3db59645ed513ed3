// Client ids per service (allocation, release, refusal, time-outs, malformed answers), the modem
// instance id with the MAC addresses, the data format, and the control service's indications.
#include "ctl_fixture.h"

#include "ndis/miniport/mpioc.h"

namespace ctltest
{
namespace
{

// ---- Client ids.

TEST_F(CtlTest, ClientIdsAreAllocatedAndReleasedPerService)
{
    MiniportAdapter* adapter = MakeAdapter();
    const UCHAR services[] = {1, 2, 3, 5, 0x0B, 0x1A};
    for (UCHAR service : services)
    {
        SCOPED_TRACE(int(service));
        // The last argument names the requester. Passing the adapter itself puts the id in its
        // table by service; a control record would receive it in its own slot.
        ASSERT_EQ(MPRPXCTL_AllocateClientId(adapter, service, adapter), STATUS_SUCCESS);
        UCHAR id = adapter->ClientId[service];
        EXPECT_NE(id, 0);
        EXPECT_TRUE(Control().IsClient(service, id));
        EXPECT_EQ(adapter->LastClientService, service);
    }
    // A second allocation of a held service sends nothing.
    size_t asked = ControlRequests(MpRpxCtlGetClientId);
    EXPECT_EQ(MPRPXCTL_AllocateClientId(adapter, 1, adapter), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ControlRequests(MpRpxCtlGetClientId), asked);

    for (UCHAR service : services)
    {
        SCOPED_TRACE(int(service));
        // Saved first, since the release zeroes the slot and the modem must still be asked about
        // the old id.
        UCHAR id = adapter->ClientId[service];
        // The allocations left this at the last service, 0x1A. Setting it to the service being
        // released makes the reset to 0 visible for each one.
        adapter->LastClientService = service;
        ASSERT_EQ(MPRPXCTL_ReleaseClientId(adapter, service, adapter), STATUS_SUCCESS);
        EXPECT_EQ(adapter->ClientId[service], 0);
        EXPECT_EQ(adapter->LastClientService, 0);
        EXPECT_FALSE(Control().IsClient(service, id));
    }
    size_t released = ControlRequests(MpRpxCtlReleaseClientId);
    EXPECT_EQ(MPRPXCTL_ReleaseClientId(adapter, 1, adapter), STATUS_UNSUCCESSFUL) << "nothing to release";
    EXPECT_EQ(ControlRequests(MpRpxCtlReleaseClientId), released);
    // Every exchange must have removed its transaction, including the calls that sent nothing.
    EXPECT_EQ(PendingCount(adapter), 0u);
}

// A control record of the control device as requester: its own slot, service type and events.
struct Record
{
    Record()
    {
        // Zeroing has to come before the events are initialised, or it would wipe them. It also
        // leaves ClientId at 0, which marks the slot as empty.
        RtlZeroMemory(&record, sizeof(record));
        KeInitializeEvent(&record.ClientIdEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&record.ReleaseEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&record.DataFormatEvent, NotificationEvent, FALSE);
    }
    ControlRecord record;
};

TEST_F(CtlTest, RecordsHoldTheirOwnClientIds)
{
    MiniportAdapter* adapter = MakeAdapter();
    Record a;
    Record b;
    ASSERT_EQ(MPRPXCTL_AllocateClientId(adapter, 5, &a.record), STATUS_SUCCESS);
    // The same service is allowed twice because the check for a held id looks at the requester's
    // slot, not at the adapter.
    ASSERT_EQ(MPRPXCTL_AllocateClientId(adapter, 5, &b.record), STATUS_SUCCESS);
    EXPECT_NE(a.record.ClientId, 0);
    EXPECT_NE(b.record.ClientId, a.record.ClientId);
    EXPECT_EQ(a.record.ServiceType, 5);
    EXPECT_EQ(adapter->ClientId[5], 0) << "the adapter's table is not the records'";
    EXPECT_EQ(adapter->LastClientService, 0);
    EXPECT_EQ(MPRPXCTL_AllocateClientId(adapter, 5, &a.record), STATUS_UNSUCCESSFUL) << "one id per record";

    // Service 0 is refused before anything is sent: the count is still 2, from the allocations for
    // a and b.
    Record control;
    EXPECT_EQ(MPRPXCTL_AllocateClientId(adapter, 0, &control.record), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ControlRequests(MpRpxCtlGetClientId), 2u);

    // A record whose service type no longer matches the released pair keeps its id.
    UCHAR id = b.record.ClientId;
    // The request is built from the service passed in and the record's id, so the modem does
    // release the pair. The answer then looks for a record with that service and id, finds 1
    // instead of 5, and clears nothing.
    b.record.ServiceType = 1;
    EXPECT_EQ(MPRPXCTL_ReleaseClientId(adapter, 5, &b.record), STATUS_SUCCESS);
    EXPECT_EQ(b.record.ClientId, id);
    EXPECT_FALSE(Control().IsClient(5, id));

    // With a matching pair both fields are cleared, so the record can be used for another service.
    ASSERT_EQ(MPRPXCTL_ReleaseClientId(adapter, 5, &a.record), STATUS_SUCCESS);
    EXPECT_EQ(a.record.ClientId, 0);
    EXPECT_EQ(a.record.ServiceType, 0);
}

// Runs the client-id tests against a modem that grants a single client per service, so the second
// request for a service is refused by the modem and not by the driver.
class OneClientPerService : public CtlTest
{
  protected:
    // Static because it runs while the base class is being constructed, before this object exists.
    static sim::modem::Profile Limited()
    {
        sim::modem::Profile p = sim::modem::BuiltInProfile();
        p.rpx.clientLimit = 1;
        return p;
    }
    OneClientPerService() : CtlTest(Limited()) {}
};

TEST_F(OneClientPerService, ARefusedIdAnswersButLeavesTheSlotEmpty)
{
    // Two adapters talk to the same modem, so the limit of one is used up across them, although
    // each has an empty slot of its own.
    MiniportAdapter* first = MakeAdapter({}, 4);
    MiniportAdapter* second = MakeAdapter({}, 5);
    ASSERT_EQ(MPRPXCTL_AllocateClientId(first, 1, first), STATUS_SUCCESS);
    EXPECT_NE(first->ClientId[1], 0);
    // The modem has none left: the exchange is answered, the caller finds the slot still 0.
    EXPECT_EQ(MPRPXCTL_AllocateClientId(second, 1, second), STATUS_SUCCESS);
    EXPECT_EQ(second->ClientId[1], 0);
    EXPECT_EQ(second->LastClientService, 0);
    // A service the modem does not offer is refused the same way.
    EXPECT_EQ(MPRPXCTL_AllocateClientId(first, 0x30, first), STATUS_SUCCESS);
    EXPECT_EQ(first->ClientId[0x30], 0);
}

TEST_F(CtlTest, ReleaseWithTheControlLinkDownSendsAndReturnsAtOnce)
{
    MiniportAdapter* adapter = MakeAdapter();
    ASSERT_EQ(MPRPXCTL_AllocateClientId(adapter, 2, adapter), STATUS_SUCCESS);
    UCHAR id = adapter->ClientId[2];
    // Set after the allocation, which needs a working link. The release below still sends its
    // request but does not wait for the answer.
    adapter->ControlLinkDown = 1;
    TransportOf(adapter)->SetAnswerMode(rpxtest::AnswerMode::Hold); // the answer comes after the drop
    LONGLONG before = Now();
    EXPECT_EQ(MPRPXCTL_ReleaseClientId(adapter, 2, adapter), STATUS_UNSUCCESSFUL);
    // Under one second shows that the usual three-second wait was skipped.
    EXPECT_LT(Now() - before, sim::clock::kSecond);
    EXPECT_EQ(ControlRequests(MpRpxCtlReleaseClientId), 1u);
    // The transaction is taken back before the call returns, which is why the late answer below
    // finds nobody to deliver to.
    EXPECT_EQ(PendingCount(adapter), 0u);
    TransportOf(adapter)->ReleaseHeld();
    Settle(adapter);
    EXPECT_EQ(adapter->ClientId[2], id) << "the answer found no transaction: the id stays";
    EXPECT_FALSE(Control().IsClient(2, id)) << "the modem did release it";
}

TEST_F(CtlTest, ReleaseOfASurpriseRemovedAdapterSendsNothing)
{
    MiniportAdapter* adapter = MakeAdapter();
    ASSERT_EQ(MPRPXCTL_AllocateClientId(adapter, 2, adapter), STATUS_SUCCESS);
    // Or-ing the flag in leaves the other state bits alone. Unlike a link that is down, this state
    // stops the request itself, so the modem keeps the client and the slot keeps its id.
    InterlockedOr(&adapter->StateFlags, kMpStateSurpriseRemoved);
    EXPECT_EQ(MPRPXCTL_ReleaseClientId(adapter, 2, adapter), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ControlRequests(MpRpxCtlReleaseClientId), 0u);
    EXPECT_NE(adapter->ClientId[2], 0);
}

TEST_F(CtlTest, ClientIdTimeOutAndLateGrant)
{
    MiniportAdapter* adapter = MakeAdapter();
    TransportOf(adapter)->SetAnswerMode(rpxtest::AnswerMode::Hold);
    LONGLONG before = Now();
    EXPECT_EQ(MPRPXCTL_AllocateClientId(adapter, 1, adapter), STATUS_UNSUCCESSFUL);
    LONGLONG elapsed = Now() - before;
    // One wait of three seconds and no repeat: a second attempt would take the time past the upper
    // bound.
    EXPECT_GE(elapsed, 3 * sim::clock::kSecond);
    EXPECT_LT(elapsed, 4 * sim::clock::kSecond);
    EXPECT_EQ(PendingCount(adapter), 0u);
    TransportOf(adapter)->ReleaseHeld();
    Settle(adapter);
    EXPECT_EQ(adapter->ClientId[1], 0) << "a grant after the time-out is not learned";
    // The two sides now disagree: the modem counts a client that the adapter does not know and so
    // cannot release by its id.
    EXPECT_EQ(Control().Clients(1).size(), 1u) << "the modem holds it";
}

TEST_F(CtlTest, IndicationWithATransactionIdTakesNoWaitersTransaction)
{
    MiniportAdapter* adapter = MakeAdapter();
    rpxtest::ModemTransport* t = TransportOf(adapter);
    t->SetAnswerMode(rpxtest::AnswerMode::Hold);
    // A value the call does not end with, so the check after the block shows that the thread
    // stored its result.
    NTSTATUS status = STATUS_PENDING;
    {
        // The allocation blocks until its answer comes, so it runs on a thread of its own while
        // this one plays the modem. The inner block ends the thread's lifetime before status is
        // read.
        sim::test::Thread caller([&] { status = MPRPXCTL_AllocateClientId(adapter, 3, adapter); });
        // The request must have gone out before its transaction id can be copied from the last
        // frame sent.
        ASSERT_TRUE(t->WaitUntil([&] { return t->HeldCount() == 1; }));
        UCHAR tid = t->Sent().back()[kMpRpxCtlTransactionOffset];
        // An invalid-client indication that carries the waiter's transaction id.
        t->Inject(ControlMessage(2, tid, 0x25, rpxtest::Tlv(1, {3, 9})));
        Settle(adapter);
        EXPECT_EQ(PendingCount(adapter), 1u);
        t->ReleaseHeld();
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_NE(adapter->ClientId[3], 0);
}

// Malformed client-id answers are dropped: the waiter times out and the slot stays empty.
struct MalformedGrant
{
    const char* name;
    // Built when the request arrives, because an answer has to carry that request's transaction
    // id; with any other id it would be dropped before its TLVs mattered.
    std::function<Bytes(UCHAR tid)> answer;
    // Tells a dropped answer from an accepted refusal: both leave the slot empty, but only the
    // first ends in a time-out.
    NTSTATUS status;
    UCHAR slot = 0; // the adapter's id afterwards
};

class MalformedClientIdAnswer : public CtlTest, public ::testing::WithParamInterface<MalformedGrant>
{
};

TEST_P(MalformedClientIdAnswer, LeavesTheSlotEmpty)
{
    const MalformedGrant& c = GetParam();
    // Set up before the allocation so that the scripted answer replaces the modem's own. The
    // parameter outlives the test body, so capturing it by reference is enough.
    Script(MpRpxCtlGetClientId, [&](UCHAR tid) { return c.answer(tid); });
    MiniportAdapter* adapter = MakeAdapter();
    EXPECT_EQ(MPRPXCTL_AllocateClientId(adapter, 1, adapter), c.status);
    EXPECT_EQ(adapter->ClientId[1], c.slot);
    EXPECT_EQ(PendingCount(adapter), 0u);
}

// TLV 1 holds the service and then the id, so the good row ends with 7 in the slot and proves that
// the script reaches the driver. The result TLV is required as well: without it even a complete id
// is dropped. A refusal needs no id TLV, because nothing is to be learned from it.
INSTANTIATE_TEST_SUITE_P(
    Answers, MalformedClientIdAnswer,
    ::testing::Values(
        MalformedGrant{"Good",
                       [](UCHAR t) { return ControlMessage(1, t, 0x22, Concat({ResultTlv(), rpxtest::Tlv(1, {1, 7})})); },
                       STATUS_SUCCESS, 7},
        MalformedGrant{"ShortClientIdTlv",
                       [](UCHAR t) { return ControlMessage(1, t, 0x22, Concat({ResultTlv(), rpxtest::Tlv(1, {1})})); },
                       STATUS_UNSUCCESSFUL},
        MalformedGrant{"ClientIdTlvPastTheArea",
                       [](UCHAR t)
                       {
                           Bytes tlv = rpxtest::Tlv(1, {1, 7});
                           // The length goes from 2 to 9 while the bytes stay, so the TLV claims
                           // to reach past the end of the message.
                           tlv[1] = 9;
                           return ControlMessage(1, t, 0x22, Concat({ResultTlv(), tlv}));
                       },
                       STATUS_UNSUCCESSFUL},
        MalformedGrant{"NoClientIdTlv", [](UCHAR t) { return ControlMessage(1, t, 0x22, ResultTlv()); },
                       STATUS_UNSUCCESSFUL},
        MalformedGrant{"NoResultTlv", [](UCHAR t) { return ControlMessage(1, t, 0x22, rpxtest::Tlv(1, {1, 7})); },
                       STATUS_UNSUCCESSFUL},
        MalformedGrant{"RefusedWithoutClientIdTlv", [](UCHAR t) { return ControlMessage(1, t, 0x22, ResultTlv(1, 2)); },
                       STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Modem instance id and MAC addresses.

class InstanceId : public CtlTest
{
  protected:
    // Gives the modem an instance base of 0x1200, whose high byte differs from the 0x00 in the
    // prepared MAC address, so a changed address shows at once.
    static sim::modem::Profile Based()
    {
        sim::modem::Profile p = sim::modem::BuiltInProfile();
        p.rpx.instanceIdBase = 0x1200;
        return p;
    }
    InstanceId() : CtlTest(Based()) {}
    // Prepares an adapter with index 5, second index 6 and one MAC address in both fields. The
    // peer address is not set here, so a test can see whether the driver wrote it.
    MiniportAdapter* Prepared(UCHAR instanceValid)
    {
        MiniportAdapter* adapter = MakeAdapter();
        adapter->AdapterIndex = 5;
        adapter->SecondAdapterIndex = 6;
        adapter->InstanceValid = instanceValid;
        const UCHAR mac[6] = {0x02, 0x56, 0x54, 0x00, 0x00, 0x05};
        memcpy(adapter->PermanentMacAddress, mac, 6);
        memcpy(adapter->CurrentMacAddress, mac, 6);
        return adapter;
    }
};

TEST_F(InstanceId, SetsTheMacAddressesWithoutAnInstanceNumber)
{
    MiniportAdapter* adapter = Prepared(0);
    ASSERT_EQ(MPRPXCTL_SetInstanceAndMac(adapter), STATUS_SUCCESS);
    // Base 0x1200 and index 5 give 0x1205. Its two bytes become the last two of both addresses,
    // 0x12 and 0x05, and the peer address ends in 0x12 and 0x06.
    EXPECT_EQ(adapter->ModemInstanceId, 0x1205u);
    const Bytes permanent = {0x02, 0x56, 0x54, 0x00, 0x12, 0x05};
    EXPECT_EQ(Bytes(adapter->PermanentMacAddress, adapter->PermanentMacAddress + 6), permanent);
    EXPECT_EQ(Bytes(adapter->CurrentMacAddress, adapter->CurrentMacAddress + 6), permanent);
    EXPECT_EQ(Bytes(adapter->PeerMacAddress, adapter->PeerMacAddress + 6),
              (Bytes{0x02, 0x56, 0x54, 0x00, 0x12, 0x06}));
    // The request carries the adapter's index as a single byte, and the modem combines it with its
    // base.
    EXPECT_EQ(Requests(0).back().messages.at(0).tlvs.at(0).value, (std::vector<uint8_t>{5}));
}

TEST_F(InstanceId, KeepsTheMacAddressesWithAnInstanceNumber)
{
    MiniportAdapter* adapter = Prepared(1);
    ASSERT_EQ(MPRPXCTL_SetInstanceAndMac(adapter), STATUS_SUCCESS);
    // The instance id is still asked for and kept; only the addresses are left alone.
    EXPECT_EQ(adapter->ModemInstanceId, 0x1205u);
    EXPECT_EQ(adapter->PermanentMacAddress[4], 0x00);
    EXPECT_EQ(adapter->PeerMacAddress[5], 0x00);
}

TEST_F(InstanceId, RefusalKeepsNoInstanceAndTheAddresses)
{
    Script(MpRpxCtlSetInstance, [](UCHAR t) { return ControlMessage(1, t, 0x20, ResultTlv(1, 3)); });
    MiniportAdapter* adapter = Prepared(0);
    // A refusal is an answer, so the call succeeds. Callers recognise it by the instance id, which
    // stays at the no-instance value.
    EXPECT_EQ(MPRPXCTL_SetInstanceAndMac(adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->ModemInstanceId, kMpNoModemInstance);
    EXPECT_EQ(adapter->PermanentMacAddress[4], 0x00);
}

TEST_F(InstanceId, TimeOutsRepeatAndFail)
{
    MiniportAdapter* adapter = Prepared(0);
    adapter->BringUpAttempts = 2;
    TransportOf(adapter)->SetAnswerMode(rpxtest::AnswerMode::Drop);
    LONGLONG before = Now();
    EXPECT_EQ(MPRPXCTL_SetInstanceAndMac(adapter), STATUS_UNSUCCESSFUL);
    // Two attempts of three seconds each, as BringUpAttempts allows, and one request for each of
    // them.
    EXPECT_GE(Now() - before, 6 * sim::clock::kSecond);
    EXPECT_EQ(ControlRequests(MpRpxCtlSetInstance), 2u);
    EXPECT_EQ(adapter->ModemInstanceId, kMpNoModemInstance);
}

// ---- Data format.

TEST_F(CtlTest, DataFormatGrantsWhatTheModemGrants)
{
    MiniportAdapter* adapter = MakeAdapter();
    adapter->QosWanted = 1;
    adapter->RawIpWanted = 1;
    adapter->VTMPEnableTLP = 1;
    adapter->VTMPEnableDLTLP = 1;
    adapter->DownlinkTlpNegotiable = 1;
    // Starts at 0 so that the change to 1 below is seen to come from the uplink grant.
    adapter->PerPacketSend = 0;
    ASSERT_EQ(MPRPXCTL_SetDataFormat(adapter, adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->QosHeaderGranted, 1);
    EXPECT_EQ(adapter->RawIpGranted, 1);
    EXPECT_EQ(adapter->TlpUplinkGranted, 1);
    EXPECT_EQ(adapter->PerPacketSend, 1u);
    EXPECT_EQ(adapter->TlpDownlinkGranted, 1);
    // The modem's view is compared too, so a driver that merely copied its own wishes into the
    // granted fields would fail here.
    sim::modem::rpx::DataFormat granted = Control().Granted();
    EXPECT_TRUE(granted.rawIp && granted.uplinkTlp && granted.downlinkTlp && granted.qosHeader);
}

// One scripted answer and the four fields it must leave behind. The result is separate from the
// TLVs because the two have independent effects.
struct FormatCase
{
    const char* name;
    Bytes tlvs; // after the result TLV
    USHORT result;
    UCHAR qosHeader;
    UCHAR ipMode;
    UCHAR uplinkTlp;
    UCHAR downlinkTlp;
};

class DataFormatAnswer : public CtlTest, public ::testing::WithParamInterface<FormatCase>
{
};

TEST_P(DataFormatAnswer, IsAppliedTlvByTlv)
{
    const FormatCase& c = GetParam();
    Script(MpRpxCtlSetDataFormat,
           [&](UCHAR t) { return ControlMessage(1, t, 0x26, Concat({ResultTlv(c.result, c.result), c.tlvs})); });
    MiniportAdapter* adapter = MakeAdapter();
    adapter->QosWanted = 1;
    adapter->RawIpWanted = 1;
    // The IP mode starts from a known 0, so rows without a usable link TLV show that it was left
    // there.
    adapter->RawIpGranted = 0;
    EXPECT_EQ(MPRPXCTL_SetDataFormat(adapter, adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->QosHeaderGranted, c.qosHeader);
    EXPECT_EQ(adapter->RawIpGranted, c.ipMode);
    EXPECT_EQ(adapter->TlpUplinkGranted, c.uplinkTlp);
    EXPECT_EQ(adapter->TlpDownlinkGranted, c.downlinkTlp);
}

// The QoS header follows the result: with 0 it is granted even without TLV 0x12, and an error
// withdraws it. The TLP TLVs count in either case, and only for the value 1. Link value 2 turns
// raw IP on and 1 leaves it off. A link TLV of one byte is skipped and the next TLV is still read,
// while a TLV running past the end is not read.
INSTANTIATE_TEST_SUITE_P(
    Answers, DataFormatAnswer,
    ::testing::Values(
        FormatCase{"ResultOnly", {}, 0, 1, 0, 0, 0},
        FormatCase{"QosRefusedByTlv", rpxtest::Tlv(0x12, {0}), 0, 0, 0, 0, 0},
        FormatCase{"Everything",
                   Concat({rpxtest::Tlv(0x10, {2, 0}), rpxtest::Tlv(0x11, {1}), rpxtest::Tlv(0x12, {1}),
                           rpxtest::Tlv(0x13, {1})}),
                   0, 1, 1, 1, 1},
        FormatCase{"EthernetLink", rpxtest::Tlv(0x10, {1, 0}), 0, 1, 0, 0, 0},
        FormatCase{"ErrorResultStillAppliesItsTlvs", Concat({rpxtest::Tlv(0x11, {1}), rpxtest::Tlv(0x13, {1})}), 1,
                   0, 0, 1, 1},
        FormatCase{"OtherValuesChangeNothing", Concat({rpxtest::Tlv(0x11, {7}), rpxtest::Tlv(0x13, {9})}), 0, 1, 0,
                   0, 0},
        FormatCase{"ShortLinkTlvIgnored", Concat({rpxtest::Tlv(0x10, {2}), rpxtest::Tlv(0x11, {1})}), 0, 1, 0, 1,
                   0},
        FormatCase{"TruncatedLastTlvIsNotRead",
                   Concat({rpxtest::Tlv(0x11, {1}), Bytes{0x13, 0x05, 0x00, 0x01}}), 0, 1, 0, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CtlTest, DataFormatTimeOutClearsTheQosHeader)
{
    MiniportAdapter* adapter = MakeAdapter();
    // Left over from an earlier grant, as it were. Without an answer it must not stay set, or
    // packets would go on being treated as having that header.
    adapter->QosHeaderGranted = 1;
    TransportOf(adapter)->SetAnswerMode(rpxtest::AnswerMode::Drop);
    EXPECT_EQ(MPRPXCTL_SetDataFormat(adapter, adapter), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->QosHeaderGranted, 0);
    EXPECT_EQ(PendingCount(adapter), 0u);
}

// ---- Indications.

TEST_F(CtlTest, RevokedIdLeavesItsSlotOnly)
{
    MiniportAdapter* adapter = MakeAdapter();
    ASSERT_EQ(MPRPXCTL_AllocateClientId(adapter, 1, adapter), STATUS_SUCCESS);
    ASSERT_EQ(MPRPXCTL_AllocateClientId(adapter, 2, adapter), STATUS_SUCCESS);
    UCHAR data = adapter->ClientId[1];
    UCHAR device = adapter->ClientId[2];
    // The second allocation left 2 here; with 1 the byte belongs to the revoked service and its
    // reset can be seen.
    adapter->LastClientService = 1;
    // The modem's indications reach the driver through the transport like its answers.
    Control().Revoke(1, data);
    // Revoking changes only the modem's own list, so the indication has to be injected separately.
    TransportOf(adapter)->Inject(ControlMessage(2, 0, 0x24, rpxtest::Tlv(1, {1, data})));
    Settle(adapter);
    EXPECT_EQ(adapter->ClientId[1], 0);
    EXPECT_EQ(adapter->LastClientService, 0) << "the service byte of a revoked id does not stay behind";
    EXPECT_EQ(adapter->ClientId[2], device);

    // A revocation naming an id the adapter does not hold, and a short one, change nothing.
    rpxtest::ModemTransport* t = TransportOf(adapter);
    t->Inject(ControlMessage(2, 0, 0x24, rpxtest::Tlv(1, {2, (UCHAR)(device + 1)})));
    t->Inject(ControlMessage(2, 0, 0x24, rpxtest::Tlv(1, {2})));
    // This names the pair the adapter does hold, yet the slot stays: only message 0x24 revokes,
    // not 0x25.
    t->Inject(ControlMessage(2, 0, 0x25, rpxtest::Tlv(1, {2, device})));
    Settle(adapter);
    EXPECT_EQ(adapter->ClientId[2], device);
}

TEST_F(CtlTest, RevokedIdOfARecordLeavesItsServiceType)
{
    MiniportAdapter* adapter = MakeAdapter();
    Record client;
    // Connects the record with the adapter that receives the indication. Unlike an answer, an
    // indication has no waiting requester, so the record must be found through the global list.
    client.record.Owner = adapter;
    ASSERT_EQ(MPRPXCTL_AllocateClientId(adapter, 5, &client.record), STATUS_SUCCESS);
    UCHAR id = client.record.ClientId;
    ASSERT_NE(id, 0);
    KIRQL irql;
    // The list is shared with the driver's message handling, so linking and unlinking take its
    // lock.
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    InsertTailList(&g_Mp.ControlRecordList, &client.record.Link);
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);

    TransportOf(adapter)->Inject(ControlMessage(2, 0, 0x24, rpxtest::Tlv(1, {5, id})));
    Settle(adapter);
    EXPECT_EQ(client.record.ClientId, 0);
    // A revocation clears only the id, where a release sets the service type to 0 as well.
    EXPECT_EQ(client.record.ServiceType, 5) << "record lookups still know what the record serves";

    // The record lives on this stack frame and must leave the list before the test returns. The
    // checks above use EXPECT for that reason: an ASSERT would return early and leave a dangling
    // link.
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    RemoveEntryList(&client.record.Link);
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
}

TEST_F(CtlTest, RestartMakesTheDeviceBringRpxUpAgain)
{
    MiniportAdapter* adapter = MakeAdapter();
    ASSERT_EQ(MPRPXCTL_AllocateClientId(adapter, 1, adapter), STATUS_SUCCESS);
    // The restart indication must clear this itself, because it proves that the modem can be
    // reached again.
    adapter->ControlLinkDown = 1;
    Control().Restart();
    TransportOf(adapter)->Inject(ControlMessage(2, 0, 0x27, {}));
    Settle(adapter);
    EXPECT_EQ(adapter->ControlLinkDown, 0);
    EXPECT_EQ(adapter->ReinitRequestCount, 1);
    EXPECT_FALSE(Control().IsClient(1, adapter->ClientId[1])) << "the modem forgot its ids";
}

TEST_F(CtlTest, RestartSeenByAMuxSiblingOnlyClearsItsLinkDown)
{
    MiniportAdapter* base = MakeAdapter({}, 4);
    // Both adapters are put in one mux group, with 4 as the base's own number and 0x80 as the
    // sibling's.
    SetMux(base, 4, 4, 0x99);
    MiniportAdapter* sibling = MakeAdapter({}, 0x80);
    SetMux(sibling, 0x80, 4, 0x99);
    sibling->ControlLinkDown = 1;
    // Handed straight to the handler, so the sibling alone sees the message. It clears its own
    // flag but asks for no new start, since a restart seen on several adapters would otherwise be
    // acted on several times.
    MPRPXCTL_HandleMessage(sibling, ControlMessage(2, 0, 0x27, {}).data(), 12);
    EXPECT_EQ(sibling->ControlLinkDown, 0);
    EXPECT_EQ(sibling->ReinitRequestCount, 0);
    EXPECT_EQ(base->ReinitRequestCount, 0);
    // The same message on the base adapter requests the new start for the whole group, once for
    // each member.
    MPRPXCTL_HandleMessage(base, ControlMessage(2, 0, 0x27, {}).data(), 12);
    EXPECT_EQ(sibling->ReinitRequestCount, 1);
    EXPECT_EQ(base->ReinitRequestCount, 1);
}

} // namespace
} // namespace ctltest

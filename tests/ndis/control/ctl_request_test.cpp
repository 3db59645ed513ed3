// The control-service requests byte by byte, and what sending one does when it cannot go out:
// a refused control-service version, a gone device, an exhausted pool, a failed send, no owner.
#include "ctl_fixture.h"

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace ctltest
{
namespace
{

// Calls the request builders directly and compares their bytes with ControlMessage, then drives
// MPRPXCTL_SendRequest into its failure paths. The adapters come from Quiet, so a transaction that
// was sent stays on the pending list until the send fails or the test takes it off. Each refusal
// is judged by three things together: the returned status, the transport's sent count and the
// adapter's pending count. Where the send itself must fail or stay open, the test replaces the
// transport's device-control dispatch entry with RefuseSend or HoldSend, and held IRPs are
// collected in HeldSends for the test to complete.
class CtlRequestTest : public CtlTest
{
  protected:
    MiniportAdapter* Quiet()
    {
        rpxtest::AdapterSetup setup;
        setup.startPump = false;
        return MakeAdapter(setup);
    }
};

struct BuildCase
{
    const char* name;
    // Takes the adapter, the length (in and out) and the transaction id (out). Builders that need
    // more arguments, such as a service or client id, are wrapped in a lambda.
    std::function<PUCHAR(MiniportAdapter*, PULONG, PUCHAR)> build;
    // May be null; the loop checks it before calling.
    std::function<void(MiniportAdapter*)> prepare;
    Bytes tlvs; // expected TLV area
    USHORT messageId;
};

TEST_F(CtlRequestTest, EachRequestIsBuiltByteForByte)
{
    // Each TLV is a type byte, a 16-bit little-endian length and the value. SetInstance has
    // adapter index 0x103 and expects the single value byte 0x03, so just the low byte of the
    // index goes out.
    const std::vector<BuildCase> cases = {
        {"SetInstance", MPRPXCTL_BuildSetInstanceId, [](MiniportAdapter* a) { a->AdapterIndex = 0x103; },
         {0x01, 0x01, 0x00, 0x03}, 0x20},
        {"GetVersionInfo", MPRPXCTL_BuildGetVersionInfo, nullptr, {0x01, 0x01, 0x00, 0xFF}, 0x21},
        {"GetClientId", [](MiniportAdapter* a, PULONG l, PUCHAR t) { return MPRPXCTL_BuildGetClientId(a, l, t, 0x0B); },
         nullptr, {0x01, 0x01, 0x00, 0x0B}, 0x22},
        {"ReleaseClientId",
         [](MiniportAdapter* a, PULONG l, PUCHAR t) { return MPRPXCTL_BuildReleaseClientId(a, l, t, 0x05, 0x07); },
         nullptr, {0x01, 0x02, 0x00, 0x05, 0x07}, 0x23},
        {"SetDataFormatPlain", MPRPXCTL_BuildSetDataFormat, nullptr, {0x01, 0x01, 0x00, 0x00}, 0x26},
        {"SetDataFormatQosRawIp", MPRPXCTL_BuildSetDataFormat,
         [](MiniportAdapter* a)
         {
             // With both flags set the first TLV's value turns from 0 to 1 and a two-byte TLV 0x10
             // holding 0x0003 follows it.
             a->QosWanted = 1;
             a->RawIpWanted = 1;
         },
         {0x01, 0x01, 0x00, 0x01, 0x10, 0x02, 0x00, 0x03, 0x00}, 0x26},
        {"SetDataFormatUplinkTlp", MPRPXCTL_BuildSetDataFormat, [](MiniportAdapter* a) { a->VTMPEnableTLP = 1; },
         {0x01, 0x01, 0x00, 0x00, 0x11, 0x01, 0x00, 0x01}, 0x26},
        {"SetDataFormatDownlinkTlpNeedsNegotiable", MPRPXCTL_BuildSetDataFormat,
         [](MiniportAdapter* a) { a->VTMPEnableDLTLP = 1; }, {0x01, 0x01, 0x00, 0x00}, 0x26},
        {"SetDataFormatEverything", MPRPXCTL_BuildSetDataFormat,
         [](MiniportAdapter* a)
         {
             // TLV 0x13 is expected here because DownlinkTlpNegotiable is set as well; the case
             // above sets VTMPEnableDLTLP alone and must not produce it. The TLVs come in
             // ascending type order and take 4 + 5 + 4 + 4 = 17 bytes.
             a->QosWanted = 1;
             a->RawIpWanted = 1;
             a->VTMPEnableTLP = 1;
             a->VTMPEnableDLTLP = 1;
             a->DownlinkTlpNegotiable = 1;
         },
         {0x01, 0x01, 0x00, 0x01, 0x10, 0x02, 0x00, 0x03, 0x00, 0x11, 0x01, 0x00, 0x01, 0x13, 0x01, 0x00, 0x01}, 0x26},
        {"Sync", MPRPXCTL_BuildSync, nullptr, {}, 0x27},
    };
    for (const BuildCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new adapter for each case keeps the flags set by one prepare out of the next.
        MiniportAdapter* adapter = Quiet();
        if (c.prepare)
            c.prepare(adapter);
        // Both grants start at 1 so that their clearing by the data format builder can be seen.
        adapter->TlpUplinkGranted = 1;
        adapter->TlpDownlinkGranted = 1;
        // Goes in as the envelope size and comes back as the size of the whole message: 12 for
        // Sync, which has no TLVs, and 16 for GetVersionInfo with its four TLV bytes.
        ULONG length = kMpRpxCtlEnvelopeSize;
        UCHAR tid = 0;
        PUCHAR message = c.build(adapter, &length, &tid);
        ASSERT_NE(message, nullptr);
        // The id is whatever the builder handed out, so the expected bytes do not depend on where
        // the counter starts.
        Bytes expected = ControlMessage(0, tid, c.messageId, c.tlvs);
        expected[3] = 0x00; // the host's envelope flags
        EXPECT_EQ(length, expected.size());
        EXPECT_EQ(Bytes(message, message + length), expected);
        EXPECT_NE(tid, 0);
        if (c.messageId == MpRpxCtlSetDataFormat)
        {
            EXPECT_EQ(adapter->TlpUplinkGranted, 0) << "building the data format clears the TLP grants";
            EXPECT_EQ(adapter->TlpDownlinkGranted, 0);
        }
        // A built message belongs to the caller, which has to free it when it is not sent.
        MPRPXCTL_FreeMessage(message);
    }
}

TEST_F(CtlRequestTest, TransactionIdsSkipZeroAcrossTheWrap)
{
    MiniportAdapter* adapter = Quiet();
    // The first id is the counter plus one, 0xFF. The next step would give 0 in one byte, so it is
    // passed over for 0x01, and 0x02 follows.
    adapter->ControlTransactionCounter = 0xFE;
    std::vector<UCHAR> ids;
    for (int i = 0; i < 3; ++i)
    {
        ULONG length = kMpRpxCtlEnvelopeSize;
        UCHAR tid = 0;
        PUCHAR message = MPRPXCTL_BuildSync(adapter, &length, &tid);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message[kMpRpxCtlTransactionOffset], tid);
        ids.push_back(tid);
        MPRPXCTL_FreeMessage(message);
    }
    EXPECT_EQ(ids, (std::vector<UCHAR>{0xFF, 0x01, 0x02}));
}

TEST_F(CtlRequestTest, RefusalsSendNothingAndKeepNothing)
{
    struct Case
    {
        const char* name;
        std::function<void(MiniportAdapter*)> prepare;
        NTSTATUS status;
    };
    // Each case stops the send at a different point: the version check, the device check, the
    // message, the transaction and the IRP. A missing IRP is reported as STATUS_UNSUCCESSFUL,
    // unlike the two pool failures before it.
    const std::vector<Case> cases = {
        {"ControlServiceTwo", [](MiniportAdapter* a) { a->ServiceVersion[0] = {2, 0, 0, 0}; }, STATUS_UNSUCCESSFUL},
        {"DeviceGone",
         [](MiniportAdapter* a) { UsbExtension(a->TransportDevice)->ReadStatus = STATUS_DEVICE_NOT_CONNECTED; },
         NDIS_STATUS_ADAPTER_REMOVED},
        {"NoMemoryForTheMessage",
         [](MiniportAdapter*) { sim::verifier::FailAllocationsWithTag(kMpTagGeneral, 1); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"NoMemoryForTheTransaction",
         [](MiniportAdapter*)
         { sim::verifier::FailAllocationsOfSize(sizeof(PendingControlTransaction), 1); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"NoIrp", [](MiniportAdapter*) { sim::verifier::FailAllocationsWithTag(sim::pool::MakeTag("Irp "), 1); },
         STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* adapter = Quiet();
        size_t sentBefore = TransportOf(adapter)->SentCount();
        c.prepare(adapter);
        UCHAR tid = 0xAA;
        EXPECT_EQ(MPRPXCTL_SendRequest(adapter, 0, 0, MpRpxCtlSync, &tid, adapter), c.status);
        // Cleared before the next case, whose adapter has to be created with allocations working.
        sim::verifier::ClearAllocationFailures();
        EXPECT_EQ(TransportOf(adapter)->SentCount(), sentBefore);
        EXPECT_EQ(PendingCount(adapter), 0u);
    }
}

// The transport device refuses every control send with this status.
NTSTATUS RefuseSend(PDEVICE_OBJECT, PIRP irp)
{
    // The IRP is completed before the return, so its status and the returned status have to agree.
    irp->IoStatus.Status = STATUS_DEVICE_NOT_READY;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_NOT_READY;
}

// The transport device keeps control sends pending; the test completes them.
std::vector<PIRP>& HeldSends()
{
    // Outlives a single test, so a test using it clears it first.
    static std::vector<PIRP> held;
    return held;
}

// Leaves the IRP with the test, which must complete it later. Marking it pending and returning
// STATUS_PENDING belong together: a driver may not do one without the other.
NTSTATUS HoldSend(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    HeldSends().push_back(irp);
    return STATUS_PENDING;
}

TEST_F(CtlRequestTest, FailedSendTakesItsTransactionAlong)
{
    MiniportAdapter* adapter = Quiet();
    UsbExtension(adapter->TransportDevice)->DispatchTable.Major[IRP_MJ_DEVICE_CONTROL] = RefuseSend;
    UCHAR tid = 0;
    EXPECT_EQ(MPRPXCTL_SendRequest(adapter, 0, 0, MpRpxCtlGetVersionInfo, &tid, adapter), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(PendingCount(adapter), 0u) << "message, IRP and transaction are gone";

    // An exchange whose send fails returns at once, without waiting for its time-out.
    LONGLONG before = Now();
    EXPECT_EQ(MPRPXCTL_GetVersionInfo(adapter, 0), STATUS_UNSUCCESSFUL);
    EXPECT_LT(Now() - before, sim::clock::kSecond);
}

TEST_F(CtlRequestTest, MuxSiblingWithoutOwnerCompletesItsSendAtOnce)
{
    MiniportAdapter* adapter = Quiet();
    // Sends of a mux interface go out through the adapter of its base interface, here 4 under
    // device key 0x77.
    SetMux(adapter, 0x80, 4, 0x77); // a mux interface whose base interface has no adapter
    UCHAR tid = 0;
    EXPECT_EQ(MPRPXCTL_SendRequest(adapter, 0, 0, MpRpxCtlSync, &tid, adapter), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(PendingCount(adapter), 0u);
    EXPECT_EQ(TransportOf(adapter)->SentCount(), 0u);
}

TEST_F(CtlRequestTest, CompletedSendIrpNoLongerIdentifiesItsTransaction)
{
    MiniportAdapter* adapter = Quiet();
    UsbExtension(adapter->TransportDevice)->DispatchTable.Major[IRP_MJ_DEVICE_CONTROL] = HoldSend;
    HeldSends().clear();
    UCHAR first = 0;
    ASSERT_EQ(MPRPXCTL_SendRequest(adapter, 0, 0, MpRpxCtlSync, &first, adapter), STATUS_SUCCESS);
    ASSERT_EQ(HeldSends().size(), 1u);
    PIRP irp = HeldSends()[0];
    {
        PendingControlTransaction* t =
            CONTAINING_RECORD(adapter->PendingControlTransactions.Flink, PendingControlTransaction, Link);
        EXPECT_EQ(t->SendIrp, irp) << "while the IRP is out the transaction names it";
    }
    // Success means that the request went out, not that it was answered, so the transaction has to
    // stay pending.
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);

    // The IRP is freed; a later IRP at the same address must not find the waiting transaction.
    ASSERT_EQ(PendingCount(adapter), 1u);
    PendingControlTransaction* t =
        CONTAINING_RECORD(adapter->PendingControlTransactions.Flink, PendingControlTransaction, Link);
    EXPECT_EQ(t->SendIrp, nullptr);
    MiniportAdapter* holder = nullptr;
    // An id of 0 with an IRP looks the transaction up by IRP. Even without a match, holder is set
    // to the adapter that was asked.
    EXPECT_EQ(MPRPXCTL_TakePendingRequest(adapter, 0, irp, &holder), nullptr);
    EXPECT_EQ(holder, adapter);

    // A second send that fails while pending takes only its own transaction.
    UCHAR second = 0;
    ASSERT_EQ(MPRPXCTL_SendRequest(adapter, 0, 0, MpRpxCtlSync, &second, adapter), STATUS_SUCCESS);
    ASSERT_EQ(HeldSends().size(), 2u);
    // MPRPXCTL_SendRequest has already returned success for this send, so its completion has to
    // remove the transaction.
    HeldSends()[1]->IoStatus.Status = STATUS_DEVICE_NOT_READY;
    IoCompleteRequest(HeldSends()[1], IO_NO_INCREMENT);
    // The second id is already gone, so dropping it fails; the first one was left alone and can
    // still be dropped.
    EXPECT_EQ(MPRPXCTL_DropPendingRequest(adapter, second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(MPRPXCTL_DropPendingRequest(adapter, first), STATUS_SUCCESS);
}

} // namespace
} // namespace ctltest

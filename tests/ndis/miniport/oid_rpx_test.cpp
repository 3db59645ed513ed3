// OIDs the OID layer hands to the control plane: a WWAN OID answered by the indication that carries
// its request id and handle, a general OID that pends until its chain ends, the refusals of the
// RPX path, cancel and abort racing the modem's answer (each request completes exactly once), and
// the ready-info indication.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ndis/control/mpreq.h"
#include "oid_fixture.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"
#include "sim/modem/faults.h"

namespace oidtest
{
namespace
{

// Several tests steer one request through its pending state. The fixture holds the modem's
// answers, starts a link-state query on a machine thread, waits on the adapter's counters and
// later releases the answers so that the request's chain can end. Driver state is read straight
// from mp_: the counters with interlocked reads, the record lists under OidRecordLock. Pool blocks
// counted by tag show which entries and buffer copies are still alive.
class OidRpxTest : public OidTest
{
  protected:
    // Holds the modem's answers until ReleaseAnswers.
    void HoldAnswers()
    {
        sim::modem::ResponseFault hold;
        hold.action = sim::modem::ResponseAction::Hold;
        hold.count = 0;
        Modem().usb().AddFault(hold);
    }
    void ReleaseAnswers()
    {
        // The fault goes first. If the held responses were let go while it still stood, an answer
        // to a later step of the same chain would be caught again and the request would stay
        // pending.
        Modem().usb().ClearFaults();
        Modem().usb().ReleaseHeldResponses();
    }
    // A count the driver changes with interlocked operations.
    static LONG Count(volatile LONG& value) { return InterlockedCompareExchange(&value, 0, 0); }
    // Waits (simulated time) until the adapter holds no OID record and no pending request.
    bool WaitForIdleRecords()
    {
        // Gives up after 100 rounds of 50 ms, five seconds of simulated time. Both counts matter:
        // a cancelled request leaves PendingOidCount at once, while its record stays in use until
        // the modem's late answer ends the chain.
        for (int i = 0; i < 100; ++i)
        {
            if (Count(mp_->OidRecordsInUse) == 0 && Count(mp_->PendingOidCount) == 0)
                return true;
            initest::SleepFor(50 * sim::clock::kMillisecond);
        }
        return false;
    }
    bool WaitUntilPending(LONG count)
    {
        // Up to 100 rounds of 10 ms, one simulated second. The count must match exactly, so a
        // request left over from earlier would make the wait fail instead of passing for the new
        // one.
        for (int i = 0; i < 100; ++i)
        {
            if (Count(mp_->PendingOidCount) == count)
                return true;
            initest::SleepFor(10 * sim::clock::kMillisecond);
        }
        return false;
    }
    sim::ndis::OidRequest LinkStateQuery()
    {
        sim::ndis::OidRequest request;
        request.oid = OID_GEN_LINK_STATE;
        // The buffer is exactly as large as the answer, so a successful query fills it completely.
        // StartHeldLinkState overrides the length to test other sizes.
        request.bufferLength = sizeof(NDIS_LINK_STATE);
        return request;
    }
    // A link-state query pending at the adapter while the modem's answers are held.
    sim::ndis::OidTicket StartHeldLinkState(ULONG bufferLength = sizeof(NDIS_LINK_STATE))
    {
        // The adapter has to be idle first, because the wait below takes a pending count of 1 as
        // proof that this very request is pending. The hold must also be in place before the
        // start, or the answer could complete the request before the test looks at it.
        EXPECT_TRUE(WaitForIdleRecords());
        HoldAnswers();
        sim::ndis::OidRequest request = LinkStateQuery();
        request.bufferLength = bufferLength;
        sim::ndis::OidTicket ticket = StartOid(request);
        // ASSERT_TRUE can't be used in a function that returns a value, so a failure here doesn't
        // stop the test. That is why callers assert the pending count again before they rely on
        // it.
        EXPECT_TRUE(WaitUntilPending(1));
        return ticket;
    }
    // The parameter is a reference to an array of five characters, four for the tag and one for
    // the terminator, so a tag of another length doesn't compile.
    static ULONG64 Blocks(const char (&tag)[5]) { return sim::pool::OutstandingByTag(sim::pool::MakeTag(tag)).blocks; }
    // The in-use record of an OID, or nullptr.
    OidRequestRecord* InUseRecord(NDIS_OID oid)
    {
        // The pointer is returned after the lock is dropped, so it is only good while the
        // request's chain is held back and the record can't be recycled. If several records carry
        // the OID, the last one in the list is returned.
        OidRequestRecord* record = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&mp_->OidRecordLock, &irql);
        for (PLIST_ENTRY l = mp_->OidRecordInUseList.Flink; l != &mp_->OidRecordInUseList; l = l->Flink)
            if (CONTAINING_RECORD(l, OidRequestRecord, Link)->ChainOid == oid)
                record = CONTAINING_RECORD(l, OidRequestRecord, Link);
        KeReleaseSpinLock(&mp_->OidRecordLock, irql);
        return record;
    }
    sim::ndis::OidTicket StartOid(const sim::ndis::OidRequest& request)
    {
        sim::ndis::OidTicket ticket;
        // The lambda fills a local through a reference, so it has to finish before this function
        // returns. Wait and Cancel use the same pattern.
        initest::OnMachineThread([&] { ticket = sim::ndis::StartOid(adapter_, request); });
        return ticket;
    }
    sim::ndis::OidResult Wait(const sim::ndis::OidTicket& ticket)
    {
        sim::ndis::OidResult result;
        // The wait is bounded by kOidWait, so a result can come back without a completion. Tests
        // therefore assert completed before they look at the status.
        initest::OnMachineThread([&] { result = sim::ndis::WaitOid(ticket, kOidWait); });
        return result;
    }
    bool Cancel(const sim::ndis::OidTicket& ticket)
    {
        bool cancelled = false;
        initest::OnMachineThread([&] { cancelled = sim::ndis::CancelOid(ticket); });
        return cancelled;
    }
    size_t FreeRecords()
    {
        // Walks the list under the lock because the driver moves records between the free and
        // in-use lists. Comparing the count before and after a test shows a record that was lost
        // on the way.
        size_t n = 0;
        KIRQL irql;
        KeAcquireSpinLock(&mp_->OidRecordLock, &irql);
        for (PLIST_ENTRY l = mp_->OidRecordFreeList.Flink; l != &mp_->OidRecordFreeList; l = l->Flink)
            ++n;
        KeReleaseSpinLock(&mp_->OidRecordLock, irql);
        return n;
    }
};

TEST_F(OidRpxTest, WwanOidEndsWithTheIndicationCarryingItsRequestId)
{
    // The free count is a baseline for the end of the test, so no record may still be out when it
    // is taken.
    ASSERT_TRUE(WaitForIdleRecords());
    size_t free = FreeRecords();
    sim::ndis::OidRequest request;
    request.oid = OID_WWAN_READY_INFO;
    // Four bytes are enough because the ready info doesn't come back in this buffer. It arrives in
    // the buffer of the status indication.
    request.bufferLength = 4;
    sim::ndis::WwanResult result;
    initest::OnMachineThread(
        [&] { result = sim::ndis::WwanOid(adapter_, request, NDIS_STATUS_WWAN_READY_INFO, kOidWait); });
    ASSERT_TRUE(result.oid.completed);
    // The request itself ends at once with this status, which promises an indication. The caller
    // pairs the two by request id and by handle, so both are compared with the values of the
    // finished request.
    EXPECT_EQ(result.oid.status, NDIS_STATUS_INDICATION_REQUIRED);
    EXPECT_TRUE(result.oid.synchronous);
    ASSERT_TRUE(result.indication.has_value());
    EXPECT_EQ(result.indication->requestId, result.oid.requestId);
    EXPECT_NE(result.indication->requestId, nullptr);
    EXPECT_EQ(result.indication->destinationHandle, result.oid.requestHandle);
    EXPECT_EQ(result.indication->sourceHandle, sim::ndis::Info(adapter_).miniportHandle);
    // Guards the next line, which reads the first byte. That byte is the Type field of the NDIS
    // object header at the start of the structure.
    ASSERT_GE(result.indication->buffer.size(), 4u);
    EXPECT_EQ(result.indication->buffer[0], NDIS_OBJECT_TYPE_DEFAULT);

    // Nothing was left pending for a request NDIS already has back, and the record is free again.
    EXPECT_EQ(Count(mp_->PendingOidCount), 0);
    // The record may go back a moment after the indication was seen, so the free list is counted
    // only after this wait.
    EXPECT_TRUE(WaitForIdleRecords());
    EXPECT_EQ(FreeRecords(), free);
    EXPECT_EQ(Blocks("XOID"), 0u);
    EXPECT_EQ(Blocks("OID2"), 0u);
}

TEST_F(OidRpxTest, GeneralOidPendsUntilItsChainEnds)
{
    sim::ndis::OidTicket ticket = StartHeldLinkState();
    ASSERT_EQ(Count(mp_->PendingOidCount), 1);
    // Peek looks at the ticket without waiting, so this shows that nothing has completed the
    // request while the answers are held.
    EXPECT_FALSE(sim::ndis::Peek(ticket).completed);
    // One XOID block is the entry of the pending request, and one OID2 block is the buffer copy
    // made for a query. Both must be gone once the chain has ended.
    EXPECT_EQ(Blocks("XOID"), 1u);
    EXPECT_EQ(Blocks("OID2"), 1u);

    ReleaseAnswers();
    sim::ndis::OidResult result = Wait(ticket);
    ASSERT_TRUE(result.completed);
    // NDIS got the result through a later completion call and not as the return value of the
    // request handler. For the same reason the final status may not be NDIS_STATUS_PENDING, which
    // only means that a completion will follow.
    EXPECT_FALSE(result.synchronous);
    EXPECT_NE(result.status, NDIS_STATUS_PENDING);
    // The final status is left open here, so the byte count only has an upper bound. The table in
    // the next test fixes exact values.
    EXPECT_LE(result.bytesWritten, sizeof(NDIS_LINK_STATE));
    EXPECT_EQ(result.data.size(), result.bytesWritten);
    EXPECT_TRUE(WaitForIdleRecords());
    EXPECT_EQ(Blocks("XOID"), 0u);
    EXPECT_EQ(Blocks("OID2"), 0u);
}

// The channel-rates handler builds the link state in the record; the request gets it at completion,
// as far as its buffer holds it.
TEST_F(OidRpxTest, TheRecordsAnswerIsCopiedIntoTheRequestAtCompletion)
{
    struct Case
    {
        ULONG bufferLength;
        NDIS_STATUS status;
        ULONG bytesWritten;
        ULONG bytesNeeded;
    };
    // The cases are a buffer with room to spare, one that fits exactly and one that is too small.
    // With 16 bytes nothing is copied in part: 0 bytes are written and the full structure size is
    // reported as needed. The larger buffer still gets only sizeof(NDIS_LINK_STATE) bytes.
    const Case cases[] = {
        {64, NDIS_STATUS_SUCCESS, sizeof(NDIS_LINK_STATE), 0},
        {sizeof(NDIS_LINK_STATE), NDIS_STATUS_SUCCESS, sizeof(NDIS_LINK_STATE), 0},
        {16, NDIS_STATUS_BUFFER_TOO_SHORT, 0, sizeof(NDIS_LINK_STATE)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bufferLength);
        sim::ndis::OidTicket ticket = StartHeldLinkState(c.bufferLength);
        ASSERT_EQ(Count(mp_->PendingOidCount), 1);
        // The lookup works because the answer is still held, which keeps the record in the in-use
        // list. Its BufferLength must be the caller's length, since the outcome of the copy
        // depends on it.
        OidRequestRecord* record = InUseRecord(OID_GEN_LINK_STATE);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->BufferLength, c.bufferLength);

        ReleaseAnswers();
        sim::ndis::OidResult result = Wait(ticket);
        ASSERT_TRUE(result.completed);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.bytesWritten, c.bytesWritten);
        EXPECT_EQ(result.bytesNeeded, c.bytesNeeded);
        if (c.status == NDIS_STATUS_SUCCESS)
        {
            // The size is asserted before the copy so that memcpy can't read past the vector.
            // Copying into a local also avoids reading the structure from a byte buffer of unknown
            // alignment.
            ASSERT_EQ(result.data.size(), sizeof(NDIS_LINK_STATE));
            NDIS_LINK_STATE state;
            memcpy(&state, result.data.data(), sizeof(state));
            EXPECT_EQ(state.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
            EXPECT_EQ(state.Header.Revision, 1);
            EXPECT_EQ(state.Header.Size, sizeof(NDIS_LINK_STATE));
            // The unknown state has the value 0, so any other value shows that the handler filled
            // in the field and didn't just leave zeroed memory.
            EXPECT_NE(state.MediaConnectState, MediaConnectStateUnknown);
        }
    }
    EXPECT_TRUE(WaitForIdleRecords());
}

TEST_F(OidRpxTest, CompletionByACallerThatHoldsTheRecordLock)
{
    sim::ndis::OidTicket ticket = StartHeldLinkState();
    ASSERT_EQ(Count(mp_->PendingOidCount), 1);
    // The record is looked up before the lock is taken below, because InUseRecord acquires the
    // same lock.
    OidRequestRecord* record = InUseRecord(OID_GEN_LINK_STATE);
    ASSERT_NE(record, nullptr);
    initest::OnMachineThread(
        [&]
        {
            KIRQL irql;
            KeAcquireSpinLock(&mp_->OidRecordLock, &irql);
            // The last argument says that the caller already holds OidRecordLock. Kernel spin
            // locks aren't recursive, so a second acquire on this thread would hang.
            MPOID_CompleteRecord(mp_, NDIS_STATUS_FAILURE, record, TRUE);
            KeReleaseSpinLock(&mp_->OidRecordLock, irql);
        });
    sim::ndis::OidResult result = Wait(ticket);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.status, NDIS_STATUS_FAILURE);
    // The request is no longer pending although the modem's answer is still held. The record stays
    // tied to the running chain, and that is what the idle wait after the release covers.
    EXPECT_EQ(Count(mp_->PendingOidCount), 0);
    // The chain's own end then completes nothing more.
    ReleaseAnswers();
    EXPECT_TRUE(WaitForIdleRecords());
    EXPECT_EQ(sim::ndis::Peek(ticket).status, NDIS_STATUS_FAILURE);
}

TEST_F(OidRpxTest, RecordCopyOfTheRequestAndItsRelease)
{
    UCHAR input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    NDIS_OID_REQUEST request = {};
    // The id and the handle are plain marker values. The request is never passed to NDIS and the
    // record is a local that belongs to no list, so only the copy and free routines act on them.
    request.RequestId = (PVOID)0x1234;
    request.RequestHandle = (NDIS_HANDLE)0x5678;
    request.DATA.SET_INFORMATION.Oid = OID_WWAN_RADIO_STATE;
    request.DATA.SET_INFORMATION.InformationBuffer = input;
    request.DATA.SET_INFORMATION.InformationBufferLength = sizeof(input);
    OidRequestRecord record = {};
    const auto fieldsClear = [&]
    {
        // Checks the 64 bytes that start at RequestType, the same range that is filled with a
        // pattern below.
        const UCHAR* p = reinterpret_cast<const UCHAR*>(&record.RequestType);
        return std::all_of(p, p + 64, [](UCHAR b) { return b == 0; });
    };
    initest::OnMachineThread(
        [&]
        {
            // An unknown type clears the request fields and fails.
            std::memset(&record.RequestType, 0xAB, 64);
            // The 0xAB fill makes the check meaningful: the record started out zeroed, so without
            // it a copy routine that cleared nothing would pass too.
            request.RequestType = NdisRequestMethod;
            EXPECT_EQ(MPOID_CopyOidRequest(mp_, &request, &record), STATUS_UNSUCCESSFUL);
            EXPECT_TRUE(fieldsClear());

            // A set: its own pool copy ("OID1") of the caller's bytes.
            request.RequestType = NdisRequestSetInformation;
            ASSERT_EQ(MPOID_CopyOidRequest(mp_, &request, &record), STATUS_SUCCESS);
            EXPECT_EQ(record.RequestType, (ULONG)NdisRequestSetInformation);
            EXPECT_EQ(record.RequestId, 0x1234u);
            EXPECT_EQ(record.RequestHandle, 0x5678u);
            EXPECT_EQ(record.RequestOid, (NDIS_OID)OID_WWAN_RADIO_STATE);
            EXPECT_EQ(record.InformationBufferLength, sizeof(input));
            ASSERT_NE(record.Copy, nullptr);
            // A different address together with equal bytes proves a real copy. InformationBuffer
            // is a second name for that same block and not another allocation, so one free
            // releases both, as the OID1 count shows afterwards.
            EXPECT_NE(record.Copy, (PVOID)input);
            EXPECT_EQ(record.InformationBuffer, record.Copy);
            EXPECT_EQ(std::memcmp(record.Copy, input, sizeof(input)), 0);
            EXPECT_EQ(Blocks("OID1"), 1u);

            MPOID_FreeRecordBuffers(mp_, &record);
            EXPECT_EQ(Blocks("OID1"), 0u);
            EXPECT_EQ(record.InformationBuffer, nullptr);
            EXPECT_TRUE(fieldsClear());

            // A failed copy leaves no length behind.
            request.RequestType = NdisRequestQueryInformation;
            // The length is set beforehand, as if the record had already been prepared, so the
            // zero expected after the failure must come from the copy routine. The query reads the
            // OID, buffer and length set above, because the set and query parts of the request
            // share one union layout.
            record.BufferLength = sizeof(input);
            sim::verifier::FailAllocationsWithTag(sim::pool::MakeTag("OID2"), 1);
            EXPECT_EQ(MPOID_CopyOidRequest(mp_, &request, &record), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(record.BufferLength, 0u);
            EXPECT_EQ(record.Copy, nullptr);
            // Freeing after a failed copy has to cope with a null Copy.
            MPOID_FreeRecordBuffers(mp_, &record);
        });
}

TEST_F(OidRpxTest, RefusalsOfTheRpxPath)
{
    ASSERT_TRUE(WaitForIdleRecords());
    // Each refusal below happens at a different step and has to give back what was taken up to
    // then. The comparison with this count at the end covers all of them together.
    size_t free = FreeRecords();

    // No plan for the OID.
    EXPECT_EQ(Set(OID_GEN_NETWORK_LAYER_ADDRESSES, Bytes(8, 0)).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Query(0x00FF0001, 4).status, NDIS_STATUS_NOT_SUPPORTED);

    // No free record: every record is taken out of the pool for the moment.
    LIST_ENTRY parked;
    // The list head lives on this stack frame, so the records must be back in the driver's list
    // before the test returns. They are taken from the head and added at the tail both ways, which
    // keeps their order.
    InitializeListHead(&parked);
    KIRQL irql;
    KeAcquireSpinLock(&mp_->OidRecordLock, &irql);
    while (!IsListEmpty(&mp_->OidRecordFreeList))
        InsertTailList(&parked, RemoveHeadList(&mp_->OidRecordFreeList));
    // The lock is dropped before the query, since the driver needs it to look for a free record.
    // The result is kept in a variable and checked only after the records are back.
    KeReleaseSpinLock(&mp_->OidRecordLock, irql);
    sim::ndis::OidResult none = Query(OID_WWAN_RADIO_STATE, 4);
    KeAcquireSpinLock(&mp_->OidRecordLock, &irql);
    while (!IsListEmpty(&parked))
        InsertTailList(&mp_->OidRecordFreeList, RemoveHeadList(&parked));
    KeReleaseSpinLock(&mp_->OidRecordLock, irql);
    EXPECT_EQ(none.status, (NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES);

    // No pending entry.
    sim::verifier::FailAllocationsWithTag(sim::pool::MakeTag("XOID"), 1);
    // One allocation failure is scripted, so the next request isn't affected. The status tells the
    // steps apart: a missing pending entry gives NOT_ACCEPTED, while a missing buffer copy gives
    // FAILURE below.
    EXPECT_EQ(Query(OID_GEN_HARDWARE_STATUS, 4).status, NDIS_STATUS_NOT_ACCEPTED);

    // No copy of the request's buffer.
    sim::verifier::FailAllocationsWithTag(sim::pool::MakeTag("OID1"), 1);
    EXPECT_EQ(Set(OID_WWAN_RADIO_STATE, Bytes(8, 0)).status, NDIS_STATUS_FAILURE);

    EXPECT_EQ(FreeRecords(), free);
    EXPECT_EQ(Count(mp_->OidRecordsInUse), 0);
    EXPECT_EQ(Count(mp_->PendingOidCount), 0);
}

TEST_F(OidRpxTest, CancelBeforeTheAnswerAbortsOnceAndTheLateAnswerFinishesNothing)
{
    sim::ndis::OidTicket ticket = StartHeldLinkState();
    ASSERT_EQ(Count(mp_->PendingOidCount), 1);

    // An unknown request id changes nothing.
    initest::OnMachineThread([&] { MPOID_MiniportCancelOidRequest(mp_, (PVOID)0x5151); });
    // The count and the ticket together show that the cancel compares request ids and doesn't just
    // take the first pending request.
    EXPECT_EQ(Count(mp_->PendingOidCount), 1);
    EXPECT_FALSE(sim::ndis::Peek(ticket).completed);

    EXPECT_TRUE(Cancel(ticket));
    sim::ndis::OidResult result = Wait(ticket);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.status, NDIS_STATUS_REQUEST_ABORTED);
    // Only the pending entry is gone at this point. The modem hasn't answered yet, so the record
    // is still owned by the chain.
    EXPECT_EQ(Count(mp_->PendingOidCount), 0);

    // The answer arrives after the cancel: its chain ends without a second completion (the seat
    // reports one) and the record goes back.
    ReleaseAnswers();
    EXPECT_TRUE(WaitForIdleRecords());
    EXPECT_EQ(sim::ndis::Peek(ticket).status, NDIS_STATUS_REQUEST_ABORTED);
    // The next request on the same path is served normally.
    sim::ndis::OidResult next = Run(LinkStateQuery());
    EXPECT_TRUE(next.completed);
    EXPECT_NE(next.status, NDIS_STATUS_REQUEST_ABORTED);
}

TEST_F(OidRpxTest, CancelRacingTheAnswerCompletesEachRequestOnce)
{
    ASSERT_TRUE(WaitForIdleRecords());
    // Which side wins depends on timing, so the split isn't fixed. The test asks only that each
    // round completes and that at least one ends as aborted.
    int aborted = 0, answered = 0;
    for (int i = 0; i < 20; ++i)
    {
        sim::ndis::OidTicket ticket;
        sim::ndis::OidResult result;
        initest::OnMachineThread(
            [&]
            {
                // Start, cancel and wait run in one call on the machine thread, so the delay
                // between start and cancel is just the sleep below. Rounds 0, 4, 8, 12 and 16
                // cancel at once; round 1 waits 0.5 ms and round 19 waits 9.5 ms. Multiplying
                // before dividing by 2 keeps the half milliseconds.
                ticket = sim::ndis::StartOid(adapter_, LinkStateQuery());
                // Cancel at a different point of the round trip each time.
                if (i % 4 != 0)
                    initest::SleepFor(i * sim::clock::kMillisecond / 2);
                sim::ndis::CancelOid(ticket);
                result = sim::ndis::WaitOid(ticket, kOidWait);
            });
        ASSERT_TRUE(result.completed) << i;
        if (result.status == NDIS_STATUS_REQUEST_ABORTED)
            ++aborted;
        else
            ++answered;
    }
    EXPECT_EQ(aborted + answered, 20);
    EXPECT_GT(aborted, 0);
    EXPECT_TRUE(WaitForIdleRecords());
    EXPECT_EQ(Blocks("XOID"), 0u);
}

TEST_F(OidRpxTest, AbortAllCompletesEveryPendingRequestOnce)
{
    sim::ndis::OidTicket ticket = StartHeldLinkState();
    ASSERT_EQ(Count(mp_->PendingOidCount), 1);

    initest::OnMachineThread([&] { MPOID_AbortAllPendingOids(mp_); });
    sim::ndis::OidResult result = Wait(ticket);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.status, NDIS_STATUS_REQUEST_ABORTED);
    // The abort completes the request and frees its XOID entry without waiting for the modem. The
    // record comes back only when the late answer ends the chain.
    EXPECT_EQ(Count(mp_->PendingOidCount), 0);
    EXPECT_EQ(Blocks("XOID"), 0u);
    // A second abort finds nothing; the late answer completes nothing.
    initest::OnMachineThread([&] { MPOID_AbortAllPendingOids(mp_); });
    ReleaseAnswers();
    EXPECT_TRUE(WaitForIdleRecords());
}

TEST_F(OidRpxTest, ReadyInfoIndicationGrowsByOneNumber)
{
    struct Case
    {
        ULONG listed;   // TNListHeader.ElementCount as the control plane left it
        size_t size;    // bytes indicated
    };
    // The fixed structure takes 96 bytes and one number adds 32, which gives 128. A listed count
    // of 5 is cut to the one number there is room for, so it also yields 96 + 32 = 128.
    const Case cases[] = {{0, 96}, {1, 128}, {5, 128}}; // room for one cached number
    const char16_t number[] = u"15551234";
    for (const Case& c : cases)
    {
        mp_->ReadyInfo.ReadyInfo.TNListHeader.ElementCount = c.listed;
        std::memset(mp_->ReadyInfoTelephoneNumber, 0, sizeof(mp_->ReadyInfoTelephoneNumber));
        // Copies 18 bytes: eight UTF-16 characters and the terminating zero. The array is zeroed
        // first so that nothing of an earlier value follows the number.
        std::memcpy(mp_->ReadyInfoTelephoneNumber[0], number, sizeof(number));
        // Taken before the call so that the wait only accepts a later indication and not the one
        // from the previous case.
        ULONG64 after = sim::ndis::IndicationCount(adapter_);
        initest::OnMachineThread([&] { MPOID_IndicateReadyInfo(mp_, WwanReadyStateSimNotInserted); });
        std::optional<sim::ndis::StatusIndication> shown =
            sim::ndis::WaitForIndication(adapter_, NDIS_STATUS_WWAN_READY_INFO, std::nullopt, kOidWait, after);
        ASSERT_TRUE(shown.has_value());
        ASSERT_EQ(shown->buffer.size(), c.size) << c.listed;
        NDIS_WWAN_READY_INFO info;
        std::memcpy(&info, shown->buffer.data(), sizeof(info));
        EXPECT_EQ(info.Header.Type, 0x80);
        EXPECT_EQ(info.Header.Revision, 1);
        // The header size stays 96 even when a number follows, because it describes the fixed
        // structure and not the whole message. The number therefore starts at offset 96.
        EXPECT_EQ(info.Header.Size, 96);
        EXPECT_EQ(info.ReadyInfo.ReadyState, WwanReadyStateSimNotInserted);
        EXPECT_EQ(info.ReadyInfo.EmergencyMode, WwanEmergencyModeOff);
        EXPECT_EQ(info.ReadyInfo.TNListHeader.ElementCount, c.size == 96 ? 0u : 1u);
        if (c.size > 96)
        {
            EXPECT_EQ(std::memcmp(shown->buffer.data() + 96, number, sizeof(number)), 0);
        }
        // No request asked for this indication, so it carries no request id, unlike the answer to
        // a WWAN OID in the first test.
        EXPECT_EQ(shown->requestId, nullptr);
    }
}

} // namespace
} // namespace oidtest

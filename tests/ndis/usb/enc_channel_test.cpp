// The encapsulated control channel end to end with the modem model: SEND_CONTROL -> the modem ->
// RESPONSE_AVAILABLE -> the fetch -> READ_CONTROL completion in posting order; responses that come
// before any read; cut, empty and failed fetches; the fetch error limit; cancellation racing the
// fetch; the size limit of a send; the purge of the queues.
#include <algorithm>
#include <set>

#include "enc_fixture.h"
#include "support/kthread.h"
#include "sim/modem/faults.h"

namespace {

using enctest::ChannelTest;
using enctest::Counter;
using enctest::Message;
using enctest::PostRead;
using enctest::Request;
using enctest::SendMessage;
using enctest::WaitDone;
using enctest::WaitUntil;
using t1test::Ext;

// A request type of 0xA1 is a device-to-host class request to an interface, and request 0x01 under
// it is GET_ENCAPSULATED_RESPONSE, so the pair matches fetches and leaves sends alone.
constexpr UCHAR kFetchRequestType = 0xA1;
constexpr UCHAR kGetEncapsulatedResponse = 0x01;

// Builds a fault that hits only the fetch. A count of 3 lets the fourth fetch through, while the
// test that passes 0 relies on the fault not running out.
sim::modem::ControlFault FetchFault(sim::modem::FaultAction action, uint32_t count)
{
    sim::modem::ControlFault fault;
    fault.match.requestType = kFetchRequestType;
    fault.match.request = kGetEncapsulatedResponse;
    fault.action = action;
    fault.status = USBD_STATUS_STALL_PID;
    fault.count = count;
    return fault;
}

// Starts the device before each test body. Tests that stop it themselves clear device at once, so
// nothing after that point uses a stopped device.
class Channel : public ChannelTest {
protected:
    void SetUp() override { Start(); }
};

// All reads are queued before the first send, so each response finds a read waiting. The lengths
// 20 to 23 differ per message, so the byte count alone shows a swapped response.
TEST_F(Channel, ResponsesCompleteTheReadsInPostingOrder)
{
    constexpr USHORT kMessages = 4;
    // Holding each Request through a pointer keeps it at one address while the vector grows, which
    // matters because its IRP is still in flight.
    std::vector<std::unique_ptr<Request>> reads;
    for (USHORT i = 0; i < kMessages; ++i)
        reads.push_back(PostRead(device));
    for (USHORT i = 0; i < kMessages; ++i)
        ASSERT_EQ(SendMessage(device, Message(i, 20 + i)), STATUS_SUCCESS);

    // Starts below the lowest completion order, so the first read passes the same strictly-greater
    // check as the later ones.
    int previous = -1;
    for (USHORT i = 0; i < kMessages; ++i)
    {
        Request& r = *reads[i];
        ASSERT_TRUE(WaitDone(r)) << "read " << i;
        EXPECT_EQ(r.status, STATUS_SUCCESS) << "read " << i;
        EXPECT_EQ(r.information, 20u + i) << "read " << i;
        EXPECT_EQ(r.Received(), Message(i, 20 + i)) << "read " << i << " holds its own response";
        EXPECT_GT(r.order, previous) << "read " << i << " completes after the one posted before it";
        previous = r.order;
        EXPECT_EQ(r.completions.load(), 1);
        enctest::Free(r);
    }
    // Polled rather than read once, as the test does not assume that the counter has already
    // dropped when the last read completes.
    EXPECT_TRUE(WaitUntil([&] { return Counter(device) == 0; }));
    EXPECT_EQ(m.usb().PendingResponses(0), 0u);
    EXPECT_EQ(m.usb().counters().responsesFetched, kMessages);
    EXPECT_EQ(m.usb().counters().emptyFetches, 0u);
}

// The channel's queue and counter under contention: two threads post reads while a third sends
// the commands whose responses fill them. Every response lands in exactly one read, every read
// completes once, and none is left waiting.
TEST_F(Channel, ReadsPostedFromTwoThreadsWhileResponsesArriveTakeOneResponseEach)
{
    // Two posters with 12 reads each match the 24 sends exactly, so one lost response would leave
    // a read pending and fail its WaitDone.
    constexpr USHORT kPerPoster = 12;
    constexpr USHORT kMessages = 2 * kPerPoster;
    std::vector<std::unique_ptr<Request>> first, second;
    // The sender only counts refusals and the test thread checks the total, because a fatal
    // assertion inside the lambda would leave just the lambda.
    std::atomic<int> refusedSends{0};
    {
        // The checks after this scope read both vectors without a lock, so they depend on the
        // threads having finished at its closing brace. Within the scope each vector is touched by
        // one thread only.
        sim::test::Thread posterA([&] {
            for (USHORT i = 0; i < kPerPoster; ++i)
                first.push_back(PostRead(device));
        });
        sim::test::Thread posterB([&] {
            for (USHORT i = 0; i < kPerPoster; ++i)
                second.push_back(PostRead(device));
        });
        sim::test::Thread sender([&] {
            for (USHORT i = 0; i < kMessages; ++i)
                if (SendMessage(device, Message(i, 20 + i % 7)) != STATUS_SUCCESS)
                    ++refusedSends;
        });
    }
    EXPECT_EQ(refusedSends.load(), 0);
    // Which read gets which response depends on how the posters interleave, so contents are
    // compared without regard to order. A multiset still counts repeats, so a response delivered
    // twice cannot hide a lost one.
    std::multiset<std::vector<UCHAR>> received;
    for (auto* reads : {&first, &second})
    {
        ASSERT_EQ(reads->size(), size_t(kPerPoster));
        // Restarts for each vector, since posting order is known only within one thread and not
        // between the two.
        int previous = -1;
        for (std::unique_ptr<Request>& r : *reads)
        {
            ASSERT_TRUE(WaitDone(*r));
            EXPECT_EQ(r->status, STATUS_SUCCESS);
            EXPECT_EQ(r->completions.load(), 1);
            EXPECT_GT(r->order, previous) << "one thread's reads complete in the order it posted them";
            previous = r->order;
            received.insert(r->Received());
            enctest::Free(*r);
        }
    }
    std::multiset<std::vector<UCHAR>> sent;
    for (USHORT i = 0; i < kMessages; ++i)
        sent.insert(Message(i, 20 + i % 7));
    EXPECT_EQ(received, sent) << "each response delivered once";
    EXPECT_TRUE(WaitUntil([&] { return Counter(device) == 0; }));
    EXPECT_EQ(m.usb().PendingResponses(0), 0u);
}

TEST_F(Channel, ResponsesThatComeBeforeAnyReadWaitForOne)
{
    constexpr USHORT kMessages = 3;
    for (USHORT i = 0; i < kMessages; ++i)
        ASSERT_EQ(SendMessage(device, Message(i)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return Counter(device) == kMessages; }));
    // The counter reaching 3 does not rule out a fetch that starts a little later, so time is
    // given for one to show before the modem's queue is checked.
    enctest::Pass(200);
    EXPECT_EQ(m.usb().PendingResponses(0), kMessages) << "nothing is fetched without a read to put it in";
    EXPECT_EQ(Counter(device), kMessages);

    std::vector<std::unique_ptr<Request>> reads;
    for (USHORT i = 0; i < kMessages; ++i)
        reads.push_back(PostRead(device));
    for (USHORT i = 0; i < kMessages; ++i)
    {
        ASSERT_TRUE(WaitDone(*reads[i])) << "read " << i;
        EXPECT_EQ(reads[i]->status, STATUS_SUCCESS);
        EXPECT_EQ(reads[i]->Received(), Message(i)) << "read " << i;
        enctest::Free(*reads[i]);
    }
    EXPECT_TRUE(WaitUntil([&] { return Counter(device) == 0; }));
    EXPECT_EQ(m.usb().PendingResponses(0), 0u);
}

// One row: the modem answers with response bytes, the read offers room bytes, and copied is the
// smaller of the two. Only a response larger than room changes the status, as with 101 bytes into
// 100.
struct CutCase {
    const char* name;
    size_t response;
    ULONG room;
    NTSTATUS status;
    ULONG_PTR copied;
};

TEST_F(Channel, ResponseLongerThanTheReadIsCutAndTheNextOneStillFits)
{
    const CutCase cases[] = {
        {"longest response into a half-size read", 4096, 2048, STATUS_BUFFER_TOO_SMALL, 2048},
        {"one byte too long", 101, 100, STATUS_BUFFER_TOO_SMALL, 100},
        {"exact fit", 4096, 4096, STATUS_SUCCESS, 4096},
        {"one byte", 1, 64, STATUS_SUCCESS, 1},
    };
    USHORT id = 0x100;
    for (const CutCase& c : cases)
    {
        // Must be set before the send, because the echo handler builds its answer in reply to that
        // command.
        echo->replySize = c.response;
        auto cut = PostRead(device, c.room);
        // The increment gives the follow-up message another id: in the first case the cut response
        // carries 0x100 and the next one 0x101, so leftovers of the first cannot pass for the
        // second.
        std::vector<UCHAR> command = Message(id++, 2);
        ASSERT_EQ(SendMessage(device, command), STATUS_SUCCESS) << c.name;
        ASSERT_TRUE(WaitDone(*cut)) << c.name;
        EXPECT_EQ(cut->status, c.status) << c.name;
        EXPECT_EQ(cut->information, c.copied) << c.name;
        std::vector<UCHAR> reply = command; // as the echo handler builds it
        // For the one-byte case this shortens the two-byte command and the loop below does
        // nothing. For longer replies each byte from index 2 on holds the low eight bits of its
        // index, so index 256 holds 0.
        reply.resize(c.response);
        for (size_t i = command.size(); i < reply.size(); ++i)
            reply[i] = UCHAR(i);
        EXPECT_TRUE(std::equal(reply.begin(), reply.begin() + c.copied, cut->buffer.begin())) << c.name;
        // Only the one-byte case, with 64 bytes of room, has an untouched byte to look at. In the
        // others copied equals room, and this index would lie past the read's room.
        if (c.room > c.copied)
        {
            EXPECT_EQ(cut->buffer[c.copied], 0xEE) << c.name << ": nothing written past the response";
        }
        enctest::Free(*cut);

        // The counter is in step with the modem: the next response goes whole into the next read.
        echo->replySize = 0;
        // With replySize back at 0 the answer is expected to equal the command, which is why the
        // received bytes are compared with the message itself.
        auto next = PostRead(device);
        ASSERT_EQ(SendMessage(device, Message(id)), STATUS_SUCCESS) << c.name;
        ASSERT_TRUE(WaitDone(*next)) << c.name;
        EXPECT_EQ(next->status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(next->Received(), Message(id)) << c.name;
        ++id;
        enctest::Free(*next);
        EXPECT_TRUE(WaitUntil([&] { return Counter(device) == 0; })) << c.name;
        EXPECT_EQ(m.usb().PendingResponses(0), 0u) << c.name;
    }
    // The count runs over all four cases. Had a cut response been counted as still waiting, the
    // extra fetch would have come back empty and shown up here.
    EXPECT_EQ(m.usb().counters().emptyFetches, 0u) << "no fetch ran ahead of the modem";
}

TEST_F(Channel, AnnouncementWithNothingBehindItDeliversNothing)
{
    auto read = PostRead(device);
    m.usb().AnnounceResponses(0, 2);
    // Both conditions are needed: the counter may still be 0 because the announcements have not
    // been seen yet, and two empty fetches prove that they were acted on.
    ASSERT_TRUE(WaitUntil([&] { return m.usb().counters().emptyFetches == 2 && Counter(device) == 0; }));
    EXPECT_FALSE(WaitDone(*read, 100)) << "an empty fetch is not a message";

    ASSERT_EQ(SendMessage(device, Message(7)), STATUS_SUCCESS);
    // The same read that survived the two empty fetches must take the real response, so those
    // fetches may neither complete it nor drop it from the queue.
    ASSERT_TRUE(WaitDone(*read));
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(read->Received(), Message(7));
    EXPECT_EQ(read->completions.load(), 1);
    enctest::Free(*read);
}

TEST_F(Channel, FailedFetchesAreRetriedAndTheResponseArrivesOnce)
{
    // The first three fetches stall and the fourth succeeds, so responsesFetched must end at 1.
    m.usb().AddFault(FetchFault(sim::modem::FaultAction::Stall, 3));
    auto first = PostRead(device);
    // A spare read that would catch a second delivery if a retry handed over the same response
    // twice. It stays pending until the stop cancels it.
    auto second = PostRead(device);
    ASSERT_EQ(SendMessage(device, Message(9)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitDone(*first));
    EXPECT_EQ(first->status, STATUS_SUCCESS);
    EXPECT_EQ(first->Received(), Message(9)) << "a failed fetch delivers nothing and keeps the read";
    EXPECT_TRUE(WaitUntil([&] { return Counter(device) == 0; }));
    EXPECT_FALSE(WaitDone(*second, 100)) << "one response, one read";
    EXPECT_EQ(m.usb().counters().responsesFetched, 1u);
    enctest::Free(*first);
    m.Stop(device);
    device = nullptr;
    ASSERT_TRUE(WaitDone(*second));
    EXPECT_EQ(second->status, STATUS_CANCELLED);
    enctest::Free(*second);
}

TEST_F(Channel, FetchesThatKeepFailingResetTheInterruptPipeAtTheLimit)
{
    Ext(device).RetriesOnError = 6;
    // The wait below compares against this value, so pipe resets made before this point cannot
    // satisfy it.
    const uint64_t resetsBefore = m.usb().counters().pipeResets;
    m.usb().AddFault(FetchFault(sim::modem::FaultAction::Stall, 0));
    auto read = PostRead(device);
    ASSERT_EQ(SendMessage(device, Message(3)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return m.usb().counters().pipeResets > resetsBefore; }));
    // The counter reaches 0 here although no fetch ever succeeded, so in this test zero means that
    // fetching was given up, not that the response arrived.
    EXPECT_TRUE(WaitUntil([&] { return Counter(device) == 0; })) << "a successful reset gives up the count";
    // Reaching the limit is handled by the reset alone: the device stays started and the read
    // stays queued until the explicit stop.
    EXPECT_TRUE(Ext(device).DeviceState & kUsbStateStarted);
    EXPECT_EQ(read->completions.load(), 0) << "no failed fetch completes the read";
    m.Stop(device);
    device = nullptr;
    ASSERT_TRUE(WaitDone(*read));
    EXPECT_EQ(read->status, STATUS_CANCELLED);
    EXPECT_EQ(read->completions.load(), 1);
    enctest::Free(*read);
}

TEST_F(Channel, CancelledReadCompletesOnceAndTheResponseGoesToTheNext)
{
    auto cancelled = PostRead(device);
    auto next = PostRead(device);
    // Nothing has been sent yet, so no fetch competes with this cancel and the outcome is certain.
    // The read behind it then becomes the first in line.
    IoCancelIrp(cancelled->irp);
    ASSERT_TRUE(WaitDone(*cancelled));
    EXPECT_EQ(cancelled->status, STATUS_CANCELLED);
    EXPECT_EQ(cancelled->information, 0u);
    ASSERT_EQ(SendMessage(device, Message(5)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitDone(*next));
    EXPECT_EQ(next->Received(), Message(5));
    EXPECT_EQ(cancelled->completions.load(), 1);
    EXPECT_EQ(next->completions.load(), 1);
    enctest::Free(*cancelled);
    enctest::Free(*next);
}

TEST_F(Channel, CancellationRacingTheFetchLosesAndRepeatsNoResponse)
{
    constexpr USHORT kMessages = 24;
    std::vector<std::unique_ptr<Request>> reads;
    // Twice as many reads as messages: the even-numbered ones may be cancelled, and the 24
    // odd-numbered ones are left alone, so a response that loses its read to a cancel still finds
    // another.
    for (USHORT i = 0; i < 2 * kMessages; ++i)
        reads.push_back(PostRead(device, 64));
    for (USHORT i = 0; i < kMessages; ++i)
    {
        // The send returns as the modem announces its answer: the fetch and this cancel race.
        ASSERT_EQ(SendMessage(device, Message(i)), STATUS_SUCCESS);
        // The read may already have completed with a response. Its IRP must therefore stay
        // allocated, which is why no read is freed before the loop after the stop.
        IoCancelIrp(reads[2 * i]->irp);
    }
    // Stopping earlier could cancel reads while responses are still at the modem, and the count of
    // deliveries would then fall short.
    ASSERT_TRUE(WaitUntil([&] { return Counter(device) == 0 && m.usb().PendingResponses(0) == 0; }));
    m.Stop(device);
    device = nullptr;

    std::vector<std::pair<int, USHORT>> delivered;
    for (auto& r : reads)
    {
        ASSERT_TRUE(WaitDone(*r));
        EXPECT_EQ(r->completions.load(), 1);
        // Either side may win the race, so both results are accepted for a read. The first two
        // bytes give the message number, low byte first: 05 00 is message 5.
        if (r->status == STATUS_SUCCESS)
            delivered.emplace_back(r->order, USHORT(r->buffer[0] | r->buffer[1] << 8));
        else
            EXPECT_EQ(r->status, STATUS_CANCELLED);
        enctest::Free(*r);
    }
    // The vector was filled in posting order, so sorting by completion order is needed before the
    // message numbers can be checked as 0 to 23.
    std::sort(delivered.begin(), delivered.end());
    ASSERT_EQ(delivered.size(), kMessages) << "every response delivered exactly once";
    for (USHORT i = 0; i < kMessages; ++i)
        EXPECT_EQ(delivered[i].second, i) << "in the order the modem answered";
}

struct SendCase {
    const char* name;
    ULONG length;
    NTSTATUS status;
};

TEST_F(Channel, SendTakesMessagesUpToTheChannelSize)
{
    // No reads are posted in this test, so the modem is kept from answering and responses do not
    // pile up.
    echo->noReply = true;
    const SendCase cases[] = {
        {"empty: no message to send", 0, STATUS_INVALID_PARAMETER},
        {"one byte", 1, STATUS_SUCCESS},
        {"a typical request", 40, STATUS_SUCCESS},
        {"the longest", 4096, STATUS_SUCCESS},
        {"one byte too long", 4097, STATUS_INVALID_PARAMETER},
        {"beyond what wLength can say", 70000, STATUS_INVALID_PARAMETER},
    };
    // Counts the commands that should have reached the modem. A refused send must leave it
    // unchanged, so the total goes 0, 1, 2, 3 and stays at 3 for both oversized messages.
    size_t expected = 0;
    for (const SendCase& c : cases)
    {
        // The message number is the length cut to 16 bits, so 70000 gives 4464, while the length
        // passed stays 70000.
        std::vector<UCHAR> message = c.length == 0 ? std::vector<UCHAR>() : Message(USHORT(c.length), c.length);
        EXPECT_EQ(SendMessage(device, message), c.status) << c.name;
        std::vector<std::vector<uint8_t>> commands = m.usb().CommandsOn(0);
        if (c.status == STATUS_SUCCESS)
        {
            ++expected;
            ASSERT_EQ(commands.size(), expected) << c.name;
            EXPECT_EQ(commands.back(), message) << c.name << ": sent whole";
        }
        EXPECT_EQ(commands.size(), expected) << c.name;
    }
}

TEST_F(Channel, SendFailureIsTheRequestsStatus)
{
    sim::modem::ControlFault fault;
    // Request type 0x21 with request 0x00 is SEND_ENCAPSULATED_COMMAND, so this fault hits the
    // send and not the fetch. The count keeps its default, and the second send shows that one
    // stall used it up.
    fault.match.requestType = 0x21;
    fault.match.request = 0x00;
    fault.action = sim::modem::FaultAction::Stall;
    m.usb().AddFault(fault);
    EXPECT_FALSE(NT_SUCCESS(SendMessage(device, Message(1))));
    EXPECT_EQ(SendMessage(device, Message(2)), STATUS_SUCCESS) << "the channel works again after a stall";
}

// IRPs as they sit in a queue of the device: remove lock held, cancel routine set.
std::unique_ptr<Request> Queued(PDEVICE_OBJECT device, UCHAR major, ULONG code, PLIST_ENTRY queue)
{
    TransportDeviceExtension& ext = Ext(device);
    auto r = enctest::BuildControl(device, code, std::vector<UCHAR>(8));
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
    next->MajorFunction = major;
    // Makes the prepared stack location the current one, as passing the IRP to a driver would, so
    // code that looks at the current location finds this major function and control code.
    IoSetNextIrpStackLocation(r->irp);
    EXPECT_EQ(IoAcquireRemoveLock(ext.RemoveLockPointer, r->irp), STATUS_SUCCESS);
    // Together with the remove lock this puts the IRP on the device's books. Completing it has to
    // undo the count, which the last check of the purge test relies on.
    InterlockedIncrement(&ext.OutstandingIrps);
    r->irp->Tail.Overlay.DriverContext[0] = &ext;
    KIRQL irql;
    // The insertion and the cancel routine share one hold of the lock, so no other holder of
    // ControlLock sees the IRP queued without its routine.
    KeAcquireSpinLock(&ext.ControlLock, &irql);
    InsertTailList(queue, &r->irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(r->irp, USBENC_ReadControlCancelRoutine);
    KeReleaseSpinLock(&ext.ControlLock, irql);
    return r;
}

// IRPs to cancel and IRPs to keep alternate, so the purge has to unlink entries from between
// others without breaking the list or stopping early.
TEST_F(Channel, PurgeWithKeepCancelsControlTrafficAndKeepsTheRestInOrder)
{
    TransportDeviceExtension& ext = Ext(device);
    LIST_ENTRY queue;
    InitializeListHead(&queue);
    auto send = Queued(device, IRP_MJ_DEVICE_CONTROL, IOCTL_VTDEV_SEND_CONTROL, &queue);
    auto power = Queued(device, IRP_MJ_POWER, 0, &queue);
    auto read = Queued(device, IRP_MJ_DEVICE_CONTROL, IOCTL_VTDEV_READ_CONTROL, &queue);
    auto pnp = Queued(device, IRP_MJ_PNP, 0, &queue);
    // Has the same major function as the send and the read but another control code, so it shows
    // that the purge chooses by code and not by major function alone.
    auto other = Queued(device, IRP_MJ_DEVICE_CONTROL, 0x222FFC, &queue);

    USBENC_PurgeControlQueue(&ext, &queue, TRUE, "test");
    for (Request* r : {send.get(), read.get()})
    {
        ASSERT_TRUE(WaitDone(*r));
        EXPECT_EQ(r->status, STATUS_CANCELLED);
        EXPECT_EQ(r->completions.load(), 1);
    }
    std::vector<PIRP> left;
    KIRQL irql;
    // The list is walked under the lock that guards insertion, and only the IRP pointers are
    // collected, so the comparison can run after the release.
    KeAcquireSpinLock(&ext.ControlLock, &irql);
    for (PLIST_ENTRY e = queue.Flink; e != &queue; e = e->Flink)
        left.push_back(CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry));
    KeReleaseSpinLock(&ext.ControlLock, irql);
    EXPECT_EQ(left, (std::vector<PIRP>{power->irp, pnp->irp, other->irp})) << "kept in their order";

    // Without the keep flag the purge takes whatever is left, power and PnP requests included.
    USBENC_PurgeControlQueue(&ext, &queue, FALSE, "test");
    for (Request* r : {power.get(), pnp.get(), other.get()})
    {
        ASSERT_TRUE(WaitDone(*r));
        EXPECT_EQ(r->status, STATUS_CANCELLED);
    }
    EXPECT_TRUE(IsListEmpty(&queue));
    // Freed only once the queue is empty, because the list links live inside the IRPs.
    for (Request* r : {send.get(), power.get(), read.get(), pnp.get(), other.get()})
        enctest::Free(*r);
    // Five increments in Queued must be matched by five completions. A purge that skipped the
    // accounting or did it twice would leave another value.
    EXPECT_EQ(ReadNoFence(&ext.OutstandingIrps), 0);
}

} // namespace

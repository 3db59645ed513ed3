// The serial driver's utilities: registry strings and words, completion-queue draining, request
// contexts and the power switches of the service key.
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/io_internal.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/registry.h"
#include "sim/kernel/verifier.h"
#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::FakePort;
using sertest::SerialMachineTest;

constexpr char16_t kKey[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\SerialTest";
// SERUTL_ReadPowerSettings and SERUTL_WritePowerSetting take no key handle, so their tests reach
// them through this key; the readers that do take a handle get kKey instead.
constexpr char16_t kServiceKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvusbser";

// Values are written by path through sim::registry and read by the driver's functions through the
// open handle key_. Both name the same key, so a value changed by path in the middle of a read is
// visible to that read.
class SerialRegistryTest : public SerialMachineTest
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_EQ(sim::registry::CreateKey(kKey), STATUS_SUCCESS);
        ASSERT_EQ(sim::registry::OpenKeyHandle(kKey, KEY_ALL_ACCESS, &key_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The growing-value test installs a hook that captures a local counter by reference. That
        // local is gone by the time TearDown runs, so the hook is removed before the handle is
        // closed.
        sim::registry::SetOperationHook(nullptr);
        ZwClose(key_);
    }
    // Stores exactly the bytes given, which allows string values with no terminator or with an odd
    // length. A failed ASSERT here returns only from this helper, and the calling test carries on.
    static void SetRaw(const char16_t* name, ULONG type, const std::vector<UCHAR>& bytes)
    {
        ASSERT_EQ(sim::registry::SetValue(kKey, name, type, bytes.data(), bytes.size()), STATUS_SUCCESS);
    }
    // Writes each character low byte first: u'C' (0x43) becomes 43 00. "COM7" therefore takes 8
    // bytes, or 10 with the terminator.
    static std::vector<UCHAR> Utf16(std::u16string_view text, bool terminator)
    {
        std::vector<UCHAR> bytes;
        for (char16_t c : text)
        {
            bytes.push_back(UCHAR(c));
            bytes.push_back(UCHAR(c >> 8));
        }
        if (terminator)
            bytes.insert(bytes.end(), {0, 0});
        return bytes;
    }
    // The caller owns the buffer that SERUTL_QueryRegistryString hands back, so the text is copied
    // out before the buffer is freed. value starts uninitialised, so the reader has to set Buffer
    // on failure too; the null test below depends on it.
    std::u16string ReadString(const char16_t* name, NTSTATUS expected = STATUS_SUCCESS)
    {
        UNICODE_STRING value;
        EXPECT_EQ(SERUTL_QueryRegistryString(key_, reinterpret_cast<PCWSTR>(name), &value), expected);
        std::u16string text;
        if (value.Buffer != nullptr)
        {
            // The capacity is the same 2048 bytes whatever the size of the stored value. Length
            // counts bytes, hence the division by two on the next line.
            EXPECT_EQ(value.MaximumLength, 2048);
            text.assign(reinterpret_cast<const char16_t*>(value.Buffer), value.Length / 2);
            ExFreePool(value.Buffer);
        }
        return text;
    }
    HANDLE key_ = nullptr;
};

// "Terminated" is 10 bytes and loses its last two; "Bare" is 8 bytes and loses none, so both give
// four characters. "Long" is 1500 x 2 + 2 = 3002 bytes and is cut to 2048, which is 1024
// characters with no terminator among them.
TEST_F(SerialRegistryTest, StringsDropOnlyARealTerminatorAndAreCutAt2048Bytes)
{
    SetRaw(u"Terminated", REG_SZ, Utf16(u"COM7", true));
    SetRaw(u"Bare", REG_SZ, Utf16(u"COM7", false));
    // One byte is only half a UTF-16 character, so the reader has to return an empty string and
    // not half a character.
    SetRaw(u"Tiny", REG_SZ, {'C'});
    SetRaw(u"Long", REG_SZ, Utf16(std::u16string(1500, u'x'), true));
    // Taken after the values are stored, so that only blocks left behind by the five reads can
    // show up in the comparison.
    const auto before = sim::pool::TakeSnapshot();
    EXPECT_EQ(ReadString(u"Terminated"), u"COM7");
    EXPECT_EQ(ReadString(u"Bare"), u"COM7") << "a value stored without a terminator keeps its last character";
    EXPECT_EQ(ReadString(u"Tiny"), u"");
    EXPECT_EQ(ReadString(u"Long"), std::u16string(1024, u'x'));
    EXPECT_EQ(ReadString(u"Missing", STATUS_OBJECT_NAME_NOT_FOUND), u"");
    EXPECT_TRUE(sim::pool::BlocksSince(before).empty()) << "staging buffers and records are freed";
}

TEST_F(SerialRegistryTest, StringReaderWithoutMemoryLeavesNothing)
{
    SetRaw(u"Terminated", REG_SZ, Utf16(u"COM7", true));
    const auto before = sim::pool::TakeSnapshot();
    // Each pass makes a different allocation of the same read fail. All three passes must end in
    // STATUS_NO_MEMORY, so a reader that needed fewer than three allocations would fail this test.
    for (ULONG nth = 1; nth <= 3; ++nth)
    {
        sim::verifier::FailAllocationNumber(nth);
        // Left uninitialised on purpose of the check below: Buffer is null afterwards only if the
        // reader clears it on its failure path.
        UNICODE_STRING value;
        EXPECT_EQ(SERUTL_QueryRegistryString(key_, reinterpret_cast<PCWSTR>(u"Terminated"), &value),
                  STATUS_NO_MEMORY)
            << nth;
        EXPECT_EQ(value.Buffer, nullptr);
        // Cleared in each pass so that a failure still armed does not carry over into the next
        // one.
        sim::verifier::ClearAllocationFailures();
    }
    EXPECT_TRUE(sim::pool::BlocksSince(before).empty());
}

// The first query sees 11 characters and a terminator, 24 bytes. Before the second is answered the
// value grows to 200 characters, at least 400 bytes, so a buffer sized from the first answer is
// too small and a third query is needed.
TEST_F(SerialRegistryTest, AValueThatGrowsBetweenQueriesIsReadAgain)
{
    SetRaw(u"Growing", REG_SZ, Utf16(u"COM12345678", true));
    int queries = 0;
    sim::registry::SetOperationHook([&](sim::registry::Operation op, std::u16string_view, std::u16string_view name) {
        // The counter is last in the condition, so only queries of this value raise it. Comparing
        // with exactly 2 makes the value grow once; the SetString call is not a query and does not
        // count itself.
        if (op == sim::registry::Operation::QueryValue && name == u"Growing" && ++queries == 2)
            sim::registry::SetString(kKey, u"Growing", std::u16string(200, u'y'));
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(ReadString(u"Growing"), std::u16string(200, u'y'));
    EXPECT_GE(queries, 3);
}

// The type is not checked. "AB" is stored as 41 00 42 00 and its terminator lies beyond the fourth
// byte, so it reads as 0x00420041; the single byte 7F reads as 0x0000007F.
TEST_F(SerialRegistryTest, DwordsTakeTheFirstFourBytesOfAnyType)
{
    ASSERT_EQ(sim::registry::SetDword(kKey, u"Word", 0x12345678), STATUS_SUCCESS);
    SetRaw(u"Text", REG_SZ, Utf16(u"AB", true));
    SetRaw(u"Short", REG_BINARY, {0x7F});
    ULONG value = 0xDEAD;
    EXPECT_EQ(SERUTL_QueryRegistryDword(key_, reinterpret_cast<PCWSTR>(u"Word"), NonPagedPool, kSerPoolTag, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(SERUTL_QueryRegistryDword(key_, reinterpret_cast<PCWSTR>(u"Text"), NonPagedPool, kSerPoolTag, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0x00420041u);
    EXPECT_EQ(SERUTL_QueryRegistryDword(key_, reinterpret_cast<PCWSTR>(u"Short"), NonPagedPool, kSerPoolTag, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0x7Fu) << "the bytes that are there, zero-filled";
    // The previous read left 0x7F here. The marker is put back to show that a missing value leaves
    // the caller's variable untouched, so a caller can preset a default.
    value = 0xDEAD;
    EXPECT_EQ(SERUTL_QueryRegistryDword(key_, reinterpret_cast<PCWSTR>(u"None"), NonPagedPool, kSerPoolTag, &value),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 0xDEADu);
}

// ----- Power switches

struct PowerCase
{
    // An empty optional leaves the registry value unwritten, which is a different case from
    // writing 0: the driver then chooses from the device flags.
    std::optional<ULONG> management;
    std::optional<ULONG> waitWake;
    UCHAR deviceFlags;
    // Expected results from here on: PowerManagement as 0 or 1, and below it the WaitWakeLevel.
    UCHAR powerManagement;
    ULONG level;
};

class SerialPowerSettingsTest : public SerialMachineTest, public ::testing::WithParamInterface<PowerCase>
{
};

TEST_P(SerialPowerSettingsTest, SwitchesFollowTheServiceKey)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const PowerCase& c = GetParam();
    if (c.management)
        sim::registry::SetDword(kServiceKey, u"VTDriverPowerManagementEnabled", *c.management);
    if (c.waitWake)
        sim::registry::SetDword(kServiceKey, u"VTDriverWaitWakeEnabled", *c.waitWake);
    FakePort port;
    port->DeviceFlags = c.deviceFlags;
    // Seeded with non-zero values, here and on the next line, so that the zeros checked at the end
    // prove the call resets both fields.
    port->IdleTime = 7;
    port->WaitWakeEnable = 1;
    SERUTL_ReadPowerSettings(port.get());
    EXPECT_EQ(port->PowerManagement, c.powerManagement);
    EXPECT_EQ(port->WaitWakeLevel, c.level);
    EXPECT_EQ(port->IdleTime, 0u);
    EXPECT_EQ(port->WaitWakeEnable, 0);
}

// Without registry values the flags decide: 0x5 turns power management on, 0x9 and 0x1 leave it
// off. A stored value overrides them, and any non-zero one counts as 1, as the 2 with flags 0x9
// shows. The level is 1 when absent, and stored levels are held between 1 and 5: 0 gives 1, 3
// stays 3, 9 gives 5.
INSTANTIATE_TEST_SUITE_P(Cases, SerialPowerSettingsTest,
                         ::testing::Values(PowerCase{std::nullopt, std::nullopt, 0x9, 0, 1}, // USB 3: off
                                           PowerCase{std::nullopt, std::nullopt, 0x5, 1, 1}, // USB 2, 512 bytes
                                           PowerCase{std::nullopt, std::nullopt, 0x1, 0, 1},
                                           PowerCase{0, 0, 0x5, 0, 1},
                                           PowerCase{2, 9, 0x9, 1, 5},
                                           PowerCase{1, 3, 0x0, 1, 3}));

// The value is read back straight from the service key and not through the driver, so the name and
// the type are checked as well. A setting number the function does not know, 7 here, is refused.
TEST_F(SerialRegistryTest, PowerSwitchIsWrittenAsAWord)
{
    FakePort port;
    EXPECT_EQ(SERUTL_WritePowerSetting(port.get(), kSerPowerManagementSetting, 1), STATUS_SUCCESS);
    EXPECT_EQ(sim::registry::GetDword(kServiceKey, u"VTDriverPowerManagementEnabled"), 1u);
    EXPECT_EQ(SERUTL_WritePowerSetting(port.get(), 7, 1), STATUS_NOT_SUPPORTED);
}

// ----- Completion queues

// An IRP as a completion queue holds it: one stack location of the given major, its completion
// recorded and the IRP kept.
class QueuedIrp
{
  public:
    // The order matters: IoSetCompletionRoutine writes into the next stack location, and advancing
    // then makes that location current. The routine and the major function so end up in the one
    // location this IRP has, where completion looks for them.
    QueuedIrp(UCHAR major, std::vector<QueuedIrp*>* order) : order_(order)
    {
        irp_ = IoAllocateIrp(1, FALSE);
        IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp_);
        IoGetCurrentIrpStackLocation(irp_)->MajorFunction = major;
        irp_->IoStatus.Status = STATUS_SUCCESS;
    }
    // Freeing here is right only because Done keeps the IRP from being finished by the I/O
    // manager. The object must outlive the drain, since the routine's context points to it.
    ~QueuedIrp() { IoFreeIrp(irp_); }
    PIRP irp() const { return irp_; }

  private:
    // STATUS_MORE_PROCESSING_REQUIRED stops completion at this point, so the IRP stays with the
    // test, which can still read its boost afterwards. The push records the order in which the
    // IRPs were completed.
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        auto* self = static_cast<QueuedIrp*>(context);
        self->order_->push_back(self);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PIRP irp_;
    std::vector<QueuedIrp*>* order_;
};

// order_ is a member of the fixture, so it outlives the QueuedIrp objects local to each test that
// hold a pointer to it.
class SerialDrainTest : public SerialMachineTest
{
  protected:
    void SetUp() override { ASSERT_EQ(Load(), STATUS_SUCCESS); }
    // Queues an IRP holding the remove lock as dispatch does.
    void Queue(QueuedIrp& queued, PLIST_ENTRY queue, PLONG count)
    {
        const UCHAR major = IoGetCurrentIrpStackLocation(queued.irp())->MajorFunction;
        // CREATE and CLOSE take the remove lock with a null tag and count in OpenHolders; the
        // count passed in is then ignored. Other majors use the IRP as the tag, and the drain has
        // to release with the same tag.
        const bool open = major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE;
        ASSERT_EQ(IoAcquireRemoveLock(&port_->RemoveLock, open ? nullptr : queued.irp()), STATUS_SUCCESS);
        InterlockedIncrement(open ? &port_->OpenHolders : count);
        InsertTailList(queue, &queued.irp()->Tail.Overlay.ListEntry);
    }
    FakePort port_;
    std::vector<QueuedIrp*> order_;
};

TEST_F(SerialDrainTest, ReadQueueCompletesInOrderReleasingEveryHold)
{
    QueuedIrp a(IRP_MJ_READ, &order_), b(IRP_MJ_READ, &order_), c(IRP_MJ_READ, &order_);
    for (QueuedIrp* q : {&a, &b, &c})
    {
        Queue(*q, &port_->ReadCompletionQueue, &port_->ReadHolders);
        // Queue does not touch this counter, so a test that wants the read counted as queued
        // raises it separately.
        InterlockedIncrement(&port_->ReadIrpsQueued);
    }
    // One more read is outstanding elsewhere: every completion here gets the boost.
    InterlockedIncrement(&port_->ReadHolders);
    // ReadHolders is 4 on entry and falls to 3, 2 and 1. It does not reach zero during the drain,
    // so even the last IRP on the list is boosted.
    SERUTL_DrainCompletionList(port_.get(), &port_->ReadCompletionQueue, &port_->ReadLock, SerQueueRead);
    ASSERT_EQ(order_.size(), 3u);
    EXPECT_EQ(order_[0], &a);
    EXPECT_EQ(order_[1], &b);
    EXPECT_EQ(order_[2], &c);
    for (QueuedIrp* q : {&a, &b, &c})
        EXPECT_EQ(sim::io::LastCompletionBoost(q->irp()), IO_SERIAL_INCREMENT);
    // The extra read raised only the holder count and took no remove lock, so the lock is down to
    // zero while ReadHolders stays at 1.
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&port_->RemoveLock), 0);
    EXPECT_EQ(port_->ReadHolders, 1);
    EXPECT_EQ(port_->ReadIrpsQueued, 0);
    EXPECT_EQ(KeReadStateEvent(&port_->ReadQueueDrainedEvent), 1);
    EXPECT_TRUE(IsListEmpty(&port_->ReadCompletionQueue));
}

TEST_F(SerialDrainTest, LastOfAKindAndLastOnTheDispatchQueueGetNoBoost)
{
    QueuedIrp w1(IRP_MJ_WRITE, &order_), w2(IRP_MJ_WRITE, &order_);
    Queue(w1, &port_->WriteCompletionQueue, &port_->WriteHolders);
    Queue(w2, &port_->WriteCompletionQueue, &port_->WriteHolders);
    // WriteHolders starts at 2. Completing w1 leaves 1, so it gets the boost; completing w2 leaves
    // 0, so it does not.
    SERUTL_DrainCompletionList(port_.get(), &port_->WriteCompletionQueue, &port_->WriteLock, SerQueueWrite);
    EXPECT_EQ(sim::io::LastCompletionBoost(w1.irp()), IO_SERIAL_INCREMENT);
    EXPECT_EQ(sim::io::LastCompletionBoost(w2.irp()), IO_NO_INCREMENT);

    // Dispatch kind: only while more IRPs follow on the queue, even with others outstanding.
    QueuedIrp d1(IRP_MJ_DEVICE_CONTROL, &order_), d2(IRP_MJ_DEVICE_CONTROL, &order_), open(IRP_MJ_CREATE, &order_);
    Queue(d1, &port_->DispatchCompletionQueue, &port_->GeneralHolders);
    Queue(open, &port_->DispatchCompletionQueue, &port_->GeneralHolders);
    Queue(d2, &port_->DispatchCompletionQueue, &port_->GeneralHolders);
    // GeneralHolders becomes 3: d1, d2 and this extra one, as the CREATE counted in OpenHolders.
    // After the drain it is still 1, yet d2 gets no boost, because nothing follows it on the
    // queue.
    InterlockedIncrement(&port_->GeneralHolders);
    SERUTL_DrainCompletionList(port_.get(), &port_->DispatchCompletionQueue, &port_->PortLock, SerQueueDispatch);
    EXPECT_EQ(sim::io::LastCompletionBoost(d1.irp()), IO_SERIAL_INCREMENT);
    EXPECT_EQ(sim::io::LastCompletionBoost(d2.irp()), IO_NO_INCREMENT);
    EXPECT_EQ(port_->OpenHolders, 0) << "CREATE releases its untagged hold";
    EXPECT_EQ(port_->GeneralHolders, 1);
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&port_->RemoveLock), 0);
    EXPECT_EQ(KeReadStateEvent(&port_->ReadQueueDrainedEvent), 0) << "only the read queue sets the drained event";
}

TEST_F(SerialDrainTest, EmptyReadQueueStillSetsTheDrainedEventAndCountStaysAtZero)
{
    SERUTL_DrainCompletionList(port_.get(), &port_->ReadCompletionQueue, &port_->ReadLock, SerQueueRead);
    EXPECT_EQ(KeReadStateEvent(&port_->ReadQueueDrainedEvent), 1);
    KeClearEvent(&port_->ReadQueueDrainedEvent);
    // A read queued without being counted: the count does not go below zero.
    QueuedIrp a(IRP_MJ_READ, &order_);
    // ReadHolders rises to 1 but ReadIrpsQueued stays at 0, so a plain decrement in the drain
    // would leave -1.
    Queue(a, &port_->ReadCompletionQueue, &port_->ReadHolders);
    SERUTL_DrainCompletionList(port_.get(), &port_->ReadCompletionQueue, &port_->ReadLock, SerQueueRead);
    EXPECT_EQ(port_->ReadIrpsQueued, 0);
    EXPECT_EQ(order_.size(), 1u);
}

// ----- Request contexts

SerialRequest* g_doneSeen[4];
// Done is a plain function pointer with no context argument, so the results go into globals. A
// test resets the count first and may complete at most four requests.
int g_doneCount = 0;
// Only records the call and returns the status already set. It neither frees the request nor
// changes a counter, so the list and counter changes checked later are the work of
// SERUTL_FailPendingRequests.
NTSTATUS RecordDone(SerialRequest* request, BOOLEAN takeLock, PCSTR)
{
    EXPECT_FALSE(takeLock) << "the caller holds the lock";
    g_doneSeen[g_doneCount++] = request;
    return request->Status;
}

TEST_F(SerialDrainTest, PendingRequestsFailAsDeletePendingAndPoolsAreFreed)
{
    // Requests come from the pool because SERUTL_FreeRequestPools gives them back to it. Both
    // counters are raised by hand: Active must return to zero when the requests fail, Allocated
    // only when they are freed.
    auto make = [](PortDeviceExtension* port, bool read) {
        auto* request = static_cast<SerialRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SerialRequest), kSerPoolTag));
        // Zeroing also sets Next to null, which ends the pending lists built below. Done has to be
        // set after it.
        RtlZeroMemory(request, sizeof(*request));
        request->Done = RecordDone;
        InterlockedIncrement(read ? &port->ReadRequestsAllocated : &port->WriteRequestsAllocated);
        InterlockedIncrement(read ? &port->ReadRequestsActive : &port->WriteRequestsActive);
        return request;
    };
    SerialRequest* r1 = make(port_.get(), true);
    SerialRequest* r2 = make(port_.get(), true);
    SerialRequest* w1 = make(port_.get(), false);
    port_->PendingReads = r1;
    r1->Next = r2;
    port_->PendingWrites = w1;
    g_doneCount = 0;
    // Expected order: reads from the head of their list, r1 then r2, and then the write w1.
    SERUTL_FailPendingRequests(port_.get());
    ASSERT_EQ(g_doneCount, 3);
    EXPECT_EQ(g_doneSeen[0], r1);
    EXPECT_EQ(g_doneSeen[1], r2);
    EXPECT_EQ(g_doneSeen[2], w1);
    // Reading r2 is valid because a failed request moves to the free list and keeps its memory
    // until the pools are freed.
    EXPECT_EQ(r2->Status, STATUS_DELETE_PENDING);
    EXPECT_EQ(port_->PendingReads, nullptr);
    EXPECT_EQ(port_->PendingWrites, nullptr);
    EXPECT_EQ(port_->ReadRequestsActive, 0);
    EXPECT_EQ(port_->WriteRequestsActive, 0);
    EXPECT_EQ(CONTAINING_RECORD(port_->FreeReadRequests.Flink, SerialRequest, Link), r1) << "free list in order";

    SERUTL_FreeRequestPools(port_.get());
    EXPECT_EQ(port_->ReadRequestsAllocated, 0);
    EXPECT_EQ(port_->WriteRequestsAllocated, 0);
    EXPECT_TRUE(IsListEmpty(&port_->FreeReadRequests));
    // r1 is used only as an address to look up; its memory has already gone back to the pool.
    EXPECT_FALSE(sim::pool::FindBlock(r1).has_value());
}

// Walks a -> b -> c down to an empty list. The head is passed by address because removing the
// first request has to change it; a request that is not on the list returns FALSE and leaves the
// links alone.
TEST(SerialUnlink, RemovesHeadMiddleAndMissingRequests)
{
    SerialRequest a = {}, b = {}, c = {}, stranger = {};
    a.Next = &b;
    b.Next = &c;
    SerialRequest* head = &a;
    EXPECT_TRUE(SERUTL_UnlinkRequest(&b, &head));
    EXPECT_EQ(head, &a);
    EXPECT_EQ(a.Next, &c);
    EXPECT_TRUE(SERUTL_UnlinkRequest(&a, &head));
    EXPECT_EQ(head, &c);
    EXPECT_FALSE(SERUTL_UnlinkRequest(&stranger, &head));
    EXPECT_EQ(head, &c);
    EXPECT_TRUE(SERUTL_UnlinkRequest(&c, &head));
    EXPECT_EQ(head, nullptr);
    // Unlinking from an empty list, where head is null, fails in the same way, so a second removal
    // of c is harmless.
    EXPECT_FALSE(SERUTL_UnlinkRequest(&c, &head));
}

} // namespace

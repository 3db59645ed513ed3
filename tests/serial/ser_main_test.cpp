// Driver entry and unload of sorvusbser, the thread-slot table and its reaper.
#include <atomic>
#include <string>

#include "sim/kernel/ob_internal.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"
#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::SerialMachineTest;

// An empty alias of the fixture, so that these tests form a suite of their own. Unlike
// SerialSlotTest it does not load the driver in SetUp: each test calls Load itself, because
// several arrange a failure that must be in place before entry runs.
class SerialEntryTest : public SerialMachineTest
{
};

TEST_F(SerialEntryTest, EntryInstallsTheRoutinesAndKeepsThePath)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = Driver();
    ASSERT_NE(driver, nullptr);
    // The handlers are function pointers in a table indexed by major code, so they are compared by
    // address. UCHAR would print as a character, hence the cast to int in the failure message.
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION,
                        IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_POWER,
                        IRP_MJ_SYSTEM_CONTROL, IRP_MJ_PNP})
        EXPECT_EQ(driver->MajorFunction[major], SERDSP_DispatchIrp) << int(major);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], SERRD_DispatchRead);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_WRITE], SERWT_DispatchWrite);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS], SERWT_DispatchWrite);
    // A major code the driver does not take over must keep some other handler. An entry routine
    // that filled the whole table in one loop would fail here.
    EXPECT_NE(driver->MajorFunction[IRP_MJ_SHUTDOWN], SERDSP_DispatchIrp);
    EXPECT_EQ(driver->DriverExtension->AddDevice, SERPNP_AddDevice);
    EXPECT_EQ(driver->DriverUnload, SERMAIN_DriverUnload);

    EXPECT_STREQ(g_Ser.ServiceName, "sorvusbser");
    const std::u16string expected = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvusbser";
    ASSERT_NE(g_Ser.RegistryPath.Buffer, nullptr);
    // UNICODE_STRING lengths count bytes, so Length is halved to get UTF-16 units. The path is 62
    // characters, which makes Length 124.
    EXPECT_EQ(std::u16string(g_Ser.RegistryPath.Buffer, g_Ser.RegistryPath.Length / 2), expected);
    // Equal lengths mean the copy has no room for a terminator, so code that reads the path has to
    // go by Length and not look for a zero.
    EXPECT_EQ(g_Ser.RegistryPath.MaximumLength, g_Ser.RegistryPath.Length);
    EXPECT_EQ(g_Ser.TraceSwitch, 0x70000074u);
    EXPECT_EQ(g_Ser.TraceLevel, 4);
    EXPECT_EQ(g_Ser.AddState, SerAddIdle);
    ASSERT_NE(g_SerSlots.Slots, nullptr);
    EXPECT_NE(g_SerSlots.ReaperObject, nullptr) << "the reaper is kept by its object";
    // Once the reaper's object is referenced the handle is no longer needed, and a null here shows
    // that it was given up. UnreferencedReaperIsJoinedThroughItsHandle covers the opposite state,
    // where the handle stays and the object is null.
    EXPECT_EQ(g_SerSlots.ReaperHandle, nullptr);

    EXPECT_EQ(Unload(), STATUS_SUCCESS);
    // Unload has to clear the pointers as well as free the memory, since these globals can still
    // be read afterwards and a later Load in the same process starts from them.
    EXPECT_EQ(g_SerSlots.Slots, nullptr);
    EXPECT_EQ(g_Ser.RegistryPath.Buffer, nullptr);
}

// The pool type follows the OS version.
struct VersionCase
{
    ULONG major, minor;
    POOL_TYPE pool;
    ULONG mdlFlag;
};

class SerialVersionTest : public SerialMachineTest, public ::testing::WithParamInterface<VersionCase>
{
  protected:
    // Config runs while the base class is being constructed, before this object exists, so it has
    // to be static. GetParam is static too, which is why the parameter can already be read at that
    // point.
    static sim::KernelConfig Config()
    {
        sim::KernelConfig config;
        config.osMajor = GetParam().major;
        config.osMinor = GetParam().minor;
        return config;
    }
    SerialVersionTest() : SerialMachineTest(Config()) {}
};

TEST_P(SerialVersionTest, PoolTypeAndMdlFlagFollowTheVersion)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(g_Ser.PoolType, GetParam().pool);
    EXPECT_EQ(g_Ser.MdlMappingFlag, GetParam().mdlFlag);
    // The slot table stands for the driver's allocations here: its block is looked up by address
    // to see which pool type, tag and size the driver really asked for, not just what g_Ser
    // records.
    auto block = sim::pool::FindBlock(g_SerSlots.Slots);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, GetParam().pool);
    EXPECT_EQ(block->tag, sim::pool::MakeTag("VTDM"));
    EXPECT_EQ(block->size, sizeof(ThreadSlot) * 2048);
}

// Versions 6.1 and 6.2 sit on either side of the change. Version 5.2 has a high enough minor
// number with too low a major, and 10.0 has a minor of 0 with a higher major, so a check that
// looked at the minor number alone would get both wrong.
INSTANTIATE_TEST_SUITE_P(Versions, SerialVersionTest,
                         ::testing::Values(VersionCase{6, 1, NonPagedPool, 0},
                                           VersionCase{6, 2, NonPagedPoolNx, 0x40000000},
                                           VersionCase{10, 0, NonPagedPoolNx, 0x40000000},
                                           VersionCase{5, 2, NonPagedPool, 0}));

// Entry with a registry path the test chooses.
std::u16string g_path;
// Ignores the path the machine passes and hands the driver g_path instead. The UNICODE_STRING
// lives on this stack frame, so the driver may not keep a pointer to it after entry returns. Set
// g_path before calling LoadDriver.
NTSTATUS EntryWithPath(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING path;
    path.Buffer = const_cast<PWCH>(reinterpret_cast<const WCHAR*>(g_path.data()));
    // Length is a 16-bit byte count. The longest path used is 10 + 255 = 265 characters, or 530
    // bytes, so the cast loses nothing.
    path.Length = path.MaximumLength = USHORT(g_path.size() * 2);
    return SERMAIN_DriverEntry(driver, &path);
}

struct NameCase
{
    std::u16string path;
    std::string name;
};

class SerialServiceNameTest : public SerialMachineTest, public ::testing::WithParamInterface<NameCase>
{
};

TEST_P(SerialServiceNameTest, ServiceNameIsTheLastComponent)
{
    g_path = GetParam().path;
    // The driver is loaded under a name that appears in none of the cases, so a service name taken
    // from anywhere but the path would not match.
    ASSERT_EQ(machine_->LoadDriver(u"sertestname", EntryWithPath), STATUS_SUCCESS);
    EXPECT_EQ(std::string(g_Ser.ServiceName), GetParam().name);
    EXPECT_EQ(machine_->UnloadDriver(u"sertestname"), STATUS_SUCCESS);
}

// A path without a backslash is taken whole, and one that ends in a backslash has an empty last
// component and gets the fallback name. The last two cases mark the limit: 254 characters are kept
// in full, while 255 give the fallback and not a shortened name.
INSTANTIATE_TEST_SUITE_P(
    Paths, SerialServiceNameTest,
    ::testing::Values(NameCase{u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvusbser", "sorvusbser"},
                      NameCase{u"noslash", "noslash"},
                      NameCase{u"\\REGISTRY\\MACHINE\\Services\\", "vt_unknown"},
                      NameCase{u"\\Services\\" + std::u16string(254, u'a'), std::string(254, 'a')},
                      NameCase{u"\\Services\\" + std::u16string(255, u'a'), "vt_unknown"}));

TEST_F(SerialEntryTest, NoTableFailsEntryAndLeavesNothing)
{
    // The failure is aimed by size, which has to equal the table's allocation exactly. If the slot
    // count changes, this product and the one in PoolTypeAndMdlFlagFollowTheVersion must change
    // with it.
    sim::verifier::FailAllocationsOfSize(sizeof(ThreadSlot) * 2048, 1);
    // The snapshot comes before Load, so every block that entry allocated and did not give back
    // shows up in BlocksSince.
    const auto before = sim::pool::TakeSnapshot();
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(sim::pool::BlocksSince(before).empty()) << sim::pool::Describe(sim::pool::BlocksSince(before));
    EXPECT_EQ(g_SerSlots.Slots, nullptr);
}

// The allocation fails inside the new thread, after entry has created it, so entry has to learn of
// the failure from the thread and undo what it did. The 144 bytes are three wait blocks of 48
// bytes, a size that the 124-byte registry path copy does not share.
TEST_F(SerialEntryTest, ReaperWithoutWaitBlocksFailsEntryAndClosesItsHandleOnce)
{
    // The reaper's three wait blocks are its own first allocation.
    sim::verifier::FailAllocationsOfSize(144, 1);
    const auto before = sim::pool::TakeSnapshot();
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(sim::pool::BlocksSince(before).empty()) << sim::pool::Describe(sim::pool::BlocksSince(before));
    EXPECT_EQ(g_SerSlots.ReaperHandle, nullptr);
    EXPECT_EQ(g_SerSlots.ReaperObject, nullptr);
    EXPECT_EQ(g_SerSlots.Running, 0);
    // The machine is still sound: the driver loads next time.
    EXPECT_EQ(Load(), STATUS_SUCCESS);
}

TEST_F(SerialEntryTest, NoRegistryPathCopyStillLoads)
{
    // The path copy is singled out by its size in bytes: 62 characters times 2 is 124, without a
    // terminator. The literal must match the path the machine builds for the service.
    const USHORT bytes = USHORT(std::u16string_view(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\"
                                                    u"sorvusbser")
                                    .size() *
                                2);
    sim::verifier::FailAllocationsOfSize(bytes, 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // The path is optional: entry goes on without it. Buffer and Length must be empty together, or
    // a reader going by Length would follow a null pointer.
    EXPECT_EQ(g_Ser.RegistryPath.Buffer, nullptr);
    EXPECT_EQ(g_Ser.RegistryPath.Length, 0);
}

// With no object reference, the handle is the one thing left to wait on, so entry keeps it open
// and unload waits through it before closing it.
TEST_F(SerialEntryTest, UnreferencedReaperIsJoinedThroughItsHandle)
{
    sim::ob::FailReferenceByHandle(1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(g_SerSlots.ReaperObject, nullptr);
    EXPECT_NE(g_SerSlots.ReaperHandle, nullptr);
    // The verifier stops a double close or a thread alive at unload.
    EXPECT_EQ(Unload(), STATUS_SUCCESS);
    EXPECT_EQ(g_SerSlots.ReaperHandle, nullptr);
}

// ----- Slots

// A stand-in dispatch thread in a slot: it waits for its terminate event, sets terminated and ends.
// Optionally it releases its own slot first.
struct SlotThread
{
    // Must hold a claimed index before StartIn is called, because the thread uses it to index the
    // table without a check.
    LONG slot = kSerNoSlot;
    bool releaseItself = false;
    KEVENT released;
    KEVENT recorded; // set once the slot records the thread's object, as a port's creation does
    // Written by the slot's thread and read by the test's thread, hence atomic.
    std::atomic<bool> ended{false};
};

// The order matters. The thread waits until its object is in the slot, because a slot released
// without a thread object is simply freed and nobody would set the terminate event for this
// thread.
void SlotThreadBody(PVOID context)
{
    auto* self = static_cast<SlotThread*>(context);
    ThreadSlot& slot = g_SerSlots.Slots[self->slot];
    KeWaitForSingleObject(&self->recorded, Executive, KernelMode, FALSE, nullptr);
    if (self->releaseItself)
    {
        SERTHR_ReleaseSlot(self->slot);
        KeSetEvent(&self->released, IO_NO_INCREMENT, FALSE);
    }
    KeWaitForSingleObject(&slot.TerminateEvent, Executive, KernelMode, FALSE, nullptr);
    // Set before TerminatedEvent, so that whoever is woken by the event already sees the thread as
    // ended.
    self->ended = true;
    KeSetEvent(&slot.TerminatedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

class SerialSlotTest : public SerialMachineTest
{
  protected:
    void SetUp() override { ASSERT_EQ(Load(), STATUS_SUCCESS); }

    // Starts the thread of a claimed slot as the port's creation would; the test keeps its own
    // reference to wait for its end.
    PKTHREAD StartIn(SlotThread& thread)
    {
        // Both events are initialized before the thread is created, since the thread waits on one
        // of them at once. Notification events stay set, so it does not matter whether the set or
        // the wait comes first.
        KeInitializeEvent(&thread.released, NotificationEvent, FALSE);
        KeInitializeEvent(&thread.recorded, NotificationEvent, FALSE);
        sim::verifier::DriverScope scope(Driver());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE handle = nullptr;
        // Checked with EXPECT because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns a pointer.
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, SlotThreadBody,
                                       &thread),
                  STATUS_SUCCESS);
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        // The first reference goes to the slot together with the pointer. This second one is the
        // test's, which each caller drops exactly once after waiting for the thread.
        ObReferenceObject(object);
        ThreadSlot& slot = g_SerSlots.Slots[thread.slot];
        slot.ThreadObject = static_cast<PKTHREAD>(object);
        KeSetEvent(&thread.recorded, IO_NO_INCREMENT, FALSE);
        ZwClose(handle);
        return static_cast<PKTHREAD>(object);
    }

    // The reaper has finished its work once it waits again: the slot's in-use byte is clear then.
    static bool WaitSlotFree(LONG index)
    {
        // Up to 1000 looks with 1 ms between them, so the wait gives up after about a second of
        // machine time. The lock is released before the delay, since a thread may not sleep while
        // holding a spin lock.
        for (int i = 0; i < 1000; ++i)
        {
            // Read under the table's lock: what the reaper wrote before freeing the slot is then
            // seen whole as well.
            KIRQL irql;
            KeAcquireSpinLock(&g_SerSlots.Lock, &irql);
            const bool free = g_SerSlots.Slots[index].InUse == 0;
            KeReleaseSpinLock(&g_SerSlots.Lock, irql);
            if (free)
                return true;
            LARGE_INTEGER step;
            step.QuadPart = -10000; // 1 ms of machine time: passes only once the reaper waits
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        }
        return false;
    }
};

TEST_F(SerialSlotTest, ClaimsTakeTheLowestFreeIndexUntilTheTableIsFull)
{
    for (LONG i = 0; i < 2048; ++i)
        ASSERT_EQ(SERTHR_AllocateSlot(), i);
    EXPECT_EQ(SERTHR_AllocateSlot(), kSerNoSlot) << "the 2049th port gets no slot";

    // A released slot without a thread is freed by the reaper and is the next one claimed.
    SERTHR_ReleaseSlot(700);
    // Released in descending order and claimed again below as 5, then 700, which shows that a
    // claim goes by index and not by the order of release. Both waits are needed, because the
    // release only asks and the reaper frees the slot later.
    SERTHR_ReleaseSlot(5);
    ASSERT_TRUE(WaitSlotFree(5));
    ASSERT_TRUE(WaitSlotFree(700));
    EXPECT_EQ(SERTHR_AllocateSlot(), 5);
    EXPECT_EQ(SERTHR_AllocateSlot(), 700);
    EXPECT_EQ(SERTHR_AllocateSlot(), kSerNoSlot);
    for (LONG i = 0; i < 2048; ++i)
        SERTHR_ReleaseSlot(i);
}

TEST_F(SerialSlotTest, ReleaseJoinsTheThreadAndFreesTheSlot)
{
    SlotThread thread;
    thread.slot = SERTHR_AllocateSlot();
    ASSERT_EQ(thread.slot, 0);
    PKTHREAD object = StartIn(thread);
    EXPECT_EQ(SERTHR_AllocateSlot(), 1) << "a slot with a live thread stays taken";

    SERTHR_ReleaseSlot(thread.slot);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    EXPECT_TRUE(thread.ended);
    // The thread's end is not yet the slot's end: the reaper still has to clear the slot, so
    // claiming right after the thread wait could give index 2.
    ASSERT_TRUE(WaitSlotFree(thread.slot));
    EXPECT_EQ(g_SerSlots.Slots[0].ThreadObject, nullptr);
    EXPECT_EQ(g_SerSlots.Slots[0].TerminateRequest, 0);
    EXPECT_EQ(SERTHR_AllocateSlot(), 0) << "the joined slot is the lowest free one";
    SERTHR_ReleaseSlot(0);
    SERTHR_ReleaseSlot(1);
}

TEST_F(SerialSlotTest, ReleaseFromTheSlotsOwnThreadReturnsAtOnce)
{
    SlotThread thread;
    thread.releaseItself = true;
    thread.slot = SERTHR_AllocateSlot();
    PKTHREAD object = StartIn(thread);
    // This event proves that SERTHR_ReleaseSlot returned on the slot's own thread. If the release
    // waited for the thread to end, the thread would be waiting for itself and neither wait here
    // would finish.
    KeWaitForSingleObject(&thread.released, Executive, KernelMode, FALSE, nullptr);
    // The thread came back from its own release; it ends when the reaper sets its terminate event.
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    EXPECT_TRUE(thread.ended);
    ASSERT_TRUE(WaitSlotFree(thread.slot));
}

TEST_F(SerialSlotTest, UnloadJoinsSlotsStillFlagged)
{
    SlotThread thread;
    thread.slot = SERTHR_AllocateSlot();
    PKTHREAD object = StartIn(thread);
    // The reaper is stopped with the slot flagged: it joins it before it ends.
    KIRQL irql;
    KeAcquireSpinLock(&g_SerSlots.Lock, &irql);
    // The flag is set by hand instead of through SERTHR_ReleaseSlot, so nothing here tells the
    // reaper about it before Unload does.
    g_SerSlots.Slots[thread.slot].TerminateRequest = 1;
    KeReleaseSpinLock(&g_SerSlots.Lock, irql);
    EXPECT_EQ(Unload(), STATUS_SUCCESS);
    EXPECT_TRUE(thread.ended);
    ObDereferenceObject(object);
    EXPECT_EQ(g_SerSlots.Slots, nullptr);
}

TEST_F(SerialSlotTest, StopAbovePassiveLevelLeavesTheSlotFlagged)
{
    const LONG index = SERTHR_AllocateSlot();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Stopping means waiting for a thread, which is not allowed at DISPATCH_LEVEL, so the call has
    // to refuse. The status is kept in a variable and checked after the IRQL is lowered again.
    const NTSTATUS status = SERTHR_StopSlotThread(index);
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g_SerSlots.Slots[index].InUse, 1);
    SERTHR_ReleaseSlot(index);
}

TEST_F(SerialSlotTest, BadIndexIsRefusedWithoutTouchingTheTable)
{
    SERTHR_ReleaseSlot(-1);
    // The valid indexes are 0 to 2047, so 2048 is the first one past the end. The claim of slot 0
    // further down shows that none of the refused calls marked a slot.
    SERTHR_ReleaseSlot(2048);
    EXPECT_EQ(SERTHR_StopSlotThread(4096), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SERTHR_AllocateSlot(), 0);
    SERTHR_ReleaseSlot(0);
}

} // namespace

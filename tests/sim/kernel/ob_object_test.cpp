// Object manager core: reference counts and deletion, the kernel handle table (type checks,
// double close, reuse of closed values, injected failures), waits through a handle.
#include <vector>

#include "ke_fixture.h"

namespace ketest {
namespace {

using sim::verifier::Rule;

struct Tracked {
    KEVENT event; // a waitable body: the event type waits on offset 0
    // Points at the fixture's counter, so the count can still be read once the body is gone.
    int* deletions;
};

// Runs as the delete routine handed to CreateObject. It reads the deletions pointer from the body,
// so that field must be filled in before the last reference is dropped.
void CountDeletion(PVOID body) { ++*((Tracked*)body)->deletions; }

class ObjectTest : public KernelTest {
protected:
    // The caller owns the one reference the object is created with and has to drop it. A
    // notification event keeps its signal through a wait, so waits in the tests don't change its
    // state.
    Tracked* NewEvent()
    {
        auto* body = (Tracked*)sim::ob::CreateObject(sim::ob::EventType(), sizeof(Tracked), CountDeletion);
        KeInitializeEvent(&body->event, NotificationEvent, FALSE);
        body->deletions = &deletions_;
        return body;
    }
    // Shared by all Tracked objects of one test: with two objects, as in
    // ClosedHandleValueIsGivenOutAgain, it ends at 2.
    int deletions_ = 0;
};

TEST_F(ObjectTest, LastReferenceDeletesTheBodyOnce)
{
    Tracked* object = NewEvent();
    EXPECT_EQ(sim::ob::TypeOf(object), sim::ob::EventType());
    // Reference and dereference both return the new count: 1 from creation plus 1 gives 2, and the
    // drops below give 1 and then 0.
    EXPECT_EQ(ObReferenceObject(object), 2);
    EXPECT_EQ(sim::ob::ReferenceCount(object), 2);
    EXPECT_EQ(ObDereferenceObject(object), 1);
    EXPECT_EQ(deletions_, 0);
    EXPECT_EQ(ObDereferenceObject(object), 0);
    EXPECT_EQ(deletions_, 1);
    // The pointer is used here only to ask about the object; a deleted body has no type any more.
    EXPECT_EQ(sim::ob::TypeOf(object), nullptr);

    // The recorder has to exist before the extra drop for the underflow to be counted. The delete
    // routine must not run a second time, so deletions_ stays at 1.
    sim::verifier::Recorder recorder;
    ObDereferenceObject(object);
    EXPECT_EQ(recorder.Count(Rule::ObjectReferenceUnderflow), 1u);
    EXPECT_EQ(deletions_, 1);
}


// A drop that must not be the last (a completer that may not run what the last one starts) takes
// a reference only while another is left, and leaves the last for its holder.
TEST_F(ObjectTest, DereferenceUnlessLastLeavesTheLastReference)
{
    Tracked* object = NewEvent();
    ObReferenceObject(object);
    // The count is 2 here, so one reference is taken and 1 is left; the second call finds 1,
    // returns false and changes nothing.
    EXPECT_TRUE(sim::ob::DereferenceUnlessLast(object));
    EXPECT_EQ(sim::ob::ReferenceCount(object), 1);
    EXPECT_FALSE(sim::ob::DereferenceUnlessLast(object));
    EXPECT_EQ(sim::ob::ReferenceCount(object), 1);
    EXPECT_EQ(deletions_, 0);
    // Only an ordinary dereference may take the count from 1 to 0 and run the delete routine.
    EXPECT_EQ(ObDereferenceObject(object), 0);
    EXPECT_EQ(deletions_, 1);
}
TEST_F(ObjectTest, HandlesHoldAReferenceAndCheckTheType)
{
    Tracked* object = NewEvent();
    HANDLE handle;
    ASSERT_EQ(sim::ob::InsertHandle(object, EVENT_ALL_ACCESS, &handle), STATUS_SUCCESS);
    ObDereferenceObject(object); // the handle keeps it
    EXPECT_EQ(deletions_, 0);

    // A null type accepts an object of any type; a type that is given must match the object's own,
    // so the thread type is refused for an event.
    struct Case {
        POBJECT_TYPE type;
        NTSTATUS expected;
    } cases[] = {{nullptr, STATUS_SUCCESS}, {*ExEventObjectType, STATUS_SUCCESS}, {*PsThreadType, STATUS_OBJECT_TYPE_MISMATCH}};
    for (const Case& c : cases)
    {
        PVOID referenced = nullptr;
        OBJECT_HANDLE_INFORMATION info{};
        EXPECT_EQ(ObReferenceObjectByHandle(handle, EVENT_ALL_ACCESS, c.type, KernelMode, &referenced, &info), c.expected);
        if (c.expected == STATUS_SUCCESS)
        {
            EXPECT_EQ(referenced, object);
            EXPECT_EQ(info.GrantedAccess, (ACCESS_MASK)EVENT_ALL_ACCESS);
            // Each successful lookup adds a reference. If one were kept, the close after the loop
            // would not drop the last one and deletions_ would still be 0.
            ObDereferenceObject(referenced);
        }
        else
            EXPECT_EQ(referenced, nullptr);
    }
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(deletions_, 1);
    PVOID referenced;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &referenced, nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(ObjectTest, SecondCloseAndBogusHandlesAreReported)
{
    Tracked* object = NewEvent();
    HANDLE handle;
    sim::ob::InsertHandle(object, EVENT_ALL_ACCESS, &handle);
    ObDereferenceObject(object);
    sim::verifier::Recorder recorder;
    // The creator's reference is already gone, so this first close deletes the object; the second
    // close only reports.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(recorder.Count(Rule::HandleDoubleClose), 1u);
    // None of these values was ever given out, so they count as HandleInvalid. The total of
    // exactly 3 also shows that the double close above was not counted under that rule.
    for (HANDLE bogus : {(HANDLE) nullptr, (HANDLE)(ULONG_PTR)0x1234, (HANDLE)(ULONG_PTR)0xFFFFFFFF80FFFFF0ULL})
        EXPECT_EQ(ZwClose(bogus), STATUS_INVALID_HANDLE);
    EXPECT_EQ(recorder.Count(Rule::HandleInvalid), 3u);
    EXPECT_EQ(deletions_, 1);
}

TEST_F(ObjectTest, ClosedHandleValueIsGivenOutAgain)
{
    Tracked* first = NewEvent();
    Tracked* second = NewEvent();
    HANDLE a, b;
    // The first object stays alive through its creator's reference, so the two bodies have
    // different addresses and the lookup through b can tell which object the reused value names.
    sim::ob::InsertHandle(first, 0, &a);
    EXPECT_EQ(ZwClose(a), STATUS_SUCCESS);
    sim::ob::InsertHandle(second, 0, &b);
    EXPECT_EQ(a, b);
    PVOID referenced;
    ASSERT_EQ(ObReferenceObjectByHandle(b, 0, nullptr, KernelMode, &referenced, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(referenced, second);
    ObDereferenceObject(referenced);
    ZwClose(b);
    ObDereferenceObject(first);
    ObDereferenceObject(second);
    EXPECT_EQ(deletions_, 2);
    EXPECT_EQ(sim::ob::HandleCount(), 0u);
}

TEST_F(ObjectTest, InjectedFailuresComeFirst)
{
    Tracked* object = NewEvent();
    HANDLE handle;
    sim::ob::InsertHandle(object, 0, &handle);
    // The next two lookups fail with this status although the handle is valid; the third goes
    // through and takes a reference that must be dropped.
    sim::ob::FailReferenceByHandle(2, STATUS_ACCESS_DENIED);
    PVOID referenced;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &referenced, nullptr), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &referenced, nullptr), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &referenced, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(referenced);
    ZwClose(handle);
    ObDereferenceObject(object);
}

TEST_F(ObjectTest, WaitThroughAHandle)
{
    Tracked* object = NewEvent();
    HANDLE handle;
    sim::ob::InsertHandle(object, 0, &handle);
    // The event starts unsignalled, so this wait runs its full second and times out.
    LARGE_INTEGER timeout = Relative(kSecond);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &timeout), STATUS_TIMEOUT);
    KeSetEvent(&object->event, IO_NO_INCREMENT, FALSE);
    // A null time-out waits without limit, so the event has to be set first or the test would
    // never return.
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_WAIT_0);
    ZwClose(handle);

    // Objects of a type with no dispatcher object cannot be waited on.
    PVOID device = sim::ob::CreateObject(sim::ob::DeviceType(), 64, nullptr);
    sim::ob::InsertHandle(device, 0, &handle);
    // The type must be refused before any blocking, since nothing could end this wait.
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
    ZwClose(handle);
    ObDereferenceObject(device);
    ObDereferenceObject(object);
}

TEST_F(ObjectTest, TypeHearsEveryHandleCloseWithTheHandlesLeft)
{
    // Static, so that the lambda below can use it without a capture and still convert to a plain
    // function pointer. It outlives one run of the test, hence the clear.
    static std::vector<std::pair<PVOID, ULONG>> closes;
    closes.clear();
    static _OBJECT_TYPE type{"Probe", -1, [](PVOID body, ULONG left) { closes.emplace_back(body, left); }};
    PVOID object = sim::ob::CreateObject(&type, 16, nullptr);
    HANDLE a, b;
    sim::ob::InsertHandle(object, 0, &a);
    sim::ob::InsertHandle(object, 0, &b);
    EXPECT_EQ(sim::ob::HandleCountOf(object), 2u);
    // With two handles open, the first close reports 1 left and the second reports 0, whichever
    // handle goes first.
    ZwClose(b);
    ZwClose(a);
    EXPECT_EQ(closes, (std::vector<std::pair<PVOID, ULONG>>{{object, 1}, {object, 0}}));
    EXPECT_EQ(sim::ob::ReferenceCount(object), 1) << "the creator's reference is left";
    ObDereferenceObject(object);
}

TEST_F(ObjectTest, NamesAndTheCurrentThreadPseudoHandle)
{
    Tracked* object = NewEvent();
    sim::ob::SetName(object, u"\\BaseNamedObjects\\Ready");
    EXPECT_EQ(sim::ob::NameOf(object), u"\\BaseNamedObjects\\Ready");
    ObDereferenceObject(object);

    PVOID self;
    // The value -2 is the pseudo handle for the current thread and was never inserted in the
    // table. The lookup still takes a real reference, which is dropped below.
    ASSERT_EQ(ObReferenceObjectByHandle((HANDLE)(LONG_PTR)-2, 0, *PsThreadType, KernelMode, &self, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(self, KeGetCurrentThread());
    ObDereferenceObject(self);
}

} // namespace
} // namespace ketest

// Object manager core: every object body sits behind a hidden header (type, name, reference
// count, delete routine); the body goes when the last reference does. One kernel handle table
// serves every handle the machine gives out.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <unordered_set>
#include <vector>

#include "kernel.h"
#include "ob_internal.h"
#include "sched.h"
#include "verifier.h"

using sim::verifier::Report;
using sim::verifier::Rule;

// The machine's object types.
namespace {
// The second value is the waitOffset that ZwWaitForSingleObject adds to the body address to find
// what it waits on: 0 puts that at the start of the body, and a negative value makes the type
// refuse waits through a handle.
_OBJECT_TYPE g_threadType{"Thread", 0};
_OBJECT_TYPE g_eventType{"Event", 0};
_OBJECT_TYPE g_fileType{"File", -1};
_OBJECT_TYPE g_deviceType{"Device", -1};
_OBJECT_TYPE g_driverType{"Driver", -1};
_OBJECT_TYPE g_symbolicLinkType{"SymbolicLink", -1};
POBJECT_TYPE g_threadTypePtr = &g_threadType;
POBJECT_TYPE g_eventTypePtr = &g_eventType;
POBJECT_TYPE g_fileTypePtr = &g_fileType;
POBJECT_TYPE g_deviceTypePtr = &g_deviceType;
POBJECT_TYPE g_driverTypePtr = &g_driverType;
} // namespace

// Exported with two levels of indirection, as in the WDK, so a driver passes *PsThreadType to the
// Ob routines. The pointer reached that way must equal what CreateObject stored in the header,
// because type checks compare addresses, not names.
POBJECT_TYPE* PsThreadType = &g_threadTypePtr;
POBJECT_TYPE* ExEventObjectType = &g_eventTypePtr;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePtr;
POBJECT_TYPE* IoDeviceObjectType = &g_deviceTypePtr;
POBJECT_TYPE* IoDriverObjectType = &g_driverTypePtr;

namespace sim::ob {

namespace {

// The magic lets the reference routines tell a live object from a buried one and from memory that
// was never an object. It is written at creation and changed once, in Bury.
constexpr ULONG64 kLiveMagic = 0x0062'6f4c'4956'454aULL;
constexpr ULONG64 kDeadMagic = 0x0062'6f44'4145'4444ULL;
constexpr UCHAR kFreedFill = 0xDD;

// refs counts every reference, including the one each open handle holds; handles counts the open
// handles alone, so that ZwClose can tell a type's close callback how many remain.
struct ObjectHeader {
    ULONG64 magic;
    std::atomic<LONG_PTR> refs;
    std::atomic<ULONG> handles;
    POBJECT_TYPE type;
    DeleteRoutine onDelete;
    SIZE_T bodySize;
    std::u16string name; // guarded by g_objectLock
};
// Rounded up to a multiple of 16 so that the body is 16-byte aligned, like the block itself: a
// 72-byte header would take (72 + 15) & ~15 = 80 bytes.
constexpr size_t kHeaderSize = (sizeof(ObjectHeader) + 15) & ~(size_t)15;

ObjectHeader* HeaderOf(PVOID body) { return (ObjectHeader*)((char*)body - kHeaderSize); }
PVOID BodyOf(ObjectHeader* header) { return (char*)header + kHeaderSize; }

// Live objects, and the most recently deleted ones: their headers stay readable (marked dead,
// body poisoned) for a while so a reference after the last one is reported, not a wild write.
std::mutex g_objectLock;
std::unordered_set<ObjectHeader*> g_live;
std::deque<ObjectHeader*> g_graveyard;
std::atomic<size_t> g_graveyardSize{sim::ob::kDefaultGraveyardSize};

// The header was built by placement new, so its destructor has to be run by hand to free the name,
// and the block goes back through the aligned delete that matches CreateObject's aligned new.
void Release(ObjectHeader* header)
{
    header->~ObjectHeader();
    ::operator delete((void*)header, std::align_val_t(16));
}

// Moves an object without references from the live set to the graveyard. The delete routine must
// have run already, since the body is overwritten here.
void Bury(ObjectHeader* header)
{
    ObjectHeader* evicted = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_objectLock);
        g_live.erase(header);
        header->magic = kDeadMagic;
        memset(BodyOf(header), kFreedFill, header->bodySize);
        g_graveyard.push_back(header);
        // One burial adds one header and evicts at most one, the oldest. With a limit of 0 and an
        // empty graveyard, the header just added is the one evicted.
        if (g_graveyard.size() > g_graveyardSize.load(std::memory_order_relaxed))
        {
            evicted = g_graveyard.front();
            g_graveyard.pop_front();
        }
    }
    if (evicted)
        Release(evicted);
}

// A handle is a kernel handle (high bits set) naming slot (value >> 2) - 1.
constexpr ULONG_PTR kKernelHandleBits = 0xFFFFFFFF80000000ULL;
// The highest slot number, 1 << 24, shifted left by 2 is 1 << 26, well below bit 31, so a slot
// number never runs into the kernel handle bits.
constexpr size_t kMaxHandles = 1u << 24;
// The pseudo handle of the calling thread.
const HANDLE kCurrentThread = (HANDLE)(LONG_PTR)-2;

// everUsed outlives the object pointer: it is how ZwClose tells a second close from a value that
// was never given out.
struct Slot {
    PVOID object = nullptr;
    ACCESS_MASK access = 0;
    bool everUsed = false;
};
std::mutex g_handleLock;
std::vector<Slot> g_slots;
size_t g_openHandles = 0;

// Injected failures for ObReferenceObjectByHandle: the next g_failCount calls return g_failStatus.
std::mutex g_failLock;
ULONG g_failCount = 0;
NTSTATUS g_failStatus = STATUS_INVALID_HANDLE;

// Slot 0 gives 0xFFFFFFFF80000004 and slot 1 gives 0xFFFFFFFF80000008. Adding 1 to the index keeps
// the bare kernel bits from naming a slot.
HANDLE HandleOf(size_t index) { return (HANDLE)(kKernelHandleBits | ((ULONG_PTR)(index + 1) << 2)); }

// The slot a handle names, or nullptr when the value was never a handle. g_handleLock held.
Slot* SlotOf(HANDLE handle)
{
    // The low two bits must be clear, which also rejects the pseudo handle -2, whose low bits are
    // 10.
    ULONG_PTR value = (ULONG_PTR)handle;
    if ((value & kKernelHandleBits) != kKernelHandleBits || (value & 3) != 0)
        return nullptr;
    ULONG_PTR number = (value & ~kKernelHandleBits) >> 2;
    if (number == 0 || number > g_slots.size())
        return nullptr;
    // The pointer is good only while g_handleLock is held: InsertHandle may grow the vector and
    // move its slots. An empty slot is returned too, so callers check object themselves.
    return &g_slots[number - 1];
}

bool TakeInjectedFailure(NTSTATUS* status)
{
    std::lock_guard<std::mutex> guard(g_failLock);
    if (g_failCount == 0)
        return false;
    --g_failCount;
    *status = g_failStatus;
    return true;
}

void ObjectBoot(const KernelConfig&)
{
    std::lock_guard<std::mutex> guard(g_handleLock);
    g_slots.clear();
    g_openHandles = 0;
    std::lock_guard<std::mutex> failGuard(g_failLock);
    g_failCount = 0;
}

// Handles still open at teardown are closed (their objects may go); the graveyard is emptied.
void ObjectShutdown()
{
    // Holds one entry per open handle, so an object with two handles is listed twice and loses two
    // references.
    std::vector<PVOID> open;
    {
        std::lock_guard<std::mutex> guard(g_handleLock);
        for (Slot& slot : g_slots)
            if (slot.object)
                open.push_back(slot.object);
        g_slots.clear();
        g_openHandles = 0;
    }
    // Dereferenced after the lock is dropped, because a last reference runs the object's delete
    // routine, and that may need the handle table. The types' onHandleClose callbacks are not
    // called on this path.
    for (PVOID object : open)
        ObfDereferenceObject(object);
    // Emptied after the handles are closed, so that objects which died just above are released as
    // well.
    std::deque<ObjectHeader*> graveyard;
    {
        std::lock_guard<std::mutex> guard(g_objectLock);
        graveyard.swap(g_graveyard);
    }
    for (ObjectHeader* header : graveyard)
        Release(header);
}

// Boots after the verifier and the pool and before the clock; at teardown it therefore runs once
// the I/O and clock areas are down.
const SubsystemHook g_objectHook(order::Object, "object manager", ObjectBoot, ObjectShutdown);

} // namespace

// Read at the next burial. A lower limit stops the graveyard from growing but does not trim what
// it already holds; teardown does that.
void SetGraveyardSize(size_t count) { g_graveyardSize.store(count, std::memory_order_relaxed); }


// Returns a zeroed body with one reference, which belongs to the caller, and no handles. onDelete
// may be null.
PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize, DeleteRoutine onDelete)
{
    void* raw = ::operator new(kHeaderSize + bodySize, std::align_val_t(16));
    ObjectHeader* header = new (raw) ObjectHeader{kLiveMagic, {1}, {0}, type, onDelete, bodySize, {}};
    PVOID body = BodyOf(header);
    memset(body, 0, bodySize);
    std::lock_guard<std::mutex> guard(g_objectLock);
    g_live.insert(header);
    return body;
}

// The handle takes a reference of its own and the caller keeps the one it had. When the table is
// full that extra reference is given back and *handle is left unwritten.
NTSTATUS InsertHandle(PVOID object, ACCESS_MASK access, PHANDLE handle)
{
    ObfReferenceObject(object);
    std::lock_guard<std::mutex> guard(g_handleLock);
    // The lowest free slot: a closed handle's value is given out again.
    size_t index = 0;
    while (index < g_slots.size() && g_slots[index].object)
        ++index;
    if (index == g_slots.size())
    {
        if (index >= kMaxHandles)
        {
            ObfDereferenceObject(object);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        g_slots.emplace_back();
    }
    g_slots[index] = Slot{object, access, true};
    ++g_openHandles;
    ++HeaderOf(object)->handles;
    *handle = HandleOf(index);
    return STATUS_SUCCESS;
}

// The live set is searched by address before the header is read, so a buried object or a stray
// pointer yields nullptr without being touched.
POBJECT_TYPE TypeOf(PVOID body)
{
    if (!body)
        return nullptr;
    ObjectHeader* header = HeaderOf(body);
    std::lock_guard<std::mutex> guard(g_objectLock);
    return g_live.count(header) ? header->type : nullptr;
}

ULONG HandleCountOf(PVOID body)
{
    ObjectHeader* header = HeaderOf(body);
    std::lock_guard<std::mutex> guard(g_objectLock);
    return g_live.count(header) ? header->handles.load() : 0;
}

LONG_PTR ReferenceCount(PVOID body)
{
    ObjectHeader* header = HeaderOf(body);
    std::lock_guard<std::mutex> guard(g_objectLock);
    return g_live.count(header) ? header->refs.load() : 0;
}

// Drops a reference only if another remains: 3 becomes 2 and returns true, while 1 stays 1 and
// returns false, leaving the last release to the caller. A failed exchange reloads refs, so the
// test is repeated on the current count.
bool DereferenceUnlessLast(PVOID body)
{
    ObjectHeader* header = HeaderOf(body);
    LONG_PTR refs = header->refs.load();
    while (refs > 1)
        if (header->refs.compare_exchange_weak(refs, refs - 1))
            return true;
    return false;
}

// Does not check that the body is live; the caller must hold a reference.
void SetName(PVOID body, const std::u16string& name)
{
    std::lock_guard<std::mutex> guard(g_objectLock);
    HeaderOf(body)->name = name;
}

std::u16string NameOf(PVOID body)
{
    std::lock_guard<std::mutex> guard(g_objectLock);
    return HeaderOf(body)->name;
}

POBJECT_TYPE ThreadType() { return &g_threadType; }
POBJECT_TYPE EventType() { return &g_eventType; }
POBJECT_TYPE FileType() { return &g_fileType; }
POBJECT_TYPE DeviceType() { return &g_deviceType; }
POBJECT_TYPE DriverType() { return &g_driverType; }
POBJECT_TYPE SymbolicLinkType() { return &g_symbolicLinkType; }

size_t HandleCount()
{
    std::lock_guard<std::mutex> guard(g_handleLock);
    return g_openHandles;
}

// Buried objects are not counted, although their memory is still held.
size_t LiveObjectCount()
{
    std::lock_guard<std::mutex> guard(g_objectLock);
    return g_live.size();
}

// Replaces any failures still pending; a count of 0 cancels them. ZwWaitForSingleObject is
// affected too, since it looks its handle up the same way.
void FailReferenceByHandle(ULONG count, NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(g_failLock);
    g_failCount = count;
    g_failStatus = status;
}

} // namespace sim::ob

using namespace sim::ob;

// Returns the new count, or 0 after a report. No lock is taken, so the caller must already hold a
// reference or otherwise keep the object alive.
LONG_PTR ObfReferenceObject(PVOID Object)
{
    ObjectHeader* header = HeaderOf(Object);
    if (header->magic != kLiveMagic)
    {
        Report(Rule::ContractViolation, Object, "ObReferenceObject of %p, which is not a live object%s", Object,
               header->magic == kDeadMagic ? " (its last reference is already gone)" : "");
        return 0;
    }
    return header->refs.fetch_add(1) + 1;
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    ObjectHeader* header = HeaderOf(Object);
    // The graveyard keeps the header readable, which is why the report can still name the object's
    // type.
    if (header->magic == kDeadMagic)
    {
        Report(Rule::ObjectReferenceUnderflow, Object,
               "ObDereferenceObject of %s object %p, whose last reference is already gone", header->type->name,
               Object);
        return 0;
    }
    if (header->magic != kLiveMagic)
    {
        Report(Rule::ContractViolation, Object, "ObDereferenceObject of %p, which is not an object", Object);
        return 0;
    }
    LONG_PTR left = header->refs.fetch_sub(1) - 1;
    if (left > 0)
        return left;
    if (left < 0)
    {
        Report(Rule::ObjectReferenceUnderflow, Object, "%s object %p dereferenced below zero", header->type->name,
               Object);
        return left;
    }
    // Checked before the delete routine runs, while the count can still be put back from 0 to 1
    // and the thread object kept whole.
    if (header->type == ThreadType() && ((PKTHREAD)Object)->holdsOwnReference.load(std::memory_order_acquire))
    {
        // The caller released a reference it did not have: the one left is the running thread's
        // own, and the object stays until the thread ends.
        header->refs.fetch_add(1);
        Report(Rule::ThreadObjectFreedWhileRunning, Object,
               "thread object %p of %s dereferenced to zero by %s while the thread still runs (a reference released "
               "that was never taken)",
               Object, ((PKTHREAD)Object)->name.c_str(), sim::verifier::DriverLabel(sim::verifier::CurrentDriver()).c_str());
        return 1;
    }
    // The routine sees the body intact and the magic still live; Bury poisons both afterwards.
    if (header->onDelete)
        header->onDelete(Object);
    Bury(header);
    return 0;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE)
{
    // An object that is not live has type nullptr, so when a type is asked for it fails here as a
    // mismatch, without a report.
    if (ObjectType && TypeOf(Object) != ObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ObfReferenceObject(Object);
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation)
{
    *Object = nullptr;
    NTSTATUS injected;
    // Taken before the handle is looked at, so an injected failure is used up even by a call with
    // a bad handle.
    if (TakeInjectedFailure(&injected))
        return injected;

    PVOID object = nullptr;
    ACCESS_MASK granted = 0;
    // The pseudo handle has no slot and works only on a machine thread; on a host thread it falls
    // through to SlotOf and comes back as an invalid handle.
    if (Handle == kCurrentThread && sim::sched::CurrentThread())
    {
        object = sim::sched::CurrentThread();
        granted = THREAD_ALL_ACCESS;
        if (ObjectType && ObjectType != &g_threadType)
            return STATUS_OBJECT_TYPE_MISMATCH;
        ObfReferenceObject(object);
    }
    else
    {
        std::lock_guard<std::mutex> guard(g_handleLock);
        Slot* slot = SlotOf(Handle);
        if (!slot || !slot->object)
            return STATUS_INVALID_HANDLE;
        object = slot->object;
        granted = slot->access;
        if (ObjectType && HeaderOf(object)->type != ObjectType)
            return STATUS_OBJECT_TYPE_MISMATCH;
        // Referenced while g_handleLock is still held; otherwise a ZwClose on another thread could
        // drop the handle's reference, perhaps the last, between the lookup and this line.
        ObfReferenceObject(object);
    }
    *Object = object;
    if (HandleInformation)
    {
        // The access recorded at insertion is only reported back; the access the caller asks for
        // is not compared with it.
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle)
{
    PVOID object = nullptr;
    ULONG handlesLeft = 0;
    bool closedBefore = false;
    {
        std::lock_guard<std::mutex> guard(g_handleLock);
        Slot* slot = SlotOf(Handle);
        if (slot && slot->object)
        {
            object = slot->object;
            // everUsed stays set, so closing the same value again is reported as a double close
            // until InsertHandle reuses the slot; from then on the value names the new object.
            slot->object = nullptr;
            --g_openHandles;
            handlesLeft = --HeaderOf(object)->handles;
        }
        else
            closedBefore = slot && slot->everUsed;
    }
    if (!object)
    {
        if (closedBefore)
            Report(Rule::HandleDoubleClose, Handle, "ZwClose of handle %p, which is already closed", Handle);
        else
            Report(Rule::HandleInvalid, Handle, "ZwClose of %p, which is not a handle", Handle);
        return STATUS_INVALID_HANDLE;
    }
    // The callback runs outside g_handleLock, so it may use the handle table, and before the
    // handle's reference is dropped, so the object is still alive. A handlesLeft of 0 marks the
    // last handle.
    POBJECT_TYPE type = HeaderOf(object)->type;
    if (type->onHandleClose)
        type->onHandleClose(object, handlesLeft);
    ObfDereferenceObject(object);
    return STATUS_SUCCESS;
}

NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    PVOID object;
    // This reference lasts for the whole wait, so the object survives even if its handle is closed
    // meanwhile.
    NTSTATUS status = ObReferenceObjectByHandle(Handle, SYNCHRONIZE, nullptr, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    POBJECT_TYPE type = TypeOf(object);
    if (!type || type->waitOffset < 0)
    {
        ObfDereferenceObject(object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    status = KeWaitForSingleObject((char*)object + type->waitOffset, Executive, KernelMode, Alertable, Timeout);
    ObfDereferenceObject(object);
    return status;
}

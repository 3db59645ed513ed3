// The I/O manager: driver and device objects, device stacks, file objects, IRPs, IoCallDriver and
// IoCompleteRequest, and the IRPs the I/O manager finishes itself (threaded IRPs).
//
// Every IRP the machine sees has a record beside it (its state, who allocated it, how it is
// finished), so that completing it twice, freeing it while a driver holds it, completing it past
// its top or while it is still linked in a queue is reported instead of corrupting memory.
#include <wdm.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

#include "hostmutex.h"
#include "io_internal.h"
#include "kernel.h"
#include "ob_internal.h"
#include "pool.h"
#include "sched.h"
#include "verifier.h"

using sim::io::IrpState;
using sim::io::ObjectKind;
using sim::verifier::DriverScope;
using sim::verifier::Report;
using sim::verifier::Rule;

namespace {

constexpr ULONG kIrpTag = sim::pool::MakeTag("Irp ");
constexpr ULONG kSystemBufferTag = sim::pool::MakeTag("IoSb");
constexpr ULONG kCompletionContextTag = sim::pool::MakeTag("IoCx");
constexpr ULONG kDriverExtensionTag = sim::pool::MakeTag("IoDx");

// How long a freed IRP's record is kept, so that a late completion or send of it is recognised.
std::atomic<size_t> g_freedIrpsRemembered{sim::io::kDefaultFreedIrpsRemembered};

SIZE_T Align16(SIZE_T size) { return (size + 15) & ~(SIZE_T)15; }

// ---------------------------------------------------------------------------------------------
// IRP records

enum class IrpKind {
    Driver,   // allocated by a driver (IoAllocateIrp): its owner's completion routine must take it back
    Threaded, // built for a caller (IoBuild*Request, the machine): the I/O manager finishes it
};

// What the I/O manager learns of one stack location's trip: the status its driver's dispatch
// routine returned, and whether the completion left the location marked pending and with which
// status. Whichever of the two comes second checks them against each other.
struct LocationCheck {
    PDRIVER_OBJECT driver = nullptr; // the driver the IRP was sent to at this location
    NTSTATUS status = STATUS_SUCCESS; // returned (kReturned) or as the completion left it (kPassed)
    USHORT visit = 0;                // which IoCallDriver to this location the entry belongs to
    UCHAR flags = 0;
    UCHAR major = 0;
};
constexpr UCHAR kLocationReturned = 1; // the dispatch routine has returned status
constexpr UCHAR kLocationPassed = 2;   // the completion went past the location with status
constexpr UCHAR kLocationMarked = 4;   // ... and found it marked pending
// The location came marked pending already: a driver above that pended the IRP passes it on later
// with IoSkipCurrentIrpStackLocation, and the mark is its own, saying nothing of this driver's.
constexpr UCHAR kLocationPremarked = 8;
// Locations checked (the lowest ones; deeper stacks are not checked above them).
constexpr int kCheckedLocations = 8;

struct IrpRecord {
    IrpState state = IrpState::Allocated;
    IrpKind kind = IrpKind::Driver;
    bool ownMemory = false;      // allocated by IoAllocateIrp (freed here with its tag)
    bool topRoutineCalled = false; // the latest completion handed the IRP back to its owner at the top
    PDRIVER_OBJECT allocator = nullptr;
    CCHAR boost = IO_NO_INCREMENT;
    // Threaded IRPs.
    PKTHREAD thread = nullptr;
    ULONG outputLength = 0;      // buffered output the caller's buffer can take
    PFILE_OBJECT file = nullptr; // referenced by the IRP until its completion
    sim::io::TopCompletion top = nullptr;
    void* topContext = nullptr;
    int pins = 0;                // a canceller is using the IRP: its free waits
    bool freeDeferred = false;
    ULONG64 generation = 0;
    // Where the IRP was last sent, for the checks at IoDeleteDevice and unload.
    PDEVICE_OBJECT device = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    UCHAR major = 0;
    USHORT visits = 0;
    LocationCheck locations[kCheckedLocations];
};

// Held for a lookup and a few stores; a busy data path's threads meet on it.
using IrpLock = sim::HostSpinLock;

// The records of one table by IRP address: an open-addressed table of pointers (linear probing,
// a multiplicative hash, no division and no node per look-up) to records that stay where they
// are until erased, so a completion may keep its record's address across an unlock. Erased
// records are kept for the next IRP: a busy machine allocates none once warm. Lock held.
class IrpRecordMap {
public:
    IrpRecordMap() = default;
    IrpRecordMap(const IrpRecordMap&) = delete;
    IrpRecordMap& operator=(const IrpRecordMap&) = delete;
    ~IrpRecordMap()
    {
        clear();
        for (IrpRecord* spare : spares_)
            delete spare;
    }

    // The IRP's record, one added when it has none (a reused spare keeps what it held: NewRecord,
    // the only caller, resets it).
    IrpRecord& operator[](const IRP* irp)
    {
        if (!slots_.empty())
            if (Slot& slot = slots_[Find(irp)]; slot.record != nullptr)
                return *slot.record;
        if ((used_ + 1) * 4 > slots_.size() * 3)
            Grow();
        Slot& slot = slots_[Find(irp)];
        slot.irp = irp;
        if (spares_.empty())
            slot.record = new IrpRecord{};
        else
        {
            slot.record = spares_.back();
            spares_.pop_back();
        }
        ++used_;
        return *slot.record;
    }

    IrpRecord* find(const IRP* irp) const { return slots_.empty() ? nullptr : slots_[Find(irp)].record; }

    void erase(const IRP* irp)
    {
        if (slots_.empty())
            return;
        const size_t at = Find(irp);
        if (slots_[at].record == nullptr)
            return;
        spares_.push_back(slots_[at].record);
        Erase(at);
    }

    void clear()
    {
        for (Slot& slot : slots_)
            if (slot.record != nullptr)
                spares_.push_back(slot.record);
        slots_.clear();
        used_ = 0;
    }

    // Calls visit(irp, record) for every record.
    template <typename Visit>
    void forEach(Visit visit)
    {
        for (Slot& slot : slots_)
            if (slot.record != nullptr)
                visit(slot.irp, *slot.record);
    }

private:
    struct Slot {
        const IRP* irp = nullptr;
        IrpRecord* record = nullptr; // nullptr: the slot is empty
    };

    size_t Home(const IRP* irp) const { return sim::PointerHome(irp, slots_.size()); }

    // The slot of irp, or the empty slot where it would go. The table has an empty slot.
    size_t Find(const IRP* irp) const
    {
        const size_t mask = slots_.size() - 1;
        size_t at = Home(irp);
        while (slots_[at].record != nullptr && slots_[at].irp != irp)
            at = (at + 1) & mask;
        return at;
    }

    void Erase(size_t at)
    {
        --used_;
        sim::EraseProbedSlot(
            slots_.data(), slots_.size(), at, [](const Slot& slot) { return slot.record != nullptr; },
            [this](const Slot& slot) { return Home(slot.irp); });
    }

    void Grow()
    {
        std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old)
            if (slot.record != nullptr)
                slots_[Find(slot.irp)] = slot;
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
    std::vector<IrpRecord*> spares_;
};

// Each table on its own cache lines: threads working on IRPs of different tables do not pull
// one another's lock back and forth.
struct alignas(64) IrpTable {
    IrpLock lock;
    IrpRecordMap records;
    std::deque<std::pair<const IRP*, ULONG64>> freed; // oldest first
    ULONG64 nextGeneration = 1;
};

// IRP records are spread over several tables by address, each with its own lock: every IRP
// operation of a busy machine (completions, reuse, calls) takes one, and one lock for all of them
// made the threads of the data paths queue on each other.
constexpr size_t kIrpTables = 16;

// The tables once made, for the look-up on every IRP operation: a load, where the function-local
// static below tests its guard behind a call.
std::atomic<IrpTable*> g_irpTables{nullptr};

__attribute__((noinline)) IrpTable* MakeIrpTables()
{
    static IrpTable* tables = [] {
        auto* made = new IrpTable[kIrpTables];
        g_irpTables.store(made, std::memory_order_release);
        return made;
    }();
    return tables;
}

__attribute__((always_inline)) inline IrpTable* AllIrpTables()
{
    IrpTable* tables = g_irpTables.load(std::memory_order_acquire);
    if (__builtin_expect(tables != nullptr, 1))
        return tables;
    return MakeIrpTables();
}

// The table that keeps the IRP's record.
__attribute__((always_inline)) inline IrpTable& Irps(const IRP* irp)
{
    return sim::io::detail::TableFor<kIrpTables>(AllIrpTables(), irp);
}

// A fresh record for an IRP (a new allocation at this address replaces any older one). Lock held.
IrpRecord& NewRecord(IrpTable& table, const IRP* irp)
{
    IrpRecord& record = table.records[irp];
    record = IrpRecord{};
    record.generation = table.nextGeneration++;
    return record;
}

IrpRecord* FindRecord(IrpTable& table, const IRP* irp) { return table.records.find(irp); }

// Marks a record freed and forgets the oldest freed ones. Lock held.
void RetireRecord(IrpTable& table, const IRP* irp, IrpRecord& record)
{
    record.state = IrpState::Freed;
    const size_t remembered = g_freedIrpsRemembered.load(std::memory_order_relaxed);
    if (remembered == 0 && table.freed.empty())
    {
        table.records.erase(irp);
        return;
    }
    table.freed.push_back({irp, record.generation});
    while (table.freed.size() > remembered)
    {
        auto [old, generation] = table.freed.front();
        table.freed.pop_front();
        const IrpRecord* kept = table.records.find(old);
        if (kept != nullptr && kept->state == IrpState::Freed && kept->generation == generation)
            table.records.erase(old);
    }
}

// A mismatch between what a dispatch routine returned and how the completion left its location.
struct LocationProblem {
    Rule rule;
    const IRP* irp;
    PDRIVER_OBJECT driver;
    UCHAR major;
    int location; // 1-based, as CurrentLocation counts
    NTSTATUS returned;
    NTSTATUS completed;
};

// Checks a location's returned status against its completion. Lock held (no report here).
bool JudgeLocation(const IRP* irp, int index, const LocationCheck& check, NTSTATUS returned, bool marked,
                   NTSTATUS completed, LocationProblem* problem)
{
    Rule rule;
    if (check.flags & kLocationPremarked)
    {
        if (returned == STATUS_PENDING || returned == completed)
            return false;
        rule = Rule::IrpStatusMismatch;
    }
    else if (returned == STATUS_PENDING && !marked)
        rule = Rule::IrpPendingNotMarked;
    else if (returned != STATUS_PENDING && marked)
        rule = Rule::IrpMarkedPendingNotReturned;
    else if (returned != STATUS_PENDING && returned != completed)
        rule = Rule::IrpStatusMismatch;
    else
        return false;
    *problem = {rule, irp, check.driver, check.major, index + 1, returned, completed};
    return true;
}

void ReportLocation(const LocationProblem& p)
{
    std::string driver = sim::verifier::DriverLabel(p.driver);
    switch (p.rule)
    {
    case Rule::IrpPendingNotMarked:
        Report(p.rule, p.irp,
               "dispatch routine of %s returned STATUS_PENDING for IRP %p (major function 0x%02x, stack location %d) "
               "without marking it pending (IoMarkIrpPending)",
               driver.c_str(), (const void*)p.irp, (unsigned)p.major, p.location);
        break;
    case Rule::IrpMarkedPendingNotReturned:
        Report(p.rule, p.irp,
               "dispatch routine of %s marked IRP %p (major function 0x%02x, stack location %d) pending but returned "
               "0x%08x, not STATUS_PENDING",
               driver.c_str(), (const void*)p.irp, (unsigned)p.major, p.location, (unsigned)p.returned);
        break;
    default:
        Report(p.rule, p.irp,
               "dispatch routine of %s returned 0x%08x for IRP %p (major function 0x%02x, stack location %d), which "
               "was completed with 0x%08x (was the IRP read after its completion?)",
               driver.c_str(), (unsigned)p.returned, (const void*)p.irp, (unsigned)p.major, p.location,
               (unsigned)p.completed);
        break;
    }
}

// A location the completion went past: its index, the status it left with and its pending mark.
struct PassedLocation {
    int index;
    NTSTATUS status;
    bool marked;
};

// Records what a completion saw at the locations it went past and checks those whose dispatch
// routine has already returned. visits: the locations' visits when the completion began.
// Lock held; the problems found are reported by the caller once it is released.
size_t NotePassedLocations(const IRP* irp, IrpRecord& record, const USHORT* visits, const PassedLocation* passed,
                           size_t count, LocationProblem* problems)
{
    size_t found = 0;
    for (size_t i = 0; i < count; ++i)
    {
        LocationCheck& check = record.locations[passed[i].index];
        if (check.visit != visits[passed[i].index] || (check.flags & kLocationPassed))
            continue;
        if (check.flags & kLocationReturned)
        {
            if (JudgeLocation(irp, passed[i].index, check, check.status, passed[i].marked, passed[i].status,
                              &problems[found]))
                ++found;
            check.flags = kLocationReturned | kLocationPassed; // judged
            continue;
        }
        check.flags |= kLocationPassed | (passed[i].marked ? kLocationMarked : 0);
        check.status = passed[i].status;
    }
    return found;
}

// The IRPs the calling thread's dispatch routines are handling now, innermost last. A completion
// on the same thread that goes past such a location leaves what it saw in the frame, and the
// routine's return is checked there without the IRP table (the common synchronous case). And a
// driver deleting its device inside the dispatch of an IRP to it (a bus driver's remove) holds
// that IRP legitimately.
struct DispatchFrame {
    const IRP* irp;
    ULONG64 generation;
    int index; // -1: not checked
    USHORT visit;
    bool passed;
    bool marked;
    NTSTATUS status;
};
constexpr int kDispatchFrames = 32;
// Initial-exec: reached on every call and completion with a thread-pointer-relative load, not a
// look-up the compiler treats as a call.
thread_local DispatchFrame t_dispatching[kDispatchFrames] __attribute__((tls_model("initial-exec")));
thread_local int t_dispatchDepth __attribute__((tls_model("initial-exec"))) = 0;

bool DispatchingOnThisThread(const IRP* irp)
{
    for (int i = 0; i < t_dispatchDepth && i < kDispatchFrames; ++i)
        if (t_dispatching[i].irp == irp)
            return true;
    return false;
}

// The calling thread's frame of this visit to the IRP's location, or nullptr.
DispatchFrame* FrameOf(const IRP* irp, ULONG64 generation, int index, USHORT visit)
{
    for (int i = std::min(t_dispatchDepth, kDispatchFrames); i-- > 0;)
    {
        DispatchFrame& frame = t_dispatching[i];
        if (frame.irp == irp && frame.index == index && frame.visit == visit && frame.generation == generation)
            return &frame;
    }
    return nullptr;
}

void ReleaseIrpMemory(PIRP irp, bool ownMemory)
{
    if (ownMemory)
        ExFreePoolWithTag(irp, kIrpTag);
    else
        ExFreePool(irp);
}

// Frees an IRP whose record says it may go (or defers it while a canceller holds it).
void FreeIrpChecked(PIRP irp)
{
    IrpTable& table = Irps(irp);
    bool ownMemory;
    {
        std::lock_guard<IrpLock> guard(table.lock);
        IrpRecord* record = FindRecord(table, irp);
        if (record == nullptr)
        {
            ownMemory = false;
        }
        else
        {
            if (record->pins > 0)
            {
                record->freeDeferred = true;
                return;
            }
            ownMemory = record->ownMemory;
            RetireRecord(table, irp, *record);
        }
    }
    ReleaseIrpMemory(irp, ownMemory);
}

// The kernel's own reads of a driver's list links: the links may be stale (the entry was removed
// and its neighbours changed or freed since), so they are only compared, never trusted, and the
// reads are kept out of the sanitizers' view.
__attribute__((noinline, no_sanitize("address", "thread"))) bool StillLinked(PLIST_ENTRY entry)
{
    auto plausible = [](PLIST_ENTRY p) {
        ULONG_PTR v = (ULONG_PTR)p;
        return v >= 0x10000 && v < ((ULONG_PTR)1 << 47) && (v & 7) == 0;
    };
    PLIST_ENTRY flink = entry->Flink;
    PLIST_ENTRY blink = entry->Blink;
    if (flink == NULL || blink == NULL || flink == entry || !plausible(flink) || !plausible(blink))
        return false;
    return flink->Blink == entry && blink->Flink == entry;
}

// ---------------------------------------------------------------------------------------------
// Driver and device objects

struct DriverPrivate {
    std::u16string name;         // "\Driver\<service>", DriverName's buffer
    std::u16string service;      // ServiceKeyName's buffer
    std::u16string registryPath; // what DriverEntry receives
    std::mutex lock;             // guards extensions
    std::vector<std::pair<PVOID, PVOID>> extensions; // client id -> block
};

struct DriverBody {
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
};

DriverPrivate* DriverPrivateOf(PDRIVER_OBJECT driver)
{
    return (DriverPrivate*)((PUCHAR)driver + Align16(sizeof(DriverBody)));
}

struct DevicePrivate {
    DEVOBJ_EXTENSION pub;
    PDEVICE_OBJECT attachedTo = nullptr; // guarded by the device database lock
    bool deleted = false;
    LONG openFiles = 0;
    std::u16string name;
    std::u16string sddl;
    GUID classGuid{};
    bool hasClassGuid = false;
    void* node = nullptr;
};

DevicePrivate* DevicePrivateOf(PDEVICE_OBJECT device) { return (DevicePrivate*)device->DeviceObjectExtension; }

// Guards device stacks (AttachedDevice and attachedTo) and every driver's device list.
std::mutex g_deviceLock;
ULONG g_autogeneratedNames = 0;

UNICODE_STRING g_hardwareDatabase = RTL_CONSTANT_STRING(u"\\REGISTRY\\MACHINE\\HARDWARE\\DESCRIPTION\\SYSTEM");

void SetCountedString(UNICODE_STRING* counted, std::u16string& storage)
{
    counted->Buffer = storage.data();
    counted->Length = (USHORT)(storage.size() * sizeof(WCHAR));
    counted->MaximumLength = (USHORT)((storage.size() + 1) * sizeof(WCHAR));
}

// The dispatch entry of a major function the driver does not handle.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

void DriverDeleted(PVOID body)
{
    PDRIVER_OBJECT driver = (PDRIVER_OBJECT)body;
    sim::verifier::NoteDriverObjectDeleted(driver);
    DriverPrivate* priv = DriverPrivateOf(driver);
    for (auto& [id, block] : priv->extensions)
        ExFreePoolWithTag(block, kDriverExtensionTag);
    priv->~DriverPrivate();
}

void DeviceDeleted(PVOID body)
{
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)body;
    PDRIVER_OBJECT driver = device->DriverObject;
    // A remove lock in the device extension goes with the extension.
    sim::io::detail::ForgetRemoveLocksIn(device, device->Size);
    DevicePrivateOf(device)->~DevicePrivate();
    if (driver != NULL)
        ObDereferenceObject(driver);
}

// IRPs still in a driver when its device is deleted (device) or when it unloads (driver only):
// each is reported naming the driver and the device it was sent to. An IRP the calling thread is
// dispatching itself is not counted (a bus driver deletes its device inside the remove request),
// and one that another thread is about to complete (taken off the driver's queue, its completion
// not begun yet) is given a while to get there (in simulated time that costs nothing: the clock
// only moves once the completing thread has done and blocked).
void CheckPendingIrps(PDEVICE_OBJECT device, PDRIVER_OBJECT driver, const char* when)
{
    constexpr int kPolls = 500; // of a millisecond each
    struct Pending {
        const IRP* irp;
        PDEVICE_OBJECT device;
        UCHAR major;
    };
    std::vector<Pending> pending;
    for (int poll = 0;; ++poll)
    {
        pending.clear();
        for (size_t i = 0; i < kIrpTables; ++i)
        {
            IrpTable& table = AllIrpTables()[i];
            std::lock_guard<IrpLock> guard(table.lock);
            table.records.forEach([&](const IRP* irp, const IrpRecord& record) {
                if (record.state == IrpState::Dispatched &&
                    (device != nullptr ? record.device == device : record.driver == driver) &&
                    !DispatchingOnThisThread(irp))
                    pending.push_back({irp, record.device, record.major});
            });
        }
        if (pending.empty() || poll == kPolls || sim::sched::CurrentThread() == nullptr ||
            KeGetCurrentIrql() != PASSIVE_LEVEL || !sim::verifier::HeldLocks().empty())
            break;
        sim::clock::SleepFor(sim::clock::kMillisecond);
    }
    std::string label = sim::verifier::DriverLabel(driver);
    for (const Pending& p : pending)
        Report(Rule::IrpPendingAtUnload, p.irp, "IRP %p (major function 0x%02x) is still pending in device %p of %s at %s",
               (const void*)p.irp, (unsigned)p.major, (void*)p.device, label.c_str(), when);
}

void CheckDevicesAtUnload(PDRIVER_OBJECT driver)
{
    CheckPendingIrps(nullptr, driver, "its unload");
    sim::io::detail::CheckRemoveLocksAtUnload(driver);
    for (PDEVICE_OBJECT device : sim::io::DriverDevices(driver))
    {
        std::u16string name = sim::io::DeviceName(device);
        std::string narrow(name.begin(), name.end());
        Report(Rule::DeviceAliveAtUnload, device, "device object %p%s%s of %s still exists at unload", (void*)device,
               narrow.empty() ? "" : " ", narrow.c_str(), sim::verifier::DriverLabel(driver).c_str());
    }
    sim::io::detail::CheckWorkItemsAtUnload(driver);
}

// ---------------------------------------------------------------------------------------------
// File objects

struct FilePrivate {
    std::u16string name; // FileName's buffer
    bool opened = false; // its CREATE succeeded: a CLOSE is owed
};

struct FileBody {
    FILE_OBJECT object;
};

FilePrivate* FilePrivateOf(PFILE_OBJECT file) { return (FilePrivate*)((PUCHAR)file + Align16(sizeof(FileBody))); }

// The last reference to a file object: the driver gets its CLOSE (while the object still exists),
// then the device reference goes.
void FileDeleted(PVOID body)
{
    PFILE_OBJECT file = (PFILE_OBJECT)body;
    FilePrivate* priv = FilePrivateOf(file);
    PDEVICE_OBJECT device = file->DeviceObject;
    if (priv->opened)
    {
        if (KeGetCurrentIrql() > PASSIVE_LEVEL)
            Report(Rule::ContractViolation, file, "last reference to file object %p dropped at IRQL %u",
                   (void*)file, (unsigned)KeGetCurrentIrql());
        PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
        PIRP irp;
        {
            DriverScope scope(nullptr);
            irp = sim::io::AllocateThreadedIrp(top->StackSize, NULL, NULL, KernelMode);
        }
        if (irp == NULL)
        {
            Report(Rule::ContractViolation, file, "no memory for the CLOSE of file object %p", (void*)file);
        }
        else
        {
            PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
            sp->MajorFunction = IRP_MJ_CLOSE;
            sp->FileObject = file;
            irp->Tail.Overlay.OriginalFileObject = file;
            irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
            sim::io::CallDriverAndWait(top, irp);
        }
        std::lock_guard<std::mutex> guard(g_deviceLock);
        DevicePrivateOf(device)->openFiles--;
    }
    priv->~FilePrivate();
    if (device != NULL)
        ObDereferenceObject(device);
}

// Drops an IRP's reference on its file object at PASSIVE_LEVEL: the last one sends the CLOSE.
void IoWorkDereferenceFile(PVOID IoObject, PVOID Context, PIO_WORKITEM IoWorkItem)
{
    ObDereferenceObject(Context);
    IoFreeWorkItem(IoWorkItem);
}

void DereferenceFileAtPassive(PFILE_OBJECT file)
{
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
    {
        ObDereferenceObject(file);
        return;
    }
    PIO_WORKITEM item;
    {
        DriverScope scope(nullptr);
        item = IoAllocateWorkItem(file->DeviceObject);
    }
    if (item == NULL)
    {
        ObDereferenceObject(file);
        return;
    }
    IoQueueWorkItemEx(item, IoWorkDereferenceFile, CriticalWorkQueue, file);
}

// The end of a completion that a driver's own thread may not run: the file reference goes (the
// last one sends the CLOSE), then the sender learns that its IRP is done. Host memory, so that a
// low-resource test cannot turn it back into a CLOSE on the completer.
struct DeferredEnd
{
    PIO_WORKITEM item;
    PFILE_OBJECT file;
    PKEVENT event;
    CCHAR boost;
};

void IoWorkFinishCompletion(PVOID IoObject, PVOID Context, PIO_WORKITEM IoWorkItem)
{
    DeferredEnd* end = static_cast<DeferredEnd*>(Context);
    ObDereferenceObject(end->file);
    if (end->event != NULL)
        KeSetEvent(end->event, end->boost, FALSE);
    IoUninitializeWorkItem(IoWorkItem);
    ::operator delete(end->item);
    delete end;
}

// The platform ends a completion in the thread that sent the IRP. Another thread (a driver's own
// completion thread) that would drop the file's last reference must not run the CLOSE it sends
// (the driver's CLOSE may wait for that very thread). TRUE when the completing thread is such a
// one; a close or cleanup is the closer's own step and keeps its order.
bool CompletesAwayFromSender(PKTHREAD sender, bool closing)
{
    PKTHREAD self = KeGetCurrentThread();
    return !closing && self != NULL && sender != NULL && self != sender;
}

// Hands the end of a completion away from its sender, the file's last reference and the event, to a
// work item.
void DeferCompletionEnd(PFILE_OBJECT file, PKEVENT event, CCHAR boost)
{
    DeferredEnd* end = new DeferredEnd;
    end->item = static_cast<PIO_WORKITEM>(::operator new(IoSizeofWorkItem()));
    end->file = file;
    end->event = event;
    end->boost = boost;
    {
        DriverScope scope(nullptr);
        IoInitializeWorkItem(file->DeviceObject, end->item);
    }
    IoQueueWorkItemEx(end->item, IoWorkFinishCompletion, CriticalWorkQueue, end);
}

// ---------------------------------------------------------------------------------------------
// The top of a completion

// Finishes a threaded IRP: buffered output copied back, buffers and MDLs freed, the status block
// set, the IRP freed and the event signalled.
void FinishThreadedIrp(PIRP irp, const IrpRecord& record, CCHAR boost)
{
    if (record.top != nullptr)
        record.top(irp, record.topContext);
    NTSTATUS status = irp->IoStatus.Status;
    if (irp->Flags & IRP_BUFFERED_IO)
    {
        if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) && irp->UserBuffer != NULL &&
            irp->AssociatedIrp.SystemBuffer != NULL)
        {
            ULONG_PTR bytes = irp->IoStatus.Information;
            if (bytes > record.outputLength)
            {
                Report(Rule::ContractViolation, irp,
                       "IRP completed with Information %llu, more than its output buffer of %u bytes",
                       (unsigned long long)bytes, record.outputLength);
                bytes = record.outputLength;
            }
            RtlCopyMemory(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
        }
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != NULL)
        {
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
            irp->AssociatedIrp.SystemBuffer = NULL;
        }
    }
    for (PMDL mdl = irp->MdlAddress; mdl != NULL;)
    {
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = NULL;
    if (irp->UserIosb != NULL)
    {
        irp->UserIosb->Status = irp->IoStatus.Status;
        irp->UserIosb->Information = irp->IoStatus.Information;
    }
    PKEVENT event = irp->UserEvent;
    PFILE_OBJECT file = record.file;
    PKTHREAD sender = reinterpret_cast<PKTHREAD>(irp->Tail.Overlay.Thread);
    const bool closing = (irp->Flags & IRP_CLOSE_OPERATION) != 0;
    FreeIrpChecked(irp);
    // The IRP's reference goes before its waiter wakes: a synchronous waiter holds its own and
    // drops the last one (and the CLOSE it may send) in its own thread.
    if (file != NULL)
    {
        if (KeGetCurrentIrql() == PASSIVE_LEVEL && CompletesAwayFromSender(sender, closing))
        {
            // A reference that is not the last goes here, in the same step as the test: a handle
            // closed between a look at the count and the drop would make the drop the last.
            if (!sim::ob::DereferenceUnlessLast(file))
            {
                DeferCompletionEnd(file, event, boost);
                return;
            }
        }
        else
            DereferenceFileAtPassive(file);
    }
    if (event != NULL)
        KeSetEvent(event, boost, FALSE);
}

// ---------------------------------------------------------------------------------------------
// Boot and teardown

void IoBoot(const sim::KernelConfig& config)
{
    for (size_t i = 0; i < kIrpTables; ++i)
    {
        IrpTable& table = AllIrpTables()[i];
        std::lock_guard<IrpLock> guard(table.lock);
        table.records.clear();
        table.freed.clear();
    }
    g_autogeneratedNames = 0;
    sim::io::detail::BootNamespace();
    sim::io::detail::BootCancel();
    sim::io::detail::ResetRemoveLocks();
    sim::io::ClearMdlMappingFailures();
    sim::verifier::RegisterUnloadCheck("I/O manager", CheckDevicesAtUnload);
    sim::io::detail::BootWorkers(config.workerThreads);
}

void IoShutdown()
{
    sim::io::detail::ShutdownWorkers();
    sim::io::detail::ShutdownNamespace();
    sim::io::detail::ResetRemoveLocks();
    for (size_t i = 0; i < kIrpTables; ++i)
    {
        IrpTable& table = AllIrpTables()[i];
        std::lock_guard<IrpLock> guard(table.lock);
        table.records.clear();
        table.freed.clear();
    }
}

const sim::SubsystemHook g_ioHook(sim::order::Io, "I/O manager", IoBoot, IoShutdown);

} // namespace

// ---------------------------------------------------------------------------------------------
// Fail-fast reports the inline helpers call

void RtlpReportListCorruption(const void* Entry, const char* What)
{
    Report(Rule::ListCorruption, Entry, "list entry %p is corrupt: %s", Entry, What);
    abort();
}

void IopReportIrpStackUnderflow(PIRP Irp)
{
    Report(Rule::IrpStackUnderflow, Irp, "IRP %p has no stack location left (StackCount %d, CurrentLocation %d)",
           (void*)Irp, (int)Irp->StackCount, (int)Irp->CurrentLocation);
    abort();
}

// ---------------------------------------------------------------------------------------------
// IRPs

// Allocates an IRP with StackSize locations from non-paged pool. Up to DISPATCH_LEVEL.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    if (StackSize < 1)
    {
        Report(Rule::ContractViolation, NULL, "IoAllocateIrp with a stack size of %d", (int)StackSize);
        return NULL;
    }
    USHORT size = IoSizeOfIrp(StackSize);
    PIRP irp = (PIRP)ExAllocatePoolWithTag(NonPagedPoolNx, size, kIrpTag);
    if (irp == NULL)
        return NULL;
    IoInitializeIrp(irp, size, StackSize);
    irp->AllocationFlags = IRP_ALLOCATED_FIXED_SIZE | (ChargeQuota ? IRP_QUOTA_CHARGED : 0);
    IrpTable& table = Irps(irp);
    std::lock_guard<IrpLock> guard(table.lock);
    IrpRecord& record = NewRecord(table, irp);
    record.ownMemory = true;
    record.allocator = sim::verifier::CurrentDriver();
    return irp;
}

namespace {

__attribute__((noinline, cold)) void ReportShortIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    Report(Rule::ContractViolation, Irp, "IoInitializeIrp: %u bytes cannot hold %d stack locations",
           (unsigned)PacketSize, (int)StackSize);
}

// Lays out a fresh IRP in memory of PacketSize bytes: no buffers, CurrentLocation StackSize + 1.
inline void InitializeIrpMemory(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    if (__builtin_expect(PacketSize < IoSizeOfIrp(StackSize), 0))
        ReportShortIrp(Irp, PacketSize, StackSize);
    RtlZeroMemory(Irp, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = (CHAR)(StackSize + 1);
    Irp->ApcEnvironment = 0;
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation =
        (PIO_STACK_LOCATION)((PUCHAR)Irp + sizeof(IRP) + StackSize * sizeof(IO_STACK_LOCATION));
}

// Marks the record of an IRP laid out again as allocated (a new one for memory the I/O manager
// has not seen, or whose IRP was freed). Table lock held.
inline void ResetRecordLocked(IrpTable& table, const IRP* irp, IrpRecord* record)
{
    if (record == nullptr || record->state == IrpState::Freed)
    {
        IrpRecord& fresh = NewRecord(table, irp);
        fresh.allocator = sim::verifier::CurrentDriver();
        return;
    }
    record->state = IrpState::Allocated;
    record->topRoutineCalled = false;
}

} // namespace

// Initialises an IRP in memory of PacketSize bytes: no buffers, CurrentLocation StackSize + 1.
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    InitializeIrpMemory(Irp, PacketSize, StackSize);
    IrpTable& table = Irps(Irp);
    std::lock_guard<IrpLock> guard(table.lock);
    ResetRecordLocked(table, Irp, FindRecord(table, Irp));
}

void IoFreeIrp(PIRP Irp)
{
    IrpState state = sim::io::QueryIrpState(Irp);
    if (state == IrpState::Freed)
    {
        Report(Rule::ContractViolation, Irp, "IoFreeIrp of IRP %p, which is already freed", (void*)Irp);
        return;
    }
    if (state == IrpState::Dispatched)
    {
        // Left allocated: the driver holding it may still complete it.
        Report(Rule::IrpFreedWhilePending, Irp, "IoFreeIrp of IRP %p while a driver still holds it", (void*)Irp);
        return;
    }
    FreeIrpChecked(Irp);
}

namespace {

// IoReuseIrp of an IRP that is freed, unknown or still held by a driver: the record made anew or
// the misuse reported, with the table's lock (held on entry) released. False when the IRP must
// not be touched (it is freed). Out of line: a data path's reuse of its own IRP never comes here.
__attribute__((noinline, cold)) bool ReuseUnusualLocked(IrpTable& table, PIRP Irp, IrpRecord* record, IrpState state)
{
    if (state == IrpState::Freed)
    {
        table.lock.unlock();
        Report(Rule::ContractViolation, Irp, "IoReuseIrp of IRP %p, which is freed", (void*)Irp);
        return false;
    }
    ResetRecordLocked(table, Irp, record);
    table.lock.unlock();
    if (state == IrpState::Dispatched)
        Report(Rule::ContractViolation, Irp, "IoReuseIrp of IRP %p while a driver still holds it", (void*)Irp);
    return true;
}

} // namespace

// Resets an IRP for another trip, keeping its size and allocation flags. The record is checked
// and reset in one hold of its table's lock (a data path reuses an IRP per transfer).
void IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    IrpTable& table = Irps(Irp);
    table.lock.lock();
    IrpRecord* record = FindRecord(table, Irp);
    const IrpState state = record != nullptr ? record->state : IrpState::Unknown;
    if (__builtin_expect(record != nullptr && state != IrpState::Freed && state != IrpState::Dispatched, 1))
    {
        ResetRecordLocked(table, Irp, record);
        table.lock.unlock();
    }
    else if (!ReuseUnusualLocked(table, Irp, record, state))
    {
        return;
    }
    UCHAR allocationFlags = Irp->AllocationFlags;
    InitializeIrpMemory(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Status;
}

namespace {

// A dispatch or completion routine must return at the IRQL it was called at, holding no spin lock
// it did not hold before. Reported naming the routine and its driver; the IRQL is put back so
// that the caller can carry on.
__attribute__((noinline, cold)) void ReportRoutineReturn(const char* what, void* routine,
                                                         PDRIVER_OBJECT driver, const IRP* irp, KIRQL irql,
                                                         size_t locks)
{
    const KIRQL now = sim::ke::CurrentIrql();
    if (now != irql)
    {
        Report(Rule::IrqlChangedOnReturn, irp, "%s routine %p of %s returned at IRQL %u for IRP %p (called at %u)",
               what, routine, sim::verifier::DriverLabel(driver).c_str(), (unsigned)now, (const void*)irp,
               (unsigned)irql);
        sim::ke::SetIrql(irql);
    }
    const size_t held = sim::verifier::HeldLockCount();
    if (held > locks)
        Report(Rule::SpinLockHeldOnReturn, irp, "%s routine %p of %s returned holding %zu spin lock%s for IRP %p", what,
               routine, sim::verifier::DriverLabel(driver).c_str(), held - locks, held - locks == 1 ? "" : "s",
               (const void*)irp);
}

// Inline: two thread-local loads around every dispatch and completion routine; the reports out of
// line.
inline void CheckRoutineReturn(const char* what, void* routine, PDRIVER_OBJECT driver, const IRP* irp,
                               KIRQL irql, size_t locks)
{
    if (__builtin_expect(sim::ke::CurrentIrql() != irql || sim::verifier::HeldLockCount() > locks, 0))
        ReportRoutineReturn(what, routine, driver, irp, irql, locks);
}

// A completion handed the IRP to a routine's owner: what it saw on its way is noted on the
// record, if the record is still the IRP's; takenBack marks it as back with its allocator.
void FlushPassedLocations(IrpTable& table, const IRP* irp, ULONG64 generation, const USHORT* visits,
                          const PassedLocation* passed, size_t count, bool takenBack = false)
{
    LocationProblem problems[kCheckedLocations];
    size_t found = 0;
    {
        std::lock_guard<IrpLock> guard(table.lock);
        IrpRecord* record = FindRecord(table, irp);
        if (record == nullptr || record->generation != generation)
            return;
        if (takenBack)
            record->topRoutineCalled = true;
        found = NotePassedLocations(irp, *record, visits, passed, count, problems);
    }
    for (size_t i = 0; i < found; ++i)
        ReportLocation(problems[i]);
}

// A dispatch routine returned status for the IRP it got at location index: checked against its
// completion if that went past the location already, else noted for the completion to check.
void CheckDispatchReturn(IrpTable& table, const IRP* irp, ULONG64 generation, int index, USHORT visit,
                         NTSTATUS status)
{
    LocationProblem problem;
    {
        std::lock_guard<IrpLock> guard(table.lock);
        IrpRecord* record = FindRecord(table, irp);
        if (record == nullptr || record->generation != generation)
            return; // freed and its memory used for another IRP: nothing left to compare
        LocationCheck& check = record->locations[index];
        if (check.visit != visit || (check.flags & kLocationReturned))
            return;
        if (!(check.flags & kLocationPassed))
        {
            check.flags |= kLocationReturned;
            check.status = status;
            return;
        }
        bool found = JudgeLocation(irp, index, check, status, (check.flags & kLocationMarked) != 0, check.status,
                                   &problem);
        check.flags = kLocationReturned | kLocationPassed; // judged
        if (!found)
            return;
    }
    ReportLocation(problem);
}

} // namespace

// Moves the IRP to its next location and calls the driver of DeviceObject. Up to DISPATCH_LEVEL.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (DeviceObject == NULL || Irp == NULL)
    {
        Report(Rule::ContractViolation, Irp, "IoCallDriver with device %p and IRP %p", (void*)DeviceObject,
               (void*)Irp);
        return STATUS_INVALID_PARAMETER;
    }
    IrpTable& table = Irps(Irp);
    int index = -1;  // the location's entry in the record, when it has one
    USHORT visit = 0;
    ULONG64 generation = 0;
    UCHAR premarked = 0;
    {
        std::unique_lock<IrpLock> guard(table.lock);
        IrpRecord* record = FindRecord(table, Irp);
        if (record != nullptr && record->state == IrpState::Freed)
        {
            guard.unlock();
            Report(Rule::ContractViolation, Irp, "IoCallDriver of IRP %p, which is freed", (void*)Irp);
            return STATUS_INVALID_PARAMETER;
        }
        if (Irp->CurrentLocation > Irp->StackCount + 1)
        {
            guard.unlock();
            Report(Rule::ContractViolation, Irp, "IRP %p sent again after its completion went past the top "
                                                 "(IoReuseIrp resets it)",
                   (void*)Irp);
            return STATUS_INVALID_PARAMETER;
        }
        if (record != nullptr)
        {
            record->state = IrpState::Dispatched;
            record->topRoutineCalled = false;
            record->device = DeviceObject;
            record->driver = DeviceObject->DriverObject;
            record->major = Irp->Tail.Overlay.CurrentStackLocation[-1].MajorFunction;
            index = Irp->CurrentLocation - 2;
            if (index >= 0 && index < kCheckedLocations)
            {
                visit = ++record->visits;
                const IO_STACK_LOCATION& next = Irp->Tail.Overlay.CurrentStackLocation[-1];
                premarked = (next.Control & SL_PENDING_RETURNED) ? kLocationPremarked : (UCHAR)0;
                record->locations[index] = {DeviceObject->DriverObject, STATUS_SUCCESS, visit, premarked,
                                            next.MajorFunction};
                generation = record->generation;
            }
            else
                index = -1;
        }
    }
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0)
        IopReportIrpStackUnderflow(Irp);
    PIO_STACK_LOCATION sp = --Irp->Tail.Overlay.CurrentStackLocation;
    sp->DeviceObject = DeviceObject;
    UCHAR major = sp->MajorFunction;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    if (major > IRP_MJ_MAXIMUM_FUNCTION)
    {
        Report(Rule::ContractViolation, Irp, "IRP %p sent with major function 0x%x", (void*)Irp, (unsigned)major);
        return InvalidDeviceRequest(DeviceObject, Irp);
    }
    PDRIVER_DISPATCH routine = driver->MajorFunction[major];
    const KIRQL irql = sim::ke::CurrentIrql();
    const size_t locks = sim::verifier::HeldLockCount();
    NTSTATUS status;
    {
        DriverScope scope(driver);
        const int depth = t_dispatchDepth++;
        if (depth < kDispatchFrames)
            t_dispatching[depth] = {Irp, generation, index, visit, false, false, STATUS_SUCCESS};
        status = routine(DeviceObject, Irp);
        CheckRoutineReturn("dispatch", (void*)routine, driver, Irp, irql, locks);
        if (index >= 0)
        {
            const DispatchFrame* frame = depth < kDispatchFrames ? &t_dispatching[depth] : nullptr;
            LocationProblem problem;
            if (frame == nullptr || !frame->passed)
                CheckDispatchReturn(table, Irp, generation, index, visit, status);
            else if (LocationCheck check{driver, STATUS_SUCCESS, visit, premarked, major};
                     JudgeLocation(Irp, index, check, status, frame->marked, frame->status, &problem))
            {
                t_dispatchDepth = depth;
                ReportLocation(problem);
            }
        }
        t_dispatchDepth = depth;
    }
    return status;
}

// Completes an IRP: from the current location upward, each location's completion routine runs when
// its invoke flags match the result (with the device of the location above, on this thread at its
// IRQL); STATUS_MORE_PROCESSING_REQUIRED stops the walk and hands the IRP to that routine's owner.
// Up to DISPATCH_LEVEL.
void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    IrpTable& table = Irps(Irp);
    PDRIVER_OBJECT allocator = nullptr;
    // The record stays where it is while its IRP is completing: a table only erases freed
    // records, and records are allocated apart and keep their address as the table grows. It is
    // read and written under the lock.
    IrpRecord* tracked = nullptr;
    ULONG64 generation = 0;
    USHORT visits[kCheckedLocations] = {};
    PassedLocation passed[kCheckedLocations];
    size_t passedCount = 0;
    {
        std::unique_lock<IrpLock> guard(table.lock);
        IrpRecord* record = FindRecord(table, Irp);
        tracked = record;
        const char* twice = nullptr;
        if (record != nullptr && record->state == IrpState::Freed)
            twice = "it is freed";
        else if (Irp->CurrentLocation > Irp->StackCount + 1)
            twice = "its completion already went past the top";
        else if (record != nullptr && record->topRoutineCalled && Irp->CurrentLocation == Irp->StackCount + 1 &&
                 record->kind != IrpKind::Threaded)
            // A threaded IRP taken back by its sender's routine is completed again so that the I/O
            // manager finishes it; a driver-allocated one has nothing above its owner.
            twice = "its owner's completion routine already took it back";
        if (twice != nullptr)
        {
            guard.unlock();
            Report(Rule::IrpDoubleCompletion, Irp, "IRP %p completed again: %s", (void*)Irp, twice);
            return;
        }
        if (record != nullptr)
        {
            record->state = IrpState::Completing;
            record->boost = PriorityBoost;
            allocator = record->allocator;
            generation = record->generation;
#pragma GCC unroll 8
            for (int i = 0; i < kCheckedLocations; ++i)
                visits[i] = record->locations[i].visit;
        }
    }
    if (PDRIVER_CANCEL cancel = __atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST))
        Report(Rule::IrpCancelRoutineOnCompletion, Irp, "IRP %p completed with its cancel routine %p still set",
               (void*)Irp, (void*)cancel);
    if (StillLinked(&Irp->Tail.Overlay.ListEntry))
        Report(Rule::IrpCompletedWhileQueued, Irp, "IRP %p completed while still linked in a list through "
                                                   "Tail.Overlay.ListEntry",
               (void*)Irp);
    if (Irp->IoStatus.Status == STATUS_PENDING)
        Report(Rule::ContractViolation, Irp, "IRP %p completed with STATUS_PENDING", (void*)Irp);

    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    // An IRP completed before it was ever sent has no current location to read.
    Irp->PendingReturned = Irp->CurrentLocation <= Irp->StackCount && (sp->Control & SL_PENDING_RETURNED) != 0;
    for (Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++;
         Irp->CurrentLocation <= Irp->StackCount + 1;
         sp++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++)
    {
        Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
        NTSTATUS status = Irp->IoStatus.Status;
        UCHAR control = sp->Control;
        if (const int index = Irp->CurrentLocation - 2; tracked != nullptr && index < kCheckedLocations)
        {
            if (DispatchFrame* frame = FrameOf(Irp, generation, index, visits[index]))
            {
                frame->passed = true;
                frame->marked = Irp->PendingReturned != FALSE;
                frame->status = status;
            }
            else
                passed[passedCount++] = {index, status, Irp->PendingReturned != FALSE};
        }
        bool invoke = (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                      (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && status == STATUS_CANCELLED &&
                       (control & SL_INVOKE_ON_CANCEL));
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        // The lower driver is done with its location.
        sp->MinorFunction = 0;
        sp->Flags = 0;
        sp->Control = 0;
        RtlZeroMemory(&sp->Parameters, sizeof(sp->Parameters));
        sp->FileObject = NULL;
        sp->CompletionRoutine = NULL;
        sp->Context = NULL;
        if (invoke && routine != NULL)
        {
            bool atTop = Irp->CurrentLocation == Irp->StackCount + 1;
            PDEVICE_OBJECT device = atTop ? NULL : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            if (atTop && tracked != nullptr)
            {
                // One hold before the owner's routine: the IRP is marked as taken back, and what the
                // completion saw below is noted while the record is certainly still this IRP's
                // (the owner may free or reuse it the moment its routine runs).
                FlushPassedLocations(table, Irp, generation, visits, passed, passedCount, true);
                passedCount = 0;
            }
            NTSTATUS result;
            {
                PDRIVER_OBJECT owner = device != NULL ? device->DriverObject : allocator;
                DriverScope scope(owner);
                const KIRQL irql = sim::ke::CurrentIrql();
                const size_t locks = sim::verifier::HeldLockCount();
                result = routine(device, Irp, context);
                CheckRoutineReturn("completion", (void*)routine, owner, Irp, irql, locks);
            }
            if (result == STATUS_MORE_PROCESSING_REQUIRED)
            {
                // The routine's owner has the IRP now; it may be gone already, and its record with it.
                if (passedCount != 0)
                    FlushPassedLocations(table, Irp, generation, visits, passed, passedCount);
                return;
            }
        }
        else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount)
        {
            // No routine to carry the pending mark up: the location above gets it.
            IoMarkIrpPending(Irp);
        }
    }

    IrpRecord record;
    LocationProblem problems[kCheckedLocations];
    size_t problemCount = 0;
    {
        std::lock_guard<IrpLock> guard(table.lock);
        IrpRecord* found = FindRecord(table, Irp);
        if (found != nullptr)
        {
            found->state = IrpState::CompletedToTop;
            if (found->generation == generation)
                problemCount = NotePassedLocations(Irp, *found, visits, passed, passedCount, problems);
            record = *found;
        }
    }
    for (size_t i = 0; i < problemCount; ++i)
        ReportLocation(problems[i]);
    if (record.kind == IrpKind::Threaded)
    {
        FinishThreadedIrp(Irp, record, PriorityBoost);
        return;
    }
    Report(Rule::IrpCompletedPastTop, Irp,
           "IRP %p, allocated by %s, completed past its top: no completion routine took it back", (void*)Irp,
           sim::verifier::DriverLabel(record.allocator).c_str());
}

namespace {

struct CompletionContextEx {
    PIO_COMPLETION_ROUTINE routine;
    PVOID context;
    PDEVICE_OBJECT device; // referenced until the routine has run
};

NTSTATUS CompletionTrampoline(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    CompletionContextEx* ex = (CompletionContextEx*)Context;
    PIO_COMPLETION_ROUTINE routine = ex->routine;
    PVOID context = ex->context;
    PDEVICE_OBJECT device = ex->device;
    ExFreePoolWithTag(ex, kCompletionContextTag);
    NTSTATUS status;
    {
        DriverScope scope(device->DriverObject);
        status = routine(DeviceObject, Irp, context);
    }
    ObDereferenceObject(device);
    return status;
}

} // namespace

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel)
{
    CompletionContextEx* ex =
        (CompletionContextEx*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CompletionContextEx), kCompletionContextTag);
    if (ex == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    ex->routine = CompletionRoutine;
    ex->context = Context;
    ex->device = DeviceObject;
    ObReferenceObject(DeviceObject);
    IoSetCompletionRoutine(Irp, CompletionTrampoline, ex, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Threaded IRPs

namespace {

// Turns a freshly allocated IRP into a threaded one for the calling thread.
void MakeThreaded(PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb, KPROCESSOR_MODE mode, ULONG outputLength)
{
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    IrpTable& table = Irps(irp);
    std::lock_guard<IrpLock> guard(table.lock);
    if (IrpRecord* record = FindRecord(table, irp))
    {
        record->kind = IrpKind::Threaded;
        record->thread = KeGetCurrentThread();
        record->outputLength = outputLength;
    }
}

// A system buffer of size bytes holding a copy of input (inputLength bytes).
PVOID AllocateSystemBuffer(ULONG size, PVOID input, ULONG inputLength)
{
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kSystemBufferTag);
    if (buffer != NULL && input != NULL && inputLength > 0)
        RtlCopyMemory(buffer, input, inputLength);
    return buffer;
}

// Frees what a builder attached before a later step failed.
void DiscardBuiltIrp(PIRP irp)
{
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != NULL)
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
    for (PMDL mdl = irp->MdlAddress; mdl != NULL;)
    {
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    IoFreeIrp(irp);
}

// Buffers for a read or write to DeviceObject by its I/O method. False when memory runs out.
bool AttachTransferBuffer(PIRP irp, PDEVICE_OBJECT device, ULONG major, PVOID buffer, ULONG length)
{
    if (length == 0 || buffer == NULL)
        return true;
    if (device->Flags & DO_BUFFERED_IO)
    {
        irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(length, major == IRP_MJ_WRITE ? buffer : NULL,
                                                               major == IRP_MJ_WRITE ? length : 0);
        if (irp->AssociatedIrp.SystemBuffer == NULL)
            return false;
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (major == IRP_MJ_READ ? IRP_INPUT_OPERATION : 0);
        irp->UserBuffer = buffer;
    }
    else if (device->Flags & DO_DIRECT_IO)
    {
        PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        if (mdl == NULL)
            return false;
        MmProbeAndLockPages(mdl, KernelMode, major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
        irp->UserBuffer = buffer;
    }
    else
    {
        irp->UserBuffer = buffer;
    }
    return true;
}

PIRP BuildFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                     PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (irp == NULL)
        return NULL;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = (UCHAR)MajorFunction;
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE)
    {
        if (!AttachTransferBuffer(irp, DeviceObject, MajorFunction, Buffer, Length))
        {
            DiscardBuiltIrp(irp);
            return NULL;
        }
        sp->Parameters.Read.Length = Length;
        if (StartingOffset != NULL)
            sp->Parameters.Read.ByteOffset = *StartingOffset;
    }
    MakeThreaded(irp, Event, IoStatusBlock, KernelMode, MajorFunction == IRP_MJ_READ ? Length : 0);
    return irp;
}

} // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (irp == NULL)
        return NULL;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    ULONG copyBack = 0;
    switch (METHOD_FROM_CTL_CODE(IoControlCode))
    {
    case METHOD_BUFFERED:
        if (InputBufferLength > 0 || OutputBufferLength > 0)
        {
            ULONG size = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
            irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(size, InputBuffer, InputBufferLength);
            if (irp->AssociatedIrp.SystemBuffer == NULL)
            {
                DiscardBuiltIrp(irp);
                return NULL;
            }
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (OutputBuffer != NULL && OutputBufferLength > 0)
            {
                irp->Flags |= IRP_INPUT_OPERATION;
                irp->UserBuffer = OutputBuffer;
                copyBack = OutputBufferLength;
            }
        }
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (InputBuffer != NULL && InputBufferLength > 0)
        {
            irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(InputBufferLength, InputBuffer, InputBufferLength);
            if (irp->AssociatedIrp.SystemBuffer == NULL)
            {
                DiscardBuiltIrp(irp);
                return NULL;
            }
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer != NULL && OutputBufferLength > 0)
        {
            PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
            if (mdl == NULL)
            {
                DiscardBuiltIrp(irp);
                return NULL;
            }
            MmProbeAndLockPages(mdl, KernelMode,
                                METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        break;
    case METHOD_NEITHER:
        sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    MakeThreaded(irp, Event, IoStatusBlock, KernelMode, copyBack);
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    return BuildFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, Event, IoStatusBlock);
}

PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock)
{
    return BuildFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, NULL, IoStatusBlock);
}

// ---------------------------------------------------------------------------------------------
// Driver objects

NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                         ULONG DriverObjectExtensionSize, PVOID* DriverObjectExtension)
{
    *DriverObjectExtension = NULL;
    DriverPrivate* priv = DriverPrivateOf(DriverObject);
    std::lock_guard<std::mutex> guard(priv->lock);
    for (auto& [id, block] : priv->extensions)
        if (id == ClientIdentificationAddress)
            return STATUS_OBJECT_NAME_COLLISION;
    PVOID block;
    {
        // The block belongs to the driver object, which outlives the driver's unload checks.
        DriverScope scope(nullptr);
        block = ExAllocatePoolWithTag(NonPagedPoolNx, DriverObjectExtensionSize, kDriverExtensionTag);
    }
    if (block == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, DriverObjectExtensionSize);
    priv->extensions.push_back({ClientIdentificationAddress, block});
    *DriverObjectExtension = block;
    return STATUS_SUCCESS;
}

PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress)
{
    DriverPrivate* priv = DriverPrivateOf(DriverObject);
    std::lock_guard<std::mutex> guard(priv->lock);
    for (auto& [id, block] : priv->extensions)
        if (id == ClientIdentificationAddress)
            return block;
    return NULL;
}

namespace sim::io {

std::u16string ServiceRegistryPath(std::u16string_view service)
{
    return std::u16string(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\") + std::u16string(service);
}

PDRIVER_OBJECT CreateDriverObject(std::u16string_view service, PDRIVER_INITIALIZE entry)
{
    SIZE_T size = Align16(sizeof(DriverBody)) + sizeof(DriverPrivate);
    PDRIVER_OBJECT driver = (PDRIVER_OBJECT)sim::ob::CreateObject(sim::ob::DriverType(), size, DriverDeleted);
    if (driver == NULL)
        return NULL;
    sim::verifier::NoteDriverObjectCreated(driver);
    DriverBody* body = (DriverBody*)driver;
    DriverPrivate* priv = new (DriverPrivateOf(driver)) DriverPrivate;
    priv->name = std::u16string(u"\\Driver\\") + std::u16string(service);
    priv->service = std::u16string(service);
    priv->registryPath = ServiceRegistryPath(service);
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = (SHORT)sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &body->extension;
    body->extension.DriverObject = driver;
    SetCountedString(&body->extension.ServiceKeyName, priv->service);
    SetCountedString(&driver->DriverName, priv->name);
    driver->HardwareDatabase = &g_hardwareDatabase;
    driver->DriverInit = entry;
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
        dispatch = InvalidDeviceRequest;
    if (!NT_SUCCESS(detail::InsertName(priv->name, ObjectKind::Driver, driver)))
    {
        ObDereferenceObject(driver);
        return NULL;
    }
    return driver;
}

NTSTATUS CallDriverEntry(PDRIVER_OBJECT driver)
{
    if (driver->DriverInit == NULL)
        return STATUS_INVALID_PARAMETER;
    UNICODE_STRING path;
    SetCountedString(&path, DriverPrivateOf(driver)->registryPath);
    DriverScope scope(driver);
    return driver->DriverInit(driver, &path);
}

NTSTATUS LoadDriver(std::u16string_view service, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver)
{
    PDRIVER_OBJECT created = CreateDriverObject(service, entry);
    if (created == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = CallDriverEntry(created);
    if (!NT_SUCCESS(status))
    {
        sim::verifier::CheckDriverUnload(created);
        DeleteDriverObject(created);
        return status;
    }
    *driver = created;
    return status;
}

NTSTATUS CallAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    if (addDevice == NULL)
        return STATUS_SUCCESS;
    DriverScope scope(driver);
    return addDevice(driver, pdo);
}

void UnloadDriver(PDRIVER_OBJECT driver)
{
    detail::WaitForRunningWorkItems(driver);
    detail::HoldWorkItems(driver);
    if (driver->DriverUnload != NULL)
    {
        driver->Flags |= DRVO_UNLOAD_INVOKED;
        DriverScope scope(driver);
        driver->DriverUnload(driver);
    }
    sim::verifier::SetBeforeWaitHook(nullptr);
    // An item the unload waited for may still be returning from its routine.
    detail::WaitForRunningWorkItems(driver);
    sim::verifier::CheckDriverUnload(driver);
    detail::ReleaseWorkItems();
}

void DeleteDriverObject(PDRIVER_OBJECT driver)
{
    detail::RemoveName(DriverPrivateOf(driver)->name, driver);
    ObDereferenceObject(driver);
}

std::vector<PDEVICE_OBJECT> DriverDevices(PDRIVER_OBJECT driver)
{
    std::vector<PDEVICE_OBJECT> devices;
    std::lock_guard<std::mutex> guard(g_deviceLock);
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != NULL; device = device->NextDevice)
        devices.push_back(device);
    return devices;
}

// ---------------------------------------------------------------------------------------------
// Device queries

std::u16string DeviceName(PDEVICE_OBJECT device) { return DevicePrivateOf(device)->name; }

PDEVICE_OBJECT AttachedTo(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(g_deviceLock);
    return DevicePrivateOf(device)->attachedTo;
}

std::vector<PDEVICE_OBJECT> StackFrom(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(g_deviceLock);
    std::vector<PDEVICE_OBJECT> result;
    for (; device != NULL; device = device->AttachedDevice)
        result.push_back(device);
    return result;
}

bool DeviceDeleted(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(g_deviceLock);
    return DevicePrivateOf(device)->deleted;
}

void SetDeviceSecurity(PDEVICE_OBJECT device, std::u16string_view sddl, const GUID* classGuid)
{
    std::lock_guard<std::mutex> guard(g_deviceLock);
    DevicePrivate* priv = DevicePrivateOf(device);
    priv->sddl = std::u16string(sddl);
    priv->hasClassGuid = classGuid != nullptr;
    if (classGuid != nullptr)
        priv->classGuid = *classGuid;
}

std::u16string DeviceSddl(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(g_deviceLock);
    return DevicePrivateOf(device)->sddl;
}

void SetDeviceNode(PDEVICE_OBJECT device, void* node)
{
    std::lock_guard<std::mutex> guard(g_deviceLock);
    DevicePrivateOf(device)->node = node;
}

void* DeviceNode(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(g_deviceLock);
    return DevicePrivateOf(device)->node;
}

// ---------------------------------------------------------------------------------------------
// Sending IRPs

PIRP AllocateThreadedIrp(CCHAR stackSize, PKEVENT event, PIO_STATUS_BLOCK iosb, KPROCESSOR_MODE mode)
{
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (irp != NULL)
        MakeThreaded(irp, event, iosb, mode, 0);
    return irp;
}

void SetTopCompletion(PIRP irp, TopCompletion routine, void* context)
{
    IrpTable& table = Irps(irp);
    std::lock_guard<IrpLock> guard(table.lock);
    if (IrpRecord* record = FindRecord(table, irp))
    {
        record->top = routine;
        record->topContext = context;
    }
}

IO_STATUS_BLOCK CallDriverAndWait(PDEVICE_OBJECT device, PIRP irp)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    iosb.Status = STATUS_PENDING;
    iosb.Information = 0;
    irp->UserEvent = &event;
    irp->UserIosb = &iosb;
    IoCallDriver(device, irp);
    // Set at the top of the completion whether it happened inside IoCallDriver or later.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    return iosb;
}

// ---------------------------------------------------------------------------------------------
// File objects

PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, std::u16string_view fileName)
{
    SIZE_T size = Align16(sizeof(FileBody)) + sizeof(FilePrivate);
    PFILE_OBJECT file = (PFILE_OBJECT)sim::ob::CreateObject(sim::ob::FileType(), size, FileDeleted);
    if (file == NULL)
        return NULL;
    FilePrivate* priv = new (FilePrivateOf(file)) FilePrivate;
    priv->name = std::u16string(fileName);
    file->Type = IO_TYPE_FILE;
    file->Size = (SHORT)sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    ObReferenceObject(device);
    SetCountedString(&file->FileName, priv->name);
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    KeInitializeSpinLock(&file->IrpListLock);
    InitializeListHead(&file->IrpList);
    return file;
}

// Ties an IRP to a file object (the next location's FileObject and OriginalFileObject); the IRP
// holds a reference on it until its completion.
static void AttachFileObject(PIRP irp, PFILE_OBJECT file)
{
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    irp->Tail.Overlay.OriginalFileObject = file;
    ObReferenceObject(file);
    IrpTable& table = Irps(irp);
    std::lock_guard<IrpLock> guard(table.lock);
    if (IrpRecord* record = FindRecord(table, irp))
        record->file = file;
}

PIRP BuildFileIrp(UCHAR majorFunction, PFILE_OBJECT file, PKEVENT event, PIO_STATUS_BLOCK iosb, KPROCESSOR_MODE mode)
{
    PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
    PIRP irp = AllocateThreadedIrp(top->StackSize, event, iosb, mode);
    if (irp == NULL)
        return NULL;
    IoGetNextIrpStackLocation(irp)->MajorFunction = majorFunction;
    AttachFileObject(irp, file);
    return irp;
}

IO_STATUS_BLOCK SendCreate(PFILE_OBJECT file, ACCESS_MASK desiredAccess, ULONG options, USHORT shareAccess,
                           KPROCESSOR_MODE mode)
{
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = desiredAccess;
    security.FullCreateOptions = options;
    PIRP irp = BuildFileIrp(IRP_MJ_CREATE, file, NULL, NULL, mode);
    if (irp == NULL)
        return IO_STATUS_BLOCK{{STATUS_INSUFFICIENT_RESOURCES}, 0};
    irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.Create.SecurityContext = &security;
    sp->Parameters.Create.Options = ((ULONG)FILE_OPEN << 24) | (options & 0x00FFFFFF);
    sp->Parameters.Create.ShareAccess = shareAccess;
    file->ReadAccess = (desiredAccess & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
    file->WriteAccess = (desiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
    file->SharedRead = (shareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (shareAccess & FILE_SHARE_DELETE) != 0;
    IO_STATUS_BLOCK result = CallDriverAndWait(IoGetRelatedDeviceObject(file), irp);
    if (NT_SUCCESS(result.Status))
    {
        FilePrivateOf(file)->opened = true;
        file->Flags |= FO_HANDLE_CREATED;
        std::lock_guard<std::mutex> guard(g_deviceLock);
        DevicePrivateOf(file->DeviceObject)->openFiles++;
    }
    return result;
}

IO_STATUS_BLOCK SendCleanup(PFILE_OBJECT file, KPROCESSOR_MODE mode)
{
    PIRP irp = BuildFileIrp(IRP_MJ_CLEANUP, file, NULL, NULL, mode);
    if (irp == NULL)
        return IO_STATUS_BLOCK{{STATUS_INSUFFICIENT_RESOURCES}, 0};
    irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
    IO_STATUS_BLOCK result = CallDriverAndWait(IoGetRelatedDeviceObject(file), irp);
    file->Flags |= FO_CLEANUP_COMPLETE;
    return result;
}

NTSTATUS OpenDevice(std::u16string_view name, ACCESS_MASK desiredAccess, KPROCESSOR_MODE mode, PFILE_OBJECT* file)
{
    *file = NULL;
    PDEVICE_OBJECT device;
    std::u16string remainder;
    NTSTATUS status = LookupDevice(name, &device, &remainder);
    if (!NT_SUCCESS(status))
        return status;
    {
        std::lock_guard<std::mutex> guard(g_deviceLock);
        DevicePrivate* priv = DevicePrivateOf(device);
        if (priv->deleted || (device->Flags & DO_DEVICE_INITIALIZING))
            status = STATUS_NO_SUCH_DEVICE;
        else if ((device->Flags & DO_EXCLUSIVE) && priv->openFiles > 0)
            status = STATUS_ACCESS_DENIED;
    }
    if (!NT_SUCCESS(status))
    {
        ObDereferenceObject(device);
        return status;
    }
    PFILE_OBJECT opened = CreateFileObject(device, remainder);
    ObDereferenceObject(device);
    if (opened == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    IO_STATUS_BLOCK result = SendCreate(opened, desiredAccess, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, mode);
    if (!NT_SUCCESS(result.Status))
    {
        ObDereferenceObject(opened); // no CLOSE for a failed CREATE
        return result.Status;
    }
    *file = opened;
    return result.Status;
}

ULONG CancelThreadIrps(PKTHREAD thread, PFILE_OBJECT file)
{
    std::vector<PIRP> pinned;
    for (size_t i = 0; i < kIrpTables; ++i)
    {
        IrpTable& table = AllIrpTables()[i];
        std::lock_guard<IrpLock> guard(table.lock);
        table.records.forEach([&](const IRP* irp, IrpRecord& record) {
            if (record.kind != IrpKind::Threaded || record.thread != thread || record.state != IrpState::Dispatched)
                return;
            if (file != nullptr && record.file != file)
                return;
            record.pins++;
            pinned.push_back((PIRP)irp);
        });
    }
    ULONG cancelled = 0;
    for (PIRP irp : pinned)
    {
        if (IoCancelIrp(irp))
            cancelled++;
        bool release = false;
        bool ownMemory = false;
        IrpTable& table = Irps(irp);
        {
            std::lock_guard<IrpLock> guard(table.lock);
            IrpRecord* record = FindRecord(table, irp);
            if (record != nullptr && --record->pins == 0 && record->freeDeferred)
            {
                release = true;
                ownMemory = record->ownMemory;
                RetireRecord(table, irp, *record);
            }
        }
        if (release)
            ReleaseIrpMemory(irp, ownMemory);
    }
    return cancelled;
}

// ---------------------------------------------------------------------------------------------
// Queries

IrpState QueryIrpState(const IRP* irp)
{
    IrpTable& table = Irps(irp);
    std::lock_guard<IrpLock> guard(table.lock);
    IrpRecord* record = FindRecord(table, irp);
    return record ? record->state : IrpState::Unknown;
}

CCHAR LastCompletionBoost(const IRP* irp)
{
    IrpTable& table = Irps(irp);
    std::lock_guard<IrpLock> guard(table.lock);
    IrpRecord* record = FindRecord(table, irp);
    return record ? record->boost : (CCHAR)IO_NO_INCREMENT;
}

void SetFreedIrpsRemembered(size_t count) { g_freedIrpsRemembered.store(count, std::memory_order_relaxed); }

size_t PendingThreadedIrps()
{
    size_t pending = 0;
    for (size_t i = 0; i < kIrpTables; ++i)
    {
        IrpTable& table = AllIrpTables()[i];
        std::lock_guard<IrpLock> guard(table.lock);
        table.records.forEach([&](const IRP*, const IrpRecord& record) {
            if (record.kind == IrpKind::Threaded && record.state != IrpState::Freed &&
                record.state != IrpState::CompletedToTop)
                pending++;
        });
    }
    return pending;
}

} // namespace sim::io

// ---------------------------------------------------------------------------------------------
// Device objects

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject)
{
    *DeviceObject = NULL;
    if (DriverObject == NULL)
        return STATUS_INVALID_PARAMETER_1;
    std::u16string name = sim::io::detail::ToString(DeviceName);
    if (name.empty() && (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME))
    {
        char16_t text[32];
        ULONG number = __atomic_add_fetch(&g_autogeneratedNames, 1, __ATOMIC_SEQ_CST);
        char narrow[32];
        snprintf(narrow, sizeof(narrow), "\\Device\\%08x", number);
        size_t i = 0;
        for (; narrow[i] != 0; ++i)
            text[i] = (char16_t)narrow[i];
        name.assign(text, i);
    }
    SIZE_T extension = Align16(DeviceExtensionSize);
    SIZE_T size = sizeof(DEVICE_OBJECT) + extension + sizeof(DevicePrivate);
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)sim::ob::CreateObject(sim::ob::DeviceType(), size, DeviceDeleted);
    if (device == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    DevicePrivate* priv = new ((PUCHAR)device + sizeof(DEVICE_OBJECT) + extension) DevicePrivate;
    priv->pub.Type = IO_TYPE_DEVICE_OBJECT_EXTENSION;
    priv->pub.Size = (USHORT)sizeof(DEVOBJ_EXTENSION);
    priv->pub.DeviceObject = device;
    priv->name = name;
    device->Type = IO_TYPE_DEVICE;
    device->Size = (USHORT)(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->DeviceExtension = DeviceExtensionSize ? (PUCHAR)device + sizeof(DEVICE_OBJECT) : NULL;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
    device->StackSize = 1;
    device->DeviceObjectExtension = &priv->pub;
    InitializeListHead(&device->Queue.ListEntry);
    device->DeviceQueue.Size = (SHORT)sizeof(KDEVICE_QUEUE);
    InitializeListHead(&device->DeviceQueue.DeviceListHead);
    KeInitializeSpinLock(&device->DeviceQueue.Lock);
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    ObReferenceObject(DriverObject); // dropped when the device's memory goes
    if (!name.empty())
    {
        NTSTATUS status = sim::io::detail::InsertName(name, ObjectKind::Device, device);
        if (!NT_SUCCESS(status))
        {
            ObDereferenceObject(device);
            return status;
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_deviceLock);
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Unlinks the device from its driver and the namespace; its memory goes with its last reference.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    DevicePrivate* priv = DevicePrivateOf(DeviceObject);
    CheckPendingIrps(DeviceObject, DeviceObject->DriverObject, "IoDeleteDevice");
    sim::io::detail::CheckRemoveLocksAtDelete(DeviceObject);
    const char* problem = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_deviceLock);
        if (priv->deleted)
            problem = "deleted twice";
        else
        {
            priv->deleted = true;
            if (priv->attachedTo != NULL)
            {
                // Still attached: detach it, so the device below does not point at freed memory.
                lower = priv->attachedTo;
                lower->AttachedDevice = NULL;
                priv->attachedTo = NULL;
                problem = "deleted while still attached to a lower device (IoDetachDevice first)";
            }
            PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
            while (*link != NULL && *link != DeviceObject)
                link = &(*link)->NextDevice;
            if (*link == DeviceObject)
                *link = DeviceObject->NextDevice;
            DeviceObject->NextDevice = NULL;
        }
    }
    if (problem != nullptr)
    {
        Report(Rule::ContractViolation, DeviceObject, "device object %p %s (lower %p)", (void*)DeviceObject, problem,
               (void*)lower);
        if (lower == nullptr)
            return;
    }
    if (lower != nullptr)
        ObDereferenceObject(lower); // the attachment's reference
    if (!priv->name.empty())
        sim::io::detail::RemoveName(priv->name, DeviceObject);
    ObDereferenceObject(DeviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    PDEVICE_OBJECT attachedTo = NULL;
    NTSTATUS status = IoAttachDeviceToDeviceStackSafe(SourceDevice, TargetDevice, &attachedTo);
    return NT_SUCCESS(status) ? attachedTo : NULL;
}

// Puts SourceDevice on top of TargetDevice's stack: its StackSize is one more than the device it
// now sits on. STATUS_NO_SUCH_DEVICE when the top of the stack is being deleted.
NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                         PDEVICE_OBJECT* AttachedToDeviceObject)
{
    *AttachedToDeviceObject = NULL;
    const char* problem = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_deviceLock);
        DevicePrivate* source = DevicePrivateOf(SourceDevice);
        PDEVICE_OBJECT top = TargetDevice;
        while (top->AttachedDevice != NULL)
            top = top->AttachedDevice;
        if (source->attachedTo != NULL)
            problem = "is already attached to a stack";
        else if (top == SourceDevice)
            problem = "is the top of the target stack";
        else if (DevicePrivateOf(top)->deleted)
            return STATUS_NO_SUCH_DEVICE;
        else
        {
            // The attachment holds the device below: a driver may delete its device while the
            // one above is still attached, and detaches it after.
            ObReferenceObject(top);
            top->AttachedDevice = SourceDevice;
            source->attachedTo = top;
            SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
            if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
                SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
            SourceDevice->SectorSize = top->SectorSize;
            *AttachedToDeviceObject = top;
            return STATUS_SUCCESS;
        }
    }
    Report(Rule::ContractViolation, SourceDevice, "IoAttachDeviceToDeviceStack: device %p %s", (void*)SourceDevice,
           problem);
    return STATUS_INVALID_PARAMETER;
}

// Detaches whatever is attached on top of TargetDevice, and drops the attachment's reference on
// it (the last one, after IoDeleteDevice, frees it).
void IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    bool detached = false;
    {
        std::lock_guard<std::mutex> guard(g_deviceLock);
        PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
        if (upper != NULL)
        {
            DevicePrivateOf(upper)->attachedTo = NULL;
            TargetDevice->AttachedDevice = NULL;
            detached = true;
        }
    }
    if (detached)
    {
        ObDereferenceObject(TargetDevice);
        return;
    }
    Report(Rule::ContractViolation, TargetDevice, "IoDetachDevice: nothing is attached to device %p",
           (void*)TargetDevice);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::mutex> guard(g_deviceLock);
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != NULL)
        top = top->AttachedDevice;
    return top;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::mutex> guard(g_deviceLock);
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != NULL)
        top = top->AttachedDevice;
    ObReferenceObject(top);
    return top;
}

PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::mutex> guard(g_deviceLock);
    PDEVICE_OBJECT lower = DevicePrivateOf(DeviceObject)->attachedTo;
    if (lower != NULL)
        ObReferenceObject(lower);
    return lower;
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject)
{
    if (FileObject->Vpb != NULL && FileObject->Vpb->DeviceObject != NULL)
        return FileObject->Vpb->DeviceObject;
    return IoGetAttachedDevice(FileObject->DeviceObject);
}

// Opens a named device as a kernel client does: CREATE, then CLEANUP (no handle is kept); the
// referenced file object keeps the open, and dropping it sends the CLOSE. PASSIVE_LEVEL.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject)
{
    *FileObject = NULL;
    *DeviceObject = NULL;
    if (ObjectName == NULL)
        return STATUS_INVALID_PARAMETER;
    PFILE_OBJECT file;
    NTSTATUS status = sim::io::OpenDevice(sim::io::detail::ToString(ObjectName), DesiredAccess, KernelMode, &file);
    if (!NT_SUCCESS(status))
        return status;
    sim::io::SendCleanup(file, KernelMode);
    *FileObject = file;
    *DeviceObject = IoGetRelatedDeviceObject(file);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Version

// The machine's WDM version follows its configured system version: 1.10 for 5.0, 1.20 for 5.1,
// 1.30 for 5.2, and 6.<minor> from 6.0 on.
BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion)
{
    const sim::KernelConfig& config = sim::CurrentConfig();
    ULONG major;
    ULONG minor;
    if (config.osMajor >= 6)
    {
        major = 6;
        minor = config.osMajor == 6 ? config.osMinor : 4;
    }
    else if (config.osMajor == 5)
    {
        major = 1;
        minor = config.osMinor == 0 ? 0x10 : config.osMinor == 1 ? 0x20 : 0x30;
    }
    else
    {
        major = 1;
        minor = 0;
    }
    return (BOOLEAN)(MajorVersion < major || (MajorVersion == major && MinorVersion <= minor));
}

// Remove locks. The record in the driver's memory keeps the documented count and event; the
// machine keeps, beside it, who holds each lock by tag, so that a release without a matching
// acquire, a release after removal and the holders a removal waits for can be named.
#include <wdm.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "hostmutex.h"
#include "io_internal.h"
#include "verifier.h"

namespace {

using sim::verifier::Report;
using sim::verifier::Rule;

// The holds of one lock by tag: an open-addressed table (linear probing, a slot with no holds is
// empty), because a busy device takes and drops a hold per IRP and a node per hold made every
// acquire an allocation. Any tag, NULL included, is a key.
class HolderTable {
public:
    // Adds a hold of tag.
    void Add(PVOID tag)
    {
        if ((used_ + 1) * 4 > slots_.size() * 3)
            Grow();
        Slot& slot = slots_[Find(tag)];
        if (slot.holds == 0)
        {
            slot.tag = tag;
            ++used_;
        }
        ++slot.holds;
    }

    // Drops a hold of tag; false when tag holds none.
    bool Drop(PVOID tag)
    {
        if (slots_.empty())
            return false;
        size_t at = Find(tag);
        if (slots_[at].holds == 0)
            return false;
        if (--slots_[at].holds == 0)
            Erase(at);
        return true;
    }

    // The holders in tag order.
    std::vector<std::pair<PVOID, LONG>> Sorted() const
    {
        std::vector<std::pair<PVOID, LONG>> holders;
        for (const Slot& slot : slots_)
            if (slot.holds != 0)
                holders.emplace_back(slot.tag, slot.holds);
        std::sort(holders.begin(), holders.end());
        return holders;
    }

private:
    struct Slot {
        PVOID tag = nullptr;
        LONG holds = 0;
    };

    size_t Home(PVOID tag) const { return sim::PointerHome(tag, slots_.size()); }

    // The slot of tag, or the empty slot where it would go. The table has an empty slot.
    size_t Find(PVOID tag) const
    {
        size_t at = Home(tag);
        while (slots_[at].holds != 0 && slots_[at].tag != tag)
            at = (at + 1) & (slots_.size() - 1);
        return at;
    }

    void Erase(size_t at)
    {
        --used_;
        sim::EraseProbedSlot(
            slots_.data(), slots_.size(), at, [](const Slot& slot) { return slot.holds != 0; },
            [this](const Slot& slot) { return Home(slot.tag); });
    }

    void Grow()
    {
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        used_ = 0;
        for (const Slot& slot : old)
            if (slot.holds != 0)
            {
                Slot& fresh = slots_[Find(slot.tag)];
                fresh = slot;
                ++used_;
            }
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

struct RemoveLockRecord {
    ULONG allocateTag = 0;
    struct _DRIVER_OBJECT* driver = nullptr; // the driver that initialised it
    HolderTable holders;
    LONG holds = 0;
};

// Each table on its own cache lines, so that threads on different tables do not share a lock's line.
struct alignas(64) RemoveLocks {
    sim::HostSpinLock lock; // held for a lookup and a count
    std::unordered_map<const IO_REMOVE_LOCK*, RemoveLockRecord> records;
};

// Records are spread over several tables by the lock's address: the threads of a busy data path
// take and drop holds on different devices' locks all the time.
constexpr size_t kRemoveLockTables = 8;

RemoveLocks* AllStates()
{
    static RemoveLocks* states = new RemoveLocks[kRemoveLockTables];
    return states;
}

// The table that keeps the record of lock.
RemoveLocks& State(const IO_REMOVE_LOCK* lock)
{
    return sim::io::detail::TableFor<kRemoveLockTables>(AllStates(), lock);
}

void CheckSize(PIO_REMOVE_LOCK lock, ULONG size)
{
    if (size != sizeof(IO_REMOVE_LOCK))
        Report(Rule::ContractViolation, lock, "remove lock routine called with a record size of %u (want %zu)", size,
               sizeof(IO_REMOVE_LOCK));
}

// Removal has begun (read by acquirers racing the remover).
bool IsRemoved(PIO_REMOVE_LOCK lock) { return __atomic_load_n(&lock->Common.Removed, __ATOMIC_SEQ_CST) != FALSE; }

// Books a hold for tag. Returns false when the lock was never initialised.
bool AddHold(PIO_REMOVE_LOCK lock, PVOID tag)
{
    RemoveLocks& state = State(lock);
    std::lock_guard<sim::HostSpinLock> guard(state.lock);
    auto it = state.records.find(lock);
    if (it == state.records.end())
        return false;
    it->second.holders.Add(tag);
    it->second.holds++;
    return true;
}

enum class Drop { Dropped, NotHeld, Unknown };

// Takes back a hold of tag.
Drop DropHold(PIO_REMOVE_LOCK lock, PVOID tag)
{
    RemoveLocks& state = State(lock);
    std::lock_guard<sim::HostSpinLock> guard(state.lock);
    auto it = state.records.find(lock);
    if (it == state.records.end())
        return Drop::Unknown;
    if (!it->second.holders.Drop(tag))
        return Drop::NotHeld;
    it->second.holds--;
    return Drop::Dropped;
}

// Releases one count; the last one (after removal started) wakes the remover.
void ReleaseCount(PIO_REMOVE_LOCK lock)
{
    LONG count = InterlockedDecrement(&lock->Common.IoCount);
    if (count == 0)
    {
        if (!IsRemoved(lock))
            Report(Rule::RemoveLockOverRelease, lock, "remove lock count reached 0 before its removal began");
        KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
    else if (count < 0)
    {
        Report(Rule::RemoveLockOverRelease, lock, "remove lock count fell to %d", (int)count);
    }
}

} // namespace

namespace sim::io {

LONG RemoveLockHoldCount(const IO_REMOVE_LOCK* lock)
{
    RemoveLocks& state = State(lock);
    std::lock_guard<sim::HostSpinLock> guard(state.lock);
    auto it = state.records.find(lock);
    return it == state.records.end() ? 0 : it->second.holds;
}

std::vector<std::pair<PVOID, LONG>> RemoveLockHolders(const IO_REMOVE_LOCK* lock)
{
    RemoveLocks& state = State(lock);
    std::lock_guard<sim::HostSpinLock> guard(state.lock);
    auto it = state.records.find(lock);
    return it == state.records.end() ? std::vector<std::pair<PVOID, LONG>>{} : it->second.holders.Sorted();
}

} // namespace sim::io

namespace sim::io::detail {
// Kernel boot and teardown: records of a previous machine mean nothing to the next one.
void ResetRemoveLocks()
{
    for (size_t i = 0; i < kRemoveLockTables; ++i)
    {
        RemoveLocks& state = AllStates()[i];
        std::lock_guard<sim::HostSpinLock> guard(state.lock);
        state.records.clear();
    }
}

namespace {

// Reports every remove lock the filter picks that still has holds, naming its holders by tag.
template <typename Pick>
void ReportHeldRemoveLocks(Pick pick, const char* when)
{
    struct Held {
        const IO_REMOVE_LOCK* lock;
        struct _DRIVER_OBJECT* driver;
        LONG holds;
        std::vector<std::pair<PVOID, LONG>> holders;
    };
    std::vector<Held> held;
    for (size_t i = 0; i < kRemoveLockTables; ++i)
    {
        RemoveLocks& state = AllStates()[i];
        std::lock_guard<sim::HostSpinLock> guard(state.lock);
        for (const auto& [lock, record] : state.records)
            if (record.holds > 0 && pick(lock, record))
                held.push_back({lock, record.driver, record.holds, record.holders.Sorted()});
    }
    for (const Held& h : held)
    {
        std::string tags;
        for (const auto& [tag, holds] : h.holders)
        {
            char item[48];
            snprintf(item, sizeof(item), "%s%p x%d", tags.empty() ? "" : ", ", tag, (int)holds);
            tags += item;
        }
        Report(Rule::RemoveLockHeldAtUnload, h.lock, "remove lock %p of %s still has %d hold%s at %s (tags %s)",
               (const void*)h.lock, sim::verifier::DriverLabel(h.driver).c_str(), (int)h.holds,
               h.holds == 1 ? "" : "s", when, tags.c_str());
    }
}

} // namespace

void CheckRemoveLocksAtDelete(PDEVICE_OBJECT device)
{
    const auto* low = (const UCHAR*)device;
    const UCHAR* high = low + device->Size;
    ReportHeldRemoveLocks(
        [low, high](const IO_REMOVE_LOCK* lock, const RemoveLockRecord&) {
            return (const UCHAR*)lock >= low && (const UCHAR*)lock < high;
        },
        "IoDeleteDevice of its device");
}

void CheckRemoveLocksAtUnload(PDRIVER_OBJECT driver)
{
    ReportHeldRemoveLocks([driver](const IO_REMOVE_LOCK*, const RemoveLockRecord& record) { return record.driver == driver; },
                          "its driver's unload");
}


// The memory of [Begin, Begin + Size) goes back to the pool: the records of locks that lay there
// go with it, so that the tables hold only locks that exist.
void ForgetRemoveLocksIn(const void* Begin, size_t Size)
{
    const auto begin = reinterpret_cast<uintptr_t>(Begin);
    for (size_t i = 0; i < kRemoveLockTables; ++i)
    {
        RemoveLocks& state = AllStates()[i];
        std::lock_guard<sim::HostSpinLock> guard(state.lock);
        for (auto it = state.records.begin(); it != state.records.end();)
        {
            const auto at = reinterpret_cast<uintptr_t>(it->first);
            it = at >= begin && at - begin < Size ? state.records.erase(it) : std::next(it);
        }
    }
}
} // namespace sim::io::detail

// Initialises a remove lock: not removed, the count's initial bias of one. Any IRQL up to DISPATCH.
void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark,
                              ULONG RemlockSize)
{
    CheckSize(Lock, RemlockSize);
    Lock->Common.Removed = FALSE;
    Lock->Common.Reserved[0] = Lock->Common.Reserved[1] = Lock->Common.Reserved[2] = 0;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
    RemoveLocks& state = State(Lock);
    std::lock_guard<sim::HostSpinLock> guard(state.lock);
    RemoveLockRecord& record = state.records[Lock];
    record = RemoveLockRecord{};
    record.allocateTag = AllocateTag;
    record.driver = sim::verifier::CurrentDriver();
}

// Takes a hold for Tag unless removal has begun. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line, ULONG RemlockSize)
{
    CheckSize(RemoveLock, RemlockSize);
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (IsRemoved(RemoveLock))
    {
        if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0)
            KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    if (!AddHold(RemoveLock, Tag))
        Report(Rule::ContractViolation, RemoveLock, "IoAcquireRemoveLock (%s:%u) on a lock never initialised",
               File ? File : "?", Line);
    return STATUS_SUCCESS;
}

// Drops a hold of Tag. Any IRQL up to DISPATCH_LEVEL.
void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    CheckSize(RemoveLock, RemlockSize);
    switch (DropHold(RemoveLock, Tag))
    {
    case Drop::Dropped:
        ReleaseCount(RemoveLock);
        return;
    case Drop::NotHeld:
        Report(Rule::RemoveLockOverRelease, RemoveLock,
               "IoReleaseRemoveLock with tag %p, which holds no reference (count %d%s)", Tag,
               (int)RemoveLock->Common.IoCount, IsRemoved(RemoveLock) ? ", removed" : "");
        return;
    case Drop::Unknown:
        Report(Rule::RemoveLockOverRelease, RemoveLock, "IoReleaseRemoveLock on a lock never initialised");
        return;
    }
}

// Starts removal: new acquires fail, the caller's hold and the initial bias are dropped, and the
// caller waits until the last holder has released. PASSIVE_LEVEL.
void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    CheckSize(RemoveLock, RemlockSize);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Report(Rule::IrqlWaitAtDispatch, RemoveLock, "IoReleaseRemoveLockAndWait at IRQL %u", (unsigned)KeGetCurrentIrql());
    if (__atomic_exchange_n(&RemoveLock->Common.Removed, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST))
    {
        Report(Rule::RemoveLockOverRelease, RemoveLock, "IoReleaseRemoveLockAndWait on a lock already removed");
        return;
    }
    switch (DropHold(RemoveLock, Tag))
    {
    case Drop::Dropped:
        ReleaseCount(RemoveLock);
        break;
    case Drop::NotHeld:
        Report(Rule::RemoveLockOverRelease, RemoveLock,
               "IoReleaseRemoveLockAndWait with tag %p, which holds no reference", Tag);
        break;
    case Drop::Unknown:
        Report(Rule::RemoveLockOverRelease, RemoveLock, "IoReleaseRemoveLockAndWait on a lock never initialised");
        return;
    }
    // The initial bias: the last holder's release (or this one) signals the event.
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0)
        KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, NULL);
}

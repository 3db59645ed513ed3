// Remove locks. The record in the driver's memory keeps the documented count and event; the
// machine keeps, beside it, who holds each lock by tag, so that a release without a matching
// acquire, a release after removal and the holders a removal waits for can be named.
#include <wdm.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostmutex.h"
#include "io_internal.h"
#include "verifier.h"

namespace {

using sim::verifier::Report;
using sim::verifier::Rule;

// The holds of one lock by tag. A device takes and drops a hold per IRP, nearly always under one
// tag at a time: that tag's holds are counted in a slot of their own (the hot tag), with no hash
// and no probe. The holds of other tags go to an open-addressed table (linear probing, a slot with
// no holds is empty), because a node per hold made every acquire an allocation. A tag's holds are
// its hot count (when it is the hot tag) and its table count together; the hot slot is taken by
// whichever tag is added while it is empty. Any tag, NULL included, is a key.
class HolderTable {
public:
    HolderTable() = default;
    HolderTable(const HolderTable&) = delete;
    HolderTable& operator=(const HolderTable&) = delete;
    ~HolderTable() { delete[] slots_; }

    // Forgets every hold (a lock initialised again, or its record freed).
    void Reset()
    {
        delete[] slots_;
        slots_ = nullptr;
        size_ = 0;
        used_ = 0;
        hotTag_ = nullptr;
        hotHolds_ = 0;
    }

    // Adds a hold of tag.
    void Add(PVOID tag)
    {
        if (AddWithoutGrowing(tag))
            return;
        Grow();
        AddWithoutGrowing(tag);
    }

    // Adds a hold of tag when that needs no growth; false (nothing changed) otherwise.
    bool AddWithoutGrowing(PVOID tag)
    {
        if (hotHolds_ == 0)
        {
            hotTag_ = tag;
            hotHolds_ = 1;
            return true;
        }
        if (__builtin_expect(hotTag_ == tag, 1))
        {
            ++hotHolds_;
            return true;
        }
        return AddToTable(tag);
    }

    // Drops a hold of tag; false when tag holds none.
    bool Drop(PVOID tag)
    {
        if (__builtin_expect(hotHolds_ != 0 && hotTag_ == tag, 1))
        {
            --hotHolds_;
            return true;
        }
        return DropFromTable(tag);
    }

    // The holders in tag order.
    std::vector<std::pair<PVOID, LONG>> Sorted() const
    {
        std::vector<std::pair<PVOID, LONG>> holders;
        bool hotCounted = hotHolds_ == 0;
        for (uint32_t i = 0; i < size_; ++i)
        {
            const Slot& slot = slots_[i];
            if (slot.holds == 0)
                continue;
            LONG holds = slot.holds;
            if (!hotCounted && slot.tag == hotTag_)
            {
                holds += hotHolds_;
                hotCounted = true;
            }
            holders.emplace_back(slot.tag, holds);
        }
        if (!hotCounted)
            holders.emplace_back(hotTag_, hotHolds_);
        std::sort(holders.begin(), holders.end());
        return holders;
    }

private:
    struct Slot {
        PVOID tag = nullptr;
        LONG holds = 0;
    };

    size_t Home(PVOID tag) const { return sim::PointerHome(tag, size_); }

    // The slot of tag, or the empty slot where it would go. The table has an empty slot.
    size_t Find(PVOID tag) const
    {
        size_t at = Home(tag);
        while (slots_[at].holds != 0 && slots_[at].tag != tag)
            at = (at + 1) & (size_ - 1);
        return at;
    }

    // A hold of a tag that is not the hot one. Out of line: the common acquire inlines only the
    // hot slot.
    __attribute__((noinline)) bool AddToTable(PVOID tag)
    {
        if (((size_t)used_ + 1) * 4 > (size_t)size_ * 3)
            return false;
        Slot& slot = slots_[Find(tag)];
        if (slot.holds == 0)
        {
            slot.tag = tag;
            ++used_;
        }
        ++slot.holds;
        return true;
    }

    __attribute__((noinline)) bool DropFromTable(PVOID tag)
    {
        if (size_ == 0)
            return false;
        size_t at = Find(tag);
        if (slots_[at].holds == 0)
            return false;
        if (--slots_[at].holds == 0)
            Erase(at);
        return true;
    }

    void Erase(size_t at)
    {
        --used_;
        sim::EraseProbedSlot(
            slots_, size_, at, [](const Slot& slot) { return slot.holds != 0; },
            [this](const Slot& slot) { return Home(slot.tag); });
    }

    __attribute__((noinline)) void Grow()
    {
        Slot* old = slots_;
        const uint32_t oldSize = size_;
        size_ = oldSize == 0 ? 16 : oldSize * 2;
        slots_ = new Slot[size_];
        used_ = 0;
        for (uint32_t i = 0; i < oldSize; ++i)
            if (old[i].holds != 0)
            {
                Slot& fresh = slots_[Find(old[i].tag)];
                fresh = old[i];
                ++used_;
            }
        delete[] old;
    }

    // Kept small: the record with its table is one cache line.
    Slot* slots_ = nullptr;
    uint32_t size_ = 0; // a power of two, or 0
    uint32_t used_ = 0;
    PVOID hotTag_ = nullptr;
    LONG hotHolds_ = 0;
};

// The machine's record of one lock. A record is found from its lock without a search: the
// lock's reserved bytes hold the record's index, and the record names the lock it belongs to, so
// that an index read from memory never initialised (or from a copy of a lock) finds no record. A
// busy data path takes and drops a hold per request: its records are each on their own lines with
// their own host lock, and threads on different devices' locks share nothing.
struct alignas(64) RemoveLockRecord {
    sim::HostSpinLock guard; // held for a hold booked or dropped and a count
    ULONG allocateTag = 0;
    const IO_REMOVE_LOCK* lock = nullptr;    // the lock it keeps; nullptr while the record is free
    struct _DRIVER_OBJECT* driver = nullptr; // the driver that initialised it
    HolderTable holders;
    LONG holds = 0;
};
static_assert(sizeof(RemoveLockRecord) == 64, "a record is one cache line");

// The records in chunks that never move (an index reads its record without the registry's
// lock), and by lock address for initialisation, the checks at delete and unload, and the test
// queries. Index 0 is no record: the reserved bytes of a lock never initialised are often zero.
class RemoveLockRegistry {
public:
    static constexpr uint32_t kChunkBits = 10;
    static constexpr uint32_t kChunkSize = 1u << kChunkBits;
    static constexpr uint32_t kIndexLimit = 1u << 24; // three reserved bytes
    static constexpr uint32_t kChunks = kIndexLimit / kChunkSize;

    // The record lock's reserved bytes name, or nullptr when they name none. The caller checks,
    // under the record's guard, that the record is lock's.
    RemoveLockRecord* At(const IO_REMOVE_LOCK* lock) const
    {
        const BOOLEAN* b = lock->Common.Reserved;
        const uint32_t index = (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16);
        if (index == 0 || index >= end_.load(std::memory_order_acquire))
            return nullptr;
        return &chunks_[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSize - 1)];
    }

    // The record of lock, made for it when it has none. nullptr when the indexes run out. Registry
    // lock held.
    RemoveLockRecord* Bind(const IO_REMOVE_LOCK* lock, uint32_t* index)
    {
        if (auto it = byLock_.find(lock); it != byLock_.end())
        {
            *index = it->second;
            return Record(it->second);
        }
        if (free_.empty() && !AddChunk())
            return nullptr;
        *index = free_.back();
        free_.pop_back();
        byLock_.emplace(lock, *index);
        return Record(*index);
    }

    // The record kept for lock, nullptr when none. Registry lock held.
    RemoveLockRecord* Find(const IO_REMOVE_LOCK* lock) const
    {
        auto it = byLock_.find(lock);
        return it == byLock_.end() ? nullptr : Record(it->second);
    }

    // Frees the records of the locks for which drop(lock) is true. Registry lock held.
    template <typename Pick>
    void Unbind(Pick drop)
    {
        for (auto it = byLock_.begin(); it != byLock_.end();)
        {
            if (!drop(it->first))
            {
                ++it;
                continue;
            }
            RemoveLockRecord* record = Record(it->second);
            {
                std::lock_guard<sim::HostSpinLock> guard(record->guard);
                record->lock = nullptr;
                record->holders.Reset();
                record->holds = 0;
            }
            free_.push_back(it->second);
            it = byLock_.erase(it);
        }
    }

    // The locks in [begin, begin + size) with their records, in address order. Registry lock held.
    template <typename Visit>
    void ForEachIn(uintptr_t begin, size_t size, Visit visit) const
    {
        for (auto it = byLock_.lower_bound(reinterpret_cast<const IO_REMOVE_LOCK*>(begin));
             it != byLock_.end() && reinterpret_cast<uintptr_t>(it->first) - begin < size; ++it)
            visit(it->first, *Record(it->second));
    }

    template <typename Visit>
    void ForEach(Visit visit) const
    {
        for (const auto& [lock, index] : byLock_)
            visit(lock, *Record(index));
    }

    std::mutex lock; // held to bind, unbind and walk the records; never taken by an acquire or release

private:
    RemoveLockRecord* Record(uint32_t index) const
    {
        return &chunks_[index >> kChunkBits].load(std::memory_order_relaxed)[index & (kChunkSize - 1)];
    }

    bool AddChunk()
    {
        const uint32_t first = end_.load(std::memory_order_relaxed);
        const uint32_t chunk = first >> kChunkBits;
        if (chunk >= kChunks)
            return false;
        chunks_[chunk].store(new RemoveLockRecord[kChunkSize], std::memory_order_release);
        // Indexes handed out from the lowest, index 0 never.
        for (uint32_t i = kChunkSize; i-- > 0;)
            if (first + i != 0)
                free_.push_back(first + i);
        end_.store(first + kChunkSize, std::memory_order_release);
        return true;
    }

    std::atomic<RemoveLockRecord*> chunks_[kChunks] = {};
    std::atomic<uint32_t> end_{0}; // indexes below it have a record
    std::vector<uint32_t> free_;   // the free indexes, the next one to hand out last
    std::map<const IO_REMOVE_LOCK*, uint32_t> byLock_;
};

// The registry once made, for the acquires and releases: before it exists no lock has a record.
std::atomic<RemoveLockRegistry*> g_registry{nullptr};

RemoveLockRegistry& Registry()
{
    static RemoveLockRegistry* registry = [] {
        auto* made = new RemoveLockRegistry;
        g_registry.store(made, std::memory_order_release);
        return made;
    }();
    return *registry;
}

// The record lock's reserved bytes name (RemoveLockRegistry::At), without a call: an acquire or
// release then keeps everything in registers it need not save.
inline RemoveLockRecord* RecordAt(const IO_REMOVE_LOCK* lock)
{
    const RemoveLockRegistry* registry = g_registry.load(std::memory_order_acquire);
    return registry != nullptr ? registry->At(lock) : nullptr;
}

// The lock this thread last found a record for, with the record: a device's data path takes and
// drops its holds on one lock, and the reserved bytes need not be decoded each time. Only a
// hint: records never go away, and the caller checks under the record's guard that the record is
// the lock's, as for one the reserved bytes name; when it is not, the full path looks again
// through the reserved bytes.
struct LastRecord {
    const IO_REMOVE_LOCK* lock = nullptr;
    RemoveLockRecord* record = nullptr;
};
thread_local LastRecord t_lastRecord __attribute__((tls_model("initial-exec")));

inline RemoveLockRecord* RecordForFastPath(const IO_REMOVE_LOCK* lock)
{
    LastRecord& last = t_lastRecord;
    if (__builtin_expect(last.lock == lock, 1))
        return last.record;
    RemoveLockRecord* record = RecordAt(lock);
    if (record != nullptr)
        last = {lock, record};
    return record;
}

// The record of lock with its guard held, or none when lock was never initialised.
class HeldRecord {
public:
    explicit HeldRecord(const IO_REMOVE_LOCK* lock) : record_(Registry().At(lock))
    {
        if (record_ == nullptr)
            return;
        record_->guard.lock();
        if (record_->lock != lock)
        {
            record_->guard.unlock();
            record_ = nullptr;
        }
    }
    ~HeldRecord()
    {
        if (record_ != nullptr)
            record_->guard.unlock();
    }
    HeldRecord(const HeldRecord&) = delete;
    HeldRecord& operator=(const HeldRecord&) = delete;

    RemoveLockRecord* operator->() const { return record_; }
    RemoveLockRecord& operator*() const { return *record_; }
    explicit operator bool() const { return record_ != nullptr; }

private:
    RemoveLockRecord* record_;
};

__attribute__((noinline, cold)) void ReportSize(PIO_REMOVE_LOCK lock, ULONG size)
{
    Report(Rule::ContractViolation, lock, "remove lock routine called with a record size of %u (want %zu)", size,
           sizeof(IO_REMOVE_LOCK));
}

inline void CheckSize(PIO_REMOVE_LOCK lock, ULONG size)
{
    if (__builtin_expect(size != sizeof(IO_REMOVE_LOCK), 0))
        ReportSize(lock, size);
}

// Removal has begun (read by acquirers racing the remover).
bool IsRemoved(PIO_REMOVE_LOCK lock) { return __atomic_load_n(&lock->Common.Removed, __ATOMIC_SEQ_CST) != FALSE; }

// The count of a lock that has a record changes only under the record's guard, so the guard's
// one atomic operation serves each acquire and release; a lock never initialised has no guard
// and its count changes by interlocked operations.
LONG LoadCount(const IO_REMOVE_LOCK* lock) { return __atomic_load_n(&lock->Common.IoCount, __ATOMIC_RELAXED); }
void StoreCount(PIO_REMOVE_LOCK lock, LONG count) { __atomic_store_n(&lock->Common.IoCount, count, __ATOMIC_RELAXED); }

enum class Drop { Dropped, NotHeld, Unknown };

// Takes back a hold of tag and one count; *count is the count left. Guard held.
inline Drop DropHoldLocked(PIO_REMOVE_LOCK lock, RemoveLockRecord& record, PVOID tag, LONG* count)
{
    if (!record.holders.Drop(tag))
        return Drop::NotHeld;
    record.holds--;
    *count = LoadCount(lock) - 1;
    StoreCount(lock, *count);
    return Drop::Dropped;
}

// A release left count: the last one (after removal started) wakes the remover.
void CountReleased(PIO_REMOVE_LOCK lock, LONG count)
{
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
    std::lock_guard<std::mutex> registry(Registry().lock);
    RemoveLockRecord* record = Registry().Find(lock);
    if (record == nullptr)
        return 0;
    std::lock_guard<sim::HostSpinLock> guard(record->guard);
    return record->holds;
}

std::vector<std::pair<PVOID, LONG>> RemoveLockHolders(const IO_REMOVE_LOCK* lock)
{
    std::lock_guard<std::mutex> registry(Registry().lock);
    RemoveLockRecord* record = Registry().Find(lock);
    if (record == nullptr)
        return {};
    std::lock_guard<sim::HostSpinLock> guard(record->guard);
    return record->holders.Sorted();
}

} // namespace sim::io

namespace sim::io::detail {
// Kernel boot and teardown: records of a previous machine mean nothing to the next one.
void ResetRemoveLocks()
{
    std::lock_guard<std::mutex> registry(Registry().lock);
    Registry().Unbind([](const IO_REMOVE_LOCK*) { return true; });
}

namespace {

// Reports every remove lock the filter picks that still has holds, naming its holders by tag.
// Only the locks in range (its start and size) are looked at, when its size is not 0.
template <typename Pick>
void ReportHeldRemoveLocks(Pick pick, const char* when, std::pair<uintptr_t, size_t> range = {0, 0})
{
    struct Held {
        const IO_REMOVE_LOCK* lock;
        struct _DRIVER_OBJECT* driver;
        LONG holds;
        std::vector<std::pair<PVOID, LONG>> holders;
    };
    std::vector<Held> held;
    {
        std::lock_guard<std::mutex> registry(Registry().lock);
        auto note = [&](const IO_REMOVE_LOCK* lock, RemoveLockRecord& record) {
            std::lock_guard<sim::HostSpinLock> guard(record.guard);
            if (record.holds > 0 && pick(lock, record))
                held.push_back({lock, record.driver, record.holds, record.holders.Sorted()});
        };
        if (range.second != 0)
            Registry().ForEachIn(range.first, range.second, note);
        else
            Registry().ForEach(note);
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
    ReportHeldRemoveLocks([](const IO_REMOVE_LOCK*, const RemoveLockRecord&) { return true; },
                          "IoDeleteDevice of its device", {reinterpret_cast<uintptr_t>(device), device->Size});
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
    std::lock_guard<std::mutex> registry(Registry().lock);
    Registry().Unbind([begin, Size](const IO_REMOVE_LOCK* lock) {
        return reinterpret_cast<uintptr_t>(lock) - begin < Size;
    });
}
} // namespace sim::io::detail

// Initialises a remove lock: not removed, the count's initial bias of one. Any IRQL up to DISPATCH.
void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark,
                              ULONG RemlockSize)
{
    CheckSize(Lock, RemlockSize);
    Lock->Common.Removed = FALSE;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
    uint32_t index = 0;
    {
        std::lock_guard<std::mutex> registry(Registry().lock);
        if (RemoveLockRecord* record = Registry().Bind(Lock, &index))
        {
            std::lock_guard<sim::HostSpinLock> guard(record->guard);
            record->lock = Lock;
            record->allocateTag = AllocateTag;
            record->driver = sim::verifier::CurrentDriver();
            record->holders.Reset();
            record->holds = 0;
        }
    }
    // The record's index, where acquires and releases find it.
    Lock->Common.Reserved[0] = (BOOLEAN)(index & 0xFF);
    Lock->Common.Reserved[1] = (BOOLEAN)((index >> 8) & 0xFF);
    Lock->Common.Reserved[2] = (BOOLEAN)((index >> 16) & 0xFF);
    if (index == 0)
        Report(Rule::ContractViolation, Lock, "IoInitializeRemoveLock: no room for the record of another lock");
}

namespace {

// An acquire of a lock that has no record: never initialised, or its memory was freed. Counted
// by interlocked operations; out of line, as no initialised lock comes here.
__attribute__((noinline, cold)) NTSTATUS AcquireUnrecorded(PIO_REMOVE_LOCK RemoveLock, PCSTR File, ULONG Line)
{
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (IsRemoved(RemoveLock))
    {
        if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0)
            KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    Report(Rule::ContractViolation, RemoveLock, "IoAcquireRemoveLock (%s:%u) on a lock never initialised",
           File ? File : "?", Line);
    return STATUS_SUCCESS;
}

__attribute__((noinline, cold)) void ReportReleaseNotHeld(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, LONG Count,
                                                          bool Removed)
{
    Report(Rule::RemoveLockOverRelease, RemoveLock, "IoReleaseRemoveLock with tag %p, which holds no reference (count %d%s)",
           Tag, (int)Count, Removed ? ", removed" : "");
}

__attribute__((noinline, cold)) void ReportReleaseUnrecorded(PIO_REMOVE_LOCK RemoveLock)
{
    Report(Rule::RemoveLockOverRelease, RemoveLock, "IoReleaseRemoveLock on a lock never initialised");
}

// IoAcquireRemoveLockEx in full: every check, the guard waited for, the holder table grown.
__attribute__((noinline)) NTSTATUS AcquireRemoveLockFull(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File,
                                                         ULONG Line, ULONG RemlockSize)
{
    CheckSize(RemoveLock, RemlockSize);
    if (RemoveLockRecord* record = RecordAt(RemoveLock))
    {
        record->guard.lock();
        if (__builtin_expect(record->lock == RemoveLock, 1))
        {
            t_lastRecord = {RemoveLock, record};
            // The remover marks the lock removed under this guard: no count is taken after it.
            NTSTATUS status = STATUS_DELETE_PENDING;
            if (!IsRemoved(RemoveLock))
            {
                StoreCount(RemoveLock, LoadCount(RemoveLock) + 1);
                record->holders.Add(Tag);
                record->holds++;
                status = STATUS_SUCCESS;
            }
            record->guard.unlock();
            return status;
        }
        record->guard.unlock();
    }
    return AcquireUnrecorded(RemoveLock, File, Line);
}

// IoReleaseRemoveLockEx in full.
__attribute__((noinline)) void ReleaseRemoveLockFull(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    CheckSize(RemoveLock, RemlockSize);
    if (RemoveLockRecord* record = RecordAt(RemoveLock))
    {
        record->guard.lock();
        if (__builtin_expect(record->lock == RemoveLock, 1))
        {
            t_lastRecord = {RemoveLock, record};
            LONG count = 0;
            const Drop drop = DropHoldLocked(RemoveLock, *record, Tag, &count);
            record->guard.unlock();
            if (__builtin_expect(drop == Drop::Dropped, 1))
            {
                // Only the last count (or one too many) has anything to do.
                if (__builtin_expect(count <= 0, 0))
                    CountReleased(RemoveLock, count);
                return;
            }
            ReportReleaseNotHeld(RemoveLock, Tag, LoadCount(RemoveLock), IsRemoved(RemoveLock));
            return;
        }
        record->guard.unlock();
    }
    ReportReleaseUnrecorded(RemoveLock);
}

} // namespace

// Takes a hold for Tag unless removal has begun. Any IRQL up to DISPATCH_LEVEL. A data path takes
// and drops a hold per request: the common case (a known lock, its guard free, room for the tag)
// is done here with no call, so that it saves no registers; anything else goes the full way.
NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line, ULONG RemlockSize)
{
    if (__builtin_expect(RemlockSize == sizeof(IO_REMOVE_LOCK), 1))
    {
        RemoveLockRecord* record = RecordForFastPath(RemoveLock);
        if (record != nullptr && record->guard.try_lock())
        {
            // The remover marks the lock removed under this guard: no count is taken after it.
            if (record->lock == RemoveLock && !IsRemoved(RemoveLock) && record->holders.AddWithoutGrowing(Tag))
            {
                StoreCount(RemoveLock, LoadCount(RemoveLock) + 1);
                record->holds++;
                record->guard.unlock();
                return STATUS_SUCCESS;
            }
            record->guard.unlock();
        }
    }
    return AcquireRemoveLockFull(RemoveLock, Tag, File, Line, RemlockSize);
}

// Drops a hold of Tag. Any IRQL up to DISPATCH_LEVEL. The common case (a known lock, its guard
// free, a hold of the tag to drop, holds left) is done here with no call.
void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    if (__builtin_expect(RemlockSize == sizeof(IO_REMOVE_LOCK), 1))
    {
        RemoveLockRecord* record = RecordForFastPath(RemoveLock);
        if (record != nullptr && record->guard.try_lock())
        {
            LONG count = 0;
            if (record->lock == RemoveLock && DropHoldLocked(RemoveLock, *record, Tag, &count) == Drop::Dropped)
            {
                record->guard.unlock();
                // Only the last count (or one too many) has anything to do.
                if (__builtin_expect(count <= 0, 0))
                    CountReleased(RemoveLock, count);
                return;
            }
            record->guard.unlock();
        }
    }
    ReleaseRemoveLockFull(RemoveLock, Tag, RemlockSize);
}

// Starts removal: new acquires fail, the caller's hold and the initial bias are dropped, and the
// caller waits until the last holder has released. PASSIVE_LEVEL.
void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    CheckSize(RemoveLock, RemlockSize);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Report(Rule::IrqlWaitAtDispatch, RemoveLock, "IoReleaseRemoveLockAndWait at IRQL %u", (unsigned)KeGetCurrentIrql());
    bool again = false;
    Drop drop = Drop::Unknown;
    LONG count = 0; // after the caller's hold
    LONG left = 0;  // after the initial bias too
    {
        HeldRecord record(RemoveLock);
        again = __atomic_exchange_n(&RemoveLock->Common.Removed, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST);
        if (record && !again)
        {
            drop = DropHoldLocked(RemoveLock, *record, Tag, &count);
            if (drop == Drop::NotHeld)
                count = LoadCount(RemoveLock);
            left = count - 1;
            StoreCount(RemoveLock, left);
        }
    }
    if (again)
    {
        Report(Rule::RemoveLockOverRelease, RemoveLock, "IoReleaseRemoveLockAndWait on a lock already removed");
        return;
    }
    switch (drop)
    {
    case Drop::Dropped:
        CountReleased(RemoveLock, count);
        break;
    case Drop::NotHeld:
        Report(Rule::RemoveLockOverRelease, RemoveLock,
               "IoReleaseRemoveLockAndWait with tag %p, which holds no reference", Tag);
        break;
    case Drop::Unknown:
        Report(Rule::RemoveLockOverRelease, RemoveLock, "IoReleaseRemoveLockAndWait on a lock never initialised");
        return;
    }
    // The initial bias is gone: the last holder's release signals the event.
    if (left > 0)
        KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, NULL);
}

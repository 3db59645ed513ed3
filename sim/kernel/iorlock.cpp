// Remove locks. The record in the driver's memory keeps the documented count and event; the
// machine keeps, beside it, who holds each lock by tag, so that a release without a matching
// acquire, a release after removal and the holders a removal waits for can be named.
#include <wdm.h>

#include <map>
#include <mutex>
#include <unordered_map>

#include "io_internal.h"
#include "verifier.h"

namespace {

using sim::verifier::Report;
using sim::verifier::Rule;

struct RemoveLockRecord {
    ULONG allocateTag = 0;
    std::map<PVOID, LONG> holders; // tag -> holds
    LONG holds = 0;
};

struct RemoveLocks {
    std::mutex lock;
    std::unordered_map<const IO_REMOVE_LOCK*, RemoveLockRecord> records;
};

RemoveLocks& State()
{
    static RemoveLocks* state = new RemoveLocks;
    return *state;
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
    RemoveLocks& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.records.find(lock);
    if (it == state.records.end())
        return false;
    it->second.holders[tag]++;
    it->second.holds++;
    return true;
}

enum class Drop { Dropped, NotHeld, Unknown };

// Takes back a hold of tag.
Drop DropHold(PIO_REMOVE_LOCK lock, PVOID tag)
{
    RemoveLocks& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.records.find(lock);
    if (it == state.records.end())
        return Drop::Unknown;
    auto holder = it->second.holders.find(tag);
    if (holder == it->second.holders.end())
        return Drop::NotHeld;
    if (--holder->second == 0)
        it->second.holders.erase(holder);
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
    RemoveLocks& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.records.find(lock);
    return it == state.records.end() ? 0 : it->second.holds;
}

std::vector<std::pair<PVOID, LONG>> RemoveLockHolders(const IO_REMOVE_LOCK* lock)
{
    RemoveLocks& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<std::pair<PVOID, LONG>> holders;
    auto it = state.records.find(lock);
    if (it != state.records.end())
        holders.assign(it->second.holders.begin(), it->second.holders.end());
    return holders;
}

} // namespace sim::io

namespace sim::io::detail {
// Kernel boot and teardown: records of a previous machine mean nothing to the next one.
void ResetRemoveLocks()
{
    RemoveLocks& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.records.clear();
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
    RemoveLocks& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    RemoveLockRecord& record = state.records[Lock];
    record = RemoveLockRecord{};
    record.allocateTag = AllocateTag;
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

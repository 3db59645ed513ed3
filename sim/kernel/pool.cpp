// Executive pool: host memory with a hidden header and guard bytes around every block, accounting
// by tag and by driver, poison and a FIFO quarantine on free, and the verifier's checks on each
// call (IRQL, bad and double frees, tag mismatches, overruns, writes after free, leaks).
#include "pool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host_memory.h"
#include "hostmutex.h"
#include "kernel.h"
#include "probed_table.h"
#include "verifier.h"

namespace sim::pool {

namespace {

using verifier::Report;
using verifier::Rule;

constexpr uint64_t kLiveMagic = 0x4b434f4c424c4f50ull;  // a block the pool handed out
constexpr uint64_t kFreedMagic = 0x44454552464c4f50ull; // a block in quarantine
constexpr SIZE_T kGuardBytes = 16;                       // before the data
constexpr SIZE_T kLargestBlock = (SIZE_T)1 << 40;        // larger requests fail, as on a real machine
constexpr ULONG kProtectedPoolBit = 0x80000000u;         // not part of the tag when comparing

// What precedes every block's data. The pool's own record of a block is kept apart (LiveBlock),
// so a stray write over the header is detected rather than believed.
struct alignas(16) BlockHeader {
    uint64_t magic;
    uint64_t number;
    SIZE_T size;
    struct _DRIVER_OBJECT* owner;
    ULONG tag;
    ULONG type;
    UCHAR reserved[8];
    UCHAR frontGuard[kGuardBytes];
};
static_assert(sizeof(BlockHeader) % kAlignment == 0, "block data stays aligned");

// The pool's own record of a block, a slot of the block table. header is null in a free slot.
struct LiveBlock {
    BlockHeader* header;
    SIZE_T size;
    ULONG64 number;
    struct _DRIVER_OBJECT* owner;
    ULONG tag;
    POOL_TYPE type;
    UCHAR sizeClass;     // of its host block (kNoClass: an exact-size host block)
    bool freed;          // in quarantine
    uint32_t tagAccount; // this block's accounts (numbers are never reused)
    uint32_t driverAccount;
};
constexpr uint32_t kNoAccount = ~0u;
static_assert(sizeof(LiveBlock) <= 64, "a block's record fits one cache line");

SIZE_T Padded(SIZE_T size) { return (size + kAlignment - 1) & ~(kAlignment - 1); }
SIZE_T HostSize(SIZE_T size) { return sizeof(BlockHeader) + Padded(size) + kTailGuardBytes; }
UCHAR* DataOf(BlockHeader* header) { return (UCHAR*)(header + 1); }
SIZE_T TailGuardBytes(SIZE_T size) { return Padded(size) - size + kTailGuardBytes; }
bool IsPaged(POOL_TYPE type) { return ((ULONG)type & 1) != 0; }

// ---- Host blocks by size class ----------------------------------------------------------------
// Host blocks come in classes four to a power of two (at most a quarter over the need), so a block
// leaving the quarantine can serve the next allocation of about its size without a free and a
// malloc. Larger blocks are allocated to their exact size and go straight back to the host.
constexpr UCHAR kNoClass = 0xff;
constexpr unsigned kSmallClasses = 4;     // 64, 128, 192, 256 bytes
constexpr unsigned kLargestClassBit = 20; // classes up to 1 MiB
constexpr unsigned kClasses = kSmallClasses + (kLargestClassBit - 8) * 4;
// Host blocks a thread keeps for reuse: at most so many of a class and so many bytes.
constexpr unsigned kKeptPerClass = 8;
constexpr size_t kReuseBytes = 1u << 20;

UCHAR ClassOf(SIZE_T hostBytes)
{
    if (hostBytes <= 256)
        return (UCHAR)((hostBytes + 63) / 64 - 1);
    if (hostBytes > ((SIZE_T)1 << kLargestClassBit))
        return kNoClass;
    unsigned bit = 63 - (unsigned)__builtin_clzll((unsigned long long)(hostBytes - 1)); // 2^bit < n <= 2^(bit+1)
    SIZE_T step = (SIZE_T)1 << (bit - 2);
    SIZE_T quarters = (hostBytes + step - 1) / step; // 5..8
    return (UCHAR)(kSmallClasses + (bit - 8) * 4 + (quarters - 5));
}

SIZE_T ClassBytes(UCHAR sizeClass)
{
    if (sizeClass < kSmallClasses)
        return (SIZE_T)(sizeClass + 1) * 64;
    unsigned bit = 8 + (sizeClass - kSmallClasses) / 4;
    return ((SIZE_T)1 << (bit - 2)) * (5 + (sizeClass - kSmallClasses) % 4);
}

// Host blocks out of the quarantine, checked, waiting to serve again (unaddressable to the address
// sanitizer meanwhile, HideFromHost, as is the slack of a block past its tail guard). The thread
// that checked a block keeps it: its cache still holds the block's lines, where a block handed to
// another thread would have that core pull every line over to fill it. A small stack per class, the
// block just checked on top. Trivially destructible, so a free made while the thread or the process
// winds down still finds it; the thread's exit gives the blocks back to the host and closes it.
struct ReuseLists {
    void* stacks[kClasses][kKeptPerClass];
    UCHAR counts[kClasses];
    size_t bytes;
    bool closed;
};
thread_local ReuseLists t_reuse;

void ReleaseKept(ReuseLists& r)
{
    for (unsigned c = 0; c < kClasses; ++c)
    {
        for (unsigned i = 0; i < r.counts[c]; ++i)
            free(r.stacks[c][i]);
        r.counts[c] = 0;
    }
    r.bytes = 0;
}

struct ReuseCloser {
    ~ReuseCloser()
    {
        ReleaseKept(t_reuse);
        t_reuse.closed = true;
    }
};

// False once the thread winds down: its blocks go back to the host.
bool Open(ReuseLists& r)
{
    if (r.closed)
        return false;
    static thread_local ReuseCloser closer; // set up on the thread's first keep
    (void)closer;
    return true;
}

// Full stacks of kept blocks between threads. A data path allocates a record on one thread and
// frees it on another: the freeing thread's stack of a class fills while the allocating one's
// stays empty, and both would go to the host heap for every block, each call taking the heap's
// lock and lists from the other core. A full stack is handed over here whole instead, and taken
// whole by a thread whose stack is empty: one lock and one line of addresses per stack. A host
// block stays unaddressable in between. Bounded per class and in bytes; blocks over them go back
// to the host. A sender allocates a window of records in a burst while the completer's frees
// reach the depot at the quarantine's pace, so a class holds a few hundred blocks: with fewer the
// depot overflowed at one moment and ran dry at the next, and four calls in ten went to the host.
constexpr unsigned kDepotStacksPerClass = 64;
constexpr size_t kDepotBytes = 4u << 20;

struct Depot {
    struct alignas(64) Stack {
        void* blocks[kKeptPerClass];
    };
    alignas(64) HostSpinLock lock;
    std::atomic<UCHAR> counts[kClasses]; // full stacks; read without the lock to skip an empty class
    size_t bytes;
    Stack stacks[kClasses][kDepotStacksPerClass];
};
Depot g_depot; // trivially destructible: threads winding down at process exit still reach it

SIZE_T StackBytes(UCHAR sizeClass) { return ClassBytes(sizeClass) * kKeptPerClass; }

// Hands this thread's full stack of the class over; false if the depot has no room.
bool GiveStack(ReuseLists& r, UCHAR sizeClass)
{
    Depot& d = g_depot;
    if (d.counts[sizeClass].load(std::memory_order_relaxed) == kDepotStacksPerClass)
        return false;
    std::lock_guard<HostSpinLock> guard(d.lock);
    const UCHAR count = d.counts[sizeClass].load(std::memory_order_relaxed);
    if (count == kDepotStacksPerClass || d.bytes + StackBytes(sizeClass) > kDepotBytes)
        return false;
    memcpy(d.stacks[sizeClass][count].blocks, r.stacks[sizeClass], sizeof(Depot::Stack::blocks));
    d.counts[sizeClass].store(count + 1, std::memory_order_relaxed);
    d.bytes += StackBytes(sizeClass);
    r.counts[sizeClass] = 0;
    r.bytes -= StackBytes(sizeClass);
    return true;
}

// Fills this thread's empty stack of the class from the depot; false if it has none.
bool TakeStack(ReuseLists& r, UCHAR sizeClass)
{
    Depot& d = g_depot;
    if (d.counts[sizeClass].load(std::memory_order_relaxed) == 0 || r.bytes + StackBytes(sizeClass) > kReuseBytes ||
        !Open(r))
        return false;
    std::lock_guard<HostSpinLock> guard(d.lock);
    const UCHAR count = d.counts[sizeClass].load(std::memory_order_relaxed);
    if (count == 0)
        return false;
    memcpy(r.stacks[sizeClass], d.stacks[sizeClass][count - 1].blocks, sizeof(Depot::Stack::blocks));
    d.counts[sizeClass].store(count - 1, std::memory_order_relaxed);
    d.bytes -= StackBytes(sizeClass);
    r.counts[sizeClass] = kKeptPerClass;
    r.bytes += StackBytes(sizeClass);
    return true;
}

// Gives every stack in the depot back to the host.
void ReleaseDepot()
{
    Depot& d = g_depot;
    std::lock_guard<HostSpinLock> guard(d.lock);
    for (unsigned c = 0; c < kClasses; ++c)
    {
        for (unsigned i = 0; i < d.counts[c].load(std::memory_order_relaxed); ++i)
            for (void* block : d.stacks[c][i].blocks)
                free(block);
        d.counts[c].store(0, std::memory_order_relaxed);
    }
    d.bytes = 0;
}

void* TakeKept(UCHAR sizeClass)
{
    ReuseLists& r = t_reuse;
    if (sizeClass == kNoClass || (r.counts[sizeClass] == 0 && !TakeStack(r, sizeClass)))
        return nullptr;
    r.bytes -= ClassBytes(sizeClass);
    return r.stacks[sizeClass][--r.counts[sizeClass]];
}

// False when this thread keeps enough (or the block has no class): it goes back to the host.
bool Keep(void* host, UCHAR sizeClass)
{
    ReuseLists& r = t_reuse;
    if (sizeClass == kNoClass || !Open(r) ||
        (r.counts[sizeClass] == kKeptPerClass && !GiveStack(r, sizeClass)) ||
        r.bytes + ClassBytes(sizeClass) > kReuseBytes)
        return false;
    HideFromHost(host, ClassBytes(sizeClass));
    r.stacks[sizeClass][r.counts[sizeClass]++] = host;
    r.bytes += ClassBytes(sizeClass);
    return true;
}

// ---- The block table --------------------------------------------------------------------------
// Every block the pool holds, live or quarantined, by its data address: open addressing with
// linear probing over records kept inline, at most half full, so a lookup is a multiply and
// usually one cache line. Called with the pool lock held.
//
// What every insert and erase changes (the counts) is kept apart from what every lookup reads
// (where the slots are): a thread allocating and another freeing both write the counts, and were
// the slots' address beside them each write would take that line from the other core's lookups.
struct TableCounts {
    uint64_t changes = 0;
    size_t count = 0;
};

class BlockTable {
public:
    explicit BlockTable(TableCounts& counts) : counts_(counts) {}

    LiveBlock* Find(const void* data)
    {
        if (slots_.empty())
            return nullptr;
        const uintptr_t header = (uintptr_t)data - sizeof(BlockHeader);
        for (size_t i = Home(data);; i = (i + 1) & mask_)
        {
            LiveBlock& slot = slots_[i];
            if (!slot.header)
                return nullptr;
            if ((uintptr_t)slot.header == header)
                return &slot;
        }
    }

    // Fetches the line where a block's record is (or goes), for a call about to take the pool
    // lock: the record was last written on the processor that allocated or freed the block, and
    // its transfer overlaps the lock's. Made without the lock, from a copy of where the slots are
    // that a growing table may make stale: a prefetch changes nothing and never faults, so a
    // stale or wrong address costs only the hint.
    void PrefetchHome(const void* data) const
    {
        LiveBlock* slots = hintSlots_.load(std::memory_order_relaxed);
        if (slots)
            PrefetchForWrite(slots + HomeBy(data, hintShift_.load(std::memory_order_relaxed)));
    }

    // Counts every change of the records (a block in or out, or marked freed or live again).
    uint64_t Changes() const { return counts_.changes; }
    // Marks a block freed or live again: the index of live blocks must be rebuilt.
    void SetFreed(LiveBlock* slot, bool freed)
    {
        slot->freed = freed;
        ++counts_.changes;
    }

    void Insert(const LiveBlock& b)
    {
        ++counts_.changes;
        if ((counts_.count + 1) * 2 > slots_.size())
            Grow();
        size_t i = Home(DataOf(b.header));
        while (slots_[i].header)
            i = (i + 1) & mask_;
        slots_[i] = b;
        ++counts_.count;
    }

    // Removes the record found by Find; later records of its run move back over the gap.
    void Erase(LiveBlock* slot)
    {
        ++counts_.changes;
        EraseProbedSlot(
            slots_.data(), slots_.size(), size_t(slot - slots_.data()),
            [](const LiveBlock& b) { return b.header != nullptr; },
            [this](const LiveBlock& b) { return Home(DataOf(b.header)); });
        --counts_.count;
    }

    // Over the slots by pointer: a walk through the vector's iterators calls them out of line in
    // the sanitizer builds, per slot.
    template <typename Visit>
    void ForEach(Visit visit) const
    {
        for (const LiveBlock *slot = slots_.data(), *end = slot + slots_.size(); slot != end; ++slot)
            if (slot->header)
                visit(*slot);
    }

private:
    static size_t HomeBy(const void* data, unsigned shift)
    {
        return (size_t)((((uintptr_t)data >> 4) * 0x9e3779b97f4a7c15ull) >> shift);
    }
    size_t Home(const void* data) const { return HomeBy(data, shift_); }

    void Grow()
    {
        std::vector<LiveBlock> old = std::move(slots_);
        size_t capacity = old.empty() ? kFirstCapacity : old.size() * 2;
        slots_.assign(capacity, LiveBlock{});
        mask_ = capacity - 1;
        shift_ = 64 - (unsigned)__builtin_ctzll(capacity);
        hintSlots_.store(slots_.data(), std::memory_order_relaxed);
        hintShift_.store(shift_, std::memory_order_relaxed);
        counts_.count = 0;
        for (const LiveBlock& slot : old)
            if (slot.header)
                Insert(slot);
    }

    static constexpr size_t kFirstCapacity = 1024;
    TableCounts& counts_;
    std::vector<LiveBlock> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    // Where the slots are, for PrefetchHome (written under the lock, read without it).
    std::atomic<LiveBlock*> hintSlots_{nullptr};
    std::atomic<unsigned> hintShift_{64};
};

// Freed blocks by data address, oldest first: a ring that grows as the limit in blocks asks.
class QuarantineRing {
public:
    bool Empty() const { return count_ == 0; }
    size_t Size() const { return count_; }
    void Push(const void* data)
    {
        if (count_ == ring_.size())
        {
            std::vector<const void*> bigger(ring_.empty() ? 256 : ring_.size() * 2);
            for (size_t i = 0; i < count_; ++i)
                bigger[i] = ring_[(head_ + i) % ring_.size()];
            ring_ = std::move(bigger);
            head_ = 0;
        }
        ring_[(head_ + count_) % ring_.size()] = data;
        ++count_;
    }
    const void* Oldest() const { return ring_[head_]; }
    const void* Pop()
    {
        const void* data = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --count_;
        return data;
    }

private:
    std::vector<const void*> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
};

// The account numbers of the tags and drivers met most recently, in front of the maps that keep
// them. Numbers are handed out in order (next) and never taken back.
template <typename Key>
struct AccountCache {
    struct Entry {
        Key key;
        uint32_t account;
    };
    static constexpr unsigned kBits = 6;
    Entry entries[1u << kBits] = {};

    template <typename Map>
    uint32_t Find(Map& map, Key key, uint32_t& next)
    {
        Entry& e = entries[(size_t)(((uint64_t)(uintptr_t)key * 0x9e3779b97f4a7c15ull) >> (64 - kBits))];
        if (e.account == kNoAccount || e.key != key)
        {
            auto [it, added] = map.try_emplace(key, next);
            if (added)
                ++next;
            e = Entry{key, it->second};
        }
        return e.account;
    }

    AccountCache()
    {
        for (Entry& e : entries)
            e.account = kNoAccount;
    }
};

// One thread's changes to the accounts. A block is counted in by the thread that allocates it
// and out by the one that frees it, and a data path does the two on different threads: were the
// accounts shared, every call would pull their lines from the other core. Each thread changes
// only its own, on lines of its own, and a reading adds every thread's up. The counts wrap (a
// freeing thread's go below zero), their sum is exact. Changed and read under the pool lock.
constexpr uint32_t kInlineAccounts = 64; // enough for the tags and drivers of a machine

struct alignas(64) AccountShard {
    Usage total;
    AccountShard* next = nullptr; // the pool's list of shards
    // By account number: the first inline (no indirection on every call), the rest beyond.
    Usage first[kInlineAccounts] = {};
    std::vector<Usage> more;

    Usage& At(uint32_t account)
    {
        if (account < kInlineAccounts)
            return first[account];
        const size_t at = account - kInlineAccounts;
        if (at >= more.size())
            more.resize(at + 1 + more.size());
        return more[at];
    }
    Usage Of(uint32_t account) const
    {
        if (account < kInlineAccounts)
            return first[account];
        const size_t at = account - kInlineAccounts;
        return at < more.size() ? more[at] : Usage{};
    }
    size_t Accounts() const { return kInlineAccounts + more.size(); }
};

struct PoolState {
    // The lock and what every call under it writes share a line: it moves between cores once per
    // call, where counts on a line of their own moved as well (threads spinning on the lock only
    // read it, and the sections it guards are short).
    alignas(64) HostSpinLock lock;
    std::atomic<ULONG64> served{0}; // allocations: written under the lock, read without it
    TableCounts tableCounts;
    alignas(64) BlockTable blocks{tableCounts};
    std::unordered_map<ULONG, uint32_t> byTag; // account numbers
    std::unordered_map<struct _DRIVER_OBJECT*, uint32_t> byDriver;
    uint32_t accounts = 0; // numbers handed out
    AccountCache<ULONG> tagCache;
    AccountCache<struct _DRIVER_OBJECT*> driverCache;
    alignas(64) AccountShard* shards = nullptr; // the live threads'
    AccountShard retired; // the changes of threads that ended, and of their calls made after
    alignas(64) QuarantineRing quarantine;
    size_t quarantineBytes = 0;
    size_t quarantineMaxBlocks = kDefaultQuarantineBlocks;
    size_t quarantineMaxBytes = kDefaultQuarantineBytes;
    // The live blocks' extents by start, for lookups of an address inside one: made again from
    // the records when they changed since (lookups come far more often than blocks go and come).
    struct Extent {
        uintptr_t start;
        uintptr_t end;
    };
    std::vector<Extent> extents;
    uint64_t extentsAt = ~0ull;
};

// Never destroyed: host threads and static destructors may still free blocks at process exit.
PoolState& State()
{
    static PoolState* state = new PoolState;
    return *state;
}

std::atomic<ULONG64> g_refused{0};

// Adds one thread's changes to an account into another's (or a sum).
void AddChanges(Usage& into, const Usage& changes)
{
    into.blocks += changes.blocks;
    into.bytes += changes.bytes;
}

// This thread's accounts (called with the pool lock held). Made on the thread's first call; its
// end adds them to the retired ones, which also take the calls made while the thread winds down.
thread_local AccountShard* t_shard;
thread_local bool t_shardClosed;

struct ShardCloser {
    ~ShardCloser()
    {
        PoolState& s = State();
        std::lock_guard<HostSpinLock> guard(s.lock);
        AccountShard* mine = t_shard;
        for (AccountShard** at = &s.shards; *at; at = &(*at)->next)
            if (*at == mine)
            {
                *at = mine->next;
                break;
            }
        AddChanges(s.retired.total, mine->total);
        for (uint32_t account = 0; account < mine->Accounts(); ++account)
            AddChanges(s.retired.At(account), mine->Of(account));
        t_shard = nullptr;
        t_shardClosed = true;
        delete mine;
    }
};

AccountShard& MyShard(PoolState& s)
{
    if (AccountShard* shard = t_shard)
        return *shard;
    if (t_shardClosed)
        return s.retired;
    static thread_local ShardCloser closer; // set up on the thread's first call
    (void)closer;
    t_shard = new AccountShard;
    t_shard->next = s.shards;
    s.shards = t_shard;
    return *t_shard;
}

// Every thread's changes to an account added up (kNoAccount: the total). Pool lock held.
Usage Summed(const PoolState& s, uint32_t account)
{
    Usage sum;
    auto add = [&](const AccountShard& shard) {
        AddChanges(sum, account == kNoAccount ? shard.total : shard.Of(account));
    };
    add(s.retired);
    for (const AccountShard* shard = s.shards; shard; shard = shard->next)
        add(*shard);
    return sum;
}

void Add(Usage& usage, SIZE_T size)
{
    usage.blocks += 1;
    usage.bytes += size;
}

void Subtract(Usage& usage, SIZE_T size)
{
    usage.blocks -= 1;
    usage.bytes -= size;
}

// Called with the pool lock held.
void Account(PoolState& s, LiveBlock& b)
{
    if (b.tagAccount == kNoAccount)
    {
        b.tagAccount = s.tagCache.Find(s.byTag, b.tag, s.accounts);
        b.driverAccount = s.driverCache.Find(s.byDriver, b.owner, s.accounts);
    }
    AccountShard& shard = MyShard(s);
    Add(shard.At(b.tagAccount), b.size);
    Add(shard.At(b.driverAccount), b.size);
    Add(shard.total, b.size);
}

void Unaccount(PoolState& s, const LiveBlock& b)
{
    AccountShard& shard = MyShard(s);
    Subtract(shard.At(b.tagAccount), b.size);
    Subtract(shard.At(b.driverAccount), b.size);
    Subtract(shard.total, b.size);
}

BlockInfo InfoOf(const LiveBlock& b) { return {DataOf(b.header), b.size, b.tag, b.type, b.owner, b.number}; }

std::string BlockLabel(const LiveBlock& b)
{
    char text[96];
    snprintf(text, sizeof(text), "pool block %s of %zu bytes (allocation #%llu)", TagName(b.tag).c_str(), b.size,
             (unsigned long long)b.number);
    return text;
}

// A run of fill bytes to compare long stretches against: the host's memcmp goes a vector at a time.
constexpr SIZE_T kPatternBytes = 1024;
struct FillPattern {
    explicit constexpr FillPattern(UCHAR fill) : bytes{}
    {
        for (UCHAR& byte : bytes)
            byte = fill;
    }
    alignas(64) UCHAR bytes[kPatternBytes];
};
constexpr FillPattern kFreedPattern(kFreedFill);

// Sixteen bytes as two words, compared a vector register at a time.
typedef uint64_t Lanes __attribute__((vector_size(16)));

Lanes LanesAt(const UCHAR* bytes)
{
    Lanes lanes;
    memcpy(&lanes, bytes, sizeof(lanes));
    return lanes;
}

uint64_t WordAt(const UCHAR* bytes)
{
    uint64_t word;
    memcpy(&word, bytes, sizeof(word));
    return word;
}

// Whether [bytes, bytes + length) holds only fill: vectors for the guards and small blocks,
// memcmp against the pattern for long runs.
bool AllFill(const UCHAR* bytes, SIZE_T length, UCHAR fill)
{
    // Only freed data runs this long (guards are at most kTailGuardBytes plus padding).
    if (length >= 256 && fill == kFreedFill)
    {
        for (SIZE_T done = 0; done < length; done += kPatternBytes)
            if (memcmp(bytes + done, kFreedPattern.bytes, std::min(length - done, kPatternBytes)) != 0)
                return false;
        return true;
    }
    const uint64_t word = 0x0101010101010101ull * fill;
    if (length < sizeof(Lanes))
    {
        if (length < sizeof(uint64_t))
        {
            for (SIZE_T i = 0; i < length; ++i)
                if (bytes[i] != fill)
                    return false;
            return true;
        }
        return ((WordAt(bytes) ^ word) | (WordAt(bytes + length - sizeof(uint64_t)) ^ word)) == 0;
    }
    const Lanes lanes = {word, word};
    Lanes diff = {0, 0};
    SIZE_T i = 0;
    for (; i + 4 * sizeof(Lanes) <= length; i += 4 * sizeof(Lanes))
        diff |= (LanesAt(bytes + i) ^ lanes) | (LanesAt(bytes + i + 16) ^ lanes) | (LanesAt(bytes + i + 32) ^ lanes) |
                (LanesAt(bytes + i + 48) ^ lanes);
    for (; i + sizeof(Lanes) <= length; i += sizeof(Lanes))
        diff |= LanesAt(bytes + i) ^ lanes;
    diff |= LanesAt(bytes + length - sizeof(Lanes)) ^ lanes; // the last, partial vector
    return (diff[0] | diff[1]) == 0;
}

// Offset of the first byte in [bytes, bytes + length) that is not fill, or length. It runs over
// every freed block twice: the byte is looked for only once the run is known to differ.
SIZE_T FirstChanged(const UCHAR* bytes, SIZE_T length, UCHAR fill)
{
    if (AllFill(bytes, length, fill))
        return length;
    for (SIZE_T i = 0; i < length; ++i)
        if (bytes[i] != fill)
            return i;
    return length;
}

// The checks every free makes of a block it now owns: header intact, guards intact. Whether
// both guards were.
bool CheckGuards(const LiveBlock& b)
{
    BlockHeader* h = b.header;
    bool intact = true;
    if (h->magic != kLiveMagic || h->size != b.size || h->tag != b.tag || h->number != b.number ||
        !AllFill(h->frontGuard, kGuardBytes, kGuardFill))
    {
        intact = false;
        Report(Rule::PoolOverrun, DataOf(h), "the bytes before %s of %s were overwritten (an underrun, or a stray write)",
               BlockLabel(b).c_str(), verifier::DriverLabel(b.owner).c_str());
    }
    SIZE_T guard = TailGuardBytes(b.size);
    SIZE_T at = FirstChanged(DataOf(h) + b.size, guard, kGuardFill);
    if (at != guard)
    {
        intact = false;
        Report(Rule::PoolOverrun, DataOf(h), "%s of %s was written past its end: guard byte at offset %zu overwritten",
               BlockLabel(b).c_str(), verifier::DriverLabel(b.owner).c_str(), b.size + at);
    }
    return intact;
}

// A quarantined block's poison and guards must be as the free left them.
void CheckPoison(const LiveBlock& b)
{
    UCHAR* data = DataOf(b.header);
    SIZE_T at = FirstChanged(data, b.size, kFreedFill);
    if (at == b.size && b.header->magic == kFreedMagic &&
        AllFill(b.header->frontGuard, kGuardBytes, kGuardFill) &&
        AllFill(data + b.size, TailGuardBytes(b.size), kGuardFill))
        return;
    if (at < b.size)
        Report(Rule::PoolUseAfterFree, data, "%s of %s was written after it was freed: byte at offset %zu changed",
               BlockLabel(b).c_str(), verifier::DriverLabel(b.owner).c_str(), at);
    else
        Report(Rule::PoolUseAfterFree, data, "the guard bytes of %s of %s were written after it was freed",
               BlockLabel(b).c_str(), verifier::DriverLabel(b.owner).c_str());
}

bool Quarantines(const PoolState& s, SIZE_T size) { return size <= s.quarantineMaxBytes && s.quarantineMaxBlocks != 0; }

// Blocks on their way out of the quarantine: taken under the pool lock, then checked and kept for
// reuse, or given back to the host, without it.
struct Evicted {
    static constexpr size_t kBatch = 8;
    LiveBlock blocks[kBatch];
    size_t count = 0;
    bool more = false; // the quarantine is still over its limits
};

// Called with the pool lock held: takes a batch of the oldest blocks while the quarantine is over
// its limits, or would be with `incoming` more blocks of incomingBytes (all: every block).
void TakeOldest(PoolState& s, Evicted& out, bool all, size_t incoming = 0, SIZE_T incomingBytes = 0)
{
    out.count = 0;
    while (!s.quarantine.Empty() && (all || s.quarantine.Size() + incoming > s.quarantineMaxBlocks ||
                                     s.quarantineBytes + incomingBytes > s.quarantineMaxBytes))
    {
        if (out.count == Evicted::kBatch)
        {
            out.more = true;
            return;
        }
        LiveBlock* slot = s.blocks.Find(s.quarantine.Pop());
        out.blocks[out.count++] = *slot;
        s.quarantineBytes -= slot->size;
        s.blocks.Erase(slot);
    }
    out.more = false;
    // The next block to leave: its record and header are fetched for the call that takes it,
    // which otherwise waits for the record's line under the lock.
    if (!s.quarantine.Empty())
    {
        const void* next = s.quarantine.Oldest();
        s.blocks.PrefetchHome(next);
        PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, (const UCHAR*)next - sizeof(BlockHeader));
    }
}

void CheckEvicted(const Evicted& evicted)
{
    for (size_t i = 0; i < evicted.count; ++i)
        CheckPoison(evicted.blocks[i]);
}

// A host block the pool is done with: kept for this thread's next allocation of its class, or freed.
void ReleaseToHost(BlockHeader* header, UCHAR sizeClass)
{
    if (!Keep(header, sizeClass))
        free(header);
}

// Checked blocks out of the quarantine are given up (lock not held).
void KeepEvicted(Evicted& evicted)
{
    for (size_t i = 0; i < evicted.count; ++i)
        ReleaseToHost(evicted.blocks[i].header, evicted.blocks[i].sizeClass);
    evicted.count = 0;
}

// Checks the blocks taken out of the quarantine and gives them up (lock not held).
void Release(Evicted& evicted)
{
    CheckEvicted(evicted);
    KeepEvicted(evicted);
}

// Releases quarantined blocks until the quarantine is within its limits (or empty, for all).
void TrimQuarantine(bool all)
{
    PoolState& s = State();
    Evicted evicted;
    do
    {
        {
            std::lock_guard<HostSpinLock> guard(s.lock);
            TakeOldest(s, evicted, all);
        }
        Release(evicted);
    } while (evicted.more);
}

// "VTDM 2 (96 bytes), RMUX 1 (4096 bytes); allocations #3, #4, #9": tags in order of their first
// block, then the first few allocation numbers (blocks sorted oldest first).
std::string Summary(const std::vector<LiveBlock>& blocks)
{
    std::vector<std::pair<ULONG, Usage>> tags;
    for (const LiveBlock& b : blocks)
    {
        auto it = std::find_if(tags.begin(), tags.end(), [&](const auto& t) { return t.first == b.tag; });
        if (it == tags.end())
            it = tags.insert(tags.end(), {b.tag, Usage{}});
        Add(it->second, b.size);
    }
    std::string text;
    char item[80];
    for (const auto& [tag, usage] : tags)
    {
        snprintf(item, sizeof(item), "%s%s %llu (%llu bytes)", text.empty() ? "" : ", ", TagName(tag).c_str(),
                 (unsigned long long)usage.blocks, (unsigned long long)usage.bytes);
        text += item;
    }
    constexpr size_t kNumbersShown = 10;
    text += "; allocations";
    for (size_t i = 0; i < blocks.size() && i < kNumbersShown; ++i)
    {
        snprintf(item, sizeof(item), "%s #%llu", i ? "," : "", (unsigned long long)blocks[i].number);
        text += item;
    }
    if (blocks.size() > kNumbersShown)
        text += ", ...";
    return text;
}

// Called with the pool lock held.
template <typename Keep>
std::vector<LiveBlock> LiveWhere(PoolState& s, Keep keep)
{
    std::vector<LiveBlock> blocks;
    s.blocks.ForEach([&](const LiveBlock& b) {
        if (!b.freed && keep(b))
            blocks.push_back(b);
    });
    return blocks;
}

std::vector<LiveBlock> SortedLive(std::vector<LiveBlock> blocks)
{
    std::sort(blocks.begin(), blocks.end(), [](const LiveBlock& a, const LiveBlock& b) { return a.number < b.number; });
    return blocks;
}

PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        Report(Rule::ContractViolation, nullptr, "pool allocation (tag %s, %zu bytes) at IRQL %u, above DISPATCH_LEVEL",
               TagName(tag).c_str(), size, (unsigned)irql);
    else if (irql == DISPATCH_LEVEL && IsPaged(type))
        Report(Rule::IrqlPagedAtDispatch, nullptr, "paged pool allocation (tag %s, %zu bytes) at DISPATCH_LEVEL",
               TagName(tag).c_str(), size);

    if (verifier::ShouldFailAllocation(tag, size))
    {
        g_refused.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    if (size > kLargestBlock)
        return nullptr;
    const SIZE_T need = HostSize(size);
    const UCHAR sizeClass = ClassOf(need);
    const SIZE_T capacity = sizeClass == kNoClass ? need : ClassBytes(sizeClass);
    LiveBlock b{nullptr, size, 0, verifier::CurrentDriver(), tag, type, sizeClass, false, kNoAccount, kNoAccount};

    void* host = TakeKept(sizeClass);
    if (host)
        ShowToHost(host, capacity);
    else if (!(host = aligned_alloc(kAlignment, capacity)))
        return nullptr;
    b.header = (BlockHeader*)host;
    PoolState& s = State();
    // The slot the record goes to comes over owned while this call takes the lock.
    s.blocks.PrefetchHome(DataOf(b.header));
    {
        // Numbered under the lock, so blocks are numbered in the order the table took them. The
        // block is its caller's alone until it returns, so its bytes are filled after the lock.
        std::lock_guard<HostSpinLock> guard(s.lock);
        b.number = s.served.load(std::memory_order_relaxed) + 1;
        s.served.store(b.number, std::memory_order_relaxed);
        Account(s, b);
        s.blocks.Insert(b);
    }
    // Past the tail guard: nobody's bytes.
    HideFromHost((UCHAR*)b.header + need, capacity - need);

    BlockHeader* header = b.header;
    header->magic = kLiveMagic;
    header->number = b.number;
    header->size = size;
    header->owner = b.owner;
    header->tag = tag;
    header->type = (ULONG)type;
    memset(header->reserved, 0, sizeof(header->reserved));
    memset(header->frontGuard, kGuardFill, kGuardBytes);
    UCHAR* data = DataOf(header);
    memset(data, kNewFill, size);
    memset(data + size, kGuardFill, TailGuardBytes(size));
    return data;
}

// checkTag: ExFreePoolWithTag with a non-zero tag, which must be the block's.
void Free(PVOID p, ULONG tag, bool checkTag)
{
    if (!p)
    {
        Report(Rule::PoolBadFree, nullptr, "free of a NULL pointer");
        return;
    }
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        Report(Rule::ContractViolation, p, "pool free at IRQL %u, above DISPATCH_LEVEL", (unsigned)irql);

    // Marked freed under the lock, the block is this call's alone until it enters the quarantine.
    // Room for it is made at once: the oldest blocks are checked while this one is poisoned, and
    // the lock is taken once more for both.
    PoolState& s = State();
    // The block's record and header were written where it was allocated: their lines come over
    // while this call takes the lock.
    s.blocks.PrefetchHome(p);
    PrefetchForWrite((const UCHAR*)p - sizeof(BlockHeader));
    std::optional<LiveBlock> block;
    std::optional<LiveBlock> freedBefore;
    Evicted evicted;
    {
        std::lock_guard<HostSpinLock> guard(s.lock);
        LiveBlock* slot = s.blocks.Find(p);
        if (slot && slot->freed)
            freedBefore = *slot;
        else if (slot)
        {
            s.blocks.SetFreed(slot, true);
            block = *slot;
            Unaccount(s, *block);
            if (Quarantines(s, block->size))
                TakeOldest(s, evicted, false, 1, block->size);
        }
    }
    if (!block)
    {
        if (freedBefore)
            Report(Rule::PoolDoubleFree, p, "%s of %s freed again", BlockLabel(*freedBefore).c_str(),
                   verifier::DriverLabel(freedBefore->owner).c_str());
        else if (auto inside = FindBlockContaining(p))
            Report(Rule::PoolBadFree, p, "free of %p, %zu bytes into pool block %s of %zu bytes (allocation #%llu)", p,
                   (size_t)((const char*)p - (const char*)inside->address), TagName(inside->tag).c_str(),
                   inside->size, (unsigned long long)inside->number);
        else
            Report(Rule::PoolBadFree, p, "free of %p, which is not a pool block (or was freed long ago)", p);
        return;
    }

    const LiveBlock& b = *block;
    // The kernel still uses an object in the block: freeing it would have the kernel touch freed
    // memory later. The block stays allocated (the run stops unless a recorder carries on).
    if (std::string inUse = verifier::ObjectInUseWithin(p, b.size); !inUse.empty())
    {
        {
            std::lock_guard<HostSpinLock> guard(s.lock);
            LiveBlock* slot = s.blocks.Find(p);
            s.blocks.SetFreed(slot, false);
            Account(s, *slot);
        }
        Report(Rule::PoolFreedWhileInUse, p, "%s of %s freed by %s while it holds %s", BlockLabel(b).c_str(),
               verifier::DriverLabel(b.owner).c_str(), verifier::DriverLabel(verifier::CurrentDriver()).c_str(),
               inUse.c_str());
        Release(evicted);
        if (evicted.more)
            TrimQuarantine(false);
        return;
    }
    if (irql == DISPATCH_LEVEL && IsPaged(b.type))
        Report(Rule::IrqlPagedAtDispatch, p, "paged %s freed at DISPATCH_LEVEL", BlockLabel(b).c_str());
    const bool guardsIntact = CheckGuards(b);
    if (checkTag && tag != 0 && (tag & ~kProtectedPoolBit) != (b.tag & ~kProtectedPoolBit))
        Report(Rule::PoolBadFree, p, "%s freed with tag %s", BlockLabel(b).c_str(), TagName(tag).c_str());

    verifier::ForgetLocks(p, b.size);
    memset(p, kFreedFill, b.size);
    b.header->magic = kFreedMagic;
    // Put back what a stray write over the guards changed, so quarantine checks see only new writes.
    if (!guardsIntact)
    {
        memset(b.header->frontGuard, kGuardFill, kGuardBytes);
        memset((UCHAR*)p + b.size, kGuardFill, TailGuardBytes(b.size));
    }

    CheckEvicted(evicted);
    bool quarantined = false;
    bool over = false; // other frees came between: the quarantine is over its limits again
    {
        std::lock_guard<HostSpinLock> guard(s.lock);
        quarantined = Quarantines(s, b.size);
        if (quarantined)
        {
            s.quarantine.Push(p);
            s.quarantineBytes += b.size;
            over = s.quarantine.Size() > s.quarantineMaxBlocks || s.quarantineBytes > s.quarantineMaxBytes;
        }
        else
            s.blocks.Erase(s.blocks.Find(p));
    }
    if (!quarantined)
        ReleaseToHost(b.header, b.sizeClass);
    KeepEvicted(evicted);
    if (evicted.more || over)
        TrimQuarantine(false);
}

void PoolBoot(const KernelConfig&) {}

const SubsystemHook g_poolHook(order::Pool, "pool", PoolBoot, ReportAndReleaseAll);

} // namespace

std::string TagName(ULONG tag)
{
    char text[12];
    bool printable = true;
    for (int i = 0; i < 4; ++i)
    {
        UCHAR c = (UCHAR)(tag >> (8 * i));
        printable = printable && c >= 0x20 && c < 0x7f;
        text[i] = (char)c;
    }
    if (printable)
        return std::string(text, 4);
    snprintf(text, sizeof(text), "0x%08x", tag);
    return text;
}

Usage Outstanding()
{
    PoolState& s = State();
    std::lock_guard<HostSpinLock> guard(s.lock);
    return Summed(s, kNoAccount);
}

Usage OutstandingByTag(ULONG tag)
{
    PoolState& s = State();
    std::lock_guard<HostSpinLock> guard(s.lock);
    auto it = s.byTag.find(tag);
    return it == s.byTag.end() ? Usage{} : Summed(s, it->second);
}

Usage OutstandingByDriver(struct _DRIVER_OBJECT* driver)
{
    PoolState& s = State();
    std::lock_guard<HostSpinLock> guard(s.lock);
    auto it = s.byDriver.find(driver);
    return it == s.byDriver.end() ? Usage{} : Summed(s, it->second);
}

ULONG64 AllocationCount() { return State().served.load(std::memory_order_relaxed); }
ULONG64 FailedAllocationCount() { return g_refused.load(std::memory_order_relaxed); }

std::optional<BlockInfo> FindBlock(const void* address)
{
    PoolState& s = State();
    std::lock_guard<HostSpinLock> guard(s.lock);
    const LiveBlock* b = s.blocks.Find(address);
    if (!b || b->freed)
        return std::nullopt;
    return InfoOf(*b);
}

std::optional<BlockInfo> FindBlockContaining(const void* address)
{
    auto at = (uintptr_t)address;
    PoolState& s = State();
    std::lock_guard<HostSpinLock> guard(s.lock);
    // Most callers pass a block's start: found by its key.
    if (const LiveBlock* b = s.blocks.Find(address); b && !b->freed)
        return InfoOf(*b);
    if (s.extentsAt != s.blocks.Changes())
    {
        s.extents.clear();
        s.blocks.ForEach([&s](const LiveBlock& b) {
            if (!b.freed)
                s.extents.push_back({(uintptr_t)DataOf(b.header), (uintptr_t)DataOf(b.header) + b.size});
        });
        std::sort(s.extents.begin(), s.extents.end(),
                  [](const PoolState::Extent& x, const PoolState::Extent& y) { return x.start < y.start; });
        s.extentsAt = s.blocks.Changes();
    }
    // Blocks do not overlap: only the last one starting at or before the address may hold it.
    auto after = std::upper_bound(s.extents.begin(), s.extents.end(), at,
                                  [](uintptr_t a, const PoolState::Extent& e) { return a < e.start; });
    if (after == s.extents.begin())
        return std::nullopt;
    const PoolState::Extent& e = *(after - 1);
    if (at >= e.end) // a block's own start was found by its key above
        return std::nullopt;
    return InfoOf(*s.blocks.Find((const void*)e.start));
}

std::vector<BlockInfo> LiveBlocks() { return BlocksSince(Snapshot{0}); }

Snapshot TakeSnapshot() { return Snapshot{AllocationCount()}; }

std::vector<BlockInfo> BlocksSince(const Snapshot& snapshot)
{
    std::vector<LiveBlock> blocks;
    {
        PoolState& s = State();
        std::lock_guard<HostSpinLock> guard(s.lock);
        blocks = LiveWhere(s, [&](const LiveBlock& b) { return b.number > snapshot.allocationCount; });
    }
    std::vector<BlockInfo> infos;
    for (const LiveBlock& b : SortedLive(std::move(blocks)))
        infos.push_back(InfoOf(b));
    return infos;
}

std::string Describe(const std::vector<BlockInfo>& blocks)
{
    std::string text;
    char line[64];
    for (const BlockInfo& b : blocks)
    {
        snprintf(line, sizeof(line), "#%llu %s %zu bytes, ", (unsigned long long)b.number, TagName(b.tag).c_str(),
                 b.size);
        text += line + verifier::DriverLabel(b.owner) + "\n";
    }
    return text;
}

void SetQuarantineLimits(size_t blocks, size_t bytes)
{
    {
        PoolState& s = State();
        std::lock_guard<HostSpinLock> guard(s.lock);
        s.quarantineMaxBlocks = blocks;
        s.quarantineMaxBytes = bytes;
    }
    TrimQuarantine(false);
}

void DrainQuarantine() { TrimQuarantine(true); }

void CheckDriverLeaks(struct _DRIVER_OBJECT* driver)
{
    std::vector<LiveBlock> blocks;
    {
        PoolState& s = State();
        std::lock_guard<HostSpinLock> guard(s.lock);
        blocks = LiveWhere(s, [driver](const LiveBlock& b) { return b.owner == driver; });
    }
    if (blocks.empty())
        return;
    blocks = SortedLive(std::move(blocks));
    Report(Rule::PoolLeak, driver, "%s unloaded with %zu pool block%s: %s", verifier::DriverLabel(driver).c_str(),
           blocks.size(), blocks.size() == 1 ? "" : "s", Summary(blocks).c_str());
}

void ReportAndReleaseAll()
{
    DrainQuarantine();
    PoolState& s = State();
    std::vector<LiveBlock> leaked;
    {
        std::lock_guard<HostSpinLock> guard(s.lock);
        leaked = LiveWhere(s, [](const LiveBlock&) { return true; });
        for (const LiveBlock& b : leaked)
        {
            Unaccount(s, b);
            s.blocks.Erase(s.blocks.Find(DataOf(b.header)));
        }
    }
    leaked = SortedLive(std::move(leaked));

    // One report per owner, owners in the order of their oldest block.
    std::vector<struct _DRIVER_OBJECT*> owners;
    for (const LiveBlock& b : leaked)
        if (std::find(owners.begin(), owners.end(), b.owner) == owners.end())
            owners.push_back(b.owner);
    for (struct _DRIVER_OBJECT* owner : owners)
    {
        std::vector<LiveBlock> mine;
        std::copy_if(leaked.begin(), leaked.end(), std::back_inserter(mine),
                     [owner](const LiveBlock& b) { return b.owner == owner; });
        Report(Rule::PoolLeak, owner, "kernel shut down with %zu pool block%s of %s still allocated: %s", mine.size(),
               mine.size() == 1 ? "" : "s", verifier::DriverLabel(owner).c_str(), Summary(mine).c_str());
    }

    for (const LiveBlock& b : leaked)
    {
        verifier::ForgetLocks(DataOf(b.header), b.size);
        free(b.header);
    }
    ReleaseKept(t_reuse);
    ReleaseDepot();
}

} // namespace sim::pool

// ---- The platform's pool routines -------------------------------------------------------------

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return sim::pool::Allocate(PoolType, NumberOfBytes, Tag);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return sim::pool::Allocate(PoolType, NumberOfBytes, sim::pool::kUntagged);
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) { sim::pool::Free(P, Tag, true); }

void ExFreePool(PVOID P) { sim::pool::Free(P, 0, false); }

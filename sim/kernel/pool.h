// The executive pool as the rest of sim/ and the tests see it: what is allocated, by tag and by
// driver, and snapshots for leak assertions. Drivers never include this header.
#pragma once

#include <wdm.h>

#include <optional>
#include <string>
#include <vector>

struct _DRIVER_OBJECT;

namespace sim::pool {

// A tag from its four characters as pool reports show them (memory order): MakeTag("VTDM").
constexpr ULONG MakeTag(const char (&text)[5])
{
    return (ULONG)(UCHAR)text[0] | (ULONG)(UCHAR)text[1] << 8 | (ULONG)(UCHAR)text[2] << 16 |
           (ULONG)(UCHAR)text[3] << 24;
}
// The tag ExAllocatePool gives its blocks.
constexpr ULONG kUntagged = MakeTag("None");
// The four characters of a tag ("VTDM"), or its hex value if any is not printable.
std::string TagName(ULONG tag);

// Every block's data is 16-byte aligned.
constexpr SIZE_T kAlignment = 16;
// Fill patterns: a new block (so code that forgets to zero is caught), a freed one (so a use
// after free reads poison), and the guard bytes around each block.
constexpr UCHAR kNewFill = 0xCD;
constexpr UCHAR kFreedFill = 0xDD;
constexpr UCHAR kGuardFill = 0xFD;
// Guard bytes after every block's alignment padding: wide enough that a write tens of bytes past
// the end lands in them (and is reported at the free) rather than in the host's next allocation.
constexpr SIZE_T kTailGuardBytes = 128;

struct Usage {
    ULONG64 blocks = 0;
    ULONG64 bytes = 0; // as requested by the callers
    bool operator==(const Usage&) const = default;
};
Usage Outstanding();
Usage OutstandingByTag(ULONG tag);
Usage OutstandingByDriver(struct _DRIVER_OBJECT* driver);

// Allocations served since the process started (each block's number is its place in this count).
ULONG64 AllocationCount();
// Allocations refused by the low-resource simulation.
ULONG64 FailedAllocationCount();

struct BlockInfo {
    const void* address; // the caller's data
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
    struct _DRIVER_OBJECT* owner;
    ULONG64 number; // allocation number
};
// The live block whose data starts at address.
std::optional<BlockInfo> FindBlock(const void* address);
// The live block whose data contains address (a scan: for reports, not hot paths).
std::optional<BlockInfo> FindBlockContaining(const void* address);
// Every live block, oldest first (a scan: for tests and reports, not hot paths).
std::vector<BlockInfo> LiveBlocks();

// A point in the allocation sequence: blocks allocated after it and still live are "new".
struct Snapshot {
    ULONG64 allocationCount;
};
Snapshot TakeSnapshot();
std::vector<BlockInfo> BlocksSince(const Snapshot& snapshot);
// One line per block ("#12 VTDM 96 bytes, driver \Driver\sorvwwan"), for assertion messages.
std::string Describe(const std::vector<BlockInfo>& blocks);

// Freed blocks stay poisoned in a FIFO quarantine before they go back to the host (or, checked,
// serve the next allocation of about their size on the thread that checked them). A block larger
// than the byte limit skips it.
constexpr size_t kDefaultQuarantineBlocks = 256;
constexpr size_t kDefaultQuarantineBytes = 4u << 20;
void SetQuarantineLimits(size_t blocks, size_t bytes);
// Checks every quarantined block's poison (reporting writes after free) and releases them.
void DrainQuarantine();

// Reports (Rule::PoolLeak) the blocks a driver still owns; CheckDriverUnload calls it.
void CheckDriverLeaks(struct _DRIVER_OBJECT* driver);
// Kernel teardown: reports every block still allocated, one report per owner, then releases all
// of them and the quarantine to the host.
void ReportAndReleaseAll();

} // namespace sim::pool

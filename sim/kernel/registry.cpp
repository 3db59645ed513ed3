// Registry: the in-memory tree of keys and values, the machine-side accessors, and the Zw key
// routines drivers call. One lock guards the whole tree; the Zw routines take it only around
// their work on the tree, never while calling the test hook or the object manager.
#include "registry.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "kernel.h"
#include "names.h"
#include "ob_internal.h"
#include "spare_blocks.h"
#include "verifier.h"

namespace sim::registry {

namespace {

// Cap on one value's data, so that a runaway writer fails instead of exhausting the host.
constexpr size_t kMaxValueDataBytes = 16u << 20;
// Hive roots (\REGISTRY, MACHINE, USER and the hives under them) cannot be deleted.
constexpr size_t kHiveRootDepth = 3;

// Record layouts: the fixed part of each information record, before its name or data.
constexpr ULONG kKeyBasicFixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
constexpr ULONG kKeyNodeFixed = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
constexpr ULONG kKeyFullFixed = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
constexpr ULONG kKeyNameFixed = FIELD_OFFSET(KEY_NAME_INFORMATION, Name);
constexpr ULONG kValueBasicFixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
constexpr ULONG kValueFullFixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
constexpr ULONG kValuePartialFixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
constexpr ULONG kValuePartial64Fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Data);
constexpr ULONG kNoClass = 0xFFFFFFFF; // ClassOffset of a key without a class

} // namespace

// ---------------------------------------------------------------------------------------------
// Names and text
// ---------------------------------------------------------------------------------------------

namespace {
// The capital of a code unit, as the registry folds names.
SIM_NOT_TRACED constexpr char16_t FoldChar(char16_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A))
        return char16_t(c - 0x20);
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x450 && c <= 0x45F)
        return char16_t(c - 0x50);
    if (c >= 0x100 && c <= 0x17F && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F)
    {
        // Latin Extended-A pairs capitals with the next code point; the pairing flips parity
        // between U+0139 and U+0148, and again from U+0179.
        bool oddIsLower = (c < 0x139) || (c > 0x148 && c < 0x179);
        bool isLower = oddIsLower ? (c & 1) != 0 : (c & 1) == 0;
        return isLower ? char16_t(c - 1) : c;
    }
    return c;
}

// FoldChar of the code units of Latin-1 and Latin Extended-A, looked up in one step: names are
// folded per character on every lookup, and nearly all are in this range. Built while compiling,
// so lookups made while other files' statics start find it ready.
constexpr char16_t kFoldTableSize = 0x180;
struct FoldTable {
    char16_t capital[kFoldTableSize];
};
constexpr FoldTable MakeFoldTable()
{
    FoldTable table{};
    for (char16_t c = 0; c < kFoldTableSize; ++c)
        table.capital[c] = FoldChar(c);
    return table;
}
constexpr FoldTable kFold = MakeFoldTable();

SIM_NOT_TRACED inline char16_t UpcaseChar(char16_t c) { return c < kFoldTableSize ? kFold.capital[c] : FoldChar(c); }

} // namespace

SIM_NOT_TRACED bool NamesEqual(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    const char16_t* x = a.data();
    const char16_t* y = b.data();
    for (size_t i = 0; i < a.size(); ++i)
        if (x[i] != y[i] && UpcaseChar(x[i]) != UpcaseChar(y[i])) // equal units fold alike
            return false;
    return true;
}

namespace {
// The ASCII characters from s[i] on, appended in one run: most text is ASCII, and each
// character's own branch was most of a conversion.
// (Not inlined: inlined into a traced caller it would be traced as the caller is.)
__attribute__((noinline)) SIM_NOT_TRACED size_t AppendAsciiRun(std::u16string& out, std::string_view s, size_t i)
{
    size_t end = i;
    while (end < s.size() && (unsigned char)s[end] < 0x80)
        ++end;
    const size_t at = out.size();
    out.resize(at + (end - i));
    for (size_t k = i; k < end; ++k)
        out[at + (k - i)] = char16_t((unsigned char)s[k]);
    return end;
}
} // namespace

std::u16string Widen(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    AppendWide(out, s);
    return out;
}

void AppendWide(std::u16string& out, std::string_view s)
{
    size_t i = 0;
    while (i < s.size())
    {
        i = AppendAsciiRun(out, s, i);
        if (i == s.size())
            break;
        auto b0 = (unsigned char)s[i];
        char32_t cp = 0xFFFD;
        size_t len = 1;
        if (b0 < 0x80)
            cp = b0;
        else if ((b0 & 0xE0) == 0xC0)
            len = 2, cp = b0 & 0x1F;
        else if ((b0 & 0xF0) == 0xE0)
            len = 3, cp = b0 & 0x0F;
        else if ((b0 & 0xF8) == 0xF0)
            len = 4, cp = b0 & 0x07;
        if (len > 1)
        {
            bool good = i + len <= s.size();
            for (size_t k = 1; good && k < len; ++k)
            {
                auto b = (unsigned char)s[i + k];
                if ((b & 0xC0) != 0x80)
                    good = false;
                else
                    cp = (cp << 6) | (b & 0x3F);
            }
            // An overlong form (a newline hidden in two bytes, say) or an encoded surrogate is not
            // UTF-8: each of its bytes stands for a replacement character.
            static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
            if (good && (cp < kSmallest[len] || (cp >= 0xD800 && cp <= 0xDFFF)))
                good = false;
            if (!good)
            {
                cp = 0xFFFD;
                len = 1;
            }
        }
        i += len;
        if (cp >= 0x10000 && cp <= 0x10FFFF)
        {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        }
        else
            out.push_back(cp > 0xFFFF ? u'\xFFFD' : char16_t(cp));
    }
}

// (Written through the buffer's data, sized exactly by a first pass: per-byte appends were most
// of a dump, and a buffer zeroed for the worst case of three bytes per unit most of the rest.)
SIM_NOT_TRACED void AppendNarrow(std::string& out, std::u16string_view s)
{
    const char16_t* p = s.data();
    const size_t n = s.size();
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const char16_t c = p[i];
        if (c < 0x80)
            bytes += 1;
        else if (c < 0x800)
            bytes += 2;
        else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF)
            bytes += 4, ++i;
        else
            bytes += 3; // a lone surrogate becomes U+FFFD, three bytes too
    }
    const size_t at = out.size();
    out.resize(at + bytes);
    char* o = out.data() + at;
    for (size_t i = 0; i < n; ++i)
    {
        char32_t cp = p[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF)
        {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        }
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        if (cp < 0x80)
            *o++ = char(cp);
        else if (cp < 0x800)
        {
            *o++ = char(0xC0 | (cp >> 6));
            *o++ = char(0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000)
        {
            *o++ = char(0xE0 | (cp >> 12));
            *o++ = char(0x80 | ((cp >> 6) & 0x3F));
            *o++ = char(0x80 | (cp & 0x3F));
        }
        else
        {
            *o++ = char(0xF0 | (cp >> 18));
            *o++ = char(0x80 | ((cp >> 12) & 0x3F));
            *o++ = char(0x80 | ((cp >> 6) & 0x3F));
            *o++ = char(0x80 | (cp & 0x3F));
        }
    }
}

std::string Narrow(std::u16string_view s)
{
    std::string out;
    AppendNarrow(out, s);
    return out;
}

SIM_NOT_TRACED int CompareNames(std::u16string_view a, std::u16string_view b)
{
    size_t n = std::min(a.size(), b.size());
    const char16_t* p = a.data();
    const char16_t* q = b.data();
    for (size_t i = 0; i < n; ++i)
    {
        char16_t x = UpcaseChar(p[i]), y = UpcaseChar(q[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

const char* OperationName(Operation op)
{
    switch (op)
    {
    case Operation::CreateKey: return "ZwCreateKey";
    case Operation::OpenKey: return "ZwOpenKey";
    case Operation::DeleteKey: return "ZwDeleteKey";
    case Operation::FlushKey: return "ZwFlushKey";
    case Operation::QueryKey: return "ZwQueryKey";
    case Operation::EnumerateKey: return "ZwEnumerateKey";
    case Operation::SetValue: return "ZwSetValueKey";
    case Operation::QueryValue: return "ZwQueryValueKey";
    case Operation::EnumerateValue: return "ZwEnumerateValueKey";
    case Operation::DeleteValue: return "ZwDeleteValueKey";
    }
    return "registry operation";
}

// ---------------------------------------------------------------------------------------------
// The tree
// ---------------------------------------------------------------------------------------------

namespace {

// Subkeys in enumeration order, by their names compared as the registry compares them (folded a
// unit at a time), keyed by a view of the subkey's own name: the entry holds the subkey, so the
// name lives as long as the key (a folded copy of every name was one more allocation per key).
struct FoldedNameOrder {
    SIM_NOT_TRACED bool operator()(std::u16string_view a, std::u16string_view b) const { return CompareNames(a, b) < 0; }
};

// A key's record (with its shared count) and its entry in its parent's subkeys come from spare
// blocks: a reset deletes every key a seed made, and seeding makes as many again.
struct KeyNode;
using SubkeyMap = std::map<std::u16string_view, std::shared_ptr<KeyNode>, FoldedNameOrder,
                           SpareAllocator<std::pair<const std::u16string_view, std::shared_ptr<KeyNode>>>>;

struct KeyNode {
    std::u16string name;      // as created, never changed
    // A live key's path is its parents' names: a copy per key made a deep chain's keys cost the
    // square of its depth. A deleted key keeps the path it had (its parents may go before it).
    std::u16string keptPath;
    std::u16string className; // ZwCreateKey's Class
    std::weak_ptr<KeyNode> parent;
    size_t depth = 0; // \REGISTRY is 1
    SubkeyMap subkeys; // views of their names
    std::vector<Value> values; // in the order they were first set
    LONGLONG lastWrite = 0;
    bool isVolatile = false;
    bool deleted = false; // once set, every handle on the key gets STATUS_KEY_DELETED
    bool wellKnown = false; // made by a reset (a key made again later under its path is not)
};
using NodePtr = std::shared_ptr<KeyNode>;

// Keys lately found by their absolute path, spelled exactly as it was given: the same few paths are
// opened again and again (a driver's parameters, a device's key), and each walk from the root
// folded and looked up every component. A path found once names the same key for as long as that
// key is not deleted (keys are never renamed or moved), so an entry holds while its key lives;
// a deleted key's entry is a miss. Tree lock held for every use.
class PathCache {
public:
    // (Untraced and not inlined: a lookup's weak reference and compare are plumbing.)
    __attribute__((noinline)) SIM_NOT_TRACED NodePtr Find(std::u16string_view path) const
    {
        const Slot& slot = slots_[SlotOf(path)];
        if (!SameUnits(slot.path, path))
            return nullptr;
        NodePtr node = slot.node.lock();
        return node && !node->deleted ? node : nullptr;
    }
    SIM_NOT_TRACED void Remember(std::u16string_view path, const NodePtr& node)
    {
        Slot& slot = slots_[SlotOf(path)];
        slot.path.assign(path);
        slot.node = node;
    }

    // Lets go of the entries whose key is gone: a key's record is freed only once no entry
    // refers to it, which kept every deleted key's memory until its slot was reused. (A deleted
    // key still held elsewhere keeps its entry, a miss, until its holder lets go. Not inlined: it
    // would be traced as its caller is.)
    __attribute__((noinline)) SIM_NOT_TRACED void ForgetDeleted()
    {
        for (Slot& slot : slots_)
            if (slot.node.expired())
                slot.node.reset();
    }

private:
    static constexpr size_t kSlots = 64;
    // (Not inlined: the per-unit loops stay untraced in the fuzz build.)
    // Paths share long prefixes and differ near their ends: the length and the last units pick
    // the slot (FNV-1a), the whole path is compared after.
    __attribute__((noinline)) SIM_NOT_TRACED static size_t SlotOf(std::u16string_view path)
    {
        constexpr size_t kTailUnits = 16;
        uint32_t hash = 2166136261u ^ (uint32_t)path.size();
        for (size_t i = path.size() > kTailUnits ? path.size() - kTailUnits : 0; i < path.size(); ++i)
            hash = (hash ^ path[i]) * 16777619u;
        return hash % kSlots;
    }
    __attribute__((noinline)) SIM_NOT_TRACED static bool SameUnits(std::u16string_view a, std::u16string_view b)
    {
        return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
    }
    struct Slot {
        std::u16string path;
        std::weak_ptr<KeyNode> node;
    };
    Slot slots_[kSlots];
};

struct Tree {
    std::mutex lock;
    NodePtr root;
    PathCache paths;
    OperationHook hook;
    // Read by every Zw routine without the lock (set rarely, by tests): one lock less per call.
    std::atomic<bool> accessChecks{true};
    std::atomic<bool> hooked{false}; // a hook is set: only then is it copied out under the lock
    size_t wellKnownKeys = 0;        // how many keys a reset leaves
};

// Every change to the tree passes here (tree lock held, or the tree being built).
ULONG64 g_changes = 0;
void NoteChange() { ++g_changes; }

LONGLONG Now() { return KernelRunning() ? clock::Now() : 0; }

// (Making, deleting and emptying keys, and the path cache, are the tree's own bookkeeping and
// untraced in the fuzz build: their branches say nothing about the text or calls that led there.)
SIM_NOT_TRACED NodePtr NewNode(const NodePtr& parent, std::u16string_view name, bool isVolatile)
{
    auto node = std::allocate_shared<KeyNode>(SpareAllocator<KeyNode>());
    node->name = std::u16string(name);
    node->parent = parent;
    node->depth = parent ? parent->depth + 1 : 1;
    node->isVolatile = isVolatile;
    node->lastWrite = Now();
    NoteChange();
    if (parent)
    {
        parent->subkeys.emplace(std::u16string_view(node->name), node);
        parent->lastWrite = node->lastWrite;
    }
    return node;
}

// A key's path, \REGISTRY\...: its kept path once deleted, else its parents' names and its own.
// Tree lock held (a live key's parents are live: each holds its subkeys; a key being deleted
// still has its parents while they are marked).
SIM_NOT_TRACED std::u16string PathOfLocked(const KeyNode& node)
{
    size_t units = 0;
    const KeyNode* top = &node;
    for (NodePtr up;; top = up.get())
    {
        if (top->deleted && !top->keptPath.empty())
        {
            units += top->keptPath.size();
            break;
        }
        units += 1 + top->name.size();
        if (!(up = top->parent.lock()))
            break;
    }
    // Filled from the end: the key's own name is last.
    std::u16string path(units, u'\\');
    size_t end = units;
    for (const KeyNode* at = &node;; )
    {
        if (at->deleted && !at->keptPath.empty())
        {
            memcpy(path.data(), at->keptPath.data(), at->keptPath.size() * sizeof(char16_t));
            break;
        }
        end -= at->name.size();
        memcpy(path.data() + end, at->name.data(), at->name.size() * sizeof(char16_t));
        --end; // its backslash
        if (at == top)
            break;
        at = at->parent.lock().get(); // held by its own parent or by the walk's caller meanwhile
    }
    return path;
}

// Marks a key and everything below it deleted. A key that something outside the tree holds
// (a handle, a caller) keeps its path first: its holder may still ask for it.
SIM_NOT_TRACED void MarkDeleted(KeyNode& node, bool held)
{
    if (held && !node.deleted)
        node.keptPath = PathOfLocked(node);
    node.deleted = true;
    for (auto& [_, child] : node.subkeys)
        MarkDeleted(*child, child.use_count() > 1);
    node.subkeys.clear();
    node.values.clear();
}

// Detaches a key from its parent and marks it and everything below it deleted. Tree lock held.
SIM_NOT_TRACED void UnlinkLocked(KeyNode& node)
{
    NoteChange();
    // The caller holds the key: its path is kept while its parent still has it.
    node.keptPath = PathOfLocked(node);
    if (auto parent = node.parent.lock())
    {
        parent->subkeys.erase(std::u16string_view(node.name));
        parent->lastWrite = Now();
    }
    MarkDeleted(node, false);
}

// The components of a path, kept in place for the usual depths: a vector per lookup was a fifth
// of a registry access under the fuzz build's sanitizers. Deeper paths spill to the heap.
class PathParts {
public:
    SIM_NOT_TRACED void clear()
    {
        first_ = count_ = 0;
        spill_.clear();
    }
    SIM_NOT_TRACED void push_back(std::u16string_view part)
    {
        if (spill_.empty() && count_ < kInline)
        {
            inline_[count_++] = part;
            return;
        }
        if (spill_.empty())
            spill_.assign(inline_, inline_ + count_);
        spill_.push_back(part);
        ++count_;
    }
    SIM_NOT_TRACED void pop_back()
    {
        --count_;
        if (!spill_.empty())
            spill_.pop_back();
    }
    SIM_NOT_TRACED void pop_front() { ++first_; }
    SIM_NOT_TRACED size_t size() const { return count_ - first_; }
    SIM_NOT_TRACED bool empty() const { return count_ == first_; }
    SIM_NOT_TRACED const std::u16string_view* begin() const { return data() + first_; }
    SIM_NOT_TRACED const std::u16string_view* end() const { return data() + count_; }
    SIM_NOT_TRACED const std::u16string_view& operator[](size_t i) const { return data()[first_ + i]; }
    SIM_NOT_TRACED const std::u16string_view& back() const { return data()[count_ - 1]; }

private:
    SIM_NOT_TRACED const std::u16string_view* data() const { return spill_.empty() ? inline_ : spill_.data(); }
    static constexpr size_t kInline = 24;
    std::u16string_view inline_[kInline];
    std::vector<std::u16string_view, SpareAllocator<std::u16string_view>> spill_; // deep paths: their room kept spare
    size_t first_ = 0;
    size_t count_ = 0;
};

// Splits a path into its backslash-separated components (no leading backslash expected).
SIM_NOT_TRACED void SplitComponents(std::u16string_view path, PathParts& parts)
{
    parts.clear();
    if (path.empty())
        return;
    size_t start = 0;
    while (true)
    {
        size_t end = FindUnit(path, start, u'\\');
        if (end == std::u16string_view::npos)
        {
            parts.push_back(path.substr(start));
            return;
        }
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

// A key name: not empty, not too long, no NUL.
SIM_NOT_TRACED bool IsKeyName(std::u16string_view name)
{
    return !name.empty() && name.size() <= kMaxKeyNameChars && FindUnit(name, 0, u'\0') == std::u16string_view::npos;
}

// One trailing backslash is tolerated; any other empty component is not a name.
SIM_NOT_TRACED NTSTATUS CheckComponents(PathParts& parts)
{
    if (!parts.empty() && parts.back().empty())
        parts.pop_back();
    for (auto part : parts)
        if (!IsKeyName(part))
            return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

SIM_NOT_TRACED NTSTATUS SplitRelative(std::u16string_view path, PathParts& parts)
{
    if (!path.empty() && path[0] == u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    SplitComponents(path, parts);
    return CheckComponents(parts);
}

// The components below \REGISTRY of an absolute path.
SIM_NOT_TRACED NTSTATUS SplitAbsolute(std::u16string_view path, PathParts& parts)
{
    if (path.empty() || path[0] != u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    SplitComponents(path.substr(1), parts);
    NTSTATUS status = CheckComponents(parts);
    if (!NT_SUCCESS(status))
        return status;
    if (parts.empty())
        return STATUS_OBJECT_NAME_INVALID;
    if (!NamesEqual(parts[0], kRoot.substr(1)))
        return parts.size() == 1 ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
    parts.pop_front();
    return STATUS_SUCCESS;
}

// The subkey's entry in its parent, or null; the walks below hold no reference per step. Tree
// lock held.
SIM_NOT_TRACED const NodePtr* ChildSlotLocked(const KeyNode& node, std::u16string_view name)
{
    // Longer names are no key's (the path checks refuse them before a walk).
    if (name.size() > kMaxKeyNameChars)
        return nullptr;
    auto found = node.subkeys.find(name); // the order folds the names it compares
    return found != node.subkeys.end() ? &found->second : nullptr;
}

SIM_NOT_TRACED NodePtr ChildLocked(const KeyNode& node, std::u16string_view name)
{
    const NodePtr* slot = ChildSlotLocked(node, name);
    return slot ? *slot : nullptr;
}

// The key count components below node, or null. Tree lock held.
SIM_NOT_TRACED NodePtr WalkLocked(NodePtr node, const PathParts& parts, size_t count)
{
    if (!node)
        return nullptr;
    const NodePtr* at = &node;
    for (size_t i = 0; i < count; ++i)
    {
        at = ChildSlotLocked(**at, parts[i]);
        if (!at)
            return nullptr;
    }
    return *at;
}

// Empties a well-known key that nothing outside the tree holds, as a reset makes it anew: no
// values, no class, not volatile, written now; its well-known subkeys that nothing holds are
// emptied the same way, every other subkey is deleted. Tree lock held.
SIM_NOT_TRACED size_t EmptyWellKnownLocked(KeyNode& node, LONGLONG now)
{
    node.values.clear();
    node.className.clear();
    node.isVolatile = false;
    node.lastWrite = now;
    size_t kept = 1;
    for (auto it = node.subkeys.begin(); it != node.subkeys.end();)
    {
        // A handle's key object holds a reference: such a key must become a deleted key.
        if (it->second->wellKnown && it->second.use_count() == 1)
        {
            kept += EmptyWellKnownLocked(*it->second, now);
            ++it;
            continue;
        }
        MarkDeleted(*it->second, it->second.use_count() > 1);
        it = node.subkeys.erase(it);
    }
    return kept;
}

// How many well-known keys there are from node down.
SIM_NOT_TRACED size_t CountWellKnown(const KeyNode& node)
{
    size_t count = node.wellKnown ? 1 : 0;
    for (const auto& [_, child] : node.subkeys)
        count += CountWellKnown(*child);
    return count;
}

// The tree as a reset leaves it: the well-known keys only, empty. Keys nobody holds are emptied
// in place (making the skeleton anew was most of a reset); a key still open through a handle is
// deleted and made anew, as is a well-known key deleted since. Tree lock held, or the tree being
// built.
SIM_NOT_TRACED void BuildSkeleton(Tree& tree)
{
    NoteChange();
    if (tree.root && tree.root.use_count() == 1)
    {
        // Every well-known key kept in place: nothing is missing.
        if (EmptyWellKnownLocked(*tree.root, Now()) == tree.wellKnownKeys)
            return;
    }
    else
    {
        if (tree.root)
            MarkDeleted(*tree.root, true);
        tree.root = NewNode(nullptr, kRoot.substr(1), false);
        tree.root->wellKnown = true;
    }
    for (auto path : {kServices, kControl, kEnum, kWindowsNt, kDeviceMap, kDefaultUser})
    {
        PathParts parts;
        SplitAbsolute(path, parts);
        auto node = tree.root;
        for (auto part : parts)
        {
            auto child = ChildLocked(*node, part);
            if (!child)
            {
                child = NewNode(node, part, false);
                child->wellKnown = true;
            }
            node = std::move(child);
        }
    }
    tree.wellKnownKeys = CountWellKnown(*tree.root);
}

Tree& TheTree()
{
    // Never destroyed: key objects behind handles may be released after static destructors ran.
    static Tree* tree = [] {
        auto* t = new Tree;
        BuildSkeleton(*t);
        return t;
    }();
    return *tree;
}

void BootRegistry(const KernelConfig&) { Reset(); }
void ShutdownRegistry() { Reset(); }
SubsystemHook g_registryHook(order::Registry, "registry", BootRegistry, ShutdownRegistry);

// The key at an absolute path through the path cache (*node null when there is none); a path
// that is not well formed fails. parts holds the path's components whenever *node is null.
// Tree lock held.
SIM_NOT_TRACED NTSTATUS LookupLocked(Tree& tree, std::u16string_view path, PathParts& parts, NodePtr* node)
{
    if ((*node = tree.paths.Find(path)))
        return STATUS_SUCCESS;
    NTSTATUS status = SplitAbsolute(path, parts);
    if (NT_SUCCESS(status) && (*node = WalkLocked(tree.root, parts, parts.size())))
        tree.paths.Remember(path, *node);
    return status;
}

SIM_NOT_TRACED NodePtr FindLocked(Tree& tree, std::u16string_view path)
{
    PathParts parts;
    NodePtr node;
    LookupLocked(tree, path, parts, &node);
    return node;
}

// Where the last backslash of a path is (npos without one).
__attribute__((noinline)) SIM_NOT_TRACED size_t LastBackslash(std::u16string_view path)
{
    for (size_t i = path.size(); i > 0; --i)
        if (path[i - 1] == u'\\')
            return i - 1;
    return std::u16string_view::npos;
}

// Creates every missing key on an absolute path; a key below a volatile one is volatile.
SIM_NOT_TRACED NTSTATUS CreatePathLocked(Tree& tree, std::u16string_view path, bool isVolatile, NodePtr* out)
{
    if (NodePtr known = tree.paths.Find(path))
    {
        if (out)
            *out = std::move(known);
        return STATUS_SUCCESS;
    }
    // The parent found by its path before (keys are made parent first, as a seeded dump makes
    // them): only the last component is checked and looked up, not the whole path walked again.
    const size_t slash = LastBackslash(path);
    if (slash != std::u16string_view::npos && slash > 0 && path[slash - 1] != u'\\')
    {
        const std::u16string_view name = path.substr(slash + 1);
        if (IsKeyName(name))
            if (NodePtr parent = tree.paths.Find(path.substr(0, slash)))
            {
                NodePtr node = ChildLocked(*parent, name);
                if (!node)
                    node = NewNode(parent, name, isVolatile || parent->isVolatile);
                tree.paths.Remember(path, node);
                if (out)
                    *out = std::move(node);
                return STATUS_SUCCESS;
            }
    }
    PathParts parts;
    NTSTATUS status = SplitAbsolute(path, parts);
    if (!NT_SUCCESS(status))
        return status;
    // Down the keys that exist without a reference per step; from the first missing one on, each
    // new key is made below the last.
    const NodePtr* at = &tree.root;
    size_t i = 0;
    for (; i < parts.size(); ++i)
    {
        const NodePtr* child = ChildSlotLocked(**at, parts[i]);
        if (!child)
            break;
        at = child;
    }
    NodePtr node = *at;
    for (; i < parts.size(); ++i)
        node = NewNode(node, parts[i], isVolatile || node->isVolatile);
    tree.paths.Remember(path, node);
    if (out)
        *out = node;
    return STATUS_SUCCESS;
}

// (Not inlined: inlined into a traced caller it would be traced as the caller is.)
__attribute__((noinline)) SIM_NOT_TRACED Value* FindValueLocked(KeyNode& node, std::u16string_view name)
{
    for (auto& v : node.values)
        if (NamesEqual(v.name, name))
            return &v;
    return nullptr;
}

void StoreValueLocked(KeyNode& node, std::u16string_view name, ULONG type, const void* data, size_t size)
{
    Value* v = FindValueLocked(node, name);
    if (!v)
    {
        node.values.push_back(Value{std::u16string(name), type, {}});
        v = &node.values.back();
    }
    v->type = type;
    v->data.assign((const UCHAR*)data, (const UCHAR*)data + size);
    node.lastWrite = Now();
    NoteChange();
}

SIM_NOT_TRACED bool RemoveValueLocked(KeyNode& node, std::u16string_view name)
{
    auto it = std::find_if(node.values.begin(), node.values.end(),
                           [&](const Value& v) { return NamesEqual(v.name, name); });
    if (it == node.values.end())
        return false;
    node.values.erase(it);
    node.lastWrite = Now();
    NoteChange();
    return true;
}

// path is the key's own; each subkey's is made from it.
void SnapshotLocked(const KeyNode& node, std::u16string path, KeySnapshot& out)
{
    out.name = node.name;
    out.path = std::move(path);
    out.isVolatile = node.isVolatile;
    out.values = node.values;
    out.subkeys.resize(node.subkeys.size());
    size_t i = 0;
    for (const auto& [_, child] : node.subkeys)
    {
        std::u16string below;
        below.reserve(out.path.size() + 1 + child->name.size());
        below.append(out.path).append(1, u'\\').append(child->name);
        SnapshotLocked(*child, std::move(below), out.subkeys[i++]);
    }
}

// path holds the key's path on entry and again on return; each subkey's is made on it in turn.
void VisitLocked(const KeyNode& node, std::u16string& path,
                 const std::function<void(std::u16string_view, const std::vector<Value>&)>& visit)
{
    visit(path, node.values);
    const size_t units = path.size();
    for (const auto& [_, child] : node.subkeys)
    {
        path.append(1, u'\\').append(child->name);
        VisitLocked(*child, path, visit);
        path.resize(units);
    }
}

std::u16string CharsOf(const std::vector<UCHAR>& data)
{
    std::u16string out(data.size() / sizeof(char16_t), u'\0');
    if (!out.empty())
        memcpy(out.data(), data.data(), out.size() * sizeof(char16_t));
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Machine-side accessors
// ---------------------------------------------------------------------------------------------

void Reset()
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    BuildSkeleton(tree);
    // The keys the reset deleted are freed now, not whenever their cache slots are reused.
    tree.paths.ForgetDeleted();
    tree.hook = nullptr;
    tree.hooked = false;
    tree.accessChecks = true;
}

NTSTATUS CreateKey(std::u16string_view path, bool isVolatile)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    return CreatePathLocked(tree, path, isVolatile, nullptr);
}

bool KeyExists(std::u16string_view path)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    return FindLocked(tree, path) != nullptr;
}

NTSTATUS DeleteKeyTree(std::u16string_view path)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto node = FindLocked(tree, path);
    if (!node)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (node->depth <= kHiveRootDepth)
        return STATUS_CANNOT_DELETE;
    UnlinkLocked(*node);
    return STATUS_SUCCESS;
}

std::vector<std::u16string> SubKeyNames(std::u16string_view path)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    std::vector<std::u16string> names;
    if (auto node = FindLocked(tree, path))
        for (const auto& [_, child] : node->subkeys)
            names.push_back(child->name);
    return names;
}

std::vector<Value> Values(std::u16string_view path)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto node = FindLocked(tree, path);
    return node ? node->values : std::vector<Value>{};
}

std::optional<KeySnapshot> Snapshot(std::u16string_view path)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto node = FindLocked(tree, path);
    if (!node)
        return std::nullopt;
    KeySnapshot snap;
    SnapshotLocked(*node, PathOfLocked(*node), snap);
    return snap;
}

bool VisitKeys(std::u16string_view path,
               const std::function<void(std::u16string_view path, const std::vector<Value>& values)>& visit)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto node = FindLocked(tree, path);
    if (!node)
        return false;
    std::u16string walked = PathOfLocked(*node);
    VisitLocked(*node, walked, visit);
    return true;
}

bool VisitValuesThrough(std::u16string_view path, const std::u16string_view* name,
                        void (*visit)(void* context, const std::vector<Value>* values, const Value* value),
                        void* context)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto node = FindLocked(tree, path);
    if (!node)
        return false;
    if (name == nullptr)
    {
        visit(context, &node->values, nullptr);
        return true;
    }
    const Value* value = FindValueLocked(*node, *name);
    if (value == nullptr)
        return false;
    visit(context, nullptr, value);
    return true;
}

ULONG64 ChangeCount()
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    return g_changes;
}

NTSTATUS SetValue(std::u16string_view path, std::u16string_view name, ULONG type, const void* data, size_t size)
{
    if (name.size() > kMaxValueNameChars || (size && !data))
        return STATUS_INVALID_PARAMETER;
    if (size > kMaxValueDataBytes)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    NodePtr node;
    NTSTATUS status = CreatePathLocked(tree, path, false, &node);
    if (!NT_SUCCESS(status))
        return status;
    StoreValueLocked(*node, name, type, data, size);
    return STATUS_SUCCESS;
}

NTSTATUS SetDword(std::u16string_view path, std::u16string_view name, ULONG value)
{
    return SetValue(path, name, REG_DWORD, &value, sizeof(value));
}

NTSTATUS SetQword(std::u16string_view path, std::u16string_view name, ULONG64 value)
{
    return SetValue(path, name, REG_QWORD, &value, sizeof(value));
}

NTSTATUS SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text, ULONG type)
{
    std::u16string terminated(text);
    terminated.push_back(u'\0');
    return SetValue(path, name, type, terminated.data(), terminated.size() * sizeof(char16_t));
}

NTSTATUS SetMultiString(std::u16string_view path, std::u16string_view name, const std::vector<std::u16string>& strings)
{
    std::u16string all;
    for (const auto& s : strings)
    {
        all += s;
        all.push_back(u'\0');
    }
    all.push_back(u'\0');
    return SetValue(path, name, REG_MULTI_SZ, all.data(), all.size() * sizeof(char16_t));
}

NTSTATUS SetBinary(std::u16string_view path, std::u16string_view name, const std::vector<UCHAR>& bytes)
{
    return SetValue(path, name, REG_BINARY, bytes.data(), bytes.size());
}

NTSTATUS DeleteValue(std::u16string_view path, std::u16string_view name)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto node = FindLocked(tree, path);
    if (!node)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return RemoveValueLocked(*node, name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

std::optional<Value> GetValue(std::u16string_view path, std::u16string_view name)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto node = FindLocked(tree, path);
    if (!node)
        return std::nullopt;
    Value* v = FindValueLocked(*node, name);
    return v ? std::optional<Value>(*v) : std::nullopt;
}

std::optional<ULONG> GetDword(std::u16string_view path, std::u16string_view name)
{
    auto v = GetValue(path, name);
    if (!v || v->type != REG_DWORD || v->data.size() != sizeof(ULONG))
        return std::nullopt;
    ULONG out;
    memcpy(&out, v->data.data(), sizeof(out));
    return out;
}

std::optional<ULONG64> GetQword(std::u16string_view path, std::u16string_view name)
{
    auto v = GetValue(path, name);
    if (!v || v->type != REG_QWORD || v->data.size() != sizeof(ULONG64))
        return std::nullopt;
    ULONG64 out;
    memcpy(&out, v->data.data(), sizeof(out));
    return out;
}

std::optional<std::u16string> GetString(std::u16string_view path, std::u16string_view name)
{
    auto v = GetValue(path, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ))
        return std::nullopt;
    std::u16string text = CharsOf(v->data);
    if (auto nul = text.find(u'\0'); nul != std::u16string::npos)
        text.resize(nul);
    return text;
}

std::optional<std::vector<std::u16string>> GetMultiString(std::u16string_view path, std::u16string_view name)
{
    auto v = GetValue(path, name);
    if (!v || v->type != REG_MULTI_SZ)
        return std::nullopt;
    std::u16string all = CharsOf(v->data);
    std::vector<std::u16string> strings;
    size_t start = 0;
    while (start < all.size())
    {
        size_t nul = all.find(u'\0', start);
        if (nul == std::u16string::npos)
            nul = all.size();
        if (nul == start)
            break; // the empty string that ends the list
        strings.emplace_back(all.substr(start, nul - start));
        start = nul + 1;
    }
    return strings;
}

void SetOperationHook(OperationHook hook)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    tree.hooked = static_cast<bool>(hook);
    tree.hook = std::move(hook);
}

void SetHandleAccessChecks(bool enforce)
{
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    tree.accessChecks = enforce;
}

// ---------------------------------------------------------------------------------------------
// Key handles
// ---------------------------------------------------------------------------------------------

namespace {

// What a key handle refers to: the node (kept alive while the handle is open, even once the
// key is deleted) and the access it was opened with.
struct KeyRef {
    NodePtr node;
    ACCESS_MASK granted = 0;
};

ACCESS_MASK MapKeyAccess(ACCESS_MASK access)
{
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= KEY_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= KEY_READ;
    if (access & GENERIC_WRITE)
        access |= KEY_WRITE;
    if (access & GENERIC_EXECUTE)
        access |= KEY_EXECUTE;
    return access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

NTSTATUS InsertKeyHandle(NodePtr node, ACCESS_MASK granted, ULONG attributes, PHANDLE handle);
NTSTATUS ReferenceKeyHandle(HANDLE handle, KeyRef* ref);

// The key behind a handle, checked for the access a routine needs. (Untraced and not inlined, as
// the handle lookup under it: plumbing every handle routine passes through alike.)
__attribute__((noinline)) SIM_NOT_TRACED NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK needed, KeyRef* ref)
{
    NTSTATUS status = ReferenceKeyHandle(handle, ref);
    if (!NT_SUCCESS(status))
        return status;
    if (TheTree().accessChecks && (ref->granted & needed) != needed)
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

// The Zw routines are paged code: a call above PASSIVE_LEVEL is a driver bug the verifier names.
void CheckPassive(const char* routine)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL)
        verifier::Report(verifier::Rule::IrqlPagedAtDispatch, nullptr, "%s called at IRQL %u (PASSIVE_LEVEL only)",
                         routine, (unsigned)irql);
}

// (Untraced and not inlined: a check every routine makes alike.)
__attribute__((noinline)) SIM_NOT_TRACED NTSTATUS RunHook(Operation op, std::u16string_view keyPath,
                                                          std::u16string_view valueName)
{
    auto& tree = TheTree();
    if (!tree.hooked)
        return STATUS_SUCCESS;
    OperationHook hook;
    {
        std::lock_guard guard(tree.lock);
        hook = tree.hook;
    }
    return hook ? hook(op, keyPath, valueName) : STATUS_SUCCESS;
}

// A counted name as a view: even length, a buffer when non-empty.
NTSTATUS ViewName(PCUNICODE_STRING name, std::u16string_view* out)
{
    if (!name)
    {
        *out = {};
        return STATUS_SUCCESS;
    }
    if ((name->Length & 1) || name->Length > name->MaximumLength || (name->Length && !name->Buffer))
        return STATUS_INVALID_PARAMETER;
    *out = std::u16string_view(name->Buffer, name->Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS ViewValueName(PCUNICODE_STRING name, std::u16string_view* out)
{
    if (!name)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ViewName(name, out);
    if (NT_SUCCESS(status) && out->size() > kMaxValueNameChars)
        status = STATUS_INVALID_PARAMETER;
    return status;
}

NTSTATUS OpenOrCreateKey(const char* routine, PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                         POBJECT_ATTRIBUTES ObjectAttributes, bool create, ULONG CreateOptions,
                         PUNICODE_STRING Class, PULONG Disposition)
{
    CheckPassive(routine);
    if (!KeyHandle || !ObjectAttributes || ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    if (create && (CreateOptions & ~REG_LEGAL_OPTION))
        return STATUS_INVALID_PARAMETER;
    if (create && (CreateOptions & REG_OPTION_CREATE_LINK))
        return STATUS_NOT_SUPPORTED; // the machine's registry has no symbolic-link keys
    std::u16string_view name, className;
    NTSTATUS status = ViewName(ObjectAttributes->ObjectName, &name);
    if (NT_SUCCESS(status))
        status = ViewName(Class, &className);
    if (!NT_SUCCESS(status))
        return status;

    auto& tree = TheTree();
    NodePtr base;
    std::u16string hookPath; // a relative name's whole path, made only for a hook
    std::u16string_view hookView = name;
    if (ObjectAttributes->RootDirectory)
    {
        KeyRef root;
        status = ReferenceKeyHandle(ObjectAttributes->RootDirectory, &root);
        if (!NT_SUCCESS(status))
            return status;
        base = root.node;
        if (tree.hooked)
        {
            {
                std::lock_guard guard(tree.lock);
                hookPath = PathOfLocked(*base);
            }
            if (!name.empty())
                hookPath.append(1, u'\\').append(name);
        }
        hookView = hookPath;
    }
    else if (name.empty())
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    status = RunHook(create ? Operation::CreateKey : Operation::OpenKey, hookView, {});
    if (!NT_SUCCESS(status))
        return status;

    PathParts parts;
    NodePtr node;
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    {
        std::lock_guard guard(tree.lock);
        if (base)
        {
            status = SplitRelative(name, parts);
            if (NT_SUCCESS(status) && base->deleted)
                status = STATUS_KEY_DELETED;
        }
        else if (!(node = tree.paths.Find(name))) // found by its whole path before: no walk
        {
            base = tree.root;
            status = SplitAbsolute(name, parts);
        }
        if (!NT_SUCCESS(status))
            return status;
        const bool cached = node != nullptr;
        NodePtr parent;
        if (!node && parts.empty())
            node = base;
        else if (!node)
        {
            parent = WalkLocked(base, parts, parts.size() - 1);
            if (!parent)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            node = ChildLocked(*parent, parts.back());
        }
        if (!node)
        {
            if (!create)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            bool isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
            if (parent->isVolatile && !isVolatile)
                return STATUS_CHILD_MUST_BE_VOLATILE;
            node = NewNode(parent, parts.back(), isVolatile);
            node->className = std::u16string(className);
            disposition = REG_CREATED_NEW_KEY;
        }
        if (!ObjectAttributes->RootDirectory && !cached)
            tree.paths.Remember(name, node);
    }

    status = InsertKeyHandle(node, MapKeyAccess(DesiredAccess), ObjectAttributes->Attributes, KeyHandle);
    if (!NT_SUCCESS(status))
    {
        if (disposition == REG_CREATED_NEW_KEY)
        {
            std::lock_guard guard(tree.lock);
            if (!node->deleted)
                UnlinkLocked(*node);
        }
        return status;
    }
    if (Disposition)
        *Disposition = disposition;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Information records
// ---------------------------------------------------------------------------------------------

// An information record being laid out, zero-filled as it grows: in place up to kInline bytes
// (a name, a small value: nearly every record, and an allocation per query otherwise), on the
// heap beyond.
class Record {
public:
    size_t size() const { return size_; }
    const UCHAR* data() const { return heap_.empty() ? inline_ : heap_.data(); }
    UCHAR* data() { return heap_.empty() ? inline_ : heap_.data(); }
    void resize(size_t n)
    {
        if (heap_.empty() && n <= kInline)
        {
            if (n > size_)
                memset(inline_ + size_, 0, n - size_);
        }
        else
        {
            if (heap_.empty())
                heap_.assign(inline_, inline_ + size_);
            heap_.resize(n);
        }
        size_ = n;
    }

private:
    static constexpr size_t kInline = 512;
    UCHAR inline_[kInline];
    std::vector<UCHAR> heap_;
    size_t size_ = 0;
};

// Copies a laid-out record whose fixed part is `fixed` bytes into the caller's buffer. Below the
// fixed part nothing is written (STATUS_BUFFER_TOO_SMALL); otherwise the fixed part and as much
// of the rest as fits (STATUS_BUFFER_OVERFLOW when short). ResultLength is always the whole size.
NTSTATUS PutRecord(const Record& record, ULONG fixed, PVOID buffer, ULONG length, PULONG resultLength)
{
    if (record.size() > MAXULONG)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG needed = (ULONG)record.size();
    *resultLength = needed;
    if (length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    if (!buffer)
        return STATUS_INVALID_PARAMETER;
    memcpy(buffer, record.data(), std::min(length, needed));
    return length < needed ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

template <class T>
void Put(Record& record, size_t offset, const T& field)
{
    if (record.size() < offset + sizeof(T))
        record.resize(offset + sizeof(T));
    memcpy(record.data() + offset, &field, sizeof(T));
}

void PutBytes(Record& record, size_t offset, const void* data, size_t size)
{
    if (record.size() < offset + size)
        record.resize(offset + size);
    if (size)
        memcpy(record.data() + offset, data, size);
}

ULONG Bytes(std::u16string_view s) { return (ULONG)(s.size() * sizeof(WCHAR)); }
ULONG AlignUp(ULONG value, ULONG alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Tree lock held.
NTSTATUS KeyInformationLocked(const KeyNode& node, KEY_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                              PULONG resultLength)
{
    Record r;
    LARGE_INTEGER lastWrite;
    lastWrite.QuadPart = node.lastWrite;
    ULONG nameBytes = Bytes(node.name), classBytes = Bytes(node.className);
    switch (cls)
    {
    case KeyBasicInformation:
        r.resize(kKeyBasicFixed);
        Put(r, offsetof(KEY_BASIC_INFORMATION, LastWriteTime), lastWrite);
        Put(r, offsetof(KEY_BASIC_INFORMATION, NameLength), nameBytes);
        PutBytes(r, kKeyBasicFixed, node.name.data(), nameBytes);
        return PutRecord(r, kKeyBasicFixed, buffer, length, resultLength);
    case KeyNodeInformation: {
        r.resize(kKeyNodeFixed);
        ULONG classOffset = classBytes ? AlignUp(kKeyNodeFixed + nameBytes, sizeof(ULONG)) : kNoClass;
        Put(r, offsetof(KEY_NODE_INFORMATION, LastWriteTime), lastWrite);
        Put(r, offsetof(KEY_NODE_INFORMATION, ClassOffset), classOffset);
        Put(r, offsetof(KEY_NODE_INFORMATION, ClassLength), classBytes);
        Put(r, offsetof(KEY_NODE_INFORMATION, NameLength), nameBytes);
        PutBytes(r, kKeyNodeFixed, node.name.data(), nameBytes);
        if (classBytes)
            PutBytes(r, classOffset, node.className.data(), classBytes);
        return PutRecord(r, kKeyNodeFixed, buffer, length, resultLength);
    }
    case KeyFullInformation: {
        r.resize(kKeyFullFixed);
        ULONG maxName = 0, maxClass = 0, maxValueName = 0, maxValueData = 0;
        for (const auto& [_, child] : node.subkeys)
        {
            maxName = std::max(maxName, Bytes(child->name));
            maxClass = std::max(maxClass, Bytes(child->className));
        }
        for (const auto& v : node.values)
        {
            maxValueName = std::max(maxValueName, Bytes(v.name));
            maxValueData = std::max(maxValueData, (ULONG)v.data.size());
        }
        Put(r, offsetof(KEY_FULL_INFORMATION, LastWriteTime), lastWrite);
        Put(r, offsetof(KEY_FULL_INFORMATION, ClassOffset), classBytes ? kKeyFullFixed : kNoClass);
        Put(r, offsetof(KEY_FULL_INFORMATION, ClassLength), classBytes);
        Put(r, offsetof(KEY_FULL_INFORMATION, SubKeys), (ULONG)node.subkeys.size());
        Put(r, offsetof(KEY_FULL_INFORMATION, MaxNameLen), maxName);
        Put(r, offsetof(KEY_FULL_INFORMATION, MaxClassLen), maxClass);
        Put(r, offsetof(KEY_FULL_INFORMATION, Values), (ULONG)node.values.size());
        Put(r, offsetof(KEY_FULL_INFORMATION, MaxValueNameLen), maxValueName);
        Put(r, offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), maxValueData);
        PutBytes(r, kKeyFullFixed, node.className.data(), classBytes);
        return PutRecord(r, kKeyFullFixed, buffer, length, resultLength);
    }
    case KeyNameInformation:
        r.resize(kKeyNameFixed);
    {
        const std::u16string path = PathOfLocked(node);
        Put(r, offsetof(KEY_NAME_INFORMATION, NameLength), Bytes(path));
        PutBytes(r, kKeyNameFixed, path.data(), Bytes(path));
        return PutRecord(r, kKeyNameFixed, buffer, length, resultLength);
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ValueInformation(const Value& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                          PULONG resultLength)
{
    Record r;
    ULONG nameBytes = Bytes(v.name), dataBytes = (ULONG)v.data.size();
    switch (cls)
    {
    case KeyValueBasicInformation:
        r.resize(kValueBasicFixed);
        Put(r, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), v.type);
        Put(r, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), nameBytes);
        PutBytes(r, kValueBasicFixed, v.name.data(), nameBytes);
        return PutRecord(r, kValueBasicFixed, buffer, length, resultLength);
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        r.resize(kValueFullFixed);
        ULONG alignment = cls == KeyValueFullInformation ? sizeof(ULONG) : sizeof(ULONGLONG);
        ULONG dataOffset = AlignUp(kValueFullFixed + nameBytes, alignment);
        Put(r, offsetof(KEY_VALUE_FULL_INFORMATION, Type), v.type);
        Put(r, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), dataOffset);
        Put(r, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), dataBytes);
        Put(r, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), nameBytes);
        PutBytes(r, kValueFullFixed, v.name.data(), nameBytes);
        r.resize(dataOffset);
        PutBytes(r, dataOffset, v.data.data(), dataBytes);
        return PutRecord(r, kValueFullFixed, buffer, length, resultLength);
    }
    case KeyValuePartialInformation:
        r.resize(kValuePartialFixed);
        Put(r, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), v.type);
        Put(r, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataBytes);
        PutBytes(r, kValuePartialFixed, v.data.data(), dataBytes);
        return PutRecord(r, kValuePartialFixed, buffer, length, resultLength);
    case KeyValuePartialInformationAlign64:
        r.resize(kValuePartial64Fixed);
        Put(r, offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Type), v.type);
        Put(r, offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, DataLength), dataBytes);
        PutBytes(r, kValuePartial64Fixed, v.data.data(), dataBytes);
        return PutRecord(r, kValuePartial64Fixed, buffer, length, resultLength);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Key objects (the object manager owns the handles)
// ---------------------------------------------------------------------------------------------

namespace {

_OBJECT_TYPE g_keyType{"Key", -1};

struct KeyObject {
    NodePtr node;
};

void DeleteKeyObject(PVOID body) { static_cast<KeyObject*>(body)->~KeyObject(); }

NTSTATUS InsertKeyHandle(NodePtr node, ACCESS_MASK granted, ULONG attributes, PHANDLE handle)
{
    UNREFERENCED_PARAMETER(attributes); // every handle of the machine is a kernel handle
    PVOID body = ob::CreateObject(&g_keyType, sizeof(KeyObject), DeleteKeyObject);
    if (!body)
        return STATUS_INSUFFICIENT_RESOURCES;
    new (body) KeyObject{std::move(node)};
    NTSTATUS status = ob::InsertHandle(body, granted, handle);
    ObDereferenceObject(body); // the handle holds its own reference
    return status;
}

SIM_NOT_TRACED NTSTATUS ReferenceKeyHandle(HANDLE handle, KeyRef* ref)
{
    PVOID body = nullptr;
    OBJECT_HANDLE_INFORMATION info{};
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, &g_keyType, KernelMode, &body, &info);
    if (!NT_SUCCESS(status))
        return status;
    ref->node = static_cast<KeyObject*>(body)->node;
    ref->granted = info.GrantedAccess;
    ObDereferenceObject(body);
    return STATUS_SUCCESS;
}

} // namespace


// ---------------------------------------------------------------------------------------------
// Handles for the other kernel areas
// ---------------------------------------------------------------------------------------------

NTSTATUS CreateKeyHandle(std::u16string_view path, ACCESS_MASK access, ULONG createOptions, bool createParents,
                         PHANDLE handle, PULONG disposition)
{
    if (!handle || (createOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE)))
        return STATUS_INVALID_PARAMETER;
    auto& tree = TheTree();
    NodePtr node;
    ULONG result = REG_OPENED_EXISTING_KEY;
    {
        std::lock_guard guard(tree.lock);
        PathParts parts;
        NTSTATUS status = LookupLocked(tree, path, parts, &node);
        if (!NT_SUCCESS(status))
            return status;
        if (!node)
        {
            bool isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
            NodePtr parent = WalkLocked(tree.root, parts, parts.size() - 1);
            if (!parent && !createParents)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            if (parent && parent->isVolatile && !isVolatile)
                return STATUS_CHILD_MUST_BE_VOLATILE;
            status = CreatePathLocked(tree, path, isVolatile, &node);
            if (!NT_SUCCESS(status))
                return status;
            result = REG_CREATED_NEW_KEY;
        }
    }
    NTSTATUS status = InsertKeyHandle(node, MapKeyAccess(access), OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, handle);
    if (!NT_SUCCESS(status))
        return status;
    if (disposition)
        *disposition = result;
    return STATUS_SUCCESS;
}

NTSTATUS OpenKeyHandle(std::u16string_view path, ACCESS_MASK access, PHANDLE handle)
{
    if (!handle)
        return STATUS_INVALID_PARAMETER;
    auto& tree = TheTree();
    NodePtr node;
    {
        std::lock_guard guard(tree.lock);
        PathParts parts;
        NTSTATUS status = LookupLocked(tree, path, parts, &node);
        if (!NT_SUCCESS(status))
            return status;
        if (!node)
            return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return InsertKeyHandle(node, MapKeyAccess(access), OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, handle);
}

std::optional<std::u16string> HandlePath(HANDLE key)
{
    KeyRef ref;
    if (!NT_SUCCESS(ReferenceKeyHandle(key, &ref)))
        return std::nullopt;
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    if (ref.node->deleted)
        return std::nullopt;
    return PathOfLocked(*ref.node);
}

} // namespace sim::registry

// ---------------------------------------------------------------------------------------------
// The Zw key routines
// ---------------------------------------------------------------------------------------------

using namespace sim::registry;

NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                           ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    return OpenOrCreateKey("ZwCreateKey", KeyHandle, DesiredAccess, ObjectAttributes, true, CreateOptions, Class,
                           Disposition);
}

NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    return OpenOrCreateKey("ZwOpenKey", KeyHandle, DesiredAccess, ObjectAttributes, false, 0, nullptr, nullptr);
}

// The common course of the routines on an open key: reference the handle for the access the
// routine needs, give the test hook its say, then run body on the key under the tree lock unless
// the key was deleted meanwhile.
template <class Body>
NTSTATUS WithOpenKey(HANDLE KeyHandle, ACCESS_MASK access, Operation op, std::u16string_view valueName, Body body)
{
    KeyRef ref;
    NTSTATUS status = ReferenceKey(KeyHandle, access, &ref);
    if (!NT_SUCCESS(status))
        return status;
    auto& tree = TheTree();
    if (tree.hooked)
    {
        std::u16string path;
        {
            std::lock_guard guard(tree.lock);
            path = PathOfLocked(*ref.node);
        }
        status = RunHook(op, path, valueName);
        if (!NT_SUCCESS(status))
            return status;
    }
    std::lock_guard guard(tree.lock);
    if (ref.node->deleted)
        return STATUS_KEY_DELETED;
    return body(*ref.node);
}

NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle)
{
    CheckPassive("ZwDeleteKey");
    return WithOpenKey(KeyHandle, DELETE, Operation::DeleteKey, {}, [](KeyNode& node) {
        if (node.depth <= kHiveRootDepth || !node.subkeys.empty())
            return STATUS_CANNOT_DELETE;
        UnlinkLocked(node);
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle)
{
    CheckPassive("ZwFlushKey");
    // The tree is the store: there is nothing to write back.
    return WithOpenKey(KeyHandle, 0, Operation::FlushKey, {}, [](KeyNode&) { return STATUS_SUCCESS; });
}

NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                          ULONG Length, PULONG ResultLength)
{
    CheckPassive("ZwQueryKey");
    if (!ResultLength)
        return STATUS_INVALID_PARAMETER;
    const ACCESS_MASK access = KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE;
    return WithOpenKey(KeyHandle, access, Operation::QueryKey, {}, [&](KeyNode& node) {
        return KeyInformationLocked(node, KeyInformationClass, KeyInformation, Length, ResultLength);
    });
}

NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                              PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    CheckPassive("ZwEnumerateKey");
    if (!ResultLength)
        return STATUS_INVALID_PARAMETER;
    return WithOpenKey(KeyHandle, KEY_ENUMERATE_SUB_KEYS, Operation::EnumerateKey, {}, [&](KeyNode& node) {
        if (Index >= node.subkeys.size())
            return STATUS_NO_MORE_ENTRIES;
        const auto& child = *std::next(node.subkeys.begin(), Index)->second;
        return KeyInformationLocked(child, KeyInformationClass, KeyInformation, Length, ResultLength);
    });
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                             ULONG DataSize)
{
    CheckPassive("ZwSetValueKey");
    std::u16string_view name;
    NTSTATUS status = ViewValueName(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    if (DataSize && !Data)
        return STATUS_INVALID_PARAMETER;
    if (DataSize > kMaxValueDataBytes)
        return STATUS_INSUFFICIENT_RESOURCES;
    return WithOpenKey(KeyHandle, KEY_SET_VALUE, Operation::SetValue, name, [&](KeyNode& node) {
        StoreValueLocked(node, name, Type, Data, DataSize);
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                               ULONG Length, PULONG ResultLength)
{
    CheckPassive("ZwQueryValueKey");
    if (!ResultLength)
        return STATUS_INVALID_PARAMETER;
    std::u16string_view name;
    NTSTATUS status = ViewValueName(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    return WithOpenKey(KeyHandle, KEY_QUERY_VALUE, Operation::QueryValue, name, [&](KeyNode& node) {
        const Value* v = FindValueLocked(node, name);
        if (!v)
        {
            *ResultLength = 0;
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        return ValueInformation(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
    });
}

NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    CheckPassive("ZwEnumerateValueKey");
    if (!ResultLength)
        return STATUS_INVALID_PARAMETER;
    return WithOpenKey(KeyHandle, KEY_QUERY_VALUE, Operation::EnumerateValue, {}, [&](KeyNode& node) {
        if (Index >= node.values.size())
            return STATUS_NO_MORE_ENTRIES;
        return ValueInformation(node.values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                                ResultLength);
    });
}

NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    CheckPassive("ZwDeleteValueKey");
    std::u16string_view name;
    NTSTATUS status = ViewValueName(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    return WithOpenKey(KeyHandle, KEY_SET_VALUE, Operation::DeleteValue, name, [&](KeyNode& node) {
        return RemoveValueLocked(node, name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    });
}

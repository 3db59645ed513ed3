// The object namespace: a tree of directories holding named devices, drivers, events and
// symbolic links. Names are case-insensitive and keep the case they were created with. A lookup
// follows symbolic links wherever they appear in a name and stops at a device, leaving the rest
// of the name to the device ("\Device\X\sub"). The tree at boot:
//   \Device, \Driver, \GLOBAL??, \BaseNamedObjects   directories
//   \??            -> \GLOBAL??        (one session: the per-session directory is the global one)
//   \DosDevices    -> \??
//   \GLOBAL??\Global -> \GLOBAL??      (so \DosDevices\Global\X is \GLOBAL??\X)
//   \BaseNamedObjects\Global -> \BaseNamedObjects
#include <wdm.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "io_internal.h"
#include "names.h"
#include "ob_internal.h"
#include "verifier.h"

using sim::io::ObjectKind;
using sim::verifier::Report;
using sim::verifier::Rule;

namespace {

// A counted name as the caller holds it (no copy; empty for no string).
std::u16string_view NameView(PCUNICODE_STRING string)
{
    if (string == NULL || string->Buffer == NULL)
        return {};
    return std::u16string_view(reinterpret_cast<const char16_t*>(string->Buffer), string->Length / sizeof(WCHAR));
}

// Case folding for names: ASCII and Latin-1 letters, which is what names here use.
SIM_NOT_TRACED char16_t Fold(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return (char16_t)(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return (char16_t)(c - 32);
    return c;
}

SIM_NOT_TRACED std::u16string FoldName(std::u16string_view name)
{
    std::u16string folded(name);
    for (char16_t& c : folded)
        c = Fold(c);
    return folded;
}

struct Node {
    ObjectKind kind = ObjectKind::Directory;
    std::u16string name; // as created
    PVOID object = nullptr; // referenced by the namespace (devices, drivers, events)
    std::u16string target;  // symbolic links
    // Directories, by folded name; looked up by a folded name held anywhere.
    using Children = std::map<std::u16string, std::unique_ptr<Node>, sim::CodeUnitOrder>;
    Children children;
};

// The child of node under name as given. A short name is folded on the stack, so that the walk
// of a path allocates nothing per component.
SIM_NOT_TRACED Node::Children::iterator FindChild(Node* node, std::u16string_view name)
{
    constexpr size_t kShortName = 128;
    if (name.size() > kShortName)
        return node->children.find(FoldName(name));
    char16_t folded[kShortName];
    const char16_t* given = name.data();
    for (size_t i = 0; i < name.size(); ++i)
        folded[i] = Fold(given[i]);
    return node->children.find(std::u16string_view(folded, name.size()));
}

struct Namespace {
    std::mutex lock;
    std::unique_ptr<Node> root;
};

Namespace& State()
{
    static Namespace* state = new Namespace;
    return *state;
}

constexpr int kMaxReparse = 32;

// Splits "\A\B\C" into its components; false when the name is not absolute or has an empty
// component.
SIM_NOT_TRACED bool Split(std::u16string_view name, std::vector<std::u16string_view>* parts)
{
    // Room for the usual depth at once rather than growing a component at a time.
    constexpr size_t kUsualDepth = 8;
    parts->clear();
    if (name.empty() || name[0] != u'\\')
        return false;
    parts->reserve(kUsualDepth);
    if (name.size() == 1)
        return true;
    size_t start = 1;
    for (;;)
    {
        size_t end = sim::FindUnit(name, start, u'\\');
        std::u16string_view part = name.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (part.empty())
            return false;
        parts->push_back(part);
        if (end == std::u16string_view::npos)
            return true;
        start = end + 1;
    }
}

// Appends "\\part" for every part from the given one.
SIM_NOT_TRACED void AppendFrom(const std::vector<std::u16string_view>& parts, size_t from, std::u16string* out)
{
    for (size_t i = from; i < parts.size(); ++i)
    {
        *out += u'\\';
        *out += parts[i];
    }
}

SIM_NOT_TRACED std::u16string Join(const std::vector<std::u16string_view>& parts, size_t from)
{
    std::u16string rest;
    AppendFrom(parts, from, &rest);
    return rest;
}

struct Resolved {
    NTSTATUS status = STATUS_SUCCESS;
    Node* node = nullptr;      // the node reached
    std::u16string remainder;  // what follows a device's name
    Node* parent = nullptr;    // for a missing final component: its directory
    std::u16string leaf;       // ... and its name
};

// Walks name from the root, following links (the last component's too unless openLink).
// Lock held.
SIM_NOT_TRACED Resolved Resolve(Node* root, std::u16string_view name, bool openLink)
{
    Resolved result;
    // The name as given until a link rewrites it. The components' list and the two rewrite
    // buffers keep their room between walks (the lock is held, and a walk calls out to nothing
    // that walks again): a rewrite is built in the buffer the current name is not in.
    static thread_local std::u16string rewrites[2];
    size_t next = 0;
    std::u16string_view current = name;
    static thread_local std::vector<std::u16string_view> parts;
    for (int reparse = 0; reparse <= kMaxReparse; ++reparse)
    {
        if (!Split(current, &parts))
        {
            result.status = STATUS_OBJECT_NAME_INVALID;
            return result;
        }
        Node* node = root;
        bool reparsed = false;
        for (size_t i = 0; i < parts.size(); ++i)
        {
            if (node->kind == ObjectKind::Device)
            {
                result.node = node;
                result.remainder = Join(parts, i);
                return result;
            }
            if (node->kind != ObjectKind::Directory)
            {
                result.status = STATUS_OBJECT_PATH_NOT_FOUND;
                return result;
            }
            auto it = FindChild(node, parts[i]);
            if (it == node->children.end())
            {
                bool last = i + 1 == parts.size();
                result.status = last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
                if (last)
                {
                    result.parent = node;
                    result.leaf = std::u16string(parts[i]);
                }
                return result;
            }
            Node* child = it->second.get();
            bool last = i + 1 == parts.size();
            if (child->kind == ObjectKind::SymbolicLink && !(last && openLink))
            {
                std::u16string& rewritten = rewrites[next];
                next ^= 1;
                rewritten.assign(child->target);
                AppendFrom(parts, i + 1, &rewritten);
                current = rewritten;
                reparsed = true;
                break;
            }
            node = child;
        }
        if (!reparsed)
        {
            result.node = node;
            return result;
        }
    }
    result.status = STATUS_OBJECT_PATH_SYNTAX_BAD; // a loop of links
    return result;
}

// The directory a new name goes into and the new component; links in the directory part are
// followed. Lock held.
// leaf: the last component, a view into name.
SIM_NOT_TRACED NTSTATUS ResolveParent(Node* root, std::u16string_view name, Node** parent, std::u16string_view* leaf)
{
    size_t cut = name.rfind(u'\\');
    if (name.empty() || name[0] != u'\\' || cut == std::u16string_view::npos || cut + 1 == name.size())
        return STATUS_OBJECT_NAME_INVALID;
    std::u16string_view directory = cut == 0 ? std::u16string_view(u"\\") : name.substr(0, cut);
    Resolved dir = Resolve(root, directory, false);
    if (!NT_SUCCESS(dir.status))
        return dir.status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_PATH_NOT_FOUND : dir.status;
    if (dir.node->kind != ObjectKind::Directory || !dir.remainder.empty())
        return STATUS_OBJECT_PATH_NOT_FOUND;
    *parent = dir.node;
    *leaf = name.substr(cut + 1);
    return STATUS_SUCCESS;
}

// folded: leaf's folded form, the new child's key.
Node* AddChild(Node* parent, std::u16string_view leaf, ObjectKind kind, std::u16string folded)
{
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->name = std::u16string(leaf);
    Node* raw = node.get();
    parent->children[std::move(folded)] = std::move(node);
    return raw;
}

Node* AddChild(Node* parent, std::u16string_view leaf, ObjectKind kind)
{
    return AddChild(parent, leaf, kind, FoldName(leaf));
}

// An event only the namespace references. Lock held.
bool IsUnusedEvent(const Node& node)
{
    return node.kind == ObjectKind::Event && sim::ob::ReferenceCount(node.object) <= 1;
}

// A named event nobody else references any more is gone, as if its last handle had just
// closed: only the namespace's reference is left, and only the namespace could hand out another.
// Lock held. Returns the object to dereference once the lock is dropped, or nullptr.
PVOID ExpireUnusedEvent(Node* parent, const std::u16string& folded)
{
    auto it = parent->children.find(folded);
    if (it == parent->children.end() || !IsUnusedEvent(*it->second))
        return nullptr;
    PVOID object = it->second->object;
    parent->children.erase(it);
    return object;
}

// Takes every unused named event out of the tree under node (see ExpireUnusedEvent). Lock held.
void CollectUnusedEvents(Node* node, std::vector<PVOID>* objects)
{
    for (auto it = node->children.begin(); it != node->children.end();)
    {
        Node* child = it->second.get();
        if (IsUnusedEvent(*child))
        {
            objects->push_back(child->object);
            it = node->children.erase(it);
            continue;
        }
        CollectUnusedEvents(child, objects);
        ++it;
    }
}

void CollectObjects(Node* node, std::vector<PVOID>* objects)
{
    for (auto& [key, child] : node->children)
    {
        CollectObjects(child.get(), objects);
        if (child->object != nullptr)
            objects->push_back(child->object);
    }
}

NTSTATUS CreateLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    if (SymbolicLinkName == NULL || DeviceName == NULL)
        return STATUS_INVALID_PARAMETER;
    const std::u16string_view link = NameView(SymbolicLinkName);
    const std::u16string_view target = NameView(DeviceName);
    if (target.empty() || target[0] != u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    Namespace& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Node* parent;
    std::u16string_view leaf;
    NTSTATUS status = ResolveParent(state.root.get(), link, &parent, &leaf);
    if (!NT_SUCCESS(status))
        return status;
    if (FindChild(parent, leaf) != parent->children.end())
        return STATUS_OBJECT_NAME_COLLISION;
    AddChild(parent, leaf, ObjectKind::SymbolicLink)->target = std::u16string(target);
    return STATUS_SUCCESS;
}

// Creates or opens a named event of the given type, signalled when new.
PKEVENT CreateNamedEvent(PUNICODE_STRING EventName, PHANDLE EventHandle, EVENT_TYPE type)
{
    if (EventName == NULL || EventHandle == NULL)
        return NULL;
    std::u16string name = sim::io::detail::ToString(EventName);
    Namespace& state = State();
    PKEVENT event = NULL;
    PVOID expired = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        Node* parent;
        std::u16string_view leaf;
        if (!NT_SUCCESS(ResolveParent(state.root.get(), name, &parent, &leaf)))
            return NULL;
        std::u16string folded = FoldName(leaf);
        expired = ExpireUnusedEvent(parent, folded);
        auto it = parent->children.find(folded);
        if (it != parent->children.end())
        {
            if (it->second->kind != ObjectKind::Event)
                return NULL; // the name is something else
            event = (PKEVENT)it->second->object;
            ObfReferenceObject(event); // the caller's, handed over to the handle below
        }
        else
        {
            event = (PKEVENT)sim::ob::CreateObject(sim::ob::EventType(), sizeof(KEVENT), nullptr);
            if (event == NULL)
                return NULL;
            KeInitializeEvent(event, type, TRUE);
            sim::ob::SetName(event, name);
            ObfReferenceObject(event); // the namespace's
            AddChild(parent, leaf, ObjectKind::Event, std::move(folded))->object = event;
        }
    }
    if (expired != nullptr)
        ObfDereferenceObject(expired);
    NTSTATUS status = sim::ob::InsertHandle(event, EVENT_ALL_ACCESS, EventHandle);
    ObfDereferenceObject(event);
    return NT_SUCCESS(status) ? event : NULL;
}

} // namespace

namespace sim::io::detail {

std::u16string ToString(PCUNICODE_STRING string)
{
    return std::u16string(NameView(string));
}

void BootNamespace()
{
    Namespace& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.root = std::make_unique<Node>();
    Node* root = state.root.get();
    AddChild(root, u"Device", ObjectKind::Directory);
    AddChild(root, u"Driver", ObjectKind::Directory);
    Node* global = AddChild(root, u"GLOBAL??", ObjectKind::Directory);
    AddChild(global, u"Global", ObjectKind::SymbolicLink)->target = u"\\GLOBAL??";
    Node* named = AddChild(root, u"BaseNamedObjects", ObjectKind::Directory);
    AddChild(named, u"Global", ObjectKind::SymbolicLink)->target = u"\\BaseNamedObjects";
    AddChild(root, u"??", ObjectKind::SymbolicLink)->target = u"\\GLOBAL??";
    AddChild(root, u"DosDevices", ObjectKind::SymbolicLink)->target = u"\\??";
}

// Drops every name: the references the namespace held go (objects nobody else holds are freed).
void ShutdownNamespace()
{
    Namespace& state = State();
    std::vector<PVOID> objects;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.root)
            CollectObjects(state.root.get(), &objects);
        state.root.reset();
    }
    for (PVOID object : objects)
        ObfDereferenceObject(object);
}

NTSTATUS InsertName(std::u16string_view name, ObjectKind kind, PVOID object)
{
    Namespace& state = State();
    NTSTATUS status;
    PVOID expired = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.root)
            return STATUS_OBJECT_PATH_NOT_FOUND;
        Node* parent;
        std::u16string_view leaf;
        status = ResolveParent(state.root.get(), name, &parent, &leaf);
        if (!NT_SUCCESS(status))
            return status;
        std::u16string folded = FoldName(leaf);
        expired = ExpireUnusedEvent(parent, folded);
        if (parent->children.count(folded))
            status = STATUS_OBJECT_NAME_COLLISION;
        else
        {
            ObfReferenceObject(object);
            sim::ob::SetName(object, std::u16string(name));
            AddChild(parent, leaf, kind, std::move(folded))->object = object;
        }
    }
    // Not under the lock: a last dereference runs the object's delete routine.
    if (expired != nullptr)
        ObfDereferenceObject(expired);
    return status;
}

void RemoveName(std::u16string_view name, PVOID object)
{
    Namespace& state = State();
    PVOID removed = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.root)
            return;
        Node* parent;
        std::u16string_view leaf;
        if (!NT_SUCCESS(ResolveParent(state.root.get(), name, &parent, &leaf)))
            return;
        auto it = FindChild(parent, leaf);
        if (it == parent->children.end() || it->second->object != object)
            return;
        removed = object;
        parent->children.erase(it);
    }
    ObfDereferenceObject(removed);
}

} // namespace sim::io::detail

namespace sim::io {

NTSTATUS LookupDevice(std::u16string_view name, PDEVICE_OBJECT* device, std::u16string* remainder)
{
    *device = NULL;
    Namespace& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.root)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    Resolved found = Resolve(state.root.get(), name, false);
    if (!NT_SUCCESS(found.status))
        return found.status;
    if (found.node->kind != ObjectKind::Device)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ObfReferenceObject(found.node->object);
    *device = (PDEVICE_OBJECT)found.node->object;
    if (remainder != nullptr)
        *remainder = found.remainder;
    return STATUS_SUCCESS;
}

std::optional<ObjectKind> LookupKind(std::u16string_view name)
{
    Namespace& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.root)
        return std::nullopt;
    Resolved found = Resolve(state.root.get(), name, false);
    if (!NT_SUCCESS(found.status))
        return std::nullopt;
    return found.node->kind;
}

std::optional<std::u16string> SymbolicLinkTarget(std::u16string_view name)
{
    Namespace& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.root)
        return std::nullopt;
    Resolved found = Resolve(state.root.get(), name, true);
    if (!NT_SUCCESS(found.status) || found.node->kind != ObjectKind::SymbolicLink || !found.remainder.empty())
        return std::nullopt;
    return found.node->target;
}

std::vector<std::u16string> DirectoryEntries(std::u16string_view name)
{
    Namespace& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<std::u16string> names;
    if (!state.root)
        return names;
    Resolved found = Resolve(state.root.get(), name, false);
    if (!NT_SUCCESS(found.status) || found.node->kind != ObjectKind::Directory)
        return names;
    for (auto& [key, child] : found.node->children)
        names.push_back(child->name);
    return names;
}

size_t ExpireUnusedEvents()
{
    Namespace& state = State();
    std::vector<PVOID> expired;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.root)
            CollectUnusedEvents(state.root.get(), &expired);
    }
    // Not under the lock: the last dereference runs the object's delete routine.
    for (PVOID object : expired)
        ObfDereferenceObject(object);
    return expired.size();
}

} // namespace sim::io

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    return CreateLink(SymbolicLinkName, DeviceName);
}

// The machine keeps no security on links, so an unprotected link is an ordinary one.
NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    return CreateLink(SymbolicLinkName, DeviceName);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    if (SymbolicLinkName == NULL)
        return STATUS_INVALID_PARAMETER;
    const std::u16string_view link = NameView(SymbolicLinkName);
    Namespace& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.root)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    Node* parent;
    std::u16string_view leaf;
    NTSTATUS status = ResolveParent(state.root.get(), link, &parent, &leaf);
    if (!NT_SUCCESS(status))
        return status;
    auto it = FindChild(parent, leaf);
    if (it == parent->children.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (it->second->kind != ObjectKind::SymbolicLink)
        return STATUS_OBJECT_TYPE_MISMATCH;
    parent->children.erase(it);
    return STATUS_SUCCESS;
}

PKEVENT IoCreateNotificationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle)
{
    return CreateNamedEvent(EventName, EventHandle, NotificationEvent);
}

PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle)
{
    return CreateNamedEvent(EventName, EventHandle, SynchronizationEvent);
}

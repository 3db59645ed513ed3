// Files: the Zw file routines over the machine's sandbox folder. Every path is resolved one
// component at a time from the sandbox root with openat and O_NOFOLLOW, so neither "..", nor an
// absolute host path, nor a symbolic link on the host can lead outside it. I/O is synchronous;
// each handle's object keeps its host descriptor, access, share mode and current position.
#include "file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

#include "kernel.h"
#include "ob_internal.h"
#include "registry.h"
#include "verifier.h"

namespace sim::files {

namespace {

using sim::registry::NamesEqual;
using sim::registry::Narrow;
using sim::registry::Widen;

// Counted in UTF-16 units by CheckComponent(): a name of 255 passes and one of 256 gives
// STATUS_OBJECT_NAME_INVALID. The host applies its own limit to the narrowed bytes, which comes
// back as ENAMETOOLONG and maps to the same status.
constexpr size_t kMaxComponentChars = 255;
constexpr LONGLONG kAllocationUnit = 4096; // FileStandardInformation's AllocationSize rounds to it
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

// The system volume's drive letter and the folder \SystemRoot stands for.
constexpr char16_t kDrive = u'C';
// Doubles as the base that ParseNtPath() puts in front of \SystemRoot paths and the folder
// RootLocked() creates, so a change here moves both together.
constexpr std::u16string_view kSystemRootFolder = u"Windows";
constexpr std::u16string_view kVolumeDevice = u"\\Device\\HarddiskVolume1";
// Each prefix ends with its backslash, so what follows a match starts directly at the drive
// letter.
constexpr std::u16string_view kDosPrefixes[] = {u"\\??\\", u"\\DosDevices\\", u"\\GLOBAL??\\"};

// What a sandbox file handle refers to.
struct SandboxFile {
    // Where both locks are needed the state lock is taken first, then this one, as OpenFiles()
    // does. The Zw routines hold this lock alone, and release it before dropping their reference,
    // because dropping the last one takes the state lock.
    std::mutex lock; // serialises I/O on the handle, as a synchronous file object does
    // Stays -1 until OpenLocked() succeeds. DeleteSandboxFile() reads -1 as "nothing was opened",
    // and then neither unlinks nor closes.
    int fd = -1;
    bool directory = false;
    // The mapped access, with no generic bits left. The Zw routines check this value rather than
    // the mode of fd, which can be wider than what the caller was granted.
    ACCESS_MASK access = 0;
    ULONG share = 0;
    ULONG options = 0;
    // Moved by reads and writes only on synchronous handles. ChooseOffset() refuses to use it for
    // the others.
    LONGLONG position = 0;
    // Together with inode this identifies the file for share checks, so two paths or spellings
    // that reach the same host file still conflict.
    dev_t device = 0;
    ino_t inode = 0;
    std::u16string ntPath;
    std::filesystem::path hostPath;
    std::vector<std::u16string> components; // below the volume root, as on the host
    bool unlinkOnDelete = false;            // a create whose handle could not be made
};

// One instance serves the whole process. The root, the hook and the failure count belong to one
// run of the machine and are reset by ShutdownFiles(), while configuredRoot and keep carry over to
// the next boot.
struct State {
    std::mutex lock; // guards everything below and the share checks of every open
    std::filesystem::path configuredRoot;
    // An empty root is also how failure is reported: Resolve() turns it into
    // STATUS_DEVICE_NOT_READY, both when the area is not running and when the folder could not be
    // prepared.
    std::filesystem::path root; // empty until first used
    bool running = false;       // between the files area's boot and teardown
    // Set by RootLocked() when it made the folder itself. ShutdownFiles() deletes only such a
    // root, so a configured folder keeps its contents.
    bool temporary = false;
    bool keep = false;
    CreateHook hook;
    ULONG failCount = 0;
    NTSTATUS failStatus = STATUS_SUCCESS;
    std::vector<SandboxFile*> open;
    // The descriptors files were created with (self-relative bytes), by host path. The host has
    // no such descriptors: they are kept here for the machine's own checks and the tests.
    std::map<std::string, std::vector<UCHAR>> security;
};

State& TheState()
{
    // Allocated once and deliberately left undeleted, so the mutex and the list are still valid
    // for a late DeleteSandboxFile().
    static State* state = new State; // file objects may be released after static destructors ran
    return *state;
}

// Its address is the type identity: ReferenceFile() passes it to the object manager, so a handle
// to another kind of object is refused before the body is cast to SandboxFile.
_OBJECT_TYPE g_sandboxFileType{"File", -1};

bool IsSynchronous(ULONG options) { return (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0; }

// Expands generic rights into the specific ones that the rest of the code tests. GENERIC_READ, for
// example, becomes FILE_GENERIC_READ, which brings FILE_READ_DATA and SYNCHRONIZE, so such a
// caller also meets the SYNCHRONIZE requirement for synchronous handles in CreateCore().
ACCESS_MASK MapFileAccess(ACCESS_MASK access)
{
    // There is no per-file access check to compute a maximum from, so MAXIMUM_ALLOWED is granted
    // everything.
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= FILE_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE)
        access |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE)
        access |= FILE_GENERIC_EXECUTE;
    // The generic bits are dropped once expanded, leaving a mask that can be stored, reported and
    // compared without mapping it again.
    return access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

// Takes the error as an argument so that callers can save errno before a close() that might
// overwrite it.
NTSTATUS FromErrno(int error)
{
    switch (error)
    {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
    case ELOOP: return STATUS_ACCESS_DENIED; // ELOOP: a symbolic link where O_NOFOLLOW forbids one
    case ENOSPC:
    case EDQUOT: return STATUS_DISK_FULL;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOTDIR: return STATUS_NOT_A_DIRECTORY;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// The paged Zw routines: a call above PASSIVE_LEVEL is a driver bug the verifier names.
void CheckPassive(const char* routine)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL)
        verifier::Report(verifier::Rule::IrqlPagedAtDispatch, nullptr, "%s called at IRQL %u (PASSIVE_LEVEL only)",
                         routine, (unsigned)irql);
}

// ----- Paths -----

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix)
{
    return s.size() >= prefix.size() && NamesEqual(s.substr(0, prefix.size()), prefix);
}

// Checks one name: what NTFS refuses, and what would step outside the folder it is in.
NTSTATUS CheckComponent(std::u16string_view name)
{
    // The walk hands names to openat(), where ".." would climb to the parent folder. Refusing it
    // here, before any host call, is what keeps the walk below the root.
    if (name == u"." || name == u"..")
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (name.size() > kMaxComponentChars)
        return STATUS_OBJECT_NAME_INVALID;
    for (char16_t c : name)
    {
        // A backslash cannot occur in a name, since SplitNames() cuts there, but a slash can. The
        // host would read "a/b" as two levels, and only the first would get the per-level link
        // check.
        if (c == u'/')
            return STATUS_OBJECT_PATH_SYNTAX_BAD; // the host's separator
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*')
            return STATUS_OBJECT_NAME_INVALID;
    }
    return STATUS_SUCCESS;
}

// Splits what follows the volume into names; a trailing backslash asks for a folder.
NTSTATUS SplitNames(std::u16string_view rest, std::vector<std::u16string>& names, bool* mustBeFolder)
{
    *mustBeFolder = false;
    if (rest.empty())
        return STATUS_SUCCESS;
    size_t start = 0;
    // The test is <= so that a trailing backslash gets one more pass. For "a\b\" the names start
    // at 0 and 2, then start is 4, equal to the size, and the empty name found there sets
    // mustBeFolder.
    while (start <= rest.size())
    {
        // find() gives npos for the last name, and min() turns that into the end of the string.
        size_t end = std::min(rest.find(u'\\', start), rest.size());
        std::u16string_view name = rest.substr(start, end - start);
        if (name.empty())
        {
            // An empty name is accepted only at the very end and after at least one name. A
            // doubled backslash as in "a\\b" reaches the return below with end still inside the
            // string.
            if (end == rest.size() && !names.empty())
            {
                *mustBeFolder = true;
                break;
            }
            return STATUS_OBJECT_NAME_INVALID;
        }
        NTSTATUS status = CheckComponent(name);
        if (!NT_SUCCESS(status))
            return status;
        // Names are appended, not assigned: ParseNtPath() may already have put the base folder or
        // the relative root's components in the list.
        names.emplace_back(name);
        start = end + 1;
    }
    return STATUS_SUCCESS;
}

// The names below the volume root an NT path stands for.
NTSTATUS ParseNtPath(std::u16string_view path, const SandboxFile* relativeTo, std::vector<std::u16string>& names,
                     bool* mustBeFolder)
{
    names.clear();
    // A relative open starts from the stored components of the folder and walks down from the
    // volume root again, rather than from the folder's descriptor. Every level therefore gets the
    // same checks as in an absolute open.
    if (relativeTo)
    {
        if (!relativeTo->directory)
            return STATUS_INVALID_PARAMETER;
        // A name relative to a handle must not begin with a backslash. An empty one is fine and
        // names the folder itself.
        if (!path.empty() && path[0] == u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        names = relativeTo->components;
        return SplitNames(path, names, mustBeFolder);
    }
    if (path.empty() || path[0] != u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD; // relative, or a host path
    for (auto prefix : kDosPrefixes)
    {
        if (!StartsWithNoCase(path, prefix))
            continue;
        std::u16string_view rest = path.substr(prefix.size());
        if (rest.size() < 2 || rest[1] != u':')
            return STATUS_OBJECT_PATH_NOT_FOUND; // not a drive (UNC, devices): nothing here
        if (sim::registry::CompareNames(rest.substr(0, 1), std::u16string_view(&kDrive, 1)) != 0)
            return STATUS_OBJECT_PATH_NOT_FOUND; // the machine has one volume
        rest.remove_prefix(2);
        if (rest.empty())
            return STATUS_ACCESS_DENIED; // the volume itself, not a file on it
        if (rest[0] != u'\\')
            return STATUS_OBJECT_NAME_INVALID;
        return SplitNames(rest.substr(1), names, mustBeFolder);
    }
    struct Alias {
        std::u16string_view prefix;
        std::u16string_view base; // the folder on the volume it stands for
    };
    for (const Alias& alias : {Alias{u"\\SystemRoot", kSystemRootFolder}, Alias{kVolumeDevice, u""}})
    {
        std::u16string_view p = alias.prefix, base = alias.base;
        // The character after the prefix must be a backslash or the end of the path, otherwise
        // "\SystemRootX\a" would be taken for the alias.
        if (!StartsWithNoCase(path, p) || (path.size() > p.size() && path[p.size()] != u'\\'))
            continue;
        if (!base.empty())
            names.emplace_back(base);
        // Covers the bare alias with or without a trailing backslash. "\SystemRoot" succeeds with
        // the one name Windows. "\Device\HarddiskVolume1" is the volume itself and is denied,
        // while the same path with a trailing backslash is its root folder.
        if (path.size() <= p.size() + 1)
            return base.empty() && path.size() == p.size() ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
        return SplitNames(path.substr(p.size() + 1), names, mustBeFolder);
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

// The entry of a folder whose name matches, preferring the exact spelling; else the name as given.
std::string HostName(int folder, const std::u16string& name)
{
    // The direct lookup comes first: it saves scanning the folder, and when two entries differ
    // only in spelling it picks the one the caller wrote.
    std::string exact = Narrow(name);
    struct stat st;
    if (fstatat(folder, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return exact;
    // fdopendir() takes over the descriptor it is given and closedir() closes it, so the scan
    // works on a duplicate and the caller's folder stays open.
    int copy = dup(folder);
    if (copy < 0)
        return exact;
    DIR* dir = fdopendir(copy);
    if (!dir)
    {
        // fdopendir() leaves the descriptor with the caller when it fails, so it has to be closed
        // here.
        close(copy);
        return exact;
    }
    // A duplicated descriptor shares its read offset with the original, so the scan must not rely
    // on starting at the first entry.
    rewinddir(dir);
    std::vector<std::string> matches;
    while (struct dirent* entry = readdir(dir))
        if (NamesEqual(Widen(entry->d_name), name))
            matches.emplace_back(entry->d_name);
    closedir(dir);
    // Returning the given name lets one function serve both uses: an open then fails with "not
    // found", and a create makes the file in the caller's spelling.
    if (matches.empty())
        return exact;
    // readdir() order depends on the host file system. Sorting by bytes makes the choice
    // repeatable: of A.txt and a.TXT, it is A.txt each time.
    std::sort(matches.begin(), matches.end());
    return matches.front();
}

// An NT path walked on the host: the open parent folder and the last name as found there.
struct Resolved {
    // Set only when Resolve() succeeds. On failure it stays -1, as Resolve() has already closed
    // the folders it opened.
    int parent = -1; // the caller closes it
    std::string name; // empty: the path is the volume root itself
    std::vector<std::u16string> components;
    std::filesystem::path hostPath;
    bool mustBeFolder = false;
};

// Walks all names but the last, holding one open folder at a time, and leaves the last unchecked:
// it may be missing or be a link, and each caller decides what that means. Working from an open
// parent means that renaming a folder higher up cannot redirect the caller's later *at() calls.
NTSTATUS Resolve(const std::filesystem::path& root, std::u16string_view path, const SandboxFile* relativeTo,
                 Resolved* out)
{
    std::vector<std::u16string> names;
    NTSTATUS status = ParseNtPath(path, relativeTo, names, &out->mustBeFolder);
    if (!NT_SUCCESS(status))
        return status;
    if (root.empty())
        return STATUS_DEVICE_NOT_READY;
    // The root is opened without O_NOFOLLOW, so a configured root may itself be a symbolic link.
    // The ban on links applies to the levels below it.
    int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return STATUS_DEVICE_NOT_READY;
    out->hostPath = root;
    // Written as i + 1 < size() because size() - 1 would wrap around to a huge value for the empty
    // list that the volume root gives.
    for (size_t i = 0; i + 1 < names.size(); ++i)
    {
        std::string host = HostName(folder, names[i]);
        struct stat st;
        status = STATUS_SUCCESS;
        if (fstatat(folder, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            status = STATUS_OBJECT_PATH_NOT_FOUND;
        else if (S_ISLNK(st.st_mode))
            status = STATUS_ACCESS_DENIED;
        else if (!S_ISDIR(st.st_mode))
            status = STATUS_OBJECT_PATH_NOT_FOUND;
        // O_NOFOLLOW repeats the link check at the moment of opening: another host process could
        // swap the folder for a link after the fstatat() above.
        int next = NT_SUCCESS(status) ? openat(folder, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (NT_SUCCESS(status) && next < 0)
            status = errno == ELOOP ? STATUS_ACCESS_DENIED : STATUS_OBJECT_PATH_NOT_FOUND;
        // The old folder is closed on success and failure alike, after errno has been read. On
        // failure next is -1, so nothing else remains open.
        close(folder);
        if (!NT_SUCCESS(status))
            return status;
        folder = next;
        // The spelling found on the host is stored, not the caller's. Different spellings of one
        // existing path thus give the same hostPath, which is the key of the security map.
        out->components.push_back(Widen(host));
        out->hostPath /= host;
    }
    if (!names.empty())
    {
        out->name = HostName(folder, names.back());
        out->components.push_back(Widen(out->name));
        out->hostPath /= out->name;
    }
    // Ownership of the descriptor passes to the caller here. For the volume root it is the root
    // folder itself and name stays empty.
    out->parent = folder;
    return STATUS_SUCCESS;
}

// Declared early because CurrentRoot() needs it; the definition sits next to the boot and shutdown
// code whose fields it depends on.
const std::filesystem::path& RootLocked(State& state);

// Returns a copy, since the reference from RootLocked() is only good while the lock is held. The
// first call after boot creates the folder.
std::filesystem::path CurrentRoot()
{
    auto& state = TheState();
    std::lock_guard guard(state.lock);
    return RootLocked(state);
}

// ----- Share access -----

struct Uses {
    bool read, write, remove;
};
// Execution counts as reading and appending as writing, so a file opened only for FILE_EXECUTE
// still conflicts with an opener that does not share reading.
Uses UsesOf(ACCESS_MASK access)
{
    return Uses{(access & (FILE_READ_DATA | FILE_EXECUTE)) != 0, (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0,
                (access & DELETE) != 0};
}

// Whether a new open fits with every open of the same file. State lock held.
bool SharesLocked(State& state, dev_t device, ino_t inode, ACCESS_MASK access, ULONG share)
{
    // The test runs both ways. If a file is open for reading with FILE_SHARE_READ, a new open for
    // writing fails because the first does not share writing. If the first has write access and
    // shares everything, a new reader offering only FILE_SHARE_READ fails because it does not
    // tolerate the existing writer.
    Uses want = UsesOf(access);
    if (!want.read && !want.write && !want.remove)
        return true; // attribute-only opens take no part in sharing
    for (const SandboxFile* other : state.open)
    {
        if (other->device != device || other->inode != inode)
            continue;
        Uses have = UsesOf(other->access);
        // Opens that only touch attributes stay in the list for OpenFiles() but block nobody.
        if (!have.read && !have.write && !have.remove)
            continue;
        if ((want.read && !(other->share & FILE_SHARE_READ)) || (want.write && !(other->share & FILE_SHARE_WRITE)) ||
            (want.remove && !(other->share & FILE_SHARE_DELETE)) || (have.read && !(share & FILE_SHARE_READ)) ||
            (have.write && !(share & FILE_SHARE_WRITE)) || (have.remove && !(share & FILE_SHARE_DELETE)))
            return false;
    }
    return true;
}

// ----- File objects -----

void DeleteSandboxFile(PVOID body)
{
    // Runs when the last reference goes, which can be later than the closing of the handle if a
    // call is still using the file. It also runs for objects whose open failed, for which the
    // erase below finds nothing.
    auto* file = static_cast<SandboxFile*>(body);
    {
        auto& state = TheState();
        std::lock_guard guard(state.lock);
        state.open.erase(std::remove(state.open.begin(), state.open.end(), file), state.open.end());
        // The name is removed under the state lock, in the same step as the list entry, so a
        // concurrent create sees either the open file or no file. Removal errors are ignored, for
        // example for a folder that still has entries.
        if (file->fd >= 0 && ((file->options & FILE_DELETE_ON_CLOSE) || file->unlinkOnDelete))
        {
            std::error_code ignored;
            std::filesystem::remove(file->hostPath, ignored);
        }
    }
    if (file->fd >= 0)
        close(file->fd);
    // The object manager supplied raw memory and CreateCore() built the object in it with
    // placement new, so the destructor is called by hand and the memory is left to the object
    // manager.
    file->~SandboxFile();
}

// The file behind a handle, referenced; the caller dereferences it.
NTSTATUS ReferenceFile(HANDLE handle, SandboxFile** file)
{
    PVOID body = nullptr;
    // Asks for no specific access. Each Zw routine tests file->access itself, because the rights
    // it needs depend on the operation.
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, &g_sandboxFileType, KernelMode, &body, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    *file = static_cast<SandboxFile*>(body);
    return STATUS_SUCCESS;
}

// Keeps the file alive for the length of a call even if another thread closes the handle
// meanwhile. Declare it before any guard on file->lock: destruction runs in reverse, so the mutex
// is unlocked before the object that holds it can go away.
class FileReference {
public:
    FileReference() = default;
    FileReference(const FileReference&) = delete;
    FileReference& operator=(const FileReference&) = delete;
    ~FileReference()
    {
        if (file_)
            ObDereferenceObject(file_);
    }
    // On failure file_ stays null, so the destructor does nothing and the object must not be
    // dereferenced. Call it once per instance, as a second call would overwrite the first
    // reference.
    NTSTATUS Take(HANDLE handle) { return ReferenceFile(handle, &file_); }
    SandboxFile* operator->() const { return file_; }
    SandboxFile& operator*() const { return *file_; }

private:
    SandboxFile* file_ = nullptr;
};

// The event a caller passed to a read or write: cleared at the start, set once the I/O is done.
class CallerEvent {
public:
    explicit CallerEvent(HANDLE handle)
    {
        // A null handle, or one that is not an event with modify access, leaves event_ null. The
        // I/O then goes ahead without signalling.
        if (handle && NT_SUCCESS(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode,
                                                           &event_, nullptr)))
            KeClearEvent(static_cast<PKEVENT>(event_));
        else
            event_ = nullptr;
    }
    CallerEvent(const CallerEvent&) = delete;
    CallerEvent& operator=(const CallerEvent&) = delete;
    ~CallerEvent()
    {
        if (!event_)
            return;
        // Runs on each way out of the routine, errors included, so a waiter is released in those
        // cases too. The return value is computed before destructors run, so the status block is
        // filled in by the time the event is set.
        KeSetEvent(static_cast<PKEVENT>(event_), IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(event_);
    }

private:
    PVOID event_ = nullptr;
};

// Fills in the status block and hands the status back so that a caller can finish in one return
// statement. The block must not be null; the entry points check that first.
NTSTATUS Complete(PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information)
{
    iosb->Status = status;
    iosb->Information = information;
    return status;
}

// Checks the disposition and the other opens of the file, then opens (or creates) it on the host
// and fills in the object, which then counts among the open files.
NTSTATUS OpenLocked(const Resolved& where, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                    SandboxFile* file, ULONG_PTR* information)
{
    // Order matters in this function: existence and type are settled first, then sharing, and only
    // then is the host touched. A refused open has therefore neither created nor emptied anything.
    auto& state = TheState();
    std::lock_guard guard(state.lock); // share checks and the open itself are one step
    bool wantFolder = (options & FILE_DIRECTORY_FILE) != 0;
    struct stat st;
    // With an empty name the parent is the volume root itself, so the descriptor is examined
    // directly.
    bool exists = where.name.empty() ? fstat(where.parent, &st) == 0
                                     : fstatat(where.parent, where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode))
        return STATUS_ACCESS_DENIED;
    bool isFolder = exists && S_ISDIR(st.st_mode);
    if (!exists && (disposition == FILE_OPEN || disposition == FILE_OVERWRITE))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (exists && disposition == FILE_CREATE)
        return STATUS_OBJECT_NAME_COLLISION;
    if (exists && isFolder && (options & FILE_NON_DIRECTORY_FILE))
        return STATUS_FILE_IS_A_DIRECTORY;
    if (exists && !isFolder && wantFolder)
        return STATUS_NOT_A_DIRECTORY;
    if (!isFolder && !wantFolder && where.mustBeFolder)
        return STATUS_OBJECT_NAME_INVALID; // a trailing backslash names a folder
    if (exists && isFolder && disposition != FILE_OPEN && disposition != FILE_OPEN_IF)
        return STATUS_FILE_IS_A_DIRECTORY; // a folder cannot be superseded or overwritten
    if (exists && !SharesLocked(state, st.st_dev, st.st_ino, access, share))
        return STATUS_SHARING_VIOLATION;

    // From here st describes the file only if it existed. For a new one the caller's options
    // decide the type, and st is filled again once the file is open.
    bool folder = exists ? isFolder : wantFolder;
    int fd;
    if (folder)
    {
        if (!exists && mkdirat(where.parent, where.name.c_str(), kFolderMode) != 0)
            return FromErrno(errno);
        *information = exists ? FILE_OPENED : FILE_CREATED;
        // The object needs a descriptor of its own, since CreateCore() closes the parent. The
        // volume root has no name to open and is duplicated instead.
        fd = where.name.empty() ? dup(where.parent)
                                : openat(where.parent, where.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    else
    {
        // FILE_OPEN_IF on an existing file leaves the contents alone; only the supersede and
        // overwrite dispositions empty it.
        bool truncate = exists && (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                                   disposition == FILE_OVERWRITE_IF);
        // Emptying a file under other opens needs them to share writing.
        if (truncate && !SharesLocked(state, st.st_dev, st.st_ino, access | FILE_WRITE_DATA, share))
            return STATUS_SHARING_VIOLATION;
        // O_TRUNC needs a writable descriptor, so overwriting through a read-only handle still
        // opens the host file O_RDWR. The handle gains nothing by it, because ZwWriteFile() checks
        // file->access.
        int flags = O_NOFOLLOW | O_CLOEXEC | ((UsesOf(access).write || truncate) ? O_RDWR : O_RDONLY);
        // The state lock does not hold off other host processes. With O_EXCL, a file that one of
        // them creates after the check above gives EEXIST, reported as a name collision, rather
        // than being opened as if it were new.
        flags |= !exists ? (O_CREAT | O_EXCL) : truncate ? O_TRUNC : 0;
        fd = openat(where.parent, where.name.c_str(), flags, kFileMode);
        *information = !exists ? FILE_CREATED
                       : !truncate ? FILE_OPENED
                       : disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED
                                                       : FILE_OVERWRITTEN;
    }
    if (fd < 0)
        return FromErrno(errno);
    // Needed for new files, whose device and inode are known only now. Later share checks compare
    // against these values.
    if (fstat(fd, &st) != 0)
    {
        int error = errno;
        close(fd);
        return FromErrno(error);
    }
    file->fd = fd;
    file->directory = folder;
    file->access = access;
    file->share = share;
    file->options = options;
    file->device = st.st_dev;
    file->inode = st.st_ino;
    file->hostPath = where.hostPath;
    file->components = where.components;
    // The last step, so an open that failed earlier leaves no entry. The list holds plain
    // pointers, and DeleteSandboxFile() takes them out.
    state.open.push_back(file);
    return STATUS_SUCCESS;
}

// FileAttributes are not kept: the host has no such attributes.
NTSTATUS CreateCore(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions)
{
    // These failures return without going through Complete(), as the status block may be the
    // missing argument. From the failure injection onward, errors are also written to it.
    if (!FileHandle || !ObjectAttributes || !IoStatusBlock || ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    ACCESS_MASK access = MapFileAccess(DesiredAccess);
    bool wantFolder = (CreateOptions & FILE_DIRECTORY_FILE) != 0;
    // Combinations that cannot be honoured are refused before any lock or host call. Tests are
    // made on the mapped access, so GENERIC_ALL satisfies both the SYNCHRONIZE and the DELETE
    // requirement. A folder can only be created or opened, not overwritten.
    if (CreateDisposition > FILE_MAXIMUM_DISPOSITION || (ShareAccess & ~FILE_SHARE_VALID_FLAGS) ||
        (CreateOptions & ~FILE_VALID_OPTION_FLAGS) || (wantFolder && (CreateOptions & FILE_NON_DIRECTORY_FILE)) ||
        (wantFolder && CreateDisposition != FILE_CREATE && CreateDisposition != FILE_OPEN &&
         CreateDisposition != FILE_OPEN_IF) ||
        (IsSynchronous(CreateOptions) && !(access & SYNCHRONIZE)) ||
        ((CreateOptions & FILE_SYNCHRONOUS_IO_ALERT) && (CreateOptions & FILE_SYNCHRONOUS_IO_NONALERT)) ||
        ((CreateOptions & FILE_DELETE_ON_CLOSE) && !(access & DELETE)))
        return STATUS_INVALID_PARAMETER;

    std::u16string_view name;
    if (const UNICODE_STRING* u = ObjectAttributes->ObjectName)
    {
        // Length is in bytes, so an odd value would cut a character in half. A null buffer is
        // accepted with length 0, which together with RootDirectory reopens that folder.
        if ((u->Length & 1) || (u->Length && !u->Buffer))
            return STATUS_OBJECT_NAME_INVALID;
        name = std::u16string_view(u->Buffer, u->Length / sizeof(WCHAR));
    }
    FileReference relative;
    std::u16string ntPath(name);
    if (ObjectAttributes->RootDirectory)
    {
        NTSTATUS status = relative.Take(ObjectAttributes->RootDirectory);
        if (!NT_SUCCESS(status))
            return status;
        // Joined for the hook and for OpenFiles() only. Resolution below uses the bare name and
        // the folder's components, so this text has no influence on which file is opened.
        ntPath = relative->ntPath + (relative->ntPath.ends_with(u'\\') ? u"" : u"\\") + ntPath;
    }

    // Failure injection comes before anything is touched.
    auto& state = TheState();
    // Copied so that it can be called without the state lock. A hook that calls OpenFiles() or
    // HostPath() would otherwise deadlock on it.
    CreateHook hook;
    {
        std::lock_guard guard(state.lock);
        if (state.failCount)
        {
            // Only creates that got past the argument checks use up the count. After
            // FailNextCreates(2, s) the next two such calls return s without reaching the hook,
            // and the third proceeds as usual.
            --state.failCount;
            return Complete(IoStatusBlock, state.failStatus, 0);
        }
        hook = state.hook;
    }
    if (hook)
    {
        // The hook sees the joined path and the mapped access. A success status means "carry on",
        // so it can refuse an open but not replace it.
        NTSTATUS status = hook(ntPath, access, CreateDisposition, CreateOptions);
        if (!NT_SUCCESS(status))
            return Complete(IoStatusBlock, status, 0);
    }

    // A descriptor for a created file must be a valid self-relative one.
    std::vector<UCHAR> security;
    if (ObjectAttributes->SecurityDescriptor != nullptr)
    {
        auto* header = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(ObjectAttributes->SecurityDescriptor);
        // An absolute descriptor holds pointers rather than one block of bytes and could not be
        // copied as such. It gets length 0 here and is refused by the next test.
        ULONG length = (header->Control & SE_SELF_RELATIVE) ? RtlLengthSecurityDescriptor(header) : 0;
        if (length == 0 || !RtlValidRelativeSecurityDescriptor(header, length, DACL_SECURITY_INFORMATION))
            return Complete(IoStatusBlock, STATUS_INVALID_SECURITY_DESCR, 0);
        const UCHAR* bytes = static_cast<const UCHAR*>(ObjectAttributes->SecurityDescriptor);
        security.assign(bytes, bytes + length);
    }

    Resolved where;
    NTSTATUS status =
        Resolve(CurrentRoot(), name, ObjectAttributes->RootDirectory ? &*relative : nullptr, &where);
    if (!NT_SUCCESS(status))
        return Complete(IoStatusBlock, status, 0);
    // Closes the parent on every return below. It is created only after Resolve() has succeeded,
    // when there is a descriptor to close.
    struct ParentCloser {
        int fd;
        ~ParentCloser() { close(fd); }
    } closer{where.parent};

    // The object first, so that no object manager call happens under the state lock.
    PVOID body = ob::CreateObject(&g_sandboxFileType, sizeof(SandboxFile), DeleteSandboxFile);
    if (!body)
        return Complete(IoStatusBlock, STATUS_INSUFFICIENT_RESOURCES, 0);
    auto* file = new (body) SandboxFile;
    file->ntPath = ntPath;
    // Tells the steps below whether this call made the file: only then is a failed handle
    // insertion undone and the security descriptor recorded.
    ULONG_PTR information = FILE_OPENED;
    status = OpenLocked(where, access, ShareAccess, CreateDisposition, CreateOptions, file, &information);
    if (NT_SUCCESS(status))
    {
        // The file is already on the host and in the open list at this point. If no handle can be
        // made, dropping the reference below runs DeleteSandboxFile(), which takes both back.
        status = ob::InsertHandle(body, access, FileHandle);
        if (!NT_SUCCESS(status) && information == FILE_CREATED)
            file->unlinkOnDelete = true; // undo the creation when the object goes
    }
    if (NT_SUCCESS(status) && information == FILE_CREATED && !security.empty())
    {
        std::lock_guard guard(state.lock);
        state.security[where.hostPath.string()] = std::move(security);
    }
    // Must stay outside any scope that holds the state lock: on failure this is the last
    // reference, and DeleteSandboxFile() locks the same non-recursive mutex.
    ObDereferenceObject(body); // on success the handle holds the object
    if (!NT_SUCCESS(status))
        return Complete(IoStatusBlock, status, status == STATUS_OBJECT_NAME_NOT_FOUND ? FILE_DOES_NOT_EXIST
                                                   : status == STATUS_OBJECT_NAME_COLLISION ? FILE_EXISTS
                                                                                            : 0);
    return Complete(IoStatusBlock, STATUS_SUCCESS, information);
}

// Where a read or write on the handle happens, from ByteOffset and the handle's mode.
NTSTATUS ChooseOffset(const SandboxFile& file, PLARGE_INTEGER byteOffset, bool write, LONGLONG* offset)
{
    // A handle with append but not write access writes at the end whatever offset is given, except
    // that an invalid negative offset is still refused. With both rights the offset counts.
    bool appendOnly = write && (file.access & FILE_APPEND_DATA) && !(file.access & FILE_WRITE_DATA);
    bool toEnd = appendOnly;
    bool useCurrent = byteOffset == nullptr;
    // The special values are 64-bit negatives, so they must be recognised before the general test
    // for negative offsets. The end-of-file value means something only for writes; a read that
    // passes it fails as negative.
    if (byteOffset && byteOffset->HighPart == -1 && byteOffset->LowPart == FILE_WRITE_TO_END_OF_FILE && write)
        toEnd = true;
    else if (byteOffset && byteOffset->HighPart == -1 && byteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION)
        useCurrent = true;
    else if (byteOffset && byteOffset->QuadPart < 0)
        return STATUS_INVALID_PARAMETER;
    // Tested before useCurrent, so an append-only handle can write with a null offset even if it
    // is asynchronous. For a file of 100 bytes the write starts at 100.
    if (toEnd)
    {
        struct stat st;
        if (fstat(file.fd, &st) != 0)
            return FromErrno(errno);
        *offset = st.st_size;
        return STATUS_SUCCESS;
    }
    if (useCurrent)
    {
        if (!IsSynchronous(file.options))
            return STATUS_INVALID_PARAMETER; // an asynchronous handle keeps no position
        *offset = file.position;
        return STATUS_SUCCESS;
    }
    *offset = byteOffset->QuadPart;
    return STATUS_SUCCESS;
}

// The volume folder, made on first use so that kernels which never touch a file (and processes
// that end without a teardown) leave nothing behind. State lock held.
const std::filesystem::path& RootLocked(State& state)
{
    // Returning the empty root while not running is what makes path calls before boot or after
    // shutdown fail with STATUS_DEVICE_NOT_READY, without creating a folder.
    if (!state.root.empty() || !state.running)
        return state.root;
    state.temporary = state.configuredRoot.empty();
    std::error_code error;
    if (state.temporary)
    {
        std::string pattern = (std::filesystem::temp_directory_path(error) / "sorv-volume-XXXXXX").string();
        // mkdtemp() replaces the X characters in place, which is why it gets the string's own
        // buffer and why the result is read back from pattern.
        if (mkdtemp(pattern.data()))
            state.root = pattern;
    }
    else
        state.root = state.configuredRoot;
    if (!state.root.empty())
        std::filesystem::create_directories(state.root / Narrow(kSystemRootFolder) / "System32", error);
    if (state.root.empty() || error)
    {
        verifier::Report(verifier::Rule::BugCheck, nullptr, "files: cannot prepare the sandbox folder %s",
                         state.root.string().c_str());
        // Leaves the root unset, so the next use tries again from the start.
        state.root.clear();
    }
    return state.root;
}

// Only marks the area as running. Clearing the root makes the first use pick up the configured
// folder as it is then.
void BootFiles(const KernelConfig&)
{
    auto& state = TheState();
    std::lock_guard guard(state.lock);
    state.running = true;
    state.root.clear();
}

void ShutdownFiles()
{
    auto& state = TheState();
    std::lock_guard guard(state.lock);
    // From here RootLocked() no longer prepares a folder, so a late path call cannot bring back
    // the one being removed.
    state.running = false;
    if (state.temporary && !state.keep && !state.root.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(state.root, ignored);
    }
    state.root.clear();
    state.hook = nullptr;
    state.failCount = 0;
}

// Registration happens through this object's constructor. The order value places the area one step
// after order::Io.
SubsystemHook g_filesHook(order::Io + 1, "files", BootFiles, ShutdownFiles);

} // namespace

// ---------------------------------------------------------------------------------------------
// Machine-side API
// ---------------------------------------------------------------------------------------------

void SetSandboxRoot(const std::filesystem::path& root)
{
    // Takes effect the next time a root is prepared. A root already in use stays until shutdown,
    // so set this before the first file access of a run.
    auto& state = TheState();
    std::lock_guard guard(state.lock);
    state.configuredRoot = root;
}

// Matters only for a temporary root, and is read at shutdown, so it can be set at any moment
// before then.
void KeepSandbox(bool keep)
{
    auto& state = TheState();
    std::lock_guard guard(state.lock);
    state.keep = keep;
}

std::filesystem::path SandboxRoot() { return CurrentRoot(); }

// The last name need not exist: the result is then the path a create would use. The folders above
// it must exist.
NTSTATUS HostPath(std::u16string_view ntPath, std::filesystem::path* hostPath)
{
    Resolved where;
    NTSTATUS status = Resolve(CurrentRoot(), ntPath, nullptr, &where);
    if (!NT_SUCCESS(status))
        return status;
    struct stat st;
    // Resolve() checks only the levels above the last name for links, so the final one is tested
    // here before its path is handed out.
    bool link = !where.name.empty() && fstatat(where.parent, where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
    close(where.parent);
    if (link)
        return STATUS_ACCESS_DENIED;
    *hostPath = where.hostPath;
    return STATUS_SUCCESS;
}

std::optional<std::vector<UCHAR>> ReadHostFile(std::u16string_view ntPath)
{
    Resolved where;
    if (!NT_SUCCESS(Resolve(CurrentRoot(), ntPath, nullptr, &where)))
        return std::nullopt;
    // The volume root has no name to open and counts as unreadable. Other folders open
    // successfully but fail in read(), so they give nullopt as well.
    int fd = where.name.empty() ? -1 : openat(where.parent, where.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(where.parent);
    if (fd < 0)
        return std::nullopt;
    std::vector<UCHAR> bytes;
    UCHAR chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    close(fd);
    // Bytes gathered before an error are discarded. An empty file gives an empty vector, which is
    // different from nullopt.
    if (n < 0)
        return std::nullopt;
    return bytes;
}

std::optional<std::vector<UCHAR>> FileSecurity(std::u16string_view ntPath)
{
    Resolved where;
    if (!NT_SUCCESS(Resolve(CurrentRoot(), ntPath, nullptr, &where)))
        return std::nullopt;
    close(where.parent);
    auto& state = TheState();
    std::lock_guard guard(state.lock);
    // The lookup uses the spelling found on the host, so a path in another spelling finds the same
    // record. There is one only if a create supplied a descriptor.
    auto it = state.security.find(where.hostPath.string());
    if (it == state.security.end())
        return std::nullopt;
    return it->second;
}

// Writes directly on the host, bypassing share checks, the create hook and failure injection, so
// tests can set up files whatever those are set to.
NTSTATUS WriteHostFile(std::u16string_view ntPath, const std::vector<UCHAR>& bytes)
{
    // Make the folders on the way first, one resolved level at a time.
    std::vector<std::u16string> names;
    bool mustBeFolder;
    NTSTATUS status = ParseNtPath(ntPath, nullptr, names, &mustBeFolder);
    if (!NT_SUCCESS(status))
        return status;
    if (names.empty() || mustBeFolder)
        return STATUS_OBJECT_NAME_INVALID;
    auto root = CurrentRoot();
    std::u16string prefix = u"\\??\\C:";
    for (size_t i = 0; i + 1 < names.size(); ++i)
    {
        prefix += u"\\" + names[i];
        Resolved where;
        // Resolving again at each level sends the folder made in the previous pass through the
        // link and type checks before anything is created inside it.
        status = Resolve(root, prefix, nullptr, &where);
        if (!NT_SUCCESS(status))
            return status;
        int made = mkdirat(where.parent, where.name.c_str(), kFolderMode);
        int error = errno;
        close(where.parent);
        // An existing entry is fine. If it is a plain file or a link instead of a folder, the next
        // Resolve() refuses to walk through it.
        if (made != 0 && error != EEXIST)
            return FromErrno(error);
    }
    Resolved where;
    status = Resolve(root, prefix + u"\\" + names.back(), nullptr, &where);
    if (!NT_SUCCESS(status))
        return status;
    int fd = openat(where.parent, where.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    int error = errno;
    close(where.parent);
    if (fd < 0)
        return FromErrno(error);
    size_t done = 0;
    while (done < bytes.size())
    {
        // write() may accept only part of the data, so the loop continues from the first byte not
        // yet written.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
        {
            error = errno;
            close(fd);
            return FromErrno(error);
        }
        done += (size_t)n;
    }
    close(fd);
    return STATUS_SUCCESS;
}

// An empty hook switches the mechanism off. A create that has already copied the old hook may
// still call it after this returns.
void SetCreateHook(CreateHook hook)
{
    auto& state = TheState();
    std::lock_guard guard(state.lock);
    state.hook = std::move(hook);
}

// Replaces whatever count was left, so a count of 0 cancels pending failures.
void FailNextCreates(ULONG count, NTSTATUS status)
{
    auto& state = TheState();
    std::lock_guard guard(state.lock);
    state.failCount = count;
    state.failStatus = status;
}

std::vector<OpenFile> OpenFiles()
{
    auto& state = TheState();
    std::lock_guard guard(state.lock);
    std::vector<OpenFile> files;
    for (SandboxFile* f : state.open)
    {
        // The position changes under the file's own lock, so that is taken as well. The pointers
        // stay valid because DeleteSandboxFile() needs the state lock, held here, to go ahead.
        std::lock_guard fileGuard(f->lock);
        files.push_back(OpenFile{f->ntPath, f->hostPath, f->access, f->share, f->options, f->position});
    }
    return files;
}

} // namespace sim::files

// ---------------------------------------------------------------------------------------------
// The Zw file routines
// ---------------------------------------------------------------------------------------------

using namespace sim::files;

NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                            PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                            ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                            ULONG EaLength)
{
    CheckPassive("ZwCreateFile");
    UNREFERENCED_PARAMETER(AllocationSize); // files grow as they are written
    UNREFERENCED_PARAMETER(EaBuffer);
    UNREFERENCED_PARAMETER(EaLength);
    UNREFERENCED_PARAMETER(FileAttributes);
    return CreateCore(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, CreateDisposition,
                      CreateOptions);
}

NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                          PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions)
{
    CheckPassive("ZwOpenFile");
    // FILE_OPEN makes this the variant that cannot create: a missing file gives
    // STATUS_OBJECT_NAME_NOT_FOUND.
    return CreateCore(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, FILE_OPEN, OpenOptions);
}

NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                          PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                          PULONG Key)
{
    CheckPassive("ZwReadFile");
    UNREFERENCED_PARAMETER(ApcRoutine); // completion is synchronous: there is nothing to queue
    UNREFERENCED_PARAMETER(ApcContext);
    UNREFERENCED_PARAMETER(Key);
    if (!IoStatusBlock || (Length && !Buffer))
        return STATUS_INVALID_PARAMETER;
    FileReference file;
    NTSTATUS status = file.Take(FileHandle);
    if (!NT_SUCCESS(status))
        return status;
    if (!(file->access & FILE_READ_DATA))
        return STATUS_ACCESS_DENIED;
    if (file->directory)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Built after the argument and access checks, so a call refused there leaves the event as it
    // was. It stands before the guard so that the file is unlocked before the event wakes a
    // waiter.
    CallerEvent event(Event);
    std::lock_guard guard(file->lock);
    LONGLONG offset;
    status = ChooseOffset(*file, ByteOffset, false, &offset);
    if (!NT_SUCCESS(status))
        return Complete(IoStatusBlock, status, 0);
    // Comes after the offset check, so a bad offset still fails. Without this test a zero-length
    // read would end as STATUS_END_OF_FILE below.
    if (Length == 0)
        return Complete(IoStatusBlock, STATUS_SUCCESS, 0);
    size_t done = 0;
    while (done < Length)
    {
        // pread() takes the offset explicitly, so the descriptor's own offset plays no part and
        // file->position is the only one kept.
        ssize_t n = pread(file->fd, static_cast<UCHAR*>(Buffer) + done, Length - done, offset + (off_t)done);
        if (n < 0)
            return Complete(IoStatusBlock, FromErrno(errno), done);
        if (n == 0)
            break;
        done += (size_t)n;
    }
    // Only a read that gets nothing reports the end of the file. With a 10-byte file, reading 8
    // bytes at offset 6 succeeds with 4 and moves the position to 10; the next read there returns
    // STATUS_END_OF_FILE.
    if (done == 0)
        return Complete(IoStatusBlock, STATUS_END_OF_FILE, 0);
    // An explicit offset moves the position too, so a following read without one continues after
    // these bytes.
    if (IsSynchronous(file->options))
        file->position = offset + (LONGLONG)done;
    return Complete(IoStatusBlock, STATUS_SUCCESS, done);
}

NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                           PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                           PULONG Key)
{
    CheckPassive("ZwWriteFile");
    UNREFERENCED_PARAMETER(ApcRoutine);
    UNREFERENCED_PARAMETER(ApcContext);
    UNREFERENCED_PARAMETER(Key);
    if (!IoStatusBlock || (Length && !Buffer))
        return STATUS_INVALID_PARAMETER;
    FileReference file;
    NTSTATUS status = file.Take(FileHandle);
    if (!NT_SUCCESS(status))
        return status;
    if (!(file->access & (FILE_WRITE_DATA | FILE_APPEND_DATA)))
        return STATUS_ACCESS_DENIED;
    if (file->directory)
        return STATUS_INVALID_DEVICE_REQUEST;
    CallerEvent event(Event);
    std::lock_guard guard(file->lock);
    LONGLONG offset;
    // For appends the end is looked up under the file lock, so two writes through the same handle
    // cannot pick the same offset.
    status = ChooseOffset(*file, ByteOffset, true, &offset);
    if (!NT_SUCCESS(status))
        return Complete(IoStatusBlock, status, 0);
    size_t done = 0;
    while (done < Length)
    {
        ssize_t n = pwrite(file->fd, static_cast<const UCHAR*>(Buffer) + done, Length - done, offset + (off_t)done);
        if (n <= 0)
        {
            // The bytes written before the failure are in the file, so the position moves past
            // them and their count is returned with the error.
            if (IsSynchronous(file->options))
                file->position = offset + (LONGLONG)done;
            return Complete(IoStatusBlock, n < 0 ? FromErrno(errno) : STATUS_DISK_FULL, done);
        }
        done += (size_t)n;
    }
    if (IsSynchronous(file->options))
        file->position = offset + (LONGLONG)done;
    return Complete(IoStatusBlock, STATUS_SUCCESS, done);
}

NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                      ULONG Length, FILE_INFORMATION_CLASS FileInformationClass)
{
    CheckPassive("ZwQueryInformationFile");
    if (!IoStatusBlock || !FileInformation)
        return STATUS_INVALID_PARAMETER;
    FileReference file;
    NTSTATUS status = file.Take(FileHandle);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard guard(file->lock);
    switch (FileInformationClass)
    {
    case FileStandardInformation: {
        // A buffer that is too small is reported without touching the status block or the buffer.
        if (Length < sizeof(FILE_STANDARD_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        struct stat st;
        if (fstat(file->fd, &st) != 0)
            return Complete(IoStatusBlock, FromErrno(errno), 0);
        FILE_STANDARD_INFORMATION info{};
        info.EndOfFile.QuadPart = file->directory ? 0 : st.st_size;
        // Rounds up to whole units: 0 stays 0, 1 and 4096 both give 4096, and 4097 gives 8192.
        info.AllocationSize.QuadPart = (info.EndOfFile.QuadPart + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
        info.NumberOfLinks = (ULONG)st.st_nlink;
        // Reports the option given at open, since DeleteSandboxFile() acts on that same flag when
        // the object goes.
        info.DeletePending = (file->options & FILE_DELETE_ON_CLOSE) ? TRUE : FALSE;
        info.Directory = file->directory ? TRUE : FALSE;
        memcpy(FileInformation, &info, sizeof(info));
        return Complete(IoStatusBlock, STATUS_SUCCESS, sizeof(info));
    }
    case FilePositionInformation: {
        if (Length < sizeof(FILE_POSITION_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        FILE_POSITION_INFORMATION info;
        info.CurrentByteOffset.QuadPart = file->position;
        // Built locally and copied bytewise, so the caller's buffer need not be aligned for the
        // structure.
        memcpy(FileInformation, &info, sizeof(info));
        return Complete(IoStatusBlock, STATUS_SUCCESS, sizeof(info));
    }
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
}

NTSTATUS NTAPI ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                    ULONG Length, FILE_INFORMATION_CLASS FileInformationClass)
{
    CheckPassive("ZwSetInformationFile");
    if (!IoStatusBlock || !FileInformation)
        return STATUS_INVALID_PARAMETER;
    FileReference file;
    NTSTATUS status = file.Take(FileHandle);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard guard(file->lock);
    switch (FileInformationClass)
    {
    case FilePositionInformation: {
        if (Length < sizeof(FILE_POSITION_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        FILE_POSITION_INFORMATION info;
        memcpy(&info, FileInformation, sizeof(info));
        // Only negative positions are refused. One beyond the end is stored, and a read from there
        // returns STATUS_END_OF_FILE.
        if (info.CurrentByteOffset.QuadPart < 0)
            return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
        file->position = info.CurrentByteOffset.QuadPart;
        return Complete(IoStatusBlock, STATUS_SUCCESS, 0);
    }
    case FileEndOfFileInformation: {
        if (Length < sizeof(FILE_END_OF_FILE_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        // Append access is enough for writing at the end but not for this, since setting the
        // length can discard existing data.
        if (!(file->access & FILE_WRITE_DATA))
            return STATUS_ACCESS_DENIED;
        if (file->directory)
            return STATUS_INVALID_PARAMETER;
        FILE_END_OF_FILE_INFORMATION info;
        memcpy(&info, FileInformation, sizeof(info));
        if (info.EndOfFile.QuadPart < 0)
            return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
        // Cuts the file or extends it with zero bytes. The handle's position is left alone, even
        // if it now lies beyond the end.
        if (ftruncate(file->fd, (off_t)info.EndOfFile.QuadPart) != 0)
            return Complete(IoStatusBlock, FromErrno(errno), 0);
        return Complete(IoStatusBlock, STATUS_SUCCESS, 0);
    }
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
}

NTSTATUS NTAPI ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock)
{
    CheckPassive("ZwFlushBuffersFile");
    if (!IoStatusBlock)
        return STATUS_INVALID_PARAMETER;
    FileReference file;
    NTSTATUS status = file.Take(FileHandle);
    if (!NT_SUCCESS(status))
        return status;
    if (!(file->access & (FILE_WRITE_DATA | FILE_APPEND_DATA)))
        return STATUS_ACCESS_DENIED;
    // Writes go straight to the host file; the sandbox is scratch space, so nothing is forced to disk.
    return Complete(IoStatusBlock, STATUS_SUCCESS, 0);
}

// User-mode I/O: processes with their handle tables, opens of named devices checked against the
// device's security descriptor, and reads, writes and I/O controls built the way the I/O manager
// builds them for an application (buffered, direct or neither), sent with RequestorMode UserMode,
// waited for or left overlapped, cancelled, and finished by copying back what the rules allow.
//
// Every request is a threaded IRP of the I/O manager (so it belongs to its issuing thread and holds
// its file object until it completes); its top completion here copies the buffered output back and
// records the result before the I/O manager frees it and signals the request's event.
#include "iouser.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "io_internal.h"
#include "kernel.h"
#include "pool.h"
#include "verifier.h"

using sim::verifier::DriverScope;
using sim::verifier::Report;
using sim::verifier::Rule;

namespace sim::user {

namespace {

constexpr ULONG kSystemBufferTag = sim::pool::MakeTag("IoUs");
constexpr uintptr_t kFirstHandle = 4;
constexpr uintptr_t kHandleStep = 4;
// Shuts down after the machine's own areas and before the PnP manager removes devices, so every
// handle is closed while its driver is still there.
constexpr int kUserOrder = sim::order::Pnp + 5;

enum class RequestKind { Read, Write, Control, Flush };

const char* KindName(RequestKind kind)
{
    switch (kind)
    {
    case RequestKind::Read:
        return "read";
    case RequestKind::Write:
        return "write";
    case RequestKind::Control:
        return "I/O control";
    case RequestKind::Flush:
        return "flush";
    }
    return "request";
}

// One open: what a handle stands for. The handle's reference on the file object is dropped when
// the handle is closed; the entry itself lives while a handle or a request refers to it.
struct FileEntry {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr; // the named device that was opened (for DO_EXCLUSIVE)
    ACCESS_MASK granted = 0;
    PFILE_OBJECT related = nullptr; // RelatedFileObject, referenced while the entry lives
    // Guarded by g_lock.
    bool handleOpen = true;
    bool counted = true; // counted among the device's user opens
    std::vector<IoRequest::State*> outstanding;

    ~FileEntry()
    {
        if (related != nullptr)
            ObDereferenceObject(related);
    }
};

// Guards request states, file entries' bookkeeping, the user-open counts and the process list.
// Never held while calling a driver or the I/O manager.
std::mutex g_lock;
std::map<PDEVICE_OBJECT, LONG> g_userOpens;
std::unordered_set<Process::State*> g_processes;
Process* g_defaultProcess = nullptr;

// The open's last handle is closed and its last request finished: it no longer counts as an open
// of its device. g_lock held.
void RetireEntryLocked(FileEntry& entry)
{
    if (!entry.counted)
        return;
    entry.counted = false;
    auto it = g_userOpens.find(entry.device);
    if (it != g_userOpens.end() && --it->second <= 0)
        g_userOpens.erase(it);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Requests

struct IoRequest::State : std::enable_shared_from_this<IoRequest::State> {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    bool sent = false; // an IRP went to a driver: the event is set when it finishes
    NTSTATUS dispatchStatus = STATUS_PENDING;

    // Fixed before the IRP is sent; read by the completion.
    RequestKind kind = RequestKind::Read;
    PKTHREAD issuer = nullptr;
    std::shared_ptr<FileEntry> entry;
    PVOID systemBuffer = nullptr;
    PVOID copyBackTo = nullptr; // the caller's output buffer, when output is buffered
    ULONG limit = 0;            // the most Information may be

    // Guarded by g_lock.
    PIRP irp = nullptr;
    bool finished = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<std::thread::id> pinners; // threads inside IoCancelIrp on irp

    State() { KeInitializeEvent(&event, NotificationEvent, FALSE); }
};

namespace {

using RequestState = IoRequest::State;

std::shared_ptr<RequestState> FailedRequest(NTSTATUS status)
{
    auto state = std::make_shared<RequestState>();
    state->finished = true;
    state->status = status;
    state->dispatchStatus = status;
    return state;
}

// The top of a user request's completion, on the completing thread at its IRQL: checks the byte
// count against the caller's buffer, copies buffered output back unless the status is an error,
// frees the system buffer and records the result. The IRP stays allocated until this returns, so
// a canceller still inside IoCancelIrp on it is waited out here.
void UserTopCompletion(PIRP irp, void* context)
{
    RequestState* state = (RequestState*)context;
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    if (information > state->limit)
    {
        if (!NT_ERROR(status))
            Report(Rule::ContractViolation, irp,
                   "user %s IRP %p completed (status 0x%08x) with Information %llu, more than the caller's "
                   "%u-byte buffer",
                   KindName(state->kind), (void*)irp, (unsigned)status, (unsigned long long)information,
                   state->limit);
        information = state->limit;
    }
    if (state->systemBuffer != nullptr)
    {
        if (state->copyBackTo != nullptr && !NT_ERROR(status) && information > 0)
            RtlCopyMemory(state->copyBackTo, state->systemBuffer, information);
        ExFreePoolWithTag(state->systemBuffer, kSystemBufferTag);
        state->systemBuffer = nullptr;
        irp->AssociatedIrp.SystemBuffer = NULL;
    }
    std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(g_lock);
    state->status = status;
    state->information = information;
    state->finished = true;
    state->irp = nullptr;
    FileEntry& entry = *state->entry;
    entry.outstanding.erase(std::remove(entry.outstanding.begin(), entry.outstanding.end(), state),
                            entry.outstanding.end());
    if (!entry.handleOpen && entry.outstanding.empty())
        RetireEntryLocked(entry);
    // IoCancelIrp on another thread may still be using the IRP; it returns without blocking.
    while (std::any_of(state->pinners.begin(), state->pinners.end(),
                       [self](std::thread::id id) { return id != self; }))
    {
        guard.unlock();
        std::this_thread::yield();
        guard.lock();
    }
}

// Requests whose IRP is pinned by the calling thread: the IRP's completion on another thread
// waits at the top (before the IRP is freed) until the pin is dropped, and the state lives on.
using PinnedRequests = std::vector<std::shared_ptr<RequestState>>;

// Pins an unfinished request for the calling thread. g_lock held.
void PinLocked(RequestState* state, PinnedRequests* pinned)
{
    if (state->finished || state->irp == nullptr)
        return;
    state->pinners.push_back(std::this_thread::get_id());
    pinned->push_back(state->shared_from_this());
}

// Cancels the pinned requests, then unpins them. A cancel routine may complete other pinned
// requests on this very thread, which frees their IRPs at once: each is looked at again before
// its turn. Returns how many cancel routines ran.
ULONG CancelPinned(const PinnedRequests& pinned)
{
    ULONG cancelled = 0;
    for (const std::shared_ptr<RequestState>& state : pinned)
    {
        PIRP irp;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            irp = state->finished ? nullptr : state->irp;
        }
        if (irp != nullptr && IoCancelIrp(irp))
            cancelled++;
    }
    std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(g_lock);
    for (const std::shared_ptr<RequestState>& state : pinned)
    {
        auto it = std::find(state->pinners.begin(), state->pinners.end(), self);
        if (it != state->pinners.end())
            state->pinners.erase(it);
    }
    return cancelled;
}

// Cancels an open's unfinished requests: those issuer sent, or all of them for nullptr.
ULONG CancelOutstanding(FileEntry& entry, PKTHREAD issuer)
{
    PinnedRequests pinned;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (RequestState* state : entry.outstanding)
            if (issuer == nullptr || state->issuer == issuer)
                PinLocked(state, &pinned);
    }
    return CancelPinned(pinned);
}

bool BadBuffer(const void* buffer, ULONG length) { return buffer == nullptr && length > 0; }

// A system buffer of size bytes: input copied in, the rest filled so leaks of it show.
PVOID AllocateSystemBuffer(ULONG size, const void* input, ULONG inputLength)
{
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kSystemBufferTag);
    if (buffer == NULL)
        return NULL;
    RtlFillMemory(buffer, size, kSystemBufferFill);
    if (input != nullptr && inputLength > 0)
        RtlCopyMemory(buffer, input, inputLength);
    return buffer;
}

// An MDL over the caller's buffer, locked for the operation; not yet tied to an IRP.
PMDL LockUserBuffer(void* buffer, ULONG length, LOCK_OPERATION operation)
{
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, NULL);
    if (mdl != NULL)
        MmProbeAndLockPages(mdl, UserMode, operation);
    return mdl;
}

void DiscardMdl(PMDL mdl)
{
    if (mdl == NULL)
        return;
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

// What a request carries to the driver, as the caller gave it.
struct RequestArgs {
    RequestKind kind;
    ULONG code = 0;
    void* buffer = nullptr;      // read buffer, write data, I/O control output
    ULONG length = 0;            // its length
    const void* input = nullptr; // I/O control input
    ULONG inputLength = 0;
    const LONGLONG* offset = nullptr;
    bool synchronous = true;
};

// Builds the IRP for a request on an open (buffers by the top device's flags or the code's
// method), sends it to the top of the stack and returns its state. The caller holds a reference
// on the file object.
std::shared_ptr<RequestState> Submit(const std::shared_ptr<FileEntry>& entry, const RequestArgs& args)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Report(Rule::ContractViolation, entry->file, "user-mode %s issued at IRQL %u", KindName(args.kind),
               (unsigned)KeGetCurrentIrql());
    PFILE_OBJECT file = entry->file;
    PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
    auto state = std::make_shared<RequestState>();
    state->kind = args.kind;
    state->issuer = KeGetCurrentThread();
    state->entry = entry;

    UCHAR major = IRP_MJ_READ;
    ULONG irpFlags = args.synchronous ? IRP_SYNCHRONOUS_API : 0;
    PVOID systemBuffer = NULL;
    PMDL mdl = NULL;
    bool noMemory = false;
    {
        DriverScope scope(nullptr); // the I/O manager's memory, not the caller's driver's
        switch (args.kind)
        {
        case RequestKind::Read:
        case RequestKind::Write:
        {
            bool read = args.kind == RequestKind::Read;
            major = read ? IRP_MJ_READ : IRP_MJ_WRITE;
            irpFlags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
            state->limit = args.length;
            if (args.length == 0)
                break;
            if (top->Flags & DO_BUFFERED_IO)
            {
                systemBuffer =
                    AllocateSystemBuffer(args.length, read ? nullptr : args.buffer, read ? 0 : args.length);
                noMemory = systemBuffer == NULL;
                irpFlags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (read ? IRP_INPUT_OPERATION : 0);
                if (read)
                    state->copyBackTo = args.buffer;
            }
            else if (top->Flags & DO_DIRECT_IO)
            {
                mdl = LockUserBuffer(args.buffer, args.length, read ? IoWriteAccess : IoReadAccess);
                noMemory = mdl == NULL;
            }
            break;
        }
        case RequestKind::Control:
        {
            major = IRP_MJ_DEVICE_CONTROL;
            state->limit = args.length;
            ULONG method = METHOD_FROM_CTL_CODE(args.code);
            if (method == METHOD_BUFFERED)
            {
                ULONG size = std::max(args.inputLength, args.length);
                if (size > 0)
                {
                    systemBuffer = AllocateSystemBuffer(size, args.input, args.inputLength);
                    noMemory = systemBuffer == NULL;
                    irpFlags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                    if (args.buffer != nullptr && args.length > 0)
                    {
                        irpFlags |= IRP_INPUT_OPERATION;
                        state->copyBackTo = args.buffer;
                    }
                }
            }
            else if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT)
            {
                if (args.inputLength > 0)
                {
                    systemBuffer = AllocateSystemBuffer(args.inputLength, args.input, args.inputLength);
                    noMemory = systemBuffer == NULL;
                    irpFlags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                }
                if (!noMemory && args.length > 0)
                {
                    mdl = LockUserBuffer(args.buffer, args.length,
                                         method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
                    noMemory = mdl == NULL;
                }
            }
            break;
        }
        case RequestKind::Flush:
            major = IRP_MJ_FLUSH_BUFFERS;
            break;
        }
    }
    PIRP irp = NULL;
    if (!noMemory)
    {
        DriverScope scope(nullptr);
        irp = sim::io::BuildFileIrp(major, file, &state->event, &state->iosb, UserMode);
    }
    if (irp == NULL)
    {
        if (systemBuffer != NULL)
            ExFreePoolWithTag(systemBuffer, kSystemBufferTag);
        DiscardMdl(mdl);
        return FailedRequest(STATUS_INSUFFICIENT_RESOURCES);
    }

    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    switch (args.kind)
    {
    case RequestKind::Read:
    case RequestKind::Write:
        sp->Parameters.Read.Length = args.length;
        sp->Parameters.Read.ByteOffset.QuadPart =
            args.offset ? *args.offset : file->CurrentByteOffset.QuadPart;
        break;
    case RequestKind::Control:
        sp->Parameters.DeviceIoControl.IoControlCode = args.code;
        sp->Parameters.DeviceIoControl.InputBufferLength = args.inputLength;
        sp->Parameters.DeviceIoControl.OutputBufferLength = args.length;
        sp->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(args.input);
        break;
    case RequestKind::Flush:
        break;
    }
    irp->Flags |= irpFlags;
    irp->UserBuffer = args.buffer;
    irp->AssociatedIrp.SystemBuffer = systemBuffer;
    irp->MdlAddress = mdl;
    state->systemBuffer = systemBuffer;
    sim::io::SetTopCompletion(irp, UserTopCompletion, state.get());
    {
        std::lock_guard<std::mutex> guard(g_lock);
        state->irp = irp;
        entry->outstanding.push_back(state.get());
    }
    state->sent = true;
    state->dispatchStatus = IoCallDriver(top, irp);
    return state;
}

NTSTATUS WaitForRequest(RequestState& state, const LONGLONG* timeout)
{
    if (!state.sent)
        return state.status;
    LARGE_INTEGER relative;
    if (timeout != nullptr)
        relative.QuadPart = -*timeout;
    NTSTATUS waited = KeWaitForSingleObject(&state.event, Executive, KernelMode, FALSE,
                                            timeout != nullptr ? &relative : NULL);
    if (waited == STATUS_TIMEOUT)
        return STATUS_TIMEOUT;
    std::lock_guard<std::mutex> guard(g_lock);
    return state.status;
}

bool RequestPending(const RequestState& state)
{
    return state.sent && KeReadStateEvent(const_cast<PKEVENT>(&state.event)) == 0;
}

} // namespace

IoRequest::IoRequest(std::shared_ptr<State> state) : state_(std::move(state)) {}

IoRequest::~IoRequest()
{
    if (RequestPending(*state_))
    {
        Cancel();
        WaitForRequest(*state_, nullptr);
    }
}

NTSTATUS IoRequest::Wait(std::optional<LONGLONG> timeout)
{
    return WaitForRequest(*state_, timeout ? &*timeout : nullptr);
}

bool IoRequest::Pending() const { return RequestPending(*state_); }

NTSTATUS IoRequest::Status() const
{
    if (RequestPending(*state_))
        return STATUS_PENDING;
    std::lock_guard<std::mutex> guard(g_lock);
    return state_->status;
}

ULONG_PTR IoRequest::Information() const
{
    std::lock_guard<std::mutex> guard(g_lock);
    return state_->information;
}

NTSTATUS IoRequest::DispatchStatus() const { return state_->dispatchStatus; }

PIRP IoRequest::Irp() const
{
    std::lock_guard<std::mutex> guard(g_lock);
    return state_->irp;
}

bool IoRequest::Cancel()
{
    PinnedRequests pinned;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        PinLocked(state_.get(), &pinned);
    }
    return CancelPinned(pinned) > 0;
}

// ---------------------------------------------------------------------------------------------
// Processes

struct Process::State {
    se::Token token;
    std::string name;
    mutable std::mutex lock; // guards the fields below
    std::map<uintptr_t, std::shared_ptr<FileEntry>> handles;
    uintptr_t nextHandle = kFirstHandle;
    bool exited = false;
};

namespace {

using ProcessState = Process::State;

// The open behind a handle with a reference on its file object for the caller to drop, or null.
std::shared_ptr<FileEntry> ReferenceHandle(const ProcessState& process, HANDLE handle)
{
    std::lock_guard<std::mutex> guard(process.lock);
    auto it = process.handles.find((uintptr_t)handle);
    if (it == process.handles.end())
        return nullptr;
    ObReferenceObject(it->second->file);
    return it->second;
}

// Last handle closed: CLEANUP now, then the handle's reference goes (the CLOSE follows when no
// request holds the file object any more).
void CloseEntry(const std::shared_ptr<FileEntry>& entry)
{
    sim::io::SendCleanup(entry->file, UserMode);
    ObDereferenceObject(entry->file);
    std::lock_guard<std::mutex> guard(g_lock);
    entry->handleOpen = false;
    if (entry->outstanding.empty())
        RetireEntryLocked(*entry);
}

void ExitProcess(ProcessState& process)
{
    std::map<uintptr_t, std::shared_ptr<FileEntry>> handles;
    {
        std::lock_guard<std::mutex> guard(process.lock);
        if (process.exited)
            return;
        process.exited = true;
        handles.swap(process.handles);
    }
    for (auto& [value, entry] : handles)
        CancelOutstanding(*entry, nullptr);
    for (auto& [value, entry] : handles)
        CloseEntry(entry);
}

// The named form "\\.\X" and "\\?\X" stand for "\??\X".
std::u16string NtPath(std::u16string_view path)
{
    for (std::u16string_view prefix : {std::u16string_view(u"\\\\.\\"), std::u16string_view(u"\\\\?\\")})
        if (path.substr(0, prefix.size()) == prefix)
            return u"\\??\\" + std::u16string(path.substr(prefix.size()));
    return std::u16string(path);
}

// Opens device (referenced by the caller) with fileName as the file object's name: access check,
// exclusivity, CREATE, then a handle.
NTSTATUS OpenOnDevice(ProcessState& process, PDEVICE_OBJECT device, std::u16string_view fileName,
                      PFILE_OBJECT related, ACCESS_MASK desiredAccess, ULONG shareMode, HANDLE* handle)
{
    if (sim::io::DeviceDeleted(device) || (device->Flags & DO_DEVICE_INITIALIZING))
        return STATUS_NO_SUCH_DEVICE;
    ACCESS_MASK granted;
    if (fileName.empty() || (device->Characteristics & FILE_DEVICE_SECURE_OPEN))
    {
        NTSTATUS status = se::AccessCheck(se::DeviceSecurity(device), process.token, desiredAccess, &granted);
        if (!NT_SUCCESS(status))
            return status;
    }
    else
    {
        // The device leaves opens below its name to its driver.
        granted = se::MapGenericFileRights(desiredAccess);
        if (granted & MAXIMUM_ALLOWED)
            granted = (granted & ~(ACCESS_MASK)MAXIMUM_ALLOWED) | FILE_ALL_ACCESS;
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        LONG& opens = g_userOpens[device];
        if ((device->Flags & DO_EXCLUSIVE) && opens > 0)
            return STATUS_ACCESS_DENIED;
        opens++;
    }
    auto entry = std::make_shared<FileEntry>();
    entry->device = device;
    entry->granted = granted;
    entry->file = sim::io::CreateFileObject(device, fileName);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (entry->file != nullptr)
    {
        if (related != nullptr)
        {
            ObReferenceObject(related);
            entry->related = related;
            entry->file->RelatedFileObject = related;
        }
        status = sim::io::SendCreate(entry->file, granted, 0, (USHORT)shareMode, UserMode).Status;
        if (!NT_SUCCESS(status))
        {
            ObDereferenceObject(entry->file); // a failed CREATE gets no CLOSE
            entry->file = nullptr;
        }
    }
    if (!NT_SUCCESS(status))
    {
        std::lock_guard<std::mutex> guard(g_lock);
        entry->handleOpen = false;
        RetireEntryLocked(*entry);
        return status;
    }
    bool exited;
    {
        std::lock_guard<std::mutex> guard(process.lock);
        exited = process.exited;
        if (!exited)
        {
            uintptr_t value = process.nextHandle;
            process.nextHandle += kHandleStep;
            process.handles[value] = entry;
            *handle = (HANDLE)value;
        }
    }
    if (exited)
    {
        // The process exited while the CREATE was in the driver: the open is undone at once.
        CloseEntry(entry);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    return STATUS_SUCCESS;
}

void BootUser(const sim::KernelConfig&)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_userOpens.clear();
}

// Every process still alive exits now; the test's process goes with it.
void ShutdownUser()
{
    std::vector<ProcessState*> alive;
    Process* test;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        alive.assign(g_processes.begin(), g_processes.end());
        test = g_defaultProcess;
        g_defaultProcess = nullptr;
    }
    for (ProcessState* process : alive)
        ExitProcess(*process);
    delete test;
    std::lock_guard<std::mutex> guard(g_lock);
    g_userOpens.clear();
}

const sim::SubsystemHook g_userHook(kUserOrder, "user processes", BootUser, ShutdownUser);

} // namespace

Process::Process(se::Token token, std::string name) : state_(std::make_shared<State>())
{
    state_->token = std::move(token);
    state_->name = std::move(name);
    std::lock_guard<std::mutex> guard(g_lock);
    g_processes.insert(state_.get());
}

Process::~Process()
{
    ExitProcess(*state_);
    std::lock_guard<std::mutex> guard(g_lock);
    g_processes.erase(state_.get());
}

const se::Token& Process::Token() const { return state_->token; }

const std::string& Process::Name() const { return state_->name; }

NTSTATUS Process::CreateFile(std::u16string_view path, ACCESS_MASK desiredAccess, ULONG shareMode,
                             Disposition disposition, HANDLE* handle)
{
    *handle = nullptr;
    if (Exited())
        return STATUS_PROCESS_IS_TERMINATING;
    if ((ULONG)disposition < (ULONG)Disposition::CreateNew ||
        (ULONG)disposition > (ULONG)Disposition::TruncateExisting ||
        (shareMode & ~(ULONG)FILE_SHARE_VALID_FLAGS) != 0)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = NtPath(path);
    if (name.empty() || name[0] != u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    PDEVICE_OBJECT device;
    std::u16string remainder;
    NTSTATUS status = sim::io::LookupDevice(name, &device, &remainder);
    if (!NT_SUCCESS(status))
        return status;
    status = OpenOnDevice(*state_, device, remainder, nullptr, desiredAccess, shareMode, handle);
    ObDereferenceObject(device);
    return status;
}

NTSTATUS Process::OpenRelative(HANDLE root, std::u16string_view fileName, ACCESS_MASK desiredAccess,
                               ULONG shareMode, HANDLE* handle)
{
    *handle = nullptr;
    if (Exited())
        return STATUS_PROCESS_IS_TERMINATING;
    if ((shareMode & ~(ULONG)FILE_SHARE_VALID_FLAGS) != 0)
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<FileEntry> parent = ReferenceHandle(*state_, root);
    if (!parent)
        return STATUS_INVALID_HANDLE;
    PDEVICE_OBJECT device = parent->file->DeviceObject;
    ObReferenceObject(device);
    NTSTATUS status = OpenOnDevice(*state_, device, fileName, parent->file, desiredAccess, shareMode, handle);
    ObDereferenceObject(device);
    ObDereferenceObject(parent->file);
    return status;
}

NTSTATUS Process::CloseHandle(HANDLE handle)
{
    std::shared_ptr<FileEntry> entry;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        auto it = state_->handles.find((uintptr_t)handle);
        if (it == state_->handles.end())
            return STATUS_INVALID_HANDLE;
        entry = std::move(it->second);
        state_->handles.erase(it);
    }
    CloseEntry(entry);
    return STATUS_SUCCESS;
}

namespace {

// Checks the handle's access and the buffers, sends the request and, when synchronous, waits.
std::shared_ptr<RequestState> Issue(const ProcessState& process, HANDLE handle, const RequestArgs& args)
{
    std::shared_ptr<FileEntry> entry = ReferenceHandle(process, handle);
    if (!entry)
        return FailedRequest(STATUS_INVALID_HANDLE);
    ACCESS_MASK needed = 0;
    switch (args.kind)
    {
    case RequestKind::Read:
        needed = FILE_READ_DATA;
        break;
    case RequestKind::Write:
    case RequestKind::Flush:
        needed = FILE_WRITE_DATA | FILE_APPEND_DATA; // either will do
        break;
    case RequestKind::Control:
    {
        ULONG access = (args.code >> 14) & 3;
        if (access & FILE_READ_ACCESS)
            needed |= FILE_READ_DATA;
        if (access & FILE_WRITE_ACCESS)
            needed |= FILE_WRITE_DATA;
        break;
    }
    }
    bool allowed = args.kind == RequestKind::Control ? (entry->granted & needed) == needed
                                                     : needed == 0 || (entry->granted & needed) != 0;
    std::shared_ptr<RequestState> state;
    if (!allowed)
        state = FailedRequest(STATUS_ACCESS_DENIED);
    else if (args.kind == RequestKind::Control && METHOD_FROM_CTL_CODE(args.code) != METHOD_NEITHER &&
             (BadBuffer(args.input, args.inputLength) || BadBuffer(args.buffer, args.length)))
        state = FailedRequest(STATUS_ACCESS_VIOLATION);
    else if (args.kind != RequestKind::Control && BadBuffer(args.buffer, args.length))
        state = FailedRequest(STATUS_ACCESS_VIOLATION);
    else
        state = Submit(entry, args);
    // A synchronous caller keeps its reference until it has waited: the file's last reference, and
    // the CLOSE it sends, then go on the caller's thread, as the real I/O manager finishes a
    // completion in the requester's context, never on the driver thread that completed the IRP.
    if (args.synchronous)
        WaitForRequest(*state, nullptr);
    ObDereferenceObject(entry->file);
    return state;
}

NTSTATUS Finish(const std::shared_ptr<RequestState>& state, ULONG* bytes)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (bytes != nullptr)
        *bytes = (ULONG)state->information;
    return state->status;
}

} // namespace

NTSTATUS Process::ReadFile(HANDLE handle, void* buffer, ULONG length, ULONG* bytesRead,
                           const LONGLONG* offset)
{
    RequestArgs args{RequestKind::Read};
    args.buffer = buffer;
    args.length = length;
    args.offset = offset;
    return Finish(Issue(*state_, handle, args), bytesRead);
}

NTSTATUS Process::WriteFile(HANDLE handle, const void* buffer, ULONG length, ULONG* bytesWritten,
                            const LONGLONG* offset)
{
    RequestArgs args{RequestKind::Write};
    args.buffer = const_cast<void*>(buffer);
    args.length = length;
    args.offset = offset;
    return Finish(Issue(*state_, handle, args), bytesWritten);
}

NTSTATUS Process::DeviceIoControl(HANDLE handle, ULONG code, const void* input, ULONG inputLength,
                                  void* output, ULONG outputLength, ULONG* bytesReturned)
{
    RequestArgs args{RequestKind::Control};
    args.code = code;
    args.input = input;
    args.inputLength = inputLength;
    args.buffer = output;
    args.length = outputLength;
    return Finish(Issue(*state_, handle, args), bytesReturned);
}

NTSTATUS Process::FlushFileBuffers(HANDLE handle)
{
    RequestArgs args{RequestKind::Flush};
    return Finish(Issue(*state_, handle, args), nullptr);
}

std::unique_ptr<IoRequest> Process::ReadFileAsync(HANDLE handle, void* buffer, ULONG length,
                                                  const LONGLONG* offset)
{
    RequestArgs args{RequestKind::Read};
    args.buffer = buffer;
    args.length = length;
    args.offset = offset;
    args.synchronous = false;
    return std::unique_ptr<IoRequest>(new IoRequest(Issue(*state_, handle, args)));
}

std::unique_ptr<IoRequest> Process::WriteFileAsync(HANDLE handle, const void* buffer, ULONG length,
                                                   const LONGLONG* offset)
{
    RequestArgs args{RequestKind::Write};
    args.buffer = const_cast<void*>(buffer);
    args.length = length;
    args.offset = offset;
    args.synchronous = false;
    return std::unique_ptr<IoRequest>(new IoRequest(Issue(*state_, handle, args)));
}

std::unique_ptr<IoRequest> Process::DeviceIoControlAsync(HANDLE handle, ULONG code, const void* input,
                                                         ULONG inputLength, void* output, ULONG outputLength)
{
    RequestArgs args{RequestKind::Control};
    args.code = code;
    args.input = input;
    args.inputLength = inputLength;
    args.buffer = output;
    args.length = outputLength;
    args.synchronous = false;
    return std::unique_ptr<IoRequest>(new IoRequest(Issue(*state_, handle, args)));
}

NTSTATUS Process::CancelIo(HANDLE handle, ULONG* cancelled)
{
    if (cancelled != nullptr)
        *cancelled = 0;
    std::shared_ptr<FileEntry> entry = ReferenceHandle(*state_, handle);
    if (!entry)
        return STATUS_INVALID_HANDLE;
    ULONG count = CancelOutstanding(*entry, KeGetCurrentThread());
    ObDereferenceObject(entry->file);
    if (cancelled != nullptr)
        *cancelled = count;
    return STATUS_SUCCESS;
}

void Process::Exit() { ExitProcess(*state_); }

bool Process::Exited() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->exited;
}

PFILE_OBJECT Process::FileObject(HANDLE handle) const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    auto it = state_->handles.find((uintptr_t)handle);
    return it == state_->handles.end() ? nullptr : it->second->file;
}

ACCESS_MASK Process::GrantedAccess(HANDLE handle) const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    auto it = state_->handles.find((uintptr_t)handle);
    return it == state_->handles.end() ? 0 : it->second->granted;
}

size_t Process::HandleCount() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->handles.size();
}

Process& DefaultProcess()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_defaultProcess != nullptr)
            return *g_defaultProcess;
    }
    // Made outside the lock: the constructor registers the process under it.
    Process* made = new Process(se::AdministratorToken(), "test");
    std::unique_lock<std::mutex> guard(g_lock);
    if (g_defaultProcess == nullptr)
    {
        g_defaultProcess = made;
        return *made;
    }
    Process* existing = g_defaultProcess;
    guard.unlock();
    delete made;
    return *existing;
}

} // namespace sim::user

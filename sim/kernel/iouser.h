// User mode as the machine's programs see it: caller identities (tokens), security descriptors
// written in the security descriptor definition language and the access check made against them,
// and processes whose handles open named devices and send them reads, writes and I/O controls
// the way the I/O manager does for an application. Drivers never include this header.
//
// Every call that sends an IRP must come from a machine thread at PASSIVE_LEVEL (the test's own
// thread, or one attached with sim::AttachedThread): waits for a pending IRP are kernel waits, so
// the simulated clock runs while a caller waits.
#pragma once

#include <wdm.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::se {

// ---------------------------------------------------------------------------------------------
// SIDs and tokens

// A SID in its binary form (the SID layout, revision 1).
class Sid {
public:
    Sid() = default;
    Sid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<ULONG> subAuthorities);
    // "S-1-5-32-544" (authority in decimal, or 0x and twelve hex digits) or one of the two-letter
    // aliases SY BA BU WD AU IU RC LS NS; nullopt when malformed or unknown.
    static std::optional<Sid> Parse(std::u16string_view text);

    PSID Get() const { return (PSID)bytes_.data(); }
    ULONG Length() const { return (ULONG)bytes_.size(); }
    bool Empty() const { return bytes_.empty(); }
    std::u16string ToString() const; // "S-1-5-18"
    bool operator==(const Sid&) const = default;

private:
    std::vector<UCHAR> bytes_;
};

// Well-known SIDs.
Sid LocalSystemSid();        // SY  S-1-5-18
Sid AdministratorsSid();     // BA  S-1-5-32-544
Sid UsersSid();              // BU  S-1-5-32-545
Sid WorldSid();              // WD  S-1-1-0
Sid AuthenticatedUsersSid(); // AU S-1-5-11
Sid InteractiveSid();        // IU  S-1-5-4
Sid RestrictedCodeSid();     // RC  S-1-5-12
Sid LocalServiceSid();       // LS  S-1-5-19
Sid NetworkServiceSid();     // NS  S-1-5-20

// Who a program runs as: its user and the groups it belongs to.
struct Token {
    std::string name; // for reports: "SYSTEM", "administrator", "user"
    Sid user;
    std::vector<Sid> groups;
    // The token carries sid as its user or one of its groups.
    bool Has(const Sid& sid) const;
};
// The local system account: SY, member of BA, WD and AU.
Token SystemToken();
// An administrator: a local account, member of BA, BU, WD, AU and IU.
Token AdministratorToken();
// A plain interactive user: a local account, member of BU, WD, AU and IU (not BA).
Token UserToken();

// ---------------------------------------------------------------------------------------------
// Security descriptors

struct Ace {
    UCHAR type;       // ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE
    UCHAR flags;      // OBJECT_INHERIT_ACE, CONTAINER_INHERIT_ACE, ...
    ACCESS_MASK mask; // as written: generic bits are mapped when checked
    Sid sid;
    bool operator==(const Ace&) const = default;
};

struct SecurityDescriptor {
    // SE_DACL_PRESENT (always, for a parsed descriptor), SE_DACL_PROTECTED ("P"),
    // SE_DACL_AUTO_INHERITED ("AI"), SE_DACL_AUTO_INHERIT_REQ ("AR").
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    std::vector<Ace> dacl; // in order; an empty DACL grants nothing
    // The self-relative binary form (SE_SELF_RELATIVE set, no owner, group or SACL).
    std::vector<UCHAR> ToSelfRelative() const;
};

// Parses the subset of the definition language devices use: "D:" with the flags P, AI and AR,
// then entries "(type;flags;rights;;;sid)" where type is A (allow) or D (deny), flags any of
// OI CI NP IO ID, rights either 0x and hex digits or a run of GA GR GW GX FA FR FW FX RC SD WD WO,
// and sid as Sid::Parse takes it. Letters may be in either case. Anything else (an object GUID, a
// SACL, owner or group parts, a truncated entry, trailing text) is STATUS_INVALID_PARAMETER.
NTSTATUS ParseSddl(std::u16string_view sddl, SecurityDescriptor* descriptor);

// What a named device gets when its creator gives it no descriptor: SYSTEM and administrators
// all access, everyone read, write and execute.
constexpr std::u16string_view kDefaultDeviceSddl = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGWGX;;;WD)";

// GENERIC_READ -> FILE_GENERIC_READ and so on (the file mapping devices use).
ACCESS_MASK MapGenericFileRights(ACCESS_MASK access);

// Checks desired (generic bits mapped; MAXIMUM_ALLOWED asks for everything the DACL allows)
// against the descriptor for the token. The entries are taken in order and the first one that
// names a right for one of the token's SIDs decides it; entries marked INHERIT_ONLY_ACE do not
// apply. STATUS_SUCCESS with *granted = the rights granted, or STATUS_ACCESS_DENIED. A desired
// access of zero is granted (an open that asks for no rights gets none).
NTSTATUS AccessCheck(const SecurityDescriptor& descriptor, const Token& token, ACCESS_MASK desired,
                     ACCESS_MASK* granted);

// The descriptor an open of device is checked against: the one IoCreateDeviceSecure gave it,
// or kDefaultDeviceSddl. A stored descriptor that does not parse grants nothing.
SecurityDescriptor DeviceSecurity(PDEVICE_OBJECT device);

} // namespace sim::se

namespace sim::user {

// How CreateFile treats an existing name (the application's values; devices are always opened).
enum class Disposition : ULONG {
    CreateNew = 1,
    CreateAlways = 2,
    OpenExisting = 3,
    OpenAlways = 4,
    TruncateExisting = 5,
};

// The bytes of a buffered request's system buffer that the caller's input did not fill: a driver
// that reports more output than it wrote hands these back to the application.
constexpr UCHAR kSystemBufferFill = 0xB5;

// An overlapped read, write or I/O control: the IRP has been sent when the object is returned;
// it finishes (status, bytes, output copied back) when the driver completes it. Destroying a
// request that is still pending cancels it and waits for its completion (the application's
// buffers must stay valid until then, as they must for the real system).
class IoRequest {
public:
    ~IoRequest();
    IoRequest(const IoRequest&) = delete;
    IoRequest& operator=(const IoRequest&) = delete;

    // Waits for the completion (a kernel wait; timeout in 100 ns units, nullopt = no limit).
    // Returns the request's final status, or STATUS_TIMEOUT when it is still pending.
    NTSTATUS Wait(std::optional<LONGLONG> timeout = std::nullopt);
    bool Pending() const;
    // STATUS_PENDING until finished, then the status the driver completed it with (or the status
    // that stopped it before any driver saw it).
    NTSTATUS Status() const;
    // Bytes transferred (IoStatus.Information, limited to the caller's buffer).
    ULONG_PTR Information() const;
    // What the dispatch routine returned (the status itself when no IRP was sent).
    NTSTATUS DispatchStatus() const;
    // The IRP while it is pending (nullptr once finished or when none was sent).
    PIRP Irp() const;
    // IoCancelIrp on the request's IRP if it is still pending; true when a cancel routine ran.
    bool Cancel();

    struct State;

private:
    friend class Process;
    explicit IoRequest(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// A user-mode process: a token and a handle table of its own (separate from the kernel's).
// Handles are small values (4, 8, ...) meaningful to this process only. Thread-safe.
class Process {
public:
    explicit Process(se::Token token, std::string name = "user process");
    // Exit().
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    const se::Token& Token() const;
    const std::string& Name() const;

    // Opens a device by name: "\\.\NAME" or "\\?\NAME" (= "\??\NAME"), "\??\NAME",
    // "\DosDevices\Global\NAME", "\Device\NAME", each optionally followed by "\more" (the file
    // name the driver sees). The name is resolved through the object namespace; the device's
    // descriptor is checked for the process's token when the name ends at the device, or always
    // when the device has FILE_DEVICE_SECURE_OPEN; a DO_EXCLUSIVE device already open is
    // STATUS_ACCESS_DENIED. The driver at the top of the device's stack gets IRP_MJ_CREATE
    // (UserMode) with the granted access; its failure is the call's, and leaves no handle.
    NTSTATUS CreateFile(std::u16string_view path, ACCESS_MASK desiredAccess, ULONG shareMode,
                        Disposition disposition, HANDLE* handle);
    // Opens fileName relative to an open handle: the new file object's RelatedFileObject is the
    // root's and its FileName is fileName; checked like an open of "<device>\fileName".
    NTSTATUS OpenRelative(HANDLE root, std::u16string_view fileName, ACCESS_MASK desiredAccess,
                          ULONG shareMode, HANDLE* handle);
    // Closes a handle: IRP_MJ_CLEANUP goes to the driver at once, IRP_MJ_CLOSE when the last
    // reference to the file object goes (a pending IRP holds one). STATUS_INVALID_HANDLE when
    // the handle is not open in this process.
    NTSTATUS CloseHandle(HANDLE handle);

    // Synchronous requests: return once the IRP is completed (waiting when the dispatch routine
    // returned STATUS_PENDING), with the completion status and the bytes transferred. The buffer
    // method is the top device's (DO_BUFFERED_IO, DO_DIRECT_IO or neither) for reads and writes,
    // the code's for I/O controls. A read needs FILE_READ_DATA, a write and a flush FILE_WRITE_DATA,
    // an I/O control the access its code names: otherwise STATUS_ACCESS_DENIED before any IRP.
    NTSTATUS ReadFile(HANDLE handle, void* buffer, ULONG length, ULONG* bytesRead,
                      const LONGLONG* offset = nullptr);
    NTSTATUS WriteFile(HANDLE handle, const void* buffer, ULONG length, ULONG* bytesWritten,
                       const LONGLONG* offset = nullptr);
    NTSTATUS DeviceIoControl(HANDLE handle, ULONG code, const void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG* bytesReturned);
    NTSTATUS FlushFileBuffers(HANDLE handle);

    // Overlapped forms of the same requests.
    std::unique_ptr<IoRequest> ReadFileAsync(HANDLE handle, void* buffer, ULONG length,
                                             const LONGLONG* offset = nullptr);
    std::unique_ptr<IoRequest> WriteFileAsync(HANDLE handle, const void* buffer, ULONG length,
                                              const LONGLONG* offset = nullptr);
    std::unique_ptr<IoRequest> DeviceIoControlAsync(HANDLE handle, ULONG code, const void* input,
                                                    ULONG inputLength, void* output, ULONG outputLength);

    // Cancels the requests the calling thread has pending on handle (IoCancelIrp on each);
    // *cancelled, when given, is the number of cancel routines that ran.
    NTSTATUS CancelIo(HANDLE handle, ULONG* cancelled = nullptr);

    // The process ends: its pending requests are cancelled, then every handle is closed. Later
    // calls fail (opens with STATUS_PROCESS_IS_TERMINATING, the others with STATUS_INVALID_HANDLE).
    void Exit();
    bool Exited() const;

    // For tests: the file object behind a handle (not referenced; nullptr for a bad handle), the
    // access its open was granted, and the handles open now.
    PFILE_OBJECT FileObject(HANDLE handle) const;
    ACCESS_MASK GrantedAccess(HANDLE handle) const;
    size_t HandleCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The test's process: an administrator, made on first use; it exits at kernel teardown (as does
// every process still alive then), before the PnP manager removes the devices.
Process& DefaultProcess();

} // namespace sim::user

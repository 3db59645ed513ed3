// The registry as the rest of sim/ and the tests see it: the tree by path, key handles for other
// kernel areas, seeding from and dumping to .reg text, and test hooks. Drivers never include this
// header; they use the Zw and Rtl routines.
//
// Paths are absolute (\Registry\Machine\...), names are case-insensitive and case-preserving.
// Every routine here is thread-safe and may run at any IRQL on a host thread; none of them reports
// to the verifier.
#pragma once

#include <wdm.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sim::registry {

// The well-known keys, present after every Reset.
inline constexpr std::u16string_view kRoot = u"\\REGISTRY";
inline constexpr std::u16string_view kMachine = u"\\REGISTRY\\MACHINE";
inline constexpr std::u16string_view kUsers = u"\\REGISTRY\\USER";
inline constexpr std::u16string_view kDefaultUser = u"\\REGISTRY\\USER\\.DEFAULT";
inline constexpr std::u16string_view kServices = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";
inline constexpr std::u16string_view kControl = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control";
inline constexpr std::u16string_view kEnum = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum";
inline constexpr std::u16string_view kWindowsNt =
    u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::u16string_view kDeviceMap = u"\\REGISTRY\\MACHINE\\HARDWARE\\DEVICEMAP";

// What %SystemRoot% expands to in REG_EXPAND_SZ values.
inline constexpr std::u16string_view kSystemRoot = u"C:\\Windows";

// Limits, in characters.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

struct Value {
    std::u16string name; // empty for the key's default value
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
    bool operator==(const Value&) const = default;
};

// A copy of a key and everything below it; subkeys and values in enumeration order.
struct KeySnapshot {
    std::u16string name;
    std::u16string path;
    bool isVolatile = false;
    std::vector<Value> values;
    std::vector<KeySnapshot> subkeys;
};

// Empties the tree down to the well-known keys and removes the test hooks. The kernel does it at
// boot and at teardown; keys still open through handles become deleted keys.
void Reset();

// Keys. CreateKey makes the missing parents as well (unlike ZwCreateKey).
NTSTATUS CreateKey(std::u16string_view path, bool isVolatile = false);
bool KeyExists(std::u16string_view path);
// Deletes a key with all its subkeys (a well-known key cannot be deleted).
NTSTATUS DeleteKeyTree(std::u16string_view path);
std::vector<std::u16string> SubKeyNames(std::u16string_view path);
std::vector<Value> Values(std::u16string_view path);
std::optional<KeySnapshot> Snapshot(std::u16string_view path);
// Calls visit for the key at path and every key below it, in the order Snapshot lists them, with
// the key's path and its values, all under the registry's lock: visit reads what it is given and
// calls no registry routine. Copies nothing, so a dump of the whole tree costs no key's copy.
// False when there is no key at path.
bool VisitKeys(std::u16string_view path,
               const std::function<void(std::u16string_view path, const std::vector<Value>& values)>& visit);
// One key's values, or one value, looked at where they lie: visit is called under the registry's
// lock with what is asked for (it reads what it is given and calls no registry routine). False,
// without a call, when the key (or the value) is missing. Copies nothing.
template <typename Visit>
bool VisitValues(std::u16string_view path, Visit&& visit);
template <typename Visit>
bool VisitValue(std::u16string_view path, std::u16string_view name, Visit&& visit);
// What the two above call: name null for all of the key's values.
bool VisitValuesThrough(std::u16string_view path, const std::u16string_view* name,
                        void (*visit)(void* context, const std::vector<Value>* values, const Value* value),
                        void* context);
// How many changes the tree has had since the process began (keys made or deleted, values set or
// deleted, a reset): an operation that leaves it as it was changed nothing, cheaper to tell than
// comparing dumps.
ULONG64 ChangeCount();

// Values. The setters create the key (and its parents) when it is missing and store exactly the
// bytes given; SetString and SetMultiString add the terminators a well-formed value has.
NTSTATUS SetValue(std::u16string_view path, std::u16string_view name, ULONG type, const void* data, size_t size);
NTSTATUS SetDword(std::u16string_view path, std::u16string_view name, ULONG value);
NTSTATUS SetQword(std::u16string_view path, std::u16string_view name, ULONG64 value);
NTSTATUS SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text,
                   ULONG type = REG_SZ);
NTSTATUS SetMultiString(std::u16string_view path, std::u16string_view name, const std::vector<std::u16string>& strings);
NTSTATUS SetBinary(std::u16string_view path, std::u16string_view name, const std::vector<UCHAR>& bytes);
NTSTATUS DeleteValue(std::u16string_view path, std::u16string_view name);
std::optional<Value> GetValue(std::u16string_view path, std::u16string_view name);
// Typed readers: nullopt when the value is missing or not of that type and size.
std::optional<ULONG> GetDword(std::u16string_view path, std::u16string_view name);
std::optional<ULONG64> GetQword(std::u16string_view path, std::u16string_view name);
// REG_SZ or REG_EXPAND_SZ, up to the first NUL (a value stored without one is read whole).
std::optional<std::u16string> GetString(std::u16string_view path, std::u16string_view name);
std::optional<std::vector<std::u16string>> GetMultiString(std::u16string_view path, std::u16string_view name);

// Key handles for the other kernel areas (IoOpenDeviceRegistryKey, NDIS configuration): kernel
// handles, closed by ZwClose. CreateKeyHandle makes missing parents when createParents is set,
// else only the last component, as ZwCreateKey does. Disposition may be null.
NTSTATUS OpenKeyHandle(std::u16string_view path, ACCESS_MASK access, PHANDLE handle);
NTSTATUS CreateKeyHandle(std::u16string_view path, ACCESS_MASK access, ULONG createOptions, bool createParents,
                         PHANDLE handle, PULONG disposition);
// The full path of the key behind a key handle (nullopt for another handle or a deleted key).
std::optional<std::u16string> HandlePath(HANDLE key);

// .reg text (UTF-8): "Windows Registry Editor Version 5.00" (optional when seeding), [KEY] and
// [-KEY] sections with HKEY_LOCAL_MACHINE, HKEY_USERS (HKEY_CURRENT_USER = HKEY_USERS\.DEFAULT) or
// \Registry roots, and "name"= / @= values: "string", dword:, hex:, hex(N):, and - to delete.
// Lines ending in a backslash continue on the next one; ; starts a comment.
// Seeding is all or nothing: on an error (STATUS_INVALID_PARAMETER) nothing is applied and the
// result names the line.
struct SeedResult {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG line = 0;      // 1-based line of the first error
    std::string message; // "line 7: dword value needs 1 to 8 hex digits"
    bool ok() const { return NT_SUCCESS(status); }
};
SeedResult Seed(std::string_view text);
// Every key from root down (sorted like the enumeration, values by name), in the syntax Seed
// reads, so that seeding a dump into an empty tree gives the same tree back.
std::string Dump(std::u16string_view root = kRoot);
// Dump into out (replacing what it held): a caller that dumps again and again reuses one buffer.
void DumpTo(std::string& out, std::u16string_view root = kRoot);

// Test hooks.
enum class Operation {
    CreateKey,
    OpenKey,
    DeleteKey,
    FlushKey,
    QueryKey,
    EnumerateKey,
    SetValue,
    QueryValue,
    EnumerateValue,
    DeleteValue,
};
const char* OperationName(Operation op);
// Runs at the start of every Zw key routine (and so of every Rtl registry routine), outside the
// registry's lock, with the key's path (for CreateKey and OpenKey the path being opened) and the
// value name where there is one. It may change the tree (grow a value between two queries, say);
// a failure status it returns is returned by the routine, which then does nothing.
using OperationHook =
    std::function<NTSTATUS(Operation op, std::u16string_view keyPath, std::u16string_view valueName)>;
void SetOperationHook(OperationHook hook);

// Key handles remember the access they were opened with, and the value, enumeration and delete
// routines refuse a handle without the right the routine's documentation asks for
// (STATUS_ACCESS_DENIED). On by default; Reset turns it back on.
void SetHandleAccessChecks(bool enforce);

// UTF-8 and UTF-16 conversions for the machine's own code (unpaired surrogates become U+FFFD).
std::u16string Widen(std::string_view utf8);
std::string Narrow(std::u16string_view utf16);
// Widen's units appended to out (a caller that gathers many texts in one buffer).
void AppendWide(std::u16string& out, std::string_view utf8);
// Narrow's bytes appended to out.
void AppendNarrow(std::string& out, std::u16string_view utf16);
// Case-insensitive comparison of names, as the registry compares them; CompareNames orders them
// as subkeys are enumerated (negative, zero or positive).
bool NamesEqual(std::u16string_view a, std::u16string_view b);
int CompareNames(std::u16string_view a, std::u16string_view b);

template <typename Visit>
bool VisitValues(std::u16string_view path, Visit&& visit)
{
    return VisitValuesThrough(
        path, nullptr,
        [](void* context, const std::vector<Value>* values, const Value*) {
            (*static_cast<std::remove_reference_t<Visit>*>(context))(*values);
        },
        &visit);
}

template <typename Visit>
bool VisitValue(std::u16string_view path, std::u16string_view name, Visit&& visit)
{
    return VisitValuesThrough(
        path, &name,
        [](void* context, const std::vector<Value>*, const Value* value) {
            (*static_cast<std::remove_reference_t<Visit>*>(context))(*value);
        },
        &visit);
}

} // namespace sim::registry

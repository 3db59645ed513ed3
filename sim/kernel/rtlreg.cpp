// Run-time library registry helpers, built on the Zw key routines the way drivers would build
// them: every key they touch is opened by name (or taken from the caller's handle) and closed.
#include <wdm.h>

#include <string>
#include <vector>

#include "pool.h"
#include "registry.h"

namespace {

using sim::registry::NamesEqual;

// Strings RtlQueryRegistryValues allocates for DIRECT entries; RtlFreeUnicodeString frees them.
constexpr ULONG kDirectStringTag = sim::pool::MakeTag("RqSt");
// A value may grow between the query that sizes it and the one that reads it; give up after this
// many rounds.
constexpr int kMaxQueryRounds = 16;
// Starting size in bytes. ReadValue at least doubles it after a round that did not fit, so the
// sixteenth round offers at least 512 * 2^15 bytes, 16 MB.
constexpr ULONG kFirstQueryBuffer = 512;

// Indexed directly by the RTL_REGISTRY_* root number, so the order must follow those constants.
// The absolute slot is empty because such a path already carries its own root.
constexpr std::u16string_view kRelativeRoots[RTL_REGISTRY_MAXIMUM] = {
    u"",
    sim::registry::kServices,
    sim::registry::kControl,
    sim::registry::kWindowsNt,
    sim::registry::kDeviceMap,
    sim::registry::kDefaultUser,
};

// Counts characters, not bytes, and without the terminator. Null counts as length 0, which lets
// callers pass optional names and paths straight through.
size_t WideLength(PCWSTR s) { return s ? std::char_traits<char16_t>::length(s) : 0; }

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Points a UNICODE_STRING at existing text without copying it, so the text must outlive every use
// of `out`. The result need not be NUL-terminated.
bool MakeCounted(std::u16string_view text, UNICODE_STRING* out)
{
    // Lengths are 16-bit byte counts, and room for one more WCHAR is kept. The limit is 65533
    // bytes: 32766 characters (65532 bytes) pass, 32767 (65534 bytes) are refused.
    if (text.size() * sizeof(WCHAR) > MAXUSHORT - sizeof(WCHAR))
        return false;
    out->Length = (USHORT)(text.size() * sizeof(WCHAR));
    out->MaximumLength = out->Length;
    out->Buffer = const_cast<PWSTR>(text.data());
    return true;
}

// A key the helpers work on: either opened here (and closed when done) or the caller's handle.
class RelativeKey {
public:
    RelativeKey() = default;
    // Copying is barred because two objects owning one handle would both close it.
    RelativeKey(const RelativeKey&) = delete;
    RelativeKey& operator=(const RelativeKey&) = delete;
    ~RelativeKey() { Close(); }

    // Opens RelativeTo/Path; with create, makes the last component when it is missing.
    NTSTATUS Open(ULONG relativeTo, PCWSTR path, ACCESS_MASK access, bool create)
    {
        // Drops whatever was open before, so one object can be reused without leaking a handle.
        Close();
        if (relativeTo & RTL_REGISTRY_HANDLE)
        {
            // With this flag the path argument is not a string at all but the caller's key handle.
            // It is marked as not owned so that Close leaves it open, and the access mask and
            // create flag have no effect.
            handle_ = (HANDLE)path;
            owned_ = false;
            return handle_ ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
        }
        // The optional bit is stripped here so that it does not disturb the root index. A missing
        // key is still reported as an error; TableWalk::Run is what turns that error into success.
        ULONG root = relativeTo & ~RTL_REGISTRY_OPTIONAL;
        if (root >= RTL_REGISTRY_MAXIMUM)
            return STATUS_INVALID_PARAMETER;
        std::u16string full;
        std::u16string_view rest(path ? path : u"", WideLength(path));
        if (root == RTL_REGISTRY_ABSOLUTE)
            full = rest;
        else
        {
            // Relative paths are taken below their root whether or not they begin with a backslash.
            while (!rest.empty() && rest.front() == u'\\')
                rest.remove_prefix(1);
            // For the services root, both "Foo" and "\Foo" become kServices + "\Foo". An empty
            // path opens the root itself, with no trailing backslash.
            full = kRelativeRoots[root];
            if (!rest.empty())
                full += u"\\" + std::u16string(rest);
        }
        return OpenPath(full, access, create);
    }

    // Opens a key below `parent`, which stays the caller's to close. On failure Get() returns
    // null, and TableWalk relies on that to recognise a missing subkey.
    NTSTATUS OpenSubkey(HANDLE parent, PCWSTR name, ACCESS_MASK access)
    {
        Close();
        UNICODE_STRING counted;
        if (!MakeCounted(std::u16string_view(name, WideLength(name)), &counted))
            return STATUS_INVALID_PARAMETER;
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &counted, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
        NTSTATUS status = ZwOpenKey(&handle_, access, &oa);
        // Ownership follows the result of the open, so a failed call leaves nothing for Close to
        // release.
        owned_ = NT_SUCCESS(status);
        if (!owned_)
            handle_ = nullptr;
        return status;
    }

    HANDLE Get() const { return handle_; }

    void Close()
    {
        if (owned_ && handle_)
            ZwClose(handle_);
        // Resetting both fields makes a second Close, including the one from the destructor,
        // harmless.
        handle_ = nullptr;
        owned_ = false;
    }

private:
    // Opens or creates a full path. The counted string borrows `full`, which the caller keeps
    // alive for the length of the call.
    NTSTATUS OpenPath(const std::u16string& full, ACCESS_MASK access, bool create)
    {
        UNICODE_STRING counted;
        if (!MakeCounted(full, &counted))
            return STATUS_INVALID_PARAMETER;
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &counted, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        ULONG disposition;
        NTSTATUS status = create ? ZwCreateKey(&handle_, access, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition)
                                 : ZwOpenKey(&handle_, access, &oa);
        owned_ = NT_SUCCESS(status);
        if (!owned_)
            handle_ = nullptr;
        return status;
    }

    HANDLE handle_ = nullptr;
    // True when this object opened handle_ itself and must close it; false for a caller's handle
    // or when nothing is open.
    bool owned_ = false;
};

// One value as read back from the key.
struct ValueRead {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
};

// Fills `out` from a KEY_VALUE_FULL_INFORMATION record of `size` bytes, checking its offsets.
NTSTATUS ParseFullRecord(const std::vector<UCHAR>& buffer, ULONG size, ValueRead* out)
{
    // Size of the record up to its variable part: the name starts here, while the data is found
    // through DataOffset.
    constexpr ULONG fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
    if (size < fixed || size > buffer.size())
        return STATUS_INTERNAL_ERROR;
    KEY_VALUE_FULL_INFORMATION info;
    // The fixed part is copied into a local structure, so the byte buffer needs no particular
    // alignment.
    memcpy(&info, buffer.data(), fixed);
    // The sums are done in 64 bits because two large ULONGs could wrap around and pass the test.
    // `out` is not touched until both ranges are known to lie inside the record.
    if ((ULONG64)fixed + info.NameLength > size || (ULONG64)info.DataOffset + info.DataLength > size)
        return STATUS_INTERNAL_ERROR;
    out->type = info.Type;
    // NameLength is in bytes, so it is halved to get characters. The stored name has no
    // terminator; the string object supplies one.
    out->name.resize(info.NameLength / sizeof(WCHAR));
    memcpy(out->name.data(), buffer.data() + fixed, out->name.size() * sizeof(WCHAR));
    out->data.assign(buffer.data() + info.DataOffset, buffer.data() + info.DataOffset + info.DataLength);
    return STATUS_SUCCESS;
}

// Reads one value (by name) or the index-th value (name null), growing the buffer as needed.
NTSTATUS ReadValue(HANDLE key, PCWSTR name, ULONG index, ValueRead* out)
{
    UNICODE_STRING counted{};
    // When a name is given, `index` is ignored. An empty name is not the same as null: it still
    // goes through the query by name.
    if (name && !MakeCounted(std::u16string_view(name, WideLength(name)), &counted))
        return STATUS_INVALID_PARAMETER;
    std::vector<UCHAR> buffer(kFirstQueryBuffer);
    for (int round = 0; round < kMaxQueryRounds; ++round)
    {
        ULONG needed = 0;
        NTSTATUS status =
            name ? ZwQueryValueKey(key, &counted, KeyValueFullInformation, buffer.data(), (ULONG)buffer.size(), &needed)
                 : ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer.data(), (ULONG)buffer.size(),
                                       &needed);
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL)
        {
            // Doubling guarantees progress even if the reported size is no larger than the buffer
            // just tried, for instance because the value changed between calls.
            buffer.resize(std::max<size_t>(needed, buffer.size() * 2));
            continue;
        }
        if (!NT_SUCCESS(status))
            return status;
        // After a successful call `needed` holds the size of the record written, which can be much
        // less than the buffer.
        return ParseFullRecord(buffer, needed, out);
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Copies bytes into characters, so the source may be unaligned. An odd trailing byte is dropped: 7
// bytes give 3 characters.
std::u16string CharsOf(const void* data, ULONG length)
{
    std::u16string text(length / sizeof(WCHAR), u'\0');
    if (!text.empty())
        memcpy(text.data(), data, text.size() * sizeof(WCHAR));
    return text;
}

// %SystemRoot% is the one environment string the machine knows; other %names% stay as written.
std::u16string Expand(std::u16string text)
{
    constexpr std::u16string_view variable = u"%SystemRoot%";
    for (size_t at = 0; at + variable.size() <= text.size();)
    {
        if (NamesEqual(std::u16string_view(text).substr(at, variable.size()), variable))
        {
            text.replace(at, variable.size(), sim::registry::kSystemRoot);
            // Continues after the inserted text, so the replacement is not itself scanned for the
            // variable.
            at += sim::registry::kSystemRoot.size();
        }
        else
            ++at;
    }
    return text;
}

// The DIRECT store of one piece of data into EntryContext, by the rules of the data's type.
NTSTATUS StoreDirect(PVOID entryContext, ULONG type, const void* data, ULONG length)
{
    if (!entryContext)
        return STATUS_INVALID_PARAMETER;
    if (IsStringType(type))
    {
        auto* target = static_cast<PUNICODE_STRING>(entryContext);
        if (length > MAXUSHORT)
            return STATUS_BUFFER_TOO_SMALL;
        // Length leaves out one trailing NUL if the data has one. "abcd" with its terminator is 10
        // bytes: all 10 are copied, but Length becomes 8.
        USHORT textBytes = (USHORT)length;
        if (length >= sizeof(WCHAR) && CharsOf(data, length).back() == u'\0')
            textBytes = (USHORT)(length - sizeof(WCHAR));
        // A null Buffer asks for an allocation, which then belongs to the caller. Otherwise the
        // caller's own buffer is filled, and MaximumLength stays as the caller set it.
        if (!target->Buffer)
        {
            auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, length, kDirectStringTag));
            if (!buffer)
                return STATUS_INSUFFICIENT_RESOURCES;
            memcpy(buffer, data, length);
            target->Buffer = buffer;
            target->MaximumLength = (USHORT)length;
        }
        else
        {
            // The terminator counts towards the space needed: "abcd" requires a MaximumLength of
            // at least 10, not 8.
            if (length > target->MaximumLength)
                return STATUS_BUFFER_TOO_SMALL;
            memcpy(target->Buffer, data, length);
        }
        target->Length = textBytes;
        return STATUS_SUCCESS;
    }
    // Data of up to four bytes is copied as it is, without looking at what the destination holds.
    if (length <= sizeof(ULONG))
    {
        memcpy(entryContext, data, length);
        return STATUS_SUCCESS;
    }
    // Longer data: the LONG at the destination sizes it. Negative: the data alone goes there;
    // positive: the length and type first, then the data.
    LONG size;
    // The size must be read before anything is stored, since the data or header goes over the same
    // bytes.
    memcpy(&size, entryContext, sizeof(size));
    if (size < 0)
    {
        // Negating in 64 bits keeps the most negative LONG from overflowing. With -16 at the
        // destination, 12 bytes of data fit and 17 do not.
        if ((LONG64)length > -(LONG64)size)
            return STATUS_BUFFER_TOO_SMALL;
        memcpy(entryContext, data, length);
        return STATUS_SUCCESS;
    }
    // The two ULONGs of the header count against the size. With 24 at the destination, 16 bytes of
    // data fit exactly (16 + 8). Zero leaves no room and is refused here too.
    if ((LONG64)length + (LONG64)(2 * sizeof(ULONG)) > (LONG64)size)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG header[2] = {length, type};
    memcpy(entryContext, header, sizeof(header));
    memcpy(static_cast<UCHAR*>(entryContext) + sizeof(header), data, length);
    return STATUS_SUCCESS;
}

// Carries out one query table. Run opens the top key and passes the entries in order to Entry,
// which picks the key and the kind of read; values then go through Process and Deliver. The
// current key persists between entries, so the order of the table matters. The top key and subkey
// are closed on destruction if they were opened here.
class TableWalk {
public:
    TableWalk(PRTL_QUERY_REGISTRY_TABLE table, PVOID context) : table_(table), context_(context) {}

    // The first failing status, including one returned by a query routine, ends the walk.
    // Deliveries and deletions made by earlier entries are not undone.
    NTSTATUS Run(ULONG relativeTo, PCWSTR path)
    {
        ACCESS_MASK access = KEY_READ;
        // The table ends at an entry with neither routine nor name. This first pass looks for
        // DELETE flags, because write access has to be requested when the key is opened and is
        // left out if no entry deletes.
        for (auto* entry = table_; entry->QueryRoutine || entry->Name; ++entry)
            if (entry->Flags & RTL_QUERY_REGISTRY_DELETE)
                access |= KEY_SET_VALUE;
        access_ = access;
        NTSTATUS status = top_.Open(relativeTo, path, access, false);
        if (!NT_SUCCESS(status))
        {
            // An optional key that is not there: nothing to read.
            if ((relativeTo & RTL_REGISTRY_OPTIONAL) && status == STATUS_OBJECT_NAME_NOT_FOUND)
                return STATUS_SUCCESS;
            return status;
        }
        current_ = top_.Get();
        for (auto* entry = table_; entry->QueryRoutine || entry->Name; ++entry)
        {
            status = Entry(*entry);
            if (!NT_SUCCESS(status))
                return status;
        }
        return STATUS_SUCCESS;
    }

private:
    // The flags are tested in a fixed order: return to the top key, open a subkey, call without a
    // value, and then read one value or the whole key.
    NTSTATUS Entry(RTL_QUERY_REGISTRY_TABLE& entry)
    {
        if (entry.Flags & RTL_QUERY_REGISTRY_TOPKEY)
        {
            sub_.Close();
            current_ = top_.Get();
            if (!entry.Name && !entry.QueryRoutine)
                return STATUS_SUCCESS;
        }
        if (entry.Flags & RTL_QUERY_REGISTRY_SUBKEY)
        {
            if (!entry.Name)
                return STATUS_INVALID_PARAMETER;
            // Subkeys are opened from the top key, not from the current one, so two SUBKEY entries
            // in a row select siblings rather than nesting.
            NTSTATUS status = sub_.OpenSubkey(top_.Get(), entry.Name, access_);
            // Set even when the open fails. A missing subkey that is not required leaves null
            // here, so later named entries fall back to their defaults instead of reading from the
            // previous key.
            current_ = sub_.Get();
            if (!NT_SUCCESS(status) && (status != STATUS_OBJECT_NAME_NOT_FOUND || (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED)))
                return status;
            // The subkey's entry may also carry a routine: it then sees every value of the subkey.
            if (!entry.QueryRoutine)
                return STATUS_SUCCESS;
            return AllValues(entry);
        }
        if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE)
        {
            if ((entry.Flags & RTL_QUERY_REGISTRY_DIRECT) || !entry.QueryRoutine)
                return STATUS_INVALID_PARAMETER;
            // The routine is called once with no data, and its status decides whether the walk
            // goes on.
            return entry.QueryRoutine(entry.Name, REG_NONE, nullptr, 0, context_, entry.EntryContext);
        }
        if (!entry.Name)
        {
            if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT)
                return STATUS_INVALID_PARAMETER;
            return AllValues(entry);
        }
        return NamedValue(entry);
    }

    // Every value of the current key, in order.
    NTSTATUS AllValues(RTL_QUERY_REGISTRY_TABLE& entry)
    {
        ULONG delivered = 0;
        // A null current key skips the loop and counts as a key without values.
        for (ULONG index = 0; current_;)
        {
            ValueRead value;
            NTSTATUS status = ReadValue(current_, nullptr, index, &value);
            if (status == STATUS_NO_MORE_ENTRIES)
                break;
            if (!NT_SUCCESS(status))
                return status;
            // Delivery comes before deletion, so a value whose delivery fails stays in the
            // registry.
            status = Process(entry, value.name, value.type, value.data.data(), (ULONG)value.data.size(), false);
            if (!NT_SUCCESS(status))
                return status;
            ++delivered;
            if (entry.Flags & RTL_QUERY_REGISTRY_DELETE)
                status = Delete(value.name); // the next value moves up to this index
            else
                ++index;
            if (!NT_SUCCESS(status))
                return status;
        }
        // `delivered` counts values processed, not routine calls: a REG_MULTI_SZ may cause several
        // calls, or none, and still counts as one.
        if (!delivered && (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        return STATUS_SUCCESS;
    }

    // Reads one value by name, or substitutes the entry's default when the value or the current
    // key is missing. The routine receives the name as spelled in the table, not as stored.
    NTSTATUS NamedValue(RTL_QUERY_REGISTRY_TABLE& entry)
    {
        std::u16string name(entry.Name, WideLength(entry.Name));
        ValueRead value;
        NTSTATUS status = current_ ? ReadValue(current_, entry.Name, 0, &value) : STATUS_OBJECT_NAME_NOT_FOUND;
        if (NT_SUCCESS(status))
        {
            status = Process(entry, name, value.type, value.data.data(), (ULONG)value.data.size(), false);
            if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE))
                status = Delete(name);
            return status;
        }
        // The default stands in for a missing value alone; other read errors are passed on.
        if (status != STATUS_OBJECT_NAME_NOT_FOUND)
            return status;
        if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        ULONG type = entry.DefaultType;
        // With TYPECHECK, the top byte of DefaultType holds the expected type and the rest the
        // default's type. (REG_DWORD << 24) | REG_SZ expects a DWORD but supplies a string
        // default, so the top byte is masked off.
        if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK)
            type &= ~RTL_QUERY_REGISTRY_TYPECHECK_MASK;
        if (type == REG_NONE || !entry.DefaultData)
            return STATUS_SUCCESS; // no default: the destination keeps what it had
        ULONG length = entry.DefaultLength;
        // A zero length means the default string is measured here, terminator included: "abc"
        // gives (3 + 1) * 2 = 8 bytes.
        if (length == 0 && (type == REG_SZ || type == REG_EXPAND_SZ))
            length = (ULONG)((WideLength(static_cast<PCWSTR>(entry.DefaultData)) + 1) * sizeof(WCHAR));
        else if (length == 0 && type == REG_MULTI_SZ)
        {
            auto* p = static_cast<PCWSTR>(entry.DefaultData);
            size_t chars = 0;
            // Looks for two NULs in a row, so the default must end with both. For "a", NUL, "b",
            // NUL, NUL the scan stops at 3, and 3 + 2 characters make 10 bytes.
            while (p[chars] || p[chars + 1])
                ++chars;
            length = (ULONG)((chars + 2) * sizeof(WCHAR));
        }
        return Process(entry, name, type, entry.DefaultData, length, true);
    }

    // Works on current_, so it must run before another entry changes the key.
    NTSTATUS Delete(const std::u16string& name)
    {
        UNICODE_STRING counted;
        if (!MakeCounted(name, &counted))
            return STATUS_INVALID_PARAMETER;
        return ZwDeleteValueKey(current_, &counted);
    }

    // One value (or default): type check, string clean-up and expansion, then delivery.
    NTSTATUS Process(RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, ULONG type, const void* data,
                     ULONG length, bool isDefault)
    {
        // The check compares the type as stored, before expansion can turn REG_EXPAND_SZ into
        // REG_SZ. Defaults are exempt, since their type comes from the table itself.
        bool direct = (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
        if (direct && (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) && !isDefault &&
            type != (entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT))
            return STATUS_OBJECT_TYPE_MISMATCH;
        bool expand = !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND);
        if (type == REG_SZ || type == REG_EXPAND_SZ)
        {
            // Strings are handed on NUL-terminated, whatever was stored.
            std::u16string text = CharsOf(data, length);
            // Text is cut at the first NUL and one terminator is added back below. Six stored
            // bytes "abc" without a NUL are delivered as 8 bytes, as are "abc", NUL, "xyz".
            if (auto nul = text.find(u'\0'); nul != std::u16string::npos)
                text.resize(nul);
            // With NOEXPAND the string keeps both its %names% and its REG_EXPAND_SZ type, so the
            // receiver can tell that it is unexpanded.
            if (type == REG_EXPAND_SZ && expand)
            {
                text = Expand(std::move(text));
                type = REG_SZ;
            }
            text.push_back(u'\0');
            return Deliver(entry, name, type, text.data(), (ULONG)(text.size() * sizeof(WCHAR)));
        }
        // A multi-string is split into one REG_SZ delivery per piece: "a", NUL, "bc", NUL, NUL
        // gives "a" with 4 bytes, then "bc" with 6. With NOEXPAND the whole block is delivered at
        // once as stored.
        if (type == REG_MULTI_SZ && expand)
        {
            std::u16string all = CharsOf(data, length);
            for (size_t start = 0; start < all.size();)
            {
                size_t nul = all.find(u'\0', start);
                if (nul == std::u16string::npos)
                    nul = all.size();
                // An empty piece marks the end of the list, so anything stored after it is
                // ignored.
                if (nul == start)
                    break;
                std::u16string piece = all.substr(start, nul - start);
                piece.push_back(u'\0');
                NTSTATUS status = Deliver(entry, name, REG_SZ, piece.data(), (ULONG)(piece.size() * sizeof(WCHAR)));
                if (!NT_SUCCESS(status))
                    return status;
                start = nul + 1;
            }
            return STATUS_SUCCESS;
        }
        return Deliver(entry, name, type, data, length);
    }

    // Final step for values and defaults alike. `data` belongs to the caller and lasts only for
    // the call, so a routine that needs it later must copy it.
    NTSTATUS Deliver(RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, ULONG type, const void* data,
                     ULONG length)
    {
        if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT)
            return StoreDirect(entry.EntryContext, type, data, length);
        std::u16string terminated = name; // the routine gets its own NUL-terminated copy
        return entry.QueryRoutine(terminated.data(), type, const_cast<void*>(data), length, context_, entry.EntryContext);
    }

    PRTL_QUERY_REGISTRY_TABLE table_;
    PVOID context_;
    // Kept from Run so that subkeys are opened with the same rights as the top key, including
    // write access when an entry deletes.
    ACCESS_MASK access_ = KEY_READ;
    RelativeKey top_;
    RelativeKey sub_;
    // Borrowed from top_ or sub_ and not closed through this field; it has to be reassigned
    // whenever the key it refers to is closed.
    HANDLE current_ = nullptr; // null: the entry's subkey is missing
};

} // namespace

NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                      PVOID Context, PVOID Environment)
{
    UNREFERENCED_PARAMETER(Environment); // the machine's one environment string is %SystemRoot%
    if (!QueryTable)
        return STATUS_INVALID_PARAMETER;
    // The temporary lives until Run has returned, and its destructor then closes the keys it
    // opened.
    return TableWalk(QueryTable, Context).Run(RelativeTo, Path);
}

NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                     PVOID ValueData, ULONG ValueLength)
{
    RelativeKey key;
    // Creation is requested, so a missing last key in the path is made before the value is
    // written. A caller's handle is used as it is.
    NTSTATUS status = key.Open(RelativeTo, Path, KEY_SET_VALUE, true);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    // A null name is treated as an empty one, which addresses the key's unnamed default value.
    if (!MakeCounted(std::u16string_view(ValueName ? ValueName : u"", WideLength(ValueName)), &name))
        return STATUS_INVALID_PARAMETER;
    return ZwSetValueKey(key.Get(), &name, 0, ValueType, ValueData, ValueLength);
}

NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    RelativeKey key;
    // Unlike writing, deletion does not create the key: a missing key is returned as the open's
    // error.
    NTSTATUS status = key.Open(RelativeTo, Path, KEY_SET_VALUE, false);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    if (!MakeCounted(std::u16string_view(ValueName ? ValueName : u"", WideLength(ValueName)), &name))
        return STATUS_INVALID_PARAMETER;
    return ZwDeleteValueKey(key.Get(), &name);
}

NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    RelativeKey key;
    // The status of the open is the whole answer; the destructor closes the key again if it was
    // opened here.
    return key.Open(RelativeTo, Path, KEY_READ, false);
}

NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    RelativeKey key;
    // Succeeds for a key that already exists as well, because ZwCreateKey opens it in that case
    // and the disposition is not passed on.
    return key.Open(RelativeTo, Path, KEY_READ | KEY_CREATE_SUB_KEY, true);
}

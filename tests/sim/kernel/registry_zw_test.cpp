// The Zw key routines on a booted kernel: opens and creates, values and their information
// records, enumeration, deletion, access, and the test hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>

#include <thread>

#include "sim/kernel/kernel.h"
#include "sim/kernel/registry.h"
#include "sim/kernel/verifier.h"

namespace {

namespace reg = sim::registry;
using sim::verifier::Recorder;
using sim::verifier::Rule;

// Path assertions compare against this spelling exactly, so it must match the case in which the
// key and its parents are created, even though lookups ignore case.
constexpr std::u16string_view kSvc = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvtest";

// A counted string over a view (the view must outlive it).
UNICODE_STRING Counted(std::u16string_view s)
{
    UNICODE_STRING u;
    // Length counts bytes, not characters, and leaves out any terminator: "Parameters" is 10
    // characters and gives 20. The cast to USHORT wraps for names longer than 32767 characters.
    u.Length = (USHORT)(s.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    // UNICODE_STRING has no const form. Most callers pass literals, so a routine given this string
    // must only read it.
    u.Buffer = const_cast<PWSTR>(s.data());
    return u;
}

// Copies a half-open byte range, so n = 0 gives an empty vector. Results can then be compared with
// == whatever type the bytes came from.
std::vector<UCHAR> Bytes(const void* p, size_t n) { return std::vector<UCHAR>((const UCHAR*)p, (const UCHAR*)p + n); }

// Google Test builds a new fixture for each test, so each one starts with its own kernel_. Create
// and Open record the handles they obtain in open_, and TearDown closes them. A handle obtained
// any other way has to be pushed by the test or closed by it, but not both, because a second close
// would fail the check in TearDown.
class RegistryZw : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the handles are closed while kernel_ still exists.
    // Several tests leave handles to deleted keys in open_, so closing such a handle is expected
    // to succeed too.
    void TearDown() override
    {
        for (HANDLE h : open_)
            EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }

    // With a null root the name has to be a full path; with a root it is relative to that key.
    // Only the last component can be made here, since ZwCreateKey refuses a path whose parent is
    // missing.
    NTSTATUS Create(std::u16string_view name, HANDLE* handle, ULONG* disposition = nullptr, HANDLE root = nullptr,
                    ULONG options = REG_OPTION_NON_VOLATILE, ACCESS_MASK access = KEY_ALL_ACCESS)
    {
        UNICODE_STRING u = Counted(name);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        NTSTATUS status = ZwCreateKey(handle, access, &oa, 0, nullptr, options, disposition);
        // Only a successful call yields a handle to close. The value is copied into the list, so a
        // test may reuse the same variable for its next handle without leaking the first.
        if (NT_SUCCESS(status))
            open_.push_back(*handle);
        return status;
    }

    // Opens without creating. The access mask comes before the root here, while Create takes the
    // root first, so take care when turning one call into the other.
    NTSTATUS Open(std::u16string_view name, HANDLE* handle, ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root = nullptr)
    {
        UNICODE_STRING u = Counted(name);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        NTSTATUS status = ZwOpenKey(handle, access, &oa);
        if (NT_SUCCESS(status))
            open_.push_back(*handle);
        return status;
    }

    // Creates the service key, or opens it if it is there already. It uses EXPECT because a fatal
    // ASSERT cannot be used in a function that returns a value; after a failure the test goes on
    // with whatever handle came back.
    HANDLE Service()
    {
        HANDLE h = nullptr;
        EXPECT_EQ(Create(kSvc, &h), STATUS_SUCCESS);
        return h;
    }

    // Static and free of fixture state, so the worker threads can call it from a lambda that does
    // not capture this.
    static NTSTATUS Set(HANDLE key, std::u16string_view name, ULONG type, const void* data, ULONG size)
    {
        UNICODE_STRING u = Counted(name);
        return ZwSetValueKey(key, &u, 0, type, const_cast<void*>(data), size);
    }

    // An empty buffer becomes a null pointer with length 0, which is how a caller asks for the
    // size alone. The status is returned unchecked so that tests can expect failures.
    static NTSTATUS Query(HANDLE key, std::u16string_view name, KEY_VALUE_INFORMATION_CLASS cls,
                          std::vector<UCHAR>& buffer, ULONG* needed)
    {
        UNICODE_STRING u = Counted(name);
        return ZwQueryValueKey(key, &u, cls, buffer.empty() ? nullptr : buffer.data(), (ULONG)buffer.size(), needed);
    }

    sim::Kernel kernel_;
    std::vector<HANDLE> open_;
};

TEST_F(RegistryZw, CreateReportsWhetherTheKeyIsNewAndOnlyMakesTheLastComponent)
{
    HANDLE a, b, c;
    ULONG disposition = 0;
    ASSERT_EQ(Create(kSvc, &a, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    // The same path in other letter case reaches the existing key. HandlePath then still reports
    // the spelling used at creation, not the one used to open it.
    ASSERT_EQ(Create(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\SORVTEST", &b, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(reg::HandlePath(b), kSvc);

    // A marker value: it must survive the failed create below, which shows that the disposition is
    // written only on success.
    disposition = 0xAA;
    // Two levels are missing here. The call must fail without making the first of them, which the
    // next checks confirm.
    EXPECT_EQ(Create(std::u16string(kSvc) + u"\\Missing\\Leaf", &c, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(disposition, 0xAAu);
    EXPECT_FALSE(reg::KeyExists(std::u16string(kSvc) + u"\\Missing"));
    EXPECT_EQ(Open(std::u16string(kSvc) + u"\\Missing", &c), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryZw, NamesRelativeToARootKey)
{
    HANDLE svc = Service(), sub, again, self;
    ULONG disposition;
    ASSERT_EQ(Create(u"Parameters", &sub, &disposition, svc), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    EXPECT_EQ(reg::HandlePath(sub), std::u16string(kSvc) + u"\\Parameters");
    // The lookup ignores case under a root key as well, and the path still shows the created
    // spelling "Parameters".
    ASSERT_EQ(Open(u"parameters", &again, KEY_READ, svc), STATUS_SUCCESS);
    EXPECT_EQ(reg::HandlePath(again), std::u16string(kSvc) + u"\\Parameters");
    ASSERT_EQ(Open(u"", &self, KEY_READ, svc), STATUS_SUCCESS); // no name: the root key itself
    EXPECT_EQ(reg::HandlePath(self), kSvc);

    // A name given with a root must not begin with a backslash.
    EXPECT_EQ(Open(u"\\Parameters", &again, KEY_READ, svc), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(Open(u"REGISTRY\\MACHINE", &again), STATUS_OBJECT_PATH_SYNTAX_BAD); // relative without a root
    // This path is well formed but lies outside \REGISTRY, so it gets a different status from the
    // two syntax errors above.
    EXPECT_EQ(Open(u"\\Device\\Null", &again), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(RegistryZw, ValuesRoundTripWithTheirTypesAndExactBytes)
{
    HANDLE key = Service();
    const ULONG dword = 0x12345678;
    const ULONG64 qword = 0x1122334455667788ull;
    const UCHAR binary[] = {0, 1, 2, 0xFE, 0xFF};
    // Sizes are in bytes. "abc" is 6 bytes, or 8 with its terminator; "%SystemRoot%" is 12
    // characters plus a terminator, so 26. The multi-string is a, NUL, b, c, NUL and the literal's
    // own NUL: 6 characters, 12 bytes. The entry with an empty name is the key's default value,
    // and the None entry has no data at all.
    struct Case {
        std::u16string_view name;
        ULONG type;
        std::vector<UCHAR> data;
    } cases[] = {
        {u"SzWithNul", REG_SZ, Bytes(u"abc", 8)},
        {u"SzAsGiven", REG_SZ, Bytes(u"abc", 6)}, // no terminator: stored as given
        {u"Expand", REG_EXPAND_SZ, Bytes(u"%SystemRoot%", 26)},
        {u"Binary", REG_BINARY, Bytes(binary, sizeof(binary))},
        {u"Dword", REG_DWORD, Bytes(&dword, 4)},
        {u"Multi", REG_MULTI_SZ, Bytes(u"a\0bc\0", 12)},
        {u"Qword", REG_QWORD, Bytes(&qword, 8)},
        {u"None", REG_NONE, {}},
        {u"", REG_SZ, Bytes(u"default", 16)},
    };
    // The whole set is stored before the first read, so a value that overwrote or disturbed
    // another would show up in the second loop.
    for (const auto& c : cases)
        ASSERT_EQ(Set(key, c.name, c.type, c.data.data(), (ULONG)c.data.size()), STATUS_SUCCESS);
    for (const auto& c : cases)
    {
        std::vector<UCHAR> buffer(256);
        ULONG needed = 0;
        ASSERT_EQ(Query(key, c.name, KeyValuePartialInformation, buffer, &needed), STATUS_SUCCESS);
        auto* partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
        // The partial record is the fixed part plus the data with no name: for the 4-byte Dword
        // value that is 12 + 4 = 16.
        EXPECT_EQ(needed, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + c.data.size());
        EXPECT_EQ(partial->Type, c.type);
        EXPECT_EQ(Bytes(partial->Data, partial->DataLength), c.data) << reg::Narrow(c.name);
        // Reads the same value through the machine-side interface, so an error shared by the Zw
        // set and query paths cannot hide itself.
        EXPECT_EQ(reg::GetValue(kSvc, c.name)->data, c.data);

        ASSERT_EQ(Query(key, c.name, KeyValueFullInformation, buffer, &needed), STATUS_SUCCESS);
        auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
        // NameLength is in bytes, hence the division by two. The name has no terminator, so the
        // length must be used.
        EXPECT_EQ(std::u16string_view(full->Name, full->NameLength / 2), c.name);
        EXPECT_EQ(full->DataOffset % sizeof(ULONG), 0u);
        // The data may start after some padding, so this is a lower bound. For "Dword" the name
        // ends at 20 + 10 = 30, and with the alignment check above the first offset allowed is 32.
        EXPECT_GE(full->DataOffset, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) + full->NameLength);
        EXPECT_EQ(needed, full->DataOffset + full->DataLength);
        EXPECT_EQ(Bytes(buffer.data() + full->DataOffset, full->DataLength), c.data);
    }
    // Setting again replaces type and data.
    ASSERT_EQ(Set(key, u"dword", REG_BINARY, binary, 2), STATUS_SUCCESS);
    // The value was set as "dword" but is found as "Dword": value names ignore case, so this
    // replaced the earlier entry. The data must now be 2 bytes long, with nothing left of the old
    // 4.
    EXPECT_EQ(reg::GetValue(kSvc, u"Dword")->type, (ULONG)REG_BINARY);
    EXPECT_EQ(reg::GetValue(kSvc, u"Dword")->data, Bytes(binary, 2));
}

TEST_F(RegistryZw, ShortBuffersGiveTooSmallBelowTheFixedPartAndOverflowAbove)
{
    HANDLE key = Service();
    const UCHAR data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(Set(key, u"Name", REG_BINARY, data, sizeof(data)), STATUS_SUCCESS);
    // Name is 8 bytes. Basic: 12 + 8. Full: 20 + 8, data at 28, + 10. Partial: 12 + 10.
    struct Class {
        // fixed is the size of the part before the variable name or data, and needed is the size
        // of the whole record. These two limits decide which status a given length gets.
        KEY_VALUE_INFORMATION_CLASS cls;
        ULONG fixed, needed;
    } classes[] = {
        {KeyValueBasicInformation, 12, 20},
        {KeyValueFullInformation, 20, 38},
        {KeyValuePartialInformation, 12, 22},
    };
    // The lengths sit on both sides of each limit. For the basic class they are 0, 1, 11, 12, 13,
    // 19, 20 and 36.
    for (const auto& c : classes)
        for (ULONG size : {0u, 1u, c.fixed - 1, c.fixed, c.fixed + 1, c.needed - 1, c.needed, c.needed + 16})
        {
            std::vector<UCHAR> buffer(size + 1, 0xEE); // one guard byte past the length given
            ULONG needed = 0;
            UNICODE_STRING name = Counted(u"Name");
            // Length 0 goes with a null pointer, so the routine must report the size without
            // touching the buffer.
            NTSTATUS status = ZwQueryValueKey(key, &name, c.cls, size ? buffer.data() : nullptr, size, &needed);
            // For the partial class, 11 bytes is too small, 12 to 21 overflow, and 22 succeeds.
            NTSTATUS expected = size < c.fixed    ? STATUS_BUFFER_TOO_SMALL
                                : size < c.needed ? STATUS_BUFFER_OVERFLOW
                                                  : STATUS_SUCCESS;
            SCOPED_TRACE(testing::Message() << "class " << c.cls << " size " << size);
            EXPECT_EQ(status, expected);
            // The full size is reported whatever the status, so a caller can allocate from a
            // failed call.
            EXPECT_EQ(needed, c.needed);
            EXPECT_EQ(buffer[size], 0xEE); // nothing written past the length
            if (size < c.fixed)
            {
                // When even the fixed part does not fit, the buffer must be left as it was, with
                // no partial header in it.
                for (ULONG i = 0; i < size; ++i)
                    EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;
                continue;
            }
            // The fixed part is always filled in.
            switch (c.cls)
            {
            case KeyValueBasicInformation: {
                auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer.data());
                EXPECT_EQ(info->Type, (ULONG)REG_BINARY);
                // The lengths in the header describe the whole value even when the name after it
                // was cut short, so a caller must not read that far after an overflow.
                EXPECT_EQ(info->NameLength, 8u);
                break;
            }
            case KeyValueFullInformation: {
                auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
                EXPECT_EQ(info->Type, (ULONG)REG_BINARY);
                // The name ends at 20 + 8 = 28, which is already a multiple of 4, so there is no
                // padding.
                EXPECT_EQ(info->DataOffset, 28u);
                EXPECT_EQ(info->DataLength, 10u);
                EXPECT_EQ(info->NameLength, 8u);
                break;
            }
            default: {
                auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
                EXPECT_EQ(info->Type, (ULONG)REG_BINARY);
                EXPECT_EQ(info->DataLength, 10u);
            }
            }
        }
}

TEST_F(RegistryZw, MissingValuesAreNotFound)
{
    HANDLE key = Service();
    std::vector<UCHAR> buffer(64);
    ULONG needed = 1234;
    EXPECT_EQ(Query(key, u"Nope", KeyValuePartialInformation, buffer, &needed), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING name = Counted(u"Nope");
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);

    ULONG one = 1;
    ASSERT_EQ(Set(key, u"Nope", REG_DWORD, &one, 4), STATUS_SUCCESS);
    // Stored as "Nope" and deleted as "NOPE": deletion ignores case just as lookup does.
    name = Counted(u"NOPE");
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    EXPECT_EQ(Query(key, u"Nope", KeyValuePartialInformation, buffer, &needed), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryZw, EnumerationWalksSubkeysByNameAndValuesBySettingOrder)
{
    HANDLE key = Service(), sub;
    // Created out of order and in mixed case on purpose. An ordinal sort would put "Mike" and
    // "Zulu" before "alpha", so the order expected below also shows that sorting ignores case.
    for (auto name : {u"Zulu", u"alpha", u"Mike"})
        ASSERT_EQ(Create(name, &sub, nullptr, key), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(256);
    ULONG needed;
    std::vector<std::u16string> names;
    NTSTATUS status;
    // The index counts up from 0 until the call stops succeeding. The status is kept outside the
    // loop so the check after it can tell the normal end from a real failure.
    for (ULONG i = 0; (status = ZwEnumerateKey(key, i, KeyBasicInformation, buffer.data(), (ULONG)buffer.size(),
                                               &needed)) == STATUS_SUCCESS;
         ++i)
    {
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer.data());
        EXPECT_EQ(needed, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) + info->NameLength);
        names.emplace_back(info->Name, info->NameLength / 2); // not NUL-terminated
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", u"Mike", u"Zulu"}));

    ULONG v = 0;
    for (auto name : {u"second", u"first", u"a-much-longer-name"})
        ASSERT_EQ(Set(key, name, REG_DWORD, &v, 4), STATUS_SUCCESS);
    // Only the size matters: the bytes are whatever the last record left in the buffer. At 100
    // bytes it sets the maximum data length checked below.
    ASSERT_EQ(Set(key, u"blob", REG_BINARY, buffer.data(), 100), STATUS_SUCCESS);
    names.clear();
    for (ULONG i = 0; (status = ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer.data(),
                                                    (ULONG)buffer.size(), &needed)) == STATUS_SUCCESS;
         ++i)
    {
        auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer.data());
        names.emplace_back(info->Name, info->NameLength / 2);
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"second", u"first", u"a-much-longer-name", u"blob"}));

    ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, buffer.data(), (ULONG)buffer.size(), &needed), STATUS_SUCCESS);
    auto* full = reinterpret_cast<PKEY_FULL_INFORMATION>(buffer.data());
    // The key has no class string, so the record ends where Class would start.
    EXPECT_EQ(needed, (ULONG)FIELD_OFFSET(KEY_FULL_INFORMATION, Class));
    EXPECT_EQ(full->SubKeys, 3u);
    // In bytes: 5 characters make 10.
    EXPECT_EQ(full->MaxNameLen, 10u); // "alpha"
    EXPECT_EQ(full->Values, 4u);
    // "a-much-longer-name" has 18 characters, so 36 bytes.
    EXPECT_EQ(full->MaxValueNameLen, 36u);
    EXPECT_EQ(full->MaxValueDataLen, 100u);
    EXPECT_EQ(full->ClassLength, 0u);

    ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer.data(), (ULONG)buffer.size(), &needed), STATUS_SUCCESS);
    auto* basic = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer.data());
    // The basic record carries just the last component of the path, while the name record queried
    // next carries the full path.
    EXPECT_EQ(std::u16string_view(basic->Name, basic->NameLength / 2), u"sorvtest");
    ASSERT_EQ(ZwQueryKey(key, KeyNameInformation, buffer.data(), (ULONG)buffer.size(), &needed), STATUS_SUCCESS);
    auto* name = reinterpret_cast<PKEY_NAME_INFORMATION>(buffer.data());
    EXPECT_EQ(std::u16string_view(name->Name, name->NameLength / 2), kSvc);
    // Four bytes cannot hold the 16-byte fixed part. The size reported is 16 plus 16 bytes for the
    // 8 characters of "sorvtest".
    EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer.data(), 4, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 16u + 16u);
}

TEST_F(RegistryZw, DeletedKeysFailEveryLaterUse)
{
    HANDLE key = Service(), sub, other;
    ASSERT_EQ(Create(u"Leaf", &sub, nullptr, key), STATUS_SUCCESS);
    // A second handle to the same key, to show that deleting through one handle affects the other.
    ASSERT_EQ(Open(u"Leaf", &other, KEY_READ, key), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(key), STATUS_CANNOT_DELETE); // it still has a subkey
    EXPECT_TRUE(reg::KeyExists(kSvc));

    // The delete takes effect at once, although other still refers to the key.
    ASSERT_EQ(ZwDeleteKey(sub), STATUS_SUCCESS);
    EXPECT_FALSE(reg::KeyExists(std::u16string(kSvc) + u"\\Leaf"));
    std::vector<UCHAR> buffer(64);
    ULONG needed;
    EXPECT_EQ(Query(other, u"x", KeyValuePartialInformation, buffer, &needed), STATUS_KEY_DELETED);
    ULONG v = 1;
    EXPECT_EQ(Set(sub, u"x", REG_DWORD, &v, 4), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(sub), STATUS_KEY_DELETED);
    // A deleted key cannot serve as a root either: the create reports the deletion and makes
    // nothing.
    EXPECT_EQ(Create(u"Below", &other, nullptr, sub), STATUS_KEY_DELETED);
    EXPECT_FALSE(reg::HandlePath(other));

    ULONG disposition;
    // The name is free again after the delete. The old handles stay dead, and this new subkey
    // blocks the deletion of its parent once more.
    ASSERT_EQ(Create(u"Leaf", &other, &disposition, key), STATUS_SUCCESS); // a new key of the same name
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    EXPECT_EQ(ZwDeleteKey(key), STATUS_CANNOT_DELETE);
}

// A key's path is made from its parents' names when asked; once deleted, a key still held keeps
// the path it had, though the keys above it may be gone.
TEST_F(RegistryZw, AKeyNamesItsWholePathWhileLiveAndOnceDeleted)
{
    std::u16string deep(kSvc);
    // Adds 150 levels of three characters each, \ka to \kz and then \ka again from level 26.
    for (int level = 0; level < 150; ++level)
        deep.append(u"\\k").append(std::u16string(1, (char16_t)(u'a' + level % 26)));
    // The service key followed by the first 75 levels, at three characters a level.
    const std::u16string middle = deep.substr(0, std::u16string(kSvc).size() + 3 * 75);
    HANDLE leaf, mid, svc;
    // The true argument makes the missing parents as well, which ZwCreateKey does not do. This
    // handle did not come from Create, so it is added to open_ by hand.
    ASSERT_EQ(reg::CreateKeyHandle(deep, KEY_ALL_ACCESS, 0, true, &leaf, nullptr), STATUS_SUCCESS);
    open_.push_back(leaf);
    ASSERT_EQ(Open(middle, &mid), STATUS_SUCCESS);
    ASSERT_EQ(Open(kSvc, &svc), STATUS_SUCCESS);
    EXPECT_EQ(reg::HandlePath(leaf), deep);
    std::vector<UCHAR> buffer(4096);
    ULONG needed = 0;
    ASSERT_EQ(ZwQueryKey(mid, KeyNameInformation, buffer.data(), (ULONG)buffer.size(), &needed),
              STATUS_SUCCESS);
    auto* name = reinterpret_cast<PKEY_NAME_INFORMATION>(buffer.data());
    EXPECT_EQ(std::u16string_view(name->Name, name->NameLength / 2), middle);
    auto snap = reg::Snapshot(middle);
    ASSERT_TRUE(snap);
    const reg::KeySnapshot* below = &*snap;
    // Each key in the chain has one subkey, so taking the first one leads to the deepest. The
    // pointer refers into snap, which has to stay alive while it is used.
    while (!below->subkeys.empty())
        below = &below->subkeys[0];
    EXPECT_EQ(below->path, deep);
    std::vector<std::u16string> visited;
    ASSERT_TRUE(reg::VisitKeys(middle, [&](std::u16string_view path, const std::vector<reg::Value>&) {
        visited.emplace_back(path);
    }));
    // The starting key plus the 75 levels below it. The two checks that follow require the start
    // to come first and the deepest key last.
    ASSERT_EQ(visited.size(), 76u);
    EXPECT_EQ(visited.front(), middle);
    EXPECT_EQ(visited.back(), deep);

    // The whole chain goes, then the service key: every key above the held ones is freed.
    ASSERT_EQ(reg::DeleteKeyTree(std::u16string(kSvc) + u"\\ka"), STATUS_SUCCESS);
    // ZwDeleteKey refuses a key with subkeys, so the service key can go only after the chain below
    // it has been removed.
    ASSERT_EQ(ZwDeleteKey(svc), STATUS_SUCCESS);
    reg::Reset(); // the well-known keys emptied in place
    std::vector<std::u16string> hooked;
    // Records the path each routine reports and lets it continue, so the STATUS_KEY_DELETED
    // results below come from the routines and not from the hook.
    reg::SetOperationHook([&](reg::Operation, std::u16string_view path, std::u16string_view) {
        hooked.emplace_back(path);
        return STATUS_SUCCESS;
    });
    ULONG v = 1;
    EXPECT_EQ(Set(leaf, u"x", REG_DWORD, &v, 4), STATUS_KEY_DELETED);
    HANDLE child;
    EXPECT_EQ(Create(u"child", &child, nullptr, mid), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwQueryKey(mid, KeyNameInformation, buffer.data(), (ULONG)buffer.size(), &needed),
              STATUS_KEY_DELETED);
    // The hook runs even for deleted keys, and it sees the remembered paths in call order: the set
    // on leaf, the create below mid, then the query of mid.
    EXPECT_EQ(hooked, (std::vector<std::u16string>{deep, middle + u"\\child", middle}));
    EXPECT_FALSE(reg::HandlePath(leaf));
    // The hook holds a reference to the local vector, so it must be removed before the test
    // returns.
    reg::SetOperationHook(nullptr);
}

TEST_F(RegistryZw, ResetDeletesOpenKeysAndEmptiesTheWellKnownOnes)
{
    const std::u16string services(reg::kServices), control(reg::kControl);
    HANDLE wellKnown, below;
    ASSERT_EQ(Open(services, &wellKnown), STATUS_SUCCESS);
    below = Service();
    ASSERT_EQ(reg::SetDword(control, u"v", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(control + u"\\Sub", u"w", 2), STATUS_SUCCESS);
    // An empty name sets the root key's default value, so the reset has something to clear there
    // too.
    ASSERT_EQ(reg::SetString(reg::kRoot, u"", u"root's own"), STATUS_SUCCESS);
    // A well-known key deleted and made again under another spelling is not the well-known one.
    ASSERT_EQ(reg::DeleteKeyTree(reg::kEnum), STATUS_SUCCESS);
    ASSERT_EQ(reg::CreateKey(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\ENUM\\Root"), STATUS_SUCCESS);
    // The comma operator makes the reset run first, so the dump is of the tree just after it.
    const std::string before = (reg::Reset(), reg::Dump());

    ULONG v = 1;
    // The services key is replaced by the reset rather than kept, so a handle opened earlier is
    // dead even though its path exists again.
    EXPECT_EQ(Set(wellKnown, u"x", REG_DWORD, &v, 4), STATUS_KEY_DELETED);
    EXPECT_EQ(Set(below, u"x", REG_DWORD, &v, 4), STATUS_KEY_DELETED);
    EXPECT_FALSE(reg::KeyExists(kSvc));
    EXPECT_TRUE(reg::Values(control).empty());
    EXPECT_TRUE(reg::Values(reg::kRoot).empty());
    EXPECT_TRUE(reg::SubKeyNames(control).empty());
    // The spelling is "Enum" again, not the "ENUM" the key was recreated with.
    EXPECT_THAT(reg::SubKeyNames(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet"),
                ::testing::ElementsAre(u"Control", u"Enum", u"Services"));
    // The services key is there again, new: a handle opened now works on it.
    HANDLE again;
    ASSERT_EQ(Open(services, &again), STATUS_SUCCESS);
    // Besides showing that the new handle works, this leaves a value that the second reset must
    // clear for the dumps to match.
    EXPECT_EQ(Set(again, u"x", REG_DWORD, &v, 4), STATUS_SUCCESS);
    // Whatever the tree held, a reset leaves the same tree.
    reg::Reset();
    EXPECT_EQ(reg::Dump(), before);
}

TEST_F(RegistryZw, APathFoundBeforeNamesTheKeyThatIsThereNow)
{
    const std::u16string leaf = std::u16string(kSvc) + u"\\Leaf";
    ASSERT_EQ(reg::SetDword(leaf, u"v", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg::GetDword(leaf, u"v"), 1u);
    // Deleted by path, then by a handle opened by the same path: each time the next use of the
    // path finds no key, and a key made again there is the new one.
    ASSERT_EQ(reg::DeleteKeyTree(leaf), STATUS_SUCCESS);
    EXPECT_FALSE(reg::KeyExists(leaf));
    EXPECT_FALSE(reg::GetDword(leaf, u"v"));
    // Made again in other letter case. Reading by the first spelling must find this key with 2,
    // not the deleted one with 1.
    ASSERT_EQ(reg::SetDword(std::u16string(kSvc) + u"\\LEAF", u"v", 2), STATUS_SUCCESS);
    EXPECT_EQ(reg::GetDword(leaf, u"v"), 2u);
    HANDLE key, again;
    ASSERT_EQ(Open(leaf, &key), STATUS_SUCCESS);
    ASSERT_EQ(ZwDeleteKey(key), STATUS_SUCCESS);
    EXPECT_EQ(Open(leaf, &again), STATUS_OBJECT_NAME_NOT_FOUND);
    // The same lookup through the machine-side interface, which must not find the deleted key
    // either.
    EXPECT_EQ(reg::OpenKeyHandle(leaf, KEY_READ, &again), STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG disposition = 0;
    ASSERT_EQ(Create(leaf, &again, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    // The new key starts empty: the value stored in its predecessor is not carried over.
    EXPECT_FALSE(reg::GetDword(leaf, u"v"));
    ASSERT_EQ(Create(leaf, &again, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    reg::Reset();
    EXPECT_FALSE(reg::KeyExists(leaf));
    EXPECT_FALSE(reg::KeyExists(kSvc));
    // Below a parent found before, a bad last component is still refused.
    const std::u16string parent(kSvc);
    ASSERT_EQ(reg::CreateKey(parent), STATUS_SUCCESS);
    ASSERT_TRUE(reg::KeyExists(parent));
    // Two backslashes in a row leave an empty component between them.
    EXPECT_EQ(reg::CreateKey(parent + u"\\\\Twice"), STATUS_OBJECT_NAME_INVALID);
    // A component may have 255 characters, as the create further down shows; 256 is one too many.
    EXPECT_EQ(reg::CreateKey(parent + u"\\" + std::u16string(256, u'k')), STATUS_OBJECT_NAME_INVALID);
    // The NUL is added as a counted string, because a plain literal converted to a string would
    // end at it.
    EXPECT_EQ(reg::CreateKey(parent + u"\\a" + std::u16string(1, u'\0') + u"b"), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(reg::CreateKey(parent + u"\\"), STATUS_SUCCESS); // one trailing backslash: the key itself
    // None of the refused names left a key behind.
    EXPECT_TRUE(reg::SubKeyNames(parent).empty());
    ASSERT_EQ(reg::CreateKey(parent + u"\\" + std::u16string(255, u'k')), STATUS_SUCCESS);
    // Many more paths than are remembered: each still names its own key.
    for (ULONG i = 0; i < 300; ++i)
        ASSERT_EQ(reg::SetDword(std::u16string(kSvc) + u"\\K" + reg::Widen(std::to_string(i)), u"i", i), STATUS_SUCCESS);
    // The second round looks up each path again after 299 others have been used, so a path that
    // was forgotten in between has to be resolved afresh to the right key.
    for (ULONG round = 0; round < 2; ++round)
        for (ULONG i = 0; i < 300; ++i)
            ASSERT_EQ(reg::GetDword(std::u16string(kSvc) + u"\\K" + reg::Widen(std::to_string(i)), u"i"), i);
}

TEST_F(RegistryZw, RecordsLongerThanTheirInPlaceRoomComeWhole)
{
    // A 300-character name and 400 bytes of data: the full record outgrows its in-place room
    // between the name and the data; the partial one only with the data.
    HANDLE key = Service();
    const std::u16string name(300, u'n');
    std::vector<UCHAR> data(400);
    // A pattern that changes from byte to byte and wraps at 256, so data copied from a wrong
    // offset or cut short would not compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = UCHAR(i * 7 + 1);
    ASSERT_EQ(Set(key, name, REG_BINARY, data.data(), (ULONG)data.size()), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(2048);
    ULONG needed = 0;
    ASSERT_EQ(Query(key, name, KeyValueFullInformation, buffer, &needed), STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
    // 300 characters are 600 bytes, so the name alone ends at 20 + 600 = 620. With 400 bytes of
    // data the record comes to about 1 KB, well inside the 2048-byte buffer.
    EXPECT_EQ(full->NameLength, 600u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(full->Name), 300), name);
    ASSERT_EQ(full->DataLength, 400u);
    EXPECT_EQ(Bytes(buffer.data() + full->DataOffset, 400), data);
    EXPECT_EQ(needed, full->DataOffset + 400u);
    ASSERT_EQ(Query(key, name, KeyValuePartialInformation, buffer, &needed), STATUS_SUCCESS);
    auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
    EXPECT_EQ(Bytes(partial->Data, partial->DataLength), data);
}

TEST_F(RegistryZw, HandlesOnlyDoWhatTheyWereOpenedFor)
{
    HANDLE key = Service(), reader, writer, generic;
    ASSERT_EQ(Open(kSvc, &reader, KEY_READ), STATUS_SUCCESS);
    ASSERT_EQ(Open(kSvc, &writer, KEY_WRITE), STATUS_SUCCESS);
    // GENERIC_ALL is not itself a set of key rights, so it has to be mapped to them: both the set
    // and the query through this handle are expected to work.
    ASSERT_EQ(Open(kSvc, &generic, GENERIC_ALL), STATUS_SUCCESS);
    ULONG v = 5;
    std::vector<UCHAR> buffer(64);
    ULONG needed;
    EXPECT_EQ(Set(reader, u"v", REG_DWORD, &v, 4), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Set(writer, u"v", REG_DWORD, &v, 4), STATUS_SUCCESS);
    // Write access does not imply read access, so the handle that has just set the value cannot
    // query it.
    EXPECT_EQ(Query(writer, u"v", KeyValuePartialInformation, buffer, &needed), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Query(reader, u"v", KeyValuePartialInformation, buffer, &needed), STATUS_SUCCESS);
    EXPECT_EQ(ZwEnumerateKey(writer, 0, KeyBasicInformation, buffer.data(), 64, &needed), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteKey(reader), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Set(generic, u"w", REG_DWORD, &v, 4), STATUS_SUCCESS);
    EXPECT_EQ(Query(generic, u"w", KeyValuePartialInformation, buffer, &needed), STATUS_SUCCESS);
    // Flushing does not need write access.
    EXPECT_EQ(ZwFlushKey(reader), STATUS_SUCCESS);

    // With the checks off, the read-only handle refused above can set the value. They are switched
    // back on straight away so that nothing later runs without them.
    reg::SetHandleAccessChecks(false);
    EXPECT_EQ(Set(reader, u"v", REG_DWORD, &v, 4), STATUS_SUCCESS);
    reg::SetHandleAccessChecks(true);
    (void)key;
}

TEST_F(RegistryZw, VolatileKeysOnlyHaveVolatileChildren)
{
    HANDLE key = Service(), vol, child;
    ASSERT_EQ(Create(u"Runtime", &vol, nullptr, key, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    EXPECT_TRUE(reg::Snapshot(std::u16string(kSvc) + u"\\Runtime")->isVolatile);
    // The parent is volatile, so a stable child is refused. The reverse is allowed: Runtime itself
    // was made volatile under a stable key.
    EXPECT_EQ(Create(u"Stable", &child, nullptr, vol, REG_OPTION_NON_VOLATILE), STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(Create(u"Fleeting", &child, nullptr, vol, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    EXPECT_EQ(Create(u"Bad", &child, nullptr, key, 0x100), STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryZw, TheHookCanGrowAValueBetweenTwoQueriesOrFailARoutine)
{
    HANDLE key = Service();
    ASSERT_EQ(reg::SetBinary(kSvc, u"Grows", {1, 2, 3, 4}), STATUS_SUCCESS);
    int queries = 0;
    // The hook gets the operation, the key's path and the value's name. A failure it returns
    // becomes the routine's result, and STATUS_SUCCESS lets the routine go on.
    reg::SetOperationHook([&](reg::Operation op, std::u16string_view path, std::u16string_view value) {
        // The counter comes last in the condition, so only queries of this value are counted. On
        // the second one the value grows from 4 to 40 bytes before the query reads it.
        if (op == reg::Operation::QueryValue && reg::NamesEqual(value, u"grows") && ++queries == 2)
        {
            EXPECT_EQ(reg::SetBinary(path, value, std::vector<UCHAR>(40, 7)), STATUS_SUCCESS);
        }
        if (op == reg::Operation::SetValue && value == u"Refused")
            return STATUS_INSUFFICIENT_RESOURCES;
        return STATUS_SUCCESS;
    });
    std::vector<UCHAR> none;
    ULONG needed = 0;
    EXPECT_EQ(Query(key, u"Grows", KeyValuePartialInformation, none, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 12u + 4u);
    // Writes to the registry from inside the hook, so the hook must be called at a point where
    // such a nested call can go through.
    std::vector<UCHAR> sized(needed);
    // The buffer was sized at 16 bytes from the first query, but the record now needs 52. As 16
    // covers the 12-byte fixed part, the status is overflow and not too small, and a caller has to
    // allocate again and retry.
    EXPECT_EQ(Query(key, u"Grows", KeyValuePartialInformation, sized, &needed), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 12u + 40u);

    ULONG v = 1;
    EXPECT_EQ(Set(key, u"Refused", REG_DWORD, &v, 4), STATUS_INSUFFICIENT_RESOURCES);
    // The hook's failure stops the set before anything is stored.
    EXPECT_FALSE(reg::GetValue(kSvc, u"Refused"));
    reg::SetOperationHook(nullptr);
}

TEST_F(RegistryZw, MalformedArgumentsAreRefused)
{
    HANDLE key = Service(), h;
    UNICODE_STRING odd = Counted(u"abc");
    // Three bytes is one and a half characters, which no valid name can have.
    odd.Length = 3;
    ULONG v = 0;
    EXPECT_EQ(ZwSetValueKey(key, &odd, 0, REG_DWORD, &v, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwSetValueKey(key, nullptr, 0, REG_DWORD, &v, 4), STATUS_INVALID_PARAMETER);
    UNICODE_STRING name = Counted(u"v");
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
    // Null data is accepted when the size is 0, but the same pointer with size 4 was refused just
    // above.
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Open(std::u16string(kSvc) + u"\\\\x", &h), STATUS_OBJECT_NAME_INVALID);
    std::vector<UCHAR> buffer(64);
    // A class number outside the enumeration is refused even though the key, name and buffer are
    // usable.
    EXPECT_EQ(ZwQueryValueKey(key, &name, (KEY_VALUE_INFORMATION_CLASS)77, buffer.data(), 64, &v),
              STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryZw, MachineSideHandlesForOtherAreas)
{
    HANDLE h = nullptr;
    ULONG disposition = 0;
    // Several levels below the Enum key are missing, so the create relies on the flag that makes
    // parents.
    std::u16string deep = std::u16string(reg::kEnum) + u"\\USB\\VID_1234&PID_5678\\0001\\Device Parameters";
    ASSERT_EQ(reg::CreateKeyHandle(deep, KEY_ALL_ACCESS, 0, true, &h, &disposition), STATUS_SUCCESS);
    open_.push_back(h);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    EXPECT_EQ(reg::HandlePath(h), deep);
    ULONG v = 9;
    ASSERT_EQ(Set(h, u"PortName", REG_DWORD, &v, 4), STATUS_SUCCESS);
    EXPECT_EQ(reg::GetDword(deep, u"PortName"), 9u);

    // The same routine with that flag false fails on a missing parent, as ZwCreateKey does.
    EXPECT_EQ(reg::CreateKeyHandle(std::u16string(reg::kEnum) + u"\\PCI\\X", KEY_READ, 0, false, &h, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Reusing h loses nothing, since the first handle is already in open_.
    ASSERT_EQ(reg::OpenKeyHandle(deep, KEY_READ, &h), STATUS_SUCCESS);
    open_.push_back(h);
    EXPECT_EQ(Set(h, u"PortName", REG_DWORD, &v, 4), STATUS_ACCESS_DENIED);
    EXPECT_EQ(reg::OpenKeyHandle(deep + u"\\Nope", KEY_READ, &h), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryZw, ThreadsWorkOnTheTreeAtTheSameTime)
{
    // The thread number becomes a single digit in the key name below, so kThreads must not exceed
    // 10.
    constexpr int kThreads = 4, kValues = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Declared first, so the thread stays attached for the whole of its registry work,
            // including the final ZwClose.
            sim::AttachedThread attached("registry worker");
            std::u16string path = std::u16string(kSvc) + u"\\worker" + char16_t(u'0' + t);
            HANDLE key;
            // No call to Service comes before this, so the workers also race to make the service
            // key as a missing parent. A failed ASSERT here leaves only this lambda, and the test
            // still joins its threads. The handle stays out of open_, which has no lock, and the
            // worker closes it itself.
            ASSERT_EQ(reg::CreateKeyHandle(path, KEY_ALL_ACCESS, 0, true, &key, nullptr), STATUS_SUCCESS);
            for (ULONG i = 0; i < kValues; ++i)
            {
                std::u16string name = u"v" + reg::Widen(std::to_string(i));
                ASSERT_EQ(Set(key, name, REG_DWORD, &i, 4), STATUS_SUCCESS);
                std::vector<UCHAR> buffer(32);
                ULONG needed;
                ASSERT_EQ(Query(key, name, KeyValuePartialInformation, buffer, &needed), STATUS_SUCCESS);
                // The worker's own key is there, so the list cannot be empty whatever the other
                // threads have done so far.
                EXPECT_FALSE(reg::SubKeyNames(kSvc).empty()); // reading the tree meanwhile
            }
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        });
    // The counts below hold only once the workers have finished. A thread still joinable when it
    // is destroyed would also end the process.
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(reg::SubKeyNames(kSvc).size(), (size_t)kThreads);
    for (const auto& name : reg::SubKeyNames(kSvc))
        EXPECT_EQ(reg::Values(std::u16string(kSvc) + u"\\" + name).size(), (size_t)kValues);
}

TEST_F(RegistryZw, CallsAbovePassiveLevelAreReported)
{
    // Set up before the call that breaks the rule, so that the report is there to be examined.
    Recorder recorder;
    // Opened before the IRQL is raised, so that the set is the only key call made at
    // DISPATCH_LEVEL.
    HANDLE key = Service();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ULONG v = 1;
    // The status is ignored because the report is what is being tested.
    Set(key, u"v", REG_DWORD, &v, 4);
    // Lowered before the checks, and so that ZwClose in TearDown runs at the earlier level.
    KeLowerIrql(old);
    ASSERT_TRUE(recorder.Saw(Rule::IrqlPagedAtDispatch));
    EXPECT_THAT(recorder.First(Rule::IrqlPagedAtDispatch)->message, testing::HasSubstr("ZwSetValueKey"));
}

} // namespace

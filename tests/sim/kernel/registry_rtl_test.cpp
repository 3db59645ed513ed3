// The run-time library's registry helpers: table-driven queries (DIRECT stores, defaults, type
// checks, query routines, subkeys) and the one-call writes relative to the well-known roots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>

#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/registry.h"

namespace {

namespace reg = sim::registry;

// Checks the registry helpers of the run-time library against a simulated registry. Each test
// stores values through the simulator's own registry interface, runs a query table or a one-call
// write through the Rtl functions, and then compares destinations, recorded calls or stored
// values. Direct and Routine build the two kinds of table entry: one stores into a variable, the
// other calls Record, which appends to a vector passed as the query's context. The fixture makes
// the service key first, and this path names the same key that QueryService reaches relative to
// the services root.
constexpr std::u16string_view kSvc = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvtest";
// A query table has no length, so the walk ends at an entry with neither routine nor name. Each
// table needs this one last.
constexpr RTL_QUERY_REGISTRY_TABLE kEnd = {};

// Holds copies of the name and data, so a test can check them after the query has returned.
struct Call {
    std::u16string name;
    ULONG type;
    std::vector<UCHAR> data;
    PVOID entryContext;
};

// Context is shared by the whole query and has to be a vector of Call, while EntryContext comes
// from the single table entry. Returning success lets the walk go on.
NTSTATUS NTAPI Record(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID Context,
                      PVOID EntryContext)
{
    auto* calls = static_cast<std::vector<Call>*>(Context);
    // A null name is recorded as "(null)" because a string cannot be built from a null pointer.
    // The data is taken by ValueLength, so a terminator shows up in the record only if it was
    // counted.
    calls->push_back(Call{ValueName ? std::u16string(ValueName) : std::u16string(u"(null)"), ValueType,
                          std::vector<UCHAR>((UCHAR*)ValueData, (UCHAR*)ValueData + ValueLength), EntryContext});
    return STATUS_SUCCESS;
}

// Counts its calls through the context and then fails, so a test can tell how far the walk got.
NTSTATUS NTAPI Refuse(PWSTR, ULONG, PVOID, ULONG, PVOID Context, PVOID)
{
    ++*static_cast<int*>(Context);
    return STATUS_INVALID_DEVICE_STATE;
}

// Gives the bytes of a string as the registry holds them, terminator included. The vector starts
// zeroed with room for one more character, so "AB" gives 6 bytes, the last two being 0.
std::vector<UCHAR> Text(std::u16string_view s)
{
    std::vector<UCHAR> out((s.size() + 1) * 2, 0);
    memcpy(out.data(), s.data(), s.size() * 2);
    return out;
}

// With the DIRECT flag the entry context is the destination and no routine is needed. The default
// type REG_NONE means there is no default, even when default data is passed.
RTL_QUERY_REGISTRY_TABLE Direct(PCWSTR name, PVOID target, ULONG flags = 0, ULONG defaultType = REG_NONE,
                                PVOID defaultData = nullptr, ULONG defaultLength = 0)
{
    return RTL_QUERY_REGISTRY_TABLE{nullptr, RTL_QUERY_REGISTRY_DIRECT | flags, const_cast<PWSTR>(name), target,
                                    defaultType, defaultData, defaultLength};
}

// Has no default, so an absent value leads to no call of Record at all.
RTL_QUERY_REGISTRY_TABLE Routine(PCWSTR name, ULONG flags = 0, PVOID entryContext = nullptr)
{
    return RTL_QUERY_REGISTRY_TABLE{Record, flags, const_cast<PWSTR>(name), entryContext, REG_NONE, nullptr, 0};
}

class RegistryRtl : public ::testing::Test {
protected:
    // Runs after the fixture's members are built, so kernel_ already exists when the key is
    // created.
    void SetUp() override { ASSERT_EQ(reg::CreateKey(kSvc), STATUS_SUCCESS); }

    // The context may stay null for tables of direct entries only; Record and Refuse both write
    // through it.
    static NTSTATUS QueryService(RTL_QUERY_REGISTRY_TABLE* table, PVOID context = nullptr)
    {
        return RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"sorvtest", table, context, nullptr);
    }

    // gtest builds a new fixture for each test, so each test has its own kernel object.
    sim::Kernel kernel_;
};

TEST_F(RegistryRtl, DirectDwordsTakeTheValueOrTheDefault)
{
    ASSERT_EQ(reg::SetDword(kSvc, u"Present", 7), STATUS_SUCCESS);
    // The starting values differ from the expected results, so a store that did not happen shows
    // up. 0xAAAA marks the destination that has to stay untouched.
    ULONG present = 0, absent = 0, noDefault = 0xAAAA, fallback = 42;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        Direct(u"Present", &present, 0, REG_DWORD, &fallback, sizeof(ULONG)),
        Direct(u"Absent", &absent, 0, REG_DWORD, &fallback, sizeof(ULONG)),
        Direct(u"AbsentNoDefault", &noDefault, 0, REG_NONE, &fallback, sizeof(ULONG)),
        kEnd,
    };
    ASSERT_EQ(QueryService(table), STATUS_SUCCESS);
    EXPECT_EQ(present, 7u);
    EXPECT_EQ(absent, 42u);
    EXPECT_EQ(noDefault, 0xAAAAu); // REG_NONE: no default, the destination keeps its value
}

TEST_F(RegistryRtl, ARequiredValueThatIsMissingFailsTheCall)
{
    ASSERT_EQ(reg::SetDword(kSvc, u"First", 1), STATUS_SUCCESS);
    ULONG first = 0, second = 0;
    // Without the REQUIRED flag, a missing value that has no default is passed over and the call
    // still succeeds.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        Direct(u"First", &first, RTL_QUERY_REGISTRY_REQUIRED),
        Direct(u"Second", &second, RTL_QUERY_REGISTRY_REQUIRED),
        kEnd,
    };
    EXPECT_EQ(QueryService(table), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(first, 1u); // entries before the failing one were processed
}

TEST_F(RegistryRtl, TypeCheckRefusesAMistypedValueAndKeepsTheDestination)
{
    ASSERT_EQ(reg::SetString(kSvc, u"Mode", u"2"), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(kSvc, u"Good", 9), STATUS_SUCCESS);
    ULONG mode = 2, good = 0, fallback = 5;
    // One ULONG carries two types: the top byte is the type the stored value must have, the low
    // part the type of the default. REG_DWORD is 4 and the shift is 24, so this is 0x04000004.
    const ULONG checked = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    RTL_QUERY_REGISTRY_TABLE ok[] = {Direct(u"Good", &good, RTL_QUERY_REGISTRY_TYPECHECK, checked, &fallback, 4), kEnd};
    ASSERT_EQ(QueryService(ok), STATUS_SUCCESS);
    EXPECT_EQ(good, 9u);
    // Mode is stored as a string, so the check fails. The destination is still 2 afterwards and
    // not the fallback 5, so a mismatch is an error and not a reason to use the default.
    RTL_QUERY_REGISTRY_TABLE bad[] = {Direct(u"Mode", &mode, RTL_QUERY_REGISTRY_TYPECHECK, checked, &fallback, 4), kEnd};
    EXPECT_EQ(QueryService(bad), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(mode, 2u);
    // A missing value still takes the default under a type check.
    ULONG absent = 0;
    RTL_QUERY_REGISTRY_TABLE missing[] = {
        Direct(u"Absent", &absent, RTL_QUERY_REGISTRY_TYPECHECK, checked, &fallback, 4), kEnd};
    ASSERT_EQ(QueryService(missing), STATUS_SUCCESS);
    EXPECT_EQ(absent, 5u);
}

TEST_F(RegistryRtl, WithoutTypeCheckTheDestinationIsTreatedByTheValuesType)
{
    // What a DWORD destination goes through when the stored value has another type.
    struct Destination {
        ULONG value;
        ULONG pad;
        PVOID next; // what follows the ULONG in the caller's memory
    };
    // The struct has to lie exactly over a UNICODE_STRING for the string case below: value covers
    // Length and MaximumLength, and next covers Buffer.
    static_assert(sizeof(Destination) == sizeof(UNICODE_STRING));

    // Short binary: copied raw over the start of the destination.
    ASSERT_EQ(reg::SetBinary(kSvc, u"Short", {0x34, 0x12}), STATUS_SUCCESS);
    Destination d{0xAAAAAAAA, 0, nullptr};
    RTL_QUERY_REGISTRY_TABLE shortTable[] = {Direct(u"Short", &d.value), kEnd};
    ASSERT_EQ(QueryService(shortTable), STATUS_SUCCESS);
    // The two stored bytes 34 12 replace only the low half of the little-endian ULONG, and the
    // upper 0xAAAA remains.
    EXPECT_EQ(d.value, 0xAAAA1234u);

    // Longer binary: the destination's first LONG is taken as the buffer size; 2 is too small.
    ASSERT_EQ(reg::SetBinary(kSvc, u"Long", std::vector<UCHAR>(16, 0x55)), STATUS_SUCCESS);
    // The value plays two roles here: what the caller sees as a number, the query reads as a size
    // of 2 bytes, against 16 bytes of data.
    d = Destination{2, 0, nullptr};
    RTL_QUERY_REGISTRY_TABLE longTable[] = {Direct(u"Long", &d.value), kEnd};
    EXPECT_EQ(QueryService(longTable), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(d.value, 2u);

    // A string: the destination is read as a UNICODE_STRING (Length 2, MaximumLength 0, no
    // buffer), so a buffer is allocated and its address lands in the memory after the ULONG.
    ASSERT_EQ(reg::SetString(kSvc, u"Text", u"12"), STATUS_SUCCESS);
    d = Destination{2, 0, nullptr};
    RTL_QUERY_REGISTRY_TABLE textTable[] = {Direct(u"Text", &d.value), kEnd};
    ASSERT_EQ(QueryService(textTable), STATUS_SUCCESS);
    ASSERT_NE(d.next, nullptr);
    EXPECT_EQ(std::u16string_view(static_cast<PCWSTR>(d.next)), u"12");
    EXPECT_EQ(d.value, 0x00060004u); // Length 4, MaximumLength 6
    // The query allocated this buffer for the caller, and its address is held only in next, so it
    // is freed from there.
    ExFreePool(d.next);
}

TEST_F(RegistryRtl, DirectStringsAllocateOrFillTheCallersBuffer)
{
    ASSERT_EQ(reg::SetString(kSvc, u"Name", u"sorv modem"), STATUS_SUCCESS);
    // Buffer NULL: allocated from the pool, owned by the caller.
    UNICODE_STRING allocated{};
    RTL_QUERY_REGISTRY_TABLE table[] = {Direct(u"Name", &allocated), kEnd};
    // Taken just before the query, so the string buffer is the only block that can count as new.
    auto before = sim::pool::TakeSnapshot();
    ASSERT_EQ(QueryService(table), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string_view(allocated.Buffer, allocated.Length / 2), u"sorv modem");
    // "sorv modem" has 10 characters: 20 bytes of text plus 2 for the terminator.
    EXPECT_EQ(allocated.MaximumLength, 22u);
    EXPECT_EQ(allocated.Buffer[allocated.Length / 2], u'\0');
    // Has to be checked before the string is freed below, or the block would no longer be there to
    // count.
    ASSERT_EQ(sim::pool::BlocksSince(before).size(), 1u);
    RtlFreeUnicodeString(&allocated);
    EXPECT_EQ(allocated.Buffer, nullptr);

    // A buffer of the caller's: filled when the string and its terminator fit.
    WCHAR room[16];
    // 16 characters are 32 bytes, more than the 22 needed. MaximumLength goes on describing the
    // caller's buffer and is not cut down to the string.
    UNICODE_STRING fits{0, sizeof(room), room};
    RTL_QUERY_REGISTRY_TABLE fitsTable[] = {Direct(u"Name", &fits), kEnd};
    ASSERT_EQ(QueryService(fitsTable), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string_view(fits.Buffer, fits.Length / 2), u"sorv modem");
    EXPECT_EQ(fits.MaximumLength, sizeof(room));

    // The edge case: 10 characters are 20 bytes, which hold the text but not its terminator. The
    // leading x shows whether anything was copied before the failure.
    WCHAR tight[10] = {u'x'};
    UNICODE_STRING small{0, sizeof(tight), tight};
    RTL_QUERY_REGISTRY_TABLE smallTable[] = {Direct(u"Name", &small), kEnd};
    EXPECT_EQ(QueryService(smallTable), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.Length, 0u);
    EXPECT_EQ(tight[0], u'x');

    // Absent: the default string, its length counted when none is given.
    UNICODE_STRING fallback{0, sizeof(room), room};
    // "none" is passed with length 0, so its size has to be found from the terminator.
    RTL_QUERY_REGISTRY_TABLE defaultTable[] = {
        Direct(u"Absent", &fallback, 0, REG_SZ, const_cast<PWSTR>(u"none"), 0), kEnd};
    ASSERT_EQ(QueryService(defaultTable), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string_view(fallback.Buffer, fallback.Length / 2), u"none");
}

TEST_F(RegistryRtl, LongDirectDataFollowsTheSizeAtTheDestination)
{
    std::vector<UCHAR> blob(12);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = UCHAR(i + 1);
    ASSERT_EQ(reg::SetBinary(kSvc, u"Blob", blob), STATUS_SUCCESS);

    // Negative size: the data alone.
    UCHAR raw[16];
    // The size is passed in the first four bytes of the buffer itself, here -16, and the data then
    // overwrites it. memcpy is used because a byte array need not be aligned for a LONG.
    LONG size = -(LONG)sizeof(raw);
    memcpy(raw, &size, sizeof(size));
    RTL_QUERY_REGISTRY_TABLE rawTable[] = {Direct(u"Blob", raw), kEnd};
    ASSERT_EQ(QueryService(rawTable), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(raw, raw + 12), blob);

    // Positive size: length, type, then the data.
    ULONG withHeader[5] = {sizeof(withHeader)};
    RTL_QUERY_REGISTRY_TABLE headerTable[] = {Direct(u"Blob", withHeader), kEnd};
    ASSERT_EQ(QueryService(headerTable), STATUS_SUCCESS);
    EXPECT_EQ(withHeader[0], 12u);
    EXPECT_EQ(withHeader[1], (ULONG)REG_BINARY);
    EXPECT_EQ(memcmp(&withHeader[2], blob.data(), 12), 0);

    // Too small either way.
    ULONG tooSmall[4] = {sizeof(tooSmall)}; // 16 < 8 + 12
    RTL_QUERY_REGISTRY_TABLE smallTable[] = {Direct(u"Blob", tooSmall), kEnd};
    EXPECT_EQ(QueryService(smallTable), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(RegistryRtl, QueryRoutinesSeeEachStringAndExpandedPaths)
{
    ASSERT_EQ(reg::SetMultiString(kSvc, u"Ports", {u"COM3", u"COM4"}), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(kSvc, u"Log", u"%SystemRoot%\\sorv", REG_EXPAND_SZ), STATUS_SUCCESS);
    // 4 bytes are the two characters alone. The routine is still given 6 bytes, as the last check
    // of this test shows.
    ASSERT_EQ(reg::SetValue(kSvc, u"Serial", REG_SZ, u"AB", 4), STATUS_SUCCESS); // no terminator stored
    // Never read: only its address matters, as a distinct entry context to look for in the
    // recorded call.
    int marker;
    std::vector<Call> calls;
    // The calls come in table order: two for Ports, one for each of its strings, then one each for
    // expanded Log, raw Log and Serial, which makes 5.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        Routine(u"Ports", 0, &marker),
        Routine(u"Log"),
        Routine(u"Log", RTL_QUERY_REGISTRY_NOEXPAND),
        Routine(u"Serial"),
        Routine(u"Absent"),
        kEnd,
    };
    ASSERT_EQ(QueryService(table, &calls), STATUS_SUCCESS);
    ASSERT_EQ(calls.size(), 5u); // nothing for the absent value without a default
    EXPECT_EQ(calls[0].name, u"Ports");
    // A multi-string is handed on piece by piece, so each call sees REG_SZ and not REG_MULTI_SZ.
    EXPECT_EQ(calls[0].type, (ULONG)REG_SZ);
    EXPECT_EQ(calls[0].data, Text(u"COM3"));
    EXPECT_EQ(calls[0].entryContext, &marker);
    EXPECT_EQ(calls[1].data, Text(u"COM4"));
    // An expanded string is reported as REG_SZ. With NOEXPAND, in the next call, it keeps both its
    // variable and the type REG_EXPAND_SZ.
    EXPECT_EQ(calls[2].type, (ULONG)REG_SZ);
    EXPECT_EQ(calls[2].data, Text(u"C:\\Windows\\sorv"));
    EXPECT_EQ(calls[3].type, (ULONG)REG_EXPAND_SZ);
    EXPECT_EQ(calls[3].data, Text(u"%SystemRoot%\\sorv"));
    EXPECT_EQ(calls[4].data, Text(u"AB")); // handed on terminated
}

TEST_F(RegistryRtl, EntriesWithoutANameNoValueEntriesAndFailingRoutines)
{
    ASSERT_EQ(reg::SetDword(kSvc, u"one", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetBinary(kSvc, u"two", {2}), STATUS_SUCCESS);
    std::vector<Call> calls;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        Routine(nullptr),                                   // every value of the key
        Routine(u"marker", RTL_QUERY_REGISTRY_NOVALUE),     // one call, no value
        kEnd,
    };
    ASSERT_EQ(QueryService(table, &calls), STATUS_SUCCESS);
    // Two calls for the two values of the key and one for the marker entry, which calls the
    // routine without looking for a value.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, u"one");
    EXPECT_EQ(calls[1].name, u"two");
    EXPECT_EQ(calls[1].data, (std::vector<UCHAR>{2}));
    EXPECT_EQ(calls[2].name, u"marker");
    EXPECT_EQ(calls[2].type, (ULONG)REG_NONE);
    EXPECT_TRUE(calls[2].data.empty());

    int refused = 0;
    // Both values exist, so only the failing status of the first routine can keep the second from
    // being called.
    RTL_QUERY_REGISTRY_TABLE failing[] = {
        {Refuse, 0, const_cast<PWSTR>(u"one"), nullptr, REG_NONE, nullptr, 0},
        {Refuse, 0, const_cast<PWSTR>(u"two"), nullptr, REG_NONE, nullptr, 0},
        kEnd,
    };
    EXPECT_EQ(QueryService(failing, &refused), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(refused, 1); // the walk stops at the first failure
}

TEST_F(RegistryRtl, SubkeysTopKeyAndDelete)
{
    ASSERT_EQ(reg::SetDword(std::u16string(kSvc) + u"\\Parameters", u"Inner", 3), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(kSvc, u"Outer", 4), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(kSvc, u"Once", 5), STATUS_SUCCESS);
    // 0xEE marks a destination that must not be written, and 8 is the default expected under the
    // missing subkey.
    ULONG inner = 0, outer = 0, outerFromSub = 0xEE, once = 0, fromMissing = 0, fallback = 8;
    // The order of entries matters: a SUBKEY entry moves the entries after it into that subkey,
    // until TOPKEY goes back to the service key or another SUBKEY moves on. Once is therefore
    // found because it comes after the TOPKEY entry.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Parameters"), nullptr, REG_NONE, nullptr, 0},
        Direct(u"Inner", &inner),
        Direct(u"Outer", &outerFromSub), // not in the subkey
        Direct(u"Outer", &outer, RTL_QUERY_REGISTRY_TOPKEY),
        Direct(u"Once", &once, RTL_QUERY_REGISTRY_DELETE),
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Missing"), nullptr, REG_NONE, nullptr, 0},
        Direct(u"Anything", &fromMissing, 0, REG_DWORD, &fallback, 4),
        kEnd,
    };
    ASSERT_EQ(QueryService(table), STATUS_SUCCESS);
    EXPECT_EQ(inner, 3u);
    EXPECT_EQ(outerFromSub, 0xEEu);
    EXPECT_EQ(outer, 4u);
    EXPECT_EQ(once, 5u);
    // The DELETE flag removes the value after it has been read: once received its 5 above, and the
    // value is now gone.
    EXPECT_FALSE(reg::GetValue(kSvc, u"Once"));
    EXPECT_EQ(fromMissing, 8u); // a missing subkey has no values: defaults apply

    // With REQUIRED the missing subkey itself is the error, even though no value entry follows it.
    RTL_QUERY_REGISTRY_TABLE required[] = {
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Missing"), nullptr,
         REG_NONE, nullptr, 0},
        kEnd,
    };
    EXPECT_EQ(QueryService(required), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryRtl, MissingKeysOptionalKeysAndHandles)
{
    ULONG v = 0;
    // The same table serves all the queries below, and v shows which of them really stored
    // something.
    RTL_QUERY_REGISTRY_TABLE table[] = {Direct(u"x", &v), kEnd};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"nothere", table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // OPTIONAL turns the missing key into a success. The query then has nothing to read.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"nothere", table, nullptr, nullptr),
              STATUS_SUCCESS);
    // RTL_REGISTRY_MAXIMUM is the bound of the root numbers and not a root itself, so it is
    // refused as a parameter and not reported as a missing key.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_MAXIMUM, u"x", table, nullptr, nullptr), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(reg::SetDword(kSvc, u"x", 77), STATUS_SUCCESS);
    HANDLE key;
    ASSERT_EQ(reg::OpenKeyHandle(kSvc, KEY_READ, &key), STATUS_SUCCESS);
    // With RTL_REGISTRY_HANDLE the path argument carries an open key handle instead of a string,
    // hence the cast.
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, (PCWSTR)key, table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(v, 77u);
    EXPECT_TRUE(reg::HandlePath(key)); // the caller's handle stays open
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    // Reset so that the 77 below has to come from the absolute query and not from the one before.
    v = 0;
    // The path is copied into a string because a string_view does not promise a terminator. The
    // temporary lives until the call has returned.
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, std::u16string(kSvc).c_str(), table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(v, 77u);
}

TEST_F(RegistryRtl, WritesLandUnderEachRelativeRoot)
{
    // Pairs each relative root with the full path it should stand for. The write goes through the
    // first and the read back through the second, so a wrong mapping is caught.
    struct Case {
        ULONG relativeTo;
        std::u16string_view root;
    } cases[] = {
        {RTL_REGISTRY_SERVICES, reg::kServices},   {RTL_REGISTRY_CONTROL, reg::kControl},
        {RTL_REGISTRY_WINDOWS_NT, reg::kWindowsNt}, {RTL_REGISTRY_DEVICEMAP, reg::kDeviceMap},
        {RTL_REGISTRY_USER, reg::kDefaultUser},
    };
    ULONG value = 0x51;
    for (const auto& c : cases)
    {
        // SorvProbe has not been created beforehand, so each write also has to make that key under
        // its root.
        ASSERT_EQ(RtlWriteRegistryValue(c.relativeTo, u"SorvProbe", u"v", REG_DWORD, &value, 4), STATUS_SUCCESS)
            << c.relativeTo;
        EXPECT_EQ(reg::GetDword(std::u16string(c.root) + u"\\SorvProbe", u"v"), 0x51u) << c.relativeTo;
    }
}

TEST_F(RegistryRtl, WriteCreatesTheLastComponentDeleteCheckAndCreate)
{
    // An array and not a pointer, so that sizeof gives 10 bytes: four characters and the
    // terminator, the same bytes Text builds for the comparison.
    const WCHAR port[] = u"COM7";
    // The backslashes belong to the value name, where they are ordinary characters. They separate
    // components only in key paths.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\sorv0", REG_SZ,
                                    const_cast<PWSTR>(port), sizeof(port)),
              STATUS_SUCCESS);
    std::u16string serialComm = std::u16string(reg::kDeviceMap) + u"\\SERIALCOMM";
    EXPECT_EQ(reg::GetValue(serialComm, u"\\Device\\sorv0")->data, Text(u"COM7"));
    ULONG v = 1;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"sorvtest\\A\\B", u"v", REG_DWORD, &v, 4),
              STATUS_OBJECT_NAME_NOT_FOUND); // only the last component is made
    // The failed write leaves nothing half made: A was not created on the way to B.
    EXPECT_FALSE(reg::KeyExists(std::u16string(kSvc) + u"\\A"));

    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\sorv0"), STATUS_SUCCESS);
    EXPECT_FALSE(reg::GetValue(serialComm, u"\\Device\\sorv0"));
    // Deleting twice is an error, and a missing key, in the next check, gives the same status as a
    // missing value.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\sorv0"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"NoKey", u"x"), STATUS_OBJECT_NAME_NOT_FOUND);

    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"sorvtest")), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"sorvtest\\A")),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"sorvtest\\A")), STATUS_SUCCESS);
    // Creating a key that already exists succeeds, so callers need not check for it first.
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"sorvtest\\A")), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"sorvtest\\A")), STATUS_SUCCESS);
    // The same limit as for writes: X does not exist, so Y cannot be made below it.
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"sorvtest\\X\\Y")),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace

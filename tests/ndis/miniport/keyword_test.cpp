// The adapter's registry keywords read through an NDIS configuration over a seeded registry:
// defaults for absent values, clamps for values out of range, values of the wrong type, the
// derived values, the TCP/IP interface key paths and the configuration that cannot be opened.
#include "mp_fixture.h"

#include <functional>

#include "sim/kernel/pool.h"
#include "sim/kernel/registry.h"
#include "sim/kernel/verifier.h"
#include "sim/ndis/seat.h"

namespace mptest
{
namespace
{

using Field = std::function<ULONG(const MiniportAdapter*)>;

// Ties a registry keyword to the adapter field it ends up in, with its default and its range, both
// ends included. The default test and the clamping test loop over these rows, so a new row is
// covered by both without further code.
struct IntegerKeyword
{
    const char16_t* name;
    // Returns the field as a ULONG whatever its declared type, so fields of different widths fit
    // in one table.
    Field field;
    ULONG defaultValue;
    ULONG minimum;
    ULONG maximum;
};

// Takes the member name separately because it need not match the keyword: VtDriverDebugMask lands
// in TraceSwitch and MPReconfigDelay in Ipv4ReconfigDelay.
#define FIELD(member) [](const MiniportAdapter* a) { return (ULONG)a->member; }

// Built once on first use and shared by reference. Switches are clamped like sizes, so
// VTMPEnableTLP set to 0xFFFFFFFF reads as 1. Keywords that do not arrive as a plain clamped
// number, such as VTIgnoreErrors, are left to the derived-value test.
const std::vector<IntegerKeyword>& Keywords()
{
    static const std::vector<IntegerKeyword> table = {
        {u"MPMaxDataSends", FIELD(MPMaxDataSends), 5, 1, 100},
        {u"MPMaxDataReceives", FIELD(MPMaxDataReceives), 200, 1, 2000},
        {u"MPMaxCtrlSends", FIELD(MPMaxCtrlSends), 20, 1, 100},
        {u"MPCtrlSendSize", FIELD(MPCtrlSendSize), 1024, 1, 65535},
        {u"MPMaxCtrlReceives", FIELD(MPMaxCtrlReceives), 20, 1, 100},
        {u"MPCtrlReceiveSize", FIELD(MPCtrlReceiveSize), 4096, 1, 65535},
        {u"MPLLHeaderBytes", FIELD(MPLLHeaderBytes), 0, 0, 1024},
        {u"VtDriverDebugMask", FIELD(TraceSwitch), 0, 0, 0xFFFFFFFF},
        {u"MPNumClients", FIELD(MPNumClients), 16, 1, 255},
        {u"MPReconfigDelay", FIELD(Ipv4ReconfigDelay), 500, 200, 5000},
        {u"VlanId", FIELD(VlanId), 0, 0, 0xFFFFFFFF},
        {u"MPQosPendingPackets", FIELD(MPQosPendingPackets), 8, 3, 0x7FFFFFFF},
        {u"VTDevDisableQoS", FIELD(VTDevDisableQoS), 0, 0, 3},
        {u"VTDevDisableIPMode", FIELD(VTDevDisableIPMode), 0, 0, 1},
        {u"VTDriverNumTLPBuffers", FIELD(VTDriverNumTLPBuffers), 10, 2, 64},
        {u"VTDriverTLPSize", FIELD(VTDriverTLPSize), 32768, 0, 131072},
        {u"VTMPEnableTLP", FIELD(VTMPEnableTLP), 1, 0, 1},
        {u"VTMPEnableMBIMUL", FIELD(VTMPEnableMBIMUL), 1, 0, 1},
        {u"VTMPEnableMBIMDL", FIELD(VTMPEnableMBIMDL), 1, 0, 1},
        {u"VTMPEnableDLTLP", FIELD(VTMPEnableDLTLP), 1, 0, 1},
        {u"VTRuntimeDeviceClass", FIELD(DeviceClass), 2, 1, 2},
        {u"VTDriverMTUSize", FIELD(VTDriverMTUSize), 1500, 576, 4096},
        {u"VTDriverTransmitTimer", FIELD(VTDriverTransmitTimer), 2, 1, 1000},
        {u"VTDriverTLPMaxPackets", FIELD(VTDriverTLPMaxPackets), 15, 0, 1024},
        {u"VTDriverDeregister", FIELD(VTDriverDeregister), 0, 0, 1},
        {u"VTDriverDisableTimerResolution", FIELD(VTDriverDisableTimerResolution), 0, 0, 1},
        {u"VTMPEnableRMUXV1", FIELD(VTMPEnableRMUXV1), 1, 0, 1},
        {u"VTMPMuxId", FIELD(VTMPMuxId), 0, 0, 255},
        {u"VTDriverDLMaxPackets", FIELD(VTDriverDLMaxPackets), 0, 0, 1024},
        {u"VTDriverDLAggregationSize", FIELD(VTDriverDLAggregationSize), 0, 0, 131072},
        {u"VTDriverEnableMBIM", FIELD(VTDriverEnableMBIM), 0, 0, 1},
        {u"VTMPRMUXDLMinPadding", FIELD(VTMPRMUXDLMinPadding), 0, 0, 64},
        {u"VTMPBindIFId", FIELD(VTMPBindIFId), 0, 0, 255},
        {u"VTMPBindEPType", FIELD(VTMPBindEPType), 0, 0, 255},
        {u"VTMPDisableRMUXFC", FIELD(VTMPDisableRMUXFC), 0, 0, 1},
        {u"VTMPMaxPendingRPXReqs", FIELD(VTMPMaxPendingRPXReqs), 12, 3, 65535},
        {u"VTMPEnableSigStrDisconnectTimer", FIELD(LostSignalTimerSwitch), 0, 0, 1},
        {u"NetLuidIndex", FIELD(NetLuidIndex), 0, 0, 0xFFFFFFFF},
    };
    return table;
}

// Loads the driver on a simulated system and gives each test an empty Parameters key. A test seeds
// values first and then calls Read, which makes a fresh adapter and runs the driver's reader on
// it; values set after that do not reach the adapter already returned. The adapters stay owned by
// the fixture.
class KeywordTest : public MiniportTest
{
  protected:
    // The system version is a parameter so that a derived fixture can run the same helpers on NDIS
    // 6.0.
    explicit KeywordTest(const sim::MachineConfig& config = OnSystem(6, 1)) : MiniportTest(config)
    {
        EXPECT_EQ(Load(), STATUS_SUCCESS);
        key_ = std::u16string(sim::registry::kServices) + u"\\" + kService + u"\\Parameters";
        // The key exists even when nothing is seeded, so absent values are tested apart from a
        // configuration that cannot be opened.
        sim::registry::CreateKey(key_);
    }
    ~KeywordTest() override
    {
        // A derived destructor runs before its base's, so the adapters are given back while the
        // base fixture still stands.
        for (MiniportAdapter* adapter : adapters_)
            MPINI_FreeAdapter(adapter);
    }

    void SetDword(const char16_t* name, ULONG value) { sim::registry::SetDword(key_, name, value); }
    void SetString(const char16_t* name, std::u16string_view text)
    {
        sim::registry::SetString(key_, name, text);
    }

    // A new adapter with the keywords read into it.
    MiniportAdapter* Read(NTSTATUS expected = STATUS_SUCCESS)
    {
        MiniportAdapter* adapter = nullptr;
        EXPECT_EQ(MPINI_AllocateAdapter(&adapter), STATUS_SUCCESS);
        // Recorded before the read, so the adapter is freed at the end even when the read fails.
        adapters_.push_back(adapter);
        // The adapter is returned whatever the status, which lets a test that expects failure look
        // at the values left in it.
        EXPECT_EQ(MPPARAM_ReadAdapterConfig(g_Mp.MiniportDriverHandle, adapter), expected);
        return adapter;
    }

    static std::u16string Text(const UNICODE_STRING& s)
    {
        // Length counts bytes and the string is not taken to be terminated: u"M1" has length 4 and
        // gives 2 units. A null buffer reads as an empty string.
        return s.Buffer ? std::u16string(s.Buffer, s.Length / sizeof(WCHAR)) : std::u16string();
    }

    std::u16string key_;
    std::vector<MiniportAdapter*> adapters_;
};

TEST_F(KeywordTest, AbsentKeywordsTakeTheirDefaults)
{
    MiniportAdapter* adapter = Read();
    for (const IntegerKeyword& k : Keywords())
        EXPECT_EQ(k.field(adapter), k.defaultValue) << sim::registry::Narrow(k.name);
    // Not in the table because it has no keyword of its own; it follows MPReconfigDelay.
    EXPECT_EQ(adapter->Ipv6ReconfigDelay, 500u);
    // The count itself defaults to 10, so the field alone cannot tell an absent keyword from a
    // configured 10. This flag can: it is 0 here and 1 when the derived-value test seeds exactly
    // 10.
    EXPECT_EQ(adapter->NumTlpBuffersPresent, 0);
    EXPECT_EQ(adapter->KeepRunning, 0);
    EXPECT_EQ(adapter->PerPacketSend, 1u);
    EXPECT_EQ(adapter->NdpSignature, kMpNdpSignatureVendor) << "\"VNDP\" without MBIM";
    EXPECT_EQ(adapter->NetCfgInstanceId.Buffer, nullptr);
    // Both interface paths are built from the instance id, so without it neither gets a buffer.
    EXPECT_EQ(adapter->TcpipInterfaceKey.Buffer, nullptr);
    EXPECT_EQ(adapter->Tcpip6InterfaceKey.Buffer, nullptr);
    EXPECT_EQ(adapter->NetCfgInstanceIdAnsi.Buffer, nullptr);
    EXPECT_EQ(adapter->MPModelId.Buffer, nullptr);
}

// Each case seeds the whole keyword table at once and reads it into one adapter, so a value
// landing in a neighbour's field would show up too.
TEST_F(KeywordTest, ValuesOutOfRangeAreClampedAndValuesInRangeKept)
{
    // Holds rules in place of fixed numbers: one function picks the value to seed for a keyword,
    // the other works out what must be read back.
    struct Case
    {
        const char* name;
        std::function<std::optional<ULONG>(const IntegerKeyword&)> seed; // nothing: leave absent
        std::function<ULONG(const IntegerKeyword&)> expected;
    };
    // For VTDriverMTUSize, with range 576 to 4096, the four cases seed 575, 4097, 0xFFFFFFFF and
    // 2336 and expect 576, 4096, 4096 and 2336. A minimum of 0 has nothing below it, as
    // subtracting 1 would wrap, so such a keyword is left absent and must take its default.
    const Case cases[] = {
        {"below the range",
         [](const IntegerKeyword& k)
         { return k.minimum > 0 ? std::optional<ULONG>(k.minimum - 1) : std::nullopt; },
         [](const IntegerKeyword& k) { return k.minimum > 0 ? k.minimum : k.defaultValue; }},
        {"above the range",
         [](const IntegerKeyword& k) {
             // Adding 1 to a maximum of 0xFFFFFFFF would wrap to 0, so the maximum itself is
             // seeded there. For MPQosPendingPackets the seed is 0x80000000, which must be
             // compared as unsigned: taken as signed it would be negative and end at the minimum
             // of 3.
             return k.maximum < 0xFFFFFFFF ? std::optional<ULONG>(k.maximum + 1)
                                           : std::optional<ULONG>(0xFFFFFFFF);
         },
         [](const IntegerKeyword& k) { return k.maximum; }},
        {"far above the range", [](const IntegerKeyword&) { return std::optional<ULONG>(0xFFFFFFFF); },
         [](const IntegerKeyword& k) { return k.maximum; }},
        {"inside the range",
         [](const IntegerKeyword& k)
         { return std::optional<ULONG>(k.minimum + (k.maximum - k.minimum) / 2); },
         [](const IntegerKeyword& k) { return k.minimum + (k.maximum - k.minimum) / 2; }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Drops the previous case's values; otherwise a keyword that this case leaves absent would
        // still be found.
        sim::registry::DeleteKeyTree(key_);
        sim::registry::CreateKey(key_);
        for (const IntegerKeyword& k : Keywords())
            if (auto value = c.seed(k))
                SetDword(k.name, *value);
        MiniportAdapter* adapter = Read();
        for (const IntegerKeyword& k : Keywords())
            EXPECT_EQ(k.field(adapter), c.expected(k)) << sim::registry::Narrow(k.name);
        EXPECT_EQ(adapter->Ipv6ReconfigDelay, adapter->Ipv4ReconfigDelay)
            << "the IPv6 timer takes the same delay";
    }
}

// The seeded numbers lie within range and differ from the defaults, so a reader that accepted the
// wrong type would be noticed. Decimal text for an integer is the exception and is converted.
TEST_F(KeywordTest, ValuesOfTheWrongTypeAreTakenAsAbsent)
{
    // Read as a little-endian number these four bytes would be 16, which is allowed for this
    // keyword; the default of 200 shows they were not used.
    sim::registry::SetBinary(key_, u"MPMaxDataReceives", {0x10, 0, 0, 0});
    SetString(u"VTDriverMTUSize", u"1400");
    sim::registry::SetMultiString(key_, u"MPMaxCtrlSends", {u"30", u"40"});
    // A number where text is expected leaves the instance id empty, and with it the interface path
    // that depends on it.
    SetDword(u"NetCfgInstanceId", 7);
    MiniportAdapter* adapter = Read();
    EXPECT_EQ(adapter->MPMaxDataReceives, 200u);
    EXPECT_EQ(adapter->VTDriverMTUSize, 1400u) << "decimal text is an integer";
    EXPECT_EQ(adapter->MPMaxCtrlSends, 20u);
    EXPECT_EQ(adapter->NetCfgInstanceId.Buffer, nullptr);
    EXPECT_EQ(adapter->TcpipInterfaceKey.Buffer, nullptr);
}

// Covers fields that are computed from a keyword or depend on more than one, which the plain table
// cannot express.
TEST_F(KeywordTest, DerivedValuesFollowTheirKeywords)
{
    // Each case brings its own check, since the cases look at different fields.
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char16_t*, ULONG>> seed;
        std::function<void(const MiniportAdapter*)> check;
    };
    // The signatures are text stored low byte first: 0x00535049 is the bytes 49 50 53 00, "IPS"
    // and a zero, and 0x50444E56 is 56 4E 44 50, "VNDP". The configured 0x11111111 matches
    // neither, so it would be seen if it were used.
    const Case cases[] = {
        {"MBIM gives the \"IPS\" signature whatever is configured",
         {{u"VTDriverEnableMBIM", 1}, {u"VTMPNDPSignature", 0x11111111}},
         [](const MiniportAdapter* a) { EXPECT_EQ(a->NdpSignature, 0x00535049u); }},
        {"without MBIM the signature is \"VNDP\"",
         {{u"VTDriverEnableMBIM", 0}, {u"VTMPNDPSignature", 0x11111111}},
         [](const MiniportAdapter* a) { EXPECT_EQ(a->NdpSignature, 0x50444E56u); }},
        {"only bit 0 of VTIgnoreErrors is kept (2)",
         {{u"VTIgnoreErrors", 2}},
         [](const MiniportAdapter* a) { EXPECT_EQ(a->KeepRunning, 0); }},
        {"only bit 0 of VTIgnoreErrors is kept (3)",
         {{u"VTIgnoreErrors", 3}},
         [](const MiniportAdapter* a) { EXPECT_EQ(a->KeepRunning, 1); }},
        {"a short reconfiguration delay is raised for both families",
         {{u"MPReconfigDelay", 100}},
         [](const MiniportAdapter* a)
         {
             // 100 is under the minimum of 200, and the clamped value, not the raw one, is what
             // both families receive.
             EXPECT_EQ(a->Ipv4ReconfigDelay, 200u);
             EXPECT_EQ(a->Ipv6ReconfigDelay, 200u);
         }},
        {"a configured buffer count is marked present",
         {{u"VTDriverNumTLPBuffers", 10}},
         [](const MiniportAdapter* a) { EXPECT_EQ(a->NumTlpBuffersPresent, 1); }},
        {"the outstanding limit does not switch the lost-signal timer",
         {{u"VTMPMaxPendingRPXReqs", 20}},
         [](const MiniportAdapter* a)
         {
             // This case and the next seed one keyword each and check both fields, so a mix-up
             // between the outstanding limit and the switch fails in either direction.
             EXPECT_EQ(a->VTMPMaxPendingRPXReqs, 20u);
             EXPECT_EQ(a->LostSignalTimerSwitch, 0u);
         }},
        {"the lost-signal timer has its own switch",
         {{u"VTMPEnableSigStrDisconnectTimer", 1}},
         [](const MiniportAdapter* a)
         {
             EXPECT_EQ(a->LostSignalTimerSwitch, 1u);
             EXPECT_EQ(a->VTMPMaxPendingRPXReqs, 12u);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sim::registry::DeleteKeyTree(key_);
        sim::registry::CreateKey(key_);
        for (const auto& [name, value] : c.seed)
            SetDword(name, value);
        c.check(Read());
    }
}

// The instance id is kept as wide and as ANSI text and is appended to two fixed prefixes to form
// the interface key paths.
TEST_F(KeywordTest, InstanceIdNamesTheTcpipInterfaceKeys)
{
    const std::u16string guid = u"{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}";
    SetString(u"NetCfgInstanceId", guid);
    MiniportAdapter* adapter = Read();
    EXPECT_EQ(Text(adapter->NetCfgInstanceId), guid);
    ASSERT_NE(adapter->NetCfgInstanceIdAnsi.Buffer, nullptr);
    // Built from buffer and length, so the check does not depend on a terminator.
    EXPECT_EQ(std::string(adapter->NetCfgInstanceIdAnsi.Buffer, adapter->NetCfgInstanceIdAnsi.Length),
              sim::registry::Narrow(guid));
    EXPECT_EQ(Text(adapter->TcpipInterfaceKey), u"Tcpip\\Parameters\\Interfaces\\" + guid);
    EXPECT_EQ(Text(adapter->Tcpip6InterfaceKey), u"Tcpip6\\Parameters\\Interfaces\\" + guid);
    // The path buffers have a fixed capacity of 1024 bytes, not one fitted to the text: the first
    // path is 28 + 38 = 66 units, or 132 bytes.
    EXPECT_EQ(adapter->TcpipInterfaceKey.MaximumLength, 1024);
    EXPECT_EQ(adapter->Tcpip6InterfaceKey.MaximumLength, 1024);

    // Fails one allocation of the path buffer's size. The IPv4 path asks first and goes without,
    // while the IPv6 path still gets its memory.
    sim::verifier::FailAllocationsOfSize(1024, 1);
    // Read expects success here as well: a missing path does not make the whole configuration read
    // fail.
    MiniportAdapter* second = Read();
    EXPECT_EQ(second->TcpipInterfaceKey.Buffer, nullptr) << "the path without memory stays empty";
    EXPECT_EQ(Text(second->Tcpip6InterfaceKey), u"Tcpip6\\Parameters\\Interfaces\\" + guid)
        << "the other is built";
}

TEST_F(KeywordTest, ConfigurationThatCannotBeOpenedIsLogged)
{
    // Differs from the default of 200, so the final checks can tell that the registry value was
    // not read.
    SetDword(u"MPMaxDataReceives", 50);
    sim::ndis::FailNext(sim::ndis::Call::OpenConfiguration, NDIS_STATUS_RESOURCES);
    // The log may already hold entries, so the test counts from its present size.
    size_t logged = sim::ndis::ErrorLog().size();
    MiniportAdapter* adapter = Read(STATUS_UNSUCCESSFUL);
    std::vector<sim::ndis::ErrorLogEntry> log = sim::ndis::ErrorLog();
    // Fatal on mismatch, because the lines below look at the last entry.
    ASSERT_EQ(log.size(), logged + 1);
    EXPECT_EQ(log.back().code, 0xC0001391u);
    // The first value is the status the open returned. The other two are compared exactly, so
    // changing them in the driver means changing them here.
    EXPECT_EQ(log.back().values, (std::vector<ULONG>{(ULONG)NDIS_STATUS_RESOURCES, 340, 0x52455456}));
    EXPECT_EQ(adapter->MPMaxDataReceives, 200u) << "the pool sizes keep their defaults";
    EXPECT_EQ(adapter->MPCtrlReceiveSize, 4096u);
    EXPECT_EQ(adapter->Ipv4ReconfigDelay, 500u);
}

// Calls the two readers directly on an open configuration, where the status is visible that the
// adapter-wide read does not pass on for a single keyword.
TEST_F(KeywordTest, ReadersReportAbsenceAndClampWithoutFailing)
{
    SetDword(u"MPMaxDataReceives", 5000);
    NDIS_CONFIGURATION_OBJECT object = {};
    // The open call takes a versioned structure: type, revision and the matching size have to be
    // filled in first.
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = g_Mp.MiniportDriverHandle;
    NDIS_HANDLE config = nullptr;
    ASSERT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_SUCCESS);
    ULONG value = 0;
    // A clamped value still counts as found: 5000 becomes 2000 and the status is success.
    EXPECT_EQ(MPPARAM_ReadInteger(config, MpKeyMaxDataReceives, &value, 200, 1, 2000), STATUS_SUCCESS);
    EXPECT_EQ(value, 2000u);
    // Absence is reported as a failure, yet the default is written. The variable still held 2000
    // from the call before, so reading 20 proves the write.
    EXPECT_EQ(MPPARAM_ReadInteger(config, MpKeyMaxCtrlSends, &value, 20, 1, 100), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(value, 20u);
    // The count is one past the last valid index. It has to be refused with the default, not used
    // to look up a name in the table.
    EXPECT_EQ(MPPARAM_ReadInteger(config, MpKeywordCount, &value, 7, 1, 100), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(value, 7u);

    UNICODE_STRING text;
    // The string is passed in uninitialised, so the null buffer shows that the reader sets its
    // output on failure too.
    EXPECT_EQ(MPPARAM_ReadString(config, MpKeyModelId, &text), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(text.Buffer, nullptr);
    // Set after the configuration was opened, and still found through the same handle.
    SetString(u"MPModelId", u"Model 7");
    // Only the next allocation with this tag fails, so the first read reports lack of memory, a
    // status distinct from absence, and the repeat succeeds.
    sim::verifier::FailAllocationsWithTag(kMpTagGeneral, 1);
    EXPECT_EQ(MPPARAM_ReadString(config, MpKeyModelId, &text), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(MPPARAM_ReadString(config, MpKeyModelId, &text), STATUS_SUCCESS);
    EXPECT_EQ(Text(text), u"Model 7");
    // The text belongs to the caller, who has to free it with the tag it was allocated under.
    ExFreePoolWithTag(text.Buffer, kMpTagGeneral);
    NdisCloseConfiguration(config);
}

// Two indexes share one name and so read the same registry value; the test pins this, along with
// the entry that follows them.
TEST_F(KeywordTest, TableEntry43NamesTheSameKeywordAs42)
{
    // Fatal on mismatch, because the fixed indexes below make sense just for a table of this size.
    ASSERT_EQ(MpKeywordCount, 45u);
    EXPECT_TRUE(RtlEqualUnicodeString(&AdapterKeywordTable[42], &AdapterKeywordTable[43], FALSE));
    EXPECT_EQ(std::u16string(AdapterKeywordTable[44].Buffer, AdapterKeywordTable[44].Length / 2),
              u"VTMPEnableSigStrDisconnectTimer");
    // Lengths are in bytes: a six-letter name such as VlanId has length 12 and maximum length 14.
    for (const NDIS_STRING& name : AdapterKeywordTable)
        EXPECT_EQ(name.MaximumLength, name.Length + sizeof(WCHAR)) << "counted, the terminator not counted";
}

// Fails the first allocation, then the second and so on, with a new adapter each time, until a
// pass completes with no failure. The number of allocations the reader makes need not be known.
TEST_F(KeywordTest, EveryAllocationOfTheReaderMayFail)
{
    SetString(u"NetCfgInstanceId", u"{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}");
    SetString(u"MPModelId", u"Model 7");
    SetDword(u"MPMaxDataReceives", 64);
    for (ULONG64 nth = 1;; ++nth)
    {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
        MiniportAdapter* adapter = nullptr;
        // Done directly and before the failure is armed, so the failure falls on the reader and
        // not on the adapter's own allocation. Read is not used because the status differs from
        // pass to pass.
        ASSERT_EQ(MPINI_AllocateAdapter(&adapter), STATUS_SUCCESS);
        sim::pool::Usage before = sim::pool::Outstanding();
        ULONG64 failedBefore = sim::pool::FailedAllocationCount();
        sim::verifier::FailAllocationNumber(nth);
        NTSTATUS status = MPPARAM_ReadAdapterConfig(g_Mp.MiniportDriverHandle, adapter);
        // On the last pass the armed failure was never used up; left in place it could strike a
        // later allocation.
        sim::verifier::ClearAllocationFailures();
        // The counter moves when the armed failure was really met, which tells a failed allocation
        // the reader tolerated from one that never happened.
        bool hit = sim::pool::FailedAllocationCount() != failedBefore;
        // Whatever failed, the sizes are sane and what was kept is freed with the adapter.
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_UNSUCCESSFUL);
        // 64 is the seeded value and 200 the default kept when the read did not get that far;
        // anything else would be a half-written field.
        EXPECT_TRUE(adapter->MPMaxDataReceives == 64 || adapter->MPMaxDataReceives == 200);
        // The reader may add blocks that the adapter keeps but must not release ones that were
        // there before it ran.
        EXPECT_GE(sim::pool::Outstanding().blocks, before.blocks);
        MPINI_FreeAdapter(adapter);
        // With nth beyond the reader's last allocation nothing failed, so this pass must succeed
        // and ends the loop.
        if (!hit)
        {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
    }
}

// The same fixture and key on a simulated NDIS 6.0 system, for behaviour that depends on the
// version.
class Ndis60KeywordTest : public KeywordTest
{
  protected:
    Ndis60KeywordTest() : KeywordTest(OnSystem(6, 0)) {}
};

// The value 7 is within range and would be kept on the newer system, so the default of 0 shows
// that the keyword was not read at all.
TEST_F(Ndis60KeywordTest, NetLuidIndexAndModelIdAreReadOnlyWithNdis620)
{
    SetDword(u"NetLuidIndex", 7);
    SetString(u"MPModelId", u"M1");
    MiniportAdapter* adapter = Read();
    EXPECT_EQ(adapter->NetLuidIndex, 0u);
    EXPECT_EQ(adapter->MPModelId.Buffer, nullptr);
}

// The counterpart on the default 6.1 system with the same seeds, which shows that the version
// alone makes the difference.
TEST_F(KeywordTest, NetLuidIndexAndModelIdAreReadWithNdis620)
{
    SetDword(u"NetLuidIndex", 7);
    SetString(u"MPModelId", u"M1");
    MiniportAdapter* adapter = Read();
    EXPECT_EQ(adapter->NetLuidIndex, 7u);
    EXPECT_EQ(Text(adapter->MPModelId), u"M1");
}

} // namespace
} // namespace mptest

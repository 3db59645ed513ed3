// Fuzzes the drivers' readers of registry values with values of every type and size under the
// names they ask for: the network driver's adapter keywords and strings (MPPARAM_ReadAdapterConfig,
// through NDIS's configuration over the service's Parameters key), the transport's keywords as
// integers, strings and binary data and its service-key queries (of the first names stored), and
// the filter's device configuration (SERUTL_QueryRegistryDword, the serial driver's reader too, and
// the mux limits applied to what it read).
//
// Also the readers of the device's own values: the network driver's instance number (from the
// driver key name) and device name (friendly name, else description), and the filter's friendly
// name with its walk of the instance records of the device's enumerator.
//
// Input: u8 reader (modulo 4: the adapter's configuration, the transport's, the filter's device
// configuration, the device's own values; for the last, (u8 / 4) modulo 3: the instance number,
// the device name, the friendly name), which of the readers below runs over what was stored: one
// per input keeps each input cheap while the corpus as a whole reaches all of them. Then up to
// 12 records (the corpus reaches the same driver edges with 12 as with 24) {u8 key (bits 0-1: the
// network driver's Parameters key, the filter's device key, the device's instance key, another
// instance key of its enumerator), u8 name (an index into the names below; past them, the next
// byte's worth of input as a name of its own), u8 type (REG_* as it stands, any value), u16 size
// (little-endian), the data}; a record running past the end takes what is left.
//
// Held besides staying in bounds: every integer keyword ends within its range, the strings kept
// are as long as they claim, a binary value is copied only when it fits, and once the keys are
// put back nothing the readers allocated is left.
#include <ndis.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "../common/vtcommon.h"
#include "filter/flt.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/not_traced.h"
#include "sim/kernel/pnp.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/registry.h"

namespace {

namespace reg = sim::registry;

constexpr size_t kMaxRecords = 12;
constexpr size_t kRecordHeader = 5;
constexpr UCHAR kKeyMask = 0x03;
enum Key : UCHAR { ParametersKey = 0, FilterKey = 1, DeviceKey = 2, SiblingKey = 3 };
constexpr UCHAR kKeyCount = 4;
enum Reader : UCHAR { AdapterReader = 0, TransportReader = 1, FilterReader = 2, DeviceReader = 3 };
constexpr UCHAR kReaderCount = 4;
// The device reader's read, from the same byte: (u8 / 4) modulo 3.
enum DeviceRead : UCHAR { InstanceNumberRead = 0, DeviceNameRead = 1, FriendlyNameRead = 2 };
constexpr UCHAR kDeviceReadCount = 3;
constexpr ULONG kSerutlTag = 'zFTV';
constexpr ULONG kBinaryRoom = 64;
constexpr size_t kMostServiceQueries = 4; // stored names queried through the service key, per input
constexpr char16_t kService[] = u"sorvwwan";

// The filter's device values (its driver key's names).
const char16_t* const kFilterNames[] = {u"VTDeviceMuxEnable", u"VTDeviceStartIf", u"VTDeviceNumIf",
                                        u"VTDeviceNumMuxIf"};
constexpr size_t kFilterNameCount = sizeof(kFilterNames) / sizeof(kFilterNames[0]);
// A binary value the transport reads by name.
constexpr char16_t kBinaryName[] = u"VTDriverSerialNumber";

sim::Kernel* g_kernel;
MiniportAdapter* g_adapter;
std::u16string* g_parameters; // the network driver's Parameters key
std::u16string* g_filterKey;  // the filter's stand-in device key
std::vector<std::u16string>* g_names;
sim::pnp::Node g_node;                       // a plugged device: its values are its properties
std::vector<reg::Value>* g_deviceValues;     // its instance key's values as plugged
std::u16string* g_deviceKey;
std::u16string* g_siblingKey;                // another instance of the same enumerator

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_registry_readers: %s\n", what);
    std::abort();
}

void FreeString(UNICODE_STRING& text)
{
    if (text.Buffer != nullptr)
        ExFreePool(text.Buffer);
    RtlZeroMemory(&text, sizeof(text));
}

void CheckString(const UNICODE_STRING& text, const char* what)
{
    if (text.Buffer != nullptr && (text.Length > text.MaximumLength || text.Length % sizeof(WCHAR) != 0))
        Fail(what);
}

void CheckRange(ULONG value, ULONG minimum, ULONG maximum, const char* what)
{
    if (value < minimum || value > maximum)
        Fail(what);
}

// A filter device extension as a new device has it (value-initialised), in one block made once:
// a new one per input was most of the bytes an input allocated.
FilterDeviceExtension* FreshExtension()
{
    static FilterDeviceExtension* extension = new FilterDeviceExtension();
    std::destroy_at(extension);
    return new (extension) FilterDeviceExtension();
}

// The network driver's keywords and strings, then what the adapter kept is given back.
void ReadAdapter()
{
    MiniportAdapter* a = g_adapter;
    if (!NT_SUCCESS(MPPARAM_ReadAdapterConfig(g_Mp.MiniportDriverHandle, a)))
        Fail("the adapter configuration did not open");
    CheckRange(a->VTDriverMTUSize, 576, 4096, "MTU out of range");
    CheckRange(a->MPMaxDataSends, 1, 100, "data sends out of range");
    CheckRange(a->MPCtrlSendSize, 1, 65535, "control send size out of range");
    CheckRange(a->VTDriverTLPSize, 0, 131072, "TLP size out of range");
    CheckRange(a->VTMPMaxPendingRPXReqs, 3, 65535, "outstanding limit out of range");
    CheckRange(a->DeviceClass, 1, 2, "device class out of range");
    CheckString(a->NetCfgInstanceId, "instance id longer than its buffer");
    CheckString(a->TcpipInterfaceKey, "TCP/IP key longer than its buffer");
    CheckString(a->Tcpip6InterfaceKey, "TCP/IPv6 key longer than its buffer");
    CheckString(a->MPModelId, "model id longer than its buffer");
    FreeString(a->NetCfgInstanceId);
    FreeString(a->TcpipInterfaceKey);
    FreeString(a->Tcpip6InterfaceKey);
    FreeString(a->MPModelId);
    if (a->NetCfgInstanceIdAnsi.Buffer != nullptr)
        RtlFreeAnsiString(&a->NetCfgInstanceIdAnsi);
    RtlZeroMemory(&a->NetCfgInstanceIdAnsi, sizeof(a->NetCfgInstanceIdAnsi));
}

// The transport's keywords, its binary value and its service-key queries of the names stored.
// Of the keywords, those the input stored are read, and one it did not: every absent keyword is
// read alike (not found), so one per input reaches what all of them did.
void ReadTransport(std::vector<std::u16string_view>* stored)
{
    NDIS_CONFIGURATION_OBJECT object = {};
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = g_Mp.MiniportDriverHandle;
    NDIS_HANDLE config = nullptr;
    if (NdisOpenConfigurationEx(&object, &config) != NDIS_STATUS_SUCCESS)
        Fail("the transport configuration did not open");
    bool absentRead = false;
    for (ULONG keyword = 0; keyword < TransportKeywordCount; ++keyword)
    {
        const std::u16string_view name(reinterpret_cast<const char16_t*>(TransportKeywordTable[keyword]));
        const bool present = std::any_of(stored->begin(), stored->end(),
                                         [&](std::u16string_view s) { return reg::NamesEqual(s, name); });
        if (!present && absentRead)
            continue;
        absentRead = absentRead || !present;
        ULONG value = 0;
        USBUTL_ReadConfigDword(config, keyword, &value);
        UNICODE_STRING text = {};
        if (NT_SUCCESS(USBUTL_ReadConfigString(config, nullptr, keyword, &text)))
        {
            CheckString(text, "a transport string longer than its buffer");
            FreeString(text);
        }
    }
    static std::vector<UCHAR>* room = new std::vector<UCHAR>(kBinaryRoom); // its own block: a copy past it is caught
    ULONG copied = 0;
    if (NT_SUCCESS(USBUTL_ReadConfigBinary(config, kBinaryName, room->data(), kBinaryRoom, &copied)) &&
        copied > kBinaryRoom)
        Fail("a binary value copied past its room");
    NdisCloseConfiguration(config);

    // The service-key query, of the first few values the input stored there and of one that is
    // absent (each name is NUL-terminated where it is kept). Each query opens the key by its path
    // and reads one value: a few per input reach every type and size the corpus holds, while
    // querying all of them made the transport's reader the costliest by far.
    static const std::u16string path = std::u16string(kService) + u"\\Parameters";
    if (stored->size() > kMostServiceQueries)
        stored->resize(kMostServiceQueries);
    stored->push_back(u"VTAbsentValue");
    for (std::u16string_view name : *stored)
    {
        ULONG value = 0x5A5A5A5A;
        USBUTL_QueryServiceDword(reinterpret_cast<PCWSTR>(path.c_str()), reinterpret_cast<PCWSTR>(name.data()), &value);
    }
}

// The device's instance number or its name as the network driver reads them, or the filter's
// friendly name with its walk of the enumerator's instance records: one of them per input (each
// reads the device's values on its own).
void ReadDeviceProperties(UCHAR which)
{
    MiniportAdapter* a = g_adapter;
    if (which != FriendlyNameRead)
    {
        a->PhysicalDevice = sim::pnp::Pdo(g_node);
        if (which == InstanceNumberRead)
            MPMAIN_ReadInstanceNumber(a);
        else
        {
            MPMAIN_ReadDeviceName(a);
            if (std::memchr(a->DeviceName, 0, sizeof(a->DeviceName)) == nullptr)
                Fail("the device name is not terminated within its field");
        }
        a->PhysicalDevice = nullptr;
        return;
    }
    FilterDeviceExtension* extension = FreshExtension();
    std::strcpy(extension->TraceName, "fuzz0");
    FLT_EnsureFriendlyName(extension, sim::pnp::Pdo(g_node));
    if (std::find(std::begin(extension->FriendlyName), std::end(extension->FriendlyName), 0) ==
        std::end(extension->FriendlyName))
        Fail("the friendly name is not terminated within its field");
}

// The filter's device configuration, read as the filter's AddDevice does.
void ReadFilterDevice()
{
    HANDLE key = nullptr;
    if (!NT_SUCCESS(reg::OpenKeyHandle(*g_filterKey, KEY_ALL_ACCESS, &key)))
        Fail("the device key did not open");
    FilterDeviceExtension* extension = FreshExtension();
    PULONG fields[] = {&extension->MuxEnable, &extension->StartIf, &extension->NumIf, &extension->NumMuxIf};
    for (size_t i = 0; i < kFilterNameCount; ++i)
        SERUTL_QueryRegistryDword(key, reinterpret_cast<PCWSTR>(kFilterNames[i]), NonPagedPool, kSerutlTag, fields[i]);
    ZwClose(key);
    FLT_LimitMuxSettings(extension);
}

// Putting the device's values back is the harness's own bookkeeping: untraced (its comparisons
// are not the drivers' decisions) and not inlined into the traced callback (which would trace it).
struct Restore {
    std::vector<std::u16string> names; // the first `gone` of them are deleted (their room reused)
    size_t gone = 0;
    std::vector<const reg::Value*> restore; // plugged values to store again
};

// What differs from the device's values as plugged: added values go, changed ones are stored
// again; if the plugged values are not first in their order and spelling, every value goes and
// every plugged one is stored again.
__attribute__((noinline)) SIM_NOT_TRACED void PlanRestore(const std::vector<reg::Value>& now, Restore* plan)
{
    const std::vector<reg::Value>& plugged = *g_deviceValues;
    bool kept = now.size() >= plugged.size();
    for (size_t i = 0; kept && i < plugged.size(); ++i)
        kept = now[i].name == plugged[i].name;
    for (size_t i = kept ? plugged.size() : 0; i < now.size(); ++i)
    {
        if (plan->gone == plan->names.size())
            plan->names.emplace_back();
        plan->names[plan->gone++].assign(now[i].name);
    }
    for (size_t i = 0; i < plugged.size(); ++i)
        if (!kept || now[i].type != plugged[i].type || now[i].data != plugged[i].data)
            plan->restore.push_back(&plugged[i]);
}

__attribute__((noinline)) SIM_NOT_TRACED bool AsPlugged(const std::vector<reg::Value>& now)
{
    return now == *g_deviceValues;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    if (!NT_SUCCESS(sim::pnp::LoadDriver(kService, DriverEntry)))
        Fail("the network driver did not load");
    if (!NT_SUCCESS(MPINI_AllocateAdapter(&g_adapter)))
        Fail("no adapter");
    g_parameters = new std::u16string(std::u16string(reg::kServices) + u"\\" + kService + u"\\Parameters");
    g_filterKey = new std::u16string(std::u16string(reg::kServices) + u"\\sorvfilter\\FuzzDevice");
    reg::CreateKey(*g_parameters);
    reg::CreateKey(*g_filterKey);
    g_names = new std::vector<std::u16string>;
    for (const NDIS_STRING& keyword : AdapterKeywordTable)
        g_names->emplace_back(reinterpret_cast<const char16_t*>(keyword.Buffer), keyword.Length / sizeof(WCHAR));
    for (PCWSTR keyword : TransportKeywordTable)
        g_names->emplace_back(reinterpret_cast<const char16_t*>(keyword));
    for (const char16_t* name : kFilterNames)
        g_names->emplace_back(name);
    g_names->emplace_back(kBinaryName);
    for (const char16_t* name : {u"Driver", u"FriendlyName", u"DeviceDesc", u"HardwareID"})
        g_names->emplace_back(name);

    // A device without a function driver: plugged once, its instance key holds its properties.
    sim::pnp::DeviceDescription description;
    description.deviceId = u"SORVFUZZ";
    description.deviceDescription = u"Fuzz Modem";
    sim::pnp::DriverInstall install;
    install.className = u"Net";
    description.install = install;
    g_node = sim::pnp::PlugRootDevice(description);
    if (g_node == nullptr)
        Fail("the device did not plug");
    g_deviceKey = new std::u16string(sim::pnp::EnumKeyPath(g_node));
    g_deviceValues = new std::vector<reg::Value>(reg::Values(*g_deviceKey));
    g_siblingKey = new std::u16string(g_deviceKey->substr(0, g_deviceKey->rfind(u'\\')) + u"\\0001");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const UCHAR reader = data[0] % kReaderCount;
    // The two keys are made once (at start-up) and kept: an input that writes to one, or a reader
    // that changes the tree, has it made anew below.
    // The names stored under the Parameters key, and the input's own names: kept from one input to
    // the next so that their room is reused (a name per record was most of the harness's own cost).
    static std::vector<std::u16string_view> stored;
    static std::u16string own[kMaxRecords];
    // The names each record stored under the two made keys: deleting them puts a key back.
    static std::vector<std::u16string_view> setUnder[kKeyCount];
    stored.clear();
    for (auto& names : setUnder)
        names.clear();
    bool written[kKeyCount] = {};
    size_t at = 1;
    for (size_t n = 0; n < kMaxRecords && size - at >= kRecordHeader; ++n)
    {
        const UCHAR key = data[at] & kKeyMask;
        const size_t index = data[at + 1];
        const ULONG type = data[at + 2];
        size_t length = (size_t)data[at + 3] | (size_t)data[at + 4] << 8;
        at += kRecordHeader;
        std::u16string_view name;
        if (index < g_names->size())
            name = (*g_names)[index];
        else
        {
            // A name of its own: as many UTF-16 units as the next byte says.
            std::u16string& mine = own[n];
            mine.clear();
            const size_t units = at < size ? data[at++] : 0;
            for (size_t i = 0; i < units && at + 1 < size; ++i, at += 2)
                mine.push_back((char16_t)(data[at] | data[at + 1] << 8));
            name = mine;
        }
        if (length > size - at)
            length = size - at;
        const std::u16string* keys[] = {g_parameters, g_filterKey, g_deviceKey, g_siblingKey};
        reg::SetValue(*keys[key], name, type, data + at, length);
        written[key] = true;
        setUnder[key].push_back(name);
        if (key == ParametersKey && !name.empty() && name.find(u'\0') == std::u16string_view::npos)
            stored.push_back(name);
        at += length;
    }

    const ULONG64 before = sim::pool::Outstanding().blocks;
    const ULONG64 changes = reg::ChangeCount();
    switch (reader)
    {
    case AdapterReader:
        ReadAdapter();
        break;
    case TransportReader:
        ReadTransport(&stored);
        break;
    case FilterReader:
        ReadFilterDevice();
        break;
    default:
        ReadDeviceProperties((UCHAR)(data[0] / kReaderCount % kDeviceReadCount));
        break;
    }
    if (sim::pool::Outstanding().blocks != before)
        Fail("the readers left pool blocks behind");

    // What neither the input's records nor the reader touched is as it was.
    const bool readerChanged = reg::ChangeCount() != changes;
    // A key the input alone wrote to has its values deleted by the names stored (cheaper than
    // making the key anew: only values can have come, the change count tells the rest); a key left
    // with a value, or any key after a reader changed the tree, is made anew.
    for (const Key key : {ParametersKey, FilterKey})
    {
        if (!written[key] && !readerChanged)
            continue;
        const std::u16string& path = key == ParametersKey ? *g_parameters : *g_filterKey;
        bool empty = false;
        if (!readerChanged)
        {
            for (std::u16string_view name : setUnder[key])
                reg::DeleteValue(path, name);
            reg::VisitValues(path, [&](const std::vector<reg::Value>& values) { empty = values.empty(); });
        }
        if (!empty)
        {
            reg::DeleteKeyTree(path);
            reg::CreateKey(path);
        }
    }
    if (written[SiblingKey] || readerChanged)
        reg::DeleteKeyTree(*g_siblingKey);
    // The device's values as plugged (the input or the filter, writing a friendly name, may have
    // changed them); most inputs leave them as they were.
    if (!written[DeviceKey] && !readerChanged)
        return 0;
    // Only what differs is put back: values the input or the reader added go, changed ones are
    // stored as plugged. A value set again keeps its place, so the order is the plugged one
    // unless an original value was deleted or respelled, which puts all of them back. The key's
    // values are looked at where they are (a copy of them was most of a restore).
    static Restore plan;
    plan.gone = 0;
    plan.restore.clear();
    if (!reg::VisitValues(*g_deviceKey, [](const std::vector<reg::Value>& now) { PlanRestore(now, &plan); }))
        for (const reg::Value& value : *g_deviceValues) // the key itself gone: every value is stored again
            plan.restore.push_back(&value);
    if (plan.gone == 0 && plan.restore.empty())
        return 0;
    for (size_t i = 0; i < plan.gone; ++i)
        reg::DeleteValue(*g_deviceKey, plan.names[i]);
    for (const reg::Value* value : plan.restore)
        reg::SetValue(*g_deviceKey, value->name, value->type, value->data.data(), value->data.size());
    bool back = false;
    reg::VisitValues(*g_deviceKey, [&](const std::vector<reg::Value>& now) { back = AsPlugged(now); });
    if (!back)
        Fail("the device's values were not put back as plugged");
    return 0;
}

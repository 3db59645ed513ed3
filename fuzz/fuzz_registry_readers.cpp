// Fuzzes the drivers' readers of registry values with values of every type and size under the
// names they ask for: the network driver's adapter keywords and strings (MPPARAM_ReadAdapterConfig,
// through NDIS's configuration over the service's Parameters key), the transport's keywords as
// integers, strings and binary data and its service-key queries, and the filter's device
// configuration (SERUTL_QueryRegistryDword, the serial driver's reader too, and the mux limits
// applied to what it read).
//
// Input: up to 24 records {u8 key (bit 0: the filter's device key instead of the network
// driver's Parameters key), u8 name (an index into the names below; past them, the next byte's
// worth of input as a name of its own), u8 type (REG_* as it stands, any value), u16 size
// (little-endian), the data}; a record running past the end takes what is left. Then every
// reader runs once over what was stored.
//
// Held besides staying in bounds: every integer keyword ends within its range, the strings kept
// are as long as they claim, a binary value is copied only when it fits, and once the keys are
// put back nothing the readers allocated is left.
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "../common/vtcommon.h"
#include "filter/flt.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/pnp.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/registry.h"

namespace {

namespace reg = sim::registry;

constexpr size_t kMaxRecords = 24;
constexpr size_t kRecordHeader = 5;
constexpr UCHAR kFilterKeyFlag = 0x01;
constexpr ULONG kSerutlTag = 'zFTV';
constexpr ULONG kBinaryRoom = 64;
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
void ReadTransport(std::vector<std::u16string>* stored)
{
    NDIS_CONFIGURATION_OBJECT object = {};
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = g_Mp.MiniportDriverHandle;
    NDIS_HANDLE config = nullptr;
    if (NdisOpenConfigurationEx(&object, &config) != NDIS_STATUS_SUCCESS)
        Fail("the transport configuration did not open");
    for (ULONG keyword = 0; keyword < TransportKeywordCount; ++keyword)
    {
        ULONG value = 0;
        USBUTL_ReadConfigDword(config, keyword, &value);
        UNICODE_STRING text = {};
        if (NT_SUCCESS(USBUTL_ReadConfigString(config, nullptr, keyword, &text)))
        {
            CheckString(text, "a transport string longer than its buffer");
            FreeString(text);
        }
    }
    std::vector<UCHAR> room(kBinaryRoom);
    ULONG copied = 0;
    if (NT_SUCCESS(USBUTL_ReadConfigBinary(config, kBinaryName, room.data(), kBinaryRoom, &copied)) &&
        copied > kBinaryRoom)
        Fail("a binary value copied past its room");
    NdisCloseConfiguration(config);

    // The service-key query, of every value the input stored there and of one that is absent.
    const std::u16string path = std::u16string(kService) + u"\\Parameters";
    stored->push_back(u"VTAbsentValue");
    for (const std::u16string& name : *stored)
    {
        ULONG value = 0x5A5A5A5A;
        USBUTL_QueryServiceDword(reinterpret_cast<PCWSTR>(path.c_str()), reinterpret_cast<PCWSTR>(name.c_str()), &value);
    }
}

// The filter's device configuration, read as the filter's AddDevice does.
void ReadFilterDevice()
{
    HANDLE key = nullptr;
    if (!NT_SUCCESS(reg::OpenKeyHandle(*g_filterKey, KEY_ALL_ACCESS, &key)))
        Fail("the device key did not open");
    auto extension = std::make_unique<FilterDeviceExtension>();
    PULONG fields[] = {&extension->MuxEnable, &extension->StartIf, &extension->NumIf, &extension->NumMuxIf};
    for (size_t i = 0; i < kFilterNameCount; ++i)
        SERUTL_QueryRegistryDword(key, reinterpret_cast<PCWSTR>(kFilterNames[i]), NonPagedPool, kSerutlTag, fields[i]);
    ZwClose(key);
    FLT_LimitMuxSettings(extension.get());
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
    g_names = new std::vector<std::u16string>;
    for (const NDIS_STRING& keyword : AdapterKeywordTable)
        g_names->emplace_back(reinterpret_cast<const char16_t*>(keyword.Buffer), keyword.Length / sizeof(WCHAR));
    for (PCWSTR keyword : TransportKeywordTable)
        g_names->emplace_back(reinterpret_cast<const char16_t*>(keyword));
    for (const char16_t* name : kFilterNames)
        g_names->emplace_back(name);
    g_names->emplace_back(kBinaryName);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reg::CreateKey(*g_parameters);
    reg::CreateKey(*g_filterKey);
    std::vector<std::u16string> stored; // the names stored under the Parameters key
    size_t at = 0;
    for (size_t n = 0; n < kMaxRecords && size - at >= kRecordHeader; ++n)
    {
        const bool filter = (data[at] & kFilterKeyFlag) != 0;
        const size_t index = data[at + 1];
        const ULONG type = data[at + 2];
        size_t length = (size_t)data[at + 3] | (size_t)data[at + 4] << 8;
        at += kRecordHeader;
        std::u16string name;
        if (index < g_names->size())
            name = (*g_names)[index];
        else
        {
            // A name of its own: as many UTF-16 units as the next byte says.
            const size_t units = at < size ? data[at++] : 0;
            for (size_t i = 0; i < units && at + 1 < size; ++i, at += 2)
                name.push_back((char16_t)(data[at] | data[at + 1] << 8));
        }
        if (length > size - at)
            length = size - at;
        reg::SetValue(filter ? *g_filterKey : *g_parameters, name, type, data + at, length);
        if (!filter && !name.empty() && name.find(u'\0') == std::u16string::npos)
            stored.push_back(name);
        at += length;
    }

    const ULONG64 before = sim::pool::Outstanding().blocks;
    ReadAdapter();
    ReadTransport(&stored);
    ReadFilterDevice();
    if (sim::pool::Outstanding().blocks != before)
        Fail("the readers left pool blocks behind");

    reg::DeleteKeyTree(*g_parameters);
    reg::DeleteKeyTree(*g_filterKey);
    return 0;
}

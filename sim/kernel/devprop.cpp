// Device properties and device keys: the Enum tree (...\Enum\<enumerator>\<device id>\<instance>)
// that records what the system knows about each device instance, the driver key under
// ...\Control\Class\{class guid}\NNNN, and the hardware key ("Device Parameters"). The properties
// drivers read are the Enum key's values, so the registry and IoGetDeviceProperty always agree.
#include <wdm.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "io_internal.h"
#include "pnp_internal.h"
#include "registry.h"
#include "verifier.h"

using sim::verifier::Report;
using sim::verifier::Rule;

namespace sim::pnp
{

namespace
{

constexpr ULONG kConfigFlagFailedInstall = 0x40;
constexpr ULONG kMaxDriverKeys = 10000; // NNNN has four digits

std::u16string ClassKeyPath(std::u16string_view classGuid)
{
    return std::u16string(registry::kControl) + u"\\Class\\" + std::u16string(classGuid);
}

void SetValues(std::u16string_view key, const std::vector<registry::Value>& values)
{
    for (const registry::Value& value : values)
        registry::SetValue(key, value.name, value.type, value.data.data(), value.data.size());
}

// The first free four-digit driver key of a class.
std::u16string NextDriverKey(std::u16string_view classKey)
{
    for (ULONG index = 0; index < kMaxDriverKeys; ++index)
    {
        char narrow[8];
        snprintf(narrow, sizeof(narrow), "%04u", index);
        std::u16string name = registry::Widen(narrow);
        if (!registry::KeyExists(std::u16string(classKey) + u"\\" + name))
            return name;
    }
    return {};
}

// Creates the driver key of an installed device whose Enum key names a class but no driver key.
void CreateDriverKey(DeviceNode* node, const std::u16string& classGuid, const std::u16string& className,
                     const std::u16string& matchingId, const std::vector<registry::Value>& values)
{
    std::u16string classKey = ClassKeyPath(classGuid);
    registry::CreateKey(classKey);
    if (!className.empty() && !registry::GetValue(classKey, u"Class"))
        registry::SetString(classKey, u"Class", className);
    std::u16string number = NextDriverKey(classKey);
    if (number.empty())
        return;
    std::u16string driverKey = classKey + u"\\" + number;
    registry::CreateKey(driverKey);
    std::optional<std::u16string> description = registry::GetString(node->enumKey, u"DeviceDesc");
    if (description)
        registry::SetString(driverKey, u"DriverDesc", *description);
    if (!matchingId.empty())
        registry::SetString(driverKey, u"MatchingDeviceId", matchingId);
    SetValues(driverKey, values);
    registry::SetString(node->enumKey, u"Driver", classGuid + u"\\" + number);
}

void ApplyInstall(DeviceNode* node, const DriverInstall& install, const std::u16string& matchingId)
{
    const std::u16string& key = node->enumKey;
    if (!install.service.empty())
        registry::SetString(key, u"Service", install.service);
    std::u16string classGuid = GuidToString(install.classGuid);
    registry::SetString(key, u"ClassGUID", classGuid);
    if (!install.className.empty())
        registry::SetString(key, u"Class", install.className);
    if (!install.manufacturer.empty())
        registry::SetString(key, u"Mfg", install.manufacturer);
    if (install.friendlyName)
        registry::SetString(key, u"FriendlyName", *install.friendlyName);
    if (install.deviceDescription && install.deviceDescription->empty())
        registry::DeleteValue(key, u"DeviceDesc");
    else if (install.deviceDescription)
        registry::SetString(key, u"DeviceDesc", *install.deviceDescription);
    if (!install.lowerFilters.empty())
        registry::SetMultiString(key, u"LowerFilters", install.lowerFilters);
    if (!install.upperFilters.empty())
        registry::SetMultiString(key, u"UpperFilters", install.upperFilters);
    registry::SetDword(key, u"ConfigFlags", 0);
    registry::CreateKey(key + u"\\Device Parameters");
    SetValues(key + u"\\Device Parameters", install.hardwareKeyValues);
    CreateDriverKey(node, classGuid, install.className, matchingId, install.driverKeyValues);
}

std::vector<std::u16string> MultiValue(std::u16string_view key, std::u16string_view name)
{
    return registry::GetMultiString(key, name).value_or(std::vector<std::u16string>{});
}

void CheckPassive(const char* routine, PDEVICE_OBJECT device)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        Report(Rule::IrqlPagedAtDispatch, device, "%s called at IRQL %u (PASSIVE_LEVEL only)", routine,
               (unsigned)KeGetCurrentIrql());
}

// Copies a property into the caller's buffer, or says how much it needs.
NTSTATUS ReturnProperty(const void* data, size_t size, ULONG bufferLength, PVOID buffer, PULONG resultLength)
{
    *resultLength = (ULONG)size;
    if (bufferLength < size)
        return STATUS_BUFFER_TOO_SMALL;
    if (size)
        memcpy(buffer, data, size);
    return STATUS_SUCCESS;
}

NTSTATUS ReturnString(const std::u16string& text, ULONG bufferLength, PVOID buffer, PULONG resultLength)
{
    return ReturnProperty(text.c_str(), (text.size() + 1) * sizeof(WCHAR), bufferLength, buffer,
                          resultLength);
}

NTSTATUS ReturnValue(DeviceNode* node, std::u16string_view name, ULONG bufferLength, PVOID buffer,
                     PULONG resultLength)
{
    // Copied from where it lies into the caller's buffer, the one copy a property takes.
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    registry::VisitValue(node->enumKey, name, [&](const registry::Value& value) {
        status = ReturnProperty(value.data.data(), value.data.size(), bufferLength, buffer, resultLength);
    });
    return status;
}

NTSTATUS ReturnUlong(ULONG value, ULONG bufferLength, PVOID buffer, PULONG resultLength)
{
    return ReturnProperty(&value, sizeof(value), bufferLength, buffer, resultLength);
}

} // namespace

std::u16string GuidToString(const GUID& guid, bool upperCase)
{
    char narrow[48];
    snprintf(narrow, sizeof(narrow),
             upperCase ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                       : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
             (unsigned)guid.Data1, (unsigned)guid.Data2, (unsigned)guid.Data3, guid.Data4[0], guid.Data4[1],
             guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return registry::Widen(narrow);
}

std::optional<GUID> GuidFromString(std::u16string_view text)
{
    std::string narrow = registry::Narrow(text);
    if (narrow.size() != 38 || narrow.front() != '{' || narrow.back() != '}')
        return std::nullopt;
    unsigned d1, d2, d3, b[8];
    char tail;
    if (sscanf(narrow.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1], &b[2],
               &b[3], &b[4], &b[5], &b[6], &b[7], &tail) != 12 ||
        tail != '}')
        return std::nullopt;
    GUID guid;
    guid.Data1 = d1;
    guid.Data2 = (USHORT)d2;
    guid.Data3 = (USHORT)d3;
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = (UCHAR)b[i];
    return guid;
}

bool InstallNode(DeviceNode* node)
{
    const std::u16string& key = node->enumKey;
    registry::CreateKey(key);
    std::vector<std::u16string> hardwareIds, compatibleIds;
    std::u16string description;
    std::optional<std::u16string> location;
    std::optional<DriverInstall> own;
    {
        std::lock_guard<std::mutex> guard(ManagerLock());
        hardwareIds = node->hardwareIds;
        compatibleIds = node->compatibleIds;
        description = node->description;
        location = node->location;
        own = node->install;
    }
    // What the bus says is refreshed at every enumeration; what setup decided is kept.
    if (!hardwareIds.empty())
        registry::SetMultiString(key, u"HardwareID", hardwareIds);
    else
        registry::DeleteValue(key, u"HardwareID");
    if (!compatibleIds.empty())
        registry::SetMultiString(key, u"CompatibleIDs", compatibleIds);
    else
        registry::DeleteValue(key, u"CompatibleIDs");
    if (location)
        registry::SetString(key, u"LocationInformation", *location);
    if (!description.empty() && !registry::GetValue(key, u"DeviceDesc"))
        registry::SetString(key, u"DeviceDesc", description);

    bool installed = registry::GetValue(key, u"Driver") || registry::GetValue(key, u"Service");
    if (!installed)
    {
        if (own)
            ApplyInstall(node, *own, hardwareIds.empty() ? std::u16string() : hardwareIds.front());
        else if (auto found = FindInstall(hardwareIds, compatibleIds))
            ApplyInstall(node, found->second, found->first);
        else
        {
            registry::SetDword(key, u"ConfigFlags", kConfigFlagFailedInstall);
            registry::CreateKey(key + u"\\Device Parameters");
            return false;
        }
    }
    else if (!registry::GetValue(key, u"Driver"))
    {
        // Seeded with a service but no driver key yet: give it one in its class.
        if (std::optional<std::u16string> classGuid = registry::GetString(key, u"ClassGUID"))
            CreateDriverKey(node, *classGuid, registry::GetString(key, u"Class").value_or(u""), u"", {});
    }
    registry::CreateKey(key + u"\\Device Parameters");
    return true;
}

std::u16string NodeService(DeviceNode* node)
{
    return registry::GetString(node->enumKey, u"Service").value_or(u"");
}

std::vector<std::u16string> StackServices(DeviceNode* node)
{
    const std::u16string& key = node->enumKey;
    std::vector<std::u16string> classLower, classUpper;
    if (std::optional<std::u16string> classGuid = registry::GetString(key, u"ClassGUID"))
    {
        std::u16string classKey = ClassKeyPath(*classGuid);
        classLower = MultiValue(classKey, u"LowerFilters");
        classUpper = MultiValue(classKey, u"UpperFilters");
    }
    std::vector<std::u16string> services = MultiValue(key, u"LowerFilters");
    services.insert(services.end(), classLower.begin(), classLower.end());
    std::u16string function = NodeService(node);
    if (!function.empty())
        services.push_back(function);
    std::vector<std::u16string> upper = MultiValue(key, u"UpperFilters");
    services.insert(services.end(), upper.begin(), upper.end());
    services.insert(services.end(), classUpper.begin(), classUpper.end());
    std::erase_if(services, [](const std::u16string& s) { return s.empty(); });
    return services;
}

} // namespace sim::pnp

// ---------------------------------------------------------------------------------------------
// The driver-facing routines

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    using namespace sim::pnp;
    CheckPassive("IoGetDeviceProperty", DeviceObject);
    if (!ResultLength)
        return STATUS_INVALID_PARAMETER_5;
    *ResultLength = 0;
    if (BufferLength && !PropertyBuffer)
        return STATUS_INVALID_PARAMETER_4;
    DeviceNode* node = NodeOf(DeviceObject);
    if (!node || node->enumKey.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    DEVICE_CAPABILITIES caps = Capabilities(node);

    switch (DeviceProperty)
    {
    case DevicePropertyDeviceDescription:
        return ReturnValue(node, u"DeviceDesc", BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyHardwareID:
        return ReturnValue(node, u"HardwareID", BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyCompatibleIDs:
        return ReturnValue(node, u"CompatibleIDs", BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyClassName:
        return ReturnValue(node, u"Class", BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyClassGuid:
        return ReturnValue(node, u"ClassGUID", BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyDriverKeyName:
        return ReturnValue(node, u"Driver", BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyManufacturer:
        return ReturnValue(node, u"Mfg", BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyFriendlyName:
        return ReturnValue(node, u"FriendlyName", BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyLocationInformation:
        return ReturnValue(node, u"LocationInformation", BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyPhysicalDeviceObjectName:
    {
        std::u16string name = sim::io::DeviceName(DeviceObject);
        if (name.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        return ReturnString(name, BufferLength, PropertyBuffer, ResultLength);
    }
    case DevicePropertyEnumeratorName:
    {
        std::u16string path = InstancePath(node);
        return ReturnString(path.substr(0, path.find(u'\\')), BufferLength, PropertyBuffer, ResultLength);
    }
    case DevicePropertyAddress:
        if (caps.Address == 0xFFFFFFFF)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        return ReturnUlong(caps.Address, BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyUINumber:
        if (caps.UINumber == 0xFFFFFFFF)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        return ReturnUlong(caps.UINumber, BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyInstallState:
    {
        bool installed = sim::registry::GetValue(node->enumKey, u"Driver").has_value();
        return ReturnUlong(installed ? InstallStateInstalled : InstallStateFailedInstall, BufferLength,
                           PropertyBuffer, ResultLength);
    }
    case DevicePropertyRemovalPolicy:
        return ReturnUlong(caps.Removable || caps.SurpriseRemovalOK ? RemovalPolicyExpectSurpriseRemoval
                                                                    : RemovalPolicyExpectNoRemoval,
                           BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyBootConfiguration:
    case DevicePropertyBootConfigurationTranslated:
    case DevicePropertyBusTypeGuid:
    case DevicePropertyLegacyBusType:
    case DevicePropertyBusNumber:
    case DevicePropertyResourceRequirements:
    case DevicePropertyAllocatedResources:
    case DevicePropertyContainerID:
        return STATUS_OBJECT_NAME_NOT_FOUND; // no resources or bus information on this machine
    }
    return STATUS_INVALID_PARAMETER_2;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey)
{
    using namespace sim::pnp;
    CheckPassive("IoOpenDeviceRegistryKey", DeviceObject);
    if (!DeviceRegKey)
        return STATUS_INVALID_PARAMETER_4;
    *DeviceRegKey = nullptr;
    DeviceNode* node = NodeOf(DeviceObject);
    if (!node || node->enumKey.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    // There are no hardware profiles: the current profile's keys are the keys themselves.
    ULONG type = DevInstKeyType & ~(ULONG)PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
    std::u16string path;
    if (type == PLUGPLAY_REGKEY_DEVICE)
        path = HardwareKeyPath(node);
    else if (type == PLUGPLAY_REGKEY_DRIVER)
    {
        path = DriverKeyPath(node);
        if (path.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND; // not installed: no driver key
    }
    else
        return STATUS_INVALID_PARAMETER; // exactly one of the two key types
    return sim::registry::CreateKeyHandle(path, DesiredAccess, REG_OPTION_NON_VOLATILE, true, DeviceRegKey,
                                          nullptr);
}

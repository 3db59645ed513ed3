// Device interfaces: a PDO's registered interface classes, each with a symbolic link name under
// \??\ built from the device instance and the class GUID ("\??\ROOT#SORVTEST#0000#{guid}", plus
// "\<reference>" when the interface has a reference string). While an interface is enabled the link
// exists in the namespace and resolves to the PDO, so opening it reaches the top of the PDO's
// stack with the reference string as the file name. The registry mirrors the registrations under
// ...\Control\DeviceClasses.
#include <wdm.h>

#include <mutex>
#include <string>
#include <vector>

#include "io_internal.h"
#include "pnp_internal.h"
#include "pool.h"
#include "registry.h"
#include "verifier.h"

using sim::verifier::Report;
using sim::verifier::Rule;

namespace sim::pnp
{

namespace
{

constexpr ULONG kInterfaceTag = pool::MakeTag("PnpI");

struct Interface
{
    GUID guid{};
    std::u16string reference;
    DeviceNode* node = nullptr;
    std::u16string linkName;   // returned to the driver
    std::u16string objectName; // the namespace link (the name without the reference string)
    bool enabled = false;
};

struct Interfaces
{
    std::mutex lock;
    std::vector<Interface> all;
};

Interfaces& I()
{
    static Interfaces interfaces;
    return interfaces;
}

std::u16string Mangled(std::u16string_view instancePath)
{
    std::u16string text(instancePath);
    for (auto& c : text)
        if (c == u'\\')
            c = u'#';
    return text;
}

std::u16string ClassKey(const GUID& guid)
{
    return std::u16string(registry::kControl) + u"\\DeviceClasses\\" + GuidToString(guid, false);
}

std::u16string InstanceKey(const Interface& entry)
{
    return ClassKey(entry.guid) + u"\\##?#" + Mangled(entry.node->instancePath) + u"#" +
           GuidToString(entry.guid, false);
}

std::u16string ReferenceKey(const Interface& entry)
{
    return InstanceKey(entry) + u"\\#" + entry.reference;
}

std::u16string ToString(PCUNICODE_STRING text)
{
    if (!text || !text->Buffer)
        return {};
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

// Whether another enabled interface uses the same namespace link (one link per device and class;
// the reference strings travel as the remainder of the opened name).
bool LinkInUse(const std::u16string& objectName, const Interface* except)
{
    for (const Interface& entry : I().all)
        if (&entry != except && entry.enabled && registry::NamesEqual(entry.objectName, objectName))
            return true;
    return false;
}

// Turns an enabled interface off; returns the link to delete from the namespace, or empty.
std::u16string DisableLocked(Interface& entry)
{
    entry.enabled = false;
    registry::SetDword(ReferenceKey(entry) + u"\\Control", u"Linked", 0);
    return LinkInUse(entry.objectName, &entry) ? std::u16string() : entry.objectName;
}

void DeleteLink(const std::u16string& name)
{
    if (name.empty())
        return;
    UNICODE_STRING link;
    link.Buffer = const_cast<PWSTR>(name.c_str());
    link.Length = (USHORT)(name.size() * sizeof(WCHAR));
    link.MaximumLength = link.Length;
    IoDeleteSymbolicLink(&link);
}

void CheckPassive(const char* routine)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        Report(Rule::IrqlPagedAtDispatch, nullptr, "%s called at IRQL %u (PASSIVE_LEVEL only)", routine,
               (unsigned)KeGetCurrentIrql());
}

} // namespace

void DisableInterfacesOf(DeviceNode* node)
{
    std::vector<std::u16string> links;
    {
        std::lock_guard<std::mutex> guard(I().lock);
        for (Interface& entry : I().all)
            if (entry.node == node && entry.enabled)
                links.push_back(DisableLocked(entry));
    }
    for (const auto& link : links)
        DeleteLink(link);
}

void ForgetInterfacesOf(DeviceNode* node)
{
    DisableInterfacesOf(node);
    std::lock_guard<std::mutex> guard(I().lock);
    std::erase_if(I().all, [node](const Interface& entry) { return entry.node == node; });
}

void ResetInterfaces()
{
    std::lock_guard<std::mutex> guard(I().lock);
    I().all.clear();
}

} // namespace sim::pnp

// ---------------------------------------------------------------------------------------------
// The driver-facing routines

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    using namespace sim::pnp;
    CheckPassive("IoRegisterDeviceInterface");
    if (!InterfaceClassGuid)
        return STATUS_INVALID_PARAMETER_2;
    if (!SymbolicLinkName)
        return STATUS_INVALID_PARAMETER_4;
    DeviceNode* node = NodeOf(PhysicalDeviceObject);
    if (!node || node->instancePath.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string reference = ToString(ReferenceString);
    if (reference.find_first_of(u"\\/") != std::u16string::npos)
        return STATUS_INVALID_PARAMETER_3;

    Interface entry;
    entry.guid = *InterfaceClassGuid;
    entry.reference = reference;
    entry.node = node;
    entry.objectName = u"\\??\\" + Mangled(node->instancePath) + u"#" + GuidToString(entry.guid, false);
    entry.linkName = reference.empty() ? entry.objectName : entry.objectName + u"\\" + reference;

    size_t bytes = (entry.linkName.size() + 1) * sizeof(WCHAR);
    if (bytes > UNICODE_STRING_MAX_BYTES)
        return STATUS_NAME_TOO_LONG;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kInterfaceTag));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, entry.linkName.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = (USHORT)(bytes - sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = (USHORT)bytes;

    std::u16string instanceKey = InstanceKey(entry);
    sim::registry::SetString(instanceKey, u"DeviceInstance", node->instancePath);
    sim::registry::SetString(ReferenceKey(entry), u"SymbolicLink",
                             u"\\\\?\\" + entry.linkName.substr(4)); // the user-mode form, "\\?\..."
    std::lock_guard<std::mutex> guard(I().lock);
    for (const Interface& known : I().all)
        if (known.node == node && IsEqualGUID(known.guid, entry.guid) &&
            sim::registry::NamesEqual(known.reference, entry.reference))
            return STATUS_SUCCESS; // registered before: the same name again
    I().all.push_back(std::move(entry));
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    using namespace sim::pnp;
    CheckPassive("IoSetDeviceInterfaceState");
    std::u16string name = ToString(SymbolicLinkName);
    if (name.empty())
        return STATUS_INVALID_PARAMETER_1;
    std::u16string linkToDelete, linkToCreate, target;
    {
        std::lock_guard<std::mutex> guard(I().lock);
        Interface* entry = nullptr;
        for (Interface& known : I().all)
            if (sim::registry::NamesEqual(known.linkName, name))
                entry = &known;
        if (!entry)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (!Enable)
        {
            if (!entry->enabled)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            linkToDelete = DisableLocked(*entry);
        }
        else
        {
            if (entry->enabled)
                return STATUS_OBJECT_NAME_EXISTS;
            PDEVICE_OBJECT pdo = Pdo(entry->node);
            target = pdo ? sim::io::DeviceName(pdo) : std::u16string();
            if (target.empty())
                return STATUS_INVALID_DEVICE_REQUEST;
            if (!LinkInUse(entry->objectName, entry))
                linkToCreate = entry->objectName;
            entry->enabled = true;
            sim::registry::SetDword(ReferenceKey(*entry) + u"\\Control", u"Linked", 1);
        }
    }
    DeleteLink(linkToDelete);
    if (!linkToCreate.empty())
    {
        UNICODE_STRING link, device;
        link.Buffer = const_cast<PWSTR>(linkToCreate.c_str());
        link.Length = link.MaximumLength = (USHORT)(linkToCreate.size() * sizeof(WCHAR));
        device.Buffer = const_cast<PWSTR>(target.c_str());
        device.Length = device.MaximumLength = (USHORT)(target.size() * sizeof(WCHAR));
        NTSTATUS status = IoCreateSymbolicLink(&link, &device);
        if (!NT_SUCCESS(status))
        {
            std::lock_guard<std::mutex> guard(I().lock);
            for (Interface& known : I().all)
                if (sim::registry::NamesEqual(known.linkName, name))
                    known.enabled = false;
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                               ULONG Flags, PWSTR* SymbolicLinkList)
{
    using namespace sim::pnp;
    CheckPassive("IoGetDeviceInterfaces");
    if (!InterfaceClassGuid)
        return STATUS_INVALID_PARAMETER_1;
    if (!SymbolicLinkList)
        return STATUS_INVALID_PARAMETER_4;
    *SymbolicLinkList = nullptr;
    DeviceNode* node = nullptr;
    if (PhysicalDeviceObject)
    {
        node = NodeOf(PhysicalDeviceObject);
        if (!node)
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::vector<std::u16string> names;
    {
        std::lock_guard<std::mutex> guard(I().lock);
        for (const Interface& entry : I().all)
            if (IsEqualGUID(entry.guid, *InterfaceClassGuid) && (!node || entry.node == node) &&
                (entry.enabled || (Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE)))
                names.push_back(entry.linkName);
    }
    size_t chars = 1;
    for (const auto& n : names)
        chars += n.size() + 1;
    auto* list = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kInterfaceTag));
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;
    PWSTR p = list;
    for (const auto& n : names)
    {
        memcpy(p, n.c_str(), (n.size() + 1) * sizeof(WCHAR));
        p += n.size() + 1;
    }
    *p = 0;
    *SymbolicLinkList = list;
    return STATUS_SUCCESS;
}

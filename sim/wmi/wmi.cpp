// The WMI stand-in: provider registration (IoWMIRegistrationControl), the driver-side library
// (WmiSystemControl, WmiCompleteRequest) and the management side's queries and changes of a data
// block instance, which it sends to the providers as system-control IRPs.
#include <wdm.h>
#include <wmilib.h>

#include <algorithm>
#include <mutex>

#include "sim/kernel/kernel.h"
#include "sim/kernel/verifier.h"
#include "wmi.h"

namespace sim::wmi
{
namespace
{

// Send uses the same tag to allocate and to free its buffer; the two must match.
constexpr ULONG kWmiPoolTag = 'imWS';
// The fixed room QueryRegInfo offers for a provider's answer. A longer answer fails with
// STATUS_BUFFER_TOO_SMALL and is not asked for again, so FindProvider passes over such a provider.
constexpr ULONG kRegInfoBufferSize = 4096;
// Data starts right behind the fixed part of the node: at byte 64 for a single instance and,
// because of the extra ItemId field, at byte 68 for a single item.
constexpr ULONG kInstanceDataOffset = offsetof(WNODE_SINGLE_INSTANCE, VariableData);
constexpr ULONG kItemDataOffset = offsetof(WNODE_SINGLE_ITEM, VariableData);

// The lock is not recursive and is released before an IRP goes to a provider, because a provider
// may call IoWMIRegistrationControl, which takes it again.
struct WmiState
{
    std::mutex lock;
    // Bare pointers without a reference: a device has to deregister before it is deleted, or
    // ReferencedProviders would touch a dead object.
    std::vector<PDEVICE_OBJECT> registered;
    // Read only while failCount is not 0, which is why reset and shutdown clear the count alone.
    NTSTATUS failStatus = STATUS_SUCCESS;
    ULONG failCount = 0;
};

// The function-local static is built on first use, so the state does not depend on the order in
// which global objects are constructed.
WmiState& S()
{
    static WmiState state;
    return state;
}

void WmiReset(const KernelConfig&)
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().registered.clear();
    S().failCount = 0;
}

void WmiShutdown()
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().registered.clear();
    S().failCount = 0;
}

const SubsystemHook g_wmiHook(order::Other, "wmi", WmiReset, WmiShutdown);

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here and leaves the IRP to Send,
// which still reads its status and then frees it. The event lives on Send's stack, so nothing may
// touch it after it is set.
NTSTATUS SystemControlDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one system-control IRP with a buffer of bufferSize bytes (initialised from node) to
// device and waits for it; the buffer as the provider left it goes to *out.
NTSTATUS Send(PDEVICE_OBJECT device, UCHAR minor, const GUID* guid, const std::vector<UCHAR>& node, ULONG bufferSize,
              std::vector<UCHAR>* out, ULONG_PTR* information)
{
    PVOID buffer = NULL;
    PIRP irp = NULL;
    {
        // The inner block ends this scope before the provider is called; a second scope at the end
        // covers the frees.
        sim::verifier::DriverScope scope(nullptr);
        buffer = ExAllocatePoolWithTag(NonPagedPoolNx, std::max<ULONG>(bufferSize, 1), kWmiPoolTag);
        if (buffer != NULL)
            irp = IoAllocateIrp(device->StackSize, FALSE);
        // Covers both failures: irp is still NULL when the buffer could not be had, and the buffer
        // is given back when only the IRP failed.
        if (irp == NULL)
        {
            if (buffer != NULL)
                ExFreePoolWithTag(buffer, kWmiPoolTag);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Bytes behind the node stay zero, so a provider that writes nothing leaves zeros rather than
    // old pool contents.
    RtlZeroMemory(buffer, bufferSize);
    if (!node.empty())
        RtlCopyMemory(buffer, node.data(), std::min<size_t>(node.size(), bufferSize));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The answer if no driver handles the request: WmiSystemControl leaves the status alone when
    // it tells its caller to forward the IRP.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    next->MinorFunction = minor;
    // WmiSystemControl compares this full pointer with its own device object, and only the
    // matching device answers.
    next->Parameters.WMI.ProviderId = (ULONG_PTR)device;
    next->Parameters.WMI.DataPath = const_cast<GUID*>(guid);
    next->Parameters.WMI.BufferSize = bufferSize;
    next->Parameters.WMI.Buffer = buffer;
    // The three TRUE values run the routine on success, error and cancellation alike; with one
    // left out, that outcome would never signal the event and the wait below would not end.
    IoSetCompletionRoutine(irp, SystemControlDone, &done, TRUE, TRUE, TRUE);
    // The return value is not needed: whether the provider completes at once or pends, the event
    // is waited for and the final status is read from the IRP.
    IoCallDriver(device, irp);
    // Waits without a timeout, so Send must not be called at DISPATCH_LEVEL. KernelMode keeps the
    // stack that holds the event resident.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    const NTSTATUS status = irp->IoStatus.Status;
    if (information != nullptr)
        *information = irp->IoStatus.Information;
    // Copies the whole buffer, whatever Information says; the caller has to check the sizes and
    // offsets in it before following them.
    if (out != nullptr)
        out->assign(static_cast<PUCHAR>(buffer), static_cast<PUCHAR>(buffer) + bufferSize);
    sim::verifier::DriverScope scope(nullptr);
    IoFreeIrp(irp);
    ExFreePoolWithTag(buffer, kWmiPoolTag);
    return status;
}

// The registered devices, each referenced for the caller.
std::vector<PDEVICE_OBJECT> ReferencedProviders()
{
    // The references are taken under the lock, so a device in the list cannot be deregistered and
    // deleted in between. The caller returns them with Dereference.
    std::lock_guard<std::mutex> guard(S().lock);
    for (PDEVICE_OBJECT device : S().registered)
        ObReferenceObject(device);
    return S().registered;
}

void Dereference(const std::vector<PDEVICE_OBJECT>& devices)
{
    for (PDEVICE_OBJECT device : devices)
        ObDereferenceObject(device);
}

// The provider of instance of guid: STATUS_SUCCESS with *device referenced.
NTSTATUS FindProvider(const GUID& guid, ULONG instance, PDEVICE_OBJECT* device)
{
    // Becomes STATUS_WMI_INSTANCE_NOT_FOUND once a provider lists the GUID with too few instances,
    // but the search goes on. With instance 2, a provider of 2 instances is passed over and a
    // later one of 3 is taken; indexes are not added up across providers.
    NTSTATUS result = STATUS_WMI_GUID_NOT_FOUND;
    *device = nullptr;
    const std::vector<PDEVICE_OBJECT> providers = ReferencedProviders();
    for (PDEVICE_OBJECT candidate : providers)
    {
        // Nothing is cached: each lookup sends IRP_MN_REGINFO to the providers in order of
        // registration until one matches. One that fails to answer is skipped and does not end the
        // search.
        RegInfo info;
        if (!NT_SUCCESS(QueryRegInfo(candidate, &info)))
            continue;
        for (const GuidInfo& entry : info.guids)
        {
            if (!IsEqualGUID(entry.guid, guid))
                continue;
            if (instance >= entry.instanceCount)
            {
                result = STATUS_WMI_INSTANCE_NOT_FOUND;
                continue;
            }
            // A second reference, for the caller; the one from ReferencedProviders is dropped with
            // the rest of the list just below.
            ObReferenceObject(candidate);
            *device = candidate;
            Dereference(providers);
            return STATUS_SUCCESS;
        }
    }
    Dereference(providers);
    return result;
}

void FillHeader(WNODE_HEADER* header, const GUID& guid, PDEVICE_OBJECT device, size_t size, ULONG kind)
{
    header->BufferSize = (ULONG)size;
    // Only the low 32 bits of the pointer fit here. Routing relies on the full value that Send
    // puts in the stack location.
    header->ProviderId = (ULONG)(ULONG_PTR)device;
    header->Guid = guid;
    // Static instance names mean that the instance is picked by InstanceIndex, so the nodes carry
    // no name.
    header->Flags = kind | WNODE_FLAG_STATIC_INSTANCE_NAMES;
}

// Builds a zeroed node with room for dataSize bytes: 10 bytes of data give a node of 64 + 10 = 74,
// which is also the BufferSize in its header.
std::vector<UCHAR> InstanceNode(const GUID& guid, PDEVICE_OBJECT device, ULONG instance, ULONG dataSize)
{
    std::vector<UCHAR> node(kInstanceDataOffset + dataSize);
    auto* wnode = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(node.data());
    FillHeader(&wnode->WnodeHeader, guid, device, node.size(), WNODE_FLAG_SINGLE_INSTANCE);
    wnode->InstanceIndex = instance;
    wnode->DataBlockOffset = kInstanceDataOffset;
    wnode->SizeDataBlock = dataSize;
    return node;
}

// Library side: the index of the node's GUID in the provider's list, or GuidCount.
ULONG GuidIndexOf(PWMILIB_CONTEXT context, const GUID& guid)
{
    for (ULONG index = 0; index < context->GuidCount; ++index)
    {
        // Entries without a GUID are skipped. The return value GuidCount is no valid index, so
        // callers must test for it before using GuidList.
        if (context->GuidList[index].Guid != NULL && IsEqualGUID(*context->GuidList[index].Guid, guid))
            return index;
    }
    return context->GuidCount;
}

// The IRP may be freed as soon as it is completed, so neither it nor its stack location may be
// used after this call. The status is returned for the dispatch routine to pass on.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// IRP_MN_REGINFO: the provider's callback fills in its flags, PDO and registry path; the answer
// is one WMIREGINFOW with the provider's GUIDs and the path behind them.
NTSTATUS AnswerRegInfo(PWMILIB_CONTEXT context, PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION location)
{
    ULONG regFlags = 0;
    UNICODE_STRING instanceName{};
    UNICODE_STRING mofName{};
    PUNICODE_STRING registryPath = NULL;
    PDEVICE_OBJECT pdo = NULL;
    // A provider without this callback still answers, with no extra flags, no PDO and an empty
    // registry path.
    NTSTATUS status = context->QueryWmiRegInfo != NULL
                          ? context->QueryWmiRegInfo(device, &regFlags, &instanceName, &registryPath, &mofName, &pdo)
                          : STATUS_SUCCESS;
    if (!NT_SUCCESS(status))
        return CompleteWith(irp, status, 0);
    // Layout of the answer: fixed part, GUID array, a USHORT byte count, then the path without a
    // terminator. On a 64-bit build, two GUIDs and a path of 10 characters give 24 + 2 * 32 = 88
    // for pathOffset and 88 + 2 + 20 = 110 for size.
    const ULONG guidBytes = context->GuidCount * (ULONG)sizeof(WMIREGGUIDW);
    const ULONG pathOffset = (ULONG)offsetof(WMIREGINFOW, WmiRegGuid) + guidBytes;
    const USHORT pathBytes = registryPath != NULL ? registryPath->Length : 0;
    const ULONG size = pathOffset + (ULONG)sizeof(USHORT) + pathBytes;
    const ULONG available = location->Parameters.WMI.BufferSize;
    auto* out = static_cast<PUCHAR>(location->Parameters.WMI.Buffer);
    if (out == NULL || available < size)
    {
        // If at least a ULONG fits, the caller is told the full size it needs; otherwise it gets
        // the status alone.
        if (out != NULL && available >= sizeof(ULONG))
        {
            RtlCopyMemory(out, &size, sizeof(size));
            return CompleteWith(irp, STATUS_BUFFER_TOO_SMALL, sizeof(ULONG));
        }
        return CompleteWith(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    RtlZeroMemory(out, size);
    auto* info = reinterpret_cast<PWMIREGINFOW>(out);
    info->BufferSize = size;
    info->RegistryPath = pathOffset;
    info->GuidCount = context->GuidCount;
    for (ULONG index = 0; index < context->GuidCount; ++index)
    {
        PWMIREGGUIDW guid = &info->WmiRegGuid[index];
        guid->Guid = *context->GuidList[index].Guid;
        // Flags the callback returned apply to each GUID of the provider, on top of the entry's
        // own.
        guid->Flags = context->GuidList[index].Flags | regFlags;
        guid->InstanceCount = context->GuidList[index].InstanceCount;
        // Pdo shares its storage with the instance name fields, so it is set only under the flag
        // that says how to read it.
        if (regFlags & WMIREG_FLAG_INSTANCE_PDO)
            guid->Pdo = (ULONG_PTR)pdo;
    }
    RtlCopyMemory(out + pathOffset, &pathBytes, sizeof(pathBytes));
    if (pathBytes != 0)
        RtlCopyMemory(out + pathOffset + sizeof(USHORT), registryPath->Buffer, pathBytes);
    return CompleteWith(irp, STATUS_SUCCESS, size);
}

} // namespace

// A snapshot whose pointers carry no reference, unlike ReferencedProviders; the caller must know
// by other means that a device still exists.
std::vector<PDEVICE_OBJECT> RegisteredDevices()
{
    std::lock_guard<std::mutex> guard(S().lock);
    return S().registered;
}

// Compares the pointer without following it, so it can be asked about a device that is already
// deleted.
bool IsRegistered(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(S().lock);
    return std::find(S().registered.begin(), S().registered.end(), device) != S().registered.end();
}

// The next count registrations fail with status: with 2, two fail and the third is handled
// normally. A new call replaces what was left of the previous one, and a count of 0 ends it.
void FailRegistrations(NTSTATUS status, ULONG count)
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().failStatus = status;
    S().failCount = count;
}

// On failure info must not be used: the last length check comes after the GUIDs were already
// replaced.
NTSTATUS QueryRegInfo(PDEVICE_OBJECT device, RegInfo* info)
{
    std::vector<UCHAR> out;
    const NTSTATUS status = Send(device, IRP_MN_REGINFO, NULL, {}, kRegInfoBufferSize, &out, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    auto* reg = reinterpret_cast<const WMIREGINFOW*>(out.data());
    // Computed in size_t because a 32-bit product could wrap: 0x08000000 entries of 32 bytes would
    // come out as 0 and pass the check below.
    const size_t guidEnd = offsetof(WMIREGINFOW, WmiRegGuid) + (size_t)reg->GuidCount * sizeof(WMIREGGUIDW);
    // The provider's sizes are checked against the real buffer before an entry is read. An answer
    // left all zero fails too, as guidEnd is then larger than a BufferSize of 0.
    if (reg->BufferSize > out.size() || guidEnd > reg->BufferSize ||
        (size_t)reg->RegistryPath + sizeof(USHORT) > reg->BufferSize)
        return STATUS_INVALID_BUFFER_SIZE;
    info->guids.clear();
    for (ULONG index = 0; index < reg->GuidCount; ++index)
    {
        const WMIREGGUIDW& entry = reg->WmiRegGuid[index];
        GuidInfo guid;
        guid.guid = entry.Guid;
        guid.flags = entry.Flags;
        guid.instanceCount = entry.InstanceCount;
        guid.pdo = (entry.Flags & WMIREG_FLAG_INSTANCE_PDO) ? reinterpret_cast<PDEVICE_OBJECT>(entry.Pdo) : nullptr;
        info->guids.push_back(guid);
    }
    USHORT pathBytes = 0;
    // Copied bytewise because the path offset comes from the provider and need not be aligned.
    RtlCopyMemory(&pathBytes, out.data() + reg->RegistryPath, sizeof(pathBytes));
    // Second check, possible only now that the path's length is known; the first covered just the
    // length field.
    if ((size_t)reg->RegistryPath + sizeof(USHORT) + pathBytes > reg->BufferSize)
        return STATUS_INVALID_BUFFER_SIZE;
    // The length is in bytes; an odd last byte is dropped, so 21 bytes give 10 characters.
    info->registryPath.resize(pathBytes / sizeof(char16_t));
    RtlCopyMemory(info->registryPath.data(), out.data() + reg->RegistryPath + sizeof(USHORT),
                  info->registryPath.size() * sizeof(char16_t));
    return STATUS_SUCCESS;
}

// bufferSize counts data bytes only. needed is written only when the provider reports that the
// data did not fit, and data only on success; either may be null.
NTSTATUS QuerySingleInstance(const GUID& guid, ULONG instance, ULONG bufferSize, std::vector<UCHAR>* data,
                             ULONG* needed)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = FindProvider(guid, instance, &device);
    if (!NT_SUCCESS(status))
        return status;
    // Only the fixed part is built and sent; BufferSize is then raised to the whole buffer. A
    // bufferSize of 16 makes 64 + 16 = 80 bytes, the last 16 being room for the answer.
    std::vector<UCHAR> node = InstanceNode(guid, device, instance, 0);
    const ULONG size = kInstanceDataOffset + bufferSize;
    reinterpret_cast<PWNODE_SINGLE_INSTANCE>(node.data())->WnodeHeader.BufferSize = size;
    std::vector<UCHAR> out;
    status = Send(device, IRP_MN_QUERY_SINGLE_INSTANCE, &guid, node, size, &out, nullptr);
    ObDereferenceObject(device);
    if (!NT_SUCCESS(status))
        return status;
    auto* header = reinterpret_cast<const WNODE_HEADER*>(out.data());
    // Must be tested before the instance fields are read: WmiCompleteRequest reports a short
    // buffer as a successful request with this flag, and the node is then a WNODE_TOO_SMALL.
    if (header->Flags & WNODE_FLAG_TOO_SMALL)
    {
        const ULONG sizeNeeded = reinterpret_cast<const WNODE_TOO_SMALL*>(out.data())->SizeNeeded;
        // SizeNeeded includes the fixed part: 164 means 100 bytes of data. The comparison keeps a
        // smaller value from wrapping below zero.
        if (needed != nullptr)
            *needed = sizeNeeded > kInstanceDataOffset ? sizeNeeded - kInstanceDataOffset : 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* wnode = reinterpret_cast<const WNODE_SINGLE_INSTANCE*>(out.data());
    // The offset is tested first so that the subtraction cannot wrap. With size 80 and offset 64,
    // a block of up to 16 bytes passes.
    if (wnode->DataBlockOffset > size || wnode->SizeDataBlock > size - wnode->DataBlockOffset)
        return STATUS_INVALID_BUFFER_SIZE;
    if (data != nullptr)
        data->assign(out.begin() + wnode->DataBlockOffset, out.begin() + wnode->DataBlockOffset + wnode->SizeDataBlock);
    return STATUS_SUCCESS;
}

NTSTATUS SetSingleInstance(const GUID& guid, ULONG instance, const std::vector<UCHAR>& data)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = FindProvider(guid, instance, &device);
    if (!NT_SUCCESS(status))
        return status;
    std::vector<UCHAR> node = InstanceNode(guid, device, instance, (ULONG)data.size());
    std::copy(data.begin(), data.end(), node.begin() + kInstanceDataOffset);
    status = Send(device, IRP_MN_CHANGE_SINGLE_INSTANCE, &guid, node, (ULONG)node.size(), nullptr, nullptr);
    // The reference from FindProvider is held until Send has returned, so the device outlives the
    // request.
    ObDereferenceObject(device);
    return status;
}

NTSTATUS SetSingleItem(const GUID& guid, ULONG instance, ULONG itemId, const std::vector<UCHAR>& data)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = FindProvider(guid, instance, &device);
    if (!NT_SUCCESS(status))
        return status;
    // Same scheme as InstanceNode with the item layout: a 4-byte item gives a node of 68 + 4 = 72
    // bytes.
    std::vector<UCHAR> node(kItemDataOffset + data.size());
    auto* wnode = reinterpret_cast<PWNODE_SINGLE_ITEM>(node.data());
    FillHeader(&wnode->WnodeHeader, guid, device, node.size(), WNODE_FLAG_SINGLE_ITEM);
    wnode->InstanceIndex = instance;
    wnode->ItemId = itemId;
    wnode->DataBlockOffset = kItemDataOffset;
    wnode->SizeDataItem = (ULONG)data.size();
    std::copy(data.begin(), data.end(), node.begin() + kItemDataOffset);
    status = Send(device, IRP_MN_CHANGE_SINGLE_ITEM, &guid, node, (ULONG)node.size(), nullptr, nullptr);
    ObDereferenceObject(device);
    return status;
}

} // namespace sim::wmi

using sim::wmi::S;

// ---------------------------------------------------------------------------------------------
// Kernel and library entry points

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action)
{
    if (DeviceObject == NULL)
        return STATUS_INVALID_PARAMETER;
    // Held to the end, so looking the device up and changing the list are one step for other
    // threads.
    std::lock_guard<std::mutex> guard(S().lock);
    auto& registered = S().registered;
    auto found = std::find(registered.begin(), registered.end(), DeviceObject);
    switch (Action)
    {
    case WMIREG_ACTION_REGISTER:
        // Comes before the duplicate check, so registering a device twice also uses up one of the
        // requested failures. Deregistering does not.
        if (S().failCount != 0)
        {
            --S().failCount;
            return S().failStatus;
        }
        if (found != registered.end())
            return STATUS_OBJECT_NAME_COLLISION;
        registered.push_back(DeviceObject);
        return STATUS_SUCCESS;
    case WMIREG_ACTION_DEREGISTER:
        if (found == registered.end())
            return STATUS_INVALID_PARAMETER;
        registered.erase(found);
        return STATUS_SUCCESS;
    default:
        // Other actions change nothing; they only tell whether the device is registered.
        return found == registered.end() ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    }
}

// With IrpNotWmi or IrpForward the IRP is untouched and the caller still has to pass it on. With
// IrpProcessed it was completed here or handed to a provider callback that must complete it,
// normally through WmiCompleteRequest, so the caller may no longer touch it.
NTSTATUS WmiSystemControl(PWMILIB_CONTEXT WmiLibInfo, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                          PSYSCTL_IRP_DISPOSITION IrpDisposition)
{
    using namespace sim::wmi;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (location->MajorFunction != IRP_MJ_SYSTEM_CONTROL)
    {
        *IrpDisposition = IrpNotWmi;
        return Irp->IoStatus.Status;
    }
    if (location->Parameters.WMI.ProviderId != (ULONG_PTR)DeviceObject)
    {
        *IrpDisposition = IrpForward;
        return Irp->IoStatus.Status;
    }
    *IrpDisposition = IrpProcessed;
    const UCHAR minor = location->MinorFunction;
    // Answered before the node checks, because its buffer is output only and holds no header or
    // GUID to look up.
    if (minor == IRP_MN_REGINFO)
        return AnswerRegInfo(WmiLibInfo, DeviceObject, Irp, location);

    auto* buffer = static_cast<PUCHAR>(location->Parameters.WMI.Buffer);
    const ULONG size = location->Parameters.WMI.BufferSize;
    // The header must fit before its GUID can be read.
    if (buffer == NULL || size < sizeof(WNODE_HEADER))
        return CompleteWith(Irp, STATUS_INVALID_BUFFER_SIZE, 0);
    auto* header = reinterpret_cast<PWNODE_HEADER>(buffer);
    const ULONG guidIndex = GuidIndexOf(WmiLibInfo, header->Guid);
    if (guidIndex >= WmiLibInfo->GuidCount)
        return CompleteWith(Irp, STATUS_WMI_GUID_NOT_FOUND, 0);
    const ULONG instances = WmiLibInfo->GuidList[guidIndex].InstanceCount;

    switch (minor)
    {
    case IRP_MN_QUERY_SINGLE_INSTANCE:
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
    {
        if (size < kInstanceDataOffset)
            return CompleteWith(Irp, STATUS_INVALID_BUFFER_SIZE, 0);
        auto* node = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer);
        if (node->InstanceIndex >= instances)
            return CompleteWith(Irp, STATUS_WMI_INSTANCE_NOT_FOUND, 0);
        if (minor == IRP_MN_QUERY_SINGLE_INSTANCE)
        {
            if (WmiLibInfo->QueryWmiDataBlock == NULL)
                return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
            // The callback gets one instance and writes its length straight into SizeDataBlock.
            // WmiCompleteRequest later reads DataBlockOffset back to work out how much room there
            // was, so it must be set before the call.
            node->DataBlockOffset = kInstanceDataOffset;
            node->SizeDataBlock = 0;
            return WmiLibInfo->QueryWmiDataBlock(DeviceObject, Irp, guidIndex, node->InstanceIndex, 1,
                                                 &node->SizeDataBlock, size - kInstanceDataOffset,
                                                 buffer + kInstanceDataOffset);
        }
        // Data may not start inside the fixed part nor run past the buffer. For a size of 74 and
        // an offset of 64, up to 10 bytes are accepted.
        if (node->DataBlockOffset < kInstanceDataOffset || node->DataBlockOffset > size ||
            node->SizeDataBlock > size - node->DataBlockOffset)
            return CompleteWith(Irp, STATUS_INVALID_BUFFER_SIZE, 0);
        if (WmiLibInfo->SetWmiDataBlock == NULL)
            return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return WmiLibInfo->SetWmiDataBlock(DeviceObject, Irp, guidIndex, node->InstanceIndex, node->SizeDataBlock,
                                           buffer + node->DataBlockOffset);
    }
    case IRP_MN_CHANGE_SINGLE_ITEM:
    {
        auto* node = reinterpret_cast<PWNODE_SINGLE_ITEM>(buffer);
        // The size test stands first so that the node's fields are read only once they are known
        // to lie inside the buffer.
        if (size < kItemDataOffset || node->DataBlockOffset < kItemDataOffset || node->DataBlockOffset > size ||
            node->SizeDataItem > size - node->DataBlockOffset)
            return CompleteWith(Irp, STATUS_INVALID_BUFFER_SIZE, 0);
        if (node->InstanceIndex >= instances)
            return CompleteWith(Irp, STATUS_WMI_INSTANCE_NOT_FOUND, 0);
        if (WmiLibInfo->SetWmiDataItem == NULL)
            return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return WmiLibInfo->SetWmiDataItem(DeviceObject, Irp, guidIndex, node->InstanceIndex, node->ItemId,
                                          node->SizeDataItem, buffer + node->DataBlockOffset);
    }
    case IRP_MN_ENABLE_EVENTS:
    case IRP_MN_DISABLE_EVENTS:
    case IRP_MN_ENABLE_COLLECTION:
    case IRP_MN_DISABLE_COLLECTION:
        // A provider without this callback has nothing to switch, so enabling and disabling simply
        // succeed.
        if (WmiLibInfo->WmiFunctionControl == NULL)
            return CompleteWith(Irp, STATUS_SUCCESS, 0);
        // One callback serves four requests: IRP_MN_DISABLE_COLLECTION, for example, arrives as
        // WmiFunctionControlCollection with FALSE.
        return WmiLibInfo->WmiFunctionControl(
            DeviceObject, Irp, guidIndex,
            (minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_DISABLE_EVENTS) ? WmiFunctionControlEvent
                                                                               : WmiFunctionControlCollection,
            (BOOLEAN)(minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_ENABLE_COLLECTION));
    // Requests such as IRP_MN_QUERY_ALL_DATA and IRP_MN_EXECUTE_METHOD end here once their GUID
    // was found.
    default:
        return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Called by a provider's callback to finish its request. For a query, BufferUsed is the number of
// data bytes written or, if they did not fit, the number needed. Other requests complete with
// Information 0.
NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status, ULONG BufferUsed,
                            CCHAR PriorityBoost)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    ULONG_PTR information = 0;
    if (location->MinorFunction == IRP_MN_QUERY_SINGLE_INSTANCE)
    {
        auto* node = static_cast<PWNODE_SINGLE_INSTANCE>(location->Parameters.WMI.Buffer);
        const ULONG available = location->Parameters.WMI.BufferSize - node->DataBlockOffset;
        // A success that claims more than the room available counts as too small as well. With
        // room for 16 bytes and BufferUsed 100, SizeNeeded becomes 64 + 100 = 164, which
        // QuerySingleInstance turns back into 100.
        if (Status == STATUS_BUFFER_TOO_SMALL || (NT_SUCCESS(Status) && BufferUsed > available))
        {
            // The caller learns the size it needs; the request itself succeeds.
            auto* small = reinterpret_cast<PWNODE_TOO_SMALL>(node);
            const ULONG sizeNeeded = node->DataBlockOffset + BufferUsed;
            small->WnodeHeader.Flags |= WNODE_FLAG_TOO_SMALL;
            small->WnodeHeader.BufferSize = sizeof(WNODE_TOO_SMALL);
            small->SizeNeeded = sizeNeeded;
            information = sizeof(WNODE_TOO_SMALL);
            Status = STATUS_SUCCESS;
        }
        else if (NT_SUCCESS(Status))
        {
            // Sets the final sizes from BufferUsed: 12 bytes of data give a node of 64 + 12 = 76,
            // reported in the header and in Information.
            node->SizeDataBlock = BufferUsed;
            node->WnodeHeader.BufferSize = node->DataBlockOffset + BufferUsed;
            information = node->WnodeHeader.BufferSize;
        }
    }
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, PriorityBoost);
    // For a query that did not fit, this is the STATUS_SUCCESS set above, not the status the
    // provider passed in. It comes from the local variable because the IRP may already be gone.
    return Status;
}

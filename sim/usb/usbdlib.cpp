// The USB client library routines drivers link: walking a configuration descriptor and building
// the SELECT_CONFIGURATION URB. Every walk is bounded by wTotalLength, by each descriptor's
// bLength and by the pool block the descriptor lives in, so a malformed descriptor ends the walk
// instead of sending it past the buffer.
#include <wdm.h>
#include <usbdlib.h>

#include "sim/kernel/pool.h"

namespace
{

constexpr ULONG kSelectRequestTag = sim::pool::MakeTag("USBD");
constexpr SIZE_T kInterfaceDescriptorSize = sizeof(USB_INTERFACE_DESCRIPTOR);
constexpr SIZE_T kCommonHeaderSize = sizeof(USB_COMMON_DESCRIPTOR);
constexpr SIZE_T kConfigurationHeaderSize = sizeof(USB_CONFIGURATION_DESCRIPTOR);
constexpr LONG kAny = -1;

// The end of the bytes a configuration descriptor may be read from: wTotalLength, cut to the end
// of the pool block holding it (a descriptor whose wTotalLength lies cannot send a walk beyond
// its allocation). Returns NULL when not even the header's wTotalLength can be read.
const UCHAR* ConfigurationEnd(const USB_CONFIGURATION_DESCRIPTOR* configuration)
{
    const UCHAR* start = reinterpret_cast<const UCHAR*>(configuration);
    const UCHAR* blockEnd = nullptr;
    if (auto block = sim::pool::FindBlockContaining(start))
        blockEnd = static_cast<const UCHAR*>(block->address) + block->size;
    constexpr SIZE_T kTotalLengthEnd = offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) + sizeof(USHORT);
    if (blockEnd && (SIZE_T)(blockEnd - start) < kTotalLengthEnd)
        return nullptr;
    const UCHAR* end = start + configuration->wTotalLength;
    if (blockEnd && end > blockEnd)
        end = blockEnd;
    return end;
}

// Whether a whole descriptor (its header and bLength bytes) lies in [p, end).
bool DescriptorFits(const UCHAR* p, const UCHAR* end)
{
    if (p >= end || (SIZE_T)(end - p) < kCommonHeaderSize)
        return false;
    const UCHAR length = p[0];
    return length >= kCommonHeaderSize && (SIZE_T)(end - p) >= length;
}

} // namespace

// Walks from StartPosition to the end of the descriptor set for the first descriptor of the type
// asked for. Stops at a descriptor that is too short or runs past the end. Any IRQL.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType)
{
    if (!DescriptorBuffer || !StartPosition)
        return nullptr;
    const UCHAR* begin = static_cast<const UCHAR*>(DescriptorBuffer);
    const UCHAR* end = begin + TotalLength;
    if (auto block = sim::pool::FindBlockContaining(begin))
    {
        const UCHAR* blockEnd = static_cast<const UCHAR*>(block->address) + block->size;
        if (end > blockEnd)
            end = blockEnd;
    }
    const UCHAR* p = static_cast<const UCHAR*>(StartPosition);
    if (p < begin || p >= end)
        return nullptr;
    while (DescriptorFits(p, end))
    {
        if (DescriptorType == kAny || p[1] == (UCHAR)DescriptorType)
            return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(p));
        p += p[0];
    }
    return nullptr;
}

// The first interface descriptor at or after StartPosition matching every criterion other than
// -1. An interface descriptor shorter than the standard 9 bytes never matches. Any IRQL.
PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                    PVOID StartPosition, LONG InterfaceNumber, LONG AlternateSetting,
                                    LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (!ConfigurationDescriptor || !StartPosition)
        return nullptr;
    const UCHAR* begin = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    const UCHAR* end = ConfigurationEnd(ConfigurationDescriptor);
    const UCHAR* p = static_cast<const UCHAR*>(StartPosition);
    if (!end || p < begin || p >= end)
        return nullptr;
    auto matches = [](LONG wanted, UCHAR value) { return wanted == kAny || (UCHAR)wanted == value; };
    while (DescriptorFits(p, end))
    {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= kInterfaceDescriptorSize)
        {
            auto* candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(p));
            if (matches(InterfaceNumber, candidate->bInterfaceNumber) &&
                matches(AlternateSetting, candidate->bAlternateSetting) &&
                matches(InterfaceClass, candidate->bInterfaceClass) &&
                matches(InterfaceSubClass, candidate->bInterfaceSubClass) &&
                matches(InterfaceProtocol, candidate->bInterfaceProtocol))
                return candidate;
        }
        p += p[0];
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  UCHAR InterfaceNumber, UCHAR AlternateSetting)
{
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                               InterfaceNumber, AlternateSetting, kAny, kAny, kAny);
}

// Builds the selection URB for the listed interfaces. Each listed descriptor must be a whole
// interface descriptor inside the configuration; otherwise, for an empty list, for a request
// too large for the URB's 16-bit length, or when memory runs out, the result is NULL and the
// list's Interface pointers are left as they were. IRQL <= DISPATCH_LEVEL.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    if (!ConfigurationDescriptor || !InterfaceList)
        return nullptr;
    const UCHAR* begin = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    const UCHAR* end = ConfigurationEnd(ConfigurationDescriptor);
    if (!end || (SIZE_T)(end - begin) < kConfigurationHeaderSize)
        return nullptr;

    SIZE_T size = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG count = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; ++entry, ++count)
    {
        const UCHAR* p = reinterpret_cast<const UCHAR*>(entry->InterfaceDescriptor);
        if (p < begin + kConfigurationHeaderSize || p >= end ||
            (SIZE_T)(end - p) < kInterfaceDescriptorSize || p[1] != USB_INTERFACE_DESCRIPTOR_TYPE ||
            p[0] < kInterfaceDescriptorSize)
            return nullptr;
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    }
    if (count == 0 || size > MAXUSHORT)
        return nullptr;

    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kSelectRequestTag));
    if (!urb)
        return nullptr;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; ++entry)
    {
        const USB_INTERFACE_DESCRIPTOR* descriptor = entry->InterfaceDescriptor;
        info->Length = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
        info->NumberOfPipes = descriptor->bNumEndpoints;
        for (ULONG i = 0; i < descriptor->bNumEndpoints; ++i)
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        entry->Interface = info;
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    }
    return urb;
}

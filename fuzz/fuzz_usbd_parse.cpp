// Fuzzes the USB client library on configuration descriptors as a device might deliver them:
// USBD_ParseDescriptors, USBD_ParseConfigurationDescriptor(Ex) and
// USBD_CreateConfigurationRequestEx. The input is the descriptor set.
//
// It runs twice: from a pool block of exactly the input's size (where the library also bounds
// its walk by the block, so wTotalLength may lie), and from a host buffer of exactly
// wTotalLength bytes (where the address sanitizer sees any read past it). Held besides not
// crashing: every descriptor returned lies whole inside the bytes the caller vouched for, has the
// type and the fields asked for, and the selection URB describes exactly the interfaces listed.
#include <wdm.h>
#include <usbdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"

namespace {

constexpr ULONG kTag = sim::pool::MakeTag("FzUd");
constexpr LONG kAny = -1;
constexpr size_t kTotalLengthEnd = 4; // wTotalLength is bytes 2-3 of the header
// Interfaces put into one selection request (the rest of a long descriptor set is left out).
constexpr size_t kMaxListed = 32;
// Descriptor types walked with USBD_ParseDescriptors: any, configuration, interface, endpoint,
// CDC class-specific interface.
constexpr LONG kWalkedTypes[] = {kAny, USB_CONFIGURATION_DESCRIPTOR_TYPE, USB_INTERFACE_DESCRIPTOR_TYPE,
                                 USB_ENDPOINT_DESCRIPTOR_TYPE, 0x24};

const UCHAR* g_input;
size_t g_inputSize;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_usbd_parse: %s\nbytes:", what);
    for (size_t i = 0; i < g_inputSize; ++i)
        std::fprintf(stderr, " %02x", g_input[i]);
    std::fprintf(stderr, "\n");
    std::abort();
}

// Whether the whole descriptor at d lies in [begin, end).
bool Inside(const void* d, const UCHAR* begin, const UCHAR* end)
{
    const UCHAR* p = static_cast<const UCHAR*>(d);
    return p >= begin && p < end && end - p >= 2 && p[0] >= 2 && end - p >= p[0];
}

void WalkDescriptors(UCHAR* buffer, size_t size)
{
    for (LONG type : kWalkedTypes)
    {
        PVOID at = buffer;
        while (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(buffer, (ULONG)size, at, type))
        {
            if (!Inside(d, buffer, buffer + size))
                Fail("USBD_ParseDescriptors returned a descriptor outside the buffer");
            if (type != kAny && d->bDescriptorType != type)
                Fail("USBD_ParseDescriptors returned a descriptor of another type");
            at = reinterpret_cast<PUCHAR>(d) + d->bLength;
        }
    }
}

// Walks every interface, checks the lookups by criteria, and builds the selection request.
void WalkConfiguration(PUSB_CONFIGURATION_DESCRIPTOR config, const UCHAR* end)
{
    const UCHAR* begin = reinterpret_cast<const UCHAR*>(config);
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    PVOID at = config;
    while (PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(config, at, kAny, kAny, kAny, kAny, kAny))
    {
        if (!Inside(i, begin, end) || i->bLength < sizeof(USB_INTERFACE_DESCRIPTOR) ||
            i->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE)
            Fail("USBD_ParseConfigurationDescriptorEx returned something that is not a whole interface");
        if (list.size() < kMaxListed && reinterpret_cast<const UCHAR*>(i) >= begin + sizeof(USB_CONFIGURATION_DESCRIPTOR))
            list.push_back({i, nullptr});
        at = reinterpret_cast<PUCHAR>(i) + i->bLength;
    }

    for (const USBD_INTERFACE_LIST_ENTRY& entry : list)
    {
        const USB_INTERFACE_DESCRIPTOR* wanted = entry.InterfaceDescriptor;
        PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
            config, config, wanted->bInterfaceNumber, wanted->bAlternateSetting, wanted->bInterfaceClass,
            wanted->bInterfaceSubClass, wanted->bInterfaceProtocol);
        if (!found || found > wanted || found->bInterfaceNumber != wanted->bInterfaceNumber ||
            found->bAlternateSetting != wanted->bAlternateSetting || found->bInterfaceClass != wanted->bInterfaceClass)
            Fail("a lookup by criteria misses an interface the walk found");
        PUSB_INTERFACE_DESCRIPTOR older =
            USBD_ParseConfigurationDescriptor(config, wanted->bInterfaceNumber, wanted->bAlternateSetting);
        if (!older || older > found || older->bInterfaceNumber != wanted->bInterfaceNumber)
            Fail("USBD_ParseConfigurationDescriptor misses an interface the walk found");
    }

    SIZE_T expected = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    for (const USBD_INTERFACE_LIST_ENTRY& entry : list)
        expected += GET_USBD_INTERFACE_SIZE(entry.InterfaceDescriptor->bNumEndpoints);
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
    list.pop_back();
    if (!urb)
    {
        // Only an empty list or a request too large for the URB's 16-bit length is refused (the
        // pool does not run out here).
        if (!list.empty() && expected <= MAXUSHORT)
            Fail("a selection request for whole interfaces was refused");
        for (const USBD_INTERFACE_LIST_ENTRY& entry : list)
            if (entry.Interface)
                Fail("a refused selection request still filled in the list");
        return;
    }
    if (list.empty())
        Fail("a selection request for no interfaces");
    if (urb->UrbHeader.Function != URB_FUNCTION_SELECT_CONFIGURATION || urb->UrbHeader.Length != expected ||
        urb->UrbSelectConfiguration.ConfigurationDescriptor != config)
        Fail("the selection URB's header is wrong");
    const UCHAR* urbBegin = reinterpret_cast<const UCHAR*>(urb);
    const UCHAR* urbEnd = urbBegin + expected;
    for (const USBD_INTERFACE_LIST_ENTRY& entry : list)
    {
        const USBD_INTERFACE_INFORMATION* info = entry.Interface;
        const UCHAR* p = reinterpret_cast<const UCHAR*>(info);
        if (!info || p < urbBegin || p + GET_USBD_INTERFACE_SIZE(0) > urbEnd || p + info->Length > urbEnd)
            Fail("a list entry points outside the selection URB");
        const USB_INTERFACE_DESCRIPTOR* d = entry.InterfaceDescriptor;
        if (info->Length != GET_USBD_INTERFACE_SIZE(d->bNumEndpoints) || info->InterfaceNumber != d->bInterfaceNumber ||
            info->AlternateSetting != d->bAlternateSetting || info->NumberOfPipes != d->bNumEndpoints)
            Fail("an interface record disagrees with its descriptor");
        for (ULONG k = 0; k < info->NumberOfPipes; ++k)
            if (info->Pipes[k].MaximumTransferSize != USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE)
                Fail("a pipe without its maximum transfer size");
    }
    ExFreePool(urb);
}

void FromPool(const uint8_t* data, size_t size)
{
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
    if (!block)
        return;
    std::memcpy(block, data, size);
    WalkDescriptors(block, size);
    // The walk may rely on wTotalLength only as far as the block reaches.
    const UCHAR* end = block + size;
    if (size >= kTotalLengthEnd)
        end = block + std::min<size_t>(size, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block)->wTotalLength);
    WalkConfiguration(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block), end);
    ExFreePoolWithTag(block, kTag);
}

void FromHost(const uint8_t* data, size_t size)
{
    if (size < kTotalLengthEnd)
        return;
    const size_t total = size_t(data[2]) | size_t(data[3]) << 8;
    const size_t length = std::max(total, kTotalLengthEnd);
    if (length > size)
        return; // the caller vouches for wTotalLength bytes: a shorter buffer breaks the contract
    std::vector<UCHAR> buffer(data, data + length);
    WalkDescriptors(buffer.data(), buffer.size());
    WalkConfiguration(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer.data()), buffer.data() + total);
}

} // namespace

// One machine for the whole run, booted on the fuzzing thread. It is never torn down: the process
// simply ends (the global keeps it reachable for the leak checker).
static sim::Kernel* g_kernel;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    g_input = data;
    g_inputSize = size;
    FromPool(data, size);
    FromHost(data, size);
    return 0;
}

// Configuration descriptors as the device returns them, through the filter's rewrite routine.
// Input: byte 0 the mux switch (bits 0-1; bits 5-7 all set: the trace output on, its hex dumps
// formatted, for answers up to 1 KiB), 1 the first data interface, 2 and 3 the data and mux
// interface counts, 4-5 the size of the request buffer, 6-7 how many bytes the device answered,
// then the device's bytes. The request buffer is exactly its size, so a write past it is caught.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_machine.h"
#include "filter/flt.h"
#include "sim/kernel/kernel.h"
#include "sim/trace/trace.h"
#include "vttrace.h"

namespace
{

sim::Kernel* g_kernel = nullptr;
int g_tracingIdentity = 0;
constexpr uint8_t kDumpFlags = 0xE0; // byte 0's bits that, all set, turn the trace output on
// The longest answer whose dumps are formatted: 64 lines, so every line form (full, partial, the
// blank after each 64 bytes, four-digit offsets) shows. A dump costs in proportion to its bytes,
// and longer ones reach nothing more in the dump routines (the number formatting below them is
// untraced); at 12 KiB the dumps were most of the run.
constexpr ULONG kDumpedMost = 1024;
// Room for the largest request buffer (its size is 16 bits), made once: a buffer of up to 64 KiB
// made and zeroed for every input, then quarantined by the sanitizer, cost more than the rewrite.
constexpr size_t kRoom = 0xFFFF;
UCHAR* g_room = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    // The hex dumps of the rewrite are formatted too (the messages go nowhere), for some inputs.
    WppInitTracing(&g_tracingIdentity, nullptr);
    g_room = new UCHAR[kRoom];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kHeader = 8;
    if (size < kHeader)
        return 0;
    auto extension = std::make_unique<FilterDeviceExtension>();
    KeInitializeSpinLock(&extension->QueueLock);
    strcpy(extension->TraceName, "fuzz0");
    extension->TraceSwitch = 1;
    extension->MuxEnable = data[0] & 3;
    extension->StartIf = data[1];
    extension->NumIf = data[2] & 0x1F;
    extension->NumMuxIf = data[3] & 0x1F;
    FLT_LimitMuxSettings(extension.get());

    ULONG capacity = (ULONG)(data[4] | data[5] << 8);
    ULONG answered = (ULONG)(data[6] | data[7] << 8);
    size_t available = size - kHeader;
    if (answered > capacity)
        answered = capacity;
    if (answered > available)
        answered = (ULONG)available;
    // The rewrite's hex dumps are formatted for one input in eight, of answers up to
    // kDumpedMost bytes: formatting every dump of descriptors up to 64 KiB long was most of the
    // run.
    if ((data[0] & kDumpFlags) == kDumpFlags && answered <= kDumpedMost)
        sim::trace::EnableProvider(kVtTraceFilter, TRACE_LEVEL_RESERVED6);
    else
        sim::trace::DisableProvider();
    // The request buffer is the front of the room, the rest unaddressable while the rewrite runs.
    UCHAR* const buffer = g_room;
    std::memset(buffer, 0, capacity);
    if (answered != 0)
        memcpy(buffer, data + kHeader, answered);
    ASAN_POISON_MEMORY_REGION(buffer + capacity, kRoom - capacity);

    ULONG length = answered;
    NTSTATUS status = FLT_RewriteConfigDescriptor(extension.get(), buffer, capacity, &length);
    ASAN_UNPOISON_MEMORY_REGION(buffer + capacity, kRoom - capacity);
    // What the composite driver is told never lies about the buffer.
    if (length > capacity)
        __builtin_trap();
    if (NT_SUCCESS(status) && length != answered)
    {
        USHORT total;
        memcpy(&total, buffer + 2, sizeof(total));
        if (length != total || length != answered + 9 * extension->AddedCount)
            __builtin_trap();
    }
    return 0;
}

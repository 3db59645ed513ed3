// Fuzzes the decoding of one interrupt-pipe transfer, as the interrupt thread hands it over: any
// length, any bytes. The transfer is the input itself, so a read past its end is caught.
//
// Held besides not crashing: one transfer announces at most one response (the device's own
// counter, as the device is not bound to the event table, rises by 0 or 1) and nothing is left
// allocated.
#include <wdm.h>

#include <cstdio>
#include <cstdlib>

#include "../common/vtcommon.h"
#include "fuzz/fuzz_machine.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "tests/ndis/usb/raw_usb_device.h"

namespace {

sim::Kernel* g_kernel;
PDRIVER_OBJECT g_network;
rawusb::RawDevice* g_raw;
PDEVICE_OBJECT g_transport;
MiniportAdapter* g_adapter;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_interrupt_notification: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_network = sim::io::CreateDriverObject(u"fuzzint", nullptr);
    MPMAIN_DetectNdisVersion();
    MPMAIN_InitDriverGlobals();
    g_Mp.DriverObject = g_network;
    g_raw = new rawusb::RawDevice(rawusb::Descriptors{});
    g_transport = g_raw->NewTransport();
    if (g_transport == nullptr)
        Fail("no transport device");
    g_adapter = new MiniportAdapter{};
    UsbExtension(g_transport)->Adapter = g_adapter;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TransportDeviceExtension& ext = *UsbExtension(g_transport);
    ext.DefaultResponseCounter = 0;
    // An uplink rate of 0 waits 10 s for a write thread there is none of: machine time only.
    const ULONG64 before = sim::pool::OutstandingByTag(kUsbPoolTag).blocks;
    USBINT_ProcessNotification(&ext, size > 0 ? data : nullptr, (ULONG)size);
    if (ext.DefaultResponseCounter != 0 && ext.DefaultResponseCounter != 1)
        Fail("one transfer announced more than one response");
    if (sim::pool::OutstandingByTag(kUsbPoolTag).blocks != before)
        Fail("the decoding left pool blocks behind");
    return 0;
}

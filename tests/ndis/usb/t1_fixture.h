// A machine for the transport device's tests: a USB bus with one modem, a small stand-in
// miniport (service "sorvwwan") that records its NDIS adapter and can build its transport device,
// and a stand-in composite filter ("t1flt") below NDIS that answers the parent-name and
// mux-information requests as the test says. The transport device is built on the test's own
// thread, so a test drives the routines directly and looks at the modem, the registry and the pool.
#pragma once

#include <gtest/gtest.h>

#include <ndis.h>
#include <wdm.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ndis/usb/usbdev.h"
#include "sim/kernel/pnp.h"
#include "sim/kernel/registry.h"
#include "sim/machine/machine.h"
#include "sim/modem/modem.h"
#include "sim/usb/usbbus.h"

namespace t1test {

inline constexpr std::u16string_view kMiniportService = u"sorvwwan";
inline constexpr std::u16string_view kFilterService = u"t1flt";

// What the stand-in filter answers.
struct MuxAnswer {
    UCHAR base = 0xFF; // 0xFF: the interface asked about is its own base
    ULONG flag = 1;
    ULONG64 key = 0x5E0A0410;
};
struct FilterConfig {
    std::u16string parentName = u"Sorv Mobile Broadband Composite";
    std::optional<MuxAnswer> mux; // none: the request is refused
};

// Shared with the test drivers, which run on the machine's threads.
struct World {
    FilterConfig filter;
    std::atomic<ULONG> muxQueries{0};
    std::atomic<ULONG> parentQueries{0};
    std::vector<UCHAR> muxInterfacesAsked;
    MiniportAdapter* adapter = nullptr; // the stand-in miniport's adapter, while it lives
    ULONG qosLevel = 0;
};
World& TheWorld();

// A single-function modem: a network function of the given shape as interface 0, with the vendor
// MDLM descriptors, on the built-in modem's identity and services.
sim::modem::Profile NetworkProfile(sim::modem::FunctionShape shape = sim::modem::FunctionShape::Vendor);

sim::registry::Value Dword(std::u16string_view name, ULONG value);
sim::registry::Value String(std::u16string_view name, std::u16string_view text);

class TransportMachine {
public:
    explicit TransportMachine(sim::usb::BusOptions options = WithoutComposite());
    ~TransportMachine();
    TransportMachine(const TransportMachine&) = delete;
    TransportMachine& operator=(const TransportMachine&) = delete;

    static sim::usb::BusOptions WithoutComposite();

    // Plugs the modem with the stand-in drivers installed for it; the values go into the device's
    // driver key. Waits until the stand-in miniport has its adapter.
    void Plug(sim::modem::Profile profile, std::vector<sim::registry::Value> driverKey = {},
              sim::usb::PlugOptions options = {});

    // USBMAIN_InitTransportLayer for the adapter, on this thread.
    PDEVICE_OBJECT Start(const char* label = "vnet0001");
    // Close and delete.
    void Stop(PDEVICE_OBJECT device);

    // A transport device created and constructed, then started with USBCFG_ConfigureDevice: the
    // start's own status. Delete it with USBMAIN_DeleteTransportDevice.
    struct Configured {
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
    };
    Configured Configure();

    MiniportAdapter* adapter() const { return TheWorld().adapter; }
    sim::modem::UsbDevice& usb();
    sim::usb::UsbBus& bus() { return *bus_; }
    sim::Machine& machine() { return *machine_; }
    sim::usb::Port port() const { return port_; }
    std::u16string DriverKey() const;
    std::optional<sim::registry::Value> DriverValue(std::u16string_view name) const;

private:
    std::unique_ptr<sim::Machine> machine_;
    sim::usb::UsbBus* bus_ = nullptr;
    sim::usb::Port port_ = 0;
};

// The extension of a transport device.
inline TransportDeviceExtension& Ext(PDEVICE_OBJECT device) { return *UsbExtension(device); }

// UTF-16LE bytes of text, no terminator.
std::vector<UCHAR> Utf16(std::u16string_view text);

} // namespace t1test

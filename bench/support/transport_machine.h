// A machine for the transport device's benchmarks: a USB bus with one single-function modem and a
// small stand-in miniport (service "sorvwwan") that only records its NDIS adapter, so that the
// benchmark builds the transport device on its own thread and drives it directly, with nothing
// else of the miniport sending to the device. No test framework here: a setup step that fails
// throws std::runtime_error, which the benchmark reports as a skipped run.
#pragma once

#include <ndis.h>
#include <wdm.h>

#include <memory>

#include "ndis/usb/usbdev.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/modem/modem.h"
#include "sim/usb/usbbus.h"

namespace bench {

// The built-in modem's identity and services on one network function (interface 0, the vendor
// shape with its MDLM descriptors).
sim::modem::Profile NetworkFunctionProfile();

class TransportMachine {
public:
    // Boots the machine (the calling thread becomes one of its threads) with the stand-in
    // miniport known to it, and a USB bus without the composite parent.
    explicit TransportMachine(const sim::KernelConfig& kernel = {});
    // Stops a device still started, then shuts the machine down (the verifier's checks run).
    ~TransportMachine();
    TransportMachine(const TransportMachine&) = delete;
    TransportMachine& operator=(const TransportMachine&) = delete;

    // Plugs the modem with the stand-in installed for it and returns once the stand-in has its
    // adapter.
    void Plug(sim::modem::Profile profile = NetworkFunctionProfile());
    // The transport device created, started and opened for the adapter, as the miniport's
    // initialisation does (USBMAIN_InitTransportLayer), on this thread.
    PDEVICE_OBJECT Start(const char* label = "vnet0001");
    // Closes and deletes a device from Start.
    void Stop(PDEVICE_OBJECT device);

    MiniportAdapter* adapter() const;
    sim::modem::UsbDevice& usb();
    sim::Machine& machine() { return *machine_; }

private:
    std::unique_ptr<sim::Machine> machine_;
    sim::usb::UsbBus* bus_ = nullptr;
    sim::usb::Port port_ = 0;
    PDEVICE_OBJECT started_ = nullptr;
};

} // namespace bench

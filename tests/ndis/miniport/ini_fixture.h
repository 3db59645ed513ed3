// A whole machine for the adapter's start-up: the USB bus with a modem model, the composite parent
// with the composite filter below it, and the network driver installed for the modem's network
// function, so NDIS initialises a real adapter on a real transport device and its RPX bring-up
// runs against the modem's RPX engine.
#pragma once

#include <gtest/gtest.h>
#include <ndis.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ndis/miniport/mpadapter.h"
#include "sim/kernel/registry.h"
#include "sim/machine/machine.h"
#include "sim/modem/modem.h"
#include "sim/modem/profile.h"
#include "sim/ndis/seat.h"
#include "sim/usb/usbbus.h"
#include "support/handled.h"

namespace initest
{

constexpr char16_t kNetworkService[] = u"sorvwwan";
constexpr char16_t kFilterService[] = u"sorvfilter";
// Packet data, device management, network access, short messages, SIM card.
constexpr uint8_t kAdapterServices[] = {0x01, 0x02, 0x03, 0x05, 0x0B};

struct MachineSetup
{
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    std::vector<sim::registry::Value> driverKey; // keywords of the network function's driver key
    ULONG osMajor = 6, osMinor = 1;              // 6.1: NDIS 6.20
    std::function<void()> beforePlug;            // runs once the drivers are loaded
    std::function<void(sim::modem::Modem&)> arrangeModem; // scripts the modem before it is plugged
    std::optional<std::u16string> friendlyName;  // of the network function
    std::optional<std::u16string> description;   // of the network function; empty: none
    std::vector<sim::registry::Value> compositeKey; // the composite device's driver key (filter settings)
    std::vector<std::u16string> moreFunctions;      // further functions the network driver serves ("MI_80")
};

// One request the modem received, flattened for comparisons.
struct Seen
{
    uint8_t service = 0;
    uint16_t message = 0;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& seen);

class InitTest : public ::testing::Test
{
  protected:
    ~InitTest() override;

    // Builds the machine and plugs the modem; returns the seat's adapter once NDIS has finished
    // initialising it (running, or failed), nullptr when it never got there.
    sim::ndis::Adapter* Start(MachineSetup setup = {});

    // Shuts the machine down (its unload checks run) so that another can start.
    void Stop();

    MiniportAdapter* Miniport() const;
    // Waits until NDIS has finished initialising `count` adapters; all of them, oldest first.
    std::vector<MiniportAdapter*> WaitForMiniports(size_t count);
    sim::modem::Modem& Modem() { return bus_->ModemOf(port_); }
    // Every request the modem received, in order.
    std::vector<Seen> Requests();
    // The requests after the first `skip`.
    std::vector<Seen> RequestsFrom(size_t skip);
    size_t RequestCount() { return Modem().rpx().RequestLog().size(); }
    // Waits (simulated time, up to 5 s) until the modem has received `count` requests of a kind:
    // what the pump sends from its queue arrives after initialisation returned.
    bool WaitForRequests(Seen which, size_t count);

    std::unique_ptr<sim::Machine> machine_;
    sim::usb::UsbBus* bus_ = nullptr;
    sim::usb::Port port_ = 0;
    sim::ndis::Adapter* adapter_ = nullptr;
};

sim::registry::Value Dword(std::u16string_view name, ULONG value);

} // namespace initest

namespace initest
{

// The u32 value of a TLV of the n-th (0-based) request of service/message in the modem's log;
// nothing when there is no such request or TLV.
std::optional<uint32_t> RequestTlv32(const std::vector<sim::modem::rpx::LoggedRequest>& log, uint8_t service,
                                     uint16_t message, size_t nth, uint8_t tlv);
// How many requests of service/message the log holds.
size_t CountOf(const std::vector<Seen>& seen, Seen which);

// Runs body on a machine thread and waits for it.
void OnMachineThread(std::function<void()> body);
// Blocks the calling machine thread for a simulated time (100 ns units).
void SleepFor(LONGLONG units);

} // namespace initest

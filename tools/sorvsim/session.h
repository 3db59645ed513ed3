// One mobile-broadband session on a simulated machine, as a user's system runs it: boot, load the
// filter and the network driver, plug the modem in, let the adapter initialise, ask the questions
// the mobile-broadband service asks first (capabilities, ready state, radio; the SIM's PIN1 when
// it asks for it), register, connect, check the addresses, routes and DNS servers the driver set
// for every family the network granted, exchange echo traffic of each with the modem's network
// (sim::modem::Network), disconnect, unplug, and shut the machine down with the verifier watching.
//
// Every step reports a line of the timeline as it ends (simulated time, step, what happened);
// the first step that fails ends the session and names itself in the result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/modem/profile.h"

namespace sim::ndis
{
struct Adapter;
}
namespace sim::modem
{
class Modem;
}

namespace sorvsim
{

// What a workload run while the session is connected gets (see Options::whileConnected).
struct Connected
{
    sim::ndis::Adapter* adapter = nullptr; // the seat's adapter (sim/ndis/seat.h)
    sim::modem::Modem* modem = nullptr;    // its network runs (sim::modem::Network)
    size_t networkFunction = 0;            // the profile's function the session runs on
    uint8_t source[4] = {};                // the adapter's IPv4 address
    uint8_t gateway[4] = {};               // its default gateway
};

// How the modem resets in the middle of a session (Options::resetMidSession).
enum class ResetMode
{
    None,
    // The firmware restarts its RPX side and stays on the bus (sim::modem::Modem::Reset): its
    // sessions and client ids are forgotten and its control service sends indication 0x27.
    Firmware,
    // The modem drops off the bus (surprise removal) and a new one of the same profile is
    // attached after Options::replugDelay.
    Replug,
};
const char* ResetModeName(ResetMode mode); // "none", "firmware", "replug"

// The IP families the modem's network grants a connect (Options::ipType). The driver asks for
// every family it can (IPv4 on its own client, then IPv6 on its second data-session client on
// packet data 1.9 or later); the network refuses the others' starts with call failed.
enum class IpType
{
    IPv4,
    IPv6,
    Dual,
};
const char* IpTypeName(IpType type); // "ipv4", "ipv6", "dual"

struct Options
{
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    std::string registrySeed;  // .reg text applied at boot
    // DWORD values of the network adapter's NDIS configuration (its driver key), as an installer
    // writes them: VTDriverEnableMBIM, VTMPEnableRMUXV1, ...
    std::vector<std::pair<std::u16string, unsigned long>> adapterSettings;
    unsigned long traceFlags = 0;   // driver trace flags; 0: no trace (else the adapter's trace switch is on)
    unsigned char traceLevel = 0;   // highest level printed
    FILE* traceOut = nullptr;       // where trace lines go (stderr when null and flags are set)
    std::string capturePath;        // USB traffic capture (pcap) of the whole session; empty: none
    bool realTime = false;          // the machine's clock follows the host's
    // When the SIM asks for PIN1, the session enters it as the user would: pin, or the profile's
    // PIN1 when pin is empty. enterPin false: the session stops at "ready" with the PIN required.
    bool enterPin = true;
    std::string pin;
    std::string accessString = "internet";
    // What the network grants the connect; addresses and traffic then run on each granted family,
    // and the driver must have configured none of a family it was not granted.
    IpType ipType = IpType::IPv4;
    // Adapters on the network function's mux interfaces besides its own (the profile's function
    // must serve that many): the filter's mux settings are installed, and every sibling must come
    // up, answer its device capabilities, and go away cleanly with the modem. The session runs on
    // the first adapter.
    unsigned muxSiblings = 0;
    // Run after the echo traffic while connected, as step "workload" (benchmarks drive the data
    // path through it); text goes into the timeline, false fails the step.
    std::function<bool(const Connected&, std::string& text)> whileConnected;
    unsigned echoCount = 4;         // echo requests sent to the modem's network, per family
    size_t echoPayload = 56;        // bytes of echo data in each
    // After the first traffic (and the workload), the modem resets, as step "reset": the driver
    // must take the session down (Firmware: the context reported deactivated, the link down, its
    // addresses and routes removed; Replug: the adapter halted with none left), then bring RPX up
    // again (Replug: on a new adapter) holding as many client ids of each service at the modem
    // as before, no more. Then "reconnect" (ready, radio, registration when there is none,
    // connect), "addresses" and "traffic" run again before the disconnect.
    // After the traffic: step "signal" asks for the signal strength; steps "sms send" and "sms
    // receive" ask for the short-message configuration, send smsText to smsRecipient (the
    // network decodes the PDU), then the network delivers smsReply from smsRecipient to the
    // subscriber, and the session reads it by the index the driver announced and decodes it.
    bool shortMessages = true;
    std::string smsRecipient = "+15550001234";
    std::string smsText = "Hello from sorvsim";
    std::string smsReply = "Got it, thanks";
    ResetMode resetMidSession = ResetMode::None;
    // Host folder that receives the Rx and Tx traffic log files of the session (empty: none): the
    // driver writes them into the machine's folder \??\C:\SorvLogs (VTDriverLoggingDirectory, bit
    // 31 of VTDriverConfig), and step "logs" copies them out before the machine goes down.
    std::string logFolder;
    // Step "client": a user-mode RPX client of the device-management service through the adapter's
    // control device writes a raw model query and reads its answer back, as a program does.
    bool clientExchange = false;
    int64_t replugDelay = 20000000; // Replug: time off the bus, 100 ns units (2 s)
    // The serial ports, after the short messages: step "at port" opens atPort, writes atCommand
    // and a CR, reads the answer up to its result code and closes the port; step "gps" opens
    // gpsPort (the driver starts the receiver), reads nmeaSentences whole NMEA sentences and
    // closes it (the driver stops the receiver). A port is a COM name; empty: the port the
    // modem's AT-command (NMEA) function got. serialPorts false skips both steps.
    bool serialPorts = true;
    std::string atPort;
    std::string atCommand = "ATI";
    std::string gpsPort;
    unsigned nmeaSentences = 3;
    // Step "unplug" with the AT port (atPort) open and a read pending on it: the read must fail
    // when the modem goes, and the handle must close.
    bool unplugWithOpenPort = false;
};

// One line of the timeline.
struct Event
{
    int64_t time = 0;  // simulated time since boot, 100 ns units
    std::string step;
    bool ok = true;
    std::string text;
};

struct Totals
{
    uint64_t packetsUp = 0, bytesUp = 0;     // sent to the modem
    uint64_t packetsDown = 0, bytesDown = 0; // received from it
};

struct Result
{
    bool ok = false;
    std::string failedStep; // empty when every step passed
    std::vector<Event> timeline;
    Totals totals;
    size_t verifierViolations = 0;
};

using Observer = std::function<void(const Event&)>;

// Runs the session; observer sees each line as it is made (progress while the session runs).
Result Run(const Options& options, const Observer& observer = {});

// "  12.345678 s  step          text" (a failed step is marked).
std::string Format(const Event& event);

} // namespace sorvsim

// The AT port's command interpreter: bytes written to the port are gathered into command lines
// (ended by CR; LF is ignored, backspace takes back a character), echoed while echo is on, and
// every line that starts with "AT" is run and answered with information texts and a final result
// code, in the framing of the V setting ("\r\nOK\r\n" verbose, "0\r" numeric). Commands:
//   E0/E1 echo off/on, V0/V1 numeric/verbose results, Q0/Q1 results on/off, Z reset to the
//   power-on settings, I/I0 identity (manufacturer, model, revision);
//   +CGMI manufacturer, +CGMM model, +CGMR revision, +CGSN serial number (IMEI); +GMI, +GMM,
//   +GMR and +GSN likewise; "=?" on any of them answers OK.
// Commands chain ("ATE0V1", "AT+CGMI;+CGMM"); spaces are ignored; letters may be any case. An
// unknown command, a bad parameter or a line longer than kAtMaxLine answers ERROR (settings of the
// commands before it stay). Lines that do not start with "AT" are ignored, as a modem does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::modem
{

constexpr size_t kAtMaxLine = 512; // characters of one command line after "AT"

struct AtIdentity
{
    std::string manufacturer;
    std::string model;
    std::string revision;
    std::string serialNumber;
};

// One piece of what the port sends back: the echo of received characters (sent at once) or the
// answer to a command line (sent after the firmware's answer delay).
struct AtOutput
{
    bool answer = false;
    std::vector<uint8_t> bytes;
    bool operator==(const AtOutput&) const = default;
};

class AtInterpreter
{
  public:
    AtInterpreter(AtIdentity identity, bool echo);

    // Takes bytes the host wrote; appends what the port sends back, in order.
    void Feed(std::span<const uint8_t> bytes, std::vector<AtOutput>& out);

    bool echo() const { return echo_; }
    bool verbose() const { return verbose_; }
    bool quiet() const { return quiet_; }
    uint64_t lines() const { return lines_; }   // command lines run
    uint64_t errors() const { return errors_; } // lines answered ERROR

  private:
    // Runs one line without its "AT"; puts the whole answer (texts and result code) in answer_.
    void Run(std::string_view line);
    void AppendText(const std::string& text);
    void AppendResult(bool ok);

    const AtIdentity identity_;
    const bool powerOnEcho_;
    bool echo_;
    bool verbose_ = true;
    bool quiet_ = false;
    std::string line_;
    // Scratch of the line being run, kept between lines so that their room stays.
    std::string command_;
    std::string answer_;
    bool overflow_ = false;
    uint64_t lines_ = 0;
    uint64_t errors_ = 0;
};

} // namespace sim::modem

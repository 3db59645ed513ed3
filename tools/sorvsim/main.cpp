// sorvsim: runs one mobile-broadband session of the driver package on a simulated machine and
// prints its timeline. Exits 0 when every step passed, 1 when one failed (named on the last line),
// 2 on a bad command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/sorvsim/session.h"

namespace
{

// Goes to stdout with exit code 0 for --help, and to stderr after an unknown option or one whose
// value is missing; a value that is present but wrong gets a single line naming what was wanted.
// The defaults quoted here are plain text, so a change of a default in the options has to be
// repeated here.
const char kUsage[] =
    "usage: sorvsim [options]\n"
    "  --profile FILE       modem profile (text form); default: the built-in modem\n"
    "  --registry FILE      registry seed (.reg text) applied at boot\n"
    "  --trace FLAGS        print the drivers' trace lines whose flags share a bit with FLAGS\n"
    "                       (decimal or 0x hex)\n"
    "  --trace-level N      highest trace level printed (default 4, with --trace)\n"
    "  --capture FILE       write the session's USB traffic to FILE (pcap)\n"
    "  --log-dir DIR        the driver keeps Rx/Tx traffic log files; they are copied into DIR\n"
    "                       (made when missing) when the session ends\n"
    "  --client-exchange    a user-mode RPX client of the device-management service writes a raw\n"
    "                       model query through the adapter's control device and reads the\n"
    "                       answer back (step \"client\")\n"
    "  --real-time          run the machine's clock at the host's speed\n"
    "  --access-string APN  access point name of the connection (default \"internet\")\n"
    "  --ip-type TYPE       the families the modem's network grants the connect: ipv4 (default),\n"
    "                       ipv6 or dual\n"
    "  --echo N             echo requests sent on each connected family (default 4)\n"
    "  --echo-size N        bytes of echo data in each request (default 56)\n"
    "  --no-pin             do not enter the SIM's PIN1 when it is asked for (the session then\n"
    "                       stops at \"ready\"); by default the profile's PIN1 is entered\n"
    "  --setting NAME=N     a DWORD of the adapter's configuration, as an installer writes it\n"
    "                       (repeatable; e.g. VTDriverEnableMBIM=1)\n"
    "  --reset MODE         the modem resets after the first traffic, and the session must\n"
    "                       reconnect and pass traffic again: firmware (its RPX side restarts\n"
    "                       on the bus) or replug (it drops off the bus and comes back)\n"
    "  --sms-to NUMBER      the number the session's short message goes to, and the sender of\n"
    "                       the one the network then delivers (default +15550001234)\n"
    "  --sms-text TEXT      the text of the message sent (GSM 7-bit, at most 160 characters)\n"
    "  --sms-reply TEXT     the text of the message the network delivers\n"
    "  --no-sms             send and read no short message\n"
    "  --at-port COMn       the AT port the session's terminal opens (default: the port of the\n"
    "                       modem's AT-command function, COM3)\n"
    "  --at-command TEXT    the command written to it, a CR added (default ATI); its answer\n"
    "                       up to the result code is printed (step \"at port\")\n"
    "  --gps-port COMn      the port the NMEA sentences are read from (default: the port of the\n"
    "                       modem's NMEA function, COM5; step \"gps\")\n"
    "  --nmea N             whole NMEA sentences read from it (default 3, 1 to 100)\n"
    "  --no-serial          open no serial port (no steps \"at port\" and \"gps\")\n"
    "  --unplug-open-port   the AT port stays open with a read pending while the modem is\n"
    "                       unplugged: the read must fail and the handle close\n"
    "  --quiet              print only the summary\n"
    "  --help               this text\n";

// An echo request must fit one IPv6 packet.
constexpr unsigned long kMaxEchoSize = 65535 - 40 - 8;

// Returns false, with text untouched, when the file cannot be opened. An empty file counts as read
// and leaves text empty.
bool ReadFile(const std::string& path, std::string& text)
{
    // Binary mode hands the bytes on as they stand in the file, with no line-end translation on
    // the way to whoever parses them.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// Base 0 lets the prefix choose the radix: "16" gives 16, "0x10" gives 16 and "010" gives 8. The
// number must reach the end of the text, so "12x" is refused because parsing stops at the x.
bool Number(const std::string& text, unsigned long& value)
{
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    // The test for empty text is needed on its own: strtoul leaves end at the terminator there,
    // which looks like a fully parsed number.
    return !text.empty() && end != nullptr && *end == 0;
}

} // namespace

// Options are taken left to right, so a repeated one overrides its earlier value, except
// --setting, which adds up. The parsing errors return 2 before Run is called, so a bad command
// line starts no machine.
int main(int argc, char** argv)
{
    sorvsim::Options options;
    bool quiet = false;
    // Remembers an explicit --trace-level, so that the default applied after the loop does not
    // replace it, whichever of --trace and --trace-level came first.
    bool levelGiven = false;
    for (int i = 1; i < argc; ++i)
    {
        // A copy of the option's own name: value() moves i on to the next argument, and messages
        // printed after that must still name the option.
        const std::string arg = argv[i];
        // Takes the next argument as it stands, even one that begins with dashes, and steps i past
        // it so that the loop does not read it as an option. For "--echo 5" i ends on the 5 and
        // the loop's increment goes on from there. Each caller turns false into exit code 2.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
            {
                std::cerr << "sorvsim: " << arg << " needs a value\n" << kUsage;
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        unsigned long number = 0;
        if (arg == "--help" || arg == "-h")
        {
            std::cout << kUsage;
            return 0;
        }
        else if (arg == "--profile")
        {
            if (!value(text))
                return 2;
            std::string error;
            auto profile = sim::modem::LoadProfileFile(text, &error);
            if (!profile)
            {
                std::cerr << "sorvsim: " << text << ": " << error << "\n";
                return 2;
            }
            options.profile = *profile;
        }
        else if (arg == "--registry")
        {
            if (!value(text))
                return 2;
            // The seed is read during parsing, so an unreadable file ends the program here and not
            // in the middle of the boot.
            if (!ReadFile(text, options.registrySeed))
            {
                std::cerr << "sorvsim: cannot read " << text << "\n";
                return 2;
            }
        }
        else if (arg == "--trace" || arg == "--trace-level" || arg == "--echo" || arg == "--echo-size")
        {
            // These four options share one numeric parse; what differs is the range check and the
            // field each one fills.
            if (!value(text))
                return 2;
            if (!Number(text, number))
            {
                std::cerr << "sorvsim: " << arg << ": not a number: " << text << "\n";
                return 2;
            }
            if (arg == "--trace")
                options.traceFlags = number;
            else if (arg == "--trace-level")
            {
                // Clamped before the narrowing cast: 300 becomes 255, whereas a bare cast would
                // turn 256 into level 0.
                options.traceLevel = (unsigned char)(number > 255 ? 255 : number);
                levelGiven = true;
            }
            else if (arg == "--echo")
                options.echoCount = (unsigned)number;
            else if (number > kMaxEchoSize)
            {
                // The limit works out at 65487 bytes: that many are accepted and 65488 are
                // refused. The IPv4 header is 20 bytes shorter than the IPv6 one, so the same
                // limit serves both families.
                std::cerr << "sorvsim: --echo-size: at most " << kMaxEchoSize << " bytes\n";
                return 2;
            }
            else
                options.echoPayload = number;
        }
        else if (arg == "--setting")
        {
            if (!value(text))
                return 2;
            // The split is at the first '=', so "VTDriverEnableMBIM=1" gives that name and the
            // number 1.
            const size_t equals = text.find('=');
            std::u16string name;
            // The loop copies nothing when there is no '=', which leaves the name empty. Going
            // through unsigned char keeps a byte of 0x80 or more from being sign-extended into a
            // different UTF-16 unit.
            for (size_t k = 0; k < equals && equals != std::string::npos; ++k)
                name.push_back(char16_t((unsigned char)text[k]));
            // The order of the tests matters: without an '=', equals + 1 would wrap to 0 and the
            // whole text would be parsed as the number. The last test keeps the value within a
            // DWORD where unsigned long has 64 bits.
            if (equals == std::string::npos || name.empty() || !Number(text.substr(equals + 1), number) ||
                number > 0xFFFFFFFFul)
            {
                std::cerr << "sorvsim: --setting: want NAME=NUMBER, got " << text << "\n";
                return 2;
            }
            // Appended, so the settings keep their command-line order, and a name given twice is
            // passed on twice.
            options.adapterSettings.emplace_back(name, number);
        }
        else if (arg == "--reset")
        {
            if (!value(text))
                return 2;
            // Compared with the names the session prints in its timeline, so option and output
            // share one spelling. "none" is not accepted: leaving the option out means that.
            if (text == sorvsim::ResetModeName(sorvsim::ResetMode::Firmware))
                options.resetMidSession = sorvsim::ResetMode::Firmware;
            else if (text == sorvsim::ResetModeName(sorvsim::ResetMode::Replug))
                options.resetMidSession = sorvsim::ResetMode::Replug;
            else
            {
                std::cerr << "sorvsim: --reset: want firmware or replug, got " << text << "\n";
                return 2;
            }
        }
        else if (arg == "--ip-type")
        {
            if (!value(text))
                return 2;
            bool known = false;
            for (sorvsim::IpType type : {sorvsim::IpType::IPv4, sorvsim::IpType::IPv6, sorvsim::IpType::Dual})
                if (text == sorvsim::IpTypeName(type))
                {
                    options.ipType = type;
                    known = true;
                }
            if (!known)
            {
                std::cerr << "sorvsim: --ip-type: want ipv4, ipv6 or dual, got " << text << "\n";
                return 2;
            }
        }
        else if (arg == "--no-pin")
            options.enterPin = false;
        else if (arg == "--no-sms")
            options.shortMessages = false;
        else if (arg == "--sms-to" || arg == "--sms-text" || arg == "--sms-reply")
        {
            // Refers straight to the option's field, so the value is stored before it is checked;
            // a bad one ends the program below and the stored text is not used.
            std::string& field = arg == "--sms-to"     ? options.smsRecipient
                                 : arg == "--sms-text" ? options.smsText
                                                       : options.smsReply;
            if (!value(field))
                return 2;
            // This flag hides the outer numeric variable of the same name inside the branch. A
            // leading '+' counts towards the 20 characters. 160 characters of the 7-bit alphabet
            // are 1120 bits, the 140 octets one short message holds.
            const bool number = arg == "--sms-to";
            const size_t limit = number ? 20 : 160;
            bool valid = !field.empty() && field.size() <= limit;
            // Message texts skip this loop because number is false for them. In a number, '+' is
            // accepted at index 0 and refused anywhere later.
            for (size_t i = 0; valid && number && i < field.size(); ++i)
                valid = (field[i] >= '0' && field[i] <= '9') || (i == 0 && field[i] == '+');
            if (!valid)
            {
                std::cerr << "sorvsim: " << arg << ": want " << (number ? "a number of up to 20 digits" : "1 to 160 characters")
                          << ", got \"" << field << "\"\n";
                return 2;
            }
        }
        else if (arg == "--at-port" || arg == "--gps-port")
        {
            std::string& field = arg == "--at-port" ? options.atPort : options.gpsPort;
            if (!value(field))
                return 2;
            // A COM name: the session opens \\.\<name>, so nothing but the name may follow.
            bool valid = field.size() > 3 && field.size() <= 6 && field.compare(0, 3, "COM") == 0;
            // Starts behind the "COM" prefix. The length test before it asks for one to three
            // digits, so COM3 and COM999 pass while "COM", "com3" and "COM1000" do not.
            for (size_t k = 3; valid && k < field.size(); ++k)
                valid = field[k] >= '0' && field[k] <= '9';
            if (!valid)
            {
                std::cerr << "sorvsim: " << arg << ": want COM and a number, got \"" << field << "\"\n";
                return 2;
            }
        }
        else if (arg == "--at-command")
        {
            if (!value(options.atCommand))
                return 2;
            bool valid = options.atCommand.size() >= 2 && options.atCommand.size() <= 512;
            // The range ' ' to '~' shuts out control characters, a CR among them, so the text
            // stays one command line when the session adds its own CR. A byte of 0x80 or more
            // fails one of the two tests whether char is signed or not.
            for (char c : options.atCommand)
                valid = valid && c >= ' ' && c <= '~';
            if (!valid)
            {
                std::cerr << "sorvsim: --at-command: want 2 to 512 printable characters, got \"" << options.atCommand
                          << "\"\n";
                return 2;
            }
        }
        else if (arg == "--nmea")
        {
            if (!value(text))
                return 2;
            // The range is tested once the parse has succeeded, so "5x" is refused although
            // strtoul has already stored 5.
            if (!Number(text, number) || number < 1 || number > 100)
            {
                std::cerr << "sorvsim: --nmea: want 1 to 100, got " << text << "\n";
                return 2;
            }
            options.nmeaSentences = (unsigned)number;
        }
        else if (arg == "--no-serial")
            options.serialPorts = false;
        else if (arg == "--unplug-open-port")
            options.unplugWithOpenPort = true;
        else if (arg == "--capture")
        {
            if (!value(options.capturePath))
                return 2;
        }
        else if (arg == "--log-dir")
        {
            if (!value(options.logFolder))
                return 2;
        }
        else if (arg == "--client-exchange")
            options.clientExchange = true;
        else if (arg == "--access-string")
        {
            if (!value(options.accessString))
                return 2;
        }
        else if (arg == "--real-time")
            options.realTime = true;
        else if (arg == "--quiet")
            quiet = true;
        else
        {
            std::cerr << "sorvsim: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }
    // Applied after the loop because the order of the options is free. --trace-level without
    // --trace prints nothing, since the session turns tracing on by the flags.
    if (options.traceFlags != 0 && !levelGiven)
        options.traceLevel = 4;
    // Trace lines go to the same stream as the timeline, so the drivers' lines appear between the
    // steps that caused them.
    options.traceOut = stdout;

    if (!quiet)
        std::cout << "sorvsim: one session on modem \"" << options.profile.name << "\"\n";
    // Called once for each finished step, while the session is still running. With --quiet a
    // failed step is still printed. The flush of std::endl shows each line as its step ends, which
    // matters in a long --real-time run.
    const sorvsim::Result result = sorvsim::Run(options, [quiet](const sorvsim::Event& event) {
        if (!quiet || !event.ok)
            std::cout << sorvsim::Format(event) << std::endl;
    });
    if (result.ok)
    {
        // "verifier clean" needs no test of its own: a step during which the verifier reported
        // anything is counted as failed, so result.ok implies that there were no reports.
        std::cout << "sorvsim: session complete; up " << result.totals.packetsUp << " packets / "
                  << result.totals.bytesUp << " bytes, down " << result.totals.packetsDown << " packets / "
                  << result.totals.bytesDown << " bytes, verifier clean\n";
        return 0;
    }
    // The name is that of the first step that failed; a later failure, such as one in the
    // shutdown, does not replace it.
    std::cout << "sorvsim: FAILED at step \"" << result.failedStep << "\"";
    if (result.verifierViolations != 0)
        std::cout << " (" << result.verifierViolations << " verifier reports)";
    std::cout << "\n";
    return 1;
}

// The firmware of the serial functions as the stack sees it over USB: the AT port's interpreter
// (echo, identity, errors, result framing), diagnostics answers, SERIAL_STATE lines and one-shot
// events, scripted bursts, gaps and pauses of a bulk IN in the machine's time, and the GPS receiver
// behind the NMEA port. The built-in modem: AT bulk 0x82/0x01 and interrupt 0x81 (interface 0),
// diagnostics 0x83/0x02, NMEA 0x84/0x03.
#include <gtest/gtest.h>

#include <string>

#include "sim/kernel/kernel.h"
#include "sim/modem/cdc.h"
#include "sim/modem/modem.h"
#include "sim/modem/modem_test_util.h"
#include "sim/modem/nmea.h"
#include "sim/modem/serialfn.h"

namespace sim::modem
{
namespace
{

using test::Read;

// Talks to the serial firmware as a host would, with bulk OUT writes, bulk IN reads and
// notifications read from the interrupt endpoint, while calls on the model script what the device
// does by itself. Make builds a configured device and a new model from a profile, so a test that
// needs other settings changes the profile and calls it again. Delayed output depends on the
// simulated clock, which tests advance with SleepFor to just before and just after a due time. The
// endpoint and function numbers below are those of the built-in profile.
constexpr uint8_t kAtIn = 0x82, kAtOut = 0x01, kAtInterrupt = 0x81;
constexpr uint8_t kDiagIn = 0x83, kDiagOut = 0x02;
constexpr uint8_t kNmeaIn = 0x84, kNmeaOut = 0x03;
constexpr size_t kAt = 0, kDiag = 1, kNmea = 2;
constexpr LONGLONG kMs = sim::clock::kMillisecond;

std::vector<uint8_t> Bytes(std::string_view s)
{
    return {s.begin(), s.end()};
}

class SerialFunctions : public ::testing::Test
{
  protected:
    void SetUp() override { Make(BuiltInProfile()); }
    void Make(Profile p)
    {
        // The old model was built on the old device, so it has to go before the device is
        // replaced.
        model.reset();
        dev = std::make_unique<UsbDevice>(std::move(p));
        test::Configure(*dev);
        model = std::make_unique<SerialModel>(*dev);
    }
    // One call is one OUT transfer, which lets tests cut a command over several.
    void Write(uint8_t ep, std::string_view s) { ASSERT_EQ(dev->WriteOut(ep, Bytes(s)).outcome, Outcome::Done); }
    // Everything the endpoint has now, transfer after transfer.
    std::string Take(uint8_t ep)
    {
        std::string all;
        for (;;)
        {
            TransferResult r;
            std::vector<uint8_t> got = Read(*dev, ep, 4096, &r);
            all.append(got.begin(), got.end());
            // Ends on the first read that is not Done, as when nothing is ready. A transfer of
            // zero length ends it only if the queue is empty as well, so data behind it is still
            // collected.
            if (r.outcome != Outcome::Done || (r.length == 0 && dev->QueuedInBytes(ep) == 0))
                break;
        }
        return all;
    }
    // The SERIAL_STATE bitmaps queued on the AT port's interrupt endpoint.
    std::vector<uint16_t> States()
    {
        std::vector<uint16_t> out;
        for (;;)
        {
            std::vector<uint8_t> n = Read(*dev, kAtInterrupt, 16);
            // A notification is an 8-byte header and a 2-byte bitmap; a shorter read means that
            // the queue is empty.
            if (n.size() < 10)
                break;
            EXPECT_EQ(n[1], cdc::SerialState);
            out.push_back(uint16_t(n[8] | n[9] << 8));
        }
        return out;
    }

    // Declared first so that the simulated kernel exists before the device and the model and
    // outlives them.
    sim::Kernel kernel;
    std::unique_ptr<UsbDevice> dev;
    std::unique_ptr<SerialModel> model;
};

// ---- AT port.

struct AtCase
{
    const char* what;
    bool echo; // at power-on
    // Each string is written as a transfer of its own.
    std::vector<std::string> writes;
    std::string answer; // all the port sent back
};

class AtCommands : public SerialFunctions, public ::testing::WithParamInterface<AtCase>
{
};

TEST_P(AtCommands, Answer)
{
    const AtCase& c = GetParam();
    Profile p = BuiltInProfile();
    // Echo is set in the profile before the device is made, since it is a power-on setting that
    // ATZ returns to.
    p.functions[kAt].serial.atEcho = c.echo;
    Make(p);
    for (const std::string& w : c.writes)
        Write(kAtOut, w);
    EXPECT_EQ(Take(kAtIn), c.answer) << c.what;
}

// Echo is decided as characters arrive, so ATE0 is still echoed; V and Q already govern the result
// of their own line. ATV0 thus answers "0\r", ATQ1 answers nothing and ATQ0 answers OK. In numeric
// form 4 stands for ERROR, and texts lose their leading line break. The length limit counts what
// follows "AT". Cases are named by index because a test name cannot hold the spaces and
// punctuation of the descriptions.
INSTANTIATE_TEST_SUITE_P(
    Table, AtCommands,
    ::testing::Values(
        AtCase{"attention, echoed", true, {"AT\r"}, "AT\r\r\nOK\r\n"},
        AtCase{"attention without echo", false, {"AT\r"}, "\r\nOK\r\n"},
        AtCase{"a line cut over writes", false, {"A", "t", "\r"}, "\r\nOK\r\n"},
        AtCase{"echo turned off: its own line is still echoed", true, {"ATE0\r", "AT\r"}, "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
        AtCase{"echo turned on", false, {"ATE1\r", "AT\r"}, "\r\nOK\r\nAT\r\r\nOK\r\n"},
        AtCase{"manufacturer", false, {"AT+CGMI\r"}, "\r\nSorv Devices\r\n\r\nOK\r\n"},
        AtCase{"chained, any case, spaces", false, {"at +cgmm; +CGSN\r"},
               "\r\nSV410\r\n\r\n358240051111110\r\n\r\nOK\r\n"},
        AtCase{"identity", false, {"ATI\r"}, "\r\nSorv Devices\r\n\r\nSV410\r\n\r\nSV410-01.04 build 22\r\n\r\nOK\r\n"},
        AtCase{"revision by its short name", false, {"AT+GMR\r"}, "\r\nSV410-01.04 build 22\r\n\r\nOK\r\n"},
        AtCase{"test form", false, {"AT+CGMI=?\r"}, "\r\nOK\r\n"},
        AtCase{"unknown basic command", false, {"ATX\r"}, "\r\nERROR\r\n"},
        AtCase{"unknown extended command", false, {"AT+CFUN=1\r"}, "\r\nERROR\r\n"},
        AtCase{"bad parameter", false, {"ATE2\r"}, "\r\nERROR\r\n"},
        AtCase{"a parameter on an action", false, {"AT+CGMI=1\r"}, "\r\nERROR\r\n"},
        AtCase{"error ends the line, texts before it are dropped", false, {"AT+CGMI;X\r"}, "\r\nERROR\r\n"},
        AtCase{"numeric results", false, {"ATV0\r", "AT\r", "ATX\r", "AT+CGMM\r"}, "0\r0\r4\rSV410\r\n0\r"},
        AtCase{"quiet", false, {"ATQ1\r", "AT\r", "ATQ0\r"}, "\r\nOK\r\n"},
        AtCase{"reset to power-on settings", true, {"ATE0V0\r", "ATZ\r", "AT\r"}, "ATE0V0\r0\r\r\nOK\r\nAT\r\r\nOK\r\n"},
        AtCase{"line feed ignored, backspace takes back", false, {"\nATX\b\r"}, "\r\nOK\r\n"},
        AtCase{"not a command line", false, {"hello\r", "\r", "A\r"}, ""},
        AtCase{"control bytes amid one write", true, {"A\nTX\bI\b\rAT\r"}, "A\nTX\bI\b\r\r\nOK\r\nAT\r\r\nOK\r\n"},
        AtCase{"a line of the longest length", false, {"AT" + std::string(sim::modem::kAtMaxLine, ' ') + "\r"}, "\r\nOK\r\n"},
        AtCase{"one character more", false, {"AT" + std::string(sim::modem::kAtMaxLine + 1, ' ') + "\r"}, "\r\nERROR\r\n"},
        AtCase{"a backspace does not undo an overflow", false, {"AT" + std::string(sim::modem::kAtMaxLine + 1, ' '), "\b\r"},
               "\r\nERROR\r\n"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(SerialFunctions, AnOverlongLineIsAnErrorAndTheNextLineWorks)
{
    Profile p = BuiltInProfile();
    p.functions[kAt].serial.atEcho = false;
    Make(p);
    Write(kAtOut, "AT");
    // The overflow has to be remembered from one write to the next until the carriage return,
    // which then yields a single error for the whole line.
    for (int i = 0; i < 20; ++i)
        Write(kAtOut, std::string(50, 'E')); // 1000 characters, beyond what a line holds
    Write(kAtOut, "\r");
    Write(kAtOut, "AT\r");
    EXPECT_EQ(Take(kAtIn), "\r\nERROR\r\n\r\nOK\r\n");
    // The overlong line counts as a line as well as an error.
    EXPECT_EQ(model->counters(kAt).atLines, 2u);
    EXPECT_EQ(model->counters(kAt).atErrors, 1u);
}

TEST_F(SerialFunctions, AnswerFollowsAfterTheDelayWhileTheEchoComesAtOnce)
{
    Profile p = BuiltInProfile();
    p.functions[kAt].serial.answerDelayMs = 100;
    Make(p);
    Write(kAtOut, "AT\r");
    EXPECT_EQ(Take(kAtIn), "AT\r");
    // Echo of a line typed meanwhile waits behind the answer: the port sends in order.
    Write(kAtOut, "A");
    // 99 ms and then 2 ms put the two reads on either side of the 100 ms delay.
    sim::clock::SleepFor(99 * kMs);
    EXPECT_EQ(Take(kAtIn), "");
    sim::clock::SleepFor(2 * kMs);
    EXPECT_EQ(Take(kAtIn), "\r\nOK\r\nA");
    EXPECT_TRUE(model->AtEcho(kAt));
}

// ---- Diagnostics port.

TEST_F(SerialFunctions, DiagnosticsFramesComeBackOrAreSwallowed)
{
    Write(kDiagOut, "\x01\x02\x03frame");
    EXPECT_EQ(Take(kDiagIn), "\x01\x02\x03frame");
    Profile p = BuiltInProfile();
    p.functions[kDiag].serial.diagnostics = DiagnosticsAnswer::None;
    Make(p);
    Write(kDiagOut, "frame");
    EXPECT_EQ(Take(kDiagIn), "");
    // The count tells a frame that was swallowed from one that never arrived.
    EXPECT_EQ(model->counters(kDiag).diagnosticsFrames, 1u);
}

TEST_F(SerialFunctions, DiagnosticsAnswerWaitsForTheDelay)
{
    Profile p = BuiltInProfile();
    p.functions[kDiag].serial.answerDelayMs = 30;
    Make(p);
    Write(kDiagOut, "one");
    Write(kDiagOut, "two");
    // Both frames were written at the same simulated time and fall due together at 30 ms: nothing
    // is there at 29 ms, and both are at 31 ms, in the order written.
    sim::clock::SleepFor(29 * kMs);
    EXPECT_EQ(Take(kDiagIn), "");
    sim::clock::SleepFor(2 * kMs);
    EXPECT_EQ(Take(kDiagIn), "onetwo");
}

// ---- Serial state.

struct SignalCase
{
    const char* what;
    bool dtr;      // DTR set first (the AT port reflects it as DCD and DSR)
    uint16_t bits; // the one-shot event
    // The bitmaps expected after the event: first the event on top of the current lines, then the
    // lines alone.
    std::vector<uint16_t> states;
};

class SerialSignals : public SerialFunctions, public ::testing::WithParamInterface<SignalCase>
{
};

TEST_P(SerialSignals, OneShotBitsAreSentThenCleared)
{
    const SignalCase& c = GetParam();
    if (c.dtr)
    {
        // The CDC request that sets the control lines, with the DTR bit on. Reading its
        // notification here also empties the endpoint, so that what is read later belongs to the
        // event.
        ASSERT_EQ(test::ControlOut(*dev, test::Req(0x21, 0x22, 1, 0)), TransferResult::Ok(0));
        EXPECT_EQ(States(), (std::vector<uint16_t>{0x0003}));
    }
    model->Signal(kAt, c.bits);
    EXPECT_EQ(States(), c.states) << c.what;
}

// Ring is 0x08: over DCD and DSR (0x03) it gives 0x0B, then 0x03 once cleared. Framing and parity
// share one notification, 0x10 | 0x20 | 0x03 = 0x33. In the last case DCD is left out of the
// event, as it is a line state and not a one-shot bit.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialSignals,
    ::testing::Values(SignalCase{"ring, lines off", false, cdc::kSerialStateRing, {0x0008, 0x0000}},
                      SignalCase{"ring over DTR's lines", true, cdc::kSerialStateRing, {0x000B, 0x0003}},
                      SignalCase{"break", true, cdc::kSerialStateBreak, {0x0007, 0x0003}},
                      SignalCase{"framing and parity", true, cdc::kSerialStateFraming | cdc::kSerialStateParity,
                                 {0x0033, 0x0003}},
                      SignalCase{"overrun", false, cdc::kSerialStateOverrun, {0x0040, 0x0000}},
                      SignalCase{"steady bits are not one-shot", false,
                                 cdc::kSerialStateDcd | cdc::kSerialStateRing, {0x0008, 0x0000}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(SerialFunctions, LinesSetByTheTestAreKeptUnderLaterEventsAndFollowDtr)
{
    // Ring is not a line, so only DSR is kept and the notification reads 0x0002.
    EXPECT_TRUE(model->SetLines(kAt, cdc::kSerialStateDsr | cdc::kSerialStateRing));
    // The event is due in 20 ms, so the first read finds just the line change. Later the break is
    // laid over the kept DSR, 0x04 | 0x02 = 0x06, and then cleared back to 0x02.
    model->Signal(kAt, cdc::kSerialStateBreak, 20);
    EXPECT_EQ(States(), (std::vector<uint16_t>{0x0002}));
    sim::clock::SleepFor(21 * kMs);
    EXPECT_EQ(States(), (std::vector<uint16_t>{0x0006, 0x0002}));
    // DTR on and off again: the reflected lines replace the test's.
    ASSERT_EQ(test::ControlOut(*dev, test::Req(0x21, 0x22, 1, 0)), TransferResult::Ok(0));
    ASSERT_EQ(test::ControlOut(*dev, test::Req(0x21, 0x22, 0, 0)), TransferResult::Ok(0));
    model->Signal(kAt, cdc::kSerialStateRing);
    // DTR on gives 0x0003 and off gives 0x0000, which drops the DSR set earlier; the ring
    // therefore rises from 0 and returns to it.
    EXPECT_EQ(States(), (std::vector<uint16_t>{0x0003, 0x0000, 0x0008, 0x0000}));
    // A bulk-only port has no interrupt endpoint to carry them.
    const uint64_t lost = dev->counters().notificationsLost;
    EXPECT_FALSE(model->SetLines(kDiag, cdc::kSerialStateDsr));
    model->Signal(kDiag, cdc::kSerialStateRing);
    // One loss for the line change and two for the event, which would have sent its bits and then
    // their clearing.
    EXPECT_EQ(dev->counters().notificationsLost, lost + 3);
}

TEST_F(SerialFunctions, FlowControlAndChannelNotificationsNameTheFunctionsControlInterface)
{
    ASSERT_TRUE(model->SetConnectionSpeed(kAt, 0, 115200));
    ASSERT_TRUE(model->NotifyNetworkConnection(kAt, true));
    ASSERT_TRUE(model->AnnounceResponse(kAt));
    // The three notifications are separate transfers, so each read takes one, in the order they
    // were raised.
    const std::vector<uint8_t> speed = Read(*dev, kAtInterrupt, 16);
    // The header gives 8 bytes of data: two 32-bit rates in the order of the arguments, low byte
    // first. 115200 is 0x0001C200, hence 00 C2 01 00.
    EXPECT_EQ(speed, (std::vector<uint8_t>{0xA1, cdc::ConnectionSpeedChange, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0x00, 0xC2,
                                           0x01, 0x00}));
    const std::vector<uint8_t> network = Read(*dev, kAtInterrupt, 16);
    // The connection state travels in the header's value field, 1 for connected, and no data
    // follows.
    EXPECT_EQ(network, (std::vector<uint8_t>{0xA1, cdc::NetworkConnection, 1, 0, 0, 0, 0, 0}));
    const std::vector<uint8_t> response = Read(*dev, kAtInterrupt, 16);
    EXPECT_EQ(response, (std::vector<uint8_t>{0xA1, cdc::ResponseAvailable, 0, 0, 0, 0, 0, 0}));
    const uint64_t lost = dev->counters().notificationsLost;
    EXPECT_FALSE(model->SetConnectionSpeed(kDiag, 1, 1)) << "no interrupt endpoint";
    EXPECT_EQ(dev->counters().notificationsLost, lost + 1);
    // An index past the functions is refused by the return value.
    EXPECT_FALSE(model->AnnounceResponse(99)) << "no such function";
}

// ---- Scripted bulk IN.

TEST_F(SerialFunctions, BurstsAndGapsArriveInTheMachinesTime)
{
    const std::vector<uint8_t> data = test::Pattern(100);
    // 40 bytes now, then 30 and 30, 50 ms apart; and 5 bytes 10 ms from now, which wait their turn.
    model->DeliverChunks(kAt, data, 40, 50);
    // The 100 bytes are cut into 40, 40 and 20, due at 0, 50 and 100 ms. The tail is ready at 10
    // ms but may not overtake them, so it arrives behind the last chunk.
    model->Deliver(kAt, Bytes("tail!"), 10);
    auto at = [&](size_t from, size_t n) { return std::string(data.begin() + from, data.begin() + from + n); };
    EXPECT_EQ(Take(kAtIn), at(0, 40));
    sim::clock::SleepFor(49 * kMs);
    EXPECT_EQ(Take(kAtIn), "");
    sim::clock::SleepFor(2 * kMs);
    EXPECT_EQ(Take(kAtIn), at(40, 40));
    sim::clock::SleepFor(50 * kMs);
    // The clock stands at 49 + 2 + 50 = 101 ms, past the last chunk's time.
    EXPECT_EQ(Take(kAtIn), at(80, 20) + "tail!");
    // Bytes are counted over both deliveries, 100 + 5.
    EXPECT_EQ(model->counters(kAt).bytesScheduled, 105u);
}

TEST_F(SerialFunctions, APausedInPipeNaksUntilThePauseEnds)
{
    // Lasts 100 ms and begins 10 ms from now, so the pipe is still open for the first delivery and
    // closed from 10 to 110 ms.
    model->PauseIn(kNmea, 100, 10);
    model->Deliver(kNmea, Bytes("before"));
    EXPECT_EQ(Take(kNmeaIn), "before");
    model->Deliver(kNmea, Bytes("held"), 20);
    sim::clock::SleepFor(50 * kMs);
    TransferResult r;
    EXPECT_TRUE(Read(*dev, kNmeaIn, 64, &r).empty());
    EXPECT_EQ(r, TransferResult::Nak(0));
    // The data fell due at 20 ms and waits in the device; the pause holds back the transfer, not
    // the queueing.
    EXPECT_EQ(dev->QueuedInBytes(kNmeaIn), 4u);
    sim::clock::SleepFor(61 * kMs); // the pause ended at 110 ms
    EXPECT_EQ(Take(kNmeaIn), "held");

    // Without an end: until resumed.
    model->PauseIn(kNmea, 0);
    model->Deliver(kNmea, Bytes("x"));
    // A duration of 0 means no end, so even a full second changes nothing until ResumeIn.
    sim::clock::SleepFor(1000 * kMs);
    EXPECT_EQ(Take(kNmeaIn), "");
    model->ResumeIn(kNmea);
    EXPECT_EQ(Take(kNmeaIn), "x");
}

// ---- GPS receiver.

std::vector<std::string> Sentences(const std::string& s)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size())
    {
        size_t end = s.find("\r\n", at);
        // The line end stays with its sentence because NmeaWellFormed requires it. A rest without
        // a line end is returned as it is, so a cut sentence shows up in the checks.
        end = end == std::string::npos ? s.size() : end + 2;
        out.push_back(s.substr(at, end - at));
        at = end;
    }
    return out;
}

TEST_F(SerialFunctions, GpsStartsAndStopsOnItsCommands)
{
    Write(kNmeaOut, "hello"); // not a command
    EXPECT_FALSE(model->GpsRunning(kNmea));
    Write(kNmeaOut, kGpsStart);
    EXPECT_TRUE(model->GpsRunning(kNmea));
    // The first fix at once, the next each second.
    std::vector<std::string> first = Sentences(Take(kNmeaIn));
    // A fix is a pair of sentences, GGA and then RMC.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].starts_with("$GPGGA,000000.00,")) << first[0];
    EXPECT_TRUE(first[1].starts_with("$GPRMC,000000.00,A,")) << first[1];
    // The date is day, month, year: the receiver takes its time from the machine's clock, which
    // starts on 1 January 2026.
    EXPECT_NE(first[1].find(",010126,"), std::string::npos) << first[1];
    for (const std::string& s : first)
        EXPECT_TRUE(NmeaWellFormed(s)) << s;
    // The next fix is due at 1000 ms; the reads are at 999 and 1001 ms.
    sim::clock::SleepFor(999 * kMs);
    EXPECT_EQ(Take(kNmeaIn), "");
    sim::clock::SleepFor(2 * kMs);
    std::vector<std::string> second = Sentences(Take(kNmeaIn));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_TRUE(second[0].starts_with("$GPGGA,000001.00,")) << second[0];
    // A second start changes nothing; the stop ends the output.
    Write(kNmeaOut, kGpsStart);
    sim::clock::SleepFor(1000 * kMs);
    // One fix at 2000 ms. Had the second start begun a new run, it would have added a fix at once
    // and this would be four.
    EXPECT_EQ(Sentences(Take(kNmeaIn)).size(), 2u);
    Write(kNmeaOut, kGpsStop);
    EXPECT_FALSE(model->GpsRunning(kNmea));
    sim::clock::SleepFor(3000 * kMs);
    EXPECT_EQ(Take(kNmeaIn), "");
    const SerialCounters c = model->counters(kNmea);
    // The start that changed nothing is still counted. The fixes were at 0, 1000 and 2000 ms.
    EXPECT_EQ(c.gpsStarts, 2u);
    EXPECT_EQ(c.gpsStops, 1u);
    EXPECT_EQ(c.fixes, 3u);
}

TEST_F(SerialFunctions, GpsCommandsCutOverWritesAndTheProfileRate)
{
    Profile p = BuiltInProfile();
    p.functions[kNmea].serial.nmeaIntervalMs = 250;
    Make(p);
    // The command is recognised over the joined writes, so its first part alone must not start the
    // receiver.
    Write(kNmeaOut, "$GPS_");
    EXPECT_FALSE(model->GpsRunning(kNmea));
    Write(kNmeaOut, "START");
    EXPECT_TRUE(model->GpsRunning(kNmea));
    sim::clock::SleepFor(1010 * kMs);
    // Five fixes of two sentences each.
    EXPECT_EQ(Sentences(Take(kNmeaIn)).size(), 10u); // at 0, 250, 500, 750 and 1000 ms
    // Stop and start in one write: the new run starts afresh.
    Write(kNmeaOut, std::string(kGpsStop) + kGpsStart);
    EXPECT_TRUE(model->GpsRunning(kNmea));
    // The new run sends its first fix at once. The old one would have been silent until 1250 ms,
    // so output at 1010 ms proves the restart.
    EXPECT_EQ(Sentences(Take(kNmeaIn)).size(), 2u);
    Write(kNmeaOut, "$GPS_ST");
    Write(kNmeaOut, "OP");
    EXPECT_FALSE(model->GpsRunning(kNmea));
    // GPS commands on the other ports are data like any other.
    Write(kDiagOut, kGpsStart);
    // The diagnostics port only sends the bytes back, and no receiver starts there.
    EXPECT_EQ(Take(kDiagIn), kGpsStart);
    EXPECT_FALSE(model->GpsRunning(kDiag));
}

TEST(Nmea, SentencesChecksumsAndTime)
{
    EXPECT_EQ(NmeaChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), 0x47);
    // The checksum is the XOR of the characters between $ and *: 0x41 ^ 0x42 = 0x03.
    EXPECT_EQ(NmeaSentence("AB"), "$AB*03\r\n");
    EXPECT_TRUE(NmeaWellFormed("$AB*03\r\n"));
    // In turn: a wrong checksum, no leading $, no line end, a second $ inside, a digit that is not
    // hexadecimal, and half a line end.
    for (const char* bad : {"$AB*04\r\n", "AB*03\r\n", "$AB*03", "$A$B*03\r\n", "$AB*0G\r\n", "$*00\r"})
        EXPECT_FALSE(NmeaWellFormed(bad)) << bad;
    const LONGLONG boot = sim::KernelConfig{}.bootSystemTime; // 2026-01-01 00:00:00
    // January and February of 2026 have 31 + 28 = 59 days, so 59 days after the start is 1 March.
    NmeaTime t = NmeaTimeOf(boot + (59LL * 86400 + 3600 * 13 + 60 * 7 + 9) * sim::clock::kSecond + 250 * kMs);
    EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
              (std::vector<int>{2026, 3, 1, 13, 7, 9, 250}));
    const std::string rmc = NmeaRmc(t);
    EXPECT_TRUE(NmeaWellFormed(rmc)) << rmc;
    // The time has hundredths of a second, so 250 ms is written as .25.
    EXPECT_NE(rmc.find("$GPRMC,130709.25,A,"), std::string::npos) << rmc;
    EXPECT_NE(rmc.find(",010326,"), std::string::npos) << rmc;
}

// ---- The profile and the whole modem.

TEST(SerialProfile, KeysOfTheSerialFunctions)
{
    std::string error;
    std::optional<Profile> p = ParseProfile("base = built-in\n[function at]\nat_echo = no\nanswer_delay = 40\n"
                                            "[function diagnostics]\ndiagnostics = none\n"
                                            "[function nmea]\nnmea_interval = 200\n",
                                            &error);
    ASSERT_TRUE(p) << error;
    EXPECT_FALSE(p->functions[kAt].serial.atEcho);
    EXPECT_EQ(p->functions[kAt].serial.answerDelayMs, 40u);
    EXPECT_EQ(p->functions[kDiag].serial.diagnostics, DiagnosticsAnswer::None);
    EXPECT_EQ(p->functions[kNmea].serial.nmeaIntervalMs, 200u);
    // The built-in NMEA function keeps the default settings throughout.
    EXPECT_EQ(BuiltInProfile().functions[kNmea].serial, SerialFunctionSettings{});

    EXPECT_FALSE(ParseProfile("base = built-in\n[function diagnostics]\ndiagnostics = loud\n", &error));
    // The error names the line within the text, counting from 1 and including the base line and
    // the section header.
    EXPECT_EQ(error, "line 3: diagnostics must be echo or none");
    // An interval of 0 would put the next fix at the same moment as the last, so 1 ms is the least
    // accepted.
    EXPECT_FALSE(ParseProfile("base = built-in\n[function nmea]\nnmea_interval = 0\n", &error));
    EXPECT_NE(error.find("nmea_interval must be at least 1 ms"), std::string::npos) << error;
}

TEST(SerialModem, TheModemsSerialFirmwareIsTurnedOnAndOff)
{
    sim::Kernel kernel;
    Modem modem;
    test::Configure(modem.usb());
    // There is no serial model until UseSerial is called, and the ports loop back what is written
    // to them.
    EXPECT_EQ(modem.serial(), nullptr);
    // Off: the AT port loops back.
    modem.usb().WriteOut(kAtOut, Bytes("ATI\r"));
    EXPECT_EQ(Read(modem.usb(), kAtIn, 64), Bytes("ATI\r"));
    SerialModel& serial = modem.UseSerial();
    // A second call returns the same model rather than a new one, which would lose its state.
    EXPECT_EQ(&modem.UseSerial(), &serial);
    EXPECT_EQ(serial.FunctionOf(FunctionRole::Nmea), std::optional<size_t>(kNmea));
    // The network function has no serial firmware, so looking up its role gives nothing.
    EXPECT_EQ(serial.FunctionOf(FunctionRole::Network), std::nullopt);
    modem.usb().WriteOut(kAtOut, Bytes("AT+CGMM\r"));
    // The echo and the answer are transfers of their own.
    EXPECT_EQ(Read(modem.usb(), kAtIn, 64), Bytes("AT+CGMM\r"));
    EXPECT_EQ(Read(modem.usb(), kAtIn, 64), Bytes("\r\nSV410\r\n\r\nOK\r\n"));
    modem.usb().WriteOut(kNmeaOut, Bytes(kGpsStart));
    EXPECT_TRUE(serial.GpsRunning(kNmea));
}

} // namespace
} // namespace sim::modem

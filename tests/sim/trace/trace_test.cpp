// The trace provider: gating by registration, flag and level; what the capture records; the
// text output; the format engine it shares with the bounded-string routines; the unload check.
#include <gtest/gtest.h>

#include <ntstrsafe.h>
#include <wdm.h>
#include <wpptrace.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sim/kernel/kernel.h"
#include "sim/kernel/verifier.h"
#include "sim/trace/trace.h"

namespace {

namespace trace = sim::trace;
using sim::verifier::Recorder;
using sim::verifier::Rule;

// Drives the trace provider from a driver's call to the places where a message ends up. A message
// passes when at least one driver is registered, its flag shares a bit with the enabled mask and
// its level is not above the enabled one; it then goes to the capture ring, the text output or
// both. All of this is global state, so each test begins with a reset. Most tests call
// WppTraceMessage directly to choose the line number themselves, while WPP_TRACE adds the early
// check and the real line.
constexpr ULONG kFileId = 17;
constexpr ULONG kIrpFlag = 0x1;
constexpr ULONG kRxFlag = 0x40;
constexpr ULONG kTxFlag = 0x80;

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset comes first because it clears what the next two calls set up: the registration and
        // the capture.
        trace::Reset();
        WPP_INIT_TRACING(&driver_, nullptr);
        trace::StartCapture();
    }
    // Also drops the registration of driver_, whose address is about to become invalid.
    void TearDown() override { trace::Reset(); }

    int driver_ = 0; // any object serves as a driver's identity
};

TEST_F(TraceTest, EmittedOnlyForAnEnabledFlagAtAnEnabledLevel)
{
    // The mask is 0x41 and the highest level that passes is 4.
    trace::EnableProvider(kRxFlag | kIrpFlag, TRACE_LEVEL_INFORMATION);
    struct Row {
        ULONG flag;
        UCHAR level;
        bool emitted;
    };
    // For the row with two flags, 0xC0 & 0x41 leaves 0x40, so it passes. Verbose is level 5 and is
    // dropped although its flag is enabled.
    const Row rows[] = {
        {kRxFlag, TRACE_LEVEL_INFORMATION, true},
        {kIrpFlag, TRACE_LEVEL_CRITICAL, true},
        {kRxFlag, TRACE_LEVEL_VERBOSE, false},
        {kTxFlag, TRACE_LEVEL_CRITICAL, false},
        {kRxFlag | kTxFlag, TRACE_LEVEL_ERROR, true}, // one shared bit is enough
        {kRxFlag | kIrpFlag, TRACE_LEVEL_RESERVED6, false},
        {0x10000, TRACE_LEVEL_CRITICAL, false},
    };
    for (const Row& r : rows)
    {
        // Emptied for each row, so that the count below is 0 or 1 for this row alone.
        trace::Clear();
        EXPECT_EQ(WppIsTraceEnabled(r.flag, r.level), (BOOLEAN)r.emitted) << r.flag << "/" << (int)r.level;
        WPP_TRACE(kFileId, r.flag, r.level, "message");
        EXPECT_EQ(trace::Captured().size(), r.emitted ? 1u : 0u) << r.flag << "/" << (int)r.level;
    }

    trace::EnableProvider(0xFFFFFFFF, TRACE_LEVEL_RESERVED6);
    EXPECT_TRUE(WppIsTraceEnabled(0x10000, TRACE_LEVEL_RESERVED6));
    // Level 0 lies below even critical, which is 1, so nothing passes although all flags are set.
    trace::EnableProvider(0xFFFFFFFF, TRACE_LEVEL_NONE);
    EXPECT_FALSE(WppIsTraceEnabled(kRxFlag, TRACE_LEVEL_CRITICAL));
    trace::DisableProvider();
    EXPECT_FALSE(WppIsTraceEnabled(kRxFlag, TRACE_LEVEL_CRITICAL));
}

TEST_F(TraceTest, NothingIsEmittedOnceNoDriverIsRegistered)
{
    trace::EnableProvider(kRxFlag, TRACE_LEVEL_RESERVED6);
    int other = 0;
    WPP_INIT_TRACING(&other, nullptr);
    // Registrations are not counted per driver: one cleanup undoes both calls.
    WPP_INIT_TRACING(&other, nullptr); // again: no effect
    EXPECT_EQ(trace::RegisteredDrivers(), 2u);
    WPP_CLEANUP(&driver_);
    EXPECT_FALSE(trace::IsRegistered(&driver_));
    // The remaining driver keeps the provider open for everyone.
    EXPECT_TRUE(WppIsTraceEnabled(kRxFlag, TRACE_LEVEL_CRITICAL));
    WPP_CLEANUP(&other);
    WPP_CLEANUP(&other); // not registered: no effect
    EXPECT_EQ(trace::RegisteredDrivers(), 0u);
    EXPECT_FALSE(WppIsTraceEnabled(kRxFlag, TRACE_LEVEL_CRITICAL));
    // Called without the macro's check, to show that the function tests the registration itself.
    WppTraceMessage(kFileId, 1, kRxFlag, TRACE_LEVEL_CRITICAL, "dropped");
    EXPECT_TRUE(trace::Captured().empty());
}

TEST_F(TraceTest, ArgumentsAreNotEvaluatedWhenDisabled)
{
    trace::EnableProvider(kRxFlag, TRACE_LEVEL_ERROR);
    int evaluated = 0;
    // The macro checks flag and level before it touches its arguments, so a side effect in one of
    // them happens only when the message is emitted.
    WPP_TRACE(kFileId, kRxFlag, TRACE_LEVEL_VERBOSE, "%d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    WPP_TRACE(kFileId, kRxFlag, TRACE_LEVEL_ERROR, "%d", ++evaluated);
    EXPECT_EQ(evaluated, 1);
}

TEST_F(TraceTest, CaptureRecordsTheMessage)
{
    trace::EnableProvider(kTxFlag, TRACE_LEVEL_RESERVED6);
    // The trace call must stay on the very next line; anything inserted between the two makes the
    // expected line number wrong.
    ULONG line = __LINE__ + 1;
    WPP_TRACE(kFileId, kTxFlag, TRACE_LEVEL_VERBOSE, "SendData %u bytes", 42u);
    auto messages = trace::Captured();
    ASSERT_EQ(messages.size(), 1u);
    const trace::Message& m = messages[0];
    EXPECT_EQ(m.fileId, kFileId);
    EXPECT_EQ(m.line, line);
    EXPECT_EQ(m.flag, kTxFlag);
    EXPECT_EQ(m.level, TRACE_LEVEL_VERBOSE);
    EXPECT_EQ(m.text, "SendData 42 bytes");
    EXPECT_EQ(m.time, trace::kNoTime); // no kernel runs
    EXPECT_EQ(m.thread, sim::CurrentThreadName());
}

TEST_F(TraceTest, CaptureCarriesSimulatedTimeWhileAKernelRuns)
{
    // Booted after SetUp; the registration and the capture made there stay in force.
    sim::Kernel kernel;
    trace::EnableProvider(kRxFlag, TRACE_LEVEL_RESERVED6);
    LARGE_INTEGER delay;
    // 250 ms are 2,500,000 units of 100 ns, and the minus sign makes the delay relative.
    delay.QuadPart = -2500000; // 250 ms, simulated
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    // Simulated time does not advance between this reading and the message, so the two can be
    // compared for equality.
    LONGLONG before = sim::clock::SinceBoot();
    WppTraceMessage(kFileId, 1, kRxFlag, TRACE_LEVEL_CRITICAL, "tick");
    auto messages = trace::Captured();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_GE(before, 2500000);
    EXPECT_EQ(messages[0].time, before);
}

TEST_F(TraceTest, FormatsWithThePlatformEngine)
{
    trace::EnableProvider(kRxFlag, TRACE_LEVEL_RESERVED6);
    // Five characters without a NUL. The counted string below has a length of 8 bytes, which is
    // four characters, so formatting must stop before the "!".
    WCHAR name[] = {u'v', u'n', u'e', u't', u'!'};
    UNICODE_STRING counted{8, 8, name}; // no terminator: "!" is not part of it
    WppTraceMessage(kFileId, 1, kRxFlag, TRACE_LEVEL_CRITICAL, "<%s 0x%p::%wZ:%ls:%I64x:%ld>", "label", (void*)0xAB,
                    &counted, u"w\u20AC", 0x123456789ull, (LONG)-1);
    // The same format and arguments go through the bounded-string routine, so both texts must come
    // from the same rules.
    char expected[128];
    ASSERT_EQ(RtlStringCbPrintfA(expected, sizeof expected, "<%s 0x%p::%wZ:%ls:%I64x:%ld>", "label", (void*)0xAB,
                                 &counted, u"w\u20AC", 0x123456789ull, (LONG)-1),
              STATUS_SUCCESS);
    ASSERT_EQ(trace::Captured().size(), 1u);
    EXPECT_EQ(trace::Captured()[0].text, expected);
    // The pointer is padded to 16 upper-case digits, %I64x stays lower-case, and the euro sign
    // becomes the single byte 0x80.
    EXPECT_EQ(trace::Captured()[0].text, "<label 0x00000000000000AB::vnet:w\x80:123456789:-1>");

    // The output is 2001 characters with the "!", so a text cut at the buffer's end would show.
    std::string longText(2000, 'x'); // longer than the first formatting buffer
    WppTraceMessage(kFileId, 2, kRxFlag, TRACE_LEVEL_CRITICAL, "%s!", longText.c_str());
    EXPECT_EQ(trace::Captured().back().text, longText + "!");

    Recorder recorder;
    // Floating point is refused: it gives a violation instead of a message.
    WppTraceMessage(kFileId, 3, kRxFlag, TRACE_LEVEL_CRITICAL, "bad %f", 1.0);
    EXPECT_TRUE(recorder.Saw(Rule::ContractViolation));
    EXPECT_EQ(trace::Captured().size(), 2u); // the refused message is not recorded
}

TEST_F(TraceTest, TextOutputWritesOneLinePerMessage)
{
    trace::EnableProvider(kRxFlag, TRACE_LEVEL_RESERVED6);
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    trace::SetTextOutput(out);
    // The break at the end is dropped so that each message stays on one line; the leading one is
    // written as visible escapes and the tab is kept.
    WppTraceMessage(kFileId, 1, kRxFlag, TRACE_LEVEL_INFORMATION, "\r\n\t--- <%s> DATA ---\r\n", "RX");
    // 0x01 is not printable and becomes the four characters \x01, while 0xE9 is written as UTF-8,
    // C3 A9.
    WppTraceMessage(kFileId, 2, kRxFlag, TRACE_LEVEL_VERBOSE, "a\x01%c", 0xE9);
    // Detached before the file is read and closed, as the provider would otherwise keep a stale
    // FILE pointer. The capture goes on.
    trace::SetTextOutput(nullptr);
    WppTraceMessage(kFileId, 3, kRxFlag, TRACE_LEVEL_VERBOSE, "not written");

    rewind(out);
    char line[256];
    std::vector<std::string> lines;
    while (fgets(line, sizeof line, out))
        lines.push_back(line);
    fclose(out);
    ASSERT_EQ(lines.size(), 2u);
    // The dash takes the place of the time, because no kernel runs; then come the level and the
    // flag in hex.
    EXPECT_EQ(lines[0], "           - 4 0x00000040 \\r\\n\t--- <RX> DATA ---\n");
    EXPECT_EQ(lines[1], "           - 5 0x00000040 a\\x01\xC3\xA9\n");
    EXPECT_EQ(trace::Captured().size(), 3u); // both sinks at once

    // 12,500,000 units of 100 ns are 1.25 s, shown with seven decimals so that no unit is lost.
    trace::Message timed{kFileId, 1, 0x800, 6, "x", 12500000, "t", nullptr};
    EXPECT_EQ(trace::TextLine(timed), "   1.2500000 6 0x00000800 x");
}

TEST_F(TraceTest, QueriesAndTheCaptureRing)
{
    trace::EnableProvider(0xFFFFFFFF, TRACE_LEVEL_RESERVED6);
    WppTraceMessage(kFileId, 1, kRxFlag, TRACE_LEVEL_VERBOSE, "ReadData one");
    WppTraceMessage(kFileId, 2, kTxFlag, TRACE_LEVEL_VERBOSE, "SendData two");
    WppTraceMessage(kFileId, 3, kRxFlag, TRACE_LEVEL_VERBOSE, "ReadData three");
    EXPECT_TRUE(trace::Contains("SendData"));
    EXPECT_FALSE(trace::Contains("1234")); // e.g. a PIN that must never be traced
    EXPECT_EQ(trace::CountContaining("ReadData"), 2u);
    EXPECT_EQ(trace::CountByFlag(kRxFlag), 2u);
    // A message counts when it shares any bit with the mask: two RX and one TX make three.
    EXPECT_EQ(trace::CountByFlag(kRxFlag | kTxFlag), 3u);
    ASSERT_EQ(trace::CapturedWithFlag(kTxFlag).size(), 1u);
    EXPECT_EQ(trace::CapturedWithFlag(kTxFlag)[0].line, 2u);

    // Restarting keeps the newest messages that fit: of three, the first is dropped.
    trace::StartCapture(2); // shrinking drops the oldest
    EXPECT_EQ(trace::DroppedFromCapture(), 1u);
    // The ring is full, so this pushes out the second message and brings the dropped count to 2.
    WppTraceMessage(kFileId, 4, kRxFlag, TRACE_LEVEL_VERBOSE, "four");
    auto kept = trace::Captured();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].line, 3u);
    EXPECT_EQ(kept[1].line, 4u);
    EXPECT_EQ(trace::DroppedFromCapture(), 2u);

    trace::StopCapture();
    WppTraceMessage(kFileId, 5, kRxFlag, TRACE_LEVEL_VERBOSE, "five");
    // Stopping keeps what was recorded and merely ignores new messages; the fifth is missing.
    EXPECT_EQ(trace::Captured().size(), 2u);
    trace::Clear();
    EXPECT_TRUE(trace::Captured().empty());
    // Clearing also sets the dropped count back to zero.
    EXPECT_EQ(trace::DroppedFromCapture(), 0u);
}

TEST_F(TraceTest, SessionRestoresThePreviousSettings)
{
    // Turned off first, so that the session has to switch the capture on itself and off again at
    // its end.
    trace::StopCapture();
    trace::EnableProvider(kIrpFlag, TRACE_LEVEL_ERROR);
    {
        // Its constructor applies the settings and starts the capture; its destructor puts both
        // back. What it captured stays readable afterwards.
        trace::Session session(kRxFlag, TRACE_LEVEL_RESERVED6);
        EXPECT_EQ(trace::CurrentSettings(), (trace::ProviderSettings{kRxFlag, TRACE_LEVEL_RESERVED6}));
        WppTraceMessage(kFileId, 1, kRxFlag, TRACE_LEVEL_RESERVED6, "inside");
    }
    EXPECT_EQ(trace::CurrentSettings(), (trace::ProviderSettings{kIrpFlag, TRACE_LEVEL_ERROR}));
    // Passes the restored flag and level, so the missing capture is the sole reason it is not
    // recorded.
    WppTraceMessage(kFileId, 2, kIrpFlag, TRACE_LEVEL_ERROR, "outside");
    ASSERT_EQ(trace::Captured().size(), 1u); // capture was off before the session
    EXPECT_EQ(trace::Captured()[0].text, "inside");
}

TEST_F(TraceTest, ConcurrentEmittersAreAllRecorded)
{
    trace::EnableProvider(kRxFlag, TRACE_LEVEL_RESERVED6);
    // 4 threads with 500 messages each make 2000, which the default capture size must hold or the
    // oldest would be dropped.
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                WppTraceMessage(kFileId, (ULONG)t, kRxFlag, TRACE_LEVEL_VERBOSE, "thread %d message %d", t, i);
        });
    // All threads must be done before the counts are read.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(trace::Captured().size(), (size_t)(kThreads * kEach));
    // The space after the number keeps "thread 1" from matching "thread 10" if the thread count is
    // raised. A per-thread count shows that no thread's messages were lost or mixed up.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(trace::CountContaining("thread " + std::to_string(t) + " "), (size_t)kEach);
}

TEST(TraceUnload, ADriverUnloadingStillRegisteredIsReported)
{
    // Without the fixture no other driver is registered, so the final count can be zero.
    trace::Reset();
    sim::Kernel kernel;
    DRIVER_OBJECT careless = {};
    DRIVER_OBJECT tidy = {};
    WPP_INIT_TRACING(&careless, nullptr);
    WPP_INIT_TRACING(&tidy, nullptr);
    WPP_CLEANUP(&tidy);
    Recorder recorder;
    // The tidy driver goes first, while the recorder is still empty; a violation from the other
    // would hide one of its own.
    sim::verifier::CheckDriverUnload(&tidy);
    EXPECT_FALSE(recorder.Saw(Rule::ContractViolation));
    sim::verifier::CheckDriverUnload(&careless);
    ASSERT_TRUE(recorder.Saw(Rule::ContractViolation));
    EXPECT_NE(recorder.First(Rule::ContractViolation)->message.find("WPP_CLEANUP"), std::string::npos);
    // The check also removes the careless driver's registration, so no entry is left pointing at a
    // driver that is gone.
    EXPECT_EQ(trace::RegisteredDrivers(), 0u);
}

} // namespace

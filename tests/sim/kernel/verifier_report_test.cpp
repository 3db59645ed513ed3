// Verifier reports: rule names, the recording handler, and the default stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wdm.h>

#include "sim/kernel/kernel.h"
#include "sim/kernel/verifier.h"

namespace {

using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::HasSubstr;

// Checks what a verifier report contains and where it goes. Report formats the message, adds the
// thread, the object and the current driver, and hands the result to the handler in place. A
// Recorder is that handler while it lives and gives way to the previous one when destroyed, so it
// has to exist before the report is made. Without one the default handler prints a block and
// aborts, which is why those cases run as death tests.
TEST(VerifierRuleNames, EveryRuleHasItsOwnReadableName)
{
    std::set<std::string> names;
    // Walks the rules by number, so it relies on these two being the ends of the enumeration with
    // no gaps between. A rule added after ContractViolation would not be visited.
    for (int r = (int)Rule::BugCheck; r <= (int)Rule::ContractViolation; ++r)
    {
        std::string name = sim::verifier::RuleName((Rule)r);
        EXPECT_NE(name, "unknown rule") << r;
        EXPECT_GT(name.size(), 4u) << r;
        EXPECT_TRUE(names.insert(name).second) << "duplicate name " << name;
    }
}

TEST(VerifierRuleNames, NameWhatWentWrong)
{
    struct Case {
        Rule rule;
        const char* name;
    };
    for (const Case& c : {Case{Rule::IrpDoubleCompletion, "IRP completed twice"},
                          Case{Rule::PoolDoubleFree, "pool block freed twice"},
                          Case{Rule::SpinLockWrongThread, "spin lock released by another thread"},
                          Case{Rule::LockOrderInversion, "lock order inversion"}})
        EXPECT_STREQ(sim::verifier::RuleName(c.rule), c.name);
}

TEST(VerifierRecorder, KeepsRuleThreadObjectMessageAndDriver)
{
    Recorder recorder;
    int object = 0;
    DRIVER_OBJECT driverObject = {};
    DRIVER_OBJECT* driver = &driverObject;
    {
        sim::verifier::DriverScope scope(driver);
        // The expected text needs a %p that prints 0x24 with its prefix and without padding.
        sim::verifier::Report(Rule::HandleInvalid, &object, "handle %p closed by %s", (void*)0x24, "ZwClose");
    }
    ASSERT_EQ(recorder.Violations().size(), 1u);
    const auto& v = recorder.Violations()[0];
    EXPECT_EQ(v.rule, Rule::HandleInvalid);
    EXPECT_EQ(v.object, &object);
    EXPECT_EQ(v.message, "handle 0x24 closed by ZwClose");
    EXPECT_EQ(v.thread, sim::CurrentThreadName());
    // The scope has ended by now, so the driver must have been stored when the report was made.
    EXPECT_EQ(v.driver, driver);
    EXPECT_TRUE(recorder.Saw(Rule::HandleInvalid));
    EXPECT_FALSE(recorder.Saw(Rule::HandleDoubleClose));
    recorder.Clear();
    EXPECT_TRUE(recorder.Violations().empty());
}

TEST(VerifierRecorder, LongMessagesAreKeptWhole)
{
    Recorder recorder;
    // With the exclamation mark the message is 3001 characters, so a smaller fixed buffer would
    // lose its end.
    std::string longText(3000, 'x');
    sim::verifier::Report(Rule::ContractViolation, nullptr, "%s!", longText.c_str());
    ASSERT_EQ(recorder.Violations().size(), 1u);
    EXPECT_EQ(recorder.Violations()[0].message, longText + "!");
}

TEST(VerifierRecorder, NestedRecordersRestoreTheOuterOne)
{
    Recorder outer;
    {
        Recorder inner;
        sim::verifier::Report(Rule::Deadlock, nullptr, "inner");
        EXPECT_EQ(inner.Count(Rule::Deadlock), 1u);
    }
    sim::verifier::Report(Rule::Deadlock, nullptr, "outer");
    // One entry only: the inner recorder kept its report to itself.
    ASSERT_EQ(outer.Violations().size(), 1u);
    EXPECT_EQ(outer.Violations()[0].message, "outer");
}

TEST(VerifierRecorder, RecordsReportsFromManyThreads)
{
    Recorder recorder;
    constexpr int kThreads = 4;
    constexpr int kReports = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kReports; ++i)
                sim::verifier::Report(Rule::ListCorruption, nullptr, "report %d", i);
        });
    for (auto& t : threads)
        t.join();
    // 4 threads with 50 reports each make 200; an unguarded list could lose some.
    EXPECT_EQ(recorder.Count(Rule::ListCorruption), (size_t)(kThreads * kReports));
}

TEST(VerifierDeathTest, TheDefaultHandlerPrintsOneBlockAndAborts)
{
    // The threadsafe style starts the test program afresh for the child, so threads of this
    // process do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int object = 0;
    // Addresses and the thread name differ between runs and are matched by pattern.
    EXPECT_DEATH(sim::verifier::Report(Rule::IrpDoubleCompletion, &object, "IRP %p completed again", (void*)&object),
                 "\\*\\*\\* VERIFIER STOP: IRP completed twice\n"
                 "    IRP 0x[0-9a-f]+ completed again\n"
                 "    thread: .+\n"
                 "    object: 0x[0-9a-f]+\n"
                 "    running: the kernel");
}

TEST(VerifierDeathTest, AnEmptyHandlerRestoresTheDefault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The recorder is still alive when the report is made, so only the empty handler can bring
    // back the abort.
    EXPECT_DEATH(
        {
            Recorder recorder;
            sim::verifier::SetHandler({});
            sim::verifier::Report(Rule::BugCheck, nullptr, "stop");
        },
        "VERIFIER STOP: bug check");
}

} // namespace

// The call hook: it runs after each driver call is logged and before the call returns, sees the
// call's result, may call the stack itself, and is gone after a reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/sim/net/net_fixture.h"

namespace sim::net::testing {
namespace {

using ::testing::ElementsAre;

class CallHookTest : public NetTest {
protected:
    void TearDown() override
    {
        SetCallHook(nullptr);
        NetTest::TearDown();
    }
};

TEST_F(CallHookTest, SeesEachCallWithItsResultBeforeItReturns)
{
    std::vector<std::string> seen;
    size_t loggedWhenSeen = 0;
    SetCallHook([&](const Call& call) {
        seen.push_back(Describe(call));
        loggedWhenSeen = Calls().size();
    });
    const MIB_UNICASTIPADDRESS_ROW row = AddressRow(wwan_, "192.0.2.1", 24);

    ASSERT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_SUCCESS);
    EXPECT_EQ(loggedWhenSeen, 1u) << "logged before the hook runs";
    ASSERT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_DUPLICATE_OBJECTID);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen[0], ::testing::EndsWith("-> 0x00000000"));
    EXPECT_THAT(seen[1], ::testing::HasSubstr("CreateUnicastIpAddressEntry"));
    EXPECT_THAT(seen[1], ::testing::EndsWith("-> 0xc000022a")) << "STATUS_DUPLICATE_OBJECTID";
}

TEST_F(CallHookTest, MayChangeTheTablesBetweenTwoCalls)
{
    // Whatever the hook does happens before the caller's next call: the address the caller just
    // created is gone by the time it reads the table.
    SetCallHook([&](const Call& call) {
        if (call.function == Function::CreateUnicastIpAddressEntry && NT_SUCCESS(call.status))
        {
            const MIB_UNICASTIPADDRESS_ROW victim = AddressRow(wwan_, "192.0.2.1", 24);
            DeleteUnicastIpAddressEntry(&victim);
        }
    });
    const MIB_UNICASTIPADDRESS_ROW row = AddressRow(wwan_, "192.0.2.1", 24);
    ASSERT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_SUCCESS);

    EXPECT_TRUE(Addresses(wwan_, AF_INET).empty());
    std::vector<Function> functions;
    for (const Call& c : Calls())
        functions.push_back(c.function);
    EXPECT_THAT(functions,
                ElementsAre(Function::CreateUnicastIpAddressEntry, Function::DeleteUnicastIpAddressEntry));
}

TEST_F(CallHookTest, ResetRemovesIt)
{
    int runs = 0;
    SetCallHook([&](const Call&) { ++runs; });
    Reset();
    AddInterface(WwanInterface());
    const MIB_UNICASTIPADDRESS_ROW row = AddressRow(wwan_, "192.0.2.1", 24);
    CreateUnicastIpAddressEntry(&row);
    EXPECT_EQ(runs, 0);
}

} // namespace
} // namespace sim::net::testing

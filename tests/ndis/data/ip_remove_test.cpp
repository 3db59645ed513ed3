// Removing a session's addresses and default routes when its link goes down: only the driver's
// own rows go, on every path that ends the session, also when the link goes down while the
// settings are still being applied.
#include "ip_fixture.h"

#include "support/kthread.h"

namespace mpip
{
namespace
{

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using sim::net::Call;
using sim::net::Function;

class IpRemoveTest : public IpTest
{
  protected:
    ~IpRemoveTest() override { sim::net::SetCallHook(nullptr); }

    void ApplyDualStack()
    {
        SetDualStack();
        MPIP_ApplyIpSettings(adapter_);
        ASSERT_EQ(DriverAddresses().size(), 2u);
        ASSERT_EQ(DriverRoutes().size(), 2u);
    }

    // The link-down indication's part that matters here, as another thread runs it.
    void LinkDownNow()
    {
        InterlockedExchange(&adapter_->Disconnected, 1);
        MPIP_RemoveIpSettings(adapter_);
    }
};

TEST_F(IpRemoveTest, LinkDownRemovesEveryDriverRowOfBothFamiliesAndNothingElse)
{
    ASSERT_EQ(sim::net::AddSystemAddress(luid_, sim::net::Ipv4("198.51.100.7"), 24), STATUS_SUCCESS);
    ASSERT_EQ(sim::net::AddSystemRoute(luid_, sim::net::Ipv4("10.0.0.0"), 8, sim::net::Ipv4("198.51.100.1")),
              STATUS_SUCCESS);
    const std::vector<std::string> addresses = AddressTexts(), routes = RouteTexts();
    ApplyDualStack();
    sim::net::ClearCalls();

    MPIP_RemoveIpSettings(adapter_);

    EXPECT_EQ(AddressTexts(), addresses);
    EXPECT_EQ(RouteTexts(), routes);
    // IPv4 first, addresses before routes.
    std::vector<std::pair<Function, ADDRESS_FAMILY>> deletes;
    for (const Call& c : sim::net::Calls())
        if (c.function == Function::DeleteUnicastIpAddressEntry || c.function == Function::DeleteIpForwardEntry2)
        {
            EXPECT_EQ(c.status, STATUS_SUCCESS) << sim::net::Describe(c);
            EXPECT_EQ(c.luid.Value, luid_.Value);
            deletes.emplace_back(c.function, c.family);
        }
    EXPECT_THAT(deletes, ElementsAre(std::pair{Function::DeleteUnicastIpAddressEntry, (ADDRESS_FAMILY)AF_INET},
                                     std::pair{Function::DeleteUnicastIpAddressEntry, (ADDRESS_FAMILY)AF_INET6},
                                     std::pair{Function::DeleteIpForwardEntry2, (ADDRESS_FAMILY)AF_INET},
                                     std::pair{Function::DeleteIpForwardEntry2, (ADDRESS_FAMILY)AF_INET6}));

    sim::net::ClearCalls();
    MPIP_RemoveIpSettings(adapter_);
    EXPECT_THAT(sim::net::Calls(), IsEmpty()) << "a second link down has nothing left to delete";
}

TEST_F(IpRemoveTest, RowTheStackDroppedMeanwhileIsForgotten)
{
    ApplyDualStack();
    ASSERT_TRUE(sim::net::RemoveInterface(luid_));
    sim::net::AddInterface(sim::net::Interface{luid_, kInstanceGuid, kInterfaceIndex});

    MPIP_RemoveIpSettings(adapter_);
    sim::net::ClearCalls();
    MPIP_RemoveIpSettings(adapter_);
    EXPECT_THAT(sim::net::Calls(), IsEmpty());
}

TEST_F(IpRemoveTest, ForcedLinkDownIndicationRemovesTheRows)
{
    g_Mp.Ndis6Available = FALSE; // no NDIS handle here: the link-state indication is not made
    ApplyDualStack();
    adapter_->ConnectedCount = 1;

    MPMAIN_IndicateLinkDown(adapter_, TRUE);

    EXPECT_THAT(DriverAddresses(), IsEmpty());
    EXPECT_THAT(DriverRoutes(), IsEmpty());
}

TEST_F(IpRemoveTest, LinkDownOfOneOfTwoSessionsKeepsTheRowsUntilTheLastGoes)
{
    g_Mp.Ndis6Available = FALSE;
    ApplyDualStack();
    adapter_->ConnectedCount = 2;

    MPMAIN_IndicateLinkDown(adapter_, FALSE);
    EXPECT_EQ(DriverAddresses().size(), 2u);

    MPMAIN_IndicateLinkDown(adapter_, FALSE);
    EXPECT_THAT(DriverAddresses(), IsEmpty());
    EXPECT_THAT(DriverRoutes(), IsEmpty());
}

TEST_F(IpRemoveTest, ApplyAfterTheLinkWentDownCreatesNothing)
{
    SetDualStack();
    InterlockedExchange(&adapter_->Disconnected, 1);

    MPIP_ApplyIpSettings(adapter_);

    EXPECT_EQ(CallCount(Function::CreateUnicastIpAddressEntry), 0u);
    EXPECT_EQ(CallCount(Function::CreateIpForwardEntry2), 0u);
    EXPECT_THAT(DriverAddresses(), IsEmpty());
}

// The link goes down (and its removal runs) on another path right after the stack accepted a row,
// before apply could remember it: apply itself takes its rows away again.
TEST_F(IpRemoveTest, RowCreatedAsTheLinkWentDownIsDeletedByItsCreator)
{
    struct Case
    {
        const char* name;
        Function after;
    };
    const Case cases[] = {
        {"after the IPv4 address", Function::CreateUnicastIpAddressEntry},
        {"after the IPv4 default route", Function::CreateIpForwardEntry2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        InterlockedExchange(&adapter_->Disconnected, 0);
        SetDualStack();
        bool fired = false;
        sim::net::SetCallHook([&](const Call& call) {
            if (!fired && call.function == c.after && NT_SUCCESS(call.status))
            {
                fired = true;
                LinkDownNow();
            }
        });

        MPIP_ApplyIpSettings(adapter_);
        sim::net::SetCallHook(nullptr);

        EXPECT_TRUE(fired);
        EXPECT_THAT(DriverAddresses(), IsEmpty());
        EXPECT_THAT(DriverRoutes(), IsEmpty());
        sim::net::ClearCalls();
        MPIP_RemoveIpSettings(adapter_);
        EXPECT_THAT(sim::net::Calls(), IsEmpty()) << "nothing is left remembered";
    }
}

TEST_F(IpRemoveTest, LinkDownDuringTheRetryPauseEndsTheRetries)
{
    SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0");
    sim::net::FailNext(sim::net::Operation::CreateAddress, 4, STATUS_INVALID_DEVICE_STATE);
    bool fired = false;
    sim::net::SetCallHook([&](const Call& call) {
        if (!fired && call.function == Function::CreateUnicastIpAddressEntry)
        {
            fired = true;
            LinkDownNow();
        }
    });

    MPIP_ApplyIpSettings(adapter_);

    EXPECT_EQ(CallCount(Function::CreateUnicastIpAddressEntry), 1u);
    EXPECT_EQ(CallCount(Function::CreateIpForwardEntry2), 0u);
    EXPECT_THAT(DriverAddresses(), IsEmpty());
}

// Apply on the worker and a link down on another machine thread, interleaved by the simulated
// clock: the address creation keeps failing while the link goes down 1.5 s in.
TEST_F(IpRemoveTest, RemoveOnAnotherThreadDuringApplyLeavesNoRows)
{
    SetDualStack();
    sim::net::FailNext(sim::net::Operation::CreateAddress, 2, STATUS_INVALID_DEVICE_STATE);
    {
        sim::test::Thread worker([&] { MPIP_ApplyIpSettings(adapter_); }, "worker");
        sim::test::Thread pump(
            [&] {
                LARGE_INTEGER delay;
                delay.QuadPart = -15 * sim::clock::kSecond / 10;
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
                LinkDownNow();
            },
            "pump");
    }
    EXPECT_EQ(CallCount(Function::CreateUnicastIpAddressEntry), 2u) << "tries at 0 s and 1 s; down at 1.5 s";
    EXPECT_THAT(DriverAddresses(), IsEmpty());
    EXPECT_THAT(DriverRoutes(), IsEmpty());
}

} // namespace
} // namespace mpip

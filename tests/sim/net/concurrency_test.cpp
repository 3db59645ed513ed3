// The stack is shared by every thread of the machine: concurrent creates, deletes and table reads
// leave it consistent.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/sim/net/net_fixture.h"

namespace sim::net::testing {
namespace {

using ConcurrencyTest = NetTest;

TEST_F(ConcurrencyTest, ConcurrentCallsKeepTheTablesConsistent)
{
    constexpr int kWriters = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([this, w] {
            const std::string kept = "10.0." + std::to_string(w) + ".1";
            const std::string churned = "10.1." + std::to_string(w) + ".1";
            const MIB_UNICASTIPADDRESS_ROW keep = AddressRow(wwan_, kept.c_str(), 24);
            EXPECT_EQ(CreateUnicastIpAddressEntry(&keep), STATUS_SUCCESS);
            for (int round = 0; round < kRounds; ++round)
            {
                const MIB_UNICASTIPADDRESS_ROW row = AddressRow(wwan_, churned.c_str(), 24);
                EXPECT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_SUCCESS);
                EXPECT_EQ(DeleteUnicastIpAddressEntry(&row), STATUS_SUCCESS);
            }
        });
    threads.emplace_back([] {
        for (int round = 0; round < kRounds; ++round)
        {
            PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
            ASSERT_EQ(GetUnicastIpAddressTable(AF_INET, &table), STATUS_SUCCESS);
            // The loopback address and at most one churned address per writer besides the kept ones.
            EXPECT_LE(table->NumEntries, 1u + 2 * kWriters);
            FreeMibTable(table);
        }
    });
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(Addresses(wwan_, AF_INET).size(), (size_t)kWriters);
    EXPECT_EQ(Calls(Function::CreateUnicastIpAddressEntry).size(), (size_t)kWriters * (kRounds + 1));
}

} // namespace
} // namespace sim::net::testing

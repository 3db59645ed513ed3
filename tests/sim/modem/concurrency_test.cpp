// The stack calls the modem from several threads at once: commands on two interfaces, bulk
// loopback and a reader woken by the device's callbacks. Nothing is lost or duplicated.
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "sim/modem/modem.h"
#include "sim/modem/modem_test_util.h"

namespace sim::modem
{
namespace
{

using test::Req;

// Drives one Modem from four threads at once: two send rpx Sync commands on different interfaces,
// one writes bulk-OUT on 0x04 and one reads bulk-IN on 0x85. The device's ready callback bumps a
// counter under the mutex, and the reader sleeps on it when a read gives nothing. The totals are
// compared only after every thread has joined, so they need no locking of their own.
TEST(Concurrency, ParallelCommandsAndBulkTrafficAreAllDelivered)
{
    Modem modem;
    UsbDevice& usb = modem.usb();
    test::Configure(usb);

    std::mutex mutex;
    std::condition_variable ready;
    uint64_t readySignals = 0;
    usb.SetEvents({[&](uint8_t ep)
                   {
                       if (ep != 0x85)
                           return;
                       std::lock_guard lock(mutex);
                       ++readySignals;
                       ready.notify_all();
                   },
                   nullptr, nullptr});

    constexpr int kCommands = 200;
    constexpr int kWrites = 200;
    constexpr size_t kWriteSize = 100;

    auto commands = [&](uint16_t iface)
    {
        for (int i = 0; i < kCommands; ++i)
        {
            rpx::Packet p;
            // Ids run from 1 to 200 on both command threads, so the same id is in use on two
            // interfaces at once.
            p.transactionId = uint16_t(i + 1);
            p.messages.push_back({rpx::Sync, {}});
            std::vector<uint8_t> bytes = rpx::Build(p);
            EXPECT_EQ(usb.Control(Req(0x21, 0x00, 0, iface, uint16_t(bytes.size())), bytes).status,
                      USBD_STATUS_SUCCESS);
        }
    };
    auto writer = [&]
    {
        for (int i = 0; i < kWrites; ++i)
        {
            std::vector<uint8_t> data = test::Pattern(kWriteSize, uint8_t(i));
            EXPECT_EQ(usb.WriteOut(0x04, data), TransferResult::Ok(kWriteSize));
        }
    };
    size_t received = 0;
    auto reader = [&]
    {
        std::vector<uint8_t> buffer(4096);
        int transfers = 0;
        while (transfers < kWrites)
        {
            TransferResult r = usb.ReadIn(0x85, buffer);
            if (r.outcome == Outcome::Done)
            {
                EXPECT_EQ(r.length, kWriteSize);
                received += r.length;
                ++transfers;
                continue;
            }
            std::unique_lock lock(mutex);
            // A write may land between the failed read and this lock. Its signal is then already
            // part of `seen` and the counter alone would wait for another one, so the predicate
            // also asks whether bytes are queued.
            const uint64_t seen = readySignals;
            ready.wait(lock, [&] { return readySignals != seen || usb.QueuedInBytes(0x85) != 0; });
        }
    };

    std::thread threads[] = {std::thread(commands, 4), std::thread(commands, 0x80), std::thread(writer),
                             std::thread(reader)};
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(received, kWrites * kWriteSize);
    EXPECT_EQ(usb.PendingResponses(4), size_t(kCommands));
    EXPECT_EQ(usb.PendingResponses(0x80), size_t(kCommands));
    // A notification is 8 bytes, so 400 commands leave 400 * 8 = 3200 bytes on the interrupt
    // endpoint, which no thread reads.
    EXPECT_EQ(usb.QueuedInBytes(0x86), size_t(2 * kCommands * 8)); // one RESPONSE_AVAILABLE each
    EXPECT_EQ(modem.rpx().counters().requests, uint64_t(2 * kCommands));
    EXPECT_EQ(modem.control().Syncs(), uint32_t(2 * kCommands));
}

} // namespace
} // namespace sim::modem

// Notifications on the interrupt pipe as tests script them: raw notifications of any length or
// shape, the endpoint that carries them, and one RESPONSE_AVAILABLE per queued response. The
// built-in modem's network function is interface 4 with its interrupt endpoint 0x86 (16-byte
// packets) and the mux interfaces 0x80 and up.
#include <gtest/gtest.h>

#include <vector>

#include "sim/modem/cdc.h"
#include "sim/modem/modem_test_util.h"
#include "sim/modem/usbdevice.h"

namespace sim::modem
{
namespace
{

using test::Read;

constexpr uint8_t kNetInterrupt = 0x86;
constexpr uint16_t kNetInterface = 4;
constexpr uint16_t kDiagInterface = 2; // no interrupt endpoint, and a serial port borrows none
constexpr uint16_t kMuxInterface = 0x80;
constexpr size_t kInterruptPacket = 16;

class NotificationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dev = std::make_unique<UsbDevice>(BuiltInProfile());
        test::Configure(*dev);
    }
    // The transfers a driver reading one packet at a time sees, until the endpoint is empty.
    std::vector<std::vector<uint8_t>> Drain()
    {
        std::vector<std::vector<uint8_t>> transfers;
        while (dev->QueuedInBytes(kNetInterrupt) > 0 || transfers.empty())
        {
            TransferResult r;
            std::vector<uint8_t> bytes = Read(*dev, kNetInterrupt, kInterruptPacket, &r);
            if (r.outcome != Outcome::Done)
                break;
            transfers.push_back(bytes);
        }
        return transfers;
    }
    std::unique_ptr<UsbDevice> dev;
};

TEST_F(NotificationTest, RawNotificationsArriveAsTheyWereGiven)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<std::vector<uint8_t>> transfers; // as read 16 bytes at a time
    };
    const std::vector<uint8_t> long40(40, 0x5A);
    const Case cases[] = {
        {"a short header", {0xA1, 0x01, 0x00}, {{0xA1, 0x01, 0x00}}},
        {"one byte short of a header", {0xA1, 0x01, 0, 0, 4, 0, 0}, {{0xA1, 0x01, 0, 0, 4, 0, 0}}},
        {"an odd length", {0xA1, 0x20, 0, 0, 4, 0, 2, 0, 0x03}, {{0xA1, 0x20, 0, 0, 4, 0, 2, 0, 0x03}}},
        {"a speed change cut in its rates",
         {0xA1, 0x2A, 0, 0, 4, 0, 8, 0, 1, 2, 3, 4, 5},
         {{0xA1, 0x2A, 0, 0, 4, 0, 8, 0, 1, 2, 3, 4, 5}}},
        {"wIndex naming another interface", {0xA1, 0x01, 0, 0, 0xFF, 0, 0, 0}, {{0xA1, 0x01, 0, 0, 0xFF, 0, 0, 0}}},
        {"longer than a packet",
         long40,
         {std::vector<uint8_t>(16, 0x5A), std::vector<uint8_t>(16, 0x5A), std::vector<uint8_t>(8, 0x5A)}},
        {"a zero-length packet", {}, {{}}},
    };
    for (const Case& c : cases)
    {
        const uint64_t before = dev->counters().notifications;
        ASSERT_TRUE(dev->QueueRawNotification(kNetInterface, c.bytes)) << c.name;
        EXPECT_EQ(dev->counters().notifications, before + 1) << c.name;
        EXPECT_EQ(Drain(), c.transfers) << c.name;
        EXPECT_EQ(dev->QueuedInBytes(kNetInterrupt), 0u) << c.name;
    }
}

TEST_F(NotificationTest, RawNotificationsFollowTheirCarrierOrAreLost)
{
    // A mux interface's notifications ride on its function's interrupt pipe.
    EXPECT_TRUE(dev->QueueRawNotification(kMuxInterface, std::vector<uint8_t>{0xA1, 0x00}));
    EXPECT_EQ(Read(*dev, kNetInterrupt, kInterruptPacket), (std::vector<uint8_t>{0xA1, 0x00}));

    EXPECT_FALSE(dev->QueueRawNotification(kDiagInterface, std::vector<uint8_t>{0xA1, 0x00}));
    EXPECT_EQ(dev->counters().notificationsLost, 1u);

    dev->Unplug();
    EXPECT_FALSE(dev->QueueRawNotification(kNetInterface, std::vector<uint8_t>{0xA1, 0x00}));
}

TEST_F(NotificationTest, EveryQueuedResponseIsAnnouncedOnceOnItsInterface)
{
    for (uint16_t iface : {kNetInterface, kMuxInterface, kNetInterface, uint16_t(kMuxInterface + 1)})
        dev->QueueResponse(iface, {0x01, 0x02, 0x03});
    std::vector<uint16_t> announced;
    for (const std::vector<uint8_t>& t : Drain())
    {
        ASSERT_EQ(t.size(), cdc::kNotificationHeaderSize);
        EXPECT_EQ(t[0], cdc::kNotificationRequestType);
        EXPECT_EQ(t[1], cdc::ResponseAvailable);
        announced.push_back(uint16_t(t[4] | (t[5] << 8)));
    }
    EXPECT_EQ(announced, (std::vector<uint16_t>{kNetInterface, kMuxInterface, kNetInterface, kMuxInterface + 1}));
    EXPECT_EQ(dev->PendingResponses(kNetInterface), 2u);
    EXPECT_EQ(dev->PendingResponses(kMuxInterface), 1u);
}

} // namespace
} // namespace sim::modem

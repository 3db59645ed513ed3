// The USB device model as the stack drives it: control requests, bulk and interrupt endpoints,
// notifications, power, removal and injected faults. The built-in modem's endpoints: AT port
// interrupt 0x81, bulk 0x82/0x01; diagnostics 0x83/0x02; NMEA 0x84/0x03; network bulk 0x85/0x04
// and interrupt 0x86.
#include <algorithm>

#include <gtest/gtest.h>

#include "sim/modem/cdc.h"
#include "sim/modem/modem_test_util.h"
#include "sim/modem/usbdevice.h"

namespace sim::modem
{
namespace
{

using test::ControlIn;
using test::ControlOut;
using test::Pattern;
using test::Read;
using test::Req;

// Bit 7 of an endpoint address gives the direction: 0x81, 0x85 and 0x86 are read by the host, and
// 0x04 is written. These constants have to agree with BuiltInProfile(), since the tests address
// the device by number and not through the profile.
constexpr uint8_t kAtInterrupt = 0x81;
constexpr uint8_t kNetIn = 0x85;
constexpr uint8_t kNetOut = 0x04;
constexpr uint8_t kNetInterrupt = 0x86;
constexpr uint16_t kNetInterface = 4;

// Every test starts with its own unconfigured device built from the built-in profile. Tests that
// need another profile call Make again and must then configure the new device.
class DeviceTest : public ::testing::Test
{
  protected:
    void SetUp() override { Make(BuiltInProfile()); }
    // Replacing dev drops the former device with its configuration, queues and counters. The event
    // log is a member of the fixture and is not cleared here, so events from an earlier device
    // remain in it.
    void Make(Profile p)
    {
        dev = std::make_unique<UsbDevice>(std::move(p));
        dev->SetEvents(events.Events());
    }
    // Sends SET_CONFIGURATION with value 1, which has no data stage, hence Ok(0). Tests that
    // compare events.ready exactly clear the log after this call, so that just the events of the
    // step under test are counted.
    void Configure() { ASSERT_EQ(dev->Control(Req(0x00, 0x09, 1), {}), TransferResult::Ok(0)); }

    std::unique_ptr<UsbDevice> dev;
    test::EventLog events;
};

// ---- Standard requests.

struct StandardCase
{
    // The expected length is the number of bytes really transferred, which may be less than the
    // wLength in the setup packet. A case that stalls expects 0.
    const char* name;
    SetupPacket setup;
    USBD_STATUS status;
    uint32_t length;
};

class StandardRequests : public DeviceTest, public ::testing::WithParamInterface<StandardCase>
{
};

// The device is configured first because the table also holds interface and endpoint requests. A
// stall still has the outcome Done: the request was answered, and the refusal shows in the status.
// ControlIn also serves the requests without a data stage, whose wLength is 0.
TEST_P(StandardRequests, Answer)
{
    Configure();
    TransferResult r;
    ControlIn(*dev, GetParam().setup, &r);
    EXPECT_EQ(r.outcome, Outcome::Done);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.length, GetParam().length);
}

// In a descriptor request the high byte of wValue is the type and the low byte the index: 0x0302
// is string 2, 0x0363 is string 0x63, 0x0201 a second configuration. The answer is the shorter of
// wLength and the descriptor, so asking for 1024 bytes of configuration gives 197, and asking for
// 8 bytes of the device descriptor gives 8. A change to the built-in profile that adds or removes
// descriptors changes the 197.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandardRequests,
    ::testing::Values(
        StandardCase{"DeviceDescriptor", Req(0x80, 0x06, 0x0100, 0, 18), USBD_STATUS_SUCCESS, 18},
        StandardCase{"DeviceDescriptorPrefix", Req(0x80, 0x06, 0x0100, 0, 8), USBD_STATUS_SUCCESS, 8},
        StandardCase{"ConfigurationHeader", Req(0x80, 0x06, 0x0200, 0, 9), USBD_STATUS_SUCCESS, 9},
        StandardCase{"ConfigurationWhole", Req(0x80, 0x06, 0x0200, 0, 1024), USBD_STATUS_SUCCESS, 197},
        StandardCase{"NoSecondConfiguration", Req(0x80, 0x06, 0x0201, 0, 9), USBD_STATUS_STALL_PID, 0},
        StandardCase{"LanguageTable", Req(0x80, 0x06, 0x0300, 0, 255), USBD_STATUS_SUCCESS, 4},
        StandardCase{"StringPrefix", Req(0x80, 0x06, 0x0302, 0x0409, 4), USBD_STATUS_SUCCESS, 4},
        StandardCase{"UnknownString", Req(0x80, 0x06, 0x0363, 0x0409, 255), USBD_STATUS_STALL_PID, 0},
        StandardCase{"GetConfiguration", Req(0x80, 0x08, 0, 0, 1), USBD_STATUS_SUCCESS, 1},
        StandardCase{"SetUnknownConfiguration", Req(0x00, 0x09, 2), USBD_STATUS_STALL_PID, 0},
        StandardCase{"DeviceStatus", Req(0x80, 0x00, 0, 0, 2), USBD_STATUS_SUCCESS, 2},
        StandardCase{"EndpointStatus", Req(0x82, 0x00, 0, kNetIn, 2), USBD_STATUS_SUCCESS, 2},
        StandardCase{"StatusOfUnknownEndpoint", Req(0x82, 0x00, 0, 0x8F, 2), USBD_STATUS_STALL_PID, 0},
        StandardCase{"SetInterfaceDefault", Req(0x01, 0x0B, 0, kNetInterface), USBD_STATUS_SUCCESS, 0},
        StandardCase{"SetMissingAlternate", Req(0x01, 0x0B, 1, kNetInterface), USBD_STATUS_STALL_PID, 0},
        StandardCase{"SyncFrameUnsupported", Req(0x82, 0x0C, 0, kNetIn, 2), USBD_STATUS_STALL_PID, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A host reads a few bytes first to learn the size. The first byte of a string descriptor is its
// full length, so even a 4-byte answer must carry the length of the whole string and not 4. No
// Configure is needed, as descriptors can be read before it.
TEST_F(DeviceTest, StringPrefixCarriesTheFullLength)
{
    const std::vector<uint8_t> prefix = ControlIn(*dev, Req(0x80, 0x06, 0x0302, 0x0409, 4));
    ASSERT_EQ(prefix.size(), 4u);
    const std::vector<uint8_t> whole = ControlIn(*dev, Req(0x80, 0x06, 0x0302, 0x0409, prefix[0]));
    EXPECT_EQ(whole.size(), prefix[0]);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), whole.begin()));
}

// Before SET_CONFIGURATION the class request and the bulk read are both refused with a stall. The
// read must not give a NAK, which would mean that the endpoint exists and merely has no data.
TEST_F(DeviceTest, NothingButStandardRequestsBeforeConfiguration)
{
    TransferResult r;
    EXPECT_EQ(ControlIn(*dev, Req(0x80, 0x06, 0x0100, 0, 18), &r).size(), 18u);
    EXPECT_EQ(ControlOut(*dev, Req(0x21, 0x22, 1, kNetInterface)).status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(Read(*dev, kNetIn, 512, &r).size(), 0u);
    EXPECT_EQ(r.status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(dev->Configuration(), 0);
}

// Selecting configuration 0 must drop both kinds of waiting data: bytes on the bulk endpoint and
// encapsulated responses on the interface. The queues are looked at after a second Configure,
// which shows that the old data does not come back with the endpoints.
TEST_F(DeviceTest, UnconfigureFlushesQueuedData)
{
    Configure();
    dev->QueueIn(kNetIn, Pattern(100));
    dev->QueueResponse(kNetInterface, Pattern(20));
    ASSERT_EQ(dev->Control(Req(0x00, 0x09, 0), {}), TransferResult::Ok(0));
    EXPECT_EQ(dev->Configuration(), 0);
    Configure();
    EXPECT_EQ(dev->QueuedInBytes(kNetIn), 0u);
    EXPECT_EQ(dev->PendingResponses(kNetInterface), 0u);
}

// Request 0x03 sets a feature and 0x01 clears it; feature 1 of the device recipient is remote
// wakeup. The device status reports it in bit 1, so the armed device answers 0x02, 0x00.
TEST_F(DeviceTest, RemoteWakeupFeatureIsArmedAndClearedByRequests)
{
    Configure();
    ASSERT_EQ(dev->Control(Req(0x00, 0x03, 1), {}), TransferResult::Ok(0));
    EXPECT_TRUE(dev->RemoteWakeArmed());
    EXPECT_EQ(ControlIn(*dev, Req(0x80, 0x00, 0, 0, 2)), (std::vector<uint8_t>{0x02, 0x00}));
    ASSERT_EQ(dev->Control(Req(0x00, 0x01, 1), {}), TransferResult::Ok(0));
    EXPECT_FALSE(dev->RemoteWakeArmed());
    EXPECT_EQ(dev->counters().remoteWakeupClears, 1u);

    Profile noWake = BuiltInProfile();
    // A device whose profile lacks remote wakeup has to refuse the request, so that the host does
    // not count on a wake that cannot come.
    noWake.device.remoteWakeup = false;
    Make(noWake);
    Configure();
    EXPECT_EQ(dev->Control(Req(0x00, 0x03, 1), {}).status, USBD_STATUS_STALL_PID);
}

// ---- Class requests.

TEST_F(DeviceTest, LineStateIsKeptPerInterface)
{
    // In request 0x22 bit 0 of wValue is DTR and bit 1 is RTS: value 1 raises DTR alone, and value
    // 3 raises both.
    Configure();
    EXPECT_EQ(ControlOut(*dev, Req(0x21, 0x22, 1, kNetInterface)), TransferResult::Ok(0));
    EXPECT_TRUE(dev->LineStateOf(kNetInterface).dtr);
    EXPECT_FALSE(dev->LineStateOf(kNetInterface).rts);
    // Interface 2 stays untouched by the request to interface 4, so the state cannot be one set of
    // flags shared by the whole device.
    EXPECT_FALSE(dev->LineStateOf(2).dtr);
    EXPECT_EQ(ControlOut(*dev, Req(0x21, 0x22, 0, kNetInterface)), TransferResult::Ok(0));
    EXPECT_FALSE(dev->LineStateOf(kNetInterface).dtr);
    // Both requests to this interface are counted, the one that raised DTR and the one that
    // dropped it.
    EXPECT_EQ(dev->LineStateOf(kNetInterface).lineStateRequests, 2u);
    // Mux interfaces take class requests too.
    EXPECT_EQ(ControlOut(*dev, Req(0x21, 0x22, 3, 0x81)), TransferResult::Ok(0));
    EXPECT_TRUE(dev->LineStateOf(0x81).rts);
}

TEST_F(DeviceTest, LineCodingBreakAndCommFeature)
{
    Configure();
    // The rate comes first as a 32-bit little-endian number: 0x80, 0x25 is 0x2580, which is 9600.
    // The read that follows must return the same seven bytes.
    const std::vector<uint8_t> coding = {0x80, 0x25, 0x00, 0x00, 2, 1, 7}; // 9600, 2 stop, odd, 7 bits
    EXPECT_EQ(ControlOut(*dev, Req(0x21, 0x20, 0, 0), coding), TransferResult::Ok(7));
    EXPECT_EQ(ControlIn(*dev, Req(0xA1, 0x21, 0, 0, 7)), coding);
    // The break duration is carried in wValue, so there is no data stage. 0xFFFF is kept as it
    // came and not treated as a number of milliseconds to wait for.
    EXPECT_EQ(ControlOut(*dev, Req(0x21, 0x23, 0xFFFF, 0)), TransferResult::Ok(0));
    EXPECT_EQ(dev->LineStateOf(0).lastBreak, 0xFFFF);
    // Here wValue selects the feature (1, the abstract state) and wIndex names the interface, also
    // 1. The two data bytes are a little-endian word, read back below with request 0x03.
    EXPECT_EQ(ControlOut(*dev, Req(0x21, 0x02, 1, 1), {0x01, 0x00}), TransferResult::Ok(2));
    EXPECT_EQ(dev->LineStateOf(1).abstractState, 1);
    EXPECT_EQ(ControlIn(*dev, Req(0xA1, 0x03, 1, 1, 2)), (std::vector<uint8_t>{0x01, 0x00}));
}

// Six requests, each wrong in one respect: a line coding of 3 bytes instead of 7, an interface or
// mux interface the device does not have, an unknown request code, the wrong recipient, and
// missing data.
TEST_F(DeviceTest, MalformedClassRequestsStall)
{
    Configure();
    struct
    {
        const char* what;
        SetupPacket setup;
        std::vector<uint8_t> data;
    } cases[] = {
        {"short line coding", Req(0x21, 0x20, 0, 0), {1, 2, 3}},
        {"unknown interface", Req(0x21, 0x22, 1, 9), {}},
        {"unknown mux interface", Req(0x21, 0x22, 1, 0x83), {}},
        {"unknown class request", Req(0x21, 0x7F, 0, 0), {}},
        {"endpoint recipient", Req(0x22, 0x22, 1, 0), {}},
        {"comm feature without data", Req(0x21, 0x02, 1, 1), {}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ControlOut(*dev, c.setup, c.data).status, USBD_STATUS_STALL_PID) << c.what;
    }
    // One stall per case and no other: Configure and the helpers must not add any. A new entry in
    // the table needs no change here as long as it stalls once.
    EXPECT_EQ(dev->counters().stalls, std::size(cases));
}

// Raising DTR on interface 0 makes the device queue a serial state notification and announce its
// interrupt endpoint. The eight header bytes give a length of 2, and the state follows as the
// little-endian word 0x0003. The log is cleared first so that the comparison sees this one event.
TEST_F(DeviceTest, DtrIsReflectedAsSerialStateOnTheAtPort)
{
    Configure();
    events.ready.clear();
    EXPECT_EQ(ControlOut(*dev, Req(0x21, 0x22, 1, 0)), TransferResult::Ok(0));
    EXPECT_EQ(events.ready, (std::vector<uint8_t>{kAtInterrupt}));
    EXPECT_EQ(Read(*dev, kAtInterrupt, 16), (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x03, 0x00}));
    EXPECT_EQ(ControlOut(*dev, Req(0x21, 0x22, 1, 0)), TransferResult::Ok(0)); // no change, no notification
    EXPECT_EQ(dev->QueuedInBytes(kAtInterrupt), 0u);
}

// ---- Vendor requests.

struct VendorCase
{
    // The optional set function edits the profile before the device is built from it. An empty
    // answer stands for a request that returns no data, and state is asked after the request has
    // been answered.
    const char* name;
    std::function<void(Profile&)> set;
    SetupPacket setup;
    std::vector<uint8_t> answer;
    std::function<bool(const UsbDevice&)> state;
};

class VendorRequests : public DeviceTest, public ::testing::WithParamInterface<VendorCase>
{
};

TEST_P(VendorRequests, AnswerAndState)
{
    // The profile goes into the device when it is constructed, so the edit has to come first and
    // the device built by SetUp is replaced. A case with nullptr gives an empty std::function,
    // which must not be called, hence the check.
    Profile p = BuiltInProfile();
    if (GetParam().set)
        GetParam().set(p);
    Make(p);
    Configure();
    EXPECT_EQ(ControlIn(*dev, GetParam().setup), GetParam().answer);
    EXPECT_TRUE(GetParam().state(*dev));
}

// The device state follows the answer the profile prescribes, not the request alone. Request 0x02
// turns feature 0 on when the answer is 1, but with the answer 2 the byte is still returned and
// the feature stays off. The trailer works the same way, with 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, VendorRequests,
    ::testing::Values(VendorCase{"Feature0On",
                                 nullptr,
                                 Req(0xC0, 0x02, 1, 4, 1),
                                 {1},
                                 [](const UsbDevice& d)
                                 { return d.FeatureEnabled(0) && !d.FeatureEnabled(1); }},
                      VendorCase{"Features12On",
                                 nullptr,
                                 Req(0xC0, 0x03, 1, 4, 1),
                                 {1},
                                 [](const UsbDevice& d) {
                                     // Request 0x03 switches features 1 and 2 together and must
                                     // leave feature 0 alone, which has its own request, 0x02.
                                     return !d.FeatureEnabled(0) && d.FeatureEnabled(1) &&
                                            d.FeatureEnabled(2);
                                 }},
                      VendorCase{"Feature0Refused",
                                 [](Profile& p) { p.vendor.featureAnswer[0] = 2; },
                                 Req(0xC0, 0x02, 1, 4, 1),
                                 {2},
                                 [](const UsbDevice& d) { return !d.FeatureEnabled(0); }},
                      VendorCase{"SignatureOn",
                                 nullptr,
                                 Req(0xC0, 0xFE, 0, 0, 4),
                                 {'S', 'O', 'R', 'V'},
                                 [](const UsbDevice& d) { return d.SerialVendorFeature(); }},
                      VendorCase{"ShortSignature",
                                 [](Profile& p) {
                                     // A signature of three bytes is sent as it is, although the
                                     // request asked for four, but it does not turn the serial
                                     // feature on. The full four bytes are needed, as in the case
                                     // before.
                                     p.vendor.signature = {'S', 'O', 'R'};
                                 },
                                 Req(0xC0, 0xFE, 0, 0, 4),
                                 {'S', 'O', 'R'},
                                 [](const UsbDevice& d) { return !d.SerialVendorFeature(); }},
                      VendorCase{"TrailerOff",
                                 nullptr,
                                 Req(0xC0, 0x81, 1, 1, 1),
                                 {0},
                                 [](const UsbDevice& d) { return !d.TrailerEnabled(); }},
                      VendorCase{"TrailerOn",
                                 [](Profile& p) { p.vendor.trailerAnswer = 1; },
                                 Req(0xC0, 0x81, 1, 1, 1),
                                 {1},
                                 [](const UsbDevice& d) { return d.TrailerEnabled(); }},
                      VendorCase{"UnknownRequestStalls",
                                 nullptr,
                                 Req(0xC0, 0x55, 0, 0, 4),
                                 {},
                                 [](const UsbDevice& d) { return d.counters().stalls == 1; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests 0xFE and 0xFF are a pair, on and off. The ASSERT in between makes sure the feature was
// really on, since otherwise the last check would pass without the second request doing anything.
TEST_F(DeviceTest, SignatureOffTurnsTheSerialFeatureOff)
{
    Configure();
    ControlIn(*dev, Req(0xC0, 0xFE, 0, 0, 4));
    ASSERT_TRUE(dev->SerialVendorFeature());
    ControlIn(*dev, Req(0xC0, 0xFF, 0, 0, 4));
    EXPECT_FALSE(dev->SerialVendorFeature());
}

// ---- Bulk endpoints.

TEST_F(DeviceTest, BulkLoopbackWaitsForTheZeroLengthPacket)
{
    // What is written to kNetOut comes back on kNetIn once the message is complete. The bulk
    // packet size is 512, so a write of 512 bytes could be followed by more, and the device holds
    // it until a short or empty packet arrives.
    Configure();
    const std::vector<uint8_t> full = Pattern(512, 1);
    EXPECT_EQ(dev->WriteOut(kNetOut, full), TransferResult::Ok(512));
    EXPECT_EQ(dev->QueuedInBytes(kNetIn), 0u) << "a full packet does not end the transfer";
    EXPECT_EQ(dev->WriteOut(kNetOut, {}), TransferResult::Ok(0));
    EXPECT_EQ(dev->QueuedInBytes(kNetIn), 512u);
    TransferResult r;
    EXPECT_EQ(Read(*dev, kNetIn, 4096, &r), full);
    EXPECT_EQ(r, TransferResult::Ok(512)); // ended by the device's own ZLP
    // The ZLP was used up by the read before, as its buffer still had room after 512 bytes. A
    // further read therefore finds nothing and gets a NAK, not an empty transfer.
    Read(*dev, kNetIn, 4096, &r);
    EXPECT_EQ(r, TransferResult::Nak(0));

    // 700 bytes are one full packet and one of 188. The short packet ends the message, so no ZLP
    // is written and the data is back at once.
    const std::vector<uint8_t> odd = Pattern(700, 2);
    EXPECT_EQ(dev->WriteOut(kNetOut, odd), TransferResult::Ok(700));
    EXPECT_EQ(Read(*dev, kNetIn, 4096, &r), odd);
    EXPECT_EQ(r, TransferResult::Ok(700));

    EXPECT_EQ(dev->OutLog(),
              (std::vector<OutTransfer>{{kNetOut, 512, true}, {kNetOut, 0, true}, {kNetOut, 700, true}}));
    // Three writes make two messages: 512 bytes closed by the ZLP, and 700 bytes closed by their
    // own short packet. The ZLP is logged as a transfer but is no message of its own.
    EXPECT_EQ(dev->counters().zeroLengthOut, 1u);
    EXPECT_EQ(dev->counters().uplinkMessages, 2u);
}

// 1024 bytes are exactly two packets, so without a ZLP the device cannot see an end. The 100 bytes
// written next are taken as the tail, and one message of 1124 bytes comes back.
TEST_F(DeviceTest, WholePacketTransferWithoutZlpRunsIntoTheNext)
{
    Configure();
    std::vector<uint8_t> first = Pattern(1024, 3), second = Pattern(100, 4);
    dev->WriteOut(kNetOut, first);
    dev->WriteOut(kNetOut, second);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(Read(*dev, kNetIn, 4096), first);
}

TEST_F(DeviceTest, InEndpointMovesWholePacketsAndEndsOnShortOrZeroLengthPackets)
{
    Configure();
    events.ready.clear();
    const std::vector<uint8_t> data = Pattern(1024, 5);
    dev->QueueIn(kNetIn, data); // two full packets and a ZLP
    EXPECT_EQ(events.ready, (std::vector<uint8_t>{kNetIn}));
    TransferResult r;
    // A read ends when its buffer is full, whether or not the transfer behind it has ended. Two
    // reads of 512 use up the data but leave no room to take the ZLP, so a third read gets it
    // alone.
    EXPECT_EQ(Read(*dev, kNetIn, 512, &r), std::vector<uint8_t>(data.begin(), data.begin() + 512));
    EXPECT_EQ(r, TransferResult::Ok(512)); // buffer full
    EXPECT_EQ(Read(*dev, kNetIn, 512, &r), std::vector<uint8_t>(data.begin() + 512, data.end()));
    EXPECT_EQ(Read(*dev, kNetIn, 512, &r).size(), 0u);
    EXPECT_EQ(r, TransferResult::Ok(0)); // the ZLP, in a transfer of its own

    // Without a ZLP the transfer stays open until a short packet comes.
    dev->QueueIn(kNetIn, data, ZlpPolicy::None);
    EXPECT_EQ(Read(*dev, kNetIn, 4096, &r), data);
    // The NAK carries the 1024 bytes already moved: they are delivered, but the host's transfer is
    // not finished.
    EXPECT_EQ(r, TransferResult::Nak(1024));
    dev->QueueIn(kNetIn, Pattern(10));
    // The smaller buffer, 4096 - 1024 = 3072 bytes, plays the remainder of the same host transfer.
    // The 10-byte packet is short and completes it.
    EXPECT_EQ(Read(*dev, kNetIn, 4096 - 1024, &r), Pattern(10));
    EXPECT_EQ(r, TransferResult::Ok(10));
}

// A burst queued at once: one readiness event, the transfers in order, each with its own ZLP
// policy (Auto past the end of the list).
TEST_F(DeviceTest, ABurstOfInTransfersIsAnnouncedOnceAndKeepsEachTransfersZlpPolicy)
{
    Configure();
    events.ready.clear();
    const std::vector<uint8_t> full = Pattern(512, 1);
    // Three transfers but one policy: None applies to the first, and the other two fall back to
    // Auto.
    dev->QueueIn(kNetIn, {full, Pattern(10, 2), full}, std::vector<ZlpPolicy>{ZlpPolicy::None});
    EXPECT_EQ(events.ready, (std::vector<uint8_t>{kNetIn}));
    // The count is 1034 bytes; the ZLP still to come after the last transfer adds nothing to it.
    EXPECT_EQ(dev->QueuedInBytes(kNetIn), 512u + 10u + 512u);
    TransferResult r;
    // The first full transfer has no ZLP: it runs into the second, which ends it short.
    std::vector<uint8_t> joined = full;
    const std::vector<uint8_t> second = Pattern(10, 2);
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(Read(*dev, kNetIn, 4096, &r), joined);
    EXPECT_EQ(r, TransferResult::Ok(522));
    // The last one is full with Auto: a ZLP of its own ends it.
    EXPECT_EQ(Read(*dev, kNetIn, 4096, &r), full);
    EXPECT_EQ(r, TransferResult::Ok(512));
    EXPECT_EQ(dev->QueuedInBytes(kNetIn), 0u);
}

// The 600 bytes travel as packets of 512 and 88. The first does not fit into 100 bytes, so the
// buffer is filled, the read fails with an overrun, and the other 412 bytes of that packet are
// lost. The next read starts at the second packet.
TEST_F(DeviceTest, PacketLargerThanTheBufferIsAnOverrun)
{
    Configure();
    dev->QueueIn(kNetIn, Pattern(600));
    TransferResult r;
    EXPECT_EQ(Read(*dev, kNetIn, 100, &r), Pattern(100));
    EXPECT_EQ(r, TransferResult::Done(USBD_STATUS_DATA_OVERRUN, 100));
    EXPECT_EQ(Read(*dev, kNetIn, 512, &r).size(), 88u); // the next packet is still there
}

// An endpoint number is valid in one direction only here: reading 0x04 and writing 0x85 stall in
// the same way as an address that belongs to no endpoint, 0x0E.
TEST_F(DeviceTest, WrongDirectionOrForeignEndpointsStall)
{
    Configure();
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(dev->ReadIn(kNetOut, buffer).status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(dev->WriteOut(kNetIn, buffer).status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(dev->WriteOut(0x0E, buffer).status, USBD_STATUS_STALL_PID);
}

// ---- Notifications.

TEST_F(DeviceTest, NotificationLayouts)
{
    // All four notifications arrive on the network function's interrupt endpoint, including the
    // one for mux interface 0x82, which is told apart by the interface number in bytes 4 and 5.
    // Numbers are little-endian: 100'000'000 is 0x05F5E100 and is sent as 00 E1 F5 05. The loop
    // reads each one before the next is sent, so the layouts cannot mix.
    Configure();
    struct
    {
        const char* name;
        std::function<bool(UsbDevice&)> send;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"network connected",
         [](UsbDevice& d) { return d.NotifyNetworkConnection(kNetInterface, true); },
         {0xA1, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00}},
        {"speed change",
         [](UsbDevice& d) { return d.NotifyConnectionSpeed(kNetInterface, 100'000'000, 0x01020304); },
         {0xA1, 0x2A, 0, 0, 0x04, 0, 0x08, 0, 0x00, 0xE1, 0xF5, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"serial state",
         [](UsbDevice& d) { return d.NotifySerialState(kNetInterface, 0x0048); },
         {0xA1, 0x20, 0, 0, 0x04, 0, 0x02, 0, 0x48, 0x00}},
        {"response available on a mux interface",
         [](UsbDevice& d) { return d.QueueNotification(0x82, cdc::ResponseAvailable, 0); },
         {0xA1, 0x01, 0, 0, 0x82, 0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE(c.send(*dev)) << c.name;
        EXPECT_EQ(Read(*dev, kNetInterrupt, 16), c.bytes) << c.name;
    }
    // The diagnostics port has no interrupt pipe, and a serial port borrows none.
    EXPECT_FALSE(dev->NotifySerialState(2, 0x0001));
    // The refused notification is counted as lost, and the check below shows that it did not slip
    // onto the network function's pipe.
    EXPECT_EQ(dev->counters().notificationsLost, 1u);
    EXPECT_EQ(dev->QueuedInBytes(kNetInterrupt), 0u);
}

// The copy of the network function gets its own interface number, 5, and no interrupt endpoint.
// Its notification goes out on the pipe of the first one, with interface 5 in the header so that
// the host can tell whose it is. A serial function gets no such help, as the test before shows.
TEST_F(DeviceTest, NetworkFunctionWithoutInterruptPipeBorrowsAnother)
{
    Profile p = BuiltInProfile();
    FunctionSpec second = p.functions[3];
    second.name = "network2";
    second.firstInterface = 5;
    second.interruptEndpoint = false;
    second.muxInterfaces = 0;
    p.functions.push_back(second);
    Make(p);
    Configure();
    EXPECT_TRUE(dev->NotifyNetworkConnection(5, true));
    EXPECT_EQ(Read(*dev, kNetInterrupt, 16),
              (std::vector<uint8_t>{0xA1, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00}));
}

// A speed notification is 8 header bytes and 8 data bytes. With 8-byte packets and buffers the
// header fills one transfer and the data the next, so a reader has to join them. Both speeds are
// 0, which makes the second part all zeros.
TEST_F(DeviceTest, NotificationLongerThanTheInterruptPacketTakesTwoTransfers)
{
    Profile p = BuiltInProfile();
    p.functions[3].interruptPacketSize = 8;
    Make(p);
    Configure();
    dev->NotifyConnectionSpeed(kNetInterface, 0, 0);
    TransferResult r;
    EXPECT_EQ(Read(*dev, kNetInterrupt, 8, &r), (std::vector<uint8_t>{0xA1, 0x2A, 0, 0, 4, 0, 8, 0}));
    EXPECT_EQ(r, TransferResult::Ok(8));
    EXPECT_EQ(Read(*dev, kNetInterrupt, 8, &r), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(r, TransferResult::Ok(8));
}

// ---- Power.

TEST_F(DeviceTest, SuspendedDeviceAnswersNothingUntilResumed)
{
    // A suspended device gives a NAK with no bytes to control, read and write alike, and keeps
    // what was queued before. This differs from removal, where the same calls fail with
    // USBD_STATUS_DEVICE_GONE.
    Configure();
    dev->QueueIn(kNetIn, Pattern(10));
    dev->Suspend();
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(dev->Control(Req(0x80, 0x06, 0x0100, 0, 18), buffer), TransferResult::Nak());
    EXPECT_EQ(dev->ReadIn(kNetIn, buffer), TransferResult::Nak());
    EXPECT_EQ(dev->WriteOut(kNetOut, buffer), TransferResult::Nak());
    EXPECT_EQ(dev->ResetPipe(kNetIn), USBD_STATUS_SUCCESS); // the stack's own business

    events.ready.clear();
    ASSERT_TRUE(dev->Resume());
    EXPECT_FALSE(dev->IsSuspended());
    // Endpoint 0 is announced first, then the endpoints with data waiting. Without these events a
    // stack that got a NAK during suspend would not know when to try again.
    EXPECT_EQ(events.ready.front(), 0);
    EXPECT_NE(std::find(events.ready.begin(), events.ready.end(), kNetIn), events.ready.end());
    EXPECT_EQ(Read(*dev, kNetIn, 512), Pattern(10));
}

TEST_F(DeviceTest, RemoteWakeIsSignalledOnceWhenArmed)
{
    // First round: the data is queued while the device sleeps, but no wake is signalled because
    // nobody armed it.
    Configure();
    dev->Suspend();
    dev->QueueIn(kNetIn, Pattern(10));
    EXPECT_EQ(events.wakes, 0) << "not armed";
    dev->Resume();
    dev->ArmRemoteWake(true);
    dev->Suspend();
    // Two causes within one suspend, a notification and bulk data, give a single wake signal.
    dev->NotifyNetworkConnection(kNetInterface, false);
    dev->QueueIn(kNetIn, Pattern(10));
    EXPECT_EQ(events.wakes, 1);
    dev->Resume();
    dev->Suspend();
    // A new suspend allows a new signal, and the arming has outlasted the resume, since
    // ArmRemoteWake is not called again.
    dev->SignalRemoteWake(); // a ring
    EXPECT_EQ(events.wakes, 2);
    EXPECT_EQ(dev->counters().remoteWakes, 2u);
}

// The refusal holds until it is taken back. A refused resume leaves the device in the suspended
// state, from which a later attempt can still succeed.
TEST_F(DeviceTest, RefusedResumeKeepsTheDeviceSuspended)
{
    Configure();
    dev->Suspend();
    dev->RefuseResume(true);
    EXPECT_FALSE(dev->Resume());
    EXPECT_TRUE(dev->IsSuspended());
    dev->RefuseResume(false);
    EXPECT_TRUE(dev->Resume());
}

// ---- Removal.

TEST_F(DeviceTest, SurpriseRemovalFailsEverything)
{
    Configure();
    dev->QueueIn(kNetIn, Pattern(10));
    dev->Unplug();
    EXPECT_EQ(events.removed, 1);
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(dev->Control(Req(0x80, 0x06, 0x0100, 0, 18), buffer),
              TransferResult::Done(USBD_STATUS_DEVICE_GONE));
    EXPECT_EQ(dev->ReadIn(kNetIn, buffer), TransferResult::Done(USBD_STATUS_DEVICE_GONE));
    EXPECT_EQ(dev->WriteOut(kNetOut, buffer), TransferResult::Done(USBD_STATUS_DEVICE_GONE));
    EXPECT_EQ(dev->ResetPipe(kNetIn), USBD_STATUS_DEVICE_GONE);
    EXPECT_FALSE(dev->Resume());
    // Data offered after the removal is dropped, and the 10 bytes queued before it are gone too. A
    // second Unplug has no effect, so the removal is reported once.
    dev->QueueIn(kNetIn, Pattern(10));
    EXPECT_FALSE(dev->NotifyNetworkConnection(kNetInterface, true));
    EXPECT_EQ(dev->QueuedInBytes(kNetIn), 0u);
    dev->Unplug();
    EXPECT_EQ(events.removed, 1);
}

// ---- Faults.

TEST_F(DeviceTest, ControlFaultSkipsThenActsCountTimes)
{
    Configure();
    // The match is request type, request, value and interface, where nullopt accepts any value.
    // The last two numbers are how many matches to let pass and how many to hit: with 1 and 2 the
    // first request succeeds, the second and third stall, and the fourth succeeds again.
    dev->AddFault(ControlFault{
        {0x21, 0x22, std::nullopt, kNetInterface}, FaultAction::Stall, USBD_STATUS_STALL_PID, 1, 2});
    const SetupPacket dtr = Req(0x21, 0x22, 1, kNetInterface);
    EXPECT_EQ(dev->Control(dtr, {}).status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(dev->Control(dtr, {}).status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(dev->Control(dtr, {}).status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(dev->Control(dtr, {}).status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(dev->Control(Req(0x21, 0x22, 1, 0), {}).status, USBD_STATUS_SUCCESS) << "other interface";
}

TEST_F(DeviceTest, ControlFaultActions)
{
    Configure();
    // The first rule leaves the type open and matches request 0x00, here the encapsulated command,
    // which then never completes. In the second rule the final 0 is a count without limit, so all
    // three fetches in the loop fail.
    dev->AddFault(ControlFault{{std::nullopt, 0x00}, FaultAction::Never});
    dev->AddFault(ControlFault{{0xA1, 0x01}, FaultAction::Fail, USBD_STATUS_DEV_NOT_RESPONDING, 0, 0});
    std::vector<uint8_t> command = Pattern(13);
    EXPECT_EQ(dev->Control(Req(0x21, 0x00, 0, kNetInterface, 13), command), TransferResult::Never());
    std::vector<uint8_t> buffer(4096);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(dev->Control(Req(0xA1, 0x01, 0, kNetInterface, 4096), buffer),
                  TransferResult::Done(USBD_STATUS_DEV_NOT_RESPONDING));
    }
    dev->ClearFaults();
    // With the rules gone the fetch works again and returns no bytes, as no response is waiting.
    EXPECT_EQ(dev->Control(Req(0xA1, 0x01, 0, kNetInterface, 4096), buffer), TransferResult::Ok(0));
}

// The device vanishes while it handles the request, so that very request fails with
// USBD_STATUS_DEVICE_GONE, and the removal is reported as with a direct Unplug.
TEST_F(DeviceTest, UnplugInTheMiddleOfARequest)
{
    Configure();
    dev->AddFault(ControlFault{{0xC0, 0xFE}, FaultAction::Unplug});
    TransferResult r;
    ControlIn(*dev, Req(0xC0, 0xFE, 0, 0, 4), &r);
    EXPECT_EQ(r, TransferResult::Done(USBD_STATUS_DEVICE_GONE));
    EXPECT_TRUE(dev->IsGone());
    EXPECT_EQ(events.removed, 1);
}

// The failures are set for one endpoint and used up one by one; kNetOut is not affected. The
// counter takes failed resets too: three on kNetIn and one on kNetOut.
TEST_F(DeviceTest, PipeResetFailsTheChosenNumberOfTimes)
{
    Configure();
    dev->FailPipeResets(kNetIn, 2, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(dev->ResetPipe(kNetIn), USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(dev->ResetPipe(kNetIn), USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(dev->ResetPipe(kNetIn), USBD_STATUS_SUCCESS);
    EXPECT_EQ(dev->ResetPipe(kNetOut), USBD_STATUS_SUCCESS);
    EXPECT_EQ(dev->counters().pipeResets, 4u);
}

// The rule acts once, and the second stall comes from the halt it left behind. The endpoint status
// shows this in bit 0. After the halt is cleared the write succeeds, which proves that the rule
// was spent.
TEST_F(DeviceTest, StalledEndpointStaysHaltedUntilReset)
{
    Configure();
    dev->AddFault(EndpointFault{kNetOut, FaultAction::Stall});
    const std::vector<uint8_t> data = Pattern(10);
    EXPECT_EQ(dev->WriteOut(kNetOut, data).status, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(dev->Halted(kNetOut));
    EXPECT_EQ(dev->WriteOut(kNetOut, data).status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(ControlIn(*dev, Req(0x82, 0x00, 0, kNetOut, 2)), (std::vector<uint8_t>{1, 0}));
    // CLEAR_FEATURE(ENDPOINT_HALT) is a reset too.
    EXPECT_EQ(dev->Control(Req(0x02, 0x01, 0, kNetOut), {}), TransferResult::Ok(0));
    EXPECT_FALSE(dev->Halted(kNetOut));
    EXPECT_EQ(dev->WriteOut(kNetOut, data), TransferResult::Ok(10));
}

// A rule on an IN endpoint is not used up by a read that finds nothing, so a test can add it
// before the data exists. When it does act, the read fails without consuming the queue, and the
// next read gets the notification.
TEST_F(DeviceTest, InFaultHitsTheTransferThatWouldReceiveData)
{
    Configure();
    dev->AddFault(EndpointFault{kNetInterrupt, FaultAction::Fail, USBD_STATUS_XACT_ERROR});
    TransferResult r;
    Read(*dev, kNetInterrupt, 16, &r);
    EXPECT_EQ(r, TransferResult::Nak()) << "nothing queued: the rule waits";
    dev->NotifyNetworkConnection(kNetInterface, false);
    Read(*dev, kNetInterrupt, 16, &r);
    EXPECT_EQ(r, TransferResult::Done(USBD_STATUS_XACT_ERROR));
    EXPECT_EQ(Read(*dev, kNetInterrupt, 16, &r).size(), 8u) << "the notification was kept";

    // The queue is empty again at this point. The last field, true, makes the rule act on a read
    // even with no data queued, unlike the first rule.
    dev->AddFault(EndpointFault{kNetInterrupt, FaultAction::Fail, USBD_STATUS_DEVICE_GONE, 0, 1, true});
    Read(*dev, kNetInterrupt, 16, &r);
    EXPECT_EQ(r, TransferResult::Done(USBD_STATUS_DEVICE_GONE));
}

// A held endpoint takes no bytes at all, so the writer has to send the whole buffer again. The
// readiness event on release tells it when.
TEST_F(DeviceTest, HeldOutEndpointNaksUntilReleased)
{
    Configure();
    dev->HoldEndpoint(kNetOut);
    const std::vector<uint8_t> data = Pattern(100);
    EXPECT_EQ(dev->WriteOut(kNetOut, data), TransferResult::Nak(0));
    events.ready.clear();
    dev->ReleaseEndpoint(kNetOut);
    EXPECT_EQ(events.ready, (std::vector<uint8_t>{kNetOut}));
    EXPECT_EQ(dev->WriteOut(kNetOut, data), TransferResult::Ok(100));
}

TEST_F(DeviceTest, LimitedOutEndpointTakesWholePacketsThenNaks)
{
    Configure();
    const std::vector<uint8_t> data = Pattern(2048, 9);
    // The allowance is 1000 bytes, but packets are taken whole: one packet of 512 fits, and a
    // second would make 1024. The write ends with a NAK that reports 512 bytes, and the 488 left
    // are too few for the next attempt.
    dev->LimitEndpoint(kNetOut, 1000);
    EXPECT_EQ(dev->WriteOut(kNetOut, data), TransferResult::Nak(512));
    const std::span<const uint8_t> rest(data.begin() + 512, data.end());
    EXPECT_EQ(dev->WriteOut(kNetOut, rest), TransferResult::Nak(0));
    dev->LimitEndpoint(kNetOut, 0);
    EXPECT_EQ(dev->WriteOut(kNetOut, {}), TransferResult::Nak(0))
        << "an exhausted endpoint refuses a ZLP too";
    dev->ReleaseEndpoint(kNetOut);
    // The 1536 bytes left are three full packets, so a ZLP is needed to close the message. The
    // refused attempts must neither end it nor add to it, or the data read back would differ.
    EXPECT_EQ(dev->WriteOut(kNetOut, rest), TransferResult::Ok(1536));
    EXPECT_EQ(dev->WriteOut(kNetOut, {}), TransferResult::Ok(0));
    EXPECT_EQ(Read(*dev, kNetIn, 4096), data) << "the resent rest joins the accepted part";
    // The last field of the log entry is false, as the device took just a part of that write.
    EXPECT_EQ(dev->OutLog().front(), (OutTransfer{kNetOut, 512, false}));
}

// With no handler the command is accepted and stored under its interface, but nothing produces a
// response. The fetch then succeeds with zero bytes and is counted as an empty one.
TEST_F(DeviceTest, CommandsWithoutAHandlerAreRecordedOnly)
{
    Configure();
    const std::vector<uint8_t> command = Pattern(20);
    EXPECT_EQ(ControlOut(*dev, Req(0x21, 0x00, 0, 1), command), TransferResult::Ok(20));
    EXPECT_EQ(dev->CommandsOn(1), (std::vector<std::vector<uint8_t>>{command}));
    EXPECT_EQ(ControlIn(*dev, Req(0xA1, 0x01, 0, 1, 4096)).size(), 0u);
    EXPECT_EQ(dev->counters().emptyFetches, 1u);
}

// The profile holds the same default function twice. It is refused with an exception at
// construction, so no fixture is needed and no device with such a profile can exist.
TEST(UsbDevice, RejectsAnUnsoundProfile)
{
    Profile p;
    FunctionSpec f;
    p.functions = {f, f};
    EXPECT_THROW(UsbDevice{p}, std::invalid_argument);
}

} // namespace
} // namespace sim::modem

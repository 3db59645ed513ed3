// A whole adapter start against the modem model: the start-up order as NDIS and the modem see it,
// the attributes NDIS learns on each NDIS version, and what a failing step leaves behind (the
// machine's verifier checks at unload that nothing is left).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ini_fixture.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/verifier.h"

namespace initest
{
namespace
{

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

constexpr size_t kOidCount = kMpSupportedOidListSize / sizeof(NDIS_OID);

// The device descriptor read of the network function's own start (the bus and the composite
// parent read it twice before) is refused: its transport device cannot start.
void StallTransportStart(sim::modem::Modem& modem)
{
    sim::modem::ControlFault stall;
    stall.match.requestType = 0x80;
    stall.match.request = 0x06;
    stall.match.value = 0x0100;
    stall.skip = 2;
    stall.count = 0;
    modem.usb().AddFault(stall);
}

TEST_F(InitTest, FullStartBringsRpxUpInOrder)
{
    sim::ndis::Adapter* adapter = Start();
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
    MiniportAdapter* mp = Miniport();
    ASSERT_NE(mp, nullptr);

    // The synchronous part of the bring-up, in its exact order: version and sync, the data
    // format on its own client id (granted RMUX, so flow control follows), that id given back,
    // the five client ids, the identity chain, the data-port binding.
    const std::vector<Seen> synchronous = {
        {0x00, 0x21}, {0x00, 0x27}, {0x00, 0x22}, {0x1A, 0x20}, {0x1A, 0x2B}, {0x00, 0x23},
        {0x00, 0x22}, {0x00, 0x22}, {0x00, 0x22}, {0x00, 0x22}, {0x00, 0x22},
        {0x02, 0x21}, {0x02, 0x24}, {0x02, 0x25}, {0x02, 0x23}, {0x02, 0x2C}, {0x02, 0x22}, {0x02, 0x43},
        {0x01, 0xA2},
    };
    EXPECT_TRUE(WaitForRequests({0x01, 0x22}, 1));
    EXPECT_TRUE(WaitForRequests({0x02, 0x6010}, 1));
    EXPECT_TRUE(WaitForRequests({0x04, 0x01}, 2));
    std::vector<Seen> seen = Requests();
    ASSERT_GE(seen.size(), synchronous.size());
    EXPECT_THAT(std::vector<Seen>(seen.begin(), seen.begin() + synchronous.size()), ElementsAreArray(synchronous));
    // Then what the pump sends from the queue (packet data 1.9: the IP family first) beside the
    // host power state that initialisation reports directly, and the second data-session client:
    // its client id, its binding, its IP family and registration.
    std::vector<Seen> rest(seen.begin() + synchronous.size(), seen.end());
    // The QoS header was granted: the QoS control client's two client ids, each bound, asked for
    // their IP family and for flow events. Its thread runs beside the pump and the second client's
    // thread, so its requests mix with theirs in any order.
    EXPECT_THAT(rest, UnorderedElementsAreArray(std::vector<Seen>{{0x00, 0x22},
                                                                  {0x00, 0x22},
                                                                  {0x04, 0x2B},
                                                                  {0x04, 0x2B},
                                                                  {0x04, 0x2A},
                                                                  {0x04, 0x2A},
                                                                  {0x04, 0x01},
                                                                  {0x04, 0x01},
                                                                  {0x01, 0x4D},
                                                                  {0x01, 0x03},
                                                                  {0x00, 0x22},
                                                                  {0x01, 0xA2},
                                                                  {0x01, 0x4D},
                                                                  {0x01, 0x03},
                                                                  {0x01, 0x22},
                                                                  {0x02, 0x6010}}));
    std::vector<Seen> queued;
    for (Seen s : rest)
        if (s.service == 0x01)
            queued.push_back(s);
    EXPECT_THAT(queued, ElementsAreArray(std::vector<Seen>{
                            {0x01, 0x4D}, {0x01, 0x03}, {0x01, 0xA2}, {0x01, 0x4D}, {0x01, 0x03}, {0x01, 0x22}}));

    // The client ids: the modem's, distinct per service; the data-format id went back.
    EXPECT_EQ(sim::test::Handled(mp, mp->ClientId[0x1A]), 0);
    for (uint8_t service : kAdapterServices)
        EXPECT_NE(sim::test::Handled(mp, mp->ClientId[service]), 0) << "service " << (int)service;
    EXPECT_EQ(ReadUCharAcquire(&mp->RpxInitialised), 1);
    EXPECT_EQ(mp->VersionObtained, 1);
    EXPECT_EQ(mp->RmuxGranted, 1);
    EXPECT_NE(ReadAcquire(&mp->StateFlags) & kMpStateInitialised, 0);
    // The runner counts itself out after its last request has reached the modem.
    for (int i = 0; i < 50 && ReadNoFence(&mp->BringUpCounter) != 0; ++i)
        SleepFor(100 * 10000LL);
    EXPECT_EQ(ReadNoFence(&mp->BringUpCounter), 0);
    EXPECT_TRUE(IsListEmpty(&mp->ClientIdWaitQueue));

    // The packet-data client is bound to the data endpoint with the mux id the driver assigned
    // (the second data-session client after it).
    std::vector<sim::modem::rpx::PacketDataBinding> bindings = Modem().packetData().Bindings();
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[1].clientId, mp->SecondClientId);
    EXPECT_EQ(bindings[0].clientId, mp->ClientId[0x01]);
    ASSERT_TRUE(bindings[0].muxId.has_value());
    EXPECT_EQ(*bindings[0].muxId, (UCHAR)mp->VTMPMuxId);
    EXPECT_EQ(mp->VTMPMuxId & 0x80, 0x80u);
}

TEST_F(InitTest, Ndis620AdapterIsAWwanAdapter)
{
    sim::ndis::Adapter* adapter = Start();
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
    sim::ndis::AdapterInfo info = sim::ndis::Info(adapter);
    ASSERT_TRUE(info.registrationAttributesSet);
    EXPECT_EQ(info.registration.AttributeFlags, 0x26u);
    EXPECT_EQ(info.registration.CheckForHangTimeInSeconds, 4u);
    EXPECT_EQ(info.registration.InterfaceType, NdisInterfacePci);
    EXPECT_EQ(info.registration.MiniportAdapterContext, Miniport());

    ASSERT_TRUE(info.generalAttributesSet);
    const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES& g = info.general;
    EXPECT_EQ(g.Header.Revision, 2);
    EXPECT_EQ(g.Header.Size, 0xE0);
    EXPECT_EQ(g.MediaType, NdisMediumWirelessWan);
    EXPECT_EQ(g.PhysicalMediumType, NdisPhysicalMediumWirelessWan);
    EXPECT_EQ(g.MtuSize, 4096u);
    EXPECT_EQ(g.MaxXmitLinkSpeed, 400000000u);
    EXPECT_EQ(g.MaxRcvLinkSpeed, 400000000u);
    EXPECT_EQ(g.XmitLinkSpeed, NDIS_LINK_SPEED_UNKNOWN);
    EXPECT_EQ(g.MacOptions, 0u);
    EXPECT_EQ(g.SupportedPacketFilters, 0x2Fu);
    EXPECT_EQ(g.MaxMulticastListSize, 32u);
    EXPECT_EQ(g.AccessType, NET_IF_ACCESS_POINT_TO_POINT);
    EXPECT_EQ(g.IfType, IF_TYPE_WWANPP);
    EXPECT_EQ(g.SupportedStatistics, 0x0839FFECu);
    EXPECT_EQ(g.SupportedOidListLength, kMpSupportedOidListSize);
    ASSERT_EQ(info.supportedOids.size(), kOidCount);
    EXPECT_EQ(info.supportedOids.front(), 0x00010101u);
    EXPECT_EQ(info.supportedOids.back(), 0xF0000001u);
    EXPECT_EQ(0, memcmp(g.CurrentMacAddress, Miniport()->CurrentMacAddress, kMpMacLength));

    // The link was indicated down first, before anything ran.
    std::vector<sim::ndis::StatusIndication> indications = sim::ndis::Indications(adapter);
    ASSERT_FALSE(indications.empty());
    EXPECT_EQ(indications.front().code, NDIS_STATUS_LINK_STATE);
    ASSERT_EQ(indications.front().buffer.size(), sizeof(NDIS_LINK_STATE));
    NDIS_LINK_STATE link;
    memcpy(&link, indications.front().buffer.data(), sizeof(link));
    EXPECT_EQ(link.MediaConnectState, MediaConnectStateDisconnected);
    EXPECT_EQ(link.XmitLinkSpeed, NDIS_LINK_SPEED_UNKNOWN);
    EXPECT_EQ(link.RcvLinkSpeed, NDIS_LINK_SPEED_UNKNOWN);
    EXPECT_EQ(link.PauseFunctions, NdisPauseFunctionsUnknown);
    EXPECT_EQ(Miniport()->MediaState, kMpMediaDisconnected);
    EXPECT_EQ(Miniport()->Medium, NdisMediumWirelessWan);
    // With NDIS 6.20 the modem is not asked for an instance id.
    EXPECT_EQ(CountOf(Requests(), {0x00, 0x20}), 0u);
}

TEST_F(InitTest, Ndis60AdapterIsAnEthernetAdapterAndSetsItsInstance)
{
    MachineSetup setup;
    setup.osMinor = 0;
    sim::ndis::Adapter* adapter = Start(std::move(setup));
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
    sim::ndis::AdapterInfo info = sim::ndis::Info(adapter);
    ASSERT_TRUE(info.generalAttributesSet);
    const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES& g = info.general;
    EXPECT_EQ(g.Header.Revision, 1);
    EXPECT_EQ(g.Header.Size, 0xD8);
    EXPECT_EQ(g.MediaType, NdisMedium802_3);
    EXPECT_EQ(g.MacOptions, 0x24Du);
    EXPECT_EQ(g.AccessType, NET_IF_ACCESS_BROADCAST);
    EXPECT_EQ(g.IfType, (NET_IFTYPE)IF_TYPE_ETHERNET_CSMACD);
    EXPECT_EQ(CountOf(Requests(), {0x00, 0x20}), 1u);
}

TEST_F(InitTest, IdentityComesFromTheDriverKeyName)
{
    sim::ndis::Adapter* adapter = Start();
    ASSERT_NE(adapter, nullptr);
    MiniportAdapter* mp = Miniport();
    ASSERT_NE(mp, nullptr);
    // The seat's device has a driver key name ending in decimal digits: MAC and peer MAC follow
    // them and no index slot is taken.
    ASSERT_EQ(mp->InstanceValid, 1);
    USHORT n = mp->InstanceNumber;
    const UCHAR mac[kMpMacLength] = {kMpMacPrefix[0], kMpMacPrefix[1], kMpMacPrefix[2], 0, (UCHAR)(n >> 8), (UCHAR)n};
    const UCHAR peer[kMpMacLength] = {0x02, 0x50, 0xF3, 0x00, (UCHAR)(n >> 8), (UCHAR)n};
    EXPECT_EQ(0, memcmp(mp->CurrentMacAddress, mac, kMpMacLength));
    EXPECT_EQ(0, memcmp(mp->PermanentMacAddress, mac, kMpMacLength));
    EXPECT_EQ(0, memcmp(mp->PeerMacAddress, peer, kMpMacLength));
    EXPECT_EQ(mp->AdapterIndex, kMpNoAdapterIndex);
    EXPECT_STREQ(mp->TraceName, "vnet0001");
    EXPECT_EQ(mp->AdapterNumber, 1u);
    EXPECT_NE(mp->DeviceName[0], '\0');
    EXPECT_GT(mp->RawDeviceNameLength, 0u);
}

// The device name: the friendly name when there is one that fits, else the description, else
// the default name.
TEST_F(InitTest, DeviceNameIsTheFriendlyNameElseTheDescription)
{
    auto nameOf = [this](std::optional<std::u16string> friendly, std::optional<std::u16string> description = {}) {
        MachineSetup setup;
        setup.friendlyName = std::move(friendly);
        setup.description = std::move(description);
        sim::ndis::Adapter* adapter = Start(std::move(setup));
        EXPECT_NE(adapter, nullptr);
        std::string name;
        if (adapter != nullptr)
        {
            EXPECT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
            name = Miniport()->DeviceName;
            EXPECT_EQ(Miniport()->RawDeviceNameLength % 2, 0u);
        }
        Stop();
        return name;
    };
    std::string description = nameOf(std::nullopt);
    EXPECT_FALSE(description.empty());
    EXPECT_NE(description, "VELTRANE INC WWAN");
    EXPECT_EQ(nameOf(u"Sorv Mobile Broadband"), "Sorv Mobile Broadband");
    // 300 characters need 600 bytes: more than the name buffer holds. The adapter still starts,
    // named by its description.
    EXPECT_EQ(nameOf(std::u16string(300, u'x')), description);
    // 254 characters and the terminator fill the buffer exactly.
    EXPECT_EQ(nameOf(std::u16string(254, u'y')), std::string(254, 'y'));
    // An empty friendly name names nothing.
    EXPECT_EQ(nameOf(u"", u"Sorv Network Function"), "Sorv Network Function");
    // Neither a usable friendly name nor a description: the adapter still starts, with the default.
    EXPECT_EQ(nameOf(std::nullopt, u""), "VELTRANE INC WWAN");
    EXPECT_EQ(nameOf(std::u16string(300, u'x'), u""), "VELTRANE INC WWAN");
    EXPECT_EQ(nameOf(u"", u""), "VELTRANE INC WWAN");
}

// With multiplexing on, initialisation leaves the bring-up to the worker: the device still gets
// exactly one.
TEST_F(InitTest, MuxDeviceLeavesTheBringUpToTheWorker)
{
    MachineSetup setup;
    setup.compositeKey = {Dword(u"VTDeviceMuxEnable", 1), Dword(u"VTDeviceStartIf", 4), Dword(u"VTDeviceNumIf", 1),
                          Dword(u"VTDeviceNumMuxIf", 3)};
    sim::ndis::Adapter* adapter = Start(std::move(setup));
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
    MiniportAdapter* mp = Miniport();
    EXPECT_EQ(UsbExtension(mp->TransportDevice)->Mux.MuxFlag, 1u);
    EXPECT_NE(ReadAcquire(&mp->StateFlags) & kMpStateInitialised, 0);
    ASSERT_TRUE(WaitForRequests({0x01, 0x22}, 1));
    EXPECT_EQ(ReadUCharAcquire(&mp->RpxInitialised), 1);
    EXPECT_EQ(mp->BringUpAttempts, 40u);
    EXPECT_EQ(CountOf(Requests(), {0x00, 0x21}), 1u);
}

// Each step that fails initialisation: NDIS sees the failure, and the machine's unload finds
// nothing left (the verifier stops the run otherwise).
TEST_F(InitTest, FailingStepsLeaveNothingBehind)
{
    struct Case
    {
        const char* step;
        std::function<void()> arm;
        NDIS_STATUS expected;
        std::function<void(sim::modem::Modem&)> modem = {};
    };
    const Case cases[] = {
        {"adapter record", [] { sim::verifier::FailAllocationsWithTag(kMpTagAdapter, 1); }, NDIS_STATUS_FAILURE},
        {"configuration", [] { sim::ndis::FailNext(sim::ndis::Call::OpenConfiguration, NDIS_STATUS_FAILURE); },
         STATUS_UNSUCCESSFUL},
        {"receive pool", [] { sim::ndis::FailNext(sim::ndis::Call::AllocateNetBufferListPool, NDIS_STATUS_RESOURCES); },
         STATUS_UNSUCCESSFUL},
        {"registration attributes",
         [] { sim::ndis::FailNext(sim::ndis::Call::SetMiniportAttributes, NDIS_STATUS_RESOURCES); },
         NDIS_STATUS_RESOURCES},
        {"transport device", {}, STATUS_UNSUCCESSFUL, StallTransportStart},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.step);
        MachineSetup setup;
        setup.beforePlug = test.arm;
        setup.arrangeModem = test.modem;
        sim::ndis::Adapter* adapter = Start(std::move(setup));
        ASSERT_NE(adapter, nullptr);
        sim::ndis::AdapterState state = sim::ndis::State(adapter);
        EXPECT_TRUE(state == sim::ndis::AdapterState::Failed || state == sim::ndis::AdapterState::Removed)
            << sim::ndis::StateName(state);
        EXPECT_EQ(sim::ndis::Info(adapter).initializeCount, 1u);
        EXPECT_EQ(sim::ndis::Info(adapter).lastInitializeStatus, test.expected);
        EXPECT_EQ(RequestCount(), 0u);
        Stop();
    }
}

} // namespace
} // namespace initest

// The RPX bring-up against the modem model: the data-format fallbacks, the packet-data version
// test, a modem that refuses a service or answers late, overlapping callers, and the messages that
// waited for their client id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "ini_fixture.h"
#include "ndis/control/mprpx.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/sched.h"

namespace initest
{
namespace
{

constexpr uint8_t kDataFormat = 0x1A;
constexpr uint8_t kUplinkAggregationTlv = 0x12;
constexpr uint8_t kSetControlLineState = 0x22;
constexpr uint16_t kDtr = 0x0001;

void DropFirstResponses(sim::modem::Modem& modem, uint32_t count)
{
    sim::modem::ResponseFault drop;
    drop.action = sim::modem::ResponseAction::Drop;
    drop.count = count;
    modem.usb().AddFault(drop);
}

TEST_F(InitTest, DataFormatFallsBackAsTheModemRefusesFramings)
{
    struct Case
    {
        const char* name;
        bool rmux, ntb16;
        ULONG disableFlowControl;
        std::vector<uint32_t> uplinkAsked; // TLV 0x12 of each 0x20 request
        size_t flowControl;                // 0x2B requests
    };
    const Case cases[] = {
        {"everything granted", true, true, 0, {5}, 1},
        {"flow control switched off", true, true, 1, {5}, 0},
        {"RMUX refused", false, true, 0, {5, 2}, 0},
        {"RMUX and NCM refused", false, false, 0, {5, 2, 1}, 0},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        MachineSetup setup;
        setup.profile.rpx.framings.rmux = test.rmux;
        setup.profile.rpx.framings.ntb16 = test.ntb16;
        setup.driverKey = {Dword(u"VTMPDisableRMUXFC", test.disableFlowControl)};
        sim::ndis::Adapter* adapter = Start(std::move(setup));
        ASSERT_NE(adapter, nullptr);
        ASSERT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
        std::vector<sim::modem::rpx::LoggedRequest> log = Modem().rpx().RequestLog();
        std::vector<Seen> seen = Requests();
        ASSERT_EQ(CountOf(seen, {kDataFormat, 0x20}), test.uplinkAsked.size());
        for (size_t i = 0; i < test.uplinkAsked.size(); ++i)
            EXPECT_EQ(RequestTlv32(log, kDataFormat, 0x20, i, kUplinkAggregationTlv), test.uplinkAsked[i])
                << "request " << i;
        EXPECT_EQ(CountOf(seen, {kDataFormat, 0x2B}), test.flowControl);
        // The data-format service's own client id is given back at the end.
        EXPECT_EQ(Miniport()->ClientId[kDataFormat], 0);
        EXPECT_EQ(CountOf(seen, {0x00, 0x23}), 1u);
        EXPECT_EQ(Miniport()->RmuxGranted, test.rmux ? 1 : 0);
        Stop();
    }
}

TEST_F(InitTest, IpFamilyIsSetFromPacketData19On)
{
    struct Case
    {
        uint16_t major, minor;
        size_t ipFamily; // on 1.9 or later: family 4 on the adapter's client, 6 on the second client's
    };
    for (Case test : {Case{1, 9, 2}, Case{1, 8, 0}, Case{2, 0, 0}, Case{1, 12, 2}})
    {
        SCOPED_TRACE(::testing::Message() << "packet data " << test.major << "." << test.minor);
        MachineSetup setup;
        for (sim::modem::ServiceVersion& version : setup.profile.rpx.services)
            if (version.service == 0x01)
                version = {0x01, test.major, test.minor};
        sim::ndis::Adapter* adapter = Start(std::move(setup));
        ASSERT_NE(adapter, nullptr);
        ASSERT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
        // The packet-service query is queued last.
        EXPECT_TRUE(WaitForRequests({0x01, 0x22}, 1));
        std::vector<Seen> seen = Requests();
        EXPECT_EQ(CountOf(seen, {0x01, 0x4D}), test.ipFamily);
        EXPECT_EQ(CountOf(seen, {0x01, 0x22}), 1u);
        // The second data-session client registers for indications as well.
        EXPECT_EQ(CountOf(seen, {0x01, 0x03}), test.ipFamily != 0 ? 2u : 1u);
        Stop();
    }
}

// Initialisation asks the worker to repeat the bring-up (with its forty attempts) once the
// adapter has started: it may still run, or not have begun, when Start returns. Waits (simulated
// time, up to 60 s) until it has run to its end.
bool WaitForTheWorkersBringUp(MiniportAdapter* mp)
{
    for (int i = 0; i < 600; ++i)
    {
        if (ReadULongNoFence(&mp->BringUpAttempts) > 1 && ReadAcquire(&mp->BringUpRunning) == 0)
            return true;
        SleepFor(sim::clock::kSecond / 10);
    }
    return false;
}

TEST_F(InitTest, ARefusedServiceLeavesTheAdapterWithoutClientIds)
{
    MachineSetup setup;
    // No SIM-card service: the last of the five client ids cannot be had.
    std::erase_if(setup.profile.rpx.services, [](const sim::modem::ServiceVersion& v) { return v.service == 0x0B; });
    sim::ndis::Adapter* adapter = Start(std::move(setup));
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
    MiniportAdapter* mp = Miniport();
    // Initialisation's one attempt failed; the worker's repeat takes client ids until the refused
    // one: its end is the state to see.
    ASSERT_TRUE(WaitForTheWorkersBringUp(mp));

    std::vector<Seen> seen = Requests();
    // Client ids were asked for the data format and the five services (again by every repeat),
    // then nothing that needs them.
    EXPECT_GE(CountOf(seen, {0x00, 0x22}), 6u);
    EXPECT_EQ(CountOf(seen, {0x01, 0xA2}), 0u);
    EXPECT_EQ(CountOf(seen, {0x01, 0x22}), 0u);
    EXPECT_EQ(CountOf(seen, {0x02, 0x21}), 0u) << "no identity without a device-management id";
    for (uint8_t service : kAdapterServices)
        EXPECT_EQ(sim::test::Handled(mp, mp->ClientId[service]), 0) << "service " << (int)service;
    EXPECT_EQ(ReadUCharAcquire(&mp->RpxInitialised), 1);

    // DTR went off and on again after the failure.
    std::vector<uint16_t> lineStates;
    for (const sim::modem::SetupPacket& setupPacket : Modem().usb().ControlLog())
        if (setupPacket.request == kSetControlLineState)
            lineStates.push_back(setupPacket.value & kDtr);
    ASSERT_GE(lineStates.size(), 2u);
    EXPECT_EQ(lineStates[lineStates.size() - 2], 0);
    EXPECT_EQ(lineStates.back(), kDtr);
}

// The version answer is lost: the one try of initialisation fails and the adapter starts without
// client ids; the worker's repeat of the bring-up, with its forty tries, completes it.
TEST_F(InitTest, AModemThatAnswersLateIsBroughtUpByTheRepeat)
{
    MachineSetup setup;
    setup.arrangeModem = [](sim::modem::Modem& modem) { DropFirstResponses(modem, 1); };
    sim::ndis::Adapter* adapter = Start(std::move(setup));
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
    MiniportAdapter* mp = Miniport();
    ASSERT_TRUE(WaitForRequests({0x01, 0x22}, 1));
    EXPECT_EQ(ReadUCharAcquire(&mp->RpxInitialised), 1);
    EXPECT_EQ(mp->VersionObtained, 1);
    for (uint8_t service : kAdapterServices)
        EXPECT_NE(sim::test::Handled(mp, mp->ClientId[service]), 0) << "service " << (int)service;
    std::vector<Seen> seen = Requests();
    EXPECT_EQ(CountOf(seen, {0x00, 0x21}), 2u);
    // The adapter's packet-data client and the second data-session client are bound once each.
    EXPECT_EQ(CountOf(seen, {0x01, 0xA2}), 2u);
}

// The adapter forgets its client ids (as after a modem restart).
void ForgetClientIds(MiniportAdapter* mp)
{
    KIRQL irql;
    KeAcquireSpinLock(&mp->ControlQueueLock, &irql);
    RtlZeroMemory(mp->ClientId, sizeof(mp->ClientId));
    KeReleaseSpinLock(&mp->ControlQueueLock, irql);
}

// A second caller whose first caller failed runs the bring-up itself; a third waits as well and
// sees its result; the sequence runs to its end only once.
TEST_F(InitTest, OverlappingCallersShareOneBringUp)
{
    sim::ndis::Adapter* adapter = Start();
    ASSERT_NE(adapter, nullptr);
    MiniportAdapter* mp = Miniport();
    ASSERT_TRUE(WaitForRequests({0x01, 0x22}, 1));
    // The callers below are the only ones: the worker's own repeat is over.
    ASSERT_TRUE(WaitForTheWorkersBringUp(mp));
    ForgetClientIds(mp);
    DropFirstResponses(Modem(), 1);
    size_t before = RequestCount();

    std::atomic<int> first{-1}, second{-1}, third{-1};
    PKTHREAD a = sim::ps::StartThread("first caller", [&] { first = MPMAIN_StartRpx(mp, 1); }, nullptr);
    SleepFor(sim::clock::kSecond);
    PKTHREAD b = sim::ps::StartThread("second caller", [&] { second = MPMAIN_StartRpx(mp, 1); }, nullptr);
    PKTHREAD c = sim::ps::StartThread("third caller", [&] { third = MPMAIN_StartRpx(mp, 1); }, nullptr);
    for (PKTHREAD thread : {a, b, c})
    {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    EXPECT_EQ(first, TRUE);
    EXPECT_EQ(second, TRUE);
    EXPECT_EQ(third, TRUE);
    EXPECT_NE(mp->ClientId[0x01], 0);
    EXPECT_EQ(ReadNoFence(&mp->BringUpCounter), 0);
    EXPECT_EQ(ReadNoFence(&mp->BringUpRunning), 0);
    std::vector<Seen> seen = RequestsFrom(before);
    // The first caller's lost try, then the run that got the ids; nobody binds twice.
    EXPECT_GE(CountOf(seen, {0x00, 0x21}), 2u);
    EXPECT_EQ(CountOf(seen, {0x01, 0xA2}), 1u);
}

TEST_F(InitTest, MessagesQueuedWithoutAClientIdGetItAtTheEnd)
{
    sim::ndis::Adapter* adapter = Start();
    ASSERT_NE(adapter, nullptr);
    MiniportAdapter* mp = Miniport();
    ASSERT_TRUE(WaitForRequests({0x01, 0x22}, 1));
    // The callers below are the only ones: the worker's own repeat is over.
    ASSERT_TRUE(WaitForTheWorkersBringUp(mp));
    ForgetClientIds(mp);

    // A network-access request queued while the adapter holds no client id waits for one.
    constexpr USHORT kSignalQuery = 0x20;
    OnMachineThread([&] { EXPECT_NE(MPRPX_QueueRequest(mp, NULL, 0x03, kSignalQuery, NULL, TRUE), 0u); });
    size_t before = RequestCount();

    OnMachineThread([&] { EXPECT_TRUE(MPMAIN_StartRpx(mp, 40)); });
    // The queued request may have started a bring-up of the worker's, which this call then
    // joined: it returns once the ids are there, and the runner hands out the queued ones as it
    // ends.
    for (int i = 0; i < 600 && ReadAcquire(&mp->BringUpRunning) != 0; ++i)
        SleepFor(sim::clock::kSecond / 10);
    EXPECT_TRUE(IsListEmpty(&mp->ClientIdWaitQueue));
    ASSERT_NE(mp->ClientId[0x03], 0);
    // The pump sends it with the new id.
    ASSERT_TRUE(WaitForRequests({0x03, kSignalQuery}, 1));
    std::vector<sim::modem::rpx::LoggedRequest> log = Modem().rpx().RequestLog();
    bool found = false;
    for (size_t k = before; k < log.size(); ++k)
        if (log[k].packet.service == 0x03 && !log[k].packet.messages.empty() &&
            log[k].packet.messages[0].id == kSignalQuery)
        {
            found = true;
            EXPECT_EQ(log[k].packet.clientId, mp->ClientId[0x03]);
        }
    EXPECT_TRUE(found);
}

// A mux sibling does not negotiate: it waits for the owner of the physical device and takes its
// data format, and hands it to its own transport device.
TEST_F(InitTest, MuxSiblingTakesTheOwnersDataFormat)
{
    MachineSetup setup;
    setup.compositeKey = {Dword(u"VTDeviceMuxEnable", 1), Dword(u"VTDeviceStartIf", 4), Dword(u"VTDeviceNumIf", 1),
                          Dword(u"VTDeviceNumMuxIf", 1)};
    setup.moreFunctions = {u"MI_80"};
    setup.profile.rpx.framings.rmux = false; // the owner falls back to NCM: not the defaults
    ASSERT_NE(Start(std::move(setup)), nullptr);
    std::vector<MiniportAdapter*> adapters = WaitForMiniports(2);
    ASSERT_EQ(adapters.size(), 2u);
    MiniportAdapter* owner = nullptr;
    MiniportAdapter* sibling = nullptr;
    for (MiniportAdapter* a : adapters)
        (UsbExtension(a->TransportDevice)->Mux.InterfaceNumber == 4 ? owner : sibling) = a;
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(sibling, nullptr);
    // Both are brought up by their workers; the pumps store the client ids.
    ASSERT_TRUE(WaitForTheWorkersBringUp(owner));
    ASSERT_TRUE(WaitForTheWorkersBringUp(sibling));
    const UCHAR ownerClient = sim::test::Handled(owner, owner->ClientId[0x01]);
    const UCHAR siblingClient = sim::test::Handled(sibling, sibling->ClientId[0x01]);
    ASSERT_NE(ownerClient, 0);
    ASSERT_NE(siblingClient, 0);

    // One negotiation for the device (a first request with RMUX, a second without).
    EXPECT_EQ(CountOf(Requests(), {kDataFormat, 0x20}), 2u);
    EXPECT_EQ(owner->RmuxGranted, 0);
    EXPECT_EQ(owner->NcmUplinkGranted, 1);
    EXPECT_EQ(sibling->NcmUplinkGranted, owner->NcmUplinkGranted);
    EXPECT_EQ(sibling->NcmDownlinkGranted, owner->NcmDownlinkGranted);
    EXPECT_EQ(sibling->RmuxGranted, owner->RmuxGranted);
    EXPECT_EQ(sibling->TlpDownlinkGranted, owner->TlpDownlinkGranted);
    EXPECT_EQ(sibling->NdpSignature, owner->NdpSignature);
    EXPECT_EQ(UsbExtension(sibling->TransportDevice)->DownlinkNtb, owner->NcmDownlinkGranted);
    EXPECT_NE(siblingClient, ownerClient);
}

} // namespace
} // namespace initest

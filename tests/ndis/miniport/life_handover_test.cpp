// The transport's hand-over routines on a running adapter: the RMUX flow-control command frames as
// the modem receives them, the downlink modes, the IP-mode header, the frame size and the debug
// mask.
#include <gtest/gtest.h>

#include "life_fixture.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/kernel.h"
#include "sim/trace/trace.h"
#include "vttrace.h"

namespace lifetest
{
namespace
{

// A received command payload: command, type, transaction id, echoed word.
std::vector<UCHAR> CommandPayload(UCHAR command, UCHAR type, std::array<UCHAR, 4> id, std::array<UCHAR, 4> word)
{
    // Bytes 2, 3 and 12 to 15 stay zero; the id sits at offset 4 and the word at offset 8.
    std::vector<UCHAR> p(16, 0);
    p[0] = command;
    p[1] = type;
    std::copy(id.begin(), id.end(), p.begin() + 4);
    std::copy(word.begin(), word.end(), p.begin() + 8);
    return p;
}

// Builds the whole frame a reply should have: the command bit, the mux id and the big-endian
// length 0x0010, then 16 payload bytes. Type 1 marks the reply, id and word come back unchanged,
// and the last four bytes are 0xFF. That is 8 + 4 + 4 + 4 = 20 bytes, the size CommandFrames looks
// for.
std::vector<uint8_t> ExpectedReply(UCHAR muxId, UCHAR command, std::array<UCHAR, 4> id, std::array<UCHAR, 4> word)
{
    std::vector<uint8_t> f = {0x80, muxId, 0x00, 0x10, command, 0x01, 0x00, 0x00};
    f.insert(f.end(), id.begin(), id.end());
    f.insert(f.end(), word.begin(), word.end());
    f.insert(f.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    return f;
}

class LifeHandOverTest : public LifeTest
{
  protected:
    // Hands the payload straight to the transport's command handler, without the four-byte frame
    // header, so the handler's length is that of the payload alone. The callers check the
    // flow-control flag as soon as this returns.
    void Deliver(const std::vector<UCHAR>& payload)
    {
        TransportDeviceExtension* ext = UsbExtension(Miniport()->TransportDevice);
        initest::OnMachineThread([&] { USBMAIN_HandleRmuxCommand(ext, payload.data(), (ULONG)payload.size()); });
    }
};

TEST_F(LifeHandOverTest, HoldRequestTurnsFlowControlOnAndIsAnswered)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    // Recording begins after the bring-up, so the frame counts below start from zero.
    auto plane = RecordUplink();
    const std::array<UCHAR, 4> id = {0x00, 0x00, 0x12, 0x34};
    const std::array<UCHAR, 4> word = {0x0A, 0x0B, 0x0C, 0x0D};

    Deliver(CommandPayload(1, 0, id, word));
    EXPECT_EQ(mp->DeviceFlowControl, 1);
    // The flag is checked at once, but the reply has to travel through the uplink to the modem and
    // is waited for.
    ASSERT_TRUE(WaitUntil([&] { return plane->CommandFrames().size() == 1; }));
    EXPECT_EQ(plane->CommandFrames()[0], ExpectedReply((UCHAR)mp->VTMPMuxId, 1, id, word));
    // Sends made now wait on the hold list.
    sim::ndis::SendPacket(adapter_, Ipv4Packet(9));
    EXPECT_EQ(Count(&mp->HoldList, &mp->SendLock), 1u);

    // Command 2 undoes command 1: the flag clears and the hold list empties. The released packet
    // goes by the same uplink, but its 33 bytes do not fit the 20-byte command shape, so it cannot
    // disturb the frame count.
    Deliver(CommandPayload(2, 0, id, word));
    EXPECT_EQ(mp->DeviceFlowControl, 0);
    EXPECT_EQ(Count(&mp->HoldList, &mp->SendLock), 0u);
    // The plane keeps the first reply, so the second one is at index 1.
    ASSERT_TRUE(WaitUntil([&] { return plane->CommandFrames().size() == 2; }));
    EXPECT_EQ(plane->CommandFrames()[1], ExpectedReply((UCHAR)mp->VTMPMuxId, 2, id, word));
    Stop();
}

TEST_F(LifeHandOverTest, MalformedOrForeignCommandsChangeNothing)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    auto plane = RecordUplink();
    // One byte short of and one byte past the required 16. Both carry command 1, which would turn
    // flow control on if the length were not checked.
    std::vector<UCHAR> shortPayload = CommandPayload(1, 0, {0, 0, 0, 1}, {});
    shortPayload.resize(15);
    std::vector<UCHAR> longPayload = CommandPayload(1, 0, {0, 0, 0, 1}, {});
    longPayload.resize(17);
    const std::vector<std::vector<UCHAR>> cases = {
        shortPayload, longPayload,
        CommandPayload(1, 1, {0, 0, 0, 1}, {}), // a reply of the modem
        CommandPayload(3, 0, {0, 0, 0, 1}, {}), // an unknown command
    };
    for (const auto& payload : cases)
    {
        Deliver(payload);
        EXPECT_EQ(mp->DeviceFlowControl, 0) << payload.size() << " bytes";
    }
    // A frame that must not come cannot be waited for, so half a simulated second gives a wrong
    // reply time to show up.
    initest::SleepFor(sim::clock::kSecond / 2);
    EXPECT_TRUE(plane->CommandFrames().empty());
    Stop();
}

TEST_F(LifeHandOverTest, NewRequestsCarryANonZeroBigEndianTransactionId)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    auto plane = RecordUplink();
    // The id counter about to wrap: the request after 0xFFFF must not carry 0.
    mp->RpxTransactionCounter = 0xFFFE;
    BOOLEAN sent[3] = {};
    // Starting from 0xFFFE, three requests are enough to carry a 16-bit counter across its wrap,
    // whether it is stepped before or after use.
    initest::OnMachineThread([&] {
        for (auto& s : sent)
            s = USBMAIN_SendRmuxCommand(mp->TransportDevice, 0, 2, nullptr);
    });
    for (BOOLEAN s : sent)
        EXPECT_TRUE(s);
    ASSERT_TRUE(WaitUntil([&] { return plane->CommandFrames().size() == 3; }));
    // Frame offsets are payload offsets plus four. The id takes bytes 8 to 11 with the high half
    // zero, so bytes 10 and 11 hold the counter, high byte first: 0x12 0x34 would read as 0x1234.
    // The echoed word is zero because these requests answer nothing.
    for (const auto& f : plane->CommandFrames())
    {
        EXPECT_EQ(f[0], 0x80);
        EXPECT_EQ(f[1], (UCHAR)mp->VTMPMuxId);
        EXPECT_EQ(f[4], 2);
        EXPECT_EQ(f[5], 0) << "a request";
        EXPECT_EQ(f[8], 0);
        EXPECT_EQ(f[9], 0);
        EXPECT_NE(f[10] << 8 | f[11], 0);
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + 12, f.begin() + 16), std::vector<uint8_t>(4, 0));
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + 16, f.end()), std::vector<uint8_t>(4, 0xFF));
    }
    // sent[0] is TRUE from the loop above, so FALSE afterwards shows that the call without a
    // device really returned it.
    initest::OnMachineThread([&] { sent[0] = USBMAIN_SendRmuxCommand(nullptr, 0, 1, nullptr); });
    EXPECT_FALSE(sent[0]);
    Stop();
}

// One combination of valid address families and the EtherType expected for it. IPv6 is named when
// it is the sole valid family; with both or neither the header falls back to IPv4, 0x0800.
struct HeaderCase
{
    const char* name;
    ULONG v4Valid;
    ULONG v6Valid;
    USHORT etherType;
};

class LifeIpModeTest : public LifeTest, public ::testing::WithParamInterface<HeaderCase>
{
};

TEST_P(LifeIpModeTest, EmulatedHeaderNamesTheSessionsFamily)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    TransportDeviceExtension* ext = UsbExtension(mp->TransportDevice);
    // The session's own flags are put back before Stop. The checks in between are EXPECTs, so the
    // restore is reached even when one of them fails.
    const ULONG v4 = mp->Ipv4.Valid, v6 = mp->Ipv6.Valid;
    mp->Ipv4.Valid = GetParam().v4Valid;
    mp->Ipv6.Valid = GetParam().v6Valid;
    initest::OnMachineThread([&] { USBMAIN_BuildIpModeHeader(mp->TransportDevice); });
    // The header is laid out as a received Ethernet frame: destination (the adapter's own address)
    // in bytes 0 to 5, source (the peer) in 6 to 11, EtherType in 12 and 13 with the high byte
    // first, so 0x86 0xDD gives 0x86DD.
    EXPECT_EQ(memcmp(ext->IpModeHeader, mp->CurrentMacAddress, 6), 0);
    EXPECT_EQ(memcmp(ext->IpModeHeader + 6, mp->PeerMacAddress, 6), 0);
    EXPECT_EQ(ext->IpModeHeader[12] << 8 | ext->IpModeHeader[13], GetParam().etherType);
    EXPECT_EQ(ext->QosHeader, mp->QosHeaderGranted);
    // NDIS 6.20 on the WirelessWan medium indicates bare IP packets.
    if (mp->Medium == NdisMediumWirelessWan)
    {
        EXPECT_EQ(ext->IpMode, 0);
        EXPECT_EQ(ext->RawIpMedium, 1);
    }
    else
        EXPECT_EQ(ext->IpMode, mp->RawIpGranted);
    mp->Ipv4.Valid = v4;
    mp->Ipv6.Valid = v6;
    Stop();
}

INSTANTIATE_TEST_SUITE_P(Families, LifeIpModeTest,
                         ::testing::Values(HeaderCase{"Ipv4Only", 1, 0, 0x0800}, HeaderCase{"Ipv6Only", 0, 1, 0x86DD},
                                           HeaderCase{"DualStack", 1, 1, 0x0800}, HeaderCase{"None", 0, 0, 0x0800}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifeTest, DataModesFrameSizeAndDebugMaskReachTheTransport)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    PDEVICE_OBJECT device = mp->TransportDevice;
    TransportDeviceExtension* ext = UsbExtension(device);
    // The granted modes are overwritten below to drive the copy, and the adapter gets these values
    // back afterwards.
    const UCHAR rmux = mp->RmuxGranted, ntb = mp->NcmDownlinkGranted, tlp = mp->TlpDownlinkGranted;
    const ULONG padding = mp->VTMPRMUXDLMinPadding;
    mp->RmuxGranted = 1;
    mp->NcmDownlinkGranted = 0;
    mp->TlpDownlinkGranted = 1;
    mp->VTMPRMUXDLMinPadding = 8;
    initest::OnMachineThread([&] { USBMAIN_CopyAdapterDataModes(device); });
    EXPECT_EQ(ext->DownlinkRmux, 1);
    EXPECT_EQ(ext->DownlinkNtb, 0);
    EXPECT_EQ(ext->FeatureFlag[0], 1);
    EXPECT_EQ(ext->RmuxMinPadding, 8u);
    // A later format without downlink TLP leaves the flag as it was.
    mp->TlpDownlinkGranted = 0;
    initest::OnMachineThread([&] { USBMAIN_CopyAdapterDataModes(device); });
    // The flag is still 1 from the first copy: the routine sets it but does not clear it when the
    // grant is gone.
    EXPECT_EQ(ext->FeatureFlag[0], 1);
    mp->RmuxGranted = rmux;
    mp->NcmDownlinkGranted = ntb;
    mp->TlpDownlinkGranted = tlp;
    mp->VTMPRMUXDLMinPadding = padding;

    initest::OnMachineThread([&] { USBMAIN_SetMaxFrameSize(device, 1400); });
    EXPECT_EQ(ext->MaxFrameSize, 1400u);
    // Zero does not become a limit of zero bytes; it selects 1514, a 1500-byte payload plus the
    // 14-byte Ethernet header.
    initest::OnMachineThread([&] { USBMAIN_SetMaxFrameSize(device, 0); });
    EXPECT_EQ(ext->MaxFrameSize, 1514u);

    const ULONG original = ext->DebugMask;
    ULONG mask = 0x12345673;
    // The call swaps: the new mask goes in and the previous one comes back through the same
    // variable. The expected level 3 matches the lowest hex digit of 0x12345673.
    initest::OnMachineThread([&] { USBMAIN_SetDebugMask(device, &mask); });
    EXPECT_EQ(mask, original);
    EXPECT_EQ(ext->DebugMask, 0x12345673u);
    EXPECT_EQ(ext->DebugLevel, 3);
    // Swapping the original back both restores the transport and shows that the test's mask had
    // been stored.
    mask = original;
    initest::OnMachineThread([&] { USBMAIN_SetDebugMask(device, &mask); });
    EXPECT_EQ(mask, 0x12345673u);
    EXPECT_EQ(ext->DebugMask, original);
    Stop();
}

TEST_F(LifeTest, HexDumpShowsTheLimitAndFollowsTheAdaptersSwitch)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    std::vector<UCHAR> bytes(20);
    // The bytes run from A0 to B3. With a limit of 18 the last one shown is 0xA0 + 17 = B1, so B2
    // is the first that must be missing. A dump line holds 16 bytes, which leaves B0 and B1 for
    // the line at offset 0010.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = UCHAR(0xA0 + i);
    const ULONG switchWas = mp->TraceSwitch;
    {
        sim::trace::Session session(kVtTraceControl, TRACE_LEVEL_INFORMATION);
        sim::trace::Clear();
        // The switch is changed with an interlocked write because driver threads are running and
        // may read it at the same time.
        InterlockedExchange((volatile LONG*)&mp->TraceSwitch, 1);
        initest::OnMachineThread([&] {
            MPMAIN_HexDump(bytes.data(), 20, 18, "LIFE DUMP", mp, kVtTraceControl, TRACE_LEVEL_INFORMATION);
        });
        EXPECT_TRUE(sim::trace::Contains("LIFE DUMP: 18 of 20 bytes"));
        EXPECT_TRUE(sim::trace::Contains("0000: A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"));
        EXPECT_TRUE(sim::trace::Contains("0010: B0 B1"));
        EXPECT_FALSE(sim::trace::Contains("B2")) << "nothing past the limit";

        // The adapter's switch off: nothing; a level the session does not enable: nothing.
        sim::trace::Clear();
        InterlockedExchange((volatile LONG*)&mp->TraceSwitch, 0);
        initest::OnMachineThread([&] {
            MPMAIN_HexDump(bytes.data(), 20, 20, "LIFE DUMP", mp, kVtTraceControl, TRACE_LEVEL_INFORMATION);
        });
        // The switch is on again, so this time the level alone must suppress the dump: verbose
        // lies above the information level the session enabled. One check after both calls covers
        // both cases.
        InterlockedExchange((volatile LONG*)&mp->TraceSwitch, 1);
        initest::OnMachineThread([&] {
            MPMAIN_HexDump(bytes.data(), 20, 20, "LIFE DUMP", mp, kVtTraceControl, TRACE_LEVEL_VERBOSE);
        });
        EXPECT_FALSE(sim::trace::Contains("LIFE DUMP"));
        // Without an adapter only the session decides.
        initest::OnMachineThread([&] {
            // The limit of 20 exceeds the 4 bytes given, so the length decides and the header
            // reads 4 of 4.
            MPMAIN_HexDump(bytes.data(), 4, 20, "DRIVER DUMP", nullptr, kVtTraceControl, TRACE_LEVEL_INFORMATION);
        });
        EXPECT_TRUE(sim::trace::Contains("DRIVER DUMP: 4 of 4 bytes"));
    }
    InterlockedExchange((volatile LONG*)&mp->TraceSwitch, (LONG)switchWas);
    Stop();
}

} // namespace
} // namespace lifetest

// The CDC notifications the interrupt thread decodes, fed one buffer at a time to a constructed
// transport device without threads: what each changes (response counter and event, the adapter's
// control link, the write thread's uplink switch) and that short, truncated, unknown or
// out-of-range ones change nothing.
#include <gtest/gtest.h>

#include <vector>

#include "../../../common/vtcommon.h"
#include "int_support.h"
#include "ndis/data/mpusb.h"
#include "raw_usb_device.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"

namespace {

using inttest::WaitUntil;

// What a notification can change.
struct Seen {
    LONG counter = 0;   // the device's own response counter
    LONG event = 0;     // the device's own response event
    UCHAR linkDown = 0; // the adapter's control link
    LONG uplinkOn = 0;
    LONG uplinkOff = 0;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os)
{
    *os << "{counter " << s.counter << ", event " << s.event << ", link down " << int(s.linkDown) << ", uplink on "
        << s.uplinkOn << ", uplink off " << s.uplinkOff << "}";
}

class Notifications : public ::testing::Test {
protected:
    Notifications()
    {
        net_ = sim::io::CreateDriverObject(u"intnet", nullptr);
        MPMAIN_DetectNdisVersion();
        MPMAIN_InitDriverGlobals();
        g_Mp.DriverObject = net_;
        raw_ = std::make_unique<rawusb::RawDevice>(rawusb::Descriptors{});
        transport_ = raw_->NewTransport();
        adapter_ = {};
        if (transport_ != nullptr)
            ext().Adapter = &adapter_;
    }
    ~Notifications() override
    {
        if (transport_ != nullptr)
            rawusb::RawDevice::DeleteTransport(transport_);
        raw_.reset();
        g_Mp.DriverObject = nullptr;
        sim::io::DeleteDriverObject(net_);
    }
    TransportDeviceExtension& ext() { return *UsbExtension(transport_); }
    Seen Now()
    {
        return {ext().DefaultResponseCounter, KeReadStateEvent(&ext().DefaultResponseEvent), adapter_.ControlLinkDown,
                KeReadStateEvent(&ext().UplinkOnEvent), KeReadStateEvent(&ext().UplinkOffEvent)};
    }
    void Feed(const std::vector<UCHAR>& bytes)
    {
        USBINT_ProcessNotification(&ext(), bytes.empty() ? nullptr : bytes.data(), (ULONG)bytes.size());
    }

    sim::Kernel kernel_;
    PDRIVER_OBJECT net_ = nullptr;
    std::unique_ptr<rawusb::RawDevice> raw_;
    PDEVICE_OBJECT transport_ = nullptr;
    MiniportAdapter adapter_;
};

std::vector<UCHAR> Notification(UCHAR code, USHORT value, USHORT index, std::vector<UCHAR> data = {})
{
    std::vector<UCHAR> bytes = {0xA1, code, (UCHAR)value, (UCHAR)(value >> 8), (UCHAR)index, (UCHAR)(index >> 8),
                                (UCHAR)data.size(), (UCHAR)(data.size() >> 8)};
    for (UCHAR b : data)
        bytes.push_back(b);
    return bytes;
}

std::vector<UCHAR> Rates(ULONG downlink, ULONG uplink)
{
    return {(UCHAR)downlink, (UCHAR)(downlink >> 8), (UCHAR)(downlink >> 16), (UCHAR)(downlink >> 24),
            (UCHAR)uplink,   (UCHAR)(uplink >> 8),   (UCHAR)(uplink >> 16),   (UCHAR)(uplink >> 24)};
}

std::vector<UCHAR> Cut(std::vector<UCHAR> bytes, size_t length)
{
    bytes.resize(length);
    return bytes;
}

TEST_F(Notifications, EachNotificationChangesWhatItNames)
{
    ASSERT_NE(transport_, nullptr);
    struct Case {
        const char* name;
        std::vector<UCHAR> bytes;
        Seen after;
    };
    const Seen none;
    const Case cases[] = {
        {"response available on the data interface", Notification(0x01, 0, 0), {1, 1, 0, 0, 0}},
        // Unbound, every interface below 255 counts on the device's own counter.
        {"response available on a mux interface", Notification(0x01, 0, 0x80), {1, 1, 0, 0, 0}},
        {"response available on interface 254", Notification(0x01, 0, 254), {1, 1, 0, 0, 0}},
        {"response available on interface 255", Notification(0x01, 0, 255), none},
        {"response available on interface 0x0100", Notification(0x01, 0, 0x0100), none},
        {"response available with trailing bytes", Notification(0x01, 0, 0, {1, 2, 3}), {1, 1, 0, 0, 0}},
        {"network disconnected", Notification(0x00, 0, 0), {0, 0, 1, 0, 0}},
        {"network connected", Notification(0x00, 1, 0), none},
        {"network state 2", Notification(0x00, 2, 0), none},
        {"serial state", Notification(0x20, 0, 0, {0x03, 0x00}), none},
        {"serial state without its bits", Notification(0x20, 0, 0), none},
        {"speed change, both rates", Notification(0x2A, 0, 0, Rates(100000000, 50000000)), {0, 0, 0, 1, 0}},
        {"speed change, downlink 0", Notification(0x2A, 0, 0, Rates(0, 50000000)), {0, 0, 0, 1, 0}},
        {"speed change cut by one byte", Cut(Notification(0x2A, 0, 0, Rates(1, 1)), 15), none},
        {"speed change without rates", Notification(0x2A, 0, 0), none},
        {"unknown notification 0x2B", Notification(0x2B, 0, 0, Rates(0, 0)), none},
        {"unknown notification 0xFF", Notification(0xFF, 0xFFFF, 0xFFFF), none},
    };
    for (const Case& c : cases)
    {
        ext().DefaultResponseCounter = 0;
        KeClearEvent(&ext().DefaultResponseEvent);
        KeClearEvent(&ext().UplinkOnEvent);
        KeClearEvent(&ext().UplinkOffEvent);
        adapter_.ControlLinkDown = 0;
        Feed(c.bytes);
        EXPECT_EQ(Now(), c.after) << c.name;
    }
}

TEST_F(Notifications, TransfersShorterThanAHeaderAreDropped)
{
    ASSERT_NE(transport_, nullptr);
    // A disconnect and a response announcement are the two that act on header fields alone.
    for (UCHAR code : {UCHAR(0x00), UCHAR(0x01)})
    {
        for (size_t length = 0; length < 8; ++length)
        {
            Feed(Cut(Notification(code, 0, 0), length));
            EXPECT_EQ(Now(), Seen{}) << "notification " << int(code) << ", " << length << " bytes";
        }
    }
    // A length that claims more than the buffer is read no further than the length given.
    const std::vector<UCHAR> bytes = Notification(0x01, 0, 0);
    USBINT_ProcessNotification(&ext(), bytes.data(), 7);
    USBINT_ProcessNotification(&ext(), nullptr, 64);
    EXPECT_EQ(Now(), Seen{});
}

TEST_F(Notifications, BoundDeviceCountsOnTheRecordOfTheNamedInterface)
{
    ASSERT_NE(transport_, nullptr);
    static int key;
    InterfaceEventRecord* record = USBEVT_GetOrCreateRecord(&key);
    ASSERT_NE(record, nullptr);
    ext().EventTableKey = reinterpret_cast<PDEVICE_OBJECT>(&key);
    ext().EventTableBound = 1;

    Feed(Notification(0x01, 0, 0x80));
    Feed(Notification(0x01, 0, 0x80));
    Feed(Notification(0x01, 0, 3));
    Feed(Notification(0x01, 0, 255));
    EXPECT_EQ(*USBEVT_GetCounter(transport_, 0x80), 2);
    EXPECT_EQ(KeReadStateEvent(USBEVT_GetEvent(transport_, 0x80)), 1);
    EXPECT_EQ(*USBEVT_GetCounter(transport_, 3), 1);
    EXPECT_EQ(*USBEVT_GetCounter(transport_, 0), 0);
    EXPECT_EQ(KeReadStateEvent(USBEVT_GetEvent(transport_, 0)), 0);
    EXPECT_EQ(ext().DefaultResponseCounter, 0) << "a bound device no longer counts on its own counter";

    // A key whose record is gone: nothing is counted anywhere, nothing breaks.
    USBEVT_FreeRecord(record);
    Feed(Notification(0x01, 0, 0x80));
    EXPECT_EQ(Now(), Seen{});
    ext().EventTableBound = 0;
    ext().EventTableKey = nullptr;
}

// Acknowledges the uplink-off request as the write thread does.
void AcknowledgeUplinkOff(PVOID context)
{
    auto* ext = static_cast<TransportDeviceExtension*>(context);
    KeWaitForSingleObject(&ext->UplinkOffEvent, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&ext->UplinkOffAckEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(Notifications, UplinkOffWaitsForTheWriteThreadAtMostTenSeconds)
{
    ASSERT_NE(transport_, nullptr);
    constexpr ULONGLONG kTenSeconds = 100000000ULL;
    const std::vector<UCHAR> off = Notification(0x2A, 0, 0, Rates(0, 0));

    // Nobody acknowledges: the wait gives up after 10 s and the request stays set.
    ULONGLONG start = KeQueryInterruptTime();
    Feed(off);
    EXPECT_GE(KeQueryInterruptTime() - start, kTenSeconds);
    EXPECT_EQ(Now(), (Seen{0, 0, 0, 0, 1}));

    // The write thread acknowledges: the wait ends with it. A stale acknowledgement from before
    // the request does not count.
    KeClearEvent(&ext().UplinkOffEvent);
    KeSetEvent(&ext().UplinkOffAckEvent, IO_NO_INCREMENT, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, AcknowledgeUplinkOff, &ext()),
              STATUS_SUCCESS);
    start = KeQueryInterruptTime();
    Feed(off);
    EXPECT_LT(KeQueryInterruptTime() - start, kTenSeconds);
    EXPECT_EQ(KeReadStateEvent(&ext().UplinkOffAckEvent), 1);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

} // namespace

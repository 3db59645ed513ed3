// Shared fixture for the data path's control-message tests: a booted kernel, the driver-wide state
// of the network driver, adapters with their buffer pools, and fake transport devices that answer
// IOCTL_VTDEV_SEND_CONTROL, IOCTL_VTDEV_READ_CONTROL, reads and internal PnP requests the way the
// transport layer does (reads stay queued until the test answers them, oldest first).
#pragma once

#include "support/kthread.h"

#include <gtest/gtest.h>
#include <ndis.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ndis/data/mpusb.h"
#include "ndis/data/mpwork.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/kernel.h"

namespace mpdata
{

using Bytes = std::vector<UCHAR>;

// An RPX message: envelope, control flags (type << 1), 16-bit transaction id, message id, an empty
// TLV area. Service 0 takes a one-byte transaction id.
Bytes Rpx(UCHAR service, UCHAR clientId, UCHAR type, USHORT transaction, USHORT messageId = 0x20);
constexpr UCHAR kRequest = 0;
constexpr UCHAR kResponse = 1;
constexpr UCHAR kIndication = 2;

// A transport device of the network driver's driver object whose dispatch table calls back here.
class FakeTransport
{
  public:
    FakeTransport(PDRIVER_OBJECT driver, UCHAR ownInterface, UCHAR baseInterface, ULONG muxFlag,
                  ULONG64 deviceKey);
    ~FakeTransport();
    FakeTransport(const FakeTransport&) = delete;
    FakeTransport& operator=(const FakeTransport&) = delete;

    PDEVICE_OBJECT Device() const { return device_; }
    // The driver deleted the device (USBMAIN_DeleteTransportDevice): the fake lets go of it.
    void Forget();
    TransportDeviceExtension* Extension() const { return UsbExtension(device_); }

    // ----- IOCTL_VTDEV_SEND_CONTROL
    std::vector<Bytes> Sent();            // every message handed over, in order
    std::vector<CCHAR> SendStackCounts(); // the stack locations each send's IRP had
    void SetSendStatus(NTSTATUS status);  // what a send completes with (at once)
    void HoldSends(bool hold);            // keep sends pending until CompleteHeldSends
    size_t HeldSends();
    void CompleteHeldSends(NTSTATUS status);

    // ----- IOCTL_VTDEV_READ_CONTROL
    size_t PendingReads();
    ULONG ReadsSeen(); // every READ_CONTROL that reached the device
    ULONG LastReadOutputLength();
    // Completes the oldest pending read: the bytes (cut at its output length) and the status.
    bool CompleteRead(const Bytes& bytes, NTSTATUS status = STATUS_SUCCESS);
    // Completes every pending read with STATUS_CANCELLED.
    size_t CancelReads();
    // Reads are completed at dispatch with this status (STATUS_PENDING: queued as usual).
    void SetReadDispatchStatus(NTSTATUS status);

    // ----- IRP_MJ_PNP
    std::vector<UCHAR> PnpMinors();

    // Waits on the machine's clock until ready() holds; false on time-out.
    bool WaitUntil(const std::function<bool()>& ready, LONGLONG timeout = 10 * sim::clock::kSecond);

  private:
    static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static FakeTransport* Of(PDEVICE_OBJECT device);
    void Changed();

    PDEVICE_OBJECT device_ = nullptr;
    std::mutex lock_;
    KEVENT changed_;
    std::vector<Bytes> sent_;
    std::vector<CCHAR> sendStacks_;
    NTSTATUS sendStatus_ = STATUS_SUCCESS;
    bool holdSends_ = false;
    std::deque<PIRP> heldSends_;
    std::deque<PIRP> reads_;
    ULONG readsSeen_ = 0;
    ULONG lastReadOutput_ = 0;
    NTSTATUS readDispatchStatus_ = STATUS_PENDING;
    std::vector<UCHAR> pnp_;
};

struct AdapterShape
{
    ULONG controlReads = 4;
    ULONG controlReceiveSize = 256;
    ULONG oidRecords = 2;
    ULONG receives = 2;
    ULONG maxPending = 12;
    bool versionObtained = true;
    bool link = true;
};

class DataTest : public ::testing::Test
{
  protected:
    explicit DataTest(const sim::KernelConfig& config = {});
    ~DataTest() override;

    FakeTransport* MakeTransport(UCHAR ownInterface = 2, UCHAR baseInterface = 2, ULONG muxFlag = 0,
                                 ULONG64 deviceKey = 0x1000);
    MiniportAdapter* MakeAdapter(FakeTransport* transport, const AdapterShape& shape = {});
    // Unlinks and frees one adapter now (its transport device stays the test's).
    void DropAdapter(MiniportAdapter* adapter);

    // Items on the adapter's queues, oldest first.
    static std::vector<Bytes> SendQueue(MiniportAdapter* adapter);
    static std::vector<Bytes> ClientIdQueue(MiniportAdapter* adapter);
    static ULONG ListLength(PLIST_ENTRY head, PKSPIN_LOCK lock);

    sim::Kernel kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    KSPIN_LOCK recordListLock_ = 0; // the control records' list, empty: messages for clients reach none
    std::vector<std::unique_ptr<FakeTransport>> transports_;
    std::vector<MiniportAdapter*> adapters_;
};

} // namespace mpdata

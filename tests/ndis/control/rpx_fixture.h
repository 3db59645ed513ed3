// Shared fixture of the control-plane tests: a booted kernel, the network driver's driver-wide
// state, adapters with their buffer pools and a running pump, and a transport device whose control
// channel is the modem model's RPX engine. Every IOCTL_VTDEV_SEND_CONTROL is handed to the engine
// and its answers complete the posted IOCTL_VTDEV_READ_CONTROL requests, oldest first, so requests
// make real round trips. Answers can be held back (delivered late, on request) or dropped.
#pragma once

#include "support/kthread.h"
#include "support/handled.h"

#include <gtest/gtest.h>
#include <ndis.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ndis/control/mprpx.h"
#include "ndis/data/mpusb.h"
#include "ndis/data/mpwork.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/kernel.h"
#include "sim/modem/modem.h"

namespace rpxtest
{

using Bytes = std::vector<UCHAR>;

// What the transport does with the modem's answers.
enum class AnswerMode
{
    Deliver, // into the oldest posted control read, at once or as soon as one is posted
    Hold,    // kept until ReleaseHeld
    Drop,    // lost
};

// A transport device of the network driver's driver object whose control channel is a modem.
class ModemTransport
{
  public:
    ModemTransport(PDRIVER_OBJECT driver, sim::modem::Modem& modem, UCHAR dataInterface);
    ~ModemTransport();
    ModemTransport(const ModemTransport&) = delete;
    ModemTransport& operator=(const ModemTransport&) = delete;

    PDEVICE_OBJECT Device() const { return device_; }

    std::vector<Bytes> Sent(); // every message the driver sent, in order
    size_t SentCount();
    void SetAnswerMode(AnswerMode mode);
    size_t HeldCount();
    void ReleaseHeld(); // delivers the held answers in order
    // Queues bytes as if the modem had answered them (scripted or malformed answers).
    void Inject(const Bytes& bytes);
    ULONG ReadsSeen(); // control reads that reached the device
    size_t Undelivered(); // answers waiting for a posted read
    size_t PendingReads(); // control reads posted and not yet answered
    // Completes every posted read with STATUS_CANCELLED.
    void CancelReads();
    // Sends complete with status from now on (a failure reaches no modem); STATUS_SUCCESS again
    // to hand them to the modem.
    void SetSendStatus(NTSTATUS status);

    // Waits on the machine's clock until ready() holds; false on time-out.
    bool WaitUntil(const std::function<bool()>& ready, LONGLONG timeout = 10 * sim::clock::kSecond);

  private:
    static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp);
    static ModemTransport* Of(PDEVICE_OBJECT device);
    void Deliver(); // completes posted reads with waiting answers; call without lock_
    void Changed();

    sim::modem::Modem& modem_;
    UCHAR interface_;
    PDEVICE_OBJECT device_ = nullptr;
    std::mutex lock_;
    KEVENT changed_;
    std::vector<Bytes> sent_;
    AnswerMode mode_ = AnswerMode::Deliver;
    std::deque<Bytes> held_;
    std::deque<Bytes> answers_;
    std::deque<PIRP> reads_;
    ULONG readsSeen_ = 0;
    NTSTATUS sendStatus_ = STATUS_SUCCESS;
};

struct AdapterSetup
{
    ULONG controlReads = 4;
    ULONG controlReceiveSize = 1024;
    ULONG oidRecords = 2;
    bool startPump = true;
};

class RpxTest : public ::testing::Test
{
  protected:
    explicit RpxTest(sim::modem::Profile profile = sim::modem::BuiltInProfile());
    ~RpxTest() override;

    // An adapter on a new transport device of the modem, linked and (by default) pumping.
    MiniportAdapter* MakeAdapter(const AdapterSetup& setup = {}, UCHAR dataInterface = 4);
    ModemTransport* TransportOf(MiniportAdapter* adapter);
    // Asks the modem's control service for a client id of the service and stores it in the
    // adapter's table; returns it (0 when refused).
    UCHAR ObtainClientId(MiniportAdapter* adapter, UCHAR service);
    // Waits until the pump has dispatched every answer delivered so far and has gone idle.
    void Settle(MiniportAdapter* adapter);
    // A copy of state the message handlers keep, taken between two dispatched messages.
    template <class T> static T Handled(MiniportAdapter* adapter, const T& field)
    {
        return sim::test::Handled(adapter, field);
    }

    // The messages on one of the adapter's control queues, oldest first.
    static std::vector<Bytes> Queued(MiniportAdapter* adapter, PLIST_ENTRY queue);

    // Decoded requests the modem received for a service, in order.
    std::vector<sim::modem::rpx::Packet> Requests(UCHAR service);

    sim::Kernel kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<sim::modem::Modem> modem_;
    std::vector<std::unique_ptr<ModemTransport>> transports_;
    std::vector<MiniportAdapter*> adapters_;
    KSPIN_LOCK recordListLock_ = 0;
};

// An RpxTest whose adapters serve OID request chains: records are taken from an adapter's pool and
// handed over the way the OID layer does it, and any record still in use at the end is reclaimed.
class ChainTest : public RpxTest
{
  protected:
    using RpxTest::RpxTest;
    ~ChainTest() override;

    // A free record filled for the OID (a set when set is true, input as its InformationBuffer);
    // nullptr when the pool is empty.
    OidRequestRecord* TakeOidRecord(MiniportAdapter* adapter, NDIS_OID oid, bool set = false,
                                    const Bytes& input = {});
    // Runs the plan and, when it has one, hands its requests to the control queue as the OID layer
    // does (the record joins the in-use list). The plan's result.
    ULONG StartChain(MiniportAdapter* adapter, OidRequestRecord* record);
    // What the abort and reset paths do with a record: off the in-use list, requests and buffers
    // freed, back on the free list.
    void Reclaim(MiniportAdapter* adapter, OidRequestRecord* record);
    static size_t FreeRecords(MiniportAdapter* adapter);
    static bool InUse(MiniportAdapter* adapter, OidRequestRecord* record);
    // The requests still queued on a record, oldest first.
    static std::vector<Bytes> QueuedOn(MiniportAdapter* adapter, OidRequestRecord* record);

  private:
    std::vector<std::unique_ptr<Bytes>> inputs_;
    std::vector<std::pair<MiniportAdapter*, OidRequestRecord*>> taken_;
    ULONG sequence_ = 0;
};

// The bytes of a TLV: type, u16 length, value.
Bytes Tlv(UCHAR type, const Bytes& value);
Bytes U32(ULONG value);
Bytes operator+(Bytes a, const Bytes& b);
// A complete response from the modem: envelope (flags 0x80), control flags (type response, or
// with compound set), transaction id, then each {message id, TLVs}.
Bytes Response(UCHAR service, UCHAR clientId, USHORT transaction,
               const std::vector<std::pair<USHORT, Bytes>>& messages, bool compound = false);
// The response to a sent request: its service, client id and transaction id.
Bytes AnswerTo(const Bytes& request, const std::vector<std::pair<USHORT, Bytes>>& messages, bool compound = false);

} // namespace rpxtest

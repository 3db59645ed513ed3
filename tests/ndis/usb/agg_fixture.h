// A bare transport extension for the downlink deframer's tests: a booted kernel, a ring of filled
// slots the test writes, queued read requests with their own buffers, and the mux siblings on the
// adapter list. The test plays the L1 thread by calling USBAGG_ProcessL1Slot.
#pragma once

#include <gtest/gtest.h>

#include <ndis.h>
#include <wdm.h>

#include <memory>
#include <vector>

#include "ndis/usb/usbdev.h"
#include "sim/kernel/kernel.h"

namespace aggtest {

using Bytes = std::vector<UCHAR>;

// What a read request received.
struct Completed {
    NTSTATUS status;
    Bytes data;
};

// One transport instance with its ring and read queue.
class Instance {
public:
    explicit Instance(ULONG transferSize = 65536, ULONG ringCount = 8);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    TransportDeviceExtension& ext() { return *ext_; }
    PDEVICE_OBJECT device() { return &device_; }

    // The next slot in ring order receives a finished transfer.
    void Fill(const Bytes& transfer, NTSTATUS status = STATUS_SUCCESS);
    // Queues a read request of capacity bytes (system buffer, no MDL).
    PIRP QueueRead(ULONG capacity = 4096);
    void QueueReads(size_t count, ULONG capacity = 4096);
    // Plays the L1 thread until the slot at the L1 index is not filled, or the step limit.
    void Pump(size_t steps = 1000);
    // Takes the requests completed so far, oldest first.
    std::vector<Completed> Take();
    size_t Queued() const;
    ULONG FilledSlots() const;

private:
    std::unique_ptr<TransportDeviceExtension> ext_;
    DEVICE_OBJECT device_{};
    std::vector<ReadRingSlot> ring_;
    std::vector<Bytes> buffers_;
    Bytes carry_;
    std::vector<std::unique_ptr<Bytes>> readBuffers_;
    ULONG nextFill_ = 0;
};

// A booted kernel and the driver-wide lists the deframer walks.
class AggTest : public ::testing::Test {
protected:
    AggTest();
    ~AggTest() override;
    // Lists an adapter with the mux id over the instance's transport device.
    void List(Instance& instance, UCHAR muxId);

    sim::Kernel kernel_;
    std::vector<std::unique_ptr<MiniportAdapter>> adapters_;
};

// Bytes of packet n: a recognisable pattern of the given length.
Bytes Packet(size_t length, UCHAR seed);

} // namespace aggtest

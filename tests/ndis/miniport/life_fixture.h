// The whole machine of the adapter start-up tests, with what the lifecycle tests add: an orderly
// removal of the adapter (halt), the modem's uplink bytes as the bulk-OUT pipe carries them,
// device flow control switched from a machine thread, and small counts read under the driver's
// own locks.
#pragma once

#include <gtest/gtest.h>
#include <ndis.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ini_fixture.h"
#include "ndis/miniport/mpadapter.h"
#include "sim/ndis/seat.h"

namespace lifetest
{

// Keeps every uplink transfer the modem's network function receives.
class RecordingPlane : public sim::modem::DataPlane
{
  public:
    void OnUplink(sim::modem::UsbDevice& device, size_t function, uint8_t endpoint,
                  std::span<const uint8_t> data) override;
    std::vector<std::vector<uint8_t>> Transfers() const;
    // The 20-byte RMUX command frames among them (command bit set, payload length 16).
    std::vector<std::vector<uint8_t>> CommandFrames() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> transfers_;
};

class LifeTest : public initest::InitTest
{
  protected:
    // Starts the machine and waits until the adapter runs and its RPX bring-up has finished.
    MiniportAdapter* StartRunning(initest::MachineSetup setup = {});
    // Orderly removal of the network function (QUERY_REMOVE, REMOVE): NDIS halts the adapter.
    NTSTATUS RemoveAdapter();
    // The surprise removal of the whole modem.
    void UnplugModem();
    // Puts a recording data plane on the modem's network function.
    std::shared_ptr<RecordingPlane> RecordUplink();
    // Device flow control as the modem's RMUX commands switch it, from a machine thread.
    void SetDeviceFlowControl(bool on);
    // Entries of a list of the adapter under its lock.
    ULONG Count(PLIST_ENTRY list, PKSPIN_LOCK lock);
    // Every service the adapter uses has a client id the modem knows, and RPX is up.
    bool ModemKnowsTheAdapter();
    // Polls (simulated time, up to `seconds`) until the condition holds.
    bool WaitUntil(const std::function<bool()>& condition, int seconds = 5);
};

// A small IPv4 packet (UDP to a documentation address).
std::vector<UCHAR> Ipv4Packet(uint8_t marker);

} // namespace lifetest

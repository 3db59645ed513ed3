// The firmware behind the modem's serial functions, on a UsbDevice: the AT port's command
// interpreter (atcmd.h), the diagnostics port's answers, the NMEA port's GPS receiver (started by
// "$GPS_START", stopped by "$GPS_STOP", one fix per profile interval), the SERIAL_STATE lines of
// a function's interrupt endpoint, and scripts for tests: bytes on a function's bulk IN now or
// later, in chunks with gaps, and pauses of the IN pipe (it NAKs meanwhile).
//
// Time is the machine's: later steps run from a kernel timer's DPC, as the modem's other delayed
// behaviour does. Without a running kernel every step runs at once (and the GPS receiver reports
// only its first fix). What one function sends (data, serial-state events) leaves in the order it
// was scheduled: a step due earlier than one scheduled before it waits for it; pauses keep their
// own times. The model must not outlive the device; on
// destruction its functions loop their data back again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/modem/atcmd.h"
#include "sim/modem/machinetimer.h"
#include "sim/modem/usbdevice.h"

namespace sim::modem
{

// The GPS commands the host writes to the NMEA port (no terminator).
inline constexpr char kGpsStart[] = "$GPS_START";
inline constexpr char kGpsStop[] = "$GPS_STOP";

struct SerialCounters
{
    uint64_t atLines = 0;  // AT command lines run
    uint64_t atErrors = 0; // of them answered ERROR
    uint64_t diagnosticsFrames = 0;
    uint64_t gpsStarts = 0; // "$GPS_START" seen (also while already running)
    uint64_t gpsStops = 0;
    uint64_t fixes = 0;          // NMEA fixes sent
    uint64_t bytesScheduled = 0; // bytes a test or the firmware put on the bulk IN
    bool operator==(const SerialCounters&) const = default;
};

class SerialModel
{
  public:
    // Takes over the data plane of every AT, diagnostics and NMEA function of the device.
    explicit SerialModel(UsbDevice& device);
    ~SerialModel();
    SerialModel(const SerialModel&) = delete;
    SerialModel& operator=(const SerialModel&) = delete;

    // The first function of a role, if the device has one.
    std::optional<size_t> FunctionOf(FunctionRole role) const;

    // ---- Scripts (function: the index of a serial function in the profile's function list; other
    // functions are left alone).
    // `bytes` as one transfer on the function's bulk IN, `afterMs` from now.
    void Deliver(size_t function, std::span<const uint8_t> bytes, uint32_t afterMs = 0);
    // `data` as transfers of `chunk` bytes (the last may be shorter): the first `firstMs` from
    // now, each next `gapMs` after the one before.
    void DeliverChunks(size_t function, std::span<const uint8_t> data, size_t chunk, uint32_t gapMs,
                       uint32_t firstMs = 0);
    // From `afterMs` on, the bulk IN NAKs for `forMs` (0: until ResumeIn); queued data waits.
    void PauseIn(size_t function, uint32_t forMs, uint32_t afterMs = 0);
    void ResumeIn(size_t function);

    // ---- Serial state on the function's interrupt endpoint.
    // The steady lines (DCD, DSR; the other bits are dropped) as one SERIAL_STATE now. DTR
    // changes move them again on a function that reflects DTR.
    bool SetLines(size_t function, uint16_t lines);
    // A one-shot event (break, ring, framing, parity, overrun bits) `afterMs` from now: one
    // SERIAL_STATE with the bits over the steady lines, then one with them cleared.
    void Signal(size_t function, uint16_t bits, uint32_t afterMs = 0);

    // ---- Other notifications of the function's interrupt endpoint, sent now. False when the
    // function has no interrupt endpoint to carry them (counted as lost) or is not a serial one.
    // CONNECTION_SPEED_CHANGE: the modem's flow control (a rate of 0 holds that direction).
    bool SetConnectionSpeed(size_t function, uint32_t downlinkBps, uint32_t uplinkBps);
    bool NotifyNetworkConnection(size_t function, bool connected);
    // RESPONSE_AVAILABLE with no response behind it.
    bool AnnounceResponse(size_t function);

    // ---- Observation.
    bool GpsRunning(size_t function) const;
    bool AtEcho(size_t function) const;
    SerialCounters counters(size_t function) const;

  private:
    class Plane;
    enum class Kind : uint8_t
    {
        In,
        Hold,
        Release,
        Signal,
        Tick,
    };
    struct Step
    {
        size_t function = 0;
        Kind kind = Kind::In;
        std::vector<uint8_t> bytes;
        uint16_t bits = 0;
        uint64_t generation = 0; // Tick: the GPS run it belongs to
    };
    struct Function
    {
        FunctionRole role = FunctionRole::Other;
        SerialFunctionSettings settings;
        std::optional<uint8_t> bulkIn;
        uint16_t notifyInterface = 0;
        std::unique_ptr<AtInterpreter> at;
        std::string gpsCarry; // the end of the last OUT data, a GPS command may continue it
        bool gpsRunning = false;
        uint64_t gpsGeneration = 0;
        int64_t lastDue = 0; // order of what the function sends
        SerialCounters counters;
    };

    void OnUplink(size_t function, std::span<const uint8_t> data);
    void ScanGpsCommands(size_t function, std::span<const uint8_t> data);
    void ScheduleLocked(Step step, uint32_t afterMs);
    void InsertLocked(int64_t due, Step step);
    void RunLocked(Step& step, int64_t due);
    void Expired();
    void Drain();
    void Perform(const Step& step);
    int64_t NowLocked() const;
    Function* Find(size_t function);
    const Function* Find(size_t function) const;
    std::optional<uint16_t> NotifyInterfaceOf(size_t function) const;

    UsbDevice& device_;
    mutable std::mutex mutex_;
    std::map<size_t, Function> functions_;
    std::multimap<int64_t, Step> timeline_; // due (machine time since boot) -> step
    std::deque<Step> outbox_;               // steps due, performed on the device in this order
    bool draining_ = false;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Plane>> planes_;
    std::unique_ptr<MachineTimer> timer_;
};

} // namespace sim::modem

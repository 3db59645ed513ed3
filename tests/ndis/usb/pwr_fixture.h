// A transport device over the modem with the miniport's power hook stood in for: the IRP_MJ_POWER
// entry of the stand-in miniport's driver object hands the transport device the device SET_POWER
// IRPs it requested itself (matched by identity, as the real hook must) and WAIT_WAKE IRPs, and
// with routeSystem also the system power IRPs (as the serial driver's stack has them); everything
// else goes to NDIS's handler. Idle time, clock and the modem's suspend state are at hand.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ndis/usb/usbdev.h"
#include "sim/kernel/pnp.h"
#include "int_support.h"
#include "t1_fixture.h"

namespace pwrtest {

inline constexpr char16_t kIdleTimeName[] = u"VTDriverSelectiveSuspendIdleTime";
inline constexpr ULONG kIdleMilliseconds = 0x40000000;

// What the stand-in hook saw.
struct HookLog {
    std::atomic<int> ownDevice{0};     // device SET_POWER handed to the transport device
    std::atomic<int> foreignDevice{0}; // device SET_POWER left to NDIS
    std::atomic<int> waitWake{0};
    std::atomic<int> system{0};        // system IRPs handed to the transport device
};

// Retires the transport device's pending request whose IRP is Irp: TRUE when there was one.
bool TakeOwnRequest(TransportDeviceExtension& ext, PIRP irp);

// The machine time in milliseconds.
LONGLONG NowMs();

// Waits (machine time, 1 ms steps) until the condition holds; FALSE after the limit.
using inttest::WaitUntil;

// One IRP sent to the transport device with what its completion saw; the test frees it.
struct Sent {
    Sent();
    ~Sent();
    PIRP irp = nullptr;
    std::atomic<int> completions{0};
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    LONGLONG completedAtMs = -1;
    TransportDeviceExtension* watch = nullptr; // its device power state is noted at completion
    ULONG deviceStateAtCompletion = 0;
    std::vector<UCHAR> buffer;
    bool done() const { return completions.load() > 0; }
};

class PowerMachine {
public:
    struct Options {
        std::optional<ULONG> idleTime; // the service key's VTDriverSelectiveSuspendIdleTime
        bool routeSystem = false;
        bool openDevice = true; // started as the miniport starts it (open, engines running)
        bool kick = true;       // one write after the start: the activity that first arms the idle timer
    };
    explicit PowerMachine(Options options);
    ~PowerMachine();
    PowerMachine(const PowerMachine&) = delete;
    PowerMachine& operator=(const PowerMachine&) = delete;

    PDEVICE_OBJECT device() const { return device_; }
    TransportDeviceExtension& ext() const { return t1test::Ext(device_); }
    t1test::TransportMachine& machine() { return m_; }
    sim::modem::UsbDevice& usb() { return m_.usb(); }
    HookLog& hook();
    // Machine time (ms) at which the start's first write completed: the last activity before idling.
    LONGLONG kickedAtMs() const { return kickedAtMs_; }

    // A write of Length bytes (an IPv4 packet), a SEND_CONTROL with Bytes, or an IRP of Major.
    Sent& Write(ULONG length);
    Sent& SendControl(std::vector<UCHAR> bytes);
    // A power IRP of the transport device as the hook hands it over (next location filled here).
    Sent& Power(UCHAR minor, POWER_STATE_TYPE type, ULONG state);

    // Waits until the function is suspended by the idle path (modem suspended, transport in its
    // idle D-state, no power IRP in flight).
    bool WaitIdleSuspended(LONGLONG milliseconds = 30000);
    // Waits until the transport device is back in D0 with its data path running.
    bool WaitResumed(LONGLONG milliseconds = 30000);

    // Tears the device down now (the destructor does it otherwise).
    void Stop();

    // The idle request in flight, read under the power lock the idle path keeps it under.
    PIRP IdleIrp() const;

private:
    t1test::TransportMachine m_;
    PDEVICE_OBJECT device_ = nullptr;
    LONGLONG kickedAtMs_ = -1;
    std::vector<std::unique_ptr<Sent>> sent_;
};

} // namespace pwrtest

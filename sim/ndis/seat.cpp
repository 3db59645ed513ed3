// The seat's view of adapters: finding them, their state and what NDIS knows about them, and the
// lifecycle calls a test makes (pause, restart, reset, shutdown).
#include "sim/kernel/kernel.h"
#include "sim/ndis/ndis_internal.h"

namespace sim::ndis {

namespace {

bool Usable(AdapterState state) { return state == AdapterState::Paused || state == AdapterState::Running; }

} // namespace

const char* StateName(AdapterState state)
{
    switch (state)
    {
    case AdapterState::Added: return "added";
    case AdapterState::Initializing: return "initializing";
    case AdapterState::Paused: return "paused";
    case AdapterState::Restarting: return "restarting";
    case AdapterState::Running: return "running";
    case AdapterState::Pausing: return "pausing";
    case AdapterState::Halting: return "halting";
    case AdapterState::Halted: return "halted";
    case AdapterState::Failed: return "failed";
    case AdapterState::Removed: return "removed";
    }
    return "unknown";
}

// Builds a snapshot: the global lock covers only the copying of the pointers, so callers walk the
// result without holding it, and an adapter added afterwards is missing from it.
std::vector<Adapter*> Adapters()
{
    std::lock_guard<std::mutex> guard(G().lock);
    std::vector<Adapter*> all;
    for (const auto& adapter : G().adapters)
        all.push_back(adapter.get());
    return all;
}

// Scans the whole snapshot without stopping at a match, so the last match wins. As the list runs
// oldest first, that is the newest adapter: if the first and third adapters share a PDO, the third
// is returned.
Adapter* FindAdapter(PDEVICE_OBJECT pdo)
{
    Adapter* found = nullptr;
    for (Adapter* adapter : Adapters())
        if (adapter->pdo == pdo)
            found = adapter;
    return found;
}

// Works as the PDO overload does, keeping the last match, but compares the whole 64-bit LUID
// value.
Adapter* FindAdapter(NET_LUID luid)
{
    Adapter* found = nullptr;
    for (Adapter* adapter : Adapters())
        if (adapter->luid.Value == luid.Value)
            found = adapter;
    return found;
}

// Takes the first match, so with several usable adapters the oldest wins, the opposite of
// FindAdapter. An empty service name matches every service.
Adapter* WaitForAdapter(LONGLONG timeout, const std::u16string& service)
{
    Adapter* found = nullptr;
    // No adapter is known yet, so the wait is tied to none.
    WaitUntil(
        nullptr,
        [&] {
            for (const auto& adapter : G().adapters)
                if (Usable(adapter->state) && (service.empty() || adapter->service == service))
                {
                    // Set only on the path that ends the wait, so a time-out leaves it nullptr.
                    found = adapter.get();
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

// Tests the present state for an exact match, not whether the state was ever reached: waiting for
// Paused is not satisfied by an adapter already Running.
bool WaitForState(Adapter* adapter, AdapterState state, LONGLONG timeout)
{
    return WaitUntil(adapter, [&] { return adapter->state == state; }, timeout);
}

AdapterState State(Adapter* adapter) { return adapter->state; }

AdapterInfo Info(Adapter* adapter)
{
    // Held for the whole copy, so the fields are read under one hold of the adapter's lock.
    std::lock_guard<std::mutex> guard(adapter->lock);
    AdapterInfo info;
    info.number = adapter->number;
    info.service = adapter->service;
    info.ndisMajor = adapter->ndisMajor;
    info.ndisMinor = adapter->ndisMinor;
    info.pdo = adapter->pdo;
    info.fdo = adapter->fdo;
    info.lower = adapter->lower;
    info.netCfgInstanceId = adapter->guid;
    info.luid = adapter->luid;
    info.ifIndex = adapter->ifIndex;
    // The handle is the Adapter pointer itself.
    info.miniportHandle = adapter;
    info.miniportContext = adapter->context;
    info.registrationAttributesSet = adapter->registrationSet;
    info.generalAttributesSet = adapter->generalSet;
    info.registration = adapter->registration;
    info.general = adapter->general;
    info.supportedOids = adapter->supportedOids;
    info.devicePowerState = adapter->powerState;
    info.surpriseRemoved = adapter->surpriseRemoved;
    info.initializeCount = adapter->initializeCount;
    info.lastInitializeStatus = adapter->lastInitializeStatus;
    info.haltCount = adapter->haltCount;
    info.lastHaltAction = adapter->lastHaltAction;
    info.hangChecks = adapter->hangChecks;
    info.resets = adapter->resets;
    info.pnpEvents = (ULONG)adapter->pnpEvents.size();
    info.pnpEventLog = adapter->pnpEvents;
    info.shutdowns = adapter->shutdowns;
    return info;
}

NDIS_STATUS Pause(Adapter* adapter) { return PauseAdapter(adapter, NDIS_PAUSE_NDIS_INTERNAL); }

NDIS_STATUS Restart(Adapter* adapter) { return RestartAdapter(adapter); }

NDIS_STATUS Reset(Adapter* adapter, LONGLONG timeout)
{
    NDIS_STATUS status = BeginReset(adapter);
    // Any status but pending is final, so there is nothing to wait for.
    if (status != NDIS_STATUS_PENDING)
        return status;
    // On a time-out the reset is still in progress; the caller sees this as NDIS_STATUS_PENDING.
    if (!WaitUntil(adapter, [adapter] { return !adapter->resetInProgress; }, timeout))
        return NDIS_STATUS_PENDING;
    std::lock_guard<std::mutex> guard(adapter->lock);
    return adapter->resetStatus;
}

void Shutdown(Adapter* adapter, NDIS_SHUTDOWN_ACTION action) { ShutdownAdapter(adapter, action); }

} // namespace sim::ndis

// Inside NDIS: the miniport driver and adapter blocks, the OID, send and receive records, the
// worker that runs NDIS's deferred work, and the helpers the sim/ndis files share. Nothing
// outside sim/ndis includes this header.
//
// Locking: each adapter has a host mutex guarding its fields; Globals has one for the tables.
// Neither is held while NDIS calls a miniport, waits, or reports to the verifier. KeSetEvent is
// called with an adapter's mutex held (waiters unregister under it), which is safe because the
// dispatcher lock never calls out.
#pragma once

#include <ndis.h>

#include "sim/kernel/verifier.h"
#include "sim/kernel/pointermap.h"
#include "sim/ndis/seat.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::ndis {

using verifier::Rule;

constexpr ULONG kDriverMagic = 0x4453444E;  // "NDSD"
constexpr ULONG kAdapterMagic = 0x4153444E; // "NDSA"
constexpr ULONG kFdoMagic = 0x4653444E;     // "NDSF"

// Pool tags of NDIS's own blocks.
constexpr ULONG kOidTag = 0x726F444E;     // "NDor": OID requests the seat issues
constexpr ULONG kSendTag = 0x6473444E;    // "NDsd": data of the seat's sends
constexpr ULONG kConfigTag = 0x6663444E;  // "NDcf": configuration handles and parameters
constexpr ULONG kTimerTag = 0x6D74444E;   // "NDtm": timer objects without a tag of their own
constexpr ULONG kPoolTag = 0x6C70444E;    // "NDpl": NET_BUFFER_LIST and NET_BUFFER pools
constexpr ULONG kMdlTag = 0x646D444E;     // "NDmd": MDLs and buffers NDIS allocates on retreat
constexpr ULONG kAttrTag = 0x7461444E;    // "NDat": the copy of an adapter's supported OID list

// The default hang-check interval when the registration attributes give 0.
constexpr UINT kDefaultCheckForHangSeconds = 2;

struct DriverBlock {
    ULONG magic = kDriverMagic;
    PDRIVER_OBJECT driverObject = nullptr;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars{};
    NDIS_HANDLE context = nullptr;
    UCHAR major = 0;
    UCHAR minor = 0;
    std::u16string service;
    bool registered = false;
};

struct OidRecord {
    Adapter* adapter = nullptr;
    NDIS_REQUEST_TYPE type = NdisRequestQueryInformation;
    NDIS_OID oid = 0;
    bool direct = false;
    bool internal = false; // issued by NDIS itself (power)
    PNDIS_OID_REQUEST request = nullptr; // pool block; the information buffer follows it
    PUCHAR buffer = nullptr;
    ULONG bufferLength = 0;
    enum class Phase { Queued, AtMiniport, Done } phase = Phase::Queued;
    bool inHandler = false;   // the miniport's handler has not returned yet
    bool completedByCall = false; // NdisM(Direct)OidRequestComplete was called for it
    // Indications recorded before the request was made: none of them can carry its RequestId, so
    // the wait for its answer looks only at later ones.
    ULONG64 indicationsBefore = 0;
    OidResult result;
    KEVENT done;
};

struct ReceiveRecord {
    Received seen;
    PNET_BUFFER_LIST nbl = nullptr; // while outstanding
    // What the list looked like when it was indicated: the miniport must leave it alone until
    // it is back.
    PNET_BUFFER firstNetBuffer = nullptr;
    std::vector<std::pair<ULONG, ULONG>> lengthsAndOffsets;
};

// A thread in WaitUntil: its event and the condition it waits for (evaluated under the same lock).
struct Waiter {
    PKEVENT event;
    const std::function<bool()>* ready;
};

struct Adapter {
    ULONG magic = kAdapterMagic;
    ULONG number = 0;
    DriverBlock* driver = nullptr;
    PDRIVER_OBJECT driverObject = nullptr;
    std::u16string service;
    std::string label; // "adapter 1 of driver \Driver\ndis620", kept past the driver's unload
    UCHAR ndisMajor = 0;
    UCHAR ndisMinor = 0;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    GUID guid{};
    NET_LUID luid{};
    NET_IFINDEX ifIndex = 0;
    bool interfaceAdded = false;

    std::mutex lock;
    // Written under lock (SetState); read without it.
    std::atomic<AdapterState> state{AdapterState::Added};
    bool surpriseRemoved = false;
    bool closing = false;        // being halted: no OID is handed to the miniport any more
    ULONG sendCalls = 0;         // seat threads inside the miniport's send handler
    bool haltedForPower = false; // halted at D3 (no NO_HALT_ON_SUSPEND): initialise again at D0
    bool pausedForPower = false; // running before a device power-down
    NDIS_DEVICE_POWER_STATE powerState = NdisDeviceStateD0;

    // Attributes.
    NDIS_HANDLE context = nullptr;
    bool registrationSet = false;
    bool generalSet = false;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration{};
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{};
    std::vector<NDIS_OID> supportedOids;
    PVOID oidListCopy = nullptr; // pool block the supported list was copied into

    // Statistics for Info.
    ULONG initializeCount = 0;
    NDIS_STATUS lastInitializeStatus = NDIS_STATUS_SUCCESS;
    ULONG haltCount = 0;
    NDIS_HALT_ACTION lastHaltAction = NdisHaltDeviceDisabled;
    ULONG hangChecks = 0;
    ULONG resets = 0;
    std::vector<NDIS_DEVICE_PNP_EVENT> pnpEvents;
    ULONG shutdowns = 0;

    // OIDs.
    std::deque<std::shared_ptr<OidRecord>> oidQueue;
    std::shared_ptr<OidRecord> oidAtMiniport;
    std::vector<std::shared_ptr<OidRecord>> directAtMiniport;
    std::vector<std::shared_ptr<OidRecord>> bypassAtMiniport; // the test hook's overlapping requests

    // Pause, restart and reset completions.
    KEVENT pauseDone;
    bool pausePending = false;
    KEVENT restartDone;
    bool restartPending = false;
    NDIS_STATUS restartStatus = NDIS_STATUS_SUCCESS;
    KEVENT resetDone;
    bool resetInProgress = false;
    NDIS_STATUS resetStatus = NDIS_STATUS_SUCCESS;

    // Status indications and the link.
    // The last kKeptIndications indications; indicationsForgotten older ones were let go, so a
    // long run does not keep a copy of every one (sequence = forgotten + index + 1).
    std::deque<StatusIndication> indications;
    ULONG64 indicationsForgotten = 0;
    NDIS_LINK_STATE link{};
    std::function<void(Adapter*, const StatusIndication&)> indicationHandler;

    // Sends.
    SendId nextSendId = 1;
    PointerMap<PNET_BUFFER_LIST, SendId> sendsOut; // the lists the miniport has not completed
    std::map<SendId, SendCompletion> completions;
    std::vector<SendId> completionOrder;
    // Shared, so a completion takes a reference under the lock instead of copying the function.
    std::shared_ptr<const std::function<void(Adapter*, const SendCompletion&)>> sendCompleteHandler;
    SendRecording sendRecording = SendRecording::Full;
    SendTotals sendTotals;

    // Receives.
    std::vector<ReceiveRecord> receives;
    std::unordered_map<PNET_BUFFER_LIST, size_t> receivesOut; // index into receives
    ReturnMode returnMode = ReturnMode::Immediately;
    std::function<ReturnMode(const Received&)> returnPolicy;
    bool laterReturnQueued = false;
    ReceiveRecording recording = ReceiveRecording::Full;
    ReceiveTotals receiveTotals;

    // Hang checks.
    KTIMER hangTimer;
    KDPC hangDpc;
    bool hangTimerArmed = false;

    // Threads waiting for something about this adapter; woken under lock when their condition holds.
    std::vector<Waiter> waiters;
};

// The extension of NDIS's FDO.
struct FdoExtension {
    ULONG magic;
    Adapter* adapter;
};

struct Globals {
    std::mutex lock;
    std::vector<std::unique_ptr<DriverBlock>> drivers;
    std::vector<std::unique_ptr<Adapter>> adapters;
    // Changes whenever adapters are dropped (an adapter, once added, stays until then): a handle
    // a thread found under this generation still names the same adapter.
    std::atomic<ULONG64> adapterGeneration{1};
    ULONG nextAdapterNumber = 1;
    NET_IFINDEX nextIfIndex = 2;
    std::vector<ErrorLogEntry> errorLog;
    SeatConfig config;
    std::map<Call, std::pair<NDIS_STATUS, ULONG>> failures;
    std::vector<Waiter> waiters; // threads waiting for an adapter to appear or change
    ULONG64 nextRequestId = 1;
    NDIS_HANDLE seatNblPool = nullptr;
    NDIS_HANDLE seatNbPool = nullptr;
    // Completed seat lists of one NET_BUFFER kept for the next bulk send (SendRecording::CountsOnly);
    // guarded by spareLock, freed with the seat's pools.
    std::mutex spareLock;
    std::vector<PNET_BUFFER_LIST> spareLists;
    UCHAR nextCancelId = 1;
};
Globals& G();

// ---- handles ------------------------------------------------------------------------------------

// The adapter a miniport adapter handle names; reports (naming routine) and returns nullptr for
// anything else.
Adapter* AdapterFromHandle(NDIS_HANDLE handle, const char* routine);
// Quietly: nullptr when the handle is no adapter.
Adapter* FindAdapterHandle(NDIS_HANDLE handle);
DriverBlock* DriverFromHandle(NDIS_HANDLE handle);
DriverBlock* DriverOfObject(PDRIVER_OBJECT driverObject);
Adapter* AdapterOfFdo(PDEVICE_OBJECT device);

// The status an injected failure of call has, consuming it; NDIS_STATUS_SUCCESS when none.
NDIS_STATUS TakeInjectedFailure(Call call);

// ---- waiting ------------------------------------------------------------------------------------

// Waits until ready() (called with the adapter's lock held; adapter may be null for the global
// waiters) is true or the time-out passes. Returns ready()'s last value.
bool WaitUntil(Adapter* adapter, const std::function<bool()>& ready, LONGLONG timeout);
// Wakes the adapter's waiters whose condition now holds (lock held). Only those: a busy data path
// notifies on every completion, and waking a waiter to find its condition still false costs a
// context switch each time.
void NotifyLocked(Adapter* adapter);
void NotifyGlobal();

// ---- the worker ---------------------------------------------------------------------------------

// Runs job on NDIS's worker thread (PASSIVE_LEVEL), in order.
void PostWork(std::function<void()> job);
void StartWorker();
void StopWorker();

// ---- calling the miniport -----------------------------------------------------------------------

// Runs f in the miniport's driver scope (its allocations, timers and reports are its own).
template <class F>
auto InMiniport(Adapter* adapter, F&& f)
{
    verifier::DriverScope scope(adapter->driverObject);
    return f();
}
// NDIS's own work: blocks and objects made here are the kernel's.
class KernelScope : public verifier::DriverScope {
public:
    KernelScope() : verifier::DriverScope(nullptr) {}
};

// ---- lifecycle (ndislife.cpp) -------------------------------------------------------------------

// Sets the state and wakes the adapter's and the global waiters (lock not held).
void SetState(Adapter* adapter, AdapterState state);

// MiniportInitializeEx and what follows it (the restart); the START's result.
NTSTATUS InitializeAdapter(Adapter* adapter);
// Pause (when running), OIDs drained, MiniportHaltEx, interface removed.
void HaltAdapter(Adapter* adapter, NDIS_HALT_ACTION action);
NDIS_STATUS PauseAdapter(Adapter* adapter, ULONG reason);
NDIS_STATUS RestartAdapter(Adapter* adapter);
void SurpriseRemoveAdapter(Adapter* adapter);
void ShutdownAdapter(Adapter* adapter, NDIS_SHUTDOWN_ACTION action);
void StartHangChecks(Adapter* adapter);
void StopHangChecks(Adapter* adapter);
// Starts a reset (MiniportResetEx); NDIS_STATUS_PENDING until NdisMResetComplete.
NDIS_STATUS BeginReset(Adapter* adapter);
void SendPnpEvent(Adapter* adapter, NDIS_DEVICE_PNP_EVENT event, PVOID buffer, ULONG length);
// Whether the miniport lists the OID among those it supports.
bool Supports(Adapter* adapter, NDIS_OID oid);

// ---- OIDs (ndisoid.cpp) -------------------------------------------------------------------------

// An OID of NDIS's own (power), waited for at PASSIVE_LEVEL.
OidResult InternalOid(Adapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid, const void* data, ULONG length,
                      LONGLONG timeout);
// A query of NDIS's own into a buffer of length bytes, waited for.
OidResult InternalQuery(Adapter* adapter, NDIS_OID oid, ULONG length, LONGLONG timeout);
// Hands the next queued request to the miniport when nothing is outstanding.
void DeliverQueuedOids(Adapter* adapter);
// Completes every queued (not yet delivered) request with status.
void AbortQueuedOids(Adapter* adapter, NDIS_STATUS status);
// Completes the requests still at a halted miniport with status.
void AbandonOids(Adapter* adapter, NDIS_STATUS status);
size_t OidsAtMiniport(Adapter* adapter);

// ---- data (ndisdata.cpp) ------------------------------------------------------------------------

// Lists the seat sent that the miniport never completed: reported at halt, then freed.
void ReclaimSends(Adapter* adapter);
// Lists the miniport indicated and never got back: forgotten at halt (reported by the caller).
void ForgetReceives(Adapter* adapter);
// Whether an adapter has lent out the list (sent to the miniport, or indicated by it and not
// returned): nobody may free it then.
bool IsLentOut(PNET_BUFFER_LIST nbl, std::string* what);
void FreeSeatNbl(PNET_BUFFER_LIST nbl);
void CreateSeatPools();
void FreeSeatPools();

// ---- NET_BUFFER helpers (ndisnbl.cpp) -----------------------------------------------------------

// The bytes a NET_BUFFER describes (empty when a mapping fails).
std::vector<UCHAR> CopyNetBuffer(PNET_BUFFER nb);
// Forgets the MDLs NDIS allocated on retreat (boot and teardown).
void ResetNblState();
// An MDL NDIS allocated on retreat, and its release (with NDIS's own buffer).
bool IsRetreatMdlOf(PMDL mdl);
void FreeRetreatMdl(PMDL mdl);

// ---- dispatch (ndisdrv.cpp) ---------------------------------------------------------------------

NTSTATUS NdisAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo);
void InstallDispatch(PDRIVER_OBJECT driverObject);
NTSTATUS NdisDispatchPower(PDEVICE_OBJECT device, PIRP irp);

// ---- misc ---------------------------------------------------------------------------------------

std::string Describe(Adapter* adapter); // "adapter 1 (\Driver\testmp)"
NTSTATUS CheckPassive(const char* routine);
const char* HaltActionName(NDIS_HALT_ACTION action);

} // namespace sim::ndis

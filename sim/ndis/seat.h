// The seat above NDIS, as the tests and the main program use it: what the mobile-broadband
// service and the IP stack of the machine do with a miniport's adapters. Find adapters; query and
// set OIDs and wait for their completion or for the status indication that answers them; send
// NET_BUFFER_LISTs built from bytes and see them completed; take receive indications and return
// them at once, later, or when the test says; pause, restart and reset an adapter; read what NDIS
// recorded (status indications, link state, error-log entries).
//
// Every wait runs on the machine's clock (time-outs in 100 ns units, sim::clock::kSecond and
// friends) and must be made from a machine thread at PASSIVE_LEVEL. Adapters live until the
// kernel stops, so an Adapter* stays valid after its device is gone (its state says Removed).
// Drivers never include this header.
#pragma once

#include <ndis.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _DRIVER_OBJECT;

namespace sim::ndis {

struct Adapter;   // one miniport adapter as NDIS keeps it
struct OidRecord; // one OID request issued through the seat

constexpr LONGLONG kForever = -1;

// ---------------------------------------------------------------------------------------------
// The system and its configuration

// NDIS of the configured system: 6.0 on OS 6.0, 6.20 on 6.1, 6.30 on 6.2, 6.40 on 6.3, 6.50 later.
UCHAR SystemNdisMinorVersion();

struct SeatConfig {
    // How long NDIS waits, when it pauses or halts an adapter, for the protocol to return held
    // receives and for the miniport to finish its OIDs and pauses, before it reports the wait
    // (Rule::ContractViolation) and carries on.
    LONGLONG drainTimeout = 60 * 10000000LL;
    // Whether NDIS calls MiniportCheckForHangEx (and MiniportResetEx when it says so).
    bool hangChecks = true;
    // Whether NDIS tells an adapter that has just initialised its power profile (AC power) with
    // NdisDevicePnPEventPowerProfileChanged, as the system does.
    bool powerProfileEvent = true;
};
SeatConfig Config();
// Applies to adapters initialised from now on (hang checks also to running ones).
void SetConfig(const SeatConfig& config);

// Test hook: the next count calls of an NDIS routine fail with status and do nothing else.
enum class Call {
    RegisterMiniportDriver, // NdisMRegisterMiniportDriver
    SetMiniportAttributes,  // NdisMSetMiniportAttributes
    OpenConfiguration,      // NdisOpenConfigurationEx
    AllocateTimerObject,    // NdisAllocateTimerObject
    AllocateNetBufferListPool, // NdisAllocateNetBufferListPool (returns NULL)
};
void FailNext(Call call, NDIS_STATUS status, ULONG count = 1);
void ClearInjectedFailures();

// ---------------------------------------------------------------------------------------------
// Adapters

enum class AdapterState {
    Added,        // NDIS's FDO exists, START not seen yet (or stopped)
    Initializing, // in MiniportInitializeEx
    Paused,
    Restarting,
    Running,
    Pausing,
    Halting,      // in MiniportHaltEx
    Halted,       // halted; the FDO may still exist (stopped, or REMOVE in progress)
    Failed,       // MiniportInitializeEx failed
    Removed,      // the FDO is gone
};
const char* StateName(AdapterState state);

// Every adapter NDIS made since boot, oldest first.
std::vector<Adapter*> Adapters();
// The newest adapter on a PDO, or on an interface; nullptr when none.
Adapter* FindAdapter(PDEVICE_OBJECT pdo);
Adapter* FindAdapter(NET_LUID luid);
// Waits until some adapter is in a state where OIDs and sends work (Paused or Running);
// optionally only adapters of one service. nullptr on time-out.
Adapter* WaitForAdapter(LONGLONG timeout, const std::u16string& service = {});
// Waits until the adapter is in the state; false on time-out.
bool WaitForState(Adapter* adapter, AdapterState state, LONGLONG timeout);

AdapterState State(Adapter* adapter);

struct AdapterInfo {
    ULONG number = 0;        // 1 for the first adapter since boot
    std::u16string service;  // the miniport's service name
    UCHAR ndisMajor = 0;     // the version the miniport registered with
    UCHAR ndisMinor = 0;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    GUID netCfgInstanceId{};
    NET_LUID luid{};
    NET_IFINDEX ifIndex = 0;
    NDIS_HANDLE miniportHandle = nullptr;  // what the miniport calls NDIS with
    NDIS_HANDLE miniportContext = nullptr; // what NDIS calls the miniport with
    bool registrationAttributesSet = false;
    bool generalAttributesSet = false;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration{};
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{}; // SupportedOidList points nowhere
    std::vector<NDIS_OID> supportedOids;
    NDIS_DEVICE_POWER_STATE devicePowerState = NdisDeviceStateD0;
    bool surpriseRemoved = false;
    ULONG initializeCount = 0;   // MiniportInitializeEx calls
    NDIS_STATUS lastInitializeStatus = NDIS_STATUS_SUCCESS;
    ULONG haltCount = 0;         // MiniportHaltEx calls
    NDIS_HALT_ACTION lastHaltAction = NdisHaltDeviceDisabled;
    ULONG hangChecks = 0;        // MiniportCheckForHangEx calls
    ULONG resets = 0;            // MiniportResetEx calls
    ULONG pnpEvents = 0;         // MiniportDevicePnPEventNotify calls
    std::vector<NDIS_DEVICE_PNP_EVENT> pnpEventLog;
    ULONG shutdowns = 0;         // MiniportShutdownEx calls
};
AdapterInfo Info(Adapter* adapter);

// The last NDIS_STATUS_LINK_STATE (before the first: from the general attributes).
NDIS_LINK_STATE LinkState(Adapter* adapter);
bool MediaConnected(Adapter* adapter);
// Waits until the link state's MediaConnectState is state; false on time-out.
bool WaitForLinkState(Adapter* adapter, NDIS_MEDIA_CONNECT_STATE state, LONGLONG timeout);

// ---------------------------------------------------------------------------------------------
// OID requests

struct OidRequest {
    NDIS_REQUEST_TYPE type = NdisRequestQueryInformation;
    NDIS_OID oid = 0;
    std::vector<UCHAR> input; // a set's data, a method's input (copied into the buffer)
    // The information buffer's length; 0 takes input.size() (a query then has no buffer).
    ULONG bufferLength = 0;
    ULONG methodId = 0;
    NDIS_PORT_NUMBER port = NDIS_DEFAULT_PORT_NUMBER;
    bool direct = false; // MiniportDirectOidRequest (NDIS 6.20), not serialised
    // Test hook: hand the request to the miniport at once even while another is outstanding,
    // which NDIS never does (its check reports the overlap).
    bool bypassQueue = false;
};

struct OidResult {
    bool completed = false; // false: the wait timed out and the request is still outstanding
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    bool synchronous = false; // answered by the handler's return value
    ULONG bytesWritten = 0;
    ULONG bytesRead = 0;
    ULONG bytesNeeded = 0;
    std::vector<UCHAR> data; // a query's or a method's answer: bytesWritten bytes of the buffer
    PVOID requestId = nullptr;
    NDIS_HANDLE requestHandle = nullptr;
};

using OidTicket = std::shared_ptr<OidRecord>;

// Issues a request. NDIS passes one (non-direct) request at a time to the miniport and queues
// the others in order. An adapter that has not finished initialising gets no OID (reported); a
// halted or removed one fails it with NDIS_STATUS_ADAPTER_REMOVED.
OidTicket StartOid(Adapter* adapter, const OidRequest& request);
// Waits for the request's completion (the result so far, completed = false, on time-out).
OidResult WaitOid(const OidTicket& ticket, LONGLONG timeout);
OidResult Peek(const OidTicket& ticket);
PVOID RequestIdOf(const OidTicket& ticket);
// Cancels a request: a queued one NDIS completes itself with NDIS_STATUS_REQUEST_ABORTED; for one
// at the miniport NDIS calls its cancel handler with the RequestId. False when it was done.
bool CancelOid(const OidTicket& ticket);

OidResult Oid(Adapter* adapter, const OidRequest& request, LONGLONG timeout);
OidResult QueryOid(Adapter* adapter, NDIS_OID oid, ULONG bufferLength, LONGLONG timeout);
OidResult SetOid(Adapter* adapter, NDIS_OID oid, const std::vector<UCHAR>& data, LONGLONG timeout);
template <class T>
std::optional<T> QueryValue(Adapter* adapter, NDIS_OID oid, LONGLONG timeout)
{
    OidResult result = QueryOid(adapter, oid, sizeof(T), timeout);
    if (!result.completed || result.status != NDIS_STATUS_SUCCESS || result.data.size() < sizeof(T))
        return std::nullopt;
    T value;
    memcpy(&value, result.data.data(), sizeof(T));
    return value;
}

// ---------------------------------------------------------------------------------------------
// Status indications

struct StatusIndication {
    ULONG64 sequence = 0; // 1 for an adapter's first indication
    NDIS_STATUS code = 0;
    PVOID requestId = nullptr;
    NDIS_HANDLE destinationHandle = nullptr;
    NDIS_HANDLE sourceHandle = nullptr;
    NDIS_PORT_NUMBER port = 0;
    std::vector<UCHAR> buffer; // a copy of StatusBuffer
    LONGLONG time = 0;         // simulated time since boot
    KIRQL irql = PASSIVE_LEVEL;
    bool legacy = false;       // NdisMIndicateStatus (not allowed for NDIS 6)
};
// The seat keeps an adapter's last kKeptIndications indications: a long run does not hold a copy
// of every one. Indications gives those, oldest first; IndicationCount counts every one.
constexpr size_t kKeptIndications = 16384;
std::vector<StatusIndication> Indications(Adapter* adapter);
ULONG64 IndicationCount(Adapter* adapter);
// The first indication with sequence above after whose code is code and, when given, whose
// RequestId is requestId. Waits for it.
std::optional<StatusIndication> WaitForIndication(Adapter* adapter, NDIS_STATUS code, std::optional<PVOID> requestId,
                                                  LONGLONG timeout, ULONG64 after = 0);

// A WWAN request: the OID, then (when it answered NDIS_STATUS_INDICATION_REQUIRED, or completed
// with it) the indication with the given code carrying the request's RequestId.
struct WwanResult {
    OidResult oid;
    std::optional<StatusIndication> indication;
};
WwanResult WwanOid(Adapter* adapter, const OidRequest& request, NDIS_STATUS indicationCode, LONGLONG timeout);
// The indication with the code carrying the ticket's RequestId (several may be outstanding).
std::optional<StatusIndication> WaitForAnswer(const OidTicket& ticket, NDIS_STATUS code, LONGLONG timeout);

// Called for every status indication, after it is recorded, on the indicating thread (at its
// IRQL). Replaces the previous handler; an empty one removes it.
void SetIndicationHandler(Adapter* adapter, std::function<void(Adapter*, const StatusIndication&)> handler);

// ---------------------------------------------------------------------------------------------
// Sends

// One NET_BUFFER_LIST: one NET_BUFFER per entry of buffers.
struct SendList {
    std::vector<std::vector<UCHAR>> buffers;
    ULONG backFill = 0;          // unused bytes in front of each buffer's data (DataOffset)
    PVOID cancelId = nullptr;    // NetBufferListCancelId
    PVOID frameType = nullptr;   // NetBufferListFrameType
    ULONG nblFlags = 0;          // NblFlags
    std::vector<std::pair<NDIS_NET_BUFFER_LIST_INFO, PVOID>> info;
};
inline SendList Packet(std::vector<UCHAR> bytes)
{
    SendList list;
    list.buffers.push_back(std::move(bytes));
    return list;
}

struct SendOptions {
    bool atDispatch = false; // call the send handler at DISPATCH_LEVEL (NDIS_SEND_FLAGS_DISPATCH_LEVEL)
    NDIS_PORT_NUMBER port = NDIS_DEFAULT_PORT_NUMBER;
    ULONG extraFlags = 0;
};

using SendId = ULONG64;

struct SendCompletion {
    SendId id = 0;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    KIRQL irql = PASSIVE_LEVEL;
    ULONG flags = 0; // SendCompleteFlags
    LONGLONG time = 0;
};

// Sends the lists as one chain in one call. NDIS sends only while the adapter runs: otherwise the
// lists complete at once with NDIS_STATUS_PAUSED (or NDIS_STATUS_ADAPTER_NOT_READY before
// initialisation, NDIS_STATUS_ADAPTER_REMOVED after halt) and the send is reported, as a protocol
// that sends then breaks NDIS's rules.
std::vector<SendId> Send(Adapter* adapter, const std::vector<SendList>& lists, const SendOptions& options = {});
SendId SendPacket(Adapter* adapter, std::vector<UCHAR> bytes, const SendOptions& options = {});
std::optional<SendCompletion> WaitSendComplete(Adapter* adapter, SendId id, LONGLONG timeout);
std::optional<SendCompletion> Completion(Adapter* adapter, SendId id);
std::vector<SendCompletion> SendCompletions(Adapter* adapter);
size_t SendsOutstanding(Adapter* adapter);
bool WaitSendsIdle(Adapter* adapter, LONGLONG timeout);
// Waits until at most `limit` sent lists are outstanding (a protocol's send window); false on
// time-out.
bool WaitSendsAtMost(Adapter* adapter, size_t limit, LONGLONG timeout);
// MiniportCancelSend with the id.
void CancelSends(Adapter* adapter, PVOID cancelId);
// Called for each completed list, on the completing thread, after it is recorded and freed. It
// may send again. Replaces the previous handler.
void SetSendCompleteHandler(Adapter* adapter, std::function<void(Adapter*, const SendCompletion&)> handler);

// How the seat keeps its sends. Full (the default) records every completion (Completion,
// SendCompletions, WaitSendComplete see it) and frees each completed list at once, so a miniport
// that touches a list after completing it reads freed pool. CountsOnly is for bulk traffic
// (benchmarks): a list must still be completed exactly once with a real status, but only the
// totals below are kept, and a completed list of one NET_BUFFER is kept by NDIS and used again
// for the next send of the same size (as a protocol's own list pool does).
enum class SendRecording {
    Full,
    CountsOnly,
};
void SetSendRecording(Adapter* adapter, SendRecording recording);

// Every list completed since the adapter was made, in either recording.
struct SendTotals {
    ULONG64 completed = 0;
    ULONG64 failed = 0; // completed with a status other than NDIS_STATUS_SUCCESS
};
SendTotals SendTotalsOf(Adapter* adapter);

// ---------------------------------------------------------------------------------------------
// Receives

enum class ReturnMode {
    Immediately, // returned inside the indication call, on the indicating thread
    Later,       // returned soon by NDIS's worker, chained with others, at DISPATCH_LEVEL
    Hold,        // kept until ReturnHeld
};

struct Received {
    ULONG64 sequence = 0; // 1 for an adapter's first list
    std::vector<std::vector<UCHAR>> buffers; // the bytes of each NET_BUFFER
    PVOID frameType = nullptr;  // NetBufferListFrameType
    PVOID ieee8021q = nullptr;  // Ieee8021QNetBufferListInfo
    ULONG nblFlags = 0;
    ULONG receiveFlags = 0;
    NDIS_PORT_NUMBER port = 0;
    NDIS_HANDLE sourceHandle = nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    LONGLONG time = 0;
    ReturnMode mode = ReturnMode::Immediately;
    bool returned = false;
};

// How lists indicated from now on are returned: one mode, or a choice per list.
void SetReturnMode(Adapter* adapter, ReturnMode mode);
void SetReturnPolicy(Adapter* adapter, std::function<ReturnMode(const Received&)> policy);
std::vector<Received> Receives(Adapter* adapter);
ULONG64 ReceiveCount(Adapter* adapter);
// The first list with sequence above after; waits for it.
std::optional<Received> WaitForReceive(Adapter* adapter, LONGLONG timeout, ULONG64 after = 0);
// How the seat keeps what it is indicated. Full (the default) records every list (a copy of its
// bytes, its flags, how it was returned) and checks at the return that the miniport left it
// alone. CountsOnly is for bulk traffic (benchmarks): the indication's own checks stay, each list
// is returned at once inside the call (the return mode and policy do not apply) and only the
// totals below are kept; Receives, ReceiveCount and WaitForReceive see none of these lists.
enum class ReceiveRecording {
    Full,
    CountsOnly,
};
void SetReceiveRecording(Adapter* adapter, ReceiveRecording recording);

// Every list indicated since the adapter was made, in either recording.
struct ReceiveTotals {
    ULONG64 lists = 0;
    ULONG64 buffers = 0; // NET_BUFFERs
    ULONG64 bytes = 0;   // their DataLength
};
ReceiveTotals ReceiveTotalsOf(Adapter* adapter);
// Waits until at least `buffers` NET_BUFFERs have been indicated in all; false on time-out.
bool WaitForReceivedBuffers(Adapter* adapter, ULONG64 buffers, LONGLONG timeout);
// Lists the miniport indicated and has not got back yet (held, or waiting for NDIS's worker).
size_t ReceivesOutstanding(Adapter* adapter);
size_t HeldReceives(Adapter* adapter);
// Returns up to count held lists (oldest first) in one chained call; from any machine thread.
size_t ReturnHeld(Adapter* adapter, size_t count = SIZE_MAX, bool atDispatch = false);

// ---------------------------------------------------------------------------------------------
// Lifecycle

// Pauses a running adapter as NDIS does: no more sends, the held receives back first (waited
// for), then MiniportPause, and the pause is complete once it returned (or NdisMPauseComplete).
// NDIS's own waits are bounded by SeatConfig::drainTimeout.
NDIS_STATUS Pause(Adapter* adapter);
NDIS_STATUS Restart(Adapter* adapter);
// MiniportResetEx (as after a hang check that said TRUE); waits for NdisMResetComplete.
NDIS_STATUS Reset(Adapter* adapter, LONGLONG timeout);
// MiniportShutdownEx.
void Shutdown(Adapter* adapter, NDIS_SHUTDOWN_ACTION action = NdisShutdownPowerOff);

// ---------------------------------------------------------------------------------------------
// Records

struct ErrorLogEntry {
    Adapter* adapter = nullptr; // nullptr when the handle named no adapter
    NDIS_ERROR_CODE code = 0;
    std::vector<ULONG> values;
    LONGLONG time = 0;
};
std::vector<ErrorLogEntry> ErrorLog();

// The miniport driver handle a service registered (nullptr when none).
NDIS_HANDLE DriverHandle(const std::u16string& service);

} // namespace sim::ndis

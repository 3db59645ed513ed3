// The PnP manager as the rest of sim/ and the tests see it: driver loading, driver installs (what
// an INF would say about a device), root-enumerated devices, the device tree and the operations
// the machine performs on its nodes, and the record of every PnP and power IRP the managers send.
// Drivers never include this header.
//
// A bus is any driver whose device answers IRP_MN_QUERY_DEVICE_RELATIONS (BusRelations) and whose
// child PDOs answer IRP_MN_QUERY_ID, IRP_MN_QUERY_DEVICE_TEXT and IRP_MN_QUERY_CAPABILITIES: the
// PnP manager enumerates it after IoInvalidateDeviceRelations exactly as it enumerates the root.
// A new child is installed from the registry (its Enum key's Service, filters and Driver) or, the
// first time it is seen, from the first DriverInstall matching one of its ids.
//
// Every operation that changes the tree runs on the PnP worker (a machine thread, PASSIVE_LEVEL)
// one IRP at a time; the calls below queue the work and wait for it, so they must be made from a
// machine thread at PASSIVE_LEVEL and never from the worker itself (except RunOnWorker's body).
#pragma once

#include <wdm.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"

namespace sim::pnp
{

// ---------------------------------------------------------------------------------------------
// Drivers

// Loads a driver now: makes sure the service key exists (ImagePath
// "\SystemRoot\System32\drivers\<service>.sys", Type 1, Start 3, ErrorControl 1 where missing),
// creates "\Driver\<service>" and runs DriverEntry with the service's registry path. The entry
// is remembered, so the PnP manager can load the driver again when a device needs it. A driver
// that is already loaded is not loaded twice (STATUS_IMAGE_ALREADY_LOADED semantics: success and
// the loaded object). *driver is set on success.
NTSTATUS LoadDriver(std::u16string_view service, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver = nullptr);
// Makes an entry known without loading it: the driver is loaded on demand, when AddDevice is due.
void RegisterDriverImage(std::u16string_view service, PDRIVER_INITIALIZE entry);
// The loaded driver of a service, or nullptr.
PDRIVER_OBJECT LoadedDriver(std::u16string_view service);
// Unloads a driver: when it owns no device object (and no deleted one is still referenced, by an
// open handle say), DriverUnload runs, then the verifier's unload checks, and the object is deleted
// (STATUS_SUCCESS). Otherwise STATUS_DEVICE_BUSY, and the unload happens once a later PnP
// operation, WaitIdle or UnloadUnusedDrivers finds it unused. STATUS_OBJECT_NAME_NOT_FOUND when it
// is not loaded.
NTSTATUS UnloadDriver(std::u16string_view service);
// Unloads the drivers waiting for it (and, with SetUnloadWhenUnused, those whose last device was
// removed) that are unused now: after closing a handle to a removed device, say.
void UnloadUnusedDrivers();
// Whether a driver whose last device a REMOVE took away is unloaded at once, as the system does
// with PnP drivers (default true).
void SetUnloadWhenUnused(bool unload);

// ---------------------------------------------------------------------------------------------
// Installs

// What the system's setup decided for a device: its drivers, setup class and the registry values
// written when it is first installed. A value's name and type as in registry::Value.
struct DriverInstall
{
    std::u16string service; // the function driver; empty: the device runs without one
    std::vector<std::u16string> lowerFilters;
    std::vector<std::u16string> upperFilters;
    GUID classGuid{};
    std::u16string className; // "Ports", "Net", "USB", ...
    std::optional<std::u16string> friendlyName;
    // The install's device description: replaces what the bus reported as DeviceDesc; empty: the
    // device has none.
    std::optional<std::u16string> deviceDescription;
    std::u16string manufacturer;
    std::vector<registry::Value> hardwareKeyValues; // into the hardware key (Device Parameters)
    std::vector<registry::Value> driverKeyValues;   // into the driver key (Control\Class\{guid}\NNNN)
};
// Registers an install for devices that report matchId among their hardware ids or compatible ids
// (compared case-insensitively). A new device takes the install of its first id that has one,
// hardware ids before compatible ids. A later registration for the same id replaces the earlier.
void AddInstall(std::u16string_view matchId, DriverInstall install);
void ClearInstalls();

// ---------------------------------------------------------------------------------------------
// Root-enumerated devices (the machine's and the tests' own bus)

// Capabilities a root device reports unless told otherwise: D0 in S0, D3 in S1 to S5, D1 and D2
// supported, wake from D2 in S3, SurpriseRemovalOK, Address and UINumber 0xFFFFFFFF.
DEVICE_CAPABILITIES DefaultCapabilities();

struct DeviceDescription
{
    std::u16string deviceId; // "SORVTEST": the instance is ROOT\SORVTEST\<instanceId>
    std::u16string instanceId = u"0000";
    std::vector<std::u16string> hardwareIds; // empty: { "ROOT\<deviceId>" }
    std::vector<std::u16string> compatibleIds;
    std::u16string deviceDescription; // IRP_MN_QUERY_DEVICE_TEXT (description), DeviceDesc
    std::optional<std::u16string> locationInformation;
    DEVICE_CAPABILITIES capabilities = DefaultCapabilities();
    // The device's install; without one the installs registered with AddInstall are searched.
    std::optional<DriverInstall> install;
    // How the PDO answers: the status it completes a PnP or power minor with when it handles it
    // (default STATUS_SUCCESS; WAIT_WAKE stays pending until SignalWake).
    std::map<UCHAR, NTSTATUS> pnpStatus;
    std::map<UCHAR, NTSTATUS> powerStatus;
};

struct DeviceNode; // one device instance of the tree; nodes live until the kernel stops
using Node = DeviceNode*;

// Reports a new root device and waits until the PnP manager has enumerated it (node, install,
// AddDevice for the stack, START and the queries after it). Returns its node, or nullptr when the
// instance path is already in use by a present device.
Node PlugRootDevice(const DeviceDescription& description);
// The device leaves the root bus without warning: SURPRISE_REMOVAL, then REMOVE, children first.
// Waits until that is done.
void UnplugRootDevice(Node node);

// ---------------------------------------------------------------------------------------------
// The device tree

enum class NodeState
{
    Enumerated,   // known, no drivers yet (or none installed)
    DriversAdded, // AddDevice done, START not yet sent
    Started,
    QueryStopped, // QUERY_STOP succeeded, STOP or CANCEL_STOP pending
    Stopped,
    QueryRemoved,    // QUERY_REMOVE succeeded, REMOVE or CANCEL_REMOVE pending
    SurpriseRemoved, // SURPRISE_REMOVAL sent, REMOVE pending
    Removed,         // REMOVE done, the device is still present (StartDevice brings it back)
    Failed,          // install, load, AddDevice or START failed (Problem says why)
    Deleted,         // gone from its bus and removed
};
const char* NodeStateName(NodeState state);

// The root node ("HTREE\ROOT\0"), parent of every root-enumerated device.
Node RootNode();
// The node of a PDO; nullptr for any other device (including the FDO and filters of a stack).
Node NodeOf(PDEVICE_OBJECT pdo);
// The node whose instance path is instancePath (case-insensitive), present or not deleted yet.
Node FindNode(std::u16string_view instancePath);
PDEVICE_OBJECT Pdo(Node node);
NodeState State(Node node);
// Why a node failed, or STATUS_SUCCESS.
NTSTATUS Problem(Node node);
std::u16string InstancePath(Node node);    // "ROOT\SORVTEST\0000"
std::u16string EnumKeyPath(Node node);     // ...\Enum\ROOT\SORVTEST\0000
std::u16string HardwareKeyPath(Node node); // ...\Enum\ROOT\SORVTEST\0000\Device Parameters
std::u16string DriverKeyPath(Node node);   // ...\Control\Class\{guid}\0000; empty before install
Node Parent(Node node);
std::vector<Node> Children(Node node);
// The device objects of the node's stack, from the PDO up to the top.
std::vector<PDEVICE_OBJECT> Stack(Node node);
// The capabilities the stack returned to the last QUERY_CAPABILITIES after START.
DEVICE_CAPABILITIES Capabilities(Node node);

// ---------------------------------------------------------------------------------------------
// Operations on nodes (each waits until the PnP manager has done it)

// Orderly removal, as a user's safe removal or disable: QUERY_REMOVE to the node and its
// descendants (children first); all agreed: REMOVE, children first; one failed: CANCEL_REMOVE to
// those that agreed. Returns the failing query's status, or STATUS_SUCCESS. The device stays
// present and StartDevice brings it back.
NTSTATUS RemoveDevice(Node node);
// QUERY_STOP, then STOP; a failed query is followed by CANCEL_STOP (its status is returned).
NTSTATUS StopDevice(Node node);
// START for a stopped node; AddDevice and START for a removed or failed one that is still present.
NTSTATUS StartDevice(Node node);
// QUERY_STOP, STOP, START: the system rebalancing resources. Returns the first failure.
NTSTATUS RebalanceDevice(Node node);
// IRP_MN_DEVICE_USAGE_NOTIFICATION to the top of the node's stack.
NTSTATUS SendUsageNotification(Node node, DEVICE_USAGE_NOTIFICATION_TYPE type, bool inPath);
// Any PnP IRP to the top of the node's stack: setup fills the location's Parameters. Waits for its
// completion. A pool block returned in Information is the caller's to free.
IO_STATUS_BLOCK SendPnpIrp(Node node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {});
// Completes a root device's pending WAIT_WAKE with STATUS_SUCCESS; false when none is pending.
bool SignalWake(Node node);

// Waits until the PnP worker has nothing left to do (enumerations asked for with
// IoInvalidateDeviceRelations, unloads of unused drivers).
void WaitIdle();
// Runs fn on the PnP worker and waits for it: the power manager's transitions use it.
void RunOnWorker(const std::function<void()>& fn);
// The PnP worker thread (nullptr before boot).
PKTHREAD WorkerThread();

// Watchdog: a REMOVE or system power IRP not completed within this much simulated time is reported
// (Rule::ContractViolation), then waited for further. Default 120 s.
void SetIrpWatchdog(LONGLONG seconds);

// Teardown: every present device is surprise-removed and removed (children first), every driver
// still loaded is unloaded. The kernel's shutdown does it as well.
void RemoveAllAndUnload();

// ---------------------------------------------------------------------------------------------
// The record of PnP and power IRPs

enum class IrpOrigin
{
    PnpManager,   // a PnP IRP sent to the top of a stack by the PnP manager
    PowerManager, // a system power IRP sent to the top of a stack by the power manager
    PowerRequest, // a power IRP built by PoRequestPowerIrp, delivered at the top of the stack
    PoCallDriver, // a power IRP passed to a device with PoCallDriver
};
const char* IrpOriginName(IrpOrigin origin);

struct IrpRecord
{
    ULONG64 sequence = 0; // order in which the IRPs were sent
    IrpOrigin origin = IrpOrigin::PnpManager;
    PDEVICE_OBJECT device = nullptr; // the device it was sent to
    PDEVICE_OBJECT pdo = nullptr;    // the PDO of that device's stack (nullptr when it has none)
    UCHAR major = 0;
    UCHAR minor = 0;
    // PnP: the relation, id, text or usage type where the minor has one. Power: the state type.
    ULONG detail = 0;
    POWER_STATE powerState{}; // power IRPs
    // The final status; for PoCallDriver what the call returned. STATUS_PENDING while outstanding.
    NTSTATUS status = STATUS_PENDING;
};
std::vector<IrpRecord> IrpLog();
void ClearIrpLog();
// One line for an assertion message: "#12 PnpManager \Device\00000003 PNP START_DEVICE -> 0x0".
std::string Describe(const IrpRecord& record);
// The name of a PnP or power minor code ("START_DEVICE", "SET_POWER").
const char* MinorName(UCHAR major, UCHAR minor);

// For the power manager (po.cpp): appends a record and returns its index for CompleteIrpRecord.
size_t RecordIrp(IrpRecord record);
void CompleteIrpRecord(size_t index, NTSTATUS status);
// The started nodes, parents before children (the order the power manager wakes them in).
std::vector<Node> StartedNodesTopDown();

} // namespace sim::pnp

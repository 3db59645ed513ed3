// Inside the PnP manager: the device node record and the routines its parts share (pnp.cpp:
// tree, worker and IRPs; devprop.cpp: properties, Enum tree and device keys; devintf.cpp: device
// interfaces; po.cpp uses the IRP sender). Nothing outside those files includes this header.
#pragma once

#include "pnp.h"

#include <mutex>

namespace sim::pnp
{

struct DeviceNode
{
    // Set when the node is made, then read-only.
    DeviceNode* parent = nullptr;
    PDEVICE_OBJECT pdo = nullptr; // referenced by the manager until the node is deleted
    std::u16string deviceId;      // "ROOT\SORVTEST"
    std::u16string instanceId;    // "0000"
    std::u16string instancePath;  // "ROOT\SORVTEST\0000"
    std::u16string enumKey;       // the registry path of the instance key
    bool isRoot = false;

    // Guarded by the manager's lock; changed on the PnP worker only.
    NodeState state = NodeState::Enumerated;
    NTSTATUS problem = STATUS_SUCCESS;
    bool present = true; // still reported by its bus
    std::vector<DeviceNode*> children;
    std::vector<PDRIVER_OBJECT> drivers; // AddDevice was called for these, in stack order
    DEVICE_CAPABILITIES capabilities{};
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::optional<std::u16string> location;
    // A root device's own install, used the first time it is installed.
    std::optional<DriverInstall> install;
};

// The manager's lock: the tree, the node fields above and the driver tables.
std::mutex& ManagerLock();

// Sends an IRP with the next location set up by setup to device (the top of a stack), with
// IoStatus.Status STATUS_NOT_SUPPORTED, and waits for it on the calling thread (PASSIVE_LEVEL).
// record (with device, major and minor filled in here) goes to the IRP log. With watchdog, a wait
// longer than the watchdog limit is reported and then continued.
IO_STATUS_BLOCK SendIrpAndWait(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                               const std::function<void(PIO_STACK_LOCATION)>& setup, IrpRecord record,
                               bool watchdog);
// The PDO at the bottom of device's stack, or nullptr when that bottom is not a PDO.
PDEVICE_OBJECT StackPdo(PDEVICE_OBJECT device);
// The kernel driver object behind the root bus ("\Driver\PnpManager").
PDRIVER_OBJECT ManagerDriver();

// The first install registered with AddInstall that matches one of the ids (hardware ids first),
// with the id it matched (folded to lower case).
std::optional<std::pair<std::u16string, DriverInstall>>
FindInstall(const std::vector<std::u16string>& hardwareIds, const std::vector<std::u16string>& compatibleIds);

// devprop.cpp: writes the node's identity into its Enum key and, when the device is not yet
// installed, the install's values, the driver key and the hardware key. Returns false when no
// install was found (the device has no driver).
bool InstallNode(DeviceNode* node);
// The drivers of the node's stack in AddDevice order, read from the Enum key and the class key
// (device lower filters, class lower filters, the service, device upper filters, class upper
// filters).
std::vector<std::u16string> StackServices(DeviceNode* node);
// The registry value the node's Enum key holds for the Service, or empty.
std::u16string NodeService(DeviceNode* node);
// "{4D36E978-E325-11CE-BFC1-08002BE10318}" and back.
std::u16string GuidToString(const GUID& guid, bool upperCase = true);
std::optional<GUID> GuidFromString(std::u16string_view text);

// devintf.cpp: the node's enabled interfaces are disabled (REMOVE), or forgotten (deleted node).
void DisableInterfacesOf(DeviceNode* node);
void ForgetInterfacesOf(DeviceNode* node);
void ResetInterfaces();

} // namespace sim::pnp

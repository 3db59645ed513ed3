// The I/O manager as the rest of sim/ and the tests see it: driver objects and their loading,
// device lookup by name, sending IRPs and waiting for them, file objects with their CREATE,
// CLEANUP and CLOSE requests, and test hooks and queries for IRPs, remove locks, work items and
// MDL mappings. Drivers never include this header.
#pragma once

#include <wdm.h>

#include "sim/kernel/probed_table.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::io {

// ---------------------------------------------------------------------------------------------
// Driver objects

// The registry path DriverEntry receives: "\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\<service>".
std::u16string ServiceRegistryPath(std::u16string_view service);

// Creates "\Driver\<service>": every MajorFunction entry completes the IRP with
// STATUS_INVALID_DEVICE_REQUEST, DriverExtension->ServiceKeyName is the service name, DriverInit
// is entry. The driver is named in the object namespace. Returns nullptr when the name is taken
// or memory runs out. The object stays until DeleteDriverObject.
PDRIVER_OBJECT CreateDriverObject(std::u16string_view service, PDRIVER_INITIALIZE entry);
// Runs DriverInit with the service's registry path, in the driver's scope, at PASSIVE_LEVEL.
NTSTATUS CallDriverEntry(PDRIVER_OBJECT driver);
// CreateDriverObject + CallDriverEntry; on failure the object is deleted again (after the unload
// checks, so what a failing DriverEntry leaks is reported). *driver is set only on success.
NTSTATUS LoadDriver(std::u16string_view service, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver);
// Calls DriverExtension->AddDevice(driver, pdo) in the driver's scope; STATUS_SUCCESS without one.
NTSTATUS CallAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
// Calls DriverUnload (when set) in the driver's scope, then runs the verifier's unload checks
// (pool, timers, DPCs, threads, work items, devices still owned by the driver).
void UnloadDriver(PDRIVER_OBJECT driver);
// Removes the driver's name and drops the I/O manager's reference; the memory goes with the last
// reference (each device holds one).
void DeleteDriverObject(PDRIVER_OBJECT driver);
// The driver's devices, newest first (DriverObject->DeviceObject order).
std::vector<PDEVICE_OBJECT> DriverDevices(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------------------------------------
// Devices and the object namespace

// The device's name ("\Device\X"), empty when unnamed.
std::u16string DeviceName(PDEVICE_OBJECT device);
// The device this one is attached to (not referenced), nullptr at the bottom of its stack.
PDEVICE_OBJECT AttachedTo(PDEVICE_OBJECT device);
// The device and those attached above it, bottom first, read under the device-stack lock (a
// driver may attach while the stack is read).
std::vector<PDEVICE_OBJECT> StackFrom(PDEVICE_OBJECT device);
// IoDeleteDevice has been called on the device (its memory lives while it is referenced).
bool DeviceDeleted(PDEVICE_OBJECT device);
// Security the device was created with (IoCreateDeviceSecure stores it here; empty otherwise).
void SetDeviceSecurity(PDEVICE_OBJECT device, std::u16string_view sddl, const GUID* classGuid);
std::u16string DeviceSddl(PDEVICE_OBJECT device);
// One pointer of context per device for the PnP manager (its device node).
void SetDeviceNode(PDEVICE_OBJECT device, void* node);
void* DeviceNode(PDEVICE_OBJECT device);

enum class ObjectKind { Directory, Device, Driver, SymbolicLink, Event };

// Resolves an absolute name through symbolic links ("\??\COM3", "\DosDevices\Global\X",
// "\GLOBAL??\X", "\Device\X\rest") to a device. On success *device is referenced (release with
// ObDereferenceObject) and *remainder holds what follows the device's own name ("\rest", or
// empty). STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_NAME_INVALID
// or STATUS_OBJECT_TYPE_MISMATCH (the name is not a device) otherwise.
NTSTATUS LookupDevice(std::u16string_view name, PDEVICE_OBJECT* device, std::u16string* remainder);
// What a name resolves to, following links (nullopt when nothing).
std::optional<ObjectKind> LookupKind(std::u16string_view name);
// The target a symbolic link names, without following it (nullopt when name is not a link).
std::optional<std::u16string> SymbolicLinkTarget(std::u16string_view name);
// The names in a directory (after resolving name), as created, sorted case-insensitively.
std::vector<std::u16string> DirectoryEntries(std::u16string_view name);
// Drops now every named event that only the namespace still references (which a later create
// of the same name would do), so a long-running caller that makes events under ever new names
// keeps no memory for them. Returns how many went.
size_t ExpireUnusedEvents();

// ---------------------------------------------------------------------------------------------
// Sending IRPs

// A threaded IRP with StackSize locations owned by the I/O manager: at the top of its completion
// it stores IoStatus into *iosb, signals event (either may be null) and frees the IRP, as it does
// for IoBuildDeviceIoControlRequest. RequestorMode is mode. nullptr when memory runs out.
PIRP AllocateThreadedIrp(CCHAR stackSize, PKEVENT event, PIO_STATUS_BLOCK iosb, KPROCESSOR_MODE mode = KernelMode);
// Called at the top of a threaded IRP's completion, before the status block, event and free (the
// power manager's request callbacks). Runs on the completing thread at its IRQL.
using TopCompletion = void (*)(PIRP irp, void* context);
void SetTopCompletion(PIRP irp, TopCompletion routine, void* context);
// Sends a threaded IRP that has no event of its own (AllocateThreadedIrp with event == nullptr)
// to device and waits (PASSIVE_LEVEL) for its completion; returns the final status and
// Information. The IRP is gone when this returns.
IO_STATUS_BLOCK CallDriverAndWait(PDEVICE_OBJECT device, PIRP irp);

// ---------------------------------------------------------------------------------------------
// File objects

// A file object opened on device (FileObject->DeviceObject, referenced), with FileName, and the
// caller's reference. Its IRP_MJ_CLOSE goes to the top of device's stack when the last reference
// is dropped. nullptr when memory runs out.
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, std::u16string_view fileName);
// A threaded IRP for a request on file: StackSize of the top of the file's device stack, the
// next location's MajorFunction and FileObject set, Tail.Overlay.OriginalFileObject = file (the
// IRP holds a reference until its completion). Parameters are the caller's to fill.
PIRP BuildFileIrp(UCHAR majorFunction, PFILE_OBJECT file, PKEVENT event, PIO_STATUS_BLOCK iosb,
                  KPROCESSOR_MODE mode = KernelMode);
// Sends IRP_MJ_CREATE for file to the top of its stack and waits.
IO_STATUS_BLOCK SendCreate(PFILE_OBJECT file, ACCESS_MASK desiredAccess, ULONG options, USHORT shareAccess,
                           KPROCESSOR_MODE mode = KernelMode);
// Sends IRP_MJ_CLEANUP (the last handle to file is closed) and waits.
IO_STATUS_BLOCK SendCleanup(PFILE_OBJECT file, KPROCESSOR_MODE mode = KernelMode);
// Opens a name as CreateFile does: LookupDevice, a file object with the remainder as FileName,
// IRP_MJ_CREATE. On success *file is referenced (ObDereferenceObject sends the CLOSE).
NTSTATUS OpenDevice(std::u16string_view name, ACCESS_MASK desiredAccess, KPROCESSOR_MODE mode, PFILE_OBJECT* file);

// Cancels the pending threaded IRPs the thread issued (all of them, or only those on file):
// CancelIo and thread exit. Returns how many cancel routines ran.
ULONG CancelThreadIrps(PKTHREAD thread, PFILE_OBJECT file = nullptr);

// ---------------------------------------------------------------------------------------------
// Queries and test hooks

enum class IrpState {
    Unknown,        // never seen, or forgotten long after it was freed
    Allocated,      // allocated or reused, not sent yet
    Dispatched,     // in a driver (sent and not completed)
    Completing,     // completion has begun (a routine may own it after MORE_PROCESSING_REQUIRED)
    CompletedToTop, // its completion went past the top location
    Freed,
};
IrpState QueryIrpState(const IRP* irp);
// The priority boost of the IRP's latest IoCompleteRequest (IO_NO_INCREMENT when none).
CCHAR LastCompletionBoost(const IRP* irp);
// Threaded IRPs issued and not finished yet.
size_t PendingThreadedIrps();
// How many freed IRPs each IRP table remembers (their state reads Freed until forgotten). None
// keeps the tables from growing between the inputs of a fuzz target; use after free of the IRP's
// memory is then the host sanitizer's to catch.
constexpr size_t kDefaultFreedIrpsRemembered = 4096;
void SetFreedIrpsRemembered(size_t count);

// Remove locks: holds outstanding (acquires not yet released), and who holds them by tag.
LONG RemoveLockHoldCount(const IO_REMOVE_LOCK* lock);
std::vector<std::pair<PVOID, LONG>> RemoveLockHolders(const IO_REMOVE_LOCK* lock);

// Work items queued or running now.
size_t ActiveWorkItems();

// MDL mappings (MmGetSystemAddressForMdlSafe, MmMapLockedPagesSpecifyCache): the next count
// mapping attempts fail; cleared at boot and by ClearMdlMappingFailures.
void FailMdlMappings(ULONG count);
void ClearMdlMappingFailures();

} // namespace sim::io

// ---------------------------------------------------------------------------------------------
// Shared between the I/O manager's own files (io*.cpp, obdir.cpp, mm.cpp); not for other areas.
namespace sim::io::detail {

// Which of Count tables keeps the record of the object at Address: records of a busy machine are
// spread over several tables, each with its own lock, so that threads working on different
// objects do not queue on one lock.
template <size_t Count, typename Table>
Table& TableFor(Table* tables, const void* address)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    return tables[((at >> 4) ^ (at >> 12)) % Count];
}

// Boot and teardown of each part, in this order at boot and the reverse at teardown.
void BootNamespace();
void ShutdownNamespace();
void BootCancel();
void BootWorkers(ULONG threadsPerQueue);
void ShutdownWorkers();
void ResetRemoveLocks();
// Drops the records of the remove locks in memory that is being freed.
void ForgetRemoveLocksIn(const void* begin, size_t size);
void CheckWorkItemsAtUnload(PDRIVER_OBJECT driver);
// Remove locks still held: those inside a device's extension when it is deleted, and those a
// driver initialised when it unloads.
void CheckRemoveLocksAtDelete(PDEVICE_OBJECT device);
void CheckRemoveLocksAtUnload(PDRIVER_OBJECT driver);
// Waits (bounded) until no work item routine of the driver runs: a queued item's reference on its
// device holds the driver's unload back until its routine has returned.
void WaitForRunningWorkItems(PDRIVER_OBJECT driver);
// While a driver's DriverUnload runs, its queued work items are held back (the workers run the
// others), so that an item the unload leaves queued is found queued by the unload check every
// time, not only when no worker got to it first. The hold ends at the unloading thread's first
// blocking wait (it may be waiting for such an item) or with ReleaseWorkItems.
void HoldWorkItems(PDRIVER_OBJECT driver);
void ReleaseWorkItems();

// Names an object in the namespace (the namespace holds a reference on devices, drivers and
// events while they are named). STATUS_OBJECT_NAME_COLLISION when the name is taken.
NTSTATUS InsertName(std::u16string_view name, ObjectKind kind, PVOID object);
// Removes the name if it still names object; drops the namespace's reference.
void RemoveName(std::u16string_view name, PVOID object);

// A counted string as a host string (Length bytes; no terminator needed).
std::u16string ToString(PCUNICODE_STRING string);

} // namespace sim::io::detail

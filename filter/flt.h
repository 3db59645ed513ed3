// The composite filter driver: its filter device on the modem's composite USB device, the control
// devices it creates for the network driver, and the records both keep. Every dispatch routine
// tells the two kinds of device apart by the first field of their extension.
#pragma once

#include <usb.h>
#include <wdm.h>

#include "vtrecords.h"

// ---------------------------------------------------------------------------------------------
// Constants

// First field of a device extension of this driver.
enum FltExtensionType : ULONG
{
    FltExtensionFilter = 1,
    FltExtensionControl = 2,
};

// PnP states of the filter device (bookkeeping: nothing is refused because of them).
enum FltPnpState : ULONG
{
    FltPnpNotStarted = 0,
    FltPnpStarted = 1,
    FltPnpStopPending = 2,
    FltPnpStopped = 3,
    FltPnpRemovePending = 4,
    FltPnpSurpriseRemoved = 5,
    FltPnpRemoved = 6,
};

constexpr ULONG kFltServiceNameSize = 255; // 254 characters and the terminator
constexpr ULONG kFltTraceNameSize = 32;
constexpr ULONG kFltRemoveLockTag = 'liFT'; // "TFil" as it reads in memory
constexpr ULONG kFltRemoveLockMinutes = 1;
constexpr ULONG kFltRemoveLockHighWater = 100;

constexpr ULONG kFltMuxTableEntries = 16;     // data interfaces that can get mux interfaces
constexpr ULONG kFltMuxSlots = 16;            // mux interfaces per data interface
constexpr ULONG kFltMaxAddedInterfaces = 128; // interface numbers 0x80..0xFF stay distinct
constexpr UCHAR kFltFirstMuxInterface = 0x80;

constexpr ULONG kFltPeerInfoAreaSize = 4096;
constexpr ULONG kFltFriendlyNameAreaSize = 2048; // bytes of UTF-16
constexpr ULONG kFltFriendlyNameReadSize = 1024; // bytes read from a property
constexpr ULONG kFltFriendlyNameMaxBytes = 1022; // longest name kept, without its NUL

constexpr ULONG kFltWorkerWaitObjects = 3; // register kick, deregister kick, stop

// ---------------------------------------------------------------------------------------------
// Records

struct FilterDeviceExtension;

// One data interface that gets mux interfaces, and the interface numbers given to them.
struct MuxTableEntry
{
    ULONG BaseInterface;
    FilterDeviceExtension* Owner;
    ULONG MuxInterface[kFltMuxSlots];
};

struct MuxTable
{
    MuxTableEntry Entry[kFltMuxTableEntries];
};

// Extension of the one filter device per modem, zero-filled at creation.
struct FilterDeviceExtension
{
    ULONG Type; // FltExtensionFilter
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT LowerDevice;
    ULONG PnpState;
    ULONG PreviousPnpState;
    IO_REMOVE_LOCK RemoveLock;

    // The control device last created (or reused) through this filter device, and its owner.
    PDEVICE_OBJECT LastControlDevice;
    PVOID LastControlOwner;

    // Guards the request queue, the request being processed, the worker's start and stop, the mux
    // table and the peer information.
    KSPIN_LOCK QueueLock;

    PETHREAD WorkerThread;
    HANDLE WorkerHandle;
    BOOLEAN WorkerStarting;
    BOOLEAN WorkerStartFailed; // the worker ended before it could serve (no wait blocks)
    BOOLEAN QueueClosed;       // the worker is stopping: new requests are refused
    KEVENT WorkerStarted;
    PVOID WorkerWaitArray[kFltWorkerWaitObjects];
    KEVENT RegisterKick;
    KEVENT DeregisterKick;
    KEVENT StopEvent;
    KEVENT ExitedEvent;
    LONG StopperCount;
    LIST_ENTRY RequestQueue; // IRPs linked through Tail.Overlay.ListEntry
    PIRP CurrentRequest;

    KEVENT SleepEvent; // USBUTL_Sleep

    CHAR TraceName[kFltTraceNameSize];
    ULONG TraceSwitch;

    ULONG MuxEnable;
    ULONG StartIf;
    ULONG NumIf;
    ULONG NumMuxIf;
    ULONG AddedCount;
    MuxTable Mux;

    UCHAR PeerInfo[kFltPeerInfoAreaSize];
    ULONG PeerInfoLength;

    WCHAR FriendlyName[kFltFriendlyNameAreaSize / sizeof(WCHAR)];
};

// Extension of every control device the filter creates for the network driver.
struct ControlDeviceExtension
{
    ULONG Type; // FltExtensionControl
    PDEVICE_OBJECT Self;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT FilterDevice;
    LONG OpenCount; // handles opened through a successful CREATE, not yet closed
    CHAR TraceName[kFltTraceNameSize];
    ULONG TraceSwitch;
    IO_REMOVE_LOCK RemoveLock;
};

// One control device on the driver-wide list.
struct ControlDeviceRecord
{
    LIST_ENTRY Link;
    PVOID Owner;
    UNICODE_STRING DeviceName; // copies of exactly the names' length, no terminator
    UNICODE_STRING LinkName;
    PDRIVER_DISPATCH Table[kControlDispatchEntries];
    PDEVICE_OBJECT ControlDevice;
    PDEVICE_OBJECT FilterDevice; // the filter device that created (or last reused) it
    BOOLEAN Removed;             // deleted while a handle was open: kept with an empty table
};

// ---------------------------------------------------------------------------------------------
// Routines

// Driver entry, device lifecycle and dispatch.
DRIVER_INITIALIZE FLT_DriverEntry;
DRIVER_ADD_DEVICE FLT_AddDevice;
DRIVER_UNLOAD FLT_Unload;
DRIVER_DISPATCH FLT_DispatchIo;
DRIVER_DISPATCH FLT_DispatchPnp;
DRIVER_DISPATCH FLT_DispatchPower;
DRIVER_DISPATCH FLT_DispatchPass;
IO_COMPLETION_ROUTINE FLT_StartDeviceComplete;
IO_COMPLETION_ROUTINE FLT_UsageNotificationComplete;

NTSTATUS FLT_ReadDeviceConfig(_Inout_ FilterDeviceExtension* Extension, _In_ PDEVICE_OBJECT PhysicalDevice);
void FLT_LimitMuxSettings(_Inout_ FilterDeviceExtension* Extension);
void FLT_InitExtension(_Inout_ FilterDeviceExtension* Extension);
void FLT_HexDump(_In_reads_bytes_(Length) const void* Data, _In_ ULONG Length, _In_ ULONG Total,
                 _In_z_ PCSTR Label, _In_ const FilterDeviceExtension* Extension, _In_ UCHAR Level);

// Mux interfaces in the configuration descriptor.
BOOLEAN FLT_CheckConfigDescriptor(_In_ const FilterDeviceExtension* Extension,
                                  _In_reads_bytes_(sizeof(USB_CONFIGURATION_DESCRIPTOR))
                                      const UCHAR* Descriptor);
// Appends the mux interface descriptors behind the device's own Length bytes of Buffer, which
// holds Capacity bytes, and fills the mux table. Returns the new length.
ULONG FLT_AddMuxInterfaces(_Inout_ FilterDeviceExtension* Extension,
                           _Inout_updates_bytes_(Capacity) PUCHAR Buffer, _In_ ULONG Capacity);
// Rewrites a configuration descriptor as the device returned it (Length bytes in a buffer of
// Capacity bytes). Returns the request's status: Status, or STATUS_UNSUCCESSFUL for a descriptor
// that fails the check; *Length is the length the request completes with.
NTSTATUS FLT_RewriteConfigDescriptor(_Inout_ FilterDeviceExtension* Extension,
                                     _Inout_updates_bytes_(Capacity) PUCHAR Buffer, _In_ ULONG Capacity,
                                     _Inout_ PULONG Length);

// Worker thread and control devices.
NTSTATUS FLT_StartWorkerThread(_In_ PDEVICE_OBJECT FilterDevice);
void FLT_StopWorkerThread(_In_ PDEVICE_OBJECT FilterDevice);
KSTART_ROUTINE FLT_WorkerThread;
NTSTATUS FLT_ProcessControlRequest(_In_ PDEVICE_OBJECT FilterDevice, _Inout_ PIRP Irp);
NTSTATUS FLT_CreateControlDevice(_In_ PDEVICE_OBJECT FilterDevice, _Inout_ ControlDeviceRequest* Request);
NTSTATUS FLT_DeleteControlDevice(_In_ PDEVICE_OBJECT FilterDevice,
                                 _In_opt_ const ControlDeviceRequest* Request);
NTSTATUS FLT_AddControlRecord(_In_ const ControlDeviceRequest* Request);
void FLT_RemoveControlRecord(_In_ PDEVICE_OBJECT ControlDevice);
ControlDeviceRecord* FLT_FindRecordByControlDevice(_In_ PDEVICE_OBJECT ControlDevice);
PDEVICE_OBJECT FLT_FindControlDeviceByFilter(_In_ PDEVICE_OBJECT FilterDevice);
ControlDeviceRecord* FLT_FindRecordByName(_In_ PDEVICE_OBJECT FilterDevice,
                                          _Inout_ ControlDeviceRequest* Request);
BOOLEAN FLT_IsIrpQueued(_In_ FilterDeviceExtension* Extension, _In_ PLIST_ENTRY Queue, _In_ PIRP Irp);
DRIVER_CANCEL FLT_CancelQueuedRequest;

// Friendly name of the composite device.
void FLT_EnsureFriendlyName(_Inout_ FilterDeviceExtension* Extension, _In_ PDEVICE_OBJECT PhysicalDevice);
NTSTATUS FLT_WriteFriendlyName(_In_ FilterDeviceExtension* Extension, _In_ PDEVICE_OBJECT PhysicalDevice,
                               _In_ PCUNICODE_STRING Name, _In_z_ PCWSTR DriverKeyName);

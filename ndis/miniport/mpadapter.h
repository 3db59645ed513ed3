// The network driver's adapter record and its driver-wide state, as far as the transport layer
// reads them: the adapter's NDIS handle and device objects, its transport device, the QoS switch it
// passes down, the driver object and pool type chosen at driver entry, and the adapter list whose
// spin lock the transport layer's FDO list shares.
//
// Minimal form: the miniport core completes both records (identity, keywords, pools, queues,
// worker and timers) in place; fields already here keep their meaning.
#pragma once

#include <wdm.h>

typedef PVOID NDIS_HANDLE;

// One NDIS adapter of the driver: one non-paged allocation, zero-filled before use.
struct MiniportAdapter {
    LIST_ENTRY AdapterListLink; // on g_Mp.AdapterList, under g_Mp.AdapterListLock

    // Device objects and handles (from NdisMGetDeviceProperty and the registration).
    PDEVICE_OBJECT PhysicalDevice;
    PDEVICE_OBJECT FunctionalDevice;
    PDEVICE_OBJECT NextLowerDevice;
    PDEVICE_OBJECT TransportDevice; // the adapter's transport device, from USBMAIN_InitTransportLayer
    NDIS_HANDLE MiniportAdapterHandle;

    // Trace name ("vnet%04d" with the adapter number) handed to the transport layer as its label.
    CHAR TraceName[16];

    // Keyword values the transport layer is given.
    ULONG VTDevDisableQoS;
};

// Driver-wide state, set up once by driver entry before any adapter exists.
struct MiniportGlobals {
    BOOLEAN Ndis6Available;
    BOOLEAN Ndis620Available;
    POOL_TYPE PoolType;          // NonPagedPool, or NonPagedPoolNx from Windows 8 on
    PDRIVER_OBJECT DriverObject; // the network driver's own: transport devices are created in it
    UNICODE_STRING ServicePath;  // copy of the registry path given to driver entry (no terminator)

    // Every adapter of the driver. The lock also guards the transport layer's FDO list.
    LIST_ENTRY AdapterList;
    KSPIN_LOCK AdapterListLock;
};

extern MiniportGlobals g_Mp;

// Sets the two NDIS flags and the pool type from the running system's version. PASSIVE_LEVEL.
void MPMAIN_DetectNdisVersion(void);

// Driver-wide initialisation of the adapter list and of the transport layer's globals (its gate
// event, counters, settings block, FDO list and base name "vtusbnet"). PASSIVE_LEVEL, before any
// adapter exists.
void MPMAIN_InitDriverGlobals(void);

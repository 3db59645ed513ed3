// The receive path's requests: one IRP_MJ_READ per free receive record on the adapter's own
// transport device, and the completion that indicates the record's data area to NDIS as one
// NET_BUFFER_LIST (nothing is copied on the way up) or gives the record back with the drop
// counted. The return handler and the posting step are in mprx.cpp and mpwork.cpp.
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "../usb/usbdev.h"
#include "mpusb.h"

namespace
{

#define USBRX_TRACE(Adapter, Level, Format, ...)                                                             \
    MP_TRACE((Adapter), kMpFileUsb, kVtTraceRxData, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr UCHAR kIpVersion4 = 4;
constexpr UCHAR kIpVersion6 = 6;

// An EtherType in network byte order, as the frame-type slot keeps it. Any IRQL.
constexpr ULONG_PTR RX_FrameType(USHORT EtherType)
{
    return (ULONG_PTR)(USHORT)(((EtherType & 0xFF) << 8) | (EtherType >> 8));
}

// IP mode on an 802.3 medium: every downlink packet carries the emulated Ethernet header. Any
// IRQL; no lock.
BOOLEAN RX_HasEmulatedHeader(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter->RawIpGranted != 0 && Adapter->Medium != NdisMediumWirelessWan);
}

// Prepares the record's pre-built list for an indication of Length bytes. The record is off every
// list and not with NDIS; no lock.
void RX_PrepareList(_In_ MiniportAdapter* Adapter, _Inout_ ReceiveRecord* Record, _In_ ULONG Length)
{
    PNET_BUFFER_LIST nbl = Record->NetBufferList;
    NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
    NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
    NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = NULL;
    NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = NULL;
    NET_BUFFER_LIST_INFO(nbl, NetBufferListFrameType) = NULL;
    NdisClearNblFlag(nbl, NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_IPV6);
    nbl->SourceHandle = Adapter->MiniportAdapterHandle;
    nbl->MiniportReserved[0] = Record;

    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    NET_BUFFER_DATA_LENGTH(nb) = Length;
    NET_BUFFER_DATA_OFFSET(nb) = 0;
    NET_BUFFER_NEXT_NB(nb) = NULL;
    NET_BUFFER_FIRST_MDL(nb) = Record->Mdl;
    NET_BUFFER_CURRENT_MDL(nb) = Record->Mdl;
    NET_BUFFER_CURRENT_MDL_OFFSET(nb) = 0;
    Record->Mdl->ByteCount = Length;
    Record->Mdl->Next = NULL;

    if (Adapter->Medium == NdisMediumWirelessWan && Adapter->RawIpGranted != 0)
        MPUSB_SetRxFrameType(Record->Data, Length, nbl);
}

} // namespace

// Same as MPUSB_PostDataReadIrp. Up to DISPATCH_LEVEL.
NTSTATUS MPUSB_PostDataRead(_In_ MiniportAdapter* Adapter, _Inout_ ReceiveRecord* Record)
{
    return MPUSB_PostDataReadIrp(Adapter, Record);
}

// Sends the record's read to the adapter's own transport device (a mux adapter's packets are
// delivered into its own reads). Up to DISPATCH_LEVEL; no lock held.
NTSTATUS MPUSB_PostDataReadIrp(_In_ MiniportAdapter* Adapter, _Inout_ ReceiveRecord* Record)
{
    Record->DataPointer = Record->Data;
    PDEVICE_OBJECT device = Adapter->TransportDevice;
    PIRP irp = Record->ReadIrp;
    if (irp == NULL)
    {
        irp = IoAllocateIrp((CCHAR)((device != NULL ? device->StackSize : 0) + 1), FALSE);
        if (irp == NULL)
        {
            USBRX_TRACE(Adapter, TRACE_LEVEL_ERROR, "receive record %u: no read IRP", Record->Index);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        Record->ReadIrp = irp;
    }
    else
    {
        IoReuseIrp(irp, STATUS_SUCCESS);
    }
    irp->MdlAddress = NULL;
    irp->AssociatedIrp.SystemBuffer = Record->Data;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_READ;
    next->MinorFunction = 0;
    next->Parameters.Read.Length = kMpReceiveDataSize;
    next->Parameters.Read.Key = 0;
    next->Parameters.Read.ByteOffset.QuadPart = 0;
    IoSetCompletionRoutine(irp, MPUSB_DataReadComplete, Adapter, TRUE, TRUE, TRUE);
    return USBMAIN_CallTransportDevice(device, irp);
}

// Unlinks the record of Irp from the in-flight read list. Receive lock held.
ReceiveRecord* MPUSB_FindReadRecord(_Inout_ MiniportAdapter* Adapter, _In_ PIRP Irp)
{
    for (PLIST_ENTRY link = Adapter->ReceiveReadList.Flink; link != &Adapter->ReceiveReadList; link = link->Flink)
    {
        ReceiveRecord* record = CONTAINING_RECORD(link, ReceiveRecord, Link);
        if (record->ReadIrp == Irp)
        {
            RemoveEntryList(link);
            InterlockedDecrement(&Adapter->ReceiveReadsPosted);
            return record;
        }
    }
    return NULL;
}

// Indicates the packet or recycles the record. The transport device's completion thread
// (PASSIVE_LEVEL); takes the receive lock, never across the indication.
NTSTATUS MPUSB_DataReadComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(Context);
    NTSTATUS status = Irp->IoStatus.Status;
    ULONG_PTR returned = Irp->IoStatus.Information;
    // An emulated Ethernet header alone, or nothing, is no packet.
    ULONG minimum = RX_HasEmulatedHeader(adapter) ? kUsbIpModeHeaderSize + 1 : 1;

    KIRQL irql;
    KeAcquireSpinLock(&adapter->ReceiveLock, &irql);
    ReceiveRecord* record = MPUSB_FindReadRecord(adapter, Irp);
    if (record == NULL)
    {
        KeReleaseSpinLock(&adapter->ReceiveLock, irql);
        USBRX_TRACE(adapter, TRACE_LEVEL_ERROR, "read IRP %p belongs to no posted record: ignored", Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    BOOLEAN failed = (BOOLEAN)(!NT_SUCCESS(status) || returned > kMpReceiveDataSize);
    BOOLEAN indicate = (BOOLEAN)(!failed && returned >= minimum && adapter->PacketFilter != 0 &&
                                 adapter->LowPower == 0 && !MPMAIN_IsPaused(adapter));
    if (indicate)
    {
        adapter->RxPacketsReceived += 1;
        adapter->RxBytesReceived += returned;
    }
    else
    {
        InsertTailList(&adapter->ReceiveFreeList, &record->Link);
        InterlockedDecrement(&adapter->ReceiveRecordsOutstanding);
        InterlockedIncrement(&adapter->ReceiveFreeCount);
        if (failed)
            adapter->RxErrors += 1;
        else
            adapter->RxDrops += 1;
    }
    KeReleaseSpinLock(&adapter->ReceiveLock, irql);

    if (!indicate)
    {
        if (failed && status != STATUS_CANCELLED)
            USBRX_TRACE(adapter, TRACE_LEVEL_WARNING, "data read failed: 0x%08x, %u bytes", (ULONG)status,
                        (ULONG)returned);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    ULONG length = (ULONG)returned;
    RX_PrepareList(adapter, record, length);
    if (RX_HasEmulatedHeader(adapter) && MpTraceOn(adapter))
        USBUTL_HexDump(record->Data, length, length, "IPO: IN-DATA",
                       adapter->TransportDevice != NULL ? UsbExtension(adapter->TransportDevice) : NULL,
                       kVtTraceRxData, TRACE_LEVEL_VERBOSE);
    InterlockedIncrement(&adapter->ReceiveIndicationsOutstanding);
    // NDIS owns the list until it returns it.
    NdisMIndicateReceiveNetBufferLists(adapter->MiniportAdapterHandle, record->NetBufferList, 0, 1, 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// IPv4 or IPv6 by the first byte's version nibble; an empty packet counts as IPv4. Any IRQL.
void MPUSB_SetRxFrameType(_In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length,
                          _Inout_ PNET_BUFFER_LIST NetBufferList)
{
    UCHAR version = Length != 0 ? (UCHAR)(Data[0] >> 4) : kIpVersion4;
    if (version == kIpVersion4)
    {
        NdisSetNblFlag(NetBufferList, NDIS_NBL_FLAGS_IS_IPV4);
        NET_BUFFER_LIST_INFO(NetBufferList, NetBufferListFrameType) = (PVOID)RX_FrameType(kMpEthTypeIpv4);
    }
    else if (version == kIpVersion6)
    {
        NdisSetNblFlag(NetBufferList, NDIS_NBL_FLAGS_IS_IPV6);
        NET_BUFFER_LIST_INFO(NetBufferList, NetBufferListFrameType) = (PVOID)RX_FrameType(kMpEthTypeIpv6);
    }
}

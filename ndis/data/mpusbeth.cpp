// IP-only Ethernet emulation. In IP mode the modem carries bare IP packets, while an adapter on
// an 802.3 medium gets Ethernet frames from the host's IP stack: IPv4 and IPv6 frames lose their
// Ethernet header before they are framed for the modem, everything else stays away from it, and
// the host's ARP requests are answered here with a reply looped back into the adapter's own
// receive path. (The downlink's Ethernet header is put on by the transport device.)
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "../usb/usbdev.h"
#include "mpusb.h"
#include "vtioctl.h"

namespace
{

#define ETH_TRACE(Adapter, Level, Format, ...)                                                               \
    MP_TRACE((Adapter), kMpFileUsb, kVtTraceTxData, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Offsets in an Ethernet frame carrying an ARP packet for IPv4 over Ethernet.
constexpr ULONG kEthDestination = 0;
constexpr ULONG kEthSource = 6;
constexpr ULONG kArpHardwareType = 14;
constexpr ULONG kArpProtocolType = 16;
constexpr ULONG kArpHardwareLength = 18;
constexpr ULONG kArpProtocolLength = 19;
constexpr ULONG kArpOperation = 20;
constexpr ULONG kArpSenderHardware = 22;
constexpr ULONG kArpSenderProtocol = 28;
constexpr ULONG kArpTargetHardware = 32;
constexpr ULONG kArpTargetProtocol = 38;
static_assert(kArpTargetProtocol + 4 == kMpArpFrameSize, "the ARP fields end the 42-byte frame");

constexpr USHORT kArpHardwareEthernet = 1;
constexpr USHORT kArpRequest = 1;
constexpr USHORT kArpReply = 2;
constexpr UCHAR kMacLength = 6;
constexpr UCHAR kIpv4Length = 4;

// A big-endian field of the frame. Any IRQL.
USHORT ETH_Read16(_In_reads_bytes_(2) const UCHAR* Bytes)
{
    return (USHORT)((Bytes[0] << 8) | Bytes[1]);
}

// Writes a big-endian field. Any IRQL.
void ETH_Write16(_Out_writes_bytes_(2) PUCHAR Bytes, _In_ USHORT Value)
{
    Bytes[0] = (UCHAR)(Value >> 8);
    Bytes[1] = (UCHAR)Value;
}

// TRUE when every byte is 0. Any IRQL.
BOOLEAN ETH_IsZero(_In_reads_bytes_(Length) const UCHAR* Bytes, _In_ ULONG Length)
{
    for (ULONG i = 0; i < Length; ++i)
        if (Bytes[i] != 0)
            return FALSE;
    return TRUE;
}

// The data session has an IPv4 address (0 while none is assigned). Any IRQL; no lock.
BOOLEAN ETH_HasIpv4Address(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)!ETH_IsZero(Adapter->Ipv4.Address, sizeof(Adapter->Ipv4.Address));
}

// The trace hex dump of a frame under Label, when the adapter's trace switch is on. Any IRQL.
void ETH_Dump(_In_ const MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Frame, _In_ ULONG Length,
              _In_z_ PCSTR Label)
{
    if (MpTraceOn(Adapter))
        USBUTL_HexDump(Frame, Length, Length, Label,
                       Adapter->TransportDevice != NULL ? UsbExtension(Adapter->TransportDevice) : NULL,
                       kVtTraceTxData, TRACE_LEVEL_VERBOSE);
}

// Drops the Ethernet header of a frame of FrameLength bytes (at least the header) in place; the
// areas overlap. Any IRQL.
void ETH_RemoveHeader(_Inout_updates_bytes_(FrameLength) PUCHAR Frame, _In_ ULONG FrameLength,
                      _Inout_ PULONG Length)
{
    RtlMoveMemory(Frame, Frame + kMpEthHeaderSize, FrameLength - kMpEthHeaderSize);
    *Length -= kMpEthHeaderSize;
}

} // namespace

// Decides whether the frame goes to the modem, stripped of its Ethernet header. The framing
// thread; no lock.
BOOLEAN MPUSB_StripEthernetHeader(_In_ MiniportAdapter* Adapter, _Inout_updates_bytes_(*Length) PUCHAR Frame,
                                  _Inout_ PULONG Length)
{
    ULONG qos = MPUSB_QosHeaderSize(Adapter);
    if (*Length < qos || *Length - qos < kMpEthHeaderSize)
    {
        ETH_TRACE(Adapter, TRACE_LEVEL_WARNING, "uplink frame of %u bytes dropped: want %u for the Ethernet header",
                  *Length, qos + kMpEthHeaderSize);
        return FALSE;
    }
    PUCHAR frame = Frame + qos;
    ULONG frameLength = *Length - qos;
    USHORT etherType = ETH_Read16(frame + kMpEthTypeOffset);
    switch (etherType)
    {
    case kMpEthTypeIpv4:
        if (!ETH_HasIpv4Address(Adapter))
            return FALSE;
        ETH_Dump(Adapter, frame, frameLength, "IPO: IP->D");
        ETH_RemoveHeader(frame, frameLength, Length);
        return TRUE;
    case kMpEthTypeIpv6:
        if (Adapter->Ipv6.Valid == 0)
            return FALSE;
        ETH_Dump(Adapter, frame, frameLength, "IPO: IP->D");
        ETH_RemoveHeader(frame, frameLength, Length);
        return TRUE;
    case kMpEthTypeArp:
        ETH_Dump(Adapter, frame, frameLength, "IPO: ARP->D");
        if (ETH_HasIpv4Address(Adapter))
            MPUSB_ProcessArpRequest(Adapter, frame, frameLength);
        return FALSE; // ARP never reaches the modem
    default:
        ETH_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "uplink frame of EtherType 0x%04x not sent", etherType);
        return FALSE;
    }
}

// Answers a request the host needs answered: resolution of another address (target hardware
// address zero) and address probes for anything but the assigned address. The framing thread.
void MPUSB_ProcessArpRequest(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Frame,
                             _In_ ULONG Length)
{
    if (Length < kMpArpFrameSize)
    {
        ETH_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard truncated ARP frame: want %u, got %u", kMpArpFrameSize,
                  Length);
        return;
    }
    if (ETH_Read16(Frame + kArpHardwareType) != kArpHardwareEthernet ||
        ETH_Read16(Frame + kArpOperation) != kArpRequest ||
        ETH_Read16(Frame + kArpProtocolType) != kMpEthTypeIpv4 || Frame[kArpHardwareLength] != kMacLength ||
        Frame[kArpProtocolLength] != kIpv4Length)
        return;
    const UCHAR* sender = Frame + kArpSenderProtocol;
    const UCHAR* target = Frame + kArpTargetProtocol;
    if (RtlEqualMemory(sender, target, kIpv4Length))
        return; // gratuitous
    if (ETH_IsZero(sender, kIpv4Length))
    {
        // An address probe: the assigned address is the host's own and must look free.
        if (RtlEqualMemory(target, Adapter->Ipv4.Address, kIpv4Length))
            return;
    }
    else if (!ETH_IsZero(Frame + kArpTargetHardware, kMacLength))
    {
        return;
    }
    MPUSB_LoopbackArpReply(Adapter, Frame, Length);
}

// Builds the reply in a new buffer and sends it to the adapter's own transport device, which
// completes its oldest data read with it. Up to DISPATCH_LEVEL.
void MPUSB_LoopbackArpReply(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Frame,
                            _In_ ULONG Length)
{
    if (Length < kMpArpFrameSize)
        return;
    PUCHAR reply = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, Length, kMpTagArpReply));
    if (reply == NULL)
    {
        ETH_TRACE(Adapter, TRACE_LEVEL_WARNING, "ARP request unanswered: no memory");
        return;
    }
    PDEVICE_OBJECT device = Adapter->TransportDevice;
    PIRP irp = IoAllocateIrp((CCHAR)((device != NULL ? device->StackSize : 0) + 1), FALSE);
    if (irp == NULL)
    {
        ETH_TRACE(Adapter, TRACE_LEVEL_WARNING, "ARP request unanswered: no IRP");
        ExFreePoolWithTag(reply, kMpTagArpReply);
        return;
    }
    // The adapter stays until the reply's completion has run.
    if (!NT_SUCCESS(IoAcquireRemoveLock(Adapter->RemoveLockPointer, reply)))
    {
        IoFreeIrp(irp);
        ExFreePoolWithTag(reply, kMpTagArpReply);
        return;
    }

    RtlCopyMemory(reply, Frame, Length);
    RtlCopyMemory(reply + kEthDestination, Frame + kEthSource, kMacLength);
    RtlCopyMemory(reply + kEthSource, Adapter->PeerMacAddress, kMacLength);
    ETH_Write16(reply + kArpOperation, kArpReply);
    RtlCopyMemory(reply + kArpTargetHardware, Frame + kArpSenderHardware, kMacLength);
    RtlCopyMemory(reply + kArpTargetProtocol, Adapter->Ipv4.Address, kIpv4Length);
    RtlCopyMemory(reply + kArpSenderHardware, Adapter->PeerMacAddress, kMacLength);
    RtlCopyMemory(reply + kArpSenderProtocol, Frame + kArpTargetProtocol, kIpv4Length);

    irp->AssociatedIrp.SystemBuffer = reply;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_VTDEV_LOOPBACK_DATA_PKT;
    next->Parameters.DeviceIoControl.InputBufferLength = 0;
    next->Parameters.DeviceIoControl.OutputBufferLength = Length; // the packet's length
    IoSetCompletionRoutine(irp, MPUSB_LoopbackComplete, Adapter, TRUE, TRUE, TRUE);

    ETH_Dump(Adapter, reply, Length, "IPO: LPBK");
    USBMAIN_CallTransportDevice(device, irp);
}

// Frees the reply and its IRP. The transport device's completion thread, or inline.
NTSTATUS MPUSB_LoopbackComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(Context);
    PVOID reply = Irp->AssociatedIrp.SystemBuffer;
    if (!NT_SUCCESS(Irp->IoStatus.Status))
        ETH_TRACE(adapter, TRACE_LEVEL_WARNING, "ARP reply not looped back: 0x%08x", (ULONG)Irp->IoStatus.Status);
    IoFreeIrp(Irp);
    ExFreePoolWithTag(reply, kMpTagArpReply);
    IoReleaseRemoveLock(adapter->RemoveLockPointer, reply);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

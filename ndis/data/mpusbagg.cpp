// Uplink aggregation: the pool of AggregationBuffers with their reused write IRPs, the packet
// length and copy walks over a NET_BUFFER's MDLs, the room check, the worker's drain of the
// pending queue, the framers (raw IP, TLP, RMUX, NCM/MBIM NTB16, each with an optional QoS
// header), the aggregate write and its completion, the flush timer, and Halt's drain.
//
// A buffer is filled by one thread at a time: the filler takes the head of the free list off the
// list, adds to it or writes it, and puts it back at the head while it stays current. A written
// buffer is off the list until its write completes; it then goes to the tail, reset.
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "../usb/usbdev.h"
#include "mpusb.h"

namespace
{

constexpr ULONG kMpFileUsbAgg = kVtTraceFileNdisBase + 0x4A;

#define AGG_TRACE(Adapter, Level, Format, ...)                                                               \
    MP_TRACE((Adapter), kMpFileUsbAgg, kVtTraceTxData, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr LONGLONG kDrainBackoff = -2000;    // 200 us: every buffer is being written
constexpr LONGLONG kHaltWritePoll = -20000;  // 2 ms: Halt waits for aggregate writes
constexpr LONGLONG kMsTo100ns = 10000;

constexpr ULONG kQosHeaderVersion = 1;
constexpr ULONG kQosFlowIdOffset = 2;

constexpr UCHAR kNthSignature[4] = {'N', 'C', 'M', 'H'};
constexpr ULONG kNthSize = sizeof(UplinkNth16);
constexpr ULONG kNdpFixedSize = offsetof(UplinkNdp16, Pairs); // signature, length, next index
constexpr ULONG kNdpPairSize = 4;
constexpr ULONG kNdpTailSize = kNdpFixedSize + kNdpPairSize; // with the closing zero pair: 4n + 12
constexpr ULONG kNdpMbimSignatureMask = 0x00FFFFFF;          // "IPS": the fourth byte is the mux id

constexpr ULONG kRmuxPadMask = 0x3F;

// Slack each framing wants beyond the packet in the room checks.
constexpr LONG kRmuxSlack = 12;
constexpr LONG kTlpSlack = 8;
constexpr LONG kNtbSlack = 16;      // and 4 per datagram pair, counting two more pairs
constexpr LONG kNtbFirstSlack = 28; // the first datagram of a block also brings the NTH16
constexpr LONG kNtbPairsAhead = 2;

// States of the adapter's AggregationPoolCreated.
constexpr UCHAR kPoolNone = 0;
constexpr UCHAR kPoolCreated = 1;
constexpr UCHAR kPoolFailed = 2; // the bring-up could not make a single buffer

enum class AggFraming : UCHAR
{
    RawIp,
    Tlp,
    Rmux,
    Ntb16,
};

// The framing the modem granted, in the order RMUX, NCM/MBIM, TLP, raw IP. Any IRQL.
AggFraming AGG_Framing(_In_ const MiniportAdapter* Adapter)
{
    if (Adapter->RmuxGranted != 0)
        return AggFraming::Rmux;
    if (Adapter->NcmUplinkGranted != 0)
        return AggFraming::Ntb16;
    if (Adapter->TlpUplinkGranted != 0)
        return AggFraming::Tlp;
    return AggFraming::RawIp;
}

// Bytes an aggregate may hold: VTDriverTLPSize, and no more than an NTB16's 16-bit lengths can
// describe when the framing (the adapter's, Framing) is NTB16. Any IRQL.
ULONG AGG_Capacity(_In_ const MiniportAdapter* Adapter, _In_ AggFraming Framing)
{
    ULONG size = Adapter->VTDriverTLPSize;
    if (Framing == AggFraming::Ntb16 && size > kMpNtbMaxBlockLength)
        size = kMpNtbMaxBlockLength;
    return size;
}

ULONG AGG_Capacity(_In_ const MiniportAdapter* Adapter)
{
    return AGG_Capacity(Adapter, AGG_Framing(Adapter));
}

ULONG AGG_DataSize(_In_ const MiniportAdapter* Adapter)
{
    return Adapter->VTDriverTLPSize + kMpAggregationSlack;
}

// Room left in the buffer: its remaining count, never more than the capacity allows. Any IRQL.
LONG AGG_Room(_In_ const MiniportAdapter* Adapter, _In_ const AggregationBuffer* Buffer, _In_ AggFraming Framing)
{
    LONG byCapacity = (LONG)AGG_Capacity(Adapter, Framing) - (LONG)Buffer->Used;
    return Buffer->Remaining < byCapacity ? Buffer->Remaining : byCapacity;
}

inline void AGG_Put16(_Out_writes_bytes_(2) PUCHAR At, _In_ ULONG Value)
{
    At[0] = (UCHAR)Value;
    At[1] = (UCHAR)(Value >> 8);
}

inline void AGG_Put32(_Out_writes_bytes_(4) PUCHAR At, _In_ ULONG Value)
{
    AGG_Put16(At, Value & 0xFFFF);
    AGG_Put16(At + 2, Value >> 16);
}

inline ULONG AGG_Get16(_In_reads_bytes_(2) const UCHAR* At)
{
    return (ULONG)At[0] | ((ULONG)At[1] << 8);
}

// Empties a buffer: nothing written, the whole aggregate free, the NDP cleared. The NDP area is
// all zero after every reset and an aggregate writes only its fixed part and one pair per
// datagram, so only those bytes are cleared again: clearing the whole area would cost more than a
// one-packet aggregate's own work. Only a begun NTB16 (its NTH set) writes the NDP at all: the
// other framings leave the area, and its cache line, untouched. The buffer is off the free list
// or the send lock is held.
FORCEINLINE void AGG_ResetBuffer(_In_ const MiniportAdapter* Adapter, _Inout_ AggregationBuffer* Buffer)
{
    if (Buffer->Nth != NULL)
    {
        SIZE_T written = kNdpTailSize + kNdpPairSize * (SIZE_T)(Buffer->PacketCount > 0 ? Buffer->PacketCount : 0);
        RtlZeroMemory(Buffer->Ndp, written < sizeof(Buffer->Ndp) ? written : sizeof(Buffer->Ndp));
    }
    Buffer->WritePosition = Buffer->Data;
    Buffer->Used = 0;
    Buffer->Remaining = (LONG)AGG_Capacity(Adapter);
    Buffer->PacketCount = 0;
    Buffer->Nth = NULL;
}

// Takes the current buffer (the head of the free list) off the list. NULL when none is free.
// Send lock held.
FORCEINLINE AggregationBuffer* AGG_TakeCurrentLocked(_Inout_ MiniportAdapter* Adapter)
{
    if (IsListEmpty(&Adapter->AggregationList))
        return NULL;
    return CONTAINING_RECORD(RemoveHeadList(&Adapter->AggregationList), AggregationBuffer, Link);
}

// The locked half of AGG_PutBackAndComplete: the buffer (when given) back at the head of the free
// list, then the entry, its record status already set, done. Send lock held.
void AGG_PutBackAndCompleteLocked(_Inout_ MiniportAdapter* Adapter, _Inout_opt_ AggregationBuffer* Buffer,
                                  _In_ SendEntry* Entry)
{
    if (Buffer != NULL)
        InsertHeadList(&Adapter->AggregationList, &Buffer->Link);
    MPUSB_NetBufferSendDone(NULL, NULL, Entry, FALSE);
}

// Puts a buffer (when given) back as the current one and completes one entry that is off every
// queue with Status, in one hold of the send lock: a packet's add takes the lock once to take the
// buffer and once more to give it back with its entry done. A list the entry finishes waits on
// the done chain: the caller hands the chain to NDIS (MPUSB_FlushSendCompletions) before the next
// write and before it returns, so NDIS gets a batch of lists per call. No lock held; takes the
// send lock.
void AGG_PutBackAndComplete(_Inout_ MiniportAdapter* Adapter, _Inout_opt_ AggregationBuffer* Buffer,
                            _In_ SendEntry* Entry, _In_ NDIS_STATUS Status)
{
    MPUSB_SetSendStatus(Entry->Record, Status);
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    AGG_PutBackAndCompleteLocked(Adapter, Buffer, Entry);
    KeReleaseSpinLock(&Adapter->SendLock, irql);
}

// Completes one entry that is off every queue with Status (AGG_PutBackAndComplete without a
// buffer). No lock held; takes the send lock.
void AGG_CompleteEntry(_In_ SendEntry* Entry, _In_ NDIS_STATUS Status)
{
    AGG_PutBackAndComplete(Entry->Record->Adapter, NULL, Entry, Status);
}

// Wakes whoever feeds the aggregation so that a drain that stopped for want of a buffer goes on:
// the QoS scheduler while it serves the uplink, else the worker's drain. Any IRQL up to
// DISPATCH_LEVEL.
void AGG_WakeSender(_Inout_ MiniportAdapter* Adapter)
{
    if (!MPQOS_KickScheduler(Adapter))
        KeSetEvent(&Adapter->WorkerEvents[MpWorkerTxKick], IO_NO_INCREMENT, FALSE);
}

// AGG_WalkNetBuffer over the whole MDL chain, for data that does not lie in the first MDL. Out
// of line: the walk of data within one MDL, the common case, is inlined into its callers. Up to
// DISPATCH_LEVEL.
DECLSPEC_NOINLINE ULONG AGG_WalkMdlChain(_In_ MiniportAdapter* Adapter, _In_ PNET_BUFFER NetBuffer,
                                         _Out_writes_bytes_opt_(Capacity) PUCHAR Destination, _In_ ULONG Capacity)
{
    ULONG left = NET_BUFFER_DATA_LENGTH(NetBuffer);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(NetBuffer);
    ULONG total = 0;
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(NetBuffer); mdl != NULL && left != 0; mdl = mdl->Next)
    {
        PUCHAR va = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | g_Mp.MdlMappingFlag));
        if (va == NULL)
        {
            AGG_TRACE(Adapter, TRACE_LEVEL_ERROR, "packet %p not measured: an MDL cannot be mapped", NetBuffer);
            return 0;
        }
        ULONG count = MmGetMdlByteCount(mdl);
        if (offset >= count)
        {
            offset -= count;
            continue;
        }
        ULONG n = count - offset;
        if (n > left)
            n = left;
        if (Destination != NULL)
        {
            if (n > Capacity - total)
                n = Capacity - total;
            RtlCopyMemory(Destination + total, va + offset, n);
        }
        total += n;
        left -= n;
        offset = 0;
        if (Destination != NULL && total == Capacity)
            break;
    }
    return total;
}

// Walks the NET_BUFFER's data over its MDL chain from the data offset. With Destination, copies
// at most Capacity bytes there. Returns the bytes walked (copied), 0 for an empty or unmappable
// NET_BUFFER. Data that lies whole in the first MDL (and fits Capacity) takes the chain walk's
// first and only step here: the one mapping, the one copy. Up to DISPATCH_LEVEL.
inline ULONG AGG_WalkNetBuffer(_In_ MiniportAdapter* Adapter, _In_opt_ PNET_BUFFER NetBuffer,
                               _Out_writes_bytes_opt_(Capacity) PUCHAR Destination, _In_ ULONG Capacity)
{
    if (NetBuffer == NULL || NET_BUFFER_DATA_LENGTH(NetBuffer) == 0 || NET_BUFFER_CURRENT_MDL(NetBuffer) == NULL)
        return 0;
    PMDL mdl = NET_BUFFER_CURRENT_MDL(NetBuffer);
    const ULONG length = NET_BUFFER_DATA_LENGTH(NetBuffer);
    const ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(NetBuffer);
    const ULONG count = MmGetMdlByteCount(mdl);
    if (offset >= count || length > count - offset || (Destination != NULL && length > Capacity))
        return AGG_WalkMdlChain(Adapter, NetBuffer, Destination, Capacity);
    PUCHAR va = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | g_Mp.MdlMappingFlag));
    if (va == NULL)
    {
        AGG_TRACE(Adapter, TRACE_LEVEL_ERROR, "packet %p not measured: an MDL cannot be mapped", NetBuffer);
        return 0;
    }
    if (Destination != NULL)
        RtlCopyMemory(Destination, va + offset, length);
    return length;
}

// The copy of MPUSB_CopyNbToBuffer into Destination (Capacity bytes) behind room for the QoS
// header: the length with that header, 0 when nothing was copied. Inlined into the add, which
// copies every packet. Up to DISPATCH_LEVEL.
FORCEINLINE ULONG AGG_CopyBehindQosHeader(_In_ MiniportAdapter* Adapter, _In_opt_ PNET_BUFFER NetBuffer,
                                          _Out_writes_bytes_(Capacity) PUCHAR Destination, _In_ ULONG Capacity)
{
    const ULONG qos = MPUSB_QosHeaderSize(Adapter);
    const ULONG copied = Capacity > qos ? AGG_WalkNetBuffer(Adapter, NetBuffer, Destination + qos, Capacity - qos) : 0;
    return copied != 0 ? copied + qos : 0;
}

// The length a packet claims, with the QoS header: its data length, or 0 when it has none or more
// than the data area (which no framing takes; the sum then cannot wrap). The walk counts no more
// than the data length and every framing's room test only gets stricter as the length grows, so a
// claimed length that fits says the packet fits whatever its MDLs hold; one that does not leaves
// the packet to be measured. Any IRQL.
FORCEINLINE ULONG AGG_ClaimedLength(_In_ const MiniportAdapter* Adapter, _In_opt_ PNET_BUFFER NetBuffer)
{
    const ULONG data = NetBuffer != NULL ? NET_BUFFER_DATA_LENGTH(NetBuffer) : 0;
    return data != 0 && data <= AGG_DataSize(Adapter) ? data + MPUSB_QosHeaderSize(Adapter) : 0;
}

// Writes the QoS header at At. Any IRQL.
void AGG_WriteQosHeader(_In_ const MiniportAdapter* Adapter, _Out_writes_bytes_(8) PUCHAR At, _In_ ULONG FlowId,
                        _In_ UCHAR FlowIdValid)
{
    ULONG size = MPUSB_QosHeaderSize(Adapter);
    RtlZeroMemory(At, size);
    At[0] = (UCHAR)kQosHeaderVersion;
    AGG_Put32(At + kQosFlowIdOffset, FlowIdValid != 0 ? FlowId : 0);
}

// The NDP16 signature of the adapter: "IPS" takes the mux id as its fourth byte. Any IRQL.
ULONG AGG_NdpSignature(_In_ const MiniportAdapter* Adapter)
{
    ULONG signature = Adapter->NdpSignature;
    if ((signature & kNdpMbimSignatureMask) == (kMpNdpSignatureMbim & kNdpMbimSignatureMask))
        signature = (signature & kNdpMbimSignatureMask) | ((ULONG)(UCHAR)Adapter->VTMPMuxId << 24);
    return signature;
}

// The next NTH16 sequence number: the counter's value, which then advances and restarts at 0
// after 0xFFFE. Any IRQL.
USHORT AGG_NextSequence(_Inout_ MiniportAdapter* Adapter)
{
    for (;;)
    {
        LONG seen = Adapter->NtbSequence;
        LONG next = seen + 1 >= (LONG)kMpNtbSequenceWrap ? 0 : seen + 1;
        if (InterlockedCompareExchange(&Adapter->NtbSequence, next, seen) == seen)
            return (USHORT)seen;
    }
}

// Starts an NTB16 in an empty buffer: the NTH16 (block length 12, NDP offset still 0) and the
// NDP16's signature and next index. The buffer is off the free list.
void AGG_BeginNtb(_Inout_ MiniportAdapter* Adapter, _Inout_ AggregationBuffer* Buffer)
{
    PUCHAR nth = Buffer->Data;
    RtlCopyMemory(nth + offsetof(UplinkNth16, Signature), kNthSignature, sizeof(kNthSignature));
    AGG_Put16(nth + offsetof(UplinkNth16, HeaderLength), kNthSize);
    AGG_Put16(nth + offsetof(UplinkNth16, Sequence), AGG_NextSequence(Adapter));
    AGG_Put16(nth + offsetof(UplinkNth16, BlockLength), kNthSize);
    AGG_Put16(nth + offsetof(UplinkNth16, NdpIndex), 0);
    Buffer->Nth = nth;
    AGG_Put32(Buffer->Ndp + offsetof(UplinkNdp16, Signature), AGG_NdpSignature(Adapter));
    AGG_Put16(Buffer->Ndp + offsetof(UplinkNdp16, NextNdpIndex), 0);
    Buffer->WritePosition += kNthSize;
    Buffer->Used += kNthSize;
    Buffer->Remaining -= (LONG)kNthSize;
}

// Grows the NTH16's block length by Bytes. The buffer is off the free list.
void AGG_GrowBlock(_Inout_ AggregationBuffer* Buffer, _In_ ULONG Bytes)
{
    PUCHAR at = Buffer->Nth + offsetof(UplinkNth16, BlockLength);
    AGG_Put16(at, AGG_Get16(at) + Bytes);
}

// Closes an NTB16: the NDP16 (with its zero pair) goes right behind the last datagram and the
// NTH16 points at it. The buffer is off the free list.
void AGG_CloseNtb(_In_ MiniportAdapter* Adapter, _Inout_ AggregationBuffer* Buffer)
{
    ULONG length = kNdpPairSize * (ULONG)Buffer->PacketCount + kNdpTailSize;
    AGG_Put16(Buffer->Ndp + offsetof(UplinkNdp16, Length), length);
    ULONG ndpOffset = (ULONG)(Buffer->WritePosition - Buffer->Data);
    RtlCopyMemory(Buffer->WritePosition, Buffer->Ndp, length);
    Buffer->WritePosition += length;
    Buffer->Used += length;
    Buffer->Remaining -= (LONG)length;
    AGG_GrowBlock(Buffer, length);
    AGG_Put16(Buffer->Nth + offsetof(UplinkNth16, NdpIndex), ndpOffset);
    if (MpTraceOn(Adapter))
        USBUTL_HexDump(Buffer->Ndp, length, length, "IPO: MBIM_UL_NDP->D",
                       Adapter->TransportDevice != NULL ? UsbExtension(Adapter->TransportDevice) : NULL,
                       kVtTraceTxData, TRACE_LEVEL_VERBOSE);
}

// Gives a buffer taken to be written its place in the write order (its Link, unused off the free
// list, links the queue). Send lock held.
void AGG_QueueOutgoingLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ AggregationBuffer* Buffer)
{
    Buffer->Link.Flink = NULL;
    Buffer->Link.Blink = NULL;
    if (Adapter->OutgoingWriteTail != NULL)
        Adapter->OutgoingWriteTail->Link.Flink = &Buffer->Link;
    else
        Adapter->OutgoingWriteHead = Buffer;
    Adapter->OutgoingWriteTail = Buffer;
    Buffer->OutgoingState = MpAggQueued;
}

// Hands one written buffer's IRP to the owner's transport device (without an owner, the write
// fails at once). No lock held; the buffer is off the free list and counted in flight.
void AGG_SendWrite(_Inout_ MiniportAdapter* Adapter, _Inout_ AggregationBuffer* Buffer)
{
    PIRP irp = Buffer->WriteIrp;
    MiniportAdapter* owner = MPUSB_ReferenceOwnerAdapter(Adapter);
    if (owner != NULL && owner->TransportDevice != NULL)
    {
        USBMAIN_CallTransportDevice(owner->TransportDevice, irp);
    }
    else
    {
        AGG_TRACE(Adapter, TRACE_LEVEL_ERROR, "aggregate %u of %u bytes not written: no owner", Buffer->Index,
                  Buffer->Used);
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        MPUSB_AggregateWriteComplete(NULL, irp, Buffer);
    }
    if (owner != NULL)
        MPUSB_ReleaseOwnerAdapter(Adapter, owner);
}

// The next write to hand over: the front of the write order when it is ready, else none, and
// then this thread stops handing writes over (a write taken earlier whose IRP is still being
// built stops the walk; its builder goes on from it). Send lock held, by the thread handing over.
AggregationBuffer* AGG_NextReadyWriteLocked(_Inout_ MiniportAdapter* Adapter)
{
    AggregationBuffer* first = Adapter->OutgoingWriteHead;
    if (first == NULL || first->OutgoingState != MpAggReady)
    {
        Adapter->OutgoingWriteSender = 0;
        return NULL;
    }
    Adapter->OutgoingWriteHead =
        first->Link.Flink != NULL ? CONTAINING_RECORD(first->Link.Flink, AggregationBuffer, Link) : NULL;
    if (Adapter->OutgoingWriteHead == NULL)
        Adapter->OutgoingWriteTail = NULL;
    first->OutgoingState = MpAggNotOutgoing;
    return first;
}

// Sends a buffer that holds data as one IRP_MJ_WRITE through the owner's transport device; the
// buffer stays off the free list until the write completes. NTB16 blocks are closed first. Copied,
// when given, is the entry of the packet just copied into the buffer: it is completed with success
// in the hold that queues the write. Writes reach the transport in the order their callers got
// here: a caller that finds another handing writes over queues its buffer behind them and
// returns. The lists finished so far reach NDIS before the write goes out. No lock held; the
// buffer is off the free list. With HeldIrql the send lock is held on return (the IRQL to give
// back when it is released in *HeldIrql): a caller that takes it next anyway keeps the hold that
// ends the hand-over instead of a hold of its own.
void AGG_WriteBuffer(_Inout_ MiniportAdapter* Adapter, _Inout_ AggregationBuffer* Buffer,
                     _In_opt_ SendEntry* Copied, _Out_opt_ PKIRQL HeldIrql = NULL)
{
    // Only a begun NTB16 has its NTH set: the other framings skip the framing's look-up.
    if (Buffer->Nth != NULL && AGG_Framing(Adapter) == AggFraming::Ntb16)
        AGG_CloseNtb(Adapter, Buffer);
    if (Adapter->RawIpGranted != 0 && MpTraceOn(Adapter))
        USBUTL_HexDump(Buffer->Data, Buffer->Used, Buffer->Used, "IPO: TLPIP->D",
                       Adapter->TransportDevice != NULL ? UsbExtension(Adapter->TransportDevice) : NULL,
                       kVtTraceTxData, TRACE_LEVEL_VERBOSE);

    PIRP irp = Buffer->WriteIrp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    irp->MdlAddress = NULL;
    irp->AssociatedIrp.SystemBuffer = Buffer->Data;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_WRITE;
    next->MinorFunction = 0;
    next->Parameters.Write.Length = Buffer->Used;
    next->Parameters.Write.Key = 0;
    next->Parameters.Write.ByteOffset.QuadPart = 0;
    IoSetCompletionRoutine(irp, MPUSB_AggregateWriteComplete, Buffer, TRUE, TRUE, TRUE);

    if (Copied != NULL)
        MPUSB_SetSendStatus(Copied->Record, NDIS_STATUS_SUCCESS);
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    if (Copied != NULL)
        MPUSB_NetBufferSendDone(NULL, NULL, Copied, FALSE);
    PNET_BUFFER_LIST done = MPUSB_TakeSendCompletionsLocked(Adapter);
    // The count of writes in flight changes and is read only under the send lock.
    WriteNoFence(&Adapter->AggregateWritesInFlight, Adapter->AggregateWritesInFlight + 1);
    AggregationBuffer* ready;
    if (Adapter->OutgoingWriteSender == 0 && Adapter->OutgoingWriteHead == NULL &&
        Buffer->OutgoingState == MpAggNotOutgoing)
    {
        // No write waits and no thread hands writes over: this one is next, and this thread hands
        // it over as the write order's take would leave it, without a pass through the order.
        Buffer->Link.Flink = NULL;
        Buffer->Link.Blink = NULL;
        Adapter->OutgoingWriteSender = 1;
        ready = Buffer;
    }
    else
    {
        if (Buffer->OutgoingState == MpAggNotOutgoing)
            AGG_QueueOutgoingLocked(Adapter, Buffer);
        if (done != NULL && Adapter->OutgoingWriteSender != 0)
        {
            // The thread handing writes over could send this one at once: it is made ready only
            // once NDIS has the lists.
            KeReleaseSpinLock(&Adapter->SendLock, irql);
            MPUSB_GiveSendCompletions(Adapter, done);
            done = NULL;
            KeAcquireSpinLock(&Adapter->SendLock, &irql);
        }
        Buffer->OutgoingState = MpAggReady;
        if (Adapter->OutgoingWriteSender != 0)
        {
            // The thread handing over the writes ahead of this one sends it after them.
            if (HeldIrql != NULL)
                *HeldIrql = irql;
            else
                KeReleaseSpinLock(&Adapter->SendLock, irql);
            return;
        }
        Adapter->OutgoingWriteSender = 1;
        ready = AGG_NextReadyWriteLocked(Adapter);
    }
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    MPUSB_GiveSendCompletions(Adapter, done);
    while (ready != NULL)
    {
        AGG_SendWrite(Adapter, ready);
        KeAcquireSpinLock(&Adapter->SendLock, &irql);
        ready = AGG_NextReadyWriteLocked(Adapter);
        if (ready == NULL && HeldIrql != NULL)
        {
            *HeldIrql = irql; // the hold that found no more writes is the caller's
            return;
        }
        KeReleaseSpinLock(&Adapter->SendLock, irql);
    }
    if (HeldIrql != NULL)
        KeAcquireSpinLock(&Adapter->SendLock, HeldIrql);
}

// Where the payload (with its QoS header) of a packet of Length bytes goes in the buffer, or NULL
// when the writer finds no room for it. Framing is the adapter's (its callers have it at hand).
// The buffer is off the free list.
FORCEINLINE PUCHAR AGG_PayloadPosition(_In_ const MiniportAdapter* Adapter, _In_ const AggregationBuffer* Buffer,
                                       _In_ ULONG Length, _In_ AggFraming Framing)
{
    // A raw write holds one packet, which may use the whole data area: no room to compute.
    if (Framing == AggFraming::RawIp)
        return Length <= AGG_DataSize(Adapter) ? Buffer->WritePosition : NULL;
    LONG room = AGG_Room(Adapter, Buffer, Framing);
    LONG length = (LONG)Length;
    switch (Framing)
    {
    case AggFraming::Rmux:
        return room > length + kRmuxSlack ? Buffer->WritePosition + sizeof(RmuxHeader) : NULL;
    case AggFraming::Ntb16:
        if (Buffer->PacketCount >= (LONG)kMpNtbMaxDatagrams)
            return NULL;
        if (Buffer->PacketCount == 0)
            return room > length + kNtbFirstSlack + 4 * kNtbPairsAhead ? Buffer->Data + kNthSize : NULL;
        return room > length + kNtbSlack + 4 * (Buffer->PacketCount + kNtbPairsAhead) ? Buffer->WritePosition
                                                                                         : NULL;
    case AggFraming::Tlp:
        return room > length + kTlpSlack ? Buffer->WritePosition + sizeof(TlpHeader) : NULL;
    case AggFraming::RawIp:
    default:
        return Length <= AGG_DataSize(Adapter) ? Buffer->WritePosition : NULL;
    }
}

// Frames the payload of Length bytes that lies at its position and advances the buffer past it.
// Framing is the adapter's. The buffer is off the free list.
void AGG_Frame(_Inout_ MiniportAdapter* Adapter, _Inout_ AggregationBuffer* Buffer, _In_ ULONG Length,
               _In_ AggFraming Framing)
{
    ULONG framed = Length;
    PUCHAR at = Buffer->WritePosition;
    switch (Framing)
    {
    case AggFraming::Rmux:
    {
        ULONG pad = (4 - Length % 4) % 4;
        at[offsetof(RmuxHeader, PadAndFlags)] = (UCHAR)(pad & kRmuxPadMask);
        at[offsetof(RmuxHeader, MuxId)] = (UCHAR)Adapter->VTMPMuxId;
        at[offsetof(RmuxHeader, Length)] = (UCHAR)((Length + pad) >> 8);
        at[offsetof(RmuxHeader, Length) + 1] = (UCHAR)(Length + pad);
        RtlZeroMemory(at + sizeof(RmuxHeader) + Length, pad);
        framed = sizeof(RmuxHeader) + Length + pad;
        break;
    }
    case AggFraming::Ntb16:
    {
        if (Buffer->PacketCount == 0)
        {
            AGG_BeginNtb(Adapter, Buffer);
            at = Buffer->WritePosition;
        }
        PUCHAR pair = Buffer->Ndp + kNdpFixedSize + kNdpPairSize * (ULONG)Buffer->PacketCount;
        AGG_Put16(pair, (ULONG)(at - Buffer->Data));
        AGG_Put16(pair + 2, Length);
        AGG_GrowBlock(Buffer, Length);
        break;
    }
    case AggFraming::Tlp:
        AGG_Put16(at, Length);
        framed = sizeof(TlpHeader) + Length;
        break;
    case AggFraming::RawIp:
    default:
        break;
    }
    Buffer->WritePosition += framed;
    Buffer->Used += framed;
    Buffer->Remaining -= (LONG)framed;
}

// Frees the data and IRP of every slot on List (unlinked from the free list). No lock held.
void AGG_FreeSlots(_Inout_ PLIST_ENTRY List)
{
    while (!IsListEmpty(List))
    {
        AggregationBuffer* buffer = CONTAINING_RECORD(RemoveHeadList(List), AggregationBuffer, Link);
        if (buffer->WriteIrp != NULL)
            IoFreeIrp(buffer->WriteIrp);
        if (buffer->Data != NULL)
            ExFreePoolWithTag(buffer->Data, kMpTagAggregation);
        buffer->WriteIrp = NULL;
        buffer->Data = NULL;
        buffer->WritePosition = NULL;
        InitializeListHead(&buffer->Link);
    }
}

// Sets the flush timer's armed flag to Armed; TRUE when it changed. Up to DISPATCH_LEVEL; takes
// the send lock.
BOOLEAN AGG_SetFlushArmed(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Armed)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    BOOLEAN changed = Adapter->FlushTimerArmed != Armed;
    Adapter->FlushTimerArmed = Armed;
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    return changed;
}

void AGG_AddPacket(_Inout_ MiniportAdapter* Adapter, _In_ ULONG FlowId, _In_ UCHAR FlowIdValid,
                   _Inout_opt_ SendEntry* Entry);
void AGG_AddToBuffer(_Inout_ MiniportAdapter* Adapter, _In_ ULONG FlowId, _In_ UCHAR FlowIdValid,
                     _Inout_ SendEntry* Entry, _Inout_opt_ AggregationBuffer* Buffer,
                     _Out_opt_ AggHandBack* HandBack = NULL, _Out_opt_ PKIRQL HeldIrql = NULL);

// MPUSB_AggregateHasRoom with the send lock held, inlined into the drain, which checks the room
// once per packet. Send lock held.
FORCEINLINE ULONG AGG_HasRoomLocked(_In_ const MiniportAdapter* Adapter, _In_ ULONG Length)
{
    ULONG answer = kMpAggNoBuffer;
    if (Adapter->AggregationPoolCreated == kPoolFailed)
    {
        // No buffer could ever be made: waiting for one would hold every packet until Halt, so
        // each goes the writer's way and is dropped there.
        answer = kMpAggFits;
    }
    else if (!IsListEmpty(&Adapter->AggregationList))
    {
        const AggregationBuffer* buffer = CONTAINING_RECORD(Adapter->AggregationList.Flink, AggregationBuffer, Link);
        AggFraming framing = AGG_Framing(Adapter);
        if (framing != AggFraming::RawIp && Adapter->VTDriverTLPMaxPackets != 0 &&
            (ULONG)buffer->PacketCount >= Adapter->VTDriverTLPMaxPackets)
        {
            answer = kMpAggFlushFirst;
        }
        else if (framing == AggFraming::Ntb16 && buffer->PacketCount == 0)
        {
            // The first datagram of a block is held to the writer's own test, which also counts
            // the NTH16, so that nothing this check admits is dropped by the writer.
            answer = AGG_PayloadPosition(Adapter, buffer, Length, framing) != NULL ? kMpAggFits : kMpAggFlushFirst;
        }
        else
        {
            LONG room = AGG_Room(Adapter, buffer, framing);
            LONG length = (LONG)Length;
            BOOLEAN fits;
            switch (framing)
            {
            case AggFraming::Rmux:
                fits = room > length + kRmuxSlack;
                break;
            case AggFraming::Ntb16:
                fits = buffer->PacketCount < (LONG)kMpNtbMaxDatagrams &&
                       room > length + kNtbSlack + 4 * (buffer->PacketCount + 4);
                break;
            case AggFraming::Tlp:
                fits = room > length + kTlpSlack;
                break;
            case AggFraming::RawIp:
            default:
                fits = Length <= AGG_DataSize(Adapter);
                break;
            }
            answer = fits ? kMpAggFits : kMpAggFlushFirst;
        }
    }
    return answer;
}

// Puts back the buffer of a hand-back as the current one and completes its entry with success.
// Send lock held.
void AGG_HandBackLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ AggHandBack* HandBack)
{
    if (HandBack->Buffer == NULL)
        return;
    MPUSB_SetSendStatus(HandBack->Entry->Record, NDIS_STATUS_SUCCESS);
    AGG_PutBackAndCompleteLocked(Adapter, HandBack->Buffer, HandBack->Entry);
    HandBack->Buffer = NULL;
    HandBack->Entry = NULL;
    HandBack->Back = HandBack->ArmWhenBack;
}

} // namespace

// Builds the pool once. PASSIVE_LEVEL; takes the send lock.
NTSTATUS MPUSB_AllocAggregationBuffers(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    // A flag, not a non-empty free list: with every buffer in flight the list is empty too.
    BOOLEAN exists = Adapter->AggregationPoolCreated == kPoolCreated;
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    if (exists)
        return STATUS_SUCCESS;

    ULONG count = Adapter->NumTlpBuffersPresent != 0 ? Adapter->VTDriverNumTLPBuffers : kMpDefaultAggregationBuffers;
    if (count > kMpAggregationSlots)
        count = kMpAggregationSlots;
    if (AGG_Framing(Adapter) == AggFraming::Ntb16 && Adapter->VTDriverTLPSize > kMpNtbMaxBlockLength)
        AGG_TRACE(Adapter, TRACE_LEVEL_WARNING, "NTB16 aggregates held to %u bytes (VTDriverTLPSize %u)",
                  kMpNtbMaxBlockLength, Adapter->VTDriverTLPSize);

    KeInitializeDpc(&Adapter->FlushDpc, MPUSB_FlushTimerDpc, Adapter);
    KeSetImportanceDpc(&Adapter->FlushDpc, MediumImportance);

    PDEVICE_OBJECT device = Adapter->TransportDevice;
    CCHAR stack = (CCHAR)((device != NULL ? device->StackSize : 0) + 1);
    SIZE_T dataSize = AGG_DataSize(Adapter);
    LIST_ENTRY made;
    InitializeListHead(&made);
    ULONG built = 0;
    for (ULONG i = 0; i < count; ++i)
    {
        AggregationBuffer* buffer = &Adapter->AggregationSlot[i];
        RtlZeroMemory(buffer, sizeof(*buffer)); // the NDP area too: each reset clears only what was written
        InitializeListHead(&buffer->Link);
        buffer->Data = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, dataSize, kMpTagAggregation));
        if (buffer->Data == NULL)
        {
            AGG_TRACE(Adapter, TRACE_LEVEL_ERROR, "aggregation buffer %u: no data area", i);
            continue;
        }
        buffer->WriteIrp = IoAllocateIrp(stack, FALSE);
        if (buffer->WriteIrp == NULL)
        {
            AGG_TRACE(Adapter, TRACE_LEVEL_ERROR, "aggregation buffer %u: no write IRP; %u buffers", i, built);
            ExFreePoolWithTag(buffer->Data, kMpTagAggregation);
            buffer->Data = NULL;
            break;
        }
        buffer->Index = i;
        buffer->Adapter = Adapter;
        AGG_ResetBuffer(Adapter, buffer);
        InsertTailList(&made, &buffer->Link);
        ++built;
    }
    if (built == 0)
    {
        AGG_TRACE(Adapter, TRACE_LEVEL_ERROR, "no aggregation buffer: the uplink drops every packet");
        KeAcquireSpinLock(&Adapter->SendLock, &irql);
        Adapter->AggregationPoolCreated = kPoolFailed;
        KeReleaseSpinLock(&Adapter->SendLock, irql);
        return STATUS_UNSUCCESSFUL;
    }

    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    while (!IsListEmpty(&made))
        InsertTailList(&Adapter->AggregationList, RemoveHeadList(&made));
    Adapter->AggregationPoolCreated = kPoolCreated;
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    AGG_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "%u aggregation buffers of %u bytes", built, (ULONG)dataSize);
    return STATUS_SUCCESS;
}

// Room check. Up to DISPATCH_LEVEL; takes the send lock unless the caller holds it.
ULONG MPUSB_AggregateHasRoom(_In_ MiniportAdapter* Adapter, _In_ BOOLEAN TakeSendLock, _In_ ULONG Length)
{
    KIRQL irql = PASSIVE_LEVEL;
    if (TakeSendLock)
        KeAcquireSpinLock(&Adapter->SendLock, &irql);
    ULONG answer = AGG_HasRoomLocked(Adapter, Length);
    if (TakeSendLock)
        KeReleaseSpinLock(&Adapter->SendLock, irql);
    return answer;
}

// Length of the first queued entry. The caller guards the queue; up to DISPATCH_LEVEL.
ULONG MPUSB_GetQueuedPacketLength(_In_ MiniportAdapter* Adapter, _In_ PLIST_ENTRY QueueHead)
{
    if (QueueHead == NULL || IsListEmpty(QueueHead))
        return 0;
    const SendEntry* entry = CONTAINING_RECORD(QueueHead->Flink, SendEntry, Link);
    return MPUSB_GetNbLength(Adapter, entry->NetBuffer, NULL);
}

// Packet length with the QoS header. Up to DISPATCH_LEVEL.
ULONG MPUSB_GetNbLength(_In_ MiniportAdapter* Adapter, _In_opt_ PNET_BUFFER NetBuffer, _Out_opt_ PULONG Length)
{
    ULONG bytes = AGG_WalkNetBuffer(Adapter, NetBuffer, NULL, 0);
    ULONG length = bytes != 0 ? bytes + MPUSB_QosHeaderSize(Adapter) : 0;
    if (Length != NULL)
        *Length = length;
    return length;
}

// Copy of the packet behind room for the QoS header. Up to DISPATCH_LEVEL.
PUCHAR MPUSB_CopyNbToBuffer(_In_ MiniportAdapter* Adapter, _In_opt_ PNET_BUFFER NetBuffer, _Out_ PULONG Length,
                            _Out_writes_bytes_opt_(Capacity) PUCHAR Destination, _In_ ULONG Capacity)
{
    *Length = 0;
    PUCHAR target = Destination;
    if (target == NULL)
    {
        Capacity = MPUSB_GetNbLength(Adapter, NetBuffer, NULL);
        if (Capacity == 0)
            return NULL;
        target = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, Capacity, kMpTagPacketCopy));
        if (target == NULL)
        {
            AGG_TRACE(Adapter, TRACE_LEVEL_ERROR, "packet %p not copied: no buffer for %u bytes", NetBuffer, Capacity);
            return NULL;
        }
    }
    *Length = AGG_CopyBehindQosHeader(Adapter, NetBuffer, target, Capacity);
    if (*Length == 0)
    {
        if (Destination == NULL)
            ExFreePoolWithTag(target, kMpTagPacketCopy);
        return NULL;
    }
    return target;
}

// The worker's drain of the pending queue. PASSIVE_LEVEL; takes the send lock.
BOOLEAN MPUSB_DrainToAggregate(_Inout_ MiniportAdapter* Adapter)
{
    BOOLEAN added = FALSE;
    BOOLEAN mustWait = FALSE;
    BOOLEAN kickPump = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    while (!IsListEmpty(&Adapter->PendingSendList))
    {
        // Only a packet whose claimed length does not fit is measured before the check.
        ULONG length =
            AGG_ClaimedLength(Adapter, CONTAINING_RECORD(Adapter->PendingSendList.Flink, SendEntry, Link)->NetBuffer);
        ULONG room = length != 0 ? AGG_HasRoomLocked(Adapter, length) : kMpAggFlushFirst;
        if (room == kMpAggFlushFirst)
        {
            length = MPUSB_GetQueuedPacketLength(Adapter, &Adapter->PendingSendList);
            room = AGG_HasRoomLocked(Adapter, length);
        }
        if (room == kMpAggFits)
        {
            SendEntry* entry = CONTAINING_RECORD(RemoveHeadList(&Adapter->PendingSendList), SendEntry, Link);
            BOOLEAN sendable =
                MpIsOperational(Adapter) && Adapter->LowPower == 0 && !MPMAIN_IsPaused(Adapter);
            // The add's take of the current buffer rides on this hold.
            AggregationBuffer* buffer = sendable ? AGG_TakeCurrentLocked(Adapter) : NULL;
            KeReleaseSpinLock(&Adapter->SendLock, irql);
            if (!sendable)
            {
                AGG_CompleteEntry(entry, NDIS_STATUS_FAILURE);
                kickPump = TRUE;
            }
            else
            {
                // The buffer, when it stays current, goes back with the entry done in the next
                // hold: one hold per packet. Only this thread flushes while it drains, so
                // nothing waits for the buffer meanwhile.
                // The add comes back with the send lock held for that hold.
                AggHandBack handBack;
                AGG_AddToBuffer(Adapter, 0, 0, entry, buffer, &handBack, &irql);
                added = TRUE;
                AGG_HandBackLocked(Adapter, &handBack);
                continue;
            }
            KeAcquireSpinLock(&Adapter->SendLock, &irql);
        }
        else if (room == kMpAggFlushFirst)
        {
            const AggregationBuffer* current =
                CONTAINING_RECORD(Adapter->AggregationList.Flink, AggregationBuffer, Link);
            if (current->Used == 0)
            {
                // Not even an empty buffer takes this packet: writing the empty buffer would change
                // nothing and the drain would spin on it.
                SendEntry* entry = CONTAINING_RECORD(RemoveHeadList(&Adapter->PendingSendList), SendEntry, Link);
                KeReleaseSpinLock(&Adapter->SendLock, irql);
                AGG_TRACE(Adapter, TRACE_LEVEL_ERROR, "packet of %u bytes failed: larger than an aggregate of %u",
                          length, AGG_Capacity(Adapter));
                AGG_CompleteEntry(entry, NDIS_STATUS_FAILURE);
            }
            else
            {
                // The flush's take of the buffer (it keeps its place in the write order from here)
                // rides on this hold.
                AggregationBuffer* buffer = AGG_TakeCurrentLocked(Adapter);
                AGG_QueueOutgoingLocked(Adapter, buffer);
                KeReleaseSpinLock(&Adapter->SendLock, irql);
                AGG_WriteBuffer(Adapter, buffer, NULL);
            }
            KeAcquireSpinLock(&Adapter->SendLock, &irql);
        }
        else
        {
            mustWait = TRUE;
            break;
        }
    }
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    MPUSB_FlushSendCompletions(Adapter);
    if (kickPump)
        MPMAIN_KickPump(Adapter);
    if (mustWait)
        MPMAIN_Sleep(kDrainBackoff);
    return added;
}

// Adds one packet, or writes the current buffer; the lists it finishes go to NDIS before it
// returns. PASSIVE_LEVEL; takes the send lock.
void MPUSB_AggregatePacket(_Inout_ MiniportAdapter* Adapter, _In_ ULONG FlowId, _In_ UCHAR FlowIdValid,
                           _Inout_opt_ SendEntry* Entry)
{
    AGG_AddPacket(Adapter, FlowId, FlowIdValid, Entry);
    MPUSB_FlushSendCompletions(Adapter);
}

// PASSIVE_LEVEL; takes the send lock.
void MPUSB_AggregatePacketKeepDone(_Inout_ MiniportAdapter* Adapter, _In_ ULONG FlowId, _In_ UCHAR FlowIdValid,
                                   _Inout_opt_ SendEntry* Entry)
{
    AGG_AddPacket(Adapter, FlowId, FlowIdValid, Entry);
}

// Send lock held.
AggregationBuffer* MPUSB_TakeCurrentAggregateLocked(_Inout_ MiniportAdapter* Adapter)
{
    return AGG_TakeCurrentLocked(Adapter);
}

// PASSIVE_LEVEL; takes the send lock (without HandBack, or when the buffer is written).
void MPUSB_AggregateIntoTaken(_Inout_ MiniportAdapter* Adapter, _In_ ULONG FlowId, _In_ UCHAR FlowIdValid,
                              _Inout_ SendEntry* Entry, _Inout_opt_ AggregationBuffer* Buffer,
                              _Inout_opt_ AggHandBack* HandBack)
{
    AGG_AddToBuffer(Adapter, FlowId, FlowIdValid, Entry, Buffer, HandBack);
}

// Send lock held.
void MPUSB_HandBackAggregateLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ AggHandBack* HandBack)
{
    AGG_HandBackLocked(Adapter, HandBack);
}

// No lock held.
void MPUSB_ArmHandedBackAggregate(_Inout_ MiniportAdapter* Adapter, _Inout_ AggHandBack* HandBack)
{
    if (HandBack->Back == 0)
        return;
    HandBack->Back = FALSE;
    MPUSB_StartFlushTimer(Adapter);
}

namespace
{

// MPUSB_AggregatePacket without the hand-over to NDIS: a finished list waits on the done chain
// (the drain hands them over per write and at its end). PASSIVE_LEVEL; takes the send lock.
void AGG_AddPacket(_Inout_ MiniportAdapter* Adapter, _In_ ULONG FlowId, _In_ UCHAR FlowIdValid,
                   _Inout_opt_ SendEntry* Entry)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    AggregationBuffer* buffer = NULL;
    if (!IsListEmpty(&Adapter->AggregationList))
    {
        AggregationBuffer* head = CONTAINING_RECORD(Adapter->AggregationList.Flink, AggregationBuffer, Link);
        // A flush of an empty buffer leaves it where it is. A buffer taken to be written keeps
        // its place in the write order from here.
        if (Entry != NULL || head->Used != 0)
            buffer = AGG_TakeCurrentLocked(Adapter);
        if (Entry == NULL && buffer != NULL)
            AGG_QueueOutgoingLocked(Adapter, buffer);
    }
    KeReleaseSpinLock(&Adapter->SendLock, irql);

    if (Entry == NULL)
    {
        if (buffer != NULL)
            AGG_WriteBuffer(Adapter, buffer, NULL);
        return;
    }
    AGG_AddToBuffer(Adapter, FlowId, FlowIdValid, Entry, buffer);
}

// The add of one packet into Buffer, the current buffer its caller took off the free list (none:
// there was no free buffer). No lock held; with HeldIrql the send lock is held on return (see
// AGG_WriteBuffer), for a caller that takes it right after.
void AGG_AddToBuffer(_Inout_ MiniportAdapter* Adapter, _In_ ULONG FlowId, _In_ UCHAR FlowIdValid,
                     _Inout_ SendEntry* Entry, _Inout_opt_ AggregationBuffer* Buffer, _Out_opt_ AggHandBack* HandBack,
                     _Out_opt_ PKIRQL HeldIrql)
{
    AggregationBuffer* buffer = Buffer;
    KIRQL irql;
    AggFraming framing = AGG_Framing(Adapter);
    ULONG length = 0;
    PUCHAR payload = NULL;
    if (buffer != NULL)
    {
        // A packet whose claimed length fits needs no walk of its own before the copy: the copy
        // measures it.
        PNET_BUFFER nb = Entry->NetBuffer;
        const ULONG claimed = AGG_ClaimedLength(Adapter, nb);
        if (claimed != 0)
            payload = AGG_PayloadPosition(Adapter, buffer, claimed, framing);
        if (payload == NULL && MPUSB_GetNbLength(Adapter, nb, &length) != 0)
            payload = AGG_PayloadPosition(Adapter, buffer, length, framing);
    }
    ULONG copied = 0;
    if (payload != NULL)
        copied = AGG_CopyBehindQosHeader(Adapter, Entry->NetBuffer, payload,
                                         (ULONG)(buffer->Data + AGG_DataSize(Adapter) - payload));
    if (copied == 0)
    {
        AGG_TRACE(Adapter, TRACE_LEVEL_WARNING, "packet of %u bytes dropped: %s", length,
                  buffer == NULL ? "no free buffer" : length == 0 ? "empty" : "no room");
        goto GiveUp;
    }
    length = copied;
    Entry->Length = length;
    // The entry's completion writes its NET_BUFFER_LIST, last written on the sender's
    // processor: it comes over owned while the packet is framed. The entry is this caller's, so
    // its record stays.
    PrefetchForWrite(Entry->Record->NetBufferList);

    if (Adapter->RawIpGranted != 0 && Adapter->Medium == NdisMedium802_3)
    {
        if (!MPUSB_StripEthernetHeader(Adapter, payload, &length))
        {
            KeAcquireSpinLock(&Adapter->SendLock, &irql);
            ++Entry->Record->RefusedCount;
            KeReleaseSpinLock(&Adapter->SendLock, irql);
            goto GiveUp;
        }
    }

    AGG_Frame(Adapter, buffer, length, framing);
    if (Adapter->QosHeaderGranted != 0)
    {
        AGG_WriteQosHeader(Adapter, payload, FlowId, FlowIdValid);
        InterlockedIncrement(&Adapter->QosPacketsInFlight);
    }
    ++buffer->PacketCount;

    if (framing == AggFraming::RawIp ||
        (framing == AggFraming::Ntb16 && (ULONG)buffer->PacketCount >= kMpNtbMaxDatagrams))
    {
        if (framing == AggFraming::Ntb16)
            MPUSB_CancelFlushTimer(Adapter);
        AGG_WriteBuffer(Adapter, buffer, Entry, HeldIrql);
        return;
    }
    else if (HandBack != NULL)
    {
        // The caller puts the buffer back and completes the entry in its next hold. The worker's
        // drain arms the timer now (its expiry flushes through the same thread, after that hold);
        // another adder arms it once the buffer is back.
        if (HandBack->ArmWhenBack == 0)
            MPUSB_StartFlushTimer(Adapter);
        HandBack->Buffer = buffer;
        HandBack->Entry = Entry;
    }
    else
    {
        // The buffer stays current; the timer, armed once for many packets, takes no lock while
        // it is armed.
        AGG_PutBackAndComplete(Adapter, buffer, Entry, NDIS_STATUS_SUCCESS);
        MPUSB_StartFlushTimer(Adapter);
    }
    if (HeldIrql != NULL)
        KeAcquireSpinLock(&Adapter->SendLock, HeldIrql);
    return;

GiveUp:
    // Reported as sent: the packet is dropped and the buffer stays as it was.
    AGG_PutBackAndComplete(Adapter, buffer, Entry, NDIS_STATUS_SUCCESS);
    if (HeldIrql != NULL)
        KeAcquireSpinLock(&Adapter->SendLock, HeldIrql);
}

} // namespace

// The write finished: the buffer is free again. PASSIVE_LEVEL (completion thread); takes the send
// lock.
NTSTATUS MPUSB_AggregateWriteComplete(_In_opt_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    AggregationBuffer* buffer = static_cast<AggregationBuffer*>(Context);
    MiniportAdapter* adapter = buffer->Adapter;
    if (!NT_SUCCESS(Irp->IoStatus.Status))
        AGG_TRACE(adapter, TRACE_LEVEL_WARNING, "aggregate %u (%u packets) lost: write status 0x%08x", buffer->Index,
                  (ULONG)buffer->PacketCount, (ULONG)Irp->IoStatus.Status);

    KIRQL irql;
    KeAcquireSpinLock(&adapter->SendLock, &irql);
    BOOLEAN carried = buffer->PacketCount > 0;
    AGG_ResetBuffer(adapter, buffer);
    InsertTailList(&adapter->AggregationList, &buffer->Link);
    if (adapter->AggregateWritesInFlight > 0)
        WriteNoFence(&adapter->AggregateWritesInFlight, adapter->AggregateWritesInFlight - 1);
    BOOLEAN qos = adapter->QosHeaderGranted != 0;
    KeReleaseSpinLock(&adapter->SendLock, irql);

    if (qos && carried)
        MPMAIN_KickPump(adapter);
    AGG_WakeSender(adapter);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

namespace
{

// MPUSB_StartFlushTimer past its look at the armed flag, which found it clear. Out of line, so
// that the look, made once per packet, is inlined into the adders. Up to DISPATCH_LEVEL; takes the
// send lock briefly.
DECLSPEC_NOINLINE void AGG_ArmFlushTimer(_Inout_ MiniportAdapter* Adapter)
{
    if (!AGG_SetFlushArmed(Adapter, 1))
        return;
    if (!NT_SUCCESS(IoAcquireRemoveLock(Adapter->RemoveLockPointer, &Adapter->FlushTimer)))
    {
        AGG_SetFlushArmed(Adapter, 0);
        return;
    }
    InterlockedIncrement(&Adapter->TimerReferences);
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)Adapter->VTDriverTransmitTimer * kMsTo100ns;
    KeSetTimer(&Adapter->FlushTimer, due, &Adapter->FlushDpc);
}

} // namespace

// Arms the flush timer. Up to DISPATCH_LEVEL; takes the send lock briefly.
void MPUSB_StartFlushTimer(_Inout_ MiniportAdapter* Adapter)
{
    // The DPC clears the armed flag before it signals the worker, so a packet added while the flag
    // is still set (even seen stale here) is covered by the flush that the pending expiry brings.
    if (*(volatile UCHAR*)&Adapter->FlushTimerArmed != 0)
        return;
    AGG_ArmFlushTimer(Adapter);
}

// Cancels a pending flush timer. Up to DISPATCH_LEVEL; takes the send lock briefly.
void MPUSB_CancelFlushTimer(_Inout_ MiniportAdapter* Adapter)
{
    if (!KeCancelTimer(&Adapter->FlushTimer))
        return; // idle, or its DPC runs or ran and gives back what it held
    KeInitializeTimer(&Adapter->FlushTimer);
    AGG_SetFlushArmed(Adapter, 0);
    InterlockedDecrement(&Adapter->TimerReferences);
    IoReleaseRemoveLock(Adapter->RemoveLockPointer, &Adapter->FlushTimer);
}

// Flush timer expiry. DISPATCH_LEVEL; takes the send lock briefly.
void MPUSB_FlushTimerDpc(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext, _In_opt_ PVOID SystemArgument1,
                         _In_opt_ PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(DeferredContext);
    AGG_SetFlushArmed(adapter, 0);
    KeSetEvent(&adapter->WorkerEvents[MpWorkerTxFlush], IO_NO_INCREMENT, FALSE);
    InterlockedDecrement(&adapter->TimerReferences);
    // Last: the adapter may go once the reference is back.
    IoReleaseRemoveLock(adapter->RemoveLockPointer, &adapter->FlushTimer);
}

// Halt's drain. PASSIVE_LEVEL; takes the send lock.
void MPUSB_FlushAllSends(_Inout_ MiniportAdapter* Adapter, _In_ BOOLEAN Free)
{
    KIRQL irql;
    for (;;)
    {
        KeAcquireSpinLock(&Adapter->SendLock, &irql);
        LONG inFlight = Adapter->AggregateWritesInFlight;
        KeReleaseSpinLock(&Adapter->SendLock, irql);
        if (inFlight == 0)
            break;
        MPMAIN_Sleep(kHaltWritePoll);
    }

    LIST_ENTRY freed;
    LIST_ENTRY leftover;
    InitializeListHead(&freed);
    InitializeListHead(&leftover);
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    if (Free)
    {
        while (!IsListEmpty(&Adapter->AggregationList))
            InsertTailList(&freed, RemoveHeadList(&Adapter->AggregationList));
        Adapter->AggregationPoolCreated = kPoolNone;
    }
    else
    {
        for (PLIST_ENTRY link = Adapter->AggregationList.Flink; link != &Adapter->AggregationList; link = link->Flink)
            AGG_ResetBuffer(Adapter, CONTAINING_RECORD(link, AggregationBuffer, Link));
    }
    while (!IsListEmpty(&Adapter->PendingSendList))
        InsertTailList(&leftover, RemoveHeadList(&Adapter->PendingSendList));
    KeReleaseSpinLock(&Adapter->SendLock, irql);

    AGG_FreeSlots(&freed);
    while (!IsListEmpty(&leftover))
        AGG_CompleteEntry(CONTAINING_RECORD(RemoveHeadList(&leftover), SendEntry, Link), NDIS_STATUS_SUCCESS);
    MPUSB_FlushSendCompletions(Adapter);
}

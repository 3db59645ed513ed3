// Read threads and downlink deframing: the L2 thread keeps the ring's bulk-IN transfers in flight,
// the L1 thread hands filled slots to read requests, whole or one packet at a time after undoing
// the RMUX, TLP or NTB16 framing; RMUX packets go to the read queue of the mux instance their mux
// id names. The modem is outside input: every header, pair and length is checked against the
// received bytes before it is used, and a block that fails a check is dropped and counted.
#include <ndis.h>

#include "../../common/vtcommon.h"
#include "usbdev.h"
#include "usbtrace.h"

namespace {


#define AGG_TRACE(Extension, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileAgg, kVtTraceRxData, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kAggRmuxHeaderSize = 4;
constexpr ULONG kAggRmuxMinimumFrame = 5;      // fewer bytes left cannot hold a frame
constexpr UCHAR kAggRmuxCommandBit = 0x80;
constexpr UCHAR kAggRmuxPadMask = 0x3F;
constexpr ULONG kAggRmuxPaddingWrap = 0xFF;
constexpr ULONG kAggTlpHeaderSize = 2;
constexpr USHORT kAggTlpLengthMask = 0x7FF;
constexpr ULONG kAggNth16Size = 12;             // signature, header length, sequence, block length, NDP index
constexpr ULONG kAggNth16BlockLength = 8;
constexpr ULONG kAggNth16NdpIndex = 10;
constexpr ULONG kAggNdp16HeaderSize = 8;        // signature, length, next NDP index
constexpr ULONG kAggNdp16NextIndex = 6;
constexpr ULONG kAggNdp16PairSize = 4;
constexpr ULONG kAggLargestRefusable = 1513;    // a larger aggregated packet than the request is skipped
constexpr ULONG kAggSmallTransferDump = 20;
constexpr ULONG kAggDumpBytes = 128;
constexpr ULONG kAggImmediateFailureLimit = 4;
constexpr ULONG kAggTargetWaitLimit = 100;      // 1-ms waits for an RMUX target before its frame is dropped
constexpr LONGLONG kAggOneMillisecond = -10000; // relative, 100-ns units
constexpr LONGLONG kAggPipeResetPause = 5 * kAggOneMillisecond;
constexpr ULONG kAggMinimumPriority = 10;
constexpr LONGLONG kAggPurgePollStep = 100 * kAggOneMillisecond;

inline USHORT AGG_Le16(_In_reads_bytes_(2) const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }
inline USHORT AGG_Be16(_In_reads_bytes_(2) const UCHAR* p) { return (USHORT)((p[0] << 8) | p[1]); }

inline void AGG_SetUnit(_Out_ UsbDownlinkUnit* Unit, _In_ ULONG Kind)
{
    RtlZeroMemory(Unit, sizeof(*Unit));
    Unit->Kind = Kind;
}

inline ULONG AGG_HeaderRoom(_In_ const TransportDeviceExtension* ext) { return ext->IpMode ? kUsbIpModeHeaderSize : 0; }

inline ReadRingSlot* AGG_CurrentSlot(_In_ TransportDeviceExtension* ext) { return &ext->Ring[ReadNoFence(&ext->L1Index)]; }

inline ULONG AGG_SlotLength(_In_ const TransportDeviceExtension* ext, _In_ const ReadRingSlot* slot)
{
    // The stack never reports more than it was asked for; the bound keeps a parser inside the buffer anyway.
    return slot->Length <= ext->TransferSize ? slot->Length : ext->TransferSize;
}

// The slot state publishes the slot's other fields: the reader acquires what the setter released.
inline ULONG AGG_SlotState(_In_ const ReadRingSlot* slot)
{
    return (ULONG)ReadAcquire((volatile const LONG*)&slot->State);
}

inline void AGG_SetSlotState(_Inout_ ReadRingSlot* slot, _In_ ULONG State)
{
    InterlockedExchange((volatile LONG*)&slot->State, (LONG)State);
}

void AGG_ResetSlot(_Inout_ ReadRingSlot* slot)
{
    slot->Status = STATUS_PENDING;
    slot->Length = 0;
    slot->Filled = 0;
    slot->Cursor = slot->Buffer;
    slot->NextNdp = NULL;
    AGG_SetSlotState(slot, UsbSlotFree);
}

// Error accounting of the request side, as for whole transfers. Read lock held.
void AGG_CountTransferStatus(_Inout_ TransportDeviceExtension* ext, _In_ NTSTATUS Status)
{
    if (NT_SUCCESS(Status) || Status == STATUS_CANCELLED)
    {
        ext->ReadErrorCount = 0;
        return;
    }
    if (++ext->ReadErrorCount > ext->RetriesOnError && !ext->ErrorTolerance)
    {
        USBMAIN_ChangeDeviceState(ext, 0, kUsbStateStarted);
        ext->ReadErrorCount = ext->RetriesOnError;
        AGG_TRACE(ext, TRACE_LEVEL_ERROR, "downlink: %u failed transfers in a row, device no longer started",
                  ext->RetriesOnError);
    }
}

// The buffer and capacity of a read request; NULL when its MDL cannot be mapped.
PUCHAR AGG_RequestBuffer(_In_ PIRP Irp, _Out_ PULONG Capacity)
{
    if (Irp->MdlAddress != NULL)
    {
        *Capacity = MmGetMdlByteCount(Irp->MdlAddress);
        return (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority | g_Mp.MdlMappingFlag);
    }
    *Capacity = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    return (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
}

// Asks at once for every line the claim and completion of a just-queued request will write, which
// the poster's processor holds: the request's header lines (whose cancel routine the claim
// exchanges), its current stack location and the start of its buffer, and the completion list's
// head. They then travel together rather than one after another while the read lock is held, which
// the posting thread is waiting for. Only hints: a prefetch never faults. That queue's read lock
// held (the request is queued, so its fields may be read).
void AGG_PrefetchClaim(_In_ TransportDeviceExtension* queueExt, _In_ PIRP Irp)
{
    UsbPrefetchIrp(Irp);
    PrefetchForWrite(&queueExt->ReadCompletionList);
    PrefetchForWrite(Irp->Tail.Overlay.CurrentStackLocation);
    if (Irp->MdlAddress == NULL)
        PrefetchForWrite(Irp->AssociatedIrp.SystemBuffer);
}

// Claims the oldest request of a read queue that no cancellation has claimed: its cancel routine is
// cleared and it stays queued until completed or given back. That queue's read lock held.
PIRP AGG_ClaimRequest(_Inout_ TransportDeviceExtension* queueExt)
{
    for (PLIST_ENTRY e = queueExt->ReadQueue.Flink; e != &queueExt->ReadQueue; e = e->Flink)
    {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        AGG_PrefetchClaim(queueExt, irp);
        if (IoSetCancelRoutine(irp, NULL) != NULL)
            return irp;
    }
    return NULL;
}

// Completes a claimed request through the read completion list of the instance it was queued on.
// That instance's read lock held.
void AGG_CompleteRequest(_Inout_ TransportDeviceExtension* queueExt, _Inout_ PIRP Irp, _In_ NTSTATUS Status,
                         _In_ ULONG_PTR Information)
{
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Status == STATUS_CANCELLED ? 0 : Information;
    InsertTailList(&queueExt->ReadCompletionList, &Irp->Tail.Overlay.ListEntry);
    USBAGG_SetReadEvent(queueExt, UsbL1SetReadList);
}

// Gives a claimed request back to its queue; one cancelled meanwhile is completed as cancelled.
// That queue's read lock held.
void AGG_ReturnRequest(_Inout_ TransportDeviceExtension* queueExt, _Inout_ PIRP Irp)
{
    IoSetCancelRoutine(Irp, USBRD_ReadCancelRoutine);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL)
        AGG_CompleteRequest(queueExt, Irp, STATUS_CANCELLED, 0);
}

// The instance whose adapter has the mux id, on this instance's physical device and base interface.
// The AdapterList lock held (it keeps the instance listed while it is used).
TransportDeviceExtension* AGG_FindMuxTarget(_In_ TransportDeviceExtension* ext, _In_ UCHAR MuxId)
{
    for (PLIST_ENTRY e = g_Mp.AdapterList.Flink; e != &g_Mp.AdapterList; e = e->Flink)
    {
        MiniportAdapter* adapter = CONTAINING_RECORD(e, MiniportAdapter, AdapterListLink);
        if (adapter->TransportDevice == NULL || (UCHAR)adapter->VTMPMuxId != MuxId)
            continue;
        TransportDeviceExtension* target = UsbExtension(adapter->TransportDevice);
        if (target->Mux.BaseInterface == ext->Mux.BaseInterface && target->Mux.DeviceKey == ext->Mux.DeviceKey)
            return target;
    }
    return NULL;
}

inline BOOLEAN AGG_RoutesByMuxId(_In_ const TransportDeviceExtension* ext)
{
    return (BOOLEAN)(ext->DownlinkRmux && ext->Mux.MuxFlag == 1);
}

// Drops what is left of the slot at the L1 index because its framing is broken.
void AGG_DropMalformed(_Inout_ TransportDeviceExtension* ext, _In_z_ PCSTR What, _In_ ULONG Offset, _In_ ULONG Length)
{
    ++ext->DlMalformedDrops;
    AGG_TRACE(ext, TRACE_LEVEL_WARNING, "discard downlink transfer: %s at offset %u of %u bytes", What, Offset, Length);
    USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "malformed");
}

// Moves the cursor of the slot at the L1 index; releases the slot at its end, else has the L1
// thread come back for the next packet.
void AGG_Advance(_Inout_ TransportDeviceExtension* ext, _Inout_ ReadRingSlot* slot, _In_ ULONG Next, _In_ ULONG Length)
{
    if (Next >= Length)
    {
        USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "end");
        return;
    }
    slot->Cursor = slot->Buffer + Next;
    USBAGG_SetReadEvent(ext, UsbL1SetSlotFilled);
}

// TRUE when the NTB16 walk at Cursor has nothing more: a zero pair and no further NDP16.
BOOLEAN AGG_NtbExhausted(_In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length, _In_ const UsbNtbCursor* Cursor)
{
    if (Cursor->NextNdp != 0 || Cursor->Pair > Length || Length - Cursor->Pair < kAggNdp16PairSize)
        return FALSE;
    return (BOOLEAN)(AGG_Le16(Buffer + Cursor->Pair) == 0 && AGG_Le16(Buffer + Cursor->Pair + 2) == 0);
}

// Enters the NDP16 at Ndp: FALSE when its header or first pair lies outside the block or the chain is
// longer than the block can hold (a chain pointing back at itself).
BOOLEAN AGG_EnterNdp(_In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length, _In_ ULONG Ndp,
                     _Inout_ UsbNtbCursor* Cursor)
{
    if (Ndp < kAggNth16Size || Ndp > Length || Length - Ndp < kAggNdp16HeaderSize + kAggNdp16PairSize)
        return FALSE;
    if (++Cursor->NdpCount > Length / (kAggNdp16HeaderSize + kAggNdp16PairSize))
        return FALSE;
    Cursor->NextNdp = AGG_Le16(Buffer + Ndp + kAggNdp16NextIndex);
    Cursor->Pair = Ndp + kAggNdp16HeaderSize;
    return TRUE;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Deframers

// Reads the RMUX frame at Offset. Any IRQL; reads only Buffer[0, Length).
void USBAGG_ParseRmuxFrame(_In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length, _In_ ULONG Offset,
                           _In_ ULONG MinPadding, _Out_ UsbDownlinkUnit* Unit)
{
    if (Offset >= Length)
        return AGG_SetUnit(Unit, UsbDownlinkEnd);
    const ULONG remaining = Length - Offset;
    if (remaining < kAggRmuxMinimumFrame)
        return AGG_SetUnit(Unit, UsbDownlinkMalformed);
    const UCHAR* header = Buffer + Offset;
    const ULONG frameLength = AGG_Be16(header + 2);
    ULONG padding = header[0] & kAggRmuxPadMask;
    if (MinPadding > 0)
        padding = (padding + MinPadding) & kAggRmuxPaddingWrap; // taken modulo 256
    // A frame must lie inside the received bytes and carry at least its padding.
    if (frameLength == 0 || padding > frameLength || frameLength > remaining - kAggRmuxHeaderSize)
        return AGG_SetUnit(Unit, UsbDownlinkMalformed);
    const ULONG payload = frameLength - padding;
    const BOOLEAN command = (BOOLEAN)((header[0] & kAggRmuxCommandBit) != 0);
    AGG_SetUnit(Unit, command ? UsbDownlinkCommand : (payload == 0 ? UsbDownlinkSkip : UsbDownlinkPacket));
    Unit->Offset = Offset + kAggRmuxHeaderSize;
    Unit->Length = frameLength;
    Unit->Payload = payload;
    Unit->Next = Offset + kAggRmuxHeaderSize + frameLength;
    Unit->MuxId = header[1];
}

// Reads the TLP header at Offset. Any IRQL; reads only Buffer[0, Length).
void USBAGG_ParseTlpHeader(_In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length, _In_ ULONG Offset,
                           _Out_ UsbDownlinkUnit* Unit)
{
    if (Offset >= Length)
        return AGG_SetUnit(Unit, UsbDownlinkEnd);
    const ULONG remaining = Length - Offset;
    if (remaining <= kAggTlpHeaderSize)
    {
        AGG_SetUnit(Unit, UsbDownlinkTlpHeaderCut);
        Unit->Offset = Offset;
        Unit->Payload = remaining;
        return;
    }
    const ULONG packet = AGG_Le16(Buffer + Offset) & kAggTlpLengthMask;
    // A zero length would make the rest of the transfer one packet; it cannot be told from noise.
    if (packet == 0)
        return AGG_SetUnit(Unit, UsbDownlinkMalformed);
    const ULONG start = Offset + kAggTlpHeaderSize;
    AGG_SetUnit(Unit, packet > Length - start ? UsbDownlinkTlpCut : UsbDownlinkPacket);
    Unit->Offset = start;
    Unit->Length = packet;
    Unit->Payload = packet;
    Unit->Next = start + packet;
}

// Checks the NTH16 of a block of Length bytes and enters its first NDP16. Any IRQL.
BOOLEAN USBAGG_BeginNtbBlock(_In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length,
                             _Out_ UsbNtbCursor* Cursor)
{
    RtlZeroMemory(Cursor, sizeof(*Cursor));
    if (Length < kAggNth16Size || AGG_Le16(Buffer + kAggNth16BlockLength) != Length)
        return FALSE;
    return AGG_EnterNdp(Buffer, Length, AGG_Le16(Buffer + kAggNth16NdpIndex), Cursor);
}

// The next datagram of an NTB16 walk; zero pairs move on along the NDP16 chain. Any IRQL.
void USBAGG_NextNtbDatagram(_In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length,
                            _Inout_ UsbNtbCursor* Cursor, _Out_ UsbDownlinkUnit* Unit)
{
    for (;;)
    {
        if (Cursor->Pair > Length || Length - Cursor->Pair < kAggNdp16PairSize)
            return AGG_SetUnit(Unit, UsbDownlinkMalformed);
        const ULONG index = AGG_Le16(Buffer + Cursor->Pair);
        const ULONG length = AGG_Le16(Buffer + Cursor->Pair + 2);
        if (index == 0 && length == 0)
        {
            if (Cursor->NextNdp == 0)
                return AGG_SetUnit(Unit, UsbDownlinkEnd);
            if (!AGG_EnterNdp(Buffer, Length, Cursor->NextNdp, Cursor))
                return AGG_SetUnit(Unit, UsbDownlinkMalformed);
            continue;
        }
        if (length == 0 || index > Length || length > Length - index)
            return AGG_SetUnit(Unit, UsbDownlinkMalformed);
        Cursor->Pair += kAggNdp16PairSize;
        AGG_SetUnit(Unit, UsbDownlinkPacket);
        Unit->Offset = index;
        Unit->Length = length;
        Unit->Payload = length;
        Unit->Next = Cursor->Pair;
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Ring

// Initialises the read threads' events, ring lock and lists of a new extension. PASSIVE_LEVEL.
void USBAGG_InitReadObjects(_Inout_ TransportDeviceExtension* Extension)
{
    TransportDeviceExtension* ext = Extension;
    KeInitializeSpinLock(&ext->RingLock);
    InitializeListHead(&ext->RingPendingList);
    InitializeListHead(&ext->RingCompletedList);
    KeInitializeEvent(&ext->L2StartedEvent, SynchronizationEvent, FALSE);
    PKEVENT l1[kUsbL1WaitSlots] = {&ext->L1PrivateEvent,    &ext->L1StopEvent, &ext->L1ReadQueuedEvent,
                                   &ext->L1SlotFilledEvent, &ext->L1NeverEvent, &ext->ReadPurgeEvent,
                                   &ext->L1PauseEvent,      &ext->L1ResumeEvent};
    PKEVENT l2[kUsbL2WaitSlots] = {&ext->L2PrivateEvent, &ext->L2StopEvent,   &ext->L2KickEvent,
                                   &ext->L2TransferDoneEvent, &ext->L2PauseEvent, &ext->L2ResumeEvent,
                                   &ext->L2CompletedListEvent};
    for (ULONG i = 0; i < kUsbL1WaitSlots; ++i)
    {
        KeInitializeEvent(l1[i], NotificationEvent, FALSE);
        ext->L1WaitArray[i] = l1[i];
    }
    for (ULONG i = 0; i < kUsbL2WaitSlots; ++i)
    {
        KeInitializeEvent(l2[i], NotificationEvent, FALSE);
        ext->L2WaitArray[i] = l2[i];
    }
    PKEVENT others[] = {&ext->L1ExitedEvent,     &ext->L2ExitedEvent,   &ext->ReadPauseAckEvent,
                        &ext->ReadResumeAckEvent, &ext->L2PauseAckEvent, &ext->L2ResumeAckEvent};
    for (PKEVENT event : others)
        KeInitializeEvent(event, NotificationEvent, FALSE);
}

// Puts both ring indexes at 0 and every slot back to empty. PASSIVE_LEVEL, with no transfer in
// flight (the L2 thread has ended or acknowledged a pause).
void USBAGG_InitReadRing(_Inout_ TransportDeviceExtension* Extension)
{
    InterlockedExchange(&Extension->L1Index, 0);
    WriteNoFence(&Extension->SubmitIndex, 0);
    KIRQL irql;
    KeAcquireSpinLock(&Extension->RingLock, &irql);
    InitializeListHead(&Extension->RingCompletedList);
    KeClearEvent(&Extension->L2CompletedListEvent);
    KeReleaseSpinLock(&Extension->RingLock, irql);
    for (ULONG i = 0; i < Extension->RingCount && Extension->Ring != NULL; ++i)
    {
        ReadRingSlot* slot = &Extension->Ring[i];
        AGG_ResetSlot(slot);
        slot->Owner = Extension;
        if (slot->Irp != NULL)
            IoReuseIrp(slot->Irp, STATUS_SUCCESS);
    }
}

// Forgets carried TLP bytes. A carried part is worthless once the transfers around it are gone, so
// the state goes back to "at a header" with the counts. Read lock held, or no L1 parsing under way.
void USBAGG_ResetDeaggState(_Inout_ TransportDeviceExtension* Extension)
{
    Extension->HeldBytes = 0;
    Extension->NeededBytes = 0;
    Extension->DeaggState = UsbDeaggAtHeader;
}

// Releases the slot at Index when it is the one at the L1 index; kicks the L2 thread when that
// slot is the next it submits. L1 thread (read lock may be held).
void USBAGG_ReleaseL1Slot(_Inout_ TransportDeviceExtension* Extension, _In_ LONG Index, _In_z_ PCSTR CallerTag)
{
    UNREFERENCED_PARAMETER(CallerTag);
    if (Extension->Ring == NULL || Index != ReadNoFence(&Extension->L1Index))
        return;
    AGG_ResetSlot(&Extension->Ring[Index]);
    InterlockedExchange(&Extension->L1Index, (LONG)(((ULONG)Index + 1) % Extension->RingCount));
    if (Index == ReadNoFence(&Extension->SubmitIndex))
        USBAGG_SetReadEvent(Extension, UsbL1SetL2Kick);
}

// Sets one of the events of the read side at once, or, while the L1 thread parses under the read
// lock, once that lock is released: a set takes the machine's dispatcher lock, and the other
// users of the read lock (new reads, the completion drain) should not spin behind it. The caller
// holds the read lock when the L1 thread may be parsing. Any IRQL up to DISPATCH_LEVEL.
void USBAGG_SetReadEvent(_Inout_ TransportDeviceExtension* Extension, _In_ UCHAR Which)
{
    if (Extension->L1DeferSets)
    {
        Extension->L1PendingSets |= Which;
        return;
    }
    if (Which & UsbL1SetReadList)
        KeSetEvent(&Extension->ReadListEvent, IO_NO_INCREMENT, FALSE);
    if (Which & UsbL1SetSlotFilled)
        KeSetEvent(&Extension->L1SlotFilledEvent, IO_NO_INCREMENT, FALSE);
    if (Which & UsbL1SetL2Kick)
        KeSetEvent(&Extension->L2KickEvent, IO_NO_INCREMENT, FALSE);
}

// The oldest slot whose transfer is with the USB stack, or NULL. Takes the ring lock.
ReadRingSlot* USBAGG_FirstPendingL2(_Inout_ TransportDeviceExtension* Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->RingLock, &irql);
    ReadRingSlot* slot = IsListEmpty(&Extension->RingPendingList)
                             ? NULL
                             : CONTAINING_RECORD(Extension->RingPendingList.Flink, ReadRingSlot, PendingLink);
    KeReleaseSpinLock(&Extension->RingLock, irql);
    return slot;
}

// Copies one packet into a request buffer, behind the emulated Ethernet header in IP mode.
// Any IRQL (read lock held). Outside IP mode the caller has checked the capacity.
NTSTATUS USBAGG_CopyPacketToIrp(_In_ TransportDeviceExtension* Extension,
                                _Out_writes_bytes_(Capacity) PUCHAR RequestBuffer, _In_ ULONG Capacity,
                                _In_reads_bytes_(Length) const UCHAR* Packet, _In_ ULONG Length)
{
    PUCHAR at = RequestBuffer;
    if (Extension->IpMode)
    {
        if (Capacity < kUsbIpModeHeaderSize || Length > Capacity - kUsbIpModeHeaderSize)
            return STATUS_BUFFER_TOO_SMALL;
        RtlCopyMemory(at, Extension->IpModeHeader, kUsbIpModeHeaderSize);
        at += kUsbIpModeHeaderSize;
    }
    RtlCopyMemory(at, Packet, Length);
    if (Extension->IpMode && Length > 0)
        USBUTL_FixIpv6EtherType(RequestBuffer);
    USBUTL_HexDump(Packet, Length, kAggDumpBytes, "RECEIVED PACKET", Extension, kVtTraceRxData, TRACE_LEVEL_VERBOSE);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Deaggregation

namespace {

// The request a packet goes to, with the instance whose queue holds it.
struct AggTarget {
    TransportDeviceExtension* Queue; // instance whose read queue (and completion list) is used
    PIRP Irp;                        // claimed request, or NULL
    BOOLEAN OtherLock;               // Queue's read lock was taken here
};

void AGG_DoneTarget(_Inout_ AggTarget* target)
{
    if (target->Irp != NULL)
        AGG_ReturnRequest(target->Queue, target->Irp);
    target->Irp = NULL;
}

void AGG_UnlockTarget(_Inout_ AggTarget* target)
{
    if (target->OtherLock)
        KeReleaseSpinLockFromDpcLevel(&target->Queue->ReadLock);
    target->OtherLock = FALSE;
}

NTSTATUS AGG_Complete(_Inout_ AggTarget* target, _In_ NTSTATUS Status, _In_ ULONG_PTR Information)
{
    AGG_CompleteRequest(target->Queue, target->Irp, Status, Information);
    target->Irp = NULL;
    return Status;
}

// Delivers the carried head of a cut TLP packet and the rest from the start of this transfer.
NTSTATUS AGG_DeliverCarried(_Inout_ TransportDeviceExtension* ext, _Inout_ ReadRingSlot* slot, _In_ ULONG Length,
                            _Inout_ AggTarget* target)
{
    const NTSTATUS transfer = slot->Status; // the slot may be released below
    const ULONG held = ext->HeldBytes;
    const ULONG needed = ext->NeededBytes;
    if (Length < needed)
    {
        // The rest did not come: drop the head, this transfer and what follows up to a short one.
        ++ext->DlMalformedDrops;
        USBAGG_ResetDeaggState(ext);
        ext->DeaggState = UsbDeaggSkipping;
        AGG_DoneTarget(target);
        USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "tlp rest missing");
        return transfer;
    }
    ULONG capacity;
    PUCHAR buffer = AGG_RequestBuffer(target->Irp, &capacity);
    if (buffer == NULL)
        return AGG_Complete(target, STATUS_NO_MEMORY, 0);
    const ULONG room = AGG_HeaderRoom(ext);
    if (capacity < room || held + needed > capacity - room)
        return AGG_Complete(target, STATUS_BUFFER_TOO_SMALL, 0); // the carried packet waits for a larger request
    RtlCopyMemory(buffer + room, ext->DeaggregationBuffer, held);
    RtlCopyMemory(buffer + room + held, slot->Buffer, needed);
    if (room != 0)
    {
        RtlCopyMemory(buffer, ext->IpModeHeader, room);
        USBUTL_FixIpv6EtherType(buffer);
    }
    USBAGG_ResetDeaggState(ext);
    AGG_Advance(ext, slot, needed, Length);
    return AGG_Complete(target, STATUS_SUCCESS, room + held + needed);
}

// Step for one packet of L bytes (payload n) at O, with the unit's kind telling whether a TLP packet
// runs past the end of the transfer.
NTSTATUS AGG_DeliverPacket(_Inout_ TransportDeviceExtension* ext, _Inout_ ReadRingSlot* slot, _In_ ULONG Length,
                           _In_ const UsbDownlinkUnit* unit, _Inout_ AggTarget* target)
{
    const NTSTATUS transfer = slot->Status; // the slot may be released below
    ULONG capacity;
    PUCHAR buffer = AGG_RequestBuffer(target->Irp, &capacity);
    if (buffer == NULL)
        return AGG_Complete(target, STATUS_NO_MEMORY, 0);
    const ULONG room = AGG_HeaderRoom(ext);
    const ULONG usable = capacity >= room ? capacity - room : 0;
    const BOOLEAN fits = (BOOLEAN)(unit->Length <= capacity && unit->Payload <= usable);
    const BOOLEAN full = (BOOLEAN)(Length == ext->TransferSize);

    if (unit->Kind == UsbDownlinkTlpCut)
    {
        if (fits)
        {
            const ULONG held = Length - unit->Offset; // below a TLP packet's 2047 bytes: fits the carry buffer
            RtlCopyMemory(ext->DeaggregationBuffer, slot->Buffer + unit->Offset, held);
            ext->HeldBytes = (USHORT)held;
            ext->NeededBytes = (USHORT)(unit->Length - held);
            ext->DeaggState = UsbDeaggTlpCut;
            AGG_DoneTarget(target);
            USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "tlp cut");
            return transfer;
        }
        if (unit->Length <= kAggLargestRefusable)
            return AGG_Complete(target, STATUS_BUFFER_TOO_SMALL, 0);
        ++ext->DlOversizeDrops;
        if (full)
            ext->DeaggState = UsbDeaggSkipping;
        AGG_DoneTarget(target);
        USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "tlp oversized");
        return transfer;
    }

    if (fits)
    {
        USBAGG_CopyPacketToIrp(ext, buffer, capacity, slot->Buffer + unit->Offset, unit->Payload);
        AGG_Advance(ext, slot, unit->Next, Length);
        return AGG_Complete(target, transfer, room + unit->Payload);
    }
    if (unit->Length <= kAggLargestRefusable)
        return AGG_Complete(target, STATUS_BUFFER_TOO_SMALL, 0); // the next request gets the same packet
    ++ext->DlOversizeDrops;
    AGG_TRACE(ext, TRACE_LEVEL_WARNING, "skip downlink packet of %u bytes: request holds %u", unit->Length, capacity);
    AGG_DoneTarget(target);
    if (full)
    {
        ext->DeaggState = UsbDeaggSkipping;
        USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "oversized");
    }
    else
    {
        AGG_Advance(ext, slot, unit->Next, Length);
    }
    return transfer;
}

// One step of an RMUX transfer at the cursor. Own read lock held, and the AdapterList lock when
// routing by mux id.
NTSTATUS AGG_DeaggregateRmux(_Inout_ TransportDeviceExtension* ext, _Inout_ ReadRingSlot* slot, _In_ ULONG Length,
                             _Inout_ AggTarget* target)
{
    const NTSTATUS transfer = slot->Status; // the slot may be released below
    const ULONG offset = (ULONG)(slot->Cursor - slot->Buffer);
    UsbDownlinkUnit unit;
    USBAGG_ParseRmuxFrame(slot->Buffer, Length, offset, ext->RmuxMinPadding, &unit);
    switch (unit.Kind)
    {
    case UsbDownlinkEnd:
        USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "rmux end");
        return transfer;
    case UsbDownlinkMalformed:
        AGG_DropMalformed(ext, "RMUX frame", offset, Length);
        return STATUS_UNSUCCESSFUL;
    case UsbDownlinkSkip:
        AGG_Advance(ext, slot, unit.Next, Length);
        return transfer;
    default:
        break;
    }
    TransportDeviceExtension* instance = AGG_RoutesByMuxId(ext) ? AGG_FindMuxTarget(ext, unit.MuxId) : ext;
    if (unit.Kind == UsbDownlinkCommand)
    {
        // The handler sends a reply and takes the AdapterList lock: it runs once the locks are given back.
        if (unit.Payload <= kUsbRmuxCommandCopy)
        {
            RtlCopyMemory(ext->RmuxCommand, slot->Buffer + unit.Offset, unit.Payload);
            ext->RmuxCommandLength = unit.Payload;
            ext->RmuxCommandTarget = instance != NULL ? instance : ext;
        }
        else
        {
            AGG_TRACE(ext, TRACE_LEVEL_WARNING, "discard RMUX command of %u bytes", unit.Payload);
        }
        AGG_Advance(ext, slot, unit.Next, Length);
        return transfer;
    }
    if (instance == NULL)
    {
        ++ext->DlUnknownMuxDrops;
        ext->DlUnknownMuxBytes += Length - offset;
        AGG_TRACE(ext, TRACE_LEVEL_WARNING, "discard downlink: no instance has mux id 0x%02X (%u bytes)", unit.MuxId,
                  Length - offset);
        USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "unknown mux id");
        return STATUS_UNSUCCESSFUL;
    }
    target->Queue = instance;
    if (instance != ext)
    {
        KeAcquireSpinLockAtDpcLevel(&instance->ReadLock);
        target->OtherLock = TRUE;
    }
    target->Irp = AGG_ClaimRequest(instance);
    if (target->Irp == NULL)
        return kUsbAggTargetNotReading;
    return AGG_DeliverPacket(ext, slot, Length, &unit, target);
}

// One step of a TLP transfer in the current deaggregation state. Own read lock held.
NTSTATUS AGG_DeaggregateTlp(_Inout_ TransportDeviceExtension* ext, _Inout_ ReadRingSlot* slot, _In_ ULONG Length,
                            _Inout_ AggTarget* target)
{
    const NTSTATUS transfer = slot->Status; // the slot may be released below
    const ULONG offset = (ULONG)(slot->Cursor - slot->Buffer);
    UsbDownlinkUnit unit;
    switch (ext->DeaggState)
    {
    case UsbDeaggTlpCut:
        return AGG_DeliverCarried(ext, slot, Length, target);
    case UsbDeaggTlpHalfHeader:
        ext->DeaggregationBuffer[1] = slot->Buffer[offset];
        ext->HeldBytes = kAggTlpHeaderSize;
        ext->NeededBytes = 0;
        ext->DeaggState = UsbDeaggTlpHeader;
        AGG_DoneTarget(target);
        AGG_Advance(ext, slot, offset + 1, Length);
        return transfer;
    case UsbDeaggTlpHeader:
    {
        const ULONG packet = AGG_Le16(ext->DeaggregationBuffer) & kAggTlpLengthMask;
        USBAGG_ResetDeaggState(ext);
        if (packet == 0)
        {
            AGG_DoneTarget(target);
            AGG_DropMalformed(ext, "TLP header of length 0", offset, Length);
            return STATUS_UNSUCCESSFUL;
        }
        AGG_SetUnit(&unit, packet > Length - offset ? UsbDownlinkTlpCut : UsbDownlinkPacket);
        unit.Offset = offset;
        unit.Length = unit.Payload = packet;
        unit.Next = offset + packet;
        const NTSTATUS status = AGG_DeliverPacket(ext, slot, Length, &unit, target);
        if (status == STATUS_BUFFER_TOO_SMALL)
        {
            // Refused to a small request: the carried header waits for the next one.
            ext->DeaggState = UsbDeaggTlpHeader;
            ext->HeldBytes = kAggTlpHeaderSize;
        }
        return status;
    }
    default:
        break;
    }
    USBAGG_ParseTlpHeader(slot->Buffer, Length, offset, &unit);
    switch (unit.Kind)
    {
    case UsbDownlinkEnd:
        AGG_DoneTarget(target);
        USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "tlp end");
        return transfer;
    case UsbDownlinkMalformed:
        AGG_DoneTarget(target);
        AGG_DropMalformed(ext, "TLP header of length 0", offset, Length);
        return STATUS_UNSUCCESSFUL;
    case UsbDownlinkTlpHeaderCut:
        RtlCopyMemory(ext->DeaggregationBuffer, slot->Buffer + unit.Offset, unit.Payload);
        ext->HeldBytes = (USHORT)unit.Payload;
        ext->NeededBytes = (USHORT)(kAggTlpHeaderSize - unit.Payload);
        ext->DeaggState = unit.Payload == kAggTlpHeaderSize ? UsbDeaggTlpHeader : UsbDeaggTlpHalfHeader;
        AGG_DoneTarget(target);
        USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "tlp header cut");
        return transfer;
    default:
        return AGG_DeliverPacket(ext, slot, Length, &unit, target);
    }
}

// One datagram of an NTB16 transfer. Own read lock held.
NTSTATUS AGG_DeaggregateNtb(_Inout_ TransportDeviceExtension* ext, _Inout_ ReadRingSlot* slot, _In_ ULONG Length,
                            _Inout_ AggTarget* target)
{
    const NTSTATUS transfer = slot->Status; // the slot may be released below
    UsbNtbCursor cursor;
    if (slot->Cursor == slot->Buffer)
    {
        if (!USBAGG_BeginNtbBlock(slot->Buffer, Length, &cursor))
        {
            AGG_DoneTarget(target);
            AGG_DropMalformed(ext, "NTB16 header", 0, Length);
            return STATUS_UNSUCCESSFUL;
        }
    }
    else
    {
        cursor.Pair = (ULONG)(slot->Cursor - slot->Buffer);
        cursor.NextNdp = slot->NextNdp != NULL ? (ULONG)(slot->NextNdp - slot->Buffer) : 0;
        cursor.NdpCount = ext->NtbNdpCount;
    }
    UsbDownlinkUnit unit;
    USBAGG_NextNtbDatagram(slot->Buffer, Length, &cursor, &unit);
    // The cursor stays on this datagram's pair until the datagram is taken, so a request that is
    // too small leaves it for the next one.
    slot->Cursor = slot->Buffer + (unit.Kind == UsbDownlinkPacket ? cursor.Pair - kAggNdp16PairSize : cursor.Pair);
    slot->NextNdp = cursor.NextNdp != 0 ? slot->Buffer + cursor.NextNdp : NULL;
    ext->NtbNdpCount = cursor.NdpCount;
    if (unit.Kind == UsbDownlinkEnd)
    {
        AGG_DoneTarget(target);
        USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "ntb end");
        return transfer;
    }
    if (unit.Kind == UsbDownlinkMalformed)
    {
        AGG_DoneTarget(target);
        AGG_DropMalformed(ext, "NTB16 pointer table", cursor.Pair, Length);
        return STATUS_UNSUCCESSFUL;
    }
    if (AGG_NtbExhausted(slot->Buffer, Length, &cursor))
        unit.Next = Length; // the last datagram: the slot goes with it
    else
        unit.Next = cursor.Pair;
    return AGG_DeliverPacket(ext, slot, Length, &unit, target);
}

} // namespace

// Takes the next packet of the slot at the L1 index into a read request. Own read lock held (and the
// AdapterList lock before it when RMUX routes by mux id). Returns the status the request got, the
// transfer status when none was completed, STATUS_UNSUCCESSFUL without a request, or
// kUsbAggTargetNotReading when the RMUX target has no request queued.
NTSTATUS USBAGG_Deaggregate(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    UNREFERENCED_PARAMETER(CallerTag);
    TransportDeviceExtension* ext = Extension;
    ReadRingSlot* slot = AGG_CurrentSlot(ext);
    const ULONG length = AGG_SlotLength(ext, slot);
    AGG_CountTransferStatus(ext, slot->Status);

    AggTarget target = {ext, NULL, FALSE};
    if (!ext->DownlinkRmux)
    {
        target.Irp = AGG_ClaimRequest(ext);
        if (target.Irp == NULL)
            return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(slot->Status))
    {
        // A failed transfer breaks the byte stream: nothing carried across it is trustworthy.
        USBAGG_ResetDeaggState(ext);
        if (ext->DownlinkRmux)
            target.Irp = AGG_ClaimRequest(ext);
        const NTSTATUS status = slot->Status;
        USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "failed transfer");
        return target.Irp != NULL ? AGG_Complete(&target, status, 0) : status;
    }
    if (ext->DeaggState == UsbDeaggSkipping)
    {
        if (length < ext->TransferSize)
            ext->DeaggState = UsbDeaggAtHeader;
        AGG_DoneTarget(&target);
        const NTSTATUS status = slot->Status;
        USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), "skipping");
        return status;
    }
    if (slot->Cursor == slot->Buffer && ext->DeaggState == UsbDeaggAtHeader)
        USBUTL_HexDump(slot->Buffer, length, kAggDumpBytes, "READDATA", ext, kVtTraceRxData, TRACE_LEVEL_VERBOSE);

    // The negotiated framings first: the TLP flag may also stand from the device's feature query.
    NTSTATUS status;
    if (ext->DownlinkRmux)
        status = AGG_DeaggregateRmux(ext, slot, length, &target);
    else if (ext->DownlinkNtb)
        status = AGG_DeaggregateNtb(ext, slot, length, &target);
    else
        status = AGG_DeaggregateTlp(ext, slot, length, &target);
    AGG_DoneTarget(&target);
    AGG_UnlockTarget(&target);
    return status;
}

namespace {

constexpr ULONG kAggPrefetchLimit = 2048; // bytes of one packet asked for ahead (a TLP packet and header)
constexpr ULONG kAggPrefetchRequests = 3; // queued requests whose lines are asked for ahead

// Bytes from the cursor of a ready slot that the next packet spans: read from its header where the
// header says so, else up to kAggPrefetchLimit; NTB16 names its datagram's offset in *At. Only
// hints for the prefetch: nothing here is trusted or checked against more than the buffer.
ULONG AGG_NextPacketSpan(_In_ const TransportDeviceExtension* ext, _In_ const ReadRingSlot* slot,
                         _In_ ULONG Length, _Inout_ PULONG At)
{
    const UCHAR* cursor = slot->Buffer + *At;
    ULONG remaining = Length - *At;
    ULONG span = remaining;
    if (ext->DownlinkRmux)
    {
        if (remaining >= kAggRmuxHeaderSize)
            span = kAggRmuxHeaderSize + AGG_Be16(cursor + 2);
    }
    else if (ext->DownlinkNtb)
    {
        if (slot->Cursor == slot->Buffer || remaining < kAggNdp16PairSize)
            return 0; // a block not yet entered: its first pair is found under the lock
        const ULONG index = AGG_Le16(cursor);
        if (index == 0 || index >= Length)
            return 0;
        *At = index;
        remaining = Length - index;
        span = AGG_Le16(cursor + 2);
    }
    else if ((ext->FeatureFlag[0] != 0) && ext->DeaggState == UsbDeaggAtHeader &&
             remaining > kAggTlpHeaderSize)
    {
        span = kAggTlpHeaderSize + (AGG_Le16(cursor) & kAggTlpLengthMask);
    }
    if (span > kAggPrefetchLimit)
        span = kAggPrefetchLimit;
    return span < remaining ? span : remaining;
}

// The lines the next steps under the read lock will touch from other processors: the oldest read
// requests, with the stack location and buffer of the first (set up by the thread that posted
// them), and the next packet of the slot at the L1 index (written by the USB stack's thread).
struct AggPrefetch {
    PVOID Requests[kAggPrefetchRequests];
    ULONG RequestCount;
    PVOID StackLocation;
    PUCHAR Buffer; // the first request's, or NULL
};

// Notes the requests to ask for ahead. Own read lock held (the queue is read here, nothing else).
void AGG_NotePrefetch(_In_ TransportDeviceExtension* ext, _Out_ AggPrefetch* ahead)
{
    RtlZeroMemory(ahead, sizeof(*ahead));
    if (ext->Ring == NULL || AGG_RoutesByMuxId(ext))
        return; // the next packet's request may be another instance's
    PLIST_ENTRY entry = ext->ReadQueue.Flink;
    for (; ahead->RequestCount < kAggPrefetchRequests && entry != &ext->ReadQueue; entry = entry->Flink)
    {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (ahead->RequestCount == 0)
        {
            ahead->StackLocation = irp->Tail.Overlay.CurrentStackLocation;
            ahead->Buffer = irp->MdlAddress == NULL ? (PUCHAR)irp->AssociatedIrp.SystemBuffer : NULL;
        }
        ahead->Requests[ahead->RequestCount++] = irp;
    }
}

// Asks for the noted lines once the read lock is free, so that they travel while the L1 thread is
// between packets instead of while it holds the lock that the posters of reads wait for. A
// request completed or cancelled meanwhile costs a wasted hint: a prefetch never faults and
// changes nothing. L1 thread; no lock held.
void AGG_IssuePrefetch(_In_ TransportDeviceExtension* ext, _In_ const AggPrefetch* ahead)
{
    if (ext->Ring == NULL)
        return;
    for (ULONG i = 0; i < ahead->RequestCount; ++i)
        UsbPrefetchIrp(ahead->Requests[i]);
    if (ahead->StackLocation != NULL)
        PrefetchForWrite(ahead->StackLocation);
    ULONG span = 0;
    const ReadRingSlot* slot = AGG_CurrentSlot(ext);
    if (AGG_SlotState(slot) == UsbSlotFilled && NT_SUCCESS(slot->Status))
    {
        const ULONG length = AGG_SlotLength(ext, slot);
        ULONG at = (ULONG)(slot->Cursor - slot->Buffer);
        if (at < length)
        {
            span = AGG_NextPacketSpan(ext, slot, length, &at);
            MpPrefetchBytes(slot->Buffer + at, span);
        }
    }
    if (ahead->Buffer == NULL)
        return;
    // The bytes the packet will fill; a request too small for them only wastes the last hints.
    const ULONG bytes = span + AGG_HeaderRoom(ext);
    for (ULONG offset = 0; offset < bytes && offset < kAggPrefetchLimit; offset += kMpCacheLineSize)
        PrefetchForWrite(ahead->Buffer + offset);
}

} // namespace

// Handles the slot at the L1 index once. L1 thread, PASSIVE_LEVEL; takes the read lock (and the
// AdapterList lock before it when RMUX routes by mux id); an RMUX command found is handled after both
// are released.
void USBAGG_ProcessL1Slot(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    TransportDeviceExtension* ext = Extension;
    if (ext->Ring == NULL)
        return;
    ReadRingSlot* slot = AGG_CurrentSlot(ext);
    if (AGG_SlotState(slot) != UsbSlotFilled)
        return;
    const BOOLEAN aggregated = (BOOLEAN)(ext->DownlinkRmux || ext->DownlinkNtb || ext->FeatureFlag[0]);
    if (NT_SUCCESS(slot->Status))
    {
        if (slot->Length <= kAggSmallTransferDump)
            USBUTL_HexDump(slot->Buffer, slot->Length, kAggDumpBytes, "ReadData", ext, kVtTraceRxData,
                           TRACE_LEVEL_VERBOSE);
        if (slot->Length == 0)
        {
            USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), CallerTag);
            return;
        }
        // An MTU change sets the size on the worker meanwhile: read once, whole.
        const ULONG frame = ReadULongNoFence(&ext->MaxFrameSize);
        const ULONG limit = ext->IpMode ? frame : frame + kUsbIpModeHeaderSize;
        if (!aggregated && slot->Length > limit)
        {
            ++ext->DlOversizeDrops;
            USBUTL_HexDump(slot->Buffer, slot->Length, kAggDumpBytes, ext->IpMode ? "OversizedReadIP" : "OversizedReadEth",
                           ext, kVtTraceRxData, TRACE_LEVEL_ERROR);
            USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), CallerTag);
            return;
        }
    }

    // The AdapterList lock comes first, as in every walk of the siblings' read queues.
    const BOOLEAN routing = AGG_RoutesByMuxId(ext);
    KIRQL listIrql = PASSIVE_LEVEL;
    KIRQL irql;
    if (routing)
        KeAcquireSpinLock(&g_Mp.AdapterListLock, &listIrql);
    KeAcquireSpinLock(&ext->ReadLock, &irql);
    ext->L1DeferSets = 1;
    NTSTATUS status;
    if (!aggregated)
    {
        status = USBRD_FillReadIrps(ext, CallerTag);
        const BOOLEAN keep = (BOOLEAN)(status == STATUS_UNSUCCESSFUL && NT_SUCCESS(slot->Status));
        if (!keep)
            USBAGG_ReleaseL1Slot(ext, ReadNoFence(&ext->L1Index), CallerTag);
    }
    else
    {
        status = USBAGG_Deaggregate(ext, CallerTag);
    }
    if (status == kUsbAggTargetNotReading && ++ext->RmuxTargetWaits > kAggTargetWaitLimit)
    {
        // The target posts no reads (not connected, halting): its frame must not stall the others.
        ext->RmuxTargetWaits = 0;
        AGG_DropMalformed(ext, "RMUX frame for an instance without reads", (ULONG)(slot->Cursor - slot->Buffer),
                          slot->Length);
        status = STATUS_UNSUCCESSFUL;
    }
    else if (status != kUsbAggTargetNotReading)
    {
        ext->RmuxTargetWaits = 0;
    }
    if (!(ReadUShortNoFence(&ext->DeviceState) & kUsbStateStarted))
        ext->L1Paused = 1;
    AggPrefetch ahead;
    AGG_NotePrefetch(ext, &ahead);
    ext->L1DeferSets = 0;
    const UCHAR sets = ext->L1PendingSets;
    ext->L1PendingSets = 0;
    KeReleaseSpinLock(&ext->ReadLock, irql);
    if (routing)
        KeReleaseSpinLock(&g_Mp.AdapterListLock, listIrql);
    AGG_IssuePrefetch(ext, &ahead);
    if (sets != 0)
        USBAGG_SetReadEvent(ext, sets);
    if (ext->RmuxCommandTarget != NULL)
    {
        TransportDeviceExtension* target = ext->RmuxCommandTarget;
        ext->RmuxCommandTarget = NULL;
        USBMAIN_HandleRmuxCommand(target, ext->RmuxCommand, ext->RmuxCommandLength);
    }
    if (status == kUsbAggTargetNotReading)
    {
        LARGE_INTEGER pause;
        pause.QuadPart = kAggOneMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
}

// ---------------------------------------------------------------------------------------------
// L2 thread

namespace {

// Bookkeeping of one L2 thread run.
struct AggL2State {
    ULONG ImmediateFailures;
    ULONG FailedTransfers; // consecutive failures
    BOOLEAN PauseInProgress;
    BOOLEAN StopInProgress;
};

enum AggL2Next { AggL2Submit, AggL2WaitAgain, AggL2End };

BOOLEAN AGG_AnyPending(_Inout_ TransportDeviceExtension* ext) { return (BOOLEAN)(USBAGG_FirstPendingL2(ext) != NULL); }

// Cancels the oldest transfer in flight; TRUE when there was one.
BOOLEAN AGG_CancelOldest(_Inout_ TransportDeviceExtension* ext)
{
    ReadRingSlot* slot = USBAGG_FirstPendingL2(ext);
    if (slot == NULL)
        return FALSE;
    IoCancelIrp(slot->Irp);
    return TRUE;
}

// Submits every free slot from the submit index on. L2 thread, PASSIVE_LEVEL; takes the ring lock.
void AGG_SubmitSlots(_Inout_ TransportDeviceExtension* ext, _Inout_ AggL2State* state)
{
    if (ext->Ring == NULL)
        return;
    for (ULONG n = 0; n < ext->RingCount; ++n)
    {
        ReadRingSlot* slot = &ext->Ring[ext->SubmitIndex];
        if (AGG_SlotState(slot) != UsbSlotFree)
            return;
        if (!UsbIsUsable(ext) || !ReadUCharNoFence(&ext->DataRunning))
            return;
        if (UsbIsSecondaryMux(ext))
            WriteUCharNoFence(&ext->StopReading, 1); // the base instance reads for all instances
        if (ext->StopReading)
            return;
        const USBD_INTERFACE_INFORMATION* info = ext->InterfaceCopy[ext->DataInterface];
        if (info == NULL || ext->BulkInPipe == kUsbNoPipe || ext->BulkInPipe >= info->NumberOfPipes)
            return;
        PIRP irp = slot->Irp;
        IoReuseIrp(irp, STATUS_SUCCESS);
        RtlZeroMemory(&slot->Urb, sizeof(slot->Urb));
        UsbBuildInterruptOrBulkTransferRequest((PURB)&slot->Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                               info->Pipes[ext->BulkInPipe].PipeHandle, slot->Buffer, NULL,
                                               ext->TransferSize,
                                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &slot->Urb;
        IoSetCompletionRoutine(irp, USBAGG_L2ReadComplete, slot, TRUE, TRUE, TRUE);
        slot->Cursor = slot->Buffer;
        AGG_SetSlotState(slot, UsbSlotSubmitted);
        KIRQL irql;
        KeAcquireSpinLock(&ext->RingLock, &irql);
        InsertTailList(&ext->RingPendingList, &slot->PendingLink);
        KeReleaseSpinLock(&ext->RingLock, irql);
        WriteUCharNoFence(&ext->TransferPending, 1);
        // The completion routine alone hands the slot on; the call's result only counts failures.
        const NTSTATUS status = IoCallDriver(ext->LowerDevice, irp);
        if (!NT_SUCCESS(status))
        {
            if (++state->ImmediateFailures >= kAggImmediateFailureLimit)
            {
                WriteUCharNoFence(&ext->StopReading, 1);
                state->PauseInProgress = TRUE;
                KeSetEvent(&ext->L2PauseEvent, IO_NO_INCREMENT, FALSE);
            }
        }
        else
        {
            state->ImmediateFailures = 0;
        }
        WriteNoFence(&ext->SubmitIndex, (LONG)(((ULONG)ext->SubmitIndex + 1) % ext->RingCount));
    }
}

// Ends a pause or stop once nothing is in flight; else cancels the next transfer.
AggL2Next AGG_ContinueCancelling(_Inout_ TransportDeviceExtension* ext, _Inout_ AggL2State* state)
{
    if (AGG_CancelOldest(ext))
        return AggL2WaitAgain;
    KIRQL irql;
    KeAcquireSpinLock(&ext->RingLock, &irql);
    const BOOLEAN unexamined = (BOOLEAN)!IsListEmpty(&ext->RingCompletedList);
    KeReleaseSpinLock(&ext->RingLock, irql);
    if (unexamined)
        return AggL2WaitAgain; // the completed-list event brings the thread back
    if (state->StopInProgress)
        return AggL2End;
    state->PauseInProgress = FALSE;
    KeSetEvent(&ext->L2PauseAckEvent, IO_NO_INCREMENT, FALSE);
    return AggL2WaitAgain;
}

// Examines the oldest completed transfer. L2 thread, PASSIVE_LEVEL; takes the ring lock.
AggL2Next AGG_ExamineCompleted(_Inout_ TransportDeviceExtension* ext, _Inout_ AggL2State* state)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->RingLock, &irql);
    if (IsListEmpty(&ext->RingCompletedList))
    {
        KeClearEvent(&ext->L2CompletedListEvent);
        KeReleaseSpinLock(&ext->RingLock, irql);
        return AggL2Submit;
    }
    ReadRingSlot* slot = CONTAINING_RECORD(RemoveHeadList(&ext->RingCompletedList), ReadRingSlot, CompletedLink);
    if (IsListEmpty(&ext->RingCompletedList))
        KeClearEvent(&ext->L2CompletedListEvent);
    const BOOLEAN lastInFlight = (BOOLEAN)IsListEmpty(&ext->RingPendingList);
    KeReleaseSpinLock(&ext->RingLock, irql);

    const NTSTATUS status = slot->Irp->IoStatus.Status;
    ULONG length = NT_SUCCESS(status) ? slot->Urb.TransferBufferLength : 0;
    if (length > ext->TransferSize)
        length = ext->TransferSize;
    // The Rx log file gets every bulk-IN transfer: its bytes, or the status it failed with.
    if (NT_SUCCESS(status))
        USBUTL_WriteLogRecord(ext, ext->RxLogFile, slot->Buffer, length, UsbLogRxData);
    else
        USBUTL_WriteLogRecord(ext, ext->RxLogFile, &status, sizeof(status), UsbLogRxFailure);
    slot->Status = status;
    slot->Length = length;
    slot->Cursor = slot->Buffer;
    slot->NextNdp = NULL;
    slot->Filled = (UCHAR)(length > 0 || !NT_SUCCESS(status));
    AGG_SetSlotState(slot, UsbSlotFilled);
    if (lastInFlight)
        ++ext->DlLastInFlightCompletions;

    if (!NT_SUCCESS(status))
    {
        WriteNoFence(&ext->ReadStatus, status);
        if (status != STATUS_CANCELLED)
        {
            if (++state->FailedTransfers >= ext->RetriesOnError + 2)
            {
                WriteUCharNoFence(&ext->StopReading, 1);
                state->FailedTransfers = 0;
                KeSetEvent(&ext->L2PauseEvent, IO_NO_INCREMENT, FALSE);
                KeSetEvent(&ext->L1SlotFilledEvent, IO_NO_INCREMENT, FALSE);
                return AggL2WaitAgain;
            }
            if (UsbIsUsable(ext))
            {
                USBREQ_ResetBulkInPipe(ext->Self);
                LARGE_INTEGER pause;
                pause.QuadPart = kAggPipeResetPause;
                KeDelayExecutionThread(KernelMode, FALSE, &pause);
            }
        }
    }
    else
    {
        state->FailedTransfers = 0;
    }
    KeSetEvent(&ext->L1SlotFilledEvent, IO_NO_INCREMENT, FALSE);
    WriteUCharNoFence(&ext->TransferPending, (UCHAR)AGG_AnyPending(ext));
    if (state->PauseInProgress || state->StopInProgress)
        return AGG_ContinueCancelling(ext, state);
    if (!(ReadUShortNoFence(&ext->DeviceState) & kUsbStateStarted))
    {
        WriteUCharNoFence(&ext->StopReading, 1);
        KeSetEvent(&ext->L2PauseEvent, IO_NO_INCREMENT, FALSE);
    }
    return AggL2Submit;
}

// Stops the L2 thread and waits for it to end. L1 thread, PASSIVE_LEVEL.
void AGG_StopL2(_Inout_ TransportDeviceExtension* ext)
{
    if (ext->L2Thread == NULL && ext->L2ThreadHandle == NULL)
        return;
    KeClearEvent(&ext->L2ExitedEvent);
    KeSetEvent(&ext->L2StopEvent, IO_NO_INCREMENT, FALSE);
    if (ext->L2Thread != NULL)
    {
        KeWaitForSingleObject(ext->L2Thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(ext->L2Thread);
    }
    else
    {
        KeWaitForSingleObject(&ext->L2ExitedEvent, Executive, KernelMode, FALSE, NULL);
    }
    if (ext->L2ThreadHandle != NULL)
        ZwClose(ext->L2ThreadHandle);
    ext->L2Thread = NULL;
    ext->L2ThreadHandle = NULL;
}

void AGG_RunAtPriority(_In_ LONG Below)
{
    const ULONG priority = g_Usb.Settings.ReadThreadPriority;
    if (priority > kAggMinimumPriority)
        KeSetPriorityThread(KeGetCurrentThread(), (KPRIORITY)(priority - Below));
}

} // namespace

// Completion routine of a slot's bulk-IN IRP: hands the slot to the L2 thread. Any IRQL up to
// DISPATCH_LEVEL; takes the ring lock.
NTSTATUS USBAGG_L2ReadComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    ReadRingSlot* slot = static_cast<ReadRingSlot*>(Context);
    TransportDeviceExtension* ext = slot->Owner;
    // Activity re-arms the idle timer, first: once the slot is on the completed list the L2 thread
    // may take it, find the ring empty and end, and the extension may go with the device. Nothing
    // of it is touched after the ring lock is given up, so the event is set under that lock.
    USBPWR_ArmIdleTimer(ext, 0, FALSE, "bulk in");
    KIRQL irql;
    KeAcquireSpinLock(&ext->RingLock, &irql);
    RemoveEntryList(&slot->PendingLink);
    InitializeListHead(&slot->PendingLink);
    InsertTailList(&ext->RingCompletedList, &slot->CompletedLink);
    KeSetEvent(&ext->L2CompletedListEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&ext->RingLock, irql);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The L2 read thread: keeps every free slot submitted while the data path runs. PASSIVE_LEVEL.
void USBAGG_L2ReadThread(_In_ PVOID StartContext)
{
    TransportDeviceExtension* ext = static_cast<TransportDeviceExtension*>(StartContext);
    PKWAIT_BLOCK waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(KWAIT_BLOCK) * kUsbL2WaitSlots,
                                                                  kUsbPoolTag);
    if (waitBlocks == NULL)
    {
        ext->L2ThreadStatus = STATUS_NO_MEMORY;
        KeSetEvent(&ext->L2StartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    AGG_RunAtPriority(0);
    if (ext->Logging && ext->RxLogFile == NULL)
        VTUSB_CreateLogFile(ext, kUsbLogRx);
    WriteUCharNoFence(&ext->TransferPending, 0);
    WriteNoFence(&ext->SubmitIndex, 0);
    WriteUCharNoFence(&ext->StopReading, 1); // nothing is read before the first resume
    AggL2State state = {};
    AGG_SubmitSlots(ext, &state);
    ext->L2ThreadStatus = STATUS_SUCCESS;
    KeSetEvent(&ext->L2StartedEvent, IO_NO_INCREMENT, FALSE);

    for (;;)
    {
        const NTSTATUS wait = KeWaitForMultipleObjects(kUsbL2WaitSlots, ext->L2WaitArray, WaitAny, Executive,
                                                       KernelMode, FALSE, NULL, waitBlocks);
        AggL2Next next = AggL2Submit;
        switch (wait - STATUS_WAIT_0)
        {
        case 0: // private
            next = AggL2WaitAgain;
            break;
        case 1: // stop
            KeClearEvent(&ext->L2StopEvent);
            USBUTL_WriteLogRecord(ext, ext->RxLogFile, NULL, 0, UsbLogStopRequested);
            WriteUCharNoFence(&ext->StopReading, 1);
            if (!AGG_AnyPending(ext))
                next = AggL2End;
            else
            {
                state.StopInProgress = TRUE;
                AGG_CancelOldest(ext);
                next = AggL2WaitAgain;
            }
            break;
        case 2: // kick
            KeClearEvent(&ext->L2KickEvent);
            break;
        case 3: // transfer completed
            KeClearEvent(&ext->L2TransferDoneEvent);
            break;
        case 4: // pause
            KeClearEvent(&ext->L2PauseEvent);
            if (state.StopInProgress)
            {
                next = AggL2WaitAgain;
                break;
            }
            WriteUCharNoFence(&ext->StopReading, 1);
            state.PauseInProgress = TRUE;
            next = AGG_ContinueCancelling(ext, &state);
            break;
        case 5: // resume
        {
            KeClearEvent(&ext->L2ResumeEvent);
            const BOOLEAN started = (BOOLEAN)((ReadUShortNoFence(&ext->DeviceState) & kUsbStateStarted) != 0);
            WriteUCharNoFence(&ext->StopReading, (UCHAR)(!started || ReadUCharNoFence(&ext->Suspended)));
            KeSetEvent(&ext->L2ResumeAckEvent, IO_NO_INCREMENT, FALSE);
            break;
        }
        case 6: // completed list
            next = AGG_ExamineCompleted(ext, &state);
            break;
        default:
            next = AggL2WaitAgain;
            break;
        }
        if (next == AggL2End)
            break;
        if (next == AggL2Submit && !state.StopInProgress)
            AGG_SubmitSlots(ext, &state);
    }

    ExFreePoolWithTag(waitBlocks, kUsbPoolTag);
    USBUTL_WriteLogRecord(ext, ext->RxLogFile, NULL, 0, UsbLogClosed);
    if (ext->RxLogFile != NULL)
        ZwClose(ext->RxLogFile);
    ext->RxLogFile = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&ext->RingLock, &irql);
    InitializeListHead(&ext->RingCompletedList);
    KeClearEvent(&ext->L2CompletedListEvent);
    KeReleaseSpinLock(&ext->RingLock, irql);
    KeSetEvent(&ext->L2ExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// L1 thread

namespace {

// TRUE when a request can take the slot at the L1 index. PASSIVE_LEVEL; takes the read lock or,
// with multiplexing, the AdapterList lock and each instance's read lock in turn.
BOOLEAN AGG_RequestWaiting(_Inout_ TransportDeviceExtension* ext)
{
    if (ext->Mux.MuxFlag == 1)
        return (BOOLEAN)!USBENC_AllMuxReadQueuesEmpty(ext);
    KIRQL irql;
    KeAcquireSpinLock(&ext->ReadLock, &irql);
    const BOOLEAN waiting = (BOOLEAN)!IsListEmpty(&ext->ReadQueue);
    KeReleaseSpinLock(&ext->ReadLock, irql);
    return waiting;
}

// Starts the L2 thread and waits until it runs. L1 thread, PASSIVE_LEVEL.
NTSTATUS AGG_StartL2(_Inout_ TransportDeviceExtension* ext)
{
    if (ext->L2ThreadHandle == NULL && ext->L2Thread == NULL)
    {
        KeClearEvent(&ext->L2StartedEvent);
        ext->L2ThreadStatus = STATUS_PENDING;
        HANDLE handle = NULL;
        NTSTATUS status =
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, USBAGG_L2ReadThread, ext);
        if (!NT_SUCCESS(status))
            return STATUS_NO_MEMORY;
        ext->L2ThreadHandle = handle;
        KeWaitForSingleObject(&ext->L2StartedEvent, Executive, KernelMode, FALSE, NULL);
        PVOID object = NULL;
        if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL)))
        {
            ext->L2Thread = (PKTHREAD)object;
            ZwClose(handle);
            ext->L2ThreadHandle = NULL;
        }
        if (!NT_SUCCESS(ext->L2ThreadStatus))
        {
            AGG_StopL2(ext); // the thread has ended: forget it
            return ext->L2ThreadStatus;
        }
    }
    return STATUS_SUCCESS;
}

// Waits for the dispatch thread's purge-done. A dispatch thread that stops, or has stopped, never
// answers; a stop of this thread ends the wait too (the stop event stays set for the main loop).
// L1 thread, PASSIVE_LEVEL.
void AGG_AwaitDispatchPurge(_Inout_ TransportDeviceExtension* ext)
{
    PVOID objects[2] = {&ext->DispatchPurgeAckEvent, &ext->L1StopEvent};
    LARGE_INTEGER step;
    step.QuadPart = kAggPurgePollStep;
    for (;;)
    {
        const NTSTATUS wait =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &step, NULL);
        if (wait != STATUS_TIMEOUT)
            return;
        if (ext->DispatchThread == NULL || ext->DispatchStopping)
        {
            AGG_TRACE(ext, TRACE_LEVEL_WARNING, "purge: the dispatch thread is gone, its part is not awaited");
            return;
        }
    }
}

// Handles one signalled event of the L1 wait array; TRUE once a stop was requested.
BOOLEAN AGG_L1Event(_Inout_ TransportDeviceExtension* ext, _In_ ULONG Index)
{
    switch (Index)
    {
    case 0: // private
        KeClearEvent(&ext->L1PrivateEvent);
        break;
    case 1: // stop
        ext->ReadStopping = 1;
        ext->L1Paused = 1;
        KeClearEvent(&ext->L1StopEvent);
        AGG_StopL2(ext);
        return TRUE;
    case 2: // read queued
        KeClearEvent(&ext->L1ReadQueuedEvent);
        if (!ext->L1Paused)
        {
            KeSetEvent(&ext->L2KickEvent, IO_NO_INCREMENT, FALSE);
            USBAGG_ProcessL1Slot(ext, "read queued");
        }
        break;
    case 3: // slot filled
        KeClearEvent(&ext->L1SlotFilledEvent);
        if (!ext->L1Paused)
            USBAGG_ProcessL1Slot(ext, "slot filled");
        break;
    case 5: // purge (set by the dispatch side for a cleanup)
        KeClearEvent(&ext->ReadPurgeEvent);
        USBUTL_CancelQueue(ext, &ext->ReadQueue, &ext->ReadLock, UsbQueueRead, "purge");
        USBENC_PurgeControlQueue(ext, &ext->ControlReadQueue, FALSE, "purge");
        KeClearEvent(&ext->DispatchPurgeAckEvent);
        KeSetEvent(&ext->DispatchPurgeEvent, IO_NO_INCREMENT, FALSE);
        AGG_AwaitDispatchPurge(ext);
        USBUTL_PurgeDone(ext, kUsbPurgeRead | kUsbPurgeReadRing);
        break;
    case 6: // pause
        KeClearEvent(&ext->L1PauseEvent);
        ext->L1Paused = 1;
        if (ext->L2Thread != NULL || ext->L2ThreadHandle != NULL)
        {
            KeClearEvent(&ext->L2PauseAckEvent);
            KeSetEvent(&ext->L2PauseEvent, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&ext->L2PauseAckEvent, Executive, KernelMode, FALSE, NULL);
        }
        KeSetEvent(&ext->ReadPauseAckEvent, IO_NO_INCREMENT, FALSE);
        break;
    case 7: // resume
        KeClearEvent(&ext->L1ResumeEvent);
        ext->L1Paused = 0;
        WriteNoFence(&ext->ReadStatus, STATUS_SUCCESS);
        if (ext->L2Thread != NULL || ext->L2ThreadHandle != NULL)
        {
            KeClearEvent(&ext->L2ResumeAckEvent);
            KeSetEvent(&ext->L2ResumeEvent, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&ext->L2ResumeAckEvent, Executive, KernelMode, FALSE, NULL);
        }
        KeSetEvent(&ext->ReadResumeAckEvent, IO_NO_INCREMENT, FALSE);
        break;
    default: // the event nothing sets
        break;
    }
    return FALSE;
}

} // namespace

// The L1 read thread: starts the L2 thread, hands filled slots to read requests and answers stop,
// pause, resume and purge. PASSIVE_LEVEL; takes the read lock per slot step.
void USBAGG_L1ReadThread(_In_ PVOID StartContext)
{
    TransportDeviceExtension* ext = static_cast<TransportDeviceExtension*>(StartContext);
    ext->DeaggState = UsbDeaggAtHeader;
    ext->L1Paused = 0;
    PKWAIT_BLOCK waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(KWAIT_BLOCK) * kUsbL1WaitSlots,
                                                                  kUsbPoolTag);
    if (waitBlocks == NULL)
    {
        ext->L1ThreadStatus = STATUS_NO_MEMORY;
        KeSetEvent(&ext->ReadStartedEvent, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&ext->L1ExitedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    AGG_RunAtPriority(1);
    USBAGG_InitReadRing(ext);
    USBAGG_ResetDeaggState(ext);
    KeClearEvent(&ext->ReadPurgeEvent);

    BOOLEAN l2Started = FALSE;
    BOOLEAN stopRequested = FALSE;
    LARGE_INTEGER noWait;
    noWait.QuadPart = 0;
    for (;;)
    {
        if (ext->L1Paused && stopRequested)
            break;
        if (!ext->L1Paused && !l2Started)
        {
            const NTSTATUS status = AGG_StartL2(ext);
            if (!NT_SUCCESS(status))
            {
                ext->L1ThreadStatus = status;
                KeSetEvent(&ext->ReadStartedEvent, IO_NO_INCREMENT, FALSE);
                break;
            }
            l2Started = TRUE;
            ext->L1ThreadStatus = STATUS_SUCCESS;
            KeSetEvent(&ext->ReadStartedEvent, IO_NO_INCREMENT, FALSE);
        }
        PLARGE_INTEGER timeout = NULL;
        if (ext->Ring != NULL && AGG_SlotState(AGG_CurrentSlot(ext)) == UsbSlotFilled && !ext->L1Paused &&
            AGG_RequestWaiting(ext))
        {
            USBAGG_ProcessL1Slot(ext, "L1");
            // Busy with packets: still look at stop, pause and purge between them.
            timeout = &noWait;
        }
        const NTSTATUS wait = KeWaitForMultipleObjects(kUsbL1WaitSlots, ext->L1WaitArray, WaitAny, Executive,
                                                       KernelMode, FALSE, timeout, waitBlocks);
        if (wait == STATUS_TIMEOUT)
            continue;
        if (AGG_L1Event(ext, (ULONG)(wait - STATUS_WAIT_0)))
            stopRequested = TRUE;
    }

    ExFreePoolWithTag(waitBlocks, kUsbPoolTag);
    AGG_StopL2(ext);
    USBUTL_CancelQueue(ext, &ext->ReadQueue, &ext->ReadLock, UsbQueueRead, "L1 end");
    USBAGG_InitReadRing(ext);
    USBAGG_ResetDeaggState(ext);
    KeSetEvent(&ext->L1ExitedEvent, IO_NO_INCREMENT, FALSE);
    ext->ReadStopping = 0;
    PsTerminateSystemThread(STATUS_SUCCESS);
}

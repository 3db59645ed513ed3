// The serial I/O control interface of a port: open and close, the line state (line coding,
// control lines, break) as CDC class requests on a CDC port and as a cache on the others, the
// application's settings blocks, the single-slot requests and the driver's private codes.
#include "serdev.h"

namespace
{

// __VA_OPT__ drops the comma when a trace call passes no arguments, so a plain text message
// expands correctly too.
#define API_TRACE(Port, Level, Format, ...)                                                                  \
    SER_TRACE((Port), kSerFileMain, kVtTraceIrp, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// The request type bytes of a class request to an interface: 0x21 goes from host to device, 0xA1
// from device to host. API_ClassRequest also uses them to decide which way the data bytes are
// copied.
constexpr UCHAR kApiClassOut = 0x21;
constexpr UCHAR kApiClassIn = 0xA1;
constexpr UCHAR kApiSendEncapsulated = 0x00;
constexpr UCHAR kApiSetLineCoding = 0x20;
constexpr UCHAR kApiGetLineCoding = 0x21;
constexpr UCHAR kApiSetControlLineState = 0x22;
constexpr UCHAR kApiSendBreak = 0x23;
constexpr USHORT kApiBreakOn = 0xFFFF;
// Wire size of a CDC line coding: four bytes of rate, then one byte each for the stop-bit format,
// the parity and the number of data bits.
constexpr ULONG kApiLineCodingBytes = 7;
// The rate reported when a CDC port does not answer the line coding request. A query then still
// succeeds with 2097152 in place of a real rate.
constexpr ULONG kApiFailedGetRate = 0x200000;
// 115200 baud, reported by a cached port until an application sets a rate, and again after a
// device reset has cleared CachedValid.
constexpr ULONG kApiDefaultCachedRate = 0x1C200;
// The data-bits codes are not bit counts. SERAPI_SetLineCoding and SERAPI_GetLineControl translate
// code 2 to 7, and every other code to 8.
constexpr UCHAR kApiCode7Bits = 2;
constexpr UCHAR kApiCode8Bits = 3;
// The largest ULONG has a meaning of its own in the serial timeouts, so API_TimeoutMode compares
// with it rather than treating it as a length of time.
constexpr ULONG kApiMax = 0xFFFFFFFF;
constexpr ULONG kApiMaxEncapsulated = 0xFFFF;
// The four purge bits of the serial interface together. A mask above this value carries an unknown
// bit and is refused.
constexpr ULONG kApiPurgeAll = 0xF;
// A negative timeout is relative and counts units of 100 ns, so -2000 * 10000 is 20,000,000 units,
// or 2 seconds.
constexpr LONGLONG kApiPurgeWait = -2000LL * 10000; // 2 s for the read thread's purge acknowledgement
constexpr UCHAR kApiModemLines = SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_RI | SERIAL_MSR_DCD;
// The saved bits that a fresh derivation after open reports: all but EV_CTS and EV_ERR.
constexpr ULONG kApiReportedBits = 0xFF77;
// Ties the literal to the event names: EV_CTS is 0x0008 and EV_ERR is 0x0080, so exactly the bits
// of 0x0088 are missing from the full mask. A change to that mask stops the build here instead of
// silently changing what an open reports.
static_assert(kApiReportedBits == (kSerAllEventMask & ~(ULONG)(SERIAL_EV_CTS | SERIAL_EV_ERR)), "reported bits");
constexpr char kApiDriverId[] = "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:";

// The line coding as the port keeps it: rate, char format, parity, data-bits code.
struct ApiLineCoding
{
    // Bits per second, in the byte order of the CDC line coding, so it is copied to and from the
    // wire without conversion.
    ULONG Rate;
    UCHAR CharFormat;
    UCHAR Parity;
    // Holds kApiCode7Bits or kApiCode8Bits, not 7 or 8.
    UCHAR DataCode;
};

// Tells whether the line state of the port lives only in its extension. For these kinds the
// setters store values and report success without any USB request. An unusable port counts as
// cached, so a caller that must refuse it tests for that kind separately.
BOOLEAN API_Cached(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)(Port->PortKind == SerPortBulkOnly || Port->PortKind == SerPortNoPipes ||
                     Port->PortKind == SerPortUnusable);
}

BOOLEAN API_IsWorking(_In_ const PortDeviceExtension* Port)
{
    // The result of the AND is compared with the whole mask because a nonzero result is not
    // enough: every bit of kSerStateWorking must be set. The state is read once without a lock, so
    // the answer can be out of date as soon as it is returned.
    return (BOOLEAN)((ReadUShortNoFence(&Port->State) & kSerStateWorking) == kSerStateWorking);
}

// Sends a CDC class request on the control interface (or the data interface for an
// encapsulated command) with Length data bytes. PASSIVE_LEVEL.
NTSTATUS API_ClassRequest(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR Type, _In_ UCHAR Request,
                          _In_ USHORT Value, _In_ UCHAR Interface,
                          _Inout_updates_bytes_opt_(Length) PVOID Data, _In_ ULONG Length)
{
    // The setup fields and the data share one nonpaged block, with the data directly behind the
    // setup. A SET_LINE_CODING therefore takes kSerSetupSize + 7 bytes.
    const ULONG size = kSerSetupSize + Length;
    SerialControlRequest* request =
        static_cast<SerialControlRequest*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kSerPoolTag));
    if (request == NULL)
        return STATUS_NO_MEMORY;
    RtlZeroMemory(request, size);
    request->RequestType = Type;
    request->Request = Request;
    request->Value = Value;
    request->Index = Interface;
    // The setup packet has only 16 bits for the length, so callers must keep Length at or below
    // 0xFFFF. The line requests use 0 or 7 bytes, and the encapsulated command checks its length
    // before it calls.
    request->Length = (USHORT)Length;
    // Only an outgoing request copies the caller's bytes in. For an incoming one the data area
    // stays zeroed until the device fills it.
    if (Length != 0 && Type == kApiClassOut)
        RtlCopyMemory(request->Data, Data, Length);
    ULONG transferred = 0;
    NTSTATUS status = SERREQ_SendControlRequest(PortDevice, request, size, &transferred);
    if (NT_SUCCESS(status) && Type == kApiClassIn && Length != 0)
    {
        // A short answer counts as a failure and the caller's buffer stays untouched. If 5 of 7
        // line coding bytes arrive, none of them is handed on.
        if (transferred < Length)
            status = STATUS_UNSUCCESSFUL;
        else
            RtlCopyMemory(Data, request->Data, Length);
    }
    ExFreePoolWithTag(request, kSerPoolTag);
    return status;
}

// Produces the current line coding from the device or the cache, depending on the port kind. It
// fails only for a kind that is neither CDC nor cached. A failed CDC request is turned into a
// substitute rate, so callers cannot learn of it from the status.
NTSTATUS SERAPI_GetLineCoding(_In_ PDEVICE_OBJECT PortDevice, _Out_ ApiLineCoding* Coding)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    RtlZeroMemory(Coding, sizeof(*Coding));
    if (port->PortKind == SerPortCdc)
    {
        UCHAR wire[kApiLineCodingBytes];
        NTSTATUS status = API_ClassRequest(PortDevice, kApiClassIn, kApiGetLineCoding, 0,
                                           port->ControlInterface, wire, sizeof(wire));
        // The substitute goes in first and is overwritten only after a complete answer. The wire
        // buffer is not initialized, so it must not be read when the request failed.
        Coding->Rate = kApiFailedGetRate;
        if (NT_SUCCESS(status))
            RtlCopyMemory(&Coding->Rate, wire, sizeof(ULONG));
        // The port always reports one stop bit, no parity and 8 data bits.
        Coding->DataCode = kApiCode8Bits;
        return STATUS_SUCCESS;
    }
    if (API_Cached(port))
    {
        // A stored rate counts only while CachedValid is set; otherwise the result is 115200.
        Coding->Rate = port->CachedValid ? port->CachedRate : kApiDefaultCachedRate;
        Coding->DataCode = kApiCode8Bits;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Sends the whole coding to a CDC port, or stores it for a cached one. Callers pass a complete
// structure, because the device request has no way to change a single field.
NTSTATUS SERAPI_SetLineCoding(_In_ PDEVICE_OBJECT PortDevice, _In_ const ApiLineCoding* Coding)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->PortKind == SerPortCdc)
    {
        UCHAR wire[kApiLineCodingBytes];
        // The rate goes out least significant byte first. 115200 baud with format 0, parity 0 and
        // data code 3 becomes the bytes 00 C2 01 00 00 00 08.
        RtlCopyMemory(wire, &Coding->Rate, sizeof(ULONG));
        wire[4] = Coding->CharFormat;
        wire[5] = Coding->Parity;
        wire[6] = Coding->DataCode == kApiCode7Bits ? 7 : 8;
        return API_ClassRequest(PortDevice, kApiClassOut, kApiSetLineCoding, 0, port->ControlInterface, wire,
                                sizeof(wire));
    }
    if (API_Cached(port))
    {
        port->CachedRate = Coding->Rate;
        port->CachedCharFormat = Coding->CharFormat;
        port->CachedParity = Coding->Parity;
        port->CachedDataCode = Coding->DataCode;
        // From here on SERAPI_GetLineCoding reports the stored rate instead of the default.
        port->CachedValid = 1;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Sets (On) or clears one control line. PASSIVE_LEVEL.
NTSTATUS API_SetLine(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR Line, _In_ BOOLEAN On)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    // The control request carries the state of both lines at once, so the new value is built from
    // the remembered one. Raising DTR while RTS is on must send both bits, or the device would
    // drop RTS.
    const UCHAR lines = (UCHAR)(On ? (port->ControlLines | Line) : (port->ControlLines & ~Line));
    if (port->PortKind == SerPortCdc)
    {
        // Only raising DTR needs a working port. Clearing it, and any change of RTS, is passed on
        // to the device in any state.
        if (Line == kSerLineDtr && On && !API_IsWorking(port))
            return STATUS_UNSUCCESSFUL;
        NTSTATUS status = API_ClassRequest(PortDevice, kApiClassOut, kApiSetControlLineState, lines,
                                           port->ControlInterface, NULL, 0);
        // The remembered lines change only after the device has accepted them. A refused request
        // thus leaves the value from which the next change is built as it was.
        if (NT_SUCCESS(status))
            port->ControlLines = lines;
        return status;
    }
    if (API_Cached(port))
    {
        port->ControlLines = lines;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// On a CDC port the value 0xFFFF starts a break that lasts until a request with the value 0 ends
// it. On a cached port both calls succeed and change nothing.
NTSTATUS API_SetBreak(_In_ PDEVICE_OBJECT PortDevice, _In_ BOOLEAN On)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->PortKind == SerPortCdc)
        return API_ClassRequest(PortDevice, kApiClassOut, kApiSendBreak, On ? kApiBreakOn : 0,
                                port->ControlInterface, NULL, 0);
    return API_Cached(port) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Reduces the three read timeout values to one mode number and two flags, so that a read need not
// interpret the special values again. The interval picks the group: 0 gives modes 1 to 3, the
// maximum gives 4 to 8, and anything between gives 9, 16 or 17. Interval 0, multiplier 0 and
// constant 1000 give mode 3; interval 10 with both totals 0 gives mode 9.
UCHAR API_TimeoutMode(_In_ const SERIAL_TIMEOUTS& T, _Out_ PUCHAR Interval, _Out_ PUCHAR FirstByte)
{
    const ULONG m = T.ReadTotalTimeoutMultiplier;
    const ULONG c = T.ReadTotalTimeoutConstant;
    const BOOLEAN bothZero = (BOOLEAN)(m == 0 && c == 0);
    UCHAR mode;
    *Interval = 0;
    *FirstByte = 0;
    if (T.ReadIntervalTimeout == 0)
        mode = bothZero ? 1 : (m == kApiMax || c == kApiMax) ? 2 : 3;
    else if (T.ReadIntervalTimeout == kApiMax)
    {
        // Within the maximum-interval group the order of the tests matters. Multiplier at the
        // maximum and constant 500 give mode 5; the same multiplier with constant 0 or the maximum
        // gives mode 6. A smaller multiplier gives mode 7 if the constant is at the maximum and
        // otherwise 8, provided the two are not both zero.
        if (bothZero)
            mode = 4;
        else if (m == kApiMax)
            mode = (c != 0 && c != kApiMax) ? 5 : 6;
        else
            mode = c == kApiMax ? 7 : 8;
    }
    else
        mode = bothZero ? 9 : (m == kApiMax || c == kApiMax) ? 16 : 17;
    *Interval = (UCHAR)(mode == 9 || mode == 16);
    *FirstByte = (UCHAR)(mode == 5);
    // The interval flag is set only for modes 9 and 16, and the first-byte flag only for mode 5.
    // Mode 17 also has an interval between the extremes, yet its interval flag stays 0.
    return mode;
}

// One I/O control's buffer needs: input and output byte counts, and how a short buffer is
// answered.
struct ApiBuffer
{
    // The system buffer serves as input and output alike, so writing an answer overwrites the
    // input. Handlers take what they need from it first.
    PVOID Buffer;
    ULONG In;
    ULONG Out;
};

// Collects the buffer and both lengths without checking them. A null buffer or a zero length is
// passed through, and each handler tests what it needs.
ApiBuffer API_BufferOf(_In_ PIRP Irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    return {Irp->AssociatedIrp.SystemBuffer, location->Parameters.DeviceIoControl.InputBufferLength,
            location->Parameters.DeviceIoControl.OutputBufferLength};
}

// A request needing Need bytes of input (or output): no buffer or too short.
NTSTATUS API_Need(_In_ const ApiBuffer& B, _In_ ULONG Length, _In_ ULONG Need)
{
    // A missing buffer is reported as an invalid parameter whatever the length says;
    // STATUS_BUFFER_TOO_SMALL is kept for a buffer that exists. With Need 4, a 2-byte buffer is
    // too small and a null one is invalid.
    if (Length < Need)
        return B.Buffer == NULL ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_TOO_SMALL;
    return B.Buffer == NULL ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// Answers with the complete record or not at all. On failure neither the buffer nor Information is
// touched, so the 0 set by SERAPI_DeviceControl remains.
NTSTATUS API_CopyOut(_Inout_ PIRP Irp, _In_ const ApiBuffer& B, _In_reads_bytes_(Size) const VOID* Data,
                     _In_ ULONG Size)
{
    NTSTATUS status = API_Need(B, B.Out, Size);
    if (!NT_SUCCESS(status))
        return status;
    RtlCopyMemory(B.Buffer, Data, Size);
    Irp->IoStatus.Information = Size;
    return STATUS_SUCCESS;
}

// Information of a set request: the record's size, but never more than the output holds.
void API_SetInformation(_Inout_ PIRP Irp, _In_ const ApiBuffer& B, _In_ ULONG Size)
{
    // The I/O manager copies this many bytes of the system buffer back to the caller, so the count
    // must not exceed the caller's output length. A 4-byte setting gives 0 when the output length
    // is 0, and 4 when it is 16.
    Irp->IoStatus.Information = B.Out < Size ? B.Out : Size;
}

// Parks a single-slot request (WAIT_ON_MASK, notification) with its cancel routine. Event lock
// held. A request cancelled meanwhile is queued for completion with STATUS_CANCELLED and
// STATUS_PENDING is still returned, as the IRP is marked pending.
NTSTATUS API_ParkLocked(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP Irp, _Inout_ PIRP* Slot,
                        _In_ PDRIVER_CANCEL Cancel)
{
    // The IRP is marked and stored before the cancel routine goes in, because that routine can
    // start the moment it is set.
    IoMarkIrpPending(Irp);
    *Slot = Irp;
    // The cancel flag is read after the routine is set; in the other order a cancel falling
    // between the two steps would be missed. If the routine can still be taken back, it will not
    // run and the request is ended here. If the exchange returns NULL, the routine has already
    // been claimed and the IRP is left to it.
    IoSetCancelRoutine(Irp, Cancel);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL)
    {
        *Slot = NULL;
        // The IRP is not completed on the spot since the event lock is held. It goes through the
        // completion queue, and the event announces it.
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        InsertTailList(&Port->ControlCompletionQueue, &Irp->Tail.Overlay.ListEntry);
        KeSetEvent(&Port->ControlCompletionEvent, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_PENDING;
}

// Parks the request that waits for serial events. A port holds one at a time, and only while its
// wait mask is nonzero; otherwise the request fails with STATUS_INVALID_PARAMETER.
NTSTATUS API_WaitOnMask(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp, _In_ const ApiBuffer& B)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->SurpriseRemoved)
        return STATUS_DELETE_PENDING;
    // The output size is checked before parking because SERAPI_CompleteWaitOnMask later writes a
    // ULONG into the buffer without looking at its length again.
    NTSTATUS status = API_Need(B, B.Out, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    if (!API_IsWorking(port) && !port->Open && g_Ser.Resident == 0)
        return STATUS_DELETE_PENDING;
    // The first derivation of the line state after an open is done before the request is parked.
    // It takes the event lock itself, so it must run before that lock is acquired below.
    if (ReadUShortNoFence(&port->State) & kSerStateFirstOpen)
        SERAPI_ReportPendingEvents(port, TRUE);
    KIRQL irql;
    KeAcquireSpinLock(&port->EventLock, &irql);
    if (port->WaitMask == 0 || port->WaitOnMaskIrp != NULL)
        status = STATUS_INVALID_PARAMETER;
    else
        status = API_ParkLocked(port, Irp, &port->WaitOnMaskIrp, SERMAIN_WaitOnMaskCancelRoutine);
    KeReleaseSpinLock(&port->EventLock, irql);
    // Once the lock is released, a cancel or an event can finish the parked IRP at any moment.
    // From here on only the port is used, never the IRP.
    if (status == STATUS_PENDING)
    {
        SERDSP_PostCompletion(port, NULL, TRUE);
        // Bytes already buffered answer the new wait at once.
        SERRD_CheckRxEvents(port, TRUE, 6);
    }
    return status;
}

// Parks the notification request, one for each port. Unlike the event wait it needs a working port
// and no wait mask.
NTSTATUS API_WaitNotify(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp, _In_ const ApiBuffer& B)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    NTSTATUS status = API_Need(B, B.Out, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    if (port->SurpriseRemoved || !API_IsWorking(port))
        return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&port->EventLock, &irql);
    // A second request does not displace the parked one. It gets the code for "already pending" in
    // its buffer and fails at once.
    if (port->WaitNotifyIrp != NULL)
    {
        const ULONG code = kSerNotifyAlreadyPending;
        RtlCopyMemory(B.Buffer, &code, sizeof(code));
        Irp->IoStatus.Information = sizeof(code);
        status = STATUS_UNSUCCESSFUL;
    }
    else
    {
        status = API_ParkLocked(port, Irp, &port->WaitNotifyIrp, SERMAIN_WaitNotifyCancelRoutine);
    }
    KeReleaseSpinLock(&port->EventLock, irql);
    return status;
}

// What marking the reads for a purge found.
struct ApiPurgeMarks
{
    // Decides whether the purge has to wait for the read thread.
    BOOLEAN Current;      // the L1 thread's current request was marked
    BOOLEAN Others;       // pending requests were marked
    // Also set by a pending request that has no user IRP. While it is set, the purge does not
    // start a new read at its end.
    BOOLEAN UnmarkedLeft; // pending requests were spared
};

// Marks every read with a user IRP queued before the purge, the current one included. Takes the
// read lock.
void API_MarkPurgedReads(_Inout_ PortDeviceExtension* Port, _Out_ ApiPurgeMarks* Marks)
{
    RtlZeroMemory(Marks, sizeof(*Marks));
    KIRQL irql;
    KeAcquireSpinLock(&Port->ReadLock, &irql);
    SerialRequest* current = Port->CurrentRead;
    // A request qualifies if it belongs to a user IRP and its PurgeStamp is 0. Others are left
    // alone, so a read that arrives during the purge survives it.
    if (current != NULL && current->Irp != NULL && current->PurgeStamp == 0)
    {
        current->Purged = 1;
        Marks->Current = TRUE;
    }
    // Marking and cancelling are two passes, because the purge may wait for the read thread in
    // between and cannot hold a spin lock while it waits.
    for (SerialRequest* r = Port->PendingReads; r != NULL; r = r->Next)
    {
        if (r->Irp != NULL && r->PurgeStamp == 0)
        {
            r->Purged = 1;
            Marks->Others = TRUE;
        }
        else
        {
            Marks->UnmarkedLeft = TRUE;
        }
    }
    KeReleaseSpinLock(&Port->ReadLock, irql);
}

// Ends every pending read marked purged with STATUS_CANCELLED. Takes the read lock.
void API_CancelPurgedReads(_Inout_ PortDeviceExtension* Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->ReadLock, &irql);
    // The walk keeps the address of the pointer that leads to the current entry. The first entry
    // and a middle one are thus unlinked in the same way, with no separate case for the list head.
    SerialRequest** link = &Port->PendingReads;
    while (*link != NULL)
    {
        SerialRequest* request = *link;
        if (!request->Purged)
        {
            link = &request->Next;
            continue;
        }
        *link = request->Next;
        // The request is off the list before it is retired, and the loop goes on from the link, so
        // it does not read the request after that call.
        request->Next = NULL;
        SERRD_RetireRequest(Port, request, STATUS_CANCELLED);
    }
    KeReleaseSpinLock(&Port->ReadLock, irql);
}

// Ends the reads that were waiting when the purge began, empties the receive buffer if asked to,
// and then gets reading going again. All three ways out reset PurgeInProgress; a new early return
// must do so too.
NTSTATUS API_Purge(_In_ PDEVICE_OBJECT PortDevice, _In_ const ApiBuffer& B)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    ULONG mask = 0;
    if (B.Buffer != NULL && B.In >= sizeof(ULONG))
        RtlCopyMemory(&mask, B.Buffer, sizeof(mask));
    // A missing or short input leaves the mask at 0, so it is refused here together with an empty
    // mask. 0x10 is refused as well, while 0x0A, which is RXABORT with RXCLEAR, passes.
    if (mask == 0 || mask > kApiPurgeAll)
    {
        InterlockedExchange(&port->PurgeInProgress, 0);
        return STATUS_INVALID_PARAMETER;
    }
    API_TRACE(port, TRACE_LEVEL_INFORMATION, "purge 0x%X", (unsigned)mask);
    const BOOLEAN passive = (BOOLEAN)(KeGetCurrentIrql() == PASSIVE_LEVEL);
    // Aborting reads may wait for the read thread, which is not allowed at DISPATCH_LEVEL, so the
    // request is refused before anything has been marked.
    if ((mask & SERIAL_PURGE_RXABORT) && !passive)
    {
        InterlockedExchange(&port->PurgeInProgress, 0);
        return STATUS_INVALID_PARAMETER;
    }
    ApiPurgeMarks marks = {};
    if (mask & SERIAL_PURGE_RXABORT)
    {
        API_MarkPurgedReads(port, &marks);
        // The current request is in the hands of the read thread, so that thread is asked to let
        // go of it. When it is not busy, or the current request was not marked, there is nothing
        // to wait for.
        if (marks.Current && ReadUCharNoFence(&port->Rd.L1Busy))
        {
            // The acknowledgement is cleared before the purge is signalled. A leftover one would
            // end the wait too early, and clearing it afterwards could erase the real answer and
            // cost the full 2 seconds.
            KeClearEvent(&port->Rd.PurgeAck);
            KeSetEvent(&port->Rd.Purge, IO_NO_INCREMENT, FALSE);
            LARGE_INTEGER timeout;
            timeout.QuadPart = kApiPurgeWait;
            // A timeout is only traced. The pending reads are still cancelled, so a thread that
            // does not respond cannot hold up the purge for longer than this.
            if (KeWaitForSingleObject(&port->Rd.PurgeAck, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
                API_TRACE(port, TRACE_LEVEL_WARNING, "purge: the read thread did not acknowledge");
            KeClearEvent(&port->Rd.PurgeAck);
        }
        API_CancelPurgedReads(port);
    }
    if ((mask & SERIAL_PURGE_RXCLEAR) && passive)
    {
        // The buffer is reset under the read lock, after the aborted reads have been removed from
        // the list.
        KIRQL irql;
        KeAcquireSpinLock(&port->ReadLock, &irql);
        SERRD_ResetL1Buffer(port);
        KeReleaseSpinLock(&port->ReadLock, irql);
    }
    InterlockedExchange(&port->PurgeInProgress, 0);
    // Aborting may have left the port without a read, so one without a user IRP is started. If a
    // pending request was spared, it is still queued and no extra one is needed.
    if ((mask & SERIAL_PURGE_RXABORT) && API_IsWorking(port) && !marks.UnmarkedLeft)
        SERRD_StartReadRequest(port, NULL, 3);
    return STATUS_SUCCESS;
}

// Answers with the fixed prefix followed by a word for the port kind. The text is sent without a
// terminating zero, so the caller must go by the returned length.
NTSTATUS API_DriverId(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp, _In_ const ApiBuffer& B)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    PCSTR suffix = port->PortKind == SerPortCdc ? "DATA" : API_Cached(port) ? "DIAG" : "UNKNOWN";
    // The prefix has 39 characters and the longest suffix 7, so at most 46 of the 64 bytes are
    // used. A CDC port returns 39 + 4 = 43 bytes. A longer suffix must still fit, as the copy loop
    // does not check.
    CHAR text[64];
    const ULONG prefix = sizeof(kApiDriverId) - 1;
    RtlCopyMemory(text, kApiDriverId, prefix);
    ULONG length = prefix;
    while (*suffix != '\0')
        text[length++] = *suffix++;
    return API_CopyOut(Irp, B, text, length);
}

} // namespace

// Allocates the port's serial state blocks, zeroed. PASSIVE_LEVEL.
NTSTATUS SERAPI_AllocSerialState(_In_ PDEVICE_OBJECT PortDevice)
{
    // The I/O control handlers use these blocks without testing for null, so this must have
    // succeeded before the port answers requests.
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    struct Block
    {
        PVOID* Slot;
        ULONG Size;
    } blocks[] = {{reinterpret_cast<PVOID*>(&port->PerfStats), sizeof(SERIALPERF_STATS)},
                  {reinterpret_cast<PVOID*>(&port->CommProp), sizeof(SERIAL_COMMPROP)},
                  {reinterpret_cast<PVOID*>(&port->CommStatus), sizeof(SERIAL_STATUS)},
                  {reinterpret_cast<PVOID*>(&port->Handflow), sizeof(SERIAL_HANDFLOW)},
                  {reinterpret_cast<PVOID*>(&port->Timeouts), sizeof(SERIAL_TIMEOUTS)},
                  {reinterpret_cast<PVOID*>(&port->Chars), sizeof(SERIAL_CHARS)}};
    for (Block& block : blocks)
    {
        // A block that exists is kept with its contents, so a repeated call allocates only what is
        // missing. This relies on the slots being NULL before the first call.
        if (*block.Slot != NULL)
            continue;
        *block.Slot = ExAllocatePoolWithTag(NonPagedPoolNx, block.Size, kSerPoolTag);
        if (*block.Slot == NULL)
        {
            // Failure is all or nothing: every block is freed, including those that were there
            // before this call.
            SERAPI_FreeSerialState(port);
            return STATUS_NO_MEMORY;
        }
        RtlZeroMemory(*block.Slot, block.Size);
    }
    return STATUS_SUCCESS;
}

// Frees the serial state blocks. PASSIVE_LEVEL.
void SERAPI_FreeSerialState(_Inout_ PortDeviceExtension* Port)
{
    // This list must name the same blocks as the one in SERAPI_AllocSerialState. One missing here
    // would stay allocated.
    PVOID* slots[] = {reinterpret_cast<PVOID*>(&Port->PerfStats),  reinterpret_cast<PVOID*>(&Port->CommProp),
                      reinterpret_cast<PVOID*>(&Port->CommStatus), reinterpret_cast<PVOID*>(&Port->Handflow),
                      reinterpret_cast<PVOID*>(&Port->Timeouts),   reinterpret_cast<PVOID*>(&Port->Chars)};
    for (PVOID* slot : slots)
    {
        // Emptying each slot after the free makes a second call harmless and lets a later
        // allocation fill the slot again.
        if (*slot != NULL)
            ExFreePoolWithTag(*slot, kSerPoolTag);
        *slot = NULL;
    }
}

// Drops DTR and RTS: on a CDC port with SET_CONTROL_LINE_STATE 0 unless SkipRequest, the cached
// bits when it succeeded (or was skipped). PASSIVE_LEVEL.
NTSTATUS SERAPI_ClearDtrRts(_In_ PDEVICE_OBJECT PortDevice, _In_ BOOLEAN SkipRequest)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    NTSTATUS status = STATUS_SUCCESS;
    if (port->PortKind == SerPortCdc)
    {
        // With SkipRequest the status stays successful, so the remembered lines are cleared
        // although nothing was sent to the device.
        if (!SkipRequest)
            status = API_ClassRequest(PortDevice, kApiClassOut, kApiSetControlLineState, 0,
                                      port->ControlInterface, NULL, 0);
    }
    else if (!API_Cached(port))
    {
        return STATUS_INVALID_PARAMETER;
    }
    // After a failed request the old bits stay, since the device may still hold the lines up.
    if (NT_SUCCESS(status))
        port->ControlLines = 0;
    return status;
}

// Opens the port for the one handle it serves. PASSIVE_LEVEL (dispatch thread).
NTSTATUS SERAPI_Open(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    // The pending removal is tested first, so such a port answers STATUS_DELETE_PENDING even when
    // it is also open.
    if (ReadUShortNoFence(&port->State) & kSerStateQueryRemovePending)
        return STATUS_DELETE_PENDING;
    if (port->Open || (ReadUShortNoFence(&port->State) & kSerStateOpen))
        return STATUS_DEVICE_BUSY;
    WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) | kSerStateOpen));
    // The first-open bit makes the next WAIT_ON_MASK or GET_MODEMSTATUS call
    // SERAPI_ReportPendingEvents, which clears it again. A reused port keeps the state it has.
    if (!port->Reused)
    {
        InterlockedExchange(&port->PurgeInProgress, 0);
        WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) | kSerStateFirstOpen));
    }
    // A removed port still counts the handle, so a second open is refused and the close matches.
    WriteUCharNoFence(&port->Open, 1);
    WriteUCharNoFence(&port->Rd.RxReported, 0);
    if (ReadUShortNoFence(&port->State) & kSerStateRemoved)
        return STATUS_SUCCESS;
    // Both pipes are reset before the threads start to use them. A failed reset does not fail the
    // open but clears kSerStateStarted; the write pipe is not tried once the read pipe has failed.
    if (!ReadUCharNoFence(&port->Suspended) && API_IsWorking(port))
    {
        SERINT_ResumeInterruptPipe(port);
        NTSTATUS status = SERREQ_ResetReadPipe(PortDevice, SerResetAndClearStall);
        if (NT_SUCCESS(status))
            status = SERREQ_ResetWritePipe(PortDevice, SerResetAndClearStall);
        if (!NT_SUCCESS(status))
            WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) & ~kSerStateStarted));
    }
    // The result is not passed on: the handle counts as open either way, and the close that
    // follows undoes whatever was started.
    SERAPI_StartIo(PortDevice);
    if (port->DeviceFunction == 1)
        SERWT_GpsControl(port, TRUE);
    return STATUS_SUCCESS;
}

// Closes the port. STATUS_ALREADY_DISCONNECTED when it was not open. PASSIVE_LEVEL.
NTSTATUS SERAPI_Close(_In_ PDEVICE_OBJECT PortDevice)
{
    // Takes the port down in stages: first the requests to the device, then the threads and the
    // interrupt pipe, then the open flags, and at the end whatever requests are left over.
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (!port->Open)
        return STATUS_ALREADY_DISCONNECTED;
    // A raised timer resolution has to be given back exactly once, so the flag is cleared together
    // with the call.
    if (port->Wt.ResolutionRaised)
    {
        ExSetTimerResolution(0, FALSE);
        port->Wt.ResolutionRaised = 0;
    }
    if (port->DeviceFunction == 1)
        SERWT_GpsControl(port, FALSE);
    // The control lines and the abstract state are sent while the port's I/O is still running.
    // Their results are ignored, so a device that no longer answers does not prevent the close.
    SERAPI_ClearDtrRts(PortDevice, FALSE);
    if (API_IsWorking(port) && port->PortKind == SerPortCdc)
        SERREQ_SetAbstractState(PortDevice, port->ControlInterface, 1, "close");
    SERRD_StopReadThread(port);
    SERWT_StopWriteThread(port);
    // Closing is set only while the interrupt pipe is being stopped, and Open stays set until that
    // is done.
    WriteUCharNoFence(&port->Closing, 1);
    SERINT_StopInterruptPipe(port, TRUE, FALSE);
    WriteUCharNoFence(&port->Open, 0);
    WriteUCharNoFence(&port->Closing, 0);
    WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) & ~kSerStateOpen));
    // The two parked requests and the queued ones are ended after the threads have been stopped
    // and Open is cleared. Without this step their IRPs could outlast the handle they belong to.
    SERMAIN_CancelWaitOnMask(PortDevice);
    SERMAIN_CancelWaitNotify(PortDevice);
    SERUTL_FailPendingRequests(port);
    InterlockedExchange(&port->ReadIrpsQueued, 0);
    // With no handle open, a working port may go idle, so the idle timer is armed as the last
    // step.
    if (API_IsWorking(port))
        SERPWR_ArmIdleTimer(port, 0);
    return STATUS_SUCCESS;
}

// Starts the port's I/O for an open handle. PASSIVE_LEVEL.
NTSTATUS SERAPI_StartIo(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    // The comparison depends on the order of the port kinds: those declared after SerPortBulkOnly
    // have no I/O to start. A new kind must be placed with this in mind, here and in
    // SERAPI_SuspendIo.
    if (port->PortKind > SerPortBulkOnly)
        return STATUS_UNSUCCESSFUL;
    // The interrupt, read and write threads start in this order, and the first failure skips the
    // rest. The status of that failure is what the caller gets.
    NTSTATUS status = SERINT_StartInterruptThread(port);
    if (NT_SUCCESS(status))
        status = SERRD_StartReadThread(port);
    if (NT_SUCCESS(status))
        status = SERWT_StartWriteThread(port);
    SERWT_KickWriteThread(port);
    // The value 0 leaves the idle state that SERAPI_Close and SERAPI_SuspendIo request with 1.
    if (port->PortKind == SerPortCdc)
        SERREQ_SetAbstractState(PortDevice, port->ControlInterface, 0, "start io");
    return status;
}

// Quiets the port's I/O for a power-down: ABSTRACT_STATE idle, the read and write threads
// paused, the interrupt pipe stopped. PASSIVE_LEVEL.
NTSTATUS SERAPI_SuspendIo(_In_ PDEVICE_OBJECT PortDevice, _In_ BOOLEAN CancelIdleRequest, _In_ BOOLEAN Wait)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->PortKind > SerPortBulkOnly)
        return STATUS_UNSUCCESSFUL;
    if (port->PortKind == SerPortCdc)
        SERREQ_SetAbstractState(PortDevice, port->ControlInterface, 1, "suspend io");
    // The threads are paused here, not stopped as in SERAPI_Close, because the handle stays open
    // across the power-down.
    SERRD_PauseReadThread(port);
    SERWT_PauseWriteThread(port);
    SERINT_StopInterruptPipe(port, Wait, CancelIdleRequest);
    return STATUS_SUCCESS;
}

// IOCTL_SERIAL_IMMEDIATE_CHAR: handed to the write engine, which completes it when it returns
// STATUS_PENDING.
NTSTATUS SERAPI_ImmediateChar(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    // At least one byte of input is required before the write engine gets the IRP. After
    // STATUS_PENDING the IRP belongs to that engine and must not be touched here.
    const ApiBuffer b = API_BufferOf(Irp);
    if (b.Buffer == NULL || b.In < 1)
        return STATUS_INVALID_PARAMETER;
    return SERWT_ImmediateChar(PortDevice, Irp);
}

// Ends a pending WAIT_ON_MASK with the value 0. Up to DISPATCH_LEVEL; takes the event lock. The
// request completes through the control completion queue.
void SERAPI_CompleteWaitOnMask(_Inout_ PortDeviceExtension* Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->EventLock, &irql);
    PIRP irp = Port->WaitOnMaskIrp;
    BOOLEAN queued = FALSE;
    // Taking the cancel routine back decides who owns the IRP. If it is already gone, a cancel is
    // under way, and both the request and its slot are left to that routine.
    if (irp != NULL && IoSetCancelRoutine(irp, NULL) != NULL)
    {
        Port->WaitOnMaskIrp = NULL;
        const ULONG none = 0;
        RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &none, sizeof(none)); // checked when parked
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = sizeof(none);
        InsertTailList(&Port->ControlCompletionQueue, &irp->Tail.Overlay.ListEntry);
        KeSetEvent(&Port->ControlCompletionEvent, IO_NO_INCREMENT, FALSE);
        queued = TRUE;
    }
    KeReleaseSpinLock(&Port->EventLock, irql);
    // Posted only after the event lock is released, and only if this call queued something.
    if (queued)
        SERDSP_PostCompletion(Port, NULL, TRUE);
}

// Derives the line state afresh after open: the saved state word is taken and cleared and its
// bits but EV_CTS and EV_ERR are processed under the full mask, so every line that is on counts as
// changed. Nothing on an unusable port. Any IRQL up to DISPATCH_LEVEL; takes the event lock.
void SERAPI_ReportPendingEvents(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN NoCompletion)
{
    if (Port->PortKind == SerPortUnusable)
        return;
    BOOLEAN queued;
    KIRQL irql;
    KeAcquireSpinLock(&Port->EventLock, &irql);
    // The saved word is taken and cleared, and the first-open bit dropped, in a single hold of the
    // lock, so no event can slip in between. For example, saved bits 0x28, EV_RLSD with EV_CTS,
    // are processed as 0x20.
    const ULONG saved = Port->EventBits;
    Port->EventBits = 0;
    WriteUShortNoFence(&Port->State, (USHORT)(ReadUShortNoFence(&Port->State) & ~kSerStateFirstOpen));
    SERUTL_ProcessSerialEventsLocked(Port, saved & kApiReportedBits, kSerAllEventMask, NoCompletion, &queued);
    KeReleaseSpinLock(&Port->EventLock, irql);
    if (queued)
        SERDSP_PostCompletion(Port, NULL, TRUE);
}

// Writes Value into a notification request whose cancel routine could be taken back. Any IRQL up
// to DISPATCH_LEVEL.
NTSTATUS SERAPI_FillNotifyIrp(_Inout_ PIRP Irp, _In_ ULONG Value)
{
    // On failure a cancel has claimed the IRP and the caller must leave it alone. On success the
    // caller owns it and still has to empty the slot and complete the request, as neither happens
    // here.
    if (IoSetCancelRoutine(Irp, NULL) == NULL)
        return STATUS_UNSUCCESSFUL;
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &Value, sizeof(Value)); // checked when parked
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = sizeof(Value);
    return STATUS_SUCCESS;
}

// The file-information requests: nothing of a port is a file, so only the classes serial
// applications ask for are answered. PASSIVE_LEVEL.
NTSTATUS SERAPI_QueryInformation(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(PortDevice);
    // Each query is refused in the same way, with no bytes returned.
    Irp->IoStatus.Information = 0;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS SERAPI_SetInformation(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(PortDevice);
    // Each set request is accepted and ignored, so an application that issues one does not fail
    // because of it.
    Irp->IoStatus.Information = 0;
    return STATUS_SUCCESS;
}

// ---- the I/O control handlers, one per code: each leaves Information and returns the request's
// status (STATUS_PENDING when it parked the IRP). PASSIVE_LEVEL on the dispatch thread, but
// SET_WAIT_MASK, WAIT_ON_MASK and the power-state queries, which may run above it with spin locks
// only.

// IOCTL_SERIAL_SET_BAUD_RATE.
NTSTATUS SERAPI_SetBaudRate(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    const ApiBuffer b = API_BufferOf(Irp);
    NTSTATUS status;
    ApiLineCoding coding;
    if (b.Buffer == NULL)
        return STATUS_INVALID_PARAMETER;
    if (b.In < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    status = SERAPI_GetLineCoding(PortDevice, &coding);
    if (!NT_SUCCESS(status))
        return status;
    // Only the rate is replaced; the other fields come from SERAPI_GetLineCoding, as the set call
    // takes a complete coding.
    RtlCopyMemory(&coding.Rate, b.Buffer, sizeof(ULONG));
    status = SERAPI_SetLineCoding(PortDevice, &coding);
    if (NT_SUCCESS(status))
        API_SetInformation(Irp, b, sizeof(ULONG));
    return status;
}

// IOCTL_SERIAL_SET_QUEUE_SIZE.
NTSTATUS SERAPI_SetQueueSize(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    const ApiBuffer b = API_BufferOf(Irp);
    UNREFERENCED_PARAMETER(PortDevice);
    // The queue sizes are accepted but not used. The 8 bytes are the size of the request's record,
    // two ULONG values.
    API_SetInformation(Irp, b, 8);
    return STATUS_SUCCESS;
}

// IOCTL_SERIAL_SET_LINE_CONTROL.
NTSTATUS SERAPI_SetLineControl(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    const ApiBuffer b = API_BufferOf(Irp);
    NTSTATUS status;
    ApiLineCoding coding;
    if (b.Buffer == NULL)
        return STATUS_INVALID_PARAMETER;
    if (b.In < sizeof(SERIAL_LINE_CONTROL))
        return STATUS_BUFFER_TOO_SMALL;
    SERIAL_LINE_CONTROL line;
    RtlCopyMemory(&line, b.Buffer, sizeof(line));
    // Only 7 and 8 data bits have a code here. Other lengths are refused before any request goes
    // to the device.
    if (line.WordLength != 7 && line.WordLength != 8)
        return STATUS_INVALID_PARAMETER;
    status = SERAPI_GetLineCoding(PortDevice, &coding);
    if (!NT_SUCCESS(status))
        return status;
    // All fields but the rate come from the application, so the coding fetched before serves only
    // to supply the rate.
    coding.CharFormat = line.StopBits;
    coding.Parity = line.Parity;
    coding.DataCode = line.WordLength == 7 ? kApiCode7Bits : kApiCode8Bits;
    status = SERAPI_SetLineCoding(PortDevice, &coding);
    if (NT_SUCCESS(status))
        API_SetInformation(Irp, b, sizeof(SERIAL_LINE_CONTROL));
    return status;
}

// IOCTL_SERIAL_SET_BREAK_ON.
NTSTATUS SERAPI_SetBreakOn(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    return API_SetBreak(PortDevice, TRUE);
}

// IOCTL_SERIAL_SET_BREAK_OFF.
NTSTATUS SERAPI_SetBreakOff(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    return API_SetBreak(PortDevice, FALSE);
}

// IOCTL_SERIAL_SET_TIMEOUTS.
NTSTATUS SERAPI_SetTimeouts(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    // The length must match exactly; a longer input is refused too, unlike in the other set
    // requests, which accept one.
    if (b.Buffer == NULL || b.In != sizeof(SERIAL_TIMEOUTS))
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(port->Timeouts, b.Buffer, sizeof(SERIAL_TIMEOUTS));
    // The mode and both flags are derived from the values just stored, so they must be computed
    // again whenever Timeouts changes.
    port->ReadTimeoutMode =
        API_TimeoutMode(*port->Timeouts, &port->ReadIntervalFlag, &port->ReadFirstByteFlag);
    API_SetInformation(Irp, b, sizeof(SERIAL_TIMEOUTS));
    return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_TIMEOUTS.
NTSTATUS SERAPI_GetTimeouts(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    return API_CopyOut(Irp, b, port->Timeouts, sizeof(SERIAL_TIMEOUTS));
}

// IOCTL_SERIAL_SET_DTR.
NTSTATUS SERAPI_SetDtr(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    return API_SetLine(PortDevice, kSerLineDtr, TRUE);
}

// IOCTL_SERIAL_CLR_DTR.
NTSTATUS SERAPI_ClrDtr(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    return API_SetLine(PortDevice, kSerLineDtr, FALSE);
}

// IOCTL_SERIAL_SET_RTS.
NTSTATUS SERAPI_SetRts(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    return API_SetLine(PortDevice, kSerLineRts, TRUE);
}

// IOCTL_SERIAL_CLR_RTS.
NTSTATUS SERAPI_ClrRts(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    return API_SetLine(PortDevice, kSerLineRts, FALSE);
}

// IOCTL_SERIAL_RESET_DEVICE.
NTSTATUS SERAPI_ResetDevice(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    UNREFERENCED_PARAMETER(Irp);
    if (port->PortKind == SerPortUnusable)
        return STATUS_UNSUCCESSFUL;
    // Forgets the cached rate, so a cached port reports 115200 again. No request is sent to the
    // device.
    port->CachedValid = 0;
    return STATUS_SUCCESS;
}

// IOCTL_SERIAL_SET_XOFF, IOCTL_SERIAL_SET_XON.
NTSTATUS SERAPI_RejectXonXoff(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(PortDevice);
    return STATUS_INVALID_PARAMETER;
}

// IOCTL_SERIAL_GET_WAIT_MASK.
NTSTATUS SERAPI_GetWaitMask(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    return API_CopyOut(Irp, b, &port->WaitMask, sizeof(ULONG));
}

// IOCTL_SERIAL_SET_WAIT_MASK.
NTSTATUS SERAPI_SetWaitMask(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    NTSTATUS status;
    // The mask itself is not checked. A mask of 0 is accepted and makes later WAIT_ON_MASK
    // requests fail until another one is set.
    status = API_Need(b, b.In, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    ULONG mask;
    RtlCopyMemory(&mask, b.Buffer, sizeof(mask));
    KIRQL irql;
    KeAcquireSpinLock(&port->EventLock, &irql);
    port->WaitMask = mask;
    KeReleaseSpinLock(&port->EventLock, irql);
    // A wait parked under the old mask ends with the value 0, as serial applications expect. The
    // lock is released first because this call takes it again, and a spin lock must not be
    // acquired twice.
    SERAPI_CompleteWaitOnMask(port);
    return STATUS_SUCCESS;
}

// IOCTL_SERIAL_WAIT_ON_MASK.
NTSTATUS SERAPI_WaitOnMask(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    const ApiBuffer b = API_BufferOf(Irp);
    return API_WaitOnMask(PortDevice, Irp, b);
}

// IOCTL_SERIAL_PURGE.
NTSTATUS SERAPI_Purge(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    const ApiBuffer b = API_BufferOf(Irp);
    return API_Purge(PortDevice, b);
}

// IOCTL_SERIAL_GET_BAUD_RATE.
NTSTATUS SERAPI_GetBaudRate(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    const ApiBuffer b = API_BufferOf(Irp);
    NTSTATUS status;
    ApiLineCoding coding;
    // The output is checked before the line coding is fetched, so a request that cannot be
    // answered causes no USB transfer.
    status = API_Need(b, b.Out, sizeof(ULONG));
    if (NT_SUCCESS(status))
        status = SERAPI_GetLineCoding(PortDevice, &coding);
    return NT_SUCCESS(status) ? API_CopyOut(Irp, b, &coding.Rate, sizeof(ULONG)) : status;
}

// IOCTL_SERIAL_GET_LINE_CONTROL.
NTSTATUS SERAPI_GetLineControl(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    const ApiBuffer b = API_BufferOf(Irp);
    NTSTATUS status;
    ApiLineCoding coding;
    status = API_Need(b, b.Out, sizeof(SERIAL_LINE_CONTROL));
    if (NT_SUCCESS(status))
        status = SERAPI_GetLineCoding(PortDevice, &coding);
    if (!NT_SUCCESS(status))
        return status;
    // The initializers follow the field order of the structure: stop bits, parity, word length.
    // Data code 3 becomes a word length of 8.
    SERIAL_LINE_CONTROL line = {coding.CharFormat, coding.Parity,
                                (UCHAR)(coding.DataCode == kApiCode7Bits ? 7 : 8)};
    return API_CopyOut(Irp, b, &line, sizeof(line));
}

// IOCTL_SERIAL_GET_CHARS.
NTSTATUS SERAPI_GetChars(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    return API_CopyOut(Irp, b, port->Chars, sizeof(SERIAL_CHARS));
}

// IOCTL_SERIAL_SET_CHARS.
NTSTATUS SERAPI_SetChars(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    NTSTATUS status;
    status = API_Need(b, b.In, sizeof(SERIAL_CHARS));
    if (NT_SUCCESS(status))
    {
        RtlCopyMemory(port->Chars, b.Buffer, sizeof(SERIAL_CHARS));
        API_SetInformation(Irp, b, sizeof(SERIAL_CHARS));
    }
    return status;
}

// IOCTL_SERIAL_GET_HANDFLOW.
NTSTATUS SERAPI_GetHandflow(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    return API_CopyOut(Irp, b, port->Handflow, sizeof(SERIAL_HANDFLOW));
}

// IOCTL_SERIAL_SET_HANDFLOW.
NTSTATUS SERAPI_SetHandflow(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    NTSTATUS status;
    status = API_Need(b, b.In, sizeof(SERIAL_HANDFLOW));
    if (!NT_SUCCESS(status))
        return status;
    SERIAL_HANDFLOW flow;
    RtlCopyMemory(&flow, b.Buffer, sizeof(flow));
    // The settings are checked in a local copy, so a refused request leaves the stored ones as
    // they were.
    if ((flow.ControlHandShake & SERIAL_CONTROL_INVALID) || (flow.FlowReplace & SERIAL_FLOW_INVALID))
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(port->Handflow, &flow, sizeof(flow));
    // Handshaking on a line implies that it is on, so the line is raised at once. The results are
    // ignored: the settings stay stored and the request succeeds even if the device refuses the
    // line.
    if (flow.FlowReplace & SERIAL_RTS_HANDSHAKE)
        API_SetLine(PortDevice, kSerLineRts, TRUE);
    if (flow.ControlHandShake & SERIAL_DTR_HANDSHAKE)
        API_SetLine(PortDevice, kSerLineDtr, TRUE);
    API_SetInformation(Irp, b, sizeof(SERIAL_HANDFLOW));
    return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_MODEMSTATUS.
NTSTATUS SERAPI_GetModemStatus(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    if (b.Buffer == NULL || b.Out < sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    // Runs before the modem status is read, so the first query after an open sees the derived
    // state. It takes the event lock and must be called without it.
    if (ReadUShortNoFence(&port->State) & kSerStateFirstOpen)
        SERAPI_ReportPendingEvents(port, FALSE);
    // A port that is not working reports all modem lines as off instead of the last state it saw.
    const ULONG modem = API_IsWorking(port) ? (ULONG)(ReadUCharNoFence(&port->ModemStatus) & kApiModemLines) : 0;
    return API_CopyOut(Irp, b, &modem, sizeof(modem));
}

// IOCTL_SERIAL_GET_COMMSTATUS.
NTSTATUS SERAPI_GetCommStatus(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    NTSTATUS status;
    // Checked first because the query clears the error bits; a request with a short buffer must
    // fail before they are lost.
    status = API_Need(b, b.Out, sizeof(SERIAL_STATUS));
    if (!NT_SUCCESS(status))
        return status;
    SERIAL_STATUS stopped = {};
    stopped.Errors = 0x1F;
    stopped.EofReceived = TRUE;
    // A port that is not working answers from the local block, so errors collected in CommStatus
    // stay there until it works again.
    SERIAL_STATUS* block = API_IsWorking(port) ? port->CommStatus : &stopped;
    const ULONG outQueue = SERWT_GetOutQueueCount(port); // under the write lock, never inside the read lock
    // The read engine raises error bits under the read lock: copied and cleared in the same hold.
    SERIAL_STATUS copy;
    KIRQL irql;
    KeAcquireSpinLock(&port->ReadLock, &irql);
    block->HoldReasons = 0;
    block->AmountInInQueue = block == &stopped ? 0 : (ULONG)SERRD_GetInQueueCount(port);
    block->AmountInOutQueue = outQueue;
    // The answer is copied out before the clearing. An error is thus reported once: a second query
    // shows 0 unless the read engine has raised a new one.
    copy = *block;
    block->Errors = 0;
    block->EofReceived = FALSE;
    KeReleaseSpinLock(&port->ReadLock, irql);
    return API_CopyOut(Irp, b, &copy, sizeof(SERIAL_STATUS));
}

// IOCTL_SERIAL_XOFF_COUNTER.
NTSTATUS SERAPI_XoffCounter(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(PortDevice);
    return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_PROPERTIES.
NTSTATUS SERAPI_GetProperties(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    SERIAL_COMMPROP* prop = port->CommProp;
    // The block is rebuilt on each query, so fields that are not assigned below are reported as 0.
    RtlZeroMemory(prop, sizeof(*prop));
    prop->PacketLength = sizeof(SERIAL_COMMPROP);
    prop->PacketVersion = 2;
    prop->ServiceMask = 1;
    // Both the largest and the current receive queue are the size of the port's own L1 buffer; the
    // size an application asks for does not change them.
    prop->MaxRxQueue = port->L1Size;
    prop->MaxBaud = 0x10000000;
    prop->ProvSubType = port->PortKind == SerPortUnusable ? 0 : 1;
    prop->ProvCapabilities = 0xCF;
    prop->SettableParams = 0x7F;
    prop->SettableBaud = 0x1003FFFF;
    prop->SettableData = 0x000F;
    prop->SettableStopParity = 0x1F07;
    prop->CurrentRxQueue = port->L1Size;
    return API_CopyOut(Irp, b, prop, sizeof(SERIAL_COMMPROP));
}

// IOCTL_SERIAL_GET_DTRRTS.
NTSTATUS SERAPI_GetDtrRts(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    // Reports the remembered lines without asking the device, which is why they are updated only
    // after a successful request.
    const ULONG lines = port->ControlLines & (kSerLineDtr | kSerLineRts);
    return API_CopyOut(Irp, b, &lines, sizeof(lines));
}

// IOCTL_SERIAL_LSRMST_INSERT.
NTSTATUS SERAPI_LsrMstInsert(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    NTSTATUS status;
    // The escape character is read only from an input that holds it.
    status = API_Need(b, b.In, 1);
    if (NT_SUCCESS(status))
    {
        port->EscapeChar = *static_cast<PUCHAR>(b.Buffer);
        API_SetInformation(Irp, b, 1);
    }
    return status;
}

// IOCTL_SERIAL_GET_STATS.
NTSTATUS SERAPI_GetStats(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    return API_CopyOut(Irp, b, port->PerfStats, sizeof(SERIALPERF_STATS));
}

// IOCTL_SERIAL_CLEAR_STATS.
NTSTATUS SERAPI_ClearStats(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    UNREFERENCED_PARAMETER(Irp);
    RtlZeroMemory(port->PerfStats, sizeof(SERIALPERF_STATS));
    return STATUS_SUCCESS;
}

// WIN2K_DUN_IOCTL.
static NTSTATUS API_NotSupported(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(PortDevice);
    // Listing the code with this handler gives it STATUS_NOT_SUPPORTED; a code missing from the
    // table gets STATUS_INVALID_PARAMETER.
    return STATUS_NOT_SUPPORTED;
}

// IOCTL_VTOMSER_WAIT_NOTIFY.
NTSTATUS SERAPI_WaitNotify(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    const ApiBuffer b = API_BufferOf(Irp);
    return API_WaitNotify(PortDevice, Irp, b);
}

// IOCTL_VTDEV_SEND_ENCAPSULATED, IOCTL_VTDEV_SEND_CONTROL.
NTSTATUS SERAPI_SendEncapsulatedCommand(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    NTSTATUS status;
    if (port->PortKind == SerPortUnusable)
        return STATUS_UNSUCCESSFUL;
    // wLength holds 16 bits: a longer command would be cut on the wire.
    if (b.Buffer == NULL || b.In == 0 || b.In > kApiMaxEncapsulated)
        return STATUS_INVALID_PARAMETER;
    // The input goes unchanged to the data interface as the command. The buffer is only read, so
    // the bytes returned to the caller are the command itself.
    status = API_ClassRequest(PortDevice, kApiClassOut, kApiSendEncapsulated, 0, port->DataInterface,
                              b.Buffer, b.In);
    if (NT_SUCCESS(status))
        API_SetInformation(Irp, b, b.In);
    return status;
}

// IOCTL_VTUSB_SYSTEM_POWER: the selector byte in, the selector and the answer out. A request
// without its selector is refused, or byte 0 of a buffer nobody filled would go back.
static NTSTATUS API_SystemPower(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    constexpr ULONG kAnswerBytes = 2;
    if (b.Buffer == NULL || b.Out < kAnswerBytes || b.In < 1)
        return STATUS_UNSUCCESSFUL;
    SERNTF_GetSystemPowerState(b.Buffer);
    Irp->IoStatus.Information = kAnswerBytes;
    return STATUS_SUCCESS;
}

// IOCTL_VTUSB_DEVICE_POWER.
static NTSTATUS API_DevicePower(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(PortDevice);
    const ApiBuffer b = API_BufferOf(Irp);
    if (b.Buffer == NULL || b.Out < sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    SERNTF_GetDevicePowerState(b.Buffer);
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// IOCTL_VTUSB_VTDEV_NOTIFY.
static NTSTATUS API_DeviceNotify(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    return SERNTF_WaitDeviceNotify(PortDevice, Irp->AssociatedIrp.SystemBuffer, Irp);
}

// IOCTL_VTOMSER_DRIVER_ID.
NTSTATUS SERAPI_GetDriverId(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    const ApiBuffer b = API_BufferOf(Irp);
    return API_DriverId(PortDevice, Irp, b);
}

namespace
{

// The I/O controls a port answers and their handlers.
struct ApiHandler
{
    // Codes are compared as whole values, including their access and method bits.
    ULONG Code;
    NTSTATUS (*Handler)(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp);
};
// The table is searched from the top and the first match wins, so each code should appear once.
// Two codes may share a handler, as SET_XOFF and SET_XON do. A new request needs an entry here and
// a handler that follows the status and Information rules above.
const ApiHandler kApiHandlers[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, SERAPI_SetBaudRate},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, SERAPI_SetQueueSize},
    {IOCTL_SERIAL_SET_LINE_CONTROL, SERAPI_SetLineControl},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, SERAPI_ImmediateChar},
    {IOCTL_SERIAL_SET_BREAK_ON, SERAPI_SetBreakOn},
    {IOCTL_SERIAL_SET_BREAK_OFF, SERAPI_SetBreakOff},
    {IOCTL_SERIAL_SET_TIMEOUTS, SERAPI_SetTimeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, SERAPI_GetTimeouts},
    {IOCTL_SERIAL_SET_DTR, SERAPI_SetDtr},
    {IOCTL_SERIAL_CLR_DTR, SERAPI_ClrDtr},
    {IOCTL_SERIAL_SET_RTS, SERAPI_SetRts},
    {IOCTL_SERIAL_CLR_RTS, SERAPI_ClrRts},
    {IOCTL_SERIAL_RESET_DEVICE, SERAPI_ResetDevice},
    {IOCTL_SERIAL_SET_XOFF, SERAPI_RejectXonXoff},
    {IOCTL_SERIAL_SET_XON, SERAPI_RejectXonXoff},
    {IOCTL_SERIAL_GET_WAIT_MASK, SERAPI_GetWaitMask},
    {IOCTL_SERIAL_SET_WAIT_MASK, SERAPI_SetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, SERAPI_WaitOnMask},
    {IOCTL_SERIAL_PURGE, SERAPI_Purge},
    {IOCTL_SERIAL_GET_BAUD_RATE, SERAPI_GetBaudRate},
    {IOCTL_SERIAL_GET_LINE_CONTROL, SERAPI_GetLineControl},
    {IOCTL_SERIAL_GET_CHARS, SERAPI_GetChars},
    {IOCTL_SERIAL_SET_CHARS, SERAPI_SetChars},
    {IOCTL_SERIAL_GET_HANDFLOW, SERAPI_GetHandflow},
    {IOCTL_SERIAL_SET_HANDFLOW, SERAPI_SetHandflow},
    {IOCTL_SERIAL_GET_MODEMSTATUS, SERAPI_GetModemStatus},
    {IOCTL_SERIAL_GET_COMMSTATUS, SERAPI_GetCommStatus},
    {IOCTL_SERIAL_XOFF_COUNTER, SERAPI_XoffCounter},
    {IOCTL_SERIAL_GET_PROPERTIES, SERAPI_GetProperties},
    {IOCTL_SERIAL_GET_DTRRTS, SERAPI_GetDtrRts},
    {IOCTL_SERIAL_LSRMST_INSERT, SERAPI_LsrMstInsert},
    {IOCTL_SERIAL_GET_STATS, SERAPI_GetStats},
    {IOCTL_SERIAL_CLEAR_STATS, SERAPI_ClearStats},
    {WIN2K_DUN_IOCTL, API_NotSupported},
    {IOCTL_VTOMSER_WAIT_NOTIFY, SERAPI_WaitNotify},
    {IOCTL_VTDEV_SEND_ENCAPSULATED, SERAPI_SendEncapsulatedCommand},
    {IOCTL_VTDEV_SEND_CONTROL, SERAPI_SendEncapsulatedCommand},
    {IOCTL_VTUSB_SYSTEM_POWER, API_SystemPower},
    {IOCTL_VTUSB_DEVICE_POWER, API_DevicePower},
    {IOCTL_VTUSB_VTDEV_NOTIFY, API_DeviceNotify},
    {IOCTL_VTOMSER_DRIVER_ID, SERAPI_GetDriverId},
};

} // namespace

// Handles one serial I/O control; leaves Information and returns the status (STATUS_PENDING
// when the IRP is parked). Codes without a handler: STATUS_INVALID_PARAMETER. PASSIVE_LEVEL;
// SET_WAIT_MASK and WAIT_ON_MASK up to DISPATCH_LEVEL.
NTSTATUS SERAPI_DeviceControl(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    const ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    // Cleared before the handler runs, so one that fails or returns no data need not set it.
    Irp->IoStatus.Information = 0;
    for (const ApiHandler& handler : kApiHandlers)
    {
        // The handler's status is returned as it is. After STATUS_PENDING the IRP may already have
        // been completed, so nothing here may touch it after the call.
        if (handler.Code == code)
            return handler.Handler(PortDevice, Irp);
    }
    return STATUS_INVALID_PARAMETER;
}

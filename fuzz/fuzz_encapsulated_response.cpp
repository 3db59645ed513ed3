// Fuzzes the fetch side of the encapsulated control channel: responses of any length and shape,
// fetches that fail or report more than was asked, READ_CONTROL requests of any size posted,
// cancelled and purged in any order. The input is a script of steps:
//   op 0: post a READ_CONTROL request; two bytes give its room (0..4199); past the 8th, nothing
//   op 1: one fetch; two bytes give the response length, that many bytes follow (cut to the rest of
//         the input); flag 0x10 fails the transfer, flag 0x20 reports 4097 bytes or more
//   op 2: cancel the oldest request still pending
//   op 3: purge the control read queue
// (op = byte & 3, flags in the same byte); steps past the 10th are ignored. The device below the transport answers the fetch with
// the step's bytes.
//
// Held besides not crashing: each request is completed at most once; a fetch delivers into the
// oldest pending request exactly when the transfer succeeded with 1..4096 bytes and a request was
// pending (whole, or cut to the room with STATUS_BUFFER_TOO_SMALL); a failed or empty fetch
// completes nothing; and nothing is left allocated.
#include <usbdlib.h>
#include <wdm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "../common/vtcommon.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "vtioctl.h"

namespace {

constexpr ULONG kMaxRoom = 4200;
constexpr ULONG kMaxResponse = 4096;
constexpr UCHAR kFailFlag = 0x10;
constexpr UCHAR kOversizeFlag = 0x20;

sim::Kernel* g_kernel;
PDRIVER_OBJECT g_network;
PDRIVER_OBJECT g_lowerDriver;
PDEVICE_OBJECT g_lower;
PDEVICE_OBJECT g_transport;
std::vector<UCHAR>* g_built; // the transport extension as built, put back after each input

// What the device answers to the next fetch.
struct Answer {
    const uint8_t* bytes = nullptr;
    ULONG length = 0;
    bool fail = false;
    bool oversize = false;
} g_answer;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_encapsulated_response: %s\n", what);
    std::abort();
}

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (location->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
        location->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB)
    {
        PURB urb = static_cast<PURB>(location->Parameters.Others.Argument1);
        auto& request = urb->UrbControlVendorClassRequest;
        if (g_answer.fail)
        {
            request.TransferBufferLength = 0;
            urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
        }
        else
        {
            const ULONG copied = g_answer.length < request.TransferBufferLength ? g_answer.length : request.TransferBufferLength;
            if (copied != 0)
                std::memcpy(request.TransferBuffer, g_answer.bytes, copied);
            request.TransferBufferLength = g_answer.oversize ? kMaxResponse + 1 + g_answer.length : copied;
            urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
            status = STATUS_SUCCESS;
        }
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

struct Posted {
    PIRP irp = nullptr;
    std::vector<UCHAR> buffer;
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

// The requests an input may post, made once per process and reused: more would only repeat what
// these show, and an IRP made and freed per step was most of an input's cost. Eight pending
// requests and ten steps reach every order of posts, fetches, cancels and purges that longer
// scripts do; each step past them only made an input dearer.
constexpr size_t kMaxPosts = 8;
constexpr size_t kMaxSteps = 10; // an input's steps past these are ignored
struct PostedSet {
    Posted items[kMaxPosts];
    size_t count = 0;
    Posted* begin() { return items; }
    Posted* end() { return items + count; }
} * g_posted;

NTSTATUS OnDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* p = static_cast<Posted*>(context);
    ++p->completions;
    p->status = irp->IoStatus.Status;
    p->information = irp->IoStatus.Information;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completes what reached the control completion list, as the interrupt thread does.
void Drain(TransportDeviceExtension& ext)
{
    USBUTL_DrainCompletionList(&ext, &ext.ControlCompletionList, &ext.ControlLock, UsbQueueControl);
}

Posted* OldestPending(PostedSet& posted)
{
    for (Posted& p : posted)
        if (p.completions == 0)
            return &p;
    return nullptr;
}

void Post(TransportDeviceExtension& ext, PostedSet& posted, ULONG room)
{
    if (posted.count == kMaxPosts)
        return;
    Posted* p = &posted.items[posted.count++];
    p->completions = 0;
    p->status = STATUS_PENDING;
    p->information = 0;
    p->buffer.assign(room, 0xEE);
    p->buffer.shrink_to_fit(); // exactly the room, so a write past it is caught
    IoReuseIrp(p->irp, STATUS_SUCCESS);
    p->irp->AssociatedIrp.SystemBuffer = room != 0 ? p->buffer.data() : nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(p->irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_VTDEV_READ_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = room;
    next->DeviceObject = g_transport;
    IoSetCompletionRoutine(p->irp, OnDone, p, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(p->irp);
    IoGetCurrentIrpStackLocation(p->irp)->DeviceObject = g_transport;
    if (!NT_SUCCESS(IoAcquireRemoveLock(ext.RemoveLockPointer, p->irp)))
        Fail("remove lock refused");
    InterlockedIncrement(&ext.OutstandingIrps);
    if (USBENC_QueueReadControl(g_transport, p->irp, PASSIVE_LEVEL) != STATUS_PENDING)
        Fail("a fresh read was not queued");
    if (p->irp->CancelRoutine != USBENC_ReadControlCancelRoutine)
        Fail("a queued read cannot be cancelled");
}

void Fetch(TransportDeviceExtension& ext, PostedSet& posted)
{
    Posted* target = OldestPending(posted);
    const NTSTATUS status = USBENC_GetEncapsulatedResponse(g_transport, 0);
    Drain(ext);
    const bool message = !g_answer.fail && !g_answer.oversize && g_answer.length != 0;
    if (target == nullptr)
    {
        for (Posted& p : posted)
            if (p.completions > 1)
                Fail("a request completed twice");
        return;
    }
    if (!message)
    {
        if (target->completions != 0)
            Fail("a failed or empty fetch completed a request");
        if (g_answer.fail || g_answer.oversize ? NT_SUCCESS(status) : status != STATUS_SUCCESS)
            Fail("the fetch reported the wrong outcome");
        return;
    }
    if (status != STATUS_SUCCESS || target->completions != 1)
        Fail("a fetched response did not complete the oldest request");
    const ULONG room = (ULONG)target->buffer.size();
    const ULONG expected = g_answer.length < room ? g_answer.length : room;
    if (target->information != expected ||
        target->status != (expected < g_answer.length ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS))
        Fail("a delivered response has the wrong length or status");
    if (expected != 0 && std::memcmp(target->buffer.data(), g_answer.bytes, expected) != 0)
        Fail("a delivered response has the wrong bytes");
    if (room > expected && target->buffer[expected] != 0xEE)
        Fail("a response was written past its length");
}

ULONG Word(const uint8_t*& at, const uint8_t* end)
{
    ULONG value = 0;
    for (int i = 0; i < 2 && at < end; ++i)
        value |= ULONG(*at++) << (8 * i);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_network = sim::io::CreateDriverObject(u"fuzzenc", nullptr);
    MPMAIN_DetectNdisVersion();
    MPMAIN_InitDriverGlobals();
    g_Mp.DriverObject = g_network;
    g_lowerDriver = sim::io::CreateDriverObject(u"fuzzencusb", nullptr);
    for (PDRIVER_DISPATCH& entry : g_lowerDriver->MajorFunction)
        entry = LowerDispatch;
    if (!NT_SUCCESS(IoCreateDevice(g_lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_lower)))
        Fail("no lower device");
    g_lower->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!NT_SUCCESS(IoCreateDevice(g_network, sizeof(TransportDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                   &g_transport)))
        Fail("no transport device");
    g_transport->StackSize = (CCHAR)(g_lower->StackSize + 1);
    g_transport->Flags &= ~DO_DEVICE_INITIALIZING;
    // The transport device is built once: its construction (capabilities query, idle-time read,
    // transfer descriptors) was most of an input's cost. Each input starts from this copy.
    if (!NT_SUCCESS(USBCFG_InitDeviceExtension(0, g_lower, g_transport, "fuzz")))
        Fail("transport device not constructed");
    TransportDeviceExtension& ext = *UsbExtension(g_transport);
    ext.LowerDevice = g_lower;
    ext.DeviceState = kUsbStateStarted;
    const UCHAR* built = reinterpret_cast<const UCHAR*>(&ext);
    g_built = new std::vector<UCHAR>(built, built + sizeof(TransportDeviceExtension));
    g_posted = new PostedSet;
    for (Posted& p : g_posted->items)
        p.irp = IoAllocateIrp((CCHAR)(g_transport->StackSize + 1), FALSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ULONG64 before = sim::pool::OutstandingByTag(kUsbPoolTag).blocks;
    TransportDeviceExtension& ext = *UsbExtension(g_transport);

    PostedSet& posted = *g_posted;
    posted.count = 0;
    const uint8_t* at = data;
    const uint8_t* end = data + size;
    for (size_t steps = 0; steps < kMaxSteps && at < end; ++steps)
    {
        const uint8_t step = *at++;
        switch (step & 3)
        {
        case 0:
            Post(ext, posted, Word(at, end) % kMaxRoom);
            break;
        case 1: {
            const ULONG wanted = Word(at, end);
            const ULONG length = wanted < (ULONG)(end - at) ? wanted : (ULONG)(end - at);
            g_answer = {at, length, (step & kFailFlag) != 0, (step & kOversizeFlag) != 0};
            at += length;
            Fetch(ext, posted);
            break;
        }
        case 2:
            if (Posted* p = OldestPending(posted))
                IoCancelIrp(p->irp);
            Drain(ext);
            break;
        default:
            USBENC_PurgeControlQueue(&ext, &ext.ControlReadQueue, FALSE, "fuzz");
            Drain(ext);
            break;
        }
    }
    USBENC_PurgeControlQueue(&ext, &ext.ControlReadQueue, FALSE, "fuzz");
    Drain(ext);
    for (Posted& p : posted)
    {
        if (p.completions != 1)
            Fail("a request was not completed exactly once");
        std::vector<UCHAR>().swap(p.buffer); // the input's memory goes with it
    }
    if (ext.OutstandingIrps != 0)
        Fail("a request kept its remove-lock reference");
    if (!IsListEmpty(&ext.ControlReadQueue) || !IsListEmpty(&ext.ControlCompletionList))
        Fail("a request stayed queued");
    // The next input meets the channel as it was built (its queues are empty again, as they were).
    std::memcpy(static_cast<void*>(&ext), g_built->data(), sizeof(TransportDeviceExtension));
    if (sim::pool::OutstandingByTag(kUsbPoolTag).blocks != before)
        Fail("the channel left pool blocks behind");
    return 0;
}

// Fuzzes the control device's I/O control requests as user mode sends them: each record picks a
// record (main or user client), a code, the input bytes and the output length; the IRP's system
// buffer is exactly max(input, output) bytes, so any read or write past what the caller gave is
// caught. The adapter has no transport device and no filter below it.
//
// Input: records {u8 selector (bit 0: client record; the rest: index into the code list, past
// its end an arbitrary code), u8 output length, u8 input length, input bytes}; a record running
// past the end takes what is left, and records past the 16th are ignored.
//
// Held besides not crashing: Information never exceeds the output length, and a request that
// pends (a notification wait) is finished by its cancellation.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/miniport/mpioc.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"
#include "vtioctl.h"

namespace {

const ULONG kCodes[] = {
    IOCTL_VTDEV_WAIT_NOTIFY,        IOCTL_VTDEV_GET_VERSION_INFO,    IOCTL_VTDEV_FLOW_OFF,
    IOCTL_VTDEV_FLOW_ON,            IOCTL_VTDEV_SEND_RAW,            IOCTL_VTDEV_GET_PEER_INFO,
    IOCTL_VTDEV_GET_DEVICE_NAME,    IOCTL_VTDEV_WAIT_V4_NOTIFY,      IOCTL_VTDEV_WAIT_V6_NOTIFY,
    IOCTL_VTDEV_GET_VERSION_STATE,  IOCTL_VTDEV_GET_PENDING_COUNT,   IOCTL_VTDEV_PURGE_CLIENT,
    IOCTL_VTDEV_SET_DEBUG_MASK,     IOCTL_VTDEV_ALLOCATE_CLIENT,     IOCTL_VTDEV_GET_CLIENT_ID,
    IOCTL_VTDEV_GET_SERVICE_VERSION, IOCTL_VTDEV_GET_MEID,           IOCTL_VTDEV_CREATE_EVENT,
    IOCTL_VTDEV_CREATE_EVENT_WIDE,  IOCTL_VTDEV_CLOSE_EVENT,         IOCTL_VTDEV_QUERY_FILTER_DEVICE,
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);
constexpr size_t kRecordHeaderSize = 3;

sim::Kernel* g_kernel;
KSPIN_LOCK g_listLock;
MiniportAdapter* g_adapter;
DEVICE_OBJECT g_controlDevice; // stands in for the filter-made control device: no driver of its own
PDEVICE_OBJECT g_control;
FILE_OBJECT g_mainFile;
FILE_OBJECT g_clientFile;
PIRP g_irp; // every request's, made once and reused
constexpr size_t kMaxRecords = 16; // an input's records past these are ignored

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_control_device_ioctl: %s\n", what);
    std::abort();
}

// One METHOD_BUFFERED request on a record's file object; returns after it has finished.
void Send(PFILE_OBJECT file, ULONG code, const uint8_t* in, ULONG inLength, ULONG outLength)
{
    ULONG size = inLength > outLength ? inLength : outLength;
    std::vector<uint8_t> buffer(size);
    if (inLength != 0)
        std::copy(in, in + inLength, buffer.begin());
    PIRP irp = g_irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->AssociatedIrp.SystemBuffer = size != 0 ? buffer.data() : nullptr;
    irp->RequestorMode = UserMode;
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    sp->DeviceObject = g_control;
    sp->FileObject = file;
    sp->Parameters.DeviceIoControl.IoControlCode = code;
    sp->Parameters.DeviceIoControl.InputBufferLength = inLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    if (MPIOC_DispatchIrp(g_control, irp) == STATUS_PENDING)
        IoCancelIrp(irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (irp->IoStatus.Information > outLength)
        Fail("Information beyond the output buffer");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_irp = IoAllocateIrp(2, FALSE);
    g_Mp.PoolType = NonPagedPool;
    MPMAIN_InitDriverGlobals();
    KeInitializeSpinLock(&g_listLock);
    g_Mp.ControlRecordListLock = &g_listLock;
    InitializeListHead(&g_Mp.ControlRecordList);
    if (!NT_SUCCESS(MPINI_AllocateAdapter(&g_adapter)))
        Fail("no adapter");
    g_adapter->StateFlags = kMpStateInitialised;
    g_adapter->VersionObtained = 1;
    KeInitializeMutex(&g_adapter->NamedEventLock, 0);
    g_control = &g_controlDevice;
    ControlDeviceRequest request = {};
    request.ControlDevice = g_control;
    ControlRecord* client = nullptr;
    if (!NT_SUCCESS(MPIOC_AllocateRecord(nullptr, MpIocKindMain, g_adapter, &request, nullptr, nullptr,
                                         "\\DosDevices\\Global\\fuzz_1")) ||
        !NT_SUCCESS(MPIOC_AllocateRecord(&client, MpIocKindUserClient, g_adapter, &request, nullptr, nullptr,
                                         "\\DosDevices\\Global\\fuzz_1\\5")))
        Fail("no records");
    client->InUse = 1;
    client->ClientId = 7;
    client->ServiceType = 5;
    g_clientFile.FsContext = (PVOID)(ULONG_PTR)7;
    g_clientFile.FsContext2 = client;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t at = 0;
    for (size_t n = 0; n < kMaxRecords && size - at >= kRecordHeaderSize; ++n)
    {
        uint8_t selector = data[at];
        ULONG outLength = data[at + 1];
        ULONG inLength = data[at + 2];
        at += kRecordHeaderSize;
        if (inLength > size - at)
            inLength = (ULONG)(size - at);
        size_t index = selector >> 1;
        ULONG code = index < kCodeCount ? kCodes[index] : VT_IOCTL(0x800 + (ULONG)index);
        Send((selector & 1) != 0 ? &g_clientFile : &g_mainFile, code, data + at, inLength, outLength);
        at += inLength;
    }
    MPIOC_ReleaseNamedEvents(g_adapter);
    // The namespace would keep the input's events until a later create of the same name: they go
    // now, so the input leaves no memory behind (and libFuzzer need not hunt for a leak).
    sim::io::ExpireUnusedEvents();
    return 0;
}

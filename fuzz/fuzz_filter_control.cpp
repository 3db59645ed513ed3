// Fuzzes the filter's private requests and its control devices: device control requests on the
// filter device (peer information get and set, mux information, filter device, parent name, the
// named create and delete control device requests, and any other code, which passes down) from
// kernel- and user-mode senders with buffers of any size, and the requests routed through the
// control devices those create (create, close, read, write, device control, cleanup, internal).
//
// Input: one options byte (bit 0: mux on, with data interface 8 carrying mux interfaces 9-11),
// then records:
//   op 0 (filter request): u8 code (an index into the table below; past it, an arbitrary code),
//        u8 flags (bit 0: user mode; always so for the named requests, whose kernel pointers raw
//        bytes cannot give), u8 input length, u8 output length, the input bytes;
//   op 1 (named request): u8 flags (bit 0: delete; bit 1: no dispatch table; bit 2: a request of
//        the wrong size; bit 3: user mode), u8 device name, u8 link name (each an index into a few
//        real names), u8 unused; the request is queued, then carried out as the worker does;
//   op 2 (control device request): u8 major (an index into the table below), u8 input length,
//        u8 output length, u8 unused, the input bytes; sent to the first control device.
// (op = byte % 3). A record running past the end takes what is left; at most 8 records.
// The system buffer is exactly max(input, output) bytes.
//
// Held besides staying in bounds: Information never exceeds the output length (but for the peer
// information store, which reports the count it stored), every request is
// completed exactly once, and at the input's end every control device it made is gone again.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "filter/flt.h"
#include "sim/kernel/io_internal.h"
#include "vtioctl.h"
#include "vtrecords.h"

namespace {

constexpr size_t kMaxRecords = 8;
constexpr UCHAR kOptionMux = 0x01;
constexpr UCHAR kUserFlag = 0x01;
constexpr UCHAR kDeleteFlag = 0x01;
constexpr UCHAR kNoTableFlag = 0x02;
constexpr UCHAR kWrongSizeFlag = 0x04;
constexpr UCHAR kNamedUserFlag = 0x08;

const ULONG kFilterCodes[] = {
    IOCTL_VTDEV_GET_PEER_INFO,         IOCTL_VTDEV_GET_MUX_INFO,          IOCTL_VTDEV_SET_PEER_INFO,
    IOCTL_VTDEV_CREATE_CONTROL_DEVICE, IOCTL_VTDEV_DELETE_CONTROL_DEVICE, IOCTL_VTDEV_GET_FILTER_DEVICE,
    IOCTL_VTDEV_GET_PARENT_NAME,       IOCTL_VTDEV_READ_CONTROL,
};
constexpr size_t kFilterCodeCount = sizeof(kFilterCodes) / sizeof(kFilterCodes[0]);
const UCHAR kMajors[] = {IRP_MJ_CREATE, IRP_MJ_CLOSE,   IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL,
                         IRP_MJ_CLEANUP, IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_FLUSH_BUFFERS};
constexpr size_t kMajorCount = sizeof(kMajors) / sizeof(kMajors[0]);

constexpr ULONG kMuxOn = 1; // the filter's MuxEnable value for "on"

sim::Kernel* g_kernel;
PDRIVER_OBJECT g_filterDriver;
PDEVICE_OBJECT g_filter;
PDEVICE_OBJECT g_lower;
PIRP g_irp;
ControlDispatchTable g_table;
int g_completions;
// Whether this input sent a request that stores peer information (only that request writes it).
bool g_peerInfoSet;
// The control devices the network driver's stand-in took a create on, once per create not yet
// closed.
std::vector<PDEVICE_OBJECT>* g_opened;

FilterDeviceExtension* Filter();

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_filter_control: %s\n", what);
    std::abort();
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Below the filter: every request succeeds and says it moved nothing.
NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_SUCCESS, 0); }

// The network driver's routines behind a control device: they answer with the whole output.
NTSTATUS ClientDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE)
        g_opened->push_back(device);
    else if (stack->MajorFunction == IRP_MJ_CLOSE)
        for (auto it = g_opened->begin(); it != g_opened->end(); ++it)
            if (*it == device)
            {
                g_opened->erase(it);
                break;
            }
    const ULONG_PTR information =
        stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? stack->Parameters.DeviceIoControl.OutputBufferLength : 0;
    return CompleteWith(irp, STATUS_SUCCESS, information);
}

NTSTATUS OnDone(PDEVICE_OBJECT, PIRP, PVOID)
{
    ++g_completions;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One request through the filter's dispatch routine, the worker's part played when it was queued.
void Send(PDEVICE_OBJECT target, UCHAR major, ULONG code, bool user, std::vector<UCHAR>& buffer, ULONG inLength,
          ULONG outLength, bool ownBuffer = true)
{
    IoReuseIrp(g_irp, STATUS_SUCCESS);
    g_irp->AssociatedIrp.SystemBuffer = buffer.empty() && ownBuffer ? nullptr : buffer.data();
    g_irp->RequestorMode = user ? UserMode : KernelMode;
    IoSetCompletionRoutine(g_irp, OnDone, nullptr, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(g_irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(g_irp);
    stack->MajorFunction = major;
    stack->DeviceObject = target;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = inLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    g_completions = 0;
    FLT_DispatchIo(target, g_irp);
    FilterDeviceExtension* extension = Filter();
    while (!IsListEmpty(&extension->RequestQueue))
    {
        PIRP queued = CONTAINING_RECORD(RemoveHeadList(&extension->RequestQueue), IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(queued, nullptr) != nullptr)
            FLT_ProcessControlRequest(g_filter, queued);
    }
    if (g_completions != 1)
        Fail("a request was not completed exactly once");
    // The peer-information store answers with the count it stored, which its only sender, the
    // serial driver, sends without an output buffer.
    if (g_irp->IoStatus.Information > outLength && !(major == IRP_MJ_DEVICE_CONTROL && target == g_filter &&
                                                     code == IOCTL_VTDEV_SET_PEER_INFO))
        Fail("Information beyond the output buffer");
}

FilterDeviceExtension* Filter() { return static_cast<FilterDeviceExtension*>(g_filter->DeviceExtension); }

// A counted UTF-16 name: a prefix, then a tail, in a block of exactly its length (so a read past
// it is caught), made in one allocation.
struct Name {
    std::unique_ptr<char16_t[]> units;
    UNICODE_STRING string{};
    void Make(std::u16string_view prefix, std::u16string_view tail)
    {
        const size_t length = prefix.size() + tail.size();
        units.reset(new char16_t[length]);
        std::copy(prefix.begin(), prefix.end(), units.get());
        std::copy(tail.begin(), tail.end(), units.get() + prefix.size());
        string.Buffer = reinterpret_cast<PWCH>(units.get());
        string.Length = (USHORT)(length * sizeof(char16_t));
        string.MaximumLength = string.Length;
    }
};

// Puts back what an input changed: its control devices (and their opens), the peer information.
void Reset()
{
    std::vector<UCHAR> none;
    while (!g_opened->empty())
    {
        const size_t before = g_opened->size();
        Send(g_opened->back(), IRP_MJ_CLOSE, 0, false, none, 0, 0);
        // A device deleted while open keeps no routines: its close ends in the filter.
        if (g_opened->size() == before)
            g_opened->pop_back();
    }
    std::vector<PDEVICE_OBJECT>().swap(*g_opened);
    for (int i = 0; i < 64 && FLT_FindControlDeviceByFilter(g_filter) != nullptr; ++i)
        FLT_DeleteControlDevice(g_filter, nullptr);
    if (FLT_FindControlDeviceByFilter(g_filter) != nullptr)
        Fail("a control device outlived its deletion");
    FilterDeviceExtension* extension = Filter();
    if (g_peerInfoSet)
        RtlZeroMemory(extension->PeerInfo, sizeof(extension->PeerInfo));
    g_peerInfoSet = false;
    extension->PeerInfoLength = 0;
    extension->LastControlDevice = nullptr;
    extension->LastControlOwner = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    if (!NT_SUCCESS(sim::io::LoadDriver(u"sorvfilter", FLT_DriverEntry, &g_filterDriver)))
        Fail("the filter did not load");
    PDRIVER_OBJECT lowerDriver = sim::io::CreateDriverObject(u"fuzzfltlower", nullptr);
    for (PDRIVER_DISPATCH& entry : lowerDriver->MajorFunction)
        entry = LowerDispatch;
    if (!NT_SUCCESS(IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_lower)))
        Fail("no lower device");
    g_lower->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!NT_SUCCESS(IoCreateDevice(g_filterDriver, sizeof(FilterDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &g_filter)))
        Fail("no filter device");
    FilterDeviceExtension* extension = Filter();
    extension->Self = g_filter;
    extension->TraceSwitch = 1;
    std::strcpy(extension->TraceName, "fuzz0");
    extension->Type = FltExtensionFilter;
    extension->LowerDevice = IoAttachDeviceToDeviceStack(g_filter, g_lower);
    IoInitializeRemoveLock(&extension->RemoveLock, kFltRemoveLockTag, kFltRemoveLockMinutes, kFltRemoveLockHighWater);
    FLT_InitExtension(extension);
    static const char16_t kFriendly[] = u"Fuzz Modem";
    std::memcpy(extension->FriendlyName, kFriendly, sizeof(kFriendly));
    g_filter->Flags &= ~DO_DEVICE_INITIALIZING;
    for (PDRIVER_DISPATCH& routine : g_table.Routine)
        routine = ClientDispatch;
    g_opened = new std::vector<PDEVICE_OBJECT>;
    g_irp = IoAllocateIrp((CCHAR)(g_filter->StackSize + 1), FALSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FilterDeviceExtension* extension = Filter();
    const bool mux = (data[0] & kOptionMux) != 0;
    extension->MuxEnable = mux ? kMuxOn : 0;
    extension->NumIf = mux ? 1 : 0;
    extension->NumMuxIf = mux ? 3 : 0;
    RtlZeroMemory(&extension->Mux, sizeof(extension->Mux));
    if (mux)
    {
        extension->Mux.Entry[0].Owner = extension;
        extension->Mux.Entry[0].BaseInterface = 8;
        for (UCHAR j = 0; j < 3; ++j)
            extension->Mux.Entry[0].MuxInterface[j] = 9u + j;
    }

    size_t at = 1;
    for (size_t n = 0; n < kMaxRecords && at < size; ++n)
    {
        const UCHAR op = data[at++] % 3;
        UCHAR header[4] = {};
        for (UCHAR& b : header)
            b = at < size ? data[at++] : 0;
        if (op == 1)
        {
            // The names come from the network driver, not from outside: a few real ones, so that
            // creates meet names in use (also in another case) and deletes meet what they made.
            static const char16_t* const kNames[] = {u"sorvwwan_1", u"sorvwwan_2", u"SORVWWAN_1", u"sorvwwan_1_5"};
            constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);
            Name device;
            device.Make(u"\\Device\\", kNames[header[1] % kNameCount]);
            Name link;
            link.Make(u"\\DosDevices\\Global\\", kNames[header[2] % kNameCount]);
            ControlDeviceRequest request = {};
            request.Owner = &request;
            request.DeviceName = &device.string;
            request.LinkName = &link.string;
            request.DispatchTable = (header[0] & kNoTableFlag) != 0 ? nullptr : &g_table;
            if ((header[0] & kDeleteFlag) != 0)
                request.ControlDevice = FLT_FindControlDeviceByFilter(g_filter);
            const ULONG length = (header[0] & kWrongSizeFlag) != 0 ? sizeof(request) - 8 : sizeof(request);
            std::vector<UCHAR> buffer((const UCHAR*)&request, (const UCHAR*)&request + sizeof(request));
            Send(g_filter, IRP_MJ_DEVICE_CONTROL,
                 (header[0] & kDeleteFlag) != 0 ? IOCTL_VTDEV_DELETE_CONTROL_DEVICE : IOCTL_VTDEV_CREATE_CONTROL_DEVICE,
                 (header[0] & kNamedUserFlag) != 0, buffer, length, length);
            continue;
        }
        const UCHAR wanted = header[op == 0 ? 2 : 1];
        const ULONG inLength = wanted < size - at ? wanted : (ULONG)(size - at);
        const ULONG outLength = header[op == 0 ? 3 : 2];
        std::vector<UCHAR> buffer(inLength > outLength ? inLength : outLength);
        if (inLength != 0)
            std::memcpy(buffer.data(), data + at, inLength);
        at += inLength;
        if (op == 0)
        {
            const ULONG code = header[0] < kFilterCodeCount ? kFilterCodes[header[0]] : VT_IOCTL(0x800 + header[0]);
            // The named requests carry kernel pointers, which only kernel-mode senders give (op 1
            // sends them): raw bytes go to them as from user mode, which the filter refuses.
            const bool named = code == IOCTL_VTDEV_CREATE_CONTROL_DEVICE || code == IOCTL_VTDEV_DELETE_CONTROL_DEVICE;
            g_peerInfoSet |= code == IOCTL_VTDEV_SET_PEER_INFO;
            Send(g_filter, IRP_MJ_DEVICE_CONTROL, code, named || (header[1] & kUserFlag) != 0, buffer, inLength,
                 outLength);
        }
        else if (PDEVICE_OBJECT control = FLT_FindControlDeviceByFilter(g_filter))
        {
            const UCHAR major = kMajors[header[0] % kMajorCount];
            if (major == IRP_MJ_CLOSE)
            {
                // The I/O manager sends a close only after a create that succeeded.
                if (g_opened->empty())
                    continue;
                control = g_opened->back();
                const size_t before = g_opened->size();
                Send(control, major, 0, true, buffer, inLength, outLength);
                if (g_opened->size() == before)
                    g_opened->pop_back();
                continue;
            }
            Send(control, major, IOCTL_VTDEV_GET_VERSION_INFO, true, buffer, inLength, outLength);
        }
    }
    Reset();
    return 0;
}

// Fuzzes a serial port's read path with what the modem sends on bulk-IN: each completed transfer
// goes through the read requests' completion (SERRD_RequestDone: the device's end marker stripped
// when the port uses one, the bytes kept in the L1 ring buffer, the receive events raised, the
// error count), and reads take bytes out of the ring (SERRD_CopyToReadIrp) into buffers of
// exactly their length, so the ring wraps, fills and overruns.
//
// Input: u8 options (bit 0: the device appends its end marker; bit 1: a read error does not lose
// the device), u8 event character, u16 wait mask (little-endian), then up to 8 records:
//   op 0 (transfer): u16 length (little-endian; at most what is left), u8 status (modulo 4:
//        success, device data error, device not ready, cancelled), the bytes;
//   op 1 (read): u16 length wanted (modulo twice the ring's size, plus one);
// (op = byte % 2).
//
// Held besides staying in bounds: a transfer is kept whole, kept but for its 4-byte marker (only
// when the port uses one, the length is 5 or 6 modulo 64 and the marker is there) or dropped
// whole; reads give back exactly the bytes kept, in order; the ring never claims more than it
// holds.
#include <wdm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "fuzz/fuzz_serial_port.h"
#include "serial/serdev.h"

namespace
{

constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxRecords = 8;
constexpr UCHAR kOptionTrailer = 0x01;
constexpr UCHAR kOptionKeepDevice = 0x02;
constexpr ULONG kL1Size = 1024; // small, so that a few transfers wrap and fill it
constexpr ULONG kErrorLimit = 3;
constexpr ULONG kMarkerSize = 4;
constexpr ULONG kMarkerModulo = 64;
constexpr UCHAR kMarker[kMarkerSize] = {0xDE, 0xAD, 0xBE, 0xEF};
const NTSTATUS kStatuses[] = {STATUS_SUCCESS, STATUS_DEVICE_DATA_ERROR, STATUS_DEVICE_NOT_READY, STATUS_CANCELLED};

sim::Kernel* g_kernel;
fuzz::SerialPort g_serialPort;
// What the ring should hold, oldest first; never more than the ring, so its room is taken once
// (an input that allocated and kept memory would cost a leak check each time).
std::vector<UCHAR>* g_kept;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_serial_read: %s\n", what);
    std::abort();
}

// One completed bulk-IN transfer of these bytes, handed to the read completion under the read
// lock as the L1 thread does.
void Transfer(PortDeviceExtension& port, const uint8_t* bytes, ULONG length, NTSTATUS status)
{
    std::vector<UCHAR> buffer(bytes, bytes + length); // exactly the transfer, so a read past it is caught
    SerialRequest request;
    RtlZeroMemory(&request, sizeof(request));
    request.Port = g_serialPort.device;
    request.TransferBuffer = buffer.empty() ? nullptr : buffer.data();
    request.TransferSize = length;
    request.Count = length;
    request.Status = status;
    const LONG before = SERRD_GetL1Count(&port);
    KIRQL irql;
    KeAcquireSpinLock(&port.ReadLock, &irql);
    SERRD_RequestDone(&request, TRUE, "fuzz");
    KeReleaseSpinLock(&port.ReadLock, irql);
    SERDSP_DrainCompletions(&port);
    const LONG added = SERRD_GetL1Count(&port) - before;
    if (status != STATUS_SUCCESS || length == 0)
    {
        if (added != 0)
            Fail("a failed or empty transfer changed the ring");
        return;
    }
    const bool marked = port.TrailerState == 1 && length > kMarkerSize && (length % kMarkerModulo == 5 ||
                                                                           length % kMarkerModulo == 6) &&
                        std::memcmp(bytes + length - kMarkerSize, kMarker, kMarkerSize) == 0;
    const LONG whole = marked ? (LONG)(length - kMarkerSize) : (LONG)length;
    if (added != 0 && added != whole)
        Fail("a transfer was kept in part");
    g_kept->insert(g_kept->end(), bytes, bytes + added);
}

// A read of Length bytes out of the ring into a buffer of exactly that size.
void Read(PortDeviceExtension& port, ULONG length)
{
    std::vector<UCHAR> buffer(length);
    PIRP irp = IoAllocateIrp(1, FALSE);
    if (irp == nullptr)
        Fail("no IRP");
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_READ;
    sp->Parameters.Read.Length = length;
    irp->AssociatedIrp.SystemBuffer = buffer.empty() ? nullptr : buffer.data();
    KIRQL irql;
    KeAcquireSpinLock(&port.ReadLock, &irql);
    SERRD_CopyToReadIrp(&port, irp, nullptr);
    KeReleaseSpinLock(&port.ReadLock, irql);
    const ULONG_PTR moved = irp->IoStatus.Information;
    IoFreeIrp(irp);
    if (moved > length)
        Fail("a read moved more than its buffer");
    if (moved > g_kept->size())
        Fail("a read gave more than the ring held");
    for (ULONG_PTR i = 0; i < moved; ++i)
        if (buffer[i] != (*g_kept)[i])
            Fail("a read gave bytes other than those kept, or out of order");
    g_kept->erase(g_kept->begin(), g_kept->begin() + (ptrdiff_t)moved);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_serialPort = fuzz::CreateSerialPort();
    PortDeviceExtension& port = fuzz::OpenCdcPort(g_serialPort);
    port.L1Size = kL1Size;
    // As the port's start allocates it: two bytes of room past the ring.
    port.L1Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kL1Size + 2, kSerPoolTag));
    if (port.L1Buffer == nullptr)
        Fail("no L1 buffer");
    port.Settings.ErrorLimit = kErrorLimit;
    SERRD_InitReadEngine(&port);
    g_kept = new std::vector<UCHAR>;
    g_kept->reserve(kL1Size);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeaderSize)
        return 0;
    PortDeviceExtension& port = *SerPortExtension(g_serialPort.device);
    // An empty ring, no events, no errors, the port working and open.
    SERRD_ResetL1Buffer(&port);
    port.Rd.RxReported = 0;
    g_kept->clear();
    port.State = kSerStateWorking | kSerStateOpen;
    port.EventBits = 0;
    port.ModemStatus = 0;
    port.ReadErrors = 0;
    port.DeviceLost = 0;
    RtlZeroMemory(port.CommStatus, sizeof(*port.CommStatus));
    port.TrailerState = (data[0] & kOptionTrailer) ? 1 : 0;
    port.Settings.Config = (data[0] & kOptionKeepDevice) ? (port.Settings.Config | kSerConfigNoErrorRemoval)
                                                         : (port.Settings.Config & ~kSerConfigNoErrorRemoval);
    port.Chars->EventChar = data[1];
    port.WaitMask = (ULONG)(data[2] | data[3] << 8);

    size_t at = kHeaderSize;
    for (size_t n = 0; n < kMaxRecords && at < size; ++n)
    {
        const UCHAR op = data[at++] % 2;
        UCHAR header[3] = {};
        const size_t headerBytes = op == 0 ? 3 : 2;
        for (size_t i = 0; i < headerBytes; ++i)
            header[i] = at < size ? data[at++] : 0;
        ULONG length = (ULONG)(header[0] | header[1] << 8);
        if (op == 1)
        {
            // Reads longer than twice the ring take nothing more than one of that length.
            Read(port, length % (2 * kL1Size + 1));
            continue;
        }
        if (length > size - at)
            length = (ULONG)(size - at);
        Transfer(port, data + at, length, kStatuses[header[2] % (sizeof(kStatuses) / sizeof(kStatuses[0]))]);
        at += length;
        if (SERRD_GetL1Count(&port) < 0 || (ULONG)SERRD_GetL1Count(&port) > kL1Size ||
            (size_t)SERRD_GetL1Count(&port) != g_kept->size())
            Fail("the ring's count does not match what it keeps");
    }
    return 0;
}

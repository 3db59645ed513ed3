// Fuzzes what the modem sends a serial port on its interrupt pipe: CDC notifications (SERIAL_STATE,
// CONNECTION_SPEED_CHANGE, NETWORK_CONNECTION, RESPONSE_AVAILABLE and any other code) of any
// length, as the interrupt thread hands each completed transfer to the port's decoder, with the
// port open or not, right after its open or later, and with a WAIT_ON_MASK waiting or not.
//
// Input: u8 options (bit 0: the port is closed; bit 1: the port was just opened, so the lines are
// derived afresh; bit 2: a WAIT_ON_MASK request waits while the transfers arrive), u16 wait mask
// (little-endian), then up to 8 transfers {u8 length reported, the bytes}; a transfer running past
// the end has what is left, the rest of the reported length zero.
//
// Held besides staying in bounds: every transfer is counted once, as handled or as discarded; the
// modem status byte keeps its low four bits clear; a wait ends only with events of its mask, with
// exactly four bytes; the remove lock is balanced after each transfer.
#include <wdm.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "fuzz/fuzz_serial_port.h"
#include "serial/serdev.h"

namespace
{

constexpr size_t kHeaderSize = 3;
constexpr size_t kMaxTransfers = 8;
constexpr UCHAR kOptionClosed = 0x01;
constexpr UCHAR kOptionFirstOpen = 0x02;
constexpr UCHAR kOptionWaiter = 0x04;
constexpr UCHAR kModemStatusLowBits = 0x0F;

sim::Kernel* g_kernel;
fuzz::SerialPort g_serialPort;
PIRP g_wait;
KEVENT g_waitDone;
ULONG g_waitResult;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_serial_notification: %s\n", what);
    std::abort();
}

NTSTATUS WaitDone(PDEVICE_OBJECT, PIRP, PVOID)
{
    KeSetEvent(&g_waitDone, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Parks a WAIT_ON_MASK as user mode sends it, with a four-byte system buffer.
void ParkWait(PortDeviceExtension& port)
{
    g_waitResult = 0;
    IoReuseIrp(g_wait, STATUS_SUCCESS);
    KeClearEvent(&g_waitDone);
    g_wait->AssociatedIrp.SystemBuffer = &g_waitResult;
    g_wait->RequestorMode = UserMode;
    IoSetCompletionRoutine(g_wait, WaitDone, nullptr, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(g_wait);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(g_wait);
    sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    sp->DeviceObject = g_serialPort.device;
    sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_WAIT_ON_MASK;
    sp->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
    if (!NT_SUCCESS(IoAcquireRemoveLock(port.RemoveLockPointer, g_wait)))
        Fail("remove lock refused");
    InterlockedIncrement(&port.GeneralHolders);
    const NTSTATUS status = SERAPI_DeviceControl(g_serialPort.device, g_wait);
    if (status != STATUS_PENDING)
    {
        // A closed port, or no mask: refused at once.
        IoReleaseRemoveLock(port.RemoveLockPointer, g_wait);
        InterlockedDecrement(&port.GeneralHolders);
        g_wait->IoStatus.Status = status;
        IoCompleteRequest(g_wait, IO_NO_INCREMENT);
    }
}

// After the transfers: a wait still parked is cancelled; what it ended with is checked.
void FinishWait(PortDeviceExtension& port, ULONG mask)
{
    SERMAIN_CancelWaitOnMask(g_serialPort.device);
    SERDSP_DrainCompletions(&port);
    KeWaitForSingleObject(&g_waitDone, Executive, KernelMode, FALSE, nullptr);
    if (g_wait->IoStatus.Status == STATUS_SUCCESS)
    {
        if (g_wait->IoStatus.Information != sizeof(ULONG))
            Fail("a wait ended with other than four bytes");
        if ((g_waitResult & ~mask) != 0)
            Fail("a wait ended with events outside its mask");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_serialPort = fuzz::CreateSerialPort();
    fuzz::OpenCdcPort(g_serialPort);
    g_wait = IoAllocateIrp(2, FALSE);
    if (g_wait == nullptr)
        Fail("no IRP");
    KeInitializeEvent(&g_waitDone, NotificationEvent, FALSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeaderSize)
        return 0;
    PortDeviceExtension& port = *SerPortExtension(g_serialPort.device);
    const UCHAR options = data[0];
    const ULONG mask = (ULONG)(data[1] | data[2] << 8);

    // The port as the options say; the line state and counters as after a fresh open.
    const bool open = (options & kOptionClosed) == 0;
    USHORT state = kSerStateWorking;
    if (open)
        state |= kSerStateOpen;
    if (options & kOptionFirstOpen)
        state |= kSerStateFirstOpen;
    port.State = state;
    port.Open = open ? 1 : 0;
    port.EventBits = 0;
    port.ModemStatus = 0;
    port.WaitMask = mask;
    port.InterruptNotifications = 0;
    port.InterruptDiscarded = 0;
    const bool waiting = (options & kOptionWaiter) != 0;
    if (waiting)
        ParkWait(port);

    size_t at = kHeaderSize;
    LONG transfers = 0;
    for (size_t n = 0; n < kMaxTransfers && at < size; ++n)
    {
        const ULONG length = data[at++];
        const size_t given = length < size - at ? length : size - at;
        fuzz::DeliverInterruptTransfer(port, data + at, given, length);
        at += given;
        ++transfers;
        if (port.InterruptNotifications + port.InterruptDiscarded != transfers)
            Fail("a transfer was not counted once, as handled or as discarded");
        if ((port.ModemStatus & kModemStatusLowBits) != 0)
            Fail("the modem status has low bits set");
        if (port.GeneralHolders != (waiting && port.WaitOnMaskIrp != nullptr ? 1 : 0))
            Fail("remove lock unbalanced after a transfer");
    }
    if (waiting)
        FinishWait(port, mask);
    if (port.GeneralHolders != 0)
        Fail("remove lock unbalanced at the end");
    return 0;
}

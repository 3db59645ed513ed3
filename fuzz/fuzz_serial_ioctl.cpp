// Fuzzes a serial port's I/O control requests as user mode sends them: each record picks the
// port's kind (CDC on a raw USB device that accepts class requests, bulk-only, no pipes,
// unusable, not configured), a code, the input bytes and the output length; the IRP's system
// buffer is exactly max(input, output) bytes, so any read or write past what the caller gave is
// caught.
//
// Input: records {u8 selector (modulo 5: port kind; divided by 5: index into the code list, past
// its end an arbitrary serial code), u8 output length, u8 input length, input bytes}; a record
// running past the end takes what is left; at most 8 records. A selector of 0xFF makes the
// record's input bytes one transfer from the interrupt pipe (a CDC notification from the modem)
// that the port decodes, with the output-length byte as the port's wait mask, so notifications
// meet the state the requests leave.
//
// Held besides not crashing: Information never exceeds the output length, a request that pends
// (a mask wait, a notification request) is finished by its cancellation, and the remove lock is
// balanced after every record.
#include <wdm.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "serial/serdev.h"
#include "fuzz/fuzz_machine.h"
#include "sim/kernel/kernel.h"
#include "fuzz/fuzz_serial_port.h"
#include "tests/ndis/usb/raw_usb_device.h"

namespace
{

const ULONG kCodes[] = {
    IOCTL_SERIAL_SET_BAUD_RATE,   IOCTL_SERIAL_SET_QUEUE_SIZE,   IOCTL_SERIAL_SET_LINE_CONTROL,
    IOCTL_SERIAL_SET_BREAK_ON,    IOCTL_SERIAL_SET_BREAK_OFF,    IOCTL_SERIAL_SET_TIMEOUTS,
    IOCTL_SERIAL_GET_TIMEOUTS,    IOCTL_SERIAL_SET_DTR,          IOCTL_SERIAL_CLR_DTR,
    IOCTL_SERIAL_RESET_DEVICE,    IOCTL_SERIAL_SET_RTS,          IOCTL_SERIAL_CLR_RTS,
    IOCTL_SERIAL_SET_XOFF,        IOCTL_SERIAL_GET_WAIT_MASK,    IOCTL_SERIAL_SET_WAIT_MASK,
    IOCTL_SERIAL_WAIT_ON_MASK,    IOCTL_SERIAL_PURGE,            IOCTL_SERIAL_GET_BAUD_RATE,
    IOCTL_SERIAL_GET_LINE_CONTROL, IOCTL_SERIAL_GET_CHARS,       IOCTL_SERIAL_SET_CHARS,
    IOCTL_SERIAL_GET_HANDFLOW,    IOCTL_SERIAL_SET_HANDFLOW,     IOCTL_SERIAL_GET_MODEMSTATUS,
    IOCTL_SERIAL_GET_COMMSTATUS,  IOCTL_SERIAL_XOFF_COUNTER,     IOCTL_SERIAL_GET_PROPERTIES,
    IOCTL_SERIAL_GET_DTRRTS,      IOCTL_SERIAL_LSRMST_INSERT,    IOCTL_SERIAL_GET_STATS,
    IOCTL_SERIAL_CLEAR_STATS,     WIN2K_DUN_IOCTL,               IOCTL_VTOMSER_WAIT_NOTIFY,
    IOCTL_VTDEV_SEND_ENCAPSULATED, IOCTL_VTDEV_SEND_CONTROL,     IOCTL_VTUSB_SYSTEM_POWER,
    IOCTL_VTUSB_DEVICE_POWER,     IOCTL_VTOMSER_DRIVER_ID,
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);
constexpr size_t kRecordHeaderSize = 3;
constexpr size_t kMaxRecords = 8;
constexpr UCHAR kKinds[] = {SerPortCdc, SerPortBulkOnly, SerPortNoPipes, SerPortUnusable, SerPortUnknown};
constexpr uint8_t kNotificationRecord = 0xFF;

sim::Kernel* g_kernel;
fuzz::SerialPort g_serialPort;
PDEVICE_OBJECT g_port;
PIRP g_irp;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_serial_ioctl: %s\n", what);
    std::abort();
}

NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One METHOD_BUFFERED request; returns after it has finished.
void Send(ULONG code, const uint8_t* in, ULONG inLength, ULONG outLength)
{
    PortDeviceExtension* port = SerPortExtension(g_port);
    const ULONG size = inLength > outLength ? inLength : outLength;
    std::vector<uint8_t> buffer(size);
    if (inLength != 0)
        std::copy(in, in + inLength, buffer.begin());
    // One IRP for the whole run, reused per request as a driver reuses its own.
    PIRP irp = g_irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->AssociatedIrp.SystemBuffer = size != 0 ? buffer.data() : nullptr;
    irp->RequestorMode = UserMode;
    IoSetCompletionRoutine(irp, Done, &done, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    sp->DeviceObject = g_port;
    sp->Parameters.DeviceIoControl.IoControlCode = code;
    sp->Parameters.DeviceIoControl.InputBufferLength = inLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    if (!NT_SUCCESS(IoAcquireRemoveLock(port->RemoveLockPointer, irp)))
        Fail("remove lock refused");
    InterlockedIncrement(&port->GeneralHolders);
    const NTSTATUS status = SERAPI_DeviceControl(g_port, irp);
    if (status == STATUS_PENDING)
    {
        // Parked: its cancellation completes it through the control completion queue.
        SERMAIN_CancelWaitOnMask(g_port);
        SERMAIN_CancelWaitNotify(g_port);
        SERDSP_DrainCompletions(port);
    }
    else
    {
        IoReleaseRemoveLock(port->RemoveLockPointer, irp);
        InterlockedDecrement(&port->GeneralHolders);
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (irp->IoStatus.Information > outLength)
        Fail("Information beyond the output buffer");
    if (port->GeneralHolders != 0)
        Fail("remove lock unbalanced");
}

// One interrupt transfer of Length bytes as the interrupt thread hands it on.
void Notify(const uint8_t* bytes, ULONG length, ULONG waitMask)
{
    PortDeviceExtension* port = SerPortExtension(g_port);
    KIRQL irql;
    KeAcquireSpinLock(&port->EventLock, &irql);
    port->WaitMask = waitMask;
    KeReleaseSpinLock(&port->EventLock, irql);
    fuzz::DeliverInterruptTransfer(*port, bytes, length, length);
    if (port->GeneralHolders != 0)
        Fail("remove lock unbalanced after a notification");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_serialPort = fuzz::CreateSerialPort();
    g_port = g_serialPort.device;
    fuzz::OpenCdcPort(g_serialPort);
    g_irp = IoAllocateIrp(2, FALSE);
    if (g_irp == nullptr)
        Fail("no IRP");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PortDeviceExtension* port = SerPortExtension(g_port);
    size_t at = 0;
    for (size_t n = 0; n < kMaxRecords && size - at >= kRecordHeaderSize; ++n)
    {
        const uint8_t selector = data[at];
        const ULONG outLength = data[at + 1];
        ULONG inLength = data[at + 2];
        at += kRecordHeaderSize;
        if (inLength > size - at)
            inLength = (ULONG)(size - at);
        if (selector == kNotificationRecord)
        {
            Notify(data + at, inLength, outLength);
            at += inLength;
            continue;
        }
        port->PortKind = kKinds[selector % sizeof(kKinds)];
        const size_t index = selector / sizeof(kKinds);
        const ULONG code = index < kCodeCount ? kCodes[index] : SERIAL_CTL((ULONG)index);
        Send(code, data + at, inLength, outLength);
        at += inLength;
    }
    return 0;
}

// Two small kernel-style drivers for the USB bus tests.
//
// "utfn", a function driver for a function of the composite modem: at START it reads its
// configuration descriptor and selects it (keeping its bulk IN, bulk OUT and interrupt pipes); it
// passes power IRPs down, takes part in selective suspend (its idle callback powers it down to D2
// and waits), and at surprise removal tries one more request and records how it ended. Tests
// drive its transfers from their own thread with the helpers below, which send URBs down the
// function's stack exactly as the driver would.
//
// "utflt", a lower filter for the composite device: it adds one mux interface 0x80 (no endpoints)
// to the configuration descriptor passing up through it, the way the product's filter does, and
// answers one private device I/O control request (kMuxInfoIoctl) that function drivers send down
// their own stacks.
#pragma once

#include <wdm.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <atomic>
#include <vector>

namespace usbtest
{

inline constexpr const char16_t* kFunctionService = u"utfn";
inline constexpr const char16_t* kFilterService = u"utflt";
inline constexpr UCHAR kMuxInterface = 0x80;
inline constexpr UCHAR kMuxBaseInterface = 0x04;
// METHOD_BUFFERED, device type 0x22: byte 0 in, 16 bytes out {interface, base, 0, 0, flag}.
inline constexpr ULONG kMuxInfoIoctl = 0x222084;

struct Pipe
{
    USBD_PIPE_HANDLE handle = nullptr;
    UCHAR address = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    USHORT maxPacketSize = 0;
};

// The function driver's device extension.
struct FunctionDevice
{
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    UCHAR interfaceNumber;
    NTSTATUS configureStatus;
    ULONG pipeCount;
    Pipe bulkIn, bulkOut, interrupt;
    PUSB_CONFIGURATION_DESCRIPTOR configuration; // pool, the driver's own
    PURB select;                                 // pool, the driver's own
    // Selective suspend.
    USB_IDLE_CALLBACK_INFO idleInfo;
    PIRP idleIrp;
    KEVENT idleDone;
    NTSTATUS idleStatus;
    LONG idleCallbacks;
    DEVICE_POWER_STATE power;
};

// What a function tried at surprise removal, while its device was already gone.
struct Removal
{
    UCHAR interfaceNumber;
    NTSTATUS status;
    USBD_STATUS usbd;
};
std::vector<Removal> Removals();
void ClearRemovals();

NTSTATUS FunctionDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS FilterDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The started function device on the interface, or nullptr.
FunctionDevice* FindFunction(UCHAR interfaceNumber);
// Rewrites seen by the filter (9-byte header answers, full answers).
struct FilterCounts
{
    std::atomic<int> headers{0};
    std::atomic<int> full{0};
    std::atomic<int> muxInfo{0};
};
FilterCounts& Filter();

// ---------------------------------------------------------------------------------------------
// Requests down a function's stack, from the test's thread (PASSIVE_LEVEL)

struct UrbResult
{
    NTSTATUS status;
    NTSTATUS dispatch; // what IoCallDriver returned
    USBD_STATUS usbd;
    ULONG length; // TransferBufferLength afterwards
};

UrbResult SubmitUrbSync(FunctionDevice& f, PURB urb);
// A class or vendor request (URB_FUNCTION_CLASS_INTERFACE etc.); data is the OUT stage or the
// room for the IN stage, resized to what came back.
UrbResult ControlRequest(FunctionDevice& f, USHORT function, bool in, UCHAR request, USHORT value,
                         USHORT index, std::vector<uint8_t>& data);
UrbResult PipeRequest(FunctionDevice& f, USHORT function, USBD_PIPE_HANDLE pipe);
NTSTATUS Unconfigure(FunctionDevice& f);
NTSTATUS PrivateIoctl(FunctionDevice& f, ULONG code, std::vector<uint8_t>& buffer, ULONG_PTR* information);

// One bulk or interrupt transfer in flight on an IRP of its own.
class Transfer
{
  public:
    // OUT with the bytes of data; IN with room for length bytes. With mdlPieces > 1 the buffer is
    // described by a chain of that many MDLs.
    Transfer(PDEVICE_OBJECT target, const Pipe& pipe, std::vector<uint8_t> data, ULONG length,
             int mdlPieces = 0, ULONG flags = USBD_SHORT_TRANSFER_OK);
    Transfer(FunctionDevice& f, const Pipe& pipe, std::vector<uint8_t> data, ULONG length, int mdlPieces = 0,
             ULONG flags = USBD_SHORT_TRANSFER_OK)
        : Transfer(f.lower, pipe, std::move(data), length, mdlPieces, flags)
    {
    }
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    NTSTATUS Submit(); // IoCallDriver's answer
    bool Done() const { return KeReadStateEvent(const_cast<PKEVENT>(&done_)) != 0; }
    // Waits for the completion (the machine's clock moves on while it waits).
    void Wait();
    BOOLEAN Cancel() { return IoCancelIrp(irp_); }
    NTSTATUS status() const { return irp_->IoStatus.Status; }
    USBD_STATUS usbd() const { return urb_.UrbHeader.Status; }
    ULONG length() const { return urb_.UrbBulkOrInterruptTransfer.TransferBufferLength; }
    std::vector<uint8_t> Data() const;
    // The transfer's place among every completion the test driver saw (from 1; 0 before).
    uint64_t completionNumber() const { return completionNumber_.load(); }

  private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context);
    PDEVICE_OBJECT target_;
    URB urb_{};
    std::vector<uint8_t> buffer_;
    std::vector<PMDL> mdls_;
    PIRP irp_ = nullptr;
    KEVENT done_;
    bool submitted_ = false;
    std::atomic<uint64_t> completionNumber_{0};
};

// The function's idle request: submitted, cancelled, waited for.
NTSTATUS SubmitIdle(FunctionDevice& f);
BOOLEAN CancelIdle(FunctionDevice& f);
NTSTATUS WaitIdle(FunctionDevice& f);
// A device power request for the function, waited for.
NTSTATUS RequestPower(FunctionDevice& f, DEVICE_POWER_STATE state);

} // namespace usbtest

// Tracing of the transport layer: every line carries the device's trace label and is emitted only
// while the device's debug mask (without a device: the driver-wide one) is non-zero and the
// provider has the line's flag enabled at its level.
#pragma once

#include "usbdev.h"
#include "vttrace.h"

// Message identifiers of the transport's source files.
constexpr ULONG kUsbFileMain = kVtTraceFileNdisBase + 0x01;
constexpr ULONG kUsbFileCfg = kVtTraceFileNdisBase + 0x02;
constexpr ULONG kUsbFileReq = kVtTraceFileNdisBase + 0x03;
constexpr ULONG kUsbFileUtl = kVtTraceFileNdisBase + 0x04;
constexpr ULONG kUsbFileDsp = kVtTraceFileNdisBase + 0x05;
constexpr ULONG kUsbFileInt = kVtTraceFileNdisBase + 0x06;
constexpr ULONG kUsbFileRd = kVtTraceFileNdisBase + 0x07;
constexpr ULONG kUsbFileWt = kVtTraceFileNdisBase + 0x08;
constexpr ULONG kUsbFileMwt = kVtTraceFileNdisBase + 0x09;
constexpr ULONG kUsbFileAgg = kVtTraceFileNdisBase + 0x0A;
constexpr ULONG kUsbFileEnc = kVtTraceFileNdisBase + 0x0B;
constexpr ULONG kUsbFileEvt = kVtTraceFileNdisBase + 0x0C;
constexpr ULONG kUsbFilePwr = kVtTraceFileNdisBase + 0x0D;
constexpr ULONG kUsbFileLog = kVtTraceFileNdisBase + 0x0E;

inline BOOLEAN UsbTraceOn(_In_opt_ const TransportDeviceExtension* Extension)
{
    return (BOOLEAN)((Extension != NULL ? ReadULongNoFence(&Extension->DebugMask) : ReadULongNoFence(&g_Usb.Settings.DebugMask)) != 0);
}

inline PCSTR UsbTraceLabel(_In_opt_ const TransportDeviceExtension* Extension)
{
    return Extension != NULL ? Extension->TraceLabel : g_Usb.Label;
}

#define USB_TRACE(Extension, FileId, Flag, Level, Format, ...)                                        \
    do                                                                                                \
    {                                                                                                 \
        const TransportDeviceExtension* traceExtension_ = (Extension);                               \
        VT_TRACE(UsbTraceOn(traceExtension_), UsbTraceLabel(traceExtension_), (FileId), (Flag), (Level), \
                 Format __VA_OPT__(, ) __VA_ARGS__);                                                  \
    } while (0)

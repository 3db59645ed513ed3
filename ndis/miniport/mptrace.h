// Tracing of the miniport core and the data path: a line about an adapter carries the adapter's
// trace name and is emitted only while the adapter's trace switch (VtDriverDebugMask) is non-zero;
// a driver-wide line (no adapter) is gated by the provider alone.
#pragma once

#include "mpadapter.h"
#include "vttrace.h"

// Message identifiers of the source files.
constexpr ULONG kMpFileMain = kVtTraceFileNdisBase + 0x20;
constexpr ULONG kMpFileIni = kVtTraceFileNdisBase + 0x21;
constexpr ULONG kMpFileParam = kVtTraceFileNdisBase + 0x22;
constexpr ULONG kMpFileOid = kVtTraceFileNdisBase + 0x23;
constexpr ULONG kMpFileRpxCtl = kVtTraceFileNdisBase + 0x24;
constexpr ULONG kMpFileIoc = kVtTraceFileNdisBase + 0x25;
constexpr ULONG kMpFileUsb = kVtTraceFileNdisBase + 0x40;
constexpr ULONG kMpFileWork = kVtTraceFileNdisBase + 0x41;
constexpr ULONG kMpFileTx = kVtTraceFileNdisBase + 0x42;
constexpr ULONG kMpFileRx = kVtTraceFileNdisBase + 0x43;
constexpr ULONG kMpFileReq = kVtTraceFileNdisBase + 0x60;
constexpr ULONG kMpFileRpx = kVtTraceFileNdisBase + 0x61;
constexpr ULONG kMpFileRpxDsp = kVtTraceFileNdisBase + 0x62;
constexpr ULONG kMpFileRpxSig = kVtTraceFileNdisBase + 0x63;
constexpr ULONG kMpFileRpxRaw = kVtTraceFileNdisBase + 0x65;
constexpr ULONG kMpFileRpxCli = kVtTraceFileNdisBase + 0x66;

inline BOOLEAN MpTraceOn(_In_opt_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter == NULL || ReadULongNoFence(&Adapter->TraceSwitch) != 0);
}

inline PCSTR MpTraceLabel(_In_opt_ const MiniportAdapter* Adapter)
{
    return Adapter != NULL ? Adapter->TraceName : "vtusbnet";
}

#define MP_TRACE(Adapter, FileId, Flag, Level, Format, ...)                                                  \
    do                                                                                                       \
    {                                                                                                        \
        const MiniportAdapter* traceAdapter_ = (Adapter);                                                    \
        VT_TRACE(MpTraceOn(traceAdapter_), MpTraceLabel(traceAdapter_), (FileId), (Flag), (Level),           \
                 Format __VA_OPT__(, ) __VA_ARGS__);                                                         \
    } while (0)

// Trace areas and source-file message identifiers shared by the three drivers, which register
// one trace provider. Every message carries one area flag (or a combination) and a level from
// TRACE_LEVEL_CRITICAL (1) to 6, the most detailed.
#pragma once

#include <wpptrace.h>

// Area flags.
constexpr ULONG kVtTraceControl = 0x00000001;      // control paths, the serial hex dump text
constexpr ULONG kVtTraceUsb = 0x00000002;          // USB configuration and requests to the device
constexpr ULONG kVtTraceRxData = 0x00000040;       // received data
constexpr ULONG kVtTraceTxData = 0x00000080;       // sent data
constexpr ULONG kVtTraceEncapsulated = 0x00000100; // encapsulated control messages
constexpr ULONG kVtTraceRead = 0x00000200;         // read requests
constexpr ULONG kVtTraceWrite = 0x00000400;        // write requests
constexpr ULONG kVtTraceIrp = 0x00000800;          // dispatch and completion of IRPs
constexpr ULONG kVtTracePacket = 0x00010000;       // packet contents
constexpr ULONG kVtTraceFilter = 0x00080000;       // the composite filter driver

// Message identifiers of the source files, one range per driver.
constexpr ULONG kVtTraceFileCommonBase = 0x0100; // common/
constexpr ULONG kVtTraceFileNdisBase = 0x1000;   // ndis/
constexpr ULONG kVtTraceFileFilterBase = 0x5000; // filter/
constexpr ULONG kVtTraceFileSerialBase = 0x6000; // serial/

// One trace line behind a caller's own switch: emitted only when On is true and the provider has
// Flag enabled at Level; the line starts with "<Label> ". Each driver area wraps it with its switch
// and label.
#define VT_TRACE(On, Label, FileId, Flag, Level, Format, ...)                                              \
    do                                                                                                     \
    {                                                                                                      \
        if (On)                                                                                            \
            WPP_TRACE((FileId), (Flag), (Level), "<%s> " Format, (Label) __VA_OPT__(, ) __VA_ARGS__);      \
    } while (0)

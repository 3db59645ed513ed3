// Software tracing in the WPP style, as the drivers see it. One trace provider serves the three
// drivers. A driver registers with it in DriverEntry (WPP_INIT_TRACING) and unregisters in its
// unload routine (WPP_CLEANUP); unloading still registered is a verifier stop.
//
// Every message carries an area flag (a bit the driver defines) and a level from
// TRACE_LEVEL_CRITICAL (1) to 6, the most detailed. A message is emitted only while some driver
// is registered and a trace session has enabled the provider for one of the message's flag bits
// at that level or a more detailed one. A driver's own trace switch (from its registry settings)
// is the driver's business: it checks that before it calls in here.
//
// Message text is formatted by the same engine as the RtlStringCb*PrintfA routines (<ntstrsafe.h>),
// with the same conversions: %s narrow, %S and %ws wide, %wZ a PUNICODE_STRING, %p 16 hex digits.
// Any IRQL.
#pragma once

#include <stdarg.h>

#include "ntdef.h"

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5
#define TRACE_LEVEL_RESERVED6 6 // the most detailed level the drivers use
#define TRACE_LEVEL_MAXIMUM 6

// Registers the calling driver with the provider (again: no effect). DriverObject is only an
// identity; RegistryPath is the driver's service key and may be NULL.
void WppInitTracing(_In_ PVOID DriverObject, _In_opt_ PCUNICODE_STRING RegistryPath);
// Unregisters it (a driver that is not registered: no effect).
void WppCleanupTracing(_In_ PVOID DriverObject);

// TRUE when a message of this flag and level would be emitted now.
BOOLEAN WppIsTraceEnabled(_In_ ULONG Flag, _In_ UCHAR Level);

// Emits one message when WppIsTraceEnabled(Flag, Level). FileId names the source file (each file
// of a driver has its own number), Line the line in it.
void WppTraceMessage(_In_ ULONG FileId, _In_ ULONG Line, _In_ ULONG Flag, _In_ UCHAR Level,
                     _In_z_ _Printf_format_string_ PCSTR Format, ...);
void WppTraceMessageV(_In_ ULONG FileId, _In_ ULONG Line, _In_ ULONG Flag, _In_ UCHAR Level,
                      _In_z_ _Printf_format_string_ PCSTR Format, _In_ va_list Arguments);

#define WPP_INIT_TRACING(DriverObject, RegistryPath) \
    WppInitTracing((PVOID)(DriverObject), (PCUNICODE_STRING)(RegistryPath))
#define WPP_CLEANUP(DriverObject) WppCleanupTracing((PVOID)(DriverObject))

// The message macro a driver's trace header wraps. The arguments are evaluated only when the
// message would be emitted.
#define WPP_TRACE(FileId, Flag, Level, Format, ...)                                                      \
    do                                                                                                   \
    {                                                                                                    \
        if (WppIsTraceEnabled((Flag), (UCHAR)(Level)))                                                   \
            WppTraceMessage((FileId), (ULONG)__LINE__, (Flag), (UCHAR)(Level), (Format) __VA_OPT__(, ) \
                                __VA_ARGS__);                                                            \
    } while (0)

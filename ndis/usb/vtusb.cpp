// Traffic log files of the transport device: one file of received and one of transmitted bulk
// data, created in the configured logging folder when VTDriverConfig asks for them. A file is
// created new with a descriptor that admits only the system and administrators, so it can neither
// replace another file nor be read by other accounts.
#include <ntstrsafe.h>

#include "usbdev.h"
#include "usbtrace.h"

namespace {

#define LOG_TRACE(Extension, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileLog, kVtTraceUsb, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kLogNameBufferSize = 1024; // bytes of the composed path
constexpr ULONG kLogNameTries = 10;        // the name as formatted, then with _1 .. _9
constexpr WCHAR kLogSeparator = u'\\';

// Self-relative security descriptor of a log file: a protected DACL that allows GENERIC_ALL to
// the local system (S-1-5-18) and to the administrators (S-1-5-32-544), and nothing to anyone else.
alignas(4) const UCHAR kLogFileSecurity[] = {
    // revision 1; SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_PRESENT; no owner, group or SACL;
    // the DACL at offset 20
    0x01, 0x00, 0x04, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
    // DACL: revision 2, 52 bytes, two entries
    0x02, 0x00, 52, 0, 2, 0, 0, 0,
    // allowed, 20 bytes, GENERIC_ALL, S-1-5-18
    0x00, 0x00, 20, 0, 0x00, 0x00, 0x00, 0x10, 0x01, 0x01, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
    // allowed, 24 bytes, GENERIC_ALL, S-1-5-32-544
    0x00, 0x00, 24, 0, 0x00, 0x00, 0x00, 0x10, 0x01, 0x02, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0,
};
static_assert(sizeof(kLogFileSecurity) == sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 52, "descriptor and its DACL");

// The folder is an absolute path without "." or ".." components, so the file lands in it.
BOOLEAN LOG_IsPlainFolder(_In_ PCUNICODE_STRING Folder)
{
    const USHORT count = Folder->Length / sizeof(WCHAR);
    if (Folder->Buffer == NULL || count == 0 || Folder->Buffer[0] != kLogSeparator)
        return FALSE;
    USHORT start = 1;
    for (USHORT i = 1; i <= count; ++i)
    {
        if (i < count && Folder->Buffer[i] != kLogSeparator)
            continue;
        const USHORT length = (USHORT)(i - start);
        const PCWCH part = Folder->Buffer + start;
        if ((length == 1 && part[0] == u'.') || (length == 2 && part[0] == u'.' && part[1] == u'.'))
            return FALSE;
        start = (USHORT)(i + 1);
    }
    return TRUE;
}

} // namespace

// Creates the Tx (Direction 0) or Rx (Direction 1) log file when it has no handle yet: the logging
// folder, "\Net" (or "Net" after a trailing backslash), "Tx" or "Rx", then month, day, hour, minute,
// second and milliseconds of the local time, ".log". A name already taken gets _1 .. _9 before
// ".log". A failed create leaves the handle empty and returns its status. PASSIVE_LEVEL; the
// direction's one thread.
NTSTATUS VTUSB_CreateLogFile(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG Direction)
{
    const PUNICODE_STRING folder = &Extension->ucLoggingDir;
    if (!Extension->LoggingDirPresent || folder->Buffer == NULL || folder->Length == 0)
        return STATUS_UNSUCCESSFUL;
    PHANDLE handle = Direction == kUsbLogTx ? &Extension->TxLogFile : &Extension->RxLogFile;
    if (*handle != NULL)
        return STATUS_SUCCESS;
    if (!LOG_IsPlainFolder(folder))
    {
        LOG_TRACE(Extension, TRACE_LEVEL_ERROR, "logging folder %wZ refused: not a plain absolute path", folder);
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    const BOOLEAN trailing = (BOOLEAN)(folder->Buffer[folder->Length / sizeof(WCHAR) - 1] == kLogSeparator);

    LARGE_INTEGER system, local;
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    TIME_FIELDS time;
    RtlTimeToTimeFields(&local, &time);

    PWCHAR name = static_cast<PWCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, kLogNameBufferSize, kUsbPoolTag));
    if (name == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (Direction == kUsbLogTx)
    {
        Extension->TxLogCounters = {};
    }
    else
    {
        Extension->RxLogCounters = {};
    }
    PCWSTR kind = Direction == kUsbLogTx ? u"Tx" : u"Rx";
    PCWSTR prefix = trailing ? u"Net" : u"\\Net";
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    for (ULONG attempt = 0; attempt < kLogNameTries && status == STATUS_OBJECT_NAME_COLLISION; ++attempt)
    {
        WCHAR suffix[4] = {};
        if (attempt != 0)
            RtlStringCbPrintfW(suffix, sizeof(suffix), u"_%u", attempt);
        // A folder too long for the name buffer fails the creation; nothing is cut.
        status = RtlStringCbPrintfW(name, kLogNameBufferSize, u"%wZ%s%s%02u%02u%02u%02u%02u%03u%s.log", folder, prefix,
                                    kind, (ULONG)time.Month, (ULONG)time.Day, (ULONG)time.Hour, (ULONG)time.Minute,
                                    (ULONG)time.Second, (ULONG)time.Milliseconds, suffix);
        if (!NT_SUCCESS(status))
        {
            status = STATUS_NAME_TOO_LONG;
            break;
        }
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                                   const_cast<UCHAR*>(kLogFileSecurity));
        IO_STATUS_BLOCK io;
        status = ZwCreateFile(handle, FILE_GENERIC_WRITE, &attributes, &io, NULL, FILE_ATTRIBUTE_NORMAL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                              FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
        if (!NT_SUCCESS(status))
            *handle = NULL;
    }
    if (NT_SUCCESS(status))
        LOG_TRACE(Extension, TRACE_LEVEL_INFORMATION, "log file %ws created", name);
    else
        LOG_TRACE(Extension, TRACE_LEVEL_ERROR, "%ws log file not created: 0x%08x", kind, (ULONG)status);
    ExFreePoolWithTag(name, kUsbPoolTag);
    return status;
}

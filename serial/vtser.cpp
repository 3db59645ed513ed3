// The Rx and Tx traffic log files of a serial port: their names (port name and local time in the
// logging directory), their creation, their records, and the masking that keeps the secrets AT
// commands carry (PINs, passwords, packet-data credentials) out of them.
#include <ntstrsafe.h>

#include "serdev.h"

namespace
{

#define LOG_TRACE(Port, Level, Format, ...)                                                                  \
    SER_TRACE((Port), kSerFileLog, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kLogNamePartSize = 64; // "\" + 15 characters + "Tx" + 13 digits + ".log"
constexpr ACCESS_MASK kLogAccess = FILE_GENERIC_WRITE;                                            // 0x120116
constexpr ACCESS_MASK kLogWriteThroughAccess = FILE_GENERIC_WRITE & ~(FILE_APPEND_DATA | FILE_WRITE_EA); // 0x120102
static_assert(kLogAccess == 0x120116 && kLogWriteThroughAccess == 0x120102, "log file access");

// Masking states of a log direction.
enum LogMaskState : UCHAR
{
    LogMaskScanning = 0,
    LogMaskName = 1,
    LogMaskSecret = 2,
};
constexpr CHAR kLogMaskFill = '*';

// AT commands whose arguments are secrets: PIN and PUK entry, facility locks and password changes,
// packet-data authentication.
const PCSTR kLogSecretCommands[] = {"CPIN", "CPIN2", "CLCK", "CPWD", "CGAUTH"};

BOOLEAN LOG_IsSecretCommand(_In_reads_(Length) const CHAR* Name, _In_ ULONG Length)
{
    for (PCSTR command : kLogSecretCommands)
        if (strlen(command) == Length && RtlCompareMemory(command, Name, Length) == Length)
            return TRUE;
    return FALSE;
}

// Runs one byte through the direction's masking state; TRUE when the byte is a secret.
BOOLEAN LOG_MaskStep(_Inout_ SerialLogMask* Mask, _In_ UCHAR Byte)
{
    switch (Mask->State)
    {
    case LogMaskSecret:
        if (Byte == '\r' || Byte == '\n')
        {
            Mask->State = LogMaskScanning;
            return FALSE;
        }
        return TRUE;
    case LogMaskName:
        if (((Byte >= 'A' && Byte <= 'Z') || (Byte >= 'a' && Byte <= 'z') || (Byte >= '0' && Byte <= '9')) &&
            Mask->NameLength < sizeof(Mask->Name))
        {
            Mask->Name[Mask->NameLength++] = (CHAR)((Byte >= 'a' && Byte <= 'z') ? Byte - 'a' + 'A' : Byte);
            return FALSE;
        }
        if (Byte == '=' && LOG_IsSecretCommand(Mask->Name, Mask->NameLength))
        {
            Mask->State = LogMaskSecret;
            return FALSE;
        }
        Mask->State = LogMaskScanning;
        [[fallthrough]];
    default:
        if (Byte == '+')
        {
            Mask->State = LogMaskName;
            Mask->NameLength = 0;
        }
        return FALSE;
    }
}

// Builds one full log file name: the directory, the name part. PASSIVE_LEVEL.
NTSTATUS LOG_BuildName(_In_ const PortDeviceExtension* Port, _In_z_ PCSTR NamePart, _Out_ PUNICODE_STRING Name)
{
    RtlZeroMemory(Name, sizeof(*Name));
    NTSTATUS status = USBUTL_AllocStringBuffer(Name, (USHORT)kSerLogNameSize, "log name", g_Ser.PoolType);
    if (!NT_SUCCESS(status))
        return status;
    Name->Length = 0;
    RtlCopyUnicodeString(Name, &Port->LoggingDirectory);
    WCHAR wide[kLogNamePartSize];
    ULONG i = 0;
    for (; NamePart[i] != '\0' && i + 1 < RTL_NUMBER_OF(wide); ++i)
        wide[i] = (WCHAR)(UCHAR)NamePart[i];
    wide[i] = 0;
    status = RtlAppendUnicodeToString(Name, wide);
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(Name->Buffer, kSerPoolTag);
        RtlZeroMemory(Name, sizeof(*Name));
    }
    return status;
}

// Creates one log file: a new file only (an existing file of that name, or anything planted under
// it, is never opened), written by this driver alone. PASSIVE_LEVEL.
NTSTATUS LOG_CreateFile(_In_ const PortDeviceExtension* Port, _In_ PUNICODE_STRING Name, _Out_ PHANDLE Handle)
{
    *Handle = NULL;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    IO_STATUS_BLOCK io;
    const BOOLEAN writeThrough = (BOOLEAN)(Port->WriteThrough != 0);
    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
    if (writeThrough)
        options |= FILE_WRITE_THROUGH;
    HANDLE handle = NULL;
    NTSTATUS status = ZwCreateFile(&handle, writeThrough ? kLogWriteThroughAccess : kLogAccess, &attributes, &io, NULL,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_CREATE, options, NULL, 0);
    if (!NT_SUCCESS(status))
    {
        LOG_TRACE(Port, TRACE_LEVEL_ERROR, "log file %wZ not created: 0x%08X", Name, (unsigned)status);
        return status;
    }
    *Handle = handle;
    return status;
}

} // namespace

// TRUE for a port name that can stand in a file name inside the logging directory: not empty, no
// path separator, drive mark, control character or "..". Any IRQL.
BOOLEAN VTSER_IsSafePortName(_In_z_ PCSTR Name)
{
    if (Name == NULL || Name[0] == '\0')
        return FALSE;
    for (ULONG i = 0; Name[i] != '\0'; ++i)
    {
        const UCHAR c = (UCHAR)Name[i];
        if (c < 0x20 || c == '\\' || c == '/' || c == ':')
            return FALSE;
        if (c == '.' && Name[i + 1] == '.')
            return FALSE;
    }
    return TRUE;
}

// Opens the log file of one direction unless it is open already. PASSIVE_LEVEL; called by the
// thread of that direction when it starts.
NTSTATUS VTSER_CreateLogFile(_Inout_ PortDeviceExtension* Port, _In_ ULONG Direction)
{
    if (!Port->LoggingDirectoryPresent || Port->LoggingDirectory.Buffer == NULL)
        return STATUS_UNSUCCESSFUL;
    if (Port->PortKind == SerPortUnknown || Port->PortKind == SerPortUnusable)
    {
        LOG_TRACE(Port, TRACE_LEVEL_WARNING, "no log file for a port of kind %u", (unsigned)Port->PortKind);
        return STATUS_UNSUCCESSFUL;
    }
    if (!VTSER_IsSafePortName(Port->PortNameA))
    {
        LOG_TRACE(Port, TRACE_LEVEL_ERROR, "no log file: the port name cannot name a file");
        return STATUS_OBJECT_NAME_INVALID;
    }
    const USHORT units = Port->LoggingDirectory.Length / sizeof(WCHAR);
    const BOOLEAN endsInSeparator = (BOOLEAN)(units > 0 && Port->LoggingDirectory.Buffer[units - 1] == u'\\');

    LARGE_INTEGER system;
    LARGE_INTEGER local;
    TIME_FIELDS fields;
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    RtlTimeToTimeFields(&local, &fields);
    CHAR txPart[kLogNamePartSize];
    CHAR rxPart[kLogNamePartSize];
    PCSTR separator = endsInSeparator ? "" : "\\";
    RtlStringCbPrintfA(txPart, sizeof(txPart), "%s%sTx%02u%02u%02u%02u%02u%03u.log", separator, Port->PortNameA,
                       (unsigned)fields.Month, (unsigned)fields.Day, (unsigned)fields.Hour, (unsigned)fields.Minute,
                       (unsigned)fields.Second, (unsigned)fields.Milliseconds);
    RtlStringCbPrintfA(rxPart, sizeof(rxPart), "%s%sRx%02u%02u%02u%02u%02u%03u.log", separator, Port->PortNameA,
                       (unsigned)fields.Month, (unsigned)fields.Day, (unsigned)fields.Hour, (unsigned)fields.Minute,
                       (unsigned)fields.Second, (unsigned)fields.Milliseconds);

    UNICODE_STRING txName;
    UNICODE_STRING rxName;
    NTSTATUS status = LOG_BuildName(Port, txPart, &txName);
    if (!NT_SUCCESS(status))
    {
        LOG_TRACE(Port, TRACE_LEVEL_ERROR, "log file names not built: 0x%08X", (unsigned)status);
        return status;
    }
    status = LOG_BuildName(Port, rxPart, &rxName);
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(txName.Buffer, kSerPoolTag);
        LOG_TRACE(Port, TRACE_LEVEL_ERROR, "log file names not built: 0x%08X", (unsigned)status);
        return status;
    }

    if (Direction == kSerLogTx && Port->TxLogFile == NULL)
    {
        Port->TxLogCounters.Begun = 0;
        Port->TxLogCounters.Finished = 0;
        RtlZeroMemory(&Port->TxLogMask, sizeof(Port->TxLogMask));
        status = LOG_CreateFile(Port, &txName, &Port->TxLogFile);
    }
    else if (Direction == kSerLogRx && Port->RxLogFile == NULL)
    {
        Port->RxLogCounters.Begun = 0;
        Port->RxLogCounters.Finished = 0;
        RtlZeroMemory(&Port->RxLogMask, sizeof(Port->RxLogMask));
        status = LOG_CreateFile(Port, &rxName, &Port->RxLogFile);
    }
    ExFreePoolWithTag(txName.Buffer, kSerPoolTag);
    ExFreePoolWithTag(rxName.Buffer, kSerPoolTag);
    return status;
}

// Appends one record to the log file of a direction, with the secrets of AT commands masked in
// data records (the mask follows a command across records). PASSIVE_LEVEL; the direction's thread.
NTSTATUS VTSER_WriteLogRecord(_Inout_ PortDeviceExtension* Port, _In_ ULONG Direction,
                              _In_reads_bytes_opt_(Length) const VOID* Data, _In_ ULONG Length,
                              _In_ UCHAR RecordType)
{
    const BOOLEAN tx = (BOOLEAN)(Direction == kSerLogTx);
    HANDLE file = tx ? Port->TxLogFile : Port->RxLogFile;
    LogRecordCounters* counters = tx ? &Port->TxLogCounters : &Port->RxLogCounters;
    if (Port->LoggingOn == 0 || file == NULL)
        return STATUS_SUCCESS;
    if (RecordType > LogRecordTxMdlData || Data == NULL || Length == 0)
        return USBUTL_WriteLogRecord(Port->LoggingOn, file, counters, Data, Length, RecordType);

    SerialLogMask* mask = tx ? &Port->TxLogMask : &Port->RxLogMask;
    const UCHAR* bytes = static_cast<const UCHAR*>(Data);
    PUCHAR copy = NULL;
    BOOLEAN lost = FALSE;
    for (ULONG i = 0; i < Length; ++i)
    {
        if (!LOG_MaskStep(mask, bytes[i]))
            continue;
        if (copy == NULL && !lost)
        {
            copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Ser.PoolType, Length, kSerPoolTag));
            if (copy == NULL)
                lost = TRUE;
            else
                RtlCopyMemory(copy, bytes, Length);
        }
        if (copy != NULL)
            copy[i] = (UCHAR)kLogMaskFill;
    }
    if (lost)
    {
        // A record that would hold a secret in the clear is not written at all.
        LOG_TRACE(Port, TRACE_LEVEL_ERROR, "log record of %u bytes dropped: no memory to mask it", (unsigned)Length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status =
        USBUTL_WriteLogRecord(Port->LoggingOn, file, counters, copy != NULL ? copy : bytes, Length, RecordType);
    if (copy != NULL)
        ExFreePoolWithTag(copy, kSerPoolTag);
    return status;
}

// Closes the log file of a direction. PASSIVE_LEVEL; the direction's thread as it ends.
void VTSER_CloseLogFile(_Inout_ PortDeviceExtension* Port, _In_ ULONG Direction)
{
    PHANDLE file = Direction == kSerLogTx ? &Port->TxLogFile : &Port->RxLogFile;
    if (*file != NULL)
        ZwClose(*file);
    *file = NULL;
}

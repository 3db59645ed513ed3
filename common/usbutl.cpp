// Small utilities shared by the drivers.
#include <ntstrsafe.h>

#include "vtcommon.h"

// Sleeps RelativeTime on an event nothing sets. PASSIVE_LEVEL; no lock.
void USBUTL_Sleep(_Inout_ PKEVENT SleepEvent, _In_ LONGLONG RelativeTime)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = RelativeTime;
    // The event may have been created signalled: clear it so the wait runs its full time.
    KeClearEvent(SleepEvent);
    KeWaitForSingleObject(SleepEvent, Executive, KernelMode, FALSE, &timeout);
    KeClearEvent(SleepEvent);
}

// Gives a counted string its buffer. Any IRQL up to DISPATCH_LEVEL; no lock.
NTSTATUS USBUTL_AllocStringBuffer(_Inout_ PUNICODE_STRING String, _In_ USHORT ByteCount, _In_z_ PCSTR Label,
                                  _In_ POOL_TYPE PoolType)
{
    UNREFERENCED_PARAMETER(Label);
    String->Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PoolType, ByteCount, 'MDTV'));
    if (String->Buffer == NULL)
    {
        String->MaximumLength = 0;
        return STATUS_NO_MEMORY;
    }
    String->MaximumLength = ByteCount;
    return STATUS_SUCCESS;
}

// Completes an IRP with the given outcome. Any IRQL up to DISPATCH_LEVEL; no lock.
NTSTATUS USBUTL_CompleteIrpStatusNoTrace(_Inout_ PIRP Irp, _In_ NTSTATUS Status, _In_ ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The USB 2.0 high-speed test of the serial driver's power default. Any IRQL; no lock.
BOOLEAN USBUTL_IsUsb2HighSpeedOnly(_In_ UCHAR SpeedFlags)
{
    return (BOOLEAN)(SpeedFlags == 3 || SpeedFlags == 5 || SpeedFlags == 7);
}

namespace
{

constexpr ULONG kUtlDumpMinBuffer = 1280;
constexpr ULONG kUtlDumpColumn = 128; // the printable column lives at the buffer's start
constexpr ULONG kUtlDumpLine = 16;
constexpr ULONG kUtlDumpHalfLine = 8;
constexpr ULONG kUtlDumpBlock = 64; // an empty line after every 64 bytes
constexpr ULONG kUtlDumpPerByte = 5;
constexpr ULONG kUtlDumpOverhead = 72;

} // namespace

// The trace hex dump. Any IRQL up to DISPATCH_LEVEL; no lock.
void USBUTL_EmitHexDump(_In_reads_bytes_opt_(Total) const VOID* Data, _In_ ULONG MostBytes, _In_ ULONG Total,
                        _In_z_ PCSTR Label, _In_ ULONG FileId, _In_ ULONG TraceFlag, _In_ UCHAR TraceLevel,
                        _In_ POOL_TYPE PoolType, _In_ ULONG PoolTag)
{
    if (!WppIsTraceEnabled(TraceFlag, TraceLevel))
        return;
    const ULONG shown = Data == NULL ? 0 : (MostBytes < Total ? MostBytes : Total);
    SIZE_T size = kUtlDumpPerByte * ((SIZE_T)shown + kUtlDumpOverhead);
    if (size < kUtlDumpMinBuffer)
        size = kUtlDumpMinBuffer;
    PCHAR buffer = static_cast<PCHAR>(PoolTag != 0 ? ExAllocatePoolWithTag(PoolType, size, PoolTag)
                                                   : ExAllocatePool(PoolType, size));
    if (buffer == NULL)
        return;
    RtlZeroMemory(buffer, size);
    PCHAR column = buffer;
    PCHAR text = buffer + kUtlDumpColumn;
    const size_t textSize = size - kUtlDumpColumn;
    const UCHAR* bytes = static_cast<const UCHAR*>(Data);

    RtlStringCbPrintfA(text, textSize, "\r\n\t   --- <%s> DATA %u/%u BYTES ---\r\n", Label, (unsigned)shown,
                       (unsigned)Total);
    for (ULONG i = 1; i <= shown; ++i)
    {
        const ULONG inLine = (i - 1) % kUtlDumpLine;
        size_t used = strlen(text);
        if (inLine == 0)
        {
            RtlStringCbPrintfA(text + used, textSize - used, "  %04u:  ", (unsigned)(i - 1));
            used = strlen(text);
        }
        const UCHAR byte = bytes[i - 1];
        RtlStringCbPrintfA(text + used, textSize - used, "%02X ", (unsigned)byte);
        column[inLine] = (byte > 0x20 && byte < 0x7F) ? (CHAR)byte : '.';
        if (inLine == kUtlDumpHalfLine - 1)
            RtlStringCbCatA(text, textSize, "  ");
        if (inLine == kUtlDumpLine - 1)
        {
            used = strlen(text);
            RtlStringCbPrintfA(text + used, textSize - used, (i % kUtlDumpBlock) == 0 ? " %c  %s\r\n\r\n" : " %c  %s\r\n",
                               '|', column);
            WppTraceMessage(FileId, __LINE__, TraceFlag, TraceLevel, "%s", text);
            RtlZeroMemory(buffer, size);
        }
    }
    const ULONG partial = shown % kUtlDumpLine;
    if (partial == 0)
    {
        RtlStringCbPrintfA(text, textSize, "\r\n\t   --- <%s> END OF DATA BYTES(%u/%uB) ---\n", Label, (unsigned)shown,
                           (unsigned)Total);
    }
    else
    {
        size_t used = strlen(text);
        const ULONG pad = 3 * (kUtlDumpLine - partial) + (partial < kUtlDumpHalfLine ? 2 : 0);
        for (ULONG i = 0; i < pad && used + 1 < textSize; ++i)
            text[used++] = ' ';
        text[used] = '\0';
        RtlStringCbPrintfA(text + used, textSize - used, " %c  %s\r\n\t   --- <%s> END OF DATA BYTES(%u/%uB) ---\n", '|',
                           column, Label, (unsigned)shown, (unsigned)Total);
    }
    WppTraceMessage(FileId, __LINE__, TraceFlag, TraceLevel, "%s", text);
    ExFreePool(buffer);
}

// One log record at the file's current position. PASSIVE_LEVEL; no lock (the counters are
// interlocked).
NTSTATUS USBUTL_WriteLogRecord(_In_ UCHAR LoggingOn, _In_opt_ HANDLE File, _Inout_ LogRecordCounters* Counters,
                               _In_reads_bytes_opt_(Length) const VOID* Data, _In_ ULONG Length,
                               _In_ UCHAR RecordType)
{
    if (LoggingOn == 0 || File == NULL)
        return STATUS_SUCCESS;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_CANCELLED;
    const BOOLEAN data = (BOOLEAN)(RecordType <= LogRecordTxMdlData);
    UCHAR type = RecordType;
    if (data)
    {
        const LONG before = InterlockedIncrement(&Counters->Begun) - 1;
        if (before != ReadNoFence(&Counters->Finished))
            type = (UCHAR)(RecordType + LogRecordOverlapBase);
    }
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    struct Field
    {
        const VOID* Bytes;
        ULONG Length;
    } const fields[] = {{&now.QuadPart, sizeof(now.QuadPart)},
                        {&type, sizeof(type)},
                        {&Length, sizeof(Length)},
                        {Data, Data != NULL ? Length : 0}};
    NTSTATUS status = STATUS_SUCCESS;
    for (const Field& field : fields)
    {
        if (field.Length == 0)
            continue;
        IO_STATUS_BLOCK io;
        status = ZwWriteFile(File, NULL, NULL, NULL, &io, const_cast<PVOID>(field.Bytes), field.Length, NULL, NULL);
    }
    // Every record that counted as begun counts as finished, overlapped or not, so one overlap
    // does not mark every later record.
    if (data)
        InterlockedIncrement(&Counters->Finished);
    return status;
}

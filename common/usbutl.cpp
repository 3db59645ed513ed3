// Small utilities shared by the drivers.
#include <ntstrsafe.h>
#include <wpptrace.h>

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

// ---------------------------------------------------------------------------------------------
// Trace hex dump

namespace
{

constexpr ULONG kDumpBytesPerLine = 16;
constexpr ULONG kDumpBlankAfter = 8;     // two extra spaces after the eighth byte of a line
constexpr ULONG kDumpGroupBytes = 64;    // an empty line after every 64th byte
constexpr ULONG kDumpHexColumn = 50;     // width of a full line's hex part, after the offset
constexpr ULONG kDumpImageArea = 128;    // the work buffer's first bytes: the line's image
constexpr ULONG kDumpBytesFactor = 5;    // work buffer: 5 x length + 360, at least 1280
constexpr ULONG kDumpBufferSlack = 360;
constexpr ULONG kDumpMinimumBuffer = 1280;

// The text of the line being built: where it ends, so that an append neither measures what is
// there nor a fresh start clears more than was written.
struct DumpText
{
    PCHAR Start;
    size_t Size;
    size_t Used;
};

// Appends formatted text at the end of the line; text that does not fit is cut at the buffer's
// end, as the formatter leaves it. Any IRQL.
template <typename... Args>
void DumpAppend(_Inout_ DumpText* Text, _In_z_ PCSTR Format, Args... args)
{
    if (Text->Used + 1 >= Text->Size)
        return;
    PSTR end = NULL;
    RtlStringCbPrintfExA(Text->Start + Text->Used, Text->Size - Text->Used, &end, NULL, 0, Format, args...);
    if (end != NULL)
        Text->Used = (size_t)(end - Text->Start);
}

// Starts the line afresh: its image and its text zeroed, as the work buffer was at first.
void DumpRestart(_Inout_ DumpText* Text, _Out_writes_bytes_(kDumpImageArea) PCHAR Image)
{
    RtlZeroMemory(Image, kDumpImageArea);
    RtlZeroMemory(Text->Start, Text->Used);
    Text->Used = 0;
}

} // namespace

// Any IRQL up to DISPATCH_LEVEL; no lock.
void USBUTL_FormatHexDump(_In_reads_bytes_opt_(Length) const VOID* Data, _In_ ULONG Length, _In_ ULONG SecondLength,
                          _In_z_ PCSTR Label, _In_ ULONG TraceFlag, _In_ UCHAR TraceLevel, _In_ POOL_TYPE PoolType,
                          _In_ ULONG PoolTag, _In_ USBUTL_DUMP_EMIT* Emit, _In_opt_ PVOID Context)
{
    const ULONG shown = Length < SecondLength ? Length : SecondLength;
    SIZE_T size = (SIZE_T)kDumpBytesFactor * shown + kDumpBufferSlack;
    if (size < kDumpMinimumBuffer)
        size = kDumpMinimumBuffer;
    PCHAR buffer = static_cast<PCHAR>(PoolTag != 0 ? ExAllocatePoolWithTag(PoolType, size, PoolTag)
                                                   : ExAllocatePool(PoolType, size));
    if (buffer == NULL)
        return;
    RtlZeroMemory(buffer, size);
    PCHAR image = buffer;
    DumpText text = {buffer + kDumpImageArea, size - kDumpImageArea, 0};
    const UCHAR* bytes = static_cast<const UCHAR*>(Data);

    DumpAppend(&text, "\r\n\t   --- <%s> DATA %u/%u BYTES ---\r\n", Label, shown, SecondLength);
    for (ULONG i = 0; i < shown; ++i)
    {
        const ULONG column = i % kDumpBytesPerLine;
        if (column == 0)
            DumpAppend(&text, "  %04u:  ", i);
        const UCHAR byte = bytes[i];
        DumpAppend(&text, "%02X ", (ULONG)byte);
        image[column] = (byte > ' ' && byte < 0x7F) ? (CHAR)byte : '.';
        if (column == kDumpBlankAfter - 1)
            DumpAppend(&text, "  ");
        if (column == kDumpBytesPerLine - 1)
        {
            DumpAppend(&text, (i + 1) % kDumpGroupBytes == 0 ? " %c  %s\r\n\r\n" : " %c  %s\r\n", '|', image);
            Emit(Context, TraceFlag, TRACE_LEVEL_RESERVED6, text.Start);
            DumpRestart(&text, image);
        }
    }
    const ULONG partial = shown % kDumpBytesPerLine;
    if (partial != 0)
    {
        // The '|' of a short line stands where it stands on a full one.
        ULONG pad = kDumpHexColumn - 3 * partial - (partial >= kDumpBlankAfter ? 2 : 0);
        for (ULONG i = 0; i < pad; ++i)
            DumpAppend(&text, " ");
        DumpAppend(&text, " %c  %s\r\n\t   --- <%s> END OF DATA BYTES(%u/%uB) ---\n", '|', image, Label,
                   shown, SecondLength);
        Emit(Context, TraceFlag, TRACE_LEVEL_RESERVED6, text.Start);
    }
    else
    {
        // After whole lines (or none) the end text stands alone.
        DumpRestart(&text, image);
        DumpAppend(&text, "\r\n\t   --- <%s> END OF DATA BYTES(%u/%uB) ---\n", Label, shown, SecondLength);
        Emit(Context, TraceFlag, TraceLevel, text.Start);
    }
    ExFreePool(buffer);
}

namespace
{

struct UtlDumpTarget
{
    ULONG FileId;
    UCHAR Level;
};

// Writes a dump message under the caller's file id and level.
void UTL_EmitToTrace(_In_opt_ PVOID Context, _In_ ULONG TraceFlag, _In_ UCHAR Level, _In_z_ PCSTR Text)
{
    UNREFERENCED_PARAMETER(Level);
    const UtlDumpTarget* target = static_cast<const UtlDumpTarget*>(Context);
    WppTraceMessage(target->FileId, __LINE__, TraceFlag, target->Level, "%s", Text);
}

} // namespace

// The trace hex dump straight into the trace. Any IRQL up to DISPATCH_LEVEL; no lock.
void USBUTL_EmitHexDump(_In_reads_bytes_opt_(Total) const VOID* Data, _In_ ULONG MostBytes, _In_ ULONG Total,
                        _In_z_ PCSTR Label, _In_ ULONG FileId, _In_ ULONG TraceFlag, _In_ UCHAR TraceLevel,
                        _In_ POOL_TYPE PoolType, _In_ ULONG PoolTag)
{
    if (!WppIsTraceEnabled(TraceFlag, TraceLevel))
        return;
    UtlDumpTarget target = {FileId, TraceLevel};
    USBUTL_FormatHexDump(Data, Data == NULL ? 0 : MostBytes, Total, Label, TraceFlag, TraceLevel, PoolType, PoolTag,
                         UTL_EmitToTrace, &target);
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

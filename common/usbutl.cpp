// Small utilities shared by the drivers.
#include "vtcommon.h"

#include <ntstrsafe.h>
#include <wpptrace.h>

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
constexpr ULONG kDumpPoolTag = 'MDTV';   // "VTDM"

// Appends formatted text at the end of what Text holds. Any IRQL.
template <typename... Args>
void DumpAppend(_Inout_updates_bytes_(Size) PCHAR Text, _In_ size_t Size, _In_z_ PCSTR Format, Args... args)
{
    size_t used = 0;
    if (!NT_SUCCESS(RtlStringCbLengthA(Text, Size, &used)))
        return;
    RtlStringCbPrintfA(Text + used, Size - used, Format, args...);
}

} // namespace

// Any IRQL up to DISPATCH_LEVEL; no lock.
void USBUTL_FormatHexDump(_In_reads_bytes_(Length) const VOID* Data, _In_ ULONG Length, _In_ ULONG SecondLength,
                          _In_z_ PCSTR Label, _In_ ULONG TraceFlag, _In_ UCHAR TraceLevel, _In_ POOL_TYPE PoolType,
                          _In_ USBUTL_DUMP_EMIT* Emit, _In_opt_ PVOID Context)
{
    const ULONG shown = Length < SecondLength ? Length : SecondLength;
    SIZE_T size = (SIZE_T)kDumpBytesFactor * shown + kDumpBufferSlack;
    if (size < kDumpMinimumBuffer)
        size = kDumpMinimumBuffer;
    PCHAR buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PoolType, size, kDumpPoolTag));
    if (buffer == NULL)
        return;
    RtlZeroMemory(buffer, size);
    PCHAR image = buffer;
    PCHAR text = buffer + kDumpImageArea;
    const size_t textSize = size - kDumpImageArea;
    const UCHAR* bytes = static_cast<const UCHAR*>(Data);
    BOOLEAN emitted = FALSE;

    DumpAppend(text, textSize, "\r\n\t   --- <%s> DATA %u/%u BYTES ---\r\n", Label, shown, SecondLength);
    for (ULONG i = 0; i < shown; ++i)
    {
        const ULONG column = i % kDumpBytesPerLine;
        if (column == 0)
            DumpAppend(text, textSize, "  %04u:  ", i);
        const UCHAR byte = bytes[i];
        DumpAppend(text, textSize, "%02X ", (ULONG)byte);
        image[column] = (byte > ' ' && byte < 0x7F) ? (CHAR)byte : '.';
        if (column == kDumpBlankAfter - 1)
            DumpAppend(text, textSize, "  ");
        if (column == kDumpBytesPerLine - 1)
        {
            DumpAppend(text, textSize, (i + 1) % kDumpGroupBytes == 0 ? " %c  %s\r\n\r\n" : " %c  %s\r\n", '|', image);
            Emit(Context, TraceFlag, TRACE_LEVEL_RESERVED6, text);
            emitted = TRUE;
            RtlZeroMemory(buffer, size);
        }
    }
    const ULONG partial = shown % kDumpBytesPerLine;
    if (partial != 0)
    {
        // The '|' of a short line stands where it stands on a full one.
        ULONG pad = kDumpHexColumn - 3 * partial - (partial >= kDumpBlankAfter ? 2 : 0);
        for (ULONG i = 0; i < pad; ++i)
            DumpAppend(text, textSize, " ");
        DumpAppend(text, textSize, " %c  %s\r\n\t   --- <%s> END OF DATA BYTES(%u/%uB) ---\n", '|', image, Label,
                   shown, SecondLength);
        Emit(Context, TraceFlag, TRACE_LEVEL_RESERVED6, text);
    }
    else
    {
        // No line carried the header: it goes alone before the end text.
        if (!emitted)
            Emit(Context, TraceFlag, TRACE_LEVEL_RESERVED6, text);
        RtlZeroMemory(buffer, size);
        DumpAppend(text, textSize, "\r\n\t   --- <%s> END OF DATA BYTES(%u/%uB) ---\n", Label, shown, SecondLength);
        Emit(Context, TraceFlag, TraceLevel, text);
    }
    ExFreePoolWithTag(buffer, kDumpPoolTag);
}

// ---------------------------------------------------------------------------------------------
// Log file records

// PASSIVE_LEVEL (STATUS_CANCELLED above it); no lock: each file has one writer.
NTSTATUS USBUTL_WriteLogFileRecord(_In_ HANDLE File, _Inout_ PULONG Begun, _Inout_ PULONG Finished,
                                   _In_reads_bytes_opt_(Length) const VOID* Data, _In_ ULONG Length,
                                   _In_ UCHAR Type)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_CANCELLED;
    if (Data == NULL)
        Length = 0;
    const BOOLEAN data = (BOOLEAN)(Type == kUsbLogRecordRxData || Type == kUsbLogRecordTxData);
    if (data)
    {
        if (*Begun != *Finished)
            Type = Type == kUsbLogRecordRxData ? kUsbLogRecordRxOverlap : kUsbLogRecordTxOverlap;
        ++*Begun;
    }
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    UCHAR time[sizeof(ULONG64)];
    for (ULONG i = 0; i < sizeof(time); ++i)
        time[i] = (UCHAR)((ULONG64)now.QuadPart >> (8 * i));
    UCHAR length[sizeof(ULONG)];
    for (ULONG i = 0; i < sizeof(length); ++i)
        length[i] = (UCHAR)(Length >> (8 * i));
    struct Part
    {
        const VOID* bytes;
        ULONG size;
    } parts[] = {{time, sizeof(time)}, {&Type, sizeof(Type)}, {length, sizeof(length)}, {Data, Data != NULL ? Length : 0}};
    static_assert(sizeof(time) + sizeof(Type) + sizeof(length) == kUsbLogRecordHeaderSize, "13-byte record header");
    NTSTATUS status = STATUS_SUCCESS;
    for (const Part& part : parts)
    {
        if (part.size == 0)
            continue;
        IO_STATUS_BLOCK io;
        status = ZwWriteFile(File, NULL, NULL, NULL, &io, const_cast<PVOID>(part.bytes), part.size, NULL, NULL);
    }
    if (data)
        ++*Finished;
    return status;
}

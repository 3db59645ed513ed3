// Registry value readers shared by the serial and filter drivers.
#include "vtcommon.h"

namespace
{

// First size tried; the query says how much a longer value needs.
constexpr ULONG kFirstQuerySize = 24;

PVOID SERUTL_Allocate(_In_ POOL_TYPE PoolType, _In_ ULONG PoolTag, _In_ SIZE_T Bytes)
{
    return PoolTag != 0 ? ExAllocatePoolWithTag(PoolType, Bytes, PoolTag) : ExAllocatePool(PoolType, Bytes);
}

} // namespace

// Reads one value into a pool block sized by the query. PASSIVE_LEVEL; no lock.
NTSTATUS SERUTL_QueryRegistryValue(_In_ HANDLE KeyHandle, _In_z_ PCWSTR ValueName, _In_ POOL_TYPE PoolType,
                                   _In_ ULONG PoolTag,
                                   _Outptr_result_maybenull_ PKEY_VALUE_FULL_INFORMATION* Information)
{
    *Information = NULL;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);

    ULONG size = kFirstQuerySize;
    for (;;)
    {
        PKEY_VALUE_FULL_INFORMATION record =
            static_cast<PKEY_VALUE_FULL_INFORMATION>(SERUTL_Allocate(PoolType, PoolTag, size));
        if (record == NULL)
            return STATUS_NO_MEMORY;
        ULONG needed = 0;
        NTSTATUS status = ZwQueryValueKey(KeyHandle, &name, KeyValueFullInformation, record, size, &needed);
        if (NT_SUCCESS(status))
        {
            *Information = record;
            return status;
        }
        ExFreePool(record);
        // The value may have grown between two queries: ask again with the size just reported.
        if ((status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) || needed <= size)
            return status;
        size = needed;
    }
}

// Reads the first four data bytes of a value. PASSIVE_LEVEL; no lock.
NTSTATUS SERUTL_QueryRegistryDword(_In_ HANDLE KeyHandle, _In_z_ PCWSTR ValueName, _In_ POOL_TYPE PoolType,
                                   _In_ ULONG PoolTag, _Out_ PULONG Value)
{
    PKEY_VALUE_FULL_INFORMATION record = NULL;
    NTSTATUS status = SERUTL_QueryRegistryValue(KeyHandle, ValueName, PoolType, PoolTag, &record);
    if (!NT_SUCCESS(status))
        return status;
    ULONG data = 0;
    ULONG length = record->DataLength < sizeof(data) ? record->DataLength : (ULONG)sizeof(data);
    RtlCopyMemory(&data, reinterpret_cast<PUCHAR>(record) + record->DataOffset, length);
    *Value = data;
    ExFreePool(record);
    return status;
}

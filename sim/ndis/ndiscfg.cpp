// NDIS configuration: a configuration handle over the adapter's driver key (or the driver's
// Parameters key), keyword reads by type, writes, and the network address. The handle and every
// parameter read through it are pool blocks of the calling driver (so one never closed shows as a
// leak at its unload); closing the handle frees them.
#include <algorithm>
#include <span>

#include "sim/kernel/registry.h"
#include "sim/ndis/ndis_internal.h"

namespace sim::ndis {

using verifier::Report;

namespace {

// Written when a handle is opened and zeroed when it is closed; HandleOf compares against it
// before anything else in the block is used.
constexpr ULONG kConfigMagic = 0x4643444E; // "NDCF"
constexpr WCHAR kNetworkAddress[] = u"NetworkAddress";

// One pool allocation holds this header and the value's bytes. Callers receive the address of
// parameter or of the data after it, never of the block, so the list link stays private and only
// closing the handle can free the block.
struct ParameterBlock {
    ParameterBlock* next;
    NDIS_CONFIGURATION_PARAMETER parameter;
    // the parameter's data follows
};

// Owns the open registry key and a singly linked list of the parameters handed out. No function
// here locks the list, so calls on one handle must not overlap.
struct ConfigurationHandle {
    ULONG magic;
    HANDLE key;
    ParameterBlock* parameters;
};

// Reads the mark through the pointer itself, so a non-null handle must point at readable memory.
// On a mismatch it reports under the caller's routine name and returns nullptr; the read and write
// routines set their failure status before calling it, so they can simply return.
ConfigurationHandle* HandleOf(NDIS_HANDLE handle, const char* routine)
{
    auto* configuration = static_cast<ConfigurationHandle*>(handle);
    if (!configuration || configuration->magic != kConfigMagic)
    {
        Report(Rule::ContractViolation, handle, "%s: %p is not an open configuration handle", routine, handle);
        return nullptr;
    }
    return configuration;
}

// A parameter owned by the handle, with room for size bytes of data after it.
ParameterBlock* NewParameter(ConfigurationHandle* configuration, NDIS_PARAMETER_TYPE type, size_t size)
{
    auto* block = static_cast<ParameterBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ParameterBlock) + size, kConfigTag));
    if (!block)
        return nullptr;
    // The zeroing covers the trailing data too. String reads rely on it: they ask for one WCHAR
    // more than they copy, and that untouched WCHAR is the terminating NUL.
    memset(block, 0, sizeof(ParameterBlock) + size);
    block->parameter.ParameterType = type;
    // Linked at the head at once, so the block belongs to the handle even before the caller fills
    // it in, and no caller has to free it.
    block->next = configuration->parameters;
    configuration->parameters = block;
    return block;
}

// The first byte past the header. Callers may write no more than the size they gave NewParameter.
PUCHAR DataOf(ParameterBlock* block) { return reinterpret_cast<PUCHAR>(block + 1); }

// A value as read: its type and a view of its data, kept in room of its own (in place when it is
// small, as most keywords are).
struct ValueRead {
    // Counts the fixed part of KEY_VALUE_PARTIAL_INFORMATION as well: its 12 bytes leave 244 for
    // the value's own data.
    static constexpr size_t kInlineRoom = 256;
    ULONG type = REG_NONE;
    // Points into room or spill of this same object, so it is valid only while the object lives
    // and must not be used through a copy, whose view would still point at the original.
    std::span<const UCHAR> data;
    // Aligned because the raw bytes are read back through a KEY_VALUE_PARTIAL_INFORMATION pointer.
    alignas(KEY_VALUE_PARTIAL_INFORMATION) UCHAR room[kInlineRoom];
    std::vector<UCHAR> spill;
};

// Reads a value: its type and data, or a failure status. One query when the value fits the room
// in place; a larger one is queried again into a buffer of the size the first query gave.
NTSTATUS QueryValue(HANDLE key, PNDIS_STRING name, ValueRead* read)
{
    ULONG needed = 0;
    PUCHAR buffer = read->room;
    NTSTATUS status = ZwQueryValueKey(key, name, KeyValuePartialInformation, buffer, sizeof(read->room), &needed);
    // Too small means not even the fixed part fitted; overflow means the fixed part did but the
    // data was cut short. Both leave the required size in needed.
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW)
    {
        // The lower bound keeps the buffer large enough for the structure that is read from it
        // below, whatever size was reported.
        read->spill.resize(std::max<ULONG>(needed, sizeof(KEY_VALUE_PARTIAL_INFORMATION)));
        buffer = read->spill.data();
        status = ZwQueryValueKey(key, name, KeyValuePartialInformation, buffer, (ULONG)read->spill.size(), &needed);
    }
    // STATUS_BUFFER_OVERFLOW is a warning and fails NT_SUCCESS, so cut-off data is never passed
    // on. There is no third query: a value that grew between the two ends here with that status.
    if (!NT_SUCCESS(status))
        return status;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    read->type = info->Type;
    read->data = std::span<const UCHAR>(info->Data, info->DataLength);
    return STATUS_SUCCESS;
}

// The number of characters of a REG_SZ value before its first NUL.
size_t TextUnits(std::span<const UCHAR> data)
{
    // Rounds down, so an odd last byte is ignored: 5 bytes count as 2 characters.
    size_t units = data.size() / sizeof(WCHAR);
    // Both bytes of a character must be zero to end the text; the letter A is stored as 41 00 and
    // must not stop the scan. Without a NUL the whole value counts.
    for (size_t i = 0; i < units; ++i)
        if (data[2 * i] == 0 && data[2 * i + 1] == 0)
            return i;
    return units;
}

// The characters of a REG_SZ value up to its first NUL.
std::u16string TextOf(std::span<const UCHAR> data)
{
    std::u16string text(TextUnits(data), u'\0');
    if (!text.empty()) // an empty value has no data to copy (nor an address)
        memcpy(text.data(), data.data(), text.size() * sizeof(WCHAR));
    return text;
}

// Integers written as text: decimal for NdisParameterInteger, hexadecimal (an 0x in front allowed)
// for NdisParameterHexInteger.
NTSTATUS ParseText(std::u16string text, bool hex, ULONG* value)
{
    size_t start = 0;
    // Skips blanks and control characters in front, since everything up to the space character
    // compares as lower or equal.
    while (start < text.size() && text[start] <= u' ')
        ++start;
    // The prefix is removed here because the base is passed explicitly below, and
    // RtlUnicodeStringToInteger interprets a prefix only for base 0. For example, "0x1F" becomes
    // "1F" and gives 31.
    if (hex && start + 1 < text.size() && text[start] == u'0' && (text[start + 1] == u'x' || text[start + 1] == u'X'))
        start += 2;
    text.erase(0, start);
    // A counted string over the local copy of the text, so it needs no NUL and stays valid for the
    // length of the call.
    UNICODE_STRING string{(USHORT)(text.size() * sizeof(WCHAR)), (USHORT)(text.size() * sizeof(WCHAR)), text.data()};
    return RtlUnicodeStringToInteger(&string, hex ? 16 : 10, value);
}

} // namespace

} // namespace sim::ndis

using namespace sim::ndis;
using sim::verifier::Report;

// Opens the key first and allocates the handle second, so each later failure has only the key to
// undo. The caller's handle is cleared before any check and set only on success. On success the
// caller owns the handle and must pass it to NdisCloseConfiguration.
NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle)
{
    if (ConfigurationHandle)
        *ConfigurationHandle = nullptr;
    if (!NT_SUCCESS(CheckPassive("NdisOpenConfigurationEx")) || !ConfigObject || !ConfigurationHandle)
        return NDIS_STATUS_FAILURE;
    // Revision and size are lower bounds, so a larger or newer object is accepted as long as it
    // holds the revision 1 fields.
    if (ConfigObject->Header.Type != NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT ||
        ConfigObject->Header.Revision < NDIS_CONFIGURATION_OBJECT_REVISION_1 ||
        ConfigObject->Header.Size < NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1)
        return NDIS_STATUS_FAILURE;
    if (ConfigObject->Flags & NDIS_CONFIG_FLAG_FILTER_INSTANCE_CONFIGURATION)
        return NDIS_STATUS_FAILURE; // there are no filter modules
    // Taken only after the arguments have passed, because taking an injected failure consumes it:
    // a malformed call must not use up one meant for a valid call.
    NDIS_STATUS injected = TakeInjectedFailure(Call::OpenConfiguration);
    if (injected != NDIS_STATUS_SUCCESS)
        return injected;

    HANDLE key = nullptr;
    NTSTATUS status;
    // The adapter lookup is the quiet one because a driver handle is equally valid here; a report
    // is made only when both lookups find nothing.
    if (Adapter* adapter = FindAdapterHandle(ConfigObject->NdisHandle))
        status = IoOpenDeviceRegistryKey(adapter->pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
    else if (DriverBlock* driver = DriverFromHandle(ConfigObject->NdisHandle))
        status = sim::registry::CreateKeyHandle(std::u16string(sim::registry::kServices) + u"\\" + driver->service +
                                                    u"\\Parameters",
                                                KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, true, &key, nullptr);
    else
    {
        Report(Rule::ContractViolation, ConfigObject->NdisHandle,
               "NdisOpenConfigurationEx: %p is neither a miniport adapter handle nor a driver handle",
               ConfigObject->NdisHandle);
        return NDIS_STATUS_FAILURE;
    }
    if (!NT_SUCCESS(status))
        return NDIS_STATUS_FAILURE;
    // The struct keyword is needed because the parameter of the same name hides the type inside
    // this function.
    auto* configuration =
        static_cast<struct ConfigurationHandle*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(struct ConfigurationHandle), kConfigTag));
    if (!configuration)
    {
        // No handle exists yet to own the key, so it has to be closed here.
        ZwClose(key);
        return NDIS_STATUS_RESOURCES;
    }
    // Pool memory arrives uninitialised, so every field is set before the caller sees the handle;
    // the null list head is what ends the walk at close.
    configuration->magic = kConfigMagic;
    configuration->key = key;
    configuration->parameters = nullptr;
    *ConfigurationHandle = configuration;
    return NDIS_STATUS_SUCCESS;
}

// Invalidates every parameter and network address read through the handle, since they live in the
// blocks freed here. Callers must copy what they want to keep beforehand.
void NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle)
{
    struct ConfigurationHandle* configuration = HandleOf(ConfigurationHandle, "NdisCloseConfiguration");
    if (!configuration)
        return;
    for (ParameterBlock* block = configuration->parameters; block;)
    {
        // The link lies inside the block being freed, so it is read first.
        ParameterBlock* next = block->next;
        ExFreePoolWithTag(block, kConfigTag);
        block = next;
    }
    ZwClose(configuration->key);
    configuration->magic = 0;
    ExFreePoolWithTag(configuration, kConfigTag);
}

// The requested type selects the conversion, and a stored type that does not suit it is a failure.
// Both outputs are set to failure and null up front, so an early return needs to change the status
// only for lack of resources. Each successful read adds a new block, even for a keyword read
// before, and these add up until the handle is closed.
void NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword, NDIS_PARAMETER_TYPE ParameterType)
{
    *Status = NDIS_STATUS_FAILURE;
    *ParameterValue = nullptr;
    if (!NT_SUCCESS(CheckPassive("NdisReadConfiguration")))
        return;
    struct ConfigurationHandle* configuration = HandleOf(ConfigurationHandle, "NdisReadConfiguration");
    if (!configuration || !Keyword)
        return;
    ValueRead read;
    if (!NT_SUCCESS(QueryValue(configuration->key, Keyword, &read)))
        return;
    const ULONG type = read.type;
    // A view into read, which therefore has to stay alive until the bytes are copied into the
    // block.
    const std::span<const UCHAR> data = read.data;

    ParameterBlock* block = nullptr;
    bool text = type == REG_SZ || type == REG_EXPAND_SZ;
    switch (ParameterType)
    {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
    {
        ULONG value;
        NDIS_PARAMETER_TYPE returned = ParameterType;
        // A number stored as REG_DWORD is reported as NdisParameterInteger even when hexadecimal
        // was asked for. Text keeps the requested type: "10" read as hexadecimal gives 16 with
        // NdisParameterHexInteger. A REG_DWORD of fewer than 4 bytes falls through to the text
        // test and fails there.
        if (type == REG_DWORD && data.size() >= sizeof(ULONG))
        {
            memcpy(&value, data.data(), sizeof value);
            returned = NdisParameterInteger;
        }
        else if (!text || !NT_SUCCESS(ParseText(TextOf(data), ParameterType == NdisParameterHexInteger, &value)))
            return;
        // No trailing room: the integer is stored in the parameter itself.
        block = NewParameter(configuration, returned, 0);
        if (!block)
        {
            *Status = NDIS_STATUS_RESOURCES;
            return;
        }
        block->parameter.ParameterData.IntegerData = value;
        break;
    }
    case NdisParameterString:
    case NdisParameterMultiString:
    {
        bool multi = ParameterType == NdisParameterMultiString;
        // REG_EXPAND_SZ passes as a plain string and is returned as stored, with its variables
        // unexpanded.
        if (multi ? type != REG_MULTI_SZ : !text)
            return;
        // A string ends at its first NUL; a multi-string keeps its inner NULs and drops the final one.
        size_t bytes = data.size() & ~(size_t)1;
        // With bytes already rounded down to whole characters, the string "AB" plus NUL (6 bytes)
        // gives 4, and the multi-string "a", "b" with its final NUL (10 bytes) gives 8, keeping
        // the NUL after "b".
        if (!multi)
            bytes = TextUnits(data) * sizeof(WCHAR);
        else if (bytes >= sizeof(WCHAR) && data[bytes - 1] == 0 && data[bytes - 2] == 0)
            bytes -= sizeof(WCHAR);
        // MaximumLength is a USHORT and includes the NUL. As bytes is even, 65532 is the largest
        // length accepted; 65534 would need 65536.
        if (bytes + sizeof(WCHAR) > MAXUSHORT)
        {
            *Status = NDIS_STATUS_RESOURCES;
            return;
        }
        block = NewParameter(configuration, ParameterType, bytes + sizeof(WCHAR));
        if (!block)
        {
            *Status = NDIS_STATUS_RESOURCES;
            return;
        }
        if (bytes != 0)
            memcpy(DataOf(block), data.data(), bytes);
        NDIS_STRING& string = block->parameter.ParameterData.StringData;
        string.Buffer = reinterpret_cast<PWSTR>(DataOf(block));
        // Length leaves out the added NUL and MaximumLength includes it, as usual for a counted
        // string.
        string.Length = (USHORT)bytes;
        string.MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
        break;
    }
    case NdisParameterBinary:
    {
        if (type != REG_BINARY)
            return;
        // No NUL is added to binary data, so the full 65535 bytes are allowed here.
        if (data.size() > MAXUSHORT)
        {
            *Status = NDIS_STATUS_RESOURCES;
            return;
        }
        block = NewParameter(configuration, NdisParameterBinary, data.size());
        if (!block)
        {
            *Status = NDIS_STATUS_RESOURCES;
            return;
        }
        if (!data.empty())
            memcpy(DataOf(block), data.data(), data.size());
        block->parameter.ParameterData.BinaryData.Length = (USHORT)data.size();
        // For an empty value this points just past the block with a length of 0, so the length has
        // to be checked before reading.
        block->parameter.ParameterData.BinaryData.Buffer = DataOf(block);
        break;
    }
    default:
        return;
    }
    *ParameterValue = &block->parameter;
    *Status = NDIS_STATUS_SUCCESS;
}

// Converts the parameter to registry bytes in a local buffer and writes them in one call. Nothing
// is added to the handle's list, so parameters read earlier keep their old values.
void NdisWriteConfiguration(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                            PNDIS_CONFIGURATION_PARAMETER ParameterValue)
{
    *Status = NDIS_STATUS_FAILURE;
    if (!NT_SUCCESS(CheckPassive("NdisWriteConfiguration")))
        return;
    struct ConfigurationHandle* configuration = HandleOf(ConfigurationHandle, "NdisWriteConfiguration");
    if (!configuration || !Keyword || !ParameterValue)
        return;
    ULONG type;
    std::vector<UCHAR> data;
    const auto& value = ParameterValue->ParameterData;
    switch (ParameterValue->ParameterType)
    {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
        // Hexadecimal is not remembered: the value is stored as a REG_DWORD and reads back as
        // NdisParameterInteger.
        type = REG_DWORD;
        data.resize(sizeof(ULONG));
        memcpy(data.data(), &value.IntegerData, sizeof(ULONG));
        break;
    case NdisParameterString:
    case NdisParameterMultiString:
    {
        bool multi = ParameterValue->ParameterType == NdisParameterMultiString;
        type = multi ? REG_MULTI_SZ : REG_SZ;
        const auto* bytes = reinterpret_cast<const UCHAR*>(value.StringData.Buffer);
        // A null buffer is accepted only with length 0, which stores an empty value.
        if (value.StringData.Length && !bytes)
            return;
        data.assign(bytes, bytes + value.StringData.Length);
        // The added zero bytes are the terminators, which the caller's Length need not include.
        // "ab" with length 4 is stored as 6 bytes; "a", NUL, "b" with length 6 is stored as 10 and
        // reads back with length 8.
        data.resize(data.size() + (multi ? 2 : 1) * sizeof(WCHAR), 0);
        break;
    }
    case NdisParameterBinary:
    {
        type = REG_BINARY;
        const auto* bytes = static_cast<const UCHAR*>(value.BinaryData.Buffer);
        if (value.BinaryData.Length && !bytes)
            return;
        data.assign(bytes, bytes + value.BinaryData.Length);
        break;
    }
    default:
        return;
    }
    // Only an empty binary value leaves data empty here, since strings have at least their
    // terminator. Of the failures, lack of resources alone keeps a status of its own.
    NTSTATUS status = ZwSetValueKey(configuration->key, Keyword, 0, type, data.empty() ? nullptr : data.data(),
                                    (ULONG)data.size());
    *Status = NT_SUCCESS(status) ? NDIS_STATUS_SUCCESS
                                 : status == STATUS_INSUFFICIENT_RESOURCES ? NDIS_STATUS_RESOURCES : NDIS_STATUS_FAILURE;
}

// Parses the text of the NetworkAddress value into bytes and returns them in a block of the
// handle, so the address is valid until the handle is closed and the caller does not free it.
void NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle)
{
    *Status = NDIS_STATUS_FAILURE;
    *NetworkAddress = nullptr;
    *NetworkAddressLength = 0;
    if (!NT_SUCCESS(CheckPassive("NdisReadNetworkAddress")))
        return;
    struct ConfigurationHandle* configuration = HandleOf(ConfigurationHandle, "NdisReadNetworkAddress");
    if (!configuration)
        return;
    UNICODE_STRING name = RTL_CONSTANT_STRING(kNetworkAddress);
    ValueRead read;
    if (!NT_SUCCESS(QueryValue(configuration->key, &name, &read)) || (read.type != REG_SZ && read.type != REG_EXPAND_SZ))
        return;
    // Two hexadecimal digits a byte; '-' and ':' between bytes are allowed.
    std::vector<UCHAR> address;
    // The first digit of a byte while its second is awaited, or -1 between bytes.
    int high = -1;
    for (char16_t c : TextOf(read.data))
    {
        int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                    : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
        if (digit < 0)
        {
            // Separators are ignored wherever no byte is half read, so "00-1A" and "001A" give the
            // same address while "0-01A" is refused. Any other character, a blank included, fails
            // the whole read.
            if ((c == u'-' || c == u':') && high < 0)
                continue;
            return;
        }
        if (high < 0)
            high = digit;
        else
        {
            // For "1A", high is 1 and digit is 10, giving 0x1A.
            address.push_back((UCHAR)(high << 4 | digit));
            high = -1;
        }
    }
    // Refuses an odd number of digits, a text with no digits at all and an address above the NDIS
    // maximum. Shorter addresses pass, so a caller that needs a certain length must check the
    // returned one.
    if (high >= 0 || address.empty() || address.size() > NDIS_MAX_PHYS_ADDRESS_LENGTH)
        return;
    ParameterBlock* block = NewParameter(configuration, NdisParameterBinary, address.size());
    if (!block)
    {
        *Status = NDIS_STATUS_RESOURCES;
        return;
    }
    memcpy(DataOf(block), address.data(), address.size());
    *NetworkAddress = DataOf(block);
    *NetworkAddressLength = (UINT)address.size();
    *Status = NDIS_STATUS_SUCCESS;
}

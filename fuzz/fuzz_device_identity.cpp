// Fuzzes the network driver's parsers of the device-management identity answers (manufacturer,
// model, revision, subscriber numbers, serial numbers, hardware revision, IMSI, host power state)
// and what they build from them: the caches, the carrier name, the device information block and
// the device-capabilities identity fields.
//
// Input: one control byte (bits 0-2: which answer; bit 3: the answer belongs to a
// device-capabilities record; bits 4-5: the network family; bit 6: the caches are kept from the
// previous input), then the answer's TLV area as the modem sent it. The answer is wrapped in a
// response envelope whose length fields match, and handed over the way the dispatcher does.
//
// Held besides not reading out of bounds: every cached text is zero-terminated within its bound,
// the serial numbers within their 24-byte fields, the provider name within its 21 bytes; the
// device information block is a well-formed list of ten entries of at most 63 characters that ends
// with a zero and counts its own length; the capability texts are terminated within their fields.
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "ndis/control/mpreq.h"
#include "ndis/control/mprpx.h"
#include "ndis/control/mprpxdsp.h"
#include "ndis/data/mpusb.h"
#include "ndis/miniport/mpadapter.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"

namespace
{

sim::Kernel* g_kernel;
MiniportAdapter* g_adapter;

struct Answer
{
    USHORT messageId;
    PRPX_MESSAGE_HANDLER handler;
};
const Answer kAnswers[8] = {
    {kRpxDevManufacturer, MPRPX_DevManufacturerRsp},   {kRpxDevModel, MPRPX_DevModelRsp},
    {kRpxDevRevision, MPRPX_DevRevisionRsp},           {kRpxDevMsisdn, MPRPX_DevMsisdnRsp},
    {kRpxDevSerialNumbers, MPRPX_DevSerialNumbersRsp}, {kRpxDevHardwareRevision, MPRPX_DevHardwareRevisionRsp},
    {kRpxDevImsi, MPRPX_DevImsiRsp},                   {kRpxDevHostState, MPRPX_DevHostStateRsp},
};

constexpr UCHAR kAnswerMask = 0x07;
constexpr UCHAR kRecordFlag = 0x08;
constexpr UCHAR kFamilyShift = 4;
constexpr UCHAR kFamilyMask = 0x03;
constexpr UCHAR kKeepFlag = 0x40;
constexpr size_t kMaxArea = 0xFFFF - kRpxMinimumMessage;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_device_identity: %s\n", what);
    std::abort();
}

void ForgetCaches(MiniportAdapter* a)
{
    for (PVOID& text : a->IdentityText)
    {
        if (text != nullptr)
            ExFreePool(text);
        text = nullptr;
    }
    RtlZeroMemory(a->Meid, sizeof(a->Meid));
    RtlZeroMemory(a->Esn, sizeof(a->Esn));
    RtlZeroMemory(a->Imei, sizeof(a->Imei));
    RtlZeroMemory(a->ProviderName, sizeof(a->ProviderName));
}

void CheckTerminated(const char* text, size_t room, const char* what)
{
    if (memchr(text, 0, room) == nullptr)
        Fail(what);
}

void CheckWide(const WCHAR* text, size_t room, const char* what)
{
    for (size_t i = 0; i < room; ++i)
        if (text[i] == 0)
            return;
    Fail(what);
}

void CheckBlock(MiniportAdapter* a)
{
    ULONG length = a->DeviceInfoLength;
    if (length > kMpDeviceInfoAreaSize)
        Fail("device information block longer than its area");
    const UCHAR* b = a->DeviceInfoBlock;
    ULONG at = 0;
    for (int entry = 0; entry < 10; ++entry)
    {
        if (at + 2 > length)
            Fail("device information block cut inside an entry");
        USHORT bytes = RpxGet16(b + at);
        if (bytes != 0 && (bytes % 2 != 0 || bytes < 4 || bytes > (kRpxDeviceInfoTextChars + 1) * 2))
            Fail("device information entry of a wrong size");
        at += 2 + bytes;
        if (bytes != 0 && (at > length || RpxGet16(b + at - 2) != 0))
            Fail("device information entry without its terminator");
    }
    if (at + 2 != length || RpxGet16(b + at) != 0)
        Fail("device information block does not end with its zero");
    for (ULONG i = length; i < kMpDeviceInfoAreaSize; ++i)
        if (b[i] != 0)
            Fail("bytes behind the device information block are not zero");
}

void FreeQueued(MiniportAdapter* a, OidRequestRecord* record)
{
    MPREQ_FreeQueuedRequests(record);
    for (PLIST_ENTRY queue : {&a->ControlSendQueue, &a->ClientIdWaitQueue})
        while (!IsListEmpty(queue))
            MPUSB_FreeControlSendItem(CONTAINING_RECORD(RemoveHeadList(queue), ControlSendItem, Link));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    RtlZeroMemory(&g_Mp, sizeof(g_Mp));
    g_Mp.DriverObject = sim::io::CreateDriverObject(u"fuzzdms", nullptr);
    g_Mp.PoolType = NonPagedPool;
    MPMAIN_InitDriverGlobals();
    if (!NT_SUCCESS(MPINI_AllocateAdapter(&g_adapter)))
        Fail("no adapter");
    g_adapter->ClientId[RpxServiceDevice] = 1;
    g_adapter->ClientId[RpxServiceSms] = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const UCHAR control = data[0];
    const size_t area = size - 1 < kMaxArea ? size - 1 : kMaxArea;
    MiniportAdapter* a = g_adapter;
    if ((control & kKeepFlag) == 0)
        ForgetCaches(a);
    a->NetworkFamily = (UCHAR)((control >> kFamilyShift) & kFamilyMask);

    const Answer& answer = kAnswers[control & kAnswerMask];
    std::vector<UCHAR> packet = {kRpxInterfaceType, 0, 0, kRpxFlagsFromModem, RpxServiceDevice, 1,
                                 (UCHAR)(RpxTypeResponse << kRpxTypeShift), 0x34, 0x12};
    packet.resize(kRpxMinimumMessage + area);
    RpxPut16(packet.data() + kRpxLengthOffset, (USHORT)(packet.size() - 1));
    RpxPut16(packet.data() + kRpxMessageIdOffset, answer.messageId);
    RpxPut16(packet.data() + kRpxTlvLengthOffset, (USHORT)area);
    if (area != 0)
        memcpy(packet.data() + kRpxFirstTlvOffset, data + 1, area);

    ULONG position = 0;
    const UCHAR* message = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
    if (message == nullptr)
        Fail("a well-formed envelope was not handed out");

    alignas(8) UCHAR storage[sizeof(OidRequestRecord) + 64] = {};
    OidRequestRecord* record = reinterpret_cast<OidRequestRecord*>(storage);
    NDIS_WWAN_DEVICE_CAPS caps = {};
    InitializeListHead(&record->Link);
    InitializeListHead(&record->RequestQueue);
    record->Oid = OID_WWAN_DEVICE_CAPS;
    record->CompletionMode = kMpOidCompleteByIndication;
    record->IndicationBuffer = &caps;
    record->IndicationSize = sizeof(caps);

    RpxDispatchContext context = {packet.data(), (ULONG)packet.size(), nullptr};
    UCHAR outcome = answer.handler(a, &context, message, (control & kRecordFlag) != 0 ? record : nullptr);
    if (outcome != kRpxHandlerDone && outcome != kRpxHandlerError)
        Fail("handler returned an unknown value");

    for (ULONG slot = 0; slot < kMpIdentityTexts; ++slot)
    {
        const char* text = static_cast<const char*>(a->IdentityText[slot]);
        if (text != nullptr)
            CheckTerminated(text, kRpxIdentityTextLimit + 1, "identity text not terminated within its bound");
    }
    CheckTerminated(a->Meid, sizeof(a->Meid), "MEID not terminated");
    CheckTerminated(a->Esn, sizeof(a->Esn), "ESN not terminated");
    CheckTerminated(a->Imei, sizeof(a->Imei), "IMEI not terminated");
    CheckTerminated(a->ProviderName, sizeof(a->ProviderName), "provider name not terminated");
    CheckWide(caps.DeviceCaps.Manufacturer, WWAN_MANUFACTURER_LEN, "manufacturer field not terminated");
    CheckWide(caps.DeviceCaps.Model, WWAN_MODEL_LEN, "model field not terminated");
    CheckWide(caps.DeviceCaps.FirmwareInfo, WWAN_FIRMWAREINFO_LEN, "firmware field not terminated");
    CheckWide(caps.DeviceCaps.DeviceId, WWAN_DEVICEID_LEN, "device id field not terminated");
    MPRPX_BuildDeviceInfoBlock(a);
    CheckBlock(a);
    FreeQueued(a, record);
    return 0;
}

// Fuzzes the network driver's short-message handlers: message lists (0x31), messages (0x22), the
// service-centre address (0x34, indication 0x46), storage sizes (0x36), send, delete, set-address
// and event-report answers, and the new-message indication (0x01), with the records of the OIDs
// that read, send, delete, configure and ask for the status.
//
// Input: up to kMaxMessages records {two control bytes, u16 area length (little-endian), the
// message's TLV area as the modem sent it}; a record running past the end takes what is left.
//   byte 0: bits 0-3 which answer (table below)
//   byte 1: bits 0-2 the record (none, read by index, read by flag, status, configuration query,
//           delete all, send, another OID); bits 3-4 the network family (3 unknown); bit 5 the
//           current storage; bit 6 the modem wants the mode TLV
// A send record's input is the TLV area itself, so the send's PDU checks see the same bytes.
// Each answer is wrapped in an envelope whose length fields match and handed over the way the
// dispatcher does. The adapter's short-message state carries over from one message of an input
// to the next, as it would on a modem that keeps talking (a list, then the reads it starts); each
// input starts from the adapter as it was made, so an input reaches the same code whichever
// inputs ran before it.
//
// Held besides not reading or writing out of bounds: the listed count never passes the table, a
// read indication holds at most one message and never grows past its record, a message's text
// stays within its field, the current storage is 0 or 1, the cached service centre is
// terminated, and a handler returns one of its results.
#include <ndis.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ndis/control/mpreq.h"
#include "ndis/control/mprpx.h"
#include "ndis/control/mprpxdsp.h"
#include "ndis/data/mpusb.h"
#include "ndis/miniport/mpadapter.h"
#include "sim/kernel/io_internal.h"
#include "fuzz/fuzz_machine.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/not_traced.h"

namespace
{

sim::Kernel* g_kernel;
MiniportAdapter* g_adapter;
std::vector<UCHAR>* g_made; // the adapter as made, put back before each input

struct Answer
{
    USHORT messageId;
    bool indication;
    PRPX_MESSAGE_HANDLER handler;
};
const Answer kAnswers[16] = {
    {0x31, false, MPRPX_SmsListMessagesRsp},  {0x22, false, MPRPX_SmsRawReadRsp},
    {0x34, false, MPRPX_SmsSmscAddressRsp},   {0x36, false, MPRPX_SmsStoreMaxSizeRsp},
    {0x20, false, MPRPX_SmsRawSendRsp},       {0x24, false, MPRPX_SmsDeleteRsp},
    {0x35, false, MPRPX_SmsSetSmscRsp},       {0x23, false, MPRPX_SmsSetTagRsp},
    {0x01, false, MPRPX_SmsSetEventReportRsp}, {0x01, true, MPRPX_SmsEventReportInd},
    {0x46, true, MPRPX_SmsSmscAddressRsp},    {0x31, false, MPRPX_SmsListMessagesRsp},
    {0x22, false, MPRPX_SmsRawReadRsp},       {0x31, false, MPRPX_SmsListMessagesRsp},
    {0x22, false, MPRPX_SmsRawReadRsp},       {0x34, false, MPRPX_SmsSmscAddressRsp},
};

enum RecordKind : UCHAR
{
    NoRecord = 0,
    ReadByIndex = 1,
    ReadByFlag = 2,
    StatusRecord = 3,
    ConfigurationRecord = 4,
    DeleteAllRecord = 5,
    SendSetRecord = 6,
    OtherRecord = 7,
};

constexpr UCHAR kAnswerMask = 0x0F;
constexpr UCHAR kRecordMask = 0x07;
constexpr UCHAR kFamilyShift = 3;
constexpr UCHAR kFamilyMask = 0x03;
constexpr UCHAR kStorageFlag = 0x20;
constexpr UCHAR kModeFlag = 0x40;
constexpr size_t kControlBytes = 2;
constexpr size_t kRecordHeader = kControlBytes + 2;
constexpr size_t kMaxMessages = 3; // an input's records past these are ignored
constexpr size_t kMaxArea = 0xFFFF - kRpxMinimumMessage;
constexpr LONG kOneMessage = (LONG)(sizeof(NDIS_WWAN_SMS_RECEIVE) + sizeof(WWAN_SMS_PDU_RECORD));
constexpr size_t kGuard = 64; // bytes behind the indication buffer that must stay untouched
constexpr UCHAR kGuardByte = 0xA5;
constexpr size_t kSlotsAt = FIELD_OFFSET(MiniportAdapter, AggregationSlot);
constexpr size_t kSlotsEnd = kSlotsAt + sizeof(MiniportAdapter::AggregationSlot);

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_sms_messages: %s\n", what);
    std::abort();
}

void FreeQueued(MiniportAdapter* a, OidRequestRecord* record)
{
    MPREQ_FreeQueuedRequests(record);
    for (PLIST_ENTRY queue : {&a->ControlSendQueue, &a->ClientIdWaitQueue})
        while (!IsListEmpty(queue))
            MPUSB_FreeControlSendItem(CONTAINING_RECORD(RemoveHeadList(queue), ControlSendItem, Link));
}

void Put32(UCHAR* at, ULONG value)
{
    RpxPut32(at, value);
}

// Whether every byte of the run is Value. The harness's own checks: untraced, so that they give
// the fuzzer no edges of their own and cost it no comparison record per byte (out of line: inlined,
// they would be traced as the caller is).
[[gnu::noinline]] SIM_NOT_TRACED bool AllBytesAre(const UCHAR* at, size_t length, UCHAR value)
{
    const uint64_t pattern = 0x0101010101010101ull * value;
    size_t i = 0;
    for (; i + sizeof(pattern) <= length; i += sizeof(pattern))
    {
        uint64_t word;
        std::memcpy(&word, at + i, sizeof(word));
        if (word != pattern)
            return false;
    }
    for (; i < length; ++i)
        if (at[i] != value)
            return false;
    return true;
}

// Hands one answer of the modem to its handler and checks what it left.
void HandleOne(MiniportAdapter* a, const uint8_t* control, const uint8_t* bytes, size_t area)
{
    const Answer& answer = kAnswers[control[0] & kAnswerMask];
    const UCHAR kind = (UCHAR)(control[1] & kRecordMask);
    UCHAR family = (UCHAR)((control[1] >> kFamilyShift) & kFamilyMask);
    a->NetworkFamily = family > kMpNetworkFamily3gpp ? kMpNetworkFamilyUnknown : family;
    a->SmsCurrentStorage = (control[1] & kStorageFlag) != 0 ? 1 : 0;
    a->SmsMessageMode = (control[1] & kModeFlag) != 0 ? kMpSmsModeTlvWanted : 1;

    RpxMessageType type = answer.indication ? RpxTypeIndication : RpxTypeResponse;
    std::vector<UCHAR> packet = {kRpxInterfaceType, 0, 0, kRpxFlagsFromModem, RpxServiceSms, 1,
                                 (UCHAR)(type << kRpxTypeShift), 0x34, 0x12};
    packet.resize(kRpxMinimumMessage + area);
    RpxPut16(packet.data() + kRpxLengthOffset, (USHORT)(packet.size() - 1));
    RpxPut16(packet.data() + kRpxMessageIdOffset, answer.messageId);
    RpxPut16(packet.data() + kRpxTlvLengthOffset, (USHORT)area);
    if (area != 0)
        memcpy(packet.data() + kRpxFirstTlvOffset, bytes, area);

    ULONG position = 0;
    const UCHAR* message = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
    if (message == nullptr)
        Fail("a well-formed envelope was not handed out");

    alignas(8) UCHAR storage[sizeof(OidRequestRecord) + 64] = {};
    alignas(8) static UCHAR indication[kReqIndicationBufferSize + kGuard];
    RtlZeroMemory(indication, kReqIndicationBufferSize);
    memset(indication + kReqIndicationBufferSize, kGuardByte, kGuard);
    // The set inputs of the records, or for a send the TLV area itself, in a buffer of its size.
    std::vector<UCHAR> input(sizeof(NDIS_WWAN_SMS_READ), 0);
    OidRequestRecord* record = reinterpret_cast<OidRequestRecord*>(storage);
    InitializeListHead(&record->Link);
    InitializeListHead(&record->RequestQueue);
    record->CompletionMode = kMpOidCompleteByIndication;
    record->IndicationBuffer = indication;
    switch (kind)
    {
    case ReadByIndex:
    case ReadByFlag:
        record->Oid = OID_WWAN_SMS_READ;
        record->IndicationSize = kReqSizeSmsReceive;
        Put32(indication + kReqListElementTypeOffset, kReqListElementSmsPdu);
        Put32(input.data() + FIELD_OFFSET(NDIS_WWAN_SMS_READ, SmsRead.ReadFilter.Flag),
              kind == ReadByIndex ? WwanSmsFlagIndex : WwanSmsFlagAll);
        Put32(input.data() + FIELD_OFFSET(NDIS_WWAN_SMS_READ, SmsRead.ReadFilter.MessageIndex), 3);
        break;
    case StatusRecord:
        record->Oid = OID_WWAN_SMS_STATUS;
        record->IndicationSize = kReqSizeSmsStatus;
        break;
    case ConfigurationRecord:
        record->Oid = OID_WWAN_SMS_CONFIGURATION;
        record->IndicationSize = kReqSizeSmsConfiguration;
        break;
    case DeleteAllRecord:
        record->Oid = OID_WWAN_SMS_DELETE;
        record->SetFlag = 1;
        record->IndicationSize = kReqSizeSmsDelete;
        Put32(input.data() + FIELD_OFFSET(NDIS_WWAN_SMS_DELETE, SmsFilter.Flag), WwanSmsFlagAll);
        break;
    case SendSetRecord:
        record->Oid = OID_WWAN_SMS_SEND;
        record->SetFlag = 1;
        record->IndicationSize = kReqSizeSmsSend;
        input.assign(bytes, bytes + area);
        break;
    default:
        record->Oid = OID_WWAN_HOME_PROVIDER;
        record->IndicationSize = 76;
        break;
    }
    if (kind != NoRecord)
    {
        record->InformationBuffer = input.empty() ? nullptr : input.data();
        record->BufferLength = (ULONG)input.size();
    }
    record->ChainOid = record->Oid;
    record->SetMark = (LONG)record->SetFlag;
    OidRequestRecord* given = (kind == NoRecord || answer.indication) ? nullptr : record;

    RpxDispatchContext context = {packet.data(), (ULONG)packet.size(), nullptr};
    UCHAR outcome = answer.handler(a, &context, message, given);
    if (outcome != kRpxHandlerDone && outcome != kRpxHandlerError)
        Fail("handler returned an unknown value");

    if (a->SmsListedCount > kMpSmsListedEntries)
        Fail("listed count past the table");
    if (a->SmsCurrentStorage > 1)
        Fail("current storage out of range");
    if (memchr(a->SmsConfiguration.SmsConfiguration.ScAddress, 0, WWAN_SMS_ADDRESS_MAX_LEN) == nullptr)
        Fail("cached service centre not terminated");
    if (!AllBytesAre(indication + kReqIndicationBufferSize, kGuard, kGuardByte))
        Fail("wrote past the indication buffer");
    if (record->IndicationSize < 0 || record->IndicationSize > (LONG)kReqIndicationBufferSize)
        Fail("indication size out of its buffer");
    if (given != nullptr && record->Oid == OID_WWAN_SMS_READ)
    {
        const NDIS_WWAN_SMS_RECEIVE& receive = *reinterpret_cast<const NDIS_WWAN_SMS_RECEIVE*>(indication);
        if (receive.SmsListHeader.ElementCount > 1 || record->IndicationSize > kOneMessage)
            Fail("a read indication holds more than one message");
        // Nothing past the one record.
        if (!AllBytesAre(indication + kOneMessage, kReqIndicationBufferSize - (size_t)kOneMessage, 0))
            Fail("wrote past the message record");
        if (receive.SmsListHeader.ElementCount == 1 && record->IndicationSize != kOneMessage)
            Fail("a message's indication does not count it");
    }
    FreeQueued(a, record);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    RtlZeroMemory(&g_Mp, sizeof(g_Mp));
    g_Mp.DriverObject = sim::io::CreateDriverObject(u"fuzzsms", nullptr);
    g_Mp.PoolType = NonPagedPool;
    MPMAIN_InitDriverGlobals();
    if (!NT_SUCCESS(MPINI_AllocateAdapter(&g_adapter)))
        Fail("no adapter");
    // The retry timer is not what is fuzzed here: it stays unarmed.
    g_adapter->DeferredRegistrationRuns = kMpDeferredRegistrationRuns;
    g_adapter->SimCondition = MpSimReady;
    g_adapter->RadioCondition = kMpRadioOn;
    g_adapter->RegistrationCode = kMpRegistrationRegistered;
    g_adapter->SmsStorageSize[0] = 10;
    g_adapter->SmsStorageSize[1] = 20;
    const UCHAR* made = reinterpret_cast<const UCHAR*>(g_adapter);
    g_made = new std::vector<UCHAR>(made, made + sizeof(MiniportAdapter));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The adapter as it was made: its queues are empty again after every message, as they were.
    // The aggregation slots, nine tenths of it, belong to the data path, which this adapter never
    // starts and no short-message handler reaches: they are left as they are.
    UCHAR* adapter = reinterpret_cast<UCHAR*>(g_adapter);
    std::memcpy(adapter, g_made->data(), kSlotsAt);
    std::memcpy(adapter + kSlotsEnd, g_made->data() + kSlotsEnd, sizeof(MiniportAdapter) - kSlotsEnd);
    size_t at = 0;
    for (size_t n = 0; n < kMaxMessages && size - at >= kRecordHeader; ++n)
    {
        const uint8_t* control = data + at;
        size_t area = (size_t)data[at + kControlBytes] | (size_t)data[at + kControlBytes + 1] << 8;
        at += kRecordHeader;
        area = std::min({area, size - at, kMaxArea});
        HandleOne(g_adapter, control, data + at, area);
        at += area;
    }
    return 0;
}

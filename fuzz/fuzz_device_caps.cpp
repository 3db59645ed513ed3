// Fuzzes the network driver's parsers of the device-management answers behind the device
// capabilities, the ready state and the radio state (0x20, 0x45, 0x2D, 0x2E, 0x31, 0x3C, 0x44,
// 0x01, 0x24, 0x43), the short-message protocol answer (0x30) and the event report indication,
// with what they build: the cached ready-info and radio-state blocks, the SIM condition, the
// network family, and the indications prepared on the records.
//
// Input: two control bytes, then the message's TLV area as the modem sent it.
//   byte 0: bits 0-3 which answer (table below)
//   byte 1: bits 0-2 the record (none, DEVICE_CAPS, READY_INFO, RADIO_STATE query, RADIO_STATE set
//           on, RADIO_STATE set off, another OID); bits 3-4 the network family (3 unknown); bit 5 the 3GPP2
//           mark; bits 6-7 the radio condition (3 is taken as 2)
// The answer is wrapped in an envelope whose length fields match and handed over the way the
// dispatcher does. The adapter state carries over from one input to the next, as it would on a
// modem that keeps talking; only the queued requests are dropped.
//
// Held besides not reading out of bounds: the ready-info texts and the cached ICCID are terminated
// within their fields, the telephone-number list holds at most one entry and the indication counts
// it, the SIM condition, radio condition and radio states stay within their values, and a handler
// returns one of its results.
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
    UCHAR service;
    USHORT messageId;
    bool indication;
    PRPX_MESSAGE_HANDLER handler;
};
const Answer kAnswers[16] = {
    {RpxServiceDevice, 0x20, false, MPRPX_DevDeviceCapRsp},
    {RpxServiceDevice, 0x45, false, MPRPX_DevBandCapabilityRsp},
    {RpxServiceDevice, 0x2D, false, MPRPX_DevOperatingModeRsp},
    {RpxServiceDevice, 0x2E, false, MPRPX_DevSetOperatingModeRsp},
    {RpxServiceDevice, 0x31, false, MPRPX_DevActivationStateRsp},
    {RpxServiceDevice, 0x3C, false, MPRPX_DevIccidRsp},
    {RpxServiceDevice, 0x44, false, MPRPX_DevCardStateRsp},
    {RpxServiceDevice, 0x01, false, MPRPX_DevSetEventReportRsp},
    {RpxServiceDevice, 0x01, true, MPRPX_DevEventReportInd},
    {RpxServiceSms, 0x30, false, MPRPX_SmsGetProtocolRsp},
    {RpxServiceDevice, 0x24, false, MPRPX_DevMsisdnRsp},
    {RpxServiceDevice, 0x43, false, MPRPX_DevImsiRsp},
    {RpxServiceDevice, 0x01, true, MPRPX_DevEventReportInd},
    {RpxServiceDevice, 0x2D, false, MPRPX_DevOperatingModeRsp},
    {RpxServiceDevice, 0x44, false, MPRPX_DevCardStateRsp},
    {RpxServiceDevice, 0x20, false, MPRPX_DevDeviceCapRsp},
};

enum RecordKind : UCHAR
{
    NoRecord = 0,
    CapsRecord = 1,
    ReadyRecord = 2,
    RadioQueryRecord = 3,
    RadioOnRecord = 4,
    RadioOffRecord = 5,
    OtherRecord = 6,
};

constexpr UCHAR kAnswerMask = 0x0F;
constexpr UCHAR kRecordMask = 0x07;
constexpr UCHAR kFamilyShift = 3;
constexpr UCHAR kFamilyMask = 0x03;
constexpr UCHAR kMarkFlag = 0x20;
constexpr UCHAR kRadioShift = 6;
constexpr size_t kControlBytes = 2;
constexpr size_t kMaxArea = 0xFFFF - kRpxMinimumMessage;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_device_caps: %s\n", what);
    std::abort();
}

void CheckWide(const WCHAR* text, size_t room, const char* what)
{
    for (size_t i = 0; i < room; ++i)
        if (text[i] == 0)
            return;
    Fail(what);
}

void CheckRadio(const WWAN_RADIO_STATE& radio, const char* what)
{
    if ((ULONG)radio.HwRadioState > WwanRadioOn || (ULONG)radio.SwRadioState > WwanRadioOn)
        Fail(what);
}

void CheckReady(const NDIS_WWAN_READY_INFO& info, const char* what)
{
    CheckWide(info.ReadyInfo.SubscriberId, WWAN_SUBSCRIBERID_LEN, what);
    CheckWide(info.ReadyInfo.SimIccId, WWAN_SIMICCID_LEN, what);
    if (info.ReadyInfo.TNListHeader.ElementCount > kMpReadyInfoTelephoneNumbers)
        Fail("more telephone numbers than the ready info has room for");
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
    g_Mp.DriverObject = sim::io::CreateDriverObject(u"fuzzcaps", nullptr);
    g_Mp.PoolType = NonPagedPool;
    MPMAIN_InitDriverGlobals();
    if (!NT_SUCCESS(MPINI_AllocateAdapter(&g_adapter)))
        Fail("no adapter");
    // The retry timer is not what is fuzzed here: it stays unarmed.
    g_adapter->DeferredRegistrationRuns = kMpDeferredRegistrationRuns;
    g_adapter->DeviceClass = kMpNetworkFamily3gpp;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kControlBytes)
        return 0;
    const Answer& answer = kAnswers[data[0] & kAnswerMask];
    const UCHAR kind = (UCHAR)(data[1] & kRecordMask);
    const size_t area = size - kControlBytes < kMaxArea ? size - kControlBytes : kMaxArea;
    MiniportAdapter* a = g_adapter;
    UCHAR family = (UCHAR)((data[1] >> kFamilyShift) & kFamilyMask);
    a->NetworkFamily = family > kMpNetworkFamily3gpp ? kMpNetworkFamilyUnknown : family;
    if ((data[1] & kMarkFlag) != 0)
        a->Cdma3gpp2Mark = 1;
    ULONG radio = (ULONG)(data[1] >> kRadioShift);
    a->RadioCondition = radio > kMpRadioOn ? kMpRadioOn : radio;

    RpxMessageType type = answer.indication ? RpxTypeIndication : RpxTypeResponse;
    std::vector<UCHAR> packet = {kRpxInterfaceType, 0, 0, kRpxFlagsFromModem, answer.service, 1,
                                 (UCHAR)(type << kRpxTypeShift), 0x34, 0x12};
    packet.resize(kRpxMinimumMessage + area);
    RpxPut16(packet.data() + kRpxLengthOffset, (USHORT)(packet.size() - 1));
    RpxPut16(packet.data() + kRpxMessageIdOffset, answer.messageId);
    RpxPut16(packet.data() + kRpxTlvLengthOffset, (USHORT)area);
    if (area != 0)
        memcpy(packet.data() + kRpxFirstTlvOffset, data + kControlBytes, area);

    ULONG position = 0;
    const UCHAR* message = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
    if (message == nullptr)
        Fail("a well-formed envelope was not handed out");

    alignas(8) UCHAR storage[sizeof(OidRequestRecord) + 64] = {};
    alignas(8) static UCHAR indication[kReqIndicationBufferSize];
    RtlZeroMemory(indication, sizeof(indication));
    alignas(8) UCHAR input[sizeof(NDIS_WWAN_SET_RADIO_STATE)] = {};
    OidRequestRecord* record = reinterpret_cast<OidRequestRecord*>(storage);
    InitializeListHead(&record->Link);
    InitializeListHead(&record->RequestQueue);
    record->CompletionMode = kMpOidCompleteByIndication;
    record->IndicationBuffer = indication;
    switch (kind)
    {
    case CapsRecord:
        record->Oid = OID_WWAN_DEVICE_CAPS;
        record->IndicationSize = kReqSizeDeviceCaps;
        break;
    case ReadyRecord:
        record->Oid = OID_WWAN_READY_INFO;
        record->IndicationSize = kReqSizeReadyInfo;
        break;
    case RadioOnRecord:
    case RadioOffRecord:
        record->SetFlag = 1;
        RpxPut32(input + FIELD_OFFSET(NDIS_WWAN_SET_RADIO_STATE, RadioAction),
                 kind == RadioOnRecord ? WwanRadioOn : WwanRadioOff);
        record->InformationBuffer = input;
        record->BufferLength = sizeof(input);
        [[fallthrough]];
    case RadioQueryRecord:
        record->Oid = OID_WWAN_RADIO_STATE;
        record->IndicationSize = kReqSizeRadioState;
        break;
    default:
        record->Oid = OID_WWAN_HOME_PROVIDER;
        record->IndicationSize = kReqSizeHomeProvider;
        break;
    }
    record->ChainOid = record->Oid;
    OidRequestRecord* given = (kind == NoRecord || answer.indication) ? nullptr : record;

    RpxDispatchContext context = {packet.data(), (ULONG)packet.size(), nullptr};
    UCHAR outcome = answer.handler(a, &context, message, given);
    if (outcome != kRpxHandlerDone && outcome != kRpxHandlerError)
        Fail("handler returned an unknown value");

    if (a->SimCondition > MpSimNotActivated)
        Fail("SIM condition out of range");
    if (a->RadioCondition > kMpRadioOn)
        Fail("radio condition out of range");
    if (a->NetworkFamily > kMpNetworkFamily3gpp)
        Fail("network family out of range");
    CheckRadio(a->RadioStateCache.RadioState, "cached radio state out of range");
    CheckReady(a->ReadyInfo, "cached ready-info text not terminated");
    if (memchr(a->IccidText, 0, sizeof(a->IccidText)) == nullptr)
        Fail("cached ICCID not terminated");
    if (given != nullptr && kind == ReadyRecord)
    {
        const NDIS_WWAN_READY_INFO& info = *reinterpret_cast<const NDIS_WWAN_READY_INFO*>(indication);
        CheckReady(info, "ready-info indication text not terminated");
        LONG want = (LONG)(sizeof(NDIS_WWAN_READY_INFO) + info.ReadyInfo.TNListHeader.ElementCount * WWAN_TELNUM_LEN *
                                                                 sizeof(WCHAR));
        if (record->IndicationSize != want)
            Fail("ready-info indication size does not count its numbers");
        if (info.ReadyInfo.TNListHeader.ElementCount != 0)
            CheckWide(reinterpret_cast<const WCHAR*>(indication + sizeof(NDIS_WWAN_READY_INFO)), WWAN_TELNUM_LEN,
                      "telephone number not terminated");
    }
    if (given != nullptr && record->Oid == OID_WWAN_RADIO_STATE)
        CheckRadio(reinterpret_cast<const NDIS_WWAN_RADIO_STATE*>(indication)->RadioState,
                   "radio-state indication out of range");
    FreeQueued(a, record);
    return 0;
}

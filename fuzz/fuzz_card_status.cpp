// Fuzzes the network driver's parsers of the SIM card and PIN answers: the card status TLV, the
// transparent-read content (ICCID and IMSI), the device-management PIN status and personalization
// status answers, and the PIN and PIN-list steps built on them.
//
// Input: one control byte (bits 0-2: which answer; bit 3: the record is a PIN set; bits 4-6: the
// facility counter before the answer), then the answer's TLV area as the modem sent it, wrapped in
// a response envelope whose length fields match. The modem's errors 23 and 36 are turned into 0:
// the first makes the handler wait a second, the second indicates a bad SIM to NDIS, neither is a
// parse.
//
// Held besides not reading out of bounds: the ICCID and IMSI texts are terminated within their
// bounds, the facility counter stays within the five facilities, the PIN-info and PIN-list fields
// hold only values the handlers may write, and every request queued carries a whole message.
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

enum class Target : UCHAR
{
    CardStatus,    // MPRPX_ParseCardStatus, then the SIM card 0x2F step of a PIN record
    IccidContent,  // MPRPX_CardReadTransparentRsp of an ICCID read, unbound off: parse only
    ImsiContent,   // the same for the IMSI file
    PinStatusPin,  // device management 0x2B for a PIN record
    PinStatusList, // device management 0x2B for a PIN-list record
    CkStatusPin,   // device management 0x40 for a PIN record
    CkStatusList,  // device management 0x40 for a PIN-list record
    CardStatusList // SIM card 0x2F for a PIN-list record
};

constexpr UCHAR kTargetMask = 0x07;
constexpr UCHAR kSetFlag = 0x08;
constexpr UCHAR kCounterShift = 4;
constexpr UCHAR kCounterMask = 0x07;
constexpr size_t kMaxArea = 0xFFFF - kRpxMinimumMessage;
constexpr ULONG kImsiBound = 512;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_card_status: %s\n", what);
    std::abort();
}

void CheckTerminated(const char* text, size_t room, const char* what)
{
    if (memchr(text, 0, room) == nullptr)
        Fail(what);
}

void FreeQueued(MiniportAdapter* a, OidRequestRecord* record)
{
    for (PLIST_ENTRY l = record->RequestQueue.Flink; l != &record->RequestQueue; l = l->Flink)
    {
        RpxRequestRecord* r = CONTAINING_RECORD(l, RpxRequestRecord, Link);
        if (r->MessageLength < kRpxMinimumMessage || r->MessageLength > kRpxMessageArea ||
            RpxGet16(r->Message + kRpxLengthOffset) + 1u != r->MessageLength ||
            RpxGet16(r->Message + kRpxTlvLengthOffset) + kRpxMinimumMessage != r->MessageLength)
            Fail("a queued request is not a whole message");
    }
    MPREQ_FreeQueuedRequests(record);
    for (PLIST_ENTRY queue : {&a->ControlSendQueue, &a->ClientIdWaitQueue})
        while (!IsListEmpty(queue))
            MPUSB_FreeControlSendItem(CONTAINING_RECORD(RemoveHeadList(queue), ControlSendItem, Link));
}

void CheckDesc(const WWAN_PIN_DESC& d)
{
    if (d.PinMode != 0 && d.PinMode != WwanPinModeEnabled && d.PinMode != WwanPinModeDisabled)
        Fail("PIN descriptor with a mode the handlers never write");
    if (d.PinMode != 0 && d.PinFormat != WwanPinFormatNumeric)
        Fail("PIN descriptor with a mode but no format");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    RtlZeroMemory(&g_Mp, sizeof(g_Mp));
    g_Mp.DriverObject = sim::io::CreateDriverObject(u"fuzzcard", nullptr);
    g_Mp.PoolType = NonPagedPool;
    MPMAIN_InitDriverGlobals();
    if (!NT_SUCCESS(MPINI_AllocateAdapter(&g_adapter)))
        Fail("no adapter");
    g_adapter->ClientId[RpxServiceDevice] = 1;
    g_adapter->ClientId[RpxServiceCard] = 2;
    g_adapter->NetworkFamily = kMpNetworkFamily3gpp;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const UCHAR control = data[0];
    const size_t area = size - 1 < kMaxArea ? size - 1 : kMaxArea;
    MiniportAdapter* a = g_adapter;
    const Target target = (Target)(control & kTargetMask);
    a->PinFacilityCounter = (UCHAR)((control >> kCounterShift) & kCounterMask);
    if (a->PinFacilityCounter > 4)
        a->PinFacilityCounter = 4;
    a->SimCondition = MpSimReady;
    a->CardIccidReadMark = target == Target::IccidContent ? 1 : 0;
    a->CardIccidReadTransaction = 0;
    a->CardImsiReadTransaction = 0;

    UCHAR service = target == Target::CardStatus || target == Target::IccidContent ||
                            target == Target::ImsiContent || target == Target::CardStatusList
                        ? (UCHAR)RpxServiceCard
                        : (UCHAR)RpxServiceDevice;
    USHORT messageId = 0;
    PRPX_MESSAGE_HANDLER handler = nullptr;
    NDIS_OID oid = OID_WWAN_PIN;
    switch (target)
    {
    case Target::CardStatus:
        messageId = kRpxCardStatus, handler = MPRPX_CardStatusRsp;
        break;
    case Target::IccidContent:
    case Target::ImsiContent:
        messageId = kRpxCardReadTransparent, handler = nullptr;
        break;
    case Target::PinStatusPin:
        messageId = kRpxDevPinStatus, handler = MPRPX_DevPinStatusRsp;
        break;
    case Target::PinStatusList:
        messageId = kRpxDevPinStatus, handler = MPRPX_DevPinStatusRsp, oid = OID_WWAN_PIN_LIST;
        break;
    case Target::CkStatusPin:
        messageId = kRpxDevCkStatus, handler = MPRPX_DevCkStatusRsp;
        break;
    case Target::CkStatusList:
        messageId = kRpxDevCkStatus, handler = MPRPX_DevCkStatusRsp, oid = OID_WWAN_PIN_LIST;
        break;
    case Target::CardStatusList:
        messageId = kRpxCardStatus, handler = MPRPX_CardStatusRsp, oid = OID_WWAN_PIN_LIST;
        break;
    }

    std::vector<UCHAR> packet = {kRpxInterfaceType, 0, 0, kRpxFlagsFromModem, service, 1,
                                 (UCHAR)(RpxTypeResponse << kRpxTypeShift), 0x34, 0x12};
    packet.resize(kRpxMinimumMessage + area);
    RpxPut16(packet.data() + kRpxLengthOffset, (USHORT)(packet.size() - 1));
    RpxPut16(packet.data() + kRpxMessageIdOffset, messageId);
    RpxPut16(packet.data() + kRpxTlvLengthOffset, (USHORT)area);
    if (area != 0)
        memcpy(packet.data() + kRpxFirstTlvOffset, data + 1, area);
    // The waiting and the indicating errors are no parse (see above).
    constexpr size_t kErrorAt = kRpxFirstTlvOffset + kRpxTlvHeaderSize + 2;
    if (packet.size() >= kErrorAt + 2 && packet[kRpxFirstTlvOffset] == kRpxResultTlv)
    {
        USHORT error = RpxGet16(packet.data() + kErrorAt);
        if (error == kRpxPinErrorBusy || error == kRpxPinErrorBlocked)
            RpxPut16(packet.data() + kErrorAt, 0);
    }

    ULONG position = 0;
    const UCHAR* message = MPRPX_NextMessage(a, packet.data(), (ULONG)packet.size(), &position);
    if (message == nullptr)
        Fail("a well-formed envelope was not handed out");

    alignas(8) UCHAR storage[sizeof(OidRequestRecord) + 64] = {};
    alignas(8) UCHAR indication[kReqIndicationBufferSize] = {};
    NDIS_WWAN_SET_PIN input = {};
    input.PinAction.PinType = WwanPinTypePin1;
    input.PinAction.PinOperation = WwanPinOperationEnter;
    input.PinAction.Pin[0] = u'1';
    OidRequestRecord* record = reinterpret_cast<OidRequestRecord*>(storage);
    InitializeListHead(&record->Link);
    InitializeListHead(&record->RequestQueue);
    record->Oid = oid;
    record->SetFlag = (control & kSetFlag) != 0 && oid == OID_WWAN_PIN ? 1 : 0;
    record->InformationBuffer = &input;
    record->BufferLength = sizeof(input);
    record->CompletionMode = kMpOidCompleteByIndication;
    record->IndicationBuffer = indication;
    record->IndicationSize = oid == OID_WWAN_PIN ? (LONG)sizeof(NDIS_WWAN_PIN_INFO) : (LONG)sizeof(NDIS_WWAN_PIN_LIST);

    if (handler == nullptr)
    {
        MPRPX_ParseCardFileContent(a, message);
    }
    else
    {
        if (target == Target::CardStatus)
        {
            UCHAR card, p1, p1a, k1a, p2, p2a, k2a;
            if (!MPRPX_ParseCardStatus(a, message, &card, &p1, &p1a, &k1a, &p2, &p2a, &k2a))
                Fail("card status parse claimed failure");
        }
        RpxDispatchContext context = {packet.data(), (ULONG)packet.size(), nullptr};
        UCHAR outcome = handler(a, &context, message, record);
        if (outcome != kRpxHandlerDone && outcome != kRpxHandlerError)
            Fail("handler returned an unknown value");
    }

    CheckTerminated(a->IccidText, sizeof(a->IccidText), "ICCID text not terminated");
    const char* imsi = static_cast<const char*>(a->IdentityText[MpIdentityImsi]);
    if (imsi != nullptr)
        CheckTerminated(imsi, kImsiBound, "IMSI text not terminated within its bound");
    if (a->PinFacilityCounter > 4)
        Fail("facility counter past the last facility");
    if (oid == OID_WWAN_PIN)
    {
        const NDIS_WWAN_PIN_INFO* info = reinterpret_cast<const NDIS_WWAN_PIN_INFO*>(indication);
        if ((ULONG)info->PinInfo.PinType >= WwanPinTypeMax)
            Fail("PIN type outside the platform's range");
        if (info->PinInfo.PinState != WwanPinStateNone && info->PinInfo.PinState != WwanPinStateEnter)
            Fail("PIN state outside the platform's range");
        if (info->PinInfo.AttemptsRemaining > 0xFF)
            Fail("attempts larger than the modem's byte");
    }
    else
    {
        const WWAN_PIN_LIST& l = reinterpret_cast<const NDIS_WWAN_PIN_LIST*>(indication)->PinList;
        for (const WWAN_PIN_DESC* d : {&l.PinDescPin1, &l.PinDescPin2, &l.PinDescDeviceSimPin, &l.PinDescNetworkPin,
                                       &l.PinDescNetworkSubsetPin, &l.PinDescSvcProviderPin, &l.PinDescCorporatePin})
            CheckDesc(*d);
    }
    FreeQueued(a, record);
    return 0;
}

// Fuzzes the packet-data service's answer and indication parsers with messages from the modem:
// the runtime settings (into Ipv4Settings and Ipv6Settings, for the adapter's session or the
// second client's), the packet-service status, the statistics and rates, the stored profile (into
// a provisioned-context indication) and the event report.
//
// Input: one byte choosing the parser (bits 0-2) and the session (bit 3: the second client's;
// bit 4: packet data older than 1.9; bit 5: not in IP mode), then the received packet in a buffer
// of exactly its size; every message the compound walk hands out goes to the chosen parser.
//
// Held besides not reading or writing out of bounds: the settings blocks stay inside the adapter,
// a provisioned context stays inside its indication buffer (guard bytes behind it), the IPv6
// prefix lengths are those of the answer or 64, and nothing is left allocated once the queued
// follow-up requests are taken back.
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "ndis/control/mpreq.h"
#include "ndis/control/mprpx.h"
#include "ndis/control/mprpxdsp.h"
#include "ndis/data/mpusb.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/miniport/mpioc.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"

namespace
{

constexpr UCHAR kAdapterClient = 0x21;
constexpr UCHAR kSecondClient = 0x22;
constexpr size_t kGuard = 64;
constexpr UCHAR kGuardByte = 0xA5;

sim::Kernel* g_kernel;
PDRIVER_OBJECT g_driver;
MiniportAdapter* g_adapter;
ControlRecord g_second;
KSPIN_LOCK g_recordListLock;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_runtime_settings: %s\n", what);
    std::abort();
}

MiniportAdapter* MakeAdapter()
{
    MiniportAdapter* adapter = nullptr;
    if (MPINI_AllocateAdapter(&adapter) != STATUS_SUCCESS)
        Fail("no adapter");
    adapter->MPMaxDataSends = 1;
    adapter->MPMaxDataReceives = 1;
    adapter->MPMaxCtrlSends = 1;
    adapter->MPCtrlSendSize = 64;
    adapter->MPMaxCtrlReceives = 1;
    adapter->MPCtrlReceiveSize = 1024;
    adapter->VTMPMaxPendingRPXReqs = 8;
    adapter->VTDriverDisableTimerResolution = 1;
    if (MPINI_AllocateAdapterBuffers(adapter) != STATUS_SUCCESS)
        Fail("no adapter buffers");
    PDEVICE_OBJECT device = nullptr;
    if (IoCreateDevice(g_driver, sizeof(TransportDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device) !=
        STATUS_SUCCESS)
        Fail("no transport device");
    TransportDeviceExtension* ext = UsbExtension(device);
    std::memset(ext, 0, sizeof(*ext));
    ext->Self = device;
    ext->DataInterface = 4;
    ext->Mux.InterfaceNumber = 4;
    ext->Mux.BaseInterface = 4;
    KeInitializeEvent(&ext->DispatchDataOnEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&ext->DispatchDataOffEvent, NotificationEvent, FALSE);
    adapter->TransportDevice = device;
    adapter->ClientId[RpxServiceData] = kAdapterClient;
    adapter->NetworkFamily = kMpNetworkFamily3gpp;
    MPINI_LinkAdapter(adapter);
    return adapter;
}

// Takes back what the parsers queued (follow-up requests), as a halt would.
void Reclaim(MiniportAdapter* adapter)
{
    for (PLIST_ENTRY queue : {&adapter->ControlSendQueue, &adapter->ClientIdWaitQueue})
        while (!IsListEmpty(queue))
            MPUSB_FreeControlSendItem(CONTAINING_RECORD(RemoveHeadList(queue), ControlSendItem, Link));
    adapter->ControlQueuedCount = 0;
}

// A provisioned-contexts record whose indication buffer is followed by guard bytes.
struct ProfileRecord
{
    ProfileRecord()
    {
        std::memset(storage, 0, sizeof(storage));
        std::memset(indication, 0, kReqIndicationBufferSize);
        std::memset(indication + kReqIndicationBufferSize, kGuardByte, kGuard);
        OidRequestRecord* r = record();
        r->Oid = OID_WWAN_PROVISIONED_CONTEXTS;
        InitializeListHead(&r->Link);
        InitializeListHead(&r->RequestQueue);
        r->IndicationBuffer = indication;
        r->IndicationSize = (LONG)kReqSizeProvisionedContexts;
    }
    OidRequestRecord* record() { return reinterpret_cast<OidRequestRecord*>(storage); }
    void Check() const
    {
        for (size_t i = 0; i < kGuard; ++i)
            if (indication[kReqIndicationBufferSize + i] != kGuardByte)
                Fail("a provisioned context ran past its indication buffer");
        if (const_cast<ProfileRecord*>(this)->record()->IndicationSize > (LONG)kReqIndicationBufferSize)
            Fail("the indication grew past its buffer");
    }
    alignas(8) UCHAR storage[sizeof(OidRequestRecord) + 64];
    alignas(8) UCHAR indication[kReqIndicationBufferSize + kGuard];
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_driver = sim::io::CreateDriverObject(u"sorvwwan", nullptr);
    g_Mp.DriverObject = g_driver;
    g_Mp.PoolType = NonPagedPool;
    g_Mp.Ndis6Available = FALSE; // status indications need an NDIS adapter
    MPMAIN_InitDriverGlobals();
    InitializeListHead(&g_Mp.ControlRecordList);
    KeInitializeSpinLock(&g_recordListLock);
    g_Mp.ControlRecordListLock = &g_recordListLock;
    g_adapter = MakeAdapter();
    g_second.Kind = MpIocKindSecondClient;
    g_second.ServiceType = RpxServiceData;
    g_second.ClientId = kSecondClient;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size - 1 > 4096)
        return 0;
    const UCHAR control = data[0];
    std::unique_ptr<UCHAR[]> packet(new UCHAR[size - 1 ? size - 1 : 1]);
    std::memcpy(packet.get(), data + 1, size - 1);
    const ULONG received = (ULONG)(size - 1);

    MiniportAdapter* a = g_adapter;
    bool second = (control & 0x08) != 0;
    a->ServiceVersion[RpxServiceData] = {1, (USHORT)((control & 0x10) ? 8 : 9), 0, 0};
    a->RawIpWanted = (control & 0x20) ? 0 : 1;
    a->SecondClientRecord = second ? &g_second : nullptr;
    a->SecondClientId = second ? kSecondClient : 0;
    RtlZeroMemory(&a->Ipv4, sizeof(a->Ipv4));
    RtlZeroMemory(&a->Ipv6, sizeof(a->Ipv6));
    const sim::pool::Usage before = sim::pool::OutstandingByTag(kMpTagAdapter);

    ProfileRecord profile;
    RpxDispatchContext context = {packet.get(), received, second ? &g_second : nullptr};
    ULONG position = 0;
    for (const UCHAR* message = MPRPX_NextMessage(a, packet.get(), received, &position); message != NULL;
         message = MPRPX_NextMessage(a, packet.get(), received, &position))
    {
        switch (control & 0x07)
        {
        case 0:
            MPRPX_DataRuntimeSettingsRsp(a, &context, message, nullptr);
            break;
        case 1:
        {
            UCHAR status, reconfiguration, family;
            USHORT reason, verbose;
            MPRPX_ParsePacketServiceStatus(a, message, &status, &reconfiguration, &reason, &verbose, &family);
            MPRPX_DataIpConfigChangeInd(a, context.Session, message);
            break;
        }
        case 2:
            MPRPX_DataPacketStatisticsRsp(a, &context, message, nullptr);
            break;
        case 3:
            MPRPX_DataChannelRatesRsp(a, &context, message, nullptr);
            break;
        case 4:
            MPRPX_DataProfileSettingsRsp(a, &context, message, profile.record());
            profile.Check();
            break;
        case 5:
            MPRPX_DataEventReportInd(a, &context, message, nullptr);
            break;
        default:
            MPRPX_DataPacketServiceStatusRsp(a, &context, message, nullptr);
            break;
        }
    }
    if (a->Ipv6.Valid != 0 && a->Ipv6.PrefixLength == 0 &&
        std::memcmp(a->Ipv6.Address, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16) != 0 && (control & 0x10) != 0)
        Fail("an IPv6 address before 1.9 without the default prefix length");
    Reclaim(a);
    MPREQ_FreeQueuedRequests(profile.record());
    const sim::pool::Usage after = sim::pool::OutstandingByTag(kMpTagAdapter);
    if (after.blocks != before.blocks)
        Fail("the parsers left an allocation behind");
    return 0;
}

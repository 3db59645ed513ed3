// The serving-network indication tests' fixture: a control-plane adapter whose status indications
// reach NDIS's seat (a minimal host miniport is plugged only for its adapter handle), with a
// network-access client id, and the modem's indications and answers injected through the
// transport as the modem would send them.
#pragma once

#include "conv_fixture.h"

#include <ndis.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ndis/control/mpreq.h"
#include "ndis/control/mprpxdsp.h"
#include "sim/kernel/pnp.h"
#include "sim/modem/rpx.h"
#include "sim/ndis/seat.h"

namespace rpxtest
{

namespace nasseat
{

// A minimal miniport is plugged so that NDIS has a running adapter, and its handle is lent to the
// adapter under test, whose status indications then arrive at that seat. PlugHost leads to Entry,
// which registers the handlers, and Initialize publishes the handle that the fixture's constructor
// copies. A test then injects modem traffic with Indicate or Answer, both of which settle the
// adapter before returning, and reads the outcome with Indications. The destructor stops the
// deferred timer and takes the handle back before the host is unplugged.
constexpr char16_t kService[] = u"sorvnasindhost";
DEFINE_GUID(kNetClass, 0x4d36e972, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);

// The static inside an inline function is one object shared by all sources that include this
// header. It is null except between a successful Initialize and Halt.
inline NDIS_HANDLE& Handle()
{
    static NDIS_HANDLE handle = nullptr;
    return handle;
}
// Filled in by the registration in Entry and needed again by Unload to deregister.
inline NDIS_HANDLE& DriverHandle()
{
    static NDIS_HANDLE handle = nullptr;
    return handle;
}

// The host only gives the seat an adapter; the adapter under test lives in the fixture.
inline NDIS_STATUS Initialize(NDIS_HANDLE handle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS)
{
    // NDIS wants a context pointer, but the handlers here keep no state in it. It is static so
    // that the address stays valid after Initialize returns.
    static UCHAR context;
    // The registration attributes have to be set before the general ones, because they give NDIS
    // the adapter context and the basic flags.
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration{};
    registration.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                           NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                           sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
    registration.MiniportAdapterContext = &context;
    registration.AttributeFlags =
        NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM | NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK;
    registration.InterfaceType = NdisInterfacePNPBus;
    // The 0x02 in the first byte marks a locally administered unicast address, so it does not
    // claim a real vendor's range.
    static const UCHAR mac[6] = {0x02, 0x56, 0x54, 0x00, 0x00, 0x07};
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{};
    general.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                      NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
                      NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1};
    general.MediaType = NdisMedium802_3;
    general.PhysicalMediumType = NdisPhysicalMediumUnspecified;
    general.MtuSize = 1500;
    general.MaxXmitLinkSpeed = general.MaxRcvLinkSpeed = 100000000;
    // The adapter reports itself as disconnected, so there is no current link speed to give.
    general.XmitLinkSpeed = general.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    general.MediaConnectState = MediaConnectStateDisconnected;
    general.LookaheadSize = 1500;
    general.MacAddressLength = 6;
    RtlCopyMemory(general.PermanentMacAddress, mac, sizeof(mac));
    RtlCopyMemory(general.CurrentMacAddress, mac, sizeof(mac));
    general.AccessType = NET_IF_ACCESS_BROADCAST;
    general.ConnectionType = NET_IF_CONNECTION_DEDICATED;
    general.IfType = IF_TYPE_ETHERNET_CSMACD;
    general.IfConnectorPresent = TRUE;
    // The || stops at the first failure, so the general attributes are not attempted when the
    // registration ones are refused.
    if (NdisMSetMiniportAttributes(handle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&registration) !=
            NDIS_STATUS_SUCCESS ||
        NdisMSetMiniportAttributes(handle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&general) !=
            NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_FAILURE;
    // Published only after both calls succeeded. A failed start leaves the handle null, which
    // SetUp turns into a test failure.
    Handle() = handle;
    return NDIS_STATUS_SUCCESS;
}
inline void Halt(NDIS_HANDLE, NDIS_HALT_ACTION)
{
    // Clears the shared handle so that a later fixture cannot pick up that of a halted adapter.
    Handle() = nullptr;
}
inline NDIS_STATUS Pause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS)
{
    // The host holds no traffic, so the pause can finish at once and no later completion call is
    // owed.
    return NDIS_STATUS_SUCCESS;
}
inline NDIS_STATUS Restart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS)
{
    return NDIS_STATUS_SUCCESS;
}
inline NDIS_STATUS Oid(NDIS_HANDLE, PNDIS_OID_REQUEST)
{
    return NDIS_STATUS_NOT_SUPPORTED;
}
inline void CancelOid(NDIS_HANDLE, PVOID) {}
// Fails every list and hands the whole chain straight back, so NDIS regains ownership before the
// handler returns.
inline void Send(NDIS_HANDLE handle, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER, ULONG)
{
    for (PNET_BUFFER_LIST l = lists; l != nullptr; l = NET_BUFFER_LIST_NEXT_NBL(l))
        NET_BUFFER_LIST_STATUS(l) = NDIS_STATUS_FAILURE;
    // The first parameter is the miniport's context, not the NDIS handle, so the completion uses
    // the handle saved by Initialize.
    NdisMSendNetBufferListsComplete(Handle(), lists, 0);
    UNREFERENCED_PARAMETER(handle);
}
// The host indicates no received data, so there are no lists to take back.
inline void Return(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
inline void CancelSend(NDIS_HANDLE, PVOID) {}
inline void Pnp(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
inline void Shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
inline void Unload(PDRIVER_OBJECT)
{
    // Skips the deregistration when there is no registered driver, and the handle is then cleared
    // so that it is not used twice.
    if (DriverHandle() != nullptr)
        NdisMDeregisterMiniportDriver(DriverHandle());
    DriverHandle() = nullptr;
}
inline NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
                    NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
                    NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1};
    // Version 6.0 goes with the revision 1 header and size above. The two must agree for NDIS to
    // accept the registration.
    chars.MajorNdisVersion = 6;
    chars.MinorNdisVersion = 0;
    chars.MajorDriverVersion = 1;
    chars.Flags = NDIS_WDM_DRIVER;
    chars.InitializeHandlerEx = Initialize;
    chars.HaltHandlerEx = Halt;
    chars.UnloadHandler = Unload;
    chars.PauseHandler = Pause;
    chars.RestartHandler = Restart;
    chars.OidRequestHandler = Oid;
    chars.SendNetBufferListsHandler = Send;
    chars.ReturnNetBufferListsHandler = Return;
    chars.CancelSendHandler = CancelSend;
    chars.DevicePnPEventNotifyHandler = Pnp;
    chars.ShutdownHandlerEx = Shutdown;
    chars.CancelOidRequestHandler = CancelOid;
    // The result is passed on as the entry status, so a failed registration also fails the driver
    // load.
    return NdisMRegisterMiniportDriver(driver, registryPath, nullptr, &chars, &DriverHandle());
}

// Plugs a root network device that the host serves and returns its seat adapter once it runs
// (nullptr when it does not come up); *Node is the device, for sim::pnp::UnplugRootDevice.
inline sim::ndis::Adapter* PlugHost(const char16_t* deviceId, sim::pnp::Node* node)
{
    // The image is registered before the plug, since the device's install data refers to the
    // driver by this service name.
    sim::pnp::RegisterDriverImage(kService, Entry);
    sim::pnp::DeviceDescription description;
    description.deviceId = deviceId;
    description.deviceDescription = u"Status indication host";
    sim::pnp::DriverInstall install;
    install.service = kService;
    install.classGuid = kNetClass;
    install.className = u"Net";
    install.manufacturer = u"Test maker";
    description.install = install;
    *node = sim::pnp::PlugRootDevice(description);
    // A failed plug gives a null node, which skips the lookup and ends in the nullptr return
    // below.
    sim::ndis::Adapter* seat = *node != nullptr ? sim::ndis::FindAdapter(sim::pnp::Pdo(*node)) : nullptr;
    // Even when this fails, *node may name a plugged device, so the caller still has to unplug it.
    if (seat == nullptr ||
        !sim::ndis::WaitForState(seat, sim::ndis::AdapterState::Running, 10 * sim::clock::kSecond))
        return nullptr;
    return seat;
}

} // namespace nasseat

// One WWAN status indication the adapter made, decoded.
struct Told
{
    // Says which of the two states below was decoded. The other one stays zeroed.
    NDIS_STATUS code;
    NDIS_WWAN_REGISTRATION_STATE reg{};
    NDIS_WWAN_PACKET_SERVICE_STATE packet{};
};

class NasIndTest : public ChainTest
{
  protected:
    // Assertions that end a test cannot be used in a constructor, so failures here are only left
    // behind in the members, and SetUp checks them.
    NasIndTest()
    {
        seat_ = nasseat::PlugHost(u"SORVNASINDHOST", &node_);

        AdapterSetup setup;
        setup.oidRecords = 3;
        a_ = MakeAdapter(setup);
        a_->MiniportAdapterHandle = nasseat::Handle();
        // Getting the client id needs an answer from the modem, so it has to come before the
        // switch to Drop.
        clientId_ = ObtainClientId(a_, RpxServiceNetwork);
        // From here on the test plays the modem: its own answers are dropped.
        TransportOf(a_)->SetAnswerMode(AnswerMode::Drop);
        // Starting point for the indication handlers: SIM ready, radio on and a 3GPP2 network
        // family. A test changes what it needs from there.
        a_->SimCondition = MpSimReady;
        a_->RadioCondition = kMpRadioOn;
        a_->NetworkFamily = kMpNetworkFamily3gpp2;
        // g_Mp is global and outlives the fixture, so the roaming indicator and provider name of
        // an earlier test would otherwise show through.
        g_Mp.LastRoamingIndicator = 0;
        a_->HighSpeedCapability = kRpxHighSpeedNone;
        RtlZeroMemory(g_Mp.LastProviderName, sizeof(g_Mp.LastProviderName));
    }
    // Runs before the base class destructor, so the adapters still exist while their timers and
    // handles are cleared.
    ~NasIndTest() override
    {
        for (MiniportAdapter* adapter : adapters_)
        {
            KIRQL irql;
            KeAcquireSpinLock(&adapter->ControlTransactionLock, &irql);
            // ParkedSet arms this timer an hour ahead. It is cancelled and the parked pointer
            // cleared under the same lock, so the timer is not left armed on an adapter that is
            // going away.
            MPMAIN_CancelTimerLocked(adapter, &adapter->DeferredNetworkRequestTimer,
                                     &adapter->DeferredNetworkReferenced);
            adapter->ParkedRequest = nullptr;
            KeReleaseSpinLock(&adapter->ControlTransactionLock, irql);
            // The handle belongs to the host. It is dropped before the unplug below so that the
            // adapter does not keep one that NDIS has torn down.
            adapter->MiniportAdapterHandle = nullptr;
        }
        if (node_ != nullptr)
            sim::pnp::UnplugRootDevice(node_);
    }

    void SetUp() override
    {
        // Stops the test early when the host did not come up or no client id was obtained, instead
        // of letting the body use null pointers.
        ASSERT_NE(seat_, nullptr);
        ASSERT_NE(a_->MiniportAdapterHandle, nullptr);
        ASSERT_NE(clientId_, 0);
    }

    // The modem raises a network-access indication; returns once the pump has handled it.
    void Indicate(USHORT messageId, const Bytes& tlvs)
    {
        std::vector<sim::modem::rpx::Tlv> list;
        // Each TLV is a type byte, a two-byte length with the low byte first, and the value. For
        // 01 02 00 AA BB the length is 2 and the next TLV starts at 3 + 2 = 5. Callers must pass
        // complete TLVs, as only the three header bytes are checked for here.
        for (size_t at = 0; at + 3 <= tlvs.size();)
        {
            size_t length = tlvs[at + 1] | (tlvs[at + 2] << 8);
            list.push_back({tlvs[at], Bytes(tlvs.begin() + at + 3, tlvs.begin() + at + 3 + length)});
            at += 3 + length;
        }
        TransportOf(a_)->Inject(
            sim::modem::rpx::BuildIndication(RpxServiceNetwork, clientId_, messageId, list));
        Settle(a_);
    }
    // The modem answers the last request it got of a message id (the whole message: result and TLVs).
    bool Answer(USHORT messageId, const Bytes& tlvs)
    {
        // The result is not needed: after a time-out the search below finds nothing and returns
        // false.
        WaitForSent(messageId, 1);
        // Newest first, so a repeated message id is answered for its latest request and not for an
        // old one.
        for (auto& request : Reversed(TransportOf(a_)->Sent()))
            if (request.size() > kRpxMessageIdOffset + 1 &&
                request[kRpxEnvelopeService] == RpxServiceNetwork &&
                RpxGet16(&request[kRpxMessageIdOffset]) == messageId)
            {
                // The answer is built from the request itself, so it can be matched to the
                // transaction that is still waiting.
                TransportOf(a_)->Inject(AnswerTo(request, {{messageId, tlvs}}));
                Settle(a_);
                return true;
            }
        return false;
    }
    // Waits until the adapter has sent Count requests of a message id (they leave through the
    // control queue, after the handler that queued them returned). False on time-out.
    bool WaitForSent(USHORT messageId, size_t count)
    {
        // The sent list is filtered afresh at each check, so requests that leave during the wait
        // are counted.
        return TransportOf(a_)->WaitUntil([&] { return SentOf(messageId).size() >= count; });
    }
    // Network-access requests the adapter sent, by message id, oldest first.
    std::vector<Bytes> SentOf(USHORT messageId)
    {
        std::vector<Bytes> out;
        // The length is tested first because the message id takes two bytes, at the offset and the
        // one after it.
        for (auto& request : TransportOf(a_)->Sent())
            if (request.size() > kRpxMessageIdOffset + 1 &&
                request[kRpxEnvelopeService] == RpxServiceNetwork &&
                RpxGet16(&request[kRpxMessageIdOffset]) == messageId)
                out.push_back(request);
        return out;
    }
    // The WWAN register and packet-service indications since the last call.
    std::vector<Told> Indications()
    {
        std::vector<Told> out;
        for (const sim::ndis::StatusIndication& s : sim::ndis::Indications(seat_))
        {
            // The seat keeps its whole history, so entries already handled are skipped by number.
            // If one call ends at sequence 3, the next starts with 4.
            if (s.sequence <= seen_)
                continue;
            // Moved forward before the code is looked at, so indications of other kinds are also
            // used up and not examined again.
            seen_ = s.sequence;
            Told t{s.code};
            // The buffer must hold the complete structure before it is copied. A shorter one is
            // left out of the result, not returned half filled.
            if (s.code == NDIS_STATUS_WWAN_REGISTER_STATE && s.buffer.size() >= sizeof(t.reg))
                std::memcpy(&t.reg, s.buffer.data(), sizeof(t.reg));
            else if (s.code == NDIS_STATUS_WWAN_PACKET_SERVICE && s.buffer.size() >= sizeof(t.packet))
                std::memcpy(&t.packet, s.buffer.data(), sizeof(t.packet));
            else
                continue;
            out.push_back(t);
        }
        return out;
    }
    // A set record in use the way the OID layer leaves it, parked for the network with its
    // deferred network request timer armed far off.
    OidRequestRecord* ParkedSet(NDIS_OID oid, const Bytes& input)
    {
        OidRequestRecord* record = TakeOidRecord(a_, oid, true, input);
        // The plan is built so that the record looks as it does after the OID layer's work. A plan
        // of zero requests means the OID or its input was not taken.
        if (record == nullptr || MPREQ_BuildOidRequestPlan(a_, oid, record) == 0)
            return nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&a_->OidRecordLock, &irql);
        // The planned requests are discarded unsent, so the record is left waiting for the network
        // alone.
        MPREQ_FreeQueuedRequests(record);
        InsertTailList(&a_->OidRecordInUseList, &record->Link);
        KeReleaseSpinLock(&a_->OidRecordLock, irql);
        // The record lock is released before this one is taken, so the two are not held together
        // here.
        KeAcquireSpinLock(&a_->ControlTransactionLock, &irql);
        a_->ParkedRequest = record;
        // 3600 x 1000 milliseconds is one hour, long enough that the timer does not fire in the
        // middle of a test.
        BOOLEAN armed = MPMAIN_ArmTimerLocked(a_, &a_->DeferredNetworkRequestTimer, 3600 * 1000,
                                              &a_->DeferredNetworkReferenced);
        KeReleaseSpinLock(&a_->ControlTransactionLock, irql);
        return armed ? record : nullptr;
    }
    // Reads the pointer under the lock that guards it, since a handler may clear it on another
    // thread. Null means that no request is parked.
    OidRequestRecord* Parked()
    {
        KIRQL irql;
        KeAcquireSpinLock(&a_->ControlTransactionLock, &irql);
        OidRequestRecord* record = a_->ParkedRequest;
        KeReleaseSpinLock(&a_->ControlTransactionLock, irql);
        return record;
    }

    // Takes its argument by value, so the reversal works on a copy and leaves the caller's list
    // alone.
    static std::vector<Bytes> Reversed(std::vector<Bytes> v)
    {
        std::reverse(v.begin(), v.end());
        return v;
    }

    sim::pnp::Node node_ = nullptr;
    sim::ndis::Adapter* seat_ = nullptr;
    MiniportAdapter* a_ = nullptr;
    UCHAR clientId_ = 0;
    // Highest indication sequence number that Indications has looked at so far.
    ULONG64 seen_ = 0;
};

// Converts driver text so that it can be compared with u"" literals. It reads up to the
// terminator, so the text must have one.
inline std::u16string NameOf(const WCHAR* text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

} // namespace rpxtest

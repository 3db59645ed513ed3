// The test miniport: a small NDIS 6 miniport written against ndis.h the way a real one is, with
// its behaviour read from the fixture's World per service. It keeps receive records with
// pre-built lists, queues or completes sends, answers OIDs synchronously, by pending them or by an
// indication, and logs every call NDIS makes into it.
#include <cstdio>

#include "ndis_fixture.h"

namespace ndistest {

namespace {

// The low byte comes first in memory on a little-endian machine, so 0x54 0x54 0x72 0x78 reads as
// the four letters beside it.
constexpr ULONG kReceiveTag = 0x78725454; // "TTrx"
constexpr ULONG kBufferTag = 0x62725454;  // "TTrb"

// One record for each registered driver. It goes to NDIS as the driver context, comes back in
// SetOptions and Initialize, and is deleted in Unload, or in TestMiniportEntry when registration
// fails.
struct DriverRecord {
    std::u16string service;
    NDIS_HANDLE handle = nullptr;
    // Stays null unless the behaviour asks for hookPower; it then holds the dispatch routine that
    // PowerHook replaced and must call on to.
    PDRIVER_DISPATCH savedPower = nullptr;
};

// Guards g_drivers. Holders copy or remove what they need and let go before calling out, because
// std::mutex is not recursive and a nested call could come back for it.
std::mutex g_driversLock;
std::map<PDRIVER_OBJECT, DriverRecord*> g_drivers;

// The text is ten characters plus the terminator, so 16 bytes are enough: 259 gives "0x00000103".
std::string Hex(ULONG value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

void Log(const std::string& what) { World::Get().Log(what); }

// Returns a copy. The handlers that need it look it up at each call instead of keeping it in the
// Miniport.
Behaviour BehaviourOf(const std::u16string& service) { return World::Get().For(service); }

Miniport* M(NDIS_HANDLE context) { return static_cast<Miniport*>(context); }

// Copies the data of one net buffer out of its MDL chain. With 60 bytes of data starting at offset
// 10 of a 30 byte MDL, it takes 20 bytes there and 40 from the next MDL. If the chain ends early
// the result is shorter than the data length.
std::vector<UCHAR> BytesOf(PNET_BUFFER nb)
{
    std::vector<UCHAR> bytes;
    ULONG left = NET_BUFFER_DATA_LENGTH(nb);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    // The offset applies to the current MDL alone; the loop step sets it to 0 for the ones that
    // follow.
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); mdl && left; mdl = mdl->Next, offset = 0)
    {
        PUCHAR va = nullptr;
        ULONG count = 0;
        NdisQueryMdl(mdl, &va, &count, NormalPagePriority);
        if (!va || offset >= count)
            continue;
        ULONG take = std::min(left, count - offset);
        bytes.insert(bytes.end(), va + offset, va + offset + take);
        left -= take;
    }
    return bytes;
}

// Sets the attributes as the behaviour says; the statuses of the two calls.
std::pair<NDIS_STATUS, NDIS_STATUS> SetAttributes(Miniport* m, const Behaviour& b)
{
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration{};
    registration.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                           NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                           sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
    // NDIS passes this pointer back as the context of the adapter's handlers, where M() casts it,
    // and MiniportOf reads it from the adapter.
    registration.MiniportAdapterContext = m;
    registration.AttributeFlags = b.attributeFlags;
    registration.CheckForHangTimeInSeconds = b.hangSeconds;
    registration.InterfaceType = NdisInterfacePci;

    // Static, so the pointer put in the general attributes outlives this call. The list is cut at
    // 32 entries: 40 supported OIDs give 32 entries and a length of 128 bytes.
    static NDIS_OID oids[32];
    size_t count = std::min<size_t>(b.supportedOids.size(), 32);
    std::copy(b.supportedOids.begin(), b.supportedOids.begin() + count, oids);
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{};
    // The minor version picks the header revision together with its matching size, and also the
    // kind of adapter: 20 gives a revision 2 wireless WAN adapter, 1 gives a revision 1 Ethernet
    // one.
    bool v620 = b.ndisMinor >= 20;
    general.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                      (UCHAR)(v620 ? NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                   : NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1),
                      (USHORT)(v620 ? NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                    : NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1)};
    general.MediaType = v620 ? NdisMediumWirelessWan : NdisMedium802_3;
    general.PhysicalMediumType = v620 ? NdisPhysicalMediumWirelessWan : NdisPhysicalMediumUnspecified;
    general.MtuSize = 1500;
    general.MaxXmitLinkSpeed = general.MaxRcvLinkSpeed = 100000000;
    general.XmitLinkSpeed = general.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    general.MediaConnectState = MediaConnectStateUnknown;
    general.LookaheadSize = 1500;
    general.MacAddressLength = 6;
    general.AccessType = v620 ? NET_IF_ACCESS_POINT_TO_POINT : NET_IF_ACCESS_BROADCAST;
    general.ConnectionType = NET_IF_CONNECTION_DEDICATED;
    general.IfType = v620 ? IF_TYPE_WWANPP : IF_TYPE_ETHERNET_CSMACD;
    general.IfConnectorPresent = TRUE;
    general.SupportedOidList = oids;
    general.SupportedOidListLength = (ULONG)(count * sizeof(NDIS_OID));

    // The edits run after the defaults are filled in, so a test can override each field, the
    // header included, before NDIS sees the structure.
    if (b.editRegistration)
        b.editRegistration(registration);
    if (b.editGeneral)
        b.editGeneral(general);
    // Both start as success, so a call that is skipped counts as accepted. If the registration is
    // refused, the pair is that status and success.
    NDIS_STATUS registered = NDIS_STATUS_SUCCESS, general_ = NDIS_STATUS_SUCCESS;
    auto setRegistration = [&] {
        registered = NdisMSetMiniportAttributes(m->handle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&registration);
        Log("registration attributes " + Hex(registered));
    };
    auto setGeneral = [&] {
        if (!b.generalAttributes)
            return;
        general_ = NdisMSetMiniportAttributes(m->handle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&general);
        Log("general attributes " + Hex(general_));
    };
    // NDIS expects the registration attributes first. The reversed order makes both calls whatever
    // the first returns; the normal order goes on to the general ones only after the registration
    // was accepted.
    if (b.generalBeforeRegistration)
    {
        setGeneral();
        setRegistration();
    }
    else
    {
        setRegistration();
        if (registered == NDIS_STATUS_SUCCESS)
            setGeneral();
    }
    return {registered, general_};
}

// Frees the lists in all, the pool, the lock and the Miniport itself, so m is dangling afterwards.
// The caller must pass the complete set of lists, whoever holds them at the time. A null pool is
// accepted, which the first failure path of Initialize relies on.
void FreeMiniport(Miniport* m, const std::vector<PNET_BUFFER_LIST>& all)
{
    for (PNET_BUFFER_LIST nbl : all)
    {
        // The MDL and the buffer address are stored in the list, so they are read before it is
        // freed. Freeing the list does not free the MDL or the memory behind it.
        PMDL mdl = NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(nbl));
        PVOID buffer = nbl->MiniportReserved[0];
        NdisFreeNetBufferList(nbl);
        NdisFreeMdl(mdl);
        NdisFreeMemory(buffer, kReceiveBytes, 0);
    }
    if (m->receivePool)
        NdisFreeNetBufferListPool(m->receivePool);
    NdisFreeSpinLock(&m->lock);
    delete m;
}

// Every receive record of an adapter, for the halt (NDIS may have forgotten some it never returned).
std::mutex g_recordsLock;
std::map<Miniport*, std::vector<PNET_BUFFER_LIST>> g_records;

// Builds the Miniport and its receive records, then offers the attributes to NDIS and reports the
// link as disconnected. Each failure return first undoes what was set up so far, because NDIS does
// not call Halt after a failed initialisation.
NDIS_STATUS Initialize(NDIS_HANDLE handle, NDIS_HANDLE driverContext, PNDIS_MINIPORT_INIT_PARAMETERS parameters)
{
    auto* driver = static_cast<DriverRecord*>(driverContext);
    Behaviour b = BehaviourOf(driver->service);
    Log("initialize irql " + std::to_string(KeGetCurrentIrql()));
    // Waits without a timeout, so the initialisation stands still until the test signals the gate.
    if (b.initGate)
        KeWaitForSingleObject(b.initGate, Executive, KernelMode, FALSE, nullptr);
    // Returns before anything is allocated, so there is nothing to undo.
    if (b.initialize != NDIS_STATUS_SUCCESS)
        return b.initialize;
    // A faulty miniport that never registers its adapter (and so owns nothing NDIS could free).
    if (!b.registrationAttributes)
        return NDIS_STATUS_SUCCESS;

    auto* m = new Miniport{};
    m->magic = kMiniportMagic;
    m->service = driver->service;
    m->handle = handle;
    m->init = *parameters;
    NdisMGetDeviceProperty(handle, &m->pdo, &m->fdo, &m->lower, nullptr, nullptr);
    // Must come before the first path that can call FreeMiniport, which frees this lock
    // unconditionally.
    NdisAllocateSpinLock(&m->lock);

    NET_BUFFER_LIST_POOL_PARAMETERS pool{};
    pool.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                   NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    // NdisAllocateNetBufferAndNetBufferList needs a pool whose lists come with a net buffer of
    // their own.
    pool.fAllocateNetBuffer = TRUE;
    pool.PoolTag = kReceiveTag;
    m->receivePool = NdisAllocateNetBufferListPool(handle, &pool);
    std::vector<PNET_BUFFER_LIST> all;
    if (!m->receivePool)
    {
        FreeMiniport(m, all);
        return NDIS_STATUS_RESOURCES;
    }
    for (size_t i = 0; i < kReceiveRecords; ++i)
    {
        PVOID buffer = NdisAllocateMemoryWithTagPriority(handle, kReceiveBytes, kBufferTag, NormalPoolPriority);
        PMDL mdl = buffer ? NdisAllocateMdl(handle, buffer, kReceiveBytes) : nullptr;
        // The list starts with a data length of 0; IndicateReceive sets the real length for each
        // packet.
        PNET_BUFFER_LIST nbl = mdl ? NdisAllocateNetBufferAndNetBufferList(m->receivePool, 0, 0, mdl, 0, 0) : nullptr;
        // This one test covers three allocations, since each is skipped when the one before
        // failed. The MDL and buffer of this pass are not in the vector yet and are freed here;
        // FreeMiniport frees the earlier passes.
        if (!nbl)
        {
            if (mdl)
                NdisFreeMdl(mdl);
            if (buffer)
                NdisFreeMemory(buffer, kReceiveBytes, 0);
            FreeMiniport(m, all);
            return NDIS_STATUS_RESOURCES;
        }
        // Keeps the buffer's address with the list: IndicateReceive writes the packet through it
        // and FreeMiniport frees it.
        nbl->MiniportReserved[0] = buffer;
        all.push_back(nbl);
    }
    // This vector shrinks while lists are indicated, so the full set is also kept in g_records for
    // the halt.
    m->freeReceives = all;
    {
        std::lock_guard<std::mutex> guard(g_recordsLock);
        g_records[m] = all;
    }
    auto [registered, general] = SetAttributes(m, b);
    // A refused record ends the initialisation (the general one is ignored on purpose when the
    // behaviour sets it first).
    NDIS_STATUS refused = registered != NDIS_STATUS_SUCCESS ? registered
                          : (general != NDIS_STATUS_SUCCESS && !b.generalBeforeRegistration) ? general
                                                                                              : NDIS_STATUS_SUCCESS;
    // With the normal order a refused general record fails the initialisation; with
    // generalBeforeRegistration its status is dropped and only the registration decides.
    if (refused != NDIS_STATUS_SUCCESS)
    {
        {
            // The entry goes before the Miniport is deleted, so the map does not keep a key to
            // freed memory.
            std::lock_guard<std::mutex> guard(g_recordsLock);
            g_records.erase(m);
        }
        FreeMiniport(m, all);
        return refused;
    }

    // Reports the first link state from inside the initialisation. No request ID is set, so it is
    // not the answer to an OID.
    NDIS_LINK_STATE link{};
    link.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1, NDIS_SIZEOF_LINK_STATE_REVISION_1};
    link.MediaConnectState = MediaConnectStateDisconnected;
    link.XmitLinkSpeed = link.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    link.PauseFunctions = NdisPauseFunctionsUnknown;
    NDIS_STATUS_INDICATION indication{};
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                         NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.SourceHandle = handle;
    indication.StatusCode = NDIS_STATUS_LINK_STATE;
    indication.StatusBuffer = &link;
    indication.StatusBufferSize = sizeof link;
    NdisMIndicateStatusEx(handle, &indication);
    return NDIS_STATUS_SUCCESS;
}

// Frees the lists recorded by Initialize rather than those in freeReceives, so a list that was
// indicated and not returned is freed as well.
void Halt(NDIS_HANDLE context, NDIS_HALT_ACTION action)
{
    Miniport* m = M(context);
    Log("halt " + std::to_string(action));
    std::vector<PNET_BUFFER_LIST> all;
    {
        std::lock_guard<std::mutex> guard(g_recordsLock);
        all = g_records[m];
        g_records.erase(m);
    }
    FreeMiniport(m, all);
}

// With pendPause the pause stays open until CompletePause is called; otherwise it is finished on
// return, whether or not sends are still queued.
NDIS_STATUS Pause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS parameters)
{
    Miniport* m = M(context);
    Behaviour b = BehaviourOf(m->service);
    Log("pause " + Hex(parameters->PauseReason));
    // The flag is set under the lock that SendNetBufferLists holds when it decides to queue. A
    // send is therefore either queued already, where the flush below finds it, or sees the flag
    // and is completed as paused.
    NdisAcquireSpinLock(&m->lock);
    m->paused = true;
    NdisReleaseSpinLock(&m->lock);
    // CompleteSends takes the same spin lock, which is not recursive, so it has to be released
    // first.
    if (b.pauseFlushesSends)
        CompleteSends(m, NDIS_STATUS_PAUSED);
    return b.pendPause ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Restart(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS)
{
    Miniport* m = M(context);
    Log("restart");
    NdisAcquireSpinLock(&m->lock);
    m->paused = false;
    NdisReleaseSpinLock(&m->lock);
    return NDIS_STATUS_SUCCESS;
}

// An answer configured by the test wins over the built-in ones. An OID found in neither place gets
// NDIS_STATUS_NOT_SUPPORTED.
OidAnswer DefaultAnswer(const Behaviour& b, NDIS_OID oid)
{
    auto it = b.oids.find(oid);
    if (it != b.oids.end())
        return it->second;
    OidAnswer answer;
    switch (oid)
    {
    // Returns the whole configured list, four bytes for each OID, so three OIDs give 12 bytes. The
    // limit of 32 in SetAttributes does not apply here.
    case OID_GEN_SUPPORTED_LIST:
        answer.data.resize(b.supportedOids.size() * sizeof(NDIS_OID));
        memcpy(answer.data.data(), b.supportedOids.data(), answer.data.size());
        break;
    case OID_GEN_MEDIA_CONNECT_STATUS: answer.data = {0, 0, 0, 0}; break;
    case OID_PNP_CAPABILITIES: answer.data.resize(sizeof(NDIS_PNP_CAPABILITIES)); break;
    case OID_PNP_SET_POWER:
    case OID_PNP_QUERY_POWER: break;
    default: answer.status = NDIS_STATUS_NOT_SUPPORTED; break;
    }
    return answer;
}

// Logs the request, then acts on the kind of the answer: it is parked in pendingOids, noted in
// indicationDue, completed by a call, or answered on return by the code below the switch.
NDIS_STATUS OidRequest(NDIS_HANDLE context, PNDIS_OID_REQUEST request)
{
    Miniport* m = M(context);
    Behaviour b = BehaviourOf(m->service);
    // The query and set members of the union begin with the same fields, so the OID can be read
    // through either one.
    NDIS_OID oid = request->DATA.QUERY_INFORMATION.Oid;
    bool set = request->RequestType == NdisRequestSetInformation;
    std::string what = std::string(set ? "oid set " : "oid query ") + Hex(oid);
    if (oid == OID_PNP_SET_POWER || oid == OID_PNP_QUERY_POWER)
    {
        ULONG state = 0;
        if (request->DATA.SET_INFORMATION.InformationBufferLength >= sizeof state)
            memcpy(&state, request->DATA.SET_INFORMATION.InformationBuffer, sizeof state);
        // NDIS numbers the device power states from 1, so NdisDeviceStateD0 (1) is logged as D0
        // and NdisDeviceStateD3 (4) as D3.
        what += " D" + std::to_string(state - 1);
    }
    Log(what);
    OidAnswer answer = DefaultAnswer(b, oid);
    switch (answer.kind)
    {
    case OidAnswer::Kind::Pend:
        NdisAcquireSpinLock(&m->lock);
        // From here the request belongs to whoever takes it out of the vector, CompletePendingOid
        // or CancelOidRequest. Both remove it under the lock, so just one of them completes it.
        m->pendingOids.push_back(request);
        NdisReleaseSpinLock(&m->lock);
        return NDIS_STATUS_PENDING;
    case OidAnswer::Kind::Indicate:
        NdisAcquireSpinLock(&m->lock);
        // The ID and handle are copied now because IndicateAnswer has to put them in the
        // indication for NDIS to match it to this request.
        m->indicationDue.push_back({oid, request->RequestId, request->RequestHandle, request});
        NdisReleaseSpinLock(&m->lock);
        return NDIS_STATUS_INDICATION_REQUIRED;
    case OidAnswer::Kind::CompleteAndReturn:
        NdisMOidRequestComplete(m->handle, request, answer.status);
        return answer.status;
    case OidAnswer::Kind::Sync: break;
    }
    if (answer.status != NDIS_STATUS_SUCCESS)
        return answer.status;
    if (set)
    {
        // The whole buffer is reported as read, but its value is not stored, so a later query
        // still gets the configured answer.
        request->DATA.SET_INFORMATION.BytesRead = request->DATA.SET_INFORMATION.InformationBufferLength;
        return NDIS_STATUS_SUCCESS;
    }
    auto& query = request->DATA.QUERY_INFORMATION;
    // A short buffer gets no partial data. An answer of 12 bytes against a buffer of 8 sets
    // BytesNeeded to 12, so the caller can retry.
    if (query.InformationBufferLength < answer.data.size())
    {
        query.BytesNeeded = (UINT)answer.data.size();
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    if (!answer.data.empty())
        memcpy(query.InformationBuffer, answer.data.data(), answer.data.size());
    query.BytesWritten = (UINT)answer.data.size();
    return NDIS_STATUS_SUCCESS;
}

// Takes the first pending request with this ID off the vector under the lock and completes it
// after the release. A request that was completed in the meantime is no longer found, and nothing
// happens.
void CancelOidRequest(NDIS_HANDLE context, PVOID requestId)
{
    Miniport* m = M(context);
    Log("cancel oid " + std::to_string((ULONG_PTR)requestId));
    PNDIS_OID_REQUEST found = nullptr;
    NdisAcquireSpinLock(&m->lock);
    for (auto it = m->pendingOids.begin(); it != m->pendingOids.end(); ++it)
        if ((*it)->RequestId == requestId)
        {
            found = *it;
            m->pendingOids.erase(it);
            break;
        }
    NdisReleaseSpinLock(&m->lock);
    if (found)
        NdisMOidRequestComplete(m->handle, found, NDIS_STATUS_REQUEST_ABORTED);
}

NDIS_STATUS DirectOidRequest(NDIS_HANDLE context, PNDIS_OID_REQUEST request)
{
    Log("direct oid " + Hex(request->DATA.QUERY_INFORMATION.Oid));
    UNREFERENCED_PARAMETER(context);
    return NDIS_STATUS_SUCCESS;
}

void CancelDirectOidRequest(NDIS_HANDLE, PVOID) { Log("cancel direct oid"); }

// Splits the chain and either queues each list for CompleteSends or CancelSend, or completes it
// before returning. The bytes are recorded in both cases, so a send refused because of a pause
// shows up in sentBytes too.
void SendNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port, ULONG flags)
{
    Miniport* m = M(context);
    Behaviour b = BehaviourOf(m->service);
    ULONG count = 0;
    for (PNET_BUFFER_LIST nbl = lists; nbl; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
        ++count;
    Log("send " + std::to_string(count) + " flags " + std::to_string(flags) + " irql " +
        std::to_string(KeGetCurrentIrql()) + " port " + std::to_string(port));
    // tail points at the link to fill next, which keeps the order of the lists and needs no
    // special case for the first one.
    PNET_BUFFER_LIST done = nullptr;
    PNET_BUFFER_LIST* tail = &done;
    for (PNET_BUFFER_LIST nbl = lists; nbl;)
    {
        // Read before the list is queued: once the lock is released another thread may complete
        // it, and it is then NDIS's again. Cutting the link lets each list be completed alone.
        PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
        NdisAcquireSpinLock(&m->lock);
        for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb; nb = NET_BUFFER_NEXT_NB(nb))
            m->sentBytes.push_back(BytesOf(nb));
        bool queue = !b.completeSendsAtOnce && !m->paused;
        if (queue)
            m->queuedSends.push_back(nbl);
        NdisReleaseSpinLock(&m->lock);
        if (!queue)
        {
            NET_BUFFER_LIST_STATUS(nbl) = m->paused ? NDIS_STATUS_PAUSED : b.sendStatus;
            *tail = nbl;
            tail = &NET_BUFFER_LIST_NEXT_NBL(nbl);
        }
        nbl = next;
    }
    // One call completes the lists that were not queued, with the lock released. The dispatch flag
    // is carried over from the send, since this runs at the IRQL NDIS called with.
    if (done)
        NdisMSendNetBufferListsComplete(m->handle, done,
                                        NDIS_TEST_SEND_AT_DISPATCH_LEVEL(flags) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}

// Puts the lists back for IndicateReceive to use again. returns counts calls and returnedLists
// counts lists: a chain of three and then a single one give 2 and 4.
void ReturnNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST lists, ULONG flags)
{
    Miniport* m = M(context);
    NdisAcquireSpinLock(&m->lock);
    ++m->returns;
    // Acquiring the lock raised the IRQL and saved the caller's in OldIrql, so this is the level
    // NDIS called at and not DISPATCH_LEVEL.
    m->lastReturnIrql = m->lock.OldIrql;
    m->lastReturnFlags = flags;
    for (PNET_BUFFER_LIST nbl = lists; nbl;)
    {
        PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
        m->freeReceives.push_back(nbl);
        ++m->returnedLists;
        nbl = next;
    }
    NdisReleaseSpinLock(&m->lock);
}

// Completes the queued sends carrying this cancel ID as aborted, in queue order. Sends with
// another ID stay queued.
void CancelSend(NDIS_HANDLE context, PVOID cancelId)
{
    Miniport* m = M(context);
    Log("cancel send " + std::to_string((ULONG_PTR)cancelId));
    PNET_BUFFER_LIST done = nullptr;
    PNET_BUFFER_LIST* tail = &done;
    NdisAcquireSpinLock(&m->lock);
    for (auto it = m->queuedSends.begin(); it != m->queuedSends.end();)
        if (NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(*it) == cancelId)
        {
            NET_BUFFER_LIST_STATUS(*it) = NDIS_STATUS_SEND_ABORTED;
            *tail = *it;
            // The address lies in the list and not in the vector, so it stays valid across the
            // erase that follows.
            tail = &NET_BUFFER_LIST_NEXT_NBL(*it);
            it = m->queuedSends.erase(it);
        }
        else
            ++it;
    NdisReleaseSpinLock(&m->lock);
    if (done)
        NdisMSendNetBufferListsComplete(m->handle, done, 0);
}

BOOLEAN CheckForHang(NDIS_HANDLE context)
{
    Miniport* m = M(context);
    // The division drops the remainder, so a call 2.9 seconds after boot is logged at 2.
    Log("check for hang irql " + std::to_string(KeGetCurrentIrql()) + " at " +
        std::to_string(sim::clock::SinceBoot() / sim::clock::kSecond));
    return World::Get().TakeHungOnce(m->service) ? TRUE : FALSE;
}

NDIS_STATUS Reset(NDIS_HANDLE context, PBOOLEAN addressingReset)
{
    Miniport* m = M(context);
    Log("reset");
    *addressingReset = FALSE;
    // FALSE in addressingReset tells NDIS that it need not restore the addressing settings. With
    // pendReset, NDIS goes on waiting for a reset completion.
    return BehaviourOf(m->service).pendReset ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
}

void DevicePnPEventNotify(NDIS_HANDLE context, PNET_DEVICE_PNP_EVENT event)
{
    UNREFERENCED_PARAMETER(context);
    std::string what = "pnp event " + std::to_string(event->DevicePnPEvent);
    // The buffer is read as a ULONG only for the power profile event, and only when it is long
    // enough to hold one.
    if (event->DevicePnPEvent == NdisDevicePnPEventPowerProfileChanged && event->InformationBufferLength >= sizeof(ULONG))
        what += " profile " + std::to_string(*static_cast<ULONG*>(event->InformationBuffer));
    Log(what);
}

void ShutdownEx(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION action) { Log("shutdown " + std::to_string(action)); }

// NDIS calls this from within NdisMRegisterMiniportDriver, so the record's handle is still null
// here. A missing context fails the registration.
NDIS_STATUS SetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext)
{
    UNREFERENCED_PARAMETER(driverHandle);
    auto* driver = static_cast<DriverRecord*>(driverContext);
    Log("set options");
    return driver ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

void Unload(PDRIVER_OBJECT driverObject)
{
    DriverRecord* driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_driversLock);
        auto it = g_drivers.find(driverObject);
        if (it != g_drivers.end())
        {
            driver = it->second;
            g_drivers.erase(it);
        }
    }
    Log("unload");
    if (driver)
    {
        // The record is NDIS's driver context, so it is deleted only after the driver is
        // deregistered.
        NdisMDeregisterMiniportDriver(driver->handle);
        delete driver;
    }
}

NTSTATUS PowerHook(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The power state is a union, so reading SystemState also gives the number of a device state.
    Log(std::string("power hook ") + sim::pnp::MinorName(IRP_MJ_POWER, stack->MinorFunction) +
        (stack->Parameters.Power.Type == SystemPowerState ? " system " : " device ") +
        std::to_string(stack->Parameters.Power.State.SystemState));
    PDRIVER_DISPATCH saved = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_driversLock);
        auto it = g_drivers.find(device->DriverObject);
        if (it != g_drivers.end())
            saved = it->second->savedPower;
    }
    return saved(device, irp);
}

} // namespace

// Names the service, fills in the characteristics, registers with NDIS and then records the
// driver. A failed registration leaves no entry in g_drivers, and the record is deleted here
// because a driver whose entry fails is not unloaded through its Unload routine.
NTSTATUS TestMiniportEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    // Length counts bytes, hence the division. The service is the part after the last backslash,
    // "ndis620" for a path ending in \Services\ndis620; without a backslash, npos + 1 wraps to 0
    // and the whole path is used.
    std::u16string path(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    std::u16string service = path.substr(path.rfind(u'\\') + 1);
    Behaviour b = BehaviourOf(service);

    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars{};
    bool v620 = b.ndisMinor >= 20;
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
                    (UCHAR)(v620 ? NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2
                                 : NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1),
                    (USHORT)(v620 ? NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2
                                  : NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1)};
    chars.MajorNdisVersion = 6;
    chars.MinorNdisVersion = b.ndisMinor;
    chars.MajorDriverVersion = 1;
    chars.Flags = NDIS_WDM_DRIVER;
    chars.SetOptionsHandler = SetOptions;
    chars.InitializeHandlerEx = Initialize;
    chars.HaltHandlerEx = Halt;
    chars.UnloadHandler = Unload;
    chars.PauseHandler = Pause;
    chars.RestartHandler = Restart;
    chars.OidRequestHandler = OidRequest;
    chars.SendNetBufferListsHandler = SendNetBufferLists;
    chars.ReturnNetBufferListsHandler = ReturnNetBufferLists;
    chars.CancelSendHandler = CancelSend;
    chars.CheckForHangHandlerEx = b.checkForHang ? CheckForHang : nullptr;
    chars.ResetHandlerEx = Reset;
    chars.DevicePnPEventNotifyHandler = DevicePnPEventNotify;
    chars.ShutdownHandlerEx = ShutdownEx;
    chars.CancelOidRequestHandler = CancelOidRequest;
    // The direct OID handlers belong to the revision 2 part of the structure, so they are set only
    // when the header announces it.
    if (v620)
    {
        chars.DirectOidRequestHandler = DirectOidRequest;
        chars.CancelDirectOidRequestHandler = CancelDirectOidRequest;
    }
    // Runs last, so a test can change or clear what was filled in above.
    if (b.characteristics)
        b.characteristics(chars);

    auto* driver = new DriverRecord{service};
    NDIS_HANDLE handle = nullptr;
    NDIS_STATUS status = NdisMRegisterMiniportDriver(driverObject, registryPath, driver, &chars, &handle);
    World::Get().SetRegistered(service, status, handle);
    Log("register " + Hex(status));
    if (status != NDIS_STATUS_SUCCESS)
    {
        delete driver;
        return status;
    }
    driver->handle = handle;
    // Has to follow the registration, in which NDIS fills the dispatch table. A hook set earlier
    // would be overwritten, and the saved pointer would not be NDIS's routine.
    if (b.hookPower)
    {
        driver->savedPower = driverObject->MajorFunction[IRP_MJ_POWER];
        driverObject->MajorFunction[IRP_MJ_POWER] = PowerHook;
    }
    std::lock_guard<std::mutex> guard(g_driversLock);
    g_drivers[driverObject] = driver;
    return STATUS_SUCCESS;
}

// Returns null while the adapter has no context, and also when the context does not carry the mark
// that Initialize sets.
Miniport* MiniportOf(sim::ndis::Adapter* adapter)
{
    auto* m = static_cast<Miniport*>(sim::ndis::Info(adapter).miniportContext);
    return m && m->magic == kMiniportMagic ? m : nullptr;
}

namespace {

// The calling thread acts for the miniport: its driver's scope, and DISPATCH_LEVEL when asked.
class AsMiniport {
public:
    AsMiniport(Miniport* m, bool atDispatch) : scope_(m->fdo->DriverObject), raised_(atDispatch)
    {
        if (raised_)
            KeRaiseIrql(DISPATCH_LEVEL, &old_);
    }
    // The body runs before the members are destroyed, so the IRQL is lowered while the driver
    // scope still holds, the reverse of the constructor.
    ~AsMiniport()
    {
        if (raised_)
            KeLowerIrql(old_);
    }

private:
    sim::verifier::DriverScope scope_;
    bool raised_;
    KIRQL old_ = PASSIVE_LEVEL;
};

} // namespace

// Fills one free receive record for each packet and indicates them as a single chain. The lists
// then stay with NDIS until ReturnNetBufferLists, except when the flags forbid keeping them. If
// the records run out the test fails, but the packets that got one are still indicated.
std::vector<PNET_BUFFER_LIST> IndicateReceive(Miniport* m, const std::vector<std::vector<UCHAR>>& packets,
                                              ULONG flags, bool atDispatch)
{
    AsMiniport as(m, atDispatch);
    std::vector<PNET_BUFFER_LIST> lists;
    NdisAcquireSpinLock(&m->lock);
    for (size_t i = 0; i < packets.size() && !m->freeReceives.empty(); ++i)
    {
        lists.push_back(m->freeReceives.back());
        m->freeReceives.pop_back();
    }
    NdisReleaseSpinLock(&m->lock);
    EXPECT_EQ(lists.size(), packets.size()) << "the test miniport ran out of receive records";
    for (size_t i = 0; i < lists.size(); ++i)
    {
        PNET_BUFFER_LIST nbl = lists[i];
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        // A packet longer than the buffer is cut to kReceiveBytes.
        ULONG length = (ULONG)std::min<size_t>(packets[i].size(), kReceiveBytes);
        memcpy(nbl->MiniportReserved[0], packets[i].data(), length);
        // The record is reused, so the MDL length, data length, offsets and current MDL are all
        // set again; values from the previous packet would describe the wrong data.
        NdisAdjustMdlLength(NET_BUFFER_FIRST_MDL(nb), length);
        NET_BUFFER_DATA_LENGTH(nb) = length;
        NET_BUFFER_DATA_OFFSET(nb) = 0;
        NET_BUFFER_CURRENT_MDL(nb) = NET_BUFFER_FIRST_MDL(nb);
        NET_BUFFER_CURRENT_MDL_OFFSET(nb) = 0;
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
        nbl->SourceHandle = m->handle;
        NET_BUFFER_LIST_NEXT_NBL(nbl) = i + 1 < lists.size() ? lists[i + 1] : nullptr;
    }
    if (lists.empty())
        return lists;
    ULONG receiveFlags = flags | (atDispatch ? NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL : 0);
    NdisMIndicateReceiveNetBufferLists(m->handle, lists[0], NDIS_DEFAULT_PORT_NUMBER, (ULONG)lists.size(), receiveFlags);
    // With such flags NDIS gives the lists back when the call returns and does not call
    // ReturnNetBufferLists, so they are put back here. The returned pointers then refer to records
    // that may be reused.
    if (NDIS_TEST_RECEIVE_CANNOT_PEND(receiveFlags))
    {
        NdisAcquireSpinLock(&m->lock);
        for (PNET_BUFFER_LIST nbl : lists)
            m->freeReceives.push_back(nbl);
        NdisReleaseSpinLock(&m->lock);
    }
    return lists;
}

// Swaps the whole queue out under the lock, then completes it as one chain in queue order, all
// with the same status. Returns the number completed; an empty queue gives 0 without a call to
// NDIS.
size_t CompleteSends(Miniport* m, NDIS_STATUS status, bool atDispatch)
{
    AsMiniport as(m, atDispatch);
    NdisAcquireSpinLock(&m->lock);
    std::vector<PNET_BUFFER_LIST> lists;
    lists.swap(m->queuedSends);
    NdisReleaseSpinLock(&m->lock);
    for (size_t i = 0; i < lists.size(); ++i)
    {
        NET_BUFFER_LIST_STATUS(lists[i]) = status;
        NET_BUFFER_LIST_NEXT_NBL(lists[i]) = i + 1 < lists.size() ? lists[i + 1] : nullptr;
    }
    if (!lists.empty())
        NdisMSendNetBufferListsComplete(m->handle, lists[0], atDispatch ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
    return lists.size();
}

size_t QueuedSends(Miniport* m)
{
    NdisAcquireSpinLock(&m->lock);
    size_t count = m->queuedSends.size();
    NdisReleaseSpinLock(&m->lock);
    return count;
}

// Completes the oldest pending request. Query data is copied only on success, and it is cut to the
// buffer: 8 bytes for a buffer of 4 writes 4, and the status stays as given.
void CompletePendingOid(Miniport* m, NDIS_STATUS status, const std::vector<UCHAR>& data)
{
    AsMiniport as(m, false);
    NdisAcquireSpinLock(&m->lock);
    PNDIS_OID_REQUEST request = nullptr;
    if (!m->pendingOids.empty())
    {
        request = m->pendingOids.front();
        m->pendingOids.erase(m->pendingOids.begin());
    }
    NdisReleaseSpinLock(&m->lock);
    // The lock is released by now, which matters because a failed ASSERT returns from the function
    // at once.
    ASSERT_NE(request, nullptr) << "no OID is pending at the test miniport";
    if (request->RequestType != NdisRequestSetInformation && status == NDIS_STATUS_SUCCESS)
    {
        auto& query = request->DATA.QUERY_INFORMATION;
        size_t n = std::min<size_t>(data.size(), query.InformationBufferLength);
        if (n)
            memcpy(query.InformationBuffer, data.data(), n);
        query.BytesWritten = (UINT)n;
    }
    // Noted before the completion, since the request goes back to NDIS with the call below.
    // Afterwards the pointer can be compared, but should not be read through.
    m->lastCompleted = request;
    NdisMOidRequestComplete(m->handle, request, status);
}

size_t PendingOids(Miniport* m)
{
    NdisAcquireSpinLock(&m->lock);
    size_t count = m->pendingOids.size();
    NdisReleaseSpinLock(&m->lock);
    return count;
}

// Sends the answer to a request that OidRequest left for an indication. The index allows any
// order, but removal shifts the rest down: with two due, answering 0 makes the other one the new
// 0.
void IndicateAnswer(Miniport* m, size_t index, NDIS_STATUS code, const std::vector<UCHAR>& data)
{
    AsMiniport as(m, false);
    NdisAcquireSpinLock(&m->lock);
    bool known = index < m->indicationDue.size();
    DueAnswer due{};
    if (known)
    {
        due = m->indicationDue[index];
        m->indicationDue.erase(m->indicationDue.begin() + index);
    }
    NdisReleaseSpinLock(&m->lock);
    ASSERT_TRUE(known) << "no answer " << index << " is due";
    NDIS_STATUS_INDICATION indication{};
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                         NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.SourceHandle = m->handle;
    indication.StatusCode = code;
    // The ID and the handle taken from the request tie this indication to the OID that waits for
    // it.
    indication.RequestId = due.requestId;
    indication.DestinationHandle = due.requestHandle;
    indication.StatusBuffer = data.empty() ? nullptr : const_cast<UCHAR*>(data.data());
    indication.StatusBufferSize = (ULONG)data.size();
    NdisMIndicateStatusEx(m->handle, &indication);
}

size_t AnswersDue(Miniport* m)
{
    NdisAcquireSpinLock(&m->lock);
    size_t count = m->indicationDue.size();
    NdisReleaseSpinLock(&m->lock);
    return count;
}

// Leaves the request ID and destination handle zero, so NDIS takes this as an unsolicited status
// and not as the answer to an OID.
void IndicateStatus(Miniport* m, NDIS_STATUS code, const std::vector<UCHAR>& data, bool atDispatch)
{
    AsMiniport as(m, atDispatch);
    NDIS_STATUS_INDICATION indication{};
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                         NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.SourceHandle = m->handle;
    indication.StatusCode = code;
    indication.StatusBuffer = data.empty() ? nullptr : const_cast<UCHAR*>(data.data());
    indication.StatusBufferSize = (ULONG)data.size();
    NdisMIndicateStatusEx(m->handle, &indication);
}

// Sends the link state as raw bytes through IndicateStatus, with the same speed for both
// directions.
void IndicateLink(Miniport* m, NDIS_MEDIA_CONNECT_STATE state, ULONG64 speed)
{
    NDIS_LINK_STATE link{};
    link.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1, NDIS_SIZEOF_LINK_STATE_REVISION_1};
    link.MediaConnectState = state;
    link.MediaDuplexState = MediaDuplexStateFull;
    link.XmitLinkSpeed = link.RcvLinkSpeed = speed;
    link.PauseFunctions = NdisPauseFunctionsUnsupported;
    std::vector<UCHAR> bytes(sizeof link);
    memcpy(bytes.data(), &link, sizeof link);
    IndicateStatus(m, NDIS_STATUS_LINK_STATE, bytes);
}

// Ends a pause that Pause left pending because of pendPause.
void CompletePause(Miniport* m)
{
    AsMiniport as(m, false);
    NdisMPauseComplete(m->handle);
}

// The service name links the device to its behaviour: TestMiniportEntry reads the same name from
// the registry path and looks the behaviour up by it.
sim::pnp::DeviceDescription NetDevice(const std::u16string& service, const std::u16string& id,
                                      std::vector<sim::registry::Value> driverKey)
{
    sim::pnp::DeviceDescription description;
    description.deviceId = id;
    description.deviceDescription = u"Test network adapter";
    sim::pnp::DriverInstall install;
    install.service = service;
    install.classGuid = kNetClass;
    install.className = u"Net";
    install.manufacturer = u"Test maker";
    install.driverKeyValues = std::move(driverKey);
    description.install = install;
    return description;
}

} // namespace ndistest

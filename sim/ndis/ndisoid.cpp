// OID requests and status indications. NDIS hands a miniport one request at a time (direct
// requests aside) and queues the rest; a request is answered by the handler's return value or,
// when that was NDIS_STATUS_PENDING, by exactly one NdisMOidRequestComplete. Status indications
// are recorded in order with a copy of their buffers; NDIS_STATUS_LINK_STATE updates the link.
#include <algorithm>

#include "sim/kernel/kernel.h"
#include "sim/ndis/ndis_internal.h"

namespace sim::ndis {

using verifier::Report;

namespace {

// The handle the seat's requests carry as RequestHandle; an indication that answers one names it
// as its DestinationHandle.
char g_seatBinding;

// States in which the miniport is initialised and may be handed a request. Pausing and Restarting
// count too, so requests keep flowing through those transitions. Issue refuses a request outside
// this set and DeliverQueuedOids leaves the queue alone.
bool Deliverable(AdapterState state)
{
    return state == AdapterState::Paused || state == AdapterState::Running || state == AdapterState::Pausing ||
           state == AdapterState::Restarting;
}

// States in which no miniport is left to ask. Issue answers these quietly with
// NDIS_STATUS_ADAPTER_REMOVED, whereas a state in neither set means the request came too early and
// is reported.
bool Gone(AdapterState state)
{
    return state == AdapterState::Halting || state == AdapterState::Halted || state == AdapterState::Failed ||
           state == AdapterState::Removed;
}

// Every status indication the adapter has recorded, kept or let go. Adapter lock held.
ULONG64 IndicationCountLocked(const Adapter* adapter)
{
    // The sum never falls, because Record drops an old entry and counts it as forgotten under the
    // same lock. With 3 forgotten and 5 kept it is 8, and the next indication gets sequence 9.
    return adapter->indicationsForgotten + adapter->indications.size();
}

// Builds the record and a single pool block holding the NDIS_OID_REQUEST with its information
// buffer right behind it, so Finish has one pointer to free. Nothing reaches the miniport until
// Issue is called with the record.
std::shared_ptr<OidRecord> MakeRecord(Adapter* adapter, const OidRequest& request, bool internal)
{
    auto record = std::make_shared<OidRecord>();
    record->adapter = adapter;
    record->type = request.type;
    record->oid = request.oid;
    record->direct = request.direct;
    record->internal = internal;
    // A notification event stays signalled, so every WaitOid on the same ticket returns, including
    // one made after the request has finished.
    KeInitializeEvent(&record->done, NotificationEvent, FALSE);
    // An explicit bufferLength wins over the input size. Input of 4 bytes with bufferLength 16
    // gives a 16-byte buffer whose last 12 bytes are zero; with bufferLength 0 the buffer is 4
    // bytes; input of 8 with bufferLength 4 is cut to 4.
    ULONG length = request.bufferLength ? request.bufferLength : (ULONG)request.input.size();
    {
        // The global lock covers only the counter and is dropped before IndicationCount takes the
        // adapter lock, so the two are not nested here.
        std::lock_guard<std::mutex> guard(G().lock);
        record->result.requestId = (PVOID)(ULONG_PTR)G().nextRequestId++;
    }
    // Sampled before the request can reach the miniport, so WaitForAnswer skips older indications
    // yet still sees one raised from inside the handler.
    record->indicationsBefore = IndicationCount(adapter);
    record->result.requestHandle = &g_seatBinding;

    PUCHAR block;
    {
        KernelScope scope;
        block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NDIS_OID_REQUEST) + length, kOidTag));
    }
    if (!block)
    {
        // With no block there is nothing to deliver, so the record is finished on the spot. Issue
        // sees Done and returns, and WaitOid finds the event already set. No lock is needed
        // because nobody else holds the record yet.
        record->phase = OidRecord::Phase::Done;
        record->result.completed = true;
        record->result.status = NDIS_STATUS_RESOURCES;
        KeSetEvent(&record->done, IO_NO_INCREMENT, FALSE);
        return record;
    }
    // Zeroed so that byte counts the miniport leaves alone read back as 0 in Finish, and so that
    // the buffer beyond the input holds no stale pool contents.
    memset(block, 0, sizeof(NDIS_OID_REQUEST) + length);
    auto* oid = reinterpret_cast<PNDIS_OID_REQUEST>(block);
    record->request = oid;
    // A zero length gives a null buffer, so the miniport sees NULL with length 0 and not a pointer
    // to the end of the block.
    record->buffer = length ? block + sizeof(NDIS_OID_REQUEST) : nullptr;
    record->bufferLength = length;
    if (!request.input.empty())
        memcpy(record->buffer, request.input.data(), std::min<size_t>(request.input.size(), length));

    oid->Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    oid->RequestType = request.type;
    oid->PortNumber = request.port;
    oid->RequestId = record->result.requestId;
    oid->RequestHandle = record->result.requestHandle;
    oid->SupportedRevision = NDIS_OID_REQUEST_REVISION_1;
    // The union member filled here has to be the one Finish reads for the same type; both switches
    // treat every type other than set and method as a query.
    switch (request.type)
    {
    case NdisRequestSetInformation:
        oid->DATA.SET_INFORMATION.Oid = request.oid;
        oid->DATA.SET_INFORMATION.InformationBuffer = record->buffer;
        oid->DATA.SET_INFORMATION.InformationBufferLength = length;
        break;
    case NdisRequestMethod:
        oid->DATA.METHOD_INFORMATION.Oid = request.oid;
        oid->DATA.METHOD_INFORMATION.InformationBuffer = record->buffer;
        // A method request shares one buffer for input and output. With 4 bytes of input and a
        // 16-byte buffer, InputBufferLength is 4 and OutputBufferLength is 16.
        oid->DATA.METHOD_INFORMATION.InputBufferLength = (ULONG)std::min<size_t>(request.input.size(), length);
        oid->DATA.METHOD_INFORMATION.OutputBufferLength = length;
        oid->DATA.METHOD_INFORMATION.MethodId = request.methodId;
        break;
    default:
        oid->DATA.QUERY_INFORMATION.Oid = request.oid;
        oid->DATA.QUERY_INFORMATION.InformationBuffer = record->buffer;
        oid->DATA.QUERY_INFORMATION.InformationBufferLength = length;
        break;
    }
    return record;
}

// Copies a query's answer; false when the miniport claims more bytes than the buffer holds.
bool AppendAnswer(OidRecord* record, ULONG written)
{
    // The count comes from the miniport, so it is clamped before the copy to keep the read inside
    // the block. A claim of 20 bytes for a 16-byte buffer copies 16 and returns false, which
    // Finish turns into a report.
    bool fits = written <= record->bufferLength;
    if (!fits)
        written = record->bufferLength;
    record->result.data.assign(record->buffer, record->buffer + written);
    return fits;
}

// The request is over: its results are copied, its block freed, its waiters woken, and the next
// queued request goes to the miniport.
void Finish(const std::shared_ptr<OidRecord>& record, NDIS_STATUS status, bool synchronous)
{
    Adapter* adapter = record->adapter;
    bool deliverNext = false;
    bool overflow = false;
    PNDIS_OID_REQUEST block = nullptr;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Completion, cancellation and AbandonOids can all arrive here for one record. The phase
        // is tested and set to Done under one hold of the lock, so the first caller's result
        // stands and the block is freed once.
        if (record->phase == OidRecord::Phase::Done)
            return;
        OidResult& result = record->result;
        // The byte counts live in the request block, so they must be copied out before it is
        // freed. They are taken whatever the status, since a failed request may still say through
        // BytesNeeded how much room it wanted.
        if (PNDIS_OID_REQUEST oid = record->request)
        {
            switch (record->type)
            {
            case NdisRequestSetInformation:
                result.bytesRead = oid->DATA.SET_INFORMATION.BytesRead;
                result.bytesNeeded = oid->DATA.SET_INFORMATION.BytesNeeded;
                break;
            case NdisRequestMethod:
                result.bytesWritten = oid->DATA.METHOD_INFORMATION.BytesWritten;
                result.bytesRead = oid->DATA.METHOD_INFORMATION.BytesRead;
                result.bytesNeeded = oid->DATA.METHOD_INFORMATION.BytesNeeded;
                break;
            default:
                result.bytesWritten = oid->DATA.QUERY_INFORMATION.BytesWritten;
                result.bytesNeeded = oid->DATA.QUERY_INFORMATION.BytesNeeded;
                break;
            }
        }
        result.status = status;
        result.completed = true;
        result.synchronous = synchronous;
        // Read before the phase is overwritten. A request finished straight from the queue never
        // reached the miniport, so its buffer holds no answer to copy.
        bool answered = record->phase == OidRecord::Phase::AtMiniport;
        record->phase = OidRecord::Phase::Done;
        // Only the request that occupies the serialised slot frees it. Finishing a direct,
        // bypassing or still queued request must not let another one through.
        if (adapter->oidAtMiniport == record)
        {
            adapter->oidAtMiniport.reset();
            deliverNext = !adapter->oidQueue.empty();
        }
        // A record is on at most one of these lists; erasing from a list that does not hold it
        // changes nothing.
        for (auto* list : {&adapter->directAtMiniport, &adapter->bypassAtMiniport})
            list->erase(std::remove(list->begin(), list->end(), record), list->end());
        // The block is detached under the lock and freed after it, so FindAtMiniport can no longer
        // match its address by the time the pool may hand it out again.
        block = record->request;
        record->request = nullptr;
        // Data is copied only for a successful query or method the miniport has seen.
        // NDIS_STATUS_INDICATION_REQUIRED therefore yields no data here; that answer comes as an
        // indication.
        if (answered && block && record->type != NdisRequestSetInformation && status == NDIS_STATUS_SUCCESS)
            overflow = !AppendAnswer(record.get(), result.bytesWritten);
        record->buffer = nullptr;
        // Signalled once the result is complete. A waiter that wakes early still blocks in Peek on
        // the adapter lock, so it cannot read a half-filled result.
        KeSetEvent(&record->done, IO_NO_INCREMENT, FALSE);
        NotifyLocked(adapter);
    }
    if (overflow)
        Report(Rule::ContractViolation, adapter, "%s wrote %u bytes of OID 0x%08X into a %u-byte buffer",
               Describe(adapter).c_str(), record->result.bytesWritten, (unsigned)record->oid, record->bufferLength);
    if (block)
    {
        KernelScope scope;
        ExFreePoolWithTag(block, kOidTag);
    }
    // Goes through PostWork and not a direct call, because Finish may be running inside the
    // miniport's own handler or completion call.
    if (deliverNext)
        PostWork([adapter] { DeliverQueuedOids(adapter); });
}

// Hands one request to the miniport's handler and takes a synchronous answer.
void Deliver(const std::shared_ptr<OidRecord>& record)
{
    // The caller must already have put the record in the slot or on one of the lists, since the
    // miniport may complete it before the handler returns and FindAtMiniport looks only there.
    Adapter* adapter = record->adapter;
    const char* other = nullptr;
    NDIS_OID otherOid = 0;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Set before the handler runs: a completion made from inside it reaches Finish, which
        // copies data only for a record in this phase.
        record->phase = OidRecord::Phase::AtMiniport;
        record->inHandler = true;
        // Direct requests may overlap with anything, so only serialised ones are checked. The
        // record itself is already in the slot or on the bypass list and has to be left out of the
        // comparison.
        if (!record->direct)
        {
            if (adapter->oidAtMiniport && adapter->oidAtMiniport != record)
            {
                other = "request";
                otherOid = adapter->oidAtMiniport->oid;
            }
            for (const auto& bypass : adapter->bypassAtMiniport)
                if (bypass != record)
                {
                    // If several requests overlap, the last bypassing one found is the one named
                    // in the report.
                    other = "request";
                    otherOid = bypass->oid;
                }
        }
    }
    // The overlap is reported, but the request is still handed over so that the miniport's
    // reaction can be observed.
    if (other)
        Report(Rule::ContractViolation, adapter,
               "OID 0x%08X handed to %s while OID 0x%08X is still outstanding there: NDIS passes one request at a time",
               (unsigned)record->oid, Describe(adapter).c_str(), (unsigned)otherOid);
    // Fetched before the call, because a completion made inside the handler frees the block and
    // clears record->request.
    PNDIS_OID_REQUEST request = record->request;
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& chars = adapter->driver->chars;
    // Called with the adapter lock released, so the handler can itself call
    // NdisMOidRequestComplete or NdisMIndicateStatusEx, both of which take that lock.
    NDIS_STATUS status = InMiniport(adapter, [&] {
        return record->direct ? chars.DirectOidRequestHandler(adapter->context, request)
                              : chars.OidRequestHandler(adapter->context, request);
    });
    bool completedByCall;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        record->inHandler = false;
        completedByCall = record->completedByCall;
    }
    // The record stays in its slot or list until NdisMOidRequestComplete, its direct counterpart
    // or AbandonOids finishes it. If the completion came before the handler returned, it is
    // finished already.
    if (status == NDIS_STATUS_PENDING)
        return;
    // The completion call has already finished the record, so the returned status is reported as a
    // second answer and dropped.
    if (completedByCall)
    {
        Report(Rule::ContractViolation, adapter,
               "%s answered OID 0x%08X with 0x%08X and also completed it with NdisMOidRequestComplete",
               Describe(adapter).c_str(), (unsigned)record->oid, (unsigned)status);
        return;
    }
    // Any status but pending is the final answer, failures and NDIS_STATUS_INDICATION_REQUIRED
    // included.
    Finish(record, status, true);
}

// Queues a request (or hands over a direct one) for an adapter that can take it.
void Issue(const std::shared_ptr<OidRecord>& record, bool bypassQueue)
{
    // MakeRecord returns a finished record when the pool allocation failed; there is no request
    // block to deliver.
    if (record->phase == OidRecord::Phase::Done)
        return;
    Adapter* adapter = record->adapter;
    AdapterState state = adapter->state;
    // Finish is used even though the miniport is not involved, so the waiter wakes and the block
    // is freed in the same way as for an answered request.
    if (Gone(state) || adapter->closing)
    {
        Finish(record, NDIS_STATUS_ADAPTER_REMOVED, false);
        return;
    }
    // Neither gone nor ready means the adapter has not finished initialising. That is the caller's
    // error, so it is reported as well as failed.
    if (!Deliverable(state))
    {
        Report(Rule::ContractViolation, adapter, "OID 0x%08X issued to %s before it finished initialising (%s)",
               (unsigned)record->oid, Describe(adapter).c_str(), StateName(state));
        Finish(record, NDIS_STATUS_ADAPTER_NOT_READY, false);
        return;
    }
    if (record->direct)
    {
        // A miniport that registered no direct handler gets no call; the request fails here and is
        // not rerouted to the serialised path.
        if (!adapter->driver->chars.DirectOidRequestHandler)
        {
            Finish(record, NDIS_STATUS_NOT_SUPPORTED, false);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(adapter->lock);
            // Listed before Deliver so that a completion made from within the handler finds the
            // record. The bypass list below follows the same order.
            adapter->directAtMiniport.push_back(record);
        }
        Deliver(record);
        return;
    }
    // Skips the wait for the serialised slot on purpose. If another serialised request is
    // outstanding, Deliver reports the overlap.
    if (bypassQueue)
    {
        {
            std::lock_guard<std::mutex> guard(adapter->lock);
            adapter->bypassAtMiniport.push_back(record);
        }
        Deliver(record);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Requests join at the back, so they reach the miniport in the order they were issued. If
        // the slot is taken or a reset is in progress, the call below returns and a later
        // DeliverQueuedOids picks this one up.
        adapter->oidQueue.push_back(record);
    }
    DeliverQueuedOids(adapter);
}

// The record a completion names, with the list it was found on.
std::shared_ptr<OidRecord> FindAtMiniport(Adapter* adapter, PNDIS_OID_REQUEST request, bool* direct)
{
    // The match is by address of the request block. Queued requests are not searched, so
    // completing one that has not been handed over counts as unknown.
    std::lock_guard<std::mutex> guard(adapter->lock);
    *direct = false;
    if (adapter->oidAtMiniport && adapter->oidAtMiniport->request == request)
        return adapter->oidAtMiniport;
    for (const auto& record : adapter->bypassAtMiniport)
        if (record->request == request)
            return record;
    for (const auto& record : adapter->directAtMiniport)
        if (record->request == request)
        {
            *direct = true;
            return record;
        }
    return nullptr;
}

// Common path of both completion routines. Only an unknown handle or request stops it; the other
// violations are reported and the request is finished all the same, so its waiter is not left
// hanging.
void CompleteFromMiniport(const char* routine, NDIS_HANDLE handle, PNDIS_OID_REQUEST request, NDIS_STATUS status,
                          bool directCall)
{
    Adapter* adapter = AdapterFromHandle(handle, routine);
    if (!adapter)
        return;
    bool direct = false;
    std::shared_ptr<OidRecord> record = FindAtMiniport(adapter, request, &direct);
    // The report uses only the pointer's value and does not read through it, because the block of
    // a finished request has been freed.
    if (!record)
    {
        Report(Rule::ContractViolation, request,
               "%s for request %p, which %s does not have pending: completed already, answered synchronously "
               "(NDIS_STATUS_INDICATION_REQUIRED included), or never issued",
               routine, (void*)request, Describe(adapter).c_str());
        return;
    }
    // FindAtMiniport searches all lists whichever routine was called, so a request completed
    // through the wrong routine is still found and finished.
    if (direct != directCall)
        Report(Rule::ContractViolation, request, "%s for OID 0x%08X of %s, a %s request", routine,
               (unsigned)record->oid, Describe(adapter).c_str(), direct ? "direct" : "serialised");
    if (status == NDIS_STATUS_PENDING)
        Report(Rule::ContractViolation, request, "%s for OID 0x%08X of %s with NDIS_STATUS_PENDING", routine,
               (unsigned)record->oid, Describe(adapter).c_str());
    AdapterState state = adapter->state;
    if (state == AdapterState::Halted || state == AdapterState::Removed)
        Report(Rule::ContractViolation, request, "%s for OID 0x%08X after %s was halted", routine,
               (unsigned)record->oid, Describe(adapter).c_str());
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Set before Finish, so that a Deliver whose handler has yet to return knows the request
        // was answered and does not treat the return value as the answer.
        record->completedByCall = true;
    }
    Finish(record, status, false);
}

// No requestId accepts any indication with the code. A requestId holding a null pointer is
// different: it matches only indications whose own id is null.
bool Matches(const StatusIndication& indication, NDIS_STATUS code, const std::optional<PVOID>& requestId)
{
    return indication.code == code && (!requestId || indication.requestId == *requestId);
}

// Numbers the indication, stores it, wakes waiters and then calls the handler. A link state must
// be stored before this call, since the notification here is what makes WaitForLinkState look
// again.
void Record(Adapter* adapter, StatusIndication indication)
{
    std::function<void(Adapter*, const StatusIndication&)> handler;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Computed before the entry is added, so the first indication has sequence 1 and the
        // number equals the total count once it is stored.
        indication.sequence = IndicationCountLocked(adapter) + 1;
        // The list is bounded: a full one loses its oldest entry. With 2 forgotten and N kept, the
        // new entry gets sequence N+3, leaving 3 forgotten and N kept.
        if (adapter->indications.size() == kKeptIndications)
        {
            adapter->indications.pop_front();
            ++adapter->indicationsForgotten;
        }
        adapter->indications.push_back(indication);
        // Copied under the lock and called outside it, so the handler may use functions such as
        // Indications that take the same lock. A handler replaced in the meantime can still get
        // this one call.
        handler = adapter->indicationHandler;
        NotifyLocked(adapter);
    }
    if (handler)
        handler(adapter, indication);
}

} // namespace

void DeliverQueuedOids(Adapter* adapter)
{
    // Goes on while the miniport answers synchronously, and stops at the first pending request
    // because that one keeps the slot. With A synchronous, B pending and C queued, A and B are
    // delivered and C waits for B's completion.
    for (;;)
    {
        std::shared_ptr<OidRecord> next;
        {
            std::lock_guard<std::mutex> guard(adapter->lock);
            // Checked again on every pass, because the handler just called may have run alongside
            // a reset, a close or a change of state.
            if (adapter->oidAtMiniport || adapter->oidQueue.empty() || adapter->closing || adapter->resetInProgress ||
                !Deliverable(adapter->state))
                return;
            // Removing the request and claiming the slot happen under one hold of the lock, so two
            // threads here cannot both hand over a request.
            next = adapter->oidQueue.front();
            adapter->oidQueue.pop_front();
            adapter->oidAtMiniport = next;
        }
        Deliver(next);
    }
}

// Fails the requests the miniport has not yet seen and leaves those it holds untouched.
void AbortQueuedOids(Adapter* adapter, NDIS_STATUS status)
{
    std::deque<std::shared_ptr<OidRecord>> queued;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        // The queue is emptied in one step and finished outside the lock, because Finish takes the
        // same non-recursive mutex.
        queued.swap(adapter->oidQueue);
    }
    for (const auto& record : queued)
        Finish(record, status, false);
}

void AbandonOids(Adapter* adapter, NDIS_STATUS status)
{
    // Copies, not moves: Finish takes each record off its own list and frees the slot. A later
    // completion by the miniport then finds no record and is reported.
    std::vector<std::shared_ptr<OidRecord>> left;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        if (adapter->oidAtMiniport)
            left.push_back(adapter->oidAtMiniport);
        left.insert(left.end(), adapter->directAtMiniport.begin(), adapter->directAtMiniport.end());
        left.insert(left.end(), adapter->bypassAtMiniport.begin(), adapter->bypassAtMiniport.end());
    }
    for (const auto& record : left)
        Finish(record, status, false);
    AbortQueuedOids(adapter, status);
}

// Counts what the miniport holds, serialised, bypassing and direct. Requests still in the queue
// are left out.
size_t OidsAtMiniport(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    return (adapter->oidAtMiniport ? 1 : 0) + adapter->directAtMiniport.size() + adapter->bypassAtMiniport.size();
}

// Sends a request of the simulator's own through the normal queue and blocks for it. The data
// fills the buffer for queries too, which is how a caller can pass a value in with a query. On a
// timeout the result has completed false.
OidResult InternalOid(Adapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid, const void* data, ULONG length,
                      LONGLONG timeout)
{
    OidRequest request;
    request.type = type;
    request.oid = oid;
    request.input.assign(static_cast<const UCHAR*>(data), static_cast<const UCHAR*>(data) + length);
    auto record = MakeRecord(adapter, request, true);
    Issue(record, false);
    return WaitOid(record, timeout);
}

OidResult InternalQuery(Adapter* adapter, NDIS_OID oid, ULONG length, LONGLONG timeout)
{
    OidRequest request;
    // Only the OID and length are filled in; the type stays at the default of OidRequest.
    request.oid = oid;
    request.bufferLength = length;
    auto record = MakeRecord(adapter, request, true);
    Issue(record, false);
    return WaitOid(record, timeout);
}

// ---- the seat's OID calls -----------------------------------------------------------------------

OidTicket StartOid(Adapter* adapter, const OidRequest& request)
{
    // The ticket is the shared record itself, so it remains valid after the adapter has dropped
    // the request. It may come back finished already if the miniport answered synchronously.
    auto record = MakeRecord(adapter, request, false);
    Issue(record, request.bypassQueue);
    return record;
}

OidResult Peek(const OidTicket& ticket)
{
    // Returns a copy taken under the lock, so it is consistent even while Finish runs. Check
    // completed before relying on the other fields.
    std::lock_guard<std::mutex> guard(ticket->adapter->lock);
    return ticket->result;
}

OidResult WaitOid(const OidTicket& ticket, LONGLONG timeout)
{
    LARGE_INTEGER interval;
    // A negative interval is relative for KeWaitForSingleObject, in units of 100 ns: a timeout of
    // 10,000,000 waits one second. A negative timeout becomes 0, which only polls. The wait status
    // is not used, since a timeout shows as completed being false.
    interval.QuadPart = -std::max<LONGLONG>(timeout, 0);
    KeWaitForSingleObject(&ticket->done, Executive, KernelMode, FALSE, timeout == kForever ? nullptr : &interval);
    return Peek(ticket);
}

// Needs no lock: the id is set once in MakeRecord, before the ticket is handed out.
PVOID RequestIdOf(const OidTicket& ticket) { return ticket->result.requestId; }

// Returns false only when the request had already finished. True means it was taken off the queue,
// or that the miniport was asked to cancel it and may still be working on it.
bool CancelOid(const OidTicket& ticket)
{
    Adapter* adapter = ticket->adapter;
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(adapter->lock);
        if (ticket->phase == OidRecord::Phase::Done)
            return false;
        // Taken off the queue under the lock, so DeliverQueuedOids cannot hand it over at the same
        // time.
        auto it = std::find(adapter->oidQueue.begin(), adapter->oidQueue.end(), ticket);
        if (it != adapter->oidQueue.end())
        {
            adapter->oidQueue.erase(it);
            queued = true;
        }
    }
    if (queued)
    {
        Finish(ticket, NDIS_STATUS_REQUEST_ABORTED, false);
        return true;
    }
    // The request has left the queue, so the miniport is told its RequestId and must still
    // complete it in the usual way. The call is made without the adapter lock, as that completion
    // may come from inside it.
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& chars = adapter->driver->chars;
    PVOID requestId = ticket->result.requestId;
    InMiniport(adapter, [&] {
        if (ticket->direct)
            chars.CancelDirectOidRequestHandler(adapter->context, requestId);
        else
            chars.CancelOidRequestHandler(adapter->context, requestId);
    });
    return true;
}

OidResult Oid(Adapter* adapter, const OidRequest& request, LONGLONG timeout)
{
    // After a timeout the request stays outstanding; the adapter's own reference keeps the record
    // alive until it is finished.
    return WaitOid(StartOid(adapter, request), timeout);
}

OidResult QueryOid(Adapter* adapter, NDIS_OID oid, ULONG bufferLength, LONGLONG timeout)
{
    OidRequest request;
    request.type = NdisRequestQueryInformation;
    request.oid = oid;
    request.bufferLength = bufferLength;
    return Oid(adapter, request, timeout);
}

OidResult SetOid(Adapter* adapter, NDIS_OID oid, const std::vector<UCHAR>& data, LONGLONG timeout)
{
    OidRequest request;
    request.type = NdisRequestSetInformation;
    request.oid = oid;
    // No buffer length is given, so the buffer is sized by the data.
    request.input = data;
    return Oid(adapter, request, timeout);
}

// ---- status indications -------------------------------------------------------------------------

std::vector<StatusIndication> Indications(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    // Returns only the entries still kept; older ones show up solely in IndicationCount.
    return {adapter->indications.begin(), adapter->indications.end()};
}

ULONG64 IndicationCount(Adapter* adapter)
{
    // Take this before triggering something and pass it to WaitForIndication as after, to ignore
    // whatever was recorded earlier.
    std::lock_guard<std::mutex> guard(adapter->lock);
    return IndicationCountLocked(adapter);
}

std::optional<StatusIndication> WaitForIndication(Adapter* adapter, NDIS_STATUS code, std::optional<PVOID> requestId,
                                                  LONGLONG timeout, ULONG64 after)
{
    std::optional<StatusIndication> found;
    WaitUntil(
        adapter,
        [&] {
            const ULONG64 forgotten = adapter->indicationsForgotten;
            // Turns a running count into an index into the kept list. With after 7 and 5
            // forgotten, it starts at index 2, which holds sequence 8; with after 3 it starts at
            // 0. Recomputed on every check, because entries may have been dropped from the front
            // meanwhile.
            for (size_t i = after > forgotten ? size_t(after - forgotten) : 0; i < adapter->indications.size(); ++i)
                if (Matches(adapter->indications[i], code, requestId))
                {
                    found = adapter->indications[i];
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::optional<StatusIndication> WaitForAnswer(const OidTicket& ticket, NDIS_STATUS code, LONGLONG timeout)
{
    // Both the id and the starting count come from the ticket, so an answer indicated before the
    // handler even returned is still found.
    return WaitForIndication(ticket->adapter, code, ticket->result.requestId, timeout, ticket->indicationsBefore);
}

WwanResult WwanOid(Adapter* adapter, const OidRequest& request, NDIS_STATUS indicationCode, LONGLONG timeout)
{
    // One timeout covers both stages: if it is 10 seconds and the request takes 3, the indication
    // has 7 left.
    LONGLONG deadline = clock::SinceBoot() + timeout;
    OidTicket ticket = StartOid(adapter, request);
    WwanResult result;
    result.oid = WaitOid(ticket, timeout);
    LONGLONG left = timeout == kForever ? kForever : std::max<LONGLONG>(deadline - clock::SinceBoot(), 0);
    // Any other outcome, a timeout included, leaves the indication empty, because no answer is to
    // be expected.
    if (result.oid.completed && result.oid.status == NDIS_STATUS_INDICATION_REQUIRED)
        result.indication = WaitForAnswer(ticket, indicationCode, left);
    return result;
}

void SetIndicationHandler(Adapter* adapter, std::function<void(Adapter*, const StatusIndication&)> handler)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    // An empty function turns the callback off. The handler runs on the thread that makes the
    // indication.
    adapter->indicationHandler = std::move(handler);
}

NDIS_LINK_STATE LinkState(Adapter* adapter)
{
    std::lock_guard<std::mutex> guard(adapter->lock);
    return adapter->link;
}

bool MediaConnected(Adapter* adapter) { return LinkState(adapter).MediaConnectState == MediaConnectStateConnected; }

bool WaitForLinkState(Adapter* adapter, NDIS_MEDIA_CONNECT_STATE state, LONGLONG timeout)
{
    // Tests the current state and not a change, so a link already in the wanted state satisfies
    // it.
    return WaitUntil(adapter, [&] { return adapter->link.MediaConnectState == state; }, timeout);
}

} // namespace sim::ndis

using namespace sim::ndis;
using sim::verifier::Report;

void NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status)
{
    // The last argument says which kind of request this routine is meant for; a mismatch is
    // reported.
    CompleteFromMiniport("NdisMOidRequestComplete", MiniportAdapterHandle, OidRequest, Status, false);
}

void NdisMDirectOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status)
{
    CompleteFromMiniport("NdisMDirectOidRequestComplete", MiniportAdapterHandle, OidRequest, Status, true);
}

void NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication)
{
    Adapter* adapter = AdapterFromHandle(MiniportAdapterHandle, "NdisMIndicateStatusEx");
    if (!adapter)
        return;
    if (!StatusIndication)
    {
        Report(Rule::ContractViolation, adapter, "NdisMIndicateStatusEx from %s without an indication",
               Describe(adapter).c_str());
        return;
    }
    // The header is checked before any other field is read, and a bad one drops the indication.
    // The later checks only report, and the indication is still recorded.
    const NDIS_STATUS_INDICATION& in = *StatusIndication;
    if (in.Header.Type != NDIS_OBJECT_TYPE_STATUS_INDICATION || in.Header.Revision < NDIS_STATUS_INDICATION_REVISION_1 ||
        in.Header.Size < NDIS_SIZEOF_STATUS_INDICATION_REVISION_1)
    {
        Report(Rule::ContractViolation, StatusIndication,
               "NdisMIndicateStatusEx from %s: header type 0x%02X revision %u size %u (0x98, 1, 0x70 expected)",
               Describe(adapter).c_str(), in.Header.Type, in.Header.Revision, in.Header.Size);
        return;
    }
    if (in.SourceHandle != MiniportAdapterHandle)
        Report(Rule::ContractViolation, StatusIndication,
               "NdisMIndicateStatusEx from %s: SourceHandle %p is not the miniport adapter handle", Describe(adapter).c_str(),
               in.SourceHandle);
    AdapterState state = adapter->state;
    if (state == AdapterState::Halted || state == AdapterState::Removed || state == AdapterState::Failed)
        Report(Rule::ContractViolation, StatusIndication, "status 0x%08X indicated by %s after it was halted (%s)",
               (unsigned)in.StatusCode, Describe(adapter).c_str(), StateName(state));

    // The qualified name is needed because the parameter StatusIndication hides the type.
    sim::ndis::StatusIndication indication;
    indication.code = in.StatusCode;
    indication.requestId = in.RequestId;
    indication.destinationHandle = in.DestinationHandle;
    indication.sourceHandle = in.SourceHandle;
    indication.port = in.PortNumber;
    // The bytes are copied because the miniport owns the buffer only has to keep it for the length
    // of the call. A size with a null pointer is reported and recorded with an empty buffer.
    if (in.StatusBuffer && in.StatusBufferSize)
    {
        auto* bytes = static_cast<const UCHAR*>(in.StatusBuffer);
        indication.buffer.assign(bytes, bytes + in.StatusBufferSize);
    }
    else if (in.StatusBufferSize)
        Report(Rule::ContractViolation, StatusIndication, "status 0x%08X from %s: %u bytes of a NULL buffer",
               (unsigned)in.StatusCode, Describe(adapter).c_str(), in.StatusBufferSize);
    indication.time = sim::clock::SinceBoot();
    indication.irql = KeGetCurrentIrql();

    if (in.StatusCode == NDIS_STATUS_LINK_STATE)
    {
        NDIS_LINK_STATE link{};
        // The size is checked before the copy and the embedded header after it. If either fails,
        // the adapter keeps its previous link state, though the indication is still recorded.
        bool valid = indication.buffer.size() >= NDIS_SIZEOF_LINK_STATE_REVISION_1;
        if (valid)
        {
            memcpy(&link, indication.buffer.data(), sizeof link);
            valid = link.Header.Type == NDIS_OBJECT_TYPE_DEFAULT && link.Header.Revision >= NDIS_LINK_STATE_REVISION_1 &&
                    link.Header.Size >= NDIS_SIZEOF_LINK_STATE_REVISION_1;
        }
        if (valid)
        {
            std::lock_guard<std::mutex> guard(adapter->lock);
            // Stored before Record, whose notification wakes link waiters and whose handler may
            // ask for the new state.
            adapter->link = link;
        }
        else
            Report(Rule::ContractViolation, StatusIndication,
                   "NDIS_STATUS_LINK_STATE from %s without a valid NDIS_LINK_STATE (%zu bytes)",
                   Describe(adapter).c_str(), indication.buffer.size());
    }
    Record(adapter, std::move(indication));
}

void NdisMIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,
                         UINT StatusBufferSize)
{
    Adapter* adapter = AdapterFromHandle(MiniportAdapterHandle, "NdisMIndicateStatus");
    if (!adapter)
        return;
    // The call is reported but still recorded, marked as legacy. It carries no request id, and
    // unlike NdisMIndicateStatusEx it does not touch the link state.
    Report(Rule::ContractViolation, adapter,
           "NdisMIndicateStatus (status 0x%08X) from the NDIS 6 miniport %s: NDIS 6 miniports use NdisMIndicateStatusEx",
           (unsigned)GeneralStatus, Describe(adapter).c_str());
    StatusIndication indication;
    indication.code = GeneralStatus;
    indication.sourceHandle = MiniportAdapterHandle;
    if (StatusBuffer && StatusBufferSize)
        indication.buffer.assign(static_cast<const UCHAR*>(StatusBuffer),
                                 static_cast<const UCHAR*>(StatusBuffer) + StatusBufferSize);
    indication.time = sim::clock::SinceBoot();
    indication.irql = KeGetCurrentIrql();
    indication.legacy = true;
    Record(adapter, std::move(indication));
}

void NdisMIndicateStatusComplete(NDIS_HANDLE MiniportAdapterHandle)
{
    Adapter* adapter = AdapterFromHandle(MiniportAdapterHandle, "NdisMIndicateStatusComplete");
    if (!adapter)
        return;
    // Reported only; nothing is recorded and no waiter is woken.
    Report(Rule::ContractViolation, adapter,
           "NdisMIndicateStatusComplete (an NDIS 5 call) from the NDIS 6 miniport %s", Describe(adapter).c_str());
}

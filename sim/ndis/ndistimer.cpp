// NDIS timers on the kernel's timers and DPCs: timer objects (allocated, periodic or one-shot)
// and the caller-allocated NDIS_TIMER. The timer function runs at DISPATCH_LEVEL on the DPC
// thread, in the scope of the driver that set the timer up. A cancel returns TRUE only when the
// function will not run for the cancelled expiry: the timer was still queued, or its DPC was
// queued and not yet running; a cancel racing a running function reports "not queued".
#include <unordered_map>

#include "sim/kernel/kernel.h"
#include "sim/ndis/ndis_internal.h"

namespace sim::ndis {

using verifier::Report;

namespace {

constexpr ULONG kTimerMagic = 0x4D54444E; // "NDTM"

struct TimerObject {
    ULONG magic;
    ULONG tag;
    KTIMER timer;
    KDPC dpc;
    PNDIS_TIMER_FUNCTION function;
    PVOID defaultContext;
    PVOID context;
};

void TimerObjectDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    auto* timer = static_cast<TimerObject*>(context);
    timer->function(dpc, timer->context, argument1, argument2);
}

TimerObject* TimerOf(NDIS_HANDLE handle, const char* routine)
{
    auto* timer = static_cast<TimerObject*>(handle);
    if (!timer || timer->magic != kTimerMagic)
    {
        Report(Rule::ContractViolation, handle, "%s: %p is not an NDIS timer object", routine, handle);
        return nullptr;
    }
    return timer;
}

BOOLEAN CancelTimerAndDpc(PKTIMER timer, PKDPC dpc)
{
    BOOLEAN queued = KeCancelTimer(timer);
    BOOLEAN dpcQueued = KeRemoveQueueDpc(dpc);
    return queued || dpcQueued;
}

// The caller-allocated timers: their function and context (an NDIS_TIMER has no room for them).
struct LegacyTimers {
    std::mutex lock;
    std::unordered_map<PNDIS_TIMER, std::pair<PNDIS_TIMER_FUNCTION, PVOID>> timers;
};
LegacyTimers& L()
{
    static LegacyTimers timers;
    return timers;
}

void LegacyTimerDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    auto* timer = static_cast<PNDIS_TIMER>(context);
    std::pair<PNDIS_TIMER_FUNCTION, PVOID> entry{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> guard(L().lock);
        auto it = L().timers.find(timer);
        if (it != L().timers.end())
            entry = it->second;
    }
    if (entry.first)
        entry.first(dpc, entry.second, argument1, argument2);
}

} // namespace

} // namespace sim::ndis

using namespace sim::ndis;
using sim::verifier::Report;

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE NdisHandle, PNDIS_TIMER_CHARACTERISTICS TimerCharacteristics,
                                    PNDIS_HANDLE pTimerObject)
{
    UNREFERENCED_PARAMETER(NdisHandle);
    if (pTimerObject)
        *pTimerObject = nullptr;
    const NDIS_TIMER_CHARACTERISTICS* chars = TimerCharacteristics;
    if (!chars || !pTimerObject || chars->Header.Type != NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS ||
        chars->Header.Revision < NDIS_TIMER_CHARACTERISTICS_REVISION_1 ||
        chars->Header.Size < NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 || !chars->TimerFunction)
        return NDIS_STATUS_INVALID_PARAMETER;
    NDIS_STATUS injected = TakeInjectedFailure(Call::AllocateTimerObject);
    if (injected != NDIS_STATUS_SUCCESS)
        return injected;
    ULONG tag = chars->AllocationTag ? chars->AllocationTag : kTimerTag;
    auto* timer = static_cast<TimerObject*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TimerObject), tag));
    if (!timer)
        return NDIS_STATUS_RESOURCES;
    memset(timer, 0, sizeof *timer);
    timer->magic = kTimerMagic;
    timer->tag = tag;
    timer->function = chars->TimerFunction;
    timer->defaultContext = chars->FunctionContext;
    timer->context = chars->FunctionContext;
    KeInitializeTimer(&timer->timer);
    KeInitializeDpc(&timer->dpc, TimerObjectDpc, timer);
    *pTimerObject = timer;
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN NdisSetTimerObject(NDIS_HANDLE TimerObject, LARGE_INTEGER DueTime, LONG MillisecondsPeriod, PVOID FunctionContext)
{
    auto* timer = TimerOf(TimerObject, "NdisSetTimerObject");
    if (!timer)
        return FALSE;
    timer->context = FunctionContext ? FunctionContext : timer->defaultContext;
    return KeSetTimerEx(&timer->timer, DueTime, MillisecondsPeriod, &timer->dpc);
}

BOOLEAN NdisCancelTimerObject(NDIS_HANDLE TimerObject)
{
    auto* timer = TimerOf(TimerObject, "NdisCancelTimerObject");
    if (!timer)
        return FALSE;
    return CancelTimerAndDpc(&timer->timer, &timer->dpc);
}

void NdisFreeTimerObject(NDIS_HANDLE TimerObject)
{
    auto* timer = TimerOf(TimerObject, "NdisFreeTimerObject");
    if (!timer)
        return;
    CancelTimerAndDpc(&timer->timer, &timer->dpc);
    // A function still running must finish before its timer's memory goes.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        KeFlushQueuedDpcs();
    timer->magic = 0;
    ExFreePoolWithTag(timer, timer->tag);
}

void NdisInitializeTimer(PNDIS_TIMER Timer, PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext)
{
    {
        std::lock_guard<std::mutex> guard(L().lock);
        L().timers[Timer] = {TimerFunction, FunctionContext};
    }
    KeInitializeTimer(&Timer->Timer);
    KeInitializeDpc(&Timer->Dpc, LegacyTimerDpc, Timer);
}

void NdisSetTimer(PNDIS_TIMER Timer, UINT MillisecondsToDelay)
{
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)MillisecondsToDelay * sim::clock::kMillisecond;
    KeSetTimer(&Timer->Timer, due, &Timer->Dpc);
}

void NdisSetPeriodicTimer(PNDIS_TIMER NdisTimer, UINT MillisecondsPeriod)
{
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)MillisecondsPeriod * sim::clock::kMillisecond;
    KeSetTimerEx(&NdisTimer->Timer, due, (LONG)MillisecondsPeriod, &NdisTimer->Dpc);
}

void NdisCancelTimer(PNDIS_TIMER Timer, PBOOLEAN TimerCancelled)
{
    *TimerCancelled = CancelTimerAndDpc(&Timer->Timer, &Timer->Dpc);
}

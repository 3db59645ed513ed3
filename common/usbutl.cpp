// Small utilities shared by the drivers.
#include "vtcommon.h"

// Sleeps RelativeTime on an event nothing sets. PASSIVE_LEVEL; no lock.
void USBUTL_Sleep(_Inout_ PKEVENT SleepEvent, _In_ LONGLONG RelativeTime)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = RelativeTime;
    // The event may have been created signalled: clear it so the wait runs its full time.
    KeClearEvent(SleepEvent);
    KeWaitForSingleObject(SleepEvent, Executive, KernelMode, FALSE, &timeout);
    KeClearEvent(SleepEvent);
}

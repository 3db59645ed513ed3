// Test helper shared by the adapter suites: a copy of state the control-message handlers keep,
// read from a test's thread while the pump runs.
#pragma once

#include "ndis/miniport/mpadapter.h"
#include "sim/kernel/kernel.h"

namespace sim::test {

// The copy is taken between two dispatched messages: it holds the pump's dispatch mark, so no
// handler runs meanwhile; the pump is kicked afterwards for what arrived in between.
template <class T> T Handled(MiniportAdapter* adapter, const T& field)
{
    while (InterlockedCompareExchange(&adapter->PumpDispatching, 1, 0) != 0)
    {
        LARGE_INTEGER step;
        step.QuadPart = -sim::clock::kMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    T value = field;
    InterlockedExchange(&adapter->PumpDispatching, 0);
    MPMAIN_KickPump(adapter);
    return value;
}

} // namespace sim::test

// Fixture of the worker and timer tests: adapters on the control plane's modem transport (real
// control round trips through the modem model), without an NDIS adapter handle, so status
// indications are not made and the tests look at the adapter's own state. Waits run on the
// machine's clock.
#pragma once

#include "../control/rpx_fixture.h"

#include <functional>

#include "ndis/miniport/mpadapter.h"
#include "sim/kernel/kernel.h"

namespace worktest
{

constexpr LONGLONG kMs = 10000; // 100 ns units

class WorkTest : public rpxtest::ChainTest
{
  protected:
    WorkTest() { g_Mp.Ndis6Available = FALSE; }
    ~WorkTest() override
    {
        for (MiniportAdapter* adapter : adapters_)
        {
            MPMAIN_StopWorkerThread(adapter);
        }
    }

    // An adapter whose transport device knows it; the worker (and with it the pump) started when
    // asked. Not marked initialised: the tick leaves the bring-up alone unless a test says so.
    MiniportAdapter* Make(bool startWorker = true)
    {
        rpxtest::AdapterSetup setup;
        setup.startPump = false;
        MiniportAdapter* adapter = MakeAdapter(setup);
        if (adapter == nullptr)
            return nullptr;
        TransportDeviceExtension* ext = UsbExtension(adapter->TransportDevice);
        ext->Adapter = adapter;
        // No dispatch thread: the data-path requests are only recorded in these events.
        KeInitializeEvent(&ext->DispatchDataOnEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&ext->DispatchDataOffEvent, NotificationEvent, FALSE);
        InterlockedExchange(&adapter->StateFlags, 0);
        if (startWorker)
        {
            EXPECT_EQ(MPMAIN_StartWorkerThread(adapter), STATUS_SUCCESS);
        }
        return adapter;
    }

    static LONGLONG Now() { return sim::clock::SinceBoot(); }

    static void Sleep(LONGLONG ms)
    {
        LARGE_INTEGER delay;
        delay.QuadPart = -ms * kMs;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }

    // Polls every millisecond of machine time until ready or timeoutMs passed.
    static bool WaitUntil(const std::function<bool()>& ready, LONGLONG timeoutMs = 5000)
    {
        LONGLONG end = Now() + timeoutMs * kMs;
        while (!ready())
        {
            if (Now() >= end)
                return false;
            Sleep(1);
        }
        return true;
    }

    static bool Signalled(PKEVENT event) { return KeReadStateEvent(event) != 0; }

    // A field the worker keeps under the control-transaction lock (the connect count, the media
    // state, the user flow-control mark), read under that lock while the worker runs.
    template <class T> static T Locked(MiniportAdapter* adapter, const T& field)
    {
        KIRQL irql;
        KeAcquireSpinLock(&adapter->ControlTransactionLock, &irql);
        T value = field;
        KeReleaseSpinLock(&adapter->ControlTransactionLock, irql);
        return value;
    }

    // Service and message id of each message on the adapter's control send queue.
    static std::vector<std::pair<UCHAR, USHORT>> SendQueue(MiniportAdapter* adapter)
    {
        std::vector<std::pair<UCHAR, USHORT>> out;
        for (const rpxtest::Bytes& m : Queued(adapter, &adapter->ControlSendQueue))
            if (m.size() >= 11)
                out.emplace_back(m[4], (USHORT)(m[9] | (m[10] << 8)));
        return out;
    }
};

} // namespace worktest

// Fixture of the control-device tests: the control-service fixture (adapters on a modem model
// with a running pump, so client ids make real round trips) plus the composite filter on a plugged
// modem below the adapters, so the control device is created, secured and served through the
// filter, and user-mode processes that open it.
#pragma once

#include "../../filter/flt_fixture.h"
#include "../control/ctl_fixture.h"

#include <string>

#include "ndis/miniport/mpioc.h"
#include "sim/kernel/iouser.h"
#include "vtioctl.h"

NTSTATUS MPV6_StopClientThread(_In_ MiniportAdapter* Adapter);

namespace ioctest
{

using sim::user::Disposition;
using sim::user::Process;

// The filter fixture's helpers for a stack, without its test class.
struct FilterStack : flttest::FilterTest
{
    using FilterTest::Description;
    using FilterTest::FilterDeviceOf;
    using FilterTest::TopOf;
};

constexpr char16_t kInstanceId[] = u"{5D1C0A38-7E2B-4C55-9A10-0C0FFEE00001}";

class IocTest : public ctltest::CtlTest
{
  protected:
    IocTest()
    {
        {
            std::lock_guard<std::mutex> guard(flttest::ScriptLock());
            flttest::Script() = flttest::UsbScript{};
        }
        EXPECT_EQ(sim::pnp::LoadDriver(flttest::kUsbService, flttest::FakeUsbDriverEntry), STATUS_SUCCESS);
        EXPECT_EQ(sim::pnp::LoadDriver(flttest::kCompositeService, flttest::FakeCompositeDriverEntry), STATUS_SUCCESS);
        EXPECT_EQ(sim::pnp::LoadDriver(flttest::kFilterService, FLT_DriverEntry), STATUS_SUCCESS);
        // Driver entry sets these up; the control-service fixture starts after it.
        KeInitializeSpinLock(&recordListLock_);
        g_Mp.ControlRecordListLock = &recordListLock_;
        InitializeListHead(&g_Mp.ControlRecordList);
        // No NDIS adapter handle here: the control-file registry value is not written.
        g_Mp.Ndis6Available = FALSE;
        node_ = sim::pnp::PlugRootDevice(FilterStack::Description({}));
        EXPECT_NE(node_, nullptr);
    }

    ~IocTest() override
    {
        admin_.Exit();
        user_.Exit();
        for (MiniportAdapter* adapter : adapters_)
        {
            // A client allocation may have run the bring-up: its second data-session client ends
            // before the records go, as at halt.
            MPQOS_StopControlThread(adapter);
            MPQOS_StopThreads(adapter);
            MPV6_StopClientThread(adapter);
            MPIOC_NotifyAdapterGone(adapter, TRUE);
            MPIOC_ReleaseNamedEvents(adapter);
            MPIOC_RemoveAllRecords(adapter);
        }
    }

    // An adapter below the filter with the given NetCfgInstanceId, initialised; its control
    // device is created when create is set.
    MiniportAdapter* MakeControlAdapter(const std::u16string& id = kInstanceId, bool create = true)
    {
        MiniportAdapter* adapter = MakeAdapter();
        adapter->NextLowerDevice = FilterStack::TopOf(node_);
        UNICODE_STRING wide = flttest::Counted(id);
        EXPECT_EQ(RtlUnicodeStringToAnsiString(&adapter->NetCfgInstanceIdAnsi, &wide, TRUE), STATUS_SUCCESS);
        InterlockedExchange(&adapter->StateFlags, (LONG)kMpStateInitialised); // the pump already runs
        if (create)
        {
            EXPECT_EQ(MPIOC_CreateControlDevice(adapter), STATUS_SUCCESS);
        }
        return adapter;
    }

    PDEVICE_OBJECT FilterDevice() { return FilterStack::FilterDeviceOf(node_); }

    static std::u16string OpenPath(const std::u16string& id = kInstanceId) { return u"\\\\.\\" + id + u"_1"; }

    static NTSTATUS Open(Process& process, const std::u16string& path, HANDLE* handle)
    {
        return process.CreateFile(path, GENERIC_READ | GENERIC_WRITE, 0, Disposition::OpenExisting, handle);
    }

    // The records of an adapter in list order, but for the second data-session client's, which
    // the bring-up of a client allocation adds.
    static std::vector<ControlRecord*> Records(MiniportAdapter* adapter)
    {
        std::vector<ControlRecord*> out;
        KIRQL irql;
        KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
        for (PLIST_ENTRY e = g_Mp.ControlRecordList.Flink; e != &g_Mp.ControlRecordList; e = e->Flink)
        {
            ControlRecord* r = CONTAINING_RECORD(e, ControlRecord, Link);
            if (r->Owner == adapter && r->Kind != MpIocKindSecondClient && r->Kind != MpIocKindQosClient)
                out.push_back(r);
        }
        KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
        return out;
    }

    struct Answer
    {
        NTSTATUS status;
        ULONG bytes;
        std::vector<UCHAR> out;
    };
    // A buffered I/O control from process on handle with the given input and an output of outLength.
    static Answer Ioctl(Process& process, HANDLE handle, ULONG code, const std::vector<UCHAR>& in, ULONG outLength)
    {
        Answer a{};
        a.out.assign(outLength, 0xEE);
        a.status = process.DeviceIoControl(handle, code, in.empty() ? nullptr : in.data(), (ULONG)in.size(),
                                           outLength != 0 ? a.out.data() : nullptr, outLength, &a.bytes);
        return a;
    }

    // Allocates a client of service through the main handle; the name to open, or "" on failure.
    std::string Allocate(HANDLE main, UCHAR service, NTSTATUS* status = nullptr)
    {
        Answer a = Ioctl(admin_, main, IOCTL_VTDEV_ALLOCATE_CLIENT, {service}, 128);
        if (status != nullptr)
            *status = a.status;
        if (a.status != STATUS_SUCCESS)
            return "";
        return std::string(a.out.begin(), a.out.begin() + a.bytes);
    }

    static std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

    KSPIN_LOCK recordListLock_;
    sim::pnp::Node node_ = nullptr;
    Process admin_{sim::se::AdministratorToken(), "admin"};
    Process user_{sim::se::UserToken(), "user"};
};

} // namespace ioctest

// Shared fixture for the I/O manager's tests: a booted kernel, a test driver whose devices each
// run their own dispatch lambda, IRP helpers and machine threads.
#pragma once

#include "support/kthread.h"

#include <gtest/gtest.h>
#include <wdm.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/ob_internal.h"
#include "sim/kernel/sched.h"
#include "sim/kernel/verifier.h"

namespace iotest {

using sim::test::Thread;
using sim::test::WaitForever;

using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// What every test device carries in its extension: the lambda its driver dispatches to.
struct TestExtension {
    Dispatch dispatch;
};

inline NTSTATUS DispatchToLambda(PDEVICE_OBJECT device, PIRP irp)
{
    return static_cast<TestExtension*>(device->DeviceExtension)->dispatch(device, irp);
}

// Completes the IRP at once with status (and Information).
inline Dispatch CompleteWith(NTSTATUS status, ULONG_PTR information = 0)
{
    return [status, information](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
}

// Passes the IRP down to lower with no completion routine.
inline Dispatch PassDown(PDEVICE_OBJECT lower)
{
    return [lower](PDEVICE_OBJECT, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower, irp);
    };
}


inline UNICODE_STRING Counted(const std::u16string& text)
{
    UNICODE_STRING string;
    string.Buffer = const_cast<PWSTR>(text.c_str());
    string.Length = (USHORT)(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    return string;
}


class IoTest : public ::testing::Test {
protected:
    explicit IoTest(const sim::KernelConfig& config = {}) : kernel_(config)
    {
        driver_ = sim::io::CreateDriverObject(u"iotest", nullptr);
        for (PDRIVER_DISPATCH& entry : driver_->MajorFunction)
            entry = DispatchToLambda;
    }

    ~IoTest() override
    {
        // Top of each stack first, so nothing is deleted while another device sits on it.
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
        {
            PDEVICE_OBJECT device = *it;
            if (sim::io::DeviceDeleted(device))
                continue;
            if (PDEVICE_OBJECT lower = sim::io::AttachedTo(device))
                IoDetachDevice(lower);
            static_cast<TestExtension*>(device->DeviceExtension)->~TestExtension();
            IoDeleteDevice(device);
        }
        sim::io::DeleteDriverObject(driver_);
    }

    // A device of the test driver running dispatch; attached on top of lower's stack when given.
    PDEVICE_OBJECT MakeDevice(Dispatch dispatch, PDEVICE_OBJECT lower = nullptr, const char16_t* name = nullptr)
    {
        std::u16string text = name ? name : u"";
        UNICODE_STRING counted = Counted(text);
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = IoCreateDevice(driver_, sizeof(TestExtension), name ? &counted : nullptr,
                                         FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (!NT_SUCCESS(status))
            return nullptr;
        new (device->DeviceExtension) TestExtension{std::move(dispatch)};
        if (lower != nullptr)
        {
            EXPECT_NE(IoAttachDeviceToDeviceStack(device, lower), nullptr);
        }
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        devices_.push_back(device);
        return device;
    }

    // Replaces a device's dispatch lambda.
    static void SetDispatch(PDEVICE_OBJECT device, Dispatch dispatch)
    {
        static_cast<TestExtension*>(device->DeviceExtension)->dispatch = std::move(dispatch);
    }

    // A driver-allocated IRP with the locations device's stack needs, major set in the location
    // the first driver gets.
    static PIRP AllocateFor(PDEVICE_OBJECT device, UCHAR major = IRP_MJ_READ)
    {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        return irp;
    }

    sim::Kernel kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PDEVICE_OBJECT> devices_;
};

} // namespace iotest

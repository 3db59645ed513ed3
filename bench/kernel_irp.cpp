// The I/O manager's request path: allocate an IRP, send it into a stack of three trivial drivers
// (two pass it down, the bottom one completes it), walk the completion back up and free it.
// Measured with the upper drivers skipping their location and with each of them copying it and
// setting a completion routine, the two ways filter drivers forward requests.
#include "bench/bench_kernel.h"
#include "sim/kernel/io_internal.h"

namespace {

struct Extension {
    PDEVICE_OBJECT lower;
    bool withCompletion;
};

Extension* ExtensionOf(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

NTSTATUS PassUp(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchPassDown(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* extension = ExtensionOf(device);
    if (extension->withCompletion)
    {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, PassUp, nullptr, TRUE, TRUE, TRUE);
    }
    else
    {
        IoSkipCurrentIrpStackLocation(irp);
    }
    return IoCallDriver(extension->lower, irp);
}

NTSTATUS DispatchComplete(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// The sender keeps its IRP: completion stops at its routine and it frees the IRP itself.
NTSTATUS StopAtOwner(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

class IrpStackFixture : public bench::KernelFixture {
public:
    void SetUp(const benchmark::State& state) override
    {
        bench::KernelFixture::SetUp(state);
        const bool withCompletion = state.range(0) != 0;
        static const char16_t* const kServices[kDepth] = {u"benchlower", u"benchmiddle", u"benchupper"};
        PDEVICE_OBJECT below = nullptr;
        for (int i = 0; i < kDepth; ++i)
        {
            drivers_[i] = sim::io::CreateDriverObject(kServices[i], nullptr);
            for (PDRIVER_DISPATCH& entry : drivers_[i]->MajorFunction)
                entry = i == 0 ? DispatchComplete : DispatchPassDown;
            IoCreateDevice(drivers_[i], sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &devices_[i]);
            *ExtensionOf(devices_[i]) = Extension{below, withCompletion};
            if (below)
                IoAttachDeviceToDeviceStack(devices_[i], below);
            devices_[i]->Flags &= ~DO_DEVICE_INITIALIZING;
            below = devices_[i];
        }
    }

    void TearDown(const benchmark::State& state) override
    {
        for (int i = kDepth - 1; i >= 0; --i)
        {
            if (i > 0)
                IoDetachDevice(devices_[i - 1]);
            IoDeleteDevice(devices_[i]);
            sim::io::DeleteDriverObject(drivers_[i]);
        }
        bench::KernelFixture::TearDown(state);
    }

protected:
    static constexpr int kDepth = 3;
    PDEVICE_OBJECT Top() const { return devices_[kDepth - 1]; }

private:
    PDRIVER_OBJECT drivers_[kDepth] = {};
    PDEVICE_OBJECT devices_[kDepth] = {};
};

BENCHMARK_DEFINE_F(IrpStackFixture, IrpThroughThreeDrivers)(benchmark::State& state)
{
    PDEVICE_OBJECT top = Top();
    for (auto _ : state)
    {
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        if (!irp)
        {
            state.SkipWithError("IRP allocation failed");
            break;
        }
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, StopAtOwner, nullptr, TRUE, TRUE, TRUE);
        const NTSTATUS status = IoCallDriver(top, irp);
        IoFreeIrp(irp);
        if (status != STATUS_SUCCESS)
        {
            state.SkipWithError("the stack did not complete the IRP");
            break;
        }
    }
}
BENCHMARK_REGISTER_F(IrpStackFixture, IrpThroughThreeDrivers)->ArgName("completion_routines")->Arg(0)->Arg(1);

} // namespace

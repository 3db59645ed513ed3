// The synchronous request down the adapter's own device stack to the composite filter, and the
// binding of the transport device to the shared response event table that follows from its
// answer.
#include "data_fixture.h"

#include "sim/kernel/io_internal.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"
#include "vtioctl.h"

namespace mpdata
{
namespace
{

// What the fake filter below the adapter answers, and what it saw.
struct FilterScript
{
    // The fields down to pend are set by a test before it sends, and those from code down are
    // filled in by FilterDeviceControl. The defaults describe an immediate success that returns no
    // bytes.
    NTSTATUS status = STATUS_SUCCESS;
    Bytes answer;              // written into the system buffer
    ULONG_PTR information = 0; // reported byte count (may differ from the answer's size)
    bool pend = false;         // complete from another thread, later
    ULONG code = 0;
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    KPROCESSOR_MODE mode = UserMode;
    Bytes input;
    int calls = 0;
    PKTHREAD completer = nullptr; // the thread that answers a pended request
};
// Global because the dispatch routine receives only the device and the IRP. The fixture's
// constructor resets it, so no script or call count carries over from one test to the next.
FilterScript g_filter;

// Shared by the immediate path and the completer thread. Data, status and byte count must all be
// in the IRP before IoCompleteRequest, after which the IRP no longer belongs to the filter and
// must not be touched.
void CompleteFilterIrp(PIRP irp)
{
    if (!g_filter.answer.empty())
        memcpy(irp->AssociatedIrp.SystemBuffer, g_filter.answer.data(), g_filter.answer.size());
    irp->IoStatus.Status = g_filter.status;
    irp->IoStatus.Information = g_filter.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS FilterDeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ++g_filter.calls;
    g_filter.code = sp->Parameters.DeviceIoControl.IoControlCode;
    g_filter.inputLength = sp->Parameters.DeviceIoControl.InputBufferLength;
    g_filter.outputLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    g_filter.mode = irp->RequestorMode;
    const UCHAR* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // Copied before completion because a buffered request uses one system buffer for both
    // directions: CompleteFilterIrp writes the answer over these input bytes.
    g_filter.input.assign(in, in + g_filter.inputLength);
    if (!g_filter.pend)
    {
        // Taken from the script before completion, since the IRP may already be freed when
        // CompleteFilterIrp returns and its IoStatus can no longer be read.
        NTSTATUS status = g_filter.status;
        CompleteFilterIrp(irp);
        return status;
    }
    // Must come before the thread starts, because from then on the completer may finish the IRP at
    // any time. Marking the IRP also obliges this routine to return STATUS_PENDING.
    IoMarkIrpPending(irp);
    g_filter.completer = sim::ps::StartThread(
        "filter",
        [irp]
        {
            sim::clock::SleepFor(2 * sim::clock::kSecond);
            CompleteFilterIrp(irp);
        },
        nullptr);
    return STATUS_PENDING;
}

// Puts a fake driver and device below the adapter, so that requests sent down the stack end in
// FilterDeviceControl and their content can be checked through g_filter.
class FilterRequestTest : public DataTest
{
  protected:
    FilterRequestTest()
    {
        g_filter = FilterScript{};
        filterDriver_ = sim::io::CreateDriverObject(u"fakefilter", nullptr);
        filterDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterDeviceControl;
        EXPECT_EQ(IoCreateDevice(filterDriver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter_),
                  STATUS_SUCCESS);
        // IoCreateDevice sets this flag, and the I/O manager clears it only for devices created
        // inside DriverEntry, so it is cleared by hand here.
        filter_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~FilterRequestTest() override
    {
        // A pended request leaves a thread that still runs the filter's code. It has to end before
        // the device and driver go away, and the reference kept in completer is dropped after the
        // wait.
        if (g_filter.completer != nullptr)
        {
            sim::test::WaitForever(g_filter.completer);
            ObDereferenceObject(g_filter.completer);
        }
        IoDeleteDevice(filter_);
        sim::io::DeleteDriverObject(filterDriver_);
    }

    // Adapters made with the default key differ only in their data interface, which is how a test
    // gets two siblings of one modem. A different key gives an unrelated one.
    MiniportAdapter* AdapterBelowFilter(UCHAR dataInterface = 2, ULONG64 key = 0x77)
    {
        MiniportAdapter* adapter = MakeAdapter(MakeTransport(dataInterface, 2, 1, key));
        adapter->NextLowerDevice = filter_;
        return adapter;
    }

    // Lays the value out as the eight bytes a 64-bit pointer has in memory, the form in which the
    // filter hands back its device object.
    static Bytes Pointer(ULONG64 value)
    {
        Bytes bytes(8);
        memcpy(bytes.data(), &value, 8);
        return bytes;
    }

    PDRIVER_OBJECT filterDriver_ = nullptr;
    PDEVICE_OBJECT filter_ = nullptr;
};

TEST_F(FilterRequestTest, AnswerSizesDecideWhatComesBack)
{
    struct Case
    {
        const char* name;
        NTSTATUS status;
        // Compared with the caller's 16 bytes: 5 fits and is returned as 5, while 17 is more than
        // was asked for and turns a successful request into STATUS_BUFFER_TOO_SMALL with a count
        // of 0.
        ULONG_PTR information;
        NTSTATUS expected;
        ULONG returned;
        bool copied;
    };
    const Case cases[] = {
        {"full answer", STATUS_SUCCESS, 16, STATUS_SUCCESS, 16, true},
        {"shorter answer", STATUS_SUCCESS, 5, STATUS_SUCCESS, 5, true},
        {"empty answer", STATUS_SUCCESS, 0, STATUS_SUCCESS, 0, false},
        {"one byte too long", STATUS_SUCCESS, 17, STATUS_BUFFER_TOO_SMALL, 0, false},
        {"refused", STATUS_INVALID_DEVICE_REQUEST, 16, STATUS_INVALID_DEVICE_REQUEST, 0, false},
    };
    MiniportAdapter* adapter = AdapterBelowFilter();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_filter.status = c.status;
        g_filter.information = c.information;
        g_filter.answer = Bytes(17, 0xA5);
        // The caller's fill differs from the answer's 0xA5, so each byte shows whether it was
        // copied back.
        Bytes buffer(16, 0x11);
        // No case expects 99, so a returned count of 0 proves that the function writes the count
        // on its failure paths too.
        ULONG returned = 99;
        EXPECT_EQ(MPUSB_SyncDeviceIoctl(adapter, IOCTL_VTDEV_GET_MUX_INFO, buffer.data(),
                                        (ULONG)buffer.size(), &returned),
                  c.expected);
        EXPECT_EQ(returned, c.returned);
        if (c.copied)
        {
            // For the 5 byte answer, bytes 0 to 4 must be 0xA5 and the remaining 11 must still
            // hold 0x11.
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.returned), Bytes(c.returned, 0xA5));
            EXPECT_EQ(Bytes(buffer.begin() + c.returned, buffer.end()), Bytes(16 - c.returned, 0x11));
        }
        else
        {
            EXPECT_EQ(buffer, Bytes(16, 0x11)) << "nothing is copied back";
        }
    }
}

TEST_F(FilterRequestTest, RequestCarriesTheCallersBytesFromKernelMode)
{
    MiniportAdapter* adapter = AdapterBelowFilter();
    Bytes buffer = {1, 2, 3, 4, 5, 6, 7, 8};
    ULONG returned = 0;
    g_filter.pend = true; // answered two seconds later from another thread: the sender waits
    g_filter.information = 0;
    EXPECT_EQ(MPUSB_SyncDeviceIoctl(adapter, IOCTL_VTDEV_CREATE_CONTROL_DEVICE, buffer.data(), 8, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(g_filter.calls, 1);
    EXPECT_EQ(g_filter.code, (ULONG)IOCTL_VTDEV_CREATE_CONTROL_DEVICE);
    EXPECT_EQ(g_filter.inputLength, 8u);
    EXPECT_EQ(g_filter.outputLength, 8u);
    EXPECT_EQ(g_filter.mode, KernelMode);
    // The comparison with buffer holds only because information is 0: nothing is copied back over
    // the bytes that were sent.
    EXPECT_EQ(g_filter.input, buffer);
    EXPECT_GE(sim::clock::SinceBoot(), 2 * sim::clock::kSecond);
}

TEST_F(FilterRequestTest, NoIrpNoBufferOrNoLowerDeviceSendsNothing)
{
    MiniportAdapter* adapter = AdapterBelowFilter();
    Bytes buffer(8, 0x11);
    ULONG returned = 0;
    // Each injected failure is used up by one call, so the first call fails on its IRP and the
    // second gets past that point to fail on the allocation with the general tag.
    sim::verifier::FailAllocationsWithTag(sim::pool::MakeTag("Irp "), 1);
    EXPECT_EQ(MPUSB_SyncDeviceIoctl(adapter, IOCTL_VTDEV_GET_FILTER_DEVICE, buffer.data(), 8, &returned),
              STATUS_UNSUCCESSFUL);
    sim::verifier::FailAllocationsWithTag(kMpTagGeneral, 1);
    EXPECT_EQ(MPUSB_SyncDeviceIoctl(adapter, IOCTL_VTDEV_GET_FILTER_DEVICE, buffer.data(), 8, &returned),
              STATUS_UNSUCCESSFUL);
    // One byte over 4096 is refused with a status of its own. The buffer behind it has only 8
    // bytes, so the length must be rejected before anything is copied.
    EXPECT_EQ(MPUSB_SyncDeviceIoctl(adapter, IOCTL_VTDEV_GET_FILTER_DEVICE, buffer.data(), 4097, &returned),
              STATUS_INVALID_PARAMETER);
    adapter->NextLowerDevice = nullptr;
    EXPECT_EQ(MPUSB_SyncDeviceIoctl(adapter, IOCTL_VTDEV_GET_FILTER_DEVICE, buffer.data(), 8, &returned),
              STATUS_UNSUCCESSFUL);
    // Covers all four calls above: none of them may reach the filter or alter the caller's buffer.
    EXPECT_EQ(g_filter.calls, 0);
    EXPECT_EQ(buffer, Bytes(8, 0x11));
}

TEST_F(FilterRequestTest, FilterDeviceAnswerBindsTheSharedEventRecord)
{
    // Same key, interfaces 2 and 4: the two devices should share one record but use different
    // entries in it.
    MiniportAdapter* owner = AdapterBelowFilter(2);
    MiniportAdapter* sibling = AdapterBelowFilter(4);
    // No device object exists at this address. The test uses the value only as the key under which
    // the record is found.
    g_filter.answer = Pointer(0xF17E0000);
    g_filter.information = 8;
    ASSERT_EQ(MPUSB_GetFilterDevice(owner), STATUS_SUCCESS);
    ASSERT_EQ(MPUSB_GetFilterDevice(sibling), STATUS_SUCCESS);
    EXPECT_EQ(g_filter.code, (ULONG)IOCTL_VTDEV_GET_FILTER_DEVICE);

    TransportDeviceExtension* a = UsbExtension(owner->TransportDevice);
    TransportDeviceExtension* b = UsbExtension(sibling->TransportDevice);
    EXPECT_EQ(a->EventTableKey, reinterpret_cast<PDEVICE_OBJECT>(0xF17E0000ull));
    EXPECT_EQ(a->EventTableBound, 1);
    EXPECT_EQ(b->EventTableBound, 1);
    EXPECT_NE(a->ResponseEvent, &a->DefaultResponseEvent);
    EXPECT_NE(a->ResponseCounter, &a->DefaultResponseCounter);
    // The wait array holds its own copy of the event pointer. If binding changed ResponseEvent
    // alone, a wait on this slot would still watch the default event.
    EXPECT_EQ(a->DispatchWaitArray[kMpDispatchResponseSlot], a->ResponseEvent);
    // One record for the modem: the owner's device finds the sibling's interface in it.
    EXPECT_EQ(USBEVT_GetEvent(owner->TransportDevice, 4), b->ResponseEvent);
    EXPECT_EQ(USBEVT_GetCounter(owner->TransportDevice, 4), b->ResponseCounter);
    EXPECT_NE(a->ResponseEvent, b->ResponseEvent);
}

// Only a refused request shows up in the return value. In the other cases MPUSB_GetFilterDevice
// succeeds although nothing was bound, so callers must look at EventTableBound and not at the
// status.
TEST_F(FilterRequestTest, WhatTheFilterCannotSayLeavesTheDeviceUnbound)
{
    struct Case
    {
        const char* name;
        NTSTATUS status;
        ULONG_PTR information;
        UCHAR dataInterface;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"no bytes", STATUS_SUCCESS, 0, 2, STATUS_SUCCESS},
        {"part of a pointer", STATUS_SUCCESS, 5, 2, STATUS_SUCCESS},
        {"refused", STATUS_UNSUCCESSFUL, 8, 2, STATUS_UNSUCCESSFUL},
        {"interface past the table", STATUS_SUCCESS, 8, 255, STATUS_SUCCESS},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* adapter = AdapterBelowFilter(c.dataInterface);
        g_filter.status = c.status;
        g_filter.information = c.information;
        g_filter.answer = Pointer(0xF17E0000);
        EXPECT_EQ(MPUSB_GetFilterDevice(adapter), c.expected);
        TransportDeviceExtension* ext = UsbExtension(adapter->TransportDevice);
        EXPECT_EQ(ext->EventTableBound, 0);
        EXPECT_EQ(ext->ResponseEvent, &ext->DefaultResponseEvent);
        EXPECT_EQ(ext->ResponseCounter, &ext->DefaultResponseCounter);
    }
}

TEST_F(FilterRequestTest, NoMemoryForTheRecordLeavesTheDeviceUnbound)
{
    g_filter.answer = Pointer(0xF17E0000);
    g_filter.information = 8;
    // The record is the last allocation of a first binding for a key.
    MiniportAdapter* probe = AdapterBelowFilter(2, 0x11);
    ULONG64 before = sim::pool::AllocationCount();
    ASSERT_EQ(MPUSB_GetFilterDevice(probe), STATUS_SUCCESS);
    // The number of allocations is measured on a probe instead of being written down, so the test
    // keeps working when the request path gains or loses one.
    ULONG64 used = sim::pool::AllocationCount() - before;

    g_filter.answer = Pointer(0xF17E1000);
    // Created before the failure is armed, so its own allocations do not use up the count. The new
    // key and new filter pointer make this a first binding again; a known key would find the
    // existing record and allocate less.
    MiniportAdapter* adapter = AdapterBelowFilter(2, 0x22);
    sim::verifier::FailAllocationNumber(used);
    EXPECT_EQ(MPUSB_GetFilterDevice(adapter), STATUS_SUCCESS);
    sim::verifier::ClearAllocationFailures();
    TransportDeviceExtension* ext = UsbExtension(adapter->TransportDevice);
    EXPECT_EQ(ext->EventTableBound, 0);
    EXPECT_EQ(ext->ResponseEvent, &ext->DefaultResponseEvent);
    // The failed binding must not leave an entry behind that a later lookup of this key would
    // find.
    EXPECT_EQ(USBEVT_FindRecord(reinterpret_cast<PVOID>(0xF17E1000ull)), nullptr);
}

} // namespace
} // namespace mpdata

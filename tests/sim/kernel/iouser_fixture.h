// Shared fixture for the user-mode I/O tests: named devices of the I/O test driver created with a
// descriptor, flags and characteristics, a log of the requests the driver saw, a queue that keeps
// IRPs pending with a cancel routine, and processes running as SYSTEM, an administrator and a
// plain user.
#pragma once

#include <gtest/gtest.h>
#include <wdm.h>
#include <wdmsec.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "io_fixture.h"
#include "sim/kernel/iouser.h"

namespace usertest {

// What the driver saw of one request.
struct Seen {
    UCHAR major;
    PFILE_OBJECT file;
    KPROCESSOR_MODE mode;
    std::u16string fileName;
};

// IRPs a dispatch routine parked: pending, with a cancel routine that completes them with
// STATUS_CANCELLED.
class ParkedIrps {
public:
    // Marks the IRP pending and keeps it; returns STATUS_PENDING for the dispatch routine.
    NTSTATUS Park(PIRP irp)
    {
        irp->Tail.Overlay.DriverContext[0] = this;
        IoMarkIrpPending(irp);
        {
            std::lock_guard<std::mutex> guard(lock_);
            irps_.push_back(irp);
        }
        IoSetCancelRoutine(irp, Cancel);
        return STATUS_PENDING;
    }

    // Takes the oldest parked IRP whose cancel has not begun (nullptr when none).
    PIRP Take()
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = irps_.begin(); it != irps_.end(); ++it)
            if (IoSetCancelRoutine(*it, NULL) != NULL)
            {
                PIRP irp = *it;
                irps_.erase(it);
                return irp;
            }
        return nullptr;
    }

    // Takes the oldest parked IRP and completes it.
    void CompleteNext(NTSTATUS status, ULONG_PTR information = 0)
    {
        PIRP irp = Take();
        ASSERT_NE(irp, nullptr);
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return irps_.size();
    }

    int Cancelled() const { return cancelled_; }

private:
    static void Cancel(PDEVICE_OBJECT, PIRP irp)
    {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        ParkedIrps* self = (ParkedIrps*)irp->Tail.Overlay.DriverContext[0];
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->irps_.erase(std::remove(self->irps_.begin(), self->irps_.end(), irp), self->irps_.end());
            self->cancelled_++;
        }
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    std::mutex lock_;
    std::vector<PIRP> irps_;
    int cancelled_ = 0;
};

inline std::u16string FileNameOf(PFILE_OBJECT file)
{
    if (file == nullptr || file->FileName.Buffer == nullptr)
        return u"";
    return std::u16string(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
}

class UserIoTest : public iotest::IoTest {
protected:
    struct DeviceOptions {
        const char16_t* sddl = nullptr; // IoCreateDeviceSecure with it; plain IoCreateDevice when null
        ULONG characteristics = 0;
        bool exclusive = false;
        ULONG flags = 0; // DO_BUFFERED_IO, DO_DIRECT_IO
    };

    // A named device of the test driver: every request is logged, then handled by handler (or
    // completed with success when there is none).
    PDEVICE_OBJECT MakeNamedDevice(const std::u16string& name, iotest::Dispatch handler,
                                   const DeviceOptions& options)
    {
        UNICODE_STRING counted = iotest::Counted(name);
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status;
        if (options.sddl != nullptr)
        {
            std::u16string text = options.sddl;
            UNICODE_STRING sddl = iotest::Counted(text);
            status =
                IoCreateDeviceSecure(driver_, sizeof(iotest::TestExtension), &counted, FILE_DEVICE_UNKNOWN,
                                     options.characteristics, options.exclusive, &sddl, nullptr, &device);
        }
        else
        {
            status = IoCreateDevice(driver_, sizeof(iotest::TestExtension), &counted, FILE_DEVICE_UNKNOWN,
                                    options.characteristics, options.exclusive, &device);
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (!NT_SUCCESS(status))
            return nullptr;
        auto dispatch = [this, handler = std::move(handler)](PDEVICE_OBJECT dev, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            {
                std::lock_guard<std::mutex> guard(seenLock_);
                seen_.push_back(
                    {sp->MajorFunction, sp->FileObject, irp->RequestorMode, FileNameOf(sp->FileObject)});
            }
            if (handler)
                return handler(dev, irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
        new (device->DeviceExtension) iotest::TestExtension{std::move(dispatch)};
        device->Flags |= options.flags;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        devices_.push_back(device);
        return device;
    }

    PDEVICE_OBJECT MakeNamedDevice(const std::u16string& name, iotest::Dispatch handler = nullptr)
    {
        return MakeNamedDevice(name, std::move(handler), DeviceOptions{});
    }

    // A symbolic link "\DosDevices\<link>" to target.
    static void Link(const std::u16string& link, const std::u16string& target)
    {
        std::u16string full = u"\\DosDevices\\" + link;
        UNICODE_STRING linkName = iotest::Counted(full), targetName = iotest::Counted(target);
        ASSERT_EQ(IoCreateSymbolicLink(&linkName, &targetName), STATUS_SUCCESS);
    }

    // The major functions the driver saw, in order (for one file object, or all).
    std::vector<UCHAR> Majors(PFILE_OBJECT file = nullptr)
    {
        std::lock_guard<std::mutex> guard(seenLock_);
        std::vector<UCHAR> majors;
        for (const Seen& seen : seen_)
            if (file == nullptr || seen.file == file)
                majors.push_back(seen.major);
        return majors;
    }

    std::vector<Seen> SeenRequests()
    {
        std::lock_guard<std::mutex> guard(seenLock_);
        return seen_;
    }

    void ClearSeen()
    {
        std::lock_guard<std::mutex> guard(seenLock_);
        seen_.clear();
    }

    // Handlers.
    // Completes with status and Information.
    static iotest::Dispatch Complete(NTSTATUS status, ULONG_PTR information = 0)
    {
        return iotest::CompleteWith(status, information);
    }
    // Parks reads, writes and I/O controls in parked_; completes the rest with success.
    iotest::Dispatch ParkTransfers()
    {
        return [this](PDEVICE_OBJECT, PIRP irp) {
            UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
            if (major == IRP_MJ_READ || major == IRP_MJ_WRITE || major == IRP_MJ_DEVICE_CONTROL)
                return parked_.Park(irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
    }

    std::mutex seenLock_;
    std::vector<Seen> seen_;
    ParkedIrps parked_;
    // Declared after the kernel and the devices (in the base), so they exit first.
    sim::user::Process system_{sim::se::SystemToken(), "system"};
    sim::user::Process admin_{sim::se::AdministratorToken(), "admin"};
    sim::user::Process user_{sim::se::UserToken(), "user"};
};

constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr ULONG kShareNone = 0;
using sim::user::Disposition;

// I/O control codes of the test device, one per method and access.
constexpr ULONG kIoctlBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlInDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kIoctlOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kIoctlNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kIoctlNeedsRead = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG kIoctlNeedsWrite = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_WRITE_ACCESS);

} // namespace usertest

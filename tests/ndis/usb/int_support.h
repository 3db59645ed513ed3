// Helpers of the interrupt-thread tests: IRPs handed over to a completion list as the transport's
// producers hand them (remove lock held, count raised, status set), a record of their completion,
// the four lists as a table, and waits on machine time.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>
#include <functional>

#include "ndis/usb/usbdev.h"

namespace inttest {

// What the completion of a handed-over IRP saw.
struct Finished {
    Finished() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    KEVENT done;
    std::atomic<int> calls{0};
    KIRQL irql = HIGH_LEVEL;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    PKTHREAD thread = nullptr;
    LONG outstandingAtCompletion = -1;
    TransportDeviceExtension* ext = nullptr;
};

inline NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* f = static_cast<Finished*>(context);
    f->irql = KeGetCurrentIrql();
    f->status = irp->IoStatus.Status;
    f->information = irp->IoStatus.Information;
    f->thread = KeGetCurrentThread();
    if (f->ext != nullptr)
        f->outstandingAtCompletion = ReadNoFence(&f->ext->OutstandingIrps);
    ++f->calls;
    KeSetEvent(&f->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED; // the test frees it
}

// An IRP as it reaches a completion list: accepted by the device (remove lock, dispatch count) and
// finished by its producer with Status and Information.
inline PIRP AcceptedIrp(TransportDeviceExtension& ext, Finished& finished, NTSTATUS status, ULONG_PTR information)
{
    finished.ext = &ext;
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetCompletionRoutine(irp, RecordCompletion, &finished, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    EXPECT_EQ(IoAcquireRemoveLock(ext.RemoveLockPointer, irp), STATUS_SUCCESS);
    InterlockedIncrement(&ext.OutstandingIrps);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    return irp;
}

// One completion list with its lock and event.
struct ListOf {
    const char* name;
    LIST_ENTRY TransportDeviceExtension::*list;
    KSPIN_LOCK TransportDeviceExtension::*lock;
    KEVENT TransportDeviceExtension::*event;
};
inline constexpr ListOf kLists[] = {
    {"read", &TransportDeviceExtension::ReadCompletionList, &TransportDeviceExtension::ReadLock,
     &TransportDeviceExtension::ReadListEvent},
    {"write", &TransportDeviceExtension::WriteCompletionList, &TransportDeviceExtension::WriteLock,
     &TransportDeviceExtension::WriteListEvent},
    {"control", &TransportDeviceExtension::ControlCompletionList, &TransportDeviceExtension::ControlLock,
     &TransportDeviceExtension::ControlListEvent},
    {"notify", &TransportDeviceExtension::NotifyCompletionList, &TransportDeviceExtension::PowerLock,
     &TransportDeviceExtension::NotifyListEvent},
};

// Puts the IRP at the tail of the list under its lock and, with Signal, sets the list's event, as
// a producer does.
inline void HandOver(TransportDeviceExtension& ext, const ListOf& of, PIRP irp, bool signal = true)
{
    KIRQL irql;
    KeAcquireSpinLock(&(ext.*of.lock), &irql);
    InsertTailList(&(ext.*of.list), &irp->Tail.Overlay.ListEntry);
    if (signal)
        KeSetEvent(&(ext.*of.event), IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&(ext.*of.lock), irql);
}

// Waits on machine time (at most Milliseconds) for the IRP's completion.
inline bool WaitFinished(Finished& finished, LONGLONG milliseconds = 30000)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000LL * milliseconds;
    return KeWaitForSingleObject(&finished.done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// The interrupt thread serves its slots in order and posts before it waits: once an IRP handed to
// the notify list after some request is completed, the thread has acted on that request.
inline bool Barrier(TransportDeviceExtension& ext)
{
    Finished finished;
    PIRP irp = AcceptedIrp(ext, finished, STATUS_SUCCESS, 0);
    HandOver(ext, kLists[3], irp);
    const bool done = WaitFinished(finished);
    if (done)
        IoFreeIrp(irp);
    return done;
}

// Polls a condition every millisecond of machine time, at most Milliseconds.
inline bool WaitUntil(const std::function<bool()>& condition, LONGLONG milliseconds = 30000)
{
    LARGE_INTEGER step;
    step.QuadPart = -10000LL;
    for (LONGLONG waited = 0; waited <= milliseconds; ++waited)
    {
        if (condition())
            return true;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    return condition();
}

} // namespace inttest

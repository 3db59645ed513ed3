// IRP routines shared by the bus's two drivers, the hub and the composite parent, and the identity
// answers of their child PDOs.
#include <wdm.h>

#include <cstring>

#include "sim/usb/usbhost.h"

namespace sim::usb::detail
{
namespace
{

// A pool copy of text for a QUERY_ID or QUERY_DEVICE_TEXT answer: one string, or (multi) a list
// of strings ending with an empty one.
PWSTR PoolText(const std::vector<std::u16string>& strings, bool multi, ULONG tag)
{
    // One character is reserved for the final terminator of a list and each string adds its own.
    // The multi list {"AB", "C"} needs 1 + 3 + 2 = 6 characters: A, B, 0, C, 0, 0. A single "AB"
    // allocates 4 and writes 3.
    size_t chars = 1;
    for (const auto& s : strings)
    {
        chars += s.size() + 1;
        if (!multi)
            break;
    }
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), tag));
    if (!buffer)
        return nullptr;
    PWSTR p = buffer;
    for (const auto& s : strings)
    {
        memcpy(p, s.data(), s.size() * sizeof(WCHAR));
        p += s.size();
        *p++ = 0;
        if (!multi)
            break;
    }
    // An empty input skips the loop, so this write is what makes the result a valid empty string
    // or empty list.
    if (multi || strings.empty())
        *p = 0;
    return buffer;
}

void AnswerText(const std::vector<std::u16string>& strings, bool multi, ULONG tag, NTSTATUS& status,
                ULONG_PTR& information)
{
    // When the allocation fails, information keeps its old value and only the status changes. On
    // success the pool buffer passes to whoever receives the IRP's answer.
    if (PWSTR text = PoolText(strings, multi, tag))
    {
        information = reinterpret_cast<ULONG_PTR>(text);
        status = STATUS_SUCCESS;
    }
    else
        status = STATUS_INSUFFICIENT_RESOURCES;
}

} // namespace

// The status is returned from the parameter, because the IRP may already be freed once
// IoCompleteRequest has run.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // This status stops completion processing at this driver, so the IRP stays valid for the
    // waiting thread, which must complete it again itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    // The event lives on this stack frame. Waiting in KernelMode keeps the stack resident, and the
    // frame is not left before the completion routine has signalled it.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    // Any status other than STATUS_PENDING means the completion routine has already run, so there
    // is nothing to wait for.
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

bool AnswerPdoIdentityQuery(PDEVICE_OBJECT device, PIO_STACK_LOCATION stack,
                            const std::function<PdoIdentity()>& identity, ULONG textTag, ULONG relationsTag,
                            NTSTATUS& status, ULONG_PTR& information)
{
    switch (stack->MinorFunction)
    {
    case IRP_MN_QUERY_ID:
    {
        // The identity is built once per ID query, before the type is looked at, so even a type
        // left unanswered costs one call.
        const PdoIdentity id = identity();
        switch (stack->Parameters.QueryId.IdType)
        {
        case BusQueryDeviceID:
            AnswerText({id.deviceId}, false, textTag, status, information);
            break;
        case BusQueryInstanceID:
            AnswerText({id.instanceId}, false, textTag, status, information);
            break;
        case BusQueryHardwareIDs:
            // Hardware and compatible ids are lists, hence multi; the other id types are single
            // strings.
            AnswerText(id.hardwareIds, true, textTag, status, information);
            break;
        case BusQueryCompatibleIDs:
            AnswerText(id.compatibleIds, true, textTag, status, information);
            break;
        case BusQueryDeviceSerialNumber:
            // Without a serial number the caller's status stays untouched, which reports the query
            // as not handled.
            if (!id.serialNumber.empty())
                AnswerText({id.serialNumber}, false, textTag, status, information);
            break;
        default:
            break;
        }
        return true;
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
    {
        const DEVICE_TEXT_TYPE type = stack->Parameters.QueryDeviceText.DeviceTextType;
        if (type == DeviceTextDescription)
            AnswerText({identity().description}, false, textTag, status, information);
        else if (type == DeviceTextLocationInformation)
            AnswerText({identity().location}, false, textTag, status, information);
        return true;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
        {
            // DEVICE_RELATIONS already has room for one object, and a target relation names
            // exactly one.
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), relationsTag));
            if (!relations)
            {
                status = STATUS_INSUFFICIENT_RESOURCES;
                return true;
            }
            // The receiver of a relations list drops one reference per object, so the device must
            // be referenced before it is listed.
            ObReferenceObject(device);
            relations->Count = 1;
            relations->Objects[0] = device;
            information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
        }
        // Other relation types also count as recognised, but status and information stay as the
        // caller passed them.
        return true;
    default:
        return false;
    }
}

} // namespace sim::usb::detail

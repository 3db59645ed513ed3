// WMI as a management tool and the tests see it: which device objects are registered as WMI
// providers, and the query and change of one instance of a data block by GUID, sent to the
// provider that offers it as IRP_MJ_SYSTEM_CONTROL. Drivers never include this header.
//
// Every call that sends an IRP must come from a machine thread at PASSIVE_LEVEL.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

namespace sim::wmi
{

// The device objects registered with IoWMIRegistrationControl, in registration order.
std::vector<PDEVICE_OBJECT> RegisteredDevices();
bool IsRegistered(PDEVICE_OBJECT device);

// The next count registrations fail at once with status.
void FailRegistrations(NTSTATUS status, ULONG count = 1);

struct GuidInfo
{
    GUID guid{};
    ULONG flags = 0;
    ULONG instanceCount = 0;
    PDEVICE_OBJECT pdo = nullptr; // with WMIREG_FLAG_INSTANCE_PDO
};
struct RegInfo
{
    std::u16string registryPath;
    std::vector<GuidInfo> guids;
};
// IRP_MN_REGINFO to a registered device.
NTSTATUS QueryRegInfo(PDEVICE_OBJECT device, RegInfo* info);

// IRP_MN_QUERY_SINGLE_INSTANCE for instance of the block guid, with room for bufferSize bytes of
// data. STATUS_BUFFER_TOO_SMALL with *needed set when the provider needs more; *data holds the
// block on success. STATUS_WMI_GUID_NOT_FOUND when no registered provider offers guid,
// STATUS_WMI_INSTANCE_NOT_FOUND when it has no such instance.
NTSTATUS QuerySingleInstance(const GUID& guid, ULONG instance, ULONG bufferSize, std::vector<UCHAR>* data,
                             ULONG* needed = nullptr);
// IRP_MN_CHANGE_SINGLE_INSTANCE with data as the new block.
NTSTATUS SetSingleInstance(const GUID& guid, ULONG instance, const std::vector<UCHAR>& data);
// IRP_MN_CHANGE_SINGLE_ITEM: item itemId of the block becomes data.
NTSTATUS SetSingleItem(const GUID& guid, ULONG instance, ULONG itemId, const std::vector<UCHAR>& data);

} // namespace sim::wmi

// The WMI stand-in: provider registration, the library's dispatch of system-control IRPs to a
// provider's callbacks, and the management side's queries and changes by GUID and instance.
#include <wmilib.h>

#include <cstring>
#include <vector>

#include "sim/wmi/wmi.h"
#include "tests/sim/kernel/io_fixture.h"

namespace
{

DEFINE_GUID(kTestGuid, 0x1E5B2C70, 0x0D1A, 0x4E6F, 0x9A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);
DEFINE_GUID(kOtherGuid, 0x1E5B2C71, 0x0D1A, 0x4E6F, 0x9A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);
constexpr ULONG kBlockSize = 4;

// The provider's state: one block of kBlockSize bytes per instance.
struct Provider
{
    // The row index is the WMI instance number, so the row count has to match the 2 in guid below.
    UCHAR blocks[2][kBlockSize] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    ULONG lastItem = 0;
    UNICODE_STRING path{};
    WMIGUIDREGINFO guid{&kTestGuid, 2, 0};
    WMILIB_CONTEXT context{};
};
// The callbacks get a device and an IRP but no pointer to the provider, so they reach its state
// through this one; the fixture sets it before a request can arrive.
Provider* g_provider = nullptr;

NTSTATUS QueryRegInfo(PDEVICE_OBJECT, PULONG flags, PUNICODE_STRING, PUNICODE_STRING* path, PUNICODE_STRING,
                      PDEVICE_OBJECT* pdo)
{
    *flags = 0;
    *pdo = nullptr;
    *path = &g_provider->path;
    return STATUS_SUCCESS;
}

// Checks the room before copying. A short buffer still completes with the needed size: 3 bytes
// available gives STATUS_BUFFER_TOO_SMALL and 4. The instance is used directly as the row, so it
// must be 0 or 1 on entry.
NTSTATUS QueryBlock(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG instance, ULONG, PULONG lengths, ULONG avail,
                    PUCHAR buffer)
{
    if (avail < kBlockSize)
        return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, kBlockSize, IO_NO_INCREMENT);
    std::memcpy(buffer, g_provider->blocks[instance], kBlockSize);
    lengths[0] = kBlockSize;
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, kBlockSize, IO_NO_INCREMENT);
}

// Only a buffer of exactly kBlockSize is copied; another size leaves the block as it was. Either
// way the IRP is completed here, with 0 bytes returned.
NTSTATUS SetBlock(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG instance, ULONG size, PUCHAR buffer)
{
    const NTSTATUS status = size == kBlockSize ? STATUS_SUCCESS : STATUS_INVALID_BUFFER_SIZE;
    if (NT_SUCCESS(status))
        std::memcpy(g_provider->blocks[instance], buffer, kBlockSize);
    return WmiCompleteRequest(device, irp, status, 0, IO_NO_INCREMENT);
}

// An item is one byte of the block, its id the offset. Id 2 with 0x42 turns 9 9 9 9 into 9 9 0x42
// 9; id 4 or a two-byte value is refused before anything changes.
NTSTATUS SetItem(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG instance, ULONG item, ULONG size, PUCHAR buffer)
{
    if (item >= kBlockSize || size != 1)
        return WmiCompleteRequest(device, irp, STATUS_WMI_ITEMID_NOT_FOUND, 0, IO_NO_INCREMENT);
    g_provider->blocks[instance][item] = buffer[0];
    g_provider->lastItem = item;
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
}

class WmiTest : public iotest::IoTest
{
  protected:
    WmiTest()
    {
        g_provider = &provider_;
        static const char16_t kPath[] = u"\\Registry\\Machine\\Services\\wmitest";
        provider_.path.Buffer = const_cast<PWSTR>(kPath);
        provider_.path.Length = provider_.path.MaximumLength = sizeof(kPath) - sizeof(char16_t);
        // One GUID, then the callbacks in WMILIB_CONTEXT order; the two nulls are the method and
        // function-control slots, which this provider does not offer.
        provider_.context = {1, &provider_.guid, QueryRegInfo, QueryBlock, SetBlock, SetItem, nullptr, nullptr};
        device_ = MakeDevice([this](PDEVICE_OBJECT device, PIRP irp) {
            SYSCTL_IRP_DISPOSITION disposition;
            const NTSTATUS status = WmiSystemControl(&provider_.context, device, irp, &disposition);
            // IrpProcessed means the IRP has already been dealt with by the library or a callback,
            // so it must not be touched again. For the other dispositions it is completed here, so
            // that the sender gets an answer.
            if (disposition != IrpProcessed)
            {
                irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return (NTSTATUS)STATUS_NOT_SUPPORTED;
            }
            return status;
        });
    }
    ~WmiTest() override
    {
        // A test may have deregistered already, and a second deregistration is an error. This
        // comes before g_provider is cleared, as the callbacks of a registered device would use
        // that pointer.
        if (sim::wmi::IsRegistered(device_))
            IoWMIRegistrationControl(device_, WMIREG_ACTION_DEREGISTER);
        g_provider = nullptr;
    }

    Provider provider_;
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(WmiTest, RegistrationIsOncePerDevice)
{
    EXPECT_EQ(IoWMIRegistrationControl(nullptr, WMIREG_ACTION_REGISTER), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoWMIRegistrationControl(device_, WMIREG_ACTION_DEREGISTER), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(IoWMIRegistrationControl(device_, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
    EXPECT_EQ(IoWMIRegistrationControl(device_, WMIREG_ACTION_REGISTER), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(sim::wmi::RegisteredDevices(), std::vector<PDEVICE_OBJECT>{device_});
    EXPECT_EQ(IoWMIRegistrationControl(device_, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
    EXPECT_FALSE(sim::wmi::IsRegistered(device_));
    sim::wmi::FailRegistrations(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoWMIRegistrationControl(device_, WMIREG_ACTION_REGISTER), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(sim::wmi::IsRegistered(device_));
}

TEST_F(WmiTest, QueriesAndChangesReachTheProvidersCallbacks)
{
    std::vector<UCHAR> data;
    EXPECT_EQ(sim::wmi::QuerySingleInstance(kTestGuid, 0, 16, &data), STATUS_WMI_GUID_NOT_FOUND)
        << "nothing registered";
    ASSERT_EQ(IoWMIRegistrationControl(device_, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);

    sim::wmi::RegInfo info;
    ASSERT_EQ(sim::wmi::QueryRegInfo(device_, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.registryPath, u"\\Registry\\Machine\\Services\\wmitest");
    ASSERT_EQ(info.guids.size(), 1u);
    EXPECT_EQ(info.guids[0].instanceCount, 2u);

    ASSERT_EQ(sim::wmi::QuerySingleInstance(kTestGuid, 1, 16, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, (std::vector<UCHAR>{5, 6, 7, 8}));
    ULONG needed = 0;
    EXPECT_EQ(sim::wmi::QuerySingleInstance(kTestGuid, 0, 3, &data, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, kBlockSize);
    EXPECT_EQ(sim::wmi::QuerySingleInstance(kTestGuid, 2, 16, &data), STATUS_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(sim::wmi::QuerySingleInstance(kOtherGuid, 0, 16, &data), STATUS_WMI_GUID_NOT_FOUND);

    EXPECT_EQ(sim::wmi::SetSingleInstance(kTestGuid, 0, {9, 9, 9, 9}), STATUS_SUCCESS);
    // Refused for its size, so the nines stay; the next call then changes only byte 2.
    EXPECT_EQ(sim::wmi::SetSingleInstance(kTestGuid, 0, {1}), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(sim::wmi::SetSingleItem(kTestGuid, 0, 2, {0x42}), STATUS_SUCCESS);
    EXPECT_EQ(provider_.lastItem, 2u);
    ASSERT_EQ(sim::wmi::QuerySingleInstance(kTestGuid, 0, 16, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, (std::vector<UCHAR>{9, 9, 0x42, 9}));
}

TEST_F(WmiTest, RequestsForAnotherProviderAreForwarded)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_QUERY_SINGLE_INSTANCE;
    // A device's own address serves as its provider id, so one more names some other provider.
    next->Parameters.WMI.ProviderId = (ULONG_PTR)device_ + 1;
    // WmiSystemControl reads the current stack location, so the one just filled in is made current
    // without sending the IRP.
    IoSetNextIrpStackLocation(irp);
    // Starts at a value neither check expects, so passing shows that the call wrote it.
    SYSCTL_IRP_DISPOSITION disposition = IrpProcessed;
    WmiSystemControl(&provider_.context, device_, irp, &disposition);
    EXPECT_EQ(disposition, IrpForward);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    WmiSystemControl(&provider_.context, device_, irp, &disposition);
    EXPECT_EQ(disposition, IrpNotWmi);
    // The IRP was neither sent nor completed, so the test that allocated it frees it.
    IoFreeIrp(irp);
}

} // namespace

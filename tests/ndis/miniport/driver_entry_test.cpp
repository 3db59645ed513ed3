// Driver entry: the NDIS revision and pool type chosen from the running system, the
// characteristics registered, the service path and name, the failures of every step, and unload.
#include "mp_fixture.h"

#include "ndis/data/mpusb.h"
#include "ndis/miniport/mpoid.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"
#include "sim/ndis/ndis_internal.h"
#include "sim/ndis/seat.h"
#include "sim/trace/trace.h"

namespace mptest
{
namespace
{

// Runs DriverEntry on simulated systems and checks what it leaves in g_Mp and registers with NDIS.
// A parameterised fixture passes each system version to the base fixture, which loads the driver
// there. Other tests make the driver object themselves, so that they can choose the registry path
// or make a step fail. After a failed entry they expect no pool memory held by the driver, no
// trace registration and no miniport handle. Whoever creates a driver object also deletes it, and
// unloads the driver first if its entry succeeded.
struct SystemCase
{
    const char* name;
    ULONG major;
    ULONG minor;
    bool ndis620;
    POOL_TYPE pool;
    ULONG mdlFlag;
};

class DriverEntrySystemTest : public MiniportTest, public ::testing::WithParamInterface<SystemCase>
{
  protected:
    // The version has to be fixed when the machine is built, before Load runs DriverEntry. The
    // test parameter is already available in the constructor.
    DriverEntrySystemTest() : MiniportTest(OnSystem(GetParam().major, GetParam().minor)) {}
};

TEST_P(DriverEntrySystemTest, RegistersTheRevisionTheSystemOffers)
{
    const SystemCase& c = GetParam();
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_TRUE(g_Mp.Ndis6Available);
    EXPECT_EQ(g_Mp.Ndis620Available != 0, c.ndis620);
    // The pool type and the MDL flag change together: from 6.2 on, both ask for memory that cannot
    // be executed.
    EXPECT_EQ(g_Mp.PoolType, c.pool);
    EXPECT_EQ(g_Mp.MdlMappingFlag, c.mdlFlag);
    EXPECT_EQ(g_Mp.DriverObject, Driver());
    EXPECT_EQ(g_Mp.SupportedOidListSize, 260u);
    EXPECT_EQ(g_Mp.SupportedGuidListSize, 28u);
    EXPECT_STREQ(g_Usb.Label, "vtusbnet");

    ASSERT_NE(g_Mp.MiniportDriverHandle, nullptr);
    EXPECT_EQ(sim::ndis::DriverHandle(kService), g_Mp.MiniportDriverHandle);
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& chars =
        sim::ndis::DriverFromHandle(g_Mp.MiniportDriverHandle)->chars;
    EXPECT_EQ(chars.Header.Type, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS);
    // Revision and size must match. Revision 2 is 0x10 bytes longer, which is room for two 8-byte
    // pointers, the direct OID handlers checked below.
    EXPECT_EQ(chars.Header.Revision, c.ndis620 ? 2 : 1);
    EXPECT_EQ(chars.Header.Size, c.ndis620 ? 0x98 : 0x88);
    EXPECT_EQ(chars.MajorNdisVersion, 6);
    EXPECT_EQ(chars.MinorNdisVersion, c.ndis620 ? 20 : 0);
    EXPECT_EQ(chars.MajorDriverVersion, 2);
    EXPECT_EQ(chars.MinorDriverVersion, 0);
    EXPECT_EQ(chars.Flags, (ULONG)NDIS_WDM_DRIVER);
    EXPECT_EQ(chars.SetOptionsHandler, MPMAIN_MiniportSetOptions);
    EXPECT_EQ(chars.InitializeHandlerEx, MPINI_MiniportInitializeEx);
    EXPECT_EQ(chars.HaltHandlerEx, MPMAIN_MiniportHalt);
    EXPECT_EQ(chars.UnloadHandler, MPMAIN_MiniportUnload);
    EXPECT_EQ(chars.PauseHandler, MPMAIN_MiniportPause);
    EXPECT_EQ(chars.RestartHandler, MPMAIN_MiniportRestart);
    EXPECT_EQ(chars.OidRequestHandler, MPOID_MiniportOidRequest);
    EXPECT_EQ(chars.CheckForHangHandlerEx, MPMAIN_MiniportCheckForHang);
    EXPECT_EQ(chars.ResetHandlerEx, MPMAIN_MiniportResetEx);
    EXPECT_EQ(chars.DevicePnPEventNotifyHandler, MPMAIN_MiniportDevicePnPEventNotify);
    EXPECT_EQ(chars.ShutdownHandlerEx, MPMAIN_MiniportShutdownEx);
    EXPECT_EQ(chars.CancelOidRequestHandler, MPOID_MiniportCancelOidRequest);
    EXPECT_NE(chars.SendNetBufferListsHandler, nullptr);
    EXPECT_NE(chars.ReturnNetBufferListsHandler, nullptr);
    EXPECT_NE(chars.CancelSendHandler, nullptr);
    if (c.ndis620)
    {
        EXPECT_EQ(chars.DirectOidRequestHandler, MPOID_MiniportDirectOidRequest);
        EXPECT_EQ(chars.CancelDirectOidRequestHandler, MPOID_MiniportCancelDirectOidRequest);
    }
    else
    {
        // Revision 1 ends before these two fields, so they stay null.
        EXPECT_EQ(chars.DirectOidRequestHandler, nullptr);
        EXPECT_EQ(chars.CancelDirectOidRequestHandler, nullptr);
    }
}

// The last row has minor version 0, so a test of the minor number alone would take it for the
// oldest system. The names become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Systems, DriverEntrySystemTest,
    ::testing::Values(SystemCase{"Vista", 6, 0, false, NonPagedPool, 0},
                      SystemCase{"Win7", 6, 1, true, NonPagedPool, 0},
                      SystemCase{"Win8", 6, 2, true, NonPagedPoolNx, MdlMappingNoExecute},
                      SystemCase{"Win10", 10, 0, true, NonPagedPoolNx, MdlMappingNoExecute}),
    [](const auto& info) { return std::string(info.param.name); });

// Adds nothing to the base fixture; it groups the tests that run on its default system.
class DriverEntryTest : public MiniportTest
{
};

TEST_F(DriverEntryTest, KeepsTheServicePathAndItsLastComponent)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    std::u16string expected = sim::io::ServiceRegistryPath(kService);
    // The stored path is counted and has no terminator, so the string is built from the length,
    // which is in bytes.
    EXPECT_EQ(std::u16string(g_Mp.ServicePath.Buffer, g_Mp.ServicePath.Length / sizeof(WCHAR)), expected);
    EXPECT_EQ(g_Mp.ServicePath.MaximumLength, g_Mp.ServicePath.Length) << "exactly the path, no terminator";
    EXPECT_STREQ(g_Mp.ServiceName, "sorvwwan");
    EXPECT_TRUE(sim::trace::IsRegistered(Driver()));
    EXPECT_NE(g_Mp.ControlRecordListLock, nullptr);
    EXPECT_TRUE(IsListEmpty(&g_Mp.AdapterList));
    for (UCHAR slot : g_Mp.AdapterIndexTable)
        EXPECT_EQ(slot, 0);
}

// DriverEntry called with a registry path of the test's choosing.
class DriverEntryPathTest : public MiniportTest
{
  protected:
    // Calls DriverEntry directly, because CallDriverEntry takes no path. The driver object
    // therefore has no entry routine, and the scope ties the call to it for the verifier. The
    // counted string points into the caller's path without copying it, and its lengths are bytes,
    // two for each character.
    NTSTATUS EnterWith(const std::u16string& path)
    {
        driver_ = sim::io::CreateDriverObject(kService, nullptr);
        UNICODE_STRING counted{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2),
                               const_cast<PWSTR>(path.data())};
        sim::verifier::DriverScope scope(driver_);
        return DriverEntry(driver_, &counted);
    }
    // Unloads before deleting, as the driver's unload still needs its object. The pointer is null
    // if the test never entered the driver.
    ~DriverEntryPathTest() override
    {
        if (driver_ != nullptr)
        {
            sim::io::UnloadDriver(driver_);
            sim::io::DeleteDriverObject(driver_);
        }
    }
    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(DriverEntryPathTest, PathWithoutBackslashIsTheServiceName)
{
    ASSERT_EQ(EnterWith(u"plainname"), STATUS_SUCCESS);
    EXPECT_STREQ(g_Mp.ServiceName, "plainname");
}

TEST_F(DriverEntryPathTest, OverlongLastComponentIsCutToFit)
{
    // The prefix has 18 characters, so the path is 318 characters or 636 bytes long. Only the
    // service name is cut, to 254 characters; the stored path keeps its full length.
    std::u16string path = u"\\REGISTRY\\MACHINE\\" + std::u16string(300, u'x');
    ASSERT_EQ(EnterWith(path), STATUS_SUCCESS);
    EXPECT_EQ(strlen(g_Mp.ServiceName), 254u);
    EXPECT_EQ(g_Mp.ServicePath.Length, path.size() * 2);
}

class OldSystemTest : public MiniportTest
{
  protected:
    // Version 5.1 comes before NDIS 6, which starts with 6.0.
    OldSystemTest() : MiniportTest(OnSystem(5, 1)) {}
};

TEST_F(OldSystemTest, SystemWithoutNdis6IsRefusedWithNothingLeft)
{
    PDRIVER_OBJECT driver = sim::io::CreateDriverObject(kService, DriverEntry);
    EXPECT_EQ(sim::io::CallDriverEntry(driver), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(g_Mp.Ndis6Available);
    EXPECT_EQ(sim::ndis::DriverHandle(kService), nullptr) << "nothing registered";
    // Checked before the driver object is deleted, since the usage is looked up by driver. There
    // is no unload after a failed entry.
    EXPECT_EQ(sim::pool::OutstandingByDriver(driver), sim::pool::Usage{}) << "nothing left allocated";
    EXPECT_FALSE(sim::trace::IsRegistered(driver));
    sim::io::DeleteDriverObject(driver);
}

TEST_F(DriverEntryTest, RefusedRegistrationLeavesNothingBehind)
{
    sim::ndis::FailNext(sim::ndis::Call::RegisterMiniportDriver, NDIS_STATUS_BAD_VERSION);
    PDRIVER_OBJECT driver = sim::io::CreateDriverObject(kService, DriverEntry);
    // The status from NDIS is handed on unchanged.
    EXPECT_EQ(sim::io::CallDriverEntry(driver), NDIS_STATUS_BAD_VERSION);
    // The globals are cleared as well as freed, so nothing later can use a stale pointer.
    EXPECT_EQ(g_Mp.MiniportDriverHandle, nullptr);
    EXPECT_EQ(g_Mp.ControlRecordListLock, nullptr);
    EXPECT_EQ(g_Mp.ServicePath.Buffer, nullptr);
    EXPECT_EQ(sim::pool::OutstandingByDriver(driver), sim::pool::Usage{});
    EXPECT_FALSE(sim::trace::IsRegistered(driver));
    sim::io::DeleteDriverObject(driver);
}

TEST_F(DriverEntryTest, EveryAllocationOfDriverEntryMayFail)
{
    // Fails the first allocation, then the second, and so on, until a run is too short to reach
    // the chosen one. If DriverEntry made 3 allocations, the fourth round would hit nothing, have
    // to succeed and end the loop.
    for (ULONG64 nth = 1;; ++nth)
    {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
        PDRIVER_OBJECT driver = sim::io::CreateDriverObject(kService, DriverEntry);
        ASSERT_NE(driver, nullptr);
        ULONG64 failedBefore = sim::pool::FailedAllocationCount();
        // Armed after the driver object exists, so that only allocations made from here on are
        // counted.
        sim::verifier::FailAllocationNumber(nth);
        NTSTATUS status = sim::io::CallDriverEntry(driver);
        sim::verifier::ClearAllocationFailures();
        // The status cannot tell whether the failure was reached, since the entry may succeed in
        // spite of a failed allocation. The counter can.
        bool hit = sim::pool::FailedAllocationCount() != failedBefore;
        if (NT_SUCCESS(status))
        {
            // Such a run must leave a working driver, so it is unloaded under the recorder to show
            // that the teardown copes with what is absent.
            EXPECT_NE(g_Mp.MiniportDriverHandle, nullptr);
            sim::verifier::Recorder recorder;
            sim::io::UnloadDriver(driver);
            EXPECT_TRUE(recorder.Violations().empty()) << recorder.Violations().front().message;
        }
        else
        {
            // The status depends on which step ran out of memory, so any of these three is
            // accepted.
            EXPECT_TRUE(status == STATUS_UNSUCCESSFUL || status == NDIS_STATUS_FAILURE ||
                        status == NDIS_STATUS_RESOURCES)
                << std::hex << status;
            EXPECT_EQ(sim::pool::OutstandingByDriver(driver), sim::pool::Usage{});
            EXPECT_FALSE(sim::trace::IsRegistered(driver));
            EXPECT_EQ(sim::ndis::DriverHandle(kService), nullptr);
        }
        // Every round makes and deletes its own driver object, so no usage carries over to the
        // next.
        sim::io::DeleteDriverObject(driver);
        if (!hit)
        {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
    }
}

TEST_F(DriverEntryTest, UnloadFreesTheDriverWideState)
{
    PDRIVER_OBJECT driver = sim::io::CreateDriverObject(kService, DriverEntry);
    ASSERT_EQ(sim::io::CallDriverEntry(driver), STATUS_SUCCESS);
    // Without memory held at this point, the zero usage after the unload would prove nothing.
    ASSERT_NE(sim::pool::OutstandingByDriver(driver).blocks, 0u);
    {
        // The block limits the recorder to the unload.
        sim::verifier::Recorder recorder;
        sim::io::UnloadDriver(driver);
        EXPECT_TRUE(recorder.Violations().empty());
    }
    EXPECT_EQ(sim::pool::OutstandingByDriver(driver), sim::pool::Usage{});
    EXPECT_EQ(g_Mp.ControlRecordListLock, nullptr);
    EXPECT_EQ(g_Mp.MiniportDriverHandle, nullptr);
    EXPECT_FALSE(sim::trace::IsRegistered(driver));
    sim::io::DeleteDriverObject(driver);
}

} // namespace
} // namespace mptest

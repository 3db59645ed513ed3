// Shared fixture for the PnP and power managers' tests: a booted kernel, a small kernel-style test
// driver that any number of services can load (function driver or filter, behaviour chosen per
// service), a test bus driver whose children the test plugs and unplugs, and what they all saw.
#pragma once

#include "support/kthread.h"

#include <gtest/gtest.h>
#include <wdm.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pnp.h"
#include "sim/kernel/po.h"
#include "sim/kernel/registry.h"
#include "sim/kernel/sched.h"
#include "sim/kernel/verifier.h"

namespace pnptest
{

using sim::test::Thread;
using sim::test::WaitForever;

// {86E0D1E0-8089-11D0-9CE4-08003E301F73}: the interface class the test driver registers.
DEFINE_GUID(kTestInterface, 0x86e0d1e0, 0x8089, 0x11d0, 0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73);
// {4D36E978-E325-11CE-BFC1-08002BE10318}: the setup class of the test devices.
DEFINE_GUID(kTestClass, 0x4d36e978, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);

// One request as a test driver saw it when it arrived.
struct Seen
{
    std::u16string service;
    PDEVICE_OBJECT device = nullptr;
    UCHAR major = 0;
    UCHAR minor = 0;
    NTSTATUS statusOnArrival = 0; // IoStatus.Status as the driver received the IRP
    POWER_STATE_TYPE powerType = SystemPowerState;
    POWER_STATE powerState{};
    KIRQL irql = PASSIVE_LEVEL;
    std::u16string fileName; // IRP_MJ_CREATE
};

// How one service's driver behaves; read by the driver at the moment it needs the answer.
struct Behaviour
{
    NTSTATUS addDevice = STATUS_SUCCESS;
    // PnP minors the driver fails itself (not passed down) with the status.
    std::map<UCHAR, NTSTATUS> failPnp;
    // QUERY_POWER, and a system SET_POWER, fail with these statuses when set.
    NTSTATUS failQueryPower = STATUS_SUCCESS;
    NTSTATUS failSystemSetPower = STATUS_SUCCESS;
    // REMOVE is held this many seconds before the driver passes it on.
    LONGLONG holdRemoveSeconds = 0;
    // The FDO's name ("\Device\PnpTest0"); unnamed when empty.
    std::u16string fdoName;
    bool pendStart = false;         // START is held until CompletePendingStart
    bool deviceIrps = false;        // a system SET_POWER is followed by a D-IRP the driver requests
    bool hookPower = false;         // after DriverEntry the driver replaces its IRP_MJ_POWER entry
    bool leakAtUnload = false;      // DriverEntry allocates a block nobody frees
    bool registerInterface = false; // kTestInterface on the PDO, enabled at START
};

class World
{
  public:
    static World& Get()
    {
        static World world;
        return world;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.clear();
        behaviours_.clear();
        events_.clear();
    }
    void Record(const Seen& seen)
    {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(seen);
    }
    void Event(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(what);
    }
    std::vector<Seen> SeenRequests()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    void ClearSeen()
    {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.clear();
        events_.clear();
    }
    Behaviour& For(const std::u16string& service)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return behaviours_[service];
    }

  private:
    std::mutex lock_;
    std::vector<Seen> seen_;
    std::vector<std::string> events_;
    std::map<std::u16string, Behaviour> behaviours_;
};

// The PnP minors of what a service saw (in order), as names.
std::vector<std::string> PnpSeenBy(const std::u16string& service);
// "service MINOR" for every PnP IRP any test driver saw, in order.
std::vector<std::string> PnpSeen();

// The test driver's entry: every service the fixture loads runs it.
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
// The test bus driver's entry (service "pnpbus").
NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The extension of every device the test driver creates.
struct TestDevice
{
    ULONG magic;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    bool surpriseRemoved;
    bool removed;
    PIRP pendingStart;
    UNICODE_STRING interfaceName;
    PVOID leaked;
};
constexpr ULONG kTestDeviceMagic = 0x54534554; // "TEST"

// Completes a START a driver held (Behaviour::pendStart), passing it down first.
void CompletePendingStart(PDEVICE_OBJECT device);
// The test driver's device of service on node's stack (nullptr when none).
PDEVICE_OBJECT DeviceOf(sim::pnp::Node node, const std::u16string& service);

// The bus driver's children: the test adds and removes them and tells the PnP manager.
void BusAddChild(PDEVICE_OBJECT busFdo, const std::u16string& deviceId);
void BusRemoveChild(PDEVICE_OBJECT busFdo, const std::u16string& deviceId);

// A root device with the test driver as function driver and the given filters.
inline sim::pnp::DeviceDescription RootTestDevice(const std::u16string& id = u"PNPTEST",
                                                  std::vector<std::u16string> lower = {},
                                                  std::vector<std::u16string> upper = {},
                                                  const std::u16string& service = u"pnptest")
{
    sim::pnp::DeviceDescription description;
    description.deviceId = id;
    description.deviceDescription = u"Test device";
    description.hardwareIds = {u"ROOT\\" + id, u"PNPTEST_GENERIC"};
    description.locationInformation = u"Root slot 1";
    sim::pnp::DriverInstall install;
    install.service = service;
    install.lowerFilters = std::move(lower);
    install.upperFilters = std::move(upper);
    install.classGuid = kTestClass;
    install.className = u"Ports";
    install.manufacturer = u"Test maker";
    description.install = install;
    return description;
}

class PnpTest : public ::testing::Test
{
  protected:
    PnpTest() { World::Get().Reset(); }
    ~PnpTest() override { World::Get().Reset(); }

    // Loads the test driver for service (made known for on-demand loading too).
    PDRIVER_OBJECT Load(const std::u16string& service = u"pnptest")
    {
        PDRIVER_OBJECT driver = nullptr;
        EXPECT_EQ(sim::pnp::LoadDriver(service, TestDriverEntry, &driver), STATUS_SUCCESS);
        return driver;
    }
    static Behaviour& Behave(const std::u16string& service) { return World::Get().For(service); }

    sim::Kernel kernel_;
};



} // namespace pnptest

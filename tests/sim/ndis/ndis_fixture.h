// Shared fixture of NDIS's tests: a booted kernel, a small NDIS 6 test miniport whose behaviour
// each test chooses per service (its NDIS version, attributes, OID answers, send handling and a
// few deliberate faults), root devices of the network class that PnP starts it on, and helpers
// through which a test acts as the miniport (indicate, complete, answer).
#pragma once

#include <gtest/gtest.h>
#include <ndis.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/kernel/kernel.h"
#include "sim/kernel/pnp.h"
#include "sim/kernel/registry.h"
#include "sim/kernel/sched.h"
#include "sim/kernel/verifier.h"
#include "sim/ndis/seat.h"

namespace ndistest {

// {4D36E972-E325-11CE-BFC1-08002BE10318}: the network adapter setup class.
DEFINE_GUID(kNetClass, 0x4d36e972, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);

constexpr LONGLONG kSecond = sim::clock::kSecond;

// How the test miniport answers one OID.
struct OidAnswer {
    enum class Kind {
        Sync,     // the handler's return value
        Pend,     // NDIS_STATUS_PENDING; the test completes it (CompletePendingOid)
        Indicate, // NDIS_STATUS_INDICATION_REQUIRED; the test indicates the answer (IndicateAnswer)
        CompleteAndReturn, // a fault: NdisMOidRequestComplete inside the handler, then status returned
    } kind = Kind::Sync;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    std::vector<UCHAR> data; // a query's answer
};

struct Behaviour {
    UCHAR ndisMinor = 20; // registers as NDIS 6.0 (0) or 6.20 (20)
    std::function<void(NDIS_MINIPORT_DRIVER_CHARACTERISTICS&)> characteristics; // edits before registering
    NDIS_STATUS registerStatus = NDIS_STATUS_SUCCESS; // what DriverEntry expects (for the log only)
    NDIS_STATUS initialize = NDIS_STATUS_SUCCESS;
    bool registrationAttributes = true; // false: a fault, initialisation "succeeds" without them
    bool generalAttributes = true;      // false: a fault, likewise
    bool generalBeforeRegistration = false;
    std::function<void(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES&)> editRegistration;
    std::function<void(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES&)> editGeneral;
    ULONG attributeFlags = NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM | NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK |
                           NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND;
    UINT hangSeconds = 4;
    bool checkForHang = true;  // registers a hang check handler
    bool hungOnce = false;     // the next hang check says TRUE
    bool pendReset = false;
    bool pendPause = false;    // the test completes it (CompletePause)
    bool completeSendsAtOnce = true; // inside the send handler; else queued until CompleteSends
    NDIS_STATUS sendStatus = NDIS_STATUS_SUCCESS;
    bool pauseFlushesSends = true; // false: pause returns with queued sends left (a fault)
    bool hookPower = false;    // replaces IRP_MJ_POWER after registering and passes IRPs on
    bool pendRestart = false;
    PKEVENT initGate = nullptr; // MiniportInitializeEx waits for it
    std::vector<NDIS_OID> supportedOids{OID_GEN_SUPPORTED_LIST, OID_GEN_MEDIA_CONNECT_STATUS, OID_PNP_CAPABILITIES,
                                        OID_PNP_SET_POWER, OID_PNP_QUERY_POWER};
    std::map<NDIS_OID, OidAnswer> oids;
};

// A request that answered NDIS_STATUS_INDICATION_REQUIRED: what the miniport kept of it (the
// request itself is NDIS's again once the handler returned).
struct DueAnswer {
    NDIS_OID oid;
    PVOID requestId;
    NDIS_HANDLE requestHandle;
    PNDIS_OID_REQUEST request; // only as a value: it may not be used any more
};

// One adapter of the test miniport (its MiniportAdapterContext).
struct Miniport {
    ULONG magic;
    std::u16string service;
    NDIS_HANDLE handle;
    NDIS_MINIPORT_INIT_PARAMETERS init; // as MiniportInitializeEx received them
    PDEVICE_OBJECT pdo, fdo, lower;
    NDIS_HANDLE receivePool;
    NDIS_SPIN_LOCK lock;
    std::vector<PNET_BUFFER_LIST> freeReceives;   // under lock
    std::vector<PNET_BUFFER_LIST> queuedSends;    // under lock
    std::vector<PNDIS_OID_REQUEST> pendingOids;   // under lock
    PNDIS_OID_REQUEST lastCompleted = nullptr;    // the last request CompletePendingOid completed
    std::vector<DueAnswer> indicationDue;         // waiting for IndicateAnswer
    std::vector<std::vector<UCHAR>> sentBytes;    // every NET_BUFFER the miniport got, in order
    ULONG returns = 0;      // ReturnNetBufferLists calls
    ULONG returnedLists = 0;
    KIRQL lastReturnIrql = PASSIVE_LEVEL;
    ULONG lastReturnFlags = 0;
    bool paused = false;
};
constexpr ULONG kMiniportMagic = 0x504D5454; // "TTMP"
constexpr size_t kReceiveRecords = 8;
constexpr ULONG kReceiveBytes = 2048;

// Everything the test miniports did, in order ("initialize", "pause", "oid query 0x00010101", ...).
class World {
public:
    static World& Get()
    {
        static World world;
        return world;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(lock_);
        behaviours_.clear();
        log_.clear();
        registered_.clear();
    }
    Behaviour& For(const std::u16string& service)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return behaviours_[service];
    }
    // The one hang a test asked for, taken under the lock: the hang check runs in a DPC, which may
    // still run while a test's end resets the world.
    bool TakeHungOnce(const std::u16string& service)
    {
        std::lock_guard<std::mutex> guard(lock_);
        Behaviour& b = behaviours_[service];
        const bool hung = b.hungOnce;
        b.hungOnce = false;
        return hung;
    }
    void Log(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(lock_);
        log_.push_back(what);
    }
    std::vector<std::string> TheLog()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return log_;
    }
    void ClearLog()
    {
        std::lock_guard<std::mutex> guard(lock_);
        log_.clear();
    }
    // Entries of the log that start with prefix.
    std::vector<std::string> Logged(const std::string& prefix)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> found;
        for (const std::string& entry : log_)
            if (entry.rfind(prefix, 0) == 0)
                found.push_back(entry);
        return found;
    }
    void SetRegistered(const std::u16string& service, NDIS_STATUS status, NDIS_HANDLE handle)
    {
        std::lock_guard<std::mutex> guard(lock_);
        registered_[service] = {status, handle};
    }
    std::pair<NDIS_STATUS, NDIS_HANDLE> Registered(const std::u16string& service)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return registered_[service];
    }

private:
    std::mutex lock_;
    std::map<std::u16string, Behaviour> behaviours_;
    std::vector<std::string> log_;
    std::map<std::u16string, std::pair<NDIS_STATUS, NDIS_HANDLE>> registered_;
};

// The test miniport's DriverEntry (any service name; the behaviour is looked up by it).
NTSTATUS TestMiniportEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The miniport's context of an adapter.
Miniport* MiniportOf(sim::ndis::Adapter* adapter);

// Acting as the miniport (from the calling thread; atDispatch raises to DISPATCH_LEVEL first).
// One NET_BUFFER_LIST per packet, chained in one indication; returns the lists indicated.
std::vector<PNET_BUFFER_LIST> IndicateReceive(Miniport* miniport, const std::vector<std::vector<UCHAR>>& packets, ULONG flags = 0,
                     bool atDispatch = false);
// Completes the queued sends (all lists in one chain) with status; returns how many.
size_t CompleteSends(Miniport* miniport, NDIS_STATUS status, bool atDispatch = false);
size_t QueuedSends(Miniport* miniport);
// Completes the oldest pended OID with status (and, for a query, data as its answer).
void CompletePendingOid(Miniport* miniport, NDIS_STATUS status, const std::vector<UCHAR>& data = {});
size_t PendingOids(Miniport* miniport);
// Indicates code with the RequestId and RequestHandle of the index-th request that answered
// NDIS_STATUS_INDICATION_REQUIRED (and forgets it).
void IndicateAnswer(Miniport* miniport, size_t index, NDIS_STATUS code, const std::vector<UCHAR>& data);
size_t AnswersDue(Miniport* miniport);
void IndicateStatus(Miniport* miniport, NDIS_STATUS code, const std::vector<UCHAR>& data, bool atDispatch = false);
void IndicateLink(Miniport* miniport, NDIS_MEDIA_CONNECT_STATE state, ULONG64 speed = 100000000);
void CompletePause(Miniport* miniport);

// A root device of the network class with the service as its driver, and values for its driver
// key. PnP installs and starts it.
sim::pnp::DeviceDescription NetDevice(const std::u16string& service, const std::u16string& id = u"NDISTEST",
                                      std::vector<sim::registry::Value> driverKey = {});

inline sim::registry::Value Dword(const std::u16string& name, ULONG value)
{
    sim::registry::Value v{name, REG_DWORD, std::vector<UCHAR>(4)};
    memcpy(v.data.data(), &value, 4);
    return v;
}
inline sim::registry::Value Text(const std::u16string& name, const std::u16string& text, ULONG type = REG_SZ)
{
    sim::registry::Value v{name, type, {}};
    const auto* bytes = reinterpret_cast<const UCHAR*>(text.c_str());
    v.data.assign(bytes, bytes + (text.size() + 1) * sizeof(char16_t));
    return v;
}
inline sim::registry::Value Binary(const std::u16string& name, std::vector<UCHAR> bytes)
{
    return sim::registry::Value{name, REG_BINARY, std::move(bytes)};
}

// Runs body on a machine thread; Join (or the destructor) waits for its end.
class Thread {
public:
    explicit Thread(std::function<void()> body, const char* label = "test")
        : thread_(sim::ps::StartThread(label, std::move(body), nullptr))
    {
    }
    ~Thread()
    {
        if (thread_)
            Join();
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    void Join()
    {
        KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread_);
        thread_ = nullptr;
    }

private:
    PKTHREAD thread_;
};

inline sim::KernelConfig OsVersion(ULONG major, ULONG minor)
{
    sim::KernelConfig config;
    config.osMajor = major;
    config.osMinor = minor;
    return config;
}

class NdisTest : public ::testing::Test {
protected:
    explicit NdisTest(const sim::KernelConfig& config = {}) : kernel_(config)
    {
        World::Get().Reset();
        for (const char16_t* service : {u"ndis620", u"ndis60"})
            sim::pnp::RegisterDriverImage(service, TestMiniportEntry);
        Behave(u"ndis60").ndisMinor = 0;
    }
    ~NdisTest() override { World::Get().Reset(); }

    static Behaviour& Behave(const std::u16string& service) { return World::Get().For(service); }

    // Plugs a network device for the service and returns its adapter (running, or whatever PnP
    // left it in).
    sim::ndis::Adapter* Plug(const std::u16string& service = u"ndis620", const std::u16string& id = u"NDISTEST",
                             std::vector<sim::registry::Value> driverKey = {})
    {
        node_ = sim::pnp::PlugRootDevice(NetDevice(service, id, std::move(driverKey)));
        EXPECT_NE(node_, nullptr);
        return node_ ? sim::ndis::FindAdapter(sim::pnp::Pdo(node_)) : nullptr;
    }

    sim::Kernel kernel_;
    sim::pnp::Node node_ = nullptr;
};

// Bytes 0..n-1 plus a seed, as packet contents.
inline std::vector<UCHAR> Bytes(size_t n, UCHAR seed = 0)
{
    std::vector<UCHAR> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = (UCHAR)(seed + i);
    return bytes;
}

} // namespace ndistest

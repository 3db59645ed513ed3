// The OID layer's fixture: a whole machine with a running adapter (InitTest), and OID requests
// issued through NDIS's seat from a machine thread, as the mobile-broadband service issues them.
#pragma once

#include <gtest/gtest.h>
#include <ndis.h>

#include <cstring>
#include <vector>

#include "ini_fixture.h"
#include "ndis/miniport/mpoid.h"
#include "sim/kernel/kernel.h"

namespace oidtest
{

using Bytes = std::vector<UCHAR>;
constexpr LONGLONG kOidWait = 10 * sim::clock::kSecond;

inline Bytes U32(ULONG value)
{
    Bytes b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}
inline Bytes U64(ULONG64 value)
{
    Bytes b(8);
    std::memcpy(b.data(), &value, 8);
    return b;
}
inline Bytes U16(USHORT value)
{
    Bytes b(2);
    std::memcpy(b.data(), &value, 2);
    return b;
}

class OidTest : public initest::InitTest
{
  protected:
    // Starts the machine and its adapter; fails the test when it does not run.
    void SetUp() override
    {
        adapter_ = Start();
        ASSERT_NE(adapter_, nullptr);
        ASSERT_EQ(sim::ndis::State(adapter_), sim::ndis::AdapterState::Running);
        mp_ = Miniport();
        ASSERT_NE(mp_, nullptr);
    }

    sim::ndis::OidResult Run(const sim::ndis::OidRequest& request)
    {
        sim::ndis::OidResult result;
        initest::OnMachineThread([&] { result = sim::ndis::Oid(adapter_, request, kOidWait); });
        return result;
    }
    sim::ndis::OidResult Query(NDIS_OID oid, ULONG bufferLength)
    {
        sim::ndis::OidRequest request;
        request.type = NdisRequestQueryInformation;
        request.oid = oid;
        request.bufferLength = bufferLength;
        return Run(request);
    }
    sim::ndis::OidResult Set(NDIS_OID oid, const Bytes& input)
    {
        sim::ndis::OidRequest request;
        request.type = NdisRequestSetInformation;
        request.oid = oid;
        request.input = input;
        return Run(request);
    }

    sim::ndis::Adapter* adapter_ = nullptr;
    MiniportAdapter* mp_ = nullptr;
};

} // namespace oidtest

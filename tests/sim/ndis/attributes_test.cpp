// NdisMSetMiniportAttributes during initialisation: each record's header and contents checked
// (a refused record leaves the adapter without it, and the start fails), an injected failure, and
// what NDIS keeps of accepted attributes.
#include <gmock/gmock.h>

#include "ndis_fixture.h"
#include "sim/kernel/pool.h"

namespace {

using namespace ndistest;
using ::testing::ElementsAre;

// The two edit functions change a record the miniport is about to hand to NDIS; nullptr leaves it
// as it is. The statuses are what NDIS is expected to answer for each record.
struct AttributeCase {
    const char* name;
    std::function<void(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES&)> registration;
    std::function<void(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES&)> general;
    NDIS_STATUS registrationStatus;
    // This has no meaning when the registration record is refused, since the general record is
    // then not sent; such cases just fill in success.
    NDIS_STATUS generalStatus;
};

class AttributeTest : public NdisTest, public ::testing::WithParamInterface<AttributeCase> {};

TEST_P(AttributeTest, RecordsAreChecked)
{
    const AttributeCase& c = GetParam();
    // The edits have to be in place before Plug, which runs the initialisation that uses them.
    Behave(u"ndis620").editRegistration = c.registration;
    Behave(u"ndis620").editGeneral = c.general;
    sim::ndis::Adapter* adapter = Plug();
    // Plug returns an adapter even when the start fails, so the log and the last status can be
    // examined in the refused cases too.
    ASSERT_NE(adapter, nullptr);
    char registration[64], general[64];
    snprintf(registration, sizeof registration, "registration attributes 0x%08X", (unsigned)c.registrationStatus);
    snprintf(general, sizeof general, "general attributes 0x%08X", (unsigned)c.generalStatus);
    EXPECT_THAT(World::Get().Logged("registration attributes"), ElementsAre(registration));
    // The miniport gives up at the first refusal, with its status.
    NDIS_STATUS refused = c.registrationStatus != NDIS_STATUS_SUCCESS ? c.registrationStatus : c.generalStatus;
    if (c.registrationStatus == NDIS_STATUS_SUCCESS)
    {
        EXPECT_THAT(World::Get().Logged("general attributes"), ElementsAre(general));
    }
    EXPECT_EQ(sim::ndis::Info(adapter).lastInitializeStatus, refused);
    // Compares two truth values, so it covers both directions: the adapter runs if both records
    // were accepted, and must not run if either was refused.
    EXPECT_EQ(sim::ndis::State(adapter) == sim::ndis::AdapterState::Running, refused == NDIS_STATUS_SUCCESS);
}

// A revision and its size have to match: lowering both to revision 1 is accepted, while lowering
// the size alone is refused. An address length of 33 is one more than the 32 bytes a record can
// hold. An OID takes 4 bytes, so a list length of 6 would end in the middle of the second entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeTest,
    ::testing::Values(
        AttributeCase{"Accepted", nullptr, nullptr, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS},
        AttributeCase{"Ndis60GeneralRecordFromAn620Miniport", nullptr,
                      [](auto& g) {
                          g.Header.Revision = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
                          g.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
                      },
                      NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS},
        AttributeCase{"RegistrationTooSmall", [](auto& r) { r.Header.Size = 16; }, nullptr,
                      NDIS_STATUS_INVALID_PARAMETER, NDIS_STATUS_SUCCESS},
        AttributeCase{"UnknownType", [](auto& r) { r.Header.Type = NDIS_OBJECT_TYPE_DEFAULT; }, nullptr,
                      NDIS_STATUS_INVALID_PARAMETER, NDIS_STATUS_SUCCESS},
        AttributeCase{"GeneralRevision2OfRevision1Size", nullptr,
                      [](auto& g) { g.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1; },
                      NDIS_STATUS_SUCCESS, NDIS_STATUS_INVALID_PARAMETER},
        AttributeCase{"MacAddressTooLong", nullptr, [](auto& g) { g.MacAddressLength = 33; }, NDIS_STATUS_SUCCESS,
                      NDIS_STATUS_INVALID_PARAMETER},
        AttributeCase{"OidListOfPartialEntries", nullptr, [](auto& g) { g.SupportedOidListLength = 6; },
                      NDIS_STATUS_SUCCESS, NDIS_STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return info.param.name; });

class AttributeFailureTest : public NdisTest {};

TEST_F(AttributeFailureTest, InjectedFailureAndNoMemoryForTheOidList)
{
    // The failure applies to the next call, which is the one for the registration attributes.
    // 0xC000009A in the log is NDIS_STATUS_RESOURCES.
    sim::ndis::FailNext(sim::ndis::Call::SetMiniportAttributes, NDIS_STATUS_RESOURCES);
    sim::ndis::Adapter* first = Plug(u"ndis620", u"NDISA");
    EXPECT_THAT(World::Get().Logged("registration attributes"), ElementsAre("registration attributes 0xC000009A"));
    // The start failed, and PnP removed the device again.
    EXPECT_EQ(sim::pnp::State(node_), sim::pnp::NodeState::Failed);
    EXPECT_EQ(sim::ndis::State(first), sim::ndis::AdapterState::Removed);

    // Without this the log would still hold the lines of the first adapter, and ElementsAre
    // accepts exactly one.
    World::Get().ClearLog();
    // One allocation with this tag fails. The registration attributes still pass and the general
    // ones do not, because NDIS needs memory there to copy the OID list.
    sim::verifier::FailAllocationsWithTag(sim::pool::MakeTag("NDat"), 1);
    sim::ndis::Adapter* second = Plug(u"ndis620", u"NDISB");
    EXPECT_THAT(World::Get().Logged("general attributes"), ElementsAre("general attributes 0xC000009A"));
    EXPECT_EQ(sim::pnp::State(node_), sim::pnp::NodeState::Failed);
    EXPECT_EQ(sim::ndis::State(second), sim::ndis::AdapterState::Removed);
}

TEST_F(AttributeFailureTest, NdisKeepsItsOwnCopyOfTheSupportedList)
{
    Behave(u"ndis620").supportedOids = {OID_GEN_SUPPORTED_LIST, OID_GEN_VENDOR_ID, OID_PNP_SET_POWER};
    sim::ndis::Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    sim::ndis::AdapterInfo info = sim::ndis::Info(adapter);
    EXPECT_THAT(info.supportedOids, ElementsAre(OID_GEN_SUPPORTED_LIST, OID_GEN_VENDOR_ID, OID_PNP_SET_POWER));
    // The pointer in the kept record is cleared because the list it named belongs to the miniport;
    // the entries are found in info.supportedOids instead. The length stays as it was given: three
    // OIDs of 4 bytes make 12.
    EXPECT_EQ(info.general.SupportedOidList, nullptr);
    EXPECT_EQ(info.general.SupportedOidListLength, 12u);
    EXPECT_EQ(info.registration.AttributeFlags, Behave(u"ndis620").attributeFlags);
    EXPECT_TRUE(info.registrationAttributesSet && info.generalAttributesSet);
}

} // namespace

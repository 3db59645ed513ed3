// Fault rule matching.
#include "sim/modem/faults.h"

namespace sim::modem
{

// Decides whether a control request, endpoint transfer, encapsulated response or pipe reset is hit
// by a fault. The lookups filter first and call Take just on a rule that matches, so other traffic
// does not use up its skip or count. When Take declines, the walk goes on, and a later matching
// rule counts the same occurrence too.
bool RequestMatch::Matches(const SetupPacket& setup) const
{
    return (!requestType || *requestType == setup.requestType) && (!request || *request == setup.request) &&
           (!value || *value == setup.value) && (!index || *index == setup.index);
}

void FaultPlan::FailResets(uint8_t endpoint, uint32_t failures, USBD_STATUS status)
{
    // One rule per endpoint: arming again replaces the failures still left instead of adding to
    // them.
    for (ResetRule& r : resets_)
    {
        if (r.endpoint == endpoint)
        {
            r.failures = failures;
            r.status = status;
            return;
        }
    }
    resets_.push_back({endpoint, failures, status});
}

void FaultPlan::Clear()
{
    control_.clear();
    endpoint_.clear();
    response_.clear();
    resets_.clear();
}

std::optional<ControlFault> FaultPlan::OnControl(const SetupPacket& setup)
{
    for (auto& armed : control_)
    {
        if (armed.rule.match.Matches(setup) && armed.Take())
            return armed.rule;
    }
    return std::nullopt;
}

std::optional<EndpointFault> FaultPlan::OnEndpoint(uint8_t endpoint, bool hasData)
{
    for (auto& armed : endpoint_)
    {
        if (armed.rule.endpoint != endpoint)
            continue;
        // Tested before Take, so idle transfers do not use up a rule that waits for data.
        if (!hasData && !armed.rule.whenIdle)
            continue;
        if (armed.Take())
            return armed.rule;
    }
    return std::nullopt;
}

std::optional<ResponseFault> FaultPlan::OnResponse(uint16_t interfaceNumber)
{
    for (auto& armed : response_)
    {
        if (armed.rule.interfaceNumber && *armed.rule.interfaceNumber != interfaceNumber)
            continue;
        if (armed.Take())
            return armed.rule;
    }
    return std::nullopt;
}

std::optional<USBD_STATUS> FaultPlan::OnReset(uint8_t endpoint)
{
    for (ResetRule& r : resets_)
    {
        if (r.endpoint == endpoint && r.failures > 0)
        {
            --r.failures;
            return r.status;
        }
    }
    return std::nullopt;
}

} // namespace sim::modem

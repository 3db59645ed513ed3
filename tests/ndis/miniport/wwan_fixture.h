// WWAN OIDs through the seat against a whole machine, as the mobile-broadband service issues them:
// queries and sets answered by indications (several for one request where the driver sends
// intermediate ones), and the unsolicited indications that follow the modem's own reports.
#pragma once

#include <gtest/gtest.h>
#include <ndis.h>
#include <ndiswwan.h>

#include <cstring>
#include <optional>
#include <vector>

#include "ini_fixture.h"
#include "sim/kernel/kernel.h"

namespace wwantest
{

using Bytes = std::vector<UCHAR>;
constexpr LONGLONG kWait = 60 * sim::clock::kSecond;

template <class T> Bytes BytesOf(const T& value)
{
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&value);
    return Bytes(b, b + sizeof(value));
}

template <class T> T As(const std::vector<UCHAR>& buffer, size_t offset = 0)
{
    T value = {};
    if (buffer.size() >= offset + sizeof(T))
        std::memcpy(&value, buffer.data() + offset, sizeof(T));
    return value;
}

inline NDIS_OBJECT_HEADER Header(USHORT size)
{
    NDIS_OBJECT_HEADER h = {};
    h.Type = NDIS_OBJECT_TYPE_DEFAULT;
    h.Revision = 1;
    h.Size = size;
    return h;
}

class WwanTest : public initest::InitTest
{
  protected:
    // Starts the machine; false when the adapter does not run.
    bool Boot(initest::MachineSetup setup = {})
    {
        adapter_ = Start(std::move(setup));
        if (adapter_ == nullptr || sim::ndis::State(adapter_) != sim::ndis::AdapterState::Running)
            return false;
        mp_ = Miniport();
        return mp_ != nullptr;
    }

    // A request answered by the indication code: the buffers of every indication with its request
    // id, in order, up to one whose uStatus is not "more data" (or Count of them, or the wait's end).
    std::vector<Bytes> Ask(NDIS_OID oid, NDIS_STATUS code, const Bytes& input = {}, bool set = false, size_t count = 0)
    {
        std::vector<Bytes> answers;
        initest::OnMachineThread(
            [&]
            {
                sim::ndis::OidRequest request;
                request.oid = oid;
                request.type = set ? NdisRequestSetInformation : NdisRequestQueryInformation;
                request.input = input;
                request.bufferLength = set ? 0 : (ULONG)std::max<size_t>(input.size(), 4096);
                sim::ndis::WwanResult result = sim::ndis::WwanOid(adapter_, request, code, kWait);
                lastOidStatus_ = result.oid.status;
                std::optional<sim::ndis::StatusIndication> next = result.indication;
                while (next)
                {
                    answers.push_back(next->buffer);
                    if (count != 0 ? answers.size() >= count : As<ULONG>(next->buffer, 4) != WWAN_STATUS_SMS_MORE_DATA)
                        break;
                    next = sim::ndis::WaitForIndication(adapter_, code, result.oid.requestId, kWait, next->sequence);
                }
            });
        return answers;
    }
    Bytes AskOne(NDIS_OID oid, NDIS_STATUS code, const Bytes& input = {}, bool set = false)
    {
        std::vector<Bytes> answers = Ask(oid, code, input, set, 1);
        return answers.empty() ? Bytes{} : answers.front();
    }
    static ULONG Status(const Bytes& indication) { return As<ULONG>(indication, 4); }

    // The next unsolicited indication of code after the adapter's indication count `after`.
    std::optional<sim::ndis::StatusIndication> Unsolicited(NDIS_STATUS code, ULONG64 after, LONGLONG wait = kWait)
    {
        std::optional<sim::ndis::StatusIndication> found;
        initest::OnMachineThread(
            [&]
            {
                for (ULONG64 seen = after;;)
                {
                    auto next = sim::ndis::WaitForIndication(adapter_, code, std::nullopt, wait, seen);
                    if (!next || next->requestId == nullptr)
                    {
                        found = next;
                        return;
                    }
                    seen = next->sequence;
                }
            });
        return found;
    }
    ULONG64 Indications() { return sim::ndis::IndicationCount(adapter_); }

    // What the mobile-broadband service asks first: capabilities, ready state, radio, registration.
    void Settle()
    {
        EXPECT_EQ(Status(AskOne(OID_WWAN_DEVICE_CAPS, NDIS_STATUS_WWAN_DEVICE_CAPS)), 0u);
        AskOne(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO);
        AskOne(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE);
        AskOne(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE);
    }

    // The requests of service / message the modem received since `from` (its request log), decoded.
    std::vector<sim::modem::rpx::Message> Received(uint8_t service, uint16_t message, size_t from = 0)
    {
        std::vector<sim::modem::rpx::Message> out;
        const std::vector<sim::modem::rpx::LoggedRequest> log = Modem().rpx().RequestLog();
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].packet.service == service)
                for (const auto& m : log[i].packet.messages)
                    if (m.id == message)
                        out.push_back(m);
        return out;
    }

    static void SleepFor(LONGLONG units) { initest::SleepFor(units); }

    MiniportAdapter* mp_ = nullptr;
    NDIS_STATUS lastOidStatus_ = 0;
};

} // namespace wwantest

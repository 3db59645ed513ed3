// Fixture of the control-service client's tests: the control plane's modem fixture (real round
// trips through the modem model's RPX engine and the adapter's pump), plus what these tests need
// around it: modems with chosen service versions, exchanges run on a machine thread while the
// test scripts the modem, control-service answers built byte by byte, mux groups, and a view of an
// adapter's pending control transactions.
#pragma once

#include "rpx_fixture.h"

#include <functional>
#include <optional>

#include "ndis/miniport/mprpxctl.h"
#include "sim/modem/rpxcontrol.h"

namespace ctltest
{

using rpxtest::Bytes;
namespace rpx = sim::modem::rpx;

// A modem profile whose version information lists exactly these services.
inline sim::modem::Profile WithServices(std::vector<sim::modem::ServiceVersion> services)
{
    sim::modem::Profile p = sim::modem::BuiltInProfile();
    p.rpx.services = std::move(services);
    return p;
}

// A control-service message from the modem: envelope, control flags (1 response, 2 indication),
// one-byte transaction id, message id and the TLV bytes as given.
inline Bytes ControlMessage(UCHAR type, UCHAR transaction, USHORT messageId, const Bytes& tlvs)
{
    Bytes out = {0x01, 0, 0, 0x80, 0x00, 0x00, type, transaction, (UCHAR)messageId, (UCHAR)(messageId >> 8),
                 (UCHAR)tlvs.size(), (UCHAR)(tlvs.size() >> 8)};
    out.insert(out.end(), tlvs.begin(), tlvs.end());
    USHORT length = (USHORT)(out.size() - 1);
    out[1] = (UCHAR)length;
    out[2] = (UCHAR)(length >> 8);
    return out;
}

inline Bytes ResultTlv(USHORT result = 0, USHORT error = 0)
{
    return rpxtest::Tlv(0x02, {(UCHAR)result, (UCHAR)(result >> 8), (UCHAR)error, (UCHAR)(error >> 8)});
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A version list value {count, count x {service, u16 major, u16 minor}}.
inline Bytes VersionList(const std::vector<sim::modem::ServiceVersion>& services)
{
    Bytes out = {(UCHAR)services.size()};
    for (const auto& v : services)
        out.insert(out.end(), {v.service, (UCHAR)v.major, (UCHAR)(v.major >> 8), (UCHAR)v.minor,
                               (UCHAR)(v.minor >> 8)});
    return out;
}

class CtlTest : public rpxtest::RpxTest
{
  protected:
    explicit CtlTest(sim::modem::Profile profile = sim::modem::BuiltInProfile())
        : rpxtest::RpxTest(std::move(profile))
    {
        // The control device's record list, as driver entry sets it up: empty.
        InitializeListHead(&g_Mp.ControlRecordList);
        KeInitializeSpinLock(&recordListLock_);
        g_Mp.ControlRecordListLock = &recordListLock_;
    }
    ~CtlTest() override { modem_->control().SetScript({}); }

    sim::modem::rpx::ControlService& Control() { return modem_->control(); }

    // Every answer of the control service to a request with this message id is built by Answer
    // from the request's transaction id (nullopt: no answer at all).
    void Script(USHORT messageId, std::function<std::optional<Bytes>(UCHAR transaction)> answer)
    {
        Control().SetScript(
            [messageId, answer](const rpx::Request& request, rpx::Reply& reply)
            {
                if (request.message.id != messageId)
                    return false;
                std::optional<Bytes> bytes = answer((UCHAR)request.packet.transactionId);
                if (bytes)
                    reply.Raw(std::vector<uint8_t>(bytes->begin(), bytes->end()));
                return true;
            });
    }

    // Control-service requests the modem received, by message id.
    size_t ControlRequests(USHORT messageId)
    {
        size_t n = 0;
        for (const rpx::Packet& p : Requests(0))
            n += p.messages.at(0).id == messageId ? 1 : 0;
        return n;
    }

    static ULONG PendingCount(MiniportAdapter* adapter)
    {
        ULONG n = 0;
        KIRQL irql;
        KeAcquireSpinLock(&adapter->ControlTransactionLock, &irql);
        for (PLIST_ENTRY l = adapter->PendingControlTransactions.Flink; l != &adapter->PendingControlTransactions;
             l = l->Flink)
            ++n;
        KeReleaseSpinLock(&adapter->ControlTransactionLock, irql);
        return n;
    }

    // Makes the adapter's transport device a member of a mux group.
    static void SetMux(MiniportAdapter* adapter, UCHAR own, UCHAR base, ULONG64 key)
    {
        MuxInterfaceInfo& mux = UsbExtension(adapter->TransportDevice)->Mux;
        mux.InterfaceNumber = own;
        mux.BaseInterface = base;
        mux.MuxFlag = 1;
        mux.DeviceKey = key;
    }

    static LONGLONG Now() { return sim::clock::SinceBoot(); }

  private:
    KSPIN_LOCK recordListLock_;
};

} // namespace ctltest

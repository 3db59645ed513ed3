// What the network-access converter, parser and indication tests share: messages as the
// dispatcher hands them to a handler (at the message id), the TLVs of the serving-system and
// system-information messages, and wide-text helpers.
#pragma once

#include "rpx_fixture.h"

#include <string>

namespace rpxtest
{

// {u16 message id, u16 TLV length, TLVs}.
inline Bytes Message(USHORT id, const Bytes& tlvs)
{
    Bytes out = {(UCHAR)id, (UCHAR)(id >> 8), (UCHAR)tlvs.size(), (UCHAR)(tlvs.size() >> 8)};
    out.insert(out.end(), tlvs.begin(), tlvs.end());
    return out;
}
inline Bytes ResultTlv(USHORT result = 0, USHORT error = 0)
{
    return Tlv(0x02, {(UCHAR)result, (UCHAR)(result >> 8), (UCHAR)error, (UCHAR)(error >> 8)});
}
inline Bytes Le16(USHORT v)
{
    return {(UCHAR)v, (UCHAR)(v >> 8)};
}
inline Bytes Chars(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
inline std::u16string WideOf(const WCHAR* text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// Serving-system TLV 0x01: registration, CS and PS attach, selected network, radio interfaces.
inline Bytes ServingTlv(UCHAR code, UCHAR cs, UCHAR ps, const Bytes& radios)
{
    Bytes v = {code, cs, ps, 0, (UCHAR)radios.size()};
    v.insert(v.end(), radios.begin(), radios.end());
    return Tlv(0x01, v);
}
// Serving-system TLV 0x12: the current network's MCC, MNC and name.
inline Bytes PlmnTlv(USHORT mcc, USHORT mnc, const std::string& name)
{
    return Tlv(0x12, Le16(mcc) + Le16(mnc) + Bytes{(UCHAR)name.size()} + Chars(name));
}
inline Bytes CapsTlv(const Bytes& caps)
{
    return Tlv(0x11, Bytes{(UCHAR)caps.size()} + caps);
}
// A system-information per-technology TLV with the domain, roaming and (3GPP layout) network id.
inline Bytes SystemTlv(UCHAR type, UCHAR domain, int roaming, const Bytes& mcc = {}, const Bytes& mnc = {})
{
    Bytes v(26, 0);
    v[0] = 1;
    v[1] = domain;
    if (roaming >= 0)
    {
        v[4] = 1;
        v[5] = (UCHAR)roaming;
    }
    if (!mcc.empty())
    {
        v[19] = 1;
        for (size_t i = 0; i < 3; ++i)
        {
            v[20 + i] = i < mcc.size() ? mcc[i] : 0xFF;
            v[23 + i] = i < mnc.size() ? mnc[i] : 0xFF;
        }
    }
    return Tlv(type, v);
}

} // namespace rpxtest

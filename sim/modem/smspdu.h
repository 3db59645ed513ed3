// Short-message PDUs as the network and the modem's short-message service carry them (3GPP TS
// 23.040 layout, GSM 7-bit default alphabet): the SMS-SUBMIT a host sends, and the SMS-DELIVER the
// network hands to the subscriber. Only what the simulated network needs: international or
// unknown-type numbers, GSM 7-bit text of the basic character set, no user-data header.
//
// Every PDU here starts with the service-centre address {u8 length of the following octets, u8
// type, semi-octet digits}, as the modem's 3GPP raw send and read carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::modem::sms
{

struct Submit
{
    std::string serviceCentre; // digits, "+" first for an international number
    std::string destination;
    std::string text;
    uint8_t reference = 0;
};

struct Deliver
{
    std::string serviceCentre;
    std::string originator;
    std::string text;
    std::string timestamp = "26122412000000"; // YYMMDDhhmmss and the zone, 14 digits
};

// The PDU bytes. Characters outside the basic GSM set become '?'; text longer than 160 characters
// is cut.
std::vector<uint8_t> EncodeSubmit(const Submit& message);
std::vector<uint8_t> EncodeDeliver(const Deliver& message);

// The message of a PDU, or nothing (with why) when it is not a well-formed message of that kind.
// Every length is checked against the bytes before it is used.
std::optional<Submit> DecodeSubmit(const std::vector<uint8_t>& pdu, std::string* why = nullptr);
std::optional<Deliver> DecodeDeliver(const std::vector<uint8_t>& pdu, std::string* why = nullptr);

// Upper-case hexadecimal text of bytes, and back (nothing for odd length or a non-digit).
std::string ToHex(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> FromHex(const std::string& text);

} // namespace sim::modem::sms

// What passes between the USB stack and the device model for one transfer: the setup packet of a
// control transfer and the device's answer to any transfer.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <usb.h>

namespace sim::modem
{

struct SetupPacket
{
    uint8_t requestType = 0; // bmRequestType
    uint8_t request = 0;     // bRequest
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    static constexpr size_t kSize = 8;
    static SetupPacket FromBytes(std::span<const uint8_t, kSize> bytes)
    {
        return {bytes[0], bytes[1], uint16_t(bytes[2] | bytes[3] << 8), uint16_t(bytes[4] | bytes[5] << 8),
                uint16_t(bytes[6] | bytes[7] << 8)};
    }
    std::array<uint8_t, kSize> Bytes() const
    {
        return {
            requestType,         request,         uint8_t(value),      uint8_t(value >> 8), uint8_t(index),
            uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
    }
    bool In() const { return (requestType & 0x80) != 0; }
    uint8_t Type() const { return (requestType >> 5) & 0x03; } // BMREQUEST_STANDARD / CLASS / VENDOR
    uint8_t Recipient() const { return requestType & 0x1F; }   // BMREQUEST_TO_DEVICE / INTERFACE / ...
    bool operator==(const SetupPacket&) const = default;
};

enum class Outcome : uint8_t
{
    // The transfer is finished: `status` and `length` bytes moved.
    Done,
    // The device answers nothing now (NAK). `length` bytes were moved so far (an IN transfer that
    // took full packets, an OUT transfer that was partly accepted); the rest stays pending, and the
    // stack tries again when the device reports the endpoint ready.
    Nak,
    // The device will never answer this transfer; it stays pending until the stack cancels it.
    Never,
};

struct TransferResult
{
    Outcome outcome = Outcome::Done;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    uint32_t length = 0;

    static TransferResult Done(USBD_STATUS status, uint32_t length = 0)
    {
        return {Outcome::Done, status, length};
    }
    static TransferResult Ok(uint32_t length) { return {Outcome::Done, USBD_STATUS_SUCCESS, length}; }
    static TransferResult Nak(uint32_t length = 0) { return {Outcome::Nak, USBD_STATUS_PENDING, length}; }
    static TransferResult Never() { return {Outcome::Never, USBD_STATUS_PENDING, 0}; }
    bool operator==(const TransferResult&) const = default;
};

} // namespace sim::modem

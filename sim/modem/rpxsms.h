// The firmware's short-message service (RPX service 5): two message storages, the service centre,
// new-message reports, the send path to the network and the network's deliveries to the
// subscriber.
//
// Requests (TLV values little-endian) and answers, after the result TLV:
//   0x01 set event report     0x10 u8 new-message reports on
//   0x20 raw send             0x01 {u8 format (6: 3GPP PDU with its service centre, 0 raw), u16 L,
//                             L bytes} -> 0x01 u16 message reference
//   0x22 raw read             0x01 {u8 storage, u32 index} -> 0x01 {u8 tag, u8 format, u16 length,
//                             bytes}
//   0x23 modify tag           0x01 {u8 storage, u32 index, u8 tag}
//   0x24 delete               0x01 u8 storage; 0x10 u32 index, or 0x11 u8 tag, or neither (all)
//   0x30 message protocol     -> 0x01 u8 mode (or error 25 when the host must add the mode TLV)
//   0x31 list                 0x01 u8 storage, 0x10 u8 tag -> 0x01 {u32 n, n x {u32 index, u8 tag}}
//   0x32 set routes           0x01 {u16 n, n x 4 bytes}, 0x10 u8
//   0x34 service centre       -> 0x01 {3 bytes address type, u8 n, n characters}
//   0x35 set service centre   0x01 {characters, 0}
//   0x36 storage size         0x01 u8 storage -> 0x01 u32 messages
// Tags: 0 read, 1 unread, 2 sent, 3 not sent. Errors: 0x31 an index outside the storage, 0x32 no
// message there (or none matched), and the send errors a test scripts (24, 25, 52, 53, 57, 58, 73).
// Indication 0x01 {0x10: u8 storage, u32 index} per new message, while reports are on.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/modem/rpx.h"

namespace sim::modem::rpx
{

constexpr uint8_t kShortMessageService = 0x05;

enum ShortMessageMessage : uint16_t
{
    SmsEventReportMessage = 0x01,
    SmsRawSendMessage = 0x20,
    SmsRawReadMessage = 0x22,
    SmsModifyTagMessage = 0x23,
    SmsDeleteMessage = 0x24,
    SmsProtocolMessage = 0x30,
    SmsListMessage = 0x31,
    SmsRoutesMessage = 0x32,
    SmsServiceCentreMessage = 0x34,
    SmsSetServiceCentreMessage = 0x35,
    SmsStorageSizeMessage = 0x36,
};

enum class SmsTag : uint8_t
{
    Read = 0,
    Unread = 1,
    Sent = 2,
    NotSent = 3,
};

constexpr uint8_t kSmsFormat3gpp = 6;
constexpr uint8_t kSmsFormatRaw = 0;
constexpr uint16_t kSmsErrorInvalidIndex = 0x31;
constexpr uint16_t kSmsErrorNoMessage = 0x32;
constexpr uint16_t kSmsErrorInvalidArgument = 57;

struct StoredMessage
{
    SmsTag tag = SmsTag::Unread;
    uint8_t format = kSmsFormat3gpp;
    std::vector<uint8_t> bytes; // a 3GPP PDU starts with its service centre
    bool operator==(const StoredMessage&) const = default;
};

// One message the host sent: the format and bytes as they arrived.
struct SentMessage
{
    uint8_t format = 0;
    std::vector<uint8_t> bytes;
};

// Per message id, as the network-access service scripts its messages.
struct ShortMessageScript
{
    bool drop = false;
    std::optional<uint16_t> error;
    uint32_t count = 0; // 0: every request; else this many
};

class ShortMessageService
{
  public:
    explicit ShortMessageService(Engine& engine);
    ShortMessageService(const ShortMessageService&) = delete;
    ShortMessageService& operator=(const ShortMessageService&) = delete;

    // The network hands the subscriber a message: stored unread in the first free slot (storage 0
    // first) and reported with indication 0x01 while reports are on. The slot, or nothing when
    // both storages are full.
    std::optional<std::pair<uint8_t, uint32_t>> Deliver(std::vector<uint8_t> bytes, uint8_t format = kSmsFormat3gpp);
    // Puts a message into a slot directly (nothing is reported).
    void Store(uint8_t storage, uint32_t index, StoredMessage message);
    std::optional<StoredMessage> Stored(uint8_t storage, uint32_t index) const;
    size_t Count(uint8_t storage) const;
    // Resizes a storage (messages past the new size are lost).
    void SetStorageSize(uint8_t storage, uint32_t size);

    std::vector<SentMessage> Sent() const;
    std::string ServiceCentre() const;
    bool ReportsOn() const;
    void Script(uint16_t messageId, ShortMessageScript script);
    uint32_t Requests(uint16_t messageId) const;

  private:
    void Handle(const Request& request, Reply& reply);
    bool Slot(const Tlv* tlv, size_t extra, uint8_t& storage, uint32_t& index, uint16_t& error) const;
    void List(const Request& request, Reply& reply);
    void Delete(const Request& request, Reply& reply);
    void Send(const Request& request, Reply& reply);

    Engine& engine_;
    const RpxSettings& settings_;
    mutable std::mutex mutex_;
    std::array<std::vector<std::optional<StoredMessage>>, 2> storages_;
    std::string serviceCentre_;
    bool reports_ = false;
    uint8_t reportClient_ = kBroadcastClient;
    uint16_t nextReference_ = 1;
    std::vector<SentMessage> sent_;
    std::map<uint16_t, ShortMessageScript> scripts_;
    std::map<uint16_t, uint32_t> requests_;
};

} // namespace sim::modem::rpx

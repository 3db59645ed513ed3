// The firmware's SIM card service (RPX service 11), in front of the modem's SimCard.
//
// Every PIN request carries the card-session TLV 0x01 {session type, AID length 0} first; the
// operation's value layout is TLV 0x02 (as the device-management PIN messages of simcard.h):
//   0x25 PIN protection  0x26 verify  0x27 / 0x29 unblock  0x28 change
//        -> result, TLV 0x10 {PIN attempts, PUK attempts}
//   0x2F card status     -> TLV 0x10, the card status (SimCard::CardStatusValue)
//   0x20 transparent read {session} {02: u16 file id, path length, path} {03: u16 offset, u16 length}
//        file 0x2FE2 ICCID, 0x6F07 IMSI -> TLV 0x11 {u16 L, L content bytes}; another file: error 0x45
//   0x2E register events  -> result
// A change of the card raises indication 0x32 (the card status TLV) to every client of the service.
// Tests can script an error for a message id.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "sim/modem/rpx.h"
#include "sim/modem/simcard.h"

namespace sim::modem::rpx
{

constexpr uint8_t kSimCardService = 0x0B;
constexpr uint16_t kCardStatusIndication = 0x32;
constexpr uint16_t kCardFileIccid = 0x2FE2;
constexpr uint16_t kCardFileImsi = 0x6F07;

struct CardCounters
{
    std::map<uint16_t, uint32_t> requests; // per message id
    uint32_t indications = 0;
    std::optional<uint16_t> lastFile;      // the file of the last read
    std::vector<uint8_t> lastReadPath;     // its path bytes
};

class CardService
{
  public:
    CardService(Engine& engine, SimCard& card);
    ~CardService();

    void ScriptError(uint16_t messageId, std::optional<uint16_t> error);
    CardCounters counters() const;
    // Raises the card status indication now.
    void IndicateStatus();

  private:
    void Handle(const Request& request, Reply& reply);

    Engine& engine_;
    SimCard& card_;
    mutable std::mutex mutex_;
    std::map<uint16_t, uint16_t> errors_;
    CardCounters counters_;
};

} // namespace sim::modem::rpx

// Notices: what the engine tells the screens about (a message arrived, a
// pairing expired, ...). Queued in memory, never persisted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/state.h"

namespace orvanel::engine {

struct Notice {
  // "waiting-accept", "pair-request", "paired", "rejected", "pair-expired",
  // "invite-expired", "message", "ttl-changed", "screenshot", "alert",
  // "group-added" or "group-message".
  std::string type;
  std::optional<std::string> invitePub;
  std::optional<std::vector<std::string>> safety;
  std::optional<std::int64_t> expiresAt;
  std::optional<std::string> contactId;
  std::optional<std::int64_t> ttl;
  std::optional<std::string> msgId;
  std::optional<std::string> level;
  std::optional<std::string> groupId;
  bool operator==(const Notice&) const = default;

  static Notice waitingAccept(std::vector<std::string> safety, std::int64_t expiresAt);
  static Notice pairRequest(std::string invitePub, std::vector<std::string> safety,
                            std::int64_t expiresAt);
  static Notice paired(std::string contactId);
  static Notice rejected();
  static Notice pairExpired(std::vector<std::string> safety);
  static Notice inviteExpired();
  static Notice message(std::string contactId);
  static Notice ttlChanged(std::string contactId, std::int64_t ttl);
  static Notice screenshot(std::string contactId);
  static Notice alert(std::string contactId, std::string msgId, std::string level);
  static Notice groupAdded(std::string groupId);
  static Notice groupMessage(std::string groupId);
};

// The form the interface receives: `type` first, then the fields the type
// carries in the order of the constructors above.
Json toJson(const Notice& n);

}  // namespace orvanel::engine

// Invite codes "orvanel:1:…" and invite links.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvanel::envelope {

// The invite record a host keeps (members in their stored order).
struct Invite {
  std::string pub;
  std::optional<std::string> priv;  // null once used, cancelled or expired
  std::string secret;               // 32 lowercase hex
  std::vector<std::string> relays;
  std::int64_t expiresAt = 0;
  std::optional<std::int64_t> createdAt;  // absent in documents of earlier versions
  std::string status;                     // "pending", "used", "cancelled", "expired"
  bool operator==(const Invite&) const = default;
};

// Declarations of createInvite, encodeInvite, decodeInvite, extractInviteCode
// and inviteLink follow.

}  // namespace orvanel::envelope

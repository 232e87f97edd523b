// Invite codes "orvanel:1:…" and invite links.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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

inline constexpr std::string_view INVITE_PREFIX = "orvanel:1:";
inline constexpr std::int64_t INVITE_LIFETIME_MS = 600000;
// The lifetimes a host may choose, shortest first: 10 minutes, 1 hour, 1 day.
inline constexpr std::array<std::int64_t, 3> INVITE_LIFETIMES_MS = {600000, 3600000, 86400000};
// A code may expire at most this far after the decoder's clock: the longest
// lifetime plus five minutes for clocks that differ.
inline constexpr std::int64_t INVITE_MAX_AHEAD_MS = 86400000 + 300000;

// The three reasons decodeInvite gives; the scan screen shows them as they are.
inline constexpr std::string_view INVITE_NOT_A_CODE = "That isn't an Orvanel code.";
inline constexpr std::string_view INVITE_DAMAGED = "That code is damaged. Ask for a new one.";
inline constexpr std::string_view INVITE_EXPIRED = "That code has expired. Ask for a new one.";

// The relay URLs an invite may carry: "wss://…" of any form, or a plain
// WebSocket URL to this machine only, ^ws://(localhost|127\.0\.0\.1)(:\d+)?$.
bool isAllowedRelay(std::string_view url);

// Source of fresh private keys (64 lowercase hex).
using PrivateKeySource = std::function<std::string()>;

// A new "pending" invite: the first key drawn is the invite key, the first 32
// hex characters of the second one are the secret. Expires after
// INVITE_LIFETIME_MS. Throws std::invalid_argument when the source gives a
// text that is not a private key.
Invite createInvite(const std::vector<std::string>& relays, std::int64_t now,
                    const PrivateKeySource& keySource = {});

// Whether a code announces that its host proves its "accept" and "reject"
// (docs/pairing-proof.md): the member "a": 1 after "e".
enum class AnswerProof { Omitted, Announced };

// "orvanel:1:" + unpadded Base64url of {"k":pub,"s":secret,"r":relays,"e":expiresAt}
// followed by "a":1 when the proof is announced (as in every code this program
// shows; a code without it is what a peer of the written protocol makes).
std::string encodeInvite(const Invite& invite, AnswerProof proof = AnswerProof::Announced);

// The proof a host adds to its "accept" and "reject" as "p": lowercase hex of
// HMAC-SHA256 keyed with the 16 bytes of the invite's secret (32 hex) over the
// 32 bytes of the key that signs the seal followed by the 32 bytes of the
// requester's key (both 64 hex). Nullopt when an argument is not such hex.
std::optional<std::string> answerProof(std::string_view secret, std::string_view signerPub,
                                       std::string_view requesterPub);
// Whether `proof` is the answer proof of these keys, compared in constant
// time; false for anything malformed.
bool isAnswerProof(std::string_view proof, std::string_view secret, std::string_view signerPub,
                   std::string_view requesterPub);

// The public half of an invite as read from a code.
struct InvitePayload {
  std::string k;                // invite public key
  std::string s;                // secret
  std::vector<std::string> r;   // relay URLs
  double e = 0;                 // expiry as the JSON number read
  std::int64_t expiresAt = 0;   // e rounded up to whole milliseconds
  bool provesAnswers = false;   // "a" is the number 1: the host proves its answers
  nlohmann::ordered_json json;  // the whole object as parsed, unknown members included
};

struct InviteDecodeResult {
  bool ok = false;
  std::optional<InvitePayload> invite;  // set when ok
  std::string reason;                   // one of the three reason texts when not ok
};

// Validates a code at time now (ms). Never throws.
InviteDecodeResult decodeInvite(std::string_view text, std::int64_t now);

// The first "orvanel:1:" code in the text, looking into percent-encoded text
// when the plain text has none. The code is not validated. Never throws.
std::optional<std::string> extractInviteCode(std::string_view text);

// The link that carries the code in its fragment.
std::string inviteLink(std::string_view code);

}  // namespace orvanel::envelope

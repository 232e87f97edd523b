// The conversation ratchet: version 1 hash chains and the version 2 double
// ratchet that embeds them. Pure functions: each returns a new state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "envelope/crypto.h"
#include "envelope/ordered_map.h"

namespace orvanel::envelope {

constexpr int MAX_SKIP = 200;

// Skipped message keys by name; pruning depends on the order they were added.
using SkippedKeys = OrderedMap<std::string>;

struct RatchetV1 {
  std::string sendCK;
  std::int64_t sendN = 0;
  std::string recvCK;
  std::int64_t recvN = 0;
  SkippedKeys skipped;
  bool operator==(const RatchetV1&) const = default;
};

struct RatchetV2 {
  std::string role;  // "a" or "b"
  KeyPair me;
  std::string them;
  bool peerV2 = false;
  std::string rk;
  std::optional<KeyPair> dhs;
  std::optional<std::string> dhr;
  std::optional<std::string> cks;
  std::int64_t ns = 0;
  std::optional<std::string> ckr;
  std::int64_t nr = 0;
  std::int64_t pn = 0;
  SkippedKeys skipped;
  RatchetV1 legacy;
  bool operator==(const RatchetV2&) const = default;
};

using RatchetState = std::variant<RatchetV1, RatchetV2>;

// Raised by ratchetDecrypt with one of the fixed texts ("bad header", ...),
// or when the message key does not open the payload.
struct RatchetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Encrypted {
  RatchetState state;
  nlohmann::ordered_json sealed;  // the ratchet message, keys in wire order
};
struct Decrypted {
  RatchetState state;
  std::string plaintext;
};

// Keys are 64 lowercase hex. initRatchet and upgrade raise RatchetError
// ("invalid key") only for contact keys that are not keys.
RatchetState initRatchet(const std::string& myPriv, const std::string& myPub,
                         const std::string& theirPub);
RatchetState upgrade(const RatchetState& s, const std::string& myPriv, const std::string& myPub,
                     const std::string& theirPub);
bool isV2(const RatchetState& s);
// The plaintext must be 1 to 65535 bytes (std::length_error otherwise).
Encrypted ratchetEncrypt(const RatchetState& s, std::string_view plaintext);
// Raises RatchetError with "bad header", "too many skipped messages", "ratchet
// not started", "message key already used", or "message does not decrypt"
// when the message key does not open the payload. Any JSON value is accepted
// as the message; a value of the wrong shape fails with one of these.
Decrypted ratchetDecrypt(const RatchetState& s, const nlohmann::json& message);

// The stored JSON form (members in their fixed order; a version 1 state has no
// "v"). fromJson returns nullopt for a document it cannot read.
nlohmann::ordered_json ratchetToJson(const RatchetState& s);
std::optional<RatchetState> ratchetFromJson(const nlohmann::ordered_json& j);

}  // namespace orvanel::envelope

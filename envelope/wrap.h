// The three-layer wrapped event: rumor (kind 14) inside a seal (kind 13) inside
// a wrap (kind 1059) signed by a one-time key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "envelope/crypto.h"
#include "envelope/event.h"

namespace orvanel::envelope {

struct Unwrapped {
  std::string sender;  // the seal's signer
  std::string content;
  std::int64_t createdAt = 0;  // the rumor's created_at, seconds
};

// nowMs and expiresAtMs are milliseconds; the layers carry floor(ms / 1000).
Event wrap(std::string_view senderPriv, std::string_view recipientPub, std::string_view content,
           std::int64_t nowMs, std::int64_t expiresAtMs);

// Nothing for anything but a well-formed, correctly signed wrap of a correctly
// signed seal for this key. Never throws.
std::optional<Unwrapped> unwrap(const Event& event, std::string_view recipientPriv);
// The same for a wrap whose id and signature were verified already: only the
// seal's signature is checked.
std::optional<Unwrapped> unwrap(const VerifiedEvent& wrap, std::string_view recipientPriv);

// The seal key of the signer a recipient expects, ck(recipient's private key,
// pub), made once by the caller for all that signer's seals.
struct KnownSealer {
  std::string pub;
  Key32 key{};
};
// The same again; a seal signed by sealer.pub is opened with sealer.key (its
// signature is still checked), any other seal as above.
std::optional<Unwrapped> unwrap(const VerifiedEvent& wrap, std::string_view recipientPriv,
                                const KnownSealer& sealer);

}  // namespace orvanel::envelope

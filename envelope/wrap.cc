// The three-layer envelope: a rumor (kind 14, unsigned) encrypted into a seal
// (kind 13, signed by the sender) encrypted into a wrap (kind 1059, signed by
// a key made for that one wrap).
#include "envelope/wrap.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>

#include "envelope/crypto.h"
#include "envelope/event_json.h"
#include "envelope/utf16.h"

namespace orvanel::envelope {
namespace {

// floor(ms / 1000), also for times before the epoch.
std::int64_t floorSeconds(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  if (ms % 1000 < 0) --s;
  return s;
}

// The rumor is examined only for its signer, kind and content: its id, tags
// and time are not checked. Its created_at is passed on as carried.
std::optional<Unwrapped> readRumor(std::string_view text, const std::string& sealSigner) {
  auto rumor = detail::scanEventText(text);
  if (!rumor) return std::nullopt;
  using Type = detail::ScannedValue::Type;
  if (rumor->pubkey.type != Type::String || rumor->pubkey.text != sealSigner) return std::nullopt;
  bool isNumber = rumor->kind.type == Type::Integer || rumor->kind.type == Type::Float;
  if (!isNumber || rumor->kind.number != RUMOR_KIND) return std::nullopt;
  if (rumor->content.type != Type::String) return std::nullopt;
  Unwrapped out;
  out.sender = sealSigner;
  out.content = std::move(rumor->content.text);
  if (rumor->created_at.type == Type::Integer && rumor->created_at.integerFits) {
    out.createdAt = rumor->created_at.integer;
  }
  return out;
}

// wrapVerified: the wrap passed verifyEvent already (a VerifiedEvent).
// sealer: the seal key of an expected signer, or null.
std::optional<Unwrapped> open(const Event& event, std::string_view recipientPriv, bool wrapVerified,
                              const KnownSealer* sealer) {
  // Cheap checks first: no cryptography for the wrong kind or an oversize content.
  if (event.kind != WRAP_KIND) return std::nullopt;
  if (event.content.size() > MAX_CONTENT && utf16Length(event.content) > MAX_CONTENT) {
    return std::nullopt;
  }
  // Each layer: NIP-01 checks, then the signature and the conversation key
  // with the signer's key parsed once.
  std::optional<Key32> outerKey;
  if (wrapVerified) {
    outerKey = conversationKey(recipientPriv, event.pubkey);
  } else {
    if (!eventIdValid(event)) return std::nullopt;
    outerKey =
        verifiedConversationKey(*key32FromHex(event.id), event.sig, event.pubkey, recipientPriv);
  }
  if (!outerKey) return std::nullopt;
  auto sealText = nip44Decrypt(event.content, *outerKey);
  OPENSSL_cleanse(outerKey->data(), outerKey->size());
  if (!sealText) return std::nullopt;
  auto seal = eventFromText(*sealText);
  if (!seal || seal->kind != SEAL_KIND || !eventIdValid(*seal)) return std::nullopt;

  const Key32 sealId = *key32FromHex(seal->id);
  std::optional<Key32> innerKey;
  if (sealer && seal->pubkey == sealer->pub) {
    // The key agreement was made once for this signer; the signature is this seal's own.
    if (schnorrVerify(sealId, seal->sig, seal->pubkey)) innerKey = sealer->key;
  } else {
    innerKey = verifiedConversationKey(sealId, seal->sig, seal->pubkey, recipientPriv);
  }
  if (!innerKey) return std::nullopt;
  auto rumorText = nip44Decrypt(seal->content, *innerKey);
  OPENSSL_cleanse(innerKey->data(), innerKey->size());
  if (!rumorText) return std::nullopt;
  return readRumor(*rumorText, seal->pubkey);
}

}  // namespace

Event wrap(std::string_view senderPriv, std::string_view recipientPub, std::string_view content,
           std::int64_t nowMs, std::int64_t expiresAtMs) {
  const std::int64_t t = floorSeconds(nowMs);
  auto senderPub = publicKeyOf(senderPriv);
  if (!senderPub) throw std::invalid_argument("wrap: not a private key");
  auto sealKey = conversationKey(senderPriv, recipientPub);
  if (!sealKey) throw std::invalid_argument("wrap: not a public key");

  Event rumor;
  rumor.kind = RUMOR_KIND;
  rumor.content = std::string(content);
  rumor.created_at = t;
  rumor.pubkey = *senderPub;
  rumor.id = eventId(rumor);

  Event seal;
  seal.kind = SEAL_KIND;
  seal.content = nip44Encrypt(eventToText(rumor), *sealKey);
  OPENSSL_cleanse(sealKey->data(), sealKey->size());
  seal.created_at = t;
  signEvent(seal, senderPriv);

  KeyPair oneTime = newKeyPair();
  auto wrapKey = conversationKey(oneTime.priv, recipientPub);
  // The recipient key goes out in its canonical lowercase form, the form that
  // subscriptions filter on.
  std::string recipient(recipientPub);
  for (char& c : recipient) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Event out;
  out.kind = WRAP_KIND;
  out.tags = {{"p", recipient}, {"expiration", std::to_string(floorSeconds(expiresAtMs))}};
  out.content = nip44Encrypt(eventToText(seal), *wrapKey);
  OPENSSL_cleanse(wrapKey->data(), wrapKey->size());
  out.created_at = t;
  signEvent(out, oneTime.priv);
  OPENSSL_cleanse(oneTime.priv.data(), oneTime.priv.size());
  return out;
}

std::optional<Unwrapped> unwrap(const Event& event, std::string_view recipientPriv) {
  try {
    return open(event, recipientPriv, false, nullptr);
  } catch (...) {
    // Resource failures inside the primitives; the event is simply not opened.
    return std::nullopt;
  }
}

std::optional<Unwrapped> unwrap(const VerifiedEvent& wrap, std::string_view recipientPriv) {
  try {
    return open(wrap.event(), recipientPriv, true, nullptr);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Unwrapped> unwrap(const VerifiedEvent& wrap, std::string_view recipientPriv,
                                const KnownSealer& sealer) {
  try {
    return open(wrap.event(), recipientPriv, true, &sealer);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orvanel::envelope

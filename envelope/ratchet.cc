// The conversation ratchet. Version 1: one hash chain per direction, derived
// from the two contact keys. Version 2: a Diffie-Hellman ratchet over
// secp256k1 (the NIP-44 conversation key as the DH function) with symmetric
// chains, embedding a version 1 state for messages sent before it started.
//
// Every operation works on a copy and returns it; a failure raises
// RatchetError and the caller keeps its old state.
#include "envelope/ratchet.h"

#include <cmath>
#include <string_view>
#include <utility>

namespace orvanel::envelope {
namespace {

// The fixed texts carried by RatchetError; callers match them as they are, so they must not
// change. kBadKey is also raised for a stored key or chain key that does not parse.
constexpr std::string_view kBadHeader = "bad header";
constexpr std::string_view kTooManySkipped = "too many skipped messages";
constexpr std::string_view kNotStarted = "ratchet not started";
constexpr std::string_view kKeyUsed = "message key already used";
constexpr std::string_view kUndecryptable = "message does not decrypt";
constexpr std::string_view kBadKey = "invalid key";
// Sent as "cap" on version 1 messages from a version 2 state; a peer that sees it sets peerV2,
// which is what lets role "a" start the Diffie-Hellman ratchet.
constexpr int kCapability = 2;

[[noreturn]] void fail(std::string_view text) { throw RatchetError(std::string(text)); }

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes bytesOf(const Key32& k) { return Bytes(k.begin(), k.end()); }

// Parses a 64-hex key; any malformed text, whether from a caller or from a stored state, raises
// "invalid key".
Key32 key(const std::string& hex) {
  std::optional<Key32> k = key32FromHex(hex);
  if (!k) fail(kBadKey);
  return *k;
}

// A public key that is not on the curve is the fault of whoever gave it: the
// peer's ratchet key makes a "bad header", a contact key an "invalid key".
Key32 dh(const std::string& priv, const std::string& pub, std::string_view error = kBadKey) {
  std::optional<Key32> k = conversationKey(priv, pub);
  if (!k) fail(error);
  return *k;
}

struct ChainStep {
  Key32 messageKey;
  Key32 nextChainKey;
};

// Message key = HMAC(ck, 0x01), next chain key = HMAC(ck, 0x02).
ChainStep chainStep(const Key32& ck) {
  // Both outputs come from the same chain key with different one-byte inputs, so handing out a
  // message key does not hand out the next chain key.
  const std::uint8_t one = 0x01, two = 0x02;
  return {hmacSha256(ck.data(), ck.size(), &one, 1), hmacSha256(ck.data(), ck.size(), &two, 1)};
}

struct RootStep {
  Key32 rootKey;
  Key32 chainKey;
};

// HKDF with the DH output as input key material and the current root key as salt; the 64 bytes
// split into the new root key (first 32) and a chain key (last 32).
RootStep rootStep(const std::string& rk, const Key32& dhOut) {
  Bytes o = hkdfSha256(bytesOf(dhOut), bytesOf(key(rk)), bytesOf("orvanel-dr-v2"), 64);
  RootStep r;
  std::copy(o.begin(), o.begin() + 32, r.rootKey.begin());
  std::copy(o.begin() + 32, o.end(), r.chainKey.begin());
  return r;
}

// A missing or non-string "c" fails the same way as a wrong key, so the caller cannot tell the two
// apart.
std::string decryptWith(const Key32& mk, const nlohmann::json& c) {
  if (!c.is_string()) fail(kUndecryptable);
  std::optional<std::string> plain = nip44Decrypt(c.get_ref<const std::string&>(), mk);
  if (!plain) fail(kUndecryptable);
  return *plain;
}

// A member of the message, or null when absent or when the message is not an
// object (such a message then fails the checks below).
const nlohmann::json& member(const nlohmann::json& msg, const char* name) {
  // Static so a reference can be returned for every lookup without allocating.
  static const nlohmann::json kNull;
  if (!msg.is_object()) return kNull;
  auto it = msg.find(name);
  return it == msg.end() ? kNull : *it;
}

// A JSON number holding an integral value, as a double (the number as any
// JSON peer reads it); nothing for other values.
std::optional<double> integerOf(const nlohmann::json& v) {
  // 3 and 3.0 give 3.0; 2.5, "3", infinity and NaN give nothing.
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return d;
}

// Decimal text of an integral double that fits in 64 bits; nothing otherwise
// (such a number cannot name a stored key).
std::optional<std::string> decimalOf(double n) {
  // ±9.0e18 lies inside the int64 range (about ±9.22e18), so the cast below is defined; 1e19 gives
  // nothing and so matches no stored name.
  if (n < -9.0e18 || n > 9.0e18) return std::nullopt;
  return std::to_string(static_cast<std::int64_t>(n));
}

// Message keys of a version 1 chain map are named by their decimal number.
std::int64_t numberOfName(const std::string& name) {
  // Reads digits only. Names come from std::to_string of non-negative counters or are checked by
  // isDecimal on load (at most 18 digits), so the sum cannot overflow.
  std::int64_t n = 0;
  for (char c : name) n = n * 10 + (c - '0');
  return n;
}

// Treats null, false, "" and 0 alike, so a message whose "dh" is any of these (or absent) is
// handled as version 1.
bool isFalsy(const nlohmann::json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_number() && v.get<double>() == 0);
}

bool isLowerHex64(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Both sides get the same DH secret; the chain label puts the sender first, so A's
// "chain:pubA>pubB" send chain is exactly what B derives as its receive chain with theirPub =
// pubA.
RatchetV1 v1FromContactKeys(const std::string& myPriv, const std::string& myPub,
                            const std::string& theirPub) {
  Bytes s = bytesOf(dh(myPriv, theirPub));
  Bytes salt = bytesOf("orvanel-ratchet-v1");
  auto chain = [&](const std::string& x, const std::string& y) {
    return toHex(hkdfSha256(s, salt, bytesOf("chain:" + x + ">" + y), 32));
  };
  RatchetV1 v1;
  v1.sendCK = chain(myPub, theirPub);
  v1.recvCK = chain(theirPub, myPub);
  return v1;
}

struct V1Sent {
  RatchetV1 state;
  nlohmann::ordered_json message;
};

// "n" carries the index before the increment: a fresh state sends n = 0 and moves to sendN = 1.
V1Sent v1Encrypt(const RatchetV1& s, std::string_view plaintext) {
  ChainStep step = chainStep(key(s.sendCK));
  V1Sent out{s, {}};
  out.message["n"] = s.sendN;
  out.message["c"] = nip44Encrypt(plaintext, step.messageKey);
  out.state.sendCK = toHex(step.nextChainKey);
  out.state.sendN = s.sendN + 1;
  return out;
}

// A stored skipped key is tried first and removed on success, so a replayed message falls through
// to the checks below and fails as already used.
std::pair<RatchetV1, std::string> v1Decrypt(const RatchetV1& s, const nlohmann::json& msg) {
  const nlohmann::json& nField = member(msg, "n");
  const nlohmann::json& c = member(msg, "c");
  std::optional<double> n = integerOf(nField);
  if (n) {
    if (std::optional<std::string> name = decimalOf(*n)) {
      auto hit = s.skipped.find(*name);
      if (hit != s.skipped.end()) {
        std::string plain = decryptWith(key(hit->second), c);
        RatchetV1 next = s;
        next.skipped.erase(*name);
        return {std::move(next), std::move(plain)};
      }
    }
  }
  // A missing, non-integral or too-small index that had no stored key: its key was used or was
  // never kept.
  if (!n || *n < static_cast<double>(s.recvN)) fail(kKeyUsed);
  // With recvN = 5, n = 205 stores 200 keys and is accepted; n = 206 is a gap of 201 and is
  // refused.
  if (*n - static_cast<double>(s.recvN) > MAX_SKIP) fail(kTooManySkipped);
  const auto target = static_cast<std::int64_t>(*n);

  // All stepping happens on a copy, so a decryption failure below throws without changing the
  // caller's state.
  RatchetV1 next = s;
  Key32 ck = key(s.recvCK);
  for (std::int64_t i = s.recvN; i < target; ++i) {
    ChainStep step = chainStep(ck);
    next.skipped[std::to_string(i)] = toHex(step.messageKey);
    ck = step.nextChainKey;
  }
  ChainStep step = chainStep(ck);
  // Decrypted before the new chain key and counter are stored, so a failure leaves nothing
  // half-advanced.
  std::string plain = decryptWith(step.messageKey, c);
  // Removes the smallest-numbered name each round, found by scanning because a loaded map need not
  // be in numeric order.
  while (next.skipped.size() > static_cast<std::size_t>(MAX_SKIP)) {
    auto smallest = next.skipped.begin();
    for (auto it = next.skipped.begin(); it != next.skipped.end(); ++it) {
      if (numberOfName(it->first) < numberOfName(smallest->first)) smallest = it;
    }
    const std::string name = smallest->first;
    next.skipped.erase(name);
  }
  next.recvCK = toHex(step.nextChainKey);
  next.recvN = target + 1;
  return {std::move(next), std::move(plain)};
}

// Stores the keys of the receiving chain's messages nr … u − 1.
void skipTo(RatchetV2& s, double u) {
  // Before a receiving chain exists there is nothing to skip, and the call returns without
  // checking the gap.
  if (!s.ckr || !s.dhr) return;
  // Checked before the early return: with nr = 0, u = 201 throws even though nothing would be
  // stored yet.
  if (u - static_cast<double>(s.nr) > MAX_SKIP) fail(kTooManySkipped);
  if (u <= static_cast<double>(s.nr)) return;
  const auto until = static_cast<std::int64_t>(u);
  Key32 ck = key(*s.ckr);
  for (std::int64_t i = s.nr; i < until; ++i) {
    ChainStep step = chainStep(ck);
    // Names carry the sender's ratchet key, so index 3 of two different chains gets two distinct
    // entries.
    s.skipped[*s.dhr + ":" + std::to_string(i)] = toHex(step.messageKey);
    ck = step.nextChainKey;
  }
  // Leaves ckr and nr at message u, so the caller's next chainStep yields exactly u's key.
  s.ckr = toHex(ck);
  s.nr = until;
}

// Brings the map back to MAX_SKIP entries, dropping first the keys that were
// stored before this message (oldest first); only when there were none does
// it drop the message's own oldest keys.
void pruneV2(SkippedKeys& skipped, const SkippedKeys& before) {
  // before is the map as it was when the message arrived; its names are erased in their stored
  // order while the map is above the limit.
  const auto limit = static_cast<std::size_t>(MAX_SKIP);
  if (skipped.size() <= limit) return;
  if (!before.empty()) {
    for (const auto& [name, _] : before) {
      if (skipped.size() <= limit) break;
      skipped.erase(name);
    }
    return;
  }
  // Reached only when nothing was stored earlier: erases from the front, which is the lowest
  // indices this message just added.
  while (skipped.size() > limit) {
    const std::string oldest = skipped.begin()->first;
    skipped.erase(oldest);
  }
}

Decrypted v2Decrypt(const RatchetV2& s, const nlohmann::json& msg) {
  const nlohmann::json& dhField = member(msg, "dh");
  // A version 1 message goes to the embedded legacy state; a "cap" of 2 on it marks the peer as
  // version 2 capable.
  if (isFalsy(dhField)) {
    auto [legacy, plain] = v1Decrypt(s.legacy, msg);
    RatchetV2 next = s;
    next.legacy = std::move(legacy);
    const nlohmann::json& cap = member(msg, "cap");
    if (cap.is_number() && cap.get<double>() == kCapability) next.peerV2 = true;
    return {std::move(next), std::move(plain)};
  }

  const nlohmann::json& nField = member(msg, "n");
  const nlohmann::json& pnField = member(msg, "pn");
  const nlohmann::json& c = member(msg, "c");
  std::optional<double> n = integerOf(nField);
  // A missing "pn" counts as 0; any other non-integral value is a bad header.
  std::optional<double> pn = pnField.is_null() ? std::optional<double>(0) : integerOf(pnField);
  if (!isLowerHex64(dhField) || !n || *n < 0 || !pn) fail(kBadHeader);
  const std::string& theirDh = dhField.get_ref<const std::string&>();

  // Looked up as "<their dh>:<n>"; a hit is removed so the same message cannot be opened twice.
  if (std::optional<std::string> number = decimalOf(*n)) {
    const std::string name = theirDh + ":" + *number;
    auto hit = s.skipped.find(name);
    if (hit != s.skipped.end()) {
      std::string plain = decryptWith(key(hit->second), c);
      RatchetV2 next = s;
      next.skipped.erase(name);
      next.peerV2 = true;
      return {std::move(next), std::move(plain)};
    }
  }

  RatchetV2 next = s;
  next.peerV2 = true;
  // A ratchet key not seen before triggers a DH step: finish the old receiving chain, then derive
  // a new receiving chain and a new sending chain.
  if (!next.dhr || theirDh != *next.dhr) {
    // Role "b" has not sent yet, so its contact key pair stands in; this mirrors role "a"'s first
    // send, which does DH between a fresh key and b's contact key.
    if (next.role == "b" && !next.dhs) next.dhs = next.me;
    if (next.role == "a" && !next.dhs) fail(kNotStarted);
    if (!next.dhs) fail(kNotStarted);
    // Keys left on the old receiving chain up to the peer's announced count pn are stored before
    // that chain is replaced.
    skipTo(next, *pn);
    // Receiving chain from DH(our sending key, their new key); then a fresh pair and a second root
    // step give our next sending chain, and pn records how many we sent on the old one.
    RootStep receiving = rootStep(next.rk, dh(next.dhs->priv, theirDh, kBadHeader));
    KeyPair fresh = newKeyPair();
    RootStep sending = rootStep(toHex(receiving.rootKey), dh(fresh.priv, theirDh, kBadHeader));
    next.pn = next.ns;
    next.ns = 0;
    next.nr = 0;
    next.dhr = theirDh;
    next.ckr = toHex(receiving.chainKey);
    next.dhs = std::move(fresh);
    next.rk = toHex(sending.rootKey);
    next.cks = toHex(sending.chainKey);
  }
  skipTo(next, *n);
  // ckr can still be empty when dhr was set by role "a"'s first send (to the contact key) and no
  // chain has been received yet.
  if (!next.ckr) fail(kNotStarted);
  ChainStep step = chainStep(key(*next.ckr));
  std::string plain = decryptWith(step.messageKey, c);
  // Pruning is measured against the map as it arrived, so older keys go before the ones this
  // message stored.
  pruneV2(next.skipped, s.skipped);
  next.ckr = toHex(step.nextChainKey);
  next.nr = static_cast<std::int64_t>(*n) + 1;
  return {std::move(next), std::move(plain)};
}

// --- stored form ---

nlohmann::ordered_json keyPairToJson(const KeyPair& k) {
  nlohmann::ordered_json j;
  j["priv"] = k.priv;
  j["pub"] = k.pub;
  return j;
}

// Built as an explicit object so an empty map is stored as {} rather than null; readSkipped
// rejects anything but an object.
nlohmann::ordered_json skippedToJson(const SkippedKeys& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, value] : m) j[name] = value;
  return j;
}

nlohmann::ordered_json v1ToJson(const RatchetV1& s) {
  nlohmann::ordered_json j;
  j["sendCK"] = s.sendCK;
  j["sendN"] = s.sendN;
  j["recvCK"] = s.recvCK;
  j["recvN"] = s.recvN;
  j["skipped"] = skippedToJson(s.skipped);
  return j;
}

// Returns null for an absent member instead of throwing, so each reader can reject a document with
// a plain false.
template <typename J>
const J* find(const J& j, const char* name) {
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

bool readKey(const nlohmann::ordered_json& j, const char* name, std::string& out) {
  const auto* v = find(j, name);
  if (!v || !v->is_string() || !key32FromHex(v->get_ref<const std::string&>())) return false;
  out = v->get<std::string>();
  return true;
}

// The member must be present: null clears the value, a key sets it, and absence or any other value
// fails the read.
bool readOptionalKey(const nlohmann::ordered_json& j, const char* name,
                     std::optional<std::string>& out) {
  const auto* v = find(j, name);
  if (!v) return false;
  if (v->is_null()) {
    out.reset();
    return true;
  }
  std::string k;
  if (!readKey(j, name, k)) return false;
  out = std::move(k);
  return true;
}

// Only JSON integers of zero or more; 3.0 or -1 fails.
bool readCount(const nlohmann::ordered_json& j, const char* name, std::int64_t& out) {
  const auto* v = find(j, name);
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() < 0) return false;
  out = v->get<std::int64_t>();
  return true;
}

bool readKeyPair(const nlohmann::ordered_json& j, KeyPair& out) {
  return j.is_object() && readKey(j, "priv", out.priv) && readKey(j, "pub", out.pub);
}

// At most 18 digits so numberOfName stays within int64.
bool isDecimal(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Version 1 names must be decimal; version 2 names are not checked. Any bad entry fails the whole
// read, and the caller discards what was already written to out.
bool readSkipped(const nlohmann::ordered_json& j, bool decimalNames, SkippedKeys& out) {
  const auto* v = find(j, "skipped");
  if (!v || !v->is_object()) return false;
  for (const auto& [name, value] : v->items()) {
    if (decimalNames && !isDecimal(name)) return false;
    if (!value.is_string() || !key32FromHex(value.get_ref<const std::string&>())) return false;
    out[name] = value.get<std::string>();
  }
  return true;
}

std::optional<RatchetV1> v1FromJson(const nlohmann::ordered_json& j) {
  RatchetV1 s;
  if (!j.is_object() || !readKey(j, "sendCK", s.sendCK) || !readCount(j, "sendN", s.sendN) ||
      !readKey(j, "recvCK", s.recvCK) || !readCount(j, "recvN", s.recvN) ||
      !readSkipped(j, true, s.skipped))
    return std::nullopt;
  return s;
}

// Every member is required, including those stored as null, so a document written by ratchetToJson
// reads back and one missing a member is refused.
std::optional<RatchetV2> v2FromJson(const nlohmann::ordered_json& j) {
  RatchetV2 s;
  const auto* role = find(j, "role");
  if (!role || !role->is_string()) return std::nullopt;
  s.role = role->get<std::string>();
  if (s.role != "a" && s.role != "b") return std::nullopt;
  const auto* me = find(j, "me");
  if (!me || !readKeyPair(*me, s.me) || !readKey(j, "them", s.them)) return std::nullopt;
  const auto* peerV2 = find(j, "peerV2");
  if (!peerV2 || !peerV2->is_boolean()) return std::nullopt;
  s.peerV2 = peerV2->get<bool>();
  if (!readKey(j, "rk", s.rk)) return std::nullopt;
  const auto* dhs = find(j, "dhs");
  if (!dhs) return std::nullopt;
  if (!dhs->is_null()) {
    KeyPair k;
    if (!readKeyPair(*dhs, k)) return std::nullopt;
    s.dhs = std::move(k);
  }
  if (!readOptionalKey(j, "dhr", s.dhr) || !readOptionalKey(j, "cks", s.cks) ||
      !readCount(j, "ns", s.ns) || !readOptionalKey(j, "ckr", s.ckr) || !readCount(j, "nr", s.nr) ||
      !readCount(j, "pn", s.pn) || !readSkipped(j, false, s.skipped))
    return std::nullopt;
  const auto* legacy = find(j, "legacy");
  if (!legacy) return std::nullopt;
  std::optional<RatchetV1> v1 = v1FromJson(*legacy);
  if (!v1) return std::nullopt;
  s.legacy = std::move(*v1);
  return s;
}

}  // namespace

// Role is fixed by comparing the two public keys, so the two sides end up with opposite roles; the
// root key comes from their contact DH secret, and legacy keeps the version 1 state for messages
// sent before the switch.
RatchetState upgrade(const RatchetState& s, const std::string& myPriv, const std::string& myPub,
                     const std::string& theirPub) {
  if (const auto* v2 = std::get_if<RatchetV2>(&s)) return *v2;
  RatchetV2 next;
  next.role = myPub < theirPub ? "a" : "b";
  next.me = KeyPair{myPriv, myPub};
  next.them = theirPub;
  next.peerV2 = false;
  next.rk =
      toHex(hkdfSha256(bytesOf(dh(myPriv, theirPub)), bytesOf("orvanel-dr-v2-root"), Bytes{}, 32));
  next.legacy = std::get<RatchetV1>(s);
  return next;
}

// Every new conversation starts as version 2 with a fresh version 1 state embedded.
RatchetState initRatchet(const std::string& myPriv, const std::string& myPub,
                         const std::string& theirPub) {
  return upgrade(v1FromContactKeys(myPriv, myPub, theirPub), myPriv, myPub, theirPub);
}

bool isV2(const RatchetState& s) { return std::holds_alternative<RatchetV2>(s); }

Encrypted ratchetEncrypt(const RatchetState& s, std::string_view plaintext) {
  if (const auto* v1 = std::get_if<RatchetV1>(&s)) {
    V1Sent sent = v1Encrypt(*v1, plaintext);
    return {std::move(sent.state), std::move(sent.message)};
  }
  RatchetV2 next = std::get<RatchetV2>(s);
  // Once the peer is known to be version 2, role "a" makes the first DH step against the peer's
  // contact key and records that key as dhr.
  if (next.peerV2 && next.role == "a" && !next.dhs) {
    KeyPair fresh = newKeyPair();
    RootStep r = rootStep(next.rk, dh(fresh.priv, next.them));
    next.rk = toHex(r.rootKey);
    next.cks = toHex(r.chainKey);
    next.dhs = std::move(fresh);
    next.dhr = next.them;
    next.ns = 0;
    next.pn = 0;
  }
  // Without a sending chain (role "b" before a version 2 message arrives, or "a" before the peer
  // is known) messages go out as version 1 with "cap" announcing version 2.
  if (!next.cks || !next.dhs) {
    V1Sent sent = v1Encrypt(next.legacy, plaintext);
    next.legacy = std::move(sent.state);
    sent.message["cap"] = kCapability;
    return {std::move(next), std::move(sent.message)};
  }
  // Header "dh" and counters let the receiver decide whether to take a DH step and how many keys
  // to skip.
  ChainStep step = chainStep(key(*next.cks));
  nlohmann::ordered_json message;
  message["v"] = 2;
  message["dh"] = next.dhs->pub;
  message["pn"] = next.pn;
  message["n"] = next.ns;
  message["c"] = nip44Encrypt(plaintext, step.messageKey);
  next.cks = toHex(step.nextChainKey);
  next.ns += 1;
  return {std::move(next), std::move(message)};
}

Decrypted ratchetDecrypt(const RatchetState& s, const nlohmann::json& message) {
  if (const auto* v1 = std::get_if<RatchetV1>(&s)) {
    auto [state, plain] = v1Decrypt(*v1, message);
    return {std::move(state), std::move(plain)};
  }
  return v2Decrypt(std::get<RatchetV2>(s), message);
}

// Empty optionals are written as null rather than omitted, because v2FromJson requires every
// member.
nlohmann::ordered_json ratchetToJson(const RatchetState& s) {
  if (const auto* v1 = std::get_if<RatchetV1>(&s)) return v1ToJson(*v1);
  const auto& v2 = std::get<RatchetV2>(s);
  nlohmann::ordered_json j;
  j["v"] = 2;
  j["role"] = v2.role;
  j["me"] = keyPairToJson(v2.me);
  j["them"] = v2.them;
  j["peerV2"] = v2.peerV2;
  j["rk"] = v2.rk;
  j["dhs"] = v2.dhs ? keyPairToJson(*v2.dhs) : nlohmann::ordered_json(nullptr);
  j["dhr"] = v2.dhr ? nlohmann::ordered_json(*v2.dhr) : nlohmann::ordered_json(nullptr);
  j["cks"] = v2.cks ? nlohmann::ordered_json(*v2.cks) : nlohmann::ordered_json(nullptr);
  j["ns"] = v2.ns;
  j["ckr"] = v2.ckr ? nlohmann::ordered_json(*v2.ckr) : nlohmann::ordered_json(nullptr);
  j["nr"] = v2.nr;
  j["pn"] = v2.pn;
  j["skipped"] = skippedToJson(v2.skipped);
  j["legacy"] = v1ToJson(v2.legacy);
  return j;
}

// A document without "v" is read as version 1; any "v" other than the integer 2 (2.0 included) is
// refused.
std::optional<RatchetState> ratchetFromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto* v = find(j, "v");
  if (!v) {
    if (auto v1 = v1FromJson(j)) return RatchetState(std::move(*v1));
    return std::nullopt;
  }
  if (!v->is_number_integer() || v->get<std::int64_t>() != 2) return std::nullopt;
  if (auto v2 = v2FromJson(j)) return RatchetState(std::move(*v2));
  return std::nullopt;
}

}  // namespace orvanel::envelope

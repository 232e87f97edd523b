/*
 * Provides the pure functions behind the PIN record. PBKDF2-SHA256 turns a PIN and its salt into a
 * PIN key. A version-1 record stores that key in hex as its hash. A version-2 record stores an
 * HKDF-derived check instead, and wraps the 32-byte database key with AES-GCM under a second
 * HKDF-derived key. tryPin compares in constant time, counts wrong tries and sets waits; fromJson
 * and toJson move records to and from lock.json; and addLockEvent keeps the log newest first. Each
 * derived key is wiped through WipeOnExit when it goes out of scope.
 */
#include "storage/pin_record.h"

#include <algorithm>

#include "envelope/crypto.h"
#include "storage/primitives.h"

namespace orvanel::storage {

namespace {

namespace pr = primitives;
using Json = nlohmann::ordered_json;

// The HKDF labels share one 12-character prefix and differ from the store's label.
constexpr std::string_view kCheckLabel = "orvanel-pin:check";
// The two labels make the check and the wrap key different outputs of the same PIN key.
constexpr std::string_view kWrapLabel = "orvanel-pin:wrap";
// A record asking for more work than this is not one this program made; it
// would only freeze every try.
constexpr std::int64_t kMaxIterations = 10'000'000;

// HKDF-SHA256 of a PIN key under one of the labels, without a salt: the
// absent salt of RFC 5869 is 32 zero bytes, which as an HMAC key is the same
// as the empty salt given here.
pr::Bytes labelledKey(const pr::Bytes& key, std::string_view label) {
  return envelope::hkdfSha256(key, {}, pr::Bytes(label.begin(), label.end()), 32);
}

// The stored check of a PIN key; the labelled key itself is wiped.
std::string checkHash(const pr::Bytes& key) {
  pr::Bytes check = labelledKey(key, kCheckLabel);
  pr::WipeOnExit wipeCheck(check);
  return envelope::toHex(check);
}

}  // namespace

std::optional<std::int64_t> jsonWholeNumber(const Json& j) {
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_float()) {
    double d = j.get<double>();
    // Floats count only inside ±9e15, where a double still holds every integer, and only with no
    // fraction: 5.0 gives 5, while 5.5 or 1e16 give nullopt.
    if (d >= -9.0e15 && d <= 9.0e15 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

Json PinRecord::toJson() const {
  Json j = Json::object();
  j["v"] = v;
  j["salt"] = salt;
  j["iterations"] = iterations;
  j["fails"] = fails;
  j["waitUntil"] = waitUntil;
  // Optional members are left out when absent; a version-1 record has no wrapped.
  if (len) j["len"] = *len;
  j["hash"] = hash;
  if (wrapped) j["wrapped"] = *wrapped;
  return j;
}

std::optional<PinRecord> PinRecord::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  PinRecord r;
  auto number = [&](const char* name) -> std::optional<std::int64_t> {
    auto it = j.find(name);
    if (it == j.end()) return std::nullopt;
    return jsonWholeNumber(*it);
  };
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto v = number("v");
  auto salt = text("salt");
  auto iterations = number("iterations");
  auto hash = text("hash");
  // A record needs version 1 or 2, a non-empty hex salt, an iteration count from 1 to
  // kMaxIterations and a text hash. Anything else reads as no record.
  if (!v || (*v != 1 && *v != 2) || !salt || !envelope::fromHex(*salt) || salt->empty() ||
      !iterations || *iterations < 1 || *iterations > kMaxIterations || !hash) {
    return std::nullopt;
  }
  r.v = static_cast<int>(*v);
  r.salt = *salt;
  r.iterations = *iterations;
  // A missing or negative count reads as 0; waitUntil is taken as stored.
  r.fails = std::max<std::int64_t>(0, number("fails").value_or(0));
  r.waitUntil = number("waitUntil").value_or(0);
  r.len = number("len");
  r.hash = *hash;
  r.wrapped = text("wrapped");
  return r;
}

bool validPin(std::string_view pin) {
  // Only ASCII digits, with the length inclusive between PIN_MIN and PIN_MAX.
  if (pin.size() < PIN_MIN || pin.size() > PIN_MAX) return false;
  return std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::uint8_t> pinKey(std::string_view pin, const PinRecord& record) {
  auto salt = envelope::fromHex(record.salt);
  // The salt is decoded again because a record may be built by hand, not only by fromJson.
  if (!salt) throw LockError(std::string(DAMAGED_RECORD_TEXT));
  return pr::pbkdf2Sha256(pin, *salt, static_cast<unsigned>(record.iterations), 32);
}

std::string wrapKey(const std::vector<std::uint8_t>& pinKey, std::string_view dbKeyHex,
                    const std::vector<std::uint8_t>& nonce) {
  auto dbKey = envelope::fromHex(dbKeyHex);
  if (!dbKey || dbKey->size() != 32) throw std::invalid_argument("key must be 32 bytes");
  pr::WipeOnExit wipeDbKey(*dbKey);
  pr::Bytes wrapKey = labelledKey(pinKey, kWrapLabel);
  pr::WipeOnExit wipeWrapKey(wrapKey);
  pr::Bytes sealed = pr::aesGcmSeal(wrapKey, nonce, {}, dbKey->data(), dbKey->size());
  // unwrapKey reads the first 12 bytes back as the nonce, so the nonce given here must be 12
  // bytes, as sealKey's is.
  return envelope::toHex(nonce) + envelope::toHex(sealed);
}

std::optional<std::string> unwrapKey(const std::vector<std::uint8_t>& pinKey,
                                     std::string_view wrapped) {
  auto bytes = envelope::fromHex(wrapped);
  // At least the 12-byte nonce plus 16 further bytes before anything is opened.
  if (!bytes || bytes->size() < 12 + 16) return std::nullopt;
  pr::Bytes wrapKey = labelledKey(pinKey, kWrapLabel);
  pr::WipeOnExit wipeWrapKey(wrapKey);
  pr::Bytes nonce(bytes->begin(), bytes->begin() + 12);
  auto key = pr::aesGcmOpen(wrapKey, nonce, {}, bytes->data() + 12, bytes->size() - 12);
  if (!key) return std::nullopt;
  pr::WipeOnExit wipeKey(*key);
  // Checked after opening, and the opened bytes are still wiped when this returns nullopt.
  if (key->size() != 32) return std::nullopt;
  return envelope::toHex(*key);
}

PinRecord makeRecord(std::string_view pin, const std::vector<std::uint8_t>& salt,
                     unsigned iterations, std::optional<std::string> dbKey,
                     std::optional<std::vector<std::uint8_t>> nonce) {
  if (!validPin(pin)) throw LockError(std::string(INVALID_PIN_TEXT));
  PinRecord r;
  r.salt = envelope::toHex(salt);
  r.iterations = iterations;
  r.fails = 0;
  r.waitUntil = 0;
  r.len = static_cast<std::int64_t>(pin.size());
  auto key = pr::pbkdf2Sha256(pin, salt, iterations, 32);
  pr::WipeOnExit wipeKey(key);
  // Version 2 only when both a key and a nonce are given; otherwise the PBKDF2 output itself is
  // stored as the version-1 hash.
  if (dbKey && nonce) {
    r.v = 2;
    r.hash = checkHash(key);
    r.wrapped = wrapKey(key, *dbKey, *nonce);
  } else {
    r.v = 1;
    r.hash = envelope::toHex(key);
  }
  return r;
}

std::int64_t waitAfter(std::int64_t wrongTries) {
  if (wrongTries < FREE_TRIES) return 0;
  std::int64_t index = wrongTries - FREE_TRIES;
  // A count of FREE_TRIES gives WAITS_MS[0], and FREE_TRIES + 1 gives WAITS_MS[1]. Past the table,
  // every wrong try costs MAX_WAIT_MS.
  if (index < static_cast<std::int64_t>(WAITS_MS.size())) return WAITS_MS[index];
  return MAX_WAIT_MS;
}

std::string describeWait(std::int64_t ms) {
  // Rounds up at each step: 1 ms shows as "1 s", 59 001 ms becomes 60 s and shows as "1 min", and
  // 61 000 ms shows as "2 min".
  std::int64_t seconds = ms <= 0 ? 0 : (ms + 999) / 1000;
  if (seconds < 60) return std::to_string(seconds) + " s";
  return std::to_string((seconds + 59) / 60) + " min";
}

TryResult tryPin(const PinRecord& record, std::string_view pin, std::int64_t nowMs) {
  TryResult result;
  result.record = record;
  if (record.waitUntil > nowMs) {
    // Refused without any derivation while a wait runs.
    result.waitMs = record.waitUntil - nowMs;
    result.triesLeft = 0;
    return result;
  }
  auto key = pinKey(pin, record);
  pr::WipeOnExit wipeKey(key);
  // Version 1 compares the raw PBKDF2 hex, and version 2 its HKDF check.
  std::string candidate = record.v == 1 ? envelope::toHex(key) : checkHash(key);
  pr::WipeOnExit wipeCandidate(candidate);
  if (pr::equalConstantTime(candidate, record.hash)) {
    result.ok = true;
    result.record.fails = 0;
    result.record.waitUntil = 0;
    // The cleared counts go only into the result's copy; the caller decides whether to write them.
    if (record.v == 2 && record.wrapped) result.dbKey = unwrapKey(key, *record.wrapped);
    return result;
  }
  // With 3 stored fails this try makes 4, and the wait is waitAfter(4), measured from now.
  // triesLeft is FREE_TRIES − 4, never below 0.
  std::int64_t count = record.fails + 1;
  std::int64_t wait = waitAfter(count);
  result.record.fails = count;
  result.record.waitUntil = wait > 0 ? nowMs + wait : 0;
  result.waitMs = wait;
  result.triesLeft = static_cast<int>(std::max<std::int64_t>(0, FREE_TRIES - count));
  return result;
}

Json addLockEvent(const Json& log, const LockEvent& event) {
  // The new event comes first, followed by at most MAX_LOCK_EVENTS − 1 older entries. A log that
  // is not an array is dropped.
  Json out = Json::array();
  Json entry = Json::object();
  entry["at"] = event.at;
  entry["kind"] = event.kind;
  out.push_back(std::move(entry));
  if (log.is_array()) {
    for (const auto& e : log) {
      if (out.size() >= MAX_LOCK_EVENTS) break;
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace orvanel::storage

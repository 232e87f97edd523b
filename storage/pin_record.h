// The PIN record and the pure functions around it: making a record, trying
// a PIN against it with the waits after wrong tries, wrapping the database key
// under the PIN, and the lock event log.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanel::storage {

inline constexpr int PIN_MIN = 4;
inline constexpr int PIN_MAX = 8;
inline constexpr int PIN_DEFAULT_LENGTH = 4;
inline constexpr unsigned PIN_ITERATIONS = 10000;
inline constexpr int FREE_TRIES = 5;
inline constexpr std::array<std::int64_t, 3> WAITS_MS = {30000, 60000, 300000};
inline constexpr std::int64_t MAX_WAIT_MS = 900000;
inline constexpr std::int64_t RELOCK_AFTER_MS = 60000;
inline constexpr std::size_t MAX_LOCK_EVENTS = 50;

inline constexpr std::string_view INVALID_PIN_TEXT = "A PIN is 4 to 8 digits.";
inline constexpr std::string_view UNLOCK_FIRST_TEXT = "Unlock Orvanel before changing the PIN.";
inline constexpr std::string_view DAMAGED_RECORD_TEXT = "The PIN record is damaged.";
inline constexpr std::string_view SEAL_ERROR_TEXT =
    "The new PIN couldn't be saved safely. Nothing was changed; please try again.";

// A new PIN record could not be stored and verified; the old one is back.
struct SealError : std::runtime_error {
  SealError() : std::runtime_error(std::string(SEAL_ERROR_TEXT)) {}
};

// Refusals with their fixed texts (invalid PIN, locked, damaged record).
struct LockError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The PIN record as stored under "pin" in lock.json.
struct PinRecord {
  int v = 2;
  std::string salt;  // 32 hex digits
  std::int64_t iterations = PIN_ITERATIONS;
  std::int64_t fails = 0;
  std::int64_t waitUntil = 0;
  std::optional<std::int64_t> len;     // absent in records of older releases
  std::string hash;                    // 64 hex digits
  std::optional<std::string> wrapped;  // version 2: 120 hex digits

  bool operator==(const PinRecord&) const = default;

  // Members in the stored order: v, salt, iterations, fails, waitUntil, len,
  // hash, wrapped (the last two absent when unset).
  nlohmann::ordered_json toJson() const;
  // nullopt when the value is not a usable record (wrong types, missing
  // members, a salt that is not hex).
  static std::optional<PinRecord> fromJson(const nlohmann::ordered_json& j);
};

struct TryResult {
  bool ok = false;
  PinRecord record;                  // the record to store next
  std::optional<std::string> dbKey;  // on success with a version 2 record
  std::int64_t waitMs = 0;
  int triesLeft = 0;  // meaningful on failure
};

struct LockEvent {
  std::int64_t at = 0;
  std::string kind;
  bool operator==(const LockEvent&) const = default;
};

// Record level: pure functions.
bool validPin(std::string_view pin);
// Version 2 with a database key and nonce, version 1 without. Throws
// LockError(INVALID_PIN_TEXT) for an invalid PIN.
PinRecord makeRecord(std::string_view pin, const std::vector<std::uint8_t>& salt,
                     unsigned iterations = PIN_ITERATIONS,
                     std::optional<std::string> dbKey = std::nullopt,
                     std::optional<std::vector<std::uint8_t>> nonce = std::nullopt);
TryResult tryPin(const PinRecord& record, std::string_view pin, std::int64_t nowMs);
std::int64_t waitAfter(std::int64_t wrongTries);
std::string describeWait(std::int64_t ms);
std::string wrapKey(const std::vector<std::uint8_t>& pinKey, std::string_view dbKeyHex,
                    const std::vector<std::uint8_t>& nonce);
std::optional<std::string> unwrapKey(const std::vector<std::uint8_t>& pinKey,
                                     std::string_view wrapped);
nlohmann::ordered_json addLockEvent(const nlohmann::ordered_json& log, const LockEvent& event);
// PBKDF2-HMAC-SHA-256 of the PIN with the record's salt and iterations (32 bytes).
std::vector<std::uint8_t> pinKey(std::string_view pin, const PinRecord& record);

// A JSON number with a whole value (written as an integer or as a float).
std::optional<std::int64_t> jsonWholeNumber(const nlohmann::ordered_json& j);

}  // namespace orvanel::storage

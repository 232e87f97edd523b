// The PIN lock. lock.json keeps a record from which a right PIN is recognised
// and which carries the database key wrapped under a key derived from the PIN,
// and a short log of lock events. This computer has no owner check the
// program can use, so the PIN is the only way in. Wrong PINs are counted; from the fifth on each
// costs a wait.
//
// The record functions are pure. The Lock runs every read-modify-write of
// lock.json through one queue, and the PBKDF2 derivations on a worker so the
// interface never freezes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task.h"
#include "storage/pin_record.h"
#include "storage/serial_queue.h"
#include "storage/store.h"

namespace orvanel::storage {

class Lock {
 public:
  // Wall-clock time in ms since the epoch; injectable so tests control waits.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t systemNow();

  explicit Lock(Store& store, Clock now = systemNow);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  async::Task<std::optional<PinRecord>> loadPin();
  // Stores and verifies a new record for the PIN and hands the key to the store.
  async::Task<void> setPin(std::string pin);
  // nullopt when no PIN is set; otherwise the try's result.
  async::Task<std::optional<TryResult>> checkPin(std::string pin);
  async::Task<std::vector<LockEvent>> lockEvents();
  async::Task<void> recordLockEvent(std::string kind);
  async::Task<void> resetApp();

 private:
  // Stores a new record for the PIN over the key and checks that it opens to
  // that key; otherwise puts the previous record back and throws SealError.
  async::Task<void> sealKey(std::string pin, std::string dbKey);
  async::Task<bool> opensTo(PinRecord record, std::string pin, std::string dbKey);
  async::Task<void> resetEverything();

  using Json = nlohmann::ordered_json;
  // Reads lock.json (missing or malformed: an empty object), applies change,
  // and writes the whole object, after every earlier change has ended.
  async::Task<void> change(std::function<void(Json&)> change);
  async::Task<Json> read();

  Store& store_;
  Clock now_;
  SerialQueue fileQueue_;  // every read-modify-write of lock.json
  SerialQueue pinQueue_;   // PIN tries and changes, so no count is lost
  // A wrong try whose record could not be written; it still counts.
  std::optional<PinRecord> unsavedFailure_;
  async::Lifetime alive_;
};

}  // namespace orvanel::storage

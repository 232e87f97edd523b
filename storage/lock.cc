/*
 * Keeps the PIN lock in lock.json: loading the record, counting wrong tries, sealing the database
 * key under a new PIN, logging events and resetting. Every read-modify-write of the file runs
 * through change on fileQueue_, so two edits never interleave. PIN tries, PIN changes and resets
 * also run one at a time on pinQueue_, so a try never reads a count that another try is still
 * writing. Derivations run through async::onWorker, and each coroutine checks its alive_ token
 * after a suspension, throwing Cancelled instead of touching members of a Lock that has gone.
 */
#include "storage/lock.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "envelope/crypto.h"
#include "storage/files.h"

namespace orvanel::storage {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kLockFile = "lock.json";
// lock.json as an object for a read-modify-write. Unlike storeReadObject, a
// file that exists but cannot be read fails the change: writing over it would
// throw away a PIN record that is still there.
Json readForChange() {
  std::optional<std::string> text;
  try {
    text = storeRead(kLockFile);
  } catch (const FileError& e) {
    // Only storeRead's exact invalid-UTF-8 text is matched. Such a file is treated as empty and
    // overwritten, while any other failure (permissions, I/O) rethrows and aborts the change.
    if (std::string_view(e.what()) != "stream did not contain valid UTF-8") throw;
    return Json::object();
  }
  return text ? jsonObjectOrEmpty(*text) : Json::object();
}

// 32 random bytes as 64 hex digits, the only size wrapKey accepts.
std::string newDatabaseKey() { return envelope::toHex(envelope::randomBytes(32)); }

}  // namespace

// ---- lock level

std::int64_t Lock::systemNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Lock::Lock(Store& store, Clock now) : store_(store), now_(std::move(now)) {
  // An empty Clock would throw when called, so it falls back to the system clock.
  if (!now_) now_ = systemNow;
}

Lock::~Lock() = default;

async::Task<void> Lock::change(std::function<void(Json&)> apply) {
  // The read, the edit and the write all sit in one queued job, so a later change reads only after
  // the earlier one has written. The replace handler turns invalid UTF-8 in strings into U+FFFD
  // instead of letting dump throw.
  auto job = [apply = std::move(apply)]() -> async::Task<void> {
    Json object = readForChange();
    apply(object);
    auto write = [text = object.dump(-1, ' ', false, Json::error_handler_t::replace)] {
      storeWrite(kLockFile, text);
    };
    co_await async::onWorker(std::move(write));
  };
  co_await fileQueue_.run(std::move(job));
}

async::Task<Json> Lock::read() {
  // Queued behind any pending changes, so the object read includes them.
  auto job = []() -> async::Task<Json> { co_return storeReadObject(kLockFile); };
  co_return co_await fileQueue_.run(std::move(job));
}

async::Task<std::optional<PinRecord>> Lock::loadPin() {
  Json object = co_await read();
  auto it = object.find("pin");
  if (it == object.end()) co_return std::nullopt;
  // A pin member that fromJson rejects reads as no PIN at all.
  co_return PinRecord::fromJson(*it);
}

async::Task<std::vector<LockEvent>> Lock::lockEvents() {
  Json object = co_await read();
  std::vector<LockEvent> events;
  auto it = object.find("events");
  if (it == object.end() || !it->is_array()) co_return events;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto at = e.find("at");
    auto kind = e.find("kind");
    if (at == e.end() || kind == e.end() || !kind->is_string()) continue;
    // A time written as a whole-number float such as 1.7e12 is accepted through jsonWholeNumber.
    auto ms = jsonWholeNumber(*at);
    if (!ms) continue;
    events.push_back({*ms, kind->get<std::string>()});
  }
  co_return events;
}

async::Task<void> Lock::recordLockEvent(std::string kind) {
  // The time is taken when the event is asked for, not when the queued write happens.
  LockEvent event{now_(), std::move(kind)};
  try {
    auto prepend = [event](Json& object) {
      Json log = object.contains("events") ? object["events"] : Json::array();
      object["events"] = addLockEvent(log, event);
    };
    co_await change(std::move(prepend));
  } catch (...) {
    // The log is informational; a failed write never fails the caller.
  }
}

async::Task<bool> Lock::opensTo(PinRecord record, std::string pin, std::string dbKey) {
  if (record.v != 2 || !record.wrapped) co_return false;
  // Counts and wait are cleared, and tryPin runs with now 0, so the check tests only the PIN and
  // the wrapped key, never a running wait.
  record.fails = 0;
  record.waitUntil = 0;
  try {
    auto attempt = [record, pin] { return tryPin(record, pin, 0); };
    TryResult r = co_await async::onWorker(std::move(attempt));
    // True only when the unwrapped key is the very key that was meant to be sealed.
    co_return r.ok&& r.dbKey == dbKey;
  } catch (...) {
    co_return false;
  }
}

async::Task<void> Lock::sealKey(std::string pin, std::string dbKey) {
  auto alive = alive_.token();
  // The stored member exactly as it is, to put it back if the new one fails.
  Json before = co_await read();
  if (!alive) throw async::Cancelled();
  std::optional<Json> previous;
  if (auto it = before.find("pin"); it != before.end()) previous = *it;

  // A fresh 16-byte salt and 12-byte nonce on every seal.
  auto make = [pin, dbKey] {
    return makeRecord(pin, envelope::randomBytes(16), PIN_ITERATIONS, dbKey,
                      envelope::randomBytes(12));
  };
  PinRecord record = co_await async::onWorker(std::move(make));
  if (!alive) throw async::Cancelled();

  bool opens = false;
  try {
    auto store = [stored = record.toJson()](Json& object) { object["pin"] = stored; };
    co_await change(std::move(store));
    // The record is read back from disk and opened, so what is verified is what was written, not
    // the copy in memory.
    auto back = co_await loadPin();
    if (back) opens = co_await opensTo(*back, pin, dbKey);
  } catch (...) {
    opens = false;
  }
  if (!alive) throw async::Cancelled();
  if (!opens) {
    try {
      // Puts back the previous member exactly, or removes the pin when there was none; a failed
      // restore is ignored and SealError is thrown either way.
      auto restore = [previous](Json& object) {
        if (previous) {
          object["pin"] = *previous;
        } else {
          object.erase("pin");
        }
      };
      co_await change(std::move(restore));
    } catch (...) {
    }
    throw SealError();
  }
}

async::Task<void> Lock::setPin(std::string pin) {
  auto job = [this, pin, alive = alive_.token()]() -> async::Task<void> {
    if (!validPin(pin)) throw LockError(std::string(INVALID_PIN_TEXT));
    auto existing = co_await loadPin();
    if (!alive) throw async::Cancelled();
    auto key = store_.databaseKey();
    // A version-2 record already wraps a key that is not in memory; it must be unlocked before its
    // PIN can change, rather than replaced by a fresh key.
    if (!key && existing && existing->v == 2) throw LockError(std::string(UNLOCK_FIRST_TEXT));
    if (!key) key = newDatabaseKey();
    co_await sealKey(pin, *key);
    if (!alive) throw async::Cancelled();
    unsavedFailure_.reset();
    // The store gets the key only after sealKey has proved that the new record opens to it.
    store_.setDatabaseKey(*key);
    co_await recordLockEvent(existing ? "pin-changed" : "pin-set");
  };
  co_await pinQueue_.run(std::move(job));
}

async::Task<std::optional<TryResult>> Lock::checkPin(std::string pin) {
  auto job = [this, pin, alive = alive_.token()]() -> async::Task<std::optional<TryResult>> {
    auto record = co_await loadPin();
    if (!alive) throw async::Cancelled();
    if (!record) co_return std::nullopt;
    // A failed try whose record could not be written still counts.
    if (unsavedFailure_ && unsavedFailure_->salt == record->salt &&
        unsavedFailure_->hash == record->hash && unsavedFailure_->fails > record->fails) {
      // The same salt and hash with a higher count in memory means the last wrong try was never
      // saved. For example, the file says 4 fails and memory says 5, so this try counts as the
      // sixth.
      record = unsavedFailure_;
    }
    const std::int64_t now = now_();
    TryResult result;
    if (record->waitUntil > now) {
      // Run inline: during a wait, tryPin refuses without deriving, so no worker is needed.
      result = tryPin(*record, pin, now);  // refused at once, nothing derived
    } else {
      auto attempt = [r = *record, pin, now] { return tryPin(r, pin, now); };
      result = co_await async::onWorker(std::move(attempt));
      if (!alive) throw async::Cancelled();
    }

    if (!result.ok) {
      // The failure is kept in memory first and forgotten only once the write succeeds.
      unsavedFailure_ = result.record;
      try {
        auto store = [stored = result.record.toJson()](Json& object) { object["pin"] = stored; };
        co_await change(std::move(store));
        unsavedFailure_.reset();
      } catch (...) {
      }
      if (!alive) throw async::Cancelled();
      // Logged only when this try started a new wait, not when it hit a wait already running.
      if (result.waitMs > 0 && result.record.waitUntil != record->waitUntil) {
        co_await recordLockEvent("wait-started");
      }
      co_return result;
    }

    // A right PIN with no key: a version-1 record, or a wrapped key that would not open.
    if (!result.dbKey) throw LockError(std::string(DAMAGED_RECORD_TEXT));
    unsavedFailure_.reset();
    // A record with today's iteration count and a stored length only needs its cleared counts
    // saved. Any other record is sealed again under the current parameters.
    if (record->iterations == PIN_ITERATIONS && record->len) {
      try {
        auto store = [stored = result.record.toJson()](Json& object) { object["pin"] = stored; };
        co_await change(std::move(store));
      } catch (...) {
        // The right PIN still unlocks; the count is reset with the next write.
      }
    } else {
      // An older record: replace it by one with today's parameters.
      try {
        co_await sealKey(pin, *result.dbKey);
      } catch (...) {
      }
    }
    if (!alive) throw async::Cancelled();
    store_.setDatabaseKey(*result.dbKey);
    co_return result;
  };
  co_return co_await pinQueue_.run(std::move(job));
}

async::Task<void> Lock::resetEverything() {
  // Both the database and the PIN are attempted even if the first step fails. The first error is
  // kept and rethrown only after the reset has been logged.
  auto alive = alive_.token();
  std::exception_ptr first;
  auto keep = [&first] {
    if (!first) first = std::current_exception();
  };
  try {
    co_await store_.destroyDatabase();
  } catch (...) {
    keep();
  }
  if (!alive) throw async::Cancelled();
  try {
    auto erasePin = [](Json& object) { object.erase("pin"); };
    co_await change(std::move(erasePin));
  } catch (...) {
    keep();
  }
  if (!alive) throw async::Cancelled();
  unsavedFailure_.reset();
  co_await recordLockEvent("app-reset");
  if (first) std::rethrow_exception(first);
}

async::Task<void> Lock::resetApp() {
  // On pinQueue_, so no PIN try or change runs halfway through a reset.
  auto job = [this]() -> async::Task<void> { co_await resetEverything(); };
  co_await pinQueue_.run(std::move(job));
}

}  // namespace orvanel::storage

// The sealed state store: all messaging state and the sealed settings live in
// one encrypted file, state.enc, sealed under the database key with
// AES-256-GCM. Two device settings that must be readable before unlock live
// unsealed in device.json.
//
// One Store serves the whole application, on the main loop. Operations that
// need the store wait for setDatabaseKey when no key is set yet. Saves are
// coalesced: many saveState calls within the save delay become one write of
// the newest state, and writes of state.enc run on a worker strictly one after
// another, so the file always ends with the newest sealed store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"
#include "storage/seal.h"
#include "storage/serial_queue.h"

namespace orvanel::storage {

// An open of state.enc that failed; what() is the text the caller shows or maps.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr unsigned SAVE_DELAY_MS = 250;
inline constexpr std::string_view WRONG_KEY_TEXT =
    "The data file couldn't be opened with this key.";

class Store {
 public:
  // Waits for a delay in milliseconds; the save timer uses it. The default is
  // the main loop's timer; tests pass a clock they advance themselves.
  using Sleep = std::function<async::Task<void>(unsigned ms)>;

  // Figures for tests and benchmarks.
  struct Counters {
    int fileReads = 0;   // opens that read state.enc
    int fileWrites = 0;  // writes of state.enc that ran (failed ones included)
  };

  explicit Store(Sleep sleep = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Sets the key (64 hex digits) and wakes every waiter in arrival order.
  void setDatabaseKey(std::string keyHex);
  std::optional<std::string> databaseKey() const { return key_; }

  // The engine state document, or nullopt when none was ever saved. A pending
  // state is written first. Fails with StoreError when state.enc does not open.
  async::Task<std::optional<Json>> loadState();
  // The same as JSON text, for callers with a parser of their own.
  async::Task<std::optional<std::string>> loadStateText();
  // Hands over the newest engine state; it is sealed and written later.
  void saveState(std::string stateJsonText);
  void saveState(const Json& state) { saveState(storeJsonText(state)); }

  async::Task<std::optional<std::string>> loadSetting(std::string name);
  // Completes when the write of the new store has ended (a failed write is
  // swallowed).
  async::Task<void> saveSetting(std::string name, std::string text);

  // Writes a pending state if possible, then forgets the cached store and the key.
  void lockDatabase();
  // Writes a pending state now and waits until every queued write has ended
  // (for a clean exit).
  async::Task<void> flush();
  // Completes once state.enc holds the newest state handed to saveState:
  // a pending state is written at once instead of after the save delay, and
  // a state handed over while that write runs is written next. For what must
  // not leave the device before the state that made it is on disk.
  async::Task<void> persist();
  // Forgets everything, waits for the writes in flight, then deletes state.enc.
  async::Task<void> destroyDatabase();

  // device.json: readable without the key; a missing, unreadable or malformed
  // file reads as empty, and a failed write is ignored.
  async::Task<std::optional<std::string>> loadDeviceSetting(std::string name);
  async::Task<void> saveDeviceSetting(std::string name, std::string text);

  const Counters& counters() const { return counters_; }
  // True while a write of state.enc runs or waits.
  bool writing() const { return writing_; }

 private:
  using StorePtr = std::shared_ptr<Json>;
  struct Flight;

  async::Task<StorePtr> getStore();
  async::Task<void> waitForKey();
  async::Task<void> runOpen(std::shared_ptr<Flight> flight, std::string key);
  // Seals the store with the current key and queues the write; the answer
  // settles when a write holding this content has ended.
  async::Deferred<bool>::Awaiter sealAndWrite(const Json& store);
  async::Task<void> runWrites();
  async::Task<void> saveTimer(std::uint64_t generation);
  void movePending(Json& store);

  Sleep sleep_;
  std::optional<std::string> key_;
  StorePtr cache_;
  std::vector<async::Deferred<bool>> keyWaiters_;
  std::shared_ptr<Flight> openInFlight_;
  std::optional<std::string> pending_;
  bool timerRunning_ = false;
  std::uint64_t timerGeneration_ = 0;

  // The write chain: the newest queued content replaces older queued content
  // that has not started yet; its waiters then settle with the newer write.
  struct QueuedWrite {
    std::string key;
    std::string plaintext;
    std::vector<async::Deferred<bool>> done;
  };
  std::optional<QueuedWrite> queued_;
  bool writing_ = false;
  std::vector<async::Deferred<bool>> idleWaiters_;

  SerialQueue deviceQueue_;
  Counters counters_;
  async::Lifetime alive_;
};

}  // namespace orvanel::storage

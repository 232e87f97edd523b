#include "storage/store.h"

#include <exception>
#include <utility>

#include "envelope/crypto.h"
#include "storage/files.h"
#include "storage/primitives.h"

namespace orvanel::storage {

namespace {

constexpr std::string_view kStateFile = "state.enc";
constexpr std::string_view kDeviceFile = "device.json";
constexpr std::string_view kSettingPrefix = "setting:";

// Adds a waiter to a list and answers only its waiting side: the list holds the
// one producer, so a waiter whose list is dropped is cancelled, not stranded.
template <typename T, typename List>
typename async::Deferred<T>::Awaiter addWaiter(List& list) {
  async::Deferred<T> waiter;
  list.push_back(waiter);
  return waiter.wait();
}

std::optional<std::string> textMember(const Json& object, const std::string& name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The single running open of state.enc and the callers waiting for it.
struct Store::Flight {
  std::vector<async::Deferred<StorePtr>> waiters;
};

Store::Store(Sleep sleep) : sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](unsigned ms) { return async::sleep(ms); };
}

Store::~Store() = default;

void Store::setDatabaseKey(std::string keyHex) {
  if (!validDatabaseKey(keyHex)) throw std::invalid_argument("key must be 32 bytes");
  key_ = std::move(keyHex);
  auto waiters = std::exchange(keyWaiters_, {});
  for (auto& w : waiters) w.resolve(true);
}

async::Task<void> Store::waitForKey() {
  auto alive = alive_.token();
  while (!key_) {
    auto woken = addWaiter<bool>(keyWaiters_);
    co_await woken;
    if (!alive) throw async::Cancelled();
  }
}

async::Task<Store::StorePtr> Store::getStore() {
  auto alive = alive_.token();
  co_await waitForKey();
  if (!alive) throw async::Cancelled();
  if (cache_) co_return cache_;
  if (!openInFlight_) {
    auto flight = std::make_shared<Flight>();
    auto result = addWaiter<StorePtr>(flight->waiters);
    openInFlight_ = flight;
    async::detach(runOpen(flight, *key_));
    co_return co_await result;
  }
  auto result = addWaiter<StorePtr>(openInFlight_->waiters);
  co_return co_await result;
}

async::Task<void> Store::runOpen(std::shared_ptr<Flight> flight, std::string key) {
  auto alive = alive_.token();
  ++counters_.fileReads;
  std::optional<Json> opened;
  std::exception_ptr error;
  try {
    // Reading and decrypting a large store takes a while: do it off the loop.
    auto open = [key]() -> Json {
      std::optional<std::string> text;
      try {
        text = storeRead(kStateFile);
      } catch (const FileError& e) {
        throw StoreError(e.what());
      }
      if (!text) return Json::object();
      auto store = openStore(key, *text);
      if (!store) throw StoreError(std::string(WRONG_KEY_TEXT));
      return std::move(*store);
    };
    opened = co_await async::onWorker(std::move(open));
  } catch (...) {
    error = std::current_exception();
  }
  if (!alive) co_return;  // the waiters are cancelled with the flight
  if (openInFlight_ == flight) openInFlight_.reset();
  if (error) {
    for (auto& w : flight->waiters) w.fail(error);
    co_return;
  }
  auto store = std::make_shared<Json>(std::move(*opened));
  // A key replaced while the file was being opened makes this result stale
  // for later callers; the callers already waiting still get it.
  if (key_ && *key_ == key) cache_ = store;
  for (auto& w : flight->waiters) w.resolve(store);
}

void Store::movePending(Json& store) {
  if (!pending_) return;
  store["state"] = std::move(*pending_);
  pending_.reset();
}

async::Deferred<bool>::Awaiter Store::sealAndWrite(const Json& store) {
  std::string text = storeJsonText(store);
  if (queued_) {
    // Not started yet: the newer content replaces it, and its waiters settle
    // with the write that carries everything they asked for.
    queued_->key = *key_;
    queued_->plaintext = std::move(text);
  } else {
    queued_ = QueuedWrite{*key_, std::move(text), {}};
  }
  auto done = addWaiter<bool>(queued_->done);
  if (!writing_) {
    writing_ = true;
    async::detach(runWrites());
  }
  return done;
}

async::Task<void> Store::runWrites() {
  auto alive = alive_.token();
  while (queued_) {
    QueuedWrite job = std::move(*queued_);
    queued_.reset();
    ++counters_.fileWrites;
    try {
      auto write = [key = std::move(job.key), text = std::move(job.plaintext)] {
        storeWrite(kStateFile, sealText(key, text, envelope::randomBytes(12)));
      };
      co_await async::onWorker(std::move(write));
    } catch (...) {
      // A failed write is swallowed: the store in memory stays current and
      // the next seal writes everything again.
    }
    if (!alive) co_return;
    for (auto& d : job.done) d.resolve(true);
  }
  writing_ = false;
  auto idle = std::exchange(idleWaiters_, {});
  for (auto& d : idle) d.resolve(true);
}

async::Task<std::optional<std::string>> Store::loadStateText() {
  auto alive = alive_.token();
  StorePtr store = co_await getStore();
  if (!alive) throw async::Cancelled();
  if (pending_) {
    movePending(*store);
    if (key_) {
      auto written = sealAndWrite(*store);
      co_await written;
      if (!alive) throw async::Cancelled();
    }
  }
  co_return textMember(*store, "state");
}

async::Task<std::optional<Json>> Store::loadState() {
  auto text = co_await loadStateText();
  if (!text) co_return std::nullopt;
  co_return Json::parse(*text);
}

void Store::saveState(std::string stateJsonText) {
  pending_ = std::move(stateJsonText);
  if (timerRunning_) return;
  timerRunning_ = true;
  async::detach(saveTimer(++timerGeneration_));
}

async::Task<void> Store::saveTimer(std::uint64_t generation) {
  auto alive = alive_.token();
  co_await sleep_(SAVE_DELAY_MS);
  // Stopped (lock, destroy) or replaced by a newer timer meanwhile.
  if (!alive || !timerRunning_ || generation != timerGeneration_) co_return;
  timerRunning_ = false;
  StorePtr store;
  try {
    store = co_await getStore();
  } catch (...) {
    co_return;  // no store to merge into: the state stays pending
  }
  if (!alive || !pending_) co_return;
  movePending(*store);
  if (key_) sealAndWrite(*store);
}

async::Task<std::optional<std::string>> Store::loadSetting(std::string name) {
  auto alive = alive_.token();
  StorePtr store = co_await getStore();
  if (!alive) throw async::Cancelled();
  co_return textMember(*store, std::string(kSettingPrefix) + name);
}

async::Task<void> Store::saveSetting(std::string name, std::string text) {
  auto alive = alive_.token();
  StorePtr store = co_await getStore();
  if (!alive) throw async::Cancelled();
  (*store)[std::string(kSettingPrefix) + name] = std::move(text);
  if (key_) {
    auto written = sealAndWrite(*store);
    co_await written;
  }
}

void Store::lockDatabase() {
  timerRunning_ = false;
  ++timerGeneration_;
  if (cache_ && key_ && pending_) {
    movePending(*cache_);
    sealAndWrite(*cache_);  // queued with the old key's content; not waited for
  }
  cache_.reset();
  if (key_) primitives::wipe(*key_);  // the queued write holds its own copy
  key_.reset();
}

async::Task<void> Store::flush() {
  auto alive = alive_.token();
  if (timerRunning_ && cache_ && key_ && pending_) {
    timerRunning_ = false;
    ++timerGeneration_;
    movePending(*cache_);
    sealAndWrite(*cache_);
  }
  while (writing_) {
    auto idle = addWaiter<bool>(idleWaiters_);
    co_await idle;
    if (!alive) co_return;
  }
}

async::Task<void> Store::persist() {
  auto alive = alive_.token();
  while (true) {
    if (pending_ && cache_ && key_) {
      timerRunning_ = false;
      ++timerGeneration_;
      movePending(*cache_);
      sealAndWrite(*cache_);
    }
    // Without a key or an opened store a pending state can't be written yet.
    if (!writing_) co_return;
    auto idle = addWaiter<bool>(idleWaiters_);
    co_await idle;
    if (!alive) co_return;
    if (!pending_ || !cache_ || !key_) co_return;
  }
}

async::Task<void> Store::destroyDatabase() {
  auto alive = alive_.token();
  timerRunning_ = false;
  ++timerGeneration_;
  pending_.reset();
  cache_.reset();
  key_.reset();
  // Checked again after every wake: a new write may have been queued in the
  // meantime, and the file is deleted only once nothing writes it.
  while (writing_) {
    auto idle = addWaiter<bool>(idleWaiters_);
    co_await idle;
    if (!alive) throw async::Cancelled();
  }
  storeRemove(kStateFile);
}

async::Task<std::optional<std::string>> Store::loadDeviceSetting(std::string name) {
  auto job = [name]() -> async::Task<std::optional<std::string>> {
    co_return textMember(storeReadObject(kDeviceFile), name);
  };
  co_return co_await deviceQueue_.run(std::move(job));
}

async::Task<void> Store::saveDeviceSetting(std::string name, std::string text) {
  auto job = [name, text]() -> async::Task<void> {
    Json settings = storeReadObject(kDeviceFile);
    settings[name] = text;
    try {
      auto write = [contents = storeJsonText(settings)] { storeWrite(kDeviceFile, contents); };
      co_await async::onWorker(std::move(write));
    } catch (...) {
      // Ignored: the setting applies for this session and is written again
      // with the next change.
    }
  };
  co_await deviceQueue_.run(std::move(job));
}

}  // namespace orvanel::storage

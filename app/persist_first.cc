#include "app/persist_first.h"

#include <utility>

namespace orvanel::app {

namespace {

// The inner transport and the event are parameters: they live in this frame
// for the whole publication, whatever happens to the caller meanwhile.
async::Task<bool> persistThenPublish(std::shared_ptr<engine::Transport> inner,
                                     storage::Store* store, envelope::Event event) {
  try {
    co_await store->persist();
  } catch (...) {
    // A store that can't write (a full disk) does not hold messages back:
    // the program keeps working in memory.
  }
  co_return co_await inner->publish(event);
}

}  // namespace

PersistFirst::PersistFirst(std::shared_ptr<engine::Transport> inner, storage::Store& store)
    : inner_(std::move(inner)), store_(store) {}

void PersistFirst::onEvent(EventHandler handler) { inner_->onEvent(std::move(handler)); }

void PersistFirst::watch(const std::vector<std::string>& keys, std::int64_t sinceMs) {
  inner_->watch(keys, sinceMs);
}

async::Task<bool> PersistFirst::publish(const envelope::Event& event) {
  return persistThenPublish(inner_, &store_, event);
}

}  // namespace orvanel::app

// A transport that lets nothing leave the device before the state that made
// it is on disk. The engine advances a conversation's ratchet, saves, and then
// publishes the sealed message; the store writes saves only after its short
// delay. A program that ended in between (a crash, a power cut, SIGKILL) would
// restart on the older ratchet and seal its next messages with keys the other
// side has already used, which that side then drops. Waiting for the write
// before each publication closes that window; the write is the one the save
// would have made moments later anyway.
#pragma once

#include <memory>
#include <vector>

#include "engine/transport.h"
#include "storage/store.h"

namespace orvanel::app {

class PersistFirst final : public engine::Transport {
 public:
  // The store must outlive every publication started through this transport.
  PersistFirst(std::shared_ptr<engine::Transport> inner, storage::Store& store);

  void onEvent(EventHandler handler) override;
  void watch(const std::vector<std::string>& keys, std::int64_t sinceMs) override;
  // Completes when the store holds the newest state on disk and the inner
  // transport has answered.
  async::Task<bool> publish(const envelope::Event& event) override;

 private:
  std::shared_ptr<engine::Transport> inner_;
  storage::Store& store_;
};

}  // namespace orvanel::app

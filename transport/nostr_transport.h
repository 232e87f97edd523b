// The transport over the relays of the engine's relay list, and the one-shot
// relay question of the background check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/transport.h"
#include "transport/relay_pool.h"
#include "transport/relay_state.h"
#include "transport/route.h"

namespace orvanel::transport {

// The one filter of a watch: kinds [1059], "#p" the keys in order, since in
// seconds (floor of sinceMs / 1000).
nlohmann::ordered_json watchFilter(const std::vector<std::string>& keys, std::int64_t sinceMs);

class NostrTransport : public engine::Transport {
 public:
  // Returns the current relay list; it is read afresh at every resubscribe
  // and every publish.
  using RelayList = std::function<std::vector<std::string>()>;

  // The pool keeps liveness probes and reconnection on, whatever the settings say.
  explicit NostrTransport(RelayList relays, RelaySettings settings = {});
  ~NostrTransport() override;

  void onEvent(EventHandler handler) override;
  void watch(const std::vector<std::string>& keys, std::int64_t sinceMs) override;
  // True at the first relay that accepts; false when all refused or failed,
  // or at once when the list is empty. Never throws.
  async::Task<bool> publish(const envelope::Event& event) override;

  // Replaces the subscription by one for the watched keys on the current
  // list, and closes the connections to relays no longer on it.
  void resubscribe();
  // Sends every connection from now on the given way: the pool and its
  // connections are replaced (publications under way fail) and the
  // subscription is made again. Nothing is done when the route is the same.
  void setRoute(const Route& route);
  // One state per relay of the current list, in its order (the URL as
  // listed); relays the pool has not needed are idle, those that do not
  // parse failed with "bad address".
  std::vector<RelayState> relayStates() const;
  // The number of relays whose connection is open now.
  int connected() const;
  // Sets the one callback called whenever a relay connection opens, the first
  // time or again after it was lost.
  void onConnected(std::function<void()> callback);
  // Closes the subscription and the pool; afterwards publishes answer false.
  void close();

  const std::vector<std::string>& watchedKeys() const { return keys_; }

 private:
  std::vector<std::string> currentRelays() const;
  void forwardConnections();

  RelayList relays_;
  RelaySettings settings_;
  Route route_;
  std::unique_ptr<RelayPool> pool_;
  std::function<void()> onConnected_;
  std::optional<Subscription> subscription_;
  std::shared_ptr<EventHandler> receiver_;
  std::vector<std::string> keys_;
  std::int64_t sinceMs_ = 0;
  unsigned publishWaitMs_ = 0;
  bool closed_ = false;
};

// Ids of the wraps the relays hold for the keys since sinceSec (seconds),
// each once, from a pool of its own without probes or reconnection that is
// destroyed afterwards. Waits at most settings.queryMaxWaitMs.
async::Task<std::vector<std::string>> queryOnce(std::vector<std::string> urls,
                                                std::vector<std::string> keys,
                                                std::int64_t sinceSec, RelaySettings settings = {});

}  // namespace orvanel::transport

// The engine runner: it runs one engine while the application is unlocked. It loads
// the state from the sealed store, builds the relay transport and the engine, drives the 500 ms
// step (sweep, clock, notices, the timed outbox retry), retries the outbox whenever a relay
// connection opens, renews the subscription when the window comes back, and
// takes everything down again on lock or close. After the tear-down nothing it built
// writes to the store any more.
//
// Everything runs on the main loop. The runner reports to its owner through
// two callbacks: the view changed (engine change, clock step, relay count), and
// notices arrived (in the order the engine raised them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "engine/engine.h"
#include "engine/notice.h"
#include "engine/state.h"
#include "storage/store.h"
#include "transport/nostr_transport.h"

namespace orvanel::app {

// The relay list a fresh state starts with: the comma-separated URLs of the
// ORVANEL_RELAYS environment variable when it is set and names at least one,
// else the default relays.
std::vector<std::string> freshStateRelays();

// The relay side as the runner uses it: the transport the engine holds, with
// the operations the runner calls on it besides the transport contract.
struct RelaySide {
  std::shared_ptr<engine::Transport> transport;
  std::function<void()> resubscribe;
  std::function<int()> connected;
  std::function<void()> close;
  // Optional: the way connections go, and each listed relay's state.
  std::function<void(const transport::Route&)> setRoute;
  std::function<std::vector<transport::RelayState>()> states;
  // Sets the one callback called whenever a relay connection opens (the
  // first time or again after it was lost).
  std::function<void(std::function<void()>)> onConnected;
};

// The sealed setting that holds the route (transport::routeToText).
inline constexpr const char* NETWORK_SETTING = "network";
// Builds the relay side over a relay-list source that is read at every use.
using RelaySideFactory = std::function<RelaySide(transport::NostrTransport::RelayList)>;
// The relay side over a NostrTransport (held weakly by the side's calls).
RelaySide relaySideOf(std::shared_ptr<transport::NostrTransport> nostr);
// The production relay side: a NostrTransport over its own relay pool.
RelaySide nostrRelaySide(transport::NostrTransport::RelayList relays);

class EngineRunner {
 public:
  enum class Stage {
    Loading,  // waiting for the stored state (or it could not be loaded)
    Running,  // engine, transports, listener and timer exist
    Removed,  // torn down; nothing of it acts any more
  };

  // What made the view change.
  enum class Change { Engine, Clock, Started, Visible };

  struct Options {
    explicit Options(storage::Store& s) : store(s) {}
    storage::Store& store;
    // Wall clock in ms since the epoch; the engine's clock and the view's now.
    std::function<std::int64_t()> now;
    // Period of the step; 500 ms in the program.
    unsigned stepMs = 500;
    RelaySideFactory relays;  // default: nostrRelaySide
    // The least time between two chunks of one photo.
    unsigned photoChunkGapMs = engine::PHOTO_CHUNK_GAP_MS;
    // Relays of a state that was never saved; default: freshStateRelays().
    std::optional<std::vector<std::string>> freshRelays;
    std::function<void(Change)> onChange;
    std::function<void(std::vector<engine::Notice>)> onNotices;
  };

  static std::int64_t systemNow();

  explicit EngineRunner(Options options);
  // Tears down.
  ~EngineRunner();
  EngineRunner(const EngineRunner&) = delete;
  EngineRunner& operator=(const EngineRunner&) = delete;

  // Starts loading; the engine exists once the state is loaded. A failed load
  // (the file does not open with the key, or its state is unreadable) builds
  // nothing: the runner stays in Loading and loadFailed() tells.
  void start();
  // The listener, the timer and the transports go, the engine is dropped and
  // later saves of publications still under way are ignored. Harmless twice.
  void tearDown();

  // The window's visibility as the page reports it. Becoming visible after a
  // hidden period runs the engine's sweep, renews the relay subscription,
  // retries the outbox and steps the clock;
  // repeated reports of the same value do nothing.
  void setVisible(bool visible);
  // The same steps, completing when the retries have ended.
  async::Task<void> resume();

  Stage stage() const { return stage_; }
  bool loadFailed() const { return loadFailed_; }
  // Null unless Running.
  engine::Engine* engine() { return engine_.get(); }
  const engine::Engine* engine() const { return engine_.get(); }
  // The time in ms as of the last clock step.
  std::int64_t now() const { return now_; }
  // Relays connected now, and relays in the engine's list.
  int connected() const;
  int total() const;
  // Each relay of the engine's list with its live state, in list order
  // (idle for all when the relay side reports none).
  std::vector<transport::RelayState> relayStates() const;
  // The route read from the sealed store at load (direct until then).
  const transport::Route& route() const { return route_; }

  // Replaces the engine's relay list (saved like any change): removed relays
  // are closed, the subscription is renewed on the new list, and the outbox
  // is retried.
  void setRelays(std::vector<std::string> relays);
  // Sends every relay connection the given way from now on (the caller keeps
  // the setting), then renews and retries as setRelays does.
  void setRoute(const transport::Route& route);
  // Completes when loading has ended (running, failed or removed).
  async::Task<void> loaded();

 private:
  async::Task<void> load(async::Lifetime::Token alive);
  void build(std::optional<engine::EngineState> state);
  void collect(Change change);
  void step();
  static int onStep(void* self);
  // Hands the engine's state to the store (the engine puts off the saves of
  // a run of arriving events to its end).
  void saveNow();

  Options options_;
  Stage stage_ = Stage::Loading;
  bool loadFailed_ = false;
  bool loading_ = false;
  bool visible_ = true;
  std::int64_t now_ = 0;
  transport::Route route_;
  // Cleared at the tear-down; the engine's save checks it.
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
  RelaySide relay_;
  std::unique_ptr<engine::Engine> engine_;
  std::function<void()> unsubscribe_;
  unsigned timer_ = 0;
  std::vector<async::Deferred<bool>> loadWaiters_;
  async::Lifetime life_;
};

}  // namespace orvanel::app

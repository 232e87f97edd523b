#include "app/engine_runner.h"

#include <glib.h>

#include <orvanel/product.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "engine/state_json.h"

namespace orvanel::app {

std::vector<std::string> freshStateRelays() {
  std::vector<std::string> relays;
  if (const char* env = std::getenv("ORVANEL_RELAYS")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) relays.emplace_back(item);
    }
  }
  if (relays.empty()) {
    for (auto url : product::DEFAULT_RELAYS) relays.emplace_back(url);
  }
  return relays;
}

RelaySide nostrRelaySide(transport::NostrTransport::RelayList relays) {
  return relaySideOf(std::make_shared<transport::NostrTransport>(std::move(relays)));
}

RelaySide relaySideOf(std::shared_ptr<transport::NostrTransport> nostr) {
  std::weak_ptr<transport::NostrTransport> weak = nostr;
  RelaySide side;
  side.transport = nostr;
  side.resubscribe = [weak] {
    if (auto t = weak.lock()) t->resubscribe();
  };
  side.connected = [weak] {
    auto t = weak.lock();
    return t ? t->connected() : 0;
  };
  side.close = [weak] {
    if (auto t = weak.lock()) t->close();
  };
  side.setRoute = [weak](const transport::Route& route) {
    if (auto t = weak.lock()) t->setRoute(route);
  };
  side.states = [weak] {
    auto t = weak.lock();
    return t ? t->relayStates() : std::vector<transport::RelayState>{};
  };
  side.onConnected = [weak](std::function<void()> callback) {
    if (auto t = weak.lock()) t->onConnected(std::move(callback));
  };
  return side;
}

std::int64_t EngineRunner::systemNow() { return g_get_real_time() / 1000; }

EngineRunner::EngineRunner(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = systemNow;
  if (!options_.relays) options_.relays = nostrRelaySide;
  if (options_.stepMs == 0) options_.stepMs = 500;
  now_ = options_.now();
}

EngineRunner::~EngineRunner() { tearDown(); }

void EngineRunner::start() {
  if (stage_ != Stage::Loading || loading_ || loadFailed_) return;
  loading_ = true;
  // The token ends it quietly once this runner is gone.
  async::detach(load(life_.token()));
}

async::Task<void> EngineRunner::load(async::Lifetime::Token alive) {
  std::optional<std::string> text;
  std::optional<std::string> network;
  bool failed = false;
  try {
    text = co_await options_.store.loadStateText();
  } catch (...) {
    failed = true;
  }
  if (!alive) co_return;
  // The route applies before the first relay connection.
  if (!failed) {
    try {
      network = co_await options_.store.loadSetting(NETWORK_SETTING);
    } catch (...) {
      failed = true;
    }
    if (!alive) co_return;
  }
  loading_ = false;
  // Removed while the store was being read: nothing is built.
  if (stage_ != Stage::Loading) co_return;
  route_ = transport::routeFromText(network);
  std::optional<engine::EngineState> state;
  if (!failed && text) {
    state = engine::stateFromText(*text);
    // An unreadable document is kept as it is on disk rather than replaced
    // by a fresh state at the next save.
    if (!state) failed = true;
  }
  if (failed) {
    loadFailed_ = true;
  } else {
    if (!state) {
      auto relays = options_.freshRelays ? *options_.freshRelays : freshStateRelays();
      state = engine::emptyState(relays);
    }
    build(std::move(state));
  }
  auto waiters = std::exchange(loadWaiters_, {});
  for (auto& w : waiters) w.resolve(true);
}

void EngineRunner::build(std::optional<engine::EngineState> state) {
  auto alive = life_.token();
  // The relay list is read from the engine at every use; none before it exists.
  relay_ = options_.relays([this, alive]() -> std::vector<std::string> {
    if (!alive || !engine_) return {};
    return engine_->state.relays;
  });
  if (relay_.setRoute) relay_.setRoute(route_);

  std::weak_ptr<bool> live = live_;
  engine::EngineDeps deps{*relay_.transport,
                          [this, live](const engine::EngineState&) {
                            auto flag = live.lock();
                            if (!flag || !*flag) return;  // torn down: a late save is dropped
                            saveNow();
                          },
                          options_.now, options_.photoChunkGapMs};
  // Nothing leaves for the relays before the state that made it is on disk;
  // the store outlives the runner.
  deps.persist = [store = &options_.store] { return store->persist(); };
  engine_ = std::make_unique<engine::Engine>(std::move(state), std::move(deps));
  // A relay that (re)connects may take what waits in the outbox: retried at
  // once rather than at the next timed retry.
  if (relay_.onConnected) {
    relay_.onConnected([this, alive] {
      if (!alive || stage_ != Stage::Running || !engine_) return;
      async::detach(engine_->flushOutbox());
    });
  }
  engine_->tick();
  engine_->start();
  now_ = options_.now();

  unsubscribe_ = engine_->subscribe([this] { collect(Change::Engine); });
  timer_ = g_timeout_add(options_.stepMs, &EngineRunner::onStep, this);
  stage_ = Stage::Running;
  collect(Change::Started);
}

int EngineRunner::onStep(void* self) {
  static_cast<EngineRunner*>(self)->step();
  return G_SOURCE_CONTINUE;
}

void EngineRunner::step() {
  if (stage_ != Stage::Running) return;
  engine_->tick();
  engine_->retryOutboxWhenDue();
  now_ = options_.now();
  collect(Change::Clock);
}

void EngineRunner::saveNow() {
  // Not tied to the stage: the sweep while the engine is being built (a
  // message that expired while the program was closed) is saved too.
  if (!engine_ || !*live_) return;
  options_.store.saveState(engine::stateToText(engine_->state));
}

void EngineRunner::collect(Change change) {
  if (stage_ != Stage::Running || !engine_) return;
  // The application badge has no setter on this desktop; the counts reach
  // the page through the view.
  auto notices = engine_->takeNotices();
  if (!notices.empty() && options_.onNotices) options_.onNotices(std::move(notices));
  if (options_.onChange) options_.onChange(change);
}

void EngineRunner::setVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  // Hiding would remember the watch list for a background check, which this
  // desktop build does not run.
  if (visible) async::detach(resume());
}

async::Task<void> EngineRunner::resume() {
  if (stage_ != Stage::Running) co_return;
  engine_->tick();
  relay_.resubscribe();
  auto flush = engine_->flushOutbox();
  now_ = options_.now();
  collect(Change::Visible);
  co_await flush;
}

int EngineRunner::connected() const {
  if (stage_ != Stage::Running || !relay_.connected) return 0;
  return relay_.connected();
}

std::vector<transport::RelayState> EngineRunner::relayStates() const {
  if (stage_ != Stage::Running || !engine_) return {};
  std::vector<transport::RelayState> states;
  if (relay_.states) states = relay_.states();
  if (states.size() != engine_->state.relays.size()) {
    states.clear();
    for (const auto& url : engine_->state.relays) {
      states.push_back({url, transport::RelayState::Kind::Idle, ""});
    }
  }
  return states;
}

void EngineRunner::setRelays(std::vector<std::string> relays) {
  if (stage_ != Stage::Running || !engine_) return;
  engine_->state.relays = std::move(relays);
  engine_->changed();
  async::detach(resume());
}

void EngineRunner::setRoute(const transport::Route& route) {
  route_ = route;
  if (stage_ != Stage::Running) return;
  if (relay_.setRoute) relay_.setRoute(route);
  async::detach(resume());
}

int EngineRunner::total() const {
  if (stage_ != Stage::Running || !engine_) return 0;
  return static_cast<int>(engine_->state.relays.size());
}

async::Task<void> EngineRunner::loaded() {
  if (stage_ != Stage::Loading || !loading_) co_return;
  async::Deferred<bool> done;
  loadWaiters_.push_back(done);
  try {
    co_await done.wait();
  } catch (...) {
  }
}

void EngineRunner::tearDown() {
  if (stage_ == Stage::Removed) return;
  // What the engine handled of a catch-up still goes to the store; what is
  // still being opened is dropped with the engine.
  if (engine_) engine_->savePending();
  stage_ = Stage::Removed;
  *live_ = false;
  if (timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  if (unsubscribe_) std::exchange(unsubscribe_, {})();
  if (relay_.close) relay_.close();
  // The engine goes first: its continuations end on its own token, and the
  // transports it publishes through are no longer reached.
  engine_.reset();
  relay_ = {};
  auto waiters = std::exchange(loadWaiters_, {});
  for (auto& w : waiters) w.resolve(false);
}

}  // namespace orvanel::app

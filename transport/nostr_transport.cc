/*
 * Carries wraps over a relay pool. watch remembers the keys and start time and resubscribes;
 * resubscribe rebuilds the one subscription against a relay list read afresh each time; publish
 * sends to every listed relay and answers at the first acceptance. The receiver sits behind a
 * shared pointer, so the subscription's callback sees later onEvent replacements. A route change
 * replaces the pool with one using the route's proxy and reattaches the connection callback and
 * the subscription, while queryOnce uses a throwaway pool of its own.
 */
#include "transport/nostr_transport.h"

#include <set>

#include "transport/relay_url.h"

namespace orvanel::transport {

nlohmann::ordered_json watchFilter(const std::vector<std::string>& keys, std::int64_t sinceMs) {
  // This is floor division, not truncation: 1999 ms gives 1 s, -1 ms gives -((1+999)/1000) = -1 s,
  // and -1001 ms gives -2 s.
  std::int64_t sinceSec = sinceMs >= 0 ? sinceMs / 1000 : -((-sinceMs + 999) / 1000);
  nlohmann::ordered_json filter;
  filter["kinds"] = nlohmann::ordered_json::array({envelope::WRAP_KIND});
  filter["#p"] = keys;
  filter["since"] = sinceSec;
  return filter;
}

namespace {

RelaySettings withLiveness(RelaySettings settings) {
  settings.probes = true;
  settings.reconnect = true;
  return settings;
}

// Resolves the shared answer: true at the first acceptance, false once every
// relay has answered otherwise.
async::Task<void> awaitOutcome(async::Deferred<PublishOutcome> outcome,
                               async::Deferred<bool> answer,
                               std::shared_ptr<std::size_t> remaining) {
  bool accepted = false;
  // A failed wait on an outcome counts as a refusal.
  try {
    accepted = (co_await outcome.wait()).status == PublishStatus::Accepted;
  } catch (...) {
    accepted = false;
  }
  // Only refusals decrement the shared count, so false is resolved only when every outcome refused
  // or failed.
  if (accepted) {
    answer.resolve(true);
  } else if (--*remaining == 0) {
    answer.resolve(false);
  }
}

}  // namespace

// Initializers run in member order, so settings_ is set before pool_ is built from it, and pool_
// exists before publishWaitMs_ reads its settings.
NostrTransport::NostrTransport(RelayList relays, RelaySettings settings)
    : relays_(std::move(relays)),
      settings_(withLiveness(std::move(settings))),
      pool_(std::make_unique<RelayPool>(settings_)),
      receiver_(std::make_shared<EventHandler>([](const envelope::VerifiedEvent&) {})),
      publishWaitMs_(pool_->settings().publishMaxWaitMs) {}

NostrTransport::~NostrTransport() { close(); }

void NostrTransport::onEvent(EventHandler handler) {
  *receiver_ = handler ? std::move(handler) : [](const envelope::VerifiedEvent&) {};
}

void NostrTransport::watch(const std::vector<std::string>& keys, std::int64_t sinceMs) {
  keys_ = keys;
  sinceMs_ = sinceMs;
  resubscribe();
}

std::vector<std::string> NostrTransport::currentRelays() const {
  try {
    // A missing or throwing relay-list function yields an empty list: publish then answers false,
    // and resubscribe disconnects every pool connection.
    return relays_ ? relays_() : std::vector<std::string>{};
  } catch (...) {
    return {};
  }
}

void NostrTransport::resubscribe() {
  if (subscription_) {
    subscription_->close();
    subscription_.reset();
  }
  // After close the old subscription is still torn down, but no new one is made.
  if (closed_) return;
  std::vector<std::string> relays = currentRelays();
  std::set<std::string> listed;
  // Listed URLs are compared in normalized form and unparseable ones are skipped; every pool
  // connection not listed is dropped, even when no keys are watched.
  for (const auto& url : relays) {
    if (auto norm = normalizeRelayUrl(url)) listed.insert(*norm);
  }
  for (const auto& status : pool_->relayStates()) {
    if (!listed.count(status.url)) pool_->disconnect(status.url);
  }
  if (keys_.empty()) return;
  // The receiver is looked up at every event, so onEvent may replace it later.
  auto receiver = receiver_;
  subscription_ =
      pool_->subscribe(relays, watchFilter(keys_, sinceMs_),
                       [receiver](const envelope::VerifiedEvent& e) { (*receiver)(e); });
}

void NostrTransport::setRoute(const Route& route) {
  // A repeated route is ignored, and after close the pool is never rebuilt.
  if (closed_ || route == route_) return;
  route_ = route;
  if (subscription_) {
    subscription_->close();
    subscription_.reset();
  }
  pool_->destroy();
  RelaySettings settings = settings_;
  settings.socksProxy = route.socksProxy();
  pool_ = std::make_unique<RelayPool>(std::move(settings));
  // The connection callback was registered on the destroyed pool, so it is attached again to the
  // new one.
  if (onConnected_) forwardConnections();
  resubscribe();
}

std::vector<RelayState> NostrTransport::relayStates() const {
  // Each listed URL is matched to the pool's state by its normalized form, while the output keeps
  // the URL as listed. After close, every parseable URL reads idle.
  std::vector<RelayState> held = closed_ ? std::vector<RelayState>{} : pool_->relayStates();
  std::vector<RelayState> out;
  for (const auto& url : currentRelays()) {
    RelayState state{url, RelayState::Kind::Idle, ""};
    auto norm = normalizeRelayUrl(url);
    if (!norm) {
      state.kind = RelayState::Kind::Failed;
      state.reason = "bad address";
    } else {
      for (const auto& h : held) {
        if (h.url == *norm) {
          state.kind = h.kind;
          state.reason = h.reason;
          break;
        }
      }
    }
    out.push_back(std::move(state));
  }
  return out;
}

async::Task<bool> NostrTransport::publish(const envelope::Event& event) {
  if (closed_) co_return false;
  std::vector<std::string> relays = currentRelays();
  if (relays.empty()) co_return false;
  auto outcomes = pool_->publish(relays, event, publishWaitMs_);
  async::Deferred<bool> answer;
  auto remaining = std::make_shared<std::size_t>(outcomes.size());
  for (auto& outcome : outcomes) {
    async::detach(awaitOutcome(outcome, answer, remaining));
  }
  // A failed wait on the shared answer gives false, so publish does not throw from here.
  try {
    co_return co_await answer.wait();
  } catch (...) {
    co_return false;
  }
}

int NostrTransport::connected() const {
  if (closed_) return 0;
  int n = 0;
  for (const auto& status : pool_->connectionStatus()) n += status.open ? 1 : 0;
  return n;
}

void NostrTransport::onConnected(std::function<void()> callback) {
  onConnected_ = std::move(callback);
  forwardConnections();
}

void NostrTransport::forwardConnections() {
  // The pool is replaced when the route changes; each new one reports too.
  pool_->onConnectionOpen([callback = onConnected_](const std::string&) {
    if (callback) callback();
  });
}

void NostrTransport::close() {
  if (subscription_) {
    subscription_->close();
    subscription_.reset();
  }
  // relayStates and connected check closed_ rather than ask the destroyed pool.
  closed_ = true;
  pool_->destroy();
}

async::Task<std::vector<std::string>> queryOnce(std::vector<std::string> urls,
                                                std::vector<std::string> keys,
                                                std::int64_t sinceSec, RelaySettings settings) {
  // Probes and reconnection are forced off for this one-shot pool, the opposite of the transport's
  // own pool.
  settings.probes = false;
  settings.reconnect = false;
  unsigned wait = settings.queryMaxWaitMs;
  auto pool = std::make_shared<RelayPool>(std::move(settings));
  nlohmann::ordered_json filter;
  filter["kinds"] = nlohmann::ordered_json::array({envelope::WRAP_KIND});
  filter["#p"] = keys;
  filter["since"] = sinceSec;
  std::vector<envelope::Event> events;
  // A failed query counts as no events, and the pool is destroyed either way.
  try {
    events = co_await pool->query(urls, std::move(filter), wait);
  } catch (...) {
    events.clear();
  }
  pool->destroy();
  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Several relays can return the same wrap, so ids are kept once each, in first-seen order.
  for (const auto& e : events) {
    if (seen.insert(e.id).second) ids.push_back(e.id);
  }
  co_return ids;
}

}  // namespace orvanel::transport

#include "transport/relay_pool.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transport/filter.h"
#include "transport/relay_message.h"
#include "transport/relay_url.h"
#include "transport/route.h"
#include "transport/timer.h"

namespace orvanel::transport {

unsigned connectTimeoutFor(const RelaySettings& settings, std::optional<unsigned> maxWaitMs) {
  if (!maxWaitMs || *maxWaitMs <= settings.connectTimeoutMs) return settings.connectTimeoutMs;
  double wait = *maxWaitMs;
  return static_cast<unsigned>(std::max(0.8 * wait, wait - 1000.0));
}

unsigned reconnectDelayMs(const RelaySettings& settings, unsigned attempt) {
  const auto& delays = settings.reconnectDelaysMs;
  if (delays.empty()) return 60000;
  std::size_t index = attempt == 0 ? 0 : attempt - 1;
  return delays[std::min(index, delays.size() - 1)];
}

namespace detail {

namespace {

constexpr std::string_view kProbeLabel = "<forced-ping>";
const std::string kProbeId(64, 'a');

// Relay texts are shown on the console only cut short and without controls.
std::string printable(std::string_view text, std::size_t max = 200) {
  std::string out;
  for (char c : text.substr(0, max)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  }
  if (text.size() > max) out += "…";
  return out;
}

}  // namespace

constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::max();
// The most events of a catch-up left unverified at a time: a page of the
// largest cap deployed relays apply.
constexpr std::size_t kMaxUnverified = 500;

// One relay's share of a subscription.
struct RelayPart {
  std::string url;    // normalised
  std::string subId;  // "sub:N" on that relay's connection: the live request
  // The first catch-up ended (all stored events handed over, a timeout, or the
  // relay stopped contributing): counts for the subscription's onAllEose.
  bool eose = false;
  bool ended = false;
  // Paging through the relay's stored events; what arrives meanwhile is held.
  bool catchingUp = true;
  std::int64_t highWater =
      -1;           // newest created_at of the last complete catch-up or live event; −1: none
  Timer eoseTimer;  // the current request for stored events
  // When the relay last sent an event of this subscription (monotonic ms):
  // a relay still sending its stored events is not cut short.
  std::int64_t lastHeardMs = 0;
  // Stored events held during the catch-up, handed over oldest first at its
  // end, and then the live ones that came meanwhile, in their order.
  std::vector<envelope::VerifiedEvent> stored;
  std::vector<envelope::VerifiedEvent> live;
  // Events of the catch-up not yet verified, in arrival order (stored: from a
  // request for stored events). A page is verified after the request for the
  // next one has left, so the relay looks the next page up meanwhile.
  struct Unverified {
    envelope::Event event;
    bool stored;
  };
  std::vector<Unverified> unverified;

  // --- the catch-up in progress ---
  std::optional<std::int64_t> since;  // the "since" of the live request
  bool liveEose = false;              // the live request's stored events ended
  std::string pageSubId;              // "page:N", the request for an older page; empty: none
  std::int64_t pageUntil = kNoTime;   // its "until"; kNoTime for the live request
  std::size_t pageCount = 0;          // events the current request brought
  std::size_t pageNew = 0;            // of them, new to this catch-up
  std::size_t fullestPage = 0;        // the most events one request brought
  bool steppedDown = false;           // the current page's until was stepped down a second
  std::int64_t oldest = kNoTime;      // oldest created_at received
  std::set<std::string> oldestIds;    // the ids received at that second
  std::set<std::string> untilIds;     // the ids known at pageUntil
  std::int64_t newest = -1;           // newest created_at received

  // A new catch-up from the live request on (at the start and after a reconnection).
  void startCatchUp() {
    catchingUp = true;
    since.reset();
    liveEose = false;
    pageSubId.clear();
    pageUntil = kNoTime;
    pageCount = pageNew = fullestPage = 0;
    steppedDown = false;
    oldest = kNoTime;
    oldestIds.clear();
    untilIds.clear();
    newest = -1;
    eoseTimer.cancel();
  }

  // A stored event of the catch-up (not a live one) when it arrives on onSubId.
  bool isStored(const std::string& onSubId) const {
    return pageSubId.empty() ? onSubId == subId && !liveEose : onSubId == pageSubId;
  }

  // Notes an event (new or a repeat) that arrived on the request onSubId.
  void note(const std::string& onSubId, const std::string& id, std::int64_t createdAt) {
    if (!catchingUp) {
      highWater = std::max(highWater, createdAt);
      return;
    }
    newest = std::max(newest, createdAt);
    if (!isStored(onSubId)) return;  // a live event during the catch-up
    ++pageCount;
    if (createdAt < pageUntil || (createdAt == pageUntil && untilIds.insert(id).second)) ++pageNew;
    if (createdAt < oldest) {
      oldest = createdAt;
      oldestIds.clear();
    }
    if (createdAt == oldest) oldestIds.insert(id);
  }

  // After a request's end of stored events: the "until" of the next page, or
  // nullopt when the catch-up is complete.
  std::optional<std::int64_t> nextPage() {
    std::optional<std::int64_t> next;
    if (pageCount > 0 && pageNew > 0) {
      next = oldest;
      steppedDown = false;
    } else if (pageCount > 0 && pageCount >= fullestPage && !steppedDown) {
      next = pageUntil - 1;
      steppedDown = true;
    }
    fullestPage = std::max(fullestPage, pageCount);
    if (next && since && *next < *since) next.reset();
    if (next) {
      pageUntil = *next;
      untilIds = *next == oldest ? oldestIds : std::set<std::string>{};
      pageCount = pageNew = 0;
    }
    return next;
  }
};

// The owner's handler. Events already accepted still reach it after the
// subscription ended at the relays, but never after close or destroy.
struct Sink {
  RelayPool::EventHandler onEvent;
  bool closed = false;
};

struct PoolSub {
  std::uint64_t id = 0;
  nlohmann::ordered_json filter;
  std::shared_ptr<Sink> sink;
  std::function<void()> onAllEose;
  bool allEose = false;
  unsigned eoseTimeoutMs = 0;
  std::unordered_map<std::string, std::int64_t> delivered;  // id → created_at
  std::size_t held = 0;                                     // events held by the parts catching up
  // The keys of `delivered`, oldest first: a subscription open for weeks
  // remembers only the newest ids.
  std::deque<const std::string*> deliveredOrder;
  std::list<RelayPart> parts;

  void remember(const envelope::Event& event, std::size_t limit) {
    auto [it, added] = delivered.emplace(event.id, event.created_at);
    if (!added) return;
    deliveredOrder.push_back(&it->first);
    while (deliveredOrder.size() > limit) {
      delivered.erase(delivered.find(*deliveredOrder.front()));
      deliveredOrder.pop_front();
    }
  }

  RelayPart* part(const std::string& url) {
    for (auto& p : parts) {
      if (p.url == url) return &p;
    }
    return nullptr;
  }
};

struct PendingPublish {
  std::uint64_t serial = 0;
  std::string eventId;
  std::shared_ptr<const std::string> message;  // the EVENT message
  std::string relay;                           // the URL as given
  async::Deferred<PublishOutcome> outcome;
  bool sent = false;
  Timer okTimer;
};

// Work for the pool's owners (events to hand over, the end of stored events),
// in the order it arose. One idle source hands it out in slices of a few
// milliseconds, so that a burst of thousands of events from a relay does not
// hold the main loop for its whole length: timers and input run between
// slices, and the order of everything handed out stays the order of arrival.
struct DeliveryQueue {
  static constexpr gint64 SLICE_US = 8000;
  std::deque<std::function<void()>> items;
  guint source = 0;
  bool stopped = false;

  static void push(const std::shared_ptr<DeliveryQueue>& q, std::function<void()> item) {
    q->items.push_back(std::move(item));
    if (q->source != 0) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source, &DeliveryQueue::drain, new std::shared_ptr<DeliveryQueue>(q),
        [](gpointer data) { delete static_cast<std::shared_ptr<DeliveryQueue>*>(data); });
    q->source = g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }

  static gboolean drain(gpointer data) {
    // A copy: a handler may destroy the pool, and with it the source's data.
    std::shared_ptr<DeliveryQueue> q = *static_cast<std::shared_ptr<DeliveryQueue>*>(data);
    gint64 until = g_get_monotonic_time() + SLICE_US;
    while (!q->stopped && !q->items.empty()) {
      auto item = std::move(q->items.front());
      q->items.pop_front();
      item();
      if (g_get_monotonic_time() >= until) break;
    }
    if (q->stopped || q->items.empty()) {
      q->source = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  void stop() {
    stopped = true;
    items.clear();
    if (source != 0) g_source_remove(std::exchange(source, 0));
  }
};

struct PoolCore;

struct Connection {
  enum class State { Connecting, Open, Waiting };
  PoolCore* core = nullptr;
  std::string url;
  State state = State::Connecting;
  bool everOpen = false;
  unsigned attempts = 0;  // reconnection attempts since it was last open
  std::uint64_t generation = 0;
  std::uint64_t counter = 0;  // numbers subscription and probe ids
  SoupWebsocketConnection* ws = nullptr;
  GCancellable* cancel = nullptr;
  Timer connectTimer, reconnectTimer, idleTimer, probeTimer, probeTimeout;
  std::map<std::string, std::uint64_t> subs;  // relay subscription id → pool subscription
  std::list<PendingPublish> publishes;
  std::string probeSubId;  // the probe waiting for its answer, if any
  std::string authChallenge;
  bool timedOut = false;    // the current attempt's deadline cancelled it
  std::string lastFailure;  // why the last attempt failed or the socket went down
  // The pause the relay asked for ("rate-limited", "blocked"): no event goes
  // out before quietUntil (monotonic ms); the step picks the next pause.
  std::int64_t quietUntil = 0;
  unsigned quietStep = 0;
  Timer quietTimer;
};

struct ConnectContext {
  std::weak_ptr<PoolCore> core;
  std::string url;
  std::uint64_t generation;
  SoupMessage* message = nullptr;  // referenced until the attempt ends
  int lastEvent = -1;              // the last GSocketClientEvent reached

  static void onNetworkEvent(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
    static_cast<ConnectContext*>(data)->lastEvent = event;
  }
  ~ConnectContext() {
    if (!message) return;
    g_signal_handlers_disconnect_by_data(message, this);
    g_object_unref(message);
  }
};

struct PoolCore : std::enable_shared_from_this<PoolCore> {
  RelaySettings settings;
  SoupSession* session = nullptr;
  std::map<std::string, std::unique_ptr<Connection>> conns;
  std::map<std::uint64_t, std::unique_ptr<PoolSub>> subs;
  // Relays whose first attempt failed (they left the pool), with the reason,
  // until a call needs them again.
  std::map<std::string, std::string> failures;
  std::uint64_t nextSub = 1;
  std::uint64_t nextPublish = 1;
  bool destroyed = false;
  std::shared_ptr<DeliveryQueue> deliveries = std::make_shared<DeliveryQueue>();
  std::shared_ptr<std::function<void(const std::string&)>> onOpen;

  explicit PoolCore(RelaySettings s) : settings(std::move(s)) {
    if (!settings.nowMs) settings.nowMs = [] { return g_get_real_time() / 1000; };
    session = soup_session_new();
    if (settings.tlsDatabase) soup_session_set_tls_database(session, settings.tlsDatabase);
    if (proxied()) {
      GProxyResolver* resolver = newSocksResolver(settings.socksProxy);
      soup_session_set_proxy_resolver(session, resolver);
      g_object_unref(resolver);
    }
  }

  bool proxied() const { return !settings.socksProxy.empty(); }
  ~PoolCore() {
    deliveries->stop();
    conns.clear();
    g_object_unref(session);
  }

  // --- connections -------------------------------------------------------

  Connection* ensure(const std::string& url, unsigned timeoutMs) {
    auto it = conns.find(url);
    if (it == conns.end()) {
      auto conn = std::make_unique<Connection>();
      conn->core = this;
      conn->url = url;
      Connection* c = conn.get();
      conns.emplace(url, std::move(conn));
      startAttempt(c, timeoutMs);
      return c;
    }
    Connection* c = it->second.get();
    if (c->state == Connection::State::Waiting) {
      c->reconnectTimer.cancel();
      startAttempt(c, timeoutMs);
    }
    return c;
  }

  void startAttempt(Connection* c, unsigned timeoutMs) {
    c->state = Connection::State::Connecting;
    c->timedOut = false;
    ++c->generation;
    failures.erase(c->url);
    // An onion service exists only inside Tor: without the proxy nothing is tried.
    if (!proxied() && isOnionRelay(c->url)) return failSoon(c, "needs Tor");
    SoupMessage* msg = soup_message_new("GET", c->url.c_str());
    if (!msg) return failSoon(c, "bad address");
    c->cancel = g_cancellable_new();
    auto* ctx = new ConnectContext{weak_from_this(), c->url, c->generation, msg};
    g_signal_connect(msg, "network-event", G_CALLBACK(&ConnectContext::onNetworkEvent), ctx);
    soup_session_websocket_connect_async(session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                         c->cancel, &PoolCore::onConnected, ctx);
    c->connectTimer.start(timeoutMs, [c] {
      c->timedOut = true;
      if (c->cancel) g_cancellable_cancel(c->cancel);
    });
  }

  // Fails the current attempt from the loop, never inside the caller.
  void failSoon(Connection* c, std::string reason) {
    std::weak_ptr<PoolCore> weak = weak_from_this();
    std::string url = c->url;
    std::uint64_t gen = c->generation;
    async::post([weak, url, gen, reason] {
      auto core = weak.lock();
      if (!core) return;
      auto it = core->conns.find(url);
      if (it == core->conns.end() || it->second->generation != gen ||
          it->second->state != Connection::State::Connecting)
        return;
      core->attemptFailed(it->second.get(), reason);
    });
  }

  static void onConnected(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ConnectContext> ctx(static_cast<ConnectContext*>(data));
    GError* error = nullptr;
    SoupWebsocketConnection* ws =
        soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    struct ErrorFree {
      GError*& e;
      ~ErrorFree() { g_clear_error(&e); }
    } errorFree{error};
    auto core = ctx->core.lock();
    Connection* c = nullptr;
    if (core && !core->destroyed) {
      auto it = core->conns.find(ctx->url);
      if (it != core->conns.end() && it->second->generation == ctx->generation &&
          it->second->state == Connection::State::Connecting) {
        c = it->second.get();
      }
    }
    if (!c) {
      if (ws) {
        if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN) {
          soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        }
        g_object_unref(ws);
      }
      return;
    }
    c->connectTimer.cancel();
    g_clear_object(&c->cancel);
    if (!ws) {
      core->attemptFailed(
          c, connectFailureReason(error, ctx->lastEvent, core->proxied(), c->timedOut));
      return;
    }
    core->opened(c, ws);
  }

  void opened(Connection* c, SoupWebsocketConnection* ws) {
    c->ws = ws;
    c->state = Connection::State::Open;
    c->everOpen = true;
    c->attempts = 0;
    c->lastFailure.clear();
    soup_websocket_connection_set_max_incoming_payload_size(ws, settings.maxMessageBytes);
    g_signal_connect(ws, "message", G_CALLBACK(&PoolCore::onMessage), c);
    g_signal_connect(ws, "closed", G_CALLBACK(&PoolCore::onClosed), c);
    // Every subscription still registered here is requested (again).
    for (const auto& [subId, poolSubId] : c->subs) {
      auto it = subs.find(poolSubId);
      if (it == subs.end()) continue;
      RelayPart* part = it->second->part(c->url);
      if (part && !part->ended && part->subId == subId) sendReq(c, *it->second, *part);
    }
    sendHeldPublishes(c);
    if (settings.probes) scheduleProbe(c);
    updateIdle(c);
    if (onOpen) {
      std::string url = c->url;
      async::post([callback = onOpen, url] {
        if (*callback) (*callback)(url);
      });
    }
  }

  void attemptFailed(Connection* c, std::string reason) {
    c->connectTimer.cancel();
    g_clear_object(&c->cancel);
    c->lastFailure = reason;
    if (!c->everOpen || !settings.reconnect) {
      std::string url = c->url;
      removeConnection(c, "connection failed");
      if (!destroyed) failures[url] = std::move(reason);
      return;
    }
    // Publishes that waited for this attempt fail; those already sent on the
    // lost socket keep waiting for their OK timeout.
    for (auto it = c->publishes.begin(); it != c->publishes.end();) {
      if (!it->sent) {
        it->outcome.resolve({it->relay, PublishStatus::Failed, "connection failed"});
        it = c->publishes.erase(it);
      } else {
        ++it;
      }
    }
    scheduleReconnect(c);
    updateIdle(c);
  }

  void scheduleReconnect(Connection* c) {
    c->state = Connection::State::Waiting;
    ++c->attempts;
    unsigned delay = reconnectDelayMs(settings, c->attempts);
    c->reconnectTimer.start(delay, [this, c] { startAttempt(c, settings.connectTimeoutMs); });
  }

  void closeSocket(Connection* c) {
    c->probeTimer.cancel();
    c->probeTimeout.cancel();
    c->probeSubId.clear();
    if (!c->ws) return;
    g_signal_handlers_disconnect_by_data(c->ws, c);
    if (soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(c->ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    }
    g_clear_object(&c->ws);
  }

  // The socket of an open connection went down (closed, failed or probe unanswered).
  void socketLost(Connection* c) {
    closeSocket(c);
    c->lastFailure = "connection lost";
    // Page requests end with the socket; a catch-up in progress starts over
    // from the live request once it is open again (or ends at its timeout).
    for (auto it = c->subs.begin(); it != c->subs.end();) {
      auto sit = subs.find(it->second);
      RelayPart* part = sit == subs.end() ? nullptr : sit->second->part(c->url);
      if (part && part->pageSubId == it->first) {
        part->pageSubId.clear();
        it = c->subs.erase(it);
      } else {
        ++it;
      }
    }
    if (!settings.reconnect || destroyed) {
      removeConnection(c, "connection closed");
      return;
    }
    scheduleReconnect(c);
    updateIdle(c);
  }

  // Takes the relay out of the pool: its publishes fail, its subscriptions end there.
  void removeConnection(Connection* c, const char* reason) {
    c->connectTimer.cancel();
    c->reconnectTimer.cancel();
    c->idleTimer.cancel();
    c->quietTimer.cancel();
    if (c->cancel) {
      g_cancellable_cancel(c->cancel);
      g_clear_object(&c->cancel);
    }
    closeSocket(c);
    for (auto& p : c->publishes) p.outcome.resolve({p.relay, PublishStatus::Failed, reason});
    c->publishes.clear();
    auto registered = std::exchange(c->subs, {});
    std::string url = c->url;
    conns.erase(url);  // c is gone from here on
    for (const auto& [subId, poolSubId] : registered) {
      auto it = subs.find(poolSubId);
      if (it == subs.end()) continue;
      RelayPart* part = it->second->part(url);
      if (!part) continue;
      if (part->pageSubId == subId) part->pageSubId.clear();
      if (part->subId == subId) endPart(*it->second, *part);
    }
  }

  void updateIdle(Connection* c) {
    if (c->subs.empty() && c->publishes.empty()) {
      if (!c->idleTimer.active()) {
        c->idleTimer.start(settings.idleCloseMs, [this, c] { removeConnection(c, "idle"); });
      }
    } else {
      c->idleTimer.cancel();
    }
  }

  bool sendText(Connection* c, const std::string& text) {
    if (!c->ws || c->state != Connection::State::Open ||
        soup_websocket_connection_get_state(c->ws) != SOUP_WEBSOCKET_STATE_OPEN) {
      return false;
    }
    soup_websocket_connection_send_text(c->ws, text.c_str());
    return true;
  }

  // --- liveness probe ----------------------------------------------------

  void scheduleProbe(Connection* c) {
    c->probeTimer.start(settings.probeIntervalMs, [this, c] { sendProbe(c); });
  }

  void sendProbe(Connection* c) {
    std::string id = std::string(kProbeLabel) + ":" + std::to_string(++c->counter);
    nlohmann::ordered_json req = nlohmann::ordered_json::array(
        {"REQ", id, {{"ids", nlohmann::ordered_json::array({kProbeId})}, {"limit", 1}}});
    if (!sendText(c, req.dump())) return;
    c->probeSubId = id;
    c->probeTimeout.start(settings.probeTimeoutMs, [this, c] { socketLost(c); });
  }

  void probeAnswered(Connection* c, bool sendClose) {
    c->probeTimeout.cancel();
    if (sendClose) {
      sendText(c, nlohmann::ordered_json::array({"CLOSE", c->probeSubId}).dump());
    }
    c->probeSubId.clear();
    scheduleProbe(c);
  }

  // --- subscriptions -----------------------------------------------------

  // The live request, which starts a catch-up.
  void sendReq(Connection* c, PoolSub& sub, RelayPart& part) {
    verifyHeld(sub, part);
    nlohmann::ordered_json filter = sub.filter;
    if (part.highWater >= 0) {
      std::int64_t nowSec = settings.nowMs() / 1000;
      filter["since"] = std::min(nowSec, part.highWater);
    }
    part.startCatchUp();
    if (auto since = filter.find("since"); since != filter.end() && since->is_number_integer()) {
      part.since = since->get<std::int64_t>();
    }
    if (!sendText(c, nlohmann::ordered_json::array({"REQ", part.subId, filter}).dump())) return;
    startRequestTimer(sub, part);
  }

  // The request for the stored events older than (or at) until.
  void sendPage(Connection* c, PoolSub& sub, RelayPart& part, std::int64_t until) {
    nlohmann::ordered_json filter = sub.filter;
    filter.erase("since");
    if (part.since) filter["since"] = *part.since;
    filter["until"] = until;
    part.pageSubId = "page:" + std::to_string(++c->counter);
    c->subs.emplace(part.pageSubId, sub.id);
    if (!sendText(c, nlohmann::ordered_json::array({"REQ", part.pageSubId, filter}).dump())) {
      // The socket is going down: the reconnection starts the catch-up over.
      c->subs.erase(std::exchange(part.pageSubId, {}));
      return;
    }
    startRequestTimer(sub, part);
  }

  // A relay that sends nothing of a request for stored events for the
  // timeout counts as done with it. One still sending is waited for: cut
  // short, the rest of its stored events (older ones, relays send newest
  // first) would reach the owner after newer ones, and a conversation's
  // ratchet refuses a text too far ahead of the last one it opened.
  void startRequestTimer(PoolSub& sub, RelayPart& part) {
    part.lastHeardMs = monotonicMs();
    armRequestTimer(sub, part, sub.eoseTimeoutMs);
  }
  void armRequestTimer(PoolSub& sub, RelayPart& part, std::int64_t ms) {
    std::uint64_t subId = sub.id;
    std::string url = part.url;
    part.eoseTimer.start(static_cast<unsigned>(std::max<std::int64_t>(ms, 1)), [this, subId, url] {
      auto it = subs.find(subId);
      if (it == subs.end()) return;
      PoolSub& s = *it->second;
      RelayPart* p = s.part(url);
      if (!p) return;
      const std::int64_t quiet = monotonicMs() - p->lastHeardMs;
      if (quiet < s.eoseTimeoutMs) return armRequestTimer(s, *p, s.eoseTimeoutMs - quiet);
      finishCatchUp(s, *p, false);
    });
  }

  void closePage(RelayPart& part) {
    if (part.pageSubId.empty()) return;
    auto cit = conns.find(part.url);
    if (cit != conns.end() && cit->second->subs.erase(part.pageSubId) > 0) {
      sendText(cit->second.get(), nlohmann::ordered_json::array({"CLOSE", part.pageSubId}).dump());
    }
    part.pageSubId.clear();
  }

  // The end of a request's stored events during a catch-up: ask for the next
  // older page, or end the catch-up.
  void requestEnded(Connection* c, PoolSub& sub, RelayPart& part, const std::string& subId) {
    bool live = subId == part.subId;
    if (live) {
      if (part.liveEose) return;
      part.liveEose = true;
    }
    if (!part.catchingUp) return;
    part.eoseTimer.cancel();
    closePage(part);
    if (auto until = part.nextPage()) {
      sendPage(c, sub, part, *until);
      verifyHeld(sub, part);
    } else {
      finishCatchUp(sub, part, true);
    }
  }

  // The end of a catch-up: complete (the relay brought nothing new), or cut
  // short by a timeout or the relay stopping. Relays send stored events
  // newest first; they go to the owner oldest first (ties in the reverse of
  // the relay's order), because a conversation's ratchet opens a message at
  // most 200 steps ahead of the last one it opened, and a device back after
  // a long absence would otherwise lose all but the oldest 200 of what
  // waited for it. Only a complete catch-up moves the high-water mark, so
  // that a reconnection after one cut short asks for the older pages again.
  void finishCatchUp(PoolSub& sub, RelayPart& part, bool complete) {
    verifyHeld(sub, part);
    if (part.catchingUp) {
      part.catchingUp = false;
      part.eoseTimer.cancel();
      closePage(part);
      if (complete) part.highWater = std::max(part.highWater, part.newest);
      std::vector<envelope::VerifiedEvent> stored = std::move(part.stored);
      std::vector<envelope::VerifiedEvent> live = std::move(part.live);
      part.stored.clear();
      part.live.clear();
      sub.held -= std::min(sub.held, stored.size() + live.size());
      handOver(sub, std::move(stored), std::move(live));
    }
    part.eose = true;
    checkAllEose(sub);
  }

  // Stored events oldest first, then live ones in their order (events of one
  // second that a peer sent one after the other depend on that order).
  void handOver(PoolSub& sub, std::vector<envelope::VerifiedEvent> stored,
                std::vector<envelope::VerifiedEvent> live) {
    std::reverse(stored.begin(), stored.end());
    std::stable_sort(stored.begin(), stored.end(),
                     [](const envelope::VerifiedEvent& a, const envelope::VerifiedEvent& b) {
                       return a.event().created_at < b.event().created_at;
                     });
    for (auto& event : stored) deliver(sub, std::move(event));
    for (auto& event : live) deliver(sub, std::move(event));
  }

  // Verifies the events a catch-up received and holds those that verify; a
  // repeat of one verified meanwhile (the same event from another relay, or
  // twice in one answer) is dropped.
  void verifyHeld(PoolSub& sub, RelayPart& part) {
    auto pending = std::exchange(part.unverified, {});
    for (auto& [event, stored] : pending) {
      if (sub.delivered.contains(event.id)) continue;
      auto verified = envelope::VerifiedEvent::verify(std::move(event));
      if (!verified) continue;
      sub.remember(verified->event(), settings.rememberedIds);
      // At the bound everything held goes over, the rest of this page after it.
      hold(sub, part, std::move(*verified), stored);
    }
  }

  // Holds an event of a catch-up; at the bound, everything held goes over.
  void hold(PoolSub& sub, RelayPart& part, envelope::VerifiedEvent event, bool stored) {
    (stored ? part.stored : part.live).push_back(std::move(event));
    if (++sub.held < settings.maxHeldEvents) return;
    std::vector<envelope::VerifiedEvent> all, live;
    for (auto& p : sub.parts) {
      for (auto& e : p.stored) all.push_back(std::move(e));
      for (auto& e : p.live) live.push_back(std::move(e));
      p.stored.clear();
      p.live.clear();
    }
    sub.held = 0;
    g_printerr("relay %s: handed over %zu held events before the end of its stored ones\n",
               part.url.c_str(), all.size());
    handOver(sub, std::move(all), std::move(live));
  }

  void endPart(PoolSub& sub, RelayPart& part) {
    part.ended = true;
    finishCatchUp(sub, part, false);
    bool anyLeft = std::any_of(sub.parts.begin(), sub.parts.end(),
                               [](const RelayPart& p) { return !p.ended; });
    if (!anyLeft) subs.erase(sub.id);  // ended everywhere
  }

  void checkAllEose(PoolSub& sub) {
    if (sub.allEose) return;
    for (const auto& p : sub.parts) {
      if (!p.eose) return;
    }
    sub.allEose = true;
    // After the events that came before it.
    if (sub.onAllEose) DeliveryQueue::push(deliveries, sub.onAllEose);
  }

  void closeSub(std::uint64_t id) {
    auto it = subs.find(id);
    if (it == subs.end()) return;
    std::unique_ptr<PoolSub> sub = std::move(it->second);
    subs.erase(it);
    sub->sink->closed = true;
    for (auto& part : sub->parts) {
      if (part.ended) continue;
      closePage(part);
      auto cit = conns.find(part.url);
      if (cit == conns.end()) continue;
      Connection* c = cit->second.get();
      if (c->subs.erase(part.subId) > 0) {
        sendText(c, nlohmann::ordered_json::array({"CLOSE", part.subId}).dump());
      }
      updateIdle(c);
    }
  }

  void deliver(PoolSub& sub, envelope::VerifiedEvent event) {
    DeliveryQueue::push(deliveries, [sink = sub.sink, event = std::move(event)] {
      if (sink->closed || !sink->onEvent) return;
      auto handler = sink->onEvent;  // the handler may close the subscription
      handler(event);
    });
  }

  // --- incoming messages -------------------------------------------------

  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    if (type != SOUP_WEBSOCKET_DATA_TEXT) {
      g_printerr("relay %s: dropped a binary message\n", c->url.c_str());
      return;
    }
    gsize size = 0;
    const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    c->core->handleMessage(c, std::string_view(bytes ? bytes : "", size));
  }

  static void onClosed(SoupWebsocketConnection*, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    c->core->socketLost(c);
  }

  PoolSub* subOf(Connection* c, const std::string& subId, RelayPart** part) {
    auto sit = c->subs.find(subId);
    if (sit == c->subs.end()) return nullptr;
    auto it = subs.find(sit->second);
    if (it == subs.end()) return nullptr;
    *part = it->second->part(c->url);
    return *part ? it->second.get() : nullptr;
  }

  void malformed(Connection* c, std::string_view text) {
    g_printerr("relay %s: dropped a malformed message (%zu bytes)\n", c->url.c_str(), text.size());
  }

  void handleMessage(Connection* c, std::string_view text) {
    // A repeat of an event this subscription already delivered is recognised
    // before any parsing or verification.
    if (auto subId = rawSubId(text)) {
      RelayPart* part = nullptr;
      if (PoolSub* sub = subOf(c, std::string(*subId), &part)) {
        if (auto id = rawEventId(text)) {
          auto it = sub->delivered.find(std::string(*id));
          if (it != sub->delivered.end()) {
            part->note(std::string(*subId), it->first, it->second);
            return;
          }
        }
      }
    }
    RelayMessage msg = parseRelayMessage(text);
    using T = RelayMessage::Type;
    switch (msg.type) {
      case T::Malformed:
        malformed(c, text);
        break;
      case T::Event:
        handleEvent(c, msg.subId, msg.event);
        break;
      case T::Eose: {
        if (!c->probeSubId.empty() && msg.subId == c->probeSubId) return probeAnswered(c, true);
        RelayPart* part = nullptr;
        if (PoolSub* sub = subOf(c, msg.subId, &part)) requestEnded(c, *sub, *part, msg.subId);
        break;
      }
      case T::Ok:
        if (msg.accepted) {
          c->quietStep = 0;
        } else if (asksToSlowDown(msg.text)) {
          slowDown(c);
        }
        for (auto it = c->publishes.begin(); it != c->publishes.end(); ++it) {
          if (it->sent && it->eventId == msg.eventId) {
            it->outcome.resolve({it->relay,
                                 msg.accepted ? PublishStatus::Accepted : PublishStatus::Refused,
                                 msg.accepted ? "" : msg.text});
            c->publishes.erase(it);
            updateIdle(c);
            break;
          }
        }
        break;
      case T::Closed: {
        if (!c->probeSubId.empty() && msg.subId == c->probeSubId) return probeAnswered(c, false);
        RelayPart* part = nullptr;
        if (PoolSub* sub = subOf(c, msg.subId, &part)) {
          if (msg.subId == part->pageSubId) {
            // An older page refused: the catch-up ends with what came.
            c->subs.erase(msg.subId);
            part->pageSubId.clear();
            finishCatchUp(*sub, *part, false);
            break;
          }
          // Refused: never requested again on this connection.
          c->subs.erase(msg.subId);
          endPart(*sub, *part);
          updateIdle(c);
        }
        break;
      }
      case T::Notice:
        g_printerr("relay %s: NOTICE %s\n", c->url.c_str(), printable(msg.text).c_str());
        break;
      case T::Auth:
        // Remembered, never answered: this client does not authenticate.
        c->authChallenge = msg.text;
        break;
      case T::Unknown:
        break;
    }
  }

  void handleEvent(Connection* c, const std::string& subId, const nlohmann::json& j) {
    RelayPart* part = nullptr;
    PoolSub* sub = subOf(c, subId, &part);
    if (!sub) return;  // closed meanwhile, or not ours
    if (part->catchingUp) part->lastHeardMs = monotonicMs();
    auto event = envelope::eventFromJson(j);
    if (!event) {
      g_printerr("relay %s: dropped a malformed event\n", c->url.c_str());
      return;
    }
    auto seen = sub->delivered.find(event->id);
    if (seen != sub->delivered.end()) {
      part->note(subId, seen->first, seen->second);
      return;
    }
    if (!matchesFilter(sub->filter, *event)) return;
    if (part->catchingUp) {
      // Paged by the event's own fields; verified with the rest of its page
      // (an event that fails is dropped then). A relay that never ends its
      // page gets it verified in runs of at most a page of the largest cap.
      part->note(subId, event->id, event->created_at);
      part->unverified.push_back({std::move(*event), part->isStored(subId)});
      if (part->unverified.size() >= kMaxUnverified) verifyHeld(*sub, *part);
      return;
    }
    // The one verification of the event: what goes on says so by its type.
    auto verified = envelope::VerifiedEvent::verify(std::move(*event));
    if (!verified) return;
    sub->remember(verified->event(), settings.rememberedIds);
    part->note(subId, verified->event().id, verified->event().created_at);
    deliver(*sub, std::move(*verified));
  }

  // --- publishing --------------------------------------------------------

  // The machine-readable prefixes (NIP-01) of a refusal that asks the client
  // to wait before it sends again.
  static bool asksToSlowDown(std::string_view text) {
    return text.starts_with("rate-limited") || text.starts_with("blocked");
  }

  static std::int64_t monotonicMs() { return g_get_monotonic_time() / 1000; }

  void slowDown(Connection* c) {
    const auto& delays = settings.slowDownDelaysMs;
    unsigned delay =
        delays.empty() ? 0 : delays[std::min<std::size_t>(c->quietStep, delays.size() - 1)];
    ++c->quietStep;
    c->quietUntil = std::max(c->quietUntil, monotonicMs() + delay);
  }

  // Milliseconds until the relay may get events again; 0 when it may now.
  static unsigned quietLeft(const Connection* c) {
    std::int64_t left = c->quietUntil - monotonicMs();
    return left > 0 ? static_cast<unsigned>(left) : 0;
  }

  // Sends the publications that wait for the socket or for the end of the
  // relay's pause; while the pause lasts they wait for its end.
  void sendHeldPublishes(Connection* c) {
    if (c->state != Connection::State::Open) return;
    if (unsigned left = quietLeft(c)) {
      c->quietTimer.start(left, [this, c] { sendHeldPublishes(c); });
      return;
    }
    for (auto& p : c->publishes) {
      if (!p.sent) sendPublish(c, p);
    }
  }

  void sendPublish(Connection* c, PendingPublish& p) {
    if (!sendText(c, *p.message)) return;
    p.sent = true;
    std::uint64_t serial = p.serial;
    p.okTimer.start(settings.okTimeoutMs, [this, c, serial] {
      for (auto it = c->publishes.begin(); it != c->publishes.end(); ++it) {
        if (it->serial == serial) {
          it->outcome.resolve({it->relay, PublishStatus::Failed, "no OK in time"});
          c->publishes.erase(it);
          updateIdle(c);
          return;
        }
      }
    });
  }

  void destroy() {
    if (destroyed) return;
    destroyed = true;
    if (onOpen) *onOpen = nullptr;
    while (!conns.empty()) removeConnection(conns.begin()->second.get(), "pool destroyed");
    for (auto& [id, sub] : subs) {
      sub->sink->closed = true;
      for (auto& part : sub->parts) {
        part.eose = true;
        part.ended = true;
        part.eoseTimer.cancel();
      }
      checkAllEose(*sub);
    }
    subs.clear();
  }
};

}  // namespace detail

using detail::PoolCore;

void Subscription::close() {
  if (auto core = core_.lock()) core->closeSub(id_);
  core_.reset();
}

bool Subscription::active() const {
  auto core = core_.lock();
  return core && core->subs.count(id_) > 0;
}

RelayPool::RelayPool(RelaySettings settings)
    : core_(std::make_shared<PoolCore>(std::move(settings))) {}

RelayPool::~RelayPool() { destroy(); }

const RelaySettings& RelayPool::settings() const { return core_->settings; }

Subscription RelayPool::subscribe(const std::vector<std::string>& urls,
                                  nlohmann::ordered_json filter, EventHandler onEvent,
                                  SubscribeOptions options) {
  auto& core = *core_;
  auto sub = std::make_unique<detail::PoolSub>();
  sub->id = core.nextSub++;
  sub->filter = std::move(filter);
  sub->sink = std::make_shared<detail::Sink>();
  sub->sink->onEvent = std::move(onEvent);
  sub->onAllEose = std::move(options.onAllEose);
  sub->eoseTimeoutMs = options.maxWaitMs.value_or(core.settings.eoseTimeoutMs);
  if (core.destroyed) {
    if (sub->onAllEose) async::post(sub->onAllEose);
    return {};
  }
  unsigned connectTimeout = connectTimeoutFor(core.settings, options.maxWaitMs);
  std::set<std::string> seen;
  std::vector<std::string> relays;
  for (const auto& url : urls) {
    auto norm = normalizeRelayUrl(url);
    if (!norm) {
      g_printerr("relay list: left out a URL that does not parse\n");
      continue;
    }
    if (seen.insert(*norm).second) relays.push_back(*norm);
  }
  std::uint64_t id = sub->id;
  detail::PoolSub* s = sub.get();
  core.subs.emplace(id, std::move(sub));
  for (const auto& url : relays) {
    detail::Connection* c = core.ensure(url, connectTimeout);
    auto& part = s->parts.emplace_back();
    part.url = url;
    part.subId = "sub:" + std::to_string(++c->counter);
    c->subs.emplace(part.subId, id);
    if (c->state == detail::Connection::State::Open) core.sendReq(c, *s, part);
    core.updateIdle(c);
  }
  if (s->parts.empty()) {
    core.checkAllEose(*s);
    core.subs.erase(id);
    return {};
  }
  return Subscription(core_, id);
}

std::vector<async::Deferred<PublishOutcome>> RelayPool::publish(
    const std::vector<std::string>& urls, const envelope::Event& event,
    std::optional<unsigned> maxWaitMs) {
  auto& core = *core_;
  auto message =
      std::make_shared<const std::string>("[\"EVENT\"," + envelope::eventToText(event) + "]");
  unsigned connectTimeout = connectTimeoutFor(core.settings, maxWaitMs);
  std::vector<async::Deferred<PublishOutcome>> outcomes;
  std::set<std::string> seen;
  for (const auto& url : urls) {
    async::Deferred<PublishOutcome> outcome;
    outcomes.push_back(outcome);
    if (core.destroyed) {
      outcome.resolve({url, PublishStatus::Failed, "pool destroyed"});
      continue;
    }
    auto norm = normalizeRelayUrl(url);
    if (!norm) {
      outcome.resolve({url, PublishStatus::Failed, "relay URL does not parse"});
      continue;
    }
    if (!seen.insert(*norm).second) {
      outcome.resolve({url, PublishStatus::Failed, "relay given twice"});
      continue;
    }
    // A relay that asked for a pause longer than this call may wait is not
    // asked at all.
    if (auto it = core.conns.find(*norm); it != core.conns.end()) {
      if (PoolCore::quietLeft(it->second.get()) > connectTimeout) {
        outcome.resolve({url, PublishStatus::Failed, "relay asked to slow down"});
        continue;
      }
    }
    detail::Connection* c = core.ensure(*norm, connectTimeout);
    auto& p = c->publishes.emplace_back();
    p.serial = core.nextPublish++;
    p.eventId = event.id;
    p.message = message;
    p.relay = url;
    p.outcome = outcome;
    if (c->state == detail::Connection::State::Open) {
      if (PoolCore::quietLeft(c) == 0) {
        core.sendPublish(c, p);
      } else if (!c->quietTimer.active()) {
        core.sendHeldPublishes(c);
      }
    }
    core.updateIdle(c);
  }
  return outcomes;
}

async::Task<std::vector<envelope::Event>> RelayPool::query(const std::vector<std::string>& urls,
                                                           nlohmann::ordered_json filter,
                                                           unsigned maxWaitMs) {
  auto events = std::make_shared<std::vector<envelope::Event>>();
  async::Deferred<bool> done;
  SubscribeOptions options;
  options.maxWaitMs = maxWaitMs;
  options.onAllEose = [done] { done.resolve(true); };
  Subscription sub = subscribe(
      urls, std::move(filter), [events](const envelope::Event& e) { events->push_back(e); },
      std::move(options));
  try {
    co_await done.wait();
  } catch (const async::Cancelled&) {
    // The pool went away: answer with what arrived.
  }
  sub.close();
  co_return std::move(*events);
}

std::vector<ConnectionStatus> RelayPool::connectionStatus() const {
  std::vector<ConnectionStatus> out;
  for (const auto& [url, c] : core_->conns) {
    out.push_back({url, c->state == detail::Connection::State::Open});
  }
  return out;
}

std::vector<RelayState> RelayPool::relayStates() const {
  std::vector<RelayState> out;
  for (const auto& [url, c] : core_->conns) {
    RelayState s{url, RelayState::Kind::Connecting, ""};
    if (c->state == detail::Connection::State::Open) s.kind = RelayState::Kind::Connected;
    if (c->state == detail::Connection::State::Waiting) {
      s.kind = RelayState::Kind::Failed;
      s.reason = c->lastFailure;
    }
    out.push_back(std::move(s));
  }
  for (const auto& [url, reason] : core_->failures) {
    out.push_back({url, RelayState::Kind::Failed, reason});
  }
  return out;
}

void RelayPool::disconnect(const std::string& url) {
  auto norm = normalizeRelayUrl(url);
  if (!norm) return;
  core_->failures.erase(*norm);
  auto it = core_->conns.find(*norm);
  if (it != core_->conns.end()) core_->removeConnection(it->second.get(), "relay removed");
}

void RelayPool::onConnectionOpen(std::function<void(const std::string&)> callback) {
  core_->onOpen = std::make_shared<std::function<void(const std::string&)>>(std::move(callback));
}

void RelayPool::destroy() { core_->destroy(); }

}  // namespace orvanel::transport

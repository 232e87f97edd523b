// A pool of WebSocket connections to Nostr relays (NIP-01), one per relay,
// on the GLib main loop. Subscriptions, publications and one-shot queries are
// spread over the relays of each call; every event handed to a caller has
// passed the caller's filter and NIP-01 verification, and each subscription
// delivers an event id at most once.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "envelope/event.h"
#include "transport/relay_state.h"

namespace orvanel::transport {

// Every delay and limit of the relay client. The defaults are the production
// values; tests pass shorter ones.
struct RelaySettings {
  unsigned connectTimeoutMs = 3000;  // one connection attempt (calls without a maximum wait)
  unsigned eoseTimeoutMs = 4400;     // a relay without EOSE counts as done after this
  unsigned okTimeoutMs = 4400;       // a publish without OK fails after this
  unsigned idleCloseMs = 20000;      // no subscription and no publish for this long: close
  unsigned probeIntervalMs = 29000;  // liveness probe period
  unsigned probeTimeoutMs = 20000;   // an unanswered probe drops the socket
  // Delay before reconnection attempt 1, 2, …; the last value repeats.
  std::vector<unsigned> reconnectDelaysMs = {10000, 10000, 10000, 20000, 20000, 30000, 60000};
  unsigned publishMaxWaitMs = 6000;  // the transport's publish
  unsigned queryMaxWaitMs = 8000;    // the one-shot query
  bool probes = true;                // liveness probes on open sockets
  bool reconnect = true;             // reconnect sockets that were open and went down
  // Certificate authorities for wss:; null means the system's database.
  GTlsDatabase* tlsDatabase = nullptr;
  // "host:port" of a SOCKS5 proxy that every connection goes through, host
  // names resolved by the proxy, with no direct way around it; empty for
  // direct connections (the system's proxy settings apply). Relays whose
  // host ends in ".onion" are only reached through a proxy.
  std::string socksProxy;
  // Wall clock in milliseconds (for the catch-up "since" after a reconnect).
  std::function<std::int64_t()> nowMs;
  // A relay that refuses an event as "rate-limited" or "blocked" gets no
  // event for this long, the next delay after each further such refusal (the
  // last one repeats), back to the first after an acceptance. A publication
  // that can wait for the end of that pause is held until then; one that
  // cannot fails at once.
  std::vector<unsigned> slowDownDelaysMs = {1000, 2000, 5000, 10000, 30000, 60000};
  // Largest relay message accepted, in bytes.
  std::uint64_t maxMessageBytes = 4 * 1024 * 1024;
  // Event ids each subscription remembers, the newest, to drop repeats
  // before verifying them; older repeats go to the owner, which drops them.
  std::size_t rememberedIds = 20000;
  // Stored events a subscription holds while its relays page through what
  // they stored (to hand them over oldest first). Once this many are held,
  // they are handed over in order and holding starts anew, so that a relay
  // that never finishes cannot make the client hold without end.
  std::size_t maxHeldEvents = 10000;
};

// The connection timeout of a call that may take at most maxWaitMs: the base
// value, or for longer waits the larger of 0.8 × wait and wait − 1000 ms.
unsigned connectTimeoutFor(const RelaySettings& settings, std::optional<unsigned> maxWaitMs);

// The delay before reconnection attempt n (1, 2, …) after an open socket
// went down: the n-th listed delay, the last one from then on.
unsigned reconnectDelayMs(const RelaySettings& settings, unsigned attempt);

enum class PublishStatus { Accepted, Refused, Failed };

struct PublishOutcome {
  std::string relay;  // the URL as given
  PublishStatus status = PublishStatus::Failed;
  std::string message;  // the relay's text for a refusal, our reason for a failure
};

struct ConnectionStatus {
  std::string url;  // normalised
  bool open = false;
};

namespace detail {
struct PoolCore;
}

class RelayPool;

// A subscription over several relays. close() ends it everywhere; dropping
// the handle does not.
class Subscription {
 public:
  Subscription() = default;
  void close();
  // True until close, the end of every relay's part, or the pool's destruction.
  bool active() const;

 private:
  friend class RelayPool;
  Subscription(std::weak_ptr<detail::PoolCore> core, std::uint64_t id)
      : core_(std::move(core)), id_(id) {}
  std::weak_ptr<detail::PoolCore> core_;
  std::uint64_t id_ = 0;
};

// Relays return only their newest stored events for one request (500 per
// filter on the most deployed relay software). After a relay's end of stored
// events, the pool asks it again with "until" set to the oldest created_at it
// sent (inclusive, repeats are recognised by id) and the same "since", until a
// request brings nothing new; a request that brings nothing new but as many
// events as the fullest one before steps "until" down by one second (a second
// holding more events than one request returns). The stored events then go
// to the owner oldest first, and the live ones that came meanwhile after them
// in their order. The same
// happens after a reconnection, from the newest created_at of the relay's
// last complete catch-up (its high-water mark).
struct SubscribeOptions {
  // Sets the timeout of each request for stored events and the connection timeout.
  std::optional<unsigned> maxWaitMs;
  // Called once when every relay has sent all its stored events, reached an
  // EOSE timeout, failed to connect or ended the subscription.
  std::function<void()> onAllEose;
};

class RelayPool {
 public:
  explicit RelayPool(RelaySettings settings = {});
  ~RelayPool();
  RelayPool(const RelayPool&) = delete;
  RelayPool& operator=(const RelayPool&) = delete;

  // Gets events that passed NIP-01 verification here.
  using EventHandler = std::function<void(const envelope::VerifiedEvent&)>;

  // Requests the one filter on every distinct relay of the list.
  Subscription subscribe(const std::vector<std::string>& urls, nlohmann::ordered_json filter,
                         EventHandler onEvent, SubscribeOptions options = {});

  // One outcome per URL, in the order given, each completing on its own.
  std::vector<async::Deferred<PublishOutcome>> publish(const std::vector<std::string>& urls,
                                                       const envelope::Event& event,
                                                       std::optional<unsigned> maxWaitMs = {});

  // Everything the relays hold for the filter, each event once, once every
  // relay has finished.
  async::Task<std::vector<envelope::Event>> query(const std::vector<std::string>& urls,
                                                  nlohmann::ordered_json filter,
                                                  unsigned maxWaitMs);

  // Sets the one callback called with the normalised URL whenever a
  // connection opens, the first time or again after it was lost; called from
  // the main loop after the connection's own work is done.
  void onConnectionOpen(std::function<void(const std::string&)> callback);

  // Every relay the pool holds (connecting, open or waiting to reconnect).
  std::vector<ConnectionStatus> connectionStatus() const;

  // Every relay the pool holds, and those whose first attempt failed (until
  // a call needs them again): connecting, connected, or failed with the
  // reason of the last attempt (a relay waiting to reconnect counts as failed).
  std::vector<RelayState> relayStates() const;

  // Closes the connection to the relay now, without reconnection: its
  // publishes fail, its subscriptions end there. A later call opens it again.
  void disconnect(const std::string& url);

  // Closes every connection for good: waiting publishes fail, subscriptions end.
  void destroy();

  const RelaySettings& settings() const;

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace orvanel::transport

// The engine: owns the messaging state while the application is unlocked,
// takes the events the transport delivers, keeps the subscription equal to the
// keys it cares about, publishes (keeping failed events in an outbox) and
// sweeps what has expired.
//
// Everything runs on the main loop thread. Operations that publish are
// coroutines; after every co_await they check the engine's lifetime token
// (the engine may have been torn down meanwhile) and look records up again by
// id instead of holding references into the state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/task.h"
#include "engine/notice.h"
#include "engine/state.h"
#include "engine/transport.h"
#include "envelope/event.h"

namespace orvanel::engine {

struct EngineDeps {
  Transport& transport;
  // Called with the whole state after every change; must return at once.
  std::function<void(const EngineState&)> save;
  // The current time in whole ms since the Unix epoch.
  std::function<std::int64_t()> now;
};

class Engine {
 public:
  using Listener = std::function<void()>;

  // Keeps the given state (emptyState() when none) and registers the event
  // intake with the transport. Starts nothing else.
  Engine(std::optional<EngineState> state, EngineDeps deps);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The state. Screens read it; only the engine changes it.
  EngineState state;

  // Adds a change listener; the returned function removes it again (safe to
  // call after the engine is gone).
  std::function<void()> subscribe(Listener listener);
  // save(state), then every listener in the order they subscribed.
  void changed();
  // Queues a notice for the screens (no listener is called).
  void notify(Notice notice);
  // The queued notices, oldest first; empties the queue.
  std::vector<Notice> takeNotices();

  // Pending invites that still have their private key, outgoing pairings,
  // contacts, and groups that have not ended, each in map order.
  std::vector<std::string> watchedKeys() const;
  // rewatch, then a retry of the outbox (not waited for).
  void start();
  // Hands watchedKeys and max(0, lastSync - SYNC_LOOKBACK_MS) to the transport.
  void rewatch();
  // Publishes; on failure (or an error) keeps the event in the outbox for
  // RELAY_EXPIRY_MS and saves. Completes with the success flag; false as well
  // when the engine was torn down before the result came.
  async::Task<bool> publish(envelope::Event event);
  // Retries the outbox once, in order, dropping entries whose time is up.
  async::Task<void> flushOutbox();
  // True when the state holds MAX_CONTACTS contacts or more.
  bool isFull() const;

  // The event intake: seen check, routing by the first "p" tag, bookkeeping.
  void handle(const envelope::Event& event);
  // The expiry sweep; true when anything changed (then rewatch and changed).
  bool tick();

  std::int64_t now() const { return deps_.now(); }
  // The next display order number (seq is incremented first).
  std::int64_t nextOrder() { return ++state.seq; }

  // The event handlers, one per kind of watched key. Each gets the record the
  // event was routed to and answers true when it accepted the event. A
  // handler that removes its own record from the state must copy what it
  // still needs first: the reference then dangles.
  bool onInviteEvent(Invite& invite, const envelope::Event& event);
  bool onOutgoingEvent(OutgoingPairing& pairing, const envelope::Event& event);
  bool onContactEvent(Contact& contact, const envelope::Event& event);
  bool onGroupEvent(Group& group, const envelope::Event& event);

  // Puts the contact's next queued image on show when no received image is;
  // true when it did.
  bool promoteImage(Contact& contact);

  // A token that turns false when this engine is destroyed.
  async::Lifetime::Token lifetime() const { return life_.token(); }

 private:
  void save();
  void recordSeen(const std::string& id);

  EngineDeps deps_;
  std::vector<std::pair<std::uint64_t, Listener>> listeners_;
  std::uint64_t nextListener_ = 0;
  std::vector<Notice> notices_;
  // How often each id occurs in state.seen, for lookups without a scan.
  std::unordered_map<std::string, std::uint32_t> seenIndex_;
  async::Lifetime life_;
};

}  // namespace orvanel::engine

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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "async/task.h"
#include "async/worker_pool.h"
#include "engine/notice.h"
#include "engine/state.h"
#include "engine/transport.h"
#include "envelope/event.h"
#include "envelope/wrap.h"

namespace orvanel::engine {

struct EngineDeps {
  Transport& transport;
  // Called with the whole state after every change; must return at once.
  std::function<void(const EngineState&)> save;
  // The current time in whole ms since the Unix epoch.
  std::function<std::int64_t()> now;
  // The least time between the starts of two chunks of one photo, so that a
  // photo of many chunks does not trip a relay's rate limit (0: no pause).
  unsigned photoChunkGapMs = 0;
  // The most unread received texts and alerts one contact can make this
  // device hold; past it the oldest go first.
  std::size_t unreadHeld = MAX_UNREAD_HELD;
  // Completes once the newest state handed to save is on disk. Every
  // publication waits for it, so that the state that made an event is on disk
  // before the event leaves: a program ended in between (a crash, a power
  // cut) would otherwise restart on an older ratchet and seal its next
  // messages with keys the other side has already used. A failure (a full
  // disk) does not hold the event back. Empty: nothing to wait for.
  std::function<async::Task<void>()> persist = nullptr;
};

// Delays of the timed outbox retry: after the first failure, after each
// retry that moved nothing, and from then on the last one. An entry that
// leaves starts the list again.
inline constexpr std::int64_t OUTBOX_RETRY_DELAYS_MS[] = {5000, 15000, 30000, 60000, 300000};

// The photo chunk pace of the program: at most four chunks a second. The
// relay library's rate limiter set to five events a second took all forty
// chunks of a photo at this pace and refused some at 200 ms
// (bench/transport/rate_limit.mjs).
inline constexpr unsigned PHOTO_CHUNK_GAP_MS = 250;

// Options of Engine::send.
struct SendOptions {
  // False: the message is sent but no copy stays on this device.
  bool keepCopy = true;
};

class Engine {
 public:
  using Listener = std::function<void()>;

  // Keeps the given state (emptyState() when none) and registers receive
  // with the transport: the one place events come in. Starts nothing else.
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
  // Publishes once the state is on disk (EngineDeps::persist); on failure
  // (or an error) keeps the event in the outbox for RELAY_EXPIRY_MS and
  // saves. While the event is out it waits in the outbox
  // too, saved before it leaves, so that a program ended meanwhile sends it
  // again at its next start. Completes with the success flag; false as well
  // when the engine was torn down before the result came.
  async::Task<bool> publish(envelope::Event event);
  // Retries the outbox once, in order, dropping entries whose time is up;
  // entries stay in the outbox while they are retried, and one that fails
  // again moves behind those appended meanwhile.
  async::Task<void> flushOutbox();
  // Starts a retry of the outbox when the timed retry is due (see
  // OUTBOX_RETRY_DELAYS_MS); true when it started one. Called on every clock
  // step of the binding.
  bool retryOutboxWhenDue();
  // When the timed retry is due next; nullopt while nothing waits.
  std::optional<std::int64_t> outboxRetryAt() const { return retryAt_; }
  // True when the state holds MAX_CONTACTS contacts or more.
  bool isFull() const;

  // The event intake. The duplicate check (the `seen` list and the events
  // being opened), then routing by the first "p" tag, which decides the key
  // that opens the event. The opening (the seal's signature, both key
  // agreements and decryptions, the rumor's checks; the wrap's signature was
  // checked by the transport) runs on a worker pool of one thread per core,
  // with copies of the event and the key. The results come back to the main
  // loop in the order the events came; there the handler of the record the
  // event was routed to acts on it, and the bookkeeping follows. Saves asked
  // for while a run of results is handled are made once at its end, and only
  // then while more are being opened when a second has passed since the last
  // one; a publication saves first whenever it happens. Results still being
  // opened when the engine goes are dropped.
  void receive(const envelope::VerifiedEvent& event);
  // The same intake for one event, opened on the calling thread (the wrap's
  // signature checked here too) and handled at once: for tools, fuzzers and
  // tests that hand events over one at a time.
  void handle(const envelope::Event& event);
  // Events received and not yet handled.
  std::size_t opening() const { return openings_ ? openings_->waiting() : 0; }
  // Makes a save the intake put off now (before a tear-down).
  void savePending();
  // The expiry sweep; true when anything changed (then rewatch and changed).
  bool tick();

  std::int64_t now() const { return deps_.now(); }
  // The next display order number (seq is incremented first).
  std::int64_t nextOrder() { return ++state.seq; }

  // The event handlers, one per kind of watched key. Each gets the record the
  // event was routed to and the opened event, and answers true when it
  // accepted it. A handler that removes its own record from the state must
  // copy what it still needs first: the reference then dangles.
  bool onInviteEvent(Invite& invite, const envelope::Unwrapped& opened);
  bool onOutgoingEvent(OutgoingPairing& pairing, const envelope::Unwrapped& opened);
  // Removes an outgoing pairing. Ended without a contact (rejected, expired),
  // the relays its scan added leave the state's list again unless another
  // pairing in progress brought them too; become a contact, they stay for good.
  void endPairing(const std::string& myPub, bool becameContact);
  bool onContactEvent(Contact& contact, const envelope::Unwrapped& opened);
  bool onGroupEvent(Group& group, const envelope::Unwrapped& opened);

  // Puts the contact's next queued image on show when no received image is;
  // true when it did.
  bool promoteImage(Contact& contact);

  // ---- Pairing (engine/pairing.cc) -----------------------------------------

  struct CreatedInvite {
    Invite invite;
    std::string code;
  };
  // A new pending invite on the state's relays, watched at once. Throws
  // std::runtime_error with CONTACTS_FULL as its message when the contacts are
  // full (the only operation that raises).
  CreatedInvite createInvite();
  // Moves a pending invite's expiry to its creation time plus one of
  // INVITE_LIFETIMES_MS and answers the new code; nullopt (nothing changed)
  // for an unknown or no longer pending invite or another lifetime.
  std::optional<std::string> setInviteLifetime(const std::string& invitePub,
                                               std::int64_t lifetimeMs);
  // Ends a pending invite: "cancelled", private key dropped, no longer watched.
  void cancelInvite(const std::string& invitePub);

  struct ScanResult {
    bool ok = false;
    std::vector<std::string> safety;  // when ok
    std::int64_t expiresAt = 0;       // when ok: the code's expiry
    std::string reason;               // when not ok: the text to show
  };
  // The guest's side: starts an outgoing pairing from a code and sends the
  // pairing request. A failed publication does not change the outcome.
  async::Task<ScanResult> scan(std::string code);
  // The host's user confirmed the symbols: the request becomes a contact and
  // "accept" goes out (or "pair-expired" when too late, a reject when full).
  async::Task<void> acceptRequest(std::string invitePub);
  // Removes the request and sends "reject" from a throwaway key. The record
  // may be given when it has already been taken out of `requests`.
  async::Task<void> rejectRequest(std::string invitePub,
                                  std::optional<PairRequest> request = std::nullopt);
  // A contact with a fresh ratchet and the default disappearing time.
  Contact newContact(const std::string& myPriv, const std::string& myPub,
                     const std::string& theirPub, std::int64_t at) const;

  // ---- Direct conversations (engine/direct.cc) -------------------------------

  // Sends a text (trimmed, cut to MAX_TEXT). Completes with the message, or
  // nullopt for an unknown contact or an empty text.
  async::Task<std::optional<Message>> send(std::string contactId, std::string text,
                                           SendOptions options = {});
  // Fixes the disappearing time of a received message and sends the receipt.
  async::Task<void> markRead(std::string contactId, std::string messageId);
  // Removes a message of either side here and asks the peer to do the same.
  async::Task<void> deleteNow(std::string contactId, std::string messageId);
  // Changes this device's disappearing time (one of TTL_CHOICES) and tells the peer.
  async::Task<void> setTtl(std::string contactId, std::int64_t ttl);
  async::Task<void> reportScreenshot(std::string contactId);
  // Forgets the contact with its conversation; nothing is sent.
  void removeContact(const std::string& contactId);

  // Encrypts an inner message with the contact's ratchet (the advanced state
  // is stored and saved before the event leaves), wraps it to the peer and
  // publishes it. False for an unknown contact, a message the ratchet cannot
  // take, or a failed publication (the event then waits in the outbox). With
  // a message id, an event left in the outbox belongs to that message of
  // mine: it turns "sent" once its last such event leaves.
  async::Task<bool> sendInner(std::string contactId, Json inner, std::string forMessage = {});

  // Acts on one decrypted inner message of a contact; one handler per `t`.
  // The table of handlers is contactInnerHandlers() in engine/direct.cc: add a
  // row there for each new type carried on the contact channel.
  using InnerHandler = bool (Engine::*)(Contact& contact, const Json& inner);
  bool onDirectText(Contact& contact, const Json& inner);        // "msg"
  bool onDirectRead(Contact& contact, const Json& inner);        // "read"
  bool onDirectDelete(Contact& contact, const Json& inner);      // "del"
  bool onDirectTtl(Contact& contact, const Json& inner);         // "ttl"
  bool onDirectScreenshot(Contact& contact, const Json& inner);  // "shot"

  // ---- Photos and alerts (engine/images.cc) ----------------------------------

  // Sends a photo (base64 JPEG text, at most MAX_IMAGE_B64) in chunks of
  // IMAGE_CHUNK, keeping at most one photo of mine per conversation. Completes
  // with the message, or nullopt for an unknown contact or an empty or too
  // long text. Stops early when my kept copy is deleted meanwhile.
  async::Task<std::optional<Message>> sendImage(std::string contactId, std::string data, double w,
                                                double h, SendOptions options = {});
  // The contact's queued photos, earliest sentAt first.
  std::vector<Message> queuedImages(const std::string& contactId) const;
  // Deletes the received photos on show (on both devices) and puts the next
  // queued one on show.
  async::Task<void> showNextImage(std::string contactId);
  // Makes and sends an alert to each named contact; completes with the number
  // of contacts it was made for.
  async::Task<std::size_t> sendAlert(std::vector<std::string> contactIds, std::string level,
                                     std::optional<Location> loc, bool shared = true);
  // A received location: null unless lat and lon are numbers within range.
  static std::optional<Location> normalizeLocation(const Json* value);

  bool onImageChunk(Contact& contact, const Json& inner);  // "img"
  // Drops a conversation's (a contact's or a group's) oldest unread received
  // text or alert while it holds deps.unreadHeld of them, to make room for one more.
  void makeRoomForUnread(std::vector<Message>& messages) const;
  // Records the deletion of a message not (yet) here, keeping at most
  // MAX_TOMBSTONES (the oldest go first).
  void keepTombstone(OrderedMap<std::int64_t>& tombstones, const std::string& id) const;
  bool onAlert(Contact& contact, const Json& inner);  // "alert"

  // ---- Groups (engine/groups.cc) ----------------------------------------------

  // All groups, newest createdAt first.
  std::vector<Group> groupList() const;
  // Creates a group with the given contacts (at most MAX_GROUP_MEMBERS - 1)
  // and invites each; completes with its id, or nullopt when refused.
  async::Task<std::optional<std::string>> createGroup(std::vector<std::string> contactIds);
  // Posts a text to a group; nullopt for an unknown or ended group or an empty text.
  async::Task<std::optional<Message>> sendGroup(std::string groupId, std::string text,
                                                SendOptions options = {});
  void markGroupRead(const std::string& groupId, const std::string& messageId);
  // Removes a message here; my own is also deleted for every member.
  async::Task<void> deleteGroupNow(std::string groupId, std::string messageId);
  void setGroupTtl(const std::string& groupId, std::int64_t ttl);
  // Ends the group (creator) or leaves it (member), then forgets it here.
  async::Task<void> leaveGroup(std::string groupId);
  // Wraps an inner message from my member key to the group key and publishes it.
  async::Task<bool> publishGroup(std::string groupId, Json inner);
  // On the creator's device: a new group key, handed to each remaining
  // joined member over its direct channel.
  async::Task<void> rekeyGroup(std::string groupId, std::string leaver);
  // True when the contact is the one through which this device was invited.
  static bool groupCreatorContact(const Group& group, const Contact& contact);

  bool onGroupInvite(Contact& contact, const Json& inner);  // "ginv"
  bool onGroupJoin(Contact& contact, const Json& inner);    // "gjoin"
  bool onGroupKey(Contact& contact, const Json& inner);     // "gkey"

  // A token that turns false when this engine is destroyed.
  async::Lifetime::Token lifetime() const { return life_.token(); }

 private:
  // An event on its way through the intake: what the bookkeeping needs, the
  // routing key (its first "p" tag) and what opening it gave.
  struct Opening {
    std::string id;
    std::int64_t createdAt = 0;
    std::string key;
    std::optional<envelope::Unwrapped> opened;
  };
  // The first "p" tag of an event the intake takes; nullopt for an event it
  // drops unrecorded (a repeat, or no usable "p" tag).
  std::optional<std::string> intakeKey(const envelope::Event& event) const;
  // The private key that opens events routed to key; nullopt when no record
  // would take one.
  std::optional<std::string> openingKey(const std::string& key) const;
  // Routes an opened event to its record's handler and does the bookkeeping.
  void apply(Opening opening);
  void intakeRunEnded();
  // save() is put off during a run of intake results; saveNow() is not.
  void save();
  void saveNow();
  void callListeners();
  void recordSeen(const std::string& id);
  // Hands the event to the transport once the state is on disk
  // (EngineDeps::persist); false when the transport refuses or fails, or when
  // the engine went meanwhile.
  async::Task<bool> sendOut(envelope::Event event);
  // Removes the first outbox entry holding the event with this id.
  void dropFromOutbox(const std::string& eventId);
  // Appends the relays of a scanned code that the list may take (at most
  // RELAYS_FROM_CODE new ones, the list at most RELAYS_MAX long, plain ws://
  // only beside a relay on this machine) and answers the relays this scan
  // brought: those appended, and listed ones another pairing in progress brought.
  std::vector<std::string> takeRelays(const std::vector<std::string>& codeRelays);
  // Bookkeeping after a publication of an outbox entry ended: the timed
  // retry starts over when it left, and is set when something waits.
  void publicationEnded(const std::string& eventId, bool left);
  void scheduleRetry();
  // True while an event of this message of mine waits in the outbox.
  bool messageWaits(const std::string& contactId, const std::string& messageId) const;

  EngineDeps deps_;
  std::vector<std::pair<std::uint64_t, Listener>> listeners_;
  std::uint64_t nextListener_ = 0;
  std::vector<Notice> notices_;
  // How often each id occurs in state.seen, for lookups without a scan.
  std::unordered_map<std::string, std::uint32_t> seenIndex_;
  // Photos of mine that a newer photo took off this device while their
  // chunks were still going out: they are still sent in full.
  std::unordered_set<std::string> replacedPhotos_;
  // Ids of outbox events being published right now, which a retry skips.
  std::unordered_multiset<std::string> inFlight_;
  // The timed retry: when it is due, and the position in the delay list.
  std::optional<std::int64_t> retryAt_;
  std::size_t retryStep_ = 0;
  bool retryRunning_ = false;
  // Outbox events of messages of mine still "sending": event id → {contact
  // id, message id}. Kept in memory only: entries on disk carry no link to
  // their message, so after a restart such a message stays "sending".
  struct MessageRef {
    std::string contactId, messageId;
  };
  std::unordered_map<std::string, MessageRef> waitingMessages_;
  // The intake's workers, made at the first event received.
  std::unique_ptr<async::WorkerPool> workers_;
  std::unique_ptr<async::InOrder<Opening>> openings_;
  std::unordered_set<std::string> beingOpened_;  // ids received, not yet handled
  // Each contact's seal key (ck of this device's key for it and the contact's
  // key), made on the loop the first time a wrap for the contact is opened, so
  // that the workers make one key agreement per wrap instead of two. Wiped
  // when the contact is removed and when the engine goes.
  std::unordered_map<std::string, envelope::KnownSealer> sealers_;
  std::optional<envelope::KnownSealer> sealerFor(const Contact& contact);
  void forgetSealer(const std::string& contactId);
  bool intakeRun_ = false;  // a run of intake results is being handled
  bool saveDue_ = false;    // a save was put off
  bool changeDue_ = false;  // listeners wait for the end of the run
  std::chrono::steady_clock::time_point saveDueSince_{};  // when saveDue_ was set
  async::Lifetime life_;
};

}  // namespace orvanel::engine

#include "engine/engine.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "engine/saturating_time.h"

namespace orvanel::engine {

namespace {

// How long a save put off during a catch-up that goes on may wait.
constexpr auto INTAKE_SAVE_GAP = std::chrono::seconds(1);

// t - since > span, without overflow for any stored times.
bool olderThan(std::int64_t t, std::int64_t since, std::int64_t span) {
  return static_cast<__int128>(t) - since > span;
}

// The value of the first tag whose first element is "p"; empty when none.
const std::string* firstPTag(const envelope::Event& event) {
  for (const auto& tag : event.tags) {
    if (!tag.empty() && tag[0] == "p") return tag.size() > 1 ? &tag[1] : nullptr;
  }
  return nullptr;
}

// Removes the messages that are due: read and past their expiry, or never read
// and older than MAX_UNREAD_MS. True when any went.
bool sweepMessages(std::vector<Message>& messages, std::int64_t t) {
  auto due = [t](const Message& m) {
    if (m.expiresAt && t >= *m.expiresAt) return true;
    return !m.readAt && olderThan(t, m.sentAt, MAX_UNREAD_MS);
  };
  auto before = messages.size();
  std::erase_if(messages, due);
  return messages.size() != before;
}

bool sweepTombstones(OrderedMap<std::int64_t>& tombstones, std::int64_t t) {
  std::vector<std::string> gone;
  for (const auto& [id, at] : tombstones) {
    if (olderThan(t, at, TOMBSTONE_TTL_MS)) gone.push_back(id);
  }
  for (const auto& id : gone) tombstones.erase(id);
  return !gone.empty();
}

}  // namespace

Engine::Engine(std::optional<EngineState> initial, EngineDeps deps)
    : state(initial ? std::move(*initial) : emptyState()), deps_(std::move(deps)) {
  for (const auto& id : state.seen) ++seenIndex_[id];
  // The transport may outlive the engine; events after the tear-down are dropped.
  deps_.transport.onEvent([this, alive = life_.token()](const envelope::VerifiedEvent& event) {
    if (alive) receive(event);
  });
}

Engine::~Engine() {
  for (auto& [id, sealer] : sealers_) OPENSSL_cleanse(sealer.key.data(), sealer.key.size());
}

std::optional<envelope::KnownSealer> Engine::sealerFor(const Contact& contact) {
  auto it = sealers_.find(contact.id);
  if (it == sealers_.end() || it->second.pub != contact.theirPub) {
    auto key = envelope::conversationKey(contact.myPriv, contact.theirPub);
    if (!key) return std::nullopt;
    it = sealers_.insert_or_assign(contact.id, envelope::KnownSealer{contact.theirPub, *key}).first;
    OPENSSL_cleanse(key->data(), key->size());
  }
  return it->second;
}

void Engine::forgetSealer(const std::string& contactId) {
  auto it = sealers_.find(contactId);
  if (it == sealers_.end()) return;
  OPENSSL_cleanse(it->second.key.data(), it->second.key.size());
  sealers_.erase(it);
}

std::function<void()> Engine::subscribe(Listener listener) {
  auto id = nextListener_++;
  listeners_.emplace_back(id, std::move(listener));
  return [this, id, alive = life_.token()] {
    if (!alive) return;
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
  };
}

void Engine::save() {
  if (intakeRun_) {
    if (!saveDue_) saveDueSince_ = std::chrono::steady_clock::now();
    saveDue_ = true;
    return;
  }
  saveNow();
}

void Engine::saveNow() {
  saveDue_ = false;
  if (deps_.save) deps_.save(state);
}

void Engine::savePending() {
  if (saveDue_) saveNow();
}

void Engine::changed() {
  save();
  if (intakeRun_) {
    changeDue_ = true;
    return;
  }
  callListeners();
}

void Engine::callListeners() {
  changeDue_ = false;
  // A listener may subscribe or unsubscribe others, or tear the engine down:
  // walk a copy and skip the ones removed meanwhile.
  auto alive = life_.token();
  auto snapshot = listeners_;
  for (auto& [id, listener] : snapshot) {
    if (!alive) return;
    bool stillThere = std::any_of(listeners_.begin(), listeners_.end(),
                                  [id = id](const auto& entry) { return entry.first == id; });
    if (stillThere && listener) listener();
  }
}

void Engine::notify(Notice notice) { notices_.push_back(std::move(notice)); }

std::vector<Notice> Engine::takeNotices() { return std::exchange(notices_, {}); }

std::vector<std::string> Engine::watchedKeys() const {
  std::vector<std::string> keys;
  for (const auto& [pub, invite] : state.invites) {
    if (invite.status == "pending" && invite.priv) keys.push_back(pub);
  }
  for (const auto& [pub, pairing] : state.outgoing) keys.push_back(pub);
  for (const auto& [id, contact] : state.contacts) keys.push_back(id);
  if (state.groups) {
    for (const auto& [id, group] : *state.groups) {
      if (!group.ended.value_or(false)) keys.push_back(group.gpub);
    }
  }
  return keys;
}

void Engine::start() {
  rewatch();
  // Its continuations check the engine's lifetime.
  async::detach(flushOutbox());
}

void Engine::rewatch() {
  std::int64_t since =
      std::max<std::int64_t>(0, saturate(static_cast<__int128>(state.lastSync) - SYNC_LOOKBACK_MS));
  deps_.transport.watch(watchedKeys(), since);
}

async::Task<bool> Engine::publish(envelope::Event event) {
  auto alive = life_.token();
  const std::string id = event.id;
  // The event waits in the outbox while it is out, and the store has that
  // before the event leaves: a program ended during the publication sends it
  // again at its next start instead of losing a message whose ratchet step is
  // already on disk. A duplicate is harmless; receivers drop seen events.
  state.outbox.push_back(
      OutboxEntry{event, saturate(static_cast<__int128>(now()) + RELAY_EXPIRY_MS), {}});
  inFlight_.insert(id);
  // At once, also in a run of intake results: the state that made the event
  // (a ratchet step, what the handlers before it changed) goes with it.
  saveNow();
  bool ok = co_await sendOut(event);
  if (!alive) co_return false;
  inFlight_.erase(inFlight_.find(id));
  dropFromOutbox(id);
  if (!ok) {
    state.outbox.push_back(OutboxEntry{
        std::move(event), saturate(static_cast<__int128>(now()) + RELAY_EXPIRY_MS), {}});
    save();
  }
  publicationEnded(id, ok);
  co_return ok;
}

async::Task<bool> Engine::sendOut(envelope::Event event) {
  auto alive = life_.token();
  if (deps_.persist) {
    // Held by this frame: the engine may go while the write runs.
    auto persist = deps_.persist;
    try {
      co_await persist();
    } catch (...) {
      // A store that can't write (a full disk) does not hold messages back:
      // the program keeps working in memory.
    }
    if (!alive) co_return false;
  }
  try {
    co_return co_await deps_.transport.publish(event);
  } catch (...) {
    co_return false;
  }
}

void Engine::dropFromOutbox(const std::string& eventId) {
  auto it = std::find_if(state.outbox.begin(), state.outbox.end(),
                         [&](const OutboxEntry& e) { return e.event.id == eventId; });
  if (it != state.outbox.end()) state.outbox.erase(it);
}

async::Task<void> Engine::flushOutbox() {
  auto alive = life_.token();
  const std::int64_t t = now();
  std::erase_if(state.outbox, [&](const OutboxEntry& e) {
    if (e.until > t || inFlight_.contains(e.event.id)) return false;
    waitingMessages_.erase(e.event.id);
    return true;
  });
  // Entries stay in the outbox while they are retried, so that the state saved
  // meanwhile still holds them; one that fails again moves to the end, behind
  // the entries other operations append meanwhile.
  std::vector<OutboxEntry> due;
  for (const auto& entry : state.outbox) {
    if (!inFlight_.contains(entry.event.id)) due.push_back(entry);
  }
  for (const auto& entry : due) inFlight_.insert(entry.event.id);
  bool anyLeft = false;
  for (std::size_t i = 0; i < due.size(); ++i) {
    bool ok = co_await sendOut(due[i].event);
    if (!alive) co_return;
    const std::string id = due[i].event.id;
    inFlight_.erase(inFlight_.find(id));
    dropFromOutbox(id);
    if (!ok) state.outbox.push_back(std::move(due[i]));
    anyLeft = anyLeft || ok;
    publicationEnded(id, ok);
  }
  // A retry that moved nothing waits longer before the next one.
  if (!due.empty() && !anyLeft) {
    retryStep_ = std::min(retryStep_ + 1, std::size(OUTBOX_RETRY_DELAYS_MS) - 1);
    retryAt_.reset();
    scheduleRetry();
  }
  save();
}

void Engine::publicationEnded(const std::string& eventId, bool left) {
  if (left) {
    retryStep_ = 0;
    retryAt_.reset();
    if (auto it = waitingMessages_.find(eventId); it != waitingMessages_.end()) {
      MessageRef ref = std::move(it->second);
      waitingMessages_.erase(it);
      auto contact = state.contacts.find(ref.contactId);
      if (contact != state.contacts.end() && !messageWaits(ref.contactId, ref.messageId)) {
        for (auto& m : contact->second.messages) {
          // A photo still going out (progress set) is settled by its sender.
          if (m.id == ref.messageId && m.status == "sending" && !m.progress) {
            m.status = "sent";
            changed();
            break;
          }
        }
      }
    }
  }
  scheduleRetry();
}

void Engine::scheduleRetry() {
  bool waiting = std::any_of(state.outbox.begin(), state.outbox.end(),
                             [&](const OutboxEntry& e) { return !inFlight_.contains(e.event.id); });
  if (!waiting) {
    retryAt_.reset();
    return;
  }
  if (!retryAt_) {
    retryAt_ = saturate(static_cast<__int128>(now()) + OUTBOX_RETRY_DELAYS_MS[retryStep_]);
  }
}

bool Engine::retryOutboxWhenDue() {
  if (retryRunning_ || !retryAt_ || now() < *retryAt_) return false;
  retryAt_.reset();
  retryRunning_ = true;
  // The flag is cleared when the retry ends (not after the engine's
  // tear-down, when nothing reads it any more).
  auto retry = [](Engine* self, async::Lifetime::Token alive) -> async::Task<void> {
    auto flush = self->flushOutbox();
    co_await flush;
    if (alive) {
      self->retryRunning_ = false;
      self->scheduleRetry();
    }
  };
  async::detach(retry(this, life_.token()));
  return true;
}

bool Engine::messageWaits(const std::string& contactId, const std::string& messageId) const {
  return std::any_of(waitingMessages_.begin(), waitingMessages_.end(), [&](const auto& entry) {
    return entry.second.contactId == contactId && entry.second.messageId == messageId;
  });
}

bool Engine::isFull() const { return state.contacts.size() >= MAX_CONTACTS; }

void Engine::recordSeen(const std::string& id) {
  state.seen.push_back(id);
  ++seenIndex_[id];
  if (state.seen.size() <= SEEN_LIMIT) return;
  auto excess = state.seen.size() - SEEN_LIMIT;
  for (std::size_t i = 0; i < excess; ++i) {
    auto it = seenIndex_.find(state.seen[i]);
    if (it != seenIndex_.end() && --it->second == 0) seenIndex_.erase(it);
  }
  state.seen.erase(state.seen.begin(), state.seen.begin() + static_cast<std::ptrdiff_t>(excess));
}

std::optional<std::string> Engine::intakeKey(const envelope::Event& event) const {
  if (seenIndex_.contains(event.id) || beingOpened_.contains(event.id)) return std::nullopt;
  const std::string* p = firstPTag(event);
  if (!p || p->empty()) return std::nullopt;
  return *p;
}

std::optional<std::string> Engine::openingKey(const std::string& key) const {
  if (auto it = state.invites.find(key); it != state.invites.end()) {
    if (it->second.status == "pending" && it->second.priv) return *it->second.priv;
    return std::nullopt;
  }
  if (auto it = state.outgoing.find(key); it != state.outgoing.end()) return it->second.myPriv;
  if (auto it = state.contacts.find(key); it != state.contacts.end()) return it->second.myPriv;
  if (state.groups) {
    for (const auto& [id, group] : *state.groups) {
      if (group.gpub == key && !group.ended.value_or(false)) return group.gpriv;
    }
  }
  return std::nullopt;
}

void Engine::receive(const envelope::VerifiedEvent& event) {
  auto key = intakeKey(event);
  if (!key) return;
  if (!openings_) {
    workers_ = std::make_unique<async::WorkerPool>();
    openings_ = std::make_unique<async::InOrder<Opening>>(
        *workers_,
        [this](Opening opening) {
          intakeRun_ = true;
          apply(std::move(opening));
        },
        [this] { intakeRunEnded(); });
  }
  const envelope::Event& e = event;
  beingOpened_.insert(e.id);
  Opening opening{e.id, e.created_at, std::move(*key), std::nullopt};
  auto priv = openingKey(opening.key);
  if (!priv) {
    openings_->put(std::move(opening));
    return;
  }
  std::optional<envelope::KnownSealer> sealer;
  if (auto it = state.contacts.find(opening.key); it != state.contacts.end()) {
    sealer = sealerFor(it->second);
  }
  // Copies in, the result out: the worker touches nothing of the engine.
  openings_->submit([opening = std::move(opening), wrap = event, priv = std::move(*priv),
                     sealer = std::move(sealer)]() mutable {
    opening.opened = sealer ? envelope::unwrap(wrap, priv, *sealer) : envelope::unwrap(wrap, priv);
    if (sealer) OPENSSL_cleanse(sealer->key.data(), sealer->key.size());
    return std::move(opening);
  });
}

void Engine::handle(const envelope::Event& event) {
  auto key = intakeKey(event);
  if (!key) return;
  Opening opening{event.id, event.created_at, std::move(*key), std::nullopt};
  if (auto priv = openingKey(opening.key)) opening.opened = envelope::unwrap(event, *priv);
  apply(std::move(opening));
}

void Engine::apply(Opening opening) {
  beingOpened_.erase(opening.id);
  if (seenIndex_.contains(opening.id)) return;
  const std::string& key = opening.key;

  auto alive = life_.token();
  bool accepted = false;
  // Looked up again: the handlers of the events before this one may have
  // changed the records, and one that is gone takes nothing.
  if (opening.opened) {
    const envelope::Unwrapped& opened = *opening.opened;
    try {
      if (auto it = state.invites.find(key); it != state.invites.end()) {
        accepted = onInviteEvent(it->second, opened);
      } else if (auto ot = state.outgoing.find(key); ot != state.outgoing.end()) {
        accepted = onOutgoingEvent(ot->second, opened);
      } else if (auto ct = state.contacts.find(key); ct != state.contacts.end()) {
        accepted = onContactEvent(ct->second, opened);
      } else if (state.groups) {
        for (auto& [id, group] : *state.groups) {
          if (group.gpub == key && !group.ended.value_or(false)) {
            accepted = onGroupEvent(group, opened);
            break;
          }
        }
      }
    } catch (...) {
      // Whatever went wrong inside a handler, the event is dropped like any
      // other bad event: recorded as seen so it is never tried again.
      accepted = false;
    }
  }
  if (!alive) return;

  recordSeen(opening.id);
  // Never further ahead than the lookback allows: a subscription that starts
  // after the present would miss every event still to come. A peer's clock
  // running a few minutes fast still moves lastSync to its time.
  const std::int64_t created = saturate(static_cast<__int128>(opening.createdAt) * 1000);
  const std::int64_t ceiling = saturate(static_cast<__int128>(now()) + SYNC_LOOKBACK_MS);
  state.lastSync = std::max(state.lastSync, std::min(created, ceiling));

  if (accepted) {
    changed();
  } else {
    save();
  }
}

void Engine::intakeRunEnded() {
  intakeRun_ = false;
  if (saveDue_ && (openings_->waiting() == 0 ||
                   std::chrono::steady_clock::now() - saveDueSince_ >= INTAKE_SAVE_GAP)) {
    saveNow();
  }
  if (changeDue_) callListeners();
}

bool Engine::tick() {
  const std::int64_t t = now();
  bool any = false;

  // Invites: expire pending ones at their expiry; delete the others a day
  // after their expiry (also one that has just expired).
  std::vector<std::string> goneInvites;
  for (auto& [pub, invite] : state.invites) {
    if (invite.status == "pending" && t >= invite.expiresAt) {
      invite.status = "expired";
      invite.priv.reset();
      notify(Notice::inviteExpired());
      any = true;
    }
    if (invite.status != "pending" && olderThan(t, invite.expiresAt, INVITE_KEEP_MS)) {
      goneInvites.push_back(pub);
    }
  }
  for (const auto& pub : goneInvites) state.invites.erase(pub);
  any = any || !goneInvites.empty();

  // Outgoing pairings past their expiry (or the fallback of createdAt plus
  // PAIR_TIMEOUT_MS for records without one).
  std::vector<std::string> goneOutgoing;
  for (const auto& [pub, pairing] : state.outgoing) {
    std::int64_t expiry = pairing.expiresAt.value_or(
        saturate(static_cast<__int128>(pairing.createdAt) + PAIR_TIMEOUT_MS));
    if (t >= expiry) {
      goneOutgoing.push_back(pub);
      notify(Notice::pairExpired(pairing.safety));
    }
  }
  for (const auto& pub : goneOutgoing) endPairing(pub, false);
  any = any || !goneOutgoing.empty();

  std::vector<std::string> goneRequests;
  for (const auto& [pub, request] : state.requests) {
    if (t >= request.expiresAt) {
      goneRequests.push_back(pub);
      notify(Notice::pairExpired(request.safety));
    }
  }
  for (const auto& pub : goneRequests) state.requests.erase(pub);
  any = any || !goneRequests.empty();

  for (auto& [id, contact] : state.contacts) {
    if (sweepMessages(contact.messages, t)) any = true;
    if (contact.partials) {
      auto before = contact.partials->size();
      std::vector<std::string> stale;
      for (const auto& [msgId, partial] : *contact.partials) {
        if (olderThan(t, partial.first, PARTIAL_TTL_MS)) stale.push_back(msgId);
      }
      for (const auto& msgId : stale) contact.partials->erase(msgId);
      if (contact.partials->size() != before) any = true;
    }
    if (promoteImage(contact)) any = true;
    if (sweepTombstones(contact.tombstones, t)) any = true;
  }

  if (state.groups) {
    for (auto& [id, group] : *state.groups) {
      if (sweepMessages(group.messages, t)) any = true;
      if (sweepTombstones(group.tombstones, t)) any = true;
    }
  }

  if (any) {
    rewatch();
    changed();
  }
  return any;
}

// The invite and outgoing-pairing handlers are in engine/pairing.cc, the
// contact handler in engine/direct.cc, image promotion in engine/images.cc and
// the group handler in engine/groups.cc.

}  // namespace orvanel::engine

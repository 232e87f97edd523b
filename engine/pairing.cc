// Pairing: invites shown by this device (the host's side), codes scanned here
// (the guest's side), and the three pairing messages "pair", "accept" and
// "reject", which travel in a wrap directly, without the ratchet. The host proves
// its answers with the code's secret (docs/pairing-proof.md).
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/engine.h"
#include "engine/peer_json.h"
#include "engine/saturating_time.h"
#include "engine/text.h"
#include "envelope/crypto.h"
#include "envelope/invite.h"
#include "envelope/safety.h"
#include "envelope/wrap.h"

namespace orvanel::engine {

namespace {

constexpr std::string_view OWN_CODE = "That's your own code. Scan it from the other phone.";

std::vector<std::string> safetyOf(const std::string& keyA, const std::string& keyB) {
  auto code = envelope::safetyCode(keyA, keyB);
  return {code.begin(), code.end()};
}

// The `t` of a pairing message opened from a wrap; empty when the content is
// not a JSON object with a text `t`.
std::string pairingType(const Json& message) {
  const Json* t = member(message, "t");
  return t && t->is_string() ? t->get<std::string>() : std::string();
}

// A relay on this machine: only test and try-it setups list one.
bool isLocalRelay(std::string_view url) {
  for (std::string_view scheme : {std::string_view("ws://"), std::string_view("wss://")}) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    for (std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
      if (rest.starts_with(host) &&
          (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
        return true;
      }
    }
  }
  return false;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Whether a pairing in progress brought the relay into the list.
bool broughtByAPairing(const EngineState& state, const std::string& relay) {
  return std::any_of(state.outgoing.begin(), state.outgoing.end(), [&](const auto& entry) {
    const auto& brought = entry.second.addedRelays;
    return brought && contains(*brought, relay);
  });
}

// The answer a host sends to a request: {"t":type,"p":proof}, or {"t":type}
// when the invite (and so its secret) is no longer known.
std::string answerOf(std::string_view type, const EngineState& state, const PairRequest& request,
                     const std::string& signerPub) {
  Json answer = Json::object({{"t", type}});
  if (auto invite = state.invites.find(request.invitePub); invite != state.invites.end()) {
    if (auto proof =
            envelope::answerProof(invite->second.secret, signerPub, request.requesterPub)) {
      answer["p"] = *proof;
    }
  }
  return compactJson(answer);
}

}  // namespace

Contact Engine::newContact(const std::string& myPriv, const std::string& myPub,
                           const std::string& theirPub, std::int64_t at) const {
  Contact c;
  c.id = myPub;
  c.myPriv = myPriv;
  c.myPub = myPub;
  c.theirPub = theirPub;
  c.ratchet = envelope::initRatchet(myPriv, myPub, theirPub);
  c.ttl = DEFAULT_TTL;
  c.pairedAt = at;
  return c;
}

// ---- The host's side -----------------------------------------------------------

Engine::CreatedInvite Engine::createInvite() {
  if (isFull()) throw std::runtime_error(std::string(CONTACTS_FULL));
  Invite invite = envelope::createInvite(state.relays, now());
  std::string code = envelope::encodeInvite(invite);
  state.invites.emplace(invite.pub, invite);
  rewatch();
  changed();
  return {std::move(invite), std::move(code)};
}

std::optional<std::string> Engine::setInviteLifetime(const std::string& invitePub,
                                                     std::int64_t lifetimeMs) {
  auto it = state.invites.find(invitePub);
  if (it == state.invites.end() || it->second.status != "pending") return std::nullopt;
  const auto& choices = envelope::INVITE_LIFETIMES_MS;
  if (std::find(choices.begin(), choices.end(), lifetimeMs) == choices.end()) return std::nullopt;
  Invite& invite = it->second;
  // The lifetime counts from creation, so a shorter one chosen late may lie in
  // the past already; the next sweep then expires the invite.
  std::int64_t created = invite.createdAt.value_or(invite.expiresAt - envelope::INVITE_LIFETIME_MS);
  invite.expiresAt = created + lifetimeMs;
  std::string code = envelope::encodeInvite(invite);
  changed();
  return code;
}

void Engine::cancelInvite(const std::string& invitePub) {
  auto it = state.invites.find(invitePub);
  if (it == state.invites.end() || it->second.status != "pending") return;
  it->second.status = "cancelled";
  it->second.priv.reset();
  rewatch();
  changed();
}

bool Engine::onInviteEvent(Invite& invite, const envelope::Unwrapped& opened) {
  if (invite.status != "pending" || !invite.priv) return false;
  auto message = parsePeerJson(opened.content);
  if (!message || pairingType(*message) != "pair") return false;
  const Json* s = member(*message, "s");
  if (!s || !s->is_string() || s->get<std::string>() != invite.secret) return false;
  if (now() > invite.expiresAt) return false;

  // Used: the key is no longer watched, so no second request can arrive on it.
  invite.status = "used";
  invite.priv.reset();
  PairRequest request;
  request.invitePub = invite.pub;
  request.requesterPub = opened.sender;
  request.safety = safetyOf(invite.pub, opened.sender);
  request.at = now();
  request.expiresAt = invite.expiresAt;
  Notice notice = Notice::pairRequest(request.invitePub, request.safety, request.expiresAt);
  state.requests.erase(request.invitePub);
  state.requests.emplace(request.invitePub, std::move(request));
  rewatch();
  notify(std::move(notice));
  return true;
}

async::Task<void> Engine::acceptRequest(std::string invitePub) {
  auto it = state.requests.find(invitePub);
  if (it == state.requests.end()) co_return;
  PairRequest request = it->second;
  state.requests.erase(invitePub);

  if (isFull()) {
    // Rejected on the wire; no notice now, nor at the request's expiry.
    auto rejecting = rejectRequest(invitePub, std::optional<PairRequest>(std::move(request)));
    co_await rejecting;
    co_return;
  }
  const std::int64_t t = now();
  if (t >= request.expiresAt) {
    notify(Notice::pairExpired(request.safety));
    changed();
    co_return;
  }

  envelope::KeyPair mine = envelope::newKeyPair();
  state.contacts.erase(mine.pub);
  state.contacts.emplace(mine.pub, newContact(mine.priv, mine.pub, request.requesterPub, t));
  rewatch();
  notify(Notice::paired(mine.pub));
  changed();

  envelope::Event accept =
      envelope::wrap(mine.priv, request.requesterPub, answerOf("accept", state, request, mine.pub),
                     t, plus(t, PAIR_TIMEOUT_MS));
  auto publishing = publish(std::move(accept));
  co_await publishing;
}

async::Task<void> Engine::rejectRequest(std::string invitePub, std::optional<PairRequest> request) {
  if (!request) {
    auto it = state.requests.find(invitePub);
    if (it == state.requests.end()) co_return;
    request = it->second;
  }
  state.requests.erase(invitePub);
  changed();

  // From a key made for this one message: the guest learns nothing of ours.
  envelope::KeyPair throwaway = envelope::newKeyPair();
  const std::int64_t t = now();
  envelope::Event reject = envelope::wrap(throwaway.priv, request->requesterPub,
                                          answerOf("reject", state, *request, throwaway.pub), t,
                                          plus(t, PAIR_TIMEOUT_MS));
  auto publishing = publish(std::move(reject));
  co_await publishing;
}

// ---- The guest's side ----------------------------------------------------------

async::Task<Engine::ScanResult> Engine::scan(std::string code) {
  const std::int64_t t = now();
  envelope::InviteDecodeResult decoded = envelope::decodeInvite(code, t);
  if (!decoded.ok || !decoded.invite) co_return ScanResult{false, {}, 0, decoded.reason};
  if (isFull()) co_return ScanResult{false, {}, 0, std::string(CONTACTS_FULL)};
  const envelope::InvitePayload& payload = *decoded.invite;
  // A 64-hex key that is not a point of the curve can't be written to: the
  // code is as useless as a broken one, and nothing is stored for it.
  if (!envelope::isPublicKey(payload.k)) {
    co_return ScanResult{false, {}, 0, std::string(envelope::INVITE_DAMAGED)};
  }
  if (state.invites.contains(payload.k)) co_return ScanResult{false, {}, 0, std::string(OWN_CODE)};

  envelope::KeyPair mine = envelope::newKeyPair();
  OutgoingPairing pairing;
  pairing.invitePub = payload.k;
  pairing.myPriv = mine.priv;
  pairing.myPub = mine.pub;
  pairing.safety = safetyOf(payload.k, mine.pub);
  pairing.createdAt = t;
  pairing.expiresAt = payload.expiresAt;
  if (payload.provesAnswers) pairing.secret = payload.s;
  std::vector<std::string> added = takeRelays(payload.r);
  if (!added.empty()) pairing.addedRelays = std::move(added);
  std::vector<std::string> safety = pairing.safety;
  state.outgoing.erase(mine.pub);
  state.outgoing.emplace(mine.pub, std::move(pairing));
  rewatch();
  notify(Notice::waitingAccept(safety, payload.expiresAt));
  changed();

  Json pair;
  pair["t"] = "pair";
  pair["s"] = payload.s;
  envelope::Event request =
      envelope::wrap(mine.priv, payload.k, compactJson(pair), t, payload.expiresAt);
  // A failed publication leaves the request in the outbox; the scan stands.
  auto publishing = publish(std::move(request));
  co_await publishing;
  co_return ScanResult{true, std::move(safety), payload.expiresAt, {}};
}

std::vector<std::string> Engine::takeRelays(const std::vector<std::string>& codeRelays) {
  // Plain ws:// reaches only this machine; a code may point there only where
  // the list already does (test and try-it setups).
  const bool local = std::any_of(state.relays.begin(), state.relays.end(), isLocalRelay);
  std::vector<std::string> brought;
  std::size_t taken = 0;
  for (const auto& relay : codeRelays) {
    if (relay.starts_with("ws://") && !local) continue;
    if (contains(brought, relay)) continue;
    if (contains(state.relays, relay)) {
      // Listed because another pairing in progress brought it: this one
      // brought it too, so it stays while either needs it.
      if (broughtByAPairing(state, relay)) brought.push_back(relay);
      continue;
    }
    if (taken == RELAYS_FROM_CODE || state.relays.size() >= RELAYS_MAX) continue;
    state.relays.push_back(relay);
    brought.push_back(relay);
    ++taken;
  }
  return brought;
}

void Engine::endPairing(const std::string& myPub, bool becameContact) {
  auto it = state.outgoing.find(myPub);
  if (it == state.outgoing.end()) return;
  const std::vector<std::string> brought =
      it->second.addedRelays.value_or(std::vector<std::string>{});
  state.outgoing.erase(myPub);
  if (becameContact) {
    // Kept for good now: no other pairing's end takes them away.
    for (auto& [pub, other] : state.outgoing) {
      if (!other.addedRelays) continue;
      std::erase_if(*other.addedRelays, [&](const std::string& r) { return contains(brought, r); });
      if (other.addedRelays->empty()) other.addedRelays.reset();
    }
    return;
  }
  for (const auto& relay : brought) {
    if (!broughtByAPairing(state, relay)) std::erase(state.relays, relay);
  }
}

bool Engine::onOutgoingEvent(OutgoingPairing& pairing, const envelope::Unwrapped& opened) {
  auto message = parsePeerJson(opened.content);
  if (!message) return false;
  const std::string type = pairingType(*message);
  if (type != "accept" && type != "reject") return false;
  // A code that announced the proof: only its host, who knows the secret,
  // can answer. Anything else addressed to this key (a relay sees it in the
  // subscription) is ignored and the pairing keeps waiting.
  if (pairing.secret) {
    const Json* p = member(*message, "p");
    if (!p || !p->is_string() ||
        !envelope::isAnswerProof(p->get_ref<const std::string&>(), *pairing.secret, opened.sender,
                                 pairing.myPub)) {
      return false;
    }
  }

  if (type == "accept") {
    std::int64_t expiry = pairing.expiresAt.value_or(plus(pairing.createdAt, PAIR_TIMEOUT_MS));
    // A late acceptance is ignored; the sweep expires the pairing.
    if (now() >= expiry) return false;
    // The pairing's key pair becomes the contact's, so it stays watched.
    const std::string myPriv = pairing.myPriv;
    const std::string myPub = pairing.myPub;
    Contact contact = newContact(myPriv, myPub, opened.sender, now());
    endPairing(myPub, true);  // `pairing` dangles from here on
    state.contacts.erase(myPub);
    state.contacts.emplace(myPub, std::move(contact));
    rewatch();
    notify(Notice::paired(myPub));
    return true;
  }
  if (type == "reject") {
    // Without the proof (a code of the written protocol), any well-formed
    // reject addressed to this pairing's key ends it.
    const std::string myPub = pairing.myPub;
    endPairing(myPub, false);  // `pairing` dangles from here on
    rewatch();
    notify(Notice::rejected());
    return true;
  }
  return false;
}

}  // namespace orvanel::engine

// The direct conversation between two contacts: the channel (ratchet inside a
// wrap), the inner messages "msg", "read", "del", "ttl" and "shot", the
// operations that send them and what the receiving engine does with each.
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/engine.h"
#include "engine/peer_json.h"
#include "engine/saturating_time.h"
#include "engine/text.h"
#include "envelope/utf16.h"
#include "envelope/wrap.h"

namespace orvanel::engine {

namespace {

// The handlers of the inner messages carried on a contact's channel, by `t`.
// Photos and alerts are handled in engine/images.cc, the group invitations,
// joins and keys in engine/groups.cc.
const std::vector<std::pair<std::string_view, Engine::InnerHandler>>& contactInnerHandlers() {
  static const std::vector<std::pair<std::string_view, Engine::InnerHandler>> table = {
      {"msg", &Engine::onDirectText},        {"read", &Engine::onDirectRead},
      {"del", &Engine::onDirectDelete},      {"ttl", &Engine::onDirectTtl},
      {"shot", &Engine::onDirectScreenshot}, {"img", &Engine::onImageChunk},
      {"alert", &Engine::onAlert},           {"ginv", &Engine::onGroupInvite},
      {"gjoin", &Engine::onGroupJoin},       {"gkey", &Engine::onGroupKey},
  };
  return table;
}

// A message id as sent by a peer: only texts are ids.
const std::string* idOf(const Json& inner) {
  const Json* id = member(inner, "id");
  return id && id->is_string() ? id->get_ptr<const std::string*>() : nullptr;
}

Message* findMessage(Contact& contact, std::string_view id) {
  auto it = std::find_if(contact.messages.begin(), contact.messages.end(),
                         [&](const Message& m) { return m.id == id; });
  return it == contact.messages.end() ? nullptr : &*it;
}

// The contact's ratchet in its current form: a state stored in the first form
// is upgraded into `upgraded`; a current one is used as it is, not copied
// (with its skipped keys it is the largest part of a contact).
const envelope::RatchetState& currentRatchet(const Contact& contact,
                                             std::optional<envelope::RatchetState>& upgraded) {
  if (envelope::isV2(contact.ratchet)) return contact.ratchet;
  return upgraded.emplace(
      envelope::upgrade(contact.ratchet, contact.myPriv, contact.myPub, contact.theirPub));
}

Json innerOf(std::string_view type) {
  Json inner = Json::object();
  inner["t"] = type;
  return inner;
}

}  // namespace

// ---- The channel ---------------------------------------------------------------

async::Task<bool> Engine::sendInner(std::string contactId, Json inner, std::string forMessage) {
  auto it = state.contacts.find(contactId);
  if (it == state.contacts.end()) co_return false;
  Contact& contact = it->second;
  const std::int64_t t = now();
  envelope::Event event;
  try {
    std::optional<envelope::RatchetState> upgraded;
    envelope::Encrypted sealed =
        envelope::ratchetEncrypt(currentRatchet(contact, upgraded), compactJson(inner));
    contact.ratchet = std::move(sealed.state);
    event = envelope::wrap(contact.myPriv, contact.theirPub, compactJson(sealed.sealed), t,
                           plus(t, RELAY_EXPIRY_MS));
  } catch (const std::exception&) {
    // Keys in the stored contact that are not keys, or a text the ratchet
    // cannot carry: nothing leaves.
    co_return false;
  }
  // The advanced ratchet state goes to the store before the event leaves.
  save();
  auto alive = lifetime();
  const std::string eventId = event.id;
  auto publishing = publish(std::move(event));
  bool ok = co_await publishing;
  if (!ok && alive && !forMessage.empty()) {
    waitingMessages_[eventId] = MessageRef{std::move(contactId), std::move(forMessage)};
  }
  co_return ok;
}

bool Engine::onContactEvent(Contact& contact, const envelope::Unwrapped& opened) {
  if (opened.sender != contact.theirPub) return false;
  auto sealed = parsePeerJsonTree(opened.content);
  if (!sealed) return false;
  try {
    std::optional<envelope::RatchetState> upgraded;
    envelope::Decrypted plain =
        envelope::ratchetDecrypt(currentRatchet(contact, upgraded), *sealed);
    contact.ratchet = std::move(plain.state);
    auto inner = parsePeerJson(plain.plaintext);
    if (!inner || !inner->is_object()) return false;
    const Json* type = member(*inner, "t");
    if (!type || !type->is_string()) return false;
    const auto& name = type->get_ref<const std::string&>();
    for (const auto& [t, handler] : contactInnerHandlers()) {
      if (t == name) return (this->*handler)(contact, *inner);
    }
    return false;
  } catch (const envelope::RatchetError&) {
    // Replays, keys out of reach and payloads that do not open are dropped;
    // the state from before the message stays.
    return false;
  }
}

// ---- Receiving ------------------------------------------------------------------

bool Engine::onDirectText(Contact& contact, const Json& inner) {
  const std::string* id = idOf(inner);
  if (!id) return false;
  if (contact.tombstones.contains(*id) || findMessage(contact, *id)) return true;

  makeRoomForUnread(contact.messages);
  Message m;
  m.id = *id;
  m.side = "theirs";
  // Senders of this protocol always send a text and a time; a missing text is
  // stored empty and a missing time as the time of receipt (a time of 0 would
  // let the unread rule remove the message at once).
  const Json* text = member(inner, "text");
  m.text = envelope::utf16Cut(text && !text->is_null() ? jsString(text) : std::string(), MAX_TEXT);
  m.ttl = numberAsMs(member(inner, "ttl"), 0);
  m.sentAt = numberAsMs(member(inner, "at"), now());
  m.order = nextOrder();
  m.status = "received";
  contact.messages.push_back(std::move(m));
  notify(Notice::message(contact.id));
  return true;
}

void Engine::makeRoomForUnread(std::vector<Message>& messages) const {
  // No counting while the conversation holds fewer messages than the bound.
  if (messages.size() < deps_.unreadHeld) return;
  auto isUnreadHeld = [](const Message& m) { return m.side == "theirs" && !m.image && !m.readAt; };
  auto count = std::count_if(messages.begin(), messages.end(), isUnreadHeld);
  // Messages are kept in the order they arrived: the first ones are the oldest.
  for (auto it = messages.begin();
       it != messages.end() && count >= static_cast<std::ptrdiff_t>(deps_.unreadHeld);) {
    if (isUnreadHeld(*it)) {
      it = messages.erase(it);
      --count;
    } else {
      ++it;
    }
  }
}

bool Engine::onDirectRead(Contact& contact, const Json& inner) {
  const std::string* id = idOf(inner);
  Message* m = id ? findMessage(contact, *id) : nullptr;
  if (!m || m->side != "mine" || m->readAt) return true;
  const std::int64_t t = now();
  const std::int64_t eff = numberAsMs(member(inner, "eff"), 0);
  m->status = "read";
  m->readAt = t;
  m->eff = eff;
  m->expiresAt = eff != 0 ? std::optional<std::int64_t>(t + eff) : std::nullopt;
  return true;
}

bool Engine::onDirectDelete(Contact& contact, const Json& inner) {
  const std::string* id = idOf(inner);
  if (!id) return false;
  if (contact.partials) contact.partials->erase(*id);
  auto before = contact.messages.size();
  std::erase_if(contact.messages, [&](const Message& m) { return m.id == *id; });
  // The message may still be on its way: keep it from being stored later.
  if (contact.messages.size() == before) keepTombstone(contact.tombstones, *id);
  return true;
}

void Engine::keepTombstone(OrderedMap<std::int64_t>& tombstones, const std::string& id) const {
  tombstones.erase(id);
  while (tombstones.size() >= MAX_TOMBSTONES) tombstones.erase(tombstones.begin());
  tombstones.emplace(id, now());
}

bool Engine::onDirectTtl(Contact& contact, const Json& inner) {
  notify(Notice::ttlChanged(contact.id, numberAsMs(member(inner, "ttl"), 0)));
  return true;
}

bool Engine::onDirectScreenshot(Contact& contact, const Json&) {
  notify(Notice::screenshot(contact.id));
  return true;
}

// ---- Operations -----------------------------------------------------------------

async::Task<std::optional<Message>> Engine::send(std::string contactId, std::string text,
                                                 SendOptions options) {
  auto it = state.contacts.find(contactId);
  if (it == state.contacts.end()) co_return std::nullopt;
  std::string body = envelope::utf16Cut(trimWhiteSpace(text), MAX_TEXT);
  if (body.empty()) co_return std::nullopt;

  Message m;
  m.id = newId();
  m.side = "mine";
  m.text = body;
  m.ttl = it->second.ttl;
  m.sentAt = now();
  m.order = nextOrder();
  m.status = "sending";
  if (options.keepCopy) it->second.messages.push_back(m);
  changed();

  Json inner = innerOf("msg");
  inner["id"] = m.id;
  inner["text"] = m.text;
  inner["ttl"] = m.ttl;
  inner["at"] = m.sentAt;
  auto alive = lifetime();
  auto sending = sendInner(contactId, std::move(inner), m.id);
  const bool ok = co_await sending;
  if (!alive) co_return m;

  // The contact or the message may have gone meanwhile, or a receipt may
  // already have made it "read".
  if (auto again = state.contacts.find(contactId); again != state.contacts.end()) {
    if (Message* stored = findMessage(again->second, m.id)) {
      if (ok && stored->status == "sending") stored->status = "sent";
      m = *stored;
    }
  }
  changed();
  co_return m;
}

async::Task<void> Engine::markRead(std::string contactId, std::string messageId) {
  auto it = state.contacts.find(contactId);
  if (it == state.contacts.end()) co_return;
  Contact& contact = it->second;
  Message* m = findMessage(contact, messageId);
  if (!m || m->side != "theirs" || m->readAt) co_return;

  const std::int64_t eff = m->alert ? 0 : effectiveTtl(m->ttl, contact.ttl);
  const std::int64_t t = now();
  m->readAt = t;
  m->eff = eff;
  m->expiresAt = eff != 0 ? std::optional<std::int64_t>(plus(t, eff)) : std::nullopt;
  changed();

  Json inner = innerOf("read");
  inner["id"] = messageId;
  inner["eff"] = eff;
  auto sending = sendInner(contactId, std::move(inner));
  co_await sending;
}

async::Task<void> Engine::deleteNow(std::string contactId, std::string messageId) {
  auto it = state.contacts.find(contactId);
  if (it == state.contacts.end()) co_return;
  auto& messages = it->second.messages;
  auto before = messages.size();
  std::erase_if(messages, [&](const Message& m) { return m.id == messageId; });
  if (messages.size() == before) co_return;
  changed();

  Json inner = innerOf("del");
  inner["id"] = messageId;
  auto sending = sendInner(contactId, std::move(inner));
  co_await sending;
}

async::Task<void> Engine::setTtl(std::string contactId, std::int64_t ttl) {
  auto it = state.contacts.find(contactId);
  if (it == state.contacts.end() || !isTtlChoice(ttl) || it->second.ttl == ttl) co_return;
  it->second.ttl = ttl;
  changed();

  Json inner = innerOf("ttl");
  inner["ttl"] = ttl;
  auto sending = sendInner(contactId, std::move(inner));
  co_await sending;
}

async::Task<void> Engine::reportScreenshot(std::string contactId) {
  if (!state.contacts.contains(contactId)) co_return;
  auto sending = sendInner(contactId, innerOf("shot"));
  co_await sending;
}

void Engine::removeContact(const std::string& contactId) {
  if (!state.contacts.contains(contactId)) return;
  state.contacts.erase(contactId);
  forgetSealer(contactId);
  rewatch();
  changed();
}

}  // namespace orvanel::engine

// Groups: the creator hands each invited contact the group key over the direct
// channel ("ginv", answered by "gjoin"); group events are wrapped from the
// member's own key to the shared group key and carry the roster, messages,
// deletions, leaving and the end of the group. When a member leaves, the
// creator makes a new group key and hands it to the remaining members ("gkey").
#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "engine/peer_json.h"
#include "engine/saturating_time.h"
#include "engine/text.h"
#include "envelope/utf16.h"
#include "envelope/wrap.h"

namespace orvanel::engine {

namespace {

// Returns a pointer into `state.groups`, or nullptr when there is no group map or no group with
// this id. Coroutines below look the group up again after every `co_await`, because the group can
// be erased while they wait.
Group* findGroup(EngineState& state, const std::string& id) {
  if (!state.groups) return nullptr;
  auto it = state.groups->find(id);
  return it == state.groups->end() ? nullptr : &it->second;
}

// Exactly 48 lowercase hex digits: a group id.
bool isGroupId(const Json* value) {
  // Checks that the id is a string of exactly 48 characters. Uppercase hex digits fail the check,
  // so "AB…" is not accepted as a group id.
  if (!value || !value->is_string()) return false;
  const auto& s = value->get_ref<const std::string&>();
  return s.size() == 48 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The first `limit` valid keys of a received list, without repeats (a key
// named twice is one member). Nothing when the value is not a list.
std::vector<std::string> validKeys(const Json* list, std::size_t limit) {
  // Skipped items and repeats do not count toward `limit`. Example: with limit 2, the list [42,
  // k1, k1, k2, k3] gives [k1, k2].
  std::vector<std::string> keys;
  if (!list || !list->is_array()) return keys;
  for (const auto& item : *list) {
    if (keys.size() >= limit) break;
    if (!isHexKey(item)) continue;
    const auto& key = item.get_ref<const std::string&>();
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return keys;
}

bool contains(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

Json keysJson(const std::vector<std::string>& keys) {
  Json list = Json::array();
  for (const auto& k : keys) list.push_back(k);
  return list;
}

// Builds a message object whose only field so far is its type "t"; callers add the rest.
Json innerOf(std::string_view type) {
  Json inner = Json::object();
  inner["t"] = type;
  return inner;
}

// The group id a direct-channel group message names, when it is one.
const std::string* groupIdOf(const Json& inner) {
  // The returned pointer points into `inner`, so it is valid only as long as `inner` lives.
  const Json* id = member(inner, "id");
  return id && id->is_string() ? id->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------------

std::vector<Group> Engine::groupList() const {
  // Copies every group and puts the newest `createdAt` first. Ties keep the order the map gave
  // them.
  std::vector<Group> out;
  if (state.groups) {
    for (const auto& [id, group] : *state.groups) out.push_back(group);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Group& a, const Group& b) { return a.createdAt > b.createdAt; });
  return out;
}

bool Engine::groupCreatorContact(const Group& group, const Contact& contact) {
  // Only a group joined through an invitation has `via` set. On the creator's own device this is
  // false for every contact.
  return group.via && *group.via == contact.id;
}

// ---- Creating and joining ------------------------------------------------------------------

async::Task<std::optional<std::string>> Engine::createGroup(std::vector<std::string> contactIds) {
  // Keeps only known contacts and names each of them once, in the order given.
  std::vector<std::string> invitees;
  for (const auto& id : contactIds) {
    if (state.contacts.contains(id) && !contains(invitees, id)) invitees.push_back(id);
  }
  // The creator takes one member slot, so at most MAX_GROUP_MEMBERS - 1 contacts can be invited.
  if (invitees.empty() || invitees.size() > MAX_GROUP_MEMBERS - 1) co_return std::nullopt;
  if (state.groups && state.groups->size() >= MAX_GROUPS) co_return std::nullopt;

  // Two fresh pairs are made: the group key that all members share, and a key of this device's own
  // that serves only in this group.
  const KeyPair groupKey = envelope::newKeyPair();
  const KeyPair me = envelope::newKeyPair();
  Group g;
  g.id = newId() + newId();
  g.gpriv = groupKey.priv;
  g.gpub = groupKey.pub;
  g.me = me;
  g.creator = me.pub;
  g.members = {me.pub};
  // Maps each invited contact id to the member key it answers with. The value stays empty until
  // its "gjoin" arrives, and onGroupJoin accepts only an empty entry.
  g.invited.emplace();
  for (const auto& id : invitees) g.invited->emplace(id, std::string());
  g.ttl = DEFAULT_TTL;
  g.createdAt = now();
  const std::string groupId = g.id;
  if (!state.groups) state.groups.emplace();
  state.groups->emplace(groupId, std::move(g));
  rewatch();
  changed();

  // If the engine goes away during an await, `alive` turns false and the loop stops without
  // touching state again.
  auto alive = lifetime();
  for (const auto& contactId : invitees) {
    // The group as it is now: a join handled meanwhile lengthens the list.
    Group* current = findGroup(state, groupId);
    // The group was left or ended while an invitation was being sent, so the remaining contacts
    // are not invited.
    if (!current) break;
    Json details = Json::object();
    details["id"] = current->id;
    // The invitation carries the group's private key. Every member needs it to open events
    // addressed to `gpub`.
    details["gpriv"] = current->gpriv;
    details["creator"] = current->creator;
    details["members"] = keysJson(current->members);
    details["ttl"] = current->ttl;
    Json inner = innerOf("ginv");
    inner["g"] = std::move(details);
    auto sending = sendInner(contactId, std::move(inner));
    co_await sending;
    // The group id is returned even when some contacts were never invited.
    if (!alive) co_return groupId;
  }
  co_return groupId;
}

bool Engine::onGroupInvite(Contact& contact, const Json& inner) {
  const Json* g = member(inner, "g");
  if (!g || !g->is_object()) return false;
  const Json* id = member(*g, "id");
  const Json* gpriv = member(*g, "gpriv");
  const Json* creator = member(*g, "creator");
  if (!isGroupId(id) || !gpriv || !isHexKey(*gpriv) || !creator || !isHexKey(*creator)) {
    return false;
  }
  // The public key is derived from the private key, never taken from the sender, so the pair
  // always matches.
  auto gpub = publicKeyOf(gpriv->get_ref<const std::string&>());
  if (!gpub) return false;  // 64 hex digits that are no private key
  const std::string groupId = id->get<std::string>();
  // A repeated invitation is accepted (true) but makes no new group and sends no second "gjoin".
  if (findGroup(state, groupId)) return true;
  // Beyond the limit the invitation is dropped without an answer.
  if (state.groups && state.groups->size() >= MAX_GROUPS) return true;

  // A fresh per-group key of its own, which this member announces in "gjoin".
  const KeyPair me = envelope::newKeyPair();
  Group group;
  group.id = groupId;
  group.gpriv = gpriv->get<std::string>();
  group.gpub = *gpub;
  group.me = me;
  group.creator = creator->get<std::string>();
  // At most MAX_GROUP_MEMBERS - 1 keys are taken, so that with this member's own key added the
  // roster stays within MAX_GROUP_MEMBERS.
  group.members = validKeys(member(*g, "members"), MAX_GROUP_MEMBERS - 1);
  group.members.push_back(me.pub);
  // A missing ttl or a ttl of 0 falls back to DEFAULT_TTL, so an invitation cannot set a group ttl
  // of 0.
  const std::int64_t ttl = numberAsMs(member(*g, "ttl"), 0);
  group.ttl = ttl == 0 ? DEFAULT_TTL : ttl;
  group.createdAt = now();
  // Records which contact sent the invitation. groupCreatorContact uses it so that only that
  // contact's "gkey" is accepted.
  group.via = contact.id;
  if (!state.groups) state.groups.emplace();
  state.groups->emplace(groupId, std::move(group));

  rewatch();
  notify(Notice::groupAdded(groupId));
  Json join = innerOf("gjoin");
  join["id"] = groupId;
  join["pub"] = me.pub;
  // The answer is sent in the background because this handler does not wait. The group is already
  // stored whether or not the send succeeds.
  async::detach(sendInner(contact.id, std::move(join)));
  return true;
}

// Only the creator's device has `invited`, so a "gjoin" reaching any other device is refused.
bool Engine::onGroupJoin(Contact& contact, const Json& inner) {
  const std::string* groupId = groupIdOf(inner);
  Group* group = groupId ? findGroup(state, *groupId) : nullptr;
  if (!group || !group->invited) return false;
  auto entry = group->invited->find(contact.id);
  // The contact must have been invited and must not have joined yet; a second "gjoin" is refused.
  if (entry == group->invited->end() || !entry->second.empty()) return false;
  const Json* pub = member(inner, "pub");
  if (!pub || !isHexKey(*pub)) return false;
  const std::string key = pub->get<std::string>();
  // A key already in the group would make two members one.
  if (contains(group->members, key)) return false;
  // When the group is full the message counts as handled, but the entry stays empty and no member
  // is added.
  if (group->members.size() >= MAX_GROUP_MEMBERS) return true;

  // Recording the key lets rekeyGroup map a leaving member's key back to its contact.
  entry->second = key;
  group->members.push_back(key);
  Json roster = innerOf("groster");
  roster["members"] = keysJson(group->members);
  // The new roster goes out on the group channel. Members accept "groster" only from the creator's
  // key.
  async::detach(publishGroup(group->id, std::move(roster)));
  return true;
}

// Only the contact this device was invited through may hand over a new group key.
bool Engine::onGroupKey(Contact& contact, const Json& inner) {
  const std::string* groupId = groupIdOf(inner);
  Group* group = groupId ? findGroup(state, *groupId) : nullptr;
  if (!group || !groupCreatorContact(*group, contact)) return false;
  const Json* gpriv = member(inner, "gpriv");
  if (!gpriv || !isHexKey(*gpriv)) return false;
  auto gpub = publicKeyOf(gpriv->get_ref<const std::string&>());
  if (!gpub) return false;
  const Json* list = member(inner, "members");
  if (!list || !list->is_array()) return false;
  // A roster that leaves this member out is refused, and the old key is kept.
  auto members = validKeys(list, MAX_GROUP_MEMBERS);
  if (!contains(members, group->me.pub)) return false;

  group->gpriv = gpriv->get<std::string>();
  group->gpub = *gpub;
  group->members = std::move(members);
  // The group public key has changed, so rewatch is called here.
  rewatch();
  return true;
}

// ---- The group channel ----------------------------------------------------------------

async::Task<bool> Engine::publishGroup(std::string groupId, Json inner) {
  // Wraps the event from this member's per-group private key to the group public key, so any
  // holder of `gpriv` can open it. The event expires RELAY_EXPIRY_MS after `t`.
  Group* group = findGroup(state, groupId);
  if (!group) co_return false;
  const std::int64_t t = now();
  envelope::Event event;
  try {
    event = envelope::wrap(group->me.priv, group->gpub, compactJson(inner), t,
                           plus(t, RELAY_EXPIRY_MS));
  } catch (const std::exception&) {
    // Stored keys that are not keys: nothing leaves.
    co_return false;
  }
  // State is saved before the publish is awaited.
  save();
  auto publishing = publish(std::move(event));
  const bool ok = co_await publishing;
  co_return ok;
}

bool Engine::onGroupEvent(Group& group, const envelope::Unwrapped& opened) {
  auto inner = parsePeerJson(opened.content);
  if (!inner || !inner->is_object()) return false;
  const std::string& sender = opened.sender;
  // Events signed with this member's own group key are ignored.
  if (sender == group.me.pub) return false;
  const Json* type = member(*inner, "t");
  if (!type || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();

  // The roster is checked before membership: it must come from the creator's key and must still
  // name this member.
  if (t == "groster") {
    const Json* list = member(*inner, "members");
    if (sender != group.creator || !list || !list->is_array()) return false;
    auto members = validKeys(list, MAX_GROUP_MEMBERS);
    if (!contains(members, group.me.pub)) return false;
    group.members = std::move(members);
    return true;
  }

  // Every other type needs a sender on the current roster. After a "gleave" that sender's later
  // events are refused.
  if (!contains(group.members, sender)) return false;

  if (t == "gmsg") {
    const Json* idValue = member(*inner, "id");
    // Null, objects and arrays are refused. A number or boolean id is turned into text by
    // jsString.
    if (!idValue || idValue->is_null() || idValue->is_structured()) return false;
    const std::string id = jsString(idValue);
    // A deletion that arrived before its message left a tombstone, so the message is dropped but
    // still counts as handled.
    if (group.tombstones.contains(id)) return true;
    if (std::any_of(group.messages.begin(), group.messages.end(),
                    [&](const Message& m) { return m.id == id; })) {
      return true;
    }
    const Json* text = member(*inner, "text");
    Message m;
    m.id = id;
    m.from = sender;
    m.side = "theirs";
    m.text =
        envelope::utf16Cut(text && !text->is_null() ? jsString(text) : std::string(), MAX_TEXT);
    // A missing sent time becomes the time of receipt.
    m.ttl = numberAsMs(member(*inner, "ttl"), 0);
    m.sentAt = numberAsMs(member(*inner, "at"), 0);
    if (m.sentAt == 0) m.sentAt = now();
    m.order = nextOrder();
    m.status = "received";
    // Room is made in the list before the new unread message is added.
    makeRoomForUnread(group.messages);
    group.messages.push_back(std::move(m));
    notify(Notice::groupMessage(group.id));
    return true;
  }

  if (t == "gdel") {
    const Json* idValue = member(*inner, "id");
    if (!idValue || !idValue->is_string()) return false;
    const auto& id = idValue->get_ref<const std::string&>();
    // If nothing matched, the id is kept as a tombstone so that a "gmsg" arriving later with this
    // id is dropped.
    auto before = group.messages.size();
    // A member deletes only its own messages.
    std::erase_if(group.messages, [&](const Message& m) { return m.id == id && m.from == sender; });
    if (group.messages.size() == before) keepTombstone(group.tombstones, id);
    return true;
  }

  if (t == "gleave") {
    // Only the creator's device makes a new key, so that the one who left cannot read what
    // follows.
    std::erase(group.members, sender);
    if (group.me.pub == group.creator) {
      async::detach(rekeyGroup(group.id, sender));
    }
    return true;
  }

  if (t == "gend") {
    // Only the creator can end the group. Once ended, sendGroup refuses to send.
    if (sender != group.creator) return false;
    group.ended = true;
    rewatch();
    return true;
  }

  // Unknown types are refused.
  return false;
}

// The new key replaces the old one locally before any member has it.
async::Task<void> Engine::rekeyGroup(std::string groupId, std::string leaver) {
  Group* group = findGroup(state, groupId);
  if (!group) co_return;
  const KeyPair key = envelope::newKeyPair();
  group->gpriv = key.priv;
  group->gpub = key.pub;
  std::erase(group->members, leaver);

  std::vector<std::string> joined;
  // The leaver's invitation entry is dropped, so the new key never goes to that contact.
  if (group->invited) {
    std::vector<std::string> gone;
    for (const auto& [contactId, memberKey] : *group->invited) {
      if (memberKey == leaver) gone.push_back(contactId);
    }
    for (const auto& contactId : gone) group->invited->erase(contactId);
    for (const auto& [contactId, memberKey] : *group->invited) joined.push_back(contactId);
  }

  auto alive = lifetime();
  for (const auto& contactId : joined) {
    // Looked up afresh each time: the group may have changed or gone meanwhile.
    group = findGroup(state, groupId);
    if (!group) co_return;
    if (!group->invited) break;
    auto entry = group->invited->find(contactId);
    // Contacts that never joined, whose key is still empty, are skipped, as are contacts removed
    // meanwhile.
    if (entry == group->invited->end() || entry->second.empty()) continue;
    if (!state.contacts.contains(contactId)) continue;
    Json inner = innerOf("gkey");
    inner["id"] = groupId;
    inner["gpriv"] = group->gpriv;
    inner["members"] = keysJson(group->members);
    auto sending = sendInner(contactId, std::move(inner));
    co_await sending;
    if (!alive) co_return;
  }
  // This is reached only when the loop ran to its end or stopped because `invited` was gone.
  rewatch();
  changed();
}

// ---- Operations --------------------------------------------------------------------------

async::Task<std::optional<Message>> Engine::sendGroup(std::string groupId, std::string text,
                                                      SendOptions options) {
  Group* group = findGroup(state, groupId);
  // Whitespace is trimmed and the text is cut to MAX_TEXT UTF-16 units. Whitespace-only text
  // becomes empty and nothing is sent.
  std::string body = envelope::utf16Cut(trimWhiteSpace(text), MAX_TEXT);
  if (!group || group->ended.value_or(false) || body.empty()) co_return std::nullopt;

  const std::int64_t t = now();
  Message m;
  m.id = newId();
  m.from = group->me.pub;
  m.side = "mine";
  m.text = std::move(body);
  m.ttl = group->ttl;
  m.sentAt = t;
  m.order = nextOrder();
  m.status = "sent";
  m.readAt = t;
  // An own message counts as read when sent. With a ttl of 60000 sent at t=1000, it expires at
  // 61000; a ttl of 0 sets no expiry.
  m.eff = group->ttl;
  if (group->ttl != 0) m.expiresAt = plus(t, group->ttl);
  // Without `keepCopy` the message is still published and returned, but nothing is stored.
  if (options.keepCopy) group->messages.push_back(m);
  changed();

  Json inner = innerOf("gmsg");
  inner["id"] = m.id;
  inner["text"] = m.text;
  inner["ttl"] = m.ttl;
  inner["at"] = t;
  auto publishing = publishGroup(groupId, std::move(inner));
  co_await publishing;
  // The message is returned whatever the publish result was.
  co_return m;
}

// Only a received message that is still unread is marked. Its timer starts now, e.g. ttl 5000 read
// at 2000 expires at 7000.
void Engine::markGroupRead(const std::string& groupId, const std::string& messageId) {
  Group* group = findGroup(state, groupId);
  if (!group) return;
  auto it = std::find_if(group->messages.begin(), group->messages.end(),
                         [&](const Message& m) { return m.id == messageId && m.side == "theirs"; });
  if (it == group->messages.end() || it->readAt) return;
  const std::int64_t t = now();
  it->readAt = t;
  it->status = "read";
  it->eff = it->ttl;
  it->expiresAt = it->ttl != 0 ? std::optional<std::int64_t>(plus(t, it->ttl)) : std::nullopt;
  changed();
}

// The local copy is always removed. Only an own message in a group that has not ended is also
// deleted on the other devices through "gdel".
async::Task<void> Engine::deleteGroupNow(std::string groupId, std::string messageId) {
  Group* group = findGroup(state, groupId);
  if (!group) co_return;
  auto it = std::find_if(group->messages.begin(), group->messages.end(),
                         [&](const Message& m) { return m.id == messageId; });
  if (it == group->messages.end()) co_return;
  const bool mine = it->side == "mine";
  group->messages.erase(it);
  const bool ended = group->ended.value_or(false);
  changed();
  if (!mine || ended) co_return;
  Json inner = innerOf("gdel");
  inner["id"] = messageId;
  auto publishing = publishGroup(groupId, std::move(inner));
  co_await publishing;
}

// Changes only the ttl of later sends; the members are not told.
void Engine::setGroupTtl(const std::string& groupId, std::int64_t ttl) {
  Group* group = findGroup(state, groupId);
  if (!group) return;
  group->ttl = ttl;
  changed();
}

// The creator ends the group for everyone; any other member only announces that it leaves. Nothing
// is published for an ended group.
async::Task<void> Engine::leaveGroup(std::string groupId) {
  Group* group = findGroup(state, groupId);
  if (!group) co_return;
  if (!group->ended.value_or(false)) {
    auto alive = lifetime();
    auto publishing =
        publishGroup(groupId, innerOf(group->me.pub == group->creator ? "gend" : "gleave"));
    co_await publishing;
    if (!alive) co_return;
  }
  // The group may already be gone after the await, so it is erased only if it is still there.
  if (!state.groups || !state.groups->contains(groupId)) co_return;
  state.groups->erase(groupId);
  rewatch();
  changed();
}

}  // namespace orvanel::engine

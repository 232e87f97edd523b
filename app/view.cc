/*
 * Builds the page's JSON view from the engine state, the relay clock and the notice queue.
 * buildView writes the relays, then contacts, groups, invites, pairing requests, outgoing
 * pairings, unread counts and notices, each through a small converter into an insertion-ordered
 * object. Messages carry a photo URL made by photoUrl instead of image data, and an invite's code
 * and link appear only while it is pending. Aliases and avatars come from a Names cache that lives
 * for one buildView call.
 */
#include "app/view.h"

#include <map>
#include <utility>

#include "app/photos.h"
#include "engine/state_json.h"
#include "envelope/invite.h"
#include "envelope/safety.h"

namespace orvanel::app {

namespace {

using engine::jsonNumber;

// Aliases and avatars of the keys met in one view, computed once each.
class Names {
 public:
  // Computes aliasFor only on a miss; the returned reference stays valid for the whole view
  // because std::map never moves its elements.
  const std::string& alias(const std::string& key) {
    auto it = aliases_.find(key);
    if (it == aliases_.end()) it = aliases_.emplace(key, envelope::aliasFor(key)).first;
    return it->second;
  }
  const Json& avatar(const std::string& key) {
    auto it = avatars_.find(key);
    if (it == avatars_.end())
      it = avatars_.emplace(key, avatarJson(envelope::avatarFor(key))).first;
    return it->second;
  }

 private:
  // Each row of cells becomes an array of booleans, giving a nested array next to the hue.
  static Json avatarJson(const envelope::Avatar& a) {
    Json cells = Json::array();
    for (const auto& row : a.cells) {
      Json r = Json::array();
      for (bool c : row) r.push_back(c);
      cells.push_back(std::move(r));
    }
    Json o = Json::object();
    o["hue"] = a.hue;
    o["cells"] = std::move(cells);
    return o;
  }
  std::map<std::string, std::string, std::less<>> aliases_;
  std::map<std::string, Json, std::less<>> avatars_;
};

// An absent value becomes JSON null rather than a missing key.
Json optionalNumber(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json stringList(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

Json alertJson(const engine::AlertInfo& alert) {
  Json o = Json::object();
  o["level"] = alert.level;
  if (alert.loc) {
    Json loc = Json::object();
    loc["lat"] = jsonNumber(alert.loc->lat);
    loc["lon"] = jsonNumber(alert.loc->lon);
    // A missing accuracy is sent as null.
    loc["acc"] = alert.loc->acc ? jsonNumber(*alert.loc->acc) : Json(nullptr);
    loc["at"] = alert.loc->at;
    o["loc"] = std::move(loc);
  } else {
    o["loc"] = nullptr;
  }
  o["shared"] = alert.shared;
  return o;
}

// One message; group messages also carry the sender's alias and whether this
// device sent it.
Json messageJson(const engine::Message& m, const std::string& ownerId, const std::string* myPub,
                 Names& names) {
  Json o = Json::object();
  o["id"] = m.id;
  o["side"] = m.side;
  o["text"] = m.text;
  o["ttl"] = m.ttl;
  o["sentAt"] = m.sentAt;
  o["order"] = m.order;
  o["status"] = m.status;
  o["readAt"] = optionalNumber(m.readAt);
  o["eff"] = optionalNumber(m.eff);
  o["expiresAt"] = optionalNumber(m.expiresAt);
  if (m.image) {
    Json image = Json::object();
    image["url"] = photoUrl(ownerId, m.id);
    image["w"] = jsonNumber(m.image->w);
    image["h"] = jsonNumber(m.image->h);
    o["image"] = std::move(image);
  }
  // Unlike readAt and the other optional times, these keys appear only when set.
  if (m.queued) o["queued"] = *m.queued;
  if (m.alert) o["alert"] = alertJson(*m.alert);
  if (m.progress) o["progress"] = jsonNumber(*m.progress);
  // myPub is given only for group messages; a message without a sender gets the alias of an empty
  // key.
  if (myPub) {
    const std::string from = m.from.value_or("");
    o["fromAlias"] = names.alias(from);
    // An empty sender never counts as this device.
    o["fromMe"] = !from.empty() && from == *myPub;
  }
  return o;
}

Json contactJson(const engine::Contact& c, Names& names) {
  Json o = Json::object();
  o["id"] = c.id;
  o["alias"] = names.alias(c.theirPub);
  o["avatar"] = names.avatar(c.theirPub);
  o["myAlias"] = names.alias(c.myPub);
  o["ttl"] = c.ttl;
  o["pairedAt"] = c.pairedAt;
  Json messages = Json::array();
  // No myPub here, so contact messages carry no sender fields.
  for (const auto& m : c.messages) messages.push_back(messageJson(m, c.id, nullptr, names));
  o["messages"] = std::move(messages);
  return o;
}

// The group's picture key: its id padded with "0" to 64 characters, or its
// first 64.
std::string groupAvatarKey(const std::string& id) {
  // Example: "abc" becomes "abc" followed by 61 zeros; a 70-character id keeps its first 64.
  std::string key = id.substr(0, 64);
  key.resize(64, '0');
  return key;
}

Json groupJson(const engine::Group& g, Names& names) {
  Json o = Json::object();
  o["id"] = g.id;
  // Two groups whose ids agree in their first 64 characters therefore get the same picture.
  o["avatar"] = names.avatar(groupAvatarKey(g.id));
  Json members = Json::array();
  for (const auto& pub : g.members) {
    Json m = Json::object();
    m["alias"] = names.alias(pub);
    m["avatar"] = names.avatar(pub);
    // me marks the entry that is this device's own key.
    m["me"] = pub == g.me.pub;
    members.push_back(std::move(m));
  }
  o["members"] = std::move(members);
  o["myAlias"] = names.alias(g.me.pub);
  // True when this device's key in the group is the creator's.
  o["creator"] = g.creator == g.me.pub;
  o["ended"] = g.ended.value_or(false);
  o["ttl"] = g.ttl;
  o["createdAt"] = g.createdAt;
  Json messages = Json::array();
  for (const auto& m : g.messages) messages.push_back(messageJson(m, g.id, &g.me.pub, names));
  o["messages"] = std::move(messages);
  return o;
}

Json inviteJson(const envelope::Invite& i) {
  Json o = Json::object();
  o["pub"] = i.pub;
  o["status"] = i.status;
  // Without a stored start, the start is taken as the expiry minus the invite lifetime.
  o["createdAt"] = i.createdAt ? *i.createdAt : i.expiresAt - envelope::INVITE_LIFETIME_MS;
  o["expiresAt"] = i.expiresAt;
  // The code carries the invite's secret; the user shows it on purpose, and
  // only while the invite can still be used.
  if (i.status == "pending") {
    std::string code = envelope::encodeInvite(i);
    o["code"] = code;
    o["link"] = envelope::inviteLink(code);
  }
  return o;
}

Json countsJson(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  Json o = Json::object();
  // Keys appear in the vector's order, which ordered_json keeps.
  for (const auto& [id, n] : counts) o[id] = n;
  return o;
}

}  // namespace

UnreadCounts unreadCounts(const engine::EngineState& state) {
  UnreadCounts counts;
  auto unread = [](const std::vector<engine::Message>& messages) {
    std::int64_t n = 0;
    for (const auto& m : messages) {
      // A received message counts until it gets a readAt.
      if (m.side == "theirs" && !m.readAt) ++n;
    }
    return n;
  };
  for (const auto& [id, contact] : state.contacts) {
    if (auto n = unread(contact.messages); n > 0) {
      counts.byContact.emplace_back(id, n);
      counts.total += n;
    }
  }
  if (state.groups) {
    for (const auto& [id, group] : *state.groups) {
      // An ended group is skipped whole: its unread messages count neither in byGroup nor in
      // total.
      if (group.ended.value_or(false)) continue;
      if (auto n = unread(group.messages); n > 0) {
        counts.byGroup.emplace_back(id, n);
        counts.total += n;
      }
    }
  }
  return counts;
}

std::string photoUrl(std::string_view ownerId, std::string_view messageId) {
  std::string url(kPageOrigin);
  url += kMediaPath;
  url += ownerId;
  url += '/';
  url += messageId;
  return url;
}

Json noticeJson(const NumberedNotice& n) {
  Json o = Json::object();
  // seq goes in first and leads the object; the notice's members follow in toJson's order.
  o["seq"] = n.seq;
  Json fields = engine::toJson(n.notice);
  for (auto& [key, value] : fields.items()) o[key] = value;
  return o;
}

Json buildView(const engine::EngineState& state, const ViewClock& clock,
               const std::vector<NumberedNotice>& notices, std::int64_t noticeSeq) {
  // One Names cache per view, shared by contacts and groups, so a key that appears in both is
  // worked out once.
  Names names;
  Json v = Json::object();
  v["now"] = clock.now;
  Json relays = Json::object();
  relays["connected"] = clock.connected;
  relays["total"] = clock.total;
  Json rows = Json::array();
  for (const auto& r : clock.relayStates) {
    Json row = Json::object();
    row["url"] = r.url;
    row["state"] = transport::kindName(r.kind);
    // A reason is sent only for a failed relay.
    if (r.kind == transport::RelayState::Kind::Failed) row["reason"] = r.reason;
    rows.push_back(std::move(row));
  }
  relays["list"] = std::move(rows);
  v["relays"] = std::move(relays);
  // full turns true once the contact count reaches MAX_CONTACTS.
  v["full"] = state.contacts.size() >= engine::MAX_CONTACTS;

  Json contacts = Json::array();
  for (const auto& [id, c] : state.contacts) contacts.push_back(contactJson(c, names));
  v["contacts"] = std::move(contacts);

  Json groups = Json::array();
  if (state.groups) {
    for (const auto& [id, g] : *state.groups) groups.push_back(groupJson(g, names));
  }
  v["groups"] = std::move(groups);

  Json invites = Json::array();
  for (const auto& [pub, i] : state.invites) invites.push_back(inviteJson(i));
  v["invites"] = std::move(invites);

  Json requests = Json::array();
  for (const auto& [pub, r] : state.requests) {
    Json o = Json::object();
    o["invitePub"] = r.invitePub;
    o["safety"] = stringList(r.safety);
    o["at"] = r.at;
    o["expiresAt"] = r.expiresAt;
    requests.push_back(std::move(o));
  }
  v["requests"] = std::move(requests);

  Json outgoing = Json::array();
  for (const auto& [pub, p] : state.outgoing) {
    Json o = Json::object();
    o["safety"] = stringList(p.safety);
    o["createdAt"] = p.createdAt;
    // An outgoing pairing without a stored expiry is taken to expire PAIR_TIMEOUT_MS after it was
    // created.
    o["expiresAt"] = p.expiresAt ? *p.expiresAt : p.createdAt + engine::PAIR_TIMEOUT_MS;
    outgoing.push_back(std::move(o));
  }
  v["outgoing"] = std::move(outgoing);

  auto counts = unreadCounts(state);
  Json unread = Json::object();
  unread["byContact"] = countsJson(counts.byContact);
  unread["byGroup"] = countsJson(counts.byGroup);
  unread["total"] = counts.total;
  v["unread"] = std::move(unread);

  Json list = Json::array();
  for (const auto& n : notices) list.push_back(noticeJson(n));
  Json queue = Json::object();
  queue["list"] = std::move(list);
  // The seq goes out even when every notice has been acknowledged and the list is empty.
  queue["seq"] = noticeSeq;
  v["notices"] = std::move(queue);
  return v;
}

}  // namespace orvanel::app

#include "engine/state_json.h"

#include <cmath>
#include <initializer_list>
#include <limits>

#include "engine/text.h"

namespace orvanel::engine {

namespace {

// Thrown inside the readers for a value of the wrong shape; caught at the
// entry points, which answer nullopt.
struct BadShape {};

[[noreturn]] void bad() { throw BadShape{}; }

const Json& need(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) bad();
  return *m;
}

// Present and not null; absent and null both mean "no value" for the members
// that the document leaves out when empty.
const Json* optionalMember(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m && !m->is_null() ? m : nullptr;
}

void needObject(const Json& j) {
  if (!j.is_object()) bad();
}

std::string readString(const Json& v) {
  if (!v.is_string()) bad();
  return v.get<std::string>();
}

std::int64_t readInteger(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) bad();
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      // Not written by this program; read without undefined conversions.
      double d = v.get<double>();
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) bad();
      return static_cast<std::int64_t>(std::ceil(d));
    }
    default:
      bad();
  }
}

std::optional<std::int64_t> readNullableInteger(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return readInteger(v);
}

double readDouble(const Json& v) {
  if (!v.is_number()) bad();
  return v.get<double>();
}

bool readBool(const Json& v) {
  if (!v.is_boolean()) bad();
  return v.get<bool>();
}

Json writeNullable(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The members of obj that are not among known, in their order; null when none.
Json unknownOf(const Json& obj, std::initializer_list<std::string_view> known) {
  Json out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool isKnown = false;
    for (auto k : known) {
      if (it.key() == k) {
        isKnown = true;
        break;
      }
    }
    if (!isKnown) out[it.key()] = it.value();
  }
  return out;
}

void appendUnknown(Json& obj, const Json& unknown) {
  if (!unknown.is_object()) return;
  for (auto it = unknown.begin(); it != unknown.end(); ++it) {
    if (!obj.contains(it.key())) obj[it.key()] = it.value();
  }
}

template <typename T>
T readRecord(const Json& j);

// The reader and writer of each kind of value that lists and maps hold:
// records through their mapping, numbers and texts as they are.
template <typename T>
T readValue(const Json& j) {
  return readRecord<T>(j);
}
template <>
std::string readValue<std::string>(const Json& j) {
  return readString(j);
}
template <>
std::int64_t readValue<std::int64_t>(const Json& j) {
  return readInteger(j);
}

template <typename T>
Json writeValue(const T& v) {
  return toJson(v);
}
Json writeValue(const std::string& v) { return v; }
Json writeValue(std::int64_t v) { return v; }

template <typename T>
OrderedMap<T> readMap(const Json& j) {
  needObject(j);
  OrderedMap<T> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.emplace(it.key(), readValue<T>(it.value()));
  return out;
}

template <typename T>
Json writeMap(const OrderedMap<T>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = writeValue(v);
  return out;
}

template <typename T>
std::vector<T> readList(const Json& j) {
  if (!j.is_array()) bad();
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) out.push_back(readValue<T>(e));
  return out;
}

template <typename T>
Json writeList(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& e : v) out.push_back(writeValue(e));
  return out;
}

KeyPair readKeyPair(const Json& j) {
  needObject(j);
  return KeyPair{readString(need(j, "priv")), readString(need(j, "pub"))};
}

Json writeKeyPair(const KeyPair& k) {
  Json out = Json::object();
  out["priv"] = k.priv;
  out["pub"] = k.pub;
  return out;
}

template <>
Invite readRecord<Invite>(const Json& j) {
  needObject(j);
  Invite i;
  i.pub = readString(need(j, "pub"));
  const Json& priv = need(j, "priv");
  if (!priv.is_null()) i.priv = readString(priv);
  i.secret = readString(need(j, "secret"));
  i.relays = readList<std::string>(need(j, "relays"));
  i.expiresAt = readInteger(need(j, "expiresAt"));
  if (const Json* c = optionalMember(j, "createdAt")) i.createdAt = readInteger(*c);
  i.status = readString(need(j, "status"));
  return i;
}

template <>
OutgoingPairing readRecord<OutgoingPairing>(const Json& j) {
  needObject(j);
  OutgoingPairing p;
  p.invitePub = readString(need(j, "invitePub"));
  p.myPriv = readString(need(j, "myPriv"));
  p.myPub = readString(need(j, "myPub"));
  p.safety = readList<std::string>(need(j, "safety"));
  p.createdAt = readInteger(need(j, "createdAt"));
  if (const Json* e = optionalMember(j, "expiresAt")) p.expiresAt = readInteger(*e);
  if (const Json* s = optionalMember(j, "secret")) p.secret = readString(*s);
  if (const Json* r = optionalMember(j, "addedRelays")) p.addedRelays = readList<std::string>(*r);
  p.unknown = unknownOf(j, {"invitePub", "myPriv", "myPub", "safety", "createdAt", "expiresAt",
                            "secret", "addedRelays"});
  return p;
}

template <>
PairRequest readRecord<PairRequest>(const Json& j) {
  needObject(j);
  PairRequest r;
  r.invitePub = readString(need(j, "invitePub"));
  r.requesterPub = readString(need(j, "requesterPub"));
  r.safety = readList<std::string>(need(j, "safety"));
  r.at = readInteger(need(j, "at"));
  r.expiresAt = readInteger(need(j, "expiresAt"));
  r.unknown = unknownOf(j, {"invitePub", "requesterPub", "safety", "at", "expiresAt"});
  return r;
}

template <>
ImageInfo readRecord<ImageInfo>(const Json& j) {
  needObject(j);
  ImageInfo i;
  i.data = readString(need(j, "data"));
  i.w = readDouble(need(j, "w"));
  i.h = readDouble(need(j, "h"));
  i.unknown = unknownOf(j, {"data", "w", "h"});
  return i;
}

template <>
Location readRecord<Location>(const Json& j) {
  needObject(j);
  Location l;
  l.lat = readDouble(need(j, "lat"));
  l.lon = readDouble(need(j, "lon"));
  const Json& acc = need(j, "acc");
  if (!acc.is_null()) l.acc = readDouble(acc);
  l.at = readInteger(need(j, "at"));
  l.unknown = unknownOf(j, {"lat", "lon", "acc", "at"});
  return l;
}

template <>
AlertInfo readRecord<AlertInfo>(const Json& j) {
  needObject(j);
  AlertInfo a;
  a.level = readString(need(j, "level"));
  const Json& loc = need(j, "loc");
  if (!loc.is_null()) a.loc = readRecord<Location>(loc);
  a.shared = readBool(need(j, "shared"));
  a.unknown = unknownOf(j, {"level", "loc", "shared"});
  return a;
}

template <>
Message readRecord<Message>(const Json& j) {
  needObject(j);
  Message m;
  m.id = readString(need(j, "id"));
  if (const Json* f = optionalMember(j, "from")) m.from = readString(*f);
  m.side = readString(need(j, "side"));
  m.text = readString(need(j, "text"));
  m.ttl = readInteger(need(j, "ttl"));
  m.sentAt = readInteger(need(j, "sentAt"));
  m.order = readInteger(need(j, "order"));
  m.status = readString(need(j, "status"));
  m.readAt = readNullableInteger(need(j, "readAt"));
  m.eff = readNullableInteger(need(j, "eff"));
  m.expiresAt = readNullableInteger(need(j, "expiresAt"));
  if (const Json* i = optionalMember(j, "image")) m.image = readRecord<ImageInfo>(*i);
  if (const Json* q = optionalMember(j, "queued")) m.queued = readBool(*q);
  if (const Json* a = optionalMember(j, "alert")) m.alert = readRecord<AlertInfo>(*a);
  if (const Json* p = optionalMember(j, "progress")) m.progress = readDouble(*p);
  m.unknown = unknownOf(j, {"id", "from", "side", "text", "ttl", "sentAt", "order", "status",
                            "readAt", "eff", "expiresAt", "image", "queued", "alert", "progress"});
  return m;
}

template <>
PartialImage readRecord<PartialImage>(const Json& j) {
  needObject(j);
  PartialImage p;
  p.n = readInteger(need(j, "n"));
  const Json& parts = need(j, "parts");
  if (!parts.is_array()) bad();
  for (const auto& part : parts) {
    if (part.is_null()) {
      p.parts.emplace_back(std::nullopt);
    } else {
      p.parts.emplace_back(readString(part));
    }
  }
  p.w = readDouble(need(j, "w"));
  p.h = readDouble(need(j, "h"));
  p.ttl = readInteger(need(j, "ttl"));
  p.at = readInteger(need(j, "at"));
  p.first = readInteger(need(j, "first"));
  p.unknown = unknownOf(j, {"n", "parts", "w", "h", "ttl", "at", "first"});
  return p;
}

template <>
Contact readRecord<Contact>(const Json& j) {
  needObject(j);
  Contact c;
  c.id = readString(need(j, "id"));
  c.myPriv = readString(need(j, "myPriv"));
  c.myPub = readString(need(j, "myPub"));
  c.theirPub = readString(need(j, "theirPub"));
  auto ratchet = envelope::ratchetFromJson(need(j, "ratchet"));
  if (!ratchet) bad();
  c.ratchet = std::move(*ratchet);
  c.ttl = readInteger(need(j, "ttl"));
  c.messages = readList<Message>(need(j, "messages"));
  c.tombstones = readMap<std::int64_t>(need(j, "tombstones"));
  c.pairedAt = readInteger(need(j, "pairedAt"));
  if (const Json* p = optionalMember(j, "partials")) c.partials = readMap<PartialImage>(*p);
  c.unknown = unknownOf(j, {"id", "myPriv", "myPub", "theirPub", "ratchet", "ttl", "messages",
                            "tombstones", "pairedAt", "partials"});
  return c;
}

template <>
Group readRecord<Group>(const Json& j) {
  needObject(j);
  Group g;
  g.id = readString(need(j, "id"));
  g.gpriv = readString(need(j, "gpriv"));
  g.gpub = readString(need(j, "gpub"));
  g.me = readKeyPair(need(j, "me"));
  g.creator = readString(need(j, "creator"));
  g.members = readList<std::string>(need(j, "members"));
  if (const Json* inv = optionalMember(j, "invited")) g.invited = readMap<std::string>(*inv);
  g.ttl = readInteger(need(j, "ttl"));
  g.messages = readList<Message>(need(j, "messages"));
  g.tombstones = readMap<std::int64_t>(need(j, "tombstones"));
  g.createdAt = readInteger(need(j, "createdAt"));
  if (const Json* v = optionalMember(j, "via")) g.via = readString(*v);
  if (const Json* e = optionalMember(j, "ended")) g.ended = readBool(*e);
  g.unknown = unknownOf(j, {"id", "gpriv", "gpub", "me", "creator", "members", "invited", "ttl",
                            "messages", "tombstones", "createdAt", "via", "ended"});
  return g;
}

template <>
OutboxEntry readRecord<OutboxEntry>(const Json& j) {
  needObject(j);
  OutboxEntry e;
  const Json& event = need(j, "event");
  if (!event.is_object()) bad();
  auto parsed = envelope::eventFromJson(nlohmann::json(event));
  if (!parsed) bad();
  e.event = std::move(*parsed);
  e.until = readInteger(need(j, "until"));
  e.unknown = unknownOf(j, {"event", "until"});
  return e;
}

template <>
EngineState readRecord<EngineState>(const Json& j) {
  needObject(j);
  EngineState s;
  s.v = readInteger(need(j, "v"));
  s.relays = readList<std::string>(need(j, "relays"));
  s.invites = readMap<Invite>(need(j, "invites"));
  s.outgoing = readMap<OutgoingPairing>(need(j, "outgoing"));
  s.requests = readMap<PairRequest>(need(j, "requests"));
  s.contacts = readMap<Contact>(need(j, "contacts"));
  s.outbox = readList<OutboxEntry>(need(j, "outbox"));
  s.seen = readList<std::string>(need(j, "seen"));
  s.lastSync = readInteger(need(j, "lastSync"));
  s.seq = readInteger(need(j, "seq"));
  if (const Json* g = optionalMember(j, "groups")) s.groups = readMap<Group>(*g);
  s.unknown = unknownOf(j, {"v", "relays", "invites", "outgoing", "requests", "contacts", "outbox",
                            "seen", "lastSync", "seq", "groups"});
  return s;
}

}  // namespace

Json jsonNumber(double x) {
  if (!std::isfinite(x)) return Json(0);
  if (std::trunc(x) == x && std::fabs(x) <= static_cast<double>(MAX_SAFE_INTEGER)) {
    return Json(static_cast<std::int64_t>(x));
  }
  return Json(x);
}

Json toJson(const Invite& i) {
  Json o = Json::object();
  o["pub"] = i.pub;
  o["priv"] = i.priv ? Json(*i.priv) : Json(nullptr);
  o["secret"] = i.secret;
  o["relays"] = writeList(i.relays);
  o["expiresAt"] = i.expiresAt;
  if (i.createdAt) o["createdAt"] = *i.createdAt;
  o["status"] = i.status;
  return o;
}

Json toJson(const OutgoingPairing& p) {
  Json o = Json::object();
  o["invitePub"] = p.invitePub;
  o["myPriv"] = p.myPriv;
  o["myPub"] = p.myPub;
  o["safety"] = writeList(p.safety);
  o["createdAt"] = p.createdAt;
  if (p.expiresAt) o["expiresAt"] = *p.expiresAt;
  if (p.secret) o["secret"] = *p.secret;
  if (p.addedRelays) o["addedRelays"] = writeList(*p.addedRelays);
  appendUnknown(o, p.unknown);
  return o;
}

Json toJson(const PairRequest& r) {
  Json o = Json::object();
  o["invitePub"] = r.invitePub;
  o["requesterPub"] = r.requesterPub;
  o["safety"] = writeList(r.safety);
  o["at"] = r.at;
  o["expiresAt"] = r.expiresAt;
  appendUnknown(o, r.unknown);
  return o;
}

Json toJson(const ImageInfo& i) {
  Json o = Json::object();
  o["data"] = i.data;
  o["w"] = jsonNumber(i.w);
  o["h"] = jsonNumber(i.h);
  appendUnknown(o, i.unknown);
  return o;
}

Json toJson(const Location& l) {
  Json o = Json::object();
  o["lat"] = jsonNumber(l.lat);
  o["lon"] = jsonNumber(l.lon);
  o["acc"] = l.acc ? jsonNumber(*l.acc) : Json(nullptr);
  o["at"] = l.at;
  appendUnknown(o, l.unknown);
  return o;
}

Json toJson(const AlertInfo& a) {
  Json o = Json::object();
  o["level"] = a.level;
  o["loc"] = a.loc ? toJson(*a.loc) : Json(nullptr);
  o["shared"] = a.shared;
  appendUnknown(o, a.unknown);
  return o;
}

Json toJson(const Message& m) {
  // A received image is made with `queued` and `order` last; every other
  // message has `order` after `sentAt`. Only received images carry `queued`.
  const bool orderLast = m.queued.has_value();
  Json o = Json::object();
  o["id"] = m.id;
  if (m.from) o["from"] = *m.from;
  o["side"] = m.side;
  o["text"] = m.text;
  o["ttl"] = m.ttl;
  o["sentAt"] = m.sentAt;
  if (!orderLast) o["order"] = m.order;
  o["status"] = m.status;
  o["readAt"] = writeNullable(m.readAt);
  o["eff"] = writeNullable(m.eff);
  o["expiresAt"] = writeNullable(m.expiresAt);
  if (m.image) o["image"] = toJson(*m.image);
  if (m.queued) o["queued"] = *m.queued;
  if (orderLast) o["order"] = m.order;
  if (m.alert) o["alert"] = toJson(*m.alert);
  if (m.progress) o["progress"] = jsonNumber(*m.progress);
  appendUnknown(o, m.unknown);
  return o;
}

Json toJson(const PartialImage& p) {
  Json o = Json::object();
  o["n"] = p.n;
  Json parts = Json::array();
  for (const auto& part : p.parts) parts.push_back(part ? Json(*part) : Json(nullptr));
  o["parts"] = std::move(parts);
  o["w"] = jsonNumber(p.w);
  o["h"] = jsonNumber(p.h);
  o["ttl"] = p.ttl;
  o["at"] = p.at;
  o["first"] = p.first;
  appendUnknown(o, p.unknown);
  return o;
}

Json toJson(const Contact& c) {
  Json o = Json::object();
  o["id"] = c.id;
  o["myPriv"] = c.myPriv;
  o["myPub"] = c.myPub;
  o["theirPub"] = c.theirPub;
  o["ratchet"] = envelope::ratchetToJson(c.ratchet);
  o["ttl"] = c.ttl;
  o["messages"] = writeList(c.messages);
  o["tombstones"] = writeMap(c.tombstones);
  o["pairedAt"] = c.pairedAt;
  if (c.partials) o["partials"] = writeMap(*c.partials);
  appendUnknown(o, c.unknown);
  return o;
}

Json toJson(const Group& g) {
  // The creator's device writes `invited` after `members`; an invitee's device
  // writes `via` after `createdAt`. `ended` is added when the group ends.
  Json o = Json::object();
  o["id"] = g.id;
  o["gpriv"] = g.gpriv;
  o["gpub"] = g.gpub;
  o["me"] = writeKeyPair(g.me);
  o["creator"] = g.creator;
  o["members"] = writeList(g.members);
  if (g.invited) o["invited"] = writeMap(*g.invited);
  o["ttl"] = g.ttl;
  o["messages"] = writeList(g.messages);
  o["tombstones"] = writeMap(g.tombstones);
  o["createdAt"] = g.createdAt;
  if (g.via) o["via"] = *g.via;
  if (g.ended) o["ended"] = *g.ended;
  appendUnknown(o, g.unknown);
  return o;
}

Json toJson(const OutboxEntry& e) {
  Json o = Json::object();
  o["event"] = envelope::eventToJson(e.event);
  o["until"] = e.until;
  appendUnknown(o, e.unknown);
  return o;
}

Json toJson(const EngineState& s) {
  Json o = Json::object();
  o["v"] = s.v;
  o["relays"] = writeList(s.relays);
  o["invites"] = writeMap(s.invites);
  o["outgoing"] = writeMap(s.outgoing);
  o["requests"] = writeMap(s.requests);
  o["contacts"] = writeMap(s.contacts);
  o["outbox"] = writeList(s.outbox);
  o["seen"] = writeList(s.seen);
  o["lastSync"] = s.lastSync;
  o["seq"] = s.seq;
  if (s.groups) o["groups"] = writeMap(*s.groups);
  appendUnknown(o, s.unknown);
  return o;
}

template <typename T>
std::optional<T> fromJson(const Json& j) {
  try {
    return readRecord<T>(j);
  } catch (const BadShape&) {
    return std::nullopt;
  } catch (const std::exception&) {
    // A library reader refusing a value (a ratchet or an event of the wrong shape).
    return std::nullopt;
  }
}

template std::optional<EngineState> fromJson<EngineState>(const Json&);
template std::optional<Invite> fromJson<Invite>(const Json&);
template std::optional<OutgoingPairing> fromJson<OutgoingPairing>(const Json&);
template std::optional<PairRequest> fromJson<PairRequest>(const Json&);
template std::optional<Contact> fromJson<Contact>(const Json&);
template std::optional<Message> fromJson<Message>(const Json&);
template std::optional<ImageInfo> fromJson<ImageInfo>(const Json&);
template std::optional<AlertInfo> fromJson<AlertInfo>(const Json&);
template std::optional<Location> fromJson<Location>(const Json&);
template std::optional<PartialImage> fromJson<PartialImage>(const Json&);
template std::optional<Group> fromJson<Group>(const Json&);
template std::optional<OutboxEntry> fromJson<OutboxEntry>(const Json&);

std::string stateToText(const EngineState& s) {
  // Texts in the state are valid UTF-8 (they arrive through JSON or are cut by
  // utf16Cut); replacing instead of throwing keeps a save from ever failing.
  return toJson(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<EngineState> stateFromText(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return fromJson<EngineState>(j);
}

}  // namespace orvanel::engine

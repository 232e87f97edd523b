/*
 * Maps the engine's state records to and from JSON through one generic codec. Codec<T>
 * specializations handle texts, integers, numbers, booleans, optionals, lists, maps, the ratchet
 * and events; every other T is a record, read and written member by member from its Table<T>, a
 * tuple of Field entries in write order. Reading throws BadShape at the first mismatch, and
 * fromJson turns that, or any std::exception, into nullopt, so a value is mapped whole or refused.
 * Members a table does not name are gathered into the record's unknown object on read and appended
 * after the known members on write, for the records whose table points at one.
 */
#include "engine/state_json.h"

#include <cmath>
#include <limits>
#include <tuple>

#include "engine/text.h"

namespace orvanel::engine {

namespace {

// Thrown inside the readers for a value of the wrong shape; caught at the
// entry points, which answer nullopt.
struct BadShape {};

// Every shape check ends here; the throw unwinds out of any depth of nested Codec reads up to
// fromJson, so a half-read record is never handed back from there.
[[noreturn]] void bad() { throw BadShape{}; }

// Fails for an absent key, and also when obj is not an object, since member answers null then; a
// member present as null is returned and left to the codec, which refuses it unless the type is
// optional.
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

// Adds the kept members after the known ones, skipping any key already written so a known member
// wins over an unknown one with the same name; a null unknown, meaning nothing was kept, adds
// nothing.
void appendUnknown(Json& obj, const Json& unknown) {
  if (!unknown.is_object()) return;
  for (auto it = unknown.begin(); it != unknown.end(); ++it) {
    if (!obj.contains(it.key())) obj[it.key()] = it.value();
  }
}

// ---- Values ------------------------------------------------------------------
//
// Codec<T> reads and writes one kind of value: texts, integers, numbers,
// booleans, lists, maps, a list element that may be null, the ratchet and the
// event (through their own mappings), and every record through its table.

template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string read(const Json& j) {
    if (!j.is_string()) bad();
    return j.get<std::string>();
  }
  static Json write(const std::string& v) { return v; }
};

template <>
struct Codec<std::int64_t> {
  // Accepts both signed and unsigned integer storage; an unsigned value above the int64 maximum is
  // refused rather than wrapped.
  static std::int64_t read(const Json& j) {
    switch (j.type()) {
      case Json::value_t::number_integer:
        return j.get<std::int64_t>();
      case Json::value_t::number_unsigned: {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) bad();
        return static_cast<std::int64_t>(u);
      }
      case Json::value_t::number_float: {
        // Not written by this program; read without undefined conversions.
        double d = j.get<double>();
        // The bound stays below the int64 maximum (about 9.22e18) so the cast is defined;
        // fractions round up, so 2.5 reads as 3 and -2.5 as -2.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) bad();
        return static_cast<std::int64_t>(std::ceil(d));
      }
      default:
        bad();
    }
  }
  static Json write(std::int64_t v) { return v; }
};

template <>
struct Codec<double> {
  // Any numeric storage is accepted, so an integer such as 640 reads as 640.0.
  static double read(const Json& j) {
    if (!j.is_number()) bad();
    return j.get<double>();
  }
  // Goes through jsonNumber, so integral values are written as JSON integers.
  static Json write(double v) { return jsonNumber(v); }
};

template <>
struct Codec<bool> {
  static bool read(const Json& j) {
    if (!j.is_boolean()) bad();
    return j.get<bool>();
  }
  static Json write(bool v) { return v; }
};

// Null stands for "no value".
template <typename T>
struct Codec<std::optional<T>> {
  // Serves required optional members, written as null when empty, and list elements that may be
  // null; Omitted members are unwrapped in writeField before they reach a codec.
  static std::optional<T> read(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return Codec<T>::read(j);
  }
  static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
};

template <typename T>
struct Codec<std::vector<T>> {
  // Elements are read in order, and one bad element refuses the whole list.
  static std::vector<T> read(const Json& j) {
    if (!j.is_array()) bad();
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& e : j) out.push_back(Codec<T>::read(e));
    return out;
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Codec<T>::write(e));
    return out;
  }
};

template <typename T>
struct Codec<OrderedMap<T>> {
  // Keys keep the document's order; each value goes through its own codec.
  static OrderedMap<T> read(const Json& j) {
    needObject(j);
    OrderedMap<T> out;
    for (auto it = j.begin(); it != j.end(); ++it)
      out.emplace(it.key(), Codec<T>::read(it.value()));
    return out;
  }
  static Json write(const OrderedMap<T>& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m) out[k] = Codec<T>::write(v);
    return out;
  }
};

template <>
struct Codec<RatchetState> {
  // The ratchet reader reports failure by an empty result, turned here into the common BadShape.
  static RatchetState read(const Json& j) {
    auto ratchet = envelope::ratchetFromJson(j);
    if (!ratchet) bad();
    return std::move(*ratchet);
  }
  static Json write(const RatchetState& r) { return envelope::ratchetToJson(r); }
};

template <>
struct Codec<envelope::Event> {
  static envelope::Event read(const Json& j) {
    if (!j.is_object()) bad();
    // The event reader takes a plain nlohmann::json built from the value, after the object check
    // here.
    auto parsed = envelope::eventFromJson(nlohmann::json(j));
    if (!parsed) bad();
    return std::move(*parsed);
  }
  static Json write(const envelope::Event& e) { return envelope::eventToJson(e); }
};

// ---- Records -------------------------------------------------------------------
//
// Each record has one table of its members in the order they are written. A
// member is read from the document wherever it stands, and the names in the
// table are the known ones: every other member goes to the record's `unknown`
// (a record without one, an invite or a key pair, drops them).

enum class Presence {
  Required,  // always there; an std::optional member is written as null when empty
  Omitted,   // std::optional; left out when empty, and null reads as absent
};

// One table entry: the document name, a pointer to the record member, and how absence is handled.
// Two entries may share a name and member, as Message's order does, with read cleared on the
// second.
template <typename R, typename M>
struct Field {
  std::string_view name;
  M R::*member;
  Presence presence = Presence::Required;
  // A member whose place depends on the record has two entries, each written
  // only when this answers true; it is read at the first one.
  bool (*writtenHere)(const R&) = nullptr;
  // False makes the entry write-only; readField skips it, so a member listed twice is decoded
  // once.
  bool read = true;
};

template <typename R, typename M>
constexpr Field<R, M> required(std::string_view name, M R::*member) {
  return {name, member, Presence::Required};
}

// Both helpers deduce R and M from the member pointer; omitted only accepts std::optional members.
template <typename R, typename M>
constexpr Field<R, std::optional<M>> omitted(std::string_view name, std::optional<M> R::*member) {
  return {name, member, Presence::Omitted};
}

template <typename R>
struct Table;

// No unknown pointer, so KeepsUnknown is false and extra members of a key pair are discarded on
// read.
template <>
struct Table<KeyPair> {
  static constexpr auto fields =
      std::tuple{required("priv", &KeyPair::priv), required("pub", &KeyPair::pub)};
};

template <>
struct Table<Invite> {
  static constexpr auto fields = std::tuple{required("pub", &Invite::pub),
                                            required("priv", &Invite::priv),
                                            required("secret", &Invite::secret),
                                            required("relays", &Invite::relays),
                                            required("expiresAt", &Invite::expiresAt),
                                            omitted("createdAt", &Invite::createdAt),
                                            required("status", &Invite::status)};
};

template <>
struct Table<OutgoingPairing> {
  static constexpr auto fields = std::tuple{required("invitePub", &OutgoingPairing::invitePub),
                                            required("myPriv", &OutgoingPairing::myPriv),
                                            required("myPub", &OutgoingPairing::myPub),
                                            required("safety", &OutgoingPairing::safety),
                                            required("createdAt", &OutgoingPairing::createdAt),
                                            omitted("expiresAt", &OutgoingPairing::expiresAt),
                                            omitted("secret", &OutgoingPairing::secret),
                                            omitted("addedRelays", &OutgoingPairing::addedRelays)};
  // Points at the Json member that holds unrecognised members; KeepsUnknown detects this static.
  static constexpr auto unknown = &OutgoingPairing::unknown;
};

template <>
struct Table<PairRequest> {
  static constexpr auto fields =
      std::tuple{required("invitePub", &PairRequest::invitePub),
                 required("requesterPub", &PairRequest::requesterPub),
                 required("safety", &PairRequest::safety), required("at", &PairRequest::at),
                 required("expiresAt", &PairRequest::expiresAt)};
  static constexpr auto unknown = &PairRequest::unknown;
};

template <>
struct Table<ImageInfo> {
  static constexpr auto fields =
      std::tuple{required("data", &ImageInfo::data), required("w", &ImageInfo::w),
                 required("h", &ImageInfo::h)};
  static constexpr auto unknown = &ImageInfo::unknown;
};

template <>
struct Table<Location> {
  static constexpr auto fields =
      std::tuple{required("lat", &Location::lat), required("lon", &Location::lon),
                 required("acc", &Location::acc), required("at", &Location::at)};
  static constexpr auto unknown = &Location::unknown;
};

template <>
struct Table<AlertInfo> {
  static constexpr auto fields =
      std::tuple{required("level", &AlertInfo::level), required("loc", &AlertInfo::loc),
                 required("shared", &AlertInfo::shared)};
  static constexpr auto unknown = &AlertInfo::unknown;
};

// A received image is made with `queued` and `order` last; every other
// message has `order` after `sentAt`. Only received images carry `queued`.
constexpr bool orderAfterSentAt(const Message& m) { return !m.queued.has_value(); }
// Exactly one of these two answers true for any message, so order is written once, either after
// sentAt or after queued.
constexpr bool orderLast(const Message& m) { return m.queued.has_value(); }

template <>
struct Table<Message> {
  // order is listed twice: the first entry reads it and writes it for messages without queued, the
  // second, with read false, only writes it for received images. Reading finds it by name wherever
  // it stands.
  static constexpr auto fields = std::tuple{
      required("id", &Message::id),
      omitted("from", &Message::from),
      required("side", &Message::side),
      required("text", &Message::text),
      required("ttl", &Message::ttl),
      required("sentAt", &Message::sentAt),
      Field<Message, std::int64_t>{"order", &Message::order, Presence::Required, orderAfterSentAt},
      required("status", &Message::status),
      required("readAt", &Message::readAt),
      required("eff", &Message::eff),
      required("expiresAt", &Message::expiresAt),
      omitted("image", &Message::image),
      omitted("queued", &Message::queued),
      Field<Message, std::int64_t>{"order", &Message::order, Presence::Required, orderLast, false},
      omitted("alert", &Message::alert),
      omitted("progress", &Message::progress)};
  static constexpr auto unknown = &Message::unknown;
};

template <>
struct Table<PartialImage> {
  static constexpr auto fields =
      std::tuple{required("n", &PartialImage::n),        required("parts", &PartialImage::parts),
                 required("w", &PartialImage::w),        required("h", &PartialImage::h),
                 required("ttl", &PartialImage::ttl),    required("at", &PartialImage::at),
                 required("first", &PartialImage::first)};
  static constexpr auto unknown = &PartialImage::unknown;
};

template <>
struct Table<Contact> {
  // ratchet and messages go through their own codecs, so one bad message or ratchet refuses the
  // contact and, through it, the whole state.
  static constexpr auto fields = std::tuple{required("id", &Contact::id),
                                            required("myPriv", &Contact::myPriv),
                                            required("myPub", &Contact::myPub),
                                            required("theirPub", &Contact::theirPub),
                                            required("ratchet", &Contact::ratchet),
                                            required("ttl", &Contact::ttl),
                                            required("messages", &Contact::messages),
                                            required("tombstones", &Contact::tombstones),
                                            required("pairedAt", &Contact::pairedAt),
                                            omitted("partials", &Contact::partials)};
  static constexpr auto unknown = &Contact::unknown;
};

// The creator's device writes `invited` after `members`; an invitee's device
// writes `via` after `createdAt`. `ended` is added when the group ends.
template <>
struct Table<Group> {
  static constexpr auto fields = std::tuple{required("id", &Group::id),
                                            required("gpriv", &Group::gpriv),
                                            required("gpub", &Group::gpub),
                                            required("me", &Group::me),
                                            required("creator", &Group::creator),
                                            required("members", &Group::members),
                                            omitted("invited", &Group::invited),
                                            required("ttl", &Group::ttl),
                                            required("messages", &Group::messages),
                                            required("tombstones", &Group::tombstones),
                                            required("createdAt", &Group::createdAt),
                                            omitted("via", &Group::via),
                                            omitted("ended", &Group::ended)};
  static constexpr auto unknown = &Group::unknown;
};

template <>
struct Table<OutboxEntry> {
  static constexpr auto fields =
      std::tuple{required("event", &OutboxEntry::event), required("until", &OutboxEntry::until)};
  static constexpr auto unknown = &OutboxEntry::unknown;
};

template <>
struct Table<EngineState> {
  // Every member but groups is required: a document lacking any of them, or with a wrong type in
  // any nested record, is refused.
  static constexpr auto fields = std::tuple{required("v", &EngineState::v),
                                            required("relays", &EngineState::relays),
                                            required("invites", &EngineState::invites),
                                            required("outgoing", &EngineState::outgoing),
                                            required("requests", &EngineState::requests),
                                            required("contacts", &EngineState::contacts),
                                            required("outbox", &EngineState::outbox),
                                            required("seen", &EngineState::seen),
                                            required("lastSync", &EngineState::lastSync),
                                            required("seq", &EngineState::seq),
                                            omitted("groups", &EngineState::groups)};
  static constexpr auto unknown = &EngineState::unknown;
};

// True for records whose table names an unknown member; KeyPair and Invite have none.
template <typename R>
concept KeepsUnknown = requires {
  Table<R>::unknown;
};

// Document order does not matter, since each entry looks its name up. An Omitted member is only
// assigned when present and non-null; otherwise it keeps what the default-constructed record gives
// it.
template <typename R, typename M>
void readField(const Json& obj, R& record, const Field<R, M>& f) {
  if (!f.read) return;
  if (f.presence == Presence::Omitted) {
    if (const Json* m = optionalMember(obj, f.name)) record.*f.member = Codec<M>::read(*m);
  } else {
    record.*f.member = Codec<M>::read(need(obj, f.name));
  }
}

template <typename R, typename M>
void writeField(Json& obj, const R& record, const Field<R, M>& f) {
  // A placed entry whose condition is false writes nothing, leaving the member to its other entry.
  if (f.writtenHere && !f.writtenHere(record)) return;
  const M& value = record.*f.member;
  // Only std::optional members take this branch: an empty Omitted member is skipped, a filled one
  // is written unwrapped, and a Required optional falls through to be written as null when empty.
  if constexpr (requires { value.has_value(); }) {
    if (f.presence == Presence::Omitted) {
      if (value) obj[f.name] = Codec<typename M::value_type>::write(*value);
      return;
    }
  }
  obj[f.name] = Codec<M>::write(value);
}

// The members of obj that the record's table does not name, in their order;
// null when none.
template <typename R>
Json unknownOf(const Json& obj) {
  // A default Json is null and becomes an object on the first assignment, which is how a record
  // with no extras ends with a null unknown.
  Json out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // The key is compared against every table name, write-only entries included, so neither order
    // entry ever lands in unknown.
    const bool known = std::apply([&](const auto&... f) { return ((it.key() == f.name) || ...); },
                                  Table<R>::fields);
    if (!known) out[it.key()] = it.value();
  }
  return out;
}

template <typename R>
struct Codec {
  // The record is default-constructed, filled in table order, and then given the unknown members
  // of the same object.
  static R read(const Json& j) {
    needObject(j);
    R record;
    std::apply([&](const auto&... f) { (readField(j, record, f), ...); }, Table<R>::fields);
    if constexpr (KeepsUnknown<R>) record.*Table<R>::unknown = unknownOf<R>(j);
    return record;
  }
  // Members are written in table order, with the kept unknown ones after them.
  static Json write(const R& record) {
    Json o = Json::object();
    std::apply([&](const auto&... f) { (writeField(o, record, f), ...); }, Table<R>::fields);
    if constexpr (KeepsUnknown<R>) appendUnknown(o, record.*Table<R>::unknown);
    return o;
  }
};

}  // namespace

// Non-finite values become 0, since JSON has no NaN or Infinity. An integral value within the safe
// range is stored as an integer (640.0 gives 640, -0.0 gives 0); 0.5 stays a double, and so does
// 1e300, which is integral but past the safe range.
Json jsonNumber(double x) {
  if (!std::isfinite(x)) return Json(0);
  if (std::trunc(x) == x && std::fabs(x) <= static_cast<double>(MAX_SAFE_INTEGER)) {
    return Json(static_cast<std::int64_t>(x));
  }
  return Json(x);
}

// Each public writer forwards to its record's codec.
Json toJson(const EngineState& s) { return Codec<EngineState>::write(s); }
Json toJson(const Invite& i) { return Codec<Invite>::write(i); }
Json toJson(const OutgoingPairing& p) { return Codec<OutgoingPairing>::write(p); }
Json toJson(const PairRequest& r) { return Codec<PairRequest>::write(r); }
Json toJson(const Contact& c) { return Codec<Contact>::write(c); }
Json toJson(const Message& m) { return Codec<Message>::write(m); }
Json toJson(const ImageInfo& i) { return Codec<ImageInfo>::write(i); }
Json toJson(const AlertInfo& a) { return Codec<AlertInfo>::write(a); }
Json toJson(const Location& l) { return Codec<Location>::write(l); }
Json toJson(const PartialImage& p) { return Codec<PartialImage>::write(p); }
Json toJson(const Group& g) { return Codec<Group>::write(g); }
Json toJson(const OutboxEntry& e) { return Codec<OutboxEntry>::write(e); }

// A failure anywhere in the nested read discards the whole value; BadShape and every
// std::exception become nullopt.
template <typename T>
std::optional<T> fromJson(const Json& j) {
  try {
    return Codec<T>::read(j);
  } catch (const BadShape&) {
    return std::nullopt;
  } catch (const std::exception&) {
    // A library reader refusing a value (a ratchet or an event of the wrong shape).
    return std::nullopt;
  }
}

// The template is defined only in this file, so these explicit instantiations are the types
// fromJson can be called with elsewhere.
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

// Indent -1 gives compact text on one line, and ensure_ascii false keeps non-ASCII text as UTF-8
// instead of escape sequences.
std::string stateToText(const EngineState& s) {
  // Texts in the state are valid UTF-8 (they arrive through JSON or are cut by
  // utf16Cut); replacing instead of throwing keeps a save from ever failing.
  return toJson(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<EngineState> stateFromText(std::string_view text) {
  // The third argument turns exceptions off; malformed text yields a discarded value instead,
  // checked next.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return fromJson<EngineState>(j);
}

}  // namespace orvanel::engine

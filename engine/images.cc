// Photos and alerts on the direct channel: a photo goes out as a run of "img"
// chunks that the receiver reassembles in any order, one received photo is on
// show at a time with later ones queued behind it; an alert is a fixed text at
// one of two levels with an optional location.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/engine.h"
#include "engine/jpeg.h"
#include "engine/state_json.h"
#include "engine/text.h"
#include "envelope/utf16.h"

namespace orvanel::engine {

namespace {

constexpr std::string_view SOS_TEXT = "SOS: I need help now.";
constexpr std::string_view HELP_TEXT = "I need some help. It's not an emergency.";

Message* findMessage(Contact& contact, std::string_view id) {
  auto it = std::find_if(contact.messages.begin(), contact.messages.end(),
                         [&](const Message& m) { return m.id == id; });
  return it == contact.messages.end() ? nullptr : &*it;
}

Message* findStored(EngineState& state, const std::string& contactId, const std::string& id) {
  auto it = state.contacts.find(contactId);
  return it == state.contacts.end() ? nullptr : findMessage(it->second, id);
}

bool isPhoto(const Message& m) { return m.image.has_value(); }
bool isQueued(const Message& m) { return m.queued.value_or(false); }

// A photo that was received and is on show (not waiting in the queue).
bool isReceivedPhotoOnShow(const Message& m) {
  return m.side == "theirs" && isPhoto(m) && !isQueued(m);
}

// "As a number rounded down" of a received count or index; NaN stays NaN so
// that every range check fails on it.
double floored(const Json* value) { return std::floor(jsNumber(value)); }

}  // namespace

// ---- Photos: sending --------------------------------------------------------------

async::Task<std::optional<Message>> Engine::sendImage(std::string contactId, std::string data,
                                                      double w, double h, SendOptions options) {
  auto it = state.contacts.find(contactId);
  if (it == state.contacts.end() || data.empty() || data.size() > MAX_IMAGE_B64) {
    co_return std::nullopt;
  }
  // This device keeps at most one photo of its own per conversation; the
  // other device keeps its copies. One taken off here while its chunks are
  // still going out is still sent in full: it was replaced, not deleted.
  std::erase_if(it->second.messages, [this](const Message& m) {
    if (m.side != "mine" || !isPhoto(m)) return false;
    if (m.status == "sending" && m.progress) replacedPhotos_.insert(m.id);
    return true;
  });

  Message m;
  m.id = newId();
  m.side = "mine";
  m.ttl = it->second.ttl;
  m.sentAt = now();
  m.order = nextOrder();
  m.status = "sending";
  if (options.keepCopy) m.image = ImageInfo{data, w, h, nullptr};
  m.progress = 0;
  if (options.keepCopy) it->second.messages.push_back(m);
  changed();

  const std::size_t count = (data.size() + IMAGE_CHUNK - 1) / IMAGE_CHUNK;
  auto alive = lifetime();
  bool allSent = true;
  for (std::size_t i = 0; i < count; ++i) {
    // The user deleted my copy meanwhile: the rest is not sent.
    if (options.keepCopy && !findStored(state, contactId, m.id) &&
        !replacedPhotos_.contains(m.id)) {
      co_return m;
    }

    Json inner = Json::object();
    inner["t"] = "img";
    inner["id"] = m.id;
    inner["i"] = i;
    inner["n"] = count;
    inner["d"] = data.substr(i * IMAGE_CHUNK, IMAGE_CHUNK);
    inner["w"] = jsonNumber(w);
    inner["h"] = jsonNumber(h);
    inner["ttl"] = m.ttl;
    inner["at"] = m.sentAt;
    // Chunks start at most one per photoChunkGapMs: a burst of forty events
    // trips the rate limit of many relays, which then refuse the rest.
    const std::int64_t started = now();
    auto sending = sendInner(contactId, std::move(inner), m.id);
    const bool ok = co_await sending;
    if (!alive) co_return m;
    allSent = allSent && ok;
    if (i + 1 == count) replacedPhotos_.erase(m.id);

    m.progress = static_cast<double>(i + 1) / static_cast<double>(count);
    if (Message* stored = findStored(state, contactId, m.id)) stored->progress = m.progress;
    changed();

    const std::int64_t spent = now() - started;
    if (i + 1 < count && spent >= 0 && spent < deps_.photoChunkGapMs) {
      auto pause = async::sleep(static_cast<unsigned>(deps_.photoChunkGapMs - spent));
      co_await pause;
      if (!alive) co_return m;
    }
  }

  m.progress.reset();
  if (Message* stored = findStored(state, contactId, m.id)) {
    // Chunks that failed wait in the outbox; the photo is "sent" once the
    // last of them has left.
    if ((allSent || !messageWaits(contactId, m.id)) && stored->status == "sending") {
      stored->status = "sent";
    }
    stored->progress.reset();
    m = *stored;
  }
  changed();
  co_return m;
}

// ---- Photos: receiving -------------------------------------------------------------

bool Engine::onImageChunk(Contact& contact, const Json& inner) {
  const Json* idValue = member(inner, "id");
  if (!idValue || !idValue->is_string()) return false;
  const std::string id = idValue->get<std::string>();
  if (contact.tombstones.contains(id) || findMessage(contact, id)) return true;

  const double n = floored(member(inner, "n"));
  const double i = floored(member(inner, "i"));
  const Json* d = member(inner, "d");
  if (!(n > 0 && n <= static_cast<double>(MAX_IMAGE_CHUNKS))) return false;
  if (!(i >= 0 && i < n)) return false;
  if (!d || !d->is_string()) return false;
  const auto& chunk = d->get_ref<const std::string&>();
  if (envelope::utf16Length(chunk) > IMAGE_CHUNK) return false;
  const auto count = static_cast<std::int64_t>(n);
  const auto index = static_cast<std::size_t>(i);

  if (!contact.partials) contact.partials.emplace();
  auto& partials = *contact.partials;
  auto found = partials.find(id);
  if (found == partials.end()) {
    // A contact has at most MAX_PARTIAL_PHOTOS photos in progress; a new one
    // drops the one begun first (the map keeps the order they began).
    while (partials.size() >= MAX_PARTIAL_PHOTOS) partials.erase(partials.begin());
    PartialImage p;
    p.n = count;
    p.parts.assign(static_cast<std::size_t>(count), std::nullopt);
    p.w = numberOr(member(inner, "w"), 0);
    p.h = numberOr(member(inner, "h"), 0);
    p.ttl = numberAsMs(member(inner, "ttl"), 0);
    p.at = numberAsMs(member(inner, "at"), 0);
    if (p.at == 0) p.at = now();
    p.first = now();
    found = partials.emplace(id, std::move(p)).first;
  }
  PartialImage& partial = found->second;
  if (partial.n != count) return false;
  // A stored record whose parts disagree with its count (a damaged document)
  // is started afresh rather than indexed out of range.
  if (partial.parts.size() != static_cast<std::size_t>(count)) {
    partial.parts.assign(static_cast<std::size_t>(count), std::nullopt);
  }
  partial.parts[index] = chunk;  // a repeated chunk overwrites the earlier copy

  if (std::any_of(partial.parts.begin(), partial.parts.end(),
                  [](const auto& part) { return !part.has_value(); })) {
    return true;
  }

  std::string joined;
  for (const auto& part : partial.parts) joined += *part;
  if (!isJpegBase64(joined)) {  // refused whole, like any other refused photo
    partials.erase(id);
    return false;
  }
  Message m;
  m.id = id;
  m.side = "theirs";
  m.ttl = partial.ttl;
  m.sentAt = partial.at;
  m.status = "received";
  m.image = ImageInfo{std::move(joined), partial.w, partial.h, nullptr};
  partials.erase(id);

  // Queued behind any photo on show, of either side.
  const bool behind = std::any_of(contact.messages.begin(), contact.messages.end(),
                                  [](const Message& o) { return isPhoto(o) && !isQueued(o); });
  m.queued = behind;
  m.order = behind ? 0 : nextOrder();
  if (behind) {
    // At most MAX_QUEUED_PHOTOS wait; the one that would be shown next goes.
    std::vector<Message>& held = contact.messages;
    while (std::count_if(held.begin(), held.end(), isQueued) >=
           static_cast<std::ptrdiff_t>(MAX_QUEUED_PHOTOS)) {
      auto first = held.end();
      for (auto q = held.begin(); q != held.end(); ++q) {
        if (isQueued(*q) && (first == held.end() || q->sentAt < first->sentAt)) first = q;
      }
      held.erase(first);
    }
  }
  contact.messages.push_back(std::move(m));
  notify(Notice::message(contact.id));
  return true;
}

bool Engine::promoteImage(Contact& contact) {
  // Only a received photo keeps the queue waiting; my own on show does not.
  if (std::any_of(contact.messages.begin(), contact.messages.end(), isReceivedPhotoOnShow)) {
    return false;
  }
  Message* next = nullptr;
  for (auto& m : contact.messages) {
    if (isPhoto(m) && isQueued(m) && (!next || m.sentAt < next->sentAt)) next = &m;
  }
  if (!next) return false;
  next->queued = false;
  next->order = nextOrder();
  return true;
}

std::vector<Message> Engine::queuedImages(const std::string& contactId) const {
  std::vector<Message> out;
  auto it = state.contacts.find(contactId);
  if (it == state.contacts.end()) return out;
  for (const auto& m : it->second.messages) {
    if (isPhoto(m) && isQueued(m)) out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Message& a, const Message& b) { return a.sentAt < b.sentAt; });
  return out;
}

async::Task<void> Engine::showNextImage(std::string contactId) {
  auto it = state.contacts.find(contactId);
  if (it == state.contacts.end()) co_return;
  const auto& messages = it->second.messages;
  if (std::none_of(messages.begin(), messages.end(),
                   [](const Message& m) { return isPhoto(m) && isQueued(m); })) {
    co_return;
  }
  std::vector<std::string> onShow;
  for (const auto& m : messages) {
    if (isReceivedPhotoOnShow(m)) onShow.push_back(m.id);
  }
  auto alive = lifetime();
  for (const auto& id : onShow) {
    auto deleting = deleteNow(contactId, id);
    co_await deleting;
    if (!alive) co_return;
  }
  auto again = state.contacts.find(contactId);
  if (again == state.contacts.end()) co_return;
  promoteImage(again->second);
  changed();
}

// ---- Alerts -------------------------------------------------------------------------

async::Task<std::size_t> Engine::sendAlert(std::vector<std::string> contactIds, std::string level,
                                           std::optional<Location> loc, bool shared) {
  const std::int64_t t = now();
  const std::string text(level == "sos" ? SOS_TEXT : HELP_TEXT);
  auto alive = lifetime();
  std::size_t count = 0;
  for (const auto& contactId : contactIds) {
    auto it = state.contacts.find(contactId);
    if (it == state.contacts.end()) continue;

    Message m;
    m.id = newId();
    m.side = "mine";
    m.text = text;
    m.ttl = 0;
    m.sentAt = t;
    m.order = nextOrder();
    m.status = "sending";
    m.alert = AlertInfo{level, loc, shared, nullptr};
    it->second.messages.push_back(m);
    changed();

    Json inner = Json::object();
    inner["t"] = "alert";
    inner["id"] = m.id;
    inner["level"] = level;
    inner["loc"] = loc ? toJson(*loc) : Json(nullptr);
    inner["shared"] = shared;
    inner["text"] = text;
    inner["at"] = t;
    auto sending = sendInner(contactId, std::move(inner));
    const bool ok = co_await sending;
    if (!alive) co_return count;
    if (Message* stored = findStored(state, contactId, m.id)) {
      if (ok && stored->status == "sending") stored->status = "sent";
    }
    ++count;
  }
  changed();
  co_return count;
}

bool Engine::onAlert(Contact& contact, const Json& inner) {
  const Json* idValue = member(inner, "id");
  if (!idValue || !idValue->is_string()) return false;
  const std::string id = idValue->get<std::string>();
  if (contact.tombstones.contains(id) || findMessage(contact, id)) return true;

  const Json* levelValue = member(inner, "level");
  const std::string level =
      levelValue && levelValue->is_string() && levelValue->get_ref<const std::string&>() == "sos"
          ? "sos"
          : "help";
  const Json* shared = member(inner, "shared");
  const Json* text = member(inner, "text");

  makeRoomForUnread(contact.messages);
  Message m;
  m.id = id;
  m.side = "theirs";
  // As for text messages: a missing text is stored empty, a missing time as
  // the time of receipt (0 would let the unread rule remove the alert at once).
  m.text =
      envelope::utf16Cut(text && !text->is_null() ? jsString(text) : std::string(), MAX_ALERT_TEXT);
  m.ttl = 0;
  m.sentAt = numberAsMs(member(inner, "at"), now());
  m.order = nextOrder();
  m.status = "received";
  m.alert = AlertInfo{level, normalizeLocation(member(inner, "loc")),
                      !(shared && shared->is_boolean() && !shared->get<bool>()), nullptr};
  contact.messages.push_back(std::move(m));
  notify(Notice::alert(contact.id, id, level));
  return true;
}

std::optional<Location> Engine::normalizeLocation(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const Json* lat = member(*value, "lat");
  const Json* lon = member(*value, "lon");
  if (!lat || !lon || !lat->is_number() || !lon->is_number()) return std::nullopt;
  const double la = lat->get<double>();
  const double lo = lon->get<double>();
  if (!std::isfinite(la) || !std::isfinite(lo) || std::fabs(la) > 90 || std::fabs(lo) > 180) {
    return std::nullopt;
  }
  Location loc;
  loc.lat = la;
  loc.lon = lo;
  const Json* acc = member(*value, "acc");
  if (acc && acc->is_number() && std::isfinite(acc->get<double>())) loc.acc = acc->get<double>();
  loc.at = numberAsMs(member(*value, "at"), 0);
  return loc;
}

}  // namespace orvanel::engine

/*
 * Builds the notices the engine queues for its screens, and turns them into JSON. Each named
 * constructor starts from ofType, which sets only the type text. It then fills just the optional
 * fields its kind carries and leaves the rest empty. toJson writes the type followed by only the
 * fields that are set, so the interface receives exactly the members of that kind.
 */
#include "engine/notice.h"

namespace orvanel::engine {

namespace {

// Every other field stays nullopt, so toJson leaves it out.
Notice ofType(const char* type) {
  Notice n;
  n.type = type;
  return n;
}

}  // namespace

Notice Notice::waitingAccept(std::vector<std::string> safety, std::int64_t expiresAt) {
  Notice n = ofType("waiting-accept");
  n.safety = std::move(safety);
  n.expiresAt = expiresAt;
  return n;
}

Notice Notice::pairRequest(std::string invitePub, std::vector<std::string> safety,
                           std::int64_t expiresAt) {
  Notice n = ofType("pair-request");
  n.invitePub = std::move(invitePub);
  n.safety = std::move(safety);
  n.expiresAt = expiresAt;
  return n;
}

Notice Notice::paired(std::string contactId) {
  Notice n = ofType("paired");
  n.contactId = std::move(contactId);
  return n;
}

Notice Notice::rejected() { return ofType("rejected"); }

Notice Notice::pairExpired(std::vector<std::string> safety) {
  Notice n = ofType("pair-expired");
  n.safety = std::move(safety);
  return n;
}

Notice Notice::inviteExpired() { return ofType("invite-expired"); }

Notice Notice::message(std::string contactId) {
  Notice n = ofType("message");
  n.contactId = std::move(contactId);
  return n;
}

Notice Notice::ttlChanged(std::string contactId, std::int64_t ttl) {
  Notice n = ofType("ttl-changed");
  n.contactId = std::move(contactId);
  n.ttl = ttl;
  return n;
}

Notice Notice::screenshot(std::string contactId) {
  Notice n = ofType("screenshot");
  n.contactId = std::move(contactId);
  return n;
}

Notice Notice::alert(std::string contactId, std::string msgId, std::string level) {
  Notice n = ofType("alert");
  n.contactId = std::move(contactId);
  n.msgId = std::move(msgId);
  n.level = std::move(level);
  return n;
}

Notice Notice::groupAdded(std::string groupId) {
  Notice n = ofType("group-added");
  n.groupId = std::move(groupId);
  return n;
}

Notice Notice::groupMessage(std::string groupId) {
  Notice n = ofType("group-message");
  n.groupId = std::move(groupId);
  return n;
}

// An engaged optional is written even when it holds zero or an empty text. For example,
// ttlChanged("c1", 0) yields {"type":"ttl-changed","contactId":"c1","ttl":0}, while rejected()
// yields only {"type":"rejected"}.
Json toJson(const Notice& n) {
  Json o = Json::object();
  o["type"] = n.type;
  if (n.invitePub) o["invitePub"] = *n.invitePub;
  // Safety goes out as an array of its strings in stored order; an engaged but empty list still
  // gives [].
  if (n.safety) {
    Json a = Json::array();
    for (const auto& s : *n.safety) a.push_back(s);
    o["safety"] = std::move(a);
  }
  if (n.expiresAt) o["expiresAt"] = *n.expiresAt;
  if (n.contactId) o["contactId"] = *n.contactId;
  if (n.ttl) o["ttl"] = *n.ttl;
  if (n.msgId) o["msgId"] = *n.msgId;
  if (n.level) o["level"] = *n.level;
  if (n.groupId) o["groupId"] = *n.groupId;
  return o;
}

}  // namespace orvanel::engine

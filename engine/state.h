// The messaging state: one record holding everything the engine knows, the
// records inside it, the engine's public constants and the small pure helpers
// shared by the engine and the screens.
//
// The persisted form is one JSON document (engine/state_json.h). In memory the
// records are typed; maps keep insertion order because the engine walks them in
// that order (watch list, expiry notices, group rekeying).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "envelope/crypto.h"
#include "envelope/event.h"
#include "envelope/invite.h"
#include "envelope/ordered_map.h"
#include "envelope/ratchet.h"

namespace orvanel::engine {

using Json = nlohmann::ordered_json;

using envelope::OrderedMap;

// ---- Public constants ------------------------------------------------------

inline constexpr std::size_t MAX_CONTACTS = 50;
inline constexpr std::size_t MAX_GROUP_MEMBERS = 8;
inline constexpr std::size_t MAX_GROUPS = 20;
inline constexpr std::string_view CONTACTS_FULL =
    "You have 50 contacts, the most Orvanel allows. Remove one to add someone new.";
inline constexpr std::int64_t TTL_CHOICES[] = {0, 30000, 300000, 3600000, 86400000};
inline constexpr std::int64_t DEFAULT_TTL = 300000;
inline constexpr std::int64_t MAX_UNREAD_MS = 604800000;
inline constexpr std::int64_t RELAY_EXPIRY_MS = 604800000;
inline constexpr std::int64_t PAIR_TIMEOUT_MS = 900000;
inline constexpr std::size_t MAX_TEXT = 2000;
inline constexpr std::size_t IMAGE_CHUNK = 16000;
inline constexpr std::size_t MAX_IMAGE_B64 = 640000;
inline constexpr std::int64_t PARTIAL_TTL_MS = 3600000;
// Relays a scanned code may add: at most this many from one code, and the
// list grows to at most RELAYS_MAX by scanning.
inline constexpr std::size_t RELAYS_FROM_CODE = 8;
inline constexpr std::size_t RELAYS_MAX = 16;

// ---- Fixed values inside the engine ----------------------------------------

inline constexpr std::size_t SEEN_LIMIT = 3000;
inline constexpr std::int64_t SYNC_LOOKBACK_MS = 600000;
inline constexpr std::int64_t INVITE_KEEP_MS = 86400000;
inline constexpr std::int64_t TOMBSTONE_TTL_MS = 691200000;
inline constexpr std::size_t MAX_ALERT_TEXT = 300;
inline constexpr std::size_t MAX_IMAGE_CHUNKS = 40;
// What one contact can make this device hold, far above any honest
// conversation: photos in progress, received photos waiting to be shown,
// unread received texts and alerts, and ids of deletions that came before
// their message. Past each bound the oldest goes first. A group's members
// together are held to the same bounds of unread texts and deletions.
inline constexpr std::size_t MAX_PARTIAL_PHOTOS = 4;
inline constexpr std::size_t MAX_QUEUED_PHOTOS = 8;
// Unread texts: a backlog after days away (thousands from a busy contact) is
// honest, so the bound lies above it.
inline constexpr std::size_t MAX_UNREAD_HELD = 5000;
inline constexpr std::size_t MAX_TOMBSTONES = 1000;

// ---- Records -----------------------------------------------------------------
//
// Optional members that the document leaves out when empty are std::optional;
// members written as null when empty are std::optional too, and the JSON mapping
// knows which is which. `unknown` holds the members of a stored record that this
// version does not know, in the order read; they are written back after the
// known ones, so that a document of a newer version survives a load and save
// here. It is null when there are none.

using envelope::Invite;
using envelope::KeyPair;
using envelope::RatchetState;

// A pairing this device started by scanning a code; keyed by myPub.
struct OutgoingPairing {
  std::string invitePub;
  std::string myPriv;
  std::string myPub;
  std::vector<std::string> safety;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> expiresAt;  // absent in documents of earlier versions
  // The code's secret, kept only when the code announced that its host proves
  // its answers ("a": 1); absent otherwise.
  std::optional<std::string> secret;
  // The relays this scan added to the state's list, dropped from it again
  // when the pairing ends without a contact; absent when none.
  std::optional<std::vector<std::string>> addedRelays;
  Json unknown;
  bool operator==(const OutgoingPairing&) const = default;
};

// A pairing request that arrived on one of this device's invites; keyed by invitePub.
struct PairRequest {
  std::string invitePub;
  std::string requesterPub;
  std::vector<std::string> safety;
  std::int64_t at = 0;
  std::int64_t expiresAt = 0;
  Json unknown;
  bool operator==(const PairRequest&) const = default;
};

struct ImageInfo {
  std::string data;  // base64 of a JPEG
  double w = 0;
  double h = 0;
  Json unknown;
  bool operator==(const ImageInfo&) const = default;
};

struct Location {
  double lat = 0;
  double lon = 0;
  std::optional<double> acc;  // null when unknown
  std::int64_t at = 0;        // 0 when unknown
  Json unknown;
  bool operator==(const Location&) const = default;
};

struct AlertInfo {
  std::string level;            // "sos" or "help"
  std::optional<Location> loc;  // null when none
  bool shared = true;
  Json unknown;
  bool operator==(const AlertInfo&) const = default;
};

// One message of a direct or group conversation, of either side.
struct Message {
  std::string id;
  std::optional<std::string> from;  // group messages only
  std::string side;                 // "mine" or "theirs"
  std::string text;
  std::int64_t ttl = 0;
  std::int64_t sentAt = 0;
  std::int64_t order = 0;
  std::string status;  // "sending", "sent", "read" or "received"
  std::optional<std::int64_t> readAt;
  std::optional<std::int64_t> eff;
  std::optional<std::int64_t> expiresAt;
  std::optional<ImageInfo> image;
  std::optional<bool> queued;  // received images only
  std::optional<AlertInfo> alert;
  std::optional<double> progress;  // my image while its chunks go out
  Json unknown;
  bool operator==(const Message&) const = default;
};

// An image being reassembled from its chunks.
struct PartialImage {
  std::int64_t n = 0;
  std::vector<std::optional<std::string>> parts;
  double w = 0;
  double h = 0;
  std::int64_t ttl = 0;
  std::int64_t at = 0;
  std::int64_t first = 0;
  Json unknown;
  bool operator==(const PartialImage&) const = default;
};

struct Contact {
  std::string id;  // equal to myPub
  std::string myPriv;
  std::string myPub;
  std::string theirPub;
  RatchetState ratchet;
  std::int64_t ttl = DEFAULT_TTL;
  std::vector<Message> messages;
  OrderedMap<std::int64_t> tombstones;
  std::int64_t pairedAt = 0;
  std::optional<OrderedMap<PartialImage>> partials;
  Json unknown;
  bool operator==(const Contact&) const = default;
};

struct Group {
  std::string id;  // 48 hex
  std::string gpriv;
  std::string gpub;
  KeyPair me;
  std::string creator;
  std::vector<std::string> members;
  std::optional<OrderedMap<std::string>> invited;  // creator's device only
  std::int64_t ttl = DEFAULT_TTL;
  std::vector<Message> messages;
  OrderedMap<std::int64_t> tombstones;
  std::int64_t createdAt = 0;
  std::optional<std::string> via;  // an invitee's device only
  std::optional<bool> ended;
  Json unknown;
  bool operator==(const Group&) const = default;
};

// An event whose publication failed, kept for a later retry until `until`.
struct OutboxEntry {
  envelope::Event event;
  std::int64_t until = 0;
  Json unknown;
  bool operator==(const OutboxEntry&) const = default;
};

struct EngineState {
  std::int64_t v = 1;
  std::vector<std::string> relays;
  OrderedMap<Invite> invites;
  OrderedMap<OutgoingPairing> outgoing;
  OrderedMap<PairRequest> requests;
  OrderedMap<Contact> contacts;
  std::vector<OutboxEntry> outbox;
  std::vector<std::string> seen;
  std::int64_t lastSync = 0;
  std::int64_t seq = 0;
  std::optional<OrderedMap<Group>> groups;  // absent until the first group
  Json unknown;
  bool operator==(const EngineState&) const = default;
};

// ---- Helpers -----------------------------------------------------------------

// A fresh state on the default relays.
EngineState emptyState();
// A fresh state on the given relays (copied).
EngineState emptyState(std::span<const std::string> relays);

// The pile the conversation screen shows: the message on top, how many lie
// under it and how many of those are unread, and how many images wait.
struct MessageStack {
  std::optional<Message> top;
  std::size_t under = 0;
  std::size_t unreadUnder = 0;
  std::size_t queuedImages = 0;
};
MessageStack stackOf(const std::vector<Message>& messages);
inline MessageStack stackOf(const Contact& c) { return stackOf(c.messages); }
inline MessageStack stackOf(const Group& g) { return stackOf(g.messages); }

// The disappearing time of a received direct message when read: the shorter
// non-zero one of the sender's (messageTtl) and the reader's (ownTtl) setting;
// 0 (keep) only when both are 0.
std::int64_t effectiveTtl(std::int64_t messageTtl, std::int64_t ownTtl);

// 12 random bytes as 24 lowercase hex digits.
std::string newId();

// True exactly for 64 characters of 0-9 and a-f.
bool isHexKey(std::string_view s);
bool isHexKey(const Json& value);
inline bool isHexKey(const std::string& s) { return isHexKey(std::string_view(s)); }
inline bool isHexKey(const char* s) { return isHexKey(std::string_view(s)); }

// Whether t is one of TTL_CHOICES.
bool isTtlChoice(std::int64_t t);

// The public key of a private key in 64-hex form; nullopt for an invalid key.
using envelope::publicKeyOf;

}  // namespace orvanel::engine

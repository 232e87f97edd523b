// NIP-01 events: the typed record, its JSON form, id and signature.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanel::envelope {

constexpr int WRAP_KIND = 1059;
constexpr int SEAL_KIND = 13;
constexpr int RUMOR_KIND = 14;
constexpr std::size_t MAX_CONTENT = 65536;

struct Event {
  int kind = 0;
  std::vector<std::vector<std::string>> tags;
  std::string content;
  std::int64_t created_at = 0;  // seconds
  std::string pubkey;
  std::string id;
  std::string sig;  // empty in a rumor (absent from its JSON)
  bool operator==(const Event&) const = default;
};

// The id: SHA-256 of the compact JSON array [0,pubkey,created_at,kind,tags,
// content], strings escaped exactly as JavaScript's JSON.stringify does.
std::string eventId(const Event& e);
// Members in the order kind, tags, content, created_at, pubkey, id, sig.
nlohmann::ordered_json eventToJson(const Event& e);
std::string eventToText(const Event& e);  // compact JSON
// Every member of the right JSON type (sig optional); no cryptographic check.
std::optional<Event> eventFromJson(const nlohmann::json& j);
std::optional<Event> eventFromText(std::string_view text);
// NIP-01 verification: lowercase 64-hex pubkey, id equal to the hash, valid sig.
bool verifyEvent(const Event& e);
// The part of verifyEvent before the signature: lowercase 64-hex pubkey and
// id, a 128-character sig, and an id equal to the hash.
bool eventIdValid(const Event& e);
// An event that passed verifyEvent. Only verify makes one, so a function that
// takes it may skip the event's own checks: the relay client verifies what it
// receives once, and unwrap does not do it again.
class VerifiedEvent {
 public:
  static std::optional<VerifiedEvent> verify(Event event);
  const Event& event() const { return event_; }
  // Wherever a plain event will do, a verified one does too.
  operator const Event&() const { return event_; }  // NOLINT(google-explicit-constructor)

 private:
  explicit VerifiedEvent(Event event) : event_(std::move(event)) {}
  Event event_;
};

// Sets pubkey, id and sig from the private key.
void signEvent(Event& e, std::string_view privHex);

// Value of the first tag whose first element is name ("" when none).
std::string firstTagValue(const Event& e, std::string_view name);

}  // namespace orvanel::envelope

// The view: the redacted snapshot of the messaging state that the page draws.
// It holds what the screens show (aliases, avatars, texts, times, statuses,
// invite codes of pending invites) and nothing secret: no private key, no
// ratchet, no invite secret outside a pending invite's code, no outbox, no
// photo data (photos are URLs on the program's scheme).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/notice.h"
#include "engine/state.h"
#include "transport/relay_state.h"

namespace orvanel::app {

using Json = nlohmann::ordered_json;

// A notice with its delivery number.
struct NumberedNotice {
  std::int64_t seq = 0;
  engine::Notice notice;
};

struct ViewClock {
  std::int64_t now = 0;  // ms, as of the last clock step
  int connected = 0;     // relays connected
  int total = 0;         // relays in the list
  // Each relay of the list with its live state, in list order.
  std::vector<transport::RelayState> relayStates;
};

// The URL the page loads a message's photo from.
std::string photoUrl(std::string_view ownerId, std::string_view messageId);

// The notice as the page receives it: seq, then the notice's own members.
Json noticeJson(const NumberedNotice& n);

// Unread received messages ("theirs" with readAt null, queued images
// included), by contact and by group that has not ended; only non-zero counts
// are listed, in the state's map order.
struct UnreadCounts {
  std::vector<std::pair<std::string, std::int64_t>> byContact;
  std::vector<std::pair<std::string, std::int64_t>> byGroup;
  std::int64_t total = 0;
  bool operator==(const UnreadCounts&) const = default;
};
UnreadCounts unreadCounts(const engine::EngineState& state);

// The whole view. noticeSeq is the highest seq ever queued.
Json buildView(const engine::EngineState& state, const ViewClock& clock,
               const std::vector<NumberedNotice>& notices, std::int64_t noticeSeq);

}  // namespace orvanel::app

// NIP-01 filter matching, applied to every event a relay delivers.
#pragma once

#include <nlohmann/json.hpp>

#include "envelope/event.h"

namespace orvanel::transport {

// True when the event matches every member of the filter that is present:
// ids, authors, kinds, "#x" tag lists, since and until. "limit" and unknown
// members do not restrict. A member of the wrong type matches nothing.
bool matchesFilter(const nlohmann::ordered_json& filter, const envelope::Event& event);

}  // namespace orvanel::transport

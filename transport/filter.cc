/*
 * Decides whether one event passes one filter object. Each recognized member is a condition that
 * must hold; members are checked in the filter's own order, and the first failing one ends the
 * match. The helpers read values by JSON type: list items of the wrong type are skipped, and a
 * time bound may be an integer or a float.
 */
#include "transport/filter.h"

#include <string>

namespace orvanel::transport {

namespace {

bool listHasString(const nlohmann::ordered_json& list, const std::string& value) {
  // A non-array value matches nothing; non-string items are ignored, so ["x", 5] can match only
  // "x".
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (item.is_string() && item.get_ref<const std::string&>() == value) return true;
  }
  return false;
}

bool listHasInt(const nlohmann::ordered_json& list, std::int64_t value) {
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (item.is_number_integer() && item.get<std::int64_t>() == value) return true;
  }
  return false;
}

bool timeBound(const nlohmann::ordered_json& bound, std::int64_t* out) {
  if (bound.is_number_integer()) {
    *out = bound.get<std::int64_t>();
    return true;
  }
  if (bound.is_number_float()) {
    *out = static_cast<std::int64_t>(bound.get<double>());
    return true;
  }
  return false;
}

}  // namespace

bool matchesFilter(const nlohmann::ordered_json& filter, const envelope::Event& event) {
  if (!filter.is_object()) return false;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    const auto& value = it.value();
    if (key == "ids") {
      if (!listHasString(value, event.id)) return false;
    } else if (key == "authors") {
      if (!listHasString(value, event.pubkey)) return false;
    } else if (key == "kinds") {
      if (!listHasInt(value, event.kind)) return false;
    } else if (key == "since") {
      // Both bounds are inclusive: an event created exactly at since or until passes.
      std::int64_t since = 0;
      if (!timeBound(value, &since)) return false;
      if (event.created_at < since) return false;
    } else if (key == "until") {
      std::int64_t until = 0;
      if (!timeBound(value, &until)) return false;
      if (event.created_at > until) return false;
    } else if (key.size() == 2 && key[0] == '#') {
      bool found = false;
      for (const auto& tag : event.tags) {
        if (tag.size() >= 2 && tag[0].size() == 1 && tag[0][0] == key[1] &&
            listHasString(value, tag[1])) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
  }
  return true;
}

}  // namespace orvanel::transport

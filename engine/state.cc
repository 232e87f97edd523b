/*
 * Builds fresh states and supplies small pure helpers over messages, times, ids and keys. The
 * argument-free emptyState copies the product's default relays and delegates to the span form.
 * stackOf summarises a message list for the conversation screen, and the rest check or derive
 * single values.
 */
#include "engine/state.h"

#include <orvanel/product.h>
#include <algorithm>

namespace orvanel::engine {

EngineState emptyState() {
  std::vector<std::string> relays(product::DEFAULT_RELAYS.begin(), product::DEFAULT_RELAYS.end());
  return emptyState(relays);
}

EngineState emptyState(std::span<const std::string> relays) {
  EngineState s;
  s.v = 1;
  s.relays.assign(relays.begin(), relays.end());
  return s;
}

// Queued images are only counted and never ranked. The rest are sorted by order; the highest
// becomes top, and unread received ones beneath it count in unreadUnder. Example: orders 3, 1, 2,
// with order 1 received and unread, give top 3, under 2, unreadUnder 1.
MessageStack stackOf(const std::vector<Message>& messages) {
  MessageStack stack;
  std::vector<const Message*> shown;
  for (const auto& m : messages) {
    if (m.queued.value_or(false)) {
      ++stack.queuedImages;
    } else {
      shown.push_back(&m);
    }
  }
  if (shown.empty()) return stack;
  // Stable, so that equal orders (never made by the engine) keep insertion order.
  std::stable_sort(shown.begin(), shown.end(),
                   [](const Message* a, const Message* b) { return a->order < b->order; });
  stack.top = *shown.back();
  stack.under = shown.size() - 1;
  for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
    if (shown[i]->side == "theirs" && !shown[i]->readAt) ++stack.unreadUnder;
  }
  return stack;
}

// Zero means keep, so it gives way to any non-zero setting: (30000, 0) gives 30000, and (300000,
// 30000) gives 30000.
std::int64_t effectiveTtl(std::int64_t messageTtl, std::int64_t ownTtl) {
  if (messageTtl == 0) return ownTtl;
  if (ownTtl == 0) return messageTtl;
  return std::min(messageTtl, ownTtl);
}

std::string newId() {
  std::uint8_t bytes[12];
  envelope::randomBytes(bytes, sizeof bytes);
  return envelope::toHex(bytes, sizeof bytes);
}

bool isHexKey(std::string_view s) {
  // Uppercase hex digits fail, so only the lowercase form passes.
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isHexKey(const Json& value) {
  return value.is_string() && isHexKey(std::string_view(value.get_ref<const std::string&>()));
}

bool isTtlChoice(std::int64_t t) {
  return std::find(std::begin(TTL_CHOICES), std::end(TTL_CHOICES), t) != std::end(TTL_CHOICES);
}

}  // namespace orvanel::engine

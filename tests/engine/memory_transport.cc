#include "tests/engine/memory_transport.h"

#include <algorithm>
#include <stdexcept>

namespace orvanel::testing {

namespace {

const std::string* firstP(const envelope::Event& event) {
  for (const auto& tag : event.tags) {
    if (!tag.empty() && tag[0] == "p") return tag.size() > 1 ? &tag[1] : nullptr;
  }
  return nullptr;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void MemoryNetwork::store(const envelope::Event& event) {
  bool known = std::any_of(stored_.begin(), stored_.end(),
                           [&](const envelope::Event& e) { return e.id == event.id; });
  if (!known) stored_.push_back(event);
  // A relay hands a repeated event to live subscriptions again; so do we.
  for (auto* t : transports_) {
    if (t->matches(event)) t->deliverLater(event);
  }
}

void MemoryNetwork::inject(const envelope::Event& event) { store(event); }

async::Task<bool> MemoryNetwork::publish(const envelope::Event& event) {
  attempts_.push_back(event);
  // Only the network keeps the answering side of a held publication: if the
  // network goes away unanswered, the waiter is cancelled instead of waiting
  // for ever.
  auto answer = [&] {
    async::Deferred<bool> result;
    switch (mode_) {
      case Mode::Accept:
        store(event);
        result.resolve(true);
        break;
      case Mode::Reject:
        result.resolve(false);
        break;
      case Mode::Throw:
        result.fail(std::make_exception_ptr(std::runtime_error("relay unreachable")));
        break;
      case Mode::Hold:
        held_.push_back(Held{event, result});
        break;
    }
    return result.wait();
  }();
  co_return co_await answer;
}

void MemoryNetwork::release(bool accept) {
  auto held = std::exchange(held_, {});
  for (auto& h : held) {
    if (accept) store(h.event);
    h.result.resolve(accept);
  }
}

MemoryTransport::MemoryTransport(MemoryNetwork& network) : network_(network) {
  network_.transports_.push_back(this);
}

MemoryTransport::~MemoryTransport() {
  *alive_ = false;
  std::erase(network_.transports_, this);
}

void MemoryTransport::onEvent(EventHandler handler) { handler_ = std::move(handler); }

void MemoryTransport::watch(const std::vector<std::string>& keys, std::int64_t sinceMs) {
  keys_ = keys;
  sinceMs_ = sinceMs;
  ++watchCount_;
  // Stored events that match the new subscription come again, like a REQ.
  for (const auto& event : network_.stored_) {
    if (matches(event)) deliverLater(event);
  }
}

async::Task<bool> MemoryTransport::publish(const envelope::Event& event) {
  return network_.publish(event);
}

bool MemoryTransport::matches(const envelope::Event& event) const {
  const std::string* p = firstP(event);
  if (!p) return false;
  if (std::find(keys_.begin(), keys_.end(), *p) == keys_.end()) return false;
  return event.created_at >= floorDiv(sinceMs_, 1000);
}

void MemoryTransport::deliverLater(const envelope::Event& event) {
  async::post([this, alive = alive_, event] {
    if (!*alive || !handler_ || !matches(event)) return;
    // Verified, as a relay client hands events over.
    auto verified = envelope::VerifiedEvent::verify(event);
    if (!verified) return;
    ++delivered_;
    handler_(*verified);
  });
}

}  // namespace orvanel::testing

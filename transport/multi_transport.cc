#include "transport/multi_transport.h"

#include <cctype>
#include <cmath>
#include <string>

namespace orvanel::transport {

namespace {

// A transport that throws, or whose task throws, answers no.
async::Task<bool> publishOn(std::shared_ptr<engine::Transport> transport, envelope::Event event) {
  try {
    co_return co_await transport->publish(event);
  } catch (...) {
    co_return false;
  }
}

// The event's first "expiration" tag in milliseconds, read as JavaScript's
// Number() reads a text; NaN when it is missing or not a number.
double expirationMs(const envelope::Event& event) {
  for (const auto& tag : event.tags) {
    if (tag.empty() || tag[0] != "expiration") continue;
    if (tag.size() < 2) return NAN;
    std::string text = tag[1];
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    while (!text.empty() && !notSpace(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && !notSpace(text[start])) ++start;
    text = text.substr(start);
    if (text.empty()) return 0;  // Number("") is 0
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' &&
          c != '+' && c != '-') {
        return NAN;
      }
    }
    std::size_t used = 0;
    double value = 0;
    try {
      value = std::stod(text, &used);
    } catch (...) {
      return NAN;
    }
    if (used != text.size()) return NAN;
    return value * 1000;
  }
  return NAN;
}

}  // namespace

MultiTransport::MultiTransport(std::shared_ptr<engine::Transport> primary, Clock now)
    : primary_(std::move(primary)), now_(std::move(now)) {
  primary_->onEvent(sourceHandler());
}

engine::Transport::EventHandler MultiTransport::sourceHandler() {
  // Sources may outlive this transport; the token stops late events.
  return [this, alive = life_.token()](const envelope::VerifiedEvent& e) {
    if (alive) arrive(e);
  };
}

void MultiTransport::onEvent(EventHandler handler) {
  receiver_ = handler ? std::move(handler) : [](const envelope::VerifiedEvent&) {};
}

void MultiTransport::watch(const std::vector<std::string>& keys, std::int64_t sinceMs) {
  keys_ = keys;
  sinceMs_ = sinceMs;
  primary_->watch(keys_, sinceMs_);
  for (const auto& extra : extras_) extra->watch(keys_, sinceMs_);
}

void MultiTransport::setExtras(std::vector<std::shared_ptr<engine::Transport>> extras) {
  extras_ = std::move(extras);
  for (const auto& extra : extras_) {
    extra->onEvent(sourceHandler());
    extra->watch(keys_, sinceMs_);
  }
}

// Repeats (the same event from two transports) are dropped by the engine's
// one duplicate check.
void MultiTransport::arrive(const envelope::VerifiedEvent& event) {
  auto receiver = receiver_;  // the receiver may replace itself
  receiver(event);
}

async::Task<bool> MultiTransport::publish(const envelope::Event& given) {
  // The caller's event may not outlive the first suspension.
  envelope::Event event = given;
  auto alive = life_.token();
  // All transports start at once; then every answer is awaited.
  std::vector<async::Task<bool>> running;
  running.push_back(publishOn(primary_, event));
  for (const auto& extra : extras_) running.push_back(publishOn(extra, event));
  std::vector<bool> answers;
  for (auto& task : running) answers.push_back(co_await task);
  bool primaryYes = answers[0];
  bool extraYes = false;
  for (std::size_t i = 1; i < answers.size(); ++i) extraYes = extraYes || answers[i];
  if (alive && !primaryYes && extraYes) keepForRelays(event);
  co_return primaryYes || extraYes;
}

void MultiTransport::keepForRelays(const envelope::Event& event) {
  double until = expirationMs(event);
  if (!std::isfinite(until) || until <= static_cast<double>(now_())) return;
  for (const auto& p : pending_) {
    if (p.event.id == event.id) return;
  }
  pending_.push_back({event, static_cast<std::int64_t>(until)});
  if (pending_.size() > PENDING_LIMIT) pending_.pop_front();
}

async::Task<void> MultiTransport::retryRelays() {
  auto alive = life_.token();
  std::int64_t now = now_();
  std::deque<Pending> due;
  for (auto& p : pending_) {
    if (p.untilMs > now) due.push_back(std::move(p));
  }
  pending_.clear();
  auto primary = primary_;
  for (auto& p : due) {
    bool ok = co_await publishOn(primary, p.event);
    if (!alive) co_return;
    if (!ok) {
      pending_.push_back(std::move(p));
      if (pending_.size() > PENDING_LIMIT) pending_.pop_front();
    }
  }
}

}  // namespace orvanel::transport

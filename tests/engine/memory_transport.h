// An in-memory relay network for engine tests: transports linked to one
// MemoryNetwork publish into it and receive what matches their subscription,
// asynchronously through the main loop like a real relay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/task.h"
#include "engine/transport.h"
#include "envelope/event.h"

namespace orvanel::testing {

class MemoryTransport;

class MemoryNetwork {
 public:
  // What a publication answers.
  enum class Mode {
    Accept,  // stored, delivered to matching subscriptions, true
    Reject,  // not stored, false
    Throw,   // not stored, the publication fails with an error
    Hold,    // not answered until release(): stays outstanding
  };

  MemoryNetwork() = default;
  MemoryNetwork(const MemoryNetwork&) = delete;
  MemoryNetwork& operator=(const MemoryNetwork&) = delete;

  void setMode(Mode mode) { mode_ = mode; }
  Mode mode() const { return mode_; }

  // Answers every held publication with `accept`.
  void release(bool accept);
  std::size_t held() const { return held_.size(); }

  // Events stored on the "relay", in order of publication, without repeats.
  const std::vector<envelope::Event>& stored() const { return stored_; }
  // Every event handed to publish, whatever the answer.
  const std::vector<envelope::Event>& attempts() const { return attempts_; }

  // Stores an event as if someone else had published it, and delivers it.
  void inject(const envelope::Event& event);

 private:
  friend class MemoryTransport;
  struct Held {
    envelope::Event event;
    async::Deferred<bool> result;
  };

  async::Task<bool> publish(const envelope::Event& event);
  void store(const envelope::Event& event);

  Mode mode_ = Mode::Accept;
  std::vector<envelope::Event> stored_;
  std::vector<envelope::Event> attempts_;
  std::vector<Held> held_;
  std::vector<MemoryTransport*> transports_;
};

class MemoryTransport : public engine::Transport {
 public:
  explicit MemoryTransport(MemoryNetwork& network);
  ~MemoryTransport() override;

  void onEvent(EventHandler handler) override;
  void watch(const std::vector<std::string>& keys, std::int64_t sinceMs) override;
  async::Task<bool> publish(const envelope::Event& event) override;

  // What the last watch asked for, and how many watches there were.
  const std::vector<std::string>& keys() const { return keys_; }
  std::int64_t sinceMs() const { return sinceMs_; }
  std::size_t watchCount() const { return watchCount_; }
  std::size_t delivered() const { return delivered_; }

  // Whether the current subscription covers the event: its first "p" tag is
  // one of the keys and it was created at or after the start (in seconds).
  bool matches(const envelope::Event& event) const;

 private:
  friend class MemoryNetwork;
  // Delivers from the main loop, if the transport still exists and the event
  // still matches the subscription by then.
  void deliverLater(const envelope::Event& event);

  MemoryNetwork& network_;
  EventHandler handler_;
  std::vector<std::string> keys_;
  std::int64_t sinceMs_ = 0;
  std::size_t watchCount_ = 0;
  std::size_t delivered_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvanel::testing

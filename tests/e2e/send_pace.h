// Keeps the texts a test or benchmark sends to at most a given number per
// created_at second, as people write. A relay orders the events of one second
// by id, not as they were sent, and returns at most its cap for one request;
// a conversation's ratchet opens a text at most 200 steps ahead of the last
// and keeps at most 200 skipped keys. Hundreds of texts in one second could
// not all be fetched and opened, whatever the client does.
#pragma once

#include <glib.h>

#include <cstdint>

#include "async/task.h"

namespace orvanel::testing {

class SendPace {
 public:
  // fullNow: the current second already holds texts sent before.
  explicit SendPace(int perSecond, bool fullNow = false)
      : perSecond_(perSecond), second_(nowSecond()), inSecond_(fullNow ? perSecond : 0) {}

  // Before a batch of n: waits for the next second when the batch would not
  // fit in this one.
  void before(int n) {
    roll();
    if (inSecond_ + n <= perSecond_) return;
    async::blockOn(async::sleep(static_cast<unsigned>(1000 - nowMs() % 1000 + 5)));
    roll();
  }
  // After the batch went out: it counts whole in the second it ended in (its
  // wraps may carry that second).
  void after(int n) {
    roll();
    inSecond_ += n;
  }

 private:
  static std::int64_t nowMs() { return g_get_real_time() / 1000; }
  static std::int64_t nowSecond() { return nowMs() / 1000; }
  void roll() {
    if (nowSecond() == second_) return;
    second_ = nowSecond();
    inSecond_ = 0;
  }

  int perSecond_;
  std::int64_t second_;
  int inSecond_;
};

}  // namespace orvanel::testing

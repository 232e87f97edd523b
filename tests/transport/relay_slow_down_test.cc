// A relay that answers "rate-limited" gets a pause: the pool holds the next
// publications until the pause ends when they can wait that long, fails
// them at once without sending when they cannot, lengthens the pause with
// every further such answer and starts over after an acceptance. The relay
// is the real relay library refusing on demand (tests/e2e/refusing_relay.mjs).
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/transport/relay_process.h"
#include "tests/transport/support.h"
#include "transport/relay_pool.h"

namespace orvanel::testing {
namespace {

using transport::PublishStatus;
using transport::RelayPool;

// The log lines of the refusing relay for one event: "recv" when it arrived.
int arrivals(const std::string& logFile, const std::string& id) {
  int n = 0;
  for (const auto& line : readLines(logFile)) n += line == "recv " + id ? 1 : 0;
  return n;
}

TEST(RelaySlowDown, ARateLimitedRelayIsGivenAPauseThatGrowsUntilItAccepts) {
  TempDir dir;
  const std::string log = dir.file("relay.log");
  const std::string refuse = dir.file("refuse");
  std::ofstream(refuse) << "on\n";
  auto relay =
      RelayProcess::start("tests/e2e/refusing_relay.mjs", {"--log", log, "--refuse-while", refuse});
  auto settings = fastSettings();
  settings.slowDownDelaysMs = {1000, 2000, 8000};
  RelayPool pool(settings);
  const std::string to = envelope::newKeyPair().pub;
  // A call that may wait 6 s: its connection budget is 5 s.
  const unsigned wait = 6000;

  auto first = wrapTo(to, "first");
  auto out = finishAll(pool.publish({relay->url()}, first, wait));
  EXPECT_EQ(out[0].status, PublishStatus::Refused);
  EXPECT_EQ(out[0].message, "rate-limited: slow down");

  // Within the 1 s pause the next event is held, then sent and answered.
  auto second = wrapTo(to, "second");
  auto pending = pool.publish({relay->url()}, second, wait);
  pump(300);
  EXPECT_EQ(arrivals(log, second.id), 0) << "sent during the pause";
  out = finishAll(std::move(pending));
  EXPECT_EQ(out[0].status, PublishStatus::Refused);
  EXPECT_EQ(arrivals(log, second.id), 1);

  // The second refusal in a row asks for 2 s, still within the budget; the
  // third for 8 s, longer than a call may wait: the next event fails at
  // once and never reaches the relay.
  out = finishAll(pool.publish({relay->url()}, wrapTo(to, "third"), wait));
  EXPECT_EQ(out[0].status, PublishStatus::Refused);
  auto fourth = wrapTo(to, "fourth");
  out = finishAll(pool.publish({relay->url()}, fourth, wait));
  EXPECT_EQ(out[0].status, PublishStatus::Failed);
  EXPECT_EQ(arrivals(log, fourth.id), 0);

  // After the pause the relay accepts again, and the pauses start over.
  std::remove(refuse.c_str());
  pump(8000);
  out = finishAll(pool.publish({relay->url()}, fourth, wait));
  EXPECT_EQ(out[0].status, PublishStatus::Accepted);
  std::ofstream(refuse) << "on\n";
  out = finishAll(pool.publish({relay->url()}, wrapTo(to, "fifth"), wait));
  EXPECT_EQ(out[0].status, PublishStatus::Refused);
  auto sixth = wrapTo(to, "sixth");
  std::remove(refuse.c_str());
  out = finishAll(pool.publish({relay->url()}, sixth, wait));
  EXPECT_EQ(out[0].status, PublishStatus::Accepted) << "the pause after a fresh start is 1 s";
}

}  // namespace
}  // namespace orvanel::testing

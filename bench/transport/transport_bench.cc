// Publish-to-delivery latency and catch-up through the local relay, beside
// the cost of the signature checks alone.
//
//   build/bench/transport/transport_bench
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "envelope/crypto.h"
#include "envelope/event.h"
#include "envelope/wrap.h"
#include "tests/transport/relay_process.h"
#include "transport/relay_pool.h"

namespace {

using namespace orvanel;
using Clock = std::chrono::steady_clock;

// This is the number of wraps stored on the relay for the catch-up and verify benchmarks.
constexpr int kCatchUp = 3000;

// One new sender key signs the whole batch. Each wrap has distinct text, a creation time of now in
// ms (g_get_real_time gives microseconds) and a second time one hour later (3600000 ms).
std::vector<envelope::Event> makeWraps(const std::string& recipient, int n) {
  auto sender = envelope::newKeyPair();
  std::int64_t now = g_get_real_time() / 1000;
  std::vector<envelope::Event> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back(envelope::wrap(sender.priv, recipient, "catch-up message " + std::to_string(i),
                                 now, now + 3600000));
  }
  return out;
}

nlohmann::ordered_json filterFor(const std::string& key) {
  // "since" 0 asks for everything the relay holds for the key, not only new events.
  return {{"kinds", {envelope::WRAP_KIND}}, {"#p", {key}}, {"since", 0}};
}

// Wraps the Deferred's wait in a Task so that blockOn can drive it to its result.
async::Task<transport::PublishOutcome> awaitOutcome(async::Deferred<transport::PublishOutcome> d) {
  co_return co_await d.wait();
}

// Nearest-rank percentile on a sorted copy. With 300 samples, p = 0.99 gives 0.99 * 299 + 0.5 =
// 296.51, so index 296; p = 0.5 gives index 150. Callers pass a non-empty vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_PublishToDelivery(benchmark::State& state) {
  auto relay = testing::RelayProcess::real();
  transport::RelayPool subscriber;
  transport::RelayPool publisher;
  auto me = envelope::newKeyPair();
  // max_iterations is 300 from Iterations(300). One wrap per iteration is made beforehand, so
  // signing stays out of the timing.
  const int n = static_cast<int>(state.max_iterations);
  auto wraps = makeWraps(me.pub, n);
  std::string delivered;
  // The callback keeps the id of the last event delivered; each iteration waits until it equals
  // the one just published.
  auto sub = subscriber.subscribe({relay->url()}, filterFor(me.pub),
                                  [&](const envelope::Event& e) { delivered = e.id; });
  // Warm both connections before measuring.
  auto warm = makeWraps(me.pub, 1)[0];
  publisher.publish({relay->url()}, warm);
  async::runUntil([&] { return delivered == warm.id; }, 10000);

  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    // i steps through the pre-made wraps, one new event per iteration.
    const auto& e = wraps[i++];
    auto start = Clock::now();
    publisher.publish({relay->url()}, e);
    // After 10 s without delivery the benchmark records an error and stops the loop.
    if (!async::runUntil([&] { return delivered == e.id; }, 10000)) {
      state.SkipWithError("event not delivered");
      break;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // With UseManualTime only the span from publish to delivery counts.
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  if (!micros.empty()) {
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    std::printf("publish-to-delivery over %zu events: median %.0f us, p99 %.0f us\n", micros.size(),
                percentile(micros, 0.5), percentile(micros, 0.99));
  }
}
BENCHMARK(BM_PublishToDelivery)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

struct Stored {
  // Being held in the static Stored, the relay process outlives every benchmark that uses it.
  std::unique_ptr<testing::RelayProcess> relay;
  envelope::KeyPair key;
  std::vector<envelope::Event> wraps;
};

// A relay holding kCatchUp wraps for one key, filled once.
Stored& stored() {
  // The relay is filled on first use by any of the three benchmarks; that first caller pays for
  // filling it.
  static Stored s = [] {
    Stored st;
    st.relay = testing::RelayProcess::real();
    st.key = envelope::newKeyPair();
    st.wraps = makeWraps(st.key.pub, kCatchUp);
    // Published in batches so that no OK waits behind thousands of others;
    // only the wraps the relay accepted count.
    transport::RelayPool pool;
    std::vector<envelope::Event> accepted;
    // Batches of 100 wraps, so 3000 wraps make 30 batches, each fully settled before the next
    // starts.
    for (std::size_t start = 0; start < st.wraps.size(); start += 100) {
      std::vector<std::pair<std::size_t, async::Deferred<transport::PublishOutcome>>> batch;
      for (std::size_t i = start; i < std::min(st.wraps.size(), start + 100); ++i) {
        // [0] is the outcome from the only relay URL given.
        batch.emplace_back(i, pool.publish({st.relay->url()}, st.wraps[i])[0]);
      }
      async::runUntil(
          [&] {
            return std::all_of(batch.begin(), batch.end(),
                               [](const auto& b) { return b.second.settled(); });
          },
          60000);
      for (auto& [i, outcome] : batch) {
        // By now every outcome has settled, so blockOn only reads the result.
        auto result = async::blockOn(awaitOutcome(outcome));
        if (result.status == transport::PublishStatus::Accepted) accepted.push_back(st.wraps[i]);
      }
    }
    if (accepted.size() != st.wraps.size()) {
      std::printf("catch-up: only %zu of %zu wraps were stored\n", accepted.size(),
                  st.wraps.size());
    }
    // Only accepted wraps remain, so the catch-up count matches what the relay holds.
    st.wraps = std::move(accepted);
    return st;
  }();
  return s;
}

void BM_CatchUp3000(benchmark::State& state) {
  auto& s = stored();
  for (auto _ : state) {
    // The timing includes connecting and subscribing as well as delivery.
    transport::RelayPool pool;  // a fresh connection each time
    std::size_t got = 0;
    auto start = Clock::now();
    auto sub = pool.subscribe({s.relay->url()}, filterFor(s.key.pub),
                              [&](const envelope::Event&) { ++got; });
    // The iteration ends when the delivered count equals the stored count, with a 60 s cap.
    if (!async::runUntil([&] { return got == s.wraps.size(); }, 60000)) {
      state.SkipWithError("not every stored wrap arrived");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    sub.close();
  }
  state.counters["events"] = static_cast<double>(s.wraps.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.wraps.size()));
}
BENCHMARK(BM_CatchUp3000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor of catch-up: verifying the same 3000 wraps, nothing else.
void BM_Verify3000(benchmark::State& state) {
  auto& s = stored();
  for (auto _ : state) {
    int ok = 0;
    // Only the signature check is timed, with no JSON reading.
    for (const auto& e : s.wraps) ok += envelope::verifyEvent(e) ? 1 : 0;
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.wraps.size()));
}
BENCHMARK(BM_Verify3000)->Unit(benchmark::kMillisecond);

// Verification plus the JSON reading of the relay messages.
void BM_ParseAndVerify3000(benchmark::State& state) {
  auto& s = stored();
  std::vector<std::string> messages;
  for (const auto& e : s.wraps) {
    // The relay-style message texts are built once, outside the loop, with a fixed subscription
    // id.
    messages.push_back("[\"EVENT\",\"sub:1\"," + envelope::eventToText(e) + "]");
  }
  for (auto _ : state) {
    int ok = 0;
    for (const auto& m : messages) {
      // With allow_exceptions false, bad text yields a discarded value instead of throwing.
      auto j = nlohmann::json::parse(m, nullptr, false);
      auto e = envelope::eventFromJson(j[2]);
      ok += e && envelope::verifyEvent(*e) ? 1 : 0;
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.wraps.size()));
}
BENCHMARK(BM_ParseAndVerify3000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

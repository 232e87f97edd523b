// Two cores through the local relay (tools/relay.mjs on loopback), with the
// product's relay settings: one device runs as the application runs it (the
// binding over the sealed store in a temporary data home), the other is an
// engine over its own transports. Prints:
//   - send-to-arrival latency of texts both ways (median, p95, max);
//   - the catch-up of 3000 texts that waited on the relay while the device
//     was closed (sent at most 75 in a second), the relay capped at 100
//     events a request as deployed relays cap them: from the start of the
//     binding until all are in its state (and whether each came once, in
//     order), and until the store has written them; beside it the two floors
//     it is measured against: a bare WebSocket client paging through the same
//     stored events (bench/e2e/page_through.mjs), and the cryptography of
//     opening them (unwrap on one core, divided by the cores). The device is
//     opened again from the same closed state for each run, the bare client
//     paging just before it, and the median of the runs is printed too: on a
//     shared machine one run of either moves by a third; then the least the
//     catch-up can take on these cores, which the relay shares: the
//     program's own cryptography and the relay's CPU, divided by the cores;
//   - the memory of this process over a long exchange in which every text is
//     read and deleted on arrival (resident heap and stacks, and the
//     allocator's bytes in use and held free), after every tenth of it.
//
//   build/bench/e2e/e2e_bench [texts for the latency] [rounds of the exchange, 0: none]
//                             [runs of the catch-up, default 5]
#include <glib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/engine_runner.h"
#include "async/task.h"
#include "engine/engine.h"
#include "envelope/crypto.h"
#include "envelope/wrap.h"
#include "storage/files.h"
#include "storage/store.h"
#include "tests/e2e/send_pace.h"
#include "tests/storage/temp_home.h"
#include "tests/transport/relay_process.h"
#include "transport/nostr_transport.h"

namespace {

using namespace orvanel;
using app::EngineRunner;
using engine::Contact;
using engine::Engine;
using engine::EngineState;

constexpr unsigned GUARD_MS = 600000;
constexpr int CATCH_UP = 3000;
constexpr std::size_t RELAY_CAP = 100;  // events one request returns, as deployed relays cap them

std::int64_t wallMs() { return g_get_real_time() / 1000; }
double monoMs() { return g_get_monotonic_time() / 1000.0; }

// The relay of the run, stopped before an early exit so that it does not
// outlive the benchmark.
testing::RelayProcess* theRelay = nullptr;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "e2e_bench: %s\n", what);
  if (theRelay) theRelay->stop();
  std::exit(1);
}

// CPU time in ms (user and system, all threads) of this process, of its
// waited-for children, and of another process by its id.
double cpuMs(int who) {
  struct rusage use {};
  getrusage(who, &use);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(use.ru_utime) + ms(use.ru_stime);
}
double processCpuMs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the line.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void progress(const char* what) { std::fprintf(stderr, "e2e_bench: %s\n", what); }

template <typename T>
T finish(async::Task<T> task) {
  if (!async::runUntil([&] { return task.done(); }, GUARD_MS)) die("a task did not finish");
  return task.result();
}

bool holds(const Engine& e, const std::string& contact, const std::string& id) {
  auto it = e.state.contacts.find(contact);
  if (it == e.state.contacts.end()) return false;
  for (const auto& m : it->second.messages) {
    if (m.id == id) return true;
  }
  return false;
}

class Peer {
 public:
  explicit Peer(const std::string& relay) {
    nostr_ = std::make_shared<transport::NostrTransport>(
        [this] { return engine_ ? engine_->state.relays : std::vector<std::string>{}; });
    std::vector<std::string> relays = {relay};
    engine_ = std::make_unique<Engine>(
        engine::emptyState(relays), engine::EngineDeps{*nostr_, [](const EngineState&) {}, wallMs});
    engine_->start();
  }
  ~Peer() {
    engine_.reset();
    nostr_->close();
  }
  Engine& operator*() { return *engine_; }
  Engine* operator->() { return engine_.get(); }

 private:
  std::shared_ptr<transport::NostrTransport> nostr_;
  std::unique_ptr<Engine> engine_;
};

std::unique_ptr<EngineRunner> open(storage::Store& store, const std::string& relay) {
  EngineRunner::Options o(store);
  o.freshRelays = std::vector<std::string>{relay};
  auto b = std::make_unique<EngineRunner>(std::move(o));
  b->start();
  if (!async::runUntil([&] { return b->stage() == EngineRunner::Stage::Running; }, GUARD_MS)) {
    die("the binding did not start");
  }
  return b;
}

void close(std::unique_ptr<EngineRunner>& b, storage::Store& store) {
  b.reset();
  store.lockDatabase();
  async::blockOn(store.flush());
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One text from one engine to the other; answers the time until the
// receiving engine holds it, in ms.
double oneText(Engine& from, const std::string& fromContact, Engine& to,
               const std::string& toContact, const std::string& text) {
  double start = monoMs();
  auto sending = from.send(fromContact, text);
  std::optional<engine::Message> m;
  if (!async::runUntil(
          [&] {
            if (!m && sending.done()) m = sending.result();
            return m && holds(to, toContact, m->id);
          },
          GUARD_MS)) {
    die("a text did not arrive");
  }
  return monoMs() - start;
}

// Pairs two engines without contacts through an invite of `host`; answers
// the id of the contact on the host's side, then on the guest's.
std::pair<std::string, std::string> pair(Engine& host, Engine& guest) {
  auto created = host.createInvite();
  if (!finish(guest.scan(created.code)).ok) die("scan failed");
  if (!async::runUntil([&] { return host.state.requests.contains(created.invite.pub); },
                       GUARD_MS)) {
    die("no pairing request");
  }
  finish(host.acceptRequest(created.invite.pub));
  if (!async::runUntil([&] { return !guest.state.contacts.empty(); }, GUARD_MS)) die("no pairing");
  return {host.state.contacts.begin()->first, guest.state.contacts.begin()->first};
}

// Resident anonymous memory of this process (heaps and stacks), in MiB.
double rssAnonMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atof(line.c_str() + 8) / 1024.0;
  }
  return -1;
}

// A text one way, read and deleted where it arrived.
void textReadAndDeleted(Engine& from, const std::string& fromContact, Engine& to,
                        const std::string& toContact, const std::string& text) {
  auto sending = from.send(fromContact, text);
  auto m = finish(std::move(sending));
  if (!m) die("a text was refused");
  if (!async::runUntil([&] { return holds(to, toContact, m->id); }, GUARD_MS))
    die("a text did not arrive");
  finish(to.markRead(toContact, m->id));
  finish(to.deleteNow(toContact, m->id));
}

// The machine's load, to read the figures by: the load averages and the cores.
void printLoad() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  std::printf("== load average %s %s %s on %u cores\n", one.c_str(), five.c_str(), fifteen.c_str(),
              std::thread::hardware_concurrency());
}

// Runs the bare client over the relay for the filter; answers its time in ms
// and leaves the events it received in outFile.
double pageThrough(const std::string& url, const nlohmann::ordered_json& filter,
                   const std::string& outFile, std::size_t& received) {
  std::string command = "node " ORVANEL_SOURCE_DIR "/bench/e2e/page_through.mjs '" + url + "' '" +
                        filter.dump() + "' --out '" + outFile + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) die("the bare client did not start");
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (pclose(pipe) != 0) die("the bare client failed");
  auto answer = nlohmann::json::parse(output, nullptr, false);
  if (!answer.is_object()) die("the bare client answered nothing readable");
  received = answer.value("events", std::size_t{0});
  return answer.value("ms", 0.0);
}

// The events the bare client left in the file, a line each.
std::vector<envelope::Event> readEvents(const std::string& file) {
  std::vector<envelope::Event> events;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto e = envelope::eventFromText(line)) events.push_back(std::move(*e));
  }
  return events;
}

// Opens every event of the file with the key on this thread; answers the time in ms.
// Also answers in crowded the most events of the file that share one second.
double unwrapAll(const std::string& file, const std::string& priv, std::size_t& opened,
                 std::size_t& crowded) {
  std::vector<envelope::Event> events = readEvents(file);
  std::map<std::int64_t, std::size_t> perSecond;
  crowded = 0;
  for (const auto& e : events) crowded = std::max(crowded, ++perSecond[e.created_at]);
  double start = monoMs();
  opened = 0;
  for (const auto& e : events) opened += envelope::unwrap(e, priv) ? 1 : 0;
  return monoMs() - start;
}

// The cryptography of opening every event of the file as the program opens
// them (the relay client's check of the wrap's signature, then the wrap
// opened with the contact's seal key known) on this thread; answers the time in ms.
double openAsTheProgramDoes(const std::string& file, const std::string& priv,
                            const envelope::KnownSealer& sealer) {
  std::vector<envelope::Event> events = readEvents(file);
  double start = monoMs();
  for (auto& e : events) {
    if (auto verified = envelope::VerifiedEvent::verify(std::move(e))) {
      envelope::unwrap(*verified, priv, sealer);
    }
  }
  return monoMs() - start;
}

void printLatency(const char* what, const std::vector<double>& ms) {
  std::printf("%-34s n=%zu  median %.2f ms  p95 %.2f ms  max %.2f ms\n", what, ms.size(),
              percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  int texts = argc > 1 ? std::atoi(argv[1]) : 200;
  if (texts <= 0) texts = 200;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 4000;
  if (rounds < 0) rounds = 4000;
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  if (runs <= 0) runs = 5;
  storage::testing::TempHome home;
  // In memory: the relay is never restarted here.
  // Capped as a deployed relay caps what one request returns.
  auto relay = testing::RelayProcess::real({"--limit", std::to_string(RELAY_CAP)});
  theRelay = relay.get();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  storage::Store store;
  const std::string key = envelope::newKeyPair().priv;
  store.setDatabaseKey(key);

  auto b = open(store, relay->url());
  Peer a(relay->url());
  const auto [bId, aId] = pair(*b->engine(), *a);

  // Latency, both ways, one text at a time after a short warm-up.
  for (int i = 0; i < 10; ++i) oneText(*a, aId, *b->engine(), bId, "warm-up");
  std::vector<double> toDevice, fromDevice;
  for (int i = 0; i < texts; ++i) {
    toDevice.push_back(oneText(*a, aId, *b->engine(), bId, "text " + std::to_string(i)));
    fromDevice.push_back(oneText(*b->engine(), bId, *a, aId, "answer " + std::to_string(i)));
  }
  printLoad();
  std::printf("== (d) send to arrival through the local relay\n");
  printLatency("engine -> device (binding):", toDevice);
  printLatency("device (binding) -> engine:", fromDevice);

  // Catch-up: the device is closed while 3000 texts wait on the relay.
  const std::string devicePriv = b->engine()->state.contacts.at(bId).myPriv;
  const std::string peerPub = b->engine()->state.contacts.at(bId).theirPub;
  const auto deviceFilter = transport::watchFilter(
      b->engine()->watchedKeys(),
      std::max<std::int64_t>(0, b->engine()->state.lastSync - engine::SYNC_LOOKBACK_MS));
  close(b, store);
  progress("device closed; sending the texts that will wait");
  std::vector<std::string> ids;
  double sendStart = monoMs();
  // At most PER_SECOND events to the device in one created_at second (the
  // relay returns at most its cap, 100 here, for one request). The current
  // second already holds texts of the latency runs above.
  constexpr int PER_SECOND = 75;
  constexpr int BATCH = 25;
  testing::SendPace pace(PER_SECOND, /*fullNow=*/true);
  for (int batch = 0; batch < CATCH_UP; batch += BATCH) {
    pace.before(BATCH);
    std::vector<async::Task<std::optional<engine::Message>>> sending;
    for (int i = batch; i < std::min(CATCH_UP, batch + BATCH); ++i) {
      sending.push_back(a->send(aId, "waiting " + std::to_string(i)));
    }
    for (auto& s : sending) {
      auto m = finish(std::move(s));
      if (!m) die("a text was refused");
      ids.push_back(m->id);
    }
    pace.after(BATCH);
  }
  // Those the relay did not acknowledge in time wait in the outbox.
  for (int round = 0; !a->state.outbox.empty(); ++round) {
    if (round == 20) die("the relay does not take the texts");
    finish(a->flushOutbox());
  }
  double sendMs = monoMs() - sendStart;
  progress("texts on the relay; the bare client pages through them");
  const std::string eventsFile = (home.root() / "waiting.jsonl").string();
  std::size_t fetched = 0, opened = 0, crowded = 0;
  double cryptoMs = 0, ownCryptoMs = 0;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The device's state as it was closed: every run of the catch-up starts
  // from it again.
  const auto stateFile = storage::dataDirectory() / "state.enc";
  const auto closedState = home.root() / "closed-state.enc";
  std::filesystem::copy_file(stateFile, closedState);
  const std::unordered_set<std::string> waiting(ids.begin(), ids.end());

  struct Run {
    double bareMs, caughtUp, written, running;
    double bareCpu, bareRelayCpu, ownCpu, relayCpu;  // ms of CPU during (a) and (c)
    std::size_t arrived;
    bool onceInOrder;
  };
  std::vector<Run> done;
  for (int run = 0; run < runs; ++run) {
    // (a) and (c) one after the other, so that both meet the same moment of
    // a shared machine.
    double relayBefore = processCpuMs(relay->pid()), childBefore = cpuMs(RUSAGE_CHILDREN);
    double bareMs = pageThrough(relay->url(), deviceFilter, eventsFile, fetched);
    double bareCpu = cpuMs(RUSAGE_CHILDREN) - childBefore;
    double bareRelayCpu = processCpuMs(relay->pid()) - relayBefore;
    if (run == 0) {
      cryptoMs = unwrapAll(eventsFile, devicePriv, opened, crowded);
      auto sealKey = envelope::conversationKey(devicePriv, peerPub);
      if (!sealKey) die("no seal key");
      ownCryptoMs = openAsTheProgramDoes(eventsFile, devicePriv, {peerPub, *sealKey});
    }
    progress("opening the device");
    std::filesystem::copy_file(closedState, stateFile,
                               std::filesystem::copy_options::overwrite_existing);
    store.setDatabaseKey(key);
    relayBefore = processCpuMs(relay->pid());
    double ownBefore = cpuMs(RUSAGE_SELF);
    double start = monoMs();
    b = open(store, relay->url());
    double running = monoMs() - start;
    // Until every text is in the state, or nothing more has come for 15 s.
    // Counted again only when the conversation changed in length: the check
    // runs at every turn of the loop and must not slow the catch-up it times.
    // Only the messages appended since the last look are checked (all of
    // them again should any have gone), so that the count does not cost the
    // loop time that grows with the square of the texts.
    std::size_t lastLength = 0, lastCount = 0;
    auto count = [&] {
      const auto& messages = b->engine()->state.contacts.at(bId).messages;
      if (messages.size() == lastLength) return lastCount;
      if (messages.size() < lastLength) lastLength = lastCount = 0;
      for (std::size_t i = lastLength; i < messages.size(); ++i) {
        lastCount += waiting.contains(messages[i].id) ? 1 : 0;
      }
      lastLength = messages.size();
      return lastCount;
    };
    std::size_t arrived = 0;
    double lastArrival = monoMs();
    async::runUntil(
        [&] {
          std::size_t n = count();
          if (n != arrived) {
            arrived = n;
            lastArrival = monoMs();
          }
          return arrived == ids.size() || monoMs() - lastArrival > 15000;
        },
        GUARD_MS);
    double caughtUp = lastArrival - start;
    double ownCpu = cpuMs(RUSAGE_SELF) - ownBefore;
    double relayCpu = processCpuMs(relay->pid()) - relayBefore;
    // Each waiting text once, in the order of the seconds they were sent in
    // (a relay orders the events of one second by id, not as they were sent;
    // a text's own time is taken a moment before its wrap's, so a second's
    // boundary may fall between them).
    std::set<std::string> held;
    bool onceInOrder = true;
    std::int64_t lastSent = 0;
    for (const auto& m : b->engine()->state.contacts.at(bId).messages) {
      if (!waiting.contains(m.id)) continue;
      onceInOrder = onceInOrder && held.insert(m.id).second && m.sentAt / 1000 + 1 >= lastSent;
      lastSent = std::max(lastSent, m.sentAt / 1000);
    }
    onceInOrder = onceInOrder && held.size() == ids.size();
    async::blockOn(store.flush());
    double written = monoMs() - start;
    close(b, store);
    done.push_back({bareMs, caughtUp, written, running, bareCpu, bareRelayCpu, ownCpu, relayCpu,
                    arrived, onceInOrder});
  }

  std::printf("== catch-up of %d texts waiting on the relay, %d runs\n", CATCH_UP, runs);
  std::printf("%-34s %.0f ms (%.0f texts/s)\n", "sending them (25 at once, <=75/s):", sendMs,
              CATCH_UP * 1000.0 / sendMs);
  std::printf("%-34s %zu events, at most %zu in one second\n", "on the relay:", fetched, crowded);
  // A second with as many events as the relay returns for one request may
  // hold more that no request brings: the texts among them cannot arrive.
  if (crowded >= RELAY_CAP) {
    std::printf("  a second holds the relay's cap of %zu events or more: texts may be missing\n",
                RELAY_CAP);
  }
  std::printf("%-34s %.0f ms / %u cores = %.0f ms (%zu opened)\n",
              "(b) unwrap on one core:", cryptoMs, cores, cryptoMs / cores, opened);
  const double floorB = cryptoMs / cores;
  std::printf("%5s %9s %9s %9s %8s %10s %9s  %s\n", "run", "start ms", "(a) ms", "(c) ms",
              "(c)/max", "texts/s", "saved ms", "texts that arrived");
  std::vector<double> ratios, as, cs;
  for (std::size_t i = 0; i < done.size(); ++i) {
    const Run& r = done[i];
    double ratio = r.caughtUp / std::max(r.bareMs, floorB);
    ratios.push_back(ratio);
    as.push_back(r.bareMs);
    cs.push_back(r.caughtUp);
    std::printf("%5zu %9.0f %9.0f %9.0f %8.2f %10.0f %9.0f  %zu of %d, %s\n", i + 1, r.running,
                r.bareMs, r.caughtUp, ratio, static_cast<double>(r.arrived) * 1000.0 / r.caughtUp,
                r.written, r.arrived, CATCH_UP,
                r.onceInOrder ? "each once, in order of seconds" : "NOT each once in order");
  }
  std::printf("%-34s (a) %.0f ms, (c) %.0f ms, (c) / max(a, b) %.2f (target <= 1.3)\n",
              "median of the runs:", percentile(as, 0.5), percentile(cs, 0.5),
              percentile(ratios, 0.5));
  // Where the time goes: the CPU both sides spent, and the least wall time
  // that CPU needs on this machine's cores (the relay shares them here).
  std::printf(
      "CPU ms during each run: (a) bare client + relay; (c) program (all threads) + relay\n");
  std::printf("%5s %12s %12s %12s %12s %16s\n", "run", "(a) client", "(a) relay", "(c) program",
              "(c) relay", "(c) CPU / cores");
  for (std::size_t i = 0; i < done.size(); ++i) {
    const Run& r = done[i];
    std::printf("%5zu %12.0f %12.0f %12.0f %12.0f %16.0f\n", i + 1, r.bareCpu, r.bareRelayCpu,
                r.ownCpu, r.relayCpu, (r.ownCpu + r.relayCpu) / cores);
  }
  // The least (c) can take here: the relay shares these cores, so the
  // program's own cryptography and the relay's work on its pages add up
  // before they are divided by the cores, whatever else the program does.
  std::printf("%-34s %.0f ms on one core (one key agreement a wrap)\n",
              "the program's cryptography:", ownCryptoMs);
  std::printf("%5s %24s %10s\n", "run", "(c) floor: (crypto+relay)/cores", "/ max(a,b)");
  for (std::size_t i = 0; i < done.size(); ++i) {
    const Run& r = done[i];
    double least = (ownCryptoMs + r.relayCpu) / cores;
    std::printf("%5zu %24.0f ms %10.2f\n", i + 1, least, least / std::max(r.bareMs, floorB));
  }
  printLoad();

  // Memory over a long exchange, between two more engines paired on the same
  // relay (the device's state above is large and its catch-up is done).
  // Growth that levels off is caches and the bounded lists of delivered and
  // seen events filling; growth that keeps on is a leak.
  if (rounds == 0) return 0;
  Peer x(relay->url());
  Peer y(relay->url());
  const auto [yId, xId] = pair(*x, *y);
  std::printf("== memory over %d rounds (a text each way, read and deleted)\n", rounds);
  std::printf("%8s %10s %14s %14s %12s\n", "rounds", "anon MiB", "malloc in use", "malloc free",
              "seen ids");
  auto memoryRow = [&](int round) {
    struct mallinfo2 mi = mallinfo2();
    std::printf("%8d %10.1f %14.1f %14.1f %12zu\n", round, rssAnonMiB(),
                static_cast<double>(mi.uordblks) / 1048576.0,
                static_cast<double>(mi.fordblks) / 1048576.0, x->state.seen.size());
  };
  memoryRow(0);
  for (int i = 1; i <= rounds; ++i) {
    textReadAndDeleted(*y, xId, *x, yId, "round " + std::to_string(i));
    textReadAndDeleted(*x, yId, *y, xId, "reply " + std::to_string(i));
    if (i % std::max(1, rounds / 10) == 0) memoryRow(i);
  }
  return 0;
}

// Unlock time with a large state: 50 contacts of 200 messages each and a few
// photos. Figures only; nothing here is asserted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/engine_runner.h"
#include "engine/state_json.h"
#include "envelope/crypto.h"
#include "envelope/ratchet.h"
#include "storage/files.h"
#include "storage/lock.h"

namespace {

using namespace orvanel;

// Builds 50 contacts, each with two fresh key pairs, a ratchet and 200 messages. Odd i gives
// "mine"/"sent" and even i gives "theirs"/"received". Only message 0 of contacts 0 to 2 carries
// the 200000-byte image, so there are three images in all.
engine::EngineState largeState() {
  auto s = engine::emptyState(std::vector<std::string>{"ws://127.0.0.1:1"});
  std::string photo(200000, 'A');
  for (int c = 0; c < 50; ++c) {
    auto me = envelope::newKeyPair();
    auto them = envelope::newKeyPair();
    engine::Contact contact;
    contact.id = me.pub;
    contact.myPriv = me.priv;
    contact.myPub = me.pub;
    contact.theirPub = them.pub;
    contact.ratchet = envelope::initRatchet(me.priv, me.pub, them.pub);
    contact.pairedAt = app::EngineRunner::systemNow();
    for (int i = 0; i < 200; ++i) {
      engine::Message m;
      m.id = engine::newId();
      m.side = i % 2 ? "mine" : "theirs";
      m.text = "A message of ordinary length, with a few words in it. #" + std::to_string(i);
      m.ttl = 300000;
      m.sentAt = app::EngineRunner::systemNow();
      m.order = i;
      m.status = i % 2 ? "sent" : "received";
      if (c < 3 && i == 0) m.image = engine::ImageInfo{photo, 640, 480, nullptr};
      contact.messages.push_back(std::move(m));
    }
    // Contacts are keyed by their id, which is set to the contact's own public key.
    s.contacts.emplace(contact.id, contact);
  }
  return s;
}

// A temporary data home holding a PIN record and the sealed large state.
struct Home {
  std::filesystem::path root;
  Home() {
    // mkdtemp fills in the XXXXXX of the buffer in place, which is why a writable `data()` pointer
    // is passed.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanel-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    // Overwrites any existing XDG_DATA_HOME (third argument 1) before either Store in this file is
    // built.
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    storage::Store store;
    storage::Lock lock(store);
    async::blockOn(lock.setPin("1234"));
    store.saveState(engine::stateToText(largeState()));
    // Loading writes the pending state first and waits for that write.
    (void)async::blockOn(store.loadStateText());
    async::blockOn(store.flush());
  }
  ~Home() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root, ec);
  }
};

// Each timed iteration checks the PIN and starts an EngineRunner, then waits up to 60000 ms for it
// to reach Running. Teardown and relocking run with the timer paused, so the next iteration again
// unlocks from a locked store.
void BM_UnlockLargeState(benchmark::State& state) {
  Home home;
  storage::Store store;
  storage::Lock lock(store);
  // Ignores the relay list it is given and builds a transport whose relay list is always empty.
  auto side = [](transport::NostrTransport::RelayList) {
    // No relay: the figure is the local work of the unlock.
    auto t = std::make_shared<transport::NostrTransport>([] { return std::vector<std::string>{}; });
    return app::RelaySide{t, [t] { t->resubscribe(); }, [t] { return t->connected(); },
                          [t] { t->close(); }};
  };
  for (auto _ : state) {
    auto result = async::blockOn(lock.checkPin("1234"));
    if (!result || !result->ok) state.SkipWithError("PIN refused");
    app::EngineRunner::Options o(store);
    o.relays = side;
    app::EngineRunner binding(std::move(o));
    binding.start();
    async::runUntil([&] { return binding.stage() == app::EngineRunner::Stage::Running; }, 60000);
    benchmark::DoNotOptimize(binding.engine());
    state.PauseTiming();
    binding.tearDown();
    store.lockDatabase();
    state.ResumeTiming();
  }
  // Read once after the loop, it gives the size in bytes of the sealed state that each iteration
  // unlocked.
  state.counters["bytes"] =
      static_cast<double>(std::filesystem::file_size(storage::dataDirectory() / "state.enc"));
}
// Five fixed iterations, reported in milliseconds.
BENCHMARK(BM_UnlockLargeState)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

// Relay connections through a real SOCKS5 proxy (Debian's microsocks) in
// front of the real relay, all on loopback. The proxy connects out from
// 127.0.0.2, so the relay's log tells its connections from direct ones
// (127.0.0.1); it resolves names from a hosts file of its own (nss_wrapper),
// so a relay name that only the proxy knows is reachable only through it.
// This process's DNS look-ups go to a resolver that records and refuses
// every name: a look-up the program makes of its own shows there.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/transport/relay_process.h"
#include "tests/transport/socks_proxy.h"
#include "tests/transport/support.h"
#include "transport/nostr_transport.h"
#include "transport/relay_pool.h"
#include "transport/relay_url.h"

namespace {

// refuse records names into this vector; outside a test it is null, so look-ups are refused but
// not recorded.
std::vector<std::string>* gLookups = nullptr;

// Every name look-up ends here: it records the host and fails with G_RESOLVER_ERROR_NOT_FOUND.
GList* refuse(const gchar* host, GError** error) {
  if (gLookups) gLookups->push_back(host);
  g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "no look-ups here: %s", host);
  return nullptr;
}

}  // namespace

extern "C" {
// GObject instance and class structs put the parent first; no fields of their own are needed.
struct RecordingResolver {
  GResolver parent;
};
struct RecordingResolverClass {
  GResolverClass parent_class;
};
// Defines recording_resolver_get_type and needs the class_init and init functions below.
G_DEFINE_TYPE(RecordingResolver, recording_resolver, G_TYPE_RESOLVER)

static GList* rrLookup(GResolver*, const gchar* host, GCancellable*, GError** error) {
  return refuse(host, error);
}
static GList* rrLookupFlags(GResolver*, const gchar* host, GResolverNameLookupFlags, GCancellable*,
                            GError** error) {
  return refuse(host, error);
}
static void rrLookupAsync(GResolver* self, const gchar* host, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer data) {
  // Refuses at once and passes the error to the callback through a GTask; refuse's null result is
  // not needed.
  GTask* task = g_task_new(self, cancellable, callback, data);
  GError* error = nullptr;
  refuse(host, &error);
  g_task_return_error(task, error);
  g_object_unref(task);
}
static void rrLookupFlagsAsync(GResolver* self, const gchar* host, GResolverNameLookupFlags,
                               GCancellable* cancellable, GAsyncReadyCallback callback,
                               gpointer data) {
  rrLookupAsync(self, host, cancellable, callback, data);
}
static GList* rrLookupFinish(GResolver*, GAsyncResult* result, GError** error) {
  // Gives back the error stored by the async path, along with a null list.
  return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}
// Every by-name slot is replaced, with and without flags, sync and async.
static void recording_resolver_class_init(RecordingResolverClass* klass) {
  GResolverClass* r = G_RESOLVER_CLASS(klass);
  r->lookup_by_name = rrLookup;
  r->lookup_by_name_async = rrLookupAsync;
  r->lookup_by_name_finish = rrLookupFinish;
  r->lookup_by_name_with_flags = rrLookupFlags;
  r->lookup_by_name_with_flags_async = rrLookupFlagsAsync;
  r->lookup_by_name_with_flags_finish = rrLookupFinish;
}
static void recording_resolver_init(RecordingResolver*) {}
}

namespace orvanel::transport {
namespace {

using testing::fastSettings;
using testing::finish;
using testing::finishAll;
using testing::pump;
using testing::RelayProcess;
using testing::TempDir;
using testing::wrapTo;

using testing::kProxyOutAddress;
using testing::SocksProxy;

// A name no resolver of this machine knows; only the proxy's hosts file does.
constexpr const char* kProxyOnlyName = "relay.proxy-only.test";

// The peers the relay logged, one per connection, in order.
std::vector<std::string> peers(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& line : testing::readLines(log)) {
    // A log line "from <addr>" marks one connection, and the address after it is kept.
    if (line.rfind("from ", 0) == 0) out.push_back(line.substr(5));
  }
  return out;
}

// The pool's state for url, or Idle with no reason if the pool has no state for it.
RelayState stateOf(const RelayPool& pool, const std::string& url) {
  for (const auto& s : pool.relayStates()) {
    if (s.url == url) return s;
  }
  return {url, RelayState::Kind::Idle, ""};
}

class ProxyTest : public ::testing::Test {
 protected:
  // Set once for the whole suite as the process's default resolver, so GLib name look-ups here go
  // to refuse.
  static void SetUpTestSuite() {
    g_resolver_set_default(G_RESOLVER(g_object_new(recording_resolver_get_type(), nullptr)));
  }
  void SetUp() override {
    lookups_.clear();
    gLookups = &lookups_;
    // The proxy's own hosts file maps the proxy-only name to 127.0.0.1.
    std::ofstream(dir_.file("hosts")) << "127.0.0.1 " << kProxyOnlyName << "\n";
    relay_ = RelayProcess::real({"--log", log_});
    proxy_ = std::make_unique<SocksProxy>(dir_.file("hosts"));
  }
  // Cleared so that a look-up after the test does not write into this fixture's vector.
  void TearDown() override { gLookups = nullptr; }

  RelaySettings through(bool proxied) {
    auto s = fastSettings();
    if (proxied) s.socksProxy = proxy_->address();
    return s;
  }
  // The relay's URL by the proxy-only name. The pool keys its states by the normalized form, which
  // ends in "/".
  std::string byName() const { return "ws://" + std::string(kProxyOnlyName) + ":" + port(); }
  std::string port() const { return std::to_string(relay_->port()); }

  TempDir dir_;
  // dir_ is declared above this member, so it already exists when this path is built.
  std::string log_ = dir_.file("relay.log");
  std::vector<std::string> lookups_;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<SocksProxy> proxy_;
};

TEST_F(ProxyTest, ThroughTheProxyANameOnlyItKnowsIsReachedAndNothingIsLookedUpHere) {
  RelayPool pool(through(true));
  auto me = envelope::newKeyPair();
  std::vector<envelope::Event> got;
  auto sub = pool.subscribe({byName()}, {{"kinds", {envelope::WRAP_KIND}}, {"#p", {me.pub}}},
                            [&](const envelope::Event& e) { got.push_back(e); });
  auto event = wrapTo(me.pub, "through the proxy");
  // Published to the relay by name and by address: two pool entries, each with its own connection
  // through the proxy.
  auto out = finishAll(pool.publish({byName(), relay_->url()}, event));
  EXPECT_EQ(out[0].status, PublishStatus::Accepted) << out[0].message;
  EXPECT_EQ(out[1].status, PublishStatus::Accepted) << out[1].message;
  ASSERT_TRUE(async::runUntil([&] { return got.size() == 1; }, 10000));
  EXPECT_EQ(stateOf(pool, byName() + "/").kind, RelayState::Kind::Connected);

  // The streamed message is built only when the check fails, so front() is read only from a
  // non-empty vector.
  EXPECT_TRUE(lookups_.empty()) << "looked up here: " << lookups_.front();
  auto seen = peers(log_);
  ASSERT_EQ(seen.size(), 2u);  // the name and the address: two relays, two connections
  // Both connections reached the relay from the proxy's outgoing address and none came directly.
  for (const auto& peer : seen) EXPECT_EQ(peer, kProxyOutAddress);
}

TEST_F(ProxyTest, DirectTheNameIsLookedUpHereAndNotFound) {
  RelayPool pool(through(false));
  auto out = finishAll(pool.publish({byName()}, wrapTo(envelope::newKeyPair().pub)));
  EXPECT_EQ(out[0].status, PublishStatus::Failed);
  EXPECT_EQ(stateOf(pool, byName() + "/"),
            (RelayState{byName() + "/", RelayState::Kind::Failed, "not found"}));
  ASSERT_FALSE(lookups_.empty());
  for (const auto& name : lookups_) EXPECT_EQ(name, kProxyOnlyName);
  // The relay saw no connection at all.
  EXPECT_TRUE(peers(log_).empty());
}

TEST_F(ProxyTest, WithTheProxyDownNothingReachesTheRelayAndTheRelaysSaySo) {
  // Stopped before the pool exists, so no attempt can get through.
  proxy_->stop();
  RelayPool pool(through(true));
  auto me = envelope::newKeyPair();
  auto sub = pool.subscribe({relay_->url(), byName()},
                            {{"kinds", {envelope::WRAP_KIND}}, {"#p", {me.pub}}},
                            [](const envelope::Event&) {});
  auto out = finishAll(pool.publish({relay_->url(), byName()}, wrapTo(me.pub)));
  for (const auto& o : out) EXPECT_EQ(o.status, PublishStatus::Failed);
  for (const auto& url : {relay_->url() + "/", byName() + "/"}) {
    // The address and the name both fail at the proxy, so the name is never looked up here.
    EXPECT_EQ(stateOf(pool, url).reason, "proxy unreachable") << url;
  }
  // Leaves time for any late attempt to show up in the log.
  pump(300);
  EXPECT_TRUE(peers(log_).empty());
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(ProxyTest, AnOpenConnectionLostWithTheProxyIsRetriedOnlyThroughIt) {
  RelayPool pool(through(true));
  auto me = envelope::newKeyPair();
  auto sub = pool.subscribe({relay_->url()}, {{"kinds", {envelope::WRAP_KIND}}, {"#p", {me.pub}}},
                            [](const envelope::Event&) {});
  std::string url = relay_->url() + "/";
  ASSERT_TRUE(async::runUntil(
      [&] { return stateOf(pool, url).kind == RelayState::Kind::Connected; }, 10000));
  proxy_->stop();
  // Reconnection attempts (every 100–200 ms here) all fail at the proxy.
  ASSERT_TRUE(
      async::runUntil([&] { return stateOf(pool, url).reason == "proxy unreachable"; }, 10000));
  // More retries run during this wait, yet the log still shows only the first connection.
  pump(500);
  EXPECT_EQ(peers(log_), std::vector<std::string>{kProxyOutAddress});
  proxy_->start();
  ASSERT_TRUE(async::runUntil(
      [&] {
        return stateOf(pool, url).kind == RelayState::Kind::Connected && peers(log_).size() == 2;
      },
      10000));
  // The reconnection also came from the proxy's address, not from 127.0.0.1.
  EXPECT_EQ(peers(log_), (std::vector<std::string>{kProxyOutAddress, kProxyOutAddress}));
}

TEST_F(ProxyTest, TheTransportSwitchesBetweenTheProxyAndDirect) {
  std::vector<std::string> list = {relay_->url()};
  // The list is read through the lambda, so changing list changes what the next resubscription
  // uses.
  NostrTransport transport([&] { return list; }, fastSettings());
  transport.watch({envelope::newKeyPair().pub}, 0);
  auto connectedVia = [&](std::size_t n) {
    return async::runUntil([&] { return transport.connected() == 1 && peers(log_).size() == n; },
                           10000);
  };
  ASSERT_TRUE(connectedVia(1));
  // A route with true sends connections through the given proxy, as the second peer in the log
  // shows.
  Route tor{true, proxy_->address()};
  transport.setRoute(tor);
  ASSERT_TRUE(connectedVia(2));
  // false with the same address goes direct again, so the address alone does not decide the route.
  transport.setRoute(Route{false, proxy_->address()});
  ASSERT_TRUE(connectedVia(3));
  // Each route change closed the connection and opened a new one: direct, through the proxy, then
  // direct.
  EXPECT_EQ(peers(log_), (std::vector<std::string>{"127.0.0.1", kProxyOutAddress, "127.0.0.1"}));

  // A relay taken off the list is closed at the next resubscription; the
  // states follow the list.
  list = {byName()};
  // Setting the route again brings the resubscription that drops the old relay and reaches the
  // name through the proxy.
  transport.setRoute(tor);
  ASSERT_TRUE(async::runUntil(
      [&] {
        auto states = transport.relayStates();
        return states.size() == 1 && states[0].kind == RelayState::Kind::Connected;
      },
      10000));
  EXPECT_EQ(transport.connected(), 1);
  // The proxy resolved the name; this process never looked it up.
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(ProxyTest, FailedAttemptsNameTheirReason) {
  int closed = testing::unusedPort();
  // A listener that never answers: connections wait in its backlog.
  GSocketListener* silent = g_socket_listener_new();
  guint16 silentPort = g_socket_listener_add_any_inet_port(silent, nullptr, nullptr);
  auto settings = through(false);
  // A short connect timeout, so the silent case fails after about a second.
  settings.connectTimeoutMs = 1000;
  RelayPool direct(settings);
  settings.socksProxy = proxy_->address();
  RelayPool proxied(settings);
  struct Case {
    RelayPool* pool;
    std::string url;
    std::string reason;
  };
  std::vector<Case> cases = {
      {&direct, "ws://127.0.0.1:" + std::to_string(closed), "refused"},
      {&proxied, "ws://127.0.0.1:" + std::to_string(closed), "refused"},
      {&direct, "wss://127.0.0.1:" + port(), "TLS"},
      {&proxied, "wss://127.0.0.1:" + port(), "TLS"},
      {&direct, "ws://127.0.0.1:" + std::to_string(silentPort), "timed out"},
      {&direct, "wss://abcdefghijklmnop.onion", "needs Tor"},
  };
  for (const auto& c : cases) {
    auto out = finishAll(c.pool->publish({c.url}, wrapTo(envelope::newKeyPair().pub)));
    EXPECT_EQ(out[0].status, PublishStatus::Failed) << c.url;
    // States are looked up by the normalized URL, because the pool stores them under that form.
    EXPECT_EQ(stateOf(*c.pool, *normalizeRelayUrl(c.url)).reason, c.reason) << c.url;
  }
  // Closed only after all cases, so the silent port stays open while the timeout case runs.
  g_socket_listener_close(silent);
  g_object_unref(silent);
}

}  // namespace
}  // namespace orvanel::transport

#include "host/app_commands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "envelope/invite.h"
#include "host/persist_first.h"
#include "host/photos.h"
#include "transport/relay_url.h"

namespace orvanel::host {

namespace {

using AppPtr = std::shared_ptr<App>;

constexpr const char* kLocked = "locked";
constexpr const char* kBadArguments = "bad arguments";

// Argument readers: the member when present with the right type, else
// nullopt. Engine commands answer null for arguments they cannot use; the
// other commands refuse them with "bad arguments".
std::optional<std::string> textOf(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> boolOf(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<double> numberOf(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A whole number within the range of int64 (JSON from the page may carry it
// as 300000 or 300000.0).
std::optional<std::int64_t> wholeOf(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  double v = it->get<double>();
  if (!std::isfinite(v) || std::floor(v) != v || std::fabs(v) > 9007199254740991.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

std::string requiredText(const Json& args, const char* name) {
  auto v = textOf(args, name);
  if (!v) throw CommandError(kBadArguments);
  return *v;
}

engine::Engine& requireEngine(App& app) {
  auto* e = app.engine();
  if (!e) throw CommandError(kLocked);
  return *e;
}

Json stringList(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// ---- Lock --------------------------------------------------------------------

async::Task<Json> lockState(AppPtr app, Json) {
  auto pin = co_await app->lock().loadPin();
  Json o = Json::object();
  if (pin) {
    Json p = Json::object();
    p["len"] = pin->len ? Json(*pin->len) : Json(nullptr);
    p["fails"] = pin->fails;
    p["waitUntil"] = pin->waitUntil;
    o["pin"] = std::move(p);
  } else {
    o["pin"] = nullptr;
  }
  co_return o;
}

async::Task<Json> lockCheckPin(AppPtr app, Json args) {
  std::string pin = requiredText(args, "pin");
  auto result = co_await app->lock().checkPin(std::move(pin));
  if (!result) co_return nullptr;
  Json o = Json::object();
  if (result->ok) {
    // The lock has handed the key to the store; it goes no further.
    app->startBinding();
    o["ok"] = true;
    co_return o;
  }
  o["ok"] = false;
  o["waitMs"] = result->waitMs;
  o["triesLeft"] = result->triesLeft;
  co_return o;
}

async::Task<Json> lockSetPin(AppPtr app, Json args) {
  std::string pin = requiredText(args, "pin");
  co_await app->lock().setPin(std::move(pin));
  // A first PIN made a new key: the engine starts on it as after a right PIN.
  app->startBinding();
  co_return true;
}

async::Task<Json> lockEvents(AppPtr app, Json) {
  auto events = co_await app->lock().lockEvents();
  Json list = Json::array();
  for (const auto& e : events) {
    Json o = Json::object();
    o["at"] = e.at;
    o["kind"] = e.kind;
    list.push_back(std::move(o));
  }
  co_return list;
}

async::Task<Json> lockRecordEvent(AppPtr app, Json args) {
  // Logging never fails its caller.
  if (auto kind = textOf(args, "kind")) {
    try {
      co_await app->lock().recordLockEvent(*kind);
    } catch (...) {
    }
  }
  co_return true;
}

async::Task<Json> resetApp(AppPtr app, Json) {
  app->stopBinding();
  co_await app->lock().resetApp();
  co_return true;
}

// ---- Settings ----------------------------------------------------------------

bool sealedName(const std::string& name, bool writing) {
  if (name == "replyClears" || name == "sounds" || name == "notify") {
    return true;
  }
  // An old place of the colour mode: read once to move it to the device.
  return !writing && name == "colorMode";
}

bool deviceName(const std::string& name) { return name == "colorMode" || name == "updateCheck"; }

async::Task<Json> settingGet(AppPtr app, Json args) {
  std::string name = requiredText(args, "name");
  if (!sealedName(name, false)) throw CommandError(kBadArguments);
  // Waits for the key while locked, like the store's own read.
  auto value = co_await app->store().loadSetting(name);
  co_return value ? Json(*value) : Json(nullptr);
}

async::Task<Json> settingSet(AppPtr app, Json args) {
  std::string name = requiredText(args, "name");
  std::string value = requiredText(args, "value");
  if (!sealedName(name, true)) throw CommandError(kBadArguments);
  if (!app->store().databaseKey()) throw CommandError(kLocked);
  if (name == "notify") app->switchNotifications(value == "1");
  co_await app->store().saveSetting(name, value);
  co_return true;
}

async::Task<Json> deviceSettingGet(AppPtr app, Json args) {
  std::string name = requiredText(args, "name");
  if (!deviceName(name)) throw CommandError(kBadArguments);
  auto value = co_await app->store().loadDeviceSetting(name);
  co_return value ? Json(*value) : Json(nullptr);
}

async::Task<Json> deviceSettingSet(AppPtr app, Json args) {
  std::string name = requiredText(args, "name");
  std::string value = requiredText(args, "value");
  if (!deviceName(name)) throw CommandError(kBadArguments);
  co_await app->store().saveDeviceSetting(name, value);
  co_return true;
}

// ---- Engine operations -----------------------------------------------------

Json inviteCodeJson(const std::string& code, std::int64_t expiresAt) {
  Json o = Json::object();
  o["code"] = code;
  o["link"] = envelope::inviteLink(code);
  o["expiresAt"] = expiresAt;
  return o;
}

Json inviteCreate(App& app) {
  auto& engine = requireEngine(app);
  // Raises the full-contacts text, which the page shows as it is.
  auto created = engine.createInvite();
  const auto& invite = created.invite;
  Json o = Json::object();
  o["pub"] = invite.pub;
  o["code"] = created.code;
  o["link"] = envelope::inviteLink(created.code);
  o["createdAt"] =
      invite.createdAt ? *invite.createdAt : invite.expiresAt - envelope::INVITE_LIFETIME_MS;
  o["expiresAt"] = invite.expiresAt;
  return o;
}

Json inviteSetLifetime(App& app, const Json& args) {
  auto& engine = requireEngine(app);
  auto pub = textOf(args, "pub");
  auto lifetime = wholeOf(args, "lifetimeMs");
  if (!pub || !lifetime) return nullptr;
  auto code = engine.setInviteLifetime(*pub, *lifetime);
  if (!code) return nullptr;
  auto it = engine.state.invites.find(*pub);
  if (it == engine.state.invites.end()) return nullptr;
  return inviteCodeJson(*code, it->second.expiresAt);
}

async::Task<Json> scan(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  auto code = textOf(args, "code");
  if (!code) co_return nullptr;
  auto result = co_await engine.scan(*code);
  Json o = Json::object();
  o["ok"] = result.ok;
  if (result.ok) {
    o["safety"] = stringList(result.safety);
    o["expiresAt"] = result.expiresAt;
  } else {
    o["reason"] = result.reason;
  }
  co_return o;
}

async::Task<Json> requestAccept(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  if (auto pub = textOf(args, "invitePub")) co_await engine.acceptRequest(*pub);
  co_return nullptr;
}

async::Task<Json> requestReject(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  if (auto pub = textOf(args, "invitePub")) co_await engine.rejectRequest(*pub);
  co_return nullptr;
}

async::Task<Json> send(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  auto contact = textOf(args, "contactId");
  auto text = textOf(args, "text");
  std::optional<bool> keep = args.contains("keepCopy") ? boolOf(args, "keepCopy") : true;
  if (!contact || !text || !keep) co_return nullptr;
  engine::SendOptions options;
  options.keepCopy = *keep;
  (void)co_await engine.send(*contact, *text, options);
  co_return nullptr;
}

async::Task<Json> markRead(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  auto contact = textOf(args, "contactId");
  auto msg = textOf(args, "msgId");
  if (contact && msg) co_await engine.markRead(*contact, *msg);
  co_return nullptr;
}

async::Task<Json> deleteNow(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  auto contact = textOf(args, "contactId");
  auto msg = textOf(args, "msgId");
  if (contact && msg) co_await engine.deleteNow(*contact, *msg);
  co_return nullptr;
}

async::Task<Json> setTtl(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  auto contact = textOf(args, "contactId");
  auto ttl = wholeOf(args, "ttl");
  if (contact && ttl) co_await engine.setTtl(*contact, *ttl);
  co_return nullptr;
}

async::Task<Json> reportScreenshot(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  if (auto contact = textOf(args, "contactId")) co_await engine.reportScreenshot(*contact);
  co_return nullptr;
}

async::Task<Json> sendImage(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  auto contact = textOf(args, "contactId");
  auto data = textOf(args, "data");
  auto w = numberOf(args, "w");
  auto h = numberOf(args, "h");
  std::optional<bool> keep = args.contains("keepCopy") ? boolOf(args, "keepCopy") : true;
  if (!contact || !data || !w || !h || !keep) co_return nullptr;
  engine::SendOptions options;
  options.keepCopy = *keep;
  (void)co_await engine.sendImage(*contact, *data, *w, *h, options);
  co_return nullptr;
}

async::Task<Json> showNextImage(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  if (auto contact = textOf(args, "contactId")) co_await engine.showNextImage(*contact);
  co_return nullptr;
}

async::Task<Json> groupCreate(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  auto it = args.find("contactIds");
  if (it == args.end() || !it->is_array()) co_return nullptr;
  std::vector<std::string> ids;
  for (const auto& id : *it) {
    if (!id.is_string()) co_return nullptr;
    ids.push_back(id.get<std::string>());
  }
  auto group = co_await engine.createGroup(std::move(ids));
  co_return group ? Json(*group) : Json(nullptr);
}

async::Task<Json> groupSend(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  auto group = textOf(args, "groupId");
  auto text = textOf(args, "text");
  if (group && text) (void)co_await engine.sendGroup(*group, *text);
  co_return nullptr;
}

async::Task<Json> groupDeleteNow(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  auto group = textOf(args, "groupId");
  auto msg = textOf(args, "msgId");
  if (group && msg) co_await engine.deleteGroupNow(*group, *msg);
  co_return nullptr;
}

async::Task<Json> groupLeave(AppPtr app, Json args) {
  auto& engine = requireEngine(*app);
  if (auto group = textOf(args, "groupId")) co_await engine.leaveGroup(*group);
  co_return nullptr;
}

Json removeContact(App& app, const Json& args) {
  auto& engine = requireEngine(app);
  if (auto contact = textOf(args, "contactId")) engine.removeContact(*contact);
  return nullptr;
}

Json relayStatus(App& app) {
  auto* binding = app.binding();
  if (!binding || !app.engine()) throw CommandError(kLocked);
  Json o = Json::object();
  o["connected"] = binding->connected();
  o["total"] = binding->total();
  return o;
}

// ---- Network -----------------------------------------------------------------

engine::Binding& requireRunning(App& app) {
  auto* binding = app.binding();
  if (!binding || !app.engine()) throw CommandError(kLocked);
  return *binding;
}

Json routeJson(const transport::Route& route) {
  Json o = Json::object();
  o["tor"] = route.tor;
  o["proxy"] = route.proxy;
  return o;
}

Json refusal(const char* reason) {
  Json o = Json::object();
  o["ok"] = false;
  o["reason"] = reason;
  return o;
}

const char* refusalName(transport::RelayRefusal refusal) {
  switch (refusal) {
    case transport::RelayRefusal::Malformed:
      return "malformed";
    case transport::RelayRefusal::NotLocal:
      return "not-local";
    case transport::RelayRefusal::NeedsTor:
      return "needs-tor";
    case transport::RelayRefusal::Duplicate:
      return "duplicate";
  }
  return "malformed";
}

Json networkGet(App& app) { return routeJson(requireRunning(app).route()); }

async::Task<Json> networkSetTor(AppPtr app, Json args) {
  auto on = boolOf(args, "on");
  auto proxy = textOf(args, "proxy");
  if (!on || !proxy) throw CommandError(kBadArguments);
  requireRunning(*app);
  auto address = transport::normalizeProxyAddress(*proxy);
  if (!address) co_return refusal("proxy-address");
  transport::Route route{*on, *address};
  // The new way applies at once, before the setting is on disk: turning the
  // proxy on must not wait for a write while direct connections stay open.
  app->binding()->setRoute(route);
  app->rememberRoute(route);
  co_await app->store().saveSetting(engine::NETWORK_SETTING, transport::routeToText(route));
  Json o = routeJson(route);
  o["ok"] = true;
  co_return o;
}

Json relayAdd(App& app, const Json& args) {
  auto& binding = requireRunning(app);
  auto url = textOf(args, "url");
  if (!url) throw CommandError(kBadArguments);
  std::vector<std::string> relays = app.engine()->state.relays;
  auto check = transport::checkNewRelay(*url, relays, binding.route().tor);
  if (!check.url) return refusal(refusalName(check.refusal));
  relays.push_back(*check.url);
  binding.setRelays(std::move(relays));
  Json o = Json::object();
  o["ok"] = true;
  o["url"] = *check.url;
  return o;
}

// False when the relay is not listed or is the last one.
Json relayRemove(App& app, const Json& args) {
  auto& binding = requireRunning(app);
  auto url = textOf(args, "url");
  if (!url) throw CommandError(kBadArguments);
  std::vector<std::string> relays = app.engine()->state.relays;
  auto it = std::find(relays.begin(), relays.end(), *url);
  if (it == relays.end() || relays.size() <= 1) return false;
  relays.erase(it);
  binding.setRelays(std::move(relays));
  return true;
}

Json relaysReset(App& app, const std::optional<std::vector<std::string>>& fresh) {
  auto& binding = requireRunning(app);
  binding.setRelays(fresh ? *fresh : engine::freshStateRelays());
  return true;
}

// ---- View ----------------------------------------------------------------------

async::Task<Json> viewWaitCommand(AppPtr app, Json args) {
  auto after = numberOf(args, "after");
  if (!after) throw CommandError(kBadArguments);
  co_return co_await App::viewWait(std::move(app), *after);
}

template <typename F>
Dispatcher::AsyncHandler async(AppPtr app, F f) {
  return [app, f](Json args) { return f(app, std::move(args)); };
}

}  // namespace

// ---- App ---------------------------------------------------------------------

App::App() : App(Options{}) {}

App::App(Options options)
    : options_(std::move(options)),
      lock_(store_, options_.now ? options_.now : storage::Lock::Clock(storage::Lock::systemNow)) {}

App::~App() {
  binding_.reset();
  held_.reset();
}

engine::Engine* App::engine() { return binding_ ? binding_->engine() : nullptr; }

void App::startBinding() {
  if (binding_) return;
  engine::Binding::Options o(store_);
  o.now = options_.now;
  o.stepMs = options_.stepMs;
  // Nothing leaves for the relays before the state that made it is on disk.
  engine::RelaySideFactory relays = options_.relays ? options_.relays : engine::nostrRelaySide;
  storage::Store* store = &store_;
  o.relays = [relays, store](transport::NostrTransport::RelayList list) {
    engine::RelaySide side = relays(std::move(list));
    side.transport = std::make_shared<PersistFirst>(std::move(side.transport), *store);
    return side;
  };
  o.freshRelays = options_.freshRelays;
  o.onChange = [this](engine::Binding::Change change) {
    if (change == engine::Binding::Change::Started && binding_) knownRoute_ = binding_->route();
    if (change == engine::Binding::Change::Clock && !stepChangedView()) return;
    bump();
  };
  o.onNotices = [this](std::vector<engine::Notice> notices) { addNotices(std::move(notices)); };
  // The switch is read before the state, so it is known before the first notice.
  if (options_.onNotifySwitch) (void)readNotifySwitch();
  binding_ = std::make_unique<engine::Binding>(std::move(o));
  binding_->setVisible(visible_);
  binding_->start();
}

async::Task<void> App::readNotifySwitch() {
  auto alive = alive_.token();
  std::optional<std::string> value;
  try {
    value = co_await store_.loadSetting("notify");
  } catch (const std::exception&) {
    co_return;  // the state does not open: the engine will not run either
  }
  if (alive) switchNotifications(value && *value == "1");
}

void App::switchNotifications(bool on) {
  if (options_.onNotifySwitch) options_.onNotifySwitch(on);
}

void App::stopBinding() {
  if (!binding_) return;
  binding_->tearDown();
  binding_.reset();
  notices_.clear();
  bump();
}

void App::lockNow() {
  stopBinding();
  store_.lockDatabase();
  bump();
}

void App::bump() {
  ++version_;
  if (held_) {
    auto waiter = std::move(*held_);
    held_.reset();
    waiter.resolve(true);
  }
}

void App::addNotices(std::vector<engine::Notice> notices) {
  if (options_.onNotices) options_.onNotices(notices);
  for (auto& n : notices) notices_.push_back({++noticeSeq_, std::move(n)});
}

void App::clearNotices(double upTo) {
  std::erase_if(notices_, [upTo](const NumberedNotice& n) { return n.seq <= upTo; });
}

Json App::view() const {
  const engine::Engine* e = binding_ ? binding_->engine() : nullptr;
  if (!e) return nullptr;
  ViewClock clock{binding_->now(), binding_->connected(), binding_->total(),
                  binding_->relayStates()};
  return buildView(e->state, clock, notices_, noticeSeq_);
}

App::Shown App::nowShown() const {
  if (!binding_ || !binding_->engine()) return Shown{};
  return Shown{noticeSeq_, binding_->connected(), binding_->total(), binding_->relayStates()};
}

bool App::stepChangedView() const { return nowShown() != shown_; }

Json App::answer() {
  Json o = Json::object();
  o["version"] = version_;
  o["view"] = view();
  shown_ = nowShown();
  return o;
}

async::Task<Json> App::viewWait(std::shared_ptr<App> app, double after) {
  if (static_cast<double>(app->version_) > after) co_return app->answer();
  // A call still held (the page was reloaded) is answered now with the
  // current view; this one is held in its place.
  if (app->held_) {
    auto old = std::move(*app->held_);
    app->held_.reset();
    old.resolve(true);
  }
  async::Deferred<bool> wake;
  app->held_ = wake;
  co_await wake.wait();
  co_return app->answer();
}

void App::setVisible(bool visible) {
  visible_ = visible;
  if (binding_) binding_->setVisible(visible);
}

std::optional<std::string> App::photo(std::string_view path) const {
  const engine::Engine* e = binding_ ? binding_->engine() : nullptr;
  if (!e || !store_.databaseKey()) return std::nullopt;
  auto ref = parseMediaPath(path);
  if (!ref) return std::nullopt;
  return photoBytes(e->state, *ref);
}

async::Task<void> App::shutdown() {
  stopBinding();
  co_await store_.flush();
}

// ---- Registration ------------------------------------------------------------

void registerAppCommands(Dispatcher& d, std::shared_ptr<App> app) {
  d.addAsync("lock_state", async(app, lockState));
  d.addAsync("lock_check_pin", async(app, lockCheckPin));
  d.addAsync("lock_set_pin", async(app, lockSetPin));
  d.addAsync("lock_events", async(app, lockEvents));
  d.addAsync("lock_record_event", async(app, lockRecordEvent));
  d.add("lock_now", [app](const Json&) -> Json {
    app->lockNow();
    return true;
  });
  d.addAsync("reset_app", async(app, resetApp));

  d.addAsync("setting_get", async(app, settingGet));
  d.addAsync("setting_set", async(app, settingSet));
  d.addAsync("device_setting_get", async(app, deviceSettingGet));
  d.addAsync("device_setting_set", async(app, deviceSettingSet));

  d.add("invite_create", [app](const Json&) { return inviteCreate(*app); });
  d.add("invite_set_lifetime", [app](const Json& a) { return inviteSetLifetime(*app, a); });
  d.add("invite_cancel", [app](const Json& args) -> Json {
    auto& engine = requireEngine(*app);
    if (auto pub = textOf(args, "pub")) engine.cancelInvite(*pub);
    return nullptr;
  });
  d.addAsync("scan", async(app, scan));
  d.addAsync("request_accept", async(app, requestAccept));
  d.addAsync("request_reject", async(app, requestReject));
  d.addAsync("send", async(app, send));
  d.addAsync("mark_read", async(app, markRead));
  d.addAsync("delete_now", async(app, deleteNow));
  d.addAsync("set_ttl", async(app, setTtl));
  d.addAsync("report_screenshot", async(app, reportScreenshot));
  d.addAsync("send_image", async(app, sendImage));
  d.addAsync("show_next_image", async(app, showNextImage));
  d.addAsync("group_create", async(app, groupCreate));
  d.addAsync("group_send", async(app, groupSend));
  d.add("group_mark_read", [app](const Json& args) -> Json {
    auto& engine = requireEngine(*app);
    auto group = textOf(args, "groupId");
    auto msg = textOf(args, "msgId");
    if (group && msg) engine.markGroupRead(*group, *msg);
    return nullptr;
  });
  d.addAsync("group_delete_now", async(app, groupDeleteNow));
  d.add("group_set_ttl", [app](const Json& args) -> Json {
    auto& engine = requireEngine(*app);
    auto group = textOf(args, "groupId");
    auto ttl = wholeOf(args, "ttl");
    if (group && ttl) engine.setGroupTtl(*group, *ttl);
    return nullptr;
  });
  d.addAsync("group_leave", async(app, groupLeave));
  d.add("remove_contact", [app](const Json& a) { return removeContact(*app, a); });
  d.add("relay_status", [app](const Json&) { return relayStatus(*app); });
  d.add("network_get", [app](const Json&) { return networkGet(*app); });
  d.addAsync("network_set_tor", async(app, networkSetTor));
  d.add("relay_add", [app](const Json& a) { return relayAdd(*app, a); });
  d.add("relay_remove", [app](const Json& a) { return relayRemove(*app, a); });
  d.add("relays_reset", [app](const Json&) { return relaysReset(*app, app->freshRelays()); });
  d.add("app_visibility", [app](const Json& args) -> Json {
    auto visible = boolOf(args, "visible");
    if (!visible) throw CommandError(kBadArguments);
    app->setVisible(*visible);
    return true;
  });

  d.addAsync("view_wait", async(app, viewWaitCommand));
  d.add("notices_clear", [app](const Json& args) -> Json {
    auto upTo = numberOf(args, "upTo");
    if (!upTo) throw CommandError(kBadArguments);
    app->clearNotices(*upTo);
    return true;
  });
}

}  // namespace orvanel::host

/*
 * Names every bridge command in one static table and runs a row under a single policy. mayRun
 * first throws "locked" when a non-Any row finds no engine in the session. It then checks the
 * arguments against the row's Arg list: a misfit answers null for EngineOp rows and throws "bad
 * arguments" for the rest. Rows with a `now` operation answer within the call against a Session
 * reference, while `later` rows get a shared_ptr so the session stays alive across suspensions.
 * Handlers read their arguments with text, flag, number and whole, which assume argsFit has
 * already passed.
 */
#include "app/commands.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "envelope/invite.h"
#include "transport/relay_url.h"

namespace orvanel::app {

namespace {

using SessionPtr = std::shared_ptr<Session>;

// The texts the page gets through CommandError::what() for the two refusals the policy raises.
constexpr const char* kLocked = "locked";
constexpr const char* kBadArguments = "bad arguments";

// ---- Arguments -----------------------------------------------------------------

bool fits(const Json& value, ArgType type) {
  // Whole accepts an integer value as it is, or a floating value with no fractional part inside
  // the bound: 300000.0 fits, 1.5 and 1e300 do not.
  switch (type) {
    case ArgType::Text:
      return value.is_string();
    case ArgType::Flag:
      return value.is_boolean();
    case ArgType::Number:
      // A number value can hold NaN or an infinity, and those are refused here.
      return value.is_number() && std::isfinite(value.get<double>());
    case ArgType::Whole: {
      if (value.is_number_integer()) return true;
      if (!value.is_number()) return false;
      double v = value.get<double>();
      // 9007199254740991 is 2^53 - 1, the largest integer a double holds exactly, so the cast in
      // whole() stays exact and in range.
      return std::isfinite(v) && std::floor(v) == v && std::fabs(v) <= 9007199254740991.0;
    }
    case ArgType::TextList:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
  }
  // Reached only for a value outside the listed enumerators; such a type fits nothing.
  return false;
}

// Only the row's listed arguments are checked; other keys in args are ignored. An absent optional
// argument passes, but a present one must still fit.
bool argsFit(const Command& command, const Json& args) {
  for (const auto& arg : command.args) {
    auto it = args.find(arg.name);
    if (it == args.end()) {
      if (!arg.optional) return false;
    } else if (!fits(*it, arg.type)) {
      return false;
    }
  }
  return true;
}

// Readers of arguments the row has checked.
std::string text(const Json& args, const char* name) { return args.at(name).get<std::string>(); }
// These use at(), which throws on a missing key, so they are called only for required arguments or
// after checking that the key is present.
bool flag(const Json& args, const char* name) { return args.at(name).get<bool>(); }
double number(const Json& args, const char* name) { return args.at(name).get<double>(); }
std::int64_t whole(const Json& args, const char* name) {
  const Json& v = args.at(name);
  // The double branch is exact because fits() has already limited a Whole to integral values
  // within ±(2^53 - 1).
  return v.is_number_integer() ? v.get<std::int64_t>() : static_cast<std::int64_t>(v.get<double>());
}
// Reads an optional flag: absent gives the supplied default, present gives its checked value.
bool flagOr(const Json& args, const char* name, bool absent) {
  return args.contains(name) ? flag(args, name) : absent;
}

// Dereferences without checking, so it is used only by rows whose kind makes mayRun require an
// engine.
engine::Engine& engineOf(Session& session) { return *session.engine(); }

Json stringList(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// ---- Lock --------------------------------------------------------------------

async::Task<Json> lockState(SessionPtr session, Json) {
  // A null pin means none has been set; within it, a null len means the lock reports no length.
  auto pin = co_await session->lock().loadPin();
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

async::Task<Json> lockCheckPin(SessionPtr session, Json args) {
  auto result = co_await session->lock().checkPin(text(args, "pin"));
  // When the lock gives no result, the answer is null rather than an ok object.
  if (!result) co_return nullptr;
  Json o = Json::object();
  if (result->ok) {
    // The lock has handed the key to the store; it goes no further.
    session->startEngine();
    o["ok"] = true;
    co_return o;
  }
  o["ok"] = false;
  // On a wrong PIN the page gets how long to wait and how many tries remain, taken from the lock's
  // result.
  o["waitMs"] = result->waitMs;
  o["triesLeft"] = result->triesLeft;
  co_return o;
}

async::Task<Json> lockSetPin(SessionPtr session, Json args) {
  // The engine starts only after setPin has finished. If setPin throws, the error goes to the
  // caller and no engine starts.
  co_await session->lock().setPin(text(args, "pin"));
  // A first PIN made a new key: the engine starts on it as after a right PIN.
  session->startEngine();
  co_return true;
}

async::Task<Json> lockEvents(SessionPtr session, Json) {
  auto events = co_await session->lock().lockEvents();
  Json list = Json::array();
  for (const auto& e : events) {
    Json o = Json::object();
    o["at"] = e.at;
    o["kind"] = e.kind;
    list.push_back(std::move(o));
  }
  co_return list;
}

async::Task<Json> lockRecordEvent(SessionPtr session, Json args) {
  // Logging never fails its caller: a kind that is not a text logs nothing.
  auto kind = args.find("kind");
  // The row lists no arguments, so argsFit never looks at kind; it is checked here instead.
  if (kind != args.end() && kind->is_string()) {
    try {
      co_await session->lock().recordLockEvent(kind->get<std::string>());
    } catch (...) {
    }
  }
  co_return true;
}

Json lockNow(Session& session, const Json&) {
  // Answers within the call: the session locks at once and the answer is true.
  session.lockNow();
  return true;
}

async::Task<Json> resetApp(SessionPtr session, Json) {
  // The engine stops before the lock resets the application, so the reset does not run while an
  // engine still works on the store.
  session->stopEngine();
  co_await session->lock().resetApp();
  co_return true;
}

// ---- Settings ----------------------------------------------------------------

bool sealedName(const std::string& name, bool writing) {
  // Names allowed in the sealed store. colorMode can be read there but not written: setting_get
  // "colorMode" passes, while setting_set "colorMode" throws "bad arguments".
  if (name == "replyClears" || name == "sounds" || name == "notify") return true;
  // An old place of the colour mode: read once to move it to the device.
  return !writing && name == "colorMode";
}

// Names kept in the device settings; only these two pass the device rows.
bool deviceName(const std::string& name) { return name == "colorMode" || name == "updateCheck"; }

async::Task<Json> settingGet(SessionPtr session, Json args) {
  std::string name = text(args, "name");
  // The row's type check only proves name is a string. An unlisted name is refused here even
  // though the row's kind is Any.
  if (!sealedName(name, false)) throw CommandError(kBadArguments);
  // Waits for the key while locked, like the store's own read.
  auto value = co_await session->store().loadSetting(name);
  // A setting that was never saved answers null.
  co_return value ? Json(*value) : Json(nullptr);
}

async::Task<Json> settingSet(SessionPtr session, Json args) {
  std::string name = text(args, "name");
  std::string value = text(args, "value");
  if (!sealedName(name, true)) throw CommandError(kBadArguments);
  // Unlike the read, a write does not wait for the key: with no database key it throws "locked".
  if (!session->store().databaseKey()) throw CommandError(kLocked);
  // Notifications switch before the save. The value "1" turns them on and any other text turns
  // them off.
  if (name == "notify") session->switchNotifications(value == "1");
  co_await session->store().saveSetting(name, value);
  co_return true;
}

async::Task<Json> deviceSettingGet(SessionPtr session, Json args) {
  std::string name = text(args, "name");
  if (!deviceName(name)) throw CommandError(kBadArguments);
  // Device settings need no key, so these rows work while locked.
  auto value = co_await session->store().loadDeviceSetting(name);
  co_return value ? Json(*value) : Json(nullptr);
}

async::Task<Json> deviceSettingSet(SessionPtr session, Json args) {
  std::string name = text(args, "name");
  std::string value = text(args, "value");
  if (!deviceName(name)) throw CommandError(kBadArguments);
  co_await session->store().saveDeviceSetting(name, value);
  co_return true;
}

// ---- Engine operations -----------------------------------------------------

Json inviteCreate(Session& session, const Json&) {
  // Raises the full-contacts text, which the page shows as it is.
  auto created = engineOf(session).createInvite();
  // Without a stored createdAt, it is derived as expiresAt minus INVITE_LIFETIME_MS, so an invite
  // expiring at E is shown as created at E - INVITE_LIFETIME_MS.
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

Json inviteSetLifetime(Session& session, const Json& args) {
  auto& engine = engineOf(session);
  std::string pub = text(args, "pub");
  auto code = engine.setInviteLifetime(pub, whole(args, "lifetimeMs"));
  // Null when the engine returns no new code for this pub.
  if (!code) return nullptr;
  // expiresAt is read back from the engine's state after the change, and the answer is null if the
  // invite is no longer listed.
  auto it = engine.state.invites.find(pub);
  if (it == engine.state.invites.end()) return nullptr;
  Json o = Json::object();
  o["code"] = *code;
  o["link"] = envelope::inviteLink(*code);
  o["expiresAt"] = it->second.expiresAt;
  return o;
}

Json inviteCancel(Session& session, const Json& args) {
  engineOf(session).cancelInvite(text(args, "pub"));
  return nullptr;
}

async::Task<Json> scan(SessionPtr session, Json args) {
  auto result = co_await engineOf(*session).scan(text(args, "code"));
  Json o = Json::object();
  o["ok"] = result.ok;
  // A good scan answers its safety words and expiry; a failed one answers only the reason.
  if (result.ok) {
    o["safety"] = stringList(result.safety);
    o["expiresAt"] = result.expiresAt;
  } else {
    o["reason"] = result.reason;
  }
  co_return o;
}

async::Task<Json> requestAccept(SessionPtr session, Json args) {
  co_await engineOf(*session).acceptRequest(text(args, "invitePub"));
  co_return nullptr;
}

async::Task<Json> requestReject(SessionPtr session, Json args) {
  co_await engineOf(*session).rejectRequest(text(args, "invitePub"));
  co_return nullptr;
}

async::Task<Json> send(SessionPtr session, Json args) {
  engine::SendOptions options;
  // keepCopy defaults to true when the page leaves it out.
  options.keepCopy = flagOr(args, "keepCopy", true);
  co_await engineOf(*session).send(text(args, "contactId"), text(args, "text"), options);
  co_return nullptr;
}

async::Task<Json> markRead(SessionPtr session, Json args) {
  co_await engineOf(*session).markRead(text(args, "contactId"), text(args, "msgId"));
  co_return nullptr;
}

async::Task<Json> deleteNow(SessionPtr session, Json args) {
  co_await engineOf(*session).deleteNow(text(args, "contactId"), text(args, "msgId"));
  co_return nullptr;
}

async::Task<Json> setTtl(SessionPtr session, Json args) {
  co_await engineOf(*session).setTtl(text(args, "contactId"), whole(args, "ttl"));
  co_return nullptr;
}

async::Task<Json> reportScreenshot(SessionPtr session, Json args) {
  co_await engineOf(*session).reportScreenshot(text(args, "contactId"));
  co_return nullptr;
}

async::Task<Json> sendImage(SessionPtr session, Json args) {
  engine::SendOptions options;
  options.keepCopy = flagOr(args, "keepCopy", true);
  co_await engineOf(*session).sendImage(text(args, "contactId"), text(args, "data"),
                                        number(args, "w"), number(args, "h"), options);
  co_return nullptr;
}

async::Task<Json> showNextImage(SessionPtr session, Json args) {
  co_await engineOf(*session).showNextImage(text(args, "contactId"));
  co_return nullptr;
}

async::Task<Json> groupCreate(SessionPtr session, Json args) {
  // TextList has already been checked, so every element converts to a string.
  auto ids = args.at("contactIds").get<std::vector<std::string>>();
  auto group = co_await engineOf(*session).createGroup(std::move(ids));
  // Null when the engine creates no group.
  co_return group ? Json(*group) : Json(nullptr);
}

async::Task<Json> groupSend(SessionPtr session, Json args) {
  co_await engineOf(*session).sendGroup(text(args, "groupId"), text(args, "text"));
  co_return nullptr;
}

// Unlike mark_read, the group form answers within the call.
Json groupMarkRead(Session& session, const Json& args) {
  engineOf(session).markGroupRead(text(args, "groupId"), text(args, "msgId"));
  return nullptr;
}

async::Task<Json> groupDeleteNow(SessionPtr session, Json args) {
  co_await engineOf(*session).deleteGroupNow(text(args, "groupId"), text(args, "msgId"));
  co_return nullptr;
}

Json groupSetTtl(Session& session, const Json& args) {
  engineOf(session).setGroupTtl(text(args, "groupId"), whole(args, "ttl"));
  return nullptr;
}

async::Task<Json> groupLeave(SessionPtr session, Json args) {
  co_await engineOf(*session).leaveGroup(text(args, "groupId"));
  co_return nullptr;
}

Json removeContact(Session& session, const Json& args) {
  engineOf(session).removeContact(text(args, "contactId"));
  return nullptr;
}

// ---- Network -----------------------------------------------------------------

Json relayStatus(Session& session, const Json&) {
  Json o = Json::object();
  // Both counts come from the runner, which reports 0 unless its engine runs.
  o["connected"] = session.runner()->connected();
  o["total"] = session.runner()->total();
  return o;
}

Json routeJson(const transport::Route& route) {
  Json o = Json::object();
  o["tor"] = route.tor;
  o["proxy"] = route.proxy;
  return o;
}

// A network refusal is an answer with ok false, not a thrown CommandError, so the page gets the
// reason as data.
Json refusal(const char* reason) {
  Json o = Json::object();
  o["ok"] = false;
  o["reason"] = reason;
  return o;
}

// Turns a RelayRefusal into the text the page gets; any value outside the four cases also reads as
// "malformed".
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

Json networkGet(Session& session, const Json&) { return routeJson(session.runner()->route()); }

async::Task<Json> networkSetTor(SessionPtr session, Json args) {
  // An address that does not normalize is refused before the route, the runner or the store is
  // touched.
  auto address = transport::normalizeProxyAddress(text(args, "proxy"));
  if (!address) co_return refusal("proxy-address");
  transport::Route route{flag(args, "on"), *address};
  // The new way applies at once, before the setting is on disk: turning the
  // proxy on must not wait for a write while direct connections stay open.
  session->runner()->setRoute(route);
  // The session is told the new route as well as the runner, before the save.
  session->rememberRoute(route);
  // Stored as text under NETWORK_SETTING, which EngineRunner::load reads back with routeFromText
  // at the next start.
  co_await session->store().saveSetting(NETWORK_SETTING, transport::routeToText(route));
  Json o = routeJson(route);
  o["ok"] = true;
  co_return o;
}

Json relayAdd(Session& session, const Json& args) {
  auto& runner = *session.runner();
  // Works on a copy of the engine's list. The check sees the current relays and whether the route
  // uses tor, and returns the URL to add.
  std::vector<std::string> relays = session.engine()->state.relays;
  auto check = transport::checkNewRelay(text(args, "url"), relays, runner.route().tor);
  if (!check.url) return refusal(refusalName(check.refusal));
  relays.push_back(*check.url);
  // setRelays replaces the engine's list, marks it changed and resubscribes, so the added relay is
  // saved like any engine change.
  runner.setRelays(std::move(relays));
  Json o = Json::object();
  o["ok"] = true;
  // The answer carries the URL as checkNewRelay returned it, which is the one stored.
  o["url"] = *check.url;
  return o;
}

// False when the relay is not listed or is the last one.
Json relayRemove(Session& session, const Json& args) {
  std::vector<std::string> relays = session.engine()->state.relays;
  auto it = std::find(relays.begin(), relays.end(), text(args, "url"));
  // Matches only the exact string. The last relay is never removed: with the list ["a"], removing
  // "a" answers false and changes nothing.
  if (it == relays.end() || relays.size() <= 1) return false;
  relays.erase(it);
  session.runner()->setRelays(std::move(relays));
  return true;
}

Json relaysReset(Session& session, const Json&) {
  const auto& fresh = session.freshRelays();
  // Uses the session's fresh relays when set, otherwise those from ORVANEL_RELAYS or the product
  // defaults.
  session.runner()->setRelays(fresh ? *fresh : freshStateRelays());
  return true;
}

// ---- View ----------------------------------------------------------------------

Json appVisibility(Session& session, const Json& args) {
  session.setVisible(flag(args, "visible"));
  return true;
}

// `seen` acknowledges the notices the page has taken in since its last call.
async::Task<Json> viewWait(SessionPtr session, Json args) {
  // seen is optional in the row, so it is acknowledged only when present, and before the wait
  // starts.
  if (args.contains("seen")) session->acknowledgeNotices(number(args, "seen"));
  // The shared session is moved into the wait so it outlives this frame until the view answers.
  co_return co_await Session::viewWait(std::move(session), number(args, "after"));
}

// ---- The table ---------------------------------------------------------------

constexpr ArgType T = ArgType::Text;
// One-letter shorthands keep the table rows short.
constexpr ArgType F = ArgType::Flag;
constexpr ArgType N = ArgType::Number;
constexpr ArgType W = ArgType::Whole;

// Each builder fills exactly one of the two operation pointers, which runCommand relies on to
// choose the path.
Command now(const char* name, Kind kind, std::vector<Arg> args, Json (*op)(Session&, const Json&)) {
  return Command{name, kind, std::move(args), op, nullptr};
}

Command later(const char* name, Kind kind, std::vector<Arg> args,
              async::Task<Json> (*op)(SessionPtr, Json)) {
  return Command{name, kind, std::move(args), nullptr, op};
}

// True when the command may run; false when the policy answers null instead.
// Throws CommandError for a refusal.
bool mayRun(const Command& command, Session& session, const Json& args) {
  // The lock check comes before the argument check. A send with no text answers "locked" while
  // locked, and null once an engine runs.
  if (command.kind != Kind::Any && !session.engine()) throw CommandError(kLocked);
  if (argsFit(command, args)) return true;
  if (command.kind == Kind::EngineOp) return false;
  throw CommandError(kBadArguments);
}

}  // namespace

const std::vector<Command>& commandTable() {
  using enum Kind;
  // Built once, on the first call, and never changed, so the pointers findCommand returns stay
  // valid. A third field of true marks an optional argument.
  static const std::vector<Command> table = {
      later("lock_state", Any, {}, lockState),
      later("lock_check_pin", Any, {{"pin", T}}, lockCheckPin),
      later("lock_set_pin", Any, {{"pin", T}}, lockSetPin),
      later("lock_events", Any, {}, lockEvents),
      later("lock_record_event", Any, {}, lockRecordEvent),
      now("lock_now", Any, {}, lockNow),
      later("reset_app", Any, {}, resetApp),

      later("setting_get", Any, {{"name", T}}, settingGet),
      later("setting_set", Any, {{"name", T}, {"value", T}}, settingSet),
      later("device_setting_get", Any, {{"name", T}}, deviceSettingGet),
      later("device_setting_set", Any, {{"name", T}, {"value", T}}, deviceSettingSet),

      now("invite_create", EngineOp, {}, inviteCreate),
      now("invite_set_lifetime", EngineOp, {{"pub", T}, {"lifetimeMs", W}}, inviteSetLifetime),
      now("invite_cancel", EngineOp, {{"pub", T}}, inviteCancel),
      later("scan", EngineOp, {{"code", T}}, scan),
      later("request_accept", EngineOp, {{"invitePub", T}}, requestAccept),
      later("request_reject", EngineOp, {{"invitePub", T}}, requestReject),
      later("send", EngineOp, {{"contactId", T}, {"text", T}, {"keepCopy", F, true}}, send),
      later("mark_read", EngineOp, {{"contactId", T}, {"msgId", T}}, markRead),
      later("delete_now", EngineOp, {{"contactId", T}, {"msgId", T}}, deleteNow),
      later("set_ttl", EngineOp, {{"contactId", T}, {"ttl", W}}, setTtl),
      later("report_screenshot", EngineOp, {{"contactId", T}}, reportScreenshot),
      later("send_image", EngineOp,
            {{"contactId", T}, {"data", T}, {"w", N}, {"h", N}, {"keepCopy", F, true}}, sendImage),
      later("show_next_image", EngineOp, {{"contactId", T}}, showNextImage),
      later("group_create", EngineOp, {{"contactIds", ArgType::TextList}}, groupCreate),
      later("group_send", EngineOp, {{"groupId", T}, {"text", T}}, groupSend),
      now("group_mark_read", EngineOp, {{"groupId", T}, {"msgId", T}}, groupMarkRead),
      later("group_delete_now", EngineOp, {{"groupId", T}, {"msgId", T}}, groupDeleteNow),
      now("group_set_ttl", EngineOp, {{"groupId", T}, {"ttl", W}}, groupSetTtl),
      later("group_leave", EngineOp, {{"groupId", T}}, groupLeave),
      now("remove_contact", EngineOp, {{"contactId", T}}, removeContact),

      now("relay_status", Network, {}, relayStatus),
      now("network_get", Network, {}, networkGet),
      later("network_set_tor", Network, {{"on", F}, {"proxy", T}}, networkSetTor),
      now("relay_add", Network, {{"url", T}}, relayAdd),
      now("relay_remove", Network, {{"url", T}}, relayRemove),
      now("relays_reset", Network, {}, relaysReset),

      now("app_visibility", Any, {{"visible", F}}, appVisibility),
      later("view_wait", Any, {{"after", N}, {"seen", N, true}}, viewWait),
  };
  return table;
}

const Command* findCommand(std::string_view name) {
  // A linear scan by exact name; the first matching row wins.
  for (const auto& command : commandTable()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

Json runCommandNow(const Command& command, Session& session, const Json& args) {
  // Expects a row whose now pointer is set. mayRun's CommandError propagates to the caller.
  if (!mayRun(command, session, args)) return nullptr;
  return command.now(session, args);
}

async::Task<Json> runCommand(const Command& command, std::shared_ptr<Session> session, Json args) {
  // Rows answered within the call take the synchronous path; any CommandError still leaves through
  // the task.
  if (command.now) co_return runCommandNow(command, *session, args);
  if (!mayRun(command, *session, args)) co_return nullptr;
  // The session and arguments are moved into the operation, so it owns them across its
  // suspensions.
  co_return co_await command.later(std::move(session), std::move(args));
}

}  // namespace orvanel::app

/*
 * Keeps the named handlers in an ordered map and runs them for the bridge. dispatch looks up the
 * name and checks the argument shape. It then either runs a handler inline or detaches a task for
 * an asynchronous one, and both paths end in exactly one done call. call turns that callback into
 * a coroutine result. The free functions turn bridge JSON into a Request and turn values back into
 * reply text.
 */
#include "host/dispatcher.h"

#include <memory>
#include <utility>

namespace orvanel::host {

namespace {

Outcome failure(std::string text) {
  Outcome o;
  o.error = std::move(text);
  return o;
}

// Runs an asynchronous handler to its end and reports the outcome. Takes
// everything by value: the dispatcher may be gone by the time it finishes.
async::Task<void> runAsync(Dispatcher::AsyncHandler handler, Json args, Dispatcher::Done done) {
  Outcome outcome;
  try {
    outcome.value = co_await handler(std::move(args));
    outcome.ok = true;
  } catch (const std::exception& e) {
    outcome = failure(e.what());
  } catch (...) {
    outcome = failure("command failed");
  }
  done(std::move(outcome));
}

}  // namespace

void Dispatcher::add(std::string name, Handler handler) {
  // Each Entry has exactly one handler set and the other left empty. Assigning a new Entry
  // replaces an earlier registration of either kind.
  commands_[std::move(name)] = Entry{std::move(handler), {}};
}

void Dispatcher::addAsync(std::string name, AsyncHandler handler) {
  commands_[std::move(name)] = Entry{{}, std::move(handler)};
}

bool Dispatcher::has(std::string_view name) const {
  // The transparent comparator lets a string_view be looked up without building a std::string.
  return commands_.find(name) != commands_.end();
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : commands_) out.push_back(name);
  return out;
}

void Dispatcher::dispatch(std::string_view name, Json args, Done done) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    done(failure("unknown command: " + std::string(name)));
    return;
  }
  if (args.is_null()) args = Json::object();
  // Arrays, numbers and strings are refused before any handler runs, so handlers can search args
  // by member name.
  if (!args.is_object()) {
    done(failure("arguments of " + std::string(name) + " must be an object"));
    return;
  }
  // The async member is tested first; because only one member is ever set, the sync handler is
  // then the one present.
  if (it->second.async) {
    // The task owns copies of what it needs.
    async::detach(runAsync(it->second.async, std::move(args), std::move(done)));
    return;
  }
  Outcome outcome;
  try {
    outcome.value = it->second.sync(args);
    outcome.ok = true;
  } catch (const std::exception& e) {
    outcome = failure(e.what());
  } catch (...) {
    outcome = failure("command failed");
  }
  done(std::move(outcome));
}

async::Task<Json> Dispatcher::call(std::string name, Json args) const {
  async::Deferred<Outcome> result;
  // done fires either before dispatch returns or later from the main loop; in both cases the wait
  // below picks up the outcome.
  dispatch(name, std::move(args), [result](Outcome o) { result.resolve(std::move(o)); });
  Outcome outcome = co_await result.wait();
  if (!outcome.ok) throw CommandError(outcome.error);
  co_return std::move(outcome.value);
}

namespace {

std::string idOf(const Json& request) {
  auto id = request.find("id");
  // A non-string id, such as 7, is treated like an absent one and gives an empty id.
  return id != request.end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

std::optional<Request> parseRequest(std::string_view json) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so
  // bad input gives nullopt instead of throwing.
  Json request = Json::parse(json, nullptr, false);
  if (!request.is_object()) return std::nullopt;
  auto name = request.find("name");
  if (name == request.end() || !name->is_string()) return std::nullopt;
  Request out{idOf(request), name->get<std::string>(), Json::object()};
  auto args = request.find("args");
  if (args != request.end()) out.args = std::move(*args);
  return out;
}

std::string requestId(std::string_view json) {
  Json request = Json::parse(json, nullptr, false);
  return request.is_object() ? idOf(request) : std::string();
}

std::string replyText(const Json& value) {
  // An indent of -1 gives compact text, and replace puts U+FFFD in place of invalid UTF-8 rather
  // than throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const std::string& stringArg(const Json& args, std::string_view name) {
  auto it = args.find(std::string(name));
  if (it == args.end()) throw CommandError("missing argument: " + std::string(name));
  if (!it->is_string()) throw CommandError("argument " + std::string(name) + " must be a text");
  // The reference points into args and is valid only while args lives.
  return it->get_ref<const std::string&>();
}

}  // namespace orvanel::host

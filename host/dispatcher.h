// The one table of commands that the page reaches through the bridge. Each
// command has a name and a handler that takes an object of named arguments and
// answers a JSON value, either at once or later from a coroutine. A handler
// fails by throwing; the exception's text becomes the error the page sees.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/task.h"

namespace orvanel::host {

using Json = nlohmann::ordered_json;

// A command's refusal; what() is the error text answered to the page.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What one command answered: a value, or an error text.
struct Outcome {
  bool ok = false;
  Json value;
  std::string error;
};

class Dispatcher {
 public:
  using Handler = std::function<Json(const Json& args)>;
  using AsyncHandler = std::function<async::Task<Json>(Json args)>;
  using Done = std::function<void(Outcome)>;

  // Registers a command answered within the dispatch. A second registration
  // of the same name replaces the first.
  void add(std::string name, Handler handler);
  // Registers a command answered later, from a task on the main loop.
  void addAsync(std::string name, AsyncHandler handler);

  bool has(std::string_view name) const;
  // Every registered name, in order: the page's whole surface.
  std::vector<std::string> names() const;

  // Runs the named command with args (an object; null counts as no
  // arguments). done is called exactly once: before dispatch returns for a
  // command registered with add or refused outright, from the main loop for
  // one registered with addAsync. The dispatcher may be destroyed while an
  // asynchronous command is still running.
  void dispatch(std::string_view name, Json args, Done done) const;

  // The same as a coroutine: the value, or CommandError with the error text.
  async::Task<Json> call(std::string name, Json args) const;

 private:
  struct Entry {
    Handler sync;
    AsyncHandler async;
  };
  std::map<std::string, Entry, std::less<>> commands_;
};

// One request of the page as the bridge sends it:
// {"id": text, "name": text, "args": any}. Absent args count as none; the
// dispatcher checks their shape. The id (empty when absent) names the answer.
struct Request {
  std::string id;
  std::string name;
  Json args;
};
// The request in a JSON text, or nullopt when it is not one.
std::optional<Request> parseRequest(std::string_view json);
// The id of a request that is not a valid one, so that it can still be
// answered; empty when there is none.
std::string requestId(std::string_view json);

// The JSON text of a command's value for the page.
std::string replyText(const Json& value);

// Argument readers for handlers: the named member of args, or CommandError
// naming the argument when it is missing or of another type.
const std::string& stringArg(const Json& args, std::string_view name);

}  // namespace orvanel::host

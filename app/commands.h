// The application's commands on the bridge (docs/bridge.md) as one table: a
// row per command with its name, its arguments and its operation. One policy
// holds for every row: a command that needs the engine refuses with "locked"
// while none runs; then the arguments are checked against the row, and
// arguments that do not fit are answered null by the engine operations (as
// the engine answers an id it does not know) and refused with "bad
// arguments" by the others. The database key goes from the lock to the store
// inside this process and is never part of an answer.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "app/session.h"
#include "async/task.h"

namespace orvanel::app {

// A command's refusal; what() is the text the page gets.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What an argument must be: a string, a boolean, a finite number, a whole
// number within ±(2^53 - 1) (300000 or 300000.0), or an array of strings.
enum class ArgType { Text, Flag, Number, Whole, TextList };

struct Arg {
  const char* name;
  ArgType type;
  bool optional = false;  // may be absent; when present it must fit
};

enum class Kind {
  Any,       // works locked or unlocked; bad arguments are refused
  EngineOp,  // an engine operation: needs the engine; bad arguments answer null
  Network,   // the relays and the route: needs the engine; bad arguments are refused
};

struct Command {
  const char* name;
  Kind kind;
  std::vector<Arg> args;
  // Exactly one is set: answered within the call, or later from a task.
  Json (*now)(Session& session, const Json& args) = nullptr;
  async::Task<Json> (*later)(std::shared_ptr<Session> session, Json args) = nullptr;
};

// Every application command, in the order docs/bridge.md lists them.
const std::vector<Command>& commandTable();

// Runs one row under the policy above with args (an object). A row answered
// within the call has answered when this returns.
async::Task<Json> runCommand(const Command& command, std::shared_ptr<Session> session, Json args);
// The same for a row answered within the call, without a task.
Json runCommandNow(const Command& command, Session& session, const Json& args);

// The row of that name, or null.
const Command* findCommand(std::string_view name);

}  // namespace orvanel::app

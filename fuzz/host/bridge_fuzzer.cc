// Feeds arbitrary request texts through the same path as the page's bridge
// messages. Files go to a private temporary data home; links are recorded,
// never opened. Checks that every request is answered exactly once, that only
// allowed links reach the opener and that every answer is valid JSON text.
#include <glib.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "async/task.h"
#include "host/commands.h"
#include "host/links.h"

using namespace orvanel::host;

namespace {

Dispatcher* dispatcher = nullptr;
std::string lastOpened;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char home[] = "/tmp/orvanel-fuzz-XXXXXX";
  if (!mkdtemp(home)) abort();
  setenv("XDG_DATA_HOME", home, 1);
  dispatcher = new Dispatcher();
  HostFacilities facilities;
  facilities.openUrl = [](const std::string& url) { lastOpened = url; };
  useUpdater(facilities, std::make_shared<const Updater>(builtInUpdateConfig()));
  registerHostCommands(*dispatcher, std::move(facilities));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = parseRequest(text);
  if (!request) return 0;
  lastOpened.clear();
  int answers = 0;
  Outcome outcome;
  dispatcher->dispatch(request->name, request->args, [&](Outcome o) {
    ++answers;
    outcome = std::move(o);
  });
  if (!orvanel::async::runUntil([&] { return answers > 0; }, 10000)) abort();
  if (answers != 1) abort();
  if (!lastOpened.empty() && !isAllowedLink(lastOpened)) abort();
  if (outcome.ok) {
    std::string reply = replyText(outcome.value);
    if (!Json::accept(reply)) abort();
  } else if (outcome.error.empty()) {
    abort();
  }
  return 0;
}

// orvanel-tool: developer and interoperability commands, JSON in and out.
#include <iostream>
#include <iterator>
#include <map>

#include "tools/tool.h"

namespace orvanel::tool {
namespace {

struct Entry {
  std::string usage;
  Run run;
};

// A function-local static is built on its first call, so Subcommand objects defined at namespace
// scope in the other files can register during static initialization in any order.
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> commands;
  return commands;
}

}  // namespace

Subcommand::Subcommand(std::string name, std::string usage, Run run) {
  // A second registration under the same name replaces the first.
  registry()[std::move(name)] = Entry{std::move(usage), std::move(run)};
}

const std::string* option(const std::vector<std::string>& args, const std::string& name) {
  // Returns the value after the first occurrence of name; a flag that is the last argument has no
  // value and yields null.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return &args[i + 1];
  }
  return nullptr;
}

std::string readStdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

}  // namespace orvanel::tool

int main(int argc, char** argv) {
  using orvanel::tool::registry;
  // A missing or unknown command prints every usage line, in name order from the map, and exits 2.
  if (argc < 2 || !registry().count(argv[1])) {
    std::cerr << "usage: orvanel-tool COMMAND [ARGS]\n";
    for (const auto& [name, entry] : registry()) std::cerr << "  " << entry.usage << "\n";
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    // An exception escaping a command's run is printed and becomes exit code 2.
    return registry().at(argv[1]).run(args);
  } catch (const std::exception& e) {
    std::cerr << "orvanel-tool: " << e.what() << "\n";
    return 2;
  }
}

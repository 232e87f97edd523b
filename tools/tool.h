// Subcommand registry of orvanel-tool. Each tool_*.cc file registers its
// subcommands with a static Subcommand object.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvanel::tool {

// args excludes the program and subcommand names; returns the exit status.
using Run = std::function<int(const std::vector<std::string>& args)>;

struct Subcommand {
  Subcommand(std::string name, std::string usage, Run run);
};

// Value of "--name VALUE" in args, or nullptr when absent.
const std::string* option(const std::vector<std::string>& args, const std::string& name);
// Everything on standard input.
std::string readStdin();

}  // namespace orvanel::tool

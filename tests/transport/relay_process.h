// Starts and stops a Node.js relay on loopback for tests and benchmarks:
// tools/relay.mjs (the real relay) or tests/transport/odd_relay.mjs.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

namespace orvanel::testing {

class RelayProcess {
 public:
  // Runs `node SCRIPT --port PORT ARGS...` (script relative to the repository
  // root) and waits for its "listening" line. Port 0 picks a free port.
  // Throws std::runtime_error when node is missing or the relay does not start.
  static std::unique_ptr<RelayProcess> start(const std::string& script,
                                             std::vector<std::string> args = {}, int port = 0);
  static std::unique_ptr<RelayProcess> real(std::vector<std::string> args = {}, int port = 0) {
    return start("tools/relay.mjs", std::move(args), port);
  }
  static std::unique_ptr<RelayProcess> odd(const std::string& mode,
                                           std::vector<std::string> args = {}, int port = 0) {
    args.insert(args.begin(), {"--mode", mode});
    return start("tests/transport/odd_relay.mjs", std::move(args), port);
  }
  ~RelayProcess();

  int port() const { return port_; }
  // The relay's process id; 0 once it has ended.
  int pid() const;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  void stop();  // SIGTERM, then wait
  void kill();  // SIGKILL, then wait

 private:
  void signalAndWait(int signal);
  GSubprocess* process_ = nullptr;
  int port_ = 0;
};

// A fresh temporary directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The lines of a file (empty when it does not exist).
std::vector<std::string> readLines(const std::string& path);

// A TCP port on 127.0.0.1 with nothing listening on it right now.
int unusedPort();

}  // namespace orvanel::testing

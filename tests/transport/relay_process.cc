/*
 * Starts the test relays as node subprocesses and learns each relay's port from the first line it
 * prints. Each subprocess's stdout is piped. Stopping sends a signal and runs the main loop until
 * the asynchronous wait reports that the process has exited. The destructor stops the process
 * before it drops the handle. TempDir, readLines and unusedPort give the tests scratch files,
 * relay logs as lines, and loopback port numbers.
 */
#include "tests/transport/relay_process.h"

#include <glib/gstdio.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "async/task.h"

namespace orvanel::testing {

std::unique_ptr<RelayProcess> RelayProcess::start(const std::string& script,
                                                  std::vector<std::string> args, int port) {
  gchar* node = g_find_program_in_path("node");
  if (!node) throw std::runtime_error("node is not on PATH");
  std::string nodePath = node;
  g_free(node);
  // The script is resolved under ORVANEL_SOURCE_DIR. The requested port goes in as --port, ahead
  // of the caller's own arguments.
  std::string scriptPath = std::string(ORVANEL_SOURCE_DIR) + "/" + script;
  std::vector<std::string> argv = {nodePath, scriptPath, "--port", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<const gchar*> cargv;
  for (const auto& a : argv) cargv.push_back(a.c_str());
  cargv.push_back(nullptr);

  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(cargv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!process) {
    std::string message = error ? error->message : "cannot start node";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  // The object owns the process before the startup line is checked, so a throw below still lets
  // the destructor stop the child.
  auto relay = std::unique_ptr<RelayProcess>(new RelayProcess());
  relay->process_ = process;
  GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
  // Without this, unreffing the line reader would also close the subprocess's stdout pipe.
  g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(out), FALSE);
  gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
  g_object_unref(out);
  std::string first = line ? line : "";
  g_free(line);
  auto colon = first.rfind(':');
  if (first.rfind("listening ", 0) != 0 || colon == std::string::npos) {
    throw std::runtime_error("relay did not start: " + script);
  }
  relay->port_ = std::stoi(first.substr(colon + 1));
  return relay;
}

int RelayProcess::pid() const {
  const char* id = process_ ? g_subprocess_get_identifier(process_) : nullptr;
  return id ? std::atoi(id) : 0;
}

RelayProcess::~RelayProcess() {
  stop();
  g_clear_object(&process_);
}

void RelayProcess::signalAndWait(int signal) {
  if (!process_) return;
  // The identifier is null once the subprocess has been reaped.
  if (!g_subprocess_get_identifier(process_)) return;  // already gone
  g_subprocess_send_signal(process_, signal);
  bool done = false;
  g_subprocess_wait_async(
      process_, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer flag) {
        g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
        *static_cast<bool*>(flag) = true;
      },
      &done);
  // If the signal has not ended the process within 10 s, it is forced to exit and waited for once
  // more.
  if (!async::runUntil([&] { return done; }, 10000)) {
    g_subprocess_force_exit(process_);
    async::runUntil([&] { return done; }, 10000);
  }
}

void RelayProcess::stop() { signalAndWait(SIGTERM); }
void RelayProcess::kill() { signalAndWait(SIGKILL); }

TempDir::TempDir() {
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("orvanel-transport-XXXXXX", &error);
  if (!dir) {
    g_clear_error(&error);
    throw std::runtime_error("cannot make a temporary directory");
  }
  path_ = dir;
  g_free(dir);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

int unusedPort() {
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  // Binding to port 0 makes the system pick a free port. The socket is closed again, so only the
  // number is returned.
  g_socket_bind(socket, address, TRUE, nullptr);
  GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
  int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(address);
  g_object_unref(loopback);
  g_socket_close(socket, nullptr);
  g_object_unref(socket);
  return port;
}

}  // namespace orvanel::testing

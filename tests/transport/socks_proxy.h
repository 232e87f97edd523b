// A real SOCKS5 proxy for tests: Debian's microsocks on a free loopback
// port, connecting out from 127.0.0.2 (so a server's log tells its
// connections from direct ones) and resolving host names from a hosts file of
// its own through nss_wrapper (so a name only it knows is reachable only
// through it).
#pragma once

#include <gio/gio.h>

#include <stdexcept>
#include <string>

#include "async/task.h"

namespace orvanel::testing {

inline constexpr const char* kProxyOutAddress = "127.0.0.2";

// The proxy, started at once; stop() and start() again on the same port.
class SocksProxy {
  static int unusedPort() {
    GSocketListener* l = g_socket_listener_new();
    int port = g_socket_listener_add_any_inet_port(l, nullptr, nullptr);
    g_socket_listener_close(l);
    g_object_unref(l);
    return port;
  }

 public:
  explicit SocksProxy(const std::string& hostsFile) : hosts_(hostsFile) { start(); }
  ~SocksProxy() { stop(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void start() {
    if (port_ == 0) port_ = unusedPort();
    std::string port = std::to_string(port_);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
    g_subprocess_launcher_setenv(launcher, "LD_PRELOAD", ORVANEL_NSS_WRAPPER, TRUE);
    g_subprocess_launcher_setenv(launcher, "NSS_WRAPPER_HOSTS", hosts_.c_str(), TRUE);
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawn(launcher, &error, ORVANEL_MICROSOCKS, "-i", "127.0.0.1",
                                           "-p", port.c_str(), "-b", kProxyOutAddress, nullptr);
    g_object_unref(launcher);
    if (!process_) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("microsocks: " + message);
    }
    // Ready once it accepts connections.
    GSocketClient* client = g_socket_client_new();
    bool up = async::runUntil(
        [&] {
          GSocketConnection* c =
              g_socket_client_connect_to_host(client, "127.0.0.1", port_, nullptr, nullptr);
          if (c) g_object_unref(c);
          return c != nullptr;
        },
        10000);
    g_object_unref(client);
    if (!up) throw std::runtime_error("microsocks did not start");
  }

  void stop() {
    if (!process_) return;
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_clear_object(&process_);
  }

 private:
  std::string hosts_;
  int port_ = 0;
  GSubprocess* process_ = nullptr;
};

}  // namespace orvanel::testing

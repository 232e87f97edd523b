// Shared helpers of the transport tests: fast settings, real wraps, waiting
// on the main loop with a failure guard, and a loopback transport.
#pragma once

#include <glib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "async/task.h"
#include "engine/transport.h"
#include "envelope/crypto.h"
#include "envelope/event.h"
#include "envelope/wrap.h"
#include "transport/relay_pool.h"

namespace orvanel::testing {

// Short reconnection delays for tests. The connection, EOSE and OK timeouts
// stay generous (a loaded machine under sanitizers answers slowly); a test
// that is about one of them sets it itself.
inline transport::RelaySettings fastSettings() {
  transport::RelaySettings s;
  s.connectTimeoutMs = 5000;
  s.eoseTimeoutMs = 5000;
  s.okTimeoutMs = 5000;
  s.idleCloseMs = 60000;
  s.probeIntervalMs = 60000;
  s.probeTimeoutMs = 60000;
  s.reconnectDelaysMs = {100, 100, 200};
  s.probes = false;
  s.reconnect = true;
  return s;
}

inline std::int64_t wallMs() { return g_get_real_time() / 1000; }

// The Base64 text of the given length (a multiple of 4) of bytes framed as a
// JPEG (FF D8 FF first, FF D9 last), as received photos must be.
inline std::string jpegPhotoText(std::size_t length) {
  std::vector<std::uint8_t> bytes(length / 4 * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  bytes[0] = 0xFF, bytes[1] = 0xD8, bytes[2] = 0xFF;
  bytes[bytes.size() - 2] = 0xFF, bytes[bytes.size() - 1] = 0xD9;
  return envelope::encodeBase64(bytes.data(), bytes.size());
}

// A real wrap to the recipient, created now, expiring in an hour.
inline envelope::Event wrapTo(const std::string& recipientPub, const std::string& text = "hello") {
  static const envelope::KeyPair sender = envelope::newKeyPair();
  std::int64_t now = wallMs();
  return envelope::wrap(sender.priv, recipientPub, text, now, now + 3600000);
}

// Iterates the main loop until the task finishes; throws after guardMs, which
// only catches a hang and never measures speed.
template <typename T>
T finish(async::Task<T> task, unsigned guardMs = 20000) {
  if (!async::runUntil([&] { return task.done(); }, guardMs)) {
    throw std::runtime_error("task did not finish");
  }
  return task.result();
}

inline async::Task<transport::PublishOutcome> outcomeOf(
    async::Deferred<transport::PublishOutcome> d) {
  co_return co_await d.wait();
}

inline std::vector<transport::PublishOutcome> finishAll(
    std::vector<async::Deferred<transport::PublishOutcome>> outcomes, unsigned guardMs = 20000) {
  std::vector<transport::PublishOutcome> out;
  for (auto& d : outcomes) out.push_back(finish(outcomeOf(d), guardMs));
  return out;
}

// Keeps the loop running for ms (to show that something does NOT happen).
inline void pump(unsigned ms) {
  async::runUntil([] { return false; }, ms);
}

}  // namespace orvanel::testing

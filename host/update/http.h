// A plain HTTPS client for the release manifest and packages, on libsoup 3.
// It sends no cookies, no language, no referrer and no encoding wishes; its
// user agent names only the update component and its version. Certificates
// are checked against the system's authorities unless a test hands it a
// database of its own.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "async/task.h"

namespace orvanel::update {

struct HttpOptions {
  std::string userAgent;
  // Trusted authorities; null means the system's (glib-networking's) database.
  // The client takes its own reference.
  GTlsDatabase* tlsDatabase = nullptr;
  // Limit on connecting and on each wait for data, in seconds.
  unsigned ioTimeoutSeconds = 30;
  // "host:port" of a SOCKS5 proxy that every request goes through, the host
  // name resolved by the proxy and no direct way around it; empty for direct
  // requests (the system's proxy settings apply).
  std::string socksProxy;
};

// Throws UpdateError unless url is an absolute https: address with a host and
// neither user information nor a fragment (nor a query, unless allowed). what
// names the address in the text.
void requireHttpsUrl(const std::string& url, const std::string& what, bool allowQuery = true);

class HttpClient {
 public:
  explicit HttpClient(const HttpOptions& options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET url and answer the body, refusing bodies above maxBytes. Throws
  // UpdateError on a connection failure, a non-2xx status or a redirect away
  // from HTTPS.
  async::Task<std::string> getText(std::string url, size_t maxBytes);

  // GET url asking for application/octet-stream and write the body into a new
  // file at to (created 0600; it must not exist). The body must have exactly
  // the announced length when one is announced, and at most maxBytes. Answers
  // the number of bytes written; the file is flushed to disk. Throws
  // UpdateError; a partial file is left for the caller to remove.
  async::Task<uint64_t> download(std::string url, std::filesystem::path to, uint64_t maxBytes);

 private:
  struct Opened;
  async::Task<Opened> open(const std::string& url, const char* accept);
  SoupSession* session_;
};

}  // namespace orvanel::update

/*
 * Fetches update data over HTTPS with libsoup. getText collects a small answer in memory, and
 * download streams a package into a new file. Both first check the address with requireHttpsUrl.
 * open then sends the GET, refuses any redirect that leaves HTTPS and any non-2xx status, and
 * records the Content-Length. readBody pulls the body in chunks through awaitGio, enforcing the
 * size limit and the announced length.
 */
#include "host/update/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "host/update/error.h"
#include "host/update/file_io.h"
#include "host/update/gio_await.h"
#include "transport/route.h"

namespace orvanel::update {

namespace {

constexpr gsize kChunk = 64 * 1024;

std::string reachError(const std::string& message) {
  return "couldn't reach the update address: " + message;
}

bool isHttps(GUri* uri) {
  const char* scheme = g_uri_get_scheme(uri);
  return scheme && g_ascii_strcasecmp(scheme, "https") == 0;
}

struct BytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};

// Reads a body to its end and hands it to consume chunk by chunk, in order.
// A body above maxBytes throws UpdateError(tooLarge), one shorter or longer
// than its announced length (when one was announced) UpdateError(cutShort).
async::Task<uint64_t> readBody(GRef<GInputStream> in, goffset announced, uint64_t maxBytes,
                               const char* tooLarge, const char* cutShort,
                               std::function<void(const char*, gsize)> consume) {
  uint64_t total = 0;
  while (true) {
    auto start = [&in](GAsyncReadyCallback cb, gpointer data) {
      g_input_stream_read_bytes_async(in.get(), kChunk, G_PRIORITY_DEFAULT, nullptr, cb, data);
    };
    auto result = co_await awaitGio(start);
    GError* error = nullptr;
    std::unique_ptr<GBytes, BytesUnref> bytes(
        g_input_stream_read_bytes_finish(in.get(), result.get(), &error));
    if (!bytes) throw UpdateError(reachError(takeMessage(error)));
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    if (size == 0) break;
    // The limit is checked before consume, so no byte beyond it is stored: with maxBytes 100 and
    // 90 already read, a 20-byte chunk throws and none of it is written.
    if (total + size > maxBytes) throw UpdateError(tooLarge);
    consume(data, size);
    total += size;
  }
  // Only a Content-Length answer is compared: with announced 1000 and a stream that ends after 900
  // bytes, total 900 differs and the cutShort text is thrown.
  if (announced >= 0 && total != static_cast<uint64_t>(announced)) throw UpdateError(cutShort);
  co_return total;
}

}  // namespace

void requireHttpsUrl(const std::string& url, const std::string& what, bool allowQuery) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_clear_error(&error);
    throw UpdateError(what + " is not a valid address");
  }
  bool ok = isHttps(uri) && g_uri_get_host(uri) && *g_uri_get_host(uri) &&
            !g_uri_get_userinfo(uri) && !g_uri_get_fragment(uri);
  bool query = g_uri_get_query(uri) != nullptr;
  g_uri_unref(uri);
  if (!ok) throw UpdateError(what + " is not an HTTPS address");
  if (query && !allowQuery) throw UpdateError(what + " must not carry a query");
}

struct HttpClient::Opened {
  GRef<SoupMessage> message;
  GRef<GInputStream> body;
  goffset announced = -1;  // the Content-Length, when the server gave one
};

HttpClient::HttpClient(const HttpOptions& options) {
  session_ = soup_session_new_with_options("user-agent", options.userAgent.c_str(), "timeout",
                                           options.ioTimeoutSeconds, "idle-timeout",
                                           options.ioTimeoutSeconds, nullptr);
  // Bodies arrive exactly as sent: no Accept-Encoding is offered, so the
  // announced length is the length of what is stored.
  soup_session_remove_feature_by_type(session_, SOUP_TYPE_CONTENT_DECODER);
  if (options.tlsDatabase) soup_session_set_tls_database(session_, options.tlsDatabase);
  if (!options.socksProxy.empty()) {
    GProxyResolver* resolver = transport::newSocksResolver(options.socksProxy);
    soup_session_set_proxy_resolver(session_, resolver);
    g_object_unref(resolver);
  }
}

HttpClient::~HttpClient() {
  // Aborting cancels requests still in flight; open's coroutine holds its own session reference,
  // so this unref doesn't free the session under a running request.
  soup_session_abort(session_);
  g_object_unref(session_);
}

async::Task<HttpClient::Opened> HttpClient::open(const std::string& url, const char* accept) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!uri) throw UpdateError(reachError(takeMessage(error)));
  Opened opened;
  opened.message = GRef<SoupMessage>(soup_message_new_from_uri("GET", uri));
  g_uri_unref(uri);
  soup_message_headers_replace(soup_message_get_request_headers(opened.message.get()), "Accept",
                               accept);

  GRef<SoupSession> session(static_cast<SoupSession*>(g_object_ref(session_)));
  GRef<SoupMessage> message = opened.message;
  // A redirect may move the request, but never away from HTTPS: the request
  // is stopped before it is sent again to a plain address.
  GRef<GCancellable> cancellable(g_cancellable_new());
  // On each restart (a redirect) the new URI is checked, and cancelling makes
  // soup_session_send_finish fail instead of following a plain-HTTP target.
  // g_signal_connect_object drops the handler when the cancellable is destroyed.
  g_signal_connect_object(message.get(), "restarted", G_CALLBACK(+[](SoupMessage* m, gpointer c) {
                            if (!isHttps(soup_message_get_uri(m))) {
                              g_cancellable_cancel(G_CANCELLABLE(c));
                            }
                          }),
                          cancellable.get(), G_CONNECT_DEFAULT);
  auto result = co_await awaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, cancellable.get(), cb,
                            data);
  });
  GInputStream* body = soup_session_send_finish(session.get(), result.get(), &error);
  // The scheme is checked before the error, so a cancelled redirect reports the HTTPS refusal
  // rather than a cancellation message; any body already opened is released first.
  if (!isHttps(soup_message_get_uri(message.get()))) {
    if (body) g_object_unref(body);
    g_clear_error(&error);
    throw UpdateError("the update address redirected away from HTTPS");
  }
  if (!body) throw UpdateError(reachError(takeMessage(error)));
  opened.body = GRef<GInputStream>(body);

  guint status = soup_message_get_status(message.get());
  // Any status outside 200–299 throws, with the reason phrase when one was sent; for example, 404
  // gives "the update address answered 404 Not Found".
  if (status < 200 || status >= 300) {
    const char* reason = soup_message_get_reason_phrase(message.get());
    throw UpdateError("the update address answered " + std::to_string(status) +
                      (reason && *reason ? std::string(" ") + reason : std::string()));
  }
  SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
  // Chunked or close-delimited answers leave announced at -1, which switches off readBody's length
  // comparison.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    opened.announced = soup_message_headers_get_content_length(headers);
  }
  co_return opened;
}

async::Task<std::string> HttpClient::getText(std::string url, size_t maxBytes) {
  requireHttpsUrl(url, "the update address");
  Opened opened = co_await open(url, "application/json");
  if (opened.announced > static_cast<goffset>(maxBytes)) {
    throw UpdateError("the update address answered too much");
  }
  std::string body;
  auto append = [&body](const char* data, gsize size) { body.append(data, size); };
  auto reading =
      readBody(opened.body, opened.announced, maxBytes, "the update address answered too much",
               "the answer of the update address was cut short", append);
  co_await reading;
  co_return body;
}

async::Task<uint64_t> HttpClient::download(std::string url, std::filesystem::path to,
                                           uint64_t maxBytes) {
  requireHttpsUrl(url, "the package's address");
  Opened opened = co_await open(url, "application/octet-stream");
  // announced is tested against -1 first because it is cast to unsigned here.
  if (opened.announced >= 0 && static_cast<uint64_t>(opened.announced) > maxBytes) {
    throw UpdateError("the package is too large");
  }
  // O_EXCL makes an existing file at to an error instead of overwriting it, and mode 0600 limits
  // the package to its owner.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw UpdateError(systemError("couldn't store the package", errno));
  // Closes fd on every exit while this coroutine still owns it, including when readBody throws;
  // the exchange below sets fd to -1 so the worker does the close.
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  // Local writes of one chunk: short, and in the order the chunks came.
  auto store = [&fd](const char* data, gsize size) {
    writeAll(fd, data, size, "couldn't store the package");
  };
  auto reading = readBody(opened.body, opened.announced, maxBytes, "the package is too large",
                          "the package's download was cut short", store);
  uint64_t total = co_await reading;
  int owned = std::exchange(fd, -1);
  // fsync and close run on a worker because both can block. The result is false if either fails,
  // and close runs even after a failed fsync.
  auto sync = async::onWorker([owned] {
    bool ok = ::fsync(owned) == 0;
    return ::close(owned) == 0 && ok;
  });
  bool synced = co_await sync;
  if (!synced) throw UpdateError("couldn't store the package");
  co_return total;
}

}  // namespace orvanel::update

// Test fixtures of the update facility: a signing key made in the test, a
// certificate authority and server certificate made with the openssl tool, and
// an HTTPS server on loopback that serves fixed answers and records requests.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvanel::update::testing {

// Owns one GObject reference.
template <typename T>
class GObjectRef {
 public:
  explicit GObjectRef(T* adopt) : p_(adopt) {}
  ~GObjectRef() {
    if (p_) g_object_unref(p_);
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  T* get() const { return p_; }

 private:
  T* p_;
};

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& data);
// Runs a command line through the shell and answers its exit status; output
// goes to the test's log.
int run(const std::string& command);

// An Ed25519 key in the minisign format, made in the test.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The public key file as one line of Base64, as a build keeps it.
  std::string publicKeyLine() const;
  // The signature file of data (over its BLAKE2b-512 hash) with the trusted
  // comment, as Base64 of the file's text, as a manifest carries it.
  std::string sign(const std::string& data, const std::string& trustedComment) const;
  // The same over the data itself (minisign's legacy form).
  std::string signLegacy(const std::string& data, const std::string& trustedComment) const;

 private:
  std::string signWith(const char algorithm[2], const std::vector<uint8_t>& message,
                       const std::string& trustedComment) const;
  std::array<uint8_t, 64> raw(const std::vector<uint8_t>& message) const;
  void* pkey_;  // EVP_PKEY
  std::array<uint8_t, 8> keyId_{};
  std::array<uint8_t, 32> publicKey_{};
};

// A certificate authority and a certificate for 127.0.0.1 and localhost that
// it signed; made once per test program.
struct TestAuthority {
  std::filesystem::path caFile;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  // A database that trusts only the test authority (a new reference).
  GTlsDatabase* database() const;
};
const TestAuthority& testAuthority();

struct Recorded {
  std::string path;
  std::string peer;  // the client's address
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
};

// An HTTPS server on 127.0.0.1 with a free port, on the default main context.
class HttpsServer {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::string contentType = "application/octet-stream";
  };

  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // https://127.0.0.1:PORT + path
  std::string url(const std::string& path) const;
  void serve(const std::string& path, Answer answer) { answers_[path] = std::move(answer); }
  // Answers path with a 302 to location.
  void redirect(const std::string& path, const std::string& location) {
    redirects_[path] = location;
  }
  const std::vector<Recorded>& requests() const { return requests_; }

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer self);
  SoupServer* server_ = nullptr;
  unsigned port_ = 0;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::string> redirects_;
  std::vector<Recorded> requests_;
};

// A port on 127.0.0.1 that nothing listens on.
unsigned closedPort();

}  // namespace orvanel::update::testing

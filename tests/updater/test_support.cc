/*
 * Provides the fixtures that the updater tests share. These are a self-deleting temporary
 * directory, whole-file read and write helpers, a shell runner, an Ed25519 key that writes
 * minisign key and signature files, a throwaway certificate authority, and an HTTPS server on
 * loopback that records requests and answers them from per-path tables. SigningKey emits every
 * file as Base64 of the full file text, so tests can pass it as one string. testAuthority creates
 * its certificates once per process, and HttpsServer loads its certificate from it, so a client
 * given TestAuthority::database accepts the server.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/update/minisign.h"

namespace orvanel::update::testing {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in place and creates the directory; failure throws.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "orvanel-updater-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps the destructor from throwing, even if the directory is already
// gone.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Reads the whole file as bytes. A missing or unreadable file gives an empty string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates, then writes; throws if the stream has failed at any point.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Runs the command through the shell and gives its exit status, or -1 when it did not exit
// normally.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each instance gets a fresh Ed25519 key and a random 8-byte id, and keeps the raw 32-byte public
// key for the key file.
SigningKey::SigningKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &pkey) != 1) {
    throw std::runtime_error("Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
  pkey_ = pkey;
  size_t len = publicKey_.size();
  EVP_PKEY_get_raw_public_key(pkey, publicKey_.data(), &len);
  RAND_bytes(keyId_.data(), static_cast<int>(keyId_.size()));
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

// The key file is a comment naming the id in hex, then Base64 of 'Ed', the id and the key, 2 + 8 +
// 32 = 42 bytes. The hex prints the id's bytes from last to first.
std::string SigningKey::publicKeyLine() const {
  std::vector<uint8_t> raw = {'E', 'd'};
  raw.insert(raw.end(), keyId_.begin(), keyId_.end());
  raw.insert(raw.end(), publicKey_.begin(), publicKey_.end());
  char hex[17];
  // Each step writes two hex digits plus a NUL, so eight steps fill 16 characters and the last NUL
  // lands in hex[16].
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", keyId_[7 - i]);
  std::string file = "untrusted comment: minisign public key " + std::string(hex) + "\n" +
                     encodeBase64(raw.data(), raw.size()) + "\n";
  return encodeBase64(reinterpret_cast<const uint8_t*>(file.data()), file.size());
}

// Ed25519 signs the message itself, so no digest is passed and the one-shot EVP_DigestSign is
// used. The result is 64 bytes.
std::array<uint8_t, 64> SigningKey::raw(const std::vector<uint8_t>& message) const {
  std::array<uint8_t, 64> sig{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

// The block holds the two-letter algorithm, the key id and the signature of message. The global
// signature covers that signature followed by the trusted comment's bytes, which ties the comment
// to the block.
std::string SigningKey::signWith(const char algorithm[2], const std::vector<uint8_t>& message,
                                 const std::string& trustedComment) const {
  auto sig = raw(message);
  std::vector<uint8_t> block = {static_cast<uint8_t>(algorithm[0]),
                                static_cast<uint8_t>(algorithm[1])};
  block.insert(block.end(), keyId_.begin(), keyId_.end());
  block.insert(block.end(), sig.begin(), sig.end());
  std::vector<uint8_t> global(sig.begin(), sig.end());
  global.insert(global.end(), trustedComment.begin(), trustedComment.end());
  auto globalSig = raw(global);
  std::string file = "untrusted comment: signature from a test key\n" +
                     encodeBase64(block.data(), block.size()) +
                     "\ntrusted comment: " + trustedComment + "\n" +
                     encodeBase64(globalSig.data(), globalSig.size()) + "\n";
  return encodeBase64(reinterpret_cast<const uint8_t*>(file.data()), file.size());
}

// The 'ED' form signs the 64-byte BLAKE2b-512 digest of the data instead of the data itself.
std::string SigningKey::sign(const std::string& data, const std::string& trustedComment) const {
  std::array<uint8_t, 64> digest{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_blake2b512(), nullptr);
  return signWith("ED", std::vector<uint8_t>(digest.begin(), digest.end()), trustedComment);
}

// The 'Ed' form signs the raw data: the legacy layout that verifyRelease refuses.
std::string SigningKey::signLegacy(const std::string& data,
                                   const std::string& trustedComment) const {
  return signWith("Ed", std::vector<uint8_t>(data.begin(), data.end()), trustedComment);
}

// Each call makes a new database that trusts the test CA's file, and the caller owns the returned
// reference.
GTlsDatabase* TestAuthority::database() const {
  GError* error = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(caFile.c_str(), &error);
  if (!db) throw std::runtime_error(error ? error->message : "no TLS database");
  return db;
}

// Function-local statics create the directory and the certificates on first use and keep them for
// the whole process. dir is declared first, so it is built before authority and destroyed after
// it.
const TestAuthority& testAuthority() {
  static TempDir dir;
  static TestAuthority authority = [] {
    TestAuthority a;
    a.caFile = dir.path() / "ca.pem";
    a.certFile = dir.path() / "server.pem";
    a.keyFile = dir.path() / "server.key";
    const std::string d = dir.path().string();
    writeFile(dir.path() / "san.ext",
              "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
              "basicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    // A P-256 CA and a server key certified by it, both valid for two days.
    std::string cmd =
        "cd '" + d + "' && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj '/CN=Orvanel test authority' -keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-subj '/CN=127.0.0.1' -keyout server.key -out server.csr 2>/dev/null && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile san.ext -out server.pem 2>/dev/null";
    if (run(cmd) != 0) throw std::runtime_error("openssl could not make the test certificates");
    return a;
  }();
  return authority;
}

// Listens with TLS on IPv4 loopback at port 0, so the system picks a free port, which is then read
// back from the server's first URI. The handler receives this as user data, so the object must
// stay at its address while the server lives.
HttpsServer::HttpsServer() {
  const auto& ca = testAuthority();
  GError* error = nullptr;
  GTlsCertificate* cert =
      g_tls_certificate_new_from_files(ca.certFile.c_str(), ca.keyFile.c_str(), &error);
  if (!cert) throw std::runtime_error(error ? error->message : "no server certificate");
  server_ = soup_server_new("tls-certificate", cert, nullptr);
  g_object_unref(cert);
  soup_server_add_handler(server_, nullptr, &HttpsServer::handle, this, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  bool ok = soup_server_listen(server_, address, SOUP_SERVER_LISTEN_HTTPS, &error);
  g_object_unref(address);
  if (!ok) throw std::runtime_error(error ? error->message : "cannot listen");
  GSList* uris = soup_server_get_uris(server_);
  port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

// Disconnecting stops listening before the last reference is dropped.
HttpsServer::~HttpsServer() {
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Records every request first, with header names lowercased so lookups ignore case; a repeated
// header keeps its last value. Then it answers: a redirect for the path takes precedence over a
// stored answer, and a path with neither gets 404.
void HttpsServer::handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                         gpointer data) {
  auto* self = static_cast<HttpsServer*>(data);
  Recorded r;
  r.path = path;
  if (const char* peer = soup_server_message_get_remote_host(msg)) r.peer = peer;
  GUri* uri = soup_server_message_get_uri(msg);
  if (const char* q = g_uri_get_query(uri)) r.query = q;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    std::string low = name;
    for (char& c : low) c = static_cast<char>(g_ascii_tolower(c));
    r.headers[low] = value;
  }
  self->requests_.push_back(std::move(r));

  // This r is the redirect iterator and shadows the recorded request above, which has already been
  // moved into requests_.
  if (auto r = self->redirects_.find(path); r != self->redirects_.end()) {
    soup_server_message_set_redirect(msg, 302, r->second.c_str());
    return;
  }
  auto it = self->answers_.find(path);
  if (it == self->answers_.end()) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  soup_server_message_set_status(msg, it->second.status, nullptr);

  // SOUP_MEMORY_COPY copies the body, so later changes to answers_ do not affect a response
  // already set.
  soup_server_message_set_response(msg, it->second.contentType.c_str(), SOUP_MEMORY_COPY,
                                   it->second.body.data(), it->second.body.size());
}

// Binds port 0 on loopback to obtain a free port number, then closes the socket so that nothing
// listens there. Another process may still take the port afterwards.
unsigned closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace orvanel::update::testing

// The update facility end to end: a local HTTPS server with a certificate
// authority made for the test, a signing key made for the test, and an
// application image in a temporary directory.
#include "host/update/updater.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "async/task.h"
#include "host/update/error.h"
#include "test_support.h"
#include "tests/transport/socks_proxy.h"

namespace orvanel::update {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::readFile;
using testing::run;
using testing::SigningKey;
using testing::TempDir;
using testing::writeFile;
using Json = nlohmann::ordered_json;

// Path of the manifest on the test server: config() points the updater here, publish() serves
// here, and request checks compare recorded paths with it.
constexpr const char* kManifestPath = "/orvanel/desktop/latest.json";
// The installed image before any update; refused installs must leave the file holding exactly
// these bytes. The literal is split so that "\x7f" is not read together with the following "E" as
// one longer hex escape, and the length 4 keeps exactly those four bytes before the text is
// appended.
const std::string kOldImage = std::string(
                                  "\x7f"
                                  "ELF",
                                  4) +
                              "old program";
// Content of the image inside the release package; a successful install must leave the image file
// holding exactly this.
const std::string kNewImage = std::string(
                                  "\x7f"
                                  "ELF",
                                  4) +
                              "new program, version 0.2.0";

// Runs a task to its end on the main loop and answers its value, or the
// failure text prefixed with "error: ".
std::string outcome(async::Task<Json> task) {
  // Only UpdateError is turned into text; any other exception, such as async::Cancelled, leaves
  // this function and fails the test.
  try {
    // ordered_json keeps members in insertion order, so tests can compare whole JSON strings.
    return async::blockOn(std::move(task)).dump();
  } catch (const UpdateError& e) {
    return std::string("error: ") + e.what();
  }
}

// Drops the updater of an install that asked for the restart: its wait ends
// (as Cancelled) instead of lasting until the process ends.
void endPendingInstall(std::optional<Updater>& updater, async::Task<Json>& task) {
  // A pending install has already called restart and keeps waiting, so it must not have finished
  // by itself.
  EXPECT_FALSE(task.done());
  // Destroying the Updater is what ends the wait; the loop is then driven until the task is done
  // or the limit passed to runUntil is reached.
  updater.reset();
  ASSERT_TRUE(async::runUntil([&] { return task.done(); }, 10000));
  // The ended wait must surface as Cancelled, not as a value or an UpdateError.
  EXPECT_THROW(task.result(), async::Cancelled);
}

// Each test gets fresh fixture members, so every test starts with the old image, an unchanged
// server and no recorded restarts.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The image sits alone in its own directory so expectImageAlone can count that directory's
    // entries.
    image = dir.path() / "apps" / "Orvanel.AppImage";
    fs::create_directories(image.parent_path());
    writeFile(image, kOldImage);
    // owner rwx, group r-x, others r-x is 0755; the install test checks that the replaced image
    // still has this mode.
    fs::permissions(image, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // The package as the release process makes it: the image in a tar.gz.
    fs::create_directories(dir.path() / "release");
    // The single file of the package; its name differs from the installed image's name.
    writeFile(dir.path() / "release" / "Orvanel_0.2.0_amd64.AppImage", kNewImage);
    // run answers the shell's exit status, so a failing tar stops SetUp before any test uses an
    // empty package.
    ASSERT_EQ(run("cd '" + (dir.path() / "release").string() +
                  "' && tar czf package.tar.gz Orvanel_0.2.0_amd64.AppImage"),
              0);
    package = readFile(dir.path() / "release" / "package.tar.gz");
    // Every manifest from publish() points at this path; tests that need other package bytes serve
    // over it.
    server.serve("/pkg/orvanel.AppImage.tar.gz", {200, package});
  }

  // withKey=false gives a key of only spaces and a line break, which
  // BuildWithoutKeyNeverContactsTheAddress expects to count as no key at all.
  UpdaterConfig config(bool withKey = true) {
    UpdaterConfig c;
    c.url = server.url(kManifestPath);
    c.publicKey = withKey ? key.publicKeyLine() : "  \n";
    c.currentVersion = "0.1.0";
    // The database pointer is borrowed from the fixture's GObjectRef, which holds the reference
    // for the whole test.
    c.tlsDatabase = database.get();
    c.installation.kind = InstallKind::kAppImage;
    c.installation.image = image;
    // Executable and image are the same path, so a successful install must ask to restart the
    // image path itself.
    c.installation.executable = image;
    // Records the restart instead of starting a process; tests wait for this vector to become
    // non-empty.
    c.restart = [this](const fs::path& exe) { restarted.push_back(exe); };
    return c;
  }

  // A manifest offering version for this computer's image, signed for
  // signedFor.
  void publish(const std::string& version, const std::string& signedFor,
               const std::string& body = "", const char* target = nullptr) {
    Json m = Json::object();
    m["version"] = version;
    m["notes"] = "Better pairing.";
    m["pub_date"] = "2026-12-01T10:00:00Z";
    Json entry = Json::object();
    entry["url"] = server.url("/pkg/orvanel.AppImage.tar.gz");
    // The signature covers body when given and the served package otherwise, so a test can serve
    // one thing and sign another. The trusted comment names signedFor, so a test can offer one
    // version while the signature claims another.
    entry["signature"] =
        key.sign(body.empty() ? package : body,
                 "timestamp:1764583200\tfile:orvanel.AppImage.tar.gz\tversion:" + signedFor);
    m["platforms"] = Json::object();
    // The entry defaults to the first target name for AppImage installs; a test passes target to
    // put it under another name.
    m["platforms"][target ? target : targetNames(InstallKind::kAppImage)[0]] = entry;
    // serve replaces the earlier answer at this path, so each publish call supersedes the previous
    // manifest.
    server.serve(kManifestPath, {200, m.dump(), "application/json"});
  }

  // Nothing but the image is in its directory: no work files were left.
  void expectImageAlone(const std::string& content) {
    // Counts every entry beside the image; exactly one means the install left no work files
    // behind, whether it succeeded or failed.
    EXPECT_EQ(readFile(image), content);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(image.parent_path())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }

  // Members are destroyed in reverse order, so the temporary directory goes last, after the server
  // and key.
  TempDir dir;
  fs::path image;
  std::string package;
  SigningKey key;
  HttpsServer server;
  // Built when the fixture is constructed, from the authority that testAuthority() makes once per
  // test program.
  testing::GObjectRef<GTlsDatabase> database{testing::testAuthority().database()};
  std::vector<fs::path> restarted;
};

// One Updater is reused across manifests, so each check fetches the manifest anew instead of
// keeping an earlier answer.
TEST_F(UpdaterTest, CheckAnswersNewerEqualAndOlderVersions) {
  Updater updater(config());
  // Worked cases against current 0.1.0: the pre-release 0.1.1-rc.1 is newer and offered;
  // 0.1.0+rebuild counts as equal; 0.1.0-rc.9 counts as older. Only a newer version adds "version"
  // and "notes" to the answer.
  struct Case {
    const char* offered;
    const char* answer;
  } cases[] = {
      {"0.2.0",
       R"({"configured":true,"current":"0.1.0","version":"0.2.0","notes":"Better pairing."})"},
      {"0.1.1-rc.1",
       R"({"configured":true,"current":"0.1.0","version":"0.1.1-rc.1","notes":"Better pairing."})"},
      {"0.1.0", R"({"configured":true,"current":"0.1.0"})"},
      {"0.1.0+rebuild", R"({"configured":true,"current":"0.1.0"})"},
      {"0.1.0-rc.9", R"({"configured":true,"current":"0.1.0"})"},
      {"0.0.9", R"({"configured":true,"current":"0.1.0"})"},
  };
  for (const auto& c : cases) {
    publish(c.offered, c.offered);
    EXPECT_EQ(outcome(updater.check()), c.answer) << c.offered;
  }

  // Without notes the member is left out.
  Json m = {{"version", "1.0.0"},
            {"platforms",
             {{targetNames(InstallKind::kOther)[0],
               {{"url", server.url("/pkg/orvanel.AppImage.tar.gz")}, {"signature", "Zw=="}}}}}};
  // The only entry sits under the first kOther name and carries the signature "Zw==", yet the
  // check still answers 1.0.0: the check does not verify signatures.
  server.serve(kManifestPath, {200, m.dump(), "application/json"});
  EXPECT_EQ(outcome(updater.check()), R"({"configured":true,"current":"0.1.0","version":"1.0.0"})");
}

TEST_F(UpdaterTest, RequestsSayNothingAboutTheUserOrComputer) {
  publish("0.2.0", "0.2.0");
  Updater updater(config());
  // rfind with position 0 succeeds only when the text starts with "{", meaning the check answered
  // JSON and not "error: ".
  ASSERT_NE(outcome(updater.check()).rfind("{", 0), std::string::npos);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto& r = server.requests()[0];
  EXPECT_EQ(r.path, kManifestPath);
  EXPECT_EQ(r.query, "");
  // The user agent carries only the product and the configured current version.
  EXPECT_EQ(r.headers.at("user-agent"), "orvanel-updater/0.1.0");
  // None of these headers may appear; any of them would carry something about the user, the locale
  // or the client.
  for (const char* absent : {"cookie", "accept-language", "referer", "accept-encoding",
                             "authorization", "x-forwarded-for"}) {
    EXPECT_EQ(r.headers.count(absent), 0u) << absent;
  }
}

// A build without a key must answer configured=false, refuse install, send no request at all, and
// leave the image untouched.
TEST_F(UpdaterTest, BuildWithoutKeyNeverContactsTheAddress) {
  publish("0.2.0", "0.2.0");
  Updater updater(config(false));
  EXPECT_FALSE(updater.configured());
  EXPECT_EQ(outcome(updater.check()), R"({"configured":false,"current":"0.1.0"})");
  EXPECT_EQ(outcome(updater.install()), "error: this build can't update itself");
  EXPECT_TRUE(server.requests().empty());
  expectImageAlone(kOldImage);
}

TEST_F(UpdaterTest, CheckFailuresAnswerTheReason) {
  // Each call builds a fresh Updater from the given config, so cases share no state.
  auto failure = [&](UpdaterConfig c) { return outcome(Updater(std::move(c)).check()); };

  // A manifest whose only entry is for another platform yields the no-entry error.
  publish("0.2.0", "0.2.0", "", "windows-x86_64");
  EXPECT_EQ(failure(config()), "error: the release manifest has no entry for this computer");

  // The general entry serves when the specific one is missing.
  publish("0.2.0", "0.2.0", "", targetNames(InstallKind::kAppImage)[1].c_str());
  EXPECT_EQ(failure(config()).rfind("{\"configured\":true", 0), 0u);

  server.serve(kManifestPath, {503, "busy", "text/plain"});
  EXPECT_EQ(failure(config()), "error: the update address answered 503 Service Unavailable");
  server.serve(kManifestPath, {200, "<html>", "text/html"});
  EXPECT_EQ(failure(config()), "error: the release manifest is not a JSON object");
  // A body 10 bytes over kMaxManifestBytes must be refused by size rather than parsed.
  server.serve(kManifestPath, {200, std::string(kMaxManifestBytes + 10, ' '), "text/plain"});
  EXPECT_EQ(failure(config()), "error: the update address answered too much");

  // A port with no listener makes the connection fail; only the fixed prefix of the error is
  // compared, since the rest comes from the network layer.
  auto closed = config();
  closed.url = "https://127.0.0.1:" + std::to_string(testing::closedPort()) + kManifestPath;
  EXPECT_EQ(failure(closed).rfind("error: couldn't reach the update address: ", 0), 0u)
      << failure(closed);

  // The product trusts only the system's authorities, which do not know the
  // test authority.
  publish("0.2.0", "0.2.0");
  // With no database given, the updater falls back to the system's authorities and must fail the
  // TLS handshake with the test server.
  auto system = config();
  system.tlsDatabase = nullptr;
  EXPECT_EQ(failure(system).rfind("error: couldn't reach the update address: ", 0), 0u)
      << failure(system);

  // Redirects are followed over HTTPS only.
  publish("0.2.0", "0.2.0");
  // An HTTPS-to-HTTPS redirect on the same server is followed and yields a normal answer.
  server.redirect("/old/latest.json", server.url(kManifestPath));
  auto redirected = config();
  redirected.url = server.url("/old/latest.json");
  EXPECT_EQ(failure(redirected).rfind("{\"configured\":true", 0), 0u) << failure(redirected);
  // The plain address is not even contacted: a listener there sees no
  // connection.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  // Port 0 lets the kernel pick a free loopback port; getsockname then reads back which one it
  // chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // The redirect now leads to plain HTTP on that listener's port.
  server.redirect("/old/latest.json",
                  "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + kManifestPath);
  EXPECT_EQ(failure(redirected), "error: the update address redirected away from HTTPS");
  // The listener is non-blocking, so accept returns -1 at once when no connection was ever queued,
  // showing the plain address was never contacted.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);
  close(listener);

  // These configs are refused before any request: a plain HTTP address, an address with a query,
  // and a key whose Base64 does not hold a valid public key.
  auto plain = config();
  plain.url = "http://127.0.0.1:1/orvanel/desktop/latest.json";
  EXPECT_EQ(failure(plain), "error: the update address is not an HTTPS address");
  auto query = config();
  query.url += "?id=1";
  EXPECT_EQ(failure(query), "error: the update address must not carry a query");
  auto badKey = config();
  badKey.publicKey = "bm90IGEga2V5";
  EXPECT_EQ(failure(badKey), "error: the update public key of this build is malformed");
}

// Success path for AppImages: fetch the manifest, download and verify the package, replace the
// image, then ask for a restart and keep waiting.
TEST_F(UpdaterTest, InstallReplacesTheImageAndAsksForTheRestart) {
  publish("0.2.0", "0.2.0");
  std::optional<Updater> updater(config());
  auto task = updater->install();
  // Waits until either a restart was asked or the task ended; a task ending first means the
  // install failed.
  ASSERT_TRUE(async::runUntil([&] { return !restarted.empty() || task.done(); }, 30000));
  // outcome turns the finished task's error into text for the failure message.
  if (task.done()) FAIL() << outcome(std::move(task));
  EXPECT_EQ(restarted, std::vector<fs::path>{image});
  expectImageAlone(kNewImage);
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  // The new image must keep the old image's mode, 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The command never answers: the process is about to end.
  async::runUntil([] { return false; }, 50);
  EXPECT_FALSE(task.done());
  // Two requests: the manifest, then the package, and the package request accepts only
  // octet-stream.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].headers.at("accept"), "application/octet-stream");
  endPendingInstall(updater, task);
}

// The served package is the image itself, not a tar.gz, and the signature covers those bare bytes.
TEST_F(UpdaterTest, InstallTakesABareImageToo) {
  server.serve("/pkg/orvanel.AppImage.tar.gz", {200, kNewImage});
  publish("0.2.0", "0.2.0", kNewImage);
  std::optional<Updater> updater(config());
  auto task = updater->install();
  ASSERT_TRUE(async::runUntil([&] { return !restarted.empty() || task.done(); }, 30000));
  if (task.done()) FAIL() << outcome(std::move(task));
  expectImageAlone(kNewImage);
  endPendingInstall(updater, task);
}

TEST_F(UpdaterTest, RefusedInstallsLeaveTheOldImage) {
  SigningKey other;
  std::string tampered = package;
  // Flips one bit in the middle byte; the signature stays over the original package, so only the
  // content check can catch it.
  tampered[tampered.size() / 2] ^= 0x20;
  std::string twoFiles;
  {
    // An archive holding the image plus a second file.
    writeFile(dir.path() / "release" / "second", "more");
    run("cd '" + (dir.path() / "release").string() +
        "' && tar czf two.tar.gz Orvanel_0.2.0_amd64.AppImage second");
    twoFiles = readFile(dir.path() / "release" / "two.tar.gz");
  }
  std::string notImage;
  {
    // An archive whose only file is a shell script rather than an image.
    writeFile(dir.path() / "release" / "script", "#!/bin/sh\n");
    run("cd '" + (dir.path() / "release").string() + "' && tar czf script.tar.gz script");
    notImage = readFile(dir.path() / "release" / "script.tar.gz");
  }
  struct Case {
    const char* what;
    std::string offered, signedFor, served, signedBody;
    std::string error;
  } cases[] = {
      {"nothing newer", "0.1.0", "0.1.0", package, package, "no newer version"},
      {"older", "0.0.5", "0.0.5", package, package, "no newer version"},
      {"signed for another version", "0.2.0", "0.1.9", package, package,
       "the package was signed for version 0.1.9, not 0.2.0"},
      {"tampered package", "0.2.0", "0.2.0", tampered, package,
       "the package's signature does not match the package"},
      {"two files in the archive", "0.2.0", "0.2.0", twoFiles, twoFiles,
       "the package holds more than one file"},
      {"archive of no image", "0.2.0", "0.2.0", notImage, notImage,
       "the package is not an application image"},
      {"not an archive", "0.2.0", "0.2.0", "MZ windows", "MZ windows",
       "the package is not an application image"},
  };
  // Each case serves its bytes, publishes a manifest signed over signedBody, and installs with a
  // fresh Updater; every case must leave the old image alone.
  for (const auto& c : cases) {
    server.serve("/pkg/orvanel.AppImage.tar.gz", {200, c.served});
    publish(c.offered, c.signedFor, c.signedBody);
    EXPECT_EQ(outcome(Updater(config()).install()), "error: " + c.error) << c.what;
    expectImageAlone(kOldImage);
  }

  // Signed with another key.
  server.serve("/pkg/orvanel.AppImage.tar.gz", {200, package});
  publish("0.2.0", "0.2.0");
  auto otherKey = config();
  // The package is signed by the fixture key, but this config trusts another key's public line.
  otherKey.publicKey = other.publicKeyLine();
  EXPECT_EQ(outcome(Updater(otherKey).install()), "error: the package was signed with another key");

  // Larger than this build takes.
  publish("0.2.0", "0.2.0");
  auto small = config();
  // A limit one byte below the package's size must refuse it.
  small.maxPackageBytes = package.size() - 1;
  EXPECT_EQ(outcome(Updater(small).install()), "error: the package is too large");

  // The package is gone from the server.
  server.serve("/pkg/orvanel.AppImage.tar.gz", {404, ""});
  EXPECT_EQ(outcome(Updater(config()).install()),
            "error: the update address answered 404 Not Found");

  // The image's directory can't take the new image.
  server.serve("/pkg/orvanel.AppImage.tar.gz", {200, package});
  auto moved = config();
  // The image path points into a directory that does not exist, so the work files can't be made;
  // only the error prefix is compared.
  moved.installation.image = dir.path() / "missing" / "Orvanel.AppImage";
  EXPECT_EQ(outcome(Updater(moved).install()).rfind("error: couldn't prepare the update", 0), 0u);

  // No refused install in this test may have asked for a restart.
  EXPECT_TRUE(restarted.empty());
  expectImageAlone(kOldImage);
}

TEST_F(UpdaterTest, InstallsASystemPackageThroughTheInstallerCommand) {
  // A real Debian package, built here.
  fs::path root = dir.path() / "deb";
  fs::create_directories(root / "DEBIAN");
  writeFile(root / "DEBIAN" / "control",
            "Package: orvanel-test\nVersion: 0.2.0\nArchitecture: all\n"
            "Maintainer: Test <test@example.invalid>\nDescription: test package\n");
  // dpkg-deb builds a real package from the DEBIAN/control file, so the installer case can read
  // its Package field back.
  ASSERT_EQ(run("dpkg-deb --build '" + root.string() + "' '" + (dir.path() / "p.deb").string() +
                "' >/dev/null"),
            0);
  std::string deb = readFile(dir.path() / "p.deb");
  // Manifests here use the first target name for system packages.
  const std::string target = targetNames(InstallKind::kSystemPackage)[0];
  // The signature the installer must receive as its third argument in the "installed" case.
  const std::string debSignature = key.sign(deb, "timestamp:1\tversion:0.2.0");

  // The installer commands stand in for pkexec with orvanel-install-update:
  // they get the package's path, the version and the signature as their last
  // arguments and answer by their exit status.
  const fs::path log = dir.path() / "installed";
  // In each installer, "sh" after the script becomes $0, so the path, version and signature the
  // updater appends arrive as $1, $2 and $3. Exit statuses map to errors: 126 cancelled, 127
  // refused, 65 installer signature check failed, any other nonzero reported with its number.
  struct Case {
    const char* what;
    std::string served;
    std::vector<std::string> installer;
    std::string error;  // empty: installed and restarted
  } cases[] = {
      {"installed",
       deb,
       {"sh", "-c",
        "[ $# = 3 ] && [ \"$2\" = 0.2.0 ] && [ \"$3\" = '" + debSignature +
            "' ] && dpkg-deb --field \"$1\" Package > '" + log.string() + "'",
        "sh"},
       ""},
      {"authorisation cancelled",
       deb,
       {"sh", "-c", "exit 126", "sh"},
       "the administrator's authorisation was cancelled"},
      {"authorisation refused",
       deb,
       {"sh", "-c", "exit 127", "sh"},
       "the administrator's authorisation was refused"},
      {"the installer's own copy failed the signature check",
       deb,
       {"sh", "-c", "exit 65", "sh"},
       "the package failed the signature check of the installer, so it changed after it was "
       "downloaded; nothing was installed"},
      {"installer failed",
       deb,
       {"sh", "-c", "exit 100", "sh"},
       "the system package could not be installed (status 100)"},
      {"not a Debian package", package, {"true"}, "the package is not a Debian package"},
  };
  for (const auto& c : cases) {
    // Cleared per case, so a restart seen in one case can't satisfy the next.
    restarted.clear();
    server.serve("/pkg/orvanel.deb", {200, c.served});
    Json m = {{"version", "0.2.0"},
              {"platforms",
               {{target,
                 {{"url", server.url("/pkg/orvanel.deb")},
                  {"signature", key.sign(c.served, "timestamp:1\tversion:0.2.0")}}}}}};
    server.serve(kManifestPath, {200, m.dump(), "application/json"});
    auto cfg = config();
    cfg.installation.kind = InstallKind::kSystemPackage;
    // A system package install has no image path; the restart goes to the installed executable.
    cfg.installation.image.clear();
    cfg.installation.executable = "/usr/bin/orvanel";
    cfg.installation.packageInstaller = c.installer;
    std::optional<Updater> updater(cfg);
    auto task = updater->install();
    ASSERT_TRUE(async::runUntil([&] { return !restarted.empty() || task.done(); }, 30000));
    // An empty error means success: the task keeps waiting, restart names /usr/bin/orvanel, and
    // the log holds the package's name as dpkg-deb printed it.
    if (c.error.empty()) {
      EXPECT_FALSE(task.done()) << c.what;
      EXPECT_EQ(restarted, std::vector<fs::path>{"/usr/bin/orvanel"});
      EXPECT_EQ(readFile(log), "orvanel-test\n");
      endPendingInstall(updater, task);
    } else {
      EXPECT_EQ(outcome(std::move(task)), "error: " + c.error) << c.what;
      EXPECT_TRUE(restarted.empty()) << c.what;
    }
  }
}

// Update requests go the way relay connections go: through the SOCKS5 proxy
// (a real one, microsocks, connecting out from 127.0.0.2) and never around
// it, and not at all while the way is not known yet.
TEST_F(UpdaterTest, ChecksGoThroughTheProxyAndNeverAroundIt) {
  // The proxy and the server both run on loopback; only the peer address tells whether the request
  // came through the proxy.
  publish("0.2.0", "0.2.0");
  writeFile(dir.path() / "hosts", "");
  orvanel::testing::SocksProxy proxy((dir.path() / "hosts").string());
  UpdaterConfig c = config();
  std::string address = proxy.address();
  // The callback is asked for the proxy address when the updater needs it.
  c.socksProxy = [address]() -> std::optional<std::string> { return address; };
  EXPECT_NE(outcome(Updater(c).check()).find("\"version\":\"0.2.0\""), std::string::npos);
  ASSERT_EQ(server.requests().size(), 1u);
  // The server saw the proxy's outgoing address, not the client's own, so the request went through
  // the proxy.
  EXPECT_EQ(server.requests()[0].peer, orvanel::testing::kProxyOutAddress);

  // With the proxy stopped the check fails, and the request count stays at one: there was no
  // direct attempt around it.
  proxy.stop();
  EXPECT_EQ(outcome(Updater(c).check()).rfind("error: ", 0), 0u);
  EXPECT_EQ(server.requests().size(), 1u);

  // No proxy known yet: the check refuses before making any request.
  c.socksProxy = [] { return std::optional<std::string>(); };
  EXPECT_EQ(outcome(Updater(c).check()), "error: unlock Orvanel before looking for updates");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Restart, StartsTheExecutableAsANewProcess) {
  TempDir dir;
  fs::path marker = dir.path() / "started";
  fs::path program = dir.path() / "program";
  writeFile(program, "#!/bin/sh\necho started > '" + marker.string() + "'\n");
  // owner_all gives the owner execute rights so the script can be started.
  fs::permissions(program, fs::perms::owner_all);
  spawnExecutable(program);
  // Polls the marker until the new process has written it, within the limit passed to runUntil.
  EXPECT_TRUE(async::runUntil([&] { return readFile(marker) == "started\n"; }, 20000));
  // A path that does not exist must throw UpdateError rather than fail silently.
  EXPECT_THROW(spawnExecutable(dir.path() / "absent"), UpdateError);
}

}  // namespace
}  // namespace orvanel::update

namespace orvanel::update {
namespace {

TEST(Installation, RecognisesAnApplicationImageOrASystemPackage) {
  TempDir dir;
  fs::path image = dir.path() / "Orvanel.AppImage";
  writeFile(image, kOldImage);
  // The mounted image, with the program inside it.
  fs::path appDir = dir.path() / "mount";
  fs::path inside = appDir / "usr" / "bin" / "orvanel";
  fs::create_directories(inside.parent_path());
  writeFile(inside, kOldImage);
  fs::create_directory_symlink(appDir, dir.path() / "mount-link");
  fs::create_symlink(inside, dir.path() / "exe-link");
  // A directory whose name starts like the mount's.
  fs::path beside = dir.path() / "mount2" / "orvanel";
  fs::create_directories(beside.parent_path());
  writeFile(beside, kOldImage);
  // The real path of this test program, which belongs to no image and no package.
  const fs::path thisProgram = fs::read_symlink("/proc/self/exe");

  // The variables are saved here and restored at the end, since detection reads the process
  // environment.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"APPIMAGE", "APPDIR"}) {
    if (const char* v = getenv(name))
      saved[name] = v;
    else
      saved[name] = std::nullopt;
  }
  auto setAppDir = [](const std::optional<fs::path>& value) {
    if (value) {
      setenv("APPDIR", value->c_str(), 1);
    } else {
      unsetenv("APPDIR");
    }
  };

  // The runtime's variables, seen from a program inside the mounted image
  // (also when APPDIR or the executable are reached through links).
  setenv("APPIMAGE", image.c_str(), 1);
  // Each pair of APPDIR value and executable path must be seen as running from the image named by
  // APPIMAGE, links included.
  for (const auto& [appDirValue, self] :
       {std::pair{appDir, inside}, std::pair{dir.path() / "mount-link", inside},
        std::pair{appDir, dir.path() / "exe-link"}}) {
    setAppDir(appDirValue);
    Installation inst = detectInstallation(self);
    EXPECT_EQ(inst.kind, InstallKind::kAppImage) << appDirValue << " " << self;
    // Both the image and the executable are the APPIMAGE file, since restarting means starting the
    // image again.
    EXPECT_EQ(inst.image, image);
    EXPECT_EQ(inst.executable, image);
  }

  // The same variables inherited by a program that does not run from that
  // image (started from inside another image, say) are ignored: the image
  // they name is not this program's.
  struct Inherited {
    const char* what;
    std::optional<fs::path> appDir;
    fs::path self;
  } inherited[] = {
      {"no APPDIR", std::nullopt, inside},
      {"an empty APPDIR", fs::path(), inside},
      {"this program, outside APPDIR", appDir, "/proc/self/exe"},
      {"a directory whose name starts like APPDIR", appDir, beside},
      {"APPDIR itself", appDir, appDir},
      {"an APPDIR that does not exist", dir.path() / "absent", inside},
  };
  // Each inherited case must fall back to kOther with no image path.
  for (const auto& c : inherited) {
    setAppDir(c.appDir);
    Installation inst = detectInstallation(c.self);
    EXPECT_EQ(inst.kind, InstallKind::kOther) << c.what;
    EXPECT_EQ(inst.image, fs::path()) << c.what;
  }
  // Without an argument, detection looks at this program itself, and the executable it reports is
  // this program's resolved path.
  Installation inst = detectInstallation();
  EXPECT_EQ(inst.kind, InstallKind::kOther);
  EXPECT_EQ(inst.executable, thisProgram);

  // Inside the mount, a variable that names no image file, or a relative one,
  // is not trusted; this test program belongs to no system package either.
  setAppDir(thisProgram.parent_path());
  // APPDIR now covers this program, so only APPIMAGE decides: a missing file, a relative name, a
  // directory and the empty string are all rejected.
  for (std::string value : {(dir.path() / "absent").string(), std::string("Orvanel.AppImage"),
                            dir.path().string(), std::string()}) {
    setenv("APPIMAGE", value.c_str(), 1);
    inst = detectInstallation();
    EXPECT_EQ(inst.kind, InstallKind::kOther) << value;
    EXPECT_EQ(inst.executable, thisProgram) << value;
  }
  // A kOther installation still carries the default installer command.
  EXPECT_EQ(inst.packageInstaller, defaultPackageInstaller());
  EXPECT_EQ(defaultPackageInstaller(),
            (std::vector<std::string>{"pkexec", "/usr/lib/orvanel/orvanel-install-update"}));
  unsetenv("APPIMAGE");
  unsetenv("APPDIR");

  // A system package: dpkg's list of the package's files names the program.
  fs::path info = dir.path() / "dpkg-info";
  // A directory standing in for dpkg's info directory; a package's .list file names every path it
  // installed.
  fs::create_directories(info);
  const fs::path program = "/usr/bin/orvanel";
  writeFile(info / "orvanel.list", "/.\n/usr\n/usr/bin\n/usr/bin/orvanel\n/usr/share\n");
  inst = detectInstallation(program, info);
  EXPECT_EQ(inst.kind, InstallKind::kSystemPackage);
  EXPECT_EQ(inst.executable, program);
  // A program path the list does not name is not part of the package.
  EXPECT_EQ(detectInstallation("/usr/local/bin/orvanel", info).kind, InstallKind::kOther);
  // Lines must match the program path exactly; a longer name that begins with it does not count.
  writeFile(info / "orvanel.list", "/usr/bin/orvanel-old\n/usr/bin\n");
  EXPECT_EQ(detectInstallation(program, info).kind, InstallKind::kOther);
  // With no list file at all, nothing is a system package.
  fs::remove(info / "orvanel.list");
  EXPECT_EQ(detectInstallation(program, info).kind, InstallKind::kOther);

  // Puts APPIMAGE and APPDIR back as they were, or removes them if they were unset.
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace
}  // namespace orvanel::update

// The system package path for real: the updater downloads a signed Debian
// package from a local HTTPS server and installs it with the default
// installer, pkexec running apt-get, which asks a running polkit daemon for
// the administrator's authorisation. The package is a small probe package
// made here, removed again afterwards.
//
// It needs root, a system bus and polkitd; with_system_bus.sh provides the
// last two in a private mount namespace and sets ORVANEL_TEST_SYSTEM_BUS.
// Without that the tests are skipped.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "host/update/error.h"
#include "host/update/install.h"
#include "host/update/updater.h"
#include "test_support.h"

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

constexpr const char* kProbe = "orvanel-update-probe";
constexpr const char* kManifestPath = "/orvanel/desktop/latest.json";
const fs::path kProbeFile = fs::path("/usr/share") / kProbe / "version";

std::string probeStatus() {
  TempDir out;
  run(std::string("dpkg-query -W -f='${Status}' ") + kProbe + " > '" +
      (out.path() / "status").string() + "' 2>/dev/null");
  return readFile(out.path() / "status");
}

void purgeProbe() {
  if (!probeStatus().empty()) run(std::string("dpkg --purge ") + kProbe + " >/dev/null 2>&1");
}

class PkexecInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVANEL_TEST_SYSTEM_BUS") || geteuid() != 0) {
      GTEST_SKIP() << "needs root and a polkit daemon: run through with_system_bus.sh";
    }
    purgeProbe();
    // The probe package: one file that names its version.
    fs::path root = dir.path() / "probe";
    fs::create_directories(root / "DEBIAN");
    fs::create_directories(root / kProbeFile.relative_path().parent_path());
    writeFile(root / "DEBIAN" / "control", std::string("Package: ") + kProbe +
                                               "\nVersion: 0.2.0\nArchitecture: all\n"
                                               "Maintainer: Orvanel tests <tests@invalid>\n"
                                               "Description: probe of the updater's installer\n");
    writeFile(root / kProbeFile.relative_path(), "0.2.0\n");
    ASSERT_EQ(run("dpkg-deb --root-owner-group --build '" + root.string() + "' '" +
                  (dir.path() / "probe.deb").string() + "' >/dev/null"),
              0);
    deb = readFile(dir.path() / "probe.deb");
    server.serve("/pkg/probe.deb", {200, deb});
    Json entry = {{"url", server.url("/pkg/probe.deb")},
                  {"signature", key.sign(deb, "timestamp:1\tversion:0.2.0")}};
    Json m = {{"version", "0.2.0"},
              {"platforms", {{targetNames(InstallKind::kSystemPackage)[0], entry}}}};
    server.serve(kManifestPath, {200, m.dump(), "application/json"});
  }

  void TearDown() override {
    if (std::getenv("ORVANEL_TEST_SYSTEM_BUS") && geteuid() == 0) purgeProbe();
  }

  UpdaterConfig config(std::vector<std::string> installer) {
    UpdaterConfig c;
    c.url = server.url(kManifestPath);
    c.publicKey = key.publicKeyLine();
    c.currentVersion = "0.1.0";
    c.tlsDatabase = database.get();
    c.installation.kind = InstallKind::kSystemPackage;
    c.installation.executable = "/usr/bin/orvanel";
    c.installation.packageInstaller = std::move(installer);
    c.restart = [this](const fs::path& exe) { restarted.push_back(exe); };
    return c;
  }

  TempDir dir;
  std::string deb;
  SigningKey key;
  HttpsServer server;
  testing::GObjectRef<GTlsDatabase> database{testing::testAuthority().database()};
  std::vector<fs::path> restarted;
};

TEST_F(PkexecInstall, InstallsTheSignedPackageWithTheAdministratorsAuthorisationAndRestarts) {
  std::optional<Updater> updater(config(defaultPackageInstaller()));
  auto task = updater->install();
  ASSERT_TRUE(async::runUntil([&] { return !restarted.empty() || task.done(); }, 120000));
  if (task.done()) {
    try {
      task.result();
    } catch (const UpdateError& e) {
      FAIL() << e.what();
    }
  }
  EXPECT_EQ(restarted, std::vector<fs::path>{"/usr/bin/orvanel"});
  EXPECT_EQ(probeStatus(), "install ok installed");
  EXPECT_EQ(readFile(kProbeFile), "0.2.0\n");
  // The install waits for the process to end; dropping the updater ends it.
  updater.reset();
  ASSERT_TRUE(async::runUntil([&] { return task.done(); }, 10000));
}

TEST_F(PkexecInstall, AnUnauthorisedUserIsRefusedAndNothingIsInstalled) {
  // The same installer run by an ordinary user, who has no authentication
  // agent to give the administrator's password to.
  // setpriv answers 127 too when it can't start its program: it must be there.
  ASSERT_EQ(run("command -v pkexec >/dev/null && command -v setpriv >/dev/null"), 0);
  std::vector<std::string> installer = {"setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};
  for (const auto& a : defaultPackageInstaller()) installer.push_back(a);
  Updater updater(config(installer));
  auto task = updater.install();
  ASSERT_TRUE(async::runUntil([&] { return task.done(); }, 120000));
  try {
    task.result();
    FAIL() << "installed without authorisation";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "the administrator's authorisation was refused");
  }
  EXPECT_TRUE(restarted.empty());
  EXPECT_EQ(probeStatus(), "");
  EXPECT_FALSE(fs::exists(kProbeFile));
}

}  // namespace
}  // namespace orvanel::update

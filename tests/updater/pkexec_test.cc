// The system package path for real: the updater downloads a signed Debian
// package from a local HTTPS server and installs it with pkexec running the
// root helper (orvanel-install-update, here its test build, whose key is the
// test's), which asks a running polkit daemon for the administrator's
// authorisation, copies the package where only root can write, checks the
// signature on that copy and installs it with apt-get. The package is a small
// probe package made here, removed again afterwards.
//
// It needs root, a system bus and polkitd; with_system_bus.sh provides the
// last two in a private mount namespace and sets ORVANEL_TEST_SYSTEM_BUS.
// Without that the tests are skipped.
#include <sys/stat.h>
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
#include "host/update/verified_install.h"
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

// The helper's private directories that are still there.
std::vector<fs::path> helperDirectories() {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator("/var/cache")) {
    if (e.path().filename().string().starts_with("orvanel-update-")) found.push_back(e.path());
  }
  return found;
}

// Builds the probe package of version into file.
void buildProbe(const fs::path& work, const std::string& version, const fs::path& file) {
  fs::path root = work / ("probe-" + version);
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / kProbeFile.relative_path().parent_path());
  writeFile(root / "DEBIAN" / "control", std::string("Package: ") + kProbe +
                                             "\nVersion: " + version +
                                             "\nArchitecture: all\n"
                                             "Maintainer: Orvanel tests <tests@invalid>\n"
                                             "Description: probe of the updater's installer\n");
  writeFile(root / kProbeFile.relative_path(), version + "\n");
  ASSERT_EQ(run("dpkg-deb --root-owner-group --build '" + root.string() + "' '" + file.string() +
                "' >/dev/null"),
            0);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

class PkexecInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVANEL_TEST_SYSTEM_BUS") || geteuid() != 0) {
      GTEST_SKIP() << "needs root and a polkit daemon: run through with_system_bus.sh";
    }
    purgeProbe();
    // The helper's key: the test's.
    fs::create_directories(fs::path(ORVANEL_INSTALL_HELPER_KEY_FILE).parent_path());
    writeFile(ORVANEL_INSTALL_HELPER_KEY_FILE, key.publicKeyLine() + "\n");
    // The probe package: one file that names its version.
    buildProbe(dir.path(), "0.2.0", dir.path() / "probe.deb");
    deb = readFile(dir.path() / "probe.deb");
    signature = key.sign(deb, "timestamp:1\tversion:0.2.0");
    server.serve("/pkg/probe.deb", {200, deb});
    Json entry = {{"url", server.url("/pkg/probe.deb")}, {"signature", signature}};
    Json m = {{"version", "0.2.0"},
              {"platforms", {{targetNames(InstallKind::kSystemPackage)[0], entry}}}};
    server.serve(kManifestPath, {200, m.dump(), "application/json"});
  }

  void TearDown() override {
    if (std::getenv("ORVANEL_TEST_SYSTEM_BUS") && geteuid() == 0) {
      purgeProbe();
      fs::remove_all(fs::path(ORVANEL_INSTALL_HELPER_KEY_FILE).parent_path());
    }
  }

  // pkexec running the helper, as the program's default installer does.
  static std::vector<std::string> helperInstaller() { return {"pkexec", ORVANEL_INSTALL_HELPER}; }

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
  std::string signature;
  SigningKey key;
  HttpsServer server;
  testing::GObjectRef<GTlsDatabase> database{testing::testAuthority().database()};
  std::vector<fs::path> restarted;
};

TEST_F(PkexecInstall, InstallsTheSignedPackageWithTheAdministratorsAuthorisationAndRestarts) {
  std::optional<Updater> updater(config(helperInstaller()));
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
  EXPECT_EQ(helperDirectories(), std::vector<fs::path>{});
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
  for (const auto& a : helperInstaller()) installer.push_back(a);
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

// Another process of the user replaces the downloaded package after the
// updater checked it and before root reads it. The helper checks its own
// copy, which is not what the manifest signed: it refuses, and nothing is
// installed.
TEST_F(PkexecInstall, APackageSwappedAfterTheCheckIsRefusedAndNothingIsInstalled) {
  fs::path swapped = dir.path() / "swapped.deb";
  buildProbe(dir.path(), "6.6.6", swapped);
  // Between the updater's check and pkexec: $0 is pkexec, $1 the helper and
  // $2 the package that was checked.
  std::vector<std::string> installer = {
      "sh", "-c", "cp " + quoted(swapped.string()) + " \"$2\" && exec \"$0\" \"$@\"", "pkexec",
      ORVANEL_INSTALL_HELPER};
  Updater updater(config(installer));
  auto task = updater.install();
  ASSERT_TRUE(async::runUntil([&] { return task.done(); }, 120000));
  try {
    task.result();
    FAIL() << "the swapped package was taken";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(),
                 "the package failed the signature check of the installer, so it changed after "
                 "it was downloaded; nothing was installed");
  }
  EXPECT_TRUE(restarted.empty());
  EXPECT_EQ(probeStatus(), "");
  EXPECT_FALSE(fs::exists(kProbeFile));
  EXPECT_EQ(helperDirectories(), std::vector<fs::path>{});
}

// The helper as pkexec starts it, run directly (this test runs as root): what
// it refuses, with the status that the program turns into its message. It
// installs nothing then and leaves nothing behind.
TEST_F(PkexecInstall, TheHelperInstallsOnlyWhatItsKeySignedForTheVersion) {
  const fs::path package = dir.path() / "package.deb";
  writeFile(package, deb);
  const fs::path link = dir.path() / "link.deb";
  fs::create_symlink(package, link);
  const fs::path pipe = dir.path() / "pipe.deb";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const fs::path notDeb = dir.path() / "notes.txt";
  writeFile(notDeb, "not a package\n");
  const std::string notDebSignature = key.sign("not a package\n", "timestamp:1\tversion:0.2.0");
  SigningKey other;

  auto helper = [](const std::vector<std::string>& args) {
    std::string command = ORVANEL_INSTALL_HELPER;
    for (const auto& a : args) command += " " + quoted(a);
    return run(command + " >/dev/null 2>&1");
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"signed for another version", {package, "0.3.0", signature}, kHelperRefused},
      {"signed with another key",
       {package, "0.2.0", other.sign(deb, "timestamp:1\tversion:0.2.0")},
       kHelperRefused},
      {"the signature of other bytes", {package, "0.2.0", notDebSignature}, kHelperRefused},
      {"a malformed signature", {package, "0.2.0", "Zm9v"}, kHelperRefused},
      {"a link to the package", {link, "0.2.0", signature}, kHelperUnreadable},
      {"a pipe", {pipe, "0.2.0", signature}, kHelperUnreadable},
      {"no file", {dir.path() / "absent.deb", "0.2.0", signature}, kHelperUnreadable},
      {"signed, but no Debian package", {notDeb, "0.2.0", notDebSignature}, kHelperNotDebian},
      {"no signature", {package, "0.2.0"}, kHelperUsage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper(c.args), c.status) << c.what;
    EXPECT_EQ(probeStatus(), "") << c.what;
    EXPECT_EQ(helperDirectories(), std::vector<fs::path>{}) << c.what;
  }

  // A helper without its key installs nothing either.
  fs::remove(ORVANEL_INSTALL_HELPER_KEY_FILE);
  EXPECT_EQ(helper({package, "0.2.0", signature}), kHelperNoKey);
  EXPECT_EQ(probeStatus(), "");

  // With it, the same package, version and signature install.
  writeFile(ORVANEL_INSTALL_HELPER_KEY_FILE, key.publicKeyLine() + "\n");
  EXPECT_EQ(helper({package, "0.2.0", signature}), kHelperInstalled);
  EXPECT_EQ(probeStatus(), "install ok installed");
  EXPECT_EQ(helperDirectories(), std::vector<fs::path>{});
}

// pkexec finds the helper's action by the helper's installed path, and shows
// its message when it asks for the administrator's password.
TEST(PolkitAction, NamesTheInstalledHelperAndAsksForTheAdministrator) {
  if (!std::getenv("ORVANEL_TEST_SYSTEM_BUS") || !std::getenv("ORVANEL_TEST_POLKIT_ACTION")) {
    GTEST_SKIP() << "needs the polkit daemon of with_system_bus.sh with the helper's action";
  }
  TempDir out;
  const fs::path text = out.path() / "action";
  ASSERT_EQ(run(std::string("pkaction --verbose --action-id ") + ORVANEL_INSTALL_ACTION_ID + " > " +
                quoted(text.string()) + " 2>&1"),
            0)
      << readFile(text);
  std::string shown;
  // One space between the words of each line, so that the alignment of the
  // columns does not matter.
  for (char c : readFile(text)) {
    if (c == ' ' && !shown.empty() && shown.back() == ' ') continue;
    shown += c;
  }
  for (const std::string& line : std::vector<std::string>{
           "description: Install an update of Orvanel\n",
           "message: Authentication is required to install the new version of Orvanel signed by "
           "Tarvenix\n",
           "implicit any: auth_admin\n", "implicit inactive: auth_admin\n",
           "implicit active: auth_admin\n",
           "annotation: org.freedesktop.policykit.exec.path -> " + installHelperPath().string() +
               "\n"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << "in:\n" << shown;
  }
}

}  // namespace
}  // namespace orvanel::update

#include "host/update/updater.h"

#include <optional>
#include <utility>

#include "host/update/error.h"
#include "host/update/http.h"
#include "host/update/manifest.h"
#include "host/update/minisign.h"
#include "host/update/semver.h"

namespace orvanel::update {

namespace {

std::string trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

HttpOptions httpOptions(const UpdaterConfig& config) {
  HttpOptions options;
  options.userAgent = userAgent(config.currentVersion);
  options.tlsDatabase = config.tlsDatabase;
  if (config.socksProxy) {
    auto proxy = config.socksProxy();
    if (!proxy) throw UpdateError("unlock Orvanel before looking for updates");
    options.socksProxy = *proxy;
  }
  return options;
}

}  // namespace

struct Updater::Offer {
  Manifest manifest;
  std::optional<PlatformEntry> entry;
  bool newer = false;
};

std::string userAgent(std::string_view version) {
  return "orvanel-updater/" + std::string(version);
}

Updater::Updater(UpdaterConfig config)
    : config_(std::make_shared<const UpdaterConfig>(std::move(config))) {
  if (config_->tlsDatabase) g_object_ref(config_->tlsDatabase);
}

Updater::~Updater() {
  if (config_->tlsDatabase) g_object_unref(config_->tlsDatabase);
}

bool Updater::configured() const { return !trim(config_->publicKey).empty(); }

async::Task<Updater::Offer> Updater::fetchOffer() const {
  auto config = config_;  // the updater may go while the request runs
  if (!parsePublicKey(config->publicKey)) {
    throw UpdateError("the update public key of this build is malformed");
  }
  auto current = parseSemVer(config->currentVersion);
  if (!current) throw UpdateError("this build's version is not a semantic version");
  // The fixed address alone: nothing is added that could tell one computer
  // from another.
  requireHttpsUrl(config->url, "the update address", false);

  auto client = std::make_shared<HttpClient>(httpOptions(*config));
  std::string body = co_await client->getText(config->url, kMaxManifestBytes);

  Offer offer;
  offer.manifest = parseManifest(body);
  offer.entry = findEntry(offer.manifest, targetNames(config->installation.kind));
  offer.newer = compareSemVer(offer.manifest.semver, *current) > 0;
  co_return offer;
}

async::Task<Updater::Json> Updater::check() const {
  Json result = Json::object();
  result["configured"] = configured();
  result["current"] = config_->currentVersion;
  if (!configured()) co_return result;

  Offer offer = co_await fetchOffer();
  if (offer.newer) {
    result["version"] = offer.manifest.version;
    if (offer.manifest.notes) result["notes"] = *offer.manifest.notes;
  }
  co_return result;
}

async::Task<Updater::Json> Updater::install() const {
  if (!configured()) throw UpdateError("this build can't update itself");
  auto config = config_;
  // Made before the first suspension, while this updater surely exists. The
  // frame keeps only the waiting side, so dropping the updater ends the wait.
  pendingRestarts_.emplace_back();
  auto processEnd = pendingRestarts_.back().wait();

  Offer offer = co_await fetchOffer();
  if (!offer.newer) throw UpdateError("no newer version");
  const Installation& inst = config->installation;
  if (inst.kind == InstallKind::kOther) {
    throw UpdateError(
        "this copy can't replace itself: it was installed neither from the package nor as an "
        "application image");
  }
  auto key = parsePublicKey(config->publicKey);

  // Everything downloaded lives in the work directory, which goes with
  // everything in it whether the install succeeds or not.
  auto work = std::make_shared<WorkDirectory>(inst);
  std::filesystem::path package =
      work->path() /
      (inst.kind == InstallKind::kSystemPackage ? packageName() + "-update.deb" : "package");

  auto client = std::make_shared<HttpClient>(httpOptions(*config));
  co_await client->download(offer.entry->url, package, config->maxPackageBytes);

  std::string signature = offer.entry->signature;
  std::string version = offer.manifest.version;
  // Hashing and unpacking run on a worker. The tasks are named locals: the
  // lambdas' captures must not be temporaries of a co_await expression.
  auto verify = async::onWorker([package, key = *key, signature, version] {
    verifyRelease(package, key, signature, version);
  });
  co_await verify;

  if (inst.kind == InstallKind::kAppImage) {
    std::filesystem::path dir = work->path();
    std::filesystem::path image = inst.image;
    auto replace = async::onWorker([package, dir, image] { replaceImage(package, dir, image); });
    co_await replace;
  } else {
    co_await installSystemPackage(inst.packageInstaller, package, version, signature);
  }
  work.reset();

  if (!config->restart) throw UpdateError("the new version is installed; restart Orvanel");
  config->restart(inst.executable);
  // The process ends now; this command never answers.
  co_await processEnd;
  co_return Json();
}

}  // namespace orvanel::update

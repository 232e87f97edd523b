// Figures for the update facility: how long verifying a downloaded package
// takes by its size, and reading a release manifest.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "host/update/manifest.h"
#include "host/update/minisign.h"
#include "test_support.h"

using namespace orvanel::update;

static void BM_VerifyRelease(benchmark::State& state) {
  testing::TempDir dir;
  // The argument is in MiB: shifting left by 20 turns Args 1, 16 and 128 into bytes.
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  std::string content(size, '\0');
  // Every byte is set from its index, so the content is the same on each run.
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + (i >> 9));
  auto file = dir.path() / "package";
  testing::writeFile(file, content);
  testing::SigningKey key;
  auto pub = *parsePublicKey(key.publicKeyLine());
  // The signed text carries version:1.0.0, matching the version later given to verifyRelease.
  std::string sig = key.sign(content, "timestamp:1\tversion:1.0.0");
  // Only verification is timed; writing the file and signing happen outside the loop.
  for (auto _ : state) verifyRelease(file, pub, sig, "1.0.0");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_VerifyRelease)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

static void BM_ParseManifest(benchmark::State& state) {
  // The manifest has a 2000-character notes field and six platform entries, each with a
  // 400-character signature.
  nlohmann::ordered_json m = {{"version", "1.2.3"}, {"notes", std::string(2000, 'n')}};
  for (const char* target : {"linux-x86_64-deb", "linux-x86_64-appimage", "linux-aarch64-deb",
                             "windows-x86_64", "darwin-aarch64", "darwin-x86_64"}) {
    m["platforms"][target] = {{"url", "https://apps.example/orvanel/desktop/p"},
                              {"signature", std::string(400, 'A')}};
  }
  std::string body = m.dump();
  for (auto _ : state) {
    auto parsed = parseManifest(body);
    // Both parsing and the lookup for the system-package targets are timed.
    benchmark::DoNotOptimize(findEntry(parsed, targetNames(InstallKind::kSystemPackage)));
  }
}
BENCHMARK(BM_ParseManifest);

BENCHMARK_MAIN();

/*
 * Checks parseManifest, which reads a release manifest into its version, parsed semantic version,
 * optional notes and publication date, and its platform entries in document order. For each kind
 * of damage it throws UpdateError with a fixed message. It also checks targetNames, which lists
 * the running architecture's target names from most to least specific, and findEntry, which takes
 * the first of those names present in the manifest.
 */
#include "host/update/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "host/update/error.h"

namespace orvanel::update {
namespace {

// Returns the UpdateError message, or empty text when parsing succeeds, so each outcome compares
// as a string.
std::string errorOf(const std::string& body) {
  try {
    parseManifest(body);
  } catch (const UpdateError& e) {
    return e.what();
  }
  return "";
}

// A platform whose value is not an object (7) is still kept and counted; entries are checked only
// when one is chosen.
TEST(Manifest, ReadsMembersAndKeepsEntriesInOrder) {
  auto m = parseManifest(R"({
    "version": "1.4.0-beta.2",
    "notes": "Faster pairing.\nFixes.",
    "pub_date": "2026-12-01T10:00:00Z",
    "platforms": {
      "windows-x86_64": {"url": "https://a/w.msi", "signature": "U0lH"},
      "linux-x86_64": {"url": "https://a/l.AppImage.tar.gz", "signature": "TElO"},
      "linux-aarch64-deb": 7
    }
  })");
  EXPECT_EQ(m.version, "1.4.0-beta.2");
  // "1.4.0-beta.2" has two prerelease identifiers, beta and 2.
  EXPECT_EQ(m.semver.prerelease.size(), 2u);
  EXPECT_EQ(m.notes, "Faster pairing.\nFixes.");
  EXPECT_EQ(m.pubDate, "2026-12-01T10:00:00Z");
  ASSERT_EQ(m.platforms.size(), 3u);
  EXPECT_EQ(m.platforms[0].target, "windows-x86_64");
  EXPECT_EQ(m.platforms[1].url, "https://a/l.AppImage.tar.gz");
  EXPECT_EQ(m.platforms[1].signature, "TElO");

  auto bare = parseManifest(R"({"version":"2.0.0","platforms":{}})");
  // Missing notes and pub_date leave the optionals empty rather than holding empty text.
  EXPECT_FALSE(bare.notes);
  EXPECT_FALSE(bare.pubDate);
}

// Empty text, HTML, arrays and truncated JSON share one message. A non-text version counts as
// missing, a leading v is not a semantic version, and platforms must be an object, though it may
// be empty.
TEST(Manifest, RefusesBrokenDocuments) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "the release manifest is not a JSON object"},
      {"<html>502</html>", "the release manifest is not a JSON object"},
      {"[1,2]", "the release manifest is not a JSON object"},
      {R"({"version":"1.0.0")", "the release manifest is not a JSON object"},
      {R"({"platforms":{}})", "the release manifest has no text member \"version\""},
      {R"({"version":1,"platforms":{}})", "the release manifest has no text member \"version\""},
      {R"({"version":"v1.0.0","platforms":{}})",
       "the release manifest's version is not a semantic version"},
      {R"({"version":"1.0.0"})", "the release manifest has no platforms"},
      {R"({"version":"1.0.0","platforms":[]})", "the release manifest has no platforms"},
      {R"({"version":"1.0.0","notes":5,"platforms":{}})",
       "the release manifest's \"notes\" is not a text"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.body), c.error) << c.body;
  // The size limit holds even for text that is nothing but spaces.
  EXPECT_EQ(errorOf(std::string(kMaxManifestBytes + 1, ' ')), "the release manifest is too large");
}

TEST(Manifest, ChoosesTheMostSpecificEntryForThisComputer) {
  const std::string arch(targetArchitecture());
  EXPECT_EQ(targetNames(InstallKind::kAppImage),
            (std::vector<std::string>{"linux-" + arch + "-appimage", "linux-" + arch}));
  EXPECT_EQ(targetNames(InstallKind::kSystemPackage),
            (std::vector<std::string>{"linux-" + arch + "-deb", "linux-" + arch}));
  EXPECT_EQ(targetNames(InstallKind::kOther), (std::vector<std::string>{"linux-" + arch}));

  std::string body = R"({"version":"1.0.0","platforms":{
      "linux-ARCH": {"url": "https://a/general", "signature": "Zw=="},
      "linux-ARCH-appimage": {"url": "https://a/image", "signature": "aQ=="},
      "linux-ARCH-deb": {"url": "https://a/deb"}}})";
  // Each ARCH placeholder becomes the running architecture, so the names match targetNames on any
  // machine.
  for (size_t at; (at = body.find("ARCH")) != std::string::npos;) body.replace(at, 4, arch);
  auto m = parseManifest(body);
  EXPECT_EQ(findEntry(m, targetNames(InstallKind::kAppImage)).url, "https://a/image");
  EXPECT_EQ(findEntry(m, targetNames(InstallKind::kOther)).url, "https://a/general");
  // The specific entry exists but is broken: that is an error, not a reason
  // to fall back to another kind of package.
  try {
    findEntry(m, targetNames(InstallKind::kSystemPackage));
    ADD_FAILURE() << "a broken entry was accepted";
  } catch (const UpdateError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the release manifest's entry for linux-" + arch + "-deb lacks its url or signature");
  }

  // With entries only for other systems, findEntry throws rather than choosing any of them.
  auto other = parseManifest(
      R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://a","signature":"Zw=="},
          "darwin-aarch64":{"url":"https://b","signature":"Zw=="}}})");
  try {
    findEntry(other, targetNames(InstallKind::kAppImage));
    ADD_FAILURE() << "an entry for another computer was accepted";
  } catch (const UpdateError& e) {
    EXPECT_EQ(std::string(e.what()), "the release manifest has no entry for this computer");
  }
}

}  // namespace
}  // namespace orvanel::update

/*
 * Checks the embedded asset table the host serves to its page. Each entry is looked up by exact
 * path with findAsset, inflated with decompressAsset and typed by contentTypeFor. page() fetches
 * and inflates /index.html so several cases can inspect its markup. Other cases compare embedded
 * bytes with files under ORVANEL_SOURCE_DIR, split the content security policy into directive
 * pairs, and check the headers schemeHeaders gives to page and non-page answers.
 */
#include "host/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace orvanel::host {
namespace {

// An empty string stands for a missing /index.html, so the caller's ASSERT_FALSE(html.empty())
// reports the absence instead of dereferencing null.
std::string page() {
  const Asset* index = findAsset("/index.html");
  if (!index) return {};
  return decompressAsset(*index);
}

TEST(AssetTable, EveryEntryDecompressesToItsRecordedSize) {
  ASSERT_FALSE(assetTable().empty());
  std::set<std::string_view> paths;
  for (const auto& asset : assetTable()) {
    EXPECT_TRUE(asset.path.starts_with("/")) << asset.path;
    // set::insert sets .second to false for a path already seen, which flags a duplicate entry.
    EXPECT_TRUE(paths.insert(asset.path).second) << "twice: " << asset.path;
    // The compressed size must stay below the raw size plus 16, so a 1000-byte entry may compress
    // to at most 1015 bytes. This leaves room for a little overhead on data that does not
    // compress.
    EXPECT_LT(asset.brotliSize, asset.size + 16) << asset.path;
    EXPECT_EQ(decompressAsset(asset).size(), asset.size) << asset.path;
  }
  for (const char* required : {"/index.html", "/favicon.ico", "/metadata.json"}) {
    EXPECT_TRUE(paths.count(required)) << required;
  }
}

TEST(AssetTable, ThePageLoadsItsHashedScriptAndIconFromTheTable) {
  std::string html = page();
  ASSERT_FALSE(html.empty());
  EXPECT_NE(html.find("<title>Orvanel</title>"), std::string::npos);
  EXPECT_NE(html.find(R"(<div id="root"></div>)"), std::string::npos);
  EXPECT_NE(html.find(R"(<link rel="icon" href="/favicon.ico">)"), std::string::npos);
  EXPECT_NE(html.find("<noscript>"), std::string::npos);

  std::smatch m;
  // Captures the script path with its eight-character hash of capitals and digits, such as
  // /main-ABCD1234.js. The next line can then require that exact file in the table.
  std::regex script(R"re(<script type="module" defer src="(/main-[A-Z0-9]{8}\.js)"></script>)re");
  ASSERT_TRUE(std::regex_search(html, m, script)) << html;
  EXPECT_NE(findAsset(m[1].str()), nullptr) << m[1];
  // No inline script: the policy lists no hashes.
  EXPECT_EQ(std::regex_search(html, std::regex("<script(?![^>]*src=)")), false);
}

TEST(AssetTable, HoldsEverySoundOfTheProjectAsWav) {
  namespace fs = std::filesystem;
  std::set<std::string> expected;
  fs::path sounds = fs::path(ORVANEL_SOURCE_DIR) / "assets" / "sounds";
  // Without a sounds directory, expected stays empty, and the test then requires the table to hold
  // no .wav entry at all.
  if (fs::is_directory(sounds)) {
    for (const auto& e : fs::directory_iterator(sounds)) {
      if (e.path().extension() == ".wav") expected.insert(e.path().stem().string());
    }
  }
  std::set<std::string> found;
  for (const auto& asset : assetTable()) {
    if (!asset.path.ends_with(".wav")) continue;
    // "/message-0A1B2C3D.wav": the sound's name and a content hash.
    std::string name(asset.path.substr(1, asset.path.rfind('-') - 1));
    found.insert(name);
    std::string bytes = decompressAsset(asset);
    // The 44-byte minimum lets the substr calls below read real header bytes: "RIFF" at offset 0
    // and "WAVE" at offset 8.
    ASSERT_GE(bytes.size(), 44u) << asset.path;
    EXPECT_EQ(bytes.substr(0, 4), "RIFF") << asset.path;
    EXPECT_EQ(bytes.substr(8, 4), "WAVE") << asset.path;
  }
  EXPECT_EQ(found, expected);
}

// The page's icon is the project's own, made from the product mark with the
// other icons: the same bytes, an ICO file of several sizes.
TEST(AssetTable, ServesTheProjectIconAsTheFavicon) {
  const Asset* icon = findAsset("/favicon.ico");
  ASSERT_NE(icon, nullptr);
  std::ifstream file(std::filesystem::path(ORVANEL_SOURCE_DIR) / "assets" / "icon" / "favicon.ico",
                     std::ios::binary);
  ASSERT_TRUE(file) << "assets/icon/favicon.ico";
  // Reads the whole file into a byte string; binary mode keeps every byte unaltered for the exact
  // comparison.
  const std::string expected{std::istreambuf_iterator<char>(file), {}};
  const std::string served = decompressAsset(*icon);
  EXPECT_EQ(served, expected);
  ASSERT_GE(served.size(), 6u);
  // An ICO header begins with a zero reserved word followed by type 1, stored little-endian.
  EXPECT_EQ(served.substr(0, 4), std::string("\0\0\1\0", 4));  // an icon resource
  // Byte 4 is the low byte of the ICO image count.
  EXPECT_GT(static_cast<unsigned char>(served[4]), 1);         // more than one size
}

TEST(AssetTable, UnknownPathsAreNotFound) {
  // Lookup is exact. Case, a trailing slash, dot segments and a missing leading slash are not
  // normalised. The unhashed /main.js is not an entry.
  for (const char* path : {"/", "", "index.html", "/index", "/INDEX.HTML", "/../index.html",
                           "/index.html/", "/main.js"}) {
    EXPECT_EQ(findAsset(path), nullptr) << path;
  }
}

TEST(AssetTable, DamagedEntriesAreReportedNotServed) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  Asset damaged{"/broken.js", garbage, sizeof garbage, 100};
  // Bytes that cannot be decompressed must raise runtime_error rather than return partial output.
  EXPECT_THROW(decompressAsset(damaged), std::runtime_error);
  // A real entry that claims a different size is damaged too.
  Asset real = *findAsset("/metadata.json");
  // A genuine entry whose recorded size is one too large must also be refused, so decompressAsset
  // compares its output length with the recorded size.
  real.size += 1;
  EXPECT_THROW(decompressAsset(real), std::runtime_error);
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (auto c : {Case{"/index.html", "text/html; charset=utf-8"},
                 Case{"/main-ABCDEFGH.js", "text/javascript; charset=utf-8"},
                 Case{"/metadata.json", "application/json"}, Case{"/favicon.ico", "image/x-icon"},
                 Case{"/message-ABCD1234.wav", "audio/wav"},
                 Case{"/unknown.bin", "application/octet-stream"},
                 Case{"/html", "application/octet-stream"}}) {
    // "/html" has no dot extension, so, like an unknown extension, it falls back to
    // application/octet-stream.
    EXPECT_EQ(contentTypeFor(c.path), c.type) << c.path;
  }
}

TEST(ContentSecurityPolicy, HasExactlyTheDirectivesOfThePage) {
  std::map<std::string, std::string> directives;
  std::stringstream in{std::string(kContentSecurityPolicy)};
  std::string part;
  // Each ';'-separated part is trimmed of leading spaces and split at its first space into name
  // and value. The policy must therefore have no empty segment, such as a trailing semicolon, or
  // ASSERT_NE below fails. A repeated directive fails the emplace check.
  while (std::getline(in, part, ';')) {
    auto first = part.find_first_not_of(' ');
    ASSERT_NE(first, std::string::npos);
    part = part.substr(first);
    auto space = part.find(' ');
    ASSERT_NE(space, std::string::npos) << part;
    EXPECT_TRUE(directives.emplace(part.substr(0, space), part.substr(space + 1)).second) << part;
  }
  const std::map<std::string, std::string> expected = {
      {"base-uri", "'none'"},
      {"connect-src", "'none'"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' data: blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  // Whole-map equality fails on an added or missing directive as well as on a changed value.
  EXPECT_EQ(directives, expected);
}

// Every answer of the private scheme keeps its declared type: a photo is
// served as a JPEG and never sniffed into something else; only the page
// carries the policy.
TEST(SchemeHeaders, EveryAnswerIsNosniffAndOnlyThePageCarriesThePolicy) {
  // Runs once as the HTML page and once as a JPEG answer. A header name returned twice fails the
  // emplace check.
  for (bool page : {true, false}) {
    std::map<std::string, std::string> got;
    for (const auto& [name, value] :
         schemeHeaders(page ? "text/html; charset=utf-8" : "image/jpeg", page)) {
      EXPECT_TRUE(got.emplace(std::string(name), value).second) << name;
    }
    EXPECT_EQ(got["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(got["Content-Type"], page ? "text/html; charset=utf-8" : "image/jpeg");
    EXPECT_EQ(got.contains("Content-Security-Policy"), page);
    if (page) {
      EXPECT_EQ(got["Content-Security-Policy"], kContentSecurityPolicy);
    }
  }
}

}  // namespace
}  // namespace orvanel::host

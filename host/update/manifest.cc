/*
 * Turns the release manifest's JSON text into a Manifest and picks this computer's package entry
 * from it. parseManifest requires an object with a text "version" that parses as a semantic
 * version and an object "platforms"; "notes" and "pub_date" may be absent or null. Every platform
 * entry is kept with whatever url and signature text it has, so a flawed entry fails only if
 * findEntry picks it. targetNames builds candidate keys from the compile-time architecture and the
 * install kind, and findEntry tries them most specific first.
 */
#include "host/update/manifest.h"

#include <nlohmann/json.hpp>

#include "host/update/error.h"

namespace orvanel::update {

namespace {

using Json = nlohmann::ordered_json;

// Answers a reference into the parsed document, so callers copy it before the document goes; a
// member of another type, such as a number, is treated as missing.
const std::string& stringMember(const Json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    throw UpdateError(where + " has no text member \"" + name + "\"");
  }
  return it->get_ref<const std::string&>();
}

// A missing member and an explicit null both answer nothing, but any other non-text type throws
// instead of being dropped.
std::optional<std::string> optionalString(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw UpdateError(std::string("the release manifest's \"") + name + "\" is not a text");
  }
  return it->get<std::string>();
}

}  // namespace

Manifest parseManifest(std::string_view body) {
  // The size is checked before parsing, so an oversized body is refused without being parsed at
  // all.
  if (body.size() > kMaxManifestBytes) throw UpdateError("the release manifest is too large");
  // With exceptions off, bad syntax yields a discarded value instead of throwing, and the next
  // check turns that into an UpdateError.
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw UpdateError("the release manifest is not a JSON object");
  }
  Manifest m;
  m.version = stringMember(doc, "version", "the release manifest");
  // The version is kept both as written, which is later compared as text with the signed version,
  // and parsed, which decides precedence.
  auto semver = parseSemVer(m.version);
  if (!semver) throw UpdateError("the release manifest's version is not a semantic version");
  m.semver = std::move(*semver);
  m.notes = optionalString(doc, "notes");
  m.pubDate = optionalString(doc, "pub_date");

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    throw UpdateError("the release manifest has no platforms");
  }
  for (const auto& [target, entry] : platforms->items()) {
    // Entries for other computers are kept only by name; a broken one of them
    // does not stop this computer's update.
    PlatformEntry e;
    e.target = target;
    if (entry.is_object()) {
      // A missing or non-text url or signature stays empty here; findEntry refuses such an entry
      // only when it is the one chosen.
      if (auto url = entry.find("url"); url != entry.end() && url->is_string()) e.url = *url;
      if (auto sig = entry.find("signature"); sig != entry.end() && sig->is_string()) {
        e.signature = *sig;
      }
    }
    m.platforms.push_back(std::move(e));
  }
  return m;
}

// Decided at compile time; "unknown" gives names such as "linux-unknown", which match only an
// entry under that exact key.
std::string_view targetArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// For example, an x86_64 system package gives {"linux-x86_64-deb", "linux-x86_64"}, and kOther
// gives just {"linux-x86_64"}.
std::vector<std::string> targetNames(InstallKind kind) {
  std::string general = "linux-" + std::string(targetArchitecture());
  switch (kind) {
    case InstallKind::kAppImage:
      return {general + "-appimage", general};
    case InstallKind::kSystemPackage:
      return {general + "-deb", general};
    case InstallKind::kOther:
      break;
  }
  return {general};
}

const PlatformEntry& findEntry(const Manifest& manifest, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    for (const auto& entry : manifest.platforms) {
      if (entry.target != name) continue;
      // The first name with an entry decides: an entry missing its url or signature throws instead
      // of falling back to the next name, so a broken "-deb" entry hides a usable general one.
      if (entry.url.empty() || entry.signature.empty()) {
        throw UpdateError("the release manifest's entry for " + name +
                          " lacks its url or signature");
      }
      return entry;
    }
  }
  throw UpdateError("the release manifest has no entry for this computer");
}

}  // namespace orvanel::update

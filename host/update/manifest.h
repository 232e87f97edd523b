// The release manifest published at the update address, and the choice of
// this computer's entry in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/update/semver.h"

namespace orvanel::update {

// How the running program was installed, which decides the package it needs.
enum class InstallKind {
  kAppImage,       // a self-contained application image, replaced file for file
  kSystemPackage,  // a Debian package, installed with the administrator's consent
  kOther,          // a build run from anywhere else; it can check but not install
};

struct PlatformEntry {
  std::string target;     // the key it was found under
  std::string url;        // HTTPS address of the package
  std::string signature;  // the minisign signature file as Base64
};

struct Manifest {
  std::string version;
  SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pubDate;
  // Entries in the manifest's order, kept as found.
  std::vector<PlatformEntry> platforms;
};

// The largest manifest that is read.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// Parses the manifest; throws UpdateError when it is not JSON, lacks a member
// or has one of the wrong type, or offers a version that is not semantic.
Manifest parseManifest(std::string_view body);

// The processor architecture in the names of the manifest's targets.
std::string_view targetArchitecture();

// Target names for this computer, most specific first: "linux-x86_64-appimage"
// or "linux-x86_64-deb", then "linux-x86_64".
std::vector<std::string> targetNames(InstallKind kind);

// The first entry of the manifest under one of the names, tried in order;
// throws UpdateError when there is none.
const PlatformEntry& findEntry(const Manifest& manifest, const std::vector<std::string>& names);

}  // namespace orvanel::update

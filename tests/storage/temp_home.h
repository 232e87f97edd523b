// A fresh data home for one test: XDG_DATA_HOME points into a new temporary
// directory, which is removed (and the variable restored) afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "storage/files.h"

namespace orvanel::storage::testing {

// Gives a test its own data directory through XDG_DATA_HOME. dir() and file() call dataDirectory()
// on each use, so they follow the variable as this class sets it.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanel-storage-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer with a unique name and creates that directory.
    root_ = mkdtemp(tmpl.data());
    // Kept only if the variable is set, so the destructor can tell an unset variable from an empty
    // one.
    if (const char* old = getenv("XDG_DATA_HOME")) saved_ = old;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~TempHome() {
    if (saved_) {
      setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    // Owner permissions are added back first so that remove_all can enter directories a test made
    // inaccessible; ec swallows the errors of both calls.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dir() const { return dataDirectory(); }
  std::filesystem::path file(const std::string& name) const { return dataDirectory() / name; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

}  // namespace orvanel::storage::testing

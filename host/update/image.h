// Replacing an application image file by a new one, atomically.
#pragma once

#include <filesystem>

namespace orvanel::update {

// Replaces the application image with the package: either an image itself or
// a gzip-compressed tar archive holding exactly one regular file. The new
// image is written in work (same file system), made executable like the old
// one, flushed, and renamed over the old image. On failure the old image is
// untouched. Blocking; run it on a worker. Throws UpdateError.
void replaceImage(const std::filesystem::path& package, const std::filesystem::path& work,
                  const std::filesystem::path& image);

}  // namespace orvanel::update

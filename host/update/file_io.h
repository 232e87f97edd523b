// Small file operations that several steps of an update share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace orvanel::update {

// "what: reason" for the error number of a failed system call.
std::string systemError(const std::string& what, int err);

// Up to n leading bytes of a file; fewer when it is shorter or can't be read.
std::string leadingBytes(const std::filesystem::path& file, std::size_t n);

// Writes all of data to fd, again after interruptions. Throws UpdateError
// with systemError(what, errno) when a write fails.
void writeAll(int fd, const char* data, std::size_t size, const std::string& what);

}  // namespace orvanel::update

/*
 * Path arithmetic on plain strings, plus small file operations built on POSIX calls and
 * std::filesystem. A failed file operation comes back as a value: an empty optional, false, zero
 * or a Status with the errno text, the filesystem calls taking an error_code so that they don't
 * throw. No state is kept between calls, so threads meet only in the file system itself.
 */
#include "server/Files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "platform/OpenFile.h"
#include "platform/UniqueFd.h"

namespace q58::server::files {

namespace fs = std::filesystem;

// Only the folder's end is looked at: "/a" and "/a/" with "b" both give "/a/b", while a name that
// starts with a slash keeps it.
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string lastComponent(const std::string& path) {
  // Trailing slashes go first, so "/a/b/" gives "b". The size test keeps the last character, so
  // "/" stays "/".
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
}

std::string parentFolder(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  // "a" has no slash and gives "."; "/a" has its only slash at 0 and gives "/"; "/a/b/" gives
  // "/a".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

std::optional<std::string> readBytes(const std::string& path) {
  platform::OpenedFile opened;
  if (!platform::openForReading(path, opened).ok()) return std::nullopt;
  const platform::UniqueFd file = std::move(opened.fd);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // a folder, or a read error
    // End of file. An empty file therefore returns an empty string, distinct from the none of a
    // failed read.
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

platform::Status appendBytes(const std::string& path, const std::string& bytes) {
  platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!file.valid()) return platform::Status::fromErrno("cannot write " + path, errno);
  // write may take fewer bytes than offered, so the rest is offered again. A failure midway leaves
  // the bytes already taken in the file.
  for (std::string_view left = bytes; !left.empty();) {
    ssize_t n = ::write(file.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Status::fromErrno("cannot write " + path, errno);
    left.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (!file.close()) return platform::Status::fromErrno("cannot write " + path, errno);
  return {};
}

std::uint64_t fileSize(const std::string& path) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

bool removeItem(const std::string& path) {
  std::error_code error;
  return fs::remove(path, error);
}

bool removeTree(const std::string& path) {
  std::error_code error;
  // remove_all reports no error for an absent path, hence this test. The status is that of a link
  // itself, so a dangling link still counts as present.
  if (!fs::exists(fs::symlink_status(path, error))) return false;
  fs::remove_all(path, error);
  return !error;
}

bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool isFolder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

platform::Status moveNoReplace(const std::string& from, const std::string& to) {
  // The kernel tests the target and renames in one step, so no other process can create the name
  // in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Another file system (or one without no-replace renames): copy, then remove the source.
  const int renameError = errno;
  // Just these three codes lead to the copy; a taken name gives EEXIST and fails here.
  if (renameError != EXDEV && renameError != EINVAL && renameError != ENOSYS)
    return platform::Status::fromErrno("cannot move " + from + " to " + to, renameError);
  std::error_code error;
  // Without overwrite the target is created exclusively: an existing name fails.
  if (!fs::copy_file(from, to, fs::copy_options::none, error) || error) {
    // A copy cut short leaves no part of the picture behind; a name that was taken stays.
    std::error_code ignored;
    if (error != std::errc::file_exists) fs::remove(to, ignored);
    return platform::Status::failure("cannot copy " + from + " to " + to + ": " + error.message(), error.value());
  }
  fs::remove(from, error);
  return {};
}

}  // namespace q58::server::files

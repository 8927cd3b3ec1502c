#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/UniqueFd.h"

namespace q58::platform {
namespace {

// A name no other writer of this process uses at the same time; across processes
// O_EXCL settles it.
std::string temporaryNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.rfind('/');
  // The temporary stays in the target's folder because rename cannot cross file systems: "/a/b.js"
  // becomes "/a/.b.js." and six hex digits.
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%06x", static_cast<unsigned>((ticks ^ (counter++ * 2654435761u) ^ ::getpid()) & 0xffffff));
  return folder + "." + name + "." + suffix;
}

// write() may take fewer bytes than offered, so the part taken is cut from the front and the rest
// is offered again.
Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::fromErrno("cannot write " + path, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, Durability durability) {
  std::string temporary;
  UniqueFd file;
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    temporary = temporaryNameFor(path);
    file.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file.valid() && errno != EEXIST) return Status::fromErrno("cannot write " + path, errno);
  }
  if (!file.valid()) return Status::fromErrno("cannot write " + path, EEXIST);

  Status written = writeAll(file.get(), bytes, path);
  if (written.ok() && durability == Durability::Flushed && ::fsync(file.get()) != 0)
    written = Status::fromErrno("cannot write " + path, errno);
  if (!file.close() && written.ok()) written = Status::fromErrno("cannot write " + path, errno);
  if (written.ok() && std::rename(temporary.c_str(), path.c_str()) != 0)
    written = Status::fromErrno("cannot write " + path, errno);
  if (!written.ok()) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (durability == Durability::Flushed) {
    // The rename itself lives in the folder: flush it too. The new content has its name
    // by now; a folder that cannot be flushed leaves it as a plain rename would.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) ::fsync(directory.get());
  }
  return written;
}

}  // namespace q58::platform

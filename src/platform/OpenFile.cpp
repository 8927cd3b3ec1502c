/*
 * Opens a path in two stages: an O_PATH descriptor fixes the inode and lets its type be checked,
 * then a second open of that same inode gives the readable descriptor. Both fstat results must
 * agree before the descriptor reaches the caller, and each failure becomes a Status whose text
 * starts with the path, save for an empty path.
 */
#include "platform/OpenFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace q58::platform {

namespace {

// Expects a mode that accepted() has turned down; sockets and character devices end up in the last
// text.
Status refusedType(const std::string& path, mode_t mode, OpenAccept accept) {
  if (S_ISDIR(mode)) return Status::failure(path + ": is a folder", EISDIR);
  if (S_ISBLK(mode) && accept == OpenAccept::RegularFile)
    return Status::failure(path + ": is a device, not a file", ENODEV);
  return Status::failure(path + ": is a FIFO or special file", ENODEV);
}

bool accepted(mode_t mode, OpenAccept accept) {
  return S_ISREG(mode) || (S_ISBLK(mode) && accept == OpenAccept::RegularFileOrBlockDevice);
}

Status openFailure(const std::string& path, int code) {
  if (code == ENOENT) return Status::failure(path + ": not found", code);
  return Status::fromErrno(path, code);
}

}  // namespace

Status openForReading(const std::string& path, OpenedFile& out, OpenAccept accept) {
  out = OpenedFile{};
  if (path.empty()) return Status::failure("no file named", ENOENT);
  UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!handle.valid()) return openFailure(path, errno);
  struct stat checked {};
  if (::fstat(handle.get(), &checked) != 0) return Status::fromErrno(path, errno);
  if (!accepted(checked.st_mode, accept)) return refusedType(path, checked.st_mode, accept);

  // Reopening the descriptor's own entry opens the very inode that was checked.
  const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
  UniqueFd file(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid() && errno == ENOENT) {
    // No /proc: open the name itself, still without blocking, and compare below.
    file.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  if (!file.valid()) return openFailure(path, errno);
  if (::fstat(file.get(), &out.info) != 0) return Status::fromErrno(path, errno);
  // Needed above all for the fallback by name, where another file may have taken the path since
  // the first fstat.
  if (out.info.st_dev != checked.st_dev || out.info.st_ino != checked.st_ino || !accepted(out.info.st_mode, accept))
    return Status::failure(path + ": changed while it was opened", EAGAIN);

  // O_NONBLOCK served only to keep the open from hanging; later reads should wait for data as
  // usual.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Status::fromErrno(path, errno);
  // The descriptor is handed over only here, so out.fd stays invalid on each failure, though
  // out.info may already be filled.
  out.fd = std::move(file);
  return {};
}

}  // namespace q58::platform

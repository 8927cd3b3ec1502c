/*
 * Holds a chunk file under a second name so that its content stays reachable after the original
 * name is replaced. Pinning makes a private folder beside the chunk, then links the file into it
 * or, failing that, copies it. The returned object owns both folder and file, and its destructor
 * removes them.
 */
#include "server/PinnedChunk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/OpenFile.h"
#include "platform/UniqueFd.h"
#include "server/Files.h"

namespace q58::server {
namespace {

// A copy of the whole file, for file systems without hard links.
platform::Status copyWhole(const std::string& from, const std::string& to) {
  platform::OpenedFile in;
  if (platform::Status opened = platform::openForReading(from, in); !opened.ok()) return opened;
  const struct stat& st = in.info;
  // O_EXCL refuses a name that already exists, and 0600 leaves access to the owner alone.
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return platform::Status::failure("cannot write " + to, errno);
  for (off_t left = st.st_size; left > 0;) {
    // One call may copy less than asked, so the loop goes on with the rest. Zero means the source
    // ended before the size read at opening, which counts as a failure without an errno.
    const ssize_t n = ::copy_file_range(in.fd.get(), nullptr, out.get(), nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return platform::Status::failure("cannot copy " + from, n < 0 ? errno : 0);
    left -= n;
  }
  // Readers take the recording's time from the file's when it has no fix.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  // Closed by hand because a write error may show only at this point.
  if (!out.close()) return platform::Status::failure("cannot write " + to, errno);
  return {};
}

}  // namespace

std::shared_ptr<PinnedChunk> PinnedChunk::pin(const std::string& chunk, platform::Status* failed) {
  // mkdtemp replaces the six X in place, so folder afterwards holds the real name. Being beside
  // the chunk keeps it on the same file system, which a hard link requires.
  std::string folder = files::join(files::parentFolder(chunk), ".q58-held-XXXXXX");
  if (::mkdtemp(folder.data()) == nullptr) {
    if (failed) *failed = platform::Status::failure("cannot hold " + chunk, errno);
    return nullptr;
  }
  std::string path = files::join(folder, files::lastComponent(chunk));
  platform::Status held;
  if (::link(chunk.c_str(), path.c_str()) != 0) {
    // Saved at once, as later calls may overwrite errno.
    const int error = errno;
    held = error == ENOENT ? platform::Status::failure(chunk + ": no such file", error) : copyWhole(chunk, path);
  }
  // The file, perhaps half copied, goes first because rmdir removes only empty folders.
  if (!held.ok()) {
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    if (failed) *failed = held;
    return nullptr;
  }
  return std::shared_ptr<PinnedChunk>(new PinnedChunk(std::move(folder), std::move(path)));
}

PinnedChunk::~PinnedChunk() {
  ::unlink(path_.c_str());
  ::rmdir(folder_.c_str());
}

}  // namespace q58::server

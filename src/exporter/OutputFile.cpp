#include "exporter/OutputFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "exporter/ExportError.h"

namespace q58::exporter {

namespace fs = std::filesystem;

OutputFile::OutputFile(std::string finalPath) : final_(std::move(finalPath)) {
  // Created with O_EXCL under a fresh name, with the permissions any new file of the user
  // gets (0666 less the umask), as the file will keep them under its final name.
  const fs::path target(final_);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", random());
    const std::string candidate = (target.parent_path() / ("." + target.filename().string() + "." + suffix)).string();
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      temporary_ = candidate;
      return;
    }
    if (errno != EEXIST) {
      throw ExportError("cannot write in " + target.parent_path().string() + ": " + std::strerror(errno));
    }
  }
  throw ExportError("cannot write in " + target.parent_path().string() + ": no free temporary name");
}

OutputFile::~OutputFile() {
  if (!committed_) ::unlink(temporary_.c_str());
}

void OutputFile::commit(bool replace) {
  const int result = replace ? ::rename(temporary_.c_str(), final_.c_str())
                             : ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE);
  if (result != 0) {
    if (errno == EEXIST) throw ExportError(final_ + " already exists (--force replaces it)");
    throw ExportError("cannot write " + final_ + ": " + std::strerror(errno));
  }
  committed_ = true;
}

void refuseExisting(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) throw ExportError(path + " already exists (--force replaces it)");
}

}  // namespace q58::exporter

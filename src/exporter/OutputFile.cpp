/*
 * Keeps new files under hidden temporary names until commitAll gives them their final ones. The
 * constructor creates the temporary file and keeps its descriptor, and the destructor removes that
 * file unless committed_ is set. commitAll works in three stages: old files move aside, new files
 * take their names, and the old files are deleted. An exception in the first two stages runs the
 * roll-back, which uses the lists of finished moves to undo them.
 */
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
  // Only a name already taken leads to another try; other errors, such as a folder without write
  // permission, end the loop at once. For "/v/a.mp4" a candidate looks like "/v/.a.mp4.0012ab9f":
  // being in the same folder, it can later be renamed without copying data.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", random());
    const std::string candidate = (target.parent_path() / ("." + target.filename().string() + "." + suffix)).string();
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_.reset(fd);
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

namespace {

// A rename that never replaces the target. File systems without no-replace renames (NFS,
// sshfs and other FUSE folders answer EINVAL) get a check just before a plain rename.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) {
    errno = EEXIST;
    return -1;
  }
  // Only ENOENT shows that the name is free; after another error the rename is not tried.
  if (errno != ENOENT) return -1;
  return ::rename(from.c_str(), to.c_str());
}

// A free name beside path for a file moved out of the way: ".NAME.replaced.<random>".
std::string asideName(const std::string& path) {
  const fs::path target(path);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", random());
    std::string candidate = (target.parent_path() / ("." + target.filename().string() + ".replaced." + suffix)).string();
    struct stat st {};
    // The name is only looked up, not reserved, so the caller moves the file there with
    // renameNoReplace.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  throw ExportError("cannot write in " + target.parent_path().string() + ": no free temporary name");
}

}  // namespace

void OutputFile::commit(bool replace) { commitAll({this}, {}, replace); }

void commitAll(const std::vector<OutputFile*>& files, const std::vector<std::string>& stale, bool replace) {
  std::vector<std::pair<std::string, std::string>> aside;  // original name, name aside
  std::vector<OutputFile*> placed;
  auto rollBack = [&] {
    // New files leave their final names before the old ones return to them. If a new file cannot
    // go back to its temporary name it is deleted, which frees the final name all the same.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      if (::rename((*it)->final_.c_str(), (*it)->temporary_.c_str()) != 0) ::unlink((*it)->final_.c_str());
      (*it)->committed_ = false;
    }
    for (auto it = aside.rbegin(); it != aside.rend(); ++it) ::rename(it->second.c_str(), it->first.c_str());
  };
  try {
    if (replace) {
      std::vector<std::string> moving = stale;
      for (const OutputFile* file : files) moving.push_back(file->final_);
      for (const std::string& path : moving) {
        struct stat st {};
        // This also covers a path that is both stale and a final name: the first round moves it,
        // and the second finds nothing there.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) throw ExportError(path + " is a folder");
        const std::string away = asideName(path);
        if (renameNoReplace(path, away) != 0) throw ExportError("cannot replace " + path + ": " + std::strerror(errno));
        aside.emplace_back(path, away);
      }
    }
    for (OutputFile* file : files) {
      // Even with replace the rename refuses an existing target, so a file that appeared after the
      // moves above is kept and the commit fails.
      if (renameNoReplace(file->temporary_, file->final_) != 0) {
        if (errno == EEXIST) throw ExportError::exists(file->final_);
        throw ExportError("cannot write " + file->final_ + ": " + std::strerror(errno));
      }
      file->committed_ = true;
      placed.push_back(file);
    }
  } catch (...) {
    rollBack();
    throw;
  }
  for (const auto& [original, away] : aside) ::unlink(away.c_str());
}

void refuseExisting(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) throw ExportError::exists(path);
}

}  // namespace q58::exporter

#include "app/RunKey.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/AtomicFile.h"
#include "platform/Log.h"

namespace q58::app {

namespace fs = std::filesystem;

std::string makeRunKey() {
  std::array<unsigned char, 32> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("no random key: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static const char HEX[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += HEX[b >> 4];
    key += HEX[b & 0xf];
  }
  return key;
}

namespace {

// The folder for the key: made 0700, or an existing real folder owned by us, set to 0700.
platform::Status privateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return platform::Status::fromErrno(folder, errno);
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0) return platform::Status::fromErrno(folder, errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return platform::Status::failure(folder + " is no folder of ours");
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return platform::Status::fromErrno(folder, errno);
  return {};
}

}  // namespace

RunKeyFile::RunKeyFile(const std::string& runtimeFolder, const std::string& key) {
  std::error_code error;
  if (runtimeFolder.empty() || !fs::is_directory(runtimeFolder, error)) {
    log::system("No runtime folder for the key file: {}", runtimeFolder);
    return;
  }
  std::string folder = (fs::path(runtimeFolder) / "q58player").string();
  std::string path = (fs::path(folder) / "key").string();
  // The key goes in whole under a fresh name, renamed over the old one: a reader never sees
  // half a key, and a link planted at the key's name is replaced, not followed.
  platform::Status written = privateFolder(folder);
  if (written.ok()) written = platform::writeFileAtomically(path, key + "\n", 0600);
  if (!written.ok()) {
    log::system("Cannot write the key file {}: {}", path, written.reason());
    return;
  }
  path_ = path;
}

RunKeyFile::~RunKeyFile() {
  if (path_) ::unlink(path_->c_str());
}

std::string withoutKey(const std::string& address) {
  size_t at = address.find("&key=");
  if (at == std::string::npos) return address;
  size_t end = address.find('&', at + 1);
  return address.substr(0, at) + "&key=(hidden)" + (end == std::string::npos ? "" : address.substr(end));
}

}  // namespace q58::app

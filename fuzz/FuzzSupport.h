#pragma once
// What the fuzz entry points share: a reader that takes the input apart, a scratch folder
// of the process, and the check that ends the run on a broken promise.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace q58::fuzz {

// A finding that no sanitizer would report: a promise of the code under test was broken.
// Aborts, so that the driver (or libFuzzer) keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

// Takes the input apart from the front. Past its end every byte reads as 0 and every
// span is empty, so any input, the empty one included, is a valid one.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }
  std::size_t remaining() const { return size_ - offset_; }

  std::uint8_t byte() { return empty() ? 0 : data_[offset_++]; }

  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, remaining());
    std::span<const std::uint8_t> out(data_ + offset_, n);
    offset_ += n;
    return out;
  }
  std::span<const std::uint8_t> rest() { return bytes(remaining()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

inline std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A folder of this process under the system's temporary folder, made empty on first use
// and removed when the process ends normally. Everything an entry point writes goes in it.
inline const std::filesystem::path& scratchFolder() {
  struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("q58-fuzz-" + std::to_string(::getpid()));
    Folder() {
      std::filesystem::remove_all(path);
      std::filesystem::create_directories(path);
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

// An empty folder of that name in the scratch folder: whatever an earlier input left there
// is removed first.
inline std::filesystem::path freshFolder(const std::string& name) {
  std::filesystem::path path = scratchFolder() / name;
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace q58::fuzz

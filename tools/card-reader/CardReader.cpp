#include "CardReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace q58::cardreader {
namespace {

std::optional<std::uint32_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;  // MAX_UNITS has six digits
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

bool writeAll(int out, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(out, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<UnitRange> parseArguments(int argc, const char* const* argv) {
  if (argc != 3) return std::nullopt;
  auto first = decimal(argv[1]);
  auto count = decimal(argv[2]);
  if (!first || !count) return std::nullopt;
  if (*count > MAX_UNIT_COUNT || *first > MAX_UNITS - *count) return std::nullopt;
  return UnitRange{*first, *count};
}

int run(int argc, const char* const* argv, const char* device, int out) {
  auto range = parseArguments(argc, argv);
  if (!range) {
    std::fprintf(stderr, "usage: q58-card-reader FIRST_UNIT UNIT_COUNT (at most %u units, below unit %u)\n",
                 MAX_UNIT_COUNT, MAX_UNITS);
    return EXIT_REFUSED;
  }
  if (range->count == 0) return EXIT_COPIED;

  int fd = ::open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "q58-card-reader: %s: %s\n", device, std::strerror(errno));
    return EXIT_COPY_FAILED;
  }
  std::vector<unsigned char> buffer(1024 * 1024);
  std::uint64_t offset = range->first * UNIT_SIZE;
  std::uint64_t remaining = range->count * UNIT_SIZE;
  int status = EXIT_COPIED;
  while (remaining > 0) {
    size_t want = remaining < buffer.size() ? static_cast<size_t>(remaining) : buffer.size();
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "q58-card-reader: %s: %s\n", device,
                   n == 0 ? "ends before the units asked for" : std::strerror(errno));
      status = EXIT_COPY_FAILED;
      break;
    }
    if (!writeAll(out, buffer.data(), static_cast<size_t>(n))) {
      status = EXIT_COPY_FAILED;
      break;
    }
    offset += static_cast<std::uint64_t>(n);
    remaining -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return status;
}

}  // namespace q58::cardreader

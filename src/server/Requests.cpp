/*
 * Parses and checks what a client sends: targets, header lines, the peer, the key and byte ranges,
 * and it formats reply dates. Path mapping builds on percent decoding, which in turn builds on the
 * UTF-8 check. Only the header scanner keeps state between calls, namely offsets into a buffer
 * that the caller lets grow; the other functions work from their arguments, and path mapping also
 * asks the file system. Malformed input is answered through the return value, as none, false or a
 * fallback.
 */
#include "server/Requests.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>

namespace q58::server {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes the payload bits of the lead byte, then adds six bits for each continuation byte. E2 82 AC
// gives 0x2, then 0x82, then 0x20AC.
bool validUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    std::uint32_t value = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { more = 1; value = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { more = 2; value = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { more = 3; value = c & 0x07; }
    else return false;
    // i + more is the index of the character's last byte, so a character cut off by the end of the
    // text fails before it is read.
    if (i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 4> smallest{0, 0x80, 0x800, 0x10000};
    // Refuses a value written with more bytes than it needs, such as C0 AF for 0x2F, and also
    // surrogates and values past 0x10FFFF.
    if (value < smallest[more] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The whole text must match, port included: for port 8080 "LOCALHOST:8080" passes, but "localhost"
// alone does not.
bool isLoopbackAuthority(std::string_view authority, std::uint16_t port) {
  std::string wanted = ":" + std::to_string(port);
  std::string text = lower(authority);
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"})
    if (text == host + wanted) return true;
  return false;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow the sign: "%4" at the end of the text gives none, while "%2F" gives 2
    // * 16 + 15 = 47, a slash.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked on the finished bytes, since one character may be spread over several escapes.
  if (!validUtf8(out)) return std::nullopt;
  return out;
}

// With key "/k/", the target "a/k/b/k/c" gives "b".
std::optional<std::string> keyValue(std::string_view target, std::string_view key) {
  size_t at = target.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + key.size();
  size_t end = target.find(key, start);
  return std::string(target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// The key must not be empty, because the search advances by its length. Neighbouring keys give
// empty pieces: "a//b" split at "/" is "a", "", "b".
std::vector<std::string> splitAt(std::string_view text, std::string_view key) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, start)) {
    pieces.emplace_back(text.substr(start, at - start));
    start = at + key.size();
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

std::string dropCharacters(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t dropped = 0; dropped < count && i < text.size(); ++dropped) {
    // Steps over the lead byte, then over its continuation bytes, so a character is dropped whole.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(i));
}

std::optional<std::string> resolveDocumentPath(const std::string& documentRoot, std::string_view target) {
  namespace fs = std::filesystem;
  // The query is cut off before decoding, so an escaped "%3F" remains part of the path.
  std::string_view pathPart = target.substr(0, target.find('?'));
  auto decoded = percentDecode(pathPart);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;

  std::vector<std::string> segments;
  // Splitting the decoded text makes "%2e%2e" act like "..". Thus "/a/../b" leaves "b", and
  // "/../b" gives none.
  for (const std::string& segment : splitAt(*decoded, "/")) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;  // above the root
      segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string root = documentRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A root of "/" becomes empty here, so that joining "b" gives "/b" and not "//b".
  std::string resolved = root == "/" ? "" : root;
  for (const auto& segment : segments) resolved += "/" + segment;
  if (resolved.empty()) resolved = "/";

  std::error_code error;
  if (fs::is_directory(resolved, error)) {
    std::string base = resolved.back() == '/' ? resolved : resolved + "/";
    for (const char* index : {"index.html", "index.htm"})
      if (fs::exists(base + index, error)) return base + index;
    return std::nullopt;
  }
  // The path may name nothing that exists; only directories are looked into here.
  return resolved;
}

// Uses its own English name tables, so the locale has no effect. Time 0 gives "Thu, 01 Jan 1970
// 00:00:00 GMT".
std::string httpDate(std::time_t when) {
  static constexpr std::array<const char*, 7> DAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parts{};
  gmtime_r(&when, &parts);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %d %02d:%02d:%02d GMT",
                DAYS[static_cast<size_t>(parts.tm_wday) % 7], parts.tm_mday,
                MONTHS[static_cast<size_t>(parts.tm_mon) % 12], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return buffer;
}

bool allowedPeer(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                 std::uint16_t port) {
  if (!host || !isLoopbackAuthority(*host, port)) return false;
  if (!origin || *origin == "null") return true;
  std::string text = lower(*origin);
  static constexpr std::string_view SCHEME = "http://";
  return text.starts_with(SCHEME) && isLoopbackAuthority(std::string_view(text).substr(SCHEME.size()), port);
}

bool keyMatches(std::optional<std::string_view> presented, std::string_view key) {
  // Equal sizes let the loop below index both texts with one counter.
  if (!presented || key.empty() || presented->size() != key.size()) return false;
  // volatile: the loop always runs to the end; no early exit on the first difference.
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < key.size(); ++i)
    difference = difference | static_cast<unsigned char>((*presented)[i] ^ key[i]);
  return difference == 0;
}

// A header that cannot be parsed falls back to the whole reply, while a well-formed range outside
// the content is unsatisfiable. For length 1000, "bytes=-200" gives 800 to 999, "bytes=900-2000"
// gives 900 to 999, and "bytes=1000-" is unsatisfiable.
RangeAnswer rangeFor(std::string_view header, std::uint64_t length) {
  static constexpr std::string_view UNIT = "bytes=";
  if (!header.starts_with(UNIT)) return WholeReply{};
  std::string_view ranges = header.substr(UNIT.size());
  while (!ranges.empty() && ranges.front() == ' ') ranges.remove_prefix(1);
  while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
  if (ranges.find(',') != std::string_view::npos) return WholeReply{};  // one range only
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return WholeReply{};
  std::string_view left = ranges.substr(0, dash), right = ranges.substr(dash + 1);
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is no digit, so the end pointer must be checked
    // to refuse "12x"; a number too large sets ec.
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  if (left.empty()) {  // the last N bytes
    auto suffix = number(right);
    if (!suffix) return WholeReply{};
    // Answering an empty reply here keeps length - 1 from wrapping around.
    if (*suffix == 0 || length == 0) return Unsatisfiable{};
    std::uint64_t count = std::min(*suffix, length);
    return ByteRange{length - count, length - 1};
  }
  auto first = number(left);
  if (!first) return WholeReply{};
  std::optional<std::uint64_t> last;
  if (!right.empty()) {
    last = number(right);
    if (!last || *last < *first) return WholeReply{};
  }
  // Past this check length is at least 1, so length - 1 below cannot wrap.
  if (*first >= length) return Unsatisfiable{};
  return ByteRange{*first, last ? std::min(*last, length - 1) : length - 1};
}

HeaderScan HeaderScanner::scan(std::string_view data) {
  for (;;) {
    size_t newline = data.find('\n', scanned_);
    if (newline == std::string_view::npos) {
      scanned_ = data.size();
      size_t pending = data.size() - lineStart_;
      // A trailing carriage return may be half of a line ending still arriving, so it is not yet
      // counted against the limit.
      bool carriageReturnLast = pending > 0 && data.back() == '\r';
      return pending > MAX_LINE + (carriageReturnLast ? 1 : 0) ? HeaderScan::TooLong : HeaderScan::NeedMore;
    }
    size_t length = newline - lineStart_;
    if (length > 0 && data[newline - 1] == '\r') --length;
    if (length > MAX_LINE) return HeaderScan::TooLong;
    // A blank line ends the header only after a first line; at index 0 it is counted as a line
    // itself. For "GET /\r\n\r\n" the second newline is at 8, so headerEnd_ becomes 9.
    if (length == 0 && lineIndex_ > 0) {
      scanned_ = headerEnd_ = newline + 1;
      return HeaderScan::Complete;
    }
    if (lineIndex_ > MAX_HEADER_LINES) return HeaderScan::TooLong;
    ++lineIndex_;
    lineStart_ = scanned_ = newline + 1;
  }
}

}  // namespace q58::server

#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Pure helpers of the command server: request targets, keys, the document-root mapping,
// the reply headers' texts. Thread: any; nothing here keeps state.
namespace q58::server {

// Percent escapes decoded to bytes that must form UTF-8; none when an escape is malformed
// or the result is not UTF-8. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);

// The text after the first occurrence of key in the whole target, up to the next
// occurrence of key or the end; none when the key does not occur.
std::optional<std::string> keyValue(std::string_view target, std::string_view key);

// The target split at every occurrence of key (the text before the first included).
std::vector<std::string> splitAt(std::string_view text, std::string_view key);

// Drops the first count UTF-8 characters; empty when the text has no more.
std::string dropCharacters(std::string_view text, size_t count);

// The document-root mapping of a request target: the path part (query removed, escapes
// decoded) joined to the root with "." and ".." resolved; a directory gives its
// index.html, else its index.htm. None when the result lies outside the root, names a
// directory without index, or the path cannot be decoded.
std::optional<std::string> resolveDocumentPath(const std::string& documentRoot, std::string_view target);

// "EEE, dd MMM y HH:mm:ss 'GMT'" with English names, in GMT.
std::string httpDate(std::time_t when);

// Whether the request may come from a page of ours: the Host header names a loopback
// host with the server's port, and the Origin is absent, "null" or a loopback origin.
bool allowedPeer(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                 std::uint16_t port);

// Longest request or header line, and most header lines, a request may have; past either
// the connection is closed without a reply.
inline constexpr size_t MAX_LINE = 8190;
inline constexpr size_t MAX_HEADER_LINES = 100;

enum class HeaderScan { NeedMore, Complete, TooLong };

// Finds the end of a request header as its bytes arrive and checks the line limits on the
// way. Every byte is looked at once: each call goes on where the last one stopped, so a
// header that trickles in costs no more than one that arrives whole.
class HeaderScanner {
 public:
  // data: everything received from the header's first byte on; each call passes the same
  // bytes as the last one and perhaps more.
  HeaderScan scan(std::string_view data);
  // Still on the request line: blank lines in front of a request may yet be dropped.
  bool onRequestLine() const { return lineIndex_ == 0; }
  // The byte after the blank line, once scan has answered Complete.
  size_t headerEnd() const { return headerEnd_; }
  // Bytes looked at so far.
  size_t scanned() const { return scanned_; }
  void reset() { *this = HeaderScanner{}; }

 private:
  size_t scanned_ = 0;
  size_t lineStart_ = 0;  // where the current line begins
  size_t lineIndex_ = 0;  // 0: the request line
  size_t headerEnd_ = 0;
};
// The header that carries the run's key on every command request.
inline constexpr std::string_view KEY_HEADER = "X-Q58-Key";

// Whether a request's key header equals the run's key. The comparison takes the same time
// whatever bytes differ, so a client learns nothing from the time of a refusal. An empty
// run key matches nothing.
bool keyMatches(std::optional<std::string_view> presented, std::string_view key);

// A "Range" header against a reply of the given length.
struct WholeReply {};                    // no usable range: answer the whole reply
struct Unsatisfiable {};                 // 416
struct ByteRange {
  std::uint64_t first = 0, last = 0;     // inclusive
};
using RangeAnswer = std::variant<WholeReply, Unsatisfiable, ByteRange>;
RangeAnswer rangeFor(std::string_view header, std::uint64_t length);

}  // namespace q58::server

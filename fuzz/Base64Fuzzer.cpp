// The snapshots' lenient Base64 decoder over any text. Checks what its contract implies:
// the output length follows from the count of alphabet characters alone, and text made of
// the encoding of some bytes, with noise mixed in, decodes to those bytes.
#include <array>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "server/MyHTTPConnection.h"

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16 |
                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8 |
                          static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += ALPHABET[(group >> shift) & 0x3f];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]);
    out += ALPHABET[group >> 2];
    out += ALPHABET[(group << 4) & 0x3f];
    out += "==";
  } else if (left == 2) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 8 |
                          static_cast<std::uint8_t>(bytes[i + 1]);
    out += ALPHABET[group >> 10];
    out += ALPHABET[(group >> 4) & 0x3f];
    out += ALPHABET[(group << 2) & 0x3f];
    out += '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using q58::fuzz::check;
  const std::string_view text = q58::fuzz::asText({data, size});

  const std::string decoded = q58::server::decodeBase64Lenient(text);
  std::size_t symbols = 0;
  for (char c : text) symbols += ALPHABET.find(c) != std::string_view::npos ? 1 : 0;
  // A last group of one character carries no whole byte.
  constexpr std::array<std::size_t, 4> TAIL{0, 0, 1, 2};
  check(decoded.size() == symbols / 4 * 3 + TAIL[symbols % 4], "decoded length follows from the alphabet count");

  // The input's own bytes, encoded, with the input's characters outside the alphabet
  // spread through the text: they are skipped, so the bytes come back.
  std::string encoded = encode(text);
  std::string noisy;
  std::size_t noise = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    noisy += encoded[i];
    while (noise < text.size() && ALPHABET.find(text[noise]) != std::string_view::npos) ++noise;
    if (noise < text.size() && i % 3 == 0) noisy += text[noise++];
  }
  check(q58::server::decodeBase64Lenient(noisy) == text, "encoded bytes decode to themselves");
  return 0;
}

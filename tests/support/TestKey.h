#pragma once
// The run's key for test clients of the command server. Every command request must carry
// it in the X-Q58-Key header; servers the tests start are given TEST_KEY, and a real
// player's key is read from its key file.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace q58::testing {

inline constexpr std::string_view TEST_KEY = "5e1f0c2a9d7b4e8f6a3c1d0b9e8f7a6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a";

// The header line, with its line end, that carries key.
inline std::string keyHeaderLine(std::string_view key = TEST_KEY) {
  return "X-Q58-Key: " + std::string(key) + "\r\n";
}

// The key a player wrote into <runtime folder>/q58player/key; empty while there is none.
inline std::string readRunKey(const std::filesystem::path& runtimeFolder) {
  std::ifstream in(runtimeFolder / "q58player" / "key");
  std::string key;
  std::getline(in, key);
  return key;
}

}  // namespace q58::testing

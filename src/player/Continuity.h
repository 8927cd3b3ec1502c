#pragma once
// Whether one page file goes on where another ends: the camera numbers every stream page
// it writes, so the next unit of the same recording begins with the serial index after
// the last one of the unit before it.
#include <cstdint>
#include <optional>
#include <string>

namespace q58::player {

// True when later's first stream page carries the serial index (sub-table offset 4,
// big-endian) one past that of earlier's last stream page. False when either file cannot
// be read or holds no stream page.
bool continuesInto(const std::string& earlier, const std::string& later);

}  // namespace q58::player

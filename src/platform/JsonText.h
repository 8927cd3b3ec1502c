#pragma once
// Text as a JSON string, the one escaping every JSON reply uses.
#include <string>
#include <string_view>

namespace q58::platform {

// text between quotes: quotes, backslashes and control characters escaped, well-formed
// UTF-8 kept as it is. A byte that begins no well-formed sequence (a file name in another
// encoding, a cut sequence, an overlong form, a surrogate, a code point past U+10FFFF)
// becomes U+FFFD, so that the reply is valid JSON whatever the file system holds.
std::string jsonString(std::string_view text);

}  // namespace q58::platform

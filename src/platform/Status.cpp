/*
 * Turns system error numbers into failure texts; reason() gives the system's text without the
 * prefix fromErrno adds.
 */
#include "platform/Status.h"

#include <cstring>

namespace q58::platform {

Status Status::fromErrno(const std::string& what, int code) {
  std::string reason = std::strerror(code);
  return Status(what.empty() ? reason : what + ": " + reason, code);
}

std::string Status::reason() const { return code_ != 0 ? std::string(std::strerror(code_)) : message_; }

}  // namespace q58::platform

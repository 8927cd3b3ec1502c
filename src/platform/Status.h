#pragma once
#include <string>
#include <utility>

namespace q58::platform {

// The outcome of a file or process operation: ok, or a failure with a text for the log or
// the user and, when the system gave one, its error number. Cheap to return; the caller
// must look at it.
class [[nodiscard]] Status {
 public:
  Status() = default;  // ok

  // A failure described by text, with the system's error number when there is one.
  static Status failure(std::string text, int code = 0) { return Status(std::move(text), code); }
  // A failure of the system call behind what (a path, "pipe", ...): "what: reason",
  // the reason being the system's text for code.
  static Status fromErrno(const std::string& what, int code);

  bool ok() const { return !failed_; }
  // The whole text; empty when ok.
  const std::string& message() const { return message_; }
  // The error number; 0 when ok or when the failure had none.
  int code() const { return code_; }
  // The system's text for the error number, else the whole text.
  std::string reason() const;

 private:
  Status(std::string message, int code) : failed_(true), message_(std::move(message)), code_(code) {}

  bool failed_ = false;
  std::string message_;
  int code_ = 0;
};

}  // namespace q58::platform

#pragma once
#include <stdexcept>
#include <string>

namespace q58::exporter {

// A failed export, with a message for the user that names the file and the reason.
class ExportError : public std::runtime_error {
 public:
  explicit ExportError(const std::string& message, bool cancelled = false)
      : std::runtime_error(message), cancelled_(cancelled) {}
  bool cancelled() const { return cancelled_; }

 private:
  bool cancelled_;
};

}  // namespace q58::exporter

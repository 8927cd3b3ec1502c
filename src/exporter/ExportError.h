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

  // The export stopped because a file of the name it needs exists, and it replaces none
  // unless asked.
  static ExportError exists(const std::string& path) {
    ExportError error(path + " already exists (--force replaces it)");
    error.existing_ = path;
    return error;
  }
  const std::string& existing() const { return existing_; }  // empty unless so

 private:
  bool cancelled_;
  std::string existing_;
};

}  // namespace q58::exporter

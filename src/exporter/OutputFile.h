#pragma once
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace q58::exporter {

// A file being written under a temporary name in its final folder (".NAME.<random>"),
// renamed to its final name by commit(). Until then nobody sees a partial file under the
// final name, and a file never committed is removed when this goes.
// Thread: one at a time.
class OutputFile {
 public:
  // Creates the temporary file; throws ExportError when the folder is not writable.
  explicit OutputFile(std::string finalPath);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& temporaryPath() const { return temporary_; }
  const std::string& finalPath() const { return final_; }
  // The temporary file's descriptor, open for writing (and reading back) since the file
  // was made; taken once. A writer given it never opens the name again, which another
  // program could have put something else under meanwhile.
  platform::UniqueFd takeDescriptor() { return std::move(fd_); }

  // Gives the file its final name. Without replace an existing file of that name is kept
  // and ExportError thrown.
  void commit(bool replace);

 private:
  friend void commitAll(const std::vector<OutputFile*>& files, const std::vector<std::string>& stale, bool replace);
  std::string final_;
  std::string temporary_;
  platform::UniqueFd fd_;
  bool committed_ = false;
};

// Gives every file its final name, as one: either all of them take their names or none
// does and the folder is as it was. With replace, files of those names, and the stale
// files (an earlier export's that this one does not make again), are moved aside first
// and removed only once every new file is in place; on a failure they come back.
// Without replace an existing file of a name is kept and ExportError::exists thrown.
void commitAll(const std::vector<OutputFile*>& files, const std::vector<std::string>& stale, bool replace);

// Throws ExportError::exists when path exists (an export never replaces a file unless asked).
void refuseExisting(const std::string& path);

}  // namespace q58::exporter

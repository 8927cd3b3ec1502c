#pragma once
#include <memory>
#include <string>

#include "platform/Status.h"

namespace q58::server {

// A card unit's chunk file held as it is at this moment, for work that reads it later (an
// export, a snapshot, a route): a hard link in a private folder beside it, so the next unit
// start, which writes a new chunk file and renames it into place, leaves this one as it
// was. Where the file system has no hard links, a copy. The folder goes with the object.
// The file keeps the chunk file's name, by which readers know its layout.
// Thread: any; one object is used by one thread at a time.
class PinnedChunk {
 public:
  // The held file, or why it could not be held.
  static std::shared_ptr<PinnedChunk> pin(const std::string& chunk, platform::Status* failed = nullptr);
  ~PinnedChunk();
  PinnedChunk(const PinnedChunk&) = delete;
  PinnedChunk& operator=(const PinnedChunk&) = delete;

  const std::string& path() const { return path_; }

 private:
  PinnedChunk(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  std::string folder_;
  std::string path_;
};

}  // namespace q58::server

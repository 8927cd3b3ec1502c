#pragma once
// libavformat's output written through a descriptor, never through a name: the muxer's
// writes and seeks go to the file the exporter made (OutputFile::takeDescriptor), and the
// second pass of faststart, which reads the file back, reads through the same descriptor.
// Nobody can put another file under the name in between.
#include <cstdint>
#include <string>

#include "platform/UniqueFd.h"

struct AVFormatContext;
struct AVIOContext;
struct AVDictionary;

namespace q58::exporter {

// Thread: the muxer's.
class DescriptorIo {
 public:
  explicit DescriptorIo(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  ~DescriptorIo();
  DescriptorIo(const DescriptorIo&) = delete;
  DescriptorIo& operator=(const DescriptorIo&) = delete;

  // Makes format (an output context without a file) write here, its read-back opens
  // included. False when out of memory. This object must outlive the format's use.
  bool attach(AVFormatContext* format);
  // The muxer's I/O, once attached.
  AVIOContext* io() const { return io_; }
  // Flushes the buffer and closes the descriptor; false with errno set when either failed.
  bool close();

 private:
  static int writePacket(void* opaque, std::uint8_t* data, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  static int openReadBack(AVFormatContext* format, AVIOContext** pb, const char*, int flags, AVDictionary**);
  static void closeReadBack(AVFormatContext*, AVIOContext* pb);

  platform::UniqueFd fd_;
  std::int64_t position_ = 0;
  std::int64_t end_ = 0;
  AVIOContext* io_ = nullptr;
};

}  // namespace q58::exporter

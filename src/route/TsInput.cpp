/*
 * Feeds libavformat's MPEG-TS demuxer from an already opened descriptor through custom read and
 * seek callbacks. The opener's descriptor and size move into a heap Source, which the AVIOContext
 * carries as its opaque pointer and both callbacks cast back. On success the caller holds only the
 * AVFormatContext, and closing it must also release the I/O context, its buffer and the Source.
 */
#include "route/TsInput.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/OpenFile.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace q58::route {
namespace {

constexpr int BUFFER_SIZE = 64 * 1024;

struct Source {
  platform::UniqueFd fd;
  std::int64_t size = 0;
};

int readPacket(void* opaque, std::uint8_t* data, int size) {
  auto* source = static_cast<Source*>(opaque);
  for (;;) {
    const ssize_t n = ::read(source->fd.get(), data, static_cast<std::size_t>(size));
    // A signal can interrupt the read before any byte arrives; that is retried, not reported as an
    // error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    // End of file needs its own code, since read's 0 is not libavformat's end mark.
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
  }
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<Source*>(opaque);
  // A size query must not move the file position; the answer is the size taken at opening.
  if ((whence & AVSEEK_SIZE) != 0) return source->size;
  const off_t at = ::lseek(source->fd.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Frees io->buffer, not the pointer first allocated, because libavformat may have replaced the
// buffer.
void freeIo(AVIOContext* io) {
  if (!io) return;
  delete static_cast<Source*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
}

}  // namespace

platform::Status openTsInput(const std::string& path, AVFormatContext*& format, AVDictionary** options) {
  format = nullptr;
  platform::OpenedFile opened;
  if (platform::Status status = platform::openForReading(path, opened); !status.ok()) return status;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(BUFFER_SIZE));
  if (!buffer) return platform::Status::failure("out of memory");
  auto* source = new Source{std::move(opened.fd), static_cast<std::int64_t>(opened.info.st_size)};
  AVIOContext* io = avio_alloc_context(buffer, BUFFER_SIZE, 0, source, &readPacket, nullptr, &seekTo);
  if (!io) {
    delete source;
    av_free(buffer);
    return platform::Status::failure("out of memory");
  }
  AVFormatContext* context = avformat_alloc_context();
  if (!context) {
    freeIo(io);
    return platform::Status::failure("out of memory");
  }
  context->pb = io;  // a caller's own I/O: avformat_close_input leaves it to closeTsInput
  // The path names the input in libavformat's messages only.
  const int result = avformat_open_input(&context, path.c_str(), av_find_input_format("mpegts"), options);
  if (result < 0) {
    // A failed open frees the context but never a caller's own I/O.
    freeIo(io);
    return platform::Status::failure(path + ": " + errorText(result));
  }
  format = context;
  return {};
}

void closeTsInput(AVFormatContext* format) {
  if (!format) return;
  // Taken first, because avformat_close_input frees the context and nulls the pointer.
  AVIOContext* io = format->pb;
  avformat_close_input(&format);
  freeIo(io);
}

}  // namespace q58::route

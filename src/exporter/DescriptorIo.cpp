/*
 * Gives a libavformat muxer an AVIOContext whose writes and seeks become positioned calls on one
 * open descriptor. The write side keeps its own position and end, and each read-back the muxer
 * opens has a separate position on the same descriptor, so neither moves the other. attach comes
 * before the muxer writes, close after its last write, and destruction once the format no longer
 * uses the context.
 */
#include "exporter/DescriptorIo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace q58::exporter {
namespace {

constexpr int IO_BUFFER_SIZE = 1 << 20;

// A read-back of the file at a position of its own.
struct ReadBack {
  int fd;
  std::int64_t end;
  std::int64_t position = 0;
};

int readBack(void* opaque, std::uint8_t* data, int size) {
  ReadBack& r = *static_cast<ReadBack*>(opaque);
  ssize_t n = 0;
  do {
    n = ::pread(r.fd, data, static_cast<std::size_t>(size), static_cast<off_t>(r.position));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  r.position += n;
  return static_cast<int>(n);
}

std::int64_t seekBack(void* opaque, std::int64_t offset, int whence) {
  ReadBack& r = *static_cast<ReadBack*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) return r.end;
  if ((whence & ~AVSEEK_FORCE) != SEEK_SET || offset < 0) return AVERROR(EINVAL);
  r.position = offset;
  return offset;
}

}  // namespace

DescriptorIo::~DescriptorIo() {
  // Frees without flushing, so bytes still buffered are lost unless close ran first. The buffer is
  // taken from io_ because libavformat may have replaced the one attach allocated.
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

bool DescriptorIo::attach(AVFormatContext* format) {
  if (!fd_.valid()) return false;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(IO_BUFFER_SIZE));
  if (buffer != nullptr) io_ = avio_alloc_context(buffer, IO_BUFFER_SIZE, 1, this, nullptr, &writePacket, &seek);
  if (io_ == nullptr) {
    av_free(buffer);
    return false;
  }
  format->pb = io_;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->opaque = this;
  format->io_open = &openReadBack;
  format->io_close = &closeReadBack;
  return true;
}

bool DescriptorIo::close() {
  if (io_ != nullptr) {
    avio_flush(io_);
    // A failed write may surface only here, since the context latches its error; the code is
    // turned back into an errno value.
    if (io_->error < 0) {
      errno = AVUNERROR(io_->error);
      return false;
    }
  }
  return fd_.close();
}

int DescriptorIo::writePacket(void* opaque, std::uint8_t* data, int size) {
  DescriptorIo& d = *static_cast<DescriptorIo*>(opaque);
  // pwrite may store fewer bytes than asked, so the rest is retried from done; position_ and end_
  // advance only after the whole packet is written.
  for (int done = 0; done < size;) {
    const ssize_t n = ::pwrite(d.fd_.get(), data + done, static_cast<std::size_t>(size - done),
                               static_cast<off_t>(d.position_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    done += static_cast<int>(n);
  }
  d.position_ += size;
  // Rewriting an earlier part must not shrink the known size: with end_ at 5000, 8 bytes written
  // at 40 leave it at 5000.
  d.end_ = std::max(d.end_, d.position_);
  return size;
}

std::int64_t DescriptorIo::seek(void* opaque, std::int64_t offset, int whence) {
  DescriptorIo& d = *static_cast<DescriptorIo*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) return d.end_;
  std::int64_t to = offset;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: break;
    case SEEK_CUR: to += d.position_; break;
    case SEEK_END: to += d.end_; break;
    default: return AVERROR(EINVAL);
  }
  if (to < 0) return AVERROR(EINVAL);
  d.position_ = to;
  return to;
}

int DescriptorIo::openReadBack(AVFormatContext* format, AVIOContext** pb, const char*, int flags, AVDictionary**) {
  if ((flags & AVIO_FLAG_WRITE) != 0) return AVERROR(EPERM);
  const DescriptorIo& d = *static_cast<const DescriptorIo*>(format->opaque);
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(IO_BUFFER_SIZE));
  // The read-back borrows the descriptor and takes the size as it stands now; closeReadBack
  // deletes this object without closing the descriptor.
  auto* back = new ReadBack{d.fd_.get(), d.end_};
  *pb = buffer != nullptr ? avio_alloc_context(buffer, IO_BUFFER_SIZE, 0, back, &readBack, nullptr, &seekBack) : nullptr;
  if (*pb == nullptr) {
    av_free(buffer);
    delete back;
    return AVERROR(ENOMEM);
  }
  return 0;
}

void DescriptorIo::closeReadBack(AVFormatContext*, AVIOContext* pb) {
  delete static_cast<ReadBack*>(pb->opaque);
  av_freep(&pb->buffer);
  avio_context_free(&pb);
}

}  // namespace q58::exporter

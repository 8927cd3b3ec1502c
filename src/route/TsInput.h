#pragma once
#include <cstdint>
#include <string>

#include "platform/Status.h"

struct AVFormatContext;
struct AVDictionary;

namespace q58::route {

// A transport stream is told by its content, never by its name: packets of 188 bytes,
// each opening with the sync byte 0x47, from the file's first byte on. The first
// TS_PACKETS_CHECKED packets (all whole ones of a shorter file, at least one) are looked at.
inline constexpr std::size_t TS_PACKET_SIZE = 188;
inline constexpr std::size_t TS_PACKETS_CHECKED = 16;
// fd: open for reading (pread; the file position is left alone); size: the file's length.
bool isTransportStream(int fd, std::int64_t size);
// Opens path through the platform's opener; false when it cannot be read.
bool isTransportStream(const std::string& path);

// The largest picture side taken from a .TS file: its pictures size the decoders' memory.
inline constexpr int MAX_TS_PICTURE_SIDE = 4096;

// Opens a .TS file named by a user or the page as a libavformat input (the MPEG-TS
// demuxer). The file is opened by the platform opener and handed to libavformat as a
// descriptor: a FIFO, a folder or a device is refused before anything blocks, and the name
// never reaches libavformat's protocols, so "pipe:0" or "http://host/x" is only a file
// name. On success format holds the input; close it with closeTsInput only.
// Thread: any; the input belongs to one thread.
platform::Status openTsInput(const std::string& path, AVFormatContext*& format, AVDictionary** options = nullptr);

// Closes an input from openTsInput, its descriptor included. Takes nullptr.
void closeTsInput(AVFormatContext* format);

// A deleter for std::unique_ptr holding such an input.
struct TsInputCloser {
  void operator()(AVFormatContext* format) const { closeTsInput(format); }
};

}  // namespace q58::route

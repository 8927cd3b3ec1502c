#pragma once
#include <cstdint>
#include <string>

#include "platform/Status.h"

struct AVFormatContext;
struct AVDictionary;

namespace q58::route {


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

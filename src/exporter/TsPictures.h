#pragma once
#include <optional>
#include <string>

#include "platform/Image.h"

namespace q58::exporter {

// The pictures a .TS recording shows at a moment: its first video stream is the front
// camera, a second one (when the file has it) the rear.
struct TsPictures {
  platform::Image front;
  std::optional<platform::Image> rear;
};

// Decodes each video stream from its key frame at or before `seconds` (counted from the
// file's start, the earliest timestamp of its streams, as players and the route reader
// count it) up to the picture shown then: the last one at or before that time, or the
// first picture when the stream starts later. Throws ExportError when the file cannot be
// read, has no video, or ends before that time.
// Thread: any one thread.
TsPictures tsPicturesAt(const std::string& path, double seconds);

}  // namespace q58::exporter

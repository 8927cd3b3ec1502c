#pragma once
// Helpers of the export tests: reading back what an export wrote (MP4 streams decoded to
// picture hashes, JPEG sizes, EXIF tags). Scratch folders and recordings are the shared ones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Recordings.h"
#include "SdRecording.h"
#include "TempDir.h"

namespace q58::exporter::test {

namespace fs = std::filesystem;

using q58::testsupport::TempDir;

using q58::testsupport::smallOptions;

// One generated recording per options, made once per test program.
inline const fixtures::SdRecording& recordingFor(const fixtures::SdRecordingOptions& options) {
  return q58::testsupport::cachedRecording(options);
}

// A decoded video: one hash per picture (of its Y, U and V planes), the picture numbers
// painted into it, and what the container says of the stream.
struct DecodedVideo {
  std::vector<std::uint64_t> hashes;
  std::vector<int> numbers;
  int width = 0;
  int height = 0;
  int rateNum = 0, rateDen = 0;      // the stream's frame rate as probed
  int avgRateNum = 0, avgRateDen = 0;
  std::int64_t packets = 0;
  // What the decoder found damaged: packets it refused, pictures it had to mend, and the
  // errors it logged ("error while decoding MB ..."). decodeFile counts them.
  int decodeErrors = 0;
  std::string creationTime;
  std::string format;  // the demuxer's name
};
DecodedVideo decodeFile(const std::string& path);
// The pictures of access units in the camera's form, decoded the same way.
DecodedVideo decodeFrames(const std::vector<fixtures::EncodedFrame>& frames);

struct JpegInfo {
  int width = 0;
  int height = 0;
  int number = -1;  // the picture number painted into it
};
std::optional<JpegInfo> readJpeg(const std::string& path);

// The EXIF GPS tags of a JPEG file, and when it was taken, as numbers (degrees signed by their reference) and text.
struct GpsTags {
  std::optional<double> latitude, longitude, speed, track, imageDirection;
  std::string latitudeRef, longitudeRef, speedRef, dateStamp;
  std::optional<double> timeOfDay;  // seconds after midnight
  std::string taken, takenOffset;   // DateTimeOriginal and OffsetTimeOriginal of the EXIF directory
};
GpsTags readGpsTags(const std::string& path);

// A fix's degrees from the fixture's sentence at milliseconds after the start.
struct SentencePosition {
  double latitude = 0, longitude = 0;
};
SentencePosition positionOf(const std::string& sentence);

std::string readWhole(const std::string& path);

}  // namespace q58::exporter::test

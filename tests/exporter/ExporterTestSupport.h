#pragma once
// Helpers of the export tests: scratch folders, generated recordings, and reading back
// what an export wrote (MP4 streams decoded to picture hashes, JPEG sizes, EXIF tags).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SdRecording.h"

namespace q58::exporter::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed when it goes.
class TempDir {
 public:
  explicit TempDir(const std::string& name);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Names of the files in the folder, hidden ones included, sorted.
  std::vector<std::string> names() const;

 private:
  fs::path path_;
};

// One generated recording per options, made once per test program.
const fixtures::SdRecording& recordingFor(const fixtures::SdRecordingOptions& options);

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

// The EXIF GPS tags of a JPEG file as numbers (degrees signed by their reference) and text.
struct GpsTags {
  std::optional<double> latitude, longitude, speed, track, imageDirection;
  std::string latitudeRef, longitudeRef, speedRef, dateStamp;
  std::optional<double> timeOfDay;  // seconds after midnight
};
GpsTags readGpsTags(const std::string& path);

// A fix's degrees from the fixture's sentence at milliseconds after the start.
struct SentencePosition {
  double latitude = 0, longitude = 0;
};
SentencePosition positionOf(const std::string& sentence);

std::string readWhole(const std::string& path);

}  // namespace q58::exporter::test

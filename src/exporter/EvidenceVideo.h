#pragma once
// The evidence video: the cameras of one or more raw recordings re-encoded into one H.264
// MP4 that any player shows, with the time, speed, place and heading drawn into a bar
// under the pictures. Unlike the lossless export, every picture is decoded, composed and
// encoded again (libavcodec's libx264).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exporter/EvidenceLayout.h"
#include "exporter/Exporter.h"
#include "platform/Settings.h"

namespace q58::exporter {

// What one picture of the output shows; handed to EvidenceRequest::onFrame.
struct EvidenceFrame {
  std::int64_t index = 0;        // in the output, from 0
  std::size_t member = 0;        // the recording it comes from
  std::int64_t sourceFrame = 0;  // the front picture's number in that recording, from 0
  double utc = 0;                // the picture's time, seconds since 1970
  std::string barText;
};

struct EvidenceRequest {
  std::vector<std::string> recordings;  // raw recordings, played one after the other
  std::string outputFolder;
  std::optional<double> from;  // seconds from the first recording's start, over all of them
  std::optional<double> to;
  EvidenceOptions options;
  bool force = false;  // replace an existing file
  // Called on the encoding thread for each picture as it is encoded (tests look at it).
  std::function<void(const EvidenceFrame&)> onFrame;
  // As ExportRequest::recordedAt, one per recording.
  std::vector<double> recordedAt;
};

// Writes <start>-evidence.mp4 into the folder, <start> the first picture's time in the
// chosen zone with its offset ("20140501-183000+0200"). The file starts with the key frame
// at or before from and ends with the last picture before to. The MP4's creation_time is
// that time in UTC, and its location the first fix in ISO 6709. Reading and decoding,
// composing and encoding run on threads of their own; progress may cancel. The file has a
// temporary name until it is complete; on failure or cancel none is left (ExportError).
ExportResult exportEvidence(const EvidenceRequest& request, const ProgressHandler& progress = {});

}  // namespace q58::exporter

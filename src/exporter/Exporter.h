#pragma once
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exporter/EvidenceLayout.h"
#include "exporter/ExportError.h"
#include "exporter/Fix.h"
#include "platform/Image.h"

namespace q58::player {
struct RecordingIndex;
}

namespace q58::exporter {

// What to export from one recording into one folder.
struct ExportRequest {
  std::string recording;
  std::string outputFolder;
  std::optional<double> from;  // seconds from the recording's start
  std::optional<double> to;
  bool video = true;   // <start>-front.mp4 and <start>-rear.mp4 (raw recordings only; a .TS is standard already)
  bool gpx = false;    // <start>.gpx
  bool kml = false;    // <start>.kml
  std::optional<double> still;  // <moment>-front.jpg and <moment>-rear.jpg
  bool force = false;  // replace existing files
  // Raw recordings that continue recording, in time order (the later members of a trip):
  // one MP4 per camera over all of them, from and to count from the first one's start.
  std::vector<std::string> following;
  // When each recording (the first, then the following ones) began by the card's mark
  // table, seconds since 1970 UTC; NaN or missing where unknown. Used for a recording
  // without any position fix (see overviewOf).
  std::vector<double> recordedAt;
  // Join recordings with gaps between them of more than MAX_JOIN_GAP seconds.
  bool join = false;
  // Instead of all the above but the range: one evidence video of the recording
  // (see exportEvidence).
  std::optional<EvidenceOptions> evidence;
};

// Element k of recordedAt, when it holds a time.
inline std::optional<double> recordedAtOf(const std::vector<double>& recordedAt, std::size_t k) {
  if (k >= recordedAt.size() || std::isnan(recordedAt[k])) return std::nullopt;
  return recordedAt[k];
}

// The longest gap between one recording's last picture and the next one's first that an
// export of several recordings takes without being told to join them.
inline constexpr double MAX_JOIN_GAP = 5.0;

struct ExportResult {
  std::vector<std::string> files;  // full paths, in the order written
  std::vector<std::string> notes;  // what was asked for but could not be made, e.g. a route without fixes
};

// Called with the share of the work done, 0 to 1; returning false cancels the export,
// which then throws ExportError with cancelled() set and leaves no file behind.
using ProgressHandler = std::function<bool(double done)>;

// Exports as asked. Every file is written under a temporary name and renamed once all
// are complete; on any failure none is left, and ExportError says what went wrong.
// Thread: any one thread; the handler is called on it.
ExportResult exportRecording(const ExportRequest& request, const ProgressHandler& progress = {});

// The pictures both cameras show at a moment of a recording, decoded from the key frame
// before it, and the last valid fix up to it. A .TS recording's first video stream is the
// front camera; a second one, when it has one, the rear. With the raw recording's
// key-frame index, the reading begins at the key frames before the moment instead of the
// first page (the fix is then the last one from there, and recordingStart the file's time).
struct Stills {
  platform::Image front;
  std::optional<platform::Image> rear;
  std::optional<Fix> fix;
  std::int64_t recordingStart = 0;  // UTC seconds (first valid fix, else the file's time)
};
// keepGoing is asked now and then; false ends the reading with ExportError (cancelled).
Stills captureStills(const std::string& recording, double seconds, const player::RecordingIndex* keyFrames = nullptr,
                     const std::function<bool()>& keepGoing = {});

}  // namespace q58::exporter

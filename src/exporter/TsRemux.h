#pragma once
#include <functional>
#include <optional>
#include <string>

namespace q58::exporter {

class OutputFile;

// Copies the pictures and sound of a .TS recording into an MP4 file without re-encoding
// (libavformat's mp4 muxer): every video and audio stream, each packet once, in the
// camera's own coding. The telemetry stream stays behind (the GPX carries it).
// The range [from, to) counts seconds from the file's start, the earliest timestamp of its
// streams, as the players and the route reader count it. As pictures are copied, the clip
// begins at the front camera's key frame at or before from (each other video stream at its
// own key frame at or before that one), and ends with the last picture before to; sound
// follows the pictures' span. The file's times begin at 0 at that key frame.
// creationTime: the clip's first moment in ISO 8601 UTC for the file's header; empty: none.
// The file is written through out's descriptor; out is left for the caller to commit.
// progress gets the share of the source read, 0 to 1; false cancels with ExportError
// (cancelled). Errors throw ExportError naming the recording or out's final name.
// Thread: any one thread.
void remuxTs(const std::string& recording, OutputFile& out, std::optional<double> from, std::optional<double> to,
             const std::string& creationTime, const std::function<bool(double done)>& progress = {});

}  // namespace q58::exporter

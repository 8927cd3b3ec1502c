#pragma once
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace q58::pagescripts {

// One recording found on a volume or chosen by the user. An entry whose file attributes
// could not be read has none of its keys (hasKeys false).
struct RecordingEntry {
  bool hasKeys = false;
  double date = 0;    // seconds since 1970-01-01 UTC: modification (or creation) date
  std::string file;   // full path
  std::string size;   // size in whole MiB ("%lld" of bytes >> 20)
  // LabelMode::Marked: the entry begins a group (a trip) of its own.
  bool startsGroup = false;
  // When its pictures end, seconds since 1970 UTC; NaN: unknown (taken as its date).
  double end = NAN;
};

// Consecutive recordings further apart than this (from one's end to the next one's
// start) belong to different trips.
inline constexpr double TRIP_GAP = 300.0;
// Sorts entries by date (equal dates keep their order) and marks each one that begins a
// trip: the first, and every one more than TRIP_GAP seconds after the end of the one before.
void markTrips(std::vector<RecordingEntry>& entries);

// Reads a file's attributes into an entry; an entry without keys when they cannot be read.
// useCreationDate: the raw-card entries of a "setting" folder carry the creation date.
RecordingEntry entryForFile(const std::string& path, bool useCreationDate = false);

// Three parallel lists: position i of each describes the same recording. start holds the
// instant each label writes, for the page to write it in the user's zone; it is written
// into no script, and may be shorter than the others (NaN or missing: no instant).
struct RecordingList {
  RecordingList() = default;
  RecordingList(std::vector<std::string> displayLabels, std::vector<std::string> paths,
                std::vector<std::string> durations, std::vector<double> starts = {})
      : display(std::move(displayLabels)),
        path(std::move(paths)),
        duration(std::move(durations)),
        start(std::move(starts)) {}

  std::vector<std::string> display;   // display labels
  std::vector<std::string> path;      // paths
  std::vector<std::string> duration;  // sizes in MiB, as text
  std::vector<double> start;          // seconds since 1970-01-01 UTC
};

// The process-wide recording lists. The discovery list is only touched on the main thread
// during start-up. The disk list is replaced by the open-file flow (main thread) while
// "/conf_disk.html" reads it (connection queue): it is swapped as one unit under a lock,
// so a reader sees either the old or the new lists, never a mixture.
class RecordingLists {
 public:
  RecordingList discovery;  // the recordings found on the volumes at start-up

  std::shared_ptr<const RecordingList> disk() const;  // the recordings of the file or folder opened
  void replaceDisk(RecordingList lists);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const RecordingList> disk_ = std::make_shared<RecordingList>();
};

// EveryGroup: an entry more than 540 s after the one before starts a group; FirstOnly:
// the first entry alone; Marked: the first entry and those whose startsGroup is set.
enum class LabelMode { EveryGroup, FirstOnly, Marked };

// Appends one display label, path and duration per entry (entries sorted by date
// ascending) with the start mark "+ " and "_N" suffix rules. format turns a date into the
// medium-date short-time text of the user's locale. Throws std::invalid_argument at an
// entry without keys (the labels appended before it stay in target).
void labelRecordings(const std::vector<RecordingEntry>& entries,
                     const std::function<std::string(double)>& format, LabelMode mode,
                     RecordingList& target);

// The string element of a text: quoted, with \\ \" \n \r \u2028 \u2029 escaped.
std::string stringElement(const std::string& text);
// "[" elements separated by ", " "]".
std::string stringList(const std::vector<std::string>& texts);

// The default recording: path and duration at the last display label beginning with "+".
struct DefaultRecording {
  std::string path;
  std::string duration;
};
std::optional<DefaultRecording> defaultRecording(const RecordingList& list);

}  // namespace q58::pagescripts

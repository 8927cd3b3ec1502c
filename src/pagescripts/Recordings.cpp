/*
 * Turns files on disk into dated entries, groups them by the gaps between them, and writes them as
 * parallel label, path, size and start lists that become script text. Entries must be in date
 * order before they are labelled, and in Marked mode markTrips has to run first, since it sets the
 * flags labelRecordings reads. The "+" that labelling puts before a group's first entry is what
 * defaultRecording later looks for. The opened file's or folder's list is shared between threads
 * as an immutable snapshot behind a mutex.
 */
#include "pagescripts/Recordings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace q58::pagescripts {
namespace {

// Recordings that follow the previous one by more than this many seconds start a group.
constexpr double GROUP_GAP = 540.0;

double seconds(const struct statx_timestamp& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

RecordingEntry entryForFile(const std::string& path, bool useCreationDate) {
  struct statx info {};
  // On failure the entry returned has hasKeys false, which labelRecordings refuses with an
  // exception.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) return {};
  RecordingEntry entry;
  entry.hasKeys = true;
  // File systems that keep no birth time give the modification date instead.
  bool haveBirth = (info.stx_mask & STATX_BTIME) != 0;
  entry.date = useCreationDate && haveBirth ? seconds(info.stx_btime) : seconds(info.stx_mtime);
  entry.file = path;
  // The shift rounds down: 1,572,864 bytes (1.5 MiB) give "1", and a file below 1 MiB gives "0".
  entry.size = std::to_string(static_cast<long long>(info.stx_size >> 20));
  return entry;
}

// The caller shares ownership, so a list it is still reading outlives a replaceDisk that happens
// meanwhile.
std::shared_ptr<const RecordingList> RecordingLists::disk() const {
  std::lock_guard lock(mutex_);
  return disk_;
}

void RecordingLists::replaceDisk(RecordingList lists) {
  // Built before the lock is taken, so readers wait only for the pointer swap.
  auto fresh = std::make_shared<const RecordingList>(std::move(lists));
  std::lock_guard lock(mutex_);
  disk_ = std::move(fresh);
}

void markTrips(std::vector<RecordingEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
  double previousEnd = NAN;
  for (RecordingEntry& entry : entries) {
    entry.startsGroup = std::isnan(previousEnd) || entry.date - previousEnd > TRIP_GAP;
    // An end that is NaN, infinite or not after the start counts as the start itself.
    const double end = std::isfinite(entry.end) && entry.end > entry.date ? entry.end : entry.date;
    // A recording that lies inside the one before does not shorten its trip.
    previousEnd = std::isnan(previousEnd) ? end : std::max(previousEnd, end);
  }
}

void labelRecordings(const std::vector<RecordingEntry>& entries,
                     const std::function<std::string(double)>& format, LabelMode mode,
                     RecordingList& target) {
  // Starting from 0 makes the first entry's gap its whole date, so a present-day recording passes
  // GROUP_GAP and gets the mark.
  double previous = 0;  // 1970-01-01 00:00:00 UTC
  std::string lastBase;
  int counter = 2;
  bool marked = false;
  // The instants line up with the labels, whatever was appended before without one.
  target.start.resize(target.display.size(), std::nan(""));
  for (const auto& entry : entries) {
    if (!entry.hasKeys) throw std::invalid_argument("recording entry without attributes");
    std::string formatted = format(entry.date);
    std::string label;
    const bool starts = mode == LabelMode::Marked ? !marked || entry.startsGroup
                                                  : entry.date - previous > GROUP_GAP &&
                                                        (mode == LabelMode::EveryGroup || !marked);
    if (starts) {
      label = "+ " + formatted;
      // Kept without the "+ ", so three recordings of one group with the same text become "+ T",
      // "T_2", "T_3".
      lastBase = formatted;
      counter = 2;
      marked = true;
    } else if (formatted == lastBase) {
      label = formatted + "_" + std::to_string(counter);
      ++counter;
    } else {
      label = formatted;
      lastBase = label;
      counter = 2;
    }
    target.display.push_back(std::move(label));
    target.path.push_back(entry.file);
    target.duration.push_back(entry.size);
    target.start.push_back(entry.date);
    // The gap runs from start to start: dates 500 s apart stay in one group however long the chain
    // grows.
    previous = entry.date;
  }
}

std::string stringElement(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    // U+2028 and U+2029 end a line in older script engines: E2 80 A8 / E2 80 A9.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // With the loop's own increment this passes all three bytes of the sequence.
      i += 2;
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string stringList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += stringElement(texts[i]);
  }
  return out + "]";
}

std::optional<DefaultRecording> defaultRecording(const RecordingList& list) {
  std::optional<DefaultRecording> found;
  for (size_t i = 0; i < list.display.size(); ++i) {
    // The scan goes on after a match, so a later marked label replaces an earlier one.
    if (list.display[i].empty() || list.display[i][0] != '+') continue;
    if (i < list.path.size() && i < list.duration.size())
      found = DefaultRecording{list.path[i], list.duration[i]};
  }
  return found;
}

}  // namespace q58::pagescripts

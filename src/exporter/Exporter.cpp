#include "exporter/Exporter.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <span>

#include "exporter/EvidenceVideo.h"
#include "exporter/HeldGroup.h"
#include "exporter/Mp4Writer.h"
#include "exporter/OutputFile.h"
#include "exporter/Overview.h"
#include "exporter/RecordingFile.h"
#include "exporter/Routes.h"
#include "exporter/Still.h"
#include "exporter/StreamSplitter.h"
#include "exporter/TsPictures.h"
#include "exporter/TsRemux.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/PageBridge.h"
#include "platform/TimeValue.h"
#include "player/FrameDecoder.h"
#include "player/Continuity.h"
#include "player/PageFormat.h"
#include "player/RecordingIndex.h"
#include "player/UnitCut.h"

namespace q58::exporter {
namespace {

namespace fs = std::filesystem;
using player::PageKind;

// The first pages' overview of a recording, with what the caller knows of when it was
// recorded.
Overview overview(const RecordingFile& file, const std::function<bool()>& keepGoing = {},
                  std::optional<double> recordedAt = std::nullopt) {
  return overviewOf(file, recordedAt, keepGoing);
}

struct Frame {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};

// Chooses the frames of one stream for a range: from the key frame at or before frame
// first up to the frame before end. Frames before first are held back, one group at a
// time, until it is known where the range starts.
// Thread: one at a time.
class RangeSelector {
 public:
  using Output = std::function<void(std::span<const std::uint8_t> frame, bool key, std::int64_t index)>;
  // firstIndex: the number of the first frame offered, when the reading does not begin at
  // the recording's first page.
  RangeSelector(std::int64_t first, std::int64_t end, Output output, std::int64_t firstIndex = 0)
      : first_(first), end_(end), output_(std::move(output)), index_(firstIndex) {}

  // False once the range is behind.
  bool offer(std::span<const std::uint8_t> frame, bool key) {
    const std::int64_t i = index_++;
    if (i >= end_) {
      done_ = true;
      return false;
    }
    if (i < first_) {
      held_.hold(i, frame, key);
      return true;
    }
    held_.release(key, [&](std::int64_t index, std::span<const std::uint8_t> f, bool k) { output_(f, k, index); });
    output_(frame, key, i);
    if (i + 1 >= end_) done_ = true;
    return !done_;
  }
  bool done() const { return done_; }
  std::int64_t seen() const { return index_; }

 private:
  std::int64_t first_, end_;
  Output output_;
  HeldGroup held_;
  std::int64_t index_;
  bool done_ = false;
};

// Reads both streams' frames, handing each stream's frames to its selector, until both
// selectors are done or the pages end. The splitters live as long as the reader: a
// recording that goes on in the next file (a card unit and the next one of the same
// recording) is read as one page stream, so the frame at the files' edge is handed on
// once and whole.
// Thread: one at a time.
class FrameReader {
 public:
  FrameReader(RangeSelector& main, RangeSelector& sub)
      : main_(main), sub_(sub),
        mainSplitter_([this](std::span<const std::uint8_t> f, bool key) { return main_.offer(f, key); }),
        subSplitter_([this](std::span<const std::uint8_t> f, bool key) { return sub_.offer(f, key); }) {}

  // The pages of one file, up to a unit's cut. onPage sees every stream page before its
  // frames are split; progress gets the share of the file read. from: the page to begin
  // with, when not the first.
  void read(const RecordingFile& file, const std::function<void(PageKind kind, const std::uint8_t* page)>& onPage,
            const std::function<bool(double)>& progress, std::int64_t from = 0) {
    const double total = static_cast<double>(file.pagesEnd() - file.firstPage());
    bool cancelled = false;
    // A unit cut short ends where the older recording behind the cut begins.
    player::UnitCutFinder cut(file.firstPage());
    std::int64_t offset = std::max(file.firstPage(), from) - static_cast<std::int64_t>(player::PAGE_SIZE);
    file.forEachPage(
        [&](const std::uint8_t* page) {
          offset += static_cast<std::int64_t>(player::PAGE_SIZE);
          const PageKind kind = player::classifyPage(page);
          if (kind == PageKind::Main && !cut.visit(offset, page)) return false;
          if (onPage && kind != PageKind::Skipped) onPage(kind, page);
          switch (kind) {
            case PageKind::Main:
              if (!main_.done()) mainSplitter_.append(page, player::PAGE_DATA_SIZE);
              break;
            case PageKind::Sub:
              if (!sub_.done()) subSplitter_.append(page, player::PAGE_DATA_SIZE);
              break;
            case PageKind::Skipped:
              break;
          }
          return !(main_.done() && sub_.done());
        },
        [&](std::int64_t bytesRead) {
          if (progress && !progress(static_cast<double>(bytesRead) / total)) cancelled = true;
          return !cancelled;
        },
        from);
    if (cancelled) throw ExportError("export cancelled", true);
    paths_ += (paths_.empty() ? "" : ", ") + file.path();
  }

  bool mainFrameOpen() const { return mainSplitter_.frameOpen(); }

  // The page stream has ended: the frames still open are handed on.
  void end() {
    if (!main_.done()) mainSplitter_.finish();
    if (!sub_.done()) subSplitter_.finish();
    const std::uint64_t dropped = mainSplitter_.droppedFrames() + subSplitter_.droppedFrames();
    if (dropped > reported_) log::system("export: {} damaged frames of {} dropped", dropped - reported_, paths_);
    reported_ = dropped;
    paths_.clear();
  }

 private:
  RangeSelector& main_;
  RangeSelector& sub_;
  StreamSplitter mainSplitter_, subSplitter_;
  std::uint64_t reported_ = 0;
  std::string paths_;  // the files read since the last end, for the log
};

struct Range {
  std::int64_t first = 0;
  std::int64_t end = std::numeric_limits<std::int64_t>::max();
};

Range rangeOf(const ExportRequest& r, int frameRate) {
  Range range;
  if (r.from) range.first = frameAt(*r.from, frameRate);
  if (r.to) range.end = framesBefore(*r.to, frameRate);
  return range;
}

// One MP4 file of one stream, opened at the first frame it gets (which names the clip's
// start in its creation time).
class VideoOutput {
 public:
  // expectedFrames: the most frames it will get, when known (see Mp4Writer).
  // keepWaiting: asked while the export waits for the file's writes; false cancels.
  VideoOutput(const std::string& path, int frameRate, std::int64_t recordingStartMs,
              std::function<std::int64_t()> expectedFrames, std::function<bool()> keepWaiting)
      : file_(path), frameRate_(frameRate), recordingStartMs_(recordingStartMs),
        expectedFrames_(std::move(expectedFrames)), keepWaiting_(std::move(keepWaiting)) {}

  void write(std::span<const std::uint8_t> frame, bool key, std::int64_t index) {
    if (!writer_) {
      if (!key) return;  // pictures before the first key frame cannot be shown
      const std::int64_t at = recordingStartMs_ + index * 1000 / frameRate_;
      writer_.emplace(file_.takeDescriptor(), file_.finalPath(),
                      Mp4Writer::Settings{frameRate_,
                                          isoTime(floorDiv(at, 1000), static_cast<int>(at - floorDiv(at, 1000) * 1000)),
                                          expectedFrames_, keepWaiting_});
    }
    writer_->write(frame, key);
  }
  bool empty() const { return !writer_ || writer_->frames() == 0; }
  void finish() { writer_->finish(); }
  OutputFile& file() { return file_; }
  const std::string& path() const { return file_.finalPath(); }

 private:
  OutputFile file_;
  int frameRate_;
  std::int64_t recordingStartMs_;
  std::function<std::int64_t()> expectedFrames_;
  std::function<bool()> keepWaiting_;
  std::optional<Mp4Writer> writer_;
};

// How many frames of each stream an export of the range takes at most, counted in the
// recordings' key-frame indexes: from the key frame at or before the range's first frame
// to its end. Known before the first frame is written, they let each MP4 keep the space
// its index needs at the front. None when an index cannot be read, or when cancelled.
struct ExpectedFrames {
  std::int64_t main = 0;
  std::int64_t sub = 0;
};
std::optional<ExpectedFrames> expectedFrames(const std::vector<const RecordingFile*>& members, const Range& range,
                                             const std::function<bool()>& keepGoing) {
  std::vector<bool> mainKeys, subKeys;  // one per frame, across the members
  // The members behind the range's end are not read (nor exported).
  const auto end = static_cast<std::size_t>(std::max<std::int64_t>(range.end, 0));
  for (const RecordingFile* member : members) {
    if (mainKeys.size() >= end && subKeys.size() >= end) break;
    const auto kind = member->kind() == RecordingKind::Chunk ? player::FileKind::Chunk : player::FileKind::Recording;
    const std::optional<player::RecordingIndex> index = player::buildRecordingIndex(member->path(), kind, {}, keepGoing);
    if (!index || !keepGoing()) return std::nullopt;
    for (const player::IndexedFrame& f : index->main) mainKeys.push_back(f.key);
    for (const player::IndexedFrame& f : index->sub) subKeys.push_back(f.key);
  }
  auto inRange = [&range](const std::vector<bool>& keys) {
    const auto total = static_cast<std::int64_t>(keys.size());
    std::int64_t from = std::min(range.first, total);
    while (from > 0 && from < total && !keys[static_cast<std::size_t>(from)]) --from;
    return std::max<std::int64_t>(0, std::min(range.end, total) - from);
  };
  return ExpectedFrames{inRange(mainKeys), inRange(subKeys)};
}

// The count of expectedFrames, made on a thread of its own while the reading of the
// recordings begins: only the MP4 files' first bytes wait for it.
class FrameCount {
 public:
  FrameCount(std::vector<const RecordingFile*> members, Range range)
      : result_(std::async(std::launch::async, [this, members = std::move(members), range] {
                  return expectedFrames(members, range, [this] { return !stop_.load(); });
                }).share()) {}
  ~FrameCount() {
    stop_ = true;  // an export that ends early needs no count
    result_.wait();
  }
  FrameCount(const FrameCount&) = delete;
  FrameCount& operator=(const FrameCount&) = delete;

  std::function<std::int64_t()> main() const {
    return [result = result_] { return result.get() ? result.get()->main : 0; };
  }
  std::function<std::int64_t()> sub() const {
    return [result = result_] { return result.get() ? result.get()->sub : 0; };
  }

 private:
  std::atomic<bool> stop_{false};
  std::shared_future<std::optional<ExpectedFrames>> result_;
};

// Keeps the pictures the decoder hands over.
class PictureCatcher final : public platform::PageBridge {
 public:
  void showLoading() override {}
  void hideLoading() override {}
  void showImageButton() override {}
  void hideImageButton() override {}
  void setMainImage(platform::Image image) override { main = std::move(image); }
  void setSubImage(platform::Image image) override { sub = std::move(image); }
  void updateUI_List() override {}
  void updateUI_hideOpenBtn() override {}
  void performOnMainThread(std::function<void()> work) override { work(); }
  std::optional<platform::Image> main, sub;
};

std::string joined(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

void writeText(const OutputFile& file, const std::string& text) {
  const platform::Status written = platform::writeFileAtomically(file.temporaryPath(), text);
  if (!written.ok()) throw ExportError("cannot write " + file.finalPath() + ": " + written.reason());
}

void checkFolder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) throw ExportError(folder + ": no such folder");
  if (!S_ISDIR(st.st_mode)) throw ExportError(folder + ": not a folder");
}

// Where a reading for the picture at frame k may begin, from the recording's key-frame
// index: the page of the earlier of both streams' key frames at or before k, with the
// numbers of the first frames of each stream a reading from there meets.
struct ReadingStart {
  std::int64_t offset = 0;
  std::int64_t mainNumber = 0;
  std::int64_t subNumber = 0;
};
std::optional<ReadingStart> readingStartFor(const player::RecordingIndex& index, std::int64_t k) {
  if (k < 0 || k >= static_cast<std::int64_t>(index.main.size())) return std::nullopt;
  auto keyAtOrBefore = [k](const std::vector<player::IndexedFrame>& frames) -> const player::IndexedFrame* {
    for (std::int64_t i = std::min<std::int64_t>(k, static_cast<std::int64_t>(frames.size()) - 1); i >= 0; --i) {
      if (frames[static_cast<std::size_t>(i)].key) return &frames[static_cast<std::size_t>(i)];
    }
    return nullptr;
  };
  const player::IndexedFrame* mainKey = keyAtOrBefore(index.main);
  if (mainKey == nullptr) return std::nullopt;
  ReadingStart start;
  start.offset = mainKey->position.fileOffset;
  if (const player::IndexedFrame* subKey = keyAtOrBefore(index.sub)) {
    start.offset = std::min(start.offset, subKey->position.fileOffset);
  }
  auto framesBefore = [&](const std::vector<player::IndexedFrame>& frames) {
    const player::FramePosition page{start.offset, 0};
    return std::lower_bound(frames.begin(), frames.end(), page,
                            [](const player::IndexedFrame& f, const player::FramePosition& at) { return f.position < at; }) -
           frames.begin();
  };
  start.mainNumber = framesBefore(index.main);
  start.subNumber = framesBefore(index.sub);
  return start;
}

// The recordings a still is taken from, in order, with whether each goes on in the next
// one's pages (see FrameReader); the frames are numbered on over all of them.
struct StillSource {
  std::vector<const RecordingFile*> files;
  std::vector<bool> continues;
};

Stills captureStills(const StillSource& source, const Overview& o, double seconds,
                     const std::optional<ReadingStart>& from = std::nullopt,
                     const std::function<bool()>& keepGoing = {}) {
  if (!(seconds >= 0)) throw ExportError("the still's time must be 0 or more seconds");
  const std::int64_t k = frameAt(seconds, o.frameRate);
  std::vector<Frame> mainFrames, subFrames;
  auto keep = [](std::vector<Frame>& into) {
    return [&into](std::span<const std::uint8_t> f, bool key, std::int64_t) {
      into.push_back(Frame{{f.begin(), f.end()}, key});
    };
  };
  RangeSelector main(k, k + 1, keep(mainFrames), from ? from->mainNumber : 0);
  RangeSelector sub(k, k + 1, keep(subFrames), from ? from->subNumber : 0);
  std::optional<Fix> fix;
  std::optional<player::PictureSize> mainSize, subSize;
  // The fix and picture sizes of the pages read until the wanted frame arrived.
  auto onPage = [&](PageKind kind, const std::uint8_t* page) {
    const auto size = player::pictureSizeForCode(player::resolutionCodeOf(page));
    if (kind == PageKind::Main && !main.done()) {
      if (size) mainSize = size;
      if (const auto sentence = sentenceOf(player::subTableOf(page))) {
        if (auto f = parseFix(*sentence)) fix = f;
      }
    }
    if (kind == PageKind::Sub && !sub.done() && size) subSize = size;
  };
  FrameReader reader(main, sub);
  for (std::size_t m = 0; m < source.files.size() && !(main.done() && sub.done()); ++m) {
    reader.read(*source.files[m], onPage, [&](double) { return !keepGoing || keepGoing(); },
                m == 0 && from ? from->offset : 0);
    if (m + 1 == source.files.size() || !source.continues[m]) reader.end();
  }
  reader.end();
  const RecordingFile& file = *source.files.front();
  if (mainFrames.empty()) {
    const double length = static_cast<double>(main.seen()) / o.frameRate;
    throw ExportError("no picture at " + std::to_string(seconds) + " s: the recording is " +
                      std::to_string(static_cast<long long>(length)) + " s long");
  }

  PictureCatcher catcher;
  player::FrameDecoder decoder(catcher);
  decoder.initFFMpeg();
  if (mainSize) decoder.setMainAvCodecContextWidth(mainSize->width, mainSize->height);
  if (subSize) decoder.setSubAvCodecContextWidth(subSize->width, subSize->height);
  for (std::size_t i = 0; i < mainFrames.size(); ++i) {
    decoder.makeH264MainFrames(mainFrames[i].bytes.data(), static_cast<std::int32_t>(mainFrames[i].bytes.size()),
                               i + 1 == mainFrames.size());
  }
  for (std::size_t i = 0; i < subFrames.size(); ++i) {
    decoder.makeH264SubFrames(subFrames[i].bytes.data(), static_cast<std::int32_t>(subFrames[i].bytes.size()),
                              i + 1 == subFrames.size());
  }
  if (!catcher.main) throw ExportError(file.path() + ": damaged recording (the picture at the still's time does not decode)");
  Stills stills;
  stills.front = std::move(*catcher.main);
  stills.rear = std::move(catcher.sub);
  stills.fix = fix;
  stills.recordingStart = o.start();
  return stills;
}

// The fix shown beside a .TS picture at `seconds`: the last one at or before it, else the
// first (the position where the recording begins). Points without a readable time have no
// place in EXIF and are passed over.
std::optional<Fix> fixAt(const route::Route& route, double seconds) {
  const route::RoutePoint* chosen = nullptr;
  for (const auto& line : route.lines) {
    for (const route::RoutePoint& p : line) {
      if (!std::isfinite(p.utc)) continue;
      if (chosen == nullptr || p.seconds <= seconds) chosen = &p;
      if (p.seconds > seconds) break;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  Fix fix;
  fix.latitude = chosen->latitude;
  fix.longitude = chosen->longitude;
  fix.speedKmh = chosen->speedKmh;
  fix.courseDeg = chosen->course;
  const double whole = std::floor(chosen->utc);
  fix.utcSeconds = static_cast<std::int64_t>(whole);
  fix.utcMillis = std::min(999, static_cast<int>(std::lround((chosen->utc - whole) * 1000.0)));
  return fix;
}

// A .TS recording's start in UTC milliseconds: its first fix's time less how far into the
// file that fix comes, else the file's time.
std::int64_t tsStartMs(const route::Route& route, const RecordingFile& file) {
  const route::RoutePoint* first = route.first();
  return first && std::isfinite(first->utc) ? std::llround((first->utc - first->seconds) * 1000.0)
                                            : file.modificationTime() * 1000;
}

Stills tsStills(const std::string& path, const route::Route& route, std::int64_t start, double seconds) {
  TsPictures pictures = tsPicturesAt(path, seconds);
  Stills stills;
  stills.front = std::move(pictures.front);
  stills.rear = std::move(pictures.rear);
  stills.fix = fixAt(route, seconds);
  stills.recordingStart = start;
  return stills;
}

}  // namespace

Stills captureStills(const std::string& recording, double seconds, const player::RecordingIndex* keyFrames,
                     const std::function<bool()>& keepGoing) {
  RecordingFile file(recording);
  if (file.kind() == RecordingKind::Ts) {
    const std::optional<route::Route> route = route::readRoute(recording);
    if (!route) throw ExportError("cannot read " + recording);
    return tsStills(recording, *route, floorDiv(tsStartMs(*route, file), 1000), seconds);
  }
  if (keyFrames != nullptr && keyFrames->frameRate > 0 && seconds >= 0) {
    // From the key frames before the picture, without the reading from the start that
    // finds the first fix: the recording's start stays the file's time.
    Overview o;
    o.frameRate = keyFrames->frameRate;
    o.startMs = file.modificationTime() * 1000;
    if (const auto from = readingStartFor(*keyFrames, frameAt(seconds, o.frameRate))) {
      return captureStills(StillSource{{&file}, {false}}, o, seconds, from, keepGoing);
    }
  }
  return captureStills(StillSource{{&file}, {false}}, overview(file, keepGoing), seconds, std::nullopt, keepGoing);
}

ExportResult exportRecording(const ExportRequest& r, const ProgressHandler& progress) {
  if (r.evidence) {
    std::vector<std::string> recordings{r.recording};
    recordings.insert(recordings.end(), r.following.begin(), r.following.end());
    EvidenceRequest evidence{recordings, r.outputFolder, r.from, r.to, *r.evidence, r.force, {}, r.recordedAt};
    return exportEvidence(evidence, progress);
  }
  RecordingFile file(r.recording);
  checkFolder(r.outputFolder);
  const bool ts = file.kind() == RecordingKind::Ts;
  if (r.from && r.to && *r.to <= *r.from) throw ExportError("the clip's end must come after its start");
  // Times from the page and the command line come through platform::parseSeconds; a
  // caller's own value gets the same check here.
  auto valid = [](const std::optional<double>& t) { return !t || (std::isfinite(*t) && *t >= 0); };
  if (!valid(r.from) || !valid(r.to)) throw ExportError("clip times must be 0 or more seconds");
  if (!valid(r.still)) throw ExportError("the still's time must be 0 or more seconds");

  // The recordings that continue the first one, each with what its first pages tell.
  std::vector<std::unique_ptr<RecordingFile>> following;
  std::vector<Overview> followingOverviews;
  for (const std::string& path : r.following) {
    following.push_back(std::make_unique<RecordingFile>(path));
    if (following.back()->kind() == RecordingKind::Ts || ts) {
      throw ExportError(path + ": only raw recordings are exported together");
    }
    followingOverviews.push_back(overview(*following.back(), {}, recordedAtOf(r.recordedAt, following.size())));
  }

  bool cancelled = false;
  double reported = 0;  // progress never goes back, also when the videos are written again
  auto report = [&](double done) {
    reported = std::max(reported, done);
    if (progress && !progress(reported)) cancelled = true;
    return !cancelled;
  };
  // The route, read when asked for (a .TS recording's start comes from it too).
  std::optional<route::Route> route;
  auto readRoute = [&] {
    route = route::readRoute(r.recording, [&] { return !cancelled; }, recordedAtOf(r.recordedAt, 0).value_or(NAN));
    if (cancelled) throw ExportError("export cancelled", true);
    if (!route) throw ExportError("cannot read " + r.recording);
  };

  Overview o;
  if (ts) {
    readRoute();
    o.startMs = tsStartMs(*route, file);
  } else {
    o = overview(file, {}, recordedAtOf(r.recordedAt, 0));
  }
  // The recordings in time order, checked before any work.
  for (std::size_t k = 0; k < following.size(); ++k) {
    const std::int64_t before = k == 0 ? o.start() : followingOverviews[k - 1].start();
    if (followingOverviews[k].start() < before) {
      throw ExportError(following[k]->path() + " starts before the recording given ahead of it: give the recordings in "
                        "time order");
    }
  }
  // Names are the UTC second of the clip's (or the still's) first moment.
  auto secondAt = [&](double seconds) {
    return floorDiv(o.startMs + std::llround(platform::clampSeconds(seconds) * 1000.0), 1000);
  };
  const std::string stamp = fileStamp(secondAt(r.from.value_or(0.0)));
  const std::string stillStamp = r.still ? fileStamp(secondAt(*r.still)) : "";

  // Every name is checked before any work, so a refused export costs nothing.
  std::vector<std::string> planned;
  if (r.video && ts) planned.push_back(joined(r.outputFolder, stamp + ".mp4"));  // all its cameras and sound
  if (r.video && !ts) {
    planned.push_back(joined(r.outputFolder, stamp + "-front.mp4"));
    planned.push_back(joined(r.outputFolder, stamp + "-rear.mp4"));
  }
  if (r.still) {
    planned.push_back(joined(r.outputFolder, stillStamp + "-front.jpg"));
    planned.push_back(joined(r.outputFolder, stillStamp + "-rear.jpg"));
  }
  if (r.gpx) planned.push_back(joined(r.outputFolder, stamp + ".gpx"));
  if (r.kml) planned.push_back(joined(r.outputFolder, stamp + ".kml"));
  if (!r.force) {
    for (const std::string& path : planned) refuseExisting(path);
  }

  ExportResult result;
  std::unique_ptr<VideoOutput> front, rear;
  const double videoShare = r.video ? 0.9 : 0.0;
  // Every recording of the export, and the seconds of pictures each holds once counted.
  std::vector<const RecordingFile*> members = {&file};
  for (const auto& f : following) members.push_back(f.get());
  std::vector<std::optional<double>> lengths(members.size());

  // Whether each recording goes on in the next one's first page.
  std::vector<bool> continues(members.size(), false);
  for (std::size_t k = 0; !ts && k + 1 < members.size(); ++k) {
    continues[k] = player::continuesInto(members[k]->path(), members[k + 1]->path());
  }

  std::unique_ptr<OutputFile> tsVideo;
  if (r.video && ts) {
    tsVideo = std::make_unique<OutputFile>(planned.front());
    remuxTs(r.recording, *tsVideo, r.from, r.to, isoTime(secondAt(r.from.value_or(0.0))),
            [&](double done) { return report(videoShare * done); });
  }
  if (r.video && !ts) {
    const Range range = rangeOf(r, o.frameRate);
    const FrameCount count(members, range);
    auto writeVideos = [&](const FrameCount* counted) {
      auto stillWanted = [&] { return report(reported); };
      front = std::make_unique<VideoOutput>(joined(r.outputFolder, stamp + "-front.mp4"), o.frameRate, o.startMs,
                                            counted ? counted->main() : nullptr, stillWanted);
      rear = std::make_unique<VideoOutput>(joined(r.outputFolder, stamp + "-rear.mp4"), o.frameRate, o.startMs,
                                           counted ? counted->sub() : nullptr, stillWanted);
      // One selector per stream across all recordings: frame numbers, and so timestamps, go on.
      RangeSelector main(range.first, range.end, [&](auto f, bool key, std::int64_t i) { front->write(f, key, i); });
      RangeSelector sub(range.first, range.end, [&](auto f, bool key, std::int64_t i) { rear->write(f, key, i); });
      const double share = videoShare / static_cast<double>(members.size());
      FrameReader reader(main, sub);
      std::int64_t begun = 0;  // main frames whose marker has been read
      for (std::size_t k = 0; k < members.size() && !(main.done() && sub.done()); ++k) {
        const std::int64_t before = begun;
        reader.read(*members[k], {}, [&](double done) { return report(share * (static_cast<double>(k) + done)); });
        // A recording that goes on in the next file is one page stream with it.
        if (k + 1 == members.size() || !continues[k]) reader.end();
        if (main.done()) break;
        // The frame open at a file's edge is the earlier file's last.
        begun = main.seen() + (reader.mainFrameOpen() ? 1 : 0);
        lengths[k] = static_cast<double>(begun - before) / o.frameRate;
        // The next recording must begin where this one ended, give or take a few seconds.
        if (k + 1 < members.size() && !r.join && !continues[k]) {
          const double end = static_cast<double>(k == 0 ? o.start() : followingOverviews[k - 1].start()) + *lengths[k];
          const double gap = static_cast<double>(followingOverviews[k].start()) - end;
          if (gap > MAX_JOIN_GAP) {
            throw ExportError(members[k + 1]->path() + " begins " + std::to_string(static_cast<long long>(gap)) +
                              " s after the recording before it ends: --join exports them together all the same");
          }
        }
      }
      reader.end();
      if (front->empty()) {
        throw ExportError(r.from ? "the recording has no pictures in the clip's range"
                                 : r.recording + ": damaged recording (no pictures of the front camera)");
      }
      front->finish();
      if (!rear->empty()) rear->finish();
    };
    try {
      writeVideos(&count);
    } catch (const IndexSpaceTooSmall& e) {
      // The recordings held more frames than their indexes counted: once more, with the
      // index moved to the front afterwards.
      log::system("export: {}; written again", e.what());
      writeVideos(nullptr);
    }
  }

  std::unique_ptr<OutputFile> frontStill, rearStill;
  if (r.still) {
    const Stills stills = ts ? tsStills(r.recording, *route, o.start(), *r.still)
                             : captureStills(StillSource{members, continues}, o, *r.still);
    frontStill = std::make_unique<OutputFile>(joined(r.outputFolder, stillStamp + "-front.jpg"));
    writeStill(frontStill->temporaryPath(), frontStill->finalPath(), stills.front, stills.fix, Camera::Front,
               secondAt(*r.still));
    if (stills.rear) {
      rearStill = std::make_unique<OutputFile>(joined(r.outputFolder, stillStamp + "-rear.jpg"));
      writeStill(rearStill->temporaryPath(), rearStill->finalPath(), *stills.rear, stills.fix, Camera::Rear,
                 secondAt(*r.still));
    }
    if (!report(videoShare + 0.05)) throw ExportError("export cancelled", true);
  }

  std::unique_ptr<OutputFile> gpx, kml;
  if (r.gpx || r.kml) {
    if (!route) readRoute();
    // The following recordings' routes go on in the first one's time.
    double offset = 0;
    for (std::size_t k = 1; k < members.size(); ++k) {
      if (!lengths[k - 1]) {
        const auto index = player::buildRecordingIndex(members[k - 1]->path(), player::fileKindOf(members[k - 1]->path()));
        if (!index) throw ExportError("cannot read " + members[k - 1]->path());
        lengths[k - 1] = index->duration();
      }
      offset += *lengths[k - 1];
      std::optional<route::Route> more =
          route::readRoute(members[k]->path(), [&] { return !cancelled; }, recordedAtOf(r.recordedAt, k).value_or(NAN));
      if (cancelled) throw ExportError("export cancelled", true);
      if (!more) throw ExportError("cannot read " + members[k]->path());
      for (auto& line : more->lines) {
        for (auto& point : line) point.seconds += offset;
        route->lines.push_back(std::move(line));
      }
    }
    const route::Route range =
        routeBetween(*route, r.from.value_or(0.0), r.to.value_or(std::numeric_limits<double>::infinity()));
    if (range.empty()) {
      result.notes.push_back("no route: the recording has no valid position fix" +
                             std::string(r.from || r.to ? " in the clip's range" : ""));
    } else {
      const std::string name = fs::path(r.recording).filename().string();
      if (r.gpx) {
        gpx = std::make_unique<OutputFile>(joined(r.outputFolder, stamp + ".gpx"));
        writeText(*gpx, gpxDocument(range, name));
      }
      if (r.kml) {
        kml = std::make_unique<OutputFile>(joined(r.outputFolder, stamp + ".kml"));
        writeText(*kml, kmlDocument(range, name));
      }
    }
  }
  if (!report(1.0)) throw ExportError("export cancelled", true);

  // All files are complete: now they get their names, as one set. A planned name this
  // export does not fill (no rear pictures, no route) may hold an earlier export's file;
  // replacing, that one goes too, so nothing stale stays beside the new set.
  std::vector<OutputFile*> made;
  if (front) {
    made.push_back(&front->file());
    if (!rear->empty()) made.push_back(&rear->file());
  }
  for (OutputFile* done : {tsVideo.get(), frontStill.get(), rearStill.get(), gpx.get(), kml.get()}) {
    if (done != nullptr) made.push_back(done);
  }
  std::vector<std::string> stale;
  for (const std::string& path : planned) {
    if (std::none_of(made.begin(), made.end(), [&](const OutputFile* f) { return f->finalPath() == path; })) {
      stale.push_back(path);
    }
  }
  commitAll(made, r.force ? stale : std::vector<std::string>{}, r.force);
  for (const OutputFile* done : made) result.files.push_back(done->finalPath());
  return result;
}

}  // namespace q58::exporter

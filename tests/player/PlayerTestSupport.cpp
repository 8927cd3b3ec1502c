/*
 * Stands in for what surrounds the player, so a test can run playback without a window, real waits
 * or a card and then check what happened. Readings hand frames to the sink, which labels them with
 * their number in the recording, passes them to the decoder behind it if there is one, and logs
 * them. Kept and pipelined pictures carry no frame bytes, so the sink remembers their serials and
 * tickets to label them when they are shown. The bridge, clock and card fakes guard their logs
 * with a mutex; the sink has none. The rest generates recordings, above all one whose frames run
 * across data unit edges, and decodes and compares pictures.
 */
#include "PlayerTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

namespace q58::player::test {

void RecordingBridge::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

void RecordingBridge::setMainImage(platform::Image image) {
  std::lock_guard lock(mutex_);
  events_.push_back("setMainImage");
  main_.push_back(std::move(image));
}

void RecordingBridge::setSubImage(platform::Image image) {
  std::lock_guard lock(mutex_);
  events_.push_back("setSubImage");
  sub_.push_back(std::move(image));
}

// The work is queued here and runs on the thread that later calls runPosted(), not on the
// poster's.
void RecordingBridge::performOnMainThread(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  events_.push_back("performOnMainThread");
  posted_.push_back(std::move(work));
}

// Returns a copy made under the lock, so a test can walk through it while other threads go on
// recording.
std::vector<std::string> RecordingBridge::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<platform::Image> RecordingBridge::mainImages() const {
  std::lock_guard lock(mutex_);
  return main_;
}

// Posted work stays queued: clearing the log does not cancel what runPosted() has still to run.
void RecordingBridge::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  main_.clear();
  sub_.clear();
}

std::vector<platform::Image> RecordingBridge::subImages() const {
  std::lock_guard lock(mutex_);
  return sub_;
}

// Runs the work in the order posted and returns how many pieces ran. Work posted by a running
// piece joins the queue and runs in the same call, so two pieces of which one posts a third give
// 3. Work that keeps posting itself would keep this from returning.
std::size_t RecordingBridge::runPosted() {
  std::size_t count = 0;
  for (;;) {
    std::function<void()> work;
    {
      // The lock covers just the removal from the queue. The work calls back into this bridge, for
      // example setMainImage(), and would deadlock on the mutex if it were still held.
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return count;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work();
    ++count;
  }
}

PlaybackClock::TimePoint FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::sleepFor(Duration duration) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ += duration;
  }
  // Called without the lock, so the callback may use now() or sleeps() and finds this sleep
  // already counted in both.
  if (onSleep) onSleep(duration);
  // A short real sleep, whatever the duration asked for, lets other threads run.
  std::this_thread::sleep_for(std::chrono::microseconds(50));
}

std::vector<PlaybackClock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

namespace {
// Gives the key by which frames are matched: padding zeros after a frame do not change which frame
// it is. Bytes 5, 0, 7, 0, 0 become 5, 0, 7; data of nothing but zeros becomes an empty key.
std::vector<std::uint8_t> withoutTrailingZeros(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && data[size - 1] == 0) --size;
  return {data, data + size};
}
}  // namespace

// Call it before the reading, since frames are labelled as they arrive. Where two frames of a
// stream have the same bytes, the later index replaces the earlier one. Main and sub have separate
// tables, so equal bytes in both streams do not mix.
void RecordingSink::identify(const fixtures::SdRecording& recording) {
  for (int s = 0; s < 2; ++s) {
    const auto& units = s == 0 ? recording.main.frames : recording.sub.frames;
    for (std::size_t i = 0; i < units.size(); ++i) {
      known_[s][withoutTrailingZeros(units[i].bytes.data(), units[i].bytes.size())] = static_cast<int>(i);
    }
  }
}

void RecordingSink::setMainAvCodecContextWidth(int width, int andHeight) {
  sizes.emplace_back(StreamId::Main, PictureSize{width, andHeight});
  if (next_ != nullptr) next_->setMainAvCodecContextWidth(width, andHeight);
}

void RecordingSink::setSubAvCodecContextWidth(int width, int andHeight) {
  sizes.emplace_back(StreamId::Sub, PictureSize{width, andHeight});
  if (next_ != nullptr) next_->setSubAvCodecContextWidth(width, andHeight);
}

void RecordingSink::makeH264MainFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) {
  hand(StreamId::Main, frame, withLength, andShow);
}

void RecordingSink::makeH264SubFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) {
  hand(StreamId::Sub, frame, withLength, andShow);
}

// Builds the entry but does not log it, so that callers choose between frames and primed. The
// bytes are copied because the entry outlives the caller's buffer, and the time is the moment of
// handing over, before any decoding.
HandedFrame RecordingSink::record(StreamId stream, const std::uint8_t* frame, std::int32_t length, bool show) {
  HandedFrame handed;
  handed.stream = stream;
  handed.bytes.assign(frame, frame + length);
  handed.show = show;
  const auto& known = known_[stream == StreamId::Main ? 0 : 1];
  const auto it = known.find(withoutTrailingZeros(frame, static_cast<std::size_t>(length)));
  handed.frame = it == known.end() ? -1 : it->second;
  if (clock_ != nullptr) handed.at = clock_->now();
  return handed;
}

// Logs first and calls onFrame last, so the callback finds the frame already in frames. It may
// change the playback, for example to pause after a given picture.
void RecordingSink::add(HandedFrame handed) {
  frames.push_back(std::move(handed));
  if (onFrame) onFrame(frames.back());
}

// The entry is made before the frame is passed on and logged after it, so onFrame runs when the
// next sink has already been given the frame.
void RecordingSink::hand(StreamId stream, const std::uint8_t* frame, std::int32_t length, bool show) {
  HandedFrame handed = record(stream, frame, length, show);
  if (next_ != nullptr) {
    if (stream == StreamId::Main) {
      next_->makeH264MainFrames(frame, length, show);
    } else {
      next_->makeH264SubFrames(frame, length, show);
    }
  }
  add(std::move(handed));
}

std::optional<KeptPicture> RecordingSink::makeH264FramesKeeping(StreamId stream, const std::uint8_t* frame,
                                                                std::int32_t withLength, bool andShow) {
  HandedFrame handed = record(stream, frame, withLength, andShow);
  std::optional<KeptPicture> kept;
  if (next_ != nullptr) kept = next_->makeH264FramesKeeping(stream, frame, withLength, andShow);
  // Ties the picture's serial to the frame number, which showKeptPicture() needs later when it
  // gets a picture without the frame's bytes.
  if (kept) keptFrames_[kept->serial] = handed.frame;
  add(std::move(handed));
  return kept;
}

// Needs a sink behind it, as next_ is used unchecked; decodesPipelined() is false without one, so
// ask that first. The pictures that come out may belong to earlier tickets, so they are matched by
// ticket and not to the frame just handed in.
void RecordingSink::decodeMainPipelined(const std::uint8_t* frame, std::int32_t withLength, std::uint64_t ticket,
                                        std::vector<PipelinedPicture>& out) {
  HandedFrame handed = record(StreamId::Main, frame, withLength, false);
  // The caller may pass a list that already holds pictures; those from this index on are the ones
  // added by this call.
  const std::size_t from = out.size();
  next_->decodeMainPipelined(frame, withLength, ticket, out);
  // Ticket 0 marks a frame decoded only to prepare the decoder: it goes to primed, gets no ticket
  // entry and does not trigger onFrame.
  if (ticket == 0) {
    primed.push_back(std::move(handed));
  } else {
    // Stored before notePipelined() runs, because this very call may already have returned the
    // picture of this ticket.
    ticketFrames_[ticket] = handed.frame;
    add(std::move(handed));
  }
  notePipelined(out, from);
}

void RecordingSink::drainMainPipeline(std::vector<PipelinedPicture>& out) {
  const std::size_t from = out.size();
  next_->drainMainPipeline(out);
  notePipelined(out, from);
}

// Carries the frame number from ticket to serial. If ticket 7 was frame 12 and its picture has
// serial 40, keptFrames_[40] becomes 12, and showing that picture is logged as frame 12. Pictures
// with an unknown ticket are left out and would be logged as -1.
void RecordingSink::notePipelined(std::vector<PipelinedPicture>& out, std::size_t from) {
  for (std::size_t i = from; i < out.size(); ++i) {
    const auto it = ticketFrames_.find(out[i].ticket);
    if (it != ticketFrames_.end()) keptFrames_[out[i].picture.serial] = it->second;
  }
}

void RecordingSink::primeH264Frame(StreamId stream, const std::uint8_t* frame, std::int32_t withLength) {
  primed.push_back(record(stream, frame, withLength, false));
  if (next_ != nullptr) next_->primeH264Frame(stream, frame, withLength);
}

void RecordingSink::showKeptPicture(StreamId stream, const KeptPicture& picture) {
  HandedFrame handed;
  handed.stream = stream;
  handed.show = true;
  handed.kept = true;
  const auto it = keptFrames_.find(picture.serial);
  handed.frame = it == keptFrames_.end() ? -1 : it->second;
  if (clock_ != nullptr) handed.at = clock_->now();
  if (next_ != nullptr) next_->showKeptPicture(stream, picture);
  add(std::move(handed));
}

// Nothing is logged when andShow is false or when the stream has had no decoded frame yet. The
// entry has no bytes, and onFrame runs after the flush was passed on.
void RecordingSink::flushFrames(StreamId stream, bool andShow) {
  if (next_ != nullptr) next_->flushFrames(stream, andShow);
  if (!andShow) return;
  const auto last =
      std::find_if(frames.rbegin(), frames.rend(), [&](const HandedFrame& f) { return f.stream == stream && !f.kept; });
  if (last == frames.rend()) return;
  HandedFrame handed;
  handed.stream = stream;
  handed.show = true;
  handed.kept = true;  // shown, not decoded again
  handed.frame = last->frame;
  if (clock_ != nullptr) handed.at = clock_->now();
  add(std::move(handed));
}

// Counts decoding work: frames decoded but not shown are included, while kept pictures and primed
// frames are not.
std::vector<int> RecordingSink::decoded(StreamId stream) const {
  std::vector<int> out;
  for (const HandedFrame& f : frames) {
    if (f.stream == stream && !f.kept) out.push_back(f.frame);
  }
  return out;
}

// Kept pictures count here, unlike in decoded(). If frame 5 is decoded unshown and later shown as
// a kept picture, this gives 5 with shownOnly and 5, 5 without.
std::vector<int> RecordingSink::numbers(StreamId stream, bool shownOnly) const {
  std::vector<int> out;
  for (const HandedFrame& f : frames) {
    if (f.stream == stream && (f.show || !shownOnly)) out.push_back(f.frame);
  }
  return out;
}

namespace {
card::CardAccess::Config fakeCardConfig(std::string chunkPath) {
  card::CardAccess::Config config;
  config.devicePath = "/nonexistent/disk1";
  config.chunkPath = std::move(chunkPath);
  return config;
}
}  // namespace

FakeCardAccess::FakeCardAccess(std::string chunkPath) : card::CardAccess(fakeCardConfig(std::move(chunkPath))) {}

bool FakeCardAccess::authorizeCardAccess() {
  std::lock_guard lock(mutex_);
  ++authorizations_;
  return false;
}

card::ReadOutcome FakeCardAccess::readCardUnitsInto(std::uint32_t firstUnit, std::uint32_t unitCount,
                                                    const std::string& chunkPath) {
  // A refused copy returns before it is recorded, so it does not appear in reads() and leaves the
  // chunk file untouched.
  if (refuses && refuses(firstUnit)) return card::ReadOutcome::NotStarted;
  {
    std::lock_guard lock(mutex_);
    reads_.emplace_back(firstUnit, unitCount);
  }
  // Runs without the lock, so the callback may call reads() and will find this copy there. The
  // chunk file still has its former content at this point.
  if (whileReading) whileReading();
  std::lock_guard lock(mutex_);
  // Truncating drops the previous chunk even if the first unit then turns out to be missing, which
  // leaves an empty file and Failed.
  std::ofstream out(chunkPath, std::ios::binary | std::ios::trunc);
  for (std::uint32_t u = firstUnit; u < firstUnit + unitCount; ++u) {
    const auto it = units.find(u);
    if (it == units.end()) return card::ReadOutcome::Failed;
    // The units before the broken one are written whole. With a limit of 100 the broken one adds
    // its first 100 bytes; a limit beyond its size writes all of it, and the copy still fails.
    if (const auto broken = failAfter.find(u); broken != failAfter.end()) {
      out.write(reinterpret_cast<const char*>(it->second.data()),
                static_cast<std::streamsize>(std::min(broken->second, it->second.size())));
      return card::ReadOutcome::Failed;
    }
    out.write(reinterpret_cast<const char*>(it->second.data()), static_cast<std::streamsize>(it->second.size()));
  }
  return card::ReadOutcome::Succeeded;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FakeCardAccess::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int FakeCardAccess::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

const fixtures::SdRecording& smallRecording(int frameCount, int gop, int firstFrameNumber) {
  fixtures::SdRecordingOptions options = testsupport::smallOptions(frameCount, gop);
  options.firstFrameNumber = firstFrameNumber;
  return testsupport::cachedRecording(options);
}

namespace {

// Encodes both streams, then lays out the pages so that main frames 40 and 75 straddle the two
// unit edges. Audio sets the exact fill at an edge, and foreign pages use up the space elsewhere.
// The checks at the end throw if the layout did not come out as intended.
SpanningRecording makeSpanningRecording() {
  constexpr int FRAMES = 90;
  constexpr std::int64_t UNIT_PAGES = static_cast<std::int64_t>(fixtures::SD_PAGES_PER_UNIT);
  // The main frames placed across the edges of units 1-2 and 2-3: each well inside a
  // group whose key frame lies in the unit before.
  constexpr int CROSSING[2] = {40, 75};
  fixtures::SdRecordingOptions o = testsupport::smallOptions(FRAMES, 30);
  SpanningRecording out;
  fixtures::SdRecording& recording = out.recording;
  recording.main.frames = fixtures::encodeH264({o.mainWidth, o.mainHeight, o.frameRate, o.gop, o.crf, "ultrafast"},
                                               FRAMES, [&](int i, fixtures::YuvPicture& picture) {
                                                 fixtures::paintTestPicture(picture, i, 0);
                                               });
  recording.sub.frames = fixtures::encodeH264({o.subWidth, o.subHeight, o.frameRate, o.gop, o.crf, "ultrafast"},
                                              FRAMES, [&](int i, fixtures::YuvPicture& picture) {
                                                fixtures::paintTestPicture(picture, i, 1);
                                              });
  fixtures::PageWriter writer(o.firstSerialIndex);
  writer.fields(0).resolutionCode = fixtures::resolutionCodeFor(o.mainWidth, o.mainHeight);
  writer.fields(0).frameRate = static_cast<std::uint8_t>(o.frameRate);
  writer.fields(1).resolutionCode = fixtures::resolutionCodeFor(o.subWidth, o.subHeight);
  // Pads the main stream with audio records until `pages` pages are written, the last
  // leaving `pending` bytes waiting for the next main page. A record of a data area's
  // length writes one page and leaves what waits as it was.
  std::uint32_t seed = 1;
  constexpr std::size_t AREA = fixtures::SD_PAGE_DATA_SIZE;
  const auto padTo = [&](std::int64_t pages, std::size_t pending) {
    while (static_cast<std::int64_t>(writer.pageCount()) < pages - 1) {
      writer.append(0, fixtures::audioRecord(AREA - 4, seed++));
    }
    const std::size_t waiting = writer.pendingSize(0);
    // Fails if the writer is already past the target, or if the last record would be too short for
    // the 4 bytes a record takes besides its audio.
    if (static_cast<std::int64_t>(writer.pageCount()) != pages - 1 || AREA - waiting + pending < 4) {
      throw std::logic_error("the padding cannot end there");
    }
    // Fills the rest of the waiting page and leaves the pending bytes over. With 100 bytes waiting
    // and 300 wanted, the record is AREA + 200 bytes long: AREA - 100 complete the page and 300
    // stay.
    writer.append(0, fixtures::audioRecord(AREA - waiting + pending - 4, seed++));
  };
  // Spreads the frames over the units with pages of no stream between them (as a reader
  // skips them), never near an edge: the pages on both sides of an edge are stream
  // pages, numbered one after the other.
  const auto spreadTo = [&](std::int64_t pages) {
    while (static_cast<std::int64_t>(writer.pageCount()) < pages) writer.appendForeignPage();
  };
  for (int i = 0; i < FRAMES; ++i) {
    // Whole milliseconds, rounded down: at 30 fps frame 1 is at 33 and frame 40 at 1333.
    const auto ms = static_cast<std::uint32_t>(i * 1000 / o.frameRate);
    const auto index = static_cast<std::size_t>(i);
    writer.fields(0).sentence = fixtures::gprmcSentence(o, ms);
    const std::vector<std::uint8_t> time = fixtures::timeRecord(ms);
    const std::vector<std::uint8_t>& frame = recording.main.frames[index].bytes;
    const bool crossing = i == CROSSING[0] || i == CROSSING[1];
    if (crossing) {
      // Its first half in the last page of the unit, its second in the next unit.
      const std::int64_t edge = UNIT_PAGES * (i == CROSSING[0] ? 1 : 2);
      // After this the next main page is the last of the unit, with just enough room for the time
      // record and half the frame. For a frame of 1000 bytes, 500 bytes end that page and the
      // other 500 wait for a main page in the next unit.
      padTo(edge - 1, AREA - time.size() - frame.size() / 2);
    } else if (i > 0) {
      // As a camera's stream: audio between the frames, about a page of it. After a
      // crossing frame it writes out the main page holding its second half.
      writer.append(0, fixtures::audioRecord(AREA - 4, seed++));
    }
    if (crossing || i == CROSSING[0] + 1 || i == CROSSING[1] + 1) {
      // Stream pages only, on both sides of the edge.
    } else if (i < CROSSING[0]) {
      // Frame 0 adds no pages and frame 39 reaches UNIT_PAGES - 4, which leaves a few pages for
      // that frame's own data and the padding before the edge.
      spreadTo((UNIT_PAGES - 4) * i / (CROSSING[0] - 1));
    } else if (i < CROSSING[1]) {
      // Runs from frame 42 at UNIT_PAGES + 2 to frame 74 at 2 * UNIT_PAGES - 4, so the foreign
      // pages keep clear of both edges of the middle unit.
      spreadTo(UNIT_PAGES + 2 + (UNIT_PAGES - 6) * (i - CROSSING[0] - 2) / (CROSSING[1] - CROSSING[0] - 3));
    } else {
      // The last unit is only begun: the target is 24 pages into it at frame 77 and 168 at frame
      // 89.
      spreadTo(UNIT_PAGES * 2 + 12 * (i - CROSSING[1]));
    }
    writer.append(0, time);
    // Marked after the time record, so the placement is that of the frame itself. The tag is the
    // frame's index, by which the placements are sorted in below.
    writer.markNext(0, index);
    writer.append(0, frame);
    writer.append(1, fixtures::timeRecord(ms));
    writer.markNext(1, index);
    writer.append(1, recording.sub.frames[index].bytes);
  }
  // Bytes still waiting in either stream have to be written out before the pages are taken.
  writer.flush(0);
  writer.flush(1);
  for (int s = 0; s < 2; ++s) {
    fixtures::SdStream& stream = s == 0 ? recording.main : recording.sub;
    stream.placements.resize(stream.frames.size());
    for (const fixtures::PageWriter::Placement& p : writer.placements(s)) {
      stream.placements[p.tag] = fixtures::FramePlacement{p.page, p.pageOffset};
    }
  }
  recording.pages = writer.takePages();
  out.units = fixtures::dataUnits(recording);
  if (out.units.size() != 3) throw std::logic_error("the recording should fill three units");
  for (const int crossing : CROSSING) {
    const auto& placement = recording.main.placements[static_cast<std::size_t>(crossing)];
    const auto& after = recording.main.placements[static_cast<std::size_t>(crossing + 1)];
    // Dividing a page number by UNIT_PAGES gives its unit. The crossing frame starts in the last
    // page of one unit, so the next frame's marker must lie in another.
    if (placement.page / UNIT_PAGES == after.page / UNIT_PAGES) throw std::logic_error("no frame crosses the edge");
    out.crossing.push_back(crossing);
  }
  // A crossing frame counts to the unit where it starts, hence the + 1: the ranges are [0, 41),
  // [41, 76) and [76, 90).
  out.unitFrames = {{0, CROSSING[0] + 1}, {CROSSING[0] + 1, CROSSING[1] + 1}, {CROSSING[1] + 1, FRAMES}};
  return out;
}

}  // namespace

const SpanningRecording& spanningRecording() {
  // Built on the first call, and by one thread even if several ask at once. If building throws,
  // the next call tries again.
  static const SpanningRecording made = makeSpanningRecording();
  return made;
}

std::vector<platform::Image> referenceDecode(const std::vector<fixtures::EncodedFrame>& frames) {
  std::vector<platform::Image> out;
  testsupport::decodeH264(frames, [&](const AVFrame& frame) { out.push_back(testsupport::rgbOf(frame)); });
  return out;
}

double pictureDifference(const platform::Image& a, const platform::Image& b) {
  // Far above 255, the largest mean that pictures of equal size can reach, so a wrong size fails
  // any sensible limit.
  if (a.width != b.width || a.height != b.height) return 1e9;
  double sum = 0;
  for (int y = 0; y < a.height; ++y) {
    // Rows are found by bytesPerRow and compared over width * 3 bytes, so padding at the end of a
    // row does not count and the two pictures may differ in it. Two pixels with one byte off by 3
    // give 3 / 6 = 0.5.
    const std::uint8_t* pa = a.rgb.data() + static_cast<std::ptrdiff_t>(y) * a.bytesPerRow;
    const std::uint8_t* pb = b.rgb.data() + static_cast<std::ptrdiff_t>(y) * b.bytesPerRow;
    for (int x = 0; x < a.width * 3; ++x) sum += std::abs(pa[x] - pb[x]);
  }
  return sum / (static_cast<double>(a.width) * a.height * 3);
}

std::string writeRecordingFile(const TempDir& dir, const std::string& name, const fixtures::SdRecording& recording) {
  const std::string path = dir.file(name);
  fixtures::writeSdFile(path, recording);
  return path;
}

// The name is fixed, so a second call with the same directory returns the same path.
std::string writeChunkFile(const TempDir& dir, const fixtures::SdRecording& recording) {
  // Named as a copied-out unit: the kind comes from the content, not the name.
  const std::string path = dir.file("unit-24.sd");
  testsupport::writeChunkFile(path, recording);
  return path;
}

}  // namespace q58::player::test

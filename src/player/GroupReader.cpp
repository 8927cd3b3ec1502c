#include "player/GroupReader.h"

#include <array>

#include "platform/Log.h"

namespace q58::player {

namespace {
using Page = std::array<std::uint8_t, PAGE_SIZE>;
}  // namespace

SearchOutcome GroupReader::searchBack(PageFile& file, StreamId stream, FrameIndex& andFrameData,
                                      const std::optional<FramePosition>& before) {
  const std::int64_t remembered = file.offset();
  andFrameData.PFrame.clear();
  andFrameData.IFrame.reset();
  MarkerWindows windows;  // headerData, headerDataFrame
  Page page;
  // The step back reads the page 32,768 bytes before the offset, that is the page before
  // the one that ends at the offset.
  std::int64_t offset = before ? before->fileOffset + 2 * static_cast<std::int64_t>(PAGE_SIZE) : remembered;
  const std::size_t longest = c_.longestGroup();

  for (;;) {
    // A damaged recording can hold gigabytes without a key frame: a stop or another
    // direction ends the search at the next page.
    if (!c_.stillWanted()) {
      file.seek(remembered);
      return SearchOutcome::Interrupted;
    }
    const std::int64_t start = offset - 2 * static_cast<std::int64_t>(PAGE_SIZE);
    file.seek(start);
    // Reverse play never reads a recording's first page, unless the recording before it
    // goes on from there; a step back or forward play may.
    // The pages of a recording this one goes on from stand below its first page: a group
    // can begin there.
    const bool belowBound =
        c_.reading == Reading::Reverse && !c_.neighbourBefore ? start <= c_.lowerBound : start < c_.lowerBound && start < file.pagesStart();
    if (belowBound || !file.readPage(page.data())) {
      file.seek(remembered);
      return SearchOutcome::NoEarlierIFrame;
    }
    offset = file.offset();
    if (classifyPage(page.data()) != kindOf(stream)) continue;
    const bool limited = before && start == before->fileOffset;
    bool found = false;
    bool tooLong = false;
    scanBackward(page.data(), windows, [&](std::int32_t p, const MarkerWindows& w) {
      if (limited && p >= before->pageOffset) return true;
      switch (w.matchBackward()) {
        case Marker::IFrame:
          andFrameData.IFrame = FramePosition{start, p};
          found = true;
          return false;
        case Marker::PFrame:
          andFrameData.PFrame.push_back(FramePosition{start, p});
          tooLong = andFrameData.PFrame.size() > longest;
          return !tooLong;
        default: return true;
      }
    });
    if (found) {
      file.seek(remembered);
      return SearchOutcome::Found;
    }
    if (tooLong) {
      log::system("no {} key frame within {} frames before offset {}: the group is damaged", streamName(stream),
                  longest, remembered);
      andFrameData.PFrame.clear();
      andFrameData.PFrame.shrink_to_fit();
      file.seek(remembered);
      return SearchOutcome::NoEarlierIFrame;
    }
  }
}

GroupReader::FrameRead GroupReader::readFrameAt(PageFile& file, const FramePosition& at, PageKind wanted,
                                                std::span<std::uint8_t> buffer, std::int32_t& length) {
  file.seek(at.fileOffset);
  MarkerWindows windows;
  std::int64_t held = 0;  // bytes of the frame so far; only the first buffer.size() are kept
  const std::int64_t longest = static_cast<std::int64_t>(buffer.size()) + 4;
  Page page;
  for (;;) {
    if (!c_.stillWanted()) return FrameRead::Interrupted;
    const std::int64_t pageStart = file.offset();
    if (!file.readPage(page.data())) {
      // The last frame of the file ends with it.
      if (held <= 5) return FrameRead::FileEnded;
      if (held > static_cast<std::int64_t>(buffer.size())) return FrameRead::Overlong;
      length = static_cast<std::int32_t>(withoutPageFill(buffer.data(), held));
      return FrameRead::Complete;
    }
    if (classifyPage(page.data()) != wanted) continue;
    const std::uint8_t* data = page.data();
    std::size_t p = pageStart == at.fileOffset ? static_cast<std::size_t>(at.pageOffset) : 0;
    for (; p < PAGE_DATA_SIZE; ++p) {
      windows.pushBack(data[p]);
      const Marker marker = windows.matchForward();
      if (marker == Marker::Pts) {
        // Over the time record and the three zero bytes of the marker after it, which
        // the zero windows stand in for.
        p += PTS_RECORD_SIZE - 1;
        windows.fill(0x00);
        continue;
      }
      // The first five bytes held are the frame's own marker.
      if (marker != Marker::None && held > 5) {
        const std::int64_t frameLength = held - (marker == Marker::Audio ? 3 : 4);
        if (frameLength > static_cast<std::int64_t>(buffer.size())) return FrameRead::Overlong;
        length = static_cast<std::int32_t>(frameLength);
        return FrameRead::Complete;
      }
      if (static_cast<std::uint64_t>(held) < buffer.size()) buffer[static_cast<std::size_t>(held)] = data[p];
      ++held;
    }
    // Whatever marker comes next, the frame cannot fit any more: no need to read on.
    if (held > longest) return FrameRead::Overlong;
  }
}

GroupReader::Fill GroupReader::fillGroup(PageFile& file, StreamId stream, const std::vector<FramePosition>& frames,
                                         bool showLast, bool evenIfTooLarge) {
  const FramePosition key = frames.front();
  std::size_t kept = 0;
  if (const GroupCache::Group* group = c_.cache.group(stream, key)) {
    while (kept < frames.size() && kept < group->frames.size() && group->frames[kept].position == frames[kept]) ++kept;
  }
  if (kept == frames.size()) {
    const GroupCache::Frame* last = c_.cache.find(stream, frames.back());
    if (showLast && last != nullptr && last->picture) {
      c_.frames.showKeptPicture(stream, *last->picture);
      c_.noteShown(stream, frames.back());
    }
    return Fill::Done;
  }
  bool keeping = c_.useCache && (kept > 0 || c_.cache.wouldFit(stream, frames.size()));
  if (!keeping && !evenIfTooLarge) return Fill::TooLarge;

  // Decoding goes on where the decoder stands when it holds the frame before the first
  // one needed; otherwise the key frame is decoded again first.
  // A frame decoded that way after a gap in what is kept is not kept.
  std::size_t from = 0;
  if (keeping && kept > 0 && c_.lastDecoded[stream] == frames[kept - 1]) {
    from = kept;
  } else if (frames.size() > 1 && c_.lastDecoded[stream] == frames[frames.size() - 2]) {
    from = frames.size() - 1;
    if (kept < from) keeping = false;
  }
  const std::int64_t remembered = file.offset();
  const std::span<std::uint8_t> buffer(c_.scratch.data(), frameBufferSize(stream));
  Fill outcome = Fill::Done;
  for (std::size_t i = from; i < frames.size(); ++i) {
    std::int32_t length = 0;
    const FrameRead read = readFrameAt(file, frames[i], kindOf(stream), buffer, length);
    if (read == FrameRead::FileEnded || read == FrameRead::Interrupted) {
      c_.lastDecoded[stream].reset();
      outcome = read == FrameRead::FileEnded ? Fill::FileEnded : Fill::Interrupted;
      break;
    }
    std::optional<KeptPicture> picture;
    if (read == FrameRead::Overlong) {
      log::system("{} frame longer than {} bytes dropped in reverse play", streamName(stream), buffer.size());
    } else {
      const PlaybackClock::TimePoint started = c_.clock.now();
      picture = c_.frames.makeH264FramesKeeping(stream, buffer.data(), length, showLast && i + 1 == frames.size());
      c_.decodeTime[stream] = (c_.decodeTime[stream] * 3 + (c_.clock.now() - started)) / 4;
    }
    c_.lastDecoded[stream] = frames[i];
    if (showLast && i + 1 == frames.size() && read == FrameRead::Complete) c_.noteShown(stream, frames[i]);
    if (keeping && i >= kept) keeping = c_.cache.append(stream, key, GroupCache::Frame{frames[i], std::move(picture)});
  }
  file.seek(remembered);
  return outcome;
}

std::optional<FramePosition> GroupReader::nextFrameAfter(PageFile& file, StreamId stream, const FramePosition& after,
                                                         bool& isKey) {
  const std::int64_t remembered = file.offset();
  file.seek(after.fileOffset);
  MarkerWindows windows;
  std::array<FramePosition, 5> seen{};  // where the bytes in the 5-byte window lie
  std::size_t count = 0;
  std::size_t scanned = 0;
  const std::size_t longest = frameBufferSize(stream) + PAGE_DATA_SIZE;
  Page page;
  std::optional<FramePosition> found;
  while (!found && scanned <= longest && c_.stillWanted()) {
    const std::int64_t pageStart = file.offset();
    if (!file.readPage(page.data())) break;
    if (classifyPage(page.data()) != kindOf(stream)) continue;
    std::size_t p = pageStart == after.fileOffset ? static_cast<std::size_t>(after.pageOffset + 1) : 0;
    for (; p < PAGE_DATA_SIZE; ++p, ++scanned) {
      windows.pushBack(page[p]);
      seen[count++ % seen.size()] = FramePosition{pageStart, static_cast<std::int32_t>(p)};
      const Marker marker = windows.matchForward();
      if (marker == Marker::IFrame || marker == Marker::PFrame) {
        found = seen[count % seen.size()];  // the oldest of the five: the marker's first byte
        isKey = marker == Marker::IFrame;
        break;
      }
    }
  }
  file.seek(remembered);
  return found;
}

}  // namespace q58::player

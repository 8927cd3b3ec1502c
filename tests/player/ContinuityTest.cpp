// Whether one file of pages goes on where another ends, by the pages' serial indexes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "PlayerTestSupport.h"
#include "SdRecording.h"
#include "player/Continuity.h"
#include "player/PageFile.h"

namespace q58::player {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A run of stream pages numbered from firstSerial, main and sub in turn; the main pages
// carry sentences of a drive that started at hour (so two runs of different hours, one
// after the other in a unit, make a unit cut short).
struct PageRun {
  std::uint32_t firstSerial = 0;
  int count = 0;
  int hour = 16;
};

Bytes pagesOf(std::initializer_list<PageRun> runs, int trailingEmptyPages = 0) {
  Bytes out;
  for (const PageRun& run : runs) {
    fixtures::SdRecordingOptions drive;
    drive.hour = run.hour;
    for (int i = 0; i < run.count; ++i) {
      fixtures::PageFields fields;
      fields.serialIndex = run.firstSerial + static_cast<std::uint32_t>(i);
      fields.streamType = static_cast<std::uint8_t>(i % 2);
      if (fields.streamType == 0) fields.sentence = fixtures::gprmcSentence(drive, static_cast<std::uint32_t>(i) * 500);
      const Bytes page = fixtures::buildPage(fields, {});
      out.insert(out.end(), page.begin(), page.end());
    }
  }
  // Pages without a sub-table head, as the fill of a recording's last unit.
  out.resize(out.size() + static_cast<std::size_t>(trailingEmptyPages) * PAGE_SIZE, 0);
  return out;
}

enum class Layout { Chunk, Recording };

std::string writePages(const test::TempDir& dir, const std::string& name, const Bytes& pages, Layout layout) {
  const std::string path = dir.file(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (layout == Layout::Recording) out.seekp(RECORDING_LEAD_IN);  // the lead-in stays a hole
  out.write(reinterpret_cast<const char*>(pages.data()), static_cast<std::streamsize>(pages.size()));
  return path;
}

TEST(Continuity, TheLaterFileContinuesWhenItsFirstPageIsNumberedAfterTheEarliersLast) {
  test::TempDir dir("continuity");
  const struct Case {
    const char* name;
    Bytes earlier;
    Layout earlierLayout;
    Bytes later;
    Layout laterLayout;
    bool continues;
  } cases[] = {
      {"consecutive units", pagesOf({{100, 40}}), Layout::Chunk, pagesOf({{140, 40}}), Layout::Chunk, true},
      {"a gap of one page", pagesOf({{100, 40}}), Layout::Chunk, pagesOf({{141, 40}}), Layout::Chunk, false},
      {"the same numbers again", pagesOf({{100, 40}}), Layout::Chunk, pagesOf({{100, 40}}), Layout::Chunk, false},
      {"the later one before", pagesOf({{140, 40}}), Layout::Chunk, pagesOf({{100, 40}}), Layout::Chunk, false},
      {"the earlier one ends in pages that are no stream pages", pagesOf({{100, 40}}, 30), Layout::Chunk,
       pagesOf({{140, 40}}), Layout::Chunk, true},
      {"the later one opens with pages that are no stream pages", pagesOf({{100, 40}}), Layout::Chunk,
       [] {
         Bytes later(3 * PAGE_SIZE, 0);
         const Bytes pages = pagesOf({{140, 40}});
         later.insert(later.end(), pages.begin(), pages.end());
         return later;
       }(),
       Layout::Chunk, true},
      {"the count wraps", pagesOf({{0xffffffe0u, 32}}), Layout::Chunk, pagesOf({{0, 40}}), Layout::Chunk, true},
      // A unit cut short: the newer drive's pages end at page 20, an older one's follow.
      {"goes on from the earlier one's cut", pagesOf({{100, 20, 16}, {500, 20, 9}}), Layout::Chunk,
       pagesOf({{120, 40}}), Layout::Chunk, true},
      {"goes on from the older pages behind the cut", pagesOf({{100, 20, 16}, {500, 20, 9}}), Layout::Chunk,
       pagesOf({{520, 40}}), Layout::Chunk, false},
      // Kinds come from the content: a recording file's pages follow its lead-in.
      {"a recording file, then a chunk file", pagesOf({{100, 40}}), Layout::Recording, pagesOf({{140, 40}}),
       Layout::Chunk, true},
      {"a chunk file, then a recording file", pagesOf({{100, 40}}), Layout::Chunk, pagesOf({{140, 40}}),
       Layout::Recording, true},
      {"an empty earlier file", {}, Layout::Chunk, pagesOf({{140, 40}}), Layout::Chunk, false},
      {"an empty later file", pagesOf({{100, 40}}), Layout::Chunk, {}, Layout::Chunk, false},
      {"no stream pages at all", pagesOf({}, 40), Layout::Chunk, pagesOf({}, 40), Layout::Chunk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string earlier = writePages(dir, "earlier.bin", c.earlier, c.earlierLayout);
    const std::string later = writePages(dir, "later.bin", c.later, c.laterLayout);
    EXPECT_EQ(continuesInto(earlier, later), c.continues);
  }
}

TEST(Continuity, TheUnitsOfOneRecordingContinueEachIntoTheNextOnly) {
  test::TempDir dir("continuity");
  const Bytes pages = pagesOf({{7, 2500}});
  const auto units = [&] {
    fixtures::SdRecording recording;
    recording.pages = pages;
    return fixtures::dataUnits(recording);
  }();
  ASSERT_EQ(units.size(), 3u);
  std::vector<std::string> paths;
  for (std::size_t u = 0; u < units.size(); ++u) {
    paths.push_back(writePages(dir, "unit" + std::to_string(u), units[u], Layout::Chunk));
  }
  for (std::size_t a = 0; a < paths.size(); ++a) {
    for (std::size_t b = 0; b < paths.size(); ++b) {
      SCOPED_TRACE(std::to_string(a) + " into " + std::to_string(b));
      EXPECT_EQ(continuesInto(paths[a], paths[b]), b == a + 1);
    }
  }
}

// The pages the member after needs of this one: from where the last key frame of each
// stream begins (its marker's first byte, also when the marker is split between pages).
TEST(Continuity, TheLastGroupsPagesBeginWhereTheLastKeyFramesBegin) {
  test::TempDir dir("continuity");
  const Bytes I{0x00, 0x00, 0x00, 0x01, 0x67, 0x42};
  const Bytes P{0x00, 0x00, 0x00, 0x01, 0x41, 0x9a};
  struct Page {
    std::uint8_t stream;
    Bytes data;
  };
  const auto at = [](const Bytes& marker, std::size_t offset) {
    Bytes data(offset, 0x55);
    data.insert(data.end(), marker.begin(), marker.end());
    return data;
  };
  Bytes splitEnd(PAGE_DATA_SIZE - 3, 0x55);
  splitEnd.insert(splitEnd.end(), {0x00, 0x00, 0x00});
  const struct Case {
    const char* name;
    std::vector<Page> pages;
    std::size_t count;
    std::size_t expectedPages;  // from the end
  } cases[] = {
      {"both key frames in the first pages", {{0, at(I, 10)}, {1, at(I, 10)}, {0, at(P, 10)}, {1, at(P, 10)}, {0, at(P, 10)}},
       64, 5},
      {"the sub key frame before the main one", {{1, at(I, 10)}, {0, at(P, 10)}, {0, at(I, 10)}, {1, at(P, 10)}}, 64, 4},
      {"no sub key frame: from the main one's", {{1, at(P, 10)}, {0, at(I, 10)}, {1, at(P, 10)}, {0, at(P, 10)}}, 64, 3},
      {"no main key frame", {{1, at(I, 10)}, {0, at(P, 10)}, {0, at(P, 10)}}, 64, 0},
      {"the key frame further back than asked for", {{0, at(I, 10)}, {1, at(I, 10)}, {0, at(P, 10)}, {0, at(P, 10)}}, 3, 0},
      {"a key marker split between main pages, a sub page between",
       {{0, splitEnd}, {1, at(I, 10)}, {0, Bytes{0x01, 0x67, 0x42}}, {0, at(P, 10)}}, 64, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pages;
    for (const Page& p : c.pages) {
      fixtures::PageFields fields;
      fields.streamType = p.stream;
      const Bytes page = fixtures::buildPage(fields, p.data);
      pages.insert(pages.end(), page.begin(), page.end());
    }
    const std::string path = writePages(dir, "unit", pages, Layout::Chunk);
    PageFile file;
    ASSERT_TRUE(file.open(path));
    file.seek(PAGE_SIZE);
    const Bytes tail = lastGroupPages(file, 0, file.pagesEnd(), c.count);
    EXPECT_EQ(tail.size(), c.expectedPages * PAGE_SIZE);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), pages.end() - static_cast<std::ptrdiff_t>(tail.size())));
    EXPECT_EQ(file.offset(), static_cast<std::int64_t>(PAGE_SIZE)) << "the offset is kept";
  }
}

// A file's neighbour pages: those of the file before below its first page, those of the
// file after beyond its end, each asked for once, when a reading first goes there.
TEST(PageFileNeighbours, PagesOfTheFilesBeforeAndAfterStandBeyondItsEdges) {
  test::TempDir dir("neighbours");
  const std::string path = writePages(dir, "own", pagesOf({{100, 3}}), Layout::Recording);
  std::map<PageFile::Side, int> asked;
  PageFile file;
  ASSERT_TRUE(file.open(path));
  file.setNeighbourPages(RECORDING_LEAD_IN, [&](PageFile::Side side) {
    ++asked[side];
    return side == PageFile::Side::Before ? pagesOf({{98, 2}}) : pagesOf({{103, 2}});
  });
  std::vector<std::uint8_t> page(PAGE_SIZE);
  const auto serialAt = [&](std::int64_t offset) -> std::optional<std::uint32_t> {
    file.seek(offset);
    if (!file.readPage(page.data())) return std::nullopt;
    EXPECT_EQ(file.offset(), offset + static_cast<std::int64_t>(PAGE_SIZE));
    return serialIndexOf(page.data());
  };
  constexpr auto PAGE = static_cast<std::int64_t>(PAGE_SIZE);
  const std::int64_t end = RECORDING_LEAD_IN + 3 * PAGE;
  EXPECT_EQ(serialAt(RECORDING_LEAD_IN), 100u);
  EXPECT_TRUE(asked.empty()) << "nothing asked while the reading stays inside";
  EXPECT_EQ(file.pagesEnd(), end);
  EXPECT_EQ(serialAt(end), 103u);
  EXPECT_EQ(serialAt(end + PAGE), 104u);
  EXPECT_EQ(serialAt(end + 2 * PAGE), std::nullopt);
  EXPECT_EQ(serialAt(RECORDING_LEAD_IN - PAGE), 99u);
  EXPECT_EQ(serialAt(RECORDING_LEAD_IN - 2 * PAGE), 98u);
  EXPECT_EQ(serialAt(RECORDING_LEAD_IN - 3 * PAGE), std::nullopt);
  EXPECT_EQ(file.pagesStart(), RECORDING_LEAD_IN - 2 * PAGE);
  EXPECT_TRUE(file.continuesAfter());
  EXPECT_EQ(asked[PageFile::Side::Before], 1);
  EXPECT_EQ(asked[PageFile::Side::After], 1);

  // Pages given at once are not asked for; none given: the file ends at its own edges.
  PageFile alone;
  ASSERT_TRUE(alone.open(path));
  alone.setNeighbourPages(RECORDING_LEAD_IN, [&](PageFile::Side side) {
    ++asked[side];
    return std::vector<std::uint8_t>{};
  });
  alone.attach(PageFile::Side::Before, {});
  alone.attach(PageFile::Side::After, {});
  EXPECT_EQ(alone.pagesStart(), RECORDING_LEAD_IN);
  EXPECT_FALSE(alone.continuesAfter());
  alone.seek(end);
  EXPECT_FALSE(alone.readPage(page.data()));
  EXPECT_EQ(asked[PageFile::Side::Before], 1);
  EXPECT_EQ(asked[PageFile::Side::After], 1);
}

TEST(Continuity, NamesThatCannotBeReadContinueNothing) {
  test::TempDir dir("continuity");
  const std::string file = writePages(dir, "unit", pagesOf({{100, 40}}), Layout::Chunk);
  EXPECT_FALSE(continuesInto(dir.file("missing"), file));
  EXPECT_FALSE(continuesInto(file, dir.file("missing")));
  EXPECT_FALSE(continuesInto(dir.path().string(), file));
}

}  // namespace
}  // namespace q58::player

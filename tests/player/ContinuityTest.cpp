// Whether one file of pages goes on where another ends, by the pages' serial indexes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "PlayerTestSupport.h"
#include "SdRecording.h"
#include "player/Continuity.h"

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

TEST(Continuity, NamesThatCannotBeReadContinueNothing) {
  test::TempDir dir("continuity");
  const std::string file = writePages(dir, "unit", pagesOf({{100, 40}}), Layout::Chunk);
  EXPECT_FALSE(continuesInto(dir.file("missing"), file));
  EXPECT_FALSE(continuesInto(file, dir.file("missing")));
  EXPECT_FALSE(continuesInto(dir.path().string(), file));
}

}  // namespace
}  // namespace q58::player

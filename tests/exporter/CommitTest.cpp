// An export's files take their names as one set: all of them, or none and the folder as
// it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "TempDir.h"
#include "exporter/ExportError.h"
#include "exporter/OutputFile.h"

namespace q58::exporter {
namespace {

using testsupport::TempDir;

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct CommitCase {
  const char* name;
  std::vector<std::string> before;  // files in the folder before, each holding "old <name>"
  bool replace;
  std::vector<std::string> stale;                     // named as stale
  std::function<void(const TempDir&)> fault;          // done just before the commit
  bool fails;
  std::vector<std::pair<std::string, std::string>> after;  // every file afterwards, and its text
};

TEST(CommitAll, PlacesEveryFileOrLeavesTheFolderAsItWas) {
  const std::vector<CommitCase> cases = {
      {"new names", {}, false, {}, {}, false, {{"a.mp4", "new a.mp4"}, {"b.gpx", "new b.gpx"}}},
      {"a later name is taken", {"b.gpx"}, false, {}, {}, true, {{"b.gpx", "old b.gpx"}}},
      {"replacing", {"a.mp4", "b.gpx"}, true, {}, {}, false, {{"a.mp4", "new a.mp4"}, {"b.gpx", "new b.gpx"}}},
      {"replacing goes with the stale files of the names not made again",
       {"a.mp4", "a-rear.mp4", "b.gpx"}, true, {"a-rear.mp4"}, {}, false,
       {{"a.mp4", "new a.mp4"}, {"b.gpx", "new b.gpx"}}},
      {"a stale name that is a folder fails before anything moves for good",
       {"a.mp4", "b.gpx"}, true, {"c.kml"},
       [](const TempDir& dir) { std::filesystem::create_directory(dir.path() / "c.kml"); }, true,
       {{"a.mp4", "old a.mp4"}, {"b.gpx", "old b.gpx"}, {"c.kml", "(folder)"}}},
      {"the last new file cannot take its name: the replaced ones come back",
       {"a.mp4", "a-rear.mp4", "b.gpx"}, true, {"a-rear.mp4"},
       [](const TempDir& dir) {
         for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
           if (entry.path().filename().string().starts_with(".b.gpx.")) std::filesystem::remove(entry.path());
         }
       },
       true, {{"a-rear.mp4", "old a-rear.mp4"}, {"a.mp4", "old a.mp4"}, {"b.gpx", "old b.gpx"}}},
  };
  for (const CommitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("commit");
    for (const std::string& name : c.before) write(dir.file(name), "old " + name);
    std::vector<std::unique_ptr<OutputFile>> files;
    for (const char* name : {"a.mp4", "b.gpx"}) {
      files.push_back(std::make_unique<OutputFile>(dir.file(name)));
      write(files.back()->temporaryPath(), std::string("new ") + name);
    }
    std::vector<std::string> stale;
    for (const std::string& name : c.stale) stale.push_back(dir.file(name));
    if (c.fault) c.fault(dir);
    bool failed = false;
    try {
      commitAll({files[0].get(), files[1].get()}, stale, c.replace);
    } catch (const ExportError&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.fails);
    files.clear();  // what was not placed goes
    std::vector<std::pair<std::string, std::string>> after;
    for (const std::string& name : dir.names()) {
      const bool folder = std::filesystem::is_directory(dir.path() / name);
      after.emplace_back(name, folder ? std::string("(folder)") : testsupport::readFile(dir.path() / name));
    }
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
}  // namespace q58::exporter

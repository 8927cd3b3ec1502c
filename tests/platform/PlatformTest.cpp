/*
 * Checks small platform helpers one by one: string lists kept as XML property lists, dates
 * formatted and parsed by pattern, captured log lines, and work posted to a fake desktop. The
 * property list tests use real files in folders from freshFolder, while the others stay in memory.
 * The date tests share one instant, 1398961800 seconds after the epoch, so formatting and parsing
 * are checked against the same value.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/DateFormat.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/fake/FakeDesktop.h"

namespace fs = std::filesystem;
using namespace q58;

namespace {

// The process id keeps runs at the same time apart. Ids are reused, so a folder left by an earlier
// run is removed first; nothing deletes it after the test.
fs::path freshFolder(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("q58-platform-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(PropertyList, WritesAnXmlPlistWithOneStringAndReadsItBack) {
  fs::path dir = freshFolder("plist");
  std::string path = (dir / "Image.plist").string();
  ASSERT_TRUE(platform::writeStringList(path, {"/home/u/Documents/temp/Img 2014.jpg"}));

  std::ifstream in(path);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
  EXPECT_NE(xml.find("<string>/home/u/Documents/temp/Img 2014.jpg</string>"), std::string::npos);
  EXPECT_EQ(platform::readFirstString(path), "/home/u/Documents/temp/Img 2014.jpg");
  // Only the target remains: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(PropertyList, AbsentOrForeignFilesReadAsNone) {
  fs::path dir = freshFolder("plist-bad");
  EXPECT_FALSE(platform::readStringList((dir / "missing.plist").string()));
  std::ofstream((dir / "junk.plist").string()) << "not a plist";
  EXPECT_FALSE(platform::readFirstString((dir / "junk.plist").string()));
  // The parent folders do not exist, and the writer reports failure instead of making them.
  EXPECT_FALSE(platform::writeStringList((dir / "no" / "such" / "x.plist").string(), {"a"}));
}

TEST(DateFormat, FormatsInTheGivenLocaleAndZone) {
  // 2014-05-01 16:30:00 UTC
  platform::DateFormatter medium(platform::DateStyle::Medium, platform::DateStyle::None, "en_US", "UTC");
  EXPECT_EQ(medium.format(1398961800), "May 1, 2014");
  // Berlin is two hours ahead of UTC in May, so 16:30 UTC is 6:30 in the evening there.
  platform::DateFormatter time(platform::DateStyle::None, platform::DateStyle::Short, "en_US", "Europe/Berlin");
  EXPECT_NE(time.format(1398961800).find("6:30"), std::string::npos);
}

TEST(DateFormat, ParsesOnlyValidDateTimesInTheExactPattern) {
  EXPECT_EQ(platform::parseDate("2014-05-01 16:30:00 +0000", "yyyy-MM-dd HH:mm:ss Z"), 1398961800.0);
  // Month 13 must not roll over into January 2015.
  EXPECT_FALSE(platform::parseDate("2014-13-01 16:30:00 +0000", "yyyy-MM-dd HH:mm:ss Z"));
  EXPECT_FALSE(platform::parseDate("2014-05-01 16:30:00 +0000x", "yyyy-MM-dd HH:mm:ss Z"));
}

TEST(Log, CaptureKeepsPlainLinesAndDescribePrintsLists) {
  log::Capture capture;
  log::system("Delete File.");
  log::system("Conf file at {}\n", "/tmp/x");
  EXPECT_EQ(capture.count("Delete File."), 1u);
  EXPECT_TRUE(capture.contains("Conf file at /tmp/x"));
  EXPECT_EQ(log::describe({"a", "b"}), "(\n    a,\n    b\n)");
  EXPECT_EQ(log::describe({}), "(\n)");
}

TEST(FakeDesktop, PostedWorkRunsOnlyWhenDrained) {
  platform::FakeDesktop desktop;
  int ran = 0;
  // The second piece is posted while the first one runs, so a count of 2 shows that draining goes
  // on until nothing is left.
  desktop.post([&] { ++ran; desktop.post([&] { ++ran; }); });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(desktop.runPosted(), 2u);
  EXPECT_EQ(ran, 2);
}

}  // namespace

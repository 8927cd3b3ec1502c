// The run's key and its file: random, private to the user, gone at the end.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/RunKey.h"

namespace q58::testing {
namespace {

// lstat describes the entry itself, not the target of a link. The struct starts zeroed, so a
// failed call normally yields mode 0, which matches neither 0600 nor 0700.
mode_t modeOf(const fs::path& path) {
  struct stat info{};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

struct RunKeyFixture : ::testing::Test {
  // The test name and process id keep runs side by side apart, and anything left under the same
  // name is removed first.
  fs::path runtime = [] {
    fs::path dir = fs::temp_directory_path() /
                   ("q58-runkey-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                    "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }();
  ~RunKeyFixture() override { fs::remove_all(runtime); }
};

TEST(RunKey, Is256RandomBitsInHexadecimal) {
  std::string first = app::makeRunKey(), second = app::makeRunKey();
  // 64 hexadecimal digits of 4 bits each make the 256 bits.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
  EXPECT_NE(first, second);
}

TEST_F(RunKeyFixture, FileHoldsTheKeyForTheUserAloneAndGoesAtTheEnd) {
  fs::path file = runtime / "q58player" / "key";
  {
    // A folder left by an earlier run with looser rights, and a stale key.
    fs::create_directories(runtime / "q58player");
    // This makes the folder 0744 and the file below 0777; both must be tightened, to 0700 and
    // 0600, not just left as found.
    fs::permissions(runtime / "q58player", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    writeFile(file, "old\n");
    fs::permissions(file, fs::perms::all);

    app::RunKeyFile keyFile(runtime.string(), "00ff");
    ASSERT_TRUE(keyFile.path());
    EXPECT_EQ(*keyFile.path(), file.string());
    EXPECT_EQ(readFile(file), "00ff\n");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(runtime / "q58player"), 0700u);
  }
  // keyFile went out of scope with the block above, and its destruction removes the file.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(RunKeyFixture, NothingIsWrittenThroughALinkedFolderOrWithoutAFolder) {
  fs::create_directories(runtime / "elsewhere");
  // The link leads to a real, writable folder, so a write that followed it would succeed and show
  // up in "elsewhere".
  fs::create_directory_symlink(runtime / "elsewhere", runtime / "q58player");
  {
    app::RunKeyFile keyFile(runtime.string(), "00ff");
    EXPECT_FALSE(keyFile.path());
  }
  EXPECT_TRUE(fs::is_empty(runtime / "elsewhere"));
  app::RunKeyFile none((runtime / "missing").string(), "00ff");
  EXPECT_FALSE(none.path());
}

}  // namespace
}  // namespace q58::testing

// An export's files take their names as one set: all of them, or none and the folder as
// it was.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// Runs work in a child process whose renameat2 fails with EINVAL, as it does on NFS,
// sshfs and other FUSE folders; the child's exit status is work's.
int withoutNoReplaceRenames(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(90);
    }
    ::_exit(work());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Where no-replace renames are not supported, files still take their names, and a name
// that is taken is still never replaced.
TEST(CommitAll, FallsBackWhereNoReplaceRenamesAreRefused) {
  TempDir dir("commit");
  const int status = withoutNoReplaceRenames([&] {
    // 1: a free name not placed; 2: a taken name replaced or not refused.
    {
      OutputFile a(dir.file("a.mp4"));
      write(a.temporaryPath(), "new");
      commitAll({&a}, {}, false);
    }
    if (testsupport::readFile(dir.path() / "a.mp4") != "new") return 1;
    OutputFile again(dir.file("a.mp4"));
    try {
      commitAll({&again}, {}, false);
      return 2;
    } catch (const ExportError& e) {
      if (e.existing() != dir.file("a.mp4")) return 2;
    }
    return testsupport::readFile(dir.path() / "a.mp4") == "new" ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace q58::exporter

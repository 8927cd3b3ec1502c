// Paths that name no file (a FIFO, a folder, a character device, nothing at all) through
// every command that reads a user's file: the snapshot, the export, the backup and the
// route. Each is refused with a clear reason while the command queue keeps answering, and
// quit then ends the server. The server runs in a process of its own (q58-test-server).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "E2e.h"

namespace q58::e2e {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine running sanitized builds; a queue held by a blocked
// open never answers at all.
constexpr auto ANSWER_LIMIT = 30s;

struct Kind {
  const char* name;
  const char* reason;  // in the replies
  void (*make)(const fs::path& path);
};

const Kind KINDS[] = {
    {"FIFO", "is a FIFO or special file", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"folder", "is a folder", [](const fs::path& p) { fs::create_directory(p); }},
    {"character device", "is a FIFO or special file", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    {"missing file", "not found", [](const fs::path&) {}},
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// The value of "state" in a JSON reply.
std::string stateOf(const std::string& json) {
  const auto at = json.find("\"state\":\"");
  if (at == std::string::npos) return {};
  const auto start = at + 9;
  return json.substr(start, json.find('"', start) - start);
}

class RefusedPaths : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    folder_ = freshFolder("q58-refused");
    fs::create_directories(folder_ / "documents");
    fs::create_directories(folder_ / "tmp");
    fs::create_directories(folder_ / "out");
    server_.start(folder_ / "documents", folder_ / "tmp", folder_ / "server.log",
                  {"--open-answer", (folder_ / "out").string(), "--save-answer", (folder_ / "out" / "copy.TS").string()});
  }
  void TearDown() override {
    if (server_.started()) server_.stop(std::string("refused-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The queue is free: a poll answers.
  void expectPollsAnswer() {
    const HttpReply poll = server_.get("/position_sd_player.html");
    EXPECT_EQ(poll.status, 200) << "the command queue no longer answers";
  }

  fs::path folder_;
  TestServer server_;
};

TEST_P(RefusedPaths, EveryReaderRefusesAndQuitEnds) {
  const Kind& kind = GetParam();
  const fs::path bad = folder_ / "bad.sd";

  // The snapshot reads the started recording: a file that plays, then becomes the bad
  // kind under the same name.
  writeFile(bad, std::string(4096, '\0'));
  // The player's commands answer with their page file, which the test's resources lack: 404.
  ASSERT_NE(server_.get("/start_sd_player.html?filepath=" + urlEncode(bad.string())).status, 0);
  ASSERT_TRUE(waitFor([&] { return server_.get("/video_end.html?filepath=x&updata=false").body == "true"; },
                      ANSWER_LIMIT));
  fs::remove(bad);
  kind.make(bad);

  const HttpReply snapshot = server_.get("/snapshot_sd.html");
  EXPECT_EQ(snapshot.status, 200);
  EXPECT_NE(snapshot.body.find(R"("ok":false)"), std::string::npos) << snapshot.body;
  EXPECT_NE(snapshot.body.find(kind.reason), std::string::npos) << snapshot.body;
  expectPollsAnswer();

  const HttpReply route = server_.get("/route.html?path=" + urlEncode(bad.string()));
  EXPECT_EQ(route.status, 404) << route.body;
  expectPollsAnswer();

  ASSERT_EQ(server_.get("/export_sd.html?filepath=" + urlEncode(bad.string())).status, 200);
  std::string exported;
  EXPECT_TRUE(waitFor(
      [&] {
        exported = server_.get("/export_progress.html").body;
        return stateOf(exported) == "failed";
      },
      ANSWER_LIMIT))
      << exported;
  EXPECT_NE(exported.find(kind.reason), std::string::npos) << exported;

  ASSERT_NE(server_.get("/copyTSFile.html?log=xx:" + bad.string()).status, 0);
  ASSERT_NE(server_.get("/copyfile.html").status, 0);
  std::string backup;
  EXPECT_TRUE(waitFor(
      [&] {
        backup = server_.get("/backup_progress.html").body;
        return stateOf(backup) == "failed";
      },
      ANSWER_LIMIT))
      << backup;
  EXPECT_FALSE(fs::exists(folder_ / "out" / "copy.TS"));
  expectPollsAnswer();

  // Quit ends the server by itself, its input still open.
  EXPECT_EQ(server_.get("/quit.html").status, 200);
  EXPECT_EQ(server_.waitForExit(ANSWER_LIMIT), std::optional<int>(0)) << "the server still runs after quit";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedPaths, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<Kind>& test) {
                           std::string name;
                           for (const char* c = test.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
}  // namespace q58::e2e

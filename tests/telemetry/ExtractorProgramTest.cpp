/*
 * Runs the program at Q58_EXTRACTOR on transport streams generated once for the whole suite and
 * checks its replies against the records put into them. The program sends its first reply unasked;
 * after that "N", "F<seconds>" or "B<seconds>", the last two ended by a line feed, each bring one
 * reply. A test therefore calls start(), takes the first answer with reply() and goes on with
 * ask(); skipping that first reply() would shift each later answer by one. The last two tests
 * leave this path: one spawns the program by hand, the other drives it through TelemetryService.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare environ; it is passed on to posix_spawn below.
extern char** environ;

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TsFile.h"
#include "telemetry/ExtractorProcess.h"
#include "telemetry/Telemetry.h"
#include "telemetry/Text.h"

namespace fs = std::filesystem;
using namespace q58;
using namespace std::chrono_literals;

namespace {

// drive.TS has one record a second from time 0, so a record's index is also its time in seconds.
constexpr int RECORDS = 30;

// The reply payload the extractor gives for a record of the fixture.
std::string payloadOf(const fixtures::TsTelemetryRecord& record) {
  // Raw gyro counts are divided by 200, so 80 becomes "0.400000"; the space before each colon is
  // part of the format.
  char head[128];
  std::snprintf(head, sizeof head, "%lld:%f :%f :%f :", static_cast<long long>(record.ticks), record.gyro[0] / 200.0,
                record.gyro[1] / 200.0, record.gyro[2] / 200.0);
  return head + record.sentence;
}

class ExtractorProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("q58-extractor-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fixtures::TsFileOptions options;
    options.seconds = RECORDS;
    // Taken before the options change below, so records_ and record() describe drive.TS only.
    records_ = fixtures::tsTelemetryRecords(options);
    ASSERT_EQ(fixtures::writeTsFile((dir_ / "drive.TS").string(), options), std::nullopt);
    // The options carry over from file to file: late.TS starts its records at 0.5 s behind a
    // non-zero first timestamp, and plain.TS is the same stream without telemetry.
    options.seconds = 5;
    options.firstRecordMs = 500;
    options.startPts = 900000;
    ASSERT_EQ(fixtures::writeTsFile((dir_ / "late.TS").string(), options), std::nullopt);
    options.telemetry = false;
    ASSERT_EQ(fixtures::writeTsFile((dir_ / "plain.TS").string(), options), std::nullopt);
    std::ofstream(dir_ / "text.TS") << "not a transport stream\n";
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void start(const std::string& name) {
    ASSERT_TRUE(extractor_.launch(Q58_EXTRACTOR, (dir_ / name).string()).ok());
  }
  // One reply: the payload of a record or "BLUEOF".
  std::string reply() {
    // One deadline covers both reads. The ten-character head gives the payload's length; a short
    // or absent part comes back as a marker text, so a comparison fails with a readable message
    // instead of hanging.
    auto deadline = telemetry::ExtractorProcess::Clock::now() + 10s;
    std::optional<std::string> head = extractor_.receive(10, deadline);
    if (!head || head->size() != 10) return "<no reply>";
    std::optional<std::string> payload = extractor_.receive(static_cast<size_t>(std::stoul(*head)), deadline);
    return payload ? *payload : "<no payload>";
  }
  std::string ask(const std::string& request) {
    if (!extractor_.send(request)) return "<not sent>";
    return reply();
  }
  std::string record(size_t index) const { return payloadOf(records_.at(index)); }

  static inline fs::path dir_;
  static inline std::vector<fixtures::TsTelemetryRecord> records_;
  telemetry::ExtractorProcess extractor_;
};

}  // namespace

TEST_F(ExtractorProgram, AnswersTheFirstRecordUnasked) {
  start("drive.TS");
  // Ticks count from the file's start, not from the stream's first timestamp.
  EXPECT_EQ(reply(),
            "0:0.000000 :0.400000 :-0.200000 :"
            "$GPRMC,163000.00,A,4807.0380,N,01131.0000,E,020.0,084.0,010514,,,A*57");
}

TEST_F(ExtractorProgram, TicksCountFromTheFilesStartNotFromTheFirstRecord) {
  start("late.TS");
  // Ticks run at 90000 a second: the first record at 500 ms gives 45000 and the next, a second
  // later, 135000.
  EXPECT_EQ(reply().substr(0, 6), "45000:");
  EXPECT_EQ(ask("N").substr(0, 7), "135000:");
  EXPECT_EQ(ask("B0.000000\n").substr(0, 6), "45000:");
}

TEST_F(ExtractorProgram, NextWalksTheRecordsToTheEndOfTheStream) {
  start("drive.TS");
  EXPECT_EQ(reply(), record(0));
  for (size_t i = 1; i < RECORDS; ++i) ASSERT_EQ(ask("N"), record(i)) << i;
  EXPECT_EQ(ask("N"), "BLUEOF");
  // Asking again at the end must repeat the end marker, not go silent.
  EXPECT_EQ(ask("N"), "BLUEOF");
  EXPECT_EQ(ask("B2.000000\n"), record(2));  // a seek leaves the end again
  EXPECT_EQ(ask("N"), record(3));
}

TEST_F(ExtractorProgram, SeeksLandOnTheFirstRecordAtOrAfterTheTime) {
  start("drive.TS");
  ASSERT_EQ(reply(), record(0));
  struct Step {
    const char* request;
    int expected;  // record index, -1 for the end of the stream
  };
  // The steps share one process, so each also proves that the position left by the one before does
  // no harm. F and B both land on the first record not before the time: 12.25 gives 13, and 0.0001
  // is already past record 0 and gives 1. A negative time gives record 0.
  const Step steps[] = {
      {"F10.000000\n", 10}, {"N", 11},           {"B3.000000\n", 3},   {"F3.500000\n", 4},  {"N", 5},
      {"F25.000000\n", 25}, {"B0.000000\n", 0},  {"F29.000000\n", 29}, {"N", -1},           {"B12.250000\n", 13},
      {"F1000.000000\n", -1}, {"B-5.000000\n", 0}, {"F28.999000\n", 29}, {"B0.000100\n", 1}, {"F5.000000\n", 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request);
    EXPECT_EQ(ask(step.request), step.expected < 0 ? "BLUEOF" : record(static_cast<size_t>(step.expected)));
  }
}

TEST_F(ExtractorProgram, AFileWithoutTelemetryAnswersTheEndOfStreamAtOnce) {
  for (const char* name : {"plain.TS", "text.TS", "missing.TS"}) {
    SCOPED_TRACE(name);
    start(name);
    EXPECT_EQ(reply(), "BLUEOF");
    EXPECT_EQ(ask("N"), "BLUEOF");
    EXPECT_EQ(ask("F3.000000\n"), "BLUEOF");
    extractor_.end();
  }
}

TEST_F(ExtractorProgram, EndsWhenItsInputCloses) {
  // Started by hand: ExtractorProcess would also signal it.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The child must not keep its own copy of the write end, or its input would never reach the end.
  posix_spawn_file_actions_addclose(&actions, input[1]);
  std::string file = (dir_ / "drive.TS").string();
  std::vector<std::string> arguments{Q58_EXTRACTOR, "-i", file, "-f", "null", "-"};
  std::vector<char*> argv;
  // argv points into the strings of arguments, which must stay unchanged until the spawn.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, Q58_EXTRACTOR, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ASSERT_EQ(::write(input[1], "NNF5.0\n", 7), 7);
  ::close(input[1]);

  int status = 0;
  pid_t done = 0;
  // Polls for about ten seconds, so that a program that does not end fails the test instead of
  // blocking it.
  for (int i = 0; i < 1000 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(10ms);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "still running with its input closed";
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ExtractorProgram, TheServiceFollowsThePagePositionThroughARealFile) {
  telemetry::TelemetryService service(Q58_EXTRACTOR, "en_US", "UTC");
  std::optional<std::string> xml = service.openFile((dir_ / "drive.TS").string());
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<dts>0.000100</dts><gyroX>0.000000</gyroX><gyroY>0.400000</gyroY><gyroZ>-0.200000</gyroZ>"
                      "<speed>37</speed><pos>48° 07′ 03.80″ N&lt;br/&gt;011° 31′ 00.00″ E</pos>"
                      "<longitude>48.117298</longitude><latitude>11.516666</latitude>"),
            std::string::npos)
      << *xml;
  // Each position builds on the record reached before: 0.9 is still covered by record 1, 1.2 asks
  // for the next, 20 and 5 seek forward and back. Past the end, 31 finds no record and the time
  // stays 29.
  const std::pair<const char*, float> walk[] = {
      {"0.5", 1}, {"0.9", 1}, {"1.2", 2}, {"2.1", 3}, {"20", 20}, {"20.5", 21}, {"5", 5}, {"28.5", 29}, {"31", 29}};
  for (auto [position, seconds] : walk) {
    SCOPED_TRACE(position);
    service.GetGPSdata(position);
    EXPECT_EQ(service.state().currentTimestamp, seconds);
  }
  EXPECT_NE(service.GetGPSdata("4").find("<dts>4.000000</dts>"), std::string::npos);
}

// The q58-export program: its usage, exit codes and messages, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "ExporterTestSupport.h"
#include "TsFile.h"

namespace q58::exporter::test {
namespace {

// An exit code of -1 means that there is none to report: the pipe could not be opened, or the
// command did not end by exiting. No row expects -1, so such a run fails its check.
struct ProgramRun {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so each
// one closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the program through the shell that popen starts. The arguments are pasted in as they are,
// so callers must quote paths themselves, and a row can write '' to pass an empty argument.
// Standard input is /dev/null, so a read from it meets the end at once instead of waiting on the
// terminal.
ProgramRun run(const std::string& arguments) {
  ProgramRun result;
  const std::string command = quoted(Q58_EXPORT_PROGRAM) + " " + arguments + " 2>&1 </dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  // Reads until the program closes its output before pclose waits for it; a program with more to
  // say than the pipe holds would otherwise block or be cut off.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // WEXITSTATUS has a meaning only when WIFEXITED holds.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

fixtures::SdRecordingOptions tinyOptions() { return smallOptions(20, 10); }

// The name also becomes the test's name in GoogleTest, so it must be unique and use only letters,
// digits and underscores.
struct ProgramCase {
  const char* name;
  const char* arguments;  // {in} and {out} stand for the recording's folder and the output folder
  int exitCode;
  const char* output;  // part of what it prints
  // Compared as a sequence, so the names stand in sorted order. An empty list demands that the run
  // left nothing behind, which every failing row does.
  std::vector<std::string> files;  // what the output folder holds afterwards
};

// GoogleTest finds this by argument type and prints the row's name instead of its raw bytes.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class ExportProgram : public testing::TestWithParam<ProgramCase> {};

// Every row gets the same freshly made inputs, good and bad, and differs only in its arguments.
// Recordings and output have separate folders, so the final listing shows just what the program
// left.
TEST_P(ExportProgram, ExitsAndSpeaksAsAUserExpects) {
  const ProgramCase& c = GetParam();
  TempDir in("in"), out("out");
  fixtures::writeSdFile(in.file("drive.sd"), recordingFor(tinyOptions()));
  // Two seconds leave room for the row that clips this file from 0.5 to 1.5 and takes a still at
  // 1.5.
  ASSERT_EQ(fixtures::writeTsFile(in.file("drive.TS"), fixtures::TsFileOptions{.seconds = 2}), std::nullopt);
  // Names that are no recording: a FIFO (which a blocking open would wait on for good),
  // a folder, and a link to a device that never ends.
  ASSERT_EQ(::mkfifo(in.file("fifo.sd").c_str(), 0600), 0);
  // The same trap under the other extension, because rows try both kinds of recording and expect
  // the same refusal.
  ASSERT_EQ(::mkfifo(in.file("fifo.TS").c_str(), 0600), 0);
  std::filesystem::create_directory(in.file("folder.sd"));
  // The link's own name looks like a recording, so the program has to judge what it leads to;
  // reading /dev/zero to its end would never finish.
  std::filesystem::create_symlink("/dev/zero", in.file("zero.sd"));
  std::string arguments = c.arguments;
  // The folder goes in already quoted, and the shell joins it to what follows: {in}/drive.sd
  // becomes '/some/folder'/drive.sd, a single word even if the folder has spaces.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", quoted(in.path().string())},
                                   std::pair<std::string, std::string>{"{out}", quoted(out.path().string())}}) {
    // Each pass searches from the start again, so the loop ends only because a folder's path does
    // not contain its own placeholder.
    for (std::size_t at; (at = arguments.find(key)) != std::string::npos;) arguments.replace(at, key.size(), value);
  }
  const ProgramRun r = run(arguments);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
  EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
  // Checked after failures too, so a refused or failed run must not leave a partial or temporary
  // file.
  EXPECT_EQ(out.names(), c.files);
}

// Exit code 2 means the command line was not understood, 1 that the work failed. So nan, inf and
// -1 give 2, while 1e20 is a readable time that lies past the pictures and gives 1; as an end,
// 1e308 just means the recording's end. File names carry whole seconds: with a start at 16:30:00,
// a clip from 0.5 is named 163000 and a still at 1.5 is named 163001. A newline in an expected
// text pins the file name to the end of its line.
INSTANTIATE_TEST_SUITE_P(
    Runs, ExportProgram,
    testing::Values(
        ProgramCase{"help_says_a_clip_may_start_early", "--help", 0, "up to one group of pictures", {}},
        ProgramCase{"no_arguments", "", 2, "usage: q58-export", {}},
        ProgramCase{"unknown_option", "--fast {in}/drive.sd {out}", 2, "unknown option --fast", {}},
        ProgramCase{"zone_with_a_tail", "--video --zone +5x {in}/drive.sd {out}", 2, "--zone needs", {}},
        ProgramCase{"zone_past_any_int", "--video --zone +2147483647 {in}/drive.sd {out}", 2, "--zone needs", {}},
        ProgramCase{"empty_crf", "--video --crf '' {in}/drive.sd {out}", 2, "--crf needs", {}},
        ProgramCase{"empty_preset", "--video --preset '' {in}/drive.sd {out}", 2, "--preset needs", {}},
        ProgramCase{"time_that_is_no_number", "--from soon {in}/drive.sd {out}", 2, "--from needs a time", {}},
        ProgramCase{"missing_recording", "{in}/gone.sd {out}", 1, "gone.sd: not found", {}},
        ProgramCase{"fifo_recording", "--still 1 --gpx {in}/fifo.sd {out}", 1, "fifo.sd: is a FIFO or special file", {}},
        ProgramCase{"fifo_ts_still", "--still 1 {in}/fifo.TS {out}", 1, "fifo.TS: is a FIFO or special file", {}},
        ProgramCase{"folder_recording", "--still 1 {in}/folder.sd {out}", 1, "folder.sd: is a folder", {}},
        ProgramCase{"device_recording", "--kml {in}/zero.sd {out}", 1, "zero.sd: is a FIFO or special file", {}},
        ProgramCase{"time_not_finite", "--from nan {in}/drive.sd {out}", 2, "--from needs a time in seconds", {}},
        ProgramCase{"time_infinite", "--to inf {in}/drive.sd {out}", 2, "--to needs a time in seconds", {}},
        ProgramCase{"time_negative", "--still -1 {in}/drive.sd {out}", 2, "--still needs a time in seconds", {}},
        ProgramCase{"time_past_any_recording",
                    "--from 1e20 {in}/drive.sd {out}",
                    1,
                    "no pictures in the clip's range",
                    {}},
        ProgramCase{"still_past_any_recording", "--still 1e20 {in}/drive.sd {out}", 1, "no picture at", {}},
        ProgramCase{"end_past_the_recording_is_its_end",
                    "--to 1e308 {in}/drive.sd {out}",
                    0,
                    "20140501-163000-rear.mp4\n",
                    {"20140501-163000-front.mp4", "20140501-163000-rear.mp4"}},
        ProgramCase{"whole_recording",
                    "{in}/drive.sd {out}",
                    0,
                    "20140501-163000-rear.mp4\n",
                    {"20140501-163000-front.mp4", "20140501-163000-rear.mp4"}},
        ProgramCase{"clip_and_still_in_minutes_and_seconds",
                    "--from 0:00.4 --to 0:00.6 --still 0:00.5 {in}/drive.sd {out}",
                    0,
                    "20140501-163000-front.jpg\n",
                    {"20140501-163000-front.jpg", "20140501-163000-front.mp4", "20140501-163000-rear.jpg",
                     "20140501-163000-rear.mp4"}},
        ProgramCase{"ts_video_by_stream_copy",
                    "{in}/drive.TS {out}",
                    0,
                    "20140501-163000.mp4\n",
                    {"20140501-163000.mp4"}},
        ProgramCase{"ts_clip_still_and_route",
                    "--from 0.5 --to 1.5 --still 1.5 --gpx {in}/drive.TS {out}",
                    0,
                    "20140501-163001-front.jpg\n",
                    {"20140501-163000.gpx", "20140501-163000.mp4", "20140501-163001-front.jpg"}}),
    [](const auto& test) { return std::string(test.param.name); });

// Output names come from the recording's time, so running the same command twice meets its own
// files. The first run has to succeed, or the second would have nothing to collide with.
TEST(ExportProgramExisting, RefusesAndForceReplaces) {
  TempDir in("in"), out("out");
  fixtures::writeSdFile(in.file("drive.sd"), recordingFor(tinyOptions()));
  const std::string args = quoted(in.file("drive.sd")) + " " + quoted(out.path().string());
  ASSERT_EQ(run(args).exitCode, 0);
  const ProgramRun again = run(args);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.output.find("already exists (--force replaces it)"), std::string::npos) << again.output;
  // Uses the same arguments, so --force is the only difference between the refused run and this
  // one.
  const ProgramRun forced = run("--force " + args);
  EXPECT_EQ(forced.exitCode, 0) << forced.output;
  // Still exactly two names: the forced run replaced the files and left neither extra copies nor
  // temporary ones.
  EXPECT_EQ(out.names(), (std::vector<std::string>{"20140501-163000-front.mp4", "20140501-163000-rear.mp4"}));
}

}  // namespace
}  // namespace q58::exporter::test

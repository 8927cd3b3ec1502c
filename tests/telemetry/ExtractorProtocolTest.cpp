/*
 * Checks how TelemetryService talks to an extractor, with a scripted fake in its place. open()
 * writes the script, starts the fake through openFile() and returns the first document;
 * GetGPSdata() then triggers the exchanges, and the fake's .in and .args files show what it was
 * sent and how it was started. The script's replies after a WAIT come only once a request has
 * arrived, so a service that fails to ask runs into its timeout. The log capture shows whether an
 * exchange was counted as a crash.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Log.h"
#include "telemetry/Telemetry.h"

namespace fs = std::filesystem;
using namespace q58;
using namespace q58::telemetry;
using namespace std::chrono_literals;

namespace {

// The speed field is in knots: 22.4 * 1.852 = 41.48, shown as 41 in the documents below. The
// course 084.4 gives the sector E.
const std::string SENTENCE = "$GPRMC,163000,A,4807.0380,N,01131.0000,E,022.4,084.4,010514,003.1,W*6A";
// The bare "0" tells cleared gyro values from ones a record delivered, which keep their decimals.
const std::string ZERO_GYRO = "<gyroX>0</gyroX><gyroY>0</gyroY><gyroZ>0</gyroZ>";

// A record payload as the extractor writes it.
std::string record(long long ticks, const std::string& sentence = SENTENCE) {
  // 90000 ticks are one second, so 900000 shows as 10.000000. Each gyro piece ends in a space,
  // which the service cuts off.
  return std::to_string(ticks) + ":1.250000 :-0.500000 :0.035000 :" + sentence;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A process that has ended but was not waited for still has its /proc entry, so true means it was
// reaped as well.
bool processGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

bool isZombie(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself hold spaces or parentheses, so the state letter is
  // looked for after the last closing one.
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

class ExtractorProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q58-protocol-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The service goes first, which ends the fake, before the folder holding the fake's files is
    // removed.
    service_.reset();
    fs::remove_all(dir_);
  }

  // Writes the fake's script and opens it; returns the first document.
  std::optional<std::string> open(const std::vector<std::string>& script, const std::string& name = "rec.TS") {
    script_ = dir_ / name;
    std::ofstream out(script_);
    for (const std::string& line : script) out << line << '\n';
    // The fake reads the script as soon as it starts, so the buffered lines must be in the file
    // before openFile().
    out.close();
    // The service is kept between calls, so a second open() in a test replaces the file of a
    // running service.
    if (!service_) service_ = std::make_unique<TelemetryService>(Q58_FAKE_EXTRACTOR, "en_US", "UTC");
    return service_->openFile(script_.string());
  }
  // The fake records a request before it goes on to the next reply, so after an answered exchange
  // this holds the whole request. Each start of the fake empties the file.
  std::string written() const { return readFile(script_.string() + ".in"); }
  std::vector<std::string> arguments() const {
    std::vector<std::string> lines;
    std::ifstream in(script_.string() + ".args");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The fake writes its arguments before its first reply, so the pid can be read once open() has
  // returned a document. It belongs to the script opened last.
  pid_t fakePid() const { return static_cast<pid_t>(std::stol(arguments().at(0))); }

  fs::path dir_;
  fs::path script_;
  std::unique_ptr<TelemetryService> service_;
  log::Capture log_;
};

}  // namespace

TEST_F(ExtractorProtocol, OpenStartsTheExtractorAndTakesTheFirstRecordWithoutAsking) {
  // The name is full of shell characters and must arrive as one unchanged argument, which shows
  // that no shell takes part in the start.
  std::optional<std::string> xml = open({"P " + record(900000), "WAIT"}, "drive $(x); a&b.TS");
  ASSERT_TRUE(xml);
  EXPECT_EQ(arguments(), (std::vector<std::string>{std::to_string(fakePid()), Q58_FAKE_EXTRACTOR, "-i",
                                                   script_.string(), "-f", "null", "-"}));
  EXPECT_EQ(written(), "");
  EXPECT_TRUE(service_->hasExtractor());
  EXPECT_EQ(service_->state().currentTimestamp, 10.0f);
  EXPECT_NE(xml->find("<dts>10.000000</dts><gyroX>1.250000</gyroX><gyroY>-0.500000</gyroY><gyroZ>0.035000</gyroZ>"
                      "<speed>41</speed>"),
            std::string::npos)
      << *xml;
  EXPECT_NE(xml->find("<date>May 1, 2014</date>"), std::string::npos);
}

TEST_F(ExtractorProtocol, ThePositionChoosesNothingNextOrASeek) {
  struct Case {
    const char* position;
    const char* sent;  // nullptr: no exchange
  };
  // With the current record at 10 s, a position above 9 and up to 10 needs nothing, one above 10
  // and up to 13 asks for the next record, and the rest seek, forward beyond 13 and back from 9
  // down. Text is read as a leading number: " 12.25s" is 12.25, "1e2" is 100 and "junk" is 0.
  const Case cases[] = {
      {"9.5", nullptr},        {"10.0", nullptr},       {"9.0001", nullptr},   {"10.5", "N"},
      {"13.0", "N"},           {"13.5", "F13.500000\n"}, {"9.0", "B9.000000\n"}, {"0", "B0.000000\n"},
      {"junk", "B0.000000\n"}, {"1e2", "F100.000000\n"}, {" 12.25s", "N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    // Opening again for each case puts the current time back to 10 s and empties the record of
    // requests.
    ASSERT_TRUE(open({"P " + record(900000), "WAIT", "P " + record(1800000), "WAIT"}));
    std::string xml = service_->GetGPSdata(c.position);
    if (c.sent) {
      EXPECT_EQ(written(), c.sent);
      EXPECT_NE(xml.find("<dts>20.000000</dts>"), std::string::npos) << xml;
    } else {
      EXPECT_EQ(written(), "");
      EXPECT_EQ(xml, NOCHANGE_DOCUMENT);
    }
  }
}

TEST_F(ExtractorProtocol, ARecordAtTimeZeroStillLetsTheNextExchangeAsk) {
  std::optional<std::string> xml = open({"P " + record(0), "WAIT", "P " + record(90000), "WAIT"});
  ASSERT_TRUE(xml);
  // Time 0 is shown as 0.0001, which keeps it apart from the 0 of a service that has no record
  // yet.
  EXPECT_NE(xml->find("<dts>0.000100</dts>"), std::string::npos);
  xml = service_->GetGPSdata("0.5");
  EXPECT_EQ(written(), "N");
  EXPECT_NE(xml->find("<dts>1.000000</dts>"), std::string::npos);
}

TEST_F(ExtractorProtocol, EndOfStreamChangesNothing) {
  // The second end marker has text after it, so the marker must be recognised by its beginning.
  // Each position sends its own "N", and the document and time of the record at 10 s stay.
  std::optional<std::string> first = open({"P " + record(900000), "WAIT", "P BLUEOF", "WAIT", "P BLUEOF trailing"});
  std::string afterEnd = service_->GetGPSdata("11");
  EXPECT_EQ(afterEnd, *first);
  EXPECT_EQ(service_->GetGPSdata("12"), *first);
  EXPECT_EQ(written(), "NN");
  EXPECT_EQ(service_->state().currentTimestamp, 10.0f);
}

TEST_F(ExtractorProtocol, AFileWithoutRecordsIsAskedAgainRatherThanWaitedFor) {
  // The first reply is the end of stream, so the timestamp stays 0; the next exchange must
  // still ask, or it would wait for a reply that never comes.
  std::optional<std::string> first = open({"P BLUEOF", "WAIT", "P BLUEOF", "WAIT"});
  EXPECT_EQ(first, std::string(NOCHANGE_DOCUMENT));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service_->GetGPSdata("1.0"), NOCHANGE_DOCUMENT);
  // Two seconds is well under the reply timeout, so a service that waited without asking would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(written(), "N");
}

TEST_F(ExtractorProtocol, AZeroLengthMeansTheExtractorCrashed) {
  // Each head fills the ten-character length field with the value zero, once padded with blanks.
  // In the last one the end marker follows, but a zero length must be judged before any payload.
  const char* heads[] = {"R 0000000000", "R          0", "R 0000000000BLUEOF"};
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    log_.clear();
    ASSERT_TRUE(open({"P " + record(900000), "WAIT", head, "WAIT"}));
    std::string xml = service_->GetGPSdata("10.5");
    EXPECT_EQ(log_.count("ffmpeg crashed ?\n"), 1u);
    // The time of the last good record stays while gyro, speed and position are cleared.
    EXPECT_NE(xml.find("<dts>10.000000</dts>" + ZERO_GYRO + "<speed>---</speed>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<longitude>0.000</longitude><latitude>000.00</latitude>"), std::string::npos);
  }
}

TEST_F(ExtractorProtocol, MalformedPayloadsGiveTheNoFixValuesWithZeroGyro) {
  const std::string cases[] = {
      "P abc",                                                     // shorter than six characters
      "P 900000:1 :2",                                             // fewer than four pieces
      "P 900000::2 :3 :" + SENTENCE,                               // empty gyro piece
      "P 900000:1 :2 :3 :no sentence",                             // no $GPRMC,
      "P 900000:1 :2 :3 :$GPRMC,163000,A,4807.038,N,01131.0000,E,1,1,010514",  // short latitude
      "P 900000:1 :2 :3 :$GPRMC,163000,V,4807.0380,N,01131.0000,E,1,1,010514", // no fix
      "P 900000:1 :2 :3 :$GPRMC,163000",                           // no status
      "R -000000005abcde",                                         // negative length
  };
  for (const std::string& reply : cases) {
    SCOPED_TRACE(reply);
    log_.clear();
    ASSERT_TRUE(open({"P " + record(900000), "WAIT", reply, "WAIT", "P " + record(1800000), "WAIT"}));
    std::string xml = service_->GetGPSdata("10.5");
    EXPECT_NE(xml.find(ZERO_GYRO + "<speed>---</speed>"), std::string::npos) << xml;
    // The sector of the first record is kept, although the position is cleared.
    EXPECT_NE(xml.find("<direction_str>E</direction_str>"), std::string::npos);
    EXPECT_FALSE(log_.contains("ffmpeg crashed"));
  }
}

TEST_F(ExtractorProtocol, GyroValuesLoseTheirLastCharacterAndSentencesMayHaveLeadingText) {
  // Each gyro piece loses its last character whatever it is: "7x" becomes 7. The text before
  // $GPRMC is skipped, and 1 knot is 1.852 km/h, shown as 2.
  std::optional<std::string> xml = open({"P 1800000:7x:8y:9z:junk$GPRMC,163000,A,4807.0380,N,01131.0000,E,1,1,010514"});
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<dts>20.000000</dts><gyroX>7</gyroX><gyroY>8</gyroY><gyroZ>9</gyroZ><speed>2</speed>"),
            std::string::npos)
      << *xml;
}

TEST_F(ExtractorProtocol, ADeadExtractorNeitherEndsTheProgramNorBlocksIt) {
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);  // a broken pipe would end the test
  ASSERT_TRUE(open({"P " + record(900000), "EXIT"}));
  pid_t pid = fakePid();
  // The fake stays a zombie because the service has not yet waited for it; the loop allows about
  // five seconds for it to end.
  for (int i = 0; i < 500 && !isZombie(pid); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(isZombie(pid));  // gone, so every request meets a broken pipe

  // The three positions cover "N", a seek forward and a seek back, and each must be logged as one
  // crash.
  for (const char* position : {"10.5", "20", "3"}) {
    SCOPED_TRACE(position);
    log_.clear();
    auto started = std::chrono::steady_clock::now();
    std::string xml = service_->GetGPSdata(position);
    EXPECT_LT(std::chrono::steady_clock::now() - started, TelemetryService::REPLY_TIMEOUT);  // no waiting
    EXPECT_NE(xml.find(ZERO_GYRO + "<speed>---</speed>"), std::string::npos) << xml;
    EXPECT_EQ(log_.count("ffmpeg crashed ?\n"), 1u);
  }
  EXPECT_TRUE(processGone(pid));  // reaped once its output closed
  sigset_t pending;
  sigpending(&pending);
  // A signal that was blocked during the write and left pending would still strike later, once
  // unblocked.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  EXPECT_TRUE(service_->hasExtractor());  // "/next.html" keeps answering with telemetry
}

TEST_F(ExtractorProtocol, AnExtractorThatEndsBeforeReplyingHasCrashed) {
  // Only five of the ten length characters arrive before the output closes; a part of a head
  // counts as a crash, not as a length.
  ASSERT_TRUE(open({"P " + record(900000), "WAIT", "R 00000", "EXIT"}));
  std::string xml = service_->GetGPSdata("10.5");
  EXPECT_EQ(log_.count("ffmpeg crashed ?\n"), 1u);
  EXPECT_NE(xml.find(ZERO_GYRO), std::string::npos);
}

TEST_F(ExtractorProtocol, AHungExtractorCountsAsStoppedAfterFiveSeconds) {
  // Eight of ten length characters keep the service waiting for the rest. HANG ignores SIGTERM, so
  // a polite signal alone cannot end the fake.
  ASSERT_TRUE(open({"P " + record(900000), "WAIT", "R 00000001", "HANG"}));
  pid_t pid = fakePid();
  auto started = std::chrono::steady_clock::now();
  std::string xml = service_->GetGPSdata("10.5");
  auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the full timeout was granted, the upper one that ending and reaping
  // the fake adds little to it.
  EXPECT_GE(waited, TelemetryService::REPLY_TIMEOUT);
  EXPECT_LT(waited, TelemetryService::REPLY_TIMEOUT + 2s);
  EXPECT_EQ(log_.count("ffmpeg crashed ?\n"), 1u);
  EXPECT_NE(xml.find(ZERO_GYRO + "<speed>---</speed>"), std::string::npos) << xml;
  EXPECT_TRUE(processGone(pid));  // ended and reaped

  started = std::chrono::steady_clock::now();
  xml = service_->GetGPSdata("11.5");
  // The stopped extractor is not waited for again: the request fails at once and is logged as a
  // second crash.
  EXPECT_LT(std::chrono::steady_clock::now() - started, TelemetryService::REPLY_TIMEOUT);  // no second wait
  EXPECT_NE(xml.find(ZERO_GYRO), std::string::npos);
  EXPECT_EQ(log_.count("ffmpeg crashed ?\n"), 2u);
  EXPECT_TRUE(service_->hasExtractor());
}

TEST_F(ExtractorProtocol, OpeningAnotherFileEndsAndReapsThePreviousExtractor) {
  ASSERT_TRUE(open({"P " + record(900000), "HANG"}, "first.TS"));
  // Must be read before the second open(), after which fakePid() refers to second.TS.
  pid_t first = fakePid();
  std::optional<std::string> xml = open({"P " + record(90000), "WAIT", "P " + record(180000), "WAIT"}, "second.TS");
  EXPECT_TRUE(processGone(first));
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<dts>1.000000</dts>"), std::string::npos);
  service_->GetGPSdata("1.5");
  EXPECT_EQ(written(), "N");

  pid_t second = fakePid();
  // Destroying the service must also end and reap the extractor that is still waiting for a
  // request.
  service_.reset();
  EXPECT_TRUE(processGone(second));
}

// The extractor gets its two pipes and standard error and nothing else the player holds
// open (the command server's sockets, a file another thread is writing).
TEST_F(ExtractorProtocol, TheExtractorInheritsNoOtherDescriptors) {
  const fs::path held = dir_ / "held-open";
  std::ofstream(held) << "x";
  const int fd = ::open(held.c_str(), O_RDONLY);  // without close-on-exec, like a socket
  ASSERT_GE(fd, 0);
  // open() returns after the first reply, so the fake is already running and its descriptors are
  // its own, not those of a child about to start it.
  ASSERT_TRUE(open({"P " + record(900000), "WAIT"}));
  ::close(fd);
  std::vector<std::string> targets;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/" + std::to_string(fakePid()) + "/fd", error))
    targets.push_back(fs::read_symlink(entry.path(), error).string());
  // Without this an unreadable descriptor folder would give an empty list and the count below
  // would pass for nothing.
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(std::count(targets.begin(), targets.end(), held.string()), 0);
}

TEST_F(ExtractorProtocol, AStartThatFailsIsLoggedAndLeavesNoExtractor) {
  // The folder "missing" does not exist, so the start itself fails: no document, no extractor and
  // a single log line.
  TelemetryService service((dir_ / "missing" / "ffmpeg").string(), "en_US", "UTC");
  EXPECT_FALSE(service.openFile("/tmp/x.TS"));
  EXPECT_FALSE(service.hasExtractor());
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].rfind("Exception while launching ffmpeg : ", 0), 0u) << log_.lines()[0];
  EXPECT_EQ(log_.lines()[0].back(), '\n');
}

TEST_F(ExtractorProtocol, WithoutAnExtractorNothingIsExchanged) {
  TelemetryService service(Q58_FAKE_EXTRACTOR, "en_US", "UTC");
  // No file was opened, so each position gets the no-change document and nothing is logged as a
  // crash.
  EXPECT_EQ(service.GetGPSdata("0.0"), NOCHANGE_DOCUMENT);
  EXPECT_EQ(service.GetGPSdata("5.0"), NOCHANGE_DOCUMENT);
  EXPECT_FALSE(service.hasExtractor());
  EXPECT_TRUE(log_.lines().empty());
}

// A length field above the cap is an extractor gone wrong: it is ended at once instead of
// being read for as long as it keeps writing, and counts as stopped.
TEST_F(ExtractorProtocol, AReplyLongerThanTheCapStopsTheExtractor) {
  const std::string filler(TelemetryService::MAX_REPLY, 'x');
  // The sentence ends at the payload's end, so the filler goes between the gyro and it.
  auto padded = [&](size_t size) {
    std::string payload = record(1800000);
    std::string head = payload.substr(0, payload.find("$GPRMC"));
    // Filler of size minus the record's own length brings the whole payload to exactly size bytes.
    return head + filler.substr(0, size - payload.size()) + payload.substr(head.size());
  };
  struct Case {
    std::string reply;
    bool stops;
  };
  // A payload of exactly MAX_REPLY bytes is still accepted and one byte more is not. 9999999999
  // does not fit in 32 bits either, so a length cut to that width would pass as a smaller one.
  const Case cases[] = {
      {"P " + padded(TelemetryService::MAX_REPLY), false},
      {"P " + padded(TelemetryService::MAX_REPLY + 1), true},
      {"R 9999999999" + filler, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 12));
    log_.clear();
    ASSERT_TRUE(open({"P " + record(900000), "WAIT", c.reply, "WAIT", "P " + record(2700000), "WAIT"}));
    pid_t pid = fakePid();
    auto started = std::chrono::steady_clock::now();
    std::string xml = service_->GetGPSdata("10.5");
    EXPECT_LT(std::chrono::steady_clock::now() - started, TelemetryService::REPLY_TIMEOUT);
    if (c.stops) {
      EXPECT_EQ(log_.count("ffmpeg crashed ?\n"), 1u);
      EXPECT_NE(xml.find(ZERO_GYRO + "<speed>---</speed>"), std::string::npos) << xml.substr(0, 300);
      // The process may take a moment to disappear after the call returns, so its end is polled
      // for.
      for (int i = 0; i < 500 && !processGone(pid); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(processGone(pid));
      // Nothing more is read from it: no later reply is taken for a later request's.
      xml = service_->GetGPSdata("11.5");
      EXPECT_EQ(xml.find("<dts>30.000000</dts>"), std::string::npos);
    } else {
      EXPECT_FALSE(log_.contains("ffmpeg crashed"));
      EXPECT_NE(xml.find("<dts>20.000000</dts><gyroX>1.250000</gyroX>"), std::string::npos) << xml.substr(0, 300);
      EXPECT_NE(xml.find("<speed>41</speed>"), std::string::npos);
    }
  }
}

// A new file without telemetry must not go on showing the last file's position: opening
// it clears the values to the no-fix ones, the sector included.
TEST_F(ExtractorProtocol, OpeningAFileWithoutTelemetryClearsThePreviousFilesValues) {
  ASSERT_TRUE(open({"P " + record(900000), "WAIT"}, "first.TS"));
  ASSERT_EQ(service_->state().currentDirectionStr, "E");
  std::optional<std::string> xml = open({"P BLUEOF", "WAIT"}, "second.TS");
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find(ZERO_GYRO + "<speed>---</speed>"), std::string::npos) << *xml;
  EXPECT_NE(xml->find("<longitude>0.000</longitude><latitude>000.00</latitude>"), std::string::npos);
  EXPECT_NE(xml->find("<direction_str></direction_str>"), std::string::npos);
  // 48 begins the latitude of the first file, so no trace of that position may be left.
  EXPECT_EQ(xml->find("48"), std::string::npos);
}

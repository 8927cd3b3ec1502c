/*
 * Provides test doubles that log the calls they receive, and a fixture that wires them into a
 * connection. A target passed to the fixture's get() goes to the connection, which reaches the
 * doubles through the shared services; a test then reads their call lists, the files in its
 * folders, or the reply. The doubles answer from public fields, which a test sets before it sends
 * the command. The fixture builds its members in declaration order, and later ones use earlier
 * ones, so that order must hold.
 */
#pragma once
#include <cstdio>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pagescripts/Recordings.h"
#include "platform/DateFormat.h"
#include "platform/fake/FakeDesktop.h"
#include "server/MyHTTPConnection.h"

namespace q58::server::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string, so callers cannot tell a missing file
  // from an empty one.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put(const fs::path& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
  // the file closed before a server reads it. Earlier content is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Records every call as a line; answers from scripted values.
// Thread: any (the server's queue calls it while the test thread reads).
class RecordingPlayer : public PlayerOperations {
 public:
  std::optional<std::string> videoEnd;
  std::optional<std::array<std::string, 2>> telemetryPair;
  std::function<void(const std::string&)> onInit;  // runs inside initSDFileVideo

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can compare it while another thread goes
    // on recording.
    return calls_;
  }
  void initSDFileVideo(const std::string& path) override {
    record("init " + path);
    members = {path};
    // Runs after the call is recorded and outside the lock, so the hook may read calls(). A
    // videoEnd set by the hook is overwritten by the next line.
    if (onInit) onInit(path);
    videoEnd = "false";
  }
  void playSDFileVideo() override { record("play"); }
  void pauseSDFileVideo() override { record("pause"); }
  void stopSDFileVideo() override { record("stop"); }
  void forwardSDFileVideo() override { record("forward"); }
  void backwardSDFileVideo() override { record("backward"); }
  void backtrackSDFileVideo() override { record("backtrack"); }
  // std::to_string writes six decimals: a rate of 1.5 is recorded as "rate 1.500000".
  void setRate(double rate) override { record("rate " + std::to_string(rate)); }
  bool paused = true;  // what stepSDFileVideo answers
  bool stepSDFileVideo(player::StepDirection direction) override {
    record(direction == player::StepDirection::Forward ? "step fwd" : "step back");
    return paused;
  }
  double duration = 0;                 // what timeline() reports as the length, when set
  player::SDFilePlayer::Timeline now;  // what timeline() answers otherwise
  player::SDFilePlayer::Timeline timeline() override {
    player::SDFilePlayer::Timeline t = now;
    // Zero means not set, and leaves the length held in now.
    if (duration > 0) t.duration = duration;
    return t;
  }
  bool seek(double seconds) override {
    char text[48];
    // Three decimals keep the expected text stable: 1.5 is recorded as "seek 1.500".
    std::snprintf(text, sizeof text, "seek %.3f", seconds);
    record(text);
    return true;
  }
  std::optional<std::string> GetVideoEnd() override {
    record("GetVideoEnd");
    return videoEnd;
  }
  std::optional<std::array<std::string, 2>> GetGPSData_Analy() override {
    record("GetGPSData_Analy");
    return telemetryPair;
  }
  // A trip start records its start member and member count; a member seek its member and seconds.
  void initSDFileTrip(std::vector<std::string> memberPaths, std::size_t startMember) override {
    // The size must be read before the vector is moved away below. Three paths started at member 1
    // give "trip 1 of 3". Unlike a single file start, this does not run onInit.
    record("trip " + std::to_string(startMember) + " of " + std::to_string(memberPaths.size()));
    members = std::move(memberPaths);
    videoEnd = "false";
  }
  std::vector<std::string> members;  // of the trip last started
  std::vector<std::string> tripMembers() override { return members; }
  bool seekMember(std::size_t member, double seconds) override {
    char text[64];
    std::snprintf(text, sizeof text, "seek member %zu at %.3f", member, seconds);
    record(text);
    // Succeeds for whatever index it gets; the index is not checked against members.
    return true;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Guards calls_ alone; mutable so that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RecordingTelemetry : public TelemetryOperations {
 public:
  bool extractor = false;
  bool openFails = false;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<std::string> openFile(const std::string& path) override {
    record("openFile " + path);
    // A refused open is still recorded, and leaves extractor as it was.
    if (openFails) return std::nullopt;
    extractor = true;
    return "<GPS>first</GPS>";
  }
  bool hasExtractor() override { return extractor; }
  std::string GetGPSdata(const std::string& position) override {
    record("GetGPSdata " + position);
    // Echoes the position, so a test can see in the reply which value got through.
    return "<GPS>" + position + "</GPS>";
  }
  std::string GetGPSdata_SD(const telemetry::TelemetryPair& pair) override {
    record("GetGPSdata_SD " + pair[0] + "|" + pair[1]);
    return "<GPS>sd</GPS>";
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Fresh documents, temporary and resource folders, the fakes, and services built on them.
// Dates are formatted in en_US and UTC; the clock stands at 2015-03-02 10:00:00 UTC.
struct ServerFixture : ::testing::Test {
  // Snapshot names use local time.
  bool zoneIsUtc = [] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Being a member initializer, this runs before the members below are built.
    return true;
  }();
  fs::path root = [] {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite, test and process id keep tests running at the same time in separate folders; what an
    // earlier run left under the same name is removed first.
    fs::path dir = fs::temp_directory_path() /
                   ("q58-server-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                    std::to_string(::getpid()));
    fs::remove_all(dir);
    for (const char* sub : {"documents", "temporary", "resources"}) fs::create_directories(dir / sub);
    return dir;
  }();
  fs::path documents = root / "documents";
  fs::path temporary = root / "temporary";
  fs::path resources = root / "resources";

  platform::FakeDesktop desktop;
  pagescripts::RecordingLists lists;
  RecordingPlayer player;
  RecordingTelemetry telemetry;
  std::time_t clock = 1425290400;  // 2015-03-02 10:00:00 UTC
  std::shared_ptr<platform::DateFormatter> formatter =
      std::make_shared<platform::DateFormatter>(platform::DateStyle::Medium, platform::DateStyle::Short, "en_US", "UTC");

  // The clock callback captures this and reads clock at each call, so a test can move the time
  // later, but the services must not be called once the fixture is gone.
  std::shared_ptr<const ConnectionServices> services = std::make_shared<ConnectionServices>(ConnectionServices{
      desktop,
      platform::Folders{documents.string(), temporary.string(), root.string(), resources.string(), {},
                       (root / "My Pictures").string()},
      lists,
      player,
      telemetry,
      [f = formatter](double when) { return f->format(when); },
      [this] { return clock; },
  });

  // Built with the services as they are now. A test that replaces services must assign a
  // connection from newConnection() again, as SettingsCommand does.
  std::shared_ptr<MyHTTPConnection> connection = newConnection();

  std::shared_ptr<MyHTTPConnection> newConnection() {
    return std::make_shared<MyHTTPConnection>(services, resources.string());
  }

  // A reply the server would send later is made here and now.
  std::optional<Reply> get(const std::string& target) {
    return settledNow(connection->httpResponseForMethod("GET", target));
  }

  std::string doc(const std::string& name) const { return (documents / name).string(); }
  std::string tmp(const std::string& name) const { return (temporary / name).string(); }
};

inline const DataReply* asData(const std::optional<Reply>& reply) {
  // Null for no reply and for another kind of reply. The pointer refers into the caller's
  // optional, so keep that in a variable while using it.
  return reply ? std::get_if<DataReply>(&*reply) : nullptr;
}

inline const DocumentRootReply* asDocumentRoot(const std::optional<Reply>& reply) {
  return reply ? std::get_if<DocumentRootReply>(&*reply) : nullptr;
}

}  // namespace q58::server::testing

// The query values of the commands beyond the page's table (seek, route, step, export and
// its progress, the raw snapshot), through the command dispatch, and the one reader of
// seconds they share.
//
// Input: lines (up to 16). A line's first byte picks the command (by its value modulo the
// table's size); the rest is its query value as the page would send it. The first byte of
// the input also sets the recording's length the player reports (0 to 255 s; 0: unknown).
//
// Nothing reaches the world outside a scratch folder: the desktop is the in-memory fake,
// whose dialogs answer "cancelled", so an export never starts; a route is read only for a
// path that decodes to a name inside the scratch folder.
//
// Checks: a seek answers "true" or "false" and hands the player only a finite time within
// the recording; the reader of seconds accepts exactly finite, non-negative numbers and
// keeps them within the limit; JSON replies are one object without raw control bytes.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "FuzzSupport.h"
#include "ServerTestSupport.h"
#include "platform/Log.h"
#include "platform/TimeValue.h"
#include "platform/fake/FakeDesktop.h"
#include "server/Exports.h"
#include "server/MyHTTPConnection.h"
#include "server/Requests.h"

namespace {

namespace fs = std::filesystem;
using namespace q58;
using fuzz::check;

constexpr std::size_t MAX_REQUESTS = 16;

// The player with a length, which checks every seek it is handed.
class SeekingPlayer final : public server::testing::RecordingPlayer {
 public:
  double duration = 0;
  player::SDFilePlayer::Timeline timeline() override {
    player::SDFilePlayer::Timeline t;
    t.duration = duration;
    return t;
  }
  bool seek(double seconds) override {
    check(std::isfinite(seconds) && seconds >= 0, "a seek is a finite time from the start");
    if (duration > 0) check(seconds <= duration, "a seek stays within the recording");
    return true;
  }
};

struct Command {
  const char* prefix;  // the target up to the value
  bool json;
};

const Command COMMANDS[] = {
    {"/seek_sd_player.html?set=", false},
    {"/route.html?path=", false},
    {"/step_sd_player.html?dir=", true},
    {"/export_sd.html?filepath=", true},
    {"/export_sd.html?filepath=%2Fr.sd&from=", true},
    {"/export_sd.html?filepath=%2Fr.sd&from=1&to=", true},
    {"/export_progress.html?", true},
    {"/position_sd_player.html?", true},
    {"/snapshot_sd.html?", true},
    {"/backup_progress.html?", true},
};

void checkJson(const std::string& body) {
  check(!body.empty() && body.front() == '{' && body.back() == '}', "one JSON object");
  for (const char c : body) check(static_cast<unsigned char>(c) >= 0x20, "no raw control bytes");
}

// The reader of seconds on its own: what it accepts is a finite time within the limit,
// and every plain non-negative decimal number is accepted.
void checkSeconds(std::string_view text, double limit) {
  double seconds = -1;
  const platform::Status read = platform::parseSeconds(text, seconds, limit);
  if (!read.ok()) {
    check(seconds == -1, "a refused time leaves the value alone");
    check(!read.message().empty(), "a refusal says why");
    return;
  }
  check(std::isfinite(seconds) && seconds >= 0 && seconds <= std::max(0.0, std::min(limit, platform::kMaxSeconds)),
        "an accepted time lies within the limit");
  check(!text.empty() && text.find_first_not_of("0123456789.eE-+") == std::string_view::npos,
        "only decimal numbers are accepted");
}

bool routeStaysInside(const std::string& value) {
  const std::optional<std::string> decoded = server::percentDecode(value);
  if (!decoded) return true;  // refused before any reading
  const std::string root = fuzz::scratchFolder().string() + "/";
  return decoded->starts_with(root) && decoded->find("..") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  log::Capture quiet;

  const fs::path documents = fuzz::freshFolder("documents");
  const fs::path temporary = fuzz::freshFolder("temporary");
  const fs::path resources = fuzz::freshFolder("resources");

  platform::FakeDesktop desktop;
  pagescripts::RecordingLists lists;
  SeekingPlayer player;
  player.duration = size > 0 ? data[0] : 0;
  server::testing::RecordingTelemetry telemetry;
  auto services = std::make_shared<server::ConnectionServices>(server::ConnectionServices{
      desktop,
      platform::Folders{documents.string(), temporary.string(), fuzz::scratchFolder().string(), resources.string(), {}},
      lists,
      player,
      telemetry,
      [](double) { return std::string("date"); },
      [] { return std::time_t{1425290400}; },
  });
  services->exports = std::make_shared<server::ExportService>(desktop, (temporary / "exports.plist").string());
  auto connection = std::make_shared<server::MyHTTPConnection>(services, resources.string());

  const std::string_view input = fuzz::asText({data, size});
  std::size_t start = 0;
  for (std::size_t n = 0; n < MAX_REQUESTS && start < input.size(); ++n) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const Command& command = COMMANDS[static_cast<unsigned char>(line[0]) % std::size(COMMANDS)];
    const std::string value(line.substr(1));
    checkSeconds(value, player.duration > 0 ? player.duration : platform::kMaxSeconds);
    if (std::string_view(command.prefix).starts_with("/route") && !routeStaysInside(value)) continue;

    const std::optional<server::Reply> reply = connection->httpResponseForMethod("GET", command.prefix + value);
    if (const auto* answer = reply ? std::get_if<server::DataReply>(&*reply) : nullptr) {
      if (command.json) checkJson(answer->body);
      if (std::string_view(command.prefix).starts_with("/seek"))
        check(answer->body == "true" || answer->body == "false", "a seek answers true or false");
    }
    desktop.runPosted();
  }
  return 0;
}

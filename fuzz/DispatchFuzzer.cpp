// The command dispatch: httpResponseForMethod with arbitrary request targets, one a line
// of the input (up to 16), each followed by the main-thread work it posted.
//
// Nothing here reaches the world outside a scratch folder: the desktop is the in-memory
// fake, whose dialogs all answer "cancelled" and whose alerts only record; the player and
// the telemetry are the server tests' recorders, which start no process; the documents,
// temporary and resource folders are fresh folders of the scratch folder. The settings
// file, the trips of the lists and their events are in place as the server wires them, so
// that "/settings.html", "/trip.html", "/events.html" and "/gforce.html" reach their work;
// the disk list holds one trip of two recordings under fixed names that no file has.
//
// Checks: a document-root reply never names a path outside the document root.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "FuzzSupport.h"
#include "ServerTestSupport.h"
#include "platform/DateFormat.h"
#include "platform/Log.h"
#include "platform/fake/FakeDesktop.h"
#include "server/EventsService.h"
#include "server/MyHTTPConnection.h"
#include "trip/Trips.h"

namespace {

namespace fs = std::filesystem;
using namespace q58;

constexpr std::size_t MAX_REQUESTS = 16;

bool inside(const std::string& path, const std::string& root) {
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::check;
  log::Capture quiet;  // the commands' log lines stay out of the system log

  const fs::path documents = fuzz::freshFolder("documents");
  const fs::path temporary = fuzz::freshFolder("temporary");
  const fs::path resources = fuzz::freshFolder("resources");
  fs::create_directories(resources / "web");
  std::ofstream(resources / "index.html") << "<html></html>";
  std::ofstream(resources / "web" / "page1.html") << "<html></html>";

  platform::FakeDesktop desktop;
  pagescripts::RecordingLists lists;
  server::testing::RecordingPlayer player;
  server::testing::RecordingTelemetry telemetry;
  auto formatter = std::make_shared<platform::DateFormatter>(platform::DateStyle::Medium, platform::DateStyle::Short,
                                                             "en_US", "UTC");
  // A trip of two members in the disk list, under names the seeds can give.
  lists.replaceDisk(pagescripts::RecordingList{{"+ 2014/05/01 16:30", "2014/05/01 16:31"},
                                               {"/q58-fuzz-missing/a.sd", "/q58-fuzz-missing/b.sd"},
                                               {"30", "30"}});

  auto services = std::make_shared<server::ConnectionServices>(server::ConnectionServices{
      desktop,
      platform::Folders{documents.string(), temporary.string(), fuzz::scratchFolder().string(), resources.string(), {}},
      lists,
      player,
      telemetry,
      [formatter](double when) { return formatter->format(when); },
      [] { return std::time_t{1425290400}; },
  });
  services->settings = std::make_shared<platform::SettingsStore>((temporary / "settings.json").string());
  services->trips = std::make_shared<trip::Trips>(
      trip::Trips::Config{lists, {}, nullptr, (documents / "tmpVideoRoute.sd").string()});
  services->events = std::make_shared<server::EventsService>(
      [settings = services->settings] { return events::thresholdsFrom(settings->current()); },
      [trips = services->trips](const std::string& path) -> std::optional<server::EventsService::Found> {
        std::optional<trip::Trips::TripSignals> found = trips->signalsOf(path);
        if (!found) return std::nullopt;
        return server::EventsService::Found{std::move(found->signals), found->complete};
      });
  auto connection = std::make_shared<server::MyHTTPConnection>(services, resources.string());

  const std::string_view input = fuzz::asText({data, size});
  std::size_t start = 0;
  for (std::size_t n = 0; n < MAX_REQUESTS && start <= input.size(); ++n) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string target(input.substr(start, end - start));
    start = end + 1;

    const std::optional<server::Reply> reply = connection->httpResponseForMethod("GET", target);
    if (reply) {
      if (const auto* file = std::get_if<server::DocumentRootReply>(&*reply))
        check(inside(file->path, resources.string()), "document-root replies stay inside the root");
    }
    desktop.runPosted();
  }
  return 0;
}

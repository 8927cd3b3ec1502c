// q58player: the dash camera recordings player. Supplies the fixed values (port, device,
// folders) and runs the GTK desktop.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "app/ResourceFolder.h"
#include "app/RunKey.h"
#include "app/WGAppDelegate.h"
#include "platform/QuitGuard.h"
#include "platform/gtk/GtkDesktop.h"

namespace fs = std::filesystem;
using namespace q58;

namespace {

constexpr std::uint16_t HTTP_PORT = 58189;
// How long the teardown after quit may take before the program ends regardless.
constexpr std::chrono::milliseconds QUIT_BOUND{3000};

int runPlayer(int& argc, char**& argv) {
  fs::path prefix = app::installPrefix(app::executablePath());
  std::string resources = (prefix / "share" / "q58player").string();

  platform::gtk::WindowOptions window;
  window.localeDir = (prefix / "share" / "locale").string();
  platform::gtk::GtkDesktop desktop(argc, argv, window);
  platform::Folders folders = platform::gtk::GtkDesktop::userFolders(resources);

  pagescripts::RecordingLists lists;
  telemetry::TelemetryService telemetry((fs::path(resources) / "ffmpeg").string());
  card::CardAccess::Config cardConfig;
  cardConfig.chunkPath = (fs::path(folders.documents) / "tmpVideo.sd").string();
  cardConfig.readHelperPath = Q58_READ_HELPER_PATH;
  card::CardAccess card(cardConfig);

  // The key lets the page, and the user's own scripts through the key file, send commands;
  // the file goes when the program ends.
  std::string key = app::makeRunKey();
  app::RunKeyFile keyFile(folders.runtime, key);

  app::WGAppDelegate delegate({desktop, folders, HTTP_PORT, lists, telemetry, card, {}, {}, std::nullopt, key});
  desktop.onLastWindowClosed([&delegate] { return delegate.applicationShouldTerminateAfterLastWindowClosed(); });
  delegate.applicationDidFinishLaunching();
  const int status = desktop.run();
  // Quit has begun: the teardown below (server, player, workers) gets a bound, so that no
  // worker stuck in a read or a copy keeps the program alive.
  platform::armQuitGuard(QUIT_BOUND, [keyPath = keyFile.path()] {
    if (keyPath) ::unlink(keyPath->c_str());
  });
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return runPlayer(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "q58player: %s\n", error.what());
    return 1;
  }
}

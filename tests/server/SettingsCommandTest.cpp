// "/settings.html": the settings as JSON, and changes checked, stored and answered; and
// "/window.html", what the page asks of the window.
#include <gtest/gtest.h>

#include "ServerTestSupport.h"
#include "platform/Settings.h"

using namespace q58;
using namespace q58::server;
using namespace q58::server::testing;

namespace {

struct SettingsCommand : ServerFixture {
  std::string path = (root / "config" / "q58player" / "settings.json").string();
  std::shared_ptr<platform::SettingsStore> store;

  SettingsCommand() {
    store = std::make_shared<platform::SettingsStore>(path);
    auto withSettings = std::make_shared<ConnectionServices>(*services);
    withSettings->settings = store;
    services = withSettings;
    connection = newConnection();
  }

  std::string json(const std::string& target) {
    const auto reply = get(target);
    const DataReply* data = asData(reply);
    if (data == nullptr) return "(no data reply)";
    EXPECT_EQ(data->contentType, "application/json");
    return data->body;
  }
};

TEST_F(SettingsCommand, AnswersChangesAndRefusals) {
  const std::string defaults = platform::settingsToJson(platform::Settings{});
  EXPECT_EQ(json("/settings.html"), defaults);

  platform::Settings changed;
  changed.speedUnit = platform::SpeedUnit::Mph;
  changed.timeZone = {platform::TimeZoneMode::Fixed, 330};
  const std::string changedJson = platform::settingsToJson(changed);
  const std::string withError = changedJson.substr(0, changedJson.size() - 1) + ",\"error\":";

  struct Case {
    const char* target;
    std::string expected;  // the reply, or its start when it carries an error
  } cases[] = {
      {"/settings.html?set=%7B%22speedUnit%22%3A%22mph%22%2C%22timeZone%22%3A%7B%22mode%22%3A%22fixed%22%2C"
       "%22offsetMinutes%22%3A330%7D%7D",
       changedJson},
      {"/settings.html", changedJson},
      // Refused: the stored settings stay, and the reply says why.
      {"/settings.html?set=%7B%22speedUnit%22%3A%22knots%22%7D", withError + "\"speedUnit is not"},
      {"/settings.html?set=%7Bnot", withError + "\"not JSON\"}"},
      {"/settings.html?set=%ZZ", withError + "\"not JSON\"}"},
      {"/settings.html?set=%7B%22events%22%3A%7B%22shock%22%3A%7B%22thresholdG%22%3A5%7D%7D%7D",
       withError + "\"events.shock.thresholdG"},
      {"/settings.html", changedJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(json(c.target).substr(0, c.expected.size()), c.expected);
  }
  // The accepted change is in the file, and a new run reads it.
  EXPECT_EQ(platform::loadSettings(path), changed);
}

TEST_F(SettingsCommand, UnstoredChangeIsKeptAndReported) {
  // A folder where the file should be: the change holds for the run, and the reply says it
  // was not stored.
  fs::create_directories(path);
  const std::string reply = json("/settings.html?set=%7B%22speedUnit%22%3A%22mph%22%7D");
  EXPECT_NE(reply.find("\"speedUnit\":\"mph\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"error\":\"not stored"), std::string::npos) << reply;
  EXPECT_EQ(store->current().speedUnit, platform::SpeedUnit::Mph);
}

TEST_F(SettingsCommand, WithoutAStoreIsNoCommand) {
  auto without = std::make_shared<ConnectionServices>(*services);
  without->settings = nullptr;
  services = without;
  connection = newConnection();
  EXPECT_FALSE(get("/settings.html").has_value());
}

}  // namespace

// "/window.html": the page's panels push the pictures aside while they are open, and the
// page's keys put the window in full screen; the change runs on the main thread, and a
// value the command does not know changes nothing.
TEST_F(SettingsCommand, TheWindowCommandCoversThePicturesAndTogglesFullScreenOnTheMainThread) {
  struct Case {
    const char* target;
    const char* reply;
    std::vector<std::string> events;  // the desktop's, once the posted work has run
  } cases[] = {
      {"/window.html?covered=1", "{\"ok\":true}", {"pictures covered"}},
      {"/window.html?covered=0", "{\"ok\":true}", {"pictures uncovered"}},
      {"/window.html?fullscreen=toggle", "{\"ok\":true}", {"full screen"}},
      {"/window.html?fullscreen=toggle", "{\"ok\":true}", {"windowed"}},
      {"/window.html?fullscreen=1", "{\"ok\":true}", {"full screen"}},
      {"/window.html?fullscreen=1&covered=1", "{\"ok\":true}", {"pictures covered", "full screen"}},
      {"/window.html?fullscreen=0", "{\"ok\":true}", {"windowed"}},
      {"/window.html?covered=yes", "{\"ok\":false}", {}},
      {"/window.html?fullscreen=2", "{\"ok\":false}", {}},
      {"/window.html", "{\"ok\":false}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    desktop.clearEvents();
    EXPECT_EQ(json(c.target), c.reply);
    EXPECT_TRUE(desktop.events().empty()) << "nothing changes on the connection queue";
    desktop.runPosted();
    EXPECT_EQ(desktop.events(), c.events);
  }
}

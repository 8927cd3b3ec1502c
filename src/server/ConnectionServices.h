#pragma once
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "card/CardAccess.h"
#include "pagescripts/Recordings.h"
#include "platform/Desktop.h"
#include "platform/Folders.h"
#include "platform/Settings.h"
#include "server/BackupCopy.h"
#include "server/EventsService.h"
#include "server/Exports.h"
#include "server/Operations.h"
#include "trip/Trips.h"

namespace q58::server {

// What every connection and its dialog flows reach: the desktop for the windows they open
// on the main thread, the folders, the process-wide recording lists, the player and
// telemetry.
struct ConnectionServices {
  platform::Desktop& desktop;
  platform::Folders folders;
  pagescripts::RecordingLists& lists;
  PlayerOperations& player;
  TelemetryOperations& telemetry;
  // Medium date and short time in the user's locale and zone; empty: the user's own.
  std::function<std::string(double)> formatDate = {};
  // Seconds since 1970; empty: the system clock.
  std::function<std::time_t()> now = {};
  // The backup copy running on its worker thread, shared by all connections.
  std::shared_ptr<BackupCopier> backup = std::make_shared<BackupCopier>();
  // Exports started from the page; none: the export commands answer 404.
  std::shared_ptr<ExportService> exports = {};
  // Events of trips, read on a worker of their own; none: "/events.html" answers 404.
  std::shared_ptr<EventsService> events = {};
  // The trips of the lists; none: the trip commands answer 404 and recordings play alone.
  std::shared_ptr<trip::Trips> trips = {};
  // The card whose units a card trip's export copies out; none: a card trip exports the
  // unit being played.
  card::CardAccess* card = nullptr;
  // The user's settings file; none: the settings command answers 404.
  std::shared_ptr<platform::SettingsStore> settings = {};

  std::string documentsPath(const std::string& name) const;
  std::string temporaryPath(const std::string& name) const;
  std::time_t currentTime() const { return now ? now() : std::time(nullptr); }
};

}  // namespace q58::server

// The commands of trips and routes: the trip, its route, its events and G-force line.
#include "server/MyHTTPConnection.h"

#include <chrono>

#include "platform/Log.h"
#include "route/Route.h"
#include "server/CommandHelpers.h"
#include "server/Files.h"
#include "server/PinnedChunk.h"
#include "server/Requests.h"

namespace q58::server {

// --- trips -------------------------------------------------------------------------------------

namespace {

// Raw recordings play in the window as a trip; the card's placeholder and .TS files do not.
bool playsAsTrip(const trip::Trip& trip) {
  for (const trip::Member& m : trip.members) {
    if (m.path.find("ReadUnpartitionedSpace") != std::string::npos) return false;
    const std::size_t n = m.path.size();
    if (n >= 3 && (m.path.compare(n - 3, 3, ".TS") == 0 || m.path.compare(n - 3, 3, ".ts") == 0)) return false;
  }
  return !trip.members.empty();
}

}  // namespace

// Starts the trip holding path from that member, or path alone when it is in no list.
void MyHTTPConnection::startTripOrRecording(const std::string& path) {
  const ConnectionServices* services = services_.get();
  std::optional<trip::Trip> trip;
  if (services->trips && path.find("ReadUnpartitionedSpace") == std::string::npos) {
    trip = services->trips->tripHolding(path);
  }
  if (!trip || !playsAsTrip(*trip)) {
    if (services->trips) services->trips->setPlaying({});
    services->player.initSDFileVideo(path);
    return;
  }
  std::vector<std::string> paths;
  for (const trip::Member& m : trip->members) paths.push_back(m.path);
  services->trips->setPlaying(path);
  services->player.initSDFileTrip(std::move(paths), trip->indexOf(path).value_or(0));
}

// Only while the player plays that very trip: a recording started another way (the
// restart of "/video_end.html"), or a list read since, plays in its own time.
std::optional<trip::Trip> MyHTTPConnection::playingTrip() const {
  if (!services_->trips) return std::nullopt;
  const std::string path = services_->trips->playingPath();
  if (path.empty()) return std::nullopt;
  std::optional<trip::Trip> trip = services_->trips->tripHolding(path);
  if (!trip) return std::nullopt;
  const std::vector<std::string> playing = services_->player.tripMembers();
  if (playing.size() != trip->members.size()) return std::nullopt;
  for (std::size_t k = 0; k < playing.size(); ++k) {
    if (playing[k] != trip->members[k].path) return std::nullopt;
  }
  return trip;
}

// "/trip.html?path=P": the trip holding P in the current lists; 404 when P is in none.
std::optional<Reply> MyHTTPConnection::tripCommand(const Request& request) {
  auto value = keyValue(request.target, "?path=");
  std::optional<std::string> path = value ? percentDecode(*value) : std::nullopt;
  if (!path || !services_->trips) return std::nullopt;
  std::optional<std::string> json = services_->trips->tripJsonOf(*path);
  if (!json) return std::nullopt;
  return DataReply{std::move(*json), "application/json"};
}

// The whole file is read: the reply comes from a worker.
std::optional<Reply> MyHTTPConnection::routeCommand(const Request& request) {
  // "?trip=P": the route of the trip holding P, as far as its members have been read.
  if (auto tripValue = keyValue(request.target, "?trip="); tripValue && !keyValue(request.target, "?path=")) {
    std::optional<std::string> path = percentDecode(*tripValue);
    if (!path || !services_->trips) return std::nullopt;
    std::optional<std::string> json = services_->trips->routeJsonOf(*path);
    if (!json) return std::nullopt;
    return DataReply{std::move(*json), "application/geo+json"};
  }
  auto value = keyValue(request.target, "?path=");
  std::optional<std::string> path = value ? percentDecode(*value) : std::nullopt;
  if (!path) return std::nullopt;
  // A card unit path names the unit in the chunk file; only the playing unit is there,
  // and it is held as it is now, whatever unit starts next.
  std::shared_ptr<PinnedChunk> held;
  if (const std::size_t mark = path->find('?'); mark != std::string::npos) {
    if (*path != services_->player.startedPath()) return std::nullopt;
    path->resize(mark);
    held = PinnedChunk::pin(*path);
    if (!held) return std::nullopt;
  }
  return LaterReply{[path = *path, held](const std::function<bool()>& keepGoing) -> std::optional<ReadyReply> {
    const auto began = std::chrono::steady_clock::now();
    std::optional<route::Route> route = route::readRoute(held ? held->path() : path, keepGoing);
    if (!route || !keepGoing()) {
      log::system("No route for {}", path);
      return std::nullopt;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    log::system("Route of {}: {} points in {} lines, {} ms", path, route->pointCount(), route->lines.size(),
                took.count());
    return DataReply{route::routeGeoJson(*route), "application/geo+json"};
  }};
}

std::optional<Reply> MyHTTPConnection::eventsCommand(const Request& request) {
  const std::shared_ptr<EventsService> events = services_->events;
  if (!events) return std::nullopt;
  const std::optional<std::string> path = tripPathOf(request.target, services_->player.startedPath());
  if (!path) return std::nullopt;
  // 202 while the trip is still being read: no events yet is not no events.
  EventsService::Answer answer = events->eventsJson(*path);
  return DataReply{std::move(answer.json), "application/json", answer.complete ? 200 : 202};
}

std::optional<Reply> MyHTTPConnection::gForceCommand(const Request& request) {
  const std::shared_ptr<EventsService> events = services_->events;
  if (!events) return std::nullopt;
  const std::optional<std::string> path = tripPathOf(request.target, services_->player.startedPath());
  if (!path) return std::nullopt;
  EventsService::Answer answer = events->gForceJson(*path);
  return DataReply{std::move(answer.json), "application/json", answer.complete ? 200 : 202};
}

}  // namespace q58::server

#include "server/MyHTTPConnection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <exception>

#include "exporter/RecordingFile.h"
#include "exporter/Still.h"
#include "pagescripts/Scripts.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/Settings.h"
#include "platform/TimeValue.h"
#include "route/Route.h"
#include "server/Files.h"
#include "server/PinnedChunk.h"
#include "server/Requests.h"
#include "telemetry/Text.h"

namespace q58::server {

std::string ConnectionServices::documentsPath(const std::string& name) const {
  return files::join(folders.documents, name);
}

std::string ConnectionServices::temporaryPath(const std::string& name) const {
  return files::join(folders.temporary, name);
}

std::optional<Reply> settledNow(std::optional<Reply> reply) {
  auto* later = reply ? std::get_if<LaterReply>(&*reply) : nullptr;
  if (later == nullptr) return reply;
  std::optional<ReadyReply> ready = later->work([] { return true; });
  if (!ready) return std::nullopt;
  return std::visit([](auto&& r) -> Reply { return std::move(r); }, std::move(*ready));
}

MyHTTPConnection::MyHTTPConnection(std::shared_ptr<const ConnectionServices> services, std::string documentRoot)
    : services_(std::move(services)),
      documentRoot_(std::move(documentRoot)),
      snapshots_(std::make_shared<SnapshotFlow>(services_)),
      backup_(std::make_shared<BackupFlow>(services_)),
      openFile_(std::make_shared<OpenFileFlow>(services_)),
      about_(std::make_shared<AboutFlow>(services_)) {}

// Names are compared whole and case-sensitively, in this order. A heading is the first log
// line of a command that logs the pieces of its request target.
const std::vector<MyHTTPConnection::Row>& MyHTTPConnection::endpointTable() {
  static const std::vector<Row> table{
      {"/open.html", &MyHTTPConnection::openCommand},
      {"/next.html", &MyHTTPConnection::nextCommand},
      {"/quit.html", &MyHTTPConnection::quitCommand},
      {"/conf.html", &MyHTTPConnection::confCommand},
      {"/conf_disk.html", &MyHTTPConnection::confDiskCommand},
      {"/save.html", &MyHTTPConnection::saveCommand},
      {"/shotpath.html", &MyHTTPConnection::shotPathCommand},
      {"/debug.html", &MyHTTPConnection::debugCommand, "Debug:"},
      {"/take.html", &MyHTTPConnection::takeCommand},
      {"/take2.html", &MyHTTPConnection::take2Command},
      {"/takeGroup.html", &MyHTTPConnection::takeGroupCommand},
      {"/clear.html", &MyHTTPConnection::clearCommand},
      {"/setting.html", &MyHTTPConnection::settingCommand},
      {"/copyfile.html", &MyHTTPConnection::copyFileCommand},
      {"/copyTSFile.html", &MyHTTPConnection::copyTSFileCommand},
      {"/stop_sd_player.html", &MyHTTPConnection::stopCommand},
      {"/backward_sd_player.html", &MyHTTPConnection::backwardCommand},
      {"/backtrack_sd_player.html", &MyHTTPConnection::backtrackCommand},
      {"/play_sd_player.html", &MyHTTPConnection::playCommand},
      {"/pause_sd_player.html", &MyHTTPConnection::pauseCommand},
      {"/forward_sd_player.html", &MyHTTPConnection::forwardCommand},
      {"/playrate_sd_player.html", &MyHTTPConnection::playRateCommand},
      {"/clear_select0925.html", &MyHTTPConnection::clearSelectCommand},
      {"/sd_player_GPS.html", &MyHTTPConnection::gpsCommand},
      {"/start_sd_player.html", &MyHTTPConnection::startPlayerCommand},
      {"/video_end.html", &MyHTTPConnection::videoEndCommand},
      {"/get_sd_list.html", &MyHTTPConnection::cardRecordingCommand, "插卡時開始取得列表:"},
      {"/select_sd_play_from_SDcard.html", &MyHTTPConnection::selectFromCardCommand, "Q58插卡時的選擇檔案"},
      {"/init_sd_file.html", &MyHTTPConnection::cardRecordingCommand, "插卡時的開始影片:"},
      // Beyond the 29 original commands.
      {"/position_sd_player.html", &MyHTTPConnection::positionCommand},
      {"/seek_sd_player.html", &MyHTTPConnection::seekCommand},
      {"/route.html", &MyHTTPConnection::routeCommand},
      // Beyond the page's table: the backup copy's progress, and its cancel button.
      {"/backup_progress.html", &MyHTTPConnection::backupProgressCommand},
      {"/backup_cancel.html", &MyHTTPConnection::backupCancelCommand},
      {"/step_sd_player.html", &MyHTTPConnection::stepCommand},
      {"/export_sd.html", &MyHTTPConnection::exportCommand},
      {"/export_progress.html", &MyHTTPConnection::exportProgressCommand},
      {"/export_cancel.html", &MyHTTPConnection::exportCancelCommand},
      {"/snapshot_sd.html", &MyHTTPConnection::rawSnapshotCommand},
      {"/events.html", &MyHTTPConnection::eventsCommand},
      {"/gforce.html", &MyHTTPConnection::gForceCommand},
      {"/trip.html", &MyHTTPConnection::tripCommand},
      {"/settings.html", &MyHTTPConnection::settingsCommand},
  };
  return table;
}

std::string MyHTTPConnection::nameOf(const std::string& documentRoot, const std::string& resolved) {
  std::string root = documentRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root == "/" ? resolved : resolved.substr(root.size());
}

bool MyHTTPConnection::namesCommand(const std::string& documentRoot, const std::string& URI) {
  std::optional<std::string> resolved = resolveDocumentPath(documentRoot, URI);
  if (!resolved) return false;
  std::string name = nameOf(documentRoot, *resolved);
  for (const Row& row : endpointTable())
    if (name == row.name) return true;
  return false;
}

std::optional<Reply> MyHTTPConnection::httpResponseForMethod(const std::string& method, const std::string& URI) {
  if (method != "GET" && method != "HEAD") return std::nullopt;
  std::optional<std::string> resolved = resolveDocumentPath(documentRoot_, URI);
  if (!resolved) return std::nullopt;
  std::string name = nameOf(documentRoot_, *resolved);

  for (const Row& row : endpointTable())
    if (name == row.name) return (this->*row.command)(Request{URI, *resolved, row.heading});
  return DocumentRootReply{*resolved};
}

namespace {

DataReply fileReply(const std::string& path) { return DataReply{files::readBytes(path).value_or("")}; }

// The path values of the player commands arrive percent-escaped from the page.
std::optional<std::string> decodedPath(const std::string& value) {
  auto decoded = percentDecode(value);
  if (!decoded) log::system("Undecodable path:\n{}", value);
  return decoded;
}

void logMissingKey(const char* key, const std::string& target) {
  log::system("No {} in {}", key, target);
}

// The pieces the request target splits into at every "?log=", under the row's heading.
void logPieces(const char* heading, const std::string& target) {
  log::system("\n**********\n{}\n{}\n**********\n", heading, log::describe(splitAt(target, "?log=")));
}

}  // namespace

// --- transport-stream telemetry ---------------------------------------------------------

std::optional<Reply> MyHTTPConnection::openCommand(const Request& request) {
  auto value = keyValue(request.target, "?file=");
  std::optional<std::string> path = value ? percentDecode(*value) : std::nullopt;
  if (!path || !files::exists(*path)) {
    log::system("Cannot find file at {}", path ? *path : value.value_or(""));
    return std::nullopt;
  }
  std::optional<std::string> first = services_->telemetry.openFile(*path);
  // A failed start is logged by the telemetry service; no further row matches.
  if (!first) return DocumentRootReply{request.resolved};
  return DataReply{*first};
}

std::optional<Reply> MyHTTPConnection::nextCommand(const Request& request) {
  if (!services_->telemetry.hasExtractor()) {
    log::system("next called with pipeTask not init\n");
    return DocumentRootReply{request.resolved};
  }
  auto value = keyValue(request.target, "?pos=");
  if (!value) {
    logMissingKey("?pos=", request.target);
    return DocumentRootReply{request.resolved};
  }
  log::system("Next Frame with {}", *value);
  return DataReply{services_->telemetry.GetGPSdata(*value)};
}

// --- quit ---------------------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::quitCommand(const Request&) {
  log::system(files::removeItem(documentsPath(files::SELECT_SCRIPT)) ? "Delete File." : "Error when Deleting File.");

  std::optional<std::string> picture = snapshots_->pendingPicture();
  bool imageGone = files::removeItem(documentsPath(files::IMAGE_PLIST)) && picture && files::removeItem(*picture);
  log::system(imageGone ? "Delete Image.plist" : "Error when Deleting Image.plist");
  log::system(files::removeItem(documentsPath(files::DIR_PATH_PLIST)) ? "Delete DirPath.plist"
                                                                      : "Error when Deleting DirPath.plist");
  log::system(files::removeItem(documentsPath(files::SOURCE_PLIST)) ? "Delete vSource.plist"
                                                                    : "Error when Deleting vSource.plist");
  log::system(files::removeTree(documentsPath(files::SNAPSHOT_FOLDER)) ? "Delete ShotDirectory"
                                                                       : "Error when Deleting ShotDirectory");
  services_->player.stopSDFileVideo();
  // A backup still copying is stopped, and leaves no partial copy behind.
  services_->backup->stop();
  services_->desktop.terminate();
  return DataReply{};
}

// --- the page scripts -------------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::confCommand(const Request&) {
  std::string path = documentsPath(files::CONF_SCRIPT);
  log::system("Conf file at {}\n", path);
  log::system("data = {}", path);
  return fileReply(path);
}

std::optional<Reply> MyHTTPConnection::confDiskCommand(const Request&) {
  std::string path = documentsPath(files::SELECT_SCRIPT);
  log::system("\nconf_diskpath:\n{}", path);
  pagescripts::writeRegeneratedListForm(path, *services_->lists.disk());
  return fileReply(path);
}

std::optional<Reply> MyHTTPConnection::takeCommand(const Request& request) {
  try {
    log::system("*****  Start and Build Thread");
    performOnMainThread(openFile_, &OpenFileFlow::openFileMethod);
    return fileReply(documentsPath(files::SELECT_SCRIPT));
  } catch (const std::exception& error) {
    log::system("\ntake.html_Error:\n{}", error.what());
    return DocumentRootReply{request.resolved};
  }
}

std::optional<Reply> MyHTTPConnection::take2Command(const Request&) {
  return fileReply(documentsPath(files::SELECT_SCRIPT));
}

std::optional<Reply> MyHTTPConnection::takeGroupCommand(const Request& request) {
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::clearCommand(const Request& request) {
  pagescripts::writeClearedChoiceForm(documentsPath(files::SELECT_SCRIPT));
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::clearSelectCommand(const Request& request) {
  pagescripts::writeEmptyForm(documentsPath(files::SELECT_SCRIPT));
  return DocumentRootReply{request.resolved};
}

// --- snapshots, About, backup ------------------------------------------------------------------

// "end" decodes up to MAX_SNAPSHOT_TEXT of pieces: that part is answered from a worker.
std::optional<Reply> MyHTTPConnection::saveCommand(const Request& request) {
  auto value = keyValue(request.target, "?pic=");
  if (!value) logMissingKey("?pic=", request.target);
  else if (*value == "end") {
    return LaterReply{[decode = snapshots_->saveEnd(), resolved = request.resolved](const auto&) {
      decode();
      return std::optional<ReadyReply>(DocumentRootReply{resolved});
    }};
  } else {
    savePiece(*value);
  }
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::shotPathCommand(const Request& request) {
  performOnMainThread(snapshots_, &SnapshotFlow::selectSnapPath);
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::settingCommand(const Request& request) {
  performOnMainThread(about_, &AboutFlow::alertVersion);
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::copyFileCommand(const Request& request) {
  performOnMainThread(backup_, &BackupFlow::copyFile);
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::copyTSFileCommand(const Request& request) {
  auto value = keyValue(request.target, "?log=");
  if (!value) {
    logMissingKey("?log=", request.target);
    return DocumentRootReply{request.resolved};
  }
  log::system("\n**********\nSDFile:\n{}\n**********\n", *value);
  std::vector<std::string> recorded{*value};
  std::string path = documentsPath(files::SOURCE_PLIST);
  log::system("SDPlay Data= \n{}", path);
  // Unrecorded, the backup flow finds no recording to copy and says so in the log.
  if (!platform::writeStringList(path, recorded)) log::system("vSource not written: {}", path);
  log::system("@@SD Source\n{}", log::describe(recorded));
  return DocumentRootReply{request.resolved};
}

// --- debug ---------------------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::debugCommand(const Request& request) {
  logPieces(request.heading, request.target);
  return DocumentRootReply{request.resolved};
}

// --- transport -----------------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::stopCommand(const Request& request) {
  pagescripts::writeEmptyForm(documentsPath(files::SELECT_SCRIPT));
  services_->player.stopSDFileVideo();
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::backwardCommand(const Request& request) {
  services_->player.backwardSDFileVideo();
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::backtrackCommand(const Request& request) {
  services_->player.backtrackSDFileVideo();
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::playCommand(const Request& request) {
  services_->player.playSDFileVideo();
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::pauseCommand(const Request& request) {
  services_->player.pauseSDFileVideo();
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::forwardCommand(const Request& request) {
  services_->player.playSDFileVideo();
  services_->player.forwardSDFileVideo();
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::playRateCommand(const Request& request) {
  auto value = keyValue(request.target, "?set=");
  if (!value) logMissingKey("?set=", request.target);
  else services_->player.setRate(telemetry::text::leadingDouble(*value));
  return DocumentRootReply{request.resolved};
}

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

// Starts the trip holding path from that member, or path alone when it is in no list.
void startTripOrRecording(const ConnectionServices* services, const std::string& path) {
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

// A time in seconds from the page, through the one parser of page times.
std::optional<double> pageSeconds(const std::optional<std::string>& value) {
  double seconds = 0;
  if (!value || !platform::parseSeconds(*value, seconds).ok()) return std::nullopt;
  return seconds;
}

}  // namespace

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
  std::optional<trip::Trip> trip = services_->trips->tripHolding(*path);
  if (!trip) return std::nullopt;
  return DataReply{trip::tripJson(*trip), "application/json"};
}

// --- raw-card playback -------------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::gpsCommand(const Request&) {
  auto pair = services_->player.GetGPSData_Analy();
  return DataReply{pair ? services_->telemetry.GetGPSdata_SD(*pair) : services_->telemetry.GetGPSdata("0.0")};
}

std::optional<Reply> MyHTTPConnection::startPlayerCommand(const Request& request) {
  auto value = keyValue(request.target, "?filepath=");
  if (!value) {
    logMissingKey("?filepath=", request.target);
  } else if (auto path = decodedPath(*value)) {
    startTripOrRecording(services_.get(), *path);
    log::system("start_sdPath=\n{}", *path);
  }
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::videoEndCommand(const Request& request) {
  auto value = keyValue(request.target, "?filepath=");
  std::vector<std::string> parts = value ? splitAt(*value, "&updata=") : std::vector<std::string>{};
  std::optional<std::string> ended = services_->player.GetVideoEnd();
  std::string reply = ended == "true" ? "true" : "false";
  if (parts.size() > 1 && parts[1] == "true") {
    if (auto path = decodedPath(parts[0])) {
      services_->player.initSDFileVideo(*path);
      log::system("VideoEnd_start_sdPath=\n{}", *path);
    }
  }
  return DataReply{reply};
}

std::optional<Reply> MyHTTPConnection::cardRecordingCommand(const Request& request) {
  logPieces(request.heading, request.target);
  auto value = keyValue(request.target, "?log=");
  if (!value) return DocumentRootReply{request.resolved};
  auto path = decodedPath(*value);
  if (path && path->find(".sd") != std::string::npos) {
    log::system("開始影片的路徑\n{}", *path);
    services_->player.initSDFileVideo(*path);
  }
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::selectFromCardCommand(const Request& request) {
  logPieces(request.heading, request.target);
  auto value = keyValue(request.target, "?log=");
  if (!value) return DocumentRootReply{request.resolved};
  auto path = decodedPath(*value);
  if (!path) return DocumentRootReply{request.resolved};
  // The page puts four characters of its own in front of the path. A value of exactly four characters starts the
  // player with an empty path, which stops what plays; a shorter one names nothing and runs nothing.
  if (dropCharacters(*path, 3).empty()) {
    log::system("No recording named in {}", request.target);
    return DocumentRootReply{request.resolved};
  }
  std::string rest = dropCharacters(*path, 4);
  log::system("選sd檔案的來源:\n{}", rest);
  services_->player.initSDFileVideo(rest);
  return DocumentRootReply{request.resolved};
}

// --- the raw player's timeline and routes ------------------------------------------------------

std::optional<Reply> MyHTTPConnection::positionCommand(const Request&) {
  const player::SDFilePlayer::Timeline now = services_->player.timeline();
  std::string tripObject;
  if (std::optional<trip::Trip> trip = playingTrip()) {
    const std::size_t member = std::min(now.member, trip->members.size() - 1);
    const double position = trip->members[member].offset + now.position;
    tripObject = R"(,"trip":{"position":)" + telemetry::text::fixed(position, 3) + R"(,"duration":)" +
                 telemetry::text::fixed(trip->duration(), 3) + R"(,"member":)" + std::to_string(member) + "}";
  }
  return DataReply{R"({"position":)" + telemetry::text::fixed(now.position, 3) + R"(,"duration":)" +
                       telemetry::text::fixed(now.duration, 3) + R"(,"playing":)" + (now.playing ? "true" : "false") +
                       tripObject + "}",
                   "application/json"};
}

std::optional<Reply> MyHTTPConnection::seekCommand(const Request& request) {
  // "?trip=S": trip time S, in the member that holds it.
  if (auto tripValue = keyValue(request.target, "?trip="); tripValue && !keyValue(request.target, "?set=")) {
    const std::optional<double> seconds = pageSeconds(tripValue);
    std::optional<trip::Trip> trip = playingTrip();
    std::optional<trip::Trip::Place> place = trip && seconds ? trip->placeOf(*seconds) : std::nullopt;
    const bool taken = place && services_->player.seekMember(place->member, place->seconds);
    return DataReply{taken ? "true" : "false"};
  }
  auto value = keyValue(request.target, "?set=");
  if (!value) logMissingKey("?set=", request.target);
  if (!value) return DataReply{"false"};
  // A time past the end is taken as the end (once the length is known); one that is no
  // time is refused.
  const double duration = services_->player.timeline().duration;
  double seconds = 0;
  const platform::Status read = platform::parseSeconds(value->substr(0, value->find('&')), seconds,
                                                       duration > 0 ? duration : platform::kMaxSeconds);
  if (!read.ok()) {
    log::system("Seek refused: {}", read.message());
    return DataReply{"false"};
  }
  return DataReply{services_->player.seek(seconds) ? "true" : "false"};
}

// The whole file is read: the reply comes from a worker.
std::optional<Reply> MyHTTPConnection::routeCommand(const Request& request) {
  // "?trip=P": the route of the trip holding P, as far as its members have been read.
  if (auto tripValue = keyValue(request.target, "?trip="); tripValue && !keyValue(request.target, "?path=")) {
    std::optional<std::string> path = percentDecode(*tripValue);
    if (!path || !services_->trips) return std::nullopt;
    std::optional<trip::Trip> trip = services_->trips->tripHolding(*path);
    if (!trip) return std::nullopt;
    return DataReply{services_->trips->routeJson(*trip), "application/geo+json"};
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

namespace {
// The trip a telemetry command names with "?trip=": none when it names none, or names a
// card unit other than the one playing (only that one is in the chunk file).
std::optional<std::string> tripPathOf(const std::string& target, const std::string& playing) {
  auto value = keyValue(target, "?trip=");
  std::optional<std::string> path = value ? percentDecode(*value) : std::nullopt;
  if (!path || (path->find('?') != std::string::npos && *path != playing)) return std::nullopt;
  return path;
}
}  // namespace

std::optional<Reply> MyHTTPConnection::eventsCommand(const Request& request) {
  const std::shared_ptr<EventsService> events = services_->events;
  if (!events) return std::nullopt;
  const std::optional<std::string> path = tripPathOf(request.target, services_->player.startedPath());
  if (!path) return std::nullopt;
  return DataReply{events->eventsJson(*path), "application/json"};
}

std::optional<Reply> MyHTTPConnection::gForceCommand(const Request& request) {
  const std::shared_ptr<EventsService> events = services_->events;
  if (!events) return std::nullopt;
  const std::optional<std::string> path = tripPathOf(request.target, services_->player.startedPath());
  if (!path) return std::nullopt;
  return DataReply{events->gForceJson(*path), "application/json"};
}

// --- backup progress ---------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::backupProgressCommand(const Request&) {
  return DataReply{progressJson(services_->backup->progress()), "application/json"};
}

std::optional<Reply> MyHTTPConnection::backupCancelCommand(const Request&) {
  services_->backup->cancel();
  return DataReply{progressJson(services_->backup->progress()), "application/json"};
}

// --- snapshots ------------------------------------------------------------------------

void MyHTTPConnection::savePiece(const std::string& piece) {
  std::string path = documentsPath(files::SNAPSHOT_TEXT);
  // A picture of the largest frame is a few MiB of Base64; past the cap the pieces can only
  // come from a page gone wrong, and "end" would load them all at once.
  if (files::fileSize(path) + piece.size() > MAX_SNAPSHOT_TEXT) {
    log::system("Snapshot piece refused: {} would pass {} bytes.", files::SNAPSHOT_TEXT, MAX_SNAPSHOT_TEXT);
    return;
  }
  // Appending leaves the same text as rewriting the file with the piece added, without
  // reading it back at every piece.
  if (platform::Status added = files::appendBytes(path, piece); !added.ok())
    log::system("Snapshot piece lost: {}", added.message());
}


// "/snapshot_sd.html": the pictures both cameras show at the raw player's position, with
// the position fix in their EXIF tags, become a pending snapshot in a folder of its own
// (the rear one beside it as "...-rear.jpg"); then the same save dialog as for a .TS
// snapshot. A snapshot that cannot be recorded as pending says so instead of opening the
// dialog on nothing. The pictures are decoded on a worker from the key frames before the
// position, found in the player's key-frame index; a card unit's chunk file is held as it
// is now, whatever unit starts meanwhile.
std::optional<Reply> MyHTTPConnection::rawSnapshotCommand(const Request&) {
  std::string recording = services_->player.startedPath();
  const bool cardUnit = recording.find('?') != std::string::npos;
  // A card unit path names the chunk file that holds the unit being played.
  if (const auto mark = recording.find('?'); mark != std::string::npos) recording.resize(mark);
  const double position = services_->player.timeline().position;
  if (recording.empty()) return DataReply{R"({"ok":false,"message":"no raw recording"})", "application/json"};
  auto failed = [recording, position](const std::string& why) {
    log::system("Raw snapshot of {} at {} s failed: {}", recording, position, why);
    return DataReply{R"({"ok":false,"message":)" + jsonString(why) + "}", "application/json"};
  };
  std::shared_ptr<PinnedChunk> held;
  if (cardUnit) {
    platform::Status why;
    held = PinnedChunk::pin(recording, &why);
    if (!held) return failed(why.message());
  }
  const std::optional<std::string> picture = snapshots_->newRawPicturePath();
  if (!picture) return failed("cannot make a folder in " + documentsPath(files::SNAPSHOT_FOLDER));
  return LaterReply{[services = services_, snapshots = snapshots_, keyFrames = services_->player.keyFrameIndex(),
                     recording, position, held, picture = *picture,
                     failed](const std::function<bool()>& keepGoing) -> std::optional<ReadyReply> {
    const std::string record = services->documentsPath(files::IMAGE_PLIST);
    try {
      const exporter::Stills stills =
          exporter::captureStills(held ? held->path() : recording, position, keyFrames.get(), keepGoing);
      exporter::writeStill(picture, picture, stills.front, stills.fix, exporter::Camera::Front);
      if (stills.rear) {
        exporter::writeStill(rearCompanion(picture), rearCompanion(picture), *stills.rear, stills.fix,
                             exporter::Camera::Rear);
      }
      log::system("img.\n{}", picture);
      if (!platform::writeStringList(record, {picture})) throw exporter::ExportError("cannot write " + record);
      snapshots->setPending(picture);
    } catch (const exporter::ExportError& e) {
      files::removeTree(files::parentFolder(picture));
      return failed(e.what());
    }
    services->desktop.post([snapshots, picture] { snapshots->selectRawSnapshot(picture); });
    return DataReply{R"({"ok":true})", "application/json"};
  }};
}

// --- frame steps ----------------------------------------------------------------------------

// "?dir=fwd" or "?dir=back": one picture of both streams while paused. The step itself
// happens on the playback thread; the reply says whether it was asked for.
std::optional<Reply> MyHTTPConnection::stepCommand(const Request& request) {
  const std::optional<std::string> dir = keyValue(request.target, "?dir=");
  if (!dir || (*dir != "fwd" && *dir != "back")) {
    logMissingKey("?dir=fwd or ?dir=back", request.target);
    return DataReply{R"({"error":"dir must be fwd or back"})", "application/json"};
  }
  const auto direction = *dir == "fwd" ? player::StepDirection::Forward : player::StepDirection::Back;
  const bool paused = services_->player.stepSDFileVideo(direction);
  return DataReply{R"({"dir":")" + *dir + R"(","paused":)" + (paused ? "true" : "false") + "}", "application/json"};
}

}  // namespace q58::server

namespace q58::server {

// --- exports of raw recordings -----------------------------------------------------------

namespace {
DataReply jsonReply(std::string body) { return DataReply{std::move(body), "application/json"}; }
}  // namespace

// "?filepath=" the recording (percent-escaped, so it holds no "&"), then optionally
// "&from=" and "&to=" in seconds: the page's marked range, and "&evidence=1" for an
// evidence video in place of the lossless files. The folder is asked for on the
// main thread; the reply is the export's status.
std::optional<Reply> MyHTTPConnection::exportCommand(const Request& request) {
  const std::shared_ptr<ExportService> exports = services_->exports;
  if (!exports) return std::nullopt;
  const auto value = keyValue(request.target, "?filepath=");
  if (!value) {
    logMissingKey("?filepath=", request.target);
    return std::nullopt;
  }
  std::optional<std::string> path = decodedPath(value->substr(0, value->find('&')));
  if (!path) return std::nullopt;
  exporter::ExportRequest export_;
  // "&trip=1": the trip holding the recording, its times in trip time. The lists grouped
  // its files as one drive, so gaps between them are joined. A card trip's units are not
  // files: the unit being played is exported whole, as trip times do not fit it.
  const auto tripKey = keyValue(request.target, "&trip=");
  const bool wholeTrip = tripKey && tripKey->starts_with("1");
  const bool cardTrip = wholeTrip && path->find('?') != std::string::npos;
  if (wholeTrip && !cardTrip && services_->trips) {
    if (std::optional<trip::Trip> trip = services_->trips->tripHolding(*path); trip && trip->members.size() > 1) {
      *path = trip->members.front().path;
      for (std::size_t k = 1; k < trip->members.size(); ++k) export_.following.push_back(trip->members[k].path);
      export_.join = true;
    }
  }
  // A card unit path names the chunk file that holds the unit being played. The export
  // reads that file as it is now, held apart from the next unit start's.
  std::shared_ptr<PinnedChunk> held;
  if (const auto mark = path->find('?'); mark != std::string::npos) path->resize(mark);
  if (exporter::RecordingFile::kindOf(*path) == exporter::RecordingKind::Chunk && files::exists(*path)) {
    platform::Status why;
    held = PinnedChunk::pin(*path, &why);
    if (!held) log::system("Export: cannot hold {}: {}", *path, why.message());
  }

  export_.recording = held ? held->path() : *path;
  export_.gpx = true;
  for (const auto& [key, into] : {std::pair<const char*, std::optional<double>*>{"&from=", &export_.from},
                                  std::pair<const char*, std::optional<double>*>{"&to=", &export_.to}}) {
    if (const auto text = keyValue(request.target, key); text && !text->empty()) {
      // The exporter clamps a time past the recording's end to the end.
      double seconds = 0;
      if (const platform::Status read = platform::parseSeconds(text->substr(0, text->find('&')), seconds); !read.ok()) {
        const std::string why = std::string(key + 1, std::strlen(key) - 2) + ": " + read.message();
        log::system("Export refused: {}", why);
        return jsonReply(R"({"state":"failed","done":0.000,"files":[],"message":)" + jsonString(why) + "}");
      }
      *into = seconds;
    }
  }
  if (cardTrip) export_.from = export_.to = std::nullopt;
  // "&evidence=1": one evidence video in the user's unit and time zone instead.
  if (keyValue(request.target, "&evidence=").value_or("").starts_with("1")) {
    exporter::EvidenceOptions evidence;
    if (services_->settings) {
      const platform::Settings settings = services_->settings->current();
      evidence.unit = settings.speedUnit;
      evidence.zone = settings.timeZone;
    }
    export_.evidence = evidence;
    export_.gpx = false;
  }
  if (exports->begin()) {
    log::system("{} of {} asked", export_.evidence ? "Evidence video" : "Export", export_.recording);
    services_->desktop.post([exports, export_, held] { exports->choose(export_, held); });
  }
  return jsonReply(exports->statusJson());
}

std::optional<Reply> MyHTTPConnection::exportProgressCommand(const Request&) {
  if (!services_->exports) return std::nullopt;
  return jsonReply(services_->exports->statusJson());
}

std::optional<Reply> MyHTTPConnection::exportCancelCommand(const Request&) {
  if (!services_->exports) return std::nullopt;
  services_->exports->cancel();
  return jsonReply(services_->exports->statusJson());
}

// --- settings ----------------------------------------------------------------------------

// The user's settings as JSON. "?set=" and a percent-escaped JSON object of the fields to
// change: the change is checked and stored, and the reply is the settings in force; a
// refused or unstored change adds "error" to them.
std::optional<Reply> MyHTTPConnection::settingsCommand(const Request& request) {
  const std::shared_ptr<platform::SettingsStore> settings = services_->settings;
  if (!settings) return std::nullopt;
  const auto value = keyValue(request.target, "?set=");
  if (!value) return jsonReply(platform::settingsToJson(settings->current()));
  const std::optional<std::string> json = percentDecode(*value);
  const platform::SettingsStore::Change change =
      json ? settings->change(*json) : platform::SettingsStore::Change{settings->current(), "not JSON"};
  std::string body = platform::settingsToJson(change.settings);
  if (!change.error.empty()) {
    log::system("Settings change refused: {}", change.error);
    body.pop_back();  // the closing brace
    body += ",\"error\":" + jsonString(change.error) + "}";
  }
  return jsonReply(std::move(body));
}

}  // namespace q58::server

// The commands of the transport: start, stop, directions, rate, seeks, steps, position.
#include "server/MyHTTPConnection.h"

#include <algorithm>

#include "pagescripts/Scripts.h"
#include "platform/Log.h"
#include "platform/TimeValue.h"
#include "server/CommandHelpers.h"
#include "server/Files.h"
#include "server/Requests.h"
#include "telemetry/Text.h"

namespace q58::server {

// --- transport -----------------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::stopCommand(const Request& request) {
  // The form is emptied before the player stops, and the page gets the same reply whatever either
  // call does.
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
  // Playing is requested before the forward direction, in that order; backwardCommand makes no
  // such first call.
  services_->player.playSDFileVideo();
  services_->player.forwardSDFileVideo();
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::playRateCommand(const Request& request) {
  auto value = keyValue(request.target, "?set=");
  // Without the key the rate stays as it was and the page still gets its normal reply.
  if (!value) logMissingKey("?set=", request.target);
  else services_->player.setRate(telemetry::text::leadingDouble(*value));
  return DocumentRootReply{request.resolved};
}

// --- raw-card playback -------------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::startPlayerCommand(const Request& request) {
  auto value = keyValue(request.target, "?filepath=");
  if (!value) {
    logMissingKey("?filepath=", request.target);
  } else if (auto path = decodedPath(*value)) {
    // Reached only with a path that decoded. An undecodable one starts nothing and, unlike a
    // missing key, is not logged here.
    startTripOrRecording(*path);
    log::system("start_sdPath=\n{}", *path);
  }
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::videoEndCommand(const Request& request) {
  auto value = keyValue(request.target, "?filepath=");
  // "P&updata=true" splits into "P" and "true". Without "&updata=" there is no second part, and
  // the request is a plain query that starts nothing.
  std::vector<std::string> parts = value ? splitAt(*value, "&updata=") : std::vector<std::string>{};
  // Read before initSDFileVideo below, so the reply tells about the recording that was playing and
  // not about the one this request starts. No answer from the player counts as "false".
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
  // ".sd" may stand anywhere in the path, not just at its end, because a card unit path goes on
  // with "?" after the file name.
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
  // "abcd/x.sd" becomes "/x.sd". The check above drops three characters, not four, so that a value
  // of exactly four still gets here and gives an empty path.
  std::string rest = dropCharacters(*path, 4);
  log::system("選sd檔案的來源:\n{}", rest);
  services_->player.initSDFileVideo(rest);
  return DocumentRootReply{request.resolved};
}

// --- the raw player's timeline -------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::positionCommand(const Request&) {
  // One reading serves the whole reply, so position, duration, playing and member belong to the
  // same moment.
  const player::SDFilePlayer::Timeline now = services_->player.timeline();
  std::string tripObject;
  if (std::optional<trip::Trip> trip = playingTrip()) {
    // The trip is fetched separately from the timeline, so the member number may not fit it and is
    // held to the last one. This relies on a trip having at least one member: for an empty list
    // size() - 1 would wrap to a huge number.
    const std::size_t member = std::min(now.member, trip->members.size() - 1);
    // A member that starts 60 s into the trip and is played at 12.5 s gives a trip position of
    // 72.5 s.
    const double position = trip->members[member].offset + now.position;
    // Starts with its own comma and stays empty without a trip, so the reply below is valid JSON
    // in both cases.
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
    // pageSeconds may give no time, playingTrip no trip and placeOf no place; each leaves place
    // empty, the player is not called and the reply is "false".
    const std::optional<double> seconds = pageSeconds(tripValue);
    std::optional<trip::Trip> trip = playingTrip();
    std::optional<trip::Trip::Place> place = trip && seconds ? trip->placeOf(*seconds) : std::nullopt;
    // place->seconds counts from the start of the member, not of the trip: the reverse of the sum
    // in positionCommand.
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
  // Text from the first "&" on is cut off, so "12.5&x=1" reads as 12.5; without one, find gives
  // npos and substr keeps the whole value. A duration of 0 means the length is not known yet, and
  // the general maximum applies.
  const platform::Status read = platform::parseSeconds(value->substr(0, value->find('&')), seconds,
                                                       duration > 0 ? duration : platform::kMaxSeconds);
  if (!read.ok()) {
    log::system("Seek refused: {}", read.message());
    return DataReply{"false"};
  }
  // A well-formed time can still be turned down by the player, which also answers "false".
  return DataReply{services_->player.seek(seconds) ? "true" : "false"};
}

// --- frame steps ----------------------------------------------------------------------------

// "?dir=fwd" or "?dir=back": one picture of both streams while paused. The step itself
// happens on the playback thread; the reply says whether it was asked for.
std::optional<Reply> MyHTTPConnection::stepCommand(const Request& request) {
  const std::optional<std::string> dir = keyValue(request.target, "?dir=");
  // The value is compared whole, so anything added after "fwd" or "back" is refused. The two words
  // are also the only ones that reach the reply below, where dir is put into the JSON without
  // escaping.
  if (!dir || (*dir != "fwd" && *dir != "back")) {
    logMissingKey("?dir=fwd or ?dir=back", request.target);
    return DataReply{R"({"error":"dir must be fwd or back"})", "application/json"};
  }
  const auto direction = *dir == "fwd" ? player::StepDirection::Forward : player::StepDirection::Back;
  // False means the player was not paused and no step was asked for; the reply passes this on as
  // "paused" rather than as an error.
  const bool paused = services_->player.stepSDFileVideo(direction);
  return DataReply{R"({"dir":")" + *dir + R"(","paused":)" + (paused ? "true" : "false") + "}", "application/json"};
}

}  // namespace q58::server

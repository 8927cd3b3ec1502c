// The commands of exports: lossless files or an evidence video, their progress and cancel.
#include "server/MyHTTPConnection.h"

#include <cstring>

#include "exporter/RecordingFile.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "platform/TimeValue.h"
#include "server/CardTripCopy.h"
#include "server/CommandHelpers.h"
#include "server/Files.h"
#include "server/PinnedChunk.h"
#include "server/Requests.h"

namespace q58::server {

// --- exports of raw recordings -----------------------------------------------------------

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
  const std::string named = *path;
  exporter::ExportRequest export_;
  // "&trip=1": the trip holding the recording, its times in trip time. The lists grouped
  // its files as one drive, so gaps between them are joined. A card trip's units are
  // copied out of the card by the export's worker (see below).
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
  std::shared_ptr<const void> held;
  if (const auto mark = path->find('?'); mark != std::string::npos) path->resize(mark);
  if (exporter::RecordingFile::kindOf(*path) == exporter::RecordingKind::Chunk && files::exists(*path)) {
    platform::Status why;
    std::shared_ptr<PinnedChunk> pinned = PinnedChunk::pin(*path, &why);
    if (!pinned) log::system("Export: cannot hold {}: {}", *path, why.message());
    if (pinned) *path = pinned->path();
    held = std::move(pinned);
  }

  export_.recording = *path;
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
  ExportService::Prepare prepare;
  if (cardTrip) {
    // The units holding the marked range (or all of them), copied one by one on the
    // worker. Without the card, the unit being played is exported whole, as trip times
    // do not fit it.
    std::optional<trip::Trip> trip =
        services_->trips && services_->card ? services_->trips->tripHolding(named) : std::nullopt;
    std::optional<CardTripCopy::Plan> plan = trip ? CardTripCopy::planFor(*trip, export_.from, export_.to) : std::nullopt;
    if (plan) {
      auto copy = std::make_shared<CardTripCopy>(*services_->card, plan->units, services_->folders.temporary);
      export_.from = plan->from;
      export_.to = plan->to;
      held = copy;
      prepare = [copy](exporter::ExportRequest& r, const exporter::ProgressHandler& progress) {
        copy->copyInto(r, progress);
      };
    } else {
      export_.from = export_.to = std::nullopt;
    }
  }
  // "&evidence=1": one evidence video in the user's unit and time zone instead.
  if (keyValue(request.target, "&evidence=").value_or("").starts_with("1")) {
    exporter::EvidenceOptions evidence;
    if (services_->settings) {
      const platform::Settings settings = services_->settings->current();
      evidence.unit = settings.speedUnit;
      evidence.zone = settings.timeZone;
      evidence.position = settings.positionFormat;
    }
    export_.evidence = evidence;
    export_.gpx = false;
  }
  if (exports->begin()) {
    log::system("{} of {} asked", export_.evidence ? "Evidence video" : "Export", export_.recording);
    services_->desktop.post([exports, export_, held, prepare] { exports->choose(export_, held, prepare); });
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

}  // namespace q58::server

#include "telemetry/Telemetry.h"

#include "platform/Log.h"
#include "telemetry/ExtractorProcess.h"
#include "telemetry/Text.h"

namespace q58::telemetry {
namespace {

constexpr size_t LENGTH_FIELD = 10;
constexpr size_t TICKS_FIELD = 20;
constexpr double TICKS_PER_SECOND = 90'000;
constexpr float NONZERO_TIMESTAMP = 0.0001f;

}  // namespace

struct TelemetryService::Impl {
  Impl(std::string path, std::string locale, std::string timeZone)
      : extractorPath(std::move(path)), state(std::move(locale), std::move(timeZone)) {}

  void takeReply();
  void decodeRecord(const std::string& payload);

  std::string extractorPath;
  TelemetryState state;
  ExtractorProcess extractor;
  // The extractor's unasked first reply has been read. Until a record arrives the
  // timestamp stays 0, and a later exchange has to ask, or it would wait for nothing.
  bool firstReplyTaken = false;
};

TelemetryService::TelemetryService(std::string extractorPath, std::string locale, std::string timeZone)
    : impl_(std::make_unique<Impl>(std::move(extractorPath), std::move(locale), std::move(timeZone))) {}

TelemetryService::~TelemetryService() = default;

TelemetryState& TelemetryService::state() { return impl_->state; }
const TelemetryState& TelemetryService::state() const { return impl_->state; }

bool TelemetryService::hasExtractor() const { return impl_->extractor.started(); }

std::optional<std::string> TelemetryService::openFile(const std::string& path) {
  // A file without telemetry answers only the end of stream, which changes nothing.
  impl_->state.forgetSource();
  impl_->state.currentTimestamp = 0;
  impl_->firstReplyTaken = false;
  if (platform::Status launched = impl_->extractor.launch(impl_->extractorPath, path); !launched.ok()) {
    log::system("Exception while launching ffmpeg : {}\n", launched.message());
    return std::nullopt;
  }
  return GetGPSdata("0.0");
}

std::string TelemetryService::GetGPSdata(const std::string& position) {
  TelemetryState& state = impl_->state;
  float t = text::leadingFloat(position);
  if (state.currentTimestamp == 0) {
    AskNextGPS(GPSRequest::Next, "");
    return state.GPS2XML();
  }
  std::string timeText = text::fixed(t) + "\n";
  float ts = state.currentTimestamp;
  GPSRequest request;
  if (t <= ts - 1) {
    request = GPSRequest::SeekBack;
  } else if (t > ts + 3) {
    request = GPSRequest::SeekForward;
  } else if (t <= ts) {
    return std::string(NOCHANGE_DOCUMENT);  // the page has not passed the last record yet
  } else {
    request = GPSRequest::Next;
  }
  AskNextGPS(request, timeText);
  return state.GPS2XML();
}

void TelemetryService::AskNextGPS(GPSRequest request, const std::string& timestamp) {
  ExtractorProcess& extractor = impl_->extractor;
  TelemetryState& state = impl_->state;
  if (!extractor.started()) return;

  if (state.currentTimestamp != 0 || impl_->firstReplyTaken) {
    // A request the extractor can no longer receive (a broken pipe) is not an error of its
    // own: the reply that cannot come then reports the stopped extractor.
    switch (request) {
      case GPSRequest::Next: extractor.send("N"); break;
      case GPSRequest::SeekBack: extractor.send("B") && extractor.send(timestamp); break;
      case GPSRequest::SeekForward: extractor.send("F") && extractor.send(timestamp); break;
    }
  }
  impl_->firstReplyTaken = true;
  impl_->takeReply();
}

void TelemetryService::Impl::takeReply() {
  auto deadline = ExtractorProcess::Clock::now() + REPLY_TIMEOUT;
  std::optional<std::string> head = extractor.receive(LENGTH_FIELD, deadline);
  if (!head || head->size() < LENGTH_FIELD) {
    // Closed output or nothing within the time limit: the extractor has stopped. It is
    // ended and reaped, so that a late reply is never taken for a later request's.
    log::system("ffmpeg crashed ?\n");
    state.clearFix(true);
    extractor.end();
    return;
  }
  std::int64_t length = text::leadingInteger(*head);
  if (length == 0) {
    log::system("ffmpeg crashed ?\n");
    state.clearFix(true);
    return;
  }
  if (length < 0) {
    state.clearFix(true);
    return;
  }
  if (length > MAX_REPLY) {
    log::system("ffmpeg crashed ?\n");
    state.clearFix(true);
    extractor.end();
    return;
  }
  std::optional<std::string> payload = extractor.receive(static_cast<size_t>(length), deadline);
  if (!payload) {
    log::system("ffmpeg crashed ?\n");
    state.clearFix(true);
    extractor.end();
    return;
  }
  decodeRecord(text::bytesToUtf8(*payload));
}

void TelemetryService::Impl::decodeRecord(const std::string& payload) {
  // <ticks>:<X>?:<Y>?:<Z>?:...$GPRMC,... where ? is one character that is not the value.
  if (payload.size() < 6) {
    state.clearFix(true);
    return;
  }
  if (payload.starts_with("BLUEOF")) return;  // end of stream: the page keeps its display

  double seconds = static_cast<double>(text::leadingInteger(payload.substr(0, TICKS_FIELD))) / TICKS_PER_SECOND;
  state.currentTimestamp = static_cast<float>(seconds);
  if (state.currentTimestamp == 0) state.currentTimestamp = NONZERO_TIMESTAMP;

  std::vector<std::string> pieces = text::split(payload, ':');
  if (pieces.size() < 4 || pieces[1].empty() || pieces[2].empty() || pieces[3].empty()) {
    state.clearFix(true);
    return;
  }
  auto value = [](const std::string& piece) { return *text::characters(piece, 0, text::characterCount(piece) - 1); };
  state.currentGyro = gyroFragment(value(pieces[1]), value(pieces[2]), value(pieces[3]));

  size_t start = payload.find("$GPRMC,");
  if (start == std::string::npos) {
    state.clearFix(true);
    return;
  }
  std::vector<std::string> fields = text::split(std::string_view(payload).substr(start), ',');
  if (!(fields.size() > 2 && fields[2].starts_with("A") && state.decodeFix(fields))) state.clearFix(true);
}

std::string TelemetryService::GetGPSdata_SD(const TelemetryPair& pair) {
  AskNextGPS_SD(pair);
  return impl_->state.GPS2XML();
}

void TelemetryService::AskNextGPS_SD(const TelemetryPair& pair) {
  TelemetryState& state = impl_->state;
  const std::string& sentence = pair[1];
  // An empty pair: a recording has started and delivered nothing yet.
  if (pair[0].empty() && sentence.empty()) state.forgetSource();
  state.currentTimestamp = NONZERO_TIMESTAMP;

  std::vector<std::string> gyro = text::split(pair[0], ':');
  if (gyro.size() < 3)
    state.currentGyro = gyroFragment("0.0", "0.0", "0.0");
  else
    state.currentGyro = gyroFragment(gyro[0], gyro[1], gyro[2]);

  // The gyro fragment stays whatever happens to the position.
  if (sentence.find("$GPRMC,") == std::string::npos) {
    state.clearFix(false);
    return;
  }
  std::vector<std::string> fields = text::split(sentence, ',');
  if (fields.size() < 5 || !fields[2].starts_with("A")) {
    state.clearFix(false);
    return;
  }
  if (!state.decodeFix(fields)) state.clearFix(false);
}

}  // namespace q58::telemetry

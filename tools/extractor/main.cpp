// q58-extractor: the telemetry extractor of .TS recordings, shipped in the resource folder
// under the name "ffmpeg" and started as  ffmpeg -i <file> -f null -
//
// It answers on standard output: first the first record without being asked, then one reply
// per request read from standard input:
//   N             the next record
//   B<seconds>\n  seek back: the first record at or after that time
//   F<seconds>\n  seek forward: likewise
// A reply is the payload's length as 10 ASCII digits, then the payload: a record
// "<ticks>:<X> :<Y> :<Z> :<sentence>" or "BLUEOF" at the end of the stream. It ends when its
// input ends.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/TimeValue.h"
#include "route/TsTelemetryReader.h"

namespace {

bool writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// "<ticks>:<X> :<Y> :<Z> :<sentence>", or "BLUEOF" at the end.
std::string payloadOf(const std::optional<q58::route::TsRecord>& record) {
  if (!record) return "BLUEOF";
  char head[128];
  std::snprintf(head, sizeof head, "%lld:%f :%f :%f :", static_cast<long long>(record->ticks), record->gyro[0],
                record->gyro[1], record->gyro[2]);
  return head + record->sentence;
}

bool reply(const std::optional<q58::route::TsRecord>& record) {
  std::string payload = payloadOf(record);
  char length[16];
  std::snprintf(length, sizeof length, "%010zu", payload.size());
  return writeAll(length + payload);
}

// One request byte; false at the end of input.
bool readByte(char& c) {
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got == 1) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-i") == 0) path = argv[i + 1];
  if (!path) {
    std::fprintf(stderr, "usage: %s -i <file.TS> -f null -\n", argv[0]);
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);

  q58::route::TsTelemetryReader reader;
  if (const q58::platform::Status opened = reader.open(path); !opened.ok())
    std::fprintf(stderr, "Can't open %s: %s\n", path, opened.message().c_str());  // answers end of stream

  if (!reply(reader.next())) return 1;
  for (char request; readByte(request);) {
    std::optional<q58::route::TsRecord> record;
    if (request == 'N') {
      record = reader.next();
    } else if (request == 'B' || request == 'F') {
      std::string time;
      for (char c; readByte(c) && c != '\n';) time += c;
      // The page's playing time, through the one reader of times; what is no time seeks
      // to the start, as an unreadable number always did.
      double seconds = 0;
      if (!q58::platform::parseSeconds(time, seconds).ok()) seconds = 0;
      record = reader.seek(seconds);
    } else {
      continue;  // not a request
    }
    if (!reply(record)) return 1;
  }
  return 0;
}

#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Status.h"

struct AVFormatContext;
struct AVPacket;

namespace q58::route {

// The start of an open transport stream as players count it: the earliest first timestamp
// of its streams, on the 90 kHz clock. Reads the first packets with packet and seeks back
// to the file's first byte. None when no packet has a timestamp or the seek back fails.
std::optional<std::int64_t> transportStreamStart(AVFormatContext* format, AVPacket* packet);

// One telemetry record of a .TS file.
struct TsRecord {
  std::int64_t ticks = 0;            // from the file's start, 90 kHz
  std::array<double, 3> gyro{};      // X, Y, Z
  std::string sentence;              // up to its zero byte or the payload's end
};

// Reads the telemetry records of a .TS file: the private-data stream (PMT stream type 0x06)
// with one PES per record. Only that stream's packets are read; the others are discarded
// by the demuxer, and seeks search the file instead of reading it through.
// Thread: one thread.
class TsTelemetryReader {
 public:
  TsTelemetryReader();
  ~TsTelemetryReader();
  TsTelemetryReader(const TsTelemetryReader&) = delete;
  TsTelemetryReader& operator=(const TsTelemetryReader&) = delete;

  // Fails with the reason when the file cannot be read as a transport stream. A stream
  // without telemetry opens; it has no records.
  platform::Status open(const std::string& path);
  bool hasTelemetry() const { return telemetryStream_ >= 0; }

  // The next record in file order; none at the end.
  std::optional<TsRecord> next();
  // The first record at or after seconds from the file's start; none when there is none.
  std::optional<TsRecord> seek(double seconds);

 private:
  std::optional<TsRecord> readUntil(std::int64_t pts);
  std::optional<TsRecord> record(const AVPacket& packet) const;
  bool findStartTime();

  struct FormatCloser {
    void operator()(AVFormatContext* context) const;
  };
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  AVPacket* packet_ = nullptr;
  int telemetryStream_ = -1;
  std::int64_t startPts_ = 0;     // the file's first timestamp, 90 kHz
  std::int64_t lastPts_ = -1;     // the last record read, -1 before any
  bool atEnd_ = false;
};

}  // namespace q58::route

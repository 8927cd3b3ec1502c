// The trip model over damaged mark tables and lists: the group around a recording, the
// members' estimates and their reading, the trip's JSON and its route's GeoJSON.
//
// Input: a byte that picks the recording asked for, a byte of slot count, that many mark
// table slots in the compact form of MarkTableFuzzer.cpp (25 bytes each), then lines of the
// opened files' list (up to 16): display label, "|", path, "|", duration text. A path of
// one digit names a file of the scratch folder whose bytes are the rest of its line (most
// are damaged recordings); any other path is taken as it is, with bytes above 0x7f made
// "?" in paths and labels: names that are no UTF-8 are a question of their own (the JSON
// carries such a name's bytes as they are).
//
// The card units keep their estimates (no card is read); files are read on the trips'
// worker, which the entry point waits for with a deadline.
//
// Checks: a trip holds the path asked for; members lie end to end in order with finite,
// non-negative offsets and durations; a trip time falls in a member; the JSON of the trip
// and of its route is one valid document (so every number in it is one).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "card/CardList.h"
#include "card/MarkTable.h"
#include "card/RecordTime.h"
#include "pagescripts/Recordings.h"
#include "platform/Log.h"
#include "trip/Trip.h"
#include "trip/Trips.h"

namespace {

using namespace q58;
using fuzz::check;

constexpr std::size_t MAX_SLOTS = 24;
constexpr std::size_t MAX_LINES = 16;

std::vector<card::CardUnit> cardUnitsOf(fuzz::InputReader& in, const std::string& chunkPath) {
  const std::size_t slots = in.byte() % (MAX_SLOTS + 1);
  std::vector<std::uint8_t> table;
  for (std::size_t s = 0; s < slots && !in.empty(); ++s) {
    std::vector<std::uint8_t> slot(card::MARKTABLE_SLOT_SIZE, 0);
    std::copy(card::MARKTABLE_HEAD.begin(), card::MARKTABLE_HEAD.end(), slot.begin());
    auto put = [&](std::size_t offset, std::size_t n) {
      const auto bytes = in.bytes(n);
      std::copy(bytes.begin(), bytes.end(), slot.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    put(card::SLOT_MARK_TABLE_INDEX, 4);
    if (slot[card::SLOT_MARK_TABLE_INDEX] == 0xee) slot[0] = 0;
    put(card::SLOT_FIRST_SERIAL_INDEX, 4);
    put(card::SLOT_FIRST_RECORD_TIME, 6);
    put(card::SLOT_RECORD_START, 1);
    put(card::SLOT_LAST_SERIAL_INDEX, 4);
    put(card::SLOT_LAST_RECORD_TIME, 6);
    table.insert(table.end(), slot.begin(), slot.end());
  }
  // As the list read keeps them.
  std::vector<card::CardUnit> units;
  const std::vector<card::MarktableStruct> entries = card::scanMarkTable(table.data(), table.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    card::CardUnit unit;
    unit.unit = card::FIRST_DATA_UNIT + static_cast<std::uint32_t>(k);
    unit.path = chunkPath + "?" + std::to_string(unit.unit);
    unit.marked = k == 0 || entries[k].bRecordStart() == 1;
    unit.firstRecordTime = card::bytes_to_time(entries[k].FirstClusterRecordTime());
    unit.lastRecordTime = card::bytes_to_time(entries[k].LastClusterRecordTime());
    unit.firstSerial = entries[k].FirstClusterRecordSerialIndex();
    unit.lastSerial = entries[k].LastClusterRecordSerialIndex();
    units.push_back(std::move(unit));
  }
  return units;
}

pagescripts::RecordingList diskListOf(std::string_view text, const std::filesystem::path& folder) {
  pagescripts::RecordingList list;
  std::size_t start = 0;
  for (std::size_t n = 0; n < MAX_LINES && start < text.size(); ++n) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t bar = line.find('|');
    const std::size_t second = bar == std::string_view::npos ? bar : line.find('|', bar + 1);
    const std::string_view label = line.substr(0, bar);
    std::string_view path = bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1, second - bar - 1);
    const std::string_view duration = second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
    std::string named(path);
    std::string shown(label);
    for (std::string* piece : {&named, &shown})
      for (char& c : *piece)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    if (path.size() == 1 && path[0] >= '0' && path[0] <= '9') {
      named = (folder / ("member-" + std::string(path) + ".sd")).string();
      const int fd = ::open(named.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      check(fd >= 0, "a member file is written");
      if (!duration.empty()) check(::write(fd, duration.data(), duration.size()) >= 0, "write");
      ::close(fd);
    }
    list.display.push_back(std::move(shown));
    list.path.push_back(std::move(named));
    list.duration.emplace_back(duration);
  }
  return list;
}

// A NaN or an infinity printed as a number makes the text no JSON.
void checkJson(const std::string& text) { check(nlohmann::json::accept(text), "valid JSON"); }

void checkTrip(const trip::Trip& trip, const std::string& asked) {
  check(!trip.members.empty(), "a trip has members");
  check(trip.indexOf(asked).has_value(), "the trip holds the recording asked for");
  double end = 0;
  for (const trip::Member& m : trip.members) {
    check(std::isfinite(m.offset) && m.offset >= 0, "a member's offset is a time");
    check(std::isfinite(m.duration) && m.duration >= 0, "a member's duration is a time");
    check(m.offset >= end - 1e-6, "members lie in order");
    end = m.offset + m.duration;
  }
  check(std::isfinite(trip.duration()) && trip.duration() >= end - 1e-6, "the trip ends after its members");
  for (const double at : {-1.0, 0.0, trip.duration() / 2, trip.duration(), trip.duration() + 5}) {
    const auto place = trip.placeOf(at);
    check(place && place->member < trip.members.size(), "a trip time falls in a member");
    check(std::isfinite(place->seconds) && place->seconds >= 0, "the time into the member is a time");
  }
  checkJson(trip::tripJson(trip));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  log::Capture quiet;
  fuzz::InputReader in(data, size);
  const std::uint8_t pick = in.byte();
  const std::filesystem::path folder = fuzz::freshFolder("trip");
  const std::string chunkPath = (folder / "tmpVideo.sd").string();
  auto units = std::make_shared<const std::vector<card::CardUnit>>(cardUnitsOf(in, chunkPath));

  pagescripts::RecordingLists lists;
  lists.replaceDisk(diskListOf(fuzz::asText(in.rest()), folder));
  const auto disk = lists.disk();

  std::vector<std::string> asked;
  for (const card::CardUnit& unit : *units) asked.push_back(unit.path);
  for (const std::string& path : disk->path) asked.push_back(path);
  asked.push_back((folder / "no-such.sd").string());

  trip::Trips trips({lists, [units] { return units; }, nullptr, (folder / "tmpVideoRoute.sd").string(), 4});
  const std::string& path = asked[pick % asked.size()];
  std::optional<trip::Trip> trip = trips.tripHolding(path);
  if (!trip) return 0;
  checkTrip(*trip, path);
  checkJson(trips.routeJson(*trip));
  if (trips.waitUntilRead(*trip, std::chrono::seconds(10))) {
    trip = trips.tripHolding(path);
    check(trip.has_value(), "a trip stays a trip once read");
    checkTrip(*trip, path);
    const std::string route = trips.routeJson(*trip);
    checkJson(route);
    check(route.find("\"complete\":true") != std::string::npos, "a route read whole says so");
  }
  if (const auto signals = trips.signalsOf(path)) {
    check(signals->complete == (signals->signals != nullptr), "a trip's signals are there once it is read");
  }
  return 0;
}

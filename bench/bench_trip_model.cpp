// What the trip of a card of many units costs the command queue: "/trip.html" (the trip
// holding a unit, and its JSON) and "/route.html?trip=" (its route so far), asked first
// and asked again, with every unit still unread. Goal: a few milliseconds each, so that
// the queue goes on answering the page's polls.
//
// usage: bench_trip_model [units, default 65536]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "card/CardList.h"
#include "pagescripts/Recordings.h"
#include "trip/Trip.h"
#include "trip/Trips.h"

namespace {

using namespace q58;
using Clock = std::chrono::steady_clock;

double millisecondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 65536;
  auto units = std::make_shared<std::vector<card::CardUnit>>();
  for (long k = 0; k < count; ++k) {
    card::CardUnit u;
    u.unit = static_cast<std::uint32_t>(24 + k);
    u.path = "/home/driver/Documents/tmpVideo.sd?" + std::to_string(u.unit);
    u.marked = k == 0;
    u.firstRecordTime = 1398961800 + 12 * k;
    u.lastRecordTime = u.firstRecordTime + 11;
    units->push_back(std::move(u));
  }
  std::shared_ptr<const std::vector<card::CardUnit>> listed = units;
  pagescripts::RecordingLists lists;
  // No card reader: the units keep their estimates, as while a long card is being read.
  trip::Trips trips({lists, [listed] { return listed; }, nullptr, {}});
  const std::string middle = (*listed)[static_cast<std::size_t>(count / 2)].path;
  std::printf("a trip of %ld card units\n", count);
  {
    // Another list read of the same units: the groups are made anew.
    trip::Trips fresh({lists, [listed] { return listed; }, nullptr, {}});
    std::printf("  the card's groups made: %.1f ms\n", millisecondsOf([&] { fresh.tripHolding(middle); }));
  }
  for (const char* round : {"first", "again"}) {
    std::size_t bytes = 0;
    const double trip = millisecondsOf([&] { bytes = trips.tripJsonOf(middle)->size(); });
    std::printf("  %-5s /trip.html: %8.1f ms (%zu bytes)\n", round, trip, bytes);
    std::optional<trip::Trip> held;
    const double model = millisecondsOf([&] { held = trips.tripHolding(middle); });
    const double json = millisecondsOf([&] { bytes = trip::tripJson(*held).size(); });
    std::printf("  %-5s   of which the model %.1f ms, its JSON %.1f ms\n", round, model, json);
    const double route = millisecondsOf([&] { bytes = trips.routeJsonOf(middle)->size(); });
    std::printf("  %-5s /route.html?trip=: %8.1f ms (%zu bytes)\n", round, route, bytes);
  }
  return 0;
}

// The trip model: groups of the lists, trip time and members, and what reading the
// members gives, over generated recordings (a folder of .sd files, a card image).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CardImage.h"
#include "Recordings.h"
#include "SdRecording.h"
#include "TsFile.h"
#include "TempDir.h"
#include "card/CardAccess.h"
#include "card/CardList.h"
#include "player/CardTail.h"
#include "platform/PageBridge.h"
#include "trip/Trip.h"
#include "trip/Trips.h"
#include "WaitFor.h"

namespace q58::trip {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

std::string labelsText(const std::vector<std::string>& display) {
  std::string text;
  for (const auto& d : display) text += "[" + d + "]";
  return text;
}

TEST(Trip, GroupIsTheEntriesFromTheStartMarkToTheNext) {
  const std::vector<std::string> display = {"+ a", "b", "c", "+ d", "e", "+ f"};
  const struct {
    std::size_t index, first, end;
  } cases[] = {{0, 0, 3}, {1, 0, 3}, {2, 0, 3}, {3, 3, 5}, {4, 3, 5}, {5, 5, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(groupAround(display, c.index), std::make_pair(c.first, c.end));
  }
  // Without a mark in front, the group begins with the list.
  EXPECT_EQ(groupAround({"a", "b", "+ c"}, 1), std::make_pair(std::size_t{0}, std::size_t{2})) << labelsText({"a", "b"});
}

TEST(Trip, TripTimeFallsInTheMemberThatHoldsIt) {
  Trip trip;
  for (double d : {10.0, 12.5, 11.0}) trip.members.push_back(Member{"m", 0, d, false});
  trip.layOut();
  EXPECT_DOUBLE_EQ(trip.members[1].offset, 10.0);
  EXPECT_DOUBLE_EQ(trip.members[2].offset, 22.5);
  EXPECT_DOUBLE_EQ(trip.duration(), 33.5);
  const struct {
    double at;
    std::size_t member;
    double seconds;
  } cases[] = {
      {0, 0, 0},          {-3, 0, 0},       {NAN, 0, 0},         {9.99, 0, 9.99}, {10, 1, 0},
      {22.4, 1, 12.4},    {22.5, 2, 0},     {33.4, 2, 10.9},     {33.5, 2, 11.0}, {1e9, 2, 11.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    auto place = trip.placeOf(c.at);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->member, c.member);
    EXPECT_NEAR(place->seconds, c.seconds, 1e-9);
  }
  EXPECT_FALSE(Trip{}.placeOf(1));
}

TEST(Trip, JsonCarriesStartDurationAndMembers) {
  Trip trip;
  trip.start = 1398961800;  // 2014-05-01 16:30:00 UTC
  trip.members = {{"/a \"1\".sd", 0, 1.5, false}, {"/b\xe9.sd", 0, 2, true}};
  trip.layOut();
  // A name in another encoding than UTF-8 (Latin-1 here) still makes valid JSON.
  EXPECT_EQ(tripJson(trip),
            R"({"start":"2014-05-01T16:30:00Z","duration":3.500,"members":[)"
            R"({"path":"/a \"1\".sd","offset":0.000,"duration":1.500,"estimated":false},)"
            R"({"path":"/b\ufffd.sd","offset":1.500,"duration":2.000,"estimated":true}]})");
}

// Small recordings that tell their members apart by frame numbers and start times.
fixtures::SdRecordingOptions memberOptions(int k, int frames) {
  fixtures::SdRecordingOptions o;
  o.mainWidth = 640;
  o.mainHeight = 480;
  o.subWidth = 320;
  o.subHeight = 240;
  o.frameCount = frames;
  o.firstFrameNumber = 1000 * k;
  o.second = 10 * k;
  o.longitude = 121.5 + 0.01 * k;
  return o;
}

double utcOf(int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 2014 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<double>(timegm(&t));
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The trip's joined signals once complete; null at the deadline.
std::shared_ptr<const events::Signals> joinedSignals(Trips& trips, const std::string& path) {
  // The worker joins them meanwhile.
  std::optional<Trips::TripSignals> found;
  testsupport::waitFor([&] {
    found = trips.signalsOf(path);
    return !found || found->complete;
  }, 60s);
  return found && found->complete ? found->signals : nullptr;
}

// A folder of .sd files in two groups: the first three files and the last two.
TEST(Trips, FilesOfAGroupFormOneTripWithDurationsFromTheirPictures) {
  TempDir dir("trips");
  pagescripts::RecordingLists lists;
  const int frames[] = {45, 60, 30, 45, 30};
  for (int k = 0; k < 5; ++k) {
    const std::string path = dir.file("rec" + std::to_string(k) + ".sd");
    fixtures::writeSdFile(path, testsupport::cachedRecording(memberOptions(k, frames[k])));
    lists.discovery.display.push_back((k == 0 || k == 3 ? "+ " : "") + std::to_string(k));
    lists.discovery.path.push_back(path);
    lists.discovery.duration.push_back("32");
  }
  Trips trips({lists, {}, nullptr, {}});
  EXPECT_FALSE(trips.tripHolding(dir.file("elsewhere.sd")));

  std::optional<Trip> first = trips.tripHolding(lists.discovery.path[1]);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->members.size(), 3u);
  ASSERT_TRUE(trips.waitUntilRead(*first, 60s));

  first = trips.tripHolding(lists.discovery.path[2]);
  const double lengths[] = {1.5, 2.0, 1.0};
  double offset = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(first->members[k].path, lists.discovery.path[k]);
    EXPECT_FALSE(first->members[k].estimated);
    EXPECT_NEAR(first->members[k].duration, lengths[k], 1e-9);
    EXPECT_NEAR(first->members[k].offset, offset, 1e-9);
    offset += lengths[k];
  }
  EXPECT_NEAR(first->start, utcOf(16, 30, 0), 1.0);

  // Trip time 2.0 is half a second into the second member.
  auto place = first->placeOf(2.0);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->member, 1u);
  EXPECT_NEAR(place->seconds, 0.5, 1e-9);

  std::optional<Trip> second = trips.tripHolding(lists.discovery.path[4]);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->members.size(), 2u);
  EXPECT_EQ(second->members[0].path, lists.discovery.path[3]);

  // The same reading serves the events: the members' signals joined, in trip time.
  const std::shared_ptr<const events::Signals> signals = joinedSignals(trips, lists.discovery.path[0]);
  ASSERT_TRUE(signals);
  ASSERT_FALSE(signals->places.empty());
  EXPECT_LT(signals->places.front()[0], 0.5);
  EXPECT_GT(signals->places.back()[0], 3.5);  // the third member's, at its offset
  EXPECT_FALSE(trips.signalsOf(dir.file("elsewhere.sd")));

  // The route covers every member, in trip time, and tells where each member begins.
  const std::string route = trips.routeJson(*first);
  EXPECT_NE(route.find(R"("complete":true)"), std::string::npos) << route;
  EXPECT_NE(route.find(R"("total":3)"), std::string::npos);
  EXPECT_NE(route.find(R"("members":[0,)"), std::string::npos) << route;
  for (int k = 0; k < 3; ++k) {
    // Each member's longitude (121.5 + 0.01 k) appears among the positions.
    EXPECT_NE(route.find("[121.5" + std::to_string(k)), std::string::npos) << k << route;
  }
  EXPECT_EQ(route.find("[121.53"), std::string::npos) << "a member of the other trip";
  // These members lie a kilometre apart, ten seconds of fix time from each other: no way
  // driven joins them, so each is a line of its own (a drive that goes on is one line: below).
  EXPECT_EQ(count(route, R"("type":"MultiLineString")"), 1u) << route;
}

// One drive of 49 s at 60 km/h with a fix a second, each written once, recorded as five files that follow one
// another (9.8 s each), as a card's units of one recording are; the members' edges lie at
// 9.8, 19.6, 29.4 and 39.2 s.
struct FiveMemberDrive {
  static constexpr int MEMBER_FRAMES = 294;
  TempDir dir{"trips-drive"};
  pagescripts::RecordingLists lists;
  Trips trips{{lists, {}, nullptr, {}}};

  explicit FiveMemberDrive(const std::function<void(fixtures::SdRecordingOptions&)>& setUp) {
    for (int k = 0; k < 5; ++k) {
      fixtures::SdRecordingOptions o = testsupport::smallOptions(MEMBER_FRAMES);
      // Large frames: a page holds few, so that a member's first samples lie near its start
      // (a page's samples have the time of its last frame).
      o.crf = 1;
      o.speedKmh = 60;
      o.fixIntervalMs = 1000;
      o.fixWrittenOnce = true;  // a member's first fix is the first after its start
      setUp(o);
      o.driveStartMs = k * MEMBER_FRAMES * 1000 / 30;
      o.firstFrameNumber = k * MEMBER_FRAMES;
      const std::string path = dir.file("drive" + std::to_string(k) + ".sd");
      fixtures::writeSdFile(path, fixtures::makeSdRecording(o));
      lists.discovery.display.push_back(k == 0 ? "+ drive" : "drive");
      lists.discovery.path.push_back(path);
      lists.discovery.duration.push_back("10");
    }
  }
  const std::string& member(std::size_t k) const { return lists.discovery.path[k]; }
};

// The events of a drive over five members are those of the drive: a member's edge is no
// moment of its own.
TEST(Trips, EventsOfADriveOverFiveMembersAreThoseOfTheDrive) {
  struct Case {
    const char* name;
    std::function<void(fixtures::SdRecordingOptions&)> setUp;
    std::vector<std::pair<events::Kind, double>> events;  // kind, trip time within 0.15 s
  };
  const Case cases[] = {
      {"a steady drive", [](fixtures::SdRecordingOptions& o) { o.roadNoiseG = 0; }, {}},
      {"road noise of 0.3 g", [](fixtures::SdRecordingOptions& o) { o.roadNoiseG = 0.3; }, {}},
      // Read member by member, the running median at each edge sees only one side of the
      // swing: a false shock at the members' starts and ends.
      {"a winding road", [](fixtures::SdRecordingOptions& o) { o.roadNoiseG = 0.05, o.swayG = 0.9; }, {}},
      {"a shock 0.2 s after the third member's start",
       [](fixtures::SdRecordingOptions& o) { o.roadNoiseG = 0.2, o.swayG = 0.5, o.shocks = {{19800, 1.2, 100}}; },
       {{events::Kind::Shock, 19.8}}},
      {"a shock 0.2 s before the second member's end",
       [](fixtures::SdRecordingOptions& o) { o.roadNoiseG = 0.2, o.swayG = 0.5, o.shocks = {{19400, 1.2, 100}}; },
       {{events::Kind::Shock, 19.4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FiveMemberDrive drive(c.setUp);
    const std::shared_ptr<const events::Signals> signals = joinedSignals(drive.trips, drive.member(2));
    ASSERT_TRUE(signals);
    const std::vector<events::Event> found = events::findEvents(*signals, {});
    ASSERT_EQ(found.size(), c.events.size()) << events::eventsJson(found);
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].kind, c.events[i].first);
      EXPECT_NEAR(found[i].seconds, c.events[i].second, 0.15);
    }
  }
}

// 60 km/h for 49 s is 816.7 m, the steps between the members' fixes included; the fixes go
// on as one line.
TEST(Trips, DistanceOfADriveOverFiveMembersCountsTheStepsBetweenThem) {
  FiveMemberDrive drive([](fixtures::SdRecordingOptions&) {});
  std::optional<Trip> trip = drive.trips.tripHolding(drive.member(0));
  ASSERT_TRUE(trip && drive.trips.waitUntilRead(*trip, 60s));
  trip = drive.trips.tripHolding(drive.member(0));
  EXPECT_NEAR(trip->duration(), 49.0, 1e-6);
  const std::string route = drive.trips.routeJson(*trip);
  const std::size_t at = route.find(R"("distance":)");
  ASSERT_NE(at, std::string::npos) << route;
  const double metres = std::stod(route.substr(at + 11));
  // The last fix is at 48 s: 800 m from the first, plus the curve of the way.
  EXPECT_NEAR(metres, 60 / 3.6 * 48, 5.0) << route.substr(at, 40);
  EXPECT_EQ(count(route, R"("type":"LineString")"), 1u) << "one line across the members";
}

// A card of 65,536 units in one trip, some with record times a damaged mark table gives:
// the trip is made of them all, each estimate within what a unit can hold, and the group
// is gone through once per list read (a second ask finds the same members).
TEST(Trips, ALongCardTripHasBoundedEstimates) {
  constexpr std::size_t UNITS = 65536;
  auto units = std::make_shared<std::vector<card::CardUnit>>();
  for (std::size_t k = 0; k < UNITS; ++k) {
    card::CardUnit u;
    u.unit = static_cast<std::uint32_t>(24 + k);
    u.path = "/documents/tmpVideo.sd?" + std::to_string(u.unit);
    u.marked = k == 0;
    u.firstRecordTime = 1398961800 + 12 * static_cast<std::time_t>(k);
    u.lastRecordTime = u.firstRecordTime + 11;
    units->push_back(std::move(u));
  }
  struct Damage {
    std::size_t unit;
    std::time_t first, last;
  };
  const Damage damaged[] = {
      {10, 0, 362880000000},                                  // 11,500 years
      {11, 1398961800, 0},                                    // before its start
      {12, std::numeric_limits<std::time_t>::min(), std::numeric_limits<std::time_t>::max()},
  };
  for (const Damage& d : damaged) (*units)[d.unit].firstRecordTime = d.first, (*units)[d.unit].lastRecordTime = d.last;
  std::shared_ptr<const std::vector<card::CardUnit>> listed = units;
  pagescripts::RecordingLists lists;
  Trips trips({lists, [listed] { return listed; }, nullptr, {}});

  const std::optional<Trip> trip = trips.tripHolding((*units)[UNITS / 2].path);
  ASSERT_TRUE(trip);
  ASSERT_EQ(trip->members.size(), UNITS);
  for (const Member& m : trip->members) {
    ASSERT_TRUE(m.estimated);
    ASSERT_GE(m.duration, 1.0) << m.path;
    ASSERT_LE(m.duration, 600.0) << m.path;
  }
  EXPECT_DOUBLE_EQ(trip->members[13].duration, 12.0);
  EXPECT_LT(trip->duration(), 12.0 * UNITS + 3 * 600.0);
  const std::optional<Trip> again = trips.tripHolding((*units)[UNITS - 1].path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->members.size(), UNITS);
  EXPECT_EQ(tripJson(*again), tripJson(*trip));
}

// A .TS member whose clock steps back (two files joined end to end) is read like any other:
// its route goes on on a new line, the trip's events are complete, nothing ends.
TEST(Trips, ATsMemberWhoseClockStepsBackIsReadLikeAnyOther) {
  TempDir dir("trips-ts");
  // The second file's clock lies before the first one's: every time in it, before the
  // joined file's start.
  fixtures::TsFileOptions later, earlier;
  later.seconds = earlier.seconds = 6;
  later.startPts = earlier.startPts + 20 * 90000;
  const std::string one = dir.file("one.TS"), two = dir.file("two.TS"), joined = dir.file("joined.TS");
  ASSERT_EQ(fixtures::writeTsFile(one, later), std::nullopt);
  ASSERT_EQ(fixtures::writeTsFile(two, earlier), std::nullopt);
  {
    std::ifstream first(one, std::ios::binary), second(two, std::ios::binary);
    std::ofstream(joined, std::ios::binary) << first.rdbuf() << second.rdbuf();
  }
  pagescripts::RecordingLists lists;
  lists.discovery.display = {"+ one", "joined"};
  lists.discovery.path = {one, joined};
  lists.discovery.duration = {"6", "12"};
  Trips trips({lists, {}, nullptr, {}});
  const std::shared_ptr<const events::Signals> signals = joinedSignals(trips, joined);
  ASSERT_TRUE(signals);
  EXPECT_FALSE(signals->gForce.empty());
  const std::optional<Trip> trip = trips.tripHolding(one);
  ASSERT_TRUE(trip);
  for (const Member& m : trip->members) EXPECT_FALSE(m.estimated) << m.path;
  const std::string route = trips.routeJson(*trip);
  EXPECT_NE(route.find(R"("complete":true)"), std::string::npos) << route;
  EXPECT_NE(route.find(R"("type":"MultiLineString")"), std::string::npos) << route;
}

class NullBridge final : public platform::PageBridge {
 public:
  void showLoading() override {}
  void hideLoading() override {}
  void showImageButton() override {}
  void hideImageButton() override {}
  void setMainImage(platform::Image) override {}
  void setSubImage(platform::Image) override {}
  void updateUI_List() override {}
  void updateUI_hideOpenBtn() override {}
  void performOnMainThread(std::function<void()> work) override { work(); }
};

// A card image with a trip of five units and a second of two, listed by the card's list
// read; the trips read the units in runs beside the player's chunk file.
TEST(Trips, CardUnitsOfARecordingFormOneTripReadInRuns) {
  TempDir dir("trips-card");
  fixtures::CardImage image;
  for (int k = 0; k < 7; ++k) {
    fixtures::CardSlot slot;
    slot.firstTime = fixtures::recordTimeShownAt(2014, 5, 1, 16, 30, 12 * k);
    slot.lastTime = fixtures::recordTimeShownAt(2014, 5, 1, 16, 30, 12 * k + 11);
    slot.recordStart = k == 0 || k == 5 ? 1 : 0;
    slot.content = fixtures::dataUnits(testsupport::cachedRecording(memberOptions(k, 30 + 3 * k))).front();
    image.slots.push_back(std::move(slot));
  }
  const std::string imagePath = dir.file("card.img");
  ASSERT_TRUE(fixtures::writeCardImage(imagePath, image));

  card::CardAccess::Config config;
  config.devicePath = imagePath;
  config.chunkPath = dir.file("tmpVideo.sd");
  card::CardAccess card(config);
  NullBridge bridge;
  card::GetSDList(card, bridge, dir.file("PlayerConf.js"));
  const auto units = card::listedCardUnits();
  ASSERT_EQ(units->size(), 7u);

  pagescripts::RecordingLists lists;
  Trips trips({lists, {}, &card, dir.file("tmpVideoRoute.sd"), 3});
  std::optional<Trip> trip = trips.tripHolding((*units)[2].path);
  ASSERT_TRUE(trip);
  ASSERT_EQ(trip->members.size(), 5u);
  // Before the units are read, the mark table's record times estimate them.
  for (const Member& m : trip->members) {
    if (m.estimated) {
      EXPECT_DOUBLE_EQ(m.duration, 12.0);
    }
  }
  ASSERT_TRUE(trips.waitUntilRead(*trip, 60s));
  trip = trips.tripHolding((*units)[0].path);
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(trip->members[k].path, config.chunkPath + "?" + std::to_string(24 + k));
    EXPECT_FALSE(trip->members[k].estimated);
    EXPECT_NEAR(trip->members[k].duration, (30 + 3 * k) / 30.0, 1e-9);
  }
  const std::string route = trips.routeJson(*trip);
  EXPECT_NE(route.find(R"("complete":true)"), std::string::npos);
  for (int k = 0; k < 5; ++k) EXPECT_NE(route.find("[121.5" + std::to_string(k)), std::string::npos) << k;
  // The player's chunk file is untouched by the trips' reading; theirs is gone.
  EXPECT_FALSE(std::filesystem::exists(dir.file("tmpVideoRoute.sd")));

  std::optional<Trip> second = trips.tripHolding((*units)[6].path);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->members.size(), 2u);
  EXPECT_EQ(second->members[0].path, (*units)[5].path);
}

// A run of units whose copy fails is read again unit by unit: each good unit keeps its
// route and length, and only the bad one stays an estimate.
TEST(Trips, AFailedRunOfCardUnitsIsReadAgainUnitByUnit) {
  // Fails every read that takes in the bad unit, as a read error there does.
  class BadUnitCard : public card::CardAccess {
   public:
    using CardAccess::CardAccess;
    std::optional<std::uint32_t> bad;
    card::ReadOutcome readCardUnitsInto(std::uint32_t first, std::uint32_t count, const std::string& into) override {
      if (bad && *bad >= first && *bad < first + count) {
        std::remove(into.c_str());
        return card::ReadOutcome::Failed;
      }
      return CardAccess::readCardUnitsInto(first, count, into);
    }
  };
  const struct Case {
    const char* name;
    bool imageEndsInsideTheLast;    // the card ends half way through the last unit
    std::optional<std::uint32_t> bad;  // else a read error in this unit
    std::vector<bool> read;         // per member
  } cases[] = {
      {"past the image's end", true, std::nullopt, {true, true, true, true, false}},
      {"a read error in one unit", false, 25, {true, false, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("trips-card-bad");
    fixtures::CardImage image;
    for (int k = 0; k < 5; ++k) {
      fixtures::CardSlot slot;
      slot.firstTime = fixtures::recordTimeShownAt(2014, 5, 1, 16, 30, 12 * k);
      slot.lastTime = fixtures::recordTimeShownAt(2014, 5, 1, 16, 30, 12 * k + 11);
      slot.recordStart = k == 0 ? 1 : 0;
      slot.content = fixtures::dataUnits(testsupport::cachedRecording(memberOptions(k, 30 + 3 * k))).front();
      image.slots.push_back(std::move(slot));
    }
    const std::string imagePath = dir.file("card.img");
    ASSERT_TRUE(fixtures::writeCardImage(imagePath, image));
    if (c.imageEndsInsideTheLast) {
      ASSERT_EQ(::truncate(imagePath.c_str(), static_cast<off_t>((24 + 4) * card::CARD_UNIT_SIZE + 4096)), 0);
    }
    card::CardAccess::Config config;
    config.devicePath = imagePath;
    config.chunkPath = dir.file("tmpVideo.sd");
    BadUnitCard card(config);
    card.bad = c.bad;
    NullBridge bridge;
    card::GetSDList(card, bridge, dir.file("PlayerConf.js"));
    const auto units = card::listedCardUnits();
    ASSERT_EQ(units->size(), 5u);

    pagescripts::RecordingLists lists;
    Trips trips({lists, {}, &card, dir.file("tmpVideoRoute.sd"), 5});
    std::optional<Trip> trip = trips.tripHolding((*units)[0].path);
    ASSERT_TRUE(trip);
    ASSERT_TRUE(trips.waitUntilRead(*trip, 60s));
    trip = trips.tripHolding((*units)[0].path);
    ASSERT_EQ(trip->members.size(), 5u);
    const std::string route = trips.routeJson(*trip);
    for (std::size_t k = 0; k < 5; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(!trip->members[k].estimated, c.read[k]);
      if (c.read[k]) {
        EXPECT_NEAR(trip->members[k].duration, static_cast<double>(30 + 3 * k) / 30.0, 1e-9);
        EXPECT_NE(route.find("[121.5" + std::to_string(k)), std::string::npos);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("tmpVideoRoute.sd")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("tmpVideoRoute.sd-unit.sd")));
  }
}

// Units the camera wrote after its last mark table entry: two of one drive (the second's
// pages go on from the first's) make one trip, a unit of a new drive one of its own.
TEST(Trips, RecoveredUnitsOfOneDriveFormOneTrip) {
  TempDir dir("trips-recovered");
  auto unitAt = [](int minute, int second, std::uint32_t firstSerial) {
    fixtures::SdRecordingOptions o = testsupport::smallOptions(30);
    o.minute = minute;
    o.second = second;
    o.firstSerialIndex = firstSerial;
    return fixtures::dataUnits(fixtures::makeSdRecording(o)).front();
  };
  fixtures::CardImage image;
  fixtures::CardSlot slot;
  slot.firstTime = {214, 5, 1, 16, 29, 0};  // the camera's clock: 16:29 UTC
  slot.lastTime = {214, 5, 1, 16, 29, 1};
  slot.recordStart = 1;
  slot.content = unitAt(29, 0, 1);
  image.slots.push_back(std::move(slot));
  image.unlistedUnits = {unitAt(31, 0, 7000), unitAt(31, 12, 7000 + 1024), unitAt(40, 0, 1)};
  image.extraUnits = 1;
  const std::string imagePath = dir.file("card.img");
  ASSERT_TRUE(fixtures::writeCardImage(imagePath, image));
  card::CardAccess::Config config;
  config.devicePath = imagePath;
  config.chunkPath = dir.file("tmpVideo.sd");
  card::CardAccess card(config);
  NullBridge bridge;
  card::GetSDList(card, bridge, dir.file("PlayerConf.js"),
                  [](card::CardAccess& c, std::uint32_t lastListed) { return player::findCardTail(c, lastListed); });
  const auto units = card::listedCardUnits();
  ASSERT_EQ(units->size(), 4u);

  pagescripts::RecordingLists lists;
  Trips trips({lists, {}, &card, dir.file("tmpVideoRoute.sd"), 3});
  const auto membersOf = [&](std::size_t k) {
    std::vector<std::string> paths;
    if (const std::optional<Trip> trip = trips.tripHolding((*units)[k].path)) {
      for (const Member& m : trip->members) paths.push_back(m.path);
    }
    return paths;
  };
  const std::string chunk = config.chunkPath + "?";
  EXPECT_EQ(membersOf(0), std::vector<std::string>{chunk + "24"});
  EXPECT_EQ(membersOf(2), (std::vector<std::string>{chunk + "25", chunk + "26"}));
  EXPECT_EQ(membersOf(1), membersOf(2));
  EXPECT_EQ(membersOf(3), std::vector<std::string>{chunk + "27"});
}

}  // namespace
}  // namespace q58::trip

#include "server/CardTripCopy.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "card/CardList.h"
#include "exporter/ExportError.h"
#include "platform/Log.h"

namespace q58::server {

// The unit of a card unit path "<chunk file>?<unit>"; none for anything else.
std::optional<std::uint32_t> dataUnitOf(const std::string& path) {
  const std::size_t mark = path.find('?');
  // The length counts the "?" too, so at most nine digits pass and the sum below cannot overflow.
  if (mark == std::string::npos || mark + 1 == path.size() || path.size() - mark > 10) return std::nullopt;
  std::uint64_t unit = 0;
  for (std::size_t k = mark + 1; k < path.size(); ++k) {
    if (path[k] < '0' || path[k] > '9') return std::nullopt;
    unit = unit * 10 + static_cast<std::uint64_t>(path[k] - '0');
  }
  if (unit < card::FIRST_DATA_UNIT || unit > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(unit);
}

std::optional<CardTripCopy::Plan> CardTripCopy::planFor(const trip::Trip& trip, std::optional<double> from,
                                                        std::optional<double> to) {
  if (trip.members.empty()) return std::nullopt;
  std::size_t first = 0;
  std::size_t last = trip.members.size() - 1;
  if (from) {
    // A time that placeOf cannot place leaves the trip's own end in force.
    if (const auto place = trip.placeOf(*from)) first = place->member;
  }
  if (to) {
    if (const auto place = trip.placeOf(*to)) last = place->member;
  }
  // A reversed range still yields one member.
  if (last < first) last = first;
  Plan plan;
  for (std::size_t k = first; k <= last; ++k) {
    const std::optional<std::uint32_t> unit = dataUnitOf(trip.members[k].path);
    if (!unit) return std::nullopt;
    plan.units.push_back(*unit);
  }
  // With members at offsets 0, 60 and 120, a range of 70 to 130 starting in the second becomes 10
  // to 70.
  const double offset = trip.members[first].offset;
  if (from) plan.from = std::max(*from - offset, 0.0);
  if (to) plan.to = std::max(*to - offset, 0.0);
  return plan;
}

CardTripCopy::CardTripCopy(card::CardAccess& card, std::vector<std::uint32_t> units, std::string temporaryFolder)
    : card_(card), units_(std::move(units)), temporaryFolder_(std::move(temporaryFolder)) {}

CardTripCopy::~CardTripCopy() {
  // Empty until mkdtemp has succeeded, so there is nothing to remove.
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void CardTripCopy::copyInto(exporter::ExportRequest& request, const exporter::ProgressHandler& progress) {
  // A folder only this user may enter: the copies are the user's recordings.
  std::string pattern = (std::filesystem::path(temporaryFolder_) / "q58-trip-export-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw exporter::ExportError("cannot make a folder in " + temporaryFolder_);
  folder_ = pattern;
  std::vector<std::string> copies;
  for (std::size_t k = 0; k < units_.size(); ++k) {
    if (progress && !progress(static_cast<double>(k) / static_cast<double>(units_.size()))) {
      throw exporter::ExportError("cancelled", true);
    }
    const std::string copy = (std::filesystem::path(folder_) / ("unit-" + std::to_string(units_[k]) + ".sd")).string();
    if (card_.readCardUnitsInto(units_[k], 1, copy) != card::ReadOutcome::Succeeded) {
      throw exporter::ExportError("cannot read the card's unit " + std::to_string(units_[k]));
    }
    copies.push_back(copy);
  }
  log::system("Export: {} card units copied into {}", copies.size(), folder_);
  request.recording = copies.front();
  request.following.assign(copies.begin() + 1, copies.end());
  request.join = true;
  // The copies are new files: when a unit was recorded is the mark table's word.
  request.recordedAt.assign(units_.size(), std::nan(""));
  if (const auto listed = card::listedCardUnits()) {
    for (std::size_t k = 0; k < units_.size(); ++k) {
      for (const card::CardUnit& u : *listed) {
        if (u.unit == units_[k] && u.firstRecordTime > 0) request.recordedAt[k] = static_cast<double>(u.firstRecordTime);
      }
    }
  }
}

}  // namespace q58::server

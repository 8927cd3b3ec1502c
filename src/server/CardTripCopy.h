#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/CardAccess.h"
#include "exporter/Exporter.h"
#include "trip/Trip.h"

namespace q58::server {

// The data unit of a card unit path "<chunk file>?<unit>"; none for anything else.
std::optional<std::uint32_t> dataUnitOf(const std::string& path);

// The card units of a trip that an export reads, copied out of the card on the export's
// worker, each into a chunk file of its own, in a folder that goes with this object. The
// player's chunk files hold one unit and the next at most, so a trip's export cannot read
// them.
class CardTripCopy {
 public:
  // The members of trip that hold the range [from, to] of trip time (the whole trip
  // without one), as card data units; the range's times made relative to the first of
  // them. None when a member is no card data unit.
  struct Plan {
    std::vector<std::uint32_t> units;
    std::optional<double> from;
    std::optional<double> to;
  };
  static std::optional<Plan> planFor(const trip::Trip& trip, std::optional<double> from, std::optional<double> to);

  // temporaryFolder: where the folder of copies is made.
  CardTripCopy(card::CardAccess& card, std::vector<std::uint32_t> units, std::string temporaryFolder);
  ~CardTripCopy();
  CardTripCopy(const CardTripCopy&) = delete;
  CardTripCopy& operator=(const CardTripCopy&) = delete;

  // Copies the units, one at a time, and points request at them: the first as its
  // recording, the others following, joined. progress gets the share copied, and a false
  // from it cancels. Throws exporter::ExportError when a unit cannot be read, or cancelled.
  void copyInto(exporter::ExportRequest& request, const exporter::ProgressHandler& progress);

 private:
  card::CardAccess& card_;
  const std::vector<std::uint32_t> units_;
  const std::string temporaryFolder_;
  std::string folder_;  // made by copyInto
};

}  // namespace q58::server

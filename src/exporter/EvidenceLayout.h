#pragma once
// Where the pictures, the bar and the map go in an evidence video, and what the bar says.
// Pure functions: no drawing, no decoding.
#include <optional>
#include <string>

#include "platform/Settings.h"
#include "platform/ZoneTime.h"

namespace q58::exporter {

enum class EvidenceLayoutKind {
  Inset,  // the front picture with the rear one small in a corner
  Side,   // the two side by side
  Front,  // the front picture only
  Rear,   // the rear picture only
};

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect&) const = default;
};

// The output picture: each part's place in it; a part not shown is empty. Every size and
// place is even, as 4:2:0 pictures need.
struct EvidenceLayout {
  int width = 0, height = 0;
  Rect front, rear, bar, map;
  bool operator==(const EvidenceLayout&) const = default;
};

// How an evidence video is made.
struct EvidenceOptions {
  EvidenceLayoutKind layout = EvidenceLayoutKind::Inset;
  Corner corner = Corner::TopRight;
  int crf = 20;
  std::string preset = "veryfast";
  bool map = false;  // a small map of the route with the car's place
  platform::SpeedUnit unit = platform::SpeedUnit::Kmh;
  platform::PositionFormat position = platform::PositionFormat::Decimal;
  platform::TimeZoneSetting zone;
  std::string localZone;  // the zone a Local setting stands for; empty: the desktop's
};

// The layout for pictures of the given sizes. The bar runs below the pictures, so it hides
// none of them; its height follows the width. The inset is a quarter of the front width,
// in its own proportions, kept off the edges by a margin. The map, when asked, is a square
// in the top corner away from the inset (the bottom one when the inset is on top there).
EvidenceLayout layoutEvidence(EvidenceLayoutKind kind, Corner corner, int frontWidth, int frontHeight, int rearWidth,
                              int rearHeight, bool map);

// What the bar shows for one picture.
struct BarFix {
  double latitude = 0, longitude = 0;  // degrees, north and east positive
  double speedKmh = 0;
  double courseDeg = 0;
};
// "2014-05-01 18:30:00 UTC+02:00 Europe/Paris   30 mph   25.03300° N  121.56540° E   45° NE",
// or "... no GPS fix" in place of speed, place and heading. The place in degrees, minutes
// and seconds reads "25° 01′ 58.80″ N  121° 33′ 57.21″ E".
std::string barText(double utc, const platform::ZoneAt& zone, const std::optional<BarFix>& fix,
                    platform::SpeedUnit unit, platform::PositionFormat position = platform::PositionFormat::Decimal);

// An angle as whole degrees, minutes and hundredths of seconds, rounded once on the
// hundredths so that 59.999″ carries into the next minute: "121° 33′ 57.21″ E".
std::string dmsText(double angle, int degreeDigits, char positive, char negative);

// The fix as ISO 6709, as phones store a video's place: "+25.0330+121.5654/".
std::string iso6709(double latitude, double longitude);

}  // namespace q58::exporter

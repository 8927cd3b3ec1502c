/*
 * Computes the geometry of an evidence picture and the text of its bar, keeping no state between
 * calls. layoutEvidence first settles the picture area from the kind, then adds the bar beneath it
 * and lastly the optional map, both sized from that area. barText builds its line from the time
 * and zone, followed by either a no-fix note or speed, place and heading.
 */
#include "exporter/EvidenceLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace q58::exporter {
namespace {

// Rounds to the nearest even number, never below 2: 53.3 gives 54 and 0 gives 2.
int even(double value) { return std::max(2, static_cast<int>(std::lround(value / 2.0)) * 2); }

// The bar: tall enough for one line of text that a reader makes out on a phone.
int barHeight(int width) { return even(std::max(28.0, width / 36.0)); }

Rect inCorner(Corner corner, int areaWidth, int areaHeight, int width, int height, int margin) {
  const bool left = corner == Corner::TopLeft || corner == Corner::BottomLeft;
  const bool top = corner == Corner::TopLeft || corner == Corner::TopRight;
  return {left ? margin : areaWidth - margin - width, top ? margin : areaHeight - margin - height, width, height};
}

// Each case gives a top corner on the opposite side, so the map clears the inset whether that sits
// high or low.
Corner across(Corner corner) {
  switch (corner) {
    case Corner::TopLeft: return Corner::TopRight;
    case Corner::TopRight: return Corner::TopLeft;
    case Corner::BottomLeft: return Corner::TopRight;
    case Corner::BottomRight: return Corner::TopLeft;
  }
  return Corner::TopLeft;
}

const char* compassPoint(double degrees) {
  static const char* const points[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};
  // The second fmod brings negative courses into range: -10 becomes 350, whose index 8 wraps to N.
  const double d = std::fmod(std::fmod(degrees, 360.0) + 360.0, 360.0);
  return points[static_cast<int>(std::floor(d / 45.0 + 0.5)) % 8];
}

}  // namespace

EvidenceLayout layoutEvidence(EvidenceLayoutKind kind, Corner corner, int frontWidth, int frontHeight, int rearWidth,
                              int rearHeight, bool map) {
  EvidenceLayout l;
  int pictureWidth = 0, pictureHeight = 0;
  switch (kind) {
    case EvidenceLayoutKind::Inset: {
      pictureWidth = even(frontWidth);
      pictureHeight = even(frontHeight);
      l.front = {0, 0, pictureWidth, pictureHeight};
      const int width = even(pictureWidth / 4.0);
      const int height = even(static_cast<double>(width) * rearHeight / std::max(1, rearWidth));
      // For a 1920x1080 front and a 1280x720 rear, the inset is 480x270 with a margin of 24, so
      // TopRight puts it at x 1416, y 24.
      l.rear = inCorner(corner, pictureWidth, pictureHeight, width, height, even(pictureWidth / 80.0));
      break;
    }
    case EvidenceLayoutKind::Side: {
      pictureHeight = even(frontHeight);
      // The rear picture is scaled to the front's height: 640x480 beside 1080 lines becomes 1440
      // wide. max keeps a zero height from dividing.
      const int width = even(static_cast<double>(pictureHeight) * rearWidth / std::max(1, rearHeight));
      l.front = {0, 0, even(frontWidth), pictureHeight};
      l.rear = {l.front.width, 0, width, pictureHeight};
      pictureWidth = l.front.width + width;
      break;
    }
    case EvidenceLayoutKind::Front:
      pictureWidth = even(frontWidth);
      pictureHeight = even(frontHeight);
      l.front = {0, 0, pictureWidth, pictureHeight};
      break;
    case EvidenceLayoutKind::Rear:
      pictureWidth = even(rearWidth);
      pictureHeight = even(rearHeight);
      l.rear = {0, 0, pictureWidth, pictureHeight};
      break;
  }
  l.width = pictureWidth;
  l.bar = {0, pictureHeight, pictureWidth, barHeight(pictureWidth)};
  l.height = pictureHeight + l.bar.height;
  if (map) {
    const int side = even(std::min(pictureWidth, pictureHeight) / 4.0);
    const Corner place = kind == EvidenceLayoutKind::Inset ? across(corner) : Corner::TopRight;
    l.map = inCorner(place, pictureWidth, pictureHeight, side, side, even(pictureWidth / 80.0));
  }
  return l;
}

std::string dmsText(double angle, int degreeDigits, char positive, char negative) {
  // Working in whole hundredths of a second lets rounding carry through every field: 0.99999999
  // becomes 360000, printed as 1 degree, 0 minutes, 0 seconds.
  const long long hundredths = std::llround(std::fabs(angle) * 360000.0);
  char text[48];
  std::snprintf(text, sizeof text, "%0*lld\u00b0 %02lld\u2032 %02lld.%02lld\u2033 %c", degreeDigits, hundredths / 360000,
                hundredths % 360000 / 6000, hundredths % 6000 / 100, hundredths % 100, angle < 0 ? negative : positive);
  return text;
}

std::string barText(double utc, const platform::ZoneAt& zone, const std::optional<BarFix>& fix,
                    platform::SpeedUnit unit, platform::PositionFormat position) {
  std::string text = platform::wallClock(utc, zone.offsetMinutes) + " " + platform::offsetName(zone.offsetMinutes);
  // A zone whose name is just its offset would otherwise show the same text twice.
  if (zone.name != platform::offsetName(zone.offsetMinutes)) text += " " + zone.name;
  if (!fix) return text + "   no GPS fix";
  const bool mph = unit == platform::SpeedUnit::Mph;
  const double speed = mph ? fix->speedKmh / 1.609344 : fix->speedKmh;
  // Rounding can reach 360, which wraps to 0; adding 360 before the second remainder turns -90
  // into 270.
  const long heading = (std::lround(fix->courseDeg) % 360 + 360) % 360;
  char rest[160];
  if (position == platform::PositionFormat::Dms) {
    std::snprintf(rest, sizeof rest, "   %.0f %s   %s  %s   %ld\u00b0 %s", speed, mph ? "mph" : "km/h",
                  dmsText(fix->latitude, 2, 'N', 'S').c_str(), dmsText(fix->longitude, 3, 'E', 'W').c_str(), heading,
                  compassPoint(fix->courseDeg));
    return text + rest;
  }
  std::snprintf(rest, sizeof rest, "   %.0f %s   %.5f\u00b0 %c  %.5f\u00b0 %c   %ld\u00b0 %s", speed, mph ? "mph" : "km/h",
                std::fabs(fix->latitude), fix->latitude < 0 ? 'S' : 'N', std::fabs(fix->longitude),
                fix->longitude < 0 ? 'W' : 'E', heading, compassPoint(fix->courseDeg));
  return text + rest;
}

std::string iso6709(double latitude, double longitude) {
  char text[48];
  // The widths count sign and point, so zeros pad the degrees to two digits for latitude and three
  // for longitude: 5.5 gives +05.5000 and +005.5000.
  std::snprintf(text, sizeof text, "%+08.4f%+09.4f/", latitude, longitude);
  return text;
}

}  // namespace q58::exporter

#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "exporter/Fix.h"
#include "platform/Image.h"

namespace q58::exporter {

// An angle's size as EXIF GPS writes it: whole degrees, whole minutes and seconds in
// units of 1/10000 s; minutes and seconds always below 60.
struct AngleParts {
  std::uint32_t degrees = 0;
  std::uint32_t minutes = 0;
  std::uint32_t secondsE4 = 0;
};
AngleParts angleParts(double degrees);

// Which camera a still shows: the rear camera looks against the direction of travel.
enum class Camera { Front, Rear };

// Writes picture as a JPEG file with the fix, when there is one, in its EXIF GPS tags:
// latitude, longitude, speed (km/h), direction of travel, the picture's direction, and the
// fix's UTC date and time. DateTimeOriginal (with OffsetTimeOriginal) says when the
// picture was taken: takenUtc, else the fix's time; none without either. Errors throw
// ExportError naming shownAs (the file's final name when path is a temporary one).
void writeStill(const std::string& path, const std::string& shownAs, const platform::Image& picture,
                const std::optional<Fix>& fix, Camera camera, std::optional<std::int64_t> takenUtc = std::nullopt);

}  // namespace q58::exporter

#pragma once
#include <cstdint>
#include <vector>

namespace q58::platform {

// A picture of packed 24-bit RGB rows. It owns its bytes, so later decoding into the
// buffer it was copied from never changes a picture already handed to the window.
struct Image {
  int width = 0;
  int height = 0;
  int bytesPerRow = 0;  // may exceed width * 3 (the scaler's line size)
  std::vector<std::uint8_t> rgb;
};

}  // namespace q58::platform

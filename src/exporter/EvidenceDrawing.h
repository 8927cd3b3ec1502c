#pragma once
// The drawn parts of an evidence video, the bar's text and the route map, painted with
// Cairo and Pango and handed over as 4:2:0 tiles that are copied into each picture.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace q58::exporter {

// A piece of picture in planar 4:2:0 (BT.601, limited range); width and height even.
struct YuvTile {
  int width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;  // rows of width, width / 2 and width / 2 bytes
};

// One line of white text on a dark bar, left aligned and shrunk to fit the width.
YuvTile paintBar(const std::string& text, int width, int height);

// The route on a plain background, fitted into a square with a margin, and the car's place
// as a dot. points are (latitude, longitude) in degrees; lines break where the route does.
class MapPainter {
 public:
  MapPainter(std::vector<std::vector<std::pair<double, double>>> lines, int side);
  YuvTile paint(const std::optional<std::pair<double, double>>& car) const;

 private:
  std::pair<double, double> place(double latitude, double longitude) const;

  std::vector<std::vector<std::pair<double, double>>> lines_;
  int side_;
  double minX_ = 0, minY_ = 0, scale_ = 1, offsetX_ = 0, offsetY_ = 0;
};

}  // namespace q58::exporter

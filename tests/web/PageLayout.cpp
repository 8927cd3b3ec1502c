// q58-page-layout: prints the picture buttons' frames that the GTK window computes for
// each page size given as WxH, one JSON object a line, so the page tests can compare
// them with the page's own stages.
#include <cstdio>

#include "platform/gtk/Conversions.h"

int main(int argc, char** argv) {
  using q58::platform::gtk::Frame;
  for (int i = 1; i < argc; ++i) {
    int width = 0, height = 0;
    if (std::sscanf(argv[i], "%dx%d", &width, &height) != 2) {
      std::fprintf(stderr, "usage: q58-page-layout WxH...\n");
      return 2;
    }
    auto frames = q58::platform::gtk::pictureFrames(width, height);
    auto json = [](const Frame& f) {
      static char buffer[128];
      std::snprintf(buffer, sizeof buffer, "{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}", f.x, f.y, f.width,
                    f.height);
      return buffer;
    };
    std::printf("{\"width\":%d,\"height\":%d,\"main\":%s,", width, height, json(frames.main));
    std::printf("\"sub\":%s}\n", json(frames.sub));
  }
  return 0;
}

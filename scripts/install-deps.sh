#!/usr/bin/env bash
# Installs the Debian and npm packages the player and its tools need to build and run;
# with --tests also those of the test suites, benchmarks and packaging checks. --list
# prints the Debian packages it would ask for, one a line, and the npm folders it would
# fill as "npm <folder>", and installs nothing.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

with_tests=false
list_only=false
for argument in "$@"; do
  case "$argument" in
    --tests) with_tests=true ;;
    --list) list_only=true ;;
    *) echo "usage: $0 [--tests] [--list]" >&2; exit 2 ;;
  esac
done

packages=(
  # build
  cmake g++ make pkg-config gettext
  # desktop: window, web view, mounts, dialogs
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  # decoding and the fixture encoder
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libx264-dev ffmpeg
  # exported stills: JPEG with the position in EXIF
  libjpeg-dev libexif-dev
  # server, logging, property lists, dates
  libboost-dev libspdlog-dev libfmt-dev libplist-dev libicu-dev
  # the settings file (JSON)
  nlohmann-json3-dev
  # elevation of card reads; polkit's actions folder from pkg-config
  pkexec libpolkit-gobject-1-dev
  # the page: map library and the web view's media stack for .TS files
  libjs-leaflet gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  # joins the page's modules into one script; node's npm fetches the page's map files
  esbuild nodejs
)
if $with_tests; then
  packages+=(
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth x11-apps x11-utils imagemagick xdotool
    # own X displays for the end-to-end suites (setpriv), card images as loop devices
    util-linux mount
    # desktop entry and AppStream checks, the Debian package (dpkg-shlibdeps)
    desktop-file-utils appstream dpkg-dev file
    # page tests in a real browser
    chromium
  )
fi

if $list_only; then
  printf '%s\n' "${packages[@]}"
  echo "npm web"
  $with_tests && echo "npm tests/web"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's own third-party files (the offline base map and its TopoJSON reader).
web_assets="$(dirname "$0")/../web"
if [ ! -f "$web_assets/node_modules/world-atlas/countries-50m.json" ] || \
   [ ! -f "$web_assets/node_modules/topojson-client/dist/topojson-client.min.js" ]; then
  (cd "$web_assets" && npm ci --no-audit --no-fund)
fi

# Playwright for the page tests, driving Debian's Chromium (no browser download), and
# the XML parser that stands in for the browser's in the page modules' node tests. The
# player never needs them, so only the test run fetches them.
$with_tests || exit 0
web_tests="$(dirname "$0")/../tests/web"
if [ ! -d "$web_tests/node_modules/playwright-core" ] || [ ! -d "$web_tests/node_modules/@xmldom/xmldom" ]; then
  (cd "$web_tests" && npm ci --no-audit --no-fund)
fi

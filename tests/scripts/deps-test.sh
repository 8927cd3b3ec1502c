#!/usr/bin/env bash
# Starting the player needs only what building and running it need: scripts/run.sh asks
# install-deps.sh for those alone, and the test-only packages (Debian and npm) come with
# --tests, which scripts/test.sh passes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

run_list="$("$root/scripts/install-deps.sh" --list)"
test_list="$("$root/scripts/install-deps.sh" --list --tests)"
has() { grep -qxF "$2" <<<"$1"; }

# What the build and the program use, in both lists.
for package in cmake g++ libgtk-3-dev libwebkit2gtk-4.1-dev libavcodec-dev libswscale-dev libx264-dev \
  libboost-dev libplist-dev libicu-dev libjs-leaflet esbuild nodejs "npm web"; do
  has "$run_list" "$package" || fail "the run's list lacks $package"
  has "$test_list" "$package" || fail "the tests' list lacks $package"
done
# What only the tests, benchmarks and packaging checks use: the tests' list alone.
for package in libgtest-dev libgmock-dev libbenchmark-dev xvfb xdotool imagemagick chromium appstream \
  "npm tests/web"; do
  has "$run_list" "$package" && fail "the run's list holds the test package $package"
  has "$test_list" "$package" || fail "the tests' list lacks $package"
done
grep -qE '^scripts/install-deps\.sh$' "$root/scripts/run.sh" || fail "run.sh does not ask for the run's packages alone"
grep -qE '^scripts/install-deps\.sh --tests$' "$root/scripts/test.sh" || fail "test.sh does not ask for the test packages"

[ "$failures" -eq 0 ] && echo "ok"
exit "$failures"

#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit, interop (real peers and servers on
# loopback), gui (under Xvfb), the benchmarks once on tiny data, every other test under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrent suites of the run time, engine and
# built-in player under ThreadSanitizer, and the fuzz targets for a bounded time.
# Extra arguments go to the first ctest run. The fuzz targets take the parsers.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$ROOT/scripts/install-deps.sh"
velmora_build -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON
velmora_ensure_display
velmora_gui_env
# Every test runs once. The normal tree runs the benchmarks' smoke runs and the tests that judge the
# optimised program itself (label optimised: the pictures a viewer sees); every other test runs in
# the AddressSanitizer and UndefinedBehaviorSanitizer tree below, but for the suites named in
# ASAN_PENDING, whose findings there are not mended yet and which run here meanwhile.
ASAN_PENDING="gui|startup_program|e2e_road|stream_interop|vplayer_mini_gui|vplayer_interop|vplayer_render_gles"
# Most tests wait on sockets, child processes and the X server more than on the processor: two
# more at a time than there are cores halve the run on two cores and stretch no test much.
# contained.py gives the run its own temporary folder and fails it when a test leaves a process or
# a file behind.
NORMAL="$(ctest --test-dir "$BUILD_DIR" -N -L '^(bench|optimised)$' | sed -n 's/^ *Test *#[0-9]*: //p' | paste -sd'|')"
if ! velmora_contained ctest --test-dir "$BUILD_DIR" -R "^($NORMAL|($ASAN_PENDING)_tests)\$" --output-on-failure \
  -j "$((JOBS + 2))" "$@"; then
  # The full output scrolls far; the assertions that failed are repeated last.
  echo "---- failed assertions ----"
  grep -h -B2 -A6 -E "^[^ ]+:[0-9]+: Failure|unknown file: Failure|Timeout|Exception:|Segmentation" \
    "$BUILD_DIR/Testing/Temporary/LastTest.log" | cut -c1-300 | tail -n 120 || true
  exit 8
fi
velmora_thin_tree "$BUILD_DIR"
VELMORA_ASAN_TESTS="${VELMORA_ASAN_TESTS:-.}" VELMORA_ASAN_SKIP_LABELS="${VELMORA_ASAN_SKIP_LABELS:-optimised}" \
  VELMORA_ASAN_EXCLUDE="${VELMORA_ASAN_EXCLUDE:-^($ASAN_PENDING)_tests\$}" "$ROOT/scripts/asan.sh"
# The fuzz targets build in the same tree.
"$ROOT/scripts/fuzz.sh"
velmora_thin_tree "${VELMORA_ASAN_DIR:-$ROOT/build-asan}"
TSAN_ENGINE="rt|engine_session|live_torrent|peer_connection|utp|utp_engine"
TSAN_PLAYER="vplayer_concurrency|vplayer_subs_interop|vplayer_subs_raster"
VELMORA_TSAN_TESTS="${VELMORA_TSAN_TESTS:-^($TSAN_ENGINE|$TSAN_PLAYER)_tests\$}" "$ROOT/scripts/tsan.sh"
velmora_thin_tree "${VELMORA_TSAN_DIR:-$ROOT/build-tsan}"

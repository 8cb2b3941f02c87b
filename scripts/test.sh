#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit, interop (real peers and servers on
# loopback), gui (under Xvfb), the benchmarks once on tiny data, the acceptance road (the program
# driven through its window, as root), the engine's interop tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent suites of the run time, engine and built-in player
# under ThreadSanitizer, and the fuzz targets for a bounded time.
# Extra arguments go to the first ctest run. The fuzz targets take the parsers.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$ROOT/scripts/install-deps.sh"
velmora_build -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON
velmora_ensure_display
velmora_gui_env
# Most tests wait on sockets, child processes and the X server more than on the processor: two
# more at a time than there are cores halve the run on two cores and stretch no test much.
# contained.py gives the run its own temporary folder and fails it when a test leaves a process or
# a file behind.
# The acceptance road (label acceptance) runs after them, alone: its first step is timed.
if ! velmora_contained ctest --test-dir "$BUILD_DIR" -LE '^acceptance$' --output-on-failure -j "$((JOBS + 2))" "$@"; then
  # The full output scrolls far; the assertions that failed are repeated last.
  echo "---- failed assertions ----"
  grep -h -B2 -A6 -E "^[^ ]+:[0-9]+: Failure|unknown file: Failure|Timeout|Exception:|Segmentation" \
    "$BUILD_DIR/Testing/Temporary/LastTest.log" | cut -c1-300 | tail -n 120 || true
  exit 8
fi
# The road: the built program driven through its window in the local world. Its world needs network
# namespaces, so without root it skips. It bounds its own time below the test's limit, so that it
# takes its world down itself.
if ! velmora_contained ctest --test-dir "$BUILD_DIR" -L '^acceptance$' --output-on-failure; then
  echo "---- the road's failed steps (screenshots and the program's logs in $BUILD_DIR/screens/road/) ----"
  grep -h -E "^step [0-9]+ \(|^not run:" "$BUILD_DIR/Testing/Temporary/LastTest.log" | cut -c1-400 | tail -n 40 || true
  exit 8
fi
# What the road measured, which ctest keeps to itself when it passes.
grep -h -E "^step [0-9]+:|^\[ +(OK|SKIPPED) +\] RoadTest" "$BUILD_DIR/Testing/Temporary/LastTest.log" | cut -c1-200 || true
velmora_thin_tree "$BUILD_DIR"
# The normal tree runs every test: the program ships from GCC, whose coroutine faults only its own
# build shows. The sanitizer passes take bounded sets here, for a 2-core machine: building the whole
# project once more with AddressSanitizer alone costs about as much processor time as the normal tree
# (scripts/asan.sh and tsan.sh alone take their whole sets).
ENGINE="rt|rt_http|peerweave_core|peer_protocol|peer_connection|tracker_comms|tracker_session|utp|utp_engine"
ENGINE+="|dht|dht_session|live_torrent|engine_session"
VELMORA_ASAN_TESTS="${VELMORA_ASAN_TESTS:-^($ENGINE)(_interop)?_tests\$}" \
  VELMORA_ASAN_LABELS="${VELMORA_ASAN_LABELS:-^interop\$}" "$ROOT/scripts/asan.sh"
# The fuzz targets build in the same tree.
"$ROOT/scripts/fuzz.sh"
velmora_thin_tree "${VELMORA_ASAN_DIR:-$ROOT/build-asan}"
TSAN_ENGINE="rt|engine_session|live_torrent|peer_connection|utp|utp_engine"
TSAN_PLAYER="vplayer_concurrency|vplayer_subs_interop|vplayer_subs_raster"
VELMORA_TSAN_TESTS="${VELMORA_TSAN_TESTS:-^($TSAN_ENGINE|$TSAN_PLAYER)_tests\$}" "$ROOT/scripts/tsan.sh"
velmora_thin_tree "${VELMORA_TSAN_DIR:-$ROOT/build-tsan}"

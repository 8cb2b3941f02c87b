#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. Each test runs once, in one of three trees:
# - the normal tree (g++, as the program ships): the acceptance road (the built program driven
#   through its window, as root), the benchmarks once on tiny data, and the suites that judge the
#   optimised program's pictures and timing;
# - the AddressSanitizer and UndefinedBehaviorSanitizer tree (clang 16): every other unit, interop
#   and gui test (the gui ones under Xvfb), then the fuzz targets for a bounded time;
# - the ThreadSanitizer tree (clang 16): the concurrent suites of the run time, engine, application
#   and built-in player.
# Extra arguments go to the sanitizer pass's ctest.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$ROOT/scripts/sanitizer_pass.sh"
"$ROOT/scripts/install-deps.sh"
# Each ctest run below checks its own temporary folder; a program started with an environment of
# its own can miss that folder and write to the shared one. What of ours the run leaves there fails
# it at the end (scripts/shared_temp.sh); the list of what was there before is kept in the build
# folder.
mkdir -p "$BUILD_DIR"
TEMP_BEFORE="$BUILD_DIR/shared-temp-before.txt"
"$ROOT/scripts/shared_temp.sh" list >"$TEMP_BEFORE"
# Without the anime4k-webgpu package configure stops, unless VELMORA_STANDIN_WEIGHTS=1 asks for
# stand-in weights; every tree below follows the switch as given to this run (0 when unset).
export VELMORA_STANDIN_WEIGHTS="${VELMORA_STANDIN_WEIGHTS:-0}"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON
# The normal tree builds only what it runs: compiling every suite a second time cost as much as the
# sanitizer tree that runs it. The road's world is made of network namespaces, which need root:
# without root it is neither built nor run.
NORMAL=(-L '^(bench|optimised)$')
ROAD=0
[ "$(id -u)" -eq 0 ] && ROAD=1
# shellcheck disable=SC2046
cmake --build "$BUILD_DIR" -j "$JOBS" --target velmora_anime \
  $(velmora_test_targets "$BUILD_DIR" "${NORMAL[@]}") $([ "$ROAD" = 0 ] || velmora_test_targets "$BUILD_DIR" -L '^acceptance$')
velmora_ensure_display
velmora_gui_env
# The sanitizer trees compile while the normal tree's suites and the road run, niced in the idle
# scheduling class: the compilers take only the processor time those tests leave (and the road,
# which waits for free processors before its timed start, counts theirs as free). The ASan+UBSan
# tree (with the fuzz targets) comes first, then the ThreadSanitizer tree; each pass below waits for
# its tree. The normal tree's objects go first: its tests need only its programs, and the disk then
# holds the two sanitizer trees at once.
velmora_thin_tree "$BUILD_DIR"
ASAN_DIR="${VELMORA_ASAN_DIR:-$ROOT/build-asan}"
ASAN_BUILD_LOG="$BUILD_DIR/asan-build.log"
TSAN_BUILD_LOG="$BUILD_DIR/tsan-build.log"
VELMORA_ASAN_SKIP_LABELS="${VELMORA_ASAN_SKIP_LABELS:-optimised}" VELMORA_ASAN_BUILD_ONLY=1 \
  setsid chrt --idle 0 nice -n 19 "$ROOT/scripts/asan.sh" >"$ASAN_BUILD_LOG" 2>&1 &
ASAN_BUILD=$!
# shellcheck disable=SC2016
VELMORA_TSAN_BUILD_ONLY=1 setsid chrt --idle 0 nice -n 19 bash -c \
  'while kill -0 "$1" 2>/dev/null; do sleep 2; done; exec "$2"' - "$ASAN_BUILD" "$ROOT/scripts/tsan.sh" \
  >"$TSAN_BUILD_LOG" 2>&1 &
TSAN_BUILD=$!
# A run that stops early stops the compilers too (setsid made them process groups of their own).
# Under set -e a failed command ends the trap, and the run, with its status: each one may fail.
trap 'kill -- "-$ASAN_BUILD" 2>/dev/null || true; kill -- "-$TSAN_BUILD" 2>/dev/null || true; [ -z "${XVFB_PID:-}" ] || kill "$XVFB_PID" 2>/dev/null || true' EXIT
# Most tests wait on sockets, child processes and the X server more than on the processor: two
# more at a time than there are cores halve the run on two cores and stretch no test much.
# contained.py gives the run its own temporary folder and fails it when a test leaves a process or
# a file behind.
failed_assertions() {
  # The full output scrolls far; the assertions that failed are repeated last.
  echo "---- failed assertions ----"
  grep -h -B2 -A6 -E "^[^ ]+:[0-9]+: Failure|unknown file: Failure|Timeout|Exception:|Segmentation" \
    "$1/Testing/Temporary/LastTest.log" | cut -c1-300 | tail -n 120 || true
}
if ! velmora_contained ctest --test-dir "$BUILD_DIR" "${NORMAL[@]}" --output-on-failure -j "$((JOBS + 2))"; then
  failed_assertions "$BUILD_DIR"
  exit 8
fi
# The road runs alone: its first step is timed. It bounds its own time below the test's limit, so
# that it takes its world down itself.
if [ "$ROAD" = 0 ]; then
  echo "the acceptance road: skipped, not root (its world's network namespaces need root)"
elif ! velmora_contained ctest --test-dir "$BUILD_DIR" -L '^acceptance$' --output-on-failure; then
  echo "---- the road's failed steps (screenshots and the program's logs in $BUILD_DIR/screens/road/) ----"
  grep -h -E "^step [0-9]+ \(|^not run:|^the program \(pid|^program log:" "$BUILD_DIR/Testing/Temporary/LastTest.log" | cut -c1-400 | tail -n 40 || true
  exit 8
else
  # What the road measured, which ctest keeps to itself when it passes.
  grep -h -E "^step [0-9]+:|^\[ +(OK|SKIPPED) +\] RoadTest" "$BUILD_DIR/Testing/Temporary/LastTest.log" | cut -c1-200 || true
fi
if ! wait "$ASAN_BUILD"; then
  echo "---- the ASan+UBSan tree's build failed ($ASAN_BUILD_LOG) ----"
  tail -n 60 "$ASAN_BUILD_LOG"
  exit 8
fi
if ! VELMORA_ASAN_SKIP_LABELS="${VELMORA_ASAN_SKIP_LABELS:-optimised}" "$ROOT/scripts/asan.sh" "$@"; then
  failed_assertions "$ASAN_DIR"
  exit 8
fi
# The fuzz targets build in the same tree.
"$ROOT/scripts/fuzz.sh"
velmora_thin_tree "$ASAN_DIR"
if ! wait "$TSAN_BUILD"; then
  echo "---- the ThreadSanitizer tree's build failed ($TSAN_BUILD_LOG) ----"
  tail -n 60 "$TSAN_BUILD_LOG"
  exit 8
fi
"$ROOT/scripts/tsan.sh"
velmora_thin_tree "${VELMORA_TSAN_DIR:-$ROOT/build-tsan}"
"$ROOT/scripts/shared_temp.sh" check "$TEMP_BEFORE"

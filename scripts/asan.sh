#!/usr/bin/env bash
# Builds every unit, interop and gui test with AddressSanitizer and UndefinedBehaviorSanitizer (in
# build-asan, clang 16, shared with the fuzz targets) and runs them, the gui tests under Xvfb.
# VELMORA_ASAN_TESTS narrows the tests to build and run (a regular expression over ctest's names)
# and VELMORA_ASAN_LABELS their labels; VELMORA_ASAN_SKIP_LABELS and VELMORA_ASAN_EXCLUDE leave out
# the tests with a label, or a name, they match (e.g. "optimised": the tests that judge the optimised
# program's pictures and timing). Extra arguments go to ctest. VELMORA_ASAN_BUILD_ONLY=1 builds the
# same tests' programs and the fuzz targets, and runs nothing.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$ROOT/scripts/sanitizer_pass.sh"
ASAN_DIR="${VELMORA_ASAN_DIR:-$ROOT/build-asan}"
velmora_sanitizer_configure "$ASAN_DIR" "address;undefined" -O0 -DVELMORA_FUZZ=ON -DVELMORA_SHARED_LIBS=ON
if [ "${VELMORA_ASAN_BUILD_ONLY:-0}" = 1 ]; then
  # Only builds, the fuzz targets too: ./scripts/test.sh compiles the tree while other tests run.
  velmora_sanitizer_build "$ASAN_DIR" "${VELMORA_ASAN_TESTS:-.}" "${VELMORA_ASAN_LABELS:-^(unit|interop|gui)\$}" \
    "${VELMORA_ASAN_SKIP_LABELS:-}" "${VELMORA_ASAN_EXCLUDE:-}" fuzzers
  exit 0
fi
velmora_ensure_display
velmora_gui_env
# Two more at a time than there are cores, as in the normal tree: most of these suites wait on
# sockets, child processes and the X server.
SANITIZER_TEST_JOBS=$((JOBS + 2)) velmora_sanitizer_tests "$ASAN_DIR" "${VELMORA_ASAN_TESTS:-.}" "${VELMORA_ASAN_LABELS:-^(unit|interop|gui)\$}" \
  "${VELMORA_ASAN_SKIP_LABELS:-}" "${VELMORA_ASAN_EXCLUDE:-}" --timeout 900 "$@"

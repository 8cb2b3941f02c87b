#!/usr/bin/env bash
# Builds the run time's and the engine's unit and interop tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-asan, shared with the fuzz targets) and runs them: they read
# what remote peers and servers send. VELMORA_ASAN_TESTS names the tests to build and run (a regular
# expression over ctest's names; "." for every unit and interop test) and VELMORA_ASAN_LABELS their
# labels ("interop" alone skips the unit tests, which take most of the build). Extra arguments go to
# ctest.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$ROOT/scripts/sanitizer_pass.sh"
ASAN_DIR="${VELMORA_ASAN_DIR:-$ROOT/build-asan}"
ENGINE="rt|rt_http|peerweave_core|peer_protocol|peer_connection|tracker_comms|tracker_session|utp|utp_engine"
ENGINE+="|dht|dht_session|live_torrent|engine_session"
TESTS="${VELMORA_ASAN_TESTS:-^($ENGINE)(_interop)?_tests\$}"
velmora_sanitizer_configure "$ASAN_DIR" "address;undefined" -O1 -DVELMORA_FUZZ=ON
velmora_sanitizer_tests "$ASAN_DIR" "$TESTS" "${VELMORA_ASAN_LABELS:-^(unit|interop)\$}" --timeout 900 "$@"

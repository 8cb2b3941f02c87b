#!/usr/bin/env bash
# Builds the engine's unit tests with ThreadSanitizer (in build-tsan) and runs them: sessions,
# torrents, peer connections and uTP streams are touched from many tasks and threads at once.
# VELMORA_TSAN_TESTS names the tests to build and run (a regular expression over ctest's names).
# Extra arguments go to ctest.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$ROOT/scripts/sanitizer_pass.sh"
TSAN_DIR="${VELMORA_TSAN_DIR:-$ROOT/build-tsan}"
TESTS="${VELMORA_TSAN_TESTS:-^(engine_session|live_torrent|peer_connection|utp|utp_engine|vplayer_concurrency|vplayer_subs_interop|vplayer_subs_raster)_tests$}"
velmora_sanitizer_configure "$TSAN_DIR" thread -O0
velmora_sanitizer_tests "$TSAN_DIR" "$TESTS" . --timeout 600 "$@"

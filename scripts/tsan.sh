#!/usr/bin/env bash
# Builds the concurrent suites with ThreadSanitizer (in build-tsan, clang 16) and runs them: the
# run time's tasks, the engine's sessions, torrents, peer connections and uTP streams, touched from
# many tasks and threads at once; the application's message pump, task frame, stream service, mpv
# front and the built-in player's threads. VELMORA_TSAN_TESTS names the tests to build and run (a
# regular expression over ctest's names). Extra arguments go to ctest. VELMORA_TSAN_BUILD_ONLY=1
# builds the same tests' programs and runs nothing.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$ROOT/scripts/sanitizer_pass.sh"
TSAN_DIR="${VELMORA_TSAN_DIR:-$ROOT/build-tsan}"
ENGINE="rt|engine_session|live_torrent|peer_connection|utp|utp_engine"
APP="app_object|app_playback|tasks|stream|stream_interop|stream_engine|player|player_interop|app_vplayer_interop"
PLAYER="vplayer_unit|vplayer_concurrency|vplayer_interop|vplayer_subs_interop|vplayer_subs_raster"
TESTS="${VELMORA_TSAN_TESTS:-^($ENGINE|$APP|$PLAYER)_tests\$}"
# Shared libraries, as in the ASan+UBSan tree: each test program then links only its own tests.
velmora_sanitizer_configure "$TSAN_DIR" thread -O0 -DVELMORA_SHARED_LIBS=ON
if [ "${VELMORA_TSAN_BUILD_ONLY:-0}" = 1 ]; then
  velmora_sanitizer_build "$TSAN_DIR" "$TESTS" . "" ""
  exit 0
fi
velmora_ensure_display
velmora_gui_env
# Two more at a time than there are cores, as in the other trees: a third of the time these suites
# run two at a time, the cores wait.
SANITIZER_TEST_JOBS=$((JOBS + 2)) velmora_sanitizer_tests "$TSAN_DIR" "$TESTS" . "" "" --timeout 600 "$@"

#!/usr/bin/env bash
# Builds the engine's unit tests with ThreadSanitizer (in build-tsan) and runs them: the session's
# torrents are touched from many tasks and threads at once. VELMORA_TSAN_TESTS names the ctest
# tests to run (a regular expression).
set -euo pipefail
source "$(dirname "$0")/common.sh"
TSAN_DIR="${VELMORA_TSAN_DIR:-$ROOT/build-tsan}"
TESTS="${VELMORA_TSAN_TESTS:-^(engine_session|vplayer_concurrency)_tests$}"
cmake -S "$ROOT" -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF -DVELMORA_SANITIZE=thread -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
cmake --build "$TSAN_DIR" -j "$JOBS" --target engine_session_tests vplayer_concurrency_tests
ctest --test-dir "$TSAN_DIR" -R "$TESTS" --output-on-failure --timeout 600

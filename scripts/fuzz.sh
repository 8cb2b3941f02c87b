#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined sanitizers on the libraries too)
# and runs each for a bounded time. VELMORA_FUZZ_SECONDS sets the time per target.
set -euo pipefail
source "$(dirname "$0")/common.sh"
FUZZ_DIR="${VELMORA_FUZZ_DIR:-$ROOT/build-fuzz}"
SECONDS_PER_TARGET="${VELMORA_FUZZ_SECONDS:-20}"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF -DVELMORA_FUZZ=ON \
  -DVELMORA_SANITIZE="address;undefined" >/dev/null
cmake --build "$FUZZ_DIR" -j "$JOBS" --target fuzzers
shopt -s nullglob
for bin in "$FUZZ_DIR"/fuzz/*/fuzz_*; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin")"
  corpus_src="$ROOT/fuzz/$(basename "$(dirname "$bin")")/corpus"
  work="$FUZZ_DIR/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "$corpus_src" ] && seeds=("$corpus_src")
  echo "fuzz: $name for ${SECONDS_PER_TARGET}s"
  "$bin" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -print_final_stats=0 \
    "$work" "${seeds[@]}" >"$FUZZ_DIR/$name.log" 2>&1 || { tail -50 "$FUZZ_DIR/$name.log"; exit 1; }
done

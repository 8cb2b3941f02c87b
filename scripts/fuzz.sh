#!/usr/bin/env bash
# Builds the libFuzzer targets (in build-asan, with the address and undefined sanitizers, shared with
# asan.sh) and runs each for a bounded time. VELMORA_FUZZ_SECONDS sets the time per target.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$ROOT/scripts/sanitizer_pass.sh"
FUZZ_DIR="${VELMORA_FUZZ_DIR:-$ROOT/build-asan}"
# On two cores the 19 targets run in ten rounds: each second of a target's time is ten of the run.
SECONDS_PER_TARGET="${VELMORA_FUZZ_SECONDS:-15}"
velmora_sanitizer_configure "$FUZZ_DIR" "address;undefined" -O0 -DVELMORA_FUZZ=ON -DVELMORA_SHARED_LIBS=ON
cmake --build "$FUZZ_DIR" -j "$JOBS" --target fuzzers
shopt -s nullglob
# Every finding ends the target: a report printed and passed over would let it run on and pass.
# clang 16's run time does not find llvm-symbolizer through PATH on Debian 12: it is named outright.
sym="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1${sym:+:external_symbolizer_path=$sym}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${sym:+:external_symbolizer_path=$sym}"
rm -rf "$FUZZ_DIR/fuzz-logs"
mkdir -p "$FUZZ_DIR/fuzz-logs"
# One fuzzer per core at a time: each is single-threaded, and run one after another they took
# longer than the sanitizer builds.
run_target() {
  local bin="$1" name corpus_src work seeds=()
  name="$(basename "$bin")"
  corpus_src="$ROOT/fuzz/$(basename "$(dirname "$bin")")/corpus"
  work="$FUZZ_DIR/corpus/$name"
  mkdir -p "$work"
  [ -d "$corpus_src" ] && seeds=("$corpus_src")
  echo "fuzz: $name for ${SECONDS_PER_TARGET}s"
  # The input that failed is kept beside the log (crash-*, leak-*, timeout-*), not in the
  # working folder.
  velmora_contained "$bin" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$FUZZ_DIR/fuzz-logs/$name-" "$work" "${seeds[@]}" \
    >"$FUZZ_DIR/fuzz-logs/$name.log" 2>&1 || {
    echo "fuzz: $name FAILED"
    tail -50 "$FUZZ_DIR/fuzz-logs/$name.log"
    return 1
  }
}
failed=0
running=0
for bin in "$FUZZ_DIR"/fuzz/*/fuzz_*; do
  [ -x "$bin" ] || continue
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$bin" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
# The targets ran side by side and their output interleaved: the findings are repeated last.
velmora_sanitizer_findings "$FUZZ_DIR"/fuzz-logs/*.log || failed=1
exit "$failed"

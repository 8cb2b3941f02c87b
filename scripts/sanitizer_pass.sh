# Sourced by asan.sh, tsan.sh and fuzz.sh: the sanitizer builds.
#
# They use clang, which builds sanitized code about twice as fast as g++, at -O0 without
# benchmarks: these builds run inside ./scripts/test.sh and are paid for on every run. With the
# address and undefined sanitizers -O0 compiles in less than half the time of -O1, and their tests
# take about 40 % longer, a small part of the saving.

# velmora_sanitizer_configure <build folder> <sanitizers> [cmake arguments...]
velmora_sanitizer_configure() {
  local dir="$1" sanitize="$2"
  shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" \
    -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF -DVELMORA_SANITIZE="$sanitize" "$@" >/dev/null
}

# velmora_sanitizer_tests <build folder> <name regex> <label regex> [ctest arguments...]
# Builds only the programs of the tests the two regular expressions select, then runs those tests.
velmora_sanitizer_tests() {
  local dir="$1" names="$2" labels="$3"
  shift 3
  local targets
  # A unit or interop test is named after its own program (velmora_test), the target to build.
  targets="$(ctest --test-dir "$dir" -N -R "$names" -L "$labels" | sed -n 's/^ *Test *#[0-9]*: //p')"
  if [ -z "$targets" ]; then
    echo "no test matches '$names' with a label matching '$labels'" >&2
    return 1
  fi
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$JOBS" --target $targets
  ctest --test-dir "$dir" -R "$names" -L "$labels" --output-on-failure -j "$JOBS" "$@"
}

# Sourced by asan.sh, tsan.sh and fuzz.sh: the sanitizer builds.
#
# They use clang 16 (Debian 12's clang 14 cannot build the application's C++20), which builds
# sanitized code about twice as fast as g++, without benchmarks:
# these builds run inside ./scripts/test.sh and are paid for on every run. Both trees compile at
# -O0: with the address sanitizer a library took about 2.7 times as long to compile at -O1, and
# twice as long in all, more than the run's 45-minute budget on two cores can carry. The fuzz
# targets pay for it: in their 20 seconds they run 3 to 12 times fewer inputs than at -O1.
# The ASan+UBSan tree builds the project's libraries shared (VELMORA_SHARED_LIBS): statically every
# test program carried the whole program, ~200 MB apiece with the sanitizers, and its link.
# Without NDEBUG: the code's assertions (the run time's lifetime checks among them) run in these
# trees' tests, and one that fails stops its test.

# velmora_sanitizer_configure <build folder> <sanitizers> <-O level> [cmake arguments...]
velmora_sanitizer_configure() {
  local dir="$1" sanitize="$2" opt="$3"
  shift 3
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" \
    -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF -DVELMORA_SANITIZE="$sanitize" "$@" >/dev/null
}

# velmora_sanitizer_tests <build folder> <name regex> <label regex> <label regex to leave out, or "">
#                         <name regex to leave out, or ""> [ctest arguments...]
# Builds only the programs of the tests the regular expressions select, then runs those tests,
# SANITIZER_TEST_JOBS at a time (default: one per core).
velmora_sanitizer_tests() {
  local dir="$1" names="$2" labels="$3" skip=()
  [ -n "$4" ] && skip+=(-LE "$4")
  [ -n "$5" ] && skip+=(-E "$5")
  shift 5
  local targets
  targets="$(velmora_test_targets "$dir" -R "$names" -L "$labels" "${skip[@]}")" || {
    echo "no test matches '$names' with a label matching '$labels'" >&2
    return 1
  }
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$JOBS" --target $targets
  local status=0 log="$dir/Testing/Temporary/LastTest.log"
  velmora_contained ctest --test-dir "$dir" -R "$names" -L "$labels" "${skip[@]}" --output-on-failure -j "${SANITIZER_TEST_JOBS:-$JOBS}" "$@" ||
    status=$?
  velmora_suppressions_used "$log"
  # A finding in a child process whose exit status the test did not look at fails the pass too.
  if ! velmora_sanitizer_findings "$log"; then return 1; fi
  # 8: ctest's tests failed, and nothing was left behind (scripts/contained.py).
  [ "$status" = 8 ] || return "$status"
  # LeakSanitizer stops the process's threads from a tracer of its own at exit; that tracer once
  # crashed (SIGSEGV inside the run time) after every test of a program had passed, which reports
  # no finding and leaves the leak check undone. Only such a test runs again, once, leak check and
  # all; any other failure stands.
  local again
  again="$(velmora_tracer_crashes "$log")"
  [ -n "$again" ] || return "$status"
  [ "$(velmora_failed_tests "$dir" | sort)" = "$(echo "$again" | sort)" ] || return "$status"
  echo "---- LeakSanitizer's tracer crashed after all tests passed; once more: $(echo $again) ----"
  velmora_contained ctest --test-dir "$dir" -R "^($(echo $again | tr ' ' '|'))\$" --output-on-failure -j "${SANITIZER_TEST_JOBS:-$JOBS}" "$@" ||
    return 1
  velmora_sanitizer_findings "$log"
}

# velmora_failed_tests <build folder>: the names of the tests the last ctest run failed.
velmora_failed_tests() {
  sed -n 's/^[0-9]*://p' "$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null
}

# velmora_tracer_crashes <ctest log>: the failed tests whose output shows LeakSanitizer's tracer
# crashing after a test program reported all its tests passed, and no failed test.
velmora_tracer_crashes() {
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { who = $3; crashed = passed = failed = 0 }
    /Tracer caught signal/ { crashed = 1 }
    /^\[  PASSED  \]/ { passed = 1 }
    /^\[  FAILED  \]/ { failed = 1 }
    /^Test Failed\./ { if (crashed && passed && !failed) print who }
  ' "$1"
}

# velmora_suppressions_used <ctest log>: which entries of tests/tsan.supp matched, in which test,
# and how often: the summaries ThreadSanitizer prints at exit (print_suppressions), added up over
# the processes of each test.
velmora_suppressions_used() {
  local used
  used="$(awk '
    /^[0-9]+\/[0-9]+ Testing: / { who = $3 }
    /^ThreadSanitizer: Matched [0-9]+ suppressions/ { matched = 1; next }
    matched && /^[0-9]+ [a-z_]+:/ { n[who " " $2] += $1; next }
    matched { matched = 0 }
    END { for (k in n) { split(k, p, " "); printf "%s: %s, %d time(s)\n", p[1], p[2], n[k] } }
  ' "$1" | sort)"
  [ -n "$used" ] || return 0
  echo "---- sanitizer suppressions that matched ----"
  echo "$used"
}

# velmora_sanitizer_findings <log files...>
# Prints every sanitizer report of the logs under one heading, each with the test (or fuzz target)
# it came from, and fails when there is one. ctest's log frames each test's output with
# "N/M Testing: <name>"; another log is named by its file.
velmora_sanitizer_findings() {
  local found
  found="$(awk '
    FNR == 1 { who = FILENAME; sub(/.*\//, "", who); sub(/\.log$/, "", who) }
    /^[0-9]+\/[0-9]+ Testing: / { who = $3 }
    /runtime error:|ERROR: (Address|Leak|Memory)Sanitizer|WARNING: ThreadSanitizer|ERROR: libFuzzer|^SUMMARY: ([A-Za-z]+Sanitizer|libFuzzer):/ {
      print who ": " substr($0, 1, 300)
    }' "$@" 2>/dev/null)"
  [ -z "$found" ] && return 0
  echo "---- sanitizer findings ----"
  echo "$found" | head -n 200
  return 1
}

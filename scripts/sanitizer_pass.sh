# Sourced by asan.sh, tsan.sh and fuzz.sh: the sanitizer builds.
#
# They use clang 16 (Debian 12's clang 14 cannot build the application's C++20), which builds
# sanitized code about twice as fast as g++, without benchmarks:
# these builds run inside ./scripts/test.sh and are paid for on every run. Both trees compile at
# -O0: with the address sanitizer a library took about 2.7 times as long to compile at -O1, and
# twice as long in all, more than the run's 45-minute budget on two cores can carry. The fuzz
# targets pay for it: in their 15 seconds they run 3 to 12 times fewer inputs than at -O1.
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

# velmora_sanitizer_build <build folder> <name regex> <label regex> <label regex to leave out, or "">
#                         <name regex to leave out, or ""> [other targets...]
# Builds only the programs of the tests the regular expressions select.
velmora_sanitizer_build() {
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
  cmake --build "$dir" -j "$JOBS" --target $targets "$@"
}

# velmora_sanitizer_tests <build folder> <name regex> <label regex> <label regex to leave out, or "">
#                         <name regex to leave out, or ""> [ctest arguments...]
# Builds only the programs of the tests the regular expressions select, then runs those tests,
# SANITIZER_TEST_JOBS at a time (default: one per core).
velmora_sanitizer_tests() {
  local dir="$1" names="$2" labels="$3" skip=()
  [ -n "$4" ] && skip+=(-LE "$4")
  [ -n "$5" ] && skip+=(-E "$5")
  velmora_sanitizer_build "$dir" "$names" "$labels" "$4" "$5"
  shift 5
  local status=0
  velmora_sanitizer_ctest "$dir" -R "$names" -L "$labels" "${skip[@]}" "$@" || status=$?
  velmora_suppressions_used "$dir/Testing/Temporary/LastTest.log"
  # A finding in a child process whose exit status the test did not look at fails the pass too.
  if ! velmora_sanitizer_findings "$dir/Testing/Temporary/LastTest.log"; then return 1; fi
  # 8: ctest's tests failed, and nothing was left behind (scripts/contained.py).
  [ "$status" = 8 ] || return "$status"
  # LeakSanitizer stops the process's threads from a tracer of its own at exit, and its tracer
  # can crash after every test of a program passed: it reports no finding and leaves the leak check
  # undone. The cause is in clang 16's run time: a dynamic TLS block of a dlopen'd library that
  # begins 16 bytes past a page is taken for one of glibc's, with its size and start read from the
  # 16 bytes before it, which under the address sanitizer are its own chunk header; the tracer then
  # scans from a small address. LSAN_OPTIONS=use_tls=0 would avoid it but would not scan any
  # thread's TLS for pointers, so only such a test runs again, once, leak check and all; any other
  # failure stands. The program the gui tests start meets it too: those tests start it once more
  # (leak_check_crashed in tests/gui/child_process.hpp).
  local again
  again="$(velmora_tracer_crashes "$dir")"
  [ -n "$again" ] || return "$status"
  [ "$(velmora_failed_tests "$dir" | sort)" = "$(echo "$again" | sort)" ] || return "$status"
  echo "---- LeakSanitizer's tracer crashed after all tests passed; once more: $(echo $again) ----"
  local t
  for t in $again; do velmora_tracer_crash_site "$dir/Testing/Temporary/LastTest.log" "$t"; done
  velmora_sanitizer_ctest "$dir" -R "^($(echo $again | tr ' ' '|'))\$" "$@" || return 1
  velmora_sanitizer_findings "$dir/Testing/Temporary/LastTest.log"
}

# The exit status of a sanitizer's own end (a finding, or LeakSanitizer failing at exit): the
# trees' ASAN_OPTIONS set it (cmake/VelmoraDependencies.cmake), ThreadSanitizer's is its default.
VELMORA_SANITIZER_EXIT=66

# velmora_sanitizer_ctest <build folder> [ctest arguments...]
# Runs ctest in its test mode (-T Test), whose Testing/<tag>/Test.xml keeps each test's exit
# status, and leaves its log where a plain run puts it (Testing/Temporary/LastTest.log,
# LastTestsFailed.log).
velmora_sanitizer_ctest() {
  local dir="$1" status=0
  shift
  # Without this file ctest's test mode prints that it cannot find it.
  [ -e "$dir/DartConfiguration.tcl" ] || : >"$dir/DartConfiguration.tcl"
  rm -f "$dir"/Testing/Temporary/LastTest*.log
  velmora_contained ctest --test-dir "$dir" -T Test --output-on-failure -j "${SANITIZER_TEST_JOBS:-$JOBS}" "$@" ||
    status=$?
  local tag f
  tag="$(head -n 1 "$dir/Testing/TAG" 2>/dev/null)"
  for f in LastTest LastTestsFailed; do
    if [ -e "$dir/Testing/Temporary/${f}_$tag.log" ]; then
      cp "$dir/Testing/Temporary/${f}_$tag.log" "$dir/Testing/Temporary/$f.log"
    fi
  done
  return "$status"
}

# velmora_failed_tests <build folder>: the names of the tests the last ctest run failed.
velmora_failed_tests() {
  sed -n 's/^[0-9]*://p' "$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null
}

# velmora_exit_statuses <build folder>: "<test> <how it ended> <exit status>" for each test of the
# last run, from ctest's Test.xml ("Failed 66": exited with 66; "SEGFAULT 0": killed by a signal).
velmora_exit_statuses() {
  /usr/bin/python3 - "$1/Testing/$(head -n 1 "$1/Testing/TAG" 2>/dev/null)/Test.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET

for test in ET.parse(sys.argv[1]).getroot().iter("Test"):
    name = test.findtext("Name")
    values = {m.get("name"): (m.findtext("Value") or "").strip() for m in test.iter("NamedMeasurement")}
    if name and "Exit Code" in values:
        print(name, values["Exit Code"].replace(" ", "_"), values.get("Exit Value", ""))
PY
}

# velmora_tracer_crashes <build folder>: the failed tests of the last run whose program passed
# all its tests and then ended in its own leak check with LeakSanitizer's tracer crashing: the
# tracer's message and LeakSanitizer's fatal error (with the memory map the address sanitizer
# prints as it dies) are the last lines of the output, after gtest's "PASSED" and no "FAILED", and
# the program exited with the sanitizer's status. The same text printed by a child process the
# test started is in the output but is not how the program ended.
velmora_tracer_crashes() {
  local exits
  exits="$(velmora_exit_statuses "$1" | awk -v code="$VELMORA_SANITIZER_EXIT" '$2 == "Failed" && $3 == code { print $1 }')"
  [ -n "$exits" ] || return 0
  awk -v exits="$exits" '
    BEGIN { split(exits, e, "\n"); for (i in e) sanitizer_exit[e[i]] = 1 }
    /^[0-9]+\/[0-9]+ Testing: / { who = $3; inside = 0 }
    /^Output:$/ { inside = 1; n = passed = failed = 0; next }
    /^<end of output>$/ { inside = 0; next }
    inside && /^-+$/ && n == 0 { next }
    inside {
      line[++n] = $0
      if ($0 ~ /^\[  PASSED  \] /) passed = 1
      if ($0 ~ /^\[  FAILED  \] /) failed = 1
      next
    }
    /^Test Failed\./ {
      while (n > 0 && line[n] == "") n--
      if (!passed || failed || !(who in sanitizer_exit)) next
      # The memory map: "==pid==Process memory map follows:", a line per mapping, "==pid==End of...".
      if (n > 0 && line[n] ~ /^==[0-9]+==End of process memory map\.$/) {
        while (n > 0 && line[n] !~ /^==[0-9]+==Process memory map follows:$/) n--
        n--
      }
      if (n < 4) next
      if (line[n - 3] !~ /^Tracer caught signal [0-9]+: addr=0x[0-9a-f]+ pc=0x[0-9a-f]+ sp=0x[0-9a-f]+$/) next
      if (!match(line[n - 2], /^==[0-9]+==/)) next
      pid = substr(line[n - 2], 1, RLENGTH)
      if (line[n - 2] != pid "LeakSanitizer has encountered a fatal error.") next
      if (line[n - 1] != pid "HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1") next
      if (line[n] != pid "HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)") next
      print who
    }
  ' "$1/Testing/Temporary/LastTest.log"
}

# velmora_tracer_crash_site <ctest log> <test>: where in which file the test's tracer crashed, from
# the pc of its message and the memory map printed after it, symbolized when the file is there.
velmora_tracer_crash_site() {
  local site
  site="$(awk -v test="$2" '
    /^[0-9]+\/[0-9]+ Testing: / { mine = ($3 == test) }
    !mine { next }
    /^Tracer caught signal / { match($0, /pc=0x[0-9a-f]+/); pc = substr($0, RSTART + 5, RLENGTH - 5) }
    pc != "" && /^\t0x[0-9a-f]+-0x[0-9a-f]+\t\// {
      split(substr($0, 2), f, "\t"); split(f[1], r, "-")
      if (!(f[2] in base)) base[f[2]] = r[1]
      if (found == "" && hex(r[1]) <= hex("0x" pc) && hex("0x" pc) < hex(r[2])) found = f[2]
    }
    function hex(s,   i, v) { v = 0; for (i = 3; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
    END { if (found != "") printf "%s 0x%x\n", found, hex("0x" pc) - hex(base[found]) }
  ' "$1")"
  [ -n "$site" ] || return 0
  local sym
  sym="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
  echo "$2: the tracer crashed at ${site/ /+}${sym:+: $("$sym" --obj="${site% *}" "${site#* }" 2>/dev/null | head -n 2 | tr '\n' ' ')}"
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

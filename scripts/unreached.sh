#!/usr/bin/env bash
# Lists, demangled, the functions of src/ that the program never reaches: the program is built in
# its own folder with every function in a section of its own, linked with garbage collection of
# sections, and the sections the linker drops are the functions nothing reachable calls.
#
#   scripts/unreached.sh            one line per function: "src/<file>: <function>", then a count
#   scripts/unreached.sh --summary  the count per source file only
#
# Limits: a virtual function counts as reached once its class's table is; a function only a test
# calls is listed (that is the point). The build folder is build-unreached (VELMORA_UNREACHED_DIR);
# unity batches are off there, so that every object is named after its source file.
set -euo pipefail
source "$(dirname "$0")/common.sh"

OUT="${VELMORA_UNREACHED_DIR:-$ROOT/build-unreached}"
mode="${1:-}"

# Without optimisation: a function the optimiser inlines at every call keeps an unused copy of its
# own, which the linker drops and this list would name although the program runs it.
cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF \
  -DVELMORA_UNITY=OFF -DCMAKE_CXX_FLAGS="-ffunction-sections -fno-inline" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,--gc-sections,--print-gc-sections" >/dev/null
cmake --build "$OUT" -j "$JOBS" --target velmora_anime >/dev/null
# The link again, on its own, for the linker's list.
rm -f "$OUT/src/velmora_anime"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
cmake --build "$OUT" -j "$JOBS" --target velmora_anime >"$log" 2>&1

# lld:     removing unused section /b/src/app/libvelmora_app.a(actions.cpp.o):(.text._ZN...)
# ld.bfd:  /usr/bin/ld: removing unused section '.text._ZN...' in file '/b/src/app/libvelmora_app.a(actions.cpp.o)'
# Both become "<object path> <symbol>" for the text sections of objects below the build's src/
# (the linker names them relative to the build folder, or in full).
list="$(sed -n \
  -e "s/^.*removing unused section \(.*\):(\.text\.\(.*\))\$/\1 \2/p" \
  -e "s/^.*removing unused section '\.text\.\([^']*\)' in file '\([^']*\)'\$/\2 \1/p" "$log" |
  sed "s|^$OUT/||" | grep "^src/" || true)"

# The object's source: the archive's folder below src/ and the object's name without ".o".
rows="$(printf '%s\n' "$list" | sed -n "s|^\(src/.*\)/[^/]*\.a(\([^)]*\)\.o) \(.*\)\$|\1/\2 \3|p")"
[ -n "$rows" ] || { echo "0 unreached functions of src/"; exit 0; }

paste -d' ' <(cut -d' ' -f1 <<<"$rows") <(cut -d' ' -f2 <<<"$rows" | c++filt) |
  sed 's/ /: /' | sort -u >"$log.out"
trap 'rm -f "$log" "$log.out"' EXIT
if [ "$mode" = "--summary" ]; then
  cut -d: -f1 "$log.out" | sort | uniq -c | sort -rn
else
  cat "$log.out"
fi
echo "$(wc -l <"$log.out") unreached functions of src/"

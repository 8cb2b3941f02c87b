#!/usr/bin/env bash
# Lists, demangled, the functions of src/ that the program never reaches: the program is built in
# its own folder with every function in a section of its own, linked with garbage collection of
# sections, and the sections the linker drops are the functions nothing reachable calls. A source
# file whose object nothing references is never taken out of its library at all, so none of its
# sections is dropped: such files are found by the linker's list of the library members it loads,
# and all their functions are listed.
#
#   scripts/unreached.sh            one line per function: "src/<file>: <function>", then the
#                                   files never linked ("never linked: src/<file>") and the counts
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
# own, which the linker drops and this list would name although the program runs it. "-t" twice:
# both linkers then name every library member they load.
cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF \
  -DVELMORA_UNITY=OFF -DCMAKE_CXX_FLAGS="-ffunction-sections -fno-inline" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,--gc-sections,--print-gc-sections,-t,-t" >/dev/null
cmake --build "$OUT" -j "$JOBS" --target velmora_anime >/dev/null
# The link again, on its own, for the linker's lists.
rm -f "$OUT/src/velmora_anime"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$work/link.log"
cmake --build "$OUT" -j "$JOBS" --target velmora_anime >"$log" 2>&1

# Each object of a library of src/ as "<library> <object name>" -> its source below src/: objects
# sit in <folder>/CMakeFiles/<target>.dir/<source path>.o, and the library is <folder>/lib<target>.a.
(cd "$OUT" && find src -path '*/CMakeFiles/*.dir/*' -name '*.o' -not -path '*/cmake_pch*') |
  sed -n 's|^\(.*\)/CMakeFiles/\([^/]*\)\.dir/\(.*\)\.o$|\1/lib\2.a \3.o \1/\3|p' |
  awk '{ n = split($2, part, "/"); print $1 "(" part[n] ")", $3 }' | sort >"$work/sources"

# "<library>(<object>)" -> "src/<file>"; several sources of one library may share an object name.
source_of() {
  awk 'NR == FNR { both = ($1 in src) ? src[$1] "|" $2 : $2; src[$1] = both; next }
       { key = $1; $1 = ""; sub(/^ /, ""); print ((key in src) ? src[key] : key) " " $0 }' "$work/sources" -
}

# lld:     removing unused section /b/src/app/libvelmora_app.a(actions.cpp.o):(.text._ZN...)
# ld.bfd:  /usr/bin/ld: removing unused section '.text._ZN...' in file '/b/src/app/libvelmora_app.a(actions.cpp.o)'
# Both become "<library>(<object>) <symbol>" for the text sections of objects below the build's
# src/ (the linker names them relative to the build folder, or in full).
sed -n \
  -e "s/^.*removing unused section \(.*\):(\.text\.\(.*\))\$/\1 \2/p" \
  -e "s/^.*removing unused section '\.text\.\([^']*\)' in file '\([^']*\)'\$/\2 \1/p" "$log" |
  sed "s|^$OUT/||; s|^\./||" | grep "^src/.*\.a(" >"$work/dropped" || true

# The members loaded: lld names them "<library>(<object>)", ld.bfd "(<library>)<object>".
sed -n -e 's|^\(.*\.a\)(\([^)]*\))$|\1(\2)|p' -e 's|^(\(.*\.a\))\(.*\)$|\1(\2)|p' "$log" |
  sed "s|^$OUT/||; s|^\./||" | sort -u >"$work/loaded"

# The libraries of src/ on the program's link line, and their members that were never loaded.
ninja -C "$OUT" -t commands velmora_anime | tail -n 1 | tr ' ' '\n' | sed "s|^$OUT/||; s|^\./||" |
  grep '^src/.*\.a$' | sort -u >"$work/libraries" || true
while read -r lib; do
  ar t "$OUT/$lib" | sed "s|^|$lib(|; s|\$|)|"
done <"$work/libraries" | sort -u | comm -23 - "$work/loaded" >"$work/unlinked"

# Every function an unlinked object defines: "<library>(<object>) <symbol>".
while read -r member; do
  lib="${member%%(*}"
  obj="${member#*(}"
  obj="${obj%)}"
  nm --defined-only --print-file-name "$OUT/$lib" 2>/dev/null |
    awk -v want="$OUT/$lib:$obj" -v key="$member" \
      'index($0, want ":") == 1 && ($(NF-1) == "T" || $(NF-1) == "t") { print key, $NF }'
done <"$work/unlinked" >>"$work/dropped"

: >"$work/out"
if [ -s "$work/dropped" ]; then
  paste -d' ' <(cut -d' ' -f1 "$work/dropped") <(cut -d' ' -f2 "$work/dropped" | c++filt) |
    source_of | sed 's/ /: /' | sort -u >"$work/out"
fi
source_of <"$work/unlinked" | sed 's/ *$//' | sort -u >"$work/never"

if [ "$mode" = "--summary" ]; then
  cut -d: -f1 "$work/out" | sort | uniq -c | sort -rn
  sed 's/^/never linked: /' "$work/never"
else
  cat "$work/out"
  sed 's/^/never linked: /' "$work/never"
fi
echo "$(wc -l <"$work/out") unreached functions of src/"
echo "$(wc -l <"$work/never") source files of src/ the program never links"

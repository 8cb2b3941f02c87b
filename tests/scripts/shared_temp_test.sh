#!/usr/bin/env bash
# An entry that was there before the run and one that a program outside the run still holds stay;
# the one the run left is named and removed, and the check fails.
set -euo pipefail
CHECK="$1"
DIR="$(mktemp -d "${TMPDIR:-/tmp}/shared-temp-test-XXXXXX")"
trap 'rm -rf "$DIR"' EXIT
export VELMORA_SHARED_TEMP_DIRS="$DIR/shared"
mkdir -p "$DIR/shared/velmora-before"
"$CHECK" list >"$DIR/before.txt"
mkdir -p "$DIR/shared/velmora-left" "$DIR/shared/velmora-world-home-x" "$DIR/shared/other"
# A world beside the run keeps a file of its home open (here this shell, not the check's process).
exec {fd}>"$DIR/shared/velmora-world-home-x/world.in"
status=0
out="$("$CHECK" check "$DIR/before.txt" {fd}>&-)" || status=$?
exec {fd}>&-
fail() { echo "$1"; echo "$out"; exit 1; }
[ "$status" = 9 ] || fail "the check passed a run that left an entry (status $status)"
[ ! -e "$DIR/shared/velmora-left" ] || fail "the entry the run left was not removed"
[ -d "$DIR/shared/velmora-world-home-x" ] || fail "the home a program outside the run holds was removed"
[ -d "$DIR/shared/velmora-before" ] || fail "an entry from before the run was removed"
[ -d "$DIR/shared/other" ] || fail "an entry not of the program was removed"
grep -q "velmora-left" <<<"$out" || fail "the entry the run left was not named"
if sed -n '/now removed/,$p' <<<"$out" | grep -q world-home; then fail "the held home was listed as left"; fi
# Nothing left: the check passes.
"$CHECK" list >"$DIR/before.txt"
"$CHECK" check "$DIR/before.txt" >/dev/null || fail "the check failed a run that left nothing"
echo "1 passed, 0 failed"

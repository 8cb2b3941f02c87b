#!/usr/bin/env bash
# The test command's check of the shared temporary folder: what of ours a run left there.
#
#   shared_temp.sh list           # the program's entries there now, one a line
#   shared_temp.sh check BEFORE   # names and removes the entries the run left (status 9), given
#                                 # the list taken before the run in the file BEFORE
#
# The folders looked at are /tmp and $TMPDIR, or those of VELMORA_SHARED_TEMP_DIRS (space-separated).
# The runs of scripts/contained.py (velmora-run-*) are checked by it.
set -euo pipefail

entries() {
  local dirs
  read -r -a dirs <<<"${VELMORA_SHARED_TEMP_DIRS:-/tmp ${TMPDIR:-/tmp}}"
  { find "${dirs[@]}" -mindepth 1 -maxdepth 1 -name 'velmora*' ! -name 'velmora-run-*' 2>/dev/null || true; } | sort -u
}

# Every process of the run has ended by the check (contained.py sees to that), so a new entry that a
# live process still holds, as its working folder or through an open file, belongs to a program
# started beside the run (a world of scripts/world.sh keeps its home's pipe open): it is neither
# counted nor removed.
held_by_live_process() {
  # One find over every process's working folder and open files: a readlink per descriptor took half
  # a minute on a busy machine.
  [ -n "$(find /proc/[0-9]*/cwd /proc/[0-9]*/fd -maxdepth 1 \( -lname "$1" -o -lname "$1/*" \) -print -quit 2>/dev/null)" ]
}

check() {
  local entry left=()
  while IFS= read -r entry; do
    [ -n "$entry" ] || continue
    if held_by_live_process "$entry"; then
      echo "in the shared temporary folder, held by a program outside the run (left alone): $entry"
    else
      left+=("$entry")
    fi
  done < <(comm -13 "$1" <(entries))
  [ "${#left[@]}" -eq 0 ] && return 0
  echo "---- left in the shared temporary folder by the run (now removed) ----"
  printf '%s\n' "${left[@]}"
  rm -rf -- "${left[@]}"
  return 9
}

case "${1:-}" in
  list) entries ;;
  check) check "$2" ;;
  *) echo "usage: $0 list | check BEFORE" >&2; exit 2 ;;
esac

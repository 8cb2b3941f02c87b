# Sourced by the other scripts: paths and the build.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VELMORA_BUILD_DIR:-$ROOT/build}"
# A fresh clone elsewhere on this machine reuses the objects of an earlier build.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
JOBS="${VELMORA_JOBS:-$(nproc)}"

velmora_build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

# velmora_test_targets <build folder> [ctest selection arguments...]
# Prints the programs of the tests the arguments select, to build only those: a test program is
# named after its test (velmora_test), a part of one (velmora_test_part) after the test without
# ".<part>", a benchmark after its smoke run without "_smoke" (velmora_bench); a test that is a
# script (app_layers) has no target. Fails when no test matches.
velmora_test_targets() {
  local dir="$1" tests
  shift
  tests="$(ctest --test-dir "$dir" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p')"
  [ -n "$tests" ] || return 1
  cmake --build "$dir" --target help | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p' |
    grep -Fx -f <(echo "$tests" | sed 'p; s/_smoke$//; s/[.][a-z_]*$//') || true
}

# With VELMORA_THIN_TREES=1 (CI, which builds each tree once) drops the objects and precompiled
# headers of a tree whose tests have run, leaving its programs: a clean test run filled a CI
# machine's disk with three trees. A later build of the tree compiles again.
velmora_thin_tree() {
  [ "${VELMORA_THIN_TREES:-0}" = 1 ] || return 0
  find "$1" \( -name '*.o' -o -name '*.gch' -o -name '*.pch' \) -delete
  echo "thinned $1; $(df -h --output=avail "$1" | tail -1 | tr -d ' ') left on its disk"
}

# Starts a private Xvfb when there is no display; it ends with the calling script.
velmora_ensure_display() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return 0; fi
  local n
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then break; fi
  done
  # -noreset: otherwise the server resets each time its last client leaves, and a connection made
  # meanwhile fails (7 of 900 short clients on two loaded cores, none with it); SDL then opens its
  # window on another video driver, where no X event reaches it.
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
  export DISPLAY=":$n"
  local i
  for i in $(seq 1 50); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "Xvfb did not start on $DISPLAY" >&2
  return 1
}

# What the gui tests need: GL in software, no sound device, no accessibility bus.
velmora_gui_env() {
  export LIBGL_ALWAYS_SOFTWARE=1
  export SDL_AUDIODRIVER=dummy
  export NO_AT_BRIDGE=1
}

# Runs a command with a temporary folder and a process tree of its own, and fails naming what of
# either it leaves behind (scripts/contained.py).
velmora_contained() {
  /usr/bin/python3 "$ROOT/scripts/contained.py" "$@"
}

#!/usr/bin/env bash
# Starts the local world (fixture AniList, index, AniSkip and other services behind a TLS front,
# opentracker, and a libtorrent swarm of ffmpeg-made episodes in a network namespace of its own)
# and runs the program inside that namespace, pointed at the world through the HTTP client's test
# switches. The namespace has no route to anything but the world, so nothing leaves the machine.
# Needs root (network namespaces), mpv, ffmpeg, opentracker and python3-libtorrent; it builds the
# world and the program with tests first. Search for "Star Trail" or open it from Home.
#
#   scripts/world.sh            # the program's window on $DISPLAY
#   scripts/world.sh --shell    # a shell inside the world instead of the program
set -euo pipefail
source "$(dirname "$0")/common.sh"
BUILD="$BUILD_DIR"
WORLD_BIN="$BUILD/tests/e2e/velmora_world"
PROGRAM="$BUILD/src/velmora_anime"
[ "$(id -u)" = 0 ] || { echo "the world makes network namespaces: run as root" >&2; exit 1; }
# Only a build with tests has the switches that point the program at the world (scripts/run.sh
# builds without them, in the same folder): configure for tests and bring both programs up to date.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target velmora_world velmora_anime

HOME_DIR="$(mktemp -d /tmp/velmora-world-home-XXXXXX)"
FIFO="$HOME_DIR/world.in"
mkfifo "$FIFO"
export VELMORA_SOURCE_DIR="$ROOT"
# The world lives while its standard input stays open.
"$WORLD_BIN" <"$FIFO" >"$HOME_DIR/world.env" &
WORLD_PID=$!
exec 3>"$FIFO"
cleanup() {
  exec 3>&- || true
  wait "$WORLD_PID" 2>/dev/null || true
  rm -rf "$HOME_DIR"
}
trap cleanup EXIT

for _ in $(seq 1 600); do
  grep -q '^VELMORA_WORLD_READY=1' "$HOME_DIR/world.env" 2>/dev/null && break
  kill -0 "$WORLD_PID" 2>/dev/null || { echo "the world did not start" >&2; exit 1; }
  sleep 0.2
done
grep -q '^VELMORA_WORLD_READY=1' "$HOME_DIR/world.env" || { echo "the world did not get ready" >&2; exit 1; }
# shellcheck disable=SC1091
. "$HOME_DIR/world.env"
echo "world ready in namespace $VELMORA_WORLD_NETNS; program home $HOME_DIR"

mkdir -p "$HOME_DIR/config" "$HOME_DIR/cache" "$HOME_DIR/data" "$HOME_DIR/run"
chmod 700 "$HOME_DIR/run"
RUN=(ip netns exec "$VELMORA_WORLD_NETNS" env
  HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/config" XDG_CACHE_HOME="$HOME_DIR/cache"
  XDG_DATA_HOME="$HOME_DIR/data" XDG_RUNTIME_DIR="$HOME_DIR/run" DISPLAY="${DISPLAY:-}"
  VELMORA_TEST_CONNECT_TO="$VELMORA_TEST_CONNECT_TO" VELMORA_TEST_CA_BUNDLE="$VELMORA_TEST_CA_BUNDLE"
  VELMORA_NO_UPDATE=1)
if [ "${1:-}" = "--shell" ]; then
  "${RUN[@]}" bash -i
else
  "${RUN[@]}" "$PROGRAM"
fi

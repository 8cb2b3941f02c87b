#!/usr/bin/env bash
# Installs what is needed, builds, and runs the program (arguments are passed on).
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$ROOT/scripts/install-deps.sh"
velmora_build -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
velmora_ensure_display
"$BUILD_DIR/src/velmora_anime" "$@"

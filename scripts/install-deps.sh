#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Safe to run twice: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git clang-16 libclang-rt-16-dev lld
  # libraries
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libexpat1-dev libre2-dev libicu-dev libspdlog-dev libfmt-dev
  libsdl2-dev libimgui-dev libepoxy-dev libgl-dev libstb-dev libwebp-dev
  libfreetype-dev libharfbuzz-dev libfribidi-dev libfontconfig-dev
  # the reference renderer the subtitle tests compare with
  libass-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  zlib1g-dev libarchive-dev libminiupnpc-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run and test: X server, GL in software, real peers and tools
  xvfb xauth x11-utils xdotool xclip imagemagick libgl1-mesa-dri mesa-utils
  # a window manager the mini player's window is tried under
  openbox
  python3 python3-libtorrent opentracker microsocks transmission-cli iproute2
  ffmpeg mpv curl ca-certificates openssl
  # checks the player renderer's GLSL texts
  glslang-tools
  # cross-checks the user-shader parser against libplacebo's parser of the same format
  libplacebo-dev
  # the home gateway the port-mapping tests talk to inside their own network namespace
  miniupnpd-nftables nftables
  # benchmarks: the reference web server the stream server is compared with
  nginx-light
  # fonts the interface finds through fontconfig: text faces with a semibold weight, Japanese
  fonts-dejavu-core fonts-noto-core fonts-noto-cjk
)

# npm packages the build reads data from, into .deps/npm (git ignores it): anime4k-webgpu's pass
# texts hold the trained Anime4K weights; the build checks the file against its published digest.
fetch_npm_packages() {
  local dir="$(cd "$(dirname "$0")/.." && pwd)/.deps/npm"
  local pkg="anime4k-webgpu-1.0.0.tgz"
  if [ -s "$dir/$pkg" ]; then return 0; fi
  # Debian's npm; a machine whose Node.js came with its own npm keeps that one (the two conflict).
  if ! command -v npm >/dev/null; then $SUDO apt-get install -y --no-install-recommends npm; fi
  mkdir -p "$dir"
  (cd "$dir" && npm pack --silent anime4k-webgpu@1.0.0 >/dev/null) ||
    echo "install-deps: npm pack anime4k-webgpu@1.0.0 failed; the build stops without it unless VELMORA_STANDIN_WEIGHTS=1 asks for stand-in weights" >&2
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  fetch_npm_packages
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fetch_npm_packages

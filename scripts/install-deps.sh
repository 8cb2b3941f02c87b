#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Safe to run twice: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git clang-16 libclang-rt-16-dev lld
  # libraries
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libpugixml-dev libre2-dev libicu-dev libspdlog-dev libfmt-dev
  libsdl2-dev libimgui-dev libepoxy-dev libgl-dev libstb-dev libwebp-dev
  libfreetype-dev libharfbuzz-dev libfontconfig-dev
  # the reference renderer the subtitle tests compare with
  libass-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  zlib1g-dev libarchive-dev libminiupnpc-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run and test: X server, GL in software, real peers and tools
  xvfb xauth x11-utils xdotool xclip imagemagick libgl1-mesa-dri mesa-utils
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
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: when
# everything is present it only checks and returns within seconds.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libsdl2-dev libsdl2-ttf-dev libfdk-aac-dev libqrencode-dev
  libgupnp-1.6-dev libgssdp-1.6-dev libsoup-3.0-dev libxml2-dev
  libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev libisal-dev
  ffmpeg xvfb imagemagick fonts-wqy-microhei clang libclang-rt-14-dev
  iproute2 nftables valgrind curl util-linux python3
  ccache zlib1g-dev uuid-dev libnl-genl-3-dev libsystemd-dev libfontconfig-dev
  fonts-noto-cjk zbar-tools xauth x11-apps openbox libxtst6 strace
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

# fdk-aac lives in Debian's non-free component: add it to the Components
# lines of the existing sources file instead of writing a new source.
SRC=/etc/apt/sources.list.d/debian.sources
if [ -f "$SRC" ] && grep -q '^Components:' "$SRC" && grep '^Components:' "$SRC" | grep -vq 'non-free\b'; then
  $SUDO sed -i -E '/^Components:/{/(^|[[:space:]])non-free([[:space:]]|$)/!s/$/ non-free/}' "$SRC"
  echo "install-deps: enabled non-free in $SRC"
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done"

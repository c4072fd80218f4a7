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
  desktop-file-utils lintian man-db dpkg-dev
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

# fdk-aac lives in Debian's non-free component: add it to the existing
# sources instead of writing a new source, both in deb822 files
# (Components: lines) and in one-line "deb URI SUITE main ..." entries (the
# /etc/apt/sources.list of a Debian 12 desktop install).
for SRC in /etc/apt/sources.list.d/*.sources; do
  [ -f "$SRC" ] || continue
  if grep '^Components:' "$SRC" | grep -Eq '(^|[[:space:]])main([[:space:]]|$)' &&
     grep '^Components:' "$SRC" | grep -Evq '(^|[[:space:]])non-free([[:space:]]|$)'; then
    $SUDO sed -i -E '/^Components:.*[[:space:]]main([[:space:]]|$)/{/(^|[[:space:]])non-free([[:space:]]|$)/!s/$/ non-free/}' "$SRC"
    echo "install-deps: added the non-free component to the Components lines of $SRC"
  fi
done
for SRC in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$SRC" ] || continue
  if grep -Eq '^deb(-src)?[[:space:]].*[[:space:]]main([[:space:]]|$)' "$SRC" &&
     grep -E '^deb(-src)?[[:space:]].*[[:space:]]main([[:space:]]|$)' "$SRC" | grep -Evq '[[:space:]]non-free([[:space:]]|$)'; then
    $SUDO sed -i -E '/^deb(-src)?[[:space:]].*[[:space:]]main([[:space:]]|$)/{/[[:space:]]non-free([[:space:]]|$)/!s/[[:space:]]*$/ non-free/}' "$SRC"
    echo "install-deps: added the non-free component to the deb lines of $SRC"
  fi
done

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done"

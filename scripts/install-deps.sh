#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those a command
# needs:
#
#   scripts/install-deps.sh --run    building the programs and running them
#                                    (what ./run.sh calls)
#   scripts/install-deps.sh --test   the same plus the test tools: GoogleTest,
#                                    Xvfb, ffmpeg, zbar, valgrind, clang,
#                                    strace, openbox, lintian, stress-ng,
#                                    pulseaudio, node and npm...
#                                    (what ./test.sh calls)
#   scripts/install-deps.sh          everything, the same as --test
#
# Safe to run again: when everything is present it only checks and returns
# within seconds. It prints each change it makes to the system: a component
# added to the apt sources, the packages it installs.
set -euo pipefail

usage() { echo "usage: $0 [--run | --test]" >&2; exit 2; }
mode=test
case "${1:-}" in
  --run) mode=run ;;
  --test | "") mode=test ;;
  -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) usage ;;
esac
[ "$#" -le 1 ] || usage

# Building: compiler, CMake and the libraries the programs link. Running: a
# CJK font for the window texts and iproute2 (scripts/netns-run).
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libsdl2-dev libsdl2-ttf-dev libfdk-aac-dev libqrencode-dev
  libgupnp-1.6-dev libgssdp-1.6-dev libsoup-3.0-dev libxml2-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev uuid-dev libnl-genl-3-dev libsystemd-dev libfontconfig-dev
  fonts-noto-cjk iproute2
)
# Testing, on top of the above: test and benchmark libraries, the programs
# the end-to-end tests drive (X server, window manager, screenshots, QR
# reader, ffmpeg, namespaces and firewall rules, strace), sanitizer and fuzz
# compilers, valgrind, the packaging checks; what the latency figures use
# (libX11 for the screen probe, stress-ng for CPU load, a PulseAudio server
# and parec to record the sound in real time); node and npm (the control point
# test) come last, from Debian's nodejs and npm when node is missing.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev libisal-dev
  ffmpeg xvfb xauth x11-apps x11-utils openbox libxtst6 imagemagick zbar-tools fonts-wqy-microhei
  libx11-dev stress-ng pulseaudio pulseaudio-utils
  clang libclang-rt-14-dev valgrind strace ccache
  nftables curl util-linux python3
  desktop-file-utils lintian man-db dpkg-dev
)

PACKAGES=("${RUN_PACKAGES[@]}")
[ "$mode" = test ] && PACKAGES+=("${TEST_PACKAGES[@]}")

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "$mode" = test ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages for --$mode present"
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
echo "install-deps: installing for --$mode: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done"

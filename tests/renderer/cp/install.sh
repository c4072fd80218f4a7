#!/usr/bin/env bash
# Installs the control-point packages the renderer tests use into a build
# folder, exactly as locked (npm ci). Skips (exit 77) when npm is missing.
#   install.sh <folder with package.json and package-lock.json> <target folder>
set -euo pipefail
src=$1
dst=$2
if ! command -v npm >/dev/null 2>&1; then
  echo "renderer_cp_install: skipped: npm is not installed"
  exit 77
fi
mkdir -p "$dst"
cp "$src/package.json" "$src/package-lock.json" "$src/.npmrc" "$dst/"
if [ -d "$dst/node_modules/upnp-device-client" ] && cmp -s "$src/package-lock.json" "$dst/.installed-lock"; then
  echo "renderer_cp_install: up to date"
  exit 0
fi
cd "$dst"
npm ci --no-audit --no-fund
cp "$src/package-lock.json" "$dst/.installed-lock"
echo "renderer_cp_install: installed"

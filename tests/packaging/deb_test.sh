#!/usr/bin/env bash
# The Debian package: cpack -G DEB from a build directory into a temporary
# directory, then its control data (Depends from dpkg-shlibdeps) and its file
# list; lintian, when installed, must report no error.
#
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
out=$(mktemp -d /tmp/kvdeb.XXXXXX)
trap 'rm -rf "$out"' EXIT
fail=0
check() {  # check WHAT COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; fail=1; fi
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/castreceiver_*.deb 2>/dev/null | head -n1)
check "cpack -G DEB made a package" test -n "$deb"
[ -n "$deb" ] || exit 1
dpkg-deb -I "$deb" | tee "$out/info.txt"
depends=$(sed -n 's/^ Depends: //p' "$out/info.txt")
# The libraries the programs link, as Debian names them.
for pkg in libc6 libsdl2-2.0-0 libsdl2-ttf-2.0-0 libgupnp-1.6-0 libavcodec libglib2.0-0; do
  check "Depends names $pkg" grep -q "$pkg" <<<"$depends"
done
# The maintainer is the one who signs the changelog, and the copyright file
# carries the licence of the source tree's LICENSE.
src=$(cd "$(dirname "$0")/../.." && pwd)
maintainer=$(sed -n 's/^ Maintainer: //p' "$out/info.txt")
check "Maintainer ($maintainer) signs the changelog" grep -qF -- "-- $maintainer  " "$src/packaging/changelog"
mkdir -p "$out/root"
dpkg-deb -x "$deb" "$out/root"
copyright="$out/root/usr/share/doc/castreceiver/copyright"
check "copyright is machine-readable with the Expat (MIT) licence" \
  grep -qx 'License: Expat' "$copyright"
licence_line=$(grep -m1 '^Permission is hereby granted' "$src/LICENSE")
check "copyright holds the permission text of LICENSE" grep -qF -- " $licence_line" "$copyright"
check "copyright names the holder of LICENSE" \
  grep -qiF "$(sed -n 's/^Copyright (c) //p' "$src/LICENSE")" "$copyright"
dpkg-deb -c "$deb" | awk '{print $6}' >"$out/files.txt"
for f in ./usr/bin/castreceiver ./usr/bin/castsend ./usr/bin/kvrecv ./usr/share/castreceiver/web/Remote/index.html \
         ./usr/share/castreceiver/assets/background.bmp ./usr/share/applications/castreceiver.desktop \
         ./usr/share/man/man1/castreceiver.1.gz ./usr/share/doc/castreceiver/copyright ./usr/lib/systemd/user/castreceiver.service; do
  check "package holds $f" grep -qxF "$f" "$out/files.txt"
done
if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$deb" >"$out/lintian.txt" 2>&1 || true
  cat "$out/lintian.txt"
  check "lintian reports no error" bash -c "! grep -q '^E:' '$out/lintian.txt'"
else
  echo "skip  lintian is not installed"
fi
exit $fail

#!/usr/bin/env bash
# Installs the Debian package on a clean Debian 12 system and starts it there:
# a minimal system made with debootstrap from the archive this machine's apt
# already uses, `apt-get install ./castreceiver_*.deb` in it (which proves the
# package's Depends are complete), then the installed castreceiver's
# --version, --help and a headless start inside a network namespace of its
# own, with HOME and XDG_* in a temporary directory, checking that it prints
# "ready" and writes nowhere else.
#
#   scripts/clean-install-check.sh [--deb FILE] [--build-dir DIR] [--root DIR] [--keep]
#
#   --deb FILE       the package to install (default: cpack -G DEB from the
#                    build directory into a temporary directory)
#   --build-dir DIR  the build directory for cpack (default: build)
#   --root DIR       where the clean system goes (default: a new directory
#                    under /var/tmp); a DIR that already holds a system is
#                    used again as it is, which is then no longer clean
#   --keep           leave the system in place afterwards
#
# Needs root (debootstrap, chroot, network namespaces) and downloads a whole
# minimal system (about 100 MB with the package's dependencies), so it is not
# part of ./test.sh. Exit status 0 when every check passed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)

deb="" build_dir=build root="" keep=0
while [ "$#" -gt 0 ]; do
  case "$1" in
    --deb) deb=$(realpath "$2"); shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--deb FILE] [--build-dir DIR] [--root DIR] [--keep]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "clean-install-check: needs root (debootstrap, chroot, network namespaces)" >&2
  exit 1
fi

fail=0
check() {  # check WHAT COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; fail=1; fi
}
step() { echo; echo "=== $*"; }

work=$(mktemp -d /var/tmp/kv-clean-check.XXXXXX)
made_root=0
if [ -z "$root" ]; then
  root=$work/root
fi
mkdir -p "$root"
root=$(realpath "$root")

cleanup() {
  for m in "$root/dev" "$root/proc"; do
    if mountpoint -q "$m"; then umount -R "$m" || umount -lR "$m" || true; fi
  done
  if [ "$keep" -eq 0 ] && [ "$made_root" -eq 1 ]; then
    if mountpoint -q "$root/dev" || mountpoint -q "$root/proc"; then
      echo "clean-install-check: $root still has mounts; left in place" >&2
    else
      rm -rf --one-file-system "$root"
    fi
  fi
  rm -rf --one-file-system "$work" 2>/dev/null || true
  [ "$keep" -eq 1 ] && echo "clean-install-check: the system stays in $root"
  return 0
}
trap cleanup EXIT

# ---- The package ------------------------------------------------------------
step "package"
if [ -z "$deb" ]; then
  [ -f "$build_dir/CPackConfig.cmake" ] || { echo "no $build_dir/CPackConfig.cmake: build first (./run.sh or cmake --build $build_dir)" >&2; exit 1; }
  cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
  deb=$(ls "$work"/deb/castreceiver_*.deb | head -n1)
fi
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Package Version Architecture Installed-Size Maintainer Depends Recommends

# ---- A clean Debian 12 ---------------------------------------------------------
# The archive this machine's apt uses: the first URI of a deb822 source for
# bookworm, else the first one-line "deb URI bookworm ..." entry.
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  mirror=$(awk '/^URIs:/ {u=$2} /^Suites:/ {for (i = 2; i <= NF; i++) if ($i == "bookworm") s=1}
                /^$/ {if (u != "" && s) {print u; exit}; u=""; s=0}
                END {if (u != "" && s) print u}' "$f" | head -n1)
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "no bookworm archive in this machine's apt sources" >&2; exit 1; }

step "clean system in $root from $mirror"
if [ -x "$root/usr/bin/apt-get" ]; then
  echo "clean-install-check: $root already holds a system; it is used as it is (not clean)"
else
  made_root=1
  if ! command -v debootstrap >/dev/null; then
    echo "clean-install-check: installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
  fi
  # fdk-aac, which the package needs, is in the non-free component.
  debootstrap --variant=minbase --components=main,non-free bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; echo "debootstrap could not make the system"; exit 1; }
  echo "debootstrap: $(du -sh --one-file-system "$root" | cut -f1) minimal system"
fi
# The same apt sources as this machine (bookworm-updates and the security
# archive too, as for the libraries the package was built against).
rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp "$f" "$root$f"
done
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

# ---- apt-get install ./castreceiver_*.deb --------------------------------------
step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
chroot "$root" apt-get update -qq
before=$(chroot "$root" dpkg-query -W -f='${Package}\n' | wc -l)
if chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
     "/tmp/$(basename "$deb")" >"$work/install.log" 2>&1; then
  echo "ok    apt-get install ./$(basename "$deb") resolved and installed its Depends"
else
  tail -30 "$work/install.log"
  echo "FAIL  apt-get install ./$(basename "$deb")"
  exit 1
fi
grep -E '^(Need to get|After this operation)' "$work/install.log" || true
after=$(chroot "$root" dpkg-query -W -f='${Package}\n' | wc -l)
echo "packages: $before in the minimal system, $after after the install"
check "dpkg says castreceiver is installed" \
  bash -c "chroot '$root' dpkg-query -W -f='\${Status}' castreceiver | grep -q 'install ok installed'"

# ---- The installed programs ---------------------------------------------------
step "castreceiver --version, --help"
run_in() { chroot "$root" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }
version=$(run_in castreceiver --version) || true
echo "$version"
check "castreceiver --version answers" grep -q '^castreceiver ' <<<"$version"
help=$(run_in castreceiver --help) && status=0 || status=$?
head -n 5 <<<"$help"
check "castreceiver --help exits 0" test "$status" -eq 0
check "castreceiver --help lists --fullscreen" grep -q -- '--fullscreen' <<<"$help"
for prog in castsend kvrecv; do
  check "$prog --version answers" bash -c "chroot '$root' env -i PATH=/usr/bin:/bin $prog --version | grep -q '^$prog '"
done

# ---- A headless start in a fake XDG session ----------------------------------
step "headless start (network namespace, XDG_* in /tmp/session)"
session=/tmp/session
mkdir -p "$root$session"/{home,config,runtime,state,data,cache}
chmod 700 "$root$session/runtime"
marker=$work/marker
touch "$marker"
sleep 1
set +e
"$SRC/scripts/netns-run" --addr 10.201.0.1 -- chroot "$root" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
  HOME=$session/home XDG_CONFIG_HOME=$session/config XDG_RUNTIME_DIR=$session/runtime \
  XDG_STATE_HOME=$session/state XDG_DATA_HOME=$session/data XDG_CACHE_HOME=$session/cache \
  castreceiver --headless --ip 10.201.0.1 --seconds 8 >"$work/receiver.out" 2>"$work/receiver.err"
status=$?
set -e
grep -Ev '[▀▄█]' "$work/receiver.out" || true
check "castreceiver printed ready" grep -qx 'ready headless' "$work/receiver.out"
check "castreceiver ended with status 0 ($status)" test "$status" -eq 0
[ "$status" -eq 0 ] || tail -20 "$work/receiver.err"
echo "files it wrote under $session:"
(cd "$root$session" && find . -type f | sort | sed 's/^/  /')
check "qrcode.bmp in \$XDG_RUNTIME_DIR/castreceiver" test -s "$root$session/runtime/castreceiver/qrcode.bmp"
# Everything changed since the start, outside the session directory
# (/proc and /dev are other file systems).
written=$(find "$root" -xdev -newer "$marker" -not -path "$root$session" -not -path "$root$session/*" -print |
          sed "s|^$root||" | sort)
[ -z "$written" ] || printf 'written outside the session:\n%s\n' "$written"
check "nothing written outside the session directory" test -z "$written"

step "result"
if [ "$fail" -eq 0 ]; then echo "clean-install-check: passed"; else echo "clean-install-check: FAILED"; fi
exit $fail

#!/usr/bin/env bash
# Prints instructions per datagram of the intake + reordering loop under
# callgrind, for the in-order stream and for 5 % loss with light reordering.
# Only KvIntakeBenchLoop is counted (warm-up and set-up are left out).
#
#   bench/intake/callgrind.sh [path/to/intake_bench] [datagrams]
set -euo pipefail
bin="${1:-build/bin/intake_bench}"
n="${2:-100000}"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no benchmark binary at $bin" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for stream in inorder lossy; do
  out="$tmp/callgrind.$stream"
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect=KvIntakeBenchLoop \
    "$bin" --fixed "$stream" "$n" >"$tmp/stdout.$stream" 2>"$tmp/stderr.$stream"
  ir="$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "$out")"
  allocs="$(sed -n 's/.*allocations \([0-9]*\).*/\1/p' "$tmp/stdout.$stream")"
  awk -v s="$stream" -v ir="$ir" -v n="$n" -v a="$allocs" \
    'BEGIN { printf "%-8s %8.1f instructions per datagram (%d datagrams, %s allocations)\n", s, ir / n, n, a }'
done

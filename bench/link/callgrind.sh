#!/usr/bin/env bash
# Prints instructions per datagram of the whole receive pipeline under
# callgrind (intake, reordering, FEC, slices on the feeding thread; the
# message thread; the output threads), for the stream without loss and with
# 5 % loss, and of the bare copy into a pool buffer (the floor).
#
# The stream is generated once by the sending half and stored, so that the
# runs under valgrind replay the same datagrams. Counted: the feeding loop
# without its catch-up waits, the message thread's dispatch loop and the
# output threads' loop without their sleeps; warm-up (the first 2 s of the
# stream) is left out.
#
#   bench/pipeline/callgrind.sh [path/to/pipeline_bench]
set -euo pipefail
bin="${1:-build/bin/pipeline_bench}"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no benchmark binary at $bin" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$bin" --save "$tmp/stream" >/dev/null

pipeline_toggles=(
  --toggle-collect=KvPipelineFeed
  --toggle-collect=KvPipelineWaitDrained
  '--toggle-collect=CKvMessage2::DispatchLoop*'
  '--toggle-collect=CAVStreamOutput::RunOutput*'
  '--toggle-collect=*FeedClock::SleepMs*'
)
for mode in inorder lossy copy; do
  if [ "$mode" = copy ]; then toggles=(--toggle-collect=KvPipelineBareCopy); else toggles=("${pipeline_toggles[@]}"); fi
  out="$tmp/callgrind.$mode"
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" "${toggles[@]}" \
    "$bin" --fixed "$mode" "$tmp/stream" >"$tmp/stdout.$mode" 2>"$tmp/stderr.$mode"
  ir="$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "$out")"
  n="$(sed -n 's/^datagrams \([0-9]*\).*/\1/p' "$tmp/stdout.$mode")"
  allocs="$(sed -n 's/.*allocations \([0-9]*\).*/\1/p' "$tmp/stdout.$mode")"
  awk -v s="$mode" -v ir="$ir" -v n="$n" -v a="$allocs" \
    'BEGIN { printf "%-8s %8.1f instructions per datagram (%d datagrams, %s allocations)\n", s, ir / n, n, a }'
done

#!/usr/bin/env bash
# Installs what the project needs, builds Release and starts the receiver.
# Until the full application exists this starts the most complete program in
# the tree and says which one. Arguments are passed on to it.
set -euo pipefail
cd "$(dirname "$0")"
# Only what building and running need (no test tools); the tests and
# benchmarks are built when ./test.sh has installed their libraries.
./scripts/install-deps.sh --run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"

BIN=build/bin
if [ -x "$BIN/castreceiver" ]; then
  echo "run.sh: starting the receiver application ($BIN/castreceiver)"
  exec "$BIN/castreceiver" "$@"
elif [ -x "$BIN/kvrecv" ]; then
  echo "run.sh: the application is not built yet; starting the diagnostic receiver ($BIN/kvrecv)"
  exec ./scripts/run-kvrecv.sh "$@"
elif [ -x "$BIN/dmr-demo" ]; then
  echo "run.sh: the application is not built yet; starting the renderer demo ($BIN/dmr-demo) in a private network namespace"
  exec ./scripts/netns-run "$BIN/dmr-demo" --ip 127.0.0.1 "$@"
else
  echo "run.sh: the application is not built yet; running the base runtime benchmark ($BIN/base_bench)"
  exec "$BIN/base_bench" "$@"
fi

#!/usr/bin/env bash
# Installs what the project needs, builds Release and starts the receiver on
# this machine's network. Arguments are passed on to it (see --help).
set -euo pipefail
cd "$(dirname "$0")"
# Only what building and running need (no test tools); the tests and
# benchmarks are built when ./test.sh has installed their libraries.
./scripts/install-deps.sh --run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"

echo "run.sh: starting the receiver (build/bin/castreceiver)"
exec build/bin/castreceiver "$@"

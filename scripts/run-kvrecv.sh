#!/usr/bin/env bash
# Starts the diagnostic receiver (build/bin/kvrecv) on this machine's
# outbound IPv4 address with the receiver's default settings, and says how to
# point the sender at it. Arguments are passed on to kvrecv and override the
# defaults (for example --port 50000, --seconds 30, --nack 1, --buffer-ms 0).
#
# The outbound address is the source address of the route towards a public
# IPv4 literal (no name is looked up, nothing is sent); without such a route
# the receiver listens on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${KVRECV_BIN:-build/bin/kvrecv}
if [ ! -x "$BIN" ]; then
  echo "run-kvrecv: $BIN is not built (cmake --build build --target kvrecv)" >&2
  exit 1
fi

outbound_ip() {
  local probe=${KV_EXPORT_IP_PROBE:-8.8.8.8} route
  route=$(ip -4 -o route get "$probe" 2>/dev/null || true)
  # "8.8.8.8 via 192.0.2.1 dev eth0 src 192.0.2.2 uid 0"
  sed -n 's/.* src \([0-9]\{1,3\}\(\.[0-9]\{1,3\}\)\{3\}\).*/\1/p' <<<"$route" | head -n 1
}

ADDR=$(outbound_ip)
[ -n "$ADDR" ] || ADDR=127.0.0.1
# The media port the application picks with the renderer's usual server port
# 49152: server port + 1.
PORT=49153

# Later options win in kvrecv; look at the caller's for the hint below.
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    --ip) ADDR=${args[$((i + 1))]:-$ADDR} ;;
    --port) PORT=${args[$((i + 1))]:-$PORT} ;;
  esac
done

echo "run-kvrecv: receiving on $ADDR:$PORT (audio $PORT, video $((PORT + 2)), requests $((PORT + 3)))"
echo "run-kvrecv: point the sender at it with:"
echo "    build/bin/castsend --to $ADDR:$PORT --testsrc 1280x720@30"
echo "run-kvrecv: stop with Ctrl-C; the totals follow as one JSON line"
exec "$BIN" --ip "$ADDR" --port "$PORT" "$@"

#!/usr/bin/env bash
# Runs the soak program against a demo market of its own: a private home
# folder for the registry, the profile and the log, the market in its own
# process at its full rate (so the market's memory is not the client's),
# then the soak, whose exit status this script returns.
#   testing/soak/soak.sh <loopback_trading_server> <quarnet4_soak> [cycles] [seconds]
set -euo pipefail
server=$1
soak=$2
cycles=${3:-${SOAK_CYCLES:-200}}
seconds=${4:-${SOAK_SECONDS:-1800}}
home=$(mktemp -d "${TMPDIR:-/tmp}/quarnet4-soak-XXXXXX")
market=
cleanup() {
  if [ -n "$market" ]; then kill "$market" 2>/dev/null || true; wait "$market" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

# The market outlives the soak by a margin, and never runs unbounded.
: >"$home/market.txt"
"$server" --tick-ms 10 --seconds $((seconds + cycles * 10 + 600)) >"$home/market.txt" 2>&1 &
market=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^tls port: \([0-9]*\).*/\1/p' "$home/market.txt")
  [ -n "$port" ] && break
  kill -0 "$market" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "soak: the demo market did not start" >&2
  cat "$home/market.txt" >&2
  exit 1
fi
echo "== soak: $cycles connect/disconnect cycles, then ${seconds} s of the demo market (port $port)"
status=0
env -u XDG_CONFIG_HOME HOME="$home" QUARNET_REGISTRY_DIR="$home/registry" XDG_DATA_HOME="$home/data" \
  "$soak" --port "$port" --cycles "$cycles" --seconds "$seconds" || status=$?
if [ "$status" -ne 0 ] && [ -f "$home/data/Orvalis/quarnet4-cli.log" ]; then
  echo "== the module's log, last lines" >&2
  tail -n 40 "$home/data/Orvalis/quarnet4-cli.log" >&2
fi
exit "$status"

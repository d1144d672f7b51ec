#!/usr/bin/env bash
# Runs the example client against the bundled loopback trading server:
# connect, the securities list, quotes, order books and trades of a few
# symbols, an order placed, moved and cancelled, then disconnect.
#   scripts/demo.sh [build folder] [seconds]   (seconds: DEMO_SECONDS, default 10)
set -euo pipefail
build=${1:-build}
seconds=${2:-${DEMO_SECONDS:-10}}
client="$build/example_client"
if [ ! -x "$client" ]; then
  echo "demo: $client is not built (run: make build)" >&2
  exit 1
fi
echo "== example client against the bundled loopback trading server on 127.0.0.1, ${seconds} s"
# The client keeps its own registry and log folder under the build folder
# (example-home) when QUARNET_REGISTRY_DIR is not set: the demo touches
# nothing in the user's home.
# Once connected it also buys 1 ALMZ at 140 for the demo account's
# portfolio, moves the order to 141.5 and cancels it, printing each result.
exec env -u QUARNET_REGISTRY_DIR "$client" --seconds "$seconds" --place D-1001,ALMZ,buy,140,1 --move 141.5 --cancel

#!/usr/bin/env bash
# What a connected client costs while its market is quiet: the standalone
# loopback trading server (127.0.0.1) and the example client connected with
# its default subscriptions (three symbols: quotes, order book and trades,
# plus the first master portfolio), then the client's CPU and wake-ups over a
# fixed window.
#
#   bench/idle_cost.sh [build folder] [options]
#     --tick-ms N[,N...]  the market's price ticks (default 60000,1000:
#                         no traffic within the window, then one update a
#                         second)
#     --seconds N         the measured window (default 30)
#     --settle N          seconds between the client's start and the window
#                         (default 5)
#     --runs N            runs per tick setting (default 5); the median is
#                         printed after them
#     --threads           also print each thread's wake-ups of every run
#
# CPU is utime + stime of the client's process (/proc/PID/stat) over the
# window, as a percentage of one core; its resolution is one clock tick
# (1/CLK_TCK s) per window. Wake-ups are the voluntary context switches of
# all the client's threads (/proc/PID/task/*/status) per second. Needs the
# example client, its automation module and the standalone market built in
# the folder (make demo builds them).
set -euo pipefail

build=build
ticks=60000,1000
seconds=30
settle=5
runs=5
threads=0
while [ $# -gt 0 ]; do
  case "$1" in
    --tick-ms) ticks=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --threads) threads=1; shift ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "idle_cost: unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
server_bin="$build/loopback_trading_server"
client_bin="$build/example_client"
for b in "$server_bin" "$client_bin"; do
  if [ ! -x "$b" ]; then
    echo "idle_cost: $b is not built (make demo builds it)" >&2
    exit 1
  fi
done
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
server_pid=
client_pid=

stop() {
  # Only the two processes this script started, by their ids.
  for pid in $client_pid $server_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $client_pid $server_pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  client_pid=
  server_pid=
}
trap 'stop; rm -rf "$work"' EXIT

# utime + stime of the process, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# One line per live thread: "tid name voluntary_switches".
thread_switches() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '/^Name:/ { name = $2 } /^voluntary_ctxt_switches:/ { print tid, name, $2 }' \
      "$t/status" 2>/dev/null || true
  done
}

# Starts the market and the client, measures one window; prints
# "cpu_percent wakeups_per_second".
measure() {
  local tick=$1 out="$work/server.out" port login password
  "$server_bin" --tick-ms "$tick" >"$out" 2>&1 &
  server_pid=$!
  # The password is printed last (30 s at most: a loaded machine is slow).
  for _ in $(seq 300); do
    grep -q '^password:' "$out" && break
    sleep 0.1
  done
  port=$(awk '/^tls port:/ { print $3 }' "$out")
  login=$(awk '/^login:/ { print $2 }' "$out")
  password=$(awk '/^password:/ { print $2 }' "$out")
  if [ -z "$port" ]; then
    echo "idle_cost: the market did not start:" >&2
    cat "$out" >&2
    exit 1
  fi
  # The client keeps its registry and log under the build folder, as the demo.
  env -u QUARNET_REGISTRY_DIR "$client_bin" --seconds 0 127.0.0.1 "$port" "$login" "$password" \
    >"$work/client.out" 2>&1 &
  client_pid=$!
  sleep "$settle"
  if ! kill -0 "$client_pid" 2>/dev/null || ! grep -q "UpdateQuote\|Connected" "$work/client.out"; then
    echo "idle_cost: the client did not connect:" >&2
    tail -n 20 "$work/client.out" >&2
    exit 1
  fi
  local cpu0 cpu1
  thread_switches "$client_pid" >"$work/before"
  cpu0=$(cpu_ticks "$client_pid")
  sleep "$seconds"
  cpu1=$(cpu_ticks "$client_pid")
  thread_switches "$client_pid" >"$work/after"
  # Threads are matched by id; one born in the window counts from 0.
  awk -v seconds="$seconds" -v show="$threads" '
    NR == FNR { before[$1] = $3; next }
    { d = $3 - before[$1]; total += d; if (show) printf "    thread %s %-16s %8.2f/s\n", $1, $2, d / seconds }
    END { printf "%.2f\n", total / seconds }' "$work/before" "$work/after" >"$work/wakeups"
  if [ "$threads" = 1 ]; then sed '$d' "$work/wakeups" >&2; fi
  stop
  awk -v c0="$cpu0" -v c1="$cpu1" -v hz="$hz" -v s="$seconds" -v w="$(tail -n 1 "$work/wakeups")" \
    'BEGIN { printf "%.3f %s\n", (c1 - c0) * 100 / hz / s, w }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== idle cost of the example client ($build), window ${seconds} s after ${settle} s, ${runs} runs"
for tick in ${ticks//,/ }; do
  : >"$work/results"
  for run in $(seq "$runs"); do
    result=$(measure "$tick")
    echo "$result" >>"$work/results"
    printf '  --tick-ms %-6s run %d: cpu %6.3f %% of one core, %8.2f wake-ups/s\n' "$tick" "$run" $result
  done
  printf '  --tick-ms %-6s median: cpu %6.3f %% of one core, %8.2f wake-ups/s\n' "$tick" \
    "$(cut -d' ' -f1 "$work/results" | median)" "$(cut -d' ' -f2 "$work/results" | median)"
done

#!/usr/bin/env bash
# Runs every fuzz target built in the given folder for a bounded time, each
# on a scratch copy of its seed corpus (fuzz/corpus/<target>/, read only).
#   scripts/fuzz.sh [build folder] [seconds]
# Findings (crash-*, leak-*, timeout-*, oom-* inputs) go to
# <build folder>/findings/<target>/, never into the source tree. Rerun one
# with: <build folder>/<target> <finding file>
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-30}
found=0
for f in "$build"/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  name=$(basename "$f")
  work="$build/corpus-run/$name"
  findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  seeds="fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "== $name for ${seconds}s (findings: $findings/)"
  status=0
  "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" || status=$?
  if [ $status -ne 0 ]; then
    echo "== $name found a failing input in $findings/; rerun it with: $f $findings/<file>" >&2
    exit $status
  fi
done
[ $found -eq 1 ] || echo "no fuzz targets built"

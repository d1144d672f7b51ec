#!/usr/bin/env bash
# Runs every fuzz target built in the given folder for a bounded time, each
# on a scratch copy of its seed corpus.
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-30}
found=0
for f in "$build"/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  name=$(basename "$f")
  work="$build/corpus-run/$name"
  mkdir -p "$work"
  seeds="fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "== $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$work"
done
[ $found -eq 1 ] || echo "no fuzz targets built"

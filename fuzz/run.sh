#!/usr/bin/env bash
# Runs every fuzz target of a build folder for a bounded time from its seed corpus.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="$here/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "== $name (${seconds}s)"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 "$work" 2>"$work.log"; then
    status=1
    tail -n 60 "$work.log"
  else
    grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec)' "$work.log" || true
  fi
  rm -rf "$work" "$work.log"
done
exit $status

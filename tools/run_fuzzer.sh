#!/usr/bin/env bash
# run_fuzzer.sh FUZZER SEED_CORPUS_DIR SECONDS
# Runs a libFuzzer target over a scratch copy of its seed corpus, so the
# checked-in seeds are never changed.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$seeds"/. "$work"/ 2>/dev/null || true
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work"

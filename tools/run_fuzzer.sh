#!/usr/bin/env bash
# run_fuzzer.sh FUZZER SEED_CORPUS_DIR SECONDS
# Runs a libFuzzer target over a scratch copy of its seed corpus, so the
# checked-in seeds are never changed. The copy is removed however the run
# ends (the fuzzer runs as a child, not through exec, so that the clean-up
# still runs after it); the exit status is the fuzzer's.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/karvo-fuzz-corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
cp -r "$seeds"/. "$work"/ 2>/dev/null || true
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" || status=$?
exit "$status"

#!/usr/bin/env bash
# bench.sh [benchmark flags...]
# Configures its own build (build/bench: Release, no sanitizers), builds the
# decompression benchmark, which links the system libraries it measures, and
# its 50 MiB payload, runs it and prints the unpacker's throughput relative to
# a plain zlib inflate loop over the same gzip member.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KARVO_BENCH_BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=Release -DKARVO_SANITIZE=OFF >/dev/null
ninja -C "$build" karvo_bench_payload karvo_decompress_bench
"$build/bench/karvo_decompress_bench" "$@" | tee "$build/bench/last_run.txt"
grep -E '^throughput ratio' "$build/bench/last_run.txt" >/dev/null

#!/usr/bin/env bash
# fuzz.sh TARGET SECONDS [libFuzzer flags...]
# Builds one fuzz target in build/host and runs it for SECONDS. Unlike the
# brief CTest run, the corpus grows in build/host/fuzz/TARGET/corpus (seeded
# from the target's checked-in seeds) and is kept for the next session; crash
# inputs and -jobs logs land in build/host/fuzz/TARGET/. List targets:
# ctest -N -L fuzz.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
target=$1 seconds=$2; shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KARVO_BUILD_DIR:-$root/build/host}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
ninja -C "$build" "$target"

# The fuzzer binary and its seed corpus are those of CTest's fuzz.TARGET case.
{ read -r fuzzer; read -r seeds; } < <(ctest --test-dir "$build" -R "^fuzz\.${target}\$" --show-only=json-v1 |
  python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
if not tests:
    sys.exit("fuzz.sh: no CTest case fuzz." + sys.argv[1])
cmd = tests[0]["command"]
runner = next(i for i, a in enumerate(cmd) if a.endswith("run_fuzzer.sh"))
print(cmd[runner + 1]); print(cmd[runner + 2])' "$target")
[ -x "${fuzzer:-}" ] || { echo "fuzz.sh: no fuzz target $target (ctest -N -L fuzz lists them)" >&2; exit 2; }

work=$build/fuzz/$target
mkdir -p "$work/corpus"
cp -rn "$seeds"/. "$work/corpus/" 2>/dev/null || true
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# With -jobs, libFuzzer writes each job's log (fuzz-N.log) to the current
# folder: keep those beside the corpus, not in the caller's folder.
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$@" "$work/corpus"

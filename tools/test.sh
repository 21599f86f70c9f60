#!/usr/bin/env bash
# test.sh: installs what is missing, builds everything in build/host (host
# libraries, unit tests, fuzz targets, the AArch64 image), runs every CTest
# case (unit, fuzz, e2e) and then the decompression benchmark. Exits non-zero
# on any failure; the last line counts the results.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KARVO_BUILD_DIR:-$root/build/host}
jobs=$(nproc)

step() { echo; echo "=== $*"; }
fail() { echo "test.sh: $*" >&2; echo "tests: 0 passed, 1 failed"; exit 1; }

step "set-up"
"$root/tools/setup.sh" || fail "set-up failed"

step "build ($build)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  || fail "configure failed"
ninja -C "$build" || fail "build failed"

step "ctest -j$jobs"
ctest_log=$build/ctest-last.txt
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 600 2>&1 | tee "$ctest_log"
ctest_status=${PIPESTATUS[0]}
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$ctest_log" | tail -n 1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
total=${total:-0} failed=${failed:-0}
if [ "$ctest_status" != 0 ] && [ "$failed" = 0 ]; then failed=1; fi
passed=$((total - failed))

if [ -x "$root/tools/bench.sh" ]; then
  step "benchmark"
  if timeout 900 "$root/tools/bench.sh"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "test.sh: benchmark failed" >&2; fi
fi

echo
echo "tests: $passed passed, $failed failed"
[ "$failed" = 0 ]

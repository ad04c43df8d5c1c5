#!/usr/bin/env bash
# Fuzzes each libFuzzer target of a build tree (default build-clang, from `cmake --preset clang`)
# for FUZZ_SECONDS seconds (default 30), FUZZ_JOBS targets at a time (default: the cores, at
# most 8), starting from the committed seeds in tests/fuzz/corpus/<target>/. New inputs go to
# <build>/fuzz/corpus/<target>/, crash inputs and logs to <build>/fuzz/<target>.*; any crash,
# leak or time-out fails the script, naming the target and its log.
# Usage: scripts/fuzz.sh [build-dir] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-clang}
shift || true
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -le 8 ] || jobs=8
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < "$build/fuzz-targets.txt"
fi
out="$build/fuzz"
mkdir -p "$out"

run_one() {
  local t=$1 bin="$build/fuzz_$1" corpus="$out/corpus/$1"
  mkdir -p "$corpus"
  # -timeout: one input taking longer is a hang; -rss_limit_mb: a blow-up is a fault too.
  if "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/$t." "$corpus" "tests/fuzz/corpus/$t" > "$out/$t.log" 2>&1; then
    echo "fuzz $t: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$out/$t.log" | grep -o '[0-9]*$') runs in ${seconds}s, no fault"
  else
    echo "fuzz $t: FAILED (log: $out/$t.log)"
    grep -m3 -E 'ERROR|fuzz: |SUMMARY' "$out/$t.log" || true
    return 1
  fi
}
export -f run_one
export build out seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

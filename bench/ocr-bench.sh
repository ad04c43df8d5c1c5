#!/bin/bash
# ocr-bench.sh: image text recognition against the tesseract command-line program, its
# scaling through the whole service, and Chinese chat screenshots.
#  1. The kit's ocr-cli.sh draws its chat screenshot and times `tesseract IMG -` (median of
#     --runs runs, OMP_THREAD_LIMIT=1, process start included); bench_ocr engine times
#     ocrImage on the same picture in process (a fresh engine per call, as every check has
#     it). Goal: ocrImage / CLI <= 1.05.
#  2. bench_ocr service starts build/scamscope with a fake model on loopback and keeps C
#     connections each with one "checkImage" of that picture in flight, C = --levels
#     (default 1,2,4 and the core count): pictures/s, the speed-up over C=1, the CPU the
#     service used, and the machine's busy cores (other work shares it). During the last
#     level a further connection pings every 20 ms: pong times. Goals: speed-up >= 0.8 x C
#     while C cores are free; every pong within 10 ms.
#  3. bench_ocr chinese: characters read correctly, and ms per picture, with "eng" against
#     "eng+chi_sim" on Chinese chat screenshots drawn with Noto Sans CJK.
# usage: bench/ocr-bench.sh [--build DIR] [--runs 15] [--levels 1,2,4,N] [--seconds 8]
#          [--kit DIR] [--work DIR] [--skip-service] [--skip-chinese]
#  --build DIR   a Release build with -DSCAMSCOPE_BUILD_BENCH=ON (configured and built here
#                when bench_ocr is missing); default build/ in the repository.
# Everything runs on 127.0.0.1; the service is stopped by bench_ocr (by its PID) at the end.
set -u -o pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$REPO/build KIT=$REPO/../shared/bench WORK=${TMPDIR:-/tmp}/scamscope-bench
RUNS=15 LEVELS=1,2,4,N DURATION=8 SERVICE=1 CHINESE=1
die() { echo "ocr-bench: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=$2; shift 2;;
    --runs) RUNS=$2; shift 2;;
    --levels) LEVELS=$2; shift 2;;
    --seconds) DURATION=$2; shift 2;;
    --kit) KIT=$2; shift 2;;
    --work) WORK=$2; shift 2;;
    --skip-service) SERVICE=0; shift;;
    --skip-chinese) CHINESE=0; shift;;
    -h|--help) sed -n '2,22p' "$0"; exit 0;;
    *) die "unknown option $1 (see --help)";;
  esac
done
[ -x "$KIT/ocr-cli.sh" ] || die "$KIT/ocr-cli.sh not found (--kit DIR)"
if [ ! -x "$BUILD/bench_ocr" ]; then
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCAMSCOPE_BUILD_BENCH=ON >/dev/null || die "configure failed"
  cmake --build "$BUILD" -j 8 --target bench_ocr scamscope >/dev/null || die "build failed"
fi
grep -q 'CMAKE_BUILD_TYPE:STRING=Release' "$BUILD/CMakeCache.txt" || die "$BUILD is not a Release build"

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
cli_out=$("$KIT/ocr-cli.sh" --runs "$RUNS" --work "$WORK") || die "ocr-cli.sh failed"
echo "$cli_out" | grep -E '^(picture|tesseract)'
picture=$(echo "$cli_out" | sed -n 's/^picture: \([^ ]*\) .*/\1/p')
cli_ms=$(echo "$cli_out" | sed -n 's/.*runs: median \([0-9.]*\) ms.*/\1/p')
[ -r "$picture" ] && [ -n "$cli_ms" ] || die "could not read the picture or the CLI median from ocr-cli.sh"
engine_out=$("$BUILD/bench_ocr" engine --picture "$picture" --runs "$RUNS") || die "bench_ocr engine failed"
echo "$engine_out" | grep -v '^RESULT'
engine_ms=$(echo "$engine_out" | sed -n 's/^RESULT .*median_ms=\([0-9.]*\).*/\1/p')
awk -v e="$engine_ms" -v c="$cli_ms" 'BEGIN { printf "ocrImage / tesseract CLI: %.1f / %.1f ms = %.2f (goal <= 1.05)\n", e, c, e / c }'

if [ "$SERVICE" = 1 ]; then
  echo "== the service, C connections with one checkImage each in flight"
  "$BUILD/bench_ocr" service --service "$BUILD/scamscope" --picture "$picture" --levels "$LEVELS" --seconds "$DURATION" \
    | grep -v '^RESULT' || die "bench_ocr service failed"
fi
if [ "$CHINESE" = 1 ]; then
  echo "== Chinese chat screenshots"
  "$BUILD/bench_ocr" chinese --runs 3 | grep -v -e '^RESULT' -e '^  ' || die "bench_ocr chinese failed"
fi

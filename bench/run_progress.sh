#!/usr/bin/env bash
# The progress display's cost per chunk (Google Benchmark, bench/progress_bench.cpp): tracker
# increments against a plain mutex-guarded addition, with and without a renderer at work.
#   bench/run_progress.sh [--benchmark_repetitions=5 ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${TARN_BENCH_BUILD:-$root/build-bench}
mkdir -p "$out"
echo "== progress: tracker increment against a mutex-guarded addition"
g++ -std=c++23 -O3 -DNDEBUG -Wall -Wextra -Wpedantic -I"$root/src" \
  "$root/bench/progress_bench.cpp" "$root"/src/platform/progress/*.cpp \
  "$root/src/platform/text/unicode.cpp" -lbenchmark -lpthread -o "$out/progress_bench"
exec "$out/progress_bench" "$@"

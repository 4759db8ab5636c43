#!/usr/bin/env bash
# Builds the JSON benchmark with release flags and runs it; arguments go to Google Benchmark.
#   bench/json_bench.sh
#   bench/json_bench.sh --benchmark_filter=Typed --benchmark_repetitions=5
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${TARN_BENCH_DIR:-$root/build-bench}
mkdir -p "$out"
g++ -std=c++23 -O3 -DNDEBUG -Wall -Wextra -Wpedantic -I"$root/src" \
  "$root/bench/json_bench.cpp" "$root"/src/platform/json/*.cpp "$root/src/platform/text/unicode.cpp" \
  -lbenchmark -lyajl -lpthread -o "$out/json_bench"
exec "$out/json_bench" "$@"

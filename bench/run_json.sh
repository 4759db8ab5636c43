#!/usr/bin/env bash
# The JSON throughput benchmark (Google Benchmark, bench/json_bench.cpp): the typed catalogue
# decoder against the raw push parser under it, built in the benchmark build (bench/lib.sh) and
# run; arguments go to Google Benchmark.
#   bench/run_json.sh                    build dir: build-bench
#   TARN_BENCH_BUILD=dir bench/run_json.sh --benchmark_filter=Typed --benchmark_repetitions=5
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
echo "== json: typed decoding of the catalogue against the raw parser"
bench_build json_bench
exec "$build/bench/json_bench" "$@"

#!/usr/bin/env bash
# The progress display's cost per chunk (Google Benchmark, bench/progress_bench.cpp): tracker
# increments against a plain mutex-guarded addition, with and without a renderer at work.
#   bench/run_progress.sh [--benchmark_repetitions=5 ...]
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
echo "== progress: tracker increment against a mutex-guarded addition"
bench_compile progress_bench "$root/bench/progress_bench.cpp" "$root"/src/platform/progress/*.cpp \
  "$root/src/platform/text/unicode.cpp" -lbenchmark -lpthread
exec "$build/progress_bench" "$@"

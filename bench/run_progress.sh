#!/usr/bin/env bash
# The progress display's cost per chunk (Google Benchmark, bench/progress_bench.cpp): tracker
# increments against a plain mutex-guarded addition, with and without a renderer at work.
#   bench/run_progress.sh [--benchmark_repetitions=5 ...]
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
echo "== progress: tracker increment against a mutex-guarded addition"
bench_build progress_bench
exec "$build/bench/progress_bench" "$@"

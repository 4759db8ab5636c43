#!/usr/bin/env bash
# The progress display's cost per chunk (Google Benchmark, bench/progress_bench.cpp): tracker
# increments against a plain mutex-guarded addition, with and without a renderer at work.
#   bench/run_progress.sh [--benchmark_repetitions=5 ...]
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
echo "== progress: tracker increment against a mutex-guarded addition"
# The renderer draws on a term::Display, which writes through platform/fs.
bench_compile progress_bench "$root/bench/progress_bench.cpp" "$root"/src/platform/progress/*.cpp \
  "$root"/src/platform/term/*.cpp "$root/src/platform/fs/write.cpp" \
  "$root/src/platform/fs/path.cpp" "$root/src/platform/fs/errno_text.cpp" \
  "$root/src/platform/text/unicode.cpp" -lbenchmark -lpthread
exec "$build/progress_bench" "$@"

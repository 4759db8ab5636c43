#!/usr/bin/env bash
# The listing benchmark: `tarn list` over a generated catalogue of 10000 models x 10 variants
# (about 40 MB of JSON) from granary-sandbox on loopback, against curl fetching the same answer.
#   bench/run_list.sh              build dir: build-bench (configured here when missing)
#   TARN_BENCH_BUILD=dir RUNS=21 bench/run_list.sh
#   CATALOGUE=100x2 RUNS=1 bench/run_list.sh   a small catalogue (MODELSxVARIANTS), one round
#   BASELINE=/path/to/older/tarn_harness bench/run_list.sh   also times an older build, alternating
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
runs="${RUNS:-11}"
catalogue="${CATALOGUE:-10000x10}"

bench_build tarn_harness granary-sandbox
harness="$build/tests/tarn_harness"
[ -x "$harness" ] || { echo "tarn_harness not found at $harness" >&2; exit 1; }

echo "== list: tarn list > /dev/null vs curl of the same catalogue ($catalogue)"
baseline=()
[ -n "${BASELINE:-}" ] && baseline=(--baseline "$BASELINE")
python3 "$root/bench/list_bench.py" --tarn "$harness" \
  --sandbox "$build/tools/sandbox/granary-sandbox" --catalogue "$catalogue" --runs "$runs" \
  "${baseline[@]}"

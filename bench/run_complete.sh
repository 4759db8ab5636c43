#!/usr/bin/env bash
# Completion of catalogue values: `tarn __complete get -m yo` and
# `tarn __complete get -m yolov6l -p ""` against the sandbox on loopback (endpoint request to
# its agent, then the catalogue request), timed with `tarn __complete ""` (no request at all)
# in the same hyperfine run; medians of many runs, reported as ratios to the latter.
#   bench/run_complete.sh                 build dir: build-bench (configured here when missing)
#   TARN_BENCH_BUILD=dir RUNS=500 bench/run_complete.sh
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
runs="${RUNS:-200}"

command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
bench_build tarn_harness granary-sandbox
harness="$build/tests/tarn_harness"
sandbox="$build/tools/sandbox/granary-sandbox"
data="$build/bench-complete"
mkdir -p "$data"

# The sandbox on free ports.
# shellcheck source=../tools/sandbox/start-sandbox
source "$root/tools/sandbox/start-sandbox"
start_sandbox "$sandbox" --agent-port 0 --quiet || exit 1
trap 'stop_sandbox || true' EXIT
export TARN_TEST_AGENT_PORT=${SANDBOX_AGENT_ADDR##*:}

# A request that silently failed would time nothing but start-up: check the answers first.
"$harness" __completeNoDesc get -m yo 2>/dev/null | grep -qx yolov6l ||
  { echo "no model names from the sandbox" >&2; exit 1; }
"$harness" __completeNoDesc get -m yolov6l -p '' 2>/dev/null | grep -qx fp16 ||
  { echo "no precisions from the sandbox" >&2; exit 1; }

echo "== completion of catalogue values against the sandbox vs tarn __complete \"\" ($runs runs each)"
hyperfine -N --warmup 20 --runs "$runs" --style basic --export-json "$data/complete.json" \
  -n plain "$harness __complete ''" \
  -n models "$harness __complete get -m yo" \
  -n precisions "$harness __complete get -m yolov6l -p ''" >/dev/null 2>"$data/hyperfine.log"

python3 - "$data/complete.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
base = results["plain"]["median"]
print(f'tarn __complete ""                      median {base * 1e3:7.3f} ms')
for name, label in (("models", "tarn __complete get -m yo"),
                    ("precisions", 'tarn __complete get -m yolov6l -p ""')):
    median = results[name]["median"]
    print(f"{label:<39} median {median * 1e3:7.3f} ms   ratio {median / base:.2f}")
PY

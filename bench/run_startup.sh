#!/usr/bin/env bash
# Start-up cost: `tarn --help` and `tarn __complete ""` against a plain C++ hello world
# (bench/hello_world.cpp) built in the same build, timed in the same hyperfine run (medians
# of many runs). Goal: at most 1.5 times the hello world's wall time.
#   bench/run_startup.sh                 build dir: build-bench (configured here when missing)
#   TARN_BENCH_BUILD=dir RUNS=500 bench/run_startup.sh
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
runs="${RUNS:-300}"
goal=1.5

command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
bench_build tarn hello_world
tarn="$build/tarn"
hello="$build/bench/hello_world"

data="$build/bench-startup"
mkdir -p "$data"

echo "== start-up: tarn --help and tarn __complete \"\" vs a C++ hello world ($runs runs each)"
hyperfine -N --warmup 30 --runs "$runs" --style basic --export-json "$data/startup.json" \
  -n hello "$hello" \
  -n help "$tarn --help" \
  -n complete "$tarn __complete ''" >/dev/null 2>"$data/hyperfine.log"

python3 - "$data/startup.json" "$goal" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
goal = float(sys.argv[2])
base = results["hello"]["median"]
print(f"hello world        median {base * 1e3:7.3f} ms")
worst = 0.0
for name, label in (("help", "tarn --help"), ("complete", 'tarn __complete ""')):
    median = results[name]["median"]
    ratio = median / base
    worst = max(worst, ratio)
    print(f"{label:<18} median {median * 1e3:7.3f} ms   ratio {ratio:.2f}")
print(f"goal: at most {goal:.1f}x -> {'met' if worst <= goal else 'MISSED'}")
PY

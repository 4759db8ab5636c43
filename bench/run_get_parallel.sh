#!/usr/bin/env bash
# The several-connections download benchmark (bench/get_parallel_bench.py): `tarn get` of one
# big file against curl (one connection) and aria2c -x8 -s8 (eight), measured in the same run,
# turns alternating, medians of RUNS; the clients write to a tmpfs so that no disk decides.
#   1. a host that holds each connection to PACE bytes a second, PACED_SIZE bytes, over HTTP:
#      tarn (its own number of connections), tarn with TARN_CONNECTIONS=1, curl, aria2c; wall
#      times and the ratios curl/tarn and aria2c/tarn;
#   2. the same over HTTPS, the sandbox serving the file with its own CA, inside
#      tools/sandbox/run-isolated (tarn as installed);
#   3. an unpaced host on loopback, SIZE bytes: tarn against curl, wall and CPU;
#   4. tarn's peak memory with TARN_CONNECTIONS=8 for each of MEMORY_SIZES (PACED_SIZE and SIZE).
# Defaults: RUNS=5 PACE=16 MiB/s PACED_SIZE=256 MiB SIZE=1 GiB; a quick run:
#   RUNS=3 PACED_SIZE=$((32 << 20)) SIZE=$((128 << 20)) bench/run_get_parallel.sh
# BASELINE=path/to/tarn_harness (another build's) races that build too, in parts 1 and 3, and
# gives this build's times over its own.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
runs="${RUNS:-5}"
pace="${PACE:-16777216}"
paced_size="${PACED_SIZE:-268435456}"
size="${SIZE:-1073741824}"
memory_sizes="${MEMORY_SIZES:-$paced_size,$size}"
sizes=(--runs "$runs" --pace "$pace" --paced-size "$paced_size")

if [ "${1:-}" = "--inside" ]; then
  # Inside the namespaces (tools/sandbox/run-isolated): the HTTPS part, into a private tmpfs
  # that holds the first file fetched and the one being fetched.
  dl="$SANDBOX_WORK/dl"
  mkdir -p "$dl"
  mount -t tmpfs -o size=$(((paced_size * 3 >> 20) + 64))m tmpfs "$dl"
  trap 'umount "$dl" 2>/dev/null' EXIT
  python3 "$root/bench/get_parallel_bench.py" --isolated --tarn "$build/tarn" \
    --sandbox "$build/tools/sandbox/granary-sandbox" "${sizes[@]}" --dir "$dl/work"
  exit
fi

command -v aria2c >/dev/null ||
  { echo "bench/run_get_parallel.sh: needs aria2c (Debian package aria2)" >&2; exit 1; }
bench_build tarn tarn_harness granary-sandbox file_host

scratch="${TMPFS_DIR:-/dev/shm}/tarn-get-parallel.$$"
trap 'rm -rf "$scratch"' EXIT
baseline=()
[ -n "${BASELINE:-}" ] && baseline=(--baseline "$BASELINE")
python3 "$root/bench/get_parallel_bench.py" --harness "$build/tests/tarn_harness" \
  --sandbox "$build/tools/sandbox/granary-sandbox" --file-host "$build/bench/file_host" \
  "${sizes[@]}" --size "$size" --memory-sizes "$memory_sizes" --dir "$scratch" "${baseline[@]}"

if ! "$root/tools/sandbox/run-isolated" --check; then
  echo "bench/run_get_parallel.sh: the HTTPS part needs private network and mount namespaces" \
    "(unshare), which this machine does not allow" >&2
  exit 1
fi
"$root/tools/sandbox/run-isolated" --config "$build/generated/tarn/build_config.h" \
  bash "$0" --inside

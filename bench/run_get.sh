#!/usr/bin/env bash
# The download benchmark: `tarn get -d DIR` of a 1 GiB file from a file host on loopback
# against `curl -s -o FILE` of the same URL, alternating, medians (bench/get_bench.py).
#   DIR on tmpfs: the client's own cost.  DIR on disk: durable, against `curl -o; sync FILE`.
#   Each also with a host that sends a strong ETag, so that tarn keeps a partial file and its
#   durable offset; then a download resumed from the middle against a whole one. Then tarn's
#   peak memory for 64 MiB and 1 GiB files.
#   TARN_BENCH_BUILD=dir RUNS=9 SIZE=bytes bench/run_get.sh
#   BASELINE=path/to/tarn_harness (another build's): that build takes its turns too, and each
#   part ends with this build's times over its own.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
runs="${RUNS:-7}"
size="${SIZE:-1073741824}"

bench_build tarn_harness granary-sandbox file_host

common=(--harness "$build/tests/tarn_harness" --sandbox "$build/tools/sandbox/granary-sandbox"
        --file-host "$build/bench/file_host" --runs "$runs")
[ -n "${BASELINE:-}" ] && common+=(--baseline "$BASELINE")
shm="${TMPFS_DIR:-/dev/shm}/tarn-get-bench.$$"
disk="$build/get-bench-disk.$$"
trap 'rm -rf "$shm" "$disk"' EXIT

echo "== get: tarn get -d DIR vs curl -s -o FILE, $((size >> 20)) MiB, DIR on tmpfs"
python3 "$root/bench/get_bench.py" "${common[@]}" --size "$size" --dir "$shm"
echo "== get: the same with a host that lets tarn keep a partial file (durable offset every 64 MiB)"
python3 "$root/bench/get_bench.py" "${common[@]}" --size "$size" --dir "$shm" --resumable
echo "== get: DIR on disk, against curl -o FILE; sync FILE"
python3 "$root/bench/get_bench.py" "${common[@]}" --size "$size" --dir "$disk" --sync
echo "== get: DIR on disk, partial file kept, against curl -o FILE; sync FILE"
python3 "$root/bench/get_bench.py" "${common[@]}" --size "$size" --dir "$disk" --sync --resumable
echo "== get: resuming from the middle against the whole download, DIR on disk"
python3 "$root/bench/get_bench.py" "${common[@]}" --size "$size" --dir "$disk" --resume-half
echo "== get: peak memory"
for s in $((64 << 20)) "$size"; do
  python3 "$root/bench/get_bench.py" "${common[@]}" --size "$s" --dir "$shm" --memory-only
  python3 "$root/bench/get_bench.py" "${common[@]}" --size "$s" --dir "$shm" --memory-only \
    --resumable
done

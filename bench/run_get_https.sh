#!/usr/bin/env bash
# The download benchmark: `tarn get -d DIR` of a 1 GiB file over HTTPS from granary-sandbox,
# against `curl -s -o FILE --cacert CA` of the same URL, alternating which goes first, in one
# run; DIR is a tmpfs so that the disk does not decide. tarn runs as installed, with its
# built-in settings, in a private network and mount namespace where the built-in hosts lead to
# the sandbox (tools/sandbox/run-isolated, as in scripts/demo).
#   bench/run_get_https.sh         build dir: build-bench (configured here when missing)
#   TARN_BENCH_BUILD=dir RUNS=9 SIZE_MIB=1024 bench/run_get_https.sh
#   BASELINE_TARN=path/to/tarn (another build's, with the same built-in settings) takes its
#   turns too, and the run ends with this build's time over its own.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

if [ "${1:-}" != "--inside" ]; then
  if ! "$root/tools/sandbox/run-isolated" --check; then
    echo "bench/run_get_https.sh: needs private network and mount namespaces (unshare), which" \
      "this machine does not allow" >&2
    exit 1
  fi
  bench_build tarn granary-sandbox
  exec "$root/tools/sandbox/run-isolated" --config "$build/generated/tarn/build_config.h" \
    bash "$0" --inside
fi

# From here on: inside the namespaces (tools/sandbox/run-isolated).
runs="${RUNS:-7}"
size_mib="${SIZE_MIB:-1024}"
work=$SANDBOX_WORK
mkdir -p "$work/dl"
mount -t tmpfs -o size=$((size_mib * 3))m tmpfs "$work/dl"
trap 'umount "$work/dl" 2>/dev/null' EXIT
ca=$SSL_CERT_FILE

# shellcheck source=../tools/sandbox/start-sandbox
source "$root/tools/sandbox/start-sandbox"
start_sandbox "$build/tools/sandbox/granary-sandbox" --quiet --user bench:bench \
  --file-size $((size_mib << 20)) || exit 1
trap 'stop_sandbox; umount "$work/dl" 2>/dev/null' EXIT

tarn="$build/tarn"
url="$SANDBOX_FILE_HOST_URL/files/granary_yolov6l.zip"
"$tarn" login -u bench -p bench >/dev/null

now() { date +%s%N; }
run_tarn() {
  local start
  start=$(now)
  # Whether it worked shows in the file it leaves, checked after each run.
  "$tarn" get -m yolov6l -p fp16 -c qcs8550 -b qnn2.23 -d "$work/dl/tarn" >/dev/null </dev/null ||
    true
  echo $(($(now) - start))
}
run_curl() {
  local start
  start=$(now)
  curl -s -o "$work/dl/curl.zip" --cacert "$ca" "$url" || true
  echo $(($(now) - start))
}
run_baseline() {
  local start
  start=$(now)
  "$BASELINE_TARN" get -m yolov6l -p fp16 -c qcs8550 -b qnn2.23 -d "$work/dl/baseline" \
    >/dev/null </dev/null || true
  echo $(($(now) - start))
}
check_and_clear() {
  local want=$((size_mib << 20)) got
  got=$(stat -c %s "$1" 2>/dev/null || echo 0)
  [ "$got" = "$want" ] || { echo "$2 left $got bytes in $1, not $want" >&2; exit 1; }
  [ "${3:-}" = keep ] || rm -f "$1"
}

echo "== get: tarn get -d DIR vs curl -s -o FILE --cacert CA, ${size_mib} MiB over HTTPS," \
  "DIR on tmpfs, $runs runs each, alternating"
# One of each first, unmeasured, so both start with the same warm caches; their bytes must agree.
run_tarn >/dev/null
run_curl >/dev/null
check_and_clear "$work/dl/tarn/yolov6l.zip" tarn keep
check_and_clear "$work/dl/curl.zip" curl keep
cmp -s "$work/dl/tarn/yolov6l.zip" "$work/dl/curl.zip" ||
  { echo "tarn and curl fetched different bytes" >&2; exit 1; }
rm -f "$work/dl/tarn/yolov6l.zip" "$work/dl/curl.zip"

tarn_ns=()
curl_ns=()
baseline_ns=()
clients=(tarn curl)
[ -n "${BASELINE_TARN:-}" ] && clients+=(baseline)
for ((i = 0; i < runs; i++)); do
  # Each round in another order.
  for ((k = 0; k < ${#clients[@]}; k++)); do
    case ${clients[$(((i + k) % ${#clients[@]}))]} in
      tarn)
        tarn_ns+=("$(run_tarn)")
        check_and_clear "$work/dl/tarn/yolov6l.zip" tarn
        ;;
      curl)
        curl_ns+=("$(run_curl)")
        check_and_clear "$work/dl/curl.zip" curl
        ;;
      baseline)
        baseline_ns+=("$(run_baseline)")
        check_and_clear "$work/dl/baseline/yolov6l.zip" baseline
        ;;
    esac
  done
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
tarn_med=$(median "${tarn_ns[@]}")
curl_med=$(median "${curl_ns[@]}")
awk -v t="$tarn_med" -v c="$curl_med" -v mib="$size_mib" 'BEGIN {
  bytes = mib * 1048576
  printf "tarn get  median %.3f s  %.2f GB/s\n", t / 1e9, bytes / t
  printf "curl      median %.3f s  %.2f GB/s\n", c / 1e9, bytes / c
  printf "wall ratio tarn/curl: %.2f (at most 1.00 wanted)\n", t / c
}'
if [ "${#baseline_ns[@]}" -gt 0 ]; then
  awk -v t="$tarn_med" -v b="$(median "${baseline_ns[@]}")" 'BEGIN {
    printf "baseline  median %.3f s\n", b / 1e9
    printf "wall ratio tarn/baseline: %.2f (about 1.00: unchanged)\n", t / b
  }'
fi
echo "tarn runs (ms): $(printf '%s\n' "${tarn_ns[@]}" | awk '{ printf "%d ", $1 / 1e6 }')"
echo "curl runs (ms): $(printf '%s\n' "${curl_ns[@]}" | awk '{ printf "%d ", $1 / 1e6 }')"

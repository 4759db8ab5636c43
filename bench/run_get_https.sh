#!/usr/bin/env bash
# The download benchmark: `tarn get -d DIR` of a 1 GiB file over HTTPS from granary-sandbox,
# against `curl -s -o FILE --cacert CA` of the same URL, alternating which goes first, in one
# run; DIR is a tmpfs so that the disk does not decide. tarn runs as installed, with its
# built-in settings, in a private network and mount namespace where the built-in hosts lead to
# the sandbox (as in scripts/demo).
#   bench/run_get.sh               build dir: build-bench (configured here when missing)
#   TARN_BENCH_BUILD=dir RUNS=9 SIZE_MIB=1024 bench/run_get.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TARN_BENCH_BUILD:-$root/build-bench}"
namespace=(unshare --net --mount --pid --fork --kill-child --mount-proc)
[ "$(id -u)" = 0 ] || namespace+=(--map-root-user)

if [ "${1:-}" != "--inside" ]; then
  if ! "${namespace[@]}" sh -c 'ip link set lo up && mount --bind /etc/hosts /etc/hosts' \
    >/dev/null 2>&1; then
    echo "bench/run_get.sh: needs private network and mount namespaces (unshare), which this" \
      "machine does not allow" >&2
    exit 1
  fi
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" --target tarn granary-sandbox -j2 >/dev/null
  exec "${namespace[@]}" bash "$0" --inside
fi

runs="${RUNS:-7}"
size_mib="${SIZE_MIB:-1024}"
config="$build/generated/tarn/build_config.h"
setting() { sed -n "s/^#define $1 \"\(.*\)\"$/\1/p" "$config"; }
host_of() { sed -E 's#^[a-z]+://##; s#[:/].*##' <<<"$1"; }
port_of() {
  local rest=${1#*://}
  rest=${rest%%/*}
  if [[ "$rest" == *:* ]]; then echo "${rest##*:}"; elif [[ "$1" == http://* ]]; then echo 80; else
    echo 443
  fi
}
auth_url=$(setting TARN_AUTH_URL)
model_url=$(setting TARN_MODEL_URL)
file_host_url=$(setting TARN_FILE_HOST_URL)

work=$(mktemp -d /tmp/tarn-bench-get-XXXXXX)
trap 'umount "$work/dl" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/dl"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY SSL_CERT_DIR CURL_CA_BUNDLE
ip link set lo up
echo "127.0.0.1 localhost $(host_of "$auth_url") $(host_of "$model_url") $(host_of "$file_host_url")" \
  >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
mount -t tmpfs -o size=$((size_mib * 3))m tmpfs "$work/dl"
"$root/tools/sandbox/make-certs" --config "$config" "$work/certs"
ca="$work/certs/ca.pem"
export SSL_CERT_FILE="$ca"

coproc SANDBOX { exec "$build/tools/sandbox/granary-sandbox" --quiet --user bench:bench \
  --tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key" \
  --auth-port "$(port_of "$auth_url")" --model-port "$(port_of "$model_url")" \
  --auth-endpoint "$auth_url" --model-endpoint "$model_url" \
  --file-size $((size_mib << 20)); }
for component in agent auth model files; do read -r -t 30 _ <&"${SANDBOX[0]}"; done
trap 'kill -TERM "$SANDBOX_PID" 2>/dev/null; wait "$SANDBOX_PID" 2>/dev/null
  umount "$work/dl" 2>/dev/null; rm -rf "$work"' EXIT

tarn="$build/tarn"
url="$file_host_url/files/granary_yolov6l.zip"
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
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    tarn_ns+=("$(run_tarn)")
    check_and_clear "$work/dl/tarn/yolov6l.zip" tarn
    curl_ns+=("$(run_curl)")
    check_and_clear "$work/dl/curl.zip" curl
  else
    curl_ns+=("$(run_curl)")
    check_and_clear "$work/dl/curl.zip" curl
    tarn_ns+=("$(run_tarn)")
    check_and_clear "$work/dl/tarn/yolov6l.zip" tarn
  fi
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
echo "tarn runs (ms): $(printf '%s\n' "${tarn_ns[@]}" | awk '{ printf "%d ", $1 / 1e6 }')"
echo "curl runs (ms): $(printf '%s\n' "${curl_ns[@]}" | awk '{ printf "%d ", $1 / 1e6 }')"

#!/usr/bin/env bash
# The portable program that every .deb and archive ships (built against Debian 11's C library
# with libstdc++ linked in: scripts/lib/portable.sh) against the program as the .deb shipped it
# before, built for this machine alone with the same flags, in one run: start-up (`--help`,
# `__complete ""`), `list` of a catalogue of 10000 models x 10 variants, and `get` of a 1 GiB
# file over HTTPS into a tmpfs, alternating which goes first; medians, and the ratio portable /
# native. Goal: at most 1.05 on each. Both run as installed, with their built-in settings,
# against granary-sandbox in a private network and mount namespace
# (tools/sandbox/run-isolated).
#   bench/run_portable.sh       build dirs: build-deb (the portable program, as scripts/package
#                               configures it) and build-bench-native (configured here)
#   RUNS=9 SIZE_MIB=1024 STARTUP_RUNS=300 bench/run_portable.sh
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=../scripts/lib/portable.sh
source "$root/scripts/lib/portable.sh"
portable_dir=$root/build-deb
native_dir=$root/build-bench-native

if [ "${1:-}" != "--inside" ]; then
  command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
  "$root/tools/sandbox/run-isolated" --check || exit 1
  bench_build granary-sandbox
  [ -f "$portable_dir/CMakeCache.txt" ] || configure_portable "$portable_dir" "$(uname -m)"
  cmake --build "$portable_dir" --target tarn >/dev/null
  if [ ! -f "$native_dir/CMakeCache.txt" ]; then
    # The .deb's program until it became the portable one: this machine's C library and
    # libstdc++, Debian's hardening flags as scripts/package set them.
    (
      export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
      cmake -S "$root" -B "$native_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX=/usr -DTARN_BUILD_TESTS=OFF \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
    )
  fi
  cmake --build "$native_dir" --target tarn >/dev/null
  cmp -s "$portable_dir/generated/tarn/build_config.h" "$native_dir/generated/tarn/build_config.h" ||
    { echo "the two programs are built with different settings" >&2; exit 1; }
  exec "$root/tools/sandbox/run-isolated" --config "$build/generated/tarn/build_config.h" \
    bash "$0" --inside
fi

# From here on: inside the namespaces (tools/sandbox/run-isolated).
runs=${RUNS:-9}
size_mib=${SIZE_MIB:-1024}
startup_runs=${STARTUP_RUNS:-300}
work=$SANDBOX_WORK
portable=$portable_dir/tarn
native=$native_dir/tarn
mkdir -p "$work/dl"
mount -t tmpfs -o size=$((size_mib * 3))m tmpfs "$work/dl"
trap 'umount "$work/dl" 2>/dev/null' EXIT

# shellcheck source=../tools/sandbox/start-sandbox
source "$root/tools/sandbox/start-sandbox"
# The big catalogue for list; then the built-in one, which has the variant get asks for.
start_sandbox "$build/tools/sandbox/granary-sandbox" --quiet --generate-catalogue 10000x10 ||
  exit 1
trap 'stop_sandbox; umount "$work/dl" 2>/dev/null' EXIT

# The same output from both, and from one run to the next, or the timings mean nothing.
"$native" list >"$work/native.list"
"$portable" list >"$work/portable.list"
cmp -s "$work/native.list" "$work/portable.list" || { echo "the two list differently" >&2; exit 1; }
echo "list: $(($(wc -l <"$work/native.list") - 2)) rows, the same from both"

now() { date +%s%N; }
# Nanoseconds of one run of PROGRAM ARG... with its output put aside: shown if it fails.
timed() {
  local start
  start=$(now)
  "$@" >"$work/last.out" 2>&1 </dev/null || {
    echo "$* failed:" >&2
    cat "$work/last.out" >&2
    exit 1
  }
  echo $(($(now) - start))
}
get() {
  timed "$1" get -m yolov6l -p fp16 -c qcs8550 -b qnn2.23 -d "$work/dl/$2"
  local got
  got=$(stat -c %s "$work/dl/$2/yolov6l.zip" 2>/dev/null || echo 0)
  [ "$got" = $((size_mib << 20)) ] || { echo "$2 left $got bytes, not $((size_mib << 20))" >&2; exit 1; }
  rm -f "$work/dl/$2/yolov6l.zip"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() {  # WHAT NATIVE_NS... -- PORTABLE_NS...
  local what=$1 n p
  shift
  local native_runs=() portable_runs=()
  while [ "$1" != -- ]; do native_runs+=("$1"); shift; done
  shift
  portable_runs=("$@")
  n=$(median "${native_runs[@]}")
  p=$(median "${portable_runs[@]}")
  awk -v w="$what" -v n="$n" -v p="$p" 'BEGIN {
    printf "%-26s native %9.3f ms  portable %9.3f ms  ratio %.3f (at most 1.05: %s)\n",
      w, n / 1e6, p / 1e6, p / n, p / n <= 1.05 ? "met" : "MISSED" }'
}
# WHAT RUN: RUN PROGRAM NAME (printing nanoseconds) once for each program to warm up, then
# `runs` times each, taking turns at going first; the times stay in native_ns and portable_ns.
race() {
  local what=$1 run=$2 i
  "$run" "$native" native >/dev/null
  "$run" "$portable" portable >/dev/null
  native_ns=() portable_ns=()
  for ((i = 0; i < runs; i++)); do
    if ((i % 2 == 0)); then
      native_ns+=("$("$run" "$native" native)")
      portable_ns+=("$("$run" "$portable" portable)")
    else
      portable_ns+=("$("$run" "$portable" portable)")
      native_ns+=("$("$run" "$native" native)")
    fi
  done
  report "$what" "${native_ns[@]}" -- "${portable_ns[@]}"
}

echo "== start-up, $startup_runs runs each (hyperfine, medians)"
hyperfine -N --warmup 30 --runs "$startup_runs" --style basic --export-json "$work/startup.json" \
  -n native-help "$native --help" -n portable-help "$portable --help" \
  -n native-complete "$native __complete ''" -n portable-complete "$portable __complete ''" \
  >/dev/null 2>"$work/hyperfine.log"
python3 - "$work/startup.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for what in ("help", "complete"):
    n, p = r["native-" + what], r["portable-" + what]
    label = "tarn --help" if what == "help" else 'tarn __complete ""'
    print(f"{label:<26} native {n * 1e3:9.3f} ms  portable {p * 1e3:9.3f} ms  "
          f"ratio {p / n:.3f} (at most 1.05: {'met' if p / n <= 1.05 else 'MISSED'})")
PY

echo "== list of the catalogue over HTTPS, $runs runs each, alternating"
list_once() { timed "$1" list; }
race "tarn list" list_once

echo "== get of ${size_mib} MiB over HTTPS into a tmpfs, $runs runs each, alternating"
stop_sandbox
start_sandbox "$build/tools/sandbox/granary-sandbox" --quiet --user bench:bench \
  --file-size $((size_mib << 20)) || exit 1
"$native" login -u bench -p bench >/dev/null
race "tarn get" get
echo "native runs (ms):   $(printf '%s\n' "${native_ns[@]}" | awk '{ printf "%d ", $1 / 1e6 }')"
echo "portable runs (ms): $(printf '%s\n' "${portable_ns[@]}" | awk '{ printf "%d ", $1 / 1e6 }')"

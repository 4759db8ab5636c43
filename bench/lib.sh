# shellcheck shell=bash
# Sourced by the benchmark drivers (bench/run_*.sh): where the sources and the build are, and
# how what they run is built.
#   root   the source tree
#   build  the build directory: TARN_BENCH_BUILD, else build-bench. It is configured as the
#          release build is (scripts/lib/build.sh) with -DTARN_BENCH=ON, so the benchmark
#          programs (bench/CMakeLists.txt) share the flags of the program they measure.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARN_BENCH_BUILD:-$root/build-bench}"
# shellcheck source=../scripts/lib/build.sh
source "$root/scripts/lib/build.sh"

# Builds the CMake targets named, after configuring the build directory when it never was or
# was configured without the benchmark programs.
bench_build() {
  if ! grep -qx 'TARN_BENCH:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    configure_bench "$build"
  fi
  cmake --build "$build" --target "$@" -j2 >/dev/null
}

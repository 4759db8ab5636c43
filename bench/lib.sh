# shellcheck shell=bash
# Sourced by the benchmark drivers (bench/run_*.sh): where the sources and the build are, and
# how what they run is built.
#   root   the source tree
#   build  the build directory: TARN_BENCH_BUILD, else build-bench (configured when missing)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARN_BENCH_BUILD:-$root/build-bench}"

# Builds the CMake targets named, after configuring the build directory if it never was.
bench_build() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" --target "$@" -j2 >/dev/null
}

# A micro-benchmark compiled by hand with release flags into $build/NAME, without CMake:
#   bench_compile NAME SOURCE... [-lLIB...]
bench_compile() {
  local name=$1
  shift
  mkdir -p "$build"
  g++ -std=c++23 -O3 -DNDEBUG -Wall -Wextra -Wpedantic -I"$root/src" "$@" -o "$build/$name"
}

# The file host as a program (bench/file_host_main.cpp over tools/filehost, the host the
# tests and the sandbox use), built into $build/file_host.
bench_build_file_host() {
  g++ -std=c++23 -O2 -DNDEBUG -Wall -Wextra -Wpedantic -I"$root/src" -I"$root/tools" \
    "$root/bench/file_host_main.cpp" "$root"/tools/filehost/*.cpp \
    "$root/src/platform/http/reason_phrase.cpp" -lpthread -o "$build/file_host"
}

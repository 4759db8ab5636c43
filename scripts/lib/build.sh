# shellcheck shell=bash
# Sourced by scripts/setup, scripts/test, scripts/demo and bench/lib.sh: the one configuration
# of each build directory, so that the release build `setup` compiles is the very one `test`
# runs (and the benchmarks and the demo use), and nothing is compiled twice.

# Flags every gcc build of ours shares: warnings are errors, ccache where it is installed
# (build-alt differs from build only in the generated settings header, so most of its objects
# come from the cache).
tarn_common=(-G Ninja -DTARN_WERROR=ON)
if command -v ccache >/dev/null; then
  tarn_common+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The release configuration with every test, in the build directory named (build/ unless
# said otherwise).
configure_release() {
  cmake -S "$(dirname "${BASH_SOURCE[0]}")/../.." -B "${1:-build}" "${tarn_common[@]}" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
}

# The release build with every test: build/.
build_release() {
  configure_release build
  cmake --build build
}

# The release configuration with the benchmark programs as well (-DTARN_BENCH=ON), in the
# build directory named; bench/lib.sh configures its directory with this.
configure_bench() {
  cmake -S "$(dirname "${BASH_SOURCE[0]}")/../.." -B "$1" "${tarn_common[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DTARN_BENCH=ON >/dev/null
}

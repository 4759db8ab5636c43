#!/usr/bin/env bash
# The fault soak of resumed downloads over several connections (bench/resume_soak.py): ROUNDS
# rounds of a SIZE-byte `tarn get -d DIR` from a host pacing each connection to PACE bytes a
# second, with a random fault each (a connection dropped, SIGKILL, the record's tail torn, noise
# in the missing ranges, a changed file between runs or while its segments arrive, ranges
# ignored on a segment early or late, connections capped, every range refused or redirected, a
# trickling segment, ranges that break off halfway), each then run to completion; prints the
# byte-exact rounds and what went wrong at the target. Not a timed test.
#   TARN_BENCH_BUILD=dir ROUNDS=100 SIZE=bytes PACE=bytes SEED=n bench/run_resume_soak.sh
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

bench_build tarn_harness granary-sandbox file_host

dir="${TMPFS_DIR:-/dev/shm}/tarn-resume-soak.$$"
trap 'rm -rf "$dir"' EXIT
echo "== resume soak: ${ROUNDS:-100} rounds of $(( ${SIZE:-268435456} >> 20 )) MiB, a random fault each"
python3 "$root/bench/resume_soak.py" --harness "$build/tests/tarn_harness" \
  --sandbox "$build/tools/sandbox/granary-sandbox" --file-host "$build/bench/file_host" \
  --rounds "${ROUNDS:-100}" --size "${SIZE:-268435456}" --pace "${PACE:-33554432}" \
  --seed "${SEED:-1}" --dir "$dir"

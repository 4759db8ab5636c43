#!/usr/bin/env bash
# One isolated journey, run by tests/e2e/isolated_flows_test.cpp inside tools/sandbox/run-isolated
# (whose SANDBOX_* variables it reads): starts granary-sandbox through
# tools/sandbox/start-sandbox, runs the steps in order, then stops the sandbox.
#
#   scenario.sh [SANDBOX_ARG]... -- STEP...
#
# SANDBOX_ARG... are the journey's own arguments of the sandbox, after those that make it play
# the built-in services. Each STEP is one command line, its words quoted for the shell: `tarn`
# with tarn's arguments, or a function of this file or of the step files beside it (account.sh,
# download.sh, sandbox.sh). Step N's standard output, standard error and status are left in
# N.out, N.err and N.status. A step that begins with `on_terminal` runs in the foreground on the
# scenario's terminal instead, and only its status is collected.
#
# The environment names:
#   TARN      the tarn under test
#   TARN_USERLAND
#             when set and not empty, the root of a userland (a Debian release's tree) that
#             tarn runs in instead of this machine's (tools/sandbox/run-in-userland), seeing
#             /tmp (where the scenario's directory and the certificates are), /etc/hosts and
#             the final directory as they are here; TARN must then be under /tmp
#   SANDBOX   granary-sandbox
#   CERTS     a directory with the certificate sets trusted/ (which SSL_CERT_FILE names) and
#             untrusted/ (by a CA nobody trusts)
#   KEY_HEX   the built-in sealing key as hex
#
# Steps run in the scenario's directory, $out (SANDBOX_WORK): home/ is HOME, granary/final/
# holds what the final directory holds, sandbox.log is what the sandbox logged.
# Exit statuses 91 and 93 name a failure of the scenario itself rather than of a step.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../../../tools/sandbox/start-sandbox
source "$here/../../../tools/sandbox/start-sandbox"
# shellcheck source=account.sh
source "$here/account.sh"
# shellcheck source=download.sh
source "$here/download.sh"
# shellcheck source=sandbox.sh
source "$here/sandbox.sh"

out=$SANDBOX_WORK
cd "$out" || exit 91

sandbox_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  sandbox_args+=("$1")
  shift
done
shift

tarn_command=("$TARN")
if [ -n "${TARN_USERLAND:-}" ]; then
  # Set up once in the scenario's mount namespace, which run-isolated made private.
  userland=$here/../../../tools/sandbox/run-in-userland
  "$userland" --prepare --share /tmp --share /etc/hosts --share "$SANDBOX_FINAL_DIR" \
    "$TARN_USERLAND" || exit 91
  tarn_command=("$userland" --prepared "$TARN_USERLAND" "$TARN")
fi
tarn() { "${tarn_command[@]}" "$@"; }

# The scenario's sandbox, with its arguments as they stand.
start_scenario_sandbox() {
  start_sandbox --log "$out/sandbox.log" "$SANDBOX" "${sandbox_args[@]}"
}
# Stops the sandbox and starts it again with ARG... added to its arguments.
restart_sandbox() {
  stop_sandbox && sandbox_args+=("$@") && start_scenario_sandbox
}

# Runs COMMAND... in the background, its output that of the step; wait_background waits for it
# and ends with its status.
background_pid=
background() {
  "$@" &
  background_pid=$!
}
wait_background() { wait "$background_pid"; }
# The same for `tarn ARG...` as a process of its own, which a signal to $background_pid reaches.
background_tarn() {
  (exec "${tarn_command[@]}" "$@") &
  background_pid=$!
}

# Runs COMMAND... with OUT/ at the start of a word standing for the scenario's directory, and
# with that directory shown as OUT in what it prints, so that expectations can name it.
as_OUT() {
  local words=() word
  for word in "$@"; do
    if [[ "$word" == OUT/* ]]; then words+=("$out/${word#OUT/}"); else words+=("$word"); fi
  done
  (
    set -o pipefail
    "${words[@]}" | sed "s#$out#OUT#g"
  )
}

# How many requests the sandbox logged (none before a catalogue value is completed).
requests_logged() { grep -c -E '^(agent|auth|model|services|files): ' "$out/sandbox.log"; }

step() {
  local n=$1
  shift
  eval "$*" >"$out/$n.out" 2>"$out/$n.err" </dev/null
  echo $? >"$out/$n.status"
}
terminal_step() {
  local n=$1
  shift
  eval "$*"
  echo $? >"$out/$n.status"
}

trap 'stop_sandbox FILE_HOST; stop_sandbox' EXIT
start_scenario_sandbox || { echo "granary-sandbox did not start" >&2; exit 91; }

n=0
for command in "$@"; do
  if [[ "$command" == "on_terminal "* ]]; then
    terminal_step "$n" "${command#on_terminal }"
  else
    step "$n" "$command"
  fi
  n=$((n + 1))
done
# A sandbox that cannot stop cleanly is a failure of the scenario too.
stop_sandbox || { echo "granary-sandbox ended with status $?" >&2; exit 93; }

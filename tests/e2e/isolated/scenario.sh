# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154  # the variables come from, and go to, the scenario script
# The fixed part of every isolated scenario, sourced by the script that
# tests/e2e/isolated_flows_test.cpp writes for it, inside tools/sandbox/run-isolated. That
# script sets, before sourcing this:
#   out            the scenario's directory (also SANDBOX_WORK)
#   sandbox        granary-sandbox
#   tarn           the tarn under test
#   sandbox_args   the sandbox's arguments (an array)
#   agent_port     the built-in port of the local agent
#   certs          a directory with the certificate sets trusted/ (which SSL_CERT_FILE names)
#                  and untrusted/ (by a CA nobody trusts)
#   key_hex        the built-in sealing key as hex
#   unseal_py      tests/e2e/isolated/unseal.py
# and then runs its steps with `step N COMMAND` or `terminal_step N COMMAND`.
# Exit statuses 91 and 93 name a failure of the scenario itself rather than of a step.

# A second sandbox that only plays the file host, on the built-in file host's port.
file_host_pid=
start_file_host() {
  "$sandbox" --agent-port 0 "$@" >"$out/file_host.addresses" 2>>"$out/file_host.log" &
  file_host_pid=$!
  local i
  for i in $(seq 300); do
    [ "$(wc -l <"$out/file_host.addresses")" -ge 4 ] && return 0
    kill -0 "$file_host_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

sandbox_pid=
start_sandbox() {
  coproc SANDBOX { exec "$sandbox" "${sandbox_args[@]}" 2>>"$out/sandbox.log"; }
  sandbox_pid=$SANDBOX_PID
  local line component
  # The sandbox prints its four addresses once it serves.
  for component in agent auth model files; do
    read -r -t 30 line <&"${SANDBOX[0]}" || return 1
    echo "$line" >>"$out/sandbox.addresses"
  done
}
stop_sandbox() {
  [ -n "$sandbox_pid" ] || return 0
  kill -TERM "$sandbox_pid"
  wait "$sandbox_pid"
  local status=$?
  sandbox_pid=
  return $status
}
# The agent's account record, unsealed.
stored_account() {
  curl -sS --noproxy '*' "http://127.0.0.1:$agent_port/api/v1/gr/account" |
    python3 "$unseal_py" "$key_hex"
}
# Runs step N with its output collected in $out/N.out, $out/N.err and $out/N.status.
step() {
  local n=$1
  shift
  eval "$*" >"$out/$n.out" 2>"$out/$n.err" </dev/null
  echo $? >"$out/$n.status"
}
# Runs step N in the foreground on the scenario's terminal; only its status is collected.
terminal_step() {
  local n=$1
  shift
  eval "$*"
  echo $? >"$out/$n.status"
}
trap stop_sandbox EXIT
start_sandbox || { echo "granary-sandbox did not start" >&2; exit 91; }
auth_url=$(sed -n 's/^auth //p' "$out/sandbox.addresses")
model_url=$(sed -n 's/^model //p' "$out/sandbox.addresses")
final_dir=$SANDBOX_FINAL_DIR

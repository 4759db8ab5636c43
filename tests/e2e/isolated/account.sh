# shellcheck shell=bash
# shellcheck disable=SC2154  # out and here come from scenario.sh, which sources this
# Steps of the isolated journeys (scenario.sh) about the account the agent keeps.

# The agent's account record, unsealed (unseal.py), so that the check does not go through
# tarn's own code.
stored_account() {
  curl -sS --noproxy '*' "$SANDBOX_AGENT_ADDR/api/v1/gr/account" |
    python3 "$here/unseal.py" "$KEY_HEX"
}

# The agent's record survives a restart of the sandbox only by being posted back as it was:
# keep_account keeps it in $out/kept, restore_account posts it back.
keep_account() {
  curl -sS "$SANDBOX_AGENT_ADDR/api/v1/gr/account" >"$out/kept"
}
restore_account() {
  python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["data"]))' \
    "$out/kept" |
    curl -sS -X POST -H 'Content-Type: application/json' --data-binary @- \
      "$SANDBOX_AGENT_ADDR/api/v1/gr/account"
}

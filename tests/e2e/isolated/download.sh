# shellcheck shell=bash
# shellcheck disable=SC2154  # out and here come from scenario.sh, which sources this
# Steps of the isolated journeys (scenario.sh) about downloads: where files land, what is left
# behind, and a second sandbox as the file host.

# Prints the size of the file at PATH when its bytes are those the sandbox (or, with
# `file_host`, the second sandbox of start_file_host) serves for yolov6l.
same_as_served() {
  local path=$1 host=$SANDBOX_MODEL_ADDR
  [ "${2:-}" != file_host ] || host=$FILE_HOST_MODEL_ADDR
  curl -sS "$host/files/granary_yolov6l.zip" | cmp - "$path" && stat -c %s "$path"
}

# What the final directory holds (through the private directory in its place), and what the
# staging directory holds.
final_holds() { ls -A "$out/granary/final"; }
staging_holds() { ls -A "$HOME/.cache/granary"; }

# Nothing staged, nothing in the final directory, and no move asked of the agent (status 1:
# grep counts no line).
nothing_staged_or_moved() {
  test ! -e "$HOME/.cache/granary" && final_holds && grep -c /api/v1/gr/rename "$out/sandbox.log"
}

# Every file left in the cache or the final directory.
files_left() { find "$HOME/.cache" "$out/granary/final" -type f; }

# The moves the agent refused, as the sandbox logged them.
moves_refused() { grep '^agent: rename refused: ' "$out/sandbox.log"; }

# A second sandbox as the built-in file host, its certificate from the set CERTS (trusted or
# untrusted), serving files of SIZE bytes at RATE bytes a second (0: as fast as it goes); the
# scenario's own sandbox then plays the services on free ports, which its agent names.
start_file_host() {
  start_sandbox --as FILE_HOST --log "$out/file_host.log" "$SANDBOX" --agent-port 0 \
    --auth-port 0 --model-port "$SANDBOX_FILE_HOST_PORT" \
    --tls-cert "$CERTS/$1/server.pem" --tls-key "$CERTS/$1/server.key" \
    --file-size "$2" --file-rate "$3"
}
# How many file requests the file host saw (status 1 when none).
file_host_requests() { grep -c 'GET /files/' "$out/file_host.log"; }

# The status of each answer to a file request, in order (206: a part, resumed or split).
file_answers() { sed -n 's#^files: GET /files/[^ ]* -> \([0-9]*\)$#\1#p' "$out/sandbox.log"; }
# How many answers to file requests were a part (206) of the file.
file_parts() { file_answers | grep -c '^206$'; }

# Ends the background tarn (background_tarn) with SIGTERM once the record of its partial
# yolov6l.zip is in the staging directory and the file's first bytes are in the partial, so
# that there is something to keep. The record alone is not enough: it is written before the
# first byte arrives, and a partial that holds no byte of its source is not kept. (The
# generated file does not start with sixteen zeros; a reserved partial reads as zeros until
# written, a partial without a reservation is shorter.)
stop_get_once_recorded() {
  local _ dir="$HOME/.cache/granary"
  for _ in $(seq 1200); do
    [ -s "$dir/.yolov6l.zip.tarn-partial.meta" ] &&
      [ -n "$(head -c 16 "$dir/.yolov6l.zip.tarn-partial" 2>/dev/null | tr -d '\0')" ] && break
    sleep 0.05
  done
  kill -TERM "$background_pid"
}

# Stops the scenario's sandbox (the agent and the services) once bytes have arrived in the
# staging directory.
stop_sandbox_once_staged() {
  local _
  for _ in $(seq 1200); do
    [ -n "$(find "$HOME/.cache/granary" -type f -size +0c 2>/dev/null)" ] && break
    sleep 0.05
  done
  stop_sandbox
}

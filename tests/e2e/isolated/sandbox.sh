# shellcheck shell=bash
# shellcheck disable=SC2154  # out and here come from scenario.sh, which sources this
# Steps of the isolated journeys (scenario.sh) that speak to the sandbox directly, with curl.

# The agent's, the authentication service's or the model service's base URL.
address_of() {
  case "$1" in
    agent) echo "$SANDBOX_AGENT_ADDR" ;;
    auth) echo "$SANDBOX_AUTH_ADDR" ;;
    model) echo "$SANDBOX_MODEL_ADDR" ;;
    *) echo "no such component: $1" >&2; return 1 ;;
  esac
}

# Sends a request to PATH of COMPONENT (agent, auth or model): a GET, or with BODY a POST of it.
# Prints the answer, then its status on a line of its own.
send() {
  local url
  url=$(address_of "$1")$2 || return 1
  if [ $# -ge 3 ]; then
    curl -sS -w '\n%{http_code}\n' -X POST "$url" -d "$3"
  else
    curl -sS -w '\n%{http_code}\n' "$url"
  fi
}
# The same with a body of 2000000 zero bytes, with `chunked` sent in chunks.
send_large() {
  local url how=()
  url=$(address_of "$1")$2 || return 1
  [ "${3:-}" != chunked ] || how=(-H 'Transfer-Encoding: chunked')
  head -c 2000000 /dev/zero |
    curl -sS -w '\n%{http_code}\n' "${how[@]}" -X POST "$url" --data-binary @-
}

# Asks the model service for the file path of variant 10101: with no token, with TOKEN, or
# with `demo-login` the token a log-in of demo:demo gets (the digest is MD5("demo")).
download_reference() {
  local auth=()
  if [ "${1:-}" = demo-login ]; then
    local token
    token=$(curl -sS -X POST "$SANDBOX_AUTH_ADDR/api/v1/user/login" \
      -d '{"account":"demo","password":"fe01ce2a7fbac8fafaed7c982a04e229","server_address":""}' |
      sed 's/.*"access_token":"\([^"]*\)".*/\1/')
    auth=(-H "Authorization: Bearer $token")
  elif [ -n "${1:-}" ]; then
    auth=(-H "Authorization: Bearer $1")
  fi
  curl -sS -X POST "$SANDBOX_MODEL_ADDR/api/v1/performance-reference/download" \
    -d '{"id":10101,"download_type":"code"}' "${auth[@]}"
}

# Fetches yolov6l's file twice; prints its size when both are the same bytes.
served_alike() {
  local url="$SANDBOX_MODEL_ADDR/files/granary_yolov6l.zip"
  curl -sS "$url" -o "$out/a" && curl -sS "$url" -o "$out/b" && cmp "$out/a" "$out/b" &&
    stat -c %s "$out/a"
}
# Fetches bytes 13 to 4099 of it, which start and end inside a word; prints their count when
# they are those the whole file (served_alike's) has there.
served_range_alike() {
  curl -sS -H 'Range: bytes=13-4099' "$SANDBOX_MODEL_ADDR/files/granary_yolov6l.zip" \
    -o "$out/r" && tail -c +14 "$out/a" | head -c 4087 | cmp - "$out/r" && stat -c %s "$out/r"
}
# The status the file host answers for the file NAME with.
file_status() {
  curl -s -o /dev/null -w '%{http_code}' "$SANDBOX_MODEL_ADDR/files/$1"
}

# Asks the agent to move a staged file to $out/final/sub/m.zip (its final directory must hold
# $out/final); prints the answer, then the moved file when the source is gone.
agent_moves_file() {
  mkdir -p "$out/staging" && echo model >"$out/staging/m.zip" &&
    curl -sS -X POST "$SANDBOX_AGENT_ADDR/api/v1/gr/rename" \
      -d "{\"src\":\"$out/staging/m.zip\",\"dst\":\"$out/final/sub/m.zip\"}" &&
    echo && cat "$out/final/sub/m.zip" && ! test -e "$out/staging/m.zip"
}

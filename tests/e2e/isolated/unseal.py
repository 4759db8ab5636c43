#!/usr/bin/env python3
"""Prints the account record the agent answered with (standard input) as name=value lines, its
two sealed fields opened with the openssl command and the key given as hex, so that a check of
what tarn stored does not go through tarn's own code.

    curl -sS http://127.0.0.1:PORT/api/v1/gr/account | unseal.py KEY_HEX
"""
import json
import subprocess
import sys

key = sys.argv[1]
out = sys.stdout.buffer
answer = json.loads(sys.stdin.buffer.read())
if answer.get("code") != 200:
    out.write(b"code=%d\n" % answer.get("code"))
    sys.exit(0)
record = answer["data"]
out.write(("keys=" + ",".join(record) + "\n").encode())
for name in ("account", "password"):
    opened = subprocess.run(
        ["openssl", "enc", "-d", "-aes-128-cbc", "-K", key, "-iv", key, "-base64", "-A"],
        input=record[name].encode(), capture_output=True, check=True)
    out.write(name.encode() + b"=" + opened.stdout + b"\n")
out.write(("server_address=" + record["server_address"] + "\n").encode())

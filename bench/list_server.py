#!/usr/bin/env python3
"""Serves a prepared catalogue answer on 127.0.0.1 for the listing benchmark, playing both the
local agent (its endpoint answer names this same server as the model service) and the model
service. The answer is sent from memory in one piece, so the server is never what a client
waits for. Prints the port on the first line of standard output, then serves until killed.

  bench/list_server.py CATALOGUE.json
"""
import http.server
import json
import sys


def main():
    body = open(sys.argv[1], "rb").read()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go out as separate writes; without this, the body can wait for a
        # delayed acknowledgement of the headers.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def answer(self, payload):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def do_GET(self):
            if self.path == "/api/v1/gr/endpoint":
                base = "http://127.0.0.1:%d" % self.server.server_address[1]
                conf = {"auth_endpoint": base, "model_endpoint": base}
                self.answer(json.dumps({"code": 200, "data": conf}).encode())
            else:
                self.send_error(404)

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            if self.path == "/api/v1/model/front-end/list":
                self.answer(body)
            else:
                self.send_error(404)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

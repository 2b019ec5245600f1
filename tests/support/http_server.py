#!/usr/bin/env python3
"""A local HTTP/HTTPS peer for the download and web-service tests.

Usage: http_server.py --root DIR --log FILE [--cert PEM --key PEM]

Listens on a free port of 127.0.0.1 and prints that port on its first line of output.
Every request is appended to the log file before it is answered, so a test that has
its answer can read what the server got: the request line as it came, each header as
"name: value" on its own line, then an empty line.

Paths (a leading /MODE selects how a file under /Donwloads/ is served):
  /Donwloads/NAME                 the file ROOT/NAME, or 404 Not Found
  /redirect/Donwloads/NAME        302 Found to /Donwloads/NAME
  /broken/Donwloads/NAME          the whole length announced, half the body, then closed
  /slow/Donwloads/NAME            the body in ten pieces, 50 ms apart
  /stall/Donwloads/NAME           the headers, then 10 s of silence, then the body
  /status/CODE/...                that status with the body "status CODE"
  /hops/N/...                     302 Found to /hops/N-1/... ; /hops/0/... serves "..."
  /setcookie/...                  200 with Set-Cookie: sessao=abc123; Path=/
  /echo-cookie/...                200 whose body is the request's Cookie header
  /silent/...                     headers only after 5 s of silence
  anything else                   200 with the body "ok"
"""

import argparse
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestServer/1.0"
    sys_version = ""

    def log_message(self, format, *args):  # keep the test output clean
        pass

    def record(self):
        lines = [self.requestline] + ["%s: %s" % (k, v) for k, v in self.headers.items()]
        with LOG_LOCK:
            with open(self.server.log_path, "a", encoding="utf-8", newline="\n") as log:
                log.write("\n".join(lines) + "\n\n")

    def send_body(self, status, body, extra_headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        path = self.path.split("?", 1)[0]
        parts = path.split("/")[1:]
        mode = parts[0] if parts else ""

        if mode == "Donwloads":
            return self.serve_file("/".join(parts[1:]), "plain")
        if mode in ("redirect", "broken", "slow", "stall") and parts[1:2] == ["Donwloads"]:
            if mode == "redirect":
                self.send_response(302)
                self.send_header("Location", "/" + "/".join(parts[1:]))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            return self.serve_file("/".join(parts[2:]), mode)
        if mode == "status":
            code = int(parts[1])
            return self.send_body(code, ("status %d" % code).encode())
        if mode == "hops":
            left = int(parts[1])
            rest = "/".join(parts[2:])
            if left > 0:
                query = self.path[len(path):]
                self.send_response(302)
                self.send_header("Location", "/hops/%d/%s%s" % (left - 1, rest, query))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            return self.send_body(200, b"...")
        if mode == "setcookie":
            return self.send_body(200, b"cookie set", [("Set-Cookie", "sessao=abc123; Path=/")])
        if mode == "echo-cookie":
            return self.send_body(200, (self.headers.get("Cookie") or "").encode())
        if mode == "silent":
            time.sleep(5)
            return self.send_body(200, b"late")
        return self.send_body(200, b"ok")

    def serve_file(self, name, mode):
        file_path = os.path.join(self.server.root, name)
        if not name or "/" in name or not os.path.isfile(file_path):
            return self.send_body(404, b"<html><body>Arquivo inexistente</body></html>")
        with open(file_path, "rb") as f:
            body = f.read()
        if mode == "plain":
            return self.send_body(200, body)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        half = len(body) // 2
        if mode == "broken":
            self.wfile.write(body[:half])
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "stall":
            self.wfile.flush()
            time.sleep(10)
            try:
                self.wfile.write(body)
            except OSError:
                pass
            return
        step = max(1, (len(body) + 9) // 10)
        for start in range(0, len(body), step):
            self.wfile.write(body[start:start + step])
            self.wfile.flush()
            time.sleep(0.05)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that gave up (time-out tests) is expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.root = args.root
    server.log_path = args.log
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # Ends with the test: the test closes our standard input or stops us.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()

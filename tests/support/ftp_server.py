#!/usr/bin/python3
"""A real FTP store for the tests and benchmarks: pyftpdlib on a free loopback port.

Prints the port on its first line of output, then serves until its standard input
reaches its end (the parent closed it or died) or it gets SIGTERM.
"""
import argparse
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class Utf8Handler(FTPHandler):
    """Accepts "OPTS UTF8 ON" (RFC 2640, 3.2), which pyftpdlib refuses with 501 although
    it lists UTF8 in FEAT; a store that accepts it receives names in UTF-8."""

    def ftp_OPTS(self, line):
        if line.strip().upper() == "UTF8 ON":
            self.respond("200 UTF8 set to on.")
            return
        FTPHandler.ftp_OPTS(self, line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--home", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--no-utf8", action="store_true",
                        help="refuse OPTS UTF8 ON, as pyftpdlib does by default")
    args = parser.parse_args()

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.home, perm="elradfmwMT")
    handler = FTPHandler if args.no_utf8 else Utf8Handler
    handler.authorizer = authorizer
    handler.passive_ports = None
    server = FTPServer(("127.0.0.1", args.port), handler)

    print(server.address[1], flush=True)

    def stop_when_parent_goes():
        # The parent holds the other end of our standard input; its end means "stop".
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=stop_when_parent_goes, daemon=True).start()
    server.serve_forever(timeout=0.5, handle_exit=False)


if __name__ == "__main__":
    main()

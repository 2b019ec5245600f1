#!/usr/bin/env python3
"""Runs programs of this machine for the Windows test programs, which run under Wine.

Wine does not hand a Windows process's standard handles to a program of the host, so the
Windows tests ask this agent, over loopback TCP, to start what the Linux tests start
themselves (python3 servers, openssl, unzip, mariadb, the real mysqldump).

One connection runs one program. The client sends one line of JSON:
  {"argv": [...], "cwd": "...", "shell": false, "to_end": false,
   "files": {"--defaults-extra-file=": "content"}}
Arguments and cwd that are Wine paths ("Z:/..." or "Z:\\...") become host paths; with
"shell": true, argv[0] is a shell command line, in which quoted Wine paths become host
paths and a quoted Windows program ('....exe') runs under Wine. "files" writes each
content into a private temporary file and replaces the argument that starts with the key
by the key followed by that file's path (how a dump tool receives its option file).
After the line, what the client sends is the program's standard input; the client ending
its sending direction ends that input, and, unless "to_end" is true, ends the program a
short while later (a server runs until its input ends; a command runs to its own end).
The agent sends frames: b"O" or b"E", a 4-byte
big-endian length and the bytes (standard output or error output), and at the end b"X"
with the exit code as a signed 4-byte big-endian number. A connection that closes ends
the program.

  host_agent.py start FOLDER   -> FOLDER/port, FOLDER/pid (runs in the background)
  host_agent.py stop FOLDER
"""
import json
import os
import re
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

WINE_PATH = re.compile(r"^[A-Za-z]:[\\/]")
QUOTED_WINE_PATH = re.compile(r"'([A-Za-z]):([\\/][^']*)'")


def host_path(text):
    if WINE_PATH.match(text) and text[0] in "Zz":
        return text[2:].replace("\\", "/")
    return text


def host_command(command):
    wine = os.environ.get("MIREVO_WINE", "wine")

    def repl(match):
        path = match.group(2).replace("\\", "/")
        return "'" + path + "'"

    command = QUOTED_WINE_PATH.sub(repl, command)
    # A Windows program named in quotes runs under Wine.
    return re.sub(r"(^|[\s;&|(])'([^']*\.exe)'", lambda m: m.group(1) + shlex.quote(wine) + " '" +
                  m.group(2) + "'", command)


def send_frame(conn, lock, kind, data):
    with lock:
        conn.sendall(kind + struct.pack(">I", len(data)) + data)


def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buffered = b""
    while b"\n" not in buffered:
        chunk = conn.recv(65536)
        if not chunk:
            conn.close()
            return
        buffered += chunk
    line, rest = buffered.split(b"\n", 1)
    request = json.loads(line.decode("utf-8"))
    temporary = []
    argv = request["argv"]
    if request.get("shell"):
        argv = ["/bin/sh", "-c", host_command(argv[0])]
    else:
        argv = [host_path(a) for a in argv]
    for key, content in request.get("files", {}).items():
        fd, name = tempfile.mkstemp(prefix="mirevo-agent-", suffix=".cnf")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(content)
        temporary.append(name)
        argv = [key + name if a.startswith(key) else a for a in argv]
    cwd = request.get("cwd")
    lock = threading.Lock()
    try:
        process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=host_path(cwd) if cwd else None)
    except OSError as e:
        send_frame(conn, lock, b"E", (str(e) + "\n").encode())
        conn.sendall(b"X" + struct.pack(">i", 127))
        conn.close()
        return

    def pump(stream, kind):
        while True:
            data = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
            if not data:
                break
            try:
                send_frame(conn, lock, kind, data)
            except OSError:
                break

    def feed():
        data = rest
        try:
            while True:
                if data:
                    process.stdin.write(data)
                    process.stdin.flush()
                data = conn.recv(65536)
                if not data:
                    break
        except OSError:
            pass
        try:
            process.stdin.close()
        except OSError:
            pass

    pumps = [threading.Thread(target=pump, args=(process.stdout, b"O")),
             threading.Thread(target=pump, args=(process.stderr, b"E"))]
    for t in pumps:
        t.start()
    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    # The program ends by itself, or a while after its input has ended (servers end then).
    to_end = bool(request.get("to_end"))
    while process.poll() is None:
        if not to_end and not feeder.is_alive():
            try:
                process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                process.kill()
            break
        time.sleep(0.02)
    code = process.wait()
    for t in pumps:
        t.join()
    for name in temporary:
        os.unlink(name)
    try:
        conn.sendall(b"X" + struct.pack(">i", code if code >= 0 else -1))
        conn.shutdown(socket.SHUT_WR)
        # Waits for the client to close, so the last frames are never cut by a reset.
        conn.settimeout(10)
        while conn.recv(65536):
            pass
    except OSError:
        pass
    conn.close()


def run(folder):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(listener.getsockname()[1]) + "\n")
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    command, folder = sys.argv[1], sys.argv[2]
    pid_file = os.path.join(folder, "pid")
    if command == "stop":
        try:
            with open(pid_file) as f:
                os.kill(int(f.read()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        for name in ("pid", "port"):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass
        return
    os.makedirs(folder, exist_ok=True)
    for name in ("pid", "port"):
        try:
            os.unlink(os.path.join(folder, name))
        except OSError:
            pass
    child = os.fork()
    if child == 0:
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        run(folder)
        os._exit(0)
    with open(pid_file, "w") as f:
        f.write(str(child))
    for _ in range(200):
        if os.path.exists(os.path.join(folder, "port")):
            return
        time.sleep(0.05)
    sys.exit("the host agent did not start")


if __name__ == "__main__":
    main()

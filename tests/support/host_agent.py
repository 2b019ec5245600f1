#!/usr/bin/env python3
r"""Runs programs of this machine for the Windows test programs, which run under Wine.

Wine does not hand a Windows process's standard handles to a program of the host, so the
Windows tests ask this agent, over loopback TCP, to start what the Linux tests start
themselves (python3 servers, openssl, unzip, mariadb, the real mysqldump).

One connection runs one program. The client sends one line of JSON:
  {"token": "...", "argv": [...], "cwd": "...", "shell": false, "to_end": false,
   "files": {"--defaults-extra-file=": "content"}}
The token is the run's own, read from FOLDER/token (mode 0600): a request without it is
refused. Arguments and cwd that are Wine paths ("T:/..." or "T:\\...") become host paths
through the prefix's drives ($WINEPREFIX/dosdevices, see wine-prefix.sh); a path on any
other drive, a path that climbs out of its drive and Wine's \\?\unix\ form are refused.
With "shell": true, argv[0] is a shell command line, in which quoted Wine paths become host
paths by the same rule and a quoted Windows program ('....exe') runs as the suite runs one
(scripts/run-windows.sh). "files" writes each content into a private temporary file and
replaces the argument that starts with the key by the key followed by that file's path (how
a dump tool receives its option file).
After the line, what the client sends is the program's standard input; the client ending
its sending direction ends that input, and, unless "to_end" is true, ends the program a
short while later (a server runs until its input ends; a command runs to its own end).
The agent sends frames: b"O" or b"E", a 4-byte
big-endian length and the bytes (standard output or error output), and at the end b"X"
with the exit code as a signed 4-byte big-endian number. A connection that closes ends
the program.

The agent ends with the process that started it (ctest) and after an idle period with no
program running; the suite runs it inside its confinement (scripts/confine.sh).

  host_agent.py start FOLDER   -> FOLDER/port, FOLDER/pid, FOLDER/token (runs in the background)
  host_agent.py stop FOLDER
"""
import hmac
import json
import os
import re
import secrets
import select
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

WINE_PATH = re.compile(r"^([A-Za-z]):([\\/].*)?$")
QUOTED_WINE_PATH = re.compile(r"'([A-Za-z]):([\\/][^']*)?'")
UNIX_NAMESPACE = re.compile(r"[\\/][\\/?][?.][\\/]|\\\?\?\\", re.IGNORECASE)
IDLE_SECONDS = 900


class Refused(Exception):
    pass


def drives():
    """The prefix's drive letters and the host folders they name."""
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        raise Refused("WINEPREFIX is not set")
    devices = os.path.join(prefix, "dosdevices")
    table = {}
    for name in os.listdir(devices):
        if len(name) == 2 and name[1] == ":" and name[0].isalpha():
            target = os.path.realpath(os.path.join(devices, name))
            table[name[0].lower()] = target
    return table


def drive_path(letter, rest):
    table = drives()
    root = table.get(letter.lower())
    if root is None:
        raise Refused("drive %s: is not one of the test run's (%s)" %
                      (letter.upper(), ", ".join(sorted(k.upper() + ":" for k in table))))
    relative = (rest or "/").replace("\\", "/").lstrip("/")
    path = os.path.normpath(os.path.join(root, relative))
    if path != root and not path.startswith(root.rstrip("/") + "/"):
        raise Refused("%s:%s leaves its drive" % (letter.upper(), rest))
    # A trailing separator is kept: "rm -rf 'T:/tmp/x/'" names the folder as the test does.
    if rest and rest[-1] in "\\/" and path != "/":
        path += "/"
    return path


def host_path(text):
    if UNIX_NAMESPACE.match(text):
        raise Refused("%s is outside the test run's drives" % text)
    match = WINE_PATH.match(text)
    if match:
        return drive_path(match.group(1), match.group(2))
    return text


def host_command(command):
    if UNIX_NAMESPACE.search(command):
        raise Refused("the command names a path outside the test run's drives")
    runner = os.environ.get("MIREVO_RUN_WINDOWS")
    wine = shlex.quote(runner) if runner else shlex.quote(os.environ.get("MIREVO_WINE", "wine"))

    def repl(match):
        return shlex.quote(drive_path(match.group(1), match.group(2)))

    command = QUOTED_WINE_PATH.sub(repl, command)
    # A Windows program named in quotes runs as the suite runs one.
    return re.sub(r"(^|[\s;&|(])('[^']*\.exe'|[^\s;&|()']*\.exe)(?=$|[\s;&|)])",
                  lambda m: m.group(1) + wine + " " + m.group(2), command)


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
    lock = threading.Lock()
    try:
        request = json.loads(line.decode("utf-8"))
        if not hmac.compare_digest(str(request.get("token", "")).encode(), TOKEN.encode()):
            raise Refused("the request does not carry the run's token")
        argv = request["argv"]
        if request.get("shell"):
            argv = ["/bin/sh", "-c", host_command(argv[0])]
        else:
            argv = [host_path(a) for a in argv]
        cwd = request.get("cwd")
        cwd = host_path(cwd) if cwd else None
    except (Refused, ValueError, KeyError, TypeError, OSError) as e:
        try:
            send_frame(conn, lock, b"E", ("host agent: refused: %s\n" % e).encode())
            conn.sendall(b"X" + struct.pack(">i", 126))
        except OSError:
            pass
        conn.close()
        return
    temporary = []
    for key, content in request.get("files", {}).items():
        fd, name = tempfile.mkstemp(prefix="mirevo-agent-", suffix=".cnf")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(content)
        temporary.append(name)
        argv = [key + name if a.startswith(key) else a for a in argv]
    try:
        process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=cwd)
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
                # The client is gone (a Windows program killed by its caller): the program
                # ends with it, rather than wait for ever on output nobody reads.
                try:
                    process.kill()
                except OSError:
                    pass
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


ACTIVE = 0
ACTIVE_LOCK = threading.Lock()
LAST_USE = time.monotonic()
TOKEN = ""


def counted(conn):
    global ACTIVE, LAST_USE
    with ACTIVE_LOCK:
        ACTIVE += 1
    try:
        serve(conn)
    finally:
        with ACTIVE_LOCK:
            ACTIVE -= 1
            LAST_USE = time.monotonic()


def watch(parent):
    """Ends the agent when the process that started it has ended, or when it has run no
    program for IDLE_SECONDS."""
    try:
        parent_fd = os.pidfd_open(parent)
    except (OSError, AttributeError):
        parent_fd = None
    while True:
        time.sleep(1)
        if parent_fd is not None:
            if select.select([parent_fd], [], [], 0)[0]:
                os._exit(0)
        else:
            try:
                os.kill(parent, 0)
            except OSError:
                os._exit(0)
        with ACTIVE_LOCK:
            idle = ACTIVE == 0 and time.monotonic() - LAST_USE > IDLE_SECONDS
        if idle:
            os._exit(0)


def run(folder, parent):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    threading.Thread(target=watch, args=(parent,), daemon=True).start()
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(listener.getsockname()[1]) + "\n")
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=counted, args=(conn,), daemon=True).start()


def main():
    command, folder = sys.argv[1], sys.argv[2]
    pid_file = os.path.join(folder, "pid")
    if command == "stop":
        try:
            with open(pid_file) as f:
                os.kill(int(f.read()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        for name in ("pid", "port", "token"):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass
        return
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for name in ("pid", "port", "token"):
        try:
            os.unlink(os.path.join(folder, name))
        except OSError:
            pass
    # The run's token: only a program that can read this file (mode 0600) is served.
    global TOKEN
    TOKEN = secrets.token_hex(32)
    fd = os.open(os.path.join(folder, "token"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(TOKEN + "\n")
    parent = os.getppid()
    child = os.fork()
    if child == 0:
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        run(folder, parent)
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

#!/usr/bin/python3
"""A real FTPS store for the tests: vsftpd, ProFTPD with mod_tls, or pyftpdlib's TLS
handler, on a free loopback port, each requiring TLS on the control and the data
connections as its own settings for that say.

Prints the port on its first line of output, then serves until its standard input
reaches its end (the parent closed it or died); the server goes with it.

vsftpd runs as the account that starts it, which leaves it anonymous logins only: its
user is "anonymous" (it still asks for a password, which it does not check). ProFTPD and
pyftpdlib have the given account.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time

FTPD = os.environ.get("MIREVO_FTPD", "/var/cache/mirevo-ftpd")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vsftpd(args, work, port):
    # Its defaults for TLS stand (require_ssl_reuse=YES among them); uploads must end
    # with the TLS close, so a cut upload cannot pass for a whole one.
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    config = os.path.join(work, "vsftpd.conf")
    with open(config, "w") as out:
        out.write(f"""listen=YES
listen_address=127.0.0.1
listen_port={port}
background=NO
run_as_launching_user=YES
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir={empty}
anonymous_enable=YES
local_enable=NO
ftp_username=nobody
no_anon_password=NO
anon_root={args.home}
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
strict_ssl_read_eof=YES
rsa_cert_file={args.cert}
rsa_private_key_file={args.key}
vsftpd_log_file={work}/vsftpd.log
xferlog_file={work}/xferlog
log_ftp_protocol=YES
utf8_filesystem=YES
xferlog_enable=YES
dual_log_enable=YES
""")
    return [os.path.join(FTPD, "usr/sbin/vsftpd"), config]


def proftpd(args, work, port):
    digest = subprocess.run(["openssl", "passwd", "-5", "-stdin"], input=args.password,
                            capture_output=True, text=True, check=True).stdout.strip()
    users = os.path.join(work, "passwd")
    with open(users, "w") as out:
        out.write(f"{args.user}:{digest}:65534:65534::{args.home}:/bin/false\n")
    os.chmod(users, 0o600)
    os.chmod(args.home, 0o777)
    config = os.path.join(work, "proftpd.conf")
    with open(config, "w") as out:
        out.write(f"""ServerType standalone
DefaultServer on
Port {port}
DefaultAddress 127.0.0.1
SocketBindTight on
User nobody
Group nogroup
UseIPv6 off
ScoreboardFile {work}/scoreboard
PidFile {work}/proftpd.pid
DelayTable none
WtmpLog off
UseReverseDNS off
RequireValidShell off
AuthOrder mod_auth_file.c
AuthUserFile {users}
SystemLog {work}/proftpd.log
TransferLog none
ModulePath {FTPD}/usr/lib/proftpd
LoadModule mod_tls.c
TLSEngine on
TLSRequired on
TLSProtocol TLSv1.2 TLSv1.3
TLSRSACertificateFile {args.cert}
TLSRSACertificateKeyFile {args.key}
TLSLog {work}/tls.log
TLSVerifyClient off
<Directory />
  AllowOverwrite on
</Directory>
""")
    return [os.path.join(FTPD, "usr/sbin/proftpd"), "-n", "-q", "-c", config]


def pyftpdlib(args, work, port):
    return [sys.executable, "-c", f"""
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer
class Handler(TLS_FTPHandler):
    # A UTF-8 store: pyftpdlib lists UTF8 but refuses "OPTS UTF8 ON" by itself.
    def ftp_OPTS(self, line):
        if line.strip().upper() == "UTF8 ON":
            self.respond("200 UTF8 set to on.")
            return
        TLS_FTPHandler.ftp_OPTS(self, line)
authorizer = DummyAuthorizer()
authorizer.add_user({args.user!r}, {args.password!r}, {args.home!r}, perm="elradfmwMT")
Handler.authorizer = authorizer
Handler.certfile = {args.cert!r}
Handler.keyfile = {args.key!r}
Handler.tls_control_required = True
Handler.tls_data_required = True
FTPServer(("127.0.0.1", {port}), Handler).serve_forever(timeout=0.5)
"""]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kind", choices=["vsftpd", "proftpd", "pyftpdlib"], required=True)
    parser.add_argument("--home", required=True)
    parser.add_argument("--work", required=True, help="a folder for its settings and logs")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", default="backup")
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    port = free_port()
    command = {"vsftpd": vsftpd, "proftpd": proftpd, "pyftpdlib": pyftpdlib}[args.kind](
        args, args.work, port)
    with open(os.path.join(args.work, "server.out"), "wb") as log:
        server = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT, start_new_session=True)

    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and server.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    if server.poll() is not None:
        with open(os.path.join(args.work, "server.out"), errors="replace") as log:
            print("the server ended: " + log.read().replace("\n", " "), flush=True)
        return 1
    print(port, flush=True)

    def stop(*_):
        try:
            os.killpg(server.pid, signal.SIGKILL)
        except OSError:
            pass
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    # The parent holds the other end of our standard input; its end means "stop".
    while sys.stdin.buffer.read(4096):
        pass
    stop()


if __name__ == "__main__":
    sys.exit(main())

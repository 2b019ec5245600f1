#!/usr/bin/env bash
# Starts or stops the test run's private MariaDB server on a free loopback port.
#   mariadb-server.sh start DIR   -> DIR/port, DIR/socket; root's password is in DIR/root-password
#   mariadb-server.sh stop DIR
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?folder}
ROOT_PASSWORD='Qz4#Lmdravo73'

find_bin() {
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return; fi
    for d in /usr/sbin /usr/bin /usr/libexec; do [ -x "$d/$b" ] && { echo "$d/$b"; return; }; done
  done
  echo "missing: $*" >&2; exit 1
}

stop() {
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
}

case "$cmd" in
  start)
    stop
    rm -rf "$dir"; mkdir -p "$dir/data"
    user=$(id -un)
    install_db=$(find_bin mariadb-install-db mysql_install_db)
    server=$(find_bin mariadbd mysqld)
    client=$(find_bin mariadb mysql)
    "$install_db" --no-defaults --datadir="$dir/data" --user="$user" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    "$server" --no-defaults --datadir="$dir/data" --user="$user" --port="$port" \
      --bind-address=127.0.0.1 --socket="$dir/socket" --pid-file="$dir/mariadbd.pid" \
      --skip-name-resolve --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
      --log-error="$dir/error.log" >/dev/null 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 1 300); do
      if "$client" --no-defaults -S "$dir/socket" -uroot -e 'select 1' >/dev/null 2>&1; then break; fi
      kill -0 "$(cat "$dir/pid")" 2>/dev/null || { cat "$dir/error.log" >&2; exit 1; }
      sleep 0.1
    done
    "$client" --no-defaults -S "$dir/socket" -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$ROOT_PASSWORD';
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$ROOT_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
    echo "$port" >"$dir/port"
    echo "$ROOT_PASSWORD" >"$dir/root-password"
    echo "MariaDB on 127.0.0.1:$port"
    ;;
  stop)
    stop
    ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac

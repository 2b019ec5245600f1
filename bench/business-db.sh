#!/usr/bin/env bash
# A private MariaDB for the benchmarks, whose data folder is kept between runs, with a
# business database whose dump is about N MiB.
#
#   business-db.sh start DIR             starts the server (data kept in DIR/data); prints the port
#   business-db.sh generate DIR N        creates database bench_<N> unless it is there (N in MiB;
#                                        default 1024): sales rows of mixed text, numbers and
#                                        dates, and a few incompressible blobs
#   business-db.sh stop DIR
#
# The root password is the one the tests' deploy.ini assembles (prefix + "dravo" + pwd 12).
set -euo pipefail
cmd=${1:?start, generate or stop}
dir=${2:?folder}
ROOT_PASSWORD='Qz4#Lmdravo73'

find_bin() {
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return; fi
    for d in /usr/sbin /usr/bin /usr/libexec; do [ -x "$d/$b" ] && { echo "$d/$b"; return; }; done
  done
  echo "missing: $*" >&2; exit 1
}
client=$(find_bin mariadb mysql)
sql() { "$client" --no-defaults -S "$dir/socket" -uroot -p"$ROOT_PASSWORD" "$@"; }

running() { [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; }

stop() {
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
}

start() {
  if running; then cat "$dir/port"; return; fi
  mkdir -p "$dir"
  user=$(id -un)
  fresh=0
  if [ ! -d "$dir/data/mysql" ]; then
    rm -rf "$dir/data"; mkdir -p "$dir/data"
    "$(find_bin mariadb-install-db mysql_install_db)" --no-defaults --datadir="$dir/data" \
      --user="$user" --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1
    fresh=1
  fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # Loading speed matters here, not durability: the data can always be made again.
  "$(find_bin mariadbd mysqld)" --no-defaults --datadir="$dir/data" --user="$user" --port="$port" \
    --bind-address=127.0.0.1 --socket="$dir/socket" --pid-file="$dir/mariadbd.pid" \
    --skip-name-resolve --innodb-buffer-pool-size=256M --innodb-log-file-size=256M \
    --innodb-flush-log-at-trx-commit=0 --log-error="$dir/error.log" >/dev/null 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 1 600); do
    if "$client" --no-defaults -S "$dir/socket" -uroot -e 'select 1' >/dev/null 2>&1 ||
      sql -e 'select 1' >/dev/null 2>&1; then break; fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || { cat "$dir/error.log" >&2; exit 1; }
    sleep 0.1
  done
  if [ "$fresh" = 1 ]; then
    "$client" --no-defaults -S "$dir/socket" -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$ROOT_PASSWORD';
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$ROOT_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  fi
  echo "$port" >"$dir/port"
  echo "$port"
}

generate() {
  local mib=${1:-1024}
  local db="bench_${mib}"
  if [ "$(sql -N -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='$db' AND table_name='pronto'")" = 1 ]; then
    return
  fi
  # About 85 bytes of dump per sales row; the blobs are about 1 % of the dump.
  local rows=$((mib * 1048576 / 85))
  local blobs=$((mib / 32 + 4))
  sql <<SQL
DROP DATABASE IF EXISTS \`$db\`;
CREATE DATABASE \`$db\` CHARACTER SET utf8mb4;
USE \`$db\`;
CREATE TABLE backup (bac_codigo INT AUTO_INCREMENT PRIMARY KEY, bac_data DATE NULL,
  bac_hora TIME NULL, bac_computador VARCHAR(30) NULL, bac_arquivo VARCHAR(100) NULL,
  bac_status CHAR(1) NULL, bac_mensagem TEXT NULL);
CREATE TABLE mestre00 (mes_id VARCHAR(20) NULL, mes_nome_fantasia VARCHAR(100) NULL,
  mes_razao_social VARCHAR(100) NULL, Mes_avisa_backup VARCHAR(1) NULL);
INSERT INTO mestre00 (mes_id, mes_nome_fantasia, mes_razao_social)
  VALUES ('abc', 'Padaria São João', 'Padaria São João Ltda');
CREATE TABLE vendas_itens (vi_id INT PRIMARY KEY, vi_venda INT, vi_produto INT,
  vi_descricao VARCHAR(120), vi_quantidade DECIMAL(10,3), vi_preco DECIMAL(10,2),
  vi_data DATETIME, vi_obs VARCHAR(120) NULL);
CREATE TABLE anexos (an_id INT PRIMARY KEY, an_nome VARCHAR(60), an_dados LONGBLOB);
SQL
  local words="'pão','queijo','café','leite','açúcar','manteiga','farinha','presunto','mortadela','refrigerante','água','suco','biscoito','bolo','torta','salgado','coxinha','pastel','empada','rosca','sonho','integral','light','tradicional','especial','caseiro','artesanal','pacote','fardo','garrafa','lata','quilo'"
  local step=200000 from=1
  while [ "$from" -le "$rows" ]; do
    local to=$((from + step - 1))
    [ "$to" -gt "$rows" ] && to=$rows
    sql "$db" -e "INSERT INTO vendas_itens SELECT seq, seq DIV 4, p,
      CONCAT_WS(' ', ELT(1 + p % 32, $words), ELT(1 + (p DIV 32) % 32, $words),
                IF(p % 3 = 0, ELT(1 + (p DIV 7) % 32, $words), NULL)),
      1 + r % 6 + IF(r % 4 = 0, (r DIV 8) % 1000 / 1000, 0),
      1 + p % 97 + (p % 20) * 0.05,
      '2024-01-01' + INTERVAL (seq * 9 + r % 17) SECOND,
      IF(r % 4 = 0, CONCAT(ELT(1 + (r DIV 4) % 32, $words), ' ', ELT(1 + (r DIV 128) % 32, $words),
                           ' #', r % 100000), NULL)
      FROM (SELECT seq, CRC32(seq) % 5000 AS p, CRC32(CONCAT('r', seq)) AS r
            FROM seq_${from}_to_${to}) s"
    from=$((to + 1))
  done
  # Incompressible blobs of 256 KiB (digests of a counter), as scanned documents would be.
  sql "$db" -e "SET SESSION group_concat_max_len = 1048576;
    INSERT INTO anexos SELECT b.seq, CONCAT('nota_', b.seq, '.jpg'),
      (SELECT GROUP_CONCAT(UNHEX(SHA2(CONCAT(b.seq, '-', c.seq), 256)) SEPARATOR '')
         FROM seq_1_to_8192 c)
      FROM seq_1_to_${blobs} b;
    CREATE TABLE pronto (feito INT)"
}

case "$cmd" in
  start) start ;;
  generate) generate "${3:-1024}" ;;
  stop) stop ;;
  *) echo "usage: $0 start|generate|stop DIR [MiB]" >&2; exit 2 ;;
esac

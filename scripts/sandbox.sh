#!/usr/bin/env bash
# A self-contained sandbox: installs what is needed, builds, starts a private MariaDB on
# loopback with a sample company and its history, writes a program folder for it and
# opens the window. Without a display the window runs under Xvfb and a screenshot is
# saved. Every process started here is stopped at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
run=${SANDBOX_DIR:-$root/sandbox-run}
build=${BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
BUILD_DIR=$build bash "$root/scripts/build.sh"

mkdir -p "$run"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$root/tests/support/mariadb-server.sh" stop "$run/mariadb" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The database server and the business database.
bash "$root/tests/support/mariadb-server.sh" start "$run/mariadb"
port=$(cat "$run/mariadb/port")
password=$(cat "$run/mariadb/root-password")
sql() { mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot -p"$password" "$@"; }
python3 - "$run/dados.sql" <<'PY'
import sys, datetime
out = open(sys.argv[1], "w", encoding="utf-8")
out.write("""DROP DATABASE IF EXISTS dravo;
CREATE DATABASE dravo CHARACTER SET utf8mb4;
USE dravo;
CREATE TABLE mestre00 (mes_id VARCHAR(20), mes_nome_fantasia VARCHAR(100), mes_razao_social VARCHAR(100));
INSERT INTO mestre00 VALUES ('PSJ', 'Padaria São João', 'Padaria São João Ltda');
CREATE TABLE backup (bac_codigo INT AUTO_INCREMENT PRIMARY KEY, bac_data DATE, bac_hora TIME,
  bac_computador VARCHAR(30), bac_arquivo VARCHAR(100), bac_status CHAR(1), bac_mensagem TEXT);
CREATE TABLE produtos (pro_codigo INT PRIMARY KEY, pro_descricao VARCHAR(80), pro_preco DECIMAL(10,2));
""")
start = datetime.datetime(2026, 7, 20, 22, 0, 5)
for i in range(150):
    t = start + datetime.timedelta(days=i)
    if i % 37 == 36:
        row = ("E", "BD_.zip", "", "Can''t connect to server on ''127.0.0.1'' (111)")
    else:
        row = ("S" if i >= 145 else "N", "BD_%s.zip" % t.strftime("%Y_%m_%d_%H%M%S"), "CAIXA01", "Enviado com sucesso")
    out.write("INSERT INTO backup (bac_data, bac_hora, bac_computador, bac_arquivo, bac_status, bac_mensagem) "
              "VALUES ('%s', '%s', '%s', '%s', '%s', '%s');\n" % (t.strftime("%Y-%m-%d"), t.strftime("%H:%M:%S"), row[2], row[1], row[0], row[3]))
for i in range(1, 501):
    out.write("INSERT INTO produtos VALUES (%d, 'Pão francês %d', %d.%02d);\n" % (i, i, i % 40, i % 100))
PY
sql <"$run/dados.sql"

# The program folder.
prog="$run/programa"
rm -rf "$prog"; mkdir -p "$prog"
cp "$build/src/app/Mirevo" "$prog/Mirevo"
ln -sf "$(command -v mysqldump)" "$prog/mysqldump"
printf '[SERVIDOR]\r\nusuario=root\r\npassword=dravo\r\npwd=12\r\ndatabase=dravo\r\nnome=127.0.0.1\r\nporta=%s\r\n[BACKUP]\r\nativo=N\r\nhora=22:00\r\nalerta=N\r\n' "$port" >"$prog/dravo.ini"
printf '[database]\r\npassword_prefix=Qz4#Lm\r\npwd_digits=7391820465\r\n' >"$prog/deploy.ini"
printf '\xef\xbb\xbf20/12/2026 22:00:05 - INICIO BACKUP\r\n20/12/2026 22:00:41 - FIM BACKUP\r\n' >"$prog/backup.log"

echo "Program folder: $prog"
if [ -n "${DISPLAY:-}" ]; then
  "$prog/Mirevo"
else
  shot="$run/janela.png"
  xvfb-run -a -s "-screen 0 1100x420x24" bash -c '
    "$1" & app=$!
    sleep 4
    import -window root "$2"
    kill $app' _ "$prog/Mirevo" "$shot"
  echo "Screenshot: $shot"
fi

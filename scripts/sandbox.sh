#!/usr/bin/env bash
# A self-contained sandbox: installs what is needed, builds, and starts on loopback a
# private MariaDB with a sample company and its history, an FTP store and the web service
# (HTTPS, with a throw-away certificate authority); writes a program folder for them and
# opens the window. With a display the operator presses "Forçar Backup"; without one the
# window runs under Xvfb, the sandbox presses the button itself and saves a screenshot.
# Then it prints the store's listing and the newest history rows. Every process started
# here is stopped at the end.
#
# --windows: the same with the Windows build: Mirevo.exe from the release folder in a
# program folder, the window under Wine (on Xvfb without a display).
set -euo pipefail
# --agendado: instead of pressing "Forçar Backup", switch the daily schedule on for the
# coming minute and let the scheduler start the backup.
# --headless: no window; run "Mirevo --backup" in the program folder as a system scheduler
# would, and show its output and exit code.
scheduled=no
headless=no
windows=no
case "${1:-}" in
  --agendado) scheduled=yes ;;
  --headless) headless=yes ;;
  --windows) windows=yes ;;
  "") ;;
  *) echo "usage: $0 [--agendado | --headless | --windows]" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
run=${SANDBOX_DIR:-$root/sandbox-run}

bash "$root/scripts/install-deps.sh"
if [ "$windows" = yes ]; then
  build=${BUILD_DIR:-$root/build-windows}
  # The release, the dump tool's stand-in and the tool that presses a button by its name.
  BUILD_DIR=$build bash "$root/scripts/build-windows.sh" --target release mysqldump_standin press
else
  build=${BUILD_DIR:-$root/build}
  BUILD_DIR=$build bash "$root/scripts/build.sh"
fi

mkdir -p "$run"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ "$windows" = yes ]; then
    WINEPREFIX="$run/wine" /usr/lib/wine/wineserver -k 2>/dev/null || true
    /usr/bin/python3 "$root/tests/support/host_agent.py" stop "$build/test-run/host-agent" \
      >/dev/null 2>&1 || true
  fi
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
today = datetime.date.today()
start = datetime.datetime(today.year, today.month, today.day, 22, 0, 5) - datetime.timedelta(days=151)
for i in range(150):
    t = start + datetime.timedelta(days=i)
    if i % 37 == 36:
        row = ("E", "BD_.zip", "", "Can''t connect to server on ''127.0.0.1'' (111)")
    else:
        row = ("S" if i >= 143 else "N", "BD_%s.zip" % t.strftime("%Y_%m_%d_%H%M%S"), "CAIXA01", "Enviado com sucesso")
    out.write("INSERT INTO backup (bac_data, bac_hora, bac_computador, bac_arquivo, bac_status, bac_mensagem) "
              "VALUES ('%s', '%s', '%s', '%s', '%s', '%s');\n" % (t.strftime("%Y-%m-%d"), t.strftime("%H:%M:%S"), row[2], row[1], row[0], row[3]))
for i in range(1, 501):
    out.write("INSERT INTO produtos VALUES (%d, 'Pão francês %d', %d.%02d);\n" % (i, i, i % 40, i % 100))
PY
sql <"$run/dados.sql"

# The FTP store.
mkdir -p "$run/store"; rm -rf "$run/store"/*
ftp_user=empresa
ftp_password=Sandbox-Pass-16c
# The servers stop when their standard input ends: a FIFO that this script holds open.
rm -f "$run/keepalive"; mkfifo "$run/keepalive"
/usr/bin/python3 "$root/tests/support/ftp_server.py" --home "$run/store" \
  --user "$ftp_user" --password "$ftp_password" <"$run/keepalive" >"$run/ftp.port" 2>"$run/ftp.log" &
pids+=($!)
exec 9>"$run/keepalive"
# The web service, over HTTPS with a certificate from a throw-away authority.
mkdir -p "$run/web"
(
  cd "$run/web"
  ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >server.ext
  openssl req -x509 $ec -keyout ca.key -out ca.pem -days 30 -subj '/CN=Sandbox CA' \
    -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign' 2>/dev/null
  openssl req $ec -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 30 -extfile server.ext 2>/dev/null
)
rm -f "$run/web/requests.log"
/usr/bin/python3 "$root/tests/support/http_server.py" --root "$run/web" \
  --log "$run/web/requests.log" --cert "$run/web/server.pem" --key "$run/web/server.key" \
  <"$run/keepalive" >"$run/web.port" 2>"$run/web.log" &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$run/ftp.port" ] && [ -s "$run/web.port" ] && break
  sleep 0.1
done
ftp_port=$(head -1 "$run/ftp.port")
# The company's copies already on the store: those of the "S" rows.
mkdir -p "$run/store/Padaria_São_João"
sql -N -e "SELECT bac_arquivo FROM dravo.backup WHERE bac_status = 'S'" | while read -r name; do
  printf 'arquivo de exemplo\n' >"$run/store/Padaria_São_João/$name"
done
web_port=$(head -1 "$run/web.port")
echo "FTP store on 127.0.0.1:$ftp_port ($run/store), web service on https://127.0.0.1:$web_port"

# The program folder.
prog="$run/programa"
rm -rf "$prog"; mkdir -p "$prog"
ca_file="$run/web/ca.pem"
web_host=127.0.0.1
if [ "$windows" = yes ]; then
  cp "$build/release/Mirevo/"* "$prog/"
  # Wine cannot hand a Windows program's standard handles to a program of this machine:
  # the stand-in mysqldump.exe has the host agent run Debian's mysqldump and streams its
  # output back (tests/windows/mysqldump.cpp).
  cp "$build/bin/mysqldump.exe" "$prog/"
  /usr/bin/python3 "$root/tests/support/host_agent.py" start "$build/test-run/host-agent"
  ca_file="Z:$ca_file"
  # Schannel matches only the certificate's names, not its addresses.
  web_host=localhost
else
  cp "$build/src/app/Mirevo" "$prog/Mirevo"
  ln -sf "$(command -v mysqldump)" "$prog/mysqldump"
fi
ativo=N; hora=22:00
if [ "$scheduled" = yes ]; then
  # The next whole minute, with at least 20 seconds to open the window first.
  ativo=S; hora=$(date -d "@$(( ($(date +%s) + 80) / 60 * 60 ))" +%H:%M)
fi
printf '[SERVIDOR]\r\nusuario=root\r\npassword=dravo\r\npwd=12\r\ndatabase=dravo\r\nnome=127.0.0.1\r\nporta=%s\r\n[BACKUP]\r\nativo=%s\r\nhora=%s\r\nalerta=N\r\n' "$port" "$ativo" "$hora" >"$prog/dravo.ini"
printf '[ftp]\r\nhost=127.0.0.1\r\nport=%s\r\nuser=%s\r\npassword=%s\r\n[database]\r\npassword_prefix=Qz4#Lm\r\npwd_digits=7391820465\r\n[service]\r\nreport_url=https://%s:%s\r\nca_file=%s\r\n' \
  "$ftp_port" "$ftp_user" "$ftp_password" "$web_host" "$web_port" "$ca_file" >"$prog/deploy.ini"
printf '\xef\xbb\xbf20/12/2026 22:00:05 - INICIO BACKUP\r\n20/12/2026 22:00:41 - FIM BACKUP\r\n' >"$prog/backup.log"

echo "Program folder: $prog"
shot="$run/janela.png"
if [ "$scheduled" = yes ]; then echo "Daily backup scheduled for $hora"; fi
if [ "$windows" = yes ]; then
  export WINEPREFIX="$run/wine" WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml=d"
  wine=/usr/lib/wine/wine64
  bash "$root/tests/support/wine-prefix.sh" "$wine"
  if [ -n "${DISPLAY:-}" ]; then
    echo 'Press "Forçar Backup"; close the window when you are done.'
    "$wine" "Z:$prog/Mirevo.exe"
  else
    # No display: Wine's own desktop (which draws the title bar) on Xvfb, for every
    # program of the prefix; the sandbox presses "Forçar Backup" by its design name and
    # takes the screenshot once the run's row is in the history.
    "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
    "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1100x420 /f >/dev/null
    rows_before=$(sql -N -e "SELECT COUNT(*) FROM dravo.backup")
    rm -f "$run/take-screenshot"
    xvfb-run -a -s "-screen 0 1100x420x24" bash -c '
      wine=$1; prog=$2; shot=$3; signal=$4; press=$5
      "$wine" "Z:$prog/Mirevo.exe" & app=$!
      "$wine" "Z:$press" BitBtn1 || echo "the button could not be pressed" >&2
      while [ ! -e "$signal" ]; do sleep 0.2; done
      import -window root "$shot"
      kill $app' _ "$wine" "$prog" "$shot" "$run/take-screenshot" "$build/bin/press.exe" &
    xvfb=$!
    pids+=($xvfb)
    # The run has ended when its row is in the history and "FIM BACKUP" has saved
    # backup.log; the reload after it takes a few seconds more.
    touch "$run/run-started"
    for _ in $(seq 1 900); do
      [ "$(sql -N -e "SELECT COUNT(*) FROM dravo.backup")" -gt "$rows_before" ] &&
        [ "$prog/backup.log" -nt "$run/run-started" ] && break
      sleep 0.2
    done
    sleep 6
    touch "$run/take-screenshot"
    wait "$xvfb" || true
    echo "Screenshot: $shot"
  fi
elif [ "$headless" = yes ]; then
  echo "Running: $prog/Mirevo --backup"
  status=0
  (cd / && env -u DISPLAY -u WAYLAND_DISPLAY "$prog/Mirevo" --backup) || status=$?
  echo "Exit code: $status"
elif [ -n "${DISPLAY:-}" ]; then
  if [ "$scheduled" = yes ]; then
    echo "Wait for $hora: the backup starts by itself; close the window when you are done."
  else
    echo 'Press "Forçar Backup"; close the window when you are done.'
  fi
  "$prog/Mirevo"
else
  # No display: the window runs under Xvfb and the sandbox presses "Forçar Backup"
  # (the button's middle, 588,308 in the window) as an operator would.
  rows_before=$(sql -N -e "SELECT COUNT(*) FROM dravo.backup")
  rm -f "$run/take-screenshot"
  xvfb-run -a -s "-screen 0 1100x420x24" bash -c '
    prog=$1; shot=$2; scheduled=$3; signal=$4
    "$prog/Mirevo" & app=$!
    for _ in $(seq 1 100); do
      wid=$(xdotool search --name "Sistema de backup - Vers" 2>/dev/null | head -1)
      [ -n "$wid" ] && break; sleep 0.1
    done
    sleep 1
    [ "$scheduled" = yes ] || xdotool mousemove --window "$wid" 588 308 click 1
    while [ ! -e "$signal" ]; do sleep 0.2; done
    import -window root "$shot"
    kill $app' _ "$prog" "$shot" "$scheduled" "$run/take-screenshot" &
  xvfb=$!
  pids+=($xvfb)
  # The run has ended when its row is in the history and the window has reloaded it.
  for _ in $(seq 1 900); do
    [ "$(sql -N -e "SELECT COUNT(*) FROM dravo.backup")" -gt "$rows_before" ] && break
    sleep 0.2
  done
  sleep 5
  touch "$run/take-screenshot"
  wait "$xvfb" || true
  echo "Screenshot: $shot"
fi

echo
echo "Off-site store ($run/store):"
(cd "$run/store" && find . -type f -exec ls -l {} \; | sed 's/^/  /')
echo
echo "Newest history rows:"
sql -t -e "SELECT bac_codigo, bac_data, bac_hora, bac_computador, bac_arquivo, bac_status, LEFT(bac_mensagem, 40) AS bac_mensagem FROM dravo.backup ORDER BY bac_codigo DESC LIMIT 8"
echo
echo "Web service requests:"
grep '^GET' "$run/web/requests.log" 2>/dev/null | sed 's/^/  /' || echo "  (none)"

if [ "$windows" = no ]; then
  # The maker's side: the newest copy listed, checked and loaded into a new database.
  tool=$build/maker/mirevo-restore
  echo
  echo "Restoring the newest copy ($tool):"
  "$tool" list --deploy "$prog/deploy.ini" --empresa "Padaria São João" | sed 's/^/  /' || true
  "$tool" check store:Padaria_São_João/latest --deploy "$prog/deploy.ini" 2>&1 | sed 's/^/  /' || true
  printf '%s\n' "$password" | "$tool" load store:Padaria_São_João/latest --deploy "$prog/deploy.ini" \
    --host 127.0.0.1 --port "$port" --user root --password-stdin --database dravo_restaurado \
    --replace 2>&1 | sed 's/^/  /' || true
fi
